// Code generation of the HiFi instructions: one call per instruction of the
// kernel library's wrapper of the HiFi NN kernel that the instruction
// names, with the fixed-point parameters the kernel takes computed here
// from the operands' scales and offsets.

#include "tarq/Backends/CPU/CPULLVMIRGen.h"
#include "tarq/Backends/CPU/HiFi.h"

#include "tarq/IR/Instrs.h"
#include "tarq/Quantization/Base/Base.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tarq {

// Lowers a HiFi instruction by switching on its kind, checking that the kernel kind it carries
// belongs to that operation, and building the argument list in the order the kernel expects.
// Quantized rescales become either a pair of shifts, for the kernels that take only powers of two,
// or a 32-bit multiplier with a shift. A kernel of another operation is reported as an error and
// no call is emitted for it. Shapes, zero points and scale ratios are not checked again here: the
// code relies on the graph rules that built the nodes to have done so.
hifi::QuantizedMultiplier hifi::quantizeMultiplier(double m) {
  if (m == 0.0) {
    return {0, 0};
  }
  // frexp splits m into f * 2^e with f in [0.5, 1), so that f * 2^31 fills the multiplier's 31
  // bits. For m = 0.3, f is 0.6 and e is -1: the multiplier is 1288490189 and the shift -1, which
  // together mean 1288490189 * 2^(-1 - 31).
  int e = 0;
  const double f = std::frexp(m, &e);
  // std::round takes halves away from zero.
  int64_t q = int64_t(std::round(f * double(1ll << 31)));
  // An f just below 1 can round up to 2^31, one more than int32_t holds. Halving q and raising the
  // exponent keeps the value and brings q back into range.
  if (q == (1ll << 31)) {
    q = 1ll << 30;
    ++e;
  }
  // Here m is below 2^-32, so its product with any 32-bit accumulator is at most about one half:
  // the factor is treated as 0 rather than given a shift below -31.
  if (e < -31) {
    return {0, 0};
  }
  return {int32_t(q), int32_t(e)};
}

namespace {

using hifi::KernelKind;

/// \p x in the units of \p T (ties to even), saturated to [lo, hi].
int32_t quantizeBound(float x, const Type *T, int32_t lo, int32_t hi) {
  // A bound of 6.0 with scale 0.0625 and offset -10 gives 96 - 10 = 86.
  const float q = std::nearbyint(x / T->getScale() + float(T->getOffset()));
  // The negated comparison also catches NaN, which returns lo. Converting a NaN or an out-of-range
  // float to int32_t would be undefined, so both ends are tested before the cast.
  if (!(q >= float(lo))) {
    return lo;
  }
  // With scale 0.03125 and offset 0, a bound of 6.0 gives 192, which the 8-bit range holds at 127.
  return q > float(hi) ? hi : int32_t(q);
}

int32_t q8(float x, const Type *T) { return quantizeBound(x, T, -128, 127); }
int32_t q16(float x, const Type *T) {
  return quantizeBound(x, T, -32768, 32767);
}

// A value without dimensions counts as one element. The product is kept in 32 bits because the
// kernels receive it as an i32.
uint32_t elementCount(const Value *v) {
  uint32_t n = 1;
  for (dim_t d : v->dims()) {
    n *= d;
  }
  return n;
}

// An axis the value does not have counts as 1 instead of being read past the end of its
// dimensions.
uint32_t dimOr1(const Value *v, size_t i) {
  auto d = v->dims();
  return i < d.size() ? d[i] : 1;
}

/// The accumulator and bias shifts of the fixed-point kernels.
struct Shifts {
  // Exponent of input scale * filter scale / result scale: it takes the accumulator to the units
  // of the result.
  int32_t acc;
  // Exponent of bias scale / (input scale * filter scale): it takes the bias to the units of the
  // accumulator.
  int32_t bias;
};
// The exponents describe the rescale exactly only when both ratios are powers of two, which
// fitsShifts requires before such a node is built. With scales 1/16 for the input, 1/128 for the
// filter, 1/8 for the result and 1/128 for the bias, the product is 2^-11, so acc is -8 and bias
// is 4.
Shifts fixedPointShifts(const Type *S, const Type *F, const Type *B,
                        const Type *D) {
  const float p = S->getScale() * F->getScale();
  return {quantization::getFloat2Exp(p / D->getScale()),
          quantization::getFloat2Exp(B->getScale() / p)};
}

// The scales are widened before they are multiplied, so that the rounding of a float product does
// not reach the 31-bit multiplier.
hifi::QuantizedMultiplier outputMultiplier(float sScale, float fScale,
                                           float dScale) {
  return hifi::quantizeMultiplier(double(sScale) * double(fScale) /
                                  double(dScale));
}

} // namespace

