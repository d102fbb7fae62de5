// Every fold, rewrite and lowering that calls a tensor routine or a builder
// that takes only some element kinds (transposition, the fused row-wise
// tensor code, quantized ranges, lookup tables, slices), fed small graphs
// whose operands have each element kind: the fused row-wise kinds, i64 and
// i32 quantized, ui8, i16, float64, the index kinds and the rest.
//
// For each case and kind the process never aborts, and either the verifier
// refuses the graph naming one of its nodes, or
//  - the pass alone leaves a function that verifies and, where the
//    interpreter ran the function before the pass (lowered only, never
//    optimized), it runs it after the pass and computes the same values;
//  - on each backend, where the backend ran the function lowered only, the
//    whole pipeline compiles it too, and every compiled function computes
//    what the interpreter computed lowered only (bit for bit where the
//    order of operations is fixed, else within the bounds below);
//  - anything a backend cannot run is refused with an Error.
//
// A new pass joins by one row of the table.

#include "LLVMTestSupport.h"
#include "ONNXTestModel.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

using EK = ElemKind;

/// Every element kind.
std::vector<EK> allKinds() {
  std::vector<EK> kinds;
  for (unsigned k = 0; k < numElemKinds; ++k) {
    kinds.push_back(EK(k));
  }
  return kinds;
}

bool isFourBitFusedKind(EK k) {
  return k == EK::UInt4FusedQTy || k == EK::UInt4FusedFP16QTy;
}
bool hasFloatScales(EK k) {
  return k == EK::UInt8FusedQTy || k == EK::UInt4FusedQTy;
}

/// A small graph of one element kind, and the inputs to run it on.
class KindGraph {
public:
  explicit KindGraph(EK kind) : kind(kind) {}

  Module M;
  Function *F{M.createFunction("main")};
  const EK kind;

  /// The type of \p dims and kind \p k: quantized kinds with a scale and
  /// an offset of their own.
  TypeRef type(llvm::ArrayRef<dim_t> dims, EK k) {
    switch (k) {
    case EK::Int8QTy:
      return M.uniqueType(k, dims, 0.05f, 2);
    case EK::UInt8QTy:
      return M.uniqueType(k, dims, 0.05f, 128);
    case EK::Int16QTy:
      return M.uniqueType(k, dims, 0.002f, 0);
    case EK::Int32QTy:
    case EK::Int64QTy:
      return M.uniqueType(k, dims, 0.0025f, 0);
    default:
      if (isQuantizedElemKind(k)) {
        return M.uniqueType(k, dims, 1.0f, 0);
      }
      return M.uniqueType(k, dims);
    }
  }
  TypeRef type(llvm::ArrayRef<dim_t> dims) { return type(dims, kind); }
  /// The case's kind with another scale and offset where it has them.
  TypeRef otherType(llvm::ArrayRef<dim_t> dims) {
    TypeRef T = type(dims);
    if (!isQuantizedElemKind(kind)) {
      return T;
    }
    return M.uniqueType(kind, dims, T->getScale() * 2,
                        kind == EK::UInt8QTy ? 100 : T->getOffset() / 2);
  }

  /// A graph input of the case's kind (or \p k).
  NodeValue input(llvm::ArrayRef<dim_t> dims) { return input(dims, kind); }
  NodeValue input(llvm::ArrayRef<dim_t> dims, EK k) {
    auto *PH =
        M.createPlaceholder(type(dims, k), "in" + std::to_string(n_++), false);
    inputs_.push_back(PH);
    return PH->getOutput();
  }
  /// A constant of the case's kind (or \p k), filled as inputs are.
  NodeValue constant(llvm::ArrayRef<dim_t> dims) {
    return constant(dims, kind);
  }
  NodeValue constant(llvm::ArrayRef<dim_t> dims, EK k) {
    Tensor T(*type(dims, k));
    fill(T, n_);
    return M.createConstant("c" + std::to_string(n_++), std::move(T), "*")
        ->getOutput();
  }
  /// A constant of index32 holding \p values.
  NodeValue indices(llvm::ArrayRef<dim_t> dims, std::vector<int32_t> values) {
    Tensor T(ElemKind::Int32ITy, dims);
    std::memcpy(T.getUnsafePtr(), values.data(), values.size() * 4);
    return M.createConstant("idx" + std::to_string(n_++), std::move(T), "*")
        ->getOutput();
  }
  void save(NodeValue v) { F->createSave("out" + std::to_string(n_++), v); }

