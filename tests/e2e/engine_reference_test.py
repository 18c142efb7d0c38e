#!/usr/bin/python3
"""quelmar-probe logits against the independent Python reference, bit for bit.

  engine_reference_test.py PROBE MODEL_DIR

PROBE is a quelmar-probe built with the model in MODEL_DIR. Several id sequences run with
--threads 1 and 2; every logit must have the same float32 bits in both programs.
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "tools", "reference", "reference_logits.py")


def float32_bits(line):
    v = float.fromhex(line.strip())
    if v != v:
        return "nan"  # %a keeps no NaN payload
    return struct.unpack("<I", struct.pack("<f", v))[0]


def run(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [float32_bits(line) for line in out.splitlines()]


def main():
    probe, model_dir = sys.argv[1], sys.argv[2]
    sequences = [
        [0],
        [4, 7],
        [2, 300, 5, 9, 100, 7, 7, 7],
        [(i * 37 + 11) % 514 for i in range(128)],  # the whole context of the fixture
    ]
    failures = 0
    for ids in sequences:
        args = [str(i) for i in ids]
        want = run([sys.executable, REFERENCE, model_dir] + args)
        for threads in ("1", "2"):
            got = run([probe, "logits", "--threads", threads] + args)
            if got != want:
                bad = [i for i, (a, b) in enumerate(zip(got, want)) if a != b]
                print("MISMATCH ids=%s threads=%s: %d vs %d logits, first differing index %s"
                      % (ids[:8], threads, len(got), len(want), bad[:1]))
                failures += 1
    if failures:
        sys.exit(1)
    print("ok: %d sequences agree bit for bit" % len(sequences))


if __name__ == "__main__":
    main()
