// Inputs from outside the driver, found by the fuzz targets in fuzz/ or
// seeded there, that once took or could take the collector down.
#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include <string>
#include <vector>

#include "tests/support/device_test.h"
#include "tests/support/temp_dir.h"

namespace {

using harness::DeviceTest;

std::vector<unsigned char> bytes_of(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class DeeplyNestedJsonRequest : public DeviceTest {};

// The Json reader throws, rather than failing, on text nested deeper than its
// limit of 1000; out of DeviceIoControl that ended the collector.
TEST_F(DeeplyNestedJsonRequest, BeyondTheReadersLimitIsRefusedLikeAnyTextThatDoesNotParse) {
  set_mode(3);
  struct Case {
    int code;
    std::string text;
  };
  const Case cases[] = {
      {310, repeated("[", 5000)},
      {320, repeated("{\"a\":", 3000)},
      {310, repeated("[", 1500) + repeated("]", 1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<unsigned char> output(8, 0xAA);
    int length = 77;
    EXPECT_EQ(-1, io_control(c.code, bytes_of(c.text), 8, output, length));
    EXPECT_EQ(77, length);
    EXPECT_EQ(std::vector<unsigned char>(8, 0xAA), output);
  }
  EXPECT_EQ(0u, host.count(CallKind::kIoControl));
  EXPECT_EQ(3u, host.count(CallKind::kOpenPort));
}

TEST_F(DeeplyNestedJsonRequest, WithinTheReadersLimitIsPassedOn) {
  set_mode(3);
  std::vector<unsigned char> output(8);
  int length = 0;
  const std::string text = repeated("[", 900) + repeated("]", 900);
  EXPECT_EQ(0, io_control(310, bytes_of(text), 8, output, length));
  ASSERT_EQ(1u, host.count(CallKind::kIoControl));
  EXPECT_EQ(bytes_of(text), host.calls(CallKind::kIoControl)[0].bytes);
}

class DeeplyNestedModelFile : public DeviceTest {};

// yaml-cpp stops at its own depth limit with an error of its own, which
// InitSetting lets through like any other malformed model file: the device
// stays usable and completes its rounds.
TEST_F(DeeplyNestedModelFile, EndsInitSettingWithTheYamlLibrarysError) {
  const std::string nestings[] = {
      "AI: " + repeated("[", 30000),
      "AI: " + repeated("{a: ", 8000),
      repeated("- ", 15000) + "x\n",
  };
  for (const auto& text : nestings) {
    harness::TempDir workdir(harness::Cwd::kEntered);
    workdir.write("ini/0.yaml", text);
    EXPECT_THROW(init_setting(Json::Value()), YAML::Exception);
  }
  EXPECT_EQ(0u, host.count(CallKind::kInitSetting));
  run_round();
  EXPECT_EQ(1u, host.count(CallKind::kSendSp));
}

}  // namespace
