#include "ElemKindDispatch.h"

#include "tarq/Base/Tensor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace tarq {

namespace {

/// How an element of storage type T is read, compared and printed: Value is
/// the type it is compared in, digits the decimals it prints with.
template <class T> struct ElemPrinter {
  using Value = T;
  static constexpr unsigned digits = 0;
  static Value load(const T *p) { return *p; }
  static double toDouble(Value v) { return double(v); }
};

template <class T> struct FloatElemPrinter {
  using Value = T;
  static constexpr unsigned digits = 5;
  static Value load(const T *p) { return *p; }
  static double toDouble(Value v) { return double(v); }
};
template <> struct ElemPrinter<float> : FloatElemPrinter<float> {};
template <> struct ElemPrinter<double> : FloatElemPrinter<double> {};

/// The 16-bit floats compare by their float values.
template <class Half> struct HalfElemPrinter {
  using Value = float;
  static constexpr unsigned digits = 5;
  static Value load(const Half *p) { return float(*p); }
  static double toDouble(Value v) { return double(v); }
};
template <> struct ElemPrinter<float16> : HalfElemPrinter<float16> {};
template <> struct ElemPrinter<bfloat16> : HalfElemPrinter<bfloat16> {};

/// A bool compares by its stored byte, which need not be 0 or 1, and
/// prints as 1 for any non-zero byte.
template <> struct ElemPrinter<bool> {
  using Value = uint8_t;
  static constexpr unsigned digits = 0;
  static Value load(const bool *p) {
    uint8_t byte;
    std::memcpy(&byte, p, 1);
    return byte;
  }
  static double toDouble(Value v) { return v ? 1.0 : 0.0; }
};

/// Fixed-point text with \p digits decimals. The buffer holds the longest
/// such text of a double (309 integer digits), so large values are never
/// cut; an infinity keeps its sign.
void writeValue(llvm::raw_ostream &os, double v, unsigned digits) {
  if (std::isnan(v)) {
    os << "nan";
    return;
  }
  if (std::isinf(v)) {
    os << (v < 0 ? "-INF" : "INF");
    return;
  }
  char buf[384];
  std::snprintf(buf, sizeof(buf), "%.*f", int(digits), v);
  os << buf;
}

void dumpShape(llvm::ArrayRef<dim_t> dims, llvm::raw_ostream &os) {
  os << "shape: ( ";
  for (dim_t d : dims) {
    os << d << " ";
  }
  os << ")";
}

template <class T>
void dumpGenericImpl(Handle<T> handle, llvm::raw_ostream &os,
                     unsigned maxNumElem) {
  using P = ElemPrinter<T>;
  const Tensor *tensor = handle.getTensor();
  const llvm::ArrayRef<dim_t> dims = handle.dims();
  const size_t heldBytes = tensor->getUnpaddedSizeInBytes();

  if (dims.empty() && heldBytes >= sizeof(T)) {
    os << "[ Scalar containing: ";
    writeValue(os, P::toDouble(P::load(&handle.raw(0))), P::digits);
    os << " ]\n";
    return;
  }

  // The real count never exceeds the product of the dimensions.
  const size_t numElems = std::min(handle.getRealNumElements(), handle.size());
  dumpShape(dims, os);
  if (numElems < handle.size()) {
    os << " ; partial num elements: " << numElems;
  }
  os << "\n";
  os << "elemkind: " << Type::getElementName(handle.getElementType()) << "\n";
  if (heldBytes == 0 || numElems == 0) {
    os << "[ tensor has no elements ]\n";
    return;
  }

  // The iterator walks logical elements, mapping padded storage through
  // the strides.
  typename P::Value maxVal = P::load(&handle.raw(0));
  typename P::Value minVal = maxVal;
  double sum = 0.0;
  // A NaN takes no part in the maximum and the minimum, but a tensor that
  // holds one is no zero tensor.
  bool holdsNaN = false;
  auto it = handle.begin();
  for (size_t i = 0; i < numElems; ++i, ++it) {
    const typename P::Value v = P::load(&*it);
    if constexpr (std::is_floating_point<typename P::Value>::value) {
      holdsNaN |= std::isnan(v);
    }
    if (maxVal < v) {
      maxVal = v;
    }
    if (v < minVal) {
      minVal = v;
    }
    sum += P::toDouble(v);
  }

  const typename P::Value zero = typename P::Value(0);
  if (maxVal == zero && minVal == zero && !holdsNaN) {
    os << "[ Zero tensor ]\n";
    return;
  }

  os << "max: ";
  writeValue(os, P::toDouble(maxVal), P::digits);
  os << "  min: ";
  writeValue(os, P::toDouble(minVal), P::digits);
  os << "  avg: ";
  writeValue(os, sum / double(numElems), 5);
  os << "\n[";

  // blockSize[k]: the elements of one slice of dimensions k to D-1; each
  // opens a bracket at its start and closes it at its end.
  const size_t numDims = dims.size();
  size_t blockSize[maxTensorDimensions];
  size_t prod = 1;
  for (size_t k = numDims; k-- > 0;) {
    prod *= dims[k];
    blockSize[k] = prod;
  }

  const size_t shown = std::min(size_t(maxNumElem), numElems);
  it = handle.begin();
  for (size_t i = 0; i < shown; ++i, ++it) {
    for (size_t k = 1; k < numDims; ++k) {
      if (i % blockSize[k] == 0) {
        os << "[";
      }
    }
    writeValue(os, P::toDouble(P::load(&*it)), P::digits);
    for (size_t k = 1; k < numDims; ++k) {
      if ((i + 1) % blockSize[k] == 0) {
        os << "]";
      }
    }
    os << ", ";
    for (size_t k = 1; k < numDims; ++k) {
      if ((i + 1) % blockSize[k] == 0) {
        os << "\n";
      }
    }
  }
  if (shown < numElems) {
    os << "...";
  }
  os << "]\n";
  os.flush();
}

/// The shade of a value; the last test that holds decides, so a value on a
/// threshold falls into the band nearer zero.
char shadeOf(double v) {
  char c = ' ';
  if (v > 0.2) {
    c = '.';
  }
  if (v > 0.4) {
    c = ',';
  }
  if (v > 0.6) {
    c = ':';
  }
  if (v > 0.8) {
    c = 'o';
  }
  if (v > 1.0) {
    c = 'O';
  }
  if (v > 1.5) {
    c = '0';
  }
  if (v > 2.0) {
    c = '@';
  }
  if (v < -0.1) {
    c = '-';
  }
  if (v < -0.2) {
    c = '~';
  }
  if (v < -0.4) {
    c = '=';
  }
  if (v < -1.0) {
    c = '#';
  }
  return c;
}

template <class T>
void dumpAsciiGenericImpl(Handle<T> handle, llvm::raw_ostream &os) {
  using P = ElemPrinter<T>;
  const llvm::ArrayRef<dim_t> dims = handle.dims();
  const llvm::ArrayRef<dim_t> strides = handle.strides();
  auto dimAt = [&](size_t i) -> size_t {
    return i < dims.size() ? dims[i] : 0;
  };
  auto strideAt = [&](size_t i) -> size_t {
    return i < strides.size() ? strides[i] : 0;
  };
  const size_t d0 = dimAt(0), d1 = dimAt(1), d2 = dimAt(2);
  const size_t s0 = strideAt(0), s1 = strideAt(1), s2 = strideAt(2);
  // Elements past the bytes a partial tensor holds are drawn blank.
  const size_t heldElems =
      handle.getTensor()->getUnpaddedSizeInBytes() / sizeof(T);

  auto drawLine = [&](size_t x, size_t z) {
    for (size_t y = 0; y < d1; ++y) {
      const size_t pos = x * s0 + y * s1 + z * s2;
      os << (pos < heldElems ? shadeOf(P::toDouble(P::load(&handle.raw(pos))))
                             : ' ');
    }
    os << "\n";
  };

  if (dims.size() == 2 || d2 == 1) {
    for (size_t x = 0; x < d0; ++x) {
      drawLine(x, 0);
    }
  } else if (d2 >= 2) {
    for (size_t z = 0; z < d2; ++z) {
      os << "\n";
      for (size_t x = 0; x < d0; ++x) {
        drawLine(x, z);
      }
    }
  }
  os.flush();
}

} // namespace

