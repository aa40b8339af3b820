/*
 * Finds what still waits for delivery and records what was delivered. Rounds are taken from the
 * history table by seq, past the delivered_seq that outbox_marks keeps for a device under the
 * stream 'round', while other entries are rows of the outbox table that are deleted once
 * acknowledged. A caller pages through either by passing the last seq or id it got as the next
 * lower bound. The functions share no state but the connection, and none of them begins a
 * transaction, so the updates of write_delivered hold together only inside one its caller opened.
 */
#include "collector/history/outbox.h"

#include <sqlite3.h>

#include <ctime>

#include "collector/history/ascending_rows.h"
#include "collector/history/utc_offset.h"

namespace collector {
namespace {

// The text is copied, since SQLite's pointer lasts only until the next step or reset. A NULL
// column gives an empty string, because a std::string must not be built from a null pointer.
std::string text_at(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// For statements that return no row. The reset lets the caller bind the next values to the same
// statement; SQLite refuses a bind on one that has been stepped and not reset.
void step_to_done(const HistoryConnection& db, const Statement& statement,
                  const std::string& what) {
  if (sqlite3_step(statement.get()) != SQLITE_DONE) db.fail(what);
  sqlite3_reset(statement.get());
}

// saved_at is local time with its offset beside it.
std::int64_t epoch_of(const std::string& saved_at, long utc_offset) {
  // Zeroed first, since strptime sets only the fields its format names.
  std::tm local{};
  if (strptime(saved_at.c_str(), "%Y-%m-%d %H:%M:%S", &local) == nullptr) return 0;
  // timegm takes the fields as if they were UTC, whatever the process's zone, so taking the offset
  // off gives the true time: 1970-01-01 02:00:00 at offset 3600 is 7200 - 3600 = 3600.
  return static_cast<std::int64_t>(timegm(&local)) - utc_offset;
}

std::int64_t oldest_round_after(const HistoryConnection& db, std::uint32_t data_id,
                                std::int64_t seq) {
  const Statement query = db.prepare(
      "SELECT saved_at, utc_offset FROM history WHERE data_id = ? AND seq > ? ORDER BY seq "
      "LIMIT 1");
  sqlite3_bind_int64(query.get(), 1, data_id);
  sqlite3_bind_int64(query.get(), 2, seq);
  const int step = sqlite3_step(query.get());
  // A mark can count rounds whose rows are gone, so finding no row is no failure; 0 then says that
  // none waits.
  if (step == SQLITE_DONE) return 0;
  if (step != SQLITE_ROW) db.fail("cannot read the oldest undelivered round");
  const std::string saved_at = text_at(query.get(), 0);
  // The type is asked first because SQLite reads a NULL integer as 0, which would pass for UTC.
  const long offset = sqlite3_column_type(query.get(), 1) == SQLITE_NULL
                          ? utc_offset_at(saved_at)
                          : static_cast<long>(sqlite3_column_int64(query.get(), 1));
  return epoch_of(saved_at, offset);
}

}  // namespace

std::map<std::uint32_t, RoundMark> read_round_marks(const HistoryConnection& db) {
  const Statement query = db.prepare(
      "SELECT data_id, last_seq, delivered_seq, dropped FROM outbox_marks WHERE stream = 'round'");
  std::map<std::uint32_t, RoundMark> marks;
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    marks[static_cast<std::uint32_t>(sqlite3_column_int64(query.get(), 0))] = {
        sqlite3_column_int64(query.get(), 1), sqlite3_column_int64(query.get(), 2),
        sqlite3_column_int64(query.get(), 3)};
  }
  // The loop ends on whatever is not a row; without this test a read that broke off would pass for
  // a full set of marks.
  if (step != SQLITE_DONE) db.fail("cannot read the delivered marks");
  return marks;
}

// A row stored before the history kept the offset takes the zone's at its
// time.
std::vector<StoredRound> rounds_after(const HistoryConnection& db, std::uint32_t data_id,
                                      std::int64_t seq, int most) {
  const Statement query = db.prepare(
      "SELECT seq, saved_at, utc_offset, record FROM history WHERE data_id = ? AND seq > ? "
      "ORDER BY seq LIMIT ?");
  sqlite3_bind_int64(query.get(), 1, data_id);
  sqlite3_bind_int64(query.get(), 2, seq);
  sqlite3_bind_int(query.get(), 3, most);
  std::vector<StoredRound> rounds;
  // Column 0 is the seq, and the bound of the query is the value the first row has to rise above.
  AscendingRows rows(db, query, 0, "seq", seq);
  while (rows.next("cannot read the rounds to deliver")) {
    StoredRound round;
    round.data_id = data_id;
    round.seq = sqlite3_column_int64(query.get(), 0);
    round.saved_at = text_at(query.get(), 1);
    round.utc_offset = sqlite3_column_type(query.get(), 2) == SQLITE_NULL
                           ? utc_offset_at(round.saved_at)
                           : static_cast<long>(sqlite3_column_int64(query.get(), 2));
    // The pointer is fetched before the size, the order SQLite advises. An empty blob comes as a
    // null pointer with 0 bytes, which makes an empty record.
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(query.get(), 3));
    round.record.assign(blob, blob + sqlite3_column_bytes(query.get(), 3));
    rounds.push_back(std::move(round));
  }
  return rounds;
}

