// Root of the framework's device classes: the operations through which the
// collector talks to any device, real or virtual.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class VDeviceInterface {
 public:
  // The collector drives devices by virtual-table slot: the declaration
  // order of every virtual operation below is part of the binary contract.
  virtual double Get_Value(unsigned int /*id*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  // The cache hands records back as raw bytes in a string: its size, not a
  // terminating zero, is the length.
  virtual int LoadFromCache(const std::string& blob) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(blob.data()),
                         static_cast<int>(blob.size()));
  }
  virtual int LoadFromCache(const unsigned char* data, int length) = 0;
  virtual std::uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int code, const void* input, int input_length, void* output,
                              int output_capacity, int& output_length) = 0;
  virtual void RoundDone() = 0;
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface() = default;

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
