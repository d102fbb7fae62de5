// The writers of standard-operator mode: each node kind with a published
// ONNX operator becomes that operator (with the layout and constant-operand
// conversions it needs); a kind whose operator ONNX lacks, or whose types
// or members the ONNX operator cannot express, becomes an operator of the
// system's own in the custom domain, so that ONNX tools accept the model
// and the system's importer reads it back.

#include "tarq/Exporter/ONNXModelWriter.h"

#include "ONNXWriterSupport.h"

#include "tarq/Quantization/Base/Base.h"

#include "llvm/Support/Casting.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarq {

namespace {

constexpr unsigned NCHW2NHWC[] = {0, 2, 3, 1};
constexpr unsigned NHWC2NCHW[] = {0, 3, 1, 2};
constexpr unsigned NCTHW2NTHWC[] = {0, 2, 3, 4, 1};
constexpr unsigned NTHWC2NCTHW[] = {0, 4, 1, 2, 3};
/// The filter of a transposed convolution: C x M/g x kH x kW in ONNX,
/// M/g x kH x kW x C in the graph.
constexpr unsigned CNHW2NHWC[] = {1, 2, 3, 0};
constexpr unsigned NHWC2CNHW[] = {3, 0, 1, 2};

/// Element kinds that ONNX's arithmetic operators compute on.
bool isOnnxFloat(ElemKind k) {
  return k == ElemKind::FloatTy || k == ElemKind::Float16Ty ||
         k == ElemKind::Float64Ty;
}
bool isOnnxNumber(ElemKind k) {
  return isOnnxFloat(k) || k == ElemKind::Int32ITy || k == ElemKind::Int64ITy;
}

/// Whether every input and result of \p N is of a kind \p pred accepts.
template <typename Pred> bool allKinds(const Node *N, Pred pred) {
  for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
    NodeValue v = N->getNthInput(i);
    if (v.getNode() && !pred(v.getElementType())) {
      return false;
    }
  }
  for (unsigned r = 0, e = N->getNumResults(); r < e; ++r) {
    if (!pred(N->getElementType(r))) {
      return false;
    }
  }
  return true;
}
bool allFloat(const Node *N) { return allKinds(N, isOnnxFloat); }
bool allNumber(const Node *N) { return allKinds(N, isOnnxNumber); }
/// Kinds whose values ONNX data-movement operators carry: everything but
/// the fused row-wise kinds, whose rows hold their own parameters.
bool allMovable(const Node *N) {
  return allKinds(N, [](ElemKind k) { return !isFusedQuantizedElemKind(k); });
}

/// A one-dimensional index64 tensor holding \p values.
template <typename T> Tensor int64Tensor(llvm::ArrayRef<T> values) {
  Tensor t(ElemKind::Int64ITy, {dim_t(values.size())});
  auto h = t.getHandle<int64_t>();
  for (size_t i = 0, e = values.size(); i < e; ++i) {
    h.raw(i) = int64_t(values[i]);
  }
  return t;
}

/// A tensor of kind \p kind without dimensions holding \p v (as the
/// interpreter converts a float to the kind).
Tensor scalarOf(ElemKind kind, double v) {
  Tensor t(Type(kind, {}));
  switch (kind) {
  case ElemKind::FloatTy:
    t.getHandle<float>().raw(0) = float(v);
    break;
  case ElemKind::Float16Ty:
    t.getHandle<float16>().raw(0) = float16(float(v));
    break;
  case ElemKind::Float64Ty:
    t.getHandle<double>().raw(0) = v;
    break;
  case ElemKind::Int32ITy:
    t.getHandle<int32_t>().raw(0) = int32_t(std::trunc(v));
    break;
  case ElemKind::Int64ITy:
    t.getHandle<int64_t>().raw(0) = int64_t(std::trunc(v));
    break;
  default:
    t.zero();
    break;
  }
  return t;
}

/// How a node that works channels-last is written channels-first: the
/// permutation of a producer's Transpose that the operator reads through
/// and of the one it inserts otherwise, per layout-bound input, and of a
/// user's Transpose that takes its result and of the one it inserts for
/// other users.
struct LayoutInfo {
  llvm::ArrayRef<unsigned> inFold[2];
  llvm::ArrayRef<unsigned> inInsert[2];
  unsigned numInputs;
  llvm::ArrayRef<unsigned> outFold;
  llvm::ArrayRef<unsigned> outInsert;
};

const LayoutInfo layout2D{{NCHW2NHWC, NCHW2NHWC},
                          {NHWC2NCHW, NHWC2NCHW},
                          1,
                          NHWC2NCHW,
                          NCHW2NHWC};
const LayoutInfo layout2DTwo{{NCHW2NHWC, NCHW2NHWC},
                             {NHWC2NCHW, NHWC2NCHW},
                             2,
                             NHWC2NCHW,
                             NCHW2NHWC};
const LayoutInfo layout3DTwo{{NCTHW2NTHWC, NCTHW2NTHWC},
                             {NTHWC2NCTHW, NTHWC2NCTHW},
                             2,
                             NTHWC2NCTHW,
                             NCTHW2NTHWC};
const LayoutInfo layoutConvTranspose{{NCHW2NHWC, CNHW2NHWC},
                                     {NHWC2NCHW, NHWC2CNHW},
                                     2,
                                     NHWC2NCHW,
                                     NCHW2NHWC};

bool rankIs(NodeValue v, size_t rank) { return v.dims().size() == rank; }

/// Whether ONNX's output size, the floor of each dimension times its scale,
/// is the node's result.
bool scalesGiveResult(NodeValue in, llvm::ArrayRef<float> scale,
                      llvm::ArrayRef<dim_t> out) {
  if (scale.size() != in.dims().size() || out.size() != scale.size()) {
    return false;
  }
  for (size_t i = 0; i < scale.size(); ++i) {
    if (dim_t(std::floor(float(in.dims()[i]) * scale[i])) != out[i]) {
      return false;
    }
  }
  return true;
}

/// How standard-operator mode writes \p N channels-first at \p opset, or
/// null when it writes it otherwise. A node written otherwise (in the custom
/// domain, as the graph has it) leaves the layout Transposes around it to
/// be written as they are.
const LayoutInfo *layoutInfoOf(const Node *N, uint64_t opset) {
  switch (N->getKind()) {
  case Kinded::Kind::ConvolutionNodeKind: {
    const auto *C = llvm::cast<ConvolutionNode>(N);
    return allFloat(N) && C->getLayout() == NHWC && rankIs(C->getInput(), 4)
               ? &layout2DTwo
               : nullptr;
  }
  case Kinded::Kind::Convolution3DNodeKind:
    return allFloat(N) && rankIs(N->getNthInput(0), 5) ? &layout3DTwo
                                                        : nullptr;
  case Kinded::Kind::ConvTransposeNodeKind:
    return allFloat(N) && rankIs(N->getNthInput(0), 4) ? &layoutConvTranspose
                                                        : nullptr;
  case Kinded::Kind::MaxPoolNodeKind: {
    const auto *P = llvm::cast<MaxPoolNode>(N);
    return allKinds(N, [](ElemKind k) {
             return isOnnxFloat(k) || k == ElemKind::Int64ITy ||
                    k == ElemKind::Int32ITy;
           }) && isOnnxFloat(P->getInput().getElementType()) &&
                   P->getLayout() == NHWC && rankIs(P->getInput(), 4)
               ? &layout2D
               : nullptr;
  }
  case Kinded::Kind::AvgPoolNodeKind: {
    const auto *P = llvm::cast<AvgPoolNode>(N);
    return allFloat(N) && P->getLayout() == NHWC && rankIs(P->getInput(), 4)
               ? &layout2D
               : nullptr;
  }
  case Kinded::Kind::SpaceToDepthNodeKind:
  case Kinded::Kind::LocalResponseNormalizationNodeKind:
    return allFloat(N) && rankIs(N->getNthInput(0), 4) ? &layout2D : nullptr;
  case Kinded::Kind::BatchNormalizationNodeKind:
    return allFloat(N) && rankIs(N->getNthInput(0), 4) &&
                   llvm::cast<BatchNormalizationNode>(N)->getChannelIdx() == 3
               ? &layout2D
               : nullptr;
  case Kinded::Kind::InstanceNormalizationNodeKind:
    return allFloat(N) && rankIs(N->getNthInput(0), 4) &&
                   llvm::cast<InstanceNormalizationNode>(N)->getChannelIdx() ==
                       3
               ? &layout2D
               : nullptr;
  case Kinded::Kind::ResizeBilinearNodeKind: {
    // Resize came with opset 10.
    const auto *R = llvm::cast<ResizeBilinearNode>(N);
    auto scale = R->getScale();
    return opset >= 10 && allFloat(N) && scale.size() == 4 &&
                   scale[0] == 1.0f && scale[3] == 1.0f &&
                   scalesGiveResult(R->getInput(), scale,
                                    R->getResult().dims())
               ? &layout2D
               : nullptr;
  }
  case Kinded::Kind::ROIAlignNodeKind: {
    // RoiAlign came with opset 10 and pools with 64-bit batch indices;
    // aligned boxes came with opset 16.
    const auto *R = llvm::cast<ROIAlignNode>(N);
    return opset >= 10 && isOnnxFloat(R->getFeatureMap().getElementType()) &&
                   rankIs(R->getFeatureMap(), 4) && !R->getRotated() &&
                   R->getMode() <= 1 && (!R->getAligned() || opset >= 16) &&
                   R->getBatchIndices().getElementType() ==
                       ElemKind::Int64ITy &&
                   rankIs(R->getBoxes(), 2) && R->getBoxes().dims()[1] == 4
               ? &layout2D
               : nullptr;
  }
  default:
    return nullptr;
  }
}

/// The Transpose \p T reads result 0 of a node that is written
/// channels-first at \p opset and undoes its layout: the operator's
/// channels-first result is T's result.
bool isLayoutResultTranspose(const TransposeNode *T, uint64_t opset) {
  NodeValue in = T->getInput();
  const LayoutInfo *info = layoutInfoOf(in.getNode(), opset);
  return info && in.getResNo() == 0 &&
         T->getShuffle() == llvm::ArrayRef<unsigned>(info->outFold);
}

