// Builders of matrix products, gathers and resampling, sparse lengths and
// embeddings, and of quantization, conversion and lookup-table nodes.

#include "BuilderSupport.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/Twine.h"
#include "llvm/Support/Casting.h"

#include "glog/logging.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tarq {

using namespace builders;

namespace {

//===----------------------------------------------------------------------===//
// Shape arithmetic
//===----------------------------------------------------------------------===//

uint64_t mulDims(uint64_t a, uint64_t b, const char *builder) {
  // Widening to 64 bits happens in the callers' arguments, so two 32-bit dimensions cannot wrap
  // here; only a chain of large products can. The wrapped value is never returned, because the
  // check below aborts first.
  uint64_t product;
  // The multiplication itself sits inside the check and stores into product, so this must stay a
  // CHECK, which glog keeps in every build. A debug-only assertion would drop the multiplication
  // and return an uninitialized value.
  CHECK(!__builtin_mul_overflow(a, b, &product))
      << builder << ": the product " << a << " x " << b << " overflows 64 bits";
  return product;
}

/// The product of dims [begin, end) of \p dims (1 for none).
uint64_t productOf(llvm::ArrayRef<dim_t> dims, size_t begin, size_t end,
                   const char *builder) {
  // Starting from 1 makes an empty range count as one element, which callers rely on: flattening
  // at axis 0 yields one row, and a 1-D table yields rows of one value.
  uint64_t product = 1;
  for (size_t i = begin; i < end; ++i) {
    // Factors are taken left to right and the running product is checked at each step. A zero
    // dimension makes the rest of the product 0, but the factors before it must still fit 64 bits.
    product = mulDims(product, dims[i], builder);
  }
  return product;
}

/// Dimension \p i of \p v, which must have one.
dim_t dimAt(NodeValue v, size_t i, const char *builder, const char *operand) {
  // The shape-deriving builders read operand dimensions through here, so an operand of too low a
  // rank stops with the builder's and the operand's name instead of an out-of-range read.
  llvm::ArrayRef<dim_t> dims = v.dims();
  CHECK_LT(i, dims.size()) << builder << ": dimension " << i << " of the "
                           << operand << " is read, but its rank is "
                           << dims.size();
  return dims[i];
}

/// Dimension \p i of \p v less \p minus, refused when it would wrap.
dim_t dimMinus(NodeValue v, size_t i, dim_t minus, const char *builder,
               const char *operand) {
  // Used where a dimension includes entries that are not results, such as an end offset or a row's
  // trailing scale and offset. For example, 5 offsets less 1 end offset give 4 bags, while 0
  // offsets less 1 stop at the check; an unsigned subtraction would wrap to a huge count.
  dim_t d = dimAt(v, i, builder, operand);
  CHECK_GE(d, minus) << builder << ": dimension " << i << " of the " << operand
                     << " is " << d << ", less than " << minus;
  return d - minus;
}

//===----------------------------------------------------------------------===//
// Quantization routines the builders need
//===----------------------------------------------------------------------===//

/// \p data as dense rows: dim 0 by the product of the others.
Tensor rowsView(const Tensor &data, const char *builder) {
  // The element kind is tested before the shape, since the quantizers that receive this view are
  // handed float rows. A table of dims {4, 2, 3} is seen as {4, 6}, and a 1-D table of 4 values as
  // {4, 1}.
  CHECK(data.getElementType() == ElemKind::FloatTy)
      << builder << ": the table must be float, not "
      << Type::getElementName(data.getElementType()).str();
  CHECK_GE(data.dims().size(), 1u) << builder << ": the table has no rows";
  dim_t rows = data.dims()[0];
  dim_t cols = toDim(productOf(data.dims(), 1, data.dims().size(), builder),
                     builder, "row length");
  return data.getUnowned({rows, cols});
}

// Maps the C++ type of a lookup-table entry to the quantized kind of the Constant that stores it.
// The primary template has no body, so a type without a specialization below cannot be used. Each
// specialization must name a kind whose elements are as wide as T, because createIntLookupTable
// copies the entries as raw bytes.
template <class T> constexpr ElemKind mappingKind();
template <> constexpr ElemKind mappingKind<int8_t>() {
  return ElemKind::Int8QTy;
}
template <> constexpr ElemKind mappingKind<uint8_t>() {
  return ElemKind::UInt8QTy;
}
template <> constexpr ElemKind mappingKind<int16_t>() {
  return ElemKind::Int16QTy;
}
template <> constexpr ElemKind mappingKind<int32_t>() {
  return ElemKind::Int32QTy;
}

//===----------------------------------------------------------------------===//
// Shared steps of the quantized sparse-lengths builders
//===----------------------------------------------------------------------===//

/// The number of values in a row of the fused table \p v: dimension 1
/// without the trailing scale and offset (float: 8 bytes, float16: 4),
/// two values a byte for the 4-bit kinds.
dim_t fusedRowValues(NodeValue v, const char *builder) {
  // This is the inverse of the row width computed when a float table is fused, so the two must
  // change together. A UInt8FusedQTy row of 24 bytes holds 24 - 8 = 16 values; a UInt4FusedFP16QTy
  // row of 12 bytes holds (12 - 4) * 2 = 16.
  const ElemKind kind = v.getElementType();
  const bool fp16Scales = kind == ElemKind::UInt8FusedFP16QTy ||
                          kind == ElemKind::UInt4FusedFP16QTy;
  const bool fourBit =
      kind == ElemKind::UInt4FusedFP16QTy || kind == ElemKind::UInt4FusedQTy;
  // A row shorter than its own scale and offset is refused here, before the unsigned subtraction
  // could wrap.
  dim_t bytes = dimMinus(v, 1, fp16Scales ? 4 : 8, builder, "fused table");
  // The 4-bit count is always even: a row of 7 values is stored in 4 bytes and is counted here as
  // 8. The doubling is done in 64 bits and only then narrowed to dim_t.
  return fourBit ? toDim(uint64_t(bytes) * 2, builder, "row length") : bytes;
}

/// The result type of a sum over the fused table \p data: \p dims[0] rows
/// of the row's value count, float16 with \p useFP16Result or for float16
/// scales, else float.
TypeRef getOutputTypeOfFusedRowwiseQuantizedSLS(Function *F, NodeValue data,
                                                llvm::ArrayRef<dim_t> dims,
                                                bool useFP16Result) {
  // The kind is checked first because the width arithmetic below has a meaning only for rows that
  // end in their scale and offset. Non-fused tables keep their scales in separate operands and get
  // their result type elsewhere.
  CHECK(isFusedQuantizedElemKind(data.getElementType()))
      << "Must use a fused ElemKind for data.";
  const char *builder = "fused row-wise sparse lengths";
  ShapeVector outDims(data.dims().begin(), data.dims().end());
  CHECK_GE(outDims.size(), 2u) << builder << ": the table must be 2-D";
  CHECK_GE(dims.size(), 1u) << builder << ": the segments have rank 0";
  // Only the first dimension of the segment shape is used: the lengths' count for the
  // sparse-lengths nodes, the bag count for the embedding bags. A UInt8FusedQTy table of {100, 24}
  // summed over 5 segments gives {5, 16}.
  outDims[0] = dims[0];
  outDims[1] = fusedRowValues(data, builder);
  const ElemKind kind = data.getElementType();
  const bool fp16Scales = kind == ElemKind::UInt8FusedFP16QTy ||
                          kind == ElemKind::UInt4FusedFP16QTy;
  // Float16 scales force a float16 result even when useFP16Result is false, so that flag matters
  // only for tables with float scales. The result type carries no scale or offset of its own, as
  // the sums are no longer quantized.
  ElemKind outKind =
      (useFP16Result || fp16Scales) ? ElemKind::Float16Ty : ElemKind::FloatTy;
  return F->getParent()->uniqueType(outKind, outDims);
}

/// A new Constant "data" holding the float \p data quantized row by row
/// into \p fusedKind (kinds other than the fused ones mean ui8fused) for
/// the node \p name; null, with the failure recorded on \p F, when the
/// table's size (a model's) cannot be had or a row's scale or offset does
/// not fit the kind's float16.
Constant *quantizeDataForFusedRowwiseQuantizedSparseLengthsWeightedSum(
    Function *F, llvm::StringRef name, const Tensor &data,
    ElemKind fusedKind) {
  // Two kinds of failure are kept apart here. A malformed table (not float, or without rows)
  // aborts through CHECK in rowsView, while a size or value that depends on the model is recorded
  // on the function and answered with null, which each caller must test before using the Constant.
  const char *builder = "fused row-wise quantization";
  Tensor view = rowsView(data, builder);
  const uint64_t rows = view.dims()[0], cols = view.dims()[1];
  // The defaults describe UInt8FusedQTy: one byte per value and two 4-byte floats at the end of
  // the row. The switch changes only what differs, so 16 values take 24 bytes by default, 20 with
  // float16 scales, 16 as UInt4FusedQTy and 12 as UInt4FusedFP16QTy.
  uint64_t payload = cols, tail = 8;
  bool fp16 = false;
  switch (fusedKind) {
  case ElemKind::UInt8FusedFP16QTy:
    tail = 4;
    fp16 = true;
    break;
  case ElemKind::UInt4FusedFP16QTy:
    // Two values share a byte, and the rounding up gives an odd last value a byte of its own: 7
    // values take 4 bytes, where 7 / 2 would leave only 3.
    payload = (cols + 1) / 2;
    tail = 4;
    fp16 = true;
    break;
  case ElemKind::UInt4FusedQTy:
    payload = (cols + 1) / 2;
    break;
  default:
    // The kind itself is rewritten, not just the layout, because the table's type below is built
    // from fusedKind. Without this an unrelated kind would be paired with a ui8fused row width.
    fusedKind = ElemKind::UInt8FusedQTy;
    break;
  }
  // Payload and tail are added in 64 bits before the narrowing, so a very wide row is judged by
  // its true width and not by a wrapped one.
  dim_t width = toDim(payload + tail, builder, "row width");
  Module *M = F->getParent();
  Tensor table;
  // The tensor is allocated on its own, before any Constant exists, so that a table too large to
  // allocate becomes a recorded failure. The scale 0 and offset 0 of the type describe no row; the
  // rows hold their own.
  if (Error err = table.tryReset(
          *M->uniqueType(fusedKind, {dim_t(rows), width}, 0.0f, 0),
          "the fused row-wise quantized table of " + name.str())) {
    F->recordFailure(std::move(err));
    return nullptr;
  }
  const std::string what = "The fused row-wise table of " + name.str();
  // The template argument is the type in which each row's scale and offset are written, so it has
  // to agree with the tail chosen above: two float16 values fill 4 bytes, two floats fill 8.
  Error err = fp16 ? quantization::tensorFusedRowwiseQuantization<float16>(
                         view, table, what)
                   : quantization::tensorFusedRowwiseQuantization<float>(
                         view, table, what);
  if (err) {
    F->recordFailure(std::move(err));
    return nullptr;
  }
  // The Constant is created last, after both steps that can fail, so a failed quantization adds
  // nothing to the module. The filled table is moved in, leaving the local tensor empty of its
  // data.
  return M->createConstant("data", std::move(table), "*");
}

/// Quantizes the float \p data into new Constants "data" (ui8),
/// "dataScales" and "dataOffsets" (of kind \p precision) and sums over
/// them.
RowwiseQuantizedSparseLengthsWeightedSumNode *
quantizeDataAndCreateRowwiseQuantizedSparseLengthsWeightedSum(
    Function *F, llvm::StringRef name, const Tensor &data, NodeValue weights,
    NodeValue indices, NodeValue lengths, ElemKind precision,
    bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength) {
  // Unlike the fused form, scales and offsets go into two separate Constants with one entry per
  // row, and the ui8 table keeps the shape of the float one. A table of {100, 16} gives dataScales
  // and dataOffsets of {100}.
  Module *M = F->getParent();
  CHECK_GE(data.dims().size(), 1u)
      << "createRowwiseQuantizedSparseLengthsWeightedSum: the table has no "
         "rows";
  const dim_t rows = data.dims()[0];
  // The scale 0 and offset 0 in this type are fillers: the values of row i are to be read with
  // entry i of dataScales and dataOffsets.
  Constant *dataC =
      M->createConstant(ElemKind::UInt8QTy, data.dims(), 0.0f, 0, "data", "*");
  Constant *scalesC = M->createConstant(precision, {rows}, "dataScales", "*");
  Constant *offsetsC = M->createConstant(precision, {rows}, "dataOffsets", "*");
  // The payloads are made owned before the quantizer gets mutable access to them; this step has to
  // stay ahead of the switch below.
  dataC->ensureIsOwned();
  scalesC->ensureIsOwned();
  offsetsC->ensureIsOwned();
  // The template arguments must match the element kind given to the scale and offset Constants
  // above, as the quantizer writes values of those types into them. The offsets are floating-point
  // as well, in the same precision as the scales. Any precision but the two handled here ends the
  // program.
  switch (precision) {
  case ElemKind::FloatTy:
    quantization::tensorRowwiseQuantization<float, float, uint8_t>(
        data, dataC->getPayloadMutable(), scalesC->getPayloadMutable(),
        offsetsC->getPayloadMutable(), quantization::Asymmetric);
    break;
  case ElemKind::Float16Ty:
    quantization::tensorRowwiseQuantization<float16, float16, uint8_t>(
        data, dataC->getPayloadMutable(), scalesC->getPayloadMutable(),
        offsetsC->getPayloadMutable(), quantization::Asymmetric);
    break;
  default:
    LOG(FATAL) << "Unsupported precision for RWQ-SLWS.";
  }
  return F->createRowwiseQuantizedSparseLengthsWeightedSum(
      name, dataC, scalesC->getOutput(), offsetsC->getOutput(), weights,
      indices, lengths, precision, useFP16Accumulation, lengthsMode, avgLength);
}

/// The result dims of a resize of \p input by \p scale.
ShapeVector resizeDims(NodeValue input, llvm::ArrayRef<float> scale,
                       const char *builder) {
  llvm::ArrayRef<dim_t> in = input.dims();
  CHECK_LE(scale.size(), in.size())
      << builder << ": " << scale.size() << " scales for an input of rank "
      << in.size();
  ShapeVector dims;
  for (size_t i = 0; i < scale.size(); ++i) {
    // The product is rounded down: 5 scaled by 1.5 is 7.5 and becomes 7.
    float d = std::floor(float(in[i]) * scale[i]);
    // Both comparisons are false for NaN, so this refuses NaN along with negative, infinite and
    // 2^32 or larger results. The test has to precede the cast, because converting a float that is
    // out of range to an integer is undefined in C++.
    CHECK(d >= 0 && d < 4294967296.0f)
        << builder << ": dimension " << i << " of " << in[i] << " scaled by "
        << scale[i] << " is not a dimension";
    dims.push_back(dim_t(d));
  }
  return dims;
}

/// The scales that resize \p input to \p outTy.
std::vector<float> resizeScales(NodeValue input, TypeRef outTy,
                                const char *builder) {
  // This goes the opposite way from resizeDims: the result's shape is given and the ratio is
  // derived, so an input dimension of 4 and a result of 6 give 1.5. Because resizeDims rounds
  // down, the two do not undo each other: 5 scaled by 1.5 gives 7, and 7 over 5 gives 1.4.
  llvm::ArrayRef<dim_t> in = input.dims();
  CHECK_EQ(outTy->dims().size(), in.size())
      << builder << ": a result of rank " << outTy->dims().size()
      << " for an input of rank " << in.size();
  std::vector<float> scale;
  for (size_t i = 0; i < in.size(); ++i) {
    scale.push_back(float(outTy->dims()[i]) / float(in[i]));
  }
  return scale;
}

/// The 2-D form of \p input for a fully-connected layer: unchanged when
/// already 2-D, else a Reshape flattening it at \p axis.
NodeValue flattenTo2D(Function *F, llvm::StringRef name, NodeValue input,
                      unsigned axis) {
  llvm::ArrayRef<dim_t> dims = input.dims();
  // A 2-D input is returned as it is whatever the axis. This makes the function harmless to call
  // twice on one value, which the createFullyConnected overload that creates its own weights
  // depends on.
  if (dims.size() == 2) {
    return input;
  }
  const char *builder = "createFullyConnected";
  // An axis equal to the rank is allowed. For {2, 3, 4}, axis 1 gives {2, 12}, axis 2 gives {6,
  // 4}, axis 0 gives {1, 24} and axis 3 gives {24, 1}, the empty side counting as 1.
  CHECK_LE(axis, dims.size()) << builder << ": axis " << axis
                              << " for an input of rank " << dims.size();
  dim_t rows = toDim(productOf(dims, 0, axis, builder), builder, "rows");
  dim_t cols =
      toDim(productOf(dims, axis, dims.size(), builder), builder, "columns");
  return F->createReshape((name + ".reshape2D").str(), input, {rows, cols},
                          "*");
}

/// \p data's type with dim 0 replaced by \p rows.
TypeRef withRows(Module *M, NodeValue data, dim_t rows, const char *builder) {
  // Gives the shape shared by the segment sums: one row per segment, with the trailing dimensions
  // and the element type of the data. Data of {100, 16} summed over 5 segments gives {5, 16}; 1-D
  // data gives {5}.
  ShapeVector dims(data.dims().begin(), data.dims().end());
  CHECK(!dims.empty()) << builder << ": the data has rank 0";
  dims[0] = rows;
  return M->uniqueTypeWithNewShape(data.getType(), dims);
}

/// The result type of the n-bit split embedding bags.
TypeRef splitEmbeddingBagsType(Module *M, NodeValue dimOffsets,
                               NodeValue offsets, int64_t totalDims,
                               SplitEmbeddingSparseType outputDType,
                               const char *builder) {
  // The dim offsets hold one more entry than there are tables, and the offsets one more than there
  // are bags over all tables. With 4 dim offsets and 13 offsets there are 3 tables and 12 bags, so
  // the result has 12 / 3 = 4 rows.
  const dim_t tables = dimMinus(dimOffsets, 0, 1, builder, "dim offsets");
  // The table count divides the bag count below, so a single dim offset, which leaves 0 tables,
  // has to be refused first.
  CHECK_GT(tables, 0u) << builder << ": the dim offsets name no table";
  // The total is signed, so its sign is tested before the cast to an unsigned type, which would
  // turn -1 into an enormous column count.
  CHECK_GE(totalDims, 0) << builder << ": total dims " << totalDims;
  const dim_t columns = toDim(uint64_t(totalDims), builder, "total dims");
  const dim_t rows = dimMinus(offsets, 0, 1, builder, "offsets") / tables;
  // Every output type other than EST_FLOAT yields float16, so a newly added enumerator would fall
  // into that case silently.
  ElemKind kind = outputDType == SplitEmbeddingSparseType::EST_FLOAT
                      ? ElemKind::FloatTy
                      : ElemKind::Float16Ty;
  return M->uniqueType(kind, {rows, columns});
}

/// A new placeholder of \p kind and \p dims, bound in \p bindings.
std::pair<Placeholder *, Tensor *>
createBoundPlaceholder(Module *M, PlaceholderBindings &bindings, ElemKind kind,
                       llvm::ArrayRef<dim_t> dims, llvm::StringRef name,
                       bool trainable) {
  // The tensor is returned next to the placeholder so that the caller can fill it at once; no
  // initial value is set here. The same bindings have to be used when the graph runs, since the
  // values live there and not in the placeholder.
  Placeholder *PH = M->createPlaceholder(kind, dims, name, trainable, "*");
  return {PH, bindings.allocate(PH)};
}

} // namespace

