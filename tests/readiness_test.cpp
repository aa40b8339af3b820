// Readiness, value queries and the cache restore.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/vdevice_interface.h"
#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"

namespace {

using harness::DeviceTest;

// Turns the out_of_range text of a value query into a return value, so the tests can compare it.
// Other exception types pass through and fail the test.
std::string query_message(const SPModbus& device, unsigned int id = 1,
                          const std::string& name = "通道1温度1") {
  try {
    device.Get_Value(id, name);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a query that does not throw fails its comparison.
  return "returned a value";
}

class Readiness : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Set after the base fixture's own setup. The date is a year later than the stamp in
    // cached_record, which makes a restored stamp easy to tell from a new one.
    fake_clock::set(fake_clock::local(2025, 6, 1, 12, 0, 0));
  }

  // A stored record: data id 77, the given first point, a year-old stamp.
  std::vector<unsigned char> cached_record(std::int16_t first_point) {
    std::vector<unsigned char> record(331, 0);
    const std::uint32_t data_id = 77;
    std::memcpy(record.data(), &data_id, 4);
    std::memcpy(record.data() + 4, &first_point, 2);
    // Offset 5 + 318 = 323 is the high byte of the last point, which becomes 0x7f00. A copy that
    // stops short of the end would lose it.
    record[5 + 2 * 159] = 0x7f;
    const unsigned char stamp[7] = {2024 & 0xff, 2024 >> 8, 6, 1, 12, 0, 0};
    std::memcpy(record.data() + 324, stamp, 7);
    return record;
  }
};

TEST_F(Readiness, ValueQueriesSayWhyTheyFail) {
  EXPECT_EQ("数据未就绪", query_message(*device));
  run_round();
  struct Case {
    long elapsed;
    const char* message;
  };
  // The messages mean "variable not supported" and "data timed out"; before the first round it is
  // "data not ready". Data counts as fresh up to and including 60 seconds, and also when the clock
  // has been set back. Even then the query throws, since no variable is supported.
  const Case cases[] = {{0, "不支持变量"},
                        {60, "不支持变量"},
                        {61, "数据已超时"},
                        {3600, "数据已超时"},
                        {-30, "不支持变量"}};
  const auto completed = std::time(nullptr);
  for (const auto& c : cases) {
    fake_clock::set(completed + c.elapsed);
    EXPECT_EQ(c.message, query_message(*device)) << c.elapsed << " s after the round";
    EXPECT_EQ(c.message, query_message(*device, 0, "")) << "any id and name";
  }
}

TEST(InterfaceDefaults, ValueQueryIsNeverReadyAndStringCacheForwards) {
  struct Probe : VDeviceInterface {
    // This override would hide the string form of LoadFromCache, so the using-declaration after it
    // brings that form back for the call below.
    int LoadFromCache(const unsigned char* data, int length) override {
      seen.assign(data, data + length);
      return 5;
    }
    using VDeviceInterface::LoadFromCache;
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    void RoundDone() override {}
    std::vector<unsigned char> seen;
  } probe;
  // Larger than the highest signed 32-bit number, so a signed step on the way would show.
  probe.data_id_ = 4000000000u;
  probe.use_controller_db_ = true;
  EXPECT_THROW(
      {
        try {
          probe.Get_Value(1, "x");
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ("数据未就绪", e.what());
          // Passing the exception on lets the outer macro check its type after the text has been
          // checked here.
          throw;
        }
      },
      std::out_of_range);
  // The length is given because a string built from the literal alone would end at the zero byte.
  // The 5 is the probe's own result, handed back unchanged.
  EXPECT_EQ(5, probe.LoadFromCache(std::string("a\0b", 3)));
  EXPECT_EQ((std::vector<unsigned char>{'a', 0, 'b'}), probe.seen);
  EXPECT_EQ(4000000000u, probe.DataId());
  EXPECT_TRUE(probe.UseControllerDb());
}

TEST_F(Readiness, CacheRestoreTakesOnlyAWholeRecord) {
  // One byte less and one byte more than the 331 of a record, two records in a row, and almost
  // nothing.
  for (std::size_t size : {0u, 1u, 330u, 332u, 662u}) {
    auto record = cached_record(-500);
    // Cuts the record short or fills it up with 0x55, depending on the size.
    record.resize(size, 0x55);
    EXPECT_EQ(0, device->LoadFromCache(record.data(), static_cast<int>(record.size()))) << size;
    EXPECT_EQ(0, device->LoadFromCache(std::string(record.begin(), record.end()))) << size;
  }
  EXPECT_TRUE(host.calls().empty());
  EXPECT_FALSE(device->data_ready_);
  EXPECT_EQ("", out->take());
  EXPECT_EQ("数据未就绪", query_message(*device));
}

TEST_F(Readiness, RestoredRecordCompletesARoundStampedNow) {
  // Differs from the 77 inside the record. The restored record is handed over with its own 77,
  // while DataId goes on answering 12.
  device->data_id_ = 12;
  const auto record = cached_record(-500);
  EXPECT_EQ(1, device->LoadFromCache(record.data(), static_cast<int>(record.size())));
  EXPECT_TRUE(device->data_ready_);
  EXPECT_EQ("不支持变量", query_message(*device));
  ASSERT_EQ(1u, host.count(CallKind::kSendSp));
  ASSERT_EQ(1u, host.count(CallKind::kHistory));
  const auto handed = last_record();
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 324, handed.begin()))
      << "the restored data id and points are handed over as they were";
  const std::vector<unsigned char> stamp(handed.begin() + 324, handed.end());
  EXPECT_EQ((std::vector<unsigned char>{2025 & 0xff, 2025 >> 8, 6, 1, 12, 0, 0}), stamp);
  EXPECT_EQ(12u, device->DataId());
  // These are the lines of an ordinary round end in model-file mode, so the restore takes the same
  // path.
  EXPECT_EQ("before enable yaml\nafter enable yaml\nrvSize is 0\n", out->take());
}

TEST_F(Readiness, StringFormCarriesZeroBytes) {
  const auto record = cached_record(0);
  // Makes sure that the record has a zero byte among its points; a string handled as C text would
  // be cut off well before its end.
  ASSERT_EQ(0, record[4]);
  EXPECT_EQ(1, device->LoadFromCache(std::string(record.begin(), record.end())));
  const auto handed = last_record();
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + 324, handed.begin()));
}

TEST_F(Readiness, PlainQueriesAnswerFromTheFrameworkMembers) {
  EXPECT_EQ("kestrel_tmd", device->DeviceType());
  device->data_id_ = 4294967295u;
  EXPECT_EQ(4294967295u, device->DataId());
  EXPECT_FALSE(device->UseControllerDb());
  device->use_controller_db_ = true;
  EXPECT_TRUE(device->UseControllerDb());
}

}  // namespace
