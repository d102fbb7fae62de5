// Interpreter kernels: lengths sums, sparse lengths sums, embeddings and
// embedding bags in float and quantized forms.

#include "InterpreterKernelSupport.h"
#include "SparseKernelSupport.h"

#include "tarq/Flags/Flags.h"
#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarq {

using namespace sparsekernels;

namespace {

//===----------------------------------------------------------------------===//
// Segments and bags
//===----------------------------------------------------------------------===//

/// Walks the segments that \p lengths cuts out of the first \p entries
/// entries, one cursor over all of them. For every entry it checks the
/// entry's row against \p rows and calls row(segment, entry, row); after
/// each segment it calls done(segment). A negative length, lengths that
/// run past the entries and rows outside the table are errors.
template <class RowFn, class DoneFn>
bool walkSegments(const KernelCall &K, const IndexView &lengths,
                  const IndexView &indices, uint64_t entries, uint64_t rows,
                  RowFn &&row, DoneFn &&done) {
  uint64_t cursor = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const int64_t n = lengths[i];
    if (n < 0) {
      return K.fail(negativeLength(n, i));
    }
    if (uint64_t(n) > entries - cursor) {
      return K.fail("segment " + std::to_string(i) + " of length " +
                    std::to_string(n) + " starts at entry " +
                    std::to_string(cursor) + " and runs past the " +
                    std::to_string(entries) + " entries");
    }
    for (int64_t k = 0; k < n; ++k, ++cursor) {
      const int64_t r = indices[cursor];
      if (r < 0 || uint64_t(r) >= rows) {
        return K.fail("index " + std::to_string(r) + " at entry " +
                      std::to_string(cursor) + " is outside the " +
                      std::to_string(rows) + " rows of the table");
      }
      row(i, cursor, uint64_t(r));
    }
    done(i);
  }
  return true;
}

/// The bounds of the bags of an offsets operand: bag i runs from
/// offsets[i] to offsets[i + 1], the last one to \p entries unless the
/// offsets hold its end too.
struct Bags {
  IndexView offsets;
  bool hasEndOffset;
  uint64_t entries;

  uint64_t count() const {
    return hasEndOffset ? offsets.size() - 1 : offsets.size();
  }
  /// The bounds of bag \p i; false (with the reason reported) when they
  /// are negative, decrease or end past the entries.
  bool bounds(const KernelCall &K, uint64_t i, uint64_t &start,
              uint64_t &end) const {
    const int64_t s = offsets[i];
    const int64_t e =
        (hasEndOffset || i + 1 < count()) ? offsets[i + 1] : int64_t(entries);
    if (s < 0 || e < 0) {
      return K.fail("bag " + std::to_string(i) + " has the negative bound " +
                    std::to_string(std::min(s, e)));
    }
    if (e < s) {
      return K.fail("the offsets decrease: bag " + std::to_string(i) +
                    " ends at " + std::to_string(e) + " before its start " +
                    std::to_string(s));
    }
    start = uint64_t(s);
    end = uint64_t(e);
    return true;
  }
  /// Fails for bags that cannot be counted.
  bool valid(const KernelCall &K) const {
    return K.check(!hasEndOffset || offsets.size() > 0,
                   "the offsets hold no end offset");
  }
};

/// Checks that row \p r (an entry's index) names a row of \p rows.
bool checkRow(const KernelCall &K, int64_t r, uint64_t entry, uint64_t rows) {
  return K.require(r >= 0 && uint64_t(r) < rows, [&] {
    return std::string("index " + std::to_string(r) + " at entry " +
                       std::to_string(entry) + " is outside the " +
                       std::to_string(rows) + " rows of the table");
  });
}

/// Stores the float sums \p acc, each rounded once to T, and sets them
/// back to 0 for the next segment or bag.
template <class T> void storeRow(T *out, std::vector<float> &acc) {
  for (size_t e = 0; e < acc.size(); ++e) {
    out[e] = T(acc[e]);
    acc[e] = 0.0f;
  }
}

//===----------------------------------------------------------------------===//
// Sparse lengths sums over float, float16 and bfloat16 tables
//===----------------------------------------------------------------------===//

/// Adds the rows that the segments name, each times its weight when
/// \p Weighted: the products and sums of a segment are taken in float and
/// its row is rounded to T once, since partial sums rounded to a 16-bit T
/// lose the low bits of every later row (float16 ones stop at 2048).
template <class T, bool Weighted>
void sparseLengthsSumFloat(const KernelCall &K, Tensor *dest,
                           const Tensor *data, const Tensor *weights,
                           const Tensor *indices, const Tensor *lengths) {
  dest->zero();
  const IndexView L(lengths), I(indices);
  const uint64_t segments = L.size(), W = rowWidth(data);
  if (segments == 0 || W == 0 || !K.holds(dest, segments * W, "Dest")) {
    return;
  }
  uint64_t entries = I.size();
  if (Weighted) {
    entries = std::min<uint64_t>(entries, weights->size());
  }
  T *out = dataOf<T>(dest);
  const T *in = dataOf<T>(data);
  const T *w = Weighted ? dataOf<T>(weights) : nullptr;
  std::vector<float> acc(W, 0.0f);
  walkSegments(
      K, L, I, entries, rowsOf(data),
      [&](size_t, uint64_t entry, uint64_t r) {
        const T *src = in + r * W;
        if (Weighted) {
          const float wt = float(w[entry]);
          for (uint64_t e = 0; e < W; ++e) {
            acc[e] = acc[e] + float(src[e]) * wt;
          }
        } else {
          for (uint64_t e = 0; e < W; ++e) {
            acc[e] = acc[e] + float(src[e]);
          }
        }
      },
      [&](size_t i) { storeRow(out + i * W, acc); });
}

//===----------------------------------------------------------------------===//
// Sparse lengths sums over int8 tables
//===----------------------------------------------------------------------===//

/// q - offset exactly, then times scale in single precision.
inline float dequantize(int8_t q, float scale, int32_t offset) {
  return float(int64_t(q) - int64_t(offset)) * scale;
}

/// x in the code of (scale, offset): divided, rounded with halves away
/// from zero, shifted by the offset and clipped. A sum that is not a number
/// gets the code of zero.
inline int8_t requantize(float x, float scale, int32_t offset) {
  const float r = float(quantization::roundedCode(x / scale, offset));
  if (std::isnan(r)) {
    return int8_t(std::min<int32_t>(127, std::max<int32_t>(-128, offset)));
  }
  if (r > 127.0f) {
    return 127;
  }
  if (r < -128.0f) {
    return -128;
  }
  return int8_t(r);
}

