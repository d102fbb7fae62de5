// Caffe2 sparse operators: row-wise quantized sparse lengths sums, the
// scatters by non-zero positions, SparseLabelSplit and LengthsRangeFill.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "Caffe2OperatorSupport.h"

namespace tarq {

using namespace caffe2_operators;

//===----------------------------------------------------------------------===//
// Row-wise quantized sparse lengths sums
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadRowwiseSparseLengthsSum(
    RowwiseSLSOp member, const caffe2::OperatorDef &op, ArgumentMap &dict) {
  // The member is reduced to three flags, and these decide the input layout, the accepted kinds
  // and the node that is built. The fused layouts carry scale and offset inside each table row and
  // return early; the plain layout takes them from an extra constant input and continues after
  // that branch.
  const std::string opName = loadOperatorName(op);
  bool weighted = false, fused8 = false, fused4 = false;
  switch (member) {
  case RowwiseSLSOp::SparseLengthsWeightedSum8BitsRowwise:
    weighted = true;
    break;
  case RowwiseSLSOp::SparseLengthsSum8BitsRowwise:
    break;
  case RowwiseSLSOp::SparseLengthsWeightedSumFused8BitRowwise:
    weighted = fused8 = true;
    break;
  case RowwiseSLSOp::SparseLengthsSumFused8BitRowwise:
    fused8 = true;
    break;
  case RowwiseSLSOp::SparseLengthsWeightedSumFused4BitRowwise:
    weighted = fused4 = true;
    break;
  case RowwiseSLSOp::SparseLengthsSumFused4BitRowwise:
    fused4 = true;
    break;
  }
  // w moves every input after the table by one when there are weights. A weighted plain operator
  // therefore has 3 + 1 + 1 = 5 inputs: table 0, weights 1, indices 2, lengths 3, scales_biases 4.
  // An unweighted fused one has three: table 0, indices 1, lengths 2.
  const int w = weighted ? 1 : 0;
  RETURN_IF_ERR(checkInputs(op, 3 + w + (fused8 || fused4 ? 0 : 1)));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue data, weights, indices, lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  if (weighted) {
    ASSIGN_VALUE_OR_RETURN_ERR(weights, getNodeValueByName(op.input(1)));
  }
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1 + w)));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(2 + w)));
  // The sums are built on a Storage, and the fused branch also changes the type of that Storage,
  // so a table computed by another node cannot be used here.
  auto *storage = llvm::dyn_cast<Storage>(data.getNode());
  RETURN_ERR_IF_NOT(storage, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                    opErrMsg(op, "The table must be a Constant or a "
                                 "Placeholder." +
                                     notFoldedNote(op.input(0))));
  RETURN_ERR_IF_NOT(lengths.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "lengths must be a vector."));
  RETURN_ERR_IF_NOT(indices.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "indices must be a vector."));
  RETURN_ERR_IF_NOT(
      isNonQuantizedIntElemKind(indices.getElementType()) &&
          lengths.getElementType() == ElemKind::Int32ITy &&
          data.dims().size() == 2,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
      opErrMsg(op, "The table must be 2-D, the indices of an index kind and "
                   "the lengths index32."));
  if (weighted) {
    RETURN_ERR_IF_NOT(weights.dims() == indices.dims(),
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, "The weights must hold one value per "
                                   "index."));
  }
  LengthsMode lengthsMode;
  ASSIGN_VALUE_OR_RETURN_ERR(lengthsMode, getLengthsMode(dict));
  float avgLength;
  ASSIGN_VALUE_OR_RETURN_ERR(avgLength, getAvgLength(dict));
  const dim_t rows = data.dims()[0];

  if (fused8 || fused4) {
    // Bytes of each row taken by its scale and offset. The width is compared with it before the
    // subtraction, because dim_t is unsigned and a width of 3 minus 8 would wrap to a huge value.
    // The maxDim / 2 limit leaves room for two 4-bit columns per payload byte: a fused 4-bit row
    // of 20 bytes has 16 payload bytes and so 32 columns.
    const dim_t paramBytes = fused8 ? 8 : 4;
    RETURN_ERR_IF_NOT(data.dims()[1] >= paramBytes &&
                          data.dims()[1] - paramBytes <= maxDim / 2,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                      opErrMsg(op, strFormat("A fused row needs at least %u "
                                             "bytes for its scale and offset.",
                                             paramBytes)));
    if (weighted) {
      RETURN_ERR_IF_NOT(weights.getElementType() == ElemKind::FloatTy ||
                            weights.getElementType() == ElemKind::Float16Ty,
                        ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                        opErrMsg(op, "The weights must be float."));
    }
    const ElemKind fusedKind =
        fused8 ? ElemKind::UInt8FusedQTy : ElemKind::UInt4FusedFP16QTy;
    // The table is retyped in place with its dimensions kept, and this must happen before the sum
    // is created from the Storage. The 0.0 and 0 are not table-wide parameters, since each row
    // brings its own scale and offset. Other users of the same Storage see the new type too.
    RETURN_IF_ERR(setFusedTy(
        storage, module_.uniqueType(fusedKind, storage->getType(0)->dims(),
                                    0.0f, 0)));
    NodeValue sum;
    if (weighted) {
      sum = function_->createFusedRowwiseQuantizedSparseLengthsWeightedSum(
          opName, storage->getOutput(), weights, indices, lengths,
          /* useFP16Accumulation */ false, lengthsMode, avgLength);
    } else {
      sum = function_->createFusedRowwiseQuantizedSparseLengthsSum(
          opName, storage, indices, lengths, /* useFP16Accumulation */ false,
          lengthsMode, avgLength);
    }
    // The 4-bit sum goes through a conversion to FloatTy before it is registered, while the 8-bit
    // sum is registered as it was built.
    if (fused4) {
      sum = function_->createConvertTo(opName, sum, ElemKind::FloatTy);
    }
    return registerOutput(op, sum);
  }

  Constant *scaleBias = getConstantByNameOrNull(op.input(3 + w));
  if (!scaleBias) {
    // An unknown name fails as an unknown name.
    NodeValue v;
    // v is not used afterwards. The macro returns the lookup error when the name is unknown, so
    // getting past this line means the value exists but is not a Constant, which is what the next
    // error reports.
    ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(op.input(3 + w)));
    return MAKE_ERR(ErrorCode::UNKNOWN,
                    opErrMsg(op, "scales_biases must be Constant." +
                                     notFoldedNote(op.input(3 + w))));
  }
  // The rank is checked first because the next two checks read dims()[0] and dims()[1]. The
  // accepted shape is {rows, 2}, one pair per table row.
  RETURN_ERR_IF_NOT(scaleBias->getOutput().dims().size() == 2,
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "scale_bias has to be a matrix."));
  RETURN_ERR_IF_NOT(
      scaleBias->getOutput().dims()[0] == rows, ErrorCode::UNKNOWN,
      opErrMsg(op,
               strFormat("scale_bias must have the same number of rows as "
                         "data, but found scale_bias %d and rows %d ",
                         int(scaleBias->getOutput().dims()[0]), int(rows))));
  RETURN_ERR_IF_NOT(
      scaleBias->getOutput().dims()[1] == 2, ErrorCode::UNKNOWN,
      opErrMsg(op, strFormat("Second dim of scale_bias has to be equal to 2 "
                             "but found %d ",
                             int(scaleBias->getOutput().dims()[1]))));
  // This branch is stricter than the fused one: weights must be FloatTy here, while Float16Ty is
  // also accepted there. For an unweighted member the weights value was never filled in, so
  // !weighted has to be tested before its element type is read.
  RETURN_ERR_IF_NOT(data.getElementType() == ElemKind::UInt8QTy &&
                        scaleBias->getOutput().getElementType() == ElemKind::FloatTy &&
                        (!weighted ||
                         weights.getElementType() == ElemKind::FloatTy),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE,
                    opErrMsg(op, "The table must be ui8, scale_bias and the "
                                 "weights float."));
  const std::string sb = scaleBias->getName().str();
  // Column 0 holds the scales and column 1 the offsets. Slice ends are exclusive, so with 100 rows
  // the scales are [0, 100) x [0, 1) and the offsets [0, 100) x [1, 2). Both slices are named
  // after the constant instead of the operator.
  SliceNode *scaleSlice = function_->createSlice(
      sb + "_scale", scaleBias->getOutput(), {0, 0}, {rows, 1});
  SliceNode *biasSlice = function_->createSlice(
      sb + "_bias", scaleBias->getOutput(), {0, 1}, {rows, 2});
  // Each slice still has the shape {rows, 1}; the reshape drops the second dimension, so that the
  // sums get one scale and one offset per row as vectors.
  NodeValue scales = function_->createReshape(
      scaleSlice->getName().str() + "_1D", scaleSlice, {rows}, "*");
  NodeValue offsets = function_->createReshape(
      biasSlice->getName().str() + "_1D", biasSlice, {rows}, "*");
  NodeValue sum;
  if (weighted) {
    sum = function_->createRowwiseQuantizedSparseLengthsWeightedSum(
        opName, storage, scales, offsets, weights, indices, lengths,
        ElemKind::FloatTy, /* useFP16Accumulation */ false, lengthsMode,
        avgLength);
  } else {
    sum = function_->createRowwiseQuantizedSparseLengthsSum(
        opName, storage, scales, offsets, indices, lengths, ElemKind::FloatTy,
        /* useFP16Accumulation */ false, lengthsMode, avgLength);
  }
  return registerOutput(op, sum);
}

