// Standard-operator mode, one small graph per case: the operators and
// attributes written, that the ONNX checker accepts the model, and that the
// model read back computes on the interpreter what the graph computes.

#include "ONNXWriterTestSupport.h"

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>

using namespace tarq;
using namespace tarq::writer_test;

namespace {

// Searches the initializers in order and hands back a pointer into the model, so the result is
// valid only while that ModelProto lives unchanged. A missing name gives null, which the cases use
// in both directions: they assert that "splat" is an initializer and that "out" is not one.
const onnx::TensorProto *initializer(const onnx::ModelProto &m,
                                     const std::string &name) {
  for (const auto &t : m.graph().initializer()) {
    if (t.name() == name) {
      return &t;
    }
  }
  return nullptr;
}

// Reads the values out of raw_data only, eight bytes for each, copied as they lie in memory. A
// null tensor yields an empty vector, so a case that compares the result with the expected numbers
// fails with a readable difference instead of dereferencing null.
std::vector<int64_t> int64Data(const onnx::TensorProto *t) {
  // The count comes from the bytes and not from the dims: a 2x2 int64 tensor has 32 bytes and
  // gives 4 values, and a scalar without dims has 8 bytes and gives 1.
  std::vector<int64_t> v(t ? t->raw_data().size() / 8 : 0);
  if (t && !v.empty()) {
    std::memcpy(v.data(), t->raw_data().data(), v.size() * 8);
  }
  return v;
}

// A null node gives a one-element list that no written node would have, so the comparison with the
// expected names fails and prints "<no node>".
std::vector<std::string> inputsOf(const onnx::NodeProto *n) {
  return n ? std::vector<std::string>(n->input().begin(), n->input().end())
           : std::vector<std::string>{"<no node>"};
}

using Ints = std::vector<int64_t>;
using Names = std::vector<std::string>;

/// A graph to write, the opset to write it at, and what the written model
/// must hold.
struct Case {
  // Serves as the GoogleTest parameter name, and so must be unique in its table and hold only
  // letters, digits and underscores. It also names the files that a run with
  // TARQ_WRITER_MODELS_OUT leaves behind.
  const char *name;
  // Only the test that compares numbers writes at this opset. The checker test takes the same
  // graph through every opset, so a graph added for one opset has to be writable at the others
  // too.
  uint64_t opset;
  // Called again for each model written, on an empty Module every time, so it must build the same
  // graph on each call and keep no state between calls.
  std::function<void(Module &, Function &)> build;
  // Runs on the parsed model. An ASSERT that fails inside it returns from this function only, and
  // the test around it goes on to run and compare the graph.
  std::function<void(const onnx::ModelProto &)> expect;
  /// Whether the importer reads the written operators back; where it does
  /// not, ONNX Runtime checks the numbers (tests/models/writer/check-ort.sh).
  bool readBack = true;
  /// A graph of the same placeholders that the interpreter runs where it
  /// does not run the graph itself; its results are the expected ones.
  std::function<void(Module &, Function &)> reference = nullptr;
};

// The name given here is the one the cases look for among the inputs and outputs of the written
// nodes, so changing a placeholder's name in a graph means changing its expectations.
Placeholder *ph(Module &M, ElemKind k, std::vector<dim_t> dims,
                const char *name) {
  return M.createPlaceholder(k, dims, name, false);
}
Placeholder *fph(Module &M, std::vector<dim_t> dims, const char *name) {
  return ph(M, ElemKind::FloatTy, dims, name);
}

// A 2x2 filter with stride 1 and no pads over a 4x4 input gives 4 - 2 + 1 = 3 in each spatial
// dimension, hence the {1, 3, 3, 3} result with 3 output channels. The input must be {1, 4, 4, 2},
// since the filter's last dimension reads 2 channels. Each call makes the placeholders "w" and
// "b", which one reference graph finds by these names.
ConvolutionNode *nhwcConv(Function &F, NodeValue in, Module &M) {
  return F.createConv("conv", in, fph(M, {3, 2, 2, 2}, "w"),
                      fph(M, {3}, "b"),
                      M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3}), {2, 2},
                      {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
}

/// The clip of a float input to [-0.5, 0.5].
void clipOfX(Module &M, Function &F) {
  // Several tests share this graph because the form of Clip depends on the opset: the bounds are
  // attributes up to opset 10 and inputs from opset 11. It also stands for a model of standard
  // operators only where the notice on stderr is tested.
  F.createSave("out",
               F.createClip("clip", fph(M, {4}, "x"), -0.5f, 0.5f));
}

/// A plain and a cumulative scatter of two distinct rows.
void scattersOfRows(Module &M, Function &F) {
  // Each of the two rows of this {2, 1} tensor is an index of one coordinate into dimension 0 of
  // the data. With 2 and 0, row 0 of the updates goes to row 2 of the data and row 1 goes to row
  // 0. The rows differ, so the result does not depend on the order in which updates are applied.
  Tensor rows(ElemKind::Int64ITy, {2, 1});
  rows.getHandle<int64_t>().raw(0) = 2;
  rows.getHandle<int64_t>().raw(1) = 0;
  // The indices are a constant and not a placeholder, so the values bound to the inputs cannot
  // change them and they stay inside the 4 rows. Both scatters read this one constant.
  Constant *at = M.createConstant("rows", std::move(rows));
  F.createSave("set", F.createScatterData("set", fph(M, {4, 3}, "d"), at,
                                          fph(M, {2, 3}, "u"), false));
  F.createSave("added", F.createScatterData("add", fph(M, {4, 3}, "e"), at,
                                            fph(M, {2, 3}, "v"), true));
}

// Built once, on the first call, and shared by the parameterized suite, which compares numbers,
// and by the checker test, which writes each graph at every opset. A row left without a readBack
// value is read back, and one without a reference runs its own graph.
const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"ConvReadsThroughTheLayoutTransposes", 13,
       [](Module &M, Function &F) {
         // The importer's layout transposes around a convolution.
         auto *in = F.createTranspose("to_nhwc", fph(M, {1, 2, 4, 4}, "x"),
                                      {0, 2, 3, 1});
         // The transpose has turned x from {1, 2, 4, 4} into the {1, 4, 4, 2} that nhwcConv needs,
         // and {0, 3, 1, 2} below is the inverse permutation, which brings the result back to
         // channels first. The writer can therefore drop both.
         auto *conv = nhwcConv(F, in, M);
         F.createSave("out", F.createTranspose("to_nchw", conv, {0, 3, 1, 2}));
       },
       [](const onnx::ModelProto &m) {
         auto convs = nodesOfType(m, "Conv");
         // An ASSERT and not an EXPECT, because the lines below index the first element, which
         // must exist.
         ASSERT_EQ(convs.size(), 1u);
         // The data input is the placeholder "x" itself, so the Conv reads through the transpose
         // in front of it. The filter has no transpose in the graph to read through, and gets one
         // named after the convolution and its input.
         EXPECT_EQ(inputsOf(convs[0]), (Names{"x", "conv_w_in_transpose", "b"}));
         EXPECT_EQ(convs[0]->output(0), "out");
         // Only the filter, a placeholder, is transposed.
         EXPECT_EQ(nodesOfType(m, "Transpose").size(), 1u);
       }},
      {"ConvTransposesAReshapedInput", 13,
       [](Module &M, Function &F) {
         // The 32 values of x become 4 x 4 x 2, already channels last. The node in front of the
         // convolution is thus no layout transpose, and there is nothing to read through.
         auto *shaped =
             F.createReshape("shaped", fph(M, {1, 32}, "x"), {1, 4, 4, 2});
         F.createSave("out", nhwcConv(F, shaped, M));
       },
       [](const onnx::ModelProto &m) {
         auto convs = nodesOfType(m, "Conv");
         ASSERT_EQ(convs.size(), 1u);
         // The reshape stays; its NHWC result is transposed for the Conv.
         EXPECT_EQ(convs[0]->input(0), "conv_shaped_in_transpose");
         EXPECT_EQ(nodesOfType(m, "Reshape").size(), 1u);
         // One for the reshaped input, one for the filter and one that takes the Conv's result
         // back to channels last for the save.
         EXPECT_EQ(nodesOfType(m, "Transpose").size(), 3u);
       }},
      {"ConvResultSavedDirectlyIsTransposedBack", 13,
       [](Module &M, Function &F) {
         F.createSave("out", nhwcConv(F, fph(M, {1, 4, 4, 2}, "x"), M));
       },
       [](const onnx::ModelProto &m) {
         ASSERT_EQ(nodesOfType(m, "Conv").size(), 1u);
         // The Conv writes an intermediate value here and not "out", since the saved result is
         // channels last and a Transpose has to come between them.
         EXPECT_EQ(nodesOfType(m, "Conv")[0]->output(0), "conv_out_transpose");
       }},
      {"ConvWithFusedActivation", 13,
       [](Module &M, Function &F) {
         auto *conv = nhwcConv(F, fph(M, {1, 4, 4, 2}, "x"), M);
         conv->setFusedActivation(FusedActivation::RELU);
         F.createSave("out", conv);
       },
       [](const onnx::ModelProto &m) {
         // ONNX's Conv has no activation of its own, so the fused one has to appear as a node
         // behind it.
         EXPECT_EQ(nodesOfType(m, "Relu").size(), 1u);
       },
       true,
       [](Module &M, Function &F) {
         // The interpreter runs the activation as a node of its own.
         auto ph = [&](const char *name) {
           // Hides the helper of the same name on purpose of the lookup: the reference runs in the
           // module of the graph that was written, and must read the placeholders that bindInputs
           // fills instead of making new ones.
           return M.getPlaceholderByNameSlow(name);
         };
         auto *conv = F.createConv(
             "conv", ph("x"), ph("w"), ph("b"),
             M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3}), {2, 2}, {1, 1},
             {0, 0, 0, 0}, 1, {1, 1}, NHWC);
         // Saves into the "out" that the written graph already has, so the reference's result is
         // found under the placeholder compared with the model read back.
         F.createSave("out", F.createRelu("relu", conv), ph("out"));
       }},
      {"LRNWritesTheWholeWindow", 13,
       [](Module &M, Function &F) {
         auto *in = F.createTranspose("to_nhwc", fph(M, {1, 3, 2, 2}, "x"),
                                      {0, 2, 3, 1});
         // The 2 is the half width of the window, the channels on each side of the one normalized,
         // while ONNX counts the whole window.
         auto *lrn = F.createLocalResponseNormalization("lrn", in, 2, 1e-4f,
                                                        0.75f, 1.0f);
         F.createSave("out", F.createTranspose("to_nchw", lrn, {0, 3, 1, 2}));
       },
       [](const onnx::ModelProto &m) {
         auto lrn = nodesOfType(m, "LRN");
         ASSERT_EQ(lrn.size(), 1u);
         // Two channels before, the channel itself and two after: 2 * 2 + 1 = 5.
         EXPECT_EQ(attr(*lrn[0], "size")->i(), 5);
         EXPECT_EQ(inputsOf(lrn[0]), Names{"x"});
         EXPECT_EQ(lrn[0]->output(0), "out");
         // Both layout transposes of the graph are absorbed: the LRN reads "x" and writes "out"
         // directly.
         EXPECT_EQ(nodesOfType(m, "Transpose").size(), 0u);
       }},
      {"LRNWithoutLayoutTransposes", 13,
       [](Module &M, Function &F) {
         // The same operator with channels-last data straight from a placeholder and straight into
         // a save, so nothing can be absorbed.
         F.createSave("out", F.createLocalResponseNormalization(
                                 "lrn", fph(M, {1, 2, 2, 3}, "x"), 1, 1e-4f,
                                 0.75f, 2.0f));
       },
       [](const onnx::ModelProto &m) {
         // The writer puts one in front of the LRN and one behind it.
         EXPECT_EQ(nodesOfType(m, "Transpose").size(), 2u);
       }},
      {"SplatKeepsItsElementKind", 13,
       [](Module &M, Function &F) {
         // The fill value is given as a float even though the type is int64, so the writer has to
         // convert it to the element kind and not only copy it.
         auto *splat = F.createSplat(
             "splat", M.uniqueType(ElemKind::Int64ITy, {2, 2}), 3.0f);
         F.createSave("out", F.createAdd("add", ph(M, ElemKind::Int64ITy,
                                                   {2, 2}, "x"),
                                         splat));
       },
       [](const onnx::ModelProto &m) {
         const onnx::TensorProto *t = initializer(m, "splat");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->data_type(), onnx::TensorProto_DataType_INT64);
         // The raw bytes are read as int64, so the element size is tested along with the values:
         // four floats would be 16 bytes and come out as two numbers, not four.
         EXPECT_EQ(int64Data(t), (Ints{3, 3, 3, 3}));
       }},
      {"ASavedSplatReachesItsOutputThroughACopy", 13,
       [](Module &M, Function &F) {
         // Read back as an initializer, the output would be a constant
         // and its placeholder renamed.
         F.createSave("out", F.createSplat(
                                 "splat",
                                 M.uniqueType(ElemKind::BoolTy, {2, 3}), 1.0f));
       },
       [](const onnx::ModelProto &m) {
         EXPECT_NE(initializer(m, "splat"), nullptr);
         // The output must be the result of a node. The Identity checked below reads the
         // initializer "splat" and writes "out".
         EXPECT_EQ(initializer(m, "out"), nullptr);
         auto copies = nodesOfType(m, "Identity");
         ASSERT_EQ(copies.size(), 1u);
         EXPECT_EQ(inputsOf(copies[0]), Names{"splat"});
         EXPECT_EQ(copies[0]->output(0), "out");
       }},
      {"MaxPoolIndicesBecomeTheArgmax", 13,
       [](Module &M, Function &F) {
         // Batches, channels and padding, as the importer lays them out.
         auto *in = F.createTranspose("to_nhwc", fph(M, {2, 3, 5, 4}, "x"),
                                      {0, 2, 3, 1});
         // On the 5x4 input the 3x3 window with stride 2 and pads of 1 gives (5 + 2 - 3) / 2 + 1 =
         // 3 rows and (4 + 2 - 3) / 2 + 1 = 2 columns. ONNX's indices count through the whole N,
         // C, H, W tensor, so two batches and three channels are what makes their conversion
         // matter.
         auto *pool = F.createMaxPool("pool", in, {3, 3}, {2, 2},
                                      {1, 1, 1, 1}, ElemKind::Int64ITy, NHWC);
         F.createSave("values",
                      F.createTranspose("to_nchw", pool, {0, 3, 1, 2}));
         // The argmax is saved as the graph holds it, without the transpose that the values go
         // through, so the two results of one pool need different layouts in the model.
         F.createSave("argmax", pool->getArgmax());
         // One batch, its values unused.
         auto *one = F.createMaxPool("one", fph(M, {1, 4, 4, 2}, "y"), 2, 2,
                                     0, ElemKind::Int64ITy, NHWC);
         F.createSave("argmax1", one->getArgmax());
       },
       [](const onnx::ModelProto &m) {
         auto pools = nodesOfType(m, "MaxPool");
         ASSERT_EQ(pools.size(), 2u);
         for (const auto *p : pools) {
           EXPECT_EQ(p->domain(), "");
           // ONNX tells outputs apart by position and puts the indices second. The first output is
           // therefore there for the second pool as well, whose values nobody reads.
           EXPECT_EQ(p->output_size(), 2);
           // Leaving the attribute out selects its default, row-major indices.
           EXPECT_EQ(attr(*p, "storage_order"), nullptr);
         }
         // A single import means that the model uses the default domain only, so the argmax is
         // computed without a custom operator.
         EXPECT_EQ(m.opset_import_size(), 1);
         // The argmax is int64, the kind of ONNX's indices, so no conversion is needed.
         // AnIndex32ArgmaxIsCastFromTheIndices covers the other kind.
         EXPECT_TRUE(nodesOfType(m, "Cast").empty());
       }},
      {"ScattersAreScatterND", 16, scattersOfRows,
       [](const onnx::ModelProto &m) {
         auto scatters = nodesOfType(m, "ScatterND");
         ASSERT_EQ(scatters.size(), 2u);
         for (const auto *n : scatters) {
           const onnx::AttributeProto *r = attr(*n, "reduction");
           // The plain scatter must carry no reduction, the cumulative one "add". The node is told
           // apart by the name that scattersOfRows gives it.
           EXPECT_EQ(r ? r->s() : "", n->name() == "add" ? "add" : "");
         }
         EXPECT_EQ(m.opset_import_size(), 1);
       }},
      {"CumulativeScatterBeforeOpset16IsACustomOperator", 13, scattersOfRows,
       [](const onnx::ModelProto &m) {
         // ScatterND has its reduction attribute only from opset 16. At opset 13 the plain scatter
         // is still standard, and only the cumulative one falls back, so the choice is made for
         // each node and not for the model.
         EXPECT_EQ(nodesOfType(m, "ScatterND").size(), 1u);
         EXPECT_EQ(nodesOfType(m, "Tarq_ScatterData").size(), 1u);
       }},
      {"ArgMaxWritesItsAxisAndKeepDims", 13,
       [](Module &M, Function &F) {
         // Axis 1 of {2, 3, 4} with the dimension kept gives {2, 1, 4}. The ArgMin after it
         // reduces axis 0 of {2, 3} without keeping it, to {3}, so the two nodes cover both values
         // of the attribute.
         F.createSave("out", F.createArgMax("argmax", fph(M, {2, 3, 4}, "x"),
                                            1, true, ElemKind::Int64ITy));
         F.createSave("out2", F.createArgMin("argmin", fph(M, {2, 3}, "y"), 0,
                                             false, ElemKind::Int64ITy));
       },
       [](const onnx::ModelProto &m) {
         auto a = nodesOfType(m, "ArgMax");
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(attr(*a[0], "axis")->i(), 1);
         EXPECT_EQ(attr(*a[0], "keepdims")->i(), 1);
         auto b = nodesOfType(m, "ArgMin");
         ASSERT_EQ(b.size(), 1u);
         // ONNX takes a missing keepdims as 1, so the 0 has to be written out for the reduced
         // dimension to disappear.
         EXPECT_EQ(attr(*b[0], "keepdims")->i(), 0);
       }},
      {"TwoTopKHaveCountsOfTheirOwn", 13,
       [](Module &M, Function &F) {
         // Two nodes with different counts in one model: 2 of 5 here and 3 of 4 below. If the
         // initializers holding the counts shared a name, one of the two would read the other's
         // count.
         auto *a = F.createTopK("top_a", fph(M, {2, 5}, "x"), 2);
         auto *b = F.createTopK("top_b", fph(M, {3, 4}, "y"), 3);
         F.createSave("av", a->getValues());
         F.createSave("ai", a->getIndices());
         F.createSave("bv", b->getValues());
         F.createSave("bi", b->getIndices());
       },
       [](const onnx::ModelProto &m) {
         auto tops = nodesOfType(m, "TopK");
         ASSERT_EQ(tops.size(), 2u);
         // From opset 10 the count is the second input, and each node's name is part of the name
         // of its initializer.
         EXPECT_NE(tops[0]->input(1), tops[1]->input(1));
         EXPECT_EQ(int64Data(initializer(m, "top_a_k")), Ints{2});
         EXPECT_EQ(int64Data(initializer(m, "top_b_k")), Ints{3});
       }},
      {"TopKBeforeOpset10TakesAnAttribute", 9,
       [](Module &M, Function &F) {
         auto *a = F.createTopK("top", fph(M, {2, 5}, "x"), 2);
         F.createSave("v", a->getValues());
         F.createSave("i", a->getIndices());
       },
       [](const onnx::ModelProto &m) {
         auto tops = nodesOfType(m, "TopK");
         ASSERT_EQ(tops.size(), 1u);
         // Before opset 10 the count is no input, so the data is the only one.
         EXPECT_EQ(tops[0]->input_size(), 1);
         EXPECT_EQ(attr(*tops[0], "k")->i(), 2);
       }},
      {"BatchNormalizationOverTheLastDimension", 13,
       [](Module &M, Function &F) {
         // The channels are in dimension 3, the last of {1, 2, 2, 3}, whereas ONNX normalizes over
         // dimension 1. That is why the check below finds a Transpose on each side of the
         // operator.
         F.createSave("out",
                      F.createBatchNormalization(
                          "bn", M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 3}),
                          fph(M, {1, 2, 2, 3}, "x"), fph(M, {3}, "beta"),
                          fph(M, {3}, "gamma"), fph(M, {3}, "mean"),
                          fph(M, {3}, "var"), 3, 1e-5f, 0.9f));
       },
       [](const onnx::ModelProto &m) {
         EXPECT_EQ(nodesOfType(m, "BatchNormalization").size(), 1u);
         EXPECT_EQ(nodesOfType(m, "Transpose").size(), 2u);
       }},
      {"MeanVarNormalizationIsACustomOperator", 13,
       [](Module &M, Function &F) {
         // Only the new mean and variance are saved. The module gets the node through addNode,
         // since the graph here is made without a create method for it.
         auto *mvn = F.addNode(new MeanVarNormalizationNode(
             "mvn", fph(M, {2, 3, 4}, "x"), fph(M, {3}, "mean"),
             fph(M, {3}, "var"), 1, 0.9f));
         F.createSave("m", mvn->getNewMean());
         F.createSave("v", mvn->getNewVar());
       },
       [](const onnx::ModelProto &m) {
         auto mvn = nodesOfType(m, "Tarq_MeanVarNormalization");
         ASSERT_EQ(mvn.size(), 1u);
         EXPECT_EQ(mvn[0]->domain(), tarqCustomOpDomain);
         // ONNX's operator of the similar name returns normalized data and no statistics, so it
         // cannot stand in for this node.
         EXPECT_TRUE(nodesOfType(m, "MeanVarianceNormalization").empty());
         ASSERT_EQ(m.opset_import_size(), 2);
         // The default domain is import 0 and the custom one follows it. A model with a custom
         // operator must import that operator's domain.
         EXPECT_EQ(m.opset_import(1).domain(), tarqCustomOpDomain);
       }},
      {"GatherElementsAndGatherNDKeepTheirAxes", 13,
       [](Module &M, Function &F) {
         F.createSave("e", F.createGatherElements(
                               "ge", fph(M, {2, 3}, "x"),
                               ph(M, ElemKind::Int64ITy, {2, 2}, "i"), 1));
         // One batch dimension: each of the 2 batches has a single index into the dimension of 3,
         // so the result is {2, 4}. With no batch dimensions the same indices would pick whole {3,
         // 4} blocks.
         F.createSave("n", F.createGatherND(
                               "gnd", fph(M, {2, 3, 4}, "y"),
                               ph(M, ElemKind::Int64ITy, {2, 1}, "j"), 1));
       },
       [](const onnx::ModelProto &m) {
         auto ge = nodesOfType(m, "GatherElements");
         ASSERT_EQ(ge.size(), 1u);
         // The attribute matters because ONNX assumes axis 0 when it is missing.
         EXPECT_EQ(attr(*ge[0], "axis")->i(), 1);
         auto gnd = nodesOfType(m, "GatherND");
         ASSERT_EQ(gnd.size(), 1u);
         // ONNX assumes 0 when this is missing, which would give a result of another shape.
         EXPECT_EQ(attr(*gnd[0], "batch_dims")->i(), 1);
       },
       /* readBack: the importer has no GatherElements */ false},
      {"PowTakesItsExponentAsAnInput", 13,
       [](Module &M, Function &F) {
         // The exponent is a number of the graph's node, but ONNX's Pow takes it as a tensor. The
         // exponent 2 is tested beside 3 to pin that a square is written as Pow like any other
         // power.
         F.createSave("sq", F.createPow("pow2", fph(M, {2, 3}, "x"), 2.0f));
         F.createSave("cube", F.createPow("pow3", fph(M, {2, 3}, "y"), 3.0f));
       },
       [](const onnx::ModelProto &m) {
         auto pows = nodesOfType(m, "Pow");
         ASSERT_EQ(pows.size(), 2u);
         EXPECT_TRUE(nodesOfType(m, "Sqr").empty());
         for (const auto *p : pows) {
           EXPECT_EQ(p->input_size(), 2);
         }
       }},
      {"BroadcastsLineUpWhereTheGraphDoes", 13,
       [](Module &M, Function &F) {
         // ONNX lines shapes up from the last dimension. The y of {3}, meant for dimension 1 of
         // {2, 3, 4}, would meet the 4 there, so it has to be read as {3, 1}. The z of {4} meets
         // the 4 without any help.
         Placeholder *x = fph(M, {2, 3, 4}, "x");
         // Lined up from the middle: ONNX needs the ones behind it.
         auto *mid = F.createBroadcast("mid", fph(M, {3}, "y"), {2, 3, 4}, 1);
         // Lined up from the right: ONNX broadcasts it as it is.
         auto *right =
             F.createBroadcast("right", fph(M, {4}, "z"), {2, 3, 4}, 2);
         F.createSave("a", F.createAdd("add", x, mid));
         F.createSave("b", F.createMul("mul", x, right));
       },
       [](const onnx::ModelProto &m) {
         // The broadcast itself is gone: the Add reads a reshape named after the Add and the
         // broadcast, and relies on the operator's own broadcasting. The Mul below reads the
         // placeholder directly.
         EXPECT_EQ(inputsOf(nodesOfType(m, "Add")[0]),
                   (Names{"x", "add_mid_reshape"}));
         EXPECT_EQ(inputsOf(nodesOfType(m, "Mul")[0]), (Names{"x", "z"}));
         EXPECT_TRUE(nodesOfType(m, "Expand").empty());
       }},
      {"ABroadcastOnItsOwnIsExpand", 13,
       [](Module &M, Function &F) {
         // The reader is a save and no operator that broadcasts by itself, so the full shape has
         // to be produced by a node.
         F.createSave("out", F.createBroadcast("b", fph(M, {3}, "y"),
                                               {2, 3, 4}, 1));
       },
       [](const onnx::ModelProto &m) {
         EXPECT_EQ(nodesOfType(m, "Expand").size(), 1u);
       }},
      {"ResizeAtOpset10", 10,
       [](Module &M, Function &F) {
         F.createSave("out", F.createResizeNearest(
                                 "r", fph(M, {1, 2, 2, 1}, "x"), {1, 2, 2, 1}));
       },
       [](const onnx::ModelProto &m) {
         // At opset 10 Resize has the data and the scales as its only inputs.
         EXPECT_EQ(inputsOf(nodesOfType(m, "Resize")[0]),
                   (Names{"x", "r_scale"}));
       }},
      {"ResizeFromOpset11HasARegionInput", 11,
       [](Module &M, Function &F) {
         F.createSave("out", F.createResizeNearest(
                                 "r", fph(M, {1, 2, 2, 1}, "x"), {1, 2, 2, 1}));
       },
       [](const onnx::ModelProto &m) {
         // Opset 11 put the region between the data and the scales. Inputs are positional, so the
         // region has to be named for the scales to land in third place.
         EXPECT_EQ(inputsOf(nodesOfType(m, "Resize")[0]),
                   (Names{"x", "r_roi", "r_scale"}));
       }},
      {"LeakyReluAndConvTransposeKeepTheirAttributes", 13,
       [](Module &M, Function &F) {
         F.createSave("a", F.createLeakyRELU("lrelu", fph(M, {4}, "x"), 0.2f));
         auto *in = F.createTranspose("to_nhwc", fph(M, {1, 2, 3, 3}, "y"),
                                      {0, 2, 3, 1});
         // ONNX keeps a transposed convolution's filter as input channels, output channels,
         // height, width. With {1, 2, 3, 0} the w of {2, 4, 2, 2} becomes {4, 2, 2, 2} with the
         // output channels first and the input channels last, as the graph's node reads it.
         auto *filter = F.createTranspose(
             "filter_t", fph(M, {2, 4, 2, 2}, "w"), {1, 2, 3, 0});
         // The result's size follows from (3 - 1) * 2 + 2 = 6 in each spatial dimension, for an
         // input of 3, stride 2 and a 2x2 filter.
         auto *deconv = F.createConvTranspose(
             "deconv", in, filter, fph(M, {4}, "b"),
             M.uniqueType(ElemKind::FloatTy, {1, 6, 6, 4}), {2, 2}, {2, 2},
             {0, 0, 0, 0}, 1, {1, 1});
         F.createSave("c", F.createTranspose("to_nchw", deconv, {0, 3, 1, 2}));
       },
       [](const onnx::ModelProto &m) {
         EXPECT_FLOAT_EQ(attr(*nodesOfType(m, "LeakyRelu")[0], "alpha")->f(),
                         0.2f);
         auto d = nodesOfType(m, "ConvTranspose");
         ASSERT_EQ(d.size(), 1u);
         // The data and the filter are read through their transposes, the filter's permutation
         // included, so the operator names the original placeholders.
         EXPECT_EQ(inputsOf(d[0]), (Names{"y", "w", "b"}));
         ASSERT_NE(attr(*d[0], "strides"), nullptr);
         EXPECT_EQ(attr(*d[0], "strides")->ints(1), 2);
         EXPECT_NE(attr(*d[0], "kernel_shape"), nullptr);
       }},
      {"CumSumTakesItsAxis", 13,
       [](Module &M, Function &F) {
         // Sums along dimension 1, from the end and with the element itself included.
         F.createSave("out", F.createCumSum("cs", fph(M, {2, 3}, "x"), 1,
                                            false, true));
       },
       [](const onnx::ModelProto &m) {
         auto cs = nodesOfType(m, "CumSum");
         ASSERT_EQ(cs.size(), 1u);
         EXPECT_EQ(attr(*cs[0], "reverse")->i(), 1);
         // ONNX takes the axis of CumSum as a tensor, which is why it is looked up through the
         // second input.
         EXPECT_EQ(attr(*cs[0], "axis"), nullptr);
         const onnx::TensorProto *axis = initializer(m, cs[0]->input(1));
         ASSERT_NE(axis, nullptr);
         // The axis is written as a scalar, a tensor without dims that still holds one value.
         EXPECT_EQ(axis->dims_size(), 0);
         EXPECT_EQ(int64Data(axis), Ints{1});
       },
       /* readBack: the importer sums along axis 0 only */ false},
      {"TileChainsAreOneTile", 13,
       [](Module &M, Function &F) {
         // The two nodes repeat x twice along dimension 0 and three times along dimension 1.
         // ONNX's Tile takes a count for each dimension, so one operator with {2, 3} covers both
         // and turns {2, 3} into {4, 9}.
         auto *t1 = F.createTile("t1", fph(M, {2, 3}, "x"), 2, 0);
         F.createSave("out", F.createTile("t2", t1, 3, 1));
         F.createSave("one", F.createTile("t3", fph(M, {4}, "y"), 5, 0));
       },
       [](const onnx::ModelProto &m) {
         auto tiles = nodesOfType(m, "Tile");
         // Three tiles in the graph and two in the model: the chain as one, and the one of y.
         ASSERT_EQ(tiles.size(), 2u);
         EXPECT_TRUE(nodesOfType(m, "Constant").empty());
         // The merged operator's counts are named after the first tile of the chain.
         EXPECT_EQ(int64Data(initializer(m, "t1_repeats")), (Ints{2, 3}));
         EXPECT_EQ(int64Data(initializer(m, "t3_repeats")), Ints{5});
       }},
      {"ClipBeforeOpset11", 6, clipOfX,
       [](const onnx::ModelProto &m) {
         auto c = nodesOfType(m, "Clip");
         ASSERT_EQ(c.size(), 1u);
         // Before opset 11 the bounds are attributes, so the data is the only input.
         EXPECT_EQ(c[0]->input_size(), 1);
         EXPECT_FLOAT_EQ(attr(*c[0], "min")->f(), -0.5f);
       }},
      {"ClipFromOpset11TakesInputs", 13, clipOfX,
       [](const onnx::ModelProto &m) {
         auto c = nodesOfType(m, "Clip");
         ASSERT_EQ(c.size(), 1u);
         // Data, lower bound and upper bound, in this order.
         EXPECT_EQ(c[0]->input_size(), 3);
         EXPECT_EQ(attr(*c[0], "min"), nullptr);
       }},
      {"LayerNormalizationAtOpset17", 17,
       [](Module &M, Function &F) {
         F.createSave("out",
                      F.createLayerNormalization(
                          "ln", M.uniqueType(ElemKind::FloatTy, {2, 3, 4}),
                          fph(M, {2, 3, 4}, "x"), fph(M, {4}, "scale"),
                          fph(M, {4}, "bias"), 1e-3f));
       },
       [](const onnx::ModelProto &m) {
         auto ln = nodesOfType(m, "LayerNormalization");
         ASSERT_EQ(ln.size(), 1u);
         EXPECT_EQ(ln[0]->domain(), "");
         ASSERT_NE(attr(*ln[0], "axis"), nullptr);
         // The axis comes from the shape of the scale: it covers 1 of the 3 dimensions, so
         // normalization begins at 3 - 1 = 2. The opset table has a scale of {3, 4}, which gives
         // axis 1.
         EXPECT_EQ(attr(*ln[0], "axis")->i(), 2);
       },
       /* readBack: the importer has no LayerNormalization */ false},
      {"PadValueHasTheDataKind", 13,
       [](Module &M, Function &F) {
         // The pads list the amounts in front of the dimensions first and those behind them after:
         // 1 row before and 2 columns after turn {2, 2} into {3, 4}.
         F.createSave("out", F.createPad(
                                 "pad", ph(M, ElemKind::Int32ITy, {2, 2}, "x"),
                                 M.uniqueType(ElemKind::Int32ITy, {3, 4}), 0,
                                 {1, 0, 0, 2}, 7.0f));
       },
       [](const onnx::ModelProto &m) {
         const onnx::TensorProto *v = initializer(m, "pad_value");
         ASSERT_NE(v, nullptr);
         // The node holds its value as the float 7.0, but ONNX wants the padding value in the
         // data's element type.
         EXPECT_EQ(v->data_type(), onnx::TensorProto_DataType_INT32);
       }},
  };
  return table;
}

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter by its name.
// Without it the report would show the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Has no state: each test builds its Module itself, so cases cannot affect each other.
class StandardOperators : public ::testing::TestWithParam<Case> {};