/// The one user of \p N's result 0 when it is a Transpose that undoes the
/// layout of \p N's operator at \p opset, else null: the operator writes
/// its channels-first result as that Transpose's.
const TransposeNode *soleLayoutResultTranspose(const Node *N, uint64_t opset) {
  NodeValue result = N->getNthResult(0);
  if (result.getNumUsers() != 1) {
    return nullptr;
  }
  const auto *T =
      llvm::dyn_cast<TransposeNode>(result.getUsers().begin()->getUser());
  return T && isLayoutResultTranspose(T, opset) ? T : nullptr;
}

/// The name of \p N's channels-first result where no Transpose of the
/// layout takes it as its own.
std::string channelsFirstName(const Node *N) {
  return N->getName().str() + "_out_transpose";
}

/// Whether the importer rebuilds \p C from the quantized "Conv" of the
/// graph's own layout: it reads int8 data, filter and result, channels
/// last, and knows no fused activation.
bool readsBackAsQuantizedConv(const ConvolutionNode *C) {
  return C->getLayout() == NHWC &&
         C->getFusedActivation() == FusedActivation::NONE &&
         C->getInput().getElementType() == ElemKind::Int8QTy &&
         C->getFilter().getElementType() == ElemKind::Int8QTy &&
         C->getResult().getElementType() == ElemKind::Int8QTy;
}

/// Whether the importer rebuilds \p C from its operator: it reads a 2-D
/// convolution without a fused activation, takes the filter's parameters
/// from constants and derives the bias parameters of a quantized bias as
/// the filter's scales times the input's, with offsets 0.
bool readsBackAsItsOperator(const ChannelwiseQuantizedConvolutionNode *C) {
  const auto *filterScales =
      llvm::dyn_cast<Constant>(C->getFilterScales().getNode());
  const auto *filterOffsets =
      llvm::dyn_cast<Constant>(C->getFilterOffsets().getNode());
  const auto *biasScales =
      llvm::dyn_cast<Constant>(C->getBiasScales().getNode());
  const auto *biasOffsets =
      llvm::dyn_cast<Constant>(C->getBiasOffsets().getNode());
  if (!rankIs(C->getInput(), 4) ||
      C->getFusedActivation() != FusedActivation::NONE || !filterScales ||
      !filterOffsets || !biasScales || !biasOffsets ||
      !isQuantizedElemKind(C->getBias().getElementType())) {
    return false;
  }
  auto FS = filterScales->getPayload().getHandle<float>();
  auto BS = biasScales->getPayload().getHandle<float>();
  auto BO = biasOffsets->getPayload().getHandle<int32_t>();
  const float inScale = C->getInput().getType()->getScale();
  for (dim_t i = 0, e = BS.size(); i < e; ++i) {
    if (BS.raw(i) != FS.raw(i) * inScale || BO.raw(i) != 0) {
      return false;
    }
  }
  return true;
}

/// Whether the importer rebuilds \p P from the quantized pooling operator
/// of the graph's own layout: it reads channels-last data, a 64-bit argmax,
/// and gives the result the input's parameters.
template <typename PoolT> bool readsBackAsQuantizedPool(const PoolT *P) {
  const Type &in = *P->getInput().getType();
  const Type &out = *P->getResult().getType();
  if (!in.isQuantizedType() || P->getLayout() != NHWC ||
      in.getElementType() != out.getElementType() ||
      in.getScale() != out.getScale() || in.getOffset() != out.getOffset()) {
    return false;
  }
  if (const auto *M = llvm::dyn_cast<MaxPoolNode>(P)) {
    return M->getArgmax().getElementType() == ElemKind::Int64ITy;
  }
  return true;
}

/// The shape of numpy-style broadcasting of \p a and \p b, or false when
/// they do not broadcast.
bool broadcastShape(llvm::ArrayRef<dim_t> a, llvm::ArrayRef<dim_t> b,
                    std::vector<dim_t> &out) {
  const size_t n = std::max(a.size(), b.size());
  out.assign(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const dim_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const dim_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) {
      return false;
    }
    out[i] = da == 1 ? db : da;
  }
  return true;
}

/// Kinds an ONNX comparison or arithmetic operator takes.
bool arithmeticKinds(const Node *N) { return allNumber(N); }
bool comparisonKinds(const Node *N) {
  return isOnnxNumber(N->getNthInput(0).getElementType()) &&
         N->getElementType(0) == ElemKind::BoolTy;
}
bool logicKinds(const Node *N) {
  return allKinds(N, [](ElemKind k) { return k == ElemKind::BoolTy; });
}

/// Whether every input and result of \p N is of one quantized 8-bit kind
/// with one scale and offset: an operator that only orders values computes
/// on the stored values what the node computes on the real ones.
bool oneQuantizedByteType(const Node *N) {
  const Type &ty = *N->getType(0);
  if (ty.getElementType() != ElemKind::Int8QTy &&
      ty.getElementType() != ElemKind::UInt8QTy) {
    return false;
  }
  auto same = [&](const Type &t) {
    return t.getElementType() == ty.getElementType() &&
           t.getScale() == ty.getScale() && t.getOffset() == ty.getOffset();
  };
  for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
    NodeValue v = N->getNthInput(i);
    if (v.getNode() && !same(*v.getType())) {
      return false;
    }
  }
  for (unsigned r = 0, e = N->getNumResults(); r < e; ++r) {
    if (!same(*N->getType(r))) {
      return false;
    }
  }
  return true;
}

/// The kinds of ONNX's Max and Min at \p opset: integers came with opset 12.
bool extremumKinds(const Node *N, uint64_t opset) {
  return opset >= 12 ? arithmeticKinds(N) || oneQuantizedByteType(N)
                     : allFloat(N);
}

/// Whether a result of \p N is quantized. An operator named after a kind
/// states no scale and offset, and the importer would give its result the
/// type that its inputs give; such a node is written in the custom-operator
/// encoding, which states every type.
bool hasQuantizedResult(const Node *N) {
  for (unsigned r = 0, e = N->getNumResults(); r < e; ++r) {
    if (isQuantizedElemKind(N->getElementType(r))) {
      return true;
    }
  }
  return false;
}

} // namespace

//===----------------------------------------------------------------------===//
// Names, node records and helpers
//===----------------------------------------------------------------------===//

std::string ONNXModelWriter::inputName(NodeValue v) {
  if (!v.getNode()) {
    return "";
  }
  std::string name = v.getNode()->getName().str();
  if (v.getResNo()) {
    name += "_out_" + std::to_string(v.getResNo());
  }
  return name;
}

void ONNXModelWriter::findOutputNames(
    const Node *node, onnx::GraphProto &graph,
    llvm::function_ref<void(const std::string &)> callback) {
  for (unsigned r = 0, e = node->getNumResults(); r < e; ++r) {
    callback(findOutputName(node->getNthResult(r), graph));
  }
}

std::vector<std::string>
ONNXModelWriter::findOutputNames(const Node *node, onnx::GraphProto &graph) {
  std::vector<std::string> names;
  findOutputNames(node, graph,
                  [&](const std::string &name) { names.push_back(name); });
  return names;
}

std::string ONNXModelWriter::findOutputName(NodeValue result,
                                            onnx::GraphProto &graph) {
  const std::string defaultName = inputName(result);
  std::vector<const SaveNode *> saves;
  unsigned users = 0;
  for (const NodeUse &use : result.getUsers()) {
    ++users;
    if (const auto *SN = llvm::dyn_cast<SaveNode>(use.getUser())) {
      if (SN->getInput() == result) {
        saves.push_back(SN);
      }
    }
  }
  if (users == 1 && saves.size() == 1) {
    return saves[0]->getPlaceholder()->getName().str();
  }
  // Copies of one result share a name until the model is finished, which
  // makes every node's name its own.
  const std::string copyName = result.getNode()->getName().str() + "_copy_" +
                               std::to_string(result.getResNo());
  for (const SaveNode *SN : saves) {
    onnx::NodeProto *copy = graph.add_node();
    copy->set_op_type("Identity");
    copy->set_name(copyName);
    copy->add_input(defaultName);
    copy->add_output(SN->getPlaceholder()->getName().str());
  }
  return defaultName;
}

void ONNXModelWriter::inputsToProto(const Node *node,
                                    onnx::NodeProto *proto) const {
  for (unsigned i = 0, e = node->getNumInputs(); i < e; ++i) {
    proto->add_input(inputName(node->getNthInput(i)));
  }
}

void ONNXModelWriter::outputsToProto(const Node *node, onnx::GraphProto &graph,
                                     onnx::NodeProto *proto) {
  for (const std::string &name : findOutputNames(node, graph)) {
    proto->add_output(name);
  }
}

Error ONNXModelWriter::writeAllWithNode(const std::string &opType,
                                        const Node *node,
                                        onnx::GraphProto &graph,
                                        onnx::NodeProto *proto) {
  proto->set_name(node->getName().str());
  proto->set_op_type(opType);
  inputsToProto(node, proto);
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writeAll(const std::string &opType, const Node *node,
                                onnx::GraphProto &graph) {
  return writeAllWithNode(opType, node, graph, graph.add_node());
}

std::string ONNXModelWriter::addConstantInput(onnx::GraphProto &graph,
                                              const std::string &name,
                                              const Tensor &T) {
  onnx::TensorProto *init = addInitializer(graph);
  init->set_name(name);
  writeTensor(T, init, useTarqCustomOps_, /* includeData */ true);
  return name;
}

std::string ONNXModelWriter::addReshape(GraphType &graph,
                                        const std::string &source,
                                        llvm::ArrayRef<dim_t> shape,
                                        const std::string &name) {
  onnx::NodeProto *reshape = graph.add_node();
  reshape->set_name(name);
  reshape->set_op_type("Reshape");
  reshape->add_input(source);
  addReshapeShape(graph, reshape, shape, name + "_shape");
  reshape->add_output(name);
  return name;
}

void ONNXModelWriter::addReshapeShape(GraphType &graph,
                                      onnx::NodeProto *reshape,
                                      llvm::ArrayRef<dim_t> shape,
                                      const std::string &name) {
  // Before opset 5 the shape is an attribute.
  if (opsetVersion_ < 5) {
    addValueAttribute(reshape, "shape", shape);
    return;
  }
  reshape->add_input(addConstantInput(graph, name, int64Tensor(shape)));
}

void ONNXModelWriter::setCustomDomain(onnx::NodeProto *proto) {
  proto->set_domain(tarqCustomOpDomain);
  usesCustomDomain_ = true;
}

Error ONNXModelWriter::writeAlongAxis(const std::string &opType,
                                      const Node *node, int64_t axis,
                                      bool standard, GraphType &graph,
                                      llvm::Optional<bool> keepDims) {
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "axis", axis);
  if (keepDims) {
    addValueAttribute(proto, "keepdims", *keepDims);
  }
  if (!standard) {
    setCustomDomain(proto);
  }
  return writeAllWithNode(opType, node, graph, proto);
}

