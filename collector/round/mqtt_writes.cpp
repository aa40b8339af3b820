#include "collector/round/mqtt_writes.h"

#include <json/reader.h>

#include <memory>

#include "collector/common/board_clock.h"
#include "collector/common/log.h"
#include "collector/history/write_requests.h"
#include "collector/northbound/payload.h"
#include "modbus/modbus_text.h"

namespace collector {
namespace {

constexpr const char* kIdInUse = "id already used with other contents";

// None while the board's clock is unset: no request's age can be judged.
std::optional<std::int64_t> board_now() {
  if (board_clock_unset()) return std::nullopt;
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::vector<std::uint16_t> words_of(const std::vector<int>& values) {
  std::vector<std::uint16_t> words;
  for (const int value : values) words.push_back(register_word(value));
  return words;
}

// "register 0x0105 = -500", "registers from 0x0203 = 7,-8,9"
std::string write_text(const WriteRequest& request) {
  if (!request.address) return "no register";
  std::string values;
  for (const int value : request.values)
    values += (values.empty() ? "" : ",") + std::to_string(value);
  return std::string(request.multiple ? "registers from " : "register ") +
         modbus_text::address(*request.address) + " = " + (values.empty() ? "nothing" : values);
}

Json::Value json_of(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// A result as it is kept, published with its stream's seq.
OutboxInsert result_entry(std::uint32_t data_id, const std::string& kept) {
  OutboxInsert entry;
  entry.data_id = data_id;
  entry.stream = kWriteResultStream;
  entry.payload = [kept](std::int64_t seq, std::optional<std::int64_t>) {
    return write_result_payload(kept, seq);
  };
  return entry;
}

}  // namespace

MqttWrites::MqttWrites(EventLog& events, HostLock& host_lock, WriteRegisters write_registers)
    : events_(events), host_lock_(host_lock), write_registers_(std::move(write_registers)) {}

void MqttWrites::use(HistoryWriter* history, const std::string& db,
                     const std::optional<MqttCommands>& commands) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_ = history;
  db_ = db;
  commands_ = commands;
}

void MqttWrites::add_line(Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& context : line.devices)
    devices_[context->config.data_id] = {&line, context.get()};
}

void MqttWrites::remove_line(const Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& context : line.devices) devices_.erase(context->config.data_id);
}

// Judged in this order: a request delivered again is known by its id
// before anything else is judged of it, so that it gets its first result.
void MqttWrites::request(std::uint32_t data_id, const std::string& payload) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (history_ == nullptr || !commands_) return;
  const MqttCommands commands = *commands_;
  HistoryWriter& history = *history_;
  lock.unlock();
  const std::optional<std::int64_t> now = board_now();
  Asked asked;
  asked.data_id = data_id;
  asked.request = read_write_request(payload, commands, now);
  asked.max_age_s = commands.max_age_s;
  const WriteRequest& request = asked.request;
  if (request.id.empty()) {
    asked.keep = false;
    finish(asked, "refused", request.refusal);
    return;
  }
  if (on_its_way(asked) || !look_up(asked, commands, now, history)) return;
  if (asked.kept) {
    answer_kept(asked);
    return;
  }
  // An id removed from the history must not be taken for a new one while
  // its request could still be carried out: none is kept past the bound.
  const bool crowded = asked.recent >= kWriteRequestsPerDevice;
  if (crowded) asked.keep = false;
  if (request.refused()) {
    finish(asked, "refused", request.refusal);
    return;
  }
  if (crowded) {
    finish(asked, "refused",
           std::to_string(kWriteRequestsPerDevice) +
               " requests of this device are kept from the last mqtt.commands.max_age_s");
    return;
  }
  hand_to_line(asked, history);
}

// Its first result again, unless it asks for something else under the id.
// One left pending by a run that stopped may or may not have been written.
void MqttWrites::answer_kept(Asked& asked) {
  const KeptWriteRequest& kept = *asked.kept;
  if (kept.digest != asked.request.digest) {
    asked.keep = false;
    finish(asked, "refused", kIdInUse);
  } else if (kept.pending()) {
    finish(asked, "failed",
           "the collector stopped while it was carried out: whether it was written is not known");
  } else {
    republish(asked, kept);
  }
}

