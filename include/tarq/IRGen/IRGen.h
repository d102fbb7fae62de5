#ifndef TARQ_IRGEN_IRGEN_H
#define TARQ_IRGEN_IRGEN_H

// IR generation: the translation of a scheduled graph Function into the
// instruction program of its IRFunction. Storage nodes become weight
// variables, a Save a copy into its placeholder's weight, and every other
// node the instructions of its kind over new activation buffers. Backends
// see the walker in Backend::generateInst and may translate a node
// themselves.

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/NodeValue.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"

namespace tarq {

class Backend;
class Instruction;
class IRFunction;
class Value;

/// The walker that translates one graph function: each node once, after
/// the producers it reads. It keeps the IR value of every translated result
/// (storage nodes' weights live in the IR function's variable map) and the
/// instruction each translation names as its node's own.
class IRGenVisitor : public NodeWalker {
public:
  IRGenVisitor(IRFunction *F, const Backend &B);
  ~IRGenVisitor() override;

  bool shouldVisit(Node *parent, Node *N) override;
  /// Translates \p N: the backend's hook first, then the rule of its kind.
  /// A node that nothing translates (the backend accepted a kind it neither
  /// lowers nor has instructions for) is recorded, and the walk translates
  /// nothing more.
  void post(Node *parent, Node *N) override;
  /// Why the translation stopped; success when it did not.
  Error takeFailure() { return std::move(failure_); }

  /// The IR value of \p V: a storage node's weight, or the value registered
  /// for that result. A result of another node that nothing registered
  /// stops the program: a translation left a value out.
  Value *valueForNode(NodeValue V);
  /// Records \p value as the IR value of \p V.
  void registerIR(NodeValue V, Value *value);
  /// Maps \p N to \p I, replacing an earlier entry.
  void setNodeToIR(Node *N, Instruction *I);
  /// The instruction mapped to \p N, or null.
  Instruction *getNodeToIR(Node *N) const;

  IRBuilder &getBuilder() { return builder_; }
  IRFunction *getFunction() const { return F_; }
  const Backend &getBackend() const { return backend_; }

  // Steps the translation rules share.

  /// The buffer of result \p idx of \p N: an activation of the result's type
  /// named after the node with ".res".
  AllocActivationInst *createResultBuffer(Node *N, unsigned idx);
  /// Puts the predicate of \p N, if any, on \p I and maps \p N to \p I.
  void finishTranslation(Node *N, Instruction *I);
  /// Puts the predicate of \p N, if any, on \p I: every instruction that
  /// computes for a predicated node runs under its predicate.
  void applyPredicate(Node *N, Instruction *I);

private:
  llvm::DenseSet<Node *> visited_;
  llvm::DenseMap<NodeValue, Value *> generatedValues_;
  llvm::DenseMap<Node *, Instruction *> nodeToInstruction_;
  IRFunction *F_;
  IRBuilder builder_;
  const Backend &backend_;
  Error failure_{Error::success()};
};

/// Fills the empty IR function \p F with the program of its graph function,
/// compiled for \p B: weights, then the instructions in schedule order, then
/// a release of every buffer nothing releases. A program that \p B refuses
/// stops the compile with code COMPILE_UNSUPPORTED_IR_AFTER_GENERATE.
void generateIR(IRFunction &F, const Backend &B);
/// generateIR, with a program that \p B refuses returned as that error.
Error tryGenerateIR(IRFunction &F, const Backend &B);

/// Whether IR generation translates nodes of \p kind without the help of a
/// backend.
bool hasTranslation(Kinded::Kind kind);

} // namespace tarq

#endif // TARQ_IRGEN_IRGEN_H
