// The example files under examples/ that the demo writes into its working
// directory, built in so that the demo runs from any directory.
#pragma once

namespace collector::demo_files {

extern const char* const kConfig;
extern const char* const kModel;

}  // namespace collector::demo_files
