// Every node kind the CPU backend admits, over every element kind the
// verifier accepts for it, ranks 1 to 6 where the kind takes them and the
// ranges of its attributes (strides, pads, dilations, groups, axes, 1-D and
// 3-D forms, sizes that are not multiples of a vector, axes of size 1), run
// on the CPU backend and on the interpreter over the same inputs: ordinary
// values, and edge values (NaN, infinities, signed zeros, subnormals, the
// ends of the integer ranges). The CPU backend runs each node as it is
// built, as its support table admits it, and after the whole compile
// pipeline. Each result agrees with the interpreter's within the step its
// case states, or the node is refused cleanly: by both backends, or by the
// CPU backend at compile time. A backend that admits more than it computes
// fails here; so does a kind the CPU backend admits without a case.
//
// The cases come from one table (allKinds()), one row per node kind with
// its forms; the element kinds of each row are tried in turn. A few forms
// of one row and element kind are compiled as one function, and only a
// function that is refused is split to find the forms refused.

#include "LLVMTestSupport.h"

#include "tarq/Backend/NodeSupport.h"
#include "tarq/Backends/Backends.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;
using tarq::test::countNodes;

namespace {

using EK = ElemKind;
using K = Kinded::Kind;

constexpr EK F32 = EK::FloatTy;
constexpr EK F16 = EK::Float16Ty;
constexpr EK BF16 = EK::BFloat16Ty;
constexpr EK F64 = EK::Float64Ty;
constexpr EK I8 = EK::Int8QTy;
constexpr EK UI8 = EK::UInt8QTy;
constexpr EK I16 = EK::Int16QTy;
constexpr EK I32 = EK::Int32QTy;
constexpr EK I64 = EK::Int64QTy;
constexpr EK U8I = EK::UInt8ITy;
constexpr EK I32I = EK::Int32ITy;
constexpr EK I64I = EK::Int64ITy;
constexpr EK BOOL = EK::BoolTy;
constexpr EK UI8F = EK::UInt8FusedQTy;
constexpr EK UI8F16 = EK::UInt8FusedFP16QTy;
constexpr EK UI4F16 = EK::UInt4FusedFP16QTy;
constexpr EK UI4F = EK::UInt4FusedQTy;

/// Every element kind: the first slot of each row is tried with all.
const std::vector<EK> everyKind = {F32,  F16, BF16, F64, I8,     UI8,
                                   I16,  I32, I64,  U8I, I32I,   I64I,
                                   BOOL, UI8F, UI8F16, UI4F16, UI4F};
const std::vector<EK> indexKinds = {I32I, I64I};

std::string nameOf(EK kind) { return Type::getElementName(kind).str(); }

//===----------------------------------------------------------------------===//
// Inputs
//===----------------------------------------------------------------------===//

/// The scale and offset of each quantized kind in these cases; results of
/// nodes that may change them get the second pair, so that every rescale
/// is exercised.
struct Quantization {
  float scale;
  int32_t offset;
};
Quantization quantizationOf(EK kind, bool second) {
  switch (kind) {
  case I8:
    return second ? Quantization{0.07f, -3} : Quantization{0.05f, 2};
  case UI8:
    return second ? Quantization{0.03f, 100} : Quantization{0.05f, 128};
  case I16:
    return second ? Quantization{0.0031f, -7} : Quantization{0.002f, 5};
  case I32:
    return second ? Quantization{0.0041f, 3} : Quantization{0.0025f, -4};
  default:
    return second ? Quantization{0.3f, 0} : Quantization{0.25f, 0};
  }
}

bool isFloatKind(EK kind) {
  return kind == F32 || kind == F16 || kind == BF16 || kind == F64;
}

/// The range of the stored values of an integer or quantized kind.
void rangeOf(EK kind, double &lo, double &hi) {
  switch (kind) {
  case I8:
    lo = -128, hi = 127;
    return;
  case I16:
    lo = -32768, hi = 32767;
    return;
  case I32:
  case I32I:
    lo = -2147483648.0, hi = 2147483647.0;
    return;
  case I64:
  case I64I:
    lo = -9223372036854775808.0, hi = 9223372036854775807.0;
    return;
  case BOOL:
    lo = 0, hi = 1;
    return;
  default:
    lo = 0, hi = 255;
    return;
  }
}

/// Stores \p v at element \p i of \p T, converted to its kind (integers
/// saturated to the kind's range; fused kinds as raw bytes).
void setElement(Tensor &T, size_t i, double v) {
  switch (T.getElementType()) {
  case F32:
    T.getHandle<float>().raw(i) = float(v);
    return;
  case F16:
    T.getHandle<float16>().raw(i) = float16(float(v));
    return;
  case BF16:
    T.getHandle<bfloat16>().raw(i) = bfloat16(float(v));
    return;
  case F64:
    T.getHandle<double>().raw(i) = v;
    return;
  default:
    break;
  }
  double lo, hi;
  rangeOf(T.getElementType(), lo, hi);
  const double c = std::isnan(v) ? 0 : std::min(hi, std::max(lo, v));
  switch (T.getElementType()) {
  case I8:
    T.getHandle<int8_t>().raw(i) = int8_t(c);
    return;
  case I16:
    T.getHandle<int16_t>().raw(i) = int16_t(c);
    return;
  case I32:
  case I32I:
    T.getHandle<int32_t>().raw(i) = int32_t(c);
    return;
  case I64:
  case I64I:
    T.getHandle<int64_t>().raw(i) =
        c >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max()
                                   : int64_t(c);
    return;
  case BOOL:
    T.getHandle<bool>().raw(i) = c != 0;
    return;
  default:
    // ui8, uindex8 and the fused kinds: one byte an element.
    reinterpret_cast<uint8_t *>(T.getUnsafePtr())[i] = uint8_t(c);
    return;
  }
}

/// Element \p i of \p T as a double (a fused kind's raw byte).
double valueAt(const Tensor &T, size_t i) {
  switch (T.getElementType()) {
  case F32:
    return T.getHandle<float>().raw(i);
  case F16:
    return float(T.getHandle<float16>().raw(i));
  case BF16:
    return float(T.getHandle<bfloat16>().raw(i));
  case F64:
    return T.getHandle<double>().raw(i);
  case I8:
    return T.getHandle<int8_t>().raw(i);
  case I16:
    return T.getHandle<int16_t>().raw(i);
  case I32:
  case I32I:
    return T.getHandle<int32_t>().raw(i);
  case I64:
  case I64I:
    return double(T.getHandle<int64_t>().raw(i));
  case BOOL:
    return T.getHandle<bool>().raw(i);
  default:
    return reinterpret_cast<const uint8_t *>(T.getUnsafePtr())[i];
  }
}

/// The two sets of inputs every case runs on.
enum class Pass { Ordinary, Edges };
const Pass passes[] = {Pass::Ordinary, Pass::Edges};
const char *nameOf(Pass p) { return p == Pass::Ordinary ? "ordinary" : "edges"; }

/// What an input of a case holds.
enum class Fill {
  /// Ordinary values across the kind's range (floats in [-3, 3]); edge
  /// values among them in the edge pass.
  Any,
  /// Values of one sign, away from zero (floats in [0.5, 3]); positive
  /// edge values among them in the edge pass.
  Positive,
  /// Few distinct values, so that comparisons meet equal operands.
  Few,
};

/// The edge values of a kind, as stored values; floats of a magnitude that
/// overflows in products only with \p huge (a sum of them depends on the
/// order of its terms, which the CPU kernels may change).
std::vector<double> edgeValues(EK kind, Fill fill, int32_t offset, bool huge) {
  if (isFloatKind(kind)) {
    const double nan = std::nan(""), inf = INFINITY;
    std::vector<double> v =
        fill == Fill::Positive
            ? std::vector<double>{inf, 1e-40, 0.0, 1e-3, 2.5}
            : std::vector<double>{nan, inf, -inf, 0.0, -0.0, 1e-40, -1e-40,
                                  -2.5, 0.5};
    if (huge) {
      v.push_back(1e30);
      if (fill != Fill::Positive) {
        v.push_back(-1e30);
      }
    }
    return v;
  }
  double lo, hi;
  rangeOf(kind, lo, hi);
  if (kind == BOOL) {
    return {0, 1};
  }
  if (fill == Fill::Positive) {
    return {hi, hi - 1, double(offset) + 1};
  }
  return {lo, hi, lo + 1, hi - 1, double(offset), double(offset) - 1,
          double(offset) + 1, 0};
}

//===----------------------------------------------------------------------===//
// The graph of a case
//===----------------------------------------------------------------------===//

/// One function under construction: the element kinds of the row's two
/// slots, its inputs and how each is filled in each pass.
class Graph {
public:
  Graph(EK a, EK b, unsigned seed, bool huge)
      : A(a), B(b), F(M.createFunction("f")), huge_(huge), seed_(seed) {}

  /// The inputs made from now on are of form \p form: their values depend
  /// on the seed, the form and their place in it, not on the other forms
  /// of the function.
  void startForm(size_t form) {
    formSeed_ = seed_ * 7919u + unsigned(form) * 131u;
    formInputs_ = 0;
  }

  const EK A, B;
  Module M;
  Function *F;

  /// The type of a value of \p kind; quantized kinds with the first (or,
  /// with \p second, the second) parameters of this test.
  TypeRef ty(EK kind, llvm::ArrayRef<dim_t> dims, bool second = false) {
    if (isQuantizedElemKind(kind)) {
      const Quantization q = quantizationOf(kind, second);
      return M.uniqueType(kind, dims, q.scale, q.offset);
    }
    return M.uniqueType(kind, dims);
  }

  /// An input of \p kind filled as \p fill says.
  Placeholder *in(EK kind, llvm::ArrayRef<dim_t> dims, Fill fill = Fill::Any,
                  bool second = false) {
    Placeholder *PH = placeholder(ty(kind, dims, second));
    fills_.push_back({PH, nextSeed(), [this, fill](Tensor &T, Pass pass, std::mt19937 &rng) {
                        fillValues(T, fill, pass, rng);
                      }});
    return PH;
  }
  /// An input of type \p T.
  Placeholder *in(TypeRef T, Fill fill = Fill::Any) {
    Placeholder *PH = placeholder(T);
    fills_.push_back({PH, nextSeed(), [this, fill](Tensor &T, Pass pass, std::mt19937 &rng) {
                        fillValues(T, fill, pass, rng);
                      }});
    return PH;
  }
  /// An input of the first slot's kind.
  Placeholder *a(llvm::ArrayRef<dim_t> dims, Fill fill = Fill::Any) {
    return in(A, dims, fill);
  }

  /// An input holding \p values (repeated) in both passes.
  Placeholder *values(EK kind, llvm::ArrayRef<dim_t> dims,
                      std::vector<double> values) {
    Placeholder *PH = placeholder(ty(kind, dims));
    fills_.push_back({PH, nextSeed(), [values](Tensor &T, Pass, std::mt19937 &) {
                        for (size_t i = 0; i < T.size(); ++i) {
                          setElement(T, i, values[i % values.size()]);
                        }
                      }});
    return PH;
  }

  /// An input of indices in [0, bound); the edge pass holds the ends of
  /// the range more often.
  Placeholder *indices(EK kind, llvm::ArrayRef<dim_t> dims, int64_t bound) {
    Placeholder *PH = placeholder(ty(kind, dims));
    fills_.push_back({PH, nextSeed(), [bound](Tensor &T, Pass pass, std::mt19937 &rng) {
                        std::uniform_int_distribution<int64_t> d(0, bound - 1);
                        for (size_t i = 0; i < T.size(); ++i) {
                          int64_t v = d(rng);
                          if (pass == Pass::Edges && i % 3 == 0) {
                            v = i % 2 ? bound - 1 : 0;
                          }
                          setElement(T, i, double(v));
                        }
                      }});
    return PH;
  }

