// Interpreter kernels: copies, views, transposes, splats, inserts, extracts, gathers, scatters, one-hot, space-to-depth, resizes and flips.
//
// Kernels that only move elements are instantiated over the element width,
// not the kind, so every kind of that width is served bit for bit. Indices,
// ranges and lengths that arrive at run time are checked before use: a bad
// one ends the run with an error naming the instruction.

#include "ElementwiseSupport.h"

#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>

using namespace tarq;
using namespace tarq::interp;

namespace {

const Value *operand(const Instruction *I, unsigned i) {
  return I->getOperand(i).first;
}

/// Runs \p fn with the index type of \p kind (index32 or index64), or ends
/// the run.
template <class Fn>
void withIndexType(BoundInterpreterFunction &BF, const Instruction *I,
                   ElemKind kind, Fn &&fn) {
  if (!dispatchKind(IndexKinds{}, kind, fn)) {
    BF.reportError(I, kindError("an index operand", kind));
  }
}

/// The message for an index that counts from the end when negative.
std::string outOfSignedRange(int64_t v, int64_t extent) {
  return "index " + std::to_string(v) + " is out of range [" +
         std::to_string(-extent) + ", " + std::to_string(extent) + ")";
}

/// Whether a tensor of \p ty holds all \p bytes (for raw byte kernels).
bool holds(const Tensor *t, size_t bytes) {
  return t->getUnpaddedSizeInBytes() >= bytes && t->getSizeInBytes() >= bytes;
}

/// Whether \p t holds every element of its type.
bool holdsAll(const Tensor *t) {
  return holds(t, t->getType().getSizeInBytes());
}

/// Whether the storage of \p a and \p b overlaps.
bool overlaps(const Tensor *a, const Tensor *b) {
  const char *pa = a->getUnsafePtr(), *pb = b->getUnsafePtr();
  return pa < pb + b->getSizeInBytes() && pb < pa + a->getSizeInBytes();
}

//===----------------------------------------------------------------------===//
// Copy loops
//===----------------------------------------------------------------------===//

/// One loop of a copy between two tensors: its extent and the element
/// strides it steps by in the first tensor and in the second.
struct CopyLoop {
  size_t extent, a, b;
};
using CopyLoops = llvm::SmallVector<CopyLoop, 2 * maxTensorDimensions>;

/// \p loops, outermost first, without loops of extent 1 and with
/// neighbours that step through both tensors as one merged: the innermost
/// loop becomes as long a run as the layouts allow.
void mergeLoops(CopyLoops &loops) {
  CopyLoops merged;
  for (const CopyLoop &l : loops) {
    if (l.extent == 1) {
      continue;
    }
    if (!merged.empty()) {
      CopyLoop &outer = merged.back();
      if (outer.a == l.extent * l.a && outer.b == l.extent * l.b) {
        outer = {outer.extent * l.extent, l.a, l.b};
        continue;
      }
    }
    merged.push_back(l);
  }
  loops = std::move(merged);
}

/// Calls \p fn(a, b) for every position of \p loops, outermost first, with
/// the offsets of the position in the two tensors.
template <class Fn>
void forEachPosition(llvm::ArrayRef<CopyLoop> loops, Fn &&fn) {
  std::array<size_t, 2 * maxTensorDimensions> idx{};
  size_t a = 0, b = 0;
  while (true) {
    fn(a, b);
    size_t d = loops.size();
    while (true) {
      if (d == 0) {
        return;
      }
      --d;
      a += loops[d].a;
      b += loops[d].b;
      if (++idx[d] < loops[d].extent) {
        break;
      }
      a -= loops[d].a * loops[d].extent;
      b -= loops[d].b * loops[d].extent;
      idx[d] = 0;
    }
  }
}

/// Dest = Src transposed, over the merged loops of Dest's positions (a
/// steps through Dest, b through Src), element for element of unsigned
/// type T. Contiguous runs are copied at once; otherwise the loop along
/// which Src is contiguous and Dest's innermost loop are walked in square
/// tiles staged in a local buffer: each row of a tile is read whole from
/// Src, each column written whole to Dest, so that rows a power of two
/// apart never compete for the same cache set.
template <class T>
void transposeLoops(T *dest, const T *src, llvm::ArrayRef<CopyLoop> loops) {
  if (loops.empty()) {
    *dest = *src;
    return;
  }
  const CopyLoop inner = loops.back();
  if (inner.a == 1 && inner.b == 1) {
    forEachPosition(loops.drop_back(), [&](size_t a, size_t b) {
      std::memcpy(dest + a, src + b, inner.extent * sizeof(T));
    });
    return;
  }
  size_t srcRun = loops.size();
  for (size_t i = 0; i + 1 < loops.size(); ++i) {
    if (loops[i].b == 1) {
      srcRun = i;
    }
  }
  if (srcRun == loops.size()) {
    forEachPosition(loops.drop_back(), [&](size_t a, size_t b) {
      for (size_t i = 0; i < inner.extent; ++i) {
        dest[a + i * inner.a] = src[b + i * inner.b];
      }
    });
    return;
  }
  const CopyLoop mid = loops[srcRun];
  CopyLoops rest(loops.begin(), loops.end() - 1);
  rest.erase(rest.begin() + srcRun);
  constexpr size_t tile = 16;
  forEachPosition(rest, [&](size_t a, size_t b) {
    T buf[tile][tile];
    for (size_t j0 = 0; j0 < mid.extent; j0 += tile) {
      const size_t jn = std::min(tile, mid.extent - j0);
      for (size_t l0 = 0; l0 < inner.extent; l0 += tile) {
        const size_t ln = std::min(tile, inner.extent - l0);
        for (size_t l = 0; l < ln; ++l) {
          const T *s = src + b + j0 + (l0 + l) * inner.b;
          for (size_t j = 0; j < jn; ++j) {
            buf[l][j] = s[j];
          }
        }
        for (size_t j = 0; j < jn; ++j) {
          T *d = dest + a + (j0 + j) * mid.a + l0 * inner.a;
          for (size_t l = 0; l < ln; ++l) {
            d[l * inner.a] = buf[l][j];
          }
        }
      }
    }
  });
}

/// Dest = Src transposed by \p shuffle; shapes and kinds already checked.
void transposeTensor(const Tensor *S, Tensor *D,
                     llvm::ArrayRef<unsigned> shuffle) {
  const Type &st = S->getType(), &dt = D->getType();
  CopyLoops loops;
  for (unsigned i = 0; i < dt.getNumDims(); ++i) {
    loops.push_back({size_t(dt.dims()[i]), size_t(dt.strides()[i]),
                     size_t(st.strides()[shuffle[i]])});
  }
  mergeLoops(loops);
  dispatchBySize(dt.getElementSize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    transposeLoops<T>(reinterpret_cast<T *>(D->getUnsafePtr()),
                      reinterpret_cast<const T *>(S->getUnsafePtr()), loops);
  });
}

} // namespace

