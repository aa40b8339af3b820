// History files made by hand: as the earlier collector left them, and
// damaged ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A record of the data id with every point at zero.
std::vector<unsigned char> zero_record(std::uint32_t data_id);

// A history file as the earlier collector left it: WAL mode, its history
// table alone, user_version 0, `rows` records of the data id saved at
// `saved_at`. `killed` leaves them in the WAL, as a collector killed
// before its first checkpoint did; else it was stopped cleanly.
void write_earlier_history(const std::string& path, int rows, std::uint32_t data_id,
                           const std::string& saved_at, bool killed);

int page_count(const std::string& path);
// Overwrites page `page` (from 1) with bytes that no page can hold.
void damage_page(const std::string& path, int page);

}  // namespace e2e
