// The collector's commands, one function each; main parses the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/stop_signal.h"
#include "collector/common/wakeup.h"
#include "collector/round/station.h"

namespace collector {

// Requested by SIGINT and SIGTERM, and by a run whose standard output is
// gone: every wait of the lines ends at once, and a round in hand is
// abandoned.
extern StopSignal stop_requested;
// Requested by SIGHUP during a run: it reads its configuration again.
extern Wakeup reload_requested;

struct RunOptions {
  std::string config_path;
  int rounds = 0;
  std::string events_path;
  std::uintmax_t events_max_bytes = EventLog::kDefaultMaxBytes;
  bool colour = false;
  bool tables = true;
  // The driver's lines into this file, rotated at driver_log_max_bytes.
  std::string driver_log;
  std::uintmax_t driver_log_max_bytes = 4 * 1024 * 1024;
};

struct WriteOptions {
  std::string config_path;
  std::uint32_t data_id = 0;
  RegisterWrite write;
};

struct HistoryOptions {
  std::string db_path;
  std::optional<std::uint32_t> data_id;
  int last = 0;
  std::optional<std::int64_t> from_seq;
};

struct ResendOptions {
  std::string config_path;
  std::uint32_t data_id = 0;
  std::int64_t from_seq = 1;
  std::optional<std::int64_t> to_seq;
};

int run_command(const RunOptions& options);
// 0 for a run that completed rounds and could show them; else 1, with the
// reason on standard error.
int run_status(const RunSummary& summary);
int write_command(const WriteOptions& options);
int history_command(const HistoryOptions& options);
// 0 once the broker acknowledged every round asked for (under QoS 0, once
// each was written); 1 when some are not in the history, or the broker
// did not take them all.
int resend_command(const ResendOptions& options);
// SQLite opens the journal beside the database by name, and would wait on
// a FIFO there for ever; the database itself the reader checks.
void refuse_history_companions_not_regular(const std::string& db_path);
int check_model_command(const std::string& path);
// Prints the status file that the configuration names as a table.
int status_command(const std::string& config_path);

}  // namespace collector
