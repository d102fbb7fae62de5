/*
 * Checks the backend-specific graph nodes: kernel names, the order of inputs and members, the
 * printed form, hashing and comparison, and the rules they verify. Most of the rule tests share
 * one path: a table row becomes a node in the fixture's function, the node is verified while
 * stderr is captured, and the printed text is compared with what the row expects. Where the whole
 * text is compared, the expectation is rebuilt from the node's own description, so the node must
 * not change between verifying and comparing. Rows that share a function take numbered names.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/HiFiKernels.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

/// Runs a node's rules through Node::verify and captures what they print.
std::pair<bool, std::string> verifyCapturing(const Node *N) {
  // The capture has to start before verify prints, and the stream is flushed before the text is
  // read, so that nothing is left over for the next capture. Only one stderr capture can be active
  // at a time, so calls to this helper cannot be nested.
  testing::internal::CaptureStderr();
  bool ok = N->verify();
  llvm::errs().flush();
  return {ok, testing::internal::GetCapturedStderr()};
}

/// What a failed comparison of a node's rule prints: the node's whole
/// description, then the message and both values.
std::string reportOf(const Node *N, const std::string &msg,
                     const std::string &lhs, const std::string &rhs) {
  // The description already ends in a newline, so the extra one leaves a blank line before the
  // message. The text fits Equal comparisons only; a check that uses another comparison needs its
  // own text, as in BlockedConvolutionChecksItsOutputShape.
  return N->getDebugDesc() + "\n" + msg +
         "\nFor comparison `LHS Equal RHS` with:\nLHS: " + lhs +
         "\nRHS: " + rhs + "\n";
}

// ---------------------------------------------------------------------------
// The HiFi kernel names.

TEST(HiFiKernels, NamesFollowTheKernelTable) {
  // The kinds are written as plain numbers, not enumerators, so that inserting or reordering an
  // enumerator shows up here as a wrong name.
  const struct {
    unsigned kind;
    const char *name;
  } table[] = {
      {0, ""},
      {1, "xa_nn_conv2d_std_8x8"},
      {2, "xa_nn_conv2d_std_8x16"},
      {3, "xa_nn_conv2d_std_16x16"},
      {4, "xa_nn_conv2d_std_f32"},
      {5, "xa_nn_conv2d_std_asym8uxasym8u"},
      {6, "xa_nn_conv2d_std_per_chan_sym8sxasym8s"},
      {7, "xa_nn_conv2d_depthwise_8x8"},
      {8, "xa_nn_conv2d_depthwise_8x16"},
      {9, "xa_nn_conv2d_depthwise_16x16"},
      {10, "xa_nn_conv2d_depthwise_f32"},
      {11, "xa_nn_conv2d_depthwise_asym8uxasym8u"},
      {12, "xa_nn_conv2d_depthwise_per_chan_sym8sxasym8s"},
      {13, "xa_nn_conv2d_pointwise_8x8"},
      {14, "xa_nn_conv2d_pointwise_8x16"},
      {15, "xa_nn_conv2d_pointwise_16x16"},
      {16, "xa_nn_conv2d_pointwise_f32"},
      {17, "xa_nn_conv2d_pointwise_asym8uxasym8u"},
      {18, "xa_nn_conv2d_pointwise_per_chan_sym8sxasym8s"},
      {19, "xa_nn_fully_connected_8x8_8"},
      {20, "xa_nn_fully_connected_8x16_16"},
      {21, "xa_nn_fully_connected_16x16_16"},
      {22, "xa_nn_fully_connected_f32"},
      {23, "xa_nn_fully_connected_asym8uxasym8u_asym8u"},
      {24, "xa_nn_fully_connected_sym8sxasym8s_asym8s"},
      {25, "xa_nn_maxpool_8"},
      {26, "xa_nn_maxpool_16"},
      {27, "xa_nn_maxpool_f32"},
      {28, "xa_nn_maxpool_asym8u"},
      {29, "xa_nn_avgpool_8"},
      {30, "xa_nn_avgpool_16"},
      {31, "xa_nn_avgpool_f32"},
      {32, "xa_nn_avgpool_asym8u"},
      {33, "xa_nn_vec_softmax_32_32"},
      {34, "xa_nn_vec_softmax_f32_f32"},
      {35, "xa_nn_vec_sigmoid_32_32"},
      {36, "xa_nn_vec_sigmoid_f32_f32"},
      {37, "xa_nn_vec_tanh_32_32"},
      {38, "xa_nn_vec_tanh_f32_f32"},
      {39, "xa_nn_vec_relu_std_32_32"},
      {40, "xa_nn_vec_relu_std_f32_f32"},
      {41, "xa_nn_vec_relu_std_16_16"},
      {42, "xa_nn_vec_relu_std_8_8"},
      {43, "xa_nn_vec_relu_8_8"},
      {44, "xa_nn_vec_relu_16_16"},
      {45, "xa_nn_vec_relu_32_32"},
      {46, "xa_nn_vec_relu_f32_f32"},
      {47, "xa_nn_vec_relu1_32_32"},
      {48, "xa_nn_vec_relu1_f32_f32"},
      {49, "xa_nn_vec_relu6_32_32"},
      {50, "xa_nn_vec_relu6_f32_f32"},
      {51, "xa_nn_vec_activation_min_max_8_8"},
      {52, "xa_nn_vec_activation_min_max_16_16"},
      {53, "xa_nn_vec_activation_min_max_f32_f32"},
      {54, "xa_nn_elm_add_f32xf32_f32"},
      {55, "xa_nn_elm_mul_f32xf32_f32"},
      {56, "xa_nn_elm_sub_f32xf32_f32"},
      {57, "xa_nn_elm_div_f32xf32_f32"},
      {58, "resizenearest_f32"},
      {59, "resizenearest_8"},
  };
  // Kinds run from 0 to 59, with 0 for no kernel, which makes 60 rows. A new kernel has to change
  // the table, this count and numKernelKinds together.
  ASSERT_EQ(sizeof(table) / sizeof(table[0]), 60u);
  EXPECT_EQ(hifi::numKernelKinds, 60u);
  // The names are compared by content, not by pointer, and a mismatch reports its kind without
  // stopping the remaining rows.
  for (const auto &entry : table) {
    EXPECT_STREQ(hifi::getKernelName(hifi::KernelKind(entry.kind)), entry.name)
        << "kernel kind " << entry.kind;
  }
  // The enumerators carry the kernels' names and values.
  EXPECT_EQ(unsigned(hifi::KernelKind::None), 0u);
  // Samples from the middle and the end of the enumeration: a shift anywhere before one of them
  // changes its value.
  EXPECT_EQ(unsigned(hifi::KernelKind::xa_nn_maxpool_asym8u), 28u);
  EXPECT_EQ(unsigned(hifi::KernelKind::xa_nn_elm_div_f32xf32_f32), 57u);
  EXPECT_EQ(unsigned(hifi::KernelKind::resizenearest_8), 59u);
}

TEST(HiFiKernelsDeathTest, UnknownKernelKindIsFatal) {
  // 60 is the first value past the last kernel, 59. The call runs in a child process, so the fatal
  // error ends that process and not the test run, and the text is matched against the child's
  // stderr.
  EXPECT_DEATH(hifi::getKernelName(hifi::KernelKind(60)),
               "Unknown HiFi kernel kind 60");
}

// ---------------------------------------------------------------------------
// The catalogue entries of the backend kinds.

class BackendNodesTest : public ::testing::Test {
protected:
  // M has to stay above F: members are initialised in the order of their declaration, and F is
  // created from M. Each test gets a fresh fixture and so starts with an empty function.
  Module M;
  Function *F = M.createFunction("main");

  TypeRef ty(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
    return M.uniqueType(kind, dims);
  }
  // Takes no scale or offset, so a test that needs a quantized input creates the placeholder on M
  // directly, as MaxSplatNeedsTheTypeOfItsInput does.
  Placeholder *input(llvm::ArrayRef<dim_t> dims, llvm::StringRef name = "in",
                     ElemKind kind = ElemKind::FloatTy) {
    return M.createPlaceholder(kind, dims, name, false);
  }
};

/// The labels of a description's lines, the kind name line left out.
std::vector<std::string> labelsOf(const std::string &desc) {
  std::vector<std::string> labels;
  std::istringstream lines(desc);
  std::string line;
  // The first read takes the kind name and drops it; the loop then overwrites the same string with
  // each member line.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    // Cuts at the first separator, so "Kernels : [3, 3]" gives "Kernels". A line without a
    // separator is kept whole, because find then returns npos.
    labels.push_back(line.substr(0, line.find(" : ")));
  }
  return labels;
}

// Splits on whitespace, so an empty string gives an empty list; that is how the table below writes
// a kind without members, such as ARMCMAdd. Names that continue in a second string literal need
// the space at the end of the first, or two of them would join into one.
std::vector<std::string> words(const char *text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    out.push_back(w);
  }
  return out;
}

TEST_F(BackendNodesTest, KindsHaveTheirInputsAndMembersInOrder) {
  const struct {
    const char *name;
    const char *inputs;
    const char *members;
  } kinds[] = {
      {"CPUMaxSplat", "Input", "SplatValue"},
      {"CPUConvDKKC8", "Input Filter Bias",
       "Kernels Strides Pads Group FusedActivation FusedActivationArgs"},
      {"CPUQConv", "Input Filter Bias",
       "Kernels Strides Pads Group Dilation FusedActivation "
       "FusedActivationArgs FilterScales FilterOffsets BiasScales "
       "BiasOffsets"},
      {"CPUQConvLookup", "Input Filter Bias Mapping",
       "Kernels Strides Pads Group Dilation FusedActivation "
       "FusedActivationArgs FilterScales FilterOffsets BiasScales "
       "BiasOffsets"},
      {"ARMCMConvolution", "Input Filter Bias",
       "Kernels Strides Dilations Pads Group ScratchSize KernelName "
       "ActivationMin ActivationMax"},
      {"ARMCMCWQConvolution", "Input Filter Bias",
       "FilterScales Kernels Strides Dilations Pads Group ScratchSize "
       "KernelName"},
      {"ARMCMFullyConnected", "Input Weights Bias",
       "ActivationMin ActivationMax"},
      {"ARMCMMaxPool", "Input", "Kernels Strides Pads ScratchSize KernelName"},
      {"ARMCMAdd", "LHS RHS", ""},
      {"ARMCMSub", "LHS RHS", ""},
      {"CMSISRelu", "Input", "KernelKind KernelName"},
      {"CMSISClip", "Input", "Min Max KernelKind KernelName"},
      {"CMSISRescale", "Input", "KernelKind KernelName"},
      {"HIFIConvolution", "Input Filter Bias",
       "Kernels Strides Pads Group FilterPadded ScratchSize KernelKind "
       "KernelName"},
      {"HIFICWQConvolution", "Input Filter Bias",
       "FilterScales Kernels Strides Pads Group FilterPadded ScratchSize "
       "KernelKind KernelName"},
      {"HIFIFullyConnected", "Input Weights Bias",
       "WeightsTransposed ScratchSize KernelKind KernelName"},
      {"HIFIMaxPool", "Input",
       "Kernels Strides Pads ScratchSize KernelKind KernelName"},
      {"HIFIAvgPool", "Input",
       "Kernels Strides Pads ScratchSize KernelKind KernelName"},
      {"HIFISigmoid", "Input", "KernelKind KernelName"},
      {"HIFITanh", "Input", "KernelKind KernelName"},
      {"HIFIRelu", "Input", "KernelKind KernelName"},
      {"HIFIClip", "Input", "Min Max KernelKind KernelName"},
      {"HIFISoftMax", "Input", "KernelKind KernelName"},
      {"HIFIAdd", "LHS RHS", "KernelKind KernelName"},
      {"HIFIMul", "LHS RHS", "KernelKind KernelName"},
      {"HIFISub", "LHS RHS", "KernelKind KernelName"},
      {"HIFIDiv", "LHS RHS", "KernelKind KernelName"},
      {"HIFIInt8toUInt8", "Input", ""},
      {"HIFIUInt8toInt8", "Input", ""},
      {"HIFIResizeNearest", "Input", "Scale"},
  };
  // Rows are matched to kinds by position alone, so the row count is pinned before any row is
  // used.
  ASSERT_EQ(sizeof(kinds) / sizeof(kinds[0]), 30u);
  TypeRef t = ty(ElemKind::FloatTy, {2, 2});
  Placeholder *a = input({2, 2}, "a");
  Placeholder *b = input({2, 2}, "b");
  unsigned first = unsigned(Kinded::Kind::CPUMaxSplatNodeKind);
  // Row i describes kind 362 + i: CPUMaxSplat is 362, CPUConvDKKC8 is 363, and so on. The table
  // order must therefore follow the enumeration, and a kind inserted ahead of this family moves
  // the start and fails here first.
  ASSERT_EQ(first, 362u);
  for (unsigned i = 0; i < 29; ++i) {
    auto kind = Kinded::Kind(first + i);
    SCOPED_TRACE(kinds[i].name);
    // Stops at the first wrong name, since from there on each row would be compared with a node of
    // some other kind.
    ASSERT_STREQ(Kinded::getKindName(kind), kinds[i].name);
    // The sample's shapes need not suit the kind, because this test reads names and labels and
    // never verifies the node.
    Node *N = F->addNode(makeSampleNode(kind, "n", t, a, b));
    std::vector<std::string> inputs = words(kinds[i].inputs);
    // The counts must agree before the loop, which indexes both lists with the same j.
    ASSERT_EQ(N->getNumInputs(), inputs.size());
    for (unsigned j = 0; j < inputs.size(); ++j) {
      EXPECT_EQ(N->getInputName(j), inputs[j]);
    }
    ASSERT_EQ(N->getNumResults(), 1u);
    EXPECT_EQ(N->getOutputName(0), "Result");
    // A description lists the name, then the inputs, the members, the user count and the result.
    // For CPUMaxSplat the expected labels are Name, Input, SplatValue, Users, Result. The whole
    // list is compared, so a missing, extra or swapped label fails.
    std::vector<std::string> expected = {"Name"};
    expected.insert(expected.end(), inputs.begin(), inputs.end());
    for (const std::string &m : words(kinds[i].members)) {
      expected.push_back(m);
    }
    expected.push_back("Users");
    expected.push_back("Result");
    EXPECT_EQ(labelsOf(N->getDebugDesc()), expected);
  }
}

TEST_F(BackendNodesTest, CortexMConvolutionPrintsFiniteActivationBounds) {
  Placeholder *in = input({1, 8, 8, 4});
  Constant *filter = M.createConstant(ElemKind::FloatTy, {2, 3, 3, 4}, "flt");
  Constant *bias = M.createConstant(ElemKind::FloatTy, {2}, "bias");
  // The shapes agree: a 3x3 kernel with stride 1 and one pad on each side keeps the size, (8 + 1 +
  // 1 - 3) / 1 + 1 = 8, and the two filters give two output channels. The bounds are the largest
  // finite floats, so they clamp no finite value.
  auto *N = F->addNode(new ARMCMConvolutionNode(
      "conv", ty(ElemKind::FloatTy, {1, 8, 8, 2}), in, filter, bias, {3, 3},
      {1, 1}, {1, 1}, {1, 1, 1, 1}, 1, 288, "arm_cm_conv2d_std_f", -FLT_MAX,
      FLT_MAX));
  // Compares the complete text, which fixes the number format too: FLT_MAX is printed with six
  // decimals, as 3.402823e+38.
  EXPECT_EQ(N->getDebugDesc(), "ARMCMConvolution\n"
                               "Name : conv\n"
                               "Input : float<1 x 8 x 8 x 4>\n"
                               "Filter : float<2 x 3 x 3 x 4>\n"
                               "Bias : float<2>\n"
                               "Kernels : [3, 3]\n"
                               "Strides : [1, 1]\n"
                               "Dilations : [1, 1]\n"
                               "Pads : [1, 1, 1, 1]\n"
                               "Group : 1\n"
                               "ScratchSize : 288\n"
                               "KernelName : arm_cm_conv2d_std_f\n"
                               "ActivationMin : -3.402823e+38\n"
                               "ActivationMax : 3.402823e+38\n"
                               "Users : 0\n"
                               "Result : float<1 x 8 x 8 x 2>\n");
  // Folding an activation narrows the bounds in place; a clone keeps them.
  N->setActivationMin(0.0f);
  // The clone is not added to F, so the test has to destroy it itself once the comparisons are
  // done.
  Node *copy = N->clone();
  EXPECT_EQ(llvm::cast<ARMCMConvolutionNode>(copy)->getActivationMin(), 0.0f);
  EXPECT_TRUE(copy->isEqual(*N));
  Node::destroyNode(copy);
}

TEST_F(BackendNodesTest, KindsOfOneFamilyHashAlikeButDiffer) {
  Placeholder *l = input({4}, "l");
  Placeholder *r = input({4}, "r");
  TypeRef t = ty(ElemKind::FloatTy, {4});
  // Both nodes get the same type, operands, kernel kind and kernel name, which leaves only the
  // class and the node's name to tell them apart. Neither enters the hash, so equal hashes alone
  // don't make two nodes interchangeable; isEqual has to decide.
  auto *add = F->addNode(new HIFIAddNode("add", t, l, r, 54, "k"));
  auto *mul = F->addNode(new HIFIMulNode("mul", t, l, r, 54, "k"));
  EXPECT_EQ(add->getHash(), mul->getHash());
  // Going through Node allows nodes of two different classes to be compared.
  EXPECT_FALSE(static_cast<Node *>(add)->isEqual(*mul));
  // Here the class and the kernel kind, 40, are the same and the kernel name differs, which is
  // enough to make the nodes unequal. The node names r1 and r2 play no part:
  // MaxSplatNeedsTheTypeOfItsInput finds p and n equal.
  auto *relu1 = F->addNode(new HIFIReluNode("r1", t, l, 40, "a"));
  auto *relu2 = F->addNode(new HIFIReluNode("r2", t, l, 40, "b"));
  EXPECT_FALSE(relu1->isEqual(*relu2));
}

// ---------------------------------------------------------------------------
// Verify rules.

TEST_F(BackendNodesTest, KernelKindsWithoutRulesVerifyWhateverTheyHold) {
  // Inputs of unrelated shapes and kinds: these kinds have no rules.
  TypeRef t = ty(ElemKind::FloatTy, {7});
  Placeholder *a = input({2, 3}, "a");
  Placeholder *b = input({5}, "b", ElemKind::Int32ITy);
  // The range starts at the first ARMCM kind and stops before HIFIResizeNearest, which has rules
  // of its own. A kind added between the two is covered without a change here, and if it has rules
  // that these inputs break, it fails.
  for (unsigned k = unsigned(Kinded::Kind::ARMCMConvolutionNodeKind);
       k < unsigned(Kinded::Kind::HIFIResizeNearestNodeKind); ++k) {
    auto kind = Kinded::Kind(k);
    SCOPED_TRACE(Kinded::getKindName(kind));
    Node *N = F->addNode(makeSampleNode(kind, "n", t, a, b));
    // Success alone is not enough: the node must also print nothing.
    auto [ok, text] = verifyCapturing(N);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "");
  }
  // Empty lists and mismatched kernel members are accepted as well.
  Placeholder *in = input({1, 4, 4, 2}, "pin");
  // Kernels, strides and pads are all empty and the kernel kind is 0 with an empty name, though
  // the pool claims to shrink 4x4 to 1x1.
  auto *pool = F->addNode(new HIFIMaxPoolNode(
      "pool", ty(ElemKind::FloatTy, {1, 1, 1, 2}), in, {}, {}, {}, 0, 0, ""));
  EXPECT_TRUE(pool->verify());
  // The members contradict each other on purpose: kind 22 is xa_nn_fully_connected_f32, while the
  // name given belongs to kind 19.
  auto *fc = F->addNode(new HIFIFullyConnectedNode(
      "fc", t, a, b, a, true, 0, 22, "xa_nn_fully_connected_8x8_8"));
  EXPECT_TRUE(fc->verify());
}

TEST_F(BackendNodesTest, MaxSplatNeedsTheTypeOfItsInput) {
  Placeholder *in = input({2, 3}, "in", ElemKind::FloatTy);
  Placeholder *q = M.createPlaceholder(ElemKind::Int8QTy, {2, 3}, 0.25f, 3,
                                       "q", false);
  // No result type is passed in: the node takes it from its input when it is built, so a new node
  // meets the rule from the start.
  auto *N = F->addNode(new CPUMaxSplatNode("max", in, 0.5f));
  auto valid = verifyCapturing(N);
  EXPECT_TRUE(valid.first);
  EXPECT_EQ(valid.second, "");

  // A quantized input gives its exact type, scale and offset included.
  auto *NQ = F->addNode(new CPUMaxSplatNode("maxq", q, 0.0f));
  EXPECT_EQ(NQ->getResult().getType(), q->getType(0));
  EXPECT_TRUE(NQ->verify());

  // Rewiring to a value of another type breaks the rule; a clone, whose
  // result takes the new input's type, keeps it.
  Placeholder *other = input({6}, "other");
  // Only the operand changes; the result keeps the type float<2 x 3> it got at construction, so
  // verify now sees float<6> against it.
  N->setNthInput(0, other);
  auto broken = verifyCapturing(N);
  EXPECT_FALSE(broken.first);
  // The report has to be built after the rewiring, because its description prints the type of the
  // new input.
  EXPECT_EQ(broken.second,
            reportOf(N, "Mismatching type", "float<6>", "float<2 x 3>"));
  Node *copy = N->clone();
  auto cloned = verifyCapturing(copy);
  EXPECT_TRUE(cloned.first);
  EXPECT_EQ(cloned.second, "");
  Node::destroyNode(copy);

  // 0 and -0 compare equal but hash apart.
  auto *pos = F->addNode(new CPUMaxSplatNode("p", in, 0.0f));
  auto *neg = F->addNode(new CPUMaxSplatNode("n", in, -0.0f));
  EXPECT_TRUE(pos->isEqual(*neg));
  EXPECT_NE(pos->getHash(), neg->getHash());
}

// Each spatial size is (input + pad before + pad after - kernel) / stride + 1, rounded down. With
// stride 2 and pads {0, 0, 1, 1}, 56 becomes (56 + 0 + 1 - 3) / 2 + 1 = 28. The batch comes from
// the input and the channels from the length of the bias.
TEST_F(BackendNodesTest, BlockedConvolutionChecksItsOutputShape) {
  struct Case {
    const char *what;
    std::vector<dim_t> input;
    // Kernels and strides are height then width; pads are top, left, bottom, right. In the
    // 2x10x20x8 row the height is (10 + 0 + 0 - 3) / 1 + 1 = 8 and the width (20 + 1 + 2 - 5) / 2
    // + 1 = 10, so mixing up the two axes would show.
    std::vector<unsigned> kernels, strides, pads;
    // The bias gives the expected channel count, and the result is the shape the node claims,
    // right or wrong.
    std::vector<dim_t> bias, result;
    /// The failed checks: message, LHS and RHS each; none when valid.
    std::vector<std::vector<std::string>> reports;
  } cases[] = {
      {"same padding", {1, 56, 56, 64}, {3, 3}, {1, 1}, {1, 1, 1, 1}, {128},
       {1, 56, 56, 128}, {}},
      {"stride two with bottom and right pads", {1, 56, 56, 64}, {3, 3},
       {2, 2}, {0, 0, 1, 1}, {128}, {1, 28, 28, 128}, {}},
      {"height and width read their own kernel, stride and pads",
       {2, 10, 20, 8}, {3, 5}, {1, 2}, {0, 1, 0, 2}, {16}, {2, 8, 10, 16}, {}},
      {"a result of the unpadded size", {1, 56, 56, 64}, {3, 3}, {1, 1},
       {1, 1, 1, 1}, {128}, {1, 54, 54, 128},
       {{"Invalid output dimensions", "NHWC: {1, 56, 56, 128}",
         "NHWC: {1, 54, 54, 128}"}}},
      {"channels other than the bias length", {1, 56, 56, 64}, {3, 3}, {1, 1},
       {1, 1, 1, 1}, {128}, {1, 56, 56, 64},
       {{"Invalid output dimensions", "NHWC: {1, 56, 56, 128}",
         "NHWC: {1, 56, 56, 64}"}}},
      {"another batch", {1, 56, 56, 64}, {3, 3}, {1, 1}, {1, 1, 1, 1}, {128},
       {2, 56, 56, 128},
       {{"Invalid output dimensions", "NHWC: {1, 56, 56, 128}",
         "NHWC: {2, 56, 56, 128}"}}},
      {"one kernel size", {1, 8, 8, 4}, {3}, {1, 1}, {1, 1, 1, 1}, {4},
       {1, 8, 8, 4}, {{"Kernels must hold height and width", "1", "2"}}},
      {"three strides", {1, 8, 8, 4}, {3, 3}, {1, 1, 1}, {1, 1, 1, 1}, {4},
       {1, 8, 8, 4}, {{"Strides must hold height and width", "3", "2"}}},
      {"two pads", {1, 8, 8, 4}, {3, 3}, {1, 1}, {1, 1}, {4}, {1, 8, 8, 4},
       {{"Pads must hold top, left, bottom and right", "2", "4"}}},
      {"a zero stride", {1, 8, 8, 4}, {3, 3}, {0, 1}, {1, 1, 1, 1}, {4},
       {1, 8, 8, 4}, {{"Strides must not be zero", "0", "0"}}},
      {"a 2-D input", {8, 8}, {3, 3}, {1, 1}, {1, 1, 1, 1}, {4}, {1, 8, 8, 4},
       {{"Input must be an NHWC tensor", "2", "3"}}},
      {"a 3-D result", {1, 8, 8, 4}, {3, 3}, {1, 1}, {1, 1, 1, 1}, {4},
       {8, 8, 4}, {{"Result must be an NHWC tensor", "3", "4"}}},
  };
  unsigned n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = std::to_string(n++);
    // A filter that fits the case: blocks of 8 for the bias's channels.
    const std::vector<dim_t> filter = {
        (c.bias[0] + 7) / 8, c.kernels[0],
        c.kernels.size() > 1 ? c.kernels[1] : 1, c.input.back(), 8};
    // The filter above is derived so that it causes no report of its own: 128 channels need (128 +
    // 7) / 8 = 16 blocks, and 4 channels still need one. A row with a single kernel size gets a
    // width of 1, which keeps the index within the list.
    auto *N = F->addNode(new CPUConvDKKC8Node(
        "conv" + id, ty(ElemKind::FloatTy, c.result), input(c.input, "in" + id),
        input(filter, "flt" + id), input(c.bias, "bias" + id), c.kernels,
        c.strides, c.pads, 1, FusedActivation::NONE, {}));
    auto [ok, text] = verifyCapturing(N);
    EXPECT_EQ(ok, c.reports.empty());
    std::string expected;
    for (const auto &r : c.reports) {
      // The rows don't store the comparison, so it is worked out from the message: greater-than
      // for the zero stride, greater-or-equal for messages that contain "tensor", equal for the
      // rest. A new message with that word in it would be taken for a rank check.
      std::string cmp = r[0] == "Strides must not be zero" ? "GreaterThan"
                        : r[0].find("tensor") != std::string::npos
                            ? "GreaterEqual"
                            : "Equal";
      expected += N->getDebugDesc() + "\n" + r[0] + "\nFor comparison `LHS " +
                  cmp + " RHS` with:\nLHS: " + r[1] + "\nRHS: " + r[2] + "\n";
    }
    // The exact match also shows that a malformed row gives its one report and nothing after it. A
    // zero stride, for instance, must be caught before the output size is divided by it.
    EXPECT_EQ(text, expected);
  }
}

TEST_F(BackendNodesTest, BlockedConvolutionChecksItsFilterBlocks) {
  // 1x6x6x16 input, 3x3 kernel, two groups, 40 output channels (20 per
  // group: three blocks of 8 or two of 16 each).
  struct Case {
    const char *what;
    // Blocks are rounded up within each group: 20 channels take 3 blocks of 8, so two groups take
    // 6, and with blocks of 16 they take 2 * 2 = 4. Rounding over all 40 channels would give 5,
    // which is the row that is one block short. The fourth size is the input channels of a group,
    // 16 / 2 = 8.
    std::vector<dim_t> filter;
    unsigned group;
    // Part of the message the row must cause, or null for a valid filter. The row with three
    // groups fails because 40 leaves a remainder of 1; the row with blocks of 4 has the right
    // block count, 2 * (20 / 4) = 10, so only the block size is at fault.
    const char *report;
  } cases[] = {
      {"blocks of 8", {6, 3, 3, 8, 8}, 2, nullptr},
      {"blocks of 16", {4, 3, 3, 8, 16}, 2, nullptr},
      {"one block short", {5, 3, 3, 8, 8}, 2,
       "Filter must hold a block for every output channel of every group"},
      {"blocks of 4", {10, 3, 3, 8, 4}, 2,
       "Filter blocks must hold 8 or 16 output channels"},
      {"a 4-D filter", {40, 3, 3, 8}, 2,
       "Filter must be blocked as [blocks, Kh, Kw, C / Group, B]"},
      {"another kernel height", {6, 2, 3, 8, 8}, 2,
       "Filter must hold the kernel's rows"},
      {"another kernel width", {6, 3, 1, 8, 8}, 2,
       "Filter must hold the kernel's columns"},
      {"the input channels of one group twice", {6, 3, 3, 16, 8}, 2,
       "Filter must hold the input channels of a group"},
      {"output channels that do not split into three groups",
       {6, 3, 3, 8, 8}, 3, "Output channels must divide into the groups"},
      {"no group", {6, 3, 3, 8, 8}, 0, "Group must not be zero"},
  };
  unsigned n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = std::to_string(n++);
    // The 6x6 result fits the 3x3 kernel with its pads, (6 + 2 - 3) / 1 + 1 = 6, so a failure
    // comes from the filter or the group and not from the output shape.
    auto *N = F->addNode(new CPUConvDKKC8Node(
        "conv" + id, ty(ElemKind::FloatTy, {1, 6, 6, 40}),
        input({1, 6, 6, 16}, "in" + id), input(c.filter, "flt" + id),
        input({40}, "bias" + id), {3, 3}, {1, 1}, {1, 1, 1, 1}, c.group,
        FusedActivation::NONE, {}));
    auto [ok, text] = verifyCapturing(N);
    EXPECT_EQ(ok, c.report == nullptr) << text;
    if (c.report) {
      // Only the presence of the message is checked, so a row may cause further reports without
      // failing.
      EXPECT_NE(text.find(c.report), std::string::npos) << text;
    }
  }
}

TEST_F(BackendNodesTest, BlockedConvolutionTakesWinogradTapsForA3x3OfStride1) {
  // 1x6x6x16 input, 40 output channels in blocks of 8; with a stride of 2
  // the result is 1x3x3x40.
  struct Case {
    const char *what;
    // A Winograd transform that makes 2x2 outputs from a 3x3 kernel works on 2 + 3 - 1 = 4 taps a
    // side, hence the 4x4 filters. They are accepted only with a 3x3 kernel, stride 1 and a single
    // group; each refused row breaks one of these conditions or the tap size.
    std::vector<dim_t> filter;
    std::vector<unsigned> kernels, strides;
    unsigned group;
    bool valid;
  } cases[] = {
      {"4x4 taps of a 3x3 kernel", {5, 4, 4, 16, 8}, {3, 3}, {1, 1}, 1, true},
      {"4x4 taps of a 3x3 kernel at stride 2", {5, 4, 4, 16, 8}, {3, 3},
       {2, 2}, 1, false},
      {"4x4 taps of a 3x3 kernel in two groups", {6, 4, 4, 8, 8}, {3, 3},
       {1, 1}, 2, false},
      {"4x4 taps of a 2x2 kernel", {5, 4, 4, 16, 8}, {2, 2}, {1, 1}, 1, false},
      {"4x3 taps of a 3x3 kernel", {5, 4, 3, 16, 8}, {3, 3}, {1, 1}, 1, false},
      // The transformed taps and the 3x3 taps beside them, as the form
      // once was.
      {"5x5 taps of a 3x3 kernel", {5, 5, 5, 16, 8}, {3, 3}, {1, 1}, 1, false},
  };
  unsigned n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = std::to_string(n++);
    // The result is computed to fit each row, so that only the filter can be refused. A 3x3 kernel
    // gets one pad and gives 5 / 1 + 1 = 6 at stride 1 and 5 / 2 + 1 = 3 at stride 2; a 2x2 kernel
    // gets none and gives 4 / 1 + 1 = 5.
    const dim_t pad = c.kernels[0] == 3 ? 1 : 0;
    const dim_t out = (6 + 2 * pad - c.kernels[0]) / c.strides[0] + 1;
    auto *N = F->addNode(new CPUConvDKKC8Node(
        "conv" + id, ty(ElemKind::FloatTy, {1, out, out, 40}),
        input({1, 6, 6, 16}, "in" + id), input(c.filter, "flt" + id),
        input({40}, "bias" + id), c.kernels, c.strides,
        {unsigned(pad), unsigned(pad), unsigned(pad), unsigned(pad)}, c.group,
        FusedActivation::NONE, {}));
    auto [ok, text] = verifyCapturing(N);
    EXPECT_EQ(ok, c.valid) << text;
    if (!c.valid) {
      // The text is the common start of the messages about rows and about columns, so either one
      // satisfies the check.
      EXPECT_NE(text.find("Filter must hold the kernel's"), std::string::npos)
          << text;
    }
  }
}

TEST_F(BackendNodesTest, BlockedConvolutionNeedsTheArgumentsOfItsActivation) {
  const struct {
    FusedActivation act;
    // CLIP needs two values and is refused with one. LEAKY_RELU is refused with an empty list,
    // while NONE and RELU are accepted with one.
    std::vector<float> args;
    bool valid;
  } cases[] = {{FusedActivation::NONE, {}, true},
               {FusedActivation::RELU, {}, true},
               {FusedActivation::CLIP, {0.0f, 6.0f}, true},
               {FusedActivation::CLIP, {0.0f}, false},
               {FusedActivation::LEAKY_RELU, {}, false}};
  unsigned n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    std::string id = std::to_string(n++);
    // The shapes are valid in each row, with 64 channels in 8 blocks of 8, so the activation's
    // arguments alone decide the outcome.
    auto *N = F->addNode(new CPUConvDKKC8Node(
        "conv" + id, ty(ElemKind::FloatTy, {1, 8, 8, 64}),
        input({1, 8, 8, 4}, "in" + id), input({8, 3, 3, 4, 8}, "flt" + id),
        input({64}, "bias" + id), {3, 3}, {1, 1}, {1, 1, 1, 1}, 1, c.act,
        c.args));
    auto [ok, text] = verifyCapturing(N);
    EXPECT_EQ(ok, c.valid);
    // Compares two truth values: the message must be there when the row is invalid and absent when
    // it is valid.
    EXPECT_EQ(text.find("The fused activation must have its arguments") !=
                  std::string::npos,
              !c.valid);
  }
}

TEST_F(BackendNodesTest, BlockedConvolutionIgnoresTheResultElementKind) {
  // The result is quantized while the input, filter and bias are float. The shape still meets the
  // rules, with (56 + 2 - 3) / 1 + 1 = 56 and 128 / 8 = 16 blocks, so only the element kind is out
  // of step.
  auto *N = F->addNode(new CPUConvDKKC8Node(
      "conv", M.uniqueType(ElemKind::Int8QTy, {1, 56, 56, 128}, 0.5f, 0),
      input({1, 56, 56, 64}), input({16, 3, 3, 64, 8}, "flt"),
      input({128}, "bias"), {3, 3}, {1, 1}, {1, 1, 1, 1}, 1,
      FusedActivation::NONE, {}));
  auto [ok, text] = verifyCapturing(N);
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
}

TEST_F(BackendNodesTest, ResizeNearestNeedsWholeHeightAndWidthFactors) {
  struct Case {
    const char *what;
    // The factors are in NHWC order. Batch and channel must equal 1 exactly, so 1.5 and 0.999 are
    // refused and not rounded. Height and width must be whole and at least 1.
    std::vector<float> scale;
    /// The failed checks: message, LHS and RHS each; none when valid.
    std::vector<std::vector<std::string>> reports;
  } cases[] = {
      {"identity", {1, 1, 1, 1}, {}},
      {"double height and width", {1, 2, 2, 1}, {}},
      {"different factors", {1, 3, 4, 1}, {}},
      {"a batch factor that truncates to 1", {1.5f, 2, 2, 1},
       {{"Batch scale must be exactly 1", "1.500000e+00", "1.000000e+00"}}},
      {"a channel factor just below 1", {1, 2, 2, 0.999f},
       {{"Channel scale must be exactly 1", "9.990000e-01",
         "1.000000e+00"}}},
      {"a height factor that truncates to 1", {1, 1.5f, 2, 1},
       {{"Height scale must be a whole number of at least 1", "0", "1"}}},
      {"a width factor that truncates to 2", {1, 2, 2.5f, 1},
       {{"Width scale must be a whole number of at least 1", "0", "1"}}},
      {"a zero height factor", {1, 0, 2, 1},
       {{"Height scale must be a whole number of at least 1", "0", "1"}}},
      {"a negative width factor", {1, 2, -2, 1},
       {{"Width scale must be a whole number of at least 1", "0", "1"}}},
      {"a NaN height factor", {1, NAN, 2, 1},
       {{"Height scale must be a whole number of at least 1", "0", "1"}}},
      {"an infinite width factor", {1, 2, INFINITY, 1},
       {{"Width scale must be a whole number of at least 1", "0", "1"}}},
      {"every rule broken", {2, 0.5f, 1.25f, 3},
       {{"Batch scale must be exactly 1", "2.000000e+00", "1.000000e+00"},
        {"Channel scale must be exactly 1", "3.000000e+00", "1.000000e+00"},
        {"Height scale must be a whole number of at least 1", "0", "1"},
        {"Width scale must be a whole number of at least 1", "0", "1"}}},
      {"three factors", {1, 2, 2},
       {{"Scale must hold one factor per NHWC dimension", "3", "4"}}},
      {"five factors", {1, 2, 2, 1, 1},
       {{"Scale must hold one factor per NHWC dimension", "5", "4"}}},
      {"no factors", {},
       {{"Scale must hold one factor per NHWC dimension", "0", "4"}}},
  };
  Placeholder *in = input({1, 4, 4, 3});
  // The result stays 8x8 for all rows, although factors 3 and 4 would give 12x16: that row must
  // still pass, since the rules look at the factors and not at the result's size.
  TypeRef out = ty(ElemKind::FloatTy, {1, 8, 8, 3});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto *N = F->addNode(new HIFIResizeNearestNode("resize", out, in, c.scale));
    auto [ok, text] = verifyCapturing(N);
    EXPECT_EQ(ok, c.reports.empty());
    std::string expected;
    // Reports come in the order batch, channel, height, width. The first two print the factor
    // itself; the other two print the outcome of a test, 0 against 1, so NaN, infinity, zero and
    // fractions all read alike. A list of the wrong length gives just the one report on its
    // length.
    for (const auto &r : c.reports) {
      expected += reportOf(N, r[0], r[1], r[2]);
    }
    EXPECT_EQ(text, expected);
    // The rewrite's test agrees with the rule.
    EXPECT_EQ(hifi::isSupportedResizeScale(c.scale), c.reports.empty());
  }
}

} // namespace
