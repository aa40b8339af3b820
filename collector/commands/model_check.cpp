/*
 * Reads a model file as text, parses it by the form its path selects, and collects what would keep
 * the driver from using it. Both parsers narrow the text to its AI entries and pass them to one
 * shared entry check, which counts them and appends findings to the same result. Trouble with the
 * file as a whole becomes a single finding and ends the check early, while trouble with one entry
 * lets the rest be checked. A finding's line is 0 where no line is known, and the command then
 * prints none.
 */
#include "collector/commands/model_check.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <locale>
#include <map>
#include <set>
#include <sstream>

#include "collector/common/regular_file.h"
#include "device/register_map.h"
#include "unidata/ao_report.h"
#include "unidata/model_file.h"

namespace collector {
namespace {

// The driver's Json view names its points 通道<c>温度<p>; an AI entry maps
// a point only when its key is one of these byte for byte.
const std::set<std::string>& point_names() {
  // Built on the first call and kept, so checking many entries costs one lookup each.
  static const std::set<std::string> names = [] {
    std::set<std::string> all;
    for (int c = 1; c <= tmd::kChannels; ++c) {
      for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
        all.insert(tmd::point_name(c, p));
      }
    }
    return all;
  }();
  return names;
}

void check_entry(const std::string& key, const std::string& value, int line, ModelCheck& check) {
  // Counted before any test, so faulty and duplicate entries are in the total too.
  ++check.entries;
  // The tests do not exclude one another: key "x" with value "abc" gets three findings, for the
  // name, the missing comma and the short signal id.
  auto find = [&](const std::string& message) { check.findings.push_back({line, message}); };
  if (point_names().count(key) == 0) {
    find("\"" + key +
         "\" is not one of the 160 point names (通道1温度1 to 通道16温度10): it maps nothing");
  }
  if (value.find(',') == std::string::npos) {
    find("\"" + key + "\" has no comma in \"" + value +
         "\": the whole text becomes both signal id and name");
  }
  const std::string signal_id = unidata::split_signal(value).first;
  if (!unidata::ao_signal_id(signal_id)) {
    find("signal id \"" + signal_id + "\" of \"" + key +
         "\" is shorter than nine characters: it has no AO signal id and is never checked or "
         "reported");
  }
}

void check_yaml(const std::string& text, ModelCheck& check) {
  YAML::Node document;
  try {
    document = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    // yaml-cpp counts lines from 0, hence the 1 added here and below.
    check.findings.push_back({error.mark.line + 1, "the driver cannot read it: " + error.msg});
    return;
  }
  // An empty file parses as null and is let through, to be reported below as having no AI mapping.
  if (!document.IsMap() && !document.IsNull()) {
    check.findings.push_back({0, "the top level is not a mapping: the driver stops on it"});
    return;
  }
  const YAML::Node ai = document["AI"];
  if (!ai) {
    check.findings.push_back({0, "there is no \"AI\" mapping: the file maps nothing"});
    return;
  }
  // An "AI:" with nothing under it is present but null, so it ends here and not at the test above.
  if (!ai.IsMap()) {
    check.findings.push_back(
        {ai.Mark().line + 1, "\"AI\" is not a mapping: the driver stops on it"});
    return;
  }
  std::map<std::string, int> seen;
  for (const auto& entry : ai) {
    const int line = entry.first.Mark().line + 1;
    if (!entry.first.IsScalar() && !entry.first.IsNull()) {
      check.findings.push_back({line, "a key is not plain text: the driver stops on it"});
      continue;
    }
    // Tested after the key, because this message needs the key as text. Entries skipped by either
    // test never reach the entry count.
    if (!entry.second.IsScalar() && !entry.second.IsNull()) {
      check.findings.push_back({line, "the value of \"" + entry.first.as<std::string>() +
                                          "\" is not plain text: the driver stops on it"});
      continue;
    }
    const std::string key = entry.first.as<std::string>();
    const auto [first, fresh] = seen.emplace(key, line);
    if (!fresh) {
      check.findings.push_back({line, "duplicate key \"" + key + "\" (first on line " +
                                          std::to_string(first->second) +
                                          "): the later entry replaces the earlier"});
    }
    check_entry(key, entry.second.as<std::string>(), line, check);
  }
}

void check_ini(const std::string& text, ModelCheck& check) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::ini_parser::read_ini(in, tree);
  } catch (const boost::property_tree::ini_parser_error& error) {
    check.findings.push_back(
        {static_cast<int>(error.line()), "the driver cannot read it: " + error.message()});
    return;
  }
  const auto ai = tree.get_child_optional("AI");
  if (!ai) {
    check.findings.push_back({0, "there is no [AI] section: the driver stops on the file"});
    return;
  }
  // The property tree keeps no line numbers, hence 0. Duplicates need no test here, since read_ini
  // itself throws on a repeated key.
  for (const auto& entry : *ai) check_entry(entry.first, entry.second.data(), 0, check);
}

// The driver refuses a FIFO, socket or device node in the model file's
// place (reading one would block, or read no file at all), and fails on a
// directory; the file is opened as regular_file.h says, so that neither
// holds the check.
std::string refusal_finding(const FileRefused& refused) {
  // Must come before the general test, which a directory would also meet.
  if (S_ISDIR(refused.found())) return "is a directory, not a model file: the driver fails on it";
  if (refused.found() != 0) {
    return "not a regular file (" + kind_of_file(refused.found()) +
           "): the driver refuses to read it";
  }
  return std::string("the driver cannot read it: ") + refused.what();
}

}  // namespace

ModelCheck check_model_file(const std::string& path) {
  ModelCheck check;
  std::string text;
  try {
    text = read_regular_file(path);
  } catch (const FileRefused& refused) {
    check.findings.push_back({0, refusal_finding(refused)});
    return check;
  }
  // Chosen by the path alone and only after the read, so a file that cannot be read is reported as
  // such whatever its ending.
  switch (unidata::model_form(path)) {
    case unidata::ModelForm::kYaml:
      check_yaml(text, check);
      break;
    case unidata::ModelForm::kIni:
      check_ini(text, check);
      break;
    case unidata::ModelForm::kUnreadable:
      check.findings.push_back(
          {0, "the driver reads only files ending in .yaml or .ini: it would read nothing here"});
      break;
  }
  return check;
}

}  // namespace collector
