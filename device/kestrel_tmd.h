// Driver of the 16-channel temperature monitor.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "device/interface.h"
#include "device/kestrel_tmd_data.h"
#include "host/sp_modbus.h"
#include "unidata/uni_data_device.h"

class KESTREL_TMD : public UniDataDevice<KESTREL_TMD_Data_t, SPModbus, tmd::kDataTypeId> {
 public:
  KESTREL_TMD();
  ~KESTREL_TMD() override;

  double Get_Value(unsigned int id, const std::string& name) const override;
  int DeviceIoControl(int code, const void* input, int input_length, void* output,
                      int output_capacity, int& output_length) override;
  int InitSetting(const Json::Value& settings) override;
  int RefreshStatus() override;
  int process_payload(tab_type tab, unsigned int length) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

 private:
  void await_reply(tab_type tag);
  void store_reply_block(int channel);
  void request_channel(int channel);
  int confirm_single_write();
  int confirm_multiple_write();

  int write_single_register(const void* input, int input_length);
  int write_multiple_registers(const void* input, int input_length);
  int screen_json_request(int code, const void* input, int input_length, void* output,
                          int output_capacity, int& output_length);
  int export_json_text(void* output, int output_capacity, int& output_length);
  int export_json_address(void* output, int output_capacity, int& output_length);
  int pass_on_with_write_result(int code, const void* input, int input_length, void* output,
                                int output_capacity, int& output_length);
  void begin_control_request(int code);

  void find_view_members();
  void _kestrel_tmd_Temperature(char* block, const char* prefix, int, const char* channel);
  int _kestrel_tmd_Temperature_alert(char* block, const char* prefix, int, const char* channel);

  // Control requests and the transport's replies reach these on different
  // host threads without a lock; atomics, read and written relaxed, keep
  // that free of undefined behaviour and change nothing else.
  std::atomic<int> write_result_{tmd::kWriteNoResult};
  std::atomic<int> write_expect_{-1};

  // The view's members a refresh writes, found at its start: the 160
  // points channel by channel, then the update time; null for a member the
  // view lacks. Valid only inside a refresh, under json_mutex_.
  std::array<Json::Value*, tmd::kPoints + 1> view_members_{};
};