/// Dequantizes the named rows (times their dequantized weights when
/// \p Weighted), sums each segment in float and requantizes it into Dest.
template <bool Weighted>
void sparseLengthsSumI8(const KernelCall &K, Tensor *dest, const Tensor *data,
                        const Tensor *weights, const Tensor *indices,
                        const Tensor *lengths) {
  const bool kindsOk =
      dest->getElementType() == ElemKind::Int8QTy &&
      data->getElementType() == ElemKind::Int8QTy &&
      (!Weighted || weights->getElementType() == ElemKind::Int8QTy);
  if (!K.check(kindsOk, "quantized sparse lengths sums run over i8 tables, "
                        "weights and results only")) {
    return;
  }
  dest->zero();
  const IndexView L(lengths), I(indices);
  const uint64_t segments = L.size(), W = rowWidth(data);
  if (segments == 0 || W == 0 || !K.holds(dest, segments * W, "Dest")) {
    return;
  }
  uint64_t entries = I.size();
  if (Weighted) {
    entries = std::min<uint64_t>(entries, weights->size());
  }
  const Type &dataTy = data->getType(), &destTy = dest->getType();
  const float dataScale = dataTy.getScale();
  const int32_t dataOffset = dataTy.getOffset();
  const float wScale = Weighted ? weights->getType().getScale() : 1.0f;
  const int32_t wOffset = Weighted ? weights->getType().getOffset() : 0;
  const int8_t *in = dataOf<int8_t>(data);
  const int8_t *w = Weighted ? dataOf<int8_t>(weights) : nullptr;
  int8_t *out = dataOf<int8_t>(dest);
  std::vector<float> acc(W, 0.0f);
  walkSegments(
      K, L, I, entries, rowsOf(data),
      [&](size_t, uint64_t entry, uint64_t r) {
        const int8_t *src = in + r * W;
        if (Weighted) {
          const float wt = dequantize(w[entry], wScale, wOffset);
          for (uint64_t k = 0; k < W; ++k) {
            acc[k] = acc[k] + dequantize(src[k], dataScale, dataOffset) * wt;
          }
        } else {
          for (uint64_t k = 0; k < W; ++k) {
            acc[k] = acc[k] + dequantize(src[k], dataScale, dataOffset);
          }
        }
      },
      [&](size_t i) {
        for (uint64_t k = 0; k < W; ++k) {
          out[i * W + k] =
              requantize(acc[k], destTy.getScale(), destTy.getOffset());
          acc[k] = 0.0f;
        }
      });
}

/// Runs the sum for the kinds of \p dest and \p data: the int8 kernel for
/// a quantized result, else the instance of the table's float type.
template <bool Weighted>
void sparseLengthsSum(const KernelCall &K, Tensor *dest, const Tensor *data,
                      const Tensor *weights, const Tensor *indices,
                      const Tensor *lengths) {
  if (!K.isIndex(indices->getElementType(), "indices") ||
      !K.isIndex(lengths->getElementType(), "lengths")) {
    return;
  }
  if (isQuantizedElemKind(dest->getElementType())) {
    sparseLengthsSumI8<Weighted>(K, dest, data, weights, indices, lengths);
    return;
  }
  const ElemKind kind = data->getElementType();
  const bool sameKinds = dest->getElementType() == kind &&
                         (!Weighted || weights->getElementType() == kind);
  if (!K.check(sameKinds, "the table, its weights and the result differ in "
                          "element kind")) {
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        sparseLengthsSumFloat<T, Weighted>(K, dest, data, weights, indices,
                                           lengths);
      })) {
    K.unsupported(kind, "a table");
  }
}

//===----------------------------------------------------------------------===//
// Fused row-wise quantized rows
//===----------------------------------------------------------------------===//

/// The rows of a fused table: codes of 8 or 4 bits from byte 0 (a 4-bit
/// code k in the low nibble of byte k/2 when k is even, the high nibble
/// when odd), then a scale and an offset, float32 or float16, closing the
/// row's columns.
struct FusedRows {
  const uint8_t *base{nullptr};
  uint64_t rowStride{0};
  uint64_t columns{0};
  uint64_t rows{0};
  bool fourBit{false};
  bool fp32Pair{false};

  /// The layout of \p data for rows of \p values values; false (reported)
  /// for a kind that is not fused or rows too narrow for their values.
  bool init(const KernelCall &K, const Tensor *data, uint64_t values) {
    const ElemKind kind = data->getElementType();
    switch (kind) {
    case ElemKind::UInt8FusedQTy:
      fp32Pair = true;
      break;
    case ElemKind::UInt8FusedFP16QTy:
      break;
    case ElemKind::UInt4FusedFP16QTy:
      fourBit = true;
      break;
    case ElemKind::UInt4FusedQTy:
      fourBit = true;
      fp32Pair = true;
      break;
    default:
      return K.unsupported(kind, "a fused table");
    }
    if (!K.check(data->dims().size() == 2, "the fused table is not 2-D")) {
      return false;
    }
    rows = data->dims()[0];
    columns = data->dims()[1];
    rowStride = data->getType().strides()[0];
    base = dataOf<uint8_t>(data);
    const uint64_t codeBytes = fourBit ? (values + 1) / 2 : values;
    return K.check(codeBytes + pairBytes() <= columns,
                   "fused rows of " + std::to_string(columns) +
                       " bytes cannot hold " + std::to_string(values) +
                       " values and their scale and offset");
  }
  uint64_t pairBytes() const { return fp32Pair ? 8 : 4; }
  const uint8_t *row(uint64_t r) const { return base + r * rowStride; }
  /// The scale and offset of row \p r, widened exactly to float.
  void pair(uint64_t r, float &scale, float &offset) const {
    const uint8_t *p = row(r) + columns - pairBytes();
    if (fp32Pair) {
      std::memcpy(&scale, p, 4);
      std::memcpy(&offset, p + 4, 4);
      return;
    }
    uint16_t bits[2];
    std::memcpy(bits, p, 4);
    scale = float(float16::fromBits(bits[0]));
    offset = float(float16::fromBits(bits[1]));
  }
};

