// Every node kind the CPU backend answers for, built as one small node over
// each combination of element kinds its builder can express: the backend
// admits exactly the combinations the case states, every one of them
// compiles and runs, and the results are the interpreter's (computing the
// node itself or what its lowering makes of it), within the bounds of the
// networks test (float: 1e-4 * max(|interp|, 1e-2); stored quantized
// values: one unit, the two requantize through different roundings, except
// where a case states its own; everything else exactly). The combinations
// the interpreter has no kernel for are stated too, and only they are run
// without a comparison. A second test asks that every node kind the backend
// admits has a case.

#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

using EK = ElemKind;
using K = Kinded::Kind;

constexpr EK F32 = EK::FloatTy;
constexpr EK I8 = EK::Int8QTy;
constexpr EK UI8 = EK::UInt8QTy;
constexpr EK I16 = EK::Int16QTy;
constexpr EK I32 = EK::Int32QTy;
constexpr EK I32I = EK::Int32ITy;
constexpr EK I64I = EK::Int64ITy;
constexpr EK BOOL = EK::BoolTy;
constexpr EK UI8F = EK::UInt8FusedQTy;

const std::vector<EK> allKinds = {F32, I8, UI8, I16, I32, I32I, I64I, BOOL};
const std::vector<EK> indexKinds = {I32I, I64I};
const std::vector<EK> quantizedKinds = {I8, UI8, I16, I32};

/// The quantization of each quantized kind in these cases, and a second
/// one for nodes that change it.
struct Quantization {
  float scale;
  int32_t offset;
};
Quantization quantizationOf(EK kind, bool second = false) {
  switch (kind) {
  case I8:
    return second ? Quantization{0.08f, -3} : Quantization{0.05f, 2};
  case UI8:
    return second ? Quantization{0.03f, 100} : Quantization{0.05f, 128};
  case I16:
    return second ? Quantization{0.003f, 0} : Quantization{0.002f, 0};
  case I32:
    return second ? Quantization{0.004f, 0} : Quantization{0.0025f, 0};
  default:
    return {1.0f, 0};
  }
}

void setElement(Tensor &T, size_t i, double v) {
  switch (T.getElementType()) {
  case F32:
    T.getHandle<float>().raw(i) = float(v);
    break;
  case I8:
    T.getHandle<int8_t>().raw(i) = int8_t(v);
    break;
  case UI8:
    T.getHandle<uint8_t>().raw(i) = uint8_t(v);
    break;
  case I16:
    T.getHandle<int16_t>().raw(i) = int16_t(v);
    break;
  case I32:
  case I32I:
    T.getHandle<int32_t>().raw(i) = int32_t(v);
    break;
  case I64I:
    T.getHandle<int64_t>().raw(i) = int64_t(v);
    break;
  case BOOL:
    T.getHandle<bool>().raw(i) = v != 0;
    break;
  default:
    ADD_FAILURE() << "no element setter for " << T.getType().toString();
  }
}

/// What an input holds.
enum class Fill {
  /// Values across the kind's range (floats in [-2, 2]).
  Any,
  /// Values of one sign, away from zero (floats in [0.5, 2]).
  Positive,
  /// Three values only, so that comparisons meet equal operands.
  Few,
  /// Values all different, so that orderings have no ties.
  Distinct,
};

/// One case's function under construction: its inputs and how to fill them.
class CaseGraph {
public:
  CaseGraph(EK a, EK b) : A(a), B(b), F(M.createFunction("f")) {}

  /// The element kinds the case is built over.
  const EK A, B;
  Module M;
  Function *F;

  TypeRef ty(EK kind, llvm::ArrayRef<dim_t> dims, bool second = false) {
    if (isQuantizedElemKind(kind) && kind != UI8F) {
      const Quantization q = quantizationOf(kind, second);
      return M.uniqueType(kind, dims, q.scale, q.offset);
    }
    if (kind == UI8F) {
      return M.uniqueType(kind, dims, 1.0f, 0);
    }
    return M.uniqueType(kind, dims);
  }

  /// An input of random values.
  Placeholder *in(EK kind, llvm::ArrayRef<dim_t> dims, Fill fill = Fill::Any) {
    Placeholder *PH = placeholder(ty(kind, dims));
    fills_.push_back({PH, [fill, this](Tensor &T) { fillRandom(T, fill); }});
    return PH;
  }

  /// An input holding \p values.
  Placeholder *values(EK kind, llvm::ArrayRef<dim_t> dims,
                      std::vector<double> values) {
    Placeholder *PH = placeholder(ty(kind, dims));
    fills_.push_back({PH, [values](Tensor &T) {
                        for (size_t i = 0; i < T.size(); ++i) {
                          setElement(T, i, values[i % values.size()]);
                        }
                      }});
    return PH;
  }

  /// An input of indices in [0, bound).
  Placeholder *indices(EK kind, llvm::ArrayRef<dim_t> dims, int64_t bound) {
    Placeholder *PH = placeholder(ty(kind, dims));
    fills_.push_back({PH, [bound, this](Tensor &T) {
                        std::uniform_int_distribution<int64_t> d(0, bound - 1);
                        for (size_t i = 0; i < T.size(); ++i) {
                          setElement(T, i, double(d(rng_)));
                        }
                      }});
    return PH;
  }

  /// Rows of fused ui8 data: bytes, then the row's scale and offset.
  Placeholder *fusedRows(dim_t rows, dim_t columns) {
    Placeholder *PH = placeholder(ty(UI8F, {rows, columns + 8}));
    fills_.push_back({PH, [this, rows, columns](Tensor &T) {
                        auto H = T.getHandle<uint8_t>();
                        std::uniform_int_distribution<int> d(0, 255);
                        for (dim_t r = 0; r < rows; ++r) {
                          for (dim_t c = 0; c < columns; ++c) {
                            H.at({r, c}) = uint8_t(d(rng_));
                          }
                          const float scaleOffset[2] = {0.02f * float(r + 1),
                                                        -1.0f + float(r)};
                          std::memcpy(&H.at({r, columns}), scaleOffset, 8);
                        }
                      }});
    return PH;
  }

  /// A constant holding \p values.
  Constant *constant(EK kind, llvm::ArrayRef<dim_t> dims,
                     const std::vector<double> &values) {
    Constant *C = M.createConstant(ty(kind, dims), "c" + std::to_string(n_++));
    for (size_t i = 0; i < C->getPayload().size(); ++i) {
      setElement(C->getPayloadMutable(), i, values[i % values.size()]);
    }
    return C;
  }

  /// Bindings of every placeholder of the module, inputs filled.
  PlaceholderBindings bindings() {
    PlaceholderBindings bindings;
    for (Placeholder *PH : M.getPlaceholders()) {
      bindings.allocate(PH)->zero();
    }
    for (auto &f : fills_) {
      f.second(*bindings.get(f.first));
    }
    return bindings;
  }

private:
  Placeholder *placeholder(TypeRef T) {
    return M.createPlaceholder(T, "in" + std::to_string(n_++), false);
  }

  void fillRandom(Tensor &T, Fill fill) {
    const EK kind = T.getElementType();
    std::vector<double> values(T.size());
    if (kind == F32) {
      std::uniform_real_distribution<double> any(-2, 2), positive(0.5, 2);
      std::uniform_int_distribution<int> few(-1, 1);
      for (double &v : values) {
        v = fill == Fill::Positive ? positive(rng_)
            : fill == Fill::Few    ? few(rng_)
                                   : any(rng_);
      }
    } else if (kind == BOOL) {
      std::uniform_int_distribution<int> d(0, 1);
      for (double &v : values) {
        v = d(rng_);
      }
    } else {
      // Stored values: around the offset for quantized kinds, small
      // integers for the integer kinds.
      const bool quantized = isQuantizedElemKind(kind);
      const double center = quantized ? quantizationOf(kind).offset : 0;
      const double reach = kind == I8 || kind == UI8 ? 100 : quantized ? 1000 : 20;
      const double step = quantized ? reach / 5 : 1;
      if (fill == Fill::Distinct) {
        std::iota(values.begin(), values.end(), 0.0);
        std::shuffle(values.begin(), values.end(), rng_);
        for (double &v : values) {
          v = center + (v - double(values.size()) / 2);
        }
      } else {
        std::uniform_real_distribution<double> any(-reach, reach),
            positive(step, reach);
        std::uniform_int_distribution<int> few(-1, 1);
        for (double &v : values) {
          v = std::round(center + (fill == Fill::Positive ? positive(rng_)
                                   : fill == Fill::Few    ? few(rng_) * step
                                                          : any(rng_)));
        }
      }
    }
    for (size_t i = 0; i < values.size(); ++i) {
      setElement(T, i, values[i]);
    }
  }

  std::mt19937 rng_{2024};
  unsigned n_{0};
  std::vector<std::pair<Placeholder *, std::function<void(Tensor &)>>> fills_;
};

struct OperatorCase {
  std::string name;
  K kind;
  /// The element kinds the builder is tried with, two slots.
  std::vector<EK> as;
  std::vector<EK> bs;
  std::function<Node *(CaseGraph &)> build;
  /// False for nodes whose results are not defined by their inputs.
  bool compare{true};
  /// The results saved (all when empty): a gradient has none for inputs
  /// that take no gradient.
  std::vector<unsigned> saved{};
  /// How far a stored quantized result may be from the interpreter's.
  double storedBound{1.0};
  /// Whether the node only moves elements: every result is then the
  /// interpreter's bit for bit.
  bool moves{false};
  /// The combinations the backend admits, each as the kinds of the two
  /// slots ("i8/index64"), or of the first when the case has one slot.
  std::vector<std::string> admits{};
  /// Admitted combinations that the interpreter has no kernel for: they are
  /// compiled and run only.
  std::vector<std::string> runOnly{};
};

void PrintTo(const OperatorCase &c, std::ostream *os) { *os << c.name; }

std::string kindsOf(EK a, EK b) {
  return std::string(Type::getElementName(a)) + "/" +
         std::string(Type::getElementName(b));
}

/// The name of a combination in the lists of a case.
std::string combination(const OperatorCase &c, EK a, EK b) {
  return c.bs.empty() ? std::string(Type::getElementName(a)) : kindsOf(a, b);
}

/// Runs \p check, keeping away what it prints about what fails.
bool quietly(const std::function<bool()> &check) {
  testing::internal::CaptureStderr();
  const bool ok = check();
  llvm::errs().flush();
  testing::internal::GetCapturedStderr();
  return ok;
}

/// Compiles \p F for \p B and runs it once on a copy of \p inputs; the
/// tensors of \p outputs.
Expected<std::vector<Tensor>> runOn(const Backend &B, Function *F,
                                    const PlaceholderBindings &inputs,
                                    const std::vector<Placeholder *> &outputs) {
  auto compiled = B.compile(F, BackendOptions());
  RETURN_IF_ERR(compiled.takeError());
  PlaceholderBindings bindings = inputs.clone();
  RETURN_IF_ERR(runOnce(**compiled, bindings));
  std::vector<Tensor> results;
  for (Placeholder *PH : outputs) {
    results.push_back(bindings.get(PH)->clone());
  }
  return results;
}

class CPUOperators : public ::testing::TestWithParam<OperatorCase> {};

TEST_P(CPUOperators, EveryAdmittedCombinationCompilesAndRuns) {
  const OperatorCase &c = GetParam();
  CPUBackend cpu;
  std::unique_ptr<Backend> interpreter(createBackend("Interpreter"));
  ASSERT_TRUE(interpreter);
  ASSERT_FALSE(c.admits.empty()) << "the case states no admitted combination";
  std::vector<std::string> admitted;
  for (EK a : c.as) {
    for (EK b : c.bs.empty() ? std::vector<EK>{F32} : c.bs) {
      const std::string key = combination(c, a, b);
      SCOPED_TRACE(key);
      CaseGraph g(a, b);
      Node *N = c.build(g);
      ASSERT_TRUE(N);
      ASSERT_EQ(N->getKind(), c.kind) << N->getKindName();
      if (!llvm::isa<SaveNode>(N)) {
        for (unsigned r = 0; r < N->getNumResults(); ++r) {
          if (c.saved.empty() ||
              std::find(c.saved.begin(), c.saved.end(), r) != c.saved.end()) {
            g.F->createSave("out" + std::to_string(r), N->getNthResult(r));
          }
        }
      }
      // Kinds the node cannot have are no question for the backend.
      if (!quietly([&] { return g.F->verify(); }) ||
          !cpu.isOpSupported(NodeInfo(*N))) {
        continue;
      }
      // The other nodes (saves, helpers) must be admitted as well.
      bool othersAdmitted = true;
      for (const Node &other : g.F->getNodes()) {
        othersAdmitted &= &other == N || cpu.isOpSupported(NodeInfo(other));
      }
      if (!othersAdmitted) {
        continue;
      }
      admitted.push_back(key);
      std::vector<Placeholder *> outputs;
      for (const Node &node : g.F->getNodes()) {
        if (auto *save = llvm::dyn_cast<SaveNode>(&node)) {
          outputs.push_back(save->getPlaceholder());
        }
      }
      const PlaceholderBindings inputs = g.bindings();

      auto got = runOn(cpu, g.F, inputs, outputs);
      ASSERT_TRUE(bool(got)) << ERR_TO_STRING(got.takeError(), false);
      if (!c.compare) {
        continue;
      }
      // The interpreter computes the node itself or what its lowering
      // makes of it, except for the combinations the case runs only.
      Function *reference = g.F->clone("reference");
      CompilationContext cctx;
      bool interpreted = quietly([&] {
        return !ERR_TO_BOOL(optimizeFunction(reference, *interpreter, cctx),
                            false);
      });
      for (const Node &node : reference->getNodes()) {
        interpreted = interpreted && interpreter->isOpSupported(NodeInfo(node));
      }
      const bool runOnly = std::find(c.runOnly.begin(), c.runOnly.end(),
                                     key) != c.runOnly.end();
      if (runOnly) {
        // The list stays true: what the interpreter can compute is compared.
        EXPECT_FALSE(interpreted)
            << "the interpreter computes " << key << ": compare it";
        continue;
      }
      ASSERT_TRUE(interpreted) << "the interpreter has no kernel for " << key
                               << ": the case must run it only";
      auto want = runOn(*interpreter, reference, inputs, outputs);
      ASSERT_TRUE(bool(want)) << ERR_TO_STRING(want.takeError(), false);
      ASSERT_EQ(got->size(), want->size());
      for (size_t o = 0; o < want->size(); ++o) {
        EXPECT_TRUE(sameValues(
            (*got)[o], (*want)[o], c.moves ? 0.0 : c.storedBound,
            [&c](double v) {
              return c.moves ? 0.0 : 1e-4 * std::max(std::fabs(v), 1e-2);
            }))
            << "output " << o << " " << (*want)[o].getType().toString();
      }
    }
  }
  EXPECT_EQ(admitted, c.admits);
  for (const std::string &key : c.runOnly) {
    EXPECT_NE(std::find(admitted.begin(), admitted.end(), key), admitted.end())
        << key << " is run only but not admitted";
  }
}

