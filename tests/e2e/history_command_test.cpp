// The history command reads every row that can be reached, past a damaged
// page, and says what it could not read; it streams its lines and stops at
// once when asked to or when its reader goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <regex>
#include <sstream>

#include "collector/history/store.h"
#include "device/interface.h"
#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

// The FromSeq cases spell this id out as "851" in their options, so the two must change together.
constexpr std::uint32_t kDataId = 851;

// The ids in the order printed, with repeats kept, so that callers can check order and duplicates
// themselves.
std::vector<std::int64_t> listed_ids(const std::string& output) {
  std::vector<std::int64_t> ids;
  for (const Json::Value& line : harness::json_lines(output)) ids.push_back(line["id"].asInt64());
  return ids;
}

// The pattern has to match a whole line, not a part of it; each match counts as 1.
int lines_matching(const std::string& text, const std::regex& pattern) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += std::regex_match(line, pattern);
  return count;
}

// A history of 300 rows with one page in the middle of the file damaged, so that readable rows
// remain on both sides of the gap.
class DamagedHistory : public ::testing::Test {
 protected:
  static constexpr int kRows = 300;

  void SetUp() override {
    write_earlier_history(db, kRows, kDataId, "2024-03-05 07:04:09", false);
    damage_page(db, page_count(db) / 2);
  }

  // Runs the command in dir, where the relative name history.db is the same file as db. The status
  // tells a complete listing (0) from one that missed rows (1).
  Finished history(const std::vector<std::string>& options) {
    std::vector<std::string> args{"history", "--db", "history.db"};
    args.insert(args.end(), options.begin(), options.end());
    return run_collector(dir, args);
  }

  TempDir dir;
  // Declared after dir, since members are initialised in order and this one asks dir for its path.
  const std::string db = dir.file("history.db");
};

// The rows of one page are lost, the ones on either side are printed in
// order, and the lost ids are named.
TEST_F(DamagedHistory, EveryReachableRowIsPrintedAndTheRestNamed) {
  const auto listing = history({});
  EXPECT_EQ(1, listing.status) << listing.output;
  const auto ids = listed_ids(listing.output);
  ASSERT_FALSE(ids.empty()) << listing.output;
  // The binary search below relies on this order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::vector<std::int64_t> lost;
  for (std::int64_t id = 1; id <= kRows; ++id) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) lost.push_back(id);
  }
  // Stops here when nothing was lost, as front() and back() need at least one element.
  ASSERT_FALSE(lost.empty());
  EXPECT_LE(lost.size(), 12u) << "more than one page of rows";
  // The lost ids have no gap: for 145 to 150, 150 - 145 + 1 is 6, the number of ids lost. That is
  // why a single range in the message can name them.
  EXPECT_EQ(lost.back() - lost.front() + 1, static_cast<std::int64_t>(lost.size()));
  EXPECT_EQ(1u, count_lines_with(listing.output, "tmd-collector: history history.db: rows " +
                                                     std::to_string(lost.front()) + " to " +
                                                     std::to_string(lost.back()) +
                                                     " could not be read ("))
      << listing.output;
}

// --last over the damage: the last rows that can be read.
TEST_F(DamagedHistory, TheLastRowsAreTheLastReachableOnes) {
  const auto all = listed_ids(history({}).output);
  // Keeps all.end() - 200 inside the vector. The last 200 of some 290 readable rows reach back
  // past the damage in the middle, hence the exit status 1.
  ASSERT_GT(all.size(), 200u);
  const auto last = history({"--last", "200"});
  EXPECT_EQ(1, last.status) << last.output;
  EXPECT_EQ(std::vector<std::int64_t>(all.end() - 200, all.end()), listed_ids(last.output));
  // Three rows from the end are found before the damaged page is reached, so nothing is missed and
  // the status is 0.
  const auto newest = history({"--last", "3", "--data-id", std::to_string(kDataId)});
  EXPECT_EQ(0, newest.status) << newest.output;
  EXPECT_EQ((std::vector<std::int64_t>{kRows - 2, kRows - 1, kRows}), listed_ids(newest.output));
}

