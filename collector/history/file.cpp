#include "collector/history/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "collector/common/file_identity.h"

namespace collector {
namespace {

constexpr char kHeader[16] = "SQLite format 3";  // and its terminating zero
// A rollback journal's header starts with these while its write is not
// finished; a finished one is deleted, truncated or has them zeroed.
constexpr char kJournalMagic[8] = {'\xd9', '\xd5', '\x05', '\xf9', '\x20', '\xa1', '\x63', '\xd7'};
// A WAL without frames is its header alone.
constexpr off_t kWalHeaderSize = 32;
constexpr int kMostFindings = 10;
// The claim's descriptor neither reads nor writes, and a FIFO put in the
// file's place since it was checked does not hold its open up.
constexpr int kClaimFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

std::string system_error() { return std::strerror(errno); }

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// Whether `path` still names the file whose status is `status`.
bool names(const std::string& path, const struct stat& status) {
  struct stat named {};
  return stat(path.c_str(), &named) == 0 && named.st_dev == status.st_dev &&
         named.st_ino == status.st_ino;
}

off_t size_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// A file that cannot be read does not begin with them. Read before any
// connection of this process opens the database: closing a descriptor of
// it then would drop the locks SQLite holds on it.
bool begins_with(const std::string& path, const char* bytes, std::size_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string start(length, '\0');
  const ssize_t got = read(fd, start.data(), length);
  close(fd);
  return got == static_cast<ssize_t>(length) && std::memcmp(start.data(), bytes, length) == 0;
}

// Percent-encoded, so that no character of the path is taken for part of
// the URI.
std::string immutable_uri(const std::string& path) {
  static const char* const kHex = "0123456789abcdef";
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      uri += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

std::vector<std::string> history_companions(const std::string& path) {
  const std::string resolved = resolved_path(path);
  return {resolved + "-journal", resolved + "-wal", resolved + "-shm"};
}

HistoryFileKind check_history_header(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return HistoryFileKind::kMissing;
    refuse_history(path, "cannot be read (" + system_error() + ")");
  }
  if (!S_ISREG(status.st_mode)) refuse_history(path, "is not a regular file");
  if (status.st_size == 0) return HistoryFileKind::kEmpty;
  if (access(path.c_str(), R_OK) != 0) {
    refuse_history(path, "cannot be read (" + system_error() + ")");
  }
  if (!begins_with(path, kHeader, sizeof kHeader)) {
    refuse_history(path,
                   "is not a SQLite database (it does not start with \"SQLite format 3\\0\")");
  }
  return HistoryFileKind::kDatabase;
}

void check_history_writable(const std::string& path) {
  const std::string directory = std::filesystem::path(resolved_path(path)).parent_path().string();
  if (access(directory.c_str(), W_OK) != 0) {
    refuse_history(path, "its directory " + directory + " cannot be written (" + system_error() +
                             "), and SQLite keeps its journal there");
  }
  std::vector<std::string> files = history_companions(path);
  files.insert(files.begin(), path);
  for (const std::string& file : files) {
    if (exists(file) && access(file.c_str(), W_OK) != 0) {
      refuse_history(path, file + " cannot be written (" + system_error() + ")");
    }
  }
}

// Made as SQLite makes it, 0644 less the umask.
HistoryClaim::HistoryClaim(const std::string& path) : path_(path) {
  FileLock::Outcome outcome = lock_.take(path, kClaimFlags | O_CREAT | O_EXCL, 0644);
  made_ = outcome == FileLock::Outcome::kTaken;
  if (outcome == FileLock::Outcome::kFailed && lock_.error() == EEXIST) {
    outcome = lock_.take(path, kClaimFlags);
  }
  switch (outcome) {
    case FileLock::Outcome::kTaken:
      break;
    case FileLock::Outcome::kHeld:
      refuse_history(path, "is in use by " + lock_holder("another run", lock_.holder()));
    case FileLock::Outcome::kFailed:
      errno = lock_.error();
      refuse_history(path, "cannot be locked (" + system_error() + ")");
  }
  struct stat claimed {};
  if (fstat(lock_.fd(), &claimed) != 0 || !S_ISREG(claimed.st_mode)) {
    refuse_history(path, "is not a regular file");
  }
  // A run refused a moment ago removes the file it made, perhaps after
  // this one opened it.
  if (!names(path, claimed)) refuse_history(path, "was removed or replaced while it was claimed");
}

HistoryClaim::~HistoryClaim() {
  struct stat claimed {};
  if (made_ && fstat(lock_.fd(), &claimed) == 0 && claimed.st_size == 0 && names(path_, claimed)) {
    unlink(path_.c_str());
  }
}

HistorySideFiles history_side_files(const std::string& path) {
  const std::vector<std::string> companions = history_companions(path);
  HistorySideFiles side;
  side.hot_journal = begins_with(companions[0], kJournalMagic, sizeof kJournalMagic);
  side.wal_rows = size_of(companions[1]) > kWalHeaderSize;
  return side;
}

std::unique_ptr<HistoryConnection> open_unchanged(const std::string& path,
                                                  const HistorySideFiles& side) {
  if (side.wal_rows) return std::make_unique<HistoryConnection>(path, path, SQLITE_OPEN_READONLY);
  return std::make_unique<HistoryConnection>(path, immutable_uri(path),
                                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

HistoryInspection inspect_history(const std::string& path) {
  HistoryInspection seen;
  seen.side = history_side_files(path);
  const std::string journal = history_companions(path).front();
  try {
    seen.contents = read_contents(*open_unchanged(path, seen.side));
  } catch (const HistoryError& error) {
    if (!error.reports_damage()) throw;
    if (seen.side.hot_journal) {
      refuse_history(path, "has a hot journal beside it (" + journal +
                               "), and its own pages cannot be read without it");
    }
    refuse_history(path, "is damaged: its tables cannot be read");
  }
  if (seen.contents.empty && seen.side.hot_journal) {
    refuse_history(path, "has a hot journal beside it (" + journal +
                             "), and its own pages show none of the collector's tables");
  }
  return seen;
}

std::string find_damage(const HistoryConnection& db, const std::atomic<bool>& stop) {
  // A file damaged enough stops the check itself.
  const auto damage = [&db](int code) -> std::optional<std::string> {
    const int primary = code & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return sqlite3_errmsg(db.get());
    return std::nullopt;
  };
  const StopInterrupts interrupts(db, stop);
  Statement check(nullptr, sqlite3_finalize);
  try {
    check = db.prepare("PRAGMA quick_check(" + std::to_string(kMostFindings) + ")");
  } catch (const HistoryError& error) {
    if (const auto found = damage(error.code())) return *found;
    throw;
  }
  std::string findings;
  int step;
  while ((step = sqlite3_step(check.get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    const std::string finding = text != nullptr ? text : "";
    if (finding != "ok") findings += (findings.empty() ? "" : "; ") + finding;
  }
  if (step == SQLITE_DONE) return findings;
  if (const auto found = damage(step)) return *found;
  if ((step & 0xff) == SQLITE_INTERRUPT) {
    throw HistoryError(HistoryState::kFailing,
                       history_message(db.path(), "full check interrupted by a stop request"));
  }
  db.fail("full check");
}

}  // namespace collector
