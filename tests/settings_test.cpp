// The settings entry as the collector drives it: the working mode, the
// model-file search under ./ini/, both model-file forms, the threshold mode,
// and the library errors that InitSetting lets through to the collector.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <yaml-cpp/exceptions.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <ios>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/kestrel_tmd.h"
#include "tests/support/device_test.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using StringTable = std::map<std::string, std::string>;

constexpr std::uint32_t kDataId = 7;
// Returned by the recording host in place of the framework. Seeing it come out of InitSetting
// shows that the driver passes the framework's result on.
constexpr int kHostResult = 42;
// Printed when none of the candidate files exists. The second line then has nothing after its
// colon.
constexpr const char* kNotFound =
    "data_id:7 model:kestrel_tmd b ini not found\n"
    "parse ini/yaml filename:\n";

// Throws on a typing mistake in a test document, which would otherwise give a null value and could
// let a test pass for the wrong reason.
Json::Value json(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  if (!reader.parse(text, value)) throw std::invalid_argument("test Json does not parse: " + text);
  return value;
}

// The threshold mode's own tables have no reader in the driver; a member
// pointer formed in a derived class reaches them on the plug-in's object.
struct ThresholdTablesOf : KESTREL_TMD {
  static const StringTable& mobile_ids(const SPModbus& device) {
    // Access to a protected member is checked against the class named in the member pointer, so
    // naming the derived class makes this legal. The pointer still has the type of the base that
    // declares the table, and it is applied to the device without pretending that the device is a
    // ThresholdTablesOf.
    return static_cast<const KESTREL_TMD&>(device).*(&ThresholdTablesOf::mobile_ids_);
  }
  static const StringTable& signal_names(const SPModbus& device) {
    return static_cast<const KESTREL_TMD&>(device).*(&ThresholdTablesOf::signal_names_);
  }
};

