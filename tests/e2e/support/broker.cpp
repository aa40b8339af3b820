/*
 * Runs a real mosquitto broker and a mosquitto_sub client as child processes, makes TLS
 * certificates with openssl, and turns what the client received into data a test can check. Broker
 * and Subscriber open a new numbered log at each start, so output from before a restart is kept
 * and read along with the later output. The subscriber's session has to be registered before
 * messages are published that it should get while it is not running. Delivered records and history
 * rows are both keyed by seq, so the two maps can be compared directly.
 */
#include "tests/e2e/support/broker.h"

#include <json/reader.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/broker_config.h"

namespace e2e {
namespace {

std::optional<Json::Value> parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

}  // namespace

// Picks the port and writes the configuration once, without starting anything; each later start()
// reuses both, so clients find a restarted broker at the same port.
Broker::Broker(const TempDir& dir, const std::vector<std::string>& extra) : dir_(dir) {
  port_ = LoopbackPort().port();
  conf_ = dir.file("broker.conf");
  write_file(conf_, harness::broker_config(port_, dir.path(), extra));
}

Broker::~Broker() {
  if (process_) stop();
}

void Broker::start() {
  // Its log line by line, as it happens.
  process_.emplace(std::vector<std::string>{"stdbuf", "-oL", "mosquitto", "-c", conf_},
                   dir_.file("broker-" + std::to_string(++starts_) + ".log"));
  // A process that ended also ends the wait, so a bad configuration is reported at once, not after
  // 10 s. Since the wait succeeds either way, ended() is asked again.
  if (!wait_until([this] { return harness::accepts_connections(port_) || process_->ended(); },
                  10s) ||
      process_->ended()) {
    throw std::runtime_error("mosquitto did not start: " + log());
  }
}

// Does nothing when no broker runs, so it may be called twice. The reset is what marks the broker
// as stopped.
void Broker::stop() {
  if (!process_) return;
  process_->send(SIGTERM);
  process_->wait(10s);
  process_.reset();
}

// Needs a started broker, as do thaw() and reload(). While frozen, the kernel still completes
// connections to the port, but nothing answers on them.
void Broker::freeze() { process_->send(SIGSTOP); }

// Call it before stop() on a frozen broker: a stopped process acts on SIGTERM only once continued.
void Broker::thaw() { process_->send(SIGCONT); }

void Broker::reload() { process_->send(SIGHUP); }

std::string Broker::log() const {
  std::string text;
  for (int i = 1; i <= starts_; ++i)
    text += read_file(dir_.file("broker-" + std::to_string(i) + ".log"));
  return text;
}

Certificates::Certificates(const TempDir& dir) {
  const auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return run(dir, args, "openssl.log", 30s).status == 0;
  };
  // The order matters: the last step signs the request with the first CA and reads san.ext. The
  // second CA signs nothing here, so a client trusting only other.pem must reject the broker. The
  // comma expression lets write_file stand in the && chain.
  made =
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
               "/CN=test CA", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem")}) &&
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
               "/CN=other CA", "-keyout", dir.file("other.key"), "-out", dir.file("other.pem")}) &&
      openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
               dir.file("broker.key"), "-out", dir.file("broker.csr")}) &&
      (write_file(dir.file("san.ext"), "subjectAltName=DNS:localhost\n"), true) &&
      openssl({"x509", "-req", "-in", dir.file("broker.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
               dir.file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", dir.file("san.ext"),
               "-out", dir.file("broker.pem")});
}

std::vector<std::string> Certificates::listener(const TempDir& dir) const {
  return {"cafile " + dir.file("ca.pem"), "certfile " + dir.file("broker.pem"),
          "keyfile " + dir.file("broker.key")};
}

Subscriber::Subscriber(const TempDir& dir, const Broker& broker, const std::string& topic,
                       std::vector<std::string> login)
    : dir_(dir), broker_(broker), topic_(topic), login_(std::move(login)) {}

