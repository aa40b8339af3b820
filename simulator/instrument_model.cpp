/*
 * Produces repeatable temperatures for a simulated instrument from a seed. The constructor draws a
 * level per channel and points around it, sweeps move the points, and read and write exchange them
 * as register words. All draws share one generator, so adding or reordering a draw changes what a
 * seed yields.
 */
#include "simulator/instrument_model.h"

#include <algorithm>

namespace simulator {

std::uint64_t SplitMix64::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Both ends are included: -25 to 25 spans 51 values. low must not exceed high.
int SplitMix64::between(int low, int high) {
  const auto span = static_cast<std::uint64_t>(high - low + 1);
  return low + static_cast<int>(next() % span);
}

namespace {

// Cable joints and busbars run warm; two channels of every instrument sit in
// cold rooms, so each seed has points below zero.
constexpr int kColdChannels = 2;
constexpr int kWarmLow = 1500, kWarmHigh = 5500;
constexpr int kColdLow = -2500, kColdHigh = -500;
// Even the warmest cold level stays below zero: -500 + 250 = -250.
constexpr int kPointSpread = 250;
constexpr int kDriftStep = 25;
// A sixteenth of the distance back to the level per sweep keeps the walk
// within a few degrees of it.
constexpr int kPullBack = 16;
constexpr int kLowest = -4000, kHighest = 12000;

}  // namespace

InstrumentModel::InstrumentModel(std::uint64_t seed, bool drift) : random_(seed), drift_(drift) {
  std::array<bool, tmd::kChannels> cold{};
  // Counts only new channels; drawing the same one twice draws again.
  for (int placed = 0; placed < kColdChannels;) {
    const int channel = random_.between(0, tmd::kChannels - 1);
    if (!cold[channel]) {
      cold[channel] = true;
      ++placed;
    }
  }
  for (int c = 0; c < tmd::kChannels; ++c) {
    const int level =
        cold[c] ? random_.between(kColdLow, kColdHigh) : random_.between(kWarmLow, kWarmHigh);
    for (int p = 0; p < tmd::kPointsPerChannel; ++p) {
      levels_[c][p] =
          static_cast<std::int16_t>(level + random_.between(-kPointSpread, kPointSpread));
      points_[c][p] = levels_[c][p];
    }
  }
}

// Matches a drifting model of the same seed after as many sweeps, provided nothing was written to
// it.
Temperatures InstrumentModel::after_sweeps(std::uint64_t seed, int sweeps) {
  InstrumentModel model(seed, true);
  for (int i = 0; i < sweeps; ++i) model.start_sweep();
  return model.temperatures();
}

void InstrumentModel::start_sweep() {
  ++sweeps_;
  if (!drift_) return;
  for (int c = 0; c < tmd::kChannels; ++c) {
    for (int p = 0; p < tmd::kPointsPerChannel; ++p) {
      const int value = points_[c][p];
      // Point 3000 at level 3160 is pulled by 160 / 16 = 10, then moved by up to 25 either way:
      // 2985 to 3035. Gaps under 16 truncate to no pull.
      const int moved =
          value + (levels_[c][p] - value) / kPullBack + random_.between(-kDriftStep, kDriftStep);
      points_[c][p] = static_cast<std::int16_t>(std::clamp(moved, kLowest, kHighest));
    }
  }
}

namespace {

template <typename Points>
auto& point_at(Points& points, int address) {
  // The address must belong to a point, as the result is dereferenced unchecked. Channels and
  // points count from 1.
  const tmd::PointAddress at = *tmd::point_at(address);
  return points[at.channel - 1][at.point - 1];
}

}  // namespace

std::vector<std::uint16_t> InstrumentModel::read(int address, int count) const {
  std::vector<std::uint16_t> words;
  for (int a = address; a < address + count; ++a) {
    // Negative values travel as two's complement: -500 becomes 65036.
    words.push_back(static_cast<std::uint16_t>(point_at(points_, a)));
  }
  return words;
}

// The levels stay as they were, so drift pulls a written point back.
void InstrumentModel::write(int address, const std::vector<std::uint16_t>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    point_at(points_, address + static_cast<int>(i)) = static_cast<std::int16_t>(values[i]);
  }
}

}  // namespace simulator
