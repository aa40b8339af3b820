// The collector's side of the framework operations the driver calls: its
// Modbus requests are queued for the poll loop, its hand-overs, threshold
// requests and reports are logged and evaluated, its records stored.
//
// Every call into a device is made with the station's host lock held, and
// the driver calls these only from inside such calls, so the state here
// (the history connection, the events file, the contexts) needs no lock of
// its own.
#pragma once

#include <map>

#include "collector/device_context.h"
#include "collector/event_log.h"
#include "collector/history_store.h"
#include "host_runtime/host_backend.h"

class VDeviceInterface;

namespace collector {

class CollectorBackend : public host_runtime::Backend {
 public:
  // history may be null (the write command keeps none).
  CollectorBackend(HistoryStore* history, EventLog& events);

  void attach(DeviceContext& context);

  int init(SMDSPDevice& device, const Json::Value& settings) override;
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
  DeviceContext* context_of(const VDeviceInterface& device);
  int queue(SPModbus& device, Request request);

  HistoryStore* history_;
  EventLog& events_;
  std::map<const VDeviceInterface*, DeviceContext*> contexts_;
};

}  // namespace collector
