// The drains' two walks over the queue: the files, then the echo; see drain.hpp.
#include "drain.hpp"

#include <algorithm>    // std::fill
#include <atomic>       // the deadline, set by a handler
#include <cstdint>      // INT64_MAX
#include <cstring>      // std::memcmp, std::memcpy, std::memchr: no locks, no heap
#include <iterator>     // std::begin, std::end
#include <string_view>  // the pieces of a line

#include "line.hpp"  // the stamp and the pieces of a line

namespace quillet::drain {
namespace {

// Files gathered for in one walk over the queue; a drain over more walks
// again for the next ones (see run).
constexpr std::size_t most_files = 64;
// Files remembered as written by earlier walks; past that many, the last
// walk takes every file left, starting its files over when it runs out of
// slots (see make_room). Found by their hash in a table twice as large.
constexpr std::size_t most_done_files = 4096;
constexpr std::size_t done_table_size = 2 * most_done_files;  // a power of two
// Bytes gathered for one write: one file's, and standard output's. Static,
// as nothing here may allocate: 4.25 MiB, in pages untouched until a drain.
constexpr std::size_t file_buffer_bytes = 64 * 1024;
constexpr std::size_t echo_buffer_bytes = 256 * 1024;
// Lines between two looks at the clock for the drain's deadline.
constexpr unsigned lines_per_look = 1024;

// A buffer in front of one output, which it writes in large writes. Each
// line is added whole or, when it is longer than the buffer, in parts; `kept`
// is where the latest whole line ends, so that output which fails takes back
// no more than that line.
struct Gather {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::size_t kept = 0;  // bytes of whole lines among those used
};

// Copies what fits of `piece` into the buffer, each line feed as the text
// mode stores it; returns the bytes of `piece` taken.
std::size_t copy_text(Gather& to, std::string_view piece, bool crlf) noexcept {
  const std::size_t room = to.capacity - to.used;
  if (!crlf) {
    const std::size_t step = piece.size() < room ? piece.size() : room;
    std::memcpy(to.data + to.used, piece.data(), step);
    to.used += step;
    return step;
  }
  std::size_t taken = 0;
  while (taken < piece.size() && to.capacity - to.used >= 2) {
    if (piece[taken] == '\n') to.data[to.used++] = '\r';
    to.data[to.used++] = piece[taken++];
  }
  return taken;
}

// One file of the walk: its buffer, and what the walk knows of the file.
struct FileSlot {
  const char* name = nullptr;  // in the queue's memory, which outlives the drain
  std::size_t name_size = 0;   // up to its first NUL, which ends the name for the system
  std::uint64_t hash = 0;
  std::uint64_t size = 0;   // bytes in the file, the buffered ones included
  std::uint64_t whole = 0;  // bytes in the file up to the end of its last whole line
  Gather gather;
  bool broken = false;           // will not open, or takes no more: echo only
  bool rotation_failed = false;  // not tried again in this drain
};

// A file an earlier walk wrote.
struct DoneFile {
  const char* name = nullptr;
  std::size_t name_size = 0;
  std::uint64_t hash = 0;
};

char file_buffers[most_files][file_buffer_bytes];
char echo_buffer[echo_buffer_bytes];
FileSlot slots[most_files];
DoneFile done_files[done_table_size];
std::atomic<std::int64_t> deadline{INT64_MAX};  // see give_up_at

std::uint64_t hash_of(const char* name, std::size_t size) noexcept {
  std::uint64_t hash = 14'695'981'039'346'656'037ull;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<unsigned char>(name[i])) * 1'099'511'628'211ull;
  }
  return hash;
}

bool same_name(const char* a, std::size_t a_size, const char* b, std::size_t b_size) noexcept {
  return a_size == b_size && std::memcmp(a, b, a_size) == 0;
}

class Drain {
 public:
  Drain(const Backlog& backlog, std::uint64_t cutoff) noexcept
      : backlog_(backlog),
        cutoff_(cutoff),
        stage_(backlog.in_flight.stage.load(std::memory_order_acquire)),
        crlf_(platform::text_mode_crlf()) {}

  void run() noexcept {
    // A stuck writer's stage, once past `opening`, hands over what it did
    // before, its clock's samples included.
    backlog_.clock.drop_oldest();
    backlog_.clock.sample();  // every line left is older than this
    // Each walk writes the lines of the next files in the order their first
    // lines come, as many as it has slots for, and passes over the others'.
    // So every file's lines are written in order, in large writes, however
    // the files take turns; only the walks add up.
    for (;;) {
      files_left_ = false;
      walk([this](const QueuedLine& line, int stage) { return to_file(line, stage); });
      write_out();
      if (!files_left_ || platform::monotonic_now_ns() >= deadline) break;
      for (std::size_t i = 0; i < file_count_; ++i) remember_done(slots[i]);
      file_count_ = 0;
      last_ = nullptr;
    }
    // For a later drain in this process.
    if (done_count_ != 0) std::fill(std::begin(done_files), std::end(done_files), DoneFile{});
    echo_.data = echo_buffer;
    echo_.capacity = echo_buffer_bytes;
    walk([this](const QueuedLine& line, int stage) { return to_echo(line, stage); });
    flush_echo();
  }

