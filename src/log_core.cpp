// The logger core: put and sync, the writer loop, and what the writer does
// with each line.
#include "log_core.hpp"

#include <algorithm>   // std::max
#include <chrono>      // the writer's and sync's waits, the rotation's back-off
#include <cstdio>      // the rotation's copy, std::remove
#include <functional>  // the back-off's hash of a name
#include <limits>      // the teardown drain's cutoff
#include <memory>      // the copy buffer
#include <new>         // std::bad_alloc, std::nothrow, placement new

#include "held_files.hpp"  // the writer's descriptors, for a forked child to close
#include "test_hold.hpp"   // nothing, but in the test build of the hand-off

namespace quillet {
namespace {

constexpr std::uint64_t max_log_size = 20 * 1024 * 1024;  // bytes; a larger file is rotated
constexpr std::size_t copy_chunk_size = 1024 * 1024;      // bytes per read of the rotation's copy
constexpr char back_suffix[] = ".back";
// A file whose rotation failed is not rotated again for this long, nor
// sooner than this many times the failed attempt took: failed copies then
// take at most a small share of the writer's time, however slow the disk.
constexpr auto rotation_retry_delay = std::chrono::seconds(5);
constexpr int rotation_retry_factor = 20;
// Polls of the lanes before the writer naps, some tens of microseconds in
// all, so that a line soon after another is written at once. A poll reads
// every lane's count, which takes that cache line from the thread filling
// the lane, so polls are a couple of microseconds apart.
constexpr int idle_polls = 40;
constexpr int pauses_per_poll = 64;
// After work the writer naps in short timed sleeps, during which put wakes
// nobody: a line put meanwhile waits at most a nap, and its put makes no
// system call. Once nothing has come for quiet_before_sleep, the writer
// sleeps until a put wakes it, so an idle process is left alone.
constexpr auto nap_time = std::chrono::microseconds(500);
constexpr std::int64_t quiet_before_sleep = 1'000'000'000;  // ns
// Naps between two tidy-ups of the queue's lanes and pools: the writer
// sets aside lanes quiet for 20 ms, so it checks twice in that time.
constexpr int naps_per_tidy = 20;
// How long the writer sleeps before it looks again on its own. With a process
// barrier a put always wakes it, and this is only a safety net; without one
// (no membarrier) it never sleeps, and naps this long after a long quiet.
constexpr auto idle_sleep = std::chrono::seconds(1);
constexpr auto unfenced_idle_sleep = std::chrono::milliseconds(1);
// Without a process barrier the teardown waits this long instead, so that a
// put that checked `stopping` before it was set has published that it is busy.
constexpr auto unfenced_grace = std::chrono::milliseconds(10);
}  // namespace

// ---------------------------------------------------------------------------
// LogCore

namespace {

LogCore* fork_core = nullptr;  // set before the fork handlers are registered; the core's address

// The one LogCore, built in place by build_core. Static storage: put and
// sync may still read `stopping` in it after its shut-down at exit, and put
// reaches it at its fixed address.
alignas(LogCore) unsigned char core_storage[sizeof(LogCore)];

// The calling thread's lane, for put's lookup; the thread slot only calls
// back when the thread ends. Trivially destructible, so it registers no
// thread-exit hook that would keep the library loaded. After an unload's
// teardown it dangles, with the library gone; at exit its lane is kept (see
// shut_down), so a put that read `stopping` clear just before it was set
// still stores into a lane.
thread_local Lane* current_lane = nullptr;

// Counts a thread inside its first put while it lives.
class Attaching {
 public:
  explicit Attaching(std::atomic<int>& count) noexcept : count_(count) { count_.fetch_add(1); }
  ~Attaching() { count_.fetch_sub(1); }
  Attaching(const Attaching&) = delete;
  Attaching& operator=(const Attaching&) = delete;