// Checks that a caught exception is an Error, or derives from it, and that its text contains the
// fragment. An empty fragment accepts any text, which leaves the type as the one condition. A null
// pointer stands for a call that returned normally and counts as a failure.
template <typename Error>
::testing::AssertionResult is_error(std::exception_ptr thrown, const std::string& fragment) {
  if (!thrown) return ::testing::AssertionFailure() << "InitSetting returned normally";
  try {
    std::rethrow_exception(thrown);
  } catch (const Error& error) {
    if (std::string(error.what()).find(fragment) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "message \"" << error.what() << "\" lacks \"" << fragment << "\"";
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "unexpected error type: " << error.what();
  }
}

using ErrorCheck = ::testing::AssertionResult (*)(std::exception_ptr, const std::string&);

// Each test runs in a fresh working directory holding ./ini/ and
// ./ini/velmora/, since the driver looks for its model file relative to it.
class SettingsTest : public harness::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The working directory was entered when workdir_ was constructed, before SetUp runs. The
    // relative "ini" that is deleted here is therefore the one in the temporary directory.
    clear_model_files();
    host.init_setting_result = kHostResult;
    device->data_id_ = kDataId;
  }

  void write(const std::string& path, const std::string& text) { workdir_.write(path, text); }

  // Leaves both search directories in place but empty, so files from an earlier case cannot be
  // found by the next.
  void clear_model_files() {
    fs::remove_all("ini");
    fs::create_directories("ini/velmora");
  }

  // Mode, mapping and threshold tables live in the device and outlast a call of InitSetting. A
  // case that must not see those of the case before starts with a new device.
  void fresh_device(std::uint32_t data_id = kDataId) {
    device = harness::create_device();
    device->data_id_ = data_id;
    host.clear();
  }

  int init(const std::string& settings) { return device->InitSetting(json(settings)); }

  // Hands back what InitSetting threw, or null when it returned. The type is kept, so is_error can
  // check it later.
  std::exception_ptr failing_init(const Json::Value& settings) {
    try {
      device->InitSetting(settings);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Taking the output also empties it, so each use gives the text printed since the last one.
  // Tests call it for that effect alone too.
  std::string printed() { return out->take(); }

 private:
  // Built before SetUp and destroyed after TearDown, so the tests run inside this directory from
  // start to end.
  harness::TempDir workdir_{harness::Cwd::kEntered};
};

class WorkingMode : public SettingsTest {};

TEST_F(WorkingMode, IsTakenFromTheTextFormOfBMode) {
  struct Case {
    const char* settings;
    std::string printed;
  };
  // Mode 3 enters the threshold branch, which prints "here 1" and goes no further because the
  // document has no thresholdSetting.
  const std::string mode_3 = "InitSetting 7 b_mode_:3\nhere 1\n";
  // Without a usable b_mode the device stays in its first mode, 1, and looks for a model file
  // without reporting a mode. Otherwise the value is turned into text and its leading number is
  // taken: 3.7 and " 3 volts" give 3, while "abc" and true give 0. Modes other than 1 and 3 load
  // nothing, so the mode line is their entire output.
  const Case cases[] = {
      {R"({})", kNotFound},
      {R"({"appSetting":null})", kNotFound},
      {R"({"appSetting":"b_mode"})", kNotFound},
      {R"({"appSetting":[{"b_mode":3}]})", kNotFound},
      {R"({"appSetting":{"other":3}})", kNotFound},
      {R"({"appSetting":{"b_mode":null}})", kNotFound},
      {R"({"appSetting":{"b_mode":"3"}})", mode_3},
      {R"({"appSetting":{"b_mode":3}})", mode_3},
      {R"({"appSetting":{"b_mode":3.7}})", mode_3},
      {R"({"appSetting":{"b_mode":" 3 volts"}})", mode_3},
      {R"({"appSetting":{"b_mode":"1"}})", std::string("InitSetting 7 b_mode_:1\n") + kNotFound},
      {R"({"appSetting":{"b_mode":"2"}})", "InitSetting 7 b_mode_:2\n"},
      {R"({"appSetting":{"b_mode":-4}})", "InitSetting 7 b_mode_:-4\n"},
      {R"({"appSetting":{"b_mode":"abc"}})", "InitSetting 7 b_mode_:0\n"},
      {R"({"appSetting":{"b_mode":true}})", "InitSetting 7 b_mode_:0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The mode outlasts a call, so the cases without b_mode would otherwise run in the mode of the
    // case before them.
    fresh_device();
    EXPECT_EQ(kHostResult, init(c.settings));
    EXPECT_EQ(c.printed, printed());
    // The framework's own InitSetting is called once, whatever the mode and whether or not a file
    // was found.
    EXPECT_EQ(1u, host.count(CallKind::kInitSetting));
  }
}

TEST_F(WorkingMode, StaysWhenALaterDocumentDoesNotSetIt) {
  init(R"({"appSetting":{"b_mode":3}})");
  printed();
  // The threshold branch is taken again, as "here 1" shows, but the mode line is absent because
  // this document did not set a mode.
  init(R"({})");
  EXPECT_EQ("here 1\n", printed());
  init(R"({"appSetting":{"b_mode":null}})");
  EXPECT_EQ("here 1\n", printed());

  run_round();
  // Checks the mode from another side: a round end prints this line in mode 1 and not in mode 3.
  EXPECT_EQ(std::string::npos, printed().find("before enable yaml"));

  init(R"({"appSetting":{"b_mode":1}})");
  printed();
  run_round();
  EXPECT_NE(std::string::npos, printed().find("before enable yaml"));
}

TEST_F(WorkingMode, EveryCallStampsTheRecordWithTheDataId) {
  struct Case {
    std::uint32_t data_id;
    std::vector<unsigned char> bytes;
    std::string printed;
  };
  // The data id goes out unsigned, in the record's little-endian order.
  const Case cases[] = {
      {0x0A0B0C0D,
       {0x0D, 0x0C, 0x0B, 0x0A},
       "data_id:168496141 model:kestrel_tmd b ini not found\nparse ini/yaml filename:\n"},
      {4000000000u,
       {0x00, 0x28, 0x6B, 0xEE},
       "data_id:4000000000 model:kestrel_tmd b ini not found\nparse ini/yaml filename:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    device->data_id_ = c.data_id;
    init(R"({})");
    EXPECT_EQ(c.printed, printed());
    // InitSetting puts the id into the record, and a finished round hands the record over, which
    // makes the four bytes visible.
    run_round();
    printed();
    const auto record = last_record();
    ASSERT_EQ(harness::kRecordSize, record.size());
    EXPECT_EQ(c.bytes, std::vector<unsigned char>(record.begin(), record.begin() + 4));
  }
}

class ModelFileLookup : public SettingsTest {};

// Every candidate file names one point after its own path, so the listing
// shows which file was read.
std::string model_naming_its_path(const std::string& path) {
  // The driver builds its paths with a leading "./", so the value is written the same way and can
  // be compared with the printed file name.
  const std::string shown = "./" + path;
  // The length is tested first because compare throws when its start position lies beyond the end
  // of the string.
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".yaml") == 0) {
    return "AI:\n  P: " + shown + "\n";
  }
  return "[AI]\nP=" + shown + "\n";
}

TEST_F(ModelFileLookup, TakesTheFirstExistingCandidate) {
  struct Case {
    std::uint32_t data_id;
    std::string device_type;
    std::vector<std::string> files;
    std::string chosen;
  };
  const std::string type = "kestrel_tmd";
  // The order is ./ini/ before ./ini/velmora/, within a directory the data id before the device
  // type, and for each name .yaml before .ini. The cases take away the leading candidates step by
  // step. Id 0 is an ordinary id, 4294967295 is written unsigned and not as -1, and a device type
  // is used as it stands, blank included. The last but one case holds near misses, which presumes
  // a file system that tells upper from lower case.
  const Case cases[] = {
      {7,
       type,
       {"ini/7.yaml", "ini/7.ini", "ini/kestrel_tmd.yaml", "ini/kestrel_tmd.ini",
        "ini/velmora/7.yaml", "ini/velmora/7.ini", "ini/velmora/kestrel_tmd.yaml",
        "ini/velmora/kestrel_tmd.ini"},
       "./ini/7.yaml"},
      {0, type, {"ini/0.yaml", "ini/kestrel_tmd.yaml"}, "./ini/0.yaml"},
      {7, type, {"ini/7.ini", "ini/kestrel_tmd.yaml"}, "./ini/7.ini"},
      {7,
       type,
       {"ini/kestrel_tmd.yaml", "ini/kestrel_tmd.ini", "ini/velmora/7.yaml"},
       "./ini/kestrel_tmd.yaml"},
      {7, type, {"ini/kestrel_tmd.ini", "ini/velmora/7.yaml"}, "./ini/kestrel_tmd.ini"},
      {7,
       type,
       {"ini/velmora/7.yaml", "ini/velmora/7.ini", "ini/velmora/kestrel_tmd.yaml"},
       "./ini/velmora/7.yaml"},
      {7, type, {"ini/velmora/7.ini", "ini/velmora/kestrel_tmd.yaml"}, "./ini/velmora/7.ini"},
      {7,
       type,
       {"ini/velmora/kestrel_tmd.yaml", "ini/velmora/kestrel_tmd.ini"},
       "./ini/velmora/kestrel_tmd.yaml"},
      {7, type, {"ini/velmora/kestrel_tmd.ini"}, "./ini/velmora/kestrel_tmd.ini"},
      {4294967295u, type, {"ini/-1.yaml", "ini/4294967295.ini"}, "./ini/4294967295.ini"},
      {7, "Tmd X", {"ini/kestrel_tmd.yaml", "ini/Tmd X.ini"}, "./ini/Tmd X.ini"},
      {7,
       type,
       {"ini/07.yaml", "ini/7.yml", "ini/7.YAML", "ini/KESTREL_TMD.ini", "7.yaml",
        "ini/velmora/velmora/7.ini"},
       ""},
      {7, type, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.empty() ? "none" : c.chosen);
    clear_model_files();
    // The files have to exist before InitSetting is called, since the search happens inside that
    // call.
    for (const auto& file : c.files) write(file, model_naming_its_path(file));
    fresh_device(c.data_id);
    // Replaces the type set at creation, which is also the one the driver prints when it finds
    // nothing.
    device->device_type_ = c.device_type;
    const std::string id = std::to_string(c.data_id);

    EXPECT_EQ(kHostResult, device->InitSetting(Json::Value()));

    if (c.chosen.empty()) {
      EXPECT_EQ("data_id:" + id + " model:" + c.device_type + " b ini not found\n" +
                    "parse ini/yaml filename:\n",
                printed());
    } else {
      // The value in the file has no comma, so the path appears twice: as the part before the
      // comma and as the name.
      EXPECT_EQ("parse ini/yaml filename:" + c.chosen + "\nAI " + id +
                    "\nfirst:P second:" + c.chosen + " name:" + c.chosen + "\n",
                printed());
    }
    EXPECT_EQ(1u, host.count(CallKind::kInitSetting));
  }
}

class ModelFileForms : public SettingsTest {};

TEST_F(ModelFileForms, SplitTheValueAtItsFirstComma) {
  // File order differs from byte order of the names on purpose.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"通道2温度1", "S1,Name"},   {"通道10温度1", "S1,Name,Extra"},
      {"通道1温度1", "S1"},        {"通道1温度10", ",Name"},
      {"通道1温度2", "S1,"},       {"通道3温度3", "S1, Name"},
      {"通道16温度9", "S1 ,Name"},
  };
  // The listing goes by the bytes of the names. 通道10 comes before 通道1温度 because the digit 0 is
  // 0x30 and the first byte of 温 is 0xE6. For the same reason 通道16 comes before 通道1温度1 and not
  // after 通道3.
  const std::string listing =
      "AI 7\n"
      "first:通道10温度1 second:S1 name:Name,Extra\n"
      "first:通道16温度9 second:S1  name:Name\n"
      "first:通道1温度1 second:S1 name:S1\n"
      "first:通道1温度10 second: name:Name\n"
      "first:通道1温度2 second:S1 name:\n"
      "first:通道2温度1 second:S1 name:Name\n"
      "first:通道3温度3 second:S1 name: Name\n";

  std::string yaml = "AI:\n";
  std::string ini = "[AI]\n";
  for (const auto& [point, value] : entries) {
    // The quotes keep YAML from giving a leading comma or a blank a meaning of its own, so both
    // files carry the same values.
    yaml += "  " + point + ": \"" + value + "\"\n";
    ini += point + "=" + value + "\n";
  }
  for (const auto& [path, text] : {std::pair{"ini/7.yaml", yaml}, std::pair{"ini/7.ini", ini}}) {
    SCOPED_TRACE(path);
    clear_model_files();
    write(path, text);
    // A mapping left over from the YAML pass would hide entries that the INI pass failed to load.
    fresh_device();
    EXPECT_EQ(kHostResult, init("{}"));
    EXPECT_EQ(std::string("parse ini/yaml filename:./") + path + "\n" + listing, printed());
  }
}

