/*
 * Turns a host and port into socket addresses through getaddrinfo, and such addresses back into
 * text. resolve copies each entry of the resolver's list into an Endpoint, so the result does not
 * depend on the list; on failure it returns no endpoints and a filled error, which is what to
 * test.
 */
#include "modbus/tcp_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tcp_address {

std::string Endpoint::numeric_host() const {
  char host[NI_MAXHOST];
  if (getnameinfo(socket_address(), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

int Endpoint::port() const {
  // Both structures hold the port in network byte order.
  if (family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Resolution resolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  Resolution resolution;
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM's own text is "System error"; errno says which.
    const std::string reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    resolution.error = "cannot resolve " + host + ": " + reason;
    return resolution;
  }
  // Frees the list on every way out, also when push_back throws.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint;
    endpoint.family = entry->ai_family;
    endpoint.length = entry->ai_addrlen;
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    resolution.endpoints.push_back(endpoint);
  }
  return resolution;
}

std::string join(const std::string& host, int port) {
  // A name or an IPv4 literal has no colon; without brackets an IPv6 literal's colons would run
  // into the port's.
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace tcp_address
