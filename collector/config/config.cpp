/*
 * Turns the collector's JSON configuration into a checked Config, or throws a ConfigError that
 * names the key at fault. load_config reads the file and hands the tree to parse_config, which
 * walks down through a parse function for each section; these rest on small typed readers that
 * check type and range and fill in defaults. An object with a fixed set of keys goes through
 * allow_only before its members are read, and the first fault found ends the parse. The same_
 * functions at the end compare two parsed configurations section by section.
 */
#include "collector/config/config.h"

#include <arpa/inet.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "collector/config/json_file.h"
#include "collector/config/key_path.h"

namespace collector {
namespace {

// A hundred years: far beyond any board, and within the clock's range.
constexpr int kMaxKeepDays = 36500;
// Every point of a dozen devices with limits and report rules takes some
// 200 KB: a larger file is a log or a database named by mistake.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The top level itself is named by the file alone.
[[noreturn]] void reject(const std::string& where, const std::string& what) {
  // With a path the message reads like "lines[0].devices[1].unit: must be a whole number"; without
  // one the colon goes too.
  throw ConfigError(where.empty() ? what : where + ": " + what);
}

// Unknown keys are refused: a misspelt "interval_s" would otherwise leave a
// line polling at the default without a word.
void allow_only(const Json::Value& object, const std::string& where,
                const std::set<std::string>& known) {
  // The type is checked first because JsonCpp's member lookups fail on a string or a number.
  // Callers rely on this as well: they run allow_only before they look up keys of their own.
  if (!object.isObject()) reject(where, "must be an object");
  for (const auto& key : object.getMemberNames()) {
    if (known.count(key) == 0) reject(key_path(where, key), "unknown key");
  }
}

// The driver keeps bands, periods, thresholds and levels' values in single
// precision.
constexpr double kSingleMax = std::numeric_limits<float>::max();

// Whole numbers in full (4294967295, not 4.29497e+09); a double is exact
// up to 2^53.
std::string number_text(double n) {
  // Examples: 86400 takes the first branch and prints in full, 0.05 takes the second and prints as
  // the stream formats it.
  std::ostringstream text;
  // The size limit also keeps the cast to long long defined, and 1e15 lies below 2^53, so no digit
  // printed is a rounding artefact.
  if (n == std::floor(n) && std::fabs(n) < 1e15) {
    text << static_cast<long long>(n);
  } else {
    text << n;
  }
  return text.str();
}

std::string range_text(double low, double high) {
  if (high < kSingleMax) return "must be between " + number_text(low) + " and " + number_text(high);
  if (low > -kSingleMax) return "must be " + number_text(low) + " or more";
  return "must fit a single-precision number";
}

// Reads an optional number, both bounds included. The fallback is returned without a range check,
// so a caller may pass one outside the range when it has made sure that the key is there, as
// line_speed does with 0.
double number(const Json::Value& object, const std::string& key, const std::string& where,
              double fallback, double low, double high) {
  if (!object.isMember(key)) return fallback;
  const Json::Value& value = object[key];
  if (!value.isNumeric()) reject(key_path(where, key), "must be a number");
  const double n = value.asDouble();
  if (n < low || n > high) reject(key_path(where, key), range_text(low, high));
  return n;
}

// Adds the whole-number test to number() and shares its range check and message. JsonCpp counts a
// real without a fraction as integral, so 5.0 passes and 5.5 does not.
int integer(const Json::Value& object, const std::string& key, const std::string& where,
            int fallback, int low, int high) {
  if (object.isMember(key) && !object[key].isIntegral()) {
    reject(key_path(where, key), "must be a whole number");
  }
  // number() checks the range on the double, before the cast: 3000000000 is refused there instead
  // of overflowing an int. Each int fits a double exactly, so the way through double loses
  // nothing.
  return static_cast<int>(number(object, key, where, fallback, low, high));
}

// An empty string that is written comes back as "" and not as the fallback. Callers that need a
// value test for empty themselves, which with a fallback of "" catches the missing key and the
// empty one together.
std::string text(const Json::Value& object, const std::string& key, const std::string& where,
                 const std::string& fallback) {
  if (!object.isMember(key)) return fallback;
  if (!object[key].isString()) reject(key_path(where, key), "must be a string");
  return object[key].asString();
}

// A name the system would end at its NUL: "a\u0000b" names the file a.
void refuse_nul(const std::string& name, const std::string& at) {
  // std::string carries its length, so a NUL inside the name survives up to here and find sees it;
  // it would be lost at the first c_str().
  if (name.find('\0') != std::string::npos) {
    reject(at, "must hold no NUL: the system would take the name to end there");
  }
}

// A file's name; given, it is not empty.
std::string file_name(const Json::Value& object, const std::string& key, const std::string& where,
                      const std::string& fallback) {
  // Only a written name is refused for being empty. The fallback may be "", which is how plugin,
  // status_file and export_json say that none was given; to go without such a file the key is left
  // out, not set to "".
  const std::string name = text(object, key, where, fallback);
  refuse_nul(name, key_path(where, key));
  if (object.isMember(key) && name.empty()) reject(key_path(where, key), "must not be empty");
  return name;
}

// Takes a JSON boolean and converts nothing: 1 and "true" are both refused.
bool flag(const Json::Value& object, const std::string& key, const std::string& where,
          bool fallback) {
  if (!object.isMember(key)) return fallback;
  if (!object[key].isBool()) reject(key_path(where, key), "must be true or false");
  return object[key].asBool();
}

// What a member of a per-signal table may hold.
struct Field {
  // Both limits are allowed values themselves.
  double low;
  double high;
  // Sends the member through integer() instead of number(). The limits stay doubles, which hold
  // INT_MIN and INT_MAX exactly.
  bool whole = false;
};
using Fields = std::map<std::string, Field>;

// Temperatures may be below zero; bands and periods may not.
const Fields kThresholdFields{{"high", {-kSingleMax, kSingleMax}},
                              {"low", {-kSingleMax, kSingleMax}}};
// Zero is allowed in all three, since the lower limit is included.
const Fields kReportFields{{"abs_band", {0, kSingleMax}},
                           {"pct_band", {0, kSingleMax}},
                           {"period_minutes", {0, kSingleMax}}};
// The level is a whole number anywhere in int's range; its value may have a fraction and a sign.
const Fields kLevelFields{{"level", {INT_MIN, INT_MAX, true}},
                          {"value", {-kSingleMax, kSingleMax}}};

// Called for the rejection alone: the value read is dropped, as the table is kept as JSON. A
// member that is absent yields the fallback 0 and passes, so each field is optional and {"high":
// 80} is a complete entry.
void check_field(const Json::Value& entry, const std::string& name, const Field& field,
                 const std::string& where) {
  if (field.whole) {
    integer(entry, name, where, 0, static_cast<int>(field.low), static_cast<int>(field.high));
  } else {
    number(entry, name, where, 0, field.low, field.high);
  }
}

// A table of per-signal objects whose members are numbers from a known set.
Json::Value signal_table(const Json::Value& device, const std::string& key,
                         const std::string& where, const Fields& fields) {
  // A missing table becomes an empty object, the value DeviceConfig starts with, so same_device
  // sees no difference between leaving the key out and writing {}.
  if (!device.isMember(key)) return Json::Value(Json::objectValue);
  const Json::Value& table = device[key];
  const std::string at = key_path(where, key);
  if (!table.isObject()) reject(at, "must be an object keyed by signal id");
  // The known names come from the same map as the limits, so a field added to the map is both
  // accepted and range-checked.
  std::set<std::string> names;
  for (const auto& field : fields) names.insert(field.first);
  // The signal ids are taken as written; only what stands under them is checked.
  for (const auto& signal : table.getMemberNames()) {
    const std::string entry = key_path(at, signal);
    // This must come before check_field, which looks up members and needs an object.
    allow_only(table[signal], entry, names);
    for (const auto& [name, field] : fields) check_field(table[signal], name, field, entry);
  }
  return table;
}

// A high limit below the low one would raise an alarm on every value.
Json::Value threshold_table(const Json::Value& device, const std::string& where) {
  // signal_table has proved high and low to be numbers by the time they are compared below, so
  // asDouble has nothing to refuse.
  Json::Value table = signal_table(device, "thresholds", where, kThresholdFields);
  const std::string at = key_path(where, "thresholds");
  for (const auto& signal : table.getMemberNames()) {
    const Json::Value& limits = table[signal];
    // Both must be present to be compared. Equal limits pass; high 5 with low 10 is refused, and
    // the message points at high.
    if (limits.isMember("high") && limits.isMember("low") &&
        limits["high"].asDouble() < limits["low"].asDouble()) {
      reject(key_path(key_path(at, signal), "high"), "is below low: every value would alarm");
    }
  }
  return table;
}

// Builds one device and checks only what can be judged from the device alone. That units differ on
// a line is checked by parse_line, and that data ids differ everywhere by parse_config.
DeviceConfig parse_device(const Json::Value& device, const std::string& where) {
  allow_only(device, where,
             {"data_id", "unit", "settings", "thresholds", "ao_report", "threshold_levels",
              "export_json"});
  DeviceConfig config;
  // The one required key of a device. The fallback 0 passed to number() below is therefore never
  // used.
  if (!device.isMember("data_id")) reject(key_path(where, "data_id"), "missing");
  // integer() cannot serve here: it returns an int, and data ids go up to 4294967295. The test for
  // a whole number is made by hand and number() then guards the cast.
  if (!device["data_id"].isIntegral()) reject(key_path(where, "data_id"), "must be a whole number");
  config.data_id = static_cast<std::uint32_t>(number(device, "data_id", where, 0, 0, 4294967295.0));
  // 1 to 247 are the addresses Modbus gives to single units; 0 is the broadcast address, which
  // gets no reply.
  config.unit = integer(device, "unit", where, 1, 1, 247);
  if (device.isMember("settings")) {
    // Only the type is checked, because the keys inside belong to the driver.
    if (!device["settings"].isObject()) reject(key_path(where, "settings"), "must be an object");
    config.settings = device["settings"];
  }
  config.thresholds = threshold_table(device, where);
  config.ao_report = signal_table(device, "ao_report", where, kReportFields);
  config.threshold_levels = signal_table(device, "threshold_levels", where, kLevelFields);
  config.export_json = file_name(device, "export_json", where, "");
  return config;
}

// The speeds termios has a constant for and libmodbus sets; at any other
// it would open the port at 9600 baud with no more than a warning.
const std::set<int>& serial_speeds() {
  // Built at the first call and kept, so handing out a reference is sound. The set is sorted, and
  // line_speed relies on that to take its first and last members as the lowest and highest speed.
  static const std::set<int> kSpeeds{110,     300,     600,     1200,    2400,    4800,
                                     9600,    19200,   38400,   57600,   115200,  230400,
                                     460800,  500000,  576000,  921600,  1000000, 1152000,
                                     1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  return kSpeeds;
}

// Call it only when "baud" is present: the fallback 0 is not in the set and would be refused.
int line_speed(const Json::Value& rtu, const std::string& where) {
  const auto& speeds = serial_speeds();
  // The range catches values far off, such as 50 or 5000000, with the range message. One inside it
  // that is no serial speed, such as 9601, gets the full list below.
  const int baud = integer(rtu, "baud", where, 0, *speeds.begin(), *speeds.rbegin());
  if (speeds.count(baud) == 0) {
    std::string listed;
    for (const int speed : speeds) listed += (listed.empty() ? "" : ", ") + std::to_string(speed);
    reject(key_path(where, "baud"), "is not a speed a serial port takes (" + listed + ")");
  }
  return baud;
}

// Fills the link part of a line. Fields of the transport not chosen keep their starting values, so
// they compare equal between two lines of the same kind.
void parse_transport(const Json::Value& line, const std::string& where, LineConfig& config) {
  const bool tcp = line.isMember("tcp");
  const bool rtu = line.isMember("rtu");
  // Equal means both or neither, and both cases are refused here; after this a false tcp implies
  // rtu.
  if (tcp == rtu) reject(where, "needs exactly one of \"tcp\" and \"rtu\"");
  if (tcp) {
    const std::string at = key_path(where, "tcp");
    allow_only(line["tcp"], at, {"host", "port"});
    config.kind = LineConfig::Kind::kTcp;
    config.host = text(line["tcp"], "host", at, "");
    if (config.host.empty()) reject(key_path(at, "host"), "missing");
    // 502 is the port registered for Modbus TCP.
    config.port = integer(line["tcp"], "port", at, 502, 1, 65535);
    return;
  }
  const std::string at = key_path(where, "rtu");
  allow_only(line["rtu"], at, {"device", "parity", "baud", "data_bits", "stop_bits", "rs485"});
  config.kind = LineConfig::Kind::kRtu;
  config.device = text(line["rtu"], "device", at, "");
  if (config.device.empty()) reject(key_path(at, "device"), "missing");
  refuse_nul(config.device, key_path(at, "device"));
  // The whole string is compared before its first character is kept; otherwise "Even" would pass
  // as E.
  const std::string parity = text(line["rtu"], "parity", at, "N");
  if (parity != "N" && parity != "E" && parity != "O") {
    reject(key_path(at, "parity"), "is N, E or O");
  }
  config.parity = parity[0];
  config.data_bits = integer(line["rtu"], "data_bits", at, 8, 7, 8);
  config.stop_bits = integer(line["rtu"], "stop_bits", at, 1, 1, 2);
  // Without the key, the speed that LinkConfig starts with stands.
  if (line["rtu"].isMember("baud")) config.baud = line_speed(line["rtu"], at);
  config.rs485 = flag(line["rtu"], "rs485", at, false);
}

// Keys a line may set for itself, else takes from the top level.
struct LineDefaults {
  // These equal the defaults in LineConfig. They are replaced by the top level's values before the
  // first line is parsed.
  double interval_s = 10;
  int dead_after = 3;
  double dead_retry_s = 30;
};

// Dead units: the count of failed rounds in a row that makes one down, and
// the seconds between two tries of a down one (more than none).
void parse_dead_units(const Json::Value& object, const std::string& where, LineDefaults& values) {
  // values gives the fallbacks and receives the results, so the function works in two layers:
  // parse_config runs it on the top level, then parse_line on its own copy. With dead_after 5 at
  // the top and 2 on the first line, that line gets 2 and a second line without the key gets 5.
  values.dead_after = integer(object, "dead_after", where, values.dead_after, 1, 1000);
  // number() includes its lower limit, so a 0 gets through here and is refused by the test below.
  values.dead_retry_s = number(object, "dead_retry_s", where, values.dead_retry_s, 0, 86400);
  if (object.isMember("dead_retry_s") && values.dead_retry_s <= 0) {
    reject(key_path(where, "dead_retry_s"), "must be more than 0");
  }
}

// defaults is taken by value: what this line sets for itself must not reach the next line.
LineConfig parse_line(const Json::Value& line, const std::string& where, LineDefaults defaults) {
  allow_only(line, where,
             {"tcp", "rtu", "interval_s", "timeout_ms", "reconnect_max_s", "dead_after",
              "dead_retry_s", "devices"});
  LineConfig config;
  parse_transport(line, where, config);
  config.interval_s = number(line, "interval_s", where, defaults.interval_s, 0.05, 86400);
  parse_dead_units(line, where, defaults);
  config.dead_after = defaults.dead_after;
  config.dead_retry_s = defaults.dead_retry_s;
  config.timeout_ms = integer(line, "timeout_ms", where, 500, 10, 60000);
  config.reconnect_max_s = number(line, "reconnect_max_s", where, 30, 0.1, 3600);
  // On a const value JsonCpp answers a missing key with null, so a missing list, one of the wrong
  // type and an empty one all end in the same message.
  const Json::Value& devices = line["devices"];
  if (!devices.isArray() || devices.empty())
    reject(key_path(where, "devices"), "needs at least one device");
  // Units need to differ on one line only; another line may use the same numbers. As unit defaults
  // to 1, two devices that both leave it out collide here.
  std::set<int> units;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const std::string at = index_path(key_path(where, "devices"), i);
    config.devices.push_back(parse_device(devices[i], at));
    if (!units.insert(config.devices.back().unit).second) {
      reject(key_path(at, "unit"),
             "two devices on one line share unit " + std::to_string(config.devices.back().unit));
    }
  }
  return config;
}

// A file the collector reads its secret from, named with its key.
std::string secret_file(const Json::Value& object, const std::string& key,
                        const std::string& where) {
  // The fallback "" makes a missing key and an empty name the same fault.
  const std::string name = text(object, key, where, "");
  if (name.empty()) reject(key_path(where, key), "must name a file");
  refuse_nul(name, key_path(where, key));
  return name;
}

// Checked at start as the password file is, rather than met by the TLS
// library at every connection attempt.
void check_tls_file(const std::string& path, const std::string& key, bool private_key) {
  // The failures come as std::runtime_error and are turned into ConfigError, so that load_config
  // can put the configuration file's name before them.
  try {
    if (private_key) {
      check_private_file(path, key);
    } else {
      check_readable_file(path, key);
    }
  } catch (const std::runtime_error& error) {
    throw ConfigError(error.what());
  }
}

MqttTls parse_mqtt_tls(const Json::Value& tls, const std::string& where) {
  allow_only(tls, where, {"ca_file", "cert_file", "key_file"});
  MqttTls config;
  config.ca_file = text(tls, "ca_file", where, "");
  if (config.ca_file.empty())
    reject(key_path(where, "ca_file"), "missing: the broker's certificate is always verified");
  refuse_nul(config.ca_file, key_path(where, "ca_file"));
  // Different answers mean that one of the pair is missing, and the message names that one: with
  // only cert_file written, it points at key_file. This runs before any file is looked at.
  if (tls.isMember("cert_file") != tls.isMember("key_file")) {
    reject(key_path(where, tls.isMember("cert_file") ? "key_file" : "cert_file"),
           "missing: cert_file and key_file come together");
  }
  check_tls_file(config.ca_file, key_path(where, "ca_file"), false);
  // One key is enough to test, since the check above has shown that both are there or neither is.
  if (tls.isMember("key_file")) {
    config.cert_file = secret_file(tls, "cert_file", where);
    config.key_file = secret_file(tls, "key_file", where);
    check_tls_file(config.cert_file, key_path(where, "cert_file"), false);
    check_tls_file(config.key_file, key_path(where, "key_file"), true);
  }
  return config;
}

// A register a write may reach: a Modbus address. isInt64, as asInt64
// throws for a whole number past it.
int register_address(const Json::Value& value, const std::string& at) {
  // The order matters: asInt64 runs only after isInt64 has passed. Past the range check the value
  // also fits asInt.
  if (!value.isInt64() || value.asInt64() < 0 || value.asInt64() > 65535) {
    reject(at, "must be a register address from 0 to 65535");
  }
  return value.asInt();
}

std::pair<int, int> parse_allow_range(const Json::Value& range, const std::string& at) {
  // The shape is checked before the elements are read by index.
  if (!range.isArray() || range.size() != 2) reject(at, "must be [FIRST, LAST]");
  const int first = register_address(range[0], index_path(at, 0));
  const int last = register_address(range[1], index_path(at, 1));
  // Equal ends are allowed: [100, 100] names a single register.
  if (first > last) reject(at, "FIRST must not be above LAST");
  return {first, last};
}

MqttCommands parse_mqtt_commands(const Json::Value& commands, const std::string& where) {
  allow_only(commands, where, {"write", "max_age_s"});
  const std::string write_at = key_path(where, "write");
  // With "commands" present, "write" and its ranges must be spelled out; there is no default range
  // that would open registers unasked.
  if (!commands.isMember("write")) reject(write_at, "missing: the one command there is");
  const Json::Value& write = commands["write"];
  // Also proves that write is an object, which the lookup of "allow" below needs.
  allow_only(write, write_at, {"allow"});
  const std::string allow_at = key_path(write_at, "allow");
  // Null when the key is missing, which the array test then refuses.
  const Json::Value& allow = write["allow"];
  if (!allow.isArray() || allow.empty()) {
    reject(allow_at, "needs at least one [FIRST, LAST] range of registers a write may reach");
  }
  MqttCommands config;
  for (Json::ArrayIndex i = 0; i < allow.size(); ++i) {
    config.allow.push_back(parse_allow_range(allow[i], index_path(allow_at, i)));
  }
  // The default is the value MqttCommands starts with.
  config.max_age_s = integer(commands, "max_age_s", where, config.max_age_s, 1, 86400);
  return config;
}

MqttProtocol mqtt_protocol(const Json::Value& mqtt, const std::string& where) {
  if (!mqtt.isMember("protocol")) return MqttProtocol::k311;
  const Json::Value& protocol = mqtt["protocol"];
  // The comparison is between JSON values, type included: the string "5" matches and the number 5
  // does not.
  if (protocol == "3.1.1") return MqttProtocol::k311;
  if (protocol == "5") return MqttProtocol::k5;
  reject(key_path(where, "protocol"), R"(must be "3.1.1" or "5")");
}

// An interval of MQTT 5's four-byte properties, in seconds.
std::uint32_t interval_s(const Json::Value& mqtt, const std::string& key, const std::string& where,
                         std::uint32_t fallback) {
  // Made by hand because the upper limit, 4294967295, does not fit the int that integer() returns.
  // The lower limit is 1, so a written 0 is refused.
  if (mqtt.isMember(key) && !mqtt[key].isIntegral()) {
    reject(key_path(where, key), "must be a whole number");
  }
  return static_cast<std::uint32_t>(number(mqtt, key, where, fallback, 1, UINT32_MAX));
}

// The properties MQTT 3.1.1 has no room for are refused under it rather
// than left unsent without a word.
void parse_mqtt5(const Json::Value& mqtt, const std::string& where, MqttConfig& config) {
  // The protocol is set first, since the loop below asks config.v5().
  config.protocol = mqtt_protocol(mqtt, where);
  for (const char* key : {"message_expiry_s", "session_expiry_s"}) {
    if (!config.v5() && mqtt.isMember(key)) {
      reject(key_path(where, key), R"(needs "protocol": "5": MQTT 3.1.1 has no such property)");
    }
  }
  // Assigned only when written, so the field otherwise stays as MqttConfig starts it; the fallback
  // 0 is never used.
  if (mqtt.isMember("message_expiry_s")) {
    config.message_expiry_s = interval_s(mqtt, "message_expiry_s", where, 0);
  }
  // Under 3.1.1 a written key was refused above, so this then puts back the value already there.
  config.session_expiry_s = interval_s(mqtt, "session_expiry_s", where, config.session_expiry_s);
}

MqttConfig parse_mqtt(const Json::Value& mqtt, const std::string& where) {
  allow_only(mqtt, where,
             {"host", "port", "client_id", "topic_prefix", "qos", "keepalive_s", "username",
              "password_file", "tls", "max_backlog_rows", "drain_s", "protocol", "message_expiry_s",
              "session_expiry_s", "commands"});
  MqttConfig config;
  config.host = text(mqtt, "host", where, "");
  if (config.host.empty()) reject(key_path(where, "host"), "missing");
  // TLS is parsed before the port because the port's default depends on it: 8883 with TLS, 1883
  // without.
  if (mqtt.isMember("tls")) config.tls = parse_mqtt_tls(mqtt["tls"], key_path(where, "tls"));
  config.port = integer(mqtt, "port", where, config.tls ? 8883 : 1883, 1, 65535);
  config.client_id = text(mqtt, "client_id", where, "");
  // Left out, the id stays empty; only an empty one that was written is a fault.
  if (mqtt.isMember("client_id") && config.client_id.empty()) {
    reject(key_path(where, "client_id"), "must not be empty");
  }
  config.topic_prefix = text(mqtt, "topic_prefix", where, "tmd");
  // An empty answer means that the prefix will do; otherwise the text says what is wrong with it.
  const std::string fault = topic_prefix_fault(config.topic_prefix);
  if (!fault.empty()) reject(key_path(where, "topic_prefix"), fault);
  if (mqtt.isMember("qos") && mqtt["qos"].isIntegral() && mqtt["qos"].asInt() == 2) {
    reject(key_path(where, "qos"), "2 is not supported: 1 (at least once) or 0 (best effort)");
  }
  config.qos = integer(mqtt, "qos", where, 1, 0, 1);
  config.keepalive_s = integer(mqtt, "keepalive_s", where, 30, 5, 65535);
  config.username = text(mqtt, "username", where, "");
  if (mqtt.isMember("password_file")) {
    const std::string key = key_path(where, "password_file");
    try {
      // The file is read here, during the parse, so a password file that cannot be read stops the
      // start and not the first connection.
      config.password = read_secret_file(secret_file(mqtt, "password_file", where), key);
    } catch (const std::runtime_error& error) {
      throw ConfigError(error.what());
    }
  }
  // A user name without a password is accepted; the reverse is not.
  if (config.password && config.username.empty()) {
    reject(key_path(where, "username"), "missing: a password goes with a user name");
  }
  // The limit goes up to 1e12, past int, so the whole-number test stands apart and the value goes
  // through number(). A double holds whole numbers of that size exactly.
  if (mqtt.isMember("max_backlog_rows") && !mqtt["max_backlog_rows"].isIntegral()) {
    reject(key_path(where, "max_backlog_rows"), "must be a whole number");
  }
  config.max_backlog_rows = static_cast<long long>(number(
      mqtt, "max_backlog_rows", where, static_cast<double>(config.max_backlog_rows), 1, 1e12));
  config.drain_s = number(mqtt, "drain_s", where, 2, 0, 3600);
  parse_mqtt5(mqtt, where, config);
  if (mqtt.isMember("commands")) {
    config.commands = parse_mqtt_commands(mqtt["commands"], key_path(where, "commands"));
  }
  return config;
}

// inet_pton looks up no names, so "localhost" fails here. The buffer has the size of an IPv6
// address, which leaves room for an IPv4 one too.
bool numeric_address(const std::string& host, int family) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), address) == 1;
}