  /// A constant of \p kind holding \p values (repeated).
  Constant *constant(EK kind, llvm::ArrayRef<dim_t> dims,
                     const std::vector<double> &values, bool second = false) {
    Constant *C =
        M.createConstant(ty(kind, dims, second), "c" + std::to_string(n_++));
    for (size_t i = 0; i < C->getPayload().size(); ++i) {
      setElement(C->getPayloadMutable(), i, values[i % values.size()]);
    }
    return C;
  }

  /// Rows of fused data of the first slot's kind: bytes, then the row's
  /// float scale and offset; an ordinary input of the kind when it is not
  /// fused.
  Placeholder *fusedRows(dim_t rows, dim_t columns) {
    if (A != UI8F) {
      return a({rows, columns + 8});
    }
    Placeholder *PH = placeholder(M.uniqueType(UI8F, {rows, columns + 8}, 1, 0));
    fills_.push_back({PH, nextSeed(), [rows, columns](Tensor &T, Pass pass,
                                          std::mt19937 &rng) {
                        auto *bytes = reinterpret_cast<uint8_t *>(
                            T.getUnsafePtr());
                        std::uniform_int_distribution<int> d(0, 255);
                        for (dim_t r = 0; r < rows; ++r) {
                          uint8_t *row = bytes + r * (columns + 8);
                          for (dim_t c = 0; c < columns; ++c) {
                            row[c] = pass == Pass::Edges && c % 2
                                         ? uint8_t(c % 4 == 1 ? 255 : 0)
                                         : uint8_t(d(rng));
                          }
                          const float so[2] = {0.02f * float(r + 1),
                                               -1.0f + float(r)};
                          std::memcpy(row + columns, so, 8);
                        }
                      }});
    return PH;
  }

  /// Bindings of every placeholder of the module, inputs filled for
  /// \p pass: the same values every time they are asked for.
  PlaceholderBindings bindings(Pass pass) {
    PlaceholderBindings &made = made_[pass == Pass::Edges];
    if (made.pairs().empty()) {
      for (Placeholder *PH : M.getPlaceholders()) {
        made.allocate(PH)->zero();
      }
      for (Fill_ &f : fills_) {
        std::mt19937 rng(f.seed);
        f.fill(*made.get(f.input), pass, rng);
      }
    }
    return made.clone();
  }

private:
  Placeholder *placeholder(TypeRef T) {
    return M.createPlaceholder(T, "in" + std::to_string(n_++), false);
  }

  void fillValues(Tensor &T, Fill fill, Pass pass, std::mt19937 &rng) const {
    const EK kind = T.getElementType();
    const bool quantized = isQuantizedElemKind(kind);
    const int32_t offset = quantized ? T.getType().getOffset() : 0;
    std::vector<double> edges;
    if (pass == Pass::Edges) {
      edges = edgeValues(kind, fill, offset, huge_);
    }
    for (size_t i = 0; i < T.size(); ++i) {
      double v;
      if (!edges.empty() && i % 2 == 0) {
        v = edges[(i / 2) % edges.size()];
      } else if (isFloatKind(kind)) {
        std::uniform_real_distribution<double> any(-3, 3), positive(0.5, 3);
        std::uniform_int_distribution<int> few(-1, 1);
        v = fill == Fill::Positive ? positive(rng)
            : fill == Fill::Few    ? few(rng)
                                   : any(rng);
      } else if (kind == BOOL) {
        v = std::uniform_int_distribution<int>(0, 1)(rng);
      } else {
        // Around the offset for quantized kinds, small integers for the
        // integer kinds.
        double lo, hi;
        rangeOf(kind, lo, hi);
        const double reach =
            kind == I8 || kind == UI8 || kind == U8I || kind == UI8F
                ? 100
            : quantized ? 3000
                        : 20;
        const double center =
            kind == UI8 || kind == U8I || !std::isfinite(lo) ? 128 : offset;
        std::uniform_real_distribution<double> any(-reach, reach),
            positive(reach / 8, reach);
        std::uniform_int_distribution<int> few(-1, 1);
        v = std::round(center + (fill == Fill::Positive ? positive(rng)
                                 : fill == Fill::Few    ? few(rng) * reach / 4
                                                        : any(rng)));
        if (kind == UI8 || kind == U8I || isFusedQuantizedElemKind(kind)) {
          v = std::fabs(v - 128);
        }
      }
      setElement(T, i, v);
    }
  }

  unsigned n_{0};
  const bool huge_;
  const unsigned seed_;
  unsigned formSeed_{0}, formInputs_{0};
  unsigned nextSeed() { return formSeed_ + formInputs_++; }
  PlaceholderBindings made_[2];
  /// How an input is filled, from its own sequence of random numbers.
  struct Fill_ {
    Placeholder *input;
    unsigned seed;
    std::function<void(Tensor &, Pass, std::mt19937 &)> fill;
  };
  std::vector<Fill_> fills_;
};

//===----------------------------------------------------------------------===//
// The table
//===----------------------------------------------------------------------===//

/// How far a result may be from the interpreter's.
struct Tolerance {
  /// Relative, of float results.
  double rel = 1e-5;
  /// Absolute, of float results, as a fraction of the largest finite
  /// magnitude of the interpreter's output (sums in another order).
  double ofLargest = 0;
  /// Absolute, of float results: kernels whose error bound is absolute.
  double abs = 0;
  /// Stored quantized values: the two backends requantize through
  /// different roundings of the same factor.
  double codes = 1;
  /// Whether a non-finite result stands for any other: the two backends'
  /// FFTs (a real one of half length on the CPU backend) meet an infinite
  /// sample in other sums, inf in one and inf - inf in the other.
  bool nonFiniteAlike = false;
};

/// One form of a row: a name that says what it exercises and the builder
/// of the node, which returns the values the case compares.
struct Form {
  std::string name;
  std::function<std::vector<NodeValue>(Graph &)> build;
};

struct Row {
  /// The kind under test: every form makes one node of it.
  K kind;
  /// A name of its own where a kind has several rows.
  std::string name;
  /// The element kinds of the second slot (index or bias kinds); empty for
  /// a row of one slot.
  std::vector<EK> bs;
  std::vector<Form> forms;
  Tolerance tolerance{};
  /// False for nodes whose results are not defined by their inputs.
  bool compare{true};
  /// Whether the edge values hold floats that overflow in products: not
  /// for kernels that sum, whose order of terms is free.
  bool huge{true};
  /// The most forms compiled as one function: larger functions take
  /// longer to compile than their parts, much longer for some kernels.
  size_t formsAFunction{3};
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

/// Combinations the CPU backend runs that the interpreter has no kernel
/// for: they are run, and not compared. The row, the combination
/// ("i8/index32") and why.
struct RunOnly {
  const char *row;
  const char *combination;
  const char *why;
};

const RunOnly interpreterHasNoKernel[] = {
    {"SoftMax", "i8/index32", "no int8 softmax"},
    {"SoftMax", "i8/index64", "no int8 softmax"},
    {"MaxPool", "float/index32", "64-bit argmax only"},
    {"MaxPool", "i8/index32", "64-bit argmax only"},
    {"MaxPoolGrad", "float/index32", "64-bit argmax only"},
    {"CrossEntropyLoss", "float/index32", "64-bit labels only"},
    {"SoftMaxGrad", "float/index32", "64-bit selections only"},
    {"SparseLengthsWeightedSumGrad", "float/index32",
     "64-bit indices only in the gradient"},
    // The CPU backend demotes 64-bit indices to 32 bits before it compiles.
    {"LengthsSum", "float/index64", "32-bit lengths only"},
    // The CPU backend's first pass makes a quantized HardSwish a table.
    {"HardSwish", "i8", "no quantized HardSwish"},
    {"HardSwish", "i16", "no quantized HardSwish"},
};

//===----------------------------------------------------------------------===//
// Running
//===----------------------------------------------------------------------===//

/// Runs \p check, keeping away what it prints.
template <class T> T quietly(const std::function<T()> &check) {
  testing::internal::CaptureStderr();
  T result = check();
  llvm::errs().flush();
  testing::internal::GetCapturedStderr();
  return result;
}

/// What one backend made of one function, in both passes.
struct Outcome {
  /// In this order: a way that ran, or was refused only at run time, is
  /// one that compiled (>= Ran).
  enum { NotTried, RefusedAtCompile, Ran, RefusedAtRun } what = NotTried;
  std::string message;
  /// [pass][output]
  std::vector<std::vector<Tensor>> outputs;
};

/// Compiles \p F for \p B (after the compile pipeline with \p optimize)
/// and runs it once per pass.
Outcome runOn(const Backend &B, Graph &g, Function *F, bool optimize,
              const std::vector<Placeholder *> &outputs) {
  Outcome o;
  auto compiled =
      quietly<Expected<std::unique_ptr<CompiledFunction>>>(
          [&]() -> Expected<std::unique_ptr<CompiledFunction>> {
        CompilationContext cctx;
        if (optimize) {
          RETURN_IF_ERR(optimizeFunction(F, B, cctx));
        }
        return B.compile(F, cctx.backendOptions);
      });
  if (!compiled) {
    o.what = Outcome::RefusedAtCompile;
    o.message = ERR_TO_STRING(compiled.takeError(), false);
    return o;
  }
  for (Pass pass : passes) {
    PlaceholderBindings bindings = g.bindings(pass);
    Error err = quietly<Error>([&]() { return runOnce(**compiled, bindings); });
    if (err) {
      o.what = Outcome::RefusedAtRun;
      o.message = std::string(nameOf(pass)) + ": " +
                  ERR_TO_STRING(std::move(err), false);
      return o;
    }
    std::vector<Tensor> results;
    for (Placeholder *PH : outputs) {
      results.push_back(bindings.get(PH)->clone());
    }
    o.outputs.push_back(std::move(results));
  }
  o.what = Outcome::Ran;
  return o;
}

/// Whether \p got holds \p want's values within \p tol; what differs
/// otherwise.
std::string disagreement(const Tensor &got, const Tensor &want,
                         const Tolerance &tol) {
  if (got.getElementType() != want.getElementType() ||
      got.dims() != want.dims()) {
    return "type " + got.getType().toString() + ", wanted " +
           want.getType().toString();
  }
  const EK kind = want.getElementType();
  double largest = 0;
  for (size_t i = 0, e = want.size(); i < e; ++i) {
    const double b = valueAt(want, i);
    if (std::isfinite(b)) {
      largest = std::max(largest, std::fabs(b));
    }
  }
  std::string report;
  size_t bad = 0;
  for (size_t i = 0, e = want.size(); i < e; ++i) {
    const double a = valueAt(got, i), b = valueAt(want, i);
    bool same;
    if (isFloatKind(kind)) {
      if (std::isnan(a) || std::isnan(b) || std::isinf(a) || std::isinf(b)) {
        same = (std::isnan(a) && std::isnan(b)) || a == b ||
               (tol.nonFiniteAlike && !std::isfinite(a) && !std::isfinite(b));
      } else {
        same = std::fabs(a - b) <=
               tol.rel * std::max(std::fabs(a), std::fabs(b)) +
                   tol.ofLargest * largest + tol.abs;
      }
    } else if (isQuantizedElemKind(kind)) {
      same = std::fabs(a - b) <= tol.codes;
    } else {
      same = a == b;
    }
    if (!same && bad++ < 4) {
      report += " [" + std::to_string(i) + "] " +
                ::testing::PrintToString(a) + " for " +
                ::testing::PrintToString(b) + ";";
    }
  }
  if (!bad) {
    return "";
  }
  return std::to_string(bad) + " of " + std::to_string(want.size()) +
         " elements differ:" + report;
}

/// One row at one pair of element kinds. Its valid forms are run on each
/// way of computing them (the CPU backend as built, after the pipeline,
/// and the interpreter) in one function, and a function that is refused
/// is split in halves until each refusal is a form of its own. A form's
/// inputs hold the same values whichever other forms share its function,
/// so that its results on the three ways compare.
class Sweep {
public:
  Sweep(const Row &row, EK a, EK b, unsigned seed)
      : row_(row), a_(a), b_(b), seed_(seed),
        interpreter_(createBackend("Interpreter")) {}