void dumpImpl(const Tensor *tensor, llvm::raw_ostream &os,
              unsigned maxNumElem) {
  detail::dispatchOnStorage(tensor->getElementType(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    dumpGenericImpl<T>(tensor->getHandle<T>(), os, maxNumElem);
  });
}

void dumpImpl(const Tensor *tensor, unsigned maxNumElem) {
  dumpImpl(tensor, llvm::outs(), maxNumElem);
}

void dumpImpl(const Tensor *tensor) { dumpImpl(tensor, defaultDumpLimit); }

void dumpAsciiImpl(const Tensor *tensor, llvm::raw_ostream &os) {
  detail::dispatchOnStorage(tensor->getElementType(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    dumpAsciiGenericImpl<T>(tensor->getHandle<T>(), os);
  });
}

void dumpAsciiImpl(const Tensor *tensor) {
  dumpAsciiImpl(tensor, llvm::outs());
}

void Tensor::dump(llvm::raw_ostream &os, unsigned maxNumElem) const {
  dumpImpl(this, os, maxNumElem);
}

void Tensor::dump(unsigned maxNumElem) const {
  dumpImpl(this, llvm::outs(), maxNumElem);
}

std::string Tensor::toString(unsigned maxNumElem) const {
  std::string text;
  llvm::raw_string_ostream os(text);
  dumpImpl(this, os, maxNumElem);
  os.flush();
  return text;
}

std::string Tensor::getShapeToString() const {
  std::string text;
  llvm::raw_string_ostream os(text);
  dumpShape(dims(), os);
  os.flush();
  return text;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Tensor &t) {
  dumpImpl(&t, os, defaultDumpLimit);
  return os;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Tensor *t) {
  assert(t && "printing a null tensor");
  dumpImpl(t, os, defaultDumpLimit);
  return os;
}

} // namespace tarq
