// Register image of the simulated temperature monitor: 16 channels of 10
// points, one signed register per point in hundredths of a degree, laid out
// as the real instrument's register map. Each sweep (a read that starts at
// channel 1's first register) takes a new measurement: every point drifts a
// little, pulled back towards its channel's level, so values stay plausible
// round after round. Everything follows from the seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/register_map.h"

namespace simulator {

using Temperatures = std::array<std::array<std::int16_t, tmd::kPointsPerChannel>, tmd::kChannels>;

// The generator is written out rather than taken from <random>: its
// sequence, and with it every test's expected temperatures, must not depend
// on the standard library.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [low, high].
  int between(int low, int high);

 private:
  std::uint64_t state_;
};

class InstrumentModel {
 public:
  InstrumentModel(std::uint64_t seed, bool drift);

  // What the instrument shows after the given number of sweeps, without
  // writes: the reference the tests compare stored records against.
  static Temperatures after_sweeps(std::uint64_t seed, int sweeps);

  static bool starts_sweep(int address) { return address == tmd::start_register(1); }

  void start_sweep();
  int sweeps() const { return sweeps_; }
  const Temperatures& temperatures() const { return points_; }

  // Callers check tmd::inside_block first.
  std::vector<std::uint16_t> read(int address, int count) const;
  void write(int address, const std::vector<std::uint16_t>& values);

 private:
  SplitMix64 random_;
  bool drift_;
  int sweeps_ = 0;
  Temperatures levels_{};
  Temperatures points_{};
};

}  // namespace simulator
