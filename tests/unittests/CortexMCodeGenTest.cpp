// Code generation of the Cortex-M and CMSIS instructions on the host: small
// quantized (and float) networks rewritten under "use-cmsis", compiled for
// the host with the kernels' host build, run, and compared with the
// interpreter; the kernel each one calls, the scalars the code generator
// computes, the objects a bundle lists and the placement into tightly
// coupled memory.

#include "InputTestSupport.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/CPU/CortexMTransforms.h"
#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/IR/InstIterator.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Operator.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/SourceMgr.h"

#include <cctype>
#include <functional>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

/// Fills \p C's payload with a fixed pattern of its element kind.
void fillPattern(Tensor &T, unsigned seed) {
  // Each seed starts its own sequence, and unsigned arithmetic wraps by definition, so one seed
  // yields the same values on each call. runNet relies on this: the interpreter and the CPU
  // backend get identical inputs and constants although the network is built anew for each.
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    // The low bits of a generator modulo a power of two repeat after a few steps (the lowest
    // merely alternates), so they are dropped before the cases below take a mask or a remainder.
    return s >> 9;
  };
  switch (T.getElementType()) {
  case ElemKind::Int8QTy: {
    auto H = T.getHandle<int8_t>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = int8_t(next() & 0xFF);
    }
    break;
  }
  case ElemKind::Int32QTy: {
    auto H = T.getHandle<int32_t>();
    for (size_t i = 0; i < H.size(); ++i) {
      // The remainder lies in 0 to 2000, so the values span -1000 to 1000.
      H.raw(i) = int32_t(next() % 2001) - 1000;
    }
    break;
  }
  case ElemKind::FloatTy: {
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      // Multiples of 1/64 from -2 to 1.984375, which a float holds exactly.
      H.raw(i) = float(int(next() % 256) - 128) / 64.0f;
    }
    break;
  }
  default:
    // FAIL returns from this function alone: the test is marked as failed, but the caller goes on
    // with a tensor that was not filled.
    FAIL() << "no pattern for " << T.getType().toString();
  }
}

/// A network of one input "x" and one output "out".
using Builder = std::function<void(Module &, Function *, Placeholder *)>;

// One row of the table: an input type, a builder for the rest of the network, and what the run
// must show. inScale and inOffset are not read for a float input, so the float rows give 0 for
// both.
struct NetCase {
  const char *what;
  ElemKind kind;
  std::vector<dim_t> inDims;
  float inScale;
  int32_t inOffset;
  // The builder must save its result under the name "out", which runNet looks up. Constants named
  // "w" or "b" are filled by runNet afterwards; a constant of another name keeps what the builder
  // stores in it.
  Builder build;
  /// The kernel the generated code calls.
  const char *callee;
  /// The largest difference from the interpreter in stored int8 steps.
  double bound;
};

Placeholder *makeInput(Module &M, const NetCase &c) {
  return c.kind == ElemKind::FloatTy
             ? M.createPlaceholder(ElemKind::FloatTy, c.inDims, "x", false)
             : M.createPlaceholder(c.kind, c.inDims, c.inScale, c.inOffset,
                                   "x", false);
}

/// The result of \p c on \p B, and the module text the CPU backend made.
Tensor runNet(Backend &B, const NetCase &c, std::string *module = nullptr) {
  // Each call builds a module of its own, so rewrites made for one backend cannot reach the
  // network that the other one runs.
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = makeInput(M, c);
  c.build(M, F, x);
  // Constants get fixed values before any rewrite reads them.
  unsigned seed = 7;
  for (Constant *C : M.getConstants()) {
    // The scales and offsets of a channelwise convolution ("fs", "fo", "bs", "bo") are left alone
    // here: their builder has set them, and fillPattern has no case for the Int32ITy offsets.
    const llvm::StringRef name = Module::getPrefix(C->getName());
    if (name == "w" || name == "b") {
      fillPattern(C->getPayloadMutable(), seed++);
    }
  }
  PlaceholderBindings bindings;
  fillPattern(*bindings.allocate(x), 1);
  Placeholder *out = M.getPlaceholderByNameSlow("out");
  bindings.allocate(out);
  auto compiled = compileFunction(B, F);
  // A fatal assertion needs a function that returns void, so this check is a non-fatal one and the
  // early return below ends the run with an empty tensor.
  EXPECT_TRUE(bool(compiled)) << messageOf(compiled.takeError());
  if (!compiled) {
    return Tensor();
  }
  EXPECT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  // A caller that passes module promises that B is an InspectingCPUBackend, because the cast is
  // unchecked. The interpreter run leaves the pointer null.
  if (module) {
    *module = static_cast<InspectingCPUBackend &>(B).record->beforeOptimization;
  }
  // The bindings end with this function, so the result leaves as a copy of its own.
  return bindings.get(bindings.getPlaceholderByNameSlow("out"))->clone();
}

TypeRef i8(Module &M, llvm::ArrayRef<dim_t> dims, float scale, int32_t off) {
  return M.uniqueType(ElemKind::Int8QTy, dims, scale, off);
}

