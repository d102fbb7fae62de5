// The kernels that select rows by run-time index: gathers, scatters, the
// lengths-to-ranges helpers, the sparse lengths sums, embeddings and
// embedding bags, sparse-to-dense and the lengths sum.
//
// Every kernel that reads an index, a range, an offset or a length returns
// int: 0 after its work, or 1, before it has written anything, when one of
// them names memory outside the operand it addresses. Code generation turns
// a non-zero result into an error of the run that names the instruction.
// The bounds such a check needs beyond the shapes of the operands come as
// trailing parameters (the table's row count, the number of indices, the
// element counts of the data and of the output).

#include "libjit_defs.h"

namespace {

constexpr int kOk = 0;
constexpr int kOutOfRange = 1;

/// Whether index \p v names one of \p count rows.
LIBJIT_INLINE bool inRange(int64_t v, uint64_t count) {
  return v >= 0 && uint64_t(v) < count;
}

/// Whether index \p v names one of \p count rows when a negative index
/// counts from the end.
LIBJIT_INLINE bool inSignedRange(int64_t v, uint64_t count) {
  return v < 0 ? uint64_t(-(v + 1)) < count : uint64_t(v) < count;
}

/// The row that \p v, checked by inSignedRange, names.
LIBJIT_INLINE dim_t rowOf(int64_t v, dim_t count) {
  return v < 0 ? dim_t(v + int64_t(count)) : dim_t(v);
}

template <typename T>
LIBJIT_INLINE void copyRow(T *__restrict dst, const T *__restrict src,
                           dim_t n) {
  for (dim_t i = 0; i < n; i++)
    dst[i] = src[i];
}

/// dst[0..n) += w * src[0..n).
LIBJIT_INLINE void addScaledRow(float *__restrict dst,
                                const float *__restrict src, float w,
                                dim_t n) {
  for (dim_t i = 0; i < n; i++)
    dst[i] += w * src[i];
}

LIBJIT_INLINE void zero(float *dst, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    dst[i] = 0;
}

//===----------------------------------------------------------------------===//
// Gathers
//===----------------------------------------------------------------------===//

/// The same rows of every sample: sample s, index i copies row indices[i] of
/// the sample's sampleSize / sliceSize rows, a negative index counting from
/// the last row.
template <typename T, typename TI>
int gather(T *__restrict dest, const T *__restrict data, const TI *indices,
           dim_t numIndices, dim_t sliceSize, dim_t numSamples,
           dim_t sampleSize) {
  if (sliceSize == 0 || numSamples == 0)
    return kOk;
  const dim_t rows = sampleSize / sliceSize;
  for (dim_t i = 0; i < numIndices; i++)
    if (!inSignedRange(indices[i], rows))
      return kOutOfRange;
  dim_t out = 0;
  for (dim_t s = 0; s < numSamples; s++) {
    const T *sample = data + s * sampleSize;
    for (dim_t i = 0; i < numIndices; i++, out++)
      copyRow(dest + out * sliceSize,
              sample + rowOf(indices[i], rows) * sliceSize, sliceSize);
  }
  return kOk;
}

/// Tuples of indicesDimLast coordinates, each naming a slice of sliceSize
/// bytes in the inpSliceCount slices of its batch. Coordinate k steps over
/// indicesDimProd[k] slices, so its extent is the quotient of the step
/// above it (the whole batch's slices above coordinate 0) by its own; a
/// negative coordinate counts from the end of that extent.
template <typename TI>
int gatherND(uint8_t *__restrict dest, const uint8_t *__restrict data,
             const TI *indices, dim_t batchCount, dim_t inpSliceCount,
             dim_t outSliceCount, dim_t sliceSize, dim_t indicesDimLast,
             const dim_t *indicesDimProd) {
  const uint64_t tuples = uint64_t(batchCount) * outSliceCount;
  if (tuples == 0)
    return kOk;
  if (inpSliceCount == 0)
    return kOutOfRange;
  for (uint64_t t = 0; t < tuples; t++)
    for (dim_t k = 0; k < indicesDimLast; k++) {
      dim_t above = k == 0 ? inpSliceCount : indicesDimProd[k - 1];
      dim_t extent = above / indicesDimProd[k];
      if (!inSignedRange(indices[t * indicesDimLast + k], extent))
        return kOutOfRange;
    }
  const TI *idx = indices;
  uint8_t *out = dest;
  for (dim_t b = 0; b < batchCount; b++) {
    const uint8_t *batch = data + uint64_t(b) * inpSliceCount * sliceSize;
    for (dim_t o = 0; o < outSliceCount; o++) {
      dim_t s = 0;
      for (dim_t k = 0; k < indicesDimLast; k++) {
        dim_t above = k == 0 ? inpSliceCount : indicesDimProd[k - 1];
        s += rowOf(*idx++, above / indicesDimProd[k]) * indicesDimProd[k];
      }
      memcpy(out, batch + uint64_t(s) * sliceSize, sliceSize);
      out += sliceSize;
    }
  }
  return kOk;
}

/// Pairs (start, length) of every example appended to output; lengths gets
/// each example's total. Every range must lie inside the dataSize elements
/// and all of them must fit the outputSize elements of the output.
template <typename T, typename TI>
int gatherRanges(T *__restrict output, TI *lengths, const T *__restrict data,
                 const TI *ranges, dim_t numExamples, dim_t exampleSize,
                 dim_t dataSize, dim_t outputSize) {
  const uint64_t pairs = uint64_t(numExamples) * exampleSize;
  uint64_t used = 0;
  for (uint64_t p = 0; p < pairs; p++) {
    int64_t start = int64_t(ranges[2 * p]), len = int64_t(ranges[2 * p + 1]);
    if (start < 0 || len < 0 || start > int64_t(dataSize) - len)
      return kOutOfRange;
    used += uint64_t(len);
    if (used > outputSize)
      return kOutOfRange;
  }
  T *out = output;
  const TI *range = ranges;
  for (dim_t e = 0; e < numExamples; e++) {
    TI total = 0;
    for (dim_t r = 0; r < exampleSize; r++, range += 2) {
      dim_t start = dim_t(range[0]), len = dim_t(range[1]);
      copyRow(out, data + start, len);
      out += len;
      total += range[1];
    }
    lengths[e] = total;
  }
  return kOk;
}

//===----------------------------------------------------------------------===//
// Scatters
//===----------------------------------------------------------------------===//

/// The row of data that index tuple i names, a negative coordinate counting
/// from the end of its dimension; false when one lies outside it.
template <typename TI>
LIBJIT_INLINE bool scatterRow(const dim_t *dataDims, const TI *indices,
                              dim_t i, dim_t indexSize, dim_t &row) {
  const TI *tuple = indices + uint64_t(i) * indexSize;
  dim_t d = 0;
  for (dim_t j = 0; j < indexSize; j++) {
    if (!inSignedRange(tuple[j], dataDims[j]))
      return false;
    d = d * dataDims[j] + rowOf(tuple[j], dataDims[j]);
  }
  row = d;
  return true;
}

template <typename TI>
LIBJIT_INLINE bool scatterIndicesValid(const dim_t *dataDims,
                                       const TI *indices, dim_t numIndices,
                                       dim_t indexSize) {
  for (dim_t i = 0; i < numIndices; i++) {
    dim_t row;
    if (!scatterRow(dataDims, indices, i, indexSize, row))
      return false;
  }
  return true;
}

template <typename TI>
int scatterFloat(float *data, const dim_t *dataDims, const TI *indices,
                 const float *slices, dim_t numIndices, dim_t indexSize,
                 dim_t sliceSize, bool isCumulative) {
  if (!scatterIndicesValid(dataDims, indices, numIndices, indexSize))
    return kOutOfRange;
  for (dim_t i = 0; i < numIndices; i++) {
    dim_t row = 0;
    scatterRow(dataDims, indices, i, indexSize, row);
    float *dst = data + uint64_t(row) * sliceSize;
    const float *src = slices + uint64_t(i) * sliceSize;
    if (isCumulative)
      addScaledRow(dst, src, 1.0f, sliceSize);
    else
      copyRow(dst, src, sliceSize);
  }
  return kOk;
}

} // namespace

