// The node kinds whose translation differs from the generic rule: the
// builder operations that size their own buffers (max-pooling with its
// argmax, local response normalization with its scale, the loss, top-k),
// the gradients that land in buffers named after their role, the kinds with
// lists of inputs, the shape kinds that view, copy, insert or extract, and
// the tracing and profiling kinds without results. Every instruction that
// computes for a predicated node carries the node's predicate.

#include "IRGenRules.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IRBuilder.h"
#include "tarq/IR/Instrs.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/Twine.h"

#include "glog/logging.h"

namespace tarq {

namespace {

/// \p N's name joined with \p parts by "_": the name of a buffer or an
/// instruction in a role of its own.
std::string joined(const Node *N,
                   std::initializer_list<llvm::StringRef> parts) {
  // A node "conv" with the parts "input" and "grad" gives "conv_input_grad".
  std::string name = N->getName().str();
  for (llvm::StringRef part : parts) {
    name += "_";
    name += part.str();
  }
  return name;
}

// Allocates under exactly the given name, where createResultBuffer derives one from the node. The
// caller still has to register the buffer if a later node is to read it.
AllocActivationInst *buffer(IRGenVisitor &V, const std::string &name,
                            TypeRef T) {
  return V.getBuilder().createAllocActivationInst(name, T);
}

/// The instruction a forward node's translation mapped it to, which a
/// gradient reads a buffer of.
template <typename InstTy>
InstTy *forwardInstruction(IRGenVisitor &V, Node *grad, NodeValue forward) {
  // The lookup finds only nodes whose translation called finishTranslation or setNodeToIR; a rule
  // that stops at applyPredicate leaves no entry. A missing entry and an instruction of another
  // class both come out as null and fail the check.
  auto *I = llvm::dyn_cast_or_null<InstTy>(V.getNodeToIR(forward.getNode()));
  CHECK(I) << "The gradient '" << grad->getName().str()
           << "' does not follow the forward node it was made for";
  return I;
}

// Convolution, pooling, normalization and loss kinds.

/// The buffers and registrations that the gradients of the 2-D and 3-D
/// convolutions share; \p make creates the instruction from (input, filter,
/// output gradient, input gradient, filter gradient, bias gradient).
template <class NodeTy, class MakeInst>
void translateConvolutionGradOf(NodeTy *N, IRGenVisitor &V, MakeInst make) {
  Value *input = V.valueForNode(N->getInput());
  Value *filter = V.valueForNode(N->getFilter());
  // The forward bias is looked up only for its type, which sizes its gradient; make does not
  // receive it.
  Value *bias = V.valueForNode(N->getBias());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  auto *inG = buffer(V, joined(N, {"input", "grad"}), input->getType());
  auto *biasG = buffer(V, joined(N, {"bias", "grad"}), bias->getType());
  auto *filterG = buffer(V, joined(N, {"filter", "grad"}), filter->getType());
  // Both callers' lambdas take six plain Value pointers, so the compiler would not notice two of
  // them being swapped; the order here must match their parameter lists.
  auto *I = make(input, filter, outGrad, inG, filterG, biasG);
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedInput(), inG);
  V.registerIR(N->getGradOfInputNamedFilter(), filterG);
  V.registerIR(N->getGradOfInputNamedBias(), biasG);
}

// Supplies only the creation step: the shared template looks up the operands and allocates and
// registers the three gradients, while the lambda adds the attributes of the two-dimensional kind.
void translateConvolutionGrad(ConvolutionGradNode *N, IRGenVisitor &V) {
  translateConvolutionGradOf(
      N, V,
      [&](Value *input, Value *filter, Value *outGrad, Value *inG,
          Value *filterG, Value *biasG) {
        return V.getBuilder().createConvolutionGradInst(
            N->getName(), input, filter, outGrad, inG, filterG, biasG,
            N->getKernels().vec(), N->getStrides().vec(), N->getPads().vec(),
            N->getGroup(), N->getDilation().vec(), N->getLayout(),
            N->getFusedActivation(), N->getFusedActivationArgs().vec());
      });
}

// Lowering keeps the gradient of the three-dimensional convolution, which
// translates as the two-dimensional one does.
void translateConvolution3DGrad(Convolution3DGradNode *N, IRGenVisitor &V) {
  translateConvolutionGradOf(
      N, V,
      [&](Value *input, Value *filter, Value *outGrad, Value *inG,
          Value *filterG, Value *biasG) {
        // Layout, dilation and fused activation, which the two-dimensional form passes along, are
        // not part of this call.
        return V.getBuilder().createConvolution3DGradInst(
            N->getName(), input, filter, outGrad, inG, filterG, biasG,
            N->getKernels().vec(), N->getStrides().vec(), N->getPads().vec(),
            N->getGroup());
      });
}

// The builder operation makes the instruction together with its two destination buffers, so the
// rule allocates nothing and registers what the instruction holds. The element type of the argmax
// comes from the node's second result.
void translateMaxPool(MaxPoolNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  auto *I = V.getBuilder().createMaxPoolWithArgmaxOp(
      N->getName(), input, N->getKernels(), N->getStrides(), N->getPads(),
      N->getLayout(), N->getArgmax().getElementType());
  // More than a predicate is needed here: translateMaxPoolGrad finds this instruction through the
  // recorded mapping.
  V.finishTranslation(N, I);
  V.registerIR(N->getResult(), I->getDest());
  V.registerIR(N->getArgmax(), I->getArgmax());
}

// Besides the registered values, this needs the argmax buffer that the forward pooling filled. It
// gets there from the original output: the node producing that output leads to its instruction,
// and the instruction to the buffer.
void translateMaxPoolGrad(MaxPoolGradNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  Value *out = V.valueForNode(N->getOriginalOutputForResult());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  // Despite the suffix, this buffer receives the gradient of the input and has the input's type;
  // the two average-pooling gradients below name theirs the same way.
  auto *inG = buffer(V, joined(N, {"outG"}), N->getInput().getType());
  auto *forward = forwardInstruction<MaxPoolWithArgmaxInst>(
      V, N, N->getOriginalOutputForResult());
  auto *I = V.getBuilder().createMaxPoolWithArgmaxGradInst(
      N->getName(), out, input, forward->getArgmax(), outGrad, inG,
      N->getKernels().vec(), N->getStrides().vec(), N->getPads().vec(),
      N->getLayout());
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedInput(), inG);
}

