/*
 * Keeps a log of the framework calls a device makes and answers them with results the test has
 * set. Each override packs its arguments into a HostCall, and record adds the poll tag and appends
 * it under the mutex. Where a kind has a hook, it runs after that with the lock released, so it
 * may query the log, and calls it provokes come later in it. The mutex covers the log alone:
 * results and hooks are read without it and should be set before another thread drives the device.
 */
#include "tests/support/recording_host.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// A device that is no SPModbus has no tab_ and is logged with 0, which looks the same as a real
// tag of 0.
int tab_of(SMDVDevice& device) {
  auto* modbus = dynamic_cast<SPModbus*>(&device);
  return modbus != nullptr ? modbus->tab_ : 0;
}

// In the order of CallKind.
constexpr const char* kKindNames[] = {
    "refresh_status", "reset",           "open_port", "init_setting",    "read",
    "write_register", "write_registers", "send_sp",   "check_threshold", "batch",
    "history",        "ao_report",       "io_control"};
// Checks the number of names, 12 + 1 = 13, but not their order. A kind added after kIoControl has
// to take its place in this line.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(CallKind::kIoControl) + 1,
              "one name for each kind");

}  // namespace

std::ostream& operator<<(std::ostream& out, CallKind kind) {
  return out << kKindNames[static_cast<std::size_t>(kind)];
}

int RecordingBackend::record(SMDVDevice& device, HostCall call) {
  call.tab = tab_of(device);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  return 0;
}

// Returns a copy made under the lock, so the caller can walk it while another thread goes on
// recording.
std::vector<HostCall> RecordingBackend::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<HostCall> RecordingBackend::calls(CallKind kind) const {
  std::vector<HostCall> matching;
  // calls() takes the lock itself, and std::mutex is not recursive, so this method must not hold
  // it here.
  for (auto& call : calls()) {
    if (call.kind == kind) matching.push_back(call);
  }
  return matching;
}

std::size_t RecordingBackend::count(CallKind kind) const { return calls(kind).size(); }

std::vector<CallKind> RecordingBackend::kinds() const {
  std::vector<CallKind> kinds;
  for (auto& call : calls()) kinds.push_back(call.kind);
  return kinds;
}

void RecordingBackend::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int RecordingBackend::refresh_status(SMDSPDevice& device) {
  record(device, {CallKind::kRefreshStatus});
  if (on_refresh_status) on_refresh_status(device);
  return 0;
}

int RecordingBackend::reset(SMDSPDevice& device) { return record(device, {CallKind::kReset}); }

int RecordingBackend::open_port(SMDSPDevice& device) {
  return record(device, {CallKind::kOpenPort});
}

// The settings are not kept; the log shows just that the call was made.
int RecordingBackend::init_setting(SPModbus& device, const Json::Value&) {
  record(device, {CallKind::kInitSetting});
  return init_setting_result;
}

int RecordingBackend::read_registers(SPModbus& device, int address, int count) {
  HostCall call{CallKind::kRead};
  call.address = address;
  call.count = count;
  return record(device, call);
}

int RecordingBackend::write_register(SPModbus& device, int address, int value) {
  HostCall call{CallKind::kWriteRegister};
  call.address = address;
  call.register_value = value;
  return record(device, call);
}

int RecordingBackend::write_registers(SPModbus& device, int address, int count,
                                      const unsigned short* values) {
  HostCall call{CallKind::kWriteRegisters};
  call.address = address;
  call.count = count;
  // A negative count gives an empty range instead of an end before the start, while call.count
  // keeps the number as passed.
  call.words.assign(values, values + std::max(count, 0));
  return record(device, call);
}

int RecordingBackend::send_sp(SMDVDevice& device, int data_type, const unsigned char* data,
                              unsigned int length, bool flag) {
  HostCall call{CallKind::kSendSp};
  call.data_type = data_type;
  call.length = length;
  // Copied, so the log keeps the record as it was at the hand-over even if the driver reuses its
  // buffer. data must hold length bytes.
  call.bytes.assign(data, data + length);
  call.flag = flag;
  return record(device, call);
}

int RecordingBackend::check_threshold(SMDVDevice& device, const std::string& signal_id,
                                      const std::string& signal_name, float value, int level) {
  HostCall call{CallKind::kCheckThreshold};
  call.signal_id = signal_id;
  call.signal_name = signal_name;
  call.value = value;
  call.level = level;
  record(device, call);
  if (on_check_threshold) on_check_threshold(device);
  return 0;
}

bool RecordingBackend::do_batch_check_threshold(SMDVDevice& device,
                                                const std::vector<rule_value>& rules) {
  HostCall call{CallKind::kBatch};
  call.rule_count = rules.size();
  record(device, call);
  return batch_result;
}

int RecordingBackend::save_device_history(SMDVDevice& device, const unsigned char* data,
                                          unsigned int length) {
  HostCall call{CallKind::kHistory};
  call.length = length;
  call.bytes.assign(data, data + length);
  return record(device, call);
}

int RecordingBackend::check_ao_report(SMDVDevice& device, const std::string& signal_id,
                                      float value) {
  HostCall call{CallKind::kAoReport};
  call.signal_id = signal_id;
  call.value = value;
  return record(device, call);
}

int RecordingBackend::device_io_control(SMDVDevice& device, int code, const void* input,
                                        int input_length, void* output, int output_capacity,
                                        int& output_length) {
  HostCall call{CallKind::kIoControl};
  call.code = code;
  call.input_length = input_length;
  call.output_capacity = output_capacity;
  // The length as it came in, before the hook can change it.
  call.output_length = output_length;
  if (input != nullptr && input_length > 0) {
    const auto* bytes = static_cast<const unsigned char*>(input);
    call.bytes.assign(bytes, bytes + input_length);
  }
  // The incoming length, not the capacity, tells whether the driver has already put a result
  // there: with 4 the bytes are read, with 3 or a null output prefilled_result stays empty.
  if (output != nullptr && output_length >= 4) {
    std::int32_t prefilled;
    std::memcpy(&prefilled, output, sizeof prefilled);
    call.prefilled_result = prefilled;
  }
  record(device, call);
  // The hook may fill output and set output_length for the driver; the entry logged above still
  // shows what the driver passed.
  if (on_io_control) on_io_control(code, output, output_capacity, output_length);
  return io_control_result;
}