/// The tensors bound to \p placeholders as a GraphProto of initializers
/// named after them, the form of the committed reference files.
void writeTensors(const std::string &path, PlaceholderBindings &bindings,
                  const std::vector<Placeholder *> &placeholders) {
  onnx::GraphProto graph;
  // Each placeholder must have a tensor in the bindings, because its contents are dereferenced
  // below.
  for (Placeholder *PH : placeholders) {
    onnx::TensorProto *t = graph.add_initializer();
    // The name ties a tensor to the model's input or output, so the order of the list does not
    // matter to a reader.
    t->set_name(PH->getName().str());
    ONNXModelWriter::writeTensor(*bindings.get(PH), t, false, true);
  }
  std::ofstream out(path, std::ios::binary);
  graph.SerializeToOstream(&out);
}

// Takes one case through the whole path: build, write, check the form, run the graph, write the
// files for ONNX Runtime if asked, then read the model back, run it and compare. The form is
// checked first, so a wrong operator is reported even when the later steps stop the test.
TEST_P(StandardOperators, WriteWhatTheGraphComputes) {
  const Case &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  c.build(M, *F);
  // Establishes that the graph itself is valid, so that an error from here on comes from writing
  // or reading it.
  ASSERT_TRUE(F->verify());
  auto bytes = writeStandard(*F, c.opset);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  const onnx::ModelProto model = parseModel(*bytes);
  c.expect(model);

  // The graph's results on the interpreter, or its reference's.
  Function *runA = M.createFunction("runA");
  // The function written is F in either case. A reference only replaces what the interpreter runs,
  // and is built after the writing, in the same module, where it finds F's placeholders.
  if (c.reference) {
    c.reference(M, *runA);
  } else {
    // What runs is a copy, so F stays as it was built for the calls below that ask which
    // placeholders are its outputs.
    F->clone(runA);
  }
  PlaceholderBindings a;
  // The 11 has to match the one given for the model read back: the two results can be compared
  // only if both runs start from the same inputs.
  bindInputs(M, *F, a, 11);
  Error errA = runOnInterpreter(*runA, a);
  ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));

  // Stands before the readBack check, so the files are written for the cases that the importer
  // cannot read as well, which are the ones that depend on them.
  if (const char *out = std::getenv("TARQ_WRITER_MODELS_OUT")) {
    // The case for ONNX Runtime, with the interpreter's numbers.
    const std::string base = std::string(out) + "/case_" + c.name;
    std::ofstream(base + ".onnx", std::ios::binary) << *bytes;
    // After the run the bindings hold the inputs and the results together, so they are sorted here
    // by whether F writes them.
    std::vector<Placeholder *> ins, outs;
    for (Placeholder *PH : M.getPlaceholders()) {
      (isOutput(PH, *F) ? outs : ins).push_back(PH);
    }
    writeTensors(base + ".inputs.pb", a, ins);
    writeTensors(base + ".outputs.pb", a, outs);
  }
  if (!c.readBack) {
    return;
  }
  // From here on the test works on a second module, made from the written bytes alone. Nothing of
  // the first graph is reused except the inputs bound in the same way.
  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  PlaceholderBindings b;
  bindInputs(*loaded->M, *loaded->F, b, 11);
  Function *runB = loaded->F->clone("runB");
  Error errB = runOnInterpreter(*runB, b);
  ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
  // The comparison returns a text that describes the difference, and an empty one for results that
  // are close enough, so a failure prints where the two runs part.
  EXPECT_EQ(closeOutputs(*runA, a, *runB, b), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardOperators, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

/// The interpreter computes no index32 argmax, so this one is only written:
/// ONNX's int64 indices are cast to the argmax's kind.
TEST(StandardOperatorsArgmax, AnIndex32ArgmaxIsCastFromTheIndices) {
  // With the argmax as the only result, the model has one output, and the checks below can follow
  // it from the Cast to the declared type.
  Module M;
  Function *F = M.createFunction("f");
  auto *pool = F->createMaxPool("pool", fph(M, {1, 4, 4, 2}, "x"), 2, 2, 0,
                                ElemKind::Int32ITy, NHWC);
  F->createSave("argmax", pool->getArgmax());
  auto bytes = writeStandard(*F);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  const onnx::ModelProto model = parseModel(*bytes);
  auto casts = nodesOfType(model, "Cast");
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(attr(*casts[0], "to")->i(), onnx::TensorProto_DataType_INT32);
  // The Cast writes the graph's output itself, so no further copy stands between them.
  EXPECT_EQ(casts[0]->output(0), "argmax");
  ASSERT_EQ(model.graph().output_size(), 1);
  // The type declared for the output has to follow the Cast and not ONNX's int64 indices, or the
  // model would contradict itself.
  EXPECT_EQ(model.graph().output(0).type().tensor_type().elem_type(),
            onnx::TensorProto_DataType_INT32);
}

TEST(StandardOperatorsBlockedConv, TheActivationIsWrittenWithItsBounds) {
  // One activation without a trace in the model, one with a name only and one with a name and two
  // bounds.
  const struct {
    FusedActivation act;
    std::vector<float> args;
  } cases[] = {{FusedActivation::NONE, {}},
               {FusedActivation::RELU, {}},
               {FusedActivation::CLIP, {-0.5f, 6.0f}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.act));
    Module M;
    Function *F = M.createFunction("f");
    // The filter of {2, 2, 2, 2, 8} holds the output channels in 2 blocks of 8, which makes the 16
    // channels of bias and result. The spatial size is the usual 4 - 2 + 1 = 3.
    auto *conv = F->addNode(new CPUConvDKKC8Node(
        "dkkc8", M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 16}),
        fph(M, {1, 4, 4, 2}, "x"), fph(M, {2, 2, 2, 2, 8}, "w"),
        fph(M, {16}, "b"), {2, 2}, {1, 1}, {0, 0, 0, 0}, 1, c.act, c.args));
    F->createSave("out", conv);
    auto bytes = writeStandard(*F);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    auto convs = nodesOfType(model, "CPUConvDKKC8");
    ASSERT_EQ(convs.size(), 1u);
    const onnx::AttributeProto *act = attr(*convs[0], "fused_activation");
    const onnx::AttributeProto *args =
        attr(*convs[0], "fused_activation_args");
    // Without an activation neither attribute is written, so a reader has to take their absence as
    // none.
    if (c.act == FusedActivation::NONE) {
      EXPECT_EQ(act, nullptr);
      EXPECT_EQ(args, nullptr);
      continue;
    }
    ASSERT_NE(act, nullptr);
    // RELU has no bounds, yet the attribute is expected, with an empty list. Only NONE leaves it
    // out.
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(act->s(), c.act == FusedActivation::RELU ? "RELU" : "CLIP");
    EXPECT_EQ(std::vector<float>(args->floats().begin(), args->floats().end()),
              c.args);
  }
}

