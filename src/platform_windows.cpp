// The platform layer on 64-bit Windows.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX  // std::min, not the macro
#endif
#include <fcntl.h>     // _O_BINARY
#include <io.h>        // _get_osfhandle, _open_osfhandle
#include <share.h>     // _SH_DENYRW
#include <sys/stat.h>  // _stat64, _fstat64
#include <windows.h>   // DllMain, TLS slots, VirtualAlloc
#include <winternl.h>  // NtQueryObject's names, for the exit path

#include <algorithm>           // std::min
#include <chrono>              // the wait for the writer to begin
#include <condition_variable>  // a first timed wait, made early
#include <cstdio>              // _fsopen
#include <cstdlib>             // std::atexit, in the DLL's own table
#include <cstring>             // std::strcmp, std::strlen, std::memcpy: no locks, no heap
#include <ctime>               // std::tm
#include <exception>           // a failed build, carried out of the system's once
#include <mutex>               // its lock
#include <new>                 // std::bad_alloc

#include "platform.hpp"
#if defined(__GNUC__)
#  include <cpuid.h>  // __get_cpuid
#else
#  include <intrin.h>  // __cpuid
#endif

namespace quillet::platform {

namespace {

// ntdll's NtQueryObject, for the exit path; found by prepare(), where looking
// it up takes no lock that an ended thread could hold.
using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
QueryObject query_object = nullptr;
double performance_ns_per_tick = 100.0;

std::int64_t performance_counter() noexcept {
  LARGE_INTEGER now;
  (void)QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// rdtscp, and a counter that keeps its rate through power states: then it
// is the same on every core, as Windows itself relies on.
bool counter_is_invariant() noexcept {
#if defined(__GNUC__)
  unsigned int eax, ebx, ecx, edx;
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 27)) == 0) return false;
  return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 8)) != 0;
#else
  int regs[4];
  __cpuid(regs, 0x80000001);
  if ((regs[3] & (1 << 27)) == 0) return false;
  __cpuid(regs, 0x80000007);
  return (regs[3] & (1 << 8)) != 0;
#endif
}

}  // namespace

// The time-stamp counter, where it is invariant, orders the calls and makes
// the stamp in one instruction; else the performance counter.
void prepare() noexcept {
  if (const HMODULE ntdll = GetModuleHandleA("ntdll.dll")) {
    query_object = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  }
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
    performance_ns_per_tick = 1e9 / static_cast<double>(frequency.QuadPart);
  }
  if (counter_is_invariant()) detail::counter_trusted.store(true);
}

// FlushProcessWriteBuffers needs no registration.
void register_barrier() noexcept {}

std::uint64_t ticks_now() noexcept {
  return counter_ticks() ? counter_now() : static_cast<std::uint64_t>(performance_counter());
}

double ns_per_tick() noexcept {
  return performance_ns_per_tick;
}

std::int64_t wall_now_ns() noexcept {
  constexpr std::int64_t unix_epoch = 116'444'736'000'000'000;  // 1970 in 100 ns since 1601
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t since_1601 =
      static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  return (since_1601 - unix_epoch) * 100;
}

// The system's conversion, with the zone's daylight-saving rule for that
// date, rather than the C runtime's localtime_s: the writer converts while
// FreeLibrary holds the loader lock, and the runtime's conversion can wait
// for that lock.
std::int64_t monotonic_now_ns() noexcept {
  return static_cast<std::int64_t>(static_cast<double>(performance_counter()) *
                                   performance_ns_per_tick);
}

void local_time(std::time_t seconds, std::tm& tm) noexcept {
  constexpr std::int64_t unix_epoch = 11'644'473'600;  // 1970 in seconds since 1601
  const std::uint64_t since_1601 =
      static_cast<std::uint64_t>(std::int64_t{seconds} + unix_epoch) * 10'000'000;
  FILETIME utc_file;
  utc_file.dwLowDateTime = static_cast<DWORD>(since_1601);
  utc_file.dwHighDateTime = static_cast<DWORD>(since_1601 >> 32);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(&utc_file, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return;  // tm stays as it was, zero
  }
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  tm.tm_wday = local.wDayOfWeek;
}

