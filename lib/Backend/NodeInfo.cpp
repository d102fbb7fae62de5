#include "tarq/Backend/NodeInfo.h"

namespace tarq {

NodeInfo::NodeInfo(const Node &N) : Kinded(N.getKind()), name_(N.getName()) {
  for (unsigned i = 0, e = N.getNumResults(); i < e; i++) {
    outTypes_.push_back(N.getType(i));
  }
  for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
    // An absent optional input keeps its position with no type.
    NodeValue input = N.getNthInput(i);
    inTypes_.push_back(input.getNode() ? input.getType() : nullptr);
  }
}

bool NodeInfo::allInputsAndOutputsHaveSameElemKind(
    llvm::ArrayRef<ElemKind> allowedElemKinds,
    const std::unordered_set<unsigned> &ignoreIn,
    const std::unordered_set<unsigned> &ignoreOut) const {
  auto allOf = [](llvm::ArrayRef<TypeRef> types,
                  const std::unordered_set<unsigned> &ignore, ElemKind kind) {
    for (unsigned i = 0, e = types.size(); i < e; i++) {
      if (!types[i] || ignore.count(i)) {
        continue;
      }
      if (types[i]->getElementType() != kind) {
        return false;
      }
    }
    return true;
  };
  for (ElemKind kind : allowedElemKinds) {
    if (allOf(inTypes_, ignoreIn, kind) && allOf(outTypes_, ignoreOut, kind)) {
      return true;
    }
  }
  return false;
}

} // namespace tarq
