/*
 * Plays a Modbus instrument on TCP or RTU, one request at a time on the thread that calls serve.
 * open must come first: it makes the listening socket, the pty pair or the libmodbus port that
 * serve then polls. Both loops cut the PDU out of a request's frame, pass it to respond, which
 * picks the unit and injects faults, and frame the result in the transport's own way. respond
 * counts requests and drops, count_reply the replies; no lock guards these counts, so another
 * thread should read them only once serve has returned.
 */
#include "simulator/server.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "modbus/tcp_address.h"

namespace simulator {
namespace {

constexpr int kStopCheckMs = 200;
// MBAP header: transaction id, protocol id, length, unit id.
constexpr int kMbapLength = 7;

// modbus_strerror knows libmodbus's own error numbers as well as the system's, so this one fits
// calls into the library.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + modbus_strerror(errno));
}

std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kNsPerUs = 1000;

// The instrument's framing: 8 data bits and 1 stop bit.
tmd::rtu::CharFormat char_format(char parity) { return {8, parity, 1}; }

// Raw bytes both ways until a master sets the port up itself.
bool make_raw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  // A new pty echoes its input and translates some bytes, so without this the server would read
  // its own replies back as requests.
  cfmakeraw(&settings);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

void send_all(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the process. That error is not reported here: the connection is closed once
    // modbus_receive fails on it.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
}

// The first of the host's addresses that takes the socket, as a
// listening socket; -1 with errno when none does.
int listen_on(const std::vector<tcp_address::Endpoint>& endpoints, tcp_address::Endpoint& bound) {
  for (const auto& endpoint : endpoints) {
    const int fd = socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int reuse = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // getsockname reads this as the room it has and writes back the real length. Its answer also
    // holds the port the system picked when port 0 was asked for.
    bound.length = sizeof bound.address;
    if (bind(fd, endpoint.socket_address(), endpoint.length) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound.address), &bound.length) == 0) {
      bound.family = endpoint.family;
      return fd;
    }
    // close may overwrite errno, from which the caller words its message.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return -1;
}

// At least three and a half character times of silence end an RTU frame;
// a pty delivers a frame at once, so a floor keeps slow schedulers from
// cutting frames apart.
int rtu_gap_ms(int baud) {
  // A character with parity takes 11 bits, and the 1 makes up for the fraction that the cast cuts
  // off. At 1200 baud 32.08 ms becomes 33; at 9600 baud 4.01 ms becomes 5, and the floor of 20
  // applies.
  const int char_times_ms = static_cast<int>(3.5 * 11 * 1000 / baud) + 1;
  return std::max(char_times_ms, 20);
}

}  // namespace

namespace {

void append_count(std::ostringstream& out, const char* name, long count, bool first = false) {
  out << (first ? "" : ",") << '"' << name << "\":" << count;
}

}  // namespace

// Keys come in alphabetical order and the maps iterate by ascending id or code, so equal counts
// give equal text. Ids and codes are quoted because Json keys must be strings. The first entry of
// each object is written without a leading comma.
std::string InjectedCounts::to_json() const {
  std::ostringstream out;
  out << "{";
  append_count(out, "bad_frames", bad_frames, true);
  append_count(out, "connections", connections);
  out << ",\"units\":{";
  for (auto unit = units.begin(); unit != units.end(); ++unit) {
    const UnitCounts& c = unit->second;
    out << (unit == units.begin() ? "" : ",") << '"' << unit->first << "\":{";
    append_count(out, "corrupted", c.corrupted, true);
    append_count(out, "delayed", c.delayed);
    append_count(out, "delayed_bytes", c.delayed_bytes);
    append_count(out, "dropped", c.dropped);
    out << ",\"exceptions\":{";
    for (auto code = c.exceptions.begin(); code != c.exceptions.end(); ++code) {
      out << (code == c.exceptions.begin() ? "" : ",") << '"' << code->first
          << "\":" << code->second;
    }
    out << "}";
    append_count(out, "replies", c.replies);
    append_count(out, "requests", c.requests);
    append_count(out, "wrong_echoes", c.wrong_echoes);
    out << "}";
  }
  out << "}}";
  return out.str();
}

// The loop reads options_ because the parameter has been moved from by then. Of the fault switches
// only wrong_echo goes to the units; respond applies the others.
Server::Server(ServerOptions options, std::ostream& log) : options_(std::move(options)), log_(log) {
  for (const int unit : options_.units) {
    units_.emplace_back(unit, options_.seed, options_.drift, options_.faults.wrong_echo);
  }
}

