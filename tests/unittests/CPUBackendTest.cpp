// The CPU backend: its target and answers, its rewrites after lowering
// (DKKC8 convolutions, max against a splat) with their numbers, the code of
// its own instructions, the prebuilt shared kernels the JIT calls, and its
// devices.

#include "HostFeatures.h"
#include "KestrelTestSupport.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Backends/CPU/CPUDeviceManager.h"
#include "tarq/Backends/CPU/CPUFunction.h"
#include "tarq/Backends/CPU/LibjitBitcode.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/LLVMIRCodeGen/BundleSaver.h"
#include "tarq/Runtime/HostManager/HostManager.h"
#include "tarq/Support/ObserverRegistries.h"

#include "llvm/Support/DynamicLibrary.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;
using tarq::testing_support::addFloatValue;
using tarq::testing_support::builtWithAddressSanitizer;
using tarq::testing_support::finishChild;
using tarq::testing_support::limitAddressSpace;
using tarq::testing_support::linesOf;
using tarq::testing_support::noThread;
using tarq::testing_support::ProgramResult;
using tarq::testing_support::runProgram;
using tarq::testing_support::ScratchDir;
using tarq::testing_support::writeGreyPng;

namespace {

//===----------------------------------------------------------------------===//
// The backend's target and answers
//===----------------------------------------------------------------------===//

TEST(CPUBackend, TargetsTheHostUnlessATargetIsGiven) {
  {
    CPUBackend backend;
    EXPECT_EQ(backend.getBackendName(), "CPU");
    EXPECT_EQ(backend.getOptions().getTarget(), LLVMBackend::getHostTarget());
    EXPECT_EQ(backend.getOptions().getCPU(), LLVMBackend::getHostCPU());
    EXPECT_EQ(backend.getOptions().getTargetFeatures(),
              LLVMBackend::getHostFeatures());
    backend.setName("cpu-a");
    EXPECT_EQ(backend.getBackendName(), "cpu-a");
  }
  ScopedOption target("target", "thumbv7em-none-eabihf");
  ScopedOption feature("target-feature", "+dsp");
  CPUBackend backend;
  EXPECT_EQ(backend.getOptions().getTarget(), "thumbv7em-none-eabihf");
  EXPECT_EQ(backend.getOptions().getCPU(), "");
  EXPECT_EQ(backend.getOptions().getTargetFeatures(),
            std::vector<std::string>({"+dsp"}));
}

TEST(CPUBackend, RegistersUnderItsNameWithADevicePerHardwareThread) {
  std::unique_ptr<Backend> backend(createBackend("CPU"));
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->getBackendName(), "CPU");
  const std::vector<unsigned> ids = CPUBackend::scanDeviceIDs();
  ASSERT_EQ(ids.size(), CPUBackend::numDevices());
  for (unsigned i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], i);
  }
}

TEST(CPUBackend, AnswersForItsOwnKindsAndDefersTheRest) {
  using K = Kinded::Kind;
  const Type f(ElemKind::FloatTy, {8});
  // DKKC8 filters in blocks of 8 output channels (the host default's
  // vectors) and of 16.
  const Type f8(ElemKind::FloatTy, {2, 3, 3, 8, 8});
  const Type f16(ElemKind::FloatTy, {1, 3, 3, 8, 16});
  const Type q(ElemKind::Int8QTy, {8}, 0.5f, 0);
  const Type q16(ElemKind::Int16QTy, {8}, 0.5f, 0);
  struct Case {
    const char *what;
    K kind;
    std::vector<const Type *> in, out;
    bool supported;
  };
  const Case cases[] = {
      {"HiFi kinds of any element kinds", K::HIFIConvolutionNodeKind,
       {&q16, &f}, {&q}, true},
      {"CMSIS kinds of any element kinds", K::CMSISRescaleNodeKind, {&f}, {&q},
       true},
      {"max-splat on float", K::CPUMaxSplatNodeKind, {&f}, {&f}, true},
      {"max-splat on i8", K::CPUMaxSplatNodeKind, {&q}, {&q}, true},
      {"max-splat on i16", K::CPUMaxSplatNodeKind, {&q16}, {&q16}, false},
      {"DKKC8 on float", K::CPUConvDKKC8NodeKind, {&f, &f8, &f}, {&f}, true},
      {"DKKC8 with an i8 bias", K::CPUConvDKKC8NodeKind, {&f, &f8, &q}, {&f},
       false},
      {"DKKC8 in blocks wider than the vectors", K::CPUConvDKKC8NodeKind,
       {&f, &f16, &f}, {&f}, false},
      {"DKKC8 whose filter is not blocked", K::CPUConvDKKC8NodeKind,
       {&f, &f, &f}, {&f}, false},
      {"an ordinary kind, by the LLVM rule", K::AddNodeKind, {&q, &q}, {&q},
       true},
  };
  CPUBackend backend;
  for (const Case &c : cases) {
    std::vector<TypeRef> in(c.in.begin(), c.in.end()),
        out(c.out.begin(), c.out.end());
    EXPECT_EQ(backend.isOpSupported(NodeInfo(c.kind, in, out)), c.supported)
        << c.what;
  }
}

/// A CPU backend for x86-64 with \p cpu and \p features, as the options
/// "target", "mcpu" and "mattr" give them.
std::unique_ptr<CPUBackend>
namedX86Backend(llvm::StringRef cpu, std::vector<std::string> features = {}) {
  auto backend = std::make_unique<CPUBackend>();
  backend->getOptions().setTarget("x86_64-pc-linux-gnu");
  backend->getOptions().setCPU(cpu);
  backend->getOptions().getTargetFeatures() = std::move(features);
  return backend;
}

TEST(CPUBackend, BuildsFor512BitVectorsWhenTheNamedTargetHasAVX512) {
  struct Case {
    const char *what;
    const char *target, *cpu;
    std::vector<std::string> features;
    unsigned bits;
    /// Whether the library is the VNNI build of its width.
    bool vnni = false;
  };
  const Case cases[] = {
      {"no CPU", "x86_64-pc-linux-gnu", "", {}, 256},
      {"an AVX2 CPU", "x86_64-pc-linux-gnu", "haswell", {}, 256},
      {"an AVX-512 CPU with VNNI", "x86_64-pc-linux-gnu", "icelake-server",
       {}, 512, true},
      {"an AVX-512 CPU without it", "x86_64-pc-linux-gnu", "icelake-server",
       {"-avx512vnni"}, 512},
      {"an AVX2 CPU with AVX-VNNI", "x86_64-pc-linux-gnu", "alderlake", {},
       256, true},
      {"AVX-VNNI added", "x86_64-pc-linux-gnu", "x86-64-v3", {"+avxvnni"},
       256, true},
      // 256 bits: AVX512-VNNI is not the 256-bit instruction's feature.
      {"AVX512-VNNI without avx512f", "x86_64-pc-linux-gnu", "icelake-server",
       {"-avx512f"}, 256},
      {"the AVX-512 level", "x86_64-pc-linux-gnu", "x86-64-v4", {}, 512},
      {"an AVX-512 CPU less avx512f", "x86_64-pc-linux-gnu", "skylake-avx512",
       {"-avx512f"}, 256},
      {"avx512f added", "x86_64-pc-linux-gnu", "haswell", {"+avx512f"}, 512},
      {"a feature that implies avx512f", "x86_64-pc-linux-gnu", "",
       {"+avx512vl"}, 512},
      {"avx2 taken away, and with it AVX-512", "x86_64-pc-linux-gnu",
       "x86-64-v4", {"-avx2"}, 256},
      {"the last of two contrary features counts", "x86_64-pc-linux-gnu",
       "haswell", {"+avx512f", "-avx512f"}, 256},
      {"an unknown CPU", "x86_64-pc-linux-gnu", "not-a-cpu", {}, 256},
      {"an Arm target", "thumbv7em-none-eabihf", "cortex-m7", {}, 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CPUBackend backend;
    backend.getOptions().setTarget(c.target);
    backend.getOptions().setCPU(c.cpu);
    backend.getOptions().getTargetFeatures() = c.features;
    EXPECT_EQ(backend.getVectorBits(), c.bits);
    EXPECT_EQ(backend.getDKKC8BlockWidth(), c.bits / 32);
    EXPECT_EQ(backend.hasInt8VNNI(), c.vnni);
    if (llvm::StringRef(c.target).startswith("x86")) {
      const llvm::StringRef want =
          c.bits == 512 ? (c.vnni ? getLibjitAVX512VNNIBitcode()
                                  : getLibjitAVX512Bitcode())
                        : (c.vnni ? getLibjitVNNIBitcode() : getLibjitBitcode());
      EXPECT_EQ(backend.getLibjitBitcode().data(), want.data());
    }
  }
  // The host default leaves the AVX-512 features out, whatever the host;
  // it keeps AVX-VNNI where the host has it.
  CPUBackend host;
  EXPECT_EQ(host.getVectorBits(), 256u);
  EXPECT_EQ(host.getLibjitBitcode().data(),
            host.hasInt8VNNI() ? getLibjitVNNIBitcode().data()
                               : getLibjitBitcode().data());
  // Both libraries are built; they differ in their vectors, and each from
  // its VNNI build.
  EXPECT_GT(getLibjitAVX512Bitcode().size(), 4u);
  EXPECT_NE(getLibjitAVX512Bitcode(), getLibjitBitcode());
  EXPECT_NE(getLibjitVNNIBitcode(), getLibjitBitcode());
  EXPECT_NE(getLibjitAVX512VNNIBitcode(), getLibjitAVX512Bitcode());
}

/// Timing reports name the int8 kernels' form the target gets: its width
/// and whether it sums bytes in vpdpbusd, or the straight loops.
TEST(CPUBackend, NamesTheFormOfItsInt8Kernels) {
  const struct {
    const char *target, *cpu;
    std::vector<std::string> features;
    const char *form;
  } cases[] = {
      {"x86_64-pc-linux-gnu", "haswell", {}, "256-bit vpmaddwd"},
      {"x86_64-pc-linux-gnu", "alderlake", {}, "256-bit vpdpbusd"},
      {"x86_64-pc-linux-gnu", "x86-64-v4", {}, "512-bit vpmaddwd"},
      {"x86_64-pc-linux-gnu", "icelake-server", {}, "512-bit vpdpbusd"},
      {"x86_64-pc-linux-gnu", "x86-64-v2", {}, "straight loops"},
      {"thumbv7em-none-eabihf", "cortex-m7", {}, "straight loops"},
  };
  for (const auto &c : cases) {
    CPUBackend backend;
    backend.getOptions().setTarget(c.target);
    backend.getOptions().setCPU(c.cpu);
    backend.getOptions().getTargetFeatures() = c.features;
    EXPECT_EQ(backend.getInt8KernelForm(), c.form) << c.cpu;
  }
}

TEST(CPUBackend, A512BitTargetReadsDKKC8FiltersInBlocksOf16) {
  using K = Kinded::Kind;
  const Type f(ElemKind::FloatTy, {8});
  const Type f8(ElemKind::FloatTy, {2, 3, 3, 8, 8});
  const Type f16(ElemKind::FloatTy, {1, 3, 3, 8, 16});
  auto backend = namedX86Backend("x86-64-v4");
  EXPECT_TRUE(backend->isOpSupported(
      NodeInfo(K::CPUConvDKKC8NodeKind, {&f, &f16, &f}, {&f})));
  EXPECT_FALSE(backend->isOpSupported(
      NodeInfo(K::CPUConvDKKC8NodeKind, {&f, &f8, &f}, {&f})));
}

TEST(CPUBackend, KeepsWholeTheNodesItsKernelsComputeWhole) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 4, 4, 8}, "x", false);
  auto *w = M.createConstant(ElemKind::FloatTy, {8, 1, 1, 8}, "w");
  auto *b = M.createConstant(ElemKind::FloatTy, {8}, "b");
  CPUBackend backend;
  const std::pair<Node *, bool> cases[] = {
      {F->createConv("conv", x, w, b, x->getType(0), 1, 1, 0, 1, {1, 1}, NHWC),
       false},
      {F->createRELU("relu", x), false},
      {F->createClip("clip", x, 0, 6), false},
      {F->createLeakyRELU("leaky", x, 0.1f), false},
      {F->createHardSwish("swish", x), false},
      {F->createTanh("tanh", x), true},
      {F->createAdd("add", x, x), true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(backend.shouldLower(c.first), c.second) << c.first->getKindName();
  }
}

TEST(CPUBackend, PutsTheHardSwishTableRewriteFirstAndDemotesIndices) {
  CPUBackend backend;
  auto pipeline = backend.getOptimizationPipeline();
  ASSERT_GT(pipeline->size(), 1u);
  EXPECT_EQ(pipeline->elementAt(0).getPassID(),
            FunctionPassID::ReplaceQuantizedHardSwishWithLookupTable);
  EXPECT_EQ(pipeline->elementAt(1).getPassID(),
            FunctionPassID::FoldTileAddIntoBatchedAdd);
  for (auto dir : {std::make_pair(ElemKind::Int64ITy, ElemKind::Int32ITy),
                   std::make_pair(ElemKind::Int32ITy, ElemKind::Int64ITy)}) {
    PrecisionConfiguration config;
    EXPECT_EQ(backend.canDoIndexTypeDemotion(dir.first, dir.second, config),
              dir.first == ElemKind::Int64ITy);
    for (auto kind : {Kinded::Kind::EmbeddingBagNodeKind,
                      Kinded::Kind::SparseToDenseMaskNodeKind,
                      Kinded::Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind}) {
      EXPECT_TRUE(config.precisionModeKindSet.count(kind));
    }
  }
}

//===----------------------------------------------------------------------===//
// Rewrites after lowering
//===----------------------------------------------------------------------===//

/// A float NHWC convolution of a 1x5x5xC input by a DxKxKxC/G filter.
struct ConvCase {
  const char *what;
  dim_t C, D, group, dilation;
  bool fused, sharedFilter;
  /// Rewritten with blocks of 8 (256-bit vectors) and of 16 (512-bit).
  bool rewritten8, rewritten16;
  /// The filter in the Winograd form F(2x2, 3x3).
  bool winograd;
};

TEST(CPUTransforms, FloatConvolutionsBecomeDKKC8InBlocksOfTheVectorWidth) {
  const ConvCase cases[] = {
      {"64 channels", 8, 64, 1, 1, false, false, true, true, false},
      {"96 channels", 8, 96, 1, 1, false, false, true, true, false},
      {"58 channels, the last block padded", 24, 58, 1, 1, false, false, true,
       true, true},
      {"4 channels, one padded block", 16, 4, 1, 1, false, false, true, true,
       true},
      {"64 channels in each of two groups", 8, 128, 2, 1, false, false, true,
       true, false},
      {"8 channels in each of two groups", 8, 16, 2, 1, false, false, true,
       false, false},
      {"12 channels in each of two groups", 8, 24, 2, 1, false, false, false,
       false, false},
      {"depthwise", 8, 8, 8, 1, false, false, false, false, false},
      {"a dilation of 2", 8, 64, 1, 2, false, false, false, false, false},
      {"a fused clip, kept", 8, 64, 1, 1, true, false, true, true, false},
      {"a fused clip in the Winograd form", 32, 64, 1, 1, true, false, true,
       true, true},
      {"257 input channels, too many for the Winograd form", 257, 16, 1, 1,
       false, false, true, true, false},
      {"257 output channels, too many for the Winograd form", 16, 257, 1, 1,
       false, false, true, true, false},
      {"a filter shared by two convolutions", 8, 64, 1, 1, false, true, false,
       false, false},
  };
  for (unsigned block : {8u, 16u}) {
    for (const ConvCase &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " +
                   std::to_string(block));
      const bool rewritten = block == 8 ? c.rewritten8 : c.rewritten16;
      Module M;
      Function *F = M.createFunction("f");
      auto *x =
          M.createPlaceholder(ElemKind::FloatTy, {1, 5, 5, c.C}, "x", false);
      auto *w = M.createConstant(ElemKind::FloatTy,
                                 {c.D, 3, 3, c.C / c.group}, "w");
      auto W = w->getPayloadMutable().getHandle<float>();
      for (size_t i = 0; i < W.size(); ++i) {
        W.raw(i) = float(i + 1);
      }
      auto *b = M.createConstant(ElemKind::FloatTy, {c.D}, "b");
      TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 5, 5, c.D});
      auto *conv = F->createConv(
          "conv", x, w, b, outTy, {3, 3}, {1, 1},
          {c.dilation, c.dilation, c.dilation, c.dilation}, c.group,
          {c.dilation, c.dilation}, NHWC);
      if (c.fused) {
        conv->setFusedActivation(FusedActivation::CLIP);
        conv->setFusedActivationArgs({-1.0f, 6.0f});
      }
      F->createSave("out", conv);
      if (c.sharedFilter) {
        F->createSave("out2", F->createConv("conv2", x, w, b, outTy, {3, 3},
                                            {1, 1}, {1, 1, 1, 1}, c.group,
                                            {1, 1}, NHWC));
      }
      auto backend = block == 8 ? std::make_unique<CPUBackend>()
                                : namedX86Backend("x86-64-v4");
      ASSERT_EQ(backend->getDKKC8BlockWidth(), block);
      CompilationContext cctx;
      auto changed = backend->transformPostLowering(F, cctx, nullptr);
      ASSERT_TRUE(bool(changed));
      EXPECT_EQ(*changed, rewritten);
      CPUConvDKKC8Node *dkkc8 = nullptr;
      for (Node &N : F->getNodes()) {
        if (auto *D = llvm::dyn_cast<CPUConvDKKC8Node>(&N)) {
          dkkc8 = D;
        }
      }
      ASSERT_EQ(dkkc8 != nullptr, rewritten);
      if (!dkkc8) {
        continue;
      }
      auto *filter = llvm::cast<Constant>(dkkc8->getFilter().getNode());
      const dim_t C = c.C / c.group, blocks = (c.D + block - 1) / block;
      const dim_t taps = c.winograd ? 4 : 3;
      EXPECT_EQ(filter->getOutput().dims().vec(),
                std::vector<dim_t>({blocks, taps, taps, C, block}));
      auto P = filter->getPayload().getHandle<float>();
      // Tap t of a block as [d / B][t / side][t % side][ch][d % B].
      auto tap = [&](dim_t d, dim_t t, dim_t ch) {
        return P.at({d / block, t / taps, t % taps, ch, d % block});
      };
      // Output channel d's weight at (h, w, ch); zero past the last
      // channel.
      auto weight = [&](dim_t d, dim_t h, dim_t wi, dim_t ch) {
        return d < c.D ? double(((d * 3 + h) * 3 + wi) * C + ch + 1) : 0.0;
      };
      if (c.winograd) {
        // Output channel d over ch at tap 4 * i + j is (G g G^T)[i][j], g
        // its 3x3 taps; and the left inverse L = [1 0 0 0; 0 1 -1 0;
        // 0 0 0 1] of G gives g back (L G = I), which the kernel's direct
        // sums of tiles that are not finite read.
        const double G[4][3] = {
            {1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
        const double L[3][4] = {{1, 0, 0, 0}, {0, 1, -1, 0}, {0, 0, 0, 1}};
        for (dim_t d = 0; d < blocks * block; ++d) {
          for (dim_t ch = 0; ch < C; ++ch) {
            for (dim_t i = 0; i < 4; ++i) {
              for (dim_t j = 0; j < 4; ++j) {
                double want = 0;
                for (dim_t h = 0; h < 3; ++h) {
                  for (dim_t wi = 0; wi < 3; ++wi) {
                    want += G[i][h] * weight(d, h, wi, ch) * G[j][wi];
                  }
                }
                ASSERT_NEAR(tap(d, i * 4 + j, ch), want,
                            1e-6 * std::fabs(want))
                    << "channel " << d;
              }
            }
            for (dim_t h = 0; h < 3; ++h) {
              for (dim_t wi = 0; wi < 3; ++wi) {
                double back = 0;
                for (dim_t i = 0; i < 4; ++i) {
                  for (dim_t j = 0; j < 4; ++j) {
                    back += L[h][i] * tap(d, i * 4 + j, ch) * L[wi][j];
                  }
                }
                ASSERT_EQ(back, weight(d, h, wi, ch)) << "channel " << d;
              }
            }
          }
        }
      }
      // Output channel d at (h, w, ch) is tap 3 * h + w; the lanes past the
      // last channel are zero.
      for (dim_t d = 0; d < blocks * block && !c.winograd; ++d) {
        for (dim_t h = 0; h < 3; ++h) {
          for (dim_t wi = 0; wi < 3; ++wi) {
            for (dim_t ch = 0; ch < C; ++ch) {
              ASSERT_EQ(tap(d, h * 3 + wi, ch), float(weight(d, h, wi, ch)))
                  << "channel " << d;
            }
          }
        }
      }
      EXPECT_EQ(dkkc8->getGroup(), c.group);
      EXPECT_EQ(dkkc8->getFusedActivation(),
                c.fused ? FusedActivation::CLIP : FusedActivation::NONE);
      EXPECT_EQ(dkkc8->getFusedActivationArgs().vec(),
                c.fused ? std::vector<float>({-1.0f, 6.0f})
                        : std::vector<float>());
    }
  }
}