//===----------------------------------------------------------------------===//
// Fully-connected, Gemm and matrix multiplication
//===----------------------------------------------------------------------===//

MatMulNode *Function::createMatMul(llvm::StringRef name, NodeValue lhs,
                                   NodeValue rhs) {
  // The result takes its rows from the LHS and its columns from the RHS: {2, 3} by {3, 4} gives
  // {2, 4}. Element type and any quantization parameters follow the LHS; a caller that needs
  // others passes outTy to the overload below.
  const char *builder = "createMatMul";
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      lhs.getType(),
      {dimAt(lhs, 0, builder, "LHS"), dimAt(rhs, 1, builder, "RHS")});
  return createMatMul(name, ty, lhs, rhs);
}

// outTy is looked up again in this function's module, so the node refers to a type of its own
// module even when the caller's type came from elsewhere.
MatMulNode *Function::createMatMul(llvm::StringRef name, TypeRef outTy,
                                   NodeValue lhs, NodeValue rhs) {
  return addNode(
      new MatMulNode(name, getParent()->uniqueType(*outTy), lhs, rhs));
}

GemmNode *Function::createGemm(llvm::StringRef name, NodeValue A, NodeValue B,
                               NodeValue C, float alpha, float beta,
                               bool transposeA, bool transposeB) {
  const char *builder = "createGemm";
  // A transposed operand swaps which of its dimensions survives. With transposeA, an A of {3, 2}
  // and a B of {3, 4} give {2, 4}: A contributes dimension 1 and B, not transposed, also dimension
  // 1.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      A.getType(), {dimAt(A, transposeA ? 1 : 0, builder, "A"),
                    dimAt(B, transposeB ? 0 : 1, builder, "B")});
  return createGemm(name, ty, A, B, C, alpha, beta, transposeA, transposeB);
}

