// The outbox's reads and marks in the history file, made on the history
// writer's thread through its connection: the rounds are delivered from
// the history itself, after each device's delivered mark; the alarms and
// change reports wait in the outbox table until acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collector/history/connection.h"
#include "collector/history/rows.h"

namespace collector {

// Per data id.
std::map<std::uint32_t, RoundMark> read_round_marks(const HistoryConnection& db);
// At most `most` rounds of the device after seq, in seq order.
std::vector<StoredRound> rounds_after(const HistoryConnection& db, std::uint32_t data_id,
                                      std::int64_t seq, int most);
// At most `most` outbox entries after id, in the order they were kept.
std::vector<OutboxEntry> outbox_after(const HistoryConnection& db, std::int64_t id, int most);

// Every device's backlog, by data id, as the marks last committed say.
std::vector<DeviceBacklog> read_backlog(const HistoryConnection& db);

// Entries waiting for an acknowledgement.
std::int64_t outbox_size(const HistoryConnection& db);

// Advances the rounds' delivered marks (and counts of dropped rows) and
// removes the acknowledged outbox entries, in the transaction open.
void write_delivered(const HistoryConnection& db, const DeliveredMarks& marks);

// A device's delivered mark never points below its oldest row: what lies
// between was removed, and is counted in its dropped.
void raise_marks_to_oldest_rows(const HistoryConnection& db);

}  // namespace collector
