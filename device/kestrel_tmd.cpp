// Construction, settings, value queries and the poll sequence.
#include "device/kestrel_tmd.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <stdexcept>

#include "device/interface.h"
#include "device/register_map.h"

KESTREL_TMD::KESTREL_TMD() {
  device_type_ = "kestrel_tmd";
  baud_rate_ = 9600;
  modbus_option_ = 1;
}

KESTREL_TMD::~KESTREL_TMD() = default;

// The readings reach the collector as whole records and as the Json view;
// single values are never served, and the message tells the caller why.
double KESTREL_TMD::Get_Value(unsigned int /*id*/, const std::string& /*name*/) const {
  if (!data_ready_) throw std::out_of_range("数据未就绪");
  const auto age = boost::posix_time::second_clock::local_time() - last_update_;
  if (static_cast<long long>(age.total_seconds()) >= tmd::kStaleAfterSeconds) {
    throw std::out_of_range("数据已超时");
  }
  throw std::out_of_range("不支持变量");
}

int KESTREL_TMD::InitSetting(const Json::Value& settings) {
  data_.data_id = data_id_;
  return UniDataDevice::InitSetting(settings);
}

int KESTREL_TMD::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  await_reply(tmd::read_tag(1));
  request_channel(1);
  return 1;
}

// The tag alone says which reply this is; the transport's arguments are not
// needed. A read reply is stored before the next tag is set, and the next
// read is sent last, so exactly one read is outstanding at any time.
int KESTREL_TMD::process_payload(tab_type /*tab*/, unsigned int /*length*/) {
  const int tag = tab_;
  if (tmd::is_read_tag(tag)) {
    const int channel = tmd::channel_of_tag(tag);
    store_reply_block(channel);
    if (channel == tmd::kChannels) {
      RoundDone();
      return 0;
    }
    await_reply(tmd::read_tag(channel + 1));
    request_channel(channel + 1);
    return 1;
  }
  switch (tag) {
    case tmd::kWriteSingle:
      return confirm_single_write();
    case tmd::kWriteMultiple:
      return confirm_multiple_write();
    default:
      return 1;
  }
}

// The tag is the host's plain member, written here by the transport's
// thread and by control requests on others; sanitize/tsan.supp names this
// function to account for that.
void KESTREL_TMD::await_reply(tab_type tag) { tab_ = tag; }

void KESTREL_TMD::store_reply_block(int channel) {
  auto* record = reinterpret_cast<unsigned char*>(&data_);
  std::memcpy(record + tmd::block_offset(channel), reply_regs_, tmd::kBlockBytes);
}

void KESTREL_TMD::request_channel(int channel) {
  modbus_read_registers(tmd::start_register(channel), tmd::kPointsPerChannel);
}

// A single-register write is confirmed by the echo of the value written.
int KESTREL_TMD::confirm_single_write() {
  const bool confirmed = reply_regs_[0] == write_expect_.load(std::memory_order_relaxed);
  write_result_.store(confirmed ? tmd::kWriteConfirmed : tmd::kWriteNotConfirmed,
                      std::memory_order_relaxed);
  Reset();
  return 0;
}

// The transport leaves a write-multiple reply's function code (16) in the
// first word and the echoed register count in the second.
int KESTREL_TMD::confirm_multiple_write() {
  constexpr unsigned short kWriteMultipleFunction = 16;
  const bool confirmed = reply_regs_[0] == kWriteMultipleFunction &&
                         reply_regs_[1] == write_expect_.load(std::memory_order_relaxed);
  write_result_.store(confirmed ? tmd::kWriteConfirmed : tmd::kWriteNotConfirmed,
                      std::memory_order_relaxed);
  Reset();
  return 0;
}