// Unlike the max-pooling gradient, this works from registered values alone, so the forward node
// needs no recorded instruction.
void translateAvgPoolGrad(AvgPoolGradNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  Value *out = V.valueForNode(N->getOriginalOutputForResult());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  auto *inG = buffer(V, joined(N, {"outG"}), N->getInput().getType());
  auto *I = V.getBuilder().createAvgPoolGradInst(
      N->getName(), out, input, outGrad, inG, N->getKernels().vec(),
      N->getStrides().vec(), N->getPads().vec(), N->getLayout(),
      N->getCountIncludePads());
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedInput(), inG);
}

// The forward input is not looked up; only its type is taken from the node, to size the gradient
// buffer.
void translateAdaptiveAvgPoolGrad(AdaptiveAvgPoolGradNode *N, IRGenVisitor &V) {
  Value *out = V.valueForNode(N->getOriginalOutputForResult());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  auto *inG = buffer(V, joined(N, {"outG"}), N->getInput().getType());
  auto *I = V.getBuilder().createAdaptiveAvgPoolGradInst(N->getName(), out,
                                                         outGrad, inG);
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedInput(), inG);
}

// The instruction also has a scale buffer that is no result of the node and so is never
// registered. Recording the instruction is what lets the gradient reach it.
void translateLocalResponseNormalization(LocalResponseNormalizationNode *N,
                                         IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  auto *I = V.getBuilder().createLocalResponseNormalizationOp(
      N->getName(), input, N->getHalfWindowSize(), N->getAlpha(), N->getBeta(),
      N->getK());
  V.finishTranslation(N, I);
  V.registerIR(N->getResult(), I->getDest());
}

