// Lowering of batch, instance, mean-variance and layer normalization, vector
// norms and the Box-Cox transform.

#include "Lowering.h"

#include <vector>

namespace tarq {
namespace lowering {

namespace {

/// The product of \p dims, in the unsigned 32-bit width of a dimension.
dim_t product(llvm::ArrayRef<dim_t> dims) {
  dim_t p = 1;
  for (dim_t d : dims) {
    p *= d;
  }
  return p;
}

/// The identity permutation of \p rank dimensions with \p channel and the
/// last dimension exchanged; it is its own inverse.
std::vector<unsigned> channelLastShuffle(size_t rank, unsigned channel) {
  std::vector<unsigned> perm(rank);
  for (unsigned i = 0; i < rank; ++i) {
    perm[i] = i;
  }
  std::swap(perm[channel], perm[rank - 1]);
  return perm;
}

/// \p x with dimension \p channel moved last by a transpose (parts
/// "in"/"transpose"), or \p x itself when it is last already.
NodeValue channelLast(Function &F, const Node &node, NodeValue x,
                      unsigned channel) {
  const size_t rank = x.dims().size();
  if (rank == channel + 1) {
    return x;
  }
  return F.createTranspose(underscored(node, "in_transpose"), x,
                           channelLastShuffle(rank, channel), "*");
}

/// y = (x - mean) * scale / sqrt(var + epsilon) + bias of \p node over the
/// float value \p in, the statistics taken as \p stats (scale, bias, mean,
/// var) and broadcast along the channel.
NodeValue batchNormalizationOf(Function &F, const BatchNormalizationNode &node,
                               NodeValue in, llvm::ArrayRef<NodeValue> stats) {
  NodeValue scale = stats[0], bias = stats[1], mean = stats[2], var = stats[3];
  const unsigned c = node.getChannelIdx();
  auto *epsilon =
      F.createSplat(underscored(node, "epsilon"), var.getType(),
                    node.getEpsilon());
  auto *varPlusEps = F.createAdd(underscored(node, "var_plus_eps"), var, epsilon);
  auto *sqrtVar =
      F.createPow(underscored(node, "sqrt_var_plus_eps"), varPlusEps, 0.5f);
  // The scale divided by the standard deviation.
  auto *coef = F.createDiv(underscored(node, "inverse_sqrt_var_plus_eps"),
                           scale, sqrtVar);
  auto *mu = F.createBroadcast(underscored(node, "muBroadcasted"), mean,
                               in.dims(), c);
  auto *coefB =
      F.createBroadcast(underscored(node, "coefBroadcasted"), coef, in.dims(), c);
  auto *beta = F.createBroadcast(underscored(node, "betaBroadcasted"), bias,
                                 in.dims(), c);
  auto *centered = F.createSub(underscored(node, "in_minus_mean"), in, mu);
  auto *scaled = F.createMul(underscored(node, "mul_coef"), centered, coefB);
  return F.createAdd(underscored(node, "result"), scaled, beta)->getResult();
}

} // namespace

void lowerBatchNormalizationNode(Function &F, CompilationContext &cctx,
                                 BatchNormalizationNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue in = node.getInput();
  std::vector<NodeValue> stats = {node.getScale(), node.getBias(),
                                  node.getMean(), node.getVar()};
  if (!in.getType()->isQuantizedType()) {
    replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                         batchNormalizationOf(F, node, in, stats));
    return;
  }
  // Quantized data is normalized in float, between a dequantize and a
  // quantize to the result's parameters: the arithmetic nodes take one
  // element kind for all their operands.
  const char *statNames[] = {"scale_float", "bias_float", "mean_float",
                             "var_float"};
  for (size_t i = 0; i < stats.size(); ++i) {
    if (stats[i].getType()->isQuantizedType()) {
      stats[i] = F.createDequantize(underscored(node, statNames[i]), stats[i],
                                    ElemKind::FloatTy);
    } else if (stats[i].getElementType() != ElemKind::FloatTy) {
      stats[i] = F.createConvertTo(underscored(node, statNames[i]), stats[i],
                                   ElemKind::FloatTy);
    }
  }
  auto *real = F.createDequantize(underscored(node, "dequantize"), in,
                                  ElemKind::FloatTy);
  NodeValue y = batchNormalizationOf(F, node, real, stats);
  auto *result = F.createQuantize(underscored(node, "quantize"), y,
                                  node.getResult().getType());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       result->getResult());
}

