/*
 * Renders a live snapshot as Prometheus text. An Exposition gathers the text, and the section
 * functions write a family's HELP and TYPE lines before its samples, because the format wants a
 * family's samples together under its header; hence the loops go over families outside and over
 * lines and units inside. The lines' figures are made once and shared by the counters and rounds
 * sections, while the records and broker sections read the snapshot. A family with nothing to show
 * can have its header alone.
 */
#include "collector/http/metrics.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "device/register_map.h"
#include "tmd_build.h"

namespace collector {
namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Label values may hold anything a configuration or a model file holds.
void append_escaped(std::string& out, const std::string& value) {
  // These three are what the format escapes in a quoted label value: left as they are, a quote
  // would end the value early and a newline would end the sample. The value a"b becomes a\"b.
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Text that only grows: the order of calls is the order of output, so family comes before its
// samples. Names and help texts go in unescaped and must hold no line break; only label values are
// escaped.
class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }

  // Writes the braces only when there are labels. The value goes in as given, so it must already
  // be a number in the format's spelling, as real and hundredths return it.
  void sample(const char* name, const Labels& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text_ += ',';
        text_ += labels[i].first;
        text_ += "=\"";
        append_escaped(text_, labels[i].second);
        text_ += '"';
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }

  // Plain int arguments such as 0 or 1 come here too, by integer conversion.
  void sample(const char* name, const Labels& labels, std::int64_t value) {
    sample(name, labels, std::to_string(value));
  }

  // Moves the text out, so it is called once, at the end.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string real(double value) {
  // The format's spelling; printf would write a NaN in lower case, perhaps with a sign.
  if (std::isnan(value)) return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Exact in hundredths, as the table prints them.
std::string hundredths(int raw) {
  char text[16];
  // The sign is printed apart, since integer division loses it for small values: -5 splits into 0
  // and 05 and must give -0.05. 2345 gives 23.45.
  const int magnitude = raw < 0 ? -raw : raw;
  std::snprintf(text, sizeof text, "%s%d.%02d", raw < 0 ? "-" : "", magnitude / 100,
                magnitude % 100);
  return text;
}

std::string unit_id(const Json::Value& unit) { return std::to_string(unit["unit"].asInt()); }
std::string data_id(std::uint32_t id) { return std::to_string(id); }

struct ServedLine {
  std::string name;
  Json::Value figures;
};

// Each line's figures made once for all the families that show them.
std::vector<ServedLine> served_lines(const LiveSnapshot& snapshot) {
  std::vector<ServedLine> lines;
  lines.reserve(snapshot.lines.size());
  for (const LineLive& line : snapshot.lines) lines.push_back({line.name, figures_json(line)});
  return lines;
}

// The counters of each unit of every line, by the status file's names.
void counters(Exposition& out, const std::vector<ServedLine>& lines) {
  // kinds and help are parallel: entry k of one belongs to entry k of the other, so they are
  // extended and reordered together.
  const std::pair<const char*, const char*> kinds[] = {
      {"tmd_requests_total", "requests"},
      {"tmd_replies_total", "replies"},
      {"tmd_timeouts_total", "timeouts"},
      {"tmd_checksum_errors_total", "checksum_errors"}};
  const char* help[] = {"Modbus requests sent to the unit.",
                        "Frames taken as the reply to their request, exception replies among them.",
                        "Requests that had no reply in time.", "Replies with a wrong checksum."};
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    out.family(kinds[k].first, "counter", help[k]);
    for (const ServedLine& line : lines) {
      for (const Json::Value& unit : line.figures["units"]) {
        out.sample(kinds[k].first, {{"line", line.name}, {"unit", unit_id(unit)}},
                   unit["counters"][kinds[k].second].asInt64());
      }
    }
  }
  out.family("tmd_exceptions_total", "counter", "Modbus exception replies by exception code.");
  for (const ServedLine& line : lines) {
    for (const Json::Value& unit : line.figures["units"]) {
      // One sample per code listed, with the JSON key as its label; a unit with no codes adds
      // nothing.
      const Json::Value& by_code = unit["counters"]["exceptions"];
      for (const auto& code : by_code.getMemberNames()) {
        out.sample("tmd_exceptions_total",
                   {{"line", line.name}, {"unit", unit_id(unit)}, {"code", code}},
                   by_code[code].asInt64());
      }
    }
  }
  out.family("tmd_reconnects_total", "counter", "Connections made again after the line's first.");
  for (const ServedLine& line : lines) {
    // A line whose figures have no counters gets no sample, rather than a 0.
    if (!line.figures.isMember("counters")) continue;
    out.sample("tmd_reconnects_total", {{"line", line.name}},
               line.figures["counters"]["reconnects"].asInt64());
  }
}

