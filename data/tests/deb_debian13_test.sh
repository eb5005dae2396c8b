#!/usr/bin/env bash
# The Debian package installed as a user of Debian 13 would install it:
#   deb_debian13_test.sh <build dir> <version>
# The package (made by deb_package_test.sh in <build dir>/packages) goes into
# a copy of a minimal Debian 13 root (debootstrap --variant=minbase trixie,
# from the archive this machine's apt uses) with `apt-get install ./<deb>`;
# there `midivelmora --version` runs and, with a display, the program starts
# and writes its screenshot.
# The root is kept in QVR_DEBIAN13_ROOT_CACHE (default
# /var/cache/midivelmora-tests/debian13) and made again when it is missing,
# incomplete or a month old. When the archive cannot be reached the test
# prints "SKIPPED: no Debian 13 root (<reason>)" and passes.
# Every mount is made in a private mount namespace of its own (unshare), so
# none outlives the test, however the test ends.
set -uo pipefail

suite=trixie
cache=${QVR_DEBIAN13_ROOT_CACHE:-/var/cache/midivelmora-tests/debian13}
chroot_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

fail() {
  echo "FAIL: $*"
  exit 1
}
# Mount points at or below a directory, as this process's namespace sees them.
mounts_under() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo
}
# rm -rf, refused while anything is mounted below the directory.
remove_tree() {
  [ -e "$1" ] || return 0
  if [ -n "$(mounts_under "$1")" ]; then
    echo "FAIL: still mounted below $1, not removed:"
    mounts_under "$1"
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# ---- inside the private mount namespace: install and start
if [ "${1:-}" = --in-namespace ]; then
  root=$2 deb_name=$3 version=$4
  # Mount points are listed in reverse order so that nested ones go first.
  unmount_all() {
    local point
    for point in $(mounts_under "$root" | sort -r); do
      umount "$point" || umount -l "$point"
    done
  }
  trap unmount_all EXIT
  mount -t proc proc "$root/proc" || fail "mount proc in the root"
  # apt writes its terminal log through a pseudo-terminal.
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" || fail "mount devpts"
  in_root() {
    chroot "$root" env -i PATH=$chroot_path HOME=/root LANG=C.UTF-8 "$@"
  }

  start=$SECONDS
  in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y ./$deb_name" \
    >"$root/../install.log" 2>&1
  status=$?
  grep -E "newly installed|^Need to get|^Fetched" "$root/../install.log"
  echo "apt-get install ./$deb_name: $((SECONDS - start)) s"
  if [ $status -ne 0 ]; then
    tail -30 "$root/../install.log"
    fail "apt-get install ./$deb_name exits with $status in the Debian 13 root"
  fi
  in_root dpkg-query -W -f='${Status}\n' midivelmora | grep -qx "install ok installed" ||
    fail "midivelmora is not installed in the root"

  got=$(in_root midivelmora --version 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "midivelmora --version exits with $status in the root: $got"
  [ "$got" = "MIDI Velmora $version" ] || fail "midivelmora --version prints '$got' in the root"
  echo "in the root: $got"

  if [ -z "${DISPLAY:-}" ]; then
    echo "no display: the installed program is not started"
    exit 0
  fi
  # The display's socket and its cookie, shared into the root.
  mkdir -p "$root/tmp/.X11-unix"
  if [ -d /tmp/.X11-unix ]; then
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" || fail "bind-mount /tmp/.X11-unix"
  fi
  xauth_env=()
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$root/tmp/xauthority"
    xauth_env=(XAUTHORITY=/tmp/xauthority)
  fi
  home=/tmp/home
  mkdir -p "$root$home"
  # chroot and env exec the program: $! is its process.
  chroot "$root" env -i PATH=$chroot_path LANG=C.UTF-8 DISPLAY="$DISPLAY" "${xauth_env[@]}" \
    HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state \
    QVR_SCREENSHOT_DIR=$home/shots QVR_SCREENSHOT_SETTLE_MS=300 \
    midivelmora >"$root$home/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 150); do
    [ -f "$root$home/shots/main.png" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
  done
  sleep 0.5
  log=$root$home/state/midivelmora/logs/app.log
  failures=0
  if [ -f "$root$home/shots/main.png" ]; then
    echo "in the root: the program started and wrote its screenshot ($(stat -c %s \
      "$root$home/shots/main.png") bytes)"
    grep -q "engine library initialized" "$log" ||
      { echo "FAIL: the installed program did not load its engine"; failures=1; }
    if grep -q "ERROR" "$log"; then
      echo "FAIL: the installed program logged errors: $(grep ERROR "$log")"
      failures=1
    fi
  else
    echo "FAIL: the installed program did not start: $(cat "$root$home/out.log" "$log" 2>/dev/null |
      tail -20)"
    failures=1
  fi
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null
  exit $failures
fi

# ---- outside: the package, the archive, the kept root
build=$1 version=$2
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mount)"
for tool in debootstrap chroot unshare flock; do
  command -v $tool >/dev/null || fail "$tool is missing (tools/install-deps.sh installs it)"
done
arch=$(dpkg --print-architecture)
deb_name=midivelmora_${version}-1_${arch}.deb
deb=$build/packages/$deb_name
[ -f "$deb" ] || fail "no $deb (deb_package_test.sh makes it)"

# The archive: the one this machine's apt takes its release from.
mirror=${QVR_DEBIAN_MIRROR:-$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Identifier: Packages' 2>/dev/null | awk '$3 == "main" && $2 !~ /-/ { print $1; exit }')}
mirror=${mirror:-http://deb.debian.org/debian/}
mirror=${mirror%/}
echo "archive: $mirror ($suite)"

mkdir -p "$cache" || fail "cannot make $cache"
exec 9>"$cache/lock"
flock -w 600 9 || fail "$cache/lock is held for more than 10 minutes"

probe=$(mktemp -d "$cache/probe-XXXXXX")
if ! /usr/lib/apt/apt-helper -o Acquire::http::Timeout=20 -o Acquire::Retries=1 \
     download-file "$mirror/dists/$suite/InRelease" "$probe/InRelease" >"$probe/log" 2>&1; then
  # apt prints the cause on the line below "Err:".
  reason=$(grep -A1 '^Err:' "$probe/log" | sed -n '2s/^ *//p')
  reason=${reason:-$(grep -m1 '^E:' "$probe/log")}
  rm -rf "$probe"
  # An archive that answers but has no Debian 13 is not a missing network.
  if grep -qE '^[0-9]{3} ' <<<"$reason"; then
    fail "the archive $mirror has no $suite: $reason"
  fi
  echo "SKIPPED: no Debian 13 root (the archive $mirror cannot be reached: ${reason:-no answer})"
  exit 0
fi
rm -rf "$probe"

# Runs killed before their cleanup leave their copies: removed here.
for stale in "$cache"/run-*; do
  [ -d "$stale" ] || continue
  flock -n "$stale/lock" true 2>/dev/null && { remove_tree "$stale" || exit 1; }
done

root_valid() {
  [ -f "$cache/complete" ] && [ "$(cat "$cache/complete")" = "$suite $arch $mirror" ] &&
    [ -n "$(find "$cache/complete" -mtime -30)" ] &&
    grep -qx 'VERSION_CODENAME=trixie' "$cache/root/etc/os-release" 2>/dev/null &&
    [ -x "$cache/root/usr/bin/apt-get" ] && [ -x "$cache/root/usr/bin/dpkg" ] &&
    [ -c "$cache/root/dev/null" ] &&
    [ -z "$(chroot "$cache/root" dpkg --audit 2>&1)" ]
}
if root_valid; then
  echo "Debian 13 root: kept in $cache/root (made $(date -r "$cache/complete" -u '+%F %H:%M UTC'))"
else
  rm -f "$cache/complete"
  remove_tree "$cache/root" && remove_tree "$cache/root.new" || exit 1
  start=$SECONDS
  if ! debootstrap --variant=minbase "$suite" "$cache/root.new" "$mirror" \
       >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log"
    fail "debootstrap --variant=minbase $suite from $mirror (log: $cache/debootstrap.log)"
  fi
  mv "$cache/root.new" "$cache/root"
  echo "$suite $arch $mirror" >"$cache/complete"
  echo "Debian 13 root: made in $cache/root by debootstrap in $((SECONDS - start)) s"
  root_valid || fail "the new root in $cache/root is not a complete Debian 13 system"
fi

# A copy for this run: the kept root stays as debootstrap made it.
run=$(mktemp -d "$cache/run-XXXXXX")
exec 8>"$run/lock"
flock 8
cleanup() {
  remove_tree "$run"
}
trap cleanup EXIT
start=$SECONDS
cp -a --reflink=auto "$cache/root" "$run/root" || fail "copying the kept root"
flock -u 9
echo "copy of the root: $((SECONDS - start)) s"
root=$run/root
# No daemon starts inside the root; dpkg skips its fsyncs (a throwaway root).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/qvr-unsafe-io"
cp "$deb" "$root/tmp/$deb_name" && chmod 644 "$root/tmp/$deb_name"

start=$SECONDS
if ! chroot "$root" env -i PATH=$chroot_path apt-get update >"$run/update.log" 2>&1; then
  cat "$run/update.log"
  fail "apt-get update in the Debian 13 root"
fi
echo "apt-get update in the root: $((SECONDS - start)) s"

unshare --mount --propagation private bash "$0" --in-namespace "$root" "$deb_name" "$version"
status=$?
[ -z "$(mounts_under "$run")" ] || fail "mounts left below $run: $(mounts_under "$run")"
[ $status -eq 0 ] || exit 1
echo "ok: $deb_name installs and starts on Debian 13"