// C is optional, and the node built here always receives one. It is normalized in two steps: a
// missing bias becomes zeros, and a constant 2-D bias with equal rows is cut down to a single row.
GemmNode *Function::createGemm(llvm::StringRef name, TypeRef outTy, NodeValue A,
                               NodeValue B, NodeValue C, float alpha,
                               float beta, bool transposeA, bool transposeB) {
  // This has to come before the cast further down, because llvm::dyn_cast does not accept a null
  // pointer. The zero bias is 1-D with one entry per result column, the same form a reduced bias
  // takes.
  if (!C.getNode()) {
    CHECK_EQ(outTy->dims().size(), 2u)
        << "createGemm: the result type must be 2-D";
    TypeRef splatTy =
        getParent()->uniqueTypeWithNewShape(outTy, {outTy->dims()[1]});
    C = createSplat((name + ".SplatC").str(), splatTy, 0.0f);
  }
  // A bias given as equal rows is one row broadcast.
  if (auto *constC = llvm::dyn_cast<Constant>(C.getNode())) {
    // Only a Constant can be reduced, since its values must be compared while the graph is being
    // built; a computed 2-D bias stays as it is. A bias of {8, 4} whose 8 rows are equal becomes
    // {4}, while one with differing rows keeps its shape.
    if (C.dims().size() == 2 &&
        constC->getPayload().isTiled(0, 1, /*fractional=*/false)) {
      dim_t N = C.dims()[1];
      // The slice covers row 0 only, from {0, 0} up to but excluding {1, N}, and the reshape then
      // drops the leading dimension of 1. The original Constant is left unchanged for its other
      // users.
      C = createSlice((name + ".SliceC").str(), C, {0, 0}, {1, N});
      C = createReshape((name + ".ReshapeC").str(), C, {N}, "*");
    }
  }
  return addNode(new GemmNode(name, getParent()->uniqueType(*outTy), A, B, C,
                              alpha, beta, transposeA, transposeB));
}

// W and B are dereferenced to take their outputs, so neither may be null.
FullyConnectedNode *Function::createFullyConnected(llvm::StringRef name,
                                                   NodeValue input, Storage *W,
                                                   Storage *B, unsigned axis) {
  return createFullyConnected(name, input, W->getOutput(), B->getOutput(),
                              axis);
}

FullyConnectedNode *Function::createFullyConnected(llvm::StringRef name,
                                                   NodeValue input, NodeValue W,
                                                   NodeValue B, unsigned axis) {
  const char *builder = "createFullyConnected";
  // The column count is taken from the bias, not from the weights: an input of {8, 32} with a bias
  // of {16} gives {8, 16}. The row count is dimension 0 of the input as passed, which for an input
  // of higher rank is what flattening at axis 1 yields; the overload with outTy leaves the shape
  // to the caller.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      input.getType(),
      {dimAt(input, 0, builder, "input"), dimAt(B, 0, builder, "bias")});
  return createFullyConnected(name, input, W, B, ty, axis);
}

FullyConnectedNode *Function::createFullyConnected(llvm::StringRef name,
                                                   NodeValue input, NodeValue W,
                                                   NodeValue B, TypeRef outTy,
                                                   unsigned axis) {
  // The flattening comes before the node is built, as the node is given a 2-D input. The reshape,
  // if one is needed, is a separate node named after this layer.
  input = flattenTo2D(this, name, input, axis);
  return addNode(new FullyConnectedNode(name, getParent()->uniqueType(*outTy),
                                        input, W, B));
}

FullyConnectedNode *
Function::createFullyConnected(PlaceholderBindings &bindings,
                               llvm::StringRef name, NodeValue input,
                               dim_t outDepth, unsigned axis) {
  // The input has to be flattened first, because the weight shape depends on the flattened column
  // count: an input of {8, 3, 4} at axis 1 becomes {8, 12}, so with outDepth 5 the weights are
  // {12, 5} and the bias is {5}.
  input = flattenTo2D(this, name, input, axis);
  const ElemKind kind = input.getElementType();
  const dim_t inDepth = input.dims()[1];
  Module *M = getParent();
  Placeholder *W =
      M->createPlaceholder(kind, {inDepth, outDepth}, "weights", true, "*");
  Placeholder *B = M->createPlaceholder(kind, {outDepth}, "bias", true, "*");
  // Each placeholder needs a tensor in the bindings before it can be initialized. The weights are
  // drawn from the module's generator with the input depth as the Xavier parameter, while the bias
  // starts at 0.1 throughout.
  bindings.allocate(W)->init(Tensor::InitKind::Xavier, float(inDepth),
                             M->getPRNG());
  bindings.allocate(B)->init(Tensor::InitKind::Broadcast, 0.1f, M->getPRNG());
  TypeRef ty = M->uniqueType(kind, {input.dims()[0], outDepth});
  // The overload called here flattens again, which has no effect now that the input is 2-D.
  return createFullyConnected(name, input, W->getOutput(), B->getOutput(), ty,
                              axis);
}

DynamicQuantizedFullyConnectedNode *
Function::createDynamicQuantizedFullyConnected(llvm::StringRef name,
                                               NodeValue input, NodeValue W,
                                               NodeValue B, bool isSymmetric,
                                               bool isPerBatchElement) {
  // The result keeps the element type of the input, so the quantization named in the node does not
  // show in the graph's types. The shape follows the same rule as the plain layer: rows from the
  // input, columns from the bias.
  const char *builder = "createDynamicQuantizedFullyConnected";
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      input.getType(),
      {dimAt(input, 0, builder, "input"), dimAt(B, 0, builder, "bias")});
  return addNode(new DynamicQuantizedFullyConnectedNode(
      name, ty, input, W, B, isSymmetric, isPerBatchElement));
}

DynamicRowwiseQuantizedFullyConnectedNode *
Function::createDynamicRowwiseQuantizedFullyConnected(
    llvm::StringRef name, NodeValue input, NodeValue W, NodeValue B,
    NodeValue wScale, NodeValue wOffset, bool isSymmetric,
    bool isPerBatchElement) {
  // Differs from the builder above in that scales and offsets for the weights arrive as two
  // further operands, which are passed on to the node unchanged.
  const char *builder = "createDynamicRowwiseQuantizedFullyConnected";
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      input.getType(),
      {dimAt(input, 0, builder, "input"), dimAt(B, 0, builder, "bias")});
  return addNode(new DynamicRowwiseQuantizedFullyConnectedNode(
      name, ty, input, W, B, wScale, wOffset, isSymmetric, isPerBatchElement));
}

// For weights that are already quantized. Nothing is computed or converted here, and outTy goes to
// the node as given; the overload below does the quantizing and ends in the same node.
RowwiseQuantizedFullyConnectedNode *
Function::createRowwiseQuantizedFullyConnected(llvm::StringRef name,
                                               NodeValue input, NodeValue W,
                                               Constant *scales,
                                               Constant *offsets, NodeValue B,
                                               TypeRef outTy) {
  return addNode(new RowwiseQuantizedFullyConnectedNode(
      name, outTy, input, W, scales->getOutput(), offsets->getOutput(), B));
}

RowwiseQuantizedFullyConnectedNode *
Function::createRowwiseQuantizedFullyConnected(llvm::StringRef name,
                                               NodeValue input, NodeValue W,
                                               NodeValue B, TypeRef outTy,
                                               quantization::Schema schema,
                                               bool transposeWeight) {
  // The weights are quantized while the graph is built, so their values must be known now. A
  // placeholder or the result of another node stops here.
  auto *weights = llvm::dyn_cast<Constant>(W.getNode());
  CHECK(weights) << "Expected RowwiseQuantizedFullyConnected weights to be a "
                    "Constant";
  CHECK(W.getElementType() == ElemKind::FloatTy && W.dims().size() == 2)
      << "createRowwiseQuantizedFullyConnected: the weights must be a 2-D "
         "float Constant";
  // R is the number of rows that get their own scale and offset, and K the length of each, both
  // after any transposition. Weights of {32, 16} with transposeWeight give R = 16 and K = 32.
  const unsigned t = transposeWeight ? 1 : 0;
  const dim_t R = W.dims()[t], K = W.dims()[1 - t];
  Module *M = getParent();
  // The weights are read in place; only their transpose is a copy.
  Tensor transposed;
  // The transposed copy can be as large as the model's weights, so a failed allocation is recorded
  // on the function and reported as null rather than ending the program. The tensor is declared
  // outside this block because matrix refers to it further down.
  if (transposeWeight) {
    Error err = transposed.tryReset(
        Type::newShape(weights->getPayload().getType(), {R, K}),
        "the transpose of constant " + weights->getName().str() + " for " +
            name.str());
    if (err) {
      recordFailure(std::move(err));
      return nullptr;
    }
    genericTranspose(&weights->getPayload(), &transposed, {1, 0});
  }
  const Tensor &matrix = transposeWeight ? transposed : weights->getPayload();
  // The rows carry their own parameters; the type's are the placeholder a
  // per-channel tensor carries, a scale that a written model can hold.
  Expected<Constant *> qWeights = M->tryCreateConstant(
      M->uniqueType(ElemKind::Int8QTy, {R, K}, 1.0f, 0), "weights.rwqfc");
  // The quantized weights are the large allocation, so they are attempted before the two small
  // Constants. A failure here therefore leaves no scales or offsets behind in the module.
  if (!qWeights) {
    recordFailure(qWeights.takeError());
    return nullptr;
  }
  // One scale and one offset per row of the matrix. Their element kinds have to match the float
  // and int32_t template arguments of the quantizer below, just as Int8QTy matches int8_t.
  Constant *scales = M->createConstant(ElemKind::FloatTy, {R}, "scales.rwqfc");
  Constant *offsets =
      M->createConstant(ElemKind::Int32ITy, {R}, "offsets.rwqfc");
  quantization::tensorRowwiseQuantization<float, int32_t, int8_t>(
      matrix, (*qWeights)->getPayloadMutable(), scales->getPayloadMutable(),
      offsets->getPayloadMutable(), schema);
  // Only the weights are quantized here. Input, bias and result type are used as the caller
  // supplied them, so they must already suit each other.
  return addNode(new RowwiseQuantizedFullyConnectedNode(
      name, outTy, input, (*qWeights)->getOutput(), scales->getOutput(),
      offsets->getOutput(), B));
}

