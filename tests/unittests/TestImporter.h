/*
 * Builds ONNX operator records, loads them into a graph function and reduces each result to plain
 * values that a test can compare. A record made with makeOp goes through loadNetwork, which tries
 * to fold it into a constant while folding is on and otherwise hands it to loadOperator. That
 * method asks the common dispatch first and then its own few operator types, finding inputs under
 * the names that earlier operators registered. Records must therefore come in dependency order. A
 * fold uses a second TestLoader, made for the function it is given.
 */
#ifndef TARQ_TESTS_TESTIMPORTER_H
#define TARQ_TESTS_TESTIMPORTER_H

// A small importer over ONNX records for the importer tests, with helpers
// that build records and read outcomes.

#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Importer/ProtobufLoader.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {
namespace importer_test {

//===----------------------------------------------------------------------===//
// Helpers: failures, ONNX records
//===----------------------------------------------------------------------===//

/// What a test looks at in a result: "success", or the message and code.
struct Outcome {
  std::string message = "success";
  // Also the code of a success, so a test tells success from failure by the message, not by this
  // field.
  ErrorValue::ErrorCode code = ErrorValue::ErrorCode::UNKNOWN;
  size_t stackDepth = 0;
};

// Takes the error over but only peeks at its value, so message, code and stack depth are copied
// out before the error goes away.
inline Outcome outcomeOf(Error err) {
  Outcome o;
  if (const ErrorValue *v = err.peekErrorValue()) {
    o.message = v->getMessage();
    o.code = v->getErrorCode();
    o.stackDepth = v->getStack().size();
  }
  return o;
}

// Drops the value of a success; takeError() is reached only on the failing branch.
template <typename T> Outcome outcomeOf(Expected<T> &&e) {
  return e ? Outcome() : outcomeOf(e.takeError());
}

template <typename T> std::string messageOf(Expected<T> &&e) {
  return outcomeOf(std::move(e)).message;
}
// Gives "success" when there is no error, unlike the messageOf of tarq::test, which gives an empty
// string.
inline std::string messageOf(Error err) {
  return outcomeOf(std::move(err)).message;
}

// Like the three helpers below, sets the name and one value field and leaves the record's type
// field unset.
inline onnx::AttributeProto intAttr(const std::string &name, int64_t v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_i(v);
  return a;
}
inline onnx::AttributeProto floatAttr(const std::string &name, float v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_f(v);
  return a;
}
inline onnx::AttributeProto stringAttr(const std::string &name,
                                       const std::string &v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_s(v);
  return a;
}
// An empty list still makes an attribute that is present, just without elements.
inline onnx::AttributeProto intsAttr(const std::string &name,
                                     std::vector<int64_t> values) {
  onnx::AttributeProto a;
  a.set_name(name);
  for (int64_t v : values) {
    a.add_ints(v);
  }
  return a;
}

// The order of inputs is the index that getNthInput uses. An empty name stays unset in the record.
inline onnx::NodeProto makeOp(const std::string &type,
                              std::vector<std::string> inputs,
                              std::vector<std::string> outputs,
                              const std::string &name = "",
                              std::vector<onnx::AttributeProto> attrs = {}) {
  onnx::NodeProto op;
  op.set_op_type(type);
  if (!name.empty()) {
    op.set_name(name);
  }
  for (auto &i : inputs) {
    op.add_input(i);
  }
  for (auto &o : outputs) {
    op.add_output(o);
  }
  for (auto &a : attrs) {
    *op.add_attribute() = a;
  }
  return op;
}

using ONNXLoaderBase =
    CommonOperatorLoader<onnx::NodeProto, onnx::AttributeProto>;

/// A small importer over ONNX records: the common dispatch first, then a few
/// operators of its own that build nodes through the graph builders.
class TestLoader : public ONNXLoaderBase {
public:
  using ONNXLoaderBase::ONNXLoaderBase;
  // Starts with two empty lists in place of named inputs; a test can supply values through
  // values().
  explicit TestLoader(Function *F, Error *err = nullptr)
      : ONNXLoaderBase({}, {}, F, err) {}

  Expected<bool> getBroadcast(const AttributeMap &) override { return true; }
  bool hasMultidirectionalBroadcast(const llvm::StringRef) override {
    return false;
  }

  // The map points into op, so op must outlive it and keep its attributes unchanged. With a
  // repeated name the later attribute wins.
  static AttributeMap attributesOf(const onnx::NodeProto &op) {
    AttributeMap dict;
    for (const auto &a : op.attribute()) {
      dict[a.name()] = &a;
    }
    return dict;
  }

