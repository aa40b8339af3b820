#!/usr/bin/env bash
# packages_test.sh CHECK PACKAGE_DIR SOURCE_DIR: checks the amd64 packages
# that packaging/build-packages made in PACKAGE_DIR, unpacked into a scratch
# root as dpkg would install them.
#   contents  what each package carries and needs
#   demo      the unpacked collector runs the demo with the unpacked plug-in,
#             found without a plugin key
#   manuals   the manual pages render without a warning and say what the
#             programs' --help and SOURCE_DIR's README say
#   unit      systemd-analyze verify finds nothing to say of the service's
#             unit, and its security check rates the unit's exposure 3.0
#             or less
#   status    the service's command on its packaged configuration, its paths
#             moved into the scratch root and its serial port a simulator's
#             pty, keeps the status file that `status` reads while it runs
#   service   the unit's command line, run as its user in the unit's
#             sandbox as far as it is made without systemd, polls, stores,
#             serves and writes where it may, with no system call its
#             filter refuses
# A check whose tools or privileges are missing here is skipped (status 77).
set -euo pipefail

CHECK="$1"
PACKAGES="$2"
SOURCE_DIR="$3"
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

skip() {
  echo "SKIPPED: $*"
  exit 77
}

MANUAL_PAGES=(man1/tmd-collector.1 man1/tmd-simulator.1 man5/tmd-collector.json.5)
UNIT="$ROOT/lib/systemd/system/kestrel-tmd-collector.service"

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
  for page in "${MANUAL_PAGES[@]}"; do
    gzip -t "$ROOT/usr/share/man/$page.gz" || fail "no manual page $page.gz"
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

# render PAGE: the page as man shows it on an 80-column terminal, in
# $SCRATCH/NAME.txt; a warning of man's or groff's fails.
render() {
  local name="${1##*/}" warnings
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$ROOT/usr/share/man/$1.gz" 2>&1 \
    >"$SCRATCH/$name.txt")" || fail "man -l $1: $warnings"
  [[ -z "$warnings" ]] || fail "man -l $1 warns: $warnings"
}

# section NAME FILE: section NAME of a rendered page, its spaces squeezed.
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$2" | tr -s ' ' | sed 's/^ //; /^$/d'
}

options_in() {
  grep -oE -- '--[a-z][a-z-]*' | sort -u
}

# The configuration's keys: the first column of the README's key tables.
readme_keys() {
  awk '/^<!-- man: (configuration|mqtt)-keys -->$/ { inside = 1 } /^<!-- man end -->$/ { inside = 0 }
    inside && /^\| `/ { split($0, cells, "`"); print cells[2] }' "$SOURCE_DIR/README.md"
}

check_manuals() {
  command -v man >/dev/null || skip "no man here"
  local page
  for page in "${MANUAL_PAGES[@]}"; do render "$page"; done
  local usage synopsis
  usage="$("$ROOT/usr/bin/tmd-collector" --help | sed 1d | tr -s ' ' | sed 's/^ //')"
  synopsis="$(section SYNOPSIS "$SCRATCH/tmd-collector.1.txt")"
  [[ "$synopsis" == "$usage" ]] ||
    fail "tmd-collector(1)'s synopsis is not its --help:"$'\n'"$synopsis"$'\n'"--help:"$'\n'"$usage"
  local help synopsis_options listed
  help="$("$ROOT/usr/bin/tmd-simulator" --help | options_in)"
  synopsis_options="$(section SYNOPSIS "$SCRATCH/tmd-simulator.1.txt" | options_in)"
  listed="$(section OPTIONS "$SCRATCH/tmd-simulator.1.txt" | options_in)"
  [[ "$synopsis_options" == "$help" && "$listed" == "$help" ]] ||
    fail "tmd-simulator(1)'s options differ from its --help: synopsis" $synopsis_options "; options" $listed "; --help" $help
  local keys key
  keys="$(readme_keys)"
  [[ "$(wc -l <<<"$keys")" -ge 30 ]] || fail "the README's key tables: $keys"
  for key in $keys; do
    awk -v term="       $key" 'index($0, term) == 1 && (length($0) == length(term) || substr($0, length(term) + 1, 1) == " ") { found = 1 }
      END { exit !found }' "$SCRATCH/tmd-collector.json.5.txt" || fail "tmd-collector.json(5) has no key $key"
  done
}