//===----------------------------------------------------------------------===//
// Scatters by non-zero positions
//===----------------------------------------------------------------------===//

namespace {

/// \p nz ("index32" {N, 1}, the result of a NonZero) with every entry from
/// the first negative one on replaced by -1. The positions stay integers
/// throughout, so every row number keeps its value.
NodeValue fixNonZero(Function *F, const std::string &name, NodeValue nz) {
  // A running count of the negative entries marks everything from the first one on. For nz = [1,
  // 3, -1, 0] the negatives are [0, 0, 1, 0], the running count is [0, 0, 1, 1] and after is the
  // same; after * (nz + 1) is [0, 0, 0, 1], and subtracting it gives [1, 3, -1, -1]. If no entry
  // is negative, after is all 0 and the values of nz come back unchanged.
  TypeRef T = nz.getType();
  NodeValue zeroes = F->createSplat(name + ".fixNZ.zeroes", T, 0.0f);
  NodeValue ones = F->createSplat(name + ".fixNZ.ones", T, 1.0f);
  NodeValue isNeg = F->createCmpLT(name + ".fixNZ.isNegBool", nz, zeroes);
  NodeValue isNegInt = F->createConvertTo(name + ".fixNZ.isNegInt", isNeg, T);
  // The sum must include the current entry, so that the first negative entry itself is marked and
  // not just those behind it. It runs along dimension 0, over the N positions.
  NodeValue cumSum = F->createCumSum(name + ".fixNZ.cumSum", isNegInt, 0,
                                     /* exclusive */ false,
                                     /* reverse */ false);
  // The count can exceed 1, as in [0, 1, 2] for nz = [4, -1, -1]. Comparing with zero brings it
  // back to 0 or 1, which the multiplication below relies on.
  NodeValue isAfter =
      F->createCmpGT(name + ".fixNZ.isAfterBoundary", cumSum, zeroes);
  NodeValue after =
      F->createConvertTo(name + ".fixNZ.isAfterInt", isAfter, T);
  // nz - after * (nz + 1): nz where after is 0, -1 where it is 1.
  NodeValue shift = F->createMul(
      name + ".fixNZ.shift", after,
      F->createAdd(name + ".fixNZ.plusOne", nz, ones));
  return F->createSub(name + ".fixNZ.withMinusOnes", nz, shift);
}

/// The positions ("index32" {N, 1}) of the non-zero entries of the integer
/// vector \p control, each entry from the first negative one on -1.
NodeValue nonZeroPositions(Function *F, const std::string &name,
                           NodeValue control) {
  if (control.getElementType() == ElemKind::Int64ITy) {
    control = F->createConvertTo(name + ".int64ToInt32", control,
                                 ElemKind::Int32ITy);
  }
  // The number becomes a truth value by way of float. Rounding a large Int32 value to float cannot
  // turn a non-zero value into zero, so this step loses no entry.
  NodeValue asFloat =
      F->createConvertTo(name + ".intToFloat", control, ElemKind::FloatTy);
  NodeValue asBool =
      F->createConvertTo(name + ".floatToBool", asFloat, ElemKind::BoolTy);
  // For control = [2, 0, 1] the booleans are [true, false, true] and the leading positions are 0
  // and 2. How many positions there are depends on run-time data while the shape stays {N, 1}, so
  // fixNonZero sets the unused tail to -1.
  NodeValue nz = F->createNonZero(name + ".nonzero", asBool);
  return fixNonZero(F, name, nz);
}

bool isIndexKind(ElemKind kind) {
  return kind == ElemKind::Int32ITy || kind == ElemKind::Int64ITy;
}

} // namespace