Server::~Server() {
  if (listen_fd_ >= 0) close(listen_fd_);
  // The link goes only while it still leads to this server's pty.
  char target[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. Without a
  // link of its own the server gets -1 here and removes nothing.
  const ssize_t length = linked_ ? readlink(options_.pty_link.c_str(), target, sizeof target) : -1;
  if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == pty_far_end_) {
    unlink(options_.pty_link.c_str());
  }
  if (pty_fd_ >= 0) close(pty_fd_);
  if (pty_far_end_fd_ >= 0) close(pty_far_end_fd_);
  if (ctx_ != nullptr) {
    if (options_.transport == ServerOptions::Transport::kRtu) modbus_close(ctx_);
    modbus_free(ctx_);
  }
}

void Server::open() {
  if (options_.transport == ServerOptions::Transport::kTcp) {
    open_tcp();
    return;
  }
  // Reached for RTU only. From here on, a filled wire_ is what tells the other methods that the
  // wire's clock is in use.
  if (options_.wire_timing) {
    wire_.emplace(options_.baud, char_format(options_.parity), options_.turnaround_ms * kNsPerMs);
  }
  if (!options_.pty_link.empty()) {
    open_pty();
    return;
  }
  ctx_ = modbus_new_rtu(options_.device.c_str(), options_.baud, options_.parity, 8, 1);
  if (ctx_ == nullptr) throw failure("cannot use " + options_.device);
  if (modbus_connect(ctx_) != 0) throw failure("cannot open " + options_.device);
}

// A pty pair of the server's own, so that no relay process sits between
// the master and the instrument. The far end is linked at the given path,
// which must not exist: whatever is there stays as it is.
void Server::open_pty() {
  const std::string& link = options_.pty_link;
  // O_NOCTTY keeps the pty from becoming the server's controlling terminal.
  pty_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty_fd_ < 0 || grantpt(pty_fd_) != 0 || unlockpt(pty_fd_) != 0) {
    throw system_failure("cannot make a pty pair");
  }
  char name[PATH_MAX];
  if (ptsname_r(pty_fd_, name, sizeof name) != 0) throw system_failure("cannot name the pty");
  pty_far_end_ = name;
  pty_far_end_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty_far_end_fd_ < 0 || !make_raw(pty_far_end_fd_)) {
    throw system_failure("cannot open " + pty_far_end_);
  }
  if (symlink(name, link.c_str()) != 0) {
    if (errno == EEXIST) {
      throw std::runtime_error(link + ": exists; the pty's link is not put in its place");
    }
    throw system_failure("cannot link " + link);
  }
  // Set only once the symlink is made, so that after a failed open the destructor leaves a path it
  // did not create alone.
  linked_ = true;
}

// On its own pty pair the server has no libmodbus context, so ctx_ is null there and must not be
// asked.
int Server::rtu_fd() const { return pty_fd_ >= 0 ? pty_fd_ : modbus_get_socket(ctx_); }

// The host is resolved and the socket bound here: libmodbus's IPv4
// listener takes a name it cannot read for 255.255.255.255, and its other
// one reports a name that does not resolve as a refused connection.
void Server::open_tcp() {
  const auto resolved = tcp_address::resolve(options_.host, options_.port, true);
  if (!resolved.error.empty()) throw std::runtime_error(resolved.error);
  tcp_address::Endpoint bound;
  listen_fd_ = listen_on(resolved.endpoints, bound);
  if (listen_fd_ < 0) throw failure("cannot listen on " + where());
  port_ = bound.port();
  ctx_ = modbus_new_tcp_pi(bound.numeric_host().c_str(), std::to_string(port_).c_str());
  if (ctx_ == nullptr) throw failure("cannot use " + where());
  // Bounds how long modbus_receive waits for a request; with no limit, one silent client could
  // hold up the thread that serves all of them.
  modbus_set_indication_timeout(ctx_, 1, 0);
}

std::string Server::where() const {
  if (options_.transport == ServerOptions::Transport::kTcp) {
    // port_ is 0 until the socket is bound, so a failure to listen is reported with the port that
    // was asked for.
    return tcp_address::join(options_.host, port_ != 0 ? port_ : options_.port);
  }
  const std::string port = options_.pty_link.empty()
                               ? options_.device
                               : options_.pty_link + " (pty " + pty_far_end_ + ")";
  return port + " at " + std::to_string(options_.baud) + " 8" + options_.parity + "1" +
         (options_.wire_timing ? " on the wire's clock" : "");
}