//===----------------------------------------------------------------------===//
// The cases
//===----------------------------------------------------------------------===//

using Build = std::function<Node *(CaseGraph &)>;

const std::vector<dim_t> shape3 = {2, 3, 4};
const std::vector<dim_t> nhwc = {1, 4, 4, 2};

/// An element-wise binary node over one kind.
template <class NodeTy>
Build binary(NodeTy *(Function::*create)(llvm::StringRef, TypeRef, NodeValue,
                                         NodeValue),
             Fill lhs = Fill::Any, Fill rhs = Fill::Any) {
  return [=](CaseGraph &g) -> Node * {
    return (g.F->*create)("n", g.ty(g.A, shape3), g.in(g.A, shape3, lhs),
                          g.in(g.A, shape3, rhs));
  };
}

/// An element-wise unary node over one kind.
template <class NodeTy>
Build unary(NodeTy *(Function::*create)(llvm::StringRef, TypeRef, NodeValue),
            Fill fill = Fill::Any) {
  return [=](CaseGraph &g) -> Node * {
    return (g.F->*create)("n", g.ty(g.A, shape3), g.in(g.A, shape3, fill));
  };
}

/// A comparison: operands of one kind, a boolean result.
template <class NodeTy>
Build comparison(NodeTy *(Function::*create)(llvm::StringRef, NodeValue,
                                             NodeValue)) {
  return [=](CaseGraph &g) -> Node * {
    return (g.F->*create)("n", g.in(g.A, shape3, Fill::Few),
                          g.in(g.A, shape3, Fill::Few));
  };
}

/// A logical node over booleans (or whatever kind it is tried with).
template <class NodeTy>
Build logical(NodeTy *(Function::*create)(llvm::StringRef, NodeValue,
                                          NodeValue)) {
  return [=](CaseGraph &g) -> Node * {
    return (g.F->*create)("n", g.in(g.A, shape3), g.in(g.A, shape3));
  };
}

/// A reduction of axis 0.
template <class NodeTy>
Build reduction(NodeTy *(Function::*create)(llvm::StringRef, TypeRef,
                                            NodeValue,
                                            llvm::ArrayRef<unsigned>)) {
  return [=](CaseGraph &g) -> Node * {
    return (g.F->*create)("n", g.ty(g.A, {4}), g.in(g.A, {3, 4}), {0});
  };
}

