// Between a device's driver and its Modbus line: the requests the driver
// queued are performed on the line one at a time, each reply handed back
// through process_payload, until the driver asks for nothing more. A
// request that fails ends what the requests were for (a poll round, a
// write) and tells the driver with on_error().
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "collector/common/host_lock.h"
#include "collector/line/modbus_line.h"
#include "collector/round/device_context.h"

namespace collector {

struct RequestFailure {
  Request request;
  std::string error;
  // Cut short by a stop request rather than failed by the instrument.
  bool stopped = false;
  // What the line made of the request; none for the driver's own faults.
  Fault fault = Fault::kNone;
};

// What the requests are for, which a failed one ends: a poll round,
// abandoned until the next cycle starts it again, or a write.
enum class Errand { kPollRound, kWrite };

class RequestPump {
 public:
  // Performs what the device's driver queued, and what it queues on each
  // reply; returns the failure that ended the errand, if one did. Called
  // holding the host lock through lock, which is let go while the line
  // performs a request, and held again when it returns: the caller's calls
  // into the driver before and after are the same holds as the first
  // request's and the last reply's.
  std::optional<RequestFailure> perform_pending(DeviceContext& context, Errand errand,
                                                std::unique_lock<HostLock>& lock);

 private:
  static Reply perform(DeviceContext& context, const Request& request);
  static void hand_back(DeviceContext& context, const Reply& reply);
  static RequestFailure fail(DeviceContext& context, Errand errand, RequestFailure failure);
  static RequestFailure cut_short(DeviceContext& context, Errand errand, const Request& request);
};

}  // namespace collector
