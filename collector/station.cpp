#include "collector/station.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "collector/temperature_table.h"
#include "device/interface.h"
#include "host_runtime/host_backend.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// The driver asks for 16 reads a round; a driver that kept asking would
// otherwise hold its line for ever.
constexpr int kMaxRequestsPerRound = 64;

constexpr std::size_t kFirstExportCapacity = 16 * 1024;

void write_file_atomically(const std::string& path, const char* data, std::size_t length) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + temporary);
  const bool written = std::fwrite(data, 1, length, file) == length;
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + temporary);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot replace " + path);
  }
}

// Code 206 and 210 take the first register's address and the values, each
// a 16-bit word in the host's order.
std::vector<unsigned char> write_input(const RegisterWrite& write) {
  std::vector<std::uint16_t> words{static_cast<std::uint16_t>(write.address)};
  words.insert(words.end(), write.values.begin(), write.values.end());
  std::vector<unsigned char> input(2 * words.size());
  std::memcpy(input.data(), words.data(), input.size());
  return input;
}

// Sleeps in short steps so that a stop request is seen within 100 ms.
bool wait_until(Clock::time_point when, const std::atomic<bool>& stop) {
  while (!stop) {
    const auto now = Clock::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(when - now, std::chrono::milliseconds(100)));
  }
  return false;
}

}  // namespace

Station::Station(const Config& config, StationOptions options)
    : config_(config),
      options_(std::move(options)),
      history_(options_.keep_history ? std::make_unique<HistoryStore>(config.history_db) : nullptr),
      events_(options_.events_path),
      backend_(history_.get(), events_),
      installation_(backend_),
      plugin_(config.plugin.empty() ? default_plugin_path() : config.plugin) {
  for (const auto& line_config : config_.lines) {
    // Owned by the station before any device refers to it.
    Line& line = *lines_.emplace_back(std::make_unique<Line>());
    line.config = &line_config;
    line.modbus = std::make_unique<ModbusLine>(line_config);
    for (const auto& device : line_config.devices) {
      if (options_.only_data_id && *options_.only_data_id != device.data_id) continue;
      set_up_device(line, device);
    }
    if (line.devices.empty()) lines_.pop_back();
  }
  if (history_ != nullptr && config_.restore_cache) {
    for (const auto& context : devices_) restore_from_history(*context);
  }
}

Station::Installation::Installation(CollectorBackend& backend) {
  host_runtime::install_backend(&backend);
}

Station::Installation::~Installation() { host_runtime::install_backend(nullptr); }

void Station::set_up_device(Line& line, const DeviceConfig& device) {
  // Owned by the station from the start: the backend knows it from here on.
  DeviceContext* context =
      devices_.emplace_back(std::make_unique<DeviceContext>(device, *line.modbus)).get();
  context->device = plugin_.create();
  backend_.attach(*context);
  std::lock_guard<std::mutex> lock(host_mutex_);
  try {
    context->device->Init(std::weak_ptr<SMDController>(), device.data_id, device.settings);
    context->device->InitSetting(device.settings);
  } catch (const std::exception& error) {
    throw std::runtime_error(context->context() +
                             ": the driver refused its settings: " + error.what());
  }
  // The serial line runs at the speed of the driver of its first device.
  const int baud = context->device->baud_rate_;
  if (line.devices.empty()) {
    line.modbus->set_baud(baud);
  } else if (line.devices.front()->device->baud_rate_ != baud) {
    log_device(*context, "its driver wants " + std::to_string(baud) +
                             " baud; the line runs at its first device's speed");
  }
  line.devices.push_back(context);
}

