// The CPU backend's supported-operations answer against what it compiles:
// one small graph per node kind, built for every combination of element
// kinds its row ranges over; each combination the backend admits (and
// that verifies) must compile, run, and give the interpreter's results:
// bit for bit for integer, index and boolean results, within one stored
// step for quantized ones (the two backends requantize with different
// roundings), and within 1e-4 of max(|interpreter|, 1) for float ones (the
// kernel library reassociates and contracts its sums). A second test
// enumerates the admitted kinds of every node kind and asks for a row.

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"

#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

using EK = ElemKind;
// Short names for the element kinds keep the tables below readable. UI8F counts as a quantized
// kind for isQuantizedElemKind, yet its rows carry a scale and offset of their own, so expectSame
// treats it apart from the other quantized kinds.
constexpr EK F32 = EK::FloatTy, I8 = EK::Int8QTy, UI8 = EK::UInt8QTy,
             I16 = EK::Int16QTy, I32 = EK::Int32QTy, I32I = EK::Int32ITy,
             I64I = EK::Int64ITy, BOOL = EK::BoolTy, UI8F = EK::UInt8FusedQTy;

/// Every element kind the backend's tables name.
const std::vector<EK> kTableKinds = {F32,  I8,   UI8,  I16, I32,
                                     I32I, I64I, BOOL, UI8F};
// Operands that hold indices range over these two kinds instead of the nine of kTableKinds, so a
// row with a data slot and an index slot has 9 x 2 = 18 combinations rather than 81.
const std::vector<EK> kIndexKinds = {I32I, I64I};

/// How an input's elements are made: pseudo-random in [lo, hi] (whole
/// numbers for the integer kinds, stored values for the quantized ones),
/// or the given values.
struct Fill {
  // The default range doubles as a marker: for kinds other than float, fillTensor takes exactly -1
  // and 1 to mean that no range was given and puts in a wider one. A builder that wants whole
  // numbers from -1 to 1 has to list them in values.
  double lo = -1, hi = 1;
  // When this is not empty it wins over lo and hi, and it is repeated from the start if the tensor
  // has more elements than the list.
  std::vector<double> values;
  /// Whole numbers are never 0 (integer kinds) or the offset (quantized).
  bool nonZero = false;
};

/// Quantization parameters of the inputs and results of each kind.
float scaleOf(EK k) {
  // Together with offsetOf this decides which real numbers the default fills stand for. The int8
  // range -40 to 40 with scale 0.05 and offset 3 covers (-40 - 3) x 0.05 = -2.15 up to 1.85, and
  // the uint8 range 60 to 180 around offset 120 covers -3 to 3.
  switch (k) {
  case I8:
  case UI8:
    return 0.05f;
  case I16:
    return 0.001f;
  default:
    return 0.0005f;
  }
}
// The offsets of the three narrow kinds differ from zero, so a kernel that left the offset out of
// its arithmetic would give other results. Fill::nonZero relies on the same function to know which
// stored value means real zero.
int32_t offsetOf(EK k) {
  switch (k) {
  case I8:
    return 3;
  case UI8:
    return 120;
  case I16:
    return -5;
  default:
    return 0;
  }
}

/// The graph of one combination, built in a module of its own.
class Ctx {
public:
  // Holds the module by reference and the function by pointer, so it must not outlive the Built
  // they belong to. build() copies fills and unchecked out before this object goes away.
  Ctx(Module &M, Function *F, std::vector<EK> kinds)
      : M(M), F(F), kinds_(std::move(kinds)) {}

  // The kind chosen for slot i of the row in the current combination. The index is not checked, so
  // a builder may use only slots that its OpRow declares.
  EK k(unsigned i) const { return kinds_[i]; }

  // One kind maps to one set of quantization parameters, so two operands made here with the same
  // kind and shape have equal types, which element-wise nodes depend on.
  TypeRef T(EK kind, llvm::ArrayRef<dim_t> dims) {
    return isQuantizedElemKind(kind)
               ? M.uniqueType(kind, dims, scaleOf(kind), offsetOf(kind))
               : M.uniqueType(kind, dims);
  }
  // For results whose range does not suit the standard scale and offset of their kind, such as the
  // softmax and tanh outputs below.
  TypeRef Tq(EK kind, llvm::ArrayRef<dim_t> dims, float scale,
             int32_t offset) {
    return M.uniqueType(kind, dims, scale, offset);
  }

  // Names run in0, in1 and so on, from the number of fills recorded so far. C++ leaves the order
  // of several in() calls inside one argument list open, so which operand becomes in0 can depend
  // on the compiler. Both backends' graphs come from the same compiled builder, and their inputs
  // are matched by name.
  Placeholder *in(EK kind, llvm::ArrayRef<dim_t> dims, Fill fill = Fill()) {
    Placeholder *P = M.createPlaceholder(
        T(kind, dims), "in" + std::to_string(fills.size()), false);
    // The key is read back from the placeholder instead of reusing the requested string, because
    // runOn looks the fill up by the name the placeholder really has.
    fills[P->getName().str()] = std::move(fill);
    return P;
  }
  /// Indices in [0, bound).
  Placeholder *indices(EK kind, llvm::ArrayRef<dim_t> dims, int64_t bound) {
    // The range of a Fill includes both ends, hence bound - 1: for bound 5 the indices are 0 to 4.
    // Since lo is 0, the pair can't be mistaken for the default range of -1 to 1.
    Fill f;
    f.lo = 0;
    f.hi = double(bound - 1);
    return in(kind, dims, f);
  }
  Placeholder *values(EK kind, llvm::ArrayRef<dim_t> dims,
                      std::vector<double> v) {
    // For operands whose contents must fit together, such as lengths that have to add up to the
    // number of indices.
    Fill f;
    f.values = std::move(v);
    return in(kind, dims, f);
  }
  Constant *constant(EK kind, llvm::ArrayRef<dim_t> dims, Fill fill = Fill()) {
    // A constant has its contents while the graph is being built, so it is filled here and not
    // through fills. The seed is its name, so a second build of the same row gets the same numbers
    // and both backends see equal weights.
    Constant *C = M.createConstant(T(kind, dims), "c");
    fillTensor(C->getPayloadMutable(), fill, C->getName());
    return C;
  }
  // The save node brings its own placeholder, which runOn reads back after execution. A node with
  // several results needs one call per result that is to be compared.
  void out(NodeValue v) { F->createSave("out", v); }
  /// Results whose contents the node does not define.
  void skipCompare(NodeValue v) {
    // The save still gives the node a user, so it stays in the graph and has to compile and run.
    // Recording the placeholder's name makes runOn leave it out of the results.
    SaveNode *S = F->createSave("unchecked", v);
    unchecked.insert(S->getPlaceholder()->getName().str());
  }

  // Static because runOn fills the bound tensors after the Ctx of the build is gone.
  static void fillTensor(Tensor &T, const Fill &f, llvm::StringRef seedName);

  Module &M;
  Function *F;
  // Keyed by placeholder name. Builders may also write to it directly for placeholders that a
  // create function made by itself, as the QuantizationProfile row does.
  std::map<std::string, Fill> fills;
  std::set<std::string> unchecked;

private:
  std::vector<EK> kinds_;
};

/// A value in [lo, hi] from the name and position: the same on every build.
double pseudoRandom(llvm::StringRef name, size_t i, double lo, double hi) {
  // A plain xor-and-multiply hash in unsigned 64-bit arithmetic, where overflow wraps by
  // definition. It keeps no state between calls, so the value depends on the name and position
  // alone and not on the order in which tensors are filled.
  uint64_t s = 1469598103934665603ull;
  for (char ch : name) {
    s = (s ^ uint8_t(ch)) * 1099511628211ull;
  }
  // The position is mixed in after the name, so tensors with different names get different
  // sequences. Position 0 adds nothing here, and the shifts and multiplication below spread the
  // change of one position over the whole word.
  s ^= uint64_t(i) * 0x9E3779B97F4A7C15ull;
  s ^= s >> 29;
  s *= 0xBF58476D1CE4E5B9ull;
  s ^= s >> 32;
  // The remainder runs from 0 to 1000002 and is divided by 1000002, so both ends can be reached:
  // with lo 0 and hi 4, remainder 0 gives 0 and remainder 1000002 gives 4. The result does not go
  // past hi, which index inputs depend on.
  return lo + (hi - lo) * double(s % 1000003) / 1000002.0;
}