TEST(CPUTransforms, AMaxOfASplatBecomesAMaxAgainstItsValue) {
  struct Case {
    const char *what;
    bool splatLeft, bothSplats, rescaled;
    float splatValue, expectedValue;
    bool converted;
  };
  const Case cases[] = {
      {"Max(Splat, x)", true, false, false, 3.0f, 3.0f, true},
      {"Max(x, Splat)", false, false, false, 3.0f, 3.0f, true},
      {"two splats: the left one", true, true, false, 1.0f, 1.0f, true},
      // The Max kernel requantizes both operands as the interpreter does.
      {"an i8 operand of another scale", false, false, true, 3.0f, 3.0f,
       false},
      {"Max(Splat 0, x)", true, false, false, 0.0f, 0.0f, true},
      // Max(x, 0) gives 0 for x = -0, the kernel x.
      {"Max(x, Splat 0)", false, false, false, 0.0f, 0.0f, false},
      {"Max(Splat -0, x)", true, false, false, -0.0f, -0.0f, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    TypeRef ty = c.rescaled ? M.uniqueType(ElemKind::Int8QTy, {6}, 0.5f, 2)
                            : M.uniqueType(ElemKind::FloatTy, {6});
    TypeRef xTy = c.rescaled ? M.uniqueType(ElemKind::Int8QTy, {6}, 0.25f, 0)
                             : ty;
    auto *x = M.createPlaceholder(xTy, "x", false);
    NodeValue other = x;
    if (c.bothSplats) {
      other = F->createSplat("other", ty, 2.0f);
    }
    NodeValue splat = F->createSplat("splat", ty, c.splatValue);
    auto *max = c.splatLeft ? F->createMax("max", ty, splat, other)
                            : F->createMax("max", ty, other, splat);
    auto *save = F->createSave("out", max);
    CPUBackend backend;
    CompilationContext cctx;
    auto changed = backend.transformPostLowering(F, cctx, nullptr);
    ASSERT_TRUE(bool(changed));
    auto *ms = llvm::dyn_cast<CPUMaxSplatNode>(save->getInput().getNode());
    if (!c.converted) {
      EXPECT_FALSE(ms);
      EXPECT_TRUE(llvm::isa<MaxNode>(save->getInput().getNode()));
      continue;
    }
    EXPECT_TRUE(*changed);
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->getSplatValue(), c.expectedValue);
    Node *input = ms->getInput().getNode();
    if (c.bothSplats) {
      EXPECT_EQ(llvm::cast<SplatNode>(input)->getValue(), 2.0f);
    } else {
      EXPECT_EQ(input, x);
    }
  }
}

/// Runs \p F on \p backendName over \p bindings.
void runOn(const std::string &backendName, Function *F,
           PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> backend(createBackend(backendName));
  auto compiled = compileFunction(*backend, F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
}

TEST(CPUTransforms, DKKC8AndMaxSplatComputeWhatTheInterpreterComputes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (dim_t group : {1u, 2u}) {
    SCOPED_TRACE("groups: " + std::to_string(group));
    std::vector<Tensor> results;
    for (const char *backendName : {"CPU", "Interpreter"}) {
      rng.seed(5);
      Module M;
      Function *F = M.createFunction("f");
      auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 7, 6, 16}, "x",
                                    false);
      auto *w = M.createConstant(ElemKind::FloatTy,
                                 {64 * group, 3, 3, 16 / group}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {64 * group}, "b");
      for (Constant *C : {w, b}) {
        auto H = C->getPayloadMutable().getHandle<float>();
        for (size_t i = 0; i < H.size(); ++i) {
          H.raw(i) = dist(rng);
        }
      }
      TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 4, 3, 64 * group});
      auto *conv = F->createConv("conv", x, w, b, outTy, {3, 3}, {2, 2},
                                 {1, 1, 1, 1}, group, {1, 1}, NHWC);
      auto *relu = F->createMax(
          "max", conv, F->createSplat("zero", outTy, 0.125f));
      auto *save = F->createSave("out", relu);
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      for (size_t i = 0; i < X.size(); ++i) {
        X.raw(i) = dist(rng);
      }
      bindings.allocate(save->getPlaceholder());
      runOn(backendName, F, bindings);
      results.push_back(bindings.get(save->getPlaceholder())->clone());
    }
    // 144 products per output, reassociated by the kernel: within 1e-4.
    auto A = results[0].getHandle<float>(), B = results[1].getHandle<float>();
    for (size_t i = 0; i < A.size(); ++i) {
      ASSERT_NEAR(A.raw(i), B.raw(i), 1e-4 * std::max(1.0f, std::fabs(B.raw(i))))
          << i;
    }
  }
}

/// A float Mul of an NHWC map by a gate of one value per channel repeated
/// over the pixels (Tiles along axes of one element, either operand order)
/// becomes a depthwise 1 x 1 convolution over the map whose filter is the
/// gate; a value repeated along the channels, or a map of one pixel, stays
/// a Mul.
TEST(CPUTransforms, AChannelGateRepeatedOverTheMapScalesItAsADepthwiseConv) {
  const struct Case {
    const char *what;
    dim_t H, W, C;
    bool gateLeft, alongChannels, converted;
  } cases[] = {
      {"Mul(map, gate)", 4, 5, 20, false, false, true},
      {"Mul(gate, map)", 4, 5, 20, true, false, true},
      {"a value per pixel repeated along the channels", 4, 5, 20, false, true,
       false},
      {"a map of one pixel", 1, 1, 20, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, c.H, c.W, c.C}, "x",
                                  false);
    NodeValue gate;
    if (c.alongChannels) {
      gate = F->createTile("t", M.createPlaceholder(ElemKind::FloatTy,
                                                    {1, c.H, c.W, 1}, "s",
                                                    false),
                           unsigned(c.C), 3);
    } else {
      gate = M.createPlaceholder(ElemKind::FloatTy, {1, 1, 1, c.C}, "s", false);
      gate = F->createTile("t1", gate, unsigned(c.H), 1);
      gate = F->createTile("t2", gate, unsigned(c.W), 2);
    }
    auto *mul = c.gateLeft ? F->createMul("mul", gate, x)
                           : F->createMul("mul", x, gate);
    auto *save = F->createSave("out", mul);
    CPUBackend backend;
    CompilationContext cctx;
    ASSERT_TRUE(bool(backend.transformPostLowering(F, cctx, nullptr)));
    auto *conv = llvm::dyn_cast<ConvolutionNode>(save->getInput().getNode());
    if (!c.converted) {
      EXPECT_FALSE(conv);
      continue;
    }
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->getInput().getNode(), x);
    EXPECT_EQ(conv->getGroup(), c.C);
    EXPECT_EQ(conv->getKernels().vec(), std::vector<unsigned>({1, 1}));
    EXPECT_EQ(conv->getFilter().dims().vec(),
              std::vector<dim_t>({c.C, 1, 1, 1}));
  }
}

/// Through the whole pipeline (the Tiles lowered to inserts), the map times
/// its gate is each element times its channel's value: the product of two
/// floats plus the bias of zeros, equal to the product (batch 2, the gate
/// shared; channels past the last whole vector).
TEST(CPUTransforms, AChannelGateScalesEveryPixelAsTheProductDoes) {
  const dim_t N = 2, H = 3, W = 7, C = 20;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {N, H, W, C}, "x", false);
  auto *s = M.createPlaceholder(ElemKind::FloatTy, {1, 1, 1, C}, "s", false);
  NodeValue gate = F->createTile("t0", s, unsigned(N), 0);
  gate = F->createTile("t1", gate, unsigned(H), 1);
  gate = F->createTile("t2", gate, unsigned(W), 2);
  auto *save = F->createSave("out", F->createMul("mul", x, gate));
  PlaceholderBindings bindings;
  for (Placeholder *P : {x, s}) {
    auto h = bindings.allocate(P)->getHandle<float>();
    for (size_t i = 0; i < h.size(); ++i) {
      h.raw(i) = dist(rng);
    }
  }
  bindings.allocate(save->getPlaceholder());
  runOn("CPU", F, bindings);
  auto X = bindings.get(x)->getHandle<float>();
  auto S = bindings.get(s)->getHandle<float>();
  auto out = bindings.get(save->getPlaceholder())->getHandle<float>();
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out.raw(i), X.raw(i) * S.raw(i % C)) << i;
  }
}

/// Chains of int8 element-wise layers over one source become one lookup
/// through the table of codes their kernels give each code: rescales,
/// activations through floats, a lookup and the product of two of them of
/// the same source (a Swish); a lone layer that keeps its scale stays an
/// integer loop, and a result that something else reads stays computed.
/// The CPU backend's results are, bit for bit and for every code, the
/// interpreter's, or for a product (which the interpreter rounds through a
/// float) the kernels' fixed-point product written out here.
TEST(CPUTransforms, Int8ElementwiseChainsBecomeOneTableOfTheirCodes) {
  struct Chain {
    const char *what;
    std::function<std::vector<NodeValue>(Function *, Module &, NodeValue)>
        build;
    unsigned tables;
    Kinded::Kind kept;
    /// The code of an input code, where the interpreter is no reference.
    std::function<int(int)> reference;
  };
  // (q - o) * s / dS + dO through floats, ties to even, saturated.
  auto rescale = [](int q, float s, int o, float dS, int dO) {
    const float x = float(q - o) * s / dS + float(dO);
    return int(std::min(127.0f, std::max(-128.0f, std::nearbyint(x))));
  };
  // An arbitrary table.
  std::vector<int8_t> lookup(256);
  for (int i = 0; i < 256; ++i) {
    lookup[i] = int8_t((i * 37 + 11) % 256 - 128);
  }
  auto ty = [](Module &M, float scale, int32_t offset) {
    return M.uniqueType(ElemKind::Int8QTy, {1, 4, 8, 8}, scale, offset);
  };
  const Chain chains[] = {
      {"a rescale, a Relu and a Clip",
       [&](Function *F, Module &M, NodeValue x) -> std::vector<NodeValue> {
         NodeValue r = F->createRescaleQuantized("r", x, ty(M, 0.07f, 3));
         r = F->createRELU("relu", r, ty(M, 0.05f, -128));
         return {F->createClip("clip", r, ty(M, 0.03f, -100), 0.5f, 5.0f)};
       },
       1, Kinded::Kind::IntLookupTableNodeKind, nullptr},
      {"a Swish",
       [&](Function *F, Module &M, NodeValue x) -> std::vector<NodeValue> {
         NodeValue r = F->createRescaleQuantized("r", x, ty(M, 0.06f, -2));
         NodeValue sig = F->createIntLookupTable<int8_t>(
             "sig", r, lookup, ty(M, 1.0f / 256, -128));
         sig = F->createRescaleQuantized("r2", sig, ty(M, 1.0f / 250, -120));
         return {F->createMul("mul", ty(M, 0.04f, -20), x, sig)};
       },
       1, Kinded::Kind::IntLookupTableNodeKind,
       [&](int q) {
         const int r = rescale(q, 0.1f, 7, 0.06f, -2);
         const int sig = rescale(lookup[r + 128], 1.0f / 256, -128,
                                 1.0f / 250, -120);
         auto t = quantization::quantizeScaleOffset32To8(
             0.1f * (1.0f / 250) / 0.04f, 0);
         EXPECT_TRUE(bool(t));
         const int64_t p = int64_t(q - 7) * (sig + 120);
         const int64_t half = t->post > 0 ? int64_t(1) << (t->post - 1) : 0;
         const int64_t v =
             (((p >> t->pre) * t->scale + half) >> t->post) - 20;
         return int(std::min<int64_t>(127, std::max<int64_t>(-128, v)));
       }},
      {"a Relu that keeps its scale",
       [&](Function *F, Module &, NodeValue x) -> std::vector<NodeValue> {
         return {F->createRELU("relu", x, x.getType())};
       },
       0, Kinded::Kind::ReluNodeKind, nullptr},
      {"a rescale read by two",
       [&](Function *F, Module &M, NodeValue x) -> std::vector<NodeValue> {
         NodeValue r = F->createRescaleQuantized("r", x, ty(M, 0.07f, 3));
         return {r, F->createClip("clip", r, ty(M, 0.03f, -100), 0.5f, 5.0f)};
       },
       2, Kinded::Kind::IntLookupTableNodeKind, nullptr},
  };
  for (const Chain &c : chains) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<int8_t>> results;
    for (const char *backendName : {"CPU", "Interpreter"}) {
      Module M;
      Function *F = M.createFunction("f");
      auto *x = M.createPlaceholder(ty(M, 0.1f, 7), "x", false);
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<int8_t>();
      for (size_t i = 0; i < X.size(); ++i) {
        X.raw(i) = int8_t(int(i % 256) - 128);
      }
      std::vector<Placeholder *> outs;
      for (NodeValue v : c.build(F, M, x)) {
        outs.push_back(F->createSave("out", v)->getPlaceholder());
        bindings.allocate(outs.back());
      }
      runOn(backendName, F, bindings);
      if (std::string(backendName) == "CPU") {
        unsigned tables = 0, kept = 0;
        for (const Node &N : F->getNodes()) {
          tables += llvm::isa<IntLookupTableNode>(&N);
          kept += N.getKind() == c.kept;
        }
        EXPECT_EQ(tables, c.tables);
        EXPECT_GT(kept, 0u);
      }
      std::vector<int8_t> codes;
      for (Placeholder *PH : outs) {
        auto H = bindings.get(PH)->getHandle<int8_t>();
        for (size_t i = 0; i < H.size(); ++i) {
          codes.push_back(H.raw(i));
        }
      }
      results.push_back(codes);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) {
      const int want = c.reference ? c.reference(int(i % 256) - 128)
                                   : int(results[1][i]);
      ASSERT_EQ(int(results[0][i]), want) << i;
    }
  }
}