void lowerBatchNormalizationGradNode(Function &F, CompilationContext &cctx,
                                     BatchNormalizationGradNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue x = node.getInput();
  NodeValue gamma = node.getScale();
  NodeValue var = node.getVar();
  NodeValue dy = node.getGradOfOriginalOutputNamedResult();
  const unsigned c = node.getChannelIdx();
  llvm::ArrayRef<dim_t> dims = x.dims();
  const dim_t channels = dims[c];
  const dim_t samples = product(dims) / channels;

  auto *meanB = F.createBroadcast(underscored(node, "mean_broadcasted"),
                                  node.getMean(), dims, c);
  auto *h = F.createSub(underscored(node, "x_minus_mean"), x, meanB);
  auto *dyh = F.createMul(underscored(node, "dy_mul_h_minus_mu"), dy, h);

  NodeValue sumDyhIn = dyh, sumDyIn = dy;
  if (dims.size() != c + 1) {
    std::vector<unsigned> perm = channelLastShuffle(dims.size(), c);
    sumDyhIn = F.createTranspose(underscored(node, "sumDyhmu_transpose"), dyh,
                                 perm, "*");
    sumDyIn =
        F.createTranspose(underscored(node, "sumDy_transpose"), dy, perm, "*");
  }
  auto *flatDyh = F.createReshape(underscored(node, "sumDyhmu_flat"), sumDyhIn,
                                  {samples, channels}, "*");
  auto *flatDy = F.createReshape(underscored(node, "sumDy_flat"), sumDyIn,
                                 {samples, channels}, "*");
  auto *sumDyhmu = F.createBatchedReduceAdd(
      underscored(node, "sumDyhmu_reduced"), flatDyh, {0});
  auto *sumDy =
      F.createBatchedReduceAdd(underscored(node, "sumDy_reduced"), flatDy, {0});

  TypeRef varTy = var.getType();
  auto *epsilon =
      F.createSplat(underscored(node, "epsilon"), varTy, node.getEpsilon());
  auto *one = F.createSplat("one", varTy, 1.0f);
  auto *invN = F.createSplat(underscored(node, "invNSplat"), varTy,
                             float(1.0 / double(samples)));
  auto *varPlusEps = F.createAdd(underscored(node, "var_plus_eps"), var, epsilon);
  auto *invVar =
      F.createDiv(underscored(node, "inverse_var_plus_eps"), one, varPlusEps);
  auto *invVarSqrt = F.createPow(underscored(node, "invVarSqrt"), invVar, 0.5f);

  auto *invNGamma = F.createMul(underscored(node, "invN_gamma"), invN, gamma);
  auto *coef1 = F.createMul(underscored(node, "invN_gamma_invVarSqrt"),
                            invNGamma, invVarSqrt);
  auto *coef2 =
      F.createMul(underscored(node, "invVar_sumDyhmu"), invVar, sumDyhmu);
  auto *coef1B = F.createBroadcast(underscored(node, "coef1_broadcasted"),
                                   coef1, dims, c);
  auto *coef2B = F.createBroadcast(underscored(node, "coef2_broadcasted"),
                                   coef2, dims, c);
  auto *sumDyB = F.createBroadcast(underscored(node, "sumDy_broadcasted"),
                                   sumDy, dims, c);

  auto *samplesSplat = F.createSplat(underscored(node, "samplesPerChannel"),
                                     x.getType(), float(samples));
  auto *nDy = F.createMul(underscored(node, "NSplat_outG"), samplesSplat, dy);
  auto *twoOps = F.createSub(underscored(node, "inBrackets_2ops"), nDy, sumDyB);
  auto *hCoef2 = F.createMul(underscored(node, "hmu_coef2"), h, coef2B);
  auto *brackets = F.createSub(underscored(node, "inBrackets"), twoOps, hCoef2);
  auto *inG = F.createMul(underscored(node, "inG"), coef1B, brackets);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedInput(),
                       inG->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedBias(),
                       sumDy->getResult());

  auto *gammaG =
      F.createMul(underscored(node, "gammaG"), sumDyhmu, invVarSqrt);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedScale(),
                       gammaG->getResult());

  auto *zero = F.createSplat("zero", varTy, 0.0f);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedMean(),
                       zero->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getGradOfInputNamedVar(),
                       zero->getResult());
}