TEST_F(ModelFileForms, YamlNullsReadAsNullAndOnlyTheUpperCaseAiCounts) {
  // An empty value, ~ and null all arrive as the text "null", which has no comma and so fills both
  // parts. A ~ used as key becomes "null" too, and it is listed first because n sorts before the
  // bytes of the Chinese names.
  write("ini/7.yaml",
        "other: {通道9温度9: S9,Other}\n"
        "ai:\n"
        "  通道9温度8: S9,Lower case\n"
        "AI:\n"
        "  通道1温度1:\n"
        "  通道1温度2: ~\n"
        "  通道1温度3: null\n"
        "  ~: S0,Tilde key\n");
  init("{}");
  EXPECT_EQ(
      "parse ini/yaml filename:./ini/7.yaml\n"
      "AI 7\n"
      "first:null second:S0 name:Tilde key\n"
      "first:通道1温度1 second:null name:null\n"
      "first:通道1温度2 second:null name:null\n"
      "first:通道1温度3 second:null name:null\n",
      printed());
}

TEST_F(ModelFileForms, YamlWithoutAiAddsNothingButListsWhatIsThere) {
  // Loads one entry from the INI file. The YAML file written later comes earlier in the search
  // order, so the INI file is not read again and the entry can come only from the mapping kept in
  // the device.
  write("ini/7.ini", "[AI]\n通道1温度1=S1,Kept\n");
  init("{}");
  printed();
  const std::string kept = "AI 7\nfirst:通道1温度1 second:S1 name:Kept\n";
  // An empty file and a file without an AI section. Neither is an error in YAML, unlike an INI
  // file without that section.
  for (const std::string text : {"", "other:\n  通道1温度2: S2,Other\n"}) {
    SCOPED_TRACE(text.empty() ? "empty file" : text);
    write("ini/7.yaml", text);
    EXPECT_EQ(kHostResult, init("{}"));
    EXPECT_EQ("parse ini/yaml filename:./ini/7.yaml\n" + kept, printed());
  }
}