void translateLocalResponseNormalizationGrad(
    LocalResponseNormalizationGradNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  Value *out = V.valueForNode(N->getOriginalOutputForResult());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  auto *inG = buffer(V, joined(N, {"res", "grad"}), input->getType());
  // If the original output comes from a node that was translated to another instruction, the
  // program stops here instead of reading a wrong scale buffer.
  auto *forward = forwardInstruction<LocalResponseNormalizationInst>(
      V, N, N->getOriginalOutputForResult());
  auto *I = V.getBuilder().createLocalResponseNormalizationGradInst(
      N->getName(), out, input, forward->getScale(), outGrad, inG,
      N->getHalfWindowSize(), N->getAlpha(), N->getBeta(), N->getK());
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedInput(), inG);
}

// The gradient of the output is looked up only for its type, which sizes the result; the
// instruction itself receives the original output, the input and the selection.
void translateSoftMaxGrad(SoftMaxGradNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  Value *selected = V.valueForNode(N->getSelected());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  Value *out = V.valueForNode(N->getOriginalOutputForResult());
  auto *inG = buffer(V, joined(N, {"res"}), outGrad->getType());
  auto *I = V.getBuilder().createSoftMaxGradInst(N->getName(), out, input,
                                                 selected, inG);
  V.applyPredicate(N, I);
  // The gradient of the selection has no buffer; nothing may read it.
  V.registerIR(N->getGradOfInputNamedInput(), I->getSrcGrad());
}

// The builder operation creates the loss buffer, so the value to register is read back from the
// instruction.
void translateCrossEntropyLoss(CrossEntropyLossNode *N, IRGenVisitor &V) {
  Value *P = V.valueForNode(N->getP());
  Value *labels = V.valueForNode(N->getLabels());
  auto *I = V.getBuilder().createCrossEntropyLossOp(N->getName(), P, labels);
  V.registerIR(N->getCE(), I->getCE());
  V.finishTranslation(N, I);
}

// Both inputs get a gradient buffer of their own type. The values registered at the end are read
// back from the instruction, which was created with these same buffers.
void translateCrossEntropyLossGrad(CrossEntropyLossGradNode *N,
                                   IRGenVisitor &V) {
  Value *P = V.valueForNode(N->getP());
  Value *labels = V.valueForNode(N->getLabels());
  Value *ceGrad = V.valueForNode(N->getGradOfOriginalOutputNamedCE());
  auto *pG = buffer(V, joined(N, {"p", "grad"}), P->getType());
  auto *labelsG = buffer(V, joined(N, {"labels", "grad"}), labels->getType());
  auto *I = V.getBuilder().createCrossEntropyLossGradInst(
      N->getName(), ceGrad, P, labels, pG, labelsG);
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedP(), I->getPgrad());
  V.registerIR(N->getGradOfInputNamedLabels(), I->getLabelsgrad());
}

// Sparse and embedding kinds.

void translateSparseLengthsSumGrad(SparseLengthsSumGradNode *N,
                                   IRGenVisitor &V) {
  // The gradient buffer takes its type from the node's gradient result, not from the data value.
  // Only that buffer is allocated, although the instruction also reads the indices, the lengths
  // and the output gradient.
  Value *data = V.valueForNode(N->getData());
  Value *indices = V.valueForNode(N->getIndices());
  Value *lengths = V.valueForNode(N->getLengths());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  auto *dataG =
      buffer(V, joined(N, {"dataG"}), N->getGradOfInputNamedData().getType());
  auto *I = V.getBuilder().createSparseLengthsSumGradInst(
      N->getName(), data, indices, lengths, outGrad, dataG, N->getLengthsMode(),
      N->getAvgLength());
  V.applyPredicate(N, I);
  // Indices and lengths have no gradient; nothing may read theirs.
  V.registerIR(N->getGradOfInputNamedData(), dataG);
}

