// The --events file: one Json object a line for every hand-over, threshold
// request, alarm, AO report, history write, failed request, poll round,
// unit down or up, each with its data id and a time stamp, and for every
// line its line_stats. Lines are flushed as they are written, so
// a reader (or a test) sees every event whose action has happened.
//
// The events of a call into a driver are made holding the host lock but
// written once it is let go: they wait in an EventBatch, each stamped when
// it happened, and the batch goes out in order in one flushed write.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace collector {

// Local time with milliseconds and zone offset: 2024-03-05T07:04:09.123+0800
std::string timestamp_now();
// Local time to the second, as history rows carry it: 2024-03-05 07:04:09
std::string local_time(std::time_t when);
std::string local_time_now();

// Events in the order they happened, not yet written.
class EventBatch {
 public:
  // Stamps the event with its kind, data id and the time now.
  void add(const std::string& kind, std::uint32_t data_id, Json::Value fields);
  // An event of a line rather than a device: it carries no data id.
  void add_line_event(const std::string& kind, Json::Value fields);
  bool empty() const { return events_.empty(); }

 private:
  friend class EventLog;
  std::vector<Json::Value> events_;
};

class EventLog {
 public:
  // An empty path writes nothing.
  explicit EventLog(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Safe from any thread: one line at a time, whole.
  void write(const std::string& kind, std::uint32_t data_id, Json::Value fields);
  // An event of a line rather than a device: it carries no data id.
  void write_line_event(const std::string& kind, Json::Value fields);
  // The batch's lines one after the other, in one write.
  void write(const EventBatch& batch);

 private:
  std::FILE* file_ = nullptr;
  // Made once: a writer a line cost a round more than its events' text.
  std::mutex mutex_;
  std::unique_ptr<Json::StreamWriter> writer_;
  std::ostringstream line_;
};

}  // namespace collector
