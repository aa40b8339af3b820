// The bytes an SQLite database takes on disk: the file and whatever stands
// beside it (its rollback journal, or a WAL and its index).
#pragma once

#include <cstdint>
#include <string>

namespace harness {

std::uintmax_t database_bytes_on_disk(const std::string& db);

}  // namespace harness
