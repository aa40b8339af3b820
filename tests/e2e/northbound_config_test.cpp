// The "mqtt" object is read as strictly as the rest of the configuration:
// each refusal names the key with its path and stops the collector with
// status 2 before it polls; a secret is never shown, not even in the
// refusal of its file. The files it names (password, CA, certificate and
// key) are opened and checked at start, not met at every connection
// attempt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

// Feeds the collector one faulty "mqtt" object at a time and checks how it refuses it. Each row of
// the table at the end gives the JSON text, the files to lay out first and the refusal expected;
// the single test body makes the files, wraps the JSON in an otherwise plain configuration, runs
// the collector and reads its status and output. The files must be in place before the run, since
// several refusals turn on their mode, type or absence. This text stands in every regular file
// made here and again, spelled out, in the InlinePassword row: the two must stay equal, or the
// search for a leak looks for the wrong word.
constexpr const char* kSecret = "s3cret-w0rd";

// A file of the mode given, its type bits included: S_IFIFO makes a FIFO
// and S_IFDIR a directory, in place of a file holding the secret.
struct SecretFile {
  // Relative to the case's temporary directory, and spelled as in the JSON, so a refusal shows it
  // as "(pw)" and not as a full path.
  const char* name;
  // Without type bits, as in 0644, it is neither a FIFO nor a directory and so gives a regular
  // file.
  mode_t mode;
};

// Returns void because the ASSERT macros need it. A failed one leaves this function only: the test
// is marked as failed, but its body goes on.
void make(const std::string& path, mode_t mode) {
  if (S_ISFIFO(mode)) {
    // The mask drops the type bits and keeps the permissions: S_IFIFO | 0600 becomes 0600. Nothing
    // ever opens this FIFO for writing, so a plain blocking open for reading would hang on it
    // instead of failing.
    ASSERT_EQ(0, mkfifo(path.c_str(), mode & 07777));
  } else if (S_ISDIR(mode)) {
    ASSERT_EQ(0, mkdir(path.c_str(), mode & 07777));
  } else {
    // The CA and certificate files get the secret too, so a refusal that quoted the contents of
    // any of them would be caught. None is valid PEM: the refusals expected concern a file's path,
    // type or mode, not what it holds.
    write_file(path, std::string(kSecret) + "\n");
    // Set after the file is written, because the mode a file is created with passes through the
    // umask and chmod's does not. The cases on 0600, 0640 and 0644 need exactly those bits.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }
}

// An aggregate with a base: the inner braces that open each row, as in {"NoHost"}, fill NamedCase,
// and the members below follow in order.
struct MqttCase : NamedCase {
  const char* mqtt;
  // Empty where the JSON alone is at fault or where the absence of the file is the point.
  // Otherwise the sound files are listed as well, so that one fault remains: KeyFileMissing makes
  // ca.pem and c.pem but no key.pem.
  std::vector<SecretFile> files;
  // What follows "config.json: " in the output: the path of the key, with indexes from 0 (allow[1]
  // is the second range), and the file name in parentheses where the file itself is refused.
  const char* message;
};

class MqttRefusal : public CaseTest<MqttCase> {};

// The checks after the run are EXPECTs, so one failing case shows all that went wrong, each with
// the collector's output.
TEST_P(MqttRefusal, NamesTheKeyAndShowsNoSecret) {
  for (const SecretFile& file : c.files) make(dir.file(file.name), file.mode);
  // The case's text comes last and the "}" closes the outer object. The line and device before it
  // are there to leave "mqtt" as the part refused; nothing has to listen on port 1, as no poll is
  // expected.
  write_file(dir.file("config.json"),
             std::string(R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                        "devices": [{"data_id": 701}]}], "mqtt": )") +
                 c.mqtt + "}");
  // The bound of one round matters if a faulty configuration is accepted: the run then ends by
  // itself and the status check fails.
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"}, 10s);
  EXPECT_EQ(2, run.status) << run.output;
  // Exactly one line: a refusal told twice fails as much as one not told.
  EXPECT_EQ(1u, count_lines_with(run.output, std::string("config.json: ") + c.message))
      << run.output;
  // This bites where the secret is in the configuration or in a file made above; the other cases
  // pass it trivially.
  EXPECT_EQ(0u, count_lines_with(run.output, kSecret)) << run.output;
  // Opening for reading does not create the file, so the check leaves no trace. No history.db
  // means the refusal came before any storage was set up.
  EXPECT_FALSE(std::ifstream(dir.file("history.db")).good());
}

