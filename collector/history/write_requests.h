// The register writes asked for over MQTT, kept by device and request id
// with the digest of what was asked and the result it had, so that a
// request delivered again gets its result again and never writes twice.
// Made on the history writer's thread through its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/history/connection.h"

namespace collector {

// A request id is kept this long whatever history_keep_days says ...
constexpr std::int64_t kWriteRequestsKeptS = 7 * 24 * 3600;
// ... and a device keeps at most this many, the oldest removed first.
constexpr std::int64_t kWriteRequestsPerDevice = 10000;

struct KeptWriteRequest {
  std::string digest;
  // The result's Json text, without its seq; "" while its write is
  // carried out.
  std::string result;

  bool pending() const { return result.empty(); }
};

std::optional<KeptWriteRequest> find_write_request(const HistoryConnection& db,
                                                   std::uint32_t data_id, const std::string& id);
// How many of the device's requests were kept at `since` or later.
std::int64_t write_requests_since(const HistoryConnection& db, std::uint32_t data_id,
                                  std::int64_t since);
// In the transaction open: keeps the request at `at` (seconds since the
// epoch), in place of what was kept of its id (its pending mark), and
// removes the device's requests kept more than kWriteRequestsKeptS before
// it and those over kWriteRequestsPerDevice.
void keep_write_request(const HistoryConnection& db, std::uint32_t data_id, const std::string& id,
                        const KeptWriteRequest& kept, std::int64_t at);

}  // namespace collector
