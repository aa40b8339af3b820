// The collector's threading, compressed: the transport's thread completes
// poll rounds in model-file mode with all 160 points mapped, while other host
// threads export the view, ask for its address, write a register, pass codes
// on and query values. Run under ThreadSanitizer by ./tmd test, where any
// race that sanitize/tsan.supp does not account for ends the test.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_runtime/host_backend.h"
#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRounds = 120;
constexpr int kRequestThreads = 4;
// Each request thread issues one request for every kRepliesPerRequest replies.
constexpr int kRepliesPerRequest = 4;
constexpr int kRequestsPerThread = kRounds * harness::kChannels / kRepliesPerRequest;
// Only the first request thread writes, once every so many requests: each
// write ends the round in progress.
constexpr int kRequestsPerWrite = 40;

std::string point_name(int channel, int point) {
  return "通道" + std::to_string(channel) + "温度" + std::to_string(point);
}

// Round r's raw readings are a base plus the point's own offset, so that the
// values of an exported view tell which round each of them came from.
int point_offset(int channel, int point) { return 10 * (channel - 1) + (point - 1); }
int round_base(int round) { return -12000 + 150 * (round % 160); }

std::string signal_id(int channel, int point) {
  char id[16];
  std::snprintf(id, sizeof id, "TMD%02d%02d00", channel, point);
  return id;
}

// The model file maps every point to a signal id of nine characters or more.
std::string full_model_file() {
  std::string yaml = "AI:\n";
  for (int c = 1; c <= harness::kChannels; ++c) {
    for (int p = 1; p <= harness::kPoints; ++p) {
      yaml += "  " + point_name(c, p) + ": \"" + signal_id(c, p) + ",点" + std::to_string(c) + "-" +
              std::to_string(p) + "\"\n";
    }
  }
  return yaml;
}

// The host's side: counts what the driver hands over, answers every pass-on
// code and never looks at the device's members.
class CountingBackend : public host_runtime::Backend {
 public:
  std::atomic<int> records{0};
  std::atomic<int> histories{0};
  std::atomic<int> threshold_checks{0};
  std::atomic<int> reports{0};

  int send_sp(SMDVDevice&, int, const unsigned char*, unsigned int length, bool) override {
    if (length == harness::kRecordSize) ++records;
    return 0;
  }
  int save_device_history(SMDVDevice&, const unsigned char*, unsigned int) override {
    ++histories;
    return 0;
  }
  int check_threshold(SMDVDevice&, const std::string&, const std::string&, float, int) override {
    ++threshold_checks;
    return 0;
  }
  int check_ao_report(SMDVDevice&, const std::string&, float) override {
    ++reports;
    return 0;
  }
  int device_io_control(SMDVDevice&, int, const void*, int, void*, int, int&) override { return 0; }
};

// The counting host installed and the clock frozen for the test's life.
struct Host {
  Host() {
    host_runtime::install_backend(&backend);
    fake_clock::set(fake_clock::local(2024, 3, 5, 7, 4, 9));
  }
  ~Host() {
    fake_clock::release();
    host_runtime::install_backend(nullptr);
  }
  CountingBackend backend;
};

// What a request thread saw that it should not have.
struct Faults {
  int broken_exports = 0;
  int mixed_rounds = 0;
  int failed_requests = 0;
  int bad_write_results = 0;
  int bad_value_answers = 0;
};

// A view export is a whole Json document: null before the first round, after
// it every point as a number and the update time as text, all points from
// the same round.
void check_export(const std::string& text, Faults& faults) {
  Json::Value view;
  if (!Json::Reader().parse(text, view, false)) {
    ++faults.broken_exports;
    return;
  }
  if (view.isNull()) return;
  if (!view.isObject() || view.size() != 161u || !view["更新时间"].isString()) {
    ++faults.broken_exports;
    return;
  }
  long base = 0;
  for (int c = 1; c <= harness::kChannels; ++c) {
    for (int p = 1; p <= harness::kPoints; ++p) {
      const Json::Value& value = view[point_name(c, p)];
      if (!value.isDouble()) {
        ++faults.broken_exports;
        return;
      }
      const long raw = std::lround(value.asDouble() * 100.0) - point_offset(c, p);
      if (c == 1 && p == 1) base = raw;
      if (raw != base) {
        ++faults.mixed_rounds;
        return;
      }
    }
  }
}

