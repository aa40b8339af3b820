// Register writes asked for over MQTT ("mqtt.commands"): each request is
// judged as it arrives (collector/northbound/write_request.h), looked up
// by its id among those the history keeps, and carried out once, by its
// device's line between two rounds, through the driver's control codes
// and the read-back of its result as the `write` command does. Its result
// is kept with its id and its message put in the outbox in one commit,
// before the broker sees it; a request delivered again gets that result
// again and never writes a second time. Every request is logged and is an
// `mqtt_write` event.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "collector/common/event_log.h"
#include "collector/common/host_lock.h"
#include "collector/history/write_requests.h"
#include "collector/history/writer.h"
#include "collector/northbound/config.h"
#include "collector/northbound/write_request.h"
#include "collector/round/device_context.h"
#include "collector/round/register_write.h"

namespace collector {

class MqttWrites {
 public:
  // Performs the write holding the host lock and returns the driver's
  // write result (Station::write_registers).
  using WriteRegisters = std::function<std::int32_t(DeviceContext&, const RegisterWrite&)>;

  MqttWrites(EventLog& events, HostLock& host_lock, WriteRegisters write_registers);

  // Once the history is open, and at each reload: where results are kept,
  // and the commands configured (none refuses nothing: no request comes).
  void use(HistoryWriter* history, const std::string& db,
           const std::optional<MqttCommands>& commands);
  // The line's devices take requests from when it is made, before it
  // polls (a request that waited at the broker comes at the connection),
  // until it stops; the line does them once it polls.
  void add_line(Line& line);
  void remove_line(const Line& line);
  // From the northbound's thread: a request that came on the device's
  // write topic.
  void request(std::uint32_t data_id, const std::string& payload);

 private:
  struct Device {
    Line* line = nullptr;
    DeviceContext* context = nullptr;
  };
  // A request's way to its result.
  struct Asked {
    std::uint32_t data_id = 0;
    WriteRequest request;
    // The configuration's when it came.
    int max_age_s = 0;
    // Kept under its id, which a refusal for an id in use is not.
    bool keep = true;
    std::optional<KeptWriteRequest> kept;
    std::int64_t recent = 0;
  };

  // Whether a request with its id is on its way to its line: answered
  // after it, or refused when that one asked for something else.
  bool on_its_way(Asked& asked);
  // What the history keeps of its id, and how many requests of its
  // device it keeps from the last max_age_s; false, refused, when it
  // cannot be read.
  bool look_up(Asked& asked, const MqttCommands& commands, std::optional<std::int64_t> now,
               HistoryWriter& history);
  void answer_kept(Asked& asked);
  void hand_to_line(const Asked& asked, HistoryWriter& history);
  // False, answered failed, when the history cannot keep it.
  bool keep_pending(const Asked& asked, HistoryWriter& history);
  void carry_out(DeviceContext& context, Asked asked, bool line_runs);
  void finish(const Asked& asked, const std::string& result, const std::string& reason);
  void republish(const Asked& asked, const KeptWriteRequest& kept);
  // The kept result of a request delivered again, once its first is done.
  void answer_again(const Asked& asked);
  void tell(const Asked& asked, const std::string& result, const std::string& reason);

  EventLog& events_;
  HostLock& host_lock_;
  WriteRegisters write_registers_;
  std::mutex mutex_;
  HistoryWriter* history_ = nullptr;
  std::string db_;
  std::optional<MqttCommands> commands_;
  std::map<std::uint32_t, Device> devices_;
  // Requests on their way to their line, by device and id, with their
  // digest: one delivered again meanwhile is not carried out twice.
  std::map<std::pair<std::uint32_t, std::string>, std::string> in_progress_;
};

}  // namespace collector