bool path_size(const char* name, std::uint64_t& bytes) noexcept {
  struct _stat64 statbuf;
  if (_stat64(name, &statbuf) != 0) return false;
  bytes = static_cast<std::uint64_t>(statbuf.st_size);
  return true;
}

namespace {
std::FILE* stream(std::intptr_t handle) noexcept {
  return reinterpret_cast<std::FILE*>(handle);
}
}  // namespace

// Text mode, so "\n" is stored as CR LF, and exclusive: the open fails while
// anyone else holds the file, and nobody can open it while we do, so its
// size at the open is where this record starts. In this and the rotation's
// modes "N" keeps the handle out of child processes the host starts
// meanwhile, which would otherwise hold the file, and so fail every later
// exclusive open, for as long as they live; "t" keeps text mode even if the
// host changed the default (_fmode). Unbuffered, so a failed write leaves
// nothing behind in the stream for close to retry after drop_record has cut
// the file.
bool AppendFile::open(const char* name) noexcept {
  std::FILE* file = _fsopen(name, "atN", _SH_DENYRW);
  if (file == nullptr) return false;
  (void)std::setvbuf(file, nullptr, _IONBF, 0);
  handle = reinterpret_cast<std::intptr_t>(file);
  written = 0;
  struct _stat64 statbuf;
  sized = _fstat64(_fileno(file), &statbuf) == 0;
  opened_size = sized ? static_cast<std::uint64_t>(statbuf.st_size) : 0;
  return true;
}

bool AppendFile::write(const std::string_view* pieces, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].empty()) continue;
    if (std::fwrite(pieces[i].data(), 1, pieces[i].size(), stream(handle)) != pieces[i].size()) {
      written += 1;  // something may have reached the file
      return false;
    }
    written += pieces[i].size();
  }
  return true;
}

void AppendFile::drop_record() noexcept {
  if (written > 0 && sized) {
    // The system's call, not the C runtime's _chsize_s: this runtime finds
    // that one through the loader on its first use, which an unload would
    // wait for (see prepare_writer_thread).
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(opened_size);
    (void)SetFileInformationByHandle(
        reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream(handle)))), FileEndOfFileInfo, &end,
        sizeof end);
  }
}

void AppendFile::close() noexcept {
  if (handle != -1) (void)std::fclose(stream(handle));
  handle = -1;
}

std::intptr_t AppendFile::os_handle() const noexcept {
  return handle == -1 ? -1 : _get_osfhandle(_fileno(stream(handle)));
}

// The rotation's opens deny nobody, so other processes may keep the files
// open, delete or rename them; their handles are not inherited by children.
namespace {
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Tries at a new backup while others keep putting something at its name.
constexpr int back_create_attempts = 4;
// What no backup is reused as, nor written through.
constexpr DWORD not_plain =
    FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;

std::FILE* stream_of(HANDLE file, const char* mode) noexcept {
  const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_BINARY);
  if (descriptor < 0) {
    (void)CloseHandle(file);
    return nullptr;
  }
  std::FILE* const stream = _fdopen(descriptor, mode);
  if (stream == nullptr) (void)_close(descriptor);
  return stream;
}
}  // namespace

// Opened through a link at its name, as the append does; only a file on
// disk is copied. Sharing deletion too, so that another name of the same
// file at the backup's can be removed while it is open.
std::FILE* open_live_for_copy(const char* name, std::uint64_t& size, FileAccess& access) noexcept {
  const HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    (void)CloseHandle(file);
    return nullptr;
  }
  size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  access = FileAccess{};
  return stream_of(file, "r+b");
}

namespace {
// A plain file of one name on disk at `name`, opened for writing and emptied;
// INVALID_HANDLE_VALUE for anything else. The open takes a reparse point
// itself, never what it points at, and a handle not inherited by children.
HANDLE reuse_back(const char* name) noexcept {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & not_plain) != 0) {
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file = CreateFileA(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_END_OF_FILE_INFO end{};
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & not_plain) == 0 && info.nNumberOfLinks == 1 &&
      SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
    return file;
  }
  (void)CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