// Layers whose channel counts take each blocking the code generator
// chooses: pixel first over few input channels (one tile, and two strips
// in several tiles with a padded last block), filter first with one, two,
// four and eight depth strips, groups, strides, padding and rows that end
// in a tail; some with a fused activation, applied to the finished sums.
TEST(CPUTransforms,
     DKKC8LayersOfEveryBlockingComputeWhatTheInterpreterComputes) {
  struct Case {
    const char *what;
    dim_t C, D, group, kernel, stride, pad;
    FusedActivation act;
  };
  const Case cases[] = {
      {"3 to 64 channels, pixel first", 3, 64, 1, 3, 2, 1,
       FusedActivation::RELU},
      {"4 to 131 channels, pixel first in two strips", 4, 131, 1, 3, 1, 1,
       FusedActivation::NONE},
      {"16 to 96 channels, four strips", 16, 96, 1, 1, 1, 0,
       FusedActivation::CLIP},
      {"24 to 58 channels, two strips, a padded block", 24, 58, 1, 1, 1, 0,
       FusedActivation::NONE},
      {"32 to 512 channels, eight strips, strided", 32, 512, 1, 3, 2, 1,
       FusedActivation::RELU},
      {"600 to 16 channels, one strip", 600, 16, 1, 1, 1, 0,
       FusedActivation::NONE},
      {"two groups of 16 to 64 channels", 32, 128, 2, 3, 2, 1,
       FusedActivation::CLIP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Tensor> results;
    for (const char *backendName : {"CPU", "Interpreter"}) {
      std::mt19937 rng(13);
      std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
      Module M;
      Function *F = M.createFunction("f");
      const dim_t H = 9, W = 17;
      auto *x =
          M.createPlaceholder(ElemKind::FloatTy, {1, H, W, c.C}, "x", false);
      auto *w = M.createConstant(ElemKind::FloatTy,
                                 {c.D, c.kernel, c.kernel, c.C / c.group}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {c.D}, "b");
      for (Constant *C : {w, b}) {
        auto Hw = C->getPayloadMutable().getHandle<float>();
        for (size_t i = 0; i < Hw.size(); ++i) {
          Hw.raw(i) = dist(rng);
        }
      }
      const dim_t OH = (H + 2 * c.pad - c.kernel) / c.stride + 1;
      const dim_t OW = (W + 2 * c.pad - c.kernel) / c.stride + 1;
      auto *conv = F->createConv(
          "conv", x, w, b, M.uniqueType(ElemKind::FloatTy, {1, OH, OW, c.D}),
          {c.kernel, c.kernel}, {c.stride, c.stride},
          {c.pad, c.pad, c.pad, c.pad}, c.group, {1, 1}, NHWC);
      // The CPU backend fuses the activation into the convolution.
      Node *out = conv;
      if (c.act == FusedActivation::RELU) {
        out = F->createRELU("relu", conv);
      } else if (c.act == FusedActivation::CLIP) {
        out = F->createClip("clip", conv, -0.5f, 0.75f);
      }
      auto *save = F->createSave("out", out);
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      for (size_t i = 0; i < X.size(); ++i) {
        X.raw(i) = dist(rng);
      }
      bindings.allocate(save->getPlaceholder());
      runOn(backendName, F, bindings);
      if (std::string(backendName) == "CPU") {
        size_t dkkc8s = 0;
        for (const Node &N : F->getNodes()) {
          if (auto *D = llvm::dyn_cast<CPUConvDKKC8Node>(&N)) {
            EXPECT_EQ(D->getFusedActivation(), c.act);
            dkkc8s++;
          }
        }
        EXPECT_EQ(dkkc8s, 1u);
      }
      results.push_back(bindings.get(save->getPlaceholder())->clone());
    }
    // Up to 600 products per output, reassociated by the kernel: within
    // 1e-4 of the interpreter's result, relative beyond 1.
    auto A = results[0].getHandle<float>(), B = results[1].getHandle<float>();
    for (size_t i = 0; i < A.size(); ++i) {
      ASSERT_NEAR(A.raw(i), B.raw(i),
                  1e-4 * std::max(1.0f, std::fabs(B.raw(i))))
          << i;
    }
  }
}

/// A 3x3 convolution of stride 1 over 16 to 256 input channels takes the
/// Winograd form, whose transforms add and subtract the inputs of a tile
/// and their products: an infinite input, or sums beyond the float range,
/// came out NaN where the direct sums are infinite or finite (zeros with
/// one +inf pixel and all-ones weights: 64 of 128 outputs NaN). The kernel
/// then sums such outputs directly, over the 3x3 taps it recovers from the
/// transformed ones, and the rewrite keeps the direct form for a filter
/// whose taps would not come back zero where they are and of their sign
/// (a tap of 1e-9 beside ones comes back 0). Each case is a 1x6x6xC image
/// of multiples of 1/4 with a few special values in channel 3, the same
/// weights for each of 8 output channels (ones, but a zero centre tap or
/// a tap of 1e-9 where said, or random floats in [-1, 1]) with a bias of
/// 1/2 and padding 1, against the sums of a naive
/// loop in double: infinities and NaN exactly where the loop has them, as
/// are the activations of infinite sums; finite sums within 1e-5 of the
/// sum of the terms' magnitudes (any order of summation is within that:
/// beside 3e38 the small terms are lost, and 3e38 - 3e38 leaves them or
/// not). The 15-channel and stride-2 cases take the direct kernel.
TEST(CPUTransforms, ConvolutionsOfInfiniteNaNAndHugeInputsGiveTheDirectSums) {
  struct Pixel {
    dim_t h, w;
    float v;
  };
  struct Case {
    const char *what;
    dim_t C, stride;
    std::vector<Pixel> special;
    enum { Ones, ZeroCentre, Tiny, Random } taps;
    FusedActivation act;
    bool winograd;
  };
  const float inf = INFINITY, nan = NAN, huge = 3e38f;
  using A = FusedActivation;
  const Case cases[] = {
      {"+inf", 16, 1, {{2, 2, inf}}, Case::Ones, A::NONE, true},
      {"-inf", 16, 1, {{3, 1, -inf}}, Case::Ones, A::NONE, true},
      {"NaN", 16, 1, {{2, 3, nan}}, Case::Ones, A::NONE, true},
      {"+inf beside -inf", 16, 1, {{2, 2, inf}, {2, 3, -inf}}, Case::Ones,
       A::NONE, true},
      {"+inf under a zero tap", 24, 1, {{2, 2, inf}}, Case::ZeroCentre,
       A::NONE, true},
      {"3e38", 16, 1, {{2, 2, huge}}, Case::Ones, A::NONE, true},
      {"-3e38", 32, 1, {{1, 4, -huge}}, Case::Ones, A::NONE, true},
      {"3e38 beside -3e38, cancelling", 16, 1, {{2, 2, huge}, {2, 3, -huge}},
       Case::Ones, A::NONE, true},
      {"3e38 beside 3e38, beyond the range", 16, 1,
       {{2, 2, huge}, {3, 2, huge}}, Case::Ones, A::NONE, true},
      {"+inf under a fused Clip to [0, 6]", 16, 1, {{2, 2, inf}}, Case::Ones,
       A::CLIP, true},
      {"-inf under a fused Relu", 16, 1, {{2, 2, -inf}}, Case::Ones, A::RELU,
       true},
      {"+inf, 15 channels", 15, 1, {{2, 2, inf}}, Case::Ones, A::NONE, false},
      {"+inf, stride 2", 16, 2, {{2, 2, inf}}, Case::Ones, A::NONE, false},
      {"+inf under a tap of 1e-9", 16, 1, {{2, 2, inf}}, Case::Tiny, A::NONE,
       false},
      {"+inf, random weights", 16, 1, {{2, 2, inf}}, Case::Random, A::NONE,
       true},
      {"NaN beside -inf, random weights", 32, 1, {{1, 1, nan}, {3, 4, -inf}},
       Case::Random, A::NONE, true},
      {"3e38 beside -3e38, random weights", 16, 1,
       {{2, 2, huge}, {2, 3, -huge}}, Case::Random, A::NONE, true},
      {"3e38 beside -3e38, 15 channels", 15, 1, {{2, 2, huge}, {2, 3, -huge}},
       Case::Ones, A::NONE, false},
  };
  const dim_t H = 6, W = 6, D = 8, channel = 3;
  for (bool wide : {false, true}) {
    if (wide && !tarq::test::hostRunsX86_64V4()) {
      continue;
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (wide ? ", 512-bit" : ""));
      Module M;
      Function *F = M.createFunction("f");
      auto *x =
          M.createPlaceholder(ElemKind::FloatTy, {1, H, W, c.C}, "x", false);
      auto *w = M.createConstant(ElemKind::FloatTy, {D, 3, 3, c.C}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {D}, "b");
      // weight[t * C + ch] of tap t over channel ch, for every output
      // channel.
      std::vector<float> weight(9 * c.C, 1.0f);
      std::mt19937 weights(5);
      for (dim_t i = 0; i < 9 * c.C; ++i) {
        if (c.taps == Case::ZeroCentre && i / c.C == 4) {
          weight[i] = 0.0f;
        } else if (c.taps == Case::Tiny && i / c.C == 1) {
          weight[i] = 1e-9f;
        } else if (c.taps == Case::Random) {
          weight[i] = std::uniform_real_distribution<float>(-1, 1)(weights);
        }
      }
      auto Wt = w->getPayloadMutable().getHandle<float>();
      for (size_t i = 0; i < Wt.size(); ++i) {
        Wt.raw(i) = weight[i % (9 * c.C)];
      }
      b->getPayloadMutable().getHandle<float>().clear(0.5f);
      const dim_t OH = (H + 2 - 3) / c.stride + 1,
                  OW = (W + 2 - 3) / c.stride + 1;
      const unsigned s = unsigned(c.stride);
      auto *conv = F->createConv(
          "conv", x, w, b, M.uniqueType(ElemKind::FloatTy, {1, OH, OW, D}),
          {3, 3}, {s, s}, {1, 1, 1, 1}, 1, {1, 1}, NHWC);
      Node *out = conv;
      if (c.act == A::CLIP) {
        out = F->createClip("clip", conv, 0.0f, 6.0f);
      } else if (c.act == A::RELU) {
        out = F->createRELU("relu", conv);
      }
      auto *save = F->createSave("out", out);
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      std::mt19937 rng(3);
      for (size_t i = 0; i < X.size(); ++i) {
        X.raw(i) = float(int(rng() % 9) - 4) * 0.25f;
      }
      for (const Pixel &p : c.special) {
        X.at({0, p.h, p.w, channel}) = p.v;
      }
      bindings.allocate(save->getPlaceholder());
      std::unique_ptr<Backend> backend =
          wide ? namedX86Backend("x86-64-v4") : std::make_unique<CPUBackend>();
      auto compiled = compileFunction(*backend, F);
      ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
      // The form the rewrite chose: 4x4 taps are the Winograd form's.
      size_t winograd = 0, direct = 0;
      for (const Node &N : F->getNodes()) {
        if (auto *K = llvm::dyn_cast<CPUConvDKKC8Node>(&N)) {
          (K->getFilter().dims()[1] == 4 ? winograd : direct)++;
        }
      }
      EXPECT_EQ(winograd, c.winograd ? 1u : 0u);
      EXPECT_EQ(direct, c.winograd ? 0u : 1u);
      ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));

      auto Y = bindings.get(save->getPlaceholder())->getHandle<float>();
      for (dim_t ox = 0; ox < OH; ++ox) {
        for (dim_t oy = 0; oy < OW; ++oy) {
          // Every output channel has the same weights and bias.
          double sum = 0.5, magnitude = 0.5;
          for (dim_t fx = 0; fx < 3; ++fx) {
            for (dim_t fy = 0; fy < 3; ++fy) {
              const long ix = long(ox * c.stride + fx) - 1;
              const long iy = long(oy * c.stride + fy) - 1;
              if (ix < 0 || ix >= long(H) || iy < 0 || iy >= long(W)) {
                continue;
              }
              for (dim_t ch = 0; ch < c.C; ++ch) {
                const double term =
                    double(X.at({0, dim_t(ix), dim_t(iy), ch})) *
                    weight[(fx * 3 + fy) * c.C + ch];
                sum += term;
                magnitude += std::fabs(term);
              }
            }
          }
          const float sumF = float(sum);
          float want = sumF;
          if (c.act == A::CLIP && !std::isnan(want)) {
            want = std::min(6.0f, std::max(0.0f, want));
          } else if (c.act == A::RELU && !std::isnan(want)) {
            want = std::max(0.0f, want);
          }
          for (dim_t d = 0; d < D; ++d) {
            const float got = Y.at({0, ox, oy, d});
            SCOPED_TRACE("output (" + std::to_string(ox) + ", " +
                         std::to_string(oy) + ", " + std::to_string(d) + ")");
            if (std::isnan(want)) {
              EXPECT_TRUE(std::isnan(got)) << got;
            } else if (std::isinf(want) || std::isinf(sumF)) {
              EXPECT_EQ(got, want);
            } else {
              EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, magnitude));
            }
          }
        }
      }
    }
  }
}

TEST(CPUTransforms, ReluAndClipFoldIntoEveryFloatConvolution) {
  struct Case {
    const char *what;
    dim_t C, D, group;
    bool clip;
    bool dkkc8;
    unsigned dilation = 1;
  };
  const Case cases[] = {
      {"a depthwise relu", 16, 16, 16, false, false},
      {"a depthwise clip to [0, 0.5]", 24, 24, 24, true, false},
      {"96 channels dilated by 2, clipped to [0, 0.5]", 8, 96, 1, true, false,
       2},
      {"96 channels: DKKC8 with its clip", 8, 96, 1, true, true},
      {"64 channels: DKKC8 with its relu", 8, 64, 1, false, true},
      {"two groups of 64: DKKC8 with its clip", 8, 128, 2, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Tensor> results;
    for (const char *backendName : {"CPU", "Interpreter"}) {
      std::mt19937 rng(11);
      std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
      Module M;
      Function *F = M.createFunction("f");
      auto *x =
          M.createPlaceholder(ElemKind::FloatTy, {1, 6, 5, c.C}, "x", false);
      auto *w = M.createConstant(ElemKind::FloatTy,
                                 {c.D, 3, 3, c.C / c.group}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {c.D}, "b");
      for (Constant *C : {w, b}) {
        auto H = C->getPayloadMutable().getHandle<float>();
        for (size_t i = 0; i < H.size(); ++i) {
          H.raw(i) = dist(rng);
        }
      }
      TypeRef outTy = M.uniqueType(ElemKind::FloatTy, {1, 6, 5, c.D});
      const unsigned d = c.dilation;
      auto *conv = F->createConv("conv", x, w, b, outTy, {3, 3}, {1, 1},
                                 {d, d, d, d}, c.group, {d, d}, NHWC);
      Node *act = c.clip ? static_cast<Node *>(
                               F->createClip("clip", conv, 0.0f, 0.5f))
                         : F->createRELU("relu", conv);
      auto *save = F->createSave("out", act);
      PlaceholderBindings bindings;
      auto X = bindings.allocate(x)->getHandle<float>();
      for (size_t i = 0; i < X.size(); ++i) {
        X.raw(i) = 2 * dist(rng);
      }
      bindings.allocate(save->getPlaceholder());
      runOn(backendName, F, bindings);
      results.push_back(bindings.get(save->getPlaceholder())->clone());
      if (std::string(backendName) != "CPU") {
        continue;
      }
      const FusedActivation want =
          c.clip ? FusedActivation::CLIP : FusedActivation::RELU;
      const std::vector<float> wantArgs =
          c.clip ? std::vector<float>{0.0f, 0.5f} : std::vector<float>{};
      size_t fusedConvs = 0, activations = 0, dkkc8s = 0;
      for (const Node &N : F->getNodes()) {
        if (auto *CN = llvm::dyn_cast<ConvolutionNode>(&N)) {
          fusedConvs += CN->getFusedActivation() == want &&
                        CN->getFusedActivationArgs().vec() == wantArgs;
        }
        if (auto *D = llvm::dyn_cast<CPUConvDKKC8Node>(&N)) {
          fusedConvs += D->getFusedActivation() == want &&
                        D->getFusedActivationArgs().vec() == wantArgs;
          dkkc8s++;
        }
        activations += llvm::isa<ReluNode>(&N) || llvm::isa<ClipNode>(&N);
      }
      EXPECT_EQ(fusedConvs, 1u);
      EXPECT_EQ(dkkc8s, c.dkkc8 ? 1u : 0u);
      EXPECT_EQ(activations, 0u);
    }
    // 9 * C / group products per output, reassociated: within 1e-4.
    auto A = results[0].getHandle<float>(), B = results[1].getHandle<float>();
    for (size_t i = 0; i < A.size(); ++i) {
      ASSERT_NEAR(A.raw(i), B.raw(i),
                  1e-4 * std::max(1.0f, std::fabs(B.raw(i))))
          << i;
    }
  }
}

TEST(CPUTransforms, OnlyTheHostRulesTakeAFusedActivation) {
  // The Cortex-M and HiFi rules replace float convolutions only without an
  // activation: there the Relu stays apart, for their clamp to fold.
  const struct {
    const char *option;
    bool fused;
  } cases[] = {{nullptr, true},
               {"use-cmsis", false},
               {"use-hifi", false},
               {"use-fusion", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option ? c.option : "host");
    std::unique_ptr<ScopedOption> option;
    if (c.option) {
      option = std::make_unique<ScopedOption>(c.option, "true");
    }
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 5, 5, 8}, "x", false);
    auto *w = M.createConstant(ElemKind::FloatTy, {64, 3, 3, 8}, "w");
    auto *b = M.createConstant(ElemKind::FloatTy, {64}, "b");
    auto *conv = F->createConv("conv", x, w, b,
                               M.uniqueType(ElemKind::FloatTy, {1, 5, 5, 64}),
                               {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, {1, 1}, NHWC);
    ASSERT_TRUE(CPUBackend::isDKKC8Candidate(*conv));
    auto *relu = F->createRELU("relu", conv);
    auto *clip = F->createClip("clip", conv, 0.0f, 6.0f);
    CPUBackend backend;
    EXPECT_EQ(backend.supportsFusedActivation(conv, relu), c.fused);
    EXPECT_EQ(backend.supportsFusedActivation(conv, clip), c.fused);
  }
}

//===----------------------------------------------------------------------===//
// The code of the CPU's own instructions
//===----------------------------------------------------------------------===//

TEST(CPUIRGen, TheDKKC8BlockingFollowsTheChannelCounts) {
  struct Case {
    dim_t C, D;
    const char *args;
  };
  const Case cases[] = {
      // Few input channels: pixel scan first, eight depth registers.
      {8, 64, "i32 1, i32 8, i32 1, i32 1, i32 0, float* "},
      {32, 512, "i32 0, i32 2, i32 5, i32 8, i32 0, float* "},
      // 1024 channels fill the register budget at once.
      {1024, 64, "i32 0, i32 2, i32 5, i32 1, i32 0, float* "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.C) + " x " + std::to_string(c.D));
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 3, 3, c.C}, "x", false);
    auto *w = M.createConstant(ElemKind::FloatTy, {c.D, 1, 1, c.C}, "w");
    auto *b = M.createConstant(ElemKind::FloatTy, {c.D}, "b");
    w->getPayloadMutable().zero();
    b->getPayloadMutable().zero();
    F->createSave("out", F->createConv("conv", x, w, b,
                                       M.uniqueType(ElemKind::FloatTy,
                                                    {1, 3, 3, c.D}),
                                       1, 1, 0, 1, {1, 1}, NHWC));
    InspectingCPUBackend backend;
    ScopedOption off("jit-specialize", "false");
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    const std::string &module = backend.record->beforeOptimization;
    const size_t call = module.find("call void @libjit_convDKKC8_f(");
    ASSERT_NE(call, std::string::npos);
    const std::string line = module.substr(call, module.find('\n', call) - call);
    EXPECT_NE(line.find(c.args), std::string::npos) << line;
  }
}

TEST(CPUIRGen, A512BitTargetPrefersWholeRegistersInEveryFunction) {
  // x86-64-v4 is tuned to prefer 256-bit vectors; the code built for it
  // asks for 512-bit ones in every function, and the kernels use them.
  if (!tarq::test::hostRunsX86_64V4()) {
    GTEST_SKIP() << "the JIT compiles for AVX-512 on a host that has it; "
                    "this one has not";
  }
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "x86-64-v4" : "the host default");
    Module M;
    Function *F = M.createFunction("f");
    F->createSave("out", F->createTanh("tanh", createDKKC8Conv(M, F)));
    std::unique_ptr<ScopedOption> target, cpu;
    if (named) {
      target = std::make_unique<ScopedOption>("target", "x86_64-pc-linux-gnu");
      cpu = std::make_unique<ScopedOption>("mcpu", "x86-64-v4");
    }
    InspectingCPUBackend backend;
    // The kernel's own code, as the JIT compiles it for a target that no
    // prebuilt copy serves.
    backend.compileSharedKernels = true;
    ASSERT_EQ(backend.getVectorBits(), named ? 512u : 256u);
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    const std::string &module = backend.record->afterOptimization;
    EXPECT_EQ(module.find("\"prefer-vector-width\"=\"512\"") !=
                  std::string::npos,
              named);
    // The kernel's code: its copy and the helpers it keeps out of line.
    std::string kernel;
    for (const char *part : {"libjit_convDKKC8_f", "dkkc8", "Winograd"}) {
      for (llvm::StringRef rest = module;;) {
        const std::string def = definitionOf(rest, part);
        if (def.empty()) {
          break;
        }
        kernel += def;
        rest = rest.substr(rest.find(def) + def.size());
      }
    }
    ASSERT_FALSE(kernel.empty());
    EXPECT_EQ(kernel.find("<16 x float>") != std::string::npos, named);
  }
}

TEST(CPUIRGen, EveryDKKC8LayerCallsOneOutOfLineKernel) {
  // Two layers of other shapes and windows, and a small kernel that is
  // still specialized. Where the JIT takes the DKKC8 kernel prebuilt, the
  // optimized module declares it once and calls it from both layers; where
  // the module compiles it, each layer calls a copy of its own, whose
  // constants keep only what the layer takes (its register tiles are out of
  // line, once for both).
  for (bool compiledHere : {false, true}) {
    SCOPED_TRACE(compiledHere ? "compiled in the module" : "prebuilt");
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 6, 6, 16}, "x", false);
    auto *w1 = M.createConstant(ElemKind::FloatTy, {64, 3, 3, 16}, "w1");
    auto *b1 = M.createConstant(ElemKind::FloatTy, {64}, "b1");
    auto *w2 = M.createConstant(ElemKind::FloatTy, {128, 1, 1, 64}, "w2");
    auto *b2 = M.createConstant(ElemKind::FloatTy, {128}, "b2");
    for (Constant *C : {w1, b1, w2, b2}) {
      C->getPayloadMutable().zero();
    }
    auto *c1 = F->createConv("c1", x, w1, b1,
                             M.uniqueType(ElemKind::FloatTy, {1, 6, 6, 64}), 3,
                             1, 1, 1, {1, 1}, NHWC);
    auto *c2 = F->createConv("c2", c1, w2, b2,
                             M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 128}), 1,
                             2, 0, 1, {1, 1}, NHWC);
    F->createSave("out", F->createTanh("tanh", c2));
    InspectingCPUBackend backend;
    backend.compileSharedKernels = compiledHere;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    if (!compiledHere && backend.record->prebuilt.empty()) {
      // No prebuilt copy serves this host: the module compiles the kernel,
      // which the other case checks.
      continue;
    }
    const std::string &module = backend.record->afterOptimization;
    const std::regex kernel(compiledHere
                                ? "@libjit_convDKKC8_f_[0-9]+_specialized\\("
                                : "@libjit_convDKKC8_f\\(");
    size_t copies = 0, calls = 0;
    for (llvm::StringRef rest = module; !rest.empty();) {
      auto [line, next] = rest.split('\n');
      rest = next;
      if (std::regex_search(line.str(), kernel)) {
        ++(line.startswith("define") || line.startswith("declare") ? copies
                                                                   : calls);
      }
    }
    EXPECT_EQ(copies, compiledHere ? 2u : 1u) << module;
    EXPECT_EQ(calls, 2u) << module;
    if (compiledHere) {
      // No unspecialized copy is left.
      EXPECT_EQ(module.find("@libjit_convDKKC8_f("), std::string::npos);
    }
    EXPECT_NE(module.find("_specialized("), std::string::npos);
  }
}

