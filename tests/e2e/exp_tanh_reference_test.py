#!/usr/bin/python3
"""The engine's exp and tanh (quelmar-probe exp-tanh) against their numpy port in
tools/reference/exp_tanh.py, bit for bit.

  exp_tanh_reference_test.py PROBE

The logits of the reference are float32, which hides most last-bit differences of a double
exp or tanh; this compares the doubles themselves, on random bit patterns, the ranges the
engine meets, the switches of both functions and the special values.
"""
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "reference"))
from exp_tanh import exp64, tanh64  # noqa: E402


def inputs():
    rng = np.random.default_rng(5)
    n = 50000
    with np.errstate(invalid="ignore"):
        patterns = rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
    edges = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 710.0, -746.0, 0.25, -0.25,
             22.0, -22.0, 709.782712893384, -745.1332191019411, -708.3964185322642]
    edges += [np.nextafter(e, d) for e in edges for d in (-np.inf, np.inf)]
    return np.concatenate([
        patterns,
        rng.uniform(-750, 712, n),
        rng.uniform(-25, 25, n),
        np.ldexp(rng.uniform(-1, 1, n), rng.integers(-70, 1, n)),
        np.asarray(rng.uniform(-40, 0, n), dtype=np.float32).astype(np.float64),
        0.7978845608028654 * np.asarray(rng.uniform(-12, 12, n), dtype=np.float32),
        np.array(edges),
    ])


def same(a, b):
    """Bit for bit, every NaN as one value."""
    nan = np.isnan(a) & np.isnan(b)
    return nan | (a.view(np.uint64) == b.view(np.uint64))


def main():
    x = inputs()
    run = subprocess.run([sys.argv[1], "exp-tanh"], input=x.astype("<f8").tobytes(),
                         capture_output=True)
    if run.returncode != 0:
        sys.exit("quelmar-probe exp-tanh failed:\n" + run.stderr.decode())
    pairs = np.frombuffer(run.stdout, dtype="<f8").reshape(-1, 2)
    failures = 0
    for name, column, port in (("exp", 0, exp64), ("tanh", 1, tanh64)):
        want = port(x)
        bad = np.flatnonzero(~same(pairs[:, column], want))
        for i in bad[:5]:
            print("%s(%r): engine %r, port %r" % (name, x[i], pairs[i, column], want[i]))
        failures += len(bad)
    if failures:
        sys.exit("%d of %d results differ" % (failures, 2 * len(x)))
    print("ok: %d exp and tanh results agree bit for bit" % (2 * len(x)))


if __name__ == "__main__":
    main()
