#include "tests/support/recording_host.h"

#include <algorithm>
#include <cstring>

namespace {

int tab_of(SMDVDevice& device) {
  auto* modbus = dynamic_cast<SPModbus*>(&device);
  return modbus != nullptr ? modbus->tab_ : 0;
}

}  // namespace

void RecordingBackend::record(SMDVDevice& device, HostCall call) {
  call.tab = tab_of(device);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<HostCall> RecordingBackend::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<HostCall> RecordingBackend::calls(const std::string& op) const {
  std::vector<HostCall> matching;
  for (auto& call : calls()) {
    if (call.op == op) matching.push_back(call);
  }
  return matching;
}

std::size_t RecordingBackend::count(const std::string& op) const { return calls(op).size(); }

std::vector<std::string> RecordingBackend::ops() const {
  std::vector<std::string> names;
  for (auto& call : calls()) names.push_back(call.op);
  return names;
}

void RecordingBackend::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int RecordingBackend::refresh_status(SMDSPDevice& device) {
  record(device, {"refresh_status"});
  if (on_refresh_status) on_refresh_status(device);
  return 0;
}

int RecordingBackend::reset(SMDSPDevice& device) {
  record(device, {"reset"});
  return 0;
}

int RecordingBackend::open_port(SMDSPDevice& device) {
  record(device, {"open_port"});
  return 0;
}

int RecordingBackend::init_setting(SPModbus& device, const Json::Value&) {
  record(device, {"init_setting"});
  return init_setting_result;
}

int RecordingBackend::read_registers(SPModbus& device, int address, int count) {
  HostCall call{"read"};
  call.ints = {address, count};
  record(device, call);
  return 0;
}

int RecordingBackend::write_register(SPModbus& device, int address, int value) {
  HostCall call{"write_register"};
  call.ints = {address, value};
  record(device, call);
  return 0;
}

int RecordingBackend::write_registers(SPModbus& device, int address, int count,
                                      const unsigned short* values) {
  HostCall call{"write_registers"};
  call.ints = {address, count};
  call.words.assign(values, values + std::max(count, 0));
  record(device, call);
  return 0;
}

int RecordingBackend::send_sp(SMDVDevice& device, int data_type, const unsigned char* data,
                              unsigned int length, bool flag) {
  HostCall call{"send_sp"};
  call.ints = {data_type, static_cast<int>(length)};
  call.bytes.assign(data, data + length);
  call.flag = flag;
  record(device, call);
  return 0;
}

int RecordingBackend::check_threshold(SMDVDevice& device, const std::string& signal_id,
                                      const std::string& signal_name, float value, int level) {
  HostCall call{"check_threshold"};
  call.id = signal_id;
  call.name = signal_name;
  call.value = value;
  call.ints = {level};
  record(device, call);
  if (on_check_threshold) on_check_threshold(device);
  return 0;
}

bool RecordingBackend::do_batch_check_threshold(SMDVDevice& device,
                                                const std::vector<rule_value>& rules) {
  HostCall call{"batch"};
  call.rule_count = rules.size();
  record(device, call);
  return batch_result;
}

int RecordingBackend::save_device_history(SMDVDevice& device, const unsigned char* data,
                                          unsigned int length) {
  HostCall call{"history"};
  call.ints = {static_cast<int>(length)};
  call.bytes.assign(data, data + length);
  record(device, call);
  return 0;
}

int RecordingBackend::check_ao_report(SMDVDevice& device, const std::string& signal_id,
                                      float value) {
  HostCall call{"ao_report"};
  call.id = signal_id;
  call.value = value;
  record(device, call);
  return 0;
}

int RecordingBackend::device_io_control(SMDVDevice& device, int code, const void* input,
                                        int input_length, void* output, int output_capacity,
                                        int& output_length) {
  HostCall call{"io_control"};
  call.ints = {code, input_length, output_capacity, output_length};
  if (input != nullptr && input_length > 0) {
    const auto* bytes = static_cast<const unsigned char*>(input);
    call.bytes.assign(bytes, bytes + input_length);
  }
  if (output != nullptr && output_length >= 4) {
    std::int32_t prefilled;
    std::memcpy(&prefilled, output, sizeof prefilled);
    call.ints.push_back(prefilled);
  }
  record(device, call);
  if (on_io_control) on_io_control(code, output, output_capacity, output_length);
  return io_control_result;
}
