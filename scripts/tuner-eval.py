#!/usr/bin/env python3
"""The tuner's measurement beside aubio's yin and yinfft on instrument notes we render ourselves.

Renders every semitone of a range of General MIDI instruments with fluidsynth (FluidR3_GM), some
bent by a few cents, mixes pink noise (sox, fixed seed) into them at 20 and 10 dB SNR note by note,
and reads each note three ways: the tuner (bench program tuner_eval: the recorder callback and a
measurement every 93 ms from 0.28 s to the note's end), and `aubiopitch -p yin` and `-p yinfft`
(4096-sample buffer, 512 hop, their own default tolerance), each aubio frame taken at the time of a
tuner report. A reading names what a screen would show: the closest note of the A4 = 440 table (A0
to A-flat 8), none beyond half a semitone past either end.

Per situation and estimator it prints:
  wrong    notes on which at least one reading named another note (the worst a tuner can do)
  none     notes on which nothing was shown
  shown    the share of readings that named a note
  off5c    notes with a reading of the right note more than 5 cents from the true pitch
  med/p95  |cents| of the note's median reading from the note played (clean steady notes only:
           instruments the soundfont plays without vibrato and in tune, piano left out)

usage: scripts/tuner-eval.py [--tuner build/test/bench/tuner_eval] [--keep DIR] [--only NAME,...]
       [--compare OLD_TUNER_EVAL]   also read with an older build and count reports that differ
"""
import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SLOT, NOTE = 2.0, 1.5  # seconds: each note sounds 1.5 s, then 0.5 s of silence
FIRST, EVERY = 12 * 1024, 4 * 1024  # samples: the tuner's first report and the step between them

# name, General MIDI program (0-based), lowest and highest MIDI note, steady (for cents errors)
INSTRUMENTS = [
    ("piano", 0, 21, 108, False),
    ("organ", 19, 24, 96, True),
    ("nylon guitar", 24, 40, 83, True),
    ("electric bass", 33, 28, 67, True),
    ("violin", 40, 55, 100, False),
    ("cello", 42, 36, 76, False),
    ("contrabass", 43, 28, 60, False),
    ("trumpet", 56, 52, 84, True),
    ("trombone", 57, 40, 72, True),
    ("tuba", 58, 26, 65, True),
    ("alto sax", 65, 49, 81, True),
    ("oboe", 68, 58, 91, True),
    ("clarinet", 71, 50, 94, True),
    ("flute", 73, 60, 96, False),
    ("square lead", 80, 36, 117, True),
    ("saw lead", 81, 36, 117, True),
]
# Bent notes: every third semitone of these, bent by each of these cents.
BENT = ["nylon guitar", "electric bass", "clarinet", "trumpet", "saw lead"]
BENDS = [-45, -25, -10, 10, 25, 45]
LOW_EDGE = [28.5, 28.8, 29.0, 29.14, 29.3, 29.45, 29.6, 29.8, 30.0, 30.3, 30.6, 30.87, 31.2]


def midi_hz(note):
    return 440.0 * 2 ** ((note - 69) / 12)


TABLE_LOW, TABLE_HIGH = midi_hz(21) * 2 ** (-50 / 1200), midi_hz(116) * 2 ** (50 / 1200)


def shown_note(hz):
    """The note a screen shows for a reading (MIDI number), or None."""
    if hz is None or hz <= 0 or hz < TABLE_LOW or hz > TABLE_HIGH:
        return None
    return round(69 + 12 * math.log2(hz / 440.0))


def midi_file(program, notes, bend_cents=0):
    track = bytearray()

    def varlen(v):
        out = [v & 0x7F]
        v >>= 7
        while v:
            out.append((v & 0x7F) | 0x80)
            v >>= 7
        track.extend(reversed(out))

    def event(delta, *data):
        varlen(delta)
        track.extend(data)

    tps = 960  # ticks per second: 480 a quarter at 120 a minute
    event(0, 0xC0, program)
    # Pitch-bend range 2 semitones (the default), set explicitly.
    event(0, 0xB0, 101, 0)
    event(0, 0xB0, 100, 0)
    event(0, 0xB0, 6, 2)
    event(0, 0xB0, 38, 0)
    bend = max(0, min(16383, round(8192 + bend_cents / 200 * 8192)))
    event(0, 0xE0, bend & 0x7F, bend >> 7)
    for n in notes:
        event(0, 0x90, n, 100)
        event(int(NOTE * tps), 0x80, n, 0)
        event(int((SLOT - NOTE) * tps), 0xB0, 123, 0)
    event(0, 0xFF, 0x2F, 0)
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw).stdout


