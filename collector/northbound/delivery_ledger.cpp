/*
 * Follows each message from the moment it is handed to the library until its delivery can be
 * written to the history. A sent message is filed under its message id, and its acknowledgement
 * moves it into its device's run of acknowledged seqs or the set of acknowledged outbox ids, which
 * marks_due then gives out. A lost connection takes the send positions back to the first gap, so
 * the caller reads and sends from there again. The class takes no lock, so its callers must not
 * enter it from two threads at once.
 */
#include "collector/northbound/delivery_ledger.h"

#include <algorithm>

namespace collector {
namespace {

// The marks are written back at most this often while acknowledgements
// come: each write shares the history writer's next commit.
constexpr std::chrono::milliseconds kMarksEvery{1000};

}  // namespace

DeliveryLedger::DeliveryLedger(const std::map<std::uint32_t, RoundMark>& marks,
                               std::int64_t max_backlog_rows, bool acked_when_written,
                               Clock::time_point start)
    : max_backlog_rows_(max_backlog_rows),
      acked_when_written_(acked_when_written),
      marks_taken_(start) {
  for (const auto& [data_id, mark] : marks) {
    Device& device = devices_[data_id];
    device.committed = mark;
    device.acked = device.sent = mark.delivered_seq;
    device.dropped = mark.dropped;
  }
}

// A device not known yet gives 0, so the round expected next is seq 1.
std::int64_t DeliveryLedger::last_sent(std::uint32_t data_id) const {
  const auto device = devices_.find(data_id);
  return device == devices_.end() ? 0 : device->second.sent;
}

// The device is brought up to date before track, which may acknowledge the message at once and
// count in_flight down again.
void DeliveryLedger::sent(int mid, const StoredRound& round) {
  Device& device = devices_[round.data_id];
  device.sent = round.seq;
  ++device.in_flight;
  track(mid, {round.data_id, round.seq, true, "round"});
}

void DeliveryLedger::sent(int mid, const OutboxEntry& entry) {
  outbox_sent_ = entry.id;
  track(mid, {entry.data_id, entry.id, false, entry.stream});
}

void DeliveryLedger::track(int mid, const InFlight& item) {
  in_flight_[mid] = item;
  ++figures_.published;
  // The entry must be in in_flight_ by now, or acknowledged would not find it and would keep the
  // id as early once more.
  if (early_acks_.erase(mid) != 0) acknowledged(mid);
}

void DeliveryLedger::sent_untracked(int mid) { early_acks_.erase(mid); }

std::optional<RefusedMessage> DeliveryLedger::refused(int mid) {
  const auto found = in_flight_.find(mid);
  if (found == in_flight_.end()) return std::nullopt;
  ++figures_.refused;
  return RefusedMessage{found->second.data_id, found->second.stream};
}

void DeliveryLedger::acknowledged(int mid) {
  const auto found = in_flight_.find(mid);
  if (found == in_flight_.end()) {
    if (acked_when_written_) early_acks_.insert(mid);
    return;
  }
  // A copy, since the erase below destroys the entry.
  const InFlight item = found->second;
  in_flight_.erase(found);
  ++figures_.acknowledged;
  marks_changed_ = true;
  if (item.round) {
    round_acknowledged(devices_[item.data_id], item.key);
  } else {
    outbox_acked_.insert(item.key);
  }
}

void DeliveryLedger::round_acknowledged(Device& device, std::int64_t seq) {
  --device.in_flight;
  device.acked_ahead.insert(seq);
  // With acked at 5, an acknowledged 7 waits in the set; once 6 comes, both are taken and acked
  // becomes 7. A seq at or below acked is taken out without moving it back.
  while (!device.acked_ahead.empty() && *device.acked_ahead.begin() <= device.acked + 1) {
    device.acked = std::max(device.acked, *device.acked_ahead.begin());
    device.acked_ahead.erase(device.acked_ahead.begin());
  }
}

void DeliveryLedger::connection_lost() {
  // With 12 sent last and 9 and 11 in flight, this ends at 9 and outbox_sent_ becomes 8. With no
  // entry in flight it stays 12.
  std::int64_t first_unacked_entry = outbox_sent_ + 1;
  for (const auto& [mid, item] : in_flight_) {
    if (!item.round) first_unacked_entry = std::min(first_unacked_entry, item.key);
  }
  outbox_sent_ = first_unacked_entry - 1;
  in_flight_.clear();
  early_acks_.clear();
  for (auto& [data_id, device] : devices_) {
    device.sent = device.acked;
    device.acked_ahead.clear();
    device.in_flight = 0;
  }
}

std::optional<PassedOver> DeliveryLedger::bound_backlog(std::uint32_t data_id,
                                                        const RoundMark& mark) {
  Device& device = devices_[data_id];
  if (device.in_flight != 0) return std::nullopt;
  // With last_seq 1000, a bound of 300 and acked 650, keep_from is 700: rounds 651 to 700 are
  // passed over, 50 in all, and 300 remain. A backlog exactly at the bound passes nothing over,
  // but does not end an overflow either.
  const std::int64_t keep_from = mark.last_seq - max_backlog_rows_;
  if (keep_from < device.acked) device.overflowing = false;
  if (keep_from <= device.acked) return std::nullopt;
  const PassedOver passed{device.acked + 1, keep_from, !device.overflowing};
  device.overflowing = true;
  device.acked = device.sent = keep_from;
  device.dropped += passed.count();
  figures_.dropped += passed.count();
  marks_changed_ = true;
  return passed;
}

DeliveredMarks DeliveryLedger::marks_due(Clock::time_point now, bool at_once) {
  if (!marks_changed_ || (!at_once && now - marks_taken_ < kMarksEvery)) return {};
  DeliveredMarks marks;
  for (auto& [data_id, device] : devices_) {
    if (device.acked == device.committed.delivered_seq &&
        device.dropped == device.committed.dropped) {
      continue;
    }
    device.committed.delivered_seq = device.acked;
    device.committed.dropped = device.dropped;
    marks.rounds[data_id] = device.committed;
  }
  marks.outbox_ids.assign(outbox_acked_.begin(), outbox_acked_.end());
  outbox_acked_.clear();
  marks_changed_ = false;
  marks_taken_ = now;
  return marks;
}

}  // namespace collector
