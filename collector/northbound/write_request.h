// A register write asked for over MQTT, as its request's bytes say it and
// the "commands" configuration allows it: read and judged here without
// touching the line, the history or the clock, so that every refusal is
// decided before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/northbound/config.h"

namespace collector {

// A request is refused above this many bytes, before it is parsed.
constexpr std::size_t kMaxWriteRequestBytes = 1024;
// What code 210 writes at once (Modbus caps a write at 123 registers).
constexpr std::size_t kMaxWriteValues = 123;
// The outbox stream of the results, and its topic's last levels.
constexpr const char* kWriteResultStream = "write/result";

struct WriteRequest {
  // "" when the request has none usable: its refusal then names no id.
  std::string id;
  std::optional<int> address;
  // As given, -32768 to 65535 each.
  std::vector<int> values;
  // "values" (code 210) rather than "value" (code 206).
  bool multiple = false;
  // As given, and in seconds since the epoch.
  std::string time;
  std::int64_t at = 0;
  // 16 hex digits: FNV-1a (64 bits) of the request's canonical form, or
  // of its bytes when it has none.
  std::string digest;
  // Why it is not carried out; "" when it may be.
  std::string refusal;

  bool refused() const { return !refusal.empty(); }
};

// `now`: the board's clock in seconds since the epoch, none while it is
// unset.
WriteRequest read_write_request(const std::string& payload, const MqttCommands& commands,
                                std::optional<std::int64_t> now);
// Why a request stamped `at` is not carried out at `now`; "" when it may
// be. Judged again just before the write, which waits for its line.
std::string time_refusal(std::int64_t at, std::optional<std::int64_t> now, int max_age_s);
// "2027-01-01T08:00:00+08:00", "...:00.250Z": seconds since the epoch;
// none when it is not that form or names no real moment.
std::optional<std::int64_t> iso_time_seconds(const std::string& text);
// The 16-bit word a value is written as: -1 and 65535 are the same.
std::uint16_t register_word(int value);

}  // namespace collector
