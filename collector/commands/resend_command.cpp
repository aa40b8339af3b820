// resend: a device's stored rounds published again for a consumer that
// lost them, with what could not be sent named.
#include <iostream>
#include <stdexcept>

#include "collector/commands/commands.h"
#include "collector/config/config.h"
#include "collector/history/file.h"
#include "collector/history/reader.h"
#include "collector/northbound/resend.h"

namespace collector {
namespace {

// Both ends belong to the range: 5 and 5 give "seq 5", 5 and 7 give "seqs 5 to 7".
std::string seqs_text(const SeqRange& range) {
  if (range.first == range.last) return "seq " + std::to_string(range.first);
  return "seqs " + std::to_string(range.first) + " to " + std::to_string(range.last);
}

std::string rounds_text(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " round" : " rounds");
}

}  // namespace

// Returns 0 only when there was no failure, no removed range and nothing asked for that isn't
// stored; otherwise 1. What can't even be started, for want of a broker or of numbered rows,
// throws instead.
int resend_command(const ResendOptions& options) {
  const Config config = load_config(options.config_path);
  if (!config.mqtt) {
    throw std::runtime_error(options.config_path + ": mqtt: not set, so there is no broker");
  }
  // Has to come before the reader is constructed, since SQLite opens the companion files by itself
  // along with the database.
  refuse_history_companions_not_regular(config.history_db);
  HistoryReader history(config.history_db, stop_requested.flag());
  const std::optional<std::string> db = history.identity();
  // Both are needed: the identity is dereferenced for resend_rounds, and rounds are selected by
  // seq.
  if (!db || !history.contents().has_seq) {
    throw std::runtime_error(
        history_message(config.history_db, "its rows have no seq yet (schema version " +
                                               std::to_string(history.contents().version) +
                                               "): a run numbers them"));
  }
  const ResendOutcome outcome =
      resend_rounds(*config.mqtt, history, *db, {options.data_id, options.from_seq, options.to_seq},
                    stop_requested.flag());
  const std::string device = "resend: data id " + std::to_string(options.data_id) + ": ";
  // Gaps are printed before the failure is looked at, so they are named even when the sending
  // broke off.
  for (const SeqRange& removed : outcome.removed) {
    std::cerr << "tmd-collector: " << device << seqs_text(removed) << " no longer in the history "
              << config.history_db << " (passed over and removed)" << std::endl;
  }
  if (outcome.not_stored) {
    std::cerr << "tmd-collector: " << device << seqs_text(*outcome.not_stored)
              << " not stored (its last seq is " << outcome.last_seq << ")" << std::endl;
  }
  const std::string broker = config.mqtt->broker();
  // With 5 published and 3 acknowledged this reads "3 of 5 rounds acknowledged"; the noun follows
  // the published count.
  if (!outcome.failure.empty()) {
    std::cerr << "tmd-collector: " << device << "mqtt " << broker << ": " << outcome.failure << "; "
              << outcome.acknowledged << " of " << rounds_text(outcome.published)
              << (config.mqtt->qos == 0 ? " written" : " acknowledged") << std::endl;
    return 1;
  }
  // QoS 0 has no acknowledgement in MQTT, so success can claim no more than that the rounds were
  // written.
  if (config.mqtt->qos == 0) {
    std::cout << device << rounds_text(outcome.published) << " written to " << broker
              << "; at QoS 0 the broker acknowledged nothing" << std::endl;
  } else {
    std::cout << device << rounds_text(outcome.published) << " acknowledged by " << broker
              << std::endl;
  }
  // Rounds that all went out still give 1 if a seq in the range was missing, so a script can tell
  // a partial resend from a full one.
  return outcome.removed.empty() && !outcome.not_stored ? 0 : 1;
}

}  // namespace collector
