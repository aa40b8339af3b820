/*
 * Wraps one libmodbus context, from taking it over to freeing it, with the time-out, waiting and
 * flushing in between. The context handed to reset must be in place before start, the wait or the
 * flushes run.
 */
#include "collector/line/libmodbus_context.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>

namespace collector {
namespace {

// What the link holds unread. libmodbus's flush of a serial port says 0
// whatever it dropped.
long bytes_waiting(int fd) {
  int waiting = 0;
  // A link without a descriptor and a failed query both count as nothing waiting.
  if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

}  // namespace

void LibmodbusContext::reset(modbus_t* ctx) {
  close();
  ctx_ = ctx;
}

void LibmodbusContext::close() {
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  // Nulled so that a second close, such as the destructor's, does not free it again.
  ctx_ = nullptr;
}

int LibmodbusContext::socket() const { return modbus_get_socket(ctx_); }

void LibmodbusContext::start(int timeout_ms) {
  // libmodbus takes seconds and microseconds: 1500 ms becomes 1 and 500000.
  modbus_set_response_timeout(ctx_, timeout_ms / 1000, (timeout_ms % 1000) * 1000);
  modbus_flush(ctx_);
}

Transport::Step LibmodbusContext::wait_for_reply(const StopSignal& stop, int timeout_ms,
                                                 int& error) const {
  return step_after(stop.wait_for(socket(), POLLIN, std::chrono::milliseconds(timeout_ms)), error);
}

long LibmodbusContext::flush() {
  // Counted first, since the flush empties what is counted.
  const long waiting = bytes_waiting(socket());
  modbus_flush(ctx_);
  return waiting;
}

long LibmodbusContext::flush_socket() {
  const long waiting = bytes_waiting(socket());
  if (waiting > 0) modbus_flush(ctx_);
  return waiting;
}

}  // namespace collector
