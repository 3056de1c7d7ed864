// A small ext4 file system of the test's own, loop-mounted where the test
// runs as root, for the faults that need one: a disk with little room, inode
// numbers that the file system hands out again. The mount lives in a mount
// namespace of the test process's own, so it is gone when the process ends,
// even by a crash, and the loop device with it (mount -o loop frees it at the
// unmount); the destructor unmounts it at once.
#ifndef QUILLET_TESTS_SCRATCH_MOUNT_HPP
#define QUILLET_TESTS_SCRATCH_MOUNT_HPP

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "reliability.hpp"

namespace quillet_test {

// Set once this process has a mount namespace of its own: the threads
// started since (the writer's) share it, and see every later mount too.
inline bool own_mount_namespace = false;

class ScratchMount {
 public:
  // Makes an image of `bytes` in `dir` and mounts it at dir/"mnt". Check
  // skip_reason() before using it.
  ScratchMount(const fs::path& dir, std::uint64_t bytes) : point_(dir / "mnt") {
    if (::geteuid() != 0) {
      reason_ = "mounting a file system of its own needs root";
      return;
    }
    if (run_command("command -v mkfs.ext4 >/dev/null") != 0) {
      reason_ = "mkfs.ext4 (e2fsprogs) is not installed";
      return;
    }
    // A namespace is the process's own only when it has no other thread yet.
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
    if (!own_mount_namespace && threads != 1) {
      reason_ = "the process already has threads, so its mounts cannot be its own";
      return;
    }
    if (!own_mount_namespace &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      reason_ = "no mount namespace of its own here (unshare failed)";
      return;
    }
    own_mount_namespace = true;
    const fs::path image = dir / "disk.img";
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, bytes);
    fs::create_directories(point_);
    // -m 0: no blocks kept for root, so the room root sees is the room.
    if (run_command("mkfs.ext4 -q -F -m 0 " + image.string() + " >/dev/null 2>&1") != 0) {
      reason_ = "mkfs.ext4 failed";
      return;
    }
    if (run_command("mount -o loop " + image.string() + " " + point_.string() + " 2>/dev/null") !=
        0) {
      reason_ = "a loop mount failed here (no loop devices in this sandbox?)";
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_ && ::umount(point_.c_str()) != 0) (void)::umount2(point_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  // Empty once mounted; else why not, for GTEST_SKIP.
  const std::string& skip_reason() const { return reason_; }
  const fs::path& path() const { return point_; }

  // Bytes still free for files.
  std::uint64_t room() const {
    struct statvfs info {};
    if (::statvfs(point_.c_str(), &info) != 0) throw std::runtime_error("statvfs");
    return std::uint64_t{info.f_bavail} * info.f_frsize;
  }

 private:
  fs::path point_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_SCRATCH_MOUNT_HPP
