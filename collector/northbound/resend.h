// Publishes a device's stored rounds again, as a consumer that lost them
// asks: each with its own seq, db and payload bytes, on a connection of its
// own under "<client_id>-resend" with the run's user and rights, beside a
// run or without one. Nothing is written to the history: the run's
// delivered marks stay as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/history/reader.h"
#include "collector/northbound/config.h"

namespace collector {

struct ResendRequest {
  std::uint32_t data_id = 0;
  std::int64_t from_seq = 1;
  // None: through the device's last seq when the resend begins.
  std::optional<std::int64_t> to_seq;
};

// A run of seqs, first to last.
struct SeqRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct ResendOutcome {
  std::int64_t published = 0;
  // By the broker under QoS 1; written to the connection under QoS 0.
  std::int64_t acknowledged = 0;
  // Asked for but no longer in the history (passed over and removed).
  std::vector<SeqRange> removed;
  // Asked for beyond the device's last seq.
  std::optional<SeqRange> not_stored;
  std::int64_t last_seq = 0;
  // Why it ended before every round was acknowledged; "" when it did not.
  std::string failure;
};

ResendOutcome resend_rounds(const MqttConfig& config, HistoryReader& history, const std::string& db,
                            const ResendRequest& request, const std::atomic<bool>& stop);

}  // namespace collector