// The input's element type picks the form of the convolution: a float input ignores outScale,
// outOffset and fltOffset. outHW is not computed here, so a row must give the size that its other
// numbers imply: input 7, pad 1, kernel 3 and stride 2 give (7 + 2 - 3) / 2 + 1 = 4.
Builder conv(dim_t outC, dim_t outHW, unsigned k, unsigned stride,
             unsigned pad, unsigned dilation, unsigned group, float outScale,
             int32_t outOffset, int32_t fltOffset) {
  // The arguments are captured by value because the builder is stored in the table and runs after
  // conv has returned.
  return [=](Module &M, Function *F, Placeholder *x) {
    const dim_t C = x->getOutput().dims()[3];
    const bool fl = x->getOutput().getElementType() == ElemKind::FloatTy;
    Constant *w, *b;
    TypeRef outTy;
    if (fl) {
      // The last filter dimension counts the input channels of one group: 5 channels in 5 groups
      // with a 3x3 kernel give a filter of {5, 3, 3, 1}.
      w = M.createConstant(ElemKind::FloatTy, {outC, k, k, C / group}, "w");
      b = M.createConstant(ElemKind::FloatTy, {outC}, "b");
      outTy = M.uniqueType(ElemKind::FloatTy, {1, outHW, outHW, outC});
    } else {
      w = M.createConstant(ElemKind::Int8QTy, {outC, k, k, C / group}, 0.02f,
                           fltOffset, "w");
      // The bias scale is the input scale times the filter scale, which is the scale of the
      // products the bias is added to: 0.05 * 0.02 = 0.001.
      b = M.createConstant(ElemKind::Int32QTy, {outC},
                           x->getOutput().getType()->getScale() * 0.02f, 0, "b");
      outTy = i8(M, {1, outHW, outHW, outC}, outScale, outOffset);
    }
    F->createSave("out", F->createConv("conv", x, w, b, outTy, {k, k},
                                       {stride, stride}, {pad, pad, pad, pad},
                                       group, {dilation, dilation}, NHWC));
  };
}

// Unlike conv, this gives each output channel a filter scale and a bias scale of its own. Stride
// and dilation stay 1, so outHW equals the input size for a 3x3 kernel of pad 1 and for a 1x1
// kernel of pad 0.
Builder cwqConv(dim_t outC, dim_t outHW, unsigned k, unsigned pad,
                unsigned group) {
  return [=](Module &M, Function *F, Placeholder *x) {
    const dim_t C = x->getOutput().dims()[3];
    const float sIn = x->getOutput().getType()->getScale();
    // The scale 1.0 and offset 0 in the types of the filter and the bias are not the ones that
    // count; the per-channel constants created below hold those.
    auto *w = M.createConstant(ElemKind::Int8QTy, {outC, k, k, C / group},
                               1.0f, 0, "w");
    auto *b = M.createConstant(ElemKind::Int32QTy, {outC}, 1.0f, 0, "b");
    auto *fs = M.createConstant(ElemKind::FloatTy, {outC}, "fs");
    auto *fo = M.createConstant(ElemKind::Int32ITy, {outC}, "fo");
    auto *bs = M.createConstant(ElemKind::FloatTy, {outC}, "bs");
    auto *bo = M.createConstant(ElemKind::Int32ITy, {outC}, "bo");
    // Offsets of 0 agree with the symmetric schema passed to the node below.
    fo->getPayloadMutable().zero();
    bo->getPayloadMutable().zero();
    for (dim_t o = 0; o < outC; ++o) {
      // The scales cycle through 0.01, 0.02 and 0.03, so neighbouring channels differ and a kernel
      // that used one channel's scale for another would give other results.
      const float s = 0.01f * float(1 + o % 3);
      fs->getPayloadMutable().getHandle<float>().raw(o) = s;
      // The rule of the plain convolution, applied per channel: for channel 1 and an input scale
      // of 0.05, the bias scale is 0.02 * 0.05 = 0.001.
      bs->getPayloadMutable().getHandle<float>().raw(o) = s * sIn;
    }
    F->createSave("out",
                  F->createChannelwiseQuantizedConv(
                      "cwq", x, w, b, fs, fo, bs, bo,
                      i8(M, {1, outHW, outHW, outC}, 0.25f, -3), {k, k},
                      {1, 1}, {pad, pad, pad, pad}, group, {1, 1}, false,
                      false, quantization::Schema::Symmetric,
                      ElemKind::Int8QTy, ElemKind::Int32QTy));
  };
}