// The transport and the request threads keep within a few steps of each
// other, so that requests meet every stage of every round. Relaxed on
// purpose: pacing must not order the driver's accesses for ThreadSanitizer,
// or it would hide the races it is here to find.
class Pace {
 public:
  void replied() { replies_.fetch_add(1, std::memory_order_relaxed); }
  void issued(int thread) { issued_[thread].fetch_add(1, std::memory_order_relaxed); }

  void await_replies(int request) const {
    while (replies_.load(std::memory_order_relaxed) < request * kRepliesPerRequest) {
      std::this_thread::yield();
    }
  }
  void await_requests() const {
    const int due = replies_.load(std::memory_order_relaxed) / kRepliesPerRequest - kLag;
    for (const auto& count : issued_) {
      while (count.load(std::memory_order_relaxed) < std::min(due, kRequestsPerThread)) {
        std::this_thread::yield();
      }
    }
  }

 private:
  static constexpr int kLag = 2;
  std::atomic<int> replies_{0};
  std::atomic<int> issued_[kRequestThreads] = {};
};

class RequestThread {
 public:
  RequestThread(SPModbus& device, Pace& pace, int index)
      : device_(device), pace_(pace), index_(index) {}

  Faults run() {
    Faults faults;
    for (int request = 0; request < kRequestsPerThread; ++request) {
      pace_.await_replies(request);
      issue(request, faults);
      pace_.issued(index_);
    }
    return faults;
  }

 private:
  void issue(int request, Faults& faults) {
    if (index_ == 0 && request % kRequestsPerWrite == kRequestsPerWrite - 1) {
      write_register(request, faults);
      return;
    }
    switch (request % 5) {
      case 0:
      case 1:
        export_view(faults);
        break;
      case 2:
        view_address(faults);
        break;
      case 3:
        pass_on(request % 2 == 0 ? 802 : 1000, faults);
        break;
      default:
        query_value(faults);
        break;
    }
  }

  void export_view(Faults& faults) {
    std::vector<unsigned char> output(1 << 16);
    int length = -1;
    if (device_.DeviceIoControl(801, nullptr, 0, output.data(), static_cast<int>(output.size()),
                                length) != 0 ||
        length <= 0) {
      ++faults.failed_requests;
      return;
    }
    check_export(std::string(output.begin(), output.begin() + length), faults);
  }

  void view_address(Faults& faults) {
    void* address = nullptr;
    int length = 0;
    if (device_.DeviceIoControl(803, nullptr, 0, &address, sizeof address, length) != 0 ||
        length != static_cast<int>(sizeof address) || address == nullptr) {
      ++faults.failed_requests;
    }
  }

  void write_register(int request, Faults& faults) {
    const std::vector<unsigned short> words = {0x0100, static_cast<unsigned short>(request)};
    const auto input = harness::words_input(words);
    int length = 0;
    if (device_.DeviceIoControl(206, input.data(), static_cast<int>(input.size()), nullptr, 0,
                                length) != 0) {
      ++faults.failed_requests;
    }
  }

  void pass_on(int code, Faults& faults) {
    std::int32_t result = 0;
    int length = 0;
    if (device_.DeviceIoControl(code, nullptr, 0, &result, sizeof result, length) != 0 ||
        length != 4) {
      ++faults.failed_requests;
      return;
    }
    if (result != -1 && result != 1 && result != 3) ++faults.bad_write_results;
  }

  void query_value(Faults& faults) {
    try {
      device_.Get_Value(static_cast<unsigned int>(index_), "通道1温度1");
      ++faults.bad_value_answers;
    } catch (const std::out_of_range& error) {
      const std::string message = error.what();
      if (message != "数据未就绪" && message != "不支持变量" && message != "数据已超时") {
        ++faults.bad_value_answers;
      }
    }
  }