// Follows the unweighted rule with a second gradient, that of the weights. The gradients of
// indices and lengths stay unregistered, so a node that read one would stop in valueForNode.
void translateSparseLengthsWeightedSumGrad(SparseLengthsWeightedSumGradNode *N,
                                           IRGenVisitor &V) {
  Value *data = V.valueForNode(N->getData());
  Value *weights = V.valueForNode(N->getWeights());
  Value *indices = V.valueForNode(N->getIndices());
  Value *lengths = V.valueForNode(N->getLengths());
  Value *outGrad = V.valueForNode(N->getGradOfOriginalOutputNamedResult());
  auto *dataG =
      buffer(V, joined(N, {"dataG"}), N->getGradOfInputNamedData().getType());
  auto *weightsG = buffer(V, joined(N, {"weightsG"}),
                          N->getGradOfInputNamedWeights().getType());
  auto *I = V.getBuilder().createSparseLengthsWeightedSumGradInst(
      N->getName(), data, weights, indices, lengths, outGrad, dataG, weightsG,
      N->getLengthsMode(), N->getAvgLength());
  V.applyPredicate(N, I);
  V.registerIR(N->getGradOfInputNamedData(), dataG);
  V.registerIR(N->getGradOfInputNamedWeights(), weightsG);
}

/// The width of the vectors of a pairwise dot product: dimension 1 of its
/// first input, of which a verified node has at least two.
unsigned vectorSize(Node *N, NodeValueArrayRef inputs) {
  // Emptiness is tested first because the second condition already reads the first input. Inputs
  // of 8 by 64 give 64.
  CHECK(!inputs.empty() && inputs[0].dims().size() >= 2)
      << "The pairwise dot product '" << N->getName().str()
      << "' needs two-dimensional inputs";
  return unsigned(inputs[0].dims()[1]);
}

// The number of inputs varies, so the create call takes only the destination, the count and the
// vector size. The inputs are attached afterwards.
void translateBatchedPairwiseDotProduct(BatchedPairwiseDotProductNode *N,
                                        IRGenVisitor &V) {
  NodeValueArrayRef inputs = N->getInputs();
  auto *dest = V.createResultBuffer(N, 0);
  auto *I = V.getBuilder().createBatchedPairwiseDotProductInst(
      N->getName(), dest, unsigned(inputs.size()), vectorSize(N, inputs));
  // Operands are appended in the node's input order, after those the create call set up; their
  // position is all that tells them apart.
  for (NodeValue in : inputs) {
    I->pushOperand({V.valueForNode(in), OperandKind::In});
  }
  V.applyPredicate(N, I);
  V.registerIR(N->getResult(), dest);
}

// The mirror of the forward rule, with both ends of variable length: one gradient buffer for each
// result of the node, and one read operand for each original input.
void translateBatchedPairwiseDotProductGrad(
    BatchedPairwiseDotProductGradNode *N, IRGenVisitor &V) {
  NodeValueArrayRef inputs = N->getOriginalInputs();
  const unsigned size = vectorSize(N, inputs);
  Value *outGrad = V.valueForNode(N->getOutputGrad());
  std::vector<AllocActivationInst *> grads;
  for (unsigned i = 0, e = N->getNumResults(); i < e; ++i) {
    // The index keeps the names apart: a node "dot" with two results gets "dot.res.0" and
    // "dot.res.1".
    grads.push_back(buffer(V, (N->getName() + ".res." + llvm::Twine(i)).str(),
                           N->getType(i)));
  }
  auto *I = V.getBuilder().createBatchedPairwiseDotProductGradInst(
      N->getName(), outGrad, unsigned(inputs.size()), size);
  // The gradients go in before the original inputs. Code that finds operands by position depends
  // on this order, so the two loops must not be exchanged or merged.
  for (unsigned i = 0, e = grads.size(); i < e; ++i) {
    I->pushOperand({grads[i], OperandKind::Out});
    V.registerIR(N->getNthResult(i), grads[i]);
  }
  for (NodeValue in : inputs) {
    I->pushOperand({V.valueForNode(in), OperandKind::In});
  }
  V.applyPredicate(N, I);
}

