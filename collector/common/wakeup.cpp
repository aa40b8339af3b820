#include "collector/common/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace collector {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { close(fd_); }

void Wakeup::request() {
  requested_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

// The descriptor is drained before the flag is read: a request that comes
// between the two is seen now or leaves the descriptor readable.
bool Wakeup::take() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read_back = read(fd_, &count, sizeof count);
  return requested_.exchange(false);
}

}  // namespace collector
