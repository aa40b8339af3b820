// What the northbound has sent and what the broker has acknowledged: the
// messages in flight by message id, each device's rounds sent and
// acknowledged, the acknowledged outbox entries, the rounds passed over
// past max_backlog_rows, and the marks to write back to the history. A
// device's delivered mark advances over the seqs acknowledged without a
// gap only, so that a collector stopped at any point sends again from its
// mark and loses nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "collector/history/rows.h"

namespace collector {

// What a run's publishing did, for its closing event.
struct DeliveryFigures {
  long long published = 0;
  long long acknowledged = 0;
  long long dropped = 0;
  // Rounds and outbox entries stored and not yet acknowledged at the end.
  long long pending = 0;
  // Answered with a failure's reason code (MQTT 5), each time it was.
  long long refused = 0;
};

// A message of the ledger's the broker refused: its device and stream.
struct RefusedMessage {
  std::uint32_t data_id = 0;
  std::string stream;
};

// A device's oldest rounds not delivered, passed over at once.
struct PassedOver {
  std::int64_t first_seq = 0;
  std::int64_t last_seq = 0;
  // The backlog was within the bound before: an overflow begins, which is
  // told once however many rounds it passes over after this.
  bool begins_overflow = false;
  std::int64_t count() const { return last_seq - first_seq + 1; }
};

class DeliveryLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // From each device's marks as the history holds them at the start. With
  // acked_when_written (QoS 0) a message counts as delivered once written,
  // which may be inside the library's publish, before it is known as sent.
  DeliveryLedger(const std::map<std::uint32_t, RoundMark>& marks, std::int64_t max_backlog_rows,
                 bool acked_when_written, Clock::time_point start);

  // The device's last round sent, acknowledged or passed over: the next
  // one to send follows it.
  std::int64_t last_sent(std::uint32_t data_id) const;
  std::int64_t last_sent_entry() const { return outbox_sent_; }
  int in_flight() const { return static_cast<int>(in_flight_.size()); }

  void sent(int mid, const StoredRound& round);
  void sent(int mid, const OutboxEntry& entry);
  // A message the ledger does not keep (the collector's status): an
  // acknowledgement that came for it at once is not kept for another.
  void sent_untracked(int mid);
  void acknowledged(int mid);
  // Counted, and left unacknowledged for the next connection to send
  // again; none for a message the ledger does not keep.
  std::optional<RefusedMessage> refused(int mid);
  // What was in flight is sent again on the next connection, from the
  // first round and the first outbox entry not acknowledged.
  void connection_lost();

  // Past max_backlog_rows the oldest of the device's rounds not yet
  // acknowledged are passed over and counted; only while none of its
  // rounds is in flight. The overflow lasts until the backlog is found
  // below the bound again.
  std::optional<PassedOver> bound_backlog(std::uint32_t data_id, const RoundMark& mark);

  // The marks that changed since they were last taken, at most once a
  // second unless at_once; empty when none is due.
  DeliveredMarks marks_due(Clock::time_point now, bool at_once);

  const DeliveryFigures& figures() const { return figures_; }

 private:
  struct InFlight {
    std::uint32_t data_id = 0;
    // A round's seq, or an outbox entry's id.
    std::int64_t key = 0;
    bool round = true;
    std::string stream;
  };
  struct Device {
    RoundMark committed;
    // The acknowledged seqs follow without a gap up to here.
    std::int64_t acked = 0;
    std::set<std::int64_t> acked_ahead;
    std::int64_t sent = 0;
    std::int64_t dropped = 0;
    int in_flight = 0;
    bool overflowing = false;
  };

  void track(int mid, const InFlight& item);
  void round_acknowledged(Device& device, std::int64_t seq);

  std::int64_t max_backlog_rows_;
  bool acked_when_written_;
  std::map<std::uint32_t, Device> devices_;
  std::map<int, InFlight> in_flight_;
  std::set<int> early_acks_;
  std::int64_t outbox_sent_ = 0;
  std::set<std::int64_t> outbox_acked_;
  bool marks_changed_ = false;
  Clock::time_point marks_taken_;
  DeliveryFigures figures_;
};

}  // namespace collector
