#include "ElemKindDispatch.h"

#include "tarq/Base/Tensor.h"

#include "glog/logging.h"

#include <cstring>

namespace tarq {

namespace {

/// Copies one element bit for bit; an assignment could normalise a bool
/// byte or, on some targets, quiet a signalling NaN.
template <class T> inline void copyElem(T *dest, const T *src) {
  std::memcpy(dest, src, sizeof(T));
}

/// The recursive copy for any number of dimensions: the level at \p depth
/// walks destination dimension depth and, with it, source dimension
/// shuffle[depth].
template <class T>
void transposeGenericImpl(const Handle<T> &src, Handle<T> &dest, dim_t *srcCoor,
                          dim_t *destCoor, llvm::ArrayRef<unsigned> shuffle,
                          unsigned depth) {
  if (depth < shuffle.size()) {
    const dim_t n = dest.dims()[depth];
    for (dim_t i = 0; i < n; ++i) {
      srcCoor[shuffle[depth]] = i;
      destCoor[depth] = i;
      transposeGenericImpl(src, dest, srcCoor, destCoor, shuffle, depth + 1);
    }
    return;
  }
  auto srcStrides = src.strides();
  auto destStrides = dest.strides();
  size_t srcOff = 0;
  size_t destOff = 0;
  for (unsigned k = 0; k < depth; ++k) {
    srcOff += size_t(srcStrides[k]) * srcCoor[k];
    destOff += size_t(destStrides[k]) * destCoor[k];
  }
  copyElem(&dest.raw(destOff), &src.raw(srcOff));
}

/// Fixed loop nests for 2 and 4 dimensions, the recursion otherwise. Since
/// srcCoor[shuffle[d]] always equals destCoor[d], the source advances along
/// level d by its stride of dimension shuffle[d].
template <class T>
void transposeSelectImpl(const Handle<T> &src, Handle<T> &dest,
                         llvm::ArrayRef<unsigned> shuffle) {
  const unsigned n = dest.dims().size();
  if (n != 2 && n != 4) {
    dim_t srcCoor[maxTensorDimensions] = {0};
    dim_t destCoor[maxTensorDimensions] = {0};
    transposeGenericImpl(src, dest, srcCoor, destCoor, shuffle, 0);
    return;
  }

  size_t dd[4], ds[4], ss[4];
  for (unsigned d = 0; d < n; ++d) {
    dd[d] = dest.dims()[d];
    ds[d] = dest.strides()[d];
    ss[d] = src.strides()[shuffle[d]];
  }
  const T *s = &src.raw(0);
  T *t = &dest.raw(0);

  if (n == 2) {
    // The inner loop walks a source row while it steps down a destination
    // column (for the matrix transpose).
    for (size_t y = 0; y < dd[1]; ++y) {
      for (size_t x = 0; x < dd[0]; ++x) {
        copyElem(t + x * ds[0] + y * ds[1], s + x * ss[0] + y * ss[1]);
      }
    }
    return;
  }

  // Levels: destination dimension 1, 2, 0, 3 from outermost to innermost.
  for (size_t c1 = 0; c1 < dd[1]; ++c1) {
    for (size_t c2 = 0; c2 < dd[2]; ++c2) {
      for (size_t c0 = 0; c0 < dd[0]; ++c0) {
        const size_t destBase = c0 * ds[0] + c1 * ds[1] + c2 * ds[2];
        const size_t srcBase = c0 * ss[0] + c1 * ss[1] + c2 * ss[2];
        for (size_t c3 = 0; c3 < dd[3]; ++c3) {
          copyElem(t + destBase + c3 * ds[3], s + srcBase + c3 * ss[3]);
        }
      }
    }
  }
}

/// A permutation of 0 to n-1 with n entries.
bool isPermutation(llvm::ArrayRef<unsigned> shuffle, size_t n) {
  if (shuffle.size() != n) {
    return false;
  }
  unsigned seen = 0;
  for (unsigned v : shuffle) {
    if (v >= n || (seen & (1u << v))) {
      return false;
    }
    seen |= 1u << v;
  }
  return true;
}

} // namespace

void genericTranspose(const Tensor *src, Tensor *dest,
                      llvm::ArrayRef<unsigned> shuffle) {
  CHECK(src != dest) << "A tensor cannot be transposed into itself";
  const Type &srcTy = src->getType();
  const unsigned n = srcTy.getNumDims();
  CHECK(isPermutation(shuffle, n))
      << "The shuffle of a transpose must be a permutation of the source's "
      << n << " dimensions";
  CHECK(!srcTy.isFusedQuantizedType())
      << "Cannot transpose a tensor of the fused row-wise kind "
      << srcTy.getElementName().str();
  // A partial source would be read past the bytes it holds.
  CHECK_GE(src->getUnpaddedSizeInBytes(), srcTy.getSizeInBytes())
      << "The source of a transpose must hold all of its elements";

  ShapeVector newDims(n);
  for (unsigned i = 0; i < n; ++i) {
    newDims[i] = srcTy.dims()[shuffle[i]];
  }

  // A destination of the right shape and kind keeps its type (a padded
  // layout, say); any other is reset, so that a default tensor, an index64
  // scalar, serves as the destination of a scalar too.
  if (dest->dims() == llvm::ArrayRef<dim_t>(newDims) &&
      dest->getElementType() == srcTy.getElementType()) {
    const Type own = dest->getType();
    dest->reset(own);
  } else {
    dest->reset(Type::newShape(srcTy, newDims));
  }

  const Type &destTy = dest->getType();
  if (srcTy.getSizeInBytes() / srcTy.getElementSize() !=
      destTy.getSizeInBytes() / destTy.getElementSize()) {
    dest->zero(/*resetFusedScalesOffsets=*/false);
  }
  if (srcTy.size() == 0) {
    return;
  }

  detail::dispatchOnStorage(srcTy.getElementType(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const Handle<T> srcH = src->getHandle<T>();
    Handle<T> destH = dest->getHandle<T>();
    transposeSelectImpl<T>(srcH, destH, shuffle);
  });
}

ShapeVector expandDimsToMax(llvm::ArrayRef<dim_t> dims) {
  ShapeVector out(dims.begin(), dims.end());
  while (out.size() < maxTensorDimensions) {
    out.push_back(1);
  }
  return out;
}

ShapeVector reduceDims(llvm::ArrayRef<dim_t> dims,
                       llvm::ArrayRef<unsigned> axes, bool keepDims) {
  llvm::SmallVector<bool, maxTensorDimensions> reduced(dims.size(), false);
  for (unsigned axis : axes) {
    if (axis < dims.size()) {
      reduced[axis] = true;
    }
  }
  ShapeVector out;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (!reduced[i]) {
      out.push_back(dims[i]);
    } else if (keepDims) {
      out.push_back(1);
    }
  }
  return out;
}

std::vector<unsigned> getInverseTranspose(llvm::ArrayRef<unsigned> shuffle) {
  const size_t n = shuffle.size();
  constexpr size_t missing = ~size_t(0);
  llvm::SmallVector<size_t, maxTensorDimensions> firstPos(n, missing);
  for (size_t j = 0; j < n; ++j) {
    if (shuffle[j] < n && firstPos[shuffle[j]] == missing) {
      firstPos[shuffle[j]] = j;
    }
  }
  std::vector<unsigned> inverse;
  inverse.reserve(n);
  for (size_t pos : firstPos) {
    if (pos != missing) {
      inverse.push_back(unsigned(pos));
    }
  }
  return inverse;
}

} // namespace tarq