void Station::restore_from_history(DeviceContext& context) {
  std::lock_guard<std::mutex> lock(host_mutex_);
  const auto row = history_->newest(context.config.data_id);
  if (!row) {
    log_device(context, "no stored record to restore");
    return;
  }
  context.restoring = true;
  int accepted = 0;
  try {
    accepted = context.device->LoadFromCache(std::string(row->record.begin(), row->record.end()));
  } catch (const std::exception& error) {
    log_device(context, std::string("restoring the stored record failed: ") + error.what());
  }
  context.restoring = false;
  if (accepted == 1) {
    log_device(context, "restored history row " + std::to_string(row->id) + " saved at " +
                            row->saved_at + " with LoadFromCache");
  } else {
    log_device(context, "the driver refused history row " + std::to_string(row->id) + " (" +
                            std::to_string(row->record.size()) + " bytes)");
  }
  if (options_.tables) print_table(context, false);
}

DeviceContext* Station::find(std::uint32_t data_id) {
  for (const auto& context : devices_) {
    if (context->config.data_id == data_id) return context.get();
  }
  return nullptr;
}

int RegisterWrite::control_code() const {
  return multiple ? tmd::kWriteMultiple : tmd::kWriteSingle;
}

std::int32_t Station::write_registers(DeviceContext& context, const RegisterWrite& write) {
  const auto input = write_input(write);
  int output_length = 0;
  {
    std::lock_guard<std::mutex> lock(host_mutex_);
    context.device->DeviceIoControl(write.control_code(), input.data(),
                                    static_cast<int>(input.size()), nullptr, 0, output_length);
  }
  perform_pending(context);
  std::int32_t result = 0;
  std::lock_guard<std::mutex> lock(host_mutex_);
  context.device->DeviceIoControl(tmd::kReadBackWriteResult, nullptr, 0, &result, sizeof result,
                                  output_length);
  return result;
}

void Station::run(const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (const auto& line : lines_) {
    threads.emplace_back([this, &line, &stop] { poll_line(*line, stop); });
  }
  for (auto& thread : threads) thread.join();
}

// Cycles start every interval_s; a cycle that overran starts the next one
// at once rather than trying to catch up.
void Station::poll_line(Line& line, const std::atomic<bool>& stop) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(line.config->interval_s));
  auto next = Clock::now();
  for (int cycle = 0; options_.rounds == 0 || cycle < options_.rounds; ++cycle) {
    if (!wait_until(next, stop)) return;
    const auto started = Clock::now();
    for (DeviceContext* context : line.devices) {
      if (stop) return;
      poll_round(*context);
    }
    next = std::max(started + interval, Clock::now());
  }
}

void Station::poll_round(DeviceContext& context) {
  context.round_started = Clock::now();
  context.round_handed_over.reset();
  context.line.flush();
  {
    std::lock_guard<std::mutex> lock(host_mutex_);
    context.round_done = false;
    context.pending.clear();
    try {
      context.device->RefreshStatus();
    } catch (const std::exception& error) {
      log_device(context, std::string("RefreshStatus failed: ") + error.what());
    }
  }
  const bool performed = perform_pending(context);
  std::lock_guard<std::mutex> lock(host_mutex_);
  if (performed && !context.round_done) {
    log_device(context, "the driver asked for nothing more and handed over no record");
  }
  if (context.round_done) {
    context.last_polled_round = Clock::now();
    export_json(context);
  }
  if (options_.tables) print_table(context, !context.round_done);
  write_round_event(context);
}

// Steady-clock spans of the round: up to the hand-over of its record, and
// to its end (history, export and table included).
void Station::write_round_event(const DeviceContext& context) {
  const auto microseconds = [&context](Clock::time_point until) {
    return std::chrono::duration<double, std::micro>(until - context.round_started).count();
  };
  Json::Value event;
  event["completed"] = context.round_done;
  if (context.round_handed_over) {
    event["to_hand_over_us"] = microseconds(*context.round_handed_over);
  }
  event["duration_us"] = microseconds(Clock::now());
  events_.write("round", context.config.data_id, event);
}