TEST_F(ModelFileForms, IniFollowsTheReadersRules) {
  // Lines starting with ; or # are comments, also when indented. Blanks around a key and around
  // its whole value are cut off, but those inside the value stay, as " Inner blank ,kept" shows.
  // Keys outside [AI] are ignored, and the section name has to match in upper case.
  write("ini/7.ini",
        "; leading comment\n"
        "# another comment\n"
        "\n"
        "top=ignored\n"
        "[other]\n"
        "通道1温度1=S0,Other\n"
        "[ai]\n"
        "通道1温度1=S0,Lower case\n"
        "[AI]\n"
        "  通道1温度1  =  S1,Name  \n"
        ";通道1温度2=S2,Commented\n"
        "  # 通道1温度3=S3,Hashed\n"
        "\n"
        "通道1温度4=S4, Inner blank ,kept\n"
        "[after]\n"
        "通道1温度5=S5,After\n");
  init("{}");
  EXPECT_EQ(
      "parse ini/yaml filename:./ini/7.ini\n"
      "AI 7\n"
      "first:通道1温度1 second:S1 name:Name\n"
      "first:通道1温度4 second:S4 name: Inner blank ,kept\n",
      printed());
}

TEST_F(ModelFileForms, LaterLoadsAddToTheMappingAndReplaceWholeEntries) {
  write("ini/7.yaml",
        "AI:\n"
        "  通道1温度1: A1,First one\n"
        "  通道1温度2: A2,First two\n"
        "  通道1温度3: A3,First three\n");
  init("{}");
  EXPECT_EQ(
      "parse ini/yaml filename:./ini/7.yaml\n"
      "AI 7\n"
      "first:通道1温度1 second:A1 name:First one\n"
      "first:通道1温度2 second:A2 name:First two\n"
      "first:通道1温度3 second:A3 name:First three\n",
      printed());

  // With no file to load, the mapping is neither listed nor emptied. The third load shows that the
  // entries are still there.
  fs::remove("ini/7.yaml");
  init("{}");
  EXPECT_EQ(kNotFound, printed());

  // 通道1温度2 now has a value without a comma. Its name becomes B2 as well, so no part of the earlier
  // "First two" survives, while entries that are not in this file stay as they were.
  write("ini/velmora/kestrel_tmd.ini",
        "[AI]\n"
        "通道2温度1=B4,Second new\n"
        "通道1温度2=B2\n");
  init("{}");
  EXPECT_EQ(
      "parse ini/yaml filename:./ini/velmora/kestrel_tmd.ini\n"
      "AI 7\n"
      "first:通道1温度1 second:A1 name:First one\n"
      "first:通道1温度2 second:B2 name:B2\n"
      "first:通道1温度3 second:A3 name:First three\n"
      "first:通道2温度1 second:B4 name:Second new\n",
      printed());
  EXPECT_EQ(3u, host.count(CallKind::kInitSetting));
}