// One delivered again while its first is on its way to the line follows it
// there, and gets the first's result once that is kept.
bool MqttWrites::on_its_way(Asked& asked) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto going = in_progress_.find({asked.data_id, asked.request.id});
  if (going == in_progress_.end()) return false;
  if (going->second != asked.request.digest) {
    lock.unlock();
    asked.keep = false;
    finish(asked, "refused", kIdInUse);
    return true;
  }
  const auto device = devices_.find(asked.data_id);
  const bool taken = device != devices_.end() &&
                     device->second.line->errands.add([this, asked](bool) { answer_again(asked); });
  lock.unlock();
  if (!taken) answer_again(asked);
  return true;
}

void MqttWrites::answer_again(const Asked& asked) {
  std::unique_lock<std::mutex> lock(mutex_);
  HistoryWriter* history = history_;
  lock.unlock();
  std::optional<KeptWriteRequest> kept;
  try {
    kept = history->call([&asked](HistoryStore& store) {
      return find_write_request(store.connection(), asked.data_id, asked.request.id);
    });
  } catch (const HistoryError& error) {
    log_line_holding(host_lock_, Priority::kError,
                     std::string(error.what()) + ": mqtt write \"" + asked.request.id +
                         "\" delivered again is not answered");
    return;
  }
  if (kept && !kept->pending()) republish(asked, *kept);
}

bool MqttWrites::look_up(Asked& asked, const MqttCommands& commands,
                         std::optional<std::int64_t> now, HistoryWriter& history) {
  try {
    history.call([&](HistoryStore& store) {
      asked.kept = find_write_request(store.connection(), asked.data_id, asked.request.id);
      if (now) {
        asked.recent =
            write_requests_since(store.connection(), asked.data_id, *now - commands.max_age_s);
      }
    });
    return true;
  } catch (const HistoryError& error) {
    asked.keep = false;
    finish(asked, "failed", std::string("its id cannot be looked up: ") + error.what());
    return false;
  }
}

// The id is kept as pending before the line may come to the write, so
// that a collector that stops before its result is kept never writes it
// again for a request delivered again.
void MqttWrites::hand_to_line(const Asked& asked, HistoryWriter& history) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (devices_.count(asked.data_id) == 0) {
    lock.unlock();
    finish(asked, "failed",
           "data id " + std::to_string(asked.data_id) + " is not polled by this run");
    return;
  }
  in_progress_[{asked.data_id, asked.request.id}] = asked.request.digest;
  lock.unlock();
  if (!keep_pending(asked, history)) return;
  lock.lock();
  // A reload may have stopped its line meanwhile.
  const auto device = devices_.find(asked.data_id);
  const bool taken = device != devices_.end() &&
                     device->second.line->errands.add(
                         [this, &context = *device->second.context, asked](bool line_runs) {
                           carry_out(context, asked, line_runs);
                         });
  lock.unlock();
  if (!taken) finish(asked, "failed", "its line has stopped");
}

bool MqttWrites::keep_pending(const Asked& asked, HistoryWriter& history) {
  try {
    history.call([&asked](HistoryStore& store) {
      store.save_all({}, {}, [&asked](const HistoryConnection& db) {
        keep_write_request(db, asked.data_id, asked.request.id, {asked.request.digest, ""},
                           std::time(nullptr));
      });
    });
    return true;
  } catch (const HistoryError& error) {
    Asked unkept = asked;
    unkept.keep = false;
    finish(unkept, "failed", std::string("its id cannot be kept: ") + error.what());
    return false;
  }
}

