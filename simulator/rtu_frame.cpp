/*
 * Cuts Modbus RTU requests out of a byte stream and computes and checks their checksums. The
 * reader asks for the function code first, derives the frame's length from it, and then fetches
 * just the rest. Where the length stays unknown, silence on the line ends the frame. The reader
 * does not check the checksum; its caller does that with crc_ok.
 */
#include "simulator/rtu_frame.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace simulator {

// The bytes 01 03 00 00 00 0A give 0xCDC5, which append_crc sends as C5 CD.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

void append_crc(Frame& frame) {
  const std::uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crc_ok(const Frame& frame) {
  // Four bytes are unit, function and CRC. Callers rely on this minimum when they cut those parts
  // off.
  if (frame.size() < 4) return false;
  const std::size_t body = frame.size() - 2;
  const std::uint16_t crc = crc16(frame.data(), body);
  return frame[body] == (crc & 0xFF) && frame[body + 1] == (crc >> 8);
}

int request_frame_length(const Frame& head) {
  if (head.size() < 2) return 0;
  switch (head[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
      return 8;
    case 0x0F:
    case 0x10:
      // unit, function, address, count, byte count, data, CRC
      return head.size() < 7 ? 0 : 9 + head[6];
    default:
      return -1;
  }
}

namespace {

// Never read past the frame's end: what follows belongs to the next one.
std::size_t bytes_to_read(const Frame& frame, int wanted, std::size_t most) {
  if (wanted > 0) return static_cast<std::size_t>(wanted) - frame.size();
  if (wanted < 0) return most;
  // Two bytes reveal the function, seven the byte count of a multiple write.
  const std::size_t head = frame.size() < 2 ? 2 : 7;
  return head - frame.size();
}

}  // namespace

Frame read_request_frame(int fd, int gap_ms) {
  Frame frame;
  std::uint8_t buffer[256];
  for (;;) {
    const int wanted = request_frame_length(frame);
    if (wanted > 0 && static_cast<int>(frame.size()) >= wanted) {
      frame.resize(wanted);
      return frame;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, gap_ms);
    if (ready < 0 && errno == EINTR) continue;
    // Silence and errors alike return what has arrived so far.
    if (ready <= 0) return frame;
    const std::size_t room = bytes_to_read(frame, wanted, sizeof buffer);
    const ssize_t got = read(fd, buffer, room);
    if (got <= 0) return frame;
    frame.insert(frame.end(), buffer, buffer + got);
    if (frame.size() > sizeof buffer) return frame;
  }
}

}  // namespace simulator