// One way of bending the tree of pages back on itself. The text expected for it is a piece of a
// regular expression, as the ids depend on how the rows fall on the pages.
struct TurnedBackCase : NamedCase {
  TurnedBack which;
  // What the listing says it could not read.
  const char* unreadable;
};

class PagesThatTurnBack : public CaseTest<TurnedBackCase> {};

// A page that leads the cursor back to rows already read is damage: each
// row is listed once, in order, and the listing ends, naming what it
// could not read.
TEST_P(PagesThatTurnBack, ListEachRowOnceAndEnd) {
  constexpr int kRows = 2000;
  const std::string db = dir.file("history.db");
  write_earlier_history(db, kRows, kDataId, "2024-03-05 07:04:09", false);
  point_back(db, "history", c.which);
  // The time limit is there for a listing that would follow the loop round without end.
  const auto listing = run_collector(dir, {"history", "--db", "history.db"}, 20s);
  EXPECT_EQ(1, listing.status) << listing.output.substr(0, 2000);
  const auto ids = listed_ids(listing.output);
  // Looks for a neighbour that is not greater than the one before, so finding none means strictly
  // ascending ids: 5, 6, 6 would be caught where is_sorted would accept it.
  EXPECT_EQ(ids.end(), std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()));
  // At least 1981 of the 2000 rows have to be listed despite the damage.
  EXPECT_LT(kRows - 20, static_cast<int>(ids.size()));
  const std::regex named(std::string("tmd-collector: history history.db: ") + c.unreadable +
                         R"( could not be read \(rows out of order \(id 1 after id \d+\)\))");
  // On failure only the text after the last row is shown, which is where the message is expected,
  // instead of some 2000 lines.
  EXPECT_EQ(1, lines_matching(listing.output, named))
      << listing.output.substr(listing.output.rfind('}') + 1);
}

// A bad pointer in the middle has readable rows after it, which give the range its end; at the
// right-most one no later row is known, so the message is open-ended.
INSTANTIATE_TEST_SUITE_P(
    Cases, PagesThatTurnBack,
    ::testing::Values(
        TurnedBackCase{{"InTheMiddle"}, TurnedBack::kMiddleCell, R"(rows \d+ to \d+)"},
        TurnedBackCase{{"AtTheEnd"}, TurnedBack::kRightMost, R"(rows from id \d+ on)"}),
    ByName());