/// Every case's graph, written at every opset the writer accepts, passes
/// the ONNX checker's full check (writeStandard runs it) at the opset
/// written, which is never below the one asked for.
TEST(StandardOperatorsChecker, EveryCasePassesAtEveryOpset) {
  for (const Case &c : cases()) {
    // The opset stored in a case plays no part here, and its expect function is not called, since
    // that describes the form at the case's own opset only.
    for (uint64_t opset = ONNXModelWriter::lowestStandardOpset;
         opset <= ONNXModelWriter::highestStandardOpset; ++opset) {
      SCOPED_TRACE(std::string(c.name) + " at opset " + std::to_string(opset));
      Module M;
      Function *F = M.createFunction("f");
      c.build(M, *F);
      auto bytes = writeStandard(*F, opset);
      ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
      const onnx::ModelProto model = parseModel(*bytes);
      ASSERT_GE(model.opset_import_size(), 1);
      // Not an equality, because a graph whose form came with a later opset makes the writer raise
      // the opset of the whole model.
      EXPECT_GE(uint64_t(model.opset_import(0).version()), opset);
    }
  }
}

//===----------------------------------------------------------------------===//
// Forms that depend on the opset
//===----------------------------------------------------------------------===//

/// A graph whose standard form depends on the opset: the lowest opset at
/// which that form exists (the writer raises a lower one to it), and what
/// the model written at \p opset holds.
struct OpsetCase {
  // The GoogleTest name of the case, with the same limits as in the other tables: unique, and of
  // letters, digits and underscores.
  const char *name;
  std::function<void(Module &, Function &)> build;
  // Compared exactly: the model must state the larger of this and the opset asked for. A 1 says
  // that no opset is raised, which includes nodes that go to the custom domain where ONNX has no
  // fitting operator.
  uint64_t lowest;
  // Receives the opset written and not the one asked for. With lowest at 7 and opset 3 asked for,
  // it is called with 7.
  std::function<void(const onnx::ModelProto &, uint64_t opset)> expect;
  /// The first opset from which the importer reads the form back (the
  /// numbers are compared from there on).
  uint64_t readBackFrom = 7;
};

/// The average pool of a 1x2x3x3 input, 3x3 window, stride 1, pads 1, as
/// the importer lays it out, counting the pads or not.
std::function<void(Module &, Function &)> avgPool(bool countPads) {
  // The flag is captured by value, since the returned function is kept in a table long after this
  // call has ended.
  return [countPads](Module &M, Function &F) {
    auto *in = F.createTranspose("to_nhwc", fph(M, {1, 2, 3, 3}, "x"),
                                 {0, 2, 3, 1});
    // A 3x3 window with a pad of 1 keeps the 3x3 size. At a corner it covers 4 elements of the
    // input and 5 pads, so the sum is divided by 9 when pads count and by 4 when they do not,
    // which makes the two settings differ in the result.
    auto *pool = F.createAvgPool("pool", in, 3, 1, 1, NHWC, countPads);
    F.createSave("out", F.createTranspose("to_nchw", pool, {0, 3, 1, 2}));
  };
}

// Null stands for a missing node as well as for a missing attribute. A case that needs to tell
// them apart counts the nodes first, as AvgPoolLeavingPadsOut does.
const onnx::AttributeProto *attrOfFirst(const onnx::ModelProto &m,
                                        const std::string &opType,
                                        const std::string &name) {
  auto nodes = nodesOfType(m, opType);
  return nodes.empty() ? nullptr : attr(*nodes[0], name);
}

/// The RoiAlign of a 1x2x4x4 map over two boxes, as the importer lays it
/// out, with boxes aligned to the pixel grid or not and with batch indices
/// of \p indexKind.
std::function<void(Module &, Function &)> roiAlign(bool aligned,
                                                   ElemKind indexKind) {
  return [=](Module &M, Function &F) {
    Tensor boxes(ElemKind::FloatTy, {2, 4});
    // Two boxes of four coordinates each, both inside the 4x4 map and with corners between the
    // grid points, where a shift of the sampling grid changes the values read.
    const float corners[] = {0.0f, 0.0f, 2.5f, 3.0f, 1.0f, 0.5f, 3.5f, 2.0f};
    for (size_t i = 0; i < 8; ++i) {
      boxes.getHandle<float>().raw(i) = corners[i];
    }
    Tensor indices(indexKind, {2});
    // The map has a single batch, so 0 is the only valid index for both boxes, whatever kind the
    // indices have.
    indices.zero();
    auto *in = F.createTranspose("to_nhwc", fph(M, {1, 2, 4, 4}, "x"),
                                 {0, 2, 3, 1});
    auto *roi = F.createROIAlign(
        "roi", in, M.createConstant("boxes", std::move(boxes)),
        M.createConstant("indices", std::move(indices)), 2, 2, 2, 1.0f,
        aligned, false, PoolingMode::AVG);
    F.createSave("out", F.createTranspose("to_nchw", roi, {0, 3, 1, 2}));
  };
}

/// What a layout-bound node whose ONNX operator came with opset \p from
/// (never, when 0) writes: from there that operator of the default
/// domain, reading x and writing the output; before it the node in the
/// custom-operator encoding (\p custom), between the layout Transposes.
std::function<void(const onnx::ModelProto &, uint64_t)>
layoutBound(const char *onnx, const char *custom, uint64_t from) {
  // Captures the two names as pointers, so they have to be string literals or other storage that
  // outlives the table.
  return [=](const onnx::ModelProto &m, uint64_t opset) {
    // With from at 0 the first part is false at every opset, and the custom form is expected
    // throughout.
    if (from && opset >= from) {
      auto ops = nodesOfType(m, onnx);
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0]->domain(), "");
      // The operator takes over both layout transposes of the graph, which is why none may be left
      // in the model.
      EXPECT_EQ(ops[0]->input(0), "x");
      EXPECT_EQ(ops[0]->output(0), "out");
      EXPECT_TRUE(nodesOfType(m, "Transpose").empty());
      return;
    }
    auto ops = nodesOfType(m, custom);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->domain(), tarqCustomOpDomain);
    auto transposes = nodesOfType(m, "Transpose");
    ASSERT_EQ(transposes.size(), 2u);
    // The nodes come in execution order: the first Transpose feeds the custom operator and the
    // second one reads its result and writes the output. The custom operator keeps the graph's own
    // layout, so both are still needed.
    EXPECT_EQ(transposes[1]->input(0), ops[0]->output(0));
    EXPECT_EQ(transposes[1]->output(0), "out");
  };
}

/// The nearest-neighbour resize of a 1x4x4x1 input by \p scale in both
/// spatial dimensions.
std::function<void(Module &, Function &)> resizeNearest(float scale) {
  // Dimensions 1 and 2 are the spatial ones of the channels-last input: a scale of 2 gives 8x8 and
  // a scale of 0.5 gives 2x2. Batches and channels keep the factor 1.
  return [=](Module &M, Function &F) {
    F.createSave("out", F.createResizeNearest("r", fph(M, {1, 4, 4, 1}, "x"),
                                              {1.0f, scale, scale, 1.0f}));
  };
}

/// x and y quantized to one i8 type (scale 0.5, offset 3), their clip to
/// [-1.2, 2.7], maximum and minimum, dequantized.
void byteExtremaAndClip(Module &M, Function &F) {
  // One type for both operands, so the maximum and the minimum can be taken on the stored bytes
  // without rescaling.
  TypeRef q = M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 3);
  auto *x = F.createQuantize("qx", fph(M, {2, 3}, "x"), q);
  auto *y = F.createQuantize("qy", fph(M, {2, 3}, "y"), q);
  // Each result leaves the graph as a float, so the model's outputs need no scale or offset. The
  // appended "_f" keeps the dequantization's name apart from the clip, max or min node of that
  // name.
  auto deq = [&](const char *name, NodeValue v) {
    F.createSave(name, F.createDequantize(std::string(name) + "_f", v,
                                          ElemKind::FloatTy));
  };
  // The bounds are real numbers and lie between stored values of the type, so the writer has to
  // round them to bytes: -1.2 is 0.6 and 2.7 is 8.4 in units of the type.
  deq("clip", F.createClip("clip", x, -1.2f, 2.7f));
  deq("max", F.createMax("max", x, y));
  deq("min", F.createMin("min", x, y));
}

/// The elements of a one-element initializer of \p m, as integers.
int64_t scalarInitializer(const onnx::ModelProto &m, const std::string &name) {
  // A tensor is used only if its name matches and it has raw bytes. One of another element type
  // than the two below is passed over, and the search ends in the failure at the bottom.
  for (const auto &t : m.graph().initializer()) {
    if (t.name() != name || t.raw_data().empty()) {
      continue;
    }
    switch (t.data_type()) {
    case onnx::TensorProto_DataType_INT8:
      // The byte is turned into int8_t before it is widened, so a stored 0xFF reads as -1 and not
      // as 255.
      return int8_t(t.raw_data()[0]);
    case onnx::TensorProto_DataType_INT64: {
      int64_t v;
      std::memcpy(&v, t.raw_data().data(), 8);
      return v;
    }
    default:
      break;
    }
  }
  // Records the failure without leaving the function, since a fatal assertion needs a function
  // that returns void. The 0 only lets the caller go on.
  ADD_FAILURE() << "no integer initializer " << name;
  return 0;
}