//===----------------------------------------------------------------------===//
// Copy, transpose, views, touch
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdCopyInst(const CopyInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  // The whole extent of Dest's type, padding included.
  const size_t n = D->getType().getSizeInBytes();
  if (!holds(S, n)) {
    reportError(I, "the source holds fewer than the " + std::to_string(n) +
                       " bytes of the copy");
    return;
  }
  if (n != 0) {
    std::memmove(D->getUnsafePtr(), S->getUnsafePtr(), n);
  }
}

void BoundInterpreterFunction::fwdTransposeInst(const TransposeInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  if (S->getType().isFusedQuantizedType()) {
    reportError(I, kindError("a transpose", S->getElementType()));
    return;
  }
  const auto shuffle = I->getShuffle();
  const unsigned rank = S->getType().getNumDims();
  unsigned seen = 0;
  bool ok = shuffle.size() == rank;
  for (unsigned s : shuffle) {
    ok = ok && s < rank && !(seen >> s & 1);
    seen |= 1u << (s & 31);
  }
  if (!ok) {
    reportError(I, "the shuffle is not a permutation of the source's "
                   "dimensions");
    return;
  }
  for (unsigned i = 0; ok && i < rank; ++i) {
    ok = D->dims()[i] == S->dims()[shuffle[i]] &&
         D->getElementType() == S->getElementType();
  }
  if (!ok || D->getType().getNumDims() != rank) {
    reportError(I, "the destination does not have the permuted shape");
    return;
  }
  if (!holdsAll(S) || !holdsAll(D)) {
    reportError(I, "an operand holds fewer bytes than its type");
    return;
  }
  if (overlaps(S, D)) {
    genericTranspose(S, D, shuffle);
    return;
  }
  // Padding of a destination laid out otherwise than the source is zero.
  const size_t E = D->getType().getElementSize();
  if (S->getType().getSizeInBytes() / E != D->getType().getSizeInBytes() / E) {
    D->zero(/*resetFusedScalesOffsets=*/false);
  }
  if (S->size() != 0) {
    transposeTensor(S, D, shuffle);
  }
}

void BoundInterpreterFunction::fwdTensorViewInst(const TensorViewInst *I) {
  getOrCreateUnownedTensor(I, I->getSrc(), I->getOffsets());
}

void BoundInterpreterFunction::fwdTouchInst(const TouchInst *) {}

//===----------------------------------------------------------------------===//
// Splat
//===----------------------------------------------------------------------===//

namespace {

using SplatKinds = JoinKinds<
    FloatKinds,
    KindList<ElemKind::Int8QTy, ElemKind::UInt8QTy, ElemKind::Int16QTy>,
    IndexKinds, KindList<ElemKind::BoolTy>>;

/// One value of the splat in Dest's kind.
template <class Tag> typename Tag::type splatElement(float v, const Type &ty) {
  using T = typename Tag::type;
  if constexpr (Tag::quantized) {
    return quantization::quantizeSplatValue<T>(v,
                                               {ty.getScale(), ty.getOffset()});
  } else if constexpr (Tag::kind == ElemKind::BoolTy) {
    return v != 0.0f ? 1 : 0;
  } else if constexpr (std::is_integral<T>::value) {
    // Saturates out of range; a NaN gives 0.
    if (v != v) {
      return 0;
    }
    return clipWhole<T>(std::trunc(v));
  } else {
    return T(v);
  }
}

} // namespace

void BoundInterpreterFunction::fwdSplatInst(const SplatInst *I) {
  Tensor *D = getTensor(I->getDest());
  const ElemKind k = D->getElementType();
  if (!dispatchKind(SplatKinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        D->getHandle<T>().clear(
            splatElement<decltype(tag)>(I->getValue(), *I->getDest()->getType()));
      })) {
    reportError(I, kindError("a splat", k));
  }
}

//===----------------------------------------------------------------------===//
// Insert and extract
//===----------------------------------------------------------------------===//

