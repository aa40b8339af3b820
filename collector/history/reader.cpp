/*
 * Reads history rows in id order, batch by batch, and works its way around pages that cannot be
 * read. A caller gets a starting id from first_of_last or first_from_seq and passes it to read,
 * which hands over the rows of one read_batch before it asks for the next. end_of turns SQLite's
 * result codes into the End values that steer this loop. On damage, first_readable_after sends out
 * probes for the next id that can be read, and the ids skipped are reported as a Gap.
 */
#include "collector/history/reader.h"

#include <limits>

#include "collector/history/ascending_rows.h"
#include "collector/history/file.h"
#include "collector/history/outbox.h"

namespace collector {
namespace {

// About 180 KB of rows: a few milliseconds of reading.
constexpr int kBatchRows = 500;
// Stands for "no row follows" as a starting id, and caps the search past damage.
constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();

// A file the reader cannot open says so in its own words, not SQLite's.
const std::string& existing(const std::string& path) {
  // This check opens and closes the file itself, so it has to run before SQLite's connection
  // exists: closing any descriptor would drop that connection's POSIX locks.
  if (check_history_header(path) == HistoryFileKind::kMissing) {
    refuse_history(path, "does not exist");
  }
  return path;
}

// The id has to be column 0, where read_batch and probe look for it.
std::string select_from(const HistoryContents& contents) {
  return "SELECT " + history_columns(contents.has_seq) +
         " FROM history WHERE id >= ?1 ORDER BY id LIMIT ?2";
}

}  // namespace

// The path goes through existing() while db_'s arguments are evaluated, and so before the file is
// opened.
HistoryReader::HistoryReader(const std::string& path, const std::atomic<bool>& stop)
    : stop_(stop), db_(path, existing(path), SQLITE_OPEN_READONLY) {
  try {
    contents_ = read_contents(db_);
    select_from_ = select_from(contents_);
  } catch (const HistoryError& error) {
    // SQLite meets a hot journal at the first read, not on opening, and a read-only connection
    // cannot roll it back. Other errors pass through unchanged.
    if (error.code() != SQLITE_READONLY_ROLLBACK) throw;
    refuse_history(path, "has a hot journal beside it (" + history_companions(path).front() +
                             "), which only a writer may roll back");
  }
  db_.interrupt_on(&stop);
}

// Expects the code of a step that gave no row. The low byte is the primary code, so extended ones
// are covered too: 779, a corrupt index, is 11 + 3 * 256 and gives SQLITE_CORRUPT.
HistoryReader::End HistoryReader::end_of(int step) const {
  switch (step & 0xff) {
    case SQLITE_DONE:
      return End::kLast;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return End::kDamaged;
    case SQLITE_INTERRUPT:
      return End::kStopped;
    default:
      db_.fail("cannot read");
  }
}

std::optional<std::int64_t> HistoryReader::first_of_last(std::optional<std::uint32_t> data_id,
                                                         int count) {
  const Statement query =
      db_.prepare(std::string("SELECT id FROM history") + (data_id ? " WHERE data_id = ?2" : "") +
                  " ORDER BY id DESC LIMIT 1 OFFSET ?1");
  // For the last 10 rows, offset 9 from the end lands on the tenth, the first one to show.
  sqlite3_bind_int(query.get(), 1, count - 1);
  if (data_id) sqlite3_bind_int64(query.get(), 2, *data_id);
  const int step = sqlite3_step(query.get());
  if (step == SQLITE_ROW) return sqlite3_column_int64(query.get(), 0);
  if (end_of(step) == End::kDamaged) return std::nullopt;
  // Too few rows, so reading starts at the beginning. A stop request ends here too, and read then
  // sees it for itself.
  return 0;
}

std::optional<std::int64_t> HistoryReader::first_from_seq(std::optional<std::uint32_t> data_id,
                                                          std::int64_t seq) {
  if (!contents_.has_seq) return std::nullopt;
  // A device's seqs rise with the ids, so its index finds the row at once.
  const Statement query = db_.prepare(
      data_id ? "SELECT id FROM history WHERE data_id = ?2 AND seq >= ?1 ORDER BY seq LIMIT 1"
              : "SELECT MIN(id) FROM history WHERE seq >= ?1");
  sqlite3_bind_int64(query.get(), 1, seq);
  if (data_id) sqlite3_bind_int64(query.get(), 2, *data_id);
  const int step = sqlite3_step(query.get());
  // MIN over no rows gives one row holding NULL, while the query for a device gives no row at all;
  // both mean that nothing follows.
  if (step == SQLITE_ROW && sqlite3_column_type(query.get(), 0) != SQLITE_NULL) {
    return sqlite3_column_int64(query.get(), 0);
  }
  if (step == SQLITE_ROW || end_of(step) == End::kLast) return kLastId;
  return std::nullopt;
}

// The query names the seq column, so it needs a file whose contents have has_seq.
std::int64_t HistoryReader::last_seq(std::uint32_t data_id) {
  const Statement query = db_.prepare("SELECT IFNULL(MAX(seq), 0) FROM history WHERE data_id = ?");
  sqlite3_bind_int64(query.get(), 1, data_id);
  if (sqlite3_step(query.get()) != SQLITE_ROW) db_.fail("cannot read the last seq");
  return sqlite3_column_int64(query.get(), 0);
}

std::optional<std::string> HistoryReader::identity() const {
  if (!contents_.has_identity) return std::nullopt;
  return history_identity(db_);
}

std::vector<StoredRound> HistoryReader::rounds_after(std::uint32_t data_id, std::int64_t seq,
                                                     int most) const {
  // Qualified, since the member's own name hides the function of the namespace.
  return collector::rounds_after(db_, data_id, seq, most);
}

HistoryReader::Batch HistoryReader::read_batch(std::int64_t from, int most) {
  Batch batch;
  const Statement query = db_.prepare(select_from_);
  sqlite3_bind_int64(query.get(), 1, from);
  sqlite3_bind_int(query.get(), 2, most);
  // The row at `from` itself may come first, so the bound lies one below it.
  AscendingRows rows(db_, query, 0, "id", from - 1);
  int step;
  while ((step = rows.step()) == SQLITE_ROW) batch.rows.push_back(row_of(query.get()));
  batch.end = end_of(step);
  // SQLite reports done at the LIMIT as well as at the table's end. A full batch therefore counts
  // as kMore, at the cost of one empty batch when the rows ended exactly there.
  if (batch.end == End::kLast && static_cast<int>(batch.rows.size()) == most) {
    batch.end = End::kMore;
  }
  if (batch.end == End::kDamaged) batch.reason = rows.reason();
  return batch;
}

// kMore means here that a row can be read, and id is that row's, which may lie well past `from`.
HistoryReader::Probe HistoryReader::probe(std::int64_t from) {
  const Statement query = db_.prepare(select_from_);
  sqlite3_bind_int64(query.get(), 1, from);
  sqlite3_bind_int(query.get(), 2, 1);
  const int step = AscendingRows(db_, query, 0, "id", from - 1).step();
  if (step == SQLITE_ROW) return {End::kMore, sqlite3_column_int64(query.get(), 0)};
  return {end_of(step), 0};
}

// Reads from farther and farther ahead until one gets past the damage, then
// halves the distance back to the first id from which a read does.
HistoryReader::Probe HistoryReader::first_readable_after(std::int64_t unreadable) {
  // A read from low fails throughout; once the first loop breaks, one from high gets through, and
  // found is its result.
  std::int64_t low = unreadable;
  std::int64_t high = unreadable;
  Probe found;
  for (std::int64_t step = 1;; step = step > kLastId / 2 ? kLastId : 2 * step) {
    // Compared by subtraction, since low + step could overflow near the largest id.
    high = low > kLastId - step ? kLastId : low + step;
    found = probe(high);
    if (found.end != End::kDamaged) break;
    if (high == kLastId) return found;
    low = high;
  }
  while (found.end != End::kStopped && high - low > 1) {
    // If ids 100 to 105 are unreadable, the probes at 101 and 103 fail and 107 succeeds; halving
    // then tries 105, which fails, and 106, which succeeds and is the answer.
    const std::int64_t middle = low + (high - low) / 2;
    const Probe at = probe(middle);
    if (at.end == End::kDamaged) {
      low = middle;
    } else {
      high = middle;
      found = at;
    }
  }
  return found;
}

HistoryReader::Outcome HistoryReader::read(std::optional<std::uint32_t> data_id, std::int64_t from,
                                           const RowSink& take) {
  Outcome outcome;
  std::int64_t next = from;
  for (;;) {
    const Batch batch = read_batch(next, kBatchRows);
    for (const HistoryRow& row : batch.rows) {
      // Rows of other devices are filtered here and not in the query, so that they too move next
      // forward.
      if (stop_ || ((!data_id || row.data_id == *data_id) && !take(row))) {
        outcome.stopped = true;
        return outcome;
      }
      // Kept past the last good row, so that a gap starts right behind it.
      next = row.id + 1;
    }
    if (batch.end == End::kLast) return outcome;
    if (batch.end == End::kStopped || stop_) {
      outcome.stopped = true;
      return outcome;
    }
    if (batch.end == End::kMore) continue;
    const Probe resume = first_readable_after(next);
    Gap gap{next, std::nullopt, batch.reason};
    if (resume.end == End::kStopped) {
      outcome.stopped = true;
      return outcome;
    }
    // Either the table ends behind the damage or nothing up to the largest id can be read, so the
    // gap stays without a last id.
    if (resume.end != End::kMore) {
      outcome.unreadable.push_back(gap);
      return outcome;
    }
    // With 40 the last good row and 73 the next readable one, the gap is 41 to 72.
    gap.last = resume.id - 1;
    outcome.unreadable.push_back(gap);
    next = resume.id;
  }
}

}  // namespace collector
