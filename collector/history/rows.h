// What the history hands its readers and takes back from the northbound:
// a stored round, each device's round marks, an outbox entry and the
// marks of what the broker acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collector/common/record.h"

namespace collector {

struct StoredRound {
  std::uint32_t data_id = 0;
  std::int64_t seq = 0;
  // As the history keeps it: 2024-03-05 07:04:09, local time.
  std::string saved_at;
  // Seconds east of UTC when the row was stored.
  long utc_offset = 0;
  RecordBytes record;
};

struct RoundMark {
  std::int64_t last_seq = 0;
  std::int64_t delivered_seq = 0;
  std::int64_t dropped = 0;
};

struct OutboxEntry {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  // "alarm", "report"
  std::string stream;
  std::string payload;
};

// What waits for the broker of one device: its rounds after the delivered
// mark, and its outbox entries by stream.
struct DeviceBacklog {
  std::uint32_t data_id = 0;
  std::int64_t rounds = 0;
  std::map<std::string, std::int64_t> entries;
  // When the oldest undelivered round was stored, in seconds since the
  // epoch; 0 while none waits.
  std::int64_t oldest_round_at = 0;
};

struct DeliveredMarks {
  std::map<std::uint32_t, RoundMark> rounds;
  std::vector<std::int64_t> outbox_ids;
  bool empty() const { return rounds.empty() && outbox_ids.empty(); }
};
}  // namespace collector