  /// Bindings of every placeholder, inputs filled.
  PlaceholderBindings bindings() const {
    PlaceholderBindings b;
    for (Placeholder *PH : M.getPlaceholders()) {
      b.allocate(PH)->zero();
    }
    unsigned seed = 100;
    for (Placeholder *PH : inputs_) {
      fill(*b.get(PH), seed++);
    }
    return b;
  }

  /// Deterministic contents valid for the kind: fused rows end in the
  /// scale 0.5 and the offset -1; indices are small.
  static void fill(Tensor &T, unsigned seed) {
    std::mt19937 rng(seed);
    const EK k = T.getElementType();
    auto ints = [&](auto h, int lo, int hi) {
      std::uniform_int_distribution<int> d(lo, hi);
      for (size_t i = 0, e = h.size(); i < e; ++i) {
        using T = std::decay_t<decltype(h.raw(0))>;
        h.raw(i) = T(d(rng));
      }
    };
    std::uniform_real_distribution<float> reals(-2.0f, 2.0f);
    switch (k) {
    case EK::FloatTy: {
      auto h = T.getHandle<float>();
      for (size_t i = 0, e = h.size(); i < e; ++i) {
        h.raw(i) = reals(rng);
      }
      return;
    }
    case EK::Float16Ty: {
      auto h = T.getHandle<float16>();
      for (size_t i = 0, e = h.size(); i < e; ++i) {
        h.raw(i) = float16(reals(rng));
      }
      return;
    }
    case EK::BFloat16Ty: {
      auto h = T.getHandle<bfloat16>();
      for (size_t i = 0, e = h.size(); i < e; ++i) {
        h.raw(i) = bfloat16(reals(rng));
      }
      return;
    }
    case EK::Float64Ty: {
      auto h = T.getHandle<double>();
      for (size_t i = 0, e = h.size(); i < e; ++i) {
        h.raw(i) = reals(rng);
      }
      return;
    }
    case EK::Int8QTy:
      return ints(T.getHandle<int8_t>(), -100, 100);
    case EK::UInt8QTy:
      return ints(T.getHandle<uint8_t>(), 30, 230);
    case EK::Int16QTy:
      return ints(T.getHandle<int16_t>(), -1000, 1000);
    case EK::Int32QTy:
      return ints(T.getHandle<int32_t>(), -1000, 1000);
    case EK::Int64QTy:
      return ints(T.getHandle<int64_t>(), -1000, 1000);
    case EK::UInt8ITy:
      return ints(T.getHandle<uint8_t>(), 0, 3);
    case EK::Int32ITy:
      return ints(T.getHandle<int32_t>(), 0, 3);
    case EK::Int64ITy:
      return ints(T.getHandle<int64_t>(), 0, 3);
    case EK::BoolTy:
      return ints(T.getHandle<bool>(), 0, 1);
    default:
      break;
    }
    // A fused table: code bytes, then each row's scale and offset.
    std::uniform_int_distribution<int> byte(0,
                                            isFourBitFusedKind(k) ? 15 : 255);
    char *data = T.getUnsafePtr();
    const size_t bytes = T.getSizeInBytes();
    for (size_t i = 0; i < bytes; ++i) {
      data[i] = char(byte(rng));
    }
    const Type &ty = T.getType();
    const size_t tail = hasFloatScales(k) ? 8 : 4;
    if (ty.getNumDims() != 2 || ty.dims()[1] < tail) {
      return;
    }
    for (size_t r = 0; r < ty.dims()[0]; ++r) {
      char *row = data + r * ty.strides()[0] + ty.dims()[1] - tail;
      if (hasFloatScales(k)) {
        const float params[2] = {0.5f, -1.0f};
        std::memcpy(row, params, sizeof(params));
      } else {
        const float16 params[2] = {float16(0.5f), float16(-1.0f)};
        std::memcpy(row, params, sizeof(params));
      }
    }
  }

