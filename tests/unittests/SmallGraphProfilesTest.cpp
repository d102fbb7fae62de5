// A quantization profile records the values that the network computes: small
// graphs whose values are read directly and through reshapes after a
// consumer that may work in place (a squeeze-excite SiLU among them) are
// profiled on each backend, and every recorded [min, max] is compared with
// the range of the same node's value in a float run, without buffer sharing,
// of the profiled function with each profile replaced by a save of the
// profiled value.

#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/IROptimizer/IROptimizer.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Quantization.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using llvm_test::runOnce;

/// Fills \p T with a fixed sequence of values in [-1.5, 1.5].
void fill(Tensor &T, unsigned salt) {
  // The values depend only on the flat position and the salt, so the shape plays no part and a
  // repeated call gives the same data. A step of 0.7 radians changes the sign about every four or
  // five elements, so a tensor of a dozen elements holds both negative and positive values and its
  // min and max lie well apart.
  auto H = T.getHandle<float>();
  for (size_t i = 0; i < H.size(); ++i) {
    H.raw(i) = 1.5f * std::sin(0.7f * float(i) + float(salt));
  }
}

Constant *weights(Module &M, llvm::StringRef name, std::vector<dim_t> dims) {
  Constant *C = M.createConstant(ElemKind::FloatTy, dims, name);
  // The salt is the length of the name, so constants whose names are equally long start with the
  // same values: "dot_w" and "dot_b" both use salt 5. The data is therefore fixed by the names,
  // and renaming a constant can change the numbers a case computes.
  fill(C->getPayloadMutable(), unsigned(name.size()));
  return C;
}

/// A 1x1 convolution of \p in (NHWC) into \p channels channels.
NodeValue pointwise(Function &F, Module &M, llvm::StringRef name, NodeValue in,
                    dim_t channels) {
  // In NHWC order d[3] is the channel count of the input, which the last dimension of the filter
  // must match.
  llvm::ArrayRef<dim_t> d = in.dims();
  TypeRef outTy =
      M.uniqueType(ElemKind::FloatTy, {d[0], d[1], d[2], channels});
  // Kernel 1, stride 1 and padding 0 keep height and width, so only the channels change. For an
  // input of {1, 1, 1, 4} and 2 channels the filter is {2, 1, 1, 4}, the bias {2} and the result
  // {1, 1, 1, 2}.
  return F.createConv(name, in, weights(M, name.str() + "_w", {channels, 1, 1, d[3]}),
                      weights(M, name.str() + "_b", {channels}), outTy, 1, 1, 0,
                      1, {1, 1}, NHWC);
}

// Computes x * sigmoid(x). The product reads x again after the sigmoid has read it, so a sigmoid
// that overwrote x in place would spoil the product.
NodeValue silu(Function &F, llvm::StringRef name, NodeValue x) {
  return F.createMul(name, x, F.createSigmoid(name.str() + "_sigmoid", x));
}

// One row of the test table. The test creates the input placeholder from inputDims before it calls
// build, so the two must agree on the shape. The name ends up in the generated test name and must
// therefore be unique and made of letters, digits or underscores.
struct ProfileCase {
  std::string name;
  /// Why the case matters.
  std::string why;
  /// Builds the graph over the placeholder "input".
  std::function<void(Function &, Module &, Placeholder *)> build;
  std::vector<dim_t> inputDims;
};

