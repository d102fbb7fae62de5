// Constant folding of single operators while a model loads.

#include "CommonOperatorLoaderInstances.h"
#include "CommonOperatorLoaderSupport.h"

#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Quantization/Base/Base.h"

#include "llvm/ADT/ScopeExit.h"

#include <algorithm>

namespace tarq {

namespace {

/// The dequantized values of \p v where it is a Dequantize of a constant
/// of one scale and offset: the interpreter's own arithmetic
/// (quantization::dequantizeTensor), without compiling and running a
/// function for it. None for any other value.
Expected<llvm::Optional<Tensor>> dequantizedConstant(NodeValue v) {
  auto *DQ = llvm::dyn_cast<DequantizeNode>(v.getNode());
  if (!DQ) {
    return llvm::Optional<Tensor>();
  }
  auto *C = llvm::dyn_cast<Constant>(DQ->getInput().getNode());
  const ElemKind kind = DQ->getInput().getElementType();
  if (!C || !(C->getPayload().getType() == *DQ->getInput().getType()) ||
      (kind != ElemKind::Int8QTy && kind != ElemKind::UInt8QTy &&
       kind != ElemKind::Int16QTy && kind != ElemKind::Int32QTy)) {
    return llvm::Optional<Tensor>();
  }
  Tensor values;
  ASSIGN_VALUE_OR_RETURN_ERR(
      values, quantization::dequantizeTensor(C->getPayload(),
                                             DQ->getResult().getElementType()));
  return llvm::Optional<Tensor>(std::move(values));
}

} // namespace

//===----------------------------------------------------------------------===//
// Loader-side constant folding
//===----------------------------------------------------------------------===//

template <typename OpType, typename AttrType>
Error CommonOperatorLoader<OpType, AttrType>::constantFoldInLoader(
    Function *F, CommonOperatorLoader &tmpLoader, const OpType &op) {
  Module &M = module_;
  for (const std::string &name : op.input()) {
    // Absent optional inputs have empty names and no value.
    if (name.empty()) {
      continue;
    }
    Constant *C = getConstantByNameOrNull(name);
    RETURN_ERR_IF_NOT(C, "No constant found", ErrorValue::ErrorCode::UNKNOWN);
    tmpLoader.namedValues_[name] = C->getOutput();
  }
  RETURN_IF_ERR(tmpLoader.loadOperator(op));
  // An operator that the loader computed itself (a dequantization of a
  // scale per axis) left its results as constants and nothing to run.
  if (F->getNodes().empty()) {
    std::vector<Constant *> computed;
    for (const std::string &name : op.output()) {
      NodeValue value;
      ASSIGN_VALUE_OR_RETURN_ERR(value, tmpLoader.getNodeValueByName(name));
      if (auto *C = llvm::dyn_cast<Constant>(value.getNode())) {
        computed.push_back(C);
      }
    }
    if (computed.size() == size_t(op.output_size())) {
      for (size_t i = 0, e = computed.size(); i < e; ++i) {
        // An input passed through (an Identity), or a constant that
        // several outputs name, keeps its values; a constant that the
        // operator made for one output gives them up.
        bool shared =
            std::count(computed.begin(), computed.end(), computed[i]) > 1;
        for (const std::string &name : op.input()) {
          shared |=
              !name.empty() && getConstantByNameOrNull(name) == computed[i];
        }
        Tensor values = shared ? computed[i]->getPayload().clone()
                               : std::move(computed[i]->getPayloadMutable());
        RETURN_IF_ERR(
            createAndRegisterConstant(op.output(int(i)), std::move(values),
                                      "*"));
      }
      return Error::success();
    }
  }

  // What the run materializes is sized before anything is allocated: every
  // result of every node the operator built (a Tile chain, an Expand or the
  // Splat of a ConstantOfShape computes all of them), and the outputs.
  size_t totalBytes = 0;
  auto account = [&](TypeRef ty) -> Error {
    const size_t bytes = ty->getSizeInBytes();
    RETURN_ERR_IF_NOT(bytes <=
                          ProtobufLoader::constantFoldSizeLimit - totalBytes,
                      strFormat("Folding %s would compute more than %zu bytes",
                                loadOperatorName(op).c_str(),
                                ProtobufLoader::constantFoldSizeLimit),
                      ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
    totalBytes += bytes;
    return Error::success();
  };
  for (const Node &N : F->getNodes()) {
    for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
      RETURN_IF_ERR(account(N.getType(r)));
    }
  }
  std::vector<NodeValue> results;
  for (const std::string &name : op.output()) {
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, tmpLoader.getNodeValueByName(name));
    RETURN_IF_ERR(account(value.getType()));
    results.push_back(value);
  }
  // A Dequantize of a constant (a DequantizeLinear of weights or a bias of
  // one scale) is computed here, as the run would compute it.
  if (results.size() == 1 && F->getNodes().size() == 1) {
    llvm::Optional<Tensor> values;
    ASSIGN_VALUE_OR_RETURN_ERR(values, dequantizedConstant(results[0]));
    if (values) {
      return createAndRegisterConstant(op.output(0), std::move(*values), "*");
    }
  }