std::vector<OperatorCase> allOperators() {
  std::vector<OperatorCase> cases;
  auto add = [&](std::string name, K kind, std::vector<EK> as,
                 std::vector<EK> bs, Build build, bool compare = true) {
    cases.push_back({std::move(name), kind, std::move(as), std::move(bs),
                     std::move(build), compare});
  };
  // The last case added saves only results \p saved.
  auto savingOnly = [&](std::vector<unsigned> saved) {
    cases.back().saved = std::move(saved);
  };
  using FN = Function;

  // Data movement.
  add("save", K::SaveNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createSave("n", g.in(g.A, {2, 3}));
  });
  add("reshape", K::ReshapeNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createReshape("n", g.in(g.A, shape3), {6, 4});
  });
  add("flip", K::FlipNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createFlip("n", g.in(g.A, shape3), 1);
  });
  add("concat", K::ConcatNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createConcat("n", {g.in(g.A, {2, 3}), g.in(g.A, {2, 2})}, 1);
  });
  add("insert_tensor", K::InsertTensorNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createInsertTensor("n", g.in(g.A, {4, 5}),
                                       g.in(g.A, {2, 2}), {1, 2});
      });
  add("splat", K::SplatNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createSplat("n", g.ty(g.A, {2, 3}), 1.0f);
  });
  add(
      "touch", K::TouchNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * { return g.F->createTouch("n", g.ty(g.A, {2, 3})); },
      /*compare=*/false);
  add("slice", K::SliceNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createSlice("n", g.in(g.A, {4, 5}), {1, 1}, {3, 4});
  });
  add("transpose", K::TransposeNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createTranspose("n", g.in(g.A, shape3), {2, 0, 1});
  });
  add("resize_nearest", K::ResizeNearestNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createResizeNearest("n", g.in(g.A, {1, 2, 2, 1}),
                                        {1.0f, 2.0f, 2.0f, 1.0f});
      });
  add("resize_bilinear", K::ResizeBilinearNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createResizeBilinear("n", g.in(g.A, {1, 2, 2, 1}),
                                         {1.0f, 2.0f, 2.0f, 1.0f});
      });
  add("space_to_depth", K::SpaceToDepthNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createSpaceToDepth("n", g.in(g.A, nhwc), 2);
      });
  add("gather", K::GatherNodeKind, allKinds, indexKinds, [](CaseGraph &g) -> Node * {
    return g.F->createGather("n", g.in(g.A, {4, 3}), g.indices(g.B, {2, 2}, 4),
                             0);
  });
  add("gather_batch", K::GatherNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createGather("n", g.in(g.A, {2, 4, 3}),
                                 g.indices(g.B, {2, 2}, 4), 1);
      });
  add("gather_nd", K::GatherNDNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createGatherND("n", g.in(g.A, {3, 4}),
                                   g.indices(g.B, {2, 2}, 3), 0);
      });
  add("gather_ranges", K::GatherRangesNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createGatherRanges(
            "n", g.in(g.A, {6}),
            g.values(g.B, {2, 2, 2}, {0, 2, 3, 1, 2, 2, 5, 1}), 6);
      });
  add("scatter_data", K::ScatterDataNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createScatterData("n", g.in(g.A, {4, 3}),
                                      g.values(g.B, {2, 1}, {1, 3}),
                                      g.in(g.A, {2, 3}), false);
      });
  // Two slices land on row 1; the int8 form adds in the real domain and
  // rounds the sum to Data's step, halves away from zero, then the offset,
  // as the interpreter does.
  add("scatter_data_cumulative", K::ScatterDataNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createScatterData("n", g.in(g.A, {4, 3}),
                                      g.values(g.B, {3, 1}, {1, 3, 1}),
                                      g.in(g.A, {3, 3}), true);
      });
  add("select", K::SelectNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createSelect("n", g.ty(g.A, {2, 3}), g.in(BOOL, {2, 3}),
                             g.in(g.A, {2, 3}), g.in(g.A, {2, 3}));
  });

  // Element-wise arithmetic.
  add("add", K::AddNodeKind, allKinds, {}, binary(&FN::createAdd));
  add("sub", K::SubNodeKind, allKinds, {}, binary(&FN::createSub));
  add("mul", K::MulNodeKind, allKinds, {}, binary(&FN::createMul));
  add("div", K::DivNodeKind, allKinds, {},
      binary(&FN::createDiv, Fill::Any, Fill::Positive));
  // Both backends divide the real values and round the quotient once (the
  // CPU backend through a multiplier of LHS scale / (RHS scale x result
  // scale)): they may differ by a step near a half, as any two results do.
  add("max", K::MaxNodeKind, allKinds, {}, binary(&FN::createMax));
  add("min", K::MinNodeKind, allKinds, {}, binary(&FN::createMin));
  add("pow", K::PowNodeKind, allKinds, {},
      binary(&FN::createPow, Fill::Positive, Fill::Any));
  add("cmp_eq", K::CmpEQNodeKind, allKinds, {}, comparison(&FN::createCmpEQ));
  add("cmp_neq", K::CmpNEQNodeKind, allKinds, {},
      comparison(&FN::createCmpNEQ));
  add("cmp_lt", K::CmpLTNodeKind, allKinds, {}, comparison(&FN::createCmpLT));
  add("cmp_lte", K::CmpLTENodeKind, allKinds, {},
      comparison(&FN::createCmpLTE));
  for (bool signFollow : {false, true}) {
    add(signFollow ? "modulo_sign_follow" : "modulo", K::ModuloNodeKind,
        allKinds, {}, [signFollow](CaseGraph &g) -> Node * {
          return g.F->createModulo("n", g.in(g.A, {8}), 3, signFollow);
        });
  }
  add("and", K::AndNodeKind, allKinds, {}, logical(&FN::createAnd));
  add("or", K::OrNodeKind, allKinds, {}, logical(&FN::createOr));
  add("xor", K::XorNodeKind, allKinds, {}, logical(&FN::createXor));
  add("not", K::NotNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createNot("n", g.in(g.A, shape3));
  });
  add("is_nan", K::IsNaNNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createIsNaN("n", g.in(g.A, shape3));
  });
  add("neg", K::NegNodeKind, allKinds, {}, unary(&FN::createNeg));
  add("abs", K::AbsNodeKind, allKinds, {}, unary(&FN::createAbs));
  add("floor", K::FloorNodeKind, allKinds, {}, unary(&FN::createFloor));
  add("ceil", K::CeilNodeKind, allKinds, {}, unary(&FN::createCeil));
  add("truncate", K::TruncateNodeKind, allKinds, {},
      unary(&FN::createTruncate));
  add("round", K::RoundNodeKind, allKinds, {}, unary(&FN::createRound));
  add("sqrt", K::SqrtNodeKind, allKinds, {},
      unary(&FN::createSqrt, Fill::Positive));
  add("rsqrt", K::RsqrtNodeKind, allKinds, {},
      unary(&FN::createRsqrt, Fill::Positive));
  add("reciprocal", K::ReciprocalNodeKind, allKinds, {},
      unary(&FN::createReciprocal, Fill::Positive));
  add("sin", K::SinNodeKind, allKinds, {}, unary(&FN::createSin));
  add("cos", K::CosNodeKind, allKinds, {}, unary(&FN::createCos));
  add("erf", K::ErfNodeKind, allKinds, {}, unary(&FN::createErf));
  add("log", K::LogNodeKind, allKinds, {},
      unary(&FN::createLog, Fill::Positive));
  add("exp", K::ExpNodeKind, allKinds, {}, unary(&FN::createExp));
  add("sigmoid", K::SigmoidNodeKind, allKinds, {}, unary(&FN::createSigmoid));
  add("tanh", K::TanhNodeKind, allKinds, {}, unary(&FN::createTanh));
  add("hard_swish", K::HardSwishNodeKind, allKinds, {},
      unary(&FN::createHardSwish));
  add("relu", K::ReluNodeKind, allKinds, {}, unary(&FN::createRelu));
  add("clip", K::ClipNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createClip("n", g.in(g.A, shape3), g.ty(g.A, shape3), -1.0f,
                           1.0f);
  });
  add("leaky_relu", K::LeakyReluNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createLeakyRELU("n", g.ty(g.A, shape3), g.in(g.A, shape3),
                                0.1f);
  });

  // Reductions, orderings, pooling.
  add("reduce_add", K::BatchedReduceAddNodeKind, allKinds, {},
      reduction(&FN::createBatchedReduceAdd));
  add("reduce_prod", K::BatchedReduceProdNodeKind, allKinds, {},
      reduction(&FN::createBatchedReduceProd));
  add("reduce_min", K::BatchedReduceMinNodeKind, allKinds, {},
      reduction(&FN::createBatchedReduceMin));
  add("reduce_max", K::BatchedReduceMaxNodeKind, allKinds, {},
      reduction(&FN::createBatchedReduceMax));
  add("arg_max", K::ArgMaxNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createArgMax("n", g.in(g.A, {3, 4}, Fill::Distinct), 1,
                                 false, g.B);
      });
  add("arg_min", K::ArgMinNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createArgMin("n", g.in(g.A, {3, 4}, Fill::Distinct), 1,
                                 false, g.B);
      });
  add("topk", K::TopKNodeKind, allKinds, indexKinds, [](CaseGraph &g) -> Node * {
    return g.F->createTopK("n", g.in(g.A, {3, 5}, Fill::Distinct), 2, g.B);
  });
  add("avg_pool", K::AvgPoolNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createAvgPool("n", g.in(g.A, nhwc), 2, 2, 0, NHWC, false);
  });
  add("max_pool", K::MaxPoolNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createMaxPool("n", g.in(g.A, nhwc, Fill::Distinct), 2, 2, 0,
                                  g.B, NHWC);
      });
  add("adaptive_avg_pool", K::AdaptiveAvgPoolNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createAdaptiveAvgPool("n", g.in(g.A, nhwc),
                                          g.ty(g.A, {1, 2, 2, 2}));
      });
  // Over constant float statistics (any other is lowered).
  add("batch_normalization", K::BatchNormalizationNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createBatchNormalization(
            "n", g.ty(g.A, {1, 3, 3, 4}), g.in(g.A, {1, 3, 3, 4}),
            g.constant(F32, {4}, {0.1, -0.4, 0.25, 0.0}),
            g.constant(F32, {4}, {0.5, 1.5, -2.0, 0.75}),
            g.constant(F32, {4}, {0.2, -0.3, 0.0, 1.0}),
            g.constant(F32, {4}, {1.0, 0.5, 2.0, 0.25}), 3, 1e-5f, 0.9f);
      });
  add("local_response_normalization", K::LocalResponseNormalizationNodeKind,
      allKinds, {}, [](CaseGraph &g) -> Node * {
        return g.F->createLocalResponseNormalization(
            "n", g.in(g.A, {1, 3, 3, 4}), 1, 1e-4f, 0.75f, 2.0f);
      });
  add("softmax", K::SoftMaxNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createSoftMax("n", g.in(g.A, {3, 4}),
                                  g.indices(g.B, {3, 1}, 4),
                                  g.ty(g.A, {3, 4}, /*second=*/true));
      });
  add("cross_entropy_loss", K::CrossEntropyLossNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createCrossEntropyLoss(
            "n", g.in(g.A, {3, 4}, Fill::Positive), g.indices(g.B, {3}, 4));
      });

  // Matrices and convolutions.
  add("matmul", K::MatMulNodeKind, allKinds, {}, [](CaseGraph &g) -> Node * {
    return g.F->createMatMul("n", g.ty(g.A, {2, 4}), g.in(g.A, {2, 3}),
                             g.in(g.A, {3, 4}));
  });
  const std::vector<EK> biasKinds = {F32, I8, I32};
  add("fully_connected", K::FullyConnectedNodeKind, allKinds, biasKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createFullyConnected("n", g.in(g.A, {2, 3}),
                                         g.in(g.A, {3, 4}), g.in(g.B, {4}),
                                         g.ty(g.A, {2, 4}, true));
      });
  add("batched_add", K::BatchedAddNodeKind, allKinds, biasKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createBatchedAdd("n", g.ty(g.A, {3, 4}, true),
                                     g.in(g.A, {3, 4}), g.in(g.B, {4}));
      });
  add("convolution", K::ConvolutionNodeKind, allKinds, biasKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createConv("n", g.in(g.A, {1, 5, 5, 2}),
                               g.in(g.A, {3, 3, 3, 2}), g.in(g.B, {3}),
                               g.ty(g.A, {1, 3, 3, 3}, true), 3, 1, 0, 1,
                               {1, 1}, NHWC);
      });
  add("conv_transpose", K::ConvTransposeNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createConvTranspose(
            "n", g.in(g.A, {1, 3, 3, 2}), g.in(g.A, {3, 2, 2, 2}),
            g.in(g.A, {3}), g.ty(g.A, {1, 4, 4, 3}), 2, 1, 0, 1, {1, 1});
      });
  add("channelwise_quantized_convolution",
      K::ChannelwiseQuantizedConvolutionNodeKind, {I8}, {I32, I8},
      [](CaseGraph &g) -> Node * {
        return g.F->addNode(new ChannelwiseQuantizedConvolutionNode(
            "n", g.ty(I8, {1, 3, 3, 3}, true), g.in(I8, {1, 5, 5, 2}),
            g.constant(I8, {3, 3, 3, 2}, {-7, 3, 12, -1, 5}),
            g.constant(g.B, {3}, {40, -25, 9}),
            g.constant(F32, {3}, {0.04, 0.1, 0.02}),
            g.constant(I32I, {3}, {0, 1, -1}),
            g.constant(F32, {3}, {0.002, 0.005, 0.001}),
            g.constant(I32I, {3}, {0, 0, 0}), {3, 3}, {1, 1}, {0, 0, 0, 0}, 1,
            {1, 1}, FusedActivation::NONE, {}));
      });
  add("rowwise_quantized_fully_connected",
      K::RowwiseQuantizedFullyConnectedNodeKind, {I8}, {I32, I8},
      [](CaseGraph &g) -> Node * {
        return g.F->createRowwiseQuantizedFullyConnected(
            "n", g.in(I8, {2, 3}), g.constant(I8, {4, 3}, {9, -4, 2, 30, -17}),
            g.constant(F32, {4}, {0.02, 0.05, 0.01, 0.03}),
            g.constant(I32I, {4}, {0, 2, -1, 1}), g.in(g.B, {4}),
            g.ty(I8, {2, 4}, true));
      });

  // Gradients.
  add("avg_pool_grad", K::AvgPoolGradNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->addNode(new AvgPoolGradNode(
            "n", g.in(g.A, nhwc), g.in(g.A, {1, 2, 2, 2}),
            g.in(g.A, {1, 2, 2, 2}), {2, 2}, {2, 2}, {0, 0, 0, 0}, NHWC,
            false));
      });
  add("max_pool_grad", K::MaxPoolGradNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        Placeholder *x = g.in(g.A, nhwc, Fill::Distinct);
        MaxPoolNode *pool = g.F->createMaxPool("pool", x, 2, 2, 0, g.B, NHWC);
        return g.F->addNode(new MaxPoolGradNode(
            "n", x, pool->getResult(), g.in(g.A, {1, 2, 2, 2}),
            pool->getArgmax(), g.in(g.B, {1, 2, 2, 2}), {2, 2}, {2, 2},
            {0, 0, 0, 0}, NHWC));
      });
  add("convolution_grad", K::ConvolutionGradNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->addNode(new ConvolutionGradNode(
            "n", g.in(g.A, {1, 5, 5, 2}), g.in(g.A, {3, 3, 3, 2}),
            g.in(g.A, {3}), g.in(g.A, {1, 3, 3, 3}), g.in(g.A, {1, 3, 3, 3}),
            {3, 3}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC,
            FusedActivation::NONE, {}));
      });
  add("softmax_grad", K::SoftMaxGradNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->addNode(new SoftMaxGradNode(
            "n", g.in(g.A, {3, 4}), g.indices(g.B, {3, 1}, 4),
            g.in(g.A, {3, 4}, Fill::Positive), g.in(g.A, {3, 4})));
      });
  savingOnly({0});
  add("local_response_normalization_grad",
      K::LocalResponseNormalizationGradNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        Placeholder *x = g.in(g.A, {1, 3, 3, 4});
        auto *forward = g.F->createLocalResponseNormalization(
            "forward", x, 1, 1e-4f, 0.75f, 2.0f);
        return g.F->addNode(new LocalResponseNormalizationGradNode(
            "n", x, forward->getResult(), g.in(g.A, {1, 3, 3, 4}), 1, 1e-4f,
            0.75f, 2.0f));
      });

  // Lengths, sparse sums and embeddings.
  add("lengths_sum", K::LengthsSumNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createLengthsSum("n", g.in(g.A, {6, 2}),
                                     g.values(g.B, {3}, {1, 2, 3}));
      });
  add("sparse_lengths_sum", K::SparseLengthsSumNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createSparseLengthsSum(
            "n", g.in(g.A, {5, 2}), g.indices(g.B, {6}, 5),
            g.values(I32I, {3}, {1, 2, 3}), LengthsMode::Variable, 0.0f);
      });
  add("sparse_lengths_weighted_sum", K::SparseLengthsWeightedSumNodeKind,
      allKinds, indexKinds, [](CaseGraph &g) -> Node * {
        return g.F->createSparseLengthsWeightedSum(
            "n", g.in(g.A, {5, 2}), g.in(g.A, {6}), g.indices(g.B, {6}, 5),
            g.values(I32I, {3}, {1, 2, 3}), LengthsMode::Variable, 0.0f);
      });
  add("sparse_lengths_weighted_sum_grad",
      K::SparseLengthsWeightedSumGradNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->addNode(new SparseLengthsWeightedSumGradNode(
            "n", g.in(g.A, {5, 2}), g.in(g.A, {6}), g.indices(g.B, {6}, 5),
            g.values(I32I, {3}, {1, 2, 3}), g.in(g.A, {3, 2}),
            g.in(g.A, {3, 2}), LengthsMode::Variable, 0.0f));
      });
  savingOnly({0, 1});
  add("embedding", K::EmbeddingNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createEmbedding("n", g.in(g.A, {5, 2}),
                                    g.indices(g.B, {4}, 5), -1, false, false);
      });
  add("embedding_bag", K::EmbeddingBagNodeKind, allKinds, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createEmbeddingBag(
            "n", g.in(g.A, {5, 2}), g.in(g.A, {6}), g.indices(g.B, {6}, 5),
            g.values(I32I, {4}, {0, 1, 3, 6}), true, LengthsMode::Variable,
            0.0f);
      });
  add("lengths_to_ranges", K::LengthsToRangesNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createLengthsToRanges("n", g.values(g.A, {3}, {1, 2, 3}));
      });
  add("lengths_range_fill", K::LengthsRangeFillNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createLengthsRangeFill("n", g.values(g.A, {3}, {1, 2, 3}),
                                           6);
      });
  add("rowwise_quantized_sparse_lengths_weighted_sum",
      K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind, {UI8}, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->addNode(new RowwiseQuantizedSparseLengthsWeightedSumNode(
            "n", g.ty(F32, {3, 2}), g.in(UI8, {5, 2}),
            g.values(F32, {5}, {0.1, 0.2, 0.05, 0.3, 0.01}),
            g.values(F32, {5}, {-1, 0.5, 0, 2, -0.25}), g.in(F32, {6}),
            g.indices(g.B, {6}, 5), g.values(I32I, {3}, {1, 2, 3}), false,
            LengthsMode::Variable, 0.0f));
      });
  add("fused_rowwise_quantized_sparse_lengths_weighted_sum",
      K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind, {UI8F},
      indexKinds, [](CaseGraph &g) -> Node * {
        return g.F->addNode(
            new FusedRowwiseQuantizedSparseLengthsWeightedSumNode(
                "n", g.ty(F32, {3, 3}), g.fusedRows(5, 3), g.in(F32, {6}),
                g.indices(g.B, {6}, 5), g.values(I32I, {3}, {1, 2, 3}), false,
                LengthsMode::Variable, 0.0f));
      });
  add("embedding_bag_byte_rowwise_offsets",
      K::EmbeddingBagByteRowwiseOffsetsNodeKind, {UI8F}, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createEmbeddingBagByteRowwiseOffsets(
            "n", g.fusedRows(5, 3), g.in(F32, {6}), g.indices(g.B, {6}, 5),
            g.values(g.B, {4}, {0, 1, 3, 6}), false, true,
            LengthsMode::Variable, 0.0f, false);
      });

  // Quantization and conversion.
  add("quantize", K::QuantizeNodeKind, quantizedKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createQuantize("n", g.in(F32, {8}), g.ty(g.A, {8}));
      });
  add("dequantize", K::DequantizeNodeKind, quantizedKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createDequantize("n", g.in(g.A, {8}), F32);
      });
  add("rescale_quantized", K::RescaleQuantizedNodeKind, quantizedKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createRescaleQuantized("n", g.in(g.A, {8}),
                                           g.ty(g.A, {8}, /*second=*/true));
      });
  add("int_lookup_table", K::IntLookupTableNodeKind, {I8, UI8, I16}, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createIntLookupTable(
            "n", g.in(g.A, {8}), [](float x) { return std::tanh(x); },
            g.ty(g.A, {8}, /*second=*/true));
      });
  add("convert_to", K::ConvertToNodeKind, {F32, I32I, I64I, BOOL},
      {F32, I32I, I64I, BOOL}, [](CaseGraph &g) -> Node * {
        return g.F->createConvertTo("n", g.in(g.A, {8}), g.B);
      });

  // Profiling, tracing, detection and audio.
  add(
      "quantization_profile", K::QuantizationProfileNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        PlaceholderBindings scratch;
        return g.F->createQuantizationProfile(scratch, "n", g.in(g.A, {8}), 10);
      },
      /*compare=*/false);
  add(
      "trace_event", K::TraceEventNodeKind, allKinds, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createTraceEvent("event", "B", g.in(g.A, {4}), 0);
      },
      /*compare=*/false);
  add("non_max_suppression", K::NonMaxSuppressionNodeKind, {F32}, indexKinds,
      [](CaseGraph &g) -> Node * {
        return g.F->createNonMaxSuppressionONNX(
            "n", g.in(F32, {1, 4, 4}, Fill::Positive),
            g.in(F32, {1, 1, 4}, Fill::Positive), 0, 2, 0.5f, 0.1f, g.B);
      });
  add("non_max_suppression_batches", K::NonMaxSuppressionNodeKind, {F32},
      indexKinds, [](CaseGraph &g) -> Node * {
        return g.F->createNonMaxSuppressionONNX(
            "n", g.in(F32, {2, 6, 4}, Fill::Positive),
            g.in(F32, {2, 2, 6}, Fill::Positive), 0, 3, 0.4f, 0.1f, g.B);
      });
  add("non_max_suppression_v4", K::NonMaxSuppressionNodeKind, {F32},
      indexKinds, [](CaseGraph &g) -> Node * {
        return g.F->createNonMaxSuppressionV4(
            "n", g.in(F32, {8, 4}, Fill::Positive),
            g.in(F32, {8}, Fill::Positive), 1, 4, 0.3f, 0.0f, g.B);
      });
  add("tflite_detection_post_process_regular",
      K::TFLiteDetectionPostProcessNodeKind, {F32}, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createTFLiteDetectionPostProcess(
            "n", g.in(F32, {1, 10, 4}), g.in(F32, {1, 10, 3}, Fill::Positive),
            g.in(F32, {10, 4}, Fill::Positive), 2, 4, 1, 3, 0.5f, 0.1f, 10.0f,
            10.0f, 5.0f, 5.0f, true);
      });
  add("tflite_detection_post_process", K::TFLiteDetectionPostProcessNodeKind,
      {F32}, {}, [](CaseGraph &g) -> Node * {
        return g.F->createTFLiteDetectionPostProcess(
            "n", g.in(F32, {1, 4, 4}), g.in(F32, {1, 4, 3}, Fill::Positive),
            g.in(F32, {4, 4}, Fill::Positive), 2, 3, 1, 3, 0.5f, 0.1f, 10.0f,
            10.0f, 5.0f, 5.0f, false);
      });
  add("audio_spectrogram", K::AudioSpectrogramNodeKind, {F32}, {},
      [](CaseGraph &g) -> Node * {
        return g.F->createAudioSpectrogram("n", g.in(F32, {1, 10}), 10, 3,
                                           true);
      });
  add("mfcc", K::MFCCNodeKind, {F32}, {}, [](CaseGraph &g) -> Node * {
    return g.F->createMFCC("n", g.in(F32, {1, 9}, Fill::Positive), 16000.0f,
                           20.0f, 4000.0f, 4, 3);
  });
  // What the backend admits of each case: the LLVM code generator's rules,
  // which take fewer combinations than the catalogue where its kernels are
  // fewer (no index32 data for the 64-bit-index gathers, float and int8
  // selects and space-to-depth only, 32-bit indices for the float scatter,
  // 64-bit indices for the embedding). ui8 enters and leaves a function
  // (its quantize, dequantize and save) and is moved by the int8 kernels
  // (its data movement, gathers included), but not computed. A quantized
  // convolution's float bias is quantized to int32 by its builder
  // ("i8/float").
  static const std::map<std::string, std::vector<std::string>> admitted = {
      {"save",
       {"float", "i8", "ui8", "i16", "i32", "index32", "index64", "bool"}},
      {"reshape",
       {"float", "i8", "ui8", "i16", "i32", "index32", "index64", "bool"}},
      {"flip",
       {"float", "i8", "ui8", "i16", "i32", "index32", "index64", "bool"}},
      {"concat", {"float", "i8", "ui8", "index32", "index64", "bool"}},
      {"insert_tensor", {"float", "i8", "ui8", "index32", "index64", "bool"}},
      {"splat", {"float", "i8", "ui8", "i16", "index32", "index64", "bool"}},
      {"touch", {"float", "i8", "ui8", "index32", "index64", "bool"}},
      {"slice", {"float", "i8", "ui8", "i32", "index32", "index64"}},
      {"transpose", {"float", "i8", "ui8", "index64", "bool"}},
      {"resize_nearest", {"float", "i8", "ui8", "i32", "index32", "index64"}},
      {"resize_bilinear",
       {"float", "i8", "i32", "index32", "index64", "bool"}},
      {"space_to_depth", {"float", "i8", "ui8", "index32", "index64"}},
      {"gather",
       {"float/index32", "float/index64", "i8/index32", "i8/index64",
        "ui8/index32", "ui8/index64", "index32/index32", "index64/index32",
        "index64/index64"}},
      {"gather_batch",
       {"float/index32", "float/index64", "i8/index32", "i8/index64",
        "ui8/index32", "ui8/index64", "index32/index32", "index64/index32",
        "index64/index64"}},
      {"gather_nd",
       {"float/index32", "float/index64", "i8/index32", "i8/index64",
        "ui8/index32", "ui8/index64", "index32/index32", "index32/index64",
        "index64/index32", "index64/index64"}},
      {"gather_ranges",
       {"float/index32", "float/index64", "i8/index32", "i8/index64",
        "ui8/index32", "ui8/index64", "index32/index32", "index64/index32",
        "index64/index64"}},
      {"scatter_data", {"float/index32", "i8/index32", "i8/index64"}},
      {"scatter_data_cumulative",
       {"float/index32", "i8/index32", "i8/index64"}},
      {"select", {"float", "i8"}},
      {"add", {"float", "i8", "index32", "index64"}},
      {"sub", {"float", "i8", "index32", "index64"}},
      {"mul", {"float", "i8", "index32", "index64"}},
      {"div", {"float", "i8", "index32", "index64"}},
      {"max", {"float", "i8", "index32", "index64"}},
      {"min", {"float", "i8", "index32", "index64"}},
      {"pow", {"float"}},
      {"cmp_eq", {"float", "i8", "index32", "index64"}},
      {"cmp_neq", {"float", "i8", "index32", "index64"}},
      {"cmp_lt", {"float", "i8", "index32", "index64"}},
      {"cmp_lte", {"float", "i8", "index32", "index64"}},
      {"modulo", {"index32", "index64"}},
      {"modulo_sign_follow", {"index32", "index64"}},
      {"and", {"bool"}},
      {"or", {"bool"}},
      {"xor", {"bool"}},
      {"not", {"bool"}},
      {"is_nan", {"float"}},
      {"neg", {"float"}},
      {"abs", {"float"}},
      {"floor", {"float"}},
      {"ceil", {"float"}},
      {"truncate", {"float"}},
      {"round", {"float"}},
      {"sqrt", {"float"}},
      {"rsqrt", {"float"}},
      {"reciprocal", {"float"}},
      {"sin", {"float"}},
      {"cos", {"float"}},
      {"erf", {"float"}},
      {"log", {"float"}},
      {"exp", {"float"}},
      {"sigmoid", {"float"}},
      {"tanh", {"float"}},
      {"hard_swish", {"float"}},
      {"relu", {"float", "i8"}},
      {"clip", {"float", "i8"}},
      {"leaky_relu", {"float", "i8"}},
      {"reduce_add", {"float", "i8"}},
      {"reduce_prod", {"float"}},
      {"reduce_min", {"float", "index32", "index64"}},
      {"reduce_max", {"float", "index32", "index64"}},
      {"arg_max",
       {"float/index32", "float/index64", "i8/index32", "i8/index64"}},
      {"arg_min",
       {"float/index32", "float/index64", "i8/index32", "i8/index64"}},
      {"topk", {"float/index32", "float/index64", "i8/index32", "i8/index64"}},
      {"avg_pool", {"float", "i8"}},
      {"max_pool",
       {"float/index32", "float/index64", "i8/index32", "i8/index64"}},
      {"adaptive_avg_pool", {"float"}},
      {"local_response_normalization", {"float"}},
      {"batch_normalization", {"i8"}},
      {"softmax",
       {"float/index32", "float/index64", "i8/index32", "i8/index64"}},
      {"cross_entropy_loss", {"float/index32", "float/index64"}},
      {"matmul", {"float", "i8"}},
      {"fully_connected", {"float/float", "i8/i8", "i8/i32"}},
      {"batched_add", {"float/float", "i8/i8", "i8/i32"}},
      {"convolution", {"float/float", "i8/float", "i8/i8", "i8/i32"}},
      {"conv_transpose", {"float"}},
      {"channelwise_quantized_convolution", {"i8/i32", "i8/i8"}},
      {"rowwise_quantized_fully_connected", {"i8/i32", "i8/i8"}},
      {"avg_pool_grad", {"float"}},
      {"max_pool_grad", {"float/index32", "float/index64"}},
      {"convolution_grad", {"float"}},
      {"softmax_grad", {"float/index32", "float/index64"}},
      {"local_response_normalization_grad", {"float"}},
      {"lengths_sum", {"float/index32"}},
      {"sparse_lengths_sum", {"float/index32", "float/index64"}},
      {"sparse_lengths_weighted_sum", {"float/index32", "float/index64"}},
      {"sparse_lengths_weighted_sum_grad", {"float/index32", "float/index64"}},
      {"embedding", {"float/index64"}},
      {"embedding_bag", {"float/index32"}},
      {"lengths_to_ranges", {"index32"}},
      {"lengths_range_fill", {"index32"}},
      {"rowwise_quantized_sparse_lengths_weighted_sum",
       {"ui8/index32", "ui8/index64"}},
      {"fused_rowwise_quantized_sparse_lengths_weighted_sum",
       {"ui8fused/index32", "ui8fused/index64"}},
      {"embedding_bag_byte_rowwise_offsets", {"ui8fused/index32"}},
      {"quantize", {"i8", "ui8", "i16", "i32"}},
      {"dequantize", {"i8", "ui8", "i16", "i32"}},
      {"rescale_quantized", {"i8", "i16", "i32"}},
      {"int_lookup_table", {"i8", "i16"}},
      {"convert_to",
       {"float/index32", "float/bool", "index32/float", "index32/index64",
        "index64/index32", "bool/float", "bool/index32", "bool/index64"}},
      {"quantization_profile", {"float"}},
      {"trace_event", {"index64"}},
      {"non_max_suppression", {"float/index32", "float/index64"}},
      {"non_max_suppression_batches", {"float/index32", "float/index64"}},
      {"non_max_suppression_v4", {"float/index32", "float/index64"}},
      {"tflite_detection_post_process_regular", {"float"}},
      {"tflite_detection_post_process", {"float"}},
      {"audio_spectrogram", {"float"}},
      {"mfcc", {"float"}},
  };
  // The interpreter's argmax, label and gradient indices are 64-bit only,
  // and it has no int8 softmax.
  static const std::map<std::string, std::vector<std::string>> runOnly = {
      {"max_pool", {"float/index32", "i8/index32"}},
      {"softmax", {"i8/index32", "i8/index64"}},
      {"cross_entropy_loss", {"float/index32"}},
      {"max_pool_grad", {"float/index32"}},
      {"softmax_grad", {"float/index32"}},
      {"sparse_lengths_weighted_sum_grad", {"float/index32"}},
  };
  // The cases that only move elements.
  static const std::set<std::string> movers = {
      "save",   "reshape",      "flip",      "concat",         "insert_tensor",
      "splat",  "slice",        "transpose", "resize_nearest", "space_to_depth",
      "gather", "gather_batch", "gather_nd", "gather_ranges",  "scatter_data"};
  for (OperatorCase &c : cases) {
    c.moves = movers.count(c.name) != 0;
    auto a = admitted.find(c.name);
    if (a != admitted.end()) {
      c.admits = a->second;
    }
    auto r = runOnly.find(c.name);
    if (r != runOnly.end()) {
      c.runOnly = r->second;
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, CPUOperators, ::testing::ValuesIn(allOperators()),
    [](const ::testing::TestParamInfo<OperatorCase> &info) {
      return info.param.name;
    });

// The resize kernels read four NHWC dimensions: a resize of another rank
// is refused up front instead of being read as four dimensions.
TEST(CPUOperatorsTable, ResizesOfOtherRanksAreRefused) {
  Module M;
  CPUBackend cpu;
  for (K kind : {K::ResizeNearestNodeKind, K::ResizeBilinearNodeKind}) {
    for (std::vector<dim_t> dims :
         {std::vector<dim_t>{2, 3, 4}, std::vector<dim_t>{1, 2, 3, 4, 2},
          std::vector<dim_t>{1, 2, 3, 4}}) {
      TypeRef T = M.uniqueType(F32, dims);
      EXPECT_EQ(cpu.isOpSupported(NodeInfo(kind, {T}, {T})), dims.size() == 4)
          << Kinded::getKindName(kind) << " of rank " << dims.size();
    }
  }
}

/// Node kinds the backend admits as the products of its own rewrites after
/// lowering, with the operands those rewrites make; the cases of the nodes
/// they replace reach them.
bool madeByBackendRewrites(K kind) {
  const unsigned k = unsigned(kind);
  return (k >= unsigned(K::ARMCMConvolutionNodeKind) &&
          k <= unsigned(K::HIFIResizeNearestNodeKind)) ||
         kind == K::CPUConvDKKC8NodeKind || kind == K::CPUQConvNodeKind ||
         kind == K::CPUQConvLookupNodeKind ||
         kind == K::CPUMaxSplatNodeKind;
}

// The element kinds admitted for a node kind are searched over its sample
// node's operands: every operand of one kind, then one or two of them of
// others. A node kind admitted only with three or more distinct kinds is
// found through its case alone.
TEST(CPUOperatorsTable, EveryAdmittedNodeKindHasACase) {
  std::set<K> withCase;
  for (const OperatorCase &c : allOperators()) {
    withCase.insert(c.kind);
  }
  const std::vector<EK> kinds = {F32, I8, UI8, I16, I32, I32I, I64I, BOOL,
                                 UI8F};
  Module M;
  TypeRef fty = M.uniqueType(F32, {2, 2});
  Placeholder *a = M.createPlaceholder(fty, "a", false);
  std::map<EK, TypeRef> types;
  for (EK k : kinds) {
    types[k] = isQuantizedElemKind(k) ? M.uniqueType(k, {2, 2}, 0.1f, 0)
                                      : M.uniqueType(k, {2, 2});
  }
  CPUBackend cpu;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    const K kind = K(k);
    if (madeByBackendRewrites(kind) || withCase.count(kind)) {
      continue;
    }
    Node *N = makeSampleNode(kind, "n", fty, a, a);
    if (!N) {
      continue;
    }
    const unsigned ins = N->getNumInputs(), n = ins + N->getNumResults();
    Node::destroyNode(N);
    auto admits = [&](const std::vector<EK> &operandKinds) {
      std::vector<TypeRef> in, out;
      for (unsigned i = 0; i < n; ++i) {
        (i < ins ? in : out).push_back(types[operandKinds[i]]);
      }
      return cpu.isOpSupported(NodeInfo(kind, in, out));
    };
    bool found = false;
    for (EK base : kinds) {
      std::vector<EK> operandKinds(n, base);
      found = found || admits(operandKinds);
      for (unsigned p = 0; p < n && !found && n <= 10; ++p) {
        for (EK other : kinds) {
          operandKinds[p] = other;
          found = found || admits(operandKinds);
          for (unsigned q = p + 1; q < n && !found; ++q) {
            for (EK third : kinds) {
              operandKinds[q] = third;
              found = found || admits(operandKinds);
            }
            operandKinds[q] = base;
          }
        }
        operandKinds[p] = base;
      }
    }
    EXPECT_FALSE(found) << Kinded::getKindName(kind)
                        << " is admitted but has no case";
  }
}

