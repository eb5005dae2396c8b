#!/usr/bin/env bash
# seqvm.sh <command> [args...]
#
# Runs one command against a real ALSA sequencer: boots the installed Debian
# kernel in qemu (software emulation), loads snd-seq + snd-seq-dummy (client
# 14 "Midi Through"), mounts this machine's root filesystem over 9p, chroots
# into it and runs the command as root in the caller's current directory.
# The command's output streams back; the exit status is the command's.
#
# Environment:
#   QVR_SEQVM_TIMEOUT   global limit in seconds for boot + command (default 2400);
#                       qemu is killed when it passes and the script fails (124)
#   QVR_SEQVM_MEM       guest memory (default 4G)
#   QVR_SEQVM_SMP       guest processors (default 2)
#   QVR_SEQVM_NO_SEQ    1: the command starts with the sequencer's modules
#                       unloaded (no /dev/snd/seq); `modprobe snd-seq-dummy`
#                       in the VM loads them again (default 0)
#   QVR_SEQVM_CACHE     where the initramfs is cached (default /var/tmp/qvr-seqvm)
#   QVR_SEQ_REQUIRED=1  no qemu or kernel is a failure (exit 1) instead of a skip
#   QVR_*, GTEST_*, CTEST_*, ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS, VERBOSE
#                       are passed on to the command
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

TIMEOUT=${QVR_SEQVM_TIMEOUT:-2400}
MEM=${QVR_SEQVM_MEM:-4G}
SMP=${QVR_SEQVM_SMP:-2}
CACHE=${QVR_SEQVM_CACHE:-/var/tmp/qvr-seqvm}

skip() {
  local bar="################################################################################"
  echo "$bar" >&2
  echo "##  SEQ TESTS SKIPPED: $*" >&2
  echo "##  no real ALSA sequencer could be started: no seq test was run" >&2
  echo "$bar" >&2
  if [ "${QVR_SEQ_REQUIRED:-0}" = 1 ]; then exit 1; fi
  exit 0
}

QEMU=$(command -v qemu-system-x86_64 || true)
[ -n "$QEMU" ] || skip "qemu-system-x86_64 not found (package qemu-system-x86)"
BUSYBOX=$(command -v busybox || true)
[ -n "$BUSYBOX" ] || skip "busybox not found (package busybox-static)"
if ! file -L "$BUSYBOX" 2>/dev/null | grep -q 'statically linked'; then
  [ -x /bin/busybox ] && BUSYBOX=/bin/busybox
fi
command -v modprobe >/dev/null || skip "modprobe not found (package kmod)"
command -v cpio >/dev/null || skip "cpio not found (package cpio)"

# The newest installed kernel whose modules are present and readable.
KVER=""
KERNEL=""
for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  v=${k#/boot/vmlinuz-}
  if [ -r "$k" ] && [ -d "/lib/modules/$v/kernel/sound/core/seq" ]; then
    KVER=$v
    KERNEL=$k
    break
  fi
done
[ -n "$KERNEL" ] || skip "no readable /boot/vmlinuz-* with sequencer modules (package linux-image-amd64)"

CWD=$(pwd -P)
case "$CWD/" in
  /tmp/* | /run/* | /dev/* | /proc/* | /sys/*)
    echo "seqvm: the current directory $CWD is not visible inside the VM (fresh /tmp, /run, /dev there)" >&2
    exit 2
    ;;
esac

mkdir -p "$CACHE/jobs"

# ---- initramfs: busybox, the virtio/9p/console and sequencer modules, /init.
MODULES=(virtio_pci virtio_console 9pnet_virtio 9p snd-hrtimer snd-seq-dummy)

read -r -d '' INIT <<'EOF' || true
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
fail() { echo "seqvm-init: $*"; [ -e /dev/hvc0 ] && echo "seqvm-init: $*" >/dev/hvc0; poweroff -f; }
while read -r m; do
  insmod "/modules/$m" || fail "insmod $m failed"
done </modules.order
job=$(sed -n 's/.*qvr\.job=\([^ ]*\).*/\1/p' /proc/cmdline)
i=0
while [ ! -e /dev/hvc0 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
exec 3<>/dev/hvc0
stty raw -echo <&3 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,access=client hostroot /newroot \
  || fail "cannot mount the host root over 9p"
[ -c /dev/snd/seq ] || fail "no /dev/snd/seq after loading the sequencer modules"
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mkdir -p /newroot/tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp/.X11-unix
ip link set lo up 2>/dev/null
hostname seqvm
chroot /newroot /bin/bash "$job/inner.sh" </dev/null >&3 2>&3
echo $? >"/newroot$job/rc.tmp" && mv "/newroot$job/rc.tmp" "/newroot$job/rc"
sync
poweroff -f
EOF

MODLIST=$(for m in "${MODULES[@]}"; do modprobe -S "$KVER" --show-depends "$m"; done \
  | awk '$1 == "insmod" { print $2 }' | awk '!seen[$0]++')
[ -n "$MODLIST" ] || skip "modules for kernel $KVER not found"
KEY=$( (echo "$KVER"; stat -c '%Y %s' "$KERNEL" "$BUSYBOX"; echo "$MODLIST"; echo "$INIT") \
  | sha256sum | cut -c1-16)
INITRD="$CACHE/initrd-$KVER-$KEY.cpio.gz"

build_initrd() {
  local dir
  dir=$(mktemp -d "$CACHE/initrd.XXXXXX")
  mkdir -p "$dir/bin" "$dir/modules"
  cp "$BUSYBOX" "$dir/bin/busybox"
  : >"$dir/modules.order"
  local m base
  while read -r m; do
    [ -n "$m" ] || continue
    base=$(basename "$m")
    case "$base" in
      *.ko.xz) xz -dc "$m" >"$dir/modules/${base%.xz}"; base=${base%.xz} ;;
      *.ko.zst) zstd -qdc "$m" >"$dir/modules/${base%.zst}"; base=${base%.zst} ;;
      *) cp "$m" "$dir/modules/$base" ;;
    esac
    echo "$base" >>"$dir/modules.order"
  done <<<"$MODLIST"
  printf '%s\n' "$INIT" >"$dir/init"
  chmod 755 "$dir/init"
  (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$INITRD.tmp"
  mv "$INITRD.tmp" "$INITRD"
  rm -rf "$dir"
}