/// acc[k] += ((q_k * scale) + offset) * w for the n codes of \p row, each
/// step rounded to float; a float16 accumulator rounds the term and the sum.
template <class AccT, bool FourBit>
void accumulateFusedRow(AccT *__restrict acc, const uint8_t *__restrict row,
                        uint64_t n, float scale, float offset, float w) {
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t q =
        FourBit ? uint8_t((row[k / 2] >> ((k & 1) * 4)) & 0xF) : row[k];
    const float v = ((float(q) * scale) + offset) * w;
    if (std::is_same<AccT, float>::value) {
      acc[k] = AccT(float(acc[k]) + v);
    } else {
      acc[k] = AccT(float(acc[k]) + float(float16(v)));
    }
  }
}

template <class AccT>
void accumulateFused(const FusedRows &rows, AccT *acc, uint64_t r, uint64_t n,
                     float w) {
  float scale, offset;
  rows.pair(r, scale, offset);
  if (rows.fourBit) {
    accumulateFusedRow<AccT, true>(acc, rows.row(r), n, scale, offset, w);
  } else {
    accumulateFusedRow<AccT, false>(acc, rows.row(r), n, scale, offset, w);
  }
}

/// A weight of a fused sum, float or float16, widened to float.
struct WeightView {
  const char *data;
  bool half;
  uint64_t size;

  explicit WeightView(const Tensor *T)
      : data(T->getUnsafePtr()),
        half(T->getElementType() == ElemKind::Float16Ty), size(T->size()) {}
  float operator[](uint64_t i) const {
    return half ? float(reinterpret_cast<const float16 *>(data)[i])
                : reinterpret_cast<const float *>(data)[i];
  }
  static bool supports(ElemKind kind) {
    return kind == ElemKind::FloatTy || kind == ElemKind::Float16Ty;
  }
};

/// Calls fn(output tag, accumulator tag) for the result kind of a fused
/// sum: float accumulates in float; float16 accumulates in float16 only
/// when \p fp16Accumulation is asked for over a table whose rows carry
/// float16 pairs.
template <class Fn>
void withFusedInstance(const KernelCall &K, ElemKind destKind,
                       ElemKind dataKind, bool fp16Accumulation, Fn &&fn) {
  const bool halfPairs = dataKind == ElemKind::UInt8FusedFP16QTy ||
                         dataKind == ElemKind::UInt4FusedFP16QTy;
  if (destKind == ElemKind::FloatTy) {
    fn(TypeTag<float>{}, TypeTag<float>{});
  } else if (destKind != ElemKind::Float16Ty) {
    K.unsupported(destKind, "a result");
  } else if (fp16Accumulation && halfPairs) {
    fn(TypeTag<float16>{}, TypeTag<float16>{});
  } else {
    fn(TypeTag<float16>{}, TypeTag<float>{});
  }
}

/// The segment sums of a fused table (kind 49).
template <class OutT, class AccT>
void fusedSparseLengthsWeightedSum(const KernelCall &K, Tensor *dest,
                                   const Tensor *data, const Tensor *weights,
                                   const Tensor *indices,
                                   const Tensor *lengths) {
  dest->zero();
  const IndexView L(lengths), I(indices);
  const uint64_t segments = L.size();
  if (segments == 0) {
    return;
  }
  const uint64_t destRows = rowsOf(dest);
  if (!K.check(destRows >= segments,
               "Dest has " + std::to_string(destRows) + " rows for " +
                   std::to_string(segments) + " segments")) {
    return;
  }
  const uint64_t n = dest->size() / destRows;
  FusedRows rows;
  if (!rows.init(K, data, n)) {
    return;
  }
  const WeightView w(weights);
  OutT *out = dataOf<OutT>(dest);
  std::vector<AccT> acc(n, AccT(0.0f));
  walkSegments(
      K, L, I, std::min<uint64_t>(I.size(), w.size), rows.rows,
      [&](size_t, uint64_t entry, uint64_t r) {
        accumulateFused(rows, acc.data(), r, n, w[entry]);
      },
      [&](size_t i) {
        for (uint64_t k = 0; k < n; ++k) {
          out[i * n + k] = OutT(acc[k]);
          acc[k] = AccT(0.0f);
        }
      });
}

/// The bags of a fused table bounded by offsets (kind 51): bag i sums the
/// entries from offsets[i] up to its end.
template <class OutT, class AccT>
void fwdEmbeddingBagByteRowwiseOffsetsImpl(const KernelCall &K, Tensor *dest,
                                           const Tensor *data,
                                           const Tensor *weights,
                                           const Tensor *indices,
                                           const Tensor *offsets,
                                           bool hasEndOffset) {
  dest->zero();
  const IndexView I(indices);
  const WeightView w(weights);
  const Bags bags{IndexView(offsets), hasEndOffset, I.size()};
  if (!bags.valid(K)) {
    return;
  }
  const uint64_t B = bags.count();
  if (B == 0) {
    return;
  }
  const uint64_t destRows = rowsOf(dest);
  if (!K.check(destRows >= B, "Dest has " + std::to_string(destRows) +
                                  " rows for " + std::to_string(B) + " bags")) {
    return;
  }
  const uint64_t n = dest->size() / destRows;
  FusedRows rows;
  if (!rows.init(K, data, n)) {
    return;
  }
  const uint64_t entries = std::min<uint64_t>(I.size(), w.size);
  OutT *out = dataOf<OutT>(dest);
  std::vector<AccT> acc(n);
  for (uint64_t i = 0; i < B; ++i) {
    uint64_t start, end;
    if (!bags.bounds(K, i, start, end)) {
      return;
    }
    if (!K.require(end <= entries, [&] {
          return std::string("bag " + std::to_string(i) + " ends at " +
                             std::to_string(end) + ", past the " +
                             std::to_string(entries) + " entries");
        })) {
      return;
    }
    if (start == end) {
      continue;
    }
    std::fill(acc.begin(), acc.end(), AccT(0.0f));
    for (uint64_t j = start; j < end; ++j) {
      const int64_t r = I[j];
      if (!checkRow(K, r, j, rows.rows)) {
        return;
      }
      accumulateFused(rows, acc.data(), uint64_t(r), n, w[j]);
    }
    for (uint64_t k = 0; k < n; ++k) {
      out[i * n + k] = OutT(acc[k]);
    }
  }
}

//===----------------------------------------------------------------------===//
// Embedding bags over float tables
//===----------------------------------------------------------------------===//