void Ctx::fillTensor(Tensor &T, const Fill &f, llvm::StringRef seedName) {
  const EK kind = T.getElementType();
  // Everything but float is rounded to a whole number before it is stored, booleans included.
  const bool whole = kind != F32;
  double lo = f.lo, hi = f.hi;
  // A range that differs from the default is kept as it stands. ConvertTo, for example, asks for
  // -3 to 3 and gets that for integer kinds too.
  if (whole && f.values.empty() && lo == -1 && hi == 1) {
    // Defaults of the integer kinds.
    lo = kind == BOOL ? 0 : (kind == UI8 || kind == UI8F ? 60 : -40);
    hi = kind == BOOL ? 1 : (kind == UI8 || kind == UI8F ? 180 : 40);
  }
  // Counts the elements from the storage size. expectSame uses the same formula, so the part that
  // gets filled is also the part that gets compared.
  const size_t n = T.getType().getSizeInBytes() / T.getType().getElementSize();
  for (size_t i = 0; i < n; ++i) {
    double v = f.values.empty() ? pseudoRandom(seedName, i, lo, hi)
                                : f.values.at(i % f.values.size());
    if (whole) {
      v = std::round(v);
      // Real zero is stored as the offset in a quantized tensor. With nonZero set, an int8 value
      // that rounds to 3 becomes 4, and an integer 0 becomes 1, so it can serve as a divisor.
      const double zero = isQuantizedElemKind(kind) ? offsetOf(kind) : 0;
      if (f.nonZero && v == zero) {
        v = zero + 1;
      }
    }
    switch (kind) {
    case F32:
      T.getHandle<float>().raw(i) = float(v);
      break;
    case I8:
      T.getHandle<int8_t>().raw(i) = int8_t(v);
      break;
    case UI8:
    case UI8F:
      // One cast on the raw storage serves both byte kinds, plain and fused, and the 32-bit case
      // below does the same for its quantized and index kinds.
      reinterpret_cast<uint8_t *>(T.getUnsafePtr())[i] = uint8_t(v);
      break;
    case I16:
      T.getHandle<int16_t>().raw(i) = int16_t(v);
      break;
    case I32:
    case I32I:
      reinterpret_cast<int32_t *>(T.getUnsafePtr())[i] = int32_t(v);
      break;
    case I64I:
      T.getHandle<int64_t>().raw(i) = int64_t(v);
      break;
    case BOOL:
      T.getHandle<bool>().raw(i) = v != 0;
      break;
    default:
      // FAIL records the failure and returns from this function, which is why the function must
      // return void. The caller goes on with a tensor that is not completely filled, but the test
      // is already marked as failed.
      FAIL() << "no fill for " << T.getType().toString();
    }
  }
}

// One line of the test table. The main test runs the builder over the combinations of slots, and
// the table test uses kind to know which node kinds are covered.
struct OpRow {
  // Becomes the last part of the test name, so it has to be unique among the rows and made of
  // letters, digits or underscores, as gtest requires. Several rows may share a kind, as Gather
  // and GatherBatch do.
  const char *name;
  // The kind of the node under test as the builder creates it, before any optimization. build()
  // searches the fresh graph for it, so a builder that makes no such node has its combination
  // skipped.
  Kinded::Kind kind;
  /// The element kinds each slot of the builder ranges over.
  std::vector<std::vector<EK>> slots;
  // Called several times per combination, each time with a new module, so it must give the same
  // graph, names and contents for the same kinds.
  std::function<void(Ctx &)> build;
  /// The difference allowed in an integer result, and in a quantized one
  /// (in stored steps), where the two backends' arithmetic differs.
  double intTol = 0;
  // One stored step is 0.05 in real terms for int8 but 0.001 for int16. The limit applies to the
  // stored numbers, not to the real values they stand for.
  double quantTol = 1;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failing
// test would show the raw bytes of the struct.
void PrintTo(const OpRow &r, std::ostream *os) { *os << r.name; }

/// One combination built, compiled for a backend and run.
struct Built {
  // Owns the graph: F and node point into it and are valid as long as this object lives.
  // Optimization may replace or remove nodes, so node is meant for a build that has not been
  // optimized.
  Module M;
  Function *F{nullptr};
  std::map<std::string, Fill> fills;
  std::set<std::string> unchecked;
  Node *node{nullptr};
};

// Builds from scratch on each call because optimizing changes the function in place. The CPU run,
// the interpreter run and the support question therefore have a graph each, and equal names make
// their contents equal.
std::unique_ptr<Built> build(const OpRow &row, const std::vector<EK> &kinds) {
  auto b = std::make_unique<Built>();
  b->F = b->M.createFunction("main");
  Ctx c(b->M, b->F, kinds);
  row.build(c);
  b->fills = c.fills;
  b->unchecked = c.unchecked;
  // Takes the first node of the wanted kind. The pointer stays null if there is none, and the test
  // then passes over the combination.
  for (Node &N : b->F->getNodes()) {
    if (N.getKind() == row.kind) {
      b->node = &N;
      break;
    }
  }
  return b;
}

/// The contents of every placeholder after one run, by name.
Expected<std::map<std::string, Tensor>> runOn(const OpRow &row,
                                              const std::vector<EK> &kinds,
                                              const std::string &backend) {
  // A new graph for this backend alone, since lowering and rewriting for one backend would leave
  // it in a form the other may not take.
  auto b = build(row, kinds);
  std::unique_ptr<Backend> B = createBackend(backend);
  CompilationContext cctx;
  // The kinds under test are the ones the graph was built with.
  cctx.optimizationOptions.enableIndexTypeDemotion = false;
  // Errors go back to the caller instead of being asserted here, so the test reports them together
  // with the kinds of the combination.
  RETURN_IF_ERR(optimizeFunction(b->F, *B, cctx));
  std::unique_ptr<CompiledFunction> fn;
  ASSIGN_VALUE_OR_RETURN_ERR(fn, B->compile(b->F, cctx.backendOptions));
  auto bindings = std::make_unique<PlaceholderBindings>();
  for (Placeholder *PH : b->M.getPlaceholders()) {
    // Inputs and outputs are allocated and filled alike. An output has no recorded fill and gets
    // default data seeded by its name, so both backends start from the same contents, and a result
    // that one of them leaves unwritten still holds that data at the comparison.
    Tensor *T = bindings->allocate(PH);
    auto it = b->fills.find(PH->getName().str());
    Ctx::fillTensor(*T, it != b->fills.end() ? it->second : Fill(),
                    PH->getName());
  }
  // The context takes over the bindings, so the local pointer is empty from here on and results
  // are read through the context.
  ExecutionContext context(std::move(bindings));
  RETURN_IF_ERR(fn->execute(&context));
  std::map<std::string, Tensor> results;
  for (Placeholder *PH : b->M.getPlaceholders()) {
    if (!b->unchecked.count(PH->getName().str())) {
      // The tensors belong to the context, which ends with this function, hence the clone. Inputs
      // are collected as well as outputs, so a backend that overwrites one of its inputs shows up
      // as a difference.
      results[PH->getName().str()] =
          context.getPlaceholderBindings()->get(PH)->clone();
    }
  }
  return results;
}

// Gives the stored number, not the real value of a quantized element, so differences come out in
// stored steps. A double holds whole numbers exactly up to 2^53, and larger int64 values would
// lose their low digits in the comparison.
double valueAt(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case F32:
    return T.getHandle<float>().raw(i);
  case I8:
    return T.getHandle<int8_t>().raw(i);
  case UI8:
  case UI8F:
    return reinterpret_cast<const uint8_t *>(T.getUnsafePtr())[i];
  case I16:
    return T.getHandle<int16_t>().raw(i);
  case I32:
  case I32I:
    return reinterpret_cast<const int32_t *>(T.getUnsafePtr())[i];
  case I64I:
    return double(T.getHandle<int64_t>().raw(i));
  case BOOL:
    return T.getHandle<bool>().raw(i);
  default:
    // ADD_FAILURE is used because FAIL contains a bare return and can't stand in a function that
    // returns a value.
    ADD_FAILURE() << "unexpected " << T.getType().toString();
    return 0;
  }
}