// tmd-collector history with standard output on a pipe whose reading end
// the test holds, and standard error in a file.
class Listing {
 public:
  Listing(const TempDir& dir, const std::string& db) : errors_(dir.file("history.err")) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(ends[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      // The child must not keep the reading end: while any process holds it, close_output() would
      // not make the child's writes fail.
      close(ends[0]);
      close(ends[1]);
      execl(collector_binary().c_str(), collector_binary().c_str(), "history", "--db", db.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves the test process's copied stdio buffers and
      // exit handlers alone.
      _exit(127);
    }
    // With the parent's writing end closed, the child's exit shows as end of file, which drain()
    // waits for.
    close(ends[1]);
    output_ = fdopen(ends[0], "r");
  }
  ~Listing() {
    if (output_ != nullptr) std::fclose(output_);
    // Once reaped, the process id may belong to another process, so it is signalled only while the
    // child is still this object's to collect.
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for a line and returns it with its newline, so an empty string means the end of the
  // output. Not to be called after close_output().
  std::string next_line() {
    char line[8192];
    return std::fgets(line, sizeof line, output_) != nullptr ? line : "";
  }
  void close_output() {
    std::fclose(output_);
    // Keeps the destructor from closing the stream a second time.
    output_ = nullptr;
  }
  void drain() {
    while (!next_line().empty()) {
    }
  }
  void send(int signal) { kill(pid_, signal); }
  // The exit status, or nothing when it did not exit in time.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    int status = 0;
    // Polls without blocking: waitpid gives 0 while the child runs and its id once it has ended.
    // That collects the child, so a second call would find nothing and time out.
    const bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!done) return std::nullopt;
    reaped_ = true;
    // A child killed by a signal gives -1, which no exit status can be.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string errors() const { return read_file(errors_); }

 private:
  std::string errors_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::FILE* output_ = nullptr;
};

// Printing all of them takes many seconds; either way of ending the
// listing early shows in its exit status, which is 0 once every row is out.
class LongHistory : public ::testing::Test {
 protected:
  // The output is far larger than a pipe holds, so the command cannot finish before the test acts.
  void SetUp() override { write_earlier_history(db, 50000, kDataId, "2024-03-05 07:04:09", false); }
  TempDir dir;
  const std::string db = dir.file("history.db");
};

TEST_F(LongHistory, AReaderThatGoesAwayEndsIt) {
  Listing listing(dir, db);
  // One row read shows that the listing is under way before its reader leaves.
  EXPECT_EQ(1u, listed_ids(listing.next_line()).size());
  listing.close_output();
  EXPECT_EQ(1, listing.wait(20s).value_or(-1));
  // A reader that leaves is no error to report: the status is 1 and standard error stays empty.
  EXPECT_EQ("", listing.errors());
}

TEST_F(LongHistory, AnInterruptEndsIt) {
  Listing listing(dir, db);
  EXPECT_EQ(1u, listed_ids(listing.next_line()).size());
  listing.send(SIGINT);
  // The child may be blocked on a full pipe when the signal comes; reading on lets it proceed to
  // its stop without taking its reader away.
  listing.drain();
  EXPECT_EQ(1, listing.wait(20s).value_or(-1));
  EXPECT_EQ("tmd-collector: history: stopped\n", listing.errors());
}

// A run numbers an earlier file's rows and gives it its db: from then on
// each line carries both, and is otherwise the line it was.
class NumberedHistory : public ::testing::Test {
 protected:
  static constexpr int kEarlierRows = 20;

  void SetUp() override {
    write_earlier_history(db, kEarlierRows, kDataId, "2024-03-05 07:04:09", false);
    // Listed before the run, which numbers the rows; afterwards the old form of the lines could no
    // longer be had.
    earlier = history({});
    Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "27"});
    write_json(dir.file("config.json"),
               collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));
    const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "3"});
    // A failed assertion in SetUp keeps the test's body from running on a half-made history.
    ASSERT_EQ(0, run.status) << run.output;
    identity = query_rows(db, "SELECT db FROM history_identity")[0][0];
  }

  Finished history(const std::vector<std::string>& options) {
    std::vector<std::string> args{"history", "--db", "history.db"};
    args.insert(args.end(), options.begin(), options.end());
    return run_collector(dir, args);
  }
  // A line without a seq counts as 0, which matches no expected number, since they start at 1.
  static std::vector<std::int64_t> seqs_of(const std::string& output) {
    std::vector<std::int64_t> seqs;
    for (const Json::Value& line : harness::json_lines(output))
      seqs.push_back(line["seq"].asInt64());
    return seqs;
  }

  TempDir dir;
  const std::string db = dir.file("history.db");
  Finished earlier;
  std::string identity;
};

