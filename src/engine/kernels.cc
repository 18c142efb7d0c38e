/*
 * Multiplies weight matrices by vectors and does the element-wise work around those products:
 * layer normalisation, GELU and softmax. The matVec overloads end in a matVecThen, which checks
 * lengths, cuts the rows (or the tiles of a half-form matrix) into contiguous ranges and hands
 * them to RunTasks. The row kernels take bare pointers and test nothing, so the checks must come
 * before the tasks start. An output element is written by a single task, which is why the split
 * cannot change its bits. The functions ending in Plain fix the order of operations and the
 * rounding points that the vector forms must reproduce.
 */
#include "engine/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/exp_tanh.h"
#include "util/fatal.h"
#include "util/thread_pool.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

// `have` is the length in floats that was passed and `need` the smallest that would do. Callers
// rely on this not returning: they carry on without an else branch.
[[noreturn]] void tooShort(const char* kernel, const char* array, std::size_t have,
                           std::int64_t need) {
  Fatal(std::string(kernel) + ": массив " + array + " короче нужного (" + std::to_string(have) +
        " < " + std::to_string(need) + ")");
}

// rows × columns, or -1 when it does not fit in 63 bits.
std::int64_t checkedProduct(std::int64_t rows, std::int64_t columns) {
  // Dividing the limit avoids overflowing the multiplication being tested, and the zero test keeps
  // the division legal. Both arguments must already be known to be non-negative, as checkMatVec
  // ensures.
  if (columns != 0 && rows > INT64_MAX / columns) return -1;
  return rows * columns;
}

void checkMatVec(std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
                 std::span<const float> input, std::span<float> out) {
  // Negative sizes have to be ruled out first: the comparisons below cast to unsigned, where -1
  // would become a huge length.
  if (rows < 0 || columns < 0) {
    Fatal("matVec: отрицательный размер (" + std::to_string(rows) + " x " +
          std::to_string(columns) + ")");
  }
  std::int64_t cells = checkedProduct(rows, columns);
  if (cells < 0 || static_cast<std::uint64_t>(cells) > matrix.size()) {
    // When the product overflows there is no exact length to report, so the message shows the
    // largest 63-bit value.
    tooShort("matVec", "matrix", matrix.size(), cells < 0 ? INT64_MAX : cells);
  }
  if (static_cast<std::uint64_t>(columns) > input.size()) {
    tooShort("matVec", "input", input.size(), columns);
  }
  if (static_cast<std::uint64_t>(rows) > out.size()) tooShort("matVec", "out", out.size(), rows);
}

}  // namespace

void matVecRowsPlain(const float* matrix, std::int64_t columns, const float* input, float* out,
                     std::int64_t begin, std::int64_t end) {
  matVecRowsStridedPlain(matrix, columns, columns, input, out, begin, end);
}

void matVecRowsStridedPlain(const float* matrix, std::int64_t stride, std::int64_t columns,
                            const float* input, float* out, std::int64_t begin, std::int64_t end) {
  for (std::int64_t r = begin; r < end; ++r) {
    const float* row = matrix + r * stride;
    float sum = 0.0f;
    for (std::int64_t c = 0; c < columns; ++c) {
      // The product is rounded to float32 before it is added. A fused multiply-add would skip that
      // rounding, and reordering the columns would round differently; either can change the bits.
      float product = row[c] * input[c];
      sum = sum + product;
    }
    out[r] = sum;
  }
}

void blockScoresPlain(const float* keys, std::int64_t d, const float* q, float* scores,
                      std::int64_t count) {
  for (std::int64_t p = 0; p < count; ++p) {
    // The division comes first and drops the remainder, giving the start of p's block; the
    // remainder then picks the position inside it. With blocks of 16 and d = 4, p = 18 starts at 1
    // * 16 * 4 + 2 = 66, and its next entry lies 16 floats further on.
    const float* key = keys + p / kKeyBlock * kKeyBlock * d + p % kKeyBlock;
    float sum = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) {
      float product = key[j * kKeyBlock] * q[j];
      sum = sum + product;
    }
    scores[p] = sum;
  }
}