//===----------------------------------------------------------------------===//
// Batched matrix multiplication, dot products, trainable normalization
//===----------------------------------------------------------------------===//

BatchMatMulNode *Function::createBatchMatMul(llvm::StringRef name,
                                             NodeValue lhs, NodeValue rhs) {
  const char *builder = "createBatchMatMul";
  // Folds every dimension before the last two into one batch dimension.
  auto foldTo3D = [&](NodeValue v, const char *suffix) -> NodeValue {
    // The batch is found by dividing the full product by the matrix size, which is always exact
    // because the matrix dimensions are factors of the product. For {2, 3, 4, 5} the matrix has 20
    // elements, 120 / 20 = 6, and the result is {6, 4, 5}.
    llvm::ArrayRef<dim_t> dims = v.dims();
    CHECK_GE(dims.size(), 2u)
        << builder << ": an operand of rank " << dims.size();
    const size_t r = dims.size();
    uint64_t matrix = mulDims(dims[r - 2], dims[r - 1], builder);
    // An empty matrix would make the division below a division by zero. A batch dimension of 0 is
    // allowed and folds to a batch of 0.
    CHECK_GT(matrix, 0u) << builder << ": an empty matrix cannot be folded";
    dim_t batch =
        toDim(productOf(dims, 0, r, builder) / matrix, builder, "batch");
    return createReshape((name + suffix).str(), v,
                         {batch, dims[r - 2], dims[r - 1]}, "*");
  };
  CHECK_GE(lhs.dims().size(), 2u)
      << builder << ": LHS of rank " << lhs.dims().size();
  CHECK_GE(rhs.dims().size(), 2u)
      << builder << ": RHS of rank " << rhs.dims().size();
  // The rank of the LHS decides for both operands. A 2-D RHS passes through the fold as well: its
  // product equals its matrix size, so it comes out with a batch of 1 and is tiled below.
  if (lhs.dims().size() >= 4) {
    lhs = foldTo3D(lhs, ".reshapeLHS3D");
    rhs = foldTo3D(rhs, ".reshapeRHS3D");
  }
  // Reached with a 2-D RHS only when the LHS had fewer than four dimensions. The leading dimension
  // of 1 has to be added before the next test, which reads dimension 0 as the batch.
  if (rhs.dims().size() == 2) {
    rhs = createExpandDims((name + ".reshapeRHS").str(), rhs, {0});
  }
  // A single RHS matrix is repeated once per LHS batch entry, so {1, 5, 7} against an LHS of {6,
  // 4, 5} becomes {6, 5, 7} and the result is {6, 4, 7}. No tile is added when the LHS batch is 1
  // too.
  if (rhs.dims()[0] == 1 && lhs.dims()[0] != 1) {
    rhs = createTile((name + ".tileRHS").str(), rhs, lhs.dims()[0], 0);
  }
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      lhs.getType(),
      {lhs.dims()[0], lhs.dims()[1], dimAt(rhs, 2, builder, "RHS")});
  return addNode(new BatchMatMulNode(name, ty, lhs, rhs));
}

Node *Function::createDotProduct(llvm::StringRef name, NodeValue X,
                                 NodeValue Y) {
  // The elementwise product is summed along dimension 1, one sum per row: two operands of {8, 16}
  // give {8}. 1-D operands have no dimension 1 to sum over, so the product itself is returned.
  MulNode *mul = createMul((name + ".mul").str(), X.getType(), X, Y);
  if (X.dims().size() == 1) {
    return mul;
  }
  return createBatchedReduceAdd((name + ".bra").str(), mul, {1});
}

BatchedPairwiseDotProductNode *
Function::createBatchedPairwiseDotProduct(llvm::StringRef name,
                                          NodeValueArrayRef inputs) {
  const char *builder = "createBatchedPairwiseDotProduct";
  // This guards more than the read of inputs[0]: with no inputs, n - 1 below would wrap around in
  // unsigned arithmetic.
  CHECK(!inputs.empty()) << builder << ": no inputs";
  const uint64_t n = inputs.size();
  // Counts the unordered pairs of distinct inputs: 4 inputs give 4 * 3 / 2 = 6 columns, and a
  // single input gives 0. One of two neighbouring numbers is even, so the halving loses nothing.
  dim_t pairs = toDim(mulDims(n, n - 1, builder) / 2, builder, "pair count");
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      inputs[0].getType(),
      {dimAt(inputs[0], 0, builder, "first input"), pairs});
  return addNode(new BatchedPairwiseDotProductNode(name, ty, inputs));
}

// Computes w * X + b from ordinary nodes instead of a dedicated one. Both w and b are first
// broadcast to the shape of X with their dimensions placed at axis, so for an X of {2, 3} and axis
// 1 each holds 3 values. The types of product and sum follow the broadcast w.
AddNode *Function::createElementwiseLinear(llvm::StringRef name, NodeValue X,
                                           NodeValue w, NodeValue b,
                                           unsigned axis) {
  BroadcastNode *wb =
      createBroadcast((name + ".broadcastW").str(), w, X.dims(), axis);
  BroadcastNode *bb =
      createBroadcast((name + ".broadcastB").str(), b, X.dims(), axis);
  MulNode *mul =
      createMul((name + ".mul").str(), wb->getResult().getType(), wb, X);
  return createAdd((name + ".add").str(), mul->getResult().getType(), mul, bb);
}

BatchNormalizationNode *Function::createBatchNormalization(
    PlaceholderBindings &bindings, llvm::StringRef name, NodeValue input,
    unsigned channelIdx, float epsilon, float momentum) {
  // The channel dimension is read through the checked helper, so a channelIdx beyond the input's
  // rank stops here before any placeholder is created.
  const dim_t channels =
      dimAt(input, channelIdx, "createBatchNormalization", "input");
  const ElemKind kind = input.getElementType();
  Module *M = getParent();
  PseudoRNG &prng = M->getPRNG();

  // The learned parameters and the running statistics are all vectors with one entry per channel.
  // Beta and scale are created as trainable; mean and variance further down are not, because they
  // are statistics and not weights.
  auto beta =
      createBoundPlaceholder(M, bindings, kind, {channels}, "beta", true);
  beta.second->init(Tensor::InitKind::Broadcast, 0.1f, prng);
  auto scale =
      createBoundPlaceholder(M, bindings, kind, {channels}, "scale", true);
  scale.second->init(Tensor::InitKind::Broadcast, 0.001f, prng);
  // A mean of 0 and a variance of 1 are the neutral starting point: normalizing with them
  // subtracts nothing and leaves the magnitude nearly unchanged.
  auto mean =
      createBoundPlaceholder(M, bindings, kind, {channels}, "mean", false);
  mean.second->zero(false);
  auto variance =
      createBoundPlaceholder(M, bindings, kind, {channels}, "variance", false);
  variance.second->init(Tensor::InitKind::Broadcast, 1.0f, prng);

  TypeRef ty = M->uniqueType(kind, input.dims());
  // The order of these operands matters, since all four are placeholders of the same shape and
  // kind and a swap would not show up as a type mismatch.
  return createBatchNormalization(name, ty, input, beta.first, scale.first,
                                  mean.first, variance.first, channelIdx,
                                  epsilon, momentum);
}

//===----------------------------------------------------------------------===//
// Gather, scatter and resampling
//===----------------------------------------------------------------------===//

GatherNode *Function::createGather(llvm::StringRef name, NodeValue data,
                                   NodeValue indices, unsigned batchDims) {
  // Dimension batchDims of the data is the one being indexed, and the whole shape of the indices
  // takes its place. Data of {4, 5, 6} with indices of {2, 3} and batchDims 1 gives {4, 2, 3, 6}.
  // The strict bound ensures that the indexed dimension exists, so the range starting one past it
  // is valid.
  llvm::ArrayRef<dim_t> d = data.dims();
  CHECK_LT(batchDims, d.size()) << "createGather: batch dims " << batchDims
                                << " for data of rank " << d.size();
  ShapeVector dims(d.begin(), d.begin() + batchDims);
  dims.append(indices.dims().begin(), indices.dims().end());
  dims.append(d.begin() + batchDims + 1, d.end());
  return addNode(new GatherNode(
      name, getParent()->uniqueTypeWithNewShape(data.getType(), dims), data,
      indices, batchDims));
}

GatherNDNode *Function::createGatherND(llvm::StringRef name, NodeValue data,
                                       NodeValue indices, unsigned batchDims) {
  llvm::ArrayRef<dim_t> d = data.dims();
  llvm::ArrayRef<dim_t> q = indices.dims();
  // The indices need at least one dimension beyond the batch ones, since the last holds the index
  // tuples. This also keeps the read of the last dimension and the range ending before it valid.
  CHECK_GT(q.size(), batchDims) << "createGatherND: batch dims " << batchDims
                                << " for indices of rank " << q.size();
  // K is the length of an index tuple, and each tuple replaces K dimensions of the data. Data of
  // {4, 5, 6, 7} with indices of {4, 3, 2} and batchDims 1 has K = 2: batch {4}, then {3} from the
  // indices, then {7} left of the data, giving {4, 3, 7}.
  const uint64_t K = q.back();
  CHECK_LE(batchDims + K, d.size())
      << "createGatherND: index tuples of " << K << " after " << batchDims
      << " batch dims for data of rank " << d.size();
  ShapeVector dims(d.begin(), d.begin() + batchDims);
  dims.append(q.begin() + batchDims, q.end() - 1);
  dims.append(d.begin() + batchDims + K, d.end());
  return addNode(new GatherNDNode(
      name, getParent()->uniqueTypeWithNewShape(data.getType(), dims), data,
      indices, batchDims));
}

