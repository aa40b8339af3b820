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
#include "collector/common/log.h"
#include "collector/common/regular_file.h"
#include "collector/history/file.h"
#include "collector/history/reader.h"

namespace collector {
namespace {

// Standard output, whose first failed write ends the listing. SIGPIPE is
// ignored, so a reader that went away shows as EPIPE here.
class Listing {
 public:
  explicit Listing(std::optional<std::string> db) : db_(std::move(db)) {}
  bool print(const HistoryRow& row) {
    line_.clear();
    append_history_line(line_, row, db_);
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
      std::cerr << error_line(std::string("history: cannot write: ") + std::strerror(error_))
                << std::flush;
    }
  }

 private:
  const std::optional<std::string> db_;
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

}  // namespace

void refuse_history_companions_not_regular(const std::string& db_path) {
  for (const std::string& companion : history_companions(db_path)) {
    try {
      refuse_unless_regular(companion);
    } catch (const FileRefused& refused) {
      throw std::runtime_error(history_message(db_path, companion + ": " + refused.what()));
    }
  }
}

int history_command(const HistoryOptions& options) {
  refuse_history_companions_not_regular(options.db_path);
  HistoryReader reader(options.db_path, stop_requested.flag());
  if (options.from_seq && !reader.contents().has_seq) {
    throw std::runtime_error(history_message(
        options.db_path, "--from-seq: its rows have no seq yet (schema version " +
                             std::to_string(reader.contents().version) + "): a run numbers them"));
  }
  std::optional<std::int64_t> from = 0;
  if (options.last > 0) from = reader.first_of_last(options.data_id, options.last);
  // Where damage hides the first of them, the rows are read from the start.
  if (options.from_seq) from = reader.first_from_seq(options.data_id, *options.from_seq);
  const auto wanted = [&](const HistoryRow& row) {
    return !options.from_seq || (row.seq && *row.seq >= *options.from_seq);
  };
  // Where damage hides the start of the last rows, they are kept to the end.
  std::deque<HistoryRow> last_rows;
  Listing listing(reader.identity());
  const auto outcome = reader.read(options.data_id, from.value_or(0), [&](const HistoryRow& row) {
    if (!wanted(row)) return true;
    if (from || options.from_seq) return listing.print(row);
    last_rows.push_back(row);
    if (static_cast<int>(last_rows.size()) > options.last) last_rows.pop_front();
    return true;
  });
  for (const HistoryRow& row : last_rows) {
    if (outcome.stopped || !listing.print(row)) break;
  }
  const bool written = listing.finish();
  for (const auto& gap : outcome.unreadable) {
    std::cerr << error_line(history_message(options.db_path, describe(gap)));
  }
  if (!written) {
    listing.report();
    return 1;
  }
  if (outcome.stopped) {
    std::cerr << error_line("history: stopped") << std::flush;
    return 1;
  }
  return outcome.unreadable.empty() ? 0 : 1;
}

}  // namespace collector