namespace {

/// Whether the box of \p small at \p offsets, \p count times along \p axis,
/// fits in \p big; the reason in \p why when it does not.
bool boxFits(const Tensor *big, const Tensor *small,
             llvm::ArrayRef<unsigned> offsets, uint64_t count, unsigned axis,
             std::string &why) {
  const unsigned rank = big->getType().getNumDims();
  if (small->getType().getNumDims() != rank ||
      big->getType().getElementSize() != small->getType().getElementSize()) {
    why = "the two tensors differ in rank or element size";
    return false;
  }
  if (offsets.size() < rank) {
    why = "fewer offsets than dimensions";
    return false;
  }
  for (unsigned d = 0; d < rank; ++d) {
    const uint64_t times = d == axis ? count : 1;
    if (uint64_t(offsets[d]) + uint64_t(small->dims()[d]) * times >
        big->dims()[d]) {
      why = "the box reaches past dimension " + std::to_string(d);
      return false;
    }
  }
  return true;
}

/// The loops of copying \p small into \p big at \p offsets, \p count times
/// along \p axis, merged (a steps through big, b through small). The
/// repetition along the axis is a loop of its own that stays at the same
/// slice elements. Returns the big tensor's element offset of the box.
size_t boxLoops(const Type &big, const Type &small,
                llvm::ArrayRef<unsigned> offsets, size_t count, unsigned axis,
                CopyLoops &loops) {
  size_t start = 0;
  for (unsigned d = 0; d < small.getNumDims(); ++d) {
    const size_t n = small.dims()[d];
    start += size_t(offsets[d]) * big.strides()[d];
    if (d == axis && count > 1) {
      loops.push_back({count, n * big.strides()[d], 0});
    }
    loops.push_back({n, big.strides()[d], small.strides()[d]});
  }
  mergeLoops(loops);
  return start;
}

/// Copies the box of \p loops between \p bigData and \p smallData, into
/// the big tensor when \p insert, else out of it, element for element of
/// unsigned type T: contiguous runs at once, a repeated slice element as a
/// fill.
template <class T>
void copyBox(T *bigData, T *smallData, llvm::ArrayRef<CopyLoop> loops,
             bool insert) {
  const CopyLoop inner = loops.empty() ? CopyLoop{1, 1, 1} : loops.back();
  const llvm::ArrayRef<CopyLoop> outer =
      loops.empty() ? loops : loops.drop_back();
  const bool run = inner.a == 1 && inner.b == 1;
  forEachPosition(outer, [&](size_t a, size_t b) {
    T *bp = bigData + a;
    T *sp = smallData + b;
    if (!insert) {
      // Extraction never repeats: the slice is the destination.
      if (run) {
        std::memcpy(sp, bp, inner.extent * sizeof(T));
      } else {
        for (size_t i = 0; i < inner.extent; ++i) {
          sp[i * inner.b] = bp[i * inner.a];
        }
      }
    } else if (run) {
      std::memcpy(bp, sp, inner.extent * sizeof(T));
    } else if (inner.b == 0) {
      const T v = *sp;
      for (size_t i = 0; i < inner.extent; ++i) {
        bp[i * inner.a] = v;
      }
    } else {
      for (size_t i = 0; i < inner.extent; ++i) {
        bp[i * inner.a] = sp[i * inner.b];
      }
    }
  });
}

/// Copies \p small into \p big at \p offsets, \p count times along \p axis
/// (\p insert), or the box of \p big at \p offsets into \p small; the box
/// is known to fit. Tensors that share storage go element by element in
/// the order of the big tensor's positions.
void boxCopy(Tensor *big, Tensor *small, llvm::ArrayRef<unsigned> offsets,
             size_t count, unsigned axis, bool insert) {
  const unsigned rank = small->getType().getNumDims();
  if (overlaps(big, small)) {
    llvm::ArrayRef<dim_t> at(offsets.data(), rank);
    dispatchBySize(big->getType().getElementSize(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      Handle<T> slice(small);
      if (insert) {
        Handle<T>(big).insertTensors(slice, at, count, axis);
      } else {
        Handle<T>(big).extractTensors(slice, at);
      }
    });
    return;
  }
  CopyLoops loops;
  const size_t start =
      boxLoops(big->getType(), small->getType(), offsets, count, axis, loops);
  dispatchBySize(big->getType().getElementSize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    copyBox<T>(reinterpret_cast<T *>(big->getUnsafePtr()) + start,
               reinterpret_cast<T *>(small->getUnsafePtr()), loops, insert);
  });
}

} // namespace

void BoundInterpreterFunction::fwdInsertTensorInst(const InsertTensorInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  const unsigned rank = S->getType().getNumDims();
  // An axis past the rank means one copy.
  const uint64_t count = I->getAxis() < rank ? I->getCount() : 1;
  const unsigned axis = I->getAxis() < rank ? I->getAxis() : 0;
  std::string why;
  if (!boxFits(D, S, I->getOffsets(), count, axis, why)) {
    reportError(I, why);
    return;
  }
  if (!holdsAll(S) || !holdsAll(D)) {
    reportError(I, "an operand holds fewer bytes than its type");
    return;
  }
  if (count == 0 || S->size() == 0) {
    return;
  }
  boxCopy(D, S, I->getOffsets(), count, axis, /*insert=*/true);
}