// got comes from the CPU and want from the interpreter, which sets the standard. A failing
// assertion leaves this function at the first wrong element, and the caller goes on with the next
// placeholder.
void expectSame(const Tensor &got, const Tensor &want, const std::string &what,
                const OpRow &row) {
  // Checked first because the loop indexes both tensors by the size of want, and because stored
  // steps can be compared only when scale and offset agree.
  ASSERT_EQ(got.getType(), want.getType()) << what;
  const EK kind = want.getElementType();
  const size_t n =
      want.getType().getSizeInBytes() / want.getType().getElementSize();
  for (size_t i = 0; i < n; ++i) {
    const double a = valueAt(got, i), b = valueAt(want, i);
    if (kind == F32) {
      // NaN differs from everything, itself included, so it needs a branch of its own. The
      // opposite case, a NaN from the CPU against an ordinary number, fails in the check below.
      if (std::isnan(b)) {
        ASSERT_TRUE(std::isnan(a)) << what << " element " << i;
        continue;
      }
      // The tolerance is relative above 1 and absolute below it: 50 may be off by 0.005, while
      // 0.001 may be off by 0.0001.
      ASSERT_NEAR(a, b, 1e-4 * std::max(std::fabs(b), 1.0))
          << what << " element " << i;
    } else if (isQuantizedElemKind(kind) && kind != UI8F) {
      // Fused tables are kept out of this branch because their bytes include row scales and
      // offsets, where a difference of one step in a byte has no fixed meaning. They fall to the
      // integer rule below.
      ASSERT_LE(std::fabs(a - b), row.quantTol) << what << " element " << i;
    } else {
      // With the default intTol of 0 this demands equality, for booleans too, which valueAt turns
      // into 0 or 1.
      ASSERT_LE(std::fabs(a - b), row.intTol) << what << " element " << i;
    }
  }
}

std::string kindsText(const std::vector<EK> &kinds) {
  std::string s;
  for (EK k : kinds) {
    s += Type::getElementName(k).str() + " ";
  }
  return s;
}

/// Calls f on every combination of one kind per slot.
void forEachCombination(const std::vector<std::vector<EK>> &slots,
                        const std::function<void(const std::vector<EK> &)> &f) {
  // Works like a counter with one digit per slot, the first slot turning fastest. Each slot needs
  // at least one kind. An empty list of slots leads to a single call with no kinds.
  std::vector<size_t> at(slots.size(), 0);
  while (true) {
    std::vector<EK> kinds;
    for (size_t s = 0; s < slots.size(); ++s) {
      kinds.push_back(slots[s][at[s]]);
    }
    f(kinds);
    size_t s = 0;
    // Moves the counter on: a digit that reaches its slot's size goes back to 0 and carries into
    // the next. For slots of 9 and 2 kinds the positions run (0,0) to (8,0), then (0,1) to (8,1).
    // The carry out of the last slot ends the loop after 18 calls.
    while (s < slots.size() && ++at[s] == slots[s].size()) {
      at[s++] = 0;
    }
    if (s == slots.size()) {
      return;
    }
  }
}

// Declared here because the instantiation below needs it ahead of the rows.
std::vector<OpRow> opRows();

class CPUSupportedOps : public ::testing::TestWithParam<OpRow> {};

// Goes through the combinations of one row in three steps: ask the backend, run on the CPU, then
// compare with the interpreter where that supports the node as well. The graph built here serves
// the questions only, and runOn makes its own.
TEST_P(CPUSupportedOps, AdmittedKindsCompileRunAndMatch) {
  const OpRow &row = GetParam();
  std::unique_ptr<Backend> cpu = createBackend("CPU");
  std::unique_ptr<Backend> interp = createBackend("Interpreter");
  unsigned admitted = 0;
  forEachCombination(row.slots, [&](const std::vector<EK> &kinds) {
    auto b = build(row, kinds);
    // Support is asked for the node as built, before lowering. A refusal is no failure, since the
    // test is about what the backend claims to take.
    if (!b->node || !cpu->isOpSupported(NodeInfo(*b->node))) {
      return;
    }
    std::string why;
    llvm::raw_string_ostream os(why);
    // A backend may admit kinds that the node's own verifier turns down, and such graphs can't be
    // compiled. The verifier's messages are caught in a string so that these expected refusals
    // stay out of the test log.
    if (!b->F->verify(nullptr, &os)) {
      return;
    }
    SCOPED_TRACE(kindsText(kinds));
    ++admitted;
    auto got = runOn(row, kinds, "CPU");
    // The assertion returns from the lambda, not from the test, so one failing combination does
    // not hide the ones after it. The trace set above names the kinds.
    ASSERT_TRUE(bool(got)) << ERR_TO_STRING(got.takeError(), false);
    // Without an interpreter result there is nothing to compare with, so here it is enough that
    // the CPU compiled and ran the graph.
    if (!interp->isOpSupported(NodeInfo(*b->node))) {
      return;
    }
    auto want = runOn(row, kinds, "Interpreter");
    ASSERT_TRUE(bool(want)) << ERR_TO_STRING(want.takeError(), false);
    // The two runs used separate modules, so placeholders are paired by name and not by pointer.
    for (const auto &entry : *want) {
      auto it = got->find(entry.first);
      ASSERT_NE(it, got->end()) << entry.first;
      expectSame(it->second, entry.second, entry.first, row);
    }
  });
  // Guards against a row that passes without testing anything, for instance because its builder
  // makes a node of another kind or its shapes don't verify.
  EXPECT_GT(admitted, 0u) << "no combination of the row is admitted";
}

// gtest calls opRows() when it registers the tests, after static initialization. This matters
// because kAll, which the rows copy into their slots, is defined further down.
INSTANTIATE_TEST_SUITE_P(All, CPUSupportedOps, ::testing::ValuesIn(opRows()),
                         [](const ::testing::TestParamInfo<OpRow> &info) {
                           return std::string(info.param.name);
                         });

/// Node kinds the backend admits only as the products of its own rewrites
/// after lowering, with the operands those rewrites make; the rows of the
/// nodes they replace reach them (Convolution, Max).
bool madeByBackendRewrites(Kinded::Kind kind) {
  // The first test relies on the order of the enumerators: a node kind added between the two named
  // ones is exempted from needing a row without further notice.
  const unsigned k = unsigned(kind);
  return (k >= unsigned(Kinded::Kind::ARMCMConvolutionNodeKind) &&
          k <= unsigned(Kinded::Kind::HIFIResizeNearestNodeKind)) ||
         kind == Kinded::Kind::CPUConvDKKC8NodeKind ||
         kind == Kinded::Kind::CPUMaxSplatNodeKind;
}

// The kinds admitted for a node kind are found from its sample node's
// operand count: every operand of one kind, then one or two operands of
// another. Node kinds admitted only for three or more distinct kinds are
// found through their rows alone.
TEST(CPUSupportedOpsTable, EveryAdmittedNodeKindHasARow) {
  // A set, because several rows may cover one kind, and a single row is enough to count as
  // covered.
  std::set<Kinded::Kind> withRow;
  for (const OpRow &row : opRows()) {
    withRow.insert(row.kind);
  }
  Module M;
  TypeRef fty = M.uniqueType(F32, {2, 2});
  Placeholder *a = M.createPlaceholder(fty, "a", false);
  std::unique_ptr<Backend> cpu = createBackend("CPU");
  std::map<EK, TypeRef> types;
  for (EK k : kTableKinds) {
    // Shape and quantization parameters are the same for all probes, so the answers differ by
    // element kind alone.
    types[k] = isQuantizedElemKind(k) ? M.uniqueType(k, {2, 2}, 0.1f, 0)
                                      : M.uniqueType(k, {2, 2});
  }
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    const auto kind = Kinded::Kind(k);
    if (madeByBackendRewrites(kind) || withRow.count(kind)) {
      continue;
    }
    // The sample is made only to learn how many inputs and results the kind has. Kinds for which
    // the generated function returns null are passed over.
    Node *N = makeSampleNode(kind, "n", fty, a, a);
    if (!N) {
      continue;
    }
    const unsigned ins = N->getNumInputs(), outs = N->getNumResults();
    // The sample was not added to a function, so nothing else would free it. Its counts have to be
    // read before this call.
    Node::destroyNode(N);
    const unsigned n = ins + outs;
    // Reads the list as inputs first and results after them: for two inputs and one result,
    // kinds[0] and kinds[1] go to the inputs and kinds[2] to the result.
    auto admits = [&](const std::vector<EK> &kinds) {
      std::vector<TypeRef> in, out;
      for (unsigned i = 0; i < n; ++i) {
        (i < ins ? in : out).push_back(types[kinds[i]]);
      }
      return cpu->isOpSupported(NodeInfo(kind, in, out));
    };
    bool found = false;
    for (EK base : kTableKinds) {
      std::vector<EK> kinds(n, base);
      found = found || admits(kinds);
      // The limit keeps the search affordable. With ten operands the pairs alone cost 9 bases x 45
      // positions x 81 kinds, or 32805 questions. Node kinds with more than ten operands are
      // probed with a single kind throughout.
      for (unsigned p = 0; p < n && !found && n <= 10; ++p) {
        for (EK other : kTableKinds) {
          kinds[p] = other;
          // The short circuit skips further questions once a combination is admitted, as the test
          // only needs to know that one exists.
          found = found || admits(kinds);
          for (unsigned q = p + 1; q < n && !found; ++q) {
            for (EK third : kTableKinds) {
              kinds[q] = third;
              found = found || admits(kinds);
            }
            // Puts the base kind back before the next position, so no more than two operands, p
            // and q, differ from the base at a time.
            kinds[q] = base;
          }
        }
        kinds[p] = base;
      }
    }
    // An expectation rather than an assertion, so one run lists the uncovered kinds together.
    EXPECT_FALSE(found) << Kinded::getKindName(kind)
                        << " is admitted but has no row";
  }
}