/// Weighted bags, each summed in float and rounded to T once: bag i takes
/// the next (end - start) entries after those of the bags before it.
template <class T>
void embeddingBagFloat(const KernelCall &K, Tensor *dest, const Tensor *data,
                       const Tensor *weights, const Tensor *indices,
                       const Tensor *offsets, bool hasEndOffset) {
  dest->zero();
  const IndexView I(indices);
  const Bags bags{IndexView(offsets), hasEndOffset, I.size()};
  if (!bags.valid(K)) {
    return;
  }
  const uint64_t B = bags.count(), W = rowWidth(data), R = rowsOf(data);
  if (B == 0 || !K.holds(dest, B * W, "Dest")) {
    return;
  }
  const uint64_t entries = std::min<uint64_t>(I.size(), weights->size());
  T *out = dataOf<T>(dest);
  const T *in = dataOf<T>(data);
  const T *w = dataOf<T>(weights);
  std::vector<float> acc(W, 0.0f);
  uint64_t cursor = 0;
  for (uint64_t i = 0; i < B; ++i) {
    uint64_t start, end;
    if (!bags.bounds(K, i, start, end)) {
      return;
    }
    const uint64_t count = end - start;
    if (!K.require(count <= entries - cursor, [&] {
          return std::string(
              "bag " + std::to_string(i) + " of " + std::to_string(count) +
              " entries starts at entry " + std::to_string(cursor) +
              " and runs past the " + std::to_string(entries) + " entries");
        })) {
      return;
    }
    for (uint64_t e = 0; e < count; ++e, ++cursor) {
      const int64_t r = I[cursor];
      if (!checkRow(K, r, cursor, R)) {
        return;
      }
      const T *src = in + uint64_t(r) * W;
      const float wt = float(w[cursor]);
      for (uint64_t k = 0; k < W; ++k) {
        acc[k] = acc[k] + float(src[k]) * wt;
      }
    }
    storeRow(out + i * W, acc);
  }
}

//===----------------------------------------------------------------------===//
// Lengths sums, embeddings and the weighted-sum gradient
//===----------------------------------------------------------------------===//

/// Segment i adds the next Lengths[i] rows of the table in float, rounded
/// to T once; a length of 0 takes none, a negative one is an error.
template <class T>
void lengthsSum(const KernelCall &K, Tensor *dest, const Tensor *data,
                const Tensor *lengths) {
  dest->zero();
  const IndexView L(lengths);
  const uint64_t segments = L.size(), W = rowWidth(data), R = rowsOf(data);
  if (segments == 0 || W == 0 || !K.holds(dest, segments * W, "Dest")) {
    return;
  }
  T *out = dataOf<T>(dest);
  const T *in = dataOf<T>(data);
  std::vector<float> acc(W, 0.0f);
  uint64_t next = 0;
  for (uint64_t i = 0; i < segments; ++i) {
    const int64_t n = L[i];
    if (!K.require(n >= 0, [&] { return negativeLength(n, i); })) {
      return;
    }
    if (!K.require(uint64_t(n) <= R - next, [&] {
          return std::string("segment " + std::to_string(i) + " of length " +
                             std::to_string(n) + " starts at row " +
                             std::to_string(next) + " and runs past the " +
                             std::to_string(R) + " rows of the table");
        })) {
      return;
    }
    for (int64_t k = 0; k < n; ++k, ++next) {
      const T *src = in + next * W;
      for (uint64_t e = 0; e < W; ++e) {
        acc[e] = acc[e] + float(src[e]);
      }
    }
    storeRow(out + i * W, acc);
  }
}

/// Copies, bit for bit, the table row each index names; an index equal to
/// \p padIdx gives a zero row. E is of the storage width of the elements.
template <class E>
void embedding(const KernelCall &K, Tensor *dest, const Tensor *weights,
               const Tensor *indices, int64_t padIdx) {
  const uint64_t rows = weights->dims()[0], width = weights->dims()[1];
  const auto strides = weights->getType().strides();
  const IndexView I(indices);
  const uint64_t count = I.size();
  if (!K.holds(dest, count * width, "Dest")) {
    return;
  }
  E *out = dataOf<E>(dest);
  const E *in = dataOf<E>(weights);
  std::fill(out, out + count * width, E(0));
  if (width == 0) {
    return;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t x = I[i];
    if (x == padIdx) {
      continue;
    }
    if (!checkRow(K, x, i, rows)) {
      return;
    }
    const E *src = in + uint64_t(x) * strides[0];
    for (uint64_t j = 0; j < width; ++j) {
      out[i * width + j] = src[j * strides[1]];
    }
  }
}

/// The weighted segment sums of a table stored as ui8 with one scale and
/// one offset per row in separate tensors (kind 48).
template <class OutT, class AccT>
void fwdRowwiseQuantizedSparseLengthsWeightedSumImpl(
    const KernelCall &K, Tensor *dest, const Tensor *data, const Tensor *scales,
    const Tensor *offsets, const Tensor *weights, const Tensor *indices,
    const Tensor *lengths) {
  dest->zero();
  const IndexView L(lengths), I(indices);
  const uint64_t segments = L.size(), W = rowWidth(data), R = rowsOf(data);
  if (segments == 0 || W == 0 || !K.holds(dest, segments * W, "Dest") ||
      !K.holds(scales, R, "Scales") || !K.holds(offsets, R, "Offsets")) {
    return;
  }
  OutT *out = dataOf<OutT>(dest);
  const uint8_t *in = dataOf<uint8_t>(data);
  const OutT *sc = dataOf<OutT>(scales);
  const OutT *of = dataOf<OutT>(offsets);
  const OutT *w = dataOf<OutT>(weights);
  std::vector<AccT> acc(W, AccT(0.0f));
  walkSegments(
      K, L, I, std::min<uint64_t>(I.size(), weights->size()), R,
      [&](size_t, uint64_t entry, uint64_t r) {
        const float wt = float(w[entry]);
        const float s = float(sc[r]), o = float(of[r]);
        const uint8_t *q = in + r * W;
        for (uint64_t k = 0; k < W; ++k) {
          const float v = ((float(q[k]) * s) + o) * wt;
          if (std::is_same<AccT, float>::value) {
            acc[k] = AccT(float(acc[k]) + v);
          } else {
            acc[k] = AccT(float(acc[k]) + float(float16(v)));
          }
        }
      },
      [&](size_t i) {
        for (uint64_t k = 0; k < W; ++k) {
          out[i * W + k] = OutT(acc[k]);
          acc[k] = AccT(0.0f);
        }
      });
}