void rounds(Exposition& out, const std::vector<ServedLine>& lines) {
  out.family("tmd_rounds_total", "counter", "Poll rounds that completed or failed.");
  for (const ServedLine& line : lines) {
    for (const Json::Value& unit : line.figures["units"]) {
      // Rounds are labelled by data id alone, unlike the request counters, which carry line and
      // unit.
      const std::string id = std::to_string(unit["data_id"].asUInt());
      out.sample("tmd_rounds_total", {{"data_id", id}, {"outcome", "completed"}},
                 unit["round_times"]["rounds_total"].asInt64());
      out.sample("tmd_rounds_total", {{"data_id", id}, {"outcome", "failed"}},
                 unit["failed_rounds"].asInt64());
    }
  }
  out.family("tmd_round_duration_seconds", "summary",
             "Completed rounds' times up to their record's hand-over; the quantiles over the "
             "status file's window of recent rounds.");
  const std::pair<const char*, const char*> quantiles[] = {
      {"0.5", "median_us"}, {"0.95", "p95_us"}, {"0.99", "p99_us"}};
  for (const ServedLine& line : lines) {
    const Json::Value& times = line.figures["round_times"];
    // Without round times the line is skipped whole: no quantiles, sum or count.
    if (!times.isObject()) continue;
    for (const auto& [quantile, key] : quantiles) {
      // Microseconds become seconds: 250000 gives 0.25. A missing quantile is NaN, which keeps its
      // series in place without claiming a time.
      out.sample("tmd_round_duration_seconds", {{"line", line.name}, {"quantile", quantile}},
                 real(times.isMember(key) ? times[key].asDouble() / 1e6 : NAN));
    }
    out.sample("tmd_round_duration_seconds_sum", {{"line", line.name}},
               real(times["sum_us"].asDouble() / 1e6));
    out.sample("tmd_round_duration_seconds_count", {{"line", line.name}},
               times["rounds_total"].asInt64());
  }
  out.family("tmd_unit_up", "gauge", "1 while the unit answers, 0 while it is down.");
  for (const ServedLine& line : lines) {
    for (const Json::Value& unit : line.figures["units"]) {
      out.sample("tmd_unit_up", {{"line", line.name}, {"unit", unit_id(unit)}},
                 unit["down"].asBool() ? 0 : 1);
    }
  }
}

// The record's own time, the board's local time.
std::int64_t record_epoch(const RecordBytes& record) {
  std::tm local{};
  // All six fields must be read, otherwise the result is 0.
  if (std::sscanf(record_time(record).c_str(), "%d-%d-%d %d:%d:%d", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec) != 6) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0: year 2030, month 3 is stored as 130 and 2.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applied.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

void records(Exposition& out, const LiveSnapshot& snapshot, RenderTime at) {
  out.family("tmd_point_celsius", "gauge", "The last stored round's temperatures.");
  for (const DeviceLive& device : snapshot.devices) {
    // No temperatures without a stored record. The age below has the same test, while the count of
    // rows stored is written for every device.
    if (!is_record(device.stored)) continue;
    const std::string id = data_id(device.data_id);
    for (int channel = 1; channel <= tmd::kChannels; ++channel) {
      const std::string c = std::to_string(channel);
      for (int point = 1; point <= tmd::kPointsPerChannel; ++point) {
        out.sample("tmd_point_celsius",
                   {{"data_id", id}, {"channel", c}, {"point", std::to_string(point)}},
                   hundredths(record_point(device.stored, channel, point)));
      }
    }
  }
  out.family("tmd_record_age_seconds", "gauge", "Seconds since the last stored record's time.");
  for (const DeviceLive& device : snapshot.devices) {
    if (!is_record(device.stored)) continue;
    // Wall clock less the record's own time, so it is negative when the record's time is ahead.
    out.sample("tmd_record_age_seconds", {{"data_id", data_id(device.data_id)}},
               at.wall - record_epoch(device.stored));
  }
  out.family("tmd_history_rows_stored_total", "counter", "History rows stored in this run.");
  for (const DeviceLive& device : snapshot.devices) {
    out.sample("tmd_history_rows_stored_total", {{"data_id", data_id(device.data_id)}},
               device.rows_stored);
  }
  out.family("tmd_history_writable", "gauge", "1 while the history takes rows, 0 while not.");
  out.sample("tmd_history_writable", {}, snapshot.history_writable ? 1 : 0);
}

void broker(Exposition& out, const BrokerLive* broker, RenderTime at) {
  out.family("tmd_mqtt_connected", "gauge", "1 while the broker's connection is up.");
  out.sample("tmd_mqtt_connected", {}, broker != nullptr && broker->connected ? 1 : 0);
  out.family("tmd_outbox_pending", "gauge", "Messages that wait for the broker, by stream.");
  // Without broker state the connection is already reported as 0, the pending header stands
  // without samples and the age family is not written.
  if (broker == nullptr) return;
  const Json::Value json = broker_json(*broker, at.wall);
  for (const Json::Value& device : json["backlog"]) {
    const std::string id = std::to_string(device["data_id"].asUInt());
    // Stream names are taken from the keys of "pending", so a stream added there appears here with
    // no change.
    for (const auto& stream : device["pending"].getMemberNames()) {
      out.sample("tmd_outbox_pending", {{"data_id", id}, {"stream", stream}},
                 device["pending"][stream].asInt64());
    }
  }
  out.family("tmd_outbox_oldest_age_seconds", "gauge",
             "Age of the oldest round that waits for the broker; 0 when none waits.");
  for (const Json::Value& device : json["backlog"]) {
    out.sample("tmd_outbox_oldest_age_seconds",
               {{"data_id", std::to_string(device["data_id"].asUInt())}},
               device["oldest_round_age_s"].asInt64());
  }
}

}  // namespace

std::string render_metrics(const LiveSnapshot& snapshot, const HttpView& view, RenderTime at) {
  Exposition out;
  const std::vector<ServedLine> lines = served_lines(snapshot);
  counters(out, lines);
  rounds(out, lines);
  records(out, snapshot, at);
  // With MQTT off the broker's families are absent, which a scraper can tell from a connection
  // reported as 0. The pointer is into snapshot and is used only during the call.
  if (view.mqtt) broker(out, snapshot.broker ? &*snapshot.broker : nullptr, at);
  out.family("tmd_build_info", "gauge", "The collector's version.");
  // The value is a constant 1; the version itself is in the label.
  out.sample("tmd_build_info", {{"version", tmd_build::kVersion}}, 1);
  return out.take();
}

}  // namespace collector