// Builds a {B, 1} tensor filled with the default and writes value i into the row of the i-th
// non-zero length. With lengths [1, 0, 1], values [5, 7] and default 0.5 the result is [[5],
// [0.5], [7]]. The indices are checked for kind and size, but their contents do not enter the
// graph, because a single output column leaves no column to choose.
Error Caffe2ModelLoader::loadBatchSparseToDense(const caffe2::OperatorDef &op,
                                                ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 3));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue lengths, indices, values;
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNodeValueByName(op.input(2)));
  // Leaving dense_last_dim out is accepted and means the same as 1, since the output below has one
  // column in either case.
  if (const caffe2::Argument *arg = findArg(dict, "dense_last_dim")) {
    int32_t last;
    ASSIGN_VALUE_OR_RETURN_ERR(last, loadIntValue(arg));
    RETURN_ERR_IF_NOT(last == 1, ErrorCode::UNKNOWN,
                      opErrMsg(op, "Only output second dimension = 1 "
                                   "supported"));
  }
  RETURN_ERR_IF_NOT(isIndexKind(lengths.getElementType()), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Lengths should be of int32 or int64 type."));
  RETURN_ERR_IF_NOT(lengths.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "Lengths should be 1D tensor."));
  RETURN_ERR_IF_NOT(isIndexKind(indices.getElementType()), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indices should be of int32 or int64 type."));
  RETURN_ERR_IF_NOT(indices.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indices should be 1D tensor."));
  RETURN_ERR_IF_NOT(values.getElementType() == ElemKind::FloatTy,
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "Values should be of float type."));
  RETURN_ERR_IF_NOT(!values.dims().empty() &&
                        indices.dims()[0] == values.dims()[0],
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "There should be the same number of values "
                                 "as indices."));
  const dim_t B = lengths.dims()[0];
  const dim_t n = indices.dims()[0];
  // values may be {n} or have extra dimensions of size 1, such as {n, 1}, as long as it holds n
  // elements; that makes the later reshape to {n, 1} valid. n <= B is needed because n entries are
  // sliced out of the B positions.
  RETURN_ERR_IF_NOT(
      values.getType()->size() == n && n <= B && B >= 1,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
      opErrMsg(op, "With one output column there is one value per index and "
                   "at most one per row of lengths."));
  float defaultValue;
  ASSIGN_VALUE_OR_RETURN_ERR(defaultValue,
                             getFloatOr(dict, "default_value", 0.0f));

  NodeValue positions = nonZeroPositions(function_, opName, lengths);
  // Keeps the first n positions, which pairs value i with the i-th non-zero row. How many lengths
  // are non-zero is known at run time only, so the loader can compare n with B but not with that
  // count.
  NodeValue rowsOf =
      function_->createSlice(opName + ".indicesSlice", positions, {0, 0},
                             {n, 1});
  NodeValue dense = function_->createSplat(
      opName + ".data", module_.uniqueTypeWithNewShape(values.getType(), {B, 1}),
      defaultValue);
  NodeValue slices =
      function_->createReshape(opName + ".reshape", values, {n, 1}, "*");
  // Caffe2 assigns each value over the default.
  return registerOutput(op, function_->createScatterData(
                                opName + ".scatterData", dense, rowsOf, slices,
                                /* cumulative */ false));
}

