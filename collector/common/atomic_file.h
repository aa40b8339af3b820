// A file replaced whole: written to PATH.tmp and renamed over PATH, so that
// a reader sees the old contents or the new, never half of either. What a
// device exports and the status file are written this way.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// Empty once PATH holds `contents`; else the step that failed and the
// reason, for the log: "cannot write PATH.tmp: No space left on device",
// "cannot replace PATH: a directory, not a regular file". Both files are
// opened by the rule of regular_file.h. A temporary file that could not be
// renamed is left where it is.
std::string write_file_atomically(const std::string& path, std::string_view contents);

}  // namespace collector