/// Definitions in the module text \p module whose names contain \p name,
/// and calls of them.
std::pair<size_t, size_t> definitionsAndCallsOf(llvm::StringRef module,
                                                llvm::StringRef name) {
  size_t defs = 0, calls = 0;
  for (llvm::StringRef rest = module; !rest.empty();) {
    auto [line, next] = rest.split('\n');
    rest = next;
    const size_t at = line.find('@');
    if (at == llvm::StringRef::npos ||
        !line.substr(at)
             .take_until([](char c) { return c == '('; })
             .contains(name)) {
      continue;
    }
    if (line.startswith("define")) {
      ++defs;
    } else if (line.contains(" call ")) {
      ++calls;
    }
  }
  return {defs, calls};
}

TEST(CPUIRGen, TheLibrarysOutOfLineHelpersAreDefinedOnceAndCalled) {
  // The DKKC8 kernel's register tiles and the 8 x 8 register blocks of the
  // float transpose stay behind a call in the optimized module: one copy
  // for every caller (each traversal, the transpose's planes and batches
  // of planes) instead of one inlined into each, which made compiles
  // several times slower and the kernel's code four times larger.
  struct Case {
    const char *what;
    std::function<void(Module &, Function *)> build;
    /// Part of the helper's name.
    const char *helper;
    /// Most definitions of it: one per instance of its template.
    size_t most;
  };
  auto conv = [](dim_t C, dim_t OC, unsigned kernel, unsigned stride) {
    return [=](Module &M, Function *F) {
      auto *x =
          M.createPlaceholder(ElemKind::FloatTy, {1, 9, 9, C}, "x", false);
      auto *w =
          M.createConstant(ElemKind::FloatTy, {OC, kernel, kernel, C}, "w");
      auto *b = M.createConstant(ElemKind::FloatTy, {OC}, "b");
      w->getPayloadMutable().zero();
      b->getPayloadMutable().zero();
      const dim_t O = (9 + 2 * (kernel / 2) - kernel) / stride + 1;
      F->createSave(
          "out", F->createConv("conv", x, w, b,
                               M.uniqueType(ElemKind::FloatTy, {1, O, O, OC}),
                               kernel, stride, kernel / 2, 1, {1, 1}, NHWC));
    };
  };
  const Case cases[] = {
      {"pixel first: the runs' tiles", conv(16, 32, 3, 2), "dkkc8RunChunk", 3},
      // Windows too large for copies of several of them, whose filter
      // packs: edge pixels one at a time.
      {"pixel first: the edge pixels' tiles", conv(32, 8, 7, 1),
       "dkkc8EdgePixel", 2},
      {"filter first: the columns' tiles", conv(128, 32, 3, 2),
       "dkkc8ColumnTiles", 1},
      {"transposes of two shapes",
       [](Module &M, Function *F) {
         for (dim_t C : {16, 24}) {
           auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, C, 8, 16},
                                         "x" + std::to_string(C), false);
           F->createSave("out" + std::to_string(C),
                         F->createTranspose("t", x, {0, 2, 3, 1}));
         }
       },
       "transposePlane", 1},
  };
  // The module as the whole pipeline leaves it, the kernel's code included.
  ScopedOption threads("jit-compile-threads", "1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, F);
    InspectingCPUBackend backend;
    backend.compileSharedKernels = true;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    const std::string &module = backend.record->afterOptimization;
    const auto [defs, calls] = definitionsAndCallsOf(module, c.helper);
    EXPECT_GE(defs, 1u) << module;
    EXPECT_LE(defs, c.most) << module;
    EXPECT_GE(calls, defs) << module;
  }
}

TEST(CPUIRGen, APoolingLayerKeepsItsChannelLoopRolled) {
  // 256 channels, a 3x3 window without padding: every trip count is a
  // constant of the specialized kernel. Unrolled whole, the window and the
  // channels made one block of over 2000 lines; rolled, the kernel stays
  // small.
  for (bool max : {true, false}) {
    SCOPED_TRACE(max ? "max" : "average");
    Module M;
    Function *F = M.createFunction("f");
    auto *x =
        M.createPlaceholder(ElemKind::FloatTy, {1, 9, 9, 256}, "x", false);
    Node *pool = max ? static_cast<Node *>(F->createMaxPool(
                           "pool", x, 3, 2, 0, ElemKind::Int64ITy, NHWC))
                     : F->createAvgPool("pool", x, 3, 2, 0, NHWC, false);
    F->createSave("out", pool->getNthResult(0));
    InspectingCPUBackend backend;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    const std::string kernel =
        definitionOf(backend.record->afterOptimization,
                     max ? "libjit_max_pool_f" : "libjit_avg_pool_f");
    ASSERT_FALSE(kernel.empty()) << backend.record->afterOptimization;
    EXPECT_LT(countOf(kernel, "\n"), 400u) << kernel;
  }
}

TEST(CPUIRGen, AQuantizedMaxSplatComparesWithTheSplatInTheSourcesUnits) {
  struct Case {
    float value;
    const char *constant;
  };
  // Scale 0.5, offset 3, the quotient rounded before the offset is added:
  // 100 saturates (203), -1.25 gives 1 (-2.5 to even, then 3 added), -0.75
  // gives 1 too (-1.5 to even).
  const Case cases[] = {{100.0f, "i8 127"}, {-1.25f, "i8 1"}, {-0.75f, "i8 1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    Module M;
    Function *F = M.createFunction("f");
    TypeRef ty = M.uniqueType(ElemKind::Int8QTy, {16}, 0.5f, 3);
    auto *x = M.createPlaceholder(ty, "x", false);
    auto *save = F->createSave(
        "out", F->createMax("max", ty, x, F->createSplat("s", ty, c.value)));
    InspectingCPUBackend backend;
    auto compiled = compileFunction(backend, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    const std::string kernel =
        definitionOf(backend.record->beforeOptimization, "libjit_stacked_kernel");
    EXPECT_NE(kernel.find(std::string("@libjit_element_maxsplat_kernel_i8(i32 ") ),
              std::string::npos)
        << kernel;
    EXPECT_NE(kernel.find(std::string(c.constant) + ", i8*"), std::string::npos)
        << kernel;
    // Against a plain loop over the stored values.
    PlaceholderBindings bindings;
    auto X = bindings.allocate(x)->getHandle<int8_t>();
    for (size_t i = 0; i < 16; ++i) {
      X.raw(i) = int8_t(int(i) * 16 - 128);
    }
    bindings.allocate(save->getPlaceholder());
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    const int8_t splat = int8_t(std::max(
        -128.0f, std::min(127.0f, std::nearbyint(c.value / 0.5f) + 3)));
    auto Out = bindings.get(save->getPlaceholder())->getHandle<int8_t>();
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(Out.raw(i), std::max(X.raw(i), splat)) << i;
    }
  }
}

TEST(CPUIRGen, AKernelNameTheLibraryLacksIsAnError) {
  // Every Cortex-M, CMSIS and HiFi kind has its code; a kernel name that
  // names no library function stops code generation with an error.
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::Int8QTy, {8}, 0.5f, 0, "x", false);
  auto *relu = F->addNode(new CMSISReluNode("cmsis", x->getType(0), x, 0,
                                            "arm_no_such_q7"));
  F->createSave("out", relu);
  CPUBackend backend;
  auto compiled = compileFunction(backend, F);
  ASSERT_FALSE(bool(compiled));
  EXPECT_NE(messageOf(compiled.takeError())
                .find("Unable to load the function: libjit_arm_no_such_q7"),
            std::string::npos);
}

TEST(CPUIRGen, ACortexMCPUAsksForItsObject) {
  const std::pair<const char *, std::vector<std::string>> cases[] = {
      {"cortex-m7", {"arm_cm7.o"}},
      {"cortex-m4", {"arm_cm4.o"}},
      {"cortex-m33", {"arm_cm33.o"}},
      {"cortex-m3", {}},
      {"", {}},
  };
  for (const auto &c : cases) {
    ScopedOption cpu("mcpu", c.first);
    Module M;
    IRFunction IR(M.createFunction("f"));
    AllocationsInfo info;
    CPULLVMIRGen gen(&IR, info, "", "");
    gen.addARMCMObject();
    gen.addARMCMObject();
    EXPECT_EQ(gen.getBundleObjects(), c.second) << c.first;
  }
}

TEST(CPUIRGen, TheBundleHeaderDeclaresTheTCMsWhenThereAreAny) {
  Module M;
  IRFunction IR(M.createFunction("f"));
  AllocationsInfo info;
  CPULLVMIRGen gen(&IR, info, "", "");
  EXPECT_EQ(gen.getBundleHeaderExtra(), "");
  ScopedOption tcm("tcm-size", "10");
  ScopedOption tcm2("tcm-size", "20");
  const std::string extra = gen.getBundleHeaderExtra();
  EXPECT_EQ(extra.size(), 638u);
  EXPECT_NE(extra.find("extern uint8_t *tarq_tcm_addr[];\n"), std::string::npos);
  const std::vector<MemoryAllocator> allocators = gen.tcmInit();
  ASSERT_EQ(allocators.size(), 2u);
  EXPECT_EQ(allocators[0].getName(), "0");
  EXPECT_EQ(allocators[1].getMemorySize(), 20u);
  // Blocks are not rounded up; the placement aligns their starts.
  EXPECT_EQ(allocators[1].getAlignment(), 1u);
}

TEST(CPUIRGen, ABufferGoesToTheFirstTCMWithRoomAtAWordAlignedOffset) {
  // Buffers placed in order with one fresh set; -1 is no TCM. Offsets are
  // multiples of 4, and a buffer takes its own bytes and the padding before
  // it, nothing more.
  struct Place {
    uint64_t size;
    int tcm;
    uint64_t offset;
  };
  struct Case {
    const char *why;
    std::vector<const char *> sizes;
    std::vector<Place> buffers;
  };
  const Case cases[] = {
      {"12 fits TCM 1 only, 8 TCM 0, 4 after the 12 in TCM 1, 30 nowhere",
       {"10", "20"},
       {{12, 1, 0}, {8, 0, 0}, {4, 1, 12}, {30, -1, 0}}},
      {"a buffer as large as its TCM", {"10"}, {{10, 0, 0}}},
      {"the last bytes of a TCM take a small buffer",
       {"10"},
       {{8, 0, 0}, {2, 0, 8}}},
      {"padding aligns each start",
       {"16"},
       {{1, 0, 0}, {4, 0, 4}, {3, 0, 8}, {4, 0, 12}, {1, -1, 0}}},
      {"the padding counts against the room", {"8"}, {{5, 0, 0}, {3, -1, 0}}},
      {"a later TCM takes what the padding leaves out",
       {"8", "4"},
       {{5, 0, 0}, {3, 1, 0}, {2, -1, 0}}},
      {"a TCM of size 0 holds nothing", {"0", "4"}, {{4, 1, 0}}},
      {"no TCMs", {}, {{4, -1, 0}}},
  };
  Module M;
  IRFunction IR(M.createFunction("f"));
  AllocationsInfo info;
  CPULLVMIRGen gen(&IR, info, "", "");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::unique_ptr<ScopedOption>> options;
    for (const char *size : c.sizes) {
      options.push_back(std::make_unique<ScopedOption>("tcm-size", size));
    }
    std::vector<MemoryAllocator> tcms = gen.tcmInit();
    ASSERT_EQ(tcms.size(), c.sizes.size());
    for (size_t i = 0; i < c.buffers.size(); ++i) {
      const Place &want = c.buffers[i];
      SCOPED_TRACE(want.size);
      llvm::Optional<CPULLVMIRGen::TCMPlace> got =
          CPULLVMIRGen::tcmFirstFit(tcms, want.size, &c.buffers[i]);
      ASSERT_EQ(bool(got), want.tcm >= 0);
      if (got) {
        EXPECT_EQ(got->tcm, size_t(want.tcm));
        EXPECT_EQ(got->offset, want.offset);
      }
    }
  }
}

TEST(CPUIRGen, ThePrologueAsksForTheBaseAddressOfEveryTCM) {
  struct Case {
    std::vector<const char *> sizes;
    size_t calls;
  };
  const Case cases[] = {{{}, 0}, {{"10"}, 1}, {{"10", "20"}, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sizes.size());
    std::vector<std::unique_ptr<ScopedOption>> options;
    for (const char *size : c.sizes) {
      options.push_back(std::make_unique<ScopedOption>("tcm-size", size));
    }
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {8}, "x", false);
    F->createSave("out", F->createTanh("t", x));
    InspectingCPUBackend backend;
    // Linking may fail with TCMs (the application of a bundle defines
    // their addresses); the generated module is what is checked.
    auto compiled = compileFunction(backend, F);
    if (!compiled) {
      ERR_TO_VOID(compiled.takeError(), false);
    }
    const std::string main =
        definitionOf(backend.record->beforeOptimization, "@main");
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(countOf(main, "@libjit_get_tcm_addr("), c.calls) << main;
    for (size_t i = 0; i < c.calls; ++i) {
      EXPECT_NE(main.find("@libjit_get_tcm_addr(i32 " + std::to_string(i) + ")"),
                std::string::npos)
          << main;
    }
  }
}

//===----------------------------------------------------------------------===//
// The shared kernels compiled when tarq is built
//===----------------------------------------------------------------------===//

/// A target of the CPU backend: its triple, CPU and feature list, and the
/// prebuilt level that serves it ("" for none).
struct PrebuiltCase {
  const char *what;
  const char *target;
  const char *cpu;
  std::vector<std::string> features;
  const char *level;
};

void PrintTo(const PrebuiltCase &c, std::ostream *os) { *os << c.what; }

/// \p backend set to \p c's target.
void setTarget(CPUBackend &backend, const PrebuiltCase &c) {
  backend.getOptions().setTarget(c.target);
  backend.getOptions().setCPU(c.cpu);
  backend.getOptions().getTargetFeatures() = c.features;
}

class PrebuiltLevels : public ::testing::TestWithParam<PrebuiltCase> {};

