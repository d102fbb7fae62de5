// Loop and If, resolved while the model loads: the unrolled and chosen
// graphs, and the models that cannot be resolved.

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include "llvm/ADT/ScopeExit.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using test::Dims;
using test::dimsOf;
using test::Lines;
using TP = onnx::TensorProto;
using importer_test::intAttr;

namespace {

// Builds small ONNX models whose Loop or If must be resolved during loading, then checks the
// resulting graph or the exact refusal. The helpers write subgraphs that read x from the enclosing
// scope, so a model that uses them has to declare x itself. Successful loads are checked through
// node listings, node counts and the values bound to output names. Refusals sit in tables that
// pair a build function with the expected message and code, and each row runs against a fresh
// TestModel. Two further tests nest subgraphs inside one another to reach the limits on loaded
// operators and on nesting depth.
const ErrorCode unknown = ErrorCode::UNKNOWN;
const ErrorCode opCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR;
const ErrorCode protoCode = ErrorCode::MODEL_LOADER_INVALID_PROTOBUF;

//===----------------------------------------------------------------------===//
// Loop
//===----------------------------------------------------------------------===//

/// A body of inputs (i, cond_in, acc_in) and outputs (cond_out, acc_out,
/// scan): acc_out = acc_in + x, the scan yields acc_out; \p cond decides
/// cond_out.
enum class BodyCond { PassThrough, FromInput, Missing };

// Inputs and outputs are matched by position, so their order here is part of the contract:
// iteration number, condition, carried value on the way in; condition, carried value, scans on the
// way out. The name x is no input of the body and resolves to the value of the enclosing graph.
// The Loop node must name one output for acc_out plus one per scan.
onnx::GraphProto loopBody(BodyCond cond = BodyCond::PassThrough,
                          int scans = 1) {
  onnx::GraphProto body;
  GraphBuilder b{&body};
  b.input("i", {}, TP::INT64);
  b.input("cond_in", {}, TP::BOOL);
  b.input("acc_in", {2});
  // The carried value is the left operand, which is why the unrolled listing reads "acc0, x" and
  // then "add, x".
  b.node(makeOp("Add", {"acc_in", "x"}, {"acc_out"}, "add"));
  switch (cond) {
  case BodyCond::PassThrough:
    b.node(makeOp("Identity", {"cond_in"}, {"cond_out"}));
    break;
  case BodyCond::FromInput:
    // A condition computed from a graph input is no constant.
    b.node(makeOp("Less", {"x", "x"}, {"less"}, "less"));
    // No axes are given and keepdims is 0, so the two elements of less reduce to a scalar, the
    // shape that cond_out is declared with.
    b.node(makeOp("ReduceMax", {"less"}, {"cond_out"}, "any",
                  {intAttr("keepdims", 0)}));
    break;
  case BodyCond::Missing:
    break;
  }
  // The condition has to be the first output and the carried value the second; whatever follows
  // them counts as a scan. With one scan, scan0 is therefore output 2, the index that
  // AFusedScanIsRefused overwrites.
  b.output(valueInfo("cond_out", {}, TP::BOOL));
  b.output(valueInfo("acc_out", {2}));
  for (int k = 0; k < scans; ++k) {
    // Each scan republishes acc_out through its own Identity, because two graph outputs may not
    // share one name. Two scans would give scan0 and scan1 with equal contents.
    b.node(makeOp("Identity", {"acc_out"}, {"scan" + std::to_string(k)}));
    b.output(valueInfo("scan" + std::to_string(k), {2}));
  }
  return body;
}

/// A Loop over x [2] with the trip count \p M and the condition \p cond,
/// either absent, one loop-carried value and \p outputs.
void loopModel(TestModel &m, std::optional<int64_t> M,
               std::optional<bool> cond, onnx::GraphProto body,
               std::vector<std::string> outputs = {"acc", "scans"},
               int32_t mType = TP::INT64) {
  // The body reads x by name, so the model must have an input of exactly this name and of the
  // dimensions of acc0.
  m.input("x", {2});
  m.weight("acc0", {2}, {0, 0});
  // An empty name is how ONNX marks an omitted optional input. The two slots are kept even when
  // unused, since acc0 has to stay the third input.
  std::vector<std::string> inputs{"", ""};
  if (M) {
    // The trip count is a scalar initializer, so its value is known during loading. The type is a
    // parameter so that a row can state the right number in a refused type.
    m.tensor(tensorOf(mType, {}, {double(*M)}, "M"));
    inputs[0] = "M";
  }
  if (cond) {
    m.bools("cond", {}, {*cond});
    inputs[1] = "cond";
  }
  inputs.push_back("acc0");
  m.node(makeOp("Loop", inputs, outputs, "loop", {graphAttr("body", body)}));
  // Every Loop output also becomes a graph output, so that a test can look it up by name. The list
  // must agree with the body: acc and scans for one scan, acc alone for none.
  for (const std::string &o : outputs) {
    m.output(o);
  }
}

// The one value converts to both optional types of loopModel, so a row can leave out the trip
// count, the condition or both.
const std::nullopt_t none = std::nullopt;

// Three iterations become three Adds, where each reads the result of the one before and the first
// reads acc0. The scan values get a leading dimension of 1 and are joined along it.
TEST(ONNXLoopTest, UnrollsOneBodyPerIteration) {
  TestModel m;
  loopModel(m, 3, true, loopBody());
  ASSERT_EQ(messageOf(m.load()), "success");
  // The whole listing is compared, so a leftover Identity or condition node would fail the test.
  // Later copies of a name get the suffixes __1 and __2, which fixes the order in which the
  // iterations were loaded.
  EXPECT_EQ(m.structure(),
            (Lines{"Add add [2] <- acc0, x",
                   "Reshape unsqueezed_K_expanddims [1, 2] <- add",
                   "Add add__1 [2] <- add, x",
                   "Reshape unsqueezed_K_expanddims__1 [1, 2] <- add__1",
                   "Add add__2 [2] <- add__1, x",
                   "Reshape unsqueezed_K_expanddims__2 [1, 2] <- add__2",
                   "Concat concat [3, 2] <- unsqueezed_K_expanddims, "
                   "unsqueezed_K_expanddims__1, unsqueezed_K_expanddims__2"}));
  // The final carried value is the Add of the last iteration, used directly; the scans go through
  // the Concat instead, three rows of [1, 2] giving [3, 2].
  EXPECT_EQ(m.value("acc").getNode()->getName(), "add__2");
  EXPECT_EQ(dimsOf(m.value("scans")), (Dims{3, 2}));
}

TEST(ONNXLoopTest, AFusedScanIsRefused) {
  // A scan value whose type text makes it of the fused row-wise kind is a
  // table of rows, whose stacked values would be no table. A value of no
  // table shape is refused as it is read; a table is refused as a scan.
  struct Case {
    std::vector<int64_t> dims;
    std::string message;
  };
  // The two rows reach different checks. A shape of [3] has one dimension and fails as a value;
  // [2, 8] has rows of exactly the 8 bytes required, so it passes that check and fails as a scan
  // output.
  const Case cases[] = {
      {{3},
       "The value scan0 of the fused row-wise type ui8fused[S:1 "
       "O:0][0.000,0.000]<3> needs two dimensions and rows of at least 8 "
       "bytes"},
      {{2, 8},
       framed("loop", "The scan output scan0 is of the fused row-wise kind "
                      "ui8fused; its stacked values would be no table of "
                      "rows.")},
  };
  for (const Case &c : cases) {
    onnx::GraphProto body = loopBody();
    *body.mutable_output(2) = valueInfo("scan0", c.dims, TP::UINT8);
    // The doc string carries the type text. It has to be set after the assignment above, which
    // replaces the whole output entry and would drop it.
    body.mutable_output(2)->set_doc_string("ui8fused");
    TestModel m;
    // The trip count is 0, which with a scan output is a refusal of its own. The expected texts
    // speak of the fused kind, so this also fixes that the fused checks come first.
    loopModel(m, 0, true, body);
    EXPECT_EQ(messageOf(m.load()), c.message);
  }
}

TEST(ONNXLoopTest, TheIterationNumberIsAScalar) {
  // The body stacks its iteration numbers: scalars, as ONNX gives them,
  // stack into a vector.
  onnx::GraphProto body;
  GraphBuilder b{&body};
  b.input("i", {}, TP::INT64);
  b.input("cond_in", {}, TP::BOOL);
  b.input("acc_in", {2});
  b.node(makeOp("Identity", {"cond_in"}, {"cond_out"}));
  b.node(makeOp("Identity", {"acc_in"}, {"acc_out"}));
  // The iteration number leaves the body unchanged as its scan output, so the Concat collects one
  // constant per iteration.
  b.node(makeOp("Identity", {"i"}, {"iter"}));
  b.output(valueInfo("cond_out", {}, TP::BOOL));
  b.output(valueInfo("acc_out", {2}));
  b.output(valueInfo("iter", {}, TP::INT64));
  TestModel m;
  loopModel(m, 3, true, body, {"acc", "iters"});
  ASSERT_EQ(messageOf(m.load()), "success");
  // Each scalar is reshaped to one element before the join, so three iterations give a vector of 3
  // and not a [3, 1] table.
  EXPECT_EQ(dimsOf(m.value("iters")), Dims{3});
  auto *concat = producer<ConcatNode>(m.value("iters"));
  ASSERT_TRUE(concat);
  std::vector<int64_t> iterations;
  // The inputs of the Concat are in iteration order, so walking them and reading the constant
  // behind each Reshape yields 0, 1, 2.
  for (NodeValue v : concat->getInputs()) {
    auto *C = producer<Constant>(producer<ReshapeNode>(v)->getInput());
    ASSERT_TRUE(C);
    // The check is made on the constant in front of the Reshape: an iteration number already
    // stored as a vector of one element would give the same stacked result and be caught only
    // here.
    EXPECT_EQ(dimsOf(C->getOutput()), Dims{});
    iterations.push_back(C->getPayload().getHandle<int64_t>().raw(0));
  }
  EXPECT_EQ(iterations, (std::vector<int64_t>{0, 1, 2}));
}

// The body holds a single Add, so the number of AddNodes in the loaded graph is the number of
// iterations that were unrolled.
TEST(ONNXLoopTest, IterationCounts) {
  struct LoopCase {
    const char *why;
    std::optional<int64_t> M;
    std::optional<bool> cond;
    BodyCond body;
    size_t adds;
  };
  // The first row uses the limit of 20, and the refusal test below takes 21. In the row with a
  // trip count of 1 the body's condition could only decide about a second iteration, which the
  // trip count already rules out, so a computed condition does no harm.
  const LoopCase cases[] = {
      {"the limit itself", 20, true, BodyCond::PassThrough, 20},
      {"a false condition runs nothing", 5, false, BodyCond::PassThrough, 0},
      {"no iteration without a trip", 0, true, BodyCond::PassThrough, 0},
      {"a computed condition is not read at the last test", 1, true,
       BodyCond::FromInput, 1},
      // ONNX ignores the body's condition without a condition input.
      {"without a condition input the body's condition is ignored", 4, none,
       BodyCond::FromInput, 4},
  };
  for (const LoopCase &c : cases) {
    SCOPED_TRACE(c.why);
    // A loop that runs nothing has no scan output: it would have no rows.
    const bool runs = c.adds > 0;
    TestModel m;
    // The scans of the body and the output names of the node change together. Dropping just one of
    // them would make the counts disagree and hide what the row is about.
    loopModel(m, c.M, c.cond, loopBody(c.body, runs ? 1 : 0),
              runs ? std::vector<std::string>{"acc", "scans"}
                   : std::vector<std::string>{"acc"});
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_EQ(m.count<AddNode>(), c.adds);
    if (!runs) {
      // The initial value itself.
      EXPECT_EQ(m.value("acc").getNode()->getName(), "acc0");
    }
  }
}

// Most rows state the full message and code. A row with an empty message stands for an error whose
// text holds more than the reason, and the loop at the end searches that text instead.
TEST(ONNXLoopTest, UnresolvableLoopsAreRefused) {
  struct LoopRefusal {
    const char *why;
    std::function<void(TestModel &)> build;
    Refusal refusal;
  };
  const LoopRefusal cases[] = {
      {"neither a trip count nor a condition",
       [](TestModel &m) { loopModel(m, none, none, loopBody()); },
       {"Loop operator without a trip count and a condition cannot be "
        "unrolled.",
        opCode}},
      // ONNX Runtime gives a scan of [0, 2]: a tensor without elements.
      {"a trip count of 0 with a scan output",
       [](TestModel &m) { loopModel(m, 0, true, loopBody()); },
       {framed("loop", "The Loop runs no iteration (a trip count of 0), so "
                       "its scan output scan0 would have no rows; tensors "
                       "without elements are not supported."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"a false condition with a scan output",
       [](TestModel &m) { loopModel(m, 5, false, loopBody()); },
       {framed("loop", "The Loop runs no iteration (a false condition), so "
                       "its scan output scan0 would have no rows; tensors "
                       "without elements are not supported."),
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"a trip count of index32",
       [](TestModel &m) {
         loopModel(m, 3, true, loopBody(), {"acc", "scans"}, TP::INT32);
       },
       {"Loop operator M input must be int64.", ErrorCode::UNKNOWN}},
      {"a negative trip count",
       [](TestModel &m) { loopModel(m, -1, true, loopBody()); },
       {"Loop operator trip count (-1) must be positive", ErrorCode::UNKNOWN}},
      {"a trip count that is a graph input",
       [](TestModel &m) {
         // This model is written out because loopModel always stores a given trip count as an
         // initializer, and here it has to be a value that is unknown during loading.
         m.input("x", {2});
         m.input("M", {}, TP::INT64);
         m.weight("acc0", {2});
         m.node(makeOp("Loop", {"M", "", "acc0"}, {"acc", "scans"}, "loop",
                       {graphAttr("body", loopBody())}));
         m.output("acc");
       },
       {"Loop operator M input must be a constant.", ErrorCode::UNKNOWN}},
      {"a trip count without an element",
       [](TestModel &m) {
         m.input("x", {2});
         // Dimensions of [0] make a constant that exists but holds nothing to read, a different
         // refusal from a trip count that is no constant.
         m.ints("M", {0}, {});
         m.weight("acc0", {2});
         m.node(makeOp("Loop", {"M", "", "acc0"}, {"acc", "scans"}, "loop",
                       {graphAttr("body", loopBody())}));
         m.output("acc");
       },
       {"Loop operator M input holds no element.",
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF}},
      {"a condition without an element",
       [](TestModel &m) {
         m.input("x", {2});
         m.bools("c", {0}, {});
         m.weight("acc0", {2});
         m.node(makeOp("Loop", {"", "c", "acc0"}, {"acc", "scans"}, "loop",
                       {graphAttr("body", loopBody())}));
         m.output("acc");
       },
       {"The Loop cond input constant holds no element.",
        ErrorCode::MODEL_LOADER_INVALID_PROTOBUF}},
      {"one input",
       [](TestModel &m) {
         m.input("x", {2});
         m.node(makeOp("Loop", {"x"}, {"y"}, "loop",
                       {graphAttr("body", loopBody())}));
         m.output("y");
       },
       {"Mismatched inputs/outputs of Loop and subgraph.", ErrorCode::UNKNOWN}},
      {"no body",
       [](TestModel &m) {
         m.input("x", {2});
         m.ints("M", {}, {0});
         m.node(makeOp("Loop", {"M", ""}, {"y"}, "loop"));
         m.output("y");
       },
       {"Loop body not found.", ErrorCode::UNKNOWN}},
      {"fewer outputs than loop-carried values",
       [](TestModel &m) {
         onnx::GraphProto body = loopBody(BodyCond::PassThrough, 0);
         GraphBuilder b{&body};
         // The extra input gives the body four inputs to match the four of the node, so the input
         // counts agree. Two values are then carried but the node has one output: 1 - 2 = -1 scan
         // outputs, the number in the message.
         b.input("extra", {2});
         m.input("x", {2});
         m.ints("M", {}, {1});
         m.weight("acc0", {2});
         m.node(makeOp("Loop", {"M", "", "acc0", "acc0"}, {"acc"}, "loop",
                       {graphAttr("body", body)}));
         m.output("acc");
       },
       {"Invalid number of scan_outputs in Loop operator : -1",
        ErrorCode::UNKNOWN}},
      {"a body whose condition is computed, with more iterations to come",
       [](TestModel &m) {
         // With three iterations allowed, the loader must know after the first whether a second
         // follows, and cond_out comes from x.
         loopModel(m, 3, true, loopBody(BodyCond::FromInput));
       },
       {"", unknown}},
      {"scans that stack beyond a tensor",
       [](TestModel &m) {
         onnx::GraphProto body;
         GraphBuilder b{&body};
         b.input("i", {}, TP::INT64);
         b.input("cond_in", {}, TP::BOOL);
         b.input("acc_in", {2});
         b.node(makeOp("Identity", {"cond_in"}, {"cond_out"}));
         b.node(makeOp("Identity", {"acc_in"}, {"acc_out"}));
         b.node(makeOp("Identity", {"big"}, {"scan"}));
         b.output(valueInfo("cond_out", {}, TP::BOOL));
         b.output(valueInfo("acc_out", {2}));
         b.output(valueInfo("scan", {70000, 70000}));
         // The input itself is accepted, since its largest stride is 70000. Stacking puts a
         // dimension of 1 in front, whose stride is 70000 x 70000 = 4900000000, above the
         // 4294967296 values of 32 bits. One iteration is enough for that.
         m.input("big", {70000, 70000});
         loopModel(m, 1, true, body);
       },
       {" [Operator-'loop'] : Unsupported tensor shape <1 x 70000 x 70000>: "
        "the stride of dimension 0 does not fit 32 bits ",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE}},
      {"more iterations than the limit",
       [](TestModel &m) { loopModel(m, 21, true, loopBody()); },
       {"", unknown}},
  };
  for (const LoopRefusal &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    c.build(m);
    Outcome o = outcomeOf(m.load());
    if (c.refusal.message.empty()) {
      // The continuation test's error is re-raised with its stack in the
      // text.
      EXPECT_NE(o.message, "success");
      const bool unpredictable =
          o.message.find("Loop exit condition is unpredictable to be "
                         "unrolled.") != std::string::npos;
      const bool limit =
          o.message.find("Exceed the unroll limit (20) while unrolling Loop "
                         "operator.") != std::string::npos;
      // Both rows that come here accept either reason. The full text is printed on failure,
      // because the stack in it differs from the fixed messages of the other rows.
      EXPECT_TRUE(unpredictable || limit) << o.message;
      continue;
    }
    EXPECT_EQ(o.message, c.refusal.message);
    EXPECT_EQ(o.code, c.refusal.code);
  }
}

// Each loop stays within the limit of 20 iterations, but the counts multiply. Five wrapped levels
// and the Loop of the model give 20 to the power of 6, or 64000000 Adds, so a total budget has to
// stop the load early.
TEST(ONNXLoopTest, NestedLoopsAreBounded) {
  // A loop of 20 iterations whose body holds a loop of 20, nested deep
  // enough to unroll more than a million operators.
  onnx::GraphProto inner = loopBody();
  for (int level = 0; level < 5; ++level) {
    onnx::GraphProto outer;
    GraphBuilder b{&outer};
    // The level is part of every name, so that a nested body does not redefine a name of a graph
    // around it.
    b.input("i" + std::to_string(level), {}, TP::INT64);
    b.input("c" + std::to_string(level), {}, TP::BOOL);
    b.input("a" + std::to_string(level), {2});
    b.ints("M" + std::to_string(level), {}, {20});
    // The innermost body has a scan output, the others none.
    std::vector<std::string> outs{"o" + std::to_string(level)};
    if (level == 0) {
      outs.push_back("s0");
    }
    // The Loop has no condition input, so its body's condition output is ignored. Its initial
    // value is the carried input of the graph being built, which chains the levels together.
    b.node(makeOp("Loop",
                  {"M" + std::to_string(level), "", "a" + std::to_string(level)},
                  outs, "", {graphAttr("body", inner)}));
    b.node(makeOp("Identity", {"c" + std::to_string(level)},
                  {"co" + std::to_string(level)}));
    // The scan s0 of the first level is not passed on, so from here outwards a body has a
    // condition and one carried value, and the enclosing Loop needs one output.
    b.output(valueInfo("co" + std::to_string(level), {}, TP::BOOL));
    b.output(valueInfo("o" + std::to_string(level), {2}));
    // The finished graph becomes the body of the next round, so the nest grows from the inside
    // out.
    inner = outer;
  }
  TestModel m;
  m.input("x", {2});
  m.ints("M", {}, {20});
  m.weight("acc0", {2});
  // Six Loops are nested here, fewer than the 16 levels named by the If test below, so the
  // operator budget is the limit that applies.
  m.node(makeOp("Loop", {"M", "", "acc0"}, {"acc"}, "loop",
                {graphAttr("body", inner)}));
  m.output("acc");
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.message, "Unrolling the Loops of this model would load more "
                       "than 65536 operators.");
  EXPECT_EQ(o.code, opCode);
}

//===----------------------------------------------------------------------===//
// If
//===----------------------------------------------------------------------===//

/// A branch of the outputs \p names, each the input x through \p op.
onnx::GraphProto branch(const std::string &op,
                        std::vector<std::string> names) {
  onnx::GraphProto g;
  GraphBuilder b{&g};
  for (const std::string &n : names) {
    // The node is named after its output, so branch("Relu", {"t0", "t1"}) makes two separate Relu
    // nodes that both read the x of the enclosing graph.
    b.node(makeOp(op, {"x"}, {n}, n));
    b.output(valueInfo(n, {2}));
  }
  return g;
}

// The condition is a constant vector with as many elements as cond, so an empty cond gives a
// tensor of dimensions [0]. The branches are stored as given, whether or not they could load.
void ifModel(TestModel &m, std::vector<bool> cond, onnx::GraphProto thenG,
             onnx::GraphProto elseG, std::vector<std::string> outputs) {
  m.input("x", {2});
  m.bools("c", {int64_t(cond.size())}, cond);
  m.node(makeOp("If", {"c"}, outputs, "if",
                {graphAttr("then_branch", thenG),
                 graphAttr("else_branch", elseG)}));
  for (const std::string &o : outputs) {
    m.output(o);
  }
}

TEST(ONNXIfTest, TheConditionPicksOneBranch) {
  struct IfCase {
    const char *why;
    std::vector<bool> cond;
    const char *kind;
  };
  // The column kind names both the expected node and the branch: Relu means the then branch. One
  // true element among several is enough to take it, and an empty condition counts as false.
  const IfCase cases[] = {
      {"true", {true}, "Relu"},
      {"false", {false}, "Neg"},
      {"any true element", {false, true}, "Relu"},
      {"no element", {}, "Neg"},
  };
  for (const IfCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    // The branch not taken would not load.
    onnx::GraphProto broken;
    broken.add_node()->set_op_type("NoSuchOperator");
    // The broken branch still declares two outputs, because the output counts of both branches are
    // compared with those of the node before one is chosen.
    broken.add_output()->set_name("n0");
    broken.add_output()->set_name("n1");
    const bool takesThen = std::string(c.kind) == "Relu";
    // The broken graph goes to the side that the condition does not pick, so a successful load
    // proves that this side was left alone.
    ifModel(m, c.cond, takesThen ? branch("Relu", {"t0", "t1"}) : broken,
            takesThen ? broken : branch("Neg", {"e0", "e1"}), {"y0", "y1"});
    ASSERT_EQ(messageOf(m.load()), "success");
    // Every result of the taken branch is bound.
    for (const char *out : {"y0", "y1"}) {
      Node *N = m.value(out).getNode();
      ASSERT_TRUE(N);
      EXPECT_EQ(N->getKindName(), std::string(c.kind)) << out;
    }
    // Two outputs bound to the same node would pass the check of the kind, so their nodes are
    // compared as well.
    EXPECT_NE(m.value("y0").getNode(), m.value("y1").getNode());
  }
}

TEST(ONNXIfTest, UnresolvableIfsAreRefused) {
  struct IfRefusal {
    const char *why;
    std::function<void(TestModel &)> build;
    Refusal refusal;
  };
  const IfRefusal cases[] = {
      {"branches of different result counts",
       [](TestModel &m) {
         // The condition picks the branch whose single output fits the node. The refusal therefore
         // comes from the branch that would not be used.
         ifModel(m, {true}, branch("Relu", {"t0"}),
                 branch("Neg", {"e0", "e1"}), {"y0"});
       },
       {"If operator with 1 outputs has branches of 1 and 2 outputs; all "
        "three must agree.",
        protoCode}},
      {"more outputs than the branches have",
       [](TestModel &m) {
         ifModel(m, {true}, branch("Relu", {"t0"}), branch("Neg", {"e0"}),
                 {"y0", "y1"});
       },
       {"If operator with 2 outputs has branches of 1 and 1 outputs; all "
        "three must agree.",
        protoCode}},
      {"no condition",
       [](TestModel &m) {
         m.input("x", {2});
         m.node(makeOp("If", {}, {"y"}, "if",
                       {graphAttr("then_branch", branch("Relu", {"t0"})),
                        graphAttr("else_branch", branch("Neg", {"e0"}))}));
         m.output("y");
       },
       {"If operator has no condition input.", protoCode}},
      {"a computed condition",
       [](TestModel &m) {
         m.input("x", {2});
         m.input("c", {1}, TP::BOOL);
         m.node(makeOp("If", {"c"}, {"y"}, "if",
                       {graphAttr("then_branch", branch("Relu", {"t0"})),
                        graphAttr("else_branch", branch("Neg", {"e0"}))}));
         m.output("y");
       },
       {"Only constant condition is supported!", ErrorCode::UNKNOWN}},
      {"an integer condition",
       [](TestModel &m) {
         m.input("x", {2});
         // The constant holds 1, which could be read as true, but the element type has to be bool.
         m.ints("c", {1}, {1}, TP::INT32);
         m.node(makeOp("If", {"c"}, {"y"}, "if",
                       {graphAttr("then_branch", branch("Relu", {"t0"})),
                        graphAttr("else_branch", branch("Neg", {"e0"}))}));
         m.output("y");
       },
       {"Condition must be boolean!", ErrorCode::UNKNOWN}},
      {"no then branch",
       [](TestModel &m) {
         m.input("x", {2});
         // The condition is false and the else branch is present, yet the absent then branch is
         // refused: both must be there whatever the condition says.
         m.bools("c", {1}, {false});
         m.node(makeOp("If", {"c"}, {"y"}, "if",
                       {graphAttr("else_branch", branch("Neg", {"e0"}))}));
         m.output("y");
       },
       {"Then branch not found!", ErrorCode::UNKNOWN}},
      {"a then branch that is no graph",
       [](TestModel &m) {
         m.input("x", {2});
         m.bools("c", {1}, {false});
         m.node(makeOp("If", {"c"}, {"y"}, "if",
                       {intAttr("then_branch", 1),
                        graphAttr("else_branch", branch("Neg", {"e0"}))}));
         m.output("y");
       },
       {"Only Subgraph branches are supported.", ErrorCode::UNKNOWN}},
  };
  for (const IfRefusal &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    c.build(m);
    expectRefusal(m, c.refusal);
  }
}

// The Relu branch is wrapped in 20 Ifs and ifModel adds another, so 21 levels stand against a
// limit of 16.
TEST(ONNXIfTest, DeeplyNestedBranchesAreRefused) {
  onnx::GraphProto inner = branch("Relu", {"t0"});
  for (int level = 0; level < 20; ++level) {
    onnx::GraphProto outer;
    GraphBuilder b{&outer};
    // The condition c is the constant of the outermost model, visible at every depth. It is true,
    // and the nested graph is always the then branch, so resolving the model has to descend
    // through all levels.
    b.node(makeOp("If", {"c"}, {"t0"}, "",
                  {graphAttr("then_branch", inner),
                   graphAttr("else_branch", branch("Neg", {"t0"}))}));
    // Every level may reuse the name t0, since the If of the level above binds the result to its
    // own output name.
    b.output(valueInfo("t0", {2}));
    inner = outer;
  }
  TestModel m;
  ifModel(m, {true}, inner, branch("Neg", {"t0"}), {"y"});
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.message, "Loop and If operators nest more than 16 levels deep.");
  EXPECT_EQ(o.code, opCode);
}

} // namespace
