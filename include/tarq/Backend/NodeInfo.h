#ifndef TARQ_BACKEND_NODEINFO_H
#define TARQ_BACKEND_NODEINFO_H

#include "tarq/Base/Type.h"
#include "tarq/Graph/Node.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <unordered_set>

namespace tarq {

/// One graph node as a backend's support question sees it: its kind, the
/// types of its inputs and results, and its name. The types are the module's
/// uniqued types and the name views the node's own, so a NodeInfo lives on
/// the stack for one question.
class NodeInfo : public Kinded {
public:
  explicit NodeInfo(const Node &N);
  NodeInfo(Kinded::Kind kind, llvm::ArrayRef<TypeRef> inTypes,
           llvm::ArrayRef<TypeRef> outTypes, llvm::StringRef name = "")
      : Kinded(kind), inTypes_(inTypes.begin(), inTypes.end()),
        outTypes_(outTypes.begin(), outTypes.end()), name_(name) {}

  llvm::ArrayRef<TypeRef> getInTypes() const { return inTypes_; }
  llvm::ArrayRef<TypeRef> getOutTypes() const { return outTypes_; }
  TypeRef getInTy(size_t idx) const { return inTypes_[idx]; }
  TypeRef getOutTy(size_t idx) const { return outTypes_[idx]; }
  ElemKind getInElemTy(size_t idx) const { return inTypes_[idx]->getElementType(); }
  ElemKind getOutElemTy(size_t idx) const {
    return outTypes_[idx]->getElementType();
  }
  size_t getNumInputs() const { return inTypes_.size(); }
  size_t getNumResults() const { return outTypes_.size(); }
  llvm::StringRef getName() const { return name_; }

  /// True when one kind of \p allowedElemKinds is the element kind of every
  /// input and result whose index is not ignored.
  bool allInputsAndOutputsHaveSameElemKind(
      llvm::ArrayRef<ElemKind> allowedElemKinds,
      const std::unordered_set<unsigned> &ignoreIn = {},
      const std::unordered_set<unsigned> &ignoreOut = {}) const;

private:
  llvm::SmallVector<TypeRef, 6> inTypes_;
  llvm::SmallVector<TypeRef, 2> outTypes_;
  llvm::StringRef name_;
};

} // namespace tarq

#endif // TARQ_BACKEND_NODEINFO_H