//===----------------------------------------------------------------------===//
// The rows.
//===----------------------------------------------------------------------===//

using K = Kinded::Kind;
const std::vector<EK> kAll = kTableKinds;

/// A row of a one-input node whose result has the input's type.
OpRow unary(const char *name, K kind,
            std::function<Node *(Function *, NodeValue)> make) {
  // The builder function is captured by value because the row is used long after unary() has
  // returned.
  return {name, kind, {kAll}, [make](Ctx &c) {
            c.out(make(c.F, c.in(c.k(0), {2, 5}))->getNthResult(0));
          }};
}

/// A row of a two-input node of one kind.
OpRow binary(const char *name, K kind,
             std::function<Node *(Function *, NodeValue, NodeValue)> make) {
  // Both operands come from the same range but have different names, and so different contents.
  return {name, kind, {kAll}, [make](Ctx &c) {
            Fill f;
            // The right operand may be a divisor and the left the base of a power, so float inputs
            // stay between 0.25 and 2. The upper limit of 9 keeps integer products and powers
            // small: 9 to the 9th is 387420489, which still fits in 32 bits.
            f.nonZero = true;
            f.lo = c.k(0) == F32 ? 0.25 : 1;
            f.hi = c.k(0) == F32 ? 2.0 : 9;
            if (isQuantizedElemKind(c.k(0))) {
              // Thirty stored steps to either side of the offset: for int8 that is -27 to 33, or
              // -1.5 to 1.5 in real terms. Real zero is left out by nonZero.
              f.lo = offsetOf(c.k(0)) - 30;
              f.hi = offsetOf(c.k(0)) + 30;
            }
            NodeValue lhs = c.in(c.k(0), {2, 5}, f);
            NodeValue rhs = c.in(c.k(0), {2, 5}, f);
            c.out(make(c.F, lhs, rhs)->getNthResult(0));
          }};
}

OpRow withTolerance(OpRow row, double intTol, double quantTol) {
  row.intTol = intTol;
  row.quantTol = quantTol;
  return row;
}

/// A float input of positive values, for functions defined there.
Fill positive() {
  // The range is meant for float. For the other kinds fillTensor rounds it to whole numbers, which
  // leaves 0, 1 and 2.
  Fill f;
  f.lo = 0.1;
  f.hi = 2;
  return f;
}

std::vector<OpRow> elementwiseRows() {
  std::vector<OpRow> rows = {
      binary("Add", K::AddNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createAdd("n", a, b);
             }),
      binary("Sub", K::SubNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createSub("n", a, b);
             }),
      binary("Mul", K::MulNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createMul("n", a, b);
             }),
      // The quantized kernel divides the stored values and truncates the
      // quotient before rescaling it, the interpreter divides the real
      // values: the truncation (below 1) is scaled by lhs scale / (rhs scale
      // x result scale), 1 / 0.05 in the int8 case.
      withTolerance(binary("Div", K::DivNodeKind,
                           [](Function *F, NodeValue a, NodeValue b) {
                             // With the int8 scale of 0.05 the allowance is 1 + 20 = 21 stored
                             // steps. Integer results get no allowance and must be equal.
                             return F->createDiv("n", a, b);
                           }),
                    0, 1 + 1 / scaleOf(I8)),
      binary("Max", K::MaxNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createMax("n", a, b);
             }),
      binary("Min", K::MinNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createMin("n", a, b);
             }),
      binary("Pow", K::PowNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createPow("n", a, b);
             }),
      binary("CmpEQ", K::CmpEQNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               // Comparisons give booleans whatever the operands are, so the results of this row
               // and the three after it must match exactly.
               return F->createCmpEQ("n", a, b);
             }),
      binary("CmpNEQ", K::CmpNEQNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createCmpNEQ("n", a, b);
             }),
      binary("CmpLT", K::CmpLTNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createCmpLT("n", a, b);
             }),
      binary("CmpLTE", K::CmpLTENodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createCmpLTE("n", a, b);
             }),
      binary("And", K::AndNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createAnd("n", a, b);
             }),
      binary("Or", K::OrNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createOr("n", a, b);
             }),
      binary("Xor", K::XorNodeKind,
             [](Function *F, NodeValue a, NodeValue b) {
               return F->createXor("n", a, b);
             }),
      unary("Not", K::NotNodeKind,
            [](Function *F, NodeValue x) { return F->createNot("n", x); }),
      unary("IsNaN", K::IsNaNNodeKind,
            [](Function *F, NodeValue x) { return F->createIsNaN("n", x); }),
      unary("Neg", K::NegNodeKind,
            [](Function *F, NodeValue x) { return F->createNeg("n", x); }),
      unary("Abs", K::AbsNodeKind,
            [](Function *F, NodeValue x) { return F->createAbs("n", x); }),
      unary("Floor", K::FloorNodeKind,
            [](Function *F, NodeValue x) { return F->createFloor("n", x); }),
      unary("Ceil", K::CeilNodeKind,
            [](Function *F, NodeValue x) { return F->createCeil("n", x); }),
      unary("Round", K::RoundNodeKind,
            [](Function *F, NodeValue x) { return F->createRound("n", x); }),
      unary("Sin", K::SinNodeKind,
            [](Function *F, NodeValue x) { return F->createSin("n", x); }),
      unary("Cos", K::CosNodeKind,
            [](Function *F, NodeValue x) { return F->createCos("n", x); }),
      unary("Erf", K::ErfNodeKind,
            [](Function *F, NodeValue x) { return F->createErf("n", x); }),
      unary("Exp", K::ExpNodeKind,
            [](Function *F, NodeValue x) { return F->createExp("n", x); }),
      unary("Sigmoid", K::SigmoidNodeKind,
            [](Function *F, NodeValue x) { return F->createSigmoid("n", x); }),
      unary("Tanh", K::TanhNodeKind,
            [](Function *F, NodeValue x) { return F->createTanh("n", x); }),
      unary("HardSwish", K::HardSwishNodeKind,
            [](Function *F, NodeValue x) {
              return F->createHardSwish("n", x);
            }),
      unary("Relu", K::ReluNodeKind,
            [](Function *F, NodeValue x) { return F->createRelu("n", x); }),
      unary("Clip", K::ClipNodeKind,
            [](Function *F, NodeValue x) {
              // The default float inputs reach from -1 to 1, so values below, inside and above the
              // clipping range are likely to occur.
              return F->createClip("n", x, -0.5f, 0.5f);
            }),
      unary("LeakyRelu", K::LeakyReluNodeKind,
            [](Function *F, NodeValue x) {
              return F->createLeakyRELU("n", x, 0.1f);
            }),
      unary("Modulo", K::ModuloNodeKind,
            [](Function *F, NodeValue x) {
              // Signed integer inputs run from -40 to 40 by default, so negative dividends are
              // tried too, where ways of taking a remainder differ.
              return F->createModulo("n", x, 3, true);
            }),
  };
  // Functions defined for positive arguments.
  for (auto fn : {std::make_pair("Sqrt", K::SqrtNodeKind),
                  std::make_pair("Rsqrt", K::RsqrtNodeKind),
                  std::make_pair("Reciprocal", K::ReciprocalNodeKind),
                  std::make_pair("Log", K::LogNodeKind)}) {
    // Copied out of the loop variable, because the builder stored in the row runs after the loop
    // has ended.
    const K kind = fn.second;
    rows.push_back({fn.first, kind, {kAll}, [kind](Ctx &c) {
                      NodeValue x = c.in(c.k(0), {2, 5}, positive());
                      // The create functions return pointers to different node classes, and the
                      // conditional operator needs a common type, hence the casts to Node.
                      Node *n = kind == K::SqrtNodeKind ? c.F->createSqrt("n", x)
                                : kind == K::RsqrtNodeKind
                                    ? static_cast<Node *>(c.F->createRsqrt("n", x))
                                : kind == K::ReciprocalNodeKind
                                    ? static_cast<Node *>(
                                          c.F->createReciprocal("n", x))
                                    : static_cast<Node *>(c.F->createLog("n", x));
                      c.out(n->getNthResult(0));
                    }});
  }
  rows.push_back({"Select", K::SelectNodeKind, {kAll}, [](Ctx &c) {
                    // The condition is boolean whatever the slot holds. Only the two values chosen
                    // between vary in kind.
                    NodeValue cond = c.in(BOOL, {2, 5});
                    c.out(c.F->createSelect("n", cond, c.in(c.k(0), {2, 5}),
                                            c.in(c.k(0), {2, 5})));
                  }});
  // The CPU rewrites a maximum against a splat into its own node.
  rows.push_back({"MaxSplat", K::MaxNodeKind, {kAll}, [](Ctx &c) {
                    NodeValue x = c.in(c.k(0), {2, 5});
                    // The splat of 0.25 lies inside the default float range, so either side can
                    // win the maximum. The row's kind stays Max, because support is asked for the
                    // graph before the rewrite.
                    NodeValue s = c.F->createSplat("s", x.getType(), 0.25f);
                    c.out(c.F->createMax("n", x, s));
                  }});
  return rows;
}

