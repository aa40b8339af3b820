#include "collector/line/tcp_transport.h"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "modbus/tcp_address.h"

namespace collector {
namespace {

// The MBAP header (transaction id, protocol id, length) and the unit id
// before the PDU; a TCP frame carries no checksum.
constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kPduStart = kHeaderBytes + 1;
// A reply's header with its unit id, and its function code.
constexpr std::size_t kReplyStart = kPduStart + 1;
constexpr std::size_t kMaxFrame = 260;
// libmodbus's default wait for each further part of a reply.
constexpr std::chrono::milliseconds kByteTimeout{500};

// What follows a reply's function code before its data's length is
// known, as libmodbus reads a confirmation.
std::size_t meta_length(std::uint8_t function) {
  switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      return 4;
    case MODBUS_FC_MASK_WRITE_REGISTER:
      return 6;
    default:
      return 1;
  }
}

// The data after that: the byte count's worth for the reads, none else.
std::size_t data_length(std::uint8_t function, std::uint8_t first_meta_byte) {
  const bool counted = function <= MODBUS_FC_READ_INPUT_REGISTERS ||
                       function == MODBUS_FC_REPORT_SLAVE_ID ||
                       function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
  return counted ? first_meta_byte : 0;
}

}  // namespace

TcpTransport::TcpTransport(const LinkConfig& config, const StopSignal& stop)
    : config_(config), stop_(stop) {}

// The name is resolved and the connection made here, and libmodbus is
// handed the connected socket: libmodbus reports every resolver failure as
// a refused connection, and its wait for a connection outlasts a stop.
Transport::Step TcpTransport::open(std::string& error) {
  const auto resolved = tcp_address::resolve(config_.host, config_.port, false);
  if (!resolved.error.empty()) {
    error = resolved.error;
    return Step::kFailed;
  }
  int last_error = ECONNREFUSED;
  for (const auto& endpoint : resolved.endpoints) {
    const int fd = socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const Step step = connect_socket(fd, endpoint, last_error);
    if (step == Step::kDone) {
      ctx_.reset(
          modbus_new_tcp_pi(endpoint.numeric_host().c_str(), std::to_string(config_.port).c_str()));
      if (ctx_.get() != nullptr) {
        modbus_set_socket(ctx_.get(), fd);
        ctx_.start(config_.timeout_ms);
        return Step::kDone;
      }
      last_error = errno;
    }
    ::close(fd);
    if (step == Step::kStopped) return Step::kStopped;
  }
  error = std::string("cannot connect: ") + modbus_strerror(last_error);
  return Step::kFailed;
}

Transport::Step TcpTransport::connect_socket(int fd, const tcp_address::Endpoint& endpoint,
                                             int& error) {
  // Each request is one small segment that waits for its reply: none should
  // wait for more to send.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, endpoint.socket_address(), endpoint.length) == 0) return Step::kDone;
  if (errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    return Step::kFailed;
  }
  const Step connected =
      step_after(stop_.wait_for(fd, POLLOUT, std::chrono::milliseconds(config_.timeout_ms)), error);
  if (connected != Step::kDone) return connected;
  int outcome = 0;
  socklen_t length = sizeof outcome;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) outcome = errno;
  if (outcome == 0) return Step::kDone;
  error = outcome;
  return Step::kFailed;
}

void TcpTransport::close() {
  unread_.clear();
  ctx_.close();
}

// libmodbus sends every raw TCP request with transaction id 0, so that a
// late reply would pass for the next request's; the line frames and
// numbers its requests itself, and a reply is matched with its request as
// in libmodbus's own read calls.
bool TcpTransport::send(const Frame& request, int& error) {
  ++transaction_;
  Frame& frame = sending_;
  frame.clear();
  put_word(frame, transaction_);
  put_word(frame, 0);  // protocol id
  put_word(frame, static_cast<int>(request.size()));
  frame.insert(frame.end(), request.begin(), request.end());
  const ssize_t sent = ::send(ctx_.socket(), frame.data(), frame.size(), MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(frame.size())) return true;
  error = sent >= 0 ? EMBBADDATA : errno;
  return false;
}

// What the last receive brought beyond its reply is read before the
// socket is waited for.
Transport::Step TcpTransport::receive(std::uint8_t& unit, Frame& pdu, int& error) {
  if (unread_.empty()) {
    const Step step = ctx_.wait_for_reply(stop_, config_.timeout_ms, error);
    if (step != Step::kDone) return step;
  }
  std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
  std::size_t length = 0;
  const Step step = receive_reply(frame, length, error);
  if (step != Step::kDone) return step;
  if (!answers_this_request(frame)) {
    error = EMBBADDATA;
    return Step::kFailed;
  }
  unit = frame[kHeaderBytes];
  pdu.assign(frame + kPduStart, frame + length);
  return Step::kDone;
}

// The reply read in the parts libmodbus reads a confirmation in (header
// and function code, what follows it, the data), each part with libmodbus's
// limits, but from what one receive brought in rather than a wait and a
// receive for each part: a round's reply usually comes in one segment.
Transport::Step TcpTransport::receive_reply(std::uint8_t* frame, std::size_t& length, int& error) {
  std::size_t have = 0;
  Step step = fill(frame, have, kReplyStart, error);
  if (step != Step::kDone) return step;
  const std::uint8_t function = frame[kReplyStart - 1];
  step = fill(frame, have, have + meta_length(function), error);
  if (step != Step::kDone) return step;
  const std::size_t data = data_length(function, frame[kReplyStart]);
  if (have + data > kMaxFrame) {
    error = EMBBADDATA;
    return Step::kFailed;
  }
  step = fill(frame, have, have + data, error);
  length = have;
  return step;
}

// Brings the frame to `want` bytes: first what the last receive brought
// beyond its reply, then the socket, waiting up to the byte time-out each
// time it has nothing. What comes beyond `want` waits for the next reply,
// as it would in the socket; a flush or a new connection drops it.
Transport::Step TcpTransport::fill(std::uint8_t* frame, std::size_t& have, std::size_t want,
                                   int& error) {
  const int fd = ctx_.socket();
  while (have < want) {
    if (unread_.empty()) {
      std::uint8_t chunk[MODBUS_MAX_ADU_LENGTH];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0) {
        error = ECONNRESET;
        return Step::kFailed;
      }
      if (got > 0) {
        unread_.assign(chunk, chunk + got);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const Step waited = step_after(stop_.wait_for(fd, POLLIN, kByteTimeout), error);
        if (waited != Step::kDone) return waited;
      } else if (errno != EINTR) {
        error = errno;
        return Step::kFailed;
      }
      continue;
    }
    const std::size_t taken = std::min(want - have, unread_.size());
    std::copy_n(unread_.begin(), taken, frame + have);
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<long>(taken));
    have += taken;
  }
  return Step::kDone;
}

// The reply carries the request's transaction id and protocol id 0.
bool TcpTransport::answers_this_request(const std::uint8_t* frame) const {
  return word_at(frame) == transaction_ && word_at(frame + 2) == 0;
}

// What a reply's receive brought beyond the reply is dropped with what
// waits in the socket, and counted with it.
long TcpTransport::discard_pending() {
  const auto held = static_cast<long>(unread_.size());
  unread_.clear();
  return held + ctx_.flush_socket();
}

// A connection in doubt is dropped and made again.
bool TcpTransport::settle_after(int, long&) { return false; }

}  // namespace collector