// Removes what stands at `name`: a file, a link to a file, or a link to a
// folder (never a folder itself). False if something is left there.
bool remove_back(const char* name) noexcept {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileA(name) != 0;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && RemoveDirectoryA(name) != 0;
}

HANDLE open_back(const char* name) noexcept {
  const HANDLE reused = reuse_back(name);
  if (reused != INVALID_HANDLE_VALUE) return reused;
  for (int attempt = 0; attempt < back_create_attempts; ++attempt) {
    if (!remove_back(name)) return INVALID_HANDLE_VALUE;
    // CREATE_NEW fails on anything at the name, a dangling link too.
    const HANDLE file = CreateFileA(name, GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}
}  // namespace

std::FILE* open_back_for_copy(const char* name, const FileAccess&) noexcept {
  const HANDLE file = open_back(name);
  return file == INVALID_HANDLE_VALUE ? nullptr : stream_of(file, "wb");
}

std::uint64_t backup_size(const char* name) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & not_plain) != 0) {
    return 0;
  }
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// New files take their folder's inherited permissions, as the live file did.
bool create_like(const char*, const FileAccess&) noexcept {
  return false;
}
bool access_of(const char*, FileAccess&) noexcept {
  return false;
}

std::intptr_t descriptor_of(std::FILE*) noexcept {
  return -1;  // no fork: nothing for a child to close
}

// The system's call, as in drop_record.
void empty_file(std::FILE* file) noexcept {
  FILE_END_OF_FILE_INFO end{};
  (void)SetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))),
                                   FileEndOfFileInfo, &end, sizeof end);
}

// Asked of the file's folder: the part of the name before its last separator,
// or the current folder for a bare name.
bool free_space(const char* name, std::uint64_t& bytes) noexcept {
  char folder[MAX_PATH];
  const char* last = nullptr;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || (*c == ':' && c == name + 1)) last = c;
  }
  const std::size_t length = last == nullptr ? 0 : static_cast<std::size_t>(last - name) + 1;
  if (length >= sizeof folder) return false;
  std::memcpy(folder, name, length);
  folder[length] = '\0';
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(length == 0 ? nullptr : folder, &available, nullptr, nullptr)) {
    return false;
  }
  bytes = available.QuadPart;
  return true;
}

// Windows deletes no file that is open, even by the deleting process.
bool deletes_open_files() noexcept {
  return false;
}

namespace {
constexpr std::size_t echo_chunk_bytes = 64 * 1024;  // a line longer than this takes more writes
char echo_chunk[echo_chunk_bytes];                   // the writer's
}  // namespace

void echo(const std::string_view* pieces, std::size_t count) {
  (void)std::fflush(stdout);
  const int descriptor = _fileno(stdout);
  if (descriptor < 0) return;  // no standard output
  std::size_t used = 0;
  const auto write_out = [&] {
    if (used > 0) (void)_write(descriptor, echo_chunk, static_cast<unsigned>(used));
    used = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (std::string_view rest = pieces[i]; !rest.empty();) {
      if (used == echo_chunk_bytes) write_out();
      const std::size_t step = std::min(rest.size(), echo_chunk_bytes - used);
      std::memcpy(echo_chunk + used, rest.data(), step);
      used += step;
      rest.remove_prefix(step);
    }
  }
  write_out();
}

void lock_stdout() noexcept {
  _lock_file(stdout);
}
void unlock_stdout() noexcept {
  _unlock_file(stdout);
}
void unlock_stdout_in_child() noexcept {
  unlock_stdout();  // no fork: never called
}

// Windows delivers no signals to the writer.
SignalsBlocked::SignalsBlocked() noexcept {
  (void)saved;
}
SignalsBlocked::~SignalsBlocked() = default;

void register_fork_handlers(void (*)(), void (*)(), void (*)()) noexcept {}  // no fork
void close_in_child(std::intptr_t) noexcept {}