// Merges two sources by data id: the marks give the rounds, the outbox table the other entries. A
// device found in just one of them is still listed, with the other part left at its default.
std::vector<DeviceBacklog> read_backlog(const HistoryConnection& db) {
  std::map<std::uint32_t, DeviceBacklog> backlog;
  for (const auto& [data_id, mark] : read_round_marks(db)) {
    DeviceBacklog& device = backlog[data_id];
    device.data_id = data_id;
    // Taken from the marks without counting rows: last_seq 120 and delivered_seq 100 make 20.
    // Rounds already removed count as waiting until raise_marks_to_oldest_rows has moved the mark.
    device.rounds = mark.last_seq - mark.delivered_seq;
    if (device.rounds > 0)
      device.oldest_round_at = oldest_round_after(db, data_id, mark.delivered_seq);
  }
  const Statement query =
      db.prepare("SELECT data_id, stream, COUNT(*) FROM outbox GROUP BY data_id, stream");
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    const auto data_id = static_cast<std::uint32_t>(sqlite3_column_int64(query.get(), 0));
    DeviceBacklog& device = backlog[data_id];
    device.data_id = data_id;
    device.entries[text_at(query.get(), 1)] = sqlite3_column_int64(query.get(), 2);
  }
  if (step != SQLITE_DONE) db.fail("cannot count the outbox");
  std::vector<DeviceBacklog> devices;
  // The map's order leaves the devices sorted by data id.
  for (auto& entry : backlog) devices.push_back(std::move(entry.second));
  return devices;
}

std::vector<OutboxEntry> outbox_after(const HistoryConnection& db, std::int64_t id, int most) {
  const Statement query = db.prepare(
      "SELECT id, data_id, stream, payload FROM outbox WHERE id > ? ORDER BY id LIMIT ?");
  sqlite3_bind_int64(query.get(), 1, id);
  sqlite3_bind_int(query.get(), 2, most);
  std::vector<OutboxEntry> entries;
  AscendingRows rows(db, query, 0, "id", id);
  while (rows.next("cannot read the outbox")) {
    entries.push_back({sqlite3_column_int64(query.get(), 0),
                       static_cast<std::uint32_t>(sqlite3_column_int64(query.get(), 1)),
                       text_at(query.get(), 2), text_at(query.get(), 3)});
  }
  return entries;
}

std::int64_t outbox_size(const HistoryConnection& db) {
  const Statement query = db.prepare("SELECT COUNT(*) FROM outbox");
  // COUNT gives one row even for an empty table, so anything else is a failure.
  if (sqlite3_step(query.get()) != SQLITE_ROW) db.fail("cannot count the outbox");
  return sqlite3_column_int64(query.get(), 0);
}

void write_delivered(const HistoryConnection& db, const DeliveredMarks& marks) {
  const std::string what = "cannot commit the delivered marks";
  // The marks are set to the values given, not added to, so writing the same marks twice changes
  // nothing more. last_seq is left alone, and a device without a mark row is passed over without
  // an error.
  const Statement mark = db.prepare(
      "UPDATE outbox_marks SET delivered_seq = ?, dropped = ? WHERE data_id = ? AND "
      "stream = 'round'");
  for (const auto& [data_id, round] : marks.rounds) {
    sqlite3_bind_int64(mark.get(), 1, round.delivered_seq);
    sqlite3_bind_int64(mark.get(), 2, round.dropped);
    sqlite3_bind_int64(mark.get(), 3, data_id);
    step_to_done(db, mark, what);
  }
  // An id that is already gone deletes nothing and still ends in SQLITE_DONE.
  const Statement remove = db.prepare("DELETE FROM outbox WHERE id = ?");
  for (const std::int64_t id : marks.outbox_ids) {
    sqlite3_bind_int64(remove.get(), 1, id);
    step_to_done(db, remove, what);
  }
}

// The rounds between a mark and the device's oldest row (all its rounds,
// when it has no row left) were removed without being delivered.
void raise_marks_to_oldest_rows(const HistoryConnection& db) {
  // With delivered_seq 100 and an oldest row of seq 151, rounds is 151 - 1 - 100 = 50, so the mark
  // moves to 150 and dropped grows by 50. With no row left and last_seq 180 it is 181 - 1 - 100 =
  // 80, and the mark ends at last_seq. Where delivered rows are still kept the result is 0 or
  // less, and the last condition keeps the mark from moving back.
  db.execute(
      "UPDATE outbox_marks SET delivered_seq = delivered_seq + gone.rounds, "
      "dropped = dropped + gone.rounds FROM (SELECT m.data_id, IFNULL((SELECT MIN(h.seq) FROM "
      "history AS h WHERE h.data_id = m.data_id), m.last_seq + 1) - 1 - m.delivered_seq AS "
      "rounds FROM outbox_marks AS m WHERE m.stream = 'round') AS gone "
      "WHERE outbox_marks.stream = 'round' AND outbox_marks.data_id = gone.data_id AND "
      "gone.rounds > 0",
      "cannot raise the delivered marks to the oldest rows");
}

}  // namespace collector