  /// The placeholders that the function's saves write, in list order.
  std::vector<Placeholder *> outputs() const {
    std::vector<Placeholder *> out;
    for (const Node &N : F->getNodes()) {
      if (auto *S = llvm::dyn_cast<SaveNode>(&N)) {
        out.push_back(S->getPlaceholder());
      }
    }
    return out;
  }

private:
  unsigned n_{0};
  std::vector<Placeholder *> inputs_;
};

/// The element of \p T at \p i as a double, for the kinds the cases save.
double valueAt(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case EK::FloatTy:
    return T.getHandle<float>().raw(i);
  case EK::Float16Ty:
    return float(T.getHandle<float16>().raw(i));
  case EK::BFloat16Ty:
    return float(T.getHandle<bfloat16>().raw(i));
  case EK::Float64Ty:
    return T.getHandle<double>().raw(i);
  case EK::Int64QTy:
    return double(T.getHandle<int64_t>().raw(i));
  default:
    return elementOf(T, i);
  }
}

/// How far a result may be from the reference: float values by \p floats
/// times the larger of 1 and the wanted value's magnitude, stored quantized
/// values by \p codes; everything else bit for bit.
struct Bounds {
  double floats;
  double codes;
};

/// Passes and backends may reorder float arithmetic and requantize through
/// other roundings.
constexpr Bounds acrossPipelines{1e-4, 1};
constexpr Bounds exact{0, 0};

/// Whether \p got holds \p want's values within \p bounds.
::testing::AssertionResult sameResults(const Tensor &got, const Tensor &want,
                                       Bounds bounds) {
  if (got.getElementType() != want.getElementType() ||
      got.dims() != want.dims()) {
    return ::testing::AssertionFailure()
           << "type " << got.getType().toString() << ", wanted "
           << want.getType().toString();
  }
  const EK k = want.getElementType();
  const bool fused = isFusedQuantizedElemKind(k);
  const bool stored = isQuantizedElemKind(k) && !fused;
  if (fused || !(isFPType(k) || stored) ||
      (isFPType(k) ? bounds.floats : bounds.codes) == 0) {
    if (got.getSizeInBytes() != want.getSizeInBytes() ||
        std::memcmp(got.getUnsafePtr(), want.getUnsafePtr(),
                    want.getSizeInBytes()) != 0) {
      return ::testing::AssertionFailure() << "other bytes";
    }
    return ::testing::AssertionSuccess();
  }
  for (size_t i = 0, e = want.size(); i < e; ++i) {
    const double a = valueAt(got, i), b = valueAt(want, i);
    const double allowed =
        stored ? bounds.codes : bounds.floats * std::max(1.0, std::fabs(b));
    if (!(std::fabs(a - b) <= allowed) && !(std::isnan(a) && std::isnan(b))) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << a << ", wanted " << b;
    }
  }
  return ::testing::AssertionSuccess();
}

/// Keeps away what \p fn prints (reports of refused functions).
template <class Fn> auto quietly(Fn fn) {
  testing::internal::CaptureStderr();
  auto result = fn();
  llvm::errs().flush();
  testing::internal::GetCapturedStderr();
  return result;
}

/// Compiles \p F for \p B, lowered only (never optimized) when \p lowerOnly
/// is set, and runs it on \p inputs: the tensors of \p outputs.
Expected<std::vector<Tensor>> runOn(const Backend &B, Function *F,
                                    bool lowerOnly,
                                    const PlaceholderBindings &inputs,
                                    const std::vector<Placeholder *> &outputs) {
  CompilationContext cctx;
  cctx.verboseCompilation = false;
  if (lowerOnly) {
    cctx.optimizationOptions.onlyLowerFunctions.insert(F);
  }
  RETURN_IF_ERR(optimizeFunction(F, B, cctx));
  auto compiled = B.compile(F, cctx.backendOptions);
  RETURN_IF_ERR(compiled.takeError());
  PlaceholderBindings bindings = inputs.clone();
  RETURN_IF_ERR(runOnce(**compiled, bindings));
  std::vector<Tensor> results;
  for (Placeholder *PH : outputs) {
    results.push_back(bindings.get(PH)->clone());
  }
  return results;
}

