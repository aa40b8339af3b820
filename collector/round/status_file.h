// The lines' counters for a look from outside: status_file, one Json
// document with every line, replaced whole (through a temporary file and a
// rename) after each poll cycle of each line, so that a reader never sees
// half of it. A line's line_stats events carry the same figures. Its
// "format" key marks it as the collector's, so that the status command
// never shows another file's keys as figures.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/event_log.h"
#include "collector/common/host_lock.h"
#include "collector/round/device_context.h"
#include "collector/round/live_status.h"

namespace collector {

// The value of the status file's "format" key.
extern const char* const kStatusFormat;

// The line's counters and round times, and each unit's, with whether it is
// down. Called on the line's thread.
LineFigures line_figures(Line& line);
// Their Json, with the line's name.
Json::Value line_snapshot(Line& line);

class StatusFile {
 public:
  // An empty path writes no file. The file carries the count of the
  // events that `events` could not write. Log lines about the file are
  // written holding host_lock.
  StatusFile(const std::string& path, EventLog& events, HostLock& host_lock);

  // Before the line's thread starts, after the lines before it; and once
  // it has ended.
  void add_line(Line& line);
  void remove_line(const Line& line);
  // From the next cycle on (a reload).
  void set_path(const std::string& path);
  // Whether a file is written: a line's figures are made only then.
  bool writes();
  // Takes the line's figures and writes the file; from the line's thread.
  void publish(const Line& line, Json::Value snapshot);
  // The broker's state and backlog, written with the next line's figures;
  // none once "mqtt" is gone.
  void set_broker(const std::optional<BrokerLive>& broker);

 private:
  void write_locked();
  void report(const std::string& failure);

  std::string path_;
  EventLog& events_;
  HostLock& host_lock_;
  std::mutex mutex_;
  std::vector<const Line*> lines_;
  Json::Value document_;
  // The failure last logged, so that a file that cannot be written is
  // named once, and once more when it works again.
  std::string failure_;
};

// Whether the document carries the status file's format.
bool is_status_document(const Json::Value& document);

// The status file's "mqtt": the broker, its state and each device's
// backlog by stream, with the oldest undelivered round's age in seconds at
// `now` (seconds since the epoch).
Json::Value broker_json(const BrokerLive& broker, std::int64_t now);

// The status file's figures as a table, for the status command.
std::string status_table(const Json::Value& document);

}  // namespace collector