TEST_P(PrebuiltLevels, ServeATargetWithEveryFeatureAndTheSameWidth) {
  const PrebuiltCase &c = GetParam();
  CPUBackend backend;
  setTarget(backend, c);
  const PrebuiltKernelLevel *level = backend.getPrebuiltKernelLevel();
  ASSERT_EQ(level ? (level->cpu + level->features).str() : std::string(),
            c.level);
  if (level) {
    EXPECT_EQ(level->vectorBits, backend.getVectorBits());
    EXPECT_EQ(level->kernels.size(), getSharedKernelNames().size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    CPUPrebuiltKernels, PrebuiltLevels,
    ::testing::Values(
        PrebuiltCase{
            "x86_64_v3", "x86_64-pc-linux-gnu", "x86-64-v3", {}, "x86-64-v3"},
        PrebuiltCase{
            "haswell", "x86_64-pc-linux-gnu", "haswell", {}, "x86-64-v3"},
        PrebuiltCase{
            "znver3", "x86_64-pc-linux-gnu", "znver3", {}, "x86-64-v3"},
        PrebuiltCase{
            "x86_64_v4", "x86_64-pc-linux-gnu", "x86-64-v4", {}, "x86-64-v4"},
        // With VNNI at the width, the VNNI library's level; without it
        // never, nor the other width's VNNI.
        PrebuiltCase{"icelake_server",
                     "x86_64-pc-linux-gnu",
                     "icelake-server",
                     {},
                     "x86-64-v4+avx512vnni"},
        PrebuiltCase{"icelake_server_without_vnni",
                     "x86_64-pc-linux-gnu",
                     "icelake-server",
                     {"-avx512vnni"},
                     "x86-64-v4"},
        PrebuiltCase{"alderlake", "x86_64-pc-linux-gnu", "alderlake", {},
                     "x86-64-v3+avxvnni"},
        PrebuiltCase{"x86_64_v3_with_avxvnni",
                     "x86_64-pc-linux-gnu",
                     "x86-64-v3",
                     {"+avxvnni"},
                     "x86-64-v3+avxvnni"},
        PrebuiltCase{"icelake_server_at_256_bits",
                     "x86_64-pc-linux-gnu",
                     "icelake-server",
                     {"-avx512f"},
                     "x86-64-v3"},
        PrebuiltCase{"sapphirerapids",
                     "x86_64-pc-linux-gnu",
                     "sapphirerapids",
                     {},
                     "x86-64-v4+avx512vnni"},
        // Without avx512f the vectors are of 256 bits, with every feature of
        // the lower level still there.
        PrebuiltCase{"x86_64_v4_without_avx512f",
                     "x86_64-pc-linux-gnu",
                     "x86-64-v4",
                     {"-avx512f"},
                     "x86-64-v3"},
        // 512-bit vectors without avx512bw, dq and vl: no level has both.
        PrebuiltCase{"knl", "x86_64-pc-linux-gnu", "knl", {}, ""},
        PrebuiltCase{"x86_64_v3_without_avx2",
                     "x86_64-pc-linux-gnu",
                     "x86-64-v3",
                     {"-avx2"},
                     ""},
        PrebuiltCase{"haswell_without_fma",
                     "x86_64-pc-linux-gnu",
                     "haswell",
                     {"-fma"},
                     ""},
        PrebuiltCase{"x86_64", "x86_64-pc-linux-gnu", "x86-64", {}, ""},
        PrebuiltCase{"x86_64_v2", "x86_64-pc-linux-gnu", "x86-64-v2", {}, ""},
        // A CPU LLVM does not name, with the features of the level listed.
        PrebuiltCase{"generic_with_the_features_listed",
                     "x86_64-pc-linux-gnu",
                     "generic",
                     {"+avx2", "+bmi", "+bmi2", "+crc32", "+f16c", "+fma",
                      "+lzcnt", "+movbe", "+xsave", "+cmov", "+cx16", "+fxsr",
                      "+mmx", "+popcnt", "+sahf", "+sse4.2", "-avx512f"},
                     "x86-64-v3"},
        PrebuiltCase{"aarch64", "aarch64-unknown-linux-gnu", "", {}, ""},
        PrebuiltCase{
            "cortex_m7", "thumbv7em-none-eabihf", "cortex-m7", {}, ""}),
    [](const ::testing::TestParamInfo<PrebuiltCase> &info) {
      return std::string(info.param.what);
    });

/// Three convolutions, one for each shared kernel: a 3x3 one that becomes
/// DKKC8, a depthwise 3x3 one and a dilated 3x3 one (the tiled kernel),
/// with inputs, weights and biases that are multiples of 1/8; a transpose
/// of each element kind that has a shared one; and int8 layers of both bias
/// kinds (3x3 convolutions, depthwise ones, two fully-connected ones) for
/// the multiply-add kernels, an int8 average pool and int8 tiles (the insert
/// kernel). The results of the transposes and tiles are \p transposed, those
/// of the int8 layers \p quantized.
Function *sharedKernelsNetwork(Module &M, PlaceholderBindings &bindings,
                               Placeholder *&out,
                               std::vector<Placeholder *> &transposed,
                               std::vector<Placeholder *> &quantized) {
  Function *F = M.createFunction("f");
  unsigned seed = 7;
  auto fill = [&](Tensor &T) {
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < H.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      H.raw(i) = float(int((seed >> 16) % 17u) - 8) * 0.125f;
    }
  };
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {1, 7, 6, 16}, "x", false);
  fill(*bindings.allocate(x));
  auto conv = [&](NodeValue in, dim_t D, dim_t C, dim_t group, dim_t dilation,
                  dim_t pad) {
    auto *w = M.createConstant(ElemKind::FloatTy, {D, 3, 3, C / group}, "w");
    auto *b = M.createConstant(ElemKind::FloatTy, {D}, "b");
    fill(w->getPayloadMutable());
    fill(b->getPayloadMutable());
    const auto dims = in.dims();
    const dim_t span = dilation * 2 + 1;
    TypeRef outTy =
        M.uniqueType(ElemKind::FloatTy, {1, dims[1] + 2 * pad - span + 1,
                                         dims[2] + 2 * pad - span + 1, D});
    return F
        ->createConv(
            "conv", in, w, b, outTy, {3, 3}, {1, 1},
            {unsigned(pad), unsigned(pad), unsigned(pad), unsigned(pad)},
            unsigned(group), {unsigned(dilation), unsigned(dilation)}, NHWC)
        ->getResult();
  };
  NodeValue v = conv(x, 64, 16, 1, 1, 1);
  v = conv(v, 64, 64, 64, 1, 1);
  v = conv(v, 12, 64, 1, 2, 2);
  out = F->createSave("out", v)->getPlaceholder();
  bindings.allocate(out);
  // Planes of 9 x 12 (8 x 8 blocks and ragged edges), a batch of them and
  // a three-dimensional shuffle, one element kind each.
  struct Transposed {
    TypeRef ty;
    std::vector<unsigned> shuffle;
  };
  const Transposed kinds[] = {
      {M.uniqueType(ElemKind::FloatTy, {1, 9, 12}), {0, 2, 1}},
      {M.uniqueType(ElemKind::Int8QTy, {3, 9, 12}, 0.5f, 3), {0, 2, 1}},
      {M.uniqueType(ElemKind::Int64ITy, {2, 3, 4, 5}), {1, 0, 2, 3}},
      {M.uniqueType(ElemKind::BoolTy, {4, 6, 10}), {2, 1, 0}},
  };
  transposed.clear();
  for (const Transposed &k : kinds) {
    auto *in = M.createPlaceholder(k.ty, "t_in", false);
    Tensor *T = bindings.allocate(in);
    for (size_t i = 0; i < T->size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      const int v = int((seed >> 16) % 200u) - 100;
      switch (T->getElementType()) {
      case ElemKind::FloatTy:
        T->getHandle<float>().raw(i) = float(v) * 0.125f;
        break;
      case ElemKind::Int8QTy:
        T->getHandle<int8_t>().raw(i) = int8_t(v);
        break;
      case ElemKind::Int64ITy:
        T->getHandle<int64_t>().raw(i) = int64_t(v) * 1000003;
        break;
      default:
        T->getHandle<bool>().raw(i) = v % 3 == 0;
        break;
      }
    }
    Placeholder *res =
        F->createSave("t_out", F->createTranspose("t", in, k.shuffle))
            ->getPlaceholder();
    bindings.allocate(res);
    transposed.push_back(res);
  }
  // An int8 tile as a broadcast spreads a block's scales: rows of channels
  // along an inner axis, then the rows so made along an outer one, and
  // codes along the innermost axis (the int8 insert kernel's paths).
  {
    auto *in = M.createPlaceholder(ElemKind::Int8QTy, {1, 2, 1, 5}, 0.5f, 3,
                                   "tile_in", false);
    Tensor *T = bindings.allocate(in);
    for (size_t i = 0; i < T->size(); ++i) {
      T->getHandle<int8_t>().raw(i) = int8_t(int(i) * 37 - 128);
    }
    NodeValue spread = F->createTile("tile", in, {3, 4}, {2, 1});
    NodeValue wide = F->createTile(
        "tile_last", F->createReshape("tile_col", in, {1, 2, 5, 1}), 6, 3);
    for (NodeValue v : {spread, wide}) {
      Placeholder *res = F->createSave("tile_out", v)->getPlaceholder();
      bindings.allocate(res);
      transposed.push_back(res);
    }
  }
  // Codes of every int8 value, offsets of the filters too.
  auto codes = [&](Tensor &T) {
    for (size_t i = 0; i < T.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      const int v = int((seed >> 16) % 256u) - 128;
      if (T.getElementType() == ElemKind::Int32QTy) {
        T.getHandle<int32_t>().raw(i) = v * 37;
      } else {
        T.getHandle<int8_t>().raw(i) = int8_t(v);
      }
    }
  };
  auto *qx = M.createPlaceholder(ElemKind::Int8QTy, {1, 7, 6, 16}, 0.05f, -3,
                                 "qx", false);
  codes(*bindings.allocate(qx));
  auto qconv = [&](NodeValue in, dim_t D, dim_t group, ElemKind biasKind) {
    const dim_t C = in.dims()[3];
    auto *w = M.createConstant(ElemKind::Int8QTy, {D, 3, 3, C / group}, 0.01f,
                               5, "qw");
    auto *b = M.createConstant(biasKind, {D}, 0.05f * 0.01f, 0, "qb");
    codes(w->getPayloadMutable());
    codes(b->getPayloadMutable());
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 7, 6, D}, 0.1f, 2);
    return F
        ->createConv("qconv", in, w, b, outTy, {3, 3}, {1, 1}, {1, 1, 1, 1},
                     unsigned(group), {1, 1}, NHWC)
        ->getResult();
  };
  // Over constant weights, which the backend packs, or weights it reads
  // as they are.
  auto qfc = [&](NodeValue in, dim_t outputs, ElemKind biasKind,
                 bool constant) {
    NodeValue w;
    if (constant) {
      auto *c = M.createConstant(ElemKind::Int8QTy, {in.dims()[1], outputs},
                                 0.02f, -7, "qfw");
      codes(c->getPayloadMutable());
      w = c->getOutput();
    } else {
      auto *p = M.createPlaceholder(ElemKind::Int8QTy, {in.dims()[1], outputs},
                                    0.02f, -7, "qfw", false);
      codes(*bindings.allocate(p));
      w = p->getOutput();
    }
    auto *b = M.createConstant(biasKind, {outputs}, 0.1f * 0.02f, 0, "qfb");
    codes(b->getPayloadMutable());
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, outputs}, 0.3f, -1);
    return F->createFullyConnected("qfc", in, w, b, outTy)->getResult();
  };
  quantized.clear();
  // Each bias kind over a filter the backend packs and in a depthwise
  // layer, which packs its own.
  NodeValue q = qconv(qx, 32, 1, ElemKind::Int32QTy);
  q = qconv(q, 32, 32, ElemKind::Int8QTy);
  q = qconv(q, 32, 1, ElemKind::Int8QTy);
  q = qconv(q, 32, 32, ElemKind::Int32QTy);
  // An average pool of another scale, padded, and a Clip of it into
  // another scale (one lookup of its codes).
  {
    TypeRef poolTy = M.uniqueType(ElemKind::Int8QTy, {1, 7, 6, 32}, 0.07f, 1);
    NodeValue pool = F->createAvgPool("qpool", q, poolTy, {3, 3}, {1, 1},
                                      {1, 1, 1, 1}, NHWC, false);
    TypeRef clipTy = M.uniqueType(ElemKind::Int8QTy, {1, 7, 6, 32}, 0.03f, -9);
    for (NodeValue v : {pool, NodeValue(F->createClip("qclip", pool, clipTy,
                                                      0.0f, 3.0f))}) {
      Placeholder *res = F->createSave("q_pool", v)->getPlaceholder();
      bindings.allocate(res);
      quantized.push_back(res);
    }
  }
  q = F->createReshape("flat", q, {1, 7 * 6 * 32});
  for (ElemKind biasKind : {ElemKind::Int32QTy, ElemKind::Int8QTy}) {
    for (bool constant : {true, false}) {
      Placeholder *res =
          F->createSave("q_out", qfc(q, 40, biasKind, constant))
              ->getPlaceholder();
      bindings.allocate(res);
      quantized.push_back(res);
    }
  }
  return F;
}

/// An int8 convolution whose filter the CPU backend packs, or keeps.
struct QConvPackCase {
  const char *what;
  dim_t C, D, group, kernel;
  bool channelwise, sharedFilter, packs;
};

struct Int8ConvLayer {
  dim_t C, D, group, kernel;
  bool channelwise;
};

/// An int8 NHWC convolution of the layer \p c over the placeholder x
/// {1, 6, 7, C} (its codes allocated in \p bindings) and constants w and b
/// of codes of a seed, tensor-wide or channelwise, of result type \p outTy
/// ({1, 6, 7, D}), padded to keep its size; x and w are returned in them.
NodeValue int8Convolution(Module &M, Function *F, PlaceholderBindings &bindings,
                          const Int8ConvLayer &c, TypeRef outTy,
                          uint32_t seed, Placeholder *&x, Constant *&w) {
  const dim_t Cg = c.C / c.group, k = c.kernel;
  auto next = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return int((seed >> 8) % 256u) - 128;
  };
  x = M.createPlaceholder(ElemKind::Int8QTy, {1, 6, 7, c.C}, 0.05f, -3, "x",
                          false);
  auto X = bindings.allocate(x)->getHandle<int8_t>();
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = int8_t(next());
  }
  w = M.createConstant(ElemKind::Int8QTy, {c.D, k, k, Cg}, 0.01f, 5, "w");
  auto W = w->getPayloadMutable().getHandle<int8_t>();
  for (size_t i = 0; i < W.size(); ++i) {
    W.raw(i) = int8_t(next());
  }
  auto *b = M.createConstant(ElemKind::Int32QTy, {c.D}, 0.0005f, 0, "b");
  auto B = b->getPayloadMutable().getHandle<int32_t>();
  for (size_t i = 0; i < B.size(); ++i) {
    B.raw(i) = next() * 41;
  }
  const std::vector<unsigned> pads(4, unsigned(k / 2));
  if (!c.channelwise) {
    return F->createConv("conv", x, w, b, outTy, {unsigned(k), unsigned(k)},
                         {1, 1}, pads, unsigned(c.group), {1, 1}, NHWC);
  }
  auto *fs = M.createConstant(ElemKind::FloatTy, {c.D}, "fs");
  auto *fo = M.createConstant(ElemKind::Int32ITy, {c.D}, "fo");
  auto *bs = M.createConstant(ElemKind::FloatTy, {c.D}, "bs");
  auto *bo = M.createConstant(ElemKind::Int32ITy, {c.D}, "bo");
  for (dim_t d = 0; d < c.D; ++d) {
    const float scale = 0.004f + 0.001f * float(d % 7);
    fs->getPayloadMutable().getHandle<float>().raw(d) = scale;
    fo->getPayloadMutable().getHandle<int32_t>().raw(d) = int32_t(d % 5) - 2;
    bs->getPayloadMutable().getHandle<float>().raw(d) = 0.05f * scale;
    bo->getPayloadMutable().getHandle<int32_t>().raw(d) = 0;
  }
  return F->createChannelwiseQuantizedConv(
      "conv", x, w, b, fs, fo, bs, bo, outTy, {unsigned(k), unsigned(k)},
      {1, 1}, pads, unsigned(c.group), {1, 1}, false, false,
      quantization::Schema::Asymmetric, ElemKind::Int8QTy, ElemKind::Int32QTy);
}

/// The layers of \p build compiled for a target without the int8
/// multiply-add (where no lookup goes into a convolution) and run: each of
/// \p outs in \p bindings holds their codes, bit for bit, and not one code
/// alone.
template <class Build>
void expectCodesOfPlainTarget(Build build,
                              const std::vector<Placeholder *> &outs,
                              PlaceholderBindings &bindings) {
  CPUBackend plain;
  setTarget(plain,
            PrebuiltCase{"x86_64", "x86_64-pc-linux-gnu", "x86-64", {}, ""});
  ASSERT_FALSE(plain.hasInt8MultiplyAdd());
  Module plainM;
  PlaceholderBindings plainBindings;
  const std::pair<Function *, std::vector<Placeholder *>> built =
      build(plainM, plainBindings);
  Function *plainF = built.first;
  const std::vector<Placeholder *> &plainOuts = built.second;
  auto plainCompiled = compileFunction(plain, plainF);
  ASSERT_TRUE(bool(plainCompiled))
      << ERR_TO_STRING(plainCompiled.takeError(), false);
  for (const Node &N : plainF->getNodes()) {
    EXPECT_FALSE(llvm::isa<CPUQConvLookupNode>(&N));
  }
  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**plainCompiled, plainBindings)));
  for (size_t o = 0; o < outs.size(); ++o) {
    auto got = bindings.get(outs[o])->getHandle<int8_t>();
    auto want = plainBindings.get(plainOuts[o])->getHandle<int8_t>();
    size_t moved = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(int(got.raw(i)), int(want.raw(i))) << o << " " << i;
      moved += got.raw(i) != got.raw(0);
    }
    EXPECT_GT(moved, 0u) << "the outputs are not all one code";
  }
}

/// The int8 convolutions over a constant filter of their own that the
/// multiply-add kernel tiles take the filter packed, one code a weight, as
/// [G * blocks][Kh][Kw][pairs][2 VL][2] (zero past the channels; a row of
/// an odd channel count as one column of pairs across its taps), in place
/// of the filter; depthwise ones, those whose filter would grow past twice
/// its size and a filter two layers read keep theirs (and 3 x 3 layers of
/// stride 1 and one group of 16 channels or more take the Winograd form's
/// U, so that the 3 x 3 layer here has fewer). Each computes what the
/// straight loops of a target without the multiply-add compute, bit for
/// bit.
TEST(CPUTransforms, Int8ConvolutionsTakeTheirFilterPackedOneCodeAWeight) {
  if (!tarq::test::hostRunsAVX2()) {
    GTEST_SKIP() << "the multiply-add kernels need AVX2";
  }
  const QConvPackCase cases[] = {
      {"3x3, tensor-wide", 12, 40, 1, 3, false, false, true},
      {"1x1, channelwise", 24, 20, 1, 1, true, false, true},
      {"3x3 over three channels", 3, 16, 1, 3, false, false, true},
      {"5x5 over five channels, channelwise", 5, 24, 1, 5, true, false, true},
      {"groups of three channels", 6, 32, 2, 3, false, false, true},
      {"groups of eight", 32, 32, 4, 3, true, false, true},
      {"groups of two outputs", 16, 16, 8, 3, false, false, false},
      {"depthwise", 32, 32, 32, 3, true, false, false},
      {"a filter of two layers", 16, 32, 1, 3, false, true, false},
  };
  for (const QConvPackCase &c : cases) {
    SCOPED_TRACE(c.what);
    const dim_t Cg = c.C / c.group, k = c.kernel, pad = k / 2;
    auto build = [&](Module &M, PlaceholderBindings &bindings) {
      Function *F = M.createFunction("f");
      Placeholder *x;
      Constant *w;
      NodeValue conv = int8Convolution(
          M, F, bindings, {c.C, c.D, c.group, c.kernel, c.channelwise},
          M.uniqueType(ElemKind::Int8QTy, {1, 6, 7, c.D}, 0.08f, 4), 3, x, w);
      const std::vector<unsigned> pads(4, unsigned(pad));
      auto *b = llvm::cast<Constant>(M.getConstantByName("b"));
      std::vector<Placeholder *> outs = {
          F->createSave("out", conv)->getPlaceholder()};
      if (c.sharedFilter) {
        // Of another result type, so that the layers stay two.
        TypeRef otherTy =
            M.uniqueType(ElemKind::Int8QTy, {1, 6, 7, c.D}, 0.09f, -1);
        outs.push_back(F->createSave("out2", F->createConv(
                                                 "conv2", x, w, b, otherTy,
                                                 {unsigned(k), unsigned(k)},
                                                 {1, 1}, pads,
                                                 unsigned(c.group), {1, 1},
                                                 NHWC))
                           ->getPlaceholder());
      }
      for (Placeholder *PH : outs) {
        bindings.allocate(PH);
      }
      return std::make_pair(F, outs);
    };

    // The pairs of the vpmaddwd form, whatever the host: a named AVX2
    // target without VNNI (the quads of VNNI targets have a test of their
    // own).
    CPUBackend host;
    setTarget(host, PrebuiltCase{"haswell", "x86_64-pc-linux-gnu", "haswell",
                                 {}, ""});
    ASSERT_TRUE(host.hasInt8MultiplyAdd());
    ASSERT_FALSE(host.hasInt8VNNI());
    Module M;
    PlaceholderBindings bindings;
    auto [F, outs] = build(M, bindings);
    const std::vector<int8_t> original(
        llvm::cast<Constant>(M.getConstantByName("w"))
            ->getPayload()
            .getHandle<int8_t>()
            .begin(),
        llvm::cast<Constant>(M.getConstantByName("w"))
            ->getPayload()
            .getHandle<int8_t>()
            .end());
    auto compiled = compileFunction(host, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    CPUQConvNode *packed = nullptr;
    for (Node &N : F->getNodes()) {
      if (auto *Q = llvm::dyn_cast<CPUQConvNode>(&N)) {
        packed = Q;
      }
    }
    ASSERT_EQ(packed != nullptr, c.packs);
    if (packed) {
      // [G * blocks][Kh][row][B][2]: output channel g * OCg + blk * B +
      // lane, a filter row's taps of Cp channels in pairs, zero past the
      // channels and the row. An odd count of three or more (Cp = Cg)
      // pairs across the taps, [Kh][1][rowPairs]; else Cp is even and a
      // pair stays within a tap, [Kh][Kw][pairs].
      const dim_t B = 2 * host.getDKKC8BlockWidth(), OCg = c.D / c.group;
      const dim_t blocks = (OCg + B - 1) / B, pairs = (Cg + 1) / 2;
      const bool acrossTaps = Cg % 2 == 1 && Cg >= 3 && k > 1;
      const dim_t Cp = acrossTaps ? Cg : 2 * pairs, rowPairs = (k * Cp + 1) / 2;
      auto *filter = llvm::cast<Constant>(packed->getFilter().getNode());
      ASSERT_EQ(filter->getOutput().dims().vec(),
                acrossTaps
                    ? std::vector<dim_t>({c.group * blocks, k, 1, rowPairs, B,
                                          2})
                    : std::vector<dim_t>({c.group * blocks, k, k, pairs, B,
                                          2}));
      EXPECT_EQ(filter->getOutput().getType()->getOffset(), 5);
      auto P = filter->getPayload().getHandle<int8_t>();
      for (dim_t gb = 0; gb < c.group * blocks; ++gb) {
        for (dim_t fx = 0; fx < k; ++fx) {
          for (dim_t e = 0; e < 2 * rowPairs; ++e) {
            const dim_t fy = e / Cp, ch = e % Cp;
            for (dim_t lane = 0; lane < B; ++lane) {
              const dim_t oc = (gb / blocks) * OCg + (gb % blocks) * B + lane;
              const bool real =
                  (gb % blocks) * B + lane < OCg && fy < k && ch < Cg;
              const int want =
                  real ? original[((oc * k + fx) * k + fy) * Cg + ch] : 0;
              ASSERT_EQ(int(P.raw(
                            (((gb * k + fx) * rowPairs + e / 2) * B + lane) *
                                2 +
                            e % 2)),
                        want);
            }
          }
        }
      }
      // The filter as it was is gone.
      for (const Constant *C : M.getConstants()) {
        EXPECT_FALSE(C->getNumUsers() > 0 &&
                     C->getOutput().dims().size() == 4 &&
                     C->getOutput().getElementType() == ElemKind::Int8QTy);
      }
    }
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));

    expectCodesOfPlainTarget(build, outs, bindings);
  }
}