// The server binds what is written, so a name (which may resolve to
// several addresses, or to another one tomorrow) is refused.
void parse_listen(const std::string& listen, const std::string& where, HttpConfig& config) {
  const std::string wanted =
      "must be an IPv4 address or a bracketed IPv6 address, a colon and a "
      "port from 0 to 65535 (127.0.0.1:8080, [::1]:8080)";
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080".
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) reject(where, wanted);
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  // More than two characters means that something stands between the brackets.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // The brackets choose the family. "::1:8080" without them splits into "::1" and "8080" and is
  // refused, because "::1" is no IPv4 address.
  const bool address = bracketed ? numeric_address(host, AF_INET6) : numeric_address(host, AF_INET);
  // At most five digits keeps std::stoi below from overflowing, and digits alone keep out signs
  // and blanks it would accept.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  // stoi runs only when digits holds. It still has to be compared: 99999 has five digits and is no
  // port.
  if (!address || !digits || std::stoi(port) > 65535) reject(where, wanted);
  // Stored without brackets; HttpConfig::listen() puts them back.
  config.host = host;
  config.port = std::stoi(port);
}

HttpConfig parse_http(const Json::Value& http, const std::string& where) {
  allow_only(http, where, {"listen", "health_backlog_s"});
  HttpConfig config;
  if (!http.isMember("listen")) reject(key_path(where, "listen"), "is required");
  parse_listen(text(http, "listen", where, ""), key_path(where, "listen"), config);
  config.health_backlog_s = number(http, "health_backlog_s", where, 300, 1, 86400 * 365);
  return config;
}

}  // namespace

