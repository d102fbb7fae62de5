// Every graph pass of the pipelines, and the folding of constant operators
// that model loaders do, keeps what a function computes. Each row of the
// table names a pass and builds a small graph that meets its pattern; the
// graph is built in every column of operand kinds the verifier accepts
// (float, half precision, quantized with one or with several scales and
// offsets, integers, bool), with an operand that has another user and with
// the matched node also saved as an output. A case runs the function on
// the interpreter as it is (only lowered, which the interpreter needs), then
//   - after the row's pass alone: the function must still verify and give
//     the same outputs;
//   - after the whole optimization pipeline;
//   - with every operand a constant, folded as a loader folds it.
// Float results must be equal (bit for bit, NaN, infinities and the sign of
// zero included, where the row says the rewrite moves or selects values),
// or within a few units of the last place where it reorders arithmetic;
// quantized ones within two steps of the coarsest quantized type of the
// graph. A pairing the interpreter refuses before any pass is skipped; a
// row that no pairing runs fails. A pass that admits more than it handles
// fails here.

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace tarq;

namespace {

//===----------------------------------------------------------------------===//
// Columns: the operand kinds
//===----------------------------------------------------------------------===//

enum ColumnGroup : unsigned {
  // Each column belongs to one group, and a row lists the groups it wants as a mask. The test runs
  // a column when the two share a bit, so the values must stay distinct powers of two.
  Floats = 1u << 0,
  Quantized = 1u << 1,
  Integers = 1u << 2,
  Bools = 1u << 3,
  Fused = 1u << 4,
};
// Leaves out Bools and Fused, which arithmetic rows cannot use; rows that merely move data add
// them back.
constexpr unsigned Numbers = Floats | Quantized | Integers;
constexpr unsigned Signed = Floats | Quantized;

struct Column {
  // Appears in the failure trace of a case, so it should tell columns of the same kind apart, as
  // i8 and i8mixed do.
  const char *name;
  ElemKind kind;
  unsigned group;
  /// Every operand and every result its own scale and offset.
  bool mixed;
};

// The i8 column gives one scale and offset to all its operands and results, so rewrites that need
// equal types can match there. The mixed columns give them differing parameters, which shows
// whether a pass drops or misplaces a rescale.
const Column columns[] = {
    {"float", ElemKind::FloatTy, Floats, false},
    {"float16", ElemKind::Float16Ty, Floats, false},
    {"bfloat16", ElemKind::BFloat16Ty, Floats, false},
    {"i8", ElemKind::Int8QTy, Quantized, false},
    {"i8mixed", ElemKind::Int8QTy, Quantized, true},
    {"i16mixed", ElemKind::Int16QTy, Quantized, true},
    {"i32mixed", ElemKind::Int32QTy, Quantized, true},
    {"index32", ElemKind::Int32ITy, Integers, false},
    {"index64", ElemKind::Int64ITy, Integers, false},
    {"bool", ElemKind::BoolTy, Bools, false},
    {"float64", ElemKind::Float64Ty, Floats, false},
    {"ui8mixed", ElemKind::UInt8QTy, Quantized, true},
    {"i64mixed", ElemKind::Int64QTy, Quantized, true},
    {"uindex8", ElemKind::UInt8ITy, Integers, false},
    {"ui8fused", ElemKind::UInt8FusedQTy, Fused, false},
    {"ui8fusedfp16", ElemKind::UInt8FusedFP16QTy, Fused, false},
};

/// The scale and offset of the \p k-th operand (\p result: result) of a
/// column's quantized kind.
TensorQuantizationParams paramsOf(const Column &c, unsigned k, bool result) {
  // The base scale is chosen per kind so that values within four of zero fit: for i8, 0.04 with
  // offset 3 covers -5.24 to 4.96.
  float base;
  static const int32_t offsets8[] = {3, -5, 7, -1, 2};
  static const int32_t offsetsU8[] = {128, 120, 135, 100, 131};
  static const int32_t offsets16[] = {20, -100, 300, 0, -7};
  static const int32_t offsets32[] = {0, 1000, -2000, 5, 77};
  const int32_t *offsets;
  switch (c.kind) {
  case ElemKind::Int8QTy:
    base = 0.04f;
    offsets = offsets8;
    break;
  case ElemKind::UInt8QTy:
    base = 0.04f;
    offsets = offsetsU8;
    break;
  case ElemKind::Int16QTy:
    base = 0.0004f;
    offsets = offsets16;
    break;
  // Shared by the 32-bit and 64-bit kinds. With a step of 1e-6 a 32-bit code reaches about 2147 on
  // either side of zero.
  default:
    base = 1e-6f;
    offsets = offsets32;
    break;
  }
  // An unmixed column ignores both the index and the result flag.
  if (!c.mixed) {
    return {base, offsets[0]};
  }
  // Offsets repeat after five while scales keep growing with k. For i8mixed, operand 1 gets scale
  // 0.04 * 1.35 = 0.054 and offset -5; result 0 gets 0.04 * 1.3 = 0.052 and, from index 3, offset
  // -1. Results start further along the list so that the first operand and the first result differ
  // in both.
  const unsigned i = (result ? 3 + 2 * k : k) % 5;
  return {base * (result ? 1.3f + 0.4f * float(k) : 1.0f + 0.35f * float(k)),
          offsets[i]};
}

//===----------------------------------------------------------------------===//
// Values
//===----------------------------------------------------------------------===//

/// Values that a float rewrite must move unchanged: NaN, the infinities,
/// both zeros, magnitudes near the top of the range.
std::vector<double> edgeValues(ElemKind k) {
  // Below the largest finite value of the kind, 65504 for half precision and about 3.4e38 for
  // float, so the value itself stays finite when stored while doubling it would overflow a float.
  const double big = k == ElemKind::Float16Ty ? 60000.0 : 3e38;
  return {std::numeric_limits<double>::quiet_NaN(),
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(),
          -0.0,
          0.0,
          big,
          -big,
          1.0,
          -1.0};
}

/// Whether \p ty is a table of fused rows, each of data bytes then its
/// scale and offset (\p extra bytes); its sizes in \p rows and \p width.
/// Another shape of a fused kind holds no real values here.
bool fusedRows(const Type &ty, dim_t &rows, dim_t &width, dim_t &extra) {
  // Two half-precision numbers take 4 bytes and two floats take 8. A 2x16 table therefore has 12
  // or 8 data columns. A row no wider than its trailer holds no data and is refused: 2x5 is
  // refused with 8 extra bytes but has one data column with 4. On refusal rows and width are left
  // unset.
  extra = ty.getElementType() == ElemKind::UInt8FusedFP16QTy ? 4 : 8;
  if (ty.dims().size() != 2 || ty.dims()[1] <= extra) {
    return false;
  }
  rows = ty.dims()[0];
  width = ty.dims()[1];
  return true;
}

/// The real value of element \p i of \p T (a row-wise fused tensor: of its
/// data columns).
std::vector<double> realValues(const Tensor &T) {
  // Turns a tensor of any kind in the table into doubles, in flat element order. Comparing real
  // values instead of stored codes lets an output that changed its scale or kind still be compared
  // with the reference. With scale 0.04 and offset 3, code 28 reads as (28 - 3) * 0.04 = 1.0.
  std::vector<double> v;
  const Type &ty = T.getType();
  const size_t n = T.size();
  // Walks the elements by flat index; the conversion to a real value is supplied by each case,
  // since the element type of the handle differs.
  auto each = [&](auto handle, auto f) {
    for (size_t i = 0; i < n; ++i) {
      v.push_back(f(handle.raw(i)));
    }
  };
  const double scale = ty.getScale(), offset = ty.getOffset();
  switch (ty.getElementType()) {
  case ElemKind::FloatTy:
    each(T.getHandle<float>(), [](float x) { return double(x); });
    break;
  case ElemKind::Float16Ty:
    each(T.getHandle<float16>(), [](float16 x) { return double(float(x)); });
    break;
  case ElemKind::BFloat16Ty:
    each(T.getHandle<bfloat16>(), [](bfloat16 x) { return double(float(x)); });
    break;
  case ElemKind::Float64Ty:
    each(T.getHandle<double>(), [](double x) { return x; });
    break;
  case ElemKind::Int8QTy:
    each(T.getHandle<int8_t>(),
         [&](int8_t x) { return (double(x) - offset) * scale; });
    break;
  case ElemKind::UInt8QTy:
    each(T.getHandle<uint8_t>(),
         [&](uint8_t x) { return (double(x) - offset) * scale; });
    break;
  case ElemKind::Int16QTy:
    each(T.getHandle<int16_t>(),
         [&](int16_t x) { return (double(x) - offset) * scale; });
    break;
  case ElemKind::Int32QTy:
    each(T.getHandle<int32_t>(),
         [&](int32_t x) { return (double(x) - offset) * scale; });
    break;
  case ElemKind::Int64QTy:
    // A code beyond 2^53 is rounded on its way to double, so the lowest bits of very large 64-bit
    // codes do not take part in comparisons.
    each(T.getHandle<int64_t>(),
         [&](int64_t x) { return (double(x) - offset) * scale; });
    break;
  case ElemKind::UInt8ITy:
    each(T.getHandle<uint8_t>(), [](uint8_t x) { return double(x); });
    break;
  case ElemKind::Int32ITy:
    each(T.getHandle<int32_t>(), [](int32_t x) { return double(x); });
    break;
  case ElemKind::Int64ITy:
    each(T.getHandle<int64_t>(), [](int64_t x) { return double(x); });
    break;
  case ElemKind::BoolTy:
    each(T.getHandle<bool>(), [](bool x) { return x ? 1.0 : 0.0; });
    break;
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy: {
    // Rows of data bytes that end in their scale and offset.
    const bool half = ty.getElementType() == ElemKind::UInt8FusedFP16QTy;
    dim_t rows, width, extra;
    // Gives an empty vector, in agreement with realCount, which reports 0 for such a type.
    if (!fusedRows(ty, rows, width, extra)) {
      break;
    }
    auto H = T.getHandle<uint8_t>();
    for (dim_t r = 0; r < rows; ++r) {
      const uint8_t *row = &H.raw(size_t(r) * width);
      double s, o;
      if (half) {
        float16 hs, ho;
        // The trailer follows a run of bytes and need not be aligned for its type, so it is copied
        // out instead of read through a cast pointer.
        std::memcpy(&hs, row + width - extra, 2);
        std::memcpy(&ho, row + width - extra + 2, 2);
        s = float(hs);
        o = float(ho);
      } else {
        float fs, fo;
        std::memcpy(&fs, row + width - extra, 4);
        std::memcpy(&fo, row + width - extra + 4, 4);
        s = fs;
        o = fo;
      }
      for (dim_t c = 0; c + extra < width + 0 && c < width - extra; ++c) {
        // A fused row's offset is a real number that is added, namely the row's minimum, unlike
        // the integer zero point that the quantized kinds subtract before scaling.
        v.push_back(double(row[c]) * s + o);
      }
    }
    break;
  }
  default:
    // A kind added to the columns without a case here fails the test, rather than comparing two
    // empty vectors as equal.
    ADD_FAILURE() << "no reading of " << ty.toString();
    break;
  }
  return v;
}

/// \p values stored as a tensor of \p ty: quantized (ties to even,
/// saturated), converted, or taken as integers.
Tensor tensorOf(TypeRef ty, const std::vector<double> &values) {
  // The inverse of realValues. The caller passes at least as many values as the type holds real
  // elements, which realCount gives; for fused rows that is fewer than the tensor's size.
  Tensor T(*ty);
  const size_t n = T.size();
  const double scale = ty->getScale(), offset = ty->getOffset();
  // Divides by the scale, adds the offset, rounds and clamps to the code range. For i8 with scale
  // 0.04 and offset 3, 1.0 becomes 28, while 9.0 becomes 228, is clamped to 127 and reads back as
  // 4.96.
  auto quantized = [&](auto handle, double lo, double hi) {
    using Q = std::remove_reference_t<decltype(handle.raw(0))>;
    for (size_t i = 0; i < n; ++i) {
      double q = std::nearbyint(values[i] / scale + offset);
      // NaN becomes the zero point, which reads back as 0. This has to precede the clamp:
      // comparisons with NaN are false, so NaN would reach the integer cast, whose result is then
      // undefined. Infinities need no such step because the clamp handles them.
      q = std::isnan(q) ? offset : q;
      handle.raw(i) = Q(q < lo ? lo : q > hi ? hi : q);
    }
  };
  switch (ty->getElementType()) {
  case ElemKind::FloatTy: {
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = float(values[i]);
    }
    break;
  }
  case ElemKind::Float16Ty: {
    auto H = T.getHandle<float16>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = float16(float(values[i]));
    }
    break;
  }
  case ElemKind::BFloat16Ty: {
    auto H = T.getHandle<bfloat16>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = bfloat16(float(values[i]));
    }
    break;
  }
  case ElemKind::Float64Ty: {
    auto H = T.getHandle<double>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = values[i];
    }
    break;
  }
  case ElemKind::Int8QTy:
    quantized(T.getHandle<int8_t>(), -128, 127);
    break;
  case ElemKind::UInt8QTy:
    quantized(T.getHandle<uint8_t>(), 0, 255);
    break;
  case ElemKind::Int16QTy:
    quantized(T.getHandle<int16_t>(), -32768, 32767);
    break;
  case ElemKind::Int32QTy:
    quantized(T.getHandle<int32_t>(), -2147483648.0, 2147483647.0);
    break;
  case ElemKind::Int64QTy:
    // The largest 64-bit integer has no exact double; it would round up to 2^63, and casting that
    // back overflows. The bound of 9e18 stays inside the range.
    quantized(T.getHandle<int64_t>(), -9e18, 9e18);
    break;
  case ElemKind::UInt8ITy: {
    auto H = T.getHandle<uint8_t>();
    for (size_t i = 0; i < n; ++i) {
      // A plain cast: fractions are cut off and out-of-range values are not saturated, so the
      // values must already fit. The generated operands are small whole numbers and, for this
      // kind, positive.
      H.raw(i) = uint8_t(values[i]);
    }
    break;
  }
  case ElemKind::Int32ITy: {
    auto H = T.getHandle<int32_t>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = int32_t(values[i]);
    }
    break;
  }
  case ElemKind::Int64ITy: {
    auto H = T.getHandle<int64_t>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = int64_t(values[i]);
    }
    break;
  }
  case ElemKind::BoolTy: {
    auto H = T.getHandle<bool>();
    for (size_t i = 0; i < n; ++i) {
      H.raw(i) = values[i] != 0.0;
    }
    break;
  }
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy: {
    // Each row's data over [min, max] of its values, 255 steps.
    const bool half = ty->getElementType() == ElemKind::UInt8FusedFP16QTy;
    dim_t rows, width, extra;
    if (!fusedRows(*ty, rows, width, extra)) {
      break;
    }
    const dim_t cols = width - extra;
    auto H = T.getHandle<uint8_t>();
    for (dim_t r = 0; r < rows; ++r) {
      uint8_t *row = &H.raw(size_t(r) * width);
      // Both bounds start at 0, so the range always contains zero even when the row's values have
      // one sign.
      double lo = 0.0, hi = 0.0;
      for (dim_t c = 0; c < cols; ++c) {
        lo = std::min(lo, values[r * cols + c]);
        hi = std::max(hi, values[r * cols + c]);
      }
      // A row of zeros has no extent and takes step 1, which avoids dividing by zero. For a row
      // from -1 to 4.1 the step is 5.1 / 255 = 0.02: -1 is stored as 0, zero as 50 and 4.1 as 255.
      const double s = hi > lo ? (hi - lo) / 255.0 : 1.0;
      for (dim_t c = 0; c < cols; ++c) {
        row[c] = uint8_t(std::nearbyint((values[r * cols + c] - lo) / s));
      }
      if (half) {
        // The step and minimum are rounded to the trailer's precision only after the codes were
        // computed, so reading the row back gives values close to the originals, not identical
        // ones.
        const float16 hs{float(s)}, ho{float(lo)};
        std::memcpy(row + cols, &hs, 2);
        std::memcpy(row + cols + 2, &ho, 2);
      } else {
        const float fs = float(s), fo = float(lo);
        std::memcpy(row + cols, &fs, 4);
        std::memcpy(row + cols + 4, &fo, 4);
      }
    }
    break;
  }
  default:
    ADD_FAILURE() << "no writing of " << ty->toString();
    break;
  }
  return T;
}

