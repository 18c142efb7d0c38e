// Numeric kernels of the forward pass. Each one has a fixed summation order and fixed float32
// rounding points, so results are bit-identical for any number of threads. Arrays shorter than
// the counts require stop the program (status 2); nothing outside an array is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/isa.h"
#include "model/kv_cache.h"
#include "model/matrix.h"

namespace quelmar {

// out[r] = sum_c matrix[r*columns + c] * input[c] for r < rows, each row summed in float32 in
// ascending c with separate multiply and add, with `isa` (which must be available; every set
// gives the same bits). Rows are split into at most P contiguous chunks, run as tasks by the
// calling thread and the pool threads.
void matVec(InstructionSet isa, std::span<const float> matrix, std::int64_t rows,
            std::int64_t columns, std::span<const float> input, std::span<float> out);

// The reference form of matVec: the same checks and sums on the calling thread, one row after
// another, no vector instructions. The optimised path must match it bit for bit.
void matVecPlain(std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
                 std::span<const float> input, std::span<float> out);

// Rows [begin, end) of the product, plain scalar loop; no checks.
void matVecRowsPlain(const float* matrix, std::int64_t columns, const float* input, float* out,
                     std::int64_t begin, std::int64_t end);
// The same with row r starting at matrix + r * stride (stride >= columns): the attention
// scores are such a product over the cached keys of one head.
void matVecRowsStridedPlain(const float* matrix, std::int64_t stride, std::int64_t columns,
                            const float* input, float* out, std::int64_t begin, std::int64_t end);

// Rows [begin, end) of the product with `isa`, which must be available; no checks.
void matVecRows(InstructionSet isa, const float* matrix, std::int64_t columns, const float* input,
                float* out, std::int64_t begin, std::int64_t end);
// The same with row r at matrix + r * stride, for the attention's scores over the cached keys of
// one head: the rows are asked for ahead of use.
void matVecRowsStrided(InstructionSet isa, const float* matrix, std::int64_t stride,
                       std::int64_t columns, const float* input, float* out, std::int64_t begin,
                       std::int64_t end);
// scores[p] = sum over j ascending of key_p[j] * q[j] for p < count, each product and sum
// rounded to float32: the attention's scores over one head's cached keys, kept in blocks of
// kKeyBlock positions column by column (key_p[j] at keys[(p / kKeyBlock * d + j) * kKeyBlock +
// p % kKeyBlock]). One load gives entry j of a block's positions, so the vector forms need no
// transposes; every set gives the bits of the plain form, and of matVecRowsStridedPlain over the
// same keys as rows.
void blockScoresPlain(const float* keys, std::int64_t d, const float* q, float* scores,
                      std::int64_t count);
void blockScores(InstructionSet isa, const float* keys, std::int64_t d, const float* q,
                 float* scores, std::int64_t count);
// out[j] = out[j] + rows[t*stride + j] * weights[t] for t = 0 .. count-1 in ascending order,
// every j < columns, each product and sum rounded to float32: the attention's weighted sum of
// the cached values. `isa` as for matVecRows; every set gives the bits of the plain form.
void weightedSumPlain(const float* rows, std::int64_t stride, std::int64_t columns,
                      const float* weights, std::int64_t count, float* out);
void weightedSum(InstructionSet isa, const float* rows, std::int64_t stride, std::int64_t columns,
                 const float* weights, std::int64_t count, float* out);
// matVec, and then, on the worker that computed rows [begin, end), rowsDone(begin, end):
// element-wise work on those outputs (bias, GELU) runs spread over the pool without another
// round of tasks. Each output still gets exactly the same operations, so the bits do not change.
void matVecThen(InstructionSet isa, std::span<const float> matrix, std::int64_t rows,
                std::int64_t columns, std::span<const float> input, std::span<float> out,
                const std::function<void(std::int64_t, std::int64_t)>& rowsDone);

// out[b*rows + r] = sum_c matrix[r*columns + c] * input[b*columns + c] for b < batch, r < rows:
// matVec of each of the batch's input vectors, every output with exactly the bits matVec gives
// it. The rows are spread over the pool; no processor count changes a bit. matMatPlain is the
// reference form on the calling thread.
void matMat(InstructionSet isa, std::span<const float> matrix, std::int64_t rows,
            std::int64_t columns, std::span<const float> input, std::int64_t batch,
            std::span<float> out);
void matMatPlain(std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
                 std::span<const float> input, std::int64_t batch, std::span<float> out);

// The products with a weight Matrix, in either of its forms, with the bits of matVec on its
// float32 values (for the half form: float16ToFloat32 of each stored half). The float32 form
// runs the products above; the half form widens each column of a tile in a register (F16C or
// AVX-512F) and sums the sixteen rows of the tile in the sixteen lanes, column by column in
// ascending order, multiply and add separately rounded. input holds at least columns values,
// out at least rows (times batch for matMat); shorter arrays stop the program.
void matVec(InstructionSet isa, const Matrix& matrix, std::span<const float> input,
            std::span<float> out);
void matVecThen(InstructionSet isa, const Matrix& matrix, std::span<const float> input,
                std::span<float> out,
                const std::function<void(std::int64_t, std::int64_t)>& rowsDone);
// Batched: the half form is widened a block of rows at a time into a float32 buffer, which the
// float32 batch kernels then read.
void matMat(InstructionSet isa, const Matrix& matrix, std::span<const float> input,
            std::int64_t batch, std::span<float> out);
// The rows of tiles [begin, end) of a half-form product (rows past matrix.rows() are not
// written); no checks. The plain form is the reference.
void halfTileRowsPlain(const Matrix& matrix, const float* input, float* out, std::int64_t begin,
                       std::int64_t end);
void halfTileRows(InstructionSet isa, const Matrix& matrix, const float* input, float* out,
                  std::int64_t begin, std::int64_t end);

// How matVec splits its rows: workers = min(rows, processors), at least 1; chunk `size` =
// ceil(rows / workers); chunk w covers [w*size, min((w+1)*size, rows)); `count` chunks are
// non-empty and are run.
struct MatVecChunks {
  std::int64_t size = 0;
  std::int64_t count = 0;
};
MatVecChunks matVecChunks(std::int64_t rows, std::int64_t processors);

// The correctly rounded square root, by the processor's instruction where there is one: the
// C library's sqrt, which std::sqrt falls back to for negative inputs to set errno, is not
// linked in.
double sqrtDouble(double x);

// out = float32((x - mean) / sqrtDouble(1e-5 + var)) * weight (+ bias); mean and var in double.
void layerNorm(std::span<const float> input, std::span<const float> weight,
               std::span<const float> bias, std::span<float> out);
// layerNorm of each of `rows` rows of input (input.size() / rows floats each) into the same place
// in out, every row with layerNorm's bits; kNormGroup rows at a time share the loops, their sums
// running side by side.
inline constexpr std::int64_t kNormGroup = 8;
void layerNormRows(std::span<const float> input, std::int64_t rows, std::span<const float> weight,
                   std::span<const float> bias, std::span<float> out);

// GELU, tanh form, in place: v = float32(1 + tanh(sqrt(2/pi) * inner)) * (0.5 * v) with
// inner = (v * v * v) * kGeluCubic + v in float32, the tanh in double (tanhDouble). gelu runs
// `isa`, or the next set below that the processor has (usableIsa); geluPlain is the reference,
// which every set matches bit for bit.
inline constexpr float kGeluCubic = 0.044715f;                // bits 0x3D372713
inline constexpr double kSqrtTwoOverPi = 0.7978845608028654;  // sqrt(2/pi)
void gelu(InstructionSet isa, std::span<float> v);
void geluPlain(std::span<float> v);

// Softmax in place, the exponentials by expDouble; an empty vector stops the program. The
// two forms as for gelu.
void softmaxInPlace(InstructionSet isa, std::span<float> v);
void softmaxInPlacePlain(std::span<float> v);

}  // namespace quelmar