TEST_F(NumberedHistory, EachLineCarriesItsSeqAndDbAndIsOtherwiseUnchanged) {
  ASSERT_EQ(0, earlier.status) << earlier.output;
  EXPECT_EQ(0u, count_lines_with(earlier.output, "\"seq\""));
  EXPECT_EQ(0u, count_lines_with(earlier.output, "\"db\""));
  const auto listing = history({});
  ASSERT_EQ(0, listing.status) << listing.output;
  // The 20 earlier rows and one for each of the 3 rounds: 1 to 23.
  std::vector<std::int64_t> expected(kEarlierRows + 3);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(expected, seqs_of(listing.output));
  std::istringstream before(earlier.output);
  std::istringstream after(listing.output);
  // Only the earlier rows have a line from before the run to compare with.
  for (std::int64_t seq = 1; seq <= kEarlierRows; ++seq) {
    std::string was, is;
    ASSERT_TRUE(std::getline(before, was) && std::getline(after, is));
    const std::string added_db = ",\"db\":\"" + identity + "\"";
    const std::string added_seq = ",\"seq\":" + std::to_string(seq);
    ASSERT_NE(std::string::npos, is.find(added_db)) << is;
    ASSERT_NE(std::string::npos, is.find(added_seq)) << is;
    is.erase(is.find(added_db), added_db.size());
    // Taking out both additions must leave the old line byte for byte. The search for seq 2 would
    // also find the start of 20, but the 0 left behind would fail the comparison.
    is.erase(is.find(added_seq), added_seq.size());
    EXPECT_EQ(was, is);
  }
}

struct FromSeqCase : NamedCase {
  std::vector<std::string> options;
  std::vector<std::int64_t> seqs;
};

// Takes its history from the fixture and its case from the parameter interface, so each case runs
// on a freshly numbered file.
class FromSeq : public NumberedHistory, public ::testing::WithParamInterface<FromSeqCase> {};

TEST_P(FromSeq, ListsTheRowsFromThatSeqOn) {
  const auto listing = history(GetParam().options);
  ASSERT_EQ(0, listing.status) << listing.output;
  EXPECT_EQ(GetParam().seqs, seqs_of(listing.output));
}

// Seqs 21 to 23 belong to the run, so 21 is the first row after the earlier ones and 24 is one
// past the end. A listing with no rows to give is still a success.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromSeq,
    ::testing::Values(
        FromSeqCase{{"OfTheDevice"}, {"--data-id", "851", "--from-seq", "21"}, {21, 22, 23}},
        FromSeqCase{{"OfEveryDevice"}, {"--from-seq", "22"}, {22, 23}},
        FromSeqCase{{"OfAnotherDevice"}, {"--data-id", "852", "--from-seq", "1"}, {}},
        FromSeqCase{{"PastTheLast"}, {"--from-seq", "24"}, {}}),
    ByName());

TEST(FromSeqRefused, WithLastOrOnRowsNotYetNumbered) {
  TempDir dir;
  // No run has opened this file, so its rows have no seq.
  write_earlier_history(dir.file("history.db"), 5, kDataId, "2024-03-05 07:04:09", false);
  const auto both =
      run_collector(dir, {"history", "--db", "history.db", "--last", "2", "--from-seq", "1"});
  EXPECT_EQ(2, both.status) << both.output;
  EXPECT_EQ(1u, count_lines_with(both.output, "history takes --last or --from-seq, not both"));
  const auto unnumbered = run_collector(dir, {"history", "--db", "history.db", "--from-seq", "1"});
  EXPECT_EQ(2, unnumbered.status) << unnumbered.output;
  EXPECT_EQ(1u, count_lines_with(unnumbered.output,
                                 "history history.db: --from-seq: its rows have no seq yet "
                                 "(schema version 0): a run numbers them"))
      << unnumbered.output;
}

