// DeviceIoControl with any code, any input bytes and any output capacity, on
// a device that is new or has completed a round, in any working mode.
//
// Input, read front to back (little-endian):
//   u8 set-up: bit 0 completes a round first; bits 1-2 pick mode 1, 2, 3 or 0
//   then, until the input ends, calls of
//     i32 code
//     i16 output capacity; a negative one comes with no output buffer
//     u16 input length, then that many input bytes; 0xFFFF passes no input
//         buffer and the length -1
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/interface.h"
#include "fuzz/support/fuzz_host.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kMaxCalls = 64;
constexpr std::uint16_t kNoInput = 0xFFFF;

void set_mode(SPModbus& device, int mode) {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = mode;
  if (mode != 1) {
    device.InitSetting(settings);
    return;
  }
  // Model-file mode looks for its file under the working directory: an
  // empty one, whatever directory the target runs in.
  const harness::TempDir without_model_files(harness::Cwd::kEntered);
  device.InitSetting(settings);
}

void check_result(int code, int result, int capacity, int length) {
  if (result != 0 && result != -1) fuzz_host::fault("result other than 0 or -1");
  if (code == tmd::kExportJsonText) {
    if (length <= 0) fuzz_host::fault("code 801 reported no length");
    if ((result == 0) != (length <= capacity))
      fuzz_host::fault("code 801 result and length disagree");
  }
  if (code == tmd::kExportJsonAddress) {
    if (length != static_cast<int>(sizeof(void*))) fuzz_host::fault("code 803 length");
    if ((result == 0) != (capacity >= length))
      fuzz_host::fault("code 803 result and capacity disagree");
  }
}

void call(SPModbus& device, fuzz_host::InputBytes& input) {
  const int code = input.i32();
  const int capacity = static_cast<std::int16_t>(input.u16());
  const std::uint16_t input_length = input.u16();

  std::vector<unsigned char> in;
  const void* in_pointer = nullptr;
  int in_length = -1;
  if (input_length != kNoInput) {
    in = input.take(input_length);
    in_pointer = in.data();
    in_length = static_cast<int>(in.size());
  }
  // Exactly the capacity, on the heap, so that a write past it is caught.
  std::vector<unsigned char> out(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
  void* out_pointer = capacity >= 0 ? out.data() : nullptr;
  int length = -7;
  const int result =
      device.DeviceIoControl(code, in_pointer, in_length, out_pointer, capacity, length);
  check_result(code, result, capacity, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_host::InputBytes input(data, size);
  auto device = harness::create_device();
  const std::uint8_t setup = input.u8();
  constexpr int kModes[] = {1, 2, 3, 0};
  set_mode(*device, kModes[(setup >> 1) & 3]);
  if (setup & 1) fuzz_host::complete_round(*device, 2345);
  fuzz_host::while_input_lasts(*device, input, kMaxCalls, call);
  return 0;
}