namespace {
INIT_ONCE core_once = INIT_ONCE_STATIC_INIT;
struct OnceCall {
  void (*build)();
  std::exception_ptr failure;
};
// No exception may cross the system's frames: it is carried round them, and
// FALSE leaves the once to be run again.
BOOL CALLBACK run_build(PINIT_ONCE, PVOID parameter, PVOID*) {
  OnceCall& call = *static_cast<OnceCall*>(parameter);
  try {
    call.build();
    return TRUE;
  } catch (...) {
    call.failure = std::current_exception();
    return FALSE;
  }
}
}  // namespace

// No fork here: the system's once is enough.
void once_per_process(void (*build)()) {
  OnceCall call{build, nullptr};
  if (InitOnceExecuteOnce(&core_once, run_build, &call, nullptr)) return;
  if (call.failure) std::rethrow_exception(call.failure);
  throw std::bad_alloc();  // not reached: a once fails only by its callback
}

// A DLL's atexit registers with the DLL's own table, which runs when it is
// unloaded or at process exit.
bool at_unload(void (*call)()) noexcept {
  return std::atexit(call) == 0;
}

namespace {
// The thread slot's call, made from DllMain when a thread ends. The loader
// makes DllMain's calls one at a time, under its lock, and no longer calls a
// DLL that is gone; so a slot destroyed at FreeLibrary is never called again.
DWORD slot_index = TLS_OUT_OF_INDEXES;
void (*thread_exit_call)(void*) = nullptr;
// Set by the loader's detach call when the process is ending rather than the
// DLL being unloaded; read by the core's teardown, which runs after it on the
// same thread.
std::atomic<bool> exiting_process{false};
}  // namespace

bool ThreadSlot::create(void (*on_thread_exit)(void*)) noexcept {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  key = index;
  created = true;
  slot_index = index;
  thread_exit_call = on_thread_exit;
  return true;
}

void ThreadSlot::destroy() noexcept {
  if (!created) return;
  thread_exit_call = nullptr;
  slot_index = TLS_OUT_OF_INDEXES;
  (void)TlsFree(static_cast<DWORD>(key));
  created = false;
}

// Without a slot of ours, the number in `key` may be another DLL's.
bool ThreadSlot::set(void* value) noexcept {
  return created && TlsSetValue(static_cast<DWORD>(key), value) != FALSE;
}

// Windows interrupts every processor running one of our threads and makes
// each execute a barrier.
bool process_barrier() noexcept {
  FlushProcessWriteBuffers();
  return true;
}

bool process_exiting() noexcept {
  return exiting_process.load();
}

// The loader's detach call tells an exit from FreeLibrary (see DllMain).
bool library_unloading() noexcept {
  return !exiting_process.load();
}

// Ends the writer without returning into this DLL. A thread that returns
// runs the DLLs' thread-detach code, which takes the loader lock; during
// FreeLibrary that lock is held by the thread in ~LogCore waiting for this
// one, so the two would wait for each other. Ending the thread here skips
// that code, and the join in ~LogCore returns once the thread is gone, before
// the loader unmaps the code. This thread holds no lock at this point; what
// is skipped is the thread's own bookkeeping (its start record and the
// runtimes' per-thread data), a small leak once per unload.
void end_writer_thread() noexcept {
  (void)TerminateThread(GetCurrentThread(), 0);
}

// FreeLibrary holds the loader lock while it waits for the writer, so the
// writer must never take it once it has begun. The MinGW-w64 thread library
// looks up the precise wall clock through the loader the first time a clock
// reading or a timed wait needs it; both are made here, before the writer
// counts as begun, so that later ones find it.
void prepare_writer_thread() noexcept {
  (void)std::chrono::system_clock::now();
  std::mutex lock;
  std::condition_variable never_signalled;
  std::unique_lock<std::mutex> hold(lock);
  (void)never_signalled.wait_for(hold, std::chrono::nanoseconds(0));
}

