// The translations of node kinds: the generic rule over the families of
// the catalogue, and every kind with a rule of its own, compared as whole
// instruction lists.

#include "IRGenTestUtils.h"

#include "tarq/Graph/Grad.h"
#include "tarq/IRGen/IRGen.h"
#include "tarq/Optimizer/Lower/Lower.h"

#include "gtest/gtest.h"

#include <functional>
#include <set>

using namespace tarq;
using namespace tarq::test;

namespace {

class IRGenKinds : public ::testing::Test {
protected:
  Placeholder *ph(llvm::StringRef name, std::vector<dim_t> dims,
                  ElemKind kind = ElemKind::FloatTy) {
    return M_.createPlaceholder(kind, dims, name, false);
  }
  Constant *cst(llvm::StringRef name, std::vector<dim_t> dims,
                ElemKind kind = ElemKind::FloatTy) {
    return M_.createConstant(kind, dims, name);
  }
  /// Saves \p V into a new placeholder "out<N>".
  void save(NodeValue V) {
    F_->createSave(
        "save" + std::to_string(saves_), V,
        ph("out" + std::to_string(saves_), V.dims().vec(), V.getElementType()),
        true);
    ++saves_;
  }
  template <class NodeTy> NodeTy *add(NodeTy *N) { return F_->addNode(N); }

  /// The instruction list of F's program.
  std::string code() {
    IR_ = std::make_unique<IRFunction>(F_);
    generateIR(*IR_, B_);
    return codeOf(*IR_);
  }