// The callee column pins the choice of kernel as well as the numbers. The float 1x1 rows lie on
// both sides of a comparison of pixels with output channels: 2 x 2 = 4 pixels against 16 channels
// take v1, 4 x 4 = 16 pixels against 3 channels take v2.
const NetCase netCases[] = {
    {"int8 3x3 standard, pad 1, 3 channels", ElemKind::Int8QTy, {1, 6, 6, 3},
     0.05f, -7, conv(5, 6, 3, 1, 1, 1, 1, 0.1f, 4, 2),
     "libjit_arm_cm_conv2d_std_i8", 1},
    {"int8 3x3 standard of stride 2 over 8 channels", ElemKind::Int8QTy,
     {1, 7, 7, 8}, 0.03f, 5, conv(4, 4, 3, 2, 1, 1, 1, 0.08f, -10, 0),
     "libjit_arm_cm_conv2d_std_i8", 1},
    {"int8 3x3 standard of dilation 2", ElemKind::Int8QTy, {1, 8, 8, 4},
     0.04f, 0, conv(3, 8, 3, 1, 2, 2, 1, 0.1f, 0, -1),
     "libjit_arm_cm_conv2d_std_i8", 1},
    {"int8 1x1 with an input offset", ElemKind::Int8QTy, {1, 5, 5, 6}, 0.05f,
     -20, conv(4, 5, 1, 1, 0, 1, 1, 0.05f, 3, 1),
     "libjit_arm_cm_conv2d_1x1_i8", 1},
    {"int8 depthwise 3x3 of stride 2, 5 channels", ElemKind::Int8QTy,
     {1, 7, 7, 5}, 0.05f, 9, conv(5, 4, 3, 2, 1, 1, 5, 0.02f, -5, 3),
     "libjit_arm_cm_conv2d_dw_i8", 1},
    {"float 3x3 standard", ElemKind::FloatTy, {1, 5, 5, 3}, 0, 0,
     conv(4, 5, 3, 1, 1, 1, 1, 0, 0, 0), "libjit_arm_cm_conv2d_std_f", 0},
    {"float depthwise 3x3 (the filter read as [kH][kW][C])", ElemKind::FloatTy,
     {1, 5, 5, 6}, 0, 0, conv(6, 5, 3, 1, 1, 1, 6, 0, 0, 0),
     "libjit_arm_cm_conv2d_dw_f", 0},
    {"float 1x1 with fewer pixels than channels", ElemKind::FloatTy,
     {1, 2, 2, 8}, 0, 0, conv(16, 2, 1, 1, 0, 1, 1, 0, 0, 0),
     "libjit_arm_cm_conv2d_1x1_v1_f", 0},
    {"float 1x1 with more pixels than channels", ElemKind::FloatTy,
     {1, 4, 4, 8}, 0, 0, conv(3, 4, 1, 1, 0, 1, 1, 0, 0, 0),
     "libjit_arm_cm_conv2d_1x1_v2_f", 0},
    {"channelwise 3x3 standard", ElemKind::Int8QTy, {1, 5, 5, 4}, 0.05f, -2,
     cwqConv(6, 5, 3, 1, 1), "libjit_arm_cm_conv2d_cwq_std_i8", 1},
    {"channelwise depthwise", ElemKind::Int8QTy, {1, 5, 5, 6}, 0.05f, 3,
     cwqConv(6, 5, 3, 1, 6), "libjit_arm_cm_conv2d_cwq_dw_i8", 1},
    {"channelwise 1x1", ElemKind::Int8QTy, {1, 4, 4, 5}, 0.05f, -9,
     cwqConv(7, 4, 1, 0, 1), "libjit_arm_cm_conv2d_cwq_1x1_i8", 1},
    {"int8 fully-connected layer", ElemKind::Int8QTy, {3, 10}, 0.05f, -4,
     [](Module &M, Function *F, Placeholder *x) {
       // A fully-connected layer stores its weights as {inputs, outputs}, whereas the convolution
       // filters above put the outputs first. The expected callee is the 1x1 convolution, in which
       // the 3 rows act as 3 pixels of 10 channels each.
       auto *w = M.createConstant(ElemKind::Int8QTy, {10, 6}, 0.02f, 0, "w");
       auto *b = M.createConstant(ElemKind::Int32QTy, {6}, 0.001f, 0, "b");
       F->createSave("out", F->createFullyConnected("fc", x, w, b,
                                                    i8(M, {3, 6}, 0.05f, 2)));
     },
     "libjit_arm_cm_conv2d_1x1_i8", 1},
    {"float fully-connected layer", ElemKind::FloatTy, {2, 12}, 0, 0,
     [](Module &M, Function *F, Placeholder *x) {
       // Two rows against 5 outputs count as fewer pixels than channels, hence the v1 kernel.
       auto *w = M.createConstant(ElemKind::FloatTy, {12, 5}, "w");
       auto *b = M.createConstant(ElemKind::FloatTy, {5}, "b");
       F->createSave("out", F->createFullyConnected(
                                "fc", x, w, b,
                                M.uniqueType(ElemKind::FloatTy, {2, 5})));
     },
     "libjit_arm_cm_conv2d_1x1_v1_f", 0},
    {"int8 max pool 3x3 of stride 2 and pad 1 under offset 20",
     ElemKind::Int8QTy, {1, 7, 7, 5}, 0.1f, 20,
     [](Module &, Function *F, Placeholder *x) {
       // Padding must not take part in the maximum. Under offset 20 a stored 0 stands for (0 - 20)
       // * 0.1 = -2, so padding with stored zeros could win over real values below -2.
       F->createSave("out", F->createMaxPool("mp", x, 3, 2, 1,
                                             ElemKind::Int64ITy, NHWC)
                                ->getResult());
     },
     "libjit_arm_cm_maxpool_i8", 0},
    {"int8 addition of unequal scales", ElemKind::Int8QTy, {1, 4, 4, 3}, 0.1f,
     3,
     [](Module &M, Function *F, Placeholder *x) {
       // The network has one input, so the second operand is made from the same data by a rescale,
       // which gives the two sides of the addition different scales and offsets.
       auto *r = F->createRescaleQuantized("r", x, i8(M, {1, 4, 4, 3}, 0.07f, -5));
       F->createSave("out", F->createAdd("add", i8(M, {1, 4, 4, 3}, 0.15f, 1),
                                         x, r));
     },
     "libjit_arm_cm_add_i8", 1},
    {"int8 subtraction", ElemKind::Int8QTy, {1, 37}, 0.1f, -3,
     [](Module &M, Function *F, Placeholder *x) {
       auto *r = F->createRescaleQuantized("r", x, i8(M, {1, 37}, 0.12f, 7));
       // Subtraction is expected to call the addition kernel: the factor of the right operand is
       // negated, as the test of the scalars below shows with -16384.
       auto *s = F->createSub("sub", i8(M, {1, 37}, 0.15f, 0), r,
                              F->createRescaleQuantized("r2", x, i8(M, {1, 37}, 0.09f, -11)));
       F->createSave("out", s);
     },
     "libjit_arm_cm_add_i8", 1},
    {"q7 relu", ElemKind::Int8QTy, {1, 45}, 0.125f, 0,
     [](Module &M, Function *F, Placeholder *x) {
       // With offset 0 on both sides the real 0 is the stored 0, so the activation is a maximum
       // with 0 on the stored bytes. 45 is not a multiple of four, so a loop over groups of four
       // leaves one element over.
       F->createSave("out", F->createRELU("relu", x, i8(M, {1, 45}, 0.125f, 0)));
     },
     "libjit_arm_cm7_relu_q7", 0},
    {"q7 clip", ElemKind::Int8QTy, {1, 45}, 0.0625f, 0,
     [](Module &M, Function *F, Placeholder *x) {
       // The bounds are exact in stored steps: -2 / 0.0625 = -32 and 3 / 0.0625 = 48.
       F->createSave("out", F->createClip("clip", x, i8(M, {1, 45}, 0.0625f, 0),
                                          -2.0f, 3.0f));
     },
     "libjit_arm_cm7_clip_q7", 0},
    {"q7 rescale by a power of two", ElemKind::Int8QTy, {1, 45}, 0.25f, 0,
     [](Module &M, Function *F, Placeholder *x) {
       // The ratio 0.25 / 1.0 is 2 to the power -2, so the rescale can be done as a shift by two
       // bits.
       F->createSave("out", F->createRescaleQuantized("rs", x,
                                                      i8(M, {1, 45}, 1.0f, 0)));
     },
     "libjit_arm_cm7_rescale_q7", 1},
};