def render(folder, only):
    """[(file stem, instrument, [(note, true Hz)], steady)] rendered into folder."""
    sets = []
    for name, program, lo, hi, steady in INSTRUMENTS:
        if only and name not in only:
            continue
        notes = list(range(lo, hi + 1))
        sets.append((f"p{program}", name, notes, 0, steady))
        if name in BENT:
            for b in BENDS:
                sets.append((f"p{program}b{b:+d}", f"{name} {b:+d}c", notes[::3], b, False))
    jobs = []
    for stem, name, notes, bend, steady in sets:
        mid = os.path.join(folder, stem + ".mid")
        with open(mid, "wb") as f:
            f.write(midi_file(int(stem[1:].split("b")[0]), notes, bend))
        wav = os.path.join(folder, stem + ".wav")
        jobs.append(["fluidsynth", "-ni", "-q", "-C", "0", "-R", "0", "-g", "1.0", "-r", "44100", "-O", "s16",
                     "-T", "wav", "-F", wav, SOUNDFONT, mid])
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(run, jobs))
    out = [(stem, name, [(n, midi_hz(n) * 2 ** (bend / 1200)) for n in notes], steady)
           for stem, name, notes, bend, steady in sets]
    # Tones at the low edge of the lags (29.4 Hz, lag 1499), each with its second and third
    # harmonics, from below B-flat 0 to above B0.
    if not only or "low edge" in only:
        parts, tones = [], []
        for k, hz in enumerate(LOW_EDGE):
            part = os.path.join(folder, f"edge{k}.wav")
            run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", part, "synth", str(NOTE), "sine", f"{hz}",
                 "sine", f"{2 * hz}", "sine", f"{3 * hz}", "remix", "-", "vol", "0.3", "pad", "0", str(SLOT - NOTE)])
            parts.append(part)
            tones.append((round(69 + 12 * math.log2(hz / 440)), hz))
        run(["sox"] + parts + [os.path.join(folder, "edge.wav")])
        out.append(("edge", "low edge", tones, False))
    return out