namespace {
// A new thread is through the loader in well under a millisecond; this much
// longer means it waits for the loader lock, most likely held by the caller.
constexpr auto start_grace = std::chrono::milliseconds(250);
}  // namespace

void await_thread_start(const std::atomic<bool>& began) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + start_grace;
  while (!began.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Pinned: FreeLibrary no longer unloads the DLL, so the writer, which
      // begins once the loader lock is free, never runs in code that is gone.
      HMODULE self = nullptr;
      (void)GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
          reinterpret_cast<LPCWSTR>(&await_thread_start), &self);
      return;
    }
    SwitchToThread();
  }
}

// ---------------------------------------------------------------------------
// Unhandled exceptions

namespace {
void (*crash_handle)(int) noexcept = nullptr;  // set before the filter is
void (*crash_done)() noexcept = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER host_filter = nullptr;

// The drain, then whatever the host's filter decides, else the system's
// handling: the process ends with the exception's code, as it would have.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  crash_handle(static_cast<int>(exception->ExceptionRecord->ExceptionCode));
  // Before the host's filter, which may end the process with exit(), and
  // so run the core's teardown, which waits for handlers still counted in.
  crash_done();
  return host_filter != nullptr ? host_filter(exception) : EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

void install_crash_handler(void (*handle)(int) noexcept, void (*done)() noexcept) noexcept {
  crash_handle = handle;
  crash_done = done;
  host_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
}

// The host's filter comes back, unless the host has set another since.
void remove_crash_handler() noexcept {
  const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(host_filter);
  if (current != on_unhandled_exception) (void)SetUnhandledExceptionFilter(current);
}

long this_thread_id() noexcept {
  return static_cast<long>(GetCurrentThreadId());
}

void nap(std::int64_t ns) noexcept {
  constexpr std::int64_t ns_per_ms = 1'000'000;
  Sleep(static_cast<DWORD>((ns + ns_per_ms - 1) / ns_per_ms));
}

// WaitOnAddress would take the DLL past KERNEL32 and msvcrt (into the
// system's synchronisation library): a waiting put naps instead, a
// millisecond at a time.
void wait_for_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::int64_t timeout_ns) noexcept {
  if (word.load() == expected) nap(std::min<std::int64_t>(timeout_ns, 1'000'000));
}

void wake_waiters(std::atomic<std::uint32_t>&) noexcept {}

#if defined(QUILLET_TEST_WRITER_FAULT)
// The writer-fault tests run on Linux only.
void test_wait_for_go(const char*) noexcept {}
void test_crash() noexcept {}
#endif

// ---------------------------------------------------------------------------
// The drains' writing: at process exit, at unload and at an unhandled exception

namespace {

// Bytes of a backup's name: past the longest path that Windows opens.
constexpr std::size_t back_name_capacity = 32 * 1024;
constexpr ULONG_PTR handle_step = 4;                         // handle values are multiples of 4
constexpr ULONG_PTR last_handle_value = ULONG_PTR{1} << 24;  // the system gives none above
// Where the system does not count a process's handles (Wine), the search for
// them ends after this many unused values in a row: a new handle takes the
// lowest free value there.
constexpr ULONG_PTR unused_values_to_stop = 4096 * handle_step;

HANDLE echo_handle = nullptr;  // standard output's, once looked up
bool echo_broken = false;
char back_name[back_name_capacity];
// See drain_writer_file; cleared once the file is open in the drain.
const char* writer_file = nullptr;
HANDLE writer_handle = INVALID_HANDLE_VALUE;
bool writer_handle_known = false;
// A handle's name as the system gives it: a UNICODE_STRING and its text.
constexpr std::size_t object_name_capacity = 64 * 1024;                 // bytes
constexpr NTSTATUS no_such_handle = static_cast<NTSTATUS>(0xC0000008);  // STATUS_INVALID_HANDLE
alignas(UNICODE_STRING) unsigned char file_name_buffer[object_name_capacity];
alignas(UNICODE_STRING) unsigned char other_name_buffer[object_name_capacity];

bool write_all(HANDLE file, const char* data, std::size_t bytes) noexcept {
  constexpr std::size_t most = std::size_t{1} << 30;  // bytes per call, within a DWORD
  while (bytes > 0) {
    DWORD wrote = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(bytes < most ? bytes : most), &wrote, nullptr) ||
        wrote == 0) {
      return false;
    }
    data += wrote;
    bytes -= wrote;
  }
  return true;
}