class CortexMNetworks : public ::testing::TestWithParam<NetCase> {};

TEST_P(CortexMNetworks, CallTheirKernelAndAgreeWithTheInterpreter) {
  const NetCase &c = GetParam();
  std::unique_ptr<Backend> interpreter = createBackend("Interpreter");
  ASSERT_TRUE(interpreter);
  // The reference is computed before "use-cmsis" is set, so the option cannot affect it.
  const Tensor want = runNet(*interpreter, c);
  ScopedOption cmsis("use-cmsis", "true");
  InspectingCPUBackend cpu;
  std::string module;
  const Tensor got = runNet(cpu, c, &module);
  // The search runs on the text from before optimization, since inlining could remove the call.
  // The opening parenthesis ends the name, so a kernel whose name merely begins with this one does
  // not match.
  EXPECT_NE(module.find(std::string("call void @") + c.callee + "("),
            std::string::npos)
      << definitionOf(module, "@main");
  // Float sums in another order: a relative 1e-5 and an absolute 1e-5.
  EXPECT_TRUE(sameValues(got, want, c.bound, [](double v) {
    // For an expected 2 this allows 3e-5. The absolute part is for results near 0, where the
    // relative part alone would ask for almost equal bits.
    return 1e-5 + 1e-5 * std::fabs(v);
  }));
}

