/*
 * Turns a graph function into a linear IR program. The scheduler lists the nodes, and the visitor
 * translates each one once, offering it to the backend first, then to the cases for storage and
 * saves, then to the node kind's own rule and last to the generic rule. Translations pass values
 * on through registerIR and valueForNode, so a producer must be translated before its readers. The
 * first node without a translation sets a failure that stops further translation and is returned
 * before the backend checks the program.
 */
#include "tarq/IRGen/IRGen.h"
#include "IRGenRules.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/IRGen/GraphScheduler.h"

#include "glog/logging.h"

namespace tarq {

IRGenVisitor::IRGenVisitor(IRFunction *F, const Backend &B)
    : F_(F), builder_(F), backend_(B) {}

IRGenVisitor::~IRGenVisitor() = default;

// Inputs shared by several nodes are reached repeatedly, and the schedule lists them as well; this
// keeps each from being translated twice.
bool IRGenVisitor::shouldVisit(Node *, Node *N) { return !visited_.count(N); }

// Storage is looked up in the function's own map, other results in the visitor's. A result that no
// translation registered ends the program with a message naming it.
Value *IRGenVisitor::valueForNode(NodeValue V) {
  if (auto *S = llvm::dyn_cast<Storage>(V.getNode())) {
    return F_->getVariableMap()[S];
  }
  auto it = generatedValues_.find(V);
  CHECK(it != generatedValues_.end())
      << "IR generation has no value for result " << V.getResNo() << " of "
      << V.getNode()->getKindName() << " node '" << V.getNode()->getName().str()
      << "' in function '" << F_->getName().str() << "'";
  return it->second;
}

void IRGenVisitor::registerIR(NodeValue V, Value *value) {
  if (auto *S = llvm::dyn_cast<Storage>(V.getNode())) {
    F_->getVariableMap()[S] = value;
    return;
  }
  generatedValues_[V] = value;
}

void IRGenVisitor::setNodeToIR(Node *N, Instruction *I) {
  nodeToInstruction_[N] = I;
}

// Null for a node whose translation recorded no instruction; forwardInstruction depends on that.
Instruction *IRGenVisitor::getNodeToIR(Node *N) const {
  auto it = nodeToInstruction_.find(N);
  return it == nodeToInstruction_.end() ? nullptr : it->second;
}

// The index selects only the type; the name is the same for every result.
AllocActivationInst *IRGenVisitor::createResultBuffer(Node *N, unsigned idx) {
  return builder_.createAllocActivationInst((N->getName() + ".res").str(),
                                            N->getType(idx));
}

void IRGenVisitor::applyPredicate(Node *N, Instruction *I) {
  if (N->hasPredicate()) {
    I->setPredicate(valueForNode(N->getPredicate()));
  }
}

void IRGenVisitor::finishTranslation(Node *N, Instruction *I) {
  applyPredicate(N, I);
  setNodeToIR(N, I);
}

void IRGenVisitor::post(Node *, Node *N) {
  // Marked even after a failure, so that the remaining walk does not enter the node again.
  visited_.insert(N);
  // Later nodes read what the untranslated one did not make.
  if (failure_) {
    return;
  }
  // A backend that returns true has taken over the node, including the registration of results
  // that later nodes read.
  if (backend_.generateInst(N, *this)) {
    return;
  }
  switch (N->getKind()) {
  case Kinded::Kind::ConstantKind:
  case Kinded::Kind::PlaceholderKind: {
    const bool isConstant = N->getKind() == Kinded::Kind::ConstantKind;
    WeightVar *W = builder_.createWeightVar(
        N->getType(0), N->getName(),
        isConstant ? WeightVar::MutabilityKind::Constant
                   : WeightVar::MutabilityKind::Mutable);
    registerIR(N->getNthResult(0), W);
    return;
  }
  case Kinded::Kind::SaveNodeKind: {
    auto *S = llvm::cast<SaveNode>(N);
    Value *src = valueForNode(S->getInput());
    Value *dest = valueForNode(S->getOutput());
    // The copy writes straight into the value of the output, so there is no new buffer to
    // register.
    applyPredicate(N, builder_.createCopyInst(N->getName(), dest, src));
    return;
  }
  default:
    break;
  }
  if (translateByOwnRule(N, *this) || translateByGenericRule(N, *this)) {
    return;
  }
  failure_ = MAKE_ERR(
      ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_NODE_AFTER_OPTIMIZE,
      std::string("IR generation has no translation for ") + N->getKindName() +
          " node '" + N->getName().str() + "' of function '" +
          F_->getName().str() + "' for backend " + backend_.getBackendName());
}

void generateIR(IRFunction &F, const Backend &B) {
  EXIT_ON_ERR(tryGenerateIR(F, B));
}

Error tryGenerateIR(IRFunction &F, const Backend &B) {
  CHECK(F.getInstrs().empty() && F.getWeights().empty())
      << "IR generation fills an empty IR function; '" << F.getName().str()
      << "' has a program already";
  NodesPtrList schedule;
  scheduleGraph(F, schedule);
  // The builder closes every buffer that nothing releases when the visitor
  // goes; the backend judges the program before that.
  IRGenVisitor visitor(&F, B);
  for (Node *N : schedule) {
    N->visit(nullptr, &visitor);
  }
  // After a failure the program is incomplete, so the backend is not asked to judge it.
  RETURN_IF_ERR(visitor.takeFailure());
  if (!B.verify(F)) {
    return MAKE_ERR(
        ErrorValue::ErrorCode::COMPILE_UNSUPPORTED_IR_AFTER_GENERATE,
        "Unsupported instruction(s) found after generating IR " +
            F.getName().str() + " for backend " + B.getBackendName());
  }
  return Error::success();
}

// Answers for a kind what post decides for a node, leaving out the backend's own translations. The
// kinds listed here must match the cases in post.
bool hasTranslation(Kinded::Kind kind) {
  switch (kind) {
  case Kinded::Kind::ConstantKind:
  case Kinded::Kind::PlaceholderKind:
  case Kinded::Kind::SaveNodeKind:
    return true;
  default:
    return hasOwnTranslation(kind) || hasGenericTranslation(kind);
  }
}

} // namespace tarq
