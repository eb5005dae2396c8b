#!/usr/bin/env bash
# The whole application against the real sequencer, on the traffic aplaymidi
# plays into 14:0 ("Midi Through"), showing the Monitor:
#   1. CPU time per 10 000 events taken in, beside gmidimonitor (ALSA mode)
#      on the same traffic in the same boot: 1 000 events at 100/s (the first
#      traffic after start: rows, fonts and code drawn and run for the first
#      time, which costs much under emulation), 10 000 at 1 000/s twice, and
#      100 000 at 10 000/s. "Taken in" is what entered the program's input
#      pools in the sequencer (/proc/asound/seq/clients); what found a pool
#      full is lost to it and shown beside;
#   2. events the Monitor missed at 10 000 events/s for 10 s (its log has one
#      line per gap);
#   3. resident memory while 1 000 events/s run for MINUTES minutes.
# Prints figures; never fails on timing. Run in the VM rig under Xvfb:
#   bash tools/vm/seqvm.sh xvfb-run -a -s "-screen 0 1920x1200x24" \
#     bash app/features/monitor/tests/monitor_cpu_bench.sh [MINUTES]
# QVR_CORE_DIR=dir loads the engine library from dir instead of the bundle's;
# QVR_BENCH_BUNDLE=dir runs the application of another build's bundle;
# QVR_BENCH_APP_ONLY=1 leaves gmidimonitor out.
set -u
ROOT=$(cd "$(dirname "$0")/../../../.." && pwd)
BUNDLE=${QVR_BENCH_BUNDLE:-$ROOT/build/bundle}
MINUTES=${1:-10}
WORK=$(mktemp -d /tmp/qvr-monbench-XXXXXX)
HZ=$(getconf CLK_TCK)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

