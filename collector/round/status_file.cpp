/*
 * Keeps one Json document in memory and writes it out whole each time a line publishes its
 * figures. The document's "lines" array and lines_ run in parallel: the same index means the same
 * line, and mutex_ guards both, because several line threads publish into them. A line has to be
 * added before its figures are taken, and the broker's part only waits in the document until a
 * line next publishes. The second half works the other way: it reads such a document and lays it
 * out as a text table.
 */
#include "collector/round/status_file.h"

#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "collector/common/atomic_file.h"
#include "collector/common/event_log.h"
#include "collector/northbound/publisher.h"

namespace collector {

// Written into each document and compared as a whole string when one is read, so changing it makes
// status files written before the change unreadable to the status command.
const char* const kStatusFormat = "tmd-collector status 1";

namespace {

// The values are matched to UnitFigures by position alone, so a new or moved field there needs the
// same change here.
UnitFigures unit_figures(DeviceContext& context) {
  const int unit = context.config.unit;
  const UnitStats& stats = context.line.stats().unit(unit);
  return {unit,
          context.config.data_id,
          context.health.down(),
          context.health.failed_in_a_row(),
          stats.failed_rounds,
          stats.counters,
          stats.round_times};
}

}  // namespace

LineFigures line_figures(Line& line) {
  const LineStats& stats = line.modbus.stats();
  LineFigures figures{stats.totals(), stats.round_times(), {}};
  figures.units.reserve(line.devices.size());
  for (const auto& context : line.devices) figures.units.push_back(unit_figures(*context));
  return figures;
}

// Called by add_line before it takes the mutex, so that other lines can publish while these
// figures are gathered.
Json::Value line_snapshot(Line& line) {
  return figures_json(line.modbus.name(), line_figures(line));
}

StatusFile::StatusFile(const std::string& path, EventLog& events, HostLock& host_lock)
    : path_(path), events_(events), host_lock_(host_lock), document_(Json::objectValue) {
  document_["format"] = kStatusFormat;
  document_["lines"] = Json::Value(Json::arrayValue);
}

// Only the document in memory changes here; the file shows the new line once some line publishes.
void StatusFile::add_line(Line& line) {
  Json::Value snapshot = line_snapshot(line);
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(&line);
  document_["lines"].append(std::move(snapshot));
}

void StatusFile::remove_line(const Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lines are told apart by address, not by name. A line that was never added, or is already
  // removed, changes nothing.
  const auto at = std::find(lines_.begin(), lines_.end(), &line);
  if (at == lines_.end()) return;
  Json::Value removed;
  // The index has to be taken before lines_ shrinks. Both removals close the gap in the same way:
  // with A, B and C, removing B at index 1 moves C to 1 in the array and in lines_.
  document_["lines"].removeIndex(static_cast<Json::ArrayIndex>(at - lines_.begin()), &removed);
  lines_.erase(at);
}

void StatusFile::set_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new path starts with no failure on record, so a failure there is logged even when its text
  // equals the old one, and a first success is not announced as "written again".
  if (path != path_) failure_.clear();
  path_ = path;
}

bool StatusFile::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !path_.empty();
}

void StatusFile::publish(const Line& line, Json::Value snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again although callers may have asked writes(), since a reload can empty the path in
  // between. The document then keeps the figures last published, and they reappear if a path is
  // set later.
  if (path_.empty()) return;
  const auto at = std::find(lines_.begin(), lines_.end(), &line);
  // Figures that arrive after their line was removed are dropped rather than put into another
  // line's place.
  if (at == lines_.end()) return;
  document_["lines"][static_cast<Json::ArrayIndex>(at - lines_.begin())] = std::move(snapshot);
  // Still under the mutex, so two lines cannot write the temporary file at the same time; a slow
  // disk therefore holds up the other lines' publishing too.
  write_locked();
}

void StatusFile::set_broker(const std::optional<BrokerLive>& broker) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without the "mqtt" key the table leaves the broker's part out altogether.
  if (!broker) {
    document_.removeMember("mqtt");
    return;
  }
  // The ages are worked out now, not when the file is written, so they can be as old as the last
  // call of this method.
  document_["mqtt"] = broker_json(*broker, std::time(nullptr));
}

Json::Value broker_json(const BrokerLive& broker, std::int64_t now) {
  Json::Value json(Json::objectValue);
  json["broker"] = broker.broker;
  json["state"] = broker.state;
  json["connected"] = broker.connected;
  Json::Value backlog(Json::arrayValue);
  for (const DeviceBacklog& device : broker.backlog) {
    Json::Value entry(Json::objectValue);
    entry["data_id"] = device.data_id;
    Json::Value pending(Json::objectValue);
    // Each delivered stream gets a number, 0 when nothing waits, so a reader need not tell a
    // missing stream from an empty one. The count for "round" comes from device.rounds, the others
    // from device.entries.
    for (const std::string& stream : delivered_streams()) {
      const auto found = device.entries.find(stream);
      pending[stream] = static_cast<Json::Int64>(stream == "round"               ? device.rounds
                                                 : found != device.entries.end() ? found->second
                                                                                 : 0);
    }
    // The write results, where writes are asked for over MQTT.
    for (const auto& [stream, count] : device.entries) {
      // Adds just the streams not yet counted, so a count set above is not overwritten.
      if (!pending.isMember(stream)) pending[stream] = static_cast<Json::Int64>(count);
    }
    entry["pending"] = pending;
    // The age is 0 when no round waits and also when the clock was set back: with now at 1000, a
    // round of 940 gives 60, and one of 1010 gives 0 rather than -10.
    entry["oldest_round_age_s"] = static_cast<Json::Int64>(
        device.oldest_round_at > 0 ? std::max<std::int64_t>(0, now - device.oldest_round_at) : 0);
    backlog.append(entry);
  }
  json["backlog"] = backlog;
  return json;
}