/// The number of real values a tensor of \p ty holds.
size_t realCount(TypeRef ty) {
  // A fused tensor's size counts the trailer bytes too. A 2x16 table has size 32 but holds 16 real
  // values with an 8-byte trailer and 24 with a 4-byte one.
  if (ty->isFusedQuantizedType()) {
    dim_t rows, width, extra;
    return fusedRows(*ty, rows, width, extra)
               ? size_t(rows) * size_t(width - extra)
               : 0;
  }
  return ty->size();
}

//===----------------------------------------------------------------------===//
// Graphs
//===----------------------------------------------------------------------===//

/// How the graph around the matched nodes is shaped.
enum class Shape {
  /// Each value read once.
  Plain,
  /// The operands of the matched node are also saved.
  SharedOperands,
  /// The matched node's result is also saved.
  SavedResult,
};

/// The builder's view of one graph under construction: operands, types
/// and outputs of the column's kind, made alike every time the same row
/// builds it.
class Graph {
public:
  // Each build uses a new object, so the counters start at zero and the same sequence of calls
  // yields the same types, names and values. That is what allows a reference and a rewritten
  // graph, built in separate modules, to be compared.
  Graph(Module &M, Function *F, const Column &col, Shape shape,
        bool constants, bool edges)
      : M(M), F(F), col(col), shape_(shape), constants_(constants),
        edges_(edges) {}

  // The module, function and column are borrowed and must outlive this object.
  Module &M;
  Function *F;
  const Column &col;

  ElemKind kind() const { return col.kind; }
  bool quantized() const { return isQuantizedElemKind(col.kind); }

  /// A type of the column's kind for the next operand.
  TypeRef operandType(llvm::ArrayRef<dim_t> dims) {
    // Every call takes the next operand index, and with it the next scale and offset in a mixed
    // column. The order of calls in a row therefore decides which operand gets which type; to
    // reuse a type, pass the TypeRef on instead of calling again.
    return typeOf(col.kind, dims, operands_++, false);
  }
  /// A type of the column's kind for a result: its own scale and offset
  /// in a mixed column.
  TypeRef resultType(llvm::ArrayRef<dim_t> dims) {
    // Results count separately from operands, so adding an operand to a row leaves the parameters
    // of its results unchanged.
    return typeOf(col.kind, dims, results_++, true);
  }
  TypeRef typeOf(ElemKind k, llvm::ArrayRef<dim_t> dims, unsigned n,
                 bool result) {
    // Fused kinds keep their scale and offset inside each row, so their types are made from kind
    // and shape alone, like those of unquantized kinds.
    if (!isQuantizedElemKind(k) || isFusedQuantizedElemKind(k)) {
      return M.uniqueType(k, dims);
    }
    const TensorQuantizationParams p = paramsOf(col, n, result);
    return M.uniqueType(k, dims, p.scale, p.offset);
  }

  /// An operand of the column's kind: an input, or a constant when the
  /// graph folds as a whole.
  NodeValue in(llvm::ArrayRef<dim_t> dims) { return in(operandType(dims)); }
  NodeValue in(TypeRef ty) {
    // Both branches draw their values from the same seed counter, so an operand holds the same
    // numbers as an input and as a constant.
    return constants_ ? cst(ty)->getOutput() : input(ty);
  }
  /// A float operand.
  NodeValue fin(llvm::ArrayRef<dim_t> dims) {
    // Does not use up an operand index, since the type is float whatever the column.
    return in(M.uniqueType(ElemKind::FloatTy, dims));
  }
  /// An input placeholder whatever the mode.
  NodeValue input(TypeRef ty) {
    // The name is built before valuesFor advances the counter, so it carries the same number as
    // the seed of its values and differs from the other inputs' names. The interpreter run later
    // finds the values by this name.
    const std::string name = "in" + std::to_string(storage_);
    Placeholder *PH = M.createPlaceholder(ty, name, false);
    inputs[name] = {ty, valuesFor(ty)};
    return PH->getOutput();
  }
  /// An operand of \p ty whose values are multiples of \p grid: a rescale
  /// to a grid of that step then rounds nothing.
  NodeValue onGrid(TypeRef ty, double grid) {
    // Set just for this operand and cleared again, because valuesFor applies the grid to whatever
    // it generates while the field is positive.
    grid_ = grid;
    NodeValue v = in(ty);
    grid_ = 0.0;
    return v;
  }
  /// A constant of \p ty holding values of its kind.
  Constant *cst(TypeRef ty) {
    const std::string name = "c" + std::to_string(storage_);
    return M.createConstant(name, tensorOf(ty, valuesFor(ty)));
  }
  Constant *cst(llvm::ArrayRef<dim_t> dims) { return cst(operandType(dims)); }
  /// A constant of \p ty holding \p values.
  Constant *cst(TypeRef ty, const std::vector<double> &values) {
    // Advances the counter although no random values are drawn, which keeps this constant's name
    // distinct from later ones.
    storage_++;
    return M.createConstant("k" + std::to_string(storage_),
                            tensorOf(ty, values));
  }
  /// A constant of index64 values in [0, bound).
  Constant *indices(llvm::ArrayRef<dim_t> dims, unsigned bound,
                    ElemKind k = ElemKind::Int64ITy) {
    TypeRef ty = M.uniqueType(k, dims);
    std::vector<double> v(ty->size());
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = double((i * 7 + 3) % bound);
    }
    return cst(ty, v);
  }
  /// A splat of the column's kind holding \p value.
  NodeValue splat(llvm::ArrayRef<dim_t> dims, float value) {
    // The value is stored in an operand type, so in a quantized column it is subject to that
    // type's step: 1.37 becomes 1.36 with scale 0.04 and offset 3.
    return F->createSplat("splat", operandType(dims), value)->getResult();
  }

  /// Saves \p v as an output of the graph.
  NodeValue out(NodeValue v) {
    // Outputs are numbered in the order of the calls. Outputs of two builds are matched by name,
    // so a row must save its results in the same order each time.
    F->createSave("out" + std::to_string(saves_++), v);
    return v;
  }
  /// An operand of the matched node: saved too when operands are shared.
  NodeValue shared(NodeValue v) {
    // The extra save gives the operand a second user. A pass that changes the operand in place, or
    // assumes it disappears with the matched node, then alters or loses this output.
    if (shape_ == Shape::SharedOperands) {
      out(v);
    }
    return v;
  }
  /// The result of the matched node: saved too when it is an output.
  NodeValue matched(NodeValue v) {
    // Here the matched result has a user besides the one the row gives it, so a pass must replace
    // it for both.
    if (shape_ == Shape::SavedResult) {
      out(v);
    }
    return v;
  }

  // Keeps real numbers instead of a finished tensor, because a pass may change the placeholder's
  // type; the tensor is made for the type found at run time.
  struct Input {
    TypeRef type;
    std::vector<double> values;
  };
  /// The real values of every input, by name.
  std::map<std::string, Input> inputs;

private:
  /// Values for a tensor of \p ty, the same on every build.
  std::vector<double> valuesFor(TypeRef ty) {
    // Seeds depend on the position alone: 1000 for the first operand, 8919 for the second.
    // Operands thus differ from each other but repeat exactly in each build of the row.
    std::mt19937 rng(1000 + 7919 * storage_++);
    const size_t n = realCount(ty);
    std::vector<double> v(n);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const ElemKind k = ty->getElementType();
    const std::vector<double> edges = edgeValues(k);
    for (size_t i = 0; i < n; ++i) {
      const double u = unit(rng);
      if (isFPType(k)) {
        // In an exact row the first nine elements are the edge values, so a 2x5 operand has all
        // nine and one random number. Other elements, and all elements of inexact rows, lie
        // between -3 and 3. Rows that reorder arithmetic get no edge values, as infinities and
        // huge magnitudes would not survive reordering.
        v[i] = edges_ && i < edges.size() ? edges[i] : 3.0 * u;
      } else if (k == ElemKind::BoolTy) {
        v[i] = u > 0 ? 1.0 : 0.0;
      } else if (isNonQuantizedIntElemKind(k)) {
        // Never 0: integer divisions stop at a zero divisor.
        const double m = std::floor(1.0 + 5.0 * std::fabs(u));
        // An unsigned kind takes the magnitude without a sign, since casting a negative double to
        // it is undefined.
        v[i] = k == ElemKind::UInt8ITy || u > 0 ? m : -m;
      } else {
        // Within four of 0, on the operand's grid.
        const double s = ty->isFusedQuantizedType() ? 1.0 / 64 : ty->getScale();
        v[i] = std::nearbyint(4.0 * u / s) * s;
      }
      if (grid_ > 0.0) {
        // Rounds a second time, to the coarser grid asked for through onGrid. Zero means that no
        // grid is set.
        v[i] = std::nearbyint(v[i] / grid_) * grid_;
      }
    }
    return v;
  }

  Shape shape_;
  bool constants_;
  bool edges_;
  double grid_{0.0};
  unsigned operands_{0};
  unsigned results_{0};
  // Serves as both the seed and the suffix of names, and is advanced by operands and explicit
  // constants alike.
  unsigned storage_{0};
  unsigned saves_{0};
};

using Builder = std::function<void(Graph &)>;

//===----------------------------------------------------------------------===//
// Running
//===----------------------------------------------------------------------===//

/// How a case reaches the interpreter.
enum class Route {
  /// Only lowered: the reference.
  Lowered,
  /// The whole optimization pipeline.
  Pipeline,
  /// As loader-side folding runs a function of constants.
  Folded,
};

struct Outputs {
  // Real values, keyed by the name of the output placeholder.
  std::map<std::string, std::vector<double>> values;
  // The types the outputs had after the run, held by value, since a pass may have given an output
  // another element kind.
  std::map<std::string, Type> types;
};

/// Runs \p F on the interpreter with its inputs bound from \p inputs,
/// converted to whatever type each input has now.
Expected<Outputs> runOnInterpreter(Function *F,
                                   const std::map<std::string, Graph::Input> &inputs,
                                   Route route) {
  // Shared by the reference and by each rewritten graph. Optimization works on the function in
  // place, so it must not be built upon or rerun as if it were unchanged; a refusal at any stage
  // comes back as an error for the caller to judge.
  Module &M = *F->getParent();
  std::unique_ptr<Backend> B(createBackend("Interpreter"));
  PlaceholderBindings bindings;
  for (Placeholder *PH : M.getPlaceholders()) {
    // Placeholders with an entry in the map are inputs. The rest, the targets of the saves, just
    // get storage.
    auto it = inputs.find(PH->getName().str());
    if (it != inputs.end()) {
      // Uses the type the placeholder has now, not the one recorded when it was built. After a
      // conversion was folded into an input, the same real numbers are stored in the new kind.
      bindings.insert(PH, tensorOf(PH->getType(0), it->second.values));
    } else {
      bindings.allocate(PH);
    }
  }
  CompilationContext cctx;
  cctx.verboseCompilation = false;
  if (route == Route::Folded) {
    // In this route the operands are constants, so the bindings hold outputs alone and the
    // function is run by the folding code instead of being compiled here.
    RETURN_IF_ERR(executeConstantFunction(*B, *F, bindings, cctx));
  } else {
    if (route == Route::Lowered) {
      // Stops the optimizer from rewriting the graph beyond lowering. Without this the reference
      // would itself pass through the rewrites under test, and so would the graph on which a
      // single pass has run.
      cctx.optimizationOptions.onlyLowerFunctions.insert(F);
    }
    // Must come before compile, because the interpreter needs the graph in lowered form.
    RETURN_IF_ERR(optimizeFunction(F, *B, cctx));
    std::unique_ptr<CompiledFunction> compiled;
    ASSIGN_VALUE_OR_RETURN_ERR(compiled, B->compile(F, cctx.backendOptions));
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(std::move(bindings)));
    RETURN_IF_ERR(compiled->execute(&context));
    // The context took over the bindings for execution. They are moved back so that the loop below
    // reads the results from one variable on both branches.
    bindings = std::move(*context.movePlaceholderBindings());
  }
  Outputs out;
  for (const Node &N : F->getNodes()) {
    // Outputs are found through the save nodes that remain in the function, so a save that a pass
    // removed is missing here and is reported by sameOutputs.
    if (auto *S = llvm::dyn_cast<SaveNode>(&N)) {
      Placeholder *PH = S->getPlaceholder();
      out.values[PH->getName().str()] = realValues(*bindings.get(PH));
      out.types.emplace(PH->getName().str(), *PH->getType(0));
    }
  }
  return out;
}

/// The coarsest step of a quantized type in \p M's function \p F.
double coarsestStep(const Function &F) {
  // Remains 0 when the function has no quantized type, which makes sameOutputs fall back to the
  // float tolerance. Fused types are left out because their steps are kept in the rows.
  double step = 0.0;
  auto see = [&](TypeRef ty) {
    if (ty->isQuantizedType() && !ty->isFusedQuantizedType()) {
      step = std::max(step, double(ty->getScale()));
    }
  };
  for (const Node &N : F.getNodes()) {
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      see(N.getType(i));
    }
    // Inputs are visited as well as results, so the types of placeholders and constants count too,
    // though they are not in the function's node list.
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      see(N.getNthInput(i).getType());
    }
  }
  return step;
}

/// Units in the last place of a float kind that reordered arithmetic may
/// move a result by, relative to the largest magnitude of the output.
double relativeTolerance(ElemKind k) {
  // About four times the spacing at 1 for half precision (2^-10) and bfloat16 (2^-7); wider in
  // proportion for float and double. The default also takes in non-float kinds, but sameOutputs
  // does not ask for those.
  switch (k) {
  case ElemKind::Float16Ty:
    return 4e-3;
  case ElemKind::BFloat16Ty:
    return 3e-2;
  case ElemKind::Float64Ty:
    return 1e-12;
  default:
    return 1e-5;
  }
}

