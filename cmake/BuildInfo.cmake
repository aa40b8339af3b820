# One version and one build date for every program, in one generated
# header (tmd_build.h): the programs' --version, the collector's check of a
# clock that was never set, and whatever later names a release (packages,
# status messages) take them from there. The version is project()'s; the
# date is the configure run's day in UTC, or SOURCE_DATE_EPOCH's when that
# is set, so that a reproducible build makes the same header.
string(TIMESTAMP tmd_build_stamp "%Y-%m-%d %s" UTC)
string(REPLACE " " ";" tmd_build_stamp "${tmd_build_stamp}")
list(GET tmd_build_stamp 0 TMD_BUILD_DATE)
list(GET tmd_build_stamp 1 tmd_build_seconds)
math(EXPR TMD_BUILD_DAY_START "${tmd_build_seconds} - ${tmd_build_seconds} % 86400")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tmd_build.h.in
  ${PROJECT_BINARY_DIR}/generated/tmd_build.h @ONLY)

add_library(tmd_build_info INTERFACE)
target_include_directories(tmd_build_info INTERFACE ${PROJECT_BINARY_DIR}/generated)
