/*
 * Locates a device's model file and loads its "AI" table into an AiMap. The lookup takes the first
 * candidate path that exists, the path's ending picks the YAML or INI reader, and both readers cut
 * each value with split_signal and store it by assignment. A point already in the map is therefore
 * overwritten, while other earlier entries stay. The candidate paths are relative, so the outcome
 * depends on the working directory at the time of the call.
 */
#include "unidata/model_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <locale>

namespace unidata {

// Nothing is trimmed and later commas stay in the name: "A1,Pump,2" gives {"A1", "Pump,2"}, and
// ",x" gives an empty id.
std::pair<std::string, std::string> split_signal(const std::string& value) {
  const auto comma = value.find(',');
  if (comma == std::string::npos) return {value, value};
  return {value.substr(0, comma), value.substr(comma + 1)};
}

std::array<std::string, 8> model_file_candidates(std::uint32_t data_id,
                                                 const std::string& device_type) {
  const std::string id = boost::lexical_cast<std::string>(data_id);
  return {
      "./ini/" + id + ".yaml",
      "./ini/" + id + ".ini",
      "./ini/" + device_type + ".yaml",
      "./ini/" + device_type + ".ini",
      "./ini/velmora/" + id + ".yaml",
      "./ini/velmora/" + id + ".ini",
      "./ini/velmora/" + device_type + ".yaml",
      "./ini/velmora/" + device_type + ".ini",
  };
}

std::string find_model_file(std::uint32_t data_id, const std::string& device_type) {
  for (const auto& path : model_file_candidates(data_id, device_type)) {
    // F_OK tests existence alone, so a directory or a file without read permission still ends the
    // search.
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  return {};
}

namespace {

// A FIFO, socket or device node in the model file's place would block the
// read, or stand for no file at all: such a path is not opened, and its
// reader's own error for a file it cannot open says so. stat follows
// symbolic links, as the lookup's access does; a directory reaches the
// reader as any other path.
bool is_openable_kind(const std::string& path) {
  struct stat status {};
  // When stat fails the path counts as openable, which leaves the error to the reader's own open.
  if (stat(path.c_str(), &status) != 0) return true;
  return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size test must come first: for "ini" against ".yaml" the subtraction 3 - 5 would wrap
  // around.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

ModelForm model_form(const std::string& path) {
  if (ends_with(path, ".yaml")) return ModelForm::kYaml;
  if (ends_with(path, ".ini")) return ModelForm::kIni;
  return ModelForm::kUnreadable;
}

void read_yaml_model(const std::string& path, AiMap& ai_map) {
  if (!is_openable_kind(path)) throw YAML::BadFile(path);
  const YAML::Node document = YAML::LoadFile(path);
  const YAML::Node ai = document["AI"];
  if (!ai) return;
  for (const auto& entry : ai) {
    // The right side is evaluated before the map is indexed, so a value that fails to convert
    // leaves no empty entry behind.
    ai_map[entry.first.as<std::string>()] = split_signal(entry.second.as<std::string>());
  }
}

void read_ini_model(const std::string& path, AiMap& ai_map) {
  if (!is_openable_kind(path)) {
    throw boost::property_tree::ini_parser_error("cannot open file", path, 0);
  }
  boost::property_tree::ptree tree;
  boost::property_tree::ini_parser::read_ini(path, tree, std::locale());
  for (const auto& entry : tree.get_child("AI")) {
    ai_map[entry.first] = split_signal(entry.second.data());
  }
}

void print_ai_listing(std::ostream& out, std::uint32_t data_id, const AiMap& ai_map) {
  out << "AI " << data_id << std::endl;
  // Lines follow the map's key order, not the file's.
  for (const auto& [point, signal] : ai_map) {
    out << "first:" << point << " second:" << signal.first << " name:" << signal.second
        << std::endl;
  }
}

void read_model(const std::string& path, AiMap& ai_map) {
  switch (model_form(path)) {
    case ModelForm::kYaml:
      read_yaml_model(path, ai_map);
      break;
    case ModelForm::kIni:
      read_ini_model(path, ai_map);
      break;
    case ModelForm::kUnreadable:
      break;
  }
}

}  // namespace unidata
