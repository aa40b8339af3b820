// The simulated instrument on a Modbus line: Modbus TCP on a loopback or
// LAN port, or Modbus RTU on a serial device, a pty or a pty pair of its
// own, serving one or more unit ids, each with its own register image.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "simulator/faults.h"
#include "simulator/rtu_frame.h"
#include "simulator/simulated_unit.h"
#include "simulator/wire_clock.h"

typedef struct _modbus modbus_t;

namespace simulator {

struct ServerOptions {
  enum class Transport { kTcp, kRtu };
  Transport transport = Transport::kTcp;
  std::string host = "127.0.0.1";
  int port = 1502;  // 0 picks a free one
  std::string device;
  // RTU on a pty pair the server makes, the end a Modbus master opens
  // linked here (instead of `device`).
  std::string pty_link;
  int baud = 9600;
  char parity = 'N';
  // RTU paced as on a real line at `baud` (see WireClock).
  bool wire_timing = false;
  int turnaround_ms = 2;
  std::vector<int> units{1};
  std::uint64_t seed = 1;
  bool drift = true;
  FaultSwitches faults;
  bool verbose = false;
};

// What the simulator did, for a test to hold the master's counts against:
// per unit id (also ids it does not serve, whose requests go unanswered),
// and for the line.
struct UnitCounts {
  long requests = 0;
  // Every reply sent, faulted ones among them.
  long replies = 0;
  long dropped = 0;
  // Exception replies by code.
  std::map<int, long> exceptions;
  long corrupted = 0;
  long delayed = 0;
  // The bytes of the delayed replies' frames.
  long delayed_bytes = 0;
  long wrong_echoes = 0;
};

struct InjectedCounts {
  // TCP connections accepted.
  long connections = 0;
  // RTU frames ignored for their checksum.
  long bad_frames = 0;
  std::map<int, UnitCounts> units;

  // One line of Json: {"bad_frames":0,"connections":1,"units":{"1":{...}}}
  std::string to_json() const;
};

class Server {
 public:
  Server(ServerOptions options, std::ostream& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the port or opens the serial device; throws std::runtime_error
  // saying which and why.
  void open();
  // The bound TCP port, known after open().
  int port() const { return port_; }
  std::string where() const;
  // Serves requests one at a time until stop is set (checked every 200 ms).
  void serve(const std::atomic<bool>& stop);
  // What it counted: "41 requests" and, on the wire's clock, the requests
  // that broke the silence after a reply.
  std::string counters() const;
  const InjectedCounts& counts() const { return counts_; }

 private:
  void open_tcp();
  void open_pty();
  int rtu_fd() const;
  void check_silence(std::int64_t first_byte_ns, const Frame& request);
  void serve_tcp(const std::atomic<bool>& stop);
  void serve_rtu(const std::atomic<bool>& stop);
  void answer_tcp_client(int fd, std::vector<int>& closed);
  struct ReplyFaults {
    bool corrupt = false;
    bool delayed = false;
  };
  // The reply PDU, or nothing when the request goes unanswered (a unit not
  // served here, or a dropped reply).
  std::optional<Pdu> respond(int unit, const Pdu& request, ReplyFaults& faults);
  // A reply frame of `length` bytes is sent.
  void count_reply(int unit, const Pdu& reply, const ReplyFaults& faults, std::size_t length);
  SimulatedUnit* find_unit(int unit);
  void note(long request, int unit, const Pdu& pdu, const char* what);

  ServerOptions options_;
  std::ostream& log_;
  modbus_t* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<SimulatedUnit> units_;
  long requests_ = 0;
  // The pty pair: the end the server reads, and the far end that a Modbus
  // master opens, held open here too so that the pty never hangs up
  // between two masters.
  int pty_fd_ = -1;
  int pty_far_end_fd_ = -1;
  std::string pty_far_end_;
  bool linked_ = false;
  std::optional<WireClock> wire_;
  long silence_violations_ = 0;
  InjectedCounts counts_;
};

}  // namespace simulator
