# The headers nearly every test file includes, compiled once per test
# program instead of once per file: GoogleTest and jsoncpp alone are most of
# a test file's compile time, which the test command pays in every stage.
function(tmd_precompile_test_headers target)
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <json/json.h>
    <chrono> <filesystem> <functional> <map> <optional> <set> <sstream> <string> <thread>
    <vector>)
endfunction()