void BoundInterpreterFunction::fwdExtractTensorInst(
    const ExtractTensorInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  std::string why;
  if (!boxFits(S, D, I->getOffsets(), 1, 0, why)) {
    reportError(I, why);
    return;
  }
  if (!holdsAll(S) || !holdsAll(D)) {
    reportError(I, "an operand holds fewer bytes than its type");
    return;
  }
  if (D->size() == 0) {
    return;
  }
  boxCopy(S, D, I->getOffsets(), 1, 0, /*insert=*/false);
}

//===----------------------------------------------------------------------===//
// Gather family
//===----------------------------------------------------------------------===//

namespace {

/// Reads index \p i of an index tensor of type IT as 64 bits.
template <class IT> int64_t indexAt(const Tensor *t, size_t i) {
  return int64_t(dataOf<IT>(const_cast<Tensor *>(t))[i]);
}

bool denseOperands(BoundInterpreterFunction &BF, const Instruction *I,
                   std::initializer_list<unsigned> ops) {
  for (unsigned i : ops) {
    if (!isDense(BF.getTensor(operand(I, i))->getType())) {
      BF.reportError(I, "operand " + std::to_string(i) + " is padded");
      return false;
    }
  }
  return true;
}

} // namespace

void BoundInterpreterFunction::fwdGatherInst(const GatherInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *data = getTensor(I->getData());
  Tensor *idx = getTensor(I->getIndices());
  if (!denseOperands(*this, I, {0, 1, 2})) {
    return;
  }
  const auto dims = data->dims();
  const unsigned b = I->getBatchDims();
  if (b >= dims.size()) {
    reportError(I, "the gathered dimension " + std::to_string(b) +
                       " is not below the data's rank");
    return;
  }
  const size_t E = data->getType().getElementSize();
  const size_t numSamples = elementCount(dims.take_front(b));
  const size_t sliceBytes = E * elementCount(dims.drop_front(b + 1));
  const size_t sampleBytes = sliceBytes * dims[b];
  const size_t n = idx->size();
  if (D->getSizeInBytes() < numSamples * n * sliceBytes) {
    reportError(I, "the destination is smaller than the gathered slices");
    return;
  }
  withIndexType(*this, I, idx->getElementType(), [&](auto tag) {
    using IT = typename decltype(tag)::type;
    // Every index is checked before anything is written. A negative index
    // counts from the end, once.
    const int64_t extent = int64_t(dims[b]);
    for (size_t i = 0; numSamples && i < n; ++i) {
      const int64_t k = indexAt<IT>(idx, i);
      if (k < -extent || k >= extent) {
        reportError(I, outOfSignedRange(k, extent));
        return;
      }
    }
    const char *src = data->getUnsafePtr();
    char *dst = D->getUnsafePtr();
    size_t p = 0;
    for (size_t s = 0; s < numSamples; ++s) {
      for (size_t i = 0; i < n; ++i) {
        const int64_t w = indexAt<IT>(idx, i);
        const size_t k = size_t(w < 0 ? w + extent : w);
        if (sliceBytes) {
          std::memmove(dst + p, src + s * sampleBytes + k * sliceBytes,
                       sliceBytes);
        }
        p += sliceBytes;
      }
    }
  });
}

void BoundInterpreterFunction::fwdGatherElementsInst(
    const GatherElementsInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *data = getTensor(I->getData());
  Tensor *idx = getTensor(I->getIndices());
  if (!denseOperands(*this, I, {0, 1, 2})) {
    return;
  }
  const auto idims = idx->dims();
  const auto ddims = data->dims();
  const unsigned R = idims.size();
  const unsigned dim = I->getDim();
  bool shapesOk = R >= 1 && ddims.size() == R && dim < R &&
                  D->size() == idx->size();
  for (unsigned q = 0; shapesOk && q < R; ++q) {
    shapesOk = q == dim || idims[q] <= ddims[q];
  }
  if (!shapesOk) {
    reportError(I, "indices and data do not have matching shapes");
    return;
  }
  const size_t E = data->getType().getElementSize();
  const auto dataStrides = denseStrides(ddims);
  withIndexType(*this, I, idx->getElementType(), [&](auto tag) {
    using IT = typename decltype(tag)::type;
    const int64_t extent = ddims[dim];
    const size_t m = idx->size();
    for (size_t j = 0; j < m; ++j) {
      const int64_t w = indexAt<IT>(idx, j);
      if (w < -extent || w >= extent) {
        reportError(I, outOfSignedRange(w, extent));
        return;
      }
    }
    const char *src = data->getUnsafePtr();
    char *dst = D->getUnsafePtr();
    std::array<dim_t, maxTensorDimensions> c{};
    for (size_t j = 0; j < m; ++j) {
      int64_t w = indexAt<IT>(idx, j);
      if (w < 0) {
        w += extent;
      }
      size_t off = 0;
      for (unsigned q = 0; q < R; ++q) {
        off += (q == dim ? size_t(w) : c[q]) * dataStrides[q];
      }
      std::memcpy(dst + j * E, src + off * E, E);
      for (unsigned q = R; q-- > 0;) {
        if (++c[q] < idims[q]) {
          break;
        }
        c[q] = 0;
      }
    }
  });
}

