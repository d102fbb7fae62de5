/*
 * Works out how much scratch a convolution or matrix product needs, and picks the kernel table to
 * run on the current processor. The sizes depend on the table's block width and segment length, so
 * a caller gets the table first and must size and run with the same one. They count elements, not
 * bytes. Table addresses are handed out only after the processor has been asked for the
 * instruction set.
 */
#include "VectorKernels.h"

#include <algorithm>

namespace tarq {
namespace interpreter {
namespace detail {

int64_t convolutionSweepBlocks(int64_t steps, int64_t segmentSteps,
                               int64_t blocks) {
  if (steps > segmentSteps) {
    return 1;
  }
  // With segmentSteps 256 and 60 steps, four blocks fit, or fewer if the group has fewer. The
  // inner max avoids a division by zero when there are no steps, the outer one keeps the answer at
  // 1 or more.
  return std::max<int64_t>(
      1, std::min<int64_t>(blocks, segmentSteps / std::max<int64_t>(steps, 1)));
}

template <class E>
int64_t convolutionPackFloats(const VectorKernels &kernels,
                              const ConvArgs<E> &args) {
  const int64_t bw = kernels.blockWidth;
  const int64_t taps = args.KT * args.KH * args.KW;
  const int64_t steps = taps * args.Cg;
  // A long sequence packs one segment of one block, biases after it; a
  // short one every block of a sweep, each with its biases.
  const int64_t blocks = (args.OCg + bw - 1) / bw;
  // For example, 27 steps, 40 output channels and a block width of 16 make 3 blocks; with
  // segmentSteps 256 all fit one sweep, giving 3 x 28 x 16 = 1344 elements.
  const int64_t conv =
      steps > kernels.segmentSteps
          ? (kernels.segmentSteps + 1) * bw
          : convolutionSweepBlocks(steps, kernels.segmentSteps, blocks) *
                (steps + 1) * bw;
  // The depthwise form packs every tap of every channel.
  const int64_t depthwise = (args.groups + bw - 1) / bw * (taps + 1) * bw;
  // Taking the larger makes the buffer big enough whichever form the caller then runs.
  return std::max(conv, depthwise);
}

template <class E>
int64_t convolutionZeroFloats(const VectorKernels &kernels,
                              const ConvArgs<E> &args) {
  // A depthwise tap in the pads reads its block's channels of the zeros.
  if (args.Cg == 1 && args.OCg == 1) {
    // The extra block leaves room to read a full block starting at any channel below groups.
    return args.groups + kernels.blockWidth;
  }
  return args.Cg > kernels.blockWidth ? args.Cg : kernels.blockWidth;
}

template <class E>
int64_t convolutionPartialFloats(const VectorKernels &kernels,
                                 const ConvArgs<E> &args) {
  const int64_t steps = args.KT * args.KH * args.KW * args.Cg;
  // This limit must agree with the one in convolutionPackFloats: only sequences run in segments
  // carry partial sums, one block wide for every output position of the batch.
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
    // Only the foundation subset is tested; true says nothing about other AVX-512 extensions.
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
  // Widest first, since a processor with AVX-512 also has AVX2 and would otherwise stop there.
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
    // Chosen on the first request and kept; initialisation of a local static is thread-safe.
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
  // The AVX tables are not declared on other processors, and isSupported has already turned those
  // targets away.
  default:
    return nullptr;
#endif
  }
  return nullptr;
}

} // namespace detail
} // namespace interpreter
} // namespace tarq
