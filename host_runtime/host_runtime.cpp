// Out-of-line operations of the framework's device classes. Each one is a
// thin hand-off to the installed backend, so that processes that host the
// plug-in decide what a read, a hand-over or a history write really does.
#include <atomic>

#include "host/host_types.h"
#include "host/smd_sp_device.h"
#include "host/smd_vdevice.h"
#include "host/sp_modbus.h"
#include "host_runtime/host_backend.h"

namespace host_runtime {
namespace {

// Built on first use, so it is ready even for a call made during static initialisation. The plain
// Backend answers 0 or false, and -1 for device_io_control.
Backend& builtin_backend() {
  static Backend silent;
  return silent;
}

// Atomic because devices may run on other threads while a backend is installed. It protects the
// pointer, not the lifetime of what it points to.
std::atomic<Backend*> installed{nullptr};

}  // namespace

// A call already inside the previous backend carries on there, so that backend must outlive the
// call.
void install_backend(Backend* backend) { installed.store(backend); }

Backend& backend() {
  // Loaded once, so the null test and the dereference see the same pointer even if another thread
  // installs nullptr in between.
  Backend* current = installed.load();
  return current != nullptr ? *current : builtin_backend();
}

}  // namespace host_runtime

using host_runtime::backend;

// A special time such as not_a_date_time has no calendar fields and yields all zeros, month and
// day included. Fractions of a second are dropped: 12:30:45.9 gives second 45.
TTime get_ttime(boost::posix_time::ptime time) {
  TTime t{};
  if (time.is_special()) return t;
  const auto date = time.date();
  const auto clock = time.time_of_day();
  t.year = static_cast<std::uint16_t>(date.year());
  t.month = static_cast<std::uint8_t>(date.month());
  t.day = static_cast<std::uint8_t>(date.day());
  t.hour = static_cast<std::uint8_t>(clock.hours());
  t.minute = static_cast<std::uint8_t>(clock.minutes());
  t.second = static_cast<std::uint8_t>(clock.seconds());
  return t;
}

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// Where codes end up that a derived override passes down. The base Backend returns -1 and leaves
// output_length untouched.
int SMDVDevice::DeviceIoControl(int code, const void* input, int input_length, void* output,
                                int output_capacity, int& output_length) {
  return backend().device_io_control(*this, code, input, input_length, output, output_capacity,
                                     output_length);
}

// The id is stored first, so an InitSetting override can already read it. The parent is not kept.
int SMDVDevice::InitV(SMDVDevice* /*parent*/, unsigned int data_id, const Json::Value& settings) {
  data_id_ = data_id;
  return InitSetting(settings);
}

int SMDVDevice::InitSetting(const Json::Value& /*settings*/) { return 0; }

// Exact comparison, so upper and lower case differ.
bool SMDVDevice::IsSupportDevice(const std::string& device_type) const {
  return device_type == device_type_;
}

int SMDVDevice::SendSP(int data_type, const unsigned char* data, unsigned int length, bool flag) {
  return backend().send_sp(*this, data_type, data, length, flag);
}

int SMDVDevice::SendDelayData(int /*delay*/) { return 0; }
int SMDVDevice::SendDoData(int /*channel*/, char /*value*/) { return 0; }
int SMDVDevice::ReadDi(int /*channel*/) { return 0; }
int SMDVDevice::ReadAi(int /*channel*/) { return 0; }
double SMDVDevice::Get_SP_Value(unsigned int /*id*/, const std::string& /*name*/) { return 0.0; }

// The value comes in by reference but goes on as a copy, so the backend does not see later changes
// to it.
int SMDVDevice::CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                               const float& value, int level) {
  return backend().check_threshold(*this, signal_id, signal_name, value, level);
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  return backend().do_batch_check_threshold(*this, rules);
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  return backend().save_device_history(*this, data, length);
}

int SMDVDevice::CheckAOReport(const std::string& signal_id, float value) {
  return backend().check_ao_report(*this, signal_id, value);
}

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

int SMDSPDevice::Reset() { return backend().reset(*this); }

// Controller and id are in place before the backend runs, so its init can use both. Unlike InitV,
// this does not call InitSetting itself.
int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& settings) {
  controller_ = std::move(controller);
  data_id_ = data_id;
  return backend().init(*this, settings);
}

int SMDSPDevice::RefreshStatus() { return backend().refresh_status(*this); }
bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }
// Discards the bytes; a result of 0 here does not mean that anything was sent.
int SMDSPDevice::SendData(const unsigned char* /*data*/, unsigned int /*length*/) { return 0; }
int SMDSPDevice::SendParityData(const unsigned char* /*data*/, unsigned int /*length*/,
                                EnumParity /*parity*/) {
  return 0;
}
int SMDSPDevice::OpenPort() { return backend().open_port(*this); }
int SMDSPDevice::ClosePort() { return backend().close_port(*this); }

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

// Replaces the base version that does nothing, so InitV on a Modbus device reaches the backend
// unless a further override steps in.
int SPModbus::InitSetting(const Json::Value& settings) {
  return backend().init_setting(*this, settings);
}

// Framing is the backend's: it delivers decoded replies straight into
// reply_regs_ and calls process_payload itself.
int SPModbus::process(unsigned char* /*data*/, unsigned int /*length*/) { return 0; }

// The count goes on unchecked. Callers must keep it within kMaxReplyRegisters, the size of
// reply_regs_, where the reply words land.
int SPModbus::modbus_read_registers(int address, int count) {
  return backend().read_registers(*this, address, count);
}

int SPModbus::modbus_write_register(int address, int value) {
  return backend().write_register(*this, address, value);
}

// The pointer is handed on without a copy, so values must hold at least count words during the
// call.
int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  return backend().write_registers(*this, address, count, values);
}
