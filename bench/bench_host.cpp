/*
 * Plays the collector for a device object: builds its settings and model files, then drives poll
 * rounds by writing register values straight into the device's reply buffer. Signal ids, signal
 * names and point names derive from one zero-based index, which ties model files and report
 * settings to the same points. The clock is shared by the whole process, so it must be started
 * before report settings are stamped or rounds polled.
 */
#include "bench/bench_host.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "device/kestrel_tmd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/plugin_loader.h"

namespace bench {
namespace {

std::string signal_name(int index) { return "温度测点" + std::to_string(index + 1); }

std::string model_value(int index) { return signal_id(index) + "," + signal_name(index); }

}  // namespace

std::unique_ptr<SPModbus> create_device(std::uint32_t data_id) {
  auto device = harness::create_device();
  device->data_id_ = data_id;
  return device;
}

KESTREL_TMD& as_driver(SPModbus& device) { return static_cast<KESTREL_TMD&>(device); }

// Only the parity of set matters. The largest value, at c = 15, p = 9 and an odd set, is 2000 +
// 333 + 615 + 100 = 3048, well within int16.
Readings readings(int set) {
  Readings values{};
  for (int c = 0; c < tmd::kChannels; ++c) {
    for (int p = 0; p < tmd::kPointsPerChannel; ++p) {
      values[c][p] = static_cast<std::int16_t>(2000 + 37 * p + 41 * c + 100 * (set % 2));
    }
  }
  return values;
}

void poll_round(SPModbus& device, const Readings& values) {
  device.RefreshStatus();
  for (int reply = 0; reply < tmd::kChannels; ++reply) {
    // The tag is read afresh for each reply, so the block follows the channel the device waits for
    // and not the loop counter. Channels count from 1, the array from 0.
    const auto& block = values[tmd::channel_of_tag(device.tab_) - 1];
    std::copy(block.begin(), block.end(), device.reply_regs_);
    device.process_payload(device.tab_, tmd::kPointsPerChannel);
  }
}

void start_clock() {
  fake_clock::use_test_zone();
  fake_clock::set(fake_clock::local(2024, 3, 5, 7, 4, 9));
}

void advance_clock() { fake_clock::advance(1); }

std::string point_name(int index) {
  // With 10 points a channel, index 25 is channel 3, point 6.
  const int channel = index / tmd::kPointsPerChannel + 1;
  const int point = index % tmd::kPointsPerChannel + 1;
  return tmd::point_name(channel, point);
}

std::string signal_id(int index) {
  char id[16];
  std::snprintf(id, sizeof id, "120%07d", index + 1);
  return id;
}

Json::Value mode_settings(int mode) {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = mode;
  return settings;
}

Json::Value threshold_settings(int entries) {
  Json::Value settings = mode_settings(kThresholdSettingMode);
  Json::Value& thresholds = settings["thresholdSetting"];
  for (int i = 0; i < entries; ++i) {
    Json::Value& entry = thresholds[signal_id(i)];
    entry["SignalName"] = signal_name(i);
    entry["NMAlarmID"] = 7000 + i;
    entry["ID"] = signal_id(i);
    entry["SignalNumber"] = i % 10 + 1;
  }
  return settings;
}

void fill_report_settings(SPModbus& device, int signals) {
  for (int i = 0; i < signals; ++i) {
    SMDVDevice::BAOSetting setting;
    setting.abs_enable = true;
    setting.abs_band = 0.5f;
    setting.period_enable = true;
    setting.period_minutes = 15.0f;
    setting.last_report_time = static_cast<std::uint32_t>(std::time(nullptr));
    device.bao_settings_[signal_id(i)] = setting;
  }
}

ModelDirectory::ModelDirectory() { std::filesystem::create_directory(directory_.file("ini")); }

void ModelDirectory::write_yaml(const std::string& stem, int points) {
  std::string text = "AI:\n";
  for (int i = 0; i < points; ++i) {
    text += "  " + point_name(i) + ": \"" + model_value(i) + "\"\n";
  }
  directory_.write("ini/" + stem + ".yaml", text);
}

void ModelDirectory::write_ini(const std::string& stem, int points) {
  std::string text = "[AI]\n";
  for (int i = 0; i < points; ++i) text += point_name(i) + "=" + model_value(i) + "\n";
  directory_.write("ini/" + stem + ".ini", text);
}

// The model file is written before the device is created and configured; with mapped at 0 there is
// none. The first round uses the odd set, so a next round with an even set changes every point.
std::unique_ptr<PolledDevice> polled_device(std::uint32_t data_id, int mode, int mapped) {
  auto polled = std::make_unique<PolledDevice>();
  if (mapped > 0) polled->models.write_yaml(std::to_string(data_id), mapped);
  polled->device = create_device(data_id);
  polled->device->InitSetting(mode_settings(mode));
  fill_report_settings(*polled->device, kPoints);
  advance_clock();
  poll_round(*polled->device, readings(1));
  return polled;
}

QuietHost::QuietHost() {
  start_clock();
  host_runtime::install_backend(&backend_);
}

// backend_ dies with this object, so the runtime must let go of it first.
QuietHost::~QuietHost() { host_runtime::install_backend(nullptr); }

}  // namespace bench