/// Whether \p after gives what \p before gave; the first difference in
/// \p why.
bool sameOutputs(const Outputs &before, const Outputs &after, bool exact,
                 double step, std::string &why) {
  // Walks the outputs of the reference, so each of them has to exist afterwards.
  for (const auto &entry : before.values) {
    auto it = after.values.find(entry.first);
    if (it == after.values.end()) {
      why = "output " + entry.first + " is gone";
      return false;
    }
    const std::vector<double> &a = entry.second;
    // An output that a pass gave another element kind holds what the
    // caller converts to the kind it had.
    const Type &beforeTy = before.types.at(entry.first);
    std::vector<double> b = it->second;
    if (after.types.at(entry.first).getElementType() !=
        beforeTy.getElementType()) {
      // Stores the values in the reference's type and reads them back, which applies the rounding
      // that the removed conversion would have applied. Saving a float in place of its
      // half-precision conversion then compares equal.
      b = realValues(tensorOf(&beforeTy, b));
    }
    if (a.size() != b.size()) {
      why = "output " + entry.first + " has another size";
      return false;
    }
    const ElemKind k = beforeTy.getElementType();
    double largest = 0.0;
    for (double x : a) {
      // Infinite and NaN elements are skipped, as either would make the relative tolerance useless
      // for the finite ones.
      if (std::isfinite(x)) {
        largest = std::max(largest, std::fabs(x));
      }
    }
    const bool isFloat = isFPType(k);
    // A quantized type anywhere in the reference sets the tolerance, even for a float output: with
    // a step of 0.04 and a largest value of 4 it is 0.08 + 0.000004. Without one, an inexact float
    // output of magnitude 3 may move by 3e-5, and other kinds must match exactly.
    const double tolerance =
        step > 0.0 ? 2.0 * step + 1e-6 * largest
        : isFloat && !exact ? relativeTolerance(k) * largest
                            : 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
      const double x = a[i], y = b[i];
      bool same;
      if (std::isnan(x) || std::isnan(y)) {
        // NaN is unequal to itself, so it is handled first: both sides must be NaN. Its payload is
        // not compared.
        same = std::isnan(x) && std::isnan(y);
      } else if (std::isinf(x) || std::isinf(y)) {
        // Kept apart from the tolerance test, where subtracting equal infinities would give NaN
        // and fail.
        same = x == y;
      } else if (exact && isFloat) {
        // Applies to float outputs of exact rows, in quantized columns too, and ignores the
        // tolerance. Equality treats the two zeros as the same, hence the added comparison of
        // signs.
        same = x == y && std::signbit(x) == std::signbit(y);
      } else {
        same = std::fabs(x - y) <= tolerance;
      }
      if (!same) {
        why = "output " + entry.first + " element " + std::to_string(i) +
              ": " + std::to_string(x) + " before, " + std::to_string(y) +
              " after" + (std::signbit(x) != std::signbit(y) ? " (sign)" : "");
        return false;
      }
    }
  }
  return true;
}

//===----------------------------------------------------------------------===//
// The table
//===----------------------------------------------------------------------===//

struct Row {
  // Becomes part of the test's name, so it should consist of letters and digits and be unique
  // among the rows of the same pass.
  std::string name;
  FunctionPassID pass;
  // Called again for each module, so it must make the same calls in the same order each time and
  // must not capture nodes or types of a previous graph.
  Builder build;
  // A mask of ColumnGroup bits. Columns that the verifier rejects for this graph are skipped at
  // run time, so the mask may be generous.
  unsigned groups;
  /// The rewrite moves or selects values: float results bit for bit, and
  /// the inputs hold NaN, infinities, both zeros and huge magnitudes.
  bool exact;
  /// For a pattern that no backend runs until the pass has rewritten it:
  /// builds what it computes, the reference.
  Builder reference;
};

// Googletest finds this overload by its name and argument type and prints the row readably in
// failure messages.
void PrintTo(const Row &row, std::ostream *os) {
  *os << getNameOfPass(row.pass).str() << " on " << row.name;
}

std::string rowName(const ::testing::TestParamInfo<Row> &info) {
  // Pass first, then row, as in DCE_DeadNodes, so a filter on the pass name selects its rows.
  return getNameOfPass(info.param.pass).str() + "_" + info.param.name;
}

using ID = FunctionPassID;
using Dims = std::vector<dim_t>;

Dims toDimsVector(llvm::ArrayRef<dim_t> d) { return Dims(d.begin(), d.end()); }

/// A Relu of \p x with a result type of the column.
NodeValue relu(Graph &g, NodeValue x) {
  // Draws a new result type, so in a mixed column this Relu also rescales.
  return g.F->createRELU("relu", x, g.resultType(x.dims()))->getResult();
}

NodeValue tr(Graph &g, NodeValue x, llvm::ArrayRef<unsigned> shuffle) {
  return g.F->createTranspose("transpose", x, shuffle)->getResult();
}

/// \p x transposed by (0, 2, 3, 1) and shared when the shape asks.
NodeValue nhwcToNchw(Graph &g, NodeValue x) {
  // With the shuffle {0, 3, 1, 2} a 1x3x2x4 value becomes 1x4x3x2: the last axis moves to position
  // 1. The transpose is an operand of the matched node, hence the call to shared.
  return g.shared(tr(g, x, {0, 3, 1, 2}));
}

using K = Kinded::Kind;

/// The arithmetic node of \p kind on (lhs, rhs): comparisons have their
/// own bool result, the others a result type of the column.
NodeValue arith(Graph &g, K kind, NodeValue lhs, NodeValue rhs) {
  Function *F = g.F;
  // Taken before the switch, so a comparison uses up a result index as well although it ignores
  // the type.
  TypeRef ty = g.resultType(lhs.dims());
  switch (kind) {
  case K::AddNodeKind:
    return F->createAdd("add", ty, lhs, rhs)->getResult();
  case K::SubNodeKind:
    return F->createSub("sub", ty, lhs, rhs)->getResult();
  case K::MulNodeKind:
    return F->createMul("mul", ty, lhs, rhs)->getResult();
  case K::DivNodeKind:
    return F->createDiv("div", ty, lhs, rhs)->getResult();
  case K::MaxNodeKind:
    return F->createMax("max", ty, lhs, rhs)->getResult();
  case K::MinNodeKind:
    return F->createMin("min", ty, lhs, rhs)->getResult();
  case K::CmpLTNodeKind:
    return F->createCmpLT("lt", lhs, rhs)->getResult();
  case K::CmpEQNodeKind:
    return F->createCmpEQ("eq", lhs, rhs)->getResult();
  default:
    // Reached by the floor division and by any kind not listed above, so a new kind needs its own
    // case here and in kindName.
    return F->createFloorDiv("floordiv", ty, lhs, rhs, true)->getResult();
  }
}

// Supplies row names. It must list the same kinds as arith, or two kinds would produce the same
// test name.
const char *kindName(K kind) {
  switch (kind) {
  case K::AddNodeKind:
    return "Add";
  case K::SubNodeKind:
    return "Sub";
  case K::MulNodeKind:
    return "Mul";
  case K::DivNodeKind:
    return "Div";
  case K::MaxNodeKind:
    return "Max";
  case K::MinNodeKind:
    return "Min";
  case K::CmpLTNodeKind:
    return "CmpLT";
  case K::CmpEQNodeKind:
    return "CmpEQ";
  default:
    return "FloorDiv";
  }
}

/// A float constant of \p dims whose element i is \p f(i).
Constant *floats(Graph &g, llvm::ArrayRef<dim_t> dims,
                 std::function<double(size_t)> f) {
  // Always float, whatever the column, and uses up no operand index.
  TypeRef ty = g.M.uniqueType(ElemKind::FloatTy, dims);
  std::vector<double> v(ty->size());
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = f(i);
  }
  return g.cst(ty, v);
}

/// A constant of the column's kind (quantized with the next operand's
/// parameters) whose element i is \p f(i).
Constant *values(Graph &g, llvm::ArrayRef<dim_t> dims,
                 std::function<double(size_t)> f) {
  TypeRef ty = g.operandType(dims);
  // Sized by the number of real values, which for a fused type is smaller than the tensor.
  std::vector<double> v(realCount(ty));
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = f(i);
  }
  return g.cst(ty, v);
}

/// The bias operand of a convolution or a fully-connected layer of the
/// column: i32 quantized at the product of the input's and the weights'
/// scales for quantized operands, the column's kind otherwise.
NodeValue biasFor(Graph &g, NodeValue in, NodeValue w, dim_t n) {
  if (!g.quantized()) {
    return g.in({n});
  }
  // A product of two quantized values has the product of their scales as its step, so a bias at
  // that scale and offset 0 adds straight onto the accumulated sum. For scales 0.04 and 0.054 the
  // step is 0.00216.
  TypeRef ty = g.M.uniqueType(ElemKind::Int32QTy, {n},
                              in.getType()->getScale() * w.getType()->getScale(),
                              0);
  return g.in(ty);
}

NodeValue conv(Graph &g, NodeValue x, dim_t outC, unsigned k, unsigned pad,
               unsigned stride = 1) {
  const dim_t inC = x.dims()[3];
  // Weights are laid out as output channels, kernel height, kernel width, input channels, to go
  // with the channels-last input.
  NodeValue w = g.in({outC, k, k, inC});
  NodeValue b = biasFor(g, x, w, outC);
  // The usual output size with the division rounding down: a height of 5 with kernel 3, no padding
  // and stride 1 gives 3, and a width of 4 gives 2.
  const dim_t h = (x.dims()[1] + 2 * pad - k) / stride + 1;
  const dim_t wd = (x.dims()[2] + 2 * pad - k) / stride + 1;
  TypeRef ty = g.resultType({x.dims()[0], h, wd, outC});
  return g.F->createConv("conv", x, w, b, ty, {k, k}, {stride, stride},
                         {pad, pad, pad, pad}, 1, {1, 1}, NHWC)
      ->getResult();
}

NodeValue fc(Graph &g, NodeValue x, dim_t out) {
  // The input is a matrix of rows by features, so the weights have one row per input feature and
  // one column per output.
  NodeValue w = g.in({x.dims()[1], out});
  NodeValue b = biasFor(g, x, w, out);
  return g.F
      ->createFullyConnected("fc", x, w, b, g.resultType({x.dims()[0], out}))
      ->getResult();
}

/// The quantized type of the column (i8 for the float columns) for
/// rows that quantize, with the next result's parameters.
TypeRef qtype(Graph &g, llvm::ArrayRef<dim_t> dims) {
  if (g.quantized()) {
    return g.resultType(dims);
  }
  // Covers -5.24 to 4.96, which holds the random operands between -3 and 3, while infinities and
  // huge values among the edge values saturate.
  return g.M.uniqueType(ElemKind::Int8QTy, dims, 0.04f, 3);
}

