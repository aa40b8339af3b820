// `tmd-collector history` against its floor (tmd_history_floor: SQLite and
// std::to_chars alone), written as rows for bench_table
// (rows-26-history-listing.json): a history of ROWS rows made by the
// collector's store, listed to a file by each in turns, PAIRS times; the
// two listings must be the same bytes.
//
// usage: tmd_history_listing DIR ROWS PAIRS
#include <json/writer.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "collector/history/store.h"
#include "device/interface.h"
#include "tests/support/process.h"
#include "tests/support/text_files.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr const char* kSection = "History listing to a file (tmd-collector history)";
// Upper limit of one save_all batch: 25,000 rows go in as 10,000, 10,000 and 5,000.
constexpr int kRowsPerCommit = 10000;

// Readings over the whole range of a point, whole degrees among them, of
// two devices in turn.
std::vector<unsigned char> record_of(std::uint32_t data_id, std::mt19937& random) {
  std::vector<unsigned char> record(tmd::kRecordSize, 0);
  std::memcpy(record.data() + tmd::kDataIdOffset, &data_id, sizeof data_id);
  std::uniform_int_distribution<int> raw(-32768, 32767);
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    for (int point = 1; point <= tmd::kPointsPerChannel; ++point) {
      // The division drops the hundredths, so each channel's first point is a whole degree: -12345
      // becomes -12300, or -123.0. That makes both listings print whole doubles, which the floor
      // has to mark with ".0" itself.
      const int value = point == 1 ? raw(random) / 100 * 100 : raw(random);
      const auto word = static_cast<std::int16_t>(value);
      std::memcpy(record.data() + tmd::point_offset(channel, point), &word, sizeof word);
    }
  }
  // The year is stored low byte first, 0xe8 + 0x07 * 256 = 2024, so the record's time matches the
  // saved_at text given in make_history.
  const unsigned char time[] = {0xe8, 0x07, 3, 5, 7, 4, 9};
  std::memcpy(record.data() + tmd::kUpdateTimeOffset, time, sizeof time);
  return record;
}

// Starts from a removed file so that the row count is exactly rows. The fixed seed repeats the
// same readings from run to run, and stop is never set.
void make_history(const std::string& db, int rows) {
  std::filesystem::remove(db);
  const std::atomic<bool> stop{false};
  collector::HistoryStore store(db);
  store.begin_run(stop);
  std::mt19937 random(1);
  for (int done = 0; done < rows;) {
    std::vector<collector::HistoryInsert> batch;
    // This loop advances done for the outer one too, and the last batch may be short. The ids
    // alternate between 101 and 102.
    for (; done < rows && batch.size() < kRowsPerCommit; ++done) {
      const std::uint32_t data_id = 101 + done % 2;
      batch.push_back({data_id, "2024-03-05 07:04:09", record_of(data_id, random)});
    }
    store.save_all(batch);
  }
  store.end_run();
}

// Rows a second of one listing to `output`.
double rows_per_second(const std::vector<std::string>& argv, const std::string& output, int rows) {
  const auto started = Clock::now();
  const auto status = harness::run_to_end(argv, output, 600s);
  const std::chrono::duration<double> took = Clock::now() - started;
  if (!status || *status != 0) throw failure(argv[0] + " failed; see " + output);
  return rows / took.count();
}

Json::Value measure(const std::string& dir, int rows, int pairs) {
  const std::string db = dir + "/history.db";
  make_history(db, rows);
  const std::string listed = dir + "/collector.jsonl";
  const std::string floor = dir + "/floor.jsonl";
  std::vector<double> collector_rates;
  std::vector<double> floor_rates;
  std::vector<double> ratios;
  // The two listings alternate so that a slow drift of the machine touches both sides of a pair,
  // and each ratio compares neighbouring runs.
  for (int pair = 0; pair < pairs; ++pair) {
    collector_rates.push_back(
        rows_per_second({TMD_COLLECTOR_BINARY, "history", "--db", db}, listed, rows));
    floor_rates.push_back(rows_per_second({TMD_HISTORY_FLOOR_BINARY, db}, floor, rows));
    ratios.push_back(collector_rates.back() / floor_rates.back());
  }
  // Checked after the timing, on the files as the last pair left them. A floor that printed other
  // bytes would have done different work, and its ratio would mean nothing.
  if (harness::read_file(listed) != harness::read_file(floor)) {
    throw failure("the floor's lines differ from the collector's: " + floor + ", " + listed);
  }
  const std::string n = std::to_string(pairs);
  Json::Value table(Json::arrayValue);
  table.append(row(
      kSection,
      "tmd-collector history, " + std::to_string(rows) + " rows to a file (median of " + n + ")",
      median(collector_rates), "rows/s", ">=", 100000));
  table.append(row(kSection,
                   "  floor: SQLite and std::to_chars, the same bytes (median of " + n + ")",
                   median(floor_rates), "rows/s"));
  // The median of the pairs' ratios, not the ratio of the medians: collector rates 100, 200, 300
  // against floors 125, 500, 400 give 0.8, 0.4, 0.75 and so 0.75, where the medians give 200 / 400
  // = 0.5.
  Json::Value ratio = row(kSection, "  tmd-collector / floor (median of " + n + " pairs in turns)",
                          median(ratios), ">=", 0.5);
  // Carries both median rates beside the ratio; their quotient need not equal the row's value.
  ratio["at_floor"]["figure"] = "history";
  ratio["at_floor"]["collector"] = median(collector_rates);
  ratio["at_floor"]["floor"] = median(floor_rates);
  ratio["at_floor"]["unit"] = "rows/s";
  table.append(ratio);
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that does not start with a number, so such arguments end in the usage
  // message along with zero and negative counts.
  if (argc != 4 || std::atoi(argv[2]) <= 0 || std::atoi(argv[3]) <= 0) {
    std::cerr << "usage: " << argv[0] << " DIR ROWS PAIRS\n";
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  try {
    // Written once measure has returned, so a failed run puts no rows on standard output and exits
    // with 1.
    std::cout << Json::StyledWriter().write(
        measure(argv[1], std::atoi(argv[2]), std::atoi(argv[3])));
  } catch (const std::exception& error) {
    std::cerr << "tmd_history_listing: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
