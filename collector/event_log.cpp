/*
 * Turns events into lines of Json appended to a file, and hands those with a data id to a
 * forwarding callback. An event is stamped when it joins an EventBatch, which may be well before
 * the batch is written. The single-event methods wrap theirs in a batch of one, so all output goes
 * through write(const EventBatch&). The mutex taken there guards the callback, the reused writer
 * and buffer, and the file.
 */
#include "collector/event_log.h"

#include <json/writer.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace collector {

std::string timestamp_now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char date[32], zone[8], text[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  // Milliseconds are cut, not rounded, and padded to three digits: 7912 microseconds give 7,
  // printed as .007.
  std::snprintf(text, sizeof text, "%s.%03ld%s", date, static_cast<long>(now.tv_usec / 1000), zone);
  return text;
}

std::string local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string local_time_now() { return local_time(std::time(nullptr)); }

namespace {

std::unique_ptr<Json::StreamWriter> line_writer() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Values are the driver's single-precision floats: seven digits show
  // them as the instrument gave them (23.45, not 23.450000762939453).
  builder["precision"] = 7;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

}  // namespace

EventLog::EventLog(const std::string& path) : writer_(line_writer()) {
  // Without a path file_ stays null, and write() still forwards events but skips the file.
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    throw std::runtime_error("events file " + path + ": " + std::strerror(errno));
  }
}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void EventLog::forward_to(Forward forward) {
  std::lock_guard<std::mutex> lock(mutex_);
  forward_ = std::move(forward);
}

void EventBatch::add(const std::string& kind, std::uint32_t data_id, Json::Value fields) {
  events_.push_back({kind, data_id, std::move(fields), timestamp_now()});
}

void EventBatch::add_line_event(const std::string& kind, Json::Value fields) {
  events_.push_back({kind, std::nullopt, std::move(fields), timestamp_now()});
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

void EventLog::write(const EventBatch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const EventBatch::Event& event : batch.events_) {
    // The callback runs with mutex_ held, so it must not call write() or forward_to() on this log.
    // Line events have no data id and are not forwarded.
    if (forward_ && event.data_id) forward_(event.kind, *event.data_id, event.fields);
  }
  if (file_ == nullptr || batch.empty()) return;
  line_.str({});
  for (const EventBatch::Event& event : batch.events_) {
    // Works on a copy, as the batch is const; the stamps are set last and replace fields of the
    // same name.
    Json::Value line = event.fields;
    if (event.data_id) line["data_id"] = *event.data_id;
    line["event"] = event.kind;
    line["time"] = event.time;
    writer_->write(line, &line_);
    line_ << '\n';
  }
  const std::string& lines = line_.str();
  std::fwrite(lines.data(), 1, lines.size(), file_);
  std::fflush(file_);
}

}  // namespace collector