// Moves the handle to the end, where the next write goes; returns the size.
std::uint64_t end_of(HANDLE file) noexcept {
  LARGE_INTEGER end{};
  (void)SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END);
  return static_cast<std::uint64_t>(end.QuadPart);
}

NTSTATUS name_of(HANDLE handle, unsigned char* buffer) noexcept {
  // ObjectNameInformation, which not every SDK's winternl.h names.
  constexpr auto object_name_information = static_cast<OBJECT_INFORMATION_CLASS>(1);
  ULONG bytes = 0;
  return query_object(handle, object_name_information, buffer, object_name_capacity, &bytes);
}

bool same_name(const unsigned char* a, const unsigned char* b) noexcept {
  const auto* first = reinterpret_cast<const UNICODE_STRING*>(a);
  const auto* second = reinterpret_cast<const UNICODE_STRING*>(b);
  return first->Length > 0 && first->Length == second->Length &&
         std::memcmp(first->Buffer, second->Buffer, first->Length) == 0;
}

// The handle under which the ended writer left `name` open, found by the
// name the system gives each handle of this process, which, unlike a
// question about a handle's file, costs Wine no file descriptor (see
// open_for_drain). The rotation's copy may have left other handles on the file,
// which are closed. A handle the host itself held on the file would be taken
// too: the process is ending.
HANDLE find_writer_handle(const char* name) noexcept {
  if (query_object == nullptr) return INVALID_HANDLE_VALUE;
  // Asking for no access to the data, it shares with any handle.
  const HANDLE probe = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  const bool named = name_of(probe, file_name_buffer) == 0;
  (void)CloseHandle(probe);
  if (!named) return INVALID_HANDLE_VALUE;
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) count = 0;
  HANDLE found = INVALID_HANDLE_VALUE;
  DWORD seen = 0;
  ULONG_PTR unused = 0;
  for (ULONG_PTR value = handle_step; value < last_handle_value; value += handle_step) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    const NTSTATUS status = name_of(handle, other_name_buffer);
    if (status == no_such_handle) {
      if (count == 0 && (unused += handle_step) >= unused_values_to_stop) break;
      continue;
    }
    unused = 0;
    if (status == 0 && same_name(file_name_buffer, other_name_buffer)) {
      if (found == INVALID_HANDLE_VALUE) {
        found = handle;
      } else {
        (void)CloseHandle(handle);
      }
    }
    if (count != 0 && ++seen >= count) break;
  }
  return found;
}

HANDLE open_exclusive(const char* name) noexcept {
  return CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens `name` for the drain, exclusively as AppendFile::open does, or
// takes the ended writer's handle on it, which keeps everyone else out too.
//
// Wine hands a handle's file descriptor to the process the first time the
// handle is used, over one channel for all threads; a writer ended between
// the sending and the receiving leaves one descriptor in the channel, and
// from then on each thread receives the one asked for before its own. Wine
// checks only that it is for the same handle value, and aborts otherwise.
// So the writer's handle is used before any other, and every handle after
// it is opened once, used once and closed, then opened again: with one
// handle open at a time each takes the same lowest free value, and the
// descriptor that the second open receives is its own file's. Where nothing
// was left in the channel, the first open is merely one too many.
HANDLE open_for_drain(const char* name) noexcept {
  const bool writers = writer_file != nullptr && std::strcmp(writer_file, name) == 0;
  if (writers) writer_file = nullptr;
  if (writers && writer_handle_known) return writer_handle;
  HANDLE handle = open_exclusive(name);
  if (handle == INVALID_HANDLE_VALUE && writers && GetLastError() == ERROR_SHARING_VIOLATION) {
    return find_writer_handle(name);
  }
  if (handle != INVALID_HANDLE_VALUE) {
    (void)end_of(handle);
    (void)CloseHandle(handle);
    handle = open_exclusive(name);
  }
  return handle;
}

}  // namespace