/// A 512-bit target packs every int8 convolution that a 256-bit one packs
/// (and no other): the groups of few output channels that a block of two
/// 512-bit vectors pads past twice the filter's size are those a block of
/// two 256-bit vectors pads so too. Each side's packed filter is of its own
/// width. Nothing runs, so any host checks it.
TEST(CPUTransforms, Int8ConvolutionsPackAtEveryWidthAlike) {
  struct Case {
    const char *what;
    Int8ConvLayer layer;
    bool packs;
  };
  const Case cases[] = {
      {"groups of eight outputs", {32, 32, 4, 3, false}, true},
      {"groups of twelve outputs, channelwise", {24, 48, 4, 1, true}, true},
      {"eight outputs", {16, 8, 1, 3, false}, true},
      {"fifteen outputs", {8, 15, 1, 3, true}, true},
      {"groups of four outputs", {16, 16, 4, 3, false}, false},
      {"groups of seven outputs", {14, 14, 2, 1, false}, false},
      {"forty outputs", {16, 40, 1, 3, false}, true},
      // A depthwise layer keeps its filter for the kernel's own form, which
      // takes sixteen channels at every width.
      {"depthwise, sixteen channels", {16, 16, 16, 3, true}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *cpu : {"x86-64-v3", "x86-64-v4", "icelake-server"}) {
      SCOPED_TRACE(cpu);
      auto backend = namedX86Backend(cpu);
      ASSERT_TRUE(backend->hasInt8MultiplyAdd());
      Module M;
      PlaceholderBindings bindings;
      Function *F = M.createFunction("f");
      Placeholder *x;
      Constant *w;
      NodeValue conv = int8Convolution(
          M, F, bindings, c.layer,
          M.uniqueType(ElemKind::Int8QTy, {1, 6, 7, c.layer.D}, 0.08f, 4), 3,
          x, w);
      F->createSave("out", conv);
      CompilationContext cctx;
      auto changed = backend->transformPostLowering(F, cctx, nullptr);
      ASSERT_TRUE(bool(changed)) << ERR_TO_STRING(changed.takeError(), false);
      const CPUQConvNode *packed = nullptr;
      for (const Node &N : F->getNodes()) {
        packed = packed ? packed : llvm::dyn_cast<CPUQConvNode>(&N);
      }
      ASSERT_EQ(packed != nullptr, c.packs);
      if (packed) {
        EXPECT_EQ(packed->getFilter().dims()[4],
                  2 * backend->getDKKC8BlockWidth());
      }
    }
  }
}

/// A VNNI target packs the int8 convolutions a target without VNNI packs,
/// in the byte form's quads where the input offset is a code:
/// [G * blocks][Kh * rowQuads + 1][1][1][B][4], block blk of group g holding
/// output channel g * OCg + blk * B + lane; each filter row's kW taps of Cq
/// channels (the group's, rounded up to four where the columns are
/// dilated) in quads, zero past the channels and the row; then each lane's
/// correction as a little-endian int32, -(128 + input offset) * the sum of
/// its weights (what the inputs as bytes, code + 128, add). An offset
/// outside int8, or a target without VNNI, keeps the pairs, or for a 3 x 3
/// layer of stride 1 and one group of 16 channels takes the Winograd
/// form's U, [blocks][1][16][pairs][B][4]. Nothing runs, so any host
/// checks it.
TEST(CPUTransforms, VNNITargetsPackInt8FiltersInQuadsWithTheirCorrections) {
  struct Case {
    const char *what;
    dim_t C, D, group, kernel, dilation;
    bool channelwise;
    int32_t inOffset;
    bool quads;
    /// Whether the pairs' targets take the Winograd form.
    bool winograd;
  };
  const Case cases[] = {
      {"3x3, tensor-wide", 16, 40, 1, 3, 1, false, -3, true, true},
      {"1x1, channelwise, the lowest code as the offset", 24, 20, 1, 1, 1,
       true, -128, true, false},
      {"3x3 over three channels, the highest code", 3, 16, 1, 3, 1, false,
       127, true, false},
      {"5x5 over six channels: quads across the taps", 6, 24, 1, 5, 1, true,
       0, true, false},
      {"dilated columns of six channels", 6, 16, 1, 3, 2, false, 10, true,
       false},
      {"groups of five channels", 10, 32, 2, 3, 1, false, -3, true, false},
      {"an offset outside int8", 16, 40, 1, 3, 1, false, 200, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *cpu : {"icelake-server", "alderlake", "x86-64-v4"}) {
      SCOPED_TRACE(cpu);
      auto backend = namedX86Backend(cpu);
      const bool vnni = llvm::StringRef(cpu) != "x86-64-v4";
      ASSERT_EQ(backend->hasInt8VNNI(), vnni);
      Module M;
      Function *F = M.createFunction("f");
      const dim_t Cg = c.C / c.group, k = c.kernel, OCg = c.D / c.group;
      uint32_t seed = 17;
      auto next = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % 256u) - 128;
      };
      auto *x = M.createPlaceholder(ElemKind::Int8QTy, {1, 6, 7, c.C}, 0.05f,
                                    c.inOffset, "x", false);
      auto *w = M.createConstant(ElemKind::Int8QTy, {c.D, k, k, Cg}, 0.01f, 5,
                                 "w");
      auto W = w->getPayloadMutable().getHandle<int8_t>();
      for (size_t i = 0; i < W.size(); ++i) {
        W.raw(i) = int8_t(next());
      }
      const std::vector<int8_t> original(W.begin(), W.end());
      auto *b = M.createConstant(ElemKind::Int32QTy, {c.D}, 0.0005f, 0, "b");
      b->getPayloadMutable().zero();
      TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {1, 6, 7, c.D}, 0.08f, 4);
      const unsigned pad = unsigned(c.dilation * (k / 2));
      const std::vector<unsigned> pads(4, pad);
      const std::vector<unsigned> dilation(2, unsigned(c.dilation));
      NodeValue conv;
      if (c.channelwise) {
        auto *fs = M.createConstant(ElemKind::FloatTy, {c.D}, "fs");
        auto *fo = M.createConstant(ElemKind::Int32ITy, {c.D}, "fo");
        auto *bs = M.createConstant(ElemKind::FloatTy, {c.D}, "bs");
        auto *bo = M.createConstant(ElemKind::Int32ITy, {c.D}, "bo");
        for (dim_t d = 0; d < c.D; ++d) {
          fs->getPayloadMutable().getHandle<float>().raw(d) = 0.004f;
          fo->getPayloadMutable().getHandle<int32_t>().raw(d) =
              int32_t(d % 5) - 2;
          bs->getPayloadMutable().getHandle<float>().raw(d) = 0.0002f;
          bo->getPayloadMutable().getHandle<int32_t>().raw(d) = 0;
        }
        conv = F->createChannelwiseQuantizedConv(
            "conv", x, w, b, fs, fo, bs, bo, outTy,
            {unsigned(k), unsigned(k)}, {1, 1}, pads, unsigned(c.group),
            dilation, false, false, quantization::Schema::Asymmetric,
            ElemKind::Int8QTy, ElemKind::Int32QTy);
      } else {
        conv = F->createConv("conv", x, w, b, outTy,
                             {unsigned(k), unsigned(k)}, {1, 1}, pads,
                             unsigned(c.group), dilation, NHWC);
      }
      F->createSave("out", conv);
      CompilationContext cctx;
      auto changed = backend->transformPostLowering(F, cctx, nullptr);
      ASSERT_TRUE(bool(changed)) << ERR_TO_STRING(changed.takeError(), false);
      const CPUQConvNode *packed = nullptr;
      for (const Node &N : F->getNodes()) {
        packed = packed ? packed : llvm::dyn_cast<CPUQConvNode>(&N);
      }
      ASSERT_NE(packed, nullptr);
      EXPECT_TRUE(F->verify());
      auto *filter = llvm::cast<Constant>(packed->getFilter().getNode());
      const auto dims = filter->getOutput().dims();
      const dim_t B = 2 * backend->getDKKC8BlockWidth();
      const dim_t blocks = (OCg + B - 1) / B;
      if (!(vnni && c.quads) && c.winograd) {
        EXPECT_EQ(dims.vec(),
                  std::vector<dim_t>({blocks, 1, 16, (Cg + 1) / 2, B, 4}));
        continue;
      }
      if (!(vnni && c.quads)) {
        EXPECT_EQ(dims[5], 2u);
        continue;
      }
      const dim_t Cq = c.dilation > 1 ? (Cg + 3) / 4 * 4
                       : Cg >= 3      ? Cg
                                      : (Cg + 1) / 2 * 2;
      const dim_t rowQuads = (k * Cq + 3) / 4, rows = k * rowQuads + 1;
      ASSERT_EQ(dims.vec(),
                std::vector<dim_t>({c.group * blocks, rows, 1, 1, B, 4}));
      auto P = filter->getPayload().getHandle<int8_t>();
      for (dim_t gb = 0; gb < c.group * blocks; ++gb) {
        for (dim_t lane = 0; lane < B; ++lane) {
          const dim_t within = (gb % blocks) * B + lane;
          const dim_t oc = (gb / blocks) * OCg + within;
          const bool real = within < OCg;
          int64_t sum = 0;
          for (dim_t fx = 0; fx < k; ++fx) {
            for (dim_t e = 0; e < 4 * rowQuads; ++e) {
              const dim_t fy = e / Cq, ch = e % Cq;
              const int want =
                  real && fy < k && ch < Cg
                      ? original[((oc * k + fx) * k + fy) * Cg + ch]
                      : 0;
              sum += want;
              ASSERT_EQ(int(P.raw(((gb * rows + fx * rowQuads + e / 4) * B +
                                   lane) *
                                      4 +
                                  e % 4)),
                        want)
                  << gb << " " << lane << " " << fx << " " << e;
            }
          }
          uint32_t corr = 0;
          for (int byte = 3; byte >= 0; --byte) {
            corr = corr << 8 |
                   uint8_t(P.raw(((gb * rows + rows - 1) * B + lane) * 4 +
                                 dim_t(byte)));
          }
          EXPECT_EQ(int32_t(corr), int32_t(-(128 + c.inOffset) * sum))
              << gb << " " << lane;
        }
      }
    }
  }
}

/// An int8 fully-connected layer over constant weights calls a kernel over
/// the weights packed into a constant of the module as its strips read
/// them, in blocks of B = 2 VL columns. For a VNNI target whose input offset
/// is a code, the byte form's: each block [quad of the k rows][lane][4]
/// codes (zero past k and past the columns) and then each lane's correction
/// as a little-endian int32, -(128 + input offset) * the column's sum.
/// Otherwise pairs of rows: each block [pair of the k rows][lane][2] codes,
/// zero past k and past the columns. The module is a bundle's, so any host
/// checks it.
TEST(CPUIRGen, Int8FullyConnectedLayersTakeTheirWeightsPacked) {
  struct Case {
    const char *what, *cpu;
    int32_t inOffset;
    /// Whether the weights are packed as quads of bytes, else as pairs.
    bool bytes;
  };
  const Case cases[] = {
      {"512-bit VNNI", "icelake-server", -3, true},
      {"256-bit VNNI, the highest code as the offset", "alderlake", 127, true},
      {"512 bits without VNNI", "x86-64-v4", -3, false},
      {"256 bits without VNNI", "x86-64-v3", 4, false},
      {"an offset outside int8", "icelake-server", 300, false},
  };
  // An odd count of quads, the last in part, and a last block mostly past
  // the columns.
  const dim_t k = 45, m = 37;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InspectingCPUBackend backend;
    backend.getOptions().setTarget("x86_64-pc-linux-gnu");
    backend.getOptions().setCPU(c.cpu);
    // The CPU's own features, not the host's.
    backend.getOptions().getTargetFeatures() = {};
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::Int8QTy, {2, k}, 0.05f,
                                  c.inOffset, "x", false);
    auto *w = M.createConstant(ElemKind::Int8QTy, {k, m}, 0.02f, -7, "w");
    auto W = w->getPayloadMutable().getHandle<int8_t>();
    for (size_t i = 0; i < W.size(); ++i) {
      W.raw(i) = int8_t(int((i * 37 + 11) % 256) - 128);
    }
    const std::vector<int8_t> weights(W.begin(), W.end());
    auto *b = M.createConstant(ElemKind::Int32QTy, {m}, 0.001f, 0, "b");
    b->getPayloadMutable().zero();
    TypeRef outTy = M.uniqueType(ElemKind::Int8QTy, {2, m}, 0.3f, -1);
    F->createSave("out", F->createFullyConnected("fc", x, w, b, outTy));
    CompilationContext cctx;
    ASSERT_EQ(messageOf(optimizeFunction(F, backend, cctx)), "");
    auto IR = tryGenerateAndOptimizeIR(F, backend, false);
    ASSERT_TRUE(bool(IR)) << messageOf(IR.takeError());
    ScratchDir dir;
    auto saver = backend.createBundleSaver(dir.path(""), "fc");
    ASSERT_TRUE(bool(saver)) << messageOf(saver.takeError());
    ASSERT_EQ(messageOf((*saver)->save("fc", IR->get())), "");
    ASSERT_EQ(messageOf((*saver)->produceBundle()), "");
    const std::string &module = backend.record->beforeOptimization;
    // The module links the library, which defines both: the calls tell.
    EXPECT_TRUE(std::regex_search(
        module, std::regex(" call [^\n]*@libjit_qfc_packed_i8_i32\\(")));
    EXPECT_FALSE(std::regex_search(
        module, std::regex(" call [^\n]*@libjit_qfc_i8_i32\\(")));
    // The bytes of the constant, from its text: printable ones as they
    // are, a backslash doubled, the others as \XX in hexadecimal.
    const std::string head = "@packed_weights = internal constant [";
    const size_t at = module.find(head);
    ASSERT_NE(at, std::string::npos) << module;
    const size_t open = module.find("c\"", at), close = module.find('"', open + 2);
    std::vector<uint8_t> bytes;
    for (size_t i = open + 2; i < close; ++i) {
      if (module[i] != '\\') {
        bytes.push_back(uint8_t(module[i]));
        continue;
      }
      if (module[i + 1] == '\\') {
        bytes.push_back(uint8_t('\\'));
        i += 1;
        continue;
      }
      bytes.push_back(uint8_t(std::stoi(module.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    }
    const dim_t B = 2 * backend.getDKKC8BlockWidth(), quads = (k + 3) / 4;
    const dim_t blocks = (m + B - 1) / B;
    if (!c.bytes) {
      const dim_t pairs = (k + 1) / 2, block = pairs * B * 2;
      ASSERT_EQ(bytes.size(), blocks * block);
      for (dim_t blk = 0; blk < blocks; ++blk) {
        for (dim_t lane = 0; lane < B; ++lane) {
          const dim_t j = blk * B + lane;
          for (dim_t l = 0; l < 2 * pairs; ++l) {
            const int want = j < m && l < k ? weights[l * m + j] : 0;
            ASSERT_EQ(int(int8_t(bytes[blk * block + ((l / 2) * B + lane) * 2 +
                                       l % 2])),
                      want)
                << blk << " " << lane << " " << l;
          }
        }
      }
      continue;
    }
    const dim_t block = (quads + 1) * B * 4;
    ASSERT_EQ(bytes.size(), blocks * block);
    for (dim_t blk = 0; blk < blocks; ++blk) {
      for (dim_t lane = 0; lane < B; ++lane) {
        const dim_t j = blk * B + lane;
        int64_t sum = 0;
        for (dim_t l = 0; l < 4 * quads; ++l) {
          const int want = j < m && l < k ? weights[l * m + j] : 0;
          sum += want;
          ASSERT_EQ(int(int8_t(bytes[blk * block + ((l / 4) * B + lane) * 4 +
                                     l % 4])),
                    want)
              << blk << " " << lane << " " << l;
        }
        uint32_t corr = 0;
        for (int byte = 3; byte >= 0; --byte) {
          corr = corr << 8 |
                 bytes[blk * block + (quads * B + lane) * 4 + dim_t(byte)];
        }
        EXPECT_EQ(int32_t(corr), int32_t(-(128 + c.inOffset) * sum))
            << blk << " " << lane;
      }
    }
  }
}

/// An int8 lookup through a table whose input is an int8 convolution's
/// result that nothing else reads goes into the convolution, which stores
/// its codes through the table: a packed one, a channelwise one, depthwise
/// ones over their filter as it is, and a Clip with a rescale that the
/// backend makes a table; a result two layers read keeps its lookup. Each
/// computes what a target without the multiply-add computes (where the
/// lookup stays a layer of its own), bit for bit.
TEST(CPUTransforms, Int8LookupsGoIntoTheConvolutionsTheyRead) {
  if (!tarq::test::hostRunsAVX2()) {
    GTEST_SKIP() << "the multiply-add kernels need AVX2";
  }
  struct Case {
    const char *what;
    dim_t C, D, group, kernel;
    bool channelwise, clip, shared;
  };
  const Case cases[] = {
      {"3x3 packed, a table", 16, 40, 1, 3, false, false, false},
      {"1x1 channelwise, a clip", 24, 20, 1, 1, true, true, false},
      {"depthwise, a clip", 32, 32, 32, 3, false, true, false},
      {"depthwise channelwise, a table", 48, 48, 48, 3, true, false, false},
      {"a result two layers read", 16, 16, 1, 3, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto build = [&](Module &M, PlaceholderBindings &bindings) {
      Function *F = M.createFunction("f");
      auto outTy = [&](float scale, int32_t offset) {
        return M.uniqueType(ElemKind::Int8QTy, {1, 6, 7, c.D}, scale, offset);
      };
      Placeholder *x;
      Constant *w;
      NodeValue conv = int8Convolution(
          M, F, bindings, {c.C, c.D, c.group, c.kernel, c.channelwise},
          outTy(0.08f, 4), 7, x, w);
      NodeValue looked;
      if (c.clip) {
        looked = F->createClip("clip", conv, outTy(0.03f, -100), 0.0f, 6.0f);
      } else {
        // A table that moves every code, the ends to the other end.
        std::vector<int8_t> table(256);
        for (int i = 0; i < 256; ++i) {
          table[i] = int8_t((i * 97 + 200) % 256 - 128);
        }
        table[0] = 127;
        table[255] = -128;
        looked = F->createIntLookupTable<int8_t>("lookup", conv, table,
                                                 outTy(0.02f, 9));
      }
      std::vector<Placeholder *> outs = {
          F->createSave("out", looked)->getPlaceholder()};
      if (c.shared) {
        outs.push_back(F->createSave("conv_out", conv)->getPlaceholder());
      }
      for (Placeholder *PH : outs) {
        bindings.allocate(PH);
      }
      return std::make_pair(F, outs);
    };

    CPUBackend host;
    ASSERT_TRUE(host.hasInt8MultiplyAdd());
    Module M;
    PlaceholderBindings bindings;
    auto [F, outs] = build(M, bindings);
    auto compiled = compileFunction(host, F);
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    unsigned fused = 0, lookups = 0;
    for (const Node &N : F->getNodes()) {
      fused += llvm::isa<CPUQConvLookupNode>(&N);
      lookups += llvm::isa<IntLookupTableNode>(&N);
    }
    EXPECT_EQ(fused, c.shared ? 0u : 1u);
    EXPECT_EQ(lookups, c.shared ? 1u : 0u);
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));

    expectCodesOfPlainTarget(build, outs, bindings);
  }
}

