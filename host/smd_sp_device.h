// Framework device attached to a serial line owned by a controller.
#pragma once

#include <memory>

#include "host/host_types.h"
#include "host/smd_vdevice.h"

// Adds a serial port, sending and a poll round to the framework device, and takes its controller
// in Init. process stays pure, so a concrete class must supply it.
class SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  int Reset() override;
  int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
           const Json::Value& settings) override;

  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int length) = 0;
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual int OpenPort();
  virtual int ClosePort();

  int baud_rate_ = 9600;
  // Empty until Init stores it; lock it and check the result before use.
  std::weak_ptr<SMDController> controller_;
};
