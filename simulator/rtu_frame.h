// Modbus RTU framing for the simulator's serial side.
//
// libmodbus's own RTU server treats the frame after a request for another
// unit as that unit's reply and discards it; on a line where one configured
// unit is dead that swallows the next request for a live one. The
// simulator therefore reads and checks frames itself and only lets
// libmodbus open and configure the port.
#pragma once

#include <cstdint>
#include <vector>

namespace simulator {

using Frame = std::vector<std::uint8_t>;

std::uint16_t crc16(const std::uint8_t* data, std::size_t length);
// CRC appended low byte first, as the RTU framing orders it.
void append_crc(Frame& frame);
bool crc_ok(const Frame& frame);

// Length of a request frame from its first bytes, 0 while it cannot be told
// yet, -1 for a function whose length is unknown (read to the line's gap).
int request_frame_length(const Frame& head);

// Reads one request frame that has started arriving on fd: up to its
// length, or up to a silence of gap_ms. An incomplete frame comes back
// short and fails its checksum.
Frame read_request_frame(int fd, int gap_ms);

}  // namespace simulator
