// The platform layer on 64-bit Windows.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX  // std::min, not the macro
#endif
#include <io.h>        // _chsize_s
#include <share.h>     // _SH_DENYRW, _SH_DENYNO
#include <sys/stat.h>  // _stat64, _fstat64
#include <windows.h>   // DllMain, TLS slots, VirtualAlloc

#include <cstdio>   // _fsopen
#include <ctime>    // std::tm
#include <utility>  // std::pair

#include "platform.hpp"
#if defined(__GNUC__)
#  include <cpuid.h>  // __get_cpuid
#else
#  include <intrin.h>  // __cpuid
#endif

namespace quillet::platform {

namespace {

double counter_ns_per_tick = 1.0;  // set by prepare() before anyone reads ticks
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
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
    performance_ns_per_tick = 1e9 / static_cast<double>(frequency.QuadPart);
  }
  if (!counter_is_invariant()) return;
  // Its rate against the performance counter over half a millisecond, each
  // reading of that counter between two of the time-stamp counter; a pair
  // whose readings are far apart was interrupted, and is read again.
  constexpr std::uint64_t max_pair_ticks = 10'000;
  constexpr int pair_tries = 1000;
  const auto read_pair = [](std::pair<double, std::int64_t>& pair) {
    for (int attempt = 0; attempt < pair_tries; ++attempt) {
      const std::uint64_t before = counter_now();
      const std::int64_t performance = performance_counter();
      const std::uint64_t after = counter_now();
      if (after >= before && after - before <= max_pair_ticks) {
        pair = {(static_cast<double>(before) + static_cast<double>(after)) / 2, performance};
        return true;
      }
    }
    return false;
  };
  constexpr double span = 500'000;  // ns
  std::pair<double, std::int64_t> start;
  std::pair<double, std::int64_t> end;
  if (!read_pair(start) || !read_pair(start)) return;  // the first call of each is slow
  do {
    if (!read_pair(end)) return;
  } while (static_cast<double>(end.second - start.second) * performance_ns_per_tick < span);
  if (end.first <= start.first) return;
  counter_ns_per_tick = static_cast<double>(end.second - start.second) * performance_ns_per_tick /
                        (end.first - start.first);
  detail::counter_trusted.store(true);
}

std::uint64_t ticks_now() noexcept {
  return counter_ticks() ? counter_now() : static_cast<std::uint64_t>(performance_counter());
}

double ns_per_tick() noexcept {
  return counter_ticks() ? counter_ns_per_tick : performance_ns_per_tick;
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
    (void)_chsize_s(_fileno(stream(handle)), static_cast<__int64>(opened_size));
  }
}

void AppendFile::close() noexcept {
  if (handle != -1) (void)std::fclose(stream(handle));
  handle = -1;
}

// The rotation's opens deny nobody, so other processes may keep the files open.
std::FILE* open_live_for_copy(const char* name) noexcept {
  return _fsopen(name, "r+bN", _SH_DENYNO);
}
std::FILE* open_back_for_copy(const char* name) noexcept {
  return _fsopen(name, "wbN", _SH_DENYNO);
}

void lock_stdout() noexcept {
  _lock_file(stdout);
}
void unlock_stdout() noexcept {
  _unlock_file(stdout);
}

// Windows delivers no signals to the writer.
SignalsBlocked::SignalsBlocked() noexcept {
  (void)saved;
}
SignalsBlocked::~SignalsBlocked() = default;

void register_fork_handlers(void (*)(), void (*)(), void (*)()) noexcept {}  // no fork

namespace {
// The thread slot's call, made from DllMain when a thread ends. The loader
// makes DllMain's calls one at a time, under its lock, and no longer calls a
// DLL that is gone; so a slot destroyed at FreeLibrary is never called again.
DWORD slot_index = TLS_OUT_OF_INDEXES;
void (*thread_exit_call)(void*) = nullptr;
// Set by the loader's detach call when the process is ending rather than the
// DLL being unloaded; read by ~LogCore, which runs after it on the same thread.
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

bool ThreadSlot::set(void* value) noexcept {
  return TlsSetValue(static_cast<DWORD>(key), value) != FALSE;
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

}  // namespace quillet::platform

// The loader calls this before the DLL's static destructors. A non-null
// `reserved` on detach means the process is ending: the system has already
// ended every other thread, wherever it was, so ~LogCore must not wait for
// any of them (see LogCore::leave_at_exit).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  using namespace quillet::platform;
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) exiting_process = true;
  if (reason == DLL_THREAD_DETACH && thread_exit_call != nullptr) {
    if (void* const value = TlsGetValue(slot_index)) thread_exit_call(value);
  }
  return TRUE;
}