void BoundInterpreterFunction::fwdGatherNDInst(const GatherNDInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *data = getTensor(I->getData());
  Tensor *idx = getTensor(I->getIndices());
  if (!denseOperands(*this, I, {0, 1, 2})) {
    return;
  }
  const auto d = data->dims();
  const auto id = idx->dims();
  const unsigned B = I->getBatchDims();
  if (id.empty() || B >= id.size() || B + id.back() > d.size()) {
    reportError(I, "indices and data do not have matching shapes");
    return;
  }
  for (unsigned i = 0; i < B; ++i) {
    if (id[i] != d[i]) {
      reportError(I, "indices and data differ in batch dimension " +
                         std::to_string(i));
      return;
    }
  }
  const unsigned Q = id.back();
  const size_t E = data->getType().getElementSize();
  const size_t numBatches = elementCount(d.take_front(B));
  const size_t blockElems = elementCount(d.slice(B, Q));
  const size_t tuplesPerBatch = elementCount(id.slice(B, id.size() - 1 - B));
  const size_t sliceBytes = E * elementCount(d.drop_front(B + Q));
  if (D->getSizeInBytes() < numBatches * tuplesPerBatch * sliceBytes) {
    reportError(I, "the destination is smaller than the gathered slices");
    return;
  }
  if (numBatches == 0 || tuplesPerBatch == 0) {
    return;
  }
  // Row-major weights of one tuple's coordinates within a batch block.
  std::array<size_t, maxTensorDimensions> S{};
  for (unsigned m = Q; m-- > 0;) {
    S[m] = m + 1 == Q ? 1 : S[m + 1] * d[B + m + 1];
  }
  withIndexType(*this, I, idx->getElementType(), [&](auto tag) {
    using IT = typename decltype(tag)::type;
    // A negative coordinate counts from the end of its dimension, once.
    const size_t total = numBatches * tuplesPerBatch * Q;
    for (size_t i = 0; i < total; ++i) {
      const int64_t x = indexAt<IT>(idx, i);
      const int64_t extent = int64_t(d[B + i % Q]);
      if (x < -extent || x >= extent) {
        reportError(I, outOfSignedRange(x, extent));
        return;
      }
    }
    const char *src = data->getUnsafePtr();
    char *dst = D->getUnsafePtr();
    size_t p = 0, r = 0;
    for (size_t b = 0; b < numBatches; ++b) {
      const char *block = src + b * blockElems * sliceBytes;
      for (size_t t = 0; t < tuplesPerBatch; ++t) {
        size_t L = 0;
        for (unsigned m = 0; m < Q; ++m) {
          const int64_t x = indexAt<IT>(idx, r++);
          L += S[m] * size_t(x < 0 ? x + int64_t(d[B + m]) : x);
        }
        if (sliceBytes) {
          std::memmove(dst + p, block + L * sliceBytes, sliceBytes);
        }
        p += sliceBytes;
      }
    }
  });
}

void BoundInterpreterFunction::fwdGatherRangesInst(const GatherRangesInst *I) {
  Tensor *out = getTensor(I->getOutput());
  Tensor *lengths = getTensor(I->getLengths());
  Tensor *data = getTensor(I->getData());
  Tensor *ranges = getTensor(I->getRanges());
  const auto rd = ranges->dims();
  if (rd.size() != 3 || rd[2] != 2 || lengths->size() < rd[0] ||
      lengths->getElementType() != ranges->getElementType()) {
    reportError(I, "ranges must be [examples, ranges, 2] with one length per "
                   "example of the ranges' kind");
    return;
  }
  if (!denseOperands(*this, I, {0, 2})) {
    return;
  }
  const size_t E = data->getType().getElementSize();
  const int64_t dataCount = int64_t(data->size());
  const int64_t outCount = int64_t(out->size());
  withIndexType(*this, I, ranges->getElementType(), [&](auto tag) {
    using IT = typename decltype(tag)::type;
    Handle<IT> R(ranges);
    Handle<IT> Lh(lengths);
    // All ranges are checked before anything is written.
    int64_t used = 0;
    for (dim_t n = 0; n < rd[0]; ++n) {
      for (dim_t k = 0; k < rd[1]; ++k) {
        const int64_t start = R.at({n, k, 0});
        const int64_t len = R.at({n, k, 1});
        if (start < 0 || len < 0 || start > dataCount - len) {
          reportError(I, "range (" + std::to_string(start) + ", " +
                             std::to_string(len) + ") is outside the " +
                             std::to_string(dataCount) + " data elements");
          return;
        }
        used += len;
        if (used > outCount) {
          reportError(I, "the ranges hold more than the " +
                             std::to_string(outCount) +
                             " elements of the output");
          return;
        }
      }
    }
    const char *src = data->getUnsafePtr();
    char *dst = out->getUnsafePtr();
    size_t p = 0;
    for (dim_t n = 0; n < rd[0]; ++n) {
      int64_t total = 0;
      for (dim_t k = 0; k < rd[1]; ++k) {
        const size_t start = size_t(R.at({n, k, 0}));
        const size_t len = size_t(R.at({n, k, 1}));
        if (len) {
          std::memmove(dst + p, src + start * E, len * E);
        }
        p += len * E;
        total += int64_t(len);
      }
      Lh.raw(Lh.slotOf({n})) = IT(total);
    }
  });
}

