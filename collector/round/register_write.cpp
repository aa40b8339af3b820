/*
 * Turns a register write into the control code and input bytes the driver takes, and the driver's
 * result into words. Only the one confirming result counts as success.
 */
#include "collector/round/register_write.h"

#include <cstring>

#include "device/interface.h"

namespace collector {

int RegisterWrite::control_code() const {
  return multiple ? tmd::kWriteMultiple : tmd::kWriteSingle;
}

std::vector<unsigned char> RegisterWrite::control_input() const {
  // The address leads, so address 100 with values 7 and 8 becomes the words 100, 7, 8, six bytes
  // in all. The cast keeps 16 bits: the address must lie within 0 to 65535.
  std::vector<std::uint16_t> words{static_cast<std::uint16_t>(address)};
  words.insert(words.end(), values.begin(), values.end());
  std::vector<unsigned char> input(2 * words.size());
  std::memcpy(input.data(), words.data(), input.size());
  return input;
}

bool write_confirmed(std::int32_t result) { return result == tmd::kWriteConfirmed; }

std::string write_result_reason(std::int32_t result) {
  switch (result) {
    case tmd::kWriteConfirmed:
      return "";
    case tmd::kWriteNotConfirmed:
      return "the instrument's reply did not echo the write";
    case tmd::kWriteNoResult:
      return "no write reply reached the driver";
    default:
      // The number is kept in the text so that an unlisted result can still be traced.
      return "unknown write result " + std::to_string(result);
  }
}

std::string describe_write_result(std::int32_t result) {
  if (write_confirmed(result)) return "confirmed by the instrument";
  return "NOT confirmed: " + write_result_reason(result);
}

}  // namespace collector
