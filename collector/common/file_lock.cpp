#include "collector/common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace collector {
namespace {

// The file as /proc/locks names it: its device's major and minor number in
// hex, and its inode ("fe:00:10952993").
std::string lock_table_id(const struct stat& status) {
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  return id;
}

// A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10952993 0 EOF";
// a process waiting for the lock has "->" before the kind. The pid is 0
// where its holder lies outside this process's pid namespace.
std::optional<pid_t> flock_holder(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::nullopt;
  const std::string file = lock_table_id(status);
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, id;
    long pid = 0;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    fields >> mode >> access >> pid >> id;
    if (fields && id == file && pid > 0) return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

}  // namespace

FileLock::Outcome FileLock::take(const std::string& path, int flags, mode_t mode) {
  release();
  error_ = 0;
  holder_.reset();
  const int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    error_ = errno;
    return Outcome::kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    return Outcome::kTaken;
  }
  error_ = errno;
  const bool held = error_ == EWOULDBLOCK;
  if (held) holder_ = flock_holder(fd);
  close(fd);
  return held ? Outcome::kHeld : Outcome::kFailed;
}

void FileLock::release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

std::string lock_holder(const std::string& who, std::optional<pid_t> pid) {
  return pid ? who + " (pid " + std::to_string(*pid) + ")" : who;
}

}  // namespace collector
