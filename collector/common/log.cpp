/*
 * Builds the collector's lines and writes them to one redirectable stream. A line gets its program
 * name and, where the descriptor is the journal's, a priority prefix; it then goes out in a single
 * write and flush. The variants differ in how they treat the host lock: the caller already holds
 * it, it is taken for the write, or it is tried for a second and then done without. Lines for
 * standard error are only composed here, and the caller writes them.
 */
#include "collector/common/log.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace collector {
namespace {

// Never null: redirect_collector_output turns nullptr back into std::cout.
std::ostream* collector_stream = &std::cout;

const char* syslog_prefix(Priority priority) {
  switch (priority) {
    case Priority::kError:
      return SD_ERR;
    case Priority::kWarning:
      return SD_WARNING;
    case Priority::kInfo:
      return SD_INFO;
  }
  return SD_INFO;
}

// JOURNAL_STREAM is "DEVICE:INODE" in decimal. A child's standard output
// passed on elsewhere keeps the variable but not the stream, hence the
// comparison with what the descriptor is.
bool names_stream(const char* journal, int fd) {
  unsigned long long device = 0, inode = 0;
  // Both numbers must parse; a missing or malformed variable means no prefix.
  if (journal == nullptr || std::sscanf(journal, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  return fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

// Each stream is checked once, at the first call, so a descriptor replaced later keeps its first
// answer. A descriptor other than standard output gets the answer for standard error.
bool is_journal(int fd) {
  static const bool output = names_stream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
  static const bool error = names_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return fd == STDOUT_FILENO ? output : error;
}

// The prefix has to stand at the very start of the line, where the journal looks for it: an error
// "x" becomes "<3>tmd-collector: x".
std::string marked(int fd, Priority priority, const std::string& line) {
  return is_journal(fd) ? syslog_prefix(priority) + line : line;
}

std::string line_of(Priority priority, const std::string& text) {
  return marked(STDOUT_FILENO, priority, "tmd-collector: " + text + "\n");
}

// A table's every line, where the journal would take each for an entry.
std::string each_line_informs(const std::string& text) {
  if (!is_journal(STDOUT_FILENO)) return text;
  std::string lines;
  std::size_t begin = 0;
  // "a\nb" becomes "<6>a\n<6>b": the first pass takes up to and including the newline, the second
  // finds none and takes the rest. A last line without a newline stays without one.
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines += SD_INFO + text.substr(begin, next - begin);
    begin = next;
  }
  return lines;
}

// The flush comes before the state is read, so that a failure to pass the text on shows in the
// result. A failed stream stays failed until its state is cleared, so later calls return false
// too.
bool write_flushed(const std::string& text) {
  collector_output().write(text.data(), static_cast<std::streamsize>(text.size()));
  collector_output().flush();
  return static_cast<bool>(collector_output());
}

bool write_holding(HostLock& host_lock, const std::string& text) {
  std::lock_guard<HostLock> lock(host_lock);
  return write_flushed(text);
}

}  // namespace

std::ostream& collector_output() { return *collector_stream; }

// The stream remains the caller's and must outlive its use here.
void redirect_collector_output(std::ostream* stream) {
  collector_stream = stream != nullptr ? stream : &std::cout;
}

void log_line(Priority priority, const std::string& text) {
  write_flushed(line_of(priority, text));
}

// The line is made before the lock is taken.
void log_line_holding(HostLock& host_lock, Priority priority, const std::string& text) {
  write_holding(host_lock, line_of(priority, text));
}

void log_line_unless_held(HostLock& host_lock, Priority priority, const std::string& text) {
  const std::string line = line_of(priority, text);
  if (!host_lock.try_lock_for(std::chrono::seconds(1))) {
    // The lock was not obtained on this path, so it must not be unlocked.
    write_flushed(line);
    return;
  }
  write_flushed(line);
  host_lock.unlock();
}

bool write_output_holding(HostLock& host_lock, const std::string& text) {
  // The prefixes are added before write_holding takes the lock, which keeps the hold short.
  return write_holding(host_lock, each_line_informs(text));
}

std::string error_line(const std::string& text) {
  return marked(STDERR_FILENO, Priority::kError, "tmd-collector: " + text + "\n");
}

}  // namespace collector