 private:
  std::atomic<int>& count_;
};

// Marks the lane busy while it lives; see LogCore::push_line.
class Busy {
 public:
  explicit Busy(Lane& lane) noexcept : lane_(lane) {
    lane_.busy.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~Busy() { lane_.busy.store(false, std::memory_order_release); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Lane& lane_;
};

}  // namespace

namespace {

// Set by build_core once the core's destruction is registered, taken by
// that destruction: a child that built the core again, after a fork that
// cut the parent's building short, may have registered it twice.
std::atomic<bool> core_to_destroy{false};
// Set by the first call that finds no core (see wait_for_builder).
std::atomic<bool> core_building{false};
constexpr std::int64_t builder_spin_ns = 500'000;  // the building's own time, and more
// Set once handlers are registered; also by the child's handler, so that a
// child building the core again does not register them a second time.
std::atomic<bool> fork_handlers_registered{false};

void destroy_core() {
  if (!core_to_destroy.exchange(false)) return;
  LogCore* const core = std::launder(reinterpret_cast<LogCore*>(core_storage));
  // Not destroyed at process exit on Windows: the members' destructors take
  // the thread library's locks, which the ended writer may hold (see
  // leave_at_exit).
  if (platform::process_exiting()) {
    core->leave_at_exit();
    return;
  }
  // Nor at any process exit: host threads run on through it and may call
  // put at any moment, on an object that must still be one. Only an unload,
  // which no put may outlast, ends the core's life.
  if (!platform::library_unloading()) {
    core->shut_down();
    return;
  }
  core->~LogCore();
}

void build_core() {
  LogCore* const core = new (core_storage) LogCore();
  // Shut down at exit and destroyed at unload (see destroy_core), in the
  // order of a function-local static. Either writes what is queued by then
  // and stops the writer before the code goes.
  if (!platform::at_unload(destroy_core)) {
    core->~LogCore();
    throw std::bad_alloc();  // the once is run again by the next call
  }
  core_to_destroy.store(true);
  the_core.store(core, std::memory_order_release);
}

// Threads that start with the process make their first calls together, and
// all but one find the core being built. Asleep in the once, each would
// wait for the system to wake it after the building, longer than the
// building takes on a busy machine; so they spin a while first, yielding.
// A bound in time, not a wait for the builder: in the child of a fork made
// meanwhile, the builder is gone and the once builds again.
void wait_for_builder() noexcept {
  if (!core_building.exchange(true)) return;  // this thread builds
  const std::int64_t until = platform::monotonic_now_ns() + builder_spin_ns;
  while (the_core.load(std::memory_order_acquire) == nullptr &&
         platform::monotonic_now_ns() < until) {
    std::this_thread::yield();  // the builder may need this processor
  }
}

}  // namespace

// Not a function-local static: its guard, taken by a thread building the
// core, would stay taken for ever in the child of a fork made meanwhile,
// hanging the child's first put.
LogCore* make_instance() {
  wait_for_builder();
  platform::once_per_process(build_core);
  return the_core.load(std::memory_order_acquire);
}

LogCore::LogCore() {
  // Registered first, so that a fork while the rest runs, or while the
  // writer makes its first conversion, finds the locks the handlers take
  // held by them, not by a thread missing from the child. Its members exist
  // by now.
  fork_core = this;
  if (!fork_handlers_registered.load()) {
    platform::register_fork_handlers([] { fork_core->before_fork(); },
                                     [] { fork_core->after_fork_in_parent(); },
                                     [] {
                                       fork_handlers_registered.store(true);
                                       fork_core->after_fork_in_child();
                                     });
    fork_handlers_registered.store(true);
  }
  // Without a slot every put would take the slow path and fail; std::bad_alloc
  // here leaves no LogCore, and the next call tries again.
  if (!thread_lane.create(&LineQueue::detach)) throw std::bad_alloc();
  platform::prepare();
  counter_on = platform::counter_ticks();
  // Until the writer has measured the counter's rate, the system's own
  // figure, which is within a few times of it: a thread that floods the
  // queue as the process starts gets large blocks from the first.
  queue.set_tick_rate(platform::ns_per_tick());
  queue.stock_first_lanes();
  // Before any put can return with its line queued, which a thread's first
  // put does without waiting for the writer's start.
  crash::arm(this);
}

LogCore::~LogCore() {
  shut_down();
  // An unload unmaps put's code, so no host thread may be inside put then.
  if (platform::library_unloading()) queue.clear();
}

void LogCore::shut_down() noexcept {
  {
    const std::lock_guard<std::mutex> hold(start_lock);
    stopping.store(true);
  }
  // From here a put either sees `stopping` and queues nothing, or had marked
  // its lane busy before, where the writer's last rounds wait for it.
  if (!platform::process_barrier()) std::this_thread::sleep_for(unfenced_grace);
  for (const Stripe& stripe : attaching) {
    while (stripe.count.load() != 0) std::this_thread::yield();
  }
  // Only now: a thread inside its first put sets its slot last, and with the
  // key gone that would fail and throw from put during exit. No put gets
  // that far again, as each sees `stopping` first. Threads that end from now
  // on run none of our code.
  thread_lane.destroy();
  if (writer.joinable()) {
    stop_requested.store(true);
    rouse_writer();
    // Joined, not just signalled: after dlclose no instruction of ours may run.
    writer.join();
  }
  // Only now, before the code goes at unload: a signal during the drain
  // still finds the handler, which waits for the drain. From here a signal
  // dies as by default.
  crash::disarm();
  writer_started.store(false);
  // Nothing is freed here. At exit host threads run on, and one may have
  // passed put's first check of `stopping` just before it was set, and been
  // preempted before it marked its lane busy, so that neither the barrier
  // nor the writer saw it: whenever it runs again it stores into its lane,
  // then finds `stopping` set. The process is ending, and every lane stays
  // reachable from the queue.
}

// Under start_lock, so that concurrent first calls start one writer, and
// none starts once the teardown has begun. Threads that start together do
// not wait for the one starting it (`wait` false): their lines queue
// meanwhile, and sync, which must know of every line queued, waits for the
// start (see sync). If the thread cannot be created, std::thread throws
// std::system_error; the next first put or sync tries again.
void LogCore::start_writer(bool wait) {
  if (writer_started.load(std::memory_order_acquire)) return;
  writer_wanted.store(true);
  std::unique_lock<std::mutex> hold(start_lock, std::defer_lock);
  if (wait) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return;  // being started, or the core is stopping
  }
  if (writer_started.load(std::memory_order_relaxed) || stopping.load()) return;
  {
    const platform::SignalsBlocked blocked;
    writer = std::thread(write_loop, this);
  }
  writer_started.store(true, std::memory_order_release);
  hold.unlock();
  platform::await_thread_start(writer_began);
}

// Every put comes here. A thread that has its lane was given it by the one
// core, which lives in core_storage from then on, through exit too (see
// destroy_core), so it needs no load of `the_core`.
void LogCore::put_line(const std::string& file_name, const std::string& tag,
                       const std::string& text) {
  Lane* const lane = current_lane;
  if (lane == nullptr) [[unlikely]] {
    put_first_line(file_name, tag, text);
    return;
  }
  std::launder(reinterpret_cast<LogCore*>(core_storage))->put(*lane, file_name, tag, text);
}

void LogCore::put_first_line(const std::string& file_name, const std::string& tag,
                             const std::string& text) {
  instance()->put_first(file_name, tag, text);
}

// The usual put: short strings with room for them in the lane's block, and
// the counter for a clock. Everything else takes push_line. Every way off
// this path is a jump, not a call, so it keeps the caller's registers for
// its own. The counter is read first: rdtscp waits for the loads before it,
// and these are the flags, not the lane's line too.
void LogCore::put(Lane& lane, const std::string& file_name, const std::string& tag,
                  const std::string& text) {
  if (!counter_on || stopping.load(std::memory_order_relaxed)) [[unlikely]] {
    push_line(lane, file_name, tag, text);
    return;
  }
  const std::uint64_t ticks = platform::counter_now();
  if (!LineQueue::fits_short(lane, file_name, tag, text)) [[unlikely]] {
    push_line(lane, file_name, tag, text);
    return;
  }
  // Busy is published before `stopping` is read; the teardown's process
  // barrier orders the two without a fence here.
  lane.busy.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!stopping.load(std::memory_order_relaxed)) [[likely]] {
    queue.write_short(lane, ticks, file_name, tag, text);
  }
  lane.busy.store(false, std::memory_order_release);
  // The line is committed before the writer's state is read; see settle().
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (writer_state.load(std::memory_order_relaxed) >= drowsy) [[unlikely]]
    mark_line();
}

// A thread's first put: it starts the writer if nobody has, and takes a lane.
void LogCore::put_first(const std::string& file_name, const std::string& tag,
                        const std::string& text) {
  if (stopping.load()) return;  // the core is going away
  // Threads starting together take different stripes.
  const std::uint64_t spread =
      (reinterpret_cast<std::uintptr_t>(&current_lane) * 0x9E37'79B9'7F4A'7C15ull) >> 56;
  const Attaching counted(attaching[spread % attaching_stripes].count);  // the teardown waits
  if (stopping.load()) return;
  start_writer(false);
  Lane* const lane = queue.attach();
  // The lane and its block were last touched by the writer: ask for the
  // lines this put writes now, so that they travel while the thread slot is
  // set, which is slow the first time too.
  platform::prefetch_for_write(lane);
  if (lane->cursor != nullptr) {  // a lane made without a block has none yet
    platform::prefetch_for_write(lane->cursor);
    platform::prefetch_for_write(lane->cursor + cache_line_size);
  }
  if (!thread_lane.set(lane)) {
    LineQueue::detach(lane);
    throw std::bad_alloc();
  }
  current_lane = lane;
  put(*lane, file_name, tag, text);  // the usual path now, as its code is the one kept hot
}

void LogCore::push_line(Lane& lane, const std::string& file_name, const std::string& tag,
                        const std::string& text) {
  {
    // Busy is published before `stopping` is read; the teardown's process
    // barrier orders the two without a fence here.
    const Busy busy(lane);
    if (stopping.load(std::memory_order_relaxed)) return;
    const std::uint64_t ticks = platform::ticks_now();  // the time of the call
    for (bool waited = false;; waited = true) {
      const std::size_t block = queue.push(lane, ticks, file_name, tag, text, waited);
      if (block == 0 || !wait_for_room(block)) break;
    }
  }
  // The line is committed before the writer's state is read; see settle().
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (writer_state.load(std::memory_order_relaxed) >= drowsy) mark_line();
}

// The backlog is full: the one wait of a put, busy, so that the teardown
// waits for it, having lifted the bound (see LineQueue::wait_for_producers).
bool LogCore::wait_for_room(std::size_t block_bytes) noexcept {
  const auto rouse = [](void* core) { static_cast<LogCore*>(core)->mark_line(); };
  return queue.backlog().wait_for_room(block_bytes, rouse, this);
}

// A line came as the writer was falling asleep, or after: a drowsy writer
// finds the state changed and stays awake, a sleeping one is woken. Threads
// that start together may all find it so; once one has marked it, the
// others see that with a load, not each with a store that takes the line
// from the rest.
void LogCore::mark_line() noexcept {
  if (writer_state.load() < drowsy) return;
  if (writer_state.exchange(awake) != asleep) return;
  const std::lock_guard<std::mutex> hold(wake_lock);
  wake.notify_one();
}

// For sync and the teardown, which have set what roused() reads: a writer
// falling asleep stays awake, a sleeping or napping one comes at once.
void LogCore::rouse_writer() noexcept {
  if (writer_state.load() != awake) (void)writer_state.exchange(awake);
  const std::lock_guard<std::mutex> hold(wake_lock);
  wake.notify_one();
}

// sync's quick check: true when every line whose put returned before the
// call is written, found without a system call. Asleep: see settle(). Else
// the writer's bookkeeping is read under state_lock, taken only if free,
// which the writer holds while it changes it and never during file work:
// every lane with a committed line is one the writer reads or an announced
// or new one, and a line counts as written only once it is written and
// echoed (see LineQueue::nothing_unwritten).
bool LogCore::nothing_unwritten() noexcept {
  if (writer_state.load() == asleep) return true;
  const std::unique_lock<std::mutex> hold(state_lock, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  test_hold::at(test_hold::Point::sync_checking);
  return queue.nothing_unwritten();
}

void LogCore::sync() {
  if (!writer_started.load(std::memory_order_acquire)) {
    if (!writer_wanted.load()) return;  // nothing was ever queued
    start_writer(true);                 // a first put found it being started
    if (!writer_started.load(std::memory_order_acquire)) return;  // stopping
  }
  if (nothing_unwritten()) return;
  // The ticket is taken before the writer is roused: a writer that looked at
  // the tickets before it sees the state changed or is woken, one after it
  // sees the ticket (see settle and nap).
  const std::uint64_t ticket = sync_requested.fetch_add(1) + 1;
  rouse_writer();
  test_hold::at(test_hold::Point::sync_waits);
  std::unique_lock<std::mutex> hold(sync_lock);
  sync_waiters.fetch_add(1);
  sync_done.wait(hold, [&] { return sync_completed.load() >= ticket; });
  sync_waiters.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// The writer

// One round: look at every lane, write the lines that may go now, and serve
// the callers of sync whose lines are written.
bool LogCore::write_next() {
  crash::writer_checkpoint();  // before the queue, which a handler may have taken over
  if (stop_requested.load()) {
    drain_at_stop();
    return false;
  }
  const std::uint64_t requested = sync_requested.load();  // before the look
  {
    const std::lock_guard<std::mutex> hold(state_lock);
    queue.look();
    mark_sync(requested);
  }
  if (write_lines()) quiet_since = 0;
  bool done;
  {
    const std::lock_guard<std::mutex> hold(state_lock);
    done = queue.all_written();
    queue.end_round(false);
    serve_sync();
  }
  if (!done || queue.anything_new()) return true;
  idle();
  return true;
}

// The teardown's last step on the writer: once no put is inside a lane, and
// none will enter one (see shut_down), every line left is final, and the fast
// drain writes them all, rather than this loop one by one.
void LogCore::drain_at_stop() noexcept {
  {
    const std::lock_guard<std::mutex> hold(state_lock);
    queue.wait_for_producers();
  }
  crash::writer_drains();  // parks instead if a handler took over first
  drain::write_backlog(backlog(), std::numeric_limits<std::uint64_t>::max());
  crash::writer_drained();
  // Every line is written: nobody waits any more.
  sync_completed.store(sync_requested.load());
  const std::lock_guard<std::mutex> hold(sync_lock);
  sync_done.notify_all();
}

drain::Backlog LogCore::backlog() noexcept {
  return {queue, clock, in_flight, {max_log_size, back_suffix}};
}

// A sync's ticket is served once every line committed before the writer
// read the ticket is written: the ticket is read (sequentially consistent),
// then the lanes' counts (see LineQueue::mark_sync), at the look and after
// every line, so a sync waits for about the lines queued before it, however
// long the round. A put that returned before sync was called committed its
// line before the ticket was taken, and so before the writer read it. A new
// mark waits until the previous one is served.
void LogCore::mark_sync(std::uint64_t requested) noexcept {
  if (sync_serving != 0 || requested <= sync_completed.load(std::memory_order_relaxed)) return;
  queue.mark_sync();
  sync_serving = requested;
}

void LogCore::serve_sync() {
  if (sync_serving == 0 || !queue.sync_reached()) return;
  sync_completed.store(sync_serving);
  sync_serving = 0;
  if (sync_waiters.load() > 0) {
    const std::lock_guard<std::mutex> hold(sync_lock);
    sync_done.notify_all();
  }
}

bool LogCore::write_lines() {
  QueuedLine line;
  for (bool have = false, first = true;; first = false) {
    {
      const std::lock_guard<std::mutex> hold(state_lock);
      if (have) {
        queue.line_written();
        in_flight.move_to(LineInFlight::none);  // the lane's progress says it now
        // A sync called meanwhile is marked here, not at the next look, which
        // under a backlog comes only after this whole round; and served as
        // soon as its lines are written.
        mark_sync(sync_requested.load());
        serve_sync();
      }
      // The teardown's drain takes what is left of the round.
      have = !stop_requested.load(std::memory_order_relaxed) && queue.next_line(line);
    }
    if (!have) return !first;
    in_flight.lane = line.lane;
    in_flight.number = line.number;
    in_flight.move_to(LineInFlight::opening);
    write_line(line, first);
    in_flight.move_to(LineInFlight::done);
    crash::writer_checkpoint();  // a stuck writer that comes back stops here
  }
}

void LogCore::write_line(const QueuedLine& line, bool first_of_round) {
  // Once a round, after the look: every line of the round is older than it.
  if (first_of_round) clock.sample();
  try {
    write_entry({line.file_name, make_time_str(clock.wall_ms(line.ticks)), line.tag, line.text},
                in_flight);
  } catch (...) {
    // The writer must outlive any one line: an allocation failure or a
    // throwing std::cout costs that line's output, not the logger.
  }
}

// Nothing to write: poll a while, stock the pools, then pause.
void LogCore::idle() {
  for (int poll = 0; poll < idle_polls; ++poll) {
    if (work_waits()) return;
    for (int pause = 0; pause < pauses_per_poll; ++pause) platform::cpu_relax();
  }
  {
    const std::lock_guard<std::mutex> hold(state_lock);
    queue.end_round(true);
  }
  clock.sample();  // lines after this pause are interpolated from here
  if (quiet_since == 0) quiet_since = platform::monotonic_now_ns();
  pause();
}

bool LogCore::work_waits() const noexcept {
  return queue.anything_new() || roused();
}

// What sync and the teardown ask for, which cuts a nap short.
bool LogCore::roused() const noexcept {
  return stop_requested.load() ||
         sync_requested.load() != sync_completed.load(std::memory_order_relaxed);
}

// Naps, each a short timed sleep after which the writer looks at the lanes
// itself, until there is work: put changes nothing of the writer's meanwhile,
// and its line waits a nap at most. sync and the teardown cut a nap short.
// Now and then the lanes gone quiet are set aside, so that a nap's look
// costs the same beside thousands of idle threads. After a long quiet the
// writer sleeps until woken (see settle), looking on its own once a second
// at most; without a process barrier it naps on, longer.
void LogCore::pause() {
  for (int naps = 1;; ++naps) {
    const bool long_quiet = platform::monotonic_now_ns() - quiet_since >= quiet_before_sleep;
    if (long_quiet && !barrier_missing && settle() == asleep) {
      sleep();
      return;
    }
    nap(long_quiet ? unfenced_idle_sleep : nap_time);
    if (work_waits()) return;
    if (naps % naps_per_tidy == 0) {
      const std::lock_guard<std::mutex> hold(state_lock);
      queue.tidy();
    }
  }
}

void LogCore::nap(std::chrono::nanoseconds span) {
  std::unique_lock<std::mutex> hold(wake_lock);
  wake.wait_for(hold, span, [this] { return roused(); });
}

void LogCore::sleep() {
  std::unique_lock<std::mutex> hold(wake_lock);
  wake.wait_for(hold, idle_sleep, [this] { return writer_state.load() != asleep; });
  writer_state.store(awake);
}

// The hand-off before a sleep, once per quiet period. The writer announces
// that it is about to sleep (`drowsy`), makes a process barrier, and looks
// once more; then it moves the state to `asleep` only if nobody changed it.
// Every interleaving with a put P (which commits its line, then reads the
// state, and marks it awake if it reads drowsy or asleep, waking a sleeper):
// - P read the state before the writer stored `drowsy`: the barrier falls
//   in P's thread after that read, so after P's commit, and the look after
//   the barrier sees P's line: the writer stays awake.
// - P read `drowsy`: it exchanges `awake` in, and the writer's
//   compare-exchange fails: it stays awake, and its next round sees the line.
// - P read `asleep`: it exchanges `awake` in and wakes the writer.
// - P read `awake` after `drowsy` was stored: someone else marked it, and
//   the compare-exchange fails; the writer's next try makes a barrier after
//   P's read, which its look sees P's line through.
// So put needs no fence of its own, and a writer asleep has written every
// line whose put returned before the state was read as asleep: sync and the
// fatal-signal drain trust that. A compare-exchange, not a store: a store
// would overwrite a put's mark made after the look, and sleep on its line.
// sync (its ticket, then rouse_writer) is P with the ticket for a line:
// the look after the barrier sees a ticket taken before it, and one taken
// after moves the state to awake, failing the compare-exchange or waking
// the sleeper. The teardown sets stop_requested and rouses alike. The
// fatal-signal drain's ticket needs no rousing: a writer awake sees it
// after its nap, and one asleep has written everything. Without a barrier
// the writer can trust nothing it did not see, and never sleeps.
LogCore::WriterState LogCore::settle() {
  test_hold::at(test_hold::Point::before_drowsy);
  writer_state.store(drowsy);
  barrier_missing = !platform::process_barrier();
  if (barrier_missing || work_waits()) {
    writer_state.store(awake);
    return awake;
  }
  test_hold::at(test_hold::Point::before_asleep);
  int expected = drowsy;
  if (!writer_state.compare_exchange_strong(expected, asleep)) return awake;  // marked meanwhile
  return asleep;
}

// The barrier's registration can wait for the system, the counter's rate
// takes half a millisecond, and the first memory made resident some more:
// here, so that no put waits for them. Lines queued meanwhile keep their
// ticks until the clock can stamp them.
void LogCore::writer_prepares() noexcept {
  queue.make_first_lanes_resident();
  platform::register_barrier();
  clock.calibrate();
  queue.set_tick_rate(clock.tick_ns());
  {
    // The pools stocked before the first round, not at its first pause: a
    // burst soon after the first line would otherwise find them empty, and
    // each of its puts that moves to a new block would map its own.
    const std::lock_guard<std::mutex> hold(state_lock);
    queue.tidy();
  }
  // An offset from the start, in case the writer is ended in its first conversion.
  (void)make_time_str(floor_div(platform::wall_now_ns(), ns_per_ms));
}

void write_loop(LogCore* core) {
  core->writer_begins();
  crash::writer_checkpoint();  // a handler that found no writer begun writes the lines itself
  core->writer_prepares();
  while (core->write_next()) {
  }
  platform::end_writer_thread();
}

// ---------------------------------------------------------------------------
// Writing one entry

namespace {

// The rotation's streams are the writer's: a child forked while one is open
// closes its descriptor (see held_files.hpp).
template <class Open>
std::FILE* open_held(Open&& open_file) noexcept {
  std::FILE* file = nullptr;
  (void)held_files::opened([&] {
    file = open_file();
    return platform::descriptor_of(file);
  });
  return file;
}
int close_held(std::FILE* file) noexcept {
  return held_files::closed(platform::descriptor_of(file), [file] { return std::fclose(file); });
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { (void)close_held(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Copies all of src into dst; false on any read or write error.
bool copy_all(std::FILE* src, std::FILE* dst, char* buffer) noexcept {
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, copy_chunk_size, src);
    if (got > 0 && std::fwrite(buffer, 1, got, dst) != got) return false;
    if (got < copy_chunk_size) return std::ferror(src) == 0;  // end of file, or a failed read
  }
}

// What became of a rotation. One that could not begin (the live file would
// not open, no buffer) cost a few calls and is tried again with the next
// line, as before every rotation. One that failed after its copy began cost
// a copy of the whole file, and one that found too little room, or no way to
// make the backup (a folder at its name, a directory that keeps us from
// replacing what is there, a name too long), would find it again: those
// wait (see RotationBackoff).
enum class Rotation { done, not_begun, failed };

// Moves the live file's content into its backup and deletes the live file.
// Any failure leaves the live file as it was; only the previous backup can be
// lost: once the copy has started, or where what stood at its name is
// replaced (see open_back_for_copy). `held` keeps the deleted file open where
// the system allows (see write_entry).
Rotation rotate(const char* log_file_name, File& held) noexcept {
  std::string log_back_file_name;
  try {
    log_back_file_name = std::string(log_file_name) + back_suffix;
  } catch (const std::bad_alloc&) {
    // Abandoned like a rotation without a buffer: the line is still appended.
    return Rotation::not_begun;
  }

  // Its size is checked again on the file opened: another file may have
  // taken the name since (a link put there), and only the file whose size
  // says so is copied.
  std::uint64_t size = 0;
  platform::FileAccess access;
  File src_file(
      open_held([&] { return platform::open_live_for_copy(log_file_name, size, access); }));
  if (!src_file || size <= max_log_size) return Rotation::not_begun;
  // The buffer and the source come first: an abandoned rotation must not have
  // emptied the backup.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[copy_chunk_size]);
  if (!buffer) return Rotation::not_begun;
  // A copy that cannot fit would only fill the disk, leaving no room for the
  // line either; the backup's own room comes free when it is replaced.
  std::uint64_t room = 0;
  if (platform::free_space(log_file_name, room) &&
      room + platform::backup_size(log_back_file_name.c_str()) < size) {
    return Rotation::failed;
  }
  File dst_file(
      open_held([&] { return platform::open_back_for_copy(log_back_file_name.c_str(), access); }));
  if (!dst_file) return Rotation::failed;
  // Unbuffered: each 1 MiB read and write goes straight to the system.
  (void)std::setvbuf(src_file.get(), nullptr, _IONBF, 0);
  (void)std::setvbuf(dst_file.get(), nullptr, _IONBF, 0);

  bool copied =
      copy_all(src_file.get(), dst_file.get(), buffer.get()) && std::fflush(dst_file.get()) == 0;
  // Part of a copy is no backup, and its room is what the live file's next
  // lines need.
  if (!copied) platform::empty_file(dst_file.get());
  copied = close_held(dst_file.release()) == 0 && copied;
  if (!platform::deletes_open_files()) src_file.reset();  // else held: see write_entry
  // Delete only a file whose every byte is in the backup.
  if (!copied || std::remove(log_file_name) != 0) return Rotation::failed;
  // The next lines are no more open than the old ones were. Made while the
  // old file is held, so that it gets a number of its own; if another
  // process made the file first, the append takes that one as it is.
  (void)held_files::within([&] { return platform::create_like(log_file_name, access); });
  held = std::move(src_file);
  return Rotation::done;
}

// Files whose last rotation failed, and when each may be tried again. A
// rotation that cannot finish (the directory keeps the file from being
// deleted, the disk lacks room) would otherwise copy the whole file again
// for every line. Keyed by a hash of the name, so that nothing here needs
// freeing (see leave_at_exit); a collision only delays another file's
// rotation once. The writer's alone.
class RotationBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  bool may_try(std::string_view name, Clock::time_point now) noexcept {
    const Slot* const slot = find(std::hash<std::string_view>{}(name));
    return slot == nullptr || now >= slot->retry_at;
  }

  void failed(std::string_view name, Clock::time_point started, Clock::time_point now) noexcept {
    const std::size_t key = std::hash<std::string_view>{}(name);
    Slot* slot = find(key);
    if (slot == nullptr) {
      slot = &slots[0];  // else the one free soonest
      for (Slot& other : slots) {
        if (other.retry_at < slot->retry_at) slot = &other;
      }
    }
    const auto spent = now - started;
    slot->key = key;
    slot->retry_at =
        now + std::max<Clock::duration>(rotation_retry_delay, spent * rotation_retry_factor);
  }

  void succeeded(std::string_view name) noexcept {
    if (Slot* slot = find(std::hash<std::string_view>{}(name))) *slot = Slot{};
  }

 private:
  struct Slot {
    std::size_t key = 0;
    Clock::time_point retry_at{};  // the epoch: free
  };
  static constexpr std::size_t slot_count = 64;  // files failing at once, each delayed on its own

  Slot* find(std::size_t key) noexcept {
    for (Slot& slot : slots) {
      if (slot.key == key && slot.retry_at != Clock::time_point{}) return &slot;
    }
    return nullptr;
  }

  Slot slots[slot_count];
};
RotationBackoff rotation_backoff;

// A record the file cannot take whole (disk full, file too large) is taken out
// again: left in, its torn end would run into the next line appended.
void append_line(platform::AppendFile& file, const LinePieces& line) noexcept {
  if (!file.write(line.for_file, line.for_file_count)) file.drop_record();
}

}  // namespace

void write_entry(const LogEntry& message, LineInFlight& in_flight) {
  // Stored with a '\0' after it, so the platform sees the name up to its first NUL.
  const char* log_file_name = message.file_name.data();
  const LinePieces line(message);

  // The size is checked on the opened file, which saves a lookup by name, and
  // by name only when the open fails (another process may hold the file).
  platform::AppendFile file;
  bool opened = file.open(log_file_name);
  std::uint64_t size = 0;
  const bool sized = opened ? file.size(size) : platform::path_size(log_file_name, size);
  if (sized && size > max_log_size) {
    const std::string_view name(log_file_name);
    const auto started = RotationBackoff::Clock::now();
    if (rotation_backoff.may_try(name, started)) {
      file.close();  // the copy opens it again, and on Windows nobody may hold it
      // Held until the new file exists, so that it cannot take the old one's
      // inode number: a follower that keys on the number would take the new
      // file for the old one and skip its start.
      File old_file;
      const Rotation rotation = rotate(log_file_name, old_file);
      if (rotation == Rotation::done) {
        rotation_backoff.succeeded(name);
      } else if (rotation == Rotation::failed) {
        // Meanwhile the lines go on into the live file, past the limit.
        rotation_backoff.failed(name, started, RotationBackoff::Clock::now());
      }
      opened = file.open(log_file_name);
    }
  }
  if (opened) {
    in_flight.handle = file.os_handle();
    in_flight.sized = file.size(in_flight.size_before);
    in_flight.move_to(LineInFlight::appending);
    crash::writer_fault_point(message.text, log_file_name, file, line.for_file);
    append_line(file, line);
    // Before the close: once the handle is closed its value may name another file.
    in_flight.move_to(LineInFlight::echoing);
    file.close();
  }
  in_flight.move_to(LineInFlight::echoing);
  // The echo follows whether or not the file could be written.
  // Written and flushed under the stream's lock: otherwise, between the two,
  // a host thread flushing standard output (reading std::cin, which is tied
  // to it, does) would write the echo itself, and on a broken pipe die of
  // the SIGPIPE that the writer has blocked.
  const platform::StdoutLocked locked;
  platform::echo(line.piece, line.count);
}

// ---------------------------------------------------------------------------
// Fork and process exit

void LogCore::before_fork() noexcept {
  // First, holding nothing: waits for an open or close the writer is inside.
  held_files::fork_begins();
  // Standard output's lock first, as the writer takes it alone: no echo is
  // then half-way, written into stdio's buffer but not yet flushed, so the
  // child does not inherit the parent's line and echo it again.
  platform::lock_stdout();
  lock_conversions();
  state_lock.lock();
}

void LogCore::after_fork_in_parent() noexcept {
  state_lock.unlock();
  unlock_conversions();
  platform::unlock_stdout();
  held_files::fork_ended_in_parent();
}

void LogCore::after_fork_in_child() noexcept {
  // Only the forking thread exists in the child. The parent's writer did not
  // come along, and the lines queued before the fork are the parent's to
  // write, so the child starts empty and its first put starts its own writer.
  // Nor are the files the writer held open the child's: kept, the deleted
  // file of a rotation would keep its disk space for as long as the child runs.
  held_files::close_in_child(platform::close_in_child);
  new (&writer) std::thread();  // the parent's handle: joining or destroying it would be wrong
  // Locks another thread of the parent may have held, made anew.
  new (&start_lock) std::mutex();
  new (&wake_lock) std::mutex();
  new (&wake) std::condition_variable();
  new (&sync_lock) std::mutex();
  new (&sync_done) std::condition_variable();
  queue.reset_after_fork();
  (void)thread_lane.set(nullptr);  // this thread's lane was the parent's
  current_lane = nullptr;
  writer_started.store(false);
  writer_wanted.store(false);
  writer_began.store(false);
  writer_state.store(awake);
  sync_requested.store(0);
  sync_completed.store(0);
  sync_waiters.store(0);
  sync_serving = 0;
  quiet_since = 0;
  barrier_missing = false;
  for (Stripe& stripe : attaching) stripe.count.store(0);
  state_lock.unlock();
  unlock_conversions();
  platform::unlock_stdout_in_child();
}

// At process exit on Windows the system has ended every other thread wherever
// it was, the writer included, and this runs on the exiting thread under the
// loader lock. Our locks, the thread library's and the C runtime's may be held
// by a thread that no longer exists, so nothing here takes one, allocates or
// touches a stream: the queue is read as the ended threads left it (see
// LineQueue::begin_exit), and the drain writes with the system's own calls,
// one file at a time.
//
// Nor is anything destroyed afterwards: the members' destructors would wait
// for what the ended writer held. The thread library makes a condition
// variable on its first wait under one lock for all of them, and a notify
// takes a semaphore of the variable's that the woken waiter gives back; a
// writer ended while it made `wake`, or woken and ended before it ran again,
// leaves them taken, and destroying a condition variable then spins or waits
// for ever. Likewise the ended writer's handle would make ~thread end the
// process, and freeing the queue takes the heap. The process is ending, so
// what the members hold goes with it.
void LogCore::leave_at_exit() noexcept {
  crash::disarm_alone();  // only this thread is left, and it writes the lines itself
  stopping.store(true);
  drain::write_backlog(backlog(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace quillet