  Error loadOperator(const onnx::NodeProto &op) override {
    AttributeMap dict = attributesOf(op);
    const std::string &type = op.op_type();
    bool loaded;
    // An operator that the common dispatch accepts never reaches the branches below, even if its
    // type matches one of them.
    ASSIGN_VALUE_OR_RETURN_ERR(loaded, tryLoadCommonOperator(type, op, dict));
    if (loaded) {
      return Error::success();
    }
    Function *F = function_;
    const std::string name = loadOperatorName(op);
    if (type == "TestAdd") {
      NodeValue a, b;
      ASSIGN_VALUE_OR_RETURN_ERR(a, getNthInput(op, 0));
      ASSIGN_VALUE_OR_RETURN_ERR(b, getNthInput(op, 1));
      RETURN_IF_ERR(addNodeAsOutput(op, F->createAdd(name, a, b)));
      return Error::success();
    }
    // Makes a one-dimensional float splat: n = 4 and v = 1.5 give four elements of 1.5.
    if (type == "TestSplat") {
      int32_t size;
      ASSIGN_VALUE_OR_RETURN_ERR(size, loadIntValue(findAttribute(dict, "n")));
      float value;
      ASSIGN_VALUE_OR_RETURN_ERR(value,
                                 loadFloatValue(findAttribute(dict, "v")));
      TypeRef T = module_.uniqueType(ElemKind::FloatTy, {dim_t(size)});
      RETURN_IF_ERR(addNodeAsOutput(op, F->createSplat(name, T, value)));
      return Error::success();
    }
    if (type == "TestTopK") {
      NodeValue in;
      ASSIGN_VALUE_OR_RETURN_ERR(in, getNthInput(op, 0));
      RETURN_IF_ERR(addNodeAsOutput(op, F->createTopK(name, in, 1)));
      return Error::success();
    }
    if (type == "TestMakeConst") {
      // A constant of the operator's own, as the Shape loader makes one.
      Tensor T(ElemKind::FloatTy, {2});
      T.getHandle<float>().clear(3.0f);
      RETURN_IF_ERR(
          createAndRegisterConstant(op.output(0) + "_inner", std::move(T)));
      NodeValue inner;
      // The constant is read back by name and then bound to the operator's output, so output "c"
      // and "c_inner" both lead to it.
      ASSIGN_VALUE_OR_RETURN_ERR(inner,
                                 getNodeValueByName(op.output(0) + "_inner"));
      RETURN_IF_ERR(assignNodeOutputs(op, {inner}));
      return Error::success();
    }
    return MAKE_ERR(unexpectedNodeErrorMessage(op, "Unsupported operator."));
  }

  Expected<bool> foldOperator(const onnx::NodeProto &op) {
    // The callback builds a loader of this same class, so the operators of its own can be folded
    // too, not just the common ones.
    return foldOperatorInLoader(
        op, [](Function *F) -> std::unique_ptr<ONNXLoaderBase> {
          return std::make_unique<TestLoader>(F);
        });
  }

  /// The network loop: the fold step first, while folding is on; a failed
  /// fold is reported and the operator loaded as a node.
  Error loadNetwork(llvm::ArrayRef<onnx::NodeProto> ops) {
    for (const auto &op : ops) {
      if (constantFoldLoaderOps_) {
        auto folded = foldOperator(op);
        if (!folded) {
          foldFailures.push_back(messageOf(folded.takeError()));
        } else if (*folded) {
          // A folded operator must not be loaded again as a node. A false result, like a failed
          // fold, falls through to loadOperator.
          continue;
        }
      }
      RETURN_IF_ERR(loadOperator(op));
    }
    return Error::success();
  }

  // These accessors hand out the loader's own state by reference, so a change made by a test is
  // seen by the next operator loaded.
  llvm::StringMap<NodeValue> &values() { return namedValues_; }
  void setFunction(Function *F) { function_ = F; }
  std::vector<TensorQuantizationParams> &updatedTQPs() { return updatedTQPs_; }
  llvm::StringMap<Placeholder *> &outputs() { return outputPlaceholders_; }
  size_t numCrossFunctionPlaceholders() const {
    return crossFunctionPlaceholders_.size();
  }

  // One message per failed fold, in operator order; it is not emptied between calls of
  // loadNetwork.
  std::vector<std::string> foldFailures;
};

} // namespace importer_test
} // namespace tarq

#endif // TARQ_TESTS_TESTIMPORTER_H
