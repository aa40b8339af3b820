// The libmodbus context a transport runs on: made when the link opens,
// closed and freed with the link or the transport.
#pragma once

#include "collector/common/stop_signal.h"
#include "collector/line/transport.h"

typedef struct _modbus modbus_t;

namespace collector {

class LibmodbusContext {
 public:
  LibmodbusContext() = default;
  ~LibmodbusContext() { close(); }
  LibmodbusContext(const LibmodbusContext&) = delete;
  LibmodbusContext& operator=(const LibmodbusContext&) = delete;

  modbus_t* get() const { return ctx_; }
  // Closes the context held before.
  void reset(modbus_t* ctx);
  void close();
  int socket() const;
  // Once the link is open: each reply is waited for up to `timeout_ms`,
  // and nothing the link held before is read as one.
  void start(int timeout_ms);
  // The line waits for a reply itself, with the stop's wake-up descriptor
  // beside the link's: libmodbus's own wait restarts after a signal and
  // outlasts a stop.
  Transport::Step wait_for_reply(const StopSignal& stop, int timeout_ms, int& error) const;
  // Drops what the link holds unread, and says how many bytes that was.
  long flush();
  // The same on a socket, whose count of unread bytes is exact: with none
  // there is nothing for libmodbus to read away.
  long flush_socket();

 private:
  modbus_t* ctx_ = nullptr;
};

}  // namespace collector
