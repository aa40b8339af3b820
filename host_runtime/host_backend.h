// The stand-in collector runtime defines the framework's out-of-line device
// operations and hands each one to the backend that the process installs:
// the test harness installs a recording backend, the reference collector a
// Modbus transport with a history store.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "host/host_types.h"

class SMDVDevice;
class SMDSPDevice;
class SPModbus;

namespace host_runtime {

class Backend {
 public:
  virtual ~Backend() = default;

  // Serial line and device lifecycle.
  virtual int refresh_status(SMDSPDevice&) { return 0; }
  virtual int reset(SMDSPDevice&) { return 0; }
  virtual int open_port(SMDSPDevice&) { return 0; }
  virtual int close_port(SMDSPDevice&) { return 0; }
  virtual int init(SMDSPDevice&, const Json::Value& /*settings*/) { return 0; }
  virtual int init_setting(SPModbus&, const Json::Value& /*settings*/) { return 0; }

  // Modbus requests; a reply comes back later through process_payload.
  virtual int read_registers(SPModbus&, int /*address*/, int /*count*/) { return 0; }
  virtual int write_register(SPModbus&, int /*address*/, int /*value*/) { return 0; }
  virtual int write_registers(SPModbus&, int /*address*/, int /*count*/,
                              const unsigned short* /*values*/) {
    return 0;
  }

  // Data hand-over, evaluation and storage.
  virtual int send_sp(SMDVDevice&, int /*data_type*/, const unsigned char* /*data*/,
                      unsigned int /*length*/, bool /*flag*/) {
    return 0;
  }
  virtual int check_threshold(SMDVDevice&, const std::string& /*signal_id*/,
                              const std::string& /*signal_name*/, float /*value*/, int /*level*/) {
    return 0;
  }
  virtual bool do_batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&) {
    return false;
  }
  virtual int save_device_history(SMDVDevice&, const unsigned char* /*data*/,
                                  unsigned int /*length*/) {
    return 0;
  }
  virtual int check_ao_report(SMDVDevice&, const std::string& /*signal_id*/, float /*value*/) {
    return 0;
  }
  virtual int device_io_control(SMDVDevice&, int /*code*/, const void* /*input*/,
                                int /*input_length*/, void* /*output*/, int /*output_capacity*/,
                                int& /*output_length*/) {
    return -1;
  }
};

// Installs the backend for the whole process (nullptr restores the built-in
// one, which accepts everything and does nothing). The caller keeps
// ownership and must keep it alive while devices run.
void install_backend(Backend* backend);
Backend& backend();

}  // namespace host_runtime