//===----------------------------------------------------------------------===//
// Scatter
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdScatterDataInst(const ScatterDataInst *I) {
  Tensor *data = getTensor(I->getData());
  Tensor *idx = getTensor(I->getIndices());
  Tensor *slices = getTensor(I->getSlices());
  const auto dd = data->dims();
  const auto id = idx->dims();
  const auto sd = slices->dims();
  if (id.size() != 2 || sd.empty() || sd[0] != id[0] ||
      id[1] + sd.size() - 1 != dd.size() ||
      data->getType().getElementSize() != slices->getType().getElementSize()) {
    reportError(I, "indices, slices and data do not have matching shapes");
    return;
  }
  for (size_t m = 1; m < sd.size(); ++m) {
    if (sd[m] != dd[id[1] + m - 1]) {
      reportError(I, "a slice does not match the data's trailing dimensions");
      return;
    }
  }
  if (!denseOperands(*this, I, {0, 2})) {
    return;
  }
  const size_t N = id[0], K = id[1];
  const size_t S = elementCount(sd.drop_front());
  const ElemKind kind = data->getElementType();
  const bool cumulative = I->getCumulative();
  if (cumulative && kind != ElemKind::FloatTy && kind != ElemKind::Int8QTy) {
    reportError(I, kindError("a cumulative scatter", kind));
    return;
  }
  withIndexType(*this, I, idx->getElementType(), [&](auto tag) {
    using IT = typename decltype(tag)::type;
    Handle<IT> ih(idx);
    // Slice numbers of every row, checked before anything is written. A
    // negative coordinate counts from the end of its dimension.
    auto sliceOf = [&](size_t i, bool &ok) {
      size_t L = 0;
      for (size_t j = 0; j < K; ++j) {
        const int64_t v = ih.at({dim_t(i), dim_t(j)});
        const int64_t extent = int64_t(dd[j]);
        if (v < -extent || v >= extent) {
          reportError(I, outOfSignedRange(v, extent));
          ok = false;
          return size_t(0);
        }
        L = L * dd[j] + size_t(v < 0 ? v + extent : v);
      }
      return L;
    };
    bool ok = true;
    for (size_t i = 0; ok && i < N; ++i) {
      sliceOf(i, ok);
    }
    if (!ok) {
      return;
    }
    if (!cumulative) {
      const size_t bytes = S * data->getType().getElementSize();
      char *dst = data->getUnsafePtr();
      const char *src = slices->getUnsafePtr();
      for (size_t i = 0; i < N && bytes; ++i) {
        std::memmove(dst + sliceOf(i, ok) * bytes, src + i * bytes, bytes);
      }
    } else if (kind == ElemKind::FloatTy) {
      float *dst = dataOf<float>(data);
      const float *src = dataOf<float>(slices);
      for (size_t i = 0; i < N; ++i) {
        float *row = dst + sliceOf(i, ok) * S;
        for (size_t k = 0; k < S; ++k) {
          row[k] = src[i * S + k] + row[k];
        }
      }
    } else {
      // Each row requantized into Data's parameters before the next.
      const Type &dt = data->getType(), &st = slices->getType();
      const float sD = dt.getScale(), sS = st.getScale();
      const int64_t oD = dt.getOffset(), oS = st.getOffset();
      const HalfRule rule = halfRule();
      int8_t *dst = dataOf<int8_t>(data);
      const int8_t *src = dataOf<int8_t>(slices);
      for (size_t i = 0; i < N; ++i) {
        int8_t *row = dst + sliceOf(i, ok) * S;
        for (size_t k = 0; k < S; ++k) {
          const float a = sD * float(int64_t(row[k]) - oD);
          const float b = sS * float(int64_t(src[i * S + k]) - oS);
          row[k] = clipWhole<int8_t>(float(
              quantization::roundedCode((b + a) / sD, int32_t(oD), rule)));
        }
      }
    }
  });
}

//===----------------------------------------------------------------------===//
// Batch one-hot
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdBatchOneHotInst(const BatchOneHotInst *I) {
  using OneHotKinds =
      JoinKinds<FloatKinds, KindList<ElemKind::Int8QTy>, IndexKinds>;
  Tensor *D = getTensor(I->getDest());
  Tensor *data = getTensor(I->getData());
  Tensor *lengths = getTensor(I->getLengths());
  Tensor *values = getTensor(I->getValues());
  if (data->dims().size() != 2 || D->dims().size() != 2 ||
      lengths->getElementType() != ElemKind::Int32ITy ||
      lengths->size() < data->dims()[1] || D->dims()[0] != data->dims()[0] ||
      D->getElementType() != data->getElementType() ||
      values->getElementType() != data->getElementType()) {
    reportError(I, "data, lengths, values and result do not match");
    return;
  }
  const dim_t batch = data->dims()[0], features = data->dims()[1];
  const size_t width = std::min<size_t>(values->size(), D->dims()[1]);
  Handle<int32_t> Lh(lengths);
  // The lengths must fit in the candidate list and in Dest's rows.
  size_t sum = 0;
  for (dim_t f = 0; f < features; ++f) {
    const int32_t n = Lh.at({f});
    if (n < 0 || sum + size_t(n) > width) {
      reportError(I, "length " + std::to_string(n) + " of feature " +
                         std::to_string(f) + " passes the " +
                         std::to_string(width) + " candidate columns");
      return;
    }
    sum += size_t(n);
  }
  const ElemKind k = data->getElementType();
  if (!dispatchKind(OneHotKinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Handle<T> Dh(D), Xh(data), Vh(values);
        const T one = T(1.0f), zero = T(0.0f);
        for (dim_t b = 0; b < batch; ++b) {
          dim_t offset = 0;
          for (dim_t f = 0; f < features; ++f) {
            const dim_t n = dim_t(Lh.at({f}));
            if (n == 0) {
              continue;
            }
            const auto v = ComputeT<T>(Xh.at({b, f}));
            for (dim_t c = offset; c < offset + n; ++c) {
              Dh.at({b, c}) = v == ComputeT<T>(Vh.at({c})) ? one : zero;
            }
            offset += n;
          }
        }
      })) {
    reportError(I, kindError("one-hot", k));
  }
}