extern "C" {
/// x / scale rounded with halves away from zero, + offset, saturated to
/// int8, the division kept exact (libjit_quantize.cpp, built without the
/// float relaxations).
int8_t libjit_requantize_i8(float x, float scale, int32_t offset);
}

namespace {

/// The cumulative form adds in the real domain and requantizes the sum into
/// Data's scale and offset as every int8 result is requantized.
template <typename TI>
int scatterI8(int8_t *data, const dim_t *dataDims, const TI *indices,
              const int8_t *slices, dim_t numIndices, dim_t indexSize,
              dim_t sliceSize, bool isCumulative, float dataScale,
              int32_t dataOffset, float sliceScale, int32_t sliceOffset) {
  if (!scatterIndicesValid(dataDims, indices, numIndices, indexSize))
    return kOutOfRange;
  for (dim_t i = 0; i < numIndices; i++) {
    dim_t row = 0;
    scatterRow(dataDims, indices, i, indexSize, row);
    int8_t *dst = data + uint64_t(row) * sliceSize;
    const int8_t *src = slices + uint64_t(i) * sliceSize;
    if (!isCumulative) {
      copyRow(dst, src, sliceSize);
      continue;
    }
    for (dim_t k = 0; k < sliceSize; k++) {
      float a = float(int32_t(dst[k]) - dataOffset) * dataScale;
      float b = float(int32_t(src[k]) - sliceOffset) * sliceScale;
      dst[k] = libjit_requantize_i8(a + b, dataScale, dataOffset);
    }
  }
  return kOk;
}

//===----------------------------------------------------------------------===//
// Segment sums: one cursor over the indices (and weights) of all segments.
//===----------------------------------------------------------------------===//

/// Whether no length is negative.
bool lengthsValid(const int32_t *lengths, dim_t n) {
  for (dim_t i = 0; i < n; i++)
    if (lengths[i] < 0)
      return false;
  return true;
}

/// Whether no length is negative, the segments stay inside the numIndices
/// entries and every entry names one of numRows rows.
template <typename TI>
bool segmentsValid(const TI *indices, const int32_t *lengths, dim_t segments,
                   dim_t numIndices, dim_t numRows) {
  uint64_t cursor = 0;
  for (dim_t i = 0; i < segments; i++) {
    if (lengths[i] < 0)
      return false;
    if (uint64_t(lengths[i]) > numIndices - cursor)
      return false;
    for (int32_t j = 0; j < lengths[i]; j++, cursor++)
      if (!inRange(indices[cursor], numRows))
        return false;
  }
  return true;
}

/// Calls add(destRow, cursor, row) for every entry of every segment.
template <typename TI, typename F>
LIBJIT_INLINE void forEachSegmentEntry(const TI *indices,
                                       const int32_t *lengths, dim_t segments,
                                       F add) {
  dim_t cursor = 0;
  for (dim_t i = 0; i < segments; i++)
    for (int32_t j = 0; j < lengths[i]; j++, cursor++)
      add(i, cursor, dim_t(indices[cursor]));
}

template <typename TI>
int sparseLengthsSum(float *dest, const float *data, const float *weights,
                     const TI *indices, const int32_t *lengths, dim_t segments,
                     dim_t lineSize, dim_t numIndices, dim_t numRows) {
  if (!segmentsValid(indices, lengths, segments, numIndices, numRows))
    return kOutOfRange;
  zero(dest, uint64_t(segments) * lineSize);
  forEachSegmentEntry(indices, lengths, segments,
                      [&](dim_t i, dim_t cursor, dim_t r) {
                        addScaledRow(dest + i * lineSize, data + r * lineSize,
                                     weights ? weights[cursor] : 1.0f,
                                     lineSize);
                      });
  return kOk;
}

template <typename TI>
int sparseLengthsWeightedSumGrad(const float *destGrad, float *dataGrad,
                                 float *weightsGrad, const float *data,
                                 const float *weights, const TI *indices,
                                 const int32_t *lengths, dim_t segments,
                                 dim_t lineSize, dim_t dataGradRawSize,
                                 dim_t numIndices, dim_t numRows) {
  if (!segmentsValid(indices, lengths, segments, numIndices, numRows))
    return kOutOfRange;
  memset(dataGrad, 0, dataGradRawSize);
  forEachSegmentEntry(
      indices, lengths, segments, [&](dim_t i, dim_t cursor, dim_t r) {
        const float *g = destGrad + i * lineSize;
        const float *row = data + r * lineSize;
        addScaledRow(dataGrad + r * lineSize, g, weights[cursor], lineSize);
        float sum = 0;
        for (dim_t k = 0; k < lineSize; k++)
          sum += g[k] * row[k];
        weightsGrad[cursor] = sum;
      });
  return kOk;
}

template <typename TI>
int rowwiseQuantizedSLWS(float *dest, const uint8_t *data, const float *scales,
                         const float *offsets, const float *weights,
                         const TI *indices, const int32_t *lengths,
                         dim_t segments, dim_t lineSize, dim_t numIndices,
                         dim_t numRows) {
  if (!segmentsValid(indices, lengths, segments, numIndices, numRows))
    return kOutOfRange;
  zero(dest, uint64_t(segments) * lineSize);
  forEachSegmentEntry(indices, lengths, segments,
                      [&](dim_t i, dim_t cursor, dim_t r) {
                        float *out = dest + i * lineSize;
                        const uint8_t *row = data + r * lineSize;
                        float w = weights[cursor], s = scales[r],
                              o = offsets[r];
                        for (dim_t k = 0; k < lineSize; k++)
                          out[k] += w * (s * float(row[k]) + o);
                      });
  return kOk;
}

// A fused row's element is dequantized and rounded before the weight
// multiplies it, as the interpreter does: contracted to one fused
// multiply-add, or with the weight multiplied into the scale and the offset
// apart, an element that rounds to 0 keeps a remainder, and an infinite
// weight then gives inf where inf * 0 is NaN.
// (GCC, which builds the native copies, inlines no function whose float
// options differ from its caller's.)
#if defined(__clang__)
#define LIBJIT_EXACT_FN LIBJIT_INLINE
// (The precise pragma alone still contracts within an expression.)
#define LIBJIT_EXACT_BODY                                                      \
  _Pragma("float_control(precise, on)") _Pragma("clang fp contract(off)")
#else
#define LIBJIT_EXACT_FN                                                        \
  __attribute__((optimize("no-associative-math", "no-reciprocal-math",         \
                          "fp-contract=off")))
#define LIBJIT_EXACT_BODY
#endif

/// A fused row: outLineSize bytes, then its float scale and offset in the
/// row's last eight bytes, unaligned. out[k] += (q * scale + offset) * w,
/// each step rounded.
LIBJIT_EXACT_FN void fusedRowAdd(float *__restrict out,
                                 const uint8_t *__restrict row, float w,
                                 dim_t inLineSize, dim_t outLineSize) {
  LIBJIT_EXACT_BODY
  float scale, offset;
  memcpy(&scale, row + inLineSize - 8, sizeof(float));
  memcpy(&offset, row + inLineSize - 4, sizeof(float));
  for (dim_t k = 0; k < outLineSize; k++)
    out[k] = out[k] + ((float(row[k]) * scale) + offset) * w;
}

template <typename TI>
int fusedRowwiseQuantizedSLWS(float *dest, const uint8_t *data,
                              const float *weights, const TI *indices,
                              const int32_t *lengths, dim_t segments,
                              dim_t inLineSize, dim_t outLineSize,
                              dim_t numIndices, dim_t numRows) {
  if (!segmentsValid(indices, lengths, segments, numIndices, numRows))
    return kOutOfRange;
  zero(dest, uint64_t(segments) * outLineSize);
  forEachSegmentEntry(indices, lengths, segments,
                      [&](dim_t i, dim_t cursor, dim_t r) {
                        fusedRowAdd(dest + i * outLineSize,
                                    data + r * inLineSize, weights[cursor],
                                    inLineSize, outLineSize);
                      });
  return kOk;
}

//===----------------------------------------------------------------------===//
// Embedding bags: bag i covers positions offsets[i] to offsets[i + 1], the
// last one ending at the end value unless the offsets hold its end.
//===----------------------------------------------------------------------===//

LIBJIT_INLINE dim_t bagCount(dim_t segments, bool hasEndOffset) {
  if (!hasEndOffset)
    return segments;
  return segments ? segments - 1 : 0;
}

LIBJIT_INLINE int32_t bagEnd(const int32_t *offsets, dim_t bag, dim_t bags,
                             bool hasEndOffset, dim_t endValue) {
  return (hasEndOffset || bag + 1 < bags) ? offsets[bag + 1]
                                          : int32_t(endValue);
}

/// Whether the bags start at 0 or later, never decrease and end inside the
/// numIndices positions.
bool bagBoundsValid(const int32_t *offsets, dim_t bags, bool hasEndOffset,
                    dim_t numIndices) {
  if (bags && numIndices > uint32_t(INT32_MAX))
    return false;
  for (dim_t i = 0; i < bags; i++) {
    int32_t start = offsets[i];
    int32_t end = bagEnd(offsets, i, bags, hasEndOffset, numIndices);
    if (start < 0 || end < start || uint32_t(end) > numIndices)
      return false;
  }
  return true;
}

/// Whether entries [from, to) name rows of the table.
bool entriesValid(const int32_t *indices, dim_t from, dim_t to,
                  dim_t numRows) {
  for (dim_t p = from; p < to; p++)
    if (!inRange(indices[p], numRows))
      return false;
  return true;
}

template <typename TI>
int sparseToDense(float *dest, const TI *indices, const float *values,
                  dim_t numIndices, dim_t destSize, dim_t valueSize) {
  if (valueSize)
    for (dim_t i = 0; i < numIndices; i++)
      if (!inRange(indices[i], destSize / valueSize))
        return kOutOfRange;
  zero(dest, destSize);
  if (valueSize)
    for (dim_t i = 0; i < numIndices; i++)
      addScaledRow(dest + dim_t(indices[i]) * valueSize,
                   values + i * valueSize, 1.0f, valueSize);
  return kOk;
}

} // namespace

