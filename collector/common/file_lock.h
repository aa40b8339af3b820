// A claim on a file that one process holds at a time: an exclusive flock on
// a descriptor of its own, taken without waiting. The kernel drops it with
// the descriptor's last copy, and so with the process however it ends: a
// killed holder leaves nothing stale behind. An flock belongs to the open
// file: it is apart from the POSIX record locks SQLite takes on the same
// file, and a second open of the file is refused it, in this process as in
// any other. On NFS the kernel turns it into a POSIX lock, which is
// neither.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace collector {

class FileLock {
 public:
  enum class Outcome {
    kTaken,
    // Another open file holds it.
    kHeld,
    // The file could not be opened or locked; error() says why.
    kFailed,
  };

  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens `path` with `flags` and `mode` as open(2) takes them, close-on-exec,
  // and locks it; what was held before is let go first. Only a taken lock
  // keeps the file open.
  Outcome take(const std::string& path, int flags, mode_t mode = 0);
  void release();

  // The locked file's descriptor, -1 when none is held.
  int fd() const { return fd_; }
  // After kFailed: the errno of the open or the lock.
  int error() const { return error_; }
  // After kHeld: the holder's pid, where /proc/locks gives one.
  std::optional<pid_t> holder() const { return holder_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::optional<pid_t> holder_;
};

// "another run (pid 42)", or `who` alone where the pid is not known.
std::string lock_holder(const std::string& who, std::optional<pid_t> pid);

}  // namespace collector
