// The plug-in runs its own code even in a process that exports functions of
// the same names, as the collector (which links the model-file rules for
// check-model) and this test process do. Here the process exports twins of
// three functions the plug-in calls in a mode-1 round, each of which would
// change what the round checks; the round must not see them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/device_test.h"
#include "tests/support/temp_dir.h"
#include "unidata/ao_report.h"
#include "unidata/model_file.h"

namespace {

std::atomic<int> twin_calls{0};

}  // namespace

namespace unidata {

std::optional<std::string> ao_signal_id(const std::string&) {
  ++twin_calls;
  return std::string("TWIN-AO-ID");
}

std::pair<std::string, std::string> split_signal(const std::string&) {
  ++twin_calls;
  return {"TWIN-SIGNAL", "twin"};
}

std::string find_model_file(std::uint32_t, const std::string&) {
  ++twin_calls;
  return {};
}

}  // namespace unidata

namespace {

// The twin is what a lookup in the process's global scope finds: the
// premise without which the round below could not tell the two apart.
template <typename Function>
void expect_exported_by_the_process(Function* twin) {
  Dl_info info{};
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(twin), &info));
  ASSERT_NE(nullptr, info.dli_sname) << "the twin is not in the process's dynamic symbols";
  EXPECT_EQ(reinterpret_cast<void*>(twin), dlsym(RTLD_DEFAULT, info.dli_sname)) << info.dli_sname;
}

using SymbolBinding = harness::DeviceTest;

TEST_F(SymbolBinding, ThePluginCallsItsOwnCopiesNotTheProcesss) {
  expect_exported_by_the_process(&unidata::ao_signal_id);
  expect_exported_by_the_process(&unidata::split_signal);
  expect_exported_by_the_process(&unidata::find_model_file);

  harness::TempDir workdir(harness::Cwd::kEntered);
  workdir.write("ini/kestrel_tmd.yaml", "AI:\n  通道1温度1: \"ABCDEFGHIJ,N\"\n");
  device->InitSetting(Json::Value());
  run_round();

  EXPECT_EQ(0, twin_calls.load());
  const auto checks = host.calls(CallKind::kCheckThreshold);
  ASSERT_EQ(1u, checks.size());
  EXPECT_EQ("ABC6EFGH1J", checks[0].signal_id);
  EXPECT_EQ("N", checks[0].signal_name);
}

}  // namespace
