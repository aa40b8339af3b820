#include "collector/commands/commands.h"

#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "collector/commands/model_check.h"
#include "collector/commands/owned_files.h"
#include "collector/config/config.h"
#include "collector/config/json_file.h"
#include "collector/http/server.h"
#include "collector/round/driver_log.h"
#include "collector/round/plugin_library.h"
#include "collector/round/station.h"
#include "collector/round/status_file.h"
#include "device/interface.h"
#include "modbus/modbus_text.h"

namespace collector {

StopSignal stop_requested;
Wakeup reload_requested;

namespace {

// Some 600 bytes a unit: far more units than 247 on each of many lines.
constexpr std::size_t kMaxStatusFileBytes = 64 * 1024 * 1024;

// The page asks again at the lines' poll interval, at most once a second.
int refresh_ms(const Config& config) {
  double shortest = config.lines.front().interval_s;
  for (const LineConfig& line : config.lines) shortest = std::min(shortest, line.interval_s);
  return static_cast<int>(std::max(1.0, shortest) * 1000);
}

std::unique_ptr<HttpServer> serve_http(const Config& config, Station& station) {
  if (!config.http) return nullptr;
  return std::make_unique<HttpServer>(
      HttpView{station.live(), *config.http, config.mqtt.has_value(), refresh_ms(config)},
      station.output_lock());
}

// A changed listen is bound before the server at the old one goes, so
// that one that cannot be bound leaves the old one serving.
void serve_http_anew(std::unique_ptr<HttpServer>& http, const Config& before, Station& station) {
  const Config& now = station.config();
  const bool same = same_http(before.http, now.http) &&
                    before.mqtt.has_value() == now.mqtt.has_value() &&
                    (!now.http || refresh_ms(before) == refresh_ms(now));
  if (same) return;
  if (!now.http || (before.http && before.http->listen() == now.http->listen())) http.reset();
  try {
    std::unique_ptr<HttpServer> next = serve_http(now, station);
    http = std::move(next);
  } catch (const HttpError& error) {
    log_line_holding(station.output_lock(), Priority::kError,
                     std::string(error.what()) +
                         (http != nullptr ? "; the server serves on at " + http->address()
                                          : "; nothing serves until a reload can bind it"));
  }
}

// The configuration as a start reads and checks it: its keys, the plug-in,
// and every file the run owns.
Config checked_config(const RunOptions& options) {
  Config config = load_config(options.config_path);
  const PluginLibrary plugin(plugin_path(config.plugin));
  OwnedFiles(config, options.config_path, options.events_path, options.driver_log,
             plugin.device_type())
      .refuse_unsafe_outputs();
  return config;
}

}  // namespace

// With TMD_COLLECTOR_LOCK_STATS naming a file, the host lock's figures of
// the run's rounds go there at its end (the benchmarks read them).
int run_command(const RunOptions& options) {
  const char* named = std::getenv("TMD_COLLECTOR_LOCK_STATS");
  const std::string lock_statistics = named != nullptr ? named : "";
  const Config config = checked_config(options);
  std::optional<DriverLog> driver_log;
  if (!options.driver_log.empty()) {
    driver_log.emplace(options.driver_log, options.driver_log_max_bytes);
  }
  StationOptions station_options;
  station_options.events_path = options.events_path;
  station_options.events_max_bytes = options.events_max_bytes;
  station_options.colour = options.colour;
  station_options.tables = options.tables;
  station_options.rounds = options.rounds;
  station_options.driver_log = driver_log ? &*driver_log : nullptr;
  station_options.time_host_lock = !lock_statistics.empty();
  const ServiceManager service;
  station_options.service = &service;
  station_options.reload = &reload_requested;
  station_options.read_config = [&options] { return checked_config(options); };
  // Both set before the run, in which alone a reload comes.
  Station* running = nullptr;
  std::unique_ptr<HttpServer>* serving = nullptr;
  station_options.reloaded = [&running, &serving](const Config& before) {
    serve_http_anew(*serving, before, *running);
  };
  Station station(config, station_options, stop_requested);
  running = &station;
  // Stopped once the run has ended, before the station goes.
  std::unique_ptr<HttpServer> http = serve_http(config, station);
  serving = &http;
  const RunSummary summary = station.run();
  const int status = run_status(summary);
  if (lock_statistics.empty()) return status;
  const bool written =
      write_lock_figures(lock_statistics, summary.host_lock, summary.completed_rounds);
  return written ? status : 1;
}

// A run that measured nothing ends non-zero, so that a script or a service
// manager notices.
int run_status(const RunSummary& summary) {
  if (summary.output_lost) {
    std::cerr << error_line("cannot write to standard output; stopped") << std::flush;
    return 1;
  }
  if (summary.completed_rounds == 0) {
    std::cerr << error_line("no device completed a round in " + std::to_string(summary.cycles) +
                            (summary.cycles == 1 ? " cycle" : " cycles"))
              << std::flush;
    return 1;
  }
  return 0;
}

// The write leaves its counters in the status file: the same rule as a
// run's keeps it off every other file the collector owns.
int write_command(const WriteOptions& options) {
  const Config config = load_config(options.config_path);
  OwnedFiles(config, options.config_path, "", "",
             PluginLibrary(plugin_path(config.plugin)).device_type())
      .refuse_unsafe_outputs();
  StationOptions station_options;
  station_options.only_data_id = options.data_id;
  station_options.keep_history = false;
  station_options.tables = false;
  Station station(config, station_options, stop_requested);
  DeviceContext* context = station.find(options.data_id);
  if (context == nullptr) {
    std::cerr << error_line(options.config_path + " configures no data id " +
                            std::to_string(options.data_id))
              << std::flush;
    return 2;
  }
  const RegisterWrite& write = options.write;
  const std::int32_t result = station.write_registers(*context, write);
  station.publish_status();
  const std::string what = write.multiple
                               ? std::to_string(write.values.size()) + " registers from " +
                                     modbus_text::address(write.address)
                               : "register " + modbus_text::address(write.address) + " = " +
                                     std::to_string(write.values.at(0));
  const bool confirmed = write_confirmed(result);
  log_device(*context, confirmed ? Priority::kInfo : Priority::kError,
             "write of " + what + " (code " + std::to_string(write.control_code()) +
                 "): " + describe_write_result(result));
  return confirmed ? 0 : 1;
}

// The file a run keeps up to date; the configuration is read as a run
// reads it, so that both agree on which file it is.
int status_command(const std::string& config_path) {
  const Config config = load_config(config_path);
  if (config.status_file.empty()) {
    std::cerr << error_line(config_path + ": status_file: not set, so no run writes a status file")
              << std::flush;
    return 1;
  }
  if (access(config.status_file.c_str(), F_OK) != 0) {
    std::cerr << error_line("status file " + config.status_file +
                            ": does not exist: no run with this configuration has ended a poll "
                            "cycle")
              << std::flush;
    return 1;
  }
  Json::Value document;
  try {
    document = read_json_file(config.status_file, kMaxStatusFileBytes);
  } catch (const ConfigError& error) {
    std::cerr << error_line(std::string("status file ") + error.what()) << std::flush;
    return 1;
  }
  if (!is_status_document(document)) {
    std::cerr << error_line("status file " + config.status_file +
                            ": not a status file of the collector (it has no \"format\": \"" +
                            kStatusFormat + "\")")
              << std::flush;
    return 1;
  }
  std::cout << status_table(document) << std::flush;
  return 0;
}

int check_model_command(const std::string& path) {
  const ModelCheck check = check_model_file(path);
  for (const auto& finding : check.findings) {
    std::cout << path << ":";
    if (finding.line > 0) std::cout << finding.line << ":";
    std::cout << " " << finding.message << "\n";
  }
  std::cout << path << ": " << check.entries << " entries, " << check.findings.size()
            << (check.findings.size() == 1 ? " finding" : " findings") << std::endl;
  return check.findings.empty() ? 0 : 1;
}

}  // namespace collector
