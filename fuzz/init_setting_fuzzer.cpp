// InitSetting with any settings document, then one poll round and an export
// of the view. The input is the document's Json text; text that the
// collector's own parser refuses never reaches a device.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_host.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/temp_dir.h"

namespace {

// A model file for mode 1 under the device type's name, mapping one point
// of every channel and the update time.
std::string model_file() {
  std::string yaml = "AI:\n  更新时间: TMD0000000,更新时间\n";
  for (int channel = 1; channel <= 16; ++channel) {
    const std::string c = std::to_string(channel);
    yaml += "  通道" + c + "温度1: TMD" + c + "0000000,点" + c + "\n";
  }
  return yaml;
}

bool parse_as_collector(const std::uint8_t* data, std::size_t size, Json::Value& settings) {
  const auto* text = reinterpret_cast<const char*>(data);
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  try {
    return reader->parse(text, text + size, &settings, nullptr);
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value settings;
  if (!parse_as_collector(data, size, settings)) return 0;
  auto device = harness::create_device();
  device->data_id_ = 7;
  {
    const harness::TempDir workdir(harness::Cwd::kEntered);
    workdir.write("ini/kestrel_tmd.yaml", model_file());
    fuzz_host::allowing_library_errors([&] { device->InitSetting(settings); });
  }
  fuzz_host::complete_round(*device, static_cast<std::uint16_t>(size));
  fuzz_host::export_view_must_parse(*device);
  return 0;
}
