// Loader-side folding of the ONNX operators: operators whose inputs are all
// constants become constants through the registered constant-function
// runner, within a bound on what they materialize; without a runner they
// are loaded as nodes.

#include "ONNXReferenceRunner.h"
#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include "llvm/ADT/ScopeExit.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using test::Dims;
using test::dimsOf;
using test::Lines;
using TP = onnx::TensorProto;

namespace {

/// Counts the runs of the stand-in evaluator.
int runs = 0;
Error countingRunner(Function &F, PlaceholderBindings &bindings) {
  ++runs;
  return standInEvaluate(F, bindings);
}

class ONNXFoldingTest : public ::testing::Test {
protected:
  void SetUp() override {
    runs = 0;
    setConstantFunctionRunner(&countingRunner);
  }
  void TearDown() override { setConstantFunctionRunner(nullptr); }
};

/// A model whose operator \p type reads the constant w [2, 3] and \p extra,
/// and whose output feeds a Relu of the graph input x.
void foldModel(TestModel &m, const char *type,
               std::function<void(TestModel &)> extra,
               std::vector<std::string> inputs) {
  m.fold = true;
  m.weight("w", {2, 3});
  extra(m);
  m.node(makeOp(type, inputs, {"c"}, "op"));
  m.output("c");
}

TEST_F(ONNXFoldingTest, ConstantOperatorsBecomeConstants) {
  struct FoldCase {
    const char *type;
    std::function<void(TestModel &)> extra;
    std::vector<std::string> inputs;
    Dims dims;
    std::vector<float> values;
  };
  const FoldCase cases[] = {
      {"Tile", [](TestModel &m) { m.ints("r", {2}, {2, 1}); }, {"w", "r"},
       {4, 3}, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {"Expand", [](TestModel &m) { m.ints("s", {3}, {2, 1, 1}); },
       {"w", "s"}, {2, 2, 3}, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {"Slice",
       [](TestModel &m) {
         m.ints("b", {1}, {1});
         m.ints("e", {1}, {3});
         m.ints("a", {1}, {1});
       },
       {"w", "b", "e", "a"}, {2, 2}, {1, 2, 4, 5}},
      {"Flip", [](TestModel &) {}, {"w"}, {2, 3}, {3, 4, 5, 0, 1, 2}},
  };
  for (const FoldCase &c : cases) {
    SCOPED_TRACE(c.type);
    runs = 0;
    TestModel m;
    foldModel(m, c.type, c.extra, c.inputs);
    ASSERT_EQ(messageOf(m.load()), "success");
    // No node computes the operator: its output is a constant.
    EXPECT_EQ(m.structure(), Lines{});
    EXPECT_EQ(runs, 1);
    auto *C = producer<Constant>(m.value("c"));
    ASSERT_TRUE(C);
    EXPECT_EQ(dimsOf(C->getOutput()), c.dims);
    EXPECT_EQ(payloadOf<float>(C), c.values);
  }
}

TEST_F(ONNXFoldingTest, WhatAFoldMaterializesIsBounded) {
  // Each of these would make a constant of 200 MiB or more, which with the
  // node that computes it passes the bound of 256 MiB; the fold is refused
  // before the runner allocates anything, and the operator becomes a node.
  struct BigCase {
    const char *type;
    std::function<void(TestModel &)> extra;
    std::vector<std::string> inputs;
    Lines structure;
  };
  const BigCase cases[] = {
      {"Tile", [](TestModel &m) { m.ints("r", {2}, {1 << 12, 1 << 13}); },
       {"w", "r"},
       {"Tile op_0 [8192, 3] <- w x4096 axis 0",
        "Tile op_1 [8192, 24576] <- op_0 x8192 axis 1"}},
      {"Expand",
       [](TestModel &m) { m.ints("s", {4}, {1 << 12, 1 << 11, 2, 3}); },
       {"w", "s"},
       {"Reshape op_0_expanddims [1, 2, 3] <- w",
        "Reshape op_1_expanddims [1, 1, 2, 3] <- op_0_expanddims",
        "Tile op_0 [4096, 1, 2, 3] <- op_1_expanddims x4096 axis 0",
        "Tile op_1 [4096, 2048, 2, 3] <- op_0 x2048 axis 1"}},
      {"ConstantOfShape",
       [](TestModel &m) { m.ints("shape", {2}, {1 << 14, 1 << 13}); },
       {"shape"},
       {"Splat op [16384, 8192]"}},
  };
  for (const BigCase &c : cases) {
    SCOPED_TRACE(c.type);
    runs = 0;
    TestModel m;
    foldModel(m, c.type, c.extra, c.inputs);
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(m.structure(), c.structure);
  }
}

TEST_F(ONNXFoldingTest, WithoutARunnerOperatorsAreNodes) {
  setConstantFunctionRunner(nullptr);
  TestModel m;
  foldModel(m, "Tile", [](TestModel &t) { t.ints("r", {2}, {2, 1}); },
            {"w", "r"});
  ASSERT_EQ(messageOf(m.load()), "success");
  EXPECT_EQ(m.structure(), Lines{"Tile op_0 [4, 3] <- w x2 axis 0"});

  // A condition computed from constants is not one without a runner: an If
  // over it cannot be resolved.
  TestModel cond;
  cond.fold = true;
  cond.input("x", {2});
  cond.bools("a", {1}, {true});
  cond.node(makeOp("Not", {"a"}, {"notA"}));
  cond.node(makeOp("Not", {"notA"}, {"c"}));
  onnx::GraphProto branch;
  GraphBuilder b{&branch};
  b.node(makeOp("Relu", {"x"}, {"t"}));
  b.output(valueInfo("t", {2}));
  cond.node(makeOp("If", {"c"}, {"y"}, "if",
                   {graphAttr("then_branch", branch),
                    graphAttr("else_branch", branch)}));
  cond.output("y");
  // The first operator that did not fold is named as the cause.
  EXPECT_EQ(messageOf(cond.load()),
            "Only constant condition is supported! 'c' is not a constant: "
            "node 'Not_notA' of type Not did not fold while loading: "
            "constant folding needs the Interpreter backend");
}

/// Why \p node of type \p type, whose inputs are constants, is a node:
/// folding at load is off, by the option or for the loader.
std::string offCause(const std::string &node, const std::string &type,
                     bool byOption = true) {
  return "node '" + node + "' of type " + type +
         " did not fold while loading: folding at load is off " +
         (byOption ? "(-const-fold-ops=false)" : "for this loader");
}

/// The sentence an operator adds when \p value, which it needs as a
/// constant, is the result of the unfolded \p node of type \p type.
std::string notConstant(const std::string &value, const std::string &node,
                        const std::string &type, bool byOption = true) {
  return " '" + value +
         "' is not a constant: " + offCause(node, type, byOption);
}

/// The frame of the loaders that both importers share.
std::string framedCommon(const std::string &name, const std::string &msg) {
  return " [Operator-'" + name + "'] : " + msg + " ";
}

TEST_F(ONNXFoldingTest, WithFoldingOffAnOperatorNeedingAConstantNamesWhy) {
  // Each operator needs one input as a constant, and that input is the
  // result "v" of a node "sum" over constants: folding would have made it
  // one, but "-const-fold-ops=false" keeps it a node. The loaders' own
  // refusals carry no code; the lookup's note of a computed value, and the
  // reduction's own refusal, carry the code of an unsupported operand.
  const ErrorCode opCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR;
  const ErrorCode none = ErrorCode::UNKNOWN;
  struct Case {
    const char *why;
    std::function<void(TestModel &)> build;
    std::string message;
    ErrorCode code;
  };
  auto sumOfInts = [](TestModel &m, std::vector<int64_t> dims,
                      std::vector<int64_t> a, std::vector<int64_t> b) {
    m.ints("a", dims, a);
    m.ints("b", dims, b);
    m.node(makeOp("Add", {"a", "b"}, {"v"}, "sum"));
  };
  auto sumOfFloats = [](TestModel &m, std::vector<float> a,
                        std::vector<float> b) {
    m.weight("a", {int64_t(a.size())}, a);
    m.weight("b", {int64_t(b.size())}, b);
    m.node(makeOp("Add", {"a", "b"}, {"v"}, "sum"));
  };
  const std::string computed = notConstant("v", "sum", "Add");
  const std::string lookedUp =
      "could not find constant with name v: " + offCause("sum", "Add");
  const Case cases[] = {
      {"TopK k",
       [&](TestModel &m) {
         m.input("x", {2, 5});
         sumOfInts(m, {1}, {1}, {2});
         m.node(makeOp("TopK", {"x", "v"}, {"y", "i"}, "op"));
       },
       framed("op",
              "TopK: Non-constant k is not supported by Tarq." + computed),
       none},
      {"Reshape shape",
       [&](TestModel &m) {
         m.input("x", {2, 3});
         sumOfInts(m, {2}, {3, 2}, {0, 0});
         m.node(makeOp("Reshape", {"x", "v"}, {"y"}, "op"));
       },
       framedCommon("op", "Reshape: Non-constant shape tensors are "
                          "unsupported by Tarq." +
                              computed),
       none},
      {"Slice starts",
       [&](TestModel &m) {
         m.input("x", {6});
         sumOfInts(m, {1}, {1}, {1});
         m.ints("e", {1}, {5});
         m.node(makeOp("Slice", {"x", "v", "e"}, {"y"}, "op"));
       },
       framed("op", "Starts Tensor is not Constant." + computed), none},
      {"Slice ends",
       [&](TestModel &m) {
         m.input("x", {6});
         sumOfInts(m, {1}, {2}, {3});
         m.ints("s", {1}, {1});
         m.node(makeOp("Slice", {"x", "s", "v"}, {"y"}, "op"));
       },
       framed("op", "Ends Tensor is not Constant." + computed), none},
      {"ReduceSum axes",
       [&](TestModel &m) {
         m.input("x", {2, 3});
         sumOfInts(m, {1}, {0}, {1});
         m.node(makeOp("ReduceSum", {"x", "v"}, {"y"}, "op"));
       },
       framedCommon("op", "ReduceOp axes given as an input must be a "
                          "constant, but 'v' is computed." +
                              computed),
       opCode},
      {"Clip min",
       [&](TestModel &m) {
         m.input("x", {4});
         sumOfFloats(m, {0}, {1});
         m.node(makeOp("Clip", {"x", "v"}, {"y"}, "op"));
       },
       "Expect constant for min value in Clip operator." + computed, none},
      {"Clip max",
       [&](TestModel &m) {
         m.input("x", {4});
         sumOfFloats(m, {2}, {1});
         m.node(makeOp("Clip", {"x", "", "v"}, {"y"}, "op"));
       },
       "Expect constant for max value in Clip operator." + computed, none},
      {"Squeeze axes",
       [&](TestModel &m) {
         m.input("x", {1, 4});
         sumOfInts(m, {1}, {0}, {0});
         m.node(makeOp("Squeeze", {"x", "v"}, {"y"}, "op"));
       },
       lookedUp, opCode},
      {"Unsqueeze axes",
       [&](TestModel &m) {
         m.input("x", {4});
         sumOfInts(m, {1}, {0}, {0});
         m.node(makeOp("Unsqueeze", {"x", "v"}, {"y"}, "op"));
       },
       lookedUp, opCode},
      {"Expand shape",
       [&](TestModel &m) {
         m.input("x", {1, 3});
         sumOfInts(m, {2}, {1, 1}, {1, 2});
         m.node(makeOp("Expand", {"x", "v"}, {"y"}, "op"));
       },
       lookedUp, opCode},
      {"Tile repeats",
       [&](TestModel &m) {
         m.input("x", {2});
         sumOfInts(m, {1}, {1}, {1});
         m.node(makeOp("Tile", {"x", "v"}, {"y"}, "op"));
       },
       framed("op", "Tile Only constant Repeats is supported!" + computed),
       none},
      {"Pad pads",
       [&](TestModel &m) {
         m.input("x", {2});
         sumOfInts(m, {2}, {1, 0}, {0, 1});
         m.node(makeOp("Pad", {"x", "v"}, {"y"}, "op"));
       },
       lookedUp, opCode},
      {"ConstantOfShape shape",
       [&](TestModel &m) {
         sumOfInts(m, {1}, {1}, {2});
         m.node(makeOp("ConstantOfShape", {"v"}, {"y"}, "op"));
       },
       lookedUp, opCode},
      {"Resize scales",
       [&](TestModel &m) {
         m.input("x", {1, 1, 2, 2});
         m.weight("roi", {0});
         sumOfFloats(m, {1, 1, 1, 1}, {0, 0, 1, 1});
         m.node(makeOp("Resize", {"x", "roi", "v"}, {"y"}, "op"));
       },
       framed("op", "Resize Scales Tensor 'v' is not Constant." + computed),
       none},
      {"Range start",
       [&](TestModel &m) {
         sumOfInts(m, {}, {0}, {1});
         m.ints("limit", {}, {4});
         m.ints("delta", {}, {1});
         m.node(makeOp("Range", {"v", "limit", "delta"}, {"y"}, "op"));
       },
       lookedUp, opCode},
      {"CumSum axis",
       [&](TestModel &m) {
         m.input("x", {4});
         sumOfInts(m, {}, {0}, {0});
         m.node(makeOp("CumSum", {"x", "v"}, {"y"}, "op"));
       },
       framed("op", "Axis must be Constant" + computed), none},
      {"NonZero input",
       [&](TestModel &m) {
         sumOfInts(m, {2}, {0, 1}, {1, 1});
         m.node(makeOp("NonZero", {"v"}, {"y"}, "op"));
       },
       framed("op", "NonZero Only constant shape is supported!" + computed),
       none},
      {"a chain, named by its first node",
       [&](TestModel &m) {
         m.input("x", {2, 5});
         sumOfInts(m, {1}, {1}, {1});
         m.ints("one", {1}, {1});
         m.node(makeOp("Mul", {"v", "one"}, {"k"}, "mul"));
         m.node(makeOp("TopK", {"x", "k"}, {"y", "i"}, "op"));
       },
       framed("op", "TopK: Non-constant k is not supported by Tarq." +
                        notConstant("k", "sum", "Add")),
       none},
  };
  const bool saved = getConstantFoldLoaderOpsFlag();
  auto restore =
      llvm::make_scope_exit([&] { setConstantFoldLoaderOpsFlag(saved); });
  setConstantFoldLoaderOpsFlag(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.fold = true;
    c.build(m);
    m.output("y");
    expectRefusal(m, {c.message, c.code});
    // Nothing was run: the cause is not a failed fold.
    EXPECT_EQ(runs, 0);
  }
  // With the option on, a loader made not to fold says so.
  setConstantFoldLoaderOpsFlag(true);
  TestModel m;
  cases[0].build(m);
  m.output("y");
  expectRefusal(m, {framed("op", "TopK: Non-constant k is not supported by "
                                 "Tarq." +
                                     notConstant("v", "sum", "Add", false)),
                    none});
}

TEST_F(ONNXFoldingTest, FoldedConditionsResolveControlFlow) {
  // With a runner the shape arithmetic of a condition folds, and the If
  // and the Loop over it resolve.
  TestModel m;
  m.fold = true;
  m.input("x", {2});
  m.ints("a", {1}, {3});
  m.ints("b", {1}, {1});
  m.node(makeOp("Sub", {"a", "b"}, {"M1"}));
  m.node(makeOp("Reshape", {"M1", "scalar"}, {"M"}));
  m.ints("scalar", {0}, {});
  onnx::GraphProto body;
  GraphBuilder b{&body};
  b.input("i", {}, TP::INT64);
  b.input("cond_in", {}, TP::BOOL);
  b.input("acc_in", {2});
  b.node(makeOp("Add", {"acc_in", "x"}, {"acc_out"}, "add"));
  b.node(makeOp("Identity", {"cond_in"}, {"cond_out"}));
  b.output(valueInfo("cond_out", {}, TP::BOOL));
  b.output(valueInfo("acc_out", {2}));
  m.weight("acc0", {2});
  m.node(makeOp("Loop", {"M", "", "acc0"}, {"acc"}, "loop",
                {graphAttr("body", body)}));
  m.output("acc");
  ASSERT_EQ(messageOf(m.load()), "success");
  // M = 3 - 1 iterations.
  EXPECT_EQ(m.count<AddNode>(), 2u);
}

} // namespace