//===----------------------------------------------------------------------===//
// Edge values both backends must answer alike: each case's results on the
// CPU backend and on the interpreter against a naive loop of the test.
//===----------------------------------------------------------------------===//

/// Optimizes a copy of \p F for each backend, runs it over \p inputs and
/// passes the tensors of \p outputs to \p check.
void onBothBackends(
    Function *F, const PlaceholderBindings &inputs,
    const std::vector<Placeholder *> &outputs,
    const std::function<void(const std::vector<Tensor> &)> &check) {
  CPUBackend cpu;
  std::unique_ptr<Backend> interpreter(createBackend("Interpreter"));
  ASSERT_TRUE(interpreter);
  for (Backend *B : {static_cast<Backend *>(&cpu), interpreter.get()}) {
    SCOPED_TRACE(B->getBackendName());
    Function *copy = F->clone(B->getBackendName());
    CompilationContext cctx;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(copy, *B, cctx), false));
    auto got = runOn(*B, copy, inputs, outputs);
    ASSERT_TRUE(bool(got)) << ERR_TO_STRING(got.takeError(), false);
    check(*got);
  }
}

/// Stores \p values in \p T in index order.
template <class E> void setValues(Tensor *T, const std::vector<E> &values) {
  auto H = T->getHandle<E>();
  for (size_t i = 0; i < values.size(); ++i) {
    H.raw(i) = values[i];
  }
}

