// Framework device with data hand-over, threshold checks, change reports and
// history.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_types.h"
#include "host/vdevice_interface.h"

// Gives a device its hand-over, threshold, change-report and history operations, together with the
// round state kept beside them. Reset and Init stay pure for derived classes, while InitV leads to
// the virtual InitSetting. The checks and the history write are not virtual, so a derived class
// calls them but cannot replace them through a base pointer.
class SMDVDevice : public VDeviceInterface {
 public:
  // Per-signal change-report setting: three rules and the last report.
  struct BAOSetting {
    // All three rules start disabled, so an entry that map operator[] creates has none switched
    // on.
    bool abs_enable = false;
    float abs_band = 0.0f;
    bool pct_enable = false;
    float pct_band = 0.0f;
    bool period_enable = false;
    float period_minutes = 0.0f;
    std::uint32_t last_report_time = 0;
    float last_report_value = 0.0f;
  };

  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* input, int input_length, void* output,
                      int output_capacity, int& output_length) override;

  virtual int Reset() = 0;
  virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& settings);
  virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                   const Json::Value& settings) = 0;
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  // The default is a null pointer, so callers must test the result before using it.
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int /*data_id*/) { return {}; }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
  virtual int SendSP(int data_type, const unsigned char* data, unsigned int length, bool flag);
  virtual int SendDelayData(int delay);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual int ReadAi(int channel);
  virtual double Get_SP_Value(unsigned int id, const std::string& name);

  int CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                     const float& value, int level);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  int SaveDeviceHistory(const unsigned char* data, unsigned int length);
  int CheckAOReport(const std::string& signal_id, float value);

  // Default-constructed as not_a_date_time, which get_ttime turns into an all-zero calendar form.
  boost::posix_time::ptime last_update_;
  bool data_ready_ = false;
  std::int16_t round_ok_ = 0;
  bool alarm_flag_ = false;
  std::vector<rule_value> rule_values_;
  // A std::map, so references to one entry stay valid while others are inserted.
  std::map<std::string, BAOSetting> bao_settings_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;
};