// gtest takes letters, digits and underscores in the name of a parameterized test and needs each
// name to be unique. A run of other characters becomes one underscore: "int8 3x3 standard, pad 1,
// 3 channels" gives "int8_3x3_standard_pad_1_3_channels". Two rows that differ in punctuation
// alone would clash.
std::string netName(const ::testing::TestParamInfo<NetCase> &info) {
  std::string name;
  for (const char *p = info.param.what; *p; ++p) {
    // isalnum is undefined for a negative char, hence the cast.
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  // A description that ends in punctuation, such as the one ending in "[C])", leaves an underscore
  // to remove.
  while (!name.empty() && name.back() == '_') {
    name.pop_back();
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, CortexMNetworks, ::testing::ValuesIn(netCases),
                         netName);

/// The text of the main function of \p F compiled with "use-cmsis".
std::string mainOf(Function *F) {
  ScopedOption cmsis("use-cmsis", "true");
  InspectingCPUBackend cpu;
  auto compiled = compileFunction(cpu, F);
  if (!compiled) {
    ERR_TO_VOID(compiled.takeError(), false);
  }
  // Taken before optimization, so the calls still have the arguments that the code generator
  // wrote; the tests search for those as text.
  return definitionOf(cpu.record->beforeOptimization, "@main");
}

TEST(CortexMCodeGen, ScalarsOfAdditionsClipsAndRescales) {
  struct Case {
    const char *what;
    std::function<void(Module &, Function *)> build;
    // The tail of the call's argument list. The closing parenthesis ties the numbers to the last
    // arguments.
    const char *call;
  };
  // The first number is the element count. An addition passes operand scale over result scale in
  // Q14: 0.5 / 0.5 = 1 becomes 1 * 2^14 = 16384, and a subtraction negates the second factor. A
  // rescale passes the exponent of its power of two: 0.25 / 1 gives -2, and 2 / 0.5 = 4 gives 2.
  const Case cases[] = {
      {"an addition of equal scales and offsets 0",
       [](Module &M, Function *F) {
         auto *a = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.5f, 0, "a",
                                       false);
         auto *b = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.5f, 0, "b",
                                       false);
         F->createSave("out", F->createAdd("add", a->getOutput().getType(), a, b));
       },
       "i32 8, i32 16384, i32 16384, i32 0)"},
      {"a subtraction of equal scales and offsets 0",
       [](Module &M, Function *F) {
         auto *a = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.5f, 0, "a",
                                       false);
         auto *b = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.5f, 0, "b",
                                       false);
         F->createSave("out", F->createSub("sub", a->getOutput().getType(), a, b));
       },
       "i32 8, i32 16384, i32 -16384, i32 0)"},
      {"a rescale from 0.25 to 1",
       [](Module &M, Function *F) {
         auto *a = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.25f, 0, "a",
                                       false);
         F->createSave("out", F->createRescaleQuantized(
                                  "rs", a, i8(M, {8}, 1.0f, 0)));
       },
       "i32 8, i32 -2)"},
      {"a rescale from 2 to 0.5",
       [](Module &M, Function *F) {
         auto *a = M.createPlaceholder(ElemKind::Int8QTy, {8}, 2.0f, 0, "a",
                                       false);
         F->createSave("out", F->createRescaleQuantized(
                                  "rs", a, i8(M, {8}, 0.5f, 0)));
       },
       "i32 8, i32 2)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, F);
    const std::string main = mainOf(F);
    EXPECT_NE(main.find(c.call), std::string::npos) << main;
  }
}

TEST(CortexMCodeGen, ClipBoundsAreQuantizedWithTheResultType) {
  // Min 0 and max 6 on scale 0.05, offset -128: -128 and -8. The clip is
  // built directly, as no rewrite makes one of a non-zero offset.
  Module M;
  Function *F = M.createFunction("f");
  auto *a =
      M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.05f, -128, "a", false);
  // The node carries its bounds as floats, which leaves their quantization to the code generator:
  // 6 / 0.05 = 120, and 120 - 128 = -8. Bounds computed without the offset would appear as 0 and
  // 120.
  auto *clip = F->addNode(new CMSISClipNode("clip", a->getOutput().getType(), a, 0.0f,
                                            6.0f, 3, "arm_cm7_clip_q7"));
  F->createSave("out", clip);
  ScopedOption cmsis("use-cmsis", "true");
  InspectingCPUBackend cpu;
  CompilationContext cctx;
  auto compiled = cpu.compile(F, cctx.backendOptions);
  ASSERT_TRUE(bool(compiled)) << messageOf(compiled.takeError());
  const std::string main =
      definitionOf(cpu.record->beforeOptimization, "@main");
  EXPECT_NE(main.find("i32 8, i32 -128, i32 -8)"), std::string::npos) << main;
}

/// An int8 network of two standard convolutions and a max pool.
void twoConvsAndAPool(Module &M, Function *F) {
  // The three nodes need kernels from the same object, so an object that was listed once per call
  // would show up as a duplicate. The weights are zero because the network is compiled but never
  // run.
  auto *x =
      M.createPlaceholder(ElemKind::Int8QTy, {1, 6, 6, 4}, 0.1f, 0, "x", false);
  Node *y = x;
  // The result type equals the input type, {1, 6, 6, 4} at scale 0.1, so the second convolution
  // can take the first one's result through y.
  for (int i = 0; i < 2; ++i) {
    auto *w = M.createConstant(ElemKind::Int8QTy, {4, 3, 3, 4}, 0.1f, 0, "w");
    auto *b = M.createConstant(ElemKind::Int32QTy, {4}, 0.01f, 0, "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    y = F->createConv("conv", y, w, b, i8(M, {1, 6, 6, 4}, 0.1f, 0), {3, 3},
                      {1, 1}, {1, 1, 1, 1}, 1, {1, 1}, NHWC);
  }
  F->createSave("out", F->createMaxPool("mp", y, 2, 2, 0, ElemKind::Int64ITy,
                                        NHWC)
                           ->getResult());
}

