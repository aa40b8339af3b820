// A northbound backlog made in a stored history: copies of its last row
// under the next seqs, as the history's writer would have stored them, and
// the round stream's mark moved past them, so that none is delivered yet.
#pragma once

#include <string>

namespace harness {

inline std::string backlog_rows_sql(int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO history(data_id, saved_at, record, seq, utc_offset) SELECT data_id, "
         "saved_at, record, (SELECT MAX(seq) FROM history) + i, utc_offset FROM n, (SELECT * FROM "
         "history ORDER BY id DESC LIMIT 1);"
         "UPDATE outbox_marks SET last_seq = (SELECT MAX(seq) FROM history) WHERE stream = "
         "'round';";
}

}  // namespace harness
