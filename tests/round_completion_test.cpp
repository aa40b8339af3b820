// What a completed round does: stamp, hand-over, reset, the threshold hook,
// the view refresh in model-file mode, the batch evaluation and history.
#include <gtest/gtest.h>

#include <vector>

#include "device/kestrel_tmd.h"
#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"

namespace {

using harness::DeviceTest;

class RoundCompletion : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The last minute of the year, so a stamp with a wrong field would be far off.
    fake_clock::set(fake_clock::local(2024, 12, 31, 23, 59, 5));
  }

  // Drops what the change of mode printed and called, so the tests see the round alone.
  void select_mode(int mode) {
    set_mode(mode);
    out->take();
    host.clear();
  }
};

TEST_F(RoundCompletion, ModelFileModePrintsItsLinesInOrder) {
  run_round();
  EXPECT_EQ("before enable yaml\nafter enable yaml\nrvSize is 0\n", out->take());
  // The record is handed over before the reset, and the rules are evaluated before the history
  // entry is made.
  EXPECT_EQ((std::vector<CallKind>{CallKind::kSendSp, CallKind::kReset, CallKind::kBatch,
                                   CallKind::kHistory}),
            round_end_kinds());
}

TEST_F(RoundCompletion, OtherModesPrintOnlyTheRuleCount) {
  // Mode 1 is the model-file mode. The others in this list behave alike, whether or not they have
  // a meaning of their own.
  for (int mode : {0, 2, 3, 7}) {
    select_mode(mode);
    run_round();
    EXPECT_EQ("rvSize is 0\n", out->take()) << "mode " << mode;
    EXPECT_EQ((std::vector<CallKind>{CallKind::kSendSp, CallKind::kReset, CallKind::kBatch,
                                     CallKind::kHistory}),
              round_end_kinds())
        << "mode " << mode;
  }
}

// In model-file mode the round end builds the view, so a record changed
// afterwards does not reach it; in other modes the first export builds it.
TEST_F(RoundCompletion, OnlyModelFileModeRefreshesTheViewAtRoundEnd) {
  for (int mode : {1, 2}) {
    select_mode(mode);
    fake_clock::advance(10);
    auto readings = harness::distinct_readings();
    readings[0][0] = 1111;
    run_round(readings);
    // Puts the tag back to channel 1, so the reply changes the stored points without ending a
    // round.
    device->tab_ = 11;
    reply({2222, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Points are in hundredths. 1111 gives 11.11 as a float, which is 11.109999656677246 once
    // widened to double, so the comparison can be exact. In mode 2 the view is built at export and
    // shows the later 2222.
    const double expected = mode == 1 ? 11.109999656677246 : 22.219999313354492;
    EXPECT_EQ(expected, export_view_json()["通道1温度1"].asDouble()) << "mode " << mode;
  }
}

TEST_F(RoundCompletion, QueuedRulesAreCountedEvaluatedAndCleared) {
  device->RefreshStatus();
  // The rules are queued while the round is under way, and the replies below then complete it.
  device->rule_values_.resize(3);
  answer_reads(harness::distinct_readings());
  EXPECT_EQ("before enable yaml\nafter enable yaml\nrvSize is 3\n", out->take());
  const auto batch = host.calls(CallKind::kBatch);
  ASSERT_EQ(1u, batch.size());
  // The batch call saw three rules, yet the list is empty afterwards, so clearing has to follow
  // the evaluation.
  EXPECT_EQ(3u, batch[0].rule_count);
  EXPECT_TRUE(device->rule_values_.empty());
  EXPECT_EQ(1, device->round_ok_);
}

TEST_F(RoundCompletion, AlarmFlagDescribesTheLastBatchOnly) {
  host.batch_result = true;
  run_round();
  EXPECT_TRUE(device->alarm_flag_);
  // The flag is still up from the first round, so the second one has to take it down itself.
  host.batch_result = false;
  run_round();
  EXPECT_FALSE(device->alarm_flag_);
}

TEST_F(RoundCompletion, RoundsInTheSameSecondCarryTheSameStamp) {
  run_round();
  const auto first = last_record();
  const auto first_time = device->last_update_;
  run_round();
  EXPECT_EQ(first_time, device->last_update_);
  // Stamps count whole seconds, so with an unmoved clock and equal readings the two records match
  // in full.
  EXPECT_EQ(first, last_record());
  EXPECT_TRUE(device->data_ready_);
}

// The per-channel threshold hook leaves every mode's device as it was.
TEST_F(RoundCompletion, ThresholdSweepHasNoEffect) {
  using Template = UniDataDevice<KESTREL_TMD_Data_t, SPModbus, tmd::kDataTypeId>;
  for (int mode : {0, 1, 2, 3, 7}) {
    select_mode(mode);
    run_round();
    const auto record = last_record();
    const std::string view = export_view();
    // Two queued rules and a raised flag serve as markers that a sweep evaluating anything would
    // be likely to disturb.
    device->rule_values_.resize(2);
    device->alarm_flag_ = true;
    out->take();
    host.clear();

    static_cast<Template*>(device.get())->RunCheckThreshold();

    EXPECT_EQ("", out->take()) << "mode " << mode;
    EXPECT_TRUE(host.calls().empty()) << "mode " << mode;
    EXPECT_EQ(2u, device->rule_values_.size());
    EXPECT_TRUE(device->alarm_flag_);
    EXPECT_EQ(view, export_view());
    device->rule_values_.clear();
    // Hands the record over again, the way to compare its bytes with those from before the sweep.
    // The queued rules are removed first.
    device->RoundDone();
    EXPECT_EQ(record, last_record()) << "mode " << mode;
  }
}

}  // namespace