// The members of a row are the name, the graph, the lowest opset, the expected form and, where it
// is not 7, the first opset at which the numbers are compared. A last member above the highest
// opset switches that comparison off for the row.
const std::vector<OpsetCase> &opsetCases() {
  static const std::vector<OpsetCase> table = {
      {"AvgPoolCountingPads", avgPool(true), 7,
       [](const onnx::ModelProto &m, uint64_t) {
         // The attribute came with opset 7, and without it ONNX leaves the pads out. Counting them
         // cannot be expressed before, which is why the row's lowest opset is 7.
         const auto *a = attrOfFirst(m, "AveragePool", "count_include_pad");
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->i(), 1);
       }},
      {"AvgPoolLeavingPadsOut", avgPool(false), 1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         ASSERT_EQ(nodesOfType(m, "AveragePool").size(), 1u);
         const auto *a = attrOfFirst(m, "AveragePool", "count_include_pad");
         // Older forms of AveragePool leave the pads out and have no attribute to say so. From
         // opset 7 the 0 is written even though it is the default.
         if (opset < 7) {
           EXPECT_EQ(a, nullptr);
         } else {
           ASSERT_NE(a, nullptr);
           EXPECT_EQ(a->i(), 0);
         }
       }},
      {"BroadcastIsExpand",
       [](Module &M, Function &F) {
         // Expand exists from opset 8, so both the lowest opset and the first comparison of this
         // row are 8.
         F.createSave("out", F.createBroadcast("b", fph(M, {3}, "y"),
                                               {2, 3, 4}, 1));
       },
       8,
       [](const onnx::ModelProto &m, uint64_t) {
         EXPECT_EQ(nodesOfType(m, "Expand").size(), 1u);
       },
       8},
      {"ReshapeTakesItsShape",
       [](Module &M, Function &F) {
         F.createSave("out",
                      F.createReshape("r", fph(M, {2, 3}, "x"), {3, 2}));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         auto r = nodesOfType(m, "Reshape");
         ASSERT_EQ(r.size(), 1u);
         const onnx::AttributeProto *shape = attr(*r[0], "shape");
         // The target shape moved from an attribute to a second input with opset 5. The two forms
         // exclude each other, so the absent one is checked as well.
         if (opset < 5) {
           EXPECT_EQ(r[0]->input_size(), 1);
           ASSERT_NE(shape, nullptr);
           EXPECT_EQ(std::vector<int64_t>(shape->ints().begin(),
                                          shape->ints().end()),
                     (Ints{3, 2}));
         } else {
           EXPECT_EQ(r[0]->input_size(), 2);
           EXPECT_EQ(shape, nullptr);
         }
       },
       5},
      {"PowOfAScalarExponent",
       [](Module &M, Function &F) {
         F.createSave("sq", F.createPow("pow", fph(M, {2, 3}, "x"), 2.0f));
       },
       7,
       [](const onnx::ModelProto &m, uint64_t) {
         auto pows = nodesOfType(m, "Pow");
         ASSERT_EQ(pows.size(), 1u);
         EXPECT_EQ(pows[0]->input_size(), 2);
         // Pow of opset 1 needed this attribute to broadcast a scalar exponent. The form of opset
         // 7 broadcasts by itself, and the row raises lower opsets to it.
         EXPECT_EQ(attr(*pows[0], "broadcast"), nullptr);
       }},
      {"MaxPoolIndicesForItsArgmax",
       [](Module &M, Function &F) {
         // Saving the argmax is what raises the opset: the indices output of MaxPool came with
         // opset 8.
         auto *pool = F.createMaxPool("pool", fph(M, {1, 4, 4, 2}, "x"), 2, 2,
                                      0, ElemKind::Int64ITy, NHWC);
         F.createSave("values", pool->getResult());
         F.createSave("argmax", pool->getArgmax());
       },
       8,
       [](const onnx::ModelProto &m, uint64_t) {
         auto pools = nodesOfType(m, "MaxPool");
         ASSERT_EQ(pools.size(), 1u);
         EXPECT_EQ(pools[0]->output_size(), 2);
       },
       8},
      {"BatchNormalizationOverChannels",
       [](Module &M, Function &F) {
         // The channels are in dimension 1 of {1, 3, 2, 2}, where ONNX normalizes, unlike the
         // batch normalization over the last dimension in the first table.
         F.createSave("out",
                      F.createBatchNormalization(
                          "bn", M.uniqueType(ElemKind::FloatTy, {1, 3, 2, 2}),
                          fph(M, {1, 3, 2, 2}, "x"), fph(M, {3}, "beta"),
                          fph(M, {3}, "gamma"), fph(M, {3}, "mean"),
                          fph(M, {3}, "var"), 1, 1e-5f, 0.9f));
       },
       6,
       [](const onnx::ModelProto &m, uint64_t) {
         auto bn = nodesOfType(m, "BatchNormalization");
         ASSERT_EQ(bn.size(), 1u);
         EXPECT_EQ(bn[0]->domain(), "");
       }},
      {"TileTakesItsRepeats",
       [](Module &M, Function &F) {
         F.createSave("out", F.createTile("t", fph(M, {2, 3}, "x"), 2, 1));
       },
       6,
       [](const onnx::ModelProto &m, uint64_t) {
         auto t = nodesOfType(m, "Tile");
         ASSERT_EQ(t.size(), 1u);
         // The data and the repeats. The form of opset 1 took a single count and an axis instead,
         // and is not written.
         EXPECT_EQ(t[0]->input_size(), 2);
       }},
      {"GemmWithoutC",
       [](Module &M, Function &F) {
         // The empty NodeValue stands for the missing C. ONNX made that input optional with opset
         // 11, so the row's lowest opset is 11.
         auto *gemm = F.addNode(new GemmNode(
             "gemm", M.uniqueType(ElemKind::FloatTy, {2, 4}),
             fph(M, {2, 3}, "a"), fph(M, {3, 4}, "b"), NodeValue(), 1.0f,
             1.0f, false, false));
         F.createSave("out", gemm);
       },
       11,
       [](const onnx::ModelProto &m, uint64_t) {
         auto g = nodesOfType(m, "Gemm");
         ASSERT_EQ(g.size(), 1u);
         EXPECT_EQ(g[0]->input_size(), 2);
       },
       /* the interpreter needs C */ 18},
      {"FullyConnectedBroadcastsItsBias",
       [](Module &M, Function &F) {
         F.createSave("out", F.createFullyConnected(
                                 "fc", fph(M, {2, 3}, "x"), fph(M, {3, 4}, "w"),
                                 fph(M, {4}, "b")));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         const auto *b = attrOfFirst(m, "Gemm", "broadcast");
         // The bias of {4} is added to a {2, 4} product. Up to opset 6 Gemm does so only when told
         // to by this attribute, and from opset 7 it broadcasts without it.
         if (opset < 7) {
           ASSERT_NE(b, nullptr);
           EXPECT_EQ(b->i(), 1);
         } else {
           EXPECT_EQ(b, nullptr);
         }
       }},
      {"LayerNormalizationIsStandardFromOpset17",
       [](Module &M, Function &F) {
         F.createSave("out",
                      F.createLayerNormalization(
                          "ln", M.uniqueType(ElemKind::FloatTy, {2, 3, 4}),
                          fph(M, {2, 3, 4}, "x"), fph(M, {3, 4}, "scale"),
                          fph(M, {3, 4}, "bias"), 1e-5f));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         // This operator has the same type name in both domains, so the search finds it at each
         // opset and only the domain tells which of the two was written.
         auto ln = nodesOfType(m, "LayerNormalization");
         ASSERT_EQ(ln.size(), 1u);
         if (opset < 17) {
           EXPECT_EQ(ln[0]->domain(), tarqCustomOpDomain);
           return;
         }
         EXPECT_EQ(ln[0]->domain(), "");
         EXPECT_EQ(m.opset_import_size(), 1);
         ASSERT_NE(attr(*ln[0], "axis"), nullptr);
         // The scale of {3, 4} covers the last 2 of the 3 dimensions, hence axis 3 - 2 = 1.
         EXPECT_EQ(attr(*ln[0], "axis")->i(), 1);
         EXPECT_FLOAT_EQ(attr(*ln[0], "epsilon")->f(), 1e-5f);
         EXPECT_EQ(inputsOf(ln[0]), (Names{"x", "scale", "bias"}));
       },
       /* the importer reads ONNX's LayerNormalization as no operator */ 18},
      // A node that falls back to the custom domain leaves the layout
      // Transposes around it in the graph.
      {"RoiAlignOfBoxesNotAligned", roiAlign(false, ElemKind::Int64ITy), 1,
       layoutBound("RoiAlign", "Tarq_ROIAlign", 10), 1},
      {"RoiAlignOfAlignedBoxes", roiAlign(true, ElemKind::Int64ITy), 1,
       layoutBound("RoiAlign", "Tarq_ROIAlign", 16), 1},
      {"RoiAlignOfIndex32BatchIndices", roiAlign(false, ElemKind::Int32ITy), 1,
       layoutBound("RoiAlign", "Tarq_ROIAlign", 0), 1},
      {"ResizeBilinearAsTheImporterLaysItOut",
       [](Module &M, Function &F) {
         auto *in = F.createTranspose("to_nhwc", fph(M, {1, 2, 3, 3}, "x"),
                                      {0, 2, 3, 1});
         // The factors are given in the graph's channels-last order, so the 3x3 image becomes 6x6
         // and the 2 channels stay.
         auto *r = F.createResizeBilinear("r", in, {1.0f, 2.0f, 2.0f, 1.0f});
         F.createSave("out", F.createTranspose("to_nchw", r, {0, 3, 1, 2}));
       },
       1, layoutBound("Resize", "Tarq_ResizeBilinear", 10), 1},
      {"PadNamesItsPadsAsTheOpsetDoes",
       [](Module &M, Function &F) {
         // One row in front and two columns behind: {2, 3} becomes {3, 5}. The sizes and the value
         // 0.5 are the same at all opsets, so only the way they are written changes.
         F.createSave("out", F.createPad("pad", fph(M, {2, 3}, "x"),
                                         M.uniqueType(ElemKind::FloatTy,
                                                      {3, 5}),
                                         0, {1, 0, 0, 2}, 0.5f));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         auto pads = nodesOfType(m, "Pad");
         ASSERT_EQ(pads.size(), 1u);
         EXPECT_EQ(pads[0]->domain(), "");
         // Opset 1 calls them "paddings", opset 2 "pads"; from opset 11
         // they are an input.
         EXPECT_EQ(attr(*pads[0], "paddings") != nullptr, opset == 1);
         EXPECT_EQ(attr(*pads[0], "pads") != nullptr,
                   opset >= 2 && opset <= 10);
         // Data, pads and value from opset 11, the data alone before it.
         EXPECT_EQ(pads[0]->input_size(), opset >= 11 ? 3 : 1);
       },
       1},
      {"IntegerArithmeticCameWithOpset6",
       [](Module &M, Function &F) {
         // The element kind is what matters in this row: the forms of Add, Sub and Mul before
         // opset 6 take no integers, so the opset is raised and the operators stay in the default
         // domain.
         Placeholder *x = ph(M, ElemKind::Int32ITy, {2, 3}, "x");
         Placeholder *y = ph(M, ElemKind::Int32ITy, {2, 3}, "y");
         F.createSave("sum", F.createAdd("add", x, y));
         F.createSave("difference", F.createSub("sub", x, y));
         F.createSave("product", F.createMul("mul", x, y));
       },
       6,
       [](const onnx::ModelProto &m, uint64_t) {
         for (const char *op : {"Add", "Sub", "Mul"}) {
           auto nodes = nodesOfType(m, op);
           ASSERT_EQ(nodes.size(), 1u) << op;
           EXPECT_EQ(nodes[0]->domain(), "") << op;
         }
       },
       6},
      {"ResizeNearestEnlargingIsUpsampleFromOpset7", resizeNearest(2.0f), 1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         // Three forms of one node: the custom operator up to opset 6, Upsample from 7 to 9 and
         // Resize from 10. Each is expected exactly once.
         const char *op = opset < 7    ? "ResizeNearest"
                          : opset < 10 ? "Upsample"
                                       : "Resize";
         auto nodes = nodesOfType(m, op);
         ASSERT_EQ(nodes.size(), 1u) << op;
         EXPECT_EQ(nodes[0]->domain(), opset < 7 ? tarqCustomOpDomain : "");
         if (opset >= 7 && opset < 9) {
           // The scales are an attribute before opset 9.
           EXPECT_EQ(nodes[0]->input_size(), 1);
           const onnx::AttributeProto *scales = attr(*nodes[0], "scales");
           ASSERT_NE(scales, nullptr);
           EXPECT_EQ(std::vector<float>(scales->floats().begin(),
                                        scales->floats().end()),
                     (std::vector<float>{1.0f, 2.0f, 2.0f, 1.0f}));
         }
       }},
      {"ResizeNearestShrinkingIsResize", resizeNearest(0.5f), 1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         // Upsample only enlarges.
         EXPECT_TRUE(nodesOfType(m, "Upsample").empty());
         // Between opsets 7 and 9 this graph takes another way than the enlarging one, so below
         // opset 10 no Resize may appear either, and the numbers are compared from 10 on.
         EXPECT_EQ(nodesOfType(m, "Resize").size(), opset >= 10 ? 1u : 0u);
       },
       10},
      {"LessOfFloatsAtEveryOpset",
       [](Module &M, Function &F) {
         F.createSave("out", F.createCmpLT("lt", fph(M, {2, 3}, "x"),
                                           fph(M, {2, 3}, "y")));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t) {
         auto less = nodesOfType(m, "Less");
         ASSERT_EQ(less.size(), 1u);
         EXPECT_EQ(less[0]->domain(), "");
       },
       1},
      {"LessOfIntegersFromOpset9",
       [](Module &M, Function &F) {
         // The same comparison as in the row before, but of int64, which ONNX's Less accepts from
         // opset 9. Lower opsets are not raised: the node goes to the custom domain under the same
         // type name.
         F.createSave("out", F.createCmpLT(
                                 "lt", ph(M, ElemKind::Int64ITy, {2, 3}, "x"),
                                 ph(M, ElemKind::Int64ITy, {2, 3}, "y")));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         auto less = nodesOfType(m, "Less");
         ASSERT_EQ(less.size(), 1u);
         EXPECT_EQ(less[0]->domain(), opset >= 9 ? "" : tarqCustomOpDomain);
       },
       1},
      {"ByteExtremaAndClipFromOpset12", byteExtremaAndClip, 1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         for (const char *op : {"Clip", "Max", "Min"}) {
           // In the custom domain these kinds carry the prefix, for example "Tarq_Clip", because
           // ONNX has operators of the same names.
           const std::string written =
               opset >= 12 ? op : std::string("Tarq_") + op;
           auto nodes = nodesOfType(m, written);
           ASSERT_EQ(nodes.size(), 1u) << written;
           EXPECT_EQ(nodes[0]->domain(), opset >= 12 ? "" : tarqCustomOpDomain)
               << written;
         }
         if (opset >= 12) {
           // The stored values nearest -1.2 / 0.5 + 3 and 2.7 / 0.5 + 3.
           EXPECT_EQ(scalarInitializer(m, "clip_min"), 1);
           EXPECT_EQ(scalarInitializer(m, "clip_max"), 8);
         }
       },
       1},
      {"IntegerClipFromOpset12",
       [](Module &M, Function &F) {
         Placeholder *x = ph(M, ElemKind::Int64ITy, {2, 3}, "x");
         // Bounds of 1.0 and 3.0 are whole numbers, so they can be written as int64 values without
         // changing the clip.
         F.createSave("out", F.createClip("clip", x, 1.0f, 3.0f));
         // A bound between integers stays a float.
         F.createSave("out2", F.createClip("clip2", x, 0.5f, 3.0f));
       },
       1,
       [](const onnx::ModelProto &m, uint64_t opset) {
         auto clips = nodesOfType(m, "Clip");
         ASSERT_EQ(clips.size(), 2u);
         for (const auto *c : clips) {
           // From opset 12 only the node "clip" is standard. The other one has the bound 0.5,
           // which no int64 can hold, so it remains a custom operator at every opset.
           EXPECT_EQ(c->domain(), opset >= 12 && c->name() == "clip"
                                      ? ""
                                      : tarqCustomOpDomain)
               << c->name();
         }
         if (opset >= 12) {
           EXPECT_EQ(scalarInitializer(m, "clip_min"), 1);
           EXPECT_EQ(scalarInitializer(m, "clip_max"), 3);
         }
       },
       1},
  };
  return table;
}

// Prints the case's name in failure reports, as the overload for the first table does.
void PrintTo(const OpsetCase &c, std::ostream *os) { *os << c.name; }

// A fixture without members, separate from the first one because its parameter is of another type.
// A plain test further down uses the suite's name too.
class StandardOperatorsAtOpsets : public ::testing::TestWithParam<OpsetCase> {
};

TEST_P(StandardOperatorsAtOpsets, TheFormOfTheOpsetOrTheLowestThatHasIt) {
  const OpsetCase &c = GetParam();
  // The loop is inside the test, so a row is one test over all opsets. A fatal assertion at one
  // opset therefore ends the row, and the trace below says at which opset that happened.
  for (uint64_t opset = ONNXModelWriter::lowestStandardOpset;
       opset <= ONNXModelWriter::highestStandardOpset; ++opset) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, *F);
    ASSERT_TRUE(F->verify());
    auto bytes = writeStandard(*F, opset);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    // An opset below the form's first one is raised to it, and a higher one stays: with lowest at
    // 8, asking for 3 writes 8 and asking for 13 writes 13.
    const uint64_t written = std::max(opset, c.lowest);
    ASSERT_GE(model.opset_import_size(), 1);
    EXPECT_EQ(model.opset_import(0).domain(), "");
    EXPECT_EQ(uint64_t(model.opset_import(0).version()), written);
    c.expect(model, written);
    // The model is written and its form checked at this opset all the same. Only the comparison of
    // numbers is skipped.
    if (written < c.readBackFrom) {
      continue;
    }
    // What the written model computes, read back, against the graph.
    Function *runA = F->clone("runA");
    PlaceholderBindings a;
    // Both sides get the same 7, so the graph and the model read back start from equal inputs.
    bindInputs(M, *F, a, 7);
    Error errA = runOnInterpreter(*runA, a);
    ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));
    auto loaded = loadFromString(*bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    PlaceholderBindings b;
    bindInputs(*loaded->M, *loaded->F, b, 7);
    Function *runB = loaded->F->clone("runB");
    Error errB = runOnInterpreter(*runB, b);
    ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
    EXPECT_EQ(closeOutputs(*runA, a, *runB, b), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardOperatorsAtOpsets, ::testing::ValuesIn(opsetCases()),
    [](const ::testing::TestParamInfo<OpsetCase> &info) {
      return info.param.name;
    });

/// Every unary kind that ONNX has an operator for is written as that
/// operator, in the default domain, from the opset that has its form, and
/// under its own name in the custom domain before it: a kind that the
/// writer's table misses would be written in the custom domain at every
/// opset.
TEST(StandardOperatorsUnary, EveryUnaryKindIsItsOnnxOperator) {
  using Build = std::function<Node *(Function &, NodeValue)>;
  const struct {
    const char *onnx;
    // The first opset at which the standard form is expected. The test also writes one below it,
    // so a value that is too high or too low fails on one side of the step.
    uint64_t opset;
    // The element kind of the input, which can decide the opset: Abs is tested on int32 and Not on
    // booleans.
    ElemKind kind;
    Build build;
  } cases[] = {
      {"Not", 1, ElemKind::BoolTy,
       [](Function &F, NodeValue x) { return F.createNot("n", x); }},
      {"Abs", 6, ElemKind::Int32ITy,
       [](Function &F, NodeValue x) { return F.createAbs("n", x); }},
      {"Neg", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createNeg("n", x); }},
      {"Floor", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createFloor("n", x); }},
      {"Sign", 9, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createSign("n", x); }},
      {"Ceil", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createCeil("n", x); }},
      {"Round", 11, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createRound("n", x); }},
      {"Sqrt", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createSqrt("n", x); }},
      {"Reciprocal", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createReciprocal("n", x); }},
      {"Sin", 7, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createSin("n", x); }},
      {"Cos", 7, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createCos("n", x); }},
      {"Log", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createLog("n", x); }},
      {"Asin", 7, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createAsin("n", x); }},
      {"Acos", 7, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createAcos("n", x); }},
      {"Atan", 7, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createAtan("n", x); }},
      {"Erf", 9, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createErf("n", x); }},
      {"Exp", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createExp("n", x); }},
      {"Relu", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createRelu("n", x); }},
      {"Tanh", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createTanh("n", x); }},
      {"Sigmoid", 6, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createSigmoid("n", x); }},
      {"Softplus", 1, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createSoftPlus("n", x); }},
      {"HardSwish", 14, ElemKind::FloatTy,
       [](Function &F, NodeValue x) { return F.createHardSwish("n", x); }},
  };
  for (const auto &c : cases) {
    // The opset just before the standard form, the first one with it and a late one. For HardSwish
    // these are 13, 14 and 17.
    for (uint64_t opset : {c.opset - 1, c.opset, uint64_t(17)}) {
      // A kind that is standard from opset 1 has nothing before it: its first value is 0, which
      // the writer refuses.
      if (opset < ONNXModelWriter::lowestStandardOpset) {
        continue;
      }
      SCOPED_TRACE(std::string(c.onnx) + " at opset " + std::to_string(opset));
      Module M;
      Function *F = M.createFunction("f");
      Node *N = c.build(*F, ph(M, c.kind, {2, 3}, "x"));
      F->createSave("out", N);
      auto bytes = writeStandard(*F, opset);
      ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
      const onnx::ModelProto model = parseModel(*bytes);
      // One node and no more, so the kind is neither split into several operators nor followed by
      // a copy into the output.
      ASSERT_EQ(model.graph().node_size(), 1);
      const onnx::NodeProto &op = model.graph().node(0);
      if (opset < c.opset) {
        EXPECT_EQ(op.domain(), tarqCustomOpDomain);
        // Below its opset the node is written under its kind's own name, which may differ from the
        // ONNX one.
        EXPECT_EQ(op.op_type(), N->getKindName());
      } else {
        EXPECT_EQ(op.domain(), "");
        EXPECT_EQ(op.op_type(), c.onnx);
      }
    }
  }
}