bool Station::perform_pending(DeviceContext& context) {
  for (int performed = 0;; ++performed) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(host_mutex_);
      if (context.pending.empty()) return true;
      request = context.pending.front();
      context.pending.pop_front();
      if (performed == kMaxRequestsPerRound) {
        abandon_round(
            context, request,
            "more than " + std::to_string(kMaxRequestsPerRound) + " requests in one round");
        return false;
      }
    }
    const Reply reply = perform(context, request);
    std::lock_guard<std::mutex> lock(host_mutex_);
    if (!reply.ok) {
      abandon_round(context, request, reply.error);
      return false;
    }
    try {
      hand_back(context, reply);
    } catch (const std::exception& error) {
      abandon_round(context, request,
                    std::string("the driver failed on the reply: ") + error.what());
      return false;
    }
  }
}

Reply Station::perform(DeviceContext& context, const Request& request) {
  const int unit = context.config.unit;
  switch (request.kind) {
    case Request::Kind::kRead:
      return context.line.read_registers(unit, request.address, request.count);
    case Request::Kind::kWriteSingle:
      return context.line.write_register(unit, request.address, request.values.at(0));
    case Request::Kind::kWriteMultiple:
      return context.line.write_registers(unit, request.address, request.values);
  }
  return {};
}

void Station::hand_back(DeviceContext& context, const Reply& reply) {
  SPModbus& device = *context.device;
  const std::size_t count =
      std::min(reply.words.size(), static_cast<std::size_t>(SPModbus::kMaxReplyRegisters));
  std::copy(reply.words.begin(), reply.words.begin() + count, device.reply_regs_);
  device.process_payload(device.tab_, static_cast<unsigned int>(count));
}

// The driver keeps no timer: told of the error, it waits at its tag until
// the next cycle's RefreshStatus starts the round again.
void Station::abandon_round(DeviceContext& context, const Request& request,
                            const std::string& error) {
  context.pending.clear();
  log_device(context, request.describe() + " failed: " + error + "; round abandoned");
  Json::Value event;
  event["unit"] = context.config.unit;
  event["line"] = context.line.name();
  event["request"] = request.describe();
  event["error"] = error;
  events_.write("request_failed", context.config.data_id, event);
  try {
    context.device->on_error();
  } catch (const std::exception& failure) {
    log_device(context, std::string("on_error failed: ") + failure.what());
  }
}

void Station::export_json(DeviceContext& context) {
  const std::string& path = context.config.export_json;
  if (path.empty()) return;
  std::vector<char> text(kFirstExportCapacity);
  int length = 0;
  int result = -1;
  try {
    for (int attempt = 0; attempt < 2 && result != 0; ++attempt) {
      result = context.device->DeviceIoControl(tmd::kExportJsonText, nullptr, 0, text.data(),
                                               static_cast<int>(text.size()), length);
      if (result != 0 && length > static_cast<int>(text.size())) text.resize(length);
    }
    if (result != 0) {
      log_device(context, "export to " + path + " failed: the driver refused code 801");
      return;
    }
    write_file_atomically(path, text.data(), static_cast<std::size_t>(length));
  } catch (const std::exception& error) {
    log_device(context, "export to " + path + " failed: " + error.what());
  }
}

void Station::print_table(const DeviceContext& context, bool round_failed) {
  TableState state;
  state.data_id = context.config.data_id;
  state.unit = context.config.unit;
  state.line = context.line.name();
  state.record = context.last_record;
  state.round_failed = round_failed;
  if (!is_record(state.record)) {
    state.freshness = Freshness::kNoData;
  } else if (!context.last_polled_round) {
    state.freshness = Freshness::kRestored;
  } else {
    state.age_s = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *context.last_polled_round)
            .count());
    state.freshness =
        state.age_s >= tmd::kStaleAfterSeconds ? Freshness::kStale : Freshness::kFresh;
  }
  std::cout << render_table(state, options_.colour) << std::flush;
}

}  // namespace collector