/// The integer range of a quantized kind.
void rangeOf(EK kind, double &lo, double &hi) {
  lo = kind == I8    ? -128
       : kind == UI8 ? 0
       : kind == I16 ? -32768
                     : -2147483648.0;
  hi = kind == I8    ? 127
       : kind == UI8 ? 255
       : kind == I16 ? 32767
                     : 2147483647.0;
}

// Quotients beyond int32 saturate: converted first, 1e10 / 0.1 wrapped and
// then saturated to -128. A NaN quantizes to the code of 0 (the offset,
// saturated) on both backends.
TEST(CPUEdgeValues, QuantizeSaturatesBeyondTheIntegerRange) {
  const float inf = INFINITY;
  const std::vector<float> xs = {
      1e10f, inf,    3e9f,  2.2e8f,  -1e10f, -inf,  -3e9f,         NAN,
      12.7f, -12.8f, 0.25f, 1000.0f, 2.5f,   -2.5f, 2.14748365e9f, 0.0f};
  struct Case {
    EK kind;
    float scale;
    int32_t offset;
  } cases[] = {{I8, 0.1f, 0},    {I8, 0.1f, 3},    {I8, 0.5f, 200},
               {UI8, 0.1f, 128}, {UI8, 0.5f, 0},   {UI8, 0.05f, 255},
               {I16, 0.1f, -5},  {I32, 0.1f, 0},   {I32, 1.0f, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(Type::getElementName(c.kind)) + " scale " +
                 std::to_string(c.scale) + " offset " +
                 std::to_string(c.offset));
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = dim_t(xs.size());
    Placeholder *x = M.createPlaceholder(F32, {n}, "x", false);
    auto *q = F->createQuantize("q", x, c.kind, c.scale, c.offset);
    auto *save = F->createSave("out", q);
    PlaceholderBindings inputs;
    setValues(inputs.allocate(x), xs);
    inputs.allocate(save->getPlaceholder());
    double lo, hi;
    rangeOf(c.kind, lo, hi);
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const std::vector<Tensor> &out) {
                     for (size_t i = 0; i < xs.size(); ++i) {
                       // The quotient rounded, then the offset added.
                       const float t = xs[i] / c.scale;
                       const double r =
                           std::nearbyint(double(t)) + double(c.offset);
                       const double want =
                           std::isnan(r)
                               ? std::min(hi, std::max(lo, double(c.offset)))
                               : std::min(hi, std::max(lo, r));
                       EXPECT_EQ(elementOf(out[0], i), want) << xs[i];
                     }
                   });
  }
}

// uint8 values enter and leave a function (a QDQ model's uint8 input or
// output): every code dequantizes to s * (q - o), on both backends.
TEST(CPUEdgeValues, DequantizeOfEveryUInt8Code) {
  for (int32_t offset : {0, 128, 255}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const float scale = 0.0371f;
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(
        M.uniqueType(UI8, {256}, scale, offset), "x", false);
    auto *save = F->createSave("out", F->createDequantize("d", x, F32));
    PlaceholderBindings inputs;
    std::vector<uint8_t> codes(256);
    for (int q = 0; q < 256; ++q) {
      codes[q] = uint8_t(q);
    }
    setValues(inputs.allocate(x), codes);
    inputs.allocate(save->getPlaceholder());
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const std::vector<Tensor> &out) {
                     for (int q = 0; q < 256; ++q) {
                       EXPECT_EQ(elementOf(out[0], q),
                                 double(scale * float(q - offset)))
                           << q;
                     }
                   });
  }
}

// A float converted to index32 is cut toward zero and saturated; a NaN
// gives 0.
TEST(CPUEdgeValues, ConvertToIndexSaturates) {
  const float inf = INFINITY;
  const std::vector<float> xs = {3e9f,          -3e9f,         inf,   -inf,
                                 NAN,           2.7f,          -2.7f, 0.0f,
                                 2147483520.0f, -2147483648.0f};
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(F32, {dim_t(xs.size())}, "x", false);
  auto *save = F->createSave("out", F->createConvertTo("c", x, I32I));
  PlaceholderBindings inputs;
  setValues(inputs.allocate(x), xs);
  inputs.allocate(save->getPlaceholder());
  onBothBackends(
      F, inputs, {save->getPlaceholder()}, [&](const std::vector<Tensor> &out) {
        for (size_t i = 0; i < xs.size(); ++i) {
          const double t = std::trunc(double(xs[i]));
          const double want =
              std::isnan(t)
                  ? 0
                  : std::min(2147483647.0, std::max(-2147483648.0, t));
          EXPECT_EQ(elementOf(out[0], i), want) << xs[i];
        }
      });
}

/// \p x's neighbour one ulp away toward +infinity or -infinity.
float nextUlp(float x, bool up) {
  return std::nextafter(x, up ? INFINITY : -INFINITY);
}

// The reciprocal square root has the correctly rounded function's special
// values at every element of a loop (vector body and scalar tail, whatever
// the host's width): +0 gives +inf, -0 gives -inf, +inf gives +0, NaN and
// negative numbers give NaN, and a subnormal gives its finite reciprocal
// root; every other value lies within 1 ulp of 1 / sqrt in double. The CPU
// backend's approximation of the reciprocal gave NaN for +-0 and +inf and
// -inf for 1e-40.
TEST(CPUEdgeValues, RsqrtHasTheSpecialValuesOfTheCorrectlyRoundedFunction) {
  const float inf = INFINITY, nan = NAN;
  const float denormMin = std::numeric_limits<float>::denorm_min();
  const float normMin = std::numeric_limits<float>::min();
  const float maxNormal = std::numeric_limits<float>::max();
  const float maxDenorm = nextUlp(normMin, false);
  const std::vector<float> values = {
      0.0f,      -0.0f, inf,       1e-40f,  nan,      -1.0f,   -inf,  4.0f,
      denormMin, 2.0f,  maxDenorm, normMin, 0.25f,    -1e-40f, 3e38f, maxNormal,
      1e-30f,    7.0f,  1e30f,     0.5f,    123.456f, -0.0f,   0.0f};
  for (dim_t n : {dim_t(1), dim_t(5), dim_t(23), dim_t(67), dim_t(203)}) {
    SCOPED_TRACE(std::to_string(n) + " elements");
    std::vector<float> xs(n);
    for (dim_t i = 0; i < n; ++i) {
      // The list's length is prime: each value meets every lane.
      xs[i] = values[(i * 5) % values.size()];
    }
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(F32, {n}, "x", false);
    auto *save = F->createSave("out", F->createRsqrt("r", x));
    PlaceholderBindings inputs;
    setValues(inputs.allocate(x), xs);
    inputs.allocate(save->getPlaceholder());
    onBothBackends(F, inputs, {save->getPlaceholder()},
                   [&](const std::vector<Tensor> &out) {
                     auto got = out[0].getHandle<float>();
                     for (dim_t i = 0; i < n; ++i) {
                       const float v = xs[i], r = got.raw(i);
                       SCOPED_TRACE(::testing::PrintToString(v));
                       if (std::isnan(v) || v < 0) {
                         EXPECT_TRUE(std::isnan(r)) << r;
                       } else if (v == 0 || std::isinf(v)) {
                         // Exact, with the sign.
                         const float want =
                             v == 0 ? std::copysign(inf, v) : 0.0f;
                         EXPECT_EQ(r, want);
                         EXPECT_EQ(std::signbit(r), std::signbit(want)) << r;
                       } else {
                         const float want = float(1.0 / std::sqrt(double(v)));
                         EXPECT_TRUE(std::isfinite(r)) << r;
                         EXPECT_GE(r, nextUlp(want, false));
                         EXPECT_LE(r, nextUlp(want, true));
                       }
                     }
                   });
  }
}

// Quantized operands of different scales compare by their real values,
// exactly: rounding one side into the other's scale made -2.5 (scale 0.5)
// equal to -2 (scale 1). Every comparison kind on each pair of types,
// against the real values in long double (which holds the products of a
// 33-bit difference and a 24-bit scale on the hosts whose long double has
// 64 bits; the far-offset case needs them).
TEST(CPUEdgeValues, QuantizedComparisonsOfDifferentScalesAreExact) {
  struct Side {
    float scale;
    int32_t offset;
    std::vector<int8_t> values;
  };
  struct Case {
    const char *name;
    Side lhs, rhs;
    bool needsWideLongDouble;
  };
  std::vector<int8_t> ramp, spread;
  for (int v = -8; v < 8; ++v) {
    ramp.push_back(int8_t(v));
  }
  for (int v = -128; v < 128; v += 17) {
    spread.push_back(int8_t(v));
  }
  const Case cases[] = {
      {"halves_against_units",
       {0.5f, 0, {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
       {1.0f, 0, {-2, -2, -1, -1, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5}},
       false},
      {"offsets_and_odd_scales", {0.08f, -3, ramp}, {0.05f, 2, ramp}, false},
      {"far_apart_scales", {1e-3f, 5, spread}, {7.0f, -1, spread}, false},
      // Thousandths against the zero of a scale of 7.
      {"tiny_against_zero",
       {1e-3f, 5, {4, 5, 6, -128, 127}},
       {7.0f, -1, {-1, -1, -1, -1, 0}},
       false},
      // (2^30 + 1)(1 + 2^-23) against 2^30 + 2^7 + 1: greater by 2^-23,
      // half the unit of a double there, which rounds it away (to even).
      {"far_offsets",
       {1.00000012f, -1073741824, {1, 1, 0}},
       {1.0f, -1073741952, {1, 0, 1}},
       true},
  };
  struct Op {
    const char *name;
    std::function<Node *(Function *, NodeValue, NodeValue)> build;
    std::function<bool(long double, long double)> holds;
  };
  const Op ops[] = {
      {"eq",
       [](Function *F, NodeValue l, NodeValue r) {
         return F->createCmpEQ("c", l, r);
       },
       [](long double a, long double b) { return a == b; }},
      {"neq",
       [](Function *F, NodeValue l, NodeValue r) {
         return F->createCmpNEQ("c", l, r);
       },
       [](long double a, long double b) { return a != b; }},
      {"lt",
       [](Function *F, NodeValue l, NodeValue r) {
         return F->createCmpLT("c", l, r);
       },
       [](long double a, long double b) { return a < b; }},
      {"lte",
       [](Function *F, NodeValue l, NodeValue r) {
         return F->createCmpLTE("c", l, r);
       },
       [](long double a, long double b) { return a <= b; }},
      {"gt",
       [](Function *F, NodeValue l, NodeValue r) {
         return F->createCmpGT("c", l, r);
       },
       [](long double a, long double b) { return a > b; }},
      {"gte",
       [](Function *F, NodeValue l, NodeValue r) {
         return F->createCmpGTE("c", l, r);
       },
       [](long double a, long double b) { return a >= b; }},
  };
  for (const Case &c : cases) {
    if (c.needsWideLongDouble &&
        std::numeric_limits<long double>::digits < 64) {
      continue;
    }
    const size_t n = c.lhs.values.size();
    ASSERT_EQ(c.rhs.values.size(), n) << c.name;
    auto real = [](const Side &s, size_t i) {
      return (static_cast<long double>(s.values[i]) - s.offset) * s.scale;
    };
    for (const Op &op : ops) {
      SCOPED_TRACE(std::string(c.name) + " " + op.name);
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *l = M.createPlaceholder(
          M.uniqueType(I8, {dim_t(n)}, c.lhs.scale, c.lhs.offset), "l", false);
      Placeholder *r = M.createPlaceholder(
          M.uniqueType(I8, {dim_t(n)}, c.rhs.scale, c.rhs.offset), "r", false);
      auto *save = F->createSave("out", op.build(F, l, r));
      PlaceholderBindings inputs;
      setValues(inputs.allocate(l), c.lhs.values);
      setValues(inputs.allocate(r), c.rhs.values);
      inputs.allocate(save->getPlaceholder());
      onBothBackends(F, inputs, {save->getPlaceholder()},
                     [&](const std::vector<Tensor> &out) {
                       for (size_t i = 0; i < n; ++i) {
                         EXPECT_EQ(elementOf(out[0], i),
                                   op.holds(real(c.lhs, i), real(c.rhs, i)) ? 1
                                                                            : 0)
                             << "element " << i;
                       }
                     });
    }
  }
}

// Quantized sums and differences whose input scales lie far from the
// result's: factors below 2^-32 (whose fixed-point form would shift by 32
// or more), exact powers of two among them, and large ones. Each result is
// within one quantum of the real value requantized in double, on both
// backends.
TEST(CPUEdgeValues, QuantizedAddAndSubAtExtremeScaleRatiosFollowTheRealValue) {
  struct Case {
    const char *name;
    double lhsRatio, rhsRatio;
  };
  const Case cases[] = {
      {"tiny", 1e-12, 1},
      {"power_of_two_below_2^-32", 0x1p-40, 1},
      {"just_below_2^-32", 0x1p-32 * 0.75, 0x1p-60},
      {"one", 1, 1},
      {"2^15_nearly_cancelling", 0x1p15, 0x1p15 * (1 + 0x1p-10)},
      {"2^20_and_tiny", 0x1p20, 1e-20},
  };
  const float sD = 0.04f;
  const int32_t oL = 3, oR = -5, oD = 2;
  std::vector<int8_t> lv, rv;
  for (int i = 0; i < 256; ++i) {
    lv.push_back(int8_t(i - 128));
    rv.push_back(int8_t((i * 37) % 256 - 128));
  }
  const size_t n = lv.size();
  for (const Case &c : cases) {
    for (bool sub : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sub ? " sub" : " add"));
      const float sL = float(c.lhsRatio * sD), sR = float(c.rhsRatio * sD);
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *l = M.createPlaceholder(
          M.uniqueType(I8, {dim_t(n)}, sL, oL), "l", false);
      Placeholder *r = M.createPlaceholder(
          M.uniqueType(I8, {dim_t(n)}, sR, oR), "r", false);
      TypeRef outTy = M.uniqueType(I8, {dim_t(n)}, sD, oD);
      Node *op = sub ? static_cast<Node *>(F->createSub("op", outTy, l, r))
                     : static_cast<Node *>(F->createAdd("op", outTy, l, r));
      auto *save = F->createSave("out", op);
      PlaceholderBindings inputs;
      setValues(inputs.allocate(l), lv);
      setValues(inputs.allocate(r), rv);
      inputs.allocate(save->getPlaceholder());
      onBothBackends(
          F, inputs, {save->getPlaceholder()},
          [&](const std::vector<Tensor> &out) {
            size_t bad = 0;
            for (size_t i = 0; i < n; ++i) {
              const double x = (double(lv[i]) - oL) * double(sL);
              const double y = (double(rv[i]) - oR) * double(sR);
              const double want = std::min(
                  127.0,
                  std::max(-128.0, std::round((sub ? x - y : x + y) / sD + oD)));
              const double got = elementOf(out[0], i);
              if (std::fabs(got - want) > 1 && bad++ < 3) {
                ADD_FAILURE() << int(lv[i]) << ", " << int(rv[i]) << " gives "
                              << got << ", the real value " << want;
              }
            }
            EXPECT_EQ(bad, 0u);
          });
    }
  }
}