extern "C" {

#define LIBJIT_GATHER(name, T, TI)                                             \
  int libjit_##name(T *dest, const T *data, const TI *indices,                 \
                    dim_t numIndices, dim_t sliceSize, dim_t numSamples,       \
                    dim_t sampleSize) {                                        \
    return gather(dest, data, indices, numIndices, sliceSize, numSamples,      \
                  sampleSize);                                                 \
  }
LIBJIT_GATHER(gather64_f, float, int64_t)
LIBJIT_GATHER(gather64_i8, int8_t, int64_t)
LIBJIT_GATHER(gather64_u, int64_t, int64_t)
LIBJIT_GATHER(gather32_f, float, int32_t)
LIBJIT_GATHER(gather32_i8, int8_t, int32_t)
LIBJIT_GATHER(gather32_u, int64_t, int32_t)
LIBJIT_GATHER(gather32_i32, int32_t, int32_t)
#undef LIBJIT_GATHER

#define LIBJIT_GATHER_ND(suffix, T, TI)                                        \
  int libjit_gather_nd_##suffix(T *dest, const T *data, const TI *indices,     \
                                dim_t batchCount, dim_t inpSliceCount,         \
                                dim_t outSliceCount, dim_t sliceSize,          \
                                dim_t indicesDimLast,                          \
                                const dim_t *indicesDimProd) {                 \
    return gatherND(reinterpret_cast<uint8_t *>(dest),                         \
                    reinterpret_cast<const uint8_t *>(data), indices,          \
                    batchCount, inpSliceCount, outSliceCount, sliceSize,       \
                    indicesDimLast, indicesDimProd);                           \
  }
