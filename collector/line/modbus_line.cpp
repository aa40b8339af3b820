#include "collector/line/modbus_line.h"

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "modbus/rtu_line.h"
#include "modbus/tcp_address.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::duration<double> kFirstBackoff{0.2};
// An RTU frame ends in a two-byte checksum; a TCP frame carries none.
constexpr int kRtuChecksumLength = 2;
// Frames are sized once: a round sends sixteen of them.
constexpr std::size_t kTcpHeaderBytes = 6;
constexpr std::size_t kReadRequestBytes = 6;
// A TCP reply's header with its unit id, and its function code.
constexpr std::size_t kTcpReplyStart = kTcpHeaderBytes + 2;
constexpr std::size_t kTcpMaxFrame = 260;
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

// A late reply to an abandoned request must not pass for the next one's:
// after a time-out or a garbled frame the line is given one more time-out
// to fall quiet before it is flushed.
bool line_may_carry_late_reply(int error) {
  return error == ETIMEDOUT || error == EMBBADCRC || error == EMBBADDATA || error == EMBMDATA ||
         error == EMBBADSLAVE;
}

void put_word(std::vector<std::uint8_t>& frame, int word) {
  frame.push_back(static_cast<std::uint8_t>(word >> 8 & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

int word_at(const std::uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

// Waits shorter than this are slept through; a stop ends longer ones at
// once but for this much.
constexpr auto kLongestUnstoppableSleep = std::chrono::milliseconds(20);

// steady_clock runs on CLOCK_MONOTONIC, whose absolute deadlines
// clock_nanosleep takes: a late wake-up does not move the next deadline.
void sleep_until(Clock::time_point when) {
  const auto since_boot =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const timespec deadline{static_cast<time_t>(since_boot.count() / 1000000000),
                          static_cast<long>(since_boot.count() % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

Reply cut_short() {
  Reply reply;
  reply.stopped = true;
  reply.error = "stopped";
  return reply;
}

Fault fault_of(int error) {
  if (error == ETIMEDOUT) return Fault::kTimeout;
  if (error == EMBBADCRC) return Fault::kChecksum;
  return Fault::kIo;
}

// What the port holds unread. libmodbus's flush of a serial port says 0
// whatever it dropped.
long bytes_waiting(int fd) {
  int waiting = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

}  // namespace

ModbusLine::ModbusLine(const LinkConfig& config, const StopSignal& stop)
    : config_(config), stop_(stop), name_(config.describe()), backoff_(kFirstBackoff) {}

ModbusLine::~ModbusLine() { disconnect(); }

void ModbusLine::disconnect() {
  unread_.clear();
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  connected_ = false;
}

// Reconnection backs off from 0.2 s, doubling up to reconnect_max_s, so a
// dead line costs little; any success starts the back-off again.
std::optional<Reply> ModbusLine::connect() {
  if (connected_) return std::nullopt;
  const auto now = Clock::now();
  if (now < next_attempt_) {
    char text[64];
    std::snprintf(text, sizeof text, "line down, next connection attempt in %.1f s",
                  std::chrono::duration<double>(next_attempt_ - now).count());
    Reply reply;
    reply.fault = Fault::kNoLine;
    reply.error = text + (" (" + last_connect_error_ + ")");
    return reply;
  }
  std::string error;
  const Step step = config_.kind == LinkConfig::Kind::kTcp ? open_tcp(error) : open_rtu(error);
  if (step == Step::kStopped) return cut_short();
  if (step == Step::kFailed) return line_down(error, now);
  const int ms = config_.timeout_ms;
  modbus_set_response_timeout(ctx_, ms / 1000, (ms % 1000) * 1000);
  connected_ = true;
  if (ever_connected_) ++counters().reconnects;
  ever_connected_ = true;
  backoff_ = kFirstBackoff;
  modbus_flush(ctx_);
  return std::nullopt;
}

Reply ModbusLine::line_down(const std::string& why, Clock::time_point attempted) {
  last_connect_error_ = why;
  next_attempt_ = attempted + std::chrono::duration_cast<Clock::duration>(backoff_);
  backoff_ = std::min(backoff_ * 2, std::chrono::duration<double>(config_.reconnect_max_s));
  Reply reply;
  reply.fault = Fault::kNoLine;
  reply.error = why;
  return reply;
}

// The name is resolved and the connection made here, and libmodbus is
// handed the connected socket: libmodbus reports every resolver failure as
// a refused connection, and its wait for a connection outlasts a stop.
ModbusLine::Step ModbusLine::open_tcp(std::string& error) {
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
      ctx_ =
          modbus_new_tcp_pi(endpoint.numeric_host().c_str(), std::to_string(config_.port).c_str());
      if (ctx_ != nullptr) {
        modbus_set_socket(ctx_, fd);
        return Step::kDone;
      }
      last_error = errno;
    }
    close(fd);
    if (step == Step::kStopped) return Step::kStopped;
  }
  error = std::string("cannot connect: ") + modbus_strerror(last_error);
  return Step::kFailed;
}

ModbusLine::Step ModbusLine::connect_socket(int fd, const tcp_address::Endpoint& endpoint,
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
  switch (stop_.wait_for(fd, POLLOUT, std::chrono::milliseconds(config_.timeout_ms))) {
    case StopSignal::Wait::kStopped:
      return Step::kStopped;
    case StopSignal::Wait::kTimedOut:
      error = ETIMEDOUT;
      return Step::kFailed;
    case StopSignal::Wait::kReady:
      break;
  }
  int outcome = 0;
  socklen_t length = sizeof outcome;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) outcome = errno;
  if (outcome == 0) return Step::kDone;
  error = outcome;
  return Step::kFailed;
}

ModbusLine::Step ModbusLine::open_rtu(std::string& error) {
  ctx_ = modbus_new_rtu(config_.device.c_str(), baud_, config_.parity, config_.data_bits,
                        config_.stop_bits);
  const char* failed_step =
      ctx_ == nullptr || modbus_connect(ctx_) != 0 ? "cannot connect" : nullptr;
  // The transmitter switching is set on the open port.
  if (failed_step == nullptr && config_.rs485 &&
      modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0) {
    failed_step = "cannot switch the port to RS-485";
  }
  if (failed_step == nullptr) {
    // The silence before a request is a few character times; the default
    // 50 us slack of the line thread's sleeps would add to every one.
    prctl(PR_SET_TIMERSLACK, 1UL);
    return Step::kDone;
  }
  error = std::string(failed_step) + ": " + modbus_strerror(errno);
  disconnect();
  return Step::kFailed;
}

void ModbusLine::flush() {
  if (connected_) discard_pending_bytes();
}

// What a TCP reply's receive brought beyond the reply is dropped with what
// waits in the socket, and counted with it.
void ModbusLine::discard_pending_bytes() {
  counters().late_bytes_discarded +=
      static_cast<long>(unread_.size()) + bytes_waiting(modbus_get_socket(ctx_));
  unread_.clear();
  modbus_flush(ctx_);
}

// A TCP connection in doubt is dropped and made again; a serial port stays
// open unless the port itself failed, since closing it loses nothing that a
// flush does not.
Reply ModbusLine::failed(int error) {
  Reply reply;
  reply.fault = fault_of(error);
  reply.error = modbus_strerror(error);
  if (reply.fault == Fault::kTimeout) ++counters().timeouts;
  if (reply.fault == Fault::kChecksum) ++counters().checksum_errors;
  if (config_.kind == LinkConfig::Kind::kTcp) {
    disconnect();
  } else if (line_may_carry_late_reply(error)) {
    if (stop_.sleep_for(std::chrono::milliseconds(config_.timeout_ms))) drain();
  } else {
    disconnect();
  }
  return reply;
}

// A late reply may still be on the wire when the wait for it ends: at 9600
// baud a reply takes 29 ms. What arrives is dropped until the line has been
// silent for a frame's silence, so that no tail of it is read with the next
// reply; a line that never falls silent is given up on after one more
// time-out, and its next request fails on what it finds.
void ModbusLine::drain() {
  const auto quiet = std::chrono::ceil<std::chrono::milliseconds>(silence());
  const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
  do {
    discard_pending_bytes();
  } while (Clock::now() < deadline &&
           stop_.wait_for(modbus_get_socket(ctx_), POLLIN, quiet) == StopSignal::Wait::kReady);
}

std::chrono::nanoseconds ModbusLine::silence() const {
  const tmd::rtu::CharFormat format{config_.data_bits, config_.parity, config_.stop_bits};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(tmd::rtu::silence_ns(format, baud_)));
}

// libmodbus sends a request as soon as it is asked to, right after it read
// the last reply; a serial line needs 3.5 character times of silence (1.75
// ms above 19200 baud) between the two frames, or the instrument takes
// them for one.
std::optional<Reply> ModbusLine::transact(const Frame& request, Frame& answer) {
  if (config_.kind == LinkConfig::Kind::kTcp) return exchange(request, answer);
  if (!leave_silence()) return cut_short();
  auto failure = exchange(request, answer);
  quiet_from_ = Clock::now() + silence();
  return failure;
}

bool ModbusLine::leave_silence() const {
  if (quiet_from_ - Clock::now() > kLongestUnstoppableSleep &&
      !stop_.sleep_until(quiet_from_ - kLongestUnstoppableSleep)) {
    return false;
  }
  sleep_until(quiet_from_);
  return true;
}

// The line waits for the reply itself, with the stop's wake-up descriptor
// beside the line's, and reads a TCP reply itself or lets libmodbus read a
// serial one once it is there: libmodbus's own wait restarts after a signal
// and outlasts a stop.
std::optional<Reply> ModbusLine::exchange(const Frame& request, Frame& answer) {
  const int unit = request[0];
  unit_ = unit;
  if (auto failure = connect()) return failure;
  // libmodbus drops an RTU reply from another unit than this one.
  modbus_set_slave(ctx_, unit);
  ++counters().requests;
  if (!send_request(request)) return failed(errno);
  const bool tcp = config_.kind == LinkConfig::Kind::kTcp;
  if (!tcp || unread_.empty()) {
    switch (stop_.wait_for(modbus_get_socket(ctx_), POLLIN,
                           std::chrono::milliseconds(config_.timeout_ms))) {
      case StopSignal::Wait::kStopped:
        return cut_short();
      case StopSignal::Wait::kTimedOut:
        return failed(ETIMEDOUT);
      case StopSignal::Wait::kReady:
        break;
    }
  }
  std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
  int length = 0;
  if (tcp) {
    int error = 0;
    switch (receive_tcp_reply(frame, length, error)) {
      case Step::kStopped:
        return cut_short();
      case Step::kFailed:
        return failed(error);
      case Step::kDone:
        break;
    }
  } else {
    length = modbus_receive_confirmation(ctx_, frame);
    if (length <= 0) return failed(length == 0 ? EMBBADSLAVE : errno);
  }
  const int header = modbus_get_header_length(ctx_);
  const int end = length - (tcp ? 0 : kRtuChecksumLength);
  if (end <= header || (tcp && !answers_this_request(frame))) return failed(EMBBADDATA);
  // The unit id is the header's last byte, in RTU and TCP framing alike.
  if (frame[header - 1] != unit) return failed(EMBBADSLAVE);
  const std::uint8_t function = frame[header];
  if (function == (request[1] | 0x80) && end > header + 1)
    return exception_reply(frame[header + 1]);
  if (function != request[1]) return failed(EMBBADDATA);
  ++counters().replies;
  answer.assign(frame + header, frame + end);
  return std::nullopt;
}

// The reply read in the parts libmodbus reads a confirmation in (header
// and function code, what follows it, the data), each part with libmodbus's
// limits, but from what one receive brought in rather than a wait and a
// receive for each part: a round's reply usually comes in one segment.
ModbusLine::Step ModbusLine::receive_tcp_reply(std::uint8_t* frame, int& length, int& error) {
  std::size_t have = 0;
  Step step = fill(frame, have, kTcpReplyStart, error);
  if (step != Step::kDone) return step;
  const std::uint8_t function = frame[kTcpReplyStart - 1];
  step = fill(frame, have, have + meta_length(function), error);
  if (step != Step::kDone) return step;
  const std::size_t data = data_length(function, frame[kTcpReplyStart]);
  if (have + data > kTcpMaxFrame) {
    error = EMBBADDATA;
    return Step::kFailed;
  }
  step = fill(frame, have, have + data, error);
  length = static_cast<int>(have);
  return step;
}

// Brings the frame to `want` bytes: first what the last receive brought
// beyond its reply, then the socket, waiting up to the byte time-out each
// time it has nothing. What comes beyond `want` waits for the next reply,
// as it would in the socket; a flush or a new connection drops it.
ModbusLine::Step ModbusLine::fill(std::uint8_t* frame, std::size_t& have, std::size_t want,
                                  int& error) {
  const int fd = modbus_get_socket(ctx_);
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
        switch (stop_.wait_for(fd, POLLIN, kByteTimeout)) {
          case StopSignal::Wait::kStopped:
            return Step::kStopped;
          case StopSignal::Wait::kTimedOut:
            error = ETIMEDOUT;
            return Step::kFailed;
          case StopSignal::Wait::kReady:
            continue;
        }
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

// The unit is alive and the line in order: only the request failed.
Reply ModbusLine::exception_reply(int code) {
  ++counters().replies;
  ++counters().exceptions[code];
  Reply reply;
  reply.fault = Fault::kException;
  reply.error = modbus_strerror(MODBUS_ENOBASE + code);
  return reply;
}

// libmodbus frames an RTU request, checksum and all. It sends every raw
// TCP request with transaction id 0, so that a late reply would pass for
// the next request's; the line frames and numbers its TCP requests itself,
// and a reply is matched with its request as in libmodbus's own read calls.
bool ModbusLine::send_request(const Frame& request) {
  if (config_.kind == LinkConfig::Kind::kRtu) {
    return modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) >= 0;
  }
  ++transaction_;
  Frame frame;
  frame.reserve(kTcpHeaderBytes + request.size());
  put_word(frame, transaction_);
  put_word(frame, 0);  // protocol id
  put_word(frame, static_cast<int>(request.size()));
  frame.insert(frame.end(), request.begin(), request.end());
  const ssize_t sent = ::send(modbus_get_socket(ctx_), frame.data(), frame.size(), MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(frame.size())) return true;
  if (sent >= 0) errno = EMBBADDATA;
  return false;
}

// The reply carries the request's transaction id and protocol id 0.
bool ModbusLine::answers_this_request(const std::uint8_t* frame) const {
  return word_at(frame) == transaction_ && word_at(frame + 2) == 0;
}

Reply ModbusLine::read_registers(int unit, int address, int count) {
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) return failed(EMBMDATA);
  Frame request{static_cast<std::uint8_t>(unit), MODBUS_FC_READ_HOLDING_REGISTERS};
  request.reserve(kReadRequestBytes);
  put_word(request, address);
  put_word(request, count);
  Frame answer;
  if (auto failure = transact(request, answer)) return *failure;
  // The function code, the byte count, the words.
  const auto bytes = static_cast<std::size_t>(2 * count);
  if (answer.size() != 2 + bytes || answer[1] != bytes) return failed(EMBBADDATA);
  Reply reply;
  reply.words.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes; i += 2) {
    reply.words.push_back(static_cast<std::uint16_t>(word_at(&answer[2 + i])));
  }
  reply.ok = true;
  return reply;
}

// libmodbus's own write calls compare the echo themselves and report a
// wrong one only as an error; sent raw, the echo reaches the driver as the
// instrument gave it, and the driver decides whether it confirms the write.
Reply ModbusLine::write_register(int unit, int address, std::uint16_t value) {
  Frame request{static_cast<std::uint8_t>(unit), MODBUS_FC_WRITE_SINGLE_REGISTER};
  put_word(request, address);
  put_word(request, value);
  return write_raw(request);
}

Reply ModbusLine::write_registers(int unit, int address, const std::vector<std::uint16_t>& values) {
  Frame request{static_cast<std::uint8_t>(unit), MODBUS_FC_WRITE_MULTIPLE_REGISTERS};
  put_word(request, address);
  put_word(request, static_cast<int>(values.size()));
  request.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (const std::uint16_t value : values) put_word(request, value);
  return write_raw(request);
}

// Single write: the echoed value. Multiple write: the function code, as the
// driver checks it, then the echoed count.
Reply ModbusLine::write_raw(const Frame& request) {
  Frame answer;
  if (auto failure = transact(request, answer)) return *failure;
  // The function code, the address, the value or count.
  if (answer.size() < 5) return failed(EMBBADDATA);
  const auto echoed = static_cast<std::uint16_t>(word_at(&answer[3]));
  const std::uint8_t function = answer[0];
  // The echo repeats the address and the value, or the count, as sent.
  if (!std::equal(request.begin() + 2, request.begin() + 6, answer.begin() + 1)) {
    ++counters().echoes_not_confirmed;
  }
  Reply reply;
  if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    reply.words = {echoed};
  } else {
    reply.words = {function, echoed};
  }
  reply.ok = true;
  return reply;
}

}  // namespace collector
