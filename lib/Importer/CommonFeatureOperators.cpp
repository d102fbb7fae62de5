// The common loaders of feature-processing operators.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

namespace tarq {

//===----------------------------------------------------------------------===//
// Feature-processing operators
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadBatchOneHot(
    const OpType &op) {
  const std::string name = loadOperatorName(op);
  NodeValue data, lengths, values;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lengths, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(values, getNthInput(op, 2));
  // The builders treat malformed arguments as broken invariants, so scalar data or values must be
  // refused here, with an error that names the operator.
  RETURN_IF_ERR(checkMinRank(op, data, 1, "BatchOneHot: Data"));
  RETURN_IF_ERR(checkMinRank(op, values, 1, "BatchOneHot: Values"));
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createBatchOneHot(name, data, lengths, values)));
  return Error::success();
}

// Inputs are read by position: data, lambda1, lambda2. A missing one returns the error from
// getNthInput, before any node is created or output registered.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadBatchBoxCox(
    const OpType &op) {
  NodeValue data, lambda1, lambda2;
  ASSIGN_VALUE_OR_RETURN_ERR(data, getNthInput(op, 0));
  ASSIGN_VALUE_OR_RETURN_ERR(lambda1, getNthInput(op, 1));
  ASSIGN_VALUE_OR_RETURN_ERR(lambda2, getNthInput(op, 2));
  // The smallest normal float, 2^-126; the model's attributes do not set it.
  const float epsilon = std::numeric_limits<float>::min();
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createBatchBoxCox(loadOperatorName(op), data, lambda1,
                                       lambda2, epsilon)));
  return Error::success();
}

// The "value" attribute is optional and the replacement is 0 without it. An attribute that is
// present but cannot be read as a float fails the load instead of falling back to 0.
template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::loadReplaceNaN(
    const OpType &op, AttributeMap &dict) {
  NodeValue in;
  ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
  float value = 0.0f;
  if (const AttrType *arg = findAttribute(dict, "value")) {
    ASSIGN_VALUE_OR_RETURN_ERR(value, loadFloatValue(arg));
  }
  RETURN_IF_ERR(addNodeAsOutput(
      op, function_->createReplaceNaN(loadOperatorName(op), in, value)));
  return Error::success();
}

// Template members defined in a source file cannot be instantiated from other translation units,
// so this has to stay below the definitions above.
TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq
