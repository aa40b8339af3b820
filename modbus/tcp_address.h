// Where a Modbus TCP endpoint is: a host (a name, an IPv4 or an IPv6
// literal) and a port, resolved with getaddrinfo. The collector and the
// simulator resolve names themselves because libmodbus reports a name
// that does not resolve as a refused connection, or listens on
// 255.255.255.255.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace tcp_address {

struct Endpoint {
  int family = AF_UNSPEC;
  sockaddr_storage address{};
  socklen_t length = 0;

  const sockaddr* socket_address() const { return reinterpret_cast<const sockaddr*>(&address); }
  // "127.0.0.1", "::1"
  std::string numeric_host() const;
  int port() const;
};

struct Resolution {
  std::vector<Endpoint> endpoints;
  // "cannot resolve HOST: reason" when there are none.
  std::string error;
};

// The stream endpoints of host and port, in the resolver's order; passive
// for a socket that listens.
Resolution resolve(const std::string& host, int port, bool passive);

// "127.0.0.1:502", "[::1]:502"
std::string join(const std::string& host, int port);

}  // namespace tcp_address
