// Reading a history file for the history command, also while a run writes
// to it: in short read transactions of a few hundred rows, so that a
// commit never waits for more than one of them and the reader holds no
// lock while its rows are printed; past damaged pages (and rows whose id
// does not rise, see AscendingRows) to every row that can still be
// reached; and stopping at once when asked to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/history/connection.h"
#include "collector/history/rows.h"
#include "collector/history/schema.h"

namespace collector {

class HistoryReader {
 public:
  // Refuses, as a run does, a file that is not the collector's history,
  // and one with a hot journal, which only a writer may roll back. Never
  // writes to the file. Once stop is set, a statement ends at once.
  HistoryReader(const std::string& path, const std::atomic<bool>& stop);

  // The id from which the last `count` rows (of data_id, when given)
  // follow: 0 when there are fewer, none when damage hides where they
  // begin.
  std::optional<std::int64_t> first_of_last(std::optional<std::uint32_t> data_id, int count);
  // The id from which the rows (of data_id, when given) whose seq is `seq`
  // or above follow, the largest id when there are none; none when damage
  // hides where they begin, or the rows have no seq yet.
  std::optional<std::int64_t> first_from_seq(std::optional<std::uint32_t> data_id,
                                             std::int64_t seq);

  // The device's last seq, 0 when it has no row.
  std::int64_t last_seq(std::uint32_t data_id);

  // Its tables as the reader found them.
  const HistoryContents& contents() const { return contents_; }
  // The file's id; none before a run brought it to version 2.
  std::optional<std::string> identity() const;
  // As the northbound reads them: at most `most` rounds of the device
  // after `seq`, in seq order.
  std::vector<StoredRound> rounds_after(std::uint32_t data_id, std::int64_t seq, int most) const;

  // Ids that could not be read; no last id: none after `first` could.
  struct Gap {
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
    std::string reason;
  };
  struct Outcome {
    std::vector<Gap> unreadable;
    // By a stop request, or by `take`.
    bool stopped = false;
  };
  using RowSink = std::function<bool(const HistoryRow&)>;
  // Hands every row from id `from` on (of data_id, when given) to `take`,
  // in id order, until take returns false or stop is set.
  Outcome read(std::optional<std::uint32_t> data_id, std::int64_t from, const RowSink& take);

 private:
  enum class End { kMore, kLast, kDamaged, kStopped };
  struct Batch {
    std::vector<HistoryRow> rows;
    End end = End::kLast;
    std::string reason;
  };
  // What a read from `from` meets first.
  struct Probe {
    End end = End::kLast;
    std::int64_t id = 0;
  };

  Batch read_batch(std::int64_t from, int most);
  Probe probe(std::int64_t from);
  Probe first_readable_after(std::int64_t unreadable);
  End end_of(int step) const;

  const std::atomic<bool>& stop_;
  HistoryConnection db_;
  HistoryContents contents_;
  std::string select_from_;
};

}  // namespace collector