// The caller holds mutex_, which guards the document, the path and failure_.
void StatusFile::write_locked() {
  document_["written"] = timestamp_now();
  document_["events_not_written"] = static_cast<Json::UInt64>(events_.not_written());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = " ";
  std::string text = Json::writeString(builder, document_);
  text += '\n';
  report(write_file_atomically(path_, text));
}

// An empty text means success, and only a change is logged. Results "", "disk full", "disk full",
// "" give one error and one "written again". The host lock is taken here while mutex_ is held, so
// code elsewhere must not wait for mutex_ while holding the host lock.
void StatusFile::report(const std::string& failure) {
  if (failure == failure_) return;
  failure_ = failure;
  log_line_holding(host_lock_, failure.empty() ? Priority::kInfo : Priority::kError,
                   "status file " + path_ + ": " +
                       (failure.empty() ? std::string("written again")
                                        : failure + "; the run goes on without it"));
}

namespace {

// Counts by exception code in one cell: {"2": 3, "4": 1} becomes "2:3,4:1", and none at all
// becomes "-".
std::string exceptions_text(const Json::Value& by_code) {
  std::string text;
  for (const auto& code : by_code.getMemberNames()) {
    text += (text.empty() ? "" : ",") + code + ":" + std::to_string(by_code[code].asInt64());
  }
  return text.empty() ? "-" : text;
}

// The figures are in microseconds: 12345 prints as "12.3". A missing key gives "-", so that no
// measurement does not look like a time of zero.
std::string milliseconds(const Json::Value& round_times, const char* key) {
  if (!round_times.isMember(key)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", round_times[key].asDouble() / 1000);
  return text;
}

// One row of the table: what it is about, then the figures.
void append_row(std::ostringstream& out, const std::string& what, const Json::Value& figures,
                const std::string& state) {
  const Json::Value& c = figures["counters"];
  const Json::Value& r = figures["round_times"];
  char row[256];
  // The widths must stay equal to those of the header in status_table. A counter missing from the
  // document reads as 0. A row too long for the buffer is cut, but the newline is added afterwards
  // and so stays.
  std::snprintf(
      row, sizeof row, "%-22s %8lld %8lld %8lld %8lld %10s %6lld %8lld %6lld %6lld %8s %8s %8s %s",
      what.c_str(), static_cast<long long>(c["requests"].asInt64()),
      static_cast<long long>(c["replies"].asInt64()),
      static_cast<long long>(c["timeouts"].asInt64()),
      static_cast<long long>(c["checksum_errors"].asInt64()),
      exceptions_text(c["exceptions"]).c_str(),
      static_cast<long long>(c["echoes_not_confirmed"].asInt64()),
      static_cast<long long>(c["late_bytes_discarded"].asInt64()),
      static_cast<long long>(c["reconnects"].asInt64()),
      static_cast<long long>(r["rounds"].asInt64()), milliseconds(r, "median_us").c_str(),
      milliseconds(r, "p95_us").c_str(), milliseconds(r, "p99_us").c_str(), state.c_str());
  out << row << "\n";
}

void append_broker(std::ostringstream& out, const Json::Value& mqtt) {
  out << "mqtt " << mqtt["broker"].asString() << ": " << mqtt["state"].asString() << "\n";
  for (const Json::Value& device : mqtt["backlog"]) {
    out << "  data id " << device["data_id"].asUInt() << " waiting:";
    for (const auto& stream : device["pending"].getMemberNames()) {
      out << " " << stream << " " << device["pending"][stream].asInt64();
    }
    // The age is 0 when no round waits, so it is printed only beside a count above zero.
    if (device["pending"]["round"].asInt64() > 0) {
      out << "; oldest round " << device["oldest_round_age_s"].asInt64() << " s";
    }
    out << "\n";
  }
}

}  // namespace

// The type is tested first because jsoncpp does not allow looking up a key in an array or a plain
// value.
bool is_status_document(const Json::Value& document) {
  return document.isObject() && document["format"] == kStatusFormat;
}

// Expects a document that is_status_document accepts; the format is not checked again here.
std::string status_table(const Json::Value& document) {
  std::ostringstream out;
  out << "written " << document["written"].asString() << "\n";
  if (const Json::UInt64 lost = document["events_not_written"].asUInt64(); lost > 0) {
    out << "events not written to the events file: " << lost << "\n";
  }
  char header[256];
  std::snprintf(header, sizeof header, "%-22s %8s %8s %8s %8s %10s %6s %8s %6s %6s %8s %8s %8s\n",
                "", "requests", "replies", "timeouts", "checksum", "exceptions", "echoes", "late_b",
                "reconn", "rounds", "med_ms", "p95_ms", "p99_ms");
  for (const Json::Value& line : document["lines"]) {
    // The header is repeated under each line's name. The last column, the state, has no title.
    out << "line " << line["line"].asString() << "\n" << header;
    append_row(out, "  line", line, "");
    for (const Json::Value& unit : line["units"]) {
      append_row(out,
                 "  unit " + std::to_string(unit["unit"].asInt()) + " (data id " +
                     std::to_string(unit["data_id"].asUInt()) + ")",
                 unit, unit["down"].asBool() ? "DOWN" : "");
    }
  }
  if (document.isMember("mqtt")) append_broker(out, document["mqtt"]);
  return out.str();
}

}  // namespace collector
