// Passes that rebuild convolutions and fold their neighbours into them:
// small and dilated convolutions, fully-connected layers as convolutions,
// padding merges, transposed-convolution biases, batch normalization,
// per-channel arithmetic chains and layer-normalization arithmetic.
#include "PassUtils.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace tarq {

using namespace passutils;

//===----------------------------------------------------------------------===//
// Convolution rewrites.
//===----------------------------------------------------------------------===//

bool OptimizeSmallConv::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *CN = llvm::dyn_cast<ConvolutionNode>(&*it);
    // The convolution made below carries no fused activation.
    if (!CN || !CN->hasUsers() || CN->hasFusedActivation()) {
      continue;
    }
    llvm::ArrayRef<dim_t> outDims = CN->getResult().dims();
    llvm::ArrayRef<unsigned> dil = CN->getDilation();
    if (outDims.size() != 4 || (outDims[1] | outDims[2]) > 1 ||
        CN->getKernels().size() != 2 || CN->getPads().size() != 4 ||
        dil.size() != 2) {
      continue;
    }
    if (dil[0] != 1 || dil[1] != 1) {
      continue;
    }
    std::vector<unsigned> strides(CN->getStrides().begin(),
                                  CN->getStrides().end());
    std::vector<unsigned> kernels(CN->getKernels().begin(),
                                  CN->getKernels().end());
    std::vector<unsigned> pads(CN->getPads().begin(), CN->getPads().end());
    const dim_t H = CN->getInput().dims()[1], W = CN->getInput().dims()[2];
    if (pads[0] + H + pads[2] == kernels[0] && pads[1] + W + pads[3] == kernels[1]) {
      strides = {1, 1};
    }
    NodeValue filter = CN->getFilter();
    bool unitStrides = true;
    for (unsigned s : strides) {
      unitStrides &= s == 1;
    }
    bool padded = pads[0] || pads[1] || pads[2] || pads[3];
    if (llvm::isa<Constant>(filter.getNode()) && unitStrides && padded) {
      llvm::ArrayRef<dim_t> fD = filter.dims();
      if (fD.size() == 4 && fD[1] >= pads[0] + pads[2] &&
          fD[2] >= pads[1] + pads[3]) {
        filter = F->createSlice(filter.getNode()->getName(), filter,
                                {0, pads[0], pads[1], 0},
                                {fD[0], fD[1] - pads[2], fD[2] - pads[3], fD[3]})
                     ->getResult();
        kernels = {unsigned(H), unsigned(W)};
        pads = {0, 0, 0, 0};
      }
    }
    if (filter == CN->getFilter() &&
        llvm::ArrayRef<unsigned>(strides) == CN->getStrides()) {
      continue;
    }
    auto *NC = F->createConv(CN->getName(), CN->getInput(), filter,
                             CN->getBias(), CN->getResult().getType(),
                             kernels, strides, pads, CN->getGroup(),
                             CN->getDilation(), NHWC);
    changed |= replaceUses(CN->getResult(), NC->getResult());
  }
  return changed;
}