  std::string combination() const {
    return row_.bs.empty() ? nameOf(a_) : nameOf(a_) + "/" + nameOf(b_);
  }

  /// The forms whose nodes verify, and whether the CPU backend's table
  /// admits each as built.
  void findValidForms() {
    for (size_t i = 0; i < row_.forms.size(); ++i) {
      Graph g(a_, b_, seed_, row_.huge);
      if (saveForm(g, i).empty() ||
          !quietly<bool>([&]() { return g.F->verify(); })) {
        continue;
      }
      ASSERT_GT(countNodes(*g.F, row_.kind), 0u)
          << row_.forms[i].name << " makes no "
          << Kinded::getKindName(row_.kind);
      bool admitted = true;
      for (const Node &N : g.F->getNodes()) {
        admitted &= cpu_.isOpSupported(NodeInfo(N));
      }
      valid_.push_back(i);
      if (admitted) {
        admitted_.push_back(i);
      }
    }
  }

  bool hasValidForms() const { return !valid_.empty(); }

  /// Runs the forms on the three ways and compares them; the number of
  /// forms the CPU backend computed.
  unsigned runAndCompare() {
    // The node as built, as the support table admits it; then the node
    // after the compile pipeline, as a user's graph reaches it.
    runWay(Raw, admitted_);
    // A form the table does not admit as built is refused after the
    // pipeline too, most often: each runs alone, so that refusals need no
    // splitting.
    runWay(Optimized, admitted_);
    for (size_t i : valid_) {
      if (!std::count(admitted_.begin(), admitted_.end(), i)) {
        runWay(Optimized, {i});
      }
    }
    std::vector<size_t> ranOnCPU;
    for (size_t i : valid_) {
      if (outcome(Raw, i).what >= Outcome::Ran ||
          outcome(Optimized, i).what >= Outcome::Ran) {
        ranOnCPU.push_back(i);
      }
    }
    runWay(Reference, ranOnCPU);
    unsigned computed = 0;
    for (size_t i : valid_) {
      SCOPED_TRACE(row_.forms[i].name);
      for (Way way : {Raw, Optimized}) {
        SCOPED_TRACE(way == Raw ? "as built" : "after the compile pipeline");
        computed += judge(outcome(way, i), outcome(Reference, i));
      }
    }
    return computed;
  }

private:
  enum Way { Raw, Optimized, Reference, numWays };

  /// Builds form \p i into \p g; the placeholders its values are saved to.
  std::vector<Placeholder *> saveForm(Graph &g, size_t i) {
    g.startForm(i);
    std::vector<Placeholder *> saved;
    for (NodeValue v : row_.forms[i].build(g)) {
      saved.push_back(g.F->createSave("out", v)->getPlaceholder());
    }
    return saved;
  }

  Outcome &outcome(Way way, size_t form) { return outcomes_[way][form]; }

  void split(Way way, const std::vector<size_t> &forms) {
    const size_t half = forms.size() / 2;
    runWay(way, std::vector<size_t>(forms.begin(), forms.begin() + half));
    runWay(way, std::vector<size_t>(forms.begin() + half, forms.end()));
  }

  /// Runs \p forms in one function on \p way, splitting it while it is
  /// refused.
  void runWay(Way way, const std::vector<size_t> &forms) {
    if (forms.empty()) {
      return;
    }
    if (forms.size() > row_.formsAFunction) {
      split(way, forms);
      return;
    }
    Graph g(a_, b_, seed_, row_.huge);
    std::vector<size_t> counts;
    std::vector<Placeholder *> all;
    for (size_t i : forms) {
      std::vector<Placeholder *> own = saveForm(g, i);
      all.insert(all.end(), own.begin(), own.end());
      counts.push_back(own.size());
    }
    const Backend &B = way == Reference ? *interpreter_ : cpu_;
    Outcome o = runOn(B, g, g.F->clone("copy"), way != Raw, all);
    if (o.what != Outcome::Ran && forms.size() > 1) {
      split(way, forms);
      return;
    }
    size_t first = 0;
    for (size_t f = 0; f < forms.size(); ++f) {
      Outcome &own = outcome(way, forms[f]);
      own.what = o.what;
      own.message = o.message;
      for (const std::vector<Tensor> &pass : o.outputs) {
        std::vector<Tensor> part;
        for (size_t k = first; k < first + counts[f]; ++k) {
          part.push_back(pass[k].clone());
        }
        own.outputs.push_back(std::move(part));
      }
      first += counts[f];
    }
  }

  /// Whether the CPU backend computed the form (1) or not (0), with a
  /// failure where it disagrees with the interpreter.
  unsigned judge(const Outcome &cpu, const Outcome &reference) {
    switch (cpu.what) {
    case Outcome::NotTried:
    case Outcome::RefusedAtCompile:
      return 0;
    case Outcome::RefusedAtRun:
      EXPECT_EQ(reference.what, Outcome::RefusedAtRun)
          << "the CPU backend refuses at run time (" << cpu.message
          << ") what the interpreter "
          << (reference.what == Outcome::Ran ? "computes"
                                             : "refuses otherwise: " +
                                                   reference.message);
      return 0;
    case Outcome::Ran:
      break;
    }
    if (!row_.compare) {
      return 1;
    }
    for (const RunOnly &r : interpreterHasNoKernel) {
      if (row_.name == r.row && combination() == r.combination) {
        EXPECT_NE(reference.what, Outcome::Ran)
            << "the interpreter computes " << combination() << ": compare it";
        return 1;
      }
    }
    if (reference.what != Outcome::Ran) {
      ADD_FAILURE() << "the CPU backend computes what the interpreter refuses: "
                    << reference.message;
      return 1;
    }
    for (size_t p = 0; p < 2; ++p) {
      for (size_t o = 0; o < cpu.outputs[p].size(); ++o) {
        const std::string why = disagreement(
            cpu.outputs[p][o], reference.outputs[p][o], row_.tolerance);
        EXPECT_EQ(why, "") << nameOf(passes[p]) << " values, output " << o;
      }
    }
    return 1;
  }