//===----------------------------------------------------------------------===//
// Space to depth
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdSpaceToDepthInst(const SpaceToDepthInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  const auto sd = S->dims(), dd = D->dims();
  const dim_t b = I->getBlockSize();
  if (sd.size() != 4 || dd.size() != 4 || b == 0 || dd[0] != sd[0] ||
      dd[1] * b != sd[1] || dd[2] * b != sd[2] || sd[3] * b * b != dd[3] ||
      S->getType().getElementSize() != D->getType().getElementSize()) {
    reportError(I, "source and destination do not match the block size");
    return;
  }
  const dim_t C = sd[3];
  // Moved by element width, so 2- and 8-byte kinds move whole elements.
  dispatchBySize(S->getType().getElementSize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    Handle<T> Dh(D), Sh(S);
    for (dim_t n = 0; n < dd[0]; ++n) {
      for (dim_t oh = 0; oh < dd[1]; ++oh) {
        for (dim_t ow = 0; ow < dd[2]; ++ow) {
          for (dim_t oc = 0; oc < dd[3]; ++oc) {
            const dim_t q = oc / C, c = oc % C;
            const dim_t dh = q / b, dw = q % b;
            Dh.at({n, oh, ow, oc}) = Sh.at({n, oh * b + dh, ow * b + dw, c});
          }
        }
      }
    }
  });
}

//===----------------------------------------------------------------------===//
// Resize
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdResizeNearestInst(
    const ResizeNearestInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  const unsigned r = D->getType().getNumDims();
  const auto scale = I->getScale();
  if (r < 3 || r > 6 || S->getType().getNumDims() != r || scale.size() < r ||
      S->getType().getElementSize() != D->getType().getElementSize()) {
    reportError(I, "resize needs a source and destination of one rank from "
                   "3 to 6 and one scale per dimension");
    return;
  }
  for (unsigned i = 0; i < r; ++i) {
    if (!(scale[i] > 0.0f) || (S->dims()[i] == 0 && D->dims()[i] != 0)) {
      reportError(I, "scale " + std::to_string(scale[i]) + " of dimension " +
                         std::to_string(i) + " cannot be resized");
      return;
    }
  }
  const Layout6 dl = Layout6::of(D->getType()), sl = Layout6::of(S->getType());
  std::array<float, maxTensorDimensions> sc;
  sc.fill(1.0f);
  std::copy(scale.begin(), scale.begin() + r, sc.begin());
  // The source position of destination index i along dimension d.
  auto src = [&](unsigned d, dim_t i) {
    const float q = float(i) / sc[d];
    const dim_t t = q < 4294967295.0f ? dim_t(q) : 4294967295u;
    return std::min<dim_t>(t, sl.dims[d] - 1);
  };
  dispatchBySize(S->getType().getElementSize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T *dp = dataOf<T>(D);
    const T *sp = dataOf<T>(S);
    for (dim_t i0 = 0; i0 < dl.dims[0]; ++i0) {
      const size_t s0 = src(0, i0) * sl.strides[0], d0 = i0 * dl.strides[0];
      for (dim_t i1 = 0; i1 < dl.dims[1]; ++i1) {
        const size_t s1 = s0 + src(1, i1) * sl.strides[1];
        const size_t d1 = d0 + i1 * dl.strides[1];
        for (dim_t i2 = 0; i2 < dl.dims[2]; ++i2) {
          const size_t s2 = s1 + src(2, i2) * sl.strides[2];
          const size_t d2 = d1 + i2 * dl.strides[2];
          for (dim_t i3 = 0; i3 < dl.dims[3]; ++i3) {
            const size_t s3 = s2 + src(3, i3) * sl.strides[3];
            const size_t d3 = d2 + i3 * dl.strides[3];
            for (dim_t i4 = 0; i4 < dl.dims[4]; ++i4) {
              const size_t s4 = s3 + src(4, i4) * sl.strides[4];
              const size_t d4 = d3 + i4 * dl.strides[4];
              for (dim_t i5 = 0; i5 < dl.dims[5]; ++i5) {
                dp[d4 + i5 * dl.strides[5]] =
                    sp[s4 + src(5, i5) * sl.strides[5]];
              }
            }
          }
        }
      }
    }
  });
}

namespace {

using BilinearKinds = JoinKinds<
    FloatKinds,
    KindList<ElemKind::Int8QTy, ElemKind::Int16QTy, ElemKind::Int32QTy>,
    IndexKinds, KindList<ElemKind::BoolTy>>;

/// The weights of the two neighbours along one axis: 1 - w and w for the
/// fraction w of the coordinate, and one half each where both neighbours
/// are one element (the clamped last row or column). An output is the sum
/// of its four neighbours times the products of their weights, top-left,
/// top-right, bottom-left, bottom-right, in single precision: no
/// difference of neighbours is formed, so neighbours far apart do not
/// overflow, and an infinite neighbour with a weight keeps the result
/// infinite. The CPU backend's kernel computes the same operations.
struct Weights {
  float first, second;
};
inline Weights weightsOf(float w, bool same) {
  return same ? Weights{0.5f, 0.5f} : Weights{1.0f - w, w};
}

template <class T> float valueOf(T v) {
  if constexpr (std::is_same<T, uint8_t>::value) {
    return v ? 1.0f : 0.0f;
  } else {
    return float(v);
  }
}

template <class T> T storeOf(float r) {
  if constexpr (std::is_same<T, uint8_t>::value) {
    return r != 0.0f ? 1 : 0;
  } else if constexpr (std::is_integral<T>::value) {
    // Cut toward zero; beyond the range, saturated.
    if (r != r) {
      return 0;
    }
    return clipWhole<T>(std::trunc(r));
  } else {
    return T(r);
  }
}

} // namespace

