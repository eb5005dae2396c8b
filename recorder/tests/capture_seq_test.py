#!/usr/bin/env python3
"""midivelmora-capture against the real sequencer (run inside the VM rig).

aplaymidi plays Standard MIDI Files into Midi Through (14:0); aseqdump and the
recorder listen on the same port; a small client started later checks
--follow. Usage: capture_seq_test.py RECORDER LATE_SOURCE
"""
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import mido

RECORDER = sys.argv[1] if len(sys.argv) > 1 else "midivelmora-capture"
LATE_SOURCE = sys.argv[2] if len(sys.argv) > 2 else "late_source"
THROUGH = "14:0"


def smf(path, messages, ticks=2):
    """Writes a file at 480 ticks per quarter, 120 BPM: `ticks` ticks (about
    2 ms) between messages."""
    f = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    f.tracks.append(track)
    for m in messages:
        track.append(m.copy(time=m.time if m.time else ticks))
    f.save(path)


def mixed(n):
    out = []
    for i in range(n):
        ch = i % 16
        k = i % 6
        if k == 0:
            out.append(mido.Message("note_on", channel=ch, note=30 + i % 60, velocity=1 + i % 126))
        elif k == 1:
            out.append(mido.Message("note_off", channel=ch, note=30 + i % 60, velocity=i % 128))
        elif k == 2:
            out.append(mido.Message("control_change", channel=ch, control=i % 120, value=i % 128))
        elif k == 3:
            out.append(mido.Message("program_change", channel=ch, program=i % 128))
        elif k == 4:
            out.append(mido.Message("pitchwheel", channel=ch, pitch=(i * 97) % 16384 - 8192))
        else:
            out.append(mido.Message("sysex", data=[0x41, 0x10, i % 128, 0x12]))
    return out


def aseqdump_bytes(text):
    """The messages of aseqdump's lines as bytes."""
    out = []
    for line in text.splitlines():
        m = re.match(r"\s*\d+:\d+\s+(.+?)\s{2,}(.*)$", line)
        if not m:
            continue
        kind, data = m.group(1), m.group(2)
        nums = [int(x) for x in re.findall(r"-?\d+", data)]
        if kind == "Note on":
            out.append([0x90 | nums[0], nums[1], nums[2]])
        elif kind == "Note off":
            out.append([0x80 | nums[0], nums[1], nums[2]])
        elif kind == "Control change":
            out.append([0xB0 | nums[0], nums[1], nums[2]])
        elif kind == "Program change":
            out.append([0xC0 | nums[0], nums[1]])
        elif kind == "Pitch bend":
            v = nums[1] + 8192
            out.append([0xE0 | nums[0], v & 0x7F, v >> 7])
        elif kind == "System exclusive":
            out.append([int(x, 16) for x in data.split()])
    return out


class Recorder:
    def __init__(self, *args, out=None):
        self.err = tempfile.NamedTemporaryFile("w+", delete=False, suffix=".err")
        self.proc = subprocess.Popen([RECORDER, *args], stdout=out or subprocess.DEVNULL,
                                     stderr=self.err)

    def wait_recording(self, what=THROUGH, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if f"({what})" in self.stderr() or (what == "" and "recording" in self.stderr()):
                return
            if self.proc.poll() is not None:
                raise AssertionError("recorder ended: " + self.stderr())
            time.sleep(0.05)
        raise AssertionError("recorder never connected: " + self.stderr())

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=60)

    def written(self):
        m = re.search(r"written (\d+)", self.stderr())
        return int(m.group(1)) if m else None