def report_times():
    return [(FIRST + k * EVERY) / 44100.0 for k in range(int((NOTE * 44100 - FIRST) // EVERY) + 1)]


def tuner_readings(tuner, wav):
    out = run([tuner, "read", wav, str(SLOT), str(NOTE)])
    rows = {}
    for line in out.splitlines():
        parts = line.split()
        rows[int(parts[0])] = [float(v) for v in parts[1:]]
    return rows


def aubio_readings(method, wav, count):
    out = run(["aubiopitch", "-i", wav, "-p", method, "-B", "4096", "-H", "512"])
    frames = [tuple(map(float, line.split())) for line in out.splitlines() if line.strip()]
    rows = {}
    times = report_times()
    j = 0
    for k in range(count):
        row = []
        for t in times:
            at = k * SLOT + t
            while j + 1 < len(frames) and frames[j + 1][0] <= at:
                j += 1
            row.append(frames[j][1] if frames and frames[j][0] <= at else 0.0)
        rows[k] = row
    return rows


def score(rows, notes):
    """Per note: (wrong, none, shown readings, readings, |cents| of the median correct reading,
    whether a reading of the right note was more than 5 cents off)."""
    result = []
    for k, (note, truth) in enumerate(notes):
        readings = rows.get(k, [])
        shown = [(shown_note(f), f) for f in readings]
        named = [(n, f) for n, f in shown if n is not None]
        # The note played is the one closest to its true pitch; a reading within 15 cents of the
        # truth names a neighbour only where the truth lies near the border between two notes (a
        # bend of 45 cents), and is no wrong note. A truth beyond the table names none, and any note
        # shown for it is wrong.
        want = shown_note(truth)
        wrong = any(n != want and (want is None or abs(1200 * math.log2(f / truth)) > 15) for n, f in named)
        good = sorted(f for n, f in named if n == want)
        err = abs(1200 * math.log2(good[len(good) // 2] / truth)) if good else None
        off = any(abs(1200 * math.log2(f / truth)) > 5 for f in good)
        result.append((wrong, not named, len(named), len(readings), err, off))
    return result


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(math.ceil(p / 100 * len(v))) - 1)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tuner", default=os.path.join(os.path.dirname(__file__), "..", "build/test/bench/tuner_eval"))
    ap.add_argument("--compare", help="an older tuner_eval: count the reports that differ from it")
    ap.add_argument("--keep", help="render into this folder and keep it")
    ap.add_argument("--only", help="instruments, comma separated")
    ap.add_argument("--details", action="store_true", help="list every wrong or unread note")
    args = ap.parse_args()
    for tool in ("fluidsynth", "sox", "aubiopitch"):
        if not shutil.which(tool):
            sys.exit(f"tuner-eval: {tool} is needed")
    folder = args.keep or tempfile.mkdtemp(prefix="tuner-eval-")
    os.makedirs(folder, exist_ok=True)
    only = set(args.only.split(",")) if args.only else None
    sets = render(folder, only)
    noise = os.path.join(folder, "pink.wav")
    run(["sox", "-R", "-n", "-r", "44100", "-b", "16", "-c", "1", noise, "synth", "30", "pinknoise", "vol", "0.5"])

    estimators = [("ours", None), ("aubio yin", "yin"), ("aubio yinfft", "yinfft")]
    if args.compare:
        estimators.insert(0, ("before", "compare"))
    conditions = [("clean", None), ("20 dB", 20), ("10 dB", 10)]
    tasks = []
    for stem, name, notes, steady in sets:
        for cond, snr in conditions:
            wav = os.path.join(folder, stem + ".wav")
            if snr is not None:
                mixed = os.path.join(folder, f"{stem}_{snr}.wav")
                run([args.tuner, "mix", wav, noise, str(snr), str(SLOT), str(NOTE), mixed])
                wav = mixed
            tasks.append((stem, name, notes, steady, cond, wav))

    def read_all(task):
        stem, name, notes, steady, cond, wav = task
        out = {}
        for est, method in estimators:
            if method is None:
                out[est] = tuner_readings(args.tuner, wav)
            elif method == "compare":
                out[est] = tuner_readings(args.compare, wav)
            else:
                out[est] = aubio_readings(method, wav, len(notes))
        return task, out

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(read_all, tasks))

    # Situations: subsets of (instrument set, condition, note).
    def low_piano(name, note):
        return name == "piano" and 31 <= note <= 37  # G1 .. C#2

    def bright_top(name, note):
        return name in ("saw lead", "square lead") and note >= 104  # A-flat 7 .. A8

    situations = [
        ("all notes, clean", lambda n, c, note: c == "clean" and n[-1] != "c"),
        ("all notes, 20 dB", lambda n, c, note: c == "20 dB" and n[-1] != "c"),
        ("all notes, 10 dB", lambda n, c, note: c == "10 dB" and n[-1] != "c"),
        ("bent notes, clean", lambda n, c, note: c == "clean" and n[-1] == "c"),
        ("bent notes, 10 dB", lambda n, c, note: c == "10 dB" and n[-1] == "c"),
        ("saw/square lead Ab7-A8, clean", lambda n, c, note: c == "clean" and bright_top(n, note)),
        ("piano G1-C#2, clean", lambda n, c, note: c == "clean" and low_piano(n, note)),
        ("piano G1-C#2, 10 dB", lambda n, c, note: c == "10 dB" and low_piano(n, note)),
        ("below B1 (all instruments), 20 dB", lambda n, c, note: c == "20 dB" and n[-1] != "c" and note < 35),
        ("low-edge tones 28.5-31.2 Hz, clean", lambda n, c, note: c == "clean" and n == "low edge"),
        ("low-edge tones 28.5-31.2 Hz, 20 dB", lambda n, c, note: c == "20 dB" and n == "low edge"),
    ]
    for est, _ in estimators:
        print(f"\n== {est}")
        print(f"{'situation':40s} {'notes':>5s} {'wrong':>5s} {'none':>5s} {'shown':>6s} {'off5c':>5s} {'med':>6s} {'p95':>6s}")
        for title, pick in situations:
            notes_n = wrong = none = shown = total = offs = 0
            errs = []
            details = []
            for (stem, name, notes, steady, cond, wav), out in results:
                scored = score(out[est], notes)
                for (note, truth), (w, nr, sh, tot, err, off) in zip(notes, scored):
                    if not pick(name, cond, note):
                        continue
                    notes_n += 1
                    wrong += w
                    none += nr
                    shown += sh
                    offs += off
                    total += tot
                    if steady and cond == "clean" and err is not None and name != "piano":
                        errs.append(err)
                    if args.details and (w or nr):
                        vals = " ".join(f"{v:.1f}" for v in out[est].get(notes.index((note, truth)), []))
                        details.append(f"    {name} {note} ({truth:.2f} Hz) {cond}: {'WRONG' if w else 'none'}: {vals}")
            if notes_n == 0:
                continue
            med = f"{percentile(errs, 50):.2f}" if errs else "-"
            p95 = f"{percentile(errs, 95):.2f}" if errs else "-"
            print(f"{title:40s} {notes_n:5d} {wrong:5d} {none:5d} {100.0 * shown / max(total, 1):5.1f}% {offs:5d} {med:>6s} {p95:>6s}")
            for line in details:
                print(line)
    if args.compare:
        differ = same = 0
        for (stem, name, notes, steady, cond, wav), out in results:
            if cond != "clean":
                continue
            for k in out["ours"]:
                a, b = out["ours"][k], out["before"].get(k, [])
                for x, y in zip(a, b):
                    if x == y:
                        same += 1
                    else:
                        differ += 1
        print(f"\nclean reports identical to the older build: {same}, different: {differ}")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