namespace {

template <typename T> bool allEqual(llvm::ArrayRef<T> v, T x) {
  for (T e : v) {
    if (e != x) {
      return false;
    }
  }
  return true;
}

bool isShuffle(TransposeNode *T, llvm::ArrayRef<unsigned> s) {
  return T && T->getShuffle() == s;
}

/// The convolution between a space-to-batch and a batch-to-space
/// conversion, rebuilt with the block size as dilation.
bool foldDilatedConv(Function *F, TransposeNode *T2) {
  static const unsigned t2Shuffle[] = {0, 1, 3, 2, 4, 5};
  static const unsigned chwn[] = {3, 1, 2, 0};
  if (T2->getNumUsers() != 1 || !isShuffle(T2, t2Shuffle)) {
    return false;
  }
  auto *R1 = getAs<ReshapeNode>(T2->getInput());
  if (!R1 || R1->getNumUsers() != 1) {
    return false;
  }
  auto *T1 = getAs<TransposeNode>(R1->getInput());
  if (!T1 || T1->getNumUsers() != 1 || !isShuffle(T1, chwn)) {
    return false;
  }
  llvm::ArrayRef<dim_t> r1 = R1->getResult().dims(), d = R1->getInput().dims();
  if (r1.size() != 6 || d.size() != 4) {
    return false;
  }
  const dim_t b = r1[3];
  if (b == 0 || r1[0] != d[0] || r1[1] != d[1] || r1[2] != d[2] ||
      r1[4] != b || r1[5] != d[3] / (b * b)) {
    return false;
  }
  Node *C = T1->getInput().getNode();
  auto *CN = llvm::dyn_cast<ConvolutionNode>(C);
  auto *CQ = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(C);
  if ((!CN && !CQ) || C->getNumUsers() != 1) {
    return false;
  }
  llvm::ArrayRef<unsigned> strides = CN ? CN->getStrides() : CQ->getStrides();
  llvm::ArrayRef<unsigned> pads = CN ? CN->getPads() : CQ->getPads();
  llvm::ArrayRef<unsigned> dilation =
      CN ? CN->getDilation() : CQ->getDilation();
  llvm::ArrayRef<unsigned> kernels = CN ? CN->getKernels() : CQ->getKernels();
  if (!allEqual(strides, 1u) || !allEqual(pads, 0u) ||
      !allEqual(dilation, 1u) || kernels.size() != 2) {
    return false;
  }
  auto *T0 = getAs<TransposeNode>(C->getNthInput(0));
  if (!T0 || !isShuffle(T0, chwn)) {
    return false;
  }
  auto *S = getAs<SpaceToDepthNode>(T0->getInput());
  if (!S || S->getBlockSize() != b) {
    return false;
  }
  NodeValue X = S->getInput();
  if (X.dims().size() != 4) {
    return false;
  }
  const std::string name = C->getName().str();
  // The new transposes stand where T0 and T1 were and read and give their
  // values in the layouts those had, which the convolution between them
  // takes.
  auto *newT = F->createTranspose(name + "_chwn2nhwc", X, chwn, T0->getLayout());
  llvm::ArrayRef<dim_t> td = newT->getResult().dims();
  const uint64_t needH = uint64_t(b) * (kernels[0] - 1);
  const uint64_t needW = uint64_t(b) * (kernels[1] - 1);
  if (td[1] < needH || td[2] < needW) {
    return false;
  }
  TypeRef outTy = F->getParent()->uniqueTypeWithNewShape(
      C->getType(0), {td[0], dim_t(td[1] - needH), dim_t(td[2] - needW),
                      C->getType(0)->dims()[3]});
  Node *conv;
  if (CN) {
    conv = F->createConv(name, newT, CN->getFilter(), CN->getBias(), outTy,
                         kernels, strides, pads, CN->getGroup(), {b, b}, NHWC);
  } else {
    conv = F->createChannelwiseQuantizedConv(
        name, newT, CQ->getFilter(), CQ->getBias(), CQ->getFilterScales(),
        CQ->getFilterOffsets(), CQ->getBiasScales(), CQ->getBiasOffsets(),
        outTy, kernels, strides, pads, CQ->getGroup(), {b, b},
        /*quantizeFilter=*/false, /*quantizeBias=*/false,
        quantization::Asymmetric, ElemKind::Int8QTy, ElemKind::Int32QTy);
  }
  auto *back = F->createTranspose(name + "_nhwc2chwn", conv->getNthResult(0),
                                  chwn, T1->getLayout());
  llvm::ArrayRef<dim_t> e = back->getResult().dims();
  auto *R = F->createReshape(name + "_reshape", back,
                             {e[0], e[1] / b, b, e[2] / b, b, e[3]}, "*");
  return replaceUses(T2->getResult(), R->getResult());
}

} // namespace

bool FoldDilatedConv::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (auto *T2 = llvm::dyn_cast<TransposeNode>(&*it)) {
      changed |= foldDilatedConv(F, T2);
    }
  }
  return changed;
}