LIBJIT_GATHER_ND(f_u, float, int64_t)
LIBJIT_GATHER_ND(i8_u, int8_t, int64_t)
LIBJIT_GATHER_ND(i32_u, int32_t, int64_t)
LIBJIT_GATHER_ND(u_u, int64_t, int64_t)
LIBJIT_GATHER_ND(f_i32, float, int32_t)
LIBJIT_GATHER_ND(i8_i32, int8_t, int32_t)
LIBJIT_GATHER_ND(i32_i32, int32_t, int32_t)
LIBJIT_GATHER_ND(u_i32, int64_t, int32_t)
#undef LIBJIT_GATHER_ND

#define LIBJIT_GATHER_RANGES(name, T, TI)                                      \
  int libjit_##name(T *output, TI *lengths, const T *data, const TI *ranges,   \
                    dim_t numExamples, dim_t exampleSize, dim_t dataSize,      \
                    dim_t outputSize) {                                        \
    return gatherRanges(output, lengths, data, ranges, numExamples,            \
                        exampleSize, dataSize, outputSize);                    \
  }
LIBJIT_GATHER_RANGES(gatherranges64_f, float, int64_t)
LIBJIT_GATHER_RANGES(gatherranges64_i8, int8_t, int64_t)
LIBJIT_GATHER_RANGES(gatherranges64_u, int64_t, int64_t)
LIBJIT_GATHER_RANGES(gatherranges32_f, float, int32_t)
LIBJIT_GATHER_RANGES(gatherranges32_i8, int8_t, int32_t)
LIBJIT_GATHER_RANGES(gatherranges32_u, uint64_t, int32_t)
LIBJIT_GATHER_RANGES(gatherranges32_i32, int32_t, int32_t)
#undef LIBJIT_GATHER_RANGES

