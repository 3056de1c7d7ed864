// Internal: the descriptors the writer thread holds open, for the child of a
// fork to close.
//
// A child forked while the writer appends a line or copies a file into its
// backup gets a copy of every descriptor the writer has open, and O_CLOEXEC
// closes them only once the child runs another program. A child that goes on
// running this one, as a daemon does, would hold them for life; among them
// the live file that a rotation deleted while still holding it, whose disk
// space the system cannot give back while any descriptor names it. So the
// writer records here each descriptor it opens and forgets it before it
// closes it, and the child's fork handler closes whatever is recorded.
//
// The record cannot be one step with the open, which makes the descriptor
// before it returns it, nor with the close. So each open and close is a
// change: a fork waits for a change in progress to end, and the writer
// waits for a fork in progress before it begins one. A change is only a
// call that opens or closes a file, never a read, a write or a copy, so a
// fork waits microseconds where it waits at all. It waits fork_wait_limit
// at most: a call stuck in the system (a file system that no longer
// answers) then costs the child that one descriptor of the writer's, never
// one that is not the writer's.
#ifndef QUILLET_HELD_FILES_HPP
#define QUILLET_HELD_FILES_HPP

#include <cstdint>  // std::intptr_t

namespace quillet::held_files {

// One open or close of a file by the writer, while it lives. Not nested.
class Change {
 public:
  Change() noexcept;  // waits while a fork is being made
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  void opened(std::intptr_t descriptor) noexcept;   // after the open; negative: none was made
  void closing(std::intptr_t descriptor) noexcept;  // before the close
};

// The writer's one call at each open: runs `open_file`, which returns the
// new descriptor (negative when it made none), and records it.
template <class Open>
auto opened(Open&& open_file) noexcept {
  Change change;
  const auto descriptor = open_file();
  change.opened(descriptor);
  return descriptor;
}

// The writer's one call at each close: forgets `descriptor`, then runs
// `close_file`, which closes it, and returns what that returns.
template <class Close>
auto closed(std::intptr_t descriptor, Close&& close_file) noexcept {
  Change change;
  change.closing(descriptor);
  return close_file();
}

// The writer's one call around a call that opens a file and closes it again
// itself: a fork waits for it to return.
template <class Call>
auto within(Call&& open_and_close) noexcept {
  Change change;
  return open_and_close();
}

// The fork handlers'. Before the fork, in the forking thread: waits for a
// change in progress, and holds off new ones until fork_ended_in_parent, or
// in the child until close_in_child.
void fork_begins() noexcept;
void fork_ended_in_parent() noexcept;
// In the child: closes, with `close`, what the parent's writer held, and
// starts the record empty for the child's own writer. Async-signal-safe.
void close_in_child(void (*close)(std::intptr_t descriptor) noexcept) noexcept;

}  // namespace quillet::held_files

#endif  // QUILLET_HELD_FILES_HPP
