#!/usr/bin/python3
"""Prints the constants of the engine's exp and tanh (src/engine/exp_tanh.cc and
tools/reference/exp_tanh.py), worked out with mpmath at 200 bits.

  exp_tanh_constants.py

exp: x = k ln2/128 + r, |r| <= ln2/256; exp(x) = 2^(k >> 7) * 2^((k & 127)/128) * exp(r).
  - 128/ln2 rounded to double;
  - ln2/128 as L1 + L2, L1 with 29 significant bits so that k * L1 is exact for |k| < 2^18;
  - 2^(j/128) for j = 0 .. 127 as hi + lo: hi the double nearest, lo the double nearest the rest.
tanh, |a| < 1/4: tanh(a) = a + a * (t * P(t)), t = a^2, P of degree 7 interpolating
(tanh(a) - a) / a^3 at the Chebyshev nodes of [0, 1/16]; with the coefficients rounded to
double the relative error stays below 2^-59.5 (printed).
"""
import mpmath as mp

mp.mp.prec = 200
LN2 = mp.log(2)


def exp_constants():
    c = LN2 / 128
    e = mp.floor(mp.log(c, 2))
    scale = mp.power(2, 28 - e)
    l1 = float(mp.nint(c * scale) / scale)
    l2 = float(c - l1)
    print("kInvLn2Over128 = %s" % float(128 / LN2).hex())
    print("kLn2Over128Hi = %s" % l1.hex())
    print("kLn2Over128Lo = %s" % l2.hex())
    print("2^(j/128), hi and lo:")
    for j in range(128):
        v = mp.power(2, mp.mpf(j) / 128)
        hi = float(v)
        print("    {%s, %s}," % (hi.hex(), float(v - hi).hex()))


def tanh_polynomial(degree=7, edge=mp.mpf(1) / 4):
    def p_exact(t):
        a = mp.sqrt(t)
        return (mp.tanh(a) - a) / (a * t)

    n = degree + 1
    top = edge * edge
    nodes = [top / 2 + top / 2 * mp.cos(mp.pi * (2 * k + 1) / (2 * n)) for k in range(n)]
    a = mp.matrix([[x**i for i in range(n)] for x in nodes])
    coef = [float(c) for c in mp.lu_solve(a, mp.matrix([p_exact(x) for x in nodes]))]
    worst = mp.mpf(0)
    for k in range(1, 2001):
        x = edge * k / 2000
        t = x * x
        approx = x + x * t * sum(mp.mpf(coef[i]) * t**i for i in range(n))
        worst = max(worst, abs(approx / mp.tanh(x) - 1))
    print("tanh P(t), t^0 first:")
    for c in coef:
        print("    %s," % c.hex())
    print("largest relative error on (0, 1/4]: 2^%.2f" % float(mp.log(worst, 2)))


if __name__ == "__main__":
    exp_constants()
    tanh_polynomial()