  const Row &row_;
  const EK a_, b_;
  const unsigned seed_;
  CPUBackend cpu_;
  std::unique_ptr<Backend> interpreter_;
  std::vector<size_t> valid_, admitted_;
  std::map<size_t, Outcome> outcomes_[numWays];
};

//===----------------------------------------------------------------------===//
// The rows
//===----------------------------------------------------------------------===//

using Dims = std::vector<dim_t>;
using Values = std::vector<NodeValue>;
using Build = std::function<Values(Graph &)>;

/// Shapes of ranks 1 to 6: no extent a multiple of a vector, axes of size 1
/// among them, and one long enough for a vector body and a tail.
const std::vector<Dims> ranked = {{13},         {3, 11},         {2, 3, 7},
                                  {2, 1, 3, 5}, {1, 2, 3, 1, 9}, {2, 1, 2, 3, 1, 5},
                                  {67}};

/// A number as a short name: 2, 0.1, -0.5, 1e+30.
std::string numberName(float v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

std::string dimsName(const Dims &d) {
  std::string s;
  for (dim_t x : d) {
    s += (s.empty() ? "" : "x") + std::to_string(x);
  }
  return s;
}

/// One form per shape of \p shapes, named after the shape.
std::vector<Form> overShapes(const std::vector<Dims> &shapes,
                             const std::function<Values(Graph &, const Dims &)> &f,
                             const std::string &prefix = "") {
  std::vector<Form> forms;
  for (const Dims &d : shapes) {
    forms.push_back({prefix + dimsName(d), [f, d](Graph &g) { return f(g, d); }});
  }
  return forms;
}

template <class NodeTy>
using Unary = NodeTy *(Function::*)(llvm::StringRef, TypeRef, NodeValue);
template <class NodeTy>
using Binary = NodeTy *(Function::*)(llvm::StringRef, TypeRef, NodeValue,
                                     NodeValue);
template <class NodeTy>
using Compare = NodeTy *(Function::*)(llvm::StringRef, NodeValue, NodeValue);

/// An element-wise unary node over every rank, its result in the second
/// quantization.
template <class NodeTy>
std::vector<Form> unaryForms(Unary<NodeTy> create, Fill fill = Fill::Any) {
  return overShapes(ranked, [=](Graph &g, const Dims &d) -> Values {
    return {(g.F->*create)("n", g.ty(g.A, d, true), g.a(d, fill))};
  });
}

template <class NodeTy>
std::vector<Form> binaryForms(Binary<NodeTy> create, Fill lhs = Fill::Any,
                              Fill rhs = Fill::Any) {
  return overShapes(ranked, [=](Graph &g, const Dims &d) -> Values {
    return {(g.F->*create)("n", g.ty(g.A, d, true), g.a(d, lhs),
                           g.a(d, rhs))};
  });
}

/// Comparisons meet equal operands (few values), and operands of another
/// scale.
template <class NodeTy> std::vector<Form> compareForms(Compare<NodeTy> create) {
  auto forms = overShapes(ranked, [=](Graph &g, const Dims &d) -> Values {
    return {(g.F->*create)("n", g.a(d, Fill::Few), g.a(d, Fill::Few))};
  });
  forms.push_back({"other_scales", [=](Graph &g) -> Values {
                     return {(g.F->*create)(
                         "n", g.in(g.A, {19}, Fill::Few),
                         g.in(g.A, {19}, Fill::Few, /*second=*/true))};
                   }});
  return forms;
}

/// Output extent of a window along one axis.
dim_t windowOut(dim_t in, unsigned k, unsigned s, unsigned before,
                unsigned after) {
  return (in + before + after - k) / s + 1;
}

/// A 2-D pool over NHWC (or NCHW) dims, and the 3-D forms over NTHWC (or
/// NCTHW): kernels, strides and pads (begin, then end, per axis for 3-D;
/// top, left, bottom, right for 2-D).
struct Window {
  std::string name;
  Dims input;
  std::vector<unsigned> kernels, strides, pads;
  unsigned layout;
};

const std::vector<Window> poolWindows = {
    {"2x2s2", {1, 4, 6, 3}, {2, 2}, {2, 2}, {0, 0, 0, 0}, NHWC},
    {"3x3s1p1_9ch", {2, 5, 5, 9}, {3, 3}, {1, 1}, {1, 1, 1, 1}, NHWC},
    {"3x3s2_asym_pads", {1, 7, 6, 4}, {3, 3}, {2, 2}, {0, 1, 2, 0}, NHWC},
    {"2x3s1x2", {1, 5, 7, 17}, {2, 3}, {1, 2}, {1, 0, 0, 1}, NHWC},
    {"1x1", {1, 3, 3, 5}, {1, 1}, {1, 1}, {0, 0, 0, 0}, NHWC},
    {"1d_1x3", {1, 1, 9, 4}, {1, 3}, {1, 1}, {0, 1, 0, 1}, NHWC},
    {"window_in_pads", {1, 2, 2, 3}, {2, 2}, {2, 2}, {2, 2, 2, 2}, NHWC},
    {"global_7x7", {1, 7, 7, 19}, {7, 7}, {1, 1}, {0, 0, 0, 0}, NHWC},
    {"nchw_2x2s2", {1, 3, 4, 6}, {2, 2}, {2, 2}, {0, 0, 0, 0}, NCHW},
    {"nchw_3x3p1", {1, 2, 5, 5}, {3, 3}, {1, 1}, {1, 1, 1, 1}, NCHW},
    {"nthwc_2x2x2", {1, 2, 2, 2, 3}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0},
     NTHWC},
    {"nthwc_3x3x3p1", {1, 3, 4, 5, 2}, {3, 3, 3}, {1, 2, 1},
     {1, 1, 0, 1, 1, 0}, NTHWC},
    {"ncthw_2x2x2", {1, 3, 2, 4, 4}, {2, 2, 2}, {1, 2, 2}, {0, 0, 0, 0, 0, 0},
     NCTHW},
};

/// The output dims of \p w.
Dims windowDims(const Window &w) {
  const Dims &d = w.input;
  if (w.kernels.size() == 2) {
    const bool nchw = w.layout == NCHW;
    const dim_t H = d[nchw ? 2 : 1], W = d[nchw ? 3 : 2];
    const dim_t OH = windowOut(H, w.kernels[0], w.strides[0], w.pads[0], w.pads[2]);
    const dim_t OW = windowOut(W, w.kernels[1], w.strides[1], w.pads[1], w.pads[3]);
    return nchw ? Dims{d[0], d[1], OH, OW} : Dims{d[0], OH, OW, d[3]};
  }
  const bool ncthw = w.layout == NCTHW;
  Dims out = d;
  for (unsigned a = 0; a < 3; ++a) {
    const dim_t in = d[(ncthw ? 2 : 1) + a];
    out[(ncthw ? 2 : 1) + a] =
        windowOut(in, w.kernels[a], w.strides[a], w.pads[2 * a], w.pads[2 * a + 1]);
  }
  return out;
}

/// A max pool of \p w over \p x, its argmax of the second slot's kind.
MaxPoolNode *maxPool(Graph &g, NodeValue x, const Window &w) {
  const Dims out = windowDims(w);
  return llvm::cast<MaxPoolNode>(g.F->addNode(
      new MaxPoolNode("pool", g.ty(g.A, out), g.ty(g.B, out), x, w.kernels,
                      w.strides, w.pads, w.layout)));
}

/// 2-D convolutions over NHWC: shape, kernels, strides, pads, group,
/// dilation and output channels.
struct ConvShape {
  std::string name;
  Dims input;
  dim_t outChannels;
  std::vector<unsigned> kernels, strides, pads;
  unsigned group;
  std::vector<unsigned> dilation;
};

const std::vector<ConvShape> convShapes = {
    {"3x3", {1, 5, 5, 2}, 3, {3, 3}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}},
    {"3x3s2p1", {1, 7, 6, 3}, 5, {3, 3}, {2, 2}, {1, 1, 1, 1}, 1, {1, 1}},
    {"asym_pads_2x3", {2, 4, 6, 3}, 4, {2, 3}, {1, 2}, {0, 1, 1, 0}, 1, {1, 1}},
    {"1x1_9ch", {1, 3, 3, 9}, 11, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}},
    {"1d_1x3", {1, 1, 9, 4}, 3, {1, 3}, {1, 1}, {0, 1, 0, 1}, 1, {1, 1}},
    {"group2", {1, 5, 5, 4}, 6, {3, 3}, {1, 1}, {1, 1, 1, 1}, 2, {1, 1}},
    {"depthwise", {1, 6, 6, 9}, 9, {3, 3}, {2, 2}, {1, 1, 1, 1}, 9, {1, 1}},
    {"dilation2", {1, 7, 7, 3}, 2, {3, 3}, {1, 1}, {2, 2, 2, 2}, 1, {2, 2}},
    {"dilation_2x1", {1, 6, 7, 2}, 3, {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, {2, 1}},
    {"64_channels", {1, 4, 4, 3}, 64, {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, {1, 1}},
    {"16_in_3x3s1", {1, 5, 5, 16}, 8, {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, {1, 1}},
    {"pads_beyond_kernel", {1, 2, 2, 2}, 3, {2, 2}, {2, 2}, {2, 2, 2, 2}, 1,
     {1, 1}},
};

Dims convOutDims(const ConvShape &c) {
  const dim_t kh = (c.kernels[0] - 1) * c.dilation[0] + 1;
  const dim_t kw = (c.kernels[1] - 1) * c.dilation[1] + 1;
  return {c.input[0],
          windowOut(c.input[1], unsigned(kh), c.strides[0], c.pads[0], c.pads[2]),
          windowOut(c.input[2], unsigned(kw), c.strides[1], c.pads[1], c.pads[3]),
          c.outChannels};
}

/// Reductions over one axis of each rank, the first, a middle and the last.
template <class NodeTy>
using Reduce = NodeTy *(Function::*)(llvm::StringRef, TypeRef, NodeValue,
                                     llvm::ArrayRef<unsigned>);

template <class NodeTy>
std::vector<Form> reduceForms(Reduce<NodeTy> create, bool severalAxes,
                              Fill fill = Fill::Any) {
  std::vector<Form> forms;
  for (const Dims &d : ranked) {
    std::set<unsigned> axes = {0, unsigned(d.size() / 2), unsigned(d.size() - 1)};
    for (unsigned axis : axes) {
      forms.push_back({dimsName(d) + "_axis" + std::to_string(axis),
                       [=](Graph &g) -> Values {
                         Dims out = d;
                         out.erase(out.begin() + axis);
                         if (out.empty()) {
                           out = {1};
                         }
                         return {(g.F->*create)("n", g.ty(g.A, out, true),
                                                g.a(d, fill), {axis})};
                       }});
    }
  }
  if (severalAxes) {
    forms.push_back({"2x3x4x5_axes_0_2", [=](Graph &g) -> Values {
                       return {(g.F->*create)("n", g.ty(g.A, {3, 5}, true),
                                              g.a({2, 3, 4, 5}, fill), {0, 2})};
                     }});
    forms.push_back({"3x4x5_all_axes", [=](Graph &g) -> Values {
                       return {(g.F->*create)("n", g.ty(g.A, {1}, true),
                                              g.a({3, 4, 5}, fill), {0, 1, 2})};
                     }});
  }
  return forms;
}

std::vector<Row> allKinds() {
  std::vector<Row> rows;
  auto add = [&](K kind, std::string name, std::vector<EK> bs,
                 std::vector<Form> forms) -> Row & {
    rows.push_back({kind, std::move(name), std::move(bs), std::move(forms)});
    return rows.back();
  };
  using FN = Function;

  //===--------------------------------------------------------------------===//
  // Data movement
  //===--------------------------------------------------------------------===//
  add(K::SaveNodeKind, "Save", {}, overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        return {g.a(d)};
      }));
  add(K::ReshapeNodeKind, "Reshape", {},
      overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        dim_t n = 1;
        for (dim_t x : d) {
          n *= x;
        }
        Values v = {g.F->createReshape("n", g.a(d), {n})};
        if (n % 2 == 0) {
          v.push_back(g.F->createReshape("n2", g.a(d), {2, n / 2, 1}));
        }
        return v;
      }));
  {
    std::vector<Form> forms;
    for (const Dims &d : ranked) {
      for (unsigned axis : std::set<unsigned>{0, unsigned(d.size() / 2),
                                              unsigned(d.size() - 1)}) {
        forms.push_back({dimsName(d) + "_axis" + std::to_string(axis),
                         [d, axis](Graph &g) -> Values {
                           return {g.F->createFlip("n", g.a(d), axis)};
                         }});
      }
    }
    add(K::FlipNodeKind, "Flip", {}, forms);
  }
  {
    std::vector<Form> forms;
    for (const Dims &d : ranked) {
      for (unsigned axis : std::set<unsigned>{0, unsigned(d.size() - 1)}) {
        forms.push_back({dimsName(d) + "_axis" + std::to_string(axis),
                         [d, axis](Graph &g) -> Values {
                           Dims other = d;
                           other[axis] += 2;
                           Dims third = d;
                           third[axis] = 1;
                           return {g.F->createConcat(
                               "n", {g.a(d), g.a(other), g.a(third)}, axis)};
                         }});
      }
    }
    add(K::ConcatNodeKind, "Concat", {}, forms);
  }
  {
    std::vector<Form> forms;
    for (const Dims &d : ranked) {
      forms.push_back({dimsName(d), [d](Graph &g) -> Values {
                         Dims big = d, start(d.size(), 0);
                         for (size_t i = 0; i < d.size(); ++i) {
                           big[i] += i % 2 ? 3 : 1;
                           start[i] = i % 2 ? 2 : 1;
                         }
                         return {g.F->createInsertTensor("n", g.a(big), g.a(d),
                                                         start)};
                       }});
    }
    forms.push_back({"count3_axis1", [](Graph &g) -> Values {
                       return {g.F->createInsertTensor(
                           "n", g.a({3, 10, 2}), g.a({2, 3, 2}), {1, 0, 0}, 3, 1)};
                     }});
    add(K::InsertTensorNodeKind, "InsertTensor", {}, forms);
  }
  {
    std::vector<Form> forms;
    for (float value : {0.5f, -3.0f, 0.0f, 1e30f}) {
      auto f = overShapes(ranked,
                          [value](Graph &g, const Dims &d) -> Values {
                            return {g.F->createSplat("n", g.ty(g.A, d), value)};
                          },
                          "value" + numberName(value) + "_");
      forms.insert(forms.end(), f.begin(), f.end());
    }
    add(K::SplatNodeKind, "Splat", {}, forms);
  }
  add(K::TouchNodeKind, "Touch", {},
      overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        return {g.F->createTouch("n", g.ty(g.A, d))};
      }))
      .compare = false;
  add(K::SliceNodeKind, "Slice", {},
      overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        Dims big = d, start(d.size(), 0), end(d.size(), 0);
        for (size_t i = 0; i < d.size(); ++i) {
          start[i] = i % 2;
          big[i] = d[i] + 2;
          end[i] = start[i] + d[i];
        }
        return {g.F->createSlice("n", g.a(big), start, end)};
      }));
  {
    struct Shuffle {
      Dims dims;
      std::vector<unsigned> shuffle;
    };
    const Shuffle shuffles[] = {
        {{13}, {0}},
        {{3, 11}, {1, 0}},
        {{37, 19}, {1, 0}},
        {{2, 3, 7}, {2, 0, 1}},
        {{2, 3, 7}, {0, 2, 1}},
        {{2, 1, 3, 5}, {0, 2, 3, 1}},
        {{2, 3, 4, 5}, {0, 3, 1, 2}},
        {{2, 3, 4, 5}, {3, 2, 1, 0}},
        {{1, 2, 3, 1, 9}, {4, 1, 3, 0, 2}},
        {{2, 1, 2, 3, 1, 5}, {5, 4, 3, 2, 1, 0}},
        {{2, 1, 2, 3, 1, 5}, {0, 1, 2, 3, 4, 5}},
    };
    std::vector<Form> forms;
    for (const Shuffle &s : shuffles) {
      std::string name = dimsName(s.dims) + "_to";
      for (unsigned x : s.shuffle) {
        name += std::to_string(x);
      }
      forms.push_back({name, [s](Graph &g) -> Values {
                         return {g.F->createTranspose("n", g.a(s.dims), s.shuffle)};
                       }});
    }
    add(K::TransposeNodeKind, "Transpose", {}, forms);
  }
  {
    struct Resize {
      std::string name;
      Dims dims;
      std::vector<float> scale;
    };
    const Resize resizes[] = {
        {"x2", {1, 2, 3, 3}, {1, 2, 2, 1}},
        {"x1.5_x0.5", {2, 4, 6, 9}, {1, 1.5f, 0.5f, 1}},
        {"batch_and_channels", {2, 2, 2, 3}, {2, 1, 1, 2}},
        {"x3_1d", {1, 1, 5, 2}, {1, 1, 3, 1}},
        {"rank3", {2, 3, 4}, {1, 2, 2}},
        {"rank5", {1, 2, 2, 2, 2}, {1, 2, 2, 2, 1}},
    };
    std::vector<Form> nearest, bilinear;
    for (const Resize &r : resizes) {
      nearest.push_back({r.name, [r](Graph &g) -> Values {
                           return {g.F->createResizeNearest("n", g.a(r.dims), r.scale)};
                         }});
      bilinear.push_back({r.name, [r](Graph &g) -> Values {
                            return {g.F->createResizeBilinear("n", g.a(r.dims), r.scale)};
                          }});
    }
    add(K::ResizeNearestNodeKind, "ResizeNearest", {}, nearest);
    add(K::ResizeBilinearNodeKind, "ResizeBilinear", {}, bilinear)
        .tolerance.rel = 1e-5;
  }
  add(K::SpaceToDepthNodeKind, "SpaceToDepth", {},
      {{"block2", [](Graph &g) -> Values {
          return {g.F->createSpaceToDepth("n", g.a({1, 4, 6, 3}), 2)};
        }},
       {"block3_batch2", [](Graph &g) -> Values {
          return {g.F->createSpaceToDepth("n", g.a({2, 6, 3, 5}), 3)};
        }},
       {"block1", [](Graph &g) -> Values {
          return {g.F->createSpaceToDepth("n", g.a({1, 2, 2, 9}), 1)};
        }}});

  //===--------------------------------------------------------------------===//
  // Gathers and scatters
  //===--------------------------------------------------------------------===//
  {
    struct G {
      std::string name;
      Dims data, indices;
      unsigned batchDims;
      dim_t bound;
    };
    const G gathers[] = {
        {"1d", {13}, {5}, 0, 13},
        {"rows", {7, 3}, {2, 2}, 0, 7},
        {"rows_9wide", {5, 9}, {4}, 0, 5},
        {"batch1", {2, 6, 3}, {2, 4}, 1, 6},
        {"3d_rows", {4, 3, 5}, {3}, 0, 4},
        {"batch1_of_4d", {3, 5, 2, 3}, {4}, 1, 5},
        {"scalar_rows", {6, 1}, {1}, 0, 6},
    };
    std::vector<Form> forms;
    for (const G &x : gathers) {
      forms.push_back({x.name, [x](Graph &g) -> Values {
                         return {g.F->createGather("n", g.a(x.data),
                                                   g.indices(g.B, x.indices, x.bound),
                                                   x.batchDims)};
                       }});
    }
    add(K::GatherNodeKind, "Gather", indexKinds, forms);
  }
  add(K::GatherNDNodeKind, "GatherND", indexKinds,
      {{"pairs", [](Graph &g) -> Values {
          return {g.F->createGatherND("n", g.a({3, 4}), g.indices(g.B, {5, 2}, 3), 0)};
        }},
       {"rows", [](Graph &g) -> Values {
          return {g.F->createGatherND("n", g.a({4, 3, 2}), g.indices(g.B, {2, 1}, 4), 0)};
        }},
       {"batch1", [](Graph &g) -> Values {
          return {g.F->createGatherND("n", g.a({2, 5, 3}), g.indices(g.B, {2, 3, 1}, 3), 1)};
        }},
       {"triples", [](Graph &g) -> Values {
          return {g.F->createGatherND("n", g.a({3, 3, 3, 2}), g.indices(g.B, {4, 3}, 3), 0)};
        }}});
  add(K::GatherRangesNodeKind, "GatherRanges", indexKinds,
      {{"two_examples", [](Graph &g) -> Values {
          auto *G = g.F->createGatherRanges(
              "n", g.a({6}), g.values(g.B, {2, 2, 2}, {0, 2, 3, 1, 2, 2, 5, 1}), 6);
          return {G->getOutput(), G->getLengths()};
        }},
       {"empty_ranges", [](Graph &g) -> Values {
          auto *G = g.F->createGatherRanges(
              "n", g.a({9}), g.values(g.B, {3, 1, 2}, {4, 0, 1, 5, 8, 1}), 6);
          return {G->getOutput(), G->getLengths()};
        }}});
  {
    std::vector<Form> forms;
    for (bool cumulative : {false, true}) {
      const std::string c = cumulative ? "cumulative_" : "";
      forms.push_back({c + "rows", [cumulative](Graph &g) -> Values {
                         return {g.F->createScatterData(
                             "n", g.a({4, 3}), g.values(g.B, {3, 1}, {1, 3, 1}),
                             g.a({3, 3}), cumulative)};
                       }});
      forms.push_back({c + "pairs", [cumulative](Graph &g) -> Values {
                         return {g.F->createScatterData(
                             "n", g.a({3, 4, 2}),
                             g.values(g.B, {3, 2}, {0, 1, 2, 3, 0, 1}),
                             g.a({3, 2}), cumulative)};
                       }});
    }
    add(K::ScatterDataNodeKind, "ScatterData", indexKinds, forms);
  }
  add(K::SelectNodeKind, "Select", {},
      overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        return {g.F->createSelect("n", g.ty(g.A, d, true), g.in(BOOL, d), g.a(d),
                                  g.a(d))};
      }));

  //===--------------------------------------------------------------------===//
  // Element-wise arithmetic
  //===--------------------------------------------------------------------===//
  add(K::AddNodeKind, "Add", {}, binaryForms<AddNode>(&FN::createAdd));
  add(K::SubNodeKind, "Sub", {}, binaryForms<SubNode>(&FN::createSub));
  add(K::MulNodeKind, "Mul", {}, binaryForms<MulNode>(&FN::createMul));
  add(K::DivNodeKind, "Div", {}, binaryForms<DivNode>(&FN::createDiv));
  {
    // A Max of a Splat becomes the CPU backend's own kind, CPUMaxSplat.
    std::vector<Form> forms = binaryForms<MaxNode>(&FN::createMax);
    for (bool splatFirst : {false, true}) {
      forms.push_back({splatFirst ? "splat_lhs_13" : "splat_rhs_13",
                       [splatFirst](Graph &g) -> Values {
                         NodeValue x = g.a({13});
                         NodeValue splat = g.F->createSplat("s", g.ty(g.A, {13}), 0.5f);
                         return {g.F->createMax("n", g.ty(g.A, {13}, true),
                                                splatFirst ? splat : x,
                                                splatFirst ? x : splat)};
                       }});
    }
    add(K::MaxNodeKind, "Max", {}, forms);
  }
  add(K::MinNodeKind, "Min", {}, binaryForms<MinNode>(&FN::createMin));
  add(K::PowNodeKind, "Pow", {}, binaryForms<PowNode>(&FN::createPow));
  add(K::CmpEQNodeKind, "CmpEQ", {}, compareForms<CmpEQNode>(&FN::createCmpEQ));
  add(K::CmpNEQNodeKind, "CmpNEQ", {}, compareForms<CmpNEQNode>(&FN::createCmpNEQ));
  add(K::CmpLTNodeKind, "CmpLT", {}, compareForms<CmpLTNode>(&FN::createCmpLT));
  add(K::CmpLTENodeKind, "CmpLTE", {}, compareForms<CmpLTENode>(&FN::createCmpLTE));
  {
    std::vector<Form> forms;
    for (int64_t divisor : {3, 1, 7}) {
      for (bool follow : {false, true}) {
        auto f = overShapes(
            ranked,
            [=](Graph &g, const Dims &d) -> Values {
              return {g.F->createModulo("n", g.a(d), divisor, follow)};
            },
            "by" + std::to_string(divisor) + (follow ? "_sign_follow_" : "_"));
        forms.insert(forms.end(), f.begin(), f.end());
      }
    }
    add(K::ModuloNodeKind, "Modulo", {}, forms);
  }
  add(K::AndNodeKind, "And", {}, binaryForms<AndNode>(&FN::createAnd));
  add(K::OrNodeKind, "Or", {}, binaryForms<OrNode>(&FN::createOr));
  add(K::XorNodeKind, "Xor", {}, binaryForms<XorNode>(&FN::createXor));
  add(K::NotNodeKind, "Not", {},
      overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        return {g.F->createNot("n", g.a(d))};
      }));
  add(K::IsNaNNodeKind, "IsNaN", {},
      overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
        return {g.F->createIsNaN("n", g.a(d))};
      }));
  add(K::NegNodeKind, "Neg", {}, unaryForms<NegNode>(&FN::createNeg));
  add(K::AbsNodeKind, "Abs", {}, unaryForms<AbsNode>(&FN::createAbs));
  add(K::FloorNodeKind, "Floor", {}, unaryForms<FloorNode>(&FN::createFloor));
  add(K::CeilNodeKind, "Ceil", {}, unaryForms<CeilNode>(&FN::createCeil));
  add(K::TruncateNodeKind, "Truncate", {},
      unaryForms<TruncateNode>(&FN::createTruncate));
  add(K::RoundNodeKind, "Round", {}, unaryForms<RoundNode>(&FN::createRound));
  add(K::SqrtNodeKind, "Sqrt", {}, unaryForms<SqrtNode>(&FN::createSqrt));
  add(K::RsqrtNodeKind, "Rsqrt", {}, unaryForms<RsqrtNode>(&FN::createRsqrt));
  add(K::ReciprocalNodeKind, "Reciprocal", {},
      unaryForms<ReciprocalNode>(&FN::createReciprocal));
  add(K::SinNodeKind, "Sin", {}, unaryForms<SinNode>(&FN::createSin));
  add(K::CosNodeKind, "Cos", {}, unaryForms<CosNode>(&FN::createCos));
  add(K::ErfNodeKind, "Erf", {}, unaryForms<ErfNode>(&FN::createErf));
  add(K::LogNodeKind, "Log", {}, unaryForms<LogNode>(&FN::createLog));
  add(K::ExpNodeKind, "Exp", {}, unaryForms<ExpNode>(&FN::createExp));
  // The CPU backend's sigmoid and tanh mirror negative inputs, so their
  // error bound is absolute: 9e-8 and 1.8e-7 (tanh of 1e-8 is 0).
  add(K::SigmoidNodeKind, "Sigmoid", {}, unaryForms<SigmoidNode>(&FN::createSigmoid))
      .tolerance.abs = 1e-7;
  add(K::TanhNodeKind, "Tanh", {}, unaryForms<TanhNode>(&FN::createTanh))
      .tolerance.abs = 2e-7;
  // x * relu6(x + 3) / 6 with the division a product by 1/6: a subnormal
  // result differs in its last bits.
  add(K::HardSwishNodeKind, "HardSwish", {},
      unaryForms<HardSwishNode>(&FN::createHardSwish))
      .tolerance.abs = 1e-43;
  add(K::ReluNodeKind, "Relu", {}, unaryForms<ReluNode>(&FN::createRelu));
  {
    std::vector<Form> forms;
    const std::pair<float, float> bounds[] = {
        {-1, 1}, {0, 6}, {-1e30f, 1e30f}, {0.5f, 0.5f}, {-2, -1}};
    for (auto b : bounds) {
      auto f = overShapes(
          ranked,
          [b](Graph &g, const Dims &d) -> Values {
            return {g.F->createClip("n", g.a(d), g.ty(g.A, d, true), b.first,
                                    b.second)};
          },
          numberName(b.first) + "_" + numberName(b.second) + "_");
      forms.insert(forms.end(), f.begin(), f.end());
    }
    add(K::ClipNodeKind, "Clip", {}, forms);
  }
  {
    std::vector<Form> forms;
    for (float alpha : {0.1f, 0.0f, -0.5f, 2.0f}) {
      auto f = overShapes(
          ranked,
          [alpha](Graph &g, const Dims &d) -> Values {
            return {g.F->createLeakyRELU("n", g.ty(g.A, d, true), g.a(d), alpha)};
          },
          "alpha" + numberName(alpha) + "_");
      forms.insert(forms.end(), f.begin(), f.end());
    }
    add(K::LeakyReluNodeKind, "LeakyRelu", {}, forms);
  }

  //===--------------------------------------------------------------------===//
  // Reductions and orderings
  //===--------------------------------------------------------------------===//
  add(K::BatchedReduceAddNodeKind, "BatchedReduceAdd", {},
      reduceForms<BatchedReduceAddNode>(&FN::createBatchedReduceAdd, false))
      .tolerance.ofLargest = 1e-6;
  add(K::BatchedReduceProdNodeKind, "BatchedReduceProd", {},
      reduceForms<BatchedReduceProdNode>(&FN::createBatchedReduceProd, false))
      .tolerance.ofLargest = 1e-6;
  add(K::BatchedReduceMinNodeKind, "BatchedReduceMin", {},
      reduceForms<BatchedReduceMinNode>(&FN::createBatchedReduceMin, true));
  add(K::BatchedReduceMaxNodeKind, "BatchedReduceMax", {},
      reduceForms<BatchedReduceMaxNode>(&FN::createBatchedReduceMax, true));
  {
    std::vector<Form> argMax, argMin;
    for (const Dims &d : ranked) {
      for (unsigned axis : std::set<unsigned>{0, unsigned(d.size() - 1)}) {
        for (bool keep : {false, true}) {
          const std::string name = dimsName(d) + "_axis" + std::to_string(axis) +
                                   (keep ? "_keep" : "");
          argMax.push_back({name, [=](Graph &g) -> Values {
                              return {g.F->createArgMax("n", g.a(d, Fill::Few), axis,
                                                        keep, g.B)};
                            }});
          argMin.push_back({name, [=](Graph &g) -> Values {
                              return {g.F->createArgMin("n", g.a(d, Fill::Few), axis,
                                                        keep, g.B)};
                            }});
        }
      }
    }
    add(K::ArgMaxNodeKind, "ArgMax", indexKinds, argMax);
    add(K::ArgMinNodeKind, "ArgMin", indexKinds, argMin);
  }
  {
    std::vector<Form> forms;
    for (const Dims &d : ranked) {
      for (unsigned k : std::set<unsigned>{1, 2, unsigned(d.back())}) {
        if (k > d.back()) {
          continue;
        }
        forms.push_back({dimsName(d) + "_k" + std::to_string(k), [=](Graph &g) -> Values {
                           auto *T = g.F->createTopK("n", g.a(d, Fill::Few), k, g.B);
                           return {T->getValues(), T->getIndices()};
                         }});
      }
    }
    add(K::TopKNodeKind, "TopK", indexKinds, forms);
  }

  //===--------------------------------------------------------------------===//
  // Pooling and normalization
  //===--------------------------------------------------------------------===//
  {
    std::vector<Form> avg, max, adaptive;
    for (const Window &w : poolWindows) {
      for (bool pads : {false, true}) {
        avg.push_back({w.name + (pads ? "_count_pads" : ""), [w, pads](Graph &g) -> Values {
                         return {g.F->createAvgPool("n", g.a(w.input),
                                                    g.ty(g.A, windowDims(w), true),
                                                    w.kernels, w.strides, w.pads,
                                                    ConvolutionLayout(w.layout), pads)};
                       }});
      }
      if (w.kernels.size() == 2) {
        max.push_back({w.name, [w](Graph &g) -> Values {
                         auto *P = maxPool(g, g.a(w.input, Fill::Few), w);
                         return {P->getResult(), P->getArgmax()};
                       }});
      }
    }
    for (const Dims &out : std::vector<Dims>{{1, 2, 2, 3}, {1, 3, 2, 3}, {1, 1, 1, 3}, {1, 5, 7, 3}}) {
      adaptive.push_back({"to_" + dimsName(out), [out](Graph &g) -> Values {
                            return {g.F->createAdaptiveAvgPool("n", g.a({1, 5, 7, 3}),
                                                               g.ty(g.A, out, true))};
                          }});
    }
    add(K::AvgPoolNodeKind, "AvgPool", {}, avg).tolerance.ofLargest = 1e-6;
    add(K::MaxPoolNodeKind, "MaxPool", indexKinds, max);
    add(K::AdaptiveAvgPoolNodeKind, "AdaptiveAvgPool", {}, adaptive)
        .tolerance.ofLargest = 1e-6;
  }
  // Over constant float statistics, the layout's channel last and first.
  add(K::BatchNormalizationNodeKind, "BatchNormalization", {},
      {{"nhwc", [](Graph &g) -> Values {
          return {g.F->createBatchNormalization(
              "n", g.ty(g.A, {2, 3, 3, 4}), g.a({2, 3, 3, 4}),
              g.constant(F32, {4}, {0.5, -1.5, 2.0, 0.0}),
              g.constant(F32, {4}, {1.0, 0.25, -0.5, 3.0}),
              g.constant(F32, {4}, {0.1, -0.2, 0.0, 0.4}),
              g.constant(F32, {4}, {1.0, 4.0, 0.25, 2.0}), 3, 1e-5f, 0.9f)};
        }},
       {"nchw", [](Graph &g) -> Values {
          return {g.F->createBatchNormalization(
              "n", g.ty(g.A, {1, 3, 2, 5}), g.a({1, 3, 2, 5}),
              g.constant(F32, {3}, {0.75, 1.0, -0.25}),
              g.constant(F32, {3}, {0.0, -1.0, 0.5}),
              g.constant(F32, {3}, {0.3, 0.0, -0.6}),
              g.constant(F32, {3}, {0.5, 1.0, 9.0}), 1, 1e-3f, 0.9f)};
        }}});
  add(K::LocalResponseNormalizationNodeKind, "LocalResponseNormalization", {},
      {{"half1", [](Graph &g) -> Values {
          return {g.F->createLocalResponseNormalization("n", g.a({1, 3, 3, 4}), 1,
                                                        1e-4f, 0.75f, 2.0f)};
        }},
       {"half2_9ch", [](Graph &g) -> Values {
          return {g.F->createLocalResponseNormalization("n", g.a({2, 2, 3, 9}), 2,
                                                        0.5f, 0.5f, 1.0f)};
        }},
       {"half0", [](Graph &g) -> Values {
          return {g.F->createLocalResponseNormalization("n", g.a({1, 2, 2, 5}), 0,
                                                        1e-3f, 1.0f, 1.0f)};
        }}})
      .tolerance.ofLargest = 1e-6;
  {
    std::vector<Form> forms = overShapes(ranked, [](Graph &g, const Dims &d) -> Values {
      Dims sel = d;
      sel.back() = 1;
      return {g.F->createSoftMax("n", g.a(d), g.indices(g.B, sel, d.back()),
                                 g.ty(g.A, d, true))};
    });
    forms.push_back({"1x1", [](Graph &g) -> Values {
                       return {g.F->createSoftMax("n", g.a({1, 1}), g.indices(g.B, {1, 1}, 1),
                                                  g.ty(g.A, {1, 1}, true))};
                     }});
    forms.push_back({"5x300", [](Graph &g) -> Values {
                       return {g.F->createSoftMax("n", g.a({5, 300}),
                                                  g.indices(g.B, {5, 1}, 300),
                                                  g.ty(g.A, {5, 300}, true))};
                     }});
    add(K::SoftMaxNodeKind, "SoftMax", indexKinds, forms).tolerance.ofLargest = 1e-6;
  }
  add(K::CrossEntropyLossNodeKind, "CrossEntropyLoss", indexKinds,
      {{"3x4", [](Graph &g) -> Values {
          return {g.F->createCrossEntropyLoss("n", g.a({3, 4}, Fill::Positive),
                                              g.indices(g.B, {3}, 4))};
        }},
       {"1x9", [](Graph &g) -> Values {
          return {g.F->createCrossEntropyLoss("n", g.a({1, 9}, Fill::Positive),
                                              g.indices(g.B, {1}, 9))};
        }}})
      .tolerance.ofLargest = 1e-6;

  //===--------------------------------------------------------------------===//
  // Matrices and convolutions
  //===--------------------------------------------------------------------===//
  {
    std::vector<Form> forms;
    for (const Dims &mkn : std::vector<Dims>{{2, 3, 4}, {1, 1, 1}, {4, 300, 33},
                                             {7, 9, 13}, {3, 17, 64}, {5, 2, 1}}) {
      forms.push_back({dimsName(mkn), [mkn](Graph &g) -> Values {
                         return {g.F->createMatMul("n", g.ty(g.A, {mkn[0], mkn[2]}, true),
                                                   g.a({mkn[0], mkn[1]}),
                                                   g.a({mkn[1], mkn[2]}))};
                       }});
    }
    add(K::MatMulNodeKind, "MatMul", {}, forms).tolerance.ofLargest = 1e-6;
  }
  const std::vector<EK> biasKinds = {F32, I8, I32};
  {
    std::vector<Form> fc, batched;
    for (const Dims &mkn : std::vector<Dims>{{2, 3, 4}, {1, 1, 1}, {4, 300, 33},
                                             {7, 9, 13}, {3, 17, 64}}) {
      fc.push_back({dimsName(mkn), [mkn](Graph &g) -> Values {
                      return {g.F->createFullyConnected(
                          "n", g.a({mkn[0], mkn[1]}), g.a({mkn[1], mkn[2]}),
                          g.in(g.B, {mkn[2]}), g.ty(g.A, {mkn[0], mkn[2]}, true))};
                    }});
      batched.push_back({dimsName(mkn), [mkn](Graph &g) -> Values {
                           return {g.F->createBatchedAdd(
                               "n", g.ty(g.A, {mkn[0], mkn[2]}, true),
                               g.a({mkn[0], mkn[2]}), g.in(g.B, {mkn[2]}))};
                         }});
    }
    batched.push_back({"3d_batch", [](Graph &g) -> Values {
                         return {g.F->createBatchedAdd("n", g.ty(g.A, {2, 3, 5}, true),
                                                       g.a({2, 3, 5}),
                                                       g.in(g.B, {3, 5}))};
                       }});
    add(K::FullyConnectedNodeKind, "FullyConnected", biasKinds, fc)
        .tolerance.ofLargest = 1e-6;
    add(K::BatchedAddNodeKind, "BatchedAdd", biasKinds, batched);
  }
  {
    std::vector<Form> forms, transposed, channelwise;
    for (const ConvShape &c : convShapes) {
      forms.push_back({c.name, [c](Graph &g) -> Values {
                         const dim_t cpg = c.input[3] / c.group;
                         return {g.F->createConv(
                             "n", g.a(c.input),
                             g.a({c.outChannels, c.kernels[0], c.kernels[1], cpg}),
                             g.in(g.B, {c.outChannels}), g.ty(g.A, convOutDims(c), true),
                             c.kernels, c.strides, c.pads, c.group, c.dilation, NHWC)};
                       }});
      channelwise.push_back({c.name, [c](Graph &g) -> Values {
                               const dim_t cpg = c.input[3] / c.group;
                               const dim_t oc = c.outChannels;
                               std::vector<double> scales, offsets, bscales;
                               for (dim_t i = 0; i < oc; ++i) {
                                 scales.push_back(0.01 * double(i % 5 + 1));
                                 offsets.push_back(double(int(i % 3) - 1));
                                 bscales.push_back(0.0005 * double(i % 4 + 1));
                               }
                               return {g.F->addNode(new ChannelwiseQuantizedConvolutionNode(
                                   "n", g.ty(g.A, convOutDims(c), true), g.a(c.input),
                                   g.constant(g.A, {oc, c.kernels[0], c.kernels[1], cpg},
                                              {-7, 3, 12, -1, 5, 100, -128, 127}),
                                   g.constant(g.B, {oc}, {40, -25, 9, 0, -3}),
                                   g.constant(F32, {oc}, scales),
                                   g.constant(I32I, {oc}, offsets),
                                   g.constant(F32, {oc}, bscales),
                                   g.constant(I32I, {oc}, {0}), c.kernels, c.strides,
                                   c.pads, c.group, c.dilation, FusedActivation::NONE,
                                   {}))};
                             }});
    }
    const std::vector<ConvShape> transposedShapes = {
        {"2x2", {1, 3, 3, 2}, 3, {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}},
        {"3x3s2p1", {1, 3, 4, 3}, 2, {3, 3}, {2, 2}, {1, 1, 1, 1}, 1, {1, 1}},
        {"1x1s2", {1, 3, 3, 4}, 5, {1, 1}, {2, 2}, {0, 0, 0, 0}, 1, {1, 1}},
        {"group2", {1, 3, 3, 4}, 6, {2, 2}, {1, 1}, {0, 0, 0, 0}, 2, {1, 1}},
        {"dilation2", {1, 3, 3, 2}, 2, {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, {2, 2}},
    };
    for (const ConvShape &c : transposedShapes) {
      transposed.push_back({c.name, [c](Graph &g) -> Values {
                              const dim_t cpg = c.input[3] / c.group;
                              const dim_t kh = (c.kernels[0] - 1) * c.dilation[0] + 1;
                              const dim_t kw = (c.kernels[1] - 1) * c.dilation[1] + 1;
                              const Dims out = {
                                  c.input[0],
                                  (c.input[1] - 1) * c.strides[0] + kh - c.pads[0] - c.pads[2],
                                  (c.input[2] - 1) * c.strides[1] + kw - c.pads[1] - c.pads[3],
                                  c.outChannels};
                              return {g.F->createConvTranspose(
                                  "n", g.a(c.input),
                                  g.a({c.outChannels, c.kernels[0], c.kernels[1], cpg}),
                                  g.a({c.outChannels}), g.ty(g.A, out, true), c.kernels,
                                  c.strides, c.pads, c.group, c.dilation)};
                            }});
    }
    add(K::ConvolutionNodeKind, "Convolution", biasKinds, forms).tolerance.ofLargest =
        1e-6;
    add(K::ConvTransposeNodeKind, "ConvTranspose", {}, transposed).tolerance.ofLargest =
        1e-6;
    add(K::ChannelwiseQuantizedConvolutionNodeKind, "ChannelwiseQuantizedConvolution",
        {I32, I8}, channelwise);
  }
  add(K::RowwiseQuantizedFullyConnectedNodeKind, "RowwiseQuantizedFullyConnected",
      {I32, I8},
      {{"2x3x4", [](Graph &g) -> Values {
          return {g.F->createRowwiseQuantizedFullyConnected(
              "n", g.a({2, 3}), g.constant(g.A, {4, 3}, {9, -4, 2, 30, -17, 127, -128}),
              g.constant(F32, {4}, {0.02, 0.05, 0.01, 0.03}),
              g.constant(I32I, {4}, {0, 2, -1, 1}), g.in(g.B, {4}),
              g.ty(g.A, {2, 4}, true))};
        }},
       {"3x40x9", [](Graph &g) -> Values {
          return {g.F->createRowwiseQuantizedFullyConnected(
              "n", g.a({3, 40}), g.constant(g.A, {9, 40}, {9, -4, 2, 30, -17, 127, -128}),
              g.constant(F32, {9}, {0.02, 0.005, 0.01, 0.003, 0.007}),
              g.constant(I32I, {9}, {0, 2, -1, 1}), g.in(g.B, {9}),
              g.ty(g.A, {3, 9}, true))};
        }}});

  //===--------------------------------------------------------------------===//
  // Gradients
  //===--------------------------------------------------------------------===//
  {
    // Gradients, of training only: fewer windows.
    const std::set<std::string> gradWindows = {
        "2x2s2", "3x3s1p1_9ch", "3x3s2_asym_pads", "window_in_pads", "1x1",
        "nchw_2x2s2"};
    std::vector<Form> avgGrad, maxGrad;
    for (const Window &w : poolWindows) {
      if (!gradWindows.count(w.name)) {
        continue;
      }
      avgGrad.push_back({w.name, [w](Graph &g) -> Values {
                           const Dims out = windowDims(w);
                           return {g.F->addNode(new AvgPoolGradNode(
                               "n", g.a(w.input), g.a(out), g.a(out), w.kernels,
                               w.strides, w.pads, w.layout, false))};
                         }});
      maxGrad.push_back({w.name, [w](Graph &g) -> Values {
                           Placeholder *x = g.a(w.input, Fill::Few);
                           MaxPoolNode *pool = maxPool(g, x, w);
                           const Dims out = windowDims(w);
                           return {g.F->addNode(new MaxPoolGradNode(
                               "n", x, pool->getResult(), g.a(out), pool->getArgmax(),
                               g.in(g.B, out), w.kernels, w.strides, w.pads,
                               w.layout))};
                         }});
    }
    add(K::AvgPoolGradNodeKind, "AvgPoolGrad", {}, avgGrad).tolerance.ofLargest = 1e-6;
    add(K::MaxPoolGradNodeKind, "MaxPoolGrad", indexKinds, maxGrad).formsAFunction = 1;
  }
  {
    std::vector<Form> forms;
    for (const ConvShape &c : convShapes) {
      forms.push_back({c.name, [c](Graph &g) -> Values {
                         const dim_t cpg = c.input[3] / c.group;
                         const Dims out = convOutDims(c);
                         auto *N = g.F->addNode(new ConvolutionGradNode(
                             "n", g.a(c.input),
                             g.a({c.outChannels, c.kernels[0], c.kernels[1], cpg}),
                             g.a({c.outChannels}), g.a(out), g.a(out), c.kernels,
                             c.strides, c.pads, c.group, c.dilation, NHWC,
                             FusedActivation::NONE, {}));
                         return {N->getNthResult(0), N->getNthResult(1),
                                 N->getNthResult(2)};
                       }});
    }
    add(K::ConvolutionGradNodeKind, "ConvolutionGrad", {}, forms).tolerance.ofLargest =
        1e-6;
  }
  add(K::SoftMaxGradNodeKind, "SoftMaxGrad", indexKinds,
      {{"3x4", [](Graph &g) -> Values {
          auto *N = g.F->addNode(new SoftMaxGradNode(
              "n", g.a({3, 4}), g.indices(g.B, {3, 1}, 4), g.a({3, 4}, Fill::Positive),
              g.a({3, 4})));
          return {N->getNthResult(0)};
        }},
       {"2x9", [](Graph &g) -> Values {
          auto *N = g.F->addNode(new SoftMaxGradNode(
              "n", g.a({2, 9}), g.indices(g.B, {2, 1}, 9), g.a({2, 9}, Fill::Positive),
              g.a({2, 9})));
          return {N->getNthResult(0)};
        }}});
  add(K::LocalResponseNormalizationGradNodeKind, "LocalResponseNormalizationGrad", {},
      {{"half1", [](Graph &g) -> Values {
          Placeholder *x = g.a({1, 3, 3, 4});
          auto *forward =
              g.F->createLocalResponseNormalization("forward", x, 1, 1e-4f, 0.75f, 2.0f);
          return {g.F->addNode(new LocalResponseNormalizationGradNode(
              "n", x, forward->getResult(), g.a({1, 3, 3, 4}), 1, 1e-4f, 0.75f, 2.0f))};
        }},
       {"half2_9ch", [](Graph &g) -> Values {
          Placeholder *x = g.a({2, 2, 2, 9});
          auto *forward =
              g.F->createLocalResponseNormalization("forward", x, 2, 0.5f, 0.5f, 1.0f);
          return {g.F->addNode(new LocalResponseNormalizationGradNode(
              "n", x, forward->getResult(), g.a({2, 2, 2, 9}), 2, 0.5f, 0.5f, 1.0f))};
        }}})
      .tolerance.ofLargest = 1e-6;

  //===--------------------------------------------------------------------===//
  // Lengths, sparse sums and embeddings
  //===--------------------------------------------------------------------===//
  add(K::LengthsSumNodeKind, "LengthsSum", indexKinds,
      {{"rows", [](Graph &g) -> Values {
          return {g.F->createLengthsSum("n", g.a({6, 2}), g.values(g.B, {3}, {1, 2, 3}))};
        }},
       {"empty_segments_9wide", [](Graph &g) -> Values {
          return {g.F->createLengthsSum("n", g.a({5, 9}),
                                        g.values(g.B, {4}, {0, 3, 0, 2}))};
        }},
       {"1d", [](Graph &g) -> Values {
          return {g.F->createLengthsSum("n", g.a({7}), g.values(g.B, {2}, {4, 3}))};
        }}})
      .tolerance.ofLargest = 1e-6;
  {
    auto sls = [](bool weighted, Dims data, dim_t picks, std::vector<double> lengths) {
      return [=](Graph &g) -> Values {
        const dim_t segments = dim_t(lengths.size());
        NodeValue indices = g.indices(g.B, {picks}, data[0]);
        NodeValue l = g.values(I32I, {segments}, lengths);
        if (weighted) {
          return Values{g.F->createSparseLengthsWeightedSum(
              "n", g.a(data), g.a({picks}), indices, l, LengthsMode::Variable, 0.0f)};
        }
        return Values{g.F->createSparseLengthsSum("n", g.a(data), indices, l,
                                                  LengthsMode::Variable, 0.0f)};
      };
    };
    add(K::SparseLengthsSumNodeKind, "SparseLengthsSum", indexKinds,
        {{"rows", sls(false, {5, 2}, 6, {1, 2, 3})},
         {"empty_segment_9wide", sls(false, {4, 9}, 5, {2, 0, 3})},
         {"3d_rows", sls(false, {5, 2, 3}, 4, {4})}})
        .tolerance.ofLargest = 1e-6;
    add(K::SparseLengthsWeightedSumNodeKind, "SparseLengthsWeightedSum", indexKinds,
        {{"rows", sls(true, {5, 2}, 6, {1, 2, 3})},
         {"empty_segment_9wide", sls(true, {4, 9}, 5, {2, 0, 3})},
         {"3d_rows", sls(true, {5, 2, 3}, 4, {4})}})
        .tolerance.ofLargest = 1e-6;
  }
  add(K::SparseLengthsWeightedSumGradNodeKind, "SparseLengthsWeightedSumGrad",
      indexKinds,
      {{"rows", [](Graph &g) -> Values {
          auto *N = g.F->addNode(new SparseLengthsWeightedSumGradNode(
              "n", g.a({5, 2}), g.a({6}), g.indices(g.B, {6}, 5),
              g.values(I32I, {3}, {1, 2, 3}), g.a({3, 2}), g.a({3, 2}),
              LengthsMode::Variable, 0.0f));
          return {N->getNthResult(0), N->getNthResult(1)};
        }}})
      .tolerance.ofLargest = 1e-6;
  add(K::EmbeddingNodeKind, "Embedding", indexKinds,
      {{"rows", [](Graph &g) -> Values {
          return {g.F->createEmbedding("n", g.a({5, 2}), g.indices(g.B, {4}, 5), -1,
                                       false, false)};
        }},
       {"2d_indices_pad", [](Graph &g) -> Values {
          return {g.F->createEmbedding("n", g.a({6, 9}), g.indices(g.B, {2, 3}, 6), 2,
                                       false, false)};
        }}});
  add(K::EmbeddingBagNodeKind, "EmbeddingBag", indexKinds,
      {{"end_offset", [](Graph &g) -> Values {
          return {g.F->createEmbeddingBag("n", g.a({5, 2}), g.a({6}),
                                          g.indices(g.B, {6}, 5),
                                          g.values(g.B, {4}, {0, 1, 3, 6}), true,
                                          LengthsMode::Variable, 0.0f)};
        }},
       {"no_end_offset_9wide", [](Graph &g) -> Values {
          return {g.F->createEmbeddingBag("n", g.a({4, 9}), g.a({5}),
                                          g.indices(g.B, {5}, 4),
                                          g.values(g.B, {3}, {0, 2, 2}), false,
                                          LengthsMode::Variable, 0.0f)};
        }}})
      .tolerance.ofLargest = 1e-6;
  add(K::LengthsToRangesNodeKind, "LengthsToRanges", {},
      {{"three", [](Graph &g) -> Values {
          return {g.F->createLengthsToRanges("n", g.values(g.A, {3}, {1, 2, 3}))};
        }},
       {"zeros", [](Graph &g) -> Values {
          return {g.F->createLengthsToRanges("n", g.values(g.A, {4}, {0, 5, 0, 1}))};
        }}});
  add(K::LengthsRangeFillNodeKind, "LengthsRangeFill", {},
      {{"exact", [](Graph &g) -> Values {
          return {g.F->createLengthsRangeFill("n", g.values(g.A, {3}, {1, 2, 3}), 6)};
        }},
       {"room_past_the_lengths", [](Graph &g) -> Values {
          return {g.F->createLengthsRangeFill("n", g.values(g.A, {3}, {2, 0, 1}), 11)};
        }}});
  add(K::RowwiseQuantizedSparseLengthsWeightedSumNodeKind,
      "RowwiseQuantizedSparseLengthsWeightedSum", indexKinds,
      {{"rows", [](Graph &g) -> Values {
          return {g.F->addNode(new RowwiseQuantizedSparseLengthsWeightedSumNode(
              "n", g.ty(F32, {3, 2}), g.a({5, 2}),
              g.values(F32, {5}, {0.1, 0.2, 0.05, 0.3, 0.01}),
              g.values(F32, {5}, {-1, 0.5, 0, 2, -0.25}), g.in(F32, {6}),
              g.indices(g.B, {6}, 5), g.values(I32I, {3}, {1, 2, 3}), false,
              LengthsMode::Variable, 0.0f))};
        }}})
      .tolerance.ofLargest = 1e-6;
  add(K::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind,
      "FusedRowwiseQuantizedSparseLengthsWeightedSum", indexKinds,
      {{"rows", [](Graph &g) -> Values {
          return {g.F->addNode(new FusedRowwiseQuantizedSparseLengthsWeightedSumNode(
              "n", g.ty(F32, {3, 3}), g.fusedRows(5, 3), g.in(F32, {6}),
              g.indices(g.B, {6}, 5), g.values(I32I, {3}, {1, 2, 3}), false,
              LengthsMode::Variable, 0.0f))};
        }},
       {"9wide_empty_segment", [](Graph &g) -> Values {
          return {g.F->addNode(new FusedRowwiseQuantizedSparseLengthsWeightedSumNode(
              "n", g.ty(F32, {3, 9}), g.fusedRows(4, 9), g.in(F32, {5}),
              g.indices(g.B, {5}, 4), g.values(I32I, {3}, {2, 0, 3}), false,
              LengthsMode::Variable, 0.0f))};
        }}})
      .tolerance.ofLargest = 1e-6;
  add(K::EmbeddingBagByteRowwiseOffsetsNodeKind, "EmbeddingBagByteRowwiseOffsets",
      indexKinds,
      {{"end_offset", [](Graph &g) -> Values {
          // The builder takes fused data only.
          if (!isFusedQuantizedElemKind(g.A)) {
            return {};
          }
          return {g.F->createEmbeddingBagByteRowwiseOffsets(
              "n", g.fusedRows(5, 3), g.in(F32, {6}), g.indices(g.B, {6}, 5),
              g.values(g.B, {4}, {0, 1, 3, 6}), false, true, LengthsMode::Variable,
              0.0f, false)};
        }}})
      .tolerance.ofLargest = 1e-6;

  //===--------------------------------------------------------------------===//
  // Quantization and conversion
  //===--------------------------------------------------------------------===//
  {
    std::vector<Form> quantize, dequantize, rescale, table;
    struct Q {
      std::string name;
      float scale;
      int32_t offset;
    };
    const Q params[] = {{"ordinary", 0.05f, 3},  {"unit", 1.0f, 0},
                        {"fine", 1e-4f, -7},     {"coarse", 37.5f, 100},
                        {"half", 0.5f, -1}};
    for (const Q &q : params) {
      for (const Dims &d : std::vector<Dims>{{13}, {3, 2, 7}, {4, 13}}) {
        const std::string name = q.name + "_" + dimsName(d);
        quantize.push_back({name, [q, d](Graph &g) -> Values {
                              return {g.F->createQuantize(
                                  "n", g.in(F32, d), g.M.uniqueType(g.A, d, q.scale, q.offset))};
                            }});
        dequantize.push_back({name, [q, d](Graph &g) -> Values {
                                // The builder takes fused rows in 2-D only.
                                if (isFusedQuantizedElemKind(g.A) && d.size() != 2) {
                                  return {};
                                }
                                return {g.F->createDequantize(
                                    "n", g.in(g.M.uniqueType(g.A, d, q.scale, q.offset)),
                                    F32)};
                              }});
        rescale.push_back({name, [q, d](Graph &g) -> Values {
                             return {g.F->createRescaleQuantized(
                                 "n", g.a(d), g.M.uniqueType(g.A, d, q.scale, q.offset))};
                           }});
      }
    }
    table.push_back({"tanh", [](Graph &g) -> Values {
                       // The builder tabulates plain quantized inputs of at
                       // most 16 bits.
                       if (!isQuantizedElemKind(g.A) || isFusedQuantizedElemKind(g.A) ||
                           Type::getElementSize(g.A) > 2) {
                         return {};
                       }
                       return {g.F->createIntLookupTable(
                           "n", g.a({300}), [](float x) { return std::tanh(x); },
                           g.ty(g.A, {300}, true))};
                     }});
    add(K::QuantizeNodeKind, "Quantize", {}, quantize);
    add(K::DequantizeNodeKind, "Dequantize", {}, dequantize);
    add(K::RescaleQuantizedNodeKind, "RescaleQuantized", {}, rescale);
    add(K::IntLookupTableNodeKind, "IntLookupTable", {}, table);
  }
  add(K::ConvertToNodeKind, "ConvertTo", everyKind,
      overShapes({{13}, {2, 3, 7}}, [](Graph &g, const Dims &d) -> Values {
        return {g.F->createConvertTo("n", g.a(d), g.ty(g.B, d))};
      }));

  //===--------------------------------------------------------------------===//
  // Profiling, tracing, detection and audio
  //===--------------------------------------------------------------------===//
  add(K::QuantizationProfileNodeKind, "QuantizationProfile", {},
      {{"13", [](Graph &g) -> Values {
          PlaceholderBindings scratch;
          g.F->createQuantizationProfile(scratch, "n", g.a({13}), 10);
          return {g.a({1})};
        }}})
      .compare = false;
  add(K::TraceEventNodeKind, "TraceEvent", {},
      {{"4", [](Graph &g) -> Values {
          Placeholder *x = g.a({4});
          g.F->createTraceEvent("event", "B", x, 0);
          return {x};
        }}})
      .compare = false;
  add(K::NonMaxSuppressionNodeKind, "NonMaxSuppression", indexKinds,
      {{"onnx", [](Graph &g) -> Values {
          auto *N = g.F->createNonMaxSuppressionONNX(
              "n", g.a({1, 4, 4}, Fill::Positive), g.a({1, 1, 4}, Fill::Positive), 0, 2,
              0.5f, 0.1f, g.B);
          return {N->getNthResult(0), N->getNthResult(1)};
        }},
       {"onnx_batches", [](Graph &g) -> Values {
          auto *N = g.F->createNonMaxSuppressionONNX(
              "n", g.a({2, 6, 4}, Fill::Positive), g.a({2, 2, 6}, Fill::Positive), 1, 3,
              0.4f, 0.1f, g.B);
          return {N->getNthResult(0), N->getNthResult(1)};
        }},
       {"v4", [](Graph &g) -> Values {
          auto *N = g.F->createNonMaxSuppressionV4(
              "n", g.a({8, 4}, Fill::Positive), g.a({8}, Fill::Positive), 1, 4, 0.3f,
              0.0f, g.B);
          return {N->getNthResult(0), N->getNthResult(1)};
        }}});
  add(K::TFLiteDetectionPostProcessNodeKind, "TFLiteDetectionPostProcess", {},
      {{"regular", [](Graph &g) -> Values {
          // The builder dequantizes quantized inputs, fused rows in 2-D only.
          if (isFusedQuantizedElemKind(g.A)) {
            return {};
          }
          auto *N = g.F->createTFLiteDetectionPostProcess(
              "n", g.a({1, 10, 4}), g.a({1, 10, 3}, Fill::Positive),
              g.in(g.A, {10, 4}, Fill::Positive), 2, 4, 1, 3, 0.5f, 0.1f, 10.0f, 10.0f,
              5.0f, 5.0f, true);
          Values v;
          for (unsigned i = 0; i < N->getNumResults(); ++i) {
            v.push_back(N->getNthResult(i));
          }
          return v;
        }},
       {"fast", [](Graph &g) -> Values {
          // The builder dequantizes quantized inputs, fused rows in 2-D only.
          if (isFusedQuantizedElemKind(g.A)) {
            return {};
          }
          auto *N = g.F->createTFLiteDetectionPostProcess(
              "n", g.a({1, 4, 4}), g.a({1, 4, 3}, Fill::Positive),
              g.in(g.A, {4, 4}, Fill::Positive), 2, 3, 1, 3, 0.5f, 0.1f, 10.0f, 10.0f,
              5.0f, 5.0f, false);
          Values v;
          for (unsigned i = 0; i < N->getNumResults(); ++i) {
            v.push_back(N->getNthResult(i));
          }
          return v;
        }}});
  add(K::AudioSpectrogramNodeKind, "AudioSpectrogram", {},
      {{"window10_stride3", [](Graph &g) -> Values {
          auto *N = g.F->createAudioSpectrogram("n", g.a({1, 10}), 10, 3, true);
          return {N->getSpectrogram()};
        }},
       {"window5_magnitude", [](Graph &g) -> Values {
          auto *N = g.F->createAudioSpectrogram("n", g.a({1, 20}), 5, 3, false);
          return {N->getSpectrogram()};
        }}})
      .tolerance = {1e-5, 1e-5, 0, 1, true};
  add(K::MFCCNodeKind, "MFCC", {},
      {{"4_filters_3_coefficients", [](Graph &g) -> Values {
          return {g.F->createMFCC("n", g.a({1, 9}, Fill::Positive), 16000.0f, 20.0f,
                                  4000.0f, 4, 3)};
        }}})
      .tolerance = {1e-5, 1e-5, 0, 1, true};
  // Kernels that sum may take their terms in another order: their edge
  // values hold no floats that overflow.
  for (Row &r : rows) {
    r.huge = r.tolerance.ofLargest == 0;
  }
  return rows;
}


