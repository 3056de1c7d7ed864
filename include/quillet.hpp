// Quillet: timestamped line logging to text files, written by a background
// thread so that callers never wait for the disk.
//
//   Quillet::put("app.log", "net", "link up");
//   // app.log gains "[2025-03-03 09:05:07.042] net: link up"
//   Quillet::sync();  // everything queued so far is now in its file
//
// This header is the library's whole interface.
#ifndef QUILLET_HPP
#define QUILLET_HPP

// The version of this interface, the project's version in CMakeLists.txt;
// configuring the build fails if the two differ.
#define QUILLET_VERSION_MAJOR 1
#define QUILLET_VERSION_MINOR 0
#define QUILLET_VERSION_PATCH 0

#include <string>  // std::string crosses the boundary: host and library must share one standard library

// QUILLET_API marks what leaves the shared library. The library's own build
// defines QUILLET_BUILDING; hosts do not.
#if defined(_WIN32)
#  if defined(QUILLET_BUILDING)
#    define QUILLET_API __declspec(dllexport)
#  else
#    define QUILLET_API __declspec(dllimport)
#  endif
#else
#  define QUILLET_API __attribute__((visibility("default")))
#endif

/// The process-wide logger. It holds no data: every member is static, or an
/// assignment that does nothing, so objects of this class are never needed.
///
/// Lines are written by one background thread that the first put() starts,
/// in one order across all threads and files: a put() that returns before
/// another put() starts, on any thread, has its line written first, and one
/// thread's lines keep the order of its calls. Calls that overlap in time
/// may be written in either order, so their stamps may appear out of order:
/// each stamp is the time its put() read the clock, which comes before its
/// line is in the queue. A thread's first lines show it most, as its first
/// put() also sets up the thread's queue.
///
/// For each line that thread rotates the file if it has grown past 20 MiB
/// (its content moves to "<file_name>.back", replacing any earlier backup),
/// opens the file, appends the line and a newline, closes it, and then echoes
/// the line to standard output (std::cout; on Windows the C runtime's
/// standard output, written in one piece), flushed. Failures of that file
/// work are silent: a line whose file cannot be opened still reaches standard
/// output. A rotation that cannot finish (too little room for the copy, a
/// copy cut short, a file that cannot be deleted) leaves the file as it was,
/// the lines go on into it, and that file's rotation is tried again no sooner
/// than 5 seconds later; a copy cut short leaves an empty backup. A failed
/// echo leaves std::cout in the state it had, so later echoes still go out.
///
/// That thread blocks every signal but those of its own faults, so the host's
/// handlers never run on it for a signal sent to the process, and a broken
/// standard output costs only the echo.
///
/// Fatal signals: when the logger is set up (the first put() or sync()), the
/// library installs a handler for each of SIGSEGV, SIGBUS, SIGILL, SIGFPE,
/// SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGPIPE whose disposition is
/// still the default (on its alternate signal stack, where the thread has
/// one), so it stands before any put() returns. The handler writes and echoes
/// every line whose put() returned before the signal: it stops the background
/// thread at its next line and writes what is left itself, in large writes,
/// also when that thread is the one that crashed, has not begun yet, or makes
/// no progress for two seconds (stuck on an output). Then it restores the
/// default and raises the signal again, so the process ends as it would
/// have: same signal, same status, a core dump where the system makes one.
/// An output that takes nothing for a second (a pipe or FIFO nobody reads)
/// is given up and the others still written, and the process dies at the
/// latest about eight seconds after the signal. More copies of the same
/// signal (a kill loop, a process group) wait for the drain; a different
/// fatal signal meanwhile ends the process at once. The handlers stay in
/// place until the lines left at exit or unload are written. A signal the
/// host ignores or handles when the logger is set up is left alone; to keep
/// a handler of its own the host installs it before, or after, which
/// replaces the library's. exec() drops the handlers, unloading the library
/// puts the defaults back, and a forked child keeps them. Out of reach:
/// SIGKILL, _exit(), power loss, a stack overflow on a thread without an
/// alternate signal stack, and a handler the host installs later that ends
/// the process itself. On Windows an unhandled exception writes the lines
/// the same way, from an unhandled-exception filter that then calls the
/// filter the host had set before, if any. There is no setting for any of
/// this.
///
/// After fork() the child starts
/// with an empty queue and its first put() starts a thread of its own; lines
/// queued before the fork are the parent's to write, and the files the
/// parent's thread had open are closed in the child. That holds for a fork at
/// any moment, also while another thread's first call is setting the logger
/// up: the child's first put() sets it up anew or finds it ready. The library registers no
/// thread-exit hook that keeps it loaded: it can be unloaded (dlclose,
/// FreeLibrary) while threads that logged through it live on, and their exit
/// later runs none of its code. On Windows a new thread runs none of its code
/// until the loader lock is free, and FreeLibrary holds that lock while it
/// waits for the background thread; so the put() that starts that thread
/// waits until it has begun (well under a millisecond). A first put() made
/// under the loader lock (from DllMain) cannot wait for that: after a quarter
/// of a second it returns, and the DLL then stays loaded until the process
/// ends.
class QUILLET_API Quillet {
 public:
  /// Stamps "[YYYY-MM-DD HH:MM:SS.mmm] tag: text" with the local time of this
  /// call, queues it for `file_name` and returns without touching any file.
  ///
  /// Thread safety: any thread, at any time, concurrently with any other call.
  /// Callers do not wait for each other or for the background thread: each
  /// thread queues into memory of its own, with no lock. The one exception is
  /// a full backlog: the lines queued and not yet written, in all threads
  /// together, take at most 256 MiB (a burst of a million lines of a hundred
  /// bytes fits), and a put() that would pass that waits, asleep, until the
  /// background thread has written enough of them; it drops nothing and does
  /// not throw for it. So a program that logs faster than lines can be
  /// written for long is slowed to that pace, where an unbounded queue would
  /// grow until the system killed the process and every queued line with it;
  /// and a standard output nobody reads, which holds the background thread,
  /// holds such a put() too. Waiting puts go on when the process exits or
  /// the library is unloaded, and their lines are written; after a fatal
  /// signal they return without queueing.
  /// A thread's first put() takes a queue the background thread
  /// keeps ready (a 16 KiB block; a busy thread's blocks grow to 256 KiB) and
  /// waits for no other thread; when a burst outruns the memory kept ready,
  /// put() maps more itself, its pages made resident as they are reached.
  /// put() makes no system call while the background thread is active or
  /// has been for the last second: between lines it naps, and sees the line
  /// within half a millisecond. Memory a burst needed goes back to the system
  /// once its lines are written, the written pages of a quiet thread's large
  /// block too, and a thread's queue goes when the thread has ended and its
  /// lines are written.
  /// The strings are copied before put() returns. `tag` and `text` pass
  /// unchanged, line feeds included; the file receives the line up to its
  /// first NUL, the echo the whole line. `file_name` is used up to its first
  /// NUL; a relative name is resolved against the current directory when the
  /// line is written, not when it is queued. Directories are never created.
  ///
  /// Throws std::system_error if the background thread cannot be started (the
  /// next put() tries again) and std::bad_alloc if memory runs out (or for a
  /// file name or tag of 4 GiB or more); in every case nothing was queued and
  /// the logger goes on working.
  static void put(const std::string& file_name, const std::string& tag, const std::string& text);