//===----------------------------------------------------------------------===//
// Batched unary embedding bags
//===----------------------------------------------------------------------===//

/// One value per (task, bag, table): the sum of the one-column rows that
/// the bag names in the task's copy of the table, taken in float and
/// rounded to the element type once.
template <class ElemT>
void fwdBatchedUnaryEmbeddingsBagsInstImpl(const KernelCall &K, Tensor *dest,
                                           const Tensor *weights,
                                           const Tensor *tableOffsets,
                                           const Tensor *offsets,
                                           const Tensor *indices) {
  dest->zero();
  const IndexView TO(tableOffsets), O(offsets), I(indices);
  if (!K.check(TO.size() > 0, "the table offsets are empty") ||
      TO.size() == 1) {
    return;
  }
  const uint64_t T = TO.size() - 1;
  if (!K.check(O.size() > 0, "the offsets are empty")) {
    return;
  }
  const uint64_t N = rowsOf(weights), B = (O.size() - 1) / T;
  if (N == 0 || B == 0) {
    return;
  }
  const int64_t X = TO[T];
  if (!K.check(X >= 0 && uint64_t(X) * N <= weights->size(),
               "the tables of " + std::to_string(X) + " rows do not fit " +
                   std::to_string(N) + " times in the weights") ||
      !K.holds(dest, N * B * T, "Dest")) {
    return;
  }
  const ElemT *w = dataOf<ElemT>(weights);
  ElemT *out = dataOf<ElemT>(dest);
  for (uint64_t n = 0; n < N; ++n) {
    const ElemT *task = w + n * uint64_t(X);
    for (uint64_t b = 0; b < B; ++b) {
      for (uint64_t t = 0; t < T; ++t) {
        const int64_t start = O[t * B + b], end = O[t * B + b + 1];
        const int64_t table = TO[t];
        float acc = 0.0f;
        for (int64_t k = start; k < end; ++k) {
          if (!K.require(k >= 0 && uint64_t(k) < I.size(), [&] {
                return std::string("bag " + std::to_string(b) + " of table " +
                                   std::to_string(t) + " reads entry " +
                                   std::to_string(k) + " of " +
                                   std::to_string(I.size()));
              })) {
            return;
          }
          const int64_t row = table + I[k];
          if (!K.require(row >= 0 && row < X, [&] {
                return std::string("index " + std::to_string(I[k]) +
                                   " at entry " + std::to_string(k) +
                                   " is outside the " + std::to_string(X) +
                                   " rows of a task");
              })) {
            return;
          }
          acc = acc + float(task[row]);
        }
        out[(n * B + b) * T + t] = ElemT(acc);
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Split embedding bags
//===----------------------------------------------------------------------===//

/// The storage forms of split embedding tables. A coded row (forms 2 and
/// above) opens with its scale and bias, two float16 values or, with the
/// fp32 setting, two floats; its codes follow. Codes packed four to a byte
/// (form 4 and above) continue the 4-bit order of the fused row-wise
/// tables the builders make: value d lies in bits 2*(d%4) and 2*(d%4)+1 of
/// byte d/4, the lowest pair first.
enum SplitForm : uint8_t {
  SplitFloat = 0,
  SplitHalf = 1,
  SplitInt8 = 2,
  SplitInt4 = 3,
  SplitInt2 = 4,
};

/// The bytes of one row of form \p form with \p D values before alignment.
uint64_t splitRowBytes(uint8_t form, uint64_t D, uint64_t pairBytes) {
  switch (form) {
  case SplitFloat:
    return 4 * D;
  case SplitHalf:
    return 2 * D;
  case SplitInt8:
    return pairBytes + D;
  case SplitInt4:
    return pairBytes + D / 2;
  default:
    return pairBytes + D / 4;
  }
}

/// \p size rounded up to a multiple of \p alignment, in 32-bit arithmetic.
uint32_t roundUpRow(uint32_t size, uint32_t alignment) {
  const uint32_t s = size + alignment - 1;
  return s - s % alignment;
}

/// acc[d] = v_d * w + acc[d] for the D values of \p row, v_d decoded by
/// \p form.
void accumulateSplitRow(float *__restrict acc, const uint8_t *__restrict row,
                        uint8_t form, uint64_t D, bool fp32Pair, float w) {
  const auto add = [&](uint64_t d, float v) { acc[d] = v * w + acc[d]; };
  switch (form) {
  case SplitFloat:
    for (uint64_t d = 0; d < D; ++d) {
      float v;
      std::memcpy(&v, row + 4 * d, 4);
      add(d, v);
    }
    return;
  case SplitHalf:
    for (uint64_t d = 0; d < D; ++d) {
      uint16_t bits;
      std::memcpy(&bits, row + 2 * d, 2);
      add(d, float(float16::fromBits(bits)));
    }
    return;
  default:
    break;
  }
  float scale, bias;
  if (fp32Pair) {
    std::memcpy(&scale, row, 4);
    std::memcpy(&bias, row + 4, 4);
  } else {
    uint16_t bits[2];
    std::memcpy(bits, row, 4);
    scale = float(float16::fromBits(bits[0]));
    bias = float(float16::fromBits(bits[1]));
  }
  const uint8_t *codes = row + (fp32Pair ? 8 : 4);
  switch (form) {
  case SplitInt8:
    for (uint64_t d = 0; d < D; ++d) {
      add(d, float(codes[d]) * scale + bias);
    }
    return;
  case SplitInt4:
    for (uint64_t d = 0; d < D; ++d) {
      const uint8_t q = uint8_t((codes[d / 2] >> ((d & 1) * 4)) & 0xF);
      add(d, float(q) * scale + bias);
    }
    return;
  default:
    for (uint64_t d = 0; d < D; ++d) {
      const uint8_t q = uint8_t((codes[d / 4] >> ((d & 3) * 2)) & 0x3);
      add(d, float(q) * scale + bias);
    }
    return;
  }
}

/// Bags of many tables at once (kinds 103 and 104): for table t and batch
/// entry b, the rows of bag (t, b) summed (times their weights) in float
/// into the columns of Dest row b that belong to t, divided by the bag's
/// length under mean pooling, and rounded to OutT once.
template <class OutT>
void splitEmbeddingBags(const KernelCall &K, Tensor *dest,
                        const Tensor *devWeights, const Tensor *uvmWeights,
                        const Tensor *placements, const Tensor *weightsTys,
                        const Tensor *dimOffsets, const Tensor *indices,
                        const Tensor *offsets, const Tensor *weightsOffsets,
                        int64_t poolingMode, const Tensor *indiceWeight,
                        int64_t totalDims) {
  dest->zero();
  const IndexView DO(dimOffsets), I(indices), O(offsets), WO(weightsOffsets);
  if (!K.check(DO.size() > 0, "the dimension offsets are empty") ||
      DO.size() == 1) {
    return;
  }
  const uint64_t T = DO.size() - 1;
  if (!K.check(O.size() > 0, "the offsets are empty")) {
    return;
  }
  const uint64_t B = (O.size() - 1) / T;
  if (!K.holds(placements, T, "WeightsPlacements") ||
      !K.holds(weightsTys, T, "WeightsTys") ||
      !K.holds(weightsOffsets, T, "WeightsOffsets") ||
      !K.check(totalDims >= 0, "TotalDims is negative") ||
      !K.holds(dest, B * uint64_t(totalDims), "Dest")) {
    return;
  }
  const uint64_t N = I.size();
  if (indiceWeight && !K.holds(indiceWeight, N, "IndiceWeight")) {
    return;
  }
  // Without weights every row counts once.
  const auto weightAt = [&](uint64_t j) {
    return indiceWeight ? WeightView(indiceWeight)[j] : 1.0f;
  };
  const bool fp32Pair = flags::ConvertFusedScaleOffsetToFP32;
  const uint64_t pairBytes = fp32Pair ? 8 : 4;
  const uint32_t alignment = uint32_t(interpreter::flags::RowAlignmentBytes);
  const int32_t *place = dataOf<int32_t>(placements);
  const uint8_t *forms = dataOf<uint8_t>(weightsTys);
  OutT *out = dataOf<OutT>(dest);
  std::vector<float> sums;
  for (uint64_t t = 0; t < T; ++t) {
    const int64_t dimStart = DO[t], D = DO[t + 1] - dimStart;
    if (D <= 0 || B == 0) {
      continue;
    }
    const uint8_t form = std::min<uint8_t>(forms[t], SplitInt2);
    const bool packed =
        (form == SplitInt4 && D % 2) || (form == SplitInt2 && D % 4);
    const uint64_t rowSize = splitRowBytes(form, uint64_t(D), pairBytes);
    if (!K.require(dimStart >= 0 &&
                       uint64_t(dimStart + D) <= uint64_t(totalDims),
                   [&] {
                     return std::string(
                         "the columns " + std::to_string(dimStart) + " to " +
                         std::to_string(dimStart + D) + " of table " +
                         std::to_string(t) + " are outside the " +
                         std::to_string(totalDims) + " columns of Dest");
                   }) ||
        !K.require(!packed,
                   [&] {
                     return std::string("table " + std::to_string(t) +
                                        " packs " + std::to_string(D) +
                                        " values into rows of whole bytes");
                   }) ||
        !K.require(rowSize < (uint64_t(1) << 31), [&] {
          return std::string("table " + std::to_string(t) + " has rows of " +
                             std::to_string(rowSize) + " bytes");
        })) {
      return;
    }
    const uint64_t rowBytes = roundUpRow(uint32_t(rowSize), alignment);
    const Tensor *buffer = place[t] == 3 ? devWeights : uvmWeights;
    const uint64_t bufferBytes = buffer->getSizeInBytes();
    const int64_t tableStart = WO[t];
    if (!K.require(tableStart >= 0 && uint64_t(tableStart) <= bufferBytes, [&] {
          return std::string("table " + std::to_string(t) + " starts at byte " +
                             std::to_string(tableStart) + " of a buffer of " +
                             std::to_string(bufferBytes));
        })) {
      return;
    }
    const uint8_t *table = dataOf<uint8_t>(buffer) + tableStart;
    const uint64_t tableRows =
        (bufferBytes - uint64_t(tableStart)) < rowSize
            ? 0
            : (bufferBytes - uint64_t(tableStart) - rowSize) / rowBytes + 1;
    sums.assign(uint64_t(D), 0.0f);
    for (uint64_t b = 0; b < B; ++b) {
      const int64_t start = O[t * B + b], end = O[t * B + b + 1];
      OutT *result = out + b * uint64_t(totalDims) + uint64_t(dimStart);
      // Each bag stores its result: tables whose columns overlap do not
      // sum into each other, and an empty bag stores zeros.
      std::fill(result, result + D, OutT(0.0f));
      if (end <= start) {
        continue;
      }
      float *acc = sums.data();
      std::fill(acc, acc + D, 0.0f);
      if (!K.require(start >= 0 && uint64_t(end) <= N, [&] {
            return std::string(
                "bag " + std::to_string(b) + " of table " + std::to_string(t) +
                " spans entries " + std::to_string(start) + " to " +
                std::to_string(end) + " of " + std::to_string(N));
          })) {
        return;
      }
      for (int64_t j = start; j < end; ++j) {
        const int64_t r = I[j];
        if (!K.require(r >= 0 && uint64_t(r) < tableRows, [&] {
              return std::string("index " + std::to_string(r) + " at entry " +
                                 std::to_string(j) + " is outside the " +
                                 std::to_string(tableRows) + " rows of table " +
                                 std::to_string(t));
            })) {
          return;
        }
        accumulateSplitRow(acc, table + uint64_t(r) * rowBytes, form,
                           uint64_t(D), fp32Pair, weightAt(uint64_t(j)));
      }
      if (poolingMode == 1) {
        const float len = float(end - start);
        for (int64_t d = 0; d < D; ++d) {
          acc[d] = acc[d] / len;
        }
      }
      for (int64_t d = 0; d < D; ++d) {
        result[d] = OutT(acc[d]);
      }
    }
  }
}

/// Chooses the instance of the split embedding kernel for \p I (either
/// split instruction) and runs it; \p indiceWeight is null for the
/// unweighted one.
template <class InstTy>
void runSplitEmbeddingBags(const KernelCall &K, const InstTy *I,
                           const Tensor *indiceWeight) {
  Tensor *dest = K.tensor(0);
  const ElemKind want = I->getOutputDType() == SplitEmbeddingSparseType(0)
                            ? ElemKind::FloatTy
                            : ElemKind::Float16Ty;
  const int64_t outputType = int64_t(I->getOutputDType());
  if (!K.check(outputType == 0 || outputType == 1,
               "no kernel instance for the output type " +
                   std::to_string(outputType)) ||
      !K.check(dest->getElementType() == want,
               "Dest is not of the output type " +
                   std::to_string(outputType)) ||
      !K.isIndex(K.kind(7), "indices") || !K.isIndex(K.kind(8), "offsets") ||
      !K.isIndex(K.kind(4), "weights offsets") ||
      !K.isIndex(K.kind(6), "dimension offsets") ||
      !K.check(Type::getElementSize(K.kind(3)) == 4,
               "the weights placements are not 32-bit") ||
      !K.check(Type::getElementSize(K.kind(5)) == 1,
               "the weights types are not bytes")) {
    return;
  }
  if (indiceWeight && !WeightView::supports(indiceWeight->getElementType())) {
    K.unsupported(indiceWeight->getElementType(), "indice weights");
    return;
  }
  const auto run = [&](auto tag) {
    using OutT = typename decltype(tag)::type;
    splitEmbeddingBags<OutT>(K, dest, K.tensor(1), K.tensor(2), K.tensor(3),
                             K.tensor(5), K.tensor(6), K.tensor(7), K.tensor(8),
                             K.tensor(4), int64_t(I->getPoolingMode()),
                             indiceWeight, I->getTotalDims());
  };
  if (outputType == 0) {
    run(TypeTag<float>{});
  } else {
    run(TypeTag<float16>{});
  }
}

} // namespace

//===----------------------------------------------------------------------===//
// Entry points
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdSparseLengthsSumInst(
    const SparseLengthsSumInst *I) {
  KernelCall K(*this, I);
  sparseLengthsSum<false>(K, K.tensor(0), K.tensor(1), nullptr, K.tensor(2),
                          K.tensor(3));
}

void BoundInterpreterFunction::fwdSparseLengthsWeightedSumInst(
    const SparseLengthsWeightedSumInst *I) {
  KernelCall K(*this, I);
  sparseLengthsSum<true>(K, K.tensor(0), K.tensor(1), K.tensor(2), K.tensor(3),
                         K.tensor(4));
}

void BoundInterpreterFunction::fwdSparseLengthsSumGradInst(
    const SparseLengthsSumGradInst *I) {
  // No node the interpreter accepts produces this kind; computing nothing
  // would pass off an unwritten gradient as a result.
  reportError(I, "the interpreter does not compute the gradient of an "
                 "unweighted sparse lengths sum");
}

void BoundInterpreterFunction::fwdSparseLengthsWeightedSumGradInst(
    const SparseLengthsWeightedSumGradInst *I) {
  KernelCall K(*this, I);
  const Tensor *data = K.tensor(0), *weights = K.tensor(1),
               *indices = K.tensor(2), *lengths = K.tensor(3),
               *destGrad = K.tensor(4);
  Tensor *dataGrad = K.tensor(5), *weightsGrad = K.tensor(6);
  const bool floats = data->getElementType() == ElemKind::FloatTy &&
                      weights->getElementType() == ElemKind::FloatTy &&
                      destGrad->getElementType() == ElemKind::FloatTy &&
                      dataGrad->getElementType() == ElemKind::FloatTy &&
                      weightsGrad->getElementType() == ElemKind::FloatTy;
  if (!K.check(floats, "the weighted sum gradient runs over float tensors "
                       "only") ||
      !K.isIndex(indices->getElementType(), "indices") ||
      !K.isIndex(lengths->getElementType(), "lengths")) {
    return;
  }
  dataGrad->zero();
  const IndexView L(lengths), X(indices);
  const uint64_t segments = L.size();
  if (segments == 0) {
    return;
  }
  const uint64_t R = rowWidth(dataGrad);
  const uint64_t rows = std::min(rowsOf(dataGrad), rowsOf(data));
  if (!K.check(rowWidth(data) == R, "Data and DataGrad differ in row width") ||
      !K.holds(destGrad, segments * R, "DestGrad")) {
    return;
  }
  const float *in = dataOf<float>(data), *w = dataOf<float>(weights),
              *dg = dataOf<float>(destGrad);
  float *outGrad = dataOf<float>(dataGrad), *wGrad = dataOf<float>(weightsGrad);
  const uint64_t entries =
      std::min<uint64_t>({X.size(), weights->size(), weightsGrad->size()});
  walkSegments(
      K, L, X, entries, rows,
      [&](size_t i, uint64_t c, uint64_t x) {
        const float wt = w[c];
        const float *g = dg + i * R;
        const float *row = in + x * R;
        float *gradRow = outGrad + x * R;
        float dot = 0.0f;
        for (uint64_t k = 0; k < R; ++k) {
          gradRow[k] = (g[k] * wt) + gradRow[k];
          dot = dot + (g[k] * row[k]);
        }
        wGrad[c] = dot;
      },
      [](size_t) {});
}

void BoundInterpreterFunction::fwdEmbeddingBagInst(const EmbeddingBagInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *data = K.tensor(1), *weights = K.tensor(2),
               *indices = K.tensor(3), *offsets = K.tensor(4);
  const ElemKind kind = data->getElementType();
  if (!K.isIndex(indices->getElementType(), "indices") ||
      !K.isIndex(offsets->getElementType(), "offsets") ||
      !K.check(dest->getElementType() == kind &&
                   weights->getElementType() == kind,
               "the table, its weights and the result differ in element "
               "kind")) {
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        embeddingBagFloat<T>(K, dest, data, weights, indices, offsets,
                             I->getHasEndOffset());
      })) {
    K.unsupported(kind, "a table");
  }
}

void BoundInterpreterFunction::fwdLengthsSumInst(const LengthsSumInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *data = K.tensor(1), *lengths = K.tensor(2);
  const ElemKind kind = data->getElementType();
  if (!K.isIndex(lengths->getElementType(), "lengths") ||
      !K.check(dest->getElementType() == kind,
               "the table and the result differ in element kind")) {
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        lengthsSum<T>(K, dest, data, lengths);
      })) {
    K.unsupported(kind, "a table");
  }
}