(
  flock 9
  if [ ! -s "$INITRD" ]; then
    rm -f "$CACHE"/initrd-*.cpio.gz
    build_initrd
  fi
) 9>"$CACHE/.lock"

# ---- the job: a script run by the host's shell inside the chroot.
JOB=$(mktemp -d "$CACHE/jobs/job.XXXXXX")
QEMU_PID=""
cleanup() {
  if [ -n "$QEMU_PID" ] && kill -0 "$QEMU_PID" 2>/dev/null; then
    kill -KILL "$QEMU_PID" 2>/dev/null || true
  fi
  rm -rf "$JOB"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

{
  echo "#!/bin/bash"
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  echo "export HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM=dumb"
  echo "export QVR_IN_SEQVM=1"
  while IFS='=' read -r name _; do
    case "$name" in
      QVR_SEQVM_* | QVR_SEQ_REQUIRED) ;;
      QVR_* | GTEST_* | CTEST_* | ASAN_OPTIONS | UBSAN_OPTIONS | TSAN_OPTIONS | VERBOSE)
        printf 'export %s=%q\n' "$name" "${!name}"
        ;;
    esac
  done < <(env)
  if [ "${QVR_SEQVM_NO_SEQ:-0}" = 1 ]; then
    echo 'modprobe -r snd-seq-dummy && [ ! -e /dev/snd/seq ] || { echo "seqvm: could not unload the sequencer" >&2; exit 125; }'
  fi
  printf 'cd %q || exit 125\n' "$CWD"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$JOB/inner.sh"

# As root, files written in the VM keep their owners; otherwise qemu can
# only write as the calling user.
SECURITY=passthrough
[ "$(id -u)" = 0 ] || SECURITY=none

echo "seqvm: booting $KVER (qemu, ${SMP} cpu, $MEM, limit ${TIMEOUT}s) to run: $*" >&2
START=$SECONDS
"$QEMU" \
  -nodefaults -no-user-config -no-reboot \
  -machine pc -accel tcg,thread=multi -cpu max -smp "$SMP" -m "$MEM" \
  -display none -monitor none \
  -kernel "$KERNEL" -initrd "$INITRD" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init qvr.job=$JOB" \
  -serial "file:$JOB/console.log" \
  -device virtio-serial-pci -chardev stdio,id=out,signal=off -device virtconsole,chardev=out \
  -virtfs "local,path=/,mount_tag=hostroot,security_model=$SECURITY,multidevs=remap" \
  </dev/null &
QEMU_PID=$!

timed_out=0
while kill -0 "$QEMU_PID" 2>/dev/null; do
  if [ $((SECONDS - START)) -ge "$TIMEOUT" ]; then
    timed_out=1
    kill -TERM "$QEMU_PID" 2>/dev/null || true
    sleep 5
    kill -KILL "$QEMU_PID" 2>/dev/null || true
    break
  fi
  sleep 1
done
wait "$QEMU_PID" 2>/dev/null || true
QEMU_PID=""

if [ "$timed_out" = 1 ]; then
  echo "seqvm: FAILED: time limit of ${TIMEOUT}s reached; qemu killed" >&2
  exit 124
fi
if [ ! -f "$JOB/rc" ]; then
  echo "seqvm: FAILED: the VM ended without an exit status; kernel console:" >&2
  tail -n 40 "$JOB/console.log" >&2 || true
  exit 125
fi
rc=$(cat "$JOB/rc")
echo "seqvm: command exited with $rc after $((SECONDS - START)) s" >&2
exit "$rc"
