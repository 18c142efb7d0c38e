// The double-precision exp and tanh of the forward pass and the sampler, built from separate
// multiplies, adds and one table, so that every compiler and C library gives the same bits.
// Both are faithful (error below one unit in the last place) for every double; the vector
// forms give every lane the bits of the scalar functions.
#pragma once

#include <cstdint>
#include <span>

#include "engine/isa.h"

namespace quelmar {

// exp(x): +inf above 709.78…, +0 below -745.13…, exactly 1 at ±0, NaN for NaN. Subnormal
// results are rounded twice (to 53 bits, then to the subnormal's), still within one unit.
double expDouble(double x);
// tanh(a): a itself for |a| tiny (±0 kept), ±1 from |a| >= 22 on (±inf included), NaN for NaN.
double tanhDouble(double a);

// v[i] = expDouble(v[i]) / tanhDouble(v[i]) for every i, with `isa` (plain code when the
// processor lacks it).
void expArray(InstructionSet isa, std::span<double> v);
void tanhArray(InstructionSet isa, std::span<double> v);

// The exponentials of softmaxInPlace after the maximum m is known: for i ascending,
// e = expDouble(double(v[i] - m)), v[i] = float32(e); returns the sum of the unrounded e in
// ascending order, in double.
double softmaxExpSum(InstructionSet isa, float* v, std::int64_t n, float m);

// The maximum softmaxInPlace subtracts, by vector compares where they settle it: the largest of
// v[0 .. n) when no element is NaN and the largest is not zero. NaN otherwise (and for fewer
// elements than a vector holds, or without a vector set): then only the scan for the first
// largest element gives the bits, since a NaN is never greater there and the first of +0 and
// -0 is kept, while a vector max drops NaNs and keeps either zero.
float softmaxMaximumLanes(InstructionSet isa, const float* v, std::int64_t n);

namespace exp_tanh_detail {

// 2^(j/128) = hi + lo for j = 0 .. 127.
struct Exp2Entry {
  double hi, lo;
};
extern const Exp2Entry kExp2Table[128];

// The inputs are clamped to [kExpLowest, kExpHighest] first: below, the result is 0 after
// rounding; above, it overflows; both ends still go through the same steps.
inline constexpr double kExpLowest = -746.0;
inline constexpr double kExpHighest = 710.0;
inline constexpr double kInvLn2Over128 = 0x1.71547652b82fep+7;
// ln2/128 = hi + lo; hi has 29 significant bits, so k * hi is exact for |k| < 2^18.
inline constexpr double kLn2Over128Hi = 0x1.62e42ff000000p-8;
inline constexpr double kLn2Over128Lo = -0x1.718432a1b0e26p-42;
// Adding 1.5 * 2^52 rounds to an integer and leaves it in the low bits of the sum.
inline constexpr double kRoundShifter = 0x1.8p52;
inline constexpr std::uint64_t kRoundShifterBits = 0x4338000000000000u;
// exp(r) - 1 = r + r^2 (1/2 + r (1/6 + r (1/24 + r (1/120 + r / 720)))), |r| <= ln2/256.
inline constexpr double kExpC2 = 0.5;
inline constexpr double kExpC3 = 0x1.5555555555555p-3;
inline constexpr double kExpC4 = 0x1.5555555555555p-5;
inline constexpr double kExpC5 = 0x1.1111111111111p-7;
inline constexpr double kExpC6 = 0x1.6c16c16c16c17p-10;

// Below kTanhSmall: tanh(a) = a + a (t P(t)), t = a^2, P of degree 7 (t^0 first)
// (tools/math/exp_tanh_constants.py).
inline constexpr double kTanhSmall = 0.25;
inline constexpr double kTanhP[8] = {
    -0x1.5555555555555p-2, 0x1.11111111110a0p-3, -0x1.ba1ba1b9f660bp-5,  0x1.664f485d6d4d4p-6,
    -0x1.226e22fa6f453p-7, 0x1.d6c9f446c47cbp-9, -0x1.7c2ad98792f89p-10, 0x1.17cd5b9306c04p-11,
};
// From 22 on, 1 - tanh(a) < 2^-63: the result rounds to 1.
inline constexpr double kTanhOne = 22.0;
// Veltkamp's splitting constant 2^27 + 1: x = hi + lo with 26-bit halves, so products of
// halves are exact.
inline constexpr double kSplitter = 134217729.0;

}  // namespace exp_tanh_detail
}  // namespace quelmar