// Adds to what `out` already holds, so the caller must set it beforehand. Going row by row reads
// the values contiguously and still gives each out[j] its terms in ascending t.
void weightedSumPlain(const float* rows, std::int64_t stride, std::int64_t columns,
                      const float* weights, std::int64_t count, float* out) {
  for (std::int64_t t = 0; t < count; ++t) {
    const float p = weights[t];
    const float* v = rows + t * stride;
    for (std::int64_t j = 0; j < columns; ++j) {
      float product = v[j] * p;
      out[j] = out[j] + product;
    }
  }
}

void matVecPlain(std::span<const float> matrix, std::int64_t rows, std::int64_t columns,
                 std::span<const float> input, std::span<float> out) {
  checkMatVec(matrix, rows, columns, input, out);
  matVecRowsPlain(matrix.data(), columns, input.data(), out.data(), 0, rows);
}

MatVecChunks matVecChunks(std::int64_t rows, std::int64_t processors) {
  std::int64_t workers = rows < processors ? rows : processors;
  if (workers < 1) workers = 1;
  MatVecChunks chunks;
  // Rounding the chunk size up can leave fewer chunks than workers, hence the counting loop. For
  // 10 rows and 8 processors the size is 2 and the sixth chunk would start at row 10, so count is
  // 5. With no rows the size and the count are both 0.
  chunks.size = (rows + workers - 1) / workers;
  chunks.count = 0;
  for (std::int64_t w = 0; w < workers; ++w) {
    std::int64_t start = w * chunks.size;
    std::int64_t end = start + chunks.size < rows ? start + chunks.size : rows;
    if (start >= end) break;
    ++chunks.count;
  }
  return chunks;
}

void matVec(InstructionSet isa, std::span<const float> matrix, std::int64_t rows,
            std::int64_t columns, std::span<const float> input, std::span<float> out) {
  matVecThen(isa, matrix, rows, columns, input, out, nullptr);
}

void matVecThen(InstructionSet isa, std::span<const float> matrix, std::int64_t rows,
                std::int64_t columns, std::span<const float> input, std::span<float> out,
                const std::function<void(std::int64_t, std::int64_t)>& rowsDone) {
  if (!isaAvailable(isa)) Fatal("matVec: набор инструкций недоступен на этом процессоре");
  checkMatVec(matrix, rows, columns, input, out);
  MatVecChunks chunks = matVecChunks(rows, LogicalProcessors());
  const float* m = matrix.data();
  const float* in = input.data();
  float* o = out.data();
  RunTasks(chunks.count, [&](std::int64_t w) {
    std::int64_t start = w * chunks.size;
    std::int64_t end = start + chunks.size < rows ? start + chunks.size : rows;
    matVecRows(isa, m, columns, in, o, start, end);
    // Runs inside the same task, once its rows are final, so the callback may change out[start,
    // end) but must not count on other ranges being done. The nullptr passed by matVec makes an
    // empty function, which tests false.
    if (rowsDone) rowsDone(start, end);
  });
}