// The argument lists are positional and differ between kernel families, in the order of filter and
// input as well as of the shifts. Since nearly all scalars are i32, a swapped pair would still
// build and show up only in the computed values.
void CPULLVMIRGen::generateLLVMIRForHiFiInstr(llvm::IRBuilder<> &builder,
                                              const Instruction *I) {
  auto i32 = [&](int32_t v) { return emitConstI32(builder, v); };
  auto addr = [&](const Value *v) { return emitValueAddress(builder, v); };
  auto callKernel = [&](llvm::StringRef name,
                        llvm::ArrayRef<llvm::Value *> args) {
    createCheckedCall(builder, getFunction(name.str()), args);
  };
  // A kernel of another operation would leave the result uncomputed, or
  // compute something else: the compile fails instead.
  auto misPaired = [&](unsigned kind) {
    // The name is looked up only for a kind below numKernelKinds; a larger one is reported by its
    // number alone.
    const std::string name =
        kind < hifi::numKernelKinds
            ? " (\"" + std::string(hifi::getKernelName(KernelKind(kind))) +
                  "\")"
            : "";
    reportError("The HiFi kernel " + std::to_string(kind) + name +
                " is not a kernel of this instruction");
  };
  // The window of a convolution or pool: input H, W, C, kernel, strides,
  // left and top pads, output H, W.
  auto window = [&](const Value *src, const Value *dest,
                    llvm::ArrayRef<unsigned> kernels,
                    llvm::ArrayRef<unsigned> strides,
                    llvm::ArrayRef<unsigned> pads) {
    // The bottom and right pads are not among the values: the kernels get the output size instead,
    // and the graph rules accept only windows that cover the padded input exactly.
    struct {
      llvm::Value *inH, *inW, *inC, *kH, *kW, *sH, *sW, *padL, *padT, *outH,
          *outW, *outC;
    } w;
    auto at = [](llvm::ArrayRef<unsigned> v, size_t i) {
      // An entry missing from a short array reads as 0.
      return i < v.size() ? int32_t(v[i]) : 0;
    };
    // Axes 1, 2 and 3 are height, width and channels of NHWC data. The batch on axis 0 is not
    // passed, which is why the graph rules take a batch of 1 only.
    w.inH = i32(dimOr1(src, 1));
    w.inW = i32(dimOr1(src, 2));
    w.inC = i32(dimOr1(src, 3));
    w.kH = i32(at(kernels, 0));
    w.kW = i32(at(kernels, 1));
    w.sH = i32(at(strides, 0));
    w.sW = i32(at(strides, 1));
    // The pads come top first, then left, while the calls below pass left before top, just as they
    // pass the width stride before the height stride.
    w.padT = i32(at(pads, 0));
    w.padL = i32(at(pads, 1));
    w.outH = i32(dimOr1(dest, 1));
    w.outW = i32(dimOr1(dest, 2));
    w.outC = i32(dimOr1(dest, 3));
    return w;
  };

  switch (I->getKind()) {
  case Kinded::Kind::HIFIConvolutionInstKind: {
    auto *C = llvm::cast<HIFIConvolutionInst>(I);
    const Value *dest = C->getDest(), *src = C->getSrc(),
                *flt = C->getFilter(), *bias = C->getBias();
    const Type *S = src->getType(), *F = flt->getType(), *B = bias->getType(),
               *D = dest->getType();
    auto w = window(src, dest, C->getKernels(), C->getStrides(), C->getPads());
    const auto kind = KernelKind(C->getKernelKind());
    const std::string name(C->getKernelName());
    std::vector<llvm::Value *> args;
    switch (kind) {
    case KernelKind::xa_nn_conv2d_std_8x8:
    case KernelKind::xa_nn_conv2d_std_8x16:
    case KernelKind::xa_nn_conv2d_std_16x16: {
      // The standard kernels take the bias shift before the accumulator shift; the depthwise and
      // pointwise ones below take them the other way round.
      const Shifts sh = fixedPointShifts(S, F, B, D);
      args = {addr(dest), addr(src), addr(flt), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, w.outC, w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, i32(sh.bias), i32(sh.acc), i32(0),
              addr(C->getScratch())};
      break;
    }
    case KernelKind::xa_nn_conv2d_std_f32:
      args = {addr(dest), addr(src), addr(flt), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, w.outC, w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, i32(0), addr(C->getScratch())};
      break;
    case KernelKind::xa_nn_conv2d_std_asym8uxasym8u: {
      // The data were re-encoded as unsigned bytes by adding 128, but their types still hold the
      // int8 zero points, so the zero points move by 128 here. An input offset of -5 is byte 123
      // and is passed negated, as -123; a result offset of 10 is passed as 138.
      const auto m =
          outputMultiplier(S->getScale(), F->getScale(), D->getScale());
      args = {addr(dest), addr(src), addr(flt), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, w.outC, w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, i32(-128 - S->getOffset()), i32(-128 - F->getOffset()),
              i32(m.multiplier), i32(m.shift), i32(128 + D->getOffset()),
              i32(0), addr(C->getScratch())};
      break;
    }
    case KernelKind::xa_nn_conv2d_depthwise_8x8:
    case KernelKind::xa_nn_conv2d_depthwise_8x16:
    case KernelKind::xa_nn_conv2d_depthwise_16x16: {
      // The depthwise kernels take the filter ahead of the input. The 1 after the kernel size is
      // the channel multiplier: the graph rule requires as many result channels as input channels.
      const Shifts sh = fixedPointShifts(S, F, B, D);
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, i32(1), w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, i32(sh.acc), i32(sh.bias), i32(0), i32(0),
              addr(C->getScratch())};
      break;
    }
    case KernelKind::xa_nn_conv2d_depthwise_f32:
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, i32(1), w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, i32(0), i32(0), addr(C->getScratch())};
      break;
    case KernelKind::xa_nn_conv2d_depthwise_asym8uxasym8u: {
      const auto m =
          outputMultiplier(S->getScale(), F->getScale(), D->getScale());
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, i32(1), w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, i32(-128 - S->getOffset()), i32(-128 - F->getOffset()),
              i32(m.multiplier), i32(m.shift), i32(128 + D->getOffset()),
              i32(0), i32(0), addr(C->getScratch())};
      break;
    }
    case KernelKind::xa_nn_conv2d_pointwise_8x8:
    case KernelKind::xa_nn_conv2d_pointwise_8x16:
    case KernelKind::xa_nn_conv2d_pointwise_16x16: {
      // A pointwise convolution is 1x1 with stride 1 and no pads, so no kernel size, stride, pad
      // or output size is passed, and no scratch memory either.
      const Shifts sh = fixedPointShifts(S, F, B, D);
      args = {addr(dest), addr(flt),  addr(src),    addr(bias),
              w.inH,      w.inW,      w.inC,        w.outC,
              i32(sh.acc), i32(sh.bias), i32(0)};
      break;
    }
    case KernelKind::xa_nn_conv2d_pointwise_f32:
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH,
              w.inW,      w.inC,     w.outC,    i32(0)};
      break;
    case KernelKind::xa_nn_conv2d_pointwise_asym8uxasym8u: {
      const auto m =
          outputMultiplier(S->getScale(), F->getScale(), D->getScale());
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH, w.inW,
              w.inC, w.outC, i32(-128 - S->getOffset()),
              i32(-128 - F->getOffset()), i32(m.multiplier), i32(m.shift),
              i32(128 + D->getOffset()), i32(0)};
      break;
    }
    default:
      misPaired(unsigned(kind));
      return;
    }
    callKernel(name, args);
    return;
  }

  case Kinded::Kind::HIFICWQConvolutionInstKind: {
    auto *C = llvm::cast<HIFICWQConvolutionInst>(I);
    const Value *dest = C->getDest(), *src = C->getSrc(),
                *flt = C->getFilter(), *bias = C->getBias();
    const Type *S = src->getType(), *D = dest->getType();
    auto w = window(src, dest, C->getKernels(), C->getStrides(), C->getPads());
    // One multiplier and one shift for each filter scale, in channel order. The kernels index them
    // by result channel, so convertCWQConvolution requires exactly as many scales as there are
    // result channels.
    std::vector<int32_t> mults, shifts;
    for (float scale : C->getFilterScales()) {
      const auto m = outputMultiplier(S->getScale(), scale, D->getScale());
      mults.push_back(m.multiplier);
      shifts.push_back(m.shift);
    }
    // These kernels read int8 data as it is, so the zero points do not move by 128. The input's is
    // negated, the result's is not.
    llvm::Value *inZB = i32(-S->getOffset()), *outZB = i32(D->getOffset());
    std::vector<llvm::Value *> args;
    switch (KernelKind(C->getKernelKind())) {
    case KernelKind::xa_nn_conv2d_std_per_chan_sym8sxasym8s:
      args = {addr(dest), addr(src), addr(flt), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, w.outC, w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, inZB, emitConstI32Array(builder, mults),
              emitConstI32Array(builder, shifts), outZB, i32(0),
              addr(C->getScratch())};
      break;
    case KernelKind::xa_nn_conv2d_depthwise_per_chan_sym8sxasym8s:
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH, w.inW,
              w.inC, w.kH, w.kW, i32(1), w.sW, w.sH, w.padL, w.padT, w.outH,
              w.outW, inZB, emitConstI32Array(builder, mults),
              emitConstI32Array(builder, shifts), outZB, i32(0), i32(0),
              addr(C->getScratch())};
      break;
    case KernelKind::xa_nn_conv2d_pointwise_per_chan_sym8sxasym8s:
      args = {addr(dest), addr(flt), addr(src), addr(bias), w.inH, w.inW,
              w.inC, w.outC, inZB, emitConstI32Array(builder, mults),
              emitConstI32Array(builder, shifts), outZB, i32(0)};
      break;
    default:
      misPaired(C->getKernelKind());
      return;
    }
    callKernel(std::string(C->getKernelName()), args);
    return;
  }

  case Kinded::Kind::HIFIFullyConnectedInstKind: {
    auto *FC = llvm::cast<HIFIFullyConnectedInst>(I);
    const Value *dest = FC->getDest(), *src = FC->getSrc(),
                *wts = FC->getWeights(), *bias = FC->getBias();
    const Type *S = src->getType(), *W = wts->getType(), *B = bias->getType(),
               *D = dest->getType();
    // Only the two depths are passed and no batch, so the call computes a single row.
    llvm::Value *wDepth = i32(dimOr1(src, 1)), *outDepth = i32(dimOr1(dest, 1));
    // These six arguments are common to all the kernels. Each case appends its rescale parameters
    // in the kernel's order; the float kernel needs none.
    std::vector<llvm::Value *> args = {addr(dest), addr(wts), addr(src),
                                       addr(bias), wDepth, outDepth};
    switch (KernelKind(FC->getKernelKind())) {
    case KernelKind::xa_nn_fully_connected_8x8_8:
    case KernelKind::xa_nn_fully_connected_8x16_16:
    case KernelKind::xa_nn_fully_connected_16x16_16: {
      const Shifts sh = fixedPointShifts(S, W, B, D);
      args.push_back(i32(sh.acc));
      args.push_back(i32(sh.bias));
      break;
    }
    case KernelKind::xa_nn_fully_connected_f32:
      break;
    case KernelKind::xa_nn_fully_connected_asym8uxasym8u_asym8u: {
      const auto m =
          outputMultiplier(S->getScale(), W->getScale(), D->getScale());
      // The weights' zero point is passed along with the input's, so asymmetric weights are
      // possible with this kernel. As in the unsigned convolutions, the zero points move by 128.
      for (int32_t v : {-128 - S->getOffset(), -128 - W->getOffset(),
                        m.multiplier, m.shift, 128 + D->getOffset()}) {
        args.push_back(i32(v));
      }
      break;
    }
    case KernelKind::xa_nn_fully_connected_sym8sxasym8s_asym8s: {
      const auto m =
          outputMultiplier(S->getScale(), W->getScale(), D->getScale());
      // There is no argument for a weight zero point: the weights have to be symmetric, which
      // convertFullyConnected checks.
      for (int32_t v :
           {-S->getOffset(), m.multiplier, m.shift, D->getOffset()}) {
        args.push_back(i32(v));
      }
      break;
    }
    default:
      misPaired(FC->getKernelKind());
      return;
    }
    callKernel(std::string(FC->getKernelName()), args);
    return;
  }

  case Kinded::Kind::HIFIMaxPoolInstKind:
  case Kinded::Kind::HIFIAvgPoolInstKind: {
    // Both pool instructions keep the result, the input and the scratch memory as operands 0, 1
    // and 2, which lets the shared code fetch them by position.
    const Value *dest = I->getOperand(0).first, *src = I->getOperand(1).first,
                *scratch = I->getOperand(2).first;
    std::string name;
    KernelKind kind;
    llvm::ArrayRef<unsigned> kernels, strides, pads;
    if (auto *P = llvm::dyn_cast<HIFIMaxPoolInst>(I)) {
      name = std::string(P->getKernelName());
      kind = KernelKind(P->getKernelKind());
      kernels = P->getKernels();
      strides = P->getStrides();
      pads = P->getPads();
    } else {
      auto *A = llvm::cast<HIFIAvgPoolInst>(I);
      name = std::string(A->getKernelName());
      kind = KernelKind(A->getKernelKind());
      kernels = A->getKernels();
      strides = A->getStrides();
      pads = A->getPads();
    }
    const bool isMax = llvm::isa<HIFIMaxPoolInst>(I);
    const KernelKind first =
        isMax ? KernelKind::xa_nn_maxpool_8 : KernelKind::xa_nn_avgpool_8;
    const KernelKind last = isMax ? KernelKind::xa_nn_maxpool_asym8u
                                  : KernelKind::xa_nn_avgpool_asym8u;
    // The range test holds only while KernelKind lists the max pool kernels without a gap from
    // xa_nn_maxpool_8 to xa_nn_maxpool_asym8u, and the average pool kernels likewise. A new kind
    // placed in between would be accepted here.
    if (kind < first || kind > last) {
      misPaired(unsigned(kind));
      return;
    }
    auto w = window(src, dest, kernels, strides, pads);
    callKernel(name, {addr(dest), addr(src), w.inH, w.inW, w.inC, w.kH, w.kW,
                      w.sW, w.sH, w.padL, w.padT, w.outH, w.outW, i32(0),
                      i32(0), addr(scratch)});
    return;
  }

  case Kinded::Kind::HIFISigmoidInstKind:
  case Kinded::Kind::HIFITanhInstKind:
  case Kinded::Kind::HIFISoftMaxInstKind: {
    const Value *dest = I->getOperand(0).first, *src = I->getOperand(1).first;
    std::string name;
    unsigned kind;
    // Each of the three operations has two kernels of its own. They share one signature, so a
    // sigmoid instruction that names a tanh kernel would run and give tanh values if it were not
    // refused below.
    KernelKind fixed, floating;
    if (auto *S = llvm::dyn_cast<HIFISigmoidInst>(I)) {
      name = std::string(S->getKernelName());
      kind = S->getKernelKind();
      fixed = KernelKind::xa_nn_vec_sigmoid_32_32;
      floating = KernelKind::xa_nn_vec_sigmoid_f32_f32;
    } else if (auto *T = llvm::dyn_cast<HIFITanhInst>(I)) {
      name = std::string(T->getKernelName());
      kind = T->getKernelKind();
      fixed = KernelKind::xa_nn_vec_tanh_32_32;
      floating = KernelKind::xa_nn_vec_tanh_f32_f32;
    } else {
      auto *M = llvm::cast<HIFISoftMaxInst>(I);
      name = std::string(M->getKernelName());
      kind = M->getKernelKind();
      fixed = KernelKind::xa_nn_vec_softmax_32_32;
      floating = KernelKind::xa_nn_vec_softmax_f32_f32;
    }
    if (kind != unsigned(fixed) && kind != unsigned(floating)) {
      misPaired(kind);
      return;
    }
    // The kernel sees one flat vector. A softmax is therefore normalized over all elements at
    // once, which is why tryHiFiRules takes only one-dimensional softmax results.
    callKernel(name, {addr(dest), addr(src), i32(elementCount(dest))});
    return;
  }

  case Kinded::Kind::HIFIAddInstKind:
  case Kinded::Kind::HIFIMulInstKind:
  case Kinded::Kind::HIFISubInstKind:
  case Kinded::Kind::HIFIDivInstKind: {
    const Value *dest = I->getOperand(0).first, *lhs = I->getOperand(1).first,
                *rhs = I->getOperand(2).first;
    std::string name;
    unsigned kind;
    // The single kernel accepted for the operation. All four have the same arguments, so only this
    // comparison keeps, say, a subtraction from being run as an addition.
    KernelKind own;
    if (auto *A = llvm::dyn_cast<HIFIAddInst>(I)) {
      name = std::string(A->getKernelName());
      kind = A->getKernelKind();
      own = KernelKind::xa_nn_elm_add_f32xf32_f32;
    } else if (auto *M = llvm::dyn_cast<HIFIMulInst>(I)) {
      name = std::string(M->getKernelName());
      kind = M->getKernelKind();
      own = KernelKind::xa_nn_elm_mul_f32xf32_f32;
    } else if (auto *S = llvm::dyn_cast<HIFISubInst>(I)) {
      name = std::string(S->getKernelName());
      kind = S->getKernelKind();
      own = KernelKind::xa_nn_elm_sub_f32xf32_f32;
    } else {
      auto *D = llvm::cast<HIFIDivInst>(I);
      name = std::string(D->getKernelName());
      kind = D->getKernelKind();
      own = KernelKind::xa_nn_elm_div_f32xf32_f32;
    }
    if (kind != unsigned(own)) {
      misPaired(kind);
      return;
    }
    // The result's element count applies to both operands: nothing is broadcast in this call.
    callKernel(name, {addr(dest), addr(lhs), addr(rhs),
                      i32(elementCount(dest))});
    return;
  }

  case Kinded::Kind::HIFIReluInstKind: {
    auto *R = llvm::cast<HIFIReluInst>(I);
    const Value *dest = R->getDest(), *src = R->getSrc();
    const Type *S = src->getType();
    llvm::Value *n = i32(elementCount(dest));
    const std::string name(R->getKernelName());
    switch (KernelKind(R->getKernelKind())) {
    // No bound is passed, so the floor is the stored value 0. That is the real 0 only for data
    // whose zero point is 0, the case in which convertRelu picks the 8-bit and 16-bit kernels.
    case KernelKind::xa_nn_vec_relu_std_f32_f32:
    case KernelKind::xa_nn_vec_relu_std_16_16:
    case KernelKind::xa_nn_vec_relu_std_8_8:
      callKernel(name, {addr(dest), addr(src), n});
      return;
    // The real 0 is stored as the input's zero point, which becomes the lower bound; 127 is the
    // top of the int8 range and cuts nothing off. With an offset of -20 the data are clamped to
    // [-20, 127].
    case KernelKind::xa_nn_vec_activation_min_max_8_8:
      callKernel(name, {addr(dest), addr(src), i32(q8(0.0f, S)), i32(127), n});
      return;
    case KernelKind::xa_nn_vec_activation_min_max_16_16:
      callKernel(name,
                 {addr(dest), addr(src), i32(q16(0.0f, S)), i32(32767), n});
      return;
    default:
      misPaired(R->getKernelKind());
      return;
    }
  }

  case Kinded::Kind::HIFIClipInstKind: {
    auto *C = llvm::cast<HIFIClipInst>(I);
    const Value *dest = C->getDest(), *src = C->getSrc();
    const Type *S = src->getType();
    llvm::Value *n = i32(elementCount(dest));
    const std::string name(C->getKernelName());
    const float lo = C->getMin(), hi = C->getMax();
    switch (KernelKind(C->getKernelKind())) {
    case KernelKind::xa_nn_vec_activation_min_max_8_8:
      // Both bounds are quantized with the input's type, because the clamp works on the input's
      // stored values and a separate node rescales the result.
      callKernel(name, {addr(dest), addr(src), i32(q8(lo, S)), i32(q8(hi, S)),
                        n});
      return;
    case KernelKind::xa_nn_vec_activation_min_max_16_16:
      callKernel(name, {addr(dest), addr(src), i32(q16(lo, S)),
                        i32(q16(hi, S)), n});
      return;
    case KernelKind::xa_nn_vec_activation_min_max_f32_f32:
      callKernel(name, {addr(dest), addr(src), emitConstF32(builder, lo),
                        emitConstF32(builder, hi), n});
      return;
    // The thresholds of these two are of the data's own width.
    case KernelKind::xa_nn_vec_relu_8_8:
      // Only the upper threshold is passed and the floor is the kernel's own 0. convertClip
      // chooses these kernels for a minimum of 0 and zero points of 0.
      callKernel(name, {addr(dest), addr(src),
                        emitConstI8(builder, int8_t(q8(hi, S))), n});
      return;
    case KernelKind::xa_nn_vec_relu_16_16:
      callKernel(name, {addr(dest), addr(src),
                        emitConstI16(builder, int16_t(q16(hi, S))), n});
      return;
    case KernelKind::xa_nn_vec_relu_f32_f32:
      callKernel(name, {addr(dest), addr(src), emitConstF32(builder, hi), n});
      return;
    case KernelKind::xa_nn_vec_relu1_f32_f32:
    case KernelKind::xa_nn_vec_relu6_f32_f32:
      // The upper limits, 1 and 6, are built into these kernels; convertClip selects them only
      // when the node's maximum equals the limit.
      callKernel(name, {addr(dest), addr(src), n});
      return;
    default:
      misPaired(C->getKernelKind());
      return;
    }
  }

  case Kinded::Kind::HIFIInt8toUInt8InstKind:
  case Kinded::Kind::HIFIUInt8toInt8InstKind: {
    const Value *dest = I->getOperand(0).first, *src = I->getOperand(1).first;
    const char *callee = llvm::isa<HIFIInt8toUInt8Inst>(I)
                             ? "xa_nn_int8_to_uint8"
                             : "xa_nn_uint8_to_int8";
    // One byte is converted for each element of the result. These calls stand on either side of an
    // unsigned 8-bit convolution, which reads and writes re-encoded data.
    createUncheckedCall(builder, getFunction(callee),
                        {addr(dest), addr(src), i32(elementCount(dest))});
    return;
  }

  case Kinded::Kind::HIFIResizeNearestInstKind: {
    auto *R = llvm::cast<HIFIResizeNearestInst>(I);
    const Value *dest = R->getDest(), *src = R->getSrc();
    llvm::ArrayRef<float> scale = R->getScale();
    // The kernels resize by whole factors; another factor would resize to
    // a size other than the destination's.
    if (!hifi::isSupportedResizeScale(scale)) {
      reportError("HiFi nearest resize by other than whole height and width "
                  "factors");
      return;
    }
    // Entries 1 and 2 of the scale are the height and width factors of NHWC data; the other two
    // are not passed. The element type of the source goes into the function lookup, and the
    // dimensions of both values are passed in full.
    createCheckedCall(
        builder, getFunction("hifi_resizenearest", src->getElementType()),
        {addr(dest), addr(src), emitConstF32(builder, std::trunc(scale[1])),
         emitConstF32(builder, std::trunc(scale[2])),
         emitValueDims(builder, src), emitValueDims(builder, dest)});
    return;
  }

  // An instruction of another kind emits no call and reports no error here.
  default:
    return;
  }
}

} // namespace tarq
