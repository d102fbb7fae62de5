#include "ONNXOperatorSupport.h"

#include "tarq/Importer/ONNXModelLoader.h"


#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

// Loop and If. The graph has no control flow: a Loop is unrolled into one
// copy of its body per iteration, and an If becomes the nodes of the branch
// its condition picks, both while the model loads. Conditions and trip
// counts must therefore be constants when the operator is reached; the
// loader's folding turns values computed from constants into constants.
// Bodies and branches are loaded with the routines that load the main
// graph, through the one name map, so they see every value registered
// before them and may hold further Loops and Ifs.

namespace {

using namespace onnx_operators;

/// How deep bodies and branches may nest.
constexpr unsigned maxSubgraphDepth = 16;
/// How many body operators the Loops of one model may unroll in all: the
/// unroll limit bounds one Loop, this bounds Loops nested in Loops.
constexpr uint64_t maxUnrolledOperators = uint64_t(1) << 16;

/// The first element of the constant \p C as a bool (its first byte), or
/// an error when it holds none.
Expected<bool> firstBool(const Constant *C, const char *what) {
  const Tensor &T = C->getPayload();
  RETURN_ERR_IF_NOT(T.size() > 0,
                    strFormat("The %s constant holds no element.", what),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  return T.getHandle<bool>().raw(0);
}

/// \p dims after a new leading dimension of \p count: the shape of
/// \p count values stacked.
ShapeVector stackedDims(size_t count, llvm::ArrayRef<dim_t> dims) {
  ShapeVector stacked{dim_t(count)};
  stacked.append(dims.begin(), dims.end());
  return stacked;
}

/// Refuses a scan output \p name of a fused row-wise kind: its values are
/// tables of rows, and stacking them makes a tensor of three dimensions,
/// which is no table.
Error checkScanKind(const ONNXModelLoader &L, const onnx::NodeProto &op,
                    const std::string &name, ElemKind kind) {
  RETURN_ERR_IF_NOT(!isFusedQuantizedElemKind(kind),
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
                    L.opErrMsg(op, strFormat("The scan output %s is of the "
                                             "fused row-wise kind %s; its "
                                             "stacked values would be no "
                                             "table of rows.",
                                             name.c_str(),
                                             Type::getElementName(kind)
                                                 .str()
                                                 .c_str())));
  return Error::success();
}

} // namespace

Error ONNXModelLoader::loadSubgraph(onnx::GraphProto &graph) {
  RETURN_ERR_IF_NOT(subgraphDepth_ < maxSubgraphDepth,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                    strFormat("Loop and If operators nest more than %u "
                              "levels deep.",
                              maxSubgraphDepth));
  ++subgraphDepth_;
  Error err = loadInitializers(graph);
  if (!err) {
    err = loadNetwork(graph, /* isConstFoldSubgraph */ false);
  }
  --subgraphDepth_;
  RETURN_IF_ERR(std::move(err));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Loop
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadLoop(const onnx::NodeProto &op, ArgumentMap &dict) {
  const char *mismatch = "Mismatched inputs/outputs of Loop and subgraph.";
  RETURN_ERR_IF_NOT(op.input_size() >= 2, mismatch,
                    ErrorValue::ErrorCode::UNKNOWN);

  // The trip count M and the initial condition, each optional.
  const bool hasM = !op.input(0).empty();
  int64_t M = 0;
  if (hasM) {
    Constant *C = getConstantByNameOrNull(op.input(0));
    RETURN_ERR_IF_NOT(C,
                      "Loop operator M input must be a constant." +
                          notFoldedNote(op.input(0)),
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(C->getPayload().getElementType() == ElemKind::Int64ITy,
                      "Loop operator M input must be int64.",
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(C->getPayload().size() > 0,
                      "Loop operator M input holds no element.",
                      ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    M = C->getPayload().getHandle<int64_t>().raw(0);
    RETURN_ERR_IF_NOT(M >= 0,
                      strFormat("Loop operator trip count (%ld) must "
                                "be positive",
                                long(M)),
                      ErrorValue::ErrorCode::UNKNOWN);
  }
  const bool hasCond = !op.input(1).empty();
  bool cond = true;
  if (hasCond) {
    Constant *C = getConstantByNameOrNull(op.input(1));
    RETURN_ERR_IF_NOT(C,
                      "Loop operator cond input must be a constant." +
                          notFoldedNote(op.input(1)),
                      ErrorValue::ErrorCode::UNKNOWN);
    RETURN_ERR_IF_NOT(C->getPayload().getElementType() == ElemKind::BoolTy,
                      "Loop operator cond input must be bool.",
                      ErrorValue::ErrorCode::UNKNOWN);
    ASSIGN_VALUE_OR_RETURN_ERR(cond, firstBool(C, "Loop cond input"));
  }
  // Without either the loop never ends.
  RETURN_ERR_IF_NOT(hasM || hasCond,
                    ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                    "Loop operator without a trip count and a condition "
                    "cannot be unrolled.");

  const onnx::AttributeProto *bodyArg = findAttr(dict, "body");
  RETURN_ERR_IF_NOT(bodyArg, "Loop body not found.",
                    ErrorValue::ErrorCode::UNKNOWN);
  onnx::GraphProto body = bodyArg->g();
  const int numInputs = op.input_size();
  RETURN_ERR_IF_NOT(numInputs == body.input_size() && op.output_size() >= 1 &&
                        op.output_size() == body.output_size() - 1,
                    mismatch, ErrorValue::ErrorCode::UNKNOWN);
  const int K = body.output_size() - numInputs + 1;
  RETURN_ERR_IF_NOT(K >= 0,
                    "Invalid number of scan_outputs in Loop operator : " +
                        std::to_string(K),
                    ErrorValue::ErrorCode::UNKNOWN);
  const int N = numInputs - 2;

  std::vector<NodeValue> results;
  // No iteration: the initial values. A scan output would stack no value:
  // a tensor without elements, which the graph does not hold.
  if ((hasM && M == 0) || !cond) {
    if (K > 0) {
      const onnx::ValueInfoProto &scan = body.output(N + 1);
      Type ty;
      ASSIGN_VALUE_OR_RETURN_ERR(ty, getTensorType(scan));
      RETURN_IF_ERR(
          checkScanKind(*this, op, scan.name(), ty.getElementType()));
      return MAKE_ERR(
          ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
          opErrMsg(op, strFormat("The Loop runs no iteration (%s), so its "
                                 "scan output %s would have no rows; tensors "
                                 "without elements are not supported.",
                                 hasM && M == 0 ? "a trip count of 0"
                                                : "a false condition",
                                 scan.name().c_str())));
    }
    for (int j = 0; j < N; ++j) {
      NodeValue v;
      ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(op.input(2 + j)));
      results.push_back(v);
    }
    RETURN_IF_ERR(assignNodeOutputs(op, results));
    return Error::success();
  }

  const unsigned limit = loopUnrollLimit;
  std::vector<std::vector<NodeValue>> scans(static_cast<size_t>(K));
  for (auto &scan : scans) {
    scan.reserve(limit);
  }
  // Where the loop-carried values of an iteration come from: the
  // operator's inputs, then the previous copy's outputs.
  std::vector<std::string> carriedFrom;
  for (int j = 0; j < N; ++j) {
    carriedFrom.push_back(op.input(2 + j));
  }

  /// Whether iteration \p n follows, decided from constants only.
  auto continues = [&](int64_t n) -> Expected<bool> {
    if (hasM && n >= M) {
      return false;
    }
    // Without a condition input the body's condition is ignored.
    if (hasCond) {
      Constant *C = getConstantByNameOrNull(body.output(0).name());
      RETURN_ERR_IF_NOT(C,
                        "Loop exit condition is unpredictable to be "
                        "unrolled." +
                            notFoldedNote(body.output(0).name()),
                        ErrorValue::ErrorCode::UNKNOWN);
      bool next;
      ASSIGN_VALUE_OR_RETURN_ERR(next, firstBool(C, "Loop exit condition"));
      if (!next) {
        return false;
      }
    }
    RETURN_ERR_IF_NOT(uint64_t(n) < limit,
                      strFormat("Exceed the unroll limit (%u) while unrolling "
                                "Loop operator.",
                                limit),
                      ErrorValue::ErrorCode::UNKNOWN);
    return true;
  };

  NodeValue condValue;
  if (hasCond) {
    ASSIGN_VALUE_OR_RETURN_ERR(condValue, getNodeValueByName(op.input(1)));
  } else {
    Tensor T(ElemKind::BoolTy, {});
    T.getHandle<bool>().raw(0) = false;
    condValue =
        module_.createConstant("dumpCond", std::move(T), "*")->getOutput();
  }
  for (int64_t i = 0;; ++i) {
    RETURN_ERR_IF_NOT(unrolledOperators_ + uint64_t(body.node_size()) + 1 <=
                          maxUnrolledOperators,
                      ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR,
                      strFormat("Unrolling the Loops of this model would load "
                                "more than %lu operators.",
                                (unsigned long)maxUnrolledOperators));
    unrolledOperators_ += uint64_t(body.node_size()) + 1;
    // The body's inputs: the iteration number (a scalar, as ONNX gives
    // it), the condition and the loop-carried values.
    Tensor iter(ElemKind::Int64ITy, {});
    iter.getHandle<int64_t>().raw(0) = i;
    std::vector<NodeValue> bodyInputs{
        module_.createConstant("const", std::move(iter), "*")->getOutput(),
        condValue};
    for (const std::string &name : carriedFrom) {
      NodeValue v;
      ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(name));
      bodyInputs.push_back(v);
    }
    RETURN_IF_ERR(assignGraphInputs(body, bodyInputs));
    RETURN_IF_ERR(loadSubgraph(body));
    for (int k = 0; k < K; ++k) {
      NodeValue v;
      ASSIGN_VALUE_OR_RETURN_ERR(v,
                                 getNodeValueByName(body.output(N + 1 + k).name()));
      // The scans stack every iteration's value.
      RETURN_IF_ERR(checkScanKind(*this, op, body.output(N + 1 + k).name(),
                                  v.getElementType()));
      RETURN_IF_ERR(
          resultType(op, v.getElementType(),
                     stackedDims(scans[size_t(k)].size() + 1, v.dims()))
              .takeError());
      scans[size_t(k)].push_back(
          function_->createExpandDims("unsqueezed_K", v, {0}));
    }
    Expected<bool> next = continues(i + 1);
    if (!next) {
      return next.takeError();
    }
    if (!*next) {
      break;
    }
    ASSIGN_VALUE_OR_RETURN_ERR(condValue,
                               getNodeValueByName(body.output(0).name()));
    for (int j = 0; j < N; ++j) {
      carriedFrom[size_t(j)] = body.output(1 + j).name();
    }
  }

  for (int j = 0; j < N; ++j) {
    NodeValue v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(body.output(1 + j).name()));
    results.push_back(v);
  }
  for (int k = 0; k < K; ++k) {
    results.push_back(function_->createConcat("concat", scans[size_t(k)], 0));
  }
  RETURN_IF_ERR(assignNodeOutputs(op, results));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// If
//===----------------------------------------------------------------------===//

Error ONNXModelLoader::loadIf(const onnx::NodeProto &op, ArgumentMap &dict) {
  RETURN_ERR_IF_NOT(op.input_size() >= 1 && !op.input(0).empty(),
                    ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
                    "If operator has no condition input.");
  Constant *C = getConstantByNameOrNull(op.input(0));
  RETURN_ERR_IF_NOT(
      C, "Only constant condition is supported!" + notFoldedNote(op.input(0)),
      ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(C->getPayload().getElementType() == ElemKind::BoolTy,
                    "Condition must be boolean!",
                    ErrorValue::ErrorCode::UNKNOWN);
  const onnx::AttributeProto *thenArg = findAttr(dict, "then_branch");
  const onnx::AttributeProto *elseArg = findAttr(dict, "else_branch");
  RETURN_ERR_IF_NOT(thenArg, "Then branch not found!",
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(elseArg, "Else branch not found!",
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(thenArg->type() == onnx::AttributeProto::GRAPH,
                    "Only Subgraph branches are supported.",
                    ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(elseArg->type() == onnx::AttributeProto::GRAPH,
                    "Only Subgraph branches are supported.",
                    ErrorValue::ErrorCode::UNKNOWN);
  // Both branches yield the operator's results, whichever is taken.
  const int count = thenArg->g().output_size();
  RETURN_ERR_IF_NOT(
      elseArg->g().output_size() == count && op.output_size() == count &&
          count > 0,
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF,
      strFormat("If operator with %d outputs has branches of %d and %d "
                "outputs; all three must agree.",
                op.output_size(), count, elseArg->g().output_size()));

  // Any true element picks the then branch; no element picks else.
  bool takeThen = false;
  auto H = C->getPayload().getHandle<bool>();
  for (size_t i = 0, e = H.size(); i < e && !takeThen; ++i) {
    takeThen = H.raw(i);
  }
  onnx::GraphProto branch = takeThen ? thenArg->g() : elseArg->g();
  RETURN_IF_ERR(loadSubgraph(branch));
  std::vector<NodeValue> results;
  for (const auto &out : branch.output()) {
    NodeValue v;
    ASSIGN_VALUE_OR_RETURN_ERR(v, getNodeValueByName(out.name()));
    results.push_back(v);
  }
  RETURN_IF_ERR(assignNodeOutputs(op, results));
  return Error::success();
}

} // namespace tarq