// The reverse of parse_listen: only an IPv6 address contains a colon, so that decides the
// brackets. Port 0 is shown as 0, not as the port picked in the end.
std::string HttpConfig::listen() const {
  return host.find(':') == std::string::npos ? host + ":" + std::to_string(port)
                                             : "[" + host + "]:" + std::to_string(port);
}

// Takes the parsed tree, yet may still touch the disk: the MQTT section reads its password file
// and checks its TLS files.
Config parse_config(const Json::Value& root) {
  const std::string top;  // the top level's path: its keys go bare
  allow_only(
      root, top,
      {"plugin", "history_db", "history_keep_days", "restore_cache", "interval_s", "dead_after",
       "dead_retry_s", "status_file", "stats_interval_s", "lines", "mqtt", "http"});
  Config config;
  config.plugin = file_name(root, "plugin", top, "");
  // SQLite takes an empty name for a temporary database that vanishes at
  // the end, while every row would be reported as stored.
  config.history_db = file_name(root, "history_db", top, "history.db");
  // number() does not fit, as 0 must be refused and a missing key has to leave the value unset,
  // which keeps every row. A fraction passes: 0.5 keeps half a day.
  if (root.isMember("history_keep_days")) {
    const Json::Value& days = root["history_keep_days"];
    if (!days.isNumeric() || days.asDouble() <= 0 || days.asDouble() > kMaxKeepDays) {
      reject(key_path(top, "history_keep_days"),
             "must be a positive number of days, at most " + std::to_string(kMaxKeepDays));
    }
    config.history_keep_days = days.asDouble();
  }
  config.restore_cache = flag(root, "restore_cache", top, true);
  if (root.isMember("mqtt")) config.mqtt = parse_mqtt(root["mqtt"], key_path(top, "mqtt"));
  if (root.isMember("http")) config.http = parse_http(root["http"], key_path(top, "http"));
  config.status_file = file_name(root, "status_file", top, "");
  config.stats_interval_s = number(root, "stats_interval_s", top, 60, 0.05, 86400);
  // The top level's values have to be complete before the loop, since parse_line copies them.
  LineDefaults defaults;
  defaults.interval_s = number(root, "interval_s", top, 10, 0.05, 86400);
  parse_dead_units(root, top, defaults);
  const Json::Value& lines = root["lines"];
  if (!lines.isArray() || lines.empty()) reject(key_path(top, "lines"), "needs at least one line");
  // Data ids must differ over all lines, unlike units, so the set lives outside the loop.
  std::set<std::uint32_t> data_ids;
  for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
    const std::string at = index_path(key_path(top, "lines"), i);
    config.lines.push_back(parse_line(lines[i], at, defaults));
    for (const auto& device : config.lines.back().devices) {
      if (!data_ids.insert(device.data_id).second) {
        reject(at, "data id " + std::to_string(device.data_id) + " is configured twice");
      }
    }
  }
  return config;
}

