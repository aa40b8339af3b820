// What the HTTP server costs the collector, written as rows for bench_table
// (rows-25-http.json): the demo's configuration at the smallest interval on
// the simulator, in blocks with "http" and a client that scrapes /metrics
// and asks /api/status every second as an open page does (having loaded
// the page's files once), and without "http", in turn.
//
// usage: tmd_http_bench WORK_DIR ROUNDS
//   CPU per round: user + system time of all the collector's threads (from
//   wait4), a run of 3 + ROUNDS rounds less a run of 3, medians of the blocks.
#include <arpa/inet.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "tests/support/loopback.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr int kBlocks = 5;
const std::string kSection =
    "HTTP server: a scrape and a page's poll every second (demo "
    "configuration, " +
    std::to_string(kIntervalMs) + " ms interval)";

// One request, the answer read to its end (the server closes each
// connection): only its size is of interest here.
std::size_t fetch(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kHost, &address.sin_addr);
  std::size_t received = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: bench\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) received += static_cast<std::size_t>(got);
    }
  }
  close(fd);
  return received;
}

// The page's files once, then every second what a scraper and the open page
// ask for, until stopped.
void scrape(int port, const std::atomic<bool>& stop) {
  while (!stop && fetch(port, "/health") == 0) std::this_thread::sleep_for(10ms);
  for (const char* file : {"/", "/app.js", "/app.css", "/favicon.ico"}) fetch(port, file);
  while (!stop) {
    fetch(port, "/metrics");
    fetch(port, "/api/status");
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " WORK_DIR ROUNDS\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = std::atoi(argv[2]);
  try {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const Simulator instrument(dir + "/simulator.log", "1");
    Json::Value plain = demo_config(dir, instrument.port());
    write_json(dir + "/plain.json", plain);
    const int port = harness::LoopbackPort().port();
    Json::Value serving = plain;
    serving["http"]["listen"] = std::string(kHost) + ":" + std::to_string(port);
    serving["history_db"] = "serving.db";
    write_json(dir + "/serving.json", serving);
    std::vector<double> without;
    std::vector<double> with;
    for (int block = 0; block < kBlocks; ++block) {
      without.push_back(collector_cpu_per_round_us(TMD_COLLECTOR_BINARY, dir, "plain", rounds));
      with.push_back(collector_cpu_per_round_us(
          TMD_COLLECTOR_BINARY, dir, "serving", rounds,
          [port](const std::atomic<bool>& stop) { scrape(port, stop); }));
    }
    const double plain_us = median(without);
    const double serving_us = median(with);
    Json::Value rows(Json::arrayValue);
    rows.append(row(kSection, "collector CPU per round without \"http\"", plain_us, "us"));
    rows.append(row(kSection, "collector CPU per round with \"http\", scraped", serving_us, "us"));
    rows.append(row(kSection, "extra CPU per round serving costs (%)",
                    100 * (serving_us - plain_us) / plain_us, "<=", 5));
    std::cout << Json::StyledWriter().write(rows);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