Error ONNXModelWriter::writeKindOperator(
    const Node *node, onnx::GraphProto &graph,
    llvm::function_ref<void(onnx::NodeProto *)> addAttributes,
    bool statesQuantization) {
  if (!statesQuantization && hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  if (addAttributes) {
    addAttributes(proto);
  }
  setCustomDomain(proto);
  return writeAllWithNode(node->getKindName(), node, graph, proto);
}

void ONNXModelWriter::foldProducer(NodeValue v, const Node *user) {
  Node *P = v.getNode();
  if (!P || P->isStorage()) {
    return;
  }
  for (const NodeUse &use : P->getUsers()) {
    if (use.getUser() != user) {
      return;
    }
  }
  writtenNodes_.insert(P);
}

bool ONNXModelWriter::writesChannelsFirst(const Node *N) const {
  return layoutInfoOf(N, opsetVersion_);
}

uint64_t ONNXModelWriter::lowestOpsetOf(const Node *N, uint64_t opset) {
  // The operators of these forms mean at the opset returned what they
  // meant before it; only the attributes, outputs or element kinds that
  // they need, or an implementation in ONNX Runtime, came with it.
  switch (N->getKind()) {
  case Kinded::Kind::AddNodeKind:
  case Kinded::Kind::SubNodeKind:
  case Kinded::Kind::MulNodeKind:
  case Kinded::Kind::DivNodeKind:
    // Integers came with opset 6.
    return arithmeticKinds(N) && !allFloat(N) ? 6 : 1;
  case Kinded::Kind::ConcatNodeKind:
    // Kinds other than floats came with opset 4.
    return allMovable(N) && !allFloat(N) ? 4 : 1;
  case Kinded::Kind::ReshapeNodeKind:
    // Kinds other than floats came with opset 5.
    return allMovable(N) && !allFloat(N) ? 5 : 1;
  case Kinded::Kind::MatMulNodeKind:
  case Kinded::Kind::BatchMatMulNodeKind:
    // Integers came with opset 9.
    return allNumber(N) && !allFloat(N) ? 9 : 1;
  case Kinded::Kind::TopKNodeKind: {
    // Integers came with opset 11.
    const auto *T = llvm::cast<TopKNode>(N);
    const ElemKind k = T->getInput().getElementType();
    return isOnnxNumber(k) && !isOnnxFloat(k) &&
                   T->getIndices().getElementType() == ElemKind::Int64ITy
               ? 11
               : 1;
  }
  case Kinded::Kind::PowNodeKind:
    // Pow before opset 7, with its broadcast attributes, is an operator
    // that ONNX Runtime does not run.
    return allFloat(N) ? 7 : 1;
  case Kinded::Kind::AvgPoolNodeKind: {
    // count_include_pad came with opset 7; before it pads are not counted.
    const auto *P = llvm::cast<AvgPoolNode>(N);
    const bool standard =
        layoutInfoOf(N, opset) || (allFloat(N) && P->getLayout() == NCHW);
    const bool padded =
        llvm::any_of(P->getPads(), [](unsigned p) { return p != 0; });
    return standard && P->getCountIncludePads() && padded ? 7 : 1;
  }
  case Kinded::Kind::MaxPoolNodeKind:
    // The indices output came with opset 8.
    return layoutInfoOf(N, opset) &&
                   llvm::cast<MaxPoolNode>(N)->getArgmax().getNumUsers()
               ? 8
               : 1;
  case Kinded::Kind::BroadcastNodeKind:
    // Expand came with opset 8.
    return 8;
  case Kinded::Kind::ConvolutionNodeKind:
    // The activation follows as an operator of its own, which before
    // opset 6 carries the legacy consumed_inputs and gives its result no
    // type.
    return layoutInfoOf(N, opset) && llvm::cast<ConvolutionNode>(N)
                                      ->getFusedActivation() !=
                                  FusedActivation::NONE
               ? 6
               : 1;
  case Kinded::Kind::BatchNormalizationNodeKind: {
    // Before opset 6 the legacy attribute consumed_inputs is required.
    const auto *B = llvm::cast<BatchNormalizationNode>(N);
    return layoutInfoOf(N, opset) || (allFloat(N) && B->getChannelIdx() == 1)
               ? 6
               : 1;
  }
  case Kinded::Kind::TileNodeKind:
    // Tile takes its repeats as one input from opset 6.
    return allMovable(N) ? 6 : 1;
  case Kinded::Kind::GemmNodeKind:
    // C is optional from opset 11; integers came with opset 9.
    return !llvm::cast<GemmNode>(N)->getC().getNode() ? 11
           : allNumber(N) && !allFloat(N)             ? 9
                                                      : 1;
  default:
    return 1;
  }
}

Error ONNXModelWriter::chooseStandardOpset(const Function &F) {
  RETURN_ERR_IF_NOT(
      opsetVersion_ >= lowestStandardOpset &&
          opsetVersion_ <= highestStandardOpset,
      strFormat("Tarq can not write ONNX opset %llu: standard operators are "
                "written at opsets %llu to %llu.",
                (unsigned long long)opsetVersion_,
                (unsigned long long)lowestStandardOpset,
                (unsigned long long)highestStandardOpset),
      ErrorValue::ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
  // A form may depend on the opset; raising it for one node may raise it
  // for another.
  for (uint64_t before = 0; before != opsetVersion_;) {
    before = opsetVersion_;
    for (const Node &N : F.getNodes()) {
      opsetVersion_ = std::max(opsetVersion_, lowestOpsetOf(&N, before));
    }
  }
  return Error::success();
}

bool ONNXModelWriter::hasMultidirectionalBroadcast(
    llvm::StringRef opType) const {
  if (opsetVersion_ < 7) {
    return false;
  }
  static const char *const names[] = {
      "Add", "And",  "Div", "Equal", "Greater", "Less", "Max", "Mean",
      "Min", "Mul",  "Or",  "Pow",   "Sub",     "Sum",  "Xor",
      // Operators that came with multidirectional broadcasting.
      "Mod", "Where"};
  for (const char *name : names) {
    if (opType == name) {
      return true;
    }
  }
  return false;
}

//===----------------------------------------------------------------------===//
// Layout-bound operators
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeLayoutBound(const Node *node,
                                        onnx::GraphProto &graph,
                                        onnx::NodeProto *op,
                                        unsigned numLayoutInputs) {
  const LayoutInfo &info = *layoutInfoOf(node, opsetVersion_);
  op->set_name(node->getName().str());

  // Inputs: read through a producer Transpose of the layout, or through an
  // inserted one.
  for (unsigned i = 0, e = node->getNumInputs(); i < e; ++i) {
    NodeValue v = node->getNthInput(i);
    if (i >= numLayoutInputs) {
      op->add_input(inputName(v));
      continue;
    }
    const auto *T = llvm::dyn_cast<TransposeNode>(v.getNode());
    if (T && T->getShuffle() == info.inFold[i]) {
      op->add_input(inputName(T->getInput()));
      foldProducer(v, node);
      continue;
    }
    writeTransposeInput(node, v, op, graph, info.inInsert[i]);
  }

  // The result: the Transpose that undoes the layout takes it as its own,
  // or it is named after the node, the Transposes of the layout copy it
  // (writeTranspose) and other users read it transposed back.
  if (!outputKindToProto(Kinded::Kind::TransposeNodeKind, node, graph, op)) {
    const std::string channelsFirst = channelsFirstName(node);
    op->add_output(channelsFirst);
    NodeValue result = node->getNthResult(0);
    const bool readChannelsLast =
        llvm::any_of(result.getUsers(), [&](const NodeUse &use) {
          const auto *T = llvm::dyn_cast<TransposeNode>(use.getUser());
          return !T || !isLayoutResultTranspose(T, opsetVersion_);
        });
    if (readChannelsLast) {
      onnx::NodeProto *tr = graph.add_node();
      tr->set_name(channelsFirst);
      tr->set_op_type("Transpose");
      addValueAttribute(tr, "perm", info.outInsert);
      tr->add_input(channelsFirst);
      tr->add_output(findOutputName(result, graph));
    }
  }

  // An activation fused into a convolution follows it channels-first and
  // writes the result in its place.
  if (const auto *C = llvm::dyn_cast<ConvolutionNode>(node)) {
    const FusedActivation act = C->getFusedActivation();
    auto args = C->getFusedActivationArgs();
    if (act != FusedActivation::NONE) {
      const std::string preactivation =
          node->getName().str() + "_preactivation";
      onnx::NodeProto *a = graph.add_node();
      a->set_name(node->getName().str() + "_activation");
      a->add_input(preactivation);
      a->add_output(op->output(0));
      op->set_output(0, preactivation);
      switch (act) {
      case FusedActivation::RELU:
        a->set_op_type("Relu");
        break;
      case FusedActivation::TANH:
        a->set_op_type("Tanh");
        break;
      case FusedActivation::SIGMOID:
        a->set_op_type("Sigmoid");
        break;
      case FusedActivation::LEAKY_RELU:
        a->set_op_type("LeakyRelu");
        addValueAttribute(a, "alpha", args.empty() ? 0.01f : args[0]);
        break;
      case FusedActivation::CLIP: {
        a->set_op_type("Clip");
        const float lo = args.size() > 0 ? args[0]
                                         : std::numeric_limits<float>::lowest();
        const float hi =
            args.size() > 1 ? args[1] : std::numeric_limits<float>::max();
        if (opsetVersion_ < 11) {
          addValueAttribute(a, "min", lo);
          addValueAttribute(a, "max", hi);
        } else {
          const ElemKind k = C->getResult().getElementType();
          a->add_input(addConstantInput(graph, a->name() + "_min",
                                        scalarOf(k, lo)));
          a->add_input(addConstantInput(graph, a->name() + "_max",
                                        scalarOf(k, hi)));
        }
        break;
      }
      default:
        break;
      }
    }
  }
  return Error::success();
}

bool ONNXModelWriter::outputKindToProto(Kinded::Kind kind, const Node *node,
                                        GraphType &graph, onnx::NodeProto *op) {
  const TransposeNode *T = soleLayoutResultTranspose(node, opsetVersion_);
  if (!T || T->getKind() != kind) {
    return false;
  }
  op->add_output(findOutputName(T->getResult(), graph));
  return true;
}

void ONNXModelWriter::writeTransposeInput(const Node *node, NodeValue operand,
                                          onnx::NodeProto *consumer,
                                          GraphType &graph,
                                          llvm::ArrayRef<unsigned> perm) {
  const std::string name = node->getName().str() + "_" +
                           operand.getNode()->getName().str() + "_in_transpose";
  onnx::NodeProto *tr = graph.add_node();
  tr->set_name(name);
  tr->set_op_type("Transpose");
  addValueAttribute(tr, "perm", perm);
  tr->add_input(inputName(operand));
  tr->add_output(name);
  consumer->add_input(name);
}

//===----------------------------------------------------------------------===//
// Transpose, Pad and Concat
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeTranspose(const TransposeNode *node,
                                      GraphType &graph) {
  if (isLayoutResultTranspose(node, opsetVersion_)) {
    // The operator before it writes its channels-first result under this
    // node's name when this node is its one user (outputKindToProto);
    // otherwise it names that result after itself and this node copies it.
    const Node *producer = node->getInput().getNode();
    if (soleLayoutResultTranspose(producer, opsetVersion_) == node) {
      return Error::success();
    }
    onnx::NodeProto *copy = graph.add_node();
    copy->set_name(node->getName().str());
    copy->set_op_type("Identity");
    copy->add_input(channelsFirstName(producer));
    outputsToProto(node, graph, copy);
    return Error::success();
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "perm", node->getShuffle());
  return writeAllWithNode("Transpose", node, graph, proto);
}

Error ONNXModelWriter::writePad(const PadNode *node, GraphType &graph) {
  static const char *const modes[] = {"constant", "reflect", "edge"};
  RETURN_ERR_IF_NOT(node->getMode() <= 2, "Pad: Invalid mode",
                    ErrorValue::ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
  if (!allNumber(node) && !allMovable(node)) {
    return writeKindOperator(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "mode", modes[node->getMode()]);
  const ElemKind kind = node->getResult().getElementType();
  if (opsetVersion_ <= 10) {
    // Opset 1 names the pads "paddings".
    addValueAttribute(proto, opsetVersion_ < 2 ? "paddings" : "pads",
                      node->getPads());
    if (node->getValue() != 0.0f || std::isnan(node->getValue())) {
      addValueAttribute(proto, "value", node->getValue());
    }
    if (!isOnnxFloat(kind)) {
      setCustomDomain(proto);
    }
    return writeAllWithNode("Pad", node, graph, proto);
  }
  proto->set_name(node->getName().str());
  proto->set_op_type("Pad");
  inputsToProto(node, proto);
  proto->add_input(addConstantInput(graph, node->getName().str() + "_pads",
                                    int64Tensor(node->getPads())));
  if (isOnnxNumber(kind)) {
    // The padding value has the data's type.
    proto->add_input(addConstantInput(graph,
                                      node->getName().str() + "_value",
                                      scalarOf(kind, node->getValue())));
  } else if (node->getValue() != 0.0f ||
             (kind == ElemKind::BoolTy && opsetVersion_ < 13)) {
    // Booleans came with opset 13.
    setCustomDomain(proto);
    addValueAttribute(proto, "value", node->getValue());
  }
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writeConcat(const ConcatNode *node, GraphType &graph) {
  return writeAlongAxis("Concat", node, node->getDim(), allMovable(node),
                        graph);
}

//===----------------------------------------------------------------------===//
// Convolutions and pooling
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeConvolution(const ConvolutionNode *node,
                                        GraphType &graph) {
  if (isQuantizedElemKind(node->getInput().getElementType())) {
    if (!readsBackAsQuantizedConv(node)) {
      return writeAsCustomDomainOp(node, graph);
    }
    // The system's NHWC quantized convolution, which ONNX does not have.
    onnx::NodeProto *proto = graph.add_node();
    addConvWindow(proto, node);
    addValueAttribute(proto, "dilation", node->getDilation());
    addOutputQuantization(proto, node->getResult());
    setCustomDomain(proto);
    return writeAllWithNode("Conv", node, graph, proto);
  }
  if (!allFloat(node) ||
      (node->getLayout() != NHWC && node->getLayout() != NCHW)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type("Conv");
  addValueAttribute(proto, "strides", node->getStrides());
  addValueAttribute(proto, "pads", node->getPads());
  addValueAttribute(proto, "group", node->getGroup());
  addValueAttribute(proto, "dilations", node->getDilation());
  if (node->getLayout() == NCHW) {
    if (node->getFusedActivation() != FusedActivation::NONE) {
      graph.mutable_node()->RemoveLast();
      return writeAsCustomDomainOp(node, graph);
    }
    return writeAllWithNode("Conv", node, graph, proto);
  }
  return writeLayoutBound(node, graph, proto, 2);
}

Error ONNXModelWriter::writeChannelwiseQuantizedConvolution(
    const ChannelwiseQuantizedConvolutionNode *node, GraphType &graph) {
  if (!readsBackAsItsOperator(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addConvWindow(proto, node);
  // The list the importer reads first, as the quantized Conv names it.
  addValueAttribute(proto, "dilation", node->getDilation());
  addOutputQuantization(proto, node->getResult());
  setCustomDomain(proto);
  return writeAllWithNode("ChannelwiseQuantizedConvolution", node, graph,
                          proto);
}

Error ONNXModelWriter::writeConvTranspose(const ConvTransposeNode *node,
                                          GraphType &graph) {
  if (!writesChannelsFirst(node)) {
    // Under ONNX's name the importer would read it channels-first.
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type("ConvTranspose");
  addConvWindow(proto, node);
  addValueAttribute(proto, "dilations", node->getDilation());
  return writeLayoutBound(node, graph, proto, 2);
}

Error ONNXModelWriter::writeConvolution3D(const Convolution3DNode *node,
                                          GraphType &graph) {
  RETURN_ERR_IF_NOT(!isQuantizedElemKind(node->getInput().getElementType()),
                    "Not implemented");
  if (!writesChannelsFirst(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type("Conv");
  addConvWindow(proto, node);
  return writeLayoutBound(node, graph, proto, 2);
}

namespace {

/// The window attributes of a pooling operator.
template <typename PoolT>
void addPoolAttributes(onnx::NodeProto *proto, const PoolT *node,
                       bool countIncludePads) {
  addValueAttribute(proto, "kernel_shape", node->getKernels());
  addValueAttribute(proto, "strides", node->getStrides());
  addValueAttribute(proto, "pads", node->getPads());
  if (countIncludePads) {
    addValueAttribute(proto, "count_include_pad",
                      unsigned(llvm::cast<AvgPoolNode>(node)
                                   ->getCountIncludePads()));
  }
}

} // namespace

Error ONNXModelWriter::writeMaxPool(const MaxPoolNode *node,
                                    GraphType &graph) {
  if (!writesChannelsFirst(node) && !readsBackAsQuantizedPool(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addPoolAttributes(proto, node, false);
  if (writesChannelsFirst(node)) {
    proto->set_op_type("MaxPool");
    RETURN_IF_ERR(writeLayoutBound(node, graph, proto, 1));
    if (node->getArgmax().getNumUsers()) {
      writeMaxPoolArgmax(node, graph, proto);
    }
    return Error::success();
  }
  addOutputQuantization(proto, node->getResult());
  setCustomDomain(proto);
  return writeAllWithNode("MaxPool", node, graph, proto);
}

void ONNXModelWriter::writeMaxPoolArgmax(const MaxPoolNode *node,
                                         GraphType &graph,
                                         onnx::NodeProto *op) {
  // The argmax is each maximum's position in the NHWC input,
  // ((n * H + h) * W + w) * C + c; ONNX's indices (row-major storage order)
  // are its position in the NCHW input, (n * C + c) * H * W + h * W + w.
  // With q = n * C + c and s = h * W + w, the argmax is
  // s * C + q + n * C * (H * W - 1).
  const std::string base = node->getName().str() + "_argmax";
  std::string value = node->getName().str() + "_indices";
  op->add_output(value);
  unsigned step = 0;
  auto append = [&](const char *opType, llvm::ArrayRef<std::string> inputs) {
    onnx::NodeProto *p = graph.add_node();
    const std::string name = base + "_" + std::to_string(step++);
    p->set_name(name);
    p->set_op_type(opType);
    for (const std::string &in : inputs) {
      p->add_input(in);
    }
    p->add_output(name);
    return p;
  };
  auto withScalar = [&](const char *opType, const std::string &a, int64_t b) {
    const std::string c = addConstantInput(
        graph, base + "_" + std::to_string(step) + "_operand",
        int64Tensor(llvm::ArrayRef<int64_t>(b)));
    return append(opType, {a, c})->output(0);
  };
  llvm::ArrayRef<dim_t> nhwc = node->getInput().dims();
  const int64_t N = nhwc[0], H = nhwc[1], W = nhwc[2], C = nhwc[3];
  const int64_t plane = H * W;
  if (C > 1) {
    const std::string q = withScalar("Div", value, plane);
    const std::string s =
        append("Sub", {value, withScalar("Mul", q, plane)})->output(0);
    value = append("Add", {withScalar("Mul", s, C), q})->output(0);
    if (N > 1) {
      const std::string n = withScalar("Div", q, C);
      value =
          append("Add", {value, withScalar("Mul", n, C * (plane - 1))})
              ->output(0);
    }
  }
  const NodeValue argmax = node->getArgmax();
  onnx::NodeProto *last = append("Transpose", {value});
  addValueAttribute(last, "perm", llvm::ArrayRef<unsigned>(NCHW2NHWC));
  if (argmax.getElementType() != ElemKind::Int64ITy) {
    onnx::NodeProto *cast = append("Cast", {last->output(0)});
    addValueAttribute(cast, "to", int64_t(convertType(*argmax.getType())));
    last = cast;
  }
  last->set_output(0, findOutputName(argmax, graph));
}

Error ONNXModelWriter::writeAvgPool(const AvgPoolNode *node, GraphType &graph) {
  const bool standard = writesChannelsFirst(node) ||
                        (allFloat(node) && node->getLayout() == NCHW);
  if (!standard && !readsBackAsQuantizedPool(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  // Before opset 7 ONNX's AveragePool has no count_include_pad and leaves
  // the pads out of the count (lowestOpsetOf raises the opset where they
  // count).
  addPoolAttributes(proto, node, !standard || opsetVersion_ >= 7);
  if (writesChannelsFirst(node)) {
    proto->set_op_type("AveragePool");
    return writeLayoutBound(node, graph, proto, 1);
  }
  if (standard) {
    return writeAllWithNode("AveragePool", node, graph, proto);
  }
  addOutputQuantization(proto, node->getResult());
  setCustomDomain(proto);
  return writeAllWithNode("AveragePool", node, graph, proto);
}

Error ONNXModelWriter::writeAdaptiveAvgPool(const AdaptiveAvgPoolNode *node,
                                            GraphType &graph) {
  auto dims = node->getResult().dims();
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    std::vector<unsigned> size;
    if (dims.size() >= 3) {
      size = {dims[1], dims[2]};
    }
    addValueAttribute(p, "output_size", size);
  });
}

Error ONNXModelWriter::writeSpaceToDepth(const SpaceToDepthNode *node,
                                         GraphType &graph) {
  if (!writesChannelsFirst(node)) {
    // Under ONNX's name the importer would read it channels-first.
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "blocksize", node->getBlockSize());
  proto->set_op_type("SpaceToDepth");
  return writeLayoutBound(node, graph, proto, 1);
}

//===----------------------------------------------------------------------===//
// Normalizations
//===----------------------------------------------------------------------===//

bool ONNXModelWriter::writesChannelNormalization(const Node *node,
                                                 unsigned channelIdx) const {
  // ONNX normalizes over dimension 1 only.
  return writesChannelsFirst(node) || (allFloat(node) && channelIdx == 1);
}

Error ONNXModelWriter::writeChannelNormalization(const Node *node,
                                                 GraphType &graph,
                                                 onnx::NodeProto *proto,
                                                 llvm::StringRef opType) {
  if (writesChannelsFirst(node)) {
    proto->set_op_type(opType.str());
    return writeLayoutBound(node, graph, proto, 1);
  }
  return writeAllWithNode(opType.str(), node, graph, proto);
}

Error ONNXModelWriter::writeBatchNormalization(
    const BatchNormalizationNode *node, GraphType &graph) {
  if (!writesChannelNormalization(node, node->getChannelIdx())) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "epsilon", node->getEpsilon());
  addValueAttribute(proto, "momentum", node->getMomentum());
  return writeChannelNormalization(node, graph, proto, "BatchNormalization");
}

Error ONNXModelWriter::writeInstanceNormalization(
    const InstanceNormalizationNode *node, GraphType &graph) {
  if (!writesChannelNormalization(node, node->getChannelIdx())) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "epsilon", node->getEpsilon());
  return writeChannelNormalization(node, graph, proto, "InstanceNormalization");
}

Error ONNXModelWriter::writeLayerNormalization(
    const LayerNormalizationNode *node, GraphType &graph) {
  // ONNX's LayerNormalization (opset 17) normalizes over the dimensions
  // from "axis" on, the trailing ones that Scale and Bias span, with X,
  // Scale and B of one element kind.
  const ElemKind kind = node->getInput().getElementType();
  if (opsetVersion_ >= 17 && isOnnxFloat(kind) &&
      node->getScale().getElementType() == kind && allKinds(node, [&](
                                                       ElemKind k) {
        return k == kind;
      })) {
    onnx::NodeProto *proto = graph.add_node();
    addValueAttribute(proto, "axis",
                      int64_t(node->getInput().dims().size()) -
                          int64_t(node->getScale().dims().size()));
    addValueAttribute(proto, "epsilon", node->getEpsilon());
    return writeAllWithNode("LayerNormalization", node, graph, proto);
  }
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "epsilon", node->getEpsilon());
  });
}

Error ONNXModelWriter::writeMeanVarNormalization(
    const MeanVarNormalizationNode *node, GraphType &graph) {
  // ONNX's MeanVarianceNormalization computes something else.
  return writeAsCustomDomainOp(node, graph);
}

Error ONNXModelWriter::writeLocalResponseNormalization(
    const LocalResponseNormalizationNode *node, GraphType &graph) {
  if (!writesChannelsFirst(node)) {
    // Under ONNX's name the importer would read it channels-first.
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  // ONNX counts the whole window.
  addValueAttribute(proto, "size", 2 * node->getHalfWindowSize() + 1);
  addValueAttribute(proto, "alpha", node->getAlpha());
  addValueAttribute(proto, "beta", node->getBeta());
  addValueAttribute(proto, "bias", node->getK());
  proto->set_op_type("LRN");
  return writeLayoutBound(node, graph, proto, 1);
}

//===----------------------------------------------------------------------===//
// Elementwise operators of two operands
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeElementwiseBinary(
    const Node *node, onnx::GraphProto &graph, llvm::StringRef opType,
    bool standard, llvm::function_ref<void(onnx::NodeProto *)> addAttributes) {
  if (!standard && hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  if (addAttributes) {
    addAttributes(proto);
  }
  proto->set_name(node->getName().str());
  proto->set_op_type(opType.str());
  if (!standard) {
    setCustomDomain(proto);
  }
  const bool multi = standard && hasMultidirectionalBroadcast(opType);
  NodeValue operands[2] = {node->getNthInput(0), node->getNthInput(1)};
  std::string names[2] = {inputName(operands[0]), inputName(operands[1])};
  std::vector<dim_t> shapes[2] = {operands[0].dims().vec(),
                                  operands[1].dims().vec()};
  int axis = -1;

  if (multi) {
    // A Broadcast that feeds an operand is left to ONNX's broadcasting
    // when that gives the same result: its input, with trailing ones where
    // the Broadcast lines it up before the last dimensions.
    std::string folded[2] = {names[0], names[1]};
    std::vector<dim_t> foldedShapes[2] = {shapes[0], shapes[1]};
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      const auto *B = llvm::dyn_cast<BroadcastNode>(operands[i].getNode());
      if (!B) {
        continue;
      }
      NodeValue in = B->getInput();
      const size_t target = B->getTargetDim().size();
      const size_t rank = in.dims().size();
      if (B->getAxis() + rank > target) {
        continue;
      }
      std::vector<dim_t> shape = in.dims().vec();
      shape.resize(target - B->getAxis(), 1);
      foldedShapes[i] = shape;
      folded[i] = inputName(in);
      any = true;
    }
    std::vector<dim_t> out;
    if (any && broadcastShape(foldedShapes[0], foldedShapes[1], out) &&
        llvm::ArrayRef<dim_t>(out) == node->getNthResult(0).dims()) {
      for (int i = 0; i < 2; ++i) {
        const auto *B = llvm::dyn_cast<BroadcastNode>(operands[i].getNode());
        if (!B || folded[i] == names[i]) {
          continue;
        }
        NodeValue in = B->getInput();
        if (llvm::ArrayRef<dim_t>(foldedShapes[i]) != in.dims()) {
          folded[i] = addReshape(graph, folded[i], foldedShapes[i],
                                 node->getName().str() + "_" +
                                     B->getName().str() + "_reshape");
        }
        names[i] = folded[i];
        foldProducer(operands[i], node);
      }
    }
  } else if (const auto *B =
                 llvm::dyn_cast<BroadcastNode>(operands[1].getNode())) {
    // The broadcasting of operators before opset 7: the right operand lines
    // up with the left one from "axis".
    names[1] = inputName(B->getInput());
    shapes[1] = B->getInput().dims().vec();
    axis = int(B->getAxis());
    foldProducer(operands[1], node);
  }
  proto->add_input(names[0]);
  proto->add_input(names[1]);
  if (!multi && shapes[0] != shapes[1]) {
    addValueAttribute(proto, "axis", int32_t(axis));
    addValueAttribute(proto, "broadcast", unsigned(1));
  }
  outputsToProto(node, graph, proto);
  return Error::success();
}

namespace {

} // namespace

Error ONNXModelWriter::writeAdd(const AddNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Add", arithmeticKinds(node));
}
Error ONNXModelWriter::writeSub(const SubNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Sub", arithmeticKinds(node));
}
Error ONNXModelWriter::writeMul(const MulNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Mul", arithmeticKinds(node));
}
Error ONNXModelWriter::writeDiv(const DivNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Div", arithmeticKinds(node));
}
Error ONNXModelWriter::writeCmpEQ(const CmpEQNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Equal",
                                comparisonKinds(node) && opsetVersion_ >= 11);
}
Error ONNXModelWriter::writeCmpLT(const CmpLTNode *node, GraphType &graph) {
  // Less compares floats at every opset, integers from opset 9.
  return writeElementwiseBinary(
      node, graph, "Less",
      comparisonKinds(node) &&
          (opsetVersion_ >= 9 || isOnnxFloat(node->getLHS().getElementType())));
}
Error ONNXModelWriter::writeCmpLTE(const CmpLTENode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "CmpLTE", false);
}
Error ONNXModelWriter::writeAnd(const AndNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "And", logicKinds(node));
}
Error ONNXModelWriter::writeOr(const OrNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Or", logicKinds(node));
}
Error ONNXModelWriter::writeXor(const XorNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Xor", logicKinds(node));
}
Error ONNXModelWriter::writeFloorDiv(const FloorDivNode *node,
                                     GraphType &graph) {
  // Its own operator would lose the rounding (Truncate).
  return writeAsCustomDomainOp(node, graph);
}
Error ONNXModelWriter::writeFmod(const FmodNode *node, GraphType &graph) {
  if (allFloat(node) && opsetVersion_ >= 10) {
    // ONNX's Mod with "fmod" keeps the sign of the dividend, as fmod does.
    return writeElementwiseBinary(node, graph, "Mod", true,
                                  [](onnx::NodeProto *p) {
                                    addValueAttribute(p, "fmod", unsigned(1));
                                  });
  }
  return writeElementwiseBinary(node, graph, "Fmod", false);
}
Error ONNXModelWriter::writeBitwiseAnd(const BitwiseAndNode *node,
                                       GraphType &graph) {
  return writeElementwiseBinary(node, graph, "BitwiseAnd", false);
}
Error ONNXModelWriter::writeBitwiseOr(const BitwiseOrNode *node,
                                      GraphType &graph) {
  return writeElementwiseBinary(node, graph, "BitwiseOr", false);
}
Error ONNXModelWriter::writeBitwiseXor(const BitwiseXorNode *node,
                                       GraphType &graph) {
  return writeElementwiseBinary(node, graph, "BitwiseXor", false);
}
Error ONNXModelWriter::writeMax(const MaxNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Max",
                                extremumKinds(node, opsetVersion_));
}
Error ONNXModelWriter::writeMin(const MinNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "Min",
                                extremumKinds(node, opsetVersion_));
}
Error ONNXModelWriter::writeCmpNEQ(const CmpNEQNode *node, GraphType &graph) {
  return writeElementwiseBinary(node, graph, "CmpNEQ", false);
}

Error ONNXModelWriter::writePow(const PowNode *node, GraphType &graph) {
  if (!allFloat(node)) {
    return writeElementwiseBinary(node, graph, "Pow", false);
  }
  // A splatted exponent becomes one scalar of the base's kind.
  if (const auto *S = llvm::dyn_cast<SplatNode>(node->getRHS().getNode())) {
    onnx::NodeProto *proto = graph.add_node();
    proto->set_name(node->getName().str());
    proto->set_op_type("Pow");
    proto->add_input(inputName(node->getLHS()));
    proto->add_input(addConstantInput(
        graph, node->getName().str() + "_exponent",
        scalarOf(node->getRHS().getElementType(), S->getValue())));
    outputsToProto(node, graph, proto);
    foldProducer(node->getRHS(), node);
    return Error::success();
  }
  return writeElementwiseBinary(node, graph, "Pow", true);
}

//===----------------------------------------------------------------------===//
// Unary operators
//===----------------------------------------------------------------------===//

namespace {

/// The element kinds an ONNX operator of one operand takes.
enum class UnaryKinds { Float, Number, Bool };

bool takesKinds(const Node *N, UnaryKinds kinds) {
  switch (kinds) {
  case UnaryKinds::Float:
    return allFloat(N);
  case UnaryKinds::Number:
    return allNumber(N);
  case UnaryKinds::Bool:
    return logicKinds(N);
  }
  return false;
}

} // namespace

// The unary kinds that are ONNX operators: the kind, the ONNX operator, the
// first opset with the form written, and the element kinds it takes. Each
// row is the whole writer of its kind, so a kind cannot have a writer
// without its row: a kind missing here has no writer, which fails the
// build.
#define TARQ_ONNX_UNARY_OPERATORS(X)                                           \
  X(Not, "Not", 1, Bool)                                                       \
  X(Abs, "Abs", 6, Number)                                                     \
  X(Neg, "Neg", 6, Number)                                                     \
  X(Floor, "Floor", 6, Float)                                                  \
  X(Sign, "Sign", 9, Number)                                                   \
  X(Ceil, "Ceil", 6, Float)                                                    \
  X(Round, "Round", 11, Float)                                                 \
  X(Sqrt, "Sqrt", 6, Float)                                                    \
  X(Reciprocal, "Reciprocal", 6, Float)                                        \
  X(Sin, "Sin", 7, Float)                                                      \
  X(Cos, "Cos", 7, Float)                                                      \
  X(Log, "Log", 6, Float)                                                      \
  X(Asin, "Asin", 7, Float)                                                    \
  X(Acos, "Acos", 7, Float)                                                    \
  X(Atan, "Atan", 7, Float)                                                    \
  X(Erf, "Erf", 9, Float)                                                      \
  X(Exp, "Exp", 6, Float)                                                      \
  X(Relu, "Relu", 6, Float)                                                    \
  X(Tanh, "Tanh", 6, Float)                                                    \
  X(Sigmoid, "Sigmoid", 6, Float)                                              \
  X(SoftPlus, "Softplus", 1, Float)                                            \
  X(HardSwish, "HardSwish", 14, Float)

/// A kind written as its ONNX operator where the opset has it and it takes
/// the node's element kinds, else under its own name in the custom domain.
#define TARQ_UNARY_WRITER(NAME, ONNX, OPSET, KINDS)                            \
  Error ONNXModelWriter::write##NAME(const NAME##Node *node,                   \
                                     GraphType &graph) {                       \
    if (opsetVersion_ >= OPSET && takesKinds(node, UnaryKinds::KINDS)) {       \
      return writeAll(ONNX, node, graph);                                      \
    }                                                                          \
    return writeKindOperator(node, graph);                                     \
  }
TARQ_ONNX_UNARY_OPERATORS(TARQ_UNARY_WRITER)
#undef TARQ_UNARY_WRITER
#undef TARQ_ONNX_UNARY_OPERATORS

Error ONNXModelWriter::writeIsNaN(const IsNaNNode *node, GraphType &graph) {
  if (opsetVersion_ >= 9 && isOnnxFloat(node->getInput().getElementType())) {
    return writeAll("IsNaN", node, graph);
  }
  return writeKindOperator(node, graph);
}

Error ONNXModelWriter::writeLeakyRelu(const LeakyReluNode *node,
                                      GraphType &graph) {
  if (hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "alpha", node->getAlpha());
  if (!allFloat(node)) {
    setCustomDomain(proto);
  }
  return writeAllWithNode("LeakyRelu", node, graph, proto);
}

Error ONNXModelWriter::writeClip(const ClipNode *node, GraphType &graph) {
  const Type &ty = *node->getResult().getType();
  const ElemKind kind = ty.getElementType();
  // From opset 12 Clip takes integers, with bounds of the data's kind that
  // clip the stored values: the node's clip when the data keeps one type
  // and, for plain integers, when the bounds are integers of the kind (the
  // node's kernels round other bounds each their own way).
  auto integral = [&](float v) {
    const double lo = kind == ElemKind::Int32ITy ? double(INT32_MIN) : -9e18;
    const double hi = kind == ElemKind::Int32ITy ? double(INT32_MAX) : 9e18;
    return std::trunc(v) == v && v >= lo && v <= hi;
  };
  const bool integers =
      opsetVersion_ >= 12 &&
      (oneQuantizedByteType(node) ||
       ((kind == ElemKind::Int32ITy || kind == ElemKind::Int64ITy) &&
        allKinds(node, [&](ElemKind k) { return k == kind; }) &&
        integral(node->getMin()) && integral(node->getMax())));
  if ((!allFloat(node) && !integers) || opsetVersion_ < 11) {
    // The attribute form, which ONNX had before opset 11.
    if (!allFloat(node)) {
      return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
        addValueAttribute(p, "min", node->getMin());
        addValueAttribute(p, "max", node->getMax());
      });
    }
    onnx::NodeProto *proto = graph.add_node();
    addValueAttribute(proto, "min", node->getMin());
    addValueAttribute(proto, "max", node->getMax());
    return writeAllWithNode("Clip", node, graph, proto);
  }
  auto bound = [&](float v) {
    switch (kind) {
    case ElemKind::Int8QTy:
    case ElemKind::UInt8QTy: {
      // The stored value nearest v, as the node requantizes a clipped
      // value.
      Tensor t(Type(kind, {}, ty.getScale(), ty.getOffset()));
      const TensorQuantizationParams q{ty.getScale(), ty.getOffset()};
      if (kind == ElemKind::Int8QTy) {
        t.getHandle<int8_t>().raw(0) =
            quantization::requantizeValue<int8_t>(v, q);
      } else {
        t.getHandle<uint8_t>().raw(0) =
            quantization::requantizeValue<uint8_t>(v, q);
      }
      return t;
    }
    default:
      return scalarOf(kind, v);
    }
  };
  onnx::NodeProto *proto = graph.add_node();
  proto->set_name(node->getName().str());
  proto->set_op_type("Clip");
  inputsToProto(node, proto);
  proto->add_input(addConstantInput(graph, node->getName().str() + "_min",
                                    bound(node->getMin())));
  proto->add_input(addConstantInput(graph, node->getName().str() + "_max",
                                    bound(node->getMax())));
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writePRelu(const PReluNode *node, GraphType &graph) {
  if (!allFloat(node)) {
    return writeKindOperator(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_name(node->getName().str());
  proto->set_op_type("PRelu");
  proto->add_input(inputName(node->getInput()));
  NodeValue slope = node->getSlope();
  const Node *P = slope.getNode();
  std::string slopeName = inputName(slope);
  if (const auto *S = llvm::dyn_cast<SplatNode>(P)) {
    slopeName = addConstantInput(graph, node->getName().str() + "_slope",
                                 scalarOf(slope.getElementType(),
                                          S->getValue()));
    foldProducer(slope, node);
  } else if (const auto *B = llvm::dyn_cast<BroadcastNode>(P)) {
    // ONNX broadcasts the slope to the input from the right only.
    NodeValue in = B->getInput();
    const size_t target = B->getTargetDim().size();
    if (B->getAxis() + in.dims().size() <= target) {
      slopeName = inputName(in);
      if (B->getAxis() + in.dims().size() < target) {
        std::vector<dim_t> shape = in.dims().vec();
        shape.resize(target - B->getAxis(), 1);
        slopeName = addReshape(graph, slopeName, shape,
                               node->getName().str() + "_slope_reshape");
      }
      foldProducer(slope, node);
    }
  }
  proto->add_input(slopeName);
  outputsToProto(node, graph, proto);
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Matrix products, Gemm and fully-connected layers
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeMatMul(const MatMulNode *node, GraphType &graph) {
  if (!allNumber(node)) {
    return writeKindOperator(node, graph);
  }
  return writeAll("MatMul", node, graph);
}

Error ONNXModelWriter::writeBatchMatMul(const BatchMatMulNode *node,
                                        GraphType &graph) {
  // ONNX's MatMul multiplies batches of matrices as the kind does.
  if (!allNumber(node)) {
    return writeKindOperator(node, graph);
  }
  return writeAll("MatMul", node, graph);
}

Error ONNXModelWriter::writeGemm(const GemmNode *node, GraphType &graph) {
  if (hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_name(node->getName().str());
  proto->set_op_type("Gemm");
  if (!allNumber(node)) {
    setCustomDomain(proto);
  }
  proto->add_input(inputName(node->getA()));
  proto->add_input(inputName(node->getB()));
  if (node->getC().getNode()) {
    proto->add_input(inputName(node->getC()));
  }
  addValueAttribute(proto, "alpha", node->getAlpha());
  addValueAttribute(proto, "beta", node->getBeta());
  addValueAttribute(proto, "transA", unsigned(node->getTransposeA()));
  addValueAttribute(proto, "transB", unsigned(node->getTransposeB()));
  if (node->getC().getNode()) {
    addGemmBroadcast(proto, node->getC(), node->getResult());
  }
  outputsToProto(node, graph, proto);
  return Error::success();
}

void ONNXModelWriter::addGemmBroadcast(onnx::NodeProto *proto, NodeValue C,
                                       NodeValue result) const {
  // Before opset 7 Gemm broadcasts C only when told to.
  if (opsetVersion_ < 7 && C.dims() != result.dims()) {
    addValueAttribute(proto, "broadcast", unsigned(1));
  }
}

Error ONNXModelWriter::writeFullyConnected(const FullyConnectedNode *node,
                                           GraphType &graph) {
  // Input x Weights + Bias is ONNX's Gemm of two-dimensional operands.
  if (allFloat(node) && rankIs(node->getInput(), 2) &&
      rankIs(node->getWeights(), 2) && rankIs(node->getBias(), 1)) {
    onnx::NodeProto *proto = graph.add_node();
    addGemmBroadcast(proto, node->getBias(), node->getResult());
    return writeAllWithNode("Gemm", node, graph, proto);
  }
  return writeKindOperator(node, graph);
}

Error ONNXModelWriter::writeRowwiseQuantizedFullyConnected(
    const RowwiseQuantizedFullyConnectedNode *node, GraphType &graph) {
  return writeKindOperator(
      node, graph,
      [&](onnx::NodeProto *p) { addOutputQuantization(p, node->getResult()); },
      /* statesQuantization */ true);
}

//===----------------------------------------------------------------------===//
// Reductions, arg-max, arg-min and top-k
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeReduction(const Node *node,
                                      onnx::GraphProto &graph,
                                      llvm::StringRef opType,
                                      llvm::ArrayRef<unsigned> axes) {
  if (hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_name(node->getName().str());
  proto->set_op_type(opType.str());
  if (!allNumber(node)) {
    setCustomDomain(proto);
  }
  inputsToProto(node, proto);
  // From opset 13 on, ReduceSum takes its axes as an input.
  if (opType == "ReduceSum" && opsetVersion_ >= 13) {
    proto->add_input(addConstantInput(graph, node->getName().str() + "_axes",
                                      int64Tensor(axes)));
  } else {
    addValueAttribute(proto, "axes", axes);
  }
  addValueAttribute(proto, "keepdims", unsigned(0));
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writeBatchedReduceMean(
    const BatchedReduceMeanNode *node, GraphType &graph) {
  return writeReduction(node, graph, "ReduceMean", node->getAxes());
}
Error ONNXModelWriter::writeBatchedReduceAdd(const BatchedReduceAddNode *node,
                                             GraphType &graph) {
  unsigned axis = node->getAxis();
  return writeReduction(node, graph, "ReduceSum", axis);
}
Error ONNXModelWriter::writeBatchedReduceSumSquare(
    const BatchedReduceSumSquareNode *node, GraphType &graph) {
  unsigned axis = node->getAxis();
  return writeReduction(node, graph, "ReduceSumSquare", axis);
}
Error ONNXModelWriter::writeBatchedReduceProd(
    const BatchedReduceProdNode *node, GraphType &graph) {
  unsigned axis = node->getAxis();
  return writeReduction(node, graph, "ReduceProd", axis);
}
Error ONNXModelWriter::writeBatchedReduceMax(const BatchedReduceMaxNode *node,
                                             GraphType &graph) {
  return writeReduction(node, graph, "ReduceMax", node->getAxes());
}
Error ONNXModelWriter::writeBatchedReduceMin(const BatchedReduceMinNode *node,
                                             GraphType &graph) {
  return writeReduction(node, graph, "ReduceMin", node->getAxes());
}

namespace {

/// ONNX's arg-max and arg-min give 64-bit indices only.
template <typename ArgT> bool standardArg(const ArgT *node) {
  return isOnnxNumber(node->getInput().getElementType()) &&
         node->getResult().getElementType() == ElemKind::Int64ITy;
}

} // namespace

Error ONNXModelWriter::writeArgMax(const ArgMaxNode *node, GraphType &graph) {
  return writeAlongAxis("ArgMax", node, node->getAxis(), standardArg(node),
                        graph, node->getKeepDims());
}

Error ONNXModelWriter::writeArgMin(const ArgMinNode *node, GraphType &graph) {
  return writeAlongAxis("ArgMin", node, node->getAxis(), standardArg(node),
                        graph, node->getKeepDims());
}

Error ONNXModelWriter::writeTopK(const TopKNode *node, GraphType &graph) {
  onnx::NodeProto *proto = graph.add_node();
  const bool standard =
      isOnnxNumber(node->getInput().getElementType()) &&
      node->getIndices().getElementType() == ElemKind::Int64ITy;
  const std::string kName = node->getName().str() + "_k";
  if (!standard || opsetVersion_ < 10) {
    // Before opset 10 the count is an attribute.
    addValueAttribute(proto, "k", node->getK());
    if (!standard) {
      setCustomDomain(proto);
    }
    return writeAllWithNode("TopK", node, graph, proto);
  }
  unsigned k = node->getK();
  RETURN_IF_ERR(writeAllWithNode("TopK", node, graph, proto));
  proto->add_input(addConstantInput(graph, kName, int64Tensor(llvm::ArrayRef<unsigned>(k))));
  return Error::success();
}

Error ONNXModelWriter::writeCumSum(const CumSumNode *node, GraphType &graph) {
  if (hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  addValueAttribute(proto, "exclusive", node->getExclusive());
  addValueAttribute(proto, "reverse", node->getReverse());
  // Half floats came with opset 14.
  if (!allNumber(node) || opsetVersion_ < 11 ||
      (opsetVersion_ < 14 &&
       node->getResult().getElementType() == ElemKind::Float16Ty)) {
    addValueAttribute(proto, "axis", node->getDim());
    setCustomDomain(proto);
    return writeAllWithNode("CumSum", node, graph, proto);
  }
  RETURN_IF_ERR(writeAllWithNode("CumSum", node, graph, proto));
  // The axis is an input: a 64-bit scalar.
  Tensor axis(Type(ElemKind::Int64ITy, {}));
  axis.getHandle<int64_t>().raw(0) = node->getDim();
  proto->add_input(
      addConstantInput(graph, node->getName().str() + "_axis", axis));
  return Error::success();
}

//===----------------------------------------------------------------------===//
// Shape and data movement
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeReshape(const ReshapeNode *node,
                                    GraphType &graph) {
  onnx::NodeProto *proto = graph.add_node();
  const bool hasZero =
      std::find(node->getDims().begin(), node->getDims().end(), 0u) !=
      node->getDims().end();
  // ONNX reads a 0 as "copy the input's dimension" unless told otherwise.
  if (hasZero) {
    if (opsetVersion_ >= 14) {
      addValueAttribute(proto, "allowzero", unsigned(1));
    } else {
      setCustomDomain(proto);
    }
  }
  if (!allMovable(node)) {
    setCustomDomain(proto);
  }
  RETURN_IF_ERR(writeAllWithNode("Reshape", node, graph, proto));
  addReshapeShape(graph, proto, node->getDims(),
                  node->getName().str() + "_shape");
  return Error::success();
}

Error ONNXModelWriter::writeSlice(const SliceNode *node, GraphType &graph) {
  auto start = node->getStart();
  auto dims = node->getResult().dims();
  RETURN_ERR_IF_NOT(start.size() == dims.size(),
                    "Mismatch starts and result dimensions.");
  onnx::NodeProto *proto = graph.add_node();
  std::vector<int64_t> ends;
  for (size_t i = 0; i < start.size(); ++i) {
    ends.push_back(int64_t(start[i]) + int64_t(dims[i]));
  }
  if (!allMovable(node)) {
    setCustomDomain(proto);
  }
  RETURN_IF_ERR(writeAllWithNode("Slice", node, graph, proto));
  if (opsetVersion_ < 10) {
    addValueAttribute(proto, "starts", start);
    addValueAttribute(proto, "ends", llvm::ArrayRef<int64_t>(ends));
    return Error::success();
  }
  proto->add_input(addConstantInput(
      graph, node->getName().str() + "_starts", int64Tensor(start)));
  proto->add_input(addConstantInput(graph, node->getName().str() + "_ends",
                                    int64Tensor(llvm::ArrayRef<int64_t>(ends))));
  return Error::success();
}

Error ONNXModelWriter::writeGather(const GatherNode *node, GraphType &graph) {
  // The kind gathers along dimension BatchDims, as ONNX's Gather does along
  // its axis.
  return writeAlongAxis("Gather", node, node->getBatchDims(),
                        allMovable(node), graph);
}

Error ONNXModelWriter::writeGatherElements(const GatherElementsNode *node,
                                           GraphType &graph) {
  return writeAlongAxis("GatherElements", node, node->getDim(),
                        allMovable(node) && opsetVersion_ >= 11, graph);
}

Error ONNXModelWriter::writeScatterData(const ScatterDataNode *node,
                                        GraphType &graph) {
  // ScatterND takes the same rows of coordinates and slices; its
  // "reduction" "add" (from opset 16) is the cumulative scatter. ONNX has
  // no scale for quantized data.
  const bool cumulative = node->getCumulative();
  const ElemKind kind = node->getResult().getElementType();
  const bool standard =
      node->getIndices().getElementType() == ElemKind::Int64ITy &&
      (cumulative ? opsetVersion_ >= 16 && isOnnxNumber(kind)
                  : opsetVersion_ >= 11 && allMovable(node) &&
                        !isQuantizedElemKind(kind));
  if (!standard) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  if (cumulative) {
    addValueAttribute(proto, "reduction", "add");
  }
  return writeAllWithNode("ScatterND", node, graph, proto);
}

Error ONNXModelWriter::writeGatherND(const GatherNDNode *node,
                                     GraphType &graph) {
  onnx::NodeProto *proto = graph.add_node();
  if (node->getBatchDims() || opsetVersion_ >= 12) {
    addValueAttribute(proto, "batch_dims", node->getBatchDims());
  }
  if (!allMovable(node) || opsetVersion_ < 11 ||
      (node->getBatchDims() && opsetVersion_ < 12) ||
      node->getIndices().getElementType() != ElemKind::Int64ITy) {
    setCustomDomain(proto);
  }
  return writeAllWithNode("GatherND", node, graph, proto);
}

Error ONNXModelWriter::writeFlip(const FlipNode *node, GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "axis", node->getAxis());
  });
}

Error ONNXModelWriter::writeBucketize(const BucketizeNode *node,
                                      GraphType &graph) {
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "boundaries", node->getBoundaries());
  });
}

Error ONNXModelWriter::writeSelect(const SelectNode *node, GraphType &graph) {
  // Select is ONNX's Where.
  if (opsetVersion_ >= 9 &&
      node->getCond().getElementType() == ElemKind::BoolTy &&
      isOnnxNumber(node->getLHS().getElementType()) &&
      isOnnxNumber(node->getRHS().getElementType()) &&
      isOnnxNumber(node->getResult().getElementType())) {
    return writeAll("Where", node, graph);
  }
  return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
    addValueAttribute(p, "shape", node->getResult().dims());
  });
}

Error ONNXModelWriter::writeBroadcast(const BroadcastNode *node,
                                      GraphType &graph) {
  // ONNX's Expand broadcasts from the right: the input first gets ones
  // behind the dimensions that Axis places earlier.
  NodeValue in = node->getInput();
  const size_t target = node->getTargetDim().size();
  RETURN_ERR_IF_NOT(node->getAxis() + in.dims().size() <= target &&
                        allMovable(node),
                    strFormat("Tarq can not export node %s, unsupported "
                              "kind: %s.",
                              node->getName().str().c_str(),
                              node->getKindName()));
  std::string source = inputName(in);
  if (node->getAxis() + in.dims().size() < target) {
    std::vector<dim_t> shape = in.dims().vec();
    shape.resize(target - node->getAxis(), 1);
    source =
        addReshape(graph, source, shape, node->getName().str() + "_reshape");
  }
  onnx::NodeProto *expand = graph.add_node();
  expand->set_name(node->getName().str());
  expand->set_op_type("Expand");
  expand->add_input(source);
  expand->add_input(addConstantInput(graph, node->getName().str() + "_shape",
                                     int64Tensor(node->getTargetDim())));
  outputsToProto(node, graph, expand);
  return Error::success();
}

Error ONNXModelWriter::writeTile(const TileNode *node, GraphType &graph) {
  // A chain of Tiles is one ONNX Tile: the repeats of one axis multiply.
  const TileNode *inner = node;
  std::vector<int64_t> repeats;
  while (true) {
    const auto *next = llvm::dyn_cast<TileNode>(inner->getInput().getNode());
    if (!next || next->getNumUsers() != 1) {
      break;
    }
    writtenNodes_.insert(next);
    inner = next;
  }
  repeats.assign(inner->getInput().dims().size(), 1);
  for (const TileNode *t = node;; t = llvm::cast<TileNode>(
                                      t->getInput().getNode())) {
    if (t->getAxis() < repeats.size()) {
      repeats[t->getAxis()] *= t->getCount();
    }
    if (t == inner) {
      break;
    }
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_name(node->getName().str());
  proto->set_op_type("Tile");
  if (!allMovable(node)) {
    setCustomDomain(proto);
  }
  proto->add_input(inputName(inner->getInput()));
  proto->add_input(addConstantInput(
      graph, inner->getName().str() + "_repeats",
      int64Tensor(llvm::ArrayRef<int64_t>(repeats))));
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writeSplat(const SplatNode *node, GraphType &graph) {
  const Type &ty = *node->getResult().getType();
  if (isFusedQuantizedElemKind(ty.getElementType())) {
    return writeAsCustomDomainOp(node, graph);
  }
  // The splatted tensor, in the result's kind, as the interpreter fills it.
  Tensor T(ty);
  const float v = node->getValue();
  if (ty.isQuantizedType()) {
    const TensorQuantizationParams q{ty.getScale(), ty.getOffset()};
    auto fill = [&](auto tag) {
      using E = decltype(tag);
      T.getHandle<E>().clear(quantization::quantizeSplatValue<E>(v, q));
    };
    switch (ty.getElementType()) {
    case ElemKind::Int8QTy:
      fill(int8_t());
      break;
    case ElemKind::UInt8QTy:
      fill(uint8_t());
      break;
    case ElemKind::Int16QTy:
      fill(int16_t());
      break;
    case ElemKind::Int32QTy:
      fill(int32_t());
      break;
    default: {
      // 64-bit codes, by the same rule.
      const double d =
          double(std::nearbyint(v / ty.getScale())) + double(ty.getOffset());
      const int64_t lo = std::numeric_limits<int64_t>::min();
      const int64_t hi = std::numeric_limits<int64_t>::max();
      T.getHandle<int64_t>().clear(std::isnan(d) || d <= -9.2e18 ? lo
                                   : d >= 9.2e18                 ? hi
                                                                 : int64_t(d));
      break;
    }
    }
  } else if (ty.getElementType() == ElemKind::BoolTy) {
    T.getHandle<bool>().clear(v != 0.0f);
  } else {
    PseudoRNG unused;
    T.init(Tensor::InitKind::Broadcast, v, unused);
  }
  // The initializer keeps the node's name; a placeholder that saves it
  // reads it through a copy, since a graph output that is an initializer
  // would be read as a constant and its placeholder renamed.
  const std::string own = inputName(node->getResult());
  onnx::TensorProto *init = addInitializer(graph);
  init->set_name(own);
  writeTensor(T, init, useTarqCustomOps_, /* includeData */ true);
  const std::string output = findOutputNames(node, graph)[0];
  if (output != own) {
    onnx::NodeProto *copy = graph.add_node();
    copy->set_name(node->getName().str() + "_copy_0");
    copy->set_op_type("Identity");
    copy->add_input(own);
    copy->add_output(output);
  }
  return Error::success();
}

Error ONNXModelWriter::writeSoftMaxOverLastDim(const Node *node,
                                               GraphType &graph,
                                               llvm::StringRef opType,
                                               NodeValue input,
                                               NodeValue selected) {
  if (hasQuantizedResult(node)) {
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_name(node->getName().str());
  proto->set_op_type(opType.str());
  // Over the last dimension, at every opset.
  addValueAttribute(proto, "axis", unsigned(input.dims().size() - 1));
  if (!isOnnxFloat(input.getElementType()) ||
      !isOnnxFloat(node->getNthResult(0).getElementType())) {
    setCustomDomain(proto);
  }
  // The selection serves only the gradient: ONNX has no input for it.
  proto->add_input(inputName(input));
  foldProducer(selected, node);
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writeSoftMax(const SoftMaxNode *node,
                                    GraphType &graph) {
  return writeSoftMaxOverLastDim(node, graph, "Softmax", node->getInput(),
                                 node->getSelected());
}

Error ONNXModelWriter::writeLogSoftMax(const LogSoftMaxNode *node,
                                       GraphType &graph) {
  return writeSoftMaxOverLastDim(node, graph, "LogSoftmax", node->getInput(),
                                 node->getSelected());
}

//===----------------------------------------------------------------------===//
// Resizing
//===----------------------------------------------------------------------===//

Error ONNXModelWriter::writeResizeNearest(const ResizeNearestNode *node,
                                          GraphType &graph) {
  auto scale = node->getScale();
  NodeValue in = node->getInput();
  const bool exact =
      scalesGiveResult(in, scale, node->getResult().dims());
  // Upsample, the operator of opsets 7 to 9, only enlarges.
  const bool upsample = opsetVersion_ < 10;
  const bool enlarges =
      llvm::all_of(scale, [](float s) { return s >= 1.0f; });
  if (!allMovable(node) || opsetVersion_ < 7 ||
      (!exact && opsetVersion_ < 11) || (upsample && !enlarges)) {
    return writeKindOperator(node, graph, [&](onnx::NodeProto *p) {
      addValueAttribute(p, "scale", scale);
    });
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type(upsample ? "Upsample" : "Resize");
  if (opsetVersion_ < 9) {
    // Before opset 9 the scales are an attribute.
    addValueAttribute(proto, "mode", "nearest");
    addValueAttribute(proto, "scales", scale);
    return writeAllWithNode("Upsample", node, graph, proto);
  }
  if (opsetVersion_ >= 11) {
    addValueAttribute(proto, "coordinate_transformation_mode", "asymmetric");
  }
  addValueAttribute(proto, "mode", "nearest");
  if (opsetVersion_ >= 11) {
    addValueAttribute(proto, "nearest_mode", "floor");
  }
  proto->set_name(node->getName().str());
  proto->add_input(inputName(in));
  const std::string base = node->getName().str();
  if (opsetVersion_ >= 11) {
    proto->add_input(
        addConstantInput(graph, base + "_roi", Tensor(ElemKind::FloatTy, {0})));
  }
  if (exact) {
    Tensor scales(ElemKind::FloatTy, {dim_t(scale.size())});
    for (size_t i = 0; i < scale.size(); ++i) {
      scales.getHandle<float>().raw(i) = scale[i];
    }
    proto->add_input(addConstantInput(graph, base + "_scale", scales));
  } else {
    // The floor of size times scale misses the result: give the sizes.
    proto->add_input(addConstantInput(graph, base + "_scale",
                                      Tensor(ElemKind::FloatTy, {0})));
    proto->add_input(addConstantInput(
        graph, base + "_sizes", int64Tensor(node->getResult().dims())));
  }
  outputsToProto(node, graph, proto);
  return Error::success();
}

Error ONNXModelWriter::writeResizeBilinear(const ResizeBilinearNode *node,
                                           GraphType &graph) {
  auto scale = node->getScale();
  if (!writesChannelsFirst(node)) {
    // The graph's channels-last form, which the importer reads back.
    return writeAsCustomDomainOp(node, graph);
  }
  onnx::NodeProto *proto = graph.add_node();
  proto->set_op_type("Resize");
  if (opsetVersion_ >= 11) {
    addValueAttribute(proto, "coordinate_transformation_mode", "asymmetric");
  }
  addValueAttribute(proto, "mode", "linear");
  RETURN_IF_ERR(writeLayoutBound(node, graph, proto, 1));
  // The scales of the channels-first operand.
  const std::string base = node->getName().str();
  if (opsetVersion_ >= 11) {
    proto->add_input(
        addConstantInput(graph, base + "_roi", Tensor(ElemKind::FloatTy, {0})));
  }
  Tensor scales(ElemKind::FloatTy, {4});
  for (size_t i = 0; i < 4; ++i) {
    scales.getHandle<float>().raw(i) = scale[NHWC2NCHW[i]];
  }
  proto->add_input(addConstantInput(graph, base + "_scale", scales));
  return Error::success();
}

} // namespace tarq
