// Every file the collector opens by name, but the serial device, is opened
// here, by one rule. What stands at the path (links followed) is looked at
// first, so that a device is refused without being opened: opening one can
// act on it, as a serial port's modem lines do. The open never waits
// (O_NONBLOCK: a FIFO would wait for its other end for ever, deaf to a
// stop) and never makes a terminal the controlling one (O_NOCTTY); fstat of
// the descriptor it gives must then show a regular file, so that what is
// read or written is the file that was checked, whatever took the path's
// place meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace collector {

// what() says why, without the path, so that each caller names the file
// in its own words: the system's reason ("No such file or directory"),
// what stands there ("a FIFO, not a regular file") or the size ("larger
// than 1 MiB").
class FileRefused : public std::runtime_error {
 public:
  explicit FileRefused(const std::string& why, mode_t found = 0)
      : std::runtime_error(why), found_(found) {}
  // The type bits (S_IFIFO, S_IFDIR...) of what stands there when that is
  // the reason; 0 when the system refused or the file is too large.
  mode_t found() const { return found_; }

 private:
  mode_t found_;
};

// "a FIFO", "a socket", "a character device", "a block device", "a
// directory".
std::string kind_of_file(mode_t mode);

enum class FileUse {
  kRead,
  // Written at its end; made when missing.
  kAppend,
  // Written from its start; made when missing, emptied once checked.
  kReplace,
};

// An open descriptor of a regular file, closed with the object.
class RegularFile {
 public:
  // Throws FileRefused.
  RegularFile(const std::string& path, FileUse use);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  // fstat's of the descriptor, when it was opened.
  const struct stat& status() const { return status_; }
  // The descriptor is the caller's from here on.
  int release();
  // The rest of the file; FileRefused when it holds more than max_bytes.
  std::string read_all(std::size_t max_bytes);

 private:
  int fd_ = -1;
  struct stat status_ {};
};

// Refuses what stands at `path`, links followed, unless it is a regular
// file; a path where nothing stands yet passes: an output is made there.
void refuse_unless_regular(const std::string& path);

// The whole file; FileRefused when it holds more than max_bytes.
std::string read_regular_file(const std::string& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Writes `text` whole; false, with errno set, when the file took less.
// `taken`, when given, is what it took.
bool write_whole(int fd, std::string_view text, std::size_t* taken = nullptr);

}  // namespace collector