// One element is picked per index, so the result has the shape of the indices and the element type
// of the data. The dim argument does not influence the shape.
GatherElementsNode *Function::createGatherElements(llvm::StringRef name,
                                                   NodeValue data,
                                                   NodeValue indices,
                                                   unsigned dim) {
  return addNode(new GatherElementsNode(
      name, getParent()->uniqueTypeWithNewShape(data.getType(), indices.dims()),
      data, indices, dim));
}

GatherRangesNode *Function::createGatherRanges(llvm::StringRef name,
                                               NodeValue data, NodeValue ranges,
                                               unsigned maxOutputSize) {
  // How many elements the ranges select is known only when the graph runs, while types are fixed
  // when it is built, so the caller supplies an upper bound. The second result holds one length
  // per entry of the first ranges dimension, in the element type of the ranges.
  TypeRef outTy =
      getParent()->uniqueTypeWithNewShape(data.getType(), {maxOutputSize});
  TypeRef lengthsTy = getParent()->uniqueTypeWithNewShape(
      ranges.getType(), {dimAt(ranges, 0, "createGatherRanges", "ranges")});
  return addNode(new GatherRangesNode(name, outTy, lengthsTy, data, ranges));
}

ScatterDataNode *Function::createScatterData(llvm::StringRef name,
                                             NodeValue data, NodeValue indices,
                                             NodeValue slices,
                                             bool cumulative) {
  return addNode(new ScatterDataNode(name, data, indices, slices, cumulative));
}

BatchOneHotNode *Function::createBatchOneHot(llvm::StringRef name,
                                             NodeValue data, NodeValue lengths,
                                             NodeValue values) {
  const char *builder = "createBatchOneHot";
  // Rows come from the data and columns from the number of values: data of {8, 3} with 10 values
  // gives {8, 10}. The lengths do not enter the shape.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      data.getType(),
      {dimAt(data, 0, builder, "data"), dimAt(values, 0, builder, "values")});
  return addNode(new BatchOneHotNode(name, ty, data, lengths, values));
}

SpaceToDepthNode *Function::createSpaceToDepth(llvm::StringRef name,
                                               NodeValue input,
                                               unsigned blockSize) {
  const char *builder = "createSpaceToDepth";
  llvm::ArrayRef<dim_t> d = input.dims();
  CHECK_EQ(d.size(), 4u) << builder << ": the input must be 4-D NHWC";
  CHECK_GT(blockSize, 0u) << builder << ": block size 0";
  // The block size is widened so that the divisions and products run in 64 bits. Height and width
  // shrink by b while channels grow by b * b: {1, 4, 6, 3} with a block of 2 becomes {1, 2, 3,
  // 12}.
  const uint64_t b = blockSize;
  dim_t C = toDim(mulDims(mulDims(d[3], b, builder), b, builder), builder,
                  "channels");
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      input.getType(), {d[0], dim_t(d[1] / b), dim_t(d[2] / b), C});
  return addNode(new SpaceToDepthNode(name, ty, input, blockSize));
}

ReshapeNode *Function::createDepthToSpace(llvm::StringRef name, NodeValue input,
                                          unsigned blockSize, bool isCRD) {
  const char *builder = "createDepthToSpace";
  llvm::ArrayRef<dim_t> d = input.dims();
  CHECK_EQ(d.size(), 4u) << builder << ": the input must be 4-D NHWC";
  CHECK_GT(blockSize, 0u) << builder << ": block size 0";
  // Composed of a reshape, a transpose and a second reshape, with the last one returned. With a
  // block of 2, {1, 2, 3, 8} becomes {1, 4, 6, 2}: the 8 channels split into 2 * 2 positions of 2
  // channels each.
  const dim_t N = d[0], H = d[1], W = d[2], C = d[3], b = blockSize;
  const uint64_t block = mulDims(b, b, builder);
  // The block product is at least 1 because a block size of 0 was refused above. A remainder is
  // refused since the first reshape must keep the number of elements.
  CHECK_EQ(C % block, 0u) << builder << ": " << C
                          << " channels are not a multiple of " << block;
  const dim_t outC = dim_t(C / block);
  const dim_t outH = toDim(mulDims(H, b, builder), builder, "height");
  const dim_t outW = toDim(mulDims(W, b, builder), builder, "width");

  // The two modes differ in how the channels are split: with isCRD the output channel varies
  // slowest, otherwise fastest. For block 2 and 2 output channels, output channel 0 at block row
  // 0, column 1 comes from input channel 1 with isCRD and from channel 2 without.
  std::vector<dim_t> inDims = isCRD ? std::vector<dim_t>{N, H, W, outC, b, b}
                                    : std::vector<dim_t>{N, H, W, b, b, outC};
  // Both permutations arrive at {N, H, b, W, b, outC}, with each block dimension directly behind
  // the spatial one it extends. Only then does the final reshape merge H with b and W with b
  // correctly, so inDims and shuffle have to be changed as a pair.
  std::vector<unsigned> shuffle = isCRD
                                      ? std::vector<unsigned>{0, 1, 4, 2, 5, 3}
                                      : std::vector<unsigned>{0, 1, 3, 2, 4, 5};
  ReshapeNode *in =
      createReshape((name + "_reshape_in").str(), input, inDims, "*");
  TransposeNode *tr =
      createTranspose((name + "_transpose").str(), in, shuffle, "*");
  return createReshape((name + "_reshape_out").str(), tr, {N, outH, outW, outC},
                       "*");
}

ResizeNearestNode *Function::createResizeNearest(llvm::StringRef name,
                                                 NodeValue input,
                                                 llvm::ArrayRef<float> scale) {
  // The node stores the caller's scale next to the rounded shape. A dimension of 5 scaled by 1.5
  // has a result of 7 and keeps the scale 1.5, whereas asking for 7 through the overload below
  // records 1.4.
  ShapeVector dims = resizeDims(input, scale, "createResizeNearest");
  TypeRef ty = getParent()->uniqueTypeWithNewShape(input.getType(), dims);
  return addNode(new ResizeNearestNode(name, ty, input, scale.vec()));
}

ResizeNearestNode *Function::createResizeNearest(llvm::StringRef name,
                                                 NodeValue input,
                                                 TypeRef outTy) {
  return addNode(new ResizeNearestNode(
      name, outTy, input, resizeScales(input, outTy, "createResizeNearest")));
}

ResizeBilinearNode *
Function::createResizeBilinear(llvm::StringRef name, NodeValue input,
                               llvm::ArrayRef<float> scale) {
  ShapeVector dims = resizeDims(input, scale, "createResizeBilinear");
  TypeRef ty = getParent()->uniqueTypeWithNewShape(input.getType(), dims);
  return addNode(new ResizeBilinearNode(name, ty, input, scale.vec()));
}

ResizeBilinearNode *Function::createResizeBilinear(llvm::StringRef name,
                                                   NodeValue input,
                                                   TypeRef outTy) {
  // Both forms end in the same node, which holds a result type and a scale per dimension. Here the
  // scales are derived from the type, so the given shape is met exactly.
  return addNode(new ResizeBilinearNode(
      name, outTy, input, resizeScales(input, outTy, "createResizeBilinear")));
}

//===----------------------------------------------------------------------===//
// Sparse lengths, embeddings and sparse utilities
//===----------------------------------------------------------------------===//

LengthsSumNode *Function::createLengthsSum(llvm::StringRef name, NodeValue data,
                                           NodeValue lengths) {
  const char *builder = "createLengthsSum";
  // One result row per entry of the lengths: their count sets the shape, their values do not. The
  // same rule gives the types of the two sparse variants below, where indices and weights leave
  // the shape alone.
  TypeRef ty = withRows(getParent(), data,
                        dimAt(lengths, 0, builder, "lengths"), builder);
  return addNode(new LengthsSumNode(name, ty, data, lengths));
}

SparseLengthsSumNode *
Function::createSparseLengthsSum(llvm::StringRef name, NodeValue data,
                                 NodeValue indices, NodeValue lengths,
                                 LengthsMode lengthsMode, float avgLength) {
  const char *builder = "createSparseLengthsSum";
  TypeRef ty = withRows(getParent(), data,
                        dimAt(lengths, 0, builder, "lengths"), builder);
  return addNode(new SparseLengthsSumNode(name, ty, data, indices, lengths,
                                          lengthsMode, avgLength));
}

SparseLengthsWeightedSumNode *Function::createSparseLengthsWeightedSum(
    llvm::StringRef name, NodeValue data, NodeValue weights, NodeValue indices,
    NodeValue lengths, LengthsMode lengthsMode, float avgLength) {
  const char *builder = "createSparseLengthsWeightedSum";
  TypeRef ty = withRows(getParent(), data,
                        dimAt(lengths, 0, builder, "lengths"), builder);
  return createSparseLengthsWeightedSum(name, ty, data, weights, indices,
                                        lengths, lengthsMode, avgLength);
}

// For callers that need a result type other than the one derived from the data. outTy is used as
// given, without being compared with the operands.
SparseLengthsWeightedSumNode *Function::createSparseLengthsWeightedSum(
    llvm::StringRef name, TypeRef outTy, NodeValue data, NodeValue weights,
    NodeValue indices, NodeValue lengths, LengthsMode lengthsMode,
    float avgLength) {
  return addNode(new SparseLengthsWeightedSumNode(
      name, outTy, data, weights, indices, lengths, lengthsMode, avgLength));
}

EmbeddingNode *Function::createEmbedding(llvm::StringRef name,
                                         NodeValue weights, NodeValue indices,
                                         int32_t padIdx, bool scale,
                                         bool sparse) {
  // Every index is replaced by a row of the weights, so the row length is appended to the shape of
  // the indices: indices of {2, 3} into weights of {100, 16} give {2, 3, 16}.
  ShapeVector dims(indices.dims().begin(), indices.dims().end());
  dims.push_back(dimAt(weights, 1, "createEmbedding", "weights"));
  TypeRef ty = getParent()->uniqueTypeWithNewShape(weights.getType(), dims);
  return addNode(new EmbeddingNode(name, ty, weights, indices, int64_t(padIdx),
                                   scale, sparse));
}

