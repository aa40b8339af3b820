// The collector's configuration file: where the plug-in and the history
// live, and which instruments sit on which Modbus line.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/line/link_config.h"
#include "collector/northbound/config.h"

namespace collector {

// Names the key that is wrong, e.g. lines[0].devices[1].unit.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceConfig {
  std::uint32_t data_id = 0;
  int unit = 1;
  // Handed to the driver's Init and InitSetting as it stands.
  Json::Value settings{Json::objectValue};
  // {"<signal id>": {"high": H, "low": L}}, keyed by the id that the
  // threshold check receives.
  Json::Value thresholds{Json::objectValue};
  // {"<signal id>": {"abs_band": A, "pct_band": P, "period_minutes": M}}
  Json::Value ao_report{Json::objectValue};
  // {"<threshold key>": {"level": L, "value": V}}
  Json::Value threshold_levels{Json::objectValue};
  std::string export_json;
};

// The read-only HTTP server: metrics, health and the status page.
struct HttpConfig {
  // A numeric address as given, bound exactly: "127.0.0.1", "::1".
  std::string host;
  // 0 picks a free one.
  int port = 0;
  // With "mqtt": the health fails once the oldest undelivered round is
  // older than this.
  double health_backlog_s = 300;

  // "127.0.0.1:8080", "[::1]:8080"
  std::string listen() const;
};

// A line's link and what the collector does on it.
struct LineConfig : LinkConfig {
  double interval_s = 10;
  // A unit whose rounds failed by time-out or I/O error dead_after times
  // in a row is down: tried once every dead_retry_s instead of every
  // cycle.
  int dead_after = 3;
  double dead_retry_s = 30;
  std::vector<DeviceConfig> devices;
};

struct Config {
  std::string plugin;
  std::string history_db = "history.db";
  // Rows saved longer ago are removed; none keeps every row.
  std::optional<double> history_keep_days;
  bool restore_cache = true;
  // Receives the lines' counters after every poll cycle; empty for none.
  std::string status_file;
  // Seconds between two line_stats events of a line.
  double stats_interval_s = 60;
  std::vector<LineConfig> lines;
  // Without it nothing is published.
  std::optional<MqttConfig> mqtt;
  // Without it nothing listens.
  std::optional<HttpConfig> http;
};

Config parse_config(const Json::Value& root);
Config load_config(const std::string& path);

}  // namespace collector
