// The Json view of the 160 points and the per-round threshold sweep.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "device/interface.h"
#include "device/kestrel_tmd.h"
#include "device/register_map.h"
#include "unidata/ordered_members.h"

namespace {

constexpr std::size_t kNameBufferSize = 128;

// Names the points of one channel: prefix, 通道, the channel's text, 温度,
// p, the text that "%s通道%s温度<p>" formats to. The pieces are copied, and
// the part before 温度 is put together once per channel: formatting each
// name with snprintf cost a round more than writing the view's 161 members.
class PointNamer {
 public:
  PointNamer(const char* prefix, const char* channel) {
    for (const char* piece : {prefix, kChannelWord, channel}) {
      append(head_, head_length_, piece, std::strlen(piece));
    }
  }

  // Into a buffer cleared first, cut where it ends with one byte kept for
  // the terminator, as snprintf cuts.
  void name(char (&out)[kNameBufferSize], int point) const {
    std::memset(out, 0, sizeof out);
    std::size_t used = 0;
    append(out, used, head_, head_length_);
    append(out, used, kPointTails[point].data(), kPointTails[point].size());
  }

 private:
  static constexpr const char* kChannelWord = "通道";
  static constexpr std::string_view kPointTails[tmd::kPointsPerChannel] = {
      "温度1", "温度2", "温度3", "温度4", "温度5", "温度6", "温度7", "温度8", "温度9", "温度10",
  };

  static void append(char (&out)[kNameBufferSize], std::size_t& used, const char* piece,
                     std::size_t length) {
    const std::size_t copied = std::min(length, sizeof out - 1 - used);
    std::memcpy(out + used, piece, copied);
    used += copied;
  }

  char head_[kNameBufferSize] = {};
  std::size_t head_length_ = 0;
};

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

// Channel c's text is c in decimal, without leading zeros.
constexpr const char* kChannelTexts[tmd::kChannels] = {
    "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16",
};

constexpr const char* kUpdateTimeName = "更新时间";
constexpr int kUpdateTimeSlot = tmd::kPoints;

// Slot of a point in view_members_: channel by channel, point by point.
constexpr int member_slot(int channel, int point) {
  return (channel - 1) * tmd::kPointsPerChannel + point;
}

// A name a refresh writes and its slot. Held in place, off the heap: the
// table is made once, at the first refresh.
struct ViewName {
  char text[kNameBufferSize];
  std::size_t length;
  int slot;

  std::string_view name() const { return {text, length}; }
};

using ViewNames = std::array<ViewName, tmd::kPoints + 1>;

// The names a refresh writes, in the view's own order, each with its slot.
const ViewNames& view_names_in_order() {
  static const ViewNames names = [] {
    ViewNames list{};
    for (int channel = 1; channel <= tmd::kChannels; ++channel) {
      const PointNamer namer("", kChannelTexts[channel - 1]);
      for (int point = 0; point < tmd::kPointsPerChannel; ++point) {
        ViewName& entry = list[member_slot(channel, point)];
        namer.name(entry.text, point);
        entry.length = std::strlen(entry.text);
        entry.slot = member_slot(channel, point);
      }
    }
    std::strcpy(list[kUpdateTimeSlot].text, kUpdateTimeName);
    list[kUpdateTimeSlot].length = std::strlen(kUpdateTimeName);
    list[kUpdateTimeSlot].slot = kUpdateTimeSlot;
    std::sort(list.begin(), list.end(),
              [](const ViewName& a, const ViewName& b) { return a.name() < b.name(); });
    return list;
  }();
  return names;
}

template <typename Visit>
void for_each_channel_block(const KESTREL_TMD_Data_t& record, Visit visit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    char block[tmd::kBlockBytes];
    std::memcpy(block, bytes + tmd::block_offset(channel), sizeof block);
    visit(block, kChannelTexts[channel - 1]);
  }
}

}  // namespace

void KESTREL_TMD::GenJsonData() {
  std::lock_guard<std::mutex> lock(json_mutex_);
  if (last_update_ == json_time_) return;
  json_time_ = last_update_;
  find_view_members();
  for_each_channel_block(data_, [this](char* block, const char* channel) {
    _kestrel_tmd_Temperature(block, "", 0, channel);
  });
  TTime stamp;
  std::memcpy(&stamp, &data_.update_time, sizeof stamp);
  Json::Value* member = view_members_[kUpdateTimeSlot];
  (member != nullptr ? *member : json_data_[kUpdateTimeName]) = update_time_text(stamp);
}

// One walk over the view instead of a look-up per member. Members are never
// removed, and a member added meanwhile leaves the others where they are.
void KESTREL_TMD::find_view_members() {
  unidata::OrderedMembers members(json_data_);
  for (const ViewName& view_name : view_names_in_order()) {
    view_members_[view_name.slot] = members.find(view_name.name());
  }
}

void KESTREL_TMD::_kestrel_tmd_Temperature(char* block, const char* prefix, int,
                                           const char* channel) {
  const PointNamer namer(prefix, channel);
  // The members found are those of the names with prefix "".
  Json::Value* const* found =
      prefix[0] == '\0' ? &view_members_[member_slot(std::atoi(channel), 0)] : nullptr;
  char name[kNameBufferSize];
  for (int point = 0; point < tmd::kPointsPerChannel; ++point) {
    std::int16_t raw;
    std::memcpy(&raw, block + 2 * point, sizeof raw);
    Json::Value* member = found != nullptr ? found[point] : nullptr;
    if (member == nullptr) {
      namer.name(name, point);
      member = &json_data_[name];
    }
    *member = point_value(raw);
  }
}

// This instrument's thresholds are evaluated when the round ends, by the
// collector's batch check and the pass over the mapped points; the sweep
// keeps the per-channel hook's shape and changes nothing.
void KESTREL_TMD::RunCheckThreshold() {
  for_each_channel_block(data_, [this](char* block, const char* channel) {
    _kestrel_tmd_Temperature_alert(block, "", 0, channel);
  });
}

int KESTREL_TMD::_kestrel_tmd_Temperature_alert(char* /*block*/, const char* prefix, int,
                                                const char* channel) {
  const PointNamer namer(prefix, channel);
  char name[kNameBufferSize];
  for (int point = 0; point < tmd::kPointsPerChannel; ++point) namer.name(name, point);
  return tmd::kBlockBytes;
}