void BoundInterpreterFunction::fwdEmbeddingInst(const EmbeddingInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *weights = K.tensor(1), *indices = K.tensor(2);
  const ElemKind kind = weights->getElementType();
  if (!K.isIndex(indices->getElementType(), "indices") ||
      !K.check(weights->dims().size() == 2, "the table is not 2-D") ||
      !K.check(dest->getElementType() == kind,
               "the table and the result differ in element kind")) {
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Rows are copied bit for bit, as integers of the element's width.
        using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>;
        embedding<Bits>(K, dest, weights, indices, I->getPadIdx());
      })) {
    K.unsupported(kind, "a table");
  }
}

void BoundInterpreterFunction::fwdRowwiseQuantizedSparseLengthsWeightedSumInst(
    const RowwiseQuantizedSparseLengthsWeightedSumInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *data = K.tensor(1), *scales = K.tensor(2),
               *offsets = K.tensor(3), *weights = K.tensor(4),
               *indices = K.tensor(5), *lengths = K.tensor(6);
  const ElemKind kind = dest->getElementType();
  if (!K.isIndex(indices->getElementType(), "indices") ||
      !K.isIndex(lengths->getElementType(), "lengths") ||
      !K.check(data->getElementType() == ElemKind::UInt8QTy,
               "the row-wise quantized table is not ui8") ||
      !K.check(scales->getElementType() == kind &&
                   offsets->getElementType() == kind &&
                   weights->getElementType() == kind,
               "the scales, offsets, weights and result differ in element "
               "kind")) {
    return;
  }
  const auto run = [&](auto out, auto acc) {
    using OutT = typename decltype(out)::type;
    using AccT = typename decltype(acc)::type;
    fwdRowwiseQuantizedSparseLengthsWeightedSumImpl<OutT, AccT>(
        K, dest, data, scales, offsets, weights, indices, lengths);
  };
  switch (kind) {
  case ElemKind::FloatTy:
    run(TypeTag<float>{}, TypeTag<float>{});
    return;
  case ElemKind::Float16Ty:
    if (I->getUseFP16Accumulation()) {
      run(TypeTag<float16>{}, TypeTag<float16>{});
    } else {
      run(TypeTag<float16>{}, TypeTag<float>{});
    }
    return;
  case ElemKind::BFloat16Ty:
    // The backend accepts bfloat16 results: they accumulate in float.
    run(TypeTag<bfloat16>{}, TypeTag<float>{});
    return;
  default:
    K.unsupported(kind, "a result");
  }
}

