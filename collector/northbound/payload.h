// The Json texts the collector publishes: a stored round, an alarm or
// change report, and the collector's status. A round's values are the
// register words / 100 with at most two decimals, written from the words
// themselves (23.45, -5, 0.1), never through a binary float.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "collector/history/rows.h"
#include "collector/northbound/write_request.h"

namespace collector {

std::string round_payload(const std::string& db, const StoredRound& round);

// When an event happened, in the round message's form; and of an alarm or
// change report, the seq of the round whose completion raised it, none
// when that round stored no row (the cache restore's).
struct EventPlace {
  std::string time;
  bool of_round = false;
  std::optional<std::int64_t> round_seq;
};
// An event the collector writes (alarm, ao_report, unit_down, unit_up) with
// its stream's seq and its place: "time", and "round_seq" (null without
// one) for an alarm or report.
std::string event_payload(const std::string& db, std::uint32_t data_id, std::int64_t seq,
                          const std::string& event, const Json::Value& fields,
                          const EventPlace& place);
// An outbox entry as it is published: one an earlier collector kept has no
// place, and is given "time" null (and "round_seq" too, of_round); the
// others are as they were stored.
std::string placed_entry_payload(const std::string& payload, bool of_round);
// A write's result but its seq, as its request id keeps it: "id" and
// "register" null, and "values" empty, where the request gave none that
// could be read; "reason" only when it is not "confirmed".
std::string kept_write_result(const std::string& db, std::uint32_t data_id,
                              const WriteRequest& request, const std::string& result,
                              const std::string& reason, std::time_t at);
// The result as it is published, with its stream's seq.
std::string write_result_payload(const std::string& kept, std::int64_t seq);
// {"status": "online", "version": ..., "started_at": ...}; "offline" alone
// for the broker's will.
std::string status_payload(bool online, const std::string& started_at);

// Standard base64 with padding.
std::string base64(const RecordBytes& bytes);
// "2024-03-05 07:04:09" at +08:00 -> "2024-03-05T07:04:09+08:00"
std::string iso_local_time(const std::string& local, long utc_offset);
// The same form, of a moment in the zone's local time then.
std::string iso_local_time(std::time_t when);

}  // namespace collector