struct KindCase {
  const char *name;
  /// The pass run alone; none for a rewrite that every compile runs (a
  /// lowering).
  llvm::Optional<FunctionPassID> pass;
  /// Builds the graph for the kind; false when the kind cannot be
  /// expressed.
  std::function<bool(KindGraph &)> build;
  /// How far the pass alone may move a result: bit for bit unless the
  /// pass changes the order of float arithmetic or a quantization.
  Bounds alone{exact};
};

void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

std::string caseName(const ::testing::TestParamInfo<KindCase> &info) {
  return info.param.name;
}

/// Whether \p message names a node of \p F.
bool namesANode(const std::string &message, const Function *F) {
  for (const Node &N : F->getNodes()) {
    if (message.find("'" + N.getName().str() + "'") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void compareAll(const std::vector<Tensor> &got, const std::vector<Tensor> &want,
                Bounds bounds) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(sameResults(got[i], want[i], bounds)) << "output " << i;
  }
}

/// The pipelines move results as far as the pass alone does, and as far
/// as any pipeline may.
Bounds pipelineBounds(const KindCase &c) {
  return {std::max(c.alone.floats, acrossPipelines.floats),
          std::max(c.alone.codes, acrossPipelines.codes)};
}

class PassElemKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(PassElemKinds, RefusedOrUnchangedValues) {
  const KindCase &c = GetParam();
  std::unique_ptr<Backend> interpreter = createBackend("Interpreter");
  std::unique_ptr<Backend> cpu = createBackend("CPU");
  ASSERT_TRUE(interpreter && cpu);
  for (EK kind : allKinds()) {
    const std::string kindName = Type::getElementName(kind).str();
    SCOPED_TRACE(kindName);
    KindGraph g(kind);
    if (!c.build(g)) {
      continue;
    }
    Error refusal = quietly([&] { return g.F->verifyOrError(); });
    if (refusal) {
      const std::string message = messageOf(std::move(refusal));
      EXPECT_TRUE(namesANode(message, g.F)) << message;
      continue;
    }
    const PlaceholderBindings inputs = g.bindings();
    const std::vector<Placeholder *> outputs = g.outputs();

    // The interpreter's values before any optimization.
    auto reference = quietly([&] {
      return runOn(*interpreter, g.F->clone("reference"), true, inputs,
                   outputs);
    });
    const bool referenced = bool(reference);
    if (!referenced) {
      ERR_TO_VOID(reference.takeError(), false);
    }

    if (c.pass) {
      Function *alone = g.F->clone("alone");
      CompilationContext cctx;
      createFunctionPass(*c.pass)->run(alone, cctx);
      runDCEPass(alone, cctx);
      if (!quietly([&] { return alone->verify(); })) {
        ADD_FAILURE() << "the pass alone left a function that does not verify";
        continue;
      }
      auto after = quietly(
          [&] { return runOn(*interpreter, alone, true, inputs, outputs); });
      if (!after) {
        std::string message = ERR_TO_STRING(after.takeError(), false);
        EXPECT_FALSE(referenced) << "the pass alone made a function the "
                                    "interpreter does not run: "
                                 << message;
      } else if (referenced) {
        compareAll(*after, *reference, c.alone);
      }
    }

    for (Backend *B : {interpreter.get(), cpu.get()}) {
      SCOPED_TRACE(B->getBackendName());
      auto lowered = quietly([&] {
        return runOn(*B, g.F->clone("lowered"), true, inputs, outputs);
      });
      const bool runsLowered = bool(lowered);
      if (!runsLowered) {
        ERR_TO_VOID(lowered.takeError(), false);
      }
      auto optimized = quietly([&] {
        return runOn(*B, g.F->clone("optimized"), false, inputs, outputs);
      });
      if (!optimized) {
        std::string message = ERR_TO_STRING(optimized.takeError(), false);
        EXPECT_FALSE(runsLowered)
            << "the pipeline refuses what the backend runs: " << message;
        continue;
      }
      if (referenced) {
        compareAll(*optimized, *reference, pipelineBounds(c));
      }
    }
  }
}

/// A function of the case's kind that saves \p make's result.
std::function<bool(KindGraph &)>
saved(std::function<NodeValue(KindGraph &)> make) {
  return [make](KindGraph &g) {
    NodeValue v = make(g);
    if (!v.getNode()) {
      return false;
    }
    g.save(v);
    return true;
  };
}

using ID = FunctionPassID;

const KindCase cases[] = {
    // Folds that transpose a constant's payload, which fused rows are not.
    {"TransposeOfAConstant", ID::TransposeConstants, saved([](KindGraph &g) {
       return g.F->createTranspose("t", g.constant({4, 12}), {1, 0})
           ->getResult();
     })},
    {"FoldedTranspose", ID::ConstantFold, saved([](KindGraph &g) {
       return g.F->createTranspose("t", g.constant({4, 12}), {1, 0})
           ->getResult();
     })},
    {"SunkTransposeBesideAConstant", ID::SinkCode, saved([](KindGraph &g) {
       auto *t = g.F->createTranspose("t", g.input({12, 4}), {1, 0});
       return g.F->createAdd("add", t, g.constant({4, 12}))->getResult();
     })},
    {"TransposeMergedIntoMatMul",
     ID::MergeTransposeIntoMatMulOrFC,
     saved([](KindGraph &g) {
       auto *t = g.F->createTranspose("t", g.input({2, 3, 4}), {0, 2, 1});
       auto *r = g.F->createReshape("r", t, {2, 12});
       return g.F->createMatMul("mm", g.type({2, 12}), r, g.constant({12, 12}))
           ->getResult();
     }),
     // The products are summed in another order.
     {1e-5, 0}},
    // Fused values of shapes the tensor code does not take: refused by the
    // verifier, not reached by a pass.
    {"ReshapedConstant", ID::OptimizeReshape, saved([](KindGraph &g) {
       return g.F->createReshape("r", g.constant({4, 12}), {2, 24})
           ->getResult();
     })},
    {"ConstantReshapedTo3D", ID::OptimizeReshape, saved([](KindGraph &g) {
       return g.F->createReshape("r", g.constant({4, 12}), {2, 2, 12})
           ->getResult();
     })},
    {"InputReshapedTo3D", ID::OptimizeReshape, saved([](KindGraph &g) {
       return g.F->createReshape("r", g.input({4, 12}), {2, 2, 12})
           ->getResult();
     })},
    {"TransposeIntoReshape", ID::OptimizeTransposeIntoReshape,
     saved([](KindGraph &g) {
       return g.F->createTranspose("t", g.input({1, 12}), {1, 0})->getResult();
     })},
    {"ChannelShuffle", ID::FoldChannelShuffle, saved([](KindGraph &g) {
       auto *r = g.F->createReshape("r", g.input({4, 12}), {4, 2, 6});
       auto *t = g.F->createTranspose("t", r, {0, 2, 1});
       return g.F->createReshape("back", t, {4, 12})->getResult();
     })},
    // Lowerings that dequantize their operands or choose quantized
    // parameters, which fused rows and i64 do not have.
    {"FloorDivOfConstants", ID::ConstantFold, saved([](KindGraph &g) {
       return g.F
           ->createFloorDiv("fd", g.constant({4, 12}), g.constant({4, 12}),
                            false)
           ->getResult();
     })},
    {"FloorDivOfInputs", llvm::None, saved([](KindGraph &g) {
       return g.F
           ->createFloorDiv("fd", g.input({4, 12}), g.input({4, 12}), false)
           ->getResult();
     })},
    {"LayerNormalization", llvm::None, saved([](KindGraph &g) {
       return g.F
           ->createLayerNormalization("ln", g.type({4, 12}), g.input({4, 12}),
                                      g.constant({12}), g.constant({12}), 1e-5f)
           ->getResult();
     })},
    {"HardSwishTable", ID::ReplaceQuantizedHardSwishWithLookupTable,
     saved([](KindGraph &g) {
       return g.F->createHardSwish("hs", g.input({4, 12}))->getResult();
     })},
    {"Swish", llvm::None, saved([](KindGraph &g) {
       return g.F->createSwish("sw", g.input({4, 12}))->getResult();
     })},
    {"Sigmoid", llvm::None, saved([](KindGraph &g) {
       return g.F->createSigmoid("sg", g.input({4, 12}))->getResult();
     })},
    {"QuantizedFullyConnectedWithAFloatRelu",
     ID::OptimizeQuantFCFloatRelu,
     saved([](KindGraph &g) -> NodeValue {
       if (!isQuantizedElemKind(g.kind)) {
         return NodeValue();
       }
       auto *fc = g.F->createFullyConnected("fc", g.input({2, 12}),
                                            g.constant({12, 4}),
                                            g.constant({4}), g.type({2, 4}));
       auto *d = g.F->createDequantize("dq", fc, g.type({2, 4}, EK::FloatTy));
       return g.F->createRELU("relu", d)->getResult();
     }),
     {0.05, 1}},
    // Rewrites into nodes of kinds that no backend runs for the operands'
    // kind: they must leave the graph as it is.
    {"GatherOfOneIndex", ID::GatherToSlice, saved([](KindGraph &g) {
       return g.F->createGather("g", g.input({4, 12}), g.indices({1}, {2}), 0)
           ->getResult();
     })},
    {"LeakyRelu", ID::FoldLeakyRelu, saved([](KindGraph &g) {
       NodeValue x = g.input({4, 12});
       auto *alpha = g.F->createSplat("alpha", x.getType(), 0.5f);
       auto *m = g.F->createMul("mul", x, alpha);
       return g.F->createMax("max", x, m)->getResult();
     })},
    {"RequantizedThroughFloat",
     ID::OptimizeQuantization,
     saved([](KindGraph &g) -> NodeValue {
       if (!isQuantizedElemKind(g.kind)) {
         return NodeValue();
       }
       auto *d = g.F->createDequantize("dq", g.input({4, 12}), EK::FloatTy);
       return g.F->createQuantize("q", d, g.otherType({4, 12}))->getResult();
     }),
     {0, 1}},
    {"ClipBetweenQuantizations",
     ID::OptimizeQuantizeClip,
     saved([](KindGraph &g) -> NodeValue {
       if (!isQuantizedElemKind(g.kind)) {
         return NodeValue();
       }
       auto *d = g.F->createDequantize("dq", g.input({4, 12}), EK::FloatTy);
       auto *c = g.F->createClip("clip", d, 0.0f, 1.0f);
       return g.F->createQuantize("q", c, g.type({4, 12}))->getResult();
     }),
     {0, 1}},
    {"ConcatOfQuantized", ID::SinkConcatBelowQuantize,
     saved([](KindGraph &g) -> NodeValue {
       if (!isQuantizedElemKind(g.kind)) {
         return NodeValue();
       }
       auto *k = g.F->createConcat(
           "cat",
           {g.input({2, 12}, EK::FloatTy), g.input({2, 12}, EK::FloatTy)}, 0);
       return g.F->createQuantize("q", k, g.type({4, 12}))->getResult();
     })},
    {"ConversionBelowATranspose", ID::SinkConversions, saved([](KindGraph &g) {
       auto *c = g.F->createConvertTo("cv", g.input({4, 12}), EK::FloatTy);
       return g.F->createTranspose("t", c, {1, 0})->getResult();
     })},
    {"MinMaxIntoClip", ID::FoldMinMaxToClip, saved([](KindGraph &g) {
       NodeValue x = g.input({4, 12});
       auto *lo = g.F->createSplat("lo", x.getType(), 1.0f);
       auto *hi = g.F->createSplat("hi", x.getType(), 2.0f);
       auto *mx = g.F->createMax("max", x, lo);
       return g.F->createMin("min", mx, hi)->getResult();
     })},
    // Folds and rewrites of data movement and conversions.
    {"SliceOfAConstant", ID::FoldSlicesIntoConstants, saved([](KindGraph &g) {
       return g.F->createSlice("s", g.constant({4, 12}), {1, 0}, {3, 12})
           ->getResult();
     })},
    {"DequantizedConstant", ID::ConstantFold,
     saved([](KindGraph &g) -> NodeValue {
       if (!isQuantizedElemKind(g.kind)) {
         return NodeValue();
       }
       return g.F->createDequantize("dq", g.constant({4, 12}), EK::FloatTy)
           ->getResult();
     })},
    {"ConcatOfSlices", ID::EliminateSliceConcat, saved([](KindGraph &g) {
       NodeValue x = g.input({4, 12});
       auto *a = g.F->createSlice("a", x, {0, 0}, {2, 12});
       auto *b = g.F->createSlice("b", x, {2, 0}, {4, 12});
       return g.F->createConcat("cat", {a, b}, 0)->getResult();
     })},
    {"SliceOfAConcat", ID::EliminateConcatSlice, saved([](KindGraph &g) {
       auto *k =
           g.F->createConcat("cat", {g.input({2, 12}), g.input({2, 12})}, 0);
       return g.F->createSlice("s", k, {2, 0}, {4, 12})->getResult();
     })},
    {"QuantizedSplat", ID::OptimizeQuantization,
     saved([](KindGraph &g) -> NodeValue {
       if (!isQuantizedElemKind(g.kind)) {
         return NodeValue();
       }
       auto *s = g.F->createSplat("s", g.type({4, 12}, EK::FloatTy), 0.5f);
       return g.F->createQuantize("q", s, g.type({4, 12}))->getResult();
     })},
    {"FusedRowsConverted", ID::ConstantFold,
     saved([](KindGraph &g) -> NodeValue {
       if (g.kind != EK::UInt8FusedQTy && g.kind != EK::UInt8FusedFP16QTy) {
         return NodeValue();
       }
       const bool toHalf = g.kind == EK::UInt8FusedQTy;
       TypeRef to = g.type({4, toHalf ? dim_t(8) : dim_t(12)},
                           toHalf ? EK::UInt8FusedFP16QTy : EK::UInt8FusedQTy);
       return g.F->createConvertTo("cv", g.constant({4, toHalf ? 12u : 8u}), to)
           ->getResult();
     })},
    {"MaxOfASplat", ID::OptimizeQuantization, saved([](KindGraph &g) {
       NodeValue x = g.input({4, 12});
       auto *s = g.F->createSplat("s", x.getType(), 1.0f);
       return g.F->createMax("max", x, s)->getResult();
     })},
    {"Tanh", llvm::None, saved([](KindGraph &g) {
       return g.F->createTanh("th", g.input({4, 12}))->getResult();
     })},
    {"ReluOfATranspose", ID::SinkCode, saved([](KindGraph &g) {
       auto *t = g.F->createTranspose("t", g.input({12, 4}), {1, 0});
       return g.F->createRELU("relu", t)->getResult();
     })},
};

INSTANTIATE_TEST_SUITE_P(Cases, PassElemKinds, ::testing::ValuesIn(cases),
                         caseName);

/// An ONNX operator over an initializer whose doc string gives it a fused
/// kind, the system's writer's form: loaded with folding at load on and
/// off, the model is refused naming the operator, or it loads and each
/// backend compiles it or refuses it with an Error.
struct LoadCase {
  const char *name;
  std::function<void(onnx_test::TestModel &)> op;
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class LoadedFusedConstants
    : public ::testing::TestWithParam<std::tuple<LoadCase, bool>> {};

TEST_P(LoadedFusedConstants, RefusedOrCompiledWithoutAbort) {
  const LoadCase &c = std::get<0>(GetParam());
  const bool fold = std::get<1>(GetParam());
  registerFoldingRunner();
  for (EK kind : {EK::UInt8FusedQTy, EK::UInt8FusedFP16QTy,
                  EK::UInt4FusedFP16QTy, EK::UInt4FusedQTy}) {
    const std::string kindName = Type::getElementName(kind).str();
    SCOPED_TRACE(kindName);
    onnx_test::TestModel m;
    m.fold = fold;
    Tensor T(kind, {16, 16}, 1.0f, 0);
    KindGraph::fill(T, 7);
    std::vector<double> bytes;
    for (size_t i = 0; i < T.getSizeInBytes(); ++i) {
      bytes.push_back(uint8_t(T.getUnsafePtr()[i]));
    }
    onnx::TensorProto w =
        onnx_test::tensorOf(onnx::TensorProto::UINT8, {16, 16}, bytes, "w");
    w.set_doc_string(kindName + ":1:0");
    m.tensor(w);
    c.op(m);
    m.output("y");
    Error err = quietly([&] { return m.load(); });
    if (err) {
      // The refusal names the operator (or a node made of it) or its
      // output.
      const std::string message = messageOf(std::move(err));
      EXPECT_TRUE(message.find("node 'op") != std::string::npos ||
                  message.find("output y ") != std::string::npos)
          << message;
      continue;
    }
    for (const char *backend : {"Interpreter", "CPU"}) {
      SCOPED_TRACE(backend);
      std::unique_ptr<Backend> B = createBackend(backend);
      Function *F = m.F->clone(std::string("compiled_") + backend);
      auto compiled = quietly([&] {
        CompilationContext cctx;
        cctx.verboseCompilation = false;
        Error e = optimizeFunction(F, *B, cctx);
        if (e) {
          return Expected<std::unique_ptr<CompiledFunction>>(std::move(e));
        }
        return B->compile(F, cctx.backendOptions);
      });
      if (!compiled) {
        ERR_TO_VOID(compiled.takeError(), false);
      }
    }
  }
}

const LoadCase loadCases[] = {
    {"Transpose",
     [](onnx_test::TestModel &m) {
       m.node(onnx_test::makeOp("Transpose", {"w"}, {"y"}, "op",
                                {importer_test::intsAttr("perm", {1, 0})}));
     }},
    {"ReshapeTo3D",
     [](onnx_test::TestModel &m) {
       m.ints("s", {3}, {2, 8, 16});
       m.node(onnx_test::makeOp("Reshape", {"w", "s"}, {"y"}, "op"));
     }},
    {"ReshapeTo3DAndBack",
     [](onnx_test::TestModel &m) {
       m.ints("s", {3}, {2, 8, 16});
       m.ints("back", {2}, {16, 16});
       m.node(onnx_test::makeOp("Reshape", {"w", "s"}, {"r"}, "op"));
       m.node(onnx_test::makeOp("Reshape", {"r", "back"}, {"y"}, "op2"));
     }},
    {"UnsqueezedAndReshapedBack",
     [](onnx_test::TestModel &m) {
       m.ints("axes", {1}, {1});
       m.ints("back", {2}, {16, 16});
       m.node(onnx_test::makeOp("Unsqueeze", {"w", "axes"}, {"u"}, "op"));
       m.node(onnx_test::makeOp("Reshape", {"u", "back"}, {"y"}, "op2"));
     }},
    {"TransposeAndBack",
     [](onnx_test::TestModel &m) {
       m.node(onnx_test::makeOp("Transpose", {"w"}, {"t"}, "op",
                                {importer_test::intsAttr("perm", {1, 0})}));
       m.node(onnx_test::makeOp("Transpose", {"t"}, {"y"}, "op2",
                                {importer_test::intsAttr("perm", {1, 0})}));
     }},
    {"Identity",
     [](onnx_test::TestModel &m) {
       m.node(onnx_test::makeOp("Identity", {"w"}, {"y"}, "op"));
     }},
};

INSTANTIATE_TEST_SUITE_P(
    Operators, LoadedFusedConstants,
    ::testing::Combine(::testing::ValuesIn(loadCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LoadCase, bool>> &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Folded" : "Unfolded");
    });

} // namespace