/// Opsets that do not exist, or whose operators the writer does not know,
/// are refused in standard-operator mode; the custom-operator encoding does
/// not depend on them.
TEST(StandardOperatorsAtOpsets, OpsetsOutsideTheKnownOnesAreRefused) {
  // One value below the range, the first one above it and one far above it. The middle one moves
  // along when the writer learns a new opset.
  for (uint64_t opset : {uint64_t(0), ONNXModelWriter::highestStandardOpset + 1,
                         uint64_t(100)}) {
    SCOPED_TRACE(opset);
    Module M;
    Function *F = M.createFunction("f");
    clipOfX(M, *F);
    std::string out;
    Error err = Error::empty();
    // All the work happens in the constructor, so the temporary object is enough. It reports
    // through the Error and, with an empty path, writes into the string passed last.
    ONNXModelWriter("", *F, 7, opset, &err, false, false,
                    /* useTarqCustomOps */ false, true, {},
                    ConstantFoldingRecordMap(), {}, &out);
    // Takes the value out of the Error so that its code and message can be examined. A null value
    // would mean that the opset was accepted.
    auto value = detail::takeErrorValue(std::move(err));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->getErrorCode(),
              ErrorValue::ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
    EXPECT_NE(value->getMessage().find("opset " + std::to_string(opset)),
              std::string::npos)
        << value->getMessage();
    Error custom = Error::empty();
    // The same opset with the custom-operator encoding must succeed, which shows that the refusal
    // belongs to standard-operator mode and not to the number as such.
    ONNXModelWriter("", *F, 7, opset, &custom, false, false,
                    /* useTarqCustomOps */ true, true, {},
                    ConstantFoldingRecordMap(), {}, &out);
    EXPECT_FALSE(bool(custom)) << errorText(std::move(custom));
  }
}

//===----------------------------------------------------------------------===//
// What a runtime checks on loading a model
//===----------------------------------------------------------------------===//

/// Graphs whose models had two nodes of one name, which the ONNX checker
/// lets pass and ONNX Runtime refuses: the copies of a result saved more
/// than once, and a node of the writer's own that meets a node of the
/// function of its name. Every node keeps a name of its own, and the model
/// read back computes what the graph does.
TEST(StandardOperatorsNames, EveryNodeHasANameOfItsOwn) {
  const struct {
    const char *why;
    std::function<void(Module &, Function &)> build;
  } cases[] = {
      {"a result saved twice",
       [](Module &M, Function &F) {
         auto *r = F.createRelu("relu", fph(M, {4}, "x"));
         F.createSave("a", r);
         // The second save of one result is what calls for a copy: a node's output has one name in
         // ONNX and cannot be two graph outputs at once.
         F.createSave("b", r);
       }},
      {"a result saved twice and read",
       [](Module &M, Function &F) {
         auto *r = F.createRelu("relu", fph(M, {4}, "x"));
         F.createSave("a", r);
         F.createSave("b", r);
         // Here the result also has a reader inside the graph, so it needs a value name of its own
         // beside the two outputs.
         F.createSave("c", F.createTanh("tanh", r));
       }},
      {"a splat saved twice",
       [](Module &M, Function &F) {
         auto *s = F.createSplat("splat", M.uniqueType(ElemKind::FloatTy, {2}),
                                 1.5f);
         F.createSave("a", s);
         F.createSave("b", s);
       }},
      {"a node named as the copy of a saved splat",
       [](Module &M, Function &F) {
         F.createSave("a", F.createSplat("splat",
                                         M.uniqueType(ElemKind::FloatTy, {2}),
                                         1.5f));
         // Takes the very name that the writer makes up for the copy of "splat", so one of the two
         // nodes has to be renamed.
         F.createSave("b", F.createRelu("splat_copy_0", fph(M, {2}, "x")));
       }},
  };
  for (const auto &c : cases) {
    // One early and one later opset, because the nodes the writer adds can differ between them.
    for (uint64_t opset : {uint64_t(7), uint64_t(13)}) {
      SCOPED_TRACE(std::string(c.why) + " at opset " + std::to_string(opset));
      Module M;
      Function *F = M.createFunction("f");
      c.build(M, *F);
      ASSERT_TRUE(F->verify());
      auto bytes = writeStandard(*F, opset);
      ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
      const onnx::ModelProto model = parseModel(*bytes);
      std::set<std::string> names;
      for (const auto &node : model.graph().node()) {
        EXPECT_FALSE(node.name().empty());
        // The insertion reports false for a name that is already in the set, and the message then
        // shows the duplicate.
        EXPECT_TRUE(names.insert(node.name()).second) << node.name();
      }

      Function *runA = F->clone("runA");
      PlaceholderBindings a;
      bindInputs(M, *F, a, 3);
      Error errA = runOnInterpreter(*runA, a);
      ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));
      auto loaded = loadFromString(*bytes);
      ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
      PlaceholderBindings b;
      bindInputs(*loaded->M, *loaded->F, b, 3);
      Function *runB = loaded->F->clone("runB");
      Error errB = runOnInterpreter(*runB, b);
      ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
      // Renaming must not change what the nodes are connected to, so the results are compared as
      // well as the names.
      EXPECT_EQ(closeOutputs(*runA, a, *runB, b), "");
    }
  }
}

/// A saved result that other nodes read too is written under its own name
/// and copied to its placeholder by an Identity named after its node and
/// result number; a result saved only is written straight under the
/// placeholder's name.
TEST(StandardOperatorsNames, CopiesOfASavedResultAreNamedAfterItsNode) {
  // What is expected of one Identity: its node name, the value it reads and the value it writes.
  struct Copy {
    std::string name, input, output;
  };
  const struct {
    const char *why;
    std::function<void(Module &, Function &)> build;
    std::vector<Copy> copies;
  } cases[] = {
      {"a result saved and read",
       [](Module &M, Function &F) {
         auto *r = F.createRelu("relu", fph(M, {4}, "x"));
         // The placeholder is renamed after the save is made, so that "pa" in the model can only
         // come from the placeholder and not from the save node "a".
         F.createSave("a", r)->getPlaceholder()->setName("pa");
         F.createSave("t", F.createTanh("tanh", r))
             ->getPlaceholder()
             ->setName("pt");
       },
       {{"relu_copy_0", "relu", "pa"}}},
      {"a result saved only",
       [](Module &M, Function &F) {
         // No reader besides the save, so the Relu can write "pa" itself and no Identity is
         // expected.
         F.createSave("a", F.createRelu("relu", fph(M, {4}, "x")))
             ->getPlaceholder()
             ->setName("pa");
       },
       {}},
      {"the second result of two, saved and read",
       [](Module &M, Function &F) {
         // The values are saved only and need no copy. The indices are saved and also read by the
         // Add, so result 1 is copied: "topk_copy_1" reads "topk_out_1" and writes "pi".
         auto *topk = F.createTopK("topk", fph(M, {2, 5}, "x"), 2);
         F.createSave("v", topk->getValues())->getPlaceholder()->setName("pv");
         F.createSave("i", topk->getIndices())
             ->getPlaceholder()
             ->setName("pi");
         F.createSave("s", F.createAdd("add", topk->getIndices(),
                                       topk->getIndices()))
             ->getPlaceholder()
             ->setName("ps");
       },
       {{"topk_copy_1", "topk_out_1", "pi"}}},
      {"a result saved twice, the copies in use-list order (the latest "
       "user first): the second copy's name is made its own",
       [](Module &M, Function &F) {
         // The save of "b" was made last and so comes first in the list of users, which gives it
         // the plain name "relu_copy_0". The copy for "a" wants the same name and gets "__1"
         // appended.
         auto *r = F.createRelu("relu", fph(M, {4}, "x"));
         F.createSave("a", r)->getPlaceholder()->setName("pa");
         F.createSave("b", r)->getPlaceholder()->setName("pb");
       },
       {{"relu_copy_0", "relu", "pb"}, {"relu_copy_0__1", "relu", "pa"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, *F);
    ASSERT_TRUE(F->verify());
    auto bytes = writeStandard(*F);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    std::vector<const onnx::NodeProto *> copies =
        nodesOfType(model, "Identity");
    // The lists are compared by position below, so the order of the copies in the model counts,
    // and not only their number.
    ASSERT_EQ(copies.size(), c.copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
      EXPECT_EQ(copies[i]->name(), c.copies[i].name);
      ASSERT_EQ(copies[i]->input_size(), 1);
      EXPECT_EQ(copies[i]->input(0), c.copies[i].input);
      ASSERT_EQ(copies[i]->output_size(), 1);
      EXPECT_EQ(copies[i]->output(0), c.copies[i].output);
    }
  }
}

/// Graphs of the writer's operators over each element kind, written at
/// every opset: the form written takes the element kinds (as ONNX
/// Runtime's choice of a kernel checks), or the opset is raised to the
/// one that has it, or the node goes to the custom domain.
TEST(StandardOperatorsElementKinds, EveryFormTakesItsKindsAtEveryOpset) {
  using Build = std::function<void(Module &, Function &, ElemKind)>;
  // A quantized placeholder cannot be made without a scale and an offset, so those kinds get 1.0
  // and 0. The other kinds take the plain form.
  auto in = [](Module &M, ElemKind k, std::vector<dim_t> dims,
               const char *name) {
    return isQuantizedElemKind(k)
               ? M.createPlaceholder(k, dims, 1.0f, 0, name, false)
               : M.createPlaceholder(k, dims, name, false);
  };
  // Turns a function that creates a node of two operands into a Build. The inner lambda copies
  // what it uses, so the result stays valid in the table after this call has returned.
  auto binary = [&](auto create) -> Build {
    return [=](Module &M, Function &F, ElemKind k) {
      F.createSave("out", create(F, in(M, k, {2, 3}, "x"),
                                 in(M, k, {2, 3}, "y")));
    };
  };
  auto unary = [&](auto create) -> Build {
    return [=](Module &M, Function &F, ElemKind k) {
      F.createSave("out", create(F, in(M, k, {2, 3}, "x")));
    };
  };
  const struct {
    const char *name;
    Build build;
  } builds[] = {
      {"Add", binary([](Function &F, NodeValue x, NodeValue y) {
         return F.createAdd("op", x, y);
       })},
      {"Div", binary([](Function &F, NodeValue x, NodeValue y) {
         return F.createDiv("op", x, y);
       })},
      {"Max", binary([](Function &F, NodeValue x, NodeValue y) {
         return F.createMax("op", x, y);
       })},
      {"Less", binary([](Function &F, NodeValue x, NodeValue y) {
         return F.createCmpLT("op", x, y);
       })},
      {"Concat", binary([](Function &F, NodeValue x, NodeValue y) {
         return F.createConcat("op", {x, y}, 0);
       })},
      {"MatMul",
       [=](Module &M, Function &F, ElemKind k) {
         // Built by hand because the operands differ in shape: {2, 3} times {3, 2} gives {2, 2},
         // while the binary helper makes two of {2, 3}.
         F.createSave("out", F.createMatMul("op", in(M, k, {2, 3}, "x"),
                                            in(M, k, {3, 2}, "y")));
       }},
      {"Reshape", unary([](Function &F, NodeValue x) {
         return F.createReshape("op", x, {3, 2});
       })},
      {"Transpose", unary([](Function &F, NodeValue x) {
         return F.createTranspose("op", x, {1, 0});
       })},
      {"Slice", unary([](Function &F, NodeValue x) {
         // Start and end of each dimension, the end not included: both rows and the columns 1 and
         // 2, a {2, 2} result.
         return F.createSlice("op", x, {0, 1}, {2, 3});
       })},
      {"Tile", unary([](Function &F, NodeValue x) {
         return F.createTile("op", x, 2, 0);
       })},
      {"Clip", unary([](Function &F, NodeValue x) {
         return F.createClip("op", x, 1.0f, 3.0f);
       })},
      {"CumSum", unary([](Function &F, NodeValue x) {
         return F.createCumSum("op", x, 1, false, false);
       })},
      {"ReduceSum", unary([](Function &F, NodeValue x) {
         return F.createBatchedReduceAdd("op", x, 1);
       })},
      {"Abs",
       unary([](Function &F, NodeValue x) { return F.createAbs("op", x); })},
      {"Pad",
       [=](Module &M, Function &F, ElemKind k) {
         // The result's type is derived from the input's, so a quantized kind keeps its scale and
         // offset when the shape grows from {2, 3} to {3, 4}.
         NodeValue x = in(M, k, {2, 3}, "x");
         F.createSave("out",
                      F.createPad("op", x,
                                  M.uniqueTypeWithNewShape(x.getType(), {3, 4}),
                                  0, {1, 0, 0, 1}, 0.0f));
       }},
      {"TopK",
       [=](Module &M, Function &F, ElemKind k) {
         // Both results are saved, because their kinds differ: the values have the kind under test
         // and the indices do not.
         auto *t = F.createTopK("op", in(M, k, {2, 3}, "x"), 2);
         F.createSave("values", t->getValues());
         F.createSave("indices", t->getIndices());
       }},
      {"Gather",
       [=](Module &M, Function &F, ElemKind k) {
         // Only the data takes the kind under test. The indices are int64 throughout, as the
         // condition of the Select below is boolean throughout.
         F.createSave("out",
                      F.createGather("op", in(M, k, {2, 3}, "x"),
                                     in(M, ElemKind::Int64ITy, {2}, "i"), 0));
       }},
      {"Select",
       [=](Module &M, Function &F, ElemKind k) {
         F.createSave("out",
                      F.createSelect("op", in(M, ElemKind::BoolTy, {2, 3}, "c"),
                                     in(M, k, {2, 3}, "x"),
                                     in(M, k, {2, 3}, "y")));
       }},
  };
  // Runs the product of operators, element kinds and opsets. The graphs are written but not run,
  // so what counts here is that each valid one yields a model.
  for (const auto &b : builds) {
    for (ElemKind k : {ElemKind::FloatTy, ElemKind::Float16Ty,
                       ElemKind::Int32ITy, ElemKind::Int64ITy,
                       ElemKind::BoolTy, ElemKind::Int8QTy}) {
      for (uint64_t opset = ONNXModelWriter::lowestStandardOpset;
           opset <= ONNXModelWriter::highestStandardOpset; ++opset) {
        Module M;
        Function *F = M.createFunction("f");
        b.build(M, *F, k);
        // Whether a node accepts an element kind does not depend on the opset, so the first
        // refusal ends the opset loop and the test goes on with the next kind.
        if (!F->verify()) {
          // The kind does not take the element kind.
          break;
        }
        SCOPED_TRACE(std::string(b.name) + " of " +
                     Type::getElementName(k).str() + " at opset " +
                     std::to_string(opset));
        auto bytes = writeStandard(*F, opset);
        // Not fatal, so one run lists every combination that fails, each with its own trace.
        EXPECT_TRUE(bool(bytes)) << errorText(bytes.takeError());
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Operators in the custom domain
//===----------------------------------------------------------------------===//

/// x quantized, through a quantized FullyConnected of weights and bias of
/// their own scales and a Max of operands of other scales than its result,
/// dequantized: the two quantized results have scales and offsets that no
/// input gives them.
void quantizedFullyConnectedAndMax(Module &M, Function &F) {
  // Data, weights, bias and results all have their own scale, and x also feeds the Max, whose
  // other operand has scale 0.02 and whose result has 0.03. No result type can be guessed from an
  // operand.
  auto *x = F.createQuantize("qx", fph(M, {2, 3}, "x"),
                             M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.05f, 2));
  Constant *w = M.createConstant(ElemKind::Int8QTy, {3, 4}, 0.02f, -1, "w");
  // The bias scale of 0.001 is the product of the data's 0.05 and the weights' 0.02.
  Constant *bias =
      M.createConstant(ElemKind::Int32QTy, {4}, 0.001f, 0, "bias");
  auto weights = w->getPayloadMutable().getHandle<int8_t>();
  for (size_t i = 0; i < weights.size(); ++i) {
    // The remainders run from 0 to 100, so the weights stay between -50 and 50 and fit a byte. The
    // first ones are -50, -13, 24 and -40. All 12 differ, because 37 and 101 have no common
    // factor.
    weights.raw(i) = int8_t(int(i * 37 % 101) - 50);
  }
  auto biases = bias->getPayloadMutable().getHandle<int32_t>();
  for (size_t i = 0; i < biases.size(); ++i) {
    // Gives -200, -50, 100 and 250, which at scale 0.001 are -0.2, -0.05, 0.1 and 0.25.
    biases.raw(i) = int32_t(i * 150) - 200;
  }
  // The result type is passed in explicitly, with a scale and offset that appear nowhere else in
  // the graph, so the model read back can have them only if they were written.
  auto *fc = F.createFullyConnected(
      "fc", x, w, bias, M.uniqueType(ElemKind::Int8QTy, {2, 4}, 0.01f, -3));
  F.createSave("fc_out", F.createDequantize("fc_f", fc, ElemKind::FloatTy));
  auto *y =
      F.createQuantize("qy", fph(M, {2, 3}, "y"),
                       M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.02f, -5));
  auto *max = F.createMax(
      "max", M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.03f, 1), x, y);
  F.createSave("max_out", F.createDequantize("max_f", max, ElemKind::FloatTy));
}

/// What writing \p F in standard-operator mode at \p opset says on stderr;
/// \p bytes gets the model written.
std::string stderrOfWriting(Function &F, uint64_t opset, std::string &bytes) {
  ::testing::internal::CaptureStderr();
  // The result is kept and examined only after the captured text has been taken, so the capture
  // ends on failure too. If writing fails, the failure is recorded and the caller's string stays
  // as it was.
  auto written = writeStandard(F, opset);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(bool(written)) << errorText(written.takeError());
  if (written) {
    bytes = *written;
  }
  return said;
}

/// A quantized result written in the custom domain keeps its type: the
/// operator states it, as the custom-operator encoding states every type,
/// and the model read back has the very types and computes the same.
TEST(StandardOperatorsCustomDomain, QuantizedResultsKeepTheirTypes) {
  for (uint64_t opset : {uint64_t(10), uint64_t(13)}) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    Module M;
    Function *F = M.createFunction("f");
    quantizedFullyConnectedAndMax(M, *F);
    ASSERT_TRUE(F->verify());
    std::string bytes;
    stderrOfWriting(*F, opset, bytes);
    const onnx::ModelProto model = parseModel(bytes);
    // Pairs the operator type in the model with the name of the node in the graph, which is the
    // name it must have after reading back as well.
    const std::pair<const char *, const char *> written[] = {
        {"Tarq_FullyConnected", "fc"}, {"Tarq_Max", "max"}};
    for (const auto &w : written) {
      SCOPED_TRACE(w.first);
      auto nodes = nodesOfType(model, w.first);
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0]->domain(), tarqCustomOpDomain);
      // The expected numbers come from the graph's own node, so the scales in the builder can
      // change without touching this test.
      const Type &ty = *F->getNodeByName(w.second)->getType(0);
      ASSERT_NE(attr(*nodes[0], "o0_qScale"), nullptr);
      ASSERT_NE(attr(*nodes[0], "o0_qOffset"), nullptr);
      // An exact comparison: the scale has to survive as the same float, since a rounded one would
      // give another type.
      EXPECT_EQ(attr(*nodes[0], "o0_qScale")->f(), ty.getScale());
      EXPECT_EQ(attr(*nodes[0], "o0_qOffset")->i(), ty.getOffset());
    }

    auto loaded = loadFromString(bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    for (const auto &w : written) {
      const Node *N = loaded->F->getNodeByName(w.second);
      ASSERT_NE(N, nullptr) << w.second;
      // Compares the whole type: a difference in kind, shape, scale or offset would count.
      EXPECT_TRUE(
          N->getType(0)->isEqual(*F->getNodeByName(w.second)->getType(0)))
          << w.second << ": " << N->getType(0)->toString();
    }
    Function *runA = F->clone("runA");
    PlaceholderBindings a;
    bindInputs(M, *F, a, 5);
    Error errA = runOnInterpreter(*runA, a);
    ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));
    PlaceholderBindings b;
    bindInputs(*loaded->M, *loaded->F, b, 5);
    Function *runB = loaded->F->clone("runB");
    Error errB = runOnInterpreter(*runB, b);
    ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
    // Here the outputs must agree exactly, unlike in the tests that accept close results. With
    // equal types both sides do the same integer arithmetic.
    EXPECT_EQ(outputDifference(*runA, a, *runB, b), "");
  }
}

