#include "collector/line/rtu_transport.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "modbus/rtu_line.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// An RTU frame ends in a two-byte checksum.
constexpr int kChecksumLength = 2;

// A late reply to an abandoned request must not pass for the next one's:
// after a time-out or a garbled frame the line is given one more time-out
// to fall quiet before it is flushed.
bool line_may_carry_late_reply(int error) {
  return error == ETIMEDOUT || error == EMBBADCRC || error == EMBBADDATA || error == EMBMDATA ||
         error == EMBBADSLAVE;
}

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

}  // namespace

RtuTransport::RtuTransport(const LinkConfig& config, const StopSignal& stop)
    : config_(config), stop_(stop) {}

// The port is claimed before libmodbus opens it: its open sets the port's
// speed and framing and flushes what the line holds, which would cut into
// another master's exchange.
Transport::Step RtuTransport::open(std::string& error) {
  if (!claim_port(error)) return Step::kFailed;
  ctx_.reset(modbus_new_rtu(config_.device.c_str(), baud_, config_.parity, config_.data_bits,
                            config_.stop_bits));
  const char* failed_step =
      ctx_.get() == nullptr || modbus_connect(ctx_.get()) != 0 ? "cannot connect" : nullptr;
  // The transmitter switching is set on the open port.
  if (failed_step == nullptr && config_.rs485 &&
      modbus_rtu_set_serial_mode(ctx_.get(), MODBUS_RTU_RS485) != 0) {
    failed_step = "cannot switch the port to RS-485";
  }
  if (failed_step == nullptr) {
    // The silence before a request is a few character times; the default
    // 50 us slack of the line thread's sleeps would add to every one.
    prctl(PR_SET_TIMERSLACK, 1UL);
    ctx_.start(config_.timeout_ms);
    return Step::kDone;
  }
  error = std::string(failed_step) + ": " + modbus_strerror(errno);
  close();
  return Step::kFailed;
}

void RtuTransport::close() {
  ctx_.close();
  port_.release();
}

// Opened as libmodbus opens it, so that a port it could not open fails here
// in the same words.
bool RtuTransport::claim_port(std::string& error) {
  switch (port_.take(config_.device, O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    case FileLock::Outcome::kTaken:
      return true;
    case FileLock::Outcome::kHeld:
      error = "cannot connect: " + config_.device + " is held by " +
              lock_holder("another master", port_.holder());
      return false;
    case FileLock::Outcome::kFailed:
      break;
  }
  error = std::string("cannot connect: ") + modbus_strerror(port_.error());
  return false;
}

std::chrono::nanoseconds RtuTransport::silence() const {
  const tmd::rtu::CharFormat format{config_.data_bits, config_.parity, config_.stop_bits};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(tmd::rtu::silence_ns(format, baud_)));
}

// libmodbus sends a request as soon as it is asked to, right after it read
// the last reply; a serial line needs 3.5 character times of silence (1.75
// ms above 19200 baud) between the two frames, or the instrument takes
// them for one.
bool RtuTransport::wait_to_send() {
  if (quiet_from_ - Clock::now() > kLongestUnstoppableSleep &&
      !stop_.sleep_until(quiet_from_ - kLongestUnstoppableSleep)) {
    return false;
  }
  sleep_until(quiet_from_);
  return true;
}

// libmodbus frames the request, checksum and all, and drops a reply from
// another unit than this one.
bool RtuTransport::send(const Frame& request, int& error) {
  modbus_set_slave(ctx_.get(), request[0]);
  if (modbus_send_raw_request(ctx_.get(), request.data(), static_cast<int>(request.size())) >= 0) {
    return true;
  }
  error = errno;
  return false;
}

// libmodbus reads the reply once it is there.
Transport::Step RtuTransport::receive(std::uint8_t& unit, Frame& pdu, int& error) {
  const Step step = ctx_.wait_for_reply(stop_, config_.timeout_ms, error);
  if (step != Step::kDone) return step;
  std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
  const int length = modbus_receive_confirmation(ctx_.get(), frame);
  if (length <= 0) {
    // Nothing read: the reply came from another unit.
    error = length == 0 ? EMBBADSLAVE : errno;
    return Step::kFailed;
  }
  const int header = modbus_get_header_length(ctx_.get());
  const int end = length - kChecksumLength;
  if (end <= header) {
    error = EMBBADDATA;
    return Step::kFailed;
  }
  // The unit id is the header's last byte.
  unit = frame[header - 1];
  pdu.assign(frame + header, frame + end);
  return Step::kDone;
}

void RtuTransport::exchange_ended() { quiet_from_ = Clock::now() + silence(); }

// A serial port stays open unless the port itself failed, since closing it
// loses nothing that a flush does not.
bool RtuTransport::settle_after(int error, long& discarded) {
  if (!line_may_carry_late_reply(error)) return false;
  if (stop_.sleep_for(std::chrono::milliseconds(config_.timeout_ms))) discarded = drain();
  return true;
}

// A late reply may still be on the wire when the wait for it ends: at 9600
// baud a reply takes 29 ms. What arrives is dropped until the line has been
// silent for a frame's silence, so that no tail of it is read with the next
// reply; a line that never falls silent is given up on after one more
// time-out, and its next request fails on what it finds.
long RtuTransport::drain() {
  const auto quiet = std::chrono::ceil<std::chrono::milliseconds>(silence());
  const auto deadline = Clock::now() + std::chrono::milliseconds(config_.timeout_ms);
  long discarded = 0;
  do {
    discarded += ctx_.flush();
  } while (Clock::now() < deadline &&
           stop_.wait_for(ctx_.socket(), POLLIN, quiet) == StopSignal::Wait::kReady);
  return discarded;
}

}  // namespace collector