  SPModbus& device_;
  Pace& pace_;
  const int index_;
};

// The transport: RefreshStatus, then one reply for every request it sent;
// the fake clock moves one second a round, so every round refreshes the view.
void complete_rounds(SPModbus& device, int first, int count, Pace& pace) {
  for (int round = first; round < first + count; ++round) {
    fake_clock::advance(1);
    device.RefreshStatus();
    for (int c = 1; c <= harness::kChannels; ++c) {
      for (int p = 1; p <= harness::kPoints; ++p) {
        device.reply_regs_[p - 1] =
            static_cast<unsigned short>(round_base(round) + point_offset(c, p));
      }
      pace.await_requests();
      device.process_payload(0, harness::kPoints);
      pace.replied();
    }
  }
}

TEST(ConcurrentRequests, DuringPollRoundsInModelFileModeStayConsistent) {
  Host host;
  auto device = harness::create_device();
  harness::TempDir workdir(harness::Cwd::kEntered);
  workdir.write("ini/0.yaml", full_model_file());
  {
    harness::StdoutCapture quiet;
    device->InitSetting(Json::Value(Json::objectValue));
  }
  for (int c = 1; c <= harness::kChannels; ++c) {
    for (int p = 1; p <= harness::kPoints; ++p) {
      auto& setting = device->bao_settings_[signal_id(c, p)];
      setting.abs_enable = true;
      setting.abs_band = 0.5f;
    }
  }

  Pace pace;
  std::vector<Faults> faults(kRequestThreads);
  {
    // The driver's lines go to the real standard output, whose stream is
    // safe to share between threads.
    harness::StdoutCapture quiet(harness::StdoutCapture::Sink::null_descriptor);
    std::vector<std::thread> requesters;
    for (int i = 0; i < kRequestThreads; ++i) {
      requesters.emplace_back([&, i] { faults[i] = RequestThread(*device, pace, i).run(); });
    }
    complete_rounds(*device, 0, kRounds, pace);
    for (auto& thread : requesters) thread.join();
  }

  for (int i = 0; i < kRequestThreads; ++i) {
    SCOPED_TRACE("request thread " + std::to_string(i));
    EXPECT_EQ(0, faults[i].broken_exports);
    EXPECT_EQ(0, faults[i].mixed_rounds);
    EXPECT_EQ(0, faults[i].failed_requests);
    EXPECT_EQ(0, faults[i].bad_write_results);
    EXPECT_EQ(0, faults[i].bad_value_answers);
  }
  // A write ends the round in progress; every round that got to its end was
  // handed over, checked point by point and stored.
  const int completed = host.backend.records.load();
  EXPECT_GT(completed, 0);
  EXPECT_LE(completed, kRounds);
  EXPECT_EQ(completed, host.backend.histories.load());
  EXPECT_EQ(160 * completed, host.backend.threshold_checks.load());
  EXPECT_EQ(160 * completed, host.backend.reports.load());

  // Afterwards the device is neither stuck nor behind: an undisturbed round
  // completes and its values are what the view exports.
  {
    harness::StdoutCapture quiet(harness::StdoutCapture::Sink::null_descriptor);
    complete_rounds(*device, kRounds, 1, pace);
  }
  EXPECT_EQ(completed + 1, host.backend.records.load());
  std::vector<unsigned char> output(1 << 16);
  int length = 0;
  harness::StdoutCapture quiet;
  ASSERT_EQ(0, device->DeviceIoControl(801, nullptr, 0, output.data(),
                                       static_cast<int>(output.size()), length));
  Json::Value view;
  ASSERT_TRUE(Json::Reader().parse(std::string(output.begin(), output.begin() + length), view));
  EXPECT_DOUBLE_EQ(static_cast<float>(round_base(kRounds)) / 100.0f, view["通道1温度1"].asDouble());
  EXPECT_DOUBLE_EQ(static_cast<float>(round_base(kRounds) + 159) / 100.0f,
                   view["通道16温度10"].asDouble());
}

}  // namespace