/// A model with operators in the custom domain passes the checker and runs
/// nowhere but in the system: writing it says so in one line naming them,
/// and a model of standard operators only says nothing.
TEST(StandardOperatorsCustomDomain, TheOperatorsAreNamedOnStderr) {
  const struct {
    const char *why;
    std::function<void(Module &, Function &)> build;
    const char *said;
  } cases[] = {
      {"quantized results", quantizedFullyConnectedAndMax,
       "WARNING: the ONNX model f holds operators that only tarq reads "
       "(domain ai.tarq): Tarq_FullyConnected, Tarq_Max\n"},
      {"kinds that ONNX lacks, one of them twice",
       [](Module &M, Function &F) {
         // Two nodes of one kind show that the notice names a kind and not each node: CmpLTE
         // appears once in the expected text.
         F.createSave("a", F.createCmpLTE("lte", fph(M, {4}, "x"),
                                          fph(M, {4}, "y")));
         F.createSave("b", F.createCmpLTE("lte2", fph(M, {4}, "z"),
                                          fph(M, {4}, "w")));
         F.createSave("c", F.createGelu("gelu", fph(M, {4}, "v")));
       },
       "WARNING: the ONNX model f holds operators that only tarq reads "
       "(domain ai.tarq): CmpLTE, Gelu\n"},
      {"standard operators only", clipOfX, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, *F);
    std::string bytes;
    // The whole text is compared, so a second line or any other output on stderr fails the case.
    // The last case expects nothing at all.
    EXPECT_EQ(stderrOfWriting(*F, 13, bytes), c.said);
  }
}

/// A folding record's subgraph is part of the model: the notice names the
/// custom-domain operators inside it and the record's own node, which no
/// runtime but the system reads and which is written in the system's
/// domain.
TEST(StandardOperatorsCustomDomain, TheNoticeNamesWhatFoldingSubgraphsHold) {
  const std::vector<float> values = {-1.5f, 0.25f, 2.0f, -3.0f};
  // Makes the constant that every folded subgraph starts from. Its four values have both signs,
  // and it has the {4} shape of the x it is later combined with.
  auto constant = [&](Module &M) {
    Constant *C = M.createConstant(ElemKind::FloatTy, {4}, "c");
    auto H = C->getPayloadMutable().getHandle<float>();
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
    return C;
  };
  const struct {
    const char *why;
    /// Builds the value folded into the constant that "x" is added to.
    std::function<NodeValue(Module &, Function &, Constant *)> folded;
    const char *said;
  } cases[] = {
      {"a custom-domain operator only inside the subgraph",
       [](Module &M, Function &F, Constant *C) -> NodeValue {
         // The Select reads the placeholder "y" and cannot be folded. What folds is the CmpLTE
         // with its Tanh, both of which depend on the constant only, so the custom operator ends
         // up inside the subgraph while the Select stays in the main graph.
         Node *lte = F.createCmpLTE("lte", C, F.createTanh("tanh", C));
         return F.createSelect("select", lte, fph(M, {4}, "y"), C);
       },
       "WARNING: the ONNX model f holds operators that only tarq reads "
       "(domain ai.tarq): CmpLTE, Tarq__ConstFoldSubgraph\n"},
      {"rescale",
       [](Module &M, Function &F, Constant *C) -> NodeValue {
         // The whole chain depends on the constant only and folds as one: quantized at scale 0.25,
         // rescaled to 0.5 and made a float again. RescaleQuantized is the part that has to be
         // named.
         Node *q = F.createQuantize("q", C, ElemKind::Int8QTy, 0.25f, -3);
         Node *r = F.createRescaleQuantized(
             "rescale", q, M.uniqueType(ElemKind::Int8QTy, {4}, 0.5f, 1));
         return F.createDequantize("dq", r, ElemKind::FloatTy);
       },
       "WARNING: the ONNX model f holds operators that only tarq reads "
       "(domain ai.tarq): RescaleQuantized, Tarq__ConstFoldSubgraph\n"},
      {"standard operators only in the subgraph",
       [](Module &, Function &F, Constant *C) -> NodeValue {
         // Tanh is an ONNX operator, so the record's own node is the only thing left for the
         // notice to name.
         return F.createTanh("tanh", C);
       },
       "WARNING: the ONNX model f holds operators that only tarq reads "
       "(domain ai.tarq): Tarq__ConstFoldSubgraph\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    NodeValue v = c.folded(M, *F, constant(M));
    F->createSave("out", F->createAdd("add", fph(M, {4}, "x"), v));
    ASSERT_TRUE(F->verify());
    CompilationContext cctx;
    // Folding replaces the computation in F by a constant and keeps in the record how it came
    // about. The writer needs that record to put the subgraph into the model.
    auto record = constantFoldAndRecord(F, cctx);
    ASSERT_TRUE(bool(record)) << errorText(record.takeError());
    // One record for each case, since each graph has a single result that folding turns into a
    // constant.
    ASSERT_EQ(record->size(), 1u);
    std::string bytes;
    Error err = Error::empty();
    ::testing::internal::CaptureStderr();
    {
      // The inner scope destroys the writer before the captured text is taken, so anything it says
      // up to its end is part of the comparison.
      ONNXModelWriter writer("", *F, 7, 13, &err, /* textMode */ false,
                             /* zipMode */ false, /* useTarqCustomOps */ false,
                             /* includeConstantData */ true, {}, *record, {},
                             &bytes);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Comes after the writing, which still reads the record, and before the assertions, so the
    // folding's leftovers are removed from the module even when a check fails.
    cleanupConstantFolding(M, *record);
    ASSERT_FALSE(bool(err)) << errorText(std::move(err));
    EXPECT_EQ(said, c.said);
    // The record's node is in the system's domain, with an opset import.
    const onnx::ModelProto model = parseModel(bytes);
    auto records = nodesOfType(model, constFoldSubgraphNodeName);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->domain(), tarqCustomOpDomain);
    // The import is searched for by domain and not by position, so its place in the list does not
    // matter.
    EXPECT_TRUE(std::any_of(
        model.opset_import().begin(), model.opset_import().end(),
        [](const onnx::OperatorSetIdProto &opset) {
          return opset.domain() == tarqCustomOpDomain;
        }));
  }
}

/// Written into a file, the model the notice names is the file.
TEST(StandardOperatorsCustomDomain, TheNoticeNamesTheFileWritten) {
  // A directory of its own for each run keeps tests that run at the same time from writing to the
  // same file.
  llvm::SmallString<128> dir;
  ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-notice", dir));
  const std::string path = (dir + "/gelu.onnx").str();
  Module M;
  Function *F = M.createFunction("main");
  F->createSave("y", F->createGelu("gelu", fph(M, {4}, "x")));
  ::testing::internal::CaptureStderr();
  Error err = Error::empty();
  ONNXModelWriter writer(path, *F, 7, 13, &err);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Removed before the first assertion, so a failing test leaves nothing behind. The checks below
  // need only the captured text and the path.
  llvm::sys::fs::remove_directories(dir);
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));
  // The function is called "main", which does not appear in the expected text: a model written to
  // a string is named after its function, one written to a file after its path.
  EXPECT_EQ(said, "WARNING: the ONNX model " + path +
                      " holds operators that only tarq reads (domain "
                      "ai.tarq): Gelu\n");
}

//===----------------------------------------------------------------------===//
// Layout-bound kinds in the graph's channels-last form
//===----------------------------------------------------------------------===//

/// A layout-bound node as the graph holds it, channels last, without layout
/// Transposes around it; its data comes from the placeholder "x".
struct ChannelsLastCase {
  const char *name;
  // Must give its data input the name "x", because the round trip looks that placeholder up by
  // name to fill it. The helper dataOf sees to this.
  std::function<void(Module &, Function &)> build;
  /// The operator the node becomes at every opset: its ONNX operator, the
  /// system's quantized operator of the graph's layout, or the
  /// custom-operator encoding; null where the opset decides.
  const char *opType;
};

// Makes a failing parameter appear by name.
void PrintTo(const ChannelsLastCase &c, std::ostream *os) { *os << c.name; }

using Dims = std::vector<dim_t>;

/// The type of kind \p k and shape \p dims; quantized kinds take \p scale
/// and \p offset.
TypeRef typeOf(Module &M, ElemKind k, const Dims &dims, float scale = 0.5f,
               int32_t offset = 3) {
  // Scale and offset are ignored for kinds that are not quantized, so one builder can serve float
  // and quantized kinds with the same arguments.
  return isQuantizedElemKind(k) ? M.uniqueType(k, dims, scale, offset)
                                : M.uniqueType(k, dims);
}

/// The data "x" of kind \p k. Standard-operator mode states no scale for a
/// graph input, so quantized data is quantized from a float "x".
NodeValue dataOf(Module &M, Function &F, ElemKind k, const Dims &dims,
                 float scale = 0.5f, int32_t offset = 3) {
  if (!isQuantizedElemKind(k)) {
    return M.createPlaceholder(k, dims, "x", false);
  }
  // The placeholder "x" is a float in this case too, and the quantization is a node of the graph.
  // The operator under test then reads quantized data with the scale and offset asked for.
  return F.createQuantize(
      "qx", M.createPlaceholder(ElemKind::FloatTy, dims, "x", false),
      typeOf(M, k, dims, scale, offset));
}

/// Saves \p v as \p name, a quantized value dequantized, for the same
/// reason.
void saveOf(Function &F, const std::string &name, NodeValue v) {
  // A value that is not quantized is saved as it is, such as the int64 argmax of a quantized pool.
  if (isQuantizedElemKind(v.getElementType())) {
    v = F.createDequantize(name + "_f", v, ElemKind::FloatTy);
  }
  F.createSave(name, v);
}

/// Values that differ from element to element, so that a dimension read
/// in another order changes the result.
void spreadValues(Tensor &T) {
  for (size_t i = 0, e = T.size(); i < e; ++i) {
    // Starts with -50, -13, 24 and -40 and stays between -50 and 50. The sequence repeats after
    // 101 elements, so neighbours along each dimension of these small tensors differ.
    const int v = int(i * 37 % 101) - 50;
    switch (T.getElementType()) {
    case ElemKind::FloatTy:
      // A division by 16 is exact in binary, and numbers of this size fit float16 and bfloat16
      // without rounding, so the three float kinds hold the same values.
      T.getHandle<float>().raw(i) = float(v) / 16.0f;
      break;
    case ElemKind::Float16Ty:
      T.getHandle<float16>().raw(i) = float16(float(v) / 16.0f);
      break;
    case ElemKind::BFloat16Ty:
      T.getHandle<bfloat16>().raw(i) = bfloat16(float(v) / 16.0f);
      break;
    case ElemKind::Int8QTy:
      T.getHandle<int8_t>().raw(i) = int8_t(v);
      break;
    case ElemKind::Int16QTy:
      // Uses more of the 16-bit range: at most 50 * 300 = 15000 in size, which still fits.
      T.getHandle<int16_t>().raw(i) = int16_t(v * 300);
      break;
    case ElemKind::Int32QTy:
    case ElemKind::Int32ITy:
      T.getHandle<int32_t>().raw(i) = v;
      break;
    case ElemKind::Int64ITy:
      T.getHandle<int64_t>().raw(i) = v;
      break;
    default:
      // Leaves the function at once, which works because it returns void. A new element kind in
      // the tables needs its own case here.
      FAIL() << "no spread values of "
             << Type::getElementName(T.getElementType()).str();
    }
  }
}

/// A constant of type \p ty holding spread values.
Constant *spreadConstant(Module &M, TypeRef ty, const char *name) {
  // The tensor is made from the full type, so a quantized constant carries the scale and offset of
  // that type and the spread values are its stored integers.
  Tensor T(*ty);
  spreadValues(T);
  return M.createConstant(name, std::move(T));
}

/// A constant of kind \p k holding 0.25, 0.5, ...: positive variances.
Constant *positiveConstant(Module &M, ElemKind k, dim_t n, const char *name) {
  Tensor T(k, {n});
  for (dim_t i = 0; i < n; ++i) {
    // Handles float16 and float only. For 4 channels the values are 0.25, 0.5, 0.75 and 1, which
    // both kinds hold exactly.
    if (k == ElemKind::Float16Ty) {
      T.getHandle<float16>().raw(i) = float16(0.25f * float(i + 1));
    } else {
      T.getHandle<float>().raw(i) = 0.25f * float(i + 1);
    }
  }
  return M.createConstant(name, std::move(T));
}

/// A dilated convolution of \p k, the quantized kinds with scales of their
/// own for filter, bias and result.
std::function<void(Module &, Function &)> convOf(ElemKind k) {
  return [=](Module &M, Function &F) {
    // A quantized convolution adds its bias to 32-bit sums, hence the int32 kind. Its scale of
    // 0.125 is the data's 0.5 times the filter's 0.25. Float kinds use their own kind for the
    // bias.
    const ElemKind biasKind = isQuantizedElemKind(k) ? ElemKind::Int32QTy : k;
    // A dilation of 2 spreads the 2x2 filter over 3x3 elements, so the 5x5 input gives 5 - 3 + 1 =
    // 3 in each spatial dimension.
    saveOf(F, "out",
           F.createConv(
               "conv", dataOf(M, F, k, {1, 5, 5, 2}),
               spreadConstant(M, typeOf(M, k, {3, 2, 2, 2}, 0.25f, 0), "w"),
               spreadConstant(M, typeOf(M, biasKind, {3}, 0.125f, 0), "b"),
               typeOf(M, k, {1, 3, 3, 3}, 4.0f, -2), {2, 2}, {1, 1},
               {0, 0, 0, 0}, 1, {2, 2}, NHWC));
  };
}

/// A dilated channelwise-quantized convolution of data of scale 0.5 whose
/// bias scales are the filter's times \p biasFactor.
std::function<void(Module &, Function &)> channelwiseConvOf(float biasFactor) {
  return [=](Module &M, Function &F) {
    Tensor scales(ElemKind::FloatTy, {3});
    Tensor biasScales(ElemKind::FloatTy, {3});
    for (unsigned i = 0; i < 3; ++i) {
      // Filter scales of 0.125, 0.25 and 0.375, one for each output channel, so a mix-up of
      // channels changes the result.
      scales.getHandle<float>().raw(i) = 0.125f * float(i + 1);
      // With a factor of 0.5, the data's scale, each bias scale is the product of data and filter
      // scale: 0.0625, 0.125 and 0.1875. The table's other factor, 0.375, breaks that relation,
      // and the node is then expected in the custom-operator encoding.
      biasScales.getHandle<float>().raw(i) = 0.125f * float(i + 1) * biasFactor;
    }
    Tensor offsets(ElemKind::Int32ITy, {3});
    Tensor biasOffsets(ElemKind::Int32ITy, {3});
    offsets.zero();
    biasOffsets.zero();
    // The scales that count are the per-channel constants passed to the node. The 1.0 in the types
    // of filter and bias is there because a quantized type needs some scale.
    saveOf(
        F, "out",
        F.addNode(new ChannelwiseQuantizedConvolutionNode(
            "cwq", typeOf(M, ElemKind::Int8QTy, {1, 3, 3, 3}, 2.0f, -1),
            dataOf(M, F, ElemKind::Int8QTy, {1, 5, 5, 2}, 0.5f, 3),
            spreadConstant(
                M, typeOf(M, ElemKind::Int8QTy, {3, 2, 2, 2}, 1.0f, 0), "w"),
            spreadConstant(M, typeOf(M, ElemKind::Int32QTy, {3}, 1.0f, 0), "b"),
            M.createConstant("fscales", std::move(scales)),
            M.createConstant("foffsets", std::move(offsets)),
            M.createConstant("bscales", std::move(biasScales)),
            M.createConstant("boffsets", std::move(biasOffsets)), {2, 2},
            {1, 1}, {0, 0, 0, 0}, 1, {2, 2}, FusedActivation::NONE, {})));
  };
}

