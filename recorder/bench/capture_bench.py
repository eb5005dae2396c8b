#!/usr/bin/env python3
"""The recorder's cost beside aseqdump's, in one boot of the VM rig.

  bash tools/vm/seqvm.sh python3 recorder/bench/capture_bench.py build/bundle/midivelmora-capture
  options: --events N (100000) --rate R per second (10000) --formats text,jsonl,... --dir DIR
           --hour: a simulated hour, 3 600 000 events with --rotate 50M in JSON Lines
           --also NAME=PATH: another build of the recorder, run beside the first on the
                  same stream in every chosen format (repeatable: before/after in one run)
           --stream FILE: the played file, kept there and reused when it exists

aplaymidi plays N messages at R per second into 14:0 while every recorder of
the chosen formats and aseqdump listen at once, each writing to a file in the
same directory. For each it prints the messages written, whether they are all
there in order, the kernel's drops (the recorder's summary), the CPU time per
message (user + system of the whole process, from wait4) and the largest
the recorder's resident size sampled once a second through the run (first,
last, largest). Figures only: nothing fails on timing.
"""
import argparse
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import mido


def write_smf(path, n, rate):
    # 120 BPM, ticks of 1/rate seconds: one message per tick.
    tpb = int(rate // 2)
    f = mido.MidiFile(ticks_per_beat=tpb)
    t = mido.MidiTrack()
    f.tracks.append(t)
    for i in range(n):
        ch = i % 16
        if i % 2:
            t.append(mido.Message("note_on", channel=ch, note=i % 128, velocity=1 + i % 127,
                                  time=1))
        else:
            t.append(mido.Message("control_change", channel=ch, control=7, value=i % 128,
                                  time=1))
    f.save(path)


def expected_bytes(i):
    ch = i % 16
    return [0x90 | ch, i % 128, 1 + i % 127] if i % 2 else [0xB0 | ch, 7, i % 128]


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def check_order(fmt, paths, n):
    """Messages found and whether they are the played ones in order."""
    got = []
    for path in paths:
        if fmt == "jsonl":
            with open(path) as f:
                got += [json.loads(line)["raw"] for line in f]
        elif fmt == "csv":
            with open(path) as f:
                next(f)
                got += [[int(x, 16) for x in line.rstrip("\r\n").split(",")[-1].split()] for line in f]
        elif fmt == "text":
            with open(path) as f:
                got += [[int(x, 16) for x in line.rstrip("\n").split("\t")[-1].split()] for line in f]
        elif fmt == "midilog":
            with open(path) as f:
                got += [e["raw"] for e in reversed(json.load(f)["events"])]
        elif fmt == "mid":
            got += [list(m.bytes()) for m in mido.MidiFile(path).tracks[0] if not m.is_meta]
    in_order = len(got) == n and all(got[i] == expected_bytes(i) for i in range(n))
    return len(got), in_order


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("recorder")
    ap.add_argument("--events", type=int, default=100000)
    ap.add_argument("--rate", type=int, default=10000)
    ap.add_argument("--formats", default="text,jsonl,csv,midilog,mid")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--hour", action="store_true")
    ap.add_argument("--also", action="append", default=[])
    ap.add_argument("--stream", default=None)
    a = ap.parse_args()
    formats = a.formats.split(",")
    rotate = []
    if a.hour:
        a.events = 3600000
        formats = ["jsonl", "midilog"]
        rotate = ["--rotate", "50M"]
    work = a.dir or tempfile.mkdtemp(prefix="capture-bench-", dir=os.getcwd())
    os.makedirs(work, exist_ok=True)
    smf = a.stream or os.path.join(work, "stream.mid")
    if not (a.stream and os.path.exists(smf)):
        write_smf(smf, a.events, a.rate)

    builds = [("", a.recorder)] + [tuple(x.split("=", 1)) for x in a.also]
    procs = {}
    for name, recorder in builds:
        for fmt in formats:
            key = f"{fmt} {name}".strip()
            stem = f"{fmt}-{name}" if name else fmt
            err = open(os.path.join(work, stem + ".err"), "w+")
            out = os.path.join(work, f"capture-{name}." + fmt if name else "capture." + fmt)
            p = subprocess.Popen([recorder, "-p", "14:0", "-f", fmt, "-o", out, *rotate],
                                 stderr=err)
            procs[key] = (p, err, out)
    dump_out = open(os.path.join(work, "aseqdump.txt"), "w")
    dump = subprocess.Popen(["aseqdump", "-p", "14:0"], stdout=dump_out)
    for fmt, (p, err, _) in procs.items():
        for _ in range(600):
            err.seek(0)
            if "(14:0)" in err.read():
                break
            time.sleep(0.05)
    time.sleep(0.5)

    samples = {fmt: [] for fmt in procs}
    player = subprocess.Popen(["aplaymidi", "-p", "14:0", smf])
    started = time.time()
    while player.poll() is None:
        for fmt, (p, _, _) in procs.items():
            r = rss_kib(p.pid)
            if r:
                samples[fmt].append(r)
        time.sleep(1.0)
    played_for = time.time() - started
    time.sleep(2.0)

    results = []
    for key, (p, err, out) in procs.items():
        fmt = key.split()[0]
        p.send_signal(signal.SIGINT)
        _, status, usage = os.wait4(p.pid, 0)
        err.seek(0)
        text = err.read()
        m = re.search(r"received (\d+) · dropped (\d+) · written (\d+)", text)
        if rotate:
            base, ext = os.path.splitext(out)
            paths = []
            k = 1
            while os.path.exists(f"{base}-{k:04d}{ext}"):
                paths.append(f"{base}-{k:04d}{ext}")
                k += 1
        else:
            paths = [out]
        found, in_order = check_order(fmt, paths, a.events)
        cpu = usage.ru_utime + usage.ru_stime
        results.append((key, found, in_order, m.group(2) if m else "?", cpu, usage.ru_maxrss,
                        samples[key], len(paths), os.WEXITSTATUS(status)))
    dump.send_signal(signal.SIGINT)
    _, _, dusage = os.wait4(dump.pid, 0)
    dump_out.close()
    with open(os.path.join(work, "aseqdump.txt")) as f:
        dumped = sum(1 for line in f if re.match(r"\s*14:0\s", line))
    dcpu = dusage.ru_utime + dusage.ru_stime

    print(f"\n{a.events} messages at {a.rate}/s into 14:0, played in {played_for:.1f} s; "
          f"files in {work}")
    print(f"{'who':<30}{'written':>9}{'in order':>10}{'dropped':>9}{'CPU s':>8}"
          f"{'µs/msg':>8}{'×aseqdump':>10}{'RSS first/last/max MiB':>24}{'files':>6}{'exit':>5}")
    per = lambda c, n: c / max(n, 1) * 1e6
    dper = per(dcpu, dumped)
    for fmt, found, ok, dropped, cpu, maxrss, rss, files, code in results:
        first = rss[0] / 1024 if rss else 0
        last = rss[-1] / 1024 if rss else 0
        most = max(rss) / 1024 if rss else 0
        print(f"{'midivelmora-capture ' + fmt:<30}{found:>9}{'yes' if ok else 'NO':>10}{dropped:>9}"
              f"{cpu:>8.2f}{per(cpu, found):>8.2f}{per(cpu, found) / dper if dper else 0:>10.2f}"
              f"{f'{first:.1f}/{last:.1f}/{most:.1f}':>24}{files:>6}{code:>5}")
    for fmt, *_rest in results:
        rss = samples[fmt]
        if len(rss) > 20:
            step = max(1, len(rss) // 12)
            print(f"RSS of the {fmt} recorder through the run (MiB, every {step} s): " +
                  " ".join(f"{r / 1024:.1f}" for r in rss[::step]))
    print(f"{'aseqdump':<30}{dumped:>9}{'':>10}{'':>9}{dcpu:>8.2f}{dper:>8.2f}{1.0:>10.2f}")


if __name__ == "__main__":
    main()
