#ifndef TARQ_BACKENDS_INTERPRETER_KERNELS_VECTORKERNELS_H
#define TARQ_BACKENDS_INTERPRETER_KERNELS_VECTORKERNELS_H

// The float and 32-bit integer microkernels of the interpreter, compiled
// once per instruction set (VectorKernels.inc) and chosen at run time. Everything
// here is plain data and raw pointers: the per-instruction-set objects must
// not instantiate any shared inline function, or the linker could hand an
// AVX-512 copy of it to code that runs anywhere.

#include "BitExact.h"

#include <cstddef>
#include <cstdint>

namespace tarq {
namespace interpreter {

/// The instruction set the float kernels run with. Best is the widest one
/// the processor has; the others exist so that tests and benchmarks can
/// compare them.
enum class VectorTarget { Best, Generic, AVX2, AVX512 };

/// A clip that a float convolution applies to each result as it stores it,
/// with the clip kernel's comparisons: below lo gives lo, then above hi
/// gives hi, so a NaN and the sign of a zero pass through.
struct ConvClip {
  bool on{false};
  float lo{0.0f}, hi{0.0f};
};

namespace detail {

/// The extents, members and element strides of a convolution over NTHWC
/// data; a 2-D convolution has T = OT = KT = ST = DT = 1 and no time pad.
/// Filter is [OC, KT, KH, KW, Cg] (the transposed convolution reads it as
/// [OCg, KT, KH, KW, C]).
struct ConvGeometry {
  int64_t N, T, H, W, C;
  int64_t OT, OH, OW, OC;
  int64_t KT, KH, KW;
  int64_t ST, SH, SW;
  /// Leading pads.
  int64_t PT, PH, PW;
  int64_t DT, DH, DW;
  int64_t groups, Cg, OCg;
  /// n, t, h, w; the channel stride is 1.
  int64_t srcStride[4];
  int64_t destStride[4];
  /// Outermost, t, h, w; the innermost stride is 1.
  int64_t filterStride[4];
  int64_t biasStride;
};

/// A convolution of float elements, or of integers already offset-corrected
/// and held as uint32_t (sums wrap modulo 2^32, the bias is null), with its
/// operands and scratch.
template <class E> struct ConvArgs : ConvGeometry {
  const E *src;
  E *dest;
  const E *filter;
  /// Null for none.
  const E *bias;
  /// Scratch of convolutionPackFloats elements.
  E *pack;
  /// At least convolutionZeroFloats zeros.
  const E *zeros;
  /// Scratch of convolutionPartialFloats elements (null when that is 0).
  E *partial;
  /// Applied to float results only.
  ConvClip clip;
};
using ConvFloatArgs = ConvArgs<float>;
using ConvIntArgs = ConvArgs<uint32_t>;

/// C[i][j] = sum over k of A[i][k] * B[k][j], in ascending k, plus bias[j]
/// when a bias is given.
struct GemmFloatArgs {
  const float *a;
  int64_t lda;
  const float *b;
  int64_t ldb;
  float *c;
  int64_t ldc;
  /// Null for none.
  const float *bias;
  int64_t biasStride;
  int64_t n, k, m;
  /// Scratch of gemmPackFloats floats.
  float *pack;
};

/// The kernels of one instruction set.
struct VectorKernels {
  const char *name;
  /// Floats per vector register.
  int64_t lanes;
  /// Output channels (or columns) of one register block.
  int64_t blockWidth;
  /// The longest run of (tap, input channel) steps whose weights a
  /// convolution packs at once; longer sequences run in segments.
  int64_t segmentSteps;

  /// Every output channel of every group, channels of one group side by
  /// side in vector lanes.
  void (*convolution)(const ConvFloatArgs &);
  /// A depthwise convolution (Cg = OCg = 1) over the channels
  /// [0, channelEnd), channelEnd a multiple of lanes, channels side by side.
  void (*depthwise)(const ConvFloatArgs &, int64_t channelEnd);
  void (*gemm)(const GemmFloatArgs &);
  /// The integer forms of convolution and depthwise.
  void (*convolutionInt)(const ConvIntArgs &);
  void (*depthwiseInt)(const ConvIntArgs &, int64_t channelEnd);
};

extern const VectorKernels genericKernels;
#if defined(__x86_64__)
extern const VectorKernels avx2Kernels;
extern const VectorKernels avx512Kernels;
#endif

/// Scratch sizes, in elements, of a call of \p kernels (out of line: the
/// per-instruction-set objects must not compile a copy of them), for float
/// and uint32_t elements.
template <class E>
int64_t convolutionPackFloats(const VectorKernels &kernels,
                              const ConvArgs<E> &args);
template <class E>
int64_t convolutionZeroFloats(const VectorKernels &kernels,
                              const ConvArgs<E> &args);
template <class E>
int64_t convolutionPartialFloats(const VectorKernels &kernels,
                                 const ConvArgs<E> &args);
int64_t gemmPackFloats(const VectorKernels &kernels, int64_t k);

/// The blocks of output channels of one group that a convolution of
/// \p steps (tap, input channel) steps packs and runs together, out of the
/// group's \p blocks: as many as \p segmentSteps steps of weights hold, at
/// least one.
int64_t convolutionSweepBlocks(int64_t steps, int64_t segmentSteps,
                               int64_t blocks);

/// The kernels of \p target, or null when this processor lacks it.
const VectorKernels *getVectorKernels(VectorTarget target);

} // namespace detail
} // namespace interpreter
} // namespace tarq

#endif // TARQ_BACKENDS_INTERPRETER_KERNELS_VECTORKERNELS_H
