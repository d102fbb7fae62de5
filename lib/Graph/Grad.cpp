/*
 * Turns a function into its training copy: differentiate clones it, walks the clone from users
 * back to producers, and lets one rule per node kind turn the gradient of a result into gradients
 * of the inputs. The rules meet only in GraphGradMapper, which maps an activation to the sum of
 * the contributions seen so far, so a node's rule has to run after those of its users. Gradients
 * that reach placeholders end either in Saves listed for the caller or in SGD updates written back
 * to the placeholders.
 */
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/NodeClassSupport.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/Support/Casting.h"

#include "glog/logging.h"

#include <initializer_list>
#include <limits>
#include <string>

namespace tarq {

// The first contribution is stored as it is, and each later one is chained through a new Add, so
// a, b and c give Add(Add(a, b), c). An entry whose node is null counts as absent, because
// getGradient can leave such entries behind. The Add takes the type of the earlier sum, so all
// contributions to one activation must have one type.
void GraphGradMapper::addGradient(NodeValue activation, NodeValue gradient) {
  auto it = map_.find(activation);
  if (it == map_.end() || !it->second.getNode()) {
    map_[activation] = gradient;
    return;
  }
  // Several contributions to one gradient add up.
  NodeValue previous = it->second;
  auto *sum = F_->addNode(
      new AddNode("updateGrad", previous.getType(), previous, gradient));
  it->second = sum->getResult();
}

// The subscript inserts an empty NodeValue for an unknown activation, so a mere query makes the
// key exist. Callers have to test the node of the returned value as well, as requireGradient and
// hasRecorded do.
NodeValue GraphGradMapper::getGradient(NodeValue activation) {
  return map_[activation];
}

// For callers that cannot go on without a gradient: it aborts and names the node and result, where
// getGradient would hand back an empty value.
NodeValue requireGradient(GraphGradMapper &mapper, NodeValue result) {
  CHECK(mapper.hasGradient(result) && mapper.getGradient(result).getNode())
      << "No gradient recorded for result " << result.getResNo() << " of '"
      << result.getNode()->getName().str() << "'";
  return mapper.getGradient(result);
}

// differentiate reads this list backwards, so it depends on inputs being posted before their
// users.
void PostOrderVisitor::post(Node * /*parent*/, Node *node) {
  visited_.insert(node);
  postOrder_.push_back(node);
}

// A node reached along several edges gets one place in postOrder_, because it is refused once it
// has been posted. The mark is set in post and not on entry, which presumes a graph without
// cycles.
bool PostOrderVisitor::shouldVisit(Node * /*parent*/, Node *node) {
  return !visited_.count(node);
}

bool PostOrderVisitor::shouldVisit(const Node * /*parent*/, const Node *node) {
  return !visited_.count(node);
}

namespace {

using Kind = Kinded::Kind;

/// The name of \p N followed by each of \p words, each after "_".
std::string gradName(const Node *N, std::initializer_list<const char *> words) {
  // A node conv with the words grad and reshape gives conv_grad_reshape. Two nodes may get the
  // same name here; addNode makes it unique when they join the function.
  std::string name = N->getName().str();
  for (const char *word : words) {
    name += '_';
    name += word;
  }
  return name;
}

/// \p value as a dimension; a larger value cannot be one.
dim_t toDim(uint64_t value, const Node *N) {
  // Compared in 64 bits before the cast, since a narrower dim_t would cut off the high bits and
  // give a wrong but plausible shape.
  CHECK_LE(value, uint64_t(std::numeric_limits<dim_t>::max()))
      << "differentiate: a gradient dimension of '" << N->getName().str()
      << "' does not fit a dimension (" << value << ")";
  return dim_t(value);
}

/// Builds the gradient nodes of one training copy. Nodes made through the
/// builders join the function at once; the others wait in pending_ until
/// every rule has run, so that the walk never meets them.
class GradientBuilder {
  Function *G_;
  Module *M_;
  // Bound to the training copy, so the Adds that sum up gradients join it during the walk.
  GraphGradMapper mapper_;
  // Nodes that no function holds yet, in creation order; the work must end with addPending or they
  // never reach G_.
  std::vector<Node *> pending_;

  template <class NodeTy> NodeTy *pend(NodeTy *N) {
    pending_.push_back(N);
    return N;
  }

