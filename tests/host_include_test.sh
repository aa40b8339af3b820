#!/usr/bin/env bash
# host_include_test.sh SOURCE_DIR CXX TMD_TESTS: builds the plug-in alone
# against a copy of host/ placed elsewhere (TMD_HOST_INCLUDE_DIR), as an
# integrator builds it against the framework's own headers, checks from the
# compiler's dependency records that every host/*.h came from the copy, and
# has the unit suite's library-form checks read the plug-in it made.
set -euo pipefail

SOURCE="$1"
CXX="$2"
TESTS="$3"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

mkdir "$SCRATCH/include"
cp -r "$SOURCE/host" "$SCRATCH/include/host"
cmake -S "$SOURCE" -B "$SCRATCH/build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" \
  -DTMD_HOST_INCLUDE_DIR="$SCRATCH/include" >/dev/null
cmake --build "$SCRATCH/build" -j 4 >/dev/null
PLUGIN="$SCRATCH/build/plugin/kestrel_tmd.so"
[[ -f "$PLUGIN" ]] || fail "no $PLUGIN"

# The headers each object was compiled from, as the compiler recorded them.
DEPS="$(ninja -C "$SCRATCH/build" -t deps)"
grep -q "^ *$SCRATCH/include/host/provider\.h$" <<<"$DEPS" || fail "the copy's host/provider.h was not read"
if grep "/host/" <<<"$DEPS" | grep -v "^ *$SCRATCH/include/host/"; then
  fail "the lines above are host/ headers from outside the copy"
fi

# The library-form checks read the file TMD_TEST_PLUGIN names: they fail on
# a file that is not there, and pass on the plug-in built here.
if TMD_TEST_PLUGIN="$SCRATCH/missing.so" "$TESTS" --gtest_filter='LibraryForm.*' >/dev/null 2>&1; then
  fail "the library-form checks did not read TMD_TEST_PLUGIN"
fi
TMD_TEST_PLUGIN="$PLUGIN" "$TESTS" --gtest_filter='LibraryForm.*' || fail "library form of $PLUGIN"
