// Control requests: register writes, Json request screening, and the export
// of the Json view as text or by address.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "device/interface.h"
#include "device/kestrel_tmd.h"

namespace {

// Both write layouts start with the register address and need one value
// after it.
constexpr int kMinWriteInput = 4;

unsigned short input_word(const void* input, int index) {
  unsigned short word;
  std::memcpy(&word, static_cast<const unsigned char*>(input) + 2 * index, sizeof word);
  return word;
}

bool input_readable(const void* input, int input_length) {
  return input_length >= 0 && (input_length == 0 || input != nullptr);
}

// The reader throws, rather than failing, on text nested deeper than its
// limit; out of DeviceIoControl that would end the collector, so such text is
// refused like any other that does not parse.
bool parses_as_json(const void* input, int input_length) {
  const std::string text(static_cast<const char*>(input), static_cast<std::size_t>(input_length));
  Json::Reader reader;
  Json::Value request;
  try {
    return reader.parse(text, request, true);
  } catch (const Json::Exception&) {
    return false;
  }
}

bool takes_input(int code) {
  return code == tmd::kWriteSingle || code == tmd::kWriteMultiple || code == tmd::kJsonRequest ||
         code == tmd::kJsonRequestUnscreenedInModelMode;
}

}  // namespace

int KESTREL_TMD::DeviceIoControl(int code, const void* input, int input_length, void* output,
                                 int output_capacity, int& output_length) {
  std::cout << "KESTREL_TMD::DeviceIoControl " << code << std::endl;
  // Refused before anything changes: reading past the caller's buffer would
  // take the collector down.
  if (takes_input(code) && !input_readable(input, input_length)) return -1;
  switch (code) {
    case tmd::kWriteSingle:
      return write_single_register(input, input_length);
    case tmd::kWriteMultiple:
      return write_multiple_registers(input, input_length);
    case tmd::kJsonRequest:
    case tmd::kJsonRequestUnscreenedInModelMode:
      return screen_json_request(code, input, input_length, output, output_capacity, output_length);
    case tmd::kExportJsonText:
      return export_json_text(output, output_capacity, output_length);
    case tmd::kExportJsonAddress:
      return export_json_address(output, output_capacity, output_length);
    default:
      return pass_on_with_write_result(code, input, input_length, output, output_capacity,
                                       output_length);
  }
}

// Setting the tag ends any poll round in progress: the write's reply is the
// next one the device expects.
void KESTREL_TMD::begin_control_request(int code) {
  await_reply(code);
  write_result_.store(tmd::kWriteNoResult, std::memory_order_relaxed);
  SMDSPDevice::OpenPort();
}

int KESTREL_TMD::write_single_register(const void* input, int input_length) {
  if (input_length < kMinWriteInput) return -1;
  const unsigned short address = input_word(input, 0);
  const unsigned short value = input_word(input, 1);
  begin_control_request(tmd::kWriteSingle);
  write_expect_.store(value, std::memory_order_relaxed);
  modbus_write_register(address, value);
  return 0;
}

// The input is the first address followed by one word per register; an odd
// last byte is ignored.
int KESTREL_TMD::write_multiple_registers(const void* input, int input_length) {
  if (input_length < kMinWriteInput) return -1;
  const int count = input_length / 2 - 1;
  const unsigned short address = input_word(input, 0);
  begin_control_request(tmd::kWriteMultiple);
  write_expect_.store(count, std::memory_order_relaxed);
  modbus_write_registers(address, count, static_cast<const unsigned short*>(input) + 1);
  return 0;
}

// Json requests are handled by the collector; the device only refuses text
// that is not Json. In model-file mode request 320 is not screened.
int KESTREL_TMD::screen_json_request(int code, const void* input, int input_length, void* output,
                                     int output_capacity, int& output_length) {
  begin_control_request(code);
  const bool screened =
      !(code == tmd::kJsonRequestUnscreenedInModelMode && b_mode_ == unidata::kModelFileMode);
  if (screened && !parses_as_json(input, input_length)) return -1;
  return SMDVDevice::DeviceIoControl(code, input, input_length, output, output_capacity,
                                     output_length);
}

namespace {

// A missing buffer holds nothing.
int usable_capacity(const void* output, int output_capacity) {
  return output == nullptr || output_capacity < 0 ? 0 : output_capacity;
}

}  // namespace

// The length is reported also when the text does not fit, so that the
// caller can retry with a buffer of that size.
int KESTREL_TMD::export_json_text(void* output, int output_capacity, int& output_length) {
  GenJsonData();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(json_mutex_);
    text = Json::FastWriter().write(json_data_);
  }
  output_length = static_cast<int>(text.size());
  if (text.size() > static_cast<std::size_t>(usable_capacity(output, output_capacity))) return -1;
  std::memcpy(output, text.data(), text.size());
  return 0;
}

int KESTREL_TMD::export_json_address(void* output, int output_capacity, int& output_length) {
  GenJsonData();
  Json::Value* view = &json_data_;
  output_length = static_cast<int>(sizeof view);
  if (usable_capacity(output, output_capacity) < static_cast<int>(sizeof view)) return -1;
  std::memcpy(output, &view, sizeof view);
  return 0;
}

// Codes the device does not handle go to the collector, with the result of
// the last register write put in front for the caller to read back.
int KESTREL_TMD::pass_on_with_write_result(int code, const void* input, int input_length,
                                           void* output, int output_capacity, int& output_length) {
  const std::int32_t result = write_result_.load(std::memory_order_relaxed);
  if (usable_capacity(output, output_capacity) >= static_cast<int>(sizeof result)) {
    std::memcpy(output, &result, sizeof result);
    output_length = static_cast<int>(sizeof result);
  } else {
    output_length = 0;
  }
  return SMDVDevice::DeviceIoControl(code, input, input_length, output, output_capacity,
                                     output_length);
}