// Spreads the r data rows over m output rows, one for each non-zero indicator entry in order, and
// leaves the other rows zero. With indicator [0, 1, 1] and data [[1, 2], [3, 4]] the result is
// [[0, 0], [1, 2], [3, 4]]. The scatter works on two dimensions, so the data is flattened to rows
// first and gets its trailing dimensions back at the end.
Error Caffe2ModelLoader::loadFillExamplesWithIndicator(
    const caffe2::OperatorDef &op, ArgumentMap &) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 2));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue data, indicator;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indicator, getNodeValueByName(op.input(1)));
  RETURN_ERR_IF_NOT(isIndexKind(indicator.getElementType()), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indicator should be of int32 or int64 "
                                 "type."));
  RETURN_ERR_IF_NOT(indicator.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indicator should be 1D tensor."));
  llvm::ArrayRef<dim_t> dims = data.dims();
  RETURN_ERR_IF_NOT(!dims.empty(), ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The data needs at least one dimension."));
  const dim_t r = dims[0];
  const dim_t m = indicator.dims()[0];
  RETURN_ERR_IF_NOT(r <= m, ErrorCode::UNKNOWN,
                    opErrMsg(op, "The number of non-zero elements in the "
                                 "indicator must be at least that of the "
                                 "first dimension of data"));
  // rest is the size of one row: data {2, 3, 4} gives 3 * 4 = 12. It is kept in 64 bits and
  // compared with maxDim first, so that the later casts to dim_t lose nothing.
  uint64_t rest;
  elementCount(dims.drop_front(), rest);
  RETURN_ERR_IF_NOT(rest <= maxDim && r >= 1,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    opErrMsg(op, "The data rows are empty or too long."));
  // dims is a view of the input's shape, so the output shape is built in a copy. Just the first
  // dimension changes, from r to m, and the shape is checked before a node is created.
  ShapeVector outDims(dims.begin(), dims.end());
  outDims[0] = m;
  RETURN_IF_ERR(checkShape(op, data.getElementType(), outDims));

  NodeValue rows =
      function_->createReshape(opName + ".data2D", data, {r, dim_t(rest)}, "*");
  NodeValue positions =
      nonZeroPositions(function_, opName, indicator);
  NodeValue rowsOf =
      function_->createSlice(opName + ".indices", positions, {0, 0}, {r, 1});
  NodeValue zeros = function_->createSplat(
      opName + ".zeros",
      module_.uniqueTypeWithNewShape(data.getType(), {m, dim_t(rest)}), 0.0f);
  // Each position receives one row: writing it equals adding it to zero, and
  // works for every element kind.
  NodeValue scattered = function_->createScatterData(
      opName + ".scatterData", zeros, rowsOf, rows, /* cumulative */ false);
  // Undoes the flattening: with m = 5 and data {2, 3, 4}, the scattered {5, 12} becomes {5, 3, 4}.
  return registerOutput(op, function_->createReshape(opName + ".result",
                                                     scattered, outDims, "*"));
}

//===----------------------------------------------------------------------===//
// SparseLabelSplit and LengthsRangeFill
//===----------------------------------------------------------------------===//

Error Caffe2ModelLoader::loadSparseLabelSplit(const caffe2::OperatorDef &op,
                                              ArgumentMap &dict) {
  // The outputs come in groups: L label-value vectors, then L example-id vectors, then the
  // gradient offset map if keep_gradient_offset_map is set. With num_labels = 2 and the map kept
  // that is 5 outputs: 0 and 1 for values, 2 and 3 for ids, 4 for the map. The output count can
  // therefore be checked only after the arguments are read.
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 3));
  NodeValue lengths, indices, values;
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(0)));
  ASSIGN_VALUE_OR_RETURN_ERR(indices, getNodeValueByName(op.input(1)));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNodeValueByName(op.input(2)));
  const caffe2::Argument *labelsArg = findArg(dict, "num_labels");
  RETURN_ERR_IF_NOT(labelsArg, ErrorCode::UNKNOWN,
                    opErrMsg(op, "num_labels was not provided."));
  int32_t numLabels;
  ASSIGN_VALUE_OR_RETURN_ERR(numLabels, loadIntValue(labelsArg));
  int32_t keepMap;
  ASSIGN_VALUE_OR_RETURN_ERR(keepMap,
                             getIntOr(dict, "keep_gradient_offset_map", 0));
  RETURN_ERR_IF_NOT(lengths.getElementType() == ElemKind::Int32ITy,
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "Lengths should be of int32 type."));
  auto oneOrTwo = [](NodeValue v) {
    return v.dims().size() == 1 || v.dims().size() == 2;
  };
  RETURN_ERR_IF_NOT(oneOrTwo(lengths), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Lengths should be 1D or 2D tensor."));
  RETURN_ERR_IF_NOT(indices.getElementType() == ElemKind::Int64ITy,
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indices should be of int64 type."));
  RETURN_ERR_IF_NOT(oneOrTwo(indices), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indices should be 1D or 2D tensor."));
  RETURN_ERR_IF_NOT(values.getElementType() == ElemKind::FloatTy,
                    ErrorCode::UNKNOWN,
                    opErrMsg(op, "Values should be of float type."));
  RETURN_ERR_IF_NOT(oneOrTwo(values), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Values should be 1D or 2D tensor."));
  RETURN_ERR_IF_NOT(indices.dims() == values.dims(), ErrorCode::UNKNOWN,
                    opErrMsg(op, "Indices and values should have the same "
                                 "shape."));
  const dim_t N = indices.dims()[0];
  // The order of the conditions matters: numLabels >= 1 is established before the cast to an
  // unsigned type and before it is used as a divisor. Divisibility is needed because each label
  // gets the same number of entries, N / L.
  RETURN_ERR_IF_NOT(
      numLabels >= 1 && dim_t(numLabels) <= N && N % dim_t(numLabels) == 0,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
      opErrMsg(op, strFormat("num_labels %d must be positive and divide the "
                             "%u entries.",
                             numLabels, N)));
  const unsigned L = unsigned(numLabels);
  RETURN_IF_ERR(checkOutputs(op, int(2 * L + (keepMap ? 1 : 0))));
  // value points at the local lengths, indices or values, so the loop replaces the variable itself
  // and the split node created after it receives vectors.
  struct Flattened {
    NodeValue *value;
    const char *suffix;
    const char *message;
  };
  for (const Flattened &f :
       {Flattened{&lengths, ".lengths1D", "Second dimension should be 1 in "
                                          "lengths."},
        Flattened{&indices, ".indices1D", "Second dimension should be 1 in "
                                          "indices."},
        Flattened{&values, ".values1D", "Second dimension should be 1 in "
                                        "values."}}) {
    if (f.value->dims().size() == 2) {
      RETURN_ERR_IF_NOT(f.value->dims()[1] == 1, ErrorCode::UNKNOWN,
                        opErrMsg(op, f.message));
      *f.value = function_->createReshape(opName + f.suffix, *f.value,
                                          {f.value->dims()[0]}, "*");
    }
  }
  SparseLabelSplitNode *split = function_->createSparseLabelSplit(
      opName, lengths, indices, values, L);
  std::vector<SliceNode *> labelValues, exampleIds;
  // No part sizes are given, so the L parts are equal; each is reshaped below to a vector of per
  // entries. With N = 6 and L = 2, per is 3.
  function_->createSplit(opName + ".splitLabelValues", split->getLabelValues(),
                         L, 0, {}, labelValues);
  function_->createSplit(opName + ".splitExampleIds", split->getExampleIds(),
                         L, 0, {}, exampleIds);
  const dim_t per = N / L;
  for (unsigned i = 0; i < L; ++i) {
    namedValues_[op.output(int(i))] = function_->createReshape(
        opName + ".reshapeLabelValue", labelValues[i], {per}, "*");
  }
  for (unsigned i = 0; i < L; ++i) {
    namedValues_[op.output(int(L + i))] = function_->createReshape(
        opName + ".reshapeExamplId", exampleIds[i], {per}, "*");
  }
  if (keepMap) {
    namedValues_[op.output(int(2 * L))] = split->getGradientOffsetMap();
  }
  return Error::success();
}

// Replaces each length by the run 0, 1, ..., length - 1 and joins the runs: lengths [2, 3] give
// [0, 1, 0, 1, 2]. The total depends on run-time values, so the model has to state an upper size
// in maxOutputSize.
Error Caffe2ModelLoader::loadLengthsRangeFill(const caffe2::OperatorDef &op,
                                              ArgumentMap &dict) {
  const std::string opName = loadOperatorName(op);
  RETURN_IF_ERR(checkInputs(op, 1));
  RETURN_IF_ERR(checkOutputs(op));
  NodeValue lengths;
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNodeValueByName(op.input(0)));
  RETURN_ERR_IF_NOT(lengths.dims().size() == 1, ErrorCode::UNKNOWN,
                    opErrMsg(op, "lengths must be a 1D vector."));
  const caffe2::Argument *sizeArg = findArg(dict, "maxOutputSize");
  RETURN_ERR_IF_NOT(sizeArg, ErrorCode::UNKNOWN,
                    opErrMsg(op, "Require maxOutputSize when loading "
                                 "LengthsRangeFill."));
  int32_t size;
  ASSIGN_VALUE_OR_RETURN_ERR(size, loadIntValue(sizeArg));
  // A size of at least 1 is ensured before the cast to unsigned, which would turn a negative value
  // into a very large one.
  RETURN_ERR_IF_NOT(size >= 1 && isIndexKind(lengths.getElementType()),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE,
                    opErrMsg(op, "LengthsRangeFill needs a positive "
                                 "maxOutputSize and integer lengths."));
  return registerOutput(op, function_->createLengthsRangeFill(
                                opName, lengths, unsigned(size)));
}

} // namespace tarq