/// The code of real 0 in a kind of offset \p offset: the offset saturated
/// (0 for float).
double codeOfZero(EK kind, int32_t offset) {
  if (kind == F32) {
    return 0;
  }
  double lo, hi;
  rangeOf(kind, lo, hi);
  return std::min(hi, std::max(lo, double(offset)));
}

// A max pool takes a later element of a window that compares greater or
// equal, or any element while its maximum is a NaN, with and without the
// argmax: a NaN is passed over wherever the window holds a number (a NaN
// first in its window used to stay: NaN, 5 gave NaN where ONNX Runtime gives
// 5), a window of NaN alone gives its last NaN, and of equal maxima the last
// wins, +0 after -0 included (without the argmax the first did). A window
// wholly in the pads gives 0 (+0) for float and the code of 0 for int8, at
// position 0: the int8 argmax kernel of the CPU backend gave 0 whatever the
// offset, both backends wrapped an offset beyond the range, and the float
// forms gave NaN.
TEST(CPUEdgeValues, MaxPoolSkipsNaNAndTakesTheLastOfEqualMaxima) {
  const float nan = NAN, inf = INFINITY;
  struct Form {
    EK kind;
    int32_t offset;
    std::vector<std::vector<float>> windows;
  };
  const std::vector<std::vector<float>> floatWindows = {
      {1, 2, 3, 4},           {nan, 5, 1, 2},
      {5, nan, 3, nan},       {-inf, -inf, -inf, -inf},
      {nan, nan, nan, nan},   {-inf, nan, -inf, nan},
      {nan, -inf, -7, nan},   {-3, -3, nan, -3},
      {nan, 2, 2, nan},       {1, 2, 3, nan},
      {2, nan, 7, 1},         {-inf, 4, -inf, 4},
      {-inf, -inf, -2, -inf}, {nan, -inf, -inf, nan},
      {nan, nan, nan, 6},     {-0.0f, 0.0f, -1, -2},
      {0.0f, -0.0f, nan, -1}, {-0.0f, 0.0f, -0.0f, nan},
      {5, nan, 3, 1},
  };
  // Stored codes, most of them below the offsets, so that a pad taken for
  // an element would show.
  const std::vector<std::vector<float>> int8Windows = {
      {-128, -128, -128, -128}, {-20, -30, -20, -120},   {5, 5, -3, 5},
      {127, 0, 127, -1},        {-100, -90, -120, -128}, {3, 2, 1, 0},
      {-11, -12, -13, -14},     {-128, 127, -128, 127},
  };
  const Form forms[] = {
      {F32, 0, floatWindows}, {I8, -10, int8Windows},  {I8, 7, int8Windows},
      {I8, 200, int8Windows}, {I8, -300, int8Windows},
  };
  const dim_t k = 4;
  for (const Form &form : forms) {
    const dim_t count = dim_t(form.windows.size());
    // Nine channels: a whole vector of the CPU kernel and one channel more.
    // Each function pools once, so that the two forms of the kernel run.
    for (dim_t channels : {dim_t(1), dim_t(9)}) {
      for (bool saveArgmax : {true, false}) {
        SCOPED_TRACE(std::string(Type::getElementName(form.kind)) + " offset " +
                     std::to_string(form.offset) + ", " +
                     std::to_string(channels) + " channels" +
                     (saveArgmax ? ", with argmax" : ""));
        Module M;
        Function *F = M.createFunction("f");
        const std::vector<dim_t> dims = {1, 1, count * k, channels};
        Placeholder *x =
            form.kind == F32
                ? M.createPlaceholder(F32, dims, "x", false)
                : M.createPlaceholder(
                      M.uniqueType(form.kind, dims, 0.5f, form.offset), "x",
                      false);
        // A window of pads before the first window and after the last.
        MaxPoolNode *pool = F->createMaxPool("pool", x, {1, k}, {1, k},
                                             {0, k, 0, k}, I64I, NHWC);
        std::vector<Placeholder *> outputs = {
            F->createSave("max", pool->getResult())->getPlaceholder()};
        if (saveArgmax) {
          outputs.push_back(
              F->createSave("argmax", pool->getArgmax())->getPlaceholder());
        }
        PlaceholderBindings inputs;
        Tensor *X = inputs.allocate(x);
        // Channel c of window w holds window (w + c) of the list.
        auto windowOf = [&](dim_t w, dim_t c) -> const std::vector<float> & {
          return form.windows[(w + c) % count];
        };
        for (dim_t w = 0; w < count; ++w) {
          for (dim_t i = 0; i < k; ++i) {
            for (dim_t c = 0; c < channels; ++c) {
              setElement(*X, size_t((w * k + i) * channels + c),
                         windowOf(w, c)[i]);
            }
          }
        }
        for (Placeholder *PH : outputs) {
          inputs.allocate(PH);
        }
        onBothBackends(F, inputs, outputs, [&](const std::vector<Tensor> &out) {
          ASSERT_EQ(out[0].size(), size_t(count + 2) * channels);
          for (dim_t c = 0; c < channels; ++c) {
            for (dim_t o : {dim_t(0), count + 1}) {
              SCOPED_TRACE("pads, output " + std::to_string(o));
              const double got = elementOf(out[0], o * channels + c);
              EXPECT_EQ(got, codeOfZero(form.kind, form.offset));
              if (form.kind == F32) {
                EXPECT_FALSE(std::signbit(got)) << got;
              }
              if (saveArgmax) {
                EXPECT_EQ(elementOf(out[1], o * channels + c), 0);
              }
            }
          }
          for (dim_t w = 0; w < count; ++w) {
            for (dim_t c = 0; c < channels; ++c) {
              const std::vector<float> &v = windowOf(w, c);
              // A later element replaces when it compares greater or
              // equal, or when the maximum so far is a NaN.
              float want = v[0];
              size_t at = 0;
              for (size_t i = 1; i < v.size(); ++i) {
                if (v[i] >= want || std::isnan(want)) {
                  want = v[i];
                  at = i;
                }
              }
              SCOPED_TRACE("window " + ::testing::PrintToString(v));
              const size_t o = size_t(w + 1) * channels + c;
              const double got = elementOf(out[0], o);
              if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << got;
              } else {
                EXPECT_EQ(got, want);
                EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
              }
              if (saveArgmax) {
                EXPECT_EQ(elementOf(out[1], o),
                          double((w * k + at) * channels + c));
              }
            }
          }
        });
      }
    }
  }
}

// A 3 x 3 pool with stride 3 in ceil mode (pads 2 after) over a 4 x 4 input
// whose top windows start with NaN: the maximum of their numbers (they gave
// NaN, the first element), with and without argmax, in one channel, in nine
// (a whole 256-bit vector of the CPU kernel and one more lane) and in
// seventeen (the same at 512 bits), channels last and channels first
// between transposes as the ONNX importer makes it. The bottom left window
// passes over its later NaN; the last one holds only -inf.
TEST(CPUEdgeValues, MaxPoolOfWindowsThatStartWithNaN) {
  const float nan = NAN, inf = INFINITY;
  const float plane[4][4] = {{nan, 1, 2, nan},
                             {3, 4, 0, 5},
                             {1, 2, 3, 0},
                             {8, nan, 7, -inf}};
  // The maxima and their (h, w) positions, written out.
  const float want[2][2] = {{4, 5}, {8, -inf}};
  const dim_t at[2][2][2] = {{{1, 1}, {1, 3}}, {{3, 0}, {3, 3}}};
  for (bool nchw : {false, true}) {
    for (dim_t C : {dim_t(1), dim_t(9), dim_t(17)}) {
      for (bool saveArgmax : {false, true}) {
        SCOPED_TRACE(std::string(nchw ? "NCHW" : "NHWC") + ", " +
                     std::to_string(C) + " channels" +
                     (saveArgmax ? ", with argmax" : ""));
        // Element (h, w, c) of the input in its layout; the argmax is an
        // index into the NHWC input of the pool.
        auto inputIndex = [&](dim_t h, dim_t w, dim_t c) {
          return nchw ? size_t((c * 4 + h) * 4 + w)
                      : size_t((h * 4 + w) * C + c);
        };
        Module M;
        Function *F = M.createFunction("f");
        Placeholder *x =
            M.createPlaceholder(F32,
                                nchw ? std::vector<dim_t>{1, C, 4, 4}
                                     : std::vector<dim_t>{1, 4, 4, C},
                                "x", false);
        NodeValue in = x;
        if (nchw) {
          in = F->createTranspose("toNHWC", x, {0, 2, 3, 1});
        }
        MaxPoolNode *pool = F->createMaxPool("pool", in, {3, 3}, {3, 3},
                                             {0, 0, 2, 2}, I64I, NHWC);
        NodeValue result = pool->getResult();
        if (nchw) {
          result = F->createTranspose("toNCHW", result, {0, 3, 1, 2});
        }
        std::vector<Placeholder *> outputs = {
            F->createSave("max", result)->getPlaceholder()};
        if (saveArgmax) {
          outputs.push_back(
              F->createSave("argmax", pool->getArgmax())->getPlaceholder());
        }
        PlaceholderBindings inputs;
        Tensor *X = inputs.allocate(x);
        for (dim_t h = 0; h < 4; ++h) {
          for (dim_t w = 0; w < 4; ++w) {
            for (dim_t c = 0; c < C; ++c) {
              X->getHandle<float>().raw(inputIndex(h, w, c)) = plane[h][w];
            }
          }
        }
        for (Placeholder *PH : outputs) {
          inputs.allocate(PH);
        }
        onBothBackends(F, inputs, outputs, [&](const std::vector<Tensor> &out) {
          ASSERT_EQ(out[0].size(), size_t(4 * C));
          auto got = out[0].getHandle<float>();
          for (dim_t oh = 0; oh < 2; ++oh) {
            for (dim_t ow = 0; ow < 2; ++ow) {
              for (dim_t c = 0; c < C; ++c) {
                const size_t nhwcOut = size_t((oh * 2 + ow) * C + c);
                const size_t o = nchw ? size_t((c * 2 + oh) * 2 + ow) : nhwcOut;
                const float v = got.raw(o), expect = want[oh][ow];
                EXPECT_TRUE(std::isnan(expect) ? std::isnan(v) : v == expect)
                    << "output (" << oh << ", " << ow << ", " << c
                    << "): " << v;
                if (saveArgmax) {
                  const dim_t h = at[oh][ow][0], w = at[oh][ow][1];
                  EXPECT_EQ(out[1].getHandle<int64_t>().raw(nhwcOut),
                            int64_t((h * 4 + w) * C + c));
                }
              }
            }
          }
        });
      }
    }
  }
}

