#!/usr/bin/env bash
# packages_test.sh CHECK PACKAGE_DIR: checks the amd64 packages that
# packaging/build-packages made in PACKAGE_DIR, unpacked into a scratch root
# as dpkg would install them.
#   contents  what each package carries and needs
#   demo      the unpacked collector runs the demo with the unpacked plug-in,
#             found without a plugin key
#   unit      systemd-analyze verify finds nothing to say of the service's
#             unit (skipped, status 77, where systemd-analyze is missing)
#   status    the service's command on its packaged configuration, its paths
#             moved into the scratch root and its serial port a simulator's
#             pty, keeps the status file that `status` reads while it runs
set -euo pipefail

CHECK="$1"
PACKAGES="$2"
SCRATCH="$(mktemp -d)"
# The processes the checks started, ended with the script.
STARTED=()
trap 'for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$SCRATCH"' EXIT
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

# The value of KEY= in the service's unit.
unit_setting() {
  sed -n "s/^$1=//p" "$ROOT/lib/systemd/system/kestrel-tmd-collector.service"
}

# What systemd gives the service and nothing more: its runtime directory
# alone under /run, its state directory as the working directory. The
# configuration's paths (/run/..., /var/...) lead into the scratch root.
check_status() {
  local runtime state config="$SCRATCH/collector.json" line="$SCRATCH/line.tty"
  runtime="$(unit_setting RuntimeDirectory)"
  state="$(unit_setting WorkingDirectory | sed 's|^%S/|/var/lib/|')"
  local packaged="$ROOT/etc/kestrel-tmd/collector.json"
  mkdir -p "$ROOT/run/$runtime" "$ROOT$state/ini"
  cp "$ROOT/usr/share/doc/kestrel-tmd-plugin/examples/kestrel_tmd.yaml" "$ROOT$state/ini/"

  "$ROOT/usr/bin/tmd-simulator" --rtu-pty "$line" --unit 1,2 >"$SCRATCH/simulator.log" 2>&1 &
  STARTED+=($!)
  for _ in $(seq 100); do [[ -e "$line" ]] && break; sleep 0.1; done
  [[ -e "$line" ]] || fail "the simulator made no pty: $(cat "$SCRATCH/simulator.log")"
  sed -e "s|\"/|\"$ROOT/|g" -e "s|\"device\": *\"[^\"]*\"|\"device\": \"$line\"|" "$packaged" >"$config"

  local command
  read -r -a command <<<"$(unit_setting ExecStart | sed -e "s|^/usr/bin/|$ROOT/usr/bin/|" \
    -e "s| /etc/kestrel-tmd/collector.json| $config|" -e "s| /run/| $ROOT/run/|g")"
  (cd "$ROOT$state" && exec "${command[@]}") >"$SCRATCH/collector.log" 2>&1 &
  local collector=$!
  STARTED+=("$collector")

  local shown="$SCRATCH/status.out"
  for _ in $(seq 100); do
    "$ROOT/usr/bin/tmd-collector" status --config "$config" >"$shown" 2>&1 && break
    sleep 0.2
  done
  grep -q "unit 1 (data id 101)" "$shown" && grep -q "unit 2 (data id 102)" "$shown" ||
    fail "status did not show the service's units: $(cat "$shown"); the collector: $(cat "$SCRATCH/collector.log")"
  kill -TERM "$collector"
  local status=0
  wait "$collector" || status=$?
  [[ "$status" == 0 ]] || fail "the collector exited $status: $(cat "$SCRATCH/collector.log")"
}

case "$CHECK" in
  contents) check_contents ;;
  demo) check_demo ;;
  unit) check_unit ;;
  status) check_status ;;
  *) fail "unknown check $CHECK" ;;
esac
echo "passed: $CHECK"
