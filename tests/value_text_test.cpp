// The report lines' values: the driver writes them in the stream's default
// float format without going through the stream's formatter, and must give
// the same bytes for every value a point can hold; a host that changed the
// stream's format gets that format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kPoints = harness::kChannels * harness::kPoints;

// Every point mapped, in channel order, to a signal id of ten characters.
std::string model_mapping_every_point() {
  std::string yaml = "AI:\n";
  for (int c = 1; c <= harness::kChannels; ++c) {
    for (int p = 1; p <= harness::kPoints; ++p) {
      yaml += "  通道" + std::to_string(c) + "温度" + std::to_string(p) + ": \"SIG" +
              std::to_string(1000000 + c * 100 + p) + ",N\"\n";
    }
  }
  return yaml;
}

// The values of the round's "aoS:" lines, in the order printed.
std::vector<std::string> printed_values(const std::string& output) {
  std::vector<std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("aoS:", 0) != 0) continue;
    values.push_back(line.substr(line.find(" value:") + 7));
  }
  return values;
}

// The point's value as the view holds it: the single-precision quotient.
float degrees(std::int16_t raw) { return static_cast<float>(raw) / 100.0f; }

class ValueText : public harness::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    workdir_.write("ini/kestrel_tmd.yaml", model_mapping_every_point());
    device->InitSetting(Json::Value());
    out->take();
  }

  // A mapped round whose points read the given raw values (channel by
  // channel, the map's order), and the values its report lines show, in
  // the map's key order.
  std::vector<std::string> round_showing(const std::vector<std::int16_t>& raws) {
    harness::Readings readings{};
    for (std::size_t i = 0; i < raws.size(); ++i) {
      readings[i / harness::kPoints][i % harness::kPoints] = raws[i];
    }
    fake_clock::advance(1);
    host.clear();
    run_round(readings);
    return printed_values(out->take());
  }

  // What the stream itself makes of the same values, in the same order:
  // the map's keys sort as text, so the order is that of the names.
  static std::vector<std::string> stream_texts(const std::vector<std::int16_t>& raws,
                                               std::ostream& format) {
    std::vector<std::pair<std::string, std::string>> named;
    for (std::size_t i = 0; i < raws.size(); ++i) {
      std::ostringstream text;
      text.copyfmt(format);
      text << degrees(raws[i]);
      named.emplace_back("通道" + std::to_string(i / harness::kPoints + 1) + "温度" +
                             std::to_string(i % harness::kPoints + 1),
                         text.str());
    }
    std::sort(named.begin(), named.end());
    std::vector<std::string> texts;
    for (const auto& entry : named) texts.push_back(entry.second);
    return texts;
  }

  harness::TempDir workdir_{harness::Cwd::kEntered};
};

TEST_F(ValueText, EveryRawValueIsWrittenAsTheDefaultStreamWritesIt) {
  std::ostringstream default_format;
  int mismatches = 0;
  for (int first = -32768; first <= 32767; first += kPoints) {
    std::vector<std::int16_t> raws;
    for (int raw = first; raw < first + kPoints; ++raw) {
      raws.push_back(static_cast<std::int16_t>(raw <= 32767 ? raw : 0));
    }
    const auto shown = round_showing(raws);
    const auto expected = stream_texts(raws, default_format);
    ASSERT_EQ(expected.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i] == expected[i]) continue;
      ADD_FAILURE() << "shown " << shown[i] << ", the stream writes " << expected[i];
      if (++mismatches == 10) return;
    }
  }
}

// A decimal comma, for the case of a host that set a locale of its own.
struct DecimalComma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST_F(ValueText, AHostThatChangedTheStreamsFormatGetsItsFormat) {
  const std::vector<std::int16_t> raws(kPoints, 1234);
  struct Change {
    const char* what;
    void (*apply)(std::ostream&);
    const char* shown;
  };
  const Change changes[] = {
      {"precision", [](std::ostream& s) { s.precision(2); }, "12"},
      {"fixed notation", [](std::ostream& s) { s.setf(std::ios::fixed, std::ios::floatfield); },
       "12.340000"},
      {"sign shown", [](std::ostream& s) { s.setf(std::ios::showpos); }, "+12.34"},
      {"scientific notation",
       [](std::ostream& s) { s.setf(std::ios::scientific, std::ios::floatfield); }, "1.234000e+01"},
      {"locale",
       [](std::ostream& s) { s.imbue(std::locale(std::locale::classic(), new DecimalComma)); },
       "12,34"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    std::ios saved(nullptr);
    saved.copyfmt(std::cout);
    change.apply(std::cout);
    const auto shown = round_showing(raws);
    std::cout.copyfmt(saved);
    ASSERT_EQ(static_cast<std::size_t>(kPoints), shown.size());
    EXPECT_EQ(change.shown, shown.front());
  }
  // And back to the default.
  EXPECT_EQ("12.34", round_showing(raws).front());
}

}  // namespace