// A spectrogram against the transform computed from its definition: each
// window of WindowSize samples, WindowStride apart, times the window table,
// zero-padded to the power of two L at or above WindowSize; bins 0 to L / 2
// of its DFT (e^-i 2 pi k n / L), squared magnitude or magnitude. A window
// of one sample (L = 1, one bin: the squared windowed sample) did not
// compile: its fast-transform tables had no element. The window tables are
// replaced by values of the test, since the Hann window of one sample is 0.
// Window 1 is exact (one product, one square); longer windows within 1e-5
// of the largest bin.
TEST(CPUEdgeValues, AudioSpectrogramOfShortWindowsIsTheDFT) {
  struct Case {
    dim_t samples;
    int64_t window, stride;
    bool squared;
    const char *why;
  } cases[] = {
      {5, 1, 1, true, "window 1, every sample"},
      {7, 1, 2, false, "window 1, magnitude, every second sample"},
      {6, 1, 4, true, "window 1, the last samples unread"},
      {8, 2, 1, false, "window 2: L = 2, the FFT of one pair"},
      {9, 3, 2, true, "window 3: L = 4, one zero of padding"},
      {20, 5, 3, false, "window 5: L = 8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const dim_t W = dim_t((int64_t(c.samples) - c.window) / c.stride + 1);
    dim_t L = 1;
    while (L < dim_t(c.window)) {
      L *= 2;
    }
    const dim_t B = L / 2 + 1;
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(F32, {1, c.samples}, "x", false);
    AudioSpectrogramNode *spec =
        F->createAudioSpectrogram("spec", x, c.window, c.stride, c.squared);
    auto *window = llvm::cast<Constant>(spec->getWindow().getNode());
    std::vector<float> weights(size_t(c.window));
    for (size_t n = 0; n < weights.size(); ++n) {
      weights[n] = 0.75f - 0.125f * float(n);
      window->getPayloadMutable().getHandle<float>().raw(n) = weights[n];
    }
    auto *save = F->createSave("out", spec->getSpectrogram());
    ASSERT_TRUE(F->verify());
    PlaceholderBindings inputs;
    std::vector<float> xs(c.samples);
    for (dim_t i = 0; i < c.samples; ++i) {
      xs[i] = float(int(i * 7 % 11) - 5) * 0.37f;
    }
    setValues(inputs.allocate(x), xs);
    inputs.allocate(save->getPlaceholder());
    // The definition, in double over the float products of the frame.
    std::vector<double> want(size_t(W) * B);
    double largest = 0;
    for (dim_t w = 0; w < W; ++w) {
      for (dim_t k = 0; k < B; ++k) {
        double re = 0, im = 0;
        for (dim_t n = 0; n < dim_t(c.window); ++n) {
          const double f = double(xs[w * c.stride + n] * weights[n]);
          const double theta = 2 * M_PI * double(k * n) / double(L);
          re += f * std::cos(theta);
          im -= f * std::sin(theta);
        }
        const double p = re * re + im * im;
        want[w * B + k] = c.squared ? p : std::sqrt(p);
        largest = std::max(largest, want[w * B + k]);
      }
    }
    onBothBackends(
        F, inputs, {save->getPlaceholder()},
        [&](const std::vector<Tensor> &out) {
          ASSERT_EQ(out[0].dims(), llvm::ArrayRef<dim_t>({W, B}));
          auto got = out[0].getHandle<float>();
          for (size_t i = 0; i < want.size(); ++i) {
            if (c.window == 1) {
              const float v = xs[i * c.stride] * weights[0];
              EXPECT_EQ(got.raw(i), c.squared ? v * v : std::sqrt(v * v))
                  << "row " << i;
            } else {
              EXPECT_NEAR(got.raw(i), want[i], 1e-5 * largest)
                  << "element " << i;
            }
          }
        });
  }
}

// An int8 average pool gives the code of 0 for a window wholly in the pads,
// whether the pads count or not; a whole window gives its mean, rounded to
// nearest. No mean here is a half: the backends round halves differently
// (the CPU kernel the real mean, the interpreter the code).
TEST(CPUEdgeValues, Int8AveragePoolGivesTheCodeOfZeroInThePads) {
  const std::vector<std::vector<int>> windows = {
      {-128, -128, -128, -128}, {1, 2, 3, 5},         {-1, -2, -3, -5},
      {127, 127, 127, 126},     {-10, -10, -10, -10}, {0, 0, 0, 1},
  };
  const dim_t k = 4, count = dim_t(windows.size()), channels = 3;
  for (int32_t offset : {-10, 0, 7, 200, -300}) {
    for (bool includePads : {false, true}) {
      SCOPED_TRACE("offset " + std::to_string(offset) +
                   (includePads ? ", pads counted" : ""));
      Module M;
      Function *F = M.createFunction("f");
      Placeholder *x = M.createPlaceholder(
          M.uniqueType(I8, {1, 1, count * k, channels}, 0.5f, offset), "x",
          false);
      auto *save = F->createSave("out", F->createAvgPool("pool", x, {1, k},
                                                         {1, k}, {0, k, 0, k},
                                                         NHWC, includePads));
      PlaceholderBindings inputs;
      Tensor *X = inputs.allocate(x);
      for (dim_t w = 0; w < count; ++w) {
        for (dim_t i = 0; i < k; ++i) {
          for (dim_t c = 0; c < channels; ++c) {
            setElement(*X, size_t((w * k + i) * channels + c),
                       windows[(w + c) % count][i]);
          }
        }
      }
      inputs.allocate(save->getPlaceholder());
      onBothBackends(
          F, inputs, {save->getPlaceholder()},
          [&](const std::vector<Tensor> &out) {
            ASSERT_EQ(out[0].size(), size_t(count + 2) * channels);
            for (dim_t c = 0; c < channels; ++c) {
              EXPECT_EQ(elementOf(out[0], c), codeOfZero(I8, offset));
              EXPECT_EQ(elementOf(out[0], (count + 1) * channels + c),
                        codeOfZero(I8, offset));
              for (dim_t w = 0; w < count; ++w) {
                const std::vector<int> &v = windows[(w + c) % count];
                double sum = 0;
                for (int e : v) {
                  sum += double(e) - double(offset);
                }
                const double want = std::min(
                    127.0, std::max(-128.0, std::nearbyint(sum / double(k)) +
                                                double(offset)));
                EXPECT_EQ(elementOf(out[0], (w + 1) * channels + c), want)
                    << "window " << ::testing::PrintToString(v);
              }
            }
          });
    }
  }
}

//===----------------------------------------------------------------------===//
// Values at the edges of their kinds: bit patterns, signed zeros, bool
// bytes, accuracy and index kinds, on the CPU backend at both vector widths
// and on the interpreter
//===----------------------------------------------------------------------===//

/// The vector width the CPU backend builds for: the host default (256
/// bits) or a named AVX-512 target (512 bits).
enum class Width { Host256, Named512 };

#define SKIP_UNLESS_THE_HOST_RUNS(width)                                       \
  if ((width) == Width::Named512 && !tarq::test::hostRunsX86_64V4())          \
  GTEST_SKIP() << "code for 512-bit vectors needs AVX-512, which this host "  \
                  "lacks"

/// Optimizes a copy of \p F for the CPU backend at \p width (where
/// \p cpuToo) and for the interpreter (where \p interpreterToo), runs it
/// over \p inputs and passes the tensors of \p outputs to \p check.
void onBackendsAt(Width width, Function *F, const PlaceholderBindings &inputs,
                  const std::vector<Placeholder *> &outputs,
                  const std::function<void(const std::vector<Tensor> &)> &check,
                  bool interpreterToo = true, bool cpuToo = true) {
  CPUBackend cpu;
  if (width == Width::Named512) {
    // x86-64-v4's features alone, not the host's.
    cpu.getOptions().setTarget("x86_64-pc-linux-gnu");
    cpu.getOptions().setCPU("x86-64-v4");
    cpu.getOptions().getTargetFeatures().clear();
  }
  std::unique_ptr<Backend> interpreter(createBackend("Interpreter"));
  ASSERT_TRUE(interpreter);
  PlaceholderBindings bound = inputs.clone();
  for (Placeholder *PH : outputs) {
    if (!bound.get(PH)) {
      bound.allocate(PH)->zero();
    }
  }
  std::vector<Backend *> backends;
  if (cpuToo) {
    backends.push_back(&cpu);
  }
  if (interpreterToo) {
    backends.push_back(interpreter.get());
  }
  for (Backend *B : backends) {
    SCOPED_TRACE(B->getBackendName());
    Function *copy = F->clone(B->getBackendName());
    CompilationContext cctx;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(copy, *B, cctx), false));
    auto got = runOn(*B, copy, bound, outputs);
    ASSERT_TRUE(bool(got)) << ERR_TO_STRING(got.takeError(), false);
    check(*got);
  }
}

template <class Bits> Bits bitsAt(const Tensor &T, size_t i) {
  Bits b;
  std::memcpy(&b, T.getUnsafePtr() + i * sizeof(Bits), sizeof(Bits));
  return b;
}

/// Abs and Neg clear or flip the sign bit of a float and keep every other
/// bit: a signalling NaN stays signalling, a NaN keeps its payload. Over an
/// input bound at run time, and over a constant (which the compilers may
/// fold).
void expectSignBitsAlone(Width width) {
  const std::vector<uint32_t> bits = {
      0x7F800001u, 0xFF800001u, 0x7FA00000u, 0x7FC12345u, 0xFFFFFFFFu,
      0x7F800000u, 0xFF800000u, 0x00000000u, 0x80000000u, 0x00000001u,
      0x807FFFFFu, 0x3F800000u, 0xC0490FDBu, 0x7F7FFFFFu};
  for (bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "a constant" : "an input");
    Module M;
    Function *F = M.createFunction("f");
    PlaceholderBindings inputs;
    NodeValue x;
    if (constant) {
      Constant *c = M.createConstant(F32, {dim_t(bits.size())}, "x");
      std::memcpy(c->getPayloadMutable().getUnsafePtr(), bits.data(),
                  bits.size() * sizeof(uint32_t));
      x = c->getOutput();
    } else {
      Placeholder *p =
          M.createPlaceholder(F32, {dim_t(bits.size())}, "x", false);
      std::memcpy(inputs.allocate(p)->getUnsafePtr(), bits.data(),
                  bits.size() * sizeof(uint32_t));
      x = p->getOutput();
    }
    auto *abs = F->createSave("abs", F->createAbs("a", x));
    auto *neg = F->createSave("neg", F->createNeg("n", x));
    onBackendsAt(
        width, F, inputs, {abs->getPlaceholder(), neg->getPlaceholder()},
        [&](const std::vector<Tensor> &out) {
          for (size_t i = 0; i < bits.size(); ++i) {
            EXPECT_EQ(bitsAt<uint32_t>(out[0], i), bits[i] & 0x7FFFFFFFu)
                << "abs of " << std::hex << bits[i];
            EXPECT_EQ(bitsAt<uint32_t>(out[1], i), bits[i] ^ 0x80000000u)
                << "neg of " << std::hex << bits[i];
          }
        });
  }
}

TEST(CPUSignBits, AbsAndNegChangeTheSignBitAlone) {
  expectSignBitsAlone(Width::Host256);
}

TEST(CPUSignBits, AbsAndNegChangeTheSignBitAloneWith512BitVectors) {
  SKIP_UNLESS_THE_HOST_RUNS(Width::Named512);
  expectSignBitsAlone(Width::Named512);
}

