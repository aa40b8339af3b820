// Framework Modbus transport: frames requests for its device and hands each
// reply to process_payload with the register words in reply_regs_.
#pragma once

#include <cstdint>
#include <iostream>

#include "host/smd_sp_device.h"

class SPModbus : public SMDSPDevice {
 public:
  using tab_type = std::int32_t;

  // One Modbus read returns at most 125 registers.
  static constexpr int kMaxReplyRegisters = 125;

  SPModbus();
  ~SPModbus() override;

  int InitSetting(const Json::Value& settings) override;
  int process(unsigned char* data, unsigned int length) override;

  virtual int process_payload(tab_type tab, unsigned int length) = 0;
  virtual int on_error() {
    std::cout << "SPModbus get error" << std::endl;
    return 0;
  }

  int modbus_read_registers(int address, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  tab_type tab_ = 0;
  unsigned char modbus_option_ = 0;
  unsigned short reply_regs_[kMaxReplyRegisters] = {};
};