# verify checks that the command exists, so the copy it reads runs the
# unpacked one, and that the pages named by Documentation= are there: the
# unpacked ones.
check_unit() {
  command -v systemd-analyze >/dev/null || skip "no systemd-analyze here"
  mkdir "$SCRATCH/units"
  local unit="$SCRATCH/units/kestrel-tmd-collector.service"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$ROOT/usr/bin/|" "$UNIT" >"$unit"
  grep -q "^ExecStart=$ROOT/usr/bin/tmd-collector run " "$unit" || fail "the unit does not run tmd-collector run"
  local said status=0
  said="$(MANPATH="$ROOT/usr/share/man" systemd-analyze verify "$unit" 2>&1)" || status=$?
  [[ "$status" == 0 && -z "$said" ]] || fail "systemd-analyze verify (status $status): $said"
  local rating score
  rating="$(systemd-analyze security --offline=true "$UNIT" 2>&1 | grep '^→ Overall exposure level')" ||
    fail "systemd-analyze security gave no rating: $(systemd-analyze security --offline=true "$UNIT" 2>&1 | tail -5)"
  score="$(sed -n 's/.*: \([0-9][0-9.]*\) [A-Z].*/\1/p' <<<"$rating")"
  awk -v score="$score" 'BEGIN { exit !(score != "" && score + 0 <= 3.0) }' || fail "exposure above 3.0: $rating"
  echo "$rating"
}