namespace {

/// The operands of a bag over a fused table that its kernels do not check
/// themselves: index kinds for the indices and for the bags' \p boundsName
/// (lengths or offsets), and a weight kind the weight view reads.
bool fusedBagOperandsOk(const KernelCall &K, const Tensor *indices,
                        const Tensor *bounds, const char *boundsName,
                        const Tensor *weights) {
  if (!K.isIndex(indices->getElementType(), "indices") ||
      !K.isIndex(bounds->getElementType(), boundsName)) {
    return false;
  }
  if (!WeightView::supports(weights->getElementType())) {
    K.unsupported(weights->getElementType(), "weights");
    return false;
  }
  return true;
}

} // namespace

void BoundInterpreterFunction::
    fwdFusedRowwiseQuantizedSparseLengthsWeightedSumInst(
        const FusedRowwiseQuantizedSparseLengthsWeightedSumInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *data = K.tensor(1), *weights = K.tensor(2),
               *indices = K.tensor(3), *lengths = K.tensor(4);
  if (!fusedBagOperandsOk(K, indices, lengths, "lengths", weights)) {
    return;
  }
  withFusedInstance(K, dest->getElementType(), data->getElementType(),
                    I->getUseFP16Accumulation(), [&](auto out, auto acc) {
                      using OutT = typename decltype(out)::type;
                      using AccT = typename decltype(acc)::type;
                      fusedSparseLengthsWeightedSum<OutT, AccT>(
                          K, dest, data, weights, indices, lengths);
                    });
}