 private:
  // Takes every line in order, the one the writer was on first; `take`
  // returns false to end the walk.
  template <class Take>
  void walk(Take&& take) noexcept {
    LineQueue& queue = backlog_.queue;
    queue.begin_exit(cutoff_);
    QueuedLine line;
    const LineInFlight& in_flight = backlog_.in_flight;
    if (stage_ != LineInFlight::none &&
        queue.exit_line_at(in_flight.lane, in_flight.number, line)) {
      if (!take(line, stage_)) return;
      queue.exit_line_written();
    }
    for (unsigned count = 1; queue.next_exit_line(line); ++count) {
      // Past the deadline no line costs anything more.
      if (count % lines_per_look == 0 && platform::monotonic_now_ns() >= deadline) return;
      if (!take(line, LineInFlight::none)) return;
      queue.exit_line_written();
    }
  }

  LogEntry entry_of(const QueuedLine& line) noexcept {
    return {line.file_name, time_str_at_offset(stamps_, backlog_.clock.wall_ms(line.ticks)),
            line.tag, line.text};
  }

  // Opening, echoing: the writer may have left its file open where no
  // handle says so (in an open, a close or the rotation's copy). Appending:
  // the file may hold part of the line, which goes, and the writer's handle
  // holds the file. Echoing, done: the file has the line.
  bool to_file(const QueuedLine& line, int stage) noexcept {
    FileSlot* const slot = slot_of(line, stage);
    if (slot == nullptr || slot->broken) return true;
    if (stage == LineInFlight::echoing || stage == LineInFlight::done) return true;
    if (slot->size > backlog_.rotation.max_size && !slot->rotation_failed) rotate(*slot);
    const LogEntry entry = entry_of(line);  // the pieces point into it
    const LinePieces pieces(entry);
    for (std::size_t i = 0; i < pieces.for_file_count && !slot->broken; ++i) {
      for (std::string_view rest = pieces.for_file[i]; !rest.empty() && !slot->broken;) {
        const std::size_t used = slot->gather.used;
        const std::size_t taken = copy_text(slot->gather, rest, crlf_);
        slot->size += slot->gather.used - used;
        rest.remove_prefix(taken);
        if (!rest.empty()) (void)flush(*slot);
      }
    }
    slot->gather.kept = slot->gather.used;
    return true;
  }

  bool to_echo(const QueuedLine& line, int stage) noexcept {
    if (stage == LineInFlight::done) return true;
    const LogEntry entry = entry_of(line);
    const LinePieces pieces(entry);
    for (std::size_t i = 0; i < pieces.count; ++i) {
      for (std::string_view rest = pieces.piece[i]; !rest.empty();) {
        rest.remove_prefix(copy_text(echo_, rest, crlf_));
        if (!rest.empty() && !flush_echo()) return false;
      }
    }
    return true;
  }

  // The slot of the line's file, made at its first line in this walk; null
  // for a file an earlier walk wrote or a later one will.
  FileSlot* slot_of(const QueuedLine& line, int stage) noexcept {
    const char* const name = line.file_name.data();
    const void* const nul = std::memchr(name, '\0', line.file_name.size());
    const std::size_t size = nul != nullptr
                                 ? static_cast<std::size_t>(static_cast<const char*>(nul) - name)
                                 : line.file_name.size();
    if (last_ != nullptr && same_name(last_->name, last_->name_size, name, size))
      return last_;  // lines of a file often come together
    const std::uint64_t hash = hash_of(name, size);
    for (std::size_t i = 0; i < file_count_; ++i) {
      if (slots[i].hash == hash && same_name(slots[i].name, slots[i].name_size, name, size))
        return last_ = &slots[i];
    }
    if (done_count_ != 0 && written_before(name, size, hash)) return nullptr;
    if (file_count_ == most_files) {
      if (done_count_ + most_files <= most_done_files) {
        files_left_ = true;
        return nullptr;
      }
      make_room();
    }
    FileSlot& slot = slots[file_count_];
    slot = FileSlot{};
    slot.name = name;
    slot.name_size = size;
    slot.hash = hash;
    slot.gather = {file_buffers[file_count_], file_buffer_bytes, 0, 0};
    ++file_count_;
    last_ = &slot;
    // Sized once now, for the rotation rule; the writer's line decides
    // whether its handle and its part of the line come first.
    const LineInFlight& in_flight = backlog_.in_flight;
    if (stage != LineInFlight::none && stage != LineInFlight::done) {
      platform::drain_writer_file(name, in_flight.handle, stage == LineInFlight::appending);
    }
    platform::DrainFile* const file = open(slot);
    if (file == nullptr) {
      slot.broken = true;
      return &slot;
    }
    if (stage == LineInFlight::appending && in_flight.sized) {
      platform::drain_cut(*file, in_flight.size_before);
    }
    slot.size = slot.whole = file->size;
    return &slot;
  }

