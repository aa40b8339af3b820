// The Json view of the 160 points and the per-round threshold sweep.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "device/kestrel_tmd.h"
#include "device/register_map.h"

namespace {

// Point p of a channel is named with its own literal: prefix, 通道, the
// channel's text, 温度, p.
constexpr const char* kPointNameFormats[tmd::kPointsPerChannel] = {
    "%s通道%s温度1", "%s通道%s温度2", "%s通道%s温度3", "%s通道%s温度4", "%s通道%s温度5",
    "%s通道%s温度6", "%s通道%s温度7", "%s通道%s温度8", "%s通道%s温度9", "%s通道%s温度10",
};

constexpr std::size_t kNameBufferSize = 128;

void format_point_name(char (&name)[kNameBufferSize], int point, const char* prefix,
                       const char* channel) {
  std::memset(name, 0, sizeof name);
  std::snprintf(name, sizeof name, kPointNameFormats[point], prefix, channel);
}

// The collector has always shown the single-precision quotient widened to
// double (2345 -> 23.450000762939453), and stored views are compared
// against it: keep the float step.
double point_value(std::int16_t raw) {
  return static_cast<double>(static_cast<float>(raw) / 100.0f);
}

std::string update_time_text(const TTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
         " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
         std::to_string(t.second);
}

template <typename Visit>
void for_each_channel_block(const KESTREL_TMD_Data_t& record, Visit visit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    char block[tmd::kBlockBytes];
    std::memcpy(block, bytes + tmd::block_offset(channel), sizeof block);
    visit(block, std::to_string(channel));
  }
}

}  // namespace

void KESTREL_TMD::GenJsonData() {
  std::lock_guard<std::mutex> lock(json_mutex_);
  if (last_update_ == json_time_) return;
  json_time_ = last_update_;
  for_each_channel_block(data_, [this](char* block, const std::string& channel) {
    _kestrel_tmd_Temperature(block, "", 0, channel.c_str());
  });
  TTime stamp;
  std::memcpy(&stamp, &data_.update_time, sizeof stamp);
  json_data_["更新时间"] = update_time_text(stamp);
}

void KESTREL_TMD::_kestrel_tmd_Temperature(char* block, const char* prefix, int,
                                           const char* channel) {
  char name[kNameBufferSize];
  for (int point = 0; point < tmd::kPointsPerChannel; ++point) {
    format_point_name(name, point, prefix, channel);
    std::int16_t raw;
    std::memcpy(&raw, block + 2 * point, sizeof raw);
    json_data_[name] = point_value(raw);
  }
}

// This instrument's thresholds are evaluated when the round ends, by the
// collector's batch check and the pass over the mapped points; the sweep
// keeps the per-channel hook's shape and changes nothing.
void KESTREL_TMD::RunCheckThreshold() {
  for_each_channel_block(data_, [this](char* block, const std::string& channel) {
    _kestrel_tmd_Temperature_alert(block, "", 0, channel.c_str());
  });
}

int KESTREL_TMD::_kestrel_tmd_Temperature_alert(char* /*block*/, const char* prefix, int,
                                                const char* channel) {
  char name[kNameBufferSize];
  for (int point = 0; point < tmd::kPointsPerChannel; ++point) {
    format_point_name(name, point, prefix, channel);
  }
  return tmd::kBlockBytes;
}
