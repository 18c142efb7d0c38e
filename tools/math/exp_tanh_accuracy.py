#!/usr/bin/python3
"""The engine's exp and tanh against mpmath at 120 bits, on random inputs over the ranges the
engine meets and on the edges.

  exp_tanh_accuracy.py PROBE [--count N] [--seed S]

PROBE is a built quelmar-probe; its exp-tanh command evaluates expDouble and tanhDouble (and
checks that every vector set gives the same bits). N inputs (default 10,000,000) are split
over the ranges below, each input is given to both functions, and the error of every result is
measured in units in the last place of the exact value. The script fails when any error
reaches 1 ulp or a special value is wrong. mpmath takes tens of µs per input (a few times
less with python3-gmpy2 installed): run it niced.

Ranges:
  softmax and sampling: float32 differences x - max widened to double, in [-30, 0] and
    [-745.2, 0]; gelu: sqrt(2/pi) * v for float32 v in [-12, 12];
  whole domains: doubles in [-746, 710] and [-25, 25]; magnitudes 2^-60 .. 2^5 of either
    sign; float32 bit patterns of any kind times sqrt(2/pi);
  near the switches: |x| in [0.2, 0.3] and [18, 23].
"""
import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile
import time

import mpmath as mp
import numpy as np

mp.mp.prec = 120
SQRT_2_OVER_PI = 0.7978845608028654
DBL_MAX = sys.float_info.max
TOP_HALF_ULP = mp.mpf(2) ** 970  # half an ulp of DBL_MAX


def f32(values):
    return np.asarray(values, dtype=np.float32).astype(np.float64)


def random_inputs(rng, count):
    """(name, array) pairs whose sizes add up to count."""
    shares = [
        ("float32 x - max in [-30, 0]", 0.20, lambda n: f32(rng.uniform(-30, 0, n))),
        ("float32 x - max in [-745.2, 0]", 0.10, lambda n: f32(rng.uniform(-745.2, 0, n))),
        ("sqrt(2/pi) v, float32 v in [-12, 12]", 0.20,
         lambda n: SQRT_2_OVER_PI * f32(rng.uniform(-12, 12, n))),
        ("doubles in [-746, 710]", 0.10, lambda n: rng.uniform(-746, 710, n)),
        ("doubles in [-25, 25]", 0.15, lambda n: rng.uniform(-25, 25, n)),
        ("|x| in 2^-60 .. 2^5", 0.10,
         lambda n: np.ldexp(rng.uniform(0.5, 1, n), rng.integers(-59, 6, n))
         * rng.choice([-1.0, 1.0], n)),
        ("sqrt(2/pi) v, v any float32", 0.05,
         lambda n: SQRT_2_OVER_PI
         * rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32).view(np.float32)
         .astype(np.float64)),
        ("|x| in [0.2, 0.3] and [18, 23]", 0.10,
         lambda n: np.where(rng.random(n) < 0.5, rng.uniform(0.2, 0.3, n), rng.uniform(18, 23, n))
         * rng.choice([-1.0, 1.0], n)),
    ]
    out, left = [], count
    for i, (name, share, make) in enumerate(shares):
        n = left if i == len(shares) - 1 else int(count * share)
        left -= n
        with np.errstate(invalid="ignore"):  # signalling NaNs among the float32 patterns
            values = make(n)
        out.append((name, values[~np.isnan(values)]))
    return out


def edges():
    def around(x, steps=3):
        values, lo, hi = [x], x, x
        for _ in range(steps):
            lo, hi = math.nextafter(lo, -math.inf), math.nextafter(hi, math.inf)
            values += [lo, hi]
        return values

    v = [0.0, -0.0, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308, DBL_MAX,
         -DBL_MAX, 1.0, -1.0, 1e-300, -1e-300, 3.4028234663852886e38, -3.4028234663852886e38]
    v += around(709.782712893384) + around(709.78271289338397) + around(-708.3964185322641)
    v += around(-745.1332191019411) + around(-745.1332191019412) + around(-744.44007192138)
    v += around(710.0) + around(-746.0) + around(0.25) + around(-0.25) + around(22.0)
    v += around(-22.0) + around(19.061547465398498) + around(2.0**-28) + around(math.log(2) / 256)
    return np.array(v)


def exact_ulp_error(got, exact):
    """|got - exact| in ulps of exact (2^-1074 below the normal range)."""
    if exact == 0:
        return abs(got) / 5e-324
    e = int(mp.floor(mp.log(abs(exact), 2)))
    return float(abs(mp.mpf(got) - exact) / mp.ldexp(1, max(e - 52, -1074)))


def check_exp(x, got):
    """Error in ulps, or None for a wrong special value."""
    if math.isnan(x):
        return 0.0 if math.isnan(got) else None
    if math.isinf(x):
        want = math.inf if x > 0 else 0.0
        return 0.0 if got == want and math.copysign(1, got) == 1 else None
    exact = mp.exp(mp.mpf(x))
    if exact > DBL_MAX:
        if math.isinf(got):
            return 0.0 if exact >= DBL_MAX + TOP_HALF_ULP else None
        return float(abs(exact - mp.mpf(got)) / (2 * TOP_HALF_ULP))
    if math.isinf(got) or got < 0 or math.copysign(1, got) < 0:
        return None
    return exact_ulp_error(got, exact)


def check_tanh(x, got):
    if math.isnan(x):
        return 0.0 if math.isnan(got) else None
    if math.isinf(x):
        return 0.0 if got == math.copysign(1.0, x) else None
    if math.copysign(1, got) != math.copysign(1, x):
        return None
    if x == 0:
        return 0.0 if got == 0 else None
    return exact_ulp_error(got, mp.tanh(mp.mpf(x)))


def evaluate(probe, values):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in.bin")
        values.astype("<f8").tofile(path)
        with open(path, "rb") as f:
            run = subprocess.run([probe, "exp-tanh"], stdin=f, capture_output=True)
    if run.returncode != 0:
        sys.exit("quelmar-probe exp-tanh failed:\n" + run.stderr.decode())
    pairs = np.frombuffer(run.stdout, dtype="<f8").reshape(-1, 2)
    if len(pairs) != len(values):
        sys.exit("quelmar-probe exp-tanh returned %d pairs for %d inputs" % (len(pairs), len(values)))
    return pairs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--count", type=int, default=10_000_000)
    parser.add_argument("--seed", type=int, default=20261217)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    groups = random_inputs(rng, args.count) + [("edges", edges())]
    failures = 0
    start = time.time()
    print("%-40s %10s | %9s %9s %7s | %9s %9s %7s" % (
        "inputs", "count", "exp max", "> 0.5", ">= 1", "tanh max", "> 0.5", ">= 1"))
    for name, values in groups:
        pairs = evaluate(args.probe, values)
        stats = []
        for column, check in ((0, check_exp), (1, check_tanh)):
            worst, above_half, bad = 0.0, 0, 0
            for x, got in zip(values.tolist(), pairs[:, column].tolist()):
                err = check(x, got)
                if err is None or err >= 1.0:
                    bad += 1
                    if bad <= 5:
                        print("  %s(%r) = %r: %s" % (
                            "exp" if column == 0 else "tanh", x, got,
                            "wrong special value" if err is None else "%.3f ulp" % err))
                    continue
                worst = max(worst, err)
                above_half += err > 0.5
            stats += [worst, above_half, bad]
            failures += bad
        print("%-40s %10d | %9.4f %9d %7d | %9.4f %9d %7d" % ((name, len(values)) + tuple(stats)),
              flush=True)
    print("%d failures, %.0f s" % (failures, time.time() - start))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