double sqrtDouble(double x) {
#ifdef QUELMAR_X86
  // The packed instruction takes two roots; the upper lane was set to zero and its result is
  // dropped.
  return _mm_cvtsd_f64(_mm_sqrt_pd(_mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

void matVec(InstructionSet isa, const Matrix& matrix, std::span<const float> input,
            std::span<float> out) {
  matVecThen(isa, matrix, input, out, nullptr);
}

void matVecThen(InstructionSet isa, const Matrix& matrix, std::span<const float> input,
                std::span<float> out,
                const std::function<void(std::int64_t, std::int64_t)>& rowsDone) {
  const std::int64_t rows = matrix.rows(), columns = matrix.columns();
  // The float32 form gets its checks in the overload called here; the half form below must make
  // its own.
  if (!matrix.isHalf()) {
    matVecThen(isa, matrix.values(), rows, columns, input, out, rowsDone);
    return;
  }
  if (!isaAvailable(isa)) Fatal("matVec: набор инструкций недоступен на этом процессоре");
  if (static_cast<std::uint64_t>(columns) > input.size()) {
    tooShort("matVec", "input", input.size(), columns);
  }
  if (static_cast<std::uint64_t>(rows) > out.size()) tooShort("matVec", "out", out.size(), rows);
  // One contiguous share of whole tiles per thread, an even number (the AVX-512 kernel runs
  // tiles in pairs): each thread streams one run of memory, the prefetches carry on from tile
  // to tile, and the threads meet once. Every row is still summed by one worker alone.
  const std::int64_t tiles = matrix.tiles();
  const std::int64_t workers = ThreadsInUse();
  // Share per worker rounded up, then up again to an even number. For 10 tiles and 4 workers that
  // is 3, then 4, so three tasks take tiles 0-3, 4-7 and 8-9.
  const std::int64_t size = ((tiles + workers - 1) / workers + 1) / 2 * 2;
  // A matrix without tiles gives size 0, which the next line would divide by.
  if (size == 0) return;
  const std::int64_t count = (tiles + size - 1) / size;
  const float* in = input.data();
  float* o = out.data();
  RunTasks(count, [&](std::int64_t w) {
    const std::int64_t start = w * size;
    const std::int64_t end = start + size < tiles ? start + size : tiles;
    halfTileRows(isa, matrix, in, o, start, end);
    // Tiles are whole but the row count need not be a multiple of kTileRows, so the end is
    // clamped. With 16-row tiles and 40 rows, the third tile ends at 40 and not 48.
    if (rowsDone) rowsDone(start * kTileRows, end * kTileRows < rows ? end * kTileRows : rows);
  });
}

namespace {

// out = float32((x - mean) / deviation) * weight (+ bias) over one row of n.
void normalise(const float* in, std::size_t n, double mean, double deviation, const float* weight,
               const float* bias, float* out) {
  // Without a bias the addition is left out altogether: adding 0.0f would turn an output of -0.0
  // into +0.0.
  if (bias == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      float normal = static_cast<float>((static_cast<double>(in[i]) - mean) / deviation);
      out[i] = normal * weight[i];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      float normal = static_cast<float>((static_cast<double>(in[i]) - mean) / deviation);
      float scaled = normal * weight[i];
      out[i] = scaled + bias[i];
    }
  }
}

// kRows rows of n from `in` (one after another) normalised into `out`. Each row's sums run in
// ascending order on their own, as layerNorm's do; the rows only share the loops, so that the
// kRows chains of dependent double additions (2n of them a row, each waiting for the one
// before) overlap instead of running one after another.
template <int kRows>
void layerNormGroup(const float* in, std::size_t n, const float* weight, const float* bias,
                    float* out) {
  double sum[kRows] = {}, mean[kRows], squares[kRows] = {};
  for (std::size_t i = 0; i < n; ++i) {
    for (int r = 0; r < kRows; ++r) sum[r] += static_cast<double>(in[r * n + i]);
  }
  // The means must be complete before the second pass, which sums squared distances from them. n
  // must not be 0 here; both callers return early in that case.
  for (int r = 0; r < kRows; ++r) mean[r] = sum[r] / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int r = 0; r < kRows; ++r) {
      double d = static_cast<double>(in[r * n + i]) - mean[r];
      squares[r] += d * d;
    }
  }
  for (int r = 0; r < kRows; ++r) {
    const double variance = squares[r] / static_cast<double>(n);
    // The small constant keeps the divisor above zero when a row has no spread: a row of equal
    // values such as 3, 3, 3 gives 0 after the subtraction, and so just the bias.
    const double deviation = sqrtDouble(0.00001 + variance);
    normalise(in + r * n, n, mean[r], deviation, weight, bias, out + r * n);
  }
}

void checkNorm(const char* kernel, std::size_t n, std::span<const float> weight,
               std::span<const float> bias) {
  if (weight.size() < n) tooShort(kernel, "weight", weight.size(), n);
  // An empty bias means there is none and passes; one that is present must cover the whole row.
  if (!bias.empty() && bias.size() < n) tooShort(kernel, "bias", bias.size(), n);
}

}  // namespace

