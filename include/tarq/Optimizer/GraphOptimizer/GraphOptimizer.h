#ifndef TARQ_OPTIMIZER_GRAPHOPTIMIZER_GRAPHOPTIMIZER_H
#define TARQ_OPTIMIZER_GRAPHOPTIMIZER_GRAPHOPTIMIZER_H

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPasses.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/Support/CommandLine.h"

#include <unordered_map>
#include <vector>

namespace tarq {

class Backend;
struct CompilationContext;

/// The option category of the graph optimizations.
extern llvm::cl::OptionCategory graphOptCat;
/// The largest element count of a constant that CSE deduplicates; 0 means
/// no limit.
extern llvm::cl::opt<unsigned> constDedupSizeOpt;

/// Erases every constant of \p M that nothing uses.
void deleteUnusedConstants(Module &M);

/// A constant that can be changed in place for \p N's only user in \p F:
/// \p N itself when no one else can see it, else a fresh copy (not yet
/// connected). Null when \p N is not a constant, or when the copy cannot be
/// had (the failure is then recorded in \p F).
Constant *getUniquelyUsedConstant(Function *F, Node &N);

/// True when \p C is a 4-D float constant that holds one value per index of
/// dimension \p axis; \p values[c] then holds the value of index c.
bool isConstBroadcasted(std::vector<float> &values, const Constant &C,
                        unsigned axis);

/// Orders \p slices into a chain along \p dim that starts at 0 and whose
/// last slice reaches the end of their input in every dimension. True when
/// the chain has at least two slices; \p order may hold fewer slices than
/// were given.
bool findSlicesThatSpanInput(llvm::ArrayRef<SliceNode *> slices, unsigned dim,
                             std::vector<SliceNode *> &order);

/// True when the chain \p order (from findSlicesThatSpanInput) cuts its input
/// into pieces that cover every element once: along \p dim end to end, and
/// over the whole extent of every other dimension.
bool slicesCoverInput(llvm::ArrayRef<SliceNode *> order, unsigned dim);

/// Walks the single-user chain of Add/Sub/Mul/Div with per-channel
/// constants below \p start and accumulates it into the per-channel affine
/// map \p scale * x + \p bias (float constants, one element per channel).
/// Returns the chain's last value, \p start itself when nothing was taken.
NodeValue collectArithmeticChain(Function *F, NodeValue start,
                                 Constant &scale, Constant &bias,
                                 int channelIdx);

/// Rescales the constant filter and bias of \p conv so that it alone
/// computes \p conv followed by \p bn; false when a precondition fails, and
/// then nothing changed. ElemTy is float, float16 or bfloat16.
template <typename ElemTy>
bool normalizeWeights(Module *M, ConvolutionNode &conv,
                      BatchNormalizationNode &bn);

/// True when \p base may read a result of \p target, directly or through
/// other nodes, as far as a search of \p depth levels tells; a search that
/// runs out of depth assumes a dependence.
bool mayDepend(const Node *base, const Node *target, unsigned depth);

/// True when \p N is a Splat of the number \p val.
bool isSplatOfVal(const Node *N, float val);
/// True when \p N (not null) is a Splat.
bool isConstant(const Node *N);

/// True when \p N stands for one float value (a Splat, or a float Constant
/// of one element, maybe behind Tiles); writes it to \p val.
bool getFloatScalar(const Node *N, float *val);

/// Moves the activation that is \p N's only user into \p N's fused
/// activation when \p B supports it; true when it did.
template <class ConvNodeTy>
bool fuseActivation(ConvNodeTy *N, Function *F, const Backend *B);

/// Quantizes in place the constants that feed Quantize nodes of \p F, then
/// removes what that left unused.
void convertQuantizedConstants(Function *F, CompilationContext &cctx);

/// Turns the placeholders of \p F that have a tensor in \p bindings into
/// constants holding a copy of it, except those in \p exceptions; only the
/// uses within \p F change. A copy that cannot be had is recorded as \p F's
/// failure and ends the conversion.
void convertPlaceholdersToConstants(Function *F,
                                    const PlaceholderBindings &bindings,
                                    llvm::ArrayRef<Placeholder *> exceptions);

/// Hides every constant of a module behind a temporary placeholder while a
/// network is compiled with delayed constant modification, and puts the
/// constants back when restored or destroyed. The host manager makes one
/// per network it adds.
class ConstantModificationPreventer {
public:
  ConstantModificationPreventer(Module &M, CompilationContext &cctx);
  ~ConstantModificationPreventer();
  ConstantModificationPreventer(const ConstantModificationPreventer &) =
      delete;
  ConstantModificationPreventer &
  operator=(const ConstantModificationPreventer &) = delete;

  /// Swaps every constant for a placeholder and turns constant folding off.
  void activate();
  /// Puts the constants back and restores constant folding; the guard is
  /// then dismissed. Does nothing when not active.
  void deactivateAndRestore();
  bool isActive() const { return active_; }
  /// The temporary placeholder of each hidden constant.
  const std::unordered_map<Placeholder *, Constant *> &
  getSwappedConstants() const {
    return swappedConstants_;
  }

private:
  Module &mod_;
  CompilationContext &cctx_;
  bool origEnableConstantFolding_;
  bool active_{false};
  std::unordered_map<Placeholder *, Constant *> swappedConstants_;
};

/// Records the nodes of a function depth first, every node before its
/// operands, starting from the nodes that nothing uses in list order.
class PreOrderVisitor : public NodeWalker {
public:
  void pre(Node *parent, Node *N) override;
  bool shouldVisit(Node *parent, Node *N) override;
  bool shouldVisit(const Node *parent, const Node *N) override;

protected:
  std::vector<Node *> order_;
  llvm::DenseSet<Node *> visited_;
};

class GraphPreOrderVisitor : public PreOrderVisitor {
public:
  explicit GraphPreOrderVisitor(Function &F) : F_(F) {}
  /// The order, computed at the first request (the walk needs no recursion,
  /// so functions of any depth are fine).
  llvm::ArrayRef<Node *> nodesInPreOrder();

private:
  Function &F_;
};

} // namespace tarq

#endif // TARQ_OPTIMIZER_GRAPHOPTIMIZER_GRAPHOPTIMIZER_H
