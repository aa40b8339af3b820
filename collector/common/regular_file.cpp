/*
 * Opens files by name, refuses what is not a regular file, and reads or writes them whole. The
 * constructor checks the path, opens it, checks the descriptor again and only then empties a file
 * to be replaced. Refusals leave as FileRefused, with the reason taken from errno, the file's kind
 * or the size limit. write_whole works on a bare descriptor and reports failure by its result and
 * errno instead.
 */
#include "collector/common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace collector {
namespace {

// Must directly follow the failed call, before another can change errno.
[[noreturn]] void refuse_system_error() { throw FileRefused(std::strerror(errno)); }

// The reason is the one that came first, not close's.
[[noreturn]] void close_refusing(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  refuse_system_error();
}

[[noreturn]] void refuse_kind(mode_t mode) {
  // The mask drops the permission bits: a FIFO's mode 010644 is kept as 010000, which is S_IFIFO.
  throw FileRefused(kind_of_file(mode) + ", not a regular file", mode & S_IFMT);
}

int open_flags(FileUse use) {
  constexpr int kEvery = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (use) {
    case FileUse::kRead:
      return O_RDONLY | kEvery;
    case FileUse::kAppend:
      return O_WRONLY | O_APPEND | O_CREAT | kEvery;
    case FileUse::kReplace:
      break;
  }
  // Emptied only once fstat has shown a regular file.
  return O_WRONLY | O_CREAT | kEvery;
}

// Uses the largest unit that divides evenly, so the limit is stated exactly: 2048 is "2 KiB", 1536
// is "1536 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

[[noreturn]] void refuse_size(std::size_t max_bytes) {
  throw FileRefused("larger than " + size_text(max_bytes));
}

}  // namespace

std::string kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "neither file nor directory";
}

void refuse_unless_regular(const std::string& path) {
  struct stat status {};
  // A failed stat passes whatever its cause; in the constructor, the open that follows reports the
  // error.
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) refuse_kind(status.st_mode);
}

RegularFile::RegularFile(const std::string& path, FileUse use) {
  refuse_unless_regular(path);
  fd_ = open(path.c_str(), open_flags(use), 0666);
  if (fd_ < 0) refuse_system_error();
  // A constructor that throws does not run its own destructor, so each refusal after the open has
  // to close the descriptor first.
  if (fstat(fd_, &status_) != 0) close_refusing(fd_);
  if (!S_ISREG(status_.st_mode)) {
    close(fd_);
    refuse_kind(status_.st_mode);
  }
  // status_ is not read again, so its st_size remains the size from before the emptying.
  if (use == FileUse::kReplace && ftruncate(fd_, 0) != 0) close_refusing(fd_);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

int RegularFile::release() {
  const int fd = fd_;
  // With -1 here the destructor leaves the descriptor alone.
  fd_ = -1;
  return fd;
}

// The size fstat gave is checked first; the read is bounded all the same,
// since the file may grow while it is read.
std::string RegularFile::read_all(std::size_t max_bytes) {
  if (static_cast<std::uintmax_t>(status_.st_size) > max_bytes) refuse_size(max_bytes);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse_system_error();
    }
    // `text` never exceeds max_bytes, so the subtraction cannot wrap, whereas adding the sizes
    // could overflow near the largest limit. With a limit of 100,000 and 65,536 read, 34,464
    // remain and a further 40,000 are refused.
    if (static_cast<std::size_t>(got) > max_bytes - text.size()) refuse_size(max_bytes);
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
  return RegularFile(path, FileUse::kRead).read_all(max_bytes);
}

// `text` shrinks from the front as the file takes it, so what is missing from `whole` is the
// count. If 6 of 10 bytes go out and the next write fails, `taken` is 6. Empty text succeeds
// without a write.
bool write_whole(int fd, std::string_view text, std::size_t* taken) {
  const std::size_t whole = text.size();
  const auto took = [&] {
    if (taken != nullptr) *taken = whole - text.size();
  };
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write that returns 0 sets no errno, and callers rely on one for the reason.
      if (wrote == 0) errno = EIO;
      took();
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  took();
  return true;
}

}  // namespace collector