bool ConvertFullyConnectedToConvolution::run(Function *F,
                                             const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *FC = llvm::dyn_cast<FullyConnectedNode>(&*it);
    if (!FC || !FC->hasUsers() || FC->getInput().dims().size() != 2 ||
        FC->getWeights().dims().size() != 2) {
      continue;
    }
    llvm::StringRef name = FC->getName();
    const dim_t N = FC->getInput().dims()[0], K = FC->getInput().dims()[1];
    auto *in = F->createReshape(name, FC->getInput(), {N, 1, 1, K}, "*");
    auto *wT = F->createTranspose(name, FC->getWeights(), {1, 0}, "*");
    const dim_t M = wT->getResult().dims()[0];
    auto *filter = F->createReshape(name, wT, {M, 1, 1, K}, "*");
    llvm::ArrayRef<dim_t> out = FC->getResult().dims();
    TypeRef ty = F->getParent()->uniqueTypeWithNewShape(
        FC->getResult().getType(), {out[0], 1, 1, out[1]});
    auto *conv = F->createConv(name, in, filter, FC->getBias(), ty, {1, 1},
                               {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
    auto *back = F->createReshape(name, conv, out, "*");
    changed |= replaceUses(FC->getResult(), back->getResult());
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Padding merges and transposed-convolution biases.
//===----------------------------------------------------------------------===//

namespace {

/// Folds the zero padding in front of \p N into its pads. A Pad that crops
/// stays: its crop removes input rows or columns, where a smaller pad of
/// \p N would read them (a crop of one row and a pad of one read the row
/// the crop removed in place of the pad's zeros).
template <class NodeTy> bool mergePad(NodeTy *N) {
  auto *P = getAs<PadNode>(N->getInput());
  if (!P || P->getMode() != 0 || !(P->getValue() == 0.0f) ||
      P->getNumUsers() != 1) {
    return false;
  }
  llvm::ArrayRef<int> p = P->getPads();
  llvm::ArrayRef<unsigned> pads = N->getPads();
  if (p.size() != 8 || pads.size() != 4 || p[0] || p[3] || p[4] || p[7]) {
    return false;
  }
  for (int amount : p) {
    if (amount < 0) {
      return false;
    }
  }
  const unsigned r = 4;
  const int64_t sums[4] = {
      int64_t(pads[0]) + p[1], int64_t(pads[1]) + p[2],
      int64_t(pads[2]) + p[r + 1], int64_t(pads[3]) + p[r + 2]};
  for (int64_t s : sums) {
    if (s > int64_t(std::numeric_limits<int32_t>::max())) {
      return false;
    }
  }
  N->setPads({unsigned(sums[0]), unsigned(sums[1]), unsigned(sums[2]),
              unsigned(sums[3])});
  P->getResult().typeUnsafeReplaceAllUsesOfWith(P->getInput());
  return true;
}

} // namespace

bool MergePadIntoConvolution::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  for (Node &N : F->getNodes()) {
    if (auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
      changed |= mergePad(C);
    } else if (auto *CQ = llvm::dyn_cast<ChannelwiseQuantizedConvolutionNode>(&N)) {
      changed |= mergePad(CQ);
    }
  }
  return changed;
}

namespace {

/// Whether \p v is known never to be negative: a Relu, seen through the
/// nodes that only move elements.
bool neverNegative(NodeValue v) {
  const Node *N = v.getNode();
  while (llvm::isa<TransposeNode>(N) || llvm::isa<ReshapeNode>(N)) {
    N = N->getNthInput(0).getNode();
  }
  return llvm::isa<ReluNode>(N);
}

/// Whether a zero padding of \p N's input pools to what \p N's own pads
/// give. Average pooling that counts its pads averages them as zeros, so
/// its pads equal zeros only then. Max pooling ignores its pads, which
/// equal zeros only where no input value is negative: behind a Relu; and
/// its argmax would then index the unpadded input. Quantized zeros need not
/// be the zero point, so those never fold.
bool padPoolsAlike(const Node *N, const PadNode *P) {
  if (isQuantizedElemKind(P->getResult().getElementType())) {
    return false;
  }
  if (const auto *A = llvm::dyn_cast<AvgPoolNode>(N)) {
    return A->getCountIncludePads();
  }
  const auto *M = llvm::cast<MaxPoolNode>(N);
  return neverNegative(P->getInput()) && M->getArgmax().getNumUsers() == 0;
}

} // namespace

bool MergePadIntoPooling::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  bool changed = false;
  for (Node &N : F->getNodes()) {
    if (!llvm::isa<MaxPoolNode>(&N) && !llvm::isa<AvgPoolNode>(&N)) {
      continue;
    }
    auto *P = getAs<PadNode>(N.getNthInput(0));
    if (!P || !padPoolsAlike(&N, P)) {
      continue;
    }
    if (auto *M = llvm::dyn_cast<MaxPoolNode>(&N)) {
      changed |= mergePad(M);
    } else {
      changed |= mergePad(llvm::cast<AvgPoolNode>(&N));
    }
  }
  return changed;
}

bool ConvTransposeBiasAddFold::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *A = llvm::dyn_cast<AddNode>(&*it);
    if (!A || !A->hasUsers()) {
      continue;
    }
    auto *lct = getAs<ConvTransposeNode>(A->getLHS());
    auto *rct = getAs<ConvTransposeNode>(A->getRHS());
    if (bool(lct) == bool(rct)) {
      continue;
    }
    ConvTransposeNode *CT = lct ? lct : rct;
    // The new bias changes what every reader of the convolution sees: the
    // sum must be its only reader.
    if (CT->getNumUsers() != 1) {
      continue;
    }
    auto *C = getAs<Constant>(lct ? A->getRHS() : A->getLHS());
    if (!C || C->getOutput().dims().size() != 4 ||
        !getAs<Constant>(CT->getBias())) {
      continue;
    }
    const dim_t n = C->getOutput().dims()[3];
    std::vector<float> values(n, 0.0f);
    if (!isConstBroadcasted(values, *C, 3)) {
      continue;
    }
    Constant *NB = F->createConstantOrFail(
        M->uniqueType(ElemKind::FloatTy, {n}), C->getName(), "*");
    if (!NB) {
      return changed;
    }
    std::memcpy(NB->getPayloadMutable().getUnsafePtr(), values.data(),
                n * sizeof(float));
    auto *add = F->createAdd(CT->getBias().getNode()->getName(), CT->getBias(),
                             NB->getOutput());
    CT->setNthInput(ConvTransposeNode::BiasIdx, add->getResult());
    A->getResult().replaceAllUsesOfWith(CT->getResult());
    changed = true;
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Batch normalization.
//===----------------------------------------------------------------------===//

namespace {

/// The constant behind a normalization parameter, seen through a Quantize.
Constant *parameterConstant(NodeValue v) {
  if (auto *C = getAs<Constant>(v)) {
    return C;
  }
  if (auto *Q = getAs<QuantizeNode>(v)) {
    return getAs<Constant>(Q->getInput());
  }
  return nullptr;
}

/// The one value of a float constant all of whose elements are equal.
bool uniformValue(Constant *C, float &value) {
  if (!C || C->getOutput().getElementType() != ElemKind::FloatTy) {
    return false;
  }
  const Tensor &T = C->getPayload();
  const size_t n = T.size();
  if (n == 0) {
    return false;
  }
  const float *data = reinterpret_cast<const float *>(T.getUnsafePtr());
  for (size_t i = 1; i < n; i++) {
    if (!(data[i] == data[0])) {
      return false;
    }
  }
  value = data[0];
  return true;
}

bool isRedundantBatchNorm(BatchNormalizationNode *bn) {
  float s, b, m, v;
  if (!uniformValue(parameterConstant(bn->getScale()), s) ||
      !uniformValue(parameterConstant(bn->getBias()), b) ||
      !uniformValue(parameterConstant(bn->getMean()), m) ||
      !uniformValue(parameterConstant(bn->getVar()), v)) {
    return false;
  }
  return b == m && std::sqrt(v + bn->getEpsilon()) == s;
}

template <typename ElemTy> float readElem(const Tensor &T, size_t i) {
  return float(reinterpret_cast<const ElemTy *>(T.getUnsafePtr())[i]);
}
template <typename ElemTy> void writeElem(Tensor &T, size_t i, float v) {
  reinterpret_cast<ElemTy *>(T.getUnsafePtr())[i] = ElemTy(v);
}

} // namespace

//===----------------------------------------------------------------------===//
// Scaled constants.
//===----------------------------------------------------------------------===//

namespace {

/// Whether a fold may store \p scaled, a product as its constant holds it,
/// where the unfused graph multiplies \p original at run time. An infinite
/// or NaN product meets the other operand's zeros as NaN and turns finite
/// results infinite; one that vanishes to 0 drops what the value gave. Every
/// fold that scales constants asks this of each value it scales.
bool keepsScaledValue(double original, double scaled) {
  return std::isfinite(scaled) && (scaled != 0.0 || original == 0.0);
}

/// \p v as a constant of \p ElemTy holds it.
template <typename ElemTy> double storedAs(float v) {
  return double(float(ElemTy(v)));
}

/// Whether the filter \p w (output channels first) and the bias \p b of a
/// convolution take the per-channel map y = a[c] * y + shift[c] folded into
/// them: every tap times a[c] and every bias times a[c] keep their values,
/// and every new bias stays finite.
template <typename ElemTy>
bool tapsTakeScale(const Tensor &w, const Tensor &b, llvm::ArrayRef<float> a,
                   llvm::ArrayRef<float> shift) {
  const size_t wCount = w.size();
  const size_t outC = w.dims().empty() ? 0 : w.dims()[0];
  const size_t inner = outC ? wCount / outC : 0;
  if (outC > a.size() || b.size() > a.size() || b.size() > shift.size()) {
    return false;
  }
  for (size_t i = 0; i < wCount; i++) {
    const float tap = readElem<ElemTy>(w, i);
    const float ac = a[(i / inner) % outC];
    if (!keepsScaledValue(tap, storedAs<ElemTy>(ac * tap))) {
      return false;
    }
  }
  for (size_t i = 0, e = b.size(); i < e; i++) {
    const float bias = readElem<ElemTy>(b, i);
    const float u = a[i] * bias;
    if (!keepsScaledValue(bias, u) ||
        !std::isfinite(storedAs<ElemTy>(u + shift[i]))) {
      return false;
    }
  }
  return true;
}

} // namespace

template <typename ElemTy>
bool normalizeWeights(Module *M, ConvolutionNode &conv,
                      BatchNormalizationNode &bn) {
  auto *filterC = getAs<Constant>(conv.getFilter());
  auto *biasC = getAs<Constant>(conv.getBias());
  auto *scaleC = getAs<Constant>(bn.getScale());
  auto *bnBiasC = getAs<Constant>(bn.getBias());
  auto *meanC = getAs<Constant>(bn.getMean());
  auto *varC = getAs<Constant>(bn.getVar());
  if (bn.getChannelIdx() != 3 || !filterC || !biasC || !scaleC || !bnBiasC ||
      !meanC || !varC) {
    return false;
  }
  for (Constant *C : {filterC, biasC, scaleC, bnBiasC, meanC, varC}) {
    if (!Type::isType<ElemTy>(C->getOutput().getElementType())) {
      return false;
    }
  }
  const size_t channels = scaleC->getPayload().size();
  if (filterC->getPayload().dims().empty() ||
      filterC->getPayload().dims()[0] > channels ||
      biasC->getPayload().size() > channels ||
      bnBiasC->getPayload().size() < channels ||
      meanC->getPayload().size() < channels ||
      varC->getPayload().size() < channels) {
    return false;
  }
  // The per-channel factor and shift the normalization folds into the
  // weights; a fold whose weights would not keep their values leaves the
  // normalization.
  const float eps = bn.getEpsilon();
  const Tensor &scale = scaleC->getPayload(), &bnBias = bnBiasC->getPayload(),
               &mean = meanC->getPayload(), &var = varC->getPayload();
  std::vector<float> a(channels), shift(channels);
  for (size_t c = 0; c < channels; c++) {
    const float root = std::sqrt(readElem<ElemTy>(var, c) + eps);
    a[c] = (1.0f / root) * readElem<ElemTy>(scale, c);
    const float m = readElem<ElemTy>(mean, c);
    const float t = m * a[c];
    if (!std::isfinite(a[c]) || !keepsScaledValue(m, t)) {
      return false;
    }
    shift[c] = readElem<ElemTy>(bnBias, c) - t;
  }
  if (!tapsTakeScale<ElemTy>(filterC->getPayload(), biasC->getPayload(), a,
                             shift)) {
    return false;
  }
  Function *F = conv.getParent();
  Constant *filter = getUniquelyUsedConstant(F, *filterC);
  if (!filter) {
    return false;
  }
  Constant *bias = getUniquelyUsedConstant(F, *biasC);
  if (!bias) {
    if (filter != filterC) {
      M->eraseConstant(filter);
    }
    return false;
  }
  if (filter != filterC) {
    F->getLogContext()->logNodeInputChange(conv, conv.getFilter(),
                                           filter->getOutput());
    conv.setNthInput(ConvolutionNode::FilterIdx, filter->getOutput());
  }
  if (bias != biasC) {
    F->getLogContext()->logNodeInputChange(conv, conv.getBias(),
                                           bias->getOutput());
    conv.setNthInput(ConvolutionNode::BiasIdx, bias->getOutput());
  }
  Tensor &w = filter->getPayloadMutable();
  const size_t wCount = w.size();
  const size_t outC = w.dims()[0];
  const size_t inner = outC ? wCount / outC : 0;
  for (size_t i = 0; i < wCount; i++) {
    const size_t c = (i / inner) % outC;
    writeElem<ElemTy>(w, i, a[c] * readElem<ElemTy>(w, i));
  }
  Tensor &b = bias->getPayloadMutable();
  for (size_t i = 0, e = b.size(); i < e; i++) {
    const float u = a[i] * readElem<ElemTy>(b, i);
    writeElem<ElemTy>(b, i, u + shift[i]);
  }
  return true;
}

template bool normalizeWeights<float>(Module *, ConvolutionNode &,
                                      BatchNormalizationNode &);
template bool normalizeWeights<float16>(Module *, ConvolutionNode &,
                                        BatchNormalizationNode &);
template bool normalizeWeights<bfloat16>(Module *, ConvolutionNode &,
                                         BatchNormalizationNode &);

bool OptimizeBatchNorm::run(Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  for (Node &N : F->getNodes()) {
    auto *bn = llvm::dyn_cast<BatchNormalizationNode>(&N);
    if (!bn || !bn->hasUsers()) {
      continue;
    }
    if (isRedundantBatchNorm(bn)) {
      changed |= replaceUses(bn->getResult(), bn->getInput());
      continue;
    }
    auto *conv = getAs<ConvolutionNode>(bn->getInput());
    if (!conv || conv->getNumUsers() != 1 || conv->hasFusedActivation()) {
      continue;
    }
    bool folded = false;
    switch (conv->getResult().getElementType()) {
    case ElemKind::FloatTy:
      folded = normalizeWeights<float>(M, *conv, *bn);
      break;
    case ElemKind::Float16Ty:
      folded = normalizeWeights<float16>(M, *conv, *bn);
      break;
    case ElemKind::BFloat16Ty:
      folded = normalizeWeights<bfloat16>(M, *conv, *bn);
      break;
    default:
      break;
    }
    if (folded) {
      conv->setPredicate(bn->getPredicate());
      bn->getResult().replaceAllUsesOfWith(conv->getResult());
      changed = true;
    }
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Per-channel arithmetic chains.
//===----------------------------------------------------------------------===//

namespace {

/// Whether the values that a chain's accumulated map is folded into take
/// it: the weights of the convolution under it.
using ChainFits =
    std::function<bool(llvm::ArrayRef<float> scale, llvm::ArrayRef<float> bias)>;

/// The chain below \p start accumulated into \p scale and \p bias (one entry
/// per channel), each step only as far as \p fits (when given) accepts the
/// map; returns its last value.
NodeValue collectChain(NodeValue start, std::vector<float> &scale,
                       std::vector<float> &bias, int channelIdx,
                       const ChainFits &fits = nullptr) {
  NodeValue current = start;
  Node *next = getSingleUserNode(current.getNode());
  const size_t n = scale.size();
  std::vector<float> values;
  while (next) {
    using K = Kinded::Kind;
    const K kind = next->getKind();
    if (kind != K::AddNodeKind && kind != K::MulNodeKind &&
        kind != K::SubNodeKind && kind != K::DivNodeKind) {
      break;
    }
    NodeValue lhs = next->getNthInput(0), rhs = next->getNthInput(1);
    TypeRef resTy = next->getType(0);
    if (lhs.getType() != resTy || rhs.getType() != resTy) {
      break;
    }
    NodeValue other;
    if (lhs.getNode() != current.getNode()) {
      other = lhs;
    } else {
      other = lhs.getResNo() == current.getResNo() ? rhs : lhs;
    }
    auto *C = getAs<Constant>(other);
    if (!C) {
      break;
    }
    const bool currentIsRHS = rhs == current;
    if (kind == K::DivNodeKind && currentIsRHS) {
      break;
    }
    llvm::ArrayRef<dim_t> cd = C->getOutput().dims();
    if (channelIdx < 0 || unsigned(channelIdx) >= cd.size() ||
        cd[channelIdx] != n) {
      break;
    }
    values.assign(n, 0.0f);
    if (!isConstBroadcasted(values, *C, channelIdx)) {
      break;
    }
    // A zero, infinite or NaN factor, an accumulated scale or bias that a
    // product would take out of range or to 0, or a sum that overflows the
    // bias: such a step stays.
    std::vector<float> newScale(scale), newBias(bias);
    bool finite = true;
    for (size_t k = 0; k < n && finite; k++) {
      const float v = values[k];
      switch (kind) {
      case K::MulNodeKind:
        newScale[k] = v * scale[k];
        newBias[k] = v * bias[k];
        break;
      case K::AddNodeKind:
        newBias[k] = v + bias[k];
        break;
      case K::SubNodeKind:
        if (currentIsRHS) {
          newScale[k] = -scale[k];
          newBias[k] = v - bias[k];
        } else {
          newBias[k] = bias[k] - v;
        }
        break;
      default:
        newScale[k] = scale[k] / v;
        newBias[k] = bias[k] / v;
        break;
      }
      const bool factor = kind == K::MulNodeKind || kind == K::DivNodeKind;
      finite = std::isfinite(v) && std::isfinite(newBias[k]) &&
               (!factor ||
                (v != 0.0f && keepsScaledValue(scale[k], newScale[k]) &&
                 keepsScaledValue(bias[k], newBias[k])));
    }
    if (!finite || (fits && !fits(newScale, newBias))) {
      break;
    }
    scale.swap(newScale);
    bias.swap(newBias);
    current = next->getNthResult(0);
    next = getSingleUserNode(next);
  }
  return current;
}

std::vector<float> floatsOf(const Constant &C) {
  const float *p = reinterpret_cast<const float *>(C.getPayload().getUnsafePtr());
  return std::vector<float>(p, p + C.getPayload().size());
}

Constant *floatConstant(Module *M, TypeRef ty, llvm::StringRef name,
                        llvm::ArrayRef<float> values) {
  Constant *C = M->createConstant(ty, name, "*");
  std::memcpy(C->getPayloadMutable().getUnsafePtr(), values.data(),
              values.size() * sizeof(float));
  return C;
}

} // namespace

NodeValue collectArithmeticChain(Function *, NodeValue start, Constant &scale,
                                 Constant &bias, int channelIdx) {
  std::vector<float> s = floatsOf(scale), b = floatsOf(bias);
  if (s.size() != b.size()) {
    return start;
  }
  NodeValue last = collectChain(start, s, b, channelIdx);
  std::memcpy(scale.getPayloadMutable().getUnsafePtr(), s.data(),
              s.size() * sizeof(float));
  std::memcpy(bias.getPayloadMutable().getUnsafePtr(), b.data(),
              b.size() * sizeof(float));
  return last;
}

// Both folds accumulate into local vectors first and make constants only for
// a chain that absorbed something, so a candidate without a chain costs no
// module change.
bool FoldArithmeticChainUnderConvIntoBN::run(Function *F,
                                             const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *conv = llvm::dyn_cast<ConvolutionNode>(&*it);
    // A fused activation lies between the result and the chain.
    if (!conv || conv->hasFusedActivation() ||
        conv->getBias().getElementType() != ElemKind::FloatTy ||
        conv->getBias().dims().size() != 1) {
      continue;
    }
    const size_t n = conv->getBias().dims()[0];
    std::vector<float> scale(n, 1.0f), bias(n, 0.0f);
    // The normalization made here folds into float weights, with mean 0,
    // variance 1 and epsilon 0 as the map itself.
    auto *filterC = getAs<Constant>(conv->getFilter());
    auto *biasC = getAs<Constant>(conv->getBias());
    ChainFits fits;
    if (filterC && biasC &&
        filterC->getOutput().getElementType() == ElemKind::FloatTy) {
      fits = [filterC, biasC](llvm::ArrayRef<float> s,
                              llvm::ArrayRef<float> b) {
        return tapsTakeScale<float>(filterC->getPayload(), biasC->getPayload(),
                                    s, b);
      };
    }
    NodeValue last = collectChain(conv->getResult(), scale, bias, 3, fits);
    if (last == conv->getResult()) {
      continue;
    }
    const std::string name = conv->getName().str();
    TypeRef ty = conv->getBias().getType();
    Constant *S = floatConstant(M, ty, name + "_BN.scale", scale);
    Constant *B = floatConstant(M, ty, name + "_BN.bias", bias);
    TypeRef vecTy = M->uniqueTypeWithNewShape(ty, {dim_t(n)});
    Constant *var = floatConstant(M, vecTy, name + "_BN.var",
                                  std::vector<float>(n, 1.0f));
    Constant *mean = floatConstant(M, vecTy, name + "_BN.mean",
                                   std::vector<float>(n, 0.0f));
    auto *BN = F->createBatchNormalization("BatchNorm", last.getType(),
                                           conv->getResult(), B, S, mean, var,
                                           3, 0.0f, 0.0f);
    changed |= replaceUses(last, BN->getResult());
  }
  return changed;
}

bool FoldBatchNormalizationWithArithmeticChain::run(
    Function *F, const CompilationContext &) {
  TARQ_PASS_LOG_SCOPE(F);
  Module *M = F->getParent();
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    auto *bn = llvm::dyn_cast<BatchNormalizationNode>(&*it);
    if (!bn) {
      continue;
    }
    auto *scaleC = getAs<Constant>(bn->getScale());
    auto *biasC = getAs<Constant>(bn->getBias());
    if (!scaleC || !biasC ||
        scaleC->getOutput().getElementType() != ElemKind::FloatTy ||
        biasC->getOutput().getElementType() != ElemKind::FloatTy) {
      continue;
    }
    std::vector<float> scale = floatsOf(*scaleC), bias = floatsOf(*biasC);
    if (scale.size() != bias.size()) {
      continue;
    }
    NodeValue last =
        collectChain(bn->getResult(), scale, bias, bn->getChannelIdx());
    if (last == bn->getResult()) {
      continue;
    }
    Constant *S = floatConstant(M, scaleC->getOutput().getType(),
                                scaleC->getName(), scale);
    Constant *B =
        floatConstant(M, biasC->getOutput().getType(), biasC->getName(), bias);
    auto *newBN = F->createBatchNormalization(
        bn->getName(), last.getType(), bn->getInput(), B, S, bn->getMean(),
        bn->getVar(), bn->getChannelIdx(), bn->getEpsilon(),
        bn->getMomentum());
    changed |= replaceUses(last, newBN->getResult());
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Layer-normalization arithmetic.
//===----------------------------------------------------------------------===//

namespace {

/// \p v as an element of the float kind \p k holds it.
double storedIn(ElemKind k, double v) {
  switch (k) {
  case ElemKind::FloatTy:
    return float(v);
  case ElemKind::Float16Ty:
    return storedAs<float16>(float(v));
  case ElemKind::BFloat16Ty:
    return storedAs<bfloat16>(float(v));
  default:
    return v;
  }
}

template <typename ElemTy>
void appendValues(const Tensor &T, std::vector<double> &values) {
  auto H = T.getHandle<ElemTy>();
  for (size_t i = 0, e = H.size(); i < e; i++) {
    values.push_back(double(H.raw(i)));
  }
}

/// The values of \p v, in storage order, when a constant or a splat of a
/// float kind gives them.
bool knownValues(NodeValue v, std::vector<double> &values) {
  values.clear();
  const ElemKind k = v.getElementType();
  if (!isFPType(k)) {
    return false;
  }
  if (auto *S = getAs<SplatNode>(v)) {
    values.assign(v.getType()->size(), storedIn(k, S->getValue()));
    return true;
  }
  auto *C = getAs<Constant>(v);
  if (!C) {
    return false;
  }
  const Tensor &T = C->getPayload();
  switch (k) {
  case ElemKind::FloatTy:
    appendValues<float>(T, values);
    return true;
  case ElemKind::Float16Ty:
    appendValues<float16>(T, values);
    return true;
  case ElemKind::BFloat16Ty:
    appendValues<bfloat16>(T, values);
    return true;
  case ElemKind::Float64Ty:
    appendValues<double>(T, values);
    return true;
  default:
    return false;
  }
}

/// Whether \p scale and \p bias times \p r, element by element, keep their
/// values (keepsScaledValue); values that no constant gives cannot be
/// checked and do not fold.
bool productsKeepValues(NodeValue scale, NodeValue bias, NodeValue r) {
  std::vector<double> s, b, f;
  if (!knownValues(scale, s) || !knownValues(bias, b) || !knownValues(r, f) ||
      s.size() != f.size() || b.size() != f.size()) {
    return false;
  }
  const ElemKind ks = scale.getElementType(), kb = bias.getElementType();
  for (size_t j = 0; j < f.size(); j++) {
    if (!keepsScaledValue(s[j], storedIn(ks, s[j] * f[j])) ||
        !keepsScaledValue(b[j], storedIn(kb, b[j] * f[j]))) {
      return false;
    }
  }
  return true;
}

} // namespace

bool FoldLayerNormArithmetic::run(Function *F, const CompilationContext &cctx) {
  TARQ_PASS_LOG_SCOPE(F);
  const auto &swapped = cctx.optimizationOptions.tempPlaceholdersForConstants;
  bool changed = false;
  auto &nodes = F->getNodes();
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    Node *N = &*it;
    const bool isMul = llvm::isa<MulNode>(N);
    if ((!isMul && !llvm::isa<AddNode>(N)) || !N->hasUsers() ||
        !isFPType(N->getElementType(0))) {
      continue;
    }
    auto *LN = getAs<LayerNormalizationNode>(N->getNthInput(0));
    // Folding changes what every reader of the normalization and of its
    // scale and bias sees: all of them must be this chain.
    if (!LN || LN->getNumUsers() != 1 || LN->getScale().getNumUsers() != 1 ||
        LN->getBias().getNumUsers() != 1 ||
        LN->getScale().getNode()->getNumUsers() != 1 ||
        LN->getBias().getNode()->getNumUsers() != 1) {
      continue;
    }
    const unsigned lead = LN->getResult().dims().size() -
                          LN->getScale().dims().size();
    NodeValue R = unwindBroadcast(N->getNthInput(1), lead);
    Node *RN = R.getNode();
    auto *PH = llvm::dyn_cast<Placeholder>(RN);
    if (!llvm::isa<Constant>(RN) && !llvm::isa<SplatNode>(RN) &&
        !(PH && swapped.count(PH))) {
      continue;
    }
    if (product(R.dims()) != product(LN->getScale().dims())) {
      continue;
    }
    // (n * s + b) * r becomes n * (s * r) + b * r: each product must keep
    // its value.
    if (isMul && !productsKeepValues(LN->getScale(), LN->getBias(), R)) {
      continue;
    }
    if (R.dims() != LN->getScale().dims()) {
      R = F->createReshape(RN->getName().str() + "_squeezed", R,
                           LN->getScale().dims(), "*")
              ->getResult();
    }
    const std::string suffix = "_fuse_" + N->getName().str();
    NodeValue scale = LN->getScale(), bias = LN->getBias();
    if (isMul) {
      auto *S = F->createMul(scale.getNode()->getName().str() + suffix, scale, R);
      auto *B = F->createMul(bias.getNode()->getName().str() + suffix, bias, R);
      scale.replaceAllUsesOfWith(S->getResult(), F, S);
      bias.replaceAllUsesOfWith(B->getResult(), F, B);
    } else {
      auto *B = F->createAdd(bias.getNode()->getName().str() + suffix, bias, R);
      bias.replaceAllUsesOfWith(B->getResult(), F, B);
    }
    N->getNthResult(0).replaceAllUsesOfWith(LN->getResult());
    changed = true;
  }
  return changed;
}

} // namespace tarq
