// The --events file: one Json object a line for every hand-over, threshold
// request, alarm, AO report, history write, failed request, poll round,
// unit down or up, each with its data id and a time stamp, and for every
// line its line_stats. Lines are flushed as they are written, so
// a reader (or a test) sees every event whose action has happened.
//
// A file that cannot be written (a full disk) costs its events, never the
// run: they are counted, the failure is logged once, and once more when
// the file takes events again.
//
// About 2 KB a device round would fill a board's flash within days: a file
// of its bound or more is moved to `<path>.1` between rounds, replacing the
// one before, and a new one is begun, as the driver's log is.
//
// The events of a call into a driver are made holding the host lock but
// written once it is let go: they wait in an EventBatch, each stamped when
// it happened, and the batch goes out in order in one flushed write.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/host_lock.h"

namespace collector {

// Local time with milliseconds and zone offset: 2024-03-05T07:04:09.123+0800
std::string timestamp_now();
// Local time to the second, as history rows carry it: 2024-03-05 07:04:09
std::string local_time(std::time_t when);
std::string local_time_now();

// Events in the order they happened, not yet written. Each is stamped with
// the time it was added; its text, time stamp included, is made when the
// batch is written, after the host lock is let go.
class EventBatch {
 public:
  EventBatch() = default;
  // A batch nothing will read (EventLog::wanted) keeps no event.
  explicit EventBatch(bool wanted) : wanted_(wanted) {}
  bool wanted() const { return wanted_; }
  // Keeps the event with its kind, data id and the time now.
  void add(const std::string& kind, std::uint32_t data_id, Json::Value fields);
  // As add(), the fields made by `make` once the batch is written: for
  // fields that cost more to make than to keep what they are made from.
  using MakeFields = std::function<Json::Value()>;
  void add_made_later(const std::string& kind, std::uint32_t data_id, MakeFields make);
  // An event of a line rather than a device: it carries no data id.
  void add_line_event(const std::string& kind, Json::Value fields);
  bool empty() const { return events_.empty(); }

 private:
  friend class EventLog;
  struct Event {
    std::string kind;
    std::optional<std::uint32_t> data_id;
    // As the caller gave them, for the forward; or made by make.
    Json::Value fields;
    MakeFields make;
    timespec at;
  };
  std::vector<Event> events_;
  bool wanted_ = true;
};

// `<path>.1`, where a full events file is moved.
std::string rotated_events_file(const std::string& path);

class EventLog {
 public:
  // Some hours of a site's events (10 devices every 10 s), 32 MiB with the
  // rotated file.
  static constexpr std::uintmax_t kDefaultMaxBytes = 16 * 1024 * 1024;

  // An empty path writes nothing. Throws std::runtime_error naming the
  // file when it cannot be opened (regular_file.h). Its failures are logged
  // holding host_lock: no event is written holding it.
  EventLog(const std::string& path, HostLock& host_lock,
           std::uintmax_t max_bytes = kDefaultMaxBytes);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Safe from any thread: one line at a time, whole.
  void write(const std::string& kind, std::uint32_t data_id, Json::Value fields);
  // Every event written from here on is handed to `forward` too, with its
  // fields and the time it happened, on the writing thread; an empty one
  // ends that.
  using Forward = std::function<void(const std::string& kind, std::uint32_t data_id,
                                     const Json::Value& fields, const timespec& at)>;
  void forward_to(Forward forward);
  // Whether an event is read at all: an events file is configured, or
  // events are forwarded.
  bool wanted();
  // An event of a line rather than a device: it carries no data id.
  void write_line_event(const std::string& kind, Json::Value fields);
  // The batch's lines one after the other, in one write; its device
  // events are forwarded in their order.
  void write(const EventBatch& batch);

  // Between rounds, not holding the host lock: a file of max_bytes or more
  // becomes rotated_events_file, and a new one is begun. A file that could
  // not be opened anew is tried again each time.
  void rotate_if_full();

  // The events that could not be written to the file since it was opened.
  std::uint64_t not_written();

 private:
  bool forwarding();
  // Holding mutex_: the batch's text at the file's end, whole or not at all.
  void append(const std::string& text, std::size_t events);
  // Holding mutex_: the file opened anew; empty, or why it cannot be.
  std::string open();
  // Holding mutex_: logs a change between writing and losing events.
  void note_written(bool written, std::size_t events, const std::string& reason);

  std::string path_;
  HostLock& host_lock_;
  std::uintmax_t max_bytes_;
  int fd_ = -1;
  // What the file held when opened and the writes since have added.
  std::uintmax_t size_ = 0;
  // Why the file could not be opened anew after a rotation; empty while
  // it is open.
  std::string open_failure_;
  Forward forward_;
  std::mutex mutex_;
  std::uint64_t not_written_ = 0;
  // Whether the last write failed, and not_written_ before the failure
  // that it belongs to began.
  bool failing_ = false;
  std::uint64_t lost_before_ = 0;
};

}  // namespace collector