void lowerInstanceNormalizationNode(Function &F, CompilationContext &cctx,
                                    InstanceNormalizationNode &node) {
  NodeValue x = node.getInput();
  llvm::ArrayRef<dim_t> dims = x.dims();
  const unsigned c = node.getChannelIdx();
  // The batch is dimension 0; a channel there leaves nothing to normalize
  // per instance.
  if (c == 0 || c >= dims.size()) {
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  const dim_t C = dims[c], B = dims[0];
  const dim_t S = product(dims) / (B * C);
  const bool transposed = dims.size() != c + 1;

  NodeValue in = channelLast(F, node, x, c);
  auto *flat =
      F.createReshape(underscored(node, "in_flat"), in, {B, S, C}, "*");
  auto *sum = F.createBatchedReduceAdd(underscored(node, "in_sum"), flat, {1});
  auto *samples = F.createSplat(underscored(node, "samplesPerInstanceSplat"),
                                sum->getResult().getType(), float(S));
  auto *mean = F.createDiv(underscored(node, "localMean"), sum, samples);
  // The variance is the mean of the squared deviations from the mean: taken
  // as E[x^2] - E[x]^2 its two terms cancel in float for data far from zero.
  auto *meanR = F.createReshape(underscored(node, "localMean_reshape"), mean,
                                {B, 1, C}, "*");
  auto *meanT = F.createTile(underscored(node, "localMean_tile"), meanR, S, 1);
  auto *centered = F.createSub(underscored(node, "x_mu"), flat, meanT);
  auto *sumSq = F.createBatchedReduceSumSquare(
      underscored(node, "x_mu_sum_square"), centered, {1});
  auto *variance =
      F.createDiv(underscored(node, "localVar"), sumSq, samples);
  auto *epsilon = F.createSplat(underscored(node, "epsilonSplat"),
                                mean->getResult().getType(), node.getEpsilon());
  auto *varEps = F.createAdd(underscored(node, "locaVar2"), variance, epsilon);
  auto *sigma = F.createPow(underscored(node, "locaVar"), varEps, 0.5f);

  auto *scaleR = F.createReshape(underscored(node, "scale_reshape"),
                                 node.getScale(), {1, C}, "*");
  auto *scaleT = F.createTile(underscored(node, "scale_tile"), scaleR, B, 0);
  auto *biasR = F.createReshape(underscored(node, "bias_reshape"),
                                node.getBias(), {1, C}, "*");
  auto *biasT = F.createTile(underscored(node, "bias_tile1"), biasR, B, 0);
  auto *mergedScale =
      F.createDiv(underscored(node, "merged_scale"), scaleT, sigma);
  auto *scaledMean =
      F.createMul(underscored(node, "scaled_mean"), mergedScale, mean);
  auto *mergedBias =
      F.createSub(underscored(node, "merged_bias"), biasT, scaledMean);
  auto *mergedScaleR = F.createReshape(
      underscored(node, "merged_scale_reshape"), mergedScale, {B, 1, C}, "*");
  auto *mergedScaleT =
      F.createTile(underscored(node, "merged_scale_tile"), mergedScaleR, S, 1);
  auto *mergedBiasR = F.createReshape(underscored(node, "merged_bias_reshape"),
                                      mergedBias, {B, 1, C}, "*");
  auto *mergedBiasT =
      F.createTile(underscored(node, "merged_bias_tile"), mergedBiasR, S, 1);
  auto *mul = F.createMul(underscored(node, "mul"), flat, mergedScaleT);
  auto *add = F.createAdd(underscored(node, "result"), mul, mergedBiasT);
  NodeValue result = F.createReshape(underscored(node, "result_reshape"), add,
                                     in.dims(), "*");
  if (transposed) {
    result = F.createTranspose(underscored(node, "result_transpose"), result,
                               channelLastShuffle(dims.size(), c), "*");
  }
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
}

void lowerMeanVarNormalizationNode(Function &F, CompilationContext &cctx,
                                   MeanVarNormalizationNode &node) {
  NodeValue x = node.getInput();
  llvm::ArrayRef<dim_t> dims = x.dims();
  const unsigned c = node.getChannelIdx();
  if (c >= dims.size()) {
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  const dim_t C = dims[c];
  const dim_t S = product(dims) / C;
  const float m = node.getMomentum();

  NodeValue in = channelLast(F, node, x, c);
  auto *flat = F.createReshape(underscored(node, "in_flat"), in, {S, C}, "*");
  auto *sum = F.createBatchedReduceAdd(underscored(node, "in_sum"), flat, {0});
  auto *samples = F.createSplat(underscored(node, "samplesPerChannelSplat"),
                                sum->getResult().getType(), float(S));
  auto *mean = F.createDiv(underscored(node, "localMean"), sum, samples);
  auto *meanB = F.createBroadcast(underscored(node, "new_mean_broadcasted"),
                                  mean, flat->getResult().dims(), 1);
  auto *centered = F.createSub(underscored(node, "x_mu"), flat, meanB);
  auto *squared = F.createPow(underscored(node, "x_mu2"), centered, 2.0f);
  auto *sqSum =
      F.createBatchedReduceAdd(underscored(node, "x_mu2_sum"), squared, {0});
  auto *variance = F.createDiv(underscored(node, "localVar"), sqSum, samples);

  TypeRef statTy = mean->getResult().getType();
  auto *momentum = F.createSplat(underscored(node, "momentumSplat"), statTy, m);
  auto *rest = F.createSplat(underscored(node, "oneMinusMomentumSplat"), statTy,
                             1.0f - m);
  auto *newMeanPart =
      F.createMul(underscored(node, "momentum_by_localMean"), momentum, mean);
  auto *oldMeanPart = F.createMul(underscored(node, "1_momentum_by_oldMean"),
                                  rest, node.getMean());
  auto *newMean =
      F.createAdd(underscored(node, "newMean"), newMeanPart, oldMeanPart);
  auto *newVarPart =
      F.createMul(underscored(node, "momentum_by_localVar"), momentum, variance);
  auto *oldVarPart = F.createMul(underscored(node, "1_momentum_by_oldVar"),
                                 rest, node.getVar());
  auto *newVar =
      F.createAdd(underscored(node, "newVar"), newVarPart, oldVarPart);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getNewMean(),
                       newMean->getResult());
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getNewVar(),
                       newVar->getResult());
}