std::vector<OpRow> dataMovementRows() {
  return {
      {"Save", K::SaveNodeKind, {kAll},
       [](Ctx &c) { c.out(c.in(c.k(0), {2, 3})); }},
      {"Reshape", K::ReshapeNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createReshape("n", c.in(c.k(0), {2, 6}), {3, 4}));
       }},
      {"Flip", K::FlipNodeKind, {kAll},
       [](Ctx &c) { c.out(c.F->createFlip("n", c.in(c.k(0), {2, 3, 4}), 1)); }},
      {"Concat", K::ConcatNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createConcat(
             "n", {c.in(c.k(0), {2, 3}), c.in(c.k(0), {2, 2})}, 1));
       }},
      {"InsertTensor", K::InsertTensorNodeKind, {kAll},
       [](Ctx &c) {
         // The 2 x 2 block goes to rows 1 and 2 and columns 2 and 3 of a 4 x 5 tensor, so
         // untouched elements remain on every side of it.
         c.out(c.F->createInsertTensor("n", c.in(c.k(0), {4, 5}),
                                       c.in(c.k(0), {2, 2}), {1, 2}));
       }},
      {"Splat", K::SplatNodeKind, {kAll},
       [](Ctx &c) { c.out(c.F->createSplat("n", c.T(c.k(0), {2, 3}), 1.0f)); }},
      {"Touch", K::TouchNodeKind, {kAll},
       [](Ctx &c) { c.skipCompare(c.F->createTouch("n", c.T(c.k(0), {2, 3}))); }},
      {"Slice", K::SliceNodeKind, {kAll},
       [](Ctx &c) {
         // The end coordinates are exclusive: from {1, 1} to {3, 4} gives a result of 2 x 3, cut
         // from the inside of the input.
         c.out(c.F->createSlice("n", c.in(c.k(0), {4, 5}), {1, 1}, {3, 4}));
       }},
      {"Transpose", K::TransposeNodeKind, {kAll},
       [](Ctx &c) {
         // This permutation is not its own inverse: it turns 2 x 3 x 4 into 4 x 2 x 3, while the
         // inverse would give 3 x 4 x 2. A kernel that applied it backwards could not pass.
         c.out(c.F->createTranspose("n", c.in(c.k(0), {2, 3, 4}), {2, 0, 1}));
       }},
      {"SpaceToDepth", K::SpaceToDepthNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createSpaceToDepth("n", c.in(c.k(0), {1, 4, 4, 2}), 2));
       }},
      {"ResizeNearest", K::ResizeNearestNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createResizeNearest("n", c.in(c.k(0), {1, 2, 3, 2}),
                                        {1, 2, 1.5f, 1}));
       }},
      // The kernel library contracts the interpolation into fused
      // multiply-adds: an integer result truncated from a value within an
      // ulp of a whole number may land one step away.
      {"ResizeBilinear", K::ResizeBilinearNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createResizeBilinear("n", c.in(c.k(0), {1, 2, 3, 2}),
                                         {1, 2, 1.5f, 1}));
       },
       1, 1},
      {"ConvertTo", K::ConvertToNodeKind, {kAll, kAll},
       [](Ctx &c) {
         // The small range fits the signed kinds, and float inputs carry fractions of both signs,
         // where truncating and rounding part ways. With two full slots the row tries 9 x 9 = 81
         // pairs of source and target.
         Fill f;
         f.lo = -3;
         f.hi = 3;
         c.out(c.F->createConvertTo("n", c.in(c.k(0), {2, 5}, f),
                                    c.T(c.k(1), {2, 5})));
       }},
  };
}

std::vector<OpRow> gatherRows() {
  return {
      {"Gather", K::GatherNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createGather("n", c.in(c.k(0), {5, 3}),
                                 c.indices(c.k(1), {4}, 5), 0));
       }},
      {"GatherBatch", K::GatherNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createGather("n", c.in(c.k(0), {2, 5, 3}),
                                 c.indices(c.k(1), {2, 2}, 5), 1));
       }},
      {"GatherND", K::GatherNDNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // Each of the two index rows holds a pair that addresses the first two dimensions, of
         // size 3 and 4. The bound of 3 is the smaller size, so any pair drawn is valid.
         c.out(c.F->createGatherND("n", c.in(c.k(0), {3, 4, 2}),
                                   c.indices(c.k(1), {2, 2}, 3), 0));
       }},
      {"GatherRanges", K::GatherRangesNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // The values are two pairs of start and length, (0, 2) and (3, 2), so elements 0, 1, 3
         // and 4 of the six are taken. The last argument, 4, has to cover the sum of the lengths.
         auto *G = c.F->createGatherRanges(
             "n", c.in(c.k(0), {6}),
             c.values(c.k(1), {2, 1, 2}, {0, 2, 3, 2}), 4);
         c.out(G->getOutput());
         c.out(G->getLengths());
       }},
      {"ScatterData", K::ScatterDataNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // The two slices go to different rows, 2 and 0, so the result does not depend on the
         // order in which they are written.
         c.out(c.F->createScatterData("n", c.in(c.k(0), {4, 3}),
                                      c.values(c.k(1), {2, 1}, {2, 0}),
                                      c.in(c.k(0), {2, 3}), false));
       }},
      {"ScatterDataCumulative", K::ScatterDataNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // Two slices land on row 1.
         c.out(c.F->createScatterData("n", c.in(c.k(0), {4, 3}),
                                      c.values(c.k(1), {3, 1}, {1, 3, 1}),
                                      c.in(c.k(0), {3, 3}), true));
       }},
      {"TopK", K::TopKNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // The indices are compared exactly, so the two backends also have to agree on which of
         // several equal values comes first.
         auto *T = c.F->createTopK("n", c.in(c.k(0), {2, 6}), 3, c.k(1));
         c.out(T->getValues());
         c.out(T->getIndices());
       }},
      {"ArgMax", K::ArgMaxNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createArgMax("n", c.in(c.k(0), {2, 6}), 1, false, c.k(1)));
       }},
      {"ArgMin", K::ArgMinNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // Uses the other axis and the other flag value than ArgMax above, so the two rows
         // together cover both of each.
         c.out(c.F->createArgMin("n", c.in(c.k(0), {2, 6}), 0, true, c.k(1)));
       }},
  };
}

std::vector<OpRow> reductionRows() {
  return {
      {"BatchedReduceAdd", K::BatchedReduceAddNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createBatchedReduceAdd("n", c.in(c.k(0), {2, 3, 4}), {1}));
       }},
      {"BatchedReduceProd", K::BatchedReduceProdNodeKind, {kAll},
       [](Ctx &c) {
         // Positive factors of at most 2 keep the product of the four elements along the last axis
         // within 16 for float.
         c.out(c.F->createBatchedReduceProd("n", c.in(c.k(0), {2, 3, 4}, positive()),
                                            {2}));
       }},
      {"BatchedReduceMin", K::BatchedReduceMinNodeKind, {kAll},
       [](Ctx &c) {
         // Reduces the first and last dimensions together and keeps the middle one, so the
         // elements that go into one result are not adjacent in memory.
         c.out(c.F->createBatchedReduceMin("n", c.in(c.k(0), {2, 3, 4}), {0, 2}));
       }},
      {"BatchedReduceMax", K::BatchedReduceMaxNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createBatchedReduceMax("n", c.in(c.k(0), {2, 3, 4}), {1}));
       }},
      {"BatchedAdd", K::BatchedAddNodeKind, {kAll, kAll},
       [](Ctx &c) {
         // The slice has a slot of its own because a quantized batch may be paired with a slice of
         // a wider kind. Its three values are added to both rows of the batch.
         c.out(c.F->createBatchedAdd("n", c.T(c.k(0), {2, 3}),
                                     c.in(c.k(0), {2, 3}),
                                     c.in(c.k(1), {3})));
       }},
  };
}

