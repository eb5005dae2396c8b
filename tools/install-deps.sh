#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: packages already present are skipped by apt-get.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # engine
  libasound2-dev
  # UI
  libgtkmm-3.0-dev nlohmann-json3-dev libfmt-dev
  # fonts for every UI language
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk
  # tests
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev llvm-14
  xvfb xauth xdotool x11-utils imagemagick dbus-x11
  # real sequencer rig
  qemu-system-x86 linux-image-amd64 busybox-static alsa-utils kmod cpio
  # an independent receiver that times events by the sequencer's own stamps
  python3-rtmidi
  # the sequencer's neighbours the seq tests run beside: the media server with
  # its session manager (and its sequencer bridge), the JACK bridge on JACK's
  # dummy driver, and the network bridge (run without its window)
  pipewire wireplumber pipewire-bin libspa-0.2-modules a2jmidid jackd2 qmidinet
  # the network bridges run in network namespaces of their own
  iproute2
  # accessibility-bus test (the Japanese run needs the ja_JP.UTF-8 locale)
  at-spi2-core python3-pyatspi dbus-daemon locales
  # capture tests: Standard MIDI Files read back
  python3-mido
  # desktop files, Debian package, manual page
  desktop-file-utils appstream librsvg2-bin dpkg-dev file lintian man-db groff-base
  bsdextrautils
  # the package installed into a minimal root of the next Debian release
  debootstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Locales the tests start the application in (besides C.UTF-8, always there).
for loc in ja_JP.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qix "${loc%%.*}.utf8"; then
    echo "install-deps: generating the locale $loc"
    grep -qx "$loc UTF-8" /etc/locale.gen 2>/dev/null || echo "$loc UTF-8" >>/etc/locale.gen
    locale-gen "$loc" >/dev/null
  fi
done
