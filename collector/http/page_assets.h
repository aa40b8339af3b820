// The status page's files, built into the program from collector/http/page/
// (embed_page.cmake writes them into a source at build time): the server
// reads nothing from the file system.
#pragma once

#include <string_view>

namespace collector {

// The file's bytes; empty for a name that is not built in.
std::string_view page_asset(std::string_view file);

}  // namespace collector
