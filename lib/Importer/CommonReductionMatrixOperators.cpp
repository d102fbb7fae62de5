// The common loaders of reduction, normalization and matrix operators.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

namespace tarq {

//===----------------------------------------------------------------------===//
// Reduction, normalization and matrix operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Expected<std::vector<unsigned>>
CommonOperatorLoader<OpType, AttrType>::constantAxes(const OpType &op,
                                                     const Constant *C,
                                                     int rank) const {
  // Turns a constant tensor into axis numbers in [0, rank), keeping the tensor's order and any
  // duplicates; loadReduceOp sorts the list and rejects repeats afterwards. A tensor with no
  // elements gives an empty list, which the caller treats the same as absent axes.
  const Tensor &T = C->getPayload();
  const ElemKind kind = T.getElementType();
  RETURN_ERR_IF_NOT(
      (kind == ElemKind::Int64ITy || kind == ElemKind::Int32ITy) &&
          T.dims().size() <= 1,
      opErrMsg(op, strFormat("The axes must be a list of integers, not %s.",
                             T.getType().toString().c_str())),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE);
  std::vector<unsigned> axes;
  for (size_t i = 0, e = T.size(); i < e; ++i) {
    // Both element types are widened to 64 bits, so a large Int64 value meets the range check at
    // full width instead of being cut down to a valid-looking axis first.
    const int64_t axis = kind == ElemKind::Int64ITy
                             ? T.getHandle<int64_t>().raw(i)
                             : int64_t(T.getHandle<int32_t>().raw(i));
    RETURN_ERR_IF_NOT(
        axis >= -int64_t(rank) && axis < int64_t(rank),
        opErrMsg(op, strFormat("The axis %ld is outside [%d, %d).",
                               long(axis), -rank, rank)),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    // Negative axes count from the end: with rank 4, -1 becomes 3 and -4 becomes 0. The check
    // above has already refused -5 and 4, so the cast to unsigned cannot see a negative number.
    axes.push_back(unsigned(axis < 0 ? axis + rank : axis));
  }
  return axes;
}

// Builds the reduction in three stages: settle the axes (attribute, then constant input, then the
// default of every axis), emit the reduction node chosen by typeName, and optionally reshape so
// that reduced axes stay as 1. The checks come before the first node is created, so a refused
// operator leaves no reduction behind in the graph.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReduceOp(
    llvm::StringRef typeName, const OpType &op, AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  const int rank = int(in.dims().size());
  std::vector<unsigned> axes;
  if (const AttrType *arg = findAttribute(dict, "axes")) {
    ASSIGN_VALUE_OR_RETURN_ERR(axes, loadAxes<unsigned>(arg, rank));
  }
  if (hasInput(op, 1)) {
    // From opset 13 on the axes may be an input; the graph needs them while
    // it is built.
    const Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(
        C, opErrMsg(op, "ReduceOp axes given as an input must be a constant, "
                        "but '" + op.input(1) + "' is computed." +
                            notFoldedNote(op.input(1))),
        ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
    // The input replaces whatever the attribute supplied rather than adding to it. An empty
    // constant therefore clears the list and leads into the default handling below.
    ASSIGN_VALUE_OR_RETURN_ERR(axes, constantAxes(op, C, rank));
  }
  // No axes, or an empty list, reduce every axis, unless
  // "noop_with_empty_axes" makes the operator an identity.
  if (axes.empty()) {
    int32_t noop = 0;
    if (const AttrType *arg = findAttribute(dict, "noop_with_empty_axes")) {
      ASSIGN_VALUE_OR_RETURN_ERR(noop, loadIntValue(arg));
    }
    if (noop != 0) {
      // The output name is bound to the input value itself, so no node is created and "keepdims"
      // is not consulted.
      return registerValueAsOutput(op, in);
    }
    // For an input of rank 0 this loop adds nothing, and the still empty list is refused further
    // down.
    for (int i = 0; i < rank; ++i) {
      axes.push_back(unsigned(i));
    }
  }
  // Two later steps rely on this order: adjacent_find sees only neighbouring duplicates, and the
  // ReduceSumSquare branch takes axes.back() as the highest axis. For example, a constant {3, -1}
  // on a rank 4 input becomes {3, 3} and is refused here.
  std::sort(axes.begin(), axes.end());
  RETURN_ERR_IF_NOT(std::adjacent_find(axes.begin(), axes.end()) == axes.end(),
                    opErrMsg(op, "ReduceOp Axes values are not unique."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  // Reduced dimensions are kept unless the attribute is present and zero.
  bool keepDims = true;
  if (const AttrType *arg = findAttribute(dict, "keepdims")) {
    int32_t keep;
    ASSIGN_VALUE_OR_RETURN_ERR(keep, loadIntValue(arg));
    keepDims = keep != 0;
  }
  const bool known = typeName == "ReduceMean" || typeName == "ReduceSum" ||
                     typeName == "ReduceSumSquare" ||
                     typeName == "ReduceProd" || typeName == "ReduceMin" ||
                     typeName == "ReduceMax";
  RETURN_ERR_IF_NOT(known, "Unsupported Reduce Op " + typeName.str(),
                    ErrorValue::ErrorCode::UNKNOWN);
  // This can fail only for an input of rank 0, since the default above fills the list for any
  // other rank. It stands after the no-op return, so an identity on such an input is still
  // accepted.
  RETURN_ERR_IF_NOT(!axes.empty(),
                    opErrMsg(op, "ReduceOp of an input without dimensions is "
                                 "not supported."),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);

  Node *N = nullptr;
  if (typeName == "ReduceMean") {
    N = function_->createBatchedReduceMean(name, in, axes);
  } else if (typeName == "ReduceSum") {
    N = function_->createBatchedReduceAdd(name, in, axes);
  } else if (typeName == "ReduceSumSquare") {
    // Each element is squared once: the highest axis sums squares, the
    // others (lower, so their positions hold) sum what it left.
    N = function_->createBatchedReduceSumSquare(name, in, {axes.back()});
    if (axes.size() > 1) {
      N = function_->createBatchedReduceAdd(
          name, N->getNthResult(0),
          llvm::ArrayRef<unsigned>(axes).drop_back());
    }
  } else if (typeName == "ReduceProd") {
    N = function_->createBatchedReduceProd(name, in, axes);
  } else if (typeName == "ReduceMin") {
    N = function_->createBatchedReduceMin(name, in, axes);
  } else {
    // Only ReduceMax can get here, because the check on known has turned away other names. A new
    // reduction needs both an entry in that check and a branch of its own, or it would be built as
    // a maximum.
    N = function_->createBatchedReduceMax(name, in, axes);
  }
  if (keepDims) {
    // The input's dims with a 1 at every reduced axis.
    std::vector<dim_t> dims(in.dims().begin(), in.dims().end());
    // Dims {2, 3, 4} reduced over {0, 2} become {1, 3, 1}, which holds the same three elements as
    // the reduced result, so a reshape is enough to restore the rank.
    for (unsigned axis : axes) {
      dims[axis] = 1;
    }
    N = function_->createReshape(name, N->getNthResult(0), dims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, N));
  return Error::success();
}

// Reads the window and coefficients, validates them, and then wraps the normalization node in a
// pair of transposes when the data is channels-first. The output is bound by hand at the end
// instead of through addNodeAsOutput.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadLRN(const OpType &op,
                                                      AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  int32_t size;
  // Unlike the coefficients below, the window size has no default here.
  ASSIGN_VALUE_OR_RETURN_ERR(size, loadIntValue(findAttribute(dict, "size")));
  // Absent coefficients take the format's defaults.
  using Traits = OperatorRecordTraits<OpType>;
  float alpha = Traits::defaultLRNAlpha, beta = Traits::defaultLRNBeta,
        bias = Traits::defaultLRNBias;
  if (const AttrType *arg = findAttribute(dict, "alpha")) {
    ASSIGN_VALUE_OR_RETURN_ERR(alpha, loadFloatValue(arg));
  }
  if (const AttrType *arg = findAttribute(dict, "beta")) {
    ASSIGN_VALUE_OR_RETURN_ERR(beta, loadFloatValue(arg));
  }
  if (const AttrType *arg = findAttribute(dict, "bias")) {
    ASSIGN_VALUE_OR_RETURN_ERR(bias, loadFloatValue(arg));
  }
  // The permutations used below have four entries, so the rank must be settled before any
  // transpose is created.
  RETURN_ERR_IF_NOT(in.dims().size() == 4,
                    opErrMsg(op, strFormat("LRN: The input must be NCHW, but "
                                           "has %zu dimensions.",
                                           in.dims().size())),
                    ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  // This test has to precede the parity test: in C++ -3 % 2 is -1, so a negative odd size would
  // otherwise be reported as even.
  RETURN_ERR_IF_NOT(
      size >= 1,
      opErrMsg(op, strFormat("LRN: The window size %d is not positive.", size)),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // The node's window reaches the same number of channels to either side;
  // an even window would reach one channel farther on one side than on the
  // other, which it cannot express.
  RETURN_ERR_IF_NOT(
      size % 2 == 1,
      opErrMsg(op, strFormat("LRN: The window size %d is even; only odd "
                             "sizes, centred on the channel, are supported.",
                             size)),
      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  // op.output(0) is read at the end of the method, so a missing output is refused while the graph
  // is still untouched.
  RETURN_ERR_IF_NOT(op.output_size() > 0,
                    opErrMsg(op, "The operator names no output."),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  bool channelsLast;
  ASSIGN_VALUE_OR_RETURN_ERR(channelsLast, hasChannelsLast(op, dict));
  // The node normalizes across the last dimension: a channels-first input
  // goes there and back through transposes.
  NodeValue x = in;
  if (!channelsLast) {
    // Moves the channels to the end: a 1x8x5x6 input becomes 1x5x6x8.
    x = function_->createTranspose(name, in, {0, 2, 3, 1}, "*")->getResult();
  }
  // The node takes the reach to one side, not the full width: size 5 gives 2, which covers 2 + 1 +
  // 2 channels, and size 1 gives 0, the channel alone.
  NodeValue y = function_
                    ->createLocalResponseNormalization(
                        name, x, unsigned(size / 2), alpha, beta, bias)
                    ->getResult();
  if (!channelsLast) {
    // This is the inverse of the first permutation, taking 1x5x6x8 back to 1x8x5x6. The two must
    // be changed together.
    y = function_->createTranspose(name, y, {0, 3, 1, 2}, "*")->getResult();
  }
  namedValues_[op.output(0)] = y;
  return Error::success();
}

// Reports whether the named flag asks for a transpose, without building one. An absent flag and
// any value other than 1 both mean no.
template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::isMatMulTransposed(
    AttributeMap &dict, llvm::StringRef transArgName, NodeValue input) {
  const AttrType *arg = findAttribute(dict, transArgName.str());
  if (!arg) {
    return false;
  }
  int32_t trans;
  ASSIGN_VALUE_OR_RETURN_ERR(trans, loadIntValue(arg));
  if (trans != 1) {
    return false;
  }
  // The rank is checked only when a transpose is requested. matMulOperandDims and transposeLastTwo
  // index the last two dimensions without a check of their own, so they depend on this.
  RETURN_ERR_IF_NOT(input.dims().size() >= 2,
                    "C2 specs say rank of inputs must be >= 2",
                    ErrorValue::ErrorCode::UNKNOWN);
  return true;
}

namespace {

/// \p dims with its last two swapped when \p transposed.
ShapeVector matMulOperandDims(llvm::ArrayRef<dim_t> dims, bool transposed) {
  // Works on a copy of the shape alone, which lets callers check the shapes a transpose would give
  // before they add it to the graph. When transposed is set, dims needs at least two entries.
  ShapeVector out(dims.begin(), dims.end());
  if (transposed) {
    std::swap(out[out.size() - 1], out[out.size() - 2]);
  }
  return out;
}

} // namespace

// Swaps the matrix dimensions and leaves the batch dimensions in place: for rank 4 the permutation
// is {0, 1, 3, 2}. The input must have rank 2 or more, or rank - 2 would wrap around.
template <typename OpType, typename AttrType>
NodeValue
CommonOperatorLoader<OpType, AttrType>::transposeLastTwo(Function *F,
                                                         NodeValue input) {
  const size_t rank = input.dims().size();
  std::vector<unsigned> perm;
  for (size_t i = 0; i + 2 < rank; ++i) {
    perm.push_back(unsigned(i));
  }
  perm.push_back(unsigned(rank - 1));
  perm.push_back(unsigned(rank - 2));
  // The node is named after the input's own node, not after the operator being loaded.
  return F
      ->createTranspose(input.getNode()->getName().str() + ".transpose", input,
                        perm, "*")
      ->getResult();
}

// Tests the flag and transposes in one step, returning the input unchanged when the flag is not
// set. loadMatMul and loadBatchMatMul call the two halves separately because they check shapes in
// between.
template <typename OpType, typename AttrType>
Expected<NodeValue>
CommonOperatorLoader<OpType, AttrType>::handleMatMulTranspose(
    Function *F, AttributeMap &dict, llvm::StringRef transArgName,
    NodeValue input) {
  bool transposed;
  ASSIGN_VALUE_OR_RETURN_ERR(transposed,
                             isMatMulTransposed(dict, transArgName, input));
  return transposed ? transposeLastTwo(F, input) : input;
}

// Multiplies two plain matrices with no broadcasting. The shapes are compared as they will be
// after the transposes, and the transposes are created only once that comparison has passed.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadMatMul(const OpType &op,
                                                         AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getNthInput(op, 1));
  bool transA, transB;
  ASSIGN_VALUE_OR_RETURN_ERR(transA, isMatMulTransposed(dict, "trans_a", lhs));
  ASSIGN_VALUE_OR_RETURN_ERR(transB, isMatMulTransposed(dict, "trans_b", rhs));
  RETURN_ERR_IF_NOT(
      lhs.dims().size() == 2 && rhs.dims().size() == 2,
      opErrMsg(op, strFormat("MatMul: The operands must be matrices, but "
                             "have %zu and %zu dimensions.",
                             lhs.dims().size(), rhs.dims().size())),
      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  const ShapeVector ld = matMulOperandDims(lhs.dims(), transA);
  const ShapeVector rd = matMulOperandDims(rhs.dims(), transB);
  // With trans_a set, a 3x2 left operand counts as 2x3 and fits a 3x4 right operand, giving a 2x4
  // product.
  RETURN_ERR_IF_NOT(ld[1] == rd[0],
                    opErrMsg(op, strFormat("MatMul: The inner dimensions %u "
                                           "and %u differ.",
                                           ld[1], rd[0])),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  if (transA) {
    lhs = transposeLastTwo(function_, lhs);
  }
  if (transB) {
    rhs = transposeLastTwo(function_, rhs);
  }
  RETURN_IF_ERR(addNodeAsOutput(op, function_->createMatMul(name, lhs, rhs)));
  return Error::success();
}

// Handles operands of rank 2 and up whose batch dimensions broadcast against each other. It works
// in two phases: first it computes shapes and a list of steps without touching the graph, then it
// applies transposes, expansions and tiles, flattens the batch to one dimension, multiplies, and
// restores the full shape.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadBatchMatMul(
    const OpType &op, AttributeMap &dict) {
  const std::string name = loadOperatorName(op);
  NodeValue lhs, rhs;
  ASSIGN_VALUE_OR_RETURN_ERR(lhs, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(rhs, getNthInput(op, 1));
  bool transA, transB;
  ASSIGN_VALUE_OR_RETURN_ERR(transA, isMatMulTransposed(dict, "trans_a", lhs));
  ASSIGN_VALUE_OR_RETURN_ERR(transB, isMatMulTransposed(dict, "trans_b", rhs));
  RETURN_ERR_IF_NOT(lhs.dims().size() >= 2 && rhs.dims().size() >= 2,
                    opErrMsg(op, "BatchMatMul 1D operands are not yet "
                                 "supported."),
                    ErrorValue::ErrorCode::UNKNOWN);
  const ShapeVector ld = matMulOperandDims(lhs.dims(), transA);
  const ShapeVector rd = matMulOperandDims(rhs.dims(), transB);
  // The ranks are held as signed ints because the batch indices start at a - 3 and b - 3, which is
  // -1 for an operand without batch dimensions.
  const int a = int(ld.size());
  const int b = int(rd.size());
  const dim_t M = ld[a - 2], K = ld[a - 1], N = rd[b - 1];
  RETURN_ERR_IF_NOT(rd[b - 2] == K,
                    opErrMsg(op, "BatchMatMul operands dimensions are "
                                 "invalid."),
                    ErrorValue::ErrorCode::UNKNOWN);
  // Captures lhs and rhs by reference and replaces them, so it must run once per path: at once for
  // two plain matrices, otherwise after the batch checks have passed.
  auto applyTransposes = [&] {
    if (transA) {
      lhs = transposeLastTwo(function_, lhs);
    }
    if (transB) {
      rhs = transposeLastTwo(function_, rhs);
    }
  };
  if (a == 2 && b == 2) {
    applyTransposes();
    RETURN_IF_ERR(addNodeAsOutput(op, function_->createMatMul(name, lhs, rhs)));
    return Error::success();
  }

  // Plan the broadcasting of the batch dims, innermost first, and check the
  // shapes it leads to before any node is built.
  enum class Step { TileLHS, TileRHS, AddDimLHS, AddDimRHS };
  // One deferred change to an operand. The axis matters only to the two tile steps; the AddDim
  // steps work at position 0.
  struct Action {
    Step step;
    dim_t count;
    unsigned axis;
  };
  llvm::SmallVector<Action, maxTensorDimensions> plan;
  ShapeVector batch; // innermost first
  int i = a - 3, j = b - 3;
  // Batch dimensions are aligned from the right. For lhs {5, 1, 2, 3} and rhs {4, 3, 6}, the first
  // pair is 1 against 4, which plans a tile of lhs by 4 on axis 1. The leftover 5 then plans a new
  // leading dimension for rhs, and the batch becomes {5, 4}.
  for (; i >= 0 && j >= 0; --i, --j) {
    const dim_t x = ld[i], y = rd[j];
    RETURN_ERR_IF_NOT(x == y || x == 1 || y == 1,
                      opErrMsg(op, "BatchMatMul dimensions cannot be "
                                   "broadcast."),
                      ErrorValue::ErrorCode::UNKNOWN);
    if (x == y) {
      batch.push_back(x);
    } else if (x == 1) {
      plan.push_back({Step::TileLHS, y, unsigned(i)});
      batch.push_back(y);
    } else {
      plan.push_back({Step::TileRHS, x, unsigned(j)});
      batch.push_back(x);
    }
  }
  // At most one of the two leftover loops runs, since the loop above ends when either operand runs
  // out of batch dimensions. Going innermost first matters because each step prepends: for
  // leftovers {7, 5}, adding 5 and then 7 yields {7, 5}.
  for (; i >= 0; --i) {
    plan.push_back({Step::AddDimRHS, ld[i], 0});
    batch.push_back(ld[i]);
  }
  for (; j >= 0; --j) {
    plan.push_back({Step::AddDimLHS, rd[j], 0});
    batch.push_back(rd[j]);
  }
  std::reverse(batch.begin(), batch.end());
  uint64_t P = 1;
  for (dim_t d : batch) {
    P *= d; // below 2^32 times a 32-bit factor: no wrap
    RETURN_ERR_IF_NOT(P <= std::numeric_limits<dim_t>::max(),
                      opErrMsg(op, "BatchMatMul: The batch dimensions hold "
                                   "more than 2^32 matrices."),
                      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
  }
  // Reads batch by reference, so it may be called only after the reversal above has put the
  // dimensions in outermost-first order.
  auto withMatrix = [&](dim_t rows, dim_t cols) {
    ShapeVector dims = batch;
    dims.push_back(rows);
    dims.push_back(cols);
    return dims;
  };
  // These calls are made for their errors alone. They cover both broadcast operands and the
  // product, so a shape refused by resultType is reported before tiles and transposes are added.
  RETURN_IF_ERR(
      resultType(op, lhs.getElementType(), withMatrix(M, K)).takeError());
  RETURN_IF_ERR(
      resultType(op, rhs.getElementType(), withMatrix(K, N)).takeError());
  const ShapeVector outDims = withMatrix(M, N);
  RETURN_IF_ERR(resultType(op, lhs.getElementType(), outDims).takeError());

  const std::string tileName = name + ".tileDim";
  const std::string addDimName = name + ".addDim";
  applyTransposes();
  // The plan must run in the order it was built. Tiles on existing axes come before the AddDim
  // steps, which shift every axis of their operand by one and would make the recorded axis numbers
  // wrong.
  for (const Action &act : plan) {
    switch (act.step) {
    case Step::TileLHS:
      lhs = function_->createTile(tileName, lhs, act.count, act.axis);
      break;
    case Step::TileRHS:
      rhs = function_->createTile(tileName, rhs, act.count, act.axis);
      break;
    case Step::AddDimLHS:
      // Tile can only repeat an existing dimension, so a leading dimension of 1 is inserted and
      // then repeated count times.
      lhs = function_->createExpandDims(addDimName, lhs, {0});
      lhs = function_->createTile(tileName, lhs, act.count, 0);
      break;
    case Step::AddDimRHS:
      rhs = function_->createExpandDims(addDimName, rhs, {0});
      rhs = function_->createTile(tileName, rhs, act.count, 0);
      break;
    }
  }
  // Four or more output dimensions mean at least two batch dimensions, which are merged into one
  // of P matrices. In the example above, P is 20 and the operands become 20x2x3 and 20x3x6. With a
  // single batch dimension both operands already have rank 3 at this point.
  if (outDims.size() >= 4) {
    lhs = function_->createReshape(name + ".reshapeLHS3D", lhs,
                                   {dim_t(P), M, K}, "*");
    rhs = function_->createReshape(name + ".reshapeRHS3D", rhs,
                                   {dim_t(P), K, N}, "*");
  }
  Node *result = function_->createBatchMatMul(name, lhs, rhs);
  // Undoes the flattening: the 20x2x6 product of the example becomes {5, 4, 2, 6}.
  if (outDims.size() != 3) {
    result = function_->createReshape(name + ".reshapeResult",
                                      result->getNthResult(0), outDims, "*");
  }
  RETURN_IF_ERR(addNodeAsOutput(op, result));
  return Error::success();
}

// Builds a dot product of two inputs of identical shape; no broadcasting is attempted.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadDotProduct(const OpType &op) {
  NodeValue X, Y;
  ASSIGN_VALUE_OR_RETURN_ERR(X, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(Y, getNthInput(op, 1));
  RETURN_ERR_IF_NOT(X.dims() == Y.dims(),
                    opErrMsg(op, "X and Y must have the same dimensions"),
                    ErrorValue::ErrorCode::UNKNOWN);
  // Checking X alone is enough, as the comparison above has established that Y has the same
  // dimensions.
  RETURN_IF_ERR(checkMinRank(op, X, 1, "DotProduct: X"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createDotProduct(loadOperatorName(op), X, Y)));
  return Error::success();
}

// The member templates are defined in this source file, so their instantiation belongs after the
// last definition, where all of the bodies are visible.
TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq
