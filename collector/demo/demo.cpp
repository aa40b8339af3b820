// demo: the simulated instrument on a free loopback port in this process,
// the example model file and configuration in a fresh working directory,
// and a few rounds of the collector against it.
#include "collector/demo/demo.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "collector/commands/commands.h"
#include "collector/config/config.h"
#include "collector/demo/demo_files.h"
#include "collector/round/station.h"
#include "simulator/server.h"

namespace collector {
namespace {

// Returns the path of a new directory: mkdtemp replaces the X's inside pattern itself, so the
// template becomes the name. An empty TMPDIR counts as unset and gives /tmp.
std::string make_working_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tmd-demo-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a working directory: " +
                             std::string(std::strerror(errno)));
  }
  return pattern;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty text, without an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parses the built-in example and points its first line at the given port; the rest of the example
// stays as it is.
Json::Value demo_config(int port) {
  Json::CharReaderBuilder builder;
  Json::Value config;
  std::string errors;
  std::istringstream text(demo_files::kConfig);
  if (!Json::parseFromStream(builder, text, &config, &errors)) {
    throw std::runtime_error("examples/demo.json: " + errors);
  }
  config["lines"][0]["tcp"]["port"] = port;
  return config;
}

}  // namespace

// Sets up the directory, starts the instrument on a thread, runs the station in the calling
// thread, then stops the instrument and prints what is left. The directory is kept on success and
// on failure.
int demo_command(int rounds, bool colour, const std::optional<DemoBroker>& broker) {
  const std::string directory = make_working_directory();
  // The process moves into the directory, so the relative paths used below, such as ini/,
  // demo.json and events.jsonl, land there.
  if (chdir(directory.c_str()) != 0 || mkdir("ini", 0755) != 0) {
    throw std::runtime_error("cannot prepare " + directory);
  }
  // The driver looks for its model file under ./ini/ of the working
  // directory, by data id first and by device type second.
  write_text("ini/kestrel_tmd.yaml", demo_files::kModel);

  simulator::ServerOptions instrument;
  // Port 0 lets the system pick a free port. It is known only once open() has returned, which is
  // why the configuration is made after that.
  instrument.port = 0;
  simulator::Server server(instrument, std::cout);
  server.open();
  // The serving thread reads this flag by reference, so the flag and the server must outlive it;
  // join() below sees to that.
  std::atomic<bool> stop_instrument{false};
  std::thread serving([&] { server.serve(stop_instrument); });

  Json::Value config_json = demo_config(server.port());
  if (broker) {
    config_json["mqtt"]["host"] = broker->host;
    config_json["mqtt"]["port"] = broker->port;
  }
  // Written after the port and broker are filled in, so the kept file shows the configuration this
  // run used.
  write_text("demo.json", config_json.toStyledString());
  const Config config = parse_config(config_json);
  log_line(Priority::kInfo,
           "demo: simulated instrument on " + server.where() + ", working directory " + directory);
  if (broker) {
    log_line(Priority::kInfo, "demo: publishing to " + broker->host + ":" +
                                  std::to_string(broker->port) + "; watch with mosquitto_sub -h " +
                                  broker->host + " -p " + std::to_string(broker->port) +
                                  " -t 'tmd/#' -v");
  }
  RunSummary summary;
  {
    // The block destroys the station while the instrument is still serving; only then is the
    // instrument told to stop.
    StationOptions options;
    options.events_path = "events.jsonl";
    options.colour = colour;
    options.rounds = rounds;
    Station station(config, options, stop_requested);
    summary = station.run();
  }
  stop_instrument = true;
  serving.join();
  // A run with a non-zero status returns it here, before the export is read.
  if (const int status = run_status(summary); status != 0) return status;

  const DeviceConfig& device = config.lines.front().devices.front();
  std::cout << "\nFinal Json export (code 801) of data id " << device.data_id << ", " << directory
            << "/" << device.export_json << ":\n"
            << read_text(device.export_json) << "\nKept in " << directory
            << ": demo.json, ini/kestrel_tmd.yaml, " << config.history_db
            << " (tmd-collector history --db " << directory << "/" << config.history_db
            << "), events.jsonl" << std::endl;
  return 0;
}

}  // namespace collector
