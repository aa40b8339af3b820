#!/usr/bin/env bash
# packages_test.sh CHECK PACKAGE_DIR: checks the amd64 packages that
# packaging/build-packages made in PACKAGE_DIR, unpacked into a scratch root
# as dpkg would install them.
#   contents  what each package carries and needs
#   demo      the unpacked collector runs the demo with the unpacked plug-in,
#             found without a plugin key
#   unit      systemd-analyze verify finds nothing to say of the service's
#             unit (skipped, status 77, where systemd-analyze is missing)
set -euo pipefail

CHECK="$1"
PACKAGES="$2"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
ROOT="$SCRATCH/root"
PLUGIN_DEB="$(echo "$PACKAGES"/kestrel-tmd-plugin_*_amd64.deb)"
COLLECTOR_DEB="$(echo "$PACKAGES"/kestrel-tmd-collector_*_amd64.deb)"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

for deb in "$PLUGIN_DEB" "$COLLECTOR_DEB"; do
  [[ -f "$deb" ]] || fail "no package $deb"
  dpkg-deb -x "$deb" "$ROOT"
done

check_contents() {
  local version plugin_depends collector_depends
  version="$(dpkg-deb -f "$PLUGIN_DEB" Version)"
  # The example model file only among the documents, where the driver never looks.
  [[ "$(dpkg-deb -c "$PLUGIN_DEB" | grep -c '\.yaml$')" == 1 ]] || fail "model files: $(dpkg-deb -c "$PLUGIN_DEB")"
  dpkg-deb -c "$PLUGIN_DEB" | grep -q ' \./usr/share/doc/kestrel-tmd-plugin/examples/kestrel_tmd\.yaml$' ||
    fail "the example model file is not among the plug-in's documents"
  [[ -f "$ROOT/usr/lib/x86_64-linux-gnu/kestrel-tmd/kestrel_tmd.so" ]] || fail "no plug-in in its private directory"
  # The plug-in takes jsoncpp and yaml-cpp from the collector process.
  plugin_depends="$(dpkg-deb -f "$PLUGIN_DEB" Depends)"
  [[ "$plugin_depends" == *libstdc++6* && "$plugin_depends" != *jsoncpp* && "$plugin_depends" != *yaml* ]] ||
    fail "plug-in Depends: $plugin_depends"
  collector_depends="$(dpkg-deb -f "$COLLECTOR_DEB" Depends)"
  for needed in libmodbus5 libsqlite3-0 libjsoncpp25 libyaml-cpp libcivetweb1 "kestrel-tmd-plugin (= $version)"; do
    [[ "$collector_depends" == *"$needed"* ]] || fail "collector Depends lacks $needed: $collector_depends"
  done
  dpkg-deb --ctrl-tarfile "$COLLECTOR_DEB" | tar -xO ./conffiles | grep -qx /etc/kestrel-tmd/collector.json ||
    fail "the configuration is not a conffile"
  [[ -f "$ROOT/etc/kestrel-tmd/collector.json" && -f "$ROOT/lib/systemd/system/kestrel-tmd-collector.service" ]] ||
    fail "no configuration or unit in the tree"
  for package in kestrel-tmd-plugin kestrel-tmd-collector; do
    [[ -f "$ROOT/usr/share/doc/$package/copyright" && -f "$ROOT/usr/share/doc/$package/changelog.gz" ]] ||
      fail "$package has no copyright or changelog"
  done
}

# The loader's own account says which file it loaded as the plug-in.
check_demo() {
  mkdir "$SCRATCH/tmp"
  local status=0
  TMPDIR="$SCRATCH/tmp" LD_DEBUG=files "$ROOT/usr/bin/tmd-collector" demo --rounds 1 --no-color \
    >"$SCRATCH/demo.out" 2>"$SCRATCH/loader.log" || status=$?
  [[ "$status" == 0 ]] || fail "demo exited $status: $(cat "$SCRATCH/demo.out")"
  grep -q "Final Json export (code 801) of data id 101" "$SCRATCH/demo.out" || fail "no export: $(cat "$SCRATCH/demo.out")"
  local loaded
  loaded="$(grep 'kestrel_tmd\.so .*dynamically loaded by' "$SCRATCH/loader.log" | sed 's/.*file=\([^ ]*\) .*/\1/')"
  [[ "$(readlink -f "$loaded")" == "$ROOT/usr/lib/x86_64-linux-gnu/kestrel-tmd/kestrel_tmd.so" ]] ||
    fail "the demo loaded '$loaded', not the unpacked plug-in"
}

# verify checks that the command exists, so the copy it reads runs the
# unpacked one.
check_unit() {
  command -v systemd-analyze >/dev/null || { echo "SKIPPED: no systemd-analyze here"; exit 77; }
  mkdir "$SCRATCH/units"
  local unit="$SCRATCH/units/kestrel-tmd-collector.service"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$ROOT/usr/bin/|" "$ROOT/lib/systemd/system/kestrel-tmd-collector.service" >"$unit"
  grep -q "^ExecStart=$ROOT/usr/bin/tmd-collector run " "$unit" || fail "the unit does not run tmd-collector run"
  local said status=0
  said="$(systemd-analyze verify "$unit" 2>&1)" || status=$?
  [[ "$status" == 0 && -z "$said" ]] || fail "systemd-analyze verify (status $status): $said"
}

case "$CHECK" in
  contents) check_contents ;;
  demo) check_demo ;;
  unit) check_unit ;;
  *) fail "unknown check $CHECK" ;;
esac
echo "passed: $CHECK"
