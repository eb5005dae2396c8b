#!/usr/bin/env bash
# The Debian package, built as the README says and checked as a user's
# system would take it:
#   deb_package_test.sh <build dir> <application id> <version>
# cpack -G DEB; lintian without errors; dpkg-deb --contents lists the
# bundle, the command, desktop entry, AppStream data, icons, manual page and
# Debian documents; the dependencies come from the linked libraries; the
# package unpacked into a temporary root runs `midivelmora --version`, and
# with a display the unpacked program starts, finds its engine library and
# pictures, and writes its screenshot.
set -uo pipefail
build=$1 id=$2 version=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvr-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# ---- build
rm -rf "$build/packages"
if ! (cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1); then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$build/packages/midivelmora_${version}-1_${arch}.deb
[ -f "$deb" ] || { ls "$build/packages"; echo "FAIL: no $deb"; exit 1; }
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# ---- lintian: no errors (warnings and notes are shown)
lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1
status=$?
grep -v "running with root privileges" "$scratch/lintian.log"
[ $status -eq 0 ] || fail "lintian reports errors"

# ---- fields: dependencies from the shared libraries
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc\\+\\+6 libgtk-3-0 libgtkmm-3.0-1v5 libasound2; do
  grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library"
done
# {fmt} is compiled in: its library's package name changes with each major
# version, so no one name is in both Debian 12 and 13.
grep -qE "(^|, )libfmt" <<<"$depends" && fail "Depends names a {fmt} library"
[ "$(dpkg-deb --field "$deb" Package)" = midivelmora ] || fail "the package is not named midivelmora"
[ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] || fail "the package version is not $version-1"

# ---- contents
contents=$(dpkg-deb --contents "$deb")
expect() {
  # A here-string: under pipefail, `echo | grep -q` can fail on the writer's SIGPIPE.
  grep -qE "$1" <<<"$contents" || fail "the package lacks $2"
}
expect ' \./usr/bin/midivelmora -> \.\./lib/midivelmora/midivelmora$' "the command link"
expect '^-rwxr-xr-x .* \./usr/lib/midivelmora/midivelmora$' "the launcher"
expect ' \./usr/lib/midivelmora/lib/libmidivelmora_app\.so$' "the UI module"
expect ' \./usr/lib/midivelmora/lib/qvr_core\.so$' "the engine library"
expect ' \./usr/lib/midivelmora/assets/promo/midi_velmora\.png$' "the pictures"
expect " \./usr/share/applications/$id\.desktop$" "the desktop entry"
expect " \./usr/share/metainfo/$id\.metainfo\.xml$" "the AppStream data"
for size in 16 22 24 32 48 64 128 256 512; do
  expect " \./usr/share/icons/hicolor/${size}x${size}/apps/$id\.png$" "the ${size}x${size} icon"
done
expect " \./usr/share/icons/hicolor/scalable/apps/$id\.svg$" "the scalable icon"
expect ' \./usr/share/man/man1/midivelmora\.1\.gz$' "the manual page"
expect ' \./usr/bin/midivelmora-capture -> \.\./lib/midivelmora/midivelmora-capture$' "the recorder's link"
expect '^-rwxr-xr-x .* \./usr/lib/midivelmora/midivelmora-capture$' "the recorder"
expect ' \./usr/share/man/man1/midivelmora-capture\.1\.gz$' "the recorder's manual page"
expect ' \./usr/share/doc/midivelmora/copyright$' "the copyright file"
expect ' \./usr/share/doc/midivelmora/changelog\.Debian\.gz$' "the changelog"
echo "$contents" | grep -vE ' \./usr/(bin|lib/midivelmora|share/(applications|metainfo|icons|man|doc))(/|$)' |
  grep -vE ' \./(usr/((share|lib)/)?)?$' | grep . && fail "files outside the expected places"

# ---- unpacked into a temporary root
root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
got=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/midivelmora" --version 2>&1)
status=$?
[ $status -eq 0 ] || fail "the unpacked midivelmora --version exits with $status: $got"
[ "$got" = "MIDI Velmora $version" ] || fail "the unpacked midivelmora --version prints '$got'"

got=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/midivelmora-capture" --version 2>&1)
[ "$got" = "midivelmora-capture (MIDI Velmora) $version" ] ||
  fail "the unpacked midivelmora-capture --version prints '$got'"
# Its engine library is found beside it: without a sequencer it says there is no port.
got=$(env -u DISPLAY "$root/usr/bin/midivelmora-capture" --count 1 2>&1)
grep -q "cannot load the engine library" <<<"$got" && fail "the unpacked recorder finds no engine: $got"

if [ -n "${DISPLAY:-}" ]; then
  home=$scratch/home
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state LANG=C.UTF-8 \
    QVR_SCREENSHOT_DIR=$home/shots QVR_SCREENSHOT_SETTLE_MS=300 \
    "$root/usr/bin/midivelmora" >"$home/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 150); do
    [ -f "$home/shots/main.png" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
  done
  sleep 0.5
  log=$home/state/midivelmora/logs/app.log
  if [ -f "$home/shots/main.png" ]; then
    grep -q "engine library initialized" "$log" || fail "the unpacked program did not load its engine"
    grep -q "ERROR" "$log" && fail "the unpacked program logged errors: $(grep ERROR "$log")"
  else
    fail "the unpacked program did not start: $(cat "$home/out.log" "$log" 2>/dev/null | tail -20)"
  fi
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
else
  echo "no display: the unpacked program is not started"
fi

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: $deb"
