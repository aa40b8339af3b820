/*
 * Answers the calls a driver makes to its host and sorts what they bring into the device's context
 * or its hand-overs. attach must come first: devices_ maps a driver object to its entry, and a
 * driver's call that needs the entry and finds none returns -1 or false. Between begin_round and
 * end_round the record and history rows given by the driver gather in handed, which end_round
 * passes on and empties. Register requests join the context's pending list, while alarms and
 * reports become events.
 */
#include "collector/round/collector_backend.h"

#include <sstream>
#include <utility>

#include "host/smd_sp_device.h"
#include "host/smd_vdevice.h"
#include "host/sp_modbus.h"

namespace collector {
namespace {

// Six significant digits at most, with no trailing zeros: 230.0 reads 230. It serves the log
// lines; the events carry the float itself.
std::string number_text(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// "ao_report": a rule is on exactly when its key is present.
SMDVDevice::BAOSetting report_setting(const Json::Value& rules) {
  SMDVDevice::BAOSetting setting;
  // A missing key reads as null and gives a band of 0, so the enable flag is what tells an absent
  // rule from a band set to 0.
  setting.abs_enable = rules.isMember("abs_band");
  setting.abs_band = rules["abs_band"].asFloat();
  setting.pct_enable = rules.isMember("pct_band");
  setting.pct_band = rules["pct_band"].asFloat();
  setting.period_enable = rules.isMember("period_minutes");
  setting.period_minutes = rules["period_minutes"].asFloat();
  return setting;
}

}  // namespace

void CollectorBackend::attach(DeviceContext& context) {
  // The key is the address of the VDeviceInterface part, as attached takes it from its reference.
  // The context's own address is kept, so detach it before it goes away.
  devices_[static_cast<const VDeviceInterface*>(context.device.get())].context = &context;
}

void CollectorBackend::detach(const DeviceContext& context) {
  devices_.erase(static_cast<const VDeviceInterface*>(context.device.get()));
}

// The device must be attached already. Clearing handed keeps what came between rounds out of this
// one, and source tells send_sp whether a record is a restored one.
void CollectorBackend::begin_round(const DeviceContext& context, RecordSource source) {
  Attached& device = *attached(*context.device);
  device.source = source;
  device.handed = {};
}

// source goes back to polled so that a record sent after a cache round is not marked restored.
HandOvers CollectorBackend::end_round(const DeviceContext& context) {
  Attached& device = *attached(*context.device);
  device.source = RecordSource::kPolled;
  return std::exchange(device.handed, {});
}

CollectorBackend::Attached* CollectorBackend::attached(const VDeviceInterface& device) {
  const auto found = devices_.find(&device);
  return found == devices_.end() ? nullptr : &found->second;
}

DeviceContext* CollectorBackend::context_of(const VDeviceInterface& device) {
  Attached* found = attached(device);
  return found == nullptr ? nullptr : found->context;
}

// The collector's own per-device tables, applied before the driver reads
// its settings (its threshold mode lists the levels).
int CollectorBackend::init(SMDSPDevice& device, const Json::Value& /*settings*/) {
  DeviceContext* context = context_of(device);
  if (context == nullptr) return -1;
  const DeviceConfig& config = context->config;
  for (const auto& signal : config.ao_report.getMemberNames()) {
    device.bao_settings_[signal] = report_setting(config.ao_report[signal]);
  }
  for (const auto& key : config.threshold_levels.getMemberNames()) {
    const Json::Value& entry = config.threshold_levels[key];
    // level and value are taken independently, so an entry with only one of them leaves the other
    // as the device had it.
    if (entry.isMember("level")) device.threshold_levels_[key] = entry["level"].asInt();
    if (entry.isMember("value")) device.threshold_values_[key] = entry["value"].asFloat();
  }
  return 0;
}

int CollectorBackend::queue(SPModbus& device, Request request) {
  DeviceContext* context = context_of(device);
  if (context == nullptr) return -1;
  // The 0 returned below says the request was queued; nothing has been read or written yet.
  context->pending.push_back(std::move(request));
  return 0;
}

int CollectorBackend::read_registers(SPModbus& device, int address, int count) {
  if (count < 1 || count > SPModbus::kMaxReplyRegisters) return -1;
  return queue(device, {Request::Kind::kRead, address, count, {}});
}

int CollectorBackend::write_register(SPModbus& device, int address, int value) {
  return queue(device,
               {Request::Kind::kWriteSingle, address, 1, {static_cast<std::uint16_t>(value)}});
}

int CollectorBackend::write_registers(SPModbus& device, int address, int count,
                                      const unsigned short* values) {
  // One Modbus write carries at most 123 registers.
  if (count < 1 || count > 123 || values == nullptr) return -1;
  return queue(device, {Request::Kind::kWriteMultiple, address, count,
                        std::vector<std::uint16_t>(values, values + count)});
}

int CollectorBackend::send_sp(SMDVDevice& device, int data_type, const unsigned char* data,
                              unsigned int length, bool /*flag*/) {
  Attached* attached_device = attached(device);
  if (attached_device == nullptr) return -1;
  auto& record = attached_device->handed.record;
  // A second record in the same round replaces the first, unlike history rows, which add up.
  record = HandOvers::Record{RecordBytes(data, data + length), std::chrono::steady_clock::now()};
  // The record's text is made once the host lock is let go.
  const bool restored = attached_device->source == RecordSource::kCache;
  DeviceContext& context = *attached_device->context;
  // Asked first so that the bytes are not copied for an event that is not wanted.
  if (!context.events.wanted()) return 0;
  // The function may run after end_round has emptied handed and reset source, so it holds its own
  // copies of the bytes and the restored flag.
  context.events.add_made_later("hand_over", context.config.data_id,
                                [data_type, length, restored, bytes = record->bytes] {
                                  Json::Value event;
                                  event["data_type"] = data_type;
                                  event["length"] = length;
                                  event["restored"] = restored;
                                  event["record"] = hex(bytes);
                                  return event;
                                });
  return 0;
}

int CollectorBackend::check_threshold(SMDVDevice& device, const std::string& signal_id,
                                      const std::string& signal_name, float value, int level) {
  DeviceContext* context = context_of(device);
  if (context == nullptr) return -1;
  // Nothing is compared here: the value is only noted, and do_batch_check_threshold does the
  // comparing on the rules passed to it.
  device.rule_values_.push_back(rule_value{signal_id, signal_name, value, level});
  Json::Value event;
  event["signal_id"] = signal_id;
  event["signal_name"] = signal_name;
  event["value"] = value;
  event["level"] = level;
  context->events.add("threshold_request", context->config.data_id, event);
  return 0;
}

bool CollectorBackend::do_batch_check_threshold(SMDVDevice& device,
                                                const std::vector<rule_value>& rules) {
  DeviceContext* context = context_of(device);
  if (context == nullptr) return false;
  const Json::Value& thresholds = context->config.thresholds;
  bool breached = false;
  // The loop goes on after a breach, so each breached limit gets its own log line and event. A
  // signal with no configured limits is passed over.
  for (const auto& rule : rules) {
    if (!thresholds.isMember(rule.signal_id)) continue;
    const Json::Value& limits = thresholds[rule.signal_id];
    for (const char* side : {"high", "low"}) {
      if (!limits.isMember(side)) continue;
      const float limit = limits[side].asFloat();
      const bool above = side[0] == 'h';
      // Reaching a limit is no breach: with high 30, 30 passes and 30.5 alarms; with low 5, 5
      // passes and 4.5 alarms.
      if (above ? rule.value <= limit : rule.value >= limit) continue;
      breached = true;
      log_device(*context, Priority::kWarning,
                 "alarm: " + rule.signal_id + " (" + rule.signal_name + ") " +
                     number_text(rule.value) + (above ? " above " : " below ") +
                     number_text(limit));
      Json::Value event;
      event["signal_id"] = rule.signal_id;
      event["signal_name"] = rule.signal_name;
      event["value"] = rule.value;
      event["limit"] = side;
      event["threshold"] = limit;
      context->events.add("alarm", context->config.data_id, event);
    }
  }
  return breached;
}

// Stored, or not, by the station once the driver's call has returned.
int CollectorBackend::save_device_history(SMDVDevice& device, const unsigned char* data,
                                          unsigned int length) {
  Attached* attached_device = attached(device);
  if (attached_device == nullptr) return -1;
  attached_device->handed.history.emplace_back(data, data + length);
  return 0;
}

int CollectorBackend::check_ao_report(SMDVDevice& device, const std::string& signal_id,
                                      float value) {
  DeviceContext* context = context_of(device);
  if (context == nullptr) return -1;
  // The value is reported without a check against the bands, which init gave to the device.
  log_device(*context, Priority::kInfo, "AO report " + signal_id + " = " + number_text(value));
  Json::Value event;
  event["signal_id"] = signal_id;
  event["value"] = value;
  context->events.add("ao_report", context->config.data_id, event);
  return 0;
}

// Requests the driver passes on (Json requests, result read-backs) need
// nothing more from this collector; the driver has filled the output.
int CollectorBackend::device_io_control(SMDVDevice& /*device*/, int /*code*/, const void* /*input*/,
                                        int /*input_length*/, void* /*output*/,
                                        int /*output_capacity*/, int& /*output_length*/) {
  // output_length stays as the driver set it.
  return 0;
}

}  // namespace collector
