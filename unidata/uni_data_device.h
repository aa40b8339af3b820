// Common machinery of drivers that fill one fixed record per poll round: the
// record, the working mode, the model-file mapping, the Json view and its
// lock, the settings reader, the round completion and the cache restore. The
// instrument's driver derives from it and fills the hooks.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/host_types.h"
#include "host/smd_vdevice.h"
#include "unidata/ao_report.h"
#include "unidata/model_file.h"
#include "unidata/ordered_members.h"
#include "unidata/threshold_setting.h"
#include "unidata/value_text.h"

namespace unidata {

// Working modes chosen by "appSetting"/"b_mode".
constexpr int kModelFileMode = 1;
constexpr int kThresholdSettingMode = 3;

}  // namespace unidata

template <typename Record, typename Base, int DataTypeId>
class UniDataDevice : public Base {
 public:
  UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;

  // Accepts only a whole record, then completes a round with it as if it
  // had just been polled.
  int LoadFromCache(const unsigned char* data, int length) override {
    if (length != static_cast<int>(sizeof(Record))) return 0;
    std::memcpy(&data_, data, sizeof(Record));
    this->data_ready_ = true;
    this->RoundDone();
    return 1;
  }

  void RoundDone() override {
    this->data_ready_ = true;
    stamp_round();
    this->SMDVDevice::SendSP(DataTypeId, record_bytes(), sizeof(Record), false);
    this->Reset();
    this->round_ok_ = 1;
    this->alarm_flag_ = false;
    this->RunCheckThreshold();
    if (b_mode_ == unidata::kModelFileMode) {
      std::cout << "before enable yaml" << std::endl;
      std::cout << "after enable yaml" << std::endl;
      this->GenJsonData();
      std::lock_guard<std::mutex> lock(json_mutex_);
      report_mapped_points();
    }
    std::cout << "rvSize is " << static_cast<long long>(this->rule_values_.size()) << std::endl;
    const bool breached = this->SMDVDevice::DoBatchCheckThreshold(this->rule_values_);
    this->alarm_flag_ = breached || this->alarm_flag_;
    this->SMDVDevice::SaveDeviceHistory(record_bytes(), sizeof(Record));
    this->rule_values_.clear();
  }

  int InitSetting(const Json::Value& settings) override {
    data_.data_id = this->data_id_;
    take_working_mode(settings);
    if (b_mode_ == unidata::kModelFileMode) {
      load_model_file();
    } else if (b_mode_ == unidata::kThresholdSettingMode) {
      unidata::read_threshold_setting(
          settings, this->data_id_,
          {mobile_ids_, signal_names_, this->threshold_levels_, this->threshold_values_});
    }
    return Base::InitSetting(settings);
  }

  int process_payload(typename Base::tab_type tab, unsigned int length) override = 0;

  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  // Reports value under signal_id when its change-report setting asks for
  // it; a setting kept only under the AO twin is adopted by the signal id.
  int CheckAOReport(const std::string& ao_id, const std::string& signal_id, float value) {
    auto setting = this->bao_settings_.find(signal_id);
    if (setting == this->bao_settings_.end()) {
      const auto twin = this->bao_settings_.find(ao_id);
      if (twin == this->bao_settings_.end()) return 0;
      setting = this->bao_settings_.emplace(signal_id, twin->second).first;
    }
    if (!unidata::report_due(setting->second, value)) return 0;
    setting->second.last_report_value = value;
    setting->second.last_report_time = static_cast<std::uint32_t>(std::time(nullptr));
    this->SMDVDevice::CheckAOReport(signal_id, value);
    return 1;
  }

 protected:
  const unsigned char* record_bytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }

  Record data_;
  int b_mode_ = unidata::kModelFileMode;
  std::map<std::string, std::string> mobile_ids_;
  std::map<std::string, std::string> signal_names_;
  boost::posix_time::ptime json_time_;
  std::mutex json_mutex_;
  Json::Value json_data_;
  unidata::AiMap ai_map_;

 private:
  void take_working_mode(const Json::Value& settings) {
    const Json::Value& app = settings["appSetting"];
    if (!app.isObject()) return;
    const Json::Value& mode = app["b_mode"];
    if (mode.isNull()) return;
    b_mode_ = std::atoi(mode.asString().c_str());
    std::cout << "InitSetting " << this->data_id_ << " b_mode_:" << b_mode_ << std::endl;
  }

  void load_model_file() {
    const std::string path = unidata::find_model_file(this->data_id_, this->device_type_);
    if (path.empty()) {
      std::cout << "data_id:" << this->data_id_ << " model:" << this->device_type_
                << " b ini not found" << std::endl;
    }
    std::cout << "parse ini/yaml filename:" << path << std::endl;
    if (path.empty()) return;
    unidata::read_model(path, ai_map_);
    unidata::print_ai_listing(std::cout, this->data_id_, ai_map_);
  }

  // A view refresh on a request thread reads the stamp and the record under
  // json_mutex_. Stamping under it too publishes the record, whose blocks
  // the transport stored without a lock, to that refresh.
  void stamp_round() {
    std::lock_guard<std::mutex> lock(json_mutex_);
    this->last_update_ = boost::posix_time::second_clock::local_time();
    const TTime stamp = get_ttime(this->last_update_);
    std::memcpy(&data_.update_time, &stamp, sizeof stamp);
  }

  // Submits every mapped point that has a value to the threshold check under
  // its AO id and lets the change-report setting decide whether to report
  // it. Runs with json_mutex_ held.
  void report_mapped_points() {
    unidata::OrderedMembers members(json_data_);
    for (const auto& [point, signal] : ai_map_) {
      const std::string& signal_id = signal.first;
      const std::string& signal_name = signal.second;
      std::cout << "before test ao" << std::endl;
      // operator[] adds a null member for a point the view lacks.
      const Json::Value* found = members.find(point);
      const Json::Value& member = found != nullptr ? *found : json_data_[point];
      if (member.isNull()) continue;
      // The update-time member holds text: it has no value to check, and
      // converting it would throw out of the round.
      if (!member.isConvertibleTo(Json::realValue)) {
        std::cout << "skip ao " << point << ": value is not a number" << std::endl;
        continue;
      }
      const auto ao_id = unidata::ao_signal_id(signal_id);
      if (!ao_id) {
        std::cout << "skip ao " << point << ": signal id \"" << signal_id
                  << "\" is shorter than 9 characters" << std::endl;
        continue;
      }
      const float value = member.asFloat();
      unidata::write_ao_line(std::cout, *ao_id, signal_name, value);
      std::cout << std::endl;
      this->SMDVDevice::CheckThreshold(*ao_id, signal_name, value, 1);
      CheckAOReport(*ao_id, signal_id, value);
    }
  }
};
