// The --events file: one Json object a line for every hand-over, threshold
// request, alarm, AO report, history write, failed request, poll round,
// unit down or up, each with its data id and a time stamp, and for every
// line its line_stats. Lines are flushed as they are written, so
// a reader (or a test) sees every event whose action has happened.
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace collector {

// Local time with milliseconds and zone offset: 2024-03-05T07:04:09.123+0800
std::string timestamp_now();
// Local time to the second, as history rows carry it: 2024-03-05 07:04:09
std::string local_time(std::time_t when);
std::string local_time_now();

class EventLog {
 public:
  // An empty path writes nothing.
  explicit EventLog(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Safe from any thread: one line at a time, whole.
  void write(const std::string& kind, std::uint32_t data_id, Json::Value fields);
  // Every event written from here on is handed to `forward` too, with its
  // fields, on the writing thread; an empty one ends that.
  using Forward = std::function<void(const std::string& kind, std::uint32_t data_id,
                                     const Json::Value& fields)>;
  void forward_to(Forward forward);
  // An event of a line rather than a device: it carries no data id.
  void write_line_event(const std::string& kind, Json::Value fields);

 private:
  void append(const std::string& kind, Json::Value fields);

  std::FILE* file_ = nullptr;
  Forward forward_;
  // Made once: a writer a line cost a round more than its events' text.
  std::mutex mutex_;
  std::unique_ptr<Json::StreamWriter> writer_;
  std::ostringstream line_;
};

}  // namespace collector