std::string Server::counters() const {
  std::string text = std::to_string(requests_) + " requests";
  if (wire_) text += ", " + std::to_string(silence_violations_) + " silence violations";
  return text;
}

void Server::serve(const std::atomic<bool>& stop) {
  if (options_.transport == ServerOptions::Transport::kTcp) {
    serve_tcp(stop);
  } else {
    serve_rtu(stop);
  }
}

void Server::serve_tcp(const std::atomic<bool>& stop) {
  std::vector<int> clients;
  while (!stop) {
    // Rebuilt each round with the listener at index 0 and the clients from 1. A client accepted in
    // this round is not in it yet and gets its first answer in the next.
    std::vector<pollfd> waiting{{listen_fd_, POLLIN, 0}};
    for (const int fd : clients) waiting.push_back({fd, POLLIN, 0});
    const int ready = poll(waiting.data(), waiting.size(), kStopCheckMs);
    // A timeout or an interrupted poll goes back to the check of stop.
    if (ready <= 0) continue;
    if (waiting[0].revents & POLLIN) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        clients.push_back(fd);
        ++counts_.connections;
      }
    }
    // Collected first and closed after the pass, so that no descriptor is closed while waiting
    // still refers to it.
    std::vector<int> closed;
    for (std::size_t i = 1; i < waiting.size(); ++i) {
      if (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        answer_tcp_client(waiting[i].fd, closed);
      }
    }
    for (const int fd : closed) {
      close(fd);
      clients.erase(std::remove(clients.begin(), clients.end(), fd), clients.end());
    }
  }
  for (const int fd : clients) close(fd);
  modbus_set_socket(ctx_, -1);
}

void Server::answer_tcp_client(int fd, std::vector<int>& closed) {
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  // One context serves all clients, so it has to be pointed at this one before each receive.
  modbus_set_socket(ctx_, fd);
  const int length = modbus_receive(ctx_, query);
  if (length < 0) {
    closed.push_back(fd);
    return;
  }
  // A frame with no function code after the header gets no reply, but the connection stays open.
  if (length <= kMbapLength) return;
  const Pdu request(query + kMbapLength, query + length);
  ReplyFaults faults;
  const auto reply = respond(query[6], request, faults);
  if (!reply) return;
  // The reply carries the request's transaction id, so that the client
  // can match it.
  std::vector<std::uint8_t> frame{query[0], query[1], 0, 0};
  // The length field counts the unit id and the PDU. A reply with 10 registers has a PDU of 1 + 1
  // + 20 = 22 bytes, so the field is 23, sent as 0x00 0x17, and the whole frame is 6 + 23 = 29
  // bytes.
  const std::size_t following = reply->size() + 1;
  frame.push_back(static_cast<std::uint8_t>(following >> 8));
  frame.push_back(static_cast<std::uint8_t>(following & 0xFF));
  frame.push_back(query[6]);
  frame.insert(frame.end(), reply->begin(), reply->end());
  count_reply(query[6], *reply, faults, frame.size());
  send_all(fd, frame.data(), frame.size());
}

void Server::serve_rtu(const std::atomic<bool>& stop) {
  const int fd = rtu_fd();
  const int gap_ms = rtu_gap_ms(options_.baud);
  while (!stop) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, kStopCheckMs) <= 0) continue;
    // Taken before the frame is read: reading can last until the gap has passed, and a later time
    // would make the request seem to start late.
    const std::int64_t seen_ns = WireClock::now_ns();
    const std::int64_t first_byte_ns = wire_ ? wire_->take_request_start_ns(seen_ns) : seen_ns;
    const Frame frame = read_request_frame(fd, gap_ms);
    // A real device stays silent on a frame it cannot trust.
    if (!crc_ok(frame)) {
      ++counts_.bad_frames;
      if (options_.verbose)
        log_ << "tmd-simulator: ignored a frame with a bad checksum" << std::endl;
      continue;
    }
    // Drops the unit id in front and the two checksum bytes behind.
    const Pdu request(frame.begin() + 1, frame.end() - 2);
    if (wire_) check_silence(first_byte_ns, frame);
    ReplyFaults faults;
    const auto reply = respond(frame[0], request, faults);
    if (!reply) continue;
    // Sized for the whole frame up front: growing a one-byte vector by
    // insert makes g++ 12 at -O3 report a false -Warray-bounds in its
    // inlined reallocation.
    Frame answer;
    answer.reserve(1 + reply->size() + 2);
    answer.push_back(frame[0]);
    answer.insert(answer.end(), reply->begin(), reply->end());
    append_crc(answer);
    // Done after append_crc, since the checksum would otherwise cover the change and match. An
    // exclusive or with a nonzero value always alters the byte.
    if (faults.corrupt) answer.back() ^= 0x5A;
    count_reply(frame[0], *reply, faults, answer.size());
    const bool sent = wire_ ? wire_->send_reply(fd, answer, first_byte_ns, frame.size())
                            : write(fd, answer.data(), answer.size()) >= 0;
    if (!sent) {
      log_ << "tmd-simulator: write to " << where() << " failed: " << std::strerror(errno)
           << std::endl;
    }
  }
}