namespace {

// A tuple of references, good only while link lives; the callers compare it within one expression.
// A field added to LinkConfig has to be added here, or two links that differ in it count as the
// same.
auto link_keys(const LinkConfig& link) {
  return std::tie(link.kind, link.host, link.port, link.device, link.parity, link.data_bits,
                  link.stop_bits, link.baud, link.rs485, link.timeout_ms, link.reconnect_max_s);
}

// The tables compare as JSON values: the order in which keys were written makes no difference, but
// 80 and 80.0 are of different types and count as a change.
bool same_device(const DeviceConfig& a, const DeviceConfig& b) {
  return std::tie(a.data_id, a.unit, a.settings, a.thresholds, a.ao_report, a.threshold_levels,
                  a.export_json) == std::tie(b.data_id, b.unit, b.settings, b.thresholds,
                                             b.ao_report, b.threshold_levels, b.export_json);
}

// Compares the files' names, not what is in them.
auto tls_keys(const MqttTls& tls) { return std::tie(tls.ca_file, tls.cert_file, tls.key_file); }

// tls and commands are missing here because same_mqtt compares them apart. The password is
// compared as read, so a new one in the same file counts as a change.
auto mqtt_keys(const MqttConfig& mqtt) {
  return std::tie(mqtt.host, mqtt.port, mqtt.client_id, mqtt.topic_prefix, mqtt.qos,
                  mqtt.keepalive_s, mqtt.username, mqtt.password, mqtt.max_backlog_rows,
                  mqtt.drain_s, mqtt.protocol, mqtt.message_expiry_s, mqtt.session_expiry_s);
}

bool same_commands(const std::optional<MqttCommands>& a, const std::optional<MqttCommands>& b) {
  // Two absent values are equal, and one absent differs. Past this line both hold a value and can
  // be dereferenced.
  if (!a || !b) return !a && !b;
  // The ranges are compared in order, so the same ones listed differently count as a change.
  return std::tie(a->allow, a->max_age_s) == std::tie(b->allow, b->max_age_s);
}

}  // namespace