/// 0, 1, ..., lengths[i] - 1 for every length; no length may be negative,
/// the sequences must fit the outputSize elements of the output, and the
/// elements past them are 0.
int libjit_lengths_range_fill_i32(const int32_t *lengths, int32_t *output,
                                  dim_t lengthsSize, dim_t outputSize) {
  if (!lengthsValid(lengths, lengthsSize))
    return kOutOfRange;
  uint64_t total = 0;
  for (dim_t i = 0; i < lengthsSize; i++)
    total += uint64_t(lengths[i]);
  if (total > outputSize)
    return kOutOfRange;
  int32_t *out = output;
  for (dim_t i = 0; i < lengthsSize; i++)
    for (int32_t j = 0; j < lengths[i]; j++)
      *out++ = j;
  for (dim_t i = dim_t(total); i < outputSize; i++)
    output[i] = 0;
  return kOk;
}

/// (offset, length) of every segment; no length may be negative.
int libjit_lengths_to_ranges_i32(int32_t *ranges, const int32_t *lengths,
                                 dim_t size) {
  if (!lengthsValid(lengths, size))
    return kOutOfRange;
  int32_t offset = 0;
  for (dim_t i = 0; i < size; i++) {
    ranges[2 * i] = offset;
    ranges[2 * i + 1] = lengths[i];
    offset = int32_t(uint32_t(offset) + uint32_t(lengths[i]));
  }
  return kOk;
}