  Module M_;
  Function *F_ = M_.createFunction("f");
  IRTestBackend B_;
  std::unique_ptr<IRFunction> IR_;
  unsigned saves_{0};
};

TEST_F(IRGenKinds, GenericKindsCopyTheirMembersAndTakeInputsByName) {
  auto *in = ph("in", {1, 4});
  auto *W = cst("W", {4, 3}, ElemKind::Int8QTy);
  auto *bias = cst("bias", {3}, ElemKind::Int32QTy);
  auto *scales = cst("scales", {3});
  auto *offsets = cst("offsets", {3}, ElemKind::Int32ITy);
  TypeRef outTy = M_.uniqueType(ElemKind::FloatTy, {1, 3});
  // The one kind whose operands stand in another order than its inputs.
  auto *fc = add(new RowwiseQuantizedFullyConnectedNode("fc", outTy, in, W,
                                                        scales, offsets, bias));
  // Selected is never read.
  auto *sel = ph("sel", {1, 1}, ElemKind::Int64ITy);
  auto *sm = F_->createSoftMax("sm", fc, sel);
  auto *cs = F_->createCumSum("cs", sm, -1, true, false);
  save(F_->createBatchedReduceMax("max", cs, {1}));
  EXPECT_EQ(code(),
            "%fc_res = allocactivation  { Ty: float<1 x 3>}\n"
            "%fc = rowwisequantizedfullyconnected @out %fc_res, @in %in, @in "
            "%W, @in %bias, @in %scales, @in %offsets\n"
            "%sm_res = allocactivation  { Ty: float<1 x 3>}\n"
            "%sm = softmax @out %sm_res, @in %fc_res\n"
            "%cs_res = allocactivation  { Ty: float<1 x 3>}\n"
            "%cs = cumsum @out %cs_res, @in %sm_res { Dim: -1, Exclusive: 1, "
            "Reverse: 0}\n"
            "%max_res = allocactivation  { Ty: float<1>}\n"
            "%max = batchedreducemax @out %max_res, @in %cs_res { Axes: [1]}\n"
            "%save0 = copy @out %out0, @in %max_res\n"
            "%dealloc_fc_res = deallocactivation @out %fc_res\n"
            "%dealloc_sm_res = deallocactivation @out %sm_res\n"
            "%dealloc_cs_res = deallocactivation @out %cs_res\n"
            "%dealloc_max_res = deallocactivation @out %max_res\n");
}

TEST_F(IRGenKinds, ResultsBecomeDestinationsInOrder) {
  auto *data = ph("data", {6});
  auto *ranges = ph("ranges", {2, 1, 2}, ElemKind::Int32ITy);
  auto *gr = F_->createGatherRanges("gr", data, ranges, 4);
  save(gr->getOutput());
  save(gr->getLengths());
  EXPECT_EQ(code(),
            "%gr_res = allocactivation  { Ty: float<4>}\n"
            "%gr_res__1 = allocactivation  { Ty: index32<2>}\n"
            "%gr = gatherranges @out %gr_res, @out %gr_res__1, @in %data, @in "
            "%ranges\n"
            "%save1 = copy @out %out1, @in %gr_res__1\n"
            "%save0 = copy @out %out0, @in %gr_res\n"
            "%dealloc_gr_res = deallocactivation @out %gr_res\n"
            "%dealloc_gr_res__1 = deallocactivation @out %gr_res__1\n");
}

TEST_F(IRGenKinds, NarrowMembersWidenWithoutSignExtension) {
  auto *in = ph("in", {16});
  auto *window = cst("window", {4});
  auto *twiddle = cst("twiddle", {4});
  auto *bitrev = cst("bitrev", {4}, ElemKind::Int32ITy);
  auto *c2r = cst("c2r", {4});
  TypeRef outTy = M_.uniqueType(ElemKind::FloatTy, {1, 3});
  save(add(new AudioSpectrogramNode("spec", outTy, in, window, twiddle, bitrev,
                                    c2r, 4294967295u, 2, true)));
  std::string text = code();
  EXPECT_NE(text.find("{ WindowSize: 4294967295, WindowStride: 2, "
                      "MagnitudeSquared: 1}"),
            std::string::npos)
      << text;
}

TEST_F(IRGenKinds, ScratchKindsGetTheirBufferBetweenResultAndInstruction) {
  auto *in = ph("in", {1, 4, 4, 2}, ElemKind::Int8QTy);
  auto *filter = cst("filter", {2, 1, 1, 2}, ElemKind::Int8QTy);
  auto *bias = cst("bias", {2}, ElemKind::Int32QTy);
  auto *cond = ph("cond", {1}, ElemKind::BoolTy);
  TypeRef outTy = M_.uniqueType(ElemKind::Int8QTy, {1, 4, 4, 2}, 0.5f, 0);
  auto *conv = add(new HIFIConvolutionNode("conv", outTy, in, filter, bias,
                                           {1, 1}, {1, 1}, {0, 0, 0, 0}, 1,
                                           false, 4096, 3, "hifi_conv"));
  auto *pool = add(new ARMCMMaxPoolNode("pool", outTy, conv, {1, 1}, {1, 1},
                                        {0, 0, 0, 0}, 0, "arm_pool"));
  pool->setPredicate(cond);
  save(pool);
  EXPECT_EQ(
      code(),
      "%conv_res = allocactivation  { Ty: i8[S:0.5 O:0][-64.000,63.500]<1 x "
      "4 x 4 x 2>}\n"
      "%conv_scratch = allocactivation  { Ty: i8[S:0 "
      "O:0][-0.000,0.000]<4096>}\n"
      "%conv = hificonvolution @out %conv_res, @in %in, @in %filter, "
      "@in %bias, @out %conv_scratch { Kernels: [1, 1], Strides: [1, "
      "1], Pads: [0, 0, 0, 0], Group: 1, FilterPadded: 0, ScratchSize: "
      "4096, KernelKind: 3, KernelName: hifi_conv}\n"
      "%pool_res = allocactivation  { Ty: i8[S:0.5 O:0][-64.000,63.500]<1 x "
      "4 x 4 x 2>}\n"
      "%pool_scratch = allocactivation  { Ty: i8[S:0 O:0][-0.000,0.000]<1>}\n"
      "%pool = armcmmaxpool [ pred: cond ] @out %pool_res, @in "
      "%conv_res, @out %pool_scratch, @in %cond { Kernels: [1, 1], "
      "Strides: [1, 1], Pads: [0, 0, 0, 0], ScratchSize: 0, KernelName: "
      "arm_pool}\n"
      "%save0 = copy @out %out0, @in %pool_res\n"
      "%dealloc_conv_res = deallocactivation @out %conv_res\n"
      "%dealloc_conv_scratch = deallocactivation @out %conv_scratch\n"
      "%dealloc_pool_res = deallocactivation @out %pool_res\n"
      "%dealloc_pool_scratch = deallocactivation @out %pool_scratch\n");
}

struct PoolCase {
  ConvolutionLayout layout;
  std::vector<dim_t> input;
  unsigned kernel, stride, pad;
  const char *pooledType;
};

class IRGenMaxPool : public IRGenKinds,
                     public ::testing::WithParamInterface<PoolCase> {};

TEST_P(IRGenMaxPool, ArgmaxAndResultHaveThePooledShape) {
  const PoolCase &c = GetParam();
  auto *in = ph("in", c.input);
  auto *pool = F_->createMaxPool("p", in, c.kernel, c.stride, c.pad,
                                 ElemKind::Int64ITy, c.layout);
  save(pool->getResult());
  save(pool->getArgmax());
  const std::string pooled = c.pooledType;
  EXPECT_EQ(code(),
            "%p_argmax = allocactivation  { Ty: index64" + pooled + "}\n" +
                "%p_res = allocactivation  { Ty: float" + pooled + "}\n" +
                "%p = maxpoolwithargmax @out %p_res, @in %in, @out %p_argmax "
                "{ Kernels: [" +
                std::to_string(c.kernel) + ", " + std::to_string(c.kernel) +
                "], Strides: [" + std::to_string(c.stride) + ", " +
                std::to_string(c.stride) + "], Pads: [" +
                std::to_string(c.pad) + ", " + std::to_string(c.pad) + ", " +
                std::to_string(c.pad) + ", " + std::to_string(c.pad) +
                "], Layout: " + std::to_string(unsigned(c.layout)) + "}\n" +
                "%save1 = copy @out %out1, @in %p_argmax\n"
                "%save0 = copy @out %out0, @in %p_res\n"
                "%dealloc_p_argmax = deallocactivation @out %p_argmax\n"
                "%dealloc_p_res = deallocactivation @out %p_res\n");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, IRGenMaxPool,
    ::testing::Values(PoolCase{NHWC, {1, 5, 5, 3}, 2, 2, 0, "<1 x 2 x 2 x 3>"},
                      PoolCase{NCHW, {1, 3, 5, 5}, 2, 2, 0, "<1 x 3 x 2 x 2>"},
                      // Padding keeps the size.
                      PoolCase{
                          NHWC, {1, 5, 5, 3}, 3, 1, 1, "<1 x 5 x 5 x 3>"}));

TEST_F(IRGenKinds, GradientsReadTheForwardBuffersTheyNeed) {
  auto *in = ph("in", {1, 4, 4, 1});
  auto *outGrad = ph("outGrad", {1, 2, 2, 1});
  auto *pool = F_->createMaxPool("p", in, 2, 2, 0, ElemKind::Int64ITy, NHWC);
  auto *grad = add(new MaxPoolGradNode("pg", in, pool->getResult(), outGrad,
                                       pool->getArgmax(), outGrad, {2, 2},
                                       {2, 2}, {0, 0, 0, 0}, 0));
  save(grad->getGradOfInputNamedInput());
  auto *lrn =
      F_->createLocalResponseNormalization("n", in, 2, 1.0f, 0.5f, 2.0f);
  auto *lrnGrad = add(new LocalResponseNormalizationGradNode(
      "ng", in, lrn, in, 2, 1.0f, 0.5f, 2.0f));
  save(lrnGrad->getGradOfInputNamedInput());
  EXPECT_EQ(code(),
            "%p_argmax = allocactivation  { Ty: index64<1 x 2 x 2 x 1>}\n"
            "%p_res = allocactivation  { Ty: float<1 x 2 x 2 x 1>}\n"
            "%p = maxpoolwithargmax @out %p_res, @in %in, @out %p_argmax { "
            "Kernels: [2, 2], Strides: [2, 2], Pads: [0, 0, 0, 0], Layout: "
            "0}\n"
            "%pg_outG = allocactivation  { Ty: float<1 x 4 x 4 x 1>}\n"
            "%pg = maxpoolwithargmaxgrad @in %p_res, @in %in, @in %p_argmax, "
            "@in %outGrad, @out %pg_outG { Kernels: [2, 2], Strides: [2, 2], "
            "Pads: [0, 0, 0, 0], Layout: 0}\n"
            "%save0 = copy @out %out0, @in %pg_outG\n"
            "%n_scale = allocactivation  { Ty: float<1 x 4 x 4 x 1>}\n"
            "%n_res = allocactivation  { Ty: float<1 x 4 x 4 x 1>}\n"
            "%n = localresponsenormalization @out %n_res, @in %in, @out "
            "%n_scale { HalfWindowSize: 2, Alpha: 1.000000e+00, Beta: "
            "5.000000e-01, K: 2.000000e+00}\n"
            "%ng_res_grad = allocactivation  { Ty: float<1 x 4 x 4 x 1>}\n"
            "%ng = localresponsenormalizationgrad @in %n_res, @in %in, @in "
            "%n_scale, @in %in, @out %ng_res_grad { HalfWindowSize: 2, "
            "Alpha: 1.000000e+00, Beta: 5.000000e-01, K: 2.000000e+00}\n"
            "%save1 = copy @out %out1, @in %ng_res_grad\n"
            "%dealloc_p_argmax = deallocactivation @out %p_argmax\n"
            "%dealloc_p_res = deallocactivation @out %p_res\n"
            "%dealloc_pg_outG = deallocactivation @out %pg_outG\n"
            "%dealloc_n_scale = deallocactivation @out %n_scale\n"
            "%dealloc_n_res = deallocactivation @out %n_res\n"
            "%dealloc_ng_res_grad = deallocactivation @out %ng_res_grad\n");
}

TEST_F(IRGenKinds, GradientBuffersAreNamedAfterTheirRoles) {
  auto *in = ph("in", {1, 3, 3, 1});
  auto *filter = ph("filter", {1, 1, 1, 1});
  auto *bias = ph("bias", {1});
  auto *outGrad = ph("outGrad", {1, 3, 3, 1});
  auto *g = add(new ConvolutionGradNode("g", in, filter, bias, in, outGrad,
                                        {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1},
                                        NHWC, FusedActivation::NONE, {}));
  save(g->getGradOfInputNamedInput());
  save(g->getGradOfInputNamedFilter());
  save(g->getGradOfInputNamedBias());
  auto *P = ph("P", {2, 3});
  auto *labels = ph("labels", {2, 1}, ElemKind::Int64ITy);
  auto *ceGrad = ph("ceGrad", {1});
  auto *ce = F_->createCrossEntropyLoss("ce", P, labels);
  save(ce);
  auto *cg = add(new CrossEntropyLossGradNode("cg", P, labels, ce, ceGrad));
  save(cg->getGradOfInputNamedP());
  EXPECT_EQ(code(),
            "%g_input_grad = allocactivation  { Ty: float<1 x 3 x 3 x 1>}\n"
            "%g_bias_grad = allocactivation  { Ty: float<1>}\n"
            "%g_filter_grad = allocactivation  { Ty: float<1 x 1 x 1 x 1>}\n"
            "%g = convolutiongrad @in %in, @in %filter, @in %outGrad, @out "
            "%g_input_grad, @out %g_filter_grad, @out %g_bias_grad { Kernels: "
            "[1, 1], Strides: [1, 1], Pads: [0, 0, 0, 0], Group: 1, Dilation: "
            "[1, 1], Layout: NHWC, FusedActivation: NONE, "
            "FusedActivationArgs: []}\n"
            "%save2 = copy @out %out2, @in %g_bias_grad\n"
            "%save1 = copy @out %out1, @in %g_filter_grad\n"
            "%save0 = copy @out %out0, @in %g_input_grad\n"
            "%ce_res = allocactivation  { Ty: float<1>}\n"
            "%ce = crossentropyloss @in %P, @in %labels, @out %ce_res\n"
            "%save3 = copy @out %out3, @in %ce_res\n"
            "%cg_p_grad = allocactivation  { Ty: float<2 x 3>}\n"
            "%cg_labels_grad = allocactivation  { Ty: index64<2 x 1>}\n"
            "%cg = crossentropylossgrad @in %ceGrad, @in %P, @in %labels, "
            "@out %cg_p_grad, @out %cg_labels_grad\n"
            "%save4 = copy @out %out4, @in %cg_p_grad\n"
            "%dealloc_g_input_grad = deallocactivation @out %g_input_grad\n"
            "%dealloc_g_bias_grad = deallocactivation @out %g_bias_grad\n"
            "%dealloc_g_filter_grad = deallocactivation @out %g_filter_grad\n"
            "%dealloc_ce_res = deallocactivation @out %ce_res\n"
            "%dealloc_cg_p_grad = deallocactivation @out %cg_p_grad\n"
            "%dealloc_cg_labels_grad = deallocactivation @out "
            "%cg_labels_grad\n");
}

TEST_F(IRGenKinds, TheThreeDimensionalGradientTranslatesLikeTheTwoDimensional) {
  auto *in = ph("in", {1, 2, 2, 2, 1});
  auto *filter = ph("filter", {1, 1, 1, 1, 1});
  auto *bias = ph("bias", {1});
  auto *g =
      add(new Convolution3DGradNode("g", in, filter, bias, in, in, {1, 1, 1},
                                    {1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1));
  save(g->getGradOfInputNamedFilter());
  std::string text = code();
  EXPECT_EQ(text.substr(0, text.find("%save")),
            "%g_input_grad = allocactivation  { Ty: float<1 x 2 x 2 x 2 x "
            "1>}\n"
            "%g_bias_grad = allocactivation  { Ty: float<1>}\n"
            "%g_filter_grad = allocactivation  { Ty: float<1 x 1 x 1 x 1 x "
            "1>}\n"
            "%g = convolution3dgrad @in %in, @in %filter, @in %in, @out "
            "%g_input_grad, @out %g_filter_grad, @out %g_bias_grad { "
            // The printer shortens lists of more than four.
            "Kernels: [1, 1, 1], Strides: [1, 1, 1], Pads: [0, 0, 0, 0, "
            "...], Group: 1}\n");
}

TEST_F(IRGenKinds, ConcatInsertsOneRunOfEqualInputsAtATime) {
  auto *P = ph("P", {2, 3});
  auto *Q = ph("Q", {2, 3});
  Node *A = F_->createRELU("A", P);
  Node *Bn = F_->createTanh("B", Q);
  save(F_->createConcat("c", {A, A, Bn}, 0));
  save(F_->createConcat("d", {A, Bn, A}, 1));
  std::string text = code();
  auto line = [&](llvm::StringRef name) {
    const std::string key = "%" + name.str() + " = ";
    size_t at = text.find(key);
    return at == std::string::npos ? std::string()
                                   : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(line("c__1"), "%c__1 = touch @out %c");
  EXPECT_EQ(line("c_A"), "%c_A = inserttensor @inout %c, @in %A_res { "
                         "Offsets: [0, 0], Count: 2, Axis: 0}");
  EXPECT_EQ(line("c_B"), "%c_B = inserttensor @inout %c, @in %B_res { "
                         "Offsets: [4, 0], Count: 1, Axis: 0}");
  EXPECT_EQ(line("d_A"), "%d_A = inserttensor @inout %d, @in %A_res { "
                         "Offsets: [0, 0], Count: 1, Axis: 1}");
  EXPECT_EQ(line("d_B"), "%d_B = inserttensor @inout %d, @in %B_res { "
                         "Offsets: [0, 3], Count: 1, Axis: 1}");
  EXPECT_EQ(line("d_A__1"), "%d_A__1 = inserttensor @inout %d, @in %A_res { "
                            "Offsets: [0, 6], Count: 1, Axis: 1}");
}

TEST_F(IRGenKinds, ShapeKindsViewCopyExtractAndInsert) {
  auto *in = ph("in", {2, 3});
  auto *big = ph("big", {4, 3});
  auto *small = ph("small", {1, 3});
  save(F_->createReshape("r", in, {3, 2}));
  save(F_->createSlice("s", in, {1, 0}, {2, 3}));
  // Four insertions of one row cover the big tensor; three do not.
  save(F_->createInsertTensor("full", big, small, {0, 0}, 4, 0));
  save(F_->createInsertTensor("part", big, small, {1, 0}, 3, 0));
  EXPECT_EQ(code(),
            "%r_tensorview = tensorview @in %in { Ty: float<3 x 2>, Offsets: "
            "[0, 0]}\n"
            "%r_res = allocactivation  { Ty: float<3 x 2>}\n"
            "%r_copy = copy @out %r_res, @in %r_tensorview\n"
            "%save0 = copy @out %out0, @in %r_res\n"
            "%s = allocactivation  { Ty: float<1 x 3>}\n"
            "%s__1 = extracttensor @out %s, @in %in { Offsets: [1, 0]}\n"
            "%save1 = copy @out %out1, @in %s\n"
            "%full = allocactivation  { Ty: float<4 x 3>}\n"
            "%full_init = touch @out %full\n"
            "%full__1 = inserttensor @inout %full, @in %small { Offsets: [0, "
            "0], Count: 4, Axis: 0}\n"
            "%save2 = copy @out %out2, @in %full\n"
            "%part = allocactivation  { Ty: float<4 x 3>}\n"
            "%part_copy = copy @out %part, @in %big\n"
            "%part__1 = inserttensor @inout %part, @in %small { Offsets: [1, "
            "0], Count: 3, Axis: 0}\n"
            "%save3 = copy @out %out3, @in %part\n"
            "%dealloc_r_res = deallocactivation @out %r_res\n"
            "%dealloc_s = deallocactivation @out %s\n"
            "%dealloc_full = deallocactivation @out %full\n"
            "%dealloc_part = deallocactivation @out %part\n");
}

TEST_F(IRGenKinds, ScatterWritesIntoACopyOfItsData) {
  auto *data = ph("data", {4, 2});
  auto *indices = ph("indices", {1, 1}, ElemKind::Int64ITy);
  auto *slices = ph("slices", {1, 2});
  save(F_->createScatterData("sc", data, indices, slices, true));
  EXPECT_EQ(code(),
            "%sc = allocactivation  { Ty: float<4 x 2>}\n"
            "%sc_copy = copy @out %sc, @in %data\n"
            "%sc__1 = scatterdata @inout %sc, @in %indices, @in %slices { "
            "Cumulative: 1}\n"
            "%save0 = copy @out %out0, @in %sc\n"
            "%dealloc_sc = deallocactivation @out %sc\n");
}

TEST_F(IRGenKinds, TopKSizesItsBuffersFromTheInputAndK) {
  auto *in = ph("in", {2, 5});
  auto *topk = F_->createTopK("t", in, 3, ElemKind::Int32ITy);
  save(topk->getValues());
  save(topk->getIndices());
  std::string text = code();
  EXPECT_EQ(
      text.substr(0, text.find("%save")),
      "%t_values = allocactivation  { Ty: float<2 x 3>}\n"
      "%t_indices = allocactivation  { Ty: index32<2 x 3>}\n"
      // Values and indices of one row of 5.
      "%t_scratch = allocactivation  { Ty: i8[S:0 O:0][-0.000,0.000]<40>}\n"
      "%t = topk @out %t_values, @out %t_indices, @in %in, @out "
      "%t_scratch { K: 3}\n");
}

TEST_F(IRGenKinds, KindsWithoutResultsReadTheirInputs) {
  auto *data = ph("trace", {4, 1}, ElemKind::Int64ITy);
  F_->createTraceEvent("begin", "B", data, 2);
  auto *in = ph("in", {3});
  auto *hist = ph("hist", {10});
  auto *info = ph("info", {2});
  add(new QuantizationProfileNode("qp", in, hist, info, "x", 0));
  EXPECT_EQ(code(), "%f_begin_instrumentation = traceevent @inout %trace { "
                    "Index: 2}\n"
                    "%qp = quantizationprofile @in %in, @inout %hist, @inout "
                    "%info\n");
}

TEST_F(IRGenKinds, ListInputsAreAppendedInOrder) {
  auto *x = ph("x", {2, 4});
  auto *y = ph("y", {2, 4});
  save(F_->createBatchedPairwiseDotProduct("dot", {x, y, x}));
  TypeRef outTy = M_.uniqueType(ElemKind::FloatTy, {3});
  save(F_->createExternalFunctionCall("call", outTy, {y, y}, "fn", "impl",
                                      "kind"));
  auto *r0 = ph("r0", {2, 5});
  auto *r1 = ph("r1", {2, 5});
  auto *p0 = ph("p0", {2});
  TypeRef roisTy = M_.uniqueType(ElemKind::FloatTy, {4, 5});
  save(
      add(new CollectRpnProposalsNode("rpn", roisTy, {r0, r1}, {p0}, 3, 2, 4)));
  std::string text = code();
  for (const char *line :
       {"%dot = batchedpairwisedotproduct @out %dot_res, @in %x, @in %y, @in "
        "%x { NumInputs: 3, VectorSize: 4}\n",
        "%call = externalfunctioncall @out %call_res, @in %y, @in %y { "
        "FunctionName: fn, FunctionImpl: impl, FunctionKind: kind}\n",
        "%rpn = collectrpnproposals @out %rpn_res, @in %r0, @in %r1, @in %p0 "
        "{ RpnMaxLevel: 3, RpnMinLevel: 2, RpnPostNmsTopN: 4}\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST_F(IRGenKinds, GradientsOfListKindsGetANumberedBufferPerResult) {
  auto *outGrad = ph("og", {2, 3});
  std::vector<NodeValue> inputs;
  for (int i = 0; i < 11; ++i) {
    inputs.push_back(ph("x" + std::to_string(i), {2, 4}));
  }
  auto *g = add(new BatchedPairwiseDotProductGradNode("g", outGrad, inputs));
  for (NodeValue in : inputs) {
    g->addResult(in.getType());
  }
  for (unsigned i = 0; i < g->getNumResults(); ++i) {
    save(g->getNthResult(i));
  }
  code();
  const Instruction *I = nullptr;
  std::vector<std::string> buffers;
  for (const Instruction &J : IR_->getInstrs()) {
    if (J.getName() == "g") {
      I = &J;
    } else if (!I && llvm::isa<AllocActivationInst>(&J)) {
      buffers.push_back(J.getName().str());
    }
  }
  ASSERT_TRUE(I);
  EXPECT_EQ(buffers.front(), "g_res_0");
  EXPECT_EQ(buffers.back(), "g_res_10");
  // The output gradient, one result per input, then the inputs.
  ASSERT_EQ(I->getNumOperands(), 1u + 11u + 11u);
  EXPECT_EQ(I->getOperand(0).second, OperandKind::In);
  EXPECT_EQ(I->getOperand(1).first->getName(), "g_res_0");
  EXPECT_EQ(I->getOperand(1).second, OperandKind::Out);
  EXPECT_EQ(I->getOperand(12).first->getName(), "x0");
  EXPECT_EQ(I->getOperand(12).second, OperandKind::In);
  EXPECT_EQ(llvm::cast<BatchedPairwiseDotProductGradInst>(I)->getNumInputs(),
            11u);
}

TEST_F(IRGenKinds, SparseGradientsLeaveIndicesAndLengthsWithoutBuffers) {
  auto *data = ph("data", {5, 2});
  auto *weights = ph("w", {4});
  auto *indices = ph("idx", {4}, ElemKind::Int64ITy);
  auto *lengths = ph("len", {2}, ElemKind::Int32ITy);
  auto *og = ph("og", {2, 2});
  auto *g = add(new SparseLengthsWeightedSumGradNode(
      "g", data, weights, indices, lengths, og, og, LengthsMode::Variable,
      1.5f));
  save(g->getGradOfInputNamedData());
  save(g->getGradOfInputNamedWeights());
  std::string text = code();
  EXPECT_EQ(text.substr(0, text.find("%save")),
            "%g_dataG = allocactivation  { Ty: float<5 x 2>}\n"
            "%g_weightsG = allocactivation  { Ty: float<4>}\n"
            "%g = sparselengthsweightedsumgrad @in %data, @in %w, @in %idx, "
            "@in %len, @in %og, @out %g_dataG, @out %g_weightsG { "
            "LengthsMode: Variable, AvgLength: 1.500000e+00}\n");
}

/// The node kinds IR generation leaves to lowering or to a backend.
TEST(IRGenCoverage, ExactlyTheLoweredKindsHaveNoTranslation) {
  const std::set<std::string> untranslated = {
      "Pad",
      "Gemm",
      "FullyConnectedGrad",
      "BatchNormalizationGrad",
      "InstanceNormalization",
      "MeanVarNormalization",
      "BatchBoxCox",
      "VectorNorm",
      "LogSoftMaxGrad",
      "Regression",
      "RegressionGrad",
      "SigmoidCrossEntropyWithLogits",
      "AddGrad",
      "MulGrad",
      "SubGrad",
      "DivGrad",
      "FloorDiv",
      "Logit",
      "BatchedMul",
      "BatchedReduceSumSquare",
      "BatchedReduceMean",
      "ChannelShuffle",
      "ReplaceNaN",
      "ReluGrad",
      "Gelu",
      "PRelu",
      "SigmoidGrad",
      "Swish",
      "TanhGrad",
      "Tile",
      "Broadcast",
      "SGD",
      "LSTMUnit",
  };
  std::set<std::string> found;
  for (int k = int(Kinded::FirstStorageKind);
       k <= int(Kinded::LastGraphNodeKind); ++k) {
    auto kind = Kinded::Kind(k);
    if (kind == Kinded::Kind::StorageKind) {
      continue;
    }
    if (!hasTranslation(kind)) {
      found.insert(Kinded::getKindName(kind));
    }
  }
  EXPECT_EQ(found, untranslated);
}

} // namespace

namespace {

struct LoweredCase {
  const char *kind;
  /// Builds a function that holds a node of the kind.
  std::function<void(Module &, Function *)> build;
};

class IRGenAfterLowering : public ::testing::TestWithParam<LoweredCase> {};

/// What lowering leaves of a kind without a translation translates.
TEST_P(IRGenAfterLowering, EveryRemainingKindTranslates) {
  Module M;
  Function *F = M.createFunction("f");
  GetParam().build(M, F);
  ASSERT_TRUE(F->verify());
  bool present = false;
  for (const Node &N : F->getNodes()) {
    present |= std::string(N.getKindName()) == GetParam().kind;
  }
  ASSERT_TRUE(present) << "the graph holds no " << GetParam().kind;

  IRTestBackend B;
  CompilationContext cctx;
  lower(F, cctx, &B);
  for (const Node &N : F->getNodes()) {
    EXPECT_TRUE(hasTranslation(N.getKind())) << N.getKindName();
  }
  IRFunction IR(F);
  generateIR(IR, B);
  EXPECT_FALSE(ERR_TO_BOOL(IR.verifyOrError()));
}

Placeholder *input(Module &M, llvm::StringRef name, std::vector<dim_t> dims,
                   bool trainable = false) {
  return M.createPlaceholder(ElemKind::FloatTy, dims, name, trainable);
}

void saveAll(Function *F, NodeValue V) { F->createSave("out", V); }

/// A small training graph in \p F: the gradients of its kinds and the
/// updates of its weights.
void buildTrainingGraph(Module &M, Function *F) {
  auto *x = input(M, "x", {2, 3});
  auto *w = input(M, "w", {3, 4}, true);
  auto *b = input(M, "b", {4}, true);
  auto *e = input(M, "e", {2, 4});
  Function *net = M.createFunction("net");
  Node *fc = net->createFullyConnected("fc", x, w, b);
  Node *act = net->createSigmoid(
      "sig", net->createTanh("tanh", net->createRELU("relu", fc)));
  Node *arith = net->createDiv(
      "div", net->createSub("sub", net->createMul("mul", act, act), act),
      net->createAdd("add", act, e));
  net->createSave("loss", net->createRegression("reg", arith, e));
  TrainingConfig config;
  config.learningRate = 0.1f;
  differentiate(net, config, "train")->clone(F);
}

/// A training graph of a batch normalization.
void buildNormalizationTraining(Module &M, Function *F) {
  auto *x = input(M, "x", {1, 3, 3, 2});
  Function *net = M.createFunction("net");
  Node *bn = net->createBatchNormalization(
      "bn", x->getType(0), x, input(M, "beta", {2}, true),
      input(M, "gamma", {2}, true), input(M, "mean", {2}), input(M, "var", {2}),
      3, 1e-5f, 0.9f);
  net->createSave(
      "loss", net->createRegression("reg", bn, input(M, "e", {1, 3, 3, 2})));
  TrainingConfig config;
  config.learningRate = 0.1f;
  differentiate(net, config, "train")->clone(F);
}

const LoweredCase loweredCases[] = {
    {"Pad",
     [](Module &M, Function *F) {
       auto *in = input(M, "in", {1, 2, 2, 1});
       saveAll(F, F->createPad("pad", in,
                               M.uniqueType(ElemKind::FloatTy, {1, 4, 4, 1}), 0,
                               {0, 1, 1, 0, 0, 1, 1, 0}, 0.0f));
     }},
    {"Gemm",
     [](Module &M, Function *F) {
       saveAll(F, F->createGemm("gemm", input(M, "a", {2, 3}),
                                input(M, "b", {3, 4}), input(M, "c", {4}), 1.0f,
                                1.0f, false, false));
     }},
    {"InstanceNormalization",
     [](Module &M, Function *F) {
       saveAll(F, F->createInstanceNormalization(
                      "in", input(M, "x", {1, 2, 3, 3}), input(M, "b", {2}),
                      input(M, "s", {2}), 1, 1e-5f));
     }},
    {"BatchBoxCox",
     [](Module &M, Function *F) {
       saveAll(F, F->createBatchBoxCox("bc", input(M, "d", {2, 3}),
                                       input(M, "l1", {3}), input(M, "l2", {3}),
                                       1e-6f));
     }},
    {"VectorNorm",
     [](Module &M, Function *F) {
       saveAll(F, F->createVectorNorm("n", input(M, "x", {2, 3}), 0, 2));
     }},
    {"Regression",
     [](Module &M, Function *F) {
       saveAll(F, F->createRegression("r", input(M, "x", {2, 3}),
                                      input(M, "e", {2, 3})));
     }},
    {"SigmoidCrossEntropyWithLogits",
     [](Module &M, Function *F) {
       saveAll(F, F->createSigmoidCrossEntropyWithLogits(
                      "s", input(M, "x", {2, 3}), input(M, "t", {2, 3})));
     }},
    {"FloorDiv",
     [](Module &M, Function *F) {
       saveAll(F, F->createFloorDiv("fd", input(M, "a", {4}),
                                    input(M, "b", {4}), false));
     }},
    {"Logit",
     [](Module &M, Function *F) {
       saveAll(F, F->createLogit("l", input(M, "x", {4}), 1e-6f));
     }},
    {"BatchedMul",
     [](Module &M, Function *F) {
       saveAll(F, F->createBatchedMul("bm", input(M, "b", {2, 3}),
                                      input(M, "s", {3})));
     }},
    {"BatchedReduceSumSquare",
     [](Module &M, Function *F) {
       saveAll(
           F, F->createBatchedReduceSumSquare("r", input(M, "x", {2, 3}), {0}));
     }},
    {"BatchedReduceMean",
     [](Module &M, Function *F) {
       saveAll(F, F->createBatchedReduceMean("r", input(M, "x", {2, 3}), {1}));
     }},
    {"ChannelShuffle",
     [](Module &M, Function *F) {
       saveAll(F,
               F->createChannelShuffle("c", input(M, "x", {1, 2, 2, 4}), 2, 3));
     }},
    {"ReplaceNaN",
     [](Module &M, Function *F) {
       saveAll(F, F->createReplaceNaN("r", input(M, "x", {4}), 0.0f));
     }},
    {"Gelu",
     [](Module &M, Function *F) {
       saveAll(F, F->createGelu("g", input(M, "x", {4})));
     }},
    {"PRelu",
     [](Module &M, Function *F) {
       saveAll(F, F->createPRELU("p", input(M, "x", {4}), input(M, "s", {4})));
     }},
    {"Swish",
     [](Module &M, Function *F) {
       saveAll(F, F->createSwish("s", input(M, "x", {4})));
     }},
    {"Tile",
     [](Module &M, Function *F) {
       saveAll(F, F->createTile("t", input(M, "x", {2, 3}), 3, 0));
     }},
    {"Broadcast",
     [](Module &M, Function *F) {
       saveAll(F, F->createBroadcast("b", input(M, "x", {3}), {2, 3}, 1));
     }},
    {"LSTMUnit",
     [](Module &M, Function *F) {
       auto *unit = F->createLSTMUnit("u", input(M, "x", {2, 16}),
                                      input(M, "c", {2, 4}));
       F->createSave("h", unit->getNthResult(0));
       F->createSave("c", unit->getNthResult(1));
     }},
    {"AddGrad", buildTrainingGraph},
    {"MulGrad", buildTrainingGraph},
    {"SubGrad", buildTrainingGraph},
    {"DivGrad", buildTrainingGraph},
    {"ReluGrad", buildTrainingGraph},
    {"SigmoidGrad", buildTrainingGraph},
    {"TanhGrad", buildTrainingGraph},
    {"FullyConnectedGrad", buildTrainingGraph},
    {"RegressionGrad", buildTrainingGraph},
    {"SGD", buildTrainingGraph},
    {"Convolution3DGrad",
     [](Module &M, Function *F) {
       auto *x = input(M, "x", {1, 3, 3, 3, 2});
       auto *filter = input(M, "filter", {2, 1, 1, 1, 2});
       auto *bias = input(M, "bias", {2});
       Node *conv = F->createConv3D(
           "conv", x, filter, bias,
           M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3, 2}), 1, 1, 0, 1);
       auto *g = F->addNode(new Convolution3DGradNode(
           "g", x, filter, bias, conv, input(M, "og", {1, 3, 3, 3, 2}),
           {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1));
       F->createSave("dx", g->getNthResult(0));
       F->createSave("dw", g->getNthResult(1));
       F->createSave("db", g->getNthResult(2));
     }},
    {"BatchNormalizationGrad", buildNormalizationTraining},
    {"MeanVarNormalization",
     [](Module &M, Function *F) {
       auto *in = input(M, "x", {1, 2, 2, 3});
       auto *mv = F->addNode(new MeanVarNormalizationNode(
           "mv", in, input(M, "mean", {3}), input(M, "var", {3}), 3, 0.9f));
       F->createSave("mean_out", mv->getNthResult(0));
       F->createSave("var_out", mv->getNthResult(1));
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, IRGenAfterLowering,
                         ::testing::ValuesIn(loweredCases),
                         [](const auto &info) { return info.param.kind; });

} // namespace