void BoundInterpreterFunction::fwdEmbeddingBagByteRowwiseOffsetsInst(
    const EmbeddingBagByteRowwiseOffsetsInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *data = K.tensor(1), *weights = K.tensor(2),
               *indices = K.tensor(3), *offsets = K.tensor(4);
  if (!fusedBagOperandsOk(K, indices, offsets, "offsets", weights)) {
    return;
  }
  withFusedInstance(K, dest->getElementType(), data->getElementType(),
                    I->getUseFP16Accumulation(), [&](auto out, auto acc) {
                      using OutT = typename decltype(out)::type;
                      using AccT = typename decltype(acc)::type;
                      fwdEmbeddingBagByteRowwiseOffsetsImpl<OutT, AccT>(
                          K, dest, data, weights, indices, offsets,
                          I->getHasEndOffset());
                    });
}

void BoundInterpreterFunction::fwdBatchedUnaryEmbeddingsBagsInst(
    const BatchedUnaryEmbeddingsBagsInst *I) {
  KernelCall K(*this, I);
  Tensor *dest = K.tensor(0);
  const Tensor *weights = K.tensor(1), *tableOffsets = K.tensor(2),
               *offsets = K.tensor(3), *indices = K.tensor(4);
  const ElemKind kind = weights->getElementType();
  if (!K.isIndex(indices->getElementType(), "indices") ||
      !K.isIndex(offsets->getElementType(), "offsets") ||
      !K.isIndex(tableOffsets->getElementType(), "table offsets") ||
      !K.check(dest->getElementType() == kind,
               "the tables and the result differ in element kind")) {
    return;
  }
  if (!dispatchKind(FloatKinds{}, kind, [&](auto tag) {
        using T = typename decltype(tag)::type;
        fwdBatchedUnaryEmbeddingsBagsInstImpl<T>(K, dest, weights, tableOffsets,
                                                 offsets, indices);
      })) {
    K.unsupported(kind, "tables");
  }
}

void BoundInterpreterFunction::fwdIntNBitSplitEmbeddingBagsInst(
    const IntNBitSplitEmbeddingBagsInst *I) {
  KernelCall K(*this, I);
  runSplitEmbeddingBags(K, I, nullptr);
}

void BoundInterpreterFunction::fwdIntNBitSplitEmbeddingWeightedBagsInst(
    const IntNBitSplitEmbeddingWeightedBagsInst *I) {
  KernelCall K(*this, I);
  runSplitEmbeddingBags(K, I, K.tensor(9));
}

} // namespace tarq