// A bundle for a Cortex-M target lists the prebuilt object of its processor
// once, however many instructions call its kernels; a processor without one
// is an error of the compile. Code built for this machine (no target given)
// never takes an object of the processor that "mcpu" names.
TEST(CortexMCodeGen, BundlesListTheObjectOfTheProcessorOnce) {
  if (getLibjitArmBitcode().empty()) {
    GTEST_SKIP() << "this build has no kernel library for Arm targets";
  }
  struct Case {
    // An empty string leaves the option unset, which means a build for the host.
    const char *target;
    const char *mcpu;
    std::vector<std::string> objects;
    /// A part of the error message; empty for a bundle that is written.
    std::string error;
  };
  const char *arm = "thumbv7em-none-eabihf";
  const Case cases[] = {
      {arm, "cortex-m7", {"arm_cm7.o"}, ""},
      {arm, "cortex-m4", {"arm_cm4.o"}, ""},
      {arm, "cortex-m33", {"arm_cm33.o"}, ""},
      {arm, "cortex-a53", {}, "no prebuilt object for the processor "
                              "\"cortex-a53\""},
      {"", "cortex-m7", {}, "Cannot use -use-cmsis for the processor "
                            "\"cortex-m7\" (-mcpu): the code is built for " +
                            LLVMBackend::getHostTarget()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.mcpu);
    Module M;
    Function *F = M.createFunction("f");
    twoConvsAndAPool(M, F);
    ScopedOption cmsis("use-cmsis", "true");
    std::unique_ptr<ScopedOption> target;
    // The option is held by pointer so that it stays set until the end of the iteration; a plain
    // object declared in this block would end with the block.
    if (*c.target) {
      target = std::make_unique<ScopedOption>("target", c.target);
    }
    ScopedOption mcpu("mcpu", c.mcpu);
    InspectingCPUBackend cpu;
    std::vector<std::string> objects;
    // The list is read from the code generator while the bundle is being made. If the compile
    // fails before the hook runs, objects stays empty, as the rows with an error expect.
    cpu.beforeFinish = [&objects](LLVMIRGen &gen) {
      objects = gen.getBundleObjects();
    };
    testing_support::ScratchDir dir;
    CompilationContext cctx;
    // The bundle is saved only after a successful optimization, so message tells of the first step
    // that failed. For success messageOf gives an empty string.
    Error err = optimizeFunction(F, cpu, cctx);
    if (!err) {
      err = cpu.save(F, dir.path(""), "net", "net");
    }
    const std::string message = messageOf(std::move(err));
    if (!c.error.empty()) {
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, "") << message;
    }
    // Whole vectors are compared, so a second entry for the same object fails the test.
    EXPECT_EQ(objects, c.objects);
  }
}