std::vector<Row> rows() {
  std::vector<Row> r;
  // Registers a row without a separate reference; a row that needs one sets it on r.back()
  // immediately after its add.
  auto add = [&](std::string name, ID pass, unsigned groups, bool exact,
                 Builder b) {
    r.push_back(
        {std::move(name), pass, std::move(b), groups, exact, Builder{}});
  };
  const unsigned All = Numbers | Bools | Fused;

  //--- Dead code, common subexpressions, the pass that does nothing ------
  add("DeadNodes", ID::DCE, Numbers, true, [](Graph &g) {
    NodeValue x = g.in({2, 5});
    // Nothing reads this node. Removing it must leave the Relu and its output untouched.
    g.F->createTanh("unused", x);
    g.out(g.matched(relu(g, g.shared(x))));
  });
  add("EqualNodes", ID::CSE, Numbers, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 5})), y = g.in({2, 5});
    // One type for both additions. A second call to resultType would give the other addition
    // different parameters in a mixed column, and the two nodes would no longer be equal.
    TypeRef ty = g.resultType({2, 5});
    NodeValue a = g.F->createAdd("add", ty, x, y)->getResult();
    NodeValue b = g.F->createAdd("add", ty, x, y)->getResult();
    g.out(g.matched(a));
    g.out(b);
  });
  add("NothingToDo", ID::EmptyPass, All, true,
      [](Graph &g) { g.out(g.matched(g.in({2, 16}))); });

  //--- Arithmetic identities ---------------------------------------------
  for (K kind : {K::AddNodeKind, K::SubNodeKind}) {
    // The sign of the zero matters for floats. Adding -0.0 returns x unchanged, but -0.0 + 0.0 is
    // +0.0, so dropping an addition of +0.0 flips the sign of a negative zero. For subtraction it
    // is the other way round: x - 0.0 is x, while -0.0 - (-0.0) is +0.0.
    for (float zero : {0.0f, -0.0f}) {
      const std::string name = std::string(kindName(kind)) + "Of" +
                               (std::signbit(zero) ? "NegativeZero" : "Zero");
      add(name, ID::OptimizeArithmeticNodes, Numbers, true, [=](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        g.out(g.matched(arith(g, kind, x, g.splat({2, 5}, zero))));
      });
    }
  }
  add("ZeroPlusValue", ID::OptimizeArithmeticNodes, Numbers, true,
      [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        g.out(g.matched(arith(g, K::AddNodeKind, g.splat({2, 5}, 0.0f), x)));
      });
  for (float v : {1.0f, 0.0f, -0.0f}) {
    // The two zeros compare equal, so signbit is needed to give them separate names.
    const std::string name = std::string("MulBy") +
                             (v == 1.0f           ? "One"
                              : std::signbit(v) ? "NegativeZero"
                                                : "Zero");
    add(name, ID::OptimizeArithmeticNodes, Numbers, true, [=](Graph &g) {
      // Multiplying by zero is not always zero in floats: NaN and the infinities give NaN, and a
      // negative x gives -0.0. The edge values in x expose a rewrite that puts a plain zero splat
      // there.
      NodeValue x = g.shared(g.in({2, 5}));
      g.out(g.matched(arith(g, K::MulNodeKind, x, g.splat({2, 5}, v))));
    });
  }
  add("SplatTimesZero", ID::OptimizeArithmeticNodes, Numbers, true,
      [](Graph &g) {
        // The product of -2.5 and 0 is -0.0 in the float columns, so even two splats need care
        // with the sign.
        g.out(g.matched(arith(g, K::MulNodeKind, g.splat({2, 5}, -2.5f),
                              g.splat({2, 5}, 0.0f))));
      });
  add("DivByOne", ID::OptimizeArithmeticNodes, Numbers, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 5}));
    g.out(g.matched(arith(g, K::DivNodeKind, x, g.splat({2, 5}, 1.0f))));
  });
  add("ZeroDividedBy", ID::OptimizeArithmeticNodes, Numbers, true,
      [](Graph &g) {
        // With edge values in y, 0 / 0 and 0 / NaN are NaN and 0 divided by a negative number is
        // -0.0. Integer divisors are generated without zeros, so the division itself is defined in
        // those columns.
        NodeValue y = g.shared(g.in({2, 5}));
        g.out(g.matched(arith(g, K::DivNodeKind, g.splat({2, 5}, 0.0f), y)));
      });
  for (K kind : {K::MaxNodeKind, K::MinNodeKind}) {
    for (float v : {0.0f, -0.0f, 1.5f}) {
      const std::string name =
          std::string(kindName(kind)) + "OfSplat" +
          (v == 1.5f ? "" : std::signbit(v) ? "NegativeZero" : "Zero") +
          "AndValue";
      add(name, ID::OptimizeArithmeticNodes, Numbers, true, [=](Graph &g) {
        // With NaN or zeros of both signs in x, the result may depend on which operand comes
        // first. The splat is therefore tried on the left here and on the right in the next row,
        // so a pass that swaps operands is noticed.
        NodeValue x = g.shared(g.in({2, 5}));
        g.out(g.matched(arith(g, kind, g.splat({2, 5}, v), x)));
      });
      add(std::string(kindName(kind)) + "OfValueAndSplat" +
              (v == 1.5f ? "" : std::signbit(v) ? "NegativeZero" : "Zero"),
          ID::OptimizeArithmeticNodes, Numbers, true, [=](Graph &g) {
            NodeValue x = g.shared(g.in({2, 5}));
            g.out(g.matched(arith(g, kind, x, g.splat({2, 5}, v))));
          });
    }
  }

  //--- No-ops, splats, constant transposes ---------------------------------
  add("NoopSlice", ID::EliminateNoop, All, true, [](Graph &g) {
    // Sixteen columns leave room for a fused row's trailer of 4 or 8 bytes with data in front of
    // it, so the fused columns hold real values here.
    NodeValue x = g.shared(g.in({2, 16}));
    g.out(g.matched(
        g.F->createSlice("slice", x, {0, 0}, {2, 16})->getResult()));
  });
  add("NoopTile", ID::EliminateNoop, All, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 16}));
    g.out(g.matched(g.F->createTile("tile", x, 1, 0)->getResult()));
  });
  add("NoopPad", ID::EliminateNoop, Numbers, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 5}));
    // The result has the operand's own type, so the pad changes nothing in the mixed columns
    // either.
    g.out(g.matched(g.F->createPad("pad", x, x.getType(), 0,
                                   {0, 0, 0, 0}, 0.0f)
                        ->getResult()));
  });
  add("UnitMaxPool", ID::EliminateNoop, Numbers, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({1, 3, 3, 2}));
    g.out(g.matched(g.F->createMaxPool("pool", x, {1, 1}, {1, 1},
                                       {0, 0, 0, 0}, ElemKind::Int64ITy, NHWC)
                        ->getResult()));
  });
  add("UnitAvgPool", ID::EliminateNoop, Numbers, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({1, 3, 3, 2}));
    // In the mixed columns the result has other parameters than the input, so a 1x1 average still
    // rescales; replacing the pool by its input alone would be wrong there.
    g.out(g.matched(g.F->createAvgPool("pool", x, g.resultType({1, 3, 3, 2}),
                                       {1, 1}, {1, 1}, {0, 0, 0, 0}, NHWC,
                                       true)
                        ->getResult()));
  });
  for (bool pick : {true, false}) {
    add(pick ? "SelectAlwaysTrue" : "SelectAlwaysFalse", ID::EliminateNoop,
        Numbers, true, [=](Graph &g) {
          NodeValue a = g.shared(g.in({2, 5})), b = g.shared(g.in({2, 5}));
          // Ten equal conditions make the choice known in advance. In mixed columns the chosen
          // operand still has to be brought to the type of the select.
          Constant *c = g.cst(g.M.uniqueType(ElemKind::BoolTy, {2, 5}),
                              std::vector<double>(10, pick ? 1.0 : 0.0));
          g.out(g.matched(
              g.F->createSelect("select", g.resultType({2, 5}), c, a, b)
                  ->getResult()));
        });
  }
  add("SliceOfSplat", ID::OptimizeSplat, Numbers, true, [](Graph &g) {
    NodeValue s = g.shared(g.splat({4, 5}, 1.25f));
    g.out(g.matched(
        g.F->createSlice("slice", s, {1, 0}, {3, 5})->getResult()));
  });
  for (float v : {1.25f, 9.0f}) {
    add(v == 1.25f ? "ClipOfSplatInside" : "ClipOfSplatOutside",
        ID::OptimizeSplat, Numbers, true, [=](Graph &g) {
          // The clip runs from -2 to 2, so 1.25 passes unchanged and 9 becomes 2. In a quantized
          // column 9 may already be saturated by the splat's type, which still leaves it above 2
          // for i8.
          NodeValue s = g.shared(g.splat({2, 5}, v));
          g.out(g.matched(
              g.F->createClip("clip", s, g.resultType({2, 5}), -2.0f, 2.0f)
                  ->getResult()));
        });
  }
  add("TransposeOfConstant", ID::TransposeConstants, Numbers | Bools, true,
      [](Graph &g) {
        NodeValue c = g.shared(g.cst({2, 3, 4})->getOutput());
        g.out(g.matched(tr(g, c, {2, 0, 1})));
      });
  add("TransposeOfQuantizedConstant", ID::TransposeConstants, Floats, true,
      [](Graph &g) {
        NodeValue c = g.cst({2, 3, 4})->getOutput();
        // A Quantize sits between the constant and the transpose, so the pass has to move the
        // transpose above it to reach the constant. Just the float columns apply, since the
        // constant is what gets quantized.
        NodeValue q = g.shared(
            g.F->createQuantize("q", c, qtype(g, {2, 3, 4}))->getResult());
        g.out(g.matched(tr(g, q, {2, 0, 1})));
      });

  //--- Transposes and reshapes ---------------------------------------------
  add("TransposeOfUnitDims", ID::OptimizeTransposeIntoReshape, All, true,
      [](Graph &g) {
        // The shape goes from 1x3x4 to 3x1x4. Only an axis of size 1 moves and the other two keep
        // their order, so the elements stay where they are and a reshape does the same.
        NodeValue x = g.shared(g.in({1, 3, 4}));
        g.out(g.matched(tr(g, x, {1, 0, 2})));
      });
  add("IdentityReshape", ID::OptimizeReshape, All, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 16}));
    g.out(g.matched(g.F->createReshape("reshape", x, {2, 16})->getResult()));
  });
  add("ReshapeOfReshape", ID::OptimizeReshape, Numbers | Bools, true,
      [](Graph &g) {
        NodeValue x = g.in({2, 6});
        // The middle shape 3x4 matters to no one in the plain graph, so one reshape from 2x6 to 12
        // is enough; when operands are shared, the first one must survive for its own output.
        NodeValue a =
            g.shared(g.F->createReshape("r1", x, {3, 4})->getResult());
        g.out(g.matched(g.F->createReshape("r2", a, {12})->getResult()));
      });
  add("ReshapeOfSplat", ID::OptimizeReshape, Numbers, true, [](Graph &g) {
    NodeValue s = g.shared(g.splat({2, 6}, -1.5f));
    g.out(g.matched(g.F->createReshape("reshape", s, {3, 4})->getResult()));
  });
  add("ReshapeOfConstant", ID::OptimizeReshape, Numbers | Bools, true,
      [](Graph &g) {
        NodeValue c = g.shared(g.cst({2, 6})->getOutput());
        g.out(g.matched(g.F->createReshape("reshape", c, {3, 4})->getResult()));
      });
  add("ReshapeOfQuantizedConstant", ID::OptimizeReshape, Floats, true,
      [](Graph &g) {
        NodeValue c = g.cst({2, 6})->getOutput();
        NodeValue q = g.shared(
            g.F->createQuantize("q", c, qtype(g, {2, 6}))->getResult());
        g.out(g.matched(g.F->createReshape("reshape", q, {3, 4})->getResult()));
      });

  //--- Code sinking: single-input nodes below transposes -----------------
  using Unary = std::function<NodeValue(Graph &, NodeValue)>;
  // Operators with one data input, each applied to a transposed value. Those with an axis or with
  // per-axis settings need them renumbered when the operator moves above the transpose.
  const std::pair<const char *, Unary> belowTranspose[] = {
      {"Relu", [](Graph &g, NodeValue x) { return relu(g, x); }},
      {"Clip",
       [](Graph &g, NodeValue x) {
         return g.F->createClip("clip", x, g.resultType(x.dims()), -1.0f, 2.0f)
             ->getResult();
       }},
      {"LeakyRelu",
       [](Graph &g, NodeValue x) {
         return g.F->createLeakyRELU("leaky", g.resultType(x.dims()), x, 0.25f)
             ->getResult();
       }},
      {"PRelu",
       [](Graph &g, NodeValue x) {
         return g.F
             ->createPRELU("prelu", x, g.splat(x.dims(), 0.5f),
                           g.resultType(x.dims()))
             ->getResult();
       }},
      {"Sigmoid",
       [](Graph &g, NodeValue x) {
         return g.F->createSigmoid("sigmoid", g.resultType(x.dims()), x)
             ->getResult();
       }},
      {"Tanh",
       [](Graph &g, NodeValue x) {
         return g.F->createTanh("tanh", g.resultType(x.dims()), x)
             ->getResult();
       }},
      {"Tile",
       [](Graph &g, NodeValue x) {
         // Repeats axis 1 of the transposed value, which is axis 3 before the transpose.
         return g.F->createTile("tile", x, 2, 1)->getResult();
       }},
      {"Pad",
       [](Graph &g, NodeValue x) {
         std::vector<dim_t> d = toDimsVector(x.dims());
         // One element is added in front on axis 1 and two behind on axis 3. The uneven amounts
         // reveal padding that is attached to the wrong axis or the wrong end after the move.
         d[1] += 1;
         d[3] += 2;
         return g.F
             ->createPad("pad", x, g.resultType(d), 0,
                         {0, 1, 0, 0, 0, 0, 0, 2}, 0.5f)
             ->getResult();
       }},
      {"ChannelShuffle",
       [](Graph &g, NodeValue x) {
         return g.F->createChannelShuffle("shuffle", x, 2, 3)->getResult();
       }},
      {"BatchNormalization",
       [](Graph &g, NodeValue x) {
         NodeValue p[4];
         // The four parameters are float vectors with one value per channel, here axis 1, also in
         // columns whose data is of another kind.
         for (unsigned i = 0; i < 4; ++i) {
           p[i] = g.fin({x.dims()[1]});
         }
         // Random values may be negative, and normalization divides by the square root of the
         // variance plus epsilon; the absolute value keeps that defined.
         NodeValue var = g.F->createAbs("abs", p[3])->getResult();
         return g.F
             ->createBatchNormalization("bn", g.resultType(x.dims()), x, p[0],
                                        p[1], p[2], var, 1, 1e-3f, 0.9f)
             ->getResult();
       }},
      {"Rescale",
       [](Graph &g, NodeValue x) {
         return g.F->createRescaleQuantized("rescale", x,
                                             g.resultType(x.dims()))
             ->getResult();
       }},
      {"Dequantize",
       [](Graph &g, NodeValue x) {
         return g.F->createDequantize("dq", x, ElemKind::FloatTy)->getResult();
       }},
      {"Quantize",
       [](Graph &g, NodeValue x) {
         return g.F->createQuantize("q", x, qtype(g, x.dims()))->getResult();
       }},
  };
  for (const auto &entry : belowTranspose) {
    const Unary op = entry.second;
    // A channel shuffle reads channels last.
    const bool toNHWC = std::string(entry.first) == "ChannelShuffle";
    add(std::string(entry.first) + "OfTranspose", ID::SinkCode,
        Numbers | Bools, true, [=](Graph &g) {
          // The shuffle works on axis 3, so its operand is transposed from 1x4x3x2 to 1x3x2x4 and
          // has four channels last, which two groups divide evenly. The other operators get the
          // opposite transpose.
          NodeValue t =
              toNHWC ? g.shared(tr(g, g.in({1, 4, 3, 2}), {0, 2, 3, 1}))
                     : nhwcToNchw(g, g.in({1, 3, 2, 4}));
          g.out(g.matched(op(g, t)));
        });
  }
  add("TransposeOfTranspose", ID::SinkCode, All, true, [](Graph &g) {
    // From 2x3x4 to 3x4x2 and back to 2x3x4: the second shuffle undoes the first, so both cancel.
    // In the shared shape the intermediate value must still be available.
    NodeValue t = g.shared(tr(g, g.in({2, 3, 4}), {1, 2, 0}));
    g.out(g.matched(tr(g, t, {2, 0, 1})));
  });
  add("IdentityTranspose", ID::SinkCode, All, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 3, 4}));
    g.out(g.matched(tr(g, x, {0, 1, 2})));
  });
  for (const char *what : {"BatchNormalization", "Quantize", "ConvertTo"}) {
    const std::string w = what;
    add(w + "OfReshape", ID::SinkCode, Numbers | Bools, true, [=](Graph &g) {
      NodeValue x = g.in({2, 3, 4, 5});
      // The last two axes are merged and the first two kept, so the channel axis 1 has three
      // entries before and after. Normalization can then move above the reshape without a change
      // of parameters.
      NodeValue rs =
          g.shared(g.F->createReshape("reshape", x, {2, 3, 20})->getResult());
      NodeValue y;
      if (w == "Quantize") {
        y = g.F->createQuantize("q", rs, qtype(g, rs.dims()))->getResult();
      } else if (w == "ConvertTo") {
        // Picks a kind that differs from the operand's, since converting to the same kind would be
        // a different pattern.
        y = g.F->createConvertTo("convert", rs,
                                 g.kind() == ElemKind::FloatTy
                                     ? ElemKind::Float16Ty
                                     : ElemKind::FloatTy)
                ->getResult();
      } else {
        NodeValue p[4];
        for (unsigned i = 0; i < 4; ++i) {
          p[i] = g.fin({3});
        }
        NodeValue var = g.F->createAbs("abs", p[3])->getResult();
        y = g.F
                ->createBatchNormalization("bn", g.resultType(rs.dims()), rs,
                                           p[0], p[1], p[2], var, 1, 1e-3f,
                                           0.9f)
                ->getResult();
      }
      g.out(g.matched(y));
    });
  }
  for (float lo : {-1.0f, 2.0f, -0.0f}) {
    add(std::string("ReluOfClipFrom") +
            (lo == 2.0f ? "Two" : lo == -1.0f ? "MinusOne" : "NegativeZero"),
        ID::SinkCode, Numbers, true, [=](Graph &g) {
          NodeValue x = g.in({2, 5});
          // A Relu after a clip raises the lower bound to 0 where it is negative and leaves it
          // where it is positive: from -1 to 6 becomes 0 to 6, and 2 to 6 stays. The negative-zero
          // bound tests which zero comes out.
          NodeValue c = g.shared(
              g.F->createClip("clip", x, g.resultType({2, 5}), lo, 6.0f)
                  ->getResult());
          g.out(g.matched(relu(g, c)));
        });
  }

  //--- Code sinking: arithmetic and concatenations -----------------------
  for (K kind : {K::AddNodeKind, K::SubNodeKind, K::MulNodeKind,
                 K::DivNodeKind, K::MaxNodeKind, K::MinNodeKind,
                 K::CmpLTNodeKind, K::FloorDivNodeKind}) {
    add(std::string(kindName(kind)) + "OfTransposes", ID::SinkCode, Numbers,
        true, [=](Graph &g) {
          // The kinds include subtraction, division, comparison and floor division, whose operands
          // cannot be swapped, so a pass that rebuilds the node in another order fails.
          NodeValue a = nhwcToNchw(g, g.in({1, 3, 2, 4}));
          NodeValue b = nhwcToNchw(g, g.in({1, 3, 2, 4}));
          g.out(g.matched(arith(g, kind, a, b)));
        });
    add(std::string(kindName(kind)) + "OfSplatAndTranspose", ID::SinkCode,
        Numbers, true, [=](Graph &g) {
          NodeValue b = nhwcToNchw(g, g.in({1, 3, 2, 4}));
          // The splat has the transposed shape and sits on the left; after sinking it needs the
          // shape from before the transpose but the same side.
          g.out(g.matched(arith(g, kind, g.splat(b.dims(), 1.5f), b)));
        });
    add(std::string(kindName(kind)) + "OfTransposeAndConstant", ID::SinkCode,
        Numbers, true, [=](Graph &g) {
          NodeValue a = nhwcToNchw(g, g.in({1, 3, 2, 4}));
          // The constant is in the transposed layout 1x4x3x2. To move the transpose below, the
          // pass must apply the inverse shuffle to the constant; its elements all differ in place,
          // so a mere change of shape would show.
          g.out(g.matched(arith(g, kind, a, g.cst(a.dims())->getOutput())));
        });
  }
  add("ConcatOfTransposes", ID::SinkCode, All, true, [](Graph &g) {
    NodeValue a = nhwcToNchw(g, g.in({1, 3, 2, 4}));
    NodeValue b = nhwcToNchw(g, g.in({1, 3, 2, 4}));
    // Axis 1 after the transposes is axis 3 before them, so the concatenation axis must be
    // renumbered.
    g.out(g.matched(g.F->createConcat("concat", {a, b}, 1)->getResult()));
  });
  add("ConcatOfRelus", ID::SinkCode, Numbers, true, [](Graph &g) {
    NodeValue a = g.shared(relu(g, g.in({2, 5})));
    // Takes the first Relu's type, because the inputs of a concatenation have to agree in scale
    // and offset. The operands of the two Relus still differ in a mixed column.
    NodeValue b = g.F->createRELU("relu", g.in({2, 5}), a.getType())->getResult();
    g.shared(b);
    g.out(g.matched(g.F->createConcat("concat", {a, b}, 0)->getResult()));
  });
  add("SliceOfBatchNormalization", ID::SinkCode, Floats, false, [](Graph &g) {
    NodeValue x = g.in({2, 3, 4});
    NodeValue p[4];
    for (unsigned i = 0; i < 4; ++i) {
      p[i] = g.fin({3});
    }
    NodeValue var = g.F->createAbs("abs", p[3])->getResult();
    NodeValue bn = g.F
                       ->createBatchNormalization("bn", g.resultType(x.dims()),
                                                  x, p[0], p[1], p[2], var, 1,
                                                  1e-3f, 0.9f)
                       ->getResult();
    g.out(g.matched(
        g.F->createSlice("slice", g.shared(bn), {0, 0, 1}, {2, 3, 3})
            ->getResult()));
  });

  //--- Conversions, reshapes and tiles -------------------------------------
  add("ConcatOfQuantizes", ID::SinkConversions, Floats, true, [](Graph &g) {
    // Both Quantize nodes share one type, which a single Quantize after the concatenation can then
    // produce.
    TypeRef q = qtype(g, {2, 5});
    NodeValue a = g.shared(g.F->createQuantize("q", g.in({2, 5}), q)->getResult());
    NodeValue b = g.shared(g.F->createQuantize("q", g.in({2, 5}), q)->getResult());
    g.out(g.matched(g.F->createConcat("concat", {a, b}, 0)->getResult()));
  });
  add("ConcatOfDequantizes", ID::SinkConversions, Quantized, true,
      [](Graph &g) {
        // Each dequantize reads an operand with its own parameters. In the i8 column they are
        // equal and the operands could be joined directly; in mixed columns the codes mean
        // different numbers and joining them unchanged would be wrong.
        NodeValue a = g.shared(
            g.F->createDequantize("dq", g.in({2, 5}), ElemKind::FloatTy)
                ->getResult());
        NodeValue b = g.shared(
            g.F->createDequantize("dq", g.in({2, 5}), ElemKind::FloatTy)
                ->getResult());
        g.out(g.matched(g.F->createConcat("concat", {a, b}, 0)->getResult()));
      });
  add("ConcatOfConversions", ID::SinkConversions, Floats | Integers, true,
      [](Graph &g) {
        const ElemKind to = g.kind() == ElemKind::FloatTy ? ElemKind::Float16Ty
                                                          : ElemKind::FloatTy;
        NodeValue a = g.shared(
            g.F->createConvertTo("convert", g.in({2, 5}), to)->getResult());
        NodeValue b = g.shared(
            g.F->createConvertTo("convert", g.in({2, 5}), to)->getResult());
        g.out(g.matched(g.F->createConcat("concat", {a, b}, 0)->getResult()));
      });
  add("QuantizeOfConcat", ID::SinkConcatBelowQuantize, Floats, true,
      [](Graph &g) {
        NodeValue c = g.F->createConcat("concat", {g.in({2, 5}), g.in({2, 5})},
                                        0)
                          ->getResult();
        g.out(g.matched(
            g.F->createQuantize("q", g.shared(c), qtype(g, c.dims()))
                ->getResult()));
      });
  for (const char *what : {"Relu", "Tanh", "Sigmoid"}) {
    const std::string w = what;
    add(w + "OfReshape", ID::SinkReshapes, Numbers, true, [=](Graph &g) {
      NodeValue x = g.in({2, 6});
      NodeValue rs =
          g.shared(g.F->createReshape("reshape", x, {3, 4})->getResult());
      // The new type may have other parameters than the reshape's result, so moving the operator
      // above the reshape has to keep this scale and offset with the old shape.
      TypeRef ty = g.resultType(rs.dims());
      NodeValue y = w == "Relu" ? g.F->createRELU("relu", rs, ty)->getResult()
                    : w == "Tanh"
                        ? g.F->createTanh("tanh", ty, rs)->getResult()
                        : g.F->createSigmoid("sigmoid", ty, rs)->getResult();
      g.out(g.matched(y));
    });
  }
  add("TransposeOfTile", ID::HoistCode, All, true, [](Graph &g) {
    // The tile doubles axis 1 to 2x6x4 and the transpose gives 4x2x6. Hoisted above the tile, the
    // transpose puts the repeated axis at position 2.
    NodeValue t = g.shared(g.F->createTile("tile", g.in({2, 3, 4}), 2, 1)
                               ->getResult());
    g.out(g.matched(tr(g, t, {2, 0, 1})));
  });
  for (const char *shape : {"Reshape", "Transpose", "Slice", "Tile"}) {
    const std::string s = shape;
    add("ClipOf" + s, ID::RaiseClipsAboveShapeNodes, Numbers, true,
        [=](Graph &g) {
          NodeValue x = g.in({2, 3, 4});
          NodeValue y =
              s == "Reshape"     ? g.F->createReshape("r", x, {6, 4})->getResult()
              : s == "Transpose" ? tr(g, x, {2, 0, 1})
              : s == "Slice"
                  ? g.F->createSlice("s", x, {0, 1, 0}, {2, 3, 4})->getResult()
                  : g.F->createTile("t", x, 2, 0)->getResult();
          y = g.shared(y);
          // The clip has its own result type, so in mixed columns it also rescales, and raising it
          // must not lose that.
          g.out(g.matched(
              g.F->createClip("clip", y, g.resultType(y.dims()), -1.0f, 2.0f)
                  ->getResult()));
        });
  }

  //--- Resizes, gathers, inserts, slices of constants ----------------------
  for (bool bilinear : {false, true}) {
    add(bilinear ? "BilinearResizeOfUnitDims" : "NearestResizeOfUnitDims",
        ID::OptimizeResize, Numbers, !bilinear, [=](Graph &g) {
          NodeValue x = g.shared(g.in({1, 1, 3, 2}));
          // Height 1 becomes 2, so both output rows are copies of the single input row. The
          // nearest variant must reproduce it bit for bit; the bilinear one computes weighted sums
          // and is compared with a tolerance.
          TypeRef ty = g.resultType({1, 2, 3, 2});
          NodeValue y =
              bilinear
                  ? g.F->createResizeBilinear("resize", x, ty)->getResult()
                  : g.F->createResizeNearest("resize", x, ty)->getResult();
          g.out(g.matched(y));
        });
  }
  for (ElemKind ik : {ElemKind::Int64ITy, ElemKind::Int32ITy}) {
    add(ik == ElemKind::Int64ITy ? "GatherOfOneIndex64" : "GatherOfOneIndex32",
        ID::GatherToSlice, All, true, [=](Graph &g) {
          NodeValue d = g.shared(g.in({4, 3}));
          // A single index 2 selects row 2, the same as a slice from 2 to 3 on axis 0. The index
          // is read from a constant in either integer kind.
          Constant *i = g.cst(g.M.uniqueType(ik, {1}), {2.0});
          g.out(g.matched(g.F->createGather("gather", d, i, 0)->getResult()));
        });
  }
  // Rows wide enough to be fused rows, with their scale and offset.
  add("GatherOfOneRow", ID::GatherToSlice, All, true, [](Graph &g) {
    NodeValue d = g.shared(g.in({4, 12}));
    Constant *i = g.cst(g.M.uniqueType(ElemKind::Int64ITy, {1}), {2.0});
    g.out(g.matched(g.F->createGather("gather", d, i, 0)->getResult()));
  });
  add("InsertCoveringSplat", ID::OptimizeInsert, Numbers, true, [](Graph &g) {
    NodeValue big = g.F->createSplat("big", g.operandType({4, 3}), 0.0f)
                        ->getResult();
    // Given the type of the large tensor in another shape, as both have to agree in scale and
    // offset.
    NodeValue small = g.shared(g.in(big.getType()->dims().size() == 2
                                        ? g.M.uniqueTypeWithNewShape(
                                              big.getType(), {2, 3})
                                        : big.getType()));
    g.out(g.matched(
        g.F->createInsertTensor("insert", big, small, {0, 0}, 2, 0)
            ->getResult()));
  });
  add("SliceOfConstant", ID::FoldSlicesIntoConstants, Numbers | Bools, true,
      [](Graph &g) {
        NodeValue c = g.shared(g.cst({4, 3})->getOutput());
        g.out(g.matched(
            g.F->createSlice("slice", c, {1, 1}, {3, 3})->getResult()));
      });

  //--- Clips and identity activations --------------------------------------
  add("ClipOfClip", ID::OptimizeClips, Numbers, true, [](Graph &g) {
    NodeValue x = g.in({2, 5});
    // Clipping to -2..1 and then to -1..3 equals one clip to -1..1, the tighter bound on each
    // side.
    NodeValue c = g.shared(
        g.F->createClip("c1", x, g.resultType({2, 5}), -2.0f, 1.0f)
            ->getResult());
    g.out(g.matched(
        g.F->createClip("c2", c, g.resultType({2, 5}), -1.0f, 3.0f)
            ->getResult()));
  });
  add("ClipOfRelu", ID::OptimizeClips, Numbers, true, [](Graph &g) {
    // The Relu already removes negative values, so the two together act as a clip from 0 to 3.
    NodeValue c = g.shared(relu(g, g.in({2, 5})));
    g.out(g.matched(
        g.F->createClip("clip", c, g.resultType({2, 5}), -1.0f, 3.0f)
            ->getResult()));
  });
  add("MinOfMax", ID::FoldMinMaxToClip, Numbers, true, [](Graph &g) {
    NodeValue x = g.in({2, 5});
    // The two splats bound x from below by -1 and from above by 2. NaN elements in the float
    // columns test whether a single clip treats them as the pair does.
    NodeValue m = g.shared(arith(g, K::MaxNodeKind, x, g.splat({2, 5}, -1.0f)));
    g.out(g.matched(arith(g, K::MinNodeKind, m, g.splat({2, 5}, 2.0f))));
  });
  add("MaxOfMin", ID::FoldMinMaxToClip, Numbers, true, [](Graph &g) {
    NodeValue x = g.in({2, 5});
    NodeValue m = g.shared(arith(g, K::MinNodeKind, x, g.splat({2, 5}, 2.0f)));
    g.out(g.matched(arith(g, K::MaxNodeKind, m, g.splat({2, 5}, -1.0f))));
  });
  add("IdentityRelu", ID::RemoveIdentityRelu, Quantized, true, [](Graph &g) {
    // The offset at the lowest code; a kind without a quantized range
    // (64-bit) keeps its offset, and its Relu is no identity.
    TypeRef ty = g.operandType({2, 5});
    const ElemKind k = ty->getElementType();
    const int32_t lowest =
        quantization::hasQuantizedRange(k)
            ? int32_t(quantization::getQuantizedRange(k).first)
            : ty->getOffset();
    // With the zero point at the lowest code, -128 for i8, the smallest value the type can hold is
    // 0. Negative inputs are already saturated to 0 when stored, and the Relu has nothing left to
    // do.
    TypeRef low = g.M.uniqueType(k, {2, 5}, ty->getScale(), lowest);
    NodeValue x = g.shared(g.in(low));
    g.out(g.matched(g.F->createRELU("relu", x, low)->getResult()));
  });
  add("IdentityClip", ID::RemoveIdentityClip, Quantized, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 5}));
    // The bounds are the type's own limits, -5.24 and 4.96 for i8 with scale 0.04 and offset 3,
    // and the result keeps that type, so no code can change.
    const auto r = getQuantizedValueRange(x.getType()->getScale(),
                                          x.getType()->getOffset(),
                                          x.getElementType());
    g.out(g.matched(g.F->createClip("clip", x, x.getType(), r.first, r.second)
                        ->getResult()));
  });
  add("LeakyReluPattern", ID::FoldLeakyRelu, Numbers, true, [](Graph &g) {
    NodeValue x = g.shared(g.in({2, 5}));
    // The larger of 0.25x and x is x for positive values and 0.25x for negative ones, which is a
    // leaky Relu with slope 0.25.
    NodeValue m = arith(g, K::MulNodeKind, x, g.splat({2, 5}, 0.25f));
    g.out(g.matched(arith(g, K::MaxNodeKind, m, x)));
  });
  add("ChannelShufflePattern", ID::FoldChannelShuffle, All, true,
      [](Graph &g) {
        NodeValue x = g.in({1, 2, 2, 6});
        // Six channels are split into 2x3, the two axes swapped and merged again: channels 0 1 2 3
        // 4 5 come out as 0 3 1 4 2 5, a shuffle with two groups.
        NodeValue a = g.F->createReshape("r1", x, {1, 2, 2, 2, 3})->getResult();
        NodeValue b = g.shared(tr(g, a, {0, 1, 2, 4, 3}));
        g.out(g.matched(g.F->createReshape("r2", b, {1, 2, 2, 6})->getResult()));
      });
  add("SoftMaxPattern", ID::FoldExpSumDivIntoSoftmax, Floats, false,
      [](Graph &g) {
        NodeValue x = g.in({3, 4});
        NodeValue e = g.F->createExp("exp", x)->getResult();
        // Sums each of the three rows, and the broadcast repeats the three sums across four
        // columns, so each exponential is divided by its own row's sum.
        NodeValue s = g.F->createBatchedReduceAdd("sum", e, {1})->getResult();
        NodeValue b = g.F->createBroadcast("bc", s, {3, 4}, 0)->getResult();
        g.out(g.matched(g.F->createDiv("div", e, b)->getResult()));
      });

  //--- Matrices -------------------------------------------------------------
  for (bool lhs : {true, false}) {
    add(lhs ? "MatMulsSharingRHS" : "MatMulsSharingLHS",
        lhs ? ID::MergeMatMulOnLHS : ID::MergeMatMulOnRHS, Numbers, false,
        [=](Graph &g) {
          NodeValue shared = g.shared(g.in({4, 4}));
          NodeValue a = g.in({2, 4}), b = g.in({3, 4});
          if (!lhs) {
            a = g.in({4, 2});
            b = g.in({4, 3});
          }
          // Two products share one factor. On the shared right side, 2x4 and 3x4 matrices can be
          // stacked into one 5x4 product and sliced afterwards; on the shared left side the
          // columns are joined instead. Each product has its own result type, so in mixed columns
          // the merge must not give both the same scale.
          auto mm = [&](NodeValue o) {
            NodeValue l = lhs ? o : shared, rr = lhs ? shared : o;
            return g.F
                ->createMatMul("mm", g.resultType({l.dims()[0], rr.dims()[1]}),
                               l, rr)
                ->getResult();
          };
          g.out(g.matched(mm(a)));
          g.out(mm(b));
        });
  }
  for (bool isFC : {true, false}) {
    add(isFC ? "FullyConnectedOfTransposedInput"
             : "MatMulOfTransposedInput",
        ID::MergeTransposeIntoMatMulOrFC, Numbers, false, [=](Graph &g) {
          NodeValue x = g.in({2, 3, 4});
          NodeValue t = tr(g, x, {0, 2, 1});
          // The transposed 2x4x3 value is flattened to 2x12. Dropping the transpose changes the
          // order of the twelve features, so the rows of the weights have to be reordered to
          // match.
          NodeValue rs = g.F->createReshape("reshape", t, {2, 12})->getResult();
          // A constant in each mode, because the pass can permute the weights just when their
          // values are known.
          NodeValue w = g.cst({12, 5})->getOutput();
          NodeValue y;
          if (isFC) {
            NodeValue b = biasFor(g, rs, w, 5);
            y = g.F->createFullyConnected("fc", rs, w, b,
                                          g.resultType({2, 5}))
                    ->getResult();
          } else {
            y = g.F->createMatMul("mm", g.resultType({2, 5}), rs, w)
                    ->getResult();
          }
          g.out(g.matched(y));
        });
  }
  add("BatchMatMulOfTiledRHS", ID::ConvertBroadcastedBatchMatMul, Numbers,
      false, [](Graph &g) {
        NodeValue l = g.shared(g.in({3, 2, 4}));
        // Three copies of one 4x5 matrix, so the batches all multiply by the same right side and
        // can be joined into a single 6x4 product.
        NodeValue rr = g.F->createTile("tile", g.in({1, 4, 5}), 3, 0)->getResult();
        NodeValue y = g.F->createBatchMatMul("bmm", l, rr)->getResult();
        g.out(g.matched(y));
      });
  add("MatMulPlusBias", ID::FoldMatMulAddIntoFullyConnected, Numbers, false,
      [](Graph &g) {
        NodeValue mm = arith(g, K::MaxNodeKind, g.in({2, 4}), g.in({2, 4}));
        mm = g.F->createMatMul("mm", g.resultType({2, 5}), mm, g.in({4, 5}))
                 ->getResult();
        // One row of five values repeated for both rows of the product, which makes it a bias of a
        // fully-connected layer and not a general matrix addition.
        NodeValue bias = g.shared(g.in({1, 5}));
        NodeValue flat = g.F->createTile("rows", bias, 2, 0)->getResult();
        g.out(g.matched(arith(g, K::AddNodeKind, mm, flat)));
      });
  add("MatMulPlusRowBias", ID::FoldMatMulAddIntoFullyConnected, Numbers,
      false, [](Graph &g) {
        NodeValue mm =
            g.F->createMatMul("mm", g.resultType({1, 5}), g.in({1, 4}),
                              g.in({4, 5}))
                ->getResult();
        // The product has a single row here, so the bias matches it without a tile in between.
        NodeValue bias = g.shared(g.in({1, 5}));
        g.out(g.matched(arith(g, K::AddNodeKind, mm, bias)));
      });
  add("MatMul", ID::ConvertMatMulToFullyConnected, Numbers, false,
      [](Graph &g) {
        NodeValue a = g.shared(g.in({2, 4}));
        g.out(g.matched(
            g.F->createMatMul("mm", g.resultType({2, 5}), a, g.in({4, 5}))
                ->getResult()));
      });
  add("FullyConnected", ID::ConvertFullyConnectedToConvolution, Numbers,
      false, [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 4}));
        // A fully-connected layer over 4 features computes the same sums as a convolution over an
        // image of one pixel with 4 channels.
        g.out(g.matched(fc(g, x, 3)));
      });
  add("BatchedAddsOfSlices", ID::MergeBatchedAdd, Numbers, false,
      [](Graph &g) {
        NodeValue x = g.in({4, 3});
        NodeValue sl = g.shared(g.in({3}));
        // Both additions use the same result type and the same 3-element operand, so the two
        // adjacent slices, rows 0 to 2 and 2 to 4, can be replaced by one addition over the whole
        // 4x3 input.
        TypeRef ty = g.resultType({2, 3});
        NodeValue a = g.F->createSlice("s1", x, {0, 0}, {2, 3})->getResult();
        NodeValue b = g.F->createSlice("s2", x, {2, 0}, {4, 3})->getResult();
        g.out(g.matched(g.F->createBatchedAdd("ba", ty, a, sl)->getResult()));
        g.out(g.F->createBatchedAdd("ba", ty, b, sl)->getResult());
      });
  add("SpatialMean", ID::OptimizeReduceMean, Numbers, false, [](Graph &g) {
    NodeValue x = g.shared(g.in({1, 3, 4, 4}));
    g.out(g.matched(
        g.F->createBatchedReduceMean("mean", g.resultType({1, 3}), x, {2, 3})
            ->getResult()));
  });
  add("AddOfTile", ID::FoldTileAddIntoBatchedAdd, Numbers, false,
      [](Graph &g) {
        // The tile repeats a 1x5 row three times and stands on the right of the addition; a
        // batched addition of that row to the other operand gives the same sums.
        NodeValue t = g.shared(
            g.F->createTile("tile", g.in({1, 5}), 3, 0)->getResult());
        g.out(g.matched(arith(g, K::AddNodeKind, g.in({3, 5}), t)));
      });

  //--- Convolutions ----------------------------------------------------------
  add("PadBeforeConvolution", ID::MergePadIntoConvolution, Numbers, false,
      [](Graph &g) {
        NodeValue x = g.in({1, 3, 3, 2});
        NodeValue p = g.shared(
            g.F->createPad("pad", x, g.M.uniqueTypeWithNewShape(x.getType(),
                                                               {1, 5, 4, 2}),
                           0, {0, 1, 1, 0, 0, 1, 0, 0}, 0.0f)
                ->getResult());
        g.out(g.matched(conv(g, p, 2, 3, 0)));
      });
  for (bool isMax : {true, false}) {
    add(isMax ? "PadBeforeMaxPool" : "PadBeforeAvgPool",
        ID::MergePadIntoPooling, Numbers, false, [=](Graph &g) {
          NodeValue x = g.in({1, 3, 3, 2});
          if (isMax) {
            // After a Relu no element is below 0, so a padded zero cannot raise a maximum above
            // the true one. For negative data the explicit zeros would win and the pad could not
            // be folded into the pool.
            x = relu(g, x);
          }
          NodeValue p = g.shared(
              g.F->createPad("pad", x, g.M.uniqueTypeWithNewShape(
                                           x.getType(), {1, 5, 5, 2}),
                             0, {0, 1, 1, 0, 0, 1, 1, 0}, 0.0f)
                  ->getResult());
          NodeValue y =
              isMax ? g.F->createMaxPool("pool", p, {2, 2}, {1, 1},
                                         {0, 0, 0, 0}, ElemKind::Int64ITy, NHWC)
                          ->getResult()
                    : g.F->createAvgPool("pool", p, {2, 2}, {1, 1},
                                         {0, 0, 0, 0}, NHWC, true)
                          ->getResult();
          g.out(g.matched(y));
        });
  }
  add("ConvolutionOfOnePixel", ID::OptimizeSmallConv, Numbers, false,
      [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 2, 2, 3}));
        NodeValue w = g.cst({4, 2, 2, 3})->getOutput();
        NodeValue b = biasFor(g, x, w, 4);
        // Kernel and stride match the 2x2 image, so there is a single output pixel for each of the
        // 4 filters and the layer is really one matrix product.
        g.out(g.matched(g.F->createConv("conv", x, w, b,
                                        g.resultType({2, 1, 1, 4}), {2, 2},
                                        {2, 2}, {0, 0, 0, 0}, 1, {1, 1}, NHWC)
                            ->getResult()));
      });
  add("ConvolutionThenNormalization", ID::OptimizeBatchNorm, Floats, false,
      [](Graph &g) {
        NodeValue x = g.in({1, 3, 3, 2});
        // Weights and bias are constants so that the normalization can be worked into them; this
        // cannot be done for values known only at run time.
        NodeValue w = g.cst({2, 1, 1, 2})->getOutput();
        NodeValue b = g.cst({2})->getOutput();
        NodeValue c = g.F
                          ->createConv("conv", x, w, b, g.resultType({1, 3, 3, 2}),
                                       {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1},
                                       NHWC)
                          ->getResult();
        NodeValue p[4];
        for (unsigned i = 0; i < 3; ++i) {
          p[i] = g.cst({2})->getOutput();
        }
        // Variances 0.5 and 1.5: fixed positive values, since the random constants used for the
        // other parameters may be negative.
        p[3] = values(g, {2}, [](size_t i) { return 0.5 + i; })->getOutput();
        g.out(g.matched(g.F
                            ->createBatchNormalization(
                                "bn", c.getType(), g.shared(c), p[0], p[1],
                                p[2], p[3], 3, 1e-3f, 0.9f)
                            ->getResult()));
      });
  add("RedundantNormalization", ID::OptimizeBatchNorm, Floats, false,
      [](Graph &g) {
        NodeValue x = g.shared(g.in({1, 2, 2, 2}));
        // With mean and bias 0.5, scale 1, variance 1 and epsilon 0, the result is (x - 0.5) / 1 *
        // 1 + 0.5 = x, so the node can be removed.
        NodeValue bias = floats(g, {2}, [](size_t) { return 0.5; })->getOutput();
        NodeValue scale = floats(g, {2}, [](size_t) { return 1.0; })->getOutput();
        NodeValue mean = floats(g, {2}, [](size_t) { return 0.5; })->getOutput();
        NodeValue var = floats(g, {2}, [](size_t) { return 1.0; })->getOutput();
        g.out(g.matched(
            g.F->createBatchNormalization("bn", x.getType(), x, bias, scale,
                                          mean, var, 3, 0.0f, 0.9f)
                ->getResult()));
      });
  add("ConvolutionThenArithmetic", ID::FoldArithmeticChainUnderConvIntoBN,
      Floats, false, [](Graph &g) {
        NodeValue x = g.in({1, 3, 3, 2});
        NodeValue w = g.cst({2, 1, 1, 2})->getOutput();
        NodeValue b = g.cst({2})->getOutput();
        NodeValue c =
            g.F->createConv("conv", x, w, b, g.resultType({1, 3, 3, 2}),
                            {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC)
                ->getResult();
        // The last axis has two channels, so the parity of the flat index is the channel: -0.5
        // throughout channel 0 and 1.5 throughout channel 1. A constant that is uniform within a
        // channel can become a normalization's scale or bias.
        NodeValue k = values(g, {1, 3, 3, 2}, [](size_t i) {
                        return i % 2 ? 1.5 : -0.5;
                      })->getOutput();
        NodeValue m = g.shared(
            g.F->createMul("mul", c.getType(), c, k)->getResult());
        g.out(g.matched(g.F->createAdd("add", c.getType(), m, k)->getResult()));
      });
  add("NormalizationThenArithmetic",
      ID::FoldBatchNormalizationWithArithmeticChain, Floats, false,
      [](Graph &g) {
        NodeValue x = g.in({1, 2, 2, 2});
        NodeValue p[4];
        for (unsigned i = 0; i < 3; ++i) {
          p[i] = g.cst({2})->getOutput();
        }
        // Kept positive, as the variance is divided by; the other three parameters may have either
        // sign.
        p[3] = values(g, {2}, [](size_t i) { return 0.5 + i; })->getOutput();
        NodeValue bn = g.F
                           ->createBatchNormalization("bn", x.getType(), x, p[0],
                                                      p[1], p[2], p[3], 3, 1e-3f,
                                                      0.9f)
                           ->getResult();
        NodeValue k = values(g, {1, 2, 2, 2}, [](size_t i) {
                        return i % 2 ? 1.5 : -0.5;
                      })->getOutput();
        NodeValue m =
            g.shared(g.F->createMul("mul", bn.getType(), bn, k)->getResult());
        // The chain ends in a subtraction, so folding it into the bias must negate the constant.
        g.out(g.matched(g.F->createSub("sub", bn.getType(), m, k)->getResult()));
      });
  add("TransposedConvolutionPlusBias", ID::ConvTransposeBiasAddFold, Floats,
      false, [](Graph &g) {
        NodeValue x = g.in({1, 2, 2, 2});
        NodeValue w = g.cst({2, 2, 2, 2})->getOutput();
        NodeValue b = g.cst({2})->getOutput();
        NodeValue ct = g.F
                           ->createConvTranspose("ct", x, w, b,
                                                 g.resultType({1, 3, 3, 2}),
                                                 {2, 2}, {1, 1}, {0, 0, 0, 0}, 1,
                                                 {1, 1})
                           ->getResult();
        // Uniform per channel, -0.5 and 1.5, so adding it after the transposed convolution equals
        // adding it to the two-element bias.
        NodeValue k = values(g, {1, 3, 3, 2}, [](size_t i) {
                        return i % 2 ? 1.5 : -0.5;
                      })->getOutput();
        g.out(g.matched(arith(g, K::AddNodeKind, ct, k)));
      });
  add("LayerNormalizationThenArithmetic", ID::FoldLayerNormArithmetic, Floats,
      false, [](Graph &g) {
        NodeValue x = g.in({2, 4});
        NodeValue ln = g.F
                           ->createLayerNormalization("ln", x.getType(), x,
                                                      g.cst({4})->getOutput(),
                                                      g.cst({4})->getOutput(),
                                                      1e-5f)
                           ->getResult();
        NodeValue k = g.cst({2, 4})->getOutput();
        NodeValue m = arith(g, K::MulNodeKind, ln, k);
        // The same constant is used as factor and as addend, and the multiplication may have a
        // second user, in which case its own value must remain available.
        g.out(g.matched(arith(g, K::AddNodeKind, g.shared(m), k)));
      });

  //--- Concatenations and slices --------------------------------------------
  add("ConcatOfConcat", ID::OptimizeConcatNodes, All, true, [](Graph &g) {
    // The second and third operands take the first one's type, so the inputs of both
    // concatenations agree in scale and offset.
    NodeValue a = g.in({1, 4}), b = g.in(a.getType()), c = g.in(a.getType());
    NodeValue inner = g.F->createConcat("inner", {a, b}, 0)->getResult();
    g.out(g.matched(
        g.F->createConcat("outer", {g.shared(inner), c}, 0)->getResult()));
  });
  add("ConcatOfAllSlices", ID::OptimizeConcatNodes, All, true, [](Graph &g) {
    NodeValue x = g.in({4, 3});
    // The slices cover rows 0 to 1 and 1 to 4, in order and without a gap, so joining them gives x
    // itself.
    NodeValue a = g.shared(g.F->createSlice("s1", x, {0, 0}, {1, 3})->getResult());
    NodeValue b = g.F->createSlice("s2", x, {1, 0}, {4, 3})->getResult();
    g.out(g.matched(g.F->createConcat("concat", {a, b}, 0)->getResult()));
  });
  add("ConcatOfReshapes", ID::OptimizeConcatNodes, All, true, [](Graph &g) {
    NodeValue a = g.in({2, 6}), b = g.in(a.getType());
    // Both reshapes split the last axis the same way and leave axis 0 alone, so the concatenation
    // along axis 0 can be done before a single reshape.
    NodeValue ra = g.shared(g.F->createReshape("ra", a, {2, 2, 3})->getResult());
    NodeValue rb = g.F->createReshape("rb", b, {2, 2, 3})->getResult();
    g.out(g.matched(g.F->createConcat("concat", {ra, rb}, 0)->getResult()));
  });
  add("ConcatOfOne", ID::OptimizeConcatNodes, All, true, [](Graph &g) {
    NodeValue a = g.shared(g.in({2, 16}));
    g.out(g.matched(g.F->createConcat("concat", {a}, 0)->getResult()));
  });
  add("SlicesOfConcat", ID::EliminateConcatSlice, All, true, [](Graph &g) {
    NodeValue a = g.in({1, 16}), b = g.in({2, 16});
    NodeValue c = g.shared(g.F->createConcat("concat", {a, b}, 0, g.resultType({3, 16}))->getResult());
    // The slices start and end at the borders of the joined parts, rows 0 to 1 and 1 to 3, so each
    // equals one of the concatenation's inputs.
    g.out(g.matched(g.F->createSlice("s1", c, {0, 0}, {1, 16})->getResult()));
    g.out(g.F->createSlice("s2", c, {1, 0}, {3, 16})->getResult());
  });
  add("ConcatOfAdjacentSlices", ID::EliminateSliceConcat, All, true,
      [](Graph &g) {
        NodeValue x = g.in({6, 16}), y = g.in({1, 16});
        // Rows 0 to 2 and 2 to 4 of the same value can be taken as one slice. The third input
        // comes from elsewhere and must stay, and x has two more rows that must not be included.
        NodeValue a = g.F->createSlice("s1", x, {0, 0}, {2, 16})->getResult();
        NodeValue b = g.F->createSlice("s2", x, {2, 0}, {4, 16})->getResult();
        g.out(g.matched(
            g.F->createConcat("concat", {a, b, g.shared(y)}, 0)->getResult()));
      });
  //--- Quantization chains ----------------------------------------------------
  auto dq = [](Graph &g, NodeValue q) {
    return g.F->createDequantize("dq", q, ElemKind::FloatTy)->getResult();
  };
  add("QuantizeOfDequantize", ID::OptimizeQuantization, Quantized, false,
      [=](Graph &g) {
        NodeValue x = g.in({2, 5});
        NodeValue d = g.shared(dq(g, x));
        // The pair amounts to a rescale from the operand's to the result's parameters, which in
        // the i8 column are equal. Rounding may differ slightly, so the row is inexact.
        g.out(g.matched(
            g.F->createQuantize("q", d, g.resultType({2, 5}))->getResult()));
      });
  add("QuantizeOfDequantizeSameType", ID::OptimizeQuantization, Quantized,
      true, [=](Graph &g) {
        NodeValue x = g.in({2, 5});
        NodeValue d = g.shared(dq(g, x));
        // Back to the very type the value had, so the codes return unchanged and the pair can
        // vanish.
        g.out(g.matched(
            g.F->createQuantize("q", d, x.getType())->getResult()));
      });
  add("DequantizeOfQuantize", ID::OptimizeQuantization, Floats | Quantized,
      true, [=](Graph &g) {
        // Values past the quantized range: the pair saturates them.
        NodeValue x = g.shared(g.fin({2, 5}));
        // Random inputs up to 3 become 27 after the factor of 9, far above the 4.96 that an i8
        // type can hold. Removing the pair would let the larger values through.
        NodeValue big = arith(g, K::MulNodeKind, x,
                              g.F->createSplat("k", x.getType(), 9.0f));
        NodeValue q = g.F->createQuantize("q", big, qtype(g, {2, 5}))
                          ->getResult();
        g.out(g.matched(dq(g, g.shared(q))));
      });
  add("DequantizeOfRescale", ID::OptimizeQuantization, Quantized, false,
      [=](Graph &g) {
        NodeValue x = g.in({2, 5});
        // The dequantize can read the original operand only if the rescale did not saturate or
        // round; the tolerance covers the rounding.
        NodeValue r = g.shared(
            g.F->createRescaleQuantized("rescale", x, g.resultType({2, 5}))
                ->getResult());
        g.out(g.matched(dq(g, r)));
      });
  add("QuantizeOfSplat", ID::OptimizeQuantization, Floats | Quantized, true,
      [](Graph &g) {
        NodeValue s = g.shared(
            g.F->createSplat("s", g.M.uniqueType(ElemKind::FloatTy, {2, 5}),
                             1.37f)
                ->getResult());
        g.out(g.matched(
            g.F->createQuantize("q", s, qtype(g, {2, 5}))->getResult()));
      });
  add("DequantizeOfSplat", ID::OptimizeQuantization, Quantized, true,
      [=](Graph &g) {
        NodeValue s = g.shared(g.splat({2, 5}, 1.37f));
        // The output is float and the row exact, so the result must be the quantized splat, 1.36
        // for the i8 column. A float splat of the literal 1.37 would differ.
        g.out(g.matched(dq(g, s)));
      });
  add("RescaleToTheSameType", ID::OptimizeQuantization, Quantized, true,
      [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        g.out(g.matched(
            g.F->createRescaleQuantized("rescale", x, x.getType())
                ->getResult()));
      });
  for (K kind : {K::AddNodeKind, K::MaxNodeKind}) {
    add(std::string("RescaleOf") + kindName(kind), ID::OptimizeQuantization,
        Quantized, false, [=](Graph &g) {
          NodeValue a = g.in({2, 5}), b = g.shared(g.in({2, 5}));
          // The arithmetic node has its own result type, and the pass may let it write the final
          // type directly. That skips one rounding, so the outputs are compared with a tolerance.
          NodeValue m = arith(g, kind, a, b);
          g.out(g.matched(
              g.F->createRescaleQuantized("rescale", m, g.resultType({2, 5}))
                  ->getResult()));
        });
  }
  add("RescaleOfSplat", ID::OptimizeQuantization, Quantized, false,
      [](Graph &g) {
        NodeValue s = g.shared(g.splat({2, 5}, 0.73f));
        g.out(g.matched(
            g.F->createRescaleQuantized("rescale", s, g.resultType({2, 5}))
                ->getResult()));
      });
  // A narrow type (about +-1.5) that the operands' values overflow, and a
  // wide one (eight times its step): a value saturated to the narrow type
  // stays saturated when rescaled to the wide one.
  auto narrow = [](Graph &g, llvm::ArrayRef<dim_t> dims, double factor) {
    // Takes just the kind from the operand type. For i8 the top code is 127, so a factor of 1
    // gives scale 1.5 / 127, about 0.0118, and a range of about 1.5 on either side of zero.
    TypeRef ty = g.operandType(dims);
    const ElemKind k = ty->getElementType();
    const float top = getQuantizedValueRange(1.0f, 0, k).second;
    return g.M.uniqueType(k, dims, float(factor * 1.5 / top), 0);
  };
  for (const char *producer : {"Add", "Max", "Quantize", "Rescale", "Splat"}) {
    const std::string p = producer;
    add("RescaleOfSaturating" + p, ID::OptimizeQuantization, Quantized, false,
        [=](Graph &g) {
          // Wide reaches about 12 with a step near 0.094. A value of 4 saturates to 1.5 in the
          // narrow type; a pass that skips the narrow type would deliver 4, far outside the
          // tolerance of about 0.19.
          TypeRef low = narrow(g, {2, 5}, 1.0), wide = narrow(g, {2, 5}, 8.0);
          NodeValue y;
          if (p == "Quantize") {
            y = g.F->createQuantize("q", g.fin({2, 5}), low)->getResult();
          } else if (p == "Splat") {
            // The splat's value 9 is stored as about 1.5, so a rewritten wide splat has to hold
            // that and not 9.
            y = g.F->createSplat("s", low, 9.0f)->getResult();
          } else if (p == "Rescale") {
            y = g.F->createRescaleQuantized("r", g.in({2, 5}), low)
                    ->getResult();
          } else {
            NodeValue a = g.in({2, 5}), b = g.in({2, 5});
            y = p == "Add" ? g.F->createAdd("add", low, a, b)->getResult()
                           : g.F->createMax("max", low, a, b)->getResult();
          }
          g.out(g.matched(
              g.F->createRescaleQuantized("rescale", y, wide)->getResult()));
        });
  }
  add("DequantizeOfSaturatingRescale", ID::OptimizeQuantization, Quantized,
      false, [=](Graph &g) {
        // Reading the operand directly instead would return values up to 4 where the rescale had
        // cut them to 1.5.
        NodeValue r = g.F->createRescaleQuantized("rescale", g.in({2, 5}),
                                                  narrow(g, {2, 5}, 1.0))
                          ->getResult();
        g.out(g.matched(dq(g, g.shared(r))));
      });
  for (const char *reader : {"Add", "Relu"}) {
    const std::string w = reader;
    add(w + "OfSaturatingRescale", ID::OptimizeQuantization, Quantized, false,
        [=](Graph &g) {
          NodeValue r = g.F->createRescaleQuantized("rescale", g.in({2, 5}),
                                                    narrow(g, {2, 5}, 1.0))
                            ->getResult();
          g.out(g.matched(
              w == "Add" ? arith(g, K::AddNodeKind, g.shared(r), g.in({2, 5}))
                         : relu(g, g.shared(r))));
        });
  }
  add("MaxOfLowestSplat", ID::OptimizeQuantization, Quantized, true,
      [](Graph &g) {
        TypeRef ty = g.operandType({2, 5});
        NodeValue x = g.shared(g.in(ty));
        // The value is far below the range and is stored as the lowest code, so x is never smaller
        // and the maximum is x. The three types are the same, so no rescale is hidden in the node.
        NodeValue s = g.F->createSplat("s", ty, -1e30f)->getResult();
        g.out(g.matched(g.F->createMax("max", ty, x, s)->getResult()));
      });
  for (const char *below : {"Reshape", "Transpose", "Slice", "MaxPool",
                            "FullyConnected", "Convolution", "Add", "Relu"}) {
    const std::string w = below;
    add(w + "OfRescale", ID::OptimizeQuantization, Quantized, false,
        [=](Graph &g) {
          // The rescale rounds nothing: what follows it reads the same
          // numbers with or without it.
          TypeRef ty = g.operandType({1, 2, 2, 4});
          // Twice the step and a moved offset. For i8 with scale 0.04 and offset 3 this gives
          // scale 0.08 and offset 3 / 2 + 1 = 2, which still holds values within four of zero.
          TypeRef coarse = g.M.uniqueType(ty->getElementType(), ty->dims(),
                                          2 * ty->getScale(),
                                          ty->getOffset() / 2 + 1);
          // Multiples of the coarse step have an exact code in both types, so differences in the
          // outputs come from the rewrite and not from the rescale itself.
          NodeValue x = g.onGrid(ty, 2 * ty->getScale());
          NodeValue r = g.shared(
              g.F->createRescaleQuantized("rescale", x, coarse)->getResult());
          NodeValue y;
          if (w == "Reshape") {
            y = g.F->createReshape("reshape", r, {4, 4})->getResult();
          } else if (w == "Transpose") {
            y = tr(g, r, {0, 3, 1, 2});
          } else if (w == "Slice") {
            y = g.F->createSlice("slice", r, {0, 0, 1, 0}, {1, 2, 2, 4})
                    ->getResult();
          } else if (w == "MaxPool") {
            y = g.F->createMaxPool("pool", r, {2, 2}, {1, 1}, {0, 0, 0, 0},
                                   ElemKind::Int64ITy, NHWC)
                    ->getResult();
          } else if (w == "FullyConnected") {
            // Flattened first, because the layer takes a matrix; the reshape is then what reads
            // the rescale.
            y = fc(g, g.F->createReshape("flat", r, {1, 16})->getResult(), 3);
          } else if (w == "Convolution") {
            y = conv(g, r, 2, 1, 0);
          } else if (w == "Add") {
            y = arith(g, K::AddNodeKind, r, g.in({1, 2, 2, 4}));
          } else {
            y = relu(g, r);
          }
          g.out(g.matched(y));
        });
  }

  //--- Clips and relus at quantization boundaries -----------------------------
  for (const char *after : {"Reshape", "Transpose", "Concat", "Save"}) {
    const std::string w = after;
    // For the i8 type used in the float columns, -20 lies below the lowest value of -5.24, so
    // quantizing already does the lower part of the clip. A bound of 0 lies inside the range and
    // must be preserved.
    for (float lo : {0.0f, -20.0f}) {
      add("QuantizeOfClipFrom" + std::string(lo == 0.0f ? "Zero" : "Below") +
              "Then" + w,
          ID::OptimizeQuantizeClip, Floats | Quantized, false,
          [=](Graph &g) {
            NodeValue x = g.fin({2, 2, 3});
            NodeValue c = g.shared(
                g.F->createClip("clip", x, lo, 6.0f)->getResult());
            TypeRef qt = qtype(g, {2, 2, 3});
            NodeValue q = g.F->createQuantize("q", c, qt)->getResult();
            NodeValue y;
            if (w == "Reshape") {
              y = g.F->createReshape("reshape", q, {4, 3})->getResult();
            } else if (w == "Transpose") {
              y = tr(g, q, {2, 0, 1});
            } else if (w == "Concat") {
              // A second quantized input that never went through the clip. Its negative values
              // must not be clipped if the clip's range is pushed through the concatenation.
              NodeValue other = g.F->createQuantize("q2", g.fin({2, 2, 3}), qt)
                                    ->getResult();
              y = g.F->createConcat("concat", {q, other}, 0)->getResult();
            } else {
              // Saves the quantized value directly as well, so it is an output in its own right
              // besides being dequantized.
              g.out(q);
              y = q;
            }
            g.out(g.matched(dq(g, y)));
          });
    }
  }
  add("ClipOfDequantize", ID::OptimizeQuantizeClip, Floats | Quantized, false,
      [=](Graph &g) {
        NodeValue x = g.fin({2, 5});
        TypeRef qt = qtype(g, {2, 5});
        NodeValue a = g.F->createQuantize("q", x, qt)->getResult();
        NodeValue y = relu(g.quantized() ? g : g, a);
        (void)y;
        NodeValue c = g.F->createClip("clip", dq(g, a), 0.0f, 6.0f)->getResult();
        g.out(g.matched(
            g.F->createQuantize("q2", g.shared(c), qt)->getResult()));
      });
  add("ReluOfDequantizedFullyConnected", ID::OptimizeQuantFCFloatRelu,
      Quantized, false, [=](Graph &g) {
        NodeValue f = fc(g, g.in({2, 4}), 3);
        NodeValue d = dq(g, f);
        // The Relu works on floats after the dequantize. To move it into the quantized layer its
        // result type has to cover the same non-negative values.
        g.out(g.matched(g.F->createRELU("relu", g.shared(d))->getResult()));
      });
  add("QuantizeOfConcatOfDequantizes", ID::OptimizeConcatQuantization,
      Quantized, false, [=](Graph &g) {
        // The two operands have their own parameters, so in mixed columns they must each be
        // rescaled before a quantized concatenation can take them.
        NodeValue a = dq(g, g.in({2, 5})), b = dq(g, g.in({2, 5}));
        NodeValue c = g.F->createConcat("concat", {a, b}, 0)->getResult();
        g.out(g.matched(
            g.F->createQuantize("q", c, g.resultType({4, 5}))->getResult()));
      });
  add("QuantizedSwish", ID::QuantizeSwish, Quantized, false, [=](Graph &g) {
    NodeValue d = dq(g, g.shared(g.in({2, 5})));
    // The activation is computed in float between a dequantize and a quantize; its quantized form
    // has to take both types from those two nodes.
    NodeValue w = g.F->createSwish("swish", d)->getResult();
    g.out(g.matched(
        g.F->createQuantize("q", w, g.resultType({2, 5}))->getResult()));
  });
  add("QuantizedHardSwish", ID::ReplaceQuantizedHardSwishWithLookupTable,
      Quantized, false, [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        g.out(g.matched(g.F->createHardSwish("hs", g.resultType({2, 5}), x)
                            ->getResult()));
      });
  // Must follow the add directly, since it changes the last row. It draws one operand and one
  // result type in the same order as the row's own graph, so the input values and the final type
  // are identical in both.
  r.back().reference = [=](Graph &g) {
    NodeValue x = g.shared(g.in({2, 5}));
    // Computes the activation in float and quantizes the result, which the lookup table is
    // expected to reproduce within the tolerance.
    NodeValue h = g.F->createHardSwish("hs", dq(g, x))->getResult();
    g.out(g.matched(
        g.F->createQuantize("q", h, g.resultType({2, 5}))->getResult()));
  };

  //--- Element-kind conversions -------------------------------------------------
  add("ConvertToTheSameType", ID::OptimizeConversions, Numbers | Bools, true,
      [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        g.out(g.matched(
            g.F->createConvertTo("convert", x, x.getType())->getResult()));
      });
  for (ElemKind to : {ElemKind::FloatTy, ElemKind::Float16Ty,
                      ElemKind::Int32ITy, ElemKind::Int64ITy}) {
    const std::string name = "ConvertConstantTo" +
                             Type::getElementName(to).str();
    add(name, ID::OptimizeConversions, Floats | Integers | Bools, true,
        [=](Graph &g) {
          NodeValue c = g.shared(g.cst({2, 5})->getOutput());
          // The shared shape also saves the constant itself, so the pass must not overwrite it
          // with the converted values.
          g.out(g.matched(g.F->createConvertTo("convert", c, to)->getResult()));
        });
    add("ConvertTwiceThrough" + Type::getElementName(to).str(),
        ID::OptimizeConversions, Floats | Integers | Bools, true,
        [=](Graph &g) {
          NodeValue x = g.in({2, 5});
          // The round trip is an identity just when the middle kind can hold the values. A float
          // loses its fraction in an integer kind and precision in half precision, so the pair may
          // not be dropped in those columns.
          NodeValue a = g.shared(
              g.F->createConvertTo("convert", x, to)->getResult());
          g.out(g.matched(
              g.F->createConvertTo("convert", a, x.getType())->getResult()));
        });
  }
  add("QuantizeOfConversion", ID::OptimizeOutIntermediateConversions,
      Floats | Integers, false, [](Graph &g) {
        NodeValue x = g.in({2, 5});
        // The intermediate float is not needed if the source can be quantized directly; the shared
        // shape keeps it alive as an output.
        NodeValue c = g.shared(
            g.F->createConvertTo("convert", x, ElemKind::FloatTy)->getResult());
        g.out(g.matched(
            g.F->createQuantize("q", c, qtype(g, {2, 5}))->getResult()));
      });
  add("ConversionOfDequantize", ID::OptimizeOutIntermediateConversions,
      Quantized, false, [=](Graph &g) {
        NodeValue d = g.shared(dq(g, g.in({2, 5})));
        g.out(g.matched(
            g.F->createConvertTo("convert", d, ElemKind::Float16Ty)
                ->getResult()));
      });
  add("SavedConversion", ID::FoldElemKindConversionIntoOutputs,
      Numbers | Bools, true, [](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        // Float goes to half precision, everything else to float, so the saved kind always differs
        // from the operand's. If the pass saves x itself, the output changes kind and sameOutputs
        // converts it back before comparing.
        const ElemKind to = g.kind() == ElemKind::FloatTy ? ElemKind::Float16Ty
                                                          : ElemKind::FloatTy;
        g.out(g.matched(
            g.F->createConvertTo("convert", x, to)->getResult()));
      });
  add("SavedDequantize", ID::FoldElemKindConversionIntoOutputs, Quantized,
      true, [=](Graph &g) {
        NodeValue x = g.shared(g.in({2, 5}));
        // The pass may save the quantized value instead. Its real values are then stored as float
        // for the comparison, which must be bit for bit.
        g.out(g.matched(dq(g, x)));
      });
  add("ConvertedInput", ID::FoldElemKindConversionIntoInputs, Numbers, true,
      [](Graph &g) {
        NodeValue x = g.in({2, 5});
        // Folding the conversion changes the kind of the input placeholder. The interpreter run
        // creates the input tensor for the kind it finds, so the same numbers are fed in either
        // way.
        const ElemKind to = g.kind() == ElemKind::FloatTy ? ElemKind::Float16Ty
                                                          : ElemKind::FloatTy;
        g.out(g.matched(
            g.F->createConvertTo("convert", g.shared(x), to)->getResult()));
      });
  add("ClipOfDequantizeInHalfRange", ID::EliminateClipsOutsideFP16Range,
      Quantized, true, [=](Graph &g) {
        NodeValue d = g.shared(dq(g, g.in({2, 5})));
        g.out(g.matched(
            g.F->createClip("clip", d, -65504.0f, 65504.0f)->getResult()));
      });

  //--- Constants -------------------------------------------------------------
  add("ArithmeticOfConstants", ID::ConstantFold, Numbers, false,
      [](Graph &g) {
        NodeValue a = g.cst({2, 5})->getOutput(), b = g.cst({2, 5})->getOutput();
        // Both operands are constants in each mode, so the sum can be computed in advance. The
        // product has an operand that is an input in the plain mode and must remain a node.
        NodeValue s = g.shared(arith(g, K::AddNodeKind, a, b));
        g.out(g.matched(arith(g, K::MulNodeKind, s, g.in({2, 5}))));
      });
  add("TransposeOfConstantUnderPlaceholder", ID::ConstantFold, All, true,
      [](Graph &g) {
        NodeValue c = g.cst({2, 3, 4})->getOutput();
        // No input is involved, so the whole output can be computed ahead of time and saved from a
        // constant.
        NodeValue t = g.shared(tr(g, c, {2, 0, 1}));
        g.out(g.matched(t));
      });
  add("DilatedConvolutionPattern", ID::FoldDilatedConv, Floats, false,
      [](Graph &g) {
        // Space to batch, a 2x2 convolution, batch to space, for a block of
        // 2 over an 8x8 image.
        NodeValue x = g.in({1, 8, 8, 1});
        // Gives 1x4x4x4; the transpose then swaps batch and channels, so the convolution sees four
        // separate 4x4 images with one channel.
        NodeValue s2d = g.F->createSpaceToDepth("s2d", x, 2)->getResult();
        NodeValue t0 =
            g.F->createTranspose("t0", s2d, {3, 1, 2, 0}, "NHWC")->getResult();
        NodeValue w = g.cst({1, 2, 2, 1})->getOutput();
        NodeValue b = g.cst({1})->getOutput();
        // Each 4x4 image gives 3x3. Put back together that is a 6x6 output, the size of a 2x2
        // convolution with dilation 2 over 8x8: 8 - 2 * (2 - 1) = 6.
        NodeValue c = g.F
                          ->createConv("conv", t0, w, b, g.resultType({4, 3, 3, 1}),
                                       {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1},
                                       NHWC)
                          ->getResult();
        NodeValue t1 =
            g.F->createTranspose("t1", c, {3, 1, 2, 0}, "NHWC")->getResult();
        NodeValue r = g.F->createReshape("r", t1, {1, 3, 3, 2, 2, 1})->getResult();
        // Interleaves the two block axes with the spatial ones: 1x3x3x2x2x1 becomes 1x3x2x3x2x1,
        // which read in order is the 6x6 image.
        g.out(g.matched(tr(g, r, {0, 1, 3, 2, 4, 5})));
      });

  return r;
}