void layerNorm(std::span<const float> input, std::span<const float> weight,
               std::span<const float> bias, std::span<float> out) {
  const std::size_t n = input.size();
  checkNorm("layerNorm", n, weight, bias);
  if (out.size() < n) tooShort("layerNorm", "out", out.size(), n);
  if (n == 0) return;
  layerNormGroup<1>(input.data(), n, weight.data(), bias.empty() ? nullptr : bias.data(),
                    out.data());
}

void layerNormRows(std::span<const float> input, std::int64_t rows, std::span<const float> weight,
                   std::span<const float> bias, std::span<float> out) {
  if (rows <= 0) return;
  // The row length is derived from the input, so input.size() should be a multiple of rows.
  const std::size_t n = input.size() / static_cast<std::size_t>(rows);
  checkNorm("layerNormRows", n, weight, bias);
  if (out.size() < input.size()) tooShort("layerNormRows", "out", out.size(), input.size());
  if (n == 0) return;
  const float* b = bias.empty() ? nullptr : bias.data();
  std::int64_t r = 0;
  // Full groups first, then the leftover rows singly: 19 rows run as 0-7, 8-15, then 16, 17 and
  // 18. The grouping does not affect the bits, since each row keeps its own sums.
  for (; r + kNormGroup <= rows; r += kNormGroup) {
    layerNormGroup<kNormGroup>(input.data() + r * n, n, weight.data(), b, out.data() + r * n);
  }
  for (; r < rows; ++r) {
    layerNormGroup<1>(input.data() + r * n, n, weight.data(), b, out.data() + r * n);
  }
}

void geluPlain(std::span<float> v) {
  for (float& x : v) {
    float square = x * x;
    float cube = square * x;
    float scaledCube = cube * kGeluCubic;
    float inner = scaledCube + x;
    // Just the tanh and the addition of 1 are in double; the polynomial before and the product
    // after are float32. At x = 10 the tanh rounds to 1, so the result is 2 * 5 = 10.
    double t = tanhDouble(kSqrtTwoOverPi * static_cast<double>(inner));
    float onePlus = static_cast<float>(1.0 + t);
    float half = 0.5f * x;
    x = onePlus * half;
  }
}

namespace {

// The first maximum: a NaN is never greater (a NaN anywhere makes the sum, and so every
// output, NaN).
float softmaxMaximum(std::span<const float> v) {
  if (v.empty()) Fatal("softmaxInPlace: пустой вектор");
  float m = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] > m) m = v[i];
  }
  return m;
}

void softmaxScale(std::span<float> v, double sum) {
  // One rounded reciprocal is multiplied in; dividing each element by the sum would round
  // differently.
  const float scale = static_cast<float>(1.0 / sum);
  for (float& x : v) x = x * scale;
}

}  // namespace

void softmaxInPlacePlain(std::span<float> v) {
  const float m = softmaxMaximum(v);
  double sum = 0.0;
  for (float& x : v) {
    // Subtracting the maximum makes the largest exponent 0, so the exponentials stay at most 1 and
    // the sum is at least 1 for finite input. For {1000, 1000} both differences are 0, the sum is
    // 2 and each output 0.5.
    float d = x - m;
    double e = expDouble(static_cast<double>(d));
    x = static_cast<float>(e);
    // The sum takes the double value, not the float32 just stored.
    sum += e;
  }
  softmaxScale(v, sum);
}

void softmaxInPlace(InstructionSet isa, std::span<float> v) {
  float m = softmaxMaximumLanes(isa, v.data(), static_cast<std::int64_t>(v.size()));
  // A NaN maximum is settled by the scalar scan, so that the value subtracted is the one the plain
  // form would use.
  if (std::isnan(m)) m = softmaxMaximum(v);
  softmaxScale(v, softmaxExpSum(isa, v.data(), static_cast<std::int64_t>(v.size()), m));
}

}  // namespace quelmar
