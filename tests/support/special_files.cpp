/*
 * Puts a FIFO, a Unix socket or a link to /dev/null at a path, throwing std::runtime_error on
 * failure, which includes a path that already exists.
 */
#include "tests/support/special_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {
namespace {

[[noreturn]] void cannot_make(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot make " + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void make_fifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) cannot_make("a FIFO", path);
}

void make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the terminating null: with Linux's 108-byte
  // sun_path, 107 characters still fit.
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("a socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) cannot_make("a socket", path);
  const bool bound =
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Closing the descriptor does not remove the name bind created, so the socket file stays behind
  // with nothing listening on it.
  close(listener);
  if (!bound) cannot_make("a socket", path);
}

void make_link_to_device(const std::string& path) {
  if (symlink("/dev/null", path.c_str()) != 0) cannot_make("a link to /dev/null", path);
}

}  // namespace harness
