// Interpreter kernels: quantize, dequantize, rescale, quantization profiles, integer lookup tables and element-kind conversion.

#include "NNKernelSupport.h"

#include <cmath>
#include <cstring>

namespace tarq {

using namespace nn;

namespace {

/// Copies the dense result \p tmp of a whole-tensor computation into
/// \p dest, which must have its element kind, shape and byte size.
bool copyResult(BoundInterpreterFunction &bound, const Instruction *I,
                const Tensor &tmp, Tensor *dest) {
  if (tmp.getElementType() != dest->getElementType() ||
      tmp.dims() != dest->dims() ||
      tmp.getSizeInBytes() != dest->getSizeInBytes()) {
    bound.reportError(I, "the result " + dest->getType().toString() +
                             " does not take the computed " +
                             tmp.getType().toString());
    return false;
  }
  std::memcpy(dest->getUnsafePtr(), tmp.getUnsafePtr(), tmp.getSizeInBytes());
  return true;
}

bool isQuantizeTarget(ElemKind k) {
  return k == ElemKind::Int8QTy || k == ElemKind::UInt8QTy ||
         k == ElemKind::Int16QTy || k == ElemKind::Int32QTy;
}

bool isFloatKind(ElemKind k) {
  return k == ElemKind::FloatTy || k == ElemKind::Float16Ty ||
         k == ElemKind::BFloat16Ty;
}

/// Re-expresses stored integers of T under the parameters of Dest:
/// \p x / scale in single precision, rounded once to nearest with ties to
/// even, then + offset (a tie goes to the even neighbour of the real value,
/// whatever the offset), saturated to T (a NaN becomes the code of 0): a
/// rescale re-expresses a code, as a dequantize and a quantize would.
template <class T>
T rescaledCode(float x, const TensorQuantizationParams &q) {
  const double r = double(std::nearbyint(x / q.scale)) + double(q.offset);
  return quantization::detail::saturateCode<T>(r, q.offset);
}

/// (q - src offset) * src scale / dest scale, ties to even, + dest offset,
/// saturated.
template <class T>
void rescale(const Tensor *src, Tensor *dest, size_t n,
             const TensorQuantizationParams &srcQ,
             const TensorQuantizationParams &destQ) {
  const T *in = dataOf<T>(src);
  T *out = dataOf<T>(dest);
  for (size_t i = 0; i < n; ++i) {
    const float d = float(int64_t(in[i]) - int64_t(srcQ.offset));
    out[i] = rescaledCode<T>(d * srcQ.scale, destQ);
  }
}

/// Table lookup by stored value: entry q - (smallest value of T).
template <class T>
void lookup(const Tensor *src, const Tensor *mapping, Tensor *dest, size_t n) {
  const T *in = dataOf<T>(src);
  const T *table = dataOf<T>(mapping);
  T *out = dataOf<T>(dest);
  constexpr int64_t base = -int64_t(std::numeric_limits<T>::min());
  for (size_t i = 0; i < n; ++i) {
    out[i] = table[int64_t(in[i]) + base];
  }
}

//===----------------------------------------------------------------------===//
// Element-kind conversion
//===----------------------------------------------------------------------===//

/// The element rules of ConvertTo: the storage type of each side and the
/// conversion of one element. Half-precision values go through float; a
/// bool is read as its stored byte.
template <class In, class Out> struct Convert;

#define TARQ_NN_CONVERT(IN, OUT, EXPR)                                         \
  template <> struct Convert<IN, OUT> {                                        \
    static OUT apply(IN x) { return EXPR; }                                    \
  };

// To the half-precision kinds: through float, rounded once.
TARQ_NN_CONVERT(float, float16, float16(x))
TARQ_NN_CONVERT(float, bfloat16, bfloat16(x))
TARQ_NN_CONVERT(float16, float, float(x))
TARQ_NN_CONVERT(float16, bfloat16, bfloat16(float(x)))
TARQ_NN_CONVERT(bfloat16, float, float(x))
TARQ_NN_CONVERT(bfloat16, float16, float16(float(x)))
// To bool: anything but zero (NaN included) is true.
TARQ_NN_CONVERT(float, uint8_t, uint8_t(x != 0.0f))
TARQ_NN_CONVERT(float16, uint8_t, uint8_t(float(x) != 0.0f))
TARQ_NN_CONVERT(bfloat16, uint8_t, uint8_t(float(x) != 0.0f))
TARQ_NN_CONVERT(int32_t, uint8_t, uint8_t(x != 0))
TARQ_NN_CONVERT(int64_t, uint8_t, uint8_t(x != 0))
// From bool: 1 for any non-zero byte, else 0.
TARQ_NN_CONVERT(uint8_t, float, x != 0 ? 1.0f : 0.0f)
TARQ_NN_CONVERT(uint8_t, float16, float16(x != 0 ? 1.0f : 0.0f))
TARQ_NN_CONVERT(uint8_t, bfloat16, bfloat16(x != 0 ? 1.0f : 0.0f))
TARQ_NN_CONVERT(uint8_t, int32_t, int32_t(x != 0 ? 1 : 0))
TARQ_NN_CONVERT(uint8_t, int64_t, int64_t(x != 0 ? 1 : 0))
// Float to the index kinds: cut toward zero, saturated; NaN gives 0.
TARQ_NN_CONVERT(float, int32_t, truncateTo<int32_t>(x))
TARQ_NN_CONVERT(float, int64_t, truncateTo<int64_t>(x))
TARQ_NN_CONVERT(float16, int32_t, truncateTo<int32_t>(float(x)))
TARQ_NN_CONVERT(float16, int64_t, truncateTo<int64_t>(float(x)))
TARQ_NN_CONVERT(bfloat16, int32_t, truncateTo<int32_t>(float(x)))
TARQ_NN_CONVERT(bfloat16, int64_t, truncateTo<int64_t>(float(x)))
// Index kinds to float: nearest float, ties to even, then the half
// conversion.
TARQ_NN_CONVERT(int32_t, float, float(x))
TARQ_NN_CONVERT(int32_t, float16, float16(float(x)))
TARQ_NN_CONVERT(int32_t, bfloat16, bfloat16(float(x)))
TARQ_NN_CONVERT(int64_t, float, float(x))
TARQ_NN_CONVERT(int64_t, float16, float16(float(x)))
TARQ_NN_CONVERT(int64_t, bfloat16, bfloat16(float(x)))
// Between the index kinds: sign extension, or the low 32 bits.
TARQ_NN_CONVERT(int32_t, int64_t, int64_t(x))
TARQ_NN_CONVERT(int64_t, int32_t, int32_t(uint32_t(uint64_t(x))))
#undef TARQ_NN_CONVERT

/// The storage types of the element-form kinds; bool as its byte.
#define TARQ_NN_CONVERT_KINDS(X)                                               \
  X(FloatTy, float)                                                            \
  X(Float16Ty, float16)                                                        \
  X(BFloat16Ty, bfloat16)                                                      \
  X(BoolTy, uint8_t)                                                           \
  X(Int32ITy, int32_t)                                                         \
  X(Int64ITy, int64_t)

template <class In, class Out>
void convertElements(const Tensor *input, Tensor *result, size_t n) {
  const In *in = dataOf<In>(input);
  Out *out = dataOf<Out>(result);
  for (size_t i = 0; i < n; ++i) {
    out[i] = Convert<In, Out>::apply(in[i]);
  }
}

/// The element-form conversion of \p in to \p out kinds; false for a pair
/// without a rule.
bool convertByElement(ElemKind inKind, ElemKind outKind, const Tensor *input,
                      Tensor *result, size_t n) {
  // Each side is resolved to its storage type in turn; pairs of one kind
  // never get here.
  auto withOut = [&](auto inTag) -> bool {
    using In = typename decltype(inTag)::type;
    switch (outKind) {
#define TARQ_NN_OUT(KIND, TYPE)                                                \
  case ElemKind::KIND:                                                         \
    if constexpr (std::is_same<In, TYPE>::value) {                             \
      return false;                                                            \
    } else {                                                                   \
      convertElements<In, TYPE>(input, result, n);                             \
      return true;                                                             \
    }
      TARQ_NN_CONVERT_KINDS(TARQ_NN_OUT)
#undef TARQ_NN_OUT
    default:
      return false;
    }
  };
  switch (inKind) {
#define TARQ_NN_IN(KIND, TYPE)                                                 \
  case ElemKind::KIND:                                                         \
    return withOut(TypeTag<TYPE>{});
    TARQ_NN_CONVERT_KINDS(TARQ_NN_IN)
#undef TARQ_NN_IN
  default:
    return false;
  }
}

/// Pairs of fused row-wise kinds converted table by table.
bool isFusedConversion(ElemKind in, ElemKind out) {
  using K = ElemKind;
  return (in == K::UInt8FusedQTy && out == K::UInt8FusedFP16QTy) ||
         (in == K::UInt8FusedFP16QTy && out == K::UInt8FusedQTy) ||
         (in == K::UInt4FusedFP16QTy && out == K::UInt8FusedQTy) ||
         (in == K::UInt4FusedFP16QTy && out == K::UInt4FusedQTy);
}

/// Bytes of the scale and offset that end each row of fused kind \p k.
unsigned fusedTrailer(ElemKind k) {
  return k == ElemKind::UInt8FusedQTy || k == ElemKind::UInt4FusedQTy ? 8 : 4;
}

} // namespace

void BoundInterpreterFunction::fwdQuantizeInst(const QuantizeInst *I) {
  const ElemKind srcKind = I->getSrc()->getElementType();
  const ElemKind destKind = I->getDest()->getElementType();
  if (!isFloatKind(srcKind) || !isQuantizeTarget(destKind)) {
    reportError(I, "cannot quantize " + kindName(srcKind) + " to " +
                       kindName(destKind));
    return;
  }
  const Tensor *src = getTensor(I->getSrc());
  Tensor *dest = getTensor(I->getDest());
  if (src->getType().isPaddedType() || src->dims() != dest->dims()) {
    reportError(I, "the source and the result differ in shape or layout");
    return;
  }
  Tensor tmp =
      quantization::quantizeTensor(*src, paramsOf(I->getDest()), destKind);
  copyResult(*this, I, tmp, dest);
}

void BoundInterpreterFunction::fwdDequantizeInst(const DequantizeInst *I) {
  const Tensor *src = getTensor(I->getSrc());
  Tensor *dest = getTensor(I->getDest());
  Expected<Tensor> tmp =
      quantization::dequantizeTensor(*src, I->getDest()->getElementType());
  if (!tmp) {
    reportError(I, ERR_TO_STRING(tmp.takeError()));
    return;
  }
  copyResult(*this, I, *tmp, dest);
}

void BoundInterpreterFunction::fwdRescaleQuantizedInst(
    const RescaleQuantizedInst *I) {
  const Value *srcV = I->getSrc();
  const Value *destV = I->getDest();
  const ElemKind kind = destV->getElementType();
  if (!checkSameKind(*this, I, kind, {srcV})) {
    return;
  }
  if (srcV->getType()->size() < destV->getType()->size()) {
    reportError(I, "the source has fewer elements than the result");
    return;
  }
  const Tensor *src = getTensor(srcV);
  Tensor *dest = getTensor(destV);
  const size_t n = destV->getType()->size();
  const TensorQuantizationParams srcQ = paramsOf(srcV);
  const TensorQuantizationParams destQ = paramsOf(destV);
  switch (kind) {
  case ElemKind::Int8QTy:
    rescale<int8_t>(src, dest, n, srcQ, destQ);
    return;
  case ElemKind::Int16QTy:
    rescale<int16_t>(src, dest, n, srcQ, destQ);
    return;
  case ElemKind::Int32QTy:
    rescale<int32_t>(src, dest, n, srcQ, destQ);
    return;
  default:
    reportKind(*this, I, "rescaling", kind);
  }
}

void BoundInterpreterFunction::fwdIntLookupTableInst(
    const IntLookupTableInst *I) {
  const Value *srcV = I->getSrc();
  const Value *destV = I->getDest();
  const Value *mapV = I->getMapping();
  const ElemKind kind = srcV->getElementType();
  if (!checkSameKind(*this, I, kind, {destV, mapV})) {
    return;
  }
  if (kind != ElemKind::Int8QTy && kind != ElemKind::Int16QTy) {
    reportKind(*this, I, "table lookup", kind);
    return;
  }
  // Every stored value indexes the table: it needs one entry per value.
  const size_t entries = kind == ElemKind::Int8QTy ? 256 : 65536;
  if (mapV->getType()->size() < entries) {
    reportError(I, "the table has " + std::to_string(mapV->getType()->size()) +
                       " entries where " + std::to_string(entries) +
                       " are needed");
    return;
  }
  if (srcV->getType()->size() < destV->getType()->size()) {
    reportError(I, "the source has fewer elements than the result");
    return;
  }
  const size_t n = destV->getType()->size();
  if (kind == ElemKind::Int8QTy) {
    lookup<int8_t>(getTensor(srcV), getTensor(mapV), getTensor(destV), n);
  } else {
    lookup<int16_t>(getTensor(srcV), getTensor(mapV), getTensor(destV), n);
  }
}

void BoundInterpreterFunction::fwdConvertToInst(const ConvertToInst *I) {
  const Tensor *input = getTensor(I->getInput());
  Tensor *result = getTensor(I->getResult());
  const ElemKind inKind = input->getElementType();
  const ElemKind outKind = result->getElementType();
  if (inKind == outKind) {
    std::memcpy(result->getUnsafePtr(), input->getUnsafePtr(),
                std::min(result->getSizeInBytes(), input->getSizeInBytes()));
    return;
  }
  if (isFusedConversion(inKind, outKind)) {
    llvm::ArrayRef<dim_t> dims = input->dims();
    if (dims.size() != 2 || dims[1] < fusedTrailer(inKind)) {
      reportError(I, "a fused table needs rows of at least its scale and "
                     "offset");
      return;
    }
    Expected<Tensor> tmp = input->tryGetCopyConvertedToType(
        outKind, "The table " + I->getInput()->getName().str());
    if (!tmp) {
      reportError(I, ERR_TO_STRING(tmp.takeError()));
      return;
    }
    copyResult(*this, I, *tmp, result);
    return;
  }
  // The element form: both sides have the same elements in the same slots.
  if (input->dims() != result->dims() ||
      input->getType().strides() != result->getType().strides()) {
    reportError(I, "the input and the result differ in shape or layout");
    return;
  }
  if (!convertByElement(inKind, outKind, input, result, slotsOf(result))) {
    reportError(I, "no conversion from " + kindName(inKind) + " to " +
                       kindName(outKind));
  }
}

void BoundInterpreterFunction::fwdQuantizationProfileInst(
    const QuantizationProfileInst *I) {
  const Value *inV = I->getInputTensor();
  const Value *histV = I->getHistogram();
  const Value *infoV = I->getComputationInfo();
  if (!checkSameKind(*this, I, ElemKind::FloatTy, {inV, histV, infoV})) {
    return;
  }
  if (infoV->getType()->size() < 2) {
    reportError(I, "the computation info holds fewer than its minimum and "
                   "maximum");
    return;
  }
  Tensor *input = getTensor(inV);
  Tensor *histogram = getTensor(histV);
  float *info = dataOf<float>(getTensor(infoV));
  quantization::generateTensorHistogram(input->getHandle<float>(),
                                        histogram->getHandle<float>(), info[0],
                                        info[1]);
}

} // namespace tarq
