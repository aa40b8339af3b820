/*
 * Hosts the driver for fuzzing and holds the checks and input reader that the targets share.
 * LLVMFuzzerInitialize runs before the first input and installs one backend for the whole process,
 * so a buffer a device passes on is read to its stated length. The round and export helpers then
 * drive a device through its own operations, and a broken expectation ends in fault. InputBytes
 * keeps a single offset that only moves forward, so the order of reads decides what each operation
 * gets.
 */
#include "fuzz/support/fuzz_host.h"

#include <json/reader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "device/interface.h"
#include "host_runtime/host_backend.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/stdout_capture.h"

namespace fuzz_host {
namespace {

// Reads every byte the driver hands over, as the collector's transport and
// history store would: a length that overstates its buffer shows up under
// AddressSanitizer here rather than on a collector.
class ReadingBackend : public host_runtime::Backend {
 public:
  // A negative count is raised to 0 first; cast straight to size_t it would become a huge length.
  // A count of 3 reads 6 bytes.
  int write_registers(SPModbus&, int, int count, const unsigned short* values) override {
    touch(values, static_cast<std::size_t>(std::max(count, 0)) * sizeof(unsigned short));
    return 0;
  }
  int send_sp(SMDVDevice&, int, const unsigned char* data, unsigned int length, bool) override {
    touch(data, length);
    return 0;
  }
  int save_device_history(SMDVDevice&, const unsigned char* data, unsigned int length) override {
    touch(data, length);
    return 0;
  }
  int check_threshold(SMDVDevice&, const std::string& id, const std::string& name, float,
                      int) override {
    touch(id.data(), id.size());
    touch(name.data(), name.size());
    return 0;
  }
  int check_ao_report(SMDVDevice&, const std::string& id, float) override {
    touch(id.data(), id.size());
    return 0;
  }
  int device_io_control(SMDVDevice&, int, const void* input, int input_length, void*, int,
                        int&) override {
    if (input != nullptr && input_length > 0) touch(input, static_cast<std::size_t>(input_length));
    // The input is read before the refusal; -1 is also the base Backend's answer.
    return -1;
  }

 private:
  void touch(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) sum_ += bytes[i];
  }

  // Unsigned, so the running sum wraps instead of overflowing.
  unsigned sum_ = 0;
};

}  // namespace
}  // namespace fuzz_host

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Static because install_backend keeps only the pointer, and devices use it long after this
  // function returns.
  static fuzz_host::ReadingBackend backend;
  static harness::StdoutCapture nowhere(harness::StdoutCapture::Sink::nowhere);
  try {
    harness::get_providers();
  } catch (const std::exception& error) {
    fuzz_host::fault(error.what());
  }
  host_runtime::install_backend(&backend);
  return 0;
}

namespace fuzz_host {

void complete_round(SPModbus& device, std::uint16_t seed) {
  device.RefreshStatus();
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    for (int point = 0; point < tmd::kPointsPerChannel; ++point) {
      // Seed 100, channel 2, point 3 gives 100 + 74 + 3 = 177; the cast wraps larger sums to 16
      // bits.
      device.reply_regs_[point] = static_cast<unsigned short>(seed + 37 * channel + point);
    }
    device.process_payload(device.tab_, tmd::kPointsPerChannel);
  }
}

// Asked first with no room, the driver reports the length it needs, as a
// collector retrying with a bigger buffer relies on.
void export_view_must_parse(SPModbus& device) {
  // Starts at -1, so a driver that never sets the length fails the check below.
  int needed = -1;
  if (device.DeviceIoControl(tmd::kExportJsonText, nullptr, 0, nullptr, 0, needed) != -1 ||
      needed <= 0) {
    fault("code 801 without room did not refuse with the length it needs");
  }
  // Exactly the length asked for, with no spare byte to hide a write past the end.
  std::vector<unsigned char> output(static_cast<std::size_t>(needed));
  int length = -1;
  if (device.DeviceIoControl(tmd::kExportJsonText, nullptr, 0, output.data(), needed, length) !=
          0 ||
      length != needed) {
    fault("code 801 did not fit the length it asked for");
  }
  Json::Value view;
  const std::string text(output.begin(), output.end());
  if (!Json::Reader().parse(text, view, false)) fault("code 801 exported broken Json: " + text);
}

void fault(const std::string& what) {
  std::fprintf(stderr, "fuzz_host: %s\n", what.c_str());
  std::abort();
}

std::uint8_t InputBytes::u8() { return empty() ? 0 : data_[offset_++]; }

// The low byte has its own statement because the operands of | have no fixed order of evaluation.
// Bytes 34 12 give 0x1234.
std::uint16_t InputBytes::u16() {
  const std::uint16_t low = u8();
  return static_cast<std::uint16_t>(low | (u8() << 8));
}

// The high half is shifted as unsigned, so its top bit never shifts into a sign. Bytes FE FF FF FF
// give -2.
std::int32_t InputBytes::i32() {
  const std::uint32_t low = u16();
  return static_cast<std::int32_t>(low | (static_cast<std::uint32_t>(u16()) << 16));
}

// With 4 bytes left, a count of 10 returns those 4, and the offset stops at the end of the input.
std::vector<std::uint8_t> InputBytes::take(std::size_t count) {
  const std::size_t n = std::min(count, remaining());
  std::vector<std::uint8_t> bytes(data_ + offset_, data_ + offset_ + n);
  offset_ += n;
  return bytes;
}

}  // namespace fuzz_host