std::vector<OpRow> matrixAndWindowRows() {
  return {
      {"MatMul", K::MatMulNodeKind, {kAll},
       [](Ctx &c) {
         c.out(c.F->createMatMul("n", c.T(c.k(0), {2, 4}),
                                 c.in(c.k(0), {2, 3}), c.in(c.k(0), {3, 4})));
       }},
      {"FullyConnected", K::FullyConnectedNodeKind, {kAll, kAll},
       [](Ctx &c) {
         // The second slot is the bias, which for quantized layers may have a wider kind than the
         // input and weights.
         c.out(c.F->createFullyConnected("n", c.in(c.k(0), {2, 3}),
                                         c.in(c.k(0), {3, 4}),
                                         c.in(c.k(1), {4}),
                                         c.T(c.k(0), {2, 4})));
       }},
      // Eight output channels: the float form becomes the backend's DKKC8
      // convolution.
      {"Convolution", K::ConvolutionNodeKind, {kAll, kAll},
       [](Ctx &c) {
         // With kernel 3, stride 1 and no padding a side of 5 gives 5 - 3 + 1 = 3, which the
         // result type has to state.
         c.out(c.F->createConv("n", c.in(c.k(0), {1, 5, 5, 2}),
                               c.in(c.k(0), {8, 3, 3, 2}), c.in(c.k(1), {8}),
                               c.T(c.k(0), {1, 3, 3, 8}), 3, 1, 0, 1, {1, 1},
                               NHWC));
       }},
      {"ConvolutionGrouped", K::ConvolutionNodeKind, {kAll, kAll},
       [](Ctx &c) {
         // Four input channels in two groups leave a filter depth of 2, and two filters make one
         // output channel per group. The side of the result is 4 - 2 + 1 = 3.
         c.out(c.F->createConv("n", c.in(c.k(0), {1, 4, 4, 4}),
                               c.in(c.k(0), {2, 2, 2, 2}), c.in(c.k(1), {2}),
                               c.T(c.k(0), {1, 3, 3, 2}), 2, 1, 0, 2, {1, 1},
                               NHWC));
       }},
      {"ConvTranspose", K::ConvTransposeNodeKind, {kAll},
       [](Ctx &c) {
         // A transposed convolution grows its input: (3 - 1) x 1 + 2 = 4 on each side, as given in
         // the result type.
         c.out(c.F->createConvTranspose(
             "n", c.in(c.k(0), {1, 3, 3, 2}), c.in(c.k(0), {3, 2, 2, 2}),
             c.in(c.k(0), {3}), c.T(c.k(0), {1, 4, 4, 3}), 2, 1, 0, 1,
             {1, 1}));
       }},
      {"MaxPool", K::MaxPoolNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         auto *P = c.F->createMaxPool("n", c.in(c.k(0), {1, 4, 4, 2}), 2, 2, 0,
                                      c.k(1), NHWC);
         c.out(P->getResult());
         c.out(P->getArgmax());
       }},
      {"AvgPool", K::AvgPoolNodeKind, {kAll},
       [](Ctx &c) {
         // Kernel 3 with padding 1 keeps the 4 x 4 size and lets the border windows reach into the
         // padding: a corner window holds 4 real positions out of 9.
         c.out(c.F->createAvgPool("n", c.in(c.k(0), {1, 4, 4, 2}), 3, 1, 1,
                                  NHWC, false));
       }},
      {"AdaptiveAvgPool", K::AdaptiveAvgPoolNodeKind, {kAll},
       [](Ctx &c) {
         // Five positions don't divide evenly into three, so the pooling windows can't be a plain
         // fixed-stride grid without overlap.
         c.out(c.F->createAdaptiveAvgPool("n", c.in(c.k(0), {1, 5, 5, 2}),
                                          c.T(c.k(0), {1, 3, 3, 2})));
       }},
      {"LocalResponseNormalization", K::LocalResponseNormalizationNodeKind,
       {kAll},
       [](Ctx &c) {
         c.out(c.F->createLocalResponseNormalization(
             "n", c.in(c.k(0), {1, 2, 2, 5}), 1, 1e-2f, 0.75f, 2.0f));
       }},
      {"SoftMax", K::SoftMaxNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // Probabilities lie between 0 and 1, and this type spreads them over the whole int8
         // range: -128 stands for 0 and 127 for 255/256. For kinds that are not quantized the null
         // type leaves the choice to the create function.
         TypeRef outTy = isQuantizedElemKind(c.k(0))
                             ? c.Tq(c.k(0), {2, 5}, 1.0f / 256, -128)
                             : nullptr;
         c.out(c.F->createSoftMax("n", c.in(c.k(0), {2, 5}),
                                  c.indices(c.k(1), {2, 1}, 5), outTy));
       }},
      {"CrossEntropyLoss", K::CrossEntropyLossNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // The loss takes a logarithm of the input, so float inputs are kept positive. Labels stay
         // below 4, the number of columns.
         c.out(c.F->createCrossEntropyLoss("n", c.in(c.k(0), {3, 4}, positive()),
                                           c.indices(c.k(1), {3}, 4)));
       }},
  };
}

std::vector<OpRow> gradientRows() {
  return {
      {"AvgPoolGrad", K::AvgPoolGradNodeKind, {kAll},
       [](Ctx &c) {
         // Kept in a variable so that the forward node and the gradient node share one
         // placeholder. A second call of in() would make another input with other contents.
         NodeValue in = c.in(c.k(0), {1, 4, 4, 2});
         auto *P = c.F->createAvgPool("fwd", in, 2, 2, 0, NHWC, true);
         auto *G = c.F->addNode(new AvgPoolGradNode(
             "n", in, P->getResult(), c.in(c.k(0), {1, 2, 2, 2}), {2, 2},
             {2, 2}, {0, 0, 0, 0}, NHWC, true));
         c.out(G->getNthResult(0));
       }},
      {"MaxPoolGrad", K::MaxPoolGradNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // The forward pool supplies the result and the argmax that the gradient needs. Its
         // kernel, stride and padding have to match those given to the gradient node, as the
         // argmax positions refer to that layout.
         NodeValue in = c.in(c.k(0), {1, 4, 4, 2});
         auto *P = c.F->createMaxPool("fwd", in, 2, 2, 0, c.k(1), NHWC);
         auto *G = c.F->addNode(new MaxPoolGradNode(
             "n", in, P->getResult(), c.in(c.k(0), {1, 2, 2, 2}),
             P->getArgmax(), P->getArgmax(), {2, 2}, {2, 2}, {0, 0, 0, 0},
             NHWC));
         c.out(G->getNthResult(0));
       }},
      {"LocalResponseNormalizationGrad",
       K::LocalResponseNormalizationGradNodeKind, {kAll},
       [](Ctx &c) {
         NodeValue in = c.in(c.k(0), {1, 2, 2, 5});
         auto *L = c.F->createLocalResponseNormalization("fwd", in, 1, 1e-2f,
                                                         0.75f, 2.0f);
         auto *G = c.F->addNode(new LocalResponseNormalizationGradNode(
             "n", in, L->getResult(), c.in(c.k(0), {1, 2, 2, 5}), 1, 1e-2f,
             0.75f, 2.0f));
         c.out(G->getNthResult(0));
       }},
      {"ConvolutionGrad", K::ConvolutionGradNodeKind, {kAll},
       [](Ctx &c) {
         NodeValue in = c.in(c.k(0), {1, 4, 4, 2});
         NodeValue filter = c.in(c.k(0), {3, 2, 2, 2});
         NodeValue bias = c.in(c.k(0), {3});
         auto *C = c.F->createConv("fwd", in, filter, bias,
                                   c.T(c.k(0), {1, 3, 3, 3}), 2, 1, 0, 1,
                                   {1, 1}, NHWC);
         auto *G = c.F->addNode(new ConvolutionGradNode(
             "n", in, filter, bias, C->getResult(), c.in(c.k(0), {1, 3, 3, 3}),
             {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC,
             FusedActivation::NONE, {}));
         // Saves the results by count, so the gradients for the different operands are all
         // compared.
         for (unsigned r = 0; r < G->getNumResults(); ++r) {
           c.out(G->getNthResult(r));
         }
       }},
      {"SoftMaxGrad", K::SoftMaxGradNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         NodeValue in = c.in(c.k(0), {2, 5});
         NodeValue selected = c.indices(c.k(1), {2, 1}, 5);
         auto *S = c.F->createSoftMax("fwd", in, selected);
         auto *G = c.F->addNode(new SoftMaxGradNode(
             "n", in, selected, S->getResult(), c.in(c.k(0), {2, 5})));
         c.out(G->getNthResult(0));
       }},
      {"SparseLengthsWeightedSumGrad", K::SparseLengthsWeightedSumGradNodeKind,
       {kAll, kIndexKinds},
       [](Ctx &c) {
         NodeValue data = c.in(c.k(0), {5, 3});
         NodeValue weights = c.in(c.k(0), {6});
         NodeValue idx = c.indices(c.k(1), {6}, 5);
         // The lengths add up to 2 + 3 + 1 = 6, the number of indices and weights. They stay of
         // kind int32 whatever index kind is under test.
         NodeValue lengths = c.values(I32I, {3}, {2, 3, 1});
         auto *S = c.F->createSparseLengthsWeightedSum(
             "fwd", data, weights, idx, lengths, LengthsMode::Variable, 1.0f);
         auto *G = c.F->addNode(new SparseLengthsWeightedSumGradNode(
             "n", data, weights, idx, lengths, S->getResult(),
             c.in(c.k(0), {3, 3}), LengthsMode::Variable, 1.0f));
         c.out(G->getNthResult(0));
         c.out(G->getNthResult(1));
       }},
  };
}

