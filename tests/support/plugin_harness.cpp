/*
 * Gives each test a new plug-in device with a recording backend, a frozen clock and a captured
 * std::cout. The tests play the transport: RefreshStatus starts a round, the backend logs the read
 * the device asks for, and answer_reads works out the channel from that address and hands back its
 * words through reply. Each reply is expected to bring the next read, until the last channel ends
 * the round.
 */
#include "tests/support/plugin_harness.h"

#include <dlfcn.h>
#include <json/reader.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "host/smd_sp_device.h"
#include "host_runtime/host_backend.h"
#include "tests/support/fake_clock.h"

namespace harness {

const std::string& plugin_path() {
  static const std::string path = TMD_PLUGIN_PATH;
  return path;
}

GetProvidersFn get_providers() {
  static const GetProvidersFn entry = [] {
    void* library = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto* symbol = dlsym(library, kGetProvidersSymbol);
    if (symbol == nullptr) throw std::runtime_error(dlerror());
    return reinterpret_cast<GetProvidersFn>(symbol);
  }();
  return entry;
}

std::unique_ptr<SPModbus> create_device() {
  auto providers = get_providers()();
  auto* factory = dynamic_cast<SMDSPDeviceProvider*>(providers.at(0).get());
  if (factory == nullptr) throw std::runtime_error("provider is not a serial-device factory");
  return std::unique_ptr<SPModbus>(static_cast<SPModbus*>(factory->create()));
}

// With seed 0, c = 5 and p = 2 give 1000 + 74 + 500 = 1574, while p = 9 gives 1000 + 333 + 500 -
// 3000 = -1167.
Readings distinct_readings(int seed) {
  Readings readings{};
  for (int c = 0; c < kChannels; ++c) {
    for (int p = 0; p < kPoints; ++p) {
      // Every point distinct, a few below zero.
      readings[c][p] =
          static_cast<std::int16_t>(1000 * (c % 4) + 37 * p + 100 * c + seed - (p == 9 ? 3000 : 0));
    }
  }
  return readings;
}

std::int16_t record_point(const std::vector<unsigned char>& record, int channel, int point) {
  std::int16_t value;
  // Channel 2, point 3 lies at 4 + 20 + 4 = 28. The size is not checked, so the record must reach
  // that far.
  std::memcpy(&value, record.data() + 4 + 20 * (channel - 1) + 2 * (point - 1), sizeof value);
  return value;
}

StdoutCapture::StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}

// std::cout must let go of buffer_ before that member is destroyed.
StdoutCapture::~StdoutCapture() { std::cout.rdbuf(previous_); }

std::string StdoutCapture::take() {
  std::string text = buffer_.str();
  buffer_.str({});
  return text;
}

// The clock and the backend are in place before the device exists, so its construction already
// runs under them; output from that construction is not captured.
void DeviceTest::SetUp() {
  fake_clock::set(fake_clock::local(2024, 3, 5, 7, 4, 9));
  host_runtime::install_backend(&host);
  device = create_device();
  out = std::make_unique<StdoutCapture>();
}

void DeviceTest::TearDown() {
  // The device goes first, while its backend and the frozen clock are still there for its
  // destructor.
  device.reset();
  out.reset();
  host_runtime::install_backend(nullptr);
  fake_clock::release();
}

// Passes the device's current tab_, so the words count as the answer to its pending request; they
// must fit in reply_regs_.
int DeviceTest::reply(const std::vector<unsigned short>& words) {
  std::copy(words.begin(), words.end(), device->reply_regs_);
  return device->process_payload(device->tab_, static_cast<unsigned int>(words.size()));
}

void DeviceTest::run_round(const Readings& readings) {
  device->RefreshStatus();
  answer_reads(readings);
}

void DeviceTest::answer_reads(const Readings& readings) {
  for (int answered = 0; answered < kChannels; ++answered) {
    const auto reads = host.calls("read");
    ASSERT_FALSE(reads.empty());
    // Addresses 257 to 512 give channel 1, and 4097 gives (4097 - 1) / 256 = 16.
    const int channel = (reads.back().ints[0] - 1) / 256;
    ASSERT_GE(channel, 1);
    ASSERT_LE(channel, kChannels);
    const auto& block = readings[channel - 1];
    reply(std::vector<unsigned short>(block.begin(), block.end()));
    if (channel == kChannels) return;
  }
}

int DeviceTest::io_control(int code, const std::vector<unsigned char>& input, int capacity,
                           std::vector<unsigned char>& output, int& output_length) {
  if (static_cast<int>(output.size()) < capacity) output.resize(capacity);
  return device->DeviceIoControl(code, input.empty() ? nullptr : input.data(),
                                 static_cast<int>(input.size()), output.data(), capacity,
                                 output_length);
}

std::string DeviceTest::export_view() {
  std::vector<unsigned char> output(1 << 16);
  // Stays -1 if the device sets no length, which the std::max below turns into an empty string.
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

std::vector<unsigned char> DeviceTest::last_record(const std::string& op) const {
  const auto handed = host.calls(op);
  return handed.empty() ? std::vector<unsigned char>{} : handed.back().bytes;
}

std::vector<unsigned char> words_input(const std::vector<unsigned short>& words) {
  std::vector<unsigned char> bytes(words.size() * 2);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

}  // namespace harness