  void remember_done(const FileSlot& slot) noexcept {
    std::size_t at = slot.hash & (done_table_size - 1);
    while (done_files[at].name != nullptr) at = (at + 1) & (done_table_size - 1);
    done_files[at] = {slot.name, slot.name_size, slot.hash};
    ++done_count_;
  }

  bool written_before(const char* name, std::size_t size, std::uint64_t hash) const noexcept {
    for (std::size_t at = hash & (done_table_size - 1); done_files[at].name != nullptr;
         at = (at + 1) & (done_table_size - 1)) {
      const DoneFile& done = done_files[at];
      if (done.hash == hash && same_name(done.name, done.name_size, name, size)) return true;
    }
    return false;
  }

  // More files than slots in the last walk: each one's lines so far are
  // written, and the slots start over, so a file seen again is opened and
  // sized again. A file given up keeps its slot, so that a stuck one costs
  // its second once.
  void make_room() noexcept {
    write_out();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < file_count_; ++i) {
      if (slots[i].broken) slots[kept++] = slots[i];  // a broken slot writes nothing
    }
    file_count_ = kept < most_files ? kept : 0;
    last_ = nullptr;
  }

  // Writes what every slot gathered, and closes the file kept open.
  void write_out() noexcept {
    for (std::size_t i = 0; i < file_count_; ++i) (void)flush(slots[i]);
    close();
  }

  // The slot's file, opened for it unless it is the one open already: one
  // file is kept open, so that one file's writes in a row cost one open,
  // and no more, as the exit on Windows needs (see platform_windows.cpp).
  platform::DrainFile* open(FileSlot& slot) noexcept {
    if (open_slot_ == &slot) return &open_file_;
    close();
    if (!platform::drain_open(open_file_, slot.name, backlog_.rotation)) return nullptr;
    open_slot_ = &slot;
    return &open_file_;
  }

  void close() noexcept {
    if (open_slot_ == nullptr) return;
    platform::drain_close(open_file_);
    open_slot_ = nullptr;
  }

  // Writes what the slot gathered. Output that takes less is cut back to its
  // last whole line and given up; so is a file that will not open.
  bool flush(FileSlot& slot) noexcept {
    Gather& gather = slot.gather;
    if (gather.used == 0 || slot.broken) return !slot.broken;
    platform::DrainFile* const file = open(slot);
    if (file == nullptr) {
      slot.broken = true;
    } else {
      const std::uint64_t before = file->size;
      if (platform::drain_write(*file, gather.data, gather.used)) {
        slot.whole = before + gather.kept;
        slot.size = before + gather.used;
      } else {
        platform::drain_cut(*file, slot.whole);
        slot.broken = true;
        close();
      }
    }
    gather.used = gather.kept = 0;
    return !slot.broken;
  }

  // Before a line, as write_entry does: a file past the limit moves to its
  // backup, and the line starts the new file.
  void rotate(FileSlot& slot) noexcept {
    if (!flush(slot)) return;
    if (open_slot_ == &slot) close();
    if (platform::drain_rotate(slot.name, backlog_.rotation.back_suffix)) {
      slot.size = slot.whole = 0;
    } else {
      slot.rotation_failed = true;
    }
  }

  bool flush_echo() noexcept {
    const bool written = echo_.used == 0 || platform::drain_echo(echo_.data, echo_.used);
    echo_.used = 0;
    return written;
  }

  const Backlog& backlog_;
  const std::uint64_t cutoff_;
  const int stage_;
  const bool crlf_;
  SecondCache stamps_;  // the writer's may be half-written
  std::size_t file_count_ = 0;
  std::size_t done_count_ = 0;
  bool files_left_ = false;  // this walk passed over a file it had no slot for
  FileSlot* last_ = nullptr;
  FileSlot* open_slot_ = nullptr;  // whose file open_file_ holds
  platform::DrainFile open_file_;
  Gather echo_;
};

}  // namespace

void give_up_at(std::int64_t monotonic_ns) noexcept {
  deadline.store(monotonic_ns);
  platform::drain_give_up_at(monotonic_ns);
}

void write_backlog(const Backlog& backlog, std::uint64_t cutoff) noexcept {
  Drain(backlog, cutoff).run();
}

}  // namespace quillet::drain