EmbeddingBagNode *
Function::createEmbeddingBag(llvm::StringRef name, NodeValue data,
                             NodeValue weights, NodeValue indices,
                             NodeValue offsets, bool hasEndOffset,
                             LengthsMode lengthsMode, float avgLength) {
  const char *builder = "createEmbeddingBag";
  // With hasEndOffset the last offset marks the end of the last bag and starts none, so 5 offsets
  // mean 4 bags; otherwise each offset starts a bag and 5 mean 5. An empty offsets operand is
  // refused only in the first case, where an end offset is required.
  dim_t bags = dimMinus(offsets, 0, hasEndOffset ? 1 : 0, builder, "offsets");
  TypeRef ty = withRows(getParent(), data, bags, builder);
  return addNode(new EmbeddingBagNode(name, ty, data, weights, indices, offsets,
                                      hasEndOffset, lengthsMode, avgLength));
}

LengthsToRangesNode *Function::createLengthsToRanges(llvm::StringRef name,
                                                     NodeValue lengths) {
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      lengths.getType(),
      {dimAt(lengths, 0, "createLengthsToRanges", "lengths"), 2});
  return addNode(new LengthsToRangesNode(name, ty, lengths));
}

LengthsRangeFillNode *Function::createLengthsRangeFill(llvm::StringRef name,
                                                       NodeValue lengths,
                                                       unsigned maxOutputSize) {
  // The sum of the lengths is not known when the graph is built, so the caller fixes the size of
  // the result. The element type is that of the lengths.
  TypeRef ty =
      getParent()->uniqueTypeWithNewShape(lengths.getType(), {maxOutputSize});
  return addNode(new LengthsRangeFillNode(name, ty, lengths));
}

GaussianFillNode *Function::createGaussianFill(llvm::StringRef name,
                                               NodeValue input, float mean,
                                               float scale, float seed) {
  // The result is float16 whatever the element kind of the input, whose shape it takes over.
  TypeRef ty = getParent()->uniqueType(ElemKind::Float16Ty, input.dims());
  return addNode(new GaussianFillNode(name, ty, input, mean, scale, seed));
}

BatchSparseToDenseNode *
Function::createBatchSparseToDense(llvm::StringRef name, NodeValue lengths,
                                   NodeValue indices, NodeValue values,
                                   float defaultValue, unsigned denseLastDim) {
  // The result has one row per entry of the lengths and denseLastDim columns, in the element type
  // of the values. The indices do not influence the shape, so denseLastDim has to be chosen with
  // their range in mind.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      values.getType(),
      {dimAt(lengths, 0, "createBatchSparseToDense", "lengths"), denseLastDim});
  return addNode(new BatchSparseToDenseNode(name, ty, lengths, indices, values,
                                            defaultValue, denseLastDim));
}

FillExamplesWithIndicatorNode *
Function::createFillExamplesWithIndicator(llvm::StringRef name, NodeValue data,
                                          NodeValue indicator) {
  const char *builder = "createFillExamplesWithIndicator";
  // The row count is that of the indicator, not that of the data: data of {3, 4} with an indicator
  // of 5 entries gives {5, 4}.
  TypeRef ty = withRows(getParent(), data,
                        dimAt(indicator, 0, builder, "indicator"), builder);
  return addNode(new FillExamplesWithIndicatorNode(name, ty, data, indicator));
}

SparseToDenseMaskNode *Function::createSparseToDenseMask(
    llvm::StringRef name, NodeValue indices, NodeValue values,
    NodeValue defaultValue, NodeValue lengths, llvm::ArrayRef<dim_t> mask) {
  // The shape is assembled from an optional batch dimension, the mask size and the shape of one
  // default value. Lengths of {2}, a mask of 3 ids and a default of {4} give {2, 3, 4}; lengths of
  // rank 0 stand for a single example and give {3, 4}.
  ShapeVector dims;
  if (!lengths.dims().empty()) {
    dims.push_back(lengths.dims()[0]);
  }
  dims.push_back(toDim(mask.size(), "createSparseToDenseMask", "mask size"));
  dims.append(defaultValue.dims().begin(), defaultValue.dims().end());
  TypeRef ty = getParent()->uniqueTypeWithNewShape(values.getType(), dims);
  return addNode(new SparseToDenseMaskNode(name, ty, indices, values,
                                           defaultValue, lengths, mask.vec()));
}

SparseLabelSplitNode *Function::createSparseLabelSplit(llvm::StringRef name,
                                                       NodeValue lengths,
                                                       NodeValue indices,
                                                       NodeValue values,
                                                       unsigned numLabels) {
  const char *builder = "createSparseLabelSplit";
  // The label count divides the number of indices below, so 0 has to be refused first.
  CHECK_GT(numLabels, 0u) << builder << ": no labels";
  const dim_t count = dimAt(indices, 0, builder, "indices");
  // The entries are shared out evenly among the labels: 12 indices and 3 labels give two results
  // of {3, 4}, the values and the example ids. The third result maps each original entry, so it
  // has all 12.
  const dim_t perLabel = count / numLabels;
  Module *M = getParent();
  TypeRef labelValuesTy =
      M->uniqueTypeWithNewShape(values.getType(), {numLabels, perLabel});
  TypeRef exampleIdsTy =
      M->uniqueType(ElemKind::Int32ITy, {numLabels, perLabel});
  TypeRef gradientOffsetMapTy = M->uniqueType(ElemKind::Int32ITy, {count});
  return addNode(new SparseLabelSplitNode(name, labelValuesTy, exampleIdsTy,
                                          gradientOffsetMapTy, lengths, indices,
                                          values, numLabels));
}

BatchedUnaryEmbeddingsBagsNode *Function::createBatchedUnaryEmbeddingsBags(
    llvm::StringRef name, NodeValue weights, NodeValue tableOffsets,
    NodeValue indices, NodeValue offsets) {
  const char *builder = "createBatchedUnaryEmbeddingsBags";
  // Starts from the weights' shape and replaces two dimensions, hence the required rank of 3.
  // Weights of {2, 100, 1} with 4 table offsets and 13 offsets give 3 tables and 12 / 3 = 4 bags
  // each, so the result is {2, 4, 3}. Any further dimensions are kept.
  ShapeVector dims(weights.dims().begin(), weights.dims().end());
  CHECK_GE(dims.size(), 3u) << builder << ": the weights have rank "
                            << dims.size() << ", not 3 or more";
  const dim_t tables = dimMinus(tableOffsets, 0, 1, builder, "table offsets");
  CHECK_GT(tables, 0u) << builder << ": the table offsets name no table";
  dims[1] = dimMinus(offsets, 0, 1, builder, "offsets") / tables;
  dims[2] = tables;
  TypeRef ty = getParent()->uniqueTypeWithNewShape(weights.getType(), dims);
  // The node takes offsets before indices, the reverse of this builder's own parameter order. Both
  // are plain NodeValues, so the compiler would not notice a swap.
  return addNode(new BatchedUnaryEmbeddingsBagsNode(
      name, ty, weights, tableOffsets, offsets, indices));
}

IntNBitSplitEmbeddingBagsNode *Function::createIntNBitSplitEmbeddingBags(
    llvm::StringRef name, NodeValue devWeights, NodeValue uvmWeights,
    NodeValue weightsPlacements, NodeValue weightsOffsets, NodeValue weightsTys,
    NodeValue dimOffsets, int64_t totalDims, NodeValue indices,
    NodeValue offsets, SplitEmbeddingPoolingMode poolingMode,
    SplitEmbeddingSparseType outputDType) {
  // The shape depends on the two offset operands and totalDims alone; weights, placements and
  // indices are handed to the node unread. The weighted variant below shares this helper, so both
  // give the same type for the same offsets.
  TypeRef ty =
      splitEmbeddingBagsType(getParent(), dimOffsets, offsets, totalDims,
                             outputDType, "createIntNBitSplitEmbeddingBags");
  return addNode(new IntNBitSplitEmbeddingBagsNode(
      name, ty, devWeights, uvmWeights, weightsPlacements, weightsOffsets,
      weightsTys, dimOffsets, indices, offsets, totalDims, poolingMode,
      outputDType));
}

IntNBitSplitEmbeddingWeightedBagsNode *
Function::createIntNBitSplitEmbeddingWeightedBags(
    llvm::StringRef name, NodeValue devWeights, NodeValue uvmWeights,
    NodeValue weightsPlacements, NodeValue weightsOffsets, NodeValue weightsTys,
    NodeValue dimOffsets, int64_t totalDims, NodeValue indices,
    NodeValue offsets, SplitEmbeddingPoolingMode poolingMode,
    SplitEmbeddingSparseType outputDType, NodeValue indiceWeights) {
  TypeRef ty = splitEmbeddingBagsType(
      getParent(), dimOffsets, offsets, totalDims, outputDType,
      "createIntNBitSplitEmbeddingWeightedBags");
  // The per-index weights come last among this builder's parameters but directly after the offsets
  // in the node, ahead of totalDims.
  return addNode(new IntNBitSplitEmbeddingWeightedBagsNode(
      name, ty, devWeights, uvmWeights, weightsPlacements, weightsOffsets,
      weightsTys, dimOffsets, indices, offsets, indiceWeights, totalDims,
      poolingMode, outputDType));
}

//===----------------------------------------------------------------------===//
// Row-wise and fused quantized sparse lengths
//===----------------------------------------------------------------------===//

RowwiseQuantizedSparseLengthsWeightedSumNode *
Function::createRowwiseQuantizedSparseLengthsWeightedSum(
    llvm::StringRef name, Storage *data, NodeValue scales, NodeValue offsets,
    NodeValue weights, NodeValue indices, NodeValue lengths, ElemKind precision,
    bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength) {
  const char *builder = "createRowwiseQuantizedSparseLengthsWeightedSum";
  // Only dimension 0 changes, because this table holds no scale or offset inside its rows: data of
  // {100, 16} and 5 lengths give {5, 16}. The element kind is precision and not the quantized kind
  // of the table, since the sums are real values.
  ShapeVector dims(data->getOutput().dims().begin(),
                   data->getOutput().dims().end());
  CHECK(!dims.empty()) << builder << ": the data has rank 0";
  dims[0] = dimAt(lengths, 0, builder, "lengths");
  TypeRef ty = getParent()->uniqueType(precision, dims);
  return addNode(new RowwiseQuantizedSparseLengthsWeightedSumNode(
      name, ty, data->getOutput(), scales, offsets, weights, indices, lengths,
      useFP16Accumulation, lengthsMode, avgLength));
}

