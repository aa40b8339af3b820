// What the history takes on disk: 10,000 rows stored one commit each, as a
// collector stores them, then the bytes of the database and of anything
// beside it per row. Prints one rows file of the table.
//
// usage: tmd_history_disk DIR
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "collector/history/store.h"
#include "device/interface.h"
#include "tests/support/disk_usage.h"

namespace {

constexpr int kRows = 10000;
constexpr std::uint32_t kDataId = 990;

constexpr const char* kSection = "History on disk";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const std::string db = std::string(argv[1]) + "/history.db";
  std::filesystem::remove(db);
  const std::atomic<bool> stop{false};
  std::vector<unsigned char> record(tmd::kRecordSize, 0);
  {
    collector::HistoryStore store(db);
    store.begin_run(stop);
    for (int i = 0; i < kRows; ++i) {
      store.save(kDataId, "2024-03-05 07:04:09", record.data(), record.size());
    }
    store.end_run();
  }
  Json::Value rows(Json::arrayValue);
  rows.append(bench::e2e::row(
      kSection, "bytes on disk per stored row after 10,000 rows (database and journal)",
      static_cast<double>(harness::database_bytes_on_disk(db)) / kRows, "B"));
  rows.append(
      bench::e2e::row(kSection, "  the record itself", static_cast<double>(tmd::kRecordSize), "B"));
  std::cout << Json::StyledWriter().write(rows);
  return 0;
}
