#include "VectorKernels.h"

#include <algorithm>

namespace tarq {
namespace interpreter {
namespace detail {

template <class E>
int64_t convolutionPackFloats(const VectorKernels &kernels,
                              const ConvArgs<E> &args) {
  const int64_t taps = args.KT * args.KH * args.KW;
  const int64_t steps = std::min(taps * args.Cg, kernels.segmentSteps);
  // The depthwise form packs every tap at once.
  return (std::max(steps, taps) + 1) * kernels.blockWidth;
}

template <class E>
int64_t convolutionZeroFloats(const VectorKernels &kernels,
                              const ConvArgs<E> &args) {
  return args.Cg > kernels.blockWidth ? args.Cg : kernels.blockWidth;
}

template <class E>
int64_t convolutionPartialFloats(const VectorKernels &kernels,
                                 const ConvArgs<E> &args) {
  const int64_t steps = args.KT * args.KH * args.KW * args.Cg;
  if (steps <= kernels.segmentSteps) {
    return 0;
  }
  return args.N * args.OT * args.OH * args.OW * kernels.blockWidth;
}

#define TARQ_SCRATCH_SIZES(E)                                                  \
  template int64_t convolutionPackFloats<E>(const VectorKernels &,            \
                                            const ConvArgs<E> &);             \
  template int64_t convolutionZeroFloats<E>(const VectorKernels &,            \
                                            const ConvArgs<E> &);             \
  template int64_t convolutionPartialFloats<E>(const VectorKernels &,         \
                                               const ConvArgs<E> &);
TARQ_SCRATCH_SIZES(float)
TARQ_SCRATCH_SIZES(uint32_t)
#undef TARQ_SCRATCH_SIZES

int64_t gemmPackFloats(const VectorKernels &kernels, int64_t k) {
  return (k + 1) * kernels.blockWidth;
}

namespace {

bool isSupported(VectorTarget target) {
#if defined(__x86_64__)
  // The processor may be asked about before the static constructors that
  // fill in its features have run.
  __builtin_cpu_init();
#endif
  switch (target) {
  case VectorTarget::Best:
  case VectorTarget::Generic:
    return true;
#if defined(__x86_64__)
  case VectorTarget::AVX2:
    return __builtin_cpu_supports("avx2");
  case VectorTarget::AVX512:
    return __builtin_cpu_supports("avx512f");
#else
  case VectorTarget::AVX2:
  case VectorTarget::AVX512:
    return false;
#endif
  }
  return false;
}

const VectorKernels *selectBest() {
#if defined(__x86_64__)
  if (isSupported(VectorTarget::AVX512)) {
    return &avx512Kernels;
  }
  if (isSupported(VectorTarget::AVX2)) {
    return &avx2Kernels;
  }
#endif
  return &genericKernels;
}

} // namespace

const VectorKernels *getVectorKernels(VectorTarget target) {
  if (!isSupported(target)) {
    return nullptr;
  }
  switch (target) {
  case VectorTarget::Best: {
    static const VectorKernels *best = selectBest();
    return best;
  }
  case VectorTarget::Generic:
    return &genericKernels;
#if defined(__x86_64__)
  case VectorTarget::AVX2:
    return &avx2Kernels;
  case VectorTarget::AVX512:
    return &avx512Kernels;
#else
  default:
    return nullptr;
#endif
  }
  return nullptr;
}

} // namespace detail
} // namespace interpreter
} // namespace tarq