RowwiseQuantizedSparseLengthsWeightedSumNode *
Function::createRowwiseQuantizedSparseLengthsSum(
    llvm::StringRef name, Storage *data, NodeValue scales, NodeValue offsets,
    NodeValue indices, NodeValue lengths, ElemKind precision,
    bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength) {
  // There is no separate unweighted node for this form. The sum is built as a weighted one whose
  // weights are all 1, one per index, in the same precision as the result.
  TypeRef onesTy = getParent()->uniqueType(
      precision,
      {dimAt(indices, 0, "createRowwiseQuantizedSparseLengthsSum", "indices")});
  SplatNode *ones = createSplat((name + ".ones").str(), onesTy, 1.0f);
  return createRowwiseQuantizedSparseLengthsWeightedSum(
      name, data, scales, offsets, ones, indices, lengths, precision,
      useFP16Accumulation, lengthsMode, avgLength);
}

RowwiseQuantizedSparseLengthsWeightedSumNode *
Function::createRowwiseQuantizedSparseLengthsWeightedSum(
    llvm::StringRef name, const Tensor &data, NodeValue weights,
    NodeValue indices, NodeValue lengths, quantization::Schema,
    ElemKind precision, bool useFP16Accumulation, LengthsMode lengthsMode,
    float avgLength) {
  // The ui8 row-wise quantization takes no schema.
  return quantizeDataAndCreateRowwiseQuantizedSparseLengthsWeightedSum(
      this, name, data, weights, indices, lengths, precision,
      useFP16Accumulation, lengthsMode, avgLength);
}

RowwiseQuantizedSparseLengthsWeightedSumNode *
Function::createRowwiseQuantizedSparseLengthsSum(
    llvm::StringRef name, const Tensor &data, NodeValue indices,
    NodeValue lengths, quantization::Schema, ElemKind precision,
    bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength) {
  // The weights of 1 are built as in the overload for stored tables, but the float table must
  // still be quantized, so the work goes to the helper that creates the three Constants.
  TypeRef onesTy = getParent()->uniqueType(
      precision,
      {dimAt(indices, 0, "createRowwiseQuantizedSparseLengthsSum", "indices")});
  SplatNode *ones = createSplat((name + ".ones").str(), onesTy, 1.0f);
  return quantizeDataAndCreateRowwiseQuantizedSparseLengthsWeightedSum(
      this, name, data, ones, indices, lengths, precision, useFP16Accumulation,
      lengthsMode, avgLength);
}

FusedRowwiseQuantizedSparseLengthsWeightedSumNode *
Function::createFusedRowwiseQuantizedSparseLengthsWeightedSum(
    llvm::StringRef name, NodeValue data, NodeValue weights, NodeValue indices,
    NodeValue lengths, bool useFP16Accumulation, LengthsMode lengthsMode,
    float avgLength) {
  // The false here means that no float16 result is requested; it becomes float16 only when the
  // table has float16 scales. useFP16Accumulation is passed to the node and has no effect on the
  // result type.
  TypeRef ty = getOutputTypeOfFusedRowwiseQuantizedSLS(this, data,
                                                       lengths.dims(), false);
  return addNode(new FusedRowwiseQuantizedSparseLengthsWeightedSumNode(
      name, ty, data, weights, indices, lengths, useFP16Accumulation,
      lengthsMode, avgLength));
}

// In contrast to the non-fused form, the unweighted sum has a node of its own, so no weights of 1
// are created.
FusedRowwiseQuantizedSparseLengthsSumNode *
Function::createFusedRowwiseQuantizedSparseLengthsSum(
    llvm::StringRef name, Storage *data, NodeValue indices, NodeValue lengths,
    bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength) {
  TypeRef ty = getOutputTypeOfFusedRowwiseQuantizedSLS(this, data->getOutput(),
                                                       lengths.dims(), false);
  return addNode(new FusedRowwiseQuantizedSparseLengthsSumNode(
      name, ty, data->getOutput(), indices, lengths, useFP16Accumulation,
      lengthsMode, avgLength));
}

FusedRowwiseQuantizedSparseLengthsWeightedSumNode *
Function::createFusedRowwiseQuantizedSparseLengthsWeightedSum(
    llvm::StringRef name, const Tensor &data, NodeValue weights,
    NodeValue indices, NodeValue lengths, ElemKind fusedKind,
    bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength) {
  // Quantizes the table first and then continues with the overload for stored tables, so both
  // paths derive the result type from the fused Constant in the same way.
  Constant *C = quantizeDataForFusedRowwiseQuantizedSparseLengthsWeightedSum(
      this, name, data, fusedKind);
  // The cause is already recorded on the function, so null is passed on without recording it
  // again. Callers of this overload have to expect a null node.
  if (!C) {
    return nullptr;
  }
  return createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      name, C->getOutput(), weights, indices, lengths, useFP16Accumulation,
      lengthsMode, avgLength);
}

FusedRowwiseQuantizedSparseLengthsSumNode *
Function::createFusedRowwiseQuantizedSparseLengthsSum(
    llvm::StringRef name, const Tensor &data, NodeValue indices,
    NodeValue lengths, ElemKind fusedKind, bool useFP16Accumulation,
    LengthsMode lengthsMode, float avgLength) {
  Constant *C = quantizeDataForFusedRowwiseQuantizedSparseLengthsWeightedSum(
      this, name, data, fusedKind);
  if (!C) {
    return nullptr;
  }
  // Passing the Constant itself and not its output selects the overload that takes a Storage
  // pointer.
  return createFusedRowwiseQuantizedSparseLengthsSum(
      name, C, indices, lengths, useFP16Accumulation, lengthsMode, avgLength);
}

EmbeddingBagByteRowwiseOffsetsNode *
Function::createEmbeddingBagByteRowwiseOffsets(
    llvm::StringRef name, NodeValue data, NodeValue weights, NodeValue indices,
    NodeValue offsets, bool useFP16Accumulation, bool hasEndOffset,
    LengthsMode lengthsMode, float avgLength, bool useFP16Result) {
  // Bags are counted as in createEmbeddingBag: the end offset, if present, starts no bag. With 5
  // offsets including an end offset, a UInt8FusedQTy table of {100, 24} gives {4, 16}.
  dim_t bags = dimMinus(offsets, 0, hasEndOffset ? 1 : 0,
                        "createEmbeddingBagByteRowwiseOffsets", "offsets");
  TypeRef ty = getOutputTypeOfFusedRowwiseQuantizedSLS(this, data, {bags},
                                                       useFP16Result);
  return addNode(new EmbeddingBagByteRowwiseOffsetsNode(
      name, ty, data, weights, indices, offsets, useFP16Accumulation,
      hasEndOffset, lengthsMode, avgLength));
}

EmbeddingBagByteRowwiseOffsetsNode *
Function::createEmbeddingBagByteRowwiseOffsets(
    llvm::StringRef name, const Tensor &data, NodeValue weights,
    NodeValue indices, NodeValue offsets, ElemKind fusedKind,
    bool useFP16Accumulation, bool hasEndOffset, LengthsMode lengthsMode,
    float avgLength, bool useFP16Result) {
  // The float table is quantized with the helper shared by the fused sparse-lengths builders,
  // under the same rule that null means a failure already recorded. useFP16Result does not affect
  // the stored table, only the type of the sums.
  Constant *C = quantizeDataForFusedRowwiseQuantizedSparseLengthsWeightedSum(
      this, name, data, fusedKind);
  if (!C) {
    return nullptr;
  }
  return createEmbeddingBagByteRowwiseOffsets(
      name, C->getOutput(), weights, indices, offsets, useFP16Accumulation,
      hasEndOffset, lengthsMode, avgLength, useFP16Result);
}

//===----------------------------------------------------------------------===//
// Quantization, conversion and lookup tables
//===----------------------------------------------------------------------===//

QuantizationProfileNode *
Function::createQuantizationProfile(PlaceholderBindings &bindings,
                                    llvm::StringRef name, NodeValue input,
                                    dim_t numHistogramBins) {
  Module *M = getParent();
  // The histogram and the range are placeholders bound to tensors, so that what the node gathers
  // can be read from the bindings afterwards. Neither is trainable, and the counts start at zero.
  auto histogram =
      createBoundPlaceholder(M, bindings, ElemKind::FloatTy, {numHistogramBins},
                             "histogram_" + name.str(), false);
  histogram.second->zero(false);
  auto info = createBoundPlaceholder(M, bindings, ElemKind::FloatTy, {2},
                                     "CI_" + name.str(), false);
  // Running minimum and maximum: the first observed value replaces both.
  auto infoH = bindings.get(info.first)->getHandle<float>();
  // The minimum starts at the largest float and the maximum at the lowest, so any finite first
  // value is accepted as both. lowest() is needed here because min() is the smallest positive
  // float, which would hide a range that is entirely negative.
  infoH.raw(0) = std::numeric_limits<float>::max();
  infoH.raw(1) = std::numeric_limits<float>::lowest();
  // The name and result number of the profiled value are stored in the node, which lets the
  // collected figures be traced back to it by name.
  return addNode(new QuantizationProfileNode(
      "QI_" + name.str(), input, histogram.first, info.first,
      input.getNode()->getName().str(), input.getResNo()));
}