[ -e /dev/snd/seq ] || { echo "monitor bench: no ALSA sequencer (run in the VM rig)"; exit 0; }
[ -n "${DISPLAY:-}" ] || { echo "monitor bench: no display (run under xvfb-run)"; exit 0; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
seconds() { awk -v t="$1" -v hz="$HZ" 'BEGIN { printf "%.2f", t / hz }'; }

# A MIDI file of COUNT channel messages, one every US microseconds.
midi_file() {  # path count us
  python3 - "$@" <<'EOF'
import struct, sys
path, count, us = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def vl(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)
track = bytearray([0, 0xFF, 0x51, 3]) + (us * 500).to_bytes(3, "big")
for i in range(count):
    ch = i % 16
    msg = bytes([0xB0 | ch, 7, i % 128]) if i % 2 == 0 else bytes([0x90 | ch, i % 128, 1 + i % 126])
    track += vl(0 if i == 0 else 1) + msg
track += bytes([0, 0xFF, 0x2F, 0])
with open(path, "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 500) + b"MTrk" + struct.pack(">I", len(track)) + track)
EOF
}

# CPU ticks PID used while FILE played and until it had worked off what it
# received: its CPU use stayed under a tenth of a processor for 2 s (at most
# 120 s after the end). The seconds this took go to $WORK/window.
cpu_during() {  # pid file
  local before after prev now quiet=0 start pool0 pool1
  start=$(date +%s)
  pool0=$(pool_counts "$1")
  before=$(cpu_ticks "$1")
  aplaymidi -p 14:0 "$2"
  prev=$(cpu_ticks "$1")
  for _ in $(seq 1 120); do
    sleep 1
    now=$(cpu_ticks "$1")
    if [ $((now - prev)) -le $((HZ / 10)) ]; then quiet=$((quiet + 1)); else quiet=0; fi
    prev=$now
    [ "$quiet" -ge 2 ] && break
  done
  after=$(cpu_ticks "$1")
  pool1=$(pool_counts "$1")
  echo $(($(date +%s) - start)) > "$WORK/window"
  set -- $pool0 $pool1
  echo "$(($3 - $1)) $(($4 - $2))" > "$WORK/taken"
  echo $((after - before))
}
window() { cat "$WORK/window"; }

# Events taken into the input pools of the sequencer clients of process PID
# that read 14:0, and events that found those pools full: "taken lost". A
# client records the thread that opened it, so every thread counts.
pool_counts() {  # pid
  local tids clients
  tids=" $(ls "/proc/$1/task" 2>/dev/null | tr '\n' ' ') "
  clients=$(aconnect -l | awk -v tids="$tids" '
    /^client [0-9]+:/ {
      c = $2; sub(":", "", c); mine = 0
      if (match($0, /pid=[0-9]+/)) mine = index(tids, " " substr($0, RSTART + 4, RLENGTH - 4) " ") > 0
    }
    /Connected From:/ && mine && $0 ~ /[ ,]14:0/ { print c }' | sort -u)
  for c in $clients; do
    awk -v c="$c" '$1 == "Client" { on = ($2 == c) }
      on && /Alloc success/ { s += $NF } on && /Alloc failures/ { f += $NF }
      END { print s + 0, f + 0 }' /proc/asound/seq/clients
  done | awk '{ s += $1; f += $2 } END { print s + 0, f + 0 }'
}

# One case: "NAME: LABEL: X s CPU (W s window); took in T, lost L; per 10 000
# taken in: Y s". Its CPU ticks and events taken in go to $WORK/NAME.CASE.case.
run_case() {  # name pid file label case
  local ticks taken lost per
  ticks=$(cpu_during "$2" "$3")
  read -r taken lost < "$WORK/taken"
  per=$(awk -v t="$ticks" -v n="$taken" -v hz="$HZ" 'BEGIN { if (n > 0) printf "%.2f s", t / hz * 10000 / n; else print "n/a" }')
  echo "$1: $4: $(seconds "$ticks") s CPU ($(window) s window); took in $taken, lost $lost; per 10 000 taken in: $per"
  echo "$ticks $taken" > "$WORK/$1.$5.case"
}

# The cases, on program PID named NAME.
run_cases() {  # name pid
  run_case "$1" "$2" "$WORK/1k_at_100.mid" "1 000 events at 100/s, the first after start" slow
  run_case "$1" "$2" "$WORK/10k_at_1k.mid" "10 000 events at 1 000/s" 1k
  run_case "$1" "$2" "$WORK/10k_at_1k.mid" "10 000 events at 1 000/s, again" 1k2
  run_case "$1" "$2" "$WORK/100k_at_10k.mid" "100 000 events at 10 000/s" 10k
}

midi_file "$WORK/1k_at_100.mid" 1000 10000
midi_file "$WORK/10k_at_1k.mid" 10000 1000
midi_file "$WORK/100k_at_10k.mid" 100000 100
midi_file "$WORK/long.mid" $((MINUTES * 60000)) 1000

# ---- The application, showing the Monitor.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_STATE_HOME=$WORK/state
mkdir -p "$HOME" "$XDG_CONFIG_HOME/midivelmora"
echo '{"version": 2, "autoConnectInputs": true, "language": "en"}' > "$XDG_CONFIG_HOME/midivelmora/prefs.json"
LOG=$XDG_STATE_HOME/midivelmora/logs/app.log
if [ -n "${QVR_CORE_DIR:-}" ]; then export LD_LIBRARY_PATH=$QVR_CORE_DIR; fi
"$BUNDLE/midivelmora" --panel=1 >"$WORK/app.out" 2>&1 &
APP=$!
PIDS+=("$APP")
for _ in $(seq 1 240); do
  grep -q "connect_input: OK.*14:0" "$LOG" 2>/dev/null && break
  sleep 0.5
done
grep -q "connect_input: OK.*14:0" "$LOG" 2>/dev/null || { echo "monitor bench: the application did not connect 14:0"; cat "$WORK/app.out"; exit 1; }
# Start-up (fonts, styles, the first frames) is slow under emulation.
sleep "${QVR_BENCH_SETTLE:-20}"
idle0=$(cpu_ticks "$APP"); sleep 10; idle=$(( $(cpu_ticks "$APP") - idle0 ))
echo "application (Monitor shown): idle $(seconds "$idle") s CPU per 10 s"
missed_before=$(grep -c "\[monitor\] missed" "$LOG")
run_cases application "$APP"
missed_lines=$(( $(grep -c "\[monitor\] missed" "$LOG") - missed_before ))
missed_events=$(grep "\[monitor\] missed" "$LOG" | awk '{s += $5} END {print s + 0}')
echo "application: missed in all these: $missed_events events in $missed_lines gaps"

# ---- Resident memory at 1 000 events/s.
[ "$MINUTES" -gt 0 ] && echo "application: resident memory at 1 000 events/s for $MINUTES min (kB):"
aplaymidi -p 14:0 "$WORK/long.mid" &
PLAY=$!
PIDS+=("$PLAY")
echo "  start $(rss_kb "$APP")"
for m in $(seq 1 "$MINUTES"); do
  sleep 60
  echo "  after ${m} min $(rss_kb "$APP")"
done
wait "$PLAY"
kill "$APP"; wait "$APP" 2>/dev/null

# ---- gmidimonitor on the same traffic.
[ -n "${QVR_BENCH_APP_ONLY:-}" ] && exit 0
if ! command -v gmidimonitor >/dev/null; then
  echo "gmidimonitor: not installed (apt-get install gmidimonitor), no comparison"
  exit 0
fi
gmidimonitor --alsa >"$WORK/gmidi.out" 2>&1 &
GM=$!
PIDS+=("$GM")
port=""
for _ in $(seq 1 120); do
  port=$(aconnect -o | awk -F'[ :]+' '/^client/ && tolower($0) ~ /midi monitor|gmidimonitor/ {print $2; exit}')
  [ -n "$port" ] && break
  sleep 0.5
done
[ -n "$port" ] || { echo "gmidimonitor: its port did not appear"; aconnect -o; exit 0; }
aconnect 14:0 "$port:0"
sleep "${QVR_BENCH_SETTLE:-20}"
gidle0=$(cpu_ticks "$GM"); sleep 10; gidle=$(( $(cpu_ticks "$GM") - gidle0 ))
echo "gmidimonitor: idle $(seconds "$gidle") s CPU per 10 s"
run_cases gmidimonitor "$GM"
kill -0 "$GM" 2>/dev/null || echo "gmidimonitor: exited during the runs: $(tail -3 "$WORK/gmidi.out")"
# CPU per event taken in, the application's against gmidimonitor's.
for c in slow 1k 1k2 10k; do
  read -r at an < "$WORK/application.$c.case"
  read -r gt gn < "$WORK/gmidimonitor.$c.case"
  echo "ratio application/gmidimonitor per event taken in ($c): $(awk -v at="$at" -v an="$an" -v gt="$gt" -v gn="$gn" \
    'BEGIN { if (an > 0 && gn > 0 && gt > 0) printf "%.3f", (at / an) / (gt / gn); else print "n/a (one of them took in nothing)" }')"
done
