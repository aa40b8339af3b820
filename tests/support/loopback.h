// Loopback TCP for the programs the tests and the benchmarks start: a free
// port, and whether something listens on one.
#pragma once

namespace harness {

// A TCP socket bound to a free loopback port: connections to it are
// refused until it listens.
class LoopbackPort {
 public:
  LoopbackPort();
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool accepts_connections(int port);

}  // namespace harness