int libjit_scatterdata_f_i32(float *data, const dim_t *dataDims,
                             const int32_t *indices, const float *slices,
                             dim_t numIndices, dim_t indexSize,
                             dim_t sliceSize, bool isCumulative) {
  return scatterFloat(data, dataDims, indices, slices, numIndices, indexSize,
                      sliceSize, isCumulative);
}

#define LIBJIT_SCATTER_I8(suffix, TI)                                          \
  int libjit_scatterdata_i8_##suffix(                                          \
      int8_t *data, const dim_t *dataDims, const TI *indices,                  \
      const int8_t *slices, dim_t numIndices, dim_t indexSize,                 \
      dim_t sliceSize, bool isCumulative, float dataScale, int32_t dataOffset, \
      float sliceScale, int32_t sliceOffset) {                                 \
    return scatterI8(data, dataDims, indices, slices, numIndices, indexSize,   \
                     sliceSize, isCumulative, dataScale, dataOffset,           \
                     sliceScale, sliceOffset);                                 \
  }
LIBJIT_SCATTER_I8(u, int64_t)
LIBJIT_SCATTER_I8(i32, int32_t)
#undef LIBJIT_SCATTER_I8

// The 64-bit indices of the segment sums are int64_t on every target: a
// 32-bit target's size_t would read them as halves.
#define LIBJIT_SLS(suffix, TI)                                                 \
  int libjit_sparse_lengths_sum_##suffix(                                      \
      float *dest, const float *data, const TI *indices,                       \
      const int32_t *lengths, dim_t segments, dim_t lineSize,                  \
      dim_t numIndices, dim_t numRows) {                                       \
    return sparseLengthsSum(dest, data, nullptr, indices, lengths, segments,   \
                            lineSize, numIndices, numRows);                    \
  }                                                                            \
  int libjit_sparse_lengths_weighted_sum_##suffix(                             \
      float *dest, const float *data, const float *weights, const TI *indices, \
      const int32_t *lengths, dim_t segments, dim_t lineSize,                  \
      dim_t numIndices, dim_t numRows) {                                       \
    return sparseLengthsSum(dest, data, weights, indices, lengths, segments,   \
                            lineSize, numIndices, numRows);                    \
  }                                                                            \
  int libjit_sparse_lengths_weighted_sum_grad_##suffix(                        \
      const float *destGrad, float *dataGrad, float *weightsGrad,              \
      const float *data, const float *weights, const TI *indices,              \
      const int32_t *lengths, dim_t segments, dim_t lineSize,                  \
      dim_t dataGradRawSize, dim_t numIndices, dim_t numRows) {                \
    return sparseLengthsWeightedSumGrad(                                       \
        destGrad, dataGrad, weightsGrad, data, weights, indices, lengths,      \
        segments, lineSize, dataGradRawSize, numIndices, numRows);             \
  }                                                                            \
  int libjit_rowwise_quantized_sparse_lengths_weighted_sum_##suffix(           \
      float *dest, const uint8_t *data, const float *scales,                   \
      const float *offsets, const float *weights, const TI *indices,           \
      const int32_t *lengths, dim_t segments, dim_t lineSize,                  \
      dim_t numIndices, dim_t numRows) {                                       \
    return rowwiseQuantizedSLWS(dest, data, scales, offsets, weights, indices, \
                                lengths, segments, lineSize, numIndices,       \
                                numRows);                                      \
  }                                                                            \
  int libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_##suffix(     \
      float *dest, const uint8_t *data, const float *weights,                  \
      const TI *indices, const int32_t *lengths, dim_t segments,               \
      dim_t inLineSize, dim_t outLineSize, dim_t numIndices, dim_t numRows) {  \
    return fusedRowwiseQuantizedSLWS(dest, data, weights, indices, lengths,    \
                                     segments, inLineSize, outLineSize,        \
                                     numIndices, numRows);                     \
  }