def switches(pid):
    """The voluntary context switches of all the threads of a process."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", f.read(), re.M)
                             .group(1))
        except FileNotFoundError:
            pass  # a thread that ended
    return total


def read_jsonl(path):
    events = []
    with open(path) as f:
        for line in f:
            assert line.endswith("\n"), "incomplete line"
            events.append(json.loads(line))
    return events


class CaptureSeqTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="capture-seq-")

    def path(self, name):
        return os.path.join(self.dir, name)

    def play(self, path):
        subprocess.run(["aplaymidi", "-p", THROUGH, path], check=True, timeout=120)

    def test_same_messages_in_the_same_order_as_aseqdump(self):
        smf(self.path("mixed.mid"), mixed(600))
        dump = subprocess.Popen(["aseqdump", "-p", THROUGH], stdout=subprocess.PIPE, text=True)
        rec = Recorder("-p", THROUGH, "-f", "jsonl", "-o", self.path("a.jsonl"))
        text = Recorder("-p", "Midi Through", "-o", self.path("a.txt"))
        rec.wait_recording()
        text.wait_recording()
        time.sleep(0.5)  # aseqdump subscribes at start
        self.play(self.path("mixed.mid"))
        time.sleep(1.0)
        self.assertEqual(rec.stop(signal.SIGTERM), 0, rec.stderr())
        self.assertEqual(text.stop(), 0, text.stderr())
        dump.send_signal(signal.SIGINT)
        dumped = aseqdump_bytes(dump.communicate(timeout=30)[0])

        events = read_jsonl(self.path("a.jsonl"))
        self.assertEqual(len(dumped), 600)
        self.assertEqual([e["raw"] for e in events], dumped)
        seqs = [e["seq"] for e in events]
        self.assertEqual(seqs, sorted(seqs))
        self.assertTrue(all(e["source"] == "Midi Through Port-0" for e in events))
        # Each event's own arrival time, to the microsecond: the file's 2 ms
        # spacing shows between neighbours, not the reads' batches.
        times = [datetime.datetime.fromisoformat(e["time"]) for e in events]
        gaps = sorted((b - a).total_seconds() * 1000 for a, b in zip(times, times[1:]))
        self.assertTrue(all(g >= 0 for g in gaps))
        self.assertTrue(1.0 < gaps[len(gaps) // 2] < 4.0, gaps[len(gaps) // 2])
        self.assertRegex(rec.stderr(), r"received 600 · dropped 0 · written 600")
        self.assertIn("Midi Through Port-0 (14:0): received 600 · written 600", rec.stderr())
        # The text lines: the Monitor's texts, the time to the microsecond.
        with open(self.path("a.txt")) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 600)
        self.assertRegex(lines[0], r"^\d\d:\d\d:\d\d\.\d{6}\tMidi Through Port-0\t\t1\tNote On\t"
                                   r"F#1 \(30\) · vel 1\t90 1e 01$")
        self.assertIn("\tSysEx\tRoland · 6 bytes\tf0 41 10 05 12 f7", lines[5])

    def test_until_stops_after_the_matching_message(self):
        before = [mido.Message("note_on", note=60 + i % 10, velocity=64) for i in range(40)]
        identity = mido.Message("sysex", data=[0x7E, 0x7F, 0x06, 0x01])
        after = [mido.Message("note_on", note=70, velocity=64, time=240)] + [
            mido.Message("note_on", note=71, velocity=64) for _ in range(20)]
        smf(self.path("until.mid"), before + [identity] + after)
        rec = Recorder("-p", THROUGH, "--until", "F0 7E", "-f", "jsonl", "-o", self.path("u.jsonl"))
        rec.wait_recording()
        self.play(self.path("until.mid"))
        self.assertEqual(rec.proc.wait(timeout=30), 0, rec.stderr())
        events = read_jsonl(self.path("u.jsonl"))
        self.assertEqual(len(events), 41)
        self.assertEqual(events[-1]["raw"], [0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7])
        self.assertEqual(events[-1]["kind"], "sysex")

    def test_lines_reach_the_file_while_recording(self):
        # Written lines wait in memory for a moment at most: a reader of the
        # file sees all of them while the recorder runs on, and a recorder
        # killed then leaves every line complete.
        smf(self.path("few.mid"), [mido.Message("note_on", note=60 + i, velocity=64)
                                   for i in range(30)])
        rec = Recorder("-p", THROUGH, "-f", "jsonl", "-o", self.path("live.jsonl"))
        rec.wait_recording()
        self.play(self.path("few.mid"))
        deadline = time.time() + 10
        events = []
        while time.time() < deadline and len(events) < 30:
            time.sleep(0.1)
            events = read_jsonl(self.path("live.jsonl"))
        self.assertEqual([e["note"] for e in events], [60 + i for i in range(30)])
        self.assertIsNone(rec.proc.poll(), rec.stderr())
        rec.proc.kill()
        rec.proc.wait(timeout=30)
        self.assertEqual(len(read_jsonl(self.path("live.jsonl"))), 30)

    def test_sigint_mid_run_leaves_complete_files(self):
        notes = [mido.Message("note_on", channel=i % 16, note=i % 128, velocity=1 + i % 127)
                 for i in range(2000)]
        smf(self.path("long.mid"), notes)
        recs = {fmt: Recorder("-p", THROUGH, "-f", fmt, "-o", self.path("s." + fmt))
                for fmt in ("midilog", "mid", "jsonl")}
        for r in recs.values():
            r.wait_recording()
        player = subprocess.Popen(["aplaymidi", "-p", THROUGH, self.path("long.mid")])
        time.sleep(2.0)
        for fmt, r in recs.items():
            self.assertEqual(r.stop(), 0, fmt + ": " + r.stderr())
        player.wait(timeout=120)

        log = json.load(open(self.path("s.midilog")))
        self.assertEqual(log["format"], "midivelmora-log")
        n = len(log["events"])
        self.assertEqual(n, recs["midilog"].written())
        self.assertTrue(0 < n < 2000, n)
        seqs = [e["seq"] for e in log["events"]]
        self.assertEqual(seqs, sorted(seqs, reverse=True))  # newest first, as the Monitor saves
        self.assertFalse(os.path.exists(self.path("s.midilog.part")))

        midi = mido.MidiFile(self.path("s.mid"))
        note_ons = [m for m in midi.tracks[0] if m.type == "note_on"]
        self.assertEqual(len(note_ons), recs["mid"].written())
        self.assertTrue(0 < len(note_ons) < 2000)
        first = note_ons[0]
        self.assertTrue(all(m.note == (first.note + i) % 128 for i, m in enumerate(note_ons)))
        # About 2 ms between messages: the track spans about as long as it took.
        seconds = mido.tick2second(sum(m.time for m in midi.tracks[0]), 960, 500000)
        self.assertAlmostEqual(seconds, len(note_ons) * 0.002, delta=0.5 + len(note_ons) * 0.001)

        events = read_jsonl(self.path("s.jsonl"))
        self.assertEqual(len(events), recs["jsonl"].written())
        for r in recs.values():
            self.assertRegex(r.stderr(), r"received \d+ · dropped 0 · written \d+")

    def test_follow_records_a_client_started_later(self):
        rec = Recorder("--follow", "-p", "Late*", "-f", "jsonl", "-o", self.path("f.jsonl"))
        time.sleep(1.5)
        self.assertIsNone(rec.proc.poll(), rec.stderr())
        late = subprocess.Popen([LATE_SOURCE, "Late Source", "25"], stdout=subprocess.PIPE,
                                text=True)
        port = late.stdout.readline().strip()
        subscribed = late.stdout.readline()
        rec.wait_recording(port)
        self.assertEqual(late.wait(timeout=60), 0)
        # The recorder hears the port's announcement: it subscribes at once,
        # not at a next look at the port list.
        ms = float(re.match(r"subscribed after ([\d.]+) ms", subscribed).group(1))
        print(f"late client subscribed {ms:.1f} ms after its port appeared", file=sys.stderr)
        self.assertLessEqual(ms, 500)
        time.sleep(0.5)
        self.assertEqual(rec.stop(), 0, rec.stderr())
        events = read_jsonl(self.path("f.jsonl"))
        self.assertEqual(len(events), 25)
        self.assertTrue(all(e["source"].startswith("Late Source") for e in events), events[0])
        self.assertEqual(events[0]["raw"], [0x93, 40, 90])

    def test_an_idle_recorder_sleeps_until_its_duration_ends(self):
        # One waits on a silent port, one for ports that never come; neither
        # wakes while nothing happens, and --duration still ends the run.
        started = time.monotonic()
        recs = [Recorder("-p", THROUGH, "--duration", "5s", "-o", self.path("i.txt")),
                Recorder("--follow", "-p", "Never*", "--duration", "5s", "-o", self.path("n.txt"))]
        recs[0].wait_recording()
        time.sleep(1.0)
        before = [switches(r.proc.pid) for r in recs]
        time.sleep(3.0)
        after = [switches(r.proc.pid) for r in recs]
        for r, b, a in zip(recs, before, after):
            print(f"idle recorder: {a - b} voluntary context switches in 3 s", file=sys.stderr)
            self.assertLessEqual(a - b, 10, r.stderr())
        for r in recs:
            self.assertEqual(r.proc.wait(timeout=30), 0, r.stderr())
        elapsed = time.monotonic() - started
        self.assertTrue(5.0 <= elapsed < 8.0, elapsed)
        for r in recs:
            self.assertIn("received 0 · dropped 0 · written 0", r.stderr())

    def test_ports_that_are_not_there(self):
        for pattern, message in (("99:0", "--port 99:0: no such readable port"),
                                 ("Nothing*", "--port Nothing*: no readable port matches this name")):
            r = subprocess.run([RECORDER, "-p", pattern], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 2)
            self.assertIn(message, r.stderr)
            self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
