// A Modbus line over a TCP connection to an instrument or a gateway. The
// line numbers its requests and reads each reply itself; libmodbus holds
// the connected socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "collector/common/stop_signal.h"
#include "collector/line/libmodbus_context.h"
#include "collector/line/link_config.h"
#include "collector/line/transport.h"

namespace tcp_address {
struct Endpoint;
}

namespace collector {

class TcpTransport final : public Transport {
 public:
  TcpTransport(const LinkConfig& config, const StopSignal& stop);

  // A TCP link has no speed of its own.
  void set_baud(int) override {}
  Step open(std::string& error) override;
  void close() override;

  // A TCP request goes out as soon as the last reply is in.
  bool wait_to_send() override { return true; }
  bool send(const Frame& request, int& error) override;
  Step receive(std::uint8_t& unit, Frame& pdu, int& error) override;
  void exchange_ended() override {}

  long discard_pending() override;
  bool settle_after(int error, long& discarded) override;

 private:
  Step connect_socket(int fd, const tcp_address::Endpoint& endpoint, int& error);
  Step receive_reply(std::uint8_t* frame, std::size_t& length, int& error);
  Step fill(std::uint8_t* frame, std::size_t& have, std::size_t want, int& error);
  bool answers_this_request(const std::uint8_t* frame) const;

  const LinkConfig& config_;
  const StopSignal& stop_;
  LibmodbusContext ctx_;
  std::uint16_t transaction_ = 0;
  // Received on the connection beyond the last reply.
  Frame unread_;
  // The request in hand with its header, in a buffer kept for the next.
  Frame sending_;
};

}  // namespace collector