  /// Blocks until every line whose put() returned before this call, on any
  /// thread, has been written and echoed. Lines that other threads queue
  /// meanwhile do not hold it up, so it returns even while they keep the
  /// background thread busy. Returns at once, with no system call, when
  /// every line is written and the background thread is between lines
  /// (napping or asleep), also before any put(). It sleeps while it waits,
  /// with no time limit.
  ///
  /// Thread safety: any thread, at any time, concurrently with any other call.
  ///
  /// At exit: lines queued before normal process exit (return from main or
  /// exit()) or before the library is unloaded are written first, so sync()
  /// is not needed for that, and neither before a fatal signal (see the
  /// class). What is left then is written in large writes, each file's
  /// lines in order and the rotation rule applied before each line (a file
  /// past the limit is renamed to its backup), then the echo. _exit(), SIGKILL, a signal whose
  /// handler the host set, or power loss can lose queued lines; and nothing is forced to the
  /// storage device. On Windows the system ends the background thread before the DLL sees the
  /// process exit; the exiting thread then writes the lines left itself.
  static void sync();

  /// Assignments exist for compatibility and do nothing: there is no state.
  Quillet& operator=(const Quillet& other);
  Quillet& operator=(Quillet&& other) noexcept;
};

#endif  // QUILLET_HPP
