// The northbound's ledger of what it sent and what the broker acknowledged,
// driven without a broker: a device's mark advances over a gapless run of
// acknowledgements only, a lost connection sends again from the first
// round and outbox entry not acknowledged, a backlog past its bound is
// passed over and counted (its overflow told once), and the marks are written back at most once a
// second.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "collector/northbound/delivery_ledger.h"
#include "tests/e2e/support/cases.h"

namespace e2e {
namespace {

using collector::DeliveredMarks;
using collector::DeliveryLedger;
using collector::RoundMark;
using Clock = DeliveryLedger::Clock;

constexpr std::uint32_t kDataId = 901;
const Clock::time_point kStart{};
constexpr std::int64_t kNoBound = 1000000;

// A round is sent with its seq as message id, an outbox entry with 100 +
// its id.
void send_round(DeliveryLedger& ledger, std::int64_t seq) {
  collector::StoredRound round;
  round.data_id = kDataId;
  round.seq = seq;
  ledger.sent(static_cast<int>(seq), round);
}
constexpr int entry_mid(std::int64_t id) { return 100 + static_cast<int>(id); }
void send_entry(DeliveryLedger& ledger, std::int64_t id) {
  ledger.sent(entry_mid(id), collector::OutboxEntry{id, kDataId, "alarm", "{}"});
}
void send_rounds(DeliveryLedger& ledger, std::int64_t first, std::int64_t last) {
  for (std::int64_t seq = first; seq <= last; ++seq) send_round(ledger, seq);
}

// The history the marks are written back to.
struct History {
  std::map<std::uint32_t, RoundMark> marks;
  std::set<std::int64_t> removed_entries;