// Holds no state; each case builds its own modules, so the rows do not influence one another.
class PassesKeepValues : public ::testing::TestWithParam<Row> {};

/// Builds the row's graph in a fresh module; false when it does not verify.
bool build(const Row &row, const Column &col, Shape shape, bool constants,
           Module &M, Function *&F, Graph *&g, std::unique_ptr<Graph> &holder,
           bool reference = false) {
  F = M.createFunction("main");
  // The holder owns the builder, and g is a plain alias into it. Rows marked exact ask for the
  // edge values in their operands.
  holder = std::make_unique<Graph>(M, F, col, shape, constants, row.exact);
  g = holder.get();
  (reference && row.reference ? row.reference : row.build)(*g);
  // Some pairings are expected not to verify, so the verifier's messages are discarded and the
  // result alone counts.
  VerifyReportScope silent(nullptr);
  return F->verify();
}

/// Runs the row's pass alone on \p F, then DCE; false, with a failure
/// that says why, when the function no longer verifies. Whether the pass
/// changed \p F in \p changed.
bool runPassAndVerify(const Row &row, Function *F, bool *changed = nullptr) {
  CompilationContext cctx;
  // Runs the pass by itself, outside a pipeline, so a failure points to this pass.
  const bool rewrote = createFunctionPass(row.pass)->run(F, cctx);
  if (changed) {
    *changed = rewrote;
  }
  // Clears away nodes that lost their users in the rewrite. Otherwise the verifier and the
  // interpreter would still meet the old pattern.
  runDCEPass(F, cctx);
  std::string text;
  llvm::raw_string_ostream os(text);
  bool valid;
  {
    // Collects the verifier's messages for the failure below; the inner scope ends the redirection
    // before the text is used.
    VerifyReportScope scope(&os);
    valid = F->verify();
  }
  if (!valid) {
    ADD_FAILURE() << getNameOfPass(row.pass).str()
                  << " leaves a function that does not verify:\n"
                  << os.str();
  }
  return valid;
}