LIBJIT_SLS(f_u, int64_t)
LIBJIT_SLS(f_i32, int32_t)
#undef LIBJIT_SLS

int libjit_fused_rowwise_quantized_sparse_lengths_weighted_sum_f(
    float *dest, const uint8_t *data, const float *weights,
    const dim_t *indices, const int32_t *lengths, dim_t segments,
    dim_t inLineSize, dim_t outLineSize, dim_t numIndices, dim_t numRows) {
  return fusedRowwiseQuantizedSLWS(dest, data, weights, indices, lengths,
                                   segments, inLineSize, outLineSize,
                                   numIndices, numRows);
}

/// Row indices[i] of weights for every lookup, a zero row for the padding
/// index padIdx (-1: none). Only the plain form is computed: scaled and
/// sparse gradients are refused like a bad index.
int libjit_embedding_f(float *dest, const float *weights,
                       const int64_t *indices, const dim_t *indDims,
                       dim_t indSize, dim_t numEmbedding, dim_t embeddingDim,
                       int64_t padIdx, bool scale, bool sparse) {
  if (scale || sparse || (padIdx >= 0 && dim_t(padIdx) > numEmbedding))
    return kOutOfRange;
  dim_t n = 1;
  for (dim_t i = 0; i < indSize; i++)
    n *= indDims[i];
  for (dim_t i = 0; i < n; i++)
    if (indices[i] != padIdx && !inRange(indices[i], numEmbedding))
      return kOutOfRange;
  for (dim_t i = 0; i < n; i++) {
    float *out = dest + i * embeddingDim;
    if (indices[i] == padIdx)
      zero(out, embeddingDim);
    else
      copyRow(out, weights + dim_t(indices[i]) * embeddingDim, embeddingDim);
  }
  return kOk;
}