// The listing's lines as jsoncpp writes each row's Json (indentation "",
// precision 10), which the command's lines always were.
std::string jsoncpp_line(std::int64_t id, std::uint32_t data_id, const std::string& saved_at,
                         const std::vector<unsigned char>& record, std::int64_t seq,
                         const std::string& db) {
  // The order of these assignments does not matter, as jsoncpp sorts the members by name.
  Json::Value line;
  line["id"] = static_cast<Json::Int64>(id);
  line["data_id"] = data_id;
  line["saved_at"] = saved_at;
  line["seq"] = static_cast<Json::Int64>(seq);
  line["db"] = db;
  // A record of another length cannot be decoded by offset, so its line has an error and the
  // length in place of time and temperatures.
  if (record.size() != tmd::kRecordSize) {
    line["error"] = "not a 331-byte record";
    line["length"] = static_cast<Json::UInt64>(record.size());
  } else {
    const unsigned char* time = record.data() + tmd::kUpdateTimeOffset;
    char text[32];
    // The year is two bytes, the low one first: 0xe8 | 0x07 << 8 is 232 + 1792, or 2024. The other
    // parts are one byte each.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                  unsigned{time[0]} | unsigned{time[1]} << 8, unsigned{time[2]}, unsigned{time[3]},
                  unsigned{time[4]}, unsigned{time[5]}, unsigned{time[6]});
    line["time"] = text;
    Json::Value& channels = line["temperatures"] = Json::Value(Json::arrayValue);
    for (int c = 1; c <= tmd::kChannels; ++c) {
      Json::Value points(Json::arrayValue);
      for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
        std::int16_t raw;
        // Copied out byte by byte because a point's offset need not be aligned for a 16-bit read.
        std::memcpy(&raw, record.data() + tmd::point_offset(c, p), sizeof raw);
        // Points are stored in hundredths: -32768 reads as -327.68.
        points.append(raw / 100.0);
      }
      channels.append(points);
    }
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 10;
  return Json::writeString(builder, line) + "\n";
}

// Every value a point can hold, 160 a record, then rows the listing must
// leave to the Json writer: a text that needs escaping, a short record.
TEST(HistoryLines, EveryPointValueAndRowReadAsJsoncppWritesThem) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  struct Row {
    std::string saved_at;
    std::vector<unsigned char> record;
  };
  std::vector<Row> rows;
  const unsigned char time[] = {0xe8, 0x07, 12, 31, 23, 59, 58};
  // The inner loop advances value. 65536 values at 160 a record take 410 records; the last holds
  // the remaining 96 and is filled up with zeros. value is an int so that it can pass 32767 and
  // end the loop.
  for (int value = -32768; value <= 32767;) {
    Row row{"2024-12-31 23:59:58", std::vector<unsigned char>(tmd::kRecordSize, 0)};
    std::memcpy(row.record.data() + tmd::kUpdateTimeOffset, time, sizeof time);
    for (int point = 0; point < tmd::kChannels * tmd::kPointsPerChannel; ++point) {
      const auto raw = static_cast<std::int16_t>(value <= 32767 ? value++ : 0);
      // Channels and points count from 1, ten points to a channel: point 23 is channel 3, point 4.
      std::memcpy(row.record.data() + tmd::point_offset(point / 10 + 1, point % 10 + 1), &raw,
                  sizeof raw);
    }
    rows.push_back(row);
  }
  rows.push_back({"2024-12-31 \"23\":59\\ \x01 温度", rows.front().record});
  rows.push_back({"2024-12-31 23:59:58", {1, 2, 3}});
  {
    // The block closes the store before the file is queried and listed.
    const std::atomic<bool> stop{false};
    collector::HistoryStore store(db);
    store.begin_run(stop);
    std::vector<collector::HistoryInsert> inserts;
    for (const Row& row : rows) inserts.push_back({kDataId, row.saved_at, row.record});
    store.save_all(inserts);
    store.end_run();
  }
  const std::string identity = query_rows(db, "SELECT db FROM history_identity")[0][0];
  std::string expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // In a new file both the id and the seq start at 1 and follow the order of saving, so one
    // number serves for both.
    const auto id = static_cast<std::int64_t>(i + 1);
    expected += jsoncpp_line(id, kDataId, rows[i].saved_at, rows[i].record, id, identity);
  }
  const Finished listed = run_collector(dir, {"history", "--db", "history.db"});
  EXPECT_EQ(0, listed.status);
  // Compares the whole output, so a stray message or a row out of place fails too.
  EXPECT_EQ(expected, listed.output);
}

}  // namespace
}  // namespace e2e
