// Model files map point names of a driver's Json view to monitoring signal
// ids and names, in YAML or INI form, under a fixed set of paths.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace unidata {

// Point name -> (signal id, signal name).
using AiMap = std::map<std::string, std::pair<std::string, std::string>>;

// "id,name" cut at the first comma; a value without one names the signal by
// its id.
std::pair<std::string, std::string> split_signal(const std::string& value);

// The paths the driver looks for a device's model file at, in search
// order: the device's own id wins over its type, YAML over INI, and ./ini/
// over the vendor subdirectory.
std::array<std::string, 8> model_file_candidates(std::uint32_t data_id,
                                                 const std::string& device_type);

// The first existing candidate in search order, or "" when there is none.
std::string find_model_file(std::uint32_t data_id, const std::string& device_type);

// The reader a model file takes is chosen by its ending alone.
enum class ModelForm { kYaml, kIni, kUnreadable };
ModelForm model_form(const std::string& path);

// Apply the "AI" table of the file in file order. The libraries' errors
// (unreadable or malformed file, INI file without an "AI" section) pass to
// the caller; entries applied before the error stay.
void read_yaml_model(const std::string& path, AiMap& ai_map);
void read_ini_model(const std::string& path, AiMap& ai_map);
// The reader the file's ending chooses; a file of neither ending applies
// nothing.
void read_model(const std::string& path, AiMap& ai_map);

void print_ai_listing(std::ostream& out, std::uint32_t data_id, const AiMap& ai_map);

}  // namespace unidata