void BoundInterpreterFunction::fwdResizeBilinearInst(
    const ResizeBilinearInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  const auto scale = I->getScale();
  if (scale.size() < 4 || D->dims().size() != 4 || S->dims().size() != 4 ||
      D->getElementType() != S->getElementType()) {
    reportError(I, "bilinear resize needs 4-D NHWC tensors of one kind and "
                   "four scales");
    return;
  }
  if (scale[0] != 1.0f) {
    reportError(I, "Scaling batch not supported.");
    return;
  }
  if (scale[3] != 1.0f) {
    reportError(I, "Scaling channel not supported.");
    return;
  }
  const auto dd = D->dims(), sd = S->dims();
  if (D->size() == 0) {
    return;
  }
  if (!(scale[1] > 0.0f) || !(scale[2] > 0.0f) || sd[1] == 0 || sd[2] == 0 ||
      dd[0] > sd[0] || dd[3] > sd[3]) {
    reportError(I, "the source cannot be resized to the destination");
    return;
  }
  const ElemKind k = S->getElementType();
  if (!dispatchKind(BilinearKinds{}, k, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Handle<T> Dh(D), Sh(S);
        const dim_t lastH = sd[1] - 1, lastW = sd[2] - 1;
        for (dim_t n = 0; n < dd[0]; ++n) {
          for (dim_t oh = 0; oh < dd[1]; ++oh) {
            const float ihf = float(oh) / scale[1];
            const dim_t ih = dim_t(ihf);
            const dim_t ih0 = std::min(ih, lastH);
            const dim_t ih1 = std::min(ih + 1, lastH);
            const float dy = ihf - float(ih);
            const Weights wy = weightsOf(dy, ih0 == ih1);
            for (dim_t ow = 0; ow < dd[2]; ++ow) {
              const float iwf = float(ow) / scale[2];
              const dim_t iw = dim_t(iwf);
              const dim_t iw0 = std::min(iw, lastW);
              const dim_t iw1 = std::min(iw + 1, lastW);
              const float dx = iwf - float(iw);
              const Weights wx = weightsOf(dx, iw0 == iw1);
              const float w00 = wx.first * wy.first;
              const float w01 = wx.second * wy.first;
              const float w10 = wx.first * wy.second;
              const float w11 = wx.second * wy.second;
              for (dim_t c = 0; c < dd[3]; ++c) {
                float r = w00 * valueOf(Sh.at({n, ih0, iw0, c}));
                r = r + w01 * valueOf(Sh.at({n, ih0, iw1, c}));
                r = r + w10 * valueOf(Sh.at({n, ih1, iw0, c}));
                r = r + w11 * valueOf(Sh.at({n, ih1, iw1, c}));
                Dh.at({n, oh, ow, c}) = storeOf<T>(r);
              }
            }
          }
        }
      })) {
    reportError(I, kindError("bilinear resize", k));
  }
}

//===----------------------------------------------------------------------===//
// Flip
//===----------------------------------------------------------------------===//

void BoundInterpreterFunction::fwdFlipInst(const FlipInst *I) {
  Tensor *D = getTensor(I->getDest());
  Tensor *S = getTensor(I->getSrc());
  const unsigned axis = I->getAxis();
  if (axis >= S->getType().getNumDims() || D->dims() != S->dims() ||
      D->getType().getElementSize() != S->getType().getElementSize()) {
    reportError(I, "flip needs equal shapes and an axis below the rank");
    return;
  }
  const Layout6 dl = Layout6::of(D->getType()), sl = Layout6::of(S->getType());
  if (isDense(D->getType()) && isDense(S->getType())) {
    // [outer, e, inner]: each run of inner elements moves as one block to
    // its mirrored place along the axis.
    const auto dims = S->dims();
    const size_t outer = elementCount(dims.take_front(axis));
    const size_t e = dims[axis];
    const size_t block =
        elementCount(dims.drop_front(axis + 1)) * S->getType().getElementSize();
    const char *sp = S->getUnsafePtr();
    char *dp = D->getUnsafePtr();
    for (size_t o = 0; o < outer; ++o) {
      for (size_t j = 0; j < e && block; ++j) {
        std::memcpy(dp + (o * e + (e - 1 - j)) * block,
                    sp + (o * e + j) * block, block);
      }
    }
    return;
  }
  dispatchBySize(S->getType().getElementSize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T *dp = dataOf<T>(D);
    const T *sp = dataOf<T>(S);
    const dim_t e = sl.dims[axis];
    std::array<dim_t, maxTensorDimensions> c{}, m{};
    const size_t n = S->size();
    for (size_t i = 0; i < n; ++i) {
      m = c;
      m[axis] = e - 1 - c[axis];
      dp[dl.slot(m)] = sp[sl.slot(c)];
      for (unsigned d = maxTensorDimensions; d-- > 0;) {
        if (++c[d] < sl.dims[d]) {
          break;
        }
        c[d] = 0;
      }
    }
  });
}
