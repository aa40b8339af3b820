// The driver's diagnostic lines in a file of their own. A service polling
// ten devices with every point mapped gets hundreds of them a second; in
// the file, rotated by size, they never crowd the collector's own lines
// out of its log.
#pragma once

#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <string>

namespace collector {

// `<path>.1`, where a full log is moved.
std::string rotated_driver_log(const std::string& path);

class DriverLog {
 public:
  // Appends to `path` from here on; throws std::runtime_error naming the
  // file when it cannot be opened (see regular_file.h).
  DriverLog(std::string path, std::uintmax_t max_bytes);
  // std::cout writes to standard output again.
  ~DriverLog();
  DriverLog(const DriverLog&) = delete;
  DriverLog& operator=(const DriverLog&) = delete;

  // Made holding the host lock, so that no driver line is half written:
  // a file of max_bytes or more becomes rotated_driver_log (replacing the one
  // before) and a new file is begun. A file that failed (a full disk) is
  // written again once it can be.
  void rotate_if_full();

 private:
  // Opens the file anew: empty, or why it cannot be opened. std::cout
  // writes to the file, or nowhere while there is none.
  std::string open();

  std::string path_;
  std::uintmax_t max_bytes_;
  // On the descriptor that regular_file.h opened and checked.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file_;
  std::streambuf* standard_output_;
  std::unique_ptr<std::ostream> collector_stream_;
  bool reported_failure_ = false;
};

}  // namespace collector