  std::vector<Placeholder *> tmpPHs;
  std::vector<SaveNode *> saves;
  auto eraseTemporaries = llvm::make_scope_exit([&] {
    for (SaveNode *save : saves) {
      F->eraseNode(save);
    }
    for (Placeholder *PH : tmpPHs) {
      detail::erasePlaceholder(M, PH);
    }
  });
  // Declared after the guard: its tensors go before their placeholders.
  PlaceholderBindings bindings;
  for (size_t i = 0, e = results.size(); i < e; ++i) {
    Placeholder *PH = M.createPlaceholder(
        results[i].getType(), "__CONSTFOLD__TMP__" + op.output(int(i)),
        /* isTrainable */ false, "*");
    tmpPHs.push_back(PH);
    saves.push_back(
        F->createSave("save_" + PH->getName().str(), results[i], PH));
  }
  for (size_t i = 0, e = tmpPHs.size(); i < e; ++i) {
    // The model sizes the results (a fill of its own shape): without the
    // memory the operator stays unfolded.
    Tensor result;
    RETURN_IF_ERR(result.tryReset(*tmpPHs[i]->getType(0),
                                  "the folded value of " + op.output(int(i))));
    bindings.insert(tmpPHs[i], std::move(result));
  }
  RETURN_IF_ERR(runConstantFunction(*F, bindings));
  for (size_t i = 0, e = tmpPHs.size(); i < e; ++i) {
    Tensor *T = bindings.get(tmpPHs[i]);
    CHECK(T) << "constantFoldInLoader: an output lost its tensor";
    RETURN_IF_ERR(
        createAndRegisterConstant(op.output(int(i)), std::move(*T), "*"));
  }
  return Error::success();
}

template <typename OpType, typename AttrType>
Expected<bool> CommonOperatorLoader<OpType, AttrType>::foldOperatorInLoader(
    const OpType &op, TmpLoaderFactory makeTmpLoader) {
  std::vector<NodeValue> inputs;
  for (const std::string &name : op.input()) {
    // Absent optional inputs have empty names.
    if (name.empty()) {
      continue;
    }
    NodeValue value;
    ASSIGN_VALUE_OR_RETURN_ERR(value, getNodeValueByName(name));
    inputs.push_back(value);
  }
  if (!isConstantFoldable(inputs, OperatorRecordTraits<OpType>::typeName(op))) {
    return false;
  }
  Module &M = module_;
  const size_t constantsBefore = M.getConstants().size();
  Function *F = M.createFunction("eval_const_fold__");
  if (this->function_) {
    F->setQuantizedRounding(this->function_->getQuantizedRounding());
  }
  Error err = Error::empty();
  {
    std::unique_ptr<CommonOperatorLoader> tmpLoader = makeTmpLoader(F);
    err = constantFoldInLoader(F, *tmpLoader, op);
  }
  M.eraseFunction(F);
  // Constants the temporary load made are orphans now; the folded results
  // stay.
  llvm::SmallPtrSet<Constant *, 4> results;
  for (const std::string &name : op.output()) {
    if (Constant *C = getConstantByNameOrNull(name)) {
      results.insert(C);
    }
  }
  detail::eraseConstantsAddedSince(M, constantsBefore, results);
  RETURN_IF_ERR(std::move(err));
  return true;
}

template <typename OpType, typename AttrType>
void CommonOperatorLoader<OpType, AttrType>::noteNotFolded(
    const OpType &op, const std::string *foldFailure) {
  const std::vector<std::string> outputs(op.output().begin(),
                                         op.output().end());
  auto noteCause = [&](const std::string &why) {
    noteUnfolded(outputs,
                 strFormat("node '%s' of type %s did not fold while loading: "
                           "%s",
                           loadOperatorName(op).c_str(),
                           OperatorRecordTraits<OpType>::typeName(op).c_str(),
                           why.c_str()));
  };
  if (foldFailure) {
    noteCause(*foldFailure);
    return;
  }
  const bool optionOn = getConstantFoldLoaderOpsFlag();
  if (!optionOn || !constantFoldLoaderOps_) {
    // Read from the table: a lookup would save a value of another function.
    std::vector<NodeValue> inputs;
    bool known = true;
    for (const std::string &name : op.input()) {
      if (name.empty()) {
        continue;
      }
      auto it = namedValues_.find(name);
      known = it != namedValues_.end();
      if (!known) {
        break;
      }
      inputs.push_back(it->second);
    }
    if (known && isFoldableOperator(
                     inputs, OperatorRecordTraits<OpType>::typeName(op))) {
      noteCause(optionOn ? "folding at load is off for this loader"
                         : "folding at load is off (-const-fold-ops=false)");
      return;
    }
  }
  // An operator over a value that did not fold does not fold either: its
  // results carry the first cause.
  for (const std::string &name : op.input()) {
    if (const std::string *why = whyNotFolded(name)) {
      // A copy: noting may move the entries.
      const std::string cause = *why;
      noteUnfolded(outputs, cause);
      return;
    }
  }
}

TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()

} // namespace tarq