// Shape, data-movement, tracing and detection kinds.

void translateReshape(ReshapeNode *N, IRGenVisitor &V) {
  // Views the input under the result's type and copies that view into a new buffer. Because of the
  // copy, the result shares no storage with the input, and a later write to one leaves the other
  // unchanged.
  Value *input = V.valueForNode(N->getInput());
  IRBuilder &B = V.getBuilder();
  // One zero for each dimension of the input, as TensorViewInst::verify demands: reshaping 2 by 3
  // to 6 uses two offsets for a view of one dimension.
  std::vector<unsigned> offsets(input->getType()->getNumDims(), 0);
  auto *view = B.createTensorViewInst(joined(N, {"tensorview"}), input,
                                      N->getResult().getType(), offsets);
  auto *dest = buffer(V, joined(N, {"res"}), N->getResult().getType());
  V.applyPredicate(N, B.createCopyInst(joined(N, {"copy"}), dest, view));
  V.registerIR(N->getResult(), dest);
}

// Builds the result from insertions laid end to end along one dimension. The touch of the whole
// buffer comes first, since each insertion writes only its own part.
void translateConcat(ConcatNode *N, IRGenVisitor &V) {
  IRBuilder &B = V.getBuilder();
  TypeRef T = N->getResult().getType();
  auto *dest = buffer(V, N->getName().str(), T);
  V.applyPredicate(N, B.createTouchInst(N->getName(), dest));
  const unsigned dim = N->getDim();
  std::vector<unsigned> offsets(T->getNumDims(), 0);
  NodeValueArrayRef inputs = N->getInputs();
  // The header has no increment because the body moves on by the length of the run it has handled.
  for (size_t i = 0, e = inputs.size(); i < e;) {
    // A run of one value repeated in a row is one insertion.
    NodeValue first = inputs[i];
    size_t count = 1;
    // Only neighbours are merged, and only if they are the same result of the same node: a, a, b
    // takes two insertions, while a, b, a takes three.
    while (i + count < e && inputs[i + count] == first) {
      ++count;
    }
    Value *src = V.valueForNode(first);
    auto *I =
        B.createInsertTensorInst(joined(N, {first.getNode()->getName()}), dest,
                                 src, offsets, unsigned(count), dim);
    V.applyPredicate(N, I);
    // Only the concatenated dimension moves. For a, a, b, each 2 wide there, the first insertion
    // goes to offset 0 with count 2, and b follows at 0 + 2 * 2 = 4 with count 1.
    offsets[dim] += unsigned(count * first.dims()[dim]);
    i += count;
  }
  V.registerIR(N->getResult(), dest);
}

// The node gives only the start; the extent of the extracted part is the shape of the destination,
// which ExtractTensorInst::verify checks against the source.
void translateSlice(SliceNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  auto *dest = buffer(V, N->getName().str(), N->getResult().getType());
  V.applyPredicate(N, V.getBuilder().createExtractTensorInst(
                          N->getName(), dest, input, N->getStart().vec()));
  V.registerIR(N->getResult(), dest);
}

