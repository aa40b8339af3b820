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
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr) {
    throw std::runtime_error("events file " + path + ": " + std::strerror(errno));
  }
}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void EventBatch::add(const std::string& kind, std::uint32_t data_id, Json::Value fields) {
  fields["data_id"] = data_id;
  add_line_event(kind, std::move(fields));
}

void EventBatch::add_line_event(const std::string& kind, Json::Value fields) {
  fields["event"] = kind;
  fields["time"] = timestamp_now();
  events_.push_back(std::move(fields));
}

void EventLog::write(const std::string& kind, std::uint32_t data_id, Json::Value fields) {
  if (file_ == nullptr) return;
  EventBatch one;
  one.add(kind, data_id, std::move(fields));
  write(one);
}

void EventLog::write_line_event(const std::string& kind, Json::Value fields) {
  if (file_ == nullptr) return;
  EventBatch one;
  one.add_line_event(kind, std::move(fields));
  write(one);
}

void EventLog::write(const EventBatch& batch) {
  if (file_ == nullptr || batch.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  line_.str({});
  for (const Json::Value& event : batch.events_) {
    writer_->write(event, &line_);
    line_ << '\n';
  }
  const std::string& lines = line_.str();
  std::fwrite(lines.data(), 1, lines.size(), file_);
  std::fflush(file_);
}

}  // namespace collector