enum class Kind { kFile, kDirectory, kFifo, kSocket, kLinkToDevice };

class SettingsErrors : public SettingsTest {
 protected:
  // Puts something at the path of a model file. The text matters for a plain file alone; for the
  // other kinds the cases pass nullptr.
  void place(Kind kind, const std::string& path, const char* text) {
    switch (kind) {
      case Kind::kFile:
        write(path, text);
        return;
      case Kind::kDirectory:
        fs::create_directories(path);
        return;
      case Kind::kFifo:
        harness::make_fifo(path);
        return;
      case Kind::kSocket:
        harness::make_socket(path);
        return;
      case Kind::kLinkToDevice:
        harness::make_link_to_device(path);
        return;
    }
  }
};

TEST_F(SettingsErrors, ModelFileErrorsLeaveInitSettingWithEarlierEntriesKept) {
  struct Case {
    const char* what;
    std::string path;
    const char* text;  // nullptr: something else in the file's place, by kind
    ErrorCheck check;
    const char* message;
    // What the failing file had already put into the mapping. It shows up in the listing of the
    // next load that succeeds.
    std::string added_before_error;
    Kind kind = Kind::kFile;
  };
  // In the case with the nested list, 通道1温度0 has been stored by the time 通道1温度2 fails, and 通道1温度3
  // is not reached, so exactly one entry is added. The other YAML and INI cases fail before the
  // first entry is stored and add nothing.
  const Case cases[] = {
      {"unparsable YAML", "ini/7.yaml", "AI: [unclosed\n", &is_error<YAML::ParserException>,
       "end of sequence flow not found", ""},
      {"scalar YAML document", "ini/7.yaml", "just text\n", &is_error<YAML::BadSubscript>,
       "operator[] call on a scalar", ""},
      {"YAML AI as a sequence", "ini/7.yaml", "AI:\n  - 通道1温度2\n", &is_error<YAML::InvalidNode>,
       "invalid node", ""},
      {"YAML value that is no scalar", "ini/7.yaml",
       "AI:\n  通道1温度0: S0,Before\n  通道1温度2: [S2, Nested]\n  通道1温度3: S3,After\n",
       &is_error<YAML::BadConversion>, "bad conversion",
       "first:通道1温度0 second:S0 name:Before\n"},
      {"YAML candidate that is a directory", "ini/7.yaml", nullptr,
       &is_error<std::ios_base::failure>, "Is a directory", "", Kind::kDirectory},
      // Would block the read for ever; refused as a file that cannot be
      // opened, without opening it.
      {"YAML candidate that is a FIFO", "ini/7.yaml", nullptr, &is_error<YAML::BadFile>,
       "bad file: ./ini/7.yaml", "", Kind::kFifo},
      {"YAML candidate that is a link to a device node", "ini/7.yaml", nullptr,
       &is_error<YAML::BadFile>, "bad file: ./ini/7.yaml", "", Kind::kLinkToDevice},
      {"INI without an AI section", "ini/7.ini", "[ai]\n通道1温度2=S2,Lower\n",
       &is_error<boost::property_tree::ptree_bad_path>, "No such node (AI)", ""},
      {"INI repeated key", "ini/7.ini", "[AI]\n通道1温度2=S2,One\n通道1温度2=S2,Two\n",
       &is_error<boost::property_tree::ini_parser_error>, "duplicate key name", ""},
      {"INI repeated section", "ini/7.ini", "[AI]\n通道1温度2=S2,One\n[AI]\n通道1温度3=S3,Two\n",
       &is_error<boost::property_tree::ini_parser_error>, "duplicate section name", ""},
      {"INI line without an equals sign", "ini/7.ini", "[AI]\n通道1温度2\n",
       &is_error<boost::property_tree::ini_parser_error>, "'=' character not found", ""},
      {"INI candidate that is a directory", "ini/7.ini", nullptr,
       &is_error<boost::property_tree::ini_parser_error>, "read error", "", Kind::kDirectory},
      {"INI candidate that is a FIFO", "ini/7.ini", nullptr,
       &is_error<boost::property_tree::ini_parser_error>, "./ini/7.ini: cannot open file", "",
       Kind::kFifo},
      {"INI candidate that is a socket", "ini/7.ini", nullptr,
       &is_error<boost::property_tree::ini_parser_error>, "./ini/7.ini: cannot open file", "",
       Kind::kSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_model_files();
    fresh_device();
    // A load that works comes first. It gives the device an entry that must outlast the error, and
    // its file ranks behind those in the cases, so the failing file is picked although this one
    // stays in place.
    write("ini/kestrel_tmd.ini", "[AI]\n通道1温度1=S1,Kept\n");
    init("{}");
    printed();
    place(c.kind, c.path, c.text);

    EXPECT_TRUE(c.check(failing_init(Json::Value()), c.message));
    // The file name is printed before the file is read, and the "AI" listing is not reached.
    EXPECT_EQ("parse ini/yaml filename:./" + c.path + "\n", printed());
    // This one call belongs to the load that worked. The failing InitSetting ends before it gets
    // to the framework.
    EXPECT_EQ(1u, host.count(CallKind::kInitSetting));

    // remove_all also takes a directory away, which a plain remove would manage only when it is
    // empty. The search then falls back to the file from before.
    fs::remove_all(c.path);
    init("{}");
    EXPECT_EQ("parse ini/yaml filename:./ini/kestrel_tmd.ini\nAI 7\n" + c.added_before_error +
                  "first:通道1温度1 second:S1 name:Kept\n",
              printed());
  }
}

TEST_F(SettingsErrors, SettingsWithoutATextFormLeaveInitSettingAndKeepTheMode) {
  // A document that is a string or an array has no members to look up, and a b_mode that is an
  // array or object cannot be turned into text. jsoncpp throws a LogicError for both.
  for (const char* settings :
       {R"("a document that is text")", R"([{"appSetting":{"b_mode":3}}])",
        R"({"appSetting":{"b_mode":[3]}})", R"({"appSetting":{"b_mode":{"value":3}}})"}) {
    SCOPED_TRACE(settings);
    fresh_device();
    // The wording belongs to jsoncpp, so the empty fragment leaves it open and just the type is
    // checked.
    EXPECT_TRUE(is_error<Json::LogicError>(failing_init(json(settings)), ""));
    EXPECT_EQ("", printed());
    EXPECT_EQ(0u, host.count(CallKind::kInitSetting));
    init("{}");
    // The search for a model file shows that the device is still in mode 1, although two of the
    // documents hold a 3.
    EXPECT_EQ(kNotFound, printed());
  }
}

class ThresholdMode : public SettingsTest {};

TEST_F(ThresholdMode, ReadsEachObjectEntryInNameOrder) {
  // Levels and values set beforehand are picked up by the name of the entry. An entry without one
  // gets 0, as a-empty does, and z has a value but no entry and is left alone.
  device->threshold_levels_ = {{"b-number", 2}, {"c-nulls", -1}};
  device->threshold_values_ = {
      {"b-number", 12.345678f}, {"c-nulls", 1e-7f}, {"通道1温度1", 123456789.0f}, {"z", 5.0f}};
  // The entries stand in reverse order on purpose, as they are handled in the order of their
  // names. Numbers are taken in their text form, and null counts as a field that is not there.
  // d-text and e-array are no objects, so nothing but their names is printed.
  EXPECT_EQ(kHostResult, init(R"({
    "appSetting": {"b_mode": 3},
    "thresholdSetting": {
      "通道1温度1": {"SignalName": "通道1 温度", "NMAlarmID": "A1", "ID": "I1",
                    "SignalNumber": "N1", "Other": [1]},
      "e-array": [{"SignalName": "skipped"}],
      "d-text": "not an entry",
      "c-nulls": {"SignalName": null, "NMAlarmID": null, "ID": "I3", "SignalNumber": null},
      "b-number": {"SignalName": 12, "NMAlarmID": 1001, "ID": 7, "SignalNumber": 2.5},
      "a-empty": {}
    }})"));

  // The mobile text joins NMAlarmID, ID and SignalNumber with a semicolon behind each, so three
  // absent fields give ";;;". An absent SignalName brings no message. Values are printed with six
  // significant digits, which turns 12.345678 into 12.3457.
  EXPECT_EQ(
      "InitSetting 7 b_mode_:3\n"
      "here 1\n"
      "here 2\n"
      "here a-empty\n"
      "7 NMAlarmID is missing\n"
      "7 ID is missing\n"
      "7 SignalNumber is missing\n"
      "mobile:a-empty:;;; level:0 value:0\n"
      "here b-number\n"
      "mobile:b-number:1001;7;2.5; level:2 value:12.3457\n"
      "here c-nulls\n"
      "7 NMAlarmID is missing\n"
      "7 SignalNumber is missing\n"
      "mobile:c-nulls:;I3;; level:-1 value:1e-07\n"
      "here d-text\n"
      "here e-array\n"
      "here 通道1温度1\n"
      "mobile:通道1温度1:A1;I1;N1; level:0 value:1.23457e+08\n",
      printed());
  EXPECT_EQ(1u, host.count(CallKind::kInitSetting));

  EXPECT_EQ((StringTable{{"a-empty", ";;;"},
                         {"b-number", "1001;7;2.5;"},
                         {"c-nulls", ";I3;;"},
                         {"通道1温度1", "A1;I1;N1;"}}),
            ThresholdTablesOf::mobile_ids(*device));
  // An entry without a SignalName gets no row here, not even an empty one.
  EXPECT_EQ((StringTable{{"b-number", "12"}, {"通道1温度1", "通道1 温度"}}),
            ThresholdTablesOf::signal_names(*device));
  EXPECT_EQ((std::map<std::string, int>{
                {"a-empty", 0}, {"b-number", 2}, {"c-nulls", -1}, {"通道1温度1", 0}}),
            device->threshold_levels_);
  EXPECT_EQ((std::map<std::string, float>{{"a-empty", 0.0f},
                                          {"b-number", 12.345678f},
                                          {"c-nulls", 1e-7f},
                                          {"通道1温度1", 123456789.0f},
                                          {"z", 5.0f}}),
            device->threshold_values_);

  // The document names no mode, so the device stays in mode 3. The entry's joined text is built
  // anew from this document alone, and entries that it does not mention keep theirs.
  init(R"({"thresholdSetting": {"a-empty": {"SignalName": "Now named", "ID": "I0"}}})");
  EXPECT_EQ(
      "here 1\n"
      "here 2\n"
      "here a-empty\n"
      "7 NMAlarmID is missing\n"
      "7 SignalNumber is missing\n"
      "mobile:a-empty:;I0;; level:0 value:0\n",
      printed());
  EXPECT_EQ((StringTable{{"a-empty", ";I0;;"},
                         {"b-number", "1001;7;2.5;"},
                         {"c-nulls", ";I3;;"},
                         {"通道1温度1", "A1;I1;N1;"}}),
            ThresholdTablesOf::mobile_ids(*device));
  EXPECT_EQ(
      (StringTable{{"a-empty", "Now named"}, {"b-number", "12"}, {"通道1温度1", "通道1 温度"}}),
      ThresholdTablesOf::signal_names(*device));
}

TEST_F(ThresholdMode, ReadsNothingFromAThresholdSettingThatIsNoObject) {
  struct Case {
    const char* threshold_setting;
    const char* printed;
  };
  // An absent or null setting ends the work after "here 1". Any other value reaches "here 2", but
  // text, a number, an array and an empty object have no named entries to read. The array holds an
  // object that would be a proper entry if it had a name.
  const Case cases[] = {
      {"", "here 1\n"},
      {R"(, "thresholdSetting": null)", "here 1\n"},
      {R"(, "thresholdSetting": "a-key")", "here 1\nhere 2\n"},
      {R"(, "thresholdSetting": 5)", "here 1\nhere 2\n"},
      {R"(, "thresholdSetting": [{"SignalName": "S", "ID": "I"}])", "here 1\nhere 2\n"},
      {R"(, "thresholdSetting": {})", "here 1\nhere 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold_setting);
    fresh_device();
    // The first piece lacks its closing brace, so the case can add a member before the brace is
    // put on at the end.
    init(std::string(R"({"appSetting": {"b_mode": "3"})") + c.threshold_setting + "}");
    EXPECT_EQ(std::string("InitSetting 7 b_mode_:3\n") + c.printed, printed());
    EXPECT_TRUE(ThresholdTablesOf::mobile_ids(*device).empty());
    EXPECT_TRUE(ThresholdTablesOf::signal_names(*device).empty());
    EXPECT_TRUE(device->threshold_levels_.empty());
    EXPECT_TRUE(device->threshold_values_.empty());
    EXPECT_EQ(1u, host.count(CallKind::kInitSetting));
  }
}

TEST_F(ThresholdMode, AFieldWithoutATextFormLeavesInitSettingWithEarlierEntriesKept) {
  for (const char* field : {"SignalName", "NMAlarmID", "ID", "SignalNumber"}) {
    SCOPED_TRACE(field);
    fresh_device();
    Json::Value settings = json(R"({
      "appSetting": {"b_mode": 3},
      "thresholdSetting": {
        "a": {"ID": "I1"},
        "b": {"SignalName": "B", "NMAlarmID": "N", "ID": "I", "SignalNumber": "S"},
        "c": {"SignalName": "C"}
      }})");
    // An array has no text form, so this one field makes the otherwise complete entry b fail.
    // Entry a comes before it in name order and c after it.
    settings["thresholdSetting"]["b"][field] = json(R"([1])");

    EXPECT_TRUE(is_error<Json::LogicError>(failing_init(settings), ""));
    // The fields of b are read before any of its own lines is printed, so the output stops at its
    // name, whichever field is the bad one.
    EXPECT_EQ(
        "InitSetting 7 b_mode_:3\n"
        "here 1\n"
        "here 2\n"
        "here a\n"
        "7 NMAlarmID is missing\n"
        "7 SignalNumber is missing\n"
        "mobile:a:;I1;; level:0 value:0\n"
        "here b\n",
        printed());
    EXPECT_EQ(0u, host.count(CallKind::kInitSetting));
    EXPECT_EQ((StringTable{{"a", ";I1;;"}}), ThresholdTablesOf::mobile_ids(*device));
    // SignalName is stored before the other fields are read, so it remains when one of those
    // fails. When SignalName itself is the bad field, nothing of b is stored.
    const StringTable names =
        std::string(field) == "SignalName" ? StringTable{} : StringTable{{"b", "B"}};
    EXPECT_EQ(names, ThresholdTablesOf::signal_names(*device));
    // The level of an entry is looked up after its fields, so b does not get a row, and c is not
    // reached.
    EXPECT_EQ((std::map<std::string, int>{{"a", 0}}), device->threshold_levels_);
  }
}

}  // namespace