IntLookupTableNode *
Function::createIntLookupTable(llvm::StringRef name, NodeValue input,
                               std::function<float(float)> func,
                               TypeRef outTy) {
  // The function is evaluated for the possible input codes while the graph is built, so running
  // the node needs no floating-point function. An 8-bit input has 256 codes and a 16-bit one
  // 65536.
  TypeRef inTy = input.getType();
  // The table has one entry per input value: 2^32 for a 32-bit input.
  CHECK_LE(inTy->getElementSize(), 2u)
      << "createIntLookupTable: a table over the "
      << inTy->getElementName().str() << " input would need 2^"
      << 8 * inTy->getElementSize()
      << " entries; inputs of at most 16 bits are supported";
  // The table holds codes of the result's own kind.
  switch (outTy->getElementType()) {
  // The entry type has to follow the kind of the result, not that of the input: an 8-bit input
  // with an Int16QTy result uses a table of 256 entries of int16_t.
  case ElemKind::Int8QTy:
    return createIntLookupTable<int8_t>(
        name, input, EXIT_ON_ERR(quantization::createMapping<int8_t>(inTy, outTy, func)), outTy);
  case ElemKind::UInt8QTy:
    return createIntLookupTable<uint8_t>(
        name, input, EXIT_ON_ERR(quantization::createMapping<uint8_t>(inTy, outTy, func)), outTy);
  case ElemKind::Int16QTy:
    return createIntLookupTable<int16_t>(
        name, input, EXIT_ON_ERR(quantization::createMapping<int16_t>(inTy, outTy, func)), outTy);
  // Any result kind not listed above, Int32QTy among them, gets a table of 32-bit entries.
  default:
    return createIntLookupTable<int32_t>(
        name, input, EXIT_ON_ERR(quantization::createMapping<int32_t>(inTy, outTy, func)), outTy);
  }
}

template <class T>
IntLookupTableNode *
Function::createIntLookupTable(llvm::StringRef name, NodeValue input,
                               llvm::ArrayRef<T> initValues, TypeRef outTy) {
  // The table carries the scale and offset of the result type, because its entries are already
  // result codes and are not converted again.
  Constant *mapping = getParent()->createConstant(
      mappingKind<T>(),
      {toDim(initValues.size(), "createIntLookupTable", "table size")},
      outTy->getScale(), outTy->getOffset(), "mapping", "*");
  // An empty array may have a null data pointer, which memcpy must not be given even for a size of
  // 0. The entries are copied, so initValues need not outlive this call.
  if (!initValues.empty()) {
    std::memcpy(mapping->getPayloadMutable().getUnsafePtr(), initValues.data(),
                initValues.size() * sizeof(T));
  }
  return addNode(new IntLookupTableNode(name, outTy, input, mapping));
}

// The template's body is in a source file, so callers in other source files can link only against
// the types instantiated here. Supporting a further entry type takes both an instantiation and a
// mappingKind specialization.
template IntLookupTableNode *
    Function::createIntLookupTable<int8_t>(llvm::StringRef, NodeValue,
                                           llvm::ArrayRef<int8_t>, TypeRef);
template IntLookupTableNode *
    Function::createIntLookupTable<uint8_t>(llvm::StringRef, NodeValue,
                                            llvm::ArrayRef<uint8_t>, TypeRef);
template IntLookupTableNode *
    Function::createIntLookupTable<int16_t>(llvm::StringRef, NodeValue,
                                            llvm::ArrayRef<int16_t>, TypeRef);
template IntLookupTableNode *
    Function::createIntLookupTable<int32_t>(llvm::StringRef, NodeValue,
                                            llvm::ArrayRef<int32_t>, TypeRef);

IntLookupTableNode *Function::createIntLog(llvm::StringRef name,
                                           NodeValue input, TypeRef outTy) {
  // log(0) is -inf, whose code is the lowest of the result: a finite
  // stand-in for it is a code like any other at a coarse output scale.
  return createIntLookupTable(
      name, input, [](float x) { return float(std::log(double(x))); }, outTy);
}

// Like the other function tables here, this supplies a function on real values and leaves the
// conversion from input codes and to result codes to the mapping step. The range of outTy
// therefore decides how much of the function can be represented.
IntLookupTableNode *Function::createIntExp(llvm::StringRef name,
                                           NodeValue input, TypeRef outTy) {
  return createIntLookupTable(
      name, input, [](float x) { return std::exp(x); }, outTy);
}

IntLookupTableNode *Function::createIntTanh(llvm::StringRef name,
                                            NodeValue input, TypeRef outTy) {
  return createIntLookupTable(
      name, input, [](float x) { return std::tanh(x); }, outTy);
}

// The form holds at both ends of the range: x = 0 gives 0.5, and for x = -100 the exponential
// overflows to infinity, whose reciprocal is 0.
IntLookupTableNode *Function::createIntSigmoid(llvm::StringRef name,
                                               NodeValue input, TypeRef outTy) {
  return createIntLookupTable(
      name, input, [](float x) { return 1.0f / (std::exp(-x) + 1.0f); }, outTy);
}

// Unlike createIntLookupTable, the table and its index are supplied by the caller and no entries
// are computed here. The operator's arguments are copied into a vector held by the node, so the
// caller's array may be temporary.
LookupTableNode *Function::createLookupTable(
    llvm::StringRef name, NodeValue input, LUTOperator lutOperator,
    llvm::ArrayRef<float> lutOperatorArgs, NodeValue table, NodeValue tableIdx,
    TypeRef outTy) {
  return addNode(new LookupTableNode(name, outTy, input, table, tableIdx,
                                     lutOperator, lutOperatorArgs.vec()));
}

QuantizeNode *Function::createQuantize(llvm::StringRef name, NodeValue input,
                                       ElemKind q, float scale,
                                       int32_t offset) {
  // The result has the shape of the input, and one scale and offset apply to the whole tensor.
  TypeRef ty = getParent()->uniqueType(q, input.dims(), scale, offset);
  return createQuantize(name, input, ty);
}

DequantizeNode *Function::createDequantize(llvm::StringRef name,
                                           NodeValue input, ElemKind k) {
  ShapeVector dims(input.dims().begin(), input.dims().end());
  if (isFusedQuantizedElemKind(input.getElementType())) {
    // Every fused row ends in its scale and offset, which are not values.
    CHECK_EQ(dims.size(), 2u) << "createDequantize: a fused input must be 2-D";
    // A UInt8FusedQTy input of {100, 24} dequantizes to {100, 16}. Without this step the bytes of
    // scale and offset would be counted as values. Other inputs keep their shape.
    dims[1] = fusedRowValues(input, "createDequantize");
  }
  return createDequantize(name, input, getParent()->uniqueType(k, dims));
}

DequantizeNode *Function::createDequantize(llvm::StringRef name,
                                           NodeValue input, TypeRef outTy) {
  return addNode(new DequantizeNode(name, outTy, input));
}

// outTy supplies the new scale and offset, and its own copy in this module is used, as in
// createMatMul.
RescaleQuantizedNode *Function::createRescaleQuantized(llvm::StringRef name,
                                                       NodeValue input,
                                                       TypeRef outTy) {
  return addNode(
      new RescaleQuantizedNode(name, getParent()->uniqueType(*outTy), input));
}

ConvertToNode *Function::createConvertTo(llvm::StringRef name, NodeValue input,
                                         TypeRef outTy) {
  return addNode(new ConvertToNode(name, outTy, input));
}

ConvertToNode *Function::createConvertTo(llvm::StringRef name, NodeValue input,
                                         ElemKind k) {
  // Converting by kind alone keeps the shape and sets no scale or offset. A target that needs
  // those has to be passed as a full type.
  return createConvertTo(name, input, getParent()->uniqueType(k, input.dims()));
}

BatchBoxCoxNode *Function::createBatchBoxCox(llvm::StringRef name,
                                             NodeValue data, NodeValue lambda1,
                                             NodeValue lambda2, float epsilon) {
  return addNode(new BatchBoxCoxNode(name, data, lambda1, lambda2, epsilon));
}

CollectRpnProposalsNode *Function::createCollectRpnProposals(
    llvm::StringRef name, NodeValueArrayRef roisIn,
    NodeValueArrayRef roiProbsIn, int64_t rpnMaxLevel, int64_t rpnMinLevel,
    unsigned rpnPostNmsTopN) {
  const char *builder = "createCollectRpnProposals";
  CHECK(!roisIn.empty()) << builder << ": no region values";
  // The number of proposals that remain is not known when the graph is built, so the result always
  // has rpnPostNmsTopN rows. The row length is taken from the first region value, which is why the
  // list must not be empty.
  TypeRef ty = getParent()->uniqueTypeWithNewShape(
      roisIn[0].getType(),
      {rpnPostNmsTopN, dimAt(roisIn[0], 1, builder, "first region value")});
  return addNode(new CollectRpnProposalsNode(
      name, ty, roisIn, roiProbsIn, rpnMaxLevel, rpnMinLevel, rpnPostNmsTopN));
}

Node *Function::createWeightedSum(llvm::StringRef name, NodeValueArrayRef data,
                                  NodeValueArrayRef weights) {
  const char *builder = "createWeightedSum";
  CHECK(!data.empty()) << builder << ": no data values";
  // Surplus weights are accepted and ignored, while too few are refused, since the loop reads one
  // weight for each data value.
  CHECK_GE(weights.size(), data.size())
      << builder << ": " << weights.size() << " weights for " << data.size()
      << " data values";
  // The first data value sets the shape and type for the whole sum: every weight is broadcast to
  // its dimensions, so the other data values have to share them.
  TypeRef ty = data[0].getType();
  // The sum starts from a splat of zeros, so the first term is added by the same code as the rest.
  // Two values build (0 + w0 * d0) + w1 * d1, and the second addition is returned.
  NodeValue sum = createSplat((name + ".splat").str(), ty, 0.0f);
  Node *last = sum.getNode();
  for (size_t i = 0; i < data.size(); ++i) {
    // The index keeps the names of the nodes of each term apart. It is a named string because an
    // llvm::Twine only refers to its operands, which must stay alive until str() has produced the
    // text.
    const std::string idx = std::to_string(i);
    BroadcastNode *weight = createBroadcast((name + ".bcastWeight" + idx).str(),
                                            weights[i], ty->dims(), 0);
    MulNode *mul = createMul((name + ".mul" + idx).str(),
                             weight->getResult().getType(), weight, data[i]);
    AddNode *add = createAdd((name + ".add" + idx).str(),
                             mul->getResult().getType(), mul, sum);
    // Both variables advance together: sum feeds the next addition as a value, while last keeps
    // the node to return. As the data is not empty, the returned node is always an addition and
    // never the splat.
    sum = add;
    last = add;
  }
  return last;
}

} // namespace tarq