// Gives the result its own buffer, so the big input is left unmodified. The buffer is initialized
// first and then written by the insertion; in the opposite order the copy would wipe out the
// inserted part.
void translateInsertTensor(InsertTensorNode *N, IRGenVisitor &V) {
  Value *big = V.valueForNode(N->getBig());
  Value *small = V.valueForNode(N->getSmall());
  IRBuilder &B = V.getBuilder();
  auto *dest = buffer(V, N->getName().str(), N->getResult().getType());
  // The big tensor is copied in only where the insertions leave it showing.
  const uint64_t covered =
      uint64_t(small->getType()->getSizeInBytes()) * N->getCount();
  // The cast gives both branches of the conditional a common type; the two instruction classes
  // differ.
  Instruction *init = covered < big->getType()->getSizeInBytes()
                          ? static_cast<Instruction *>(B.createCopyInst(
                                joined(N, {"copy"}), dest, big))
                          : B.createTouchInst(joined(N, {"init"}), dest);
  V.applyPredicate(N, init);
  V.applyPredicate(N, B.createInsertTensorInst(N->getName(), dest, small,
                                               N->getStart().vec(),
                                               N->getCount(), N->getAxis()));
  V.registerIR(N->getResult(), dest);
}

// The indices are data that is unknown here, so the rule cannot tell how much the slices will
// cover, and it copies the data in every case. The scatter then works on that copy, which must
// therefore come first.
void translateScatterData(ScatterDataNode *N, IRGenVisitor &V) {
  Value *data = V.valueForNode(N->getData());
  Value *indices = V.valueForNode(N->getIndices());
  Value *slices = V.valueForNode(N->getSlices());
  IRBuilder &B = V.getBuilder();
  auto *dest = buffer(V, N->getName().str(), N->getResult().getType());
  V.applyPredicate(N, B.createCopyInst(joined(N, {"copy"}), dest, data));
  V.applyPredicate(N, B.createScatterDataInst(N->getName(), dest, indices,
                                              slices, N->getCumulative()));
  V.registerIR(N->getResult(), dest);
}

// The node has no result, so nothing is allocated or registered; the instruction only reads the
// data and carries the index.
void translateTraceEvent(TraceEventNode *N, IRGenVisitor &V) {
  Value *data = V.valueForNode(N->getData());
  V.applyPredicate(N, V.getBuilder().createTraceEventInst(N->getName(), data,
                                                          N->getIndex()));
}

// The histogram and the computation info are placeholders, so valueForNode returns the function's
// own storage for them. The instruction works on that storage directly, and the rule has no buffer
// to allocate or register.
void translateQuantizationProfile(QuantizationProfileNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  Value *histogram = V.valueForNode(N->getHistogramPlaceholder()->getOutput());
  Value *info = V.valueForNode(N->getComputationInfoPlaceholder()->getOutput());
  V.applyPredicate(N, V.getBuilder().createQuantizationProfileInst(
                          N->getName(), input, histogram, info));
}

// Both destination buffers are created by the builder operation and read back from the
// instruction. The element type of the indices is passed on because the node's second result
// determines it.
void translateTopK(TopKNode *N, IRGenVisitor &V) {
  Value *input = V.valueForNode(N->getInput());
  auto *I =
      V.getBuilder().createTopKOp(N->getName(), input, uint64_t(N->getK()),
                                  N->getIndices().getElementType());
  V.applyPredicate(N, I);
  V.registerIR(N->getValues(), I->getValues());
  V.registerIR(N->getIndices(), I->getIndices());
}

// Name, implementation and kind of the function are handed over as strings of their own. The
// inputs vary in number and are appended as read operands after the create call, in the node's
// order.
void translateExternalFunctionCall(ExternalFunctionCallNode *N,
                                   IRGenVisitor &V) {
  auto *dest = V.createResultBuffer(N, 0);
  auto *I = V.getBuilder().createExternalFunctionCallInst(
      N->getName(), dest, N->getFunctionName().str(),
      N->getFunctionImpl().str(), N->getFunctionKind().str());
  for (NodeValue in : N->getInputs()) {
    I->pushOperand({V.valueForNode(in), OperandKind::In});
  }
  V.applyPredicate(N, I);
  V.registerIR(N->getResult(), dest);
}