void lowerLayerNormalizationNode(Function &F, CompilationContext &cctx,
                                 LayerNormalizationNode &node) {
  NodeValue x = node.getInput();
  NodeValue scale = node.getScale();
  NodeValue bias = node.getBias();
  TypeRef outTy = node.getResult().getType();
  // Scale and Bias are dequantized together. Fused rows dequantize to
  // values of another shape: such a node stays, for the backend to refuse.
  const bool quantizedWeights = scale.getType()->isQuantizedType();
  if (quantizedWeights != bias.getType()->isQuantizedType() ||
      x.getType()->isFusedQuantizedType() ||
      scale.getType()->isFusedQuantizedType() ||
      bias.getType()->isFusedQuantizedType() || outTy->isFusedQuantizedType()) {
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  if (x.getType()->isQuantizedType()) {
    x = F.createDequantize("layernorm_input_dequant", x, ElemKind::FloatTy);
  }
  if (quantizedWeights) {
    scale =
        F.createDequantize("layernorm_scale_dequant", scale, ElemKind::FloatTy);
    bias = F.createDequantize("layernorm_bias_dequant", bias, ElemKind::FloatTy);
  }
  const dim_t K = product(scale.dims());
  const dim_t M = product(x.dims()) / K;

  auto *x2 = F.createReshape(underscored(node, "reshape"), x, {M, K}, "*");
  auto *meanSum = F.createBatchedReduceAdd(underscored(node, "mean_add"), x2,
                                           {1});
  TypeRef statTy = meanSum->getResult().getType();
  auto *n = F.createSplat(underscored(node, "n"), statTy, float(K));
  auto *epsilon =
      F.createSplat(underscored(node, "epsilon"), statTy, node.getEpsilon());
  auto *one = F.createSplat("one", statTy, 1.0f);
  auto *minusOne = F.createSplat("minusOne", statTy, -1.0f);
  auto *mean = F.createDiv(underscored(node, "mean_div"), meanSum, n);

  // The variance is the mean of the squared deviations from the mean, never
  // negative; taken as E[x^2] - E[x]^2 its two terms cancel in float for
  // data far from zero.
  auto *meanR =
      F.createReshape(underscored(node, "mean_reshape"), mean, {M, 1}, "*");
  auto *meanT = F.createTile(underscored(node, "mean_tile"), meanR, K, 1);
  auto *deviation = F.createSub(underscored(node, "centered"), x2, meanT);
  auto *sq = F.createMul(underscored(node, "squared"), deviation, deviation);
  auto *sqSum =
      F.createBatchedReduceAdd(underscored(node, "stddev_add"), sq, {1});
  auto *variance = F.createDiv(underscored(node, "stddev_div"), sqSum, n);
  auto *varEps = F.createAdd(underscored(node, "stddev_add"), variance, epsilon);
  auto *sigma = F.createPow(underscored(node, "stddev_pow"), varEps, 0.5f);
  auto *invSigma =
      F.createDiv(underscored(node, "stddev_reciprocal"), one, sigma);
  auto *negInv = F.createMul(underscored(node, "bias_mul"), invSigma, minusOne);
  auto *shift = F.createMul(underscored(node, "bias_mul"), negInv, mean);

  auto *invR = F.createReshape(underscored(node, "scale_reshape"), invSigma,
                               {M, 1}, "*");
  auto *shiftR =
      F.createReshape(underscored(node, "bias_reshape"), shift, {M, 1}, "*");
  auto *invT = F.createTile(underscored(node, "scale_tile"), invR, K, 1);
  auto *shiftT = F.createTile(underscored(node, "bias_tile"), shiftR, K, 1);
  auto *betaR =
      F.createReshape(underscored(node, "beta_reshape"), bias, {1, K}, "*");
  auto *gammaR =
      F.createReshape(underscored(node, "gamma_reshape"), scale, {1, K}, "*");
  auto *betaT = F.createTile(underscored(node, "beta_tile"), betaR, M, 0);
  auto *gammaT = F.createTile(underscored(node, "gamma_tile"), gammaR, M, 0);

  auto *normed = F.createMul(underscored(node, "output_scale"), x2, invT);
  auto *centered = F.createAdd(underscored(node, "output_bias"), normed, shiftT);
  auto *scaled = F.createMul(underscored(node, "output_gamma"), centered, gammaT);
  auto *shifted = F.createAdd(underscored(node, "output_beta"), scaled, betaT);
  NodeValue result =
      F.createReshape(node.getName(), shifted, outTy->dims(), "*");
  if (outTy->isQuantizedType()) {
    result = F.createQuantize("layernorm_output_quant", result, outTy);
  }
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(), result);
}