void drain_give_up_at(std::int64_t) noexcept {}

bool text_mode_crlf() noexcept {
  return true;
}

void drain_writer_file(const char* file_name, std::intptr_t handle, bool known) noexcept {
  writer_file = file_name;
  writer_handle = reinterpret_cast<HANDLE>(handle);
  writer_handle_known = known && handle != -1;
}

// A file that will not open is sized by name, as write_entry does when its
// open fails: a file someone else holds may still be rotated.
bool drain_open(DrainFile& file, const char* file_name, const DrainRotation& rotation) noexcept {
  file = DrainFile{};
  HANDLE handle = open_for_drain(file_name);
  if (handle == INVALID_HANDLE_VALUE) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(file_name, GetFileExInfoStandard, &data) ||
        ((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) <= rotation.max_size ||
        !drain_rotate(file_name, rotation.back_suffix)) {
      return false;
    }
    handle = open_for_drain(file_name);
    if (handle == INVALID_HANDLE_VALUE) return false;
  }
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  file.size = end_of(handle);
  file.never_waits = true;
  return true;
}

// The exit's writes wait for nothing an ended thread holds.
bool drain_write(DrainFile& file, const char* data, std::size_t bytes) noexcept {
  const bool whole = write_all(reinterpret_cast<HANDLE>(file.handle), data, bytes);
  if (whole) file.size += bytes;
  return whole;
}

void drain_cut(DrainFile& file, std::uint64_t size) noexcept {
  const HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) (void)SetEndOfFile(handle);
  file.size = end_of(handle);
}

void drain_close(DrainFile& file) noexcept {
  if (file.handle != -1) (void)CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  file.handle = -1;
}

// Renamed rather than copied: a copy needs two handles open at once (see
// open_for_drain), a rename none, and it never leaves the live file
// half-moved either.
bool drain_rotate(const char* file_name, const char* back_suffix) noexcept {
  if (!backup_name(back_name, sizeof back_name, file_name, back_suffix)) return false;
  return MoveFileExA(file_name, back_name, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool drain_echo(const char* data, std::size_t bytes) noexcept {
  if (echo_handle == nullptr) echo_handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (echo_handle == nullptr || echo_handle == INVALID_HANDLE_VALUE) echo_broken = true;
  if (!echo_broken) echo_broken = !write_all(echo_handle, data, bytes);
  return !echo_broken;
}

void* map_memory(std::size_t bytes, bool populate) noexcept {
  void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory != nullptr && populate) {
    // Touched now, so that put finds the pages resident.
    for (std::size_t at = 0; at < bytes; at += page_size) {
      static_cast<volatile char*>(memory)[at] = 0;
    }
  }
  return memory;
}

void unmap_memory(void* memory, std::size_t) noexcept {
  (void)VirtualFree(memory, 0, MEM_RELEASE);
}

// Touching the pages could race with a put writing there, and nothing else
// makes them resident without touching them.
void make_resident(void*, std::size_t) noexcept {}

// Decommitted: the release of the whole mapping frees the rest later.
void discard_memory(void* memory, std::size_t bytes) noexcept {
  (void)VirtualFree(memory, bytes, MEM_DECOMMIT);
}

}  // namespace quillet::platform

// The loader calls this before the DLL's static destructors. A non-null
// `reserved` on detach means the process is ending: the system has already
// ended every other thread, wherever it was, so the core must neither wait
// for any of them nor be destroyed (see LogCore::leave_at_exit).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  using namespace quillet::platform;
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) exiting_process = true;
  if (reason == DLL_THREAD_DETACH && thread_exit_call != nullptr) {
    if (void* const value = TlsGetValue(slot_index)) thread_exit_call(value);
  }
  return TRUE;
}
