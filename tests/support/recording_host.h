// Recording backend of the stand-in collector: every framework operation the
// driver calls is kept with its arguments and the device's poll tag at that
// moment, and answered with what the test chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/smd_vdevice.h"
#include "host/sp_modbus.h"
#include "host_runtime/host_backend.h"

enum class CallKind {
  kRefreshStatus,
  kReset,
  kOpenPort,
  kInitSetting,
  kRead,            // read_registers
  kWriteRegister,   // one register
  kWriteRegisters,  // several
  kSendSp,          // the record's hand-over
  kCheckThreshold,
  kBatch,    // do_batch_check_threshold
  kHistory,  // save_device_history
  kAoReport,
  kIoControl,  // a control code passed on to the framework
};

// The kind's name, for failure messages.
std::ostream& operator<<(std::ostream& out, CallKind kind);

// One call; the fields its kind has are set, the others keep their defaults.
struct HostCall {
  HostCall(CallKind call_kind) : kind(call_kind) {}

  CallKind kind;
  int tab = 0;  // the device's poll tag when the call was made

  // read, write_register, write_registers
  int address = 0;
  int count = 0;                      // read, write_registers
  int register_value = 0;             // write_register
  std::vector<unsigned short> words;  // write_registers
  // send_sp, history: the record as handed over
  int data_type = 0;  // send_sp
  unsigned int length = 0;
  bool flag = false;                 // send_sp
  std::vector<unsigned char> bytes;  // also io_control's input
  // check_threshold, ao_report
  std::string signal_id;
  std::string signal_name;  // check_threshold
  float value = 0.0f;
  int level = 0;  // check_threshold
  // batch
  std::size_t rule_count = 0;
  // io_control, as the framework is called
  int code = 0;
  int input_length = 0;
  int output_capacity = 0;
  int output_length = 0;
  // The first four bytes of the output when it holds them (the driver puts
  // the last write's result there).
  std::optional<std::int32_t> prefilled_result;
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
  std::vector<HostCall> calls(CallKind kind) const;
  std::size_t count(CallKind kind) const;
  std::vector<CallKind> kinds() const;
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
  // Keeps the call; 0, the framework's success, for the operations that
  // have no result of the test's choosing.
  int record(SMDVDevice& device, HostCall call);

  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
};