/// Each bag takes as many entries as it covers from one cursor that starts
/// at the first entry.
int libjit_embedding_bag_f(float *dest, const float *data,
                           const float *weights, const int32_t *indices,
                           const int32_t *offsets, dim_t segments,
                           dim_t lineSize, dim_t totalLength,
                           bool hasEndOffset, dim_t numRows) {
  dim_t bags = bagCount(segments, hasEndOffset);
  if (!bagBoundsValid(offsets, bags, hasEndOffset, totalLength))
    return kOutOfRange;
  // The cursor ends at the last bag's end less the first bag's start.
  dim_t used = bags ? dim_t(bagEnd(offsets, bags - 1, bags, hasEndOffset,
                                   totalLength) -
                            offsets[0])
                    : 0;
  if (!entriesValid(indices, 0, used, numRows))
    return kOutOfRange;
  zero(dest, uint64_t(bags) * lineSize);
  int32_t cursor = 0;
  for (dim_t i = 0; i < bags; i++) {
    int32_t n = bagEnd(offsets, i, bags, hasEndOffset, totalLength) - offsets[i];
    for (int32_t j = 0; j < n; j++, cursor++)
      addScaledRow(dest + i * lineSize, data + dim_t(indices[cursor]) * lineSize,
                   weights[cursor], lineSize);
  }
  return kOk;
}

int libjit_embedding_bag_byte_rowwise_offsets_f(
    float *dest, const uint8_t *data, const float *weights,
    const int32_t *indices, const int32_t *offsets, dim_t segments,
    dim_t numIndices, dim_t inLineSize, dim_t outLineSize, bool hasEndOffset,
    dim_t numRows) {
  dim_t bags = bagCount(segments, hasEndOffset);
  if (!bagBoundsValid(offsets, bags, hasEndOffset, numIndices))
    return kOutOfRange;
  for (dim_t i = 0; i < bags; i++)
    if (!entriesValid(indices, dim_t(offsets[i]),
                      dim_t(bagEnd(offsets, i, bags, hasEndOffset, numIndices)),
                      numRows))
      return kOutOfRange;
  zero(dest, uint64_t(bags) * outLineSize);
  for (dim_t i = 0; i < bags; i++) {
    dim_t end = dim_t(bagEnd(offsets, i, bags, hasEndOffset, numIndices));
    for (dim_t p = dim_t(offsets[i]); p < end; p++)
      fusedRowAdd(dest + i * outLineSize,
                  data + dim_t(indices[p]) * inLineSize, weights[p],
                  inLineSize, outLineSize);
  }
  return kOk;
}

#define LIBJIT_SPARSE_TO_DENSE(suffix, TI)                                     \
  int libjit_sparse_to_dense_f_##suffix(float *dest, const TI *indices,        \
                                        const float *values, dim_t numIndices, \
                                        dim_t destSize, dim_t valueSize) {     \
    return sparseToDense(dest, indices, values, numIndices, destSize,          \
                         valueSize);                                           \
  }
LIBJIT_SPARSE_TO_DENSE(u, int64_t)
LIBJIT_SPARSE_TO_DENSE(i32, int32_t)
#undef LIBJIT_SPARSE_TO_DENSE

/// Output slice i is the sum of the next lengths[i] of the dataSlices input
/// slices; a zero length takes none and leaves slice i zero, a negative one
/// is refused.
int libjit_lengths_sum_f(float *dest, const float *data,
                         const int32_t *lengths, dim_t destSize,
                         dim_t lengthsSize, dim_t sliceSize,
                         dim_t dataSlices) {
  if (!lengthsValid(lengths, lengthsSize))
    return kOutOfRange;
  uint64_t total = 0;
  for (dim_t i = 0; i < lengthsSize; i++)
    total += uint64_t(lengths[i]);
  if (total > dataSlices || uint64_t(lengthsSize) * sliceSize > destSize)
    return kOutOfRange;
  zero(dest, destSize);
  const float *in = data;
  for (dim_t i = 0; i < lengthsSize; i++)
    for (int32_t j = 0; j < lengths[i]; j++, in += sliceSize)
      addScaledRow(dest + i * sliceSize, in, 1.0f, sliceSize);
  return kOk;
}

} // extern "C"