// A master must leave the line silent after a reply before its next
// request; every frame counts, whichever unit it is for.
void Server::check_silence(std::int64_t first_byte_ns, const Frame& request) {
  if (!wire_->breaks_silence(first_byte_ns)) return;
  ++silence_violations_;
  // The conversion to int prints the unit id as a number; the stream would write a uint8_t as a
  // character.
  log_ << "tmd-simulator: a request for unit " << int{request[0]} << " ("
       << describe_request(Pdu(request.begin() + 1, request.end() - 2)) << ") began "
       << wire_->gap_after_reply_ns(first_byte_ns) / kNsPerUs
       << " us after the previous reply: the line needs " << wire_->silence_ns() / kNsPerUs
       << " us of silence" << std::endl;
}

SimulatedUnit* Server::find_unit(int unit) {
  for (auto& simulated : units_) {
    if (simulated.unit() == unit) return &simulated;
  }
  return nullptr;
}

void Server::note(long request, int unit, const Pdu& pdu, const char* what) {
  log_ << "tmd-simulator: request " << request << " for unit " << unit << " ("
       << describe_request(pdu) << "): " << what << std::endl;
}

// Requests for unserved ids are counted under their id but do not advance requests_, so they never
// shift which request a fault hits. A drop ends the request first; an exception, a corrupted
// checksum and a delay can combine. With drop_every 4, exception_every 2 and corrupt_every 3,
// request 6 gets an exception reply with a wrong checksum, and request 12 gets nothing.
std::optional<Pdu> Server::respond(int unit, const Pdu& request, ReplyFaults& faulted) {
  UnitCounts& counts = counts_.units[unit];
  ++counts.requests;
  SimulatedUnit* simulated = find_unit(unit);
  if (simulated == nullptr) return std::nullopt;
  const long n = ++requests_;
  const FaultSwitches& faults = options_.faults;
  if (hits(faults.drop_every, n)) {
    ++counts.dropped;
    note(n, unit, request, "no reply");
    return std::nullopt;
  }
  Pdu reply;
  // Neither a dropped request nor one refused here reaches the unit, so a write among them leaves
  // the registers unchanged.
  if (hits(faults.exception_every, n)) {
    note(n, unit, request, "exception reply");
    reply = exception_reply(request.empty() ? 0 : request[0], exception_code::kServerDeviceBusy);
  } else {
    reply = simulated->answer(request);
    if (options_.verbose) note(n, unit, request, "answered");
  }
  // A TCP frame carries no checksum, so there the switch has no effect.
  if (options_.transport == ServerOptions::Transport::kRtu && hits(faults.corrupt_every, n)) {
    note(n, unit, request, "reply with a corrupted checksum");
    faulted.corrupt = true;
  }
  if (faults.delay_ms > 0 && hits(faults.delay_every, n)) {
    faulted.delayed = true;
    note(n, unit, request, "reply delayed");
    // Sleeps on the serving thread, so requests from other clients and for other units wait as
    // well.
    std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
  }
  return reply;
}

void Server::count_reply(int unit, const Pdu& reply, const ReplyFaults& faults,
                         std::size_t length) {
  UnitCounts& counts = counts_.units[unit];
  ++counts.replies;
  if (faults.corrupt) ++counts.corrupted;
  if (faults.delayed) {
    ++counts.delayed;
    counts.delayed_bytes += static_cast<long>(length);
  }
  const std::uint8_t function = reply.empty() ? 0 : reply[0];
  // An exception reply sets the flag bit in the function and puts the code in the next byte: 0x86
  // 0x06 counts under code 6. With the flag set the function no longer equals a write's, so a
  // refused write is not counted as a wrong echo.
  if ((function & function::kExceptionFlag) != 0 && reply.size() > 1) {
    ++counts.exceptions[reply[1]];
  } else if (options_.faults.wrong_echo && (function == function::kWriteSingleRegister ||
                                            function == function::kWriteMultipleRegisters)) {
    ++counts.wrong_echoes;
  }
}

}  // namespace simulator