/// The case of \p row in \p col and \p shape; true when its reference ran.
bool runCase(const Row &row, const Column &col, Shape shape, bool constants) {
  // The reference lives in its own module for the whole function, because its outputs and input
  // values are needed for the comparisons that follow.
  Module refM;
  Function *refF;
  Graph *refG;
  std::unique_ptr<Graph> refHolder;
  if (!build(row, col, shape, constants, refM, refF, refG, refHolder,
             /*reference=*/true)) {
    // This pairing of row and column has no valid graph. It is not a failure, and the caller just
    // does not count it.
    return false;
  }
  // Has to be taken before the run, which lowers the function in place and may introduce other
  // quantized types.
  const double step = coarsestStep(*refF);
  Expected<Outputs> before =
      runOnInterpreter(refF, refG->inputs, Route::Lowered);
  if (!before) {
    // The interpreter's refusal is allowed, so the error is consumed without a log entry.
    ERR_TO_VOID(before.takeError(), /*log=*/false);
    // Nothing to compare with; the pass must still leave a valid function.
    Module M;
    Function *F;
    Graph *g;
    std::unique_ptr<Graph> holder;
    // Without a reference the pass can still be checked for leaving a valid function. Constant
    // operands are skipped, since the pass is not run by itself in that mode.
    if (!constants && build(row, col, shape, constants, M, F, g, holder)) {
      runPassAndVerify(row, F);
    }
    return false;
  }
  // A plain array: GCC warns of a null memmove when a vector of them is
  // assigned from a list.
  Route routes[2] = {Route::Lowered, Route::Pipeline};
  size_t nRoutes = 2;
  if (constants) {
    // With constant operands the folding route is the only one, as the pass alone and the pipeline
    // are covered by the run with inputs.
    routes[0] = Route::Folded;
    nRoutes = 1;
  } else if (row.reference) {
    // Leaves the route through the pass alone; the full pipeline may leave such a pattern in
    // place, and the interpreter would refuse it.
    nRoutes = 1;
  }
  for (size_t ri = 0; ri < nRoutes; ++ri) {
    const Route route = routes[ri];
    // A new module for each route, since the pass and the optimizer both change the graph they are
    // given.
    Module M;
    Function *F;
    Graph *g;
    std::unique_ptr<Graph> holder;
    if (!build(row, col, shape, constants, M, F, g, holder)) {
      // A reference of the same shape verified already, so a failure here means that the row does
      // not build alike each time, or that its graph and its reference do not verify for the same
      // kinds.
      ADD_FAILURE() << "the graph verifies once only";
      continue;
    }
    // Starts as true so that routes which do not run the pass by itself are not taken for a pass
    // that declined.
    bool changed = true;
    // The failure has been recorded by then, and an invalid function must not be handed to the
    // interpreter.
    if (route == Route::Lowered && !runPassAndVerify(row, F, &changed)) {
      continue;
    }
    // A pattern that only the pass's rewrite makes runnable, which the pass
    // declines for this kind, stays as valid and as refused as it was.
    if (row.reference && !changed) {
      continue;
    }
    const char *how = route == Route::Lowered    ? "after the pass"
                      : route == Route::Pipeline ? "after the pipeline"
                                                 : "folded";
    Expected<Outputs> after = runOnInterpreter(F, g->inputs, route);
    if (!after) {
      // Since the reference ran, a refusal now is the fault of the rewrite and counts as a
      // failure, unlike a refusal of the reference.
      ADD_FAILURE() << how << ", the interpreter refuses the function: "
                    << ERR_TO_STRING(after.takeError(), false);
      continue;
    }
    std::string why;
    // Not fatal, so the next route is still tried and reports its own difference.
    EXPECT_TRUE(sameOutputs(*before, *after, row.exact, step, why))
        << how << ": " << why;
  }
  return true;
}