std::function<void(Module &, Function &)> maxPoolOf(ElemKind k) {
  return [=](Module &M, Function &F) {
    // Kernel, stride and pads differ between height and width, so swapping the two would show.
    // Height gives (5 + 1 + 1 - 3) / 2 + 1 = 3 and width (5 + 0 + 1 - 2) / 1 + 1 = 5.
    auto *pool =
        F.createMaxPool("pool", dataOf(M, F, k, {2, 5, 5, 3}), {3, 2}, {2, 1},
                        {1, 0, 1, 1}, ElemKind::Int64ITy, NHWC);
    // Both results are saved, so the values and the int64 argmax are each compared after the trip
    // through the channels-first form.
    saveOf(F, "values", pool->getResult());
    saveOf(F, "argmax", pool->getArgmax());
  };
}

/// An average pool of \p k that counts the pads, into a result of scale
/// \p scale where the kind is quantized (the data's is 0.5, offset 3).
std::function<void(Module &, Function &)> avgPoolOf(ElemKind k,
                                                    float scale = 0.25f) {
  return [=](Module &M, Function &F) {
    // At scale 0.5 the offset becomes 3 as well, and the result has exactly the data's type. Only
    // then is the quantized pool expected as ONNX's AveragePool. At the default 0.25 with offset
    // -1 the custom-operator encoding has to state the type.
    saveOf(F, "out",
           F.createAvgPool(
               "pool", dataOf(M, F, k, {2, 5, 5, 3}),
               typeOf(M, k, {2, 3, 5, 3}, scale, scale == 0.5f ? 3 : -1),
               {3, 2}, {2, 1}, {1, 0, 1, 1}, NHWC, true));
  };
}

std::function<void(Module &, Function &)> adaptiveAvgPoolOf(ElemKind k) {
  return [=](Module &M, Function &F) {
    // Neither 2 nor 3 divides the 5 of the input, and the two target sizes differ, so windows are
    // uneven and height and width cannot be exchanged unnoticed. A quantized result gets the
    // data's own scale and offset by default.
    saveOf(F, "out",
           F.createAdaptiveAvgPool("pool", dataOf(M, F, k, {1, 5, 5, 3}),
                                   typeOf(M, k, {1, 2, 3, 3})));
  };
}

std::function<void(Module &, Function &)> spaceToDepthOf(ElemKind k) {
  return [=](Module &M, Function &F) {
    // Blocks of 2x2 turn {1, 4, 6, 3} into {1, 2, 3, 12}. The order in which a block's values land
    // in the 12 channels depends on the layout, which the spread values bring to light.
    saveOf(F, "out",
           F.createSpaceToDepth("s2d", dataOf(M, F, k, {1, 4, 6, 3}), 2));
  };
}

std::function<void(Module &, Function &)> lrnOf(ElemKind k) {
  return [=](Module &M, Function &F) {
    // A half width of 1 makes a window of 3 out of the 5 channels, so the neighbours that enter
    // each sum depend on which dimension is read as channels.
    saveOf(F, "out",
           F.createLocalResponseNormalization(
               "lrn", dataOf(M, F, k, {1, 3, 2, 5}), 1, 0.5f, 0.75f, 2.0f));
  };
}

/// A batch normalization of \p k over the last of the dimensions \p dims,
/// which hold 4 channels.
std::function<void(Module &, Function &)>
batchNormOf(ElemKind k, Dims dims = {2, 3, 2, 4}) {
  return [=](Module &M, Function &F) {
    // The node's result takes this value's type, so the shape is stated only once. The channel
    // dimension is the last one: 3 for the default four dimensions and 4 for five.
    NodeValue x = dataOf(M, F, k, dims);
    saveOf(F, "out",
           F.createBatchNormalization(
               "bn", x.getType(), x,
               spreadConstant(M, M.uniqueType(k, {4}), "beta"),
               positiveConstant(M, k, 4, "gamma"),
               spreadConstant(M, M.uniqueType(k, {4}), "mean"),
               positiveConstant(M, k, 4, "var"), unsigned(dims.size() - 1),
               1e-5f, 0.9f));
  };
}

/// An instance normalization over the last of the dimensions \p dims,
/// which hold 4 channels.
std::function<void(Module &, Function &)> instanceNormOf(Dims dims) {
  return [=](Module &M, Function &F) {
    // Needs a scale and a bias but no stored mean or variance, as the statistics come from the
    // data. All constants hold 4 values, so the last of the dimensions given must be 4.
    saveOf(F, "out",
           F.createInstanceNormalization(
               "in", dataOf(M, F, ElemKind::FloatTy, dims),
               spreadConstant(M, M.uniqueType(ElemKind::FloatTy, {4}), "beta"),
               positiveConstant(M, ElemKind::FloatTy, 4, "gamma"),
               unsigned(dims.size() - 1), 1e-5f));
  };
}

std::function<void(Module &, Function &)> resizeBilinearOf(ElemKind k) {
  return [=](Module &M, Function &F) {
    // Height and width are scaled by different factors, 2 and 1.5, and the image is not square, so
    // exchanged dimensions give another result.
    saveOf(F, "out",
           F.createResizeBilinear("r", dataOf(M, F, k, {1, 2, 3, 2}),
                                  {1.0f, 2.0f, 1.5f, 1.0f}));
  };
}

// Each row names the one operator type that must appear at all opsets the test writes. The rows of
// one kind differ in element kind, because that decides between ONNX's operator and the
// custom-operator encoding.
const std::vector<ChannelsLastCase> &channelsLastCases() {
  const ElemKind f32 = ElemKind::FloatTy, f16 = ElemKind::Float16Ty,
                 bf16 = ElemKind::BFloat16Ty, i8 = ElemKind::Int8QTy;
  // The builders copy the element kind they are given, so the table does not refer to the local
  // names above after the first call.
  static const std::vector<ChannelsLastCase> table = {
      {"ConvOfFloat", convOf(f32), "Conv"},
      {"ConvOfFloat16", convOf(f16), "Conv"},
      {"ConvOfBFloat16", convOf(bf16), "Tarq_Convolution"},
      {"ConvOfInt8", convOf(i8), "Conv"},
      {"ConvOfInt16", convOf(ElemKind::Int16QTy), "Tarq_Convolution"},
      {"ChannelwiseQuantizedConvDilated", channelwiseConvOf(0.5f),
       "ChannelwiseQuantizedConvolution"},
      {"ChannelwiseQuantizedConvOfBiasScalesOfItsOwn",
       channelwiseConvOf(0.375f), "Tarq_ChannelwiseQuantizedConvolution"},
      {"ConvTransposeDilated",
       [](Module &M, Function &F) {
         // With stride 1 and a dilation of 2 the result's size is (3 - 1) * 1 + (2 - 1) * 2 + 1 =
         // 5.
         saveOf(
             F, "out",
             F.createConvTranspose(
                 "deconv", dataOf(M, F, ElemKind::FloatTy, {1, 3, 3, 2}),
                 spreadConstant(
                     M, M.uniqueType(ElemKind::FloatTy, {4, 2, 2, 2}), "w"),
                 spreadConstant(M, M.uniqueType(ElemKind::FloatTy, {4}), "b"),
                 M.uniqueType(ElemKind::FloatTy, {1, 5, 5, 4}), {2, 2}, {1, 1},
                 {0, 0, 0, 0}, 1, {2, 2}));
       },
       "ConvTranspose"},
      {"Conv3DOfFloat",
       [](Module &M, Function &F) {
         // The three-dimensional form of the convolution: 3 - 2 + 1 = 2 along depth, height and
         // width, with the channels last in data and filter.
         saveOf(
             F, "out",
             F.createConv3D(
                 "conv3d", dataOf(M, F, ElemKind::FloatTy, {1, 3, 3, 3, 2}),
                 spreadConstant(
                     M, M.uniqueType(ElemKind::FloatTy, {4, 2, 2, 2, 2}), "w"),
                 spreadConstant(M, M.uniqueType(ElemKind::FloatTy, {4}), "b"),
                 M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 2, 4}), {2, 2, 2},
                 {1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1));
       },
       "Conv"},
      {"MaxPoolOfFloat", maxPoolOf(f32), "MaxPool"},
      {"MaxPoolOfFloat16", maxPoolOf(f16), "MaxPool"},
      {"MaxPoolOfBFloat16", maxPoolOf(bf16), "Tarq_MaxPool"},
      {"MaxPoolOfInt8", maxPoolOf(i8), "MaxPool"},
      {"AvgPoolOfFloat", avgPoolOf(f32), "AveragePool"},
      {"AvgPoolOfFloat16", avgPoolOf(f16), "AveragePool"},
      {"AvgPoolOfBFloat16", avgPoolOf(bf16), "Tarq_AvgPool"},
      {"AvgPoolOfInt8", avgPoolOf(i8), "Tarq_AvgPool"},
      {"AvgPoolOfInt8OfTheDataScale", avgPoolOf(i8, 0.5f), "AveragePool"},
      {"AvgPoolOfIndex32", avgPoolOf(ElemKind::Int32ITy), "Tarq_AvgPool"},
      {"AdaptiveAvgPoolOfFloat", adaptiveAvgPoolOf(f32), "AdaptiveAvgPool"},
      {"AdaptiveAvgPoolOfInt8", adaptiveAvgPoolOf(i8), "Tarq_AdaptiveAvgPool"},
      {"SpaceToDepthOfFloat", spaceToDepthOf(f32), "SpaceToDepth"},
      {"SpaceToDepthOfFloat16", spaceToDepthOf(f16), "SpaceToDepth"},
      {"SpaceToDepthOfBFloat16", spaceToDepthOf(bf16), "Tarq_SpaceToDepth"},
      {"SpaceToDepthOfInt8", spaceToDepthOf(i8), "Tarq_SpaceToDepth"},
      {"SpaceToDepthOfIndex64", spaceToDepthOf(ElemKind::Int64ITy),
       "Tarq_SpaceToDepth"},
      {"LRNOfFloat", lrnOf(f32), "LRN"},
      {"LRNOfFloat16", lrnOf(f16), "LRN"},
      {"LRNOfBFloat16", lrnOf(bf16), "Tarq_LocalResponseNormalization"},
      {"BatchNormalizationOfFloat", batchNormOf(f32), "BatchNormalization"},
      {"BatchNormalizationOfFloat16", batchNormOf(f16), "BatchNormalization"},
      // Where dimension 1 holds as many values as the channels, read over
      // dimension 1 it would normalize something else.
      {"BatchNormalizationOverTheLastOfFiveDimensions",
       batchNormOf(f32, {1, 4, 2, 3, 4}), "Tarq_BatchNormalization"},
      {"InstanceNormalizationOfFloat", instanceNormOf({2, 3, 2, 4}),
       "InstanceNormalization"},
      {"InstanceNormalizationOverTheLastOfThreeDimensions",
       instanceNormOf({2, 4, 4}), "Tarq_InstanceNormalization"},
      {"ResizeBilinearOfFloat", resizeBilinearOf(f32), nullptr},
      {"ResizeBilinearOfInt8", resizeBilinearOf(i8), "Tarq_ResizeBilinear"},
      {"RoiAlignOfFloat",
       [](Module &M, Function &F) {
         Tensor boxes(ElemKind::FloatTy, {2, 4});
         const float corners[] = {0.0f, 0.0f, 2.5f, 3.0f,
                                  1.0f, 0.5f, 3.5f, 2.0f};
         for (size_t i = 0; i < 8; ++i) {
           boxes.getHandle<float>().raw(i) = corners[i];
         }
         Tensor indices(ElemKind::Int64ITy, {2});
         // The first box reads batch 1 and the second one batch 0. The crossed order makes the
         // result depend on the indices being used and not on the position of the box.
         indices.getHandle<int64_t>().raw(0) = 1;
         indices.getHandle<int64_t>().raw(1) = 0;
         saveOf(F, "out",
                F.createROIAlign(
                    "roi", dataOf(M, F, ElemKind::FloatTy, {2, 4, 4, 3}),
                    M.createConstant("boxes", std::move(boxes)),
                    M.createConstant("indices", std::move(indices)), 2, 2, 2,
                    1.0f, false, false, PoolingMode::AVG));
       },
       nullptr},
  };
  return table;
}

/// Binds the placeholders of \p M, "x" with spread values.
void bindChannelsLast(Module &M, const Function &F,
                      PlaceholderBindings &bindings) {
  // Gives every placeholder a value first, then overwrites "x". Both the graph and the model read
  // back go through here, so they get the same data as long as the input keeps its name.
  bindInputs(M, F, bindings, 5);
  if (Placeholder *x = M.getPlaceholderByNameSlow("x")) {
    spreadValues(*bindings.get(x));
  }
}

// No members: the parameter is all that the round trip needs.
class ChannelsLastRoundTrip
    : public ::testing::TestWithParam<ChannelsLastCase> {};

