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
#             unit
# A check whose tools or privileges are missing here is skipped (status 77).
set -euo pipefail

CHECK="$1"
PACKAGES="$2"
SOURCE_DIR="$3"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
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
  for needed in libmodbus5 libsqlite3-0 libjsoncpp25 libyaml-cpp "kestrel-tmd-plugin (= $version)"; do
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
}

case "$CHECK" in
  contents) check_contents ;;
  demo) check_demo ;;
  manuals) check_manuals ;;
  unit) check_unit ;;
  *) fail "unknown check $CHECK" ;;
esac
echo "passed: $CHECK"