// On the line's thread, between two rounds; the age is judged again, as
// the line may have taken a while to come to it.
void MqttWrites::carry_out(DeviceContext& context, Asked asked, bool line_runs) {
  if (!line_runs) {
    finish(asked, "failed", "its line stopped before the write");
    return;
  }
  const std::string late = time_refusal(asked.request.at, board_now(), asked.max_age_s);
  if (!late.empty()) {
    finish(asked, "refused", late);
    return;
  }
  RegisterWrite write;
  write.address = *asked.request.address;
  write.values = words_of(asked.request.values);
  write.multiple = asked.request.multiple;
  const std::int32_t result = write_registers_(context, write);
  if (write_confirmed(result)) {
    finish(asked, "confirmed", "");
  } else {
    finish(asked, "not_confirmed", write_result_reason(result));
  }
}

// The result is kept with its id and queued for the broker in one commit;
// only then may its id be looked up again.
void MqttWrites::finish(const Asked& asked, const std::string& result, const std::string& reason) {
  std::unique_lock<std::mutex> lock(mutex_);
  HistoryWriter* history = history_;
  const std::string db = db_;
  lock.unlock();
  const std::time_t at = std::time(nullptr);
  const std::string kept = kept_write_result(db, asked.data_id, asked.request, result, reason, at);
  HistoryStore::MoreWrites keep;
  if (asked.keep) {
    keep = [&asked, &kept, at](const HistoryConnection& db) {
      keep_write_request(db, asked.data_id, asked.request.id, {asked.request.digest, kept}, at);
    };
  }
  try {
    if (history != nullptr) history->commit_with(result_entry(asked.data_id, kept), keep);
  } catch (const HistoryError& error) {
    log_line_holding(host_lock_, Priority::kError,
                     std::string(error.what()) + ": the result of mqtt write \"" +
                         asked.request.id + "\" is neither kept nor published");
  }
  lock.lock();
  const auto going = in_progress_.find({asked.data_id, asked.request.id});
  if (going != in_progress_.end() && going->second == asked.request.digest) {
    in_progress_.erase(going);
  }
  lock.unlock();
  tell(asked, result, reason);
}

void MqttWrites::republish(const Asked& asked, const KeptWriteRequest& kept) {
  std::unique_lock<std::mutex> lock(mutex_);
  HistoryWriter* history = history_;
  lock.unlock();
  try {
    if (history != nullptr) history->commit_with(result_entry(asked.data_id, kept.result), {});
  } catch (const HistoryError& error) {
    log_line_holding(host_lock_, Priority::kError,
                     std::string(error.what()) + ": the kept result of mqtt write \"" +
                         asked.request.id + "\" is not published again");
  }
  const Json::Value result = json_of(kept.result);
  log_line_holding(host_lock_, Priority::kInfo,
                   "data id " + std::to_string(asked.data_id) + ": mqtt write \"" +
                       asked.request.id + "\" delivered again: its result (" +
                       result["result"].asString() + ") published again, nothing written");
  Json::Value event(Json::objectValue);
  event["id"] = asked.request.id;
  event["result"] = result["result"];
  event["again"] = true;
  events_.write("mqtt_write", asked.data_id, event);
}

void MqttWrites::tell(const Asked& asked, const std::string& result, const std::string& reason) {
  const WriteRequest& request = asked.request;
  const std::string id = request.id.empty() ? "without an id" : "\"" + request.id + "\"";
  log_line_holding(host_lock_, result == "confirmed" ? Priority::kInfo : Priority::kWarning,
                   "data id " + std::to_string(asked.data_id) + ": mqtt write " + id + ": " +
                       write_text(request) + ": " + result + (reason.empty() ? "" : ": " + reason));
  Json::Value event(Json::objectValue);
  event["id"] = request.id.empty() ? Json::Value() : Json::Value(request.id);
  event["register"] = request.address ? Json::Value(*request.address) : Json::Value();
  event["values"] = Json::Value(Json::arrayValue);
  for (const int value : request.values) event["values"].append(value);
  event["result"] = result;
  if (!reason.empty()) event["reason"] = reason;
  events_.write("mqtt_write", asked.data_id, event);
}

}  // namespace collector