/// Written in standard-operator mode at a few opsets and read back, the
/// node computes what the graph computes, bit for bit: however the writer
/// writes it (channels-first between Transposes, or in the custom domain),
/// the reader reads the same layout back.
TEST_P(ChannelsLastRoundTrip, ReadBackComputesWhatTheGraphComputes) {
  const ChannelsLastCase &c = GetParam();
  // A selection on both sides of the steps at which forms change, for example Resize and RoiAlign
  // at opset 10.
  for (uint64_t opset : {7u, 10u, 13u, 17u}) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, *F);
    ASSERT_TRUE(F->verify());
    auto bytes = writeStandard(*F, opset);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    // Rows with a null type are those whose operator depends on the opset. For them only the
    // numbers are compared.
    if (c.opType) {
      EXPECT_EQ(nodesOfType(parseModel(*bytes), c.opType).size(), 1u);
    }

    Function *runA = F->clone("runA");
    PlaceholderBindings a;
    bindChannelsLast(M, *F, a);
    Error errA = runOnInterpreter(*runA, a);
    ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));

    auto loaded = loadFromString(*bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    PlaceholderBindings b;
    bindChannelsLast(*loaded->M, *loaded->F, b);
    Function *runB = loaded->F->clone("runB");
    Error errB = runOnInterpreter(*runB, b);
    ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
    // Exact equality and not closeness: reading the model back should restore the same node in the
    // same layout, so the interpreter repeats the same operations in the same order.
    EXPECT_EQ(outputDifference(*runA, a, *runB, b), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelsLastRoundTrip, ::testing::ValuesIn(channelsLastCases()),
    [](const ::testing::TestParamInfo<ChannelsLastCase> &info) {
      return info.param.name;
    });

/// Writes the graph that \p build makes at \p opset and reads it back:
/// the node named \p name is read back as written.
void expectNodeReadBack(const std::function<void(Module &, Function &)> &build,
                        const char *name, uint64_t opset) {
  // A fatal assertion in here returns to the caller, whose loop goes on with the next opset. The
  // trace set by the caller names the case.
  Module M;
  Function *F = M.createFunction("f");
  build(M, *F);
  ASSERT_TRUE(F->verify());
  auto bytes = writeStandard(*F, opset);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  const Node *written = F->getNodeByName(name);
  const Node *read = loaded->F->getNodeByName(name);
  // On failure the whole function read back is printed, which shows what the node became or was
  // renamed to.
  ASSERT_NE(read, nullptr) << loaded->F->toString();
  EXPECT_EQ(read->getKind(), written->getKind());
  // The description is the node's text with its members and types, so one comparison covers
  // kernels, pads, layouts, scales and activations without listing them.
  EXPECT_EQ(read->getDebugDesc(), written->getDebugDesc());
}

/// Forms that the interpreter does not run, written at a few opsets and
/// read back: the node of the name written is the node the graph holds,
/// members and types alike.
TEST(StandardOperatorsChannelsLast, FormsTheInterpreterDoesNotRunReadBack) {
  const ElemKind i8 = ElemKind::Int8QTy;
  // The node member is the name to look up after reading back. It must be the name that the
  // builder gives the node under test.
  const struct {
    const char *name;
    const char *node;
    std::function<void(Module &, Function &)> build;
  } cases[] = {
      {"a quantized convolution with a fused activation", "conv",
       [=](Module &M, Function &F) {
         auto *conv = F.createConv(
             "conv", dataOf(M, F, i8, {1, 4, 4, 2}),
             spreadConstant(M, typeOf(M, i8, {3, 2, 2, 2}, 0.25f, 0), "w"),
             spreadConstant(M, typeOf(M, ElemKind::Int32QTy, {3}, 0.125f, 0),
                            "b"),
             typeOf(M, i8, {1, 3, 3, 3}, 4.0f, -2), {2, 2}, {1, 1},
             {0, 0, 0, 0}, 1, {1, 1}, NHWC);
         // The activation is set on the finished node, so the model has to carry it beside the
         // quantized convolution and the reader has to fuse it again.
         conv->setFusedActivation(FusedActivation::RELU);
         saveOf(F, "out", conv);
       }},
      {"a channelwise-quantized convolution with a fused activation", "cwq",
       [](Module &M, Function &F) {
         // Reuses the builder of the round trip and then changes the node it made, found by its
         // name "cwq".
         channelwiseConvOf(0.5f)(M, F);
         llvm::cast<ChannelwiseQuantizedConvolutionNode>(F.getNodeByName("cwq"))
             ->setFusedActivation(FusedActivation::RELU);
       }},
      {"a quantized convolution of the NCHW layout", "conv",
       [=](Module &M, Function &F) {
         // The layout is already channels first, so the reader must restore NCHW here and not the
         // channels-last form of the other convolutions.
         saveOf(
             F, "out",
             F.createConv(
                 "conv", dataOf(M, F, i8, {1, 2, 4, 4}),
                 spreadConstant(M, typeOf(M, i8, {3, 2, 2, 2}, 0.25f, 0), "w"),
                 spreadConstant(
                     M, typeOf(M, ElemKind::Int32QTy, {3}, 0.125f, 0), "b"),
                 typeOf(M, i8, {1, 3, 3, 3}, 4.0f, -2), {2, 2}, {1, 1},
                 {0, 0, 0, 0}, 1, {1, 1}, NCHW));
       }},
      {"a transposed convolution of bfloat16", "deconv",
       [](Module &M, Function &F) {
         const ElemKind k = ElemKind::BFloat16Ty;
         saveOf(F, "out",
                F.createConvTranspose(
                    "deconv", dataOf(M, F, k, {1, 3, 3, 2}),
                    spreadConstant(M, M.uniqueType(k, {4, 2, 2, 2}), "w"),
                    spreadConstant(M, M.uniqueType(k, {4}), "b"),
                    M.uniqueType(k, {1, 4, 4, 4}), {2, 2}, {1, 1}, {0, 0, 0, 0},
                    1, {1, 1}));
       }},
      {"a quantized max pool with an index32 argmax", "pool",
       [=](Module &M, Function &F) {
         // The argmax is index32, the kind that ONNX's int64 indices have to be converted to, so
         // the kind has to be restored too for the descriptions to agree.
         auto *pool =
             F.createMaxPool("pool", dataOf(M, F, i8, {1, 4, 4, 3}), {2, 2},
                             {2, 2}, {0, 0, 0, 0}, ElemKind::Int32ITy, NHWC);
         saveOf(F, "values", pool->getResult());
         saveOf(F, "argmax", pool->getArgmax());
       }},
      {"a quantized average pool of the NCHW layout", "pool",
       [=](Module &M, Function &F) {
         saveOf(F, "out",
                F.createAvgPool("pool", dataOf(M, F, i8, {1, 3, 4, 4}),
                                typeOf(M, i8, {1, 3, 2, 2}), {2, 2}, {2, 2},
                                {0, 0, 0, 0}, NCHW, false));
       }},
  };
  for (const auto &c : cases) {
    for (uint64_t opset : {7u, 13u, 17u}) {
      SCOPED_TRACE(std::string(c.name) + " at opset " + std::to_string(opset));
      expectNodeReadBack(c.build, c.node, opset);
    }
  }
}

//===----------------------------------------------------------------------===//
// The layout frame of channels-last operators
//===----------------------------------------------------------------------===//

/// Each node of \p m in the written order: "op name(inputs) -> outputs",
/// with the permutation of a Transpose.
std::vector<std::string> nodeLines(const onnx::ModelProto &m) {
  // Joins names with commas and no spaces. A whole line then reads like "Transpose t(x) -> out
  // perm=1,0".
  auto join = [](const auto &names) {
    std::string s;
    for (const std::string &n : names) {
      s += (s.empty() ? "" : ",") + n;
    }
    return s;
  };
  std::vector<std::string> lines;
  for (const onnx::NodeProto &n : m.graph().node()) {
    std::string line = n.op_type() + " " + n.name() + "(" + join(n.input()) +
                       ") -> " + join(n.output());
    // Looks for the attribute and not for the operator type, so the permutation is added wherever
    // one is written.
    if (const onnx::AttributeProto *perm = attr(n, "perm")) {
      line += " perm=";
      for (int i = 0; i < perm->ints_size(); ++i) {
        line += (i ? "," : "") + std::to_string(perm->ints(i));
      }
    }
    lines.push_back(line);
  }
  return lines;
}

/// The 64-bit FNV-1a hash of \p bytes, in hexadecimal.
std::string digestOf(const std::string &bytes) {
  uint64_t h = 14695981039346656037ull;
  // The byte is taken as unsigned, since a negative char would set the upper bits of the hash when
  // it is widened. The product wraps at 64 bits, as the algorithm requires.
  for (unsigned char c : bytes) {
    h = (h ^ c) * 1099511628211ull;
  }
  // Sixteen hexadecimal digits and the terminating zero. The format pads with zeros, so each
  // digest has the same length.
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", (unsigned long long)h);
  return text;
}

/// Convolution c of \p in, channels last, with filter w and bias b.
ConvolutionNode *convC(Module &M, Function &F, NodeValue in,
                       NodeValue filter = nullptr) {
  // Without a filter from the caller the placeholder "w" is made here, and only then, so a graph
  // that brings its own filter does not get an unused second input. Kernel 2, stride 1 and no pads
  // take the 4x4 input to 3x3.
  return F.createConv(
      "c", in, filter.getNode() ? filter : fph(M, {3, 2, 2, 2}, "w"),
      fph(M, {3}, "b"), M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3}), 2, 1, 0,
      1, {1, 1}, NHWC);
}
Convolution3DNode *conv3DC(Module &M, Function &F, NodeValue in,
                           NodeValue filter) {
  // Kernel 2, stride 1 and no pads again, over 3x3x3 data: 2 along each spatial dimension and 4
  // output channels.
  return F.createConv3D("c", in, filter, fph(M, {4}, "b"),
                        M.uniqueType(ElemKind::FloatTy, {1, 2, 2, 2, 4}), 2, 1,
                        0, 1);
}
NodeValue toNHWC(Function &F, NodeValue v, const char *name) {
  // Entry i of the permutation names the input dimension that becomes dimension i: {1, 2, 4, 4}
  // turns into {1, 4, 4, 2}. The permutation of toNCHW is its inverse, so the two cancel.
  return F.createTranspose(name, v, {0, 2, 3, 1});
}
NodeValue toNCHW(Function &F, NodeValue v, const char *name) {
  return F.createTranspose(name, v, {0, 3, 1, 2});
}

// Pins one graph in two ways: the lines show a reader what was written, and the digest catches
// changes that the lines leave out, such as attributes, types and declared shapes.
struct LayoutCase {
  const char *name;
  std::function<void(Module &, Function &)> build;
  /// The written nodes, as nodeLines gives them.
  std::vector<std::string> nodes;
  /// The digest of the model written at opset 13: the frame is pinned byte
  /// for byte. A deliberate change of the written model updates it.
  const char *digest;
};

// Most graphs come as a pair, once without transposes around the operator and once between those
// that the importer makes. The first shows the nodes that the writer inserts, the second that it
// inserts none.
const std::vector<LayoutCase> &layoutCases() {
  static const std::vector<LayoutCase> table = {
      {"ConvWithoutLayoutTransposes",
       [](Module &M, Function &F) {
         // Three Transposes are expected around the Conv. The one of the filter is written before
         // the one of the data, and the permutation behind the Conv is the inverse of those in
         // front of it.
         F.createSave("out", convC(M, F, fph(M, {1, 4, 4, 2}, "x")));
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,3,1,2",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> out perm=0,2,3,1",
       },
       "e87c92ea02d54be2"},
      {"ConvBetweenTheImportersTransposes",
       [](Module &M, Function &F) {
         // Data, filter and result each have a layout transpose in the graph, and the Conv reads
         // and writes through all of them, so it is the only node left.
         auto *conv = convC(M, F, toNHWC(F, fph(M, {1, 2, 4, 4}, "x"), "xt"),
                            toNHWC(F, fph(M, {3, 2, 2, 2}, "w"), "wt"));
         F.createSave("out", toNCHW(F, conv, "back"));
       },
       {
           "Conv c(x,w,b) -> out",
       },
       "eda65ec4d8fc07b9"},
      {"ConvResultTakenBackByTwoTransposes",
       [](Module &M, Function &F) {
         auto *conv = convC(M, F, fph(M, {1, 4, 4, 2}, "x"));
         // Two transposes take the result back to channels first. That is what the Conv produces
         // anyway, so each becomes an Identity into its own output. The one made last comes first,
         // as it does in the list of users.
         F.createSave("o1", toNCHW(F, conv, "back1"));
         F.createSave("o2", toNCHW(F, conv, "back2"));
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,3,1,2",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Identity back2(c_out_transpose) -> o2",
           "Identity back1(c_out_transpose) -> o1",
       },
       "5e202d2dc5697851"},
      {"ConvResultTakenBackAndReadChannelsLast",
       [](Module &M, Function &F) {
         auto *conv = convC(M, F, fph(M, {1, 4, 4, 2}, "x"));
         F.createSave("o1", toNCHW(F, conv, "back"));
         // One reader wants channels first and the other channels last. The Conv's value is
         // transposed once for the Relu and copied for the other output.
         F.createSave("o2", F.createRelu("r", conv));
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,3,1,2",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> c perm=0,2,3,1",
           "Relu r(c) -> o2",
           "Identity back(c_out_transpose) -> o1",
       },
       "f573638497e7319f"},
      {"ConvResultTransposedOtherwise",
       [](Module &M, Function &F) {
         auto *conv = convC(M, F, fph(M, {1, 4, 4, 2}, "x"));
         // This permutation swaps height and width and is no way back to channels first, so it
         // stays as a node and reads the result in the graph's own layout.
         F.createSave("out", F.createTranspose("t", conv, {0, 2, 1, 3}));
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,3,1,2",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> c perm=0,2,3,1",
           "Transpose t(c) -> out perm=0,2,1,3",
       },
       "09948b106d014472"},
      {"ConvInputOfAnotherOperator",
       [](Module &M, Function &F) {
         // The inserted Transpose takes the second part of its name from the node that produces
         // the input, "r" here, and not from a graph input.
         F.createSave(
             "out", convC(M, F, F.createRelu("r", fph(M, {1, 4, 4, 2}, "x"))));
       },
       {
           "Relu r(x) -> r",
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_r_in_transpose(r) -> c_r_in_transpose perm=0,3,1,2",
           "Conv c(c_r_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> out perm=0,2,3,1",
       },
       "440fc9d18a12e92b"},
      {"ConvWithFusedReluWithoutLayoutTransposes",
       [](Module &M, Function &F) {
         auto *conv = convC(M, F, fph(M, {1, 4, 4, 2}, "x"));
         // The activation goes between the Conv and the Transpose behind it, so it works on
         // channels-first data. The Conv's own result is then named "c_preactivation".
         conv->setFusedActivation(FusedActivation::RELU);
         F.createSave("out", conv);
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,3,1,2",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_preactivation",
           "Relu c_activation(c_preactivation) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> out perm=0,2,3,1",
       },
       "bde5d99883515683"},
      {"ConvChannelsFirst",
       [](Module &M, Function &F) {
         // The graph already has ONNX's layout, so there is nothing to insert and nothing to read
         // through.
         F.createSave(
             "out", F.createConv("c", fph(M, {1, 2, 4, 4}, "x"),
                                 fph(M, {3, 2, 2, 2}, "w"), fph(M, {3}, "b"),
                                 M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3}),
                                 2, 1, 0, 1, {1, 1}, NCHW));
       },
       {
           "Conv c(x,w,b) -> out",
       },
       "a413bf8d8c4e0923"},
      {"Conv3DWithoutLayoutTransposes",
       [](Module &M, Function &F) {
         // The same frame with five dimensions: {0, 4, 1, 2, 3} in front and its inverse {0, 2, 3,
         // 4, 1} behind.
         F.createSave("out", conv3DC(M, F, fph(M, {1, 3, 3, 3, 2}, "x"),
                                     fph(M, {4, 2, 2, 2, 2}, "w")));
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,4,1,2,3",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,4,1,2,3",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> out perm=0,2,3,4,1",
       },
       "eaf41bb04757e2da"},
      {"Conv3DBetweenTheImportersTransposes",
       [](Module &M, Function &F) {
         // With five dimensions the layout transposes have other permutations, which the writer
         // has to recognize as well as the four-dimensional ones.
         auto in = F.createTranspose("xt", fph(M, {1, 2, 3, 3, 3}, "x"),
                                     {0, 2, 3, 4, 1});
         auto filter = F.createTranspose("wt", fph(M, {4, 2, 2, 2, 2}, "w"),
                                         {0, 2, 3, 4, 1});
         F.createSave("out",
                      F.createTranspose("back", conv3DC(M, F, in, filter),
                                        {0, 4, 1, 2, 3}));
       },
       {
           "Conv c(x,w,b) -> out",
       },
       "c474bf36e3aec650"},
      {"MaxPoolWithoutLayoutTransposes",
       [](Module &M, Function &F) {
         // Only the values are saved. The MaxPool is then expected with a single output, whereas
         // an argmax in use brings the second one.
         F.createSave("out", F.createMaxPool("m", fph(M, {1, 4, 4, 2}, "x"), 2,
                                             2, 0, ElemKind::Int64ITy, NHWC)
                                 ->getResult());
       },
       {
           "Transpose m_x_in_transpose(x) -> m_x_in_transpose perm=0,3,1,2",
           "MaxPool m(m_x_in_transpose) -> m_out_transpose",
           "Transpose m_out_transpose(m_out_transpose) -> out perm=0,2,3,1",
       },
       "774d7b4b65d0c8a3"},
      {"MaxPoolBetweenTheImportersTransposes",
       [](Module &M, Function &F) {
         // The values go back to channels first and the argmax has no user, so the pool stands
         // alone between input and output.
         auto *pool =
             F.createMaxPool("m", toNHWC(F, fph(M, {1, 2, 4, 4}, "x"), "xt"), 2,
                             2, 0, ElemKind::Int64ITy, NHWC);
         F.createSave("out", toNCHW(F, pool->getResult(), "back"));
       },
       {
           "MaxPool m(x) -> out",
       },
       "98e91a11b8b752bd"},
      {"AvgPoolWithoutLayoutTransposes",
       [](Module &M, Function &F) {
         // Kernel 2, stride 1 and a pad of 1 on each side, with the pads counted. The lines do not
         // show these attributes, but the digest covers them.
         F.createSave("out",
                      F.createAvgPool("p", fph(M, {1, 4, 4, 2}, "x"), {2, 2},
                                      {1, 1}, {1, 1, 1, 1}, NHWC, true));
       },
       {
           "Transpose p_x_in_transpose(x) -> p_x_in_transpose perm=0,3,1,2",
           "AveragePool p(p_x_in_transpose) -> p_out_transpose",
           "Transpose p_out_transpose(p_out_transpose) -> out perm=0,2,3,1",
       },
       "14bb628b9d2d8d54"},
      {"AvgPoolBetweenTheImportersTransposes",
       [](Module &M, Function &F) {
         // The pool reads "x" and writes "out" itself, and the graph's two transposes leave no
         // node behind.
         auto *pool =
             F.createAvgPool("p", toNHWC(F, fph(M, {1, 2, 4, 4}, "x"), "xt"), 2,
                             2, 0, NHWC, false);
         F.createSave("out", toNCHW(F, pool, "back"));
       },
       {
           "AveragePool p(x) -> out",
       },
       "1061593da6e6038b"},
      {"ConvIntoAvgPoolWithoutLayoutTransposes",
       [](Module &M, Function &F) {
         // Each operator gets its own frame. The value between them goes to channels last as "c"
         // and straight back to channels first, and the expected lines keep both of these
         // Transposes.
         auto *conv = convC(M, F, fph(M, {1, 4, 4, 2}, "x"));
         F.createSave("out", F.createAvgPool("p", conv, 2, 1, 0, NHWC, false));
       },
       {
           "Transpose c_w_in_transpose(w) -> c_w_in_transpose perm=0,3,1,2",
           "Transpose c_x_in_transpose(x) -> c_x_in_transpose perm=0,3,1,2",
           "Conv c(c_x_in_transpose,c_w_in_transpose,b) -> c_out_transpose",
           "Transpose c_out_transpose(c_out_transpose) -> c perm=0,2,3,1",
           "Transpose p_c_in_transpose(c) -> p_c_in_transpose perm=0,3,1,2",
           "AveragePool p(p_c_in_transpose) -> p_out_transpose",
           "Transpose p_out_transpose(p_out_transpose) -> out perm=0,2,3,1",
       },
       "8c4a13c89e9d1633"},
      {"TransposeOfTheLayoutAfterAnotherOperator",
       [](Module &M, Function &F) {
         // The permutation is that of the layout, but the value comes from a Relu, which works in
         // any layout. There is no frame to merge it with, so it is written as the Transpose it
         // is.
         F.createSave(
             "out",
             toNCHW(F, F.createRelu("r", fph(M, {1, 4, 4, 2}, "x")), "back"));
       },
       {
           "Relu r(x) -> r",
           "Transpose back(r) -> out perm=0,3,1,2",
       },
       "3c78710a0fc93dda"},
      {"TransposeOfAPlaceholder",
       [](Module &M, Function &F) {
         // A transpose of two dimensions with no layout-bound node nearby, written as it stands
         // and straight into the output.
         F.createSave("out",
                      F.createTranspose("t", fph(M, {2, 3}, "x"), {1, 0}));
       },
       {
           "Transpose t(x) -> out perm=1,0",
       },
       "cc29099d61f9092c"},
  };
  return table;
}

// Needs only its parameter, like the other fixtures.
class LayoutFrame : public ::testing::TestWithParam<LayoutCase> {};

/// Layout-bound nodes written channels-first: the Transposes that the
/// operator reads through or writes into, those it inserts and their
/// names, and the model's bytes.
TEST_P(LayoutFrame, TheOperatorReadsAndWritesTheGraphsLayout) {
  const LayoutCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  c.build(M, *F);
  ASSERT_TRUE(F->verify());
  // The digests belong to opset 13, so this number cannot change without new digests for every
  // row.
  auto bytes = writeStandard(*F, 13);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  const onnx::ModelProto model = parseModel(*bytes);
  // Compared before the digest and not fatally, so a changed frame is shown as readable lines. If
  // only the digest differs, the nodes and their wiring are the same and the printed model has to
  // show the rest.
  EXPECT_EQ(nodeLines(model), c.nodes);
  EXPECT_EQ(digestOf(*bytes), c.digest) << model.DebugString();
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutFrame, ::testing::ValuesIn(layoutCases()),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                           return info.param.name;
                         });

} // namespace