/// A fused row-wise table: 4 values a row, then its scale and offset.
Constant *fusedTable(Ctx &c, dim_t rows) {
  // Twelve bytes a row: four values, a four-byte float scale and a four-byte float offset. The
  // scale and offset of the type itself are formal here, since each row brings its own.
  Constant *C = c.M.createConstant(UI8F, {rows, 12}, 1.0f, 0, "table");
  auto H = C->getPayloadMutable().getHandle<uint8_t>();
  for (dim_t r = 0; r < rows; ++r) {
    for (dim_t k = 0; k < 4; ++k) {
      // The largest value with five rows is 4 x 29 + 3 x 7 = 137. Up to nine rows fit in a byte (8
      // x 29 + 21 = 253), and with more the values would wrap.
      H.at({r, k}) = uint8_t(r * 29 + k * 7);
    }
    // These differ from row to row, for example 2.5 and -2 for row 2, so a kernel that took the
    // parameters of the wrong row would give other sums.
    const float scale = 0.5f + r, offset = -float(r);
    // The floats lie inside a byte tensor, so they are copied bytewise instead of being written
    // through a float pointer, which would break the aliasing rules.
    std::memcpy(&H.at({r, 4}), &scale, 4);
    std::memcpy(&H.at({r, 8}), &offset, 4);
  }
  return C;
}

std::vector<OpRow> sparseRows() {
  return {
      {"SparseLengthsSum", K::SparseLengthsSumNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createSparseLengthsSum(
             "n", c.in(c.k(0), {5, 3}), c.indices(c.k(1), {6}, 5),
             c.values(I32I, {3}, {2, 3, 1}), LengthsMode::Variable, 1.0f));
       }},
      {"SparseLengthsWeightedSum", K::SparseLengthsWeightedSumNodeKind,
       {kAll, kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createSparseLengthsWeightedSum(
             "n", c.in(c.k(0), {5, 3}), c.in(c.k(0), {6}),
             c.indices(c.k(1), {6}, 5), c.values(I32I, {3}, {2, 3, 1}),
             LengthsMode::Variable, 1.0f));
       }},
      {"RowwiseQuantizedSparseLengthsWeightedSum",
       K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind, {kIndexKinds},
       [](Ctx &c) {
         // The create function takes a float table and quantizes it by row, so the data goes in as
         // a local tensor and not as an input. The contents run from -2.5 to 3.5 in a cycle of
         // seven, which gives the three-element rows different ranges.
         Tensor table(F32, {5, 3});
         auto H = table.getHandle<float>();
         for (size_t i = 0; i < 15; ++i) {
           H.raw(i) = float(i % 7) - 2.5f;
         }
         c.out(c.F->createRowwiseQuantizedSparseLengthsWeightedSum(
             "n", table, c.in(F32, {6}), c.indices(c.k(0), {6}, 5),
             c.values(I32I, {3}, {2, 3, 1}),
             quantization::Schema::Asymmetric, F32, false,
             LengthsMode::Variable, 1.0f));
       }},
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind, {kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
             "n", fusedTable(c, 5), c.in(F32, {6}), c.indices(c.k(0), {6}, 5),
             c.values(I32I, {3}, {2, 3, 1}), false, LengthsMode::Variable,
             1.0f));
       }},
      {"EmbeddingBagByteRowwiseOffsets",
       K::EmbeddingBagByteRowwiseOffsetsNodeKind, {kIndexKinds, kIndexKinds},
       [](Ctx &c) {
         // Three offsets for three bags: indices 0 to 1, 2 to 4, and 5 to the end of the six.
         c.out(c.F->createEmbeddingBagByteRowwiseOffsets(
             "n", fusedTable(c, 5), c.in(F32, {6}), c.indices(c.k(0), {6}, 5),
             c.values(c.k(1), {3}, {0, 2, 5}), false, false,
             LengthsMode::Variable, 1.0f, false));
       }},
      {"EmbeddingBag", K::EmbeddingBagNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // Here the offsets include the end, which the true argument announces: four values for
         // three bags, the last one being the number of indices.
         c.out(c.F->createEmbeddingBag(
             "n", c.in(c.k(0), {5, 3}), c.in(c.k(0), {6}),
             c.indices(c.k(1), {6}, 5), c.values(c.k(1), {4}, {0, 2, 5, 6}),
             true, LengthsMode::Variable, 1.0f));
       }},
      {"Embedding", K::EmbeddingNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         c.out(c.F->createEmbedding("n", c.in(c.k(0), {4, 3}),
                                    c.indices(c.k(1), {2, 2}, 4), 2, false,
                                    false));
       }},
      {"LengthsSum", K::LengthsSumNodeKind, {kAll, kIndexKinds},
       [](Ctx &c) {
         // The lengths add up to the six rows of the input, and the zero in the middle tests an
         // empty segment.
         c.out(c.F->createLengthsSum("n", c.in(c.k(0), {6, 2}),
                                     c.values(c.k(1), {3}, {2, 0, 4})));
       }},
      {"LengthsToRanges", K::LengthsToRangesNodeKind, {kAll},
       [](Ctx &c) {
         // The lengths 2, 0 and 3 become the pairs (0, 2), (2, 0) and (2, 3): each start is the
         // sum of the lengths before it, and the empty range still gets its pair.
         Node *N = c.F->addNode(new LengthsToRangesNode(
             "n", c.T(c.k(0), {3, 2}), c.values(c.k(0), {3}, {2, 0, 3})));
         c.out(N->getNthResult(0));
       }},
      {"LengthsRangeFill", K::LengthsRangeFillNodeKind, {kAll},
       [](Ctx &c) {
         // Each length counts up from zero, so 1, 2, 2 gives 0, 0, 1, 0, 1. The 5 is the size of
         // the result and has to hold the sum of the lengths.
         c.out(c.F->createLengthsRangeFill(
             "n", c.values(c.k(0), {3}, {1, 2, 2}), 5));
       }},
  };
}

