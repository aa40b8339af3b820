/*
 * Drives one device against a recording backend and a frozen clock. A round starts with
 * RefreshStatus; answer_reads then takes the latest recorded read, works out its channel and
 * replies with that channel's block, so the recorded calls steer the loop. The other helpers pass
 * control codes and settings to the device, or filter what the backend recorded.
 */
#include "tests/support/device_test.h"

#include <json/reader.h>

#include <cstring>

#include "host_runtime/host_backend.h"
#include "tests/support/fake_clock.h"

namespace harness {

Readings distinct_readings(int seed) {
  Readings readings{};
  // c % 4 repeats from c = 4 on, where 100 * c still shifts the values: with seed 0, point 0 is 0
  // for c = 0 and 400 for c = 4. Point 9 of c = 1 is 1000 + 333 + 100 - 3000 = -1567.
  for (int c = 0; c < kChannels; ++c) {
    for (int p = 0; p < kPoints; ++p) {
      // Every point distinct, a few below zero.
      readings[c][p] =
          static_cast<std::int16_t>(1000 * (c % 4) + 37 * p + 100 * c + seed - (p == 9 ? 3000 : 0));
    }
  }
  return readings;
}

void DeviceTest::SetUp() {
  fake_clock::set(fake_clock::local(2024, 3, 5, 7, 4, 9));
  host_runtime::install_backend(&host);
  device = create_device();
  out = std::make_unique<StdoutCapture>();
}

void DeviceTest::TearDown() {
  // The device goes first, so that its destructor runs with the backend still installed, output
  // captured and the clock frozen.
  device.reset();
  out.reset();
  host_runtime::install_backend(nullptr);
  fake_clock::release();
}

int DeviceTest::reply(const std::vector<unsigned short>& words) {
  std::copy(words.begin(), words.end(), device->reply_regs_);
  return device->process_payload(device->tab_, static_cast<unsigned int>(words.size()));
}

void DeviceTest::run_round(const Readings& readings) {
  device->RefreshStatus();
  answer_reads(readings);
}

void DeviceTest::answer_reads(const Readings& readings) {
  // Each reply has to prompt the next read, since only the latest one is looked at; a round
  // already under way ends early, at the last channel.
  for (int answered = 0; answered < kChannels; ++answered) {
    const auto reads = host.calls(CallKind::kRead);
    ASSERT_FALSE(reads.empty());
    // Addresses 257 to 512 give channel 1, and 513 gives 2.
    const int channel = (reads.back().address - 1) / 256;
    ASSERT_GE(channel, 1);
    ASSERT_LE(channel, kChannels);
    const auto& block = readings[channel - 1];
    reply(std::vector<unsigned short>(block.begin(), block.end()));
    if (channel == kChannels) return;
  }
}

int DeviceTest::io_control(int code, const std::vector<unsigned char>& input, int capacity,
                           std::vector<unsigned char>& output, int& output_length) {
  // The buffer only grows, so the valid bytes are told by output_length, not by output.size().
  if (static_cast<int>(output.size()) < capacity) output.resize(capacity);
  return device->DeviceIoControl(code, input.empty() ? nullptr : input.data(),
                                 static_cast<int>(input.size()), output.data(), capacity,
                                 output_length);
}

std::int32_t DeviceTest::write_result() {
  std::vector<unsigned char> output(4);
  int length = 0;
  io_control(802, {}, 4, output, length);
  std::int32_t result;
  std::memcpy(&result, output.data(), sizeof result);
  return result;
}

std::string DeviceTest::export_view() {
  std::vector<unsigned char> output(1 << 16);
  // If the call leaves length unset, -1 yields an empty string.
  int length = -1;
  EXPECT_EQ(0, io_control(801, {}, static_cast<int>(output.size()), output, length));
  return std::string(output.begin(), output.begin() + std::max(length, 0));
}

Json::Value DeviceTest::export_view_json() {
  Json::Value view;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(export_view(), view));
  return view;
}

void DeviceTest::init_setting(const Json::Value& settings) { device->InitSetting(settings); }

void DeviceTest::set_mode(int mode) {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = mode;
  init_setting(settings);
}

std::vector<unsigned char> DeviceTest::last_record(CallKind kind) const {
  const auto handed = host.calls(kind);
  return handed.empty() ? std::vector<unsigned char>{} : handed.back().bytes;
}

std::vector<CallKind> DeviceTest::round_end_kinds() const {
  std::vector<CallKind> kinds;
  for (const CallKind kind : host.kinds()) {
    if (kind != CallKind::kRead && kind != CallKind::kRefreshStatus) kinds.push_back(kind);
  }
  return kinds;
}

std::vector<unsigned char> words_input(const std::vector<unsigned short>& words) {
  std::vector<unsigned char> bytes(words.size() * 2);
  // Keeps the host's byte order: 0x0102 becomes 02 01 on a little-endian machine.
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

}  // namespace harness
