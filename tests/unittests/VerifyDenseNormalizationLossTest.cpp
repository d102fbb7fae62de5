// The verification rules of matrix products, fully-connected layers,
// normalizations, softmax, losses and training updates.
//
// Each case breaks one thing of a valid node and compares the whole report
// its rule prints.

#include "VerifyRulesTestSupport.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using VerifyDenseNormalizationLoss = VerifyRulesFixture;

// ---------------------------------------------------------------------------
// Matrix products, softmax, losses and normalizations.

TEST_F(VerifyDenseNormalizationLoss, MatrixSoftmaxLossAndNormalizationRules) {
  // Only the right operand's kind varies; the left operand and the result stay float, so passing
  // f16 costs exactly one kind report. The result shape is given by hand, not computed, so that a
  // row can get it wrong: {3, 3} by {3, 4} should give {3, 4}, and asking for {2, 5, 1} reports
  // the rank, 3 rows against 2 and 4 columns against 5. A dimension that a 1-D operand lacks is
  // expected as 0, hence "0" against "3" for the inner sizes.
  auto matMul = [&](Dims l, Dims r, Dims res, ElemKind rk = f32) {
    return add(new MatMulNode("mm", T(f32, res), V(f32, l), V(rk, r)));
  };
  // The wanted result is {LHS 0, LHS 1, RHS 2}, and RHS 1 must equal LHS 2. With a 2-D left side
  // {2, 3}, the 2 is taken as the batch, the 3 as the rows and the absent third size as 0, so the
  // rank row expects {2, 3, 4} and an inner comparison of 3 with 0.
  auto batchMatMul = [&](Dims l, Dims r, Dims res) {
    return add(new BatchMatMulNode("bmm", T(f32, res), V(f32, l), V(f32, r)));
  };
  // The shape is fixed, so only kinds can fail. A quantized input gets separate reports on being
  // quantized and on the kind, while a float input is compared as a whole type and yields one
  // line.
  auto exp = [&](ElemKind in, ElemKind res) {
    return add(new ExpNode("exp", T(res, {2, 3}), V(in, {2, 3})));
  };
  // The accepted range is open at both ends: 0.25 passes, while 0 and exactly 0.5 are both
  // rejected. The report prints the value and the bound alike, so both numbers in those rows are
  // the same.
  auto logit = [&](float eps) {
    return add(new LogitNode("logit", T(f32, {2}), V(f32, {2}), eps));
  };
  // Boundaries must not be empty and must not descend, but neighbours may be equal, as in {1, 1,
  // 2}. A single boundary is enough, which lets the shape row use {1} and fail on the result dims
  // alone.
  auto bucketize = [&](std::vector<float> b, Dims res = {2, 3}) {
    return add(new BucketizeNode("bucket", T(idx32, res), V(f32, {2, 3}), b));
  };
  // For quantized operands the kind is compared first, and a difference there ends the comparison.
  // That is why i8 into i16 with {2, 4} expects no word about the shape, and a second row with i8
  // on both sides is needed to reach it.
  auto softMax = [&](ElemKind in, ElemKind res, Dims resDims = {2, 3}) {
    return add(new SoftMaxNode("sm", T(res, resDims), V(in, {2, 3}),
                               V(idx64, {2, 1})));
  };
  // Both sides are float, so a wrong shape shows up as a mismatch of the whole type, not of the
  // dimensions as in the quantized softmax rows.
  auto logSoftMax = [&](Dims resDims) {
    return add(new LogSoftMaxNode("lsm", T(f32, resDims), V(f32, {2, 3}),
                                  V(idx64, {2, 1})));
  };
  // These values are made outside the helpers because the expected reports need the same objects:
  // some lines are reported at the node of the incoming gradient, which a value created inside a
  // helper would not expose.
  NodeValue smOut = V(f32, {2, 3});
  NodeValue smOut16 = V(f16, {2, 3});
  // The original input is fixed at float {2, 3}. Passing the float16 value for both o and g keeps
  // those two equal, so the one failure left is between g and the input.
  auto softMaxGrad = [&](NodeValue o, NodeValue g) {
    return add(new SoftMaxGradNode("smGrad", V(f32, {2, 3}), V(idx64, {2, 1}),
                                   o, g));
  };
  // Here o and g may differ. With smOut and smOut16 two comparisons fail in a fixed order: first o
  // against g, reported at the gradient node itself, then the input type against g, reported at
  // g's node.
  auto logSoftMaxGrad = [&](NodeValue o, NodeValue g) {
    return add(new LogSoftMaxGradNode("lsmGrad", V(f32, {2, 3}),
                                      V(idx64, {2, 1}), o, g));
  };
  // The first size of p must equal the first size of the labels, so 4 rows against 3 labels fail.
  // The kind of the loss is checked against the kind of p, and it comes last here so that shape
  // rows can omit it.
  auto xent = [&](Dims p, Dims labels, ElemKind ce = f32) {
    return add(new CrossEntropyLossNode("xent", T(ce, {1}), V(f32, p),
                                        V(idx64, labels)));
  };
  NodeValue ce = V(f32, {1});
  NodeValue ce16 = V(f16, {1});
  // The same value serves as both trailing operands, so they cannot disagree with one another. A
  // float16 value therefore gives a single line, its kind against the float predictions, reported
  // at that value's node.
  auto xentGrad = [&](NodeValue c) {
    return add(new CrossEntropyLossGradNode("xentGrad", V(f32, {4, 10}),
                                            V(idx64, {4, 1}), c, c));
  };
  // The kernel is the index of the dimension to shuffle, and the group must divide that dimension.
  // In {1, 4, 4, 6} index 3 has size 6: group 2 leaves 0, group 4 leaves the 2 that its row
  // expects, and index 4 is already out of range. Group 0 must be caught before the remainder is
  // taken, so that row has one report. In the large row 65536 * 65537 is 4295032832, which is 2^32
  // + 65536; a 32-bit product would wrap to 65536 and look equal to the input size.
  auto shuffle = [&](Dims res, unsigned group, unsigned kernel,
                     Dims in = {1, 4, 4, 6}, ElemKind kind = f32) {
    return add(new ChannelShuffleNode("shuffle", T(kind, res), V(kind, in),
                                      group, kernel));
  };
  // Batch normalization over channel 1 of {2, 3, 4}.
  auto batchNorm = [&](Dims in, Dims bias, Dims scale, unsigned channel = 1) {
    // The node takes scale before bias, while this helper takes bias before scale; swapping them
    // would exchange the two expected messages. The rule stops at its first failure, so a bias of
    // {4} together with a scale of {5} reports the bias only. The two operands after the bias stay
    // at {3}, the size of dimension 1.
    return add(new BatchNormalizationNode(
        "bn", T(f32, in), V(f32, in), V(f32, scale), V(f32, bias),
        V(f32, {3}), V(f32, {3}), channel, 1e-5f, 0.9f));
  };
  NodeValue bnOut = V(f32, {2, 3, 4});
  // Only the channel dimension differs from bnOut, 4 instead of 3.
  NodeValue bnOutBad = V(f32, {2, 4, 4});
  // The incoming value fills both trailing operand slots, so the two agree and only the comparison
  // with the {2, 3, 4} input can fail. That line belongs to the incoming value's node, not to the
  // gradient node.
  auto batchNormGrad = [&](NodeValue incoming) {
    return add(new BatchNormalizationGradNode(
        "bnGrad", V(f32, {2, 3, 4}), V(f32, {3}), V(f32, {3}), V(f32, {3}),
        V(f32, {3}), incoming, incoming, 1, 1e-5f, 0.9f));
  };
  // Unlike the batch normalization rule, this one goes on after the rank check: a 1-D input {3}
  // with channel 1 expects both the rank report and the channel report. The bias must match the
  // channel size, so {2} fails against 3.
  auto instanceNorm = [&](Dims in, Dims bias, unsigned channel = 1) {
    return add(new InstanceNormalizationNode(
        "in", V(f32, in), V(f32, {3}), V(f32, bias), channel, 1e-5f));
  };
  // One shape is used for both the scale and the operand after it. It must equal the last dims of
  // {2, 3, 4} and have fewer dims than the input. Reversed {4, 3} is compared position by
  // position, giving 3 against 4 and then 4 against 3, while a full {2, 3, 4} fails on the number
  // of dims alone.
  auto layerNorm = [&](Dims scale) {
    return add(new LayerNormalizationNode("ln", T(f32, {2, 3, 4}),
                                          V(f32, {2, 3, 4}), V(f32, scale),
                                          V(f32, scale), 1e-5f));
  };
  // The mean is checked against the float input first, and a failure there stops the rule. The row
  // with an i8 mean and an i16 variance would otherwise have a second line; a float mean is needed
  // to reach the variance check.
  auto meanVar = [&](ElemKind mean, ElemKind var) {
    return add(new MeanVarNormalizationNode("mvn", V(f32, {2, 3}),
                                            V(mean, {3}), V(var, {3}), 1,
                                            0.9f));
  };
  Node *lrn = add(new LocalResponseNormalizationNode("lrn", V(f32, {1, 4, 4, 3}),
                                                     2, 1e-4f, 0.75f, 2.0f));
  // A second node is needed because its result type is about to be altered, and altering lrn would
  // spoil the valid row.
  Node *lrnBad = add(new LocalResponseNormalizationNode(
      "lrn", V(f32, {1, 4, 4, 3}), 2, 1e-4f, 0.75f, 2.0f));
  // The constructor takes no result type, so a wrong one can only be set afterwards.
  lrnBad->setType(0, T(f16, {1, 4, 4, 3}));
  NodeValue lrnOut16 = V(f16, {1, 4, 4, 3});
  // The float16 value stands in both gradient slots, so they match and the sole failure is against
  // the float input, reported at lrnOut16's node.
  Node *lrnGrad = add(new LocalResponseNormalizationGradNode(
      "lrnGrad", V(f32, {1, 4, 4, 3}), lrnOut16, lrnOut16, 2, 1e-4f, 0.75f,
      2.0f));
  // A row holds a name, a node and the reports expected in order; an empty list means the node is
  // valid. The two bucketize rows that reject without printing anything must add Verdict::Fails,
  // since an empty list alone could not tell them from a pass. Nodes and expected type texts are
  // built while this array is initialised, so changing a shared value's type later would make the
  // texts stale.
  const Case cases[] = {
      {"matmul", matMul({2, 3}, {3, 5}, {2, 5}), {}},
      {"matmul: inner sizes", matMul({2, 3}, {4, 5}, {2, 5}),
       {D("Invalid inner dimensions", "3", "4")}},
      {"matmul: 1-D LHS still makes the later checks",
       matMul({2}, {3, 5}, {2, 5}),
       {D("LHS input must be 2 dimensional.", "1", "2"),
        D("Invalid inner dimensions", "0", "3")}},
      {"matmul: rows, columns and kinds",
       matMul({3, 3}, {3, 4}, {2, 5, 1}, f16),
       {D("Invalid MatMul dimensions", "3", "2"),
        S("Mismatching element type", "float16", "float"),
        D("Invalid row dimensions", "3", "2"),
        D("Invalid column dimensions", "4", "5")}},
      {"batched matmul", batchMatMul({8, 2, 3}, {8, 3, 4}, {8, 2, 4}), {}},
      {"batched matmul: result", batchMatMul({8, 2, 3}, {8, 3, 4}, {8, 4, 2}),
       {D("Result has invalid dimensions given inputs.", "{8, 4, 2}",
          "{8, 2, 4}")}},
      {"batched matmul: batches and inner sizes",
       batchMatMul({8, 2, 3}, {7, 2, 4}, {6, 2, 4}),
       {D("LHS and RHS inputs must have same batch size.", "8", "7"),
        D("Result must have same batch size as inputs.", "8", "6"),
        D("Inputs have invalid dimensions.", "2", "3"),
        D("Result has invalid dimensions given inputs.", "{6, 2, 4}",
          "{8, 2, 4}")}},
      {"batched matmul: ranks", batchMatMul({2, 3}, {8, 3, 4}, {8, 0, 4}),
       {D("LHS input must be 3 dimensional.", "2", "3"),
        D("LHS and RHS inputs must have same batch size.", "2", "8"),
        D("Result must have same batch size as inputs.", "2", "8"),
        D("Inputs have invalid dimensions.", "3", "0"),
        D("Result has invalid dimensions given inputs.", "{8, 0, 4}",
          "{2, 3, 4}")}},
      {"exp", exp(f32, f32), {}},
      {"exp: quantized into float", exp(i8, f32),
       {S("Mismatching isQuantized", "1", "0"),
        S("Mismatching element type", "i8", "float")}},
      {"exp: float kinds", exp(f32, f16),
       {S("Mismatching type", text(T(f32, {2, 3})), text(T(f16, {2, 3})))}},
      {"logit", logit(0.25f), {}},
      {"logit: zero epsilon", logit(0.0f),
       {D("Clamping parameter eps must be strictly positive", "0.000000e+00",
          "0.000000e+00", "GreaterThan")}},
      {"logit: epsilon of a half", logit(0.5f),
       {D("Clamping parameter eps must be less than 0.5", "5.000000e-01",
          "5.000000e-01", "Less")}},
      {"bucketize: equal neighbours", bucketize({1, 1, 2}), {}},
      {"bucketize: descending boundaries", bucketize({2, 1}), {},
       Verdict::Fails},
      {"bucketize: no boundaries", bucketize({}), {}, Verdict::Fails},
      {"bucketize: shape", bucketize({1}, {3, 2}),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}},
      {"softmax", softMax(f32, f32), {}},
      {"softmax: quantized kinds differ, shape not compared",
       softMax(i8, i16, {2, 4}),
       {S("Mismatching element type", "i8", "i16")}},
      {"softmax: quantized shape", softMax(i8, i8, {2, 4}),
       {S("Mismatching dimensions", "{2, 3}", "{2, 4}")}},
      {"log-softmax", logSoftMax({2, 3}), {}},
      {"log-softmax: shape", logSoftMax({3, 2}),
       {S("Mismatching type", text(T(f32, {2, 3})), text(T(f32, {3, 2})))}},
      {"softmax gradient", softMaxGrad(smOut, smOut), {}},
      {"softmax gradient: incoming kind",
       softMaxGrad(smOut16, smOut16),
       {At(smOut16.getNode(), "Mismatching type", text(T(f32, {2, 3})),
           text(smOut16))}},
      {"log-softmax gradient: incoming type differs",
       logSoftMaxGrad(smOut, smOut16),
       {S("Mismatching type", text(smOut), text(smOut16)),
        At(smOut16.getNode(), "Mismatching type", text(T(f32, {2, 3})),
           text(smOut16))}},
      {"log-softmax gradient", logSoftMaxGrad(smOut, smOut), {}},
      {"cross-entropy", xent({4, 10}, {4, 1}), {}},
      {"cross-entropy: batch", xent({4, 10}, {3, 1}),
       {S("Mismatching shape", "4", "3")}},
      {"cross-entropy: loss kind", xent({4, 10}, {4, 1}, f16),
       {S("Mismatching element type", "float", "float16")}},
      {"cross-entropy gradient", xentGrad(ce), {}},
      {"cross-entropy gradient: in the incoming gradient's context",
       xentGrad(ce16),
       {At(ce16.getNode(), "Mismatching element type", "float", "float16")}},
      {"channel shuffle", shuffle({1, 4, 4, 6}, 2, 3), {}},
      {"channel shuffle: same size, other shape",
       shuffle({1, 4, 6, 4}, 2, 3),
       {S("Mismatching dimensions", "{1, 4, 6, 4}", "{1, 4, 4, 6}")}},
      {"channel shuffle: size", shuffle({1, 4, 4, 5}, 2, 3),
       {D("Channel shuffle into a different size.", "80", "96"),
        S("Mismatching dimensions", "{1, 4, 4, 5}", "{1, 4, 4, 6}")}},
      {"channel shuffle: sizes past 32 bits",
       shuffle({65536, 65537}, 1, 0, {65536, 1}, boolK),
       {D("Channel shuffle into a different size.", "4295032832", "65536"),
        S("Mismatching dimensions", "{65536, 65537}", "{65536, 1}")}},
      {"channel shuffle: kernel beyond the rank", shuffle({1, 4, 4, 6}, 2, 4),
       {D("Kernel must be a dimension of Input", "4", "4", "Less")}},
      {"channel shuffle: group that does not divide",
       shuffle({1, 4, 4, 6}, 4, 3),
       {D("Group must divide the shuffled dimension", "2", "0")}},
      {"channel shuffle: no group", shuffle({1, 4, 4, 6}, 0, 3),
       {D("Group must not be zero", "0", "0", "GreaterThan")}},
      {"batch normalization", batchNorm({2, 3, 4}, {3}, {3}), {}},
      {"batch normalization: 1-D input stops", batchNorm({3}, {4}, {3}),
       {S("Require at least two input dims i.e., batch and channel "
          "dimensions",
          "1", "1", "GreaterThan")}},
      {"batch normalization: bias stops before scale",
       batchNorm({2, 3, 4}, {4}, {5}),
       {S("Invalid bias dimension", "{4}", "{3}")}},
      {"batch normalization: scale", batchNorm({2, 3, 4}, {3}, {5}),
       {S("Invalid scale dimension", "{5}", "{3}")}},
      {"batch normalization: channel beyond the rank",
       batchNorm({2, 3, 4}, {3}, {3}, 3),
       {S("Channel index must be a dimension of the input", "3", "3",
          "Less")}},
      {"batch normalization gradient", batchNormGrad(bnOut), {}},
      {"batch normalization gradient: incoming shape",
       batchNormGrad(bnOutBad),
       {At(bnOutBad.getNode(), "Mismatching dimensions", "{2, 4, 4}",
           "{2, 3, 4}")}},
      {"instance normalization", instanceNorm({2, 3, 4}, {3}), {}},
      {"instance normalization: bias", instanceNorm({2, 3, 4}, {2}),
       {S("Invalid bias dimension", "{2}", "{3}")}},
      {"instance normalization: 1-D input, channel beyond the rank",
       instanceNorm({3}, {3}),
       {S("Require at least two input dims i.e., batch and channel "
          "dimensions",
          "1", "1", "GreaterThan"),
        S("Channel index must be a dimension of the input", "1", "1",
          "Less")}},
      {"layer normalization: trailing dims", layerNorm({3, 4}), {}},
      {"layer normalization: dims reversed", layerNorm({4, 3}),
       {D("Expected scale dims to match the end of src dims", "3", "4"),
        D("Expected scale dims to match the end of src dims", "4", "3")}},
      {"layer normalization: scale as big as the input",
       layerNorm({2, 3, 4}),
       {D("Expected input to have more dims than scale", "3", "3",
          "GreaterThan")}},
      {"mean-variance", meanVar(f32, f32), {}},
      {"mean-variance: i8 mean stops", meanVar(i8, i16),
       {S("Mismatching element type", "i8", "float")}},
      {"mean-variance: variance", meanVar(f32, f16),
       {S("Mismatching type", text(T(f32, {3})), text(T(f16, {3})))}},
      {"local response normalization", lrn, {}},
      {"local response normalization: result type", lrnBad,
       {S("Mismatching type", text(T(f32, {1, 4, 4, 3})),
          text(T(f16, {1, 4, 4, 3})))}},
      {"local response normalization gradient: in the incoming context",
       lrnGrad,
       {At(lrnOut16.getNode(), "Mismatching type",
           text(T(f32, {1, 4, 4, 3})), text(lrnOut16))}},
  };
  runCases(cases);
}

