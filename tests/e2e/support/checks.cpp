/*
 * Compares what a collector run left behind, its history rows, its export file and its event log,
 * with the simulator's model and with each other. The stored rows are the common reference: one
 * check ties them to the instrument, two others tie the export and the events to them. An ASSERT
 * here leaves just the helper, not the calling test, and the size checks come first because the
 * loops index by them.
 */
#include "tests/e2e/support/checks.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

namespace e2e {

// sweeps[i] is the instrument sweep that row i must hold, so a lost round is expressed by leaving
// its number out, as in {1, 3}.
void expect_history_follows_instrument(const std::vector<StoredRow>& rows, std::uint32_t data_id,
                                       std::uint64_t unit_seed, const std::vector<int>& sweeps) {
  ASSERT_EQ(sweeps.size(), rows.size()) << "stored rows of data id " << data_id;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(rows[i].id));
    EXPECT_EQ(data_id, rows[i].data_id);
    // Fatal, because the calls below take fields out of the record and need its full length.
    ASSERT_EQ(331u, rows[i].record.size());
    EXPECT_EQ(data_id, record_data_id(rows[i].record));
    const auto expected = simulator::InstrumentModel::after_sweeps(unit_seed, sweeps[i]);
    EXPECT_TRUE(has_point_below_zero(expected));
    EXPECT_EQ(expected, record_blocks(rows[i].record)) << "after sweep " << sweeps[i];
  }
}

void expect_export_shows_last_round(const std::string& export_path,
                                    const std::vector<StoredRow>& rows) {
  ASSERT_FALSE(rows.empty());
  // The export is expected to show the earliest of the last rows that share a stamp. With stamps
  // 10, 11, 11 the search starts at the third row, steps back to the second and stops there.
  auto shown = rows.end() - 1;
  while (shown != rows.begin() &&
         harness::record_stamp((shown - 1)->record) == harness::record_stamp(shown->record)) {
    --shown;
  }
  const std::vector<unsigned char>& record = shown->record;
  Json::Value view;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream text(read_file(export_path));
  ASSERT_TRUE(Json::parseFromStream(builder, text, &view, &errors)) << errors;
  const auto blocks = record_blocks(record);
  for (int c = 1; c <= 16; ++c) {
    for (int p = 1; p <= 10; ++p) {
      const std::string name = "通道" + std::to_string(c) + "温度" + std::to_string(p);
      // Divided as float and then widened, so the exact comparison holds: -1234 must give the
      // float nearest to -12.34, which differs from the double.
      const double expected = static_cast<float>(blocks[c - 1][p - 1]) / 100.0f;
      EXPECT_EQ(expected, view[name].asDouble()) << name;
    }
  }
  EXPECT_EQ(harness::record_time_text(record), view["更新时间"].asString());
}

// Row, hand-over and history event are paired by position, so a change in their order fails as
// well as a lost one.
void expect_events_match_history(const std::string& events_path,
                                 const std::vector<StoredRow>& rows) {
  const auto hand_overs = read_events(events_path, "hand_over");
  const auto stored = read_events(events_path, "history");
  ASSERT_EQ(rows.size(), hand_overs.size());
  ASSERT_EQ(rows.size(), stored.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(5156, hand_overs[i]["data_type"].asInt());
    EXPECT_EQ(331, hand_overs[i]["length"].asInt());
    EXPECT_FALSE(hand_overs[i]["restored"].asBool());
    EXPECT_EQ(rows[i].record, unhex(hand_overs[i]["record"].asString()));
    EXPECT_EQ(rows[i].data_id, hand_overs[i]["data_id"].asUInt());
    EXPECT_TRUE(stored[i]["stored"].asBool());
    EXPECT_EQ(rows[i].id, stored[i]["row_id"].asInt64());
  }
}

void expect_round_events(const std::string& events_path, std::size_t rounds,
                         std::size_t completed) {
  const auto events = read_events(events_path, "round");
  ASSERT_EQ(rounds, events.size());
  std::size_t seen_completed = 0;
  for (const auto& round : events) {
    const double duration = round["duration_us"].asDouble();
    EXPECT_GT(duration, 0);
    if (round["completed"].asBool()) {
      ++seen_completed;
      EXPECT_GT(round["to_hand_over_us"].asDouble(), 0);
      EXPECT_LE(round["to_hand_over_us"].asDouble(), duration);
    } else {
      // Asks for the member itself, since jsoncpp would read an absent one as 0.
      EXPECT_FALSE(round.isMember("to_hand_over_us"));
    }
  }
  EXPECT_EQ(completed, seen_completed);
}

}  // namespace e2e