// A graph added here must give at least five profiled values, because the test asserts that
// number.
const ProfileCase profileCases[] = {
    {"SqueezeExcite",
     "a stem convolution with SiLU, average pooling, and the squeeze and "
     "excite convolutions with their SiLU and sigmoid: each 1x1 convolution "
     "becomes a product whose result is reshaped, so the sigmoid's input is "
     "read again through the reshape after the sigmoid",
     [](Function &F, Module &M, Placeholder *in) {
       // The 3x3 kernel with stride 1 and padding 1 keeps the 6x6 image: (6 + 2 - 3) / 1 + 1 = 6.
       TypeRef stemTy = M.uniqueType(ElemKind::FloatTy, {1, 6, 6, 4});
       NodeValue stem = silu(
           F, "stem_silu",
           F.createConv("stem", in, weights(M, "stem_w", {4, 3, 3, 3}),
                        weights(M, "stem_b", {4}), stemTy, 3, 1, 1, 1, {1, 1},
                        NHWC));
       // The 6x6 window covers the whole image, so the pooled value is {1, 1, 1, 4} and the
       // convolutions after it work on a single pixel.
       NodeValue pooled =
           F.createAvgPool("pool", stem, {6, 6}, {1, 1}, {0, 0, 0, 0}, NHWC,
                           false);
       NodeValue squeezed =
           silu(F, "squeeze_silu", pointwise(F, M, "squeeze", pooled, 2));
       NodeValue excite = F.createSigmoid(
           "excite_sigmoid", pointwise(F, M, "excite", squeezed, 4));
       // With this save the stem has a second reader besides the pooling.
       F.createSave("save_stem", stem);
       F.createSave("save_excite", excite);
     },
     {1, 6, 6, 3}},
    {"SiLUOfALayerReshapedForTheProduct",
     "a fully-connected layer and its bias, a sigmoid of the sum, and the "
     "product of the sum and the sigmoid each reshaped for the next "
     "convolution: the sum is copied out through a view for the product "
     "and read by the sigmoid after that",
     [](Function &F, Module &M, Placeholder *in) {
       // An input of {1, 4} times weights of {4, 2} gives {1, 2}; the extra bias below is added to
       // that one row.
       NodeValue dot = F.createFullyConnected(
           "dot", in, weights(M, "dot_w", {4, 2}), weights(M, "dot_b", {2}));
       NodeValue sum = F.createBatchedAdd("bias", dot, weights(M, "bias_b", {2}));
       // Both this reshape and the sigmoid read the sum, one through a changed shape and one
       // directly. The four-dimensional shape is what the following convolution takes.
       NodeValue x = F.createReshape("x", sum, {1, 1, 1, 2});
       NodeValue s = F.createReshape("s", F.createSigmoid("sigmoid", sum),
                                     {1, 1, 1, 2});
       NodeValue m = F.createMul("silu", x, s);
       F.createSave("save", pointwise(F, M, "next", m, 3));
     },
     {1, 4}},
    {"DirectAndReshapedReadsAfterASigmoid",
     "a value read by a tanh, then by a sigmoid, then through a reshape by "
     "a product with the sigmoid",
     [](Function &F, Module &, Placeholder *in) {
       // The relu's result has three readers: the tanh, the sigmoid and the reshape "a_flat",
       // which needs the value intact after the other two.
       NodeValue a = F.createRelu("relu", in);
       NodeValue t = F.createTanh("tanh", a);
       NodeValue s = F.createSigmoid("sigmoid", a);
       NodeValue m = F.createMul("mul", F.createReshape("s_flat", s, {12}),
                                 F.createReshape("a_flat", a, {12}));
       F.createSave("save",
                    F.createAdd("add", m, F.createReshape("t_flat", t, {12})));
     },
     {3, 4}},
    {"ReshapeOfAReshape",
     "a value reshaped twice and multiplied with its own sigmoid",
     [](Function &F, Module &, Placeholder *in) {
       NodeValue a = F.createTanh("tanh", in);
       // The shape goes from {3, 4} to {4, 3} to {2, 6}, 12 elements each time. Reshapes keep the
       // flat order, so the product still pairs each element with its own sigmoid.
       NodeValue twice = F.createReshape(
           "again", F.createReshape("once", a, {4, 3}), {2, 6});
       NodeValue s = F.createSigmoid("sigmoid", a);
       F.createSave("save",
                    F.createMul("mul", twice, F.createReshape("s", s, {2, 6})));
     },
     {3, 4}},
    {"SeveralConsumers",
     "one value read by a sigmoid, a tanh and a relu, all reshaped and "
     "multiplied together with the value",
     [](Function &F, Module &, Placeholder *in) {
       // Adding the input to itself makes a value the graph computes, in [-3, 3], instead of the
       // placeholder, so its buffer is one the optimizer may reuse.
       NodeValue a = F.createAdd("a", in, in);
       auto flat = [&](llvm::StringRef name, NodeValue v) {
         return F.createReshape(name, v, {12});
       };
       NodeValue s = flat("s_flat", F.createSigmoid("sigmoid", a));
       NodeValue t = flat("t_flat", F.createTanh("tanh", a));
       NodeValue r = flat("r_flat", F.createRelu("relu", a));
       NodeValue m = F.createMul("m1", F.createMul("m0", s, t), r);
       // The value itself enters only the last product, so it has to outlive its three direct
       // consumers.
       F.createSave("save", F.createMul("m2", m, flat("a_flat", a)));
     },
     {3, 4}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name.
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

/// The [min, max] of every profiled value, by record name.
using Ranges = std::map<std::string, std::pair<float, float>>;

// Needs at least one element, since both bounds start from element 0.
std::pair<float, float> rangeOf(const Tensor &T) {
  auto H = T.getHandle<float>();
  float lo = H.raw(0), hi = H.raw(0);
  for (size_t i = 1; i < H.size(); ++i) {
    lo = std::min(lo, H.raw(i));
    hi = std::max(hi, H.raw(i));
  }
  return {lo, hi};
}

using ProfileParam = std::tuple<ProfileCase, const char *>;

class SmallGraphProfiles : public ::testing::TestWithParam<ProfileParam> {};

// The function is optimized for profiling once and then cloned, so the profiled run and the
// reference run hold the same nodes and can be matched by the name of each profiled value.
TEST_P(SmallGraphProfiles, RecordTheValuesOfTheFloatRun) {
  const auto &[c, backendName] = GetParam();
  SCOPED_TRACE(c.why);
  std::unique_ptr<Backend> B(createBackend(backendName));
  ASSERT_TRUE(B);
  Module M;
  Function *F = M.createFunction("main");
  Placeholder *in =
      M.createPlaceholder(ElemKind::FloatTy, c.inputDims, "input", false);
  c.build(*F, M, in);

  // The profiling compilation.
  PlaceholderBindings bindings;
  // Passed to the context by address and read again when the profiles are collected, so it must
  // outlive both steps.
  LoweredInfoMap lowered;
  CompilationContext cctx(&bindings, &lowered);
  cctx.precisionConfiguration.quantizationMode =
      PrecisionConfiguration::QuantizationMode::Profile;
  // This step inserts the profile nodes, so the clone below has to come after it.
  ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));

  // The same function with every profile replaced by a save of its value.
  Function *R = F->clone("reference");
  // The key is the node name, a colon and the output number, such as "sigmoid:0". It must be
  // spelled like nodeOutputName of the profiling records, or the lookup at the end finds nothing.
  std::map<std::string, Placeholder *> saved;
  std::vector<Node *> profiles;
  // The profile nodes are only collected here and erased after the loop, because erasing one now
  // would invalidate the iteration. The saves added meanwhile are not profile nodes and are
  // skipped if the loop reaches them.
  for (Node &N : R->getNodes()) {
    auto *QP = llvm::dyn_cast<QuantizationProfileNode>(&N);
    if (!QP) {
      continue;
    }
    const std::string name = QP->getProfiledNodeName().str() + ":" +
                             std::to_string(QP->getProfiledOutputNumber());
    Placeholder *PH = M.createPlaceholder(QP->getInput().getType(),
                                          "value" + std::to_string(saved.size()),
                                          false);
    R->createSave("save_" + PH->getName().str(), QP->getInput(), PH);
    saved[name] = PH;
    profiles.push_back(QP);
  }
  for (Node *QP : profiles) {
    R->eraseNode(QP);
  }
  // Without a lower bound, a compilation that inserted no profiles would pass with nothing
  // compared.
  ASSERT_GE(saved.size(), 5u);

  auto compiled = B->compile(F, cctx.backendOptions);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  fill(*bindings.allocate(in), 7);
  // The remaining placeholders start at zero. They include the "value" placeholders, which belong
  // to the shared module although only the reference function writes them.
  for (Placeholder *PH : M.getPlaceholders()) {
    if (!bindings.get(PH)) {
      bindings.allocate(PH)->zero();
    }
  }
  // Copied before the first run, so both runs start from the same input and no result of the first
  // reaches the second.
  PlaceholderBindings reference = bindings.clone();
  Error ran = runOnce(**compiled, bindings);
  if (ran) {
    FAIL() << ERR_TO_STRING(std::move(ran), true);
  }
  Ranges profiled;
  // The records are read from the bindings, so this must follow the run.
  for (const NodeProfilingInfo &info :
       quantization::generateNodeProfilingInfos(bindings, F, lowered)) {
    profiled[info.nodeOutputName] = {info.min(), info.max()};
  }

  // The float run shares no buffers, so a fault of the sharing cannot
  // hide in both runs alike.
  auto IR = std::make_unique<IRFunction>(R);
  generateIR(*IR, *B);
  optimize(*IR, *B, /*shouldShareBuffers=*/false);
  // The IR-level entry point is reached through this type only; the pointer is a view, and B stays
  // the owner.
  auto *irBackend = dynamic_cast<BackendUsingTarqIR *>(B.get());
  ASSERT_TRUE(irBackend);
  auto compiledReference = irBackend->compileIR(std::move(IR));
  ASSERT_TRUE(bool(compiledReference))
      << ERR_TO_STRING(compiledReference.takeError(), false);
  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiledReference, reference)));

  // The same operations on the same backend; only the schedule differs.
  const float tolerance = 1e-5f;
  // The tolerance is absolute for bounds up to 1 in size and relative above: a bound of 0.2 may be
  // off by 1e-5, one of 3 by 3e-5.
  for (const auto &[name, PH] : saved) {
    SCOPED_TRACE(name);
    auto it = profiled.find(name);
    ASSERT_NE(it, profiled.end());
    const auto [lo, hi] = rangeOf(*reference.get(PH));
    EXPECT_NEAR(it->second.first, lo, tolerance * std::max(1.0f, std::fabs(lo)));
    EXPECT_NEAR(it->second.second, hi,
                tolerance * std::max(1.0f, std::fabs(hi)));
  }
}

// Each case runs on both backends, which gives names such as SqueezeExcite_CPU.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmallGraphProfiles,
    ::testing::Combine(::testing::ValuesIn(profileCases),
                       ::testing::Values("Interpreter", "CPU")),
    [](const ::testing::TestParamInfo<ProfileParam> &info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
    });

} // namespace
