#!/usr/bin/env bash
# The desktop-facing files of a build, checked with the desktop's own tools:
#   desktop_files_test.sh <build dir> <source dir> <application id> <version>
# - the desktop entry passes desktop-file-validate, the AppStream data
#   appstreamcli validate --no-net; both name the application id, as the
#   icons do, in every size;
# - `midivelmora --help` and `--version` answer without a display; the help
#   lists every option the UI module reads and every environment variable the
#   program reads, and the manual page (clean for man --warnings) lists the
#   same.
set -uo pipefail
build=$1 source=$2 id=$3 version=$4
data=$build/data
launcher=$build/bundle/midivelmora
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- desktop entry and AppStream data
desktop=$data/$id.desktop
metainfo=$data/$id.metainfo.xml
[ -f "$desktop" ] || fail "no desktop entry $desktop"
[ -f "$metainfo" ] || fail "no AppStream data $metainfo"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate reports: $out"
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's icon is not $id"
grep -qx "StartupWMClass=$id" "$desktop" || fail "the desktop entry's window class is not $id"
grep -qx "Exec=midivelmora" "$desktop" || fail "the desktop entry does not start midivelmora"
grep -q "<id>$id</id>" "$metainfo" || fail "the AppStream id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the AppStream data does not launch $id.desktop"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the AppStream release is not $version"

# ---- icons: every size is a PNG of that size, plus the scalable picture
icons=$build/bundle/share/icons/hicolor
for size in 16 22 24 32 48 64 128 256 512; do
  png=$icons/${size}x${size}/apps/$id.png
  if [ ! -f "$png" ]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png is $(file -b "$png")"
done
grep -q "<svg" "$icons/scalable/apps/$id.svg" 2>/dev/null || fail "no scalable icon"

# ---- command line, without a display
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --help 2>&1)
status=$?
[ $status -eq 0 ] || fail "--help exits with $status: $help"
# Here-strings, not `echo … | grep -q`: under pipefail an early-exiting grep
# can fail the pipeline with the writer's SIGPIPE.
[[ "${help%%$'\n'*}" == "Usage: midivelmora"* ]] || fail "--help does not begin with the usage: ${help:0:200}"
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" -h 2>&1)" = "$help" ] || fail "-h differs from --help"
got=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" --lang=de --version 2>&1)
status=$?
[ $status -eq 0 ] || fail "--version exits with $status"
[ "$got" = "MIDI Velmora $version" ] || fail "--version prints '$got'"
# The version the UI shows (About tab, support report) is the same.
grep -q "kAppVersion = \"$version\"" "$source/app/core/support_report.h" ||
  fail "the UI's kAppVersion is not $version"

# Every option the UI module reads: the literals of its start-up code.
options=$(grep -ohE '"--[a-z-]+(=[a-z]+)?' "$source/app/main/startup.cpp" | tr -d '"' | sort -u)
for name in $(grep -ohE 'launchArg\(args, "[a-z-]+"\)' "$source/app/main/startup.cpp" |
              sed -E 's/.*"([a-z-]+)".*/\1/' | sort -u); do
  options+=$'\n'"--$name="
done
for option in --window=keyboard --open-settings --open-keyboard --panel= --ui-mode= --theme= --lang=; do
  grep -qxF -- "$option" <<<"$options" || fail "the start-up code no longer reads $option"
done
# Every environment variable the program reads (the D-Bus address is the
# desktop session's, not a setting).
variables=$(grep -rohE 'getenv\("[A-Z_]+"\)' "$source/app" "$source/service/src" "$source/launcher" \
              --include=*.cpp --include=*.c --exclude-dir=tests | sed -E 's/.*"([A-Z_]+)".*/\1/' | sort -u)
variables+=$'\n'"$(grep -ohE 'env\("[A-Z_]+"\)' "$source/service/src/logging.cpp" |
                   sed -E 's/.*"([A-Z_]+)".*/\1/')"
variables+=$'\n'"LANGUAGE LC_ALL LC_MESSAGES LANG"
man=$(MANWIDTH=100 man -E UTF-8 -l "$data/midivelmora.1" 2>&1 | col -b)
for option in $(echo "$options" | sort -u); do
  word=${option%%=*}
  case $option in --window=keyboard) word=$option ;; esac
  grep -qF -- "$word" <<<"$help" || fail "--help does not list $word"
  grep -qF -- "$word" <<<"$man" || fail "the manual page does not list $word"
done
for variable in $(echo "$variables" | tr ' ' '\n' | sort -u); do
  [ "$variable" = DBUS_SESSION_BUS_ADDRESS ] && continue
  grep -qw -- "$variable" <<<"$help" || fail "--help does not list the variable $variable"
  grep -qw -- "$variable" <<<"$man" || fail "the manual page does not list the variable $variable"
done
for word in -h --help --version; do
  grep -qF -- "$word" <<<"$help" || fail "--help does not list $word"
  grep -qF -- "$word" <<<"$man" || fail "the manual page does not list $word"
done

# ---- manual page: formats without a warning; the compressed copy is the same
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
             "$data/midivelmora.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
cmp -s <(gzip -dc "$data/midivelmora.1.gz") "$data/midivelmora.1" ||
  fail "midivelmora.1.gz is not the manual page"
grep -q "MIDI Velmora $version" <<<"$man" || fail "the manual page does not name version $version"

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "ok: desktop entry, AppStream data, icons, --help, --version, manual page"