// Many rows sit just past a limit: 65536 is one above the last register, and 4294967296 is 2^32,
// which would wrap to 0 in four bytes. 18446744073709551615 is 2^64 - 1, which would turn into -1
// as a signed 64-bit number and into a valid 65535 if cut to 16 bits. Googletest needs the names
// unique within the suite, so a new row needs a new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttRefusal,
    ::testing::Values(
        MqttCase{{"UnknownKey"}, R"({"host": "b", "hots": "b"})", {}, "mqtt.hots: unknown key"},
        MqttCase{{"NoHost"}, R"({"port": 1883})", {}, "mqtt.host: missing"},
        MqttCase{{"PortOutOfRange"},
                 R"({"host": "b", "port": 0})",
                 {},
                 "mqtt.port: must be between 1 and 65535"},
        MqttCase{{"QosTwo"}, R"({"host": "b", "qos": 2})", {}, "mqtt.qos: 2 is not supported"},
        MqttCase{{"EmptyPrefix"},
                 R"({"host": "b", "topic_prefix": ""})",
                 {},
                 "mqtt.topic_prefix: must not be empty"},
        MqttCase{{"WildcardInPrefix"},
                 R"({"host": "b", "topic_prefix": "site/+/tmd"})",
                 {},
                 "mqtt.topic_prefix: must hold no +, # or NUL"},
        MqttCase{{"NulInPrefix"},
                 R"({"host": "b", "topic_prefix": "site\u0000"})",
                 {},
                 "mqtt.topic_prefix: must hold no +, # or NUL"},
        MqttCase{{"EmptyLevelInPrefix"},
                 R"({"host": "b", "topic_prefix": "site//tmd"})",
                 {},
                 "mqtt.topic_prefix: must have no empty level"},
        MqttCase{{"InlinePassword"},
                 R"({"host": "b", "username": "u", "password": "s3cret-w0rd"})",
                 {},
                 "mqtt.password: unknown key"},
        MqttCase{{"PasswordFileOthersMayRead"},
                 R"({"host": "b", "username": "u", "password_file": "pw"})",
                 {{"pw", 0644}},
                 "mqtt.password_file (pw): group or others may read or write it"},
        MqttCase{{"PasswordFileMissing"},
                 R"({"host": "b", "username": "u", "password_file": "none"})",
                 {},
                 "mqtt.password_file (none): No such file or directory"},
        MqttCase{{"PasswordWithoutUser"},
                 R"({"host": "b", "password_file": "pw"})",
                 {{"pw", 0600}},
                 "mqtt.username: missing: a password goes with a user name"},
        MqttCase{{"TlsWithoutCa"},
                 R"({"host": "b", "tls": {}})",
                 {},
                 "mqtt.tls.ca_file: missing: the broker's certificate is always verified"},
        MqttCase{{"CertificateWithoutKey"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem", "cert_file": "c.pem"}})",
                 {},
                 "mqtt.tls.key_file: missing: cert_file and key_file come together"},
        MqttCase{{"KeyFileGroupMayRead"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem", "cert_file": "c.pem",
                                          "key_file": "key.pem"}})",
                 {{"ca.pem", 0644}, {"c.pem", 0644}, {"key.pem", 0640}},
                 "mqtt.tls.key_file (key.pem): group or others may read or write it"},
        MqttCase{{"CommandsWithoutWrite"},
                 R"({"host": "b", "commands": {"max_age_s": 30}})",
                 {},
                 "mqtt.commands.write: missing: the one command there is"},
        MqttCase{{"WriteWithoutAllow"},
                 R"({"host": "b", "commands": {"write": {}}})",
                 {},
                 "mqtt.commands.write.allow: needs at least one [FIRST, LAST] range"},
        MqttCase{{"AllowRangeBackwards"},
                 R"({"host": "b", "commands": {"write": {"allow": [[261, 270], [300, 290]]}}})",
                 {},
                 "mqtt.commands.write.allow[1]: FIRST must not be above LAST"},
        MqttCase{{"AllowBeyondTheRegisters"},
                 R"({"host": "b", "commands": {"write": {"allow": [[261, 65536]]}}})",
                 {},
                 "mqtt.commands.write.allow[0][1]: must be a register address from 0 to 65535"},
        MqttCase{
            {"AllowPastEveryWholeNumber"},
            R"({"host": "b", "commands": {"write": {"allow": [[261, 18446744073709551615]]}}})",
            {},
            "mqtt.commands.write.allow[0][1]: must be a register address from 0 to 65535"},
        MqttCase{{"MaxAgeZero"},
                 R"({"host": "b", "commands": {"write": {"allow": [[1, 2]]}, "max_age_s": 0}})",
                 {},
                 "mqtt.commands.max_age_s: must be between 1 and 86400"},
        MqttCase{{"UnknownCommand"},
                 R"({"host": "b", "commands": {"write": {"allow": [[1, 2]]}, "read": {}}})",
                 {},
                 "mqtt.commands.read: unknown key"},
        MqttCase{{"CaFileMissing"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem"}})",
                 {},
                 "mqtt.tls.ca_file (ca.pem): No such file or directory"},
        MqttCase{{"CaFileIsADirectory"},
                 R"({"host": "b", "tls": {"ca_file": "certs"}})",
                 {{"certs", S_IFDIR | 0755}},
                 "mqtt.tls.ca_file (certs): a directory, not a regular file"},
        MqttCase{{"CaFileIsAFifo"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem"}})",
                 {{"ca.pem", S_IFIFO | 0644}},
                 "mqtt.tls.ca_file (ca.pem): a FIFO, not a regular file"},
        MqttCase{{"CertificateMissing"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem", "cert_file": "c.pem",
                                          "key_file": "key.pem"}})",
                 {{"ca.pem", 0644}, {"key.pem", 0600}},
                 "mqtt.tls.cert_file (c.pem): No such file or directory"},
        MqttCase{{"KeyFileMissing"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem", "cert_file": "c.pem",
                                          "key_file": "key.pem"}})",
                 {{"ca.pem", 0644}, {"c.pem", 0644}},
                 "mqtt.tls.key_file (key.pem): No such file or directory"},
        MqttCase{{"KeyFileIsAFifo"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem", "cert_file": "c.pem",
                                          "key_file": "key.pem"}})",
                 {{"ca.pem", 0644}, {"c.pem", 0644}, {"key.pem", S_IFIFO | 0600}},
                 "mqtt.tls.key_file (key.pem): a FIFO, not a regular file"},
        MqttCase{{"PasswordFileIsAFifo"},
                 R"({"host": "b", "username": "u", "password_file": "pw"})",
                 {{"pw", S_IFIFO | 0600}},
                 "mqtt.password_file (pw): a FIFO, not a regular file"},
        MqttCase{{"NulInCaFile"},
                 R"({"host": "b", "tls": {"ca_file": "ca.pem\u0000x"}})",
                 {{"ca.pem", 0644}},
                 "mqtt.tls.ca_file: must hold no NUL"},
        MqttCase{{"BacklogOverTheMost"},
                 R"({"host": "b", "max_backlog_rows": 2000000000000})",
                 {},
                 "mqtt.max_backlog_rows: must be between 1 and 1000000000000"},
        MqttCase{{"NegativeDrain"},
                 R"({"host": "b", "drain_s": -1})",
                 {},
                 "mqtt.drain_s: must be between 0 and 3600"},
        MqttCase{{"BacklogNotWhole"},
                 R"({"host": "b", "max_backlog_rows": 1.5})",
                 {},
                 "mqtt.max_backlog_rows: must be a whole number"},
        MqttCase{{"ProtocolUnknown"},
                 R"({"host": "b", "protocol": "3.1"})",
                 {},
                 R"(mqtt.protocol: must be "3.1.1" or "5")"},
        MqttCase{{"ProtocolAsANumber"},
                 R"({"host": "b", "protocol": 5})",
                 {},
                 R"(mqtt.protocol: must be "3.1.1" or "5")"},
        MqttCase{
            {"MessageExpiryUnder311"},
            R"({"host": "b", "message_expiry_s": 60})",
            {},
            R"(mqtt.message_expiry_s: needs "protocol": "5": MQTT 3.1.1 has no such property)"},
        MqttCase{{"SessionExpiryUnder311"},
                 R"({"host": "b", "protocol": "3.1.1", "session_expiry_s": 60})",
                 {},
                 R"(mqtt.session_expiry_s: needs "protocol": "5")"},
        MqttCase{{"MessageExpiryZero"},
                 R"({"host": "b", "protocol": "5", "message_expiry_s": 0})",
                 {},
                 "mqtt.message_expiry_s: must be between 1 and 4294967295"},
        MqttCase{{"SessionExpiryPastFourBytes"},
                 R"({"host": "b", "protocol": "5", "session_expiry_s": 4294967296})",
                 {},
                 "mqtt.session_expiry_s: must be between 1 and 4294967295"},
        MqttCase{{"MessageExpiryNotWhole"},
                 R"({"host": "b", "protocol": "5", "message_expiry_s": 1.5})",
                 {},
                 "mqtt.message_expiry_s: must be a whole number"}),
    ByName());

}  // namespace
}  // namespace e2e
