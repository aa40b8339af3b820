#include "collector/common/atomic_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collector/common/regular_file.h"

namespace collector {
namespace {

std::string failed(const std::string& what, const std::string& path, const std::string& why) {
  return "cannot " + what + " " + path + ": " + why;
}

}  // namespace

// A FIFO, device or directory in the file's place is not replaced: the
// rename would put a file where something else was.
std::string write_file_atomically(const std::string& path, std::string_view contents) {
  try {
    refuse_unless_regular(path);
  } catch (const FileRefused& refused) {
    return failed("replace", path, refused.what());
  }
  const std::string temporary = path + ".tmp";
  int fd = -1;
  try {
    fd = RegularFile(temporary, FileUse::kReplace).release();
  } catch (const FileRefused& refused) {
    return failed("write", temporary, refused.what());
  }
  const bool written = write_whole(fd, contents);
  // A short write's reason, before close may set errno again.
  const int write_error = errno;
  if (close(fd) != 0) return failed("write", temporary, std::strerror(errno));
  if (!written) return failed("write", temporary, std::strerror(write_error));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return failed("replace", path, std::strerror(errno));
  }
  return {};
}

}  // namespace collector