/// Sums as the loaders build them: ONNX's Sum of three inputs is a
/// reduce-add over a stack of them; ReduceSum a reduce-add over its axes.
/// An IEEE sum is -0 exactly when every addend is -0 (then on every
/// backend, in any order of the additions, vectorized or not), and +0 when
/// zeros of both signs or x and -x meet.
void expectSignedZeroSums(Width width, EK kind) {
  struct Case {
    const char *what;
    std::vector<dim_t> dims;
    unsigned axis;
    /// The addends of each sum: the first dims[axis] of the pattern (which
    /// holds at least as many), the same along the other axes.
    std::vector<double> pattern;
    double want;
  };
  const double n0 = -0.0;
  const std::vector<double> negZeros(200, n0);
  const Case cases[] = {
      {"three -0 stacked, as ONNX Sum", {3, 5}, 0, negZeros, n0},
      {"a long run of -0 along the last axis", {2, 200}, 1, negZeros, n0},
      {"-0 along a middle axis", {3, 64, 5}, 1, negZeros, n0},
      {"-0 and +0", {3, 17}, 0, {n0, 0.0, n0}, 0.0},
      {"x and -x", {33, 2}, 1, {1.5, -1.5}, 0.0},
      {"-0 then a number", {3, 9}, 0, {n0, n0, 2.0}, 2.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(kind, c.dims, "x", false);
    auto *save =
        F->createSave("out", F->createBatchedReduceAdd("sum", x, {c.axis}));
    PlaceholderBindings inputs;
    Tensor *X = inputs.allocate(x);
    // Element i's position along the axis.
    dim_t inner = 1;
    for (size_t d = c.axis + 1; d < c.dims.size(); ++d) {
      inner *= c.dims[d];
    }
    for (size_t i = 0; i < X->size(); ++i) {
      const double v = c.pattern[(i / inner) % c.dims[c.axis]];
      if (kind == F32) {
        X->getHandle<float>().raw(i) = float(v);
      } else if (kind == EK::Float16Ty) {
        X->getHandle<float16>().raw(i) = float16(float(v));
      } else {
        X->getHandle<bfloat16>().raw(i) = bfloat16(float(v));
      }
    }
    // The CPU backend has no half-precision kernels.
    onBackendsAt(width, F, inputs, {save->getPlaceholder()},
                 [&](const std::vector<Tensor> &out) {
                   for (size_t i = 0; i < out[0].size(); ++i) {
                     const double got =
                         kind == F32 ? double(out[0].getHandle<float>().raw(i))
                         : kind == EK::Float16Ty
                             ? double(float(out[0].getHandle<float16>().raw(i)))
                             : double(
                                   float(out[0].getHandle<bfloat16>().raw(i)));
                     ASSERT_EQ(got, c.want) << "element " << i;
                     ASSERT_EQ(std::signbit(got), std::signbit(c.want))
                         << "element " << i;
                   }
                 },
                 /*interpreterToo=*/true, /*cpuToo=*/kind == F32);
  }
}

TEST(CPUSignedZeros, SumsOfNegativeZerosAreNegativeZero) {
  expectSignedZeroSums(Width::Host256, F32);
}

TEST(CPUSignedZeros, HalfSumsOfNegativeZerosAreNegativeZeroOnTheInterpreter) {
  expectSignedZeroSums(Width::Host256, EK::Float16Ty);
  expectSignedZeroSums(Width::Host256, EK::BFloat16Ty);
}

TEST(CPUSignedZeros, SumsOfNegativeZerosAreNegativeZeroWith512BitVectors) {
  SKIP_UNLESS_THE_HOST_RUNS(Width::Named512);
  expectSignedZeroSums(Width::Named512, F32);
}

/// Bool tensors a caller binds may hold bytes other than 0 and 1: every
/// operation that reads a bool takes any non-zero byte for true, and the
/// logical ones give 0 or 1.
void expectBoolBytesAsTruth(Width width) {
  const uint8_t bytes[] = {0, 1, 2, 3, 127, 128, 254, 255};
  const dim_t n = dim_t(std::size(bytes) * std::size(bytes));
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *a = M.createPlaceholder(BOOL, {n}, "a", false);
  Placeholder *b = M.createPlaceholder(BOOL, {n}, "b", false);
  Placeholder *x = M.createPlaceholder(F32, {n}, "x", false);
  Placeholder *y = M.createPlaceholder(F32, {n}, "y", false);
  std::vector<Placeholder *> outs = {
      F->createSave("not", F->createNot("not", a))->getPlaceholder(),
      F->createSave("and", F->createAnd("and", a, b))->getPlaceholder(),
      F->createSave("or", F->createOr("or", a, b))->getPlaceholder(),
      F->createSave("xor", F->createXor("xor", a, b))->getPlaceholder(),
      F->createSave("select", F->createSelect("select", a, x, y))
          ->getPlaceholder(),
      F->createSave("float", F->createConvertTo("float", a, F32))
          ->getPlaceholder(),
      F->createSave("index32", F->createConvertTo("index32", a, I32I))
          ->getPlaceholder(),
      F->createSave("index64", F->createConvertTo("index64", a, I64I))
          ->getPlaceholder()};
  PlaceholderBindings inputs;
  // Allocated first: an allocation may move the tensors bound before it.
  for (Placeholder *PH : {a, b, x, y}) {
    inputs.allocate(PH);
  }
  uint8_t *A = reinterpret_cast<uint8_t *>(inputs.get(a)->getUnsafePtr());
  uint8_t *Bb = reinterpret_cast<uint8_t *>(inputs.get(b)->getUnsafePtr());
  auto X = inputs.get(x)->getHandle<float>();
  auto Y = inputs.get(y)->getHandle<float>();
  for (dim_t i = 0; i < n; ++i) {
    A[i] = bytes[i / std::size(bytes)];
    Bb[i] = bytes[i % std::size(bytes)];
    X.raw(i) = float(i) + 0.5f;
    Y.raw(i) = -float(i);
  }
  onBackendsAt(width, F, inputs, outs, [&](const std::vector<Tensor> &out) {
    for (dim_t i = 0; i < n; ++i) {
      const bool p = A[i] != 0, q = Bb[i] != 0;
      SCOPED_TRACE("bytes " + std::to_string(A[i]) + ", " +
                   std::to_string(Bb[i]));
      EXPECT_EQ(bitsAt<uint8_t>(out[0], i), uint8_t(!p)) << "not";
      EXPECT_EQ(bitsAt<uint8_t>(out[1], i), uint8_t(p && q)) << "and";
      EXPECT_EQ(bitsAt<uint8_t>(out[2], i), uint8_t(p || q)) << "or";
      EXPECT_EQ(bitsAt<uint8_t>(out[3], i), uint8_t(p != q)) << "xor";
      EXPECT_EQ(elementOf(out[4], i), p ? X.raw(i) : Y.raw(i)) << "select";
      EXPECT_EQ(elementOf(out[5], i), p ? 1.0 : 0.0) << "to float";
      EXPECT_EQ(elementOf(out[6], i), p ? 1.0 : 0.0) << "to index32";
      EXPECT_EQ(elementOf(out[7], i), p ? 1.0 : 0.0) << "to index64";
    }
  });
}

TEST(CPUBoolBytes, AnyNonZeroByteIsTrue) {
  expectBoolBytesAsTruth(Width::Host256);
}

TEST(CPUBoolBytes, AnyNonZeroByteIsTrueWith512BitVectors) {
  SKIP_UNLESS_THE_HOST_RUNS(Width::Named512);
  expectBoolBytesAsTruth(Width::Named512);
}

/// An element function of the CPU backend, its exact value in double and
/// its bound: ulps units in the last place of the result, and beside them
/// xDenormals times |x| smallest denormals (the error of a factor that
/// rounds to a denormal, multiplied by x).
struct ElementMath {
  const char *name;
  std::function<NodeValue(Function *, NodeValue)> make;
  double (*exact)(double);
  double ulps;
  double xDenormals = 0;
};

/// Each function of \p fns is accurate relative to its result over the
/// whole float range: every 4093rd bit pattern (about a million floats of
/// every binade and both signs) and the edges of the kernels' formulas and
/// bounds, against the functions in double. Within the function's units in
/// the last place of the result; below the normal range in units of the
/// smallest denormal. An infinity, and without xDenormals a 0, only where
/// the correctly rounded result is one; NaN where the exact one is.
void expectAccurateElementMath(Width width,
                               const std::vector<ElementMath> &fns) {
  std::vector<float> xs = {
      0.0f, 1e-6f, 1e-8f, 1e-30f, 1e-45f, 1e-38f, 0.5f, 1.0f,
      // tanh: where e^-2|x| = 2^n e^r first takes n = -1 (|x| = ln 2 / 4),
      // where it took two formulas, and from 43 on e^-2|x| is bounded
      0.17328680f, 0.17328679f, 0.17328681f, 0.625f, 0.62499994f, 0.62500006f,
      42.99999f, 43.0f, 43.00001f, 9.0f, 20.0f,
      // sigmoid of the negative ones and exp: the smallest normal result,
      // denormals, the smallest denormal and the largest input rounding to
      // 0, the bound below which the result is 0
      15.0f, 17.0f, 30.0f, 87.0f, 87.3365478515625f, 87.33655f, 88.72284f,
      100.0f, 103.27893f, 103.2789306640625f, 103.97207641601562f,
      103.972084045410156f, 104.0f, 104.00001f, 200.0f,
      // exp: the last finite result, the first infinite one, the bound above
      // which it is +inf; where 2^n reaches 2^128
      88.72283172607421875f, 88.7228393554688f, 88.3762626647949f, 89.0f,
      89.00001f,
      // erf: the seam of its two pieces and where it is 1
      0.84f, 0.83999997f, 3.9999998f, 4.0f, 4.0000005f, 1e30f, 3.4028235e38f,
      INFINITY, NAN};
  const size_t edges = xs.size();
  for (size_t i = 0; i < edges; ++i) {
    xs.push_back(-xs[i]);
  }
  for (uint64_t b = 0; b < (uint64_t(1) << 32); b += 4093) {
    uint32_t bits = uint32_t(b);
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    xs.push_back(v);
  }
  const dim_t n = dim_t(xs.size());
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(F32, {n}, "x", false);
  std::vector<Placeholder *> outs;
  for (const ElementMath &fn : fns) {
    outs.push_back(F->createSave(fn.name, fn.make(F, x))->getPlaceholder());
  }
  PlaceholderBindings inputs;
  std::copy(xs.begin(), xs.end(),
            reinterpret_cast<float *>(inputs.allocate(x)->getUnsafePtr()));
  // Units in the last place of the float nearest to v.
  auto ulpOf = [](double v) {
    int e = 0;
    std::frexp(v, &e);
    return std::max(std::ldexp(1.0, e - 24), std::ldexp(1.0, -149));
  };
  onBackendsAt(
      width, F, inputs, outs,
      [&](const std::vector<Tensor> &out) {
        for (size_t f = 0; f < fns.size(); ++f) {
          double worst = 0;
          for (dim_t i = 0; i < n; ++i) {
            const double v = xs[i];
            const double want = fns[f].exact(v);
            const float got = out[f].getHandle<float>().raw(i);
            if (std::isnan(want)) {
              EXPECT_TRUE(std::isnan(got)) << fns[f].name << " of " << xs[i];
              continue;
            }
            if (std::isinf(got) || std::isinf(float(want)) ||
                (fns[f].xDenormals == 0 && (got == 0 || float(want) == 0))) {
              EXPECT_EQ(got, float(want))
                  << fns[f].name << " of " << xs[i] << ", exactly " << want;
              continue;
            }
            const double slack =
                fns[f].xDenormals * std::fabs(v) * std::ldexp(1.0, -149);
            const double ulps =
                std::max(0.0, std::fabs(got - want) - slack) / ulpOf(want);
            worst = std::max(worst, ulps);
            EXPECT_LE(ulps, fns[f].ulps)
                << fns[f].name << " of " << xs[i] << " is " << got
                << ", exactly " << want;
          }
          ::testing::Test::RecordProperty(
              std::string(fns[f].name) + "_worst_ulps", std::to_string(worst));
        }
      },
      /*interpreterToo=*/false);
}

/// Sigmoid and Tanh within 3 units in the last place of the result (sigmoid
/// of -88 to -104 is a denormal); the infinities give 0, 1 and +-1. SiLU,
/// x * Sigmoid(x) as networks write it and as one element loop computes it,
/// within 4, and beside them where the sigmoid is a denormal one smallest
/// denormal of it times |x|; x * Sigmoid(x) of -inf is NaN (-inf * 0).
void expectAccurateLogistics(Width width) {
  expectAccurateElementMath(
      width,
      {{"sigmoid",
        [](Function *F, NodeValue x) { return F->createSigmoid("s", x); },
        [](double v) { return 1.0 / (1.0 + std::exp(-v)); }, 3.0},
       {"tanh", [](Function *F, NodeValue x) { return F->createTanh("t", x); },
        [](double v) { return std::tanh(v); }, 3.0},
       {"silu",
        [](Function *F, NodeValue x) {
          return F->createMul("m", x, F->createSigmoid("s", x));
        },
        [](double v) { return v * (1.0 / (1.0 + std::exp(-v))); }, 4.0, 1.0}});
}

TEST(CPULogistics, SigmoidTanhAndSiLUAreAccurateRelativeToTheirResult) {
  expectAccurateLogistics(Width::Host256);
}

TEST(CPULogistics,
     SigmoidTanhAndSiLUAreAccurateRelativeToTheirResultWith512BitVectors) {
  SKIP_UNLESS_THE_HOST_RUNS(Width::Named512);
  expectAccurateLogistics(Width::Named512);
}

/// Exp within 2 and Erf within 3 units in the last place of the result,
/// e^x of the denormal results and the bounds of the finite ones included.
void expectAccurateExpAndErf(Width width) {
  expectAccurateElementMath(
      width,
      {{"exp", [](Function *F, NodeValue x) { return F->createExp("e", x); },
        [](double v) { return std::exp(v); }, 2.0},
       {"erf", [](Function *F, NodeValue x) { return F->createErf("e", x); },
        [](double v) { return std::erf(v); }, 3.0}});
}

TEST(CPUElementMath, ExpAndErfAreAccurateRelativeToTheirResult) {
  expectAccurateExpAndErf(Width::Host256);
}

TEST(CPUElementMath,
     ExpAndErfAreAccurateRelativeToTheirResultWith512BitVectors) {
  SKIP_UNLESS_THE_HOST_RUNS(Width::Named512);
  expectAccurateExpAndErf(Width::Named512);
}

/// SpaceToDepth of the index kinds moves whole elements: output (n, h, w,
/// (dh * b + dw) * C + c) is input (n, h * b + dh, w * b + dw, c), values
/// beyond 32 bits for index64.
void expectIndexSpaceToDepth(Width width) {
  const dim_t N = 2, H = 4, W = 6, C = 3, b = 2;
  for (EK kind : {I32I, I64I}) {
    SCOPED_TRACE(Type::getElementName(kind).str());
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *x = M.createPlaceholder(kind, {N, H, W, C}, "x", false);
    auto *save = F->createSave("out", F->createSpaceToDepth("s", x, b));
    PlaceholderBindings inputs;
    Tensor *X = inputs.allocate(x);
    auto value = [&](size_t i) {
      const int64_t v = int64_t(i) * 7 - 50;
      return kind == I64I ? v * 1000000007 : v;
    };
    for (size_t i = 0; i < X->size(); ++i) {
      if (kind == I32I) {
        X->getHandle<int32_t>().raw(i) = int32_t(value(i));
      } else {
        X->getHandle<int64_t>().raw(i) = value(i);
      }
    }
    onBackendsAt(width, F, inputs, {save->getPlaceholder()},
                 [&](const std::vector<Tensor> &out) {
                   ASSERT_EQ(out[0].dims(),
                             llvm::ArrayRef<dim_t>({N, H / b, W / b, C * b * b}));
                   size_t o = 0;
                   for (dim_t n = 0; n < N; ++n)
                     for (dim_t h = 0; h < H / b; ++h)
                       for (dim_t w = 0; w < W / b; ++w)
                         for (dim_t oc = 0; oc < C * b * b; ++oc, ++o) {
                           const dim_t q = oc / C, c = oc % C;
                           const size_t i =
                               ((n * H + h * b + q / b) * W + w * b + q % b) *
                                   C +
                               c;
                           const int64_t got =
                               kind == I32I ? out[0].getHandle<int32_t>().raw(o)
                                            : out[0].getHandle<int64_t>().raw(o);
                           ASSERT_EQ(got, value(i)) << "output " << o;
                         }
                 });
  }
}

TEST(CPUIndexSpaceToDepth, MovesWholeElements) {
  expectIndexSpaceToDepth(Width::Host256);
}

TEST(CPUIndexSpaceToDepth, MovesWholeElementsWith512BitVectors) {
  SKIP_UNLESS_THE_HOST_RUNS(Width::Named512);
  expectIndexSpaceToDepth(Width::Named512);
}

} // namespace