  void write(const DeliveredMarks& delivered) {
    for (const auto& [data_id, mark] : delivered.rounds) marks[data_id] = mark;
    removed_entries.insert(delivered.outbox_ids.begin(), delivered.outbox_ids.end());
  }
  std::int64_t delivered_seq() const {
    return marks.count(kDataId) == 0 ? 0 : marks.at(kDataId).delivered_seq;
  }
};

std::int64_t delivered_after(DeliveryLedger& ledger, History& history) {
  history.write(ledger.marks_due(kStart, true));
  return history.delivered_seq();
}

struct AckCase : NamedCase {
  std::vector<std::int64_t> acked;
  std::int64_t delivered;
};

class AcknowledgedRounds : public ::testing::TestWithParam<AckCase> {};

// Rounds 11 to 15 in flight from a delivered mark of 10; a seq
// acknowledged twice counts once.
TEST_P(AcknowledgedRounds, AdvanceTheMarkOverAGaplessRunOnly) {
  const AckCase& c = GetParam();
  History history;
  history.marks[kDataId] = {15, 10, 0};
  DeliveryLedger ledger(history.marks, kNoBound, false, kStart);
  send_rounds(ledger, 11, 15);
  for (const std::int64_t seq : c.acked) ledger.acknowledged(static_cast<int>(seq));
  const std::set<std::int64_t> distinct(c.acked.begin(), c.acked.end());
  EXPECT_EQ(c.delivered, delivered_after(ledger, history));
  EXPECT_EQ(5 - static_cast<int>(distinct.size()), ledger.in_flight());
  EXPECT_EQ(5, ledger.figures().published);
  EXPECT_EQ(static_cast<long long>(distinct.size()), ledger.figures().acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcknowledgedRounds,
                         ::testing::Values(AckCase{{"None"}, {}, 10},
                                           AckCase{{"InOrder"}, {11, 12, 13, 14, 15}, 15},
                                           AckCase{{"Reversed"}, {15, 14, 13, 12, 11}, 15},
                                           AckCase{{"FirstOneMissing"}, {12, 13, 14, 15}, 10},
                                           AckCase{{"GapInTheMiddle"}, {11, 12, 14, 15}, 12},
                                           AckCase{{"GapFilledLate"}, {12, 14, 11, 13}, 14},
                                           AckCase{{"Twice"}, {11, 11, 12}, 12}),
                         ByName());

struct LostCase : NamedCase {
  // Message ids acknowledged before the connection was lost.
  std::vector<int> acked;
  std::int64_t round_sent_again_after;
  std::int64_t entry_sent_again_after;
};

class LostConnection : public ::testing::TestWithParam<LostCase> {};

// Rounds 1 to 4 and outbox entries 7 to 9 in flight when the connection
// is lost.
TEST_P(LostConnection, SendsAgainFromTheFirstNotAcknowledged) {
  const LostCase& c = GetParam();
  DeliveryLedger ledger({}, kNoBound, false, kStart);
  send_rounds(ledger, 1, 4);
  for (std::int64_t id = 7; id <= 9; ++id) send_entry(ledger, id);
  for (const int mid : c.acked) ledger.acknowledged(mid);
  const long long acknowledged = ledger.figures().acknowledged;
  ledger.connection_lost();
  EXPECT_EQ(0, ledger.in_flight());
  EXPECT_EQ(c.round_sent_again_after, ledger.last_sent(kDataId));
  EXPECT_EQ(c.entry_sent_again_after, ledger.last_sent_entry());
  // An acknowledgement of the old connection's arrives late: it counts for
  // nothing.
  ledger.acknowledged(4);
  ledger.acknowledged(entry_mid(9));
  EXPECT_EQ(acknowledged, ledger.figures().acknowledged);
  // What was acknowledged stays so, and is written back.
  History history;
  EXPECT_EQ(c.round_sent_again_after, delivered_after(ledger, history));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostConnection,
    ::testing::Values(LostCase{{"NothingAcknowledged"}, {}, 0, 6},
                      LostCase{{"APrefixAcknowledged"}, {1, 2}, 2, 6},
                      LostCase{{"PastAGap"}, {1, 3, entry_mid(8)}, 1, 6},
                      LostCase{{"TheFirstEntry"}, {entry_mid(7)}, 0, 7},
                      LostCase{{"EveryEntry"}, {entry_mid(7), entry_mid(8), entry_mid(9)}, 0, 9}),
    ByName());

// An outbox entry acknowledged is removed once, whatever came after it.
TEST(LostConnection, KeepsTheAcknowledgedEntriesToRemove) {
  DeliveryLedger ledger({}, kNoBound, false, kStart);
  for (std::int64_t id = 7; id <= 9; ++id) send_entry(ledger, id);
  ledger.acknowledged(entry_mid(8));
  ledger.connection_lost();
  History history;
  history.write(ledger.marks_due(kStart, true));
  EXPECT_EQ((std::set<std::int64_t>{8}), history.removed_entries);
  EXPECT_TRUE(ledger.marks_due(kStart, true).empty());
}

struct BoundCase : NamedCase {
  RoundMark mark;
  // A round sent and not acknowledged when the bound is applied.
  std::optional<std::int64_t> in_flight;
  std::optional<std::int64_t> first_passed;
  std::int64_t last_passed;
};

class Backlog : public ::testing::TestWithParam<BoundCase> {};

// With max_backlog_rows 10 and 2 rounds passed over by an earlier run.
TEST_P(Backlog, PastItsBoundIsPassedOverAndCounted) {
  const BoundCase& c = GetParam();
  History history;
  history.marks[kDataId] = c.mark;
  DeliveryLedger ledger(history.marks, 10, false, kStart);
  if (c.in_flight) send_round(ledger, *c.in_flight);
  const std::int64_t sent = ledger.last_sent(kDataId);
  const auto passed = ledger.bound_backlog(kDataId, c.mark);
  ASSERT_EQ(c.first_passed.has_value(), passed.has_value());
  history.write(ledger.marks_due(kStart, true));
  if (!passed) {
    EXPECT_EQ(sent, ledger.last_sent(kDataId));
    EXPECT_EQ(0, ledger.figures().dropped);
    EXPECT_EQ(c.mark.dropped, history.marks[kDataId].dropped);
    return;
  }
  EXPECT_EQ(*c.first_passed, passed->first_seq);
  EXPECT_EQ(c.last_passed, passed->last_seq);
  const std::int64_t count = c.last_passed - *c.first_passed + 1;
  EXPECT_EQ(count, passed->count());
  EXPECT_EQ(count, ledger.figures().dropped);
  EXPECT_EQ(c.last_passed, ledger.last_sent(kDataId));
  EXPECT_EQ(c.last_passed, history.marks[kDataId].delivered_seq);
  EXPECT_EQ(2 + count, history.marks[kDataId].dropped);
  // Passed over once: the same backlog asks nothing more.
  EXPECT_FALSE(ledger.bound_backlog(kDataId, c.mark));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Backlog,
    ::testing::Values(BoundCase{{"WithinTheBound"}, {20, 10, 2}, std::nullopt, std::nullopt, 0},
                      BoundCase{{"OverTheBound"}, {20, 5, 2}, std::nullopt, 6, 10},
                      BoundCase{{"OneOver"}, {16, 5, 2}, std::nullopt, 6, 6},
                      BoundCase{{"NothingDeliveredYet"}, {30, 0, 2}, std::nullopt, 1, 20},
                      BoundCase{{"WhileARoundIsInFlight"}, {20, 5, 2}, 6, std::nullopt, 0}),
    ByName());

// An overflow is told once: the rounds passed over while the backlog stays
// at its bound continue it, and one begins again only after the backlog
// was found below the bound.
TEST(Backlog, AnOverflowBeginsOnceUntilTheBacklogIsBelowItsBound) {
  DeliveryLedger ledger({{kDataId, {0, 0, 0}}}, 10, false, kStart);
  const auto bound_at = [&](std::int64_t last_seq) {
    return ledger.bound_backlog(kDataId, RoundMark{last_seq, 0, 0});
  };
  const auto begins = [](const std::optional<collector::PassedOver>& passed) {
    return passed && passed->begins_overflow;
  };
  EXPECT_TRUE(begins(bound_at(12)));
  EXPECT_FALSE(bound_at(12));
  const auto next = bound_at(13);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->begins_overflow);
  EXPECT_EQ(3, next->first_seq);
  send_rounds(ledger, 4, 6);
  for (int seq = 4; seq <= 6; ++seq) ledger.acknowledged(seq);
  EXPECT_FALSE(bound_at(13));
  EXPECT_TRUE(begins(bound_at(17)));
}

struct EarlyAckCase : NamedCase {
  bool acked_when_written;
  // The collector's status is sent with the message id acknowledged.
  bool status_took_the_id;
  int in_flight;
};

class AcknowledgedBeforeSent : public ::testing::TestWithParam<EarlyAckCase> {};

// At QoS 0 the library may call a message delivered inside its publish,
// before the ledger knows it as sent.
TEST_P(AcknowledgedBeforeSent, CountsForTheMessageSentWithItsId) {
  const EarlyAckCase& c = GetParam();
  DeliveryLedger ledger({}, kNoBound, c.acked_when_written, kStart);
  ledger.acknowledged(1);
  if (c.status_took_the_id) ledger.sent_untracked(1);
  send_round(ledger, 1);
  EXPECT_EQ(c.in_flight, ledger.in_flight());
  History history;
  EXPECT_EQ(1 - c.in_flight, delivered_after(ledger, history));
  EXPECT_EQ(1, ledger.figures().published);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcknowledgedBeforeSent,
                         ::testing::Values(EarlyAckCase{{"AtQos0"}, true, false, 0},
                                           EarlyAckCase{{"AtQos1"}, false, false, 1},
                                           EarlyAckCase{{"ByTheStatus"}, true, true, 1}),
                         ByName());

TEST(DeliveredMarks, AreDueAtMostOnceASecondUnlessAtOnce) {
  DeliveryLedger ledger({}, kNoBound, false, kStart);
  send_rounds(ledger, 1, 3);
  ledger.acknowledged(1);
  EXPECT_TRUE(ledger.marks_due(kStart + std::chrono::milliseconds(999), false).empty());
  const DeliveredMarks due = ledger.marks_due(kStart + std::chrono::seconds(1), false);
  ASSERT_EQ(1u, due.rounds.count(kDataId));
  EXPECT_EQ(1, due.rounds.at(kDataId).delivered_seq);
  // Nothing changed since: nothing is due, not even at once.
  EXPECT_TRUE(ledger.marks_due(kStart + std::chrono::seconds(5), true).empty());

  ledger.acknowledged(2);
  EXPECT_TRUE(ledger.marks_due(kStart + std::chrono::milliseconds(1500), false).empty());
  EXPECT_EQ(2, ledger.marks_due(kStart + std::chrono::milliseconds(1500), true)
                   .rounds.at(kDataId)
                   .delivered_seq);
}

}  // namespace
}  // namespace e2e