// Two input lists of variable length end up in one operand list.
void translateCollectRpnProposals(CollectRpnProposalsNode *N, IRGenVisitor &V) {
  auto *dest = V.createResultBuffer(N, 0);
  auto *I = V.getBuilder().createCollectRpnProposalsInst(
      N->getName(), dest, N->getRpnMaxLevel(), N->getRpnMinLevel(),
      N->getRpnPostNmsTopN());
  // All regions come before all probabilities: with two of each, the appended order is region 0,
  // region 1, probability 0, probability 1. The lists must not be interleaved, as nothing in the
  // operands marks where one ends.
  for (NodeValue in : N->getRoisIn()) {
    I->pushOperand({V.valueForNode(in), OperandKind::In});
  }
  for (NodeValue in : N->getRoisProbsIn()) {
    I->pushOperand({V.valueForNode(in), OperandKind::In});
  }
  V.applyPredicate(N, I);
  V.registerIR(N->getResult(), dest);
}

} // namespace

// The kinds with a rule of their own: KIND(Name) translates NameNode with
// translateName.
#define TARQ_OWN_RULES(KIND)                                                   \
  KIND(ConvolutionGrad)                                                        \
  KIND(Convolution3DGrad)                                                      \
  KIND(MaxPool)                                                                \
  KIND(MaxPoolGrad)                                                            \
  KIND(AvgPoolGrad)                                                            \
  KIND(AdaptiveAvgPoolGrad)                                                    \
  KIND(LocalResponseNormalization)                                             \
  KIND(LocalResponseNormalizationGrad)                                         \
  KIND(SoftMaxGrad)                                                            \
  KIND(CrossEntropyLoss)                                                       \
  KIND(CrossEntropyLossGrad)                                                   \
  KIND(SparseLengthsSumGrad)                                                   \
  KIND(SparseLengthsWeightedSumGrad)                                           \
  KIND(BatchedPairwiseDotProduct)                                              \
  KIND(BatchedPairwiseDotProductGrad)                                          \
  KIND(Reshape)                                                                \
  KIND(Concat)                                                                 \
  KIND(Slice)                                                                  \
  KIND(InsertTensor)                                                           \
  KIND(ScatterData)                                                            \
  KIND(TraceEvent)                                                             \
  KIND(QuantizationProfile)                                                    \
  KIND(TopK)                                                                   \
  KIND(ExternalFunctionCall)                                                   \
  KIND(CollectRpnProposals)

// Returns true once the kind's rule has run, and false without having emitted anything, in which
// case IRGenVisitor::post tries the generic rule.
bool translateByOwnRule(Node *N, IRGenVisitor &V) {
  switch (N->getKind()) {
// KIND(MaxPool) becomes the case MaxPoolNodeKind, which casts the node to MaxPoolNode and calls
// translateMaxPool. A listed name without such a function does not compile, and neither does a
// name listed twice.
#define TARQ_OWN_RULE_CASE(NAME)                                               \
  case Kinded::Kind::NAME##NodeKind:                                           \
    translate##NAME(llvm::cast<NAME##Node>(N), V);                             \
    return true;
    TARQ_OWN_RULES(TARQ_OWN_RULE_CASE)
#undef TARQ_OWN_RULE_CASE
  default:
    return false;
  }
}

// Expands the same list as translateByOwnRule, so the answer cannot drift from what is translated;
// a new kind is added to the list alone.
bool hasOwnTranslation(Kinded::Kind kind) {
  switch (kind) {
// Only labels this time: they stack up and share the one return after the list.
#define TARQ_OWN_RULE_CASE(NAME) case Kinded::Kind::NAME##NodeKind:
    TARQ_OWN_RULES(TARQ_OWN_RULE_CASE)
#undef TARQ_OWN_RULE_CASE
    return true;
  default:
    return false;
  }
}

} // namespace tarq
