#include "collector/common/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "collector/common/event_line.h"
#include "collector/common/log.h"
#include "collector/common/regular_file.h"

namespace collector {

namespace {

timespec now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// A round's events fall in one second: its date and zone are made once
// for the thread, which the line's events and the writer's each have.
struct SecondText {
  std::time_t second = -1;
  char date[32]{};
  char zone[8]{};
};

std::string timestamp(const timespec& when) {
  thread_local SecondText last;
  if (when.tv_sec != last.second) {
    std::tm local{};
    localtime_r(&when.tv_sec, &local);
    std::strftime(last.date, sizeof last.date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(last.zone, sizeof last.zone, "%z", &local);
    last.second = when.tv_sec;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03ld%s", last.date,
                static_cast<long>(when.tv_nsec / 1000000), last.zone);
  return text;
}

}  // namespace

std::string timestamp_now() { return timestamp(now()); }

std::string local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string local_time_now() { return local_time(std::time(nullptr)); }

std::string rotated_events_file(const std::string& path) { return path + ".1"; }

EventLog::EventLog(const std::string& path, HostLock& host_lock, std::uintmax_t max_bytes)
    : path_(path), host_lock_(host_lock), max_bytes_(max_bytes) {
  if (path.empty()) return;
  const std::string failure = open();
  if (!failure.empty()) throw std::runtime_error("events file " + path + ": " + failure);
}

std::string EventLog::open() {
  try {
    RegularFile file(path_, FileUse::kAppend);
    size_ = static_cast<std::uintmax_t>(file.status().st_size);
    fd_ = file.release();
  } catch (const FileRefused& refused) {
    return refused.what();
  }
  return {};
}

// A batch is written whole under mutex_, so a rotation never cuts an
// event in two. The size the collector's own writes reach is asked of the
// file before it is moved: a file emptied by someone else is kept.
void EventLog::rotate_if_full() {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    if (size_ < max_bytes_) return;
    struct stat status {};
    if (fstat(fd_, &status) == 0) size_ = static_cast<std::uintmax_t>(status.st_size);
    if (size_ < max_bytes_) return;
    close(fd_);
    fd_ = -1;
    std::rename(path_.c_str(), rotated_events_file(path_).c_str());
  }
  open_failure_ = open();
}

EventLog::~EventLog() {
  if (fd_ >= 0) close(fd_);
}

void EventLog::forward_to(Forward forward) {
  std::lock_guard<std::mutex> lock(mutex_);
  forward_ = std::move(forward);
}

// By the configured file, not its descriptor: while a file that was let go
// at a rotation cannot be opened again, its events are still made, and
// counted as not written. The path never changes, so no lock is needed.
bool EventLog::wanted() { return !path_.empty() || forwarding(); }

bool EventLog::forwarding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(forward_);
}

void EventBatch::add(const std::string& kind, std::uint32_t data_id, Json::Value fields) {
  if (!wanted_) return;
  events_.push_back({kind, data_id, std::move(fields), {}, now()});
}

void EventBatch::add_made_later(const std::string& kind, std::uint32_t data_id, MakeFields make) {
  if (!wanted_) return;
  events_.push_back({kind, data_id, Json::Value(), std::move(make), now()});
}

void EventBatch::add_line_event(const std::string& kind, Json::Value fields) {
  if (!wanted_) return;
  events_.push_back({kind, std::nullopt, std::move(fields), {}, now()});
}

void EventLog::write(const std::string& kind, std::uint32_t data_id, Json::Value fields) {
  EventBatch one;
  one.add(kind, data_id, std::move(fields));
  write(one);
}

void EventLog::write_line_event(const std::string& kind, Json::Value fields) {
  EventBatch one;
  one.add_line_event(kind, std::move(fields));
  write(one);
}

// The text is made before the log's lock is taken; holding it, the events
// are forwarded and their lines written, so both keep one order.
void EventLog::write(const EventBatch& batch) {
  // Without a file or a forward no event is read: making their text, the
  // record's hex among it, was most of a round's own work on the board.
  if (!wanted()) return;
  std::vector<Json::Value> made;
  made.reserve(batch.events_.size());
  std::vector<const Json::Value*> fields;
  for (const EventBatch::Event& event : batch.events_) {
    if (event.make) made.push_back(event.make());
    fields.push_back(event.make ? &made.back() : &event.fields);
  }
  std::string lines;
  if (!path_.empty()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const EventBatch::Event& event = batch.events_[i];
      append_event_line(lines, *fields[i], {event.data_id, event.kind, timestamp(event.at)});
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const EventBatch::Event& event = batch.events_[i];
    if (forward_ && event.data_id) forward_(event.kind, *event.data_id, *fields[i], event.at);
  }
  if (path_.empty() || batch.empty()) return;
  append(lines, batch.events_.size());
}

void EventLog::append(const std::string& text, std::size_t events) {
  if (fd_ < 0) {
    note_written(false, events, "cannot open: " + open_failure_);
    return;
  }
  std::size_t taken = 0;
  const bool written = write_whole(fd_, text, &taken);
  size_ += taken;
  std::string reason = written ? "" : "cannot write: " + std::string(std::strerror(errno));
  // A write cut short by the disk filling up under it is taken back, so
  // that the file never holds half an event: the file is appended to only
  // here, so its end less what this write took is where the write began.
  if (!written && taken > 0) {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < static_cast<off_t>(taken) || ftruncate(fd_, end - static_cast<off_t>(taken)) != 0) {
      reason += "; half an event is left at its end";
    } else {
      size_ -= taken;
    }
  }
  note_written(written, events, reason);
}

void EventLog::note_written(bool written, std::size_t events, const std::string& reason) {
  if (!written) not_written_ += events;
  if (written != failing_) return;
  failing_ = !written;
  if (failing_) {
    lost_before_ = not_written_ - events;
    log_line_holding(host_lock_, Priority::kError,
                     "events file " + path_ + ": " + reason +
                         "; events are lost, counted in the status file, until it "
                         "can be written again");
  } else {
    log_line_holding(host_lock_, Priority::kInfo,
                     "events file " + path_ + ": written again; " +
                         std::to_string(not_written_ - lost_before_) + " events were lost");
  }
}

std::uint64_t EventLog::not_written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return not_written_;
}

}  // namespace collector
