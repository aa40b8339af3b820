// history: the stored records as Json lines, oldest first, streamed as they
// are read; past damaged pages to every row that can be reached, with what
// could not be read on standard error; ended at once by a stop request or
// by a reader that went away.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <stdexcept>

#include "collector/commands/commands.h"
#include "collector/commands/history_line.h"
#include "collector/common/regular_file.h"
#include "collector/history/file.h"
#include "collector/history/reader.h"

namespace collector {
namespace {

// Standard output, whose first failed write ends the listing. SIGPIPE is
// ignored, so a reader that went away shows as EPIPE here.
class Listing {
 public:
  bool print(const HistoryRow& row) {
    line_.clear();
    append_history_line(line_, row);
    if (std::fwrite(line_.data(), 1, line_.size(), stdout) != line_.size()) error_ = errno;
    return error_ == 0;
  }
  bool finish() {
    if (std::fflush(stdout) != 0 && error_ == 0) error_ = errno;
    return error_ == 0;
  }
  // As a tool that SIGPIPE ends, it says nothing when its reader went away.
  void report() const {
    if (error_ != EPIPE) {
      std::cerr << "tmd-collector: history: cannot write: " << std::strerror(error_) << std::endl;
    }
  }

 private:
  std::string line_;
  int error_ = 0;
};

std::string describe(const HistoryReader::Gap& gap) {
  std::string ids;
  if (!gap.last) {
    ids = "rows from id " + std::to_string(gap.first) + " on";
  } else if (*gap.last == gap.first) {
    ids = "row " + std::to_string(gap.first);
  } else {
    ids = "rows " + std::to_string(gap.first) + " to " + std::to_string(*gap.last);
  }
  return ids + " could not be read (" + gap.reason + ")";
}

// SQLite opens the journal beside the database by name, and would wait on
// a FIFO there for ever; the database itself the reader checks.
void refuse_companions_not_regular(const std::string& db_path) {
  for (const std::string& companion : history_companions(db_path)) {
    try {
      refuse_unless_regular(companion);
    } catch (const FileRefused& refused) {
      throw std::runtime_error(history_message(db_path, companion + ": " + refused.what()));
    }
  }
}

}  // namespace

int history_command(const HistoryOptions& options) {
  refuse_companions_not_regular(options.db_path);
  HistoryReader reader(options.db_path, stop_requested.flag());
  std::optional<std::int64_t> from = 0;
  if (options.last > 0) from = reader.first_of_last(options.data_id, options.last);
  // Where damage hides the start of the last rows, they are kept to the end.
  std::deque<HistoryRow> last_rows;
  Listing listing;
  const auto outcome = reader.read(options.data_id, from.value_or(0), [&](const HistoryRow& row) {
    if (from) return listing.print(row);
    last_rows.push_back(row);
    if (static_cast<int>(last_rows.size()) > options.last) last_rows.pop_front();
    return true;
  });
  for (const HistoryRow& row : last_rows) {
    if (outcome.stopped || !listing.print(row)) break;
  }
  const bool written = listing.finish();
  for (const auto& gap : outcome.unreadable) {
    std::cerr << "tmd-collector: " << history_message(options.db_path, describe(gap)) << "\n";
  }
  if (!written) {
    listing.report();
    return 1;
  }
  if (outcome.stopped) {
    std::cerr << "tmd-collector: history: stopped" << std::endl;
    return 1;
  }
  return outcome.unreadable.empty() ? 0 : 1;
}

}  // namespace collector