// ---------------------------------------------------------------------------
// Fully-connected variants, Gemm, save, selection and the losses.

TEST_F(VerifyDenseNormalizationLoss, DenseLayerAndSelectionRules) {
  // Input, weights and result share a kind, while the bias has its own because i8 weights may go
  // with a float bias. Weights are {input size, output size}. In the sizes row, input {2, 3},
  // weights {4, 5} and result {3, 4} give 2 against 3 and 3 against 4; the bias of 4 is then
  // measured against the 5 weight columns, and those 5 against the result's 4. Rank lines here put
  // the required rank first, the reverse of the MatMul rows.
  auto fc = [&](Dims in, Dims w, Dims bias, Dims res, ElemKind kind = f32,
                ElemKind biasKind = f32) {
    return add(new FullyConnectedNode("fc", T(kind, res), V(kind, in),
                                      V(kind, w), V(biasKind, bias)));
  };
  NodeValue fcOut = V(f32, {2, 4});
  NodeValue fcOut16 = V(f16, {2, 4});
  // Unequal types of o and g stop the rule. When they agree, the shape checks of the forward layer
  // follow, reported at the node of the incoming gradient: weights {3, 5} disagree with the bias
  // of 4 and with the 4 result columns.
  auto fcGrad = [&](NodeValue o, NodeValue g, Dims w = {3, 4}) {
    return add(new FullyConnectedGradNode("fcGrad", V(f32, {2, 3}), V(f32, w),
                                          V(f32, {4}), o, g));
  };
  // Weights are {output size, input size} here, the transpose of the plain layer: {4, 3} for a {2,
  // 3} input and a {2, 4} result. There is one scale per weight row. Scales of {3, 1} fail on the
  // rank, and their first size 3 is still compared with the 4 offsets and the 4 weight rows.
  auto rowwise = [&](Dims w, Dims scales) {
    return add(new RowwiseQuantizedFullyConnectedNode(
        "rwfc", T(i8, {2, 4}), V(i8, {2, 3}), V(i8, w), V(f32, scales),
        V(idx32, {4}), V(i32, {4})));
  };
  // Weights are {3, 4}, input size first. A 1-D input {3} is still checked after the rank report:
  // its 3 is read as the batch against 2, and its absent second size as 0 against 3. A bias of 5
  // fails twice, once against the weights and once against the result.
  auto dynamic = [&](Dims in, Dims bias, bool symmetric) {
    return add(new DynamicQuantizedFullyConnectedNode(
        "dqfc", T(f16, {2, 4}), V(f16, in), V(i8, {3, 4}), V(f32, bias),
        symmetric, true));
  };
  // Scales are counted against the 4 offsets and the second weight size, also 4, so three of them
  // give two reports. The per-batch failure does not stop those checks, which is why one row can
  // cover both.
  auto dynamicRowwise = [&](Dims scales, bool perBatch) {
    return add(new DynamicRowwiseQuantizedFullyConnectedNode(
        "drqfc", T(f16, {2, 4}), V(f16, {2, 3}), V(i8, {3, 4}), V(f32, {4}),
        V(f32, scales), V(idx32, {4}), true, perBatch));
  };
  // C is passed as a value so that it can be left out with an empty NodeValue. Only A can be
  // transposed: {3, 4} then acts as {4, 3}, and its 3 columns must meet 3 rows of B. A 1-D C
  // matches the result columns, and a 2-D C both result dims. The rank of C does not stop later
  // checks: {1, 4, 5} against a {4, 6} result is also reported as 1 against 4 and 4 against 6.
  auto gemm = [&](Dims a, Dims b, NodeValue c, Dims res, bool transA,
                  ElemKind kind = f32) {
    return add(new GemmNode("gemm", T(kind, res), V(kind, a), V(kind, b), c,
                            1.0f, 1.0f, transA, false));
  };
  // Both lambda operands get the same shape and kind, so a helper-built node cannot fail on their
  // types; the integer row builds its node directly for that reason. The lambda size is compared
  // with the data columns only if the input is 2-D, hence {2, 3, 1} with a lambda of {4} reports
  // the rank alone.
  auto boxCox = [&](Dims in, Dims lambda) {
    return add(new BatchBoxCoxNode("boxcox", V(f32, in), V(f32, lambda),
                                   V(f32, lambda), 1e-6f));
  };
  auto save = [&](NodeValue in, NodeValue out) {
    return add(new SaveNode("save", in, out));
  };
  // The result is a full type, not a kind, because quantization parameters matter here: the
  // input's 0.5 and 1 against 2.0 and 0 are accepted, while a change of shape or a float result is
  // not.
  auto log = [&](NodeValue in, TypeRef res) {
    return add(new LogNode("log", res, in));
  };
  // The result and the last operand stay float {2, 3}. One float16 lhs breaks two comparisons that
  // print the same text, so both identical lines belong in the expected list.
  auto select = [&](ElemKind cond, ElemKind lhs, Dims condDims = {2, 3}) {
    return add(new SelectNode("select", T(f32, {2, 3}), V(cond, condDims),
                              V(lhs, {2, 3}), V(f32, {2, 3})));
  };
  // The result has 6 elements, one for each of the 2 * 3 in the condition. A non-bool condition
  // stops the rule: with f32 for both, the equally wrong result kind goes unreported.
  auto nonZero = [&](ElemKind cond, ElemKind res) {
    return add(new NonZeroNode("nz", T(res, {6}), V(cond, {2, 3})));
  };
  NodeValue x = V(f32, {2, 3});
  NodeValue x16 = V(f16, {2, 3});
  // The explicit parameters let the log rows show that a result may use different ones.
  NodeValue q = V(i8, {2, 3}, 0.5f, 1);
  // The expected value is fixed at float. With x, x and x16 the rule stops at the mismatch between
  // o and g. With x16 three times those agree, and the failure left is against the expected value,
  // reported at x16's node.
  auto regressionGrad = [&](NodeValue input, NodeValue o, NodeValue g) {
    return add(new RegressionGradNode("regGrad", input, V(f32, {2, 3}), o, g));
  };
  Node *regBad = add(new RegressionNode("reg", x, x16));
  // Rows work as in the table above. Those without a helper construct their node in place, as the
  // sigmoid rows do; their result {2} has one loss per row of the {2, 3} logits. The integer
  // box-cox row expects two lines, the lambda types against each other and then the kind against
  // the list of accepted ones, whose text ends in a comma and a space that must be kept.
  const Case cases[] = {
      {"fully connected", fc({2, 3}, {3, 4}, {4}, {2, 4}), {}},
      {"fully connected: 3-D input, later checks still made",
       fc({2, 3, 1}, {3, 4}, {4}, {2, 4}),
       {S("FC input must be 2D", "2", "3")}},
      {"fully connected: sizes", fc({2, 3}, {4, 5}, {4}, {3, 4}),
       {S("Mismatch between source and dest dimensions", "2", "3"),
        S("Mismatch between source and weight dimensions", "3", "4"),
        S("Inconsistent bias/dest sizes", "4", "5"),
        S("Inconsistent weights/dest sizes", "5", "4")}},
      {"fully connected: ranks of weights and bias",
       fc({2, 3}, {3, 4, 1}, {4, 1}, {2, 4}),
       {S("FC weights must be 2D", "2", "3"),
        S("FC bias must be 1D", "1", "2")}},
      {"fully connected: i8 with float bias",
       fc({2, 3}, {3, 4}, {4}, {2, 4}, i8, f32), {}},
      {"fully connected: i8 with i16 bias",
       fc({2, 3}, {3, 4}, {4}, {2, 4}, i8, i16),
       {S("Bias type should be Int8, Int32 or FP32 for FC", "0", "1")}},
      {"fully connected gradient", fcGrad(fcOut, fcOut), {}},
      {"fully connected gradient: type mismatch stops",
       fcGrad(fcOut, fcOut16),
       {S("Mismatching type", text(fcOut), text(fcOut16))}},
      {"fully connected gradient: shapes in the incoming context",
       fcGrad(fcOut, fcOut, {3, 5}),
       {At(fcOut.getNode(), "Inconsistent bias/dest sizes", "4", "5"),
        At(fcOut.getNode(), "Inconsistent weights/dest sizes", "5", "4")}},
      {"row-wise quantized", rowwise({4, 3}, {4}), {}},
      {"row-wise quantized: weights", rowwise({4, 5}, {4}),
       {D("Mismatch on expected source dimension 1", "3", "5")}},
      {"row-wise quantized: scales", rowwise({4, 3}, {3, 1}),
       {D("Scales should be 1D tensor", "2", "1"),
        D("Inconsistent scales/offsets sizes", "3", "4"),
        D("Inconsistent scales/weights sizes", "3", "4")}},
      {"dynamic quantized", dynamic({2, 3}, {4}, true), {}},
      {"dynamic quantized: asymmetric", dynamic({2, 3}, {4}, false),
       {D("Only symmetric quantized DynQuantizedFC is supported now", "0",
          "1")}},
      {"dynamic quantized: bias and input", dynamic({3}, {5}, true),
       {D("Inputs should be 2D tensor", "1", "2"),
        D("Mismatch on expected source dimension 0", "3", "2"),
        D("Mismatch on expected source dimension 1", "0", "3"),
        D("Inconsistent bias/weights sizes", "5", "4"),
        D("Inconsistent bias/dest sizes", "5", "4")}},
      {"dynamic row-wise quantized", dynamicRowwise({4}, true), {}},
      {"dynamic row-wise quantized: per-tensor scales and sizes",
       dynamicRowwise({3}, false),
       {D("Only per batch quantized input DynQuantizedFC is supported now",
          "0", "1"),
        D("Inconsistent scales/offsets sizes", "3", "4"),
        D("Inconsistent scales/weights sizes", "3", "4")}},
      {"gemm: transposed A, 1-D C",
       gemm({3, 4}, {3, 5}, V(f32, {5}), {4, 5}, true), {}},
      {"gemm: no C", gemm({4, 3}, {3, 5}, NodeValue(), {4, 5}, false), {}},
      {"gemm: inner sizes", gemm({3, 4}, {4, 5}, NodeValue(), {4, 5}, true),
       {D("Input A (transposed) dimension 1 size invalid", "3", "4")}},
      {"gemm: 2-D C", gemm({4, 3}, {3, 5}, V(f32, {3, 5}), {4, 5}, false),
       {D("Input C dimension 0 size invalid", "3", "4")}},
      {"gemm: i8 with an i16 C",
       gemm({4, 3}, {3, 5}, V(i16, {5}), {4, 5}, false, i8),
       {S("Bias type should be Int8 or Int32 for Gemm", "0", "1")}},
      {"gemm: C kind, C rank and result",
       gemm({4, 3}, {3, 5}, V(f16, {1, 4, 5}), {4, 6}, false),
       {S("Mismatching element type", "float16", "float"),
        D("Input C must be 1D or 2D", "3", "2", "LessEqual"),
        D("Input B (transposed) dimension 1 size invalid", "5", "6"),
        D("Input C dimension 0 size invalid", "1", "4"),
        D("Input C dimension 1 size invalid", "4", "6")}},
      {"gemm: 1-D operands",
       gemm({4}, {3, 5}, NodeValue(), {4, 5, 1}, false),
       {D("Input A must be 2D", "1", "2"), D("Output must be 2D", "3", "2"),
        D("Input A (transposed) dimension 1 size invalid", "0", "3")}},
      {"box-cox", boxCox({2, 3}, {3}), {}},
      {"box-cox: 3-D input, no dim check", boxCox({2, 3, 1}, {4}),
       {D("Input must be a 2D tensor", "3", "2")}},
      {"box-cox: lambda", boxCox({2, 3}, {4}),
       {D("Data dim 1 must equal lambda dim", "3", "4")}},
      {"box-cox: integer input",
       add(new BatchBoxCoxNode("boxcox", V(idx32, {2, 3}), V(idx32, {3}),
                               V(f32, {3}), 1e-6f)),
       {S("Mismatching type", text(T(idx32, {3})), text(T(f32, {3}))),
        OneOf("Mismatching element type", "index32",
              "float, float16, bfloat16, ")}},
      {"save", save(x, V(f32, {2, 3})), {}},
      {"save into another type", save(x, x16),
       {S("Mismatching type", text(x), text(x16))}},
      {"log: quantized with other parameters",
       log(q, T(i8, {2, 3}, 2.0f, 0)), {}},
      {"log: quantized into float", log(q, T(f32, {2, 3})),
       {S("Mismatching type", text(q), text(T(f32, {2, 3})))}},
      {"log: quantized shape", log(q, T(i8, {3, 2})),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}")}},
      {"non-zero", nonZero(boolK, idx32), {}},
      {"non-zero: float condition stops", nonZero(f32, f32),
       {S("Mismatching element type", "float", "bool")}},
      {"non-zero: result kind", nonZero(boolK, idx64),
       {S("Mismatching element type", "index64", "index32")}},
      {"select", select(boolK, f32), {}},
      {"select: operand kinds", select(boolK, f16),
       {S("Mismatching element type", "float16", "float"),
        S("Mismatching element type", "float16", "float")}},
      {"select: condition", select(f32, f32, {3, 2}),
       {S("Mismatching dimensions", "{2, 3}", "{3, 2}"),
        S("Mismatching element type", "float", "bool")}},
      {"regression", add(new RegressionNode("reg", x, V(f32, {2, 3}))), {}},
      {"regression: expected", regBad,
       {S("Mismatching type", text(x), text(x16))}},
      {"regression gradient", regressionGrad(x, x, V(f32, {2, 3})), {}},
      {"regression gradient: type mismatch stops",
       regressionGrad(x, x, x16),
       {S("Mismatching type", text(x), text(x16))}},
      {"regression gradient: incoming against expected",
       regressionGrad(x16, x16, x16),
       {At(x16.getNode(), "Mismatching type", text(x16), text(x))}},
      {"sigmoid cross-entropy",
       add(new SigmoidCrossEntropyWithLogitsNode("sce", T(f32, {2}), x,
                                                 V(f32, {2, 3}))),
       {}},
      {"sigmoid cross-entropy: targets and result",
       add(new SigmoidCrossEntropyWithLogitsNode("sce", T(f16, {2}), x,
                                                 x16)),
       {S("Mismatching element type", "float16", "float"),
        S("Mismatching type", text(x), text(x16))}},
  };
  runCases(cases);
}

TEST_F(VerifyDenseNormalizationLoss, TrainingUpdateRules) {
  // Rows name a node kind, the fields to override in a valid node and the expected reports.
  // Gradient and updated weight are changed in separate rows; either way the altered type comes
  // first and float<2 x 3>, the type left unchanged, second.
  runRecipeCases({
      {"SGD", {{"Gradient", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"SGD", {{"UpdatedWeight", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
  });
}

} // namespace