class PrebuiltJIT : public ::testing::TestWithParam<PrebuiltCase> {};

TEST_P(PrebuiltJIT, CallsThePrebuiltKernelsOrCompilesThemAndComputesAlike) {
  const PrebuiltCase &c = GetParam();
  const bool named512 = llvm::StringRef(c.cpu) == "x86-64-v4";
  if (named512 && !tarq::test::hostRunsX86_64V4()) {
    GTEST_SKIP() << "code for x86-64-v4 runs on a host with AVX-512 only";
  }
  InspectingCPUBackend backend;
  if (*c.target) {
    setTarget(backend, c);
  }
  const PrebuiltKernelLevel *level = backend.getPrebuiltKernelLevel();
  if (*c.target) {
    ASSERT_EQ(level ? (level->cpu + level->features).str() : std::string(),
              c.level);
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
             __builtin_cpu_supports("bmi2")) {
    // The host default leaves AVX-512 out: the 256-bit level serves it.
    ASSERT_TRUE(level);
    EXPECT_EQ(level->cpu, "x86-64-v3");
  }

  Module M;
  PlaceholderBindings bindings;
  Placeholder *out = nullptr;
  std::vector<Placeholder *> transposed, quantized;
  Function *F = sharedKernelsNetwork(M, bindings, out, transposed, quantized);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<ScopedOption> dump =
      std::make_unique<ScopedOption>("dump-jit-symbol-info", "true");
  auto compiled = compileFunction(backend, F);
  dump.reset();
  const std::string listing = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  const std::string &module = backend.record->afterOptimization;

  // Each shared kernel is called; the module declares it and the JIT binds
  // it to the level's copy, or the module defines it and the JIT loads its
  // code. The DKKC8 kernel, whose work lies in out-of-line helpers, is then
  // specialized: a copy of it for the layer. The int8 multiply-add kernels
  // and the int8 lookup are called where the target has the instruction,
  // and are absent elsewhere; the fully-connected one over weights packed
  // for the byte form where it has VNNI.
  std::map<std::string, uint64_t> bound(backend.record->prebuilt.begin(),
                                        backend.record->prebuilt.end());
  for (llvm::StringRef name : getSharedKernelNames()) {
    SCOPED_TRACE(name.str());
    const std::string copy = !level && name == "libjit_convDKKC8_f"
                                 ? name.str() + "_[0-9]+_specialized"
                                 : name.str();
    const bool called = std::regex_search(
        module, std::regex(" call [^\n]*@" + copy + "\\("));
    if ((name.startswith("libjit_q") || name == "libjit_lookup_i8") &&
        !backend.hasInt8MultiplyAdd()) {
      EXPECT_FALSE(called);
      EXPECT_FALSE(std::regex_search(module, std::regex("@" + copy + "\\(")));
      continue;
    }
    ASSERT_TRUE(called) << "the network no longer calls the kernel";
    const bool declared = std::regex_search(
        module, std::regex("\ndeclare [^\n]*@" + copy + "\\("));
    const bool defined = std::regex_search(
        module, std::regex("\ndefine [^\n]*@" + copy + "\\("));
    // Loaded code has an address range of its own; a reference that the
    // object leaves to the JIT is listed empty.
    std::smatch range;
    const bool listed =
        std::regex_search(listing, range,
                          std::regex("\\[ *([^,]*), *([^\\]]*)\\]\tSymbol: " +
                                     copy + "\n")) &&
        range[1] != range[2];
    if (level) {
      EXPECT_TRUE(declared);
      EXPECT_FALSE(defined);
      EXPECT_FALSE(listed);
      const PrebuiltKernel *kernel = nullptr;
      for (const PrebuiltKernel &k : level->kernels) {
        kernel = k.name == name ? &k : kernel;
      }
      ASSERT_TRUE(kernel);
      ASSERT_EQ(bound.count(name.str()), 1u);
      EXPECT_EQ(bound[name.str()],
                uint64_t(reinterpret_cast<uintptr_t>(kernel->address)));
    } else {
      EXPECT_FALSE(declared);
      EXPECT_TRUE(defined);
      EXPECT_TRUE(listed);
      EXPECT_EQ(bound.count(name.str()), 0u);
    }
  }

  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  Module interpM;
  PlaceholderBindings interpBindings;
  Placeholder *interpOut = nullptr;
  std::vector<Placeholder *> interpTransposed, interpQuantized;
  runOn("Interpreter",
        sharedKernelsNetwork(interpM, interpBindings, interpOut,
                             interpTransposed, interpQuantized),
        interpBindings);
  // The int8 layers round as the CPU backend's straight loops do (those of
  // a target without the multiply-add): equal bit for bit.
  {
    CPUBackend plain;
    setTarget(plain, PrebuiltCase{"x86_64", "x86_64-pc-linux-gnu", "x86-64",
                                  {}, ""});
    Module plainM;
    PlaceholderBindings plainBindings;
    Placeholder *plainOut = nullptr;
    std::vector<Placeholder *> plainTransposed, plainQuantized;
    Function *plainF = sharedKernelsNetwork(plainM, plainBindings, plainOut,
                                            plainTransposed, plainQuantized);
    auto plainCompiled = compileFunction(plain, plainF);
    ASSERT_TRUE(bool(plainCompiled))
        << ERR_TO_STRING(plainCompiled.takeError(), false);
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**plainCompiled, plainBindings)));
    ASSERT_EQ(quantized.size(), plainQuantized.size());
    for (size_t t = 0; t < quantized.size(); ++t) {
      const Tensor &got = *bindings.get(quantized[t]);
      const Tensor &want = *plainBindings.get(plainQuantized[t]);
      ASSERT_EQ(got.getType().toString(), want.getType().toString());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(elementOf(got, i), elementOf(want, i)) << t << " " << i;
      }
    }
  }
  // The transposes and tiles move values: equal bit for bit.
  ASSERT_EQ(transposed.size(), interpTransposed.size());
  for (size_t t = 0; t < transposed.size(); ++t) {
    const Tensor &got = *bindings.get(transposed[t]);
    const Tensor &want = *interpBindings.get(interpTransposed[t]);
    SCOPED_TRACE(got.getType().toString());
    ASSERT_EQ(got.getType().toString(), want.getType().toString());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(elementOf(got, i), elementOf(want, i)) << i;
    }
  }
  // 144 to 576 products of multiples of 1/8 per output, then sums of
  // those: within 1e-4 relative of the interpreter's in any order.
  auto got = bindings.get(out)->getHandle<float>();
  auto want = interpBindings.get(interpOut)->getHandle<float>();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got.raw(i), want.raw(i),
                1e-4 * std::max(1.0f, std::fabs(want.raw(i))))
        << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CPUPrebuiltKernels, PrebuiltJIT,
    ::testing::Values(
        PrebuiltCase{"host_default", "", "", {}, ""},
        PrebuiltCase{
            "x86_64_v4", "x86_64-pc-linux-gnu", "x86-64-v4", {}, "x86-64-v4"},
        PrebuiltCase{"x86_64", "x86_64-pc-linux-gnu", "x86-64", {}, ""},
        PrebuiltCase{"x86_64_v3_without_avx2",
                     "x86_64-pc-linux-gnu",
                     "x86-64-v3",
                     {"-avx2"},
                     ""}),
    [](const ::testing::TestParamInfo<PrebuiltCase> &info) {
      return std::string(info.param.what);
    });

//===----------------------------------------------------------------------===//
// Devices
//===----------------------------------------------------------------------===//

/// A compiled function named for \p backendName with \p constantBytes of
/// constants; it runs nothing.
class StubFunction : public CompiledFunction {
public:
  StubFunction(std::string backendName, uint64_t constantBytes)
      : CompiledFunction(runtime::RuntimeBundle(runtime::SymbolTableTy(),
                                                constantBytes, 0, 0)),
        name_(std::move(backendName)) {}
  Error execute(ExecutionContext *) override { return Error::success(); }
  std::string getCompileBackendName() const override { return name_; }

private:
  std::string name_;
};

Error addNetwork(runtime::DeviceManager &DM, const Module &M,
                 runtime::FunctionMapTy functions) {
  std::promise<Error> done;
  auto future = done.get_future();
  DM.addNetwork(&M, std::move(functions),
                [&](const Module *, Error err) { done.set_value(std::move(err)); });
  return future.get();
}

Error evict(runtime::DeviceManager &DM, const std::string &name) {
  std::promise<Error> done;
  auto future = done.get_future();
  DM.evictNetwork(name,
                  [&](std::string, Error err) { done.set_value(std::move(err)); });
  return future.get();
}

Error run(runtime::DeviceManager &DM, const std::string &name,
          std::unique_ptr<ExecutionContext> &context) {
  std::promise<Error> done;
  auto future = done.get_future();
  DM.runFunction(name, std::move(context),
                 [&](runtime::RunIdentifierTy, Error err,
                     std::unique_ptr<ExecutionContext> back) {
                   context = std::move(back);
                   done.set_value(std::move(err));
                 });
  return future.get();
}

TEST(CPUDeviceManager, AccountsConstantMemoryAndRefusesWhatItCannotHold) {
  Module M;
  runtime::DeviceConfig config("CPU");
  config.deviceMemory = 1000;
  std::unique_ptr<runtime::DeviceManager> DM(
      runtime::createCPUDeviceManager(config));
  ASSERT_FALSE(ERR_TO_BOOL(DM->init()));
  EXPECT_EQ(DM->getMaximumMemory(), 1000u);
  StubFunction a("CPU", 600), b("CPU", 400), c("CPU", 1), other("Interpreter", 1);

  // One byte too many: nothing is added.
  Error tooMuch = addNetwork(*DM, M, {{"a", &a}, {"b", &b}, {"c", &c}});
  ASSERT_TRUE(tooMuch);
  EXPECT_EQ(tooMuch.peekErrorValue()->getErrorCode(),
            ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY);
  ERR_TO_VOID(std::move(tooMuch), false);
  EXPECT_EQ(DM->getAvailableMemory(), 1000u);
  // Exactly the free memory fits.
  EXPECT_FALSE(ERR_TO_BOOL(addNetwork(*DM, M, {{"a", &a}, {"b", &b}})));
  EXPECT_EQ(DM->getAvailableMemory(), 0u);
  EXPECT_FALSE(DM->isMemoryAvailable(1));
  EXPECT_EQ(messageOf(addNetwork(*DM, M, {{"a", &a}})),
            "Failed to add network: already have a function called a");
  EXPECT_FALSE(ERR_TO_BOOL(evict(*DM, "b")));
  EXPECT_EQ(DM->getAvailableMemory(), 400u);
  EXPECT_EQ(messageOf(addNetwork(*DM, M, {{"o", &other}})),
            "Failed to add network: function o is not a CPUFunction");
  EXPECT_EQ(messageOf(evict(*DM, "b")),
            "Could not find function with name b to evict");
  auto context = std::make_unique<ExecutionContext>();
  Error missing = run(*DM, "b", context);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.peekErrorValue()->getErrorCode(),
            ErrorValue::ErrorCode::RUNTIME_NET_NOT_FOUND);
  EXPECT_EQ(messageOf(std::move(missing)), "Function b not found");
  EXPECT_TRUE(context);
  // An empty network changes nothing.
  EXPECT_FALSE(ERR_TO_BOOL(addNetwork(*DM, M, {})));
  EXPECT_EQ(DM->getAvailableMemory(), 400u);
  ASSERT_FALSE(ERR_TO_BOOL(DM->stop(true)));
}

TEST(CPUDeviceManager, TheMemoryOptionAndTheDeviceDescription) {
  runtime::DeviceConfig config("CPU");
  {
    std::unique_ptr<runtime::DeviceManager> DM(
        runtime::createCPUDeviceManager(config));
    EXPECT_EQ(DM->getMaximumMemory(), 2000000000u);
    const runtime::DeviceInfo info = DM->getDeviceInfo();
    EXPECT_EQ(info.sramCapacity, 268435456u);
    EXPECT_EQ(info.availableMemory, 0u);
    EXPECT_EQ(info.peakCompute, 2418925633536.0f);
    EXPECT_EQ(info.peakDramBw, 118111600640.0f);
    ASSERT_FALSE(ERR_TO_BOOL(DM->stop(true)));
  }
  ScopedOption memory("cpu-memory", "1");
  config.deviceMemory = 12345;
  std::unique_ptr<runtime::DeviceManager> DM(
      runtime::createCPUDeviceManager(config));
  EXPECT_EQ(DM->getMaximumMemory(), 1024u);
  ASSERT_FALSE(ERR_TO_BOOL(DM->stop(true)));
  runtime::flags::CPUMemory = 0;
}

TEST(CPUDeviceManager, RunsACompiledFunction) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  auto *save = F->createSave("out", F->createAdd("add", x, x));
  CPUBackend backend;
  auto compiled = compileFunction(backend, F);
  ASSERT_TRUE(bool(compiled));
  runtime::DeviceConfig config("CPU");
  std::unique_ptr<runtime::DeviceManager> DM(backend.createDeviceManager(config));
  ASSERT_FALSE(ERR_TO_BOOL(addNetwork(*DM, M, {{"f", compiled->get()}})));
  auto context = std::make_unique<ExecutionContext>();
  context->getPlaceholderBindings()->allocate(x)->getHandle<float>().clear(1.5f);
  context->getPlaceholderBindings()->allocate(save->getPlaceholder());
  ASSERT_FALSE(ERR_TO_BOOL(run(*DM, "f", context)));
  EXPECT_EQ(context->getPlaceholderBindings()
                ->get(save->getPlaceholder())
                ->getHandle<float>()
                .raw(3),
            3.0f);
  ASSERT_FALSE(ERR_TO_BOOL(DM->stop(true)));
}

/// The result of one run of \p fn with x[i] = input(i), or nothing when the
/// run fails.
template <typename Input>
std::vector<float> runOnInput(CompiledFunction &fn, Placeholder *x,
                              Placeholder *out, Input input) {
  PlaceholderBindings bindings;
  auto in = bindings.allocate(x)->getHandle<float>();
  for (size_t i = 0; i < in.size(); ++i) {
    in.raw(i) = input(i);
  }
  bindings.allocate(out);
  if (ERR_TO_BOOL(runOnce(fn, bindings))) {
    return {};
  }
  auto H = bindings.get(out)->getHandle<float>();
  return std::vector<float>(H.begin(), H.end());
}

/// Runs result(k) \p runs times on each of \p threads threads at once,
/// thread t's r-th run with k = (t * stride + r) % want.size(), and expects
/// want[k] from each.
template <typename Result>
void expectEachResultSideBySide(Result result,
                                const std::vector<std::vector<float>> &want,
                                unsigned threads, unsigned runs,
                                unsigned stride) {
  std::vector<std::future<unsigned>> wrong;
  for (unsigned t = 0; t < threads; ++t) {
    wrong.push_back(std::async(std::launch::async, [&, t] {
      unsigned mismatches = 0;
      for (unsigned r = 0; r < runs; ++r) {
        const unsigned k = (t * stride + r) % unsigned(want.size());
        mismatches += result(k) != want[k];
      }
      return mismatches;
    }));
  }
  for (auto &w : wrong) {
    EXPECT_EQ(w.get(), 0u);
  }
}

// Runs of one compiled function on several threads at once, each with its
// own inputs, give each input's result to the bit: the buffers a run keeps
// for the next are never two runs' at a time, and what an earlier run left
// in them does not show.
TEST(CPUCompiledFunction, RunsOnSeveralThreadsAtOnceGiveEachInputsResult) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {48, 40}, "x", false);
  // The transpose keeps the sum in an activation of its own.
  Node *sum = F->createAdd("sum", F->createMul("sq", x, x), x);
  Node *turned = F->createTranspose("turn", sum, {1, 0});
  auto *save = F->createSave("out", F->createTanh("tanh", turned));
  CPUBackend backend;
  auto compiled = compileFunction(backend, F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  CompiledFunction &fn = **compiled;
  auto result = [&](unsigned k) {
    return runOnInput(fn, x, save->getPlaceholder(), [k](size_t i) {
      return float((i * 7 + k * 13) % 29) / 8.0f - 1.5f;
    });
  };
  constexpr unsigned inputs = 8;
  std::vector<std::vector<float>> want;
  for (unsigned k = 0; k < inputs; ++k) {
    want.push_back(result(k));
    ASSERT_EQ(want.back().size(), 48u * 40u);
  }
  expectEachResultSideBySide(result, want, /*threads=*/4, /*runs=*/40,
                             /*stride=*/3);
}

// Runs on several threads at once read the constants of the function, each
// run beside another from a copy of its own: every run gives the result of
// a run alone to the bit, and after the constants are collected again (new
// values in the module) every run, on every thread, reads the new ones.
TEST(CPUCompiledFunction, RunsSideBySideReadTheConstantsCollectedLast) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {32, 24}, "x", false);
  auto *w = M.createConstant(ElemKind::FloatTy, {32, 24}, "w");
  auto *b = M.createConstant(ElemKind::FloatTy, {32, 24}, "b");
  auto W = w->getPayloadMutable().getHandle<float>();
  auto B = b->getPayloadMutable().getHandle<float>();
  for (size_t i = 0; i < W.size(); ++i) {
    W.raw(i) = float(i % 11) / 4.0f - 1.0f;
    B.raw(i) = float(i % 5) / 8.0f;
  }
  auto *save =
      F->createSave("out", F->createAdd("add", F->createMul("mul", x, w), b));
  CPUBackend backend;
  auto compiled = compileFunction(backend, F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  CompiledFunction &fn = **compiled;
  auto input = [](size_t i, unsigned k) {
    return float((i * 7 + k * 13) % 29) / 8.0f - 1.5f;
  };
  auto result = [&](unsigned k) {
    return runOnInput(fn, x, save->getPlaceholder(),
                      [&, k](size_t i) { return input(i, k); });
  };
  // x * w + b from the module's constants, within a rounding of the fused
  // multiply-add.
  auto expectNaive = [&](const std::vector<float> &got, unsigned k) {
    ASSERT_EQ(got.size(), W.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], input(i, k) * W.raw(i) + B.raw(i), 1e-6f) << i;
    }
  };
  constexpr unsigned inputs = 6;
  std::vector<std::vector<float>> want;
  for (unsigned k = 0; k < inputs; ++k) {
    want.push_back(result(k));
    expectNaive(want.back(), k);
  }
  expectEachResultSideBySide(result, want, /*threads=*/4, /*runs=*/30,
                             /*stride=*/5);

  for (size_t i = 0; i < W.size(); ++i) {
    W.raw(i) = 0.5f - W.raw(i);
  }
  fn.collectConstants(&M);
  for (unsigned k = 0; k < inputs; ++k) {
    want[k] = result(k);
    expectNaive(want[k], k);
  }
  expectEachResultSideBySide(result, want, /*threads=*/4, /*runs=*/30,
                             /*stride=*/5);
}

