// Recording backend of the stand-in collector: every framework operation the
// driver calls is kept with its arguments and the device's poll tag at that
// moment, and answered with what the test chose.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/smd_vdevice.h"
#include "host/sp_modbus.h"
#include "host_runtime/host_backend.h"

struct HostCall {
  HostCall(std::string operation) : op(std::move(operation)) {}

  std::string op;
  int tab = 0;
  std::vector<int> ints;
  std::vector<unsigned short> words;
  std::vector<unsigned char> bytes;
  std::string id;
  std::string name;
  float value = 0.0f;
  bool flag = false;
  std::size_t rule_count = 0;
};

class RecordingBackend : public host_runtime::Backend {
 public:
  // Results and reactions chosen by the test.
  int init_setting_result = 0;
  bool batch_result = false;
  int io_control_result = 0;
  std::function<void(SMDVDevice&)> on_check_threshold;
  std::function<void(SMDVDevice&)> on_refresh_status;
  std::function<void(int code, void* output, int capacity, int& length)> on_io_control;

  std::vector<HostCall> calls() const;
  std::vector<HostCall> calls(const std::string& op) const;
  std::size_t count(const std::string& op) const;
  std::vector<std::string> ops() const;
  void clear();

  int refresh_status(SMDSPDevice& device) override;
  int reset(SMDSPDevice& device) override;
  int open_port(SMDSPDevice& device) override;
  int init_setting(SPModbus& device, const Json::Value& settings) override;
  int read_registers(SPModbus& device, int address, int count) override;
  int write_register(SPModbus& device, int address, int value) override;
  int write_registers(SPModbus& device, int address, int count,
                      const unsigned short* values) override;
  int send_sp(SMDVDevice& device, int data_type, const unsigned char* data, unsigned int length,
              bool flag) override;
  int check_threshold(SMDVDevice& device, const std::string& signal_id,
                      const std::string& signal_name, float value, int level) override;
  bool do_batch_check_threshold(SMDVDevice& device, const std::vector<rule_value>& rules) override;
  int save_device_history(SMDVDevice& device, const unsigned char* data,
                          unsigned int length) override;
  int check_ao_report(SMDVDevice& device, const std::string& signal_id, float value) override;
  int device_io_control(SMDVDevice& device, int code, const void* input, int input_length,
                        void* output, int output_capacity, int& output_length) override;

 private:
  void record(SMDVDevice& device, HostCall call);

  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
};
