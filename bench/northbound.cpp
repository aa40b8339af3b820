// What publishing to an MQTT broker costs and how fast a backlog goes,
// written as rows for bench_table (rows-24-northbound.json): a mosquitto
// broker on loopback, the simulator, and the collector in the demo's
// configuration at the smallest interval.
//
// usage: tmd_northbound_bench WORK_DIR ROUNDS BACKLOG
//   CPU per round: blocks with "mqtt" and without it, in turn, each a run
//   of 3 + ROUNDS rounds less a run of 3 (user + system time of all the
//   collector's threads, from wait4), medians of the blocks. Replay: BACKLOG rounds stored while
//   the broker was away, then delivered once it is there: rounds acknowledged over the time from
//   the connection to the last mark's commit.
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "tests/support/broker_config.h"
#include "tests/support/history_backlog.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/text_files.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr int kBlocks = 5;
const std::string kSection =
    "Northbound: MQTT to mosquitto on loopback (QoS 1, demo configuration, " +
    std::to_string(kIntervalMs) + " ms interval)";

// mosquitto with a configuration of its own, stopped by its pid.
class Broker {
 public:
  explicit Broker(const std::string& dir) : port_(harness::LoopbackPort().port()) {
    harness::write_file(dir + "/broker.conf", harness::broker_config(port_, dir));
    process_.emplace(std::vector<std::string>{"mosquitto", "-c", dir + "/broker.conf"},
                     dir + "/broker.log");
    for (int i = 0; i < 200 && !harness::accepts_connections(port_); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    if (!harness::accepts_connections(port_))
      throw failure("mosquitto did not start: " + harness::read_file(dir + "/broker.log"));
  }
  ~Broker() {
    process_->send(SIGTERM);
    process_->wait(10s);
  }
  int port() const { return port_; }

 private:
  int port_;
  std::optional<harness::Process> process_;
};

// "2026-12-18T22:39:27.255+0000": seconds into the day.
double seconds_of_day(const std::string& stamp) {
  int hour = 0;
  int minute = 0;
  double second = 0;
  std::sscanf(stamp.c_str() + 11, "%d:%d:%lf", &hour, &minute, &second);
  return hour * 3600 + minute * 60 + second;
}

Json::Value event_of(const std::string& events, const std::string& kind) {
  std::istringstream lines(harness::read_file(events));
  Json::Value found;
  for (std::string line; std::getline(lines, line);) {
    Json::Value event;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream text(line);
    if (Json::parseFromStream(builder, text, &event, &errors) && event["event"] == kind) {
      found = event;
    }
  }
  return found;
}

void grow_backlog(const std::string& db_path, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  const std::string sql = harness::backlog_rows_sql(rows);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string what = error != nullptr ? error : "?";
    sqlite3_free(error);
    sqlite3_close(db);
    throw failure("cannot grow the backlog: " + what);
  }
  sqlite3_close(db);
}

// Rounds a second from the connection to the last commit of the marks.
double replay_rate(const std::string& dir, int simulator_port, int backlog) {
  Json::Value away = demo_config(dir, simulator_port);
  away["mqtt"]["host"] = kHost;
  away["mqtt"]["port"] = harness::LoopbackPort().port();
  away["mqtt"]["drain_s"] = 0;
  write_json(dir + "/away.json", away);
  harness::run_to_end({TMD_COLLECTOR_BINARY, "run", "--config", "away.json", "--rounds", "3"},
                      dir + "/away.log", 60s, dir);
  grow_backlog(dir + "/history.db", backlog);
  const Broker broker(dir);
  Json::Value there = away;
  there["mqtt"]["port"] = broker.port();
  there["mqtt"]["drain_s"] = 600;
  write_json(dir + "/there.json", there);
  harness::run_to_end({TMD_COLLECTOR_BINARY, "run", "--config", "there.json", "--rounds", "1",
                       "--events", "replay.jsonl"},
                      dir + "/replay.log", 600s, dir);
  const Json::Value connected = event_of(dir + "/replay.jsonl", "mqtt");
  const Json::Value delivered = event_of(dir + "/replay.jsonl", "mqtt_delivery");
  if (delivered.isNull() || delivered["pending"].asInt() != 0) {
    throw failure("the replay did not deliver everything: " +
                  harness::read_file(dir + "/replay.log"));
  }
  const double seconds =
      seconds_of_day(delivered["time"].asString()) - seconds_of_day(connected["time"].asString());
  return delivered["acknowledged"].asDouble() / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " WORK_DIR ROUNDS BACKLOG\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = std::atoi(argv[2]);
  const int backlog = std::atoi(argv[3]);
  try {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const Simulator instrument(dir + "/simulator.log", "1");
    const double rate = replay_rate(dir + "/replay", instrument.port(), backlog);
    const Broker broker(dir);
    Json::Value plain = demo_config(dir, instrument.port());
    write_json(dir + "/plain.json", plain);
    Json::Value publishing = plain;
    publishing["mqtt"]["host"] = kHost;
    publishing["mqtt"]["port"] = broker.port();
    publishing["history_db"] = "publishing.db";
    write_json(dir + "/publishing.json", publishing);
    std::vector<double> without;
    std::vector<double> with;
    for (int block = 0; block < kBlocks; ++block) {
      without.push_back(collector_cpu_per_round_us(TMD_COLLECTOR_BINARY, dir, "plain", rounds));
      with.push_back(collector_cpu_per_round_us(TMD_COLLECTOR_BINARY, dir, "publishing", rounds));
    }
    const double plain_us = median(without);
    const double publishing_us = median(with);
    Json::Value rows(Json::arrayValue);
    rows.append(row(kSection, "backlog replay, " + std::to_string(backlog) + " rounds (rounds/s)",
                    rate, ">=", 2000));
    rows.append(row(kSection, "collector CPU per round without \"mqtt\"", plain_us, "us"));
    rows.append(row(kSection, "collector CPU per round with \"mqtt\"", publishing_us, "us"));
    rows.append(row(kSection, "extra CPU per round publishing costs (%)",
                    100 * (publishing_us - plain_us) / plain_us, "<=", 20));
    std::cout << Json::StyledWriter().write(rows);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
