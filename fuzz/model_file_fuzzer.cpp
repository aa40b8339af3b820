// A model file of any bytes, read once as ./ini/0.yaml and once as
// ./ini/0.ini by a new device in mode 1, each followed by a poll round, whose
// change-report pass walks whatever the file mapped, and an export of the
// view.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_host.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/temp_dir.h"

namespace {

void read_as(const std::string& path, const std::string& bytes) {
  auto device = harness::create_device();
  {
    const harness::TempDir workdir(harness::Cwd::kEntered);
    workdir.write(path, bytes);
    fuzz_host::allowing_library_errors([&] { device->InitSetting(Json::Value()); });
  }
  fuzz_host::complete_round(*device, static_cast<std::uint16_t>(bytes.size()));
  fuzz_host::export_view_must_parse(*device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  read_as("ini/0.yaml", bytes);
  read_as("ini/0.ini", bytes);
  return 0;
}
