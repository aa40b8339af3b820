// The outbox's reads and marks in the history file, made on the history
// writer's thread through its connection: the rounds are delivered from
// the history itself, after each device's delivered mark; the alarms and
// change reports wait in the outbox table until acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collector/history_connection.h"
#include "collector/northbound_payload.h"

namespace collector {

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

// Per data id.
std::map<std::uint32_t, RoundMark> read_round_marks(const HistoryConnection& db);
// At most `most` rounds of the device after seq, in seq order.
std::vector<StoredRound> rounds_after(const HistoryConnection& db, std::uint32_t data_id,
                                      std::int64_t seq, int most);
// At most `most` outbox entries after id, in the order they were kept.
std::vector<OutboxEntry> outbox_after(const HistoryConnection& db, std::int64_t id, int most);

// Entries waiting for an acknowledgement.
std::int64_t outbox_size(const HistoryConnection& db);

struct DeliveredMarks {
  std::map<std::uint32_t, RoundMark> rounds;
  std::vector<std::int64_t> outbox_ids;
  bool empty() const { return rounds.empty() && outbox_ids.empty(); }
};
// Advances the rounds' delivered marks (and counts of dropped rows) and
// removes the acknowledged outbox entries, in the transaction open.
void write_delivered(const HistoryConnection& db, const DeliveredMarks& marks);

}  // namespace collector