class CPUAdmittedKinds : public ::testing::TestWithParam<Row> {};

TEST_P(CPUAdmittedKinds, AgreeWithTheInterpreterOrAreRefused) {
  const Row &row = GetParam();
  unsigned seed = 0;
  for (char c : row.name) {
    seed = seed * 131 + unsigned(c);
  }
  unsigned computed = 0;
  for (EK a : everyKind) {
    for (EK b : row.bs.empty() ? std::vector<EK>{F32} : row.bs) {
      Sweep sweep(row, a, b, seed + unsigned(a) * 977 + unsigned(b) * 31);
      SCOPED_TRACE(sweep.combination());
      sweep.findValidForms();
      if (sweep.hasValidForms()) {
        computed += sweep.runAndCompare();
      }
    }
  }
  EXPECT_GT(computed, 0u) << "no form of the row runs on the CPU backend";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CPUAdmittedKinds, ::testing::ValuesIn(allKinds()),
    [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

/// Kinds the CPU backend admits as the products of its own rewrites after
/// lowering, with the operands those rewrites make: the rows of the kinds
/// they replace reach them after the compile pipeline (a Convolution of 64
/// output channels becomes CPUConvDKKC8, an int8 one CPUQConv or with the
/// lookup of its result CPUQConvLookup, a Max of a Splat CPUMaxSplat).
bool madeByBackendRewrites(K kind) {
  const unsigned k = unsigned(kind);
  return (k >= unsigned(K::ARMCMConvolutionNodeKind) &&
          k <= unsigned(K::HIFIResizeNearestNodeKind)) ||
         kind == K::CPUConvDKKC8NodeKind || kind == K::CPUQConvNodeKind ||
         kind == K::CPUQConvLookupNodeKind ||
         kind == K::CPUMaxSplatNodeKind;
}

// The table has a row for every node kind whose rule in the CPU backend's
// support table admits some element kinds.
TEST(CPUAdmittedKindsTable, EveryKindTheBackendAdmitsHasARow) {
  std::set<K> withRow;
  for (const Row &r : allKinds()) {
    withRow.insert(r.kind);
  }
  const NodeSupportTable &table = LLVMBackend::getSupportTable();
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    const K kind = K(k);
    if (madeByBackendRewrites(kind) || table.getRule(kind).isNever()) {
      continue;
    }
    EXPECT_TRUE(withRow.count(kind))
        << Kinded::getKindName(kind) << " is admitted but has no row";
  }
}

} // namespace