// Its client id and session, at QoS 1, then `last` (-E: leave once
// subscribed; -v: print each message's topic).
std::vector<std::string> Subscriber::arguments(const char* last) const {
  // With -c and a fixed client id, the broker keeps the subscription and queues QoS 1 messages
  // while the client is away.
  std::vector<std::string> args{"mosquitto_sub",
                                "-h",
                                "127.0.0.1",
                                "-p",
                                std::to_string(broker_.port()),
                                "-i",
                                "tmd-test-subscriber",
                                "-c",
                                "-q",
                                "1",
                                "-t",
                                topic_,
                                last};
  args.insert(args.end(), login_.begin(), login_.end());
  return args;
}

void Subscriber::register_session() {
  const Finished done = run(dir_, arguments("-E"), "subscriber-session.log", 10s);
  if (done.status != 0) throw std::runtime_error("mosquitto_sub -E failed: " + done.output);
}

void Subscriber::start() {
  process_.emplace(arguments("-v"), dir_.file("subscriber-" + std::to_string(++starts_) + ".log"));
}

void Subscriber::stop() {
  if (!process_) return;
  process_->send(SIGTERM);
  process_->wait(5s);
  process_.reset();
}

// "topic payload" a line; a payload holds no newline. Only whole lines
// are taken: the last may still be being written.
const std::vector<Received>& Subscriber::received() {
  // reading_ and taken_ outlive the call, so each call adds only new lines. The newest log is left
  // by the break below, keeping its offset; moving on to a later log resets it to 0.
  for (; reading_ <= starts_; ++reading_, taken_ = 0) {
    std::ifstream log(dir_.file("subscriber-" + std::to_string(reading_) + ".log"),
                      std::ios::binary);
    log.seekg(static_cast<std::streamoff>(taken_));
    std::string line;
    while (std::getline(log, line) && !log.eof()) {
      // Counted before the line is judged, so skipped lines are not read again; the 1 is the
      // newline.
      taken_ += line.size() + 1;
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      if (auto payload = parsed(line.substr(space + 1))) {
        received_.push_back({line.substr(0, space), std::move(*payload), line.substr(space + 1)});
      }
    }
    if (reading_ == starts_) break;
  }
  return received_;
}

// Seqs 1, 2, 2, 4 from one db give 4 received, 1 duplicate, seqs 1, 2, 4 and out_of_order set,
// since a gap counts too.
Delivery rounds_of(const std::vector<Received>& received, const std::string& topic) {
  Delivery delivery;
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const Received& message : received) {
    if (message.topic != topic) continue;
    ++delivery.received;
    const std::int64_t seq = message.payload["seq"].asInt64();
    if (!seen.insert({message.payload["db"].asString(), seq}).second) {
      ++delivery.duplicates;
      continue;
    }
    if (!delivery.seqs.empty() && seq != delivery.seqs.back() + 1) delivery.out_of_order = true;
    delivery.seqs.push_back(seq);
    delivery.records[seq] = from_base64(message.payload["record"].asString());
  }
  return delivery;
}

std::map<std::int64_t, std::vector<unsigned char>> history_by_seq(const std::string& db_path,
                                                                  std::uint32_t data_id) {
  // Rows come in id order, so if a seq repeats, the later row wins.
  std::map<std::int64_t, std::vector<unsigned char>> rows;
  for (const auto& row :
       query_rows(db_path, "SELECT seq, hex(record) FROM history WHERE data_id = " +
                               std::to_string(data_id) + " ORDER BY id")) {
    rows[std::stoll(row[0])] = unhex(row[1]);
  }
  return rows;
}

std::vector<unsigned char> from_base64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string::npos) return {};
    // Older bits may fall off the top: at most 12 are pending. "TQ==" gives 19 and 16, so 1232;
    // shifted right by 4 that is 77, "M", and the 4 bits left over are dropped.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace e2e