void lowerVectorNormNode(Function &F, CompilationContext &cctx,
                         VectorNormNode &node) {
  // Only the Euclidean norm is a square root of a sum of squares.
  if (node.getP() != 2) {
    return;
  }
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue in = node.getInput();
  const unsigned axis = node.getAxis();
  std::vector<dim_t> reduced;
  for (size_t i = 0; i < in.dims().size(); ++i) {
    if (i != axis) {
      reduced.push_back(in.dims()[i]);
    }
  }
  Module &M = *F.getParent();
  TypeRef outTy =
      M.uniqueTypeWithNewShape(node.getResult().getType(), reduced);
  auto *squares = F.createPow(dotted(node, ".pow_2"), in, 2.0f);
  TypeRef sumTy = M.uniqueTypeWithNewShape(in.getType(), reduced);
  auto *sum =
      F.createBatchedReduceAdd(dotted(node, ".reduceAdd"), sumTy, squares,
                               {axis});
  auto *half = F.createSplat(dotted(node, ".exp"), outTy, 0.5f);
  auto *norm = F.createPow(dotted(node, ".sqrt"), outTy, sum, half);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       norm->getResult());
}

void lowerBatchBoxCoxNode(Function &F, CompilationContext &cctx,
                          BatchBoxCoxNode &node) {
  if (computeInFloat(F, cctx, node)) {
    return;
  }
  NodeValue x = node.getInput();
  auto *l1 = F.createBroadcast(dotted(node, ".broadcast_1"), node.getLambda1(),
                               x.dims(), 1);
  auto *l2 = F.createBroadcast(dotted(node, ".broadcast_2"), node.getLambda2(),
                               x.dims(), 1);
  TypeRef lambdaTy = l1->getResult().getType();
  auto *eps =
      F.createSplat(dotted(node, ".eps"), lambdaTy, node.getEpsilon());
  auto *l1e = F.createAdd(dotted(node, ".lambda1eps"), l1, eps);
  auto *shifted = F.createAdd(dotted(node, ".add"), x, l2);
  auto *floor = F.createSplat(dotted(node, ".logpowmin"),
                              shifted->getResult().getType(), 1e-6f);
  auto *clamped = F.createMax(dotted(node, ".max"), shifted, floor);
  auto *log = F.createLog(dotted(node, ".log"), clamped);
  auto *pow = F.createPow(dotted(node, ".pow"), clamped, l1);
  auto *ones =
      F.createSplat(dotted(node, ".ones"), pow->getResult().getType(), 1.0f);
  auto *numerator = F.createSub(dotted(node, ".sub"), pow, ones);
  auto *quotient = F.createDiv(dotted(node, ".div"), numerator, l1e);
  auto *zeros = F.createSplat(dotted(node, ".zeroes"), lambdaTy, 0.0f);
  auto *isZero = F.createCmpEQ(dotted(node, ".cmpeq"), l1, zeros);
  auto *select = F.createSelect(dotted(node, ".select"), isZero, log, quotient);
  replaceAllUsesOfWith(cctx.loweredInfoMap, node.getResult(),
                       select->getResult());
}

} // namespace lowering
} // namespace tarq