// LineConfig passes to link_keys as its LinkConfig base; the line's own fields are compared beside
// it. Numbers must match exactly, without a tolerance.
bool same_line(const LineConfig& a, const LineConfig& b) {
  if (link_keys(a) != link_keys(b) ||
      std::tie(a.interval_s, a.dead_after, a.dead_retry_s) !=
          std::tie(b.interval_s, b.dead_after, b.dead_retry_s) ||
      a.devices.size() != b.devices.size()) {
    return false;
  }
  // The sizes were found equal above, so i is valid in both lists. Devices compare by position:
  // swapping two makes the line a different one.
  for (std::size_t i = 0; i < a.devices.size(); ++i) {
    if (!same_device(a.devices[i], b.devices[i])) return false;
  }
  return true;
}

bool same_mqtt(const std::optional<MqttConfig>& a, const std::optional<MqttConfig>& b) {
  if (!a || !b) return !a && !b;
  // This has to stand before the next test, which reads b's tls on the strength of a's being
  // there.
  if (a->tls.has_value() != b->tls.has_value()) return false;
  if (a->tls && tls_keys(*a->tls) != tls_keys(*b->tls)) return false;
  return mqtt_keys(*a) == mqtt_keys(*b) && same_commands(a->commands, b->commands);
}

bool same_http(const std::optional<HttpConfig>& a, const std::optional<HttpConfig>& b) {
  if (!a || !b) return !a && !b;
  // The address is compared as text, so two spellings of one IPv6 address count as different.
  return std::tie(a->host, a->port, a->health_backlog_s) ==
         std::tie(b->host, b->port, b->health_backlog_s);
}

Config load_config(const std::string& path) {
  try {
    return parse_config(read_json_file(path, kMaxConfigBytes));
  } catch (const ConfigError& error) {
    // A message that already begins with the file's name is passed on unchanged, so the name is
    // not printed twice. rfind from position 0 can match only at the very start.
    const std::string what = error.what();
    if (what.rfind(path, 0) == 0) throw;
    throw ConfigError(path + ": " + what);
  }
}

}  // namespace collector