// A Cortex-M convolution whose kernel is not one of its instruction's for
// its data (an unknown name, a float kernel on int8 data, a per-channel
// kernel on a plain convolution) is an error of the compile that names the
// instruction, not a convolution left uncomputed.
TEST(CortexMCodeGen, AKernelOfAnotherConvolutionIsAnError) {
  struct Case {
    ElemKind kind;
    const char *kernel;
  };
  const Case cases[] = {{ElemKind::Int8QTy, "arm_cm_conv2d_nope_i8"},
                        {ElemKind::Int8QTy, "arm_cm_conv2d_std_f"},
                        {ElemKind::FloatTy, "arm_cm_conv2d_dw_i8"},
                        {ElemKind::Int8QTy, "arm_cm_conv2d_cwq_std_i8"},
                        {ElemKind::Int8QTy, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kernel);
    Module M;
    Function *F = M.createFunction("f");
    const bool fl = c.kind == ElemKind::FloatTy;
    // For float data the kind and the scale are ignored, so one description of the shapes serves
    // both kinds of row.
    auto type = [&](ElemKind k, llvm::ArrayRef<dim_t> dims, float scale) {
      return fl ? M.uniqueType(ElemKind::FloatTy, dims)
                : M.uniqueType(k, dims, scale, 0);
    };
    auto *x = M.createPlaceholder(type(ElemKind::Int8QTy, {1, 4, 4, 2}, 0.5f),
                                  "x", false);
    Constant *w = M.createConstant(type(ElemKind::Int8QTy, {3, 1, 1, 2}, 0.25f),
                                   "w");
    Constant *b = M.createConstant(type(ElemKind::Int32QTy, {3}, 0.125f), "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    // The node is created directly so that it can carry a kernel name that does not fit its data.
    // Its own name, "cm", is the one the error has to report.
    auto *N = F->addNode(new ARMCMConvolutionNode(
        "cm", type(ElemKind::Int8QTy, {1, 4, 4, 3}, 0.5f), x, w, b, {1, 1},
        {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 0, c.kernel, -1e30f, 1e30f));
    F->createSave("out", N);
    CPUBackend cpu;
    auto compiled = compileFunction(cpu, F);
    ASSERT_FALSE(bool(compiled));
    const std::string message = messageOf(compiled.takeError());
    EXPECT_NE(message.find(std::string("The Cortex-M kernel \"") + c.kernel +
                           "\" is not a kernel of this instruction"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("instruction 'cm'"), std::string::npos) << message;
  }
}

TEST(CortexMCodeGen, TheRegistryHoldsAnObjectForEachProcessor) {
  CPUBackend cpu;
  const auto objects = cpu.getObjectBuffers();
  // The count is a fatal check because the loops below index objects by position. The order is
  // part of the expectation too, as names is compared entry by entry.
  ASSERT_EQ(objects.size(), 3u);
  const char *names[] = {"arm_cm7.o", "arm_cm4.o", "arm_cm33.o"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i].getBufferIdentifier(), names[i]);
    llvm::StringRef bytes = objects[i].getBuffer();
    // An ELF32 header is 52 bytes long, so the reads below stay inside the buffer. Byte 18 is the
    // low byte of the machine field. The magic is written as two literals because the E after \x7f
    // would otherwise be read as one more hex digit of the escape.
    ASSERT_GT(bytes.size(), 52u);
    // ELF32, little-endian, machine 40 (Arm).
    EXPECT_TRUE(bytes.startswith("\x7f" "ELF\x01\x01"));
    EXPECT_EQ(uint8_t(bytes[18]), 40u);
  }
  // Three builds, for three processors (their build attributes name
  // them): the M33 has no double-precision unit, so its object is no copy
  // of the M7's.
  for (size_t i = 0; i < 3; ++i) {
    // "arm_cm33.o" loses "arm_cm" in front and ".o" at the end, which leaves "33".
    const std::string cpu = llvm::StringRef(names[i]).drop_front(6).drop_back(2).str();
    // The zero byte is part of the search, so the processor's name has to end there and is not
    // found as the beginning of a longer one.
    EXPECT_NE(objects[i].getBuffer().find("cortex-m" + cpu + '\0'),
              llvm::StringRef::npos)
        << names[i];
  }
  EXPECT_NE(objects[0].getBuffer(), objects[2].getBuffer());
  EXPECT_NE(objects[0].getBuffer(), objects[1].getBuffer());
}

TEST(CortexMCodeGen, BuffersGoToTheFirstTCMWithRoomAlignedToFourBytes) {
  // A standard int8 convolution: filter 16 x 3 x 3 x 85 = 12240 bytes,
  // scratch 4 x 3 x 3 x 85 = 3060, bias 64. With TCMs of 16 KB and 4 KB the
  // filter goes to TCM 0 at 0; TCM 0 has 4144 bytes left, so the scratch
  // and the bias follow it there.
  struct Case {
    // Each entry is given as one more "tcm-size" option, and the entries together describe the
    // memories in order, TCM 0 first.
    std::vector<const char *> sizes;
    // The filter and the bias are constants that have to be copied in, while the scratch has no
    // contents to copy. With 4096 bytes the filter stays where it is and the bias makes the one
    // copy.
    size_t copies;
    std::vector<const char *> offsets;
  };
  const Case cases[] = {
      // Filter at 0, scratch at 12240, bias at 12240 + 3060 = 15300 in
      // TCM 0 (both multiples of 4: no padding).
      {{"16384", "4096"}, 2, {"12240", "15300"}},
      // A first TCM too small for the filter: the filter stays, the
      // scratch and the bias go to TCM 0 at 0 and 3060.
      {{"4096"}, 1, {"3060"}},
      // A TCM of exactly the three buffers holds them all: no block is
      // rounded up.
      {{"15364"}, 2, {"12240", "15300"}},
      {{}, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sizes.size());
    // The options have to stay set until mainOf has compiled the function, so they live as long as
    // the iteration.
    std::vector<std::unique_ptr<ScopedOption>> options;
    for (const char *size : c.sizes) {
      options.push_back(std::make_unique<ScopedOption>("tcm-size", size));
    }
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 4, 4, 85}, 0.1f, 0,
                                  "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {16, 3, 3, 85}, 0.1f, 0, "w");
    auto *b = M.createConstant(ElemKind::Int32QTy, {16}, 0.01f, 0, "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    F->createSave("out", F->createConv("conv", x, w, b,
                                       i8(M, {1, 4, 4, 16}, 0.1f, 0), {3, 3},
                                       {1, 1}, {1, 1, 1, 1}, 1, {1, 1}, NHWC));
    const std::string main = mainOf(F);
    ASSERT_NE(main.find("@libjit_arm_cm_conv2d_std_i8("), std::string::npos)
        << main;
    EXPECT_EQ(countOf(main, "@llvm.memcpy"), c.copies) << main;
    // The comma in front and the line end behind enclose the number, so 3060 is not found inside a
    // longer number and has to be the last operand of its line.
    for (const char *offset : c.offsets) {
      EXPECT_NE(main.find(std::string(", ") + offset + "\n"), std::string::npos)
          << offset << "\n"
          << main;
    }
  }
}

} // namespace

