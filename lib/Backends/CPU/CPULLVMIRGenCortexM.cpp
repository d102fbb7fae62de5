// Code generation of the Cortex-M and CMSIS instructions: one call of a
// Cortex-M wrapper or a q7 kernel per instruction, its scalars computed
// here, and its weights and scratch placed in tightly coupled memory where
// there is room.

#include "tarq/Backends/CPU/CPULLVMIRGen.h"

#include "tarq/Backends/CPU/CortexMTransforms.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/IR/Constants.h"

#include <algorithm>
#include <cmath>

namespace tarq {

namespace {

// The size is narrowed to 32 bits; the results serve as byte counts for the placements in tightly
// coupled memory.
uint32_t bytesOf(const Value *v) {
  return uint32_t(v->getType()->getSizeInBytes());
}

// A dimension past the rank reads as 1, so a 2-D {4, 64} gives 4, 64, 1, 1 and a product of
// dimensions stays right for lower ranks.
int32_t dim32(const Value *v, size_t i) {
  const auto dims = v->dims();
  return i < dims.size() ? int32_t(dims[i]) : 1;
}

// An index past the end gives dflt. Strides and pads fall back to 0, while dilations must be read
// with a default of 1.
int32_t at(llvm::ArrayRef<unsigned> v, size_t i, unsigned dflt = 0) {
  return int32_t(i < v.size() ? v[i] : dflt);
}

/// The float 1x1 kernel, v1 or v2, and its group of rows that fills
/// 16 KB.
std::pair<const char *, int32_t> choose1x1F(int32_t lhsRows, int32_t rhsRows,
                                            int32_t numCols) {
  // The division gives rows per 16 KB of bytes and the shift by 2 turns that into rows of 4-byte
  // floats: with 64 columns, 16384 / 64 = 256, then 64 rows. The inner max avoids dividing by
  // zero, and the outer one keeps the group at one row or more once a row is longer than 4096
  // floats.
  const int32_t base =
      std::max<int32_t>(1, (16384 / std::max<int32_t>(1, numCols)) >> 2);
  // The side with fewer rows picks the kernel and caps the group, and a tie goes to v2. With 10
  // rows against 32 and 64 columns, the result is v1 with a group of min(64, 10) = 10.
  if (lhsRows < rhsRows) {
    return {"arm_cm_conv2d_1x1_v1_f", std::min(base, lhsRows)};
  }
  return {"arm_cm_conv2d_1x1_v2_f", std::min(base, rhsRows)};
}

/// Min / scale + offset rounded to even and saturated to int8.
int32_t quantizeBound(float v, const Type &T) {
  const float q = std::nearbyint(v / T.getScale() + float(T.getOffset()));
  // The negated test also catches NaN, which compares false with everything and so becomes -128.
  // Both limits are applied before the cast, because converting an out-of-range float to an
  // integer is undefined.
  if (!(q >= -128.0f)) {
    return -128;
  }
  return q > 127.0f ? 127 : int32_t(q);
}

} // namespace

// Works in two passes over the kind: the first switch rejects foreign kinds and sees to the kernel
// object, the second emits the call. True means the instruction was dealt with, even if only by
// reporting an error; false means its kind does not belong here.
bool CPULLVMIRGen::generateCortexMInstr(llvm::IRBuilder<> &builder,
                                        const Instruction *I) {
  using K = Kinded::Kind;
  const K kind = I->getKind();
  switch (kind) {
  case K::ARMCMConvolutionInstKind:
  case K::ARMCMCWQConvolutionInstKind:
  case K::ARMCMFullyConnectedInstKind:
  case K::ARMCMMaxPoolInstKind:
  case K::ARMCMAddInstKind:
  case K::ARMCMSubInstKind:
    // Only the Cortex-M kinds depend on the prebuilt object; the CMSIS kinds below pass without
    // this check.
    if (!hasARMCMKernels()) {
      reportError("The Cortex-M kernels of -use-cmsis have no prebuilt "
                  "object for the processor \"" + llvmCPU.getValue() +
                  "\" (-mcpu): they are built for cortex-m7, cortex-m4 and "
                  "cortex-m33");
      return true;
    }
    addARMCMObject();
    break;
  case K::CMSISReluInstKind:
  case K::CMSISClipInstKind:
  case K::CMSISRescaleInstKind:
    break;
  default:
    return false;
  }
  auto addr = [&](const Value *v) { return emitValueAddress(builder, v); };
  auto i32 = [&](int32_t v) { return emitConstI32(builder, v); };
  auto f32 = [&](float v) { return emitConstF32(builder, v); };
  auto call = [&](llvm::StringRef name,
                  llvm::ArrayRef<llvm::Value *> args) {
    createUncheckedCall(builder, getFunction(name.str()), args);
  };

  switch (kind) {
  case K::ARMCMConvolutionInstKind:
  case K::ARMCMCWQConvolutionInstKind: {
    const bool cwq = kind == K::ARMCMCWQConvolutionInstKind;
    // Both convolution classes keep their operands in the same order, so they are read by position
    // here, before the casts that fetch the class-specific attributes.
    const Value *dest = I->getOperand(0).first, *src = I->getOperand(1).first,
                *flt = I->getOperand(2).first, *bias = I->getOperand(3).first,
                *scr = I->getOperand(4).first;
    llvm::ArrayRef<unsigned> kernels, strides, dilations, pads;
    std::string name;
    float actMin = 0, actMax = 0;
    std::vector<float> scales;
    if (cwq) {
      auto *C = llvm::cast<ARMCMCWQConvolutionInst>(I);
      kernels = C->getKernels();
      strides = C->getStrides();
      dilations = C->getDilations();
      pads = C->getPads();
      name = C->getKernelName().str();
      for (float fs : C->getFilterScales()) {
        // One output multiplier per filter scale: a source scale of 0.5, a filter scale of 0.02
        // and a destination scale of 0.1 give 0.1.
        scales.push_back(src->getType()->getScale() * fs /
                         dest->getType()->getScale());
      }
    } else {
      auto *C = llvm::cast<ARMCMConvolutionInst>(I);
      kernels = C->getKernels();
      strides = C->getStrides();
      dilations = C->getDilations();
      pads = C->getPads();
      name = C->getKernelName().str();
      actMin = C->getActivationMin();
      actMax = C->getActivationMax();
    }
    // Has to follow the loop above, since the constant array is emitted from the finished vector.
    // It stays null for the other convolution, which passes a single scale instead.
    llvm::Value *scalesPtr = cwq ? emitConstFloatArray(builder, scales) : nullptr;
    // The allocators are local to this instruction and shared by its placement calls, so the order
    // of those calls decides which buffer gets the room first.
    std::vector<MemoryAllocator> tcm = tcmInit();
    llvm::Value *srcP = addr(src), *fltP = addr(flt), *biasP = addr(bias),
                *destP = addr(dest), *scrP = addr(scr);
    // Dimensions 1, 2 and 3 are taken as height, width and channels.
    const int32_t inpH = dim32(src, 1), inpW = dim32(src, 2),
                  inpC = dim32(src, 3), outH = dim32(dest, 1),
                  outW = dim32(dest, 2), outC = dim32(dest, 3);
    // Only the first two pads, top and left, are read; the standard and depthwise kernels also
    // receive the output height and width.
    const int32_t kH = at(kernels, 0), kW = at(kernels, 1),
                  sH = at(strides, 0), sW = at(strides, 1),
                  dH = at(dilations, 0, 1), dW = at(dilations, 1, 1),
                  pT = at(pads, 0), pL = at(pads, 1);
    const uint32_t scalesBytes = uint32_t(scales.size() * sizeof(float));
    const bool quant = src->getType()->isQuantizedType();
    auto window = [&]() -> std::vector<llvm::Value *> {
      return {i32(kH), i32(kW), i32(sH), i32(sW), i32(dH), i32(dW),
              i32(pT), i32(pL)};
    };
    auto join = [](std::vector<llvm::Value *> a,
                   std::vector<llvm::Value *> b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const bool is1x1 = name == "arm_cm_conv2d_1x1_i8" ||
                       name == "arm_cm_conv2d_1x1_f" ||
                       name == "arm_cm_conv2d_cwq_1x1_i8";
    const bool isDw = name == "arm_cm_conv2d_dw_i8" ||
                      name == "arm_cm_conv2d_dw_f" ||
                      name == "arm_cm_conv2d_cwq_dw_i8";
    const bool isStd = name == "arm_cm_conv2d_std_i8" ||
                       name == "arm_cm_conv2d_std_f" ||
                       name == "arm_cm_conv2d_cwq_std_i8";
    // The kernel must be one of this instruction's for the data it has:
    // another would leave the result uncomputed or read the data wrongly.
    const bool isCwqName = llvm::StringRef(name).contains("_cwq_");
    const bool isFloatName = llvm::StringRef(name).endswith("_f");
    // For the plain convolution the suffix must disagree with the quantized flag: a "_f" name on
    // quantized data makes both true and is refused, as is an "_i8" name on float data.
    if ((!is1x1 && !isDw && !isStd) || isCwqName != cwq ||
        (!cwq && isFloatName == quant)) {
      reportError("The Cortex-M kernel \"" + name +
                  "\" is not a kernel of this instruction");
      return true;
    }
    // A 1x1 convolution is treated as a matrix product: each spatial position is a left row, each
    // filter a right row, and the input channels are the columns. An 8 by 8 input has 64 left
    // rows.
    const int32_t lhsRows = inpH * inpW, rhsRows = dim32(flt, 0);
    const float outScale =
        quant ? src->getType()->getScale() * flt->getType()->getScale() /
                    dest->getType()->getScale()
              : 0.0f;
    if (is1x1) {
      srcP = tcmTryCopy(builder, tcm, bytesOf(src), srcP);
      // With a single left row each weight enters the product just once, so a copy of the filter
      // or the scales would cost as much reading as it could save.
      if (lhsRows >= 2) {
        fltP = tcmTryCopy(builder, tcm, bytesOf(flt), fltP);
        if (cwq) {
          scalesPtr = tcmTryCopy(builder, tcm, scalesBytes, scalesPtr);
        }
      }
      std::vector<llvm::Value *> args = {srcP,      fltP,          biasP,
                                         destP,     scrP,          i32(lhsRows),
                                         i32(rhsRows), i32(inpC)};
      // The three variants share the eight arguments above and differ only in the tail, whose
      // order must match the kernel called. The channel-wise one takes no filter offset.
      if (cwq) {
        args.push_back(i32(dest->getType()->getOffset()));
        args.push_back(scalesPtr);
        call(name, args);
      } else if (quant) {
        args.push_back(i32(flt->getType()->getOffset()));
        args.push_back(i32(dest->getType()->getOffset()));
        args.push_back(f32(outScale));
        call(name, args);
      } else {
        // The instruction's float name only selects this path; the function called is the v1 or v2
        // kernel chosen from the row counts.
        auto choice = choose1x1F(lhsRows, rhsRows, inpC);
        args.push_back(i32(choice.second));
        args.push_back(f32(actMin));
        args.push_back(f32(actMax));
        call(choice.first, args);
      }
      return true;
    }
    // Standard and depthwise: the filter, the scratch, the bias and the
    // scales, in that order; the float depthwise kernel has no scratch.
    fltP = tcmTryCopy(builder, tcm, bytesOf(flt), fltP);
    const bool dwFloat = isDw && !quant;
    if (!dwFloat) {
      // Scratch needs space but not its old contents, hence an allocation where the other buffers
      // are copied.
      scrP = tcmTryAlloc(builder, tcm, bytesOf(scr), scrP);
    }
    biasP = tcmTryCopy(builder, tcm, bytesOf(bias), biasP);
    if (cwq) {
      scalesPtr = tcmTryCopy(builder, tcm, scalesBytes, scalesPtr);
    }
    // The scratch pointer keeps its place in the list for the float depthwise kernel too, as the
    // plain address of the operand.
    std::vector<llvm::Value *> args = {srcP, fltP, biasP, destP, scrP,
                                       i32(inpH), i32(inpW), i32(inpC),
                                       i32(outH), i32(outW)};
    // The depthwise kernels take no output channel count, so this argument shifts the position of
    // all that follow.
    if (isStd) {
      args.push_back(i32(outC));
    }
    args = join(args, window());
    if (cwq) {
      args.push_back(i32(src->getType()->getOffset()));
      args.push_back(i32(dest->getType()->getOffset()));
      args.push_back(scalesPtr);
    } else if (quant) {
      // Unlike the 1x1 call, this one also passes the source offset, ahead of the filter and
      // destination offsets.
      args.push_back(i32(src->getType()->getOffset()));
      args.push_back(i32(flt->getType()->getOffset()));
      args.push_back(i32(dest->getType()->getOffset()));
      args.push_back(f32(outScale));
    } else {
      args.push_back(f32(actMin));
      args.push_back(f32(actMax));
    }
    call(name, args);
    return true;
  }
  // Reuses the 1x1 kernels, with the source rows on the left and the weight rows on the right. A
  // {4, 64} source and {10, 64} float weights select v1 with a group of 4.
  case K::ARMCMFullyConnectedInstKind: {
    auto *FC = llvm::cast<ARMCMFullyConnectedInst>(I);
    const Value *dest = FC->getDest(), *src = FC->getSrc(),
                *w = FC->getWeights(), *bias = FC->getBias();
    std::vector<MemoryAllocator> tcm = tcmInit();
    // The source is the one buffer placed in tightly coupled memory here; weights and bias are
    // passed at their own addresses.
    llvm::Value *srcP = tcmTryCopy(builder, tcm, bytesOf(src), addr(src));
    const int32_t lhsRows = dim32(src, 0), numCols = dim32(src, 1),
                  rhsRows = dim32(w, 0);
    // Fills the scratch position of the 1x1 argument list, so that the later arguments keep their
    // places.
    llvm::Value *null = llvm::ConstantPointerNull::get(builder.getInt8PtrTy());
    std::vector<llvm::Value *> args = {srcP,         addr(w),      addr(bias),
                                       addr(dest),   null,         i32(lhsRows),
                                       i32(rhsRows), i32(numCols)};
    if (src->getType()->isQuantizedType()) {
      args.push_back(i32(w->getType()->getOffset()));
      args.push_back(i32(dest->getType()->getOffset()));
      args.push_back(f32(src->getType()->getScale() * w->getType()->getScale() /
                         dest->getType()->getScale()));
      call("arm_cm_conv2d_1x1_i8", args);
    } else {
      auto choice = choose1x1F(lhsRows, rhsRows, numCols);
      args.push_back(i32(choice.second));
      args.push_back(f32(FC->getActivationMin()));
      args.push_back(f32(FC->getActivationMax()));
      call(choice.first, args);
    }
    return true;
  }
  case K::ARMCMMaxPoolInstKind: {
    auto *MP = llvm::cast<ARMCMMaxPoolInst>(I);
    const Value *dest = MP->getDest(), *src = MP->getSrc();
    std::vector<MemoryAllocator> tcm = tcmInit();
    // Only the scratch competes for tightly coupled memory; source and destination stay where they
    // are.
    llvm::Value *scrP = tcmTryAlloc(builder, tcm, bytesOf(MP->getScratch()),
                                    addr(MP->getScratch()));
    auto k = MP->getKernels(), s = MP->getStrides(), p = MP->getPads();
    call(MP->getKernelName(),
         {addr(src), addr(dest), scrP, i32(dim32(src, 1)), i32(dim32(src, 2)),
          i32(dim32(src, 3)), i32(dim32(dest, 1)), i32(dim32(dest, 2)),
          i32(at(k, 0)), i32(at(k, 1)), i32(at(s, 0)), i32(at(s, 1)),
          i32(at(p, 0)), i32(at(p, 1))});
    return true;
  }
  case K::ARMCMAddInstKind:
  case K::ARMCMSubInstKind: {
    const Value *dest = I->getOperand(0).first, *lhs = I->getOperand(1).first,
                *rhs = I->getOperand(2).first;
    // Addition and subtraction call the same kernel. The flag for subtraction goes into the
    // constants, so the difference between the two lies entirely in the scales and the offset
    // computed here.
    const ARMCMAddConstants c =
        getARMCMAddConstants(*lhs->getType(), *rhs->getType(),
                             *dest->getType(), kind == K::ARMCMSubInstKind);
    call("arm_cm_add_i8",
         {addr(lhs), addr(rhs), addr(dest),
          i32(int32_t(dest->getType()->size())), i32(int32_t(c.scaleLhs)),
          i32(int32_t(c.scaleRhs)), i32(int32_t(c.offsetEff))});
    return true;
  }
  case K::CMSISReluInstKind: {
    auto *R = llvm::cast<CMSISReluInst>(I);
    call(R->getKernelName(), {addr(R->getSrc()), addr(R->getDest()),
                              i32(int32_t(R->getSrc()->getType()->size()))});
    return true;
  }
  case K::CMSISClipInstKind: {
    auto *C = llvm::cast<CMSISClipInst>(I);
    // The bounds are quantized with the destination's scale and offset, not the source's. With
    // scale 0.05 and offset -128, a clip to 0..6 becomes -128..-8.
    const Type &D = *C->getDest()->getType();
    call(C->getKernelName(),
         {addr(C->getSrc()), addr(C->getDest()),
          i32(int32_t(C->getSrc()->getType()->size())),
          i32(quantizeBound(C->getMin(), D)),
          i32(quantizeBound(C->getMax(), D))});
    return true;
  }
  case K::CMSISRescaleInstKind: {
    auto *R = llvm::cast<CMSISRescaleInst>(I);
    // The kernel receives the ratio of source to destination scale as an integer shift rather than
    // a float multiplier, and no offsets are passed.
    const int32_t shift = quantization::getFloat2Exp(
        R->getSrc()->getType()->getScale() / R->getDest()->getType()->getScale());
    call(R->getKernelName(), {addr(R->getSrc()), addr(R->getDest()),
                              i32(int32_t(R->getSrc()->getType()->size())),
                              i32(shift)});
    return true;
  }
  // Kinds let through by the first switch have a case above, so a new kind must be added to both
  // switches; in the first alone it would end here as not handled.
  default:
    return false;
  }
}

} // namespace tarq
