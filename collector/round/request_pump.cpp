#include "collector/round/request_pump.h"

#include <algorithm>
#include <mutex>

namespace collector {
namespace {

// The driver asks for 16 reads a round; a driver that kept asking would
// otherwise hold its line for ever.
constexpr int kMaxRequestsPerRound = 64;

}  // namespace

// The lock is let go only while the line performs a request: the reply's
// hand-back and the taking of the next request the driver queued for it
// are one hold, since under contention every hold costs a hand-over
// between the lines' threads.
std::optional<RequestFailure> RequestPump::perform_pending(DeviceContext& context, Errand errand,
                                                           std::unique_lock<HostLock>& lock) {
  for (int performed = 0; !context.pending.empty(); ++performed) {
    const Request request = context.pending.front();
    context.pending.pop_front();
    if (performed == kMaxRequestsPerRound) {
      return fail(context, errand,
                  {request,
                   "more than " + std::to_string(kMaxRequestsPerRound) + " requests in one round"});
    }
    lock.unlock();
    const Reply reply = perform(context, request);
    lock.lock();
    if (reply.stopped) return cut_short(context, errand, request);
    if (!reply.ok) return fail(context, errand, {request, reply.error, false, reply.fault});
    try {
      hand_back(context, reply);
    } catch (const std::exception& error) {
      return fail(context, errand,
                  {request, std::string("the driver failed on the reply: ") + error.what()});
    }
  }
  return std::nullopt;
}

Reply RequestPump::perform(DeviceContext& context, const Request& request) {
  const int unit = context.config.unit;
  switch (request.kind) {
    case Request::Kind::kRead:
      return context.line.read_registers(unit, request.address, request.count);
    case Request::Kind::kWriteSingle:
      return context.line.write_register(unit, request.address, request.values.at(0));
    case Request::Kind::kWriteMultiple:
      return context.line.write_registers(unit, request.address, request.values);
  }
  return {};
}

void RequestPump::hand_back(DeviceContext& context, const Reply& reply) {
  SPModbus& device = *context.device;
  const std::size_t count =
      std::min(reply.words.size(), static_cast<std::size_t>(SPModbus::kMaxReplyRegisters));
  std::copy(reply.words.begin(), reply.words.begin() + count, device.reply_regs_);
  device.process_payload(device.tab_, static_cast<unsigned int>(count));
}

// The driver keeps no timer: told of the error, it waits at its tag until
// the next cycle's RefreshStatus starts the round again.
RequestFailure RequestPump::fail(DeviceContext& context, Errand errand, RequestFailure failure) {
  context.pending.clear();
  log_device(context, Priority::kWarning,
             failure.request.describe() + " failed: " + failure.error +
                 (errand == Errand::kPollRound ? "; round abandoned" : ""));
  Json::Value event;
  event["unit"] = context.config.unit;
  event["line"] = context.line.name();
  event["request"] = failure.request.describe();
  event["error"] = failure.error;
  context.events.add("request_failed", context.config.data_id, event);
  try {
    context.device->on_error();
  } catch (const std::exception& error) {
    log_device(context, Priority::kWarning, std::string("on_error failed: ") + error.what());
  }
  return failure;
}

// A stop is no fault of the instrument's: neither the driver nor the
// events hear of a failed request.
RequestFailure RequestPump::cut_short(DeviceContext& context, Errand errand,
                                      const Request& request) {
  context.pending.clear();
  log_device(context, Priority::kInfo,
             request.describe() + " cut short by the stop request" +
                 (errand == Errand::kPollRound ? "; round abandoned" : ""));
  return {request, "stopped", true};
}

}  // namespace collector
