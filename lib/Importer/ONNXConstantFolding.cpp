// Constant folding while an ONNX model loads: single operators over
// constants, and the replay of folding that the system's writer recorded.

#include "ONNXModelLoaderSupport.h"

#include "tarq/Graph/PlaceholderBindings.h"

#include "glog/logging.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/ADT/StringMap.h"

#include <vector>

namespace tarq {

using namespace onnx_loader;

//===----------------------------------------------------------------------===//
// Constant folding
//===----------------------------------------------------------------------===//

Expected<bool> ONNXModelLoader::foldOperator(const onnx::NodeProto &op) {
  // The version is copied into the closure, so the temporary loader reads the operator by the same
  // opset rules as this one. Without it the temporary loader would keep whatever version it was
  // constructed with.
  const uint64_t opset = opsetVersion_;
  return foldOperatorInLoader(
      op, [opset](Function *F) -> std::unique_ptr<Base> {
        auto tmpLoader = std::make_unique<ONNXModelLoader>(*F);
        tmpLoader->opsetVersion_ = opset;
        return tmpLoader;
      });
}

// Returns a null Constant without an error when the initializer carries no ConstFoldNodeName
// entry, so callers must tell three outcomes apart: not a recorded fold, a folded constant, and an
// error. For a recorded fold, the node named by the entry supplies a subgraph, which is loaded
// into a function of its own and evaluated for output ConstFoldResNo.
Expected<Constant *>
ONNXModelLoader::replaySerializedConstFold(const onnx::TensorProto &in,
                                           onnx::GraphProto &net) {
  bool hasNodeName = false;
  std::string nodeName;
  // Stays -1 when no ConstFoldResNo entry is present, so one check below rejects both a missing
  // and a negative number.
  int resNo = -1;
  for (const auto &entry : in.external_data()) {
    if (entry.key() == "ConstFoldNodeName") {
      nodeName = entry.value();
      hasNodeName = true;
    } else if (entry.key() == "ConstFoldResNo") {
      ASSIGN_VALUE_OR_RETURN_ERR(resNo, getIntFromStr(entry.value()));
    }
  }
  if (!hasNodeName) {
    return nullptr;
  }
  RETURN_ERR_IF_NOT(resNo >= 0,
                    "Require ConstFoldResNo for Tarq__ConstFoldSubgraph",
                    ErrorValue::ErrorCode::UNKNOWN);

  // The index is rebuilt only when another graph object is passed, so the nodes of one net must
  // keep their positions between calls. Of several nodes with the same name, try_emplace keeps the
  // first.
  if (indexedNet_ != &net) {
    nodeIndexByName_.clear();
    for (int i = 0, e = net.node_size(); i < e; ++i) {
      nodeIndexByName_.try_emplace(loadOperatorName(net.node(i)), i);
    }
    indexedNet_ = &net;
  }
  // For an unknown name lookup yields 0, which is also the index of the first node; only the
  // separate count tells the two apart.
  const int nodeIdx = nodeIndexByName_.lookup(nodeName);
  const bool found = nodeIndexByName_.count(nodeName);
  RETURN_ERR_IF_NOT(found,
                    strFormat("Did not find Node by name %s", nodeName.c_str()),
                    ErrorValue::ErrorCode::UNKNOWN);
  onnx::NodeProto *node = net.mutable_node(nodeIdx);
  RETURN_ERR_IF_NOT(node->op_type() == constFoldSubgraphNodeName,
                    strFormat("Node %s has type %s but expected "
                              "Tarq__ConstFoldSubgraph",
                              nodeName.c_str(), node->op_type().c_str()),
                    ErrorValue::ErrorCode::UNKNOWN);
  onnx::GraphProto *subgraph = nullptr;
  for (int i = 0, e = node->attribute_size(); i < e; ++i) {
    if (node->attribute(i).name() == "ConstFoldSubgraph") {
      subgraph = node->mutable_attribute(i)->mutable_g();
      break;
    }
  }
  RETURN_ERR_IF_NOT(
      subgraph,
      strFormat("Expected associated subgraph for %s", nodeName.c_str()),
      ErrorValue::ErrorCode::UNKNOWN);

  // One node may serve several initializers. For a node with two results, the first call creates
  // the function and loads the subgraph; the second finds existed true and isNew false and goes
  // straight to folding. A function that exists but is not in constFoldFunctions_ came from
  // elsewhere, and loading into it is refused.
  const bool existed = module_.hasFunction(nodeName);
  Function *replayF = existed ? module_.getFunction(nodeName)
                              : module_.createFunction(nodeName);
  const bool isNew = !constFoldFunctions_.count(replayF);
  if (isNew) {
    RETURN_ERR_IF_NOT(!existed,
                      strFormat("Function %s should only be processed once",
                                nodeName.c_str()),
                      ErrorValue::ErrorCode::UNKNOWN);
    // Recorded before the subgraph loads, so deleteConstFoldFunctions also covers a function whose
    // loading fails halfway.
    constFoldFunctions_.insert(replayF);
  }
  if (function_) {
    replayF->setQuantizedRounding(function_->getQuantizedRounding());
  }

  // Loading works through the loader's members, so they are pointed at the replay function for a
  // while. The scope exit below puts them back on every return, including the early ones inside
  // the error macros.
  Function *savedFunction = function_;
  llvm::StringMap<Function *> savedPartitions = std::move(partitionFunctions_);
  const bool savedFolding = constantFoldLoaderOps_;
  partitionFunctions_.clear();
  function_ = replayF;
  // The record is folded whole below; folding its nodes while they load
  // would leave nothing to fold.
  constantFoldLoaderOps_ = false;
  auto restore = llvm::make_scope_exit([&] {
    function_ = savedFunction;
    partitionFunctions_ = std::move(savedPartitions);
    constantFoldLoaderOps_ = savedFolding;
  });

  if (isNew) {
    RETURN_IF_ERR(loadNetwork(*subgraph, /* isConstFoldSubgraph */ true));
  }
  // Together with the earlier check this keeps resNo within [0, output_size) before it indexes the
  // outputs.
  RETURN_ERR_IF_NOT(resNo < subgraph->output_size(),
                    strFormat("ConstFoldResNo %d invalid output idx.", resNo),
                    ErrorValue::ErrorCode::UNKNOWN);
  Constant *C;
  ASSIGN_VALUE_OR_RETURN_ERR(
      C, runDeserializedConstFold(in.name(), subgraph->output(resNo).name()));
  return C;
}

// Here nodeName is the name of a subgraph output, which loading has registered in namedValues_.
// All results of the producing node are folded together and cached, but each can be handed out
// once: if the first initializer takes result 1, result 0 waits in the cache for another.
Expected<Constant *>
ONNXModelLoader::runDeserializedConstFold(llvm::StringRef initializerName,
                                          llvm::StringRef nodeName) {
  NodeValue value;
  ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(nodeName));
  Node *N = value.getNode();
  // A node of several results is folded once, for the first initializer
  // that names one of them.
  auto cached = replayedResults_.find(N);
  if (cached == replayedResults_.end()) {
    std::vector<Tensor> tensors;
    ASSIGN_VALUE_OR_RETURN_ERR(tensors, foldNodeResults(N, initializerName));
    RETURN_ERR_IF_NOT(!tensors.empty(),
                      strFormat("Constant folding did not occur for %s",
                                N->getName().str().c_str()),
                      ErrorValue::ErrorCode::UNKNOWN);
    // Held by pointer so that a slot can become null once its tensor is taken.
    std::vector<std::unique_ptr<Tensor>> results;
    for (Tensor &T : tensors) {
      results.push_back(std::make_unique<Tensor>(std::move(T)));
    }
    cached = replayedResults_.emplace(N, std::move(results)).first;
  }
  std::vector<std::unique_ptr<Tensor>> &results = cached->second;
  RETURN_ERR_IF_NOT(value.getResNo() < results.size(),
                    strFormat("Needed result %u from const folding results, "
                              "but only got %lu results",
                              value.getResNo(), (unsigned long)results.size()),
                    ErrorValue::ErrorCode::UNKNOWN);
  // The storage-name table answers at once; the list is searched only on a
  // hit.
  RETURN_ERR_IF_NOT(
      !module_.getStorageNames().contains(legalizeName(initializerName)) ||
          !module_.getConstantByName(initializerName),
      strFormat("Already had a Constant by name %s",
                initializerName.str().c_str()),
      ErrorValue::ErrorCode::UNKNOWN);
  RETURN_ERR_IF_NOT(!namedValues_.count(initializerName),
                    strFormat("Should not have been a Constant by name %s "
                              "registered yet",
                              initializerName.str().c_str()),
                    ErrorValue::ErrorCode::UNKNOWN);
  std::unique_ptr<Tensor> &result = results[value.getResNo()];
  RETURN_ERR_IF_NOT(result,
                    strFormat("The folded result %u of %s is the value of "
                              "two initializers",
                              value.getResNo(), N->getName().str().c_str()),
                    ErrorValue::ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // The tensor is moved, not copied, into the module's constant. The reset then marks the slot as
  // used, which the check above relies on to refuse a second initializer for the same result.
  Constant *C =
      module_.createConstant(initializerName, std::move(*result), "*");
  result.reset();
  namedValues_[initializerName] = C->getOutput();
  return C;
}

// An empty vector without an error means that N is no constant operation; the caller turns that
// into an error. Otherwise there is one tensor per result of N, in result order.
Expected<std::vector<Tensor>>
ONNXModelLoader::foldNodeResults(Node *N, llvm::StringRef initializerName) {
  std::vector<Tensor> results;
  if (N->isStorage()) {
    return results;
  }
  // The nodes N is computed from, inputs before users; a placeholder or a
  // side effect anywhere makes N no constant operation.
  std::vector<Node *> order;
  // Marked when pushed, so a node with several users is ordered and cloned once.
  llvm::DenseSet<Node *> visited;
  std::vector<std::pair<Node *, unsigned>> stack{{N, 0}};
  visited.insert(N);
  while (!stack.empty()) {
    // This reference dies when push_back grows the stack, so the input counter is advanced before
    // the push and top is not touched after it.
    auto &top = stack.back();
    Node *cur = top.first;
    if (top.second == 0 && cur->hasSideEffects()) {
      return results;
    }
    if (top.second < cur->getNumInputs()) {
      Node *in = cur->getNthInput(top.second++).getNode();
      if (llvm::isa<Placeholder>(in)) {
        return results;
      }
      if (!in->isStorage() && visited.insert(in).second) {
        stack.push_back({in, 0});
      }
      continue;
    }
    // Reached once all inputs are handled. For Add(Mul(C1, C2), C3) with constant C1 to C3, the
    // order becomes Mul, Add; the constants are skipped.
    order.push_back(cur);
    stack.pop_back();
  }

  Function *scratch = module_.createFunction("eval_replay_const_fold__");
  if (N->getParent()) {
    scratch->setQuantizedRounding(N->getParent()->getQuantizedRounding());
  }
  std::vector<Placeholder *> tmpPHs;
  // Captures tmpPHs by reference, so placeholders added later are covered too. The function goes
  // first because its Save nodes refer to the placeholders.
  auto cleanup = llvm::make_scope_exit([&] {
    module_.eraseFunction(scratch);
    for (Placeholder *PH : tmpPHs) {
      module_.erasePlaceholder(PH);
    }
  });
  llvm::DenseMap<Node *, Node *> clones;
  // Because inputs precede users in the order, the clone of each computed input already exists
  // when its user is rewired. Constant inputs need no rewiring, as the clones read the same
  // storage.
  for (Node *orig : order) {
    Node *copy = scratch->addNode(orig->clone());
    for (unsigned i = 0, e = orig->getNumInputs(); i < e; ++i) {
      NodeValue in = orig->getNthInput(i);
      if (!in.getNode()->isStorage()) {
        copy->setNthInput(i, NodeValue(clones[in.getNode()], in.getResNo()));
      }
    }
    clones[orig] = copy;
  }
  Node *foldedN = clones[N];
  PlaceholderBindings bindings;
  // Every result is saved, not just the requested one, since the caller caches them all for later
  // initializers.
  for (unsigned r = 0, e = N->getNumResults(); r < e; ++r) {
    Placeholder *PH = module_.createPlaceholder(
        N->getType(r), "__CONSTFOLD__TMP__" + N->getName().str(),
        /* isTrainable */ false, "*");
    tmpPHs.push_back(PH);
    scratch->createSave("save_" + PH->getName().str(), foldedN->getNthResult(r),
                        PH);
    // The record's subgraph sizes the results (a fill of the model's
    // shape): without the memory the load fails, naming the initializer.
    const std::string what =
        e == 1 ? "the folded value of initializer " + initializerName.str()
               : strFormat("the folded result %u of %s for initializer %s", r,
                           N->getName().str().c_str(),
                           initializerName.str().c_str());
    Tensor result;
    RETURN_IF_ERR(result.tryReset(*PH->getType(0), what));
    bindings.insert(PH, std::move(result));
  }
  RETURN_IF_ERR(runConstantFunction(*scratch, bindings));
  // The placeholders were created in result order, so the position in the returned vector is the
  // result number.
  for (Placeholder *PH : tmpPHs) {
    Tensor *T = bindings.get(PH);
    CHECK(T) << "foldNodeResults: a result lost its tensor";
    results.push_back(std::move(*T));
  }
  return results;
}

void ONNXModelLoader::deleteConstFoldFunctions() {
  // The names the recorded subgraphs' nodes took go with them.
  std::vector<std::string> names;
  // The names are collected first so that the map does not change while it is iterated. This must
  // also precede erasing the functions, because getParent reads their nodes.
  for (const auto &entry : namedValues_) {
    const Node *N = entry.second.getNode();
    if (N && constFoldFunctions_.count(N->getParent())) {
      names.push_back(entry.getKey().str());
    }
  }
  for (const std::string &name : names) {
    namedValues_.erase(name);
  }
  for (Function *F : constFoldFunctions_) {
    module_.eraseFunction(F);
  }
  // Erased functions must never be erased again.
  constFoldFunctions_.clear();
  // The cache is keyed by node pointers that dangle now; a new node at a reused address could
  // otherwise match an old entry.
  replayedResults_.clear();
}

} // namespace tarq
