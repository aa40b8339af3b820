// The stand-in collector of the fuzz targets. Its LLVMFuzzerInitialize,
// every target's, loads the real plug-in (devices come from
// harness::create_device), installs a backend that reads every buffer the
// driver hands to the framework and sends the driver's diagnostic lines
// nowhere. Inputs are read front to back with InputBytes, so that corpus
// seeds can be written by hand.
#pragma once

#include <json/value.h>
#include <yaml-cpp/exceptions.h>

#include <boost/property_tree/exceptions.hpp>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

#include "host/sp_modbus.h"

namespace fuzz_host {

// RefreshStatus and one reply per channel, each channel's words from seed.
void complete_round(SPModbus& device, std::uint16_t seed);

// Code 801 with room for any view; the text must be one whole Json document.
void export_view_must_parse(SPModbus& device);

// Ends the process the way libFuzzer counts as a crash.
[[noreturn]] void fault(const std::string& what);

// Runs work, which may end normally or with an error of the settings and
// model-file libraries that InitSetting lets through; any other exception
// leaves the fuzz target and aborts it.
template <typename Work>
void allowing_library_errors(Work&& work) {
  try {
    work();
  } catch (const Json::Exception&) {
  } catch (const YAML::Exception&) {
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const std::ios_base::failure&) {
    // yaml-cpp reads through the file's stream buffer, whose read errors
    // reach the caller as they are.
  }
}

class InputBytes {
 public:
  InputBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  std::size_t remaining() const { return empty() ? 0 : size_ - offset_; }

  // Little-endian; bytes past the end read as zero.
  std::uint8_t u8();
  std::uint16_t u16();
  std::int32_t i32();
  // At most count bytes, fewer when the input ends first.
  std::vector<std::uint8_t> take(std::size_t count);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Up to `limit` operations on the device while the input lasts, each
// reading what it needs from the input.
template <typename Operation>
void while_input_lasts(SPModbus& device, InputBytes& input, int limit, Operation&& operation) {
  for (int done = 0; done < limit && !input.empty(); ++done) operation(device, input);
}

}  // namespace fuzz_host