std::vector<OpRow> quantizationRows() {
  const std::vector<EK> quantized = {I8, UI8, I16, I32};
  return {
      {"Quantize", K::QuantizeNodeKind, {quantized},
       [](Ctx &c) {
         // With the standard parameters the float range -1 to 1 maps to -17 to 23 in int8, well
         // inside the type, so the comparison is about rounding and not about saturation.
         c.out(c.F->createQuantize("n", c.in(F32, {2, 5}),
                                   c.T(c.k(0), {2, 5})));
       }},
      {"Dequantize", K::DequantizeNodeKind, {quantized},
       [](Ctx &c) {
         c.out(c.F->createDequantize("n", c.in(c.k(0), {2, 5}), F32));
       }},
      {"RescaleQuantized", K::RescaleQuantizedNodeKind, {quantized},
       [](Ctx &c) {
         // The kind stays and the parameters change. An int8 value of 40 becomes (40 - 3) / 2.5 +
         // 1 = 15.8, stored as 16, so most values have to be rounded.
         c.out(c.F->createRescaleQuantized(
             "n", c.in(c.k(0), {2, 5}),
             c.Tq(c.k(0), {2, 5}, 2.5f * scaleOf(c.k(0)), 1)));
       }},
      {"IntLookupTable", K::IntLookupTableNodeKind, {{I8, I16}},
       [](Ctx &c) {
         // Tanh stays within -1 and 1, so a scale of 1/100 needs no more than -100 to 100, which
         // fits int8 as well as int16.
         c.out(c.F->createIntTanh("n", c.in(c.k(0), {2, 5}),
                                  c.Tq(c.k(0), {2, 5}, 1.0f / 100, 0)));
       }},
      {"RowwiseQuantizedFullyConnected",
       K::RowwiseQuantizedFullyConnectedNodeKind, {{I8, I32}},
       [](Ctx &c) {
         Constant *W = c.constant(I8, {4, 3});
         Tensor scales(F32, {4});
         Tensor offsets(I32I, {4});
         for (dim_t i = 0; i < 4; ++i) {
           // One scale and offset per weight row, that is per output: scales 0.02 to 0.08 and
           // offsets -1 to 2. Mixing up the rows would change the result.
           scales.getHandle<float>().raw(i) = 0.02f * (i + 1);
           offsets.getHandle<int32_t>().raw(i) = int32_t(i) - 1;
         }
         Constant *S = c.M.createConstant("scales", std::move(scales));
         Constant *O = c.M.createConstant("offsets", std::move(offsets));
         NodeValue in = c.in(I8, {2, 3});
         NodeValue bias = c.constant(c.k(0), {4});
         c.out(c.F->createRowwiseQuantizedFullyConnected(
             "n", in, W, S, O, bias, c.Tq(I8, {2, 4}, 0.1f, 0)));
       }},
      {"ChannelwiseQuantizedConvolution",
       K::ChannelwiseQuantizedConvolutionNodeKind, {{I8, I32}},
       [](Ctx &c) {
         Tensor filterScales(F32, {2}), biasScales(F32, {2});
         Tensor filterOffsets(I32I, {2}), biasOffsets(I32I, {2});
         for (dim_t i = 0; i < 2; ++i) {
           filterScales.getHandle<float>().raw(i) = 0.01f * (i + 1);
           // A bias scale is the input scale times the filter scale. The 0.05 repeats scaleOf(I8),
           // the scale of the input made below, so the two have to change together.
           biasScales.getHandle<float>().raw(i) = 0.05f * 0.01f * (i + 1);
           filterOffsets.getHandle<int32_t>().raw(i) = int32_t(i);
           biasOffsets.getHandle<int32_t>().raw(i) = 0;
         }
         NodeValue bias = c.constant(c.k(0), {2});
         c.out(c.F->createChannelwiseQuantizedConv(
             "n", c.in(I8, {1, 4, 4, 2}), c.constant(I8, {2, 3, 3, 2}), bias,
             c.M.createConstant("fs", std::move(filterScales)),
             c.M.createConstant("fo", std::move(filterOffsets)),
             c.M.createConstant("bs", std::move(biasScales)),
             c.M.createConstant("bo", std::move(biasOffsets)),
             c.Tq(I8, {1, 2, 2, 2}, 0.1f, 0), {3, 3}, {1, 1}, {0, 0, 0, 0}, 1,
             {1, 1}, false, false, quantization::Schema::Asymmetric, I8,
             c.k(0)));
       }},
  };
}

std::vector<OpRow> detectionAudioTraceRows() {
  return {
      {"NonMaxSuppression", K::NonMaxSuppressionNodeKind, {kIndexKinds},
       [](Ctx &c) {
         // The range covers the four corner coordinates of each box, and boxes within 0 to 4
         // overlap often enough to give the suppression work. Boxes and scores are float, and the
         // slot sets the kind of the results.
         Fill corner;
         corner.lo = 0;
         corner.hi = 4;
         auto *N = c.F->createNonMaxSuppressionONNX(
             "n", c.in(F32, {2, 6, 4}, corner), c.in(F32, {2, 2, 6}), 0, 3,
             0.4f, 0.1f, c.k(0));
         c.out(N->getNthResult(0));
         c.out(N->getNthResult(1));
       }},
      {"NonMaxSuppressionV4", K::NonMaxSuppressionNodeKind, {kIndexKinds},
       [](Ctx &c) {
         // These boxes are given by center and size. One range fills all four numbers, so starting
         // at 0.5 keeps widths and heights positive.
         Fill center;
         center.lo = 0.5;
         center.hi = 3;
         auto *N = c.F->createNonMaxSuppressionV4(
             "n", c.in(F32, {8, 4}, center), c.in(F32, {8}), 1, 4, 0.3f, 0.0f,
             c.k(0));
         c.out(N->getNthResult(0));
         c.out(N->getNthResult(1));
       }},
      {"TFLiteDetectionPostProcessRegular", K::TFLiteDetectionPostProcessNodeKind,
       {{F32}},
       [](Ctx &c) {
         // The anchors include sizes, which must be positive, so the whole tensor is kept between
         // 0.2 and 1.
         Fill anchors;
         anchors.lo = 0.2;
         anchors.hi = 1.0;
         auto *T = c.F->createTFLiteDetectionPostProcess(
             "n", c.in(F32, {1, 10, 4}), c.in(F32, {1, 10, 3}, positive()),
             c.in(F32, {10, 4}, anchors), 2, 4, 1, 3, 0.5f, 0.3f, 10, 10, 5, 5,
             true);
         for (unsigned r = 0; r < T->getNumResults(); ++r) {
           c.out(T->getNthResult(r));
         }
       }},
      {"TFLiteDetectionPostProcessFast", K::TFLiteDetectionPostProcessNodeKind,
       {{F32}},
       [](Ctx &c) {
         Fill anchors;
         anchors.lo = 0.2;
         anchors.hi = 1.0;
         // Three classes here and two in the row above, and in both the scores have one column
         // more than that, 4 and 3. The last argument picks the other suppression method.
         auto *T = c.F->createTFLiteDetectionPostProcess(
             "n", c.in(F32, {1, 10, 4}), c.in(F32, {1, 10, 4}, positive()),
             c.in(F32, {10, 4}, anchors), 3, 4, 2, 3, 0.5f, 0.3f, 10, 10, 5, 5,
             false);
         for (unsigned r = 0; r < T->getNumResults(); ++r) {
           c.out(T->getNthResult(r));
         }
       }},
      {"AudioSpectrogram", K::AudioSpectrogramNodeKind, {{F32}},
       [](Ctx &c) {
         c.out(c.F->createAudioSpectrogram("n", c.in(F32, {64}), 12, 8, true));
       }},
      {"MFCC", K::MFCCNodeKind, {{F32}},
       [](Ctx &c) {
         // The coefficients are taken from logarithms of the spectrogram's energies, so the input
         // is kept positive.
         c.out(c.F->createMFCC("n", c.in(F32, {3, 33}, positive()), 16000,
                               20, 4000, 6, 4));
       }},
      {"QuantizationProfile", K::QuantizationProfileNodeKind, {{F32}},
       [](Ctx &c) {
         // The create function puts its starting histogram and range into these bindings. They end
         // with this lambda, so the contents have to be copied out before it returns.
         PlaceholderBindings initial;
         NodeValue x = c.in(F32, {2, 5});
         auto *Q = c.F->createQuantizationProfile(initial, "p", x, 16);
         // The histogram and range start as the builder made them.
         for (NodeValue v : {Q->getHistogram(), Q->getComputationInfo()}) {
           auto *PH = llvm::cast<Placeholder>(v.getNode());
           Fill f;
           const Tensor *T = initial.get(PH);
           for (size_t i = 0; i < T->size(); ++i) {
             f.values.push_back(T->getHandle<float>().raw(i));
           }
           // runOn allocates tensors of its own and fills them by name. Without this entry the
           // histogram and range would start from pseudo-random data.
           c.fills[PH->getName().str()] = f;
         }
         c.out(c.F->createRelu("keep", x));
       }},
      {"TraceEvent", K::TraceEventNodeKind, {{I64I}},
       [](Ctx &c) {
         Placeholder *events = c.in(c.k(0), {2, 1});
         // The buffer receives timestamps, which differ from run to run, so it can't be compared.
         // The relu result below still is.
         c.unchecked.insert(events->getName().str());
         NodeValue x = c.in(F32, {2, 5});
         // Writes to slot 0 of the two-entry buffer, and the end event to slot 1, so both events
         // keep their own entry.
         c.F->createTraceEvent("start", "B", events, 0);
         c.out(c.F->createRelu("work", x));
         c.F->createTraceEvent("end", "E", events, 1);
       }},
  };
}

std::vector<OpRow> opRows() {
  std::vector<OpRow> rows;
  // A new group of rows has to be added to this list. Otherwise neither the main test nor the
  // table test sees it, and the latter would report its node kinds as missing if the backend
  // admits them.
  for (auto part : {elementwiseRows(), dataMovementRows(), gatherRows(),
                    reductionRows(), matrixAndWindowRows(), gradientRows(),
                    sparseRows(), quantizationRows(),
                    detectionAudioTraceRows()}) {
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}

} // namespace
