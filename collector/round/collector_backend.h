// The collector's side of the framework operations the driver calls: its
// Modbus requests are queued for the request pump, its threshold requests
// and reports are logged and evaluated, and what it hands over (records,
// history writes) is kept for the station, which decides what becomes of
// it once the driver's call has returned. Their events wait in the
// device's batch until the station has let the host lock go.
//
// The driver calls these only from inside the station's calls into it,
// which hold the host lock (see Station), so the state here needs no lock
// of its own.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "collector/common/record.h"
#include "collector/round/device_context.h"
#include "host_runtime/host_backend.h"

class VDeviceInterface;

namespace collector {

// Where the record that a call hands over comes from: a poll round, or the
// cache restore at start (LoadFromCache completes a round with a stored
// record).
enum class RecordSource { kPolled, kCache };

// What the driver handed over during the calls of one round.
struct HandOvers {
  struct Record {
    RecordBytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  // The last record handed over with SendSP.
  std::optional<Record> record;
  // The records the driver asked to keep as history, in order.
  std::vector<RecordBytes> history;
};

class CollectorBackend : public host_runtime::Backend {
 public:
  // Holding the host lock, which every call of the backend's is made under.
  void attach(DeviceContext& context);
  void detach(const DeviceContext& context);
  // The station brackets the calls of a round into the device with these:
  // what the driver hands over in between is kept for it.
  void begin_round(const DeviceContext& context, RecordSource source);
  HandOvers end_round(const DeviceContext& context);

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
  struct Attached {
    DeviceContext* context = nullptr;
    RecordSource source = RecordSource::kPolled;
    HandOvers handed;
  };

  Attached* attached(const VDeviceInterface& device);
  DeviceContext* context_of(const VDeviceInterface& device);
  int queue(SPModbus& device, Request request);

  std::map<const VDeviceInterface*, Attached> devices_;
};

}  // namespace collector
