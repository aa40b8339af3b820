// Poll-round replies of any words under any tag, in any order with the other
// operations of a round: round starts, register writes, cache restores,
// value queries and view exports.
//
// Input, read front to back (little-endian), operations until it ends:
//   0 RefreshStatus
//   1 i32: the tag, set as the transport's thread might find it
//   2 u8 n (taken modulo 126): n reply words of u16, then process_payload
//     with the i32 tag argument and n as the length
//   3 u8 length, that many bytes: code 206 when the length is even, else 210
//   4 u16 length, that many bytes: LoadFromCache; a length of 0 passes a
//     whole record of the next 331 bytes
//   5 Get_Value with the u8 id
//   6 export the view
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/interface.h"
#include "fuzz/support/fuzz_host.h"
#include "tests/support/plugin_loader.h"

namespace {

constexpr int kMaxOperations = 256;

void reply(SPModbus& device, fuzz_host::InputBytes& input) {
  const int words = input.u8() % (SPModbus::kMaxReplyRegisters + 1);
  for (int i = 0; i < words; ++i) device.reply_regs_[i] = input.u16();
  const int tab = input.i32();
  const int result = device.process_payload(tab, static_cast<unsigned int>(words));
  if (result != 0 && result != 1) fuzz_host::fault("process_payload result other than 0 or 1");
}

void write(SPModbus& device, fuzz_host::InputBytes& input) {
  const auto bytes = input.take(input.u8());
  const int code = bytes.size() % 2 == 0 ? tmd::kWriteSingle : tmd::kWriteMultiple;
  int length = 0;
  device.DeviceIoControl(code, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0, length);
}

void restore(SPModbus& device, fuzz_host::InputBytes& input) {
  const std::uint16_t length = input.u16();
  const auto bytes = input.take(length == 0 ? tmd::kRecordSize : length);
  const int result = device.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
  if (result != (bytes.size() == tmd::kRecordSize ? 1 : 0))
    fuzz_host::fault("LoadFromCache result");
}

// Value queries always throw, with one of three messages.
void query(SPModbus& device, fuzz_host::InputBytes& input) {
  try {
    device.Get_Value(input.u8(), "通道1温度1");
  } catch (const std::out_of_range& error) {
    const std::string message = error.what();
    if (message == "数据未就绪" || message == "不支持变量" || message == "数据已超时") return;
    fuzz_host::fault("Get_Value message: " + message);
  }
  fuzz_host::fault("Get_Value returned");
}

void refresh(SPModbus& device, fuzz_host::InputBytes&) { device.RefreshStatus(); }

void set_tag(SPModbus& device, fuzz_host::InputBytes& input) { device.tab_ = input.i32(); }

void export_view(SPModbus& device, fuzz_host::InputBytes&) {
  fuzz_host::export_view_must_parse(device);
}

using Operation = void (*)(SPModbus&, fuzz_host::InputBytes&);
// In the order of the input layout above.
constexpr Operation kOperations[] = {refresh, set_tag, reply, write, restore, query, export_view};

void any_operation(SPModbus& device, fuzz_host::InputBytes& input) {
  kOperations[input.u8() % std::size(kOperations)](device, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_host::InputBytes input(data, size);
  auto device = harness::create_device();
  fuzz_host::while_input_lasts(*device, input, kMaxOperations, any_operation);
  return 0;
}
