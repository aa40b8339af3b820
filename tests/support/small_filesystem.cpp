/*
 * Mounts a size-limited tmpfs on a directory, uses up its space with one filler file and gives it
 * back by deleting that file. A refused mount is recorded, not thrown, so check for it before
 * filling: the filler would otherwise go to the disk beneath.
 */
#include "tests/support/small_filesystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace harness {
namespace {

std::string filler(const std::string& directory) { return directory + "/filler"; }

}  // namespace

SmallFilesystem::SmallFilesystem(const std::string& directory, std::size_t bytes)
    : directory_(directory) {
  mkdir(directory.c_str(), 0755);
  const std::string options = "size=" + std::to_string(bytes);
  mounted_ = mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) why_not_ = "cannot mount a tmpfs on " + directory + ": " + std::strerror(errno);
}

SmallFilesystem::~SmallFilesystem() {
  if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
}

void SmallFilesystem::fill() const {
  const int fd = open(filler(directory_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot fill " + directory_ + ": " + std::strerror(errno));
  const std::vector<char> block(4096, 'x');
  // Halving from 4096 down to 1 uses up the remainder a larger block no longer fits; a short or
  // failed write moves on to the next size.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  close(fd);
}

void SmallFilesystem::free_again() const { unlink(filler(directory_).c_str()); }

}  // namespace harness
