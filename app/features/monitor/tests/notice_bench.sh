#!/usr/bin/env bash
# The whole application against the real sequencer, showing the Monitor with
# 14:0 ("Midi Through") connected, for each bundle named (the build of this
# tree by default; give others to compare builds in one boot):
#   1. idle for 10 s (no traffic): context switches of all its threads and
#      CPU time, beside gmidimonitor (ALSA mode, 14:0 connected) in the same
#      boot;
#   2. a new port: a client with a readable port starts, five times; the time
#      from its creation (the sequencer announces it then) to the engine's log
#      line "connect_input: OK ... port=<it>" (the automatic connection, which
#      the Devices panel shows at once); log times are to the millisecond.
# Prints figures; never fails on timing. Run in the VM rig under Xvfb:
#   bash tools/vm/seqvm.sh xvfb-run -a -s "-screen 0 1920x1200x24" \
#     bash app/features/monitor/tests/notice_bench.sh [BUNDLE_DIR...]
set -u
ROOT=$(cd "$(dirname "$0")/../../../.." && pwd)
[ $# -gt 0 ] || set -- "$ROOT/build/bundle"
WORK=$(mktemp -d /tmp/qvr-noticebench-XXXXXX)
HZ=$(getconf CLK_TCK)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

[ -e /dev/snd/seq ] || { echo "notice bench: no ALSA sequencer (run in the VM rig)"; exit 0; }
[ -n "${DISPLAY:-}" ] || { echo "notice bench: no display (run under xvfb-run)"; exit 0; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() {  # every thread's voluntary + involuntary context switches
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'
}
idle() {  # name pid
  local c0 t0 c1 t1
  c0=$(switches "$2"); t0=$(cpu_ticks "$2")
  sleep 10
  c1=$(switches "$2"); t1=$(cpu_ticks "$2")
  echo "$1: idle 10 s: $((c1 - c0)) context switches, $((t1 - t0)) CPU ticks ($HZ a second)"
}

# A client "Late Port" with one readable port; prints "client:port ms" (its
# creation, real-time clock) and stays for the seconds given (each start is a
# client of its own while the earlier ones stay: the sequencer would give a
# new client the number of one that left).
cat > "$WORK/late.c" <<'EOF'
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  snd_seq_t* seq;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return 1;
  snd_seq_set_client_name(seq, "Late Port");
  int port = snd_seq_create_simple_port(seq, "Late Port", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  printf("%d:%d %.3f\n", snd_seq_client_id(seq), port, ts.tv_sec * 1e3 + ts.tv_nsec / 1e6);
  fflush(stdout);
  sleep((unsigned)atoi(argv[1]));
  snd_seq_close(seq);
  return 0;
}
EOF
cc -O2 -o "$WORK/late" "$WORK/late.c" -lasound || { echo "notice bench: cannot build the port helper"; exit 0; }

# The milliseconds since the epoch of the engine log line that connected PORT.
connected_ms() {  # log port
  grep -a "connect_input: OK .*port=$2\$" "$1" | tail -1 |
    awk '{ split($1, d, "-"); split(substr($2, 1, 12), t, ":");
           cmd = "date -u -d \"" $1 " " substr($2, 1, 8) "\" +%s"; cmd | getline s; close(cmd);
           printf "%.3f", s * 1000 + (t[3] - int(t[3])) * 1000 }'
}

n=0
for BUNDLE in "$@"; do
  n=$((n + 1))
  export HOME=$WORK/home$n XDG_CONFIG_HOME=$WORK/config$n XDG_STATE_HOME=$WORK/state$n
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/midivelmora"
  echo '{"version": 2, "autoConnectInputs": true, "language": "en"}' > "$XDG_CONFIG_HOME/midivelmora/prefs.json"
  LOG=$XDG_STATE_HOME/midivelmora/logs/app.log
  "$BUNDLE/midivelmora" --panel=1 >"$WORK/app$n.out" 2>&1 &
  APP=$!
  PIDS+=("$APP")
  for _ in $(seq 1 240); do
    grep -q "connect_input: OK.*14:0" "$LOG" 2>/dev/null && break
    sleep 0.5
  done
  grep -q "connect_input: OK.*14:0" "$LOG" 2>/dev/null || { echo "$BUNDLE: 14:0 was not connected"; continue; }
  sleep "${QVR_BENCH_SETTLE:-15}"
  idle "application $BUNDLE" "$APP"
  lat=()
  helpers=()
  for i in 1 2 3 4 5; do
    "$WORK/late" 30 > "$WORK/late$n.$i" &
    helpers+=("$!")
    PIDS+=("$!")
    for _ in $(seq 1 100); do [ -s "$WORK/late$n.$i" ] && break; sleep 0.02; done
    read -r id created < "$WORK/late$n.$i"
    got=""
    for _ in $(seq 1 100); do
      got=$(connected_ms "$LOG" "$id")
      [ -n "$got" ] && break
      sleep 0.05
    done
    if [ -n "$got" ]; then
      lat+=("$(awk -v a="$got" -v b="$created" 'BEGIN { printf "%.0f", a - b }')")
    else
      lat+=("none(5s)")
    fi
    sleep 1
  done
  kill "${helpers[@]}" 2>/dev/null
  echo "application $BUNDLE: new port -> connected (ms, 5 starts): ${lat[*]}"
  kill "$APP"; wait "$APP" 2>/dev/null
done

if ! command -v gmidimonitor >/dev/null; then
  apt-get install -y --no-install-recommends gmidimonitor >/dev/null 2>&1 || true
fi
if command -v gmidimonitor >/dev/null; then
  gmidimonitor --alsa >"$WORK/gmidi.out" 2>&1 &
  GM=$!
  PIDS+=("$GM")
  port=""
  for _ in $(seq 1 120); do
    port=$(aconnect -o | awk -F'[ :]+' '/^client/ && tolower($0) ~ /midi monitor|gmidimonitor/ {print $2; exit}')
    [ -n "$port" ] && break
    sleep 0.5
  done
  if [ -n "$port" ]; then
    aconnect 14:0 "$port:0"
    sleep "${QVR_BENCH_SETTLE:-15}"
    idle gmidimonitor "$GM"
  else
    echo "gmidimonitor: its port did not appear"
  fi
else
  echo "gmidimonitor: not installed, no comparison"
fi