//===----------------------------------------------------------------------===//
// Instrumented code and its hooks
//===----------------------------------------------------------------------===//

/// One call of an instrumentation hook: the instruction, the side, and the
/// bytes of its last operand.
struct HookCall {
  int id;
  bool before;
  std::vector<uint8_t> lastOperand;
};
std::vector<HookCall> hookCalls;

void recordHook(bool before, int id, int opInp, int opOut, uint8_t **opAddr,
                int *opSize) {
  const int last = opInp + opOut - 1;
  hookCalls.push_back(
      {id, before,
       last < 0 ? std::vector<uint8_t>()
                : std::vector<uint8_t>(opAddr[last], opAddr[last] + opSize[last])});
}
extern "C" void tarq_cpu_test_before(int id, int, int opInp, int opOut,
                                     uint8_t **opAddr, int *opSize) {
  recordHook(true, id, opInp, opOut, opAddr, opSize);
}
extern "C" void tarq_cpu_test_after(int id, int, int opInp, int opOut,
                                    uint8_t **opAddr, int *opSize) {
  recordHook(false, id, opInp, opOut, opAddr, opSize);
}

TEST(CPUInstrumentation, RunsWithoutHooksAndCallsThemInOrderOnceBound) {
  ScopedOption instrument("instrument-ir", "true");
  // x -> fully connected -> relu -> out, run first with nothing defining
  // the hooks, then with the program's hooks bound.
  const std::vector<float> xs = {1, 2, 3, -1, 0, 2};
  const std::vector<float> ws = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12};
  const std::vector<float> bs = {0.5f, 0.25f, -0.5f, 1};
  auto fill = [](Tensor &T, const std::vector<float> &values) {
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
  };
  auto runNetwork = [&](std::vector<float> &out) {
    Module M;
    Function *F = M.createFunction("f");
    auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
    auto *w = M.createConstant(ElemKind::FloatTy, {3, 4}, "w");
    auto *b = M.createConstant(ElemKind::FloatTy, {4}, "b");
    fill(w->getPayloadMutable(), ws);
    fill(b->getPayloadMutable(), bs);
    auto *fc = F->createFullyConnected("fc", x, w, b);
    auto *save = F->createSave("out", F->createRELU("relu", fc));
    CPUBackend backend;
    auto compiled = compileFunction(backend, F);
    if (!compiled) {
      return messageOf(compiled.takeError());
    }
    PlaceholderBindings bindings;
    fill(*bindings.allocate(x), xs);
    bindings.allocate(save->getPlaceholder());
    if (Error err = runOnce(**compiled, bindings)) {
      return messageOf(std::move(err));
    }
    auto H = bindings.get(save->getPlaceholder())->getHandle<float>();
    out.assign(&H.raw(0), &H.raw(0) + H.size());
    return std::string();
  };
  // x . w + b, then relu, by hand (small integers and halves: exact).
  std::vector<float> want(8);
  for (size_t r = 0; r < 2; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      float sum = bs[c];
      for (size_t k = 0; k < 3; ++k) {
        sum += xs[r * 3 + k] * ws[k * 4 + c];
      }
      want[r * 4 + c] = std::max(sum, 0.0f);
    }
  }
  std::vector<float> out;
  hookCalls.clear();
  ASSERT_EQ(runNetwork(out), "");
  EXPECT_EQ(out, want);
  EXPECT_TRUE(hookCalls.empty());

  llvm::sys::DynamicLibrary::AddSymbol("tarq_instrument_before",
                                       (void *)&tarq_cpu_test_before);
  llvm::sys::DynamicLibrary::AddSymbol("tarq_instrument_after",
                                       (void *)&tarq_cpu_test_after);
  ASSERT_EQ(runNetwork(out), "");
  EXPECT_EQ(out, want);
  // Before and after each instrumented instruction, in program order; the
  // last one's result is what the network returns.
  ASSERT_GE(hookCalls.size(), 4u);
  ASSERT_EQ(hookCalls.size() % 2, 0u);
  for (size_t i = 0; i < hookCalls.size(); ++i) {
    EXPECT_EQ(hookCalls[i].id, int(i / 2)) << i;
    EXPECT_EQ(hookCalls[i].before, i % 2 == 0) << i;
  }
  std::vector<uint8_t> wantBytes(want.size() * sizeof(float));
  std::memcpy(wantBytes.data(), want.data(), wantBytes.size());
  EXPECT_EQ(hookCalls.back().lastOperand, wantBytes);
}

//===----------------------------------------------------------------------===//
// Memory and threads the host cannot give
//===----------------------------------------------------------------------===//

/// More bytes than any address space holds: an area of this size is refused
/// without touching memory.
constexpr uint64_t unallocatable = 1ull << 61;

/// A CPU function without code whose bundle asks for these areas; a run
/// allocates them before it looks for any code.
std::unique_ptr<CPUFunction> functionWithAreas(uint64_t constants,
                                               uint64_t mutableWeights,
                                               uint64_t activations) {
  return std::make_unique<CPUFunction>(
      nullptr, runtime::RuntimeBundle(runtime::SymbolTableTy(), constants,
                                      mutableWeights, activations));
}

TEST(CPUCompiledFunction, AnAreaWithoutMemoryIsAnErrorOfTheRun) {
  struct Case {
    const char *what;
    uint64_t mutableWeights, activations;
    std::string message;
  };
  const Case cases[] = {
      {"activations", 64, unallocatable,
       "Cannot allocate the " + std::to_string(unallocatable) +
           " bytes of activations for the run: out of memory"},
      {"inputs and outputs", unallocatable, 64,
       "Cannot allocate the " + std::to_string(unallocatable) +
           " bytes of inputs and outputs for the run: out of memory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fn = functionWithAreas(0, c.mutableWeights, c.activations);
    // Every run is refused alike: a refused run keeps nothing.
    for (int run = 0; run < 2; ++run) {
      ExecutionContext context;
      Error err = fn->execute(&context);
      ASSERT_TRUE(bool(err));
      auto value = takeErrorValue(std::move(err));
      EXPECT_EQ(value->getErrorCode(),
                ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY);
      EXPECT_EQ(value->getMessage(), c.message);
    }
  }
}

TEST(CPUDeviceManager, ConstantsWithoutMemoryAreAnErrorAndNothingIsAdded) {
  Module M;
  runtime::DeviceConfig config("CPU");
  config.deviceMemory = 1ull << 62;
  std::unique_ptr<runtime::DeviceManager> DM(
      runtime::createCPUDeviceManager(config));
  ASSERT_FALSE(ERR_TO_BOOL(DM->init()));
  auto fn = functionWithAreas(unallocatable, 0, 0);
  Error err = addNetwork(*DM, M, {{"f", fn.get()}});
  ASSERT_TRUE(bool(err));
  EXPECT_EQ(err.peekErrorValue()->getErrorCode(),
            ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(messageOf(std::move(err)),
            "Cannot allocate the " + std::to_string(unallocatable) +
                " bytes of constants of function f on the CPU device: out "
                "of memory");
  EXPECT_EQ(DM->getAvailableMemory(), 1ull << 62);
  auto context = std::make_unique<ExecutionContext>();
  EXPECT_EQ(messageOf(run(*DM, "f", context)), "Function f not found");
  ASSERT_FALSE(ERR_TO_BOOL(DM->stop(true)));
}

/// The bytes of activations in the refusal \p message of a run, or 0.
uint64_t refusedActivations(const std::string &message) {
  const std::string head = "Cannot allocate the ";
  const std::string tail = " bytes of activations for the run: out of memory";
  if (message.size() <= head.size() + tail.size() ||
      message.compare(0, head.size(), head) != 0 ||
      message.compare(message.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  return std::stoull(
      message.substr(head.size(), message.size() - head.size() - tail.size()));
}

/// Starts \p host with one CPU device, or ends the child with why not.
void initOneCPUDevice(runtime::HostManager &host) {
  auto configs = runtime::generateDeviceConfigs(1, "CPU", 0);
  if (!configs) {
    finishChild(false, messageOf(configs.takeError()));
  }
  if (Error err = host.init(std::move(*configs))) {
    finishChild(false, "init: " + messageOf(std::move(err)));
  }
}

/// On a host of CPU devices limited as under "ulimit -v 1500000", a run
/// whose 2.4 GB of activations cannot be allocated fails with an error, and
/// a small network runs on the same host afterwards.
TEST(CPUHostManager, ARunWithoutMemoryForItsActivationsIsAnError) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  auto child = []() {
    limitAddressSpace(1500000ull * 1024);
    runtime::HostManager host{runtime::HostConfig()};
    initOneCPUDevice(host);
    // out = in + the column sums of 120000000 x 5 ones.
    auto wide = std::make_unique<Module>();
    Function *F = wide->createFunction("wide");
    Placeholder *in =
        wide->createPlaceholder(ElemKind::FloatTy, {5}, "wide_in", false);
    auto *ones = F->createSplat(
        "ones", wide->uniqueType(ElemKind::FloatTy, {120000000, 5}), 1.0f);
    auto *sums = F->createBatchedReduceAdd("sums", ones, {0});
    Placeholder *out = F->createSave("wide_out", F->createAdd("add", in, sums))
                           ->getPlaceholder();
    CompilationContext cctx;
    // The run computes the sums: a fold of them would run out of the same
    // memory at compile time.
    cctx.optimizationOptions.enableConstantFolding = false;
    if (Error err = host.addNetwork(std::move(wide), cctx)) {
      finishChild(false, "added: " + messageOf(std::move(err)));
    }
    PlaceholderBindings bindings;
    bindings.allocate(in)->zero();
    bindings.allocate(out);
    Error err = host.runNetworkBlocking("wide", bindings);
    const bool outOfMemory =
        err && err.peekErrorValue()->getErrorCode() ==
                   ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
    const std::string message = messageOf(std::move(err));
    const uint64_t bytes = refusedActivations(message);
    if (!outOfMemory || bytes < 2400000000u || bytes > 2400001000u) {
      finishChild(false, "run: " + message);
    }
    auto small = std::make_unique<Module>();
    Function *G = small->createFunction("small");
    Placeholder *x =
        small->createPlaceholder(ElemKind::FloatTy, {4}, "small_in", false);
    Placeholder *y = G->createSave("small_out", G->createAdd("twice", x, x))
                         ->getPlaceholder();
    CompilationContext smallCctx;
    if (Error added = host.addNetwork(std::move(small), smallCctx)) {
      finishChild(false, "small network: " + messageOf(std::move(added)));
    }
    PlaceholderBindings smallBindings;
    auto X = smallBindings.allocate(x)->getHandle<float>();
    for (size_t i = 0; i < X.size(); ++i) {
      X.raw(i) = float(i + 1);
    }
    smallBindings.allocate(y);
    Error smallRun = host.runNetworkBlocking("small", smallBindings);
    const bool ok =
        !smallRun && smallBindings.get(y)->getHandle<float>().raw(3) == 8.0f;
    finishChild(ok, "small run: " + messageOf(std::move(smallRun)));
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

/// On a host of CPU devices limited as under "ulimit -v 1500000", a network
/// whose 700 MB of constants the device cannot copy is refused with an
/// error. The constant's own payload is never written, so it takes address
/// space only.
TEST(CPUHostManager, ANetworkWithoutMemoryForItsConstantsIsRefused) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  auto child = []() {
    limitAddressSpace(1500000ull * 1024);
    runtime::HostManager host{runtime::HostConfig()};
    initOneCPUDevice(host);
    // out = rows idx of a 175000000 x 1 table.
    auto module = std::make_unique<Module>();
    Function *F = module->createFunction("lookup");
    Constant *table =
        module->createConstant(ElemKind::FloatTy, {175000000, 1}, "table");
    Placeholder *idx =
        module->createPlaceholder(ElemKind::Int64ITy, {4}, "idx", false);
    F->createSave("rows", F->createGather("gather", table, idx, 0));
    CompilationContext cctx;
    Error err = host.addNetwork(std::move(module), cctx);
    const bool outOfMemory =
        err && err.peekErrorValue()->getErrorCode() ==
                   ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
    const std::string message = messageOf(std::move(err));
    finishChild(outOfMemory &&
                    message == "Cannot allocate the 700000000 bytes of "
                               "constants of function lookup on device_0 "
                               "(CPU): out of memory" &&
                    !host.networkAdded("lookup"),
                "added: " + message);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

//===----------------------------------------------------------------------===//
// kestrel's refusals of what the host cannot give and of bad options
//===----------------------------------------------------------------------===//

/// 1.5 GB of address space, as under "ulimit -v 1500000".
constexpr uint64_t ulimitedAddressSpace = 1500000ull * 1024;

/// Writes an ONNX model whose float input "x" of [1, 1, 1, 5] is tiled
/// \p times along the last axis and averaged back into the output "y" of
/// [1, 1, 1, 1]: the tiled tensor is an activation of 20 * times bytes.
std::string writeTiledMeanModel(const ScratchDir &dir, const std::string &name,
                                int64_t times) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("tiled_mean");
  onnx::TensorProto *repeats = graph->add_initializer();
  repeats->set_name("repeats");
  repeats->set_data_type(onnx::TensorProto::INT64);
  repeats->add_dims(4);
  for (int64_t r : {int64_t(1), int64_t(1), int64_t(1), times}) {
    repeats->add_int64_data(r);
  }
  onnx::NodeProto *tile = graph->add_node();
  tile->set_op_type("Tile");
  tile->add_input("x");
  tile->add_input("repeats");
  tile->add_output("tiled");
  onnx::NodeProto *mean = graph->add_node();
  mean->set_op_type("ReduceMean");
  mean->add_input("tiled");
  mean->add_output("y");
  onnx::AttributeProto *axes = mean->add_attribute();
  axes->set_name("axes");
  axes->set_type(onnx::AttributeProto::INTS);
  axes->add_ints(3);
  addFloatValue(graph->mutable_input(), "x", {1, 1, 1, 5});
  addFloatValue(graph->mutable_output(), "y", {1, 1, 1, 1});
  return dir.write(name, model.SerializeAsString());
}

struct KestrelRefusal {
  const char *what;
  /// After the program; "$DIR" is the scratch directory, "$DIGITS" the
  /// example digit classifier's directory.
  std::vector<std::string> args;
  /// The parts of the first line of standard error, in order.
  std::vector<std::string> firstLine;
  /// The address space of the run, 0 for no limit.
  uint64_t addressSpace = 0;
};

void PrintTo(const KestrelRefusal &c, std::ostream *os) { *os << c.what; }

class KestrelRefuses : public ::testing::TestWithParam<KestrelRefusal> {};

TEST_P(KestrelRefuses, WithAnErrorLineAndExitCodeOne) {
  const KestrelRefusal &c = GetParam();
  if (c.addressSpace && builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  ScratchDir dir;
  writeTiledMeanModel(dir, "tiled.onnx", 120000000);
  writeGreyPng(dir, "row.png", 5, 1, {1, 2, 3, 4, 5});
  const std::string digits = std::string(TARQ_EXAMPLES_DIR) + "/digits";
  std::vector<std::string> argv = {TARQ_KESTREL};
  for (std::string arg : c.args) {
    for (const auto &name :
         {std::make_pair(std::string("$DIR/"), dir.path("")),
          std::make_pair(std::string("$DIGITS/"), digits + "/")}) {
      if (arg.find(name.first) != std::string::npos) {
        arg.replace(arg.find(name.first), name.first.size(), name.second);
      }
    }
    argv.push_back(arg);
  }
  const ProgramResult r = runProgram(argv, dir, "", c.addressSpace);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_FALSE(lines.empty());
  size_t at = 0;
  for (const std::string &part : c.firstLine) {
    at = lines[0].find(part, at);
    ASSERT_NE(at, std::string::npos) << part << "\nin\n" << lines[0];
    at += part.size();
  }
  EXPECT_EQ(at, lines[0].size()) << lines[0];
  EXPECT_EQ(r.err.find("Check failed"), std::string::npos) << r.err;
}

const std::vector<std::string> digitsRun = {
    "-m", "$DIGITS/digits.onnx", "-model-input=input", "-image-mode=0to1",
    "$DIGITS/images/img_00.png"};

std::vector<std::string> digitsWith(std::vector<std::string> options) {
  options.insert(options.end(), digitsRun.begin(), digitsRun.end());
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KestrelRefuses,
    ::testing::Values(
        KestrelRefusal{"MoreDeviceThreadsThanTheInterpreterHostHas",
                       digitsWith({"-num-devices=256"}),
                       {"ERROR: No worker thread for device_",
                        " (Interpreter): "
                        "Cannot start 1 of the 1 threads of the thread pool "
                        "\"Interpreter device\": " +
                            noThread},
                       ulimitedAddressSpace},
        KestrelRefusal{"MoreDeviceThreadsThanTheCPUHostHas",
                       digitsWith({"-backend=CPU", "-num-devices=256"}),
                       {"ERROR: No worker thread for device_",
                        " (CPU): "
                        "Cannot start 1 of the 1 threads of the thread pool "
                        "\"CPU device\": " +
                            noThread},
                       ulimitedAddressSpace},
        KestrelRefusal{"ActivationsTheCPUHostCannotAllocate",
                       {"-backend=CPU", "-m", "$DIR/tiled.onnx",
                        "-model-input=x", "-image-mode=0to1", "-topk=0",
                        "$DIR/row.png"},
                       {"ERROR: Cannot allocate the 2400000000 bytes of "
                        "activations for the run: out of memory"},
                       ulimitedAddressSpace},
        KestrelRefusal{"ANegativeInterpreterMemory",
                       digitsWith({"-interpreter-memory=-1"}),
                       {"ERROR: kestrel: for the --interpreter-memory option: "
                        "'-1' is negative: give the device memory in "
                        "kilobytes, or 0 for the device's own size"}},
        KestrelRefusal{"AnInstrumentationHookTheModuleLacks",
                       digitsWith({"-backend=CPU",
                                   "-llvm-code-debug-trace-instrumentation="
                                   "libjit_:call:nosuchhook"}),
                       {"ERROR: Cannot find the hook function \"nosuchhook\" "
                        "of the instrumentation request "
                        "\"libjit_:call:nosuchhook\" "
                        "(-llvm-code-debug-trace-instrumentation): the module "
                        "has no function of that name"}},
        KestrelRefusal{"APrintFunctionTheModuleLacks",
                       digitsWith({"-backend=CPU",
                                   "-llvm-code-debug-trace-instrumentation="
                                   "main:body",
                                   "-llvm-debug-trace-print-function-name="
                                   "nosuchprint"}),
                       {"ERROR: Cannot find the print function "
                        "\"nosuchprint\" "
                        "(-llvm-debug-trace-print-function-name): the module "
                        "has no function of that name"}},
        KestrelRefusal{"AnUnknownInstrumentationKind",
                       digitsWith({"-backend=CPU",
                                   "-llvm-code-debug-trace-instrumentation="
                                   "libjit_:nosuchkind:hook"}),
                       {"ERROR: The instrumentation request "
                        "\"libjit_:nosuchkind:hook\" of "
                        "-llvm-code-debug-trace-instrumentation has the kind "
                        "\"nosuchkind\": the kinds are body and call"}}),
    [](const ::testing::TestParamInfo<KestrelRefusal> &info) {
      return std::string(info.param.what);
    });

} // namespace