TEST_P(PassesKeepValues, InEveryColumn) {
  const Row &row = GetParam();
  unsigned ran = 0;
  for (const Column &col : columns) {
    if (!(col.group & row.groups)) {
      continue;
    }
    for (Shape shape :
         {Shape::Plain, Shape::SharedOperands, Shape::SavedResult}) {
      for (bool constants : {false, true}) {
        // A pattern that runs only once rewritten is not folded, nor run
        // through a pipeline that leaves it as it is.
        if (constants && (shape != Shape::Plain || row.reference)) {
          continue;
        }
        // Attached to each failure raised below, which otherwise would not tell the column, shape
        // or mode it came from.
        SCOPED_TRACE(std::string(col.name) +
                     (shape == Shape::SharedOperands ? ", shared operands"
                      : shape == Shape::SavedResult  ? ", saved result"
                                                     : "") +
                     (constants ? ", constant operands" : ""));
        // Counts the cases whose reference ran, whether or not the comparisons passed.
        ran += runCase(row, col, shape, constants);
      }
    }
  }
  // Cases may be skipped one by one, so this guards against a row whose graphs are all rejected
  // and which would pass without having compared anything.
  EXPECT_GT(ran, 0u) << "no column of the row runs on the interpreter";
}

// Each row becomes one test that loops over its columns itself, so the table is built once, when
// the tests are registered.
INSTANTIATE_TEST_SUITE_P(Passes, PassesKeepValues, ::testing::ValuesIn(rows()),
                         rowName);

} // namespace