namespace {

TEST(CortexMCodeGen, FloatOneByOneKernelsTakeTheirLoopOrderAndGroup) {
  struct Case {
    std::vector<dim_t> in;
    dim_t outC;
    const char *call;
    /// Copies into a TCM of 2 MB: the input, and the filter only when the
    /// kernel reads it for more than one pixel.
    size_t copies;
  };
  const Case cases[] = {
      // lhsRows 1 < 1000: v1, group min((16384 / 256) >> 2, 1) = 1.
      {{1, 1, 1, 256}, 1000,
       "@libjit_arm_cm_conv2d_1x1_v1_f(float* %", 1},
      // lhsRows 196 >= 64: v2, group min((16384 / 1024) >> 2, 64) = 4.
      {{1, 14, 14, 1024}, 64, "@libjit_arm_cm_conv2d_1x1_v2_f(float* %", 2},
  };
  // Paired with cases by index: pixels, output channels, input channels, group. In the first row
  // (16384 / 256) >> 2 = 16 is limited to 1 by the single pixel. The type that follows makes the
  // group the last integer before the float arguments.
  const char *args[] = {"i32 1, i32 1000, i32 256, i32 1, float",
                        "i32 196, i32 64, i32 1024, i32 4, float"};
  for (size_t i = 0; i < 2; ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.call);
    // There is room for everything: the first filter has 1000 * 256 * 4 = 1024000 bytes, so its
    // missing copy comes from the single pixel and not from a full memory. In the second row the
    // input of 802816 bytes and the filter of 262144 fit together.
    ScopedOption tcm("tcm-size", "2097152");
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, c.in, "x", false);
    auto *w = M.createConstant(ElemKind::FloatTy, {c.outC, 1, 1, c.in[3]}, "w");
    auto *b = M.createConstant(ElemKind::FloatTy, {c.outC}, "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    F->createSave("out",
                  F->createConv("conv", x, w, b,
                                M.uniqueType(ElemKind::FloatTy,
                                             {1, c.in[1], c.in[2], c.outC}),
                                {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC));
    const std::string main = mainOf(F);
    EXPECT_NE(main.find(c.call), std::string::npos) << main;
    EXPECT_NE(main.find(args[i]), std::string::npos) << main;
    EXPECT_EQ(countOf(main, "@llvm.memcpy"), c.copies) << main;
  }
}

TEST(CortexMCodeGen, TheArmKernelLibraryIsBuiltForItsTarget) {
  const llvm::StringRef bitcode = getLibjitArmBitcode();
  if (bitcode.empty()) {
    GTEST_SKIP() << "this build has no Arm C library headers";
  }
  // The context is declared before the module because it must outlive it.
  llvm::LLVMContext ctx;
  llvm::SMDiagnostic diag;
  auto module =
      llvm::parseIR(llvm::MemoryBufferRef(bitcode, "libjit_arm.bc"), diag, ctx);
  ASSERT_TRUE(module);
  EXPECT_TRUE(llvm::StringRef(module->getTargetTriple()).startswith("thumbv7em"));
  // A 32-bit size_t and int: the host's 64-bit size_t never reaches the
  // target.
  ASSERT_TRUE(module->getGlobalVariable("libjit_sizeTVar"));
  EXPECT_TRUE(module->getGlobalVariable("libjit_sizeTVar")
                  ->getValueType()
                  ->isIntegerTy(32));
  // newlib has no __assert_fail; the library calls its own hook.
  EXPECT_EQ(module->getFunction("__assert_fail"), nullptr);
  // The wrappers are defined, the kernels they call come from the
  // prebuilt object.
  llvm::Function *wrapper = module->getFunction("libjit_arm_cm_conv2d_std_i8");
  ASSERT_TRUE(wrapper);
  EXPECT_FALSE(wrapper->isDeclaration());
  llvm::Function *kernel = module->getFunction("arm_cm_conv2d_std_i8");
  ASSERT_TRUE(kernel);
  EXPECT_TRUE(kernel->isDeclaration());
  // The Cortex-M7 q7 kernels are the assembly forms.
  std::string text;
  // The stream may hold text back, so the result is read through os.str(), which flushes it. The
  // ssub8 searched for is the Arm instruction that subtracts four signed bytes at once.
  llvm::raw_string_ostream os(text);
  module->getFunction("libjit_arm_cm7_clip_q7")->print(os);
  EXPECT_NE(os.str().find("ssub8"), std::string::npos);
  // The quantize kernels divide by the scale, without the reciprocal
  // relaxation that the other kernels have (clang ignores its precise-float
  // pragma for this target).
  for (const char *name :
       {"libjit_element_quantize_kernel_i8", "libjit_element_quantize_kernel_i16",
        "libjit_element_quantize_kernel_i32", "libjit_requantize_i8"}) {
    SCOPED_TRACE(name);
    llvm::Function *F = module->getFunction(name);
    ASSERT_TRUE(F);
    unsigned divisions = 0;
    for (llvm::Instruction &I : llvm::instructions(F)) {
      // Fast-math flags belong to floating-point operators; asking another kind of instruction for
      // them would trip an assertion in LLVM.
      if (llvm::isa<llvm::FPMathOperator>(I)) {
        EXPECT_FALSE(I.hasAllowReciprocal()) << name;
        EXPECT_FALSE(I.hasAllowReassoc()) << name;
        EXPECT_FALSE(I.hasAllowContract()) << name;
      }
      // The comparison adds 1 for each division. A kernel that multiplied by a ready-made
      // reciprocal instead would end with a count of 0.
      divisions += I.getOpcode() == llvm::Instruction::FDiv;
    }
    EXPECT_EQ(divisions, 1u);
  }
}

} // namespace