  /// Whether \p value has a gradient other than the empty value.
  bool hasRecorded(NodeValue value) {
    return mapper_.hasGradient(value) && mapper_.getGradient(value).getNode();
  }
  // The gradient of result 0. Rules other than saveRule can rely on it, because differentiateNode
  // checks that it exists before it calls them.
  NodeValue outGrad(Node *N) { return mapper_.getGradient(N->getNthResult(0)); }

  void saveRule(SaveNode *N);
  void maxPoolRule(MaxPoolNode *N);
  void batchNormRule(BatchNormalizationNode *N);
  void batchedReduceAddRule(BatchedReduceAddNode *N);
  void pairwiseDotRule(BatchedPairwiseDotProductNode *N);
  void reshapeRule(ReshapeNode *N);
  void sliceRule(SliceNode *N);
  void tileRule(TileNode *N);
  void convertToRule(ConvertToNode *N);
  template <class ProductTy>
  void productRule(ProductTy *N, llvm::ArrayRef<unsigned> shuffle);
  void concatRule(ConcatNode *N);
  void transposeRule(TransposeNode *N);
  void gatherRule(GatherNode *N);

public:
  explicit GradientBuilder(Function *G)
      : G_(G), M_(G->getParent()), mapper_(G) {}

  /// Applies the rule of \p N's kind.
  void differentiateNode(Node *N);
  /// Saves the gradient of every placeholder of \p order that has one and
  /// lists it in \p gradients.
  void saveGradients(llvm::ArrayRef<Node *> order,
                     PlaceholderGradientList &gradients);
  /// Updates every trainable placeholder of \p order that has a gradient.
  void addUpdates(llvm::ArrayRef<Node *> order, const TrainingConfig &config);
  /// Adds the pending nodes to the function in the order of their creation.
  void addPending();
};

// Runs after the rules of the node's users. Leaves and Saves are handled before the gradient
// check: a leaf has no inputs, so its gradient just stays in the mapper for saveGradients or
// addUpdates, and a Save is where gradients start. A kind without a rule aborts only if a gradient
// has reached it.
void GradientBuilder::differentiateNode(Node *N) {
  switch (N->getKind()) {
  case Kind::ConstantKind:
  case Kind::PlaceholderKind:
  case Kind::SplatNodeKind:
    return;
  case Kind::SaveNodeKind:
    return saveRule(llvm::cast<SaveNode>(N));
  default:
    break;
  }
  // A result that reaches no Save has a zero gradient: nothing to pass on.
  if (N->getNumResults() == 0 || !hasRecorded(N->getNthResult(0))) {
    return;
  }
  switch (N->getKind()) {
// These kinds leave the rule to their node class: getGrad works on the mapper, and the node it
// returns is queued here.
#define TARQ_GRAD_BY_NODE(CLASS)                                               \
  case Kind::CLASS##Kind:                                                      \
    pend(llvm::cast<CLASS>(N)->getGrad(mapper_));                              \
    return;
    TARQ_GRAD_BY_NODE(ConvolutionNode)
    TARQ_GRAD_BY_NODE(AvgPoolNode)
    TARQ_GRAD_BY_NODE(AdaptiveAvgPoolNode)
    TARQ_GRAD_BY_NODE(FullyConnectedNode)
    TARQ_GRAD_BY_NODE(LocalResponseNormalizationNode)
    TARQ_GRAD_BY_NODE(SoftMaxNode)
    TARQ_GRAD_BY_NODE(CrossEntropyLossNode)
    TARQ_GRAD_BY_NODE(RegressionNode)
    TARQ_GRAD_BY_NODE(AddNode)
    TARQ_GRAD_BY_NODE(MulNode)
    TARQ_GRAD_BY_NODE(SubNode)
    TARQ_GRAD_BY_NODE(DivNode)
    TARQ_GRAD_BY_NODE(SparseLengthsSumNode)
    TARQ_GRAD_BY_NODE(SparseLengthsWeightedSumNode)
    TARQ_GRAD_BY_NODE(ReluNode)
    TARQ_GRAD_BY_NODE(SigmoidNode)
    TARQ_GRAD_BY_NODE(TanhNode)
#undef TARQ_GRAD_BY_NODE
  case Kind::MaxPoolNodeKind:
    return maxPoolRule(llvm::cast<MaxPoolNode>(N));
  case Kind::BatchNormalizationNodeKind:
    return batchNormRule(llvm::cast<BatchNormalizationNode>(N));
  case Kind::BatchedReduceAddNodeKind:
    return batchedReduceAddRule(llvm::cast<BatchedReduceAddNode>(N));
  case Kind::BatchedPairwiseDotProductNodeKind:
    return pairwiseDotRule(llvm::cast<BatchedPairwiseDotProductNode>(N));
  case Kind::ReshapeNodeKind:
    return reshapeRule(llvm::cast<ReshapeNode>(N));
  case Kind::SliceNodeKind:
    return sliceRule(llvm::cast<SliceNode>(N));
  case Kind::TileNodeKind:
    return tileRule(llvm::cast<TileNode>(N));
  case Kind::ConvertToNodeKind:
    return convertToRule(llvm::cast<ConvertToNode>(N));
  case Kind::MatMulNodeKind:
    return productRule(llvm::cast<MatMulNode>(N), {1, 0});
  case Kind::BatchMatMulNodeKind:
    // Dimension 0 is the batch and stays in front; only the two matrix dimensions change places.
    return productRule(llvm::cast<BatchMatMulNode>(N), {0, 2, 1});
  case Kind::ConcatNodeKind:
    return concatRule(llvm::cast<ConcatNode>(N));
  case Kind::TransposeNodeKind:
    return transposeRule(llvm::cast<TransposeNode>(N));
  case Kind::GatherNodeKind:
    return gatherRule(llvm::cast<GatherNode>(N));
  default:
    LOG(FATAL) << "differentiate: node '" << N->getName().str()
               << "' of kind " << N->getKindName()
               << " has no gradient rule";
  }
}

// Starts the backward flow: without a recorded gradient for the saved value, differentiateNode
// would skip whatever feeds this Save. The value is zero, so it changes no sum that it becomes
// part of.
void GradientBuilder::saveRule(SaveNode *N) {
  NodeValue input = N->getInput();
  auto *zero = pend(new SplatNode(gradName(N, {"grad"}), input.getType(), 0));
  mapper_.addGradient(input, zero->getResult());
  mapper_.addGradient(N->getOutput(), zero->getResult());
}

// Result 0 is known to have a gradient, but Argmax may have no user that gave it one, so it gets a
// zero of its own type before getGrad works on the mapper.
void GradientBuilder::maxPoolRule(MaxPoolNode *N) {
  NodeValue argmax = N->getArgmax();
  auto *zero = pend(new SplatNode(gradName(N, {"grad"}), argmax.getType(), 0));
  mapper_.addGradient(argmax, zero->getResult());
  pend(N->getGrad(mapper_));
}

// Mean and Var are state that a training run overwrites: the statistics updated from the input are
// saved into the same placeholders, which is why a Constant is refused here.
void GradientBuilder::batchNormRule(BatchNormalizationNode *N) {
  auto *mean = llvm::dyn_cast<Placeholder>(N->getMean().getNode());
  auto *var = llvm::dyn_cast<Placeholder>(N->getVar().getNode());
  CHECK(mean && var) << "differentiate: BatchNormalization '"
                     << N->getName().str()
                     << "' needs Placeholders for Mean and Var";
  auto *stats = pend(new MeanVarNormalizationNode(
      gradName(N, {"grad"}), N->getInput(), N->getMean(), N->getVar(),
      N->getChannelIdx(), N->getMomentum()));
  // createSave puts these Saves into the function right away, while the node they read is still
  // pending. List order therefore does not follow data flow.
  G_->createSave(gradName(N, {"grad", "mean"}), stats->getNewMean(), mean);
  G_->createSave(gradName(N, {"grad", "var"}), stats->getNewVar(), var);
  pend(N->getGrad(mapper_));
}

// A sum passes its gradient unchanged to each summed element, so the reduced axis comes back with
// size 1 and is then repeated. For a batch {4, 3} reduced on axis 0 the gradient {3} becomes {1,
// 3} and, tiled 4 times, {4, 3}.
void GradientBuilder::batchedReduceAddRule(BatchedReduceAddNode *N) {
  NodeValue batch = N->getBatch();
  const unsigned axis = N->getAxis();
  CHECK_LT(axis, batch.dims().size())
      << "differentiate: BatchedReduceAdd '" << N->getName().str()
      << "' reduces axis " << axis << " of a rank " << batch.dims().size()
      << " batch";
  std::vector<dim_t> kept(batch.dims().begin(), batch.dims().end());
  kept[axis] = 1;
  auto *reshaped =
      G_->createReshape(gradName(N, {"grad", "reshape"}), outGrad(N), kept, "*");
  auto *tile = pend(new TileNode(gradName(N, {"grad", "tile"}),
                                 batch.getType(), reshaped->getResult(),
                                 batch.dims()[axis], axis));
  mapper_.addGradient(batch, tile->getResult());
}

// One gradient node serves all inputs. It gets one result per input, with that input's type and in
// input order, so result i is the gradient of inputs[i].
void GradientBuilder::pairwiseDotRule(BatchedPairwiseDotProductNode *N) {
  NodeValueArrayRef inputs = N->getInputs();
  auto *grad = pend(new BatchedPairwiseDotProductGradNode(
      gradName(N, {"grad"}), outGrad(N), inputs));
  for (NodeValue input : inputs) {
    grad->addResult(input.getType());
  }
  for (unsigned i = 0, e = unsigned(inputs.size()); i < e; ++i) {
    mapper_.addGradient(inputs[i], grad->getNthResult(i));
  }
}

void GradientBuilder::reshapeRule(ReshapeNode *N) {
  NodeValue input = N->getInput();
  auto *back = pend(new ReshapeNode(
      gradName(N, {"grad", "reshape"}), input.getType(), outGrad(N),
      std::vector<dim_t>(input.dims().begin(), input.dims().end()),
      N->getLayout().str()));
  mapper_.addGradient(input, back->getResult());
}

// Elements outside the slice did not affect the result, so their gradient is zero. A slice {2}
// taken from position 3 of an input {6} gives zeros at 0 to 2 and at 5, and the gradient at 3 and
// 4.
void GradientBuilder::sliceRule(SliceNode *N) {
  NodeValue input = N->getInput();
  auto *zero =
      pend(new SplatNode(gradName(N, {"expand"}), input.getType(), 0));
  auto *insert = pend(new InsertTensorNode(gradName(N, {"grad"}),
                                           zero->getResult(), outGrad(N),
                                           N->getStart().vec(), 1, 0));
  mapper_.addGradient(input, insert->getResult());
}

// An input element feeds every copy, so its gradient is a sum over the copies. For an input {2, 3}
// tiled 4 times on axis 1, the gradient {2, 12} is read as {2, 4, 3} and summed over axis 1 back
// to {2, 3}.
void GradientBuilder::tileRule(TileNode *N) {
  NodeValue input = N->getInput();
  const unsigned axis = N->getAxis();
  CHECK_LE(axis, input.dims().size())
      << "differentiate: Tile '" << N->getName().str() << "' tiles axis "
      << axis << " of a rank " << input.dims().size() << " input";
  // The copies lie one after another along the axis: split it into
  // (copy, position) and sum over the copies.
  std::vector<dim_t> split(input.dims().begin(), input.dims().end());
  // The count goes in front of the axis's own size because the copy index varies more slowly: with
  // copies of length 3, element 7 is position 1 of copy 2.
  split.insert(split.begin() + axis, N->getCount());
  TypeRef splitTy = M_->uniqueTypeWithNewShape(input.getType(), split);
  auto *reshaped = pend(new ReshapeNode(gradName(N, {"grad", "reshape"}),
                                        splitTy, outGrad(N), split, "*"));
  auto *sum =
      pend(new BatchedReduceAddNode(gradName(N, {"grad", "bra"}),
                                    input.getType(), reshaped->getResult(),
                                    axis));
  mapper_.addGradient(input, sum->getResult());
}

// Converting back to the input's type lets the gradient be added to other contributions for the
// same input.
void GradientBuilder::convertToRule(ConvertToNode *N) {
  NodeValue input = N->getInput();
  auto *back = pend(
      new ConvertToNode(gradName(N, {"grad"}), input.getType(), outGrad(N)));
  mapper_.addGradient(input, back->getResult());
}

// With gradient D, the left side gets D times the transposed right side, and the right side gets
// the transposed left side times D. For {2, 3} times {3, 4}, D is {2, 4}: {2, 4} times {4, 3}
// gives {2, 3}, and {3, 2} times {2, 4} gives {3, 4}. The order of the factors matters.
template <class ProductTy>
void GradientBuilder::productRule(ProductTy *N,
                                  llvm::ArrayRef<unsigned> shuffle) {
  NodeValue lhs = N->getLHS();
  NodeValue rhs = N->getRHS();
  NodeValue grad = outGrad(N);
  auto *lhsT = G_->createTranspose(gradName(N, {"grad", "lhs", "transpose"}),
                                   lhs, shuffle, "*");
  auto *rhsT = G_->createTranspose(gradName(N, {"grad", "rhs", "transpose"}),
                                   rhs, shuffle, "*");
  auto *dLHS = pend(new ProductTy(gradName(N, {"grad", "lhs"}), lhs.getType(),
                                  grad, rhsT->getResult()));
  auto *dRHS = pend(new ProductTy(gradName(N, {"grad", "rhs"}), rhs.getType(),
                                  lhsT->getResult(), grad));
  // If both operands are the same value, the second call adds its part to the first.
  mapper_.addGradient(lhs, dLHS->getResult());
  mapper_.addGradient(rhs, dRHS->getResult());
}

// Gives each input the part of the gradient that it fills in the result. Inputs {2, 3} and {2, 5}
// joined along dimension 1 have a gradient {2, 8}, cut at offsets {0, 0} and {0, 3}.
void GradientBuilder::concatRule(ConcatNode *N) {
  const unsigned dim = N->getDim();
  const size_t rank = N->getResult().dims().size();
  CHECK_LT(dim, rank) << "differentiate: Concat '" << N->getName().str()
                      << "' joins along dimension " << dim << " of rank "
                      << rank;
  NodeValue grad = outGrad(N);
  std::vector<dim_t> offsets(rank, 0);
  for (NodeValue input : N->getInputs()) {
    // Equal ranks keep the index dim valid for the input's dimensions further down.
    CHECK_EQ(input.dims().size(), rank)
        << "differentiate: Concat '" << N->getName().str()
        << "' joins inputs of different ranks";
    auto *part = pend(new SliceNode(gradName(N, {"extract"}), input.getType(),
                                    grad, offsets));
    mapper_.addGradient(input, part->getResult());
    offsets[dim] += input.dims()[dim];
  }
}

// Sends the gradient through the inverse permutation. The shuffle {0, 3, 1, 2} gives the inverse
// {0, 2, 3, 1}, and a result layout NCHW gives NHWC.
void GradientBuilder::transposeRule(TransposeNode *N) {
  llvm::ArrayRef<unsigned> shuffle = N->getShuffle();
  llvm::StringRef layout = N->getLayout();
  const size_t rank = shuffle.size();
  std::vector<unsigned> inverse(rank);
  // With one character per dimension the layout is permuted with the
  // dimensions; any other layout string says nothing per dimension.
  const bool perDim = layout.size() == rank;
  std::string inverseLayout = perDim ? std::string(rank, '?') : "*";
  for (size_t i = 0; i < rank; ++i) {
    // Checked before use, because the entry indexes both inverse and inverseLayout.
    CHECK_LT(shuffle[i], rank) << "differentiate: Transpose '"
                               << N->getName().str()
                               << "' has a shuffle entry beyond its rank";
    inverse[shuffle[i]] = unsigned(i);
    if (perDim) {
      inverseLayout[shuffle[i]] = layout[i];
    }
  }
  NodeValue input = N->getInput();
  auto *back = pend(new TransposeNode(gradName(N, {"grad"}), input.getType(),
                                      outGrad(N), std::move(inverse),
                                      std::move(inverseLayout)));
  mapper_.addGradient(input, back->getResult());
}

// Adds the gradient slices into a zero tensor shaped like Data, at the rows the indices name. For
// Data {10, 4} and indices {2, 3} the gradient is {2, 3, 4}; the indices are flattened to {6, 1}
// and the gradient to {6, 4}. The indices themselves get no gradient.
void GradientBuilder::gatherRule(GatherNode *N) {
  // Only batch-free gathers pick whole rows of Data by the flat indices.
  CHECK_EQ(N->getBatchDims(), 0u)
      << "differentiate: Gather '" << N->getName().str()
      << "' with batch dimensions has no gradient rule";
  NodeValue data = N->getData();
  NodeValue indices = N->getIndices();
  NodeValue grad = outGrad(N);
  const size_t rank = indices.dims().size();
  const dim_t count = toDim(indices.getType()->size(), N);
  auto *flatIndices = G_->createReshape(
      gradName(N, {"grad", "reshape", "indices"}), indices, {count, 1}, "*");
  NodeValue slices = grad;
  // With rank 1 the gradient already has a single leading index dimension. Rank 0 comes in here
  // too and gets a leading dimension of 1.
  if (rank != 1) {
    // One slice per index: the index dimensions of the result become one.
    llvm::ArrayRef<dim_t> dims = grad.dims();
    CHECK_LE(rank, dims.size()) << "differentiate: Gather '"
                                << N->getName().str()
                                << "' has fewer result than index dimensions";
    // Multiplied in 64 bits so that toDim can notice a product too large for dim_t.
    uint64_t rows = 1;
    for (size_t i = 0; i < rank; ++i) {
      rows *= dims[i];
    }
    std::vector<dim_t> shape{toDim(rows, N)};
    shape.insert(shape.end(), dims.begin() + rank, dims.end());
    slices = G_->createReshape(gradName(N, {"grad", "reshape", "output"}),
                               grad, shape, "*");
  }
  auto *zero = G_->createSplat(gradName(N, {"splat"}), data.getType(), 0);
  // Repeated indices pick one row several times: their gradients add up.
  auto *scatter = pend(new ScatterDataNode(
      gradName(N, {"scatter_assign"}), zero->getResult(),
      flatIndices->getResult(), slices, /*Cumulative=*/true));
  mapper_.addGradient(data, scatter->getResult());
}

// Takes placeholders whether trainable or not, and pairs each with the new placeholder that its
// gradient is saved to. It must run after the walk, since a sum may lack contributions before
// that.
void GradientBuilder::saveGradients(llvm::ArrayRef<Node *> order,
                                    PlaceholderGradientList &gradients) {
  for (Node *N : order) {
    auto *P = llvm::dyn_cast<Placeholder>(N);
    if (!P || !hasRecorded(P->getOutput())) {
      continue;
    }
    SaveNode *save = G_->createSave("_grad_" + P->getName().str(),
                                    mapper_.getGradient(P->getOutput()));
    gradients.emplace_back(P, save->getPlaceholder());
  }
}

// The update is written into the weight's own placeholder, so a run of the function replaces the
// weight it started from.
void GradientBuilder::addUpdates(llvm::ArrayRef<Node *> order,
                                 const TrainingConfig &config) {
  for (Node *N : order) {
    auto *P = llvm::dyn_cast<Placeholder>(N);
    if (!P || !P->isTrainable() || !hasRecorded(P->getOutput())) {
      continue;
    }
    // The placeholder's name is already taken by storage, so addNode gives this node a numbered
    // one.
    auto *sgd = pend(new SGDNode(P->getName(),
                                 mapper_.getGradient(P->getOutput()),
                                 P->getOutput(), config.L1Decay,
                                 config.L2Decay, config.learningRate,
                                 config.momentum, config.batchSize));
    pend(new SaveNode(gradName(P, {"save", "grad"}), sgd->getUpdatedWeight(),
                      P->getOutput()));
  }
}

// addNode also makes the names unique, so this order decides which of several equal names gets the
// lower number.
void GradientBuilder::addPending() {
  for (Node *N : pending_) {
    G_->addNode(N);
  }
  pending_.clear();
}

} // namespace

// The copy stays in F's module and shares its storage, so updates act on the very placeholders
// that F reads. With a gradients list the copy only saves gradients and the config is not used;
// with null it updates the weights. An empty name turns main into main_grad.
Function *differentiate(Function *F, const TrainingConfig &config,
                        llvm::StringRef newFunctionName,
                        PlaceholderGradientList *gradients) {
  const std::string name = newFunctionName.empty()
                               ? F->getName().str() + "_grad"
                               : newFunctionName.str();
  Function *G = F->clone(name);

  PostOrderVisitor visitor;
  // A visit starts at every node, so nodes without users are covered too.
  for (Node &N : G->getNodes()) {
    N.visit(nullptr, &visitor);
  }
  // The list is complete before the first gradient node exists, so the
  // gradient nodes are never differentiated themselves.
  llvm::ArrayRef<Node *> order = visitor.getPostOrder();

  GradientBuilder builder(G);
  // Backwards, users come before their inputs, so a gradient has all its contributions when the
  // rule that reads it runs.
  for (auto it = order.rbegin(), e = order.rend(); it != e; ++it) {
    builder.differentiateNode(*it);
  }
  if (gradients) {
    builder.saveGradients(order, *gradients);
  } else {
    builder.addUpdates(order, config);
  }
  builder.addPending();
  return G;
}

} // namespace tarq