# The system calls the unit's filter lets through: its allowed sets less
# its refused ones, each set expanded by systemd-analyze.
allowed_system_calls() {
  local allowed=() refused=() line
  while read -r line; do
    if [[ "$line" == "~"* ]]; then refused+=(${line#\~}); else allowed+=($line); fi
  done < <(sed -n 's/^SystemCallFilter=//p' "$UNIT")
  ((${#allowed[@]})) || fail "the unit has no SystemCallFilter="
  comm -23 <(expand_system_calls "${allowed[@]}") <(expand_system_calls "${refused[@]}")
}

expand_system_calls() {
  local name
  for name in "$@"; do
    if [[ "$name" == @* ]]; then
      expand_system_calls $(systemd-analyze syscall-filter "$name" | sed '1d; s/#.*//')
    else
      echo "$name"
    fi
  done | LC_ALL=C sort -u
}

# The service's paths as the unit names them, made in a mount namespace of
# the run's own: the unpacked /usr and the test's /etc over the system's,
# read-only like the rest (ProtectSystem=strict), but for the state and
# runtime directories, from $SCRATCH; empty homes (ProtectHome=yes), a
# /tmp of its own (PrivateTmp=yes), a /proc of its own processes alone
# (ProtectProc=invisible, ProcSubset=pid) and /sys read-only
# (ProtectKernelTunables=yes).
SANDBOX='
  set -e
  mount -t overlay overlay -o "lowerdir=$ROOT/usr:/usr" /usr
  mount -t overlay overlay -o "lowerdir=$SCRATCH/etc:$ROOT/etc:/etc" /etc
  mount -t overlay overlay -o "lowerdir=$SCRATCH/var-lib:/var/lib" /var/lib
  mount -t overlay overlay -o "lowerdir=$SCRATCH/run:/run" /run
  mount --bind "$SCRATCH/var-lib/kestrel-tmd" /var/lib/kestrel-tmd
  mount --bind "$SCRATCH/run/kestrel-tmd" /run/kestrel-tmd
  mount -o remount,bind,ro /
  mount -o remount,bind,ro /sys
  mount -t proc -o subset=pid,hidepid=invisible proc /proc
  for home in /home /root /run/user; do [ ! -d "$home" ] || mount -t tmpfs -o ro,mode=0755 tmpfs "$home"; done
  for tmp in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$tmp"; done
  cd /var/lib/kestrel-tmd
  exec setpriv --reuid="$SERVICE_UID" --regid="$SERVICE_UID" --groups="$SERVICE_GROUPS" \
    --inh-caps=-all --bounding-set=-all --no-new-privs -- \
    env -i PATH=/usr/bin:/bin sh -c "umask $SERVICE_UMASK && exec strace -f -c -o /dev/fd/3 $SERVICE_COMMAND"
'

# The packaged configuration as a site edits it: its serial line a pty of
# the simulator's, whose node is the serial ports' group's as a port's is,
# a TCP line beside it, the HTTP server on a free port; a fast cycle.
site_configuration() {
  local port_node="$1" tcp_port="$2"
  mkdir -p "$SCRATCH/etc/kestrel-tmd"
  sed -e "s|\"/dev/ttyS1\"|\"$port_node\"|" -e 's|"interval_s": 10|"interval_s": 0.2|' \
    -e '1s|^{$|{ "http": { "listen": "127.0.0.1:0" },|' \
    -e "s|\"lines\": \[|\"lines\": [ { \"tcp\": { \"host\": \"127.0.0.1\", \"port\": $tcp_port }, \"devices\": [ { \"data_id\": 103 } ] },|" \
    "$ROOT/etc/kestrel-tmd/collector.json" >"$SCRATCH/etc/kestrel-tmd/collector.json"
  grep -q "$port_node" "$SCRATCH/etc/kestrel-tmd/collector.json" || fail "the packaged configuration names no /dev/ttyS1"
  grep -q "\"port\": $tcp_port" "$SCRATCH/etc/kestrel-tmd/collector.json" || fail "the packaged configuration has no lines"
  grep -q '"http"' "$SCRATCH/etc/kestrel-tmd/collector.json" || fail "the packaged configuration is no Json object"
}

# scrape_metrics OUTPUT: once the run serves (it says so in run.out), its
# /metrics, read over bash's own TCP.
scrape_metrics() {
  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/.*http: serving on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$SCRATCH/run.out")"
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  [[ -n "$port" ]] || fail "the service's command serves no HTTP: $(cat "$SCRATCH/run.out")"
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&5
  cat <&5 >"$1"
  exec 5<&-
}

# start_simulator NAME ARGS...: waits until it serves; its output in
# $SCRATCH/NAME.out.
start_simulator() {
  local name="$1"
  shift
  "$ROOT/usr/bin/tmd-simulator" --hold "$@" >"$SCRATCH/$name.out" 2>&1 &
  STARTED+=($!)
  local tries
  for tries in $(seq 100); do
    grep -q "serving unit" "$SCRATCH/$name.out" && return
    sleep 0.05
  done
  fail "the simulator $name does not serve: $(cat "$SCRATCH/$name.out")"
}

# A user in the range DynamicUser= takes its users from; rounds enough
# for a scrape in the middle of the run.
SERVICE_UID=61184
ROUNDS=10

check_service() {
  [[ "$(id -u)" == 0 ]] || skip "the sandbox needs root"
  command -v strace >/dev/null || skip "no strace here"
  command -v systemd-analyze >/dev/null || skip "no systemd-analyze here"
  unshare --mount true 2>/dev/null || skip "no mount namespace here"
  ! getent passwd "$SERVICE_UID" >/dev/null || skip "user $SERVICE_UID exists here"
  [[ "$(unit_setting WorkingDirectory)" == "%S/kestrel-tmd" && "$(unit_setting StateDirectory)" == "kestrel-tmd kestrel-tmd/ini" &&
    "$(unit_setting RuntimeDirectory)" == kestrel-tmd ]] || fail "the unit's directories are not the ones made here"

  start_simulator rtu --rtu-pty "$SCRATCH/pty" --unit 1,2
  start_simulator tcp --tcp 127.0.0.1:0 --unit 1
  local port_node tcp_port
  port_node="$(readlink -f "$SCRATCH/pty")"
  chgrp dialout "$port_node"
  chmod 0660 "$port_node"
  tcp_port="$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$SCRATCH/tcp.out")"
  site_configuration "$port_node" "$tcp_port"

  # The directories as systemd makes them for the service's user.
  mkdir -p "$SCRATCH/var-lib/kestrel-tmd/ini" "$SCRATCH/run/kestrel-tmd"
  chown -R "$SERVICE_UID:$SERVICE_UID" "$SCRATCH/var-lib/kestrel-tmd" "$SCRATCH/run/kestrel-tmd"
  chmod 0700 "$SCRATCH/var-lib/kestrel-tmd"
  chmod 0755 "$SCRATCH/run/kestrel-tmd"
  install -m 0644 -o "$SERVICE_UID" "$ROOT/usr/share/doc/kestrel-tmd-plugin/examples/kestrel_tmd.yaml" \
    "$SCRATCH/var-lib/kestrel-tmd/ini/kestrel_tmd.yaml"
  install -m 0600 -o "$SERVICE_UID" /dev/null "$SCRATCH/system-calls"
  : >"$SCRATCH/run.out"

  local groups=() group
  for group in $(unit_setting SupplementaryGroups); do groups+=("$(getent group "$group" | cut -d: -f3)"); done
  ROOT="$ROOT" SCRATCH="$SCRATCH" SERVICE_UID="$SERVICE_UID" SERVICE_UMASK="$(unit_setting UMask)" \
    SERVICE_GROUPS="$(IFS=,; echo "${groups[*]}")" SERVICE_COMMAND="$(unit_setting ExecStart) --rounds $ROUNDS" \
    timeout 40 unshare --mount sh -c "$SANDBOX" 3>"$SCRATCH/system-calls" >"$SCRATCH/run.out" 2>&1 &
  local run=$! status=0
  STARTED+=("$run")
  scrape_metrics "$SCRATCH/metrics"
  wait "$run" || status=$?
  [[ "$status" == 0 ]] || fail "the service's command exited $status: $(cat "$SCRATCH/run.out")"
  grep -q '^tmd_build_info{version=' "$SCRATCH/metrics" || fail "no metrics from the service's command: $(cat "$SCRATCH/metrics")"
  ! grep -i "cannot\|refused\|failed\|not permitted\|denied" "$SCRATCH/run.out" ||
    fail "the service's command met a fault: $(cat "$SCRATCH/run.out")"

  # It polled every line, stored the rounds in its state directory and
  # kept what it made to its user.
  local data_id
  for data_id in 101 102 103; do
    [[ "$("$ROOT/usr/bin/tmd-collector" history --db "$SCRATCH/var-lib/kestrel-tmd/history.db" --data-id "$data_id" | wc -l)" == "$ROUNDS" ]] ||
      fail "data id $data_id has not $ROUNDS rounds in the state directory's history: $(cat "$SCRATCH/run.out")"
  done
  [[ -s "$SCRATCH/run/kestrel-tmd/driver.log" ]] || fail "no driver log in the runtime directory"
  local made
  made="$(find "$SCRATCH/var-lib/kestrel-tmd" "$SCRATCH/run/kestrel-tmd" -mindepth 1 -newer "$SCRATCH/system-calls" \
    \( ! -user "$SERVICE_UID" -o -perm /0077 \) -printf '%m %u %p\n')"
  [[ -z "$made" ]] || fail "files not the service user's alone: $made"

  local called refused
  called="$(awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $NF != "syscall" { print $NF }' "$SCRATCH/system-calls" | LC_ALL=C sort -u)"
  [[ "$(wc -l <<<"$called")" -ge 20 ]] || fail "strace recorded too few system calls: $(cat "$SCRATCH/system-calls")"
  refused="$(LC_ALL=C comm -23 <(echo "$called") <(allowed_system_calls))"
  [[ -z "$refused" ]] || fail "the unit's SystemCallFilter= refuses what the collector calls:" $refused
}

# The value of KEY= in the service's unit, its last setting.
unit_setting() {
  sed -n "s/^$1=//p" "$UNIT" | tail -1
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
  manuals) check_manuals ;;
  unit) check_unit ;;
  status) check_status ;;
  service) check_service ;;
  *) fail "unknown check $CHECK" ;;
esac
echo "passed: $CHECK"
