// A round's message as it is published: every register word a point can
// hold written as degrees with at most two decimals and read back as the
// word, and the db quoted as a Json string whatever it holds.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "collector/northbound/payload.h"
#include "device/interface.h"
#include "device/register_map.h"

namespace {

using collector::RecordBytes;
using collector::StoredRound;

constexpr int kPoints = tmd::kChannels * tmd::kPointsPerChannel;

// A record whose points hold `first`, first + 1, ... in the record's order.
StoredRound round_from(int first) {
  StoredRound round;
  round.data_id = 7;
  round.seq = 1;
  round.saved_at = "2026-12-31 23:59:59";
  round.utc_offset = 3600;
  round.record.assign(tmd::kRecordSize, 0);
  for (int i = 0; i < kPoints; ++i) {
    const auto word = static_cast<std::int16_t>(first + i);
    std::memcpy(round.record.data() + tmd::point_offset(1, 1) + 2 * static_cast<std::size_t>(i),
                &word, sizeof word);
  }
  return round;
}

Json::Value parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << "\n"
      << text.substr(0, 300);
  return value;
}

// What a word reads as in degrees: its hundredths, trailing zeros of the
// fraction and a fraction of zero dropped.
std::string degrees(int word) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", word / 100.0);
  std::string shown = text;
  while (shown.back() == '0') shown.pop_back();
  if (shown.back() == '.') shown.pop_back();
  return shown == "-0" ? "0" : shown;
}

TEST(RoundPayload, WritesEveryWordAsItsDegrees) {
  const std::regex value(R"re("[^"]+":(-?[0-9.]+))re");
  for (int first = -32768; first <= 32767; first += kPoints) {
    const std::string text = collector::round_payload("site", round_from(first));
    const std::string values = text.substr(text.find("\"values\""));
    int i = 0;
    for (auto it = std::sregex_iterator(values.begin(), values.end(), value);
         it != std::sregex_iterator() && i < kPoints; ++it, ++i) {
      const int word = static_cast<std::int16_t>(first + i);
      ASSERT_EQ(degrees(word), (*it)[1].str()) << "word " << word;
    }
    ASSERT_EQ(kPoints, i) << values.substr(0, 300);
    const Json::Value message = parsed(text);
    const int word = static_cast<std::int16_t>(first + kPoints - 1);
    EXPECT_EQ(word, std::lround(message["values"]["通道16温度10"].asDouble() * 100));
  }
}

TEST(RoundPayload, QuotesTheDbAsJsonDoes) {
  for (const std::string db : {"site-1", "", "a \"quoted\" one", "back\\slash", "line\nbreak",
                               "tab\there", "\x01", "станция", "/var/lib/tmd"}) {
    const Json::Value message = parsed(collector::round_payload(db, round_from(0)));
    EXPECT_EQ(db, message["db"].asString());
    EXPECT_EQ(1, message["seq"].asInt64());
    EXPECT_EQ(7u, message["data_id"].asUInt());
  }
  EXPECT_NE(std::string::npos,
            collector::round_payload("site-1", round_from(0)).find(",\"db\":\"site-1\","));
}

}  // namespace
