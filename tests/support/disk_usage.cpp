/*
 * Sums the sizes of the database file and its side files, leaving out any whose size cannot be
 * read.
 */
#include "tests/support/disk_usage.h"

#include <filesystem>

namespace harness {

std::uintmax_t database_bytes_on_disk(const std::string& db) {
  std::uintmax_t bytes = 0;
  for (const std::string suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(db + suffix, missing);
    if (!missing) bytes += size;
  }
  return bytes;
}

}  // namespace harness
