/*
 * Tests the importer's shared loading code: the attribute readers, name and output registration,
 * quantized types, partition configuration, in-memory weights and folding of constant operators at
 * load time. A typical test builds a Module with one Function, puts a TestLoader over it,
 * registers weights or inputs by name, loads hand-made operators, and then looks values up by name
 * or inspects the graph. Refusals are turned into a message and an error code, so both the wording
 * and the code are part of what is checked. The fold option, the constant-function runner and the
 * TestRunner counters are process-wide state that the fixture restores after each of its tests.
 * Tests that need folding set the option before building the loader, because the loader copies it
 * during setup.
 */
#include "tarq/Importer/CommonOperatorLoader.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Graph/PrePartitionedConfig.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "TestImporter.h"

#include "llvm/ADT/Optional.h"
#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::importer_test;
using ErrorCode = ErrorValue::ErrorCode;

namespace {

/// A constant-function runner for the tests: evaluates the few node kinds
/// the test importer builds, reading constant inputs.
struct TestRunner {
  // Static because the runner is installed as a plain function pointer, which has no object to
  // keep state in. A test reads this count to tell a fold that was refused up front from one that
  // reached the runner.
  static int calls;
  // When set, run() returns an error before looking at the graph, which simulates a backend that
  // refuses the function.
  static bool fail;

  // Works from the outputs backwards: for each SaveNode it evaluates the single node feeding it
  // and writes into the tensor bound to the save's placeholder. It goes one node deep, which is
  // enough when operators are folded one at a time and earlier results are already constants.
  static Error run(Function &F, PlaceholderBindings &bindings) {
    // Counted before the failure switch is tested, so refused runs are included in the count.
    ++calls;
    if (fail) {
      return MAKE_ERR("the test backend cannot compile this");
    }
    for (Node &N : F.getNodes()) {
      auto *save = llvm::dyn_cast<SaveNode>(&N);
      if (!save) {
        continue;
      }
      // The caller has to bind a tensor of the output's type beforehand; the branches for Add,
      // Splat and TopK fill that tensor in place.
      Tensor *out = bindings.get(save->getPlaceholder());
      RETURN_ERR_IF_NOT(out, "unbound output");
      NodeValue in = save->getInput();
      Node *src = in.getNode();
      if (auto *C = llvm::dyn_cast<Constant>(src)) {
        *out = C->getPayload().clone();
      } else if (auto *add = llvm::dyn_cast<AddNode>(src)) {
        // cast, unlike dyn_cast, asserts on a mismatch, so both operands must be Constants. An Add
        // fed by another computed node is outside what this runner handles.
        auto L = llvm::cast<Constant>(add->getLHS().getNode())
                     ->getPayload()
                     .getHandle<float>();
        auto R = llvm::cast<Constant>(add->getRHS().getNode())
                     ->getPayload()
                     .getHandle<float>();
        auto O = out->getHandle<float>();
        // The output size drives the loop and there is no broadcasting, so both operands need at
        // least as many elements as the output.
        for (size_t i = 0, e = O.size(); i < e; ++i) {
          O.raw(i) = L.raw(i) + R.raw(i);
        }
      } else if (auto *splat = llvm::dyn_cast<SplatNode>(src)) {
        // A splat has no inputs; its value comes from the node and its size from the bound tensor.
        out->getHandle<float>().clear(splat->getValue());
      } else if (auto *topk = llvm::dyn_cast<TopKNode>(src)) {
        auto I = llvm::cast<Constant>(topk->getInput().getNode())
                     ->getPayload()
                     .getHandle<float>();
        // Finds the maximum of the whole tensor, which matches a TopK with k = 1 over one row. The
        // strict comparison keeps the earliest index on a tie. For {5, 9, 7} best moves from 0 to
        // 1 and stays there, giving value 9 and index 1. The input must have at least one element.
        size_t best = 0;
        for (size_t i = 1, e = I.size(); i < e; ++i) {
          if (I.raw(i) > I.raw(best)) {
            best = i;
          }
        }
        // TopK has two results of different element types, and each one that is saved arrives here
        // through its own SaveNode. Result 0 is the float value and any other result is the int64
        // index, so the result number decides which handle type is correct.
        if (in.getResNo() == 0) {
          out->getHandle<float>().raw(0) = I.raw(best);
        } else {
          out->getHandle<int64_t>().raw(0) = int64_t(best);
        }
      } else {
        // Reached for a save fed by any other node kind, so a fold of an unsupported operator
        // shows up as a named failure and not as an untouched output tensor.
        return MAKE_ERR(std::string("cannot evaluate ") + src->getKindName());
      }
    }
    return Error::success();
  }
};
// Static data members need a definition outside the struct; these are also the values TearDown
// puts back.
int TestRunner::calls = 0;
bool TestRunner::fail = false;

/// A module with one function "main" and a loader over it.
class ImporterTest : public ::testing::Test {
protected:
  // Remembers the process-wide fold option before a test body can change it, so TearDown can
  // restore whatever value the program started with.
  void SetUp() override {
    F = M.createFunction("main");
    savedFoldFlag = getConstantFoldLoaderOpsFlag();
  }
  // Undoes every global the tests touch. GoogleTest calls this even when an ASSERT leaves the test
  // body early, so one failing test does not leak its runner, counters or option into the next.
  void TearDown() override {
    setConstantFoldLoaderOpsFlag(savedFoldFlag);
    setConstantFunctionRunner(nullptr);
    TestRunner::calls = 0;
    TestRunner::fail = false;
  }

  /// A float constant of \p values registered with \p L under \p name.
  Constant *addWeight(TestLoader &L, const std::string &name,
                      std::vector<float> values) {
    // Builds a one-dimensional tensor with one element per value, so {5, 9, 7} becomes float<3>.
    // The tensor is moved into the loader, and the constant is then fetched back by name. The
    // result is null if the name already belongs to a placeholder, because registration then
    // succeeds without creating a constant.
    Tensor T(ElemKind::FloatTy, {dim_t(values.size())});
    auto H = T.getHandle<float>();
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
    // EXPECT is used here because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(ERR_TO_BOOL(L.createAndRegisterConstant(name, std::move(T))));
    return L.getConstantByNameOrNull(name);
  }

  // Detects what an unfinished fold would leave in the module: a placeholder with the temporary
  // prefix, or the scratch function under its exact name. Tests call it after successful and
  // failed folds alike.
  bool hasTemporaries() const {
    for (const Placeholder *PH : M.getPlaceholders()) {
      if (PH->getName().startswith("__CONSTFOLD__TMP__")) {
        return true;
      }
    }
    return M.hasFunction("eval_const_fold__");
  }

  // Owns the function F points to and the constants and placeholders the loaders create. Loaders
  // are locals of the test body, so they are destroyed before it.
  Module M;
  Function *F{nullptr};
  bool savedFoldFlag{true};
};

//===----------------------------------------------------------------------===//
// Attribute readers
//===----------------------------------------------------------------------===//

TEST(AttributeReaders, IntegerReaderRefusesValuesOutsideInt32) {
  // One row per attribute. The message "success" selects the value check, and for other rows the
  // value field is ignored. With present set to false the reader gets a null pointer instead of
  // the attribute.
  struct Case {
    const char *why;
    onnx::AttributeProto attr;
    bool present;
    int32_t value;
    std::string message;
    ErrorCode code;
  };
  const Case cases[] = {
      {"plain value", intAttr("a", 5), true, 5, "success", ErrorCode::UNKNOWN},
      {"lowest int32 fits", intAttr("a", INT32_MIN), true, INT32_MIN, "success",
       ErrorCode::UNKNOWN},
      {"4294967297 would read as 1 if truncated", intAttr("a", 4294967297LL),
       true, 0,
       "Attribute 'a' holds 4294967297, outside the 32-bit integer range",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE},
      {"2^31 is one past the top", intAttr("a", 2147483648LL), true, 0,
       "Attribute 'a' holds 2147483648, outside the 32-bit integer range",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE},
      {"a float attribute holds no integer", floatAttr("a", 1.0f), true, 0,
       "Node has no Int value", ErrorCode::UNKNOWN},
      {"an absent attribute holds no integer",
       {},
       false,
       0,
       "Node has no Int value",
       ErrorCode::UNKNOWN},
  };
  for (const auto &c : cases) {
    // A missing attribute reaches the reader as a null pointer, and is expected to give the same
    // message as an attribute of the wrong type.
    auto r = loadIntValue(c.present ? &c.attr : nullptr);
    // ASSERT guards the dereference below it: reading the value out of a failed result is not
    // allowed. The continue keeps the result from also being consumed as an error.
    if (c.message == "success") {
      ASSERT_TRUE(bool(r)) << c.why;
      EXPECT_EQ(*r, c.value) << c.why;
      continue;
    }
    Outcome o = outcomeOf(std::move(r));
    EXPECT_EQ(o.message, c.message) << c.why;
    EXPECT_EQ(o.code, c.code) << c.why;
  }
}

// Each reader is given an attribute of another type under the same name, so the type alone causes
// the refusal. The two successful reads at the end show that the same attributes are readable by
// their proper readers.
TEST(AttributeReaders, WrongAttributeTypeGivesTheReadersMessage) {
  auto i = intAttr("x", 3);
  auto s = stringAttr("x", "text");
  auto f = floatAttr("x", 0.5f);
  EXPECT_EQ(messageOf(loadFloatValue(&i)), "Node has no float value");
  EXPECT_EQ(messageOf(loadStringValue(&f)), "Node has no str value");
  EXPECT_EQ(messageOf(loadIntValue(&s)), "Node has no Int value");
  // A float attribute has an empty integer list, so the shape reader reports missing values and
  // not a missing attribute.
  EXPECT_EQ(messageOf(getShape<int32_t>(&f)), "Node has no ints values");
  EXPECT_EQ(*loadFloatValue(&f), 0.5f);
  EXPECT_EQ(*loadStringValue(&s), "text");
  // Explicitly set to zero is a value, not an absent one.
  auto zero = intAttr("x", 0);
  EXPECT_EQ(*loadIntValue(&zero), 0);
}

// A valid axis lies in [-rank, rank - 1], and a negative one counts from the end by adding the
// rank: -1 with rank 4 gives 3, and -4 gives 0. Both ends of the range are tested together with
// the first value beyond each.
TEST(AttributeReaders, AxisIsCheckedAgainstTheRank) {
  struct Case {
    int64_t axis;
    int32_t rank;
    int32_t expected;
    std::string message;
  };
  // With rank 0 no axis is valid, so even 0 is refused and the message shows the empty range [0,
  // -1].
  const Case cases[] = {
      {-4, 4, 0, ""},
      {-1, 4, 3, ""},
      {3, 4, 3, ""},
      {4, 4, 0, "Axis value 4 is invalid! Should be in the range [-4, 3]!"},
      {-5, 4, 0, "Axis value -5 is invalid! Should be in the range [-4, 3]!"},
      {0, 0, 0, "Axis value 0 is invalid! Should be in the range [0, -1]!"},
  };
  for (const auto &c : cases) {
    auto attr = intAttr("axis", c.axis);
    auto r = loadAxis<unsigned>(&attr, c.rank);
    if (c.message.empty()) {
      ASSERT_TRUE(bool(r)) << c.axis;
      EXPECT_EQ(*r, unsigned(c.expected)) << c.axis;
    } else {
      EXPECT_EQ(messageOf(std::move(r)), c.message) << c.axis;
    }
  }
  // 4294967296 is not axis 0 in disguise.
  auto wide = intAttr("axis", 4294967296LL);
  // Cut to 32 bits, 2^32 would become 0, which rank 4 accepts. The code confirms that the value is
  // refused as an attribute that does not fit.
  EXPECT_EQ(outcomeOf(loadAxis<int>(&wide, 4)).code,
            ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  auto f = floatAttr("axis", 1.0f);
  EXPECT_EQ(messageOf(loadAxis<int>(&f, 4)), "Node has no Int value");
  auto last = intAttr("axis", -1);
  // The result type is a template parameter, so the sum -1 + 2 = 1 has to come out right in a
  // 64-bit unsigned type as well.
  EXPECT_EQ(*loadAxis<uint64_t>(&last, 2), 1u);
}

// Each entry is converted separately against the rank, here -1 + 3 = 2, and the list order is
// preserved. Duplicates pass through unchanged, so a caller that needs distinct axes must check
// for that itself.
TEST(AttributeReaders, AxesAreNormalisedInListOrder) {
  auto a = intsAttr("axes", {0, -1});
  EXPECT_EQ(*loadAxes<unsigned>(&a, 3), (std::vector<unsigned>{0, 2}));
  auto dup = intsAttr("axes", {1, 1});
  EXPECT_EQ(*loadAxes<unsigned>(&dup, 3), (std::vector<unsigned>{1, 1}));
  auto bad = intsAttr("axes", {0, 5});
  // One bad entry refuses the whole list, even though the 0 before it is valid.
  EXPECT_EQ(messageOf(loadAxes<unsigned>(&bad, 3)),
            "Axis value 5 is invalid! Should be in the range [-3, 2]!");
  auto empty = intsAttr("axes", {});
  // An attribute that exists but holds an empty list and an attribute that is absent give
  // different messages; the next check covers the absent one.
  EXPECT_EQ(messageOf(loadAxes<unsigned>(&empty, 3)),
            "Node has no ints values");
  EXPECT_EQ(messageOf(loadAxes<unsigned>(
                static_cast<const onnx::AttributeProto *>(nullptr), 3)),
            "Node has no ints attribute with this name");
}

// The reader checks every element against the requested element type and does not narrow silently.
// Each type is tested at its limits, where values must survive, and just beyond them, where they
// must be refused.
TEST(AttributeReaders, ShapeElementsMustFitTheirType) {
  auto i8 = intsAttr("s", {-128, 127});
  EXPECT_EQ(*getShape<int8_t>(&i8), (std::vector<int8_t>{-128, 127}));
  // Narrowed to 8 bits, 300 would read as 300 - 256 = 44, a plausible dimension. The message names
  // the offending element; the -1 next to it is a valid int8.
  auto wrapsI8 = intsAttr("s", {300, -1});
  Outcome o = outcomeOf(getShape<int8_t>(&wrapsI8));
  EXPECT_EQ(o.message,
            "Attribute 's' holds 300, outside the 8-bit integer range");
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  // Wrapped to unsigned, -1 would become 4294967295, which the next case accepts as a genuine
  // value. After conversion the two could not be told apart, so the check has to come before it.
  auto minusOne = intsAttr("s", {-1});
  EXPECT_EQ(
      messageOf(getShape<unsigned>(&minusOne)),
      "Attribute 's' holds -1, outside the unsigned 32-bit integer range");
  auto top = intsAttr("s", {4294967295LL});
  EXPECT_EQ(*getShape<unsigned>(&top), (std::vector<unsigned>{4294967295u}));
  auto over = intsAttr("s", {4294967296LL});
  EXPECT_EQ(outcomeOf(getShape<unsigned>(&over)).code,
            ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  // The full 64-bit range passes, since attribute integers are already 64 bits wide.
  auto wide = intsAttr("s", {INT64_MIN, INT64_MAX});
  EXPECT_EQ(*getShape<int64_t>(&wide),
            (std::vector<int64_t>{INT64_MIN, INT64_MAX}));

  auto empty = intsAttr("s", {});
  // The second argument permits an empty list. Without that permission the same attribute is an
  // error.
  EXPECT_TRUE(getShape<int64_t>(&empty, true)->empty());
  EXPECT_EQ(messageOf(getShape<int64_t>(&empty, false)),
            "Node has no ints values");
  // Permitting an empty list does not make the attribute optional: a null pointer is still
  // refused.
  const onnx::AttributeProto *absent = nullptr;
  EXPECT_EQ(messageOf(getShape<int64_t>(absent, true)),
            "Node has no ints attribute with this name");
}

// The two list readers differ on empty input: an empty float list is a valid result, while an
// empty string list is an error. Both keep the order of the elements.
TEST(AttributeReaders, FloatAndStringLists) {
  onnx::AttributeProto fl;
  fl.set_name("f");
  EXPECT_TRUE(getFloats(&fl)->empty());
  fl.add_floats(1.5f);
  fl.add_floats(-2.0f);
  EXPECT_EQ(*getFloats(&fl), (std::vector<float>{1.5f, -2.0f}));
  const onnx::AttributeProto *absent = nullptr;
  EXPECT_EQ(messageOf(getFloats(absent)),
            "Node has no floats attribute with this name");

  onnx::AttributeProto st;
  st.set_name("s");
  EXPECT_EQ(messageOf(getStrings(&st)), "Node has no strings values");
  st.add_strings("b");
  st.add_strings("a");
  EXPECT_EQ(*getStrings(&st), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(messageOf(getStrings(absent)),
            "Node has no strings attribute with this name");
}

// Covers readers that take the whole attribute map and choose a default or a precedence. The rule
// throughout is that a default applies when the key is absent, while a present but malformed
// attribute is an error.
TEST(AttributeReaders, MapConventions) {
  using Map = ONNXLoaderBase::AttributeMap;
  auto dilation = intAttr("dilation", 2);
  auto dilations = intsAttr("dilations", {3, 4});
  auto emptyDilations = intsAttr("dilations", {});
  auto negative = intAttr("dilation", -1);
  const std::vector<unsigned> def = {7, 8};
  // When both keys are present the single "dilation" wins and is repeated for both dimensions,
  // giving {2, 2} and not {3, 4}.
  EXPECT_EQ(*ONNXLoaderBase::getDilations(
                Map{{"dilation", &dilation}, {"dilations", &dilations}}, def),
            (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(*ONNXLoaderBase::getDilations(Map{{"dilations", &dilations}}, def),
            (std::vector<unsigned>{3, 4}));
  // An empty "dilations" list is refused and does not fall back to {7, 8}.
  EXPECT_EQ(messageOf(ONNXLoaderBase::getDilations(
                Map{{"dilations", &emptyDilations}}, def)),
            "Node has no ints values");
  EXPECT_EQ(*ONNXLoaderBase::getDilations(Map{}, def), def);
  // The result is unsigned, so -1 is refused instead of wrapping to a huge dilation.
  EXPECT_EQ(
      outcomeOf(ONNXLoaderBase::getDilations(Map{{"dilation", &negative}}, def))
          .code,
      ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);

  auto pad0 = intAttr("count_include_pad", 0);
  auto padText = stringAttr("count_include_pad", "1");
  // An explicit 0 must override the default of true; testing the value for zero instead of the key
  // for presence would lose it.
  EXPECT_FALSE(*ONNXLoaderBase::getCountIncludePads(
      Map{{"count_include_pad", &pad0}}, true));
  EXPECT_TRUE(*ONNXLoaderBase::getCountIncludePads(Map{}, true));
  // A string "1" is not converted to a number, and the default does not hide the wrong type.
  EXPECT_EQ(messageOf(ONNXLoaderBase::getCountIncludePads(
                Map{{"count_include_pad", &padText}}, true)),
            "Node has no Int value");

  Module M;
  // The remaining readers are called on a loader object, so one is built over an otherwise unused
  // function.
  TestLoader L(M.createFunction("f"));
  auto allOne = intAttr("length1", -1);
  auto variable = intAttr("length1", 0);
  // A "length1" of -1 selects AllOne. Both 0 and an absent key give Variable.
  EXPECT_EQ(*L.getLengthsMode(Map{{"length1", &allOne}}), LengthsMode::AllOne);
  EXPECT_EQ(*L.getLengthsMode(Map{{"length1", &variable}}),
            LengthsMode::Variable);
  EXPECT_EQ(*L.getLengthsMode(Map{}), LengthsMode::Variable);
  auto avg = floatAttr("average_lookup_length", 2.5f);
  EXPECT_EQ(*L.getAvgLength(Map{{"average_lookup_length", &avg}}), 2.5f);
  // NaN stands for "no average given". It compares unequal to itself, so the check needs isnan and
  // not an equality test.
  const float nan = *L.getAvgLength(Map{});
  EXPECT_TRUE(std::isnan(nan));
}

//===----------------------------------------------------------------------===//
// The frame: names, messages, output registration
//===----------------------------------------------------------------------===//

TEST(CommonLoaderFrame, RefusalsWithoutACodeGetTheGivenOne) {
  // The two codes must differ, so that a code replaced by withCode can be told apart from one that
  // was kept.
  const ErrorCode shape = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
  const ErrorCode proto = ErrorCode::MODEL_LOADER_INVALID_PROTOBUF;
  // Errors are moved into the function under test, so each row holds a function that makes a fresh
  // one.
  struct Case {
    const char *why;
    std::function<Error()> make;
    std::string message;
    ErrorCode code;
  } cases[] = {
      {"success stays success", [] { return Error(Error::success()); },
       "success", ErrorCode::UNKNOWN},
      {"an error without a code gets it", [] { return MAKE_ERR("bad"); }, "bad",
       proto},
      {"an error with a code keeps its own",
       [] { return MAKE_ERR("wide", shape); }, "wide", shape},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Error err = c.make();
    // Measures the stack before the call, by peeking so that the error is not consumed. A success
    // has no error value and counts as depth 0. Comparing this with the depth afterwards shows
    // that adding a code neither drops nor adds stack frames.
    const size_t frames =
        err.peekErrorValue() ? err.peekErrorValue()->getStack().size() : 0;
    Outcome o = outcomeOf(detail::withCode(std::move(err), proto));
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.stackDepth, frames);
  }
}

// The operator's own name comes first. Without one, the type is joined to the first output's name,
// and with no outputs the type stands alone.
TEST(CommonLoaderFrame, DisplayNames) {
  EXPECT_EQ(loadOperatorName(makeOp("Conv", {}, {"a", "b"})), "Conv_a");
  EXPECT_EQ(loadOperatorName(makeOp("Conv", {}, {})), "Conv");
  EXPECT_EQ(loadOperatorName(makeOp("Relu", {"x"}, {"y"}, "conv1")), "conv1");
}

TEST(CommonLoaderFrame, MessagesAreComparedWhole) {
  Module M;
  TestLoader L(M.createFunction("f"));
  auto op = makeOp("Foo", {"x"}, {"y"}, "conv1");
  // The leading and trailing spaces belong to the format, and other tests that compare such
  // messages in full depend on them.
  EXPECT_EQ(L.opErrMsg(op, "bad thing"), " [Operator-'conv1'] : bad thing ");
  // Without a name the protobuf text dump has no name line, so the expected text below holds the
  // two tensors and the type.
  op.clear_name();
  EXPECT_EQ(unexpectedNodeErrorMessage(op, "Unsupported operator."),
            "Unsupported operator.\ninput: \"x\"\noutput: \"y\"\nop_type: "
            "\"Foo\"\n");
}

// Two counts can disagree with the request: the number of outputs the operator names and the
// number of results the node has. Both are checked before anything is registered, so a refusal
// leaves the loader's table empty.
TEST_F(ImporterTest, AddNodeAsOutputChecksBothCounts) {
  // TopK gives a node with two results and the splat gives one with a single result. They are
  // built once and shared by the rows.
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  auto *topk = F->createTopK("topk", in->getOutput(), 1);
  auto *splat = F->createSplat("one", M.uniqueType(ElemKind::FloatTy, {1}), 1);
  // A count of -1 means all outputs the operator names. The registered field is the expected size
  // of the table afterwards, which is 0 for every refused row.
  struct Case {
    const char *why;
    Node *node;
    std::vector<std::string> outputs;
    int count;
    std::string message;
    size_t registered;
  };
  const Case cases[] = {
      {"count 0 registers nothing", topk, {"a", "b"}, 0, "success", 0},
      {"all outputs", topk, {"a", "b"}, -1, "success", 2},
      {"one of two", topk, {"a", "b"}, 1, "success", 1},
      {"more than the operator names",
       topk,
       {"a", "b"},
       3,
       "Can't register more than outputs in the operation.",
       0},
      {"no outputs at all", topk, {}, -1, "success", 0},
      {"the operator names more outputs than the node has results",
       topk,
       {"a", "b", "c"},
       -1,
       " [Operator-'op'] : The operator names 3 outputs, but its node has 2 "
       "results. ",
       0},
      {"a one-result node under two names",
       splat,
       {"a", "b"},
       -1,
       " [Operator-'op'] : The operator names 2 outputs, but its node has 1 "
       "results. ",
       0},
  };
  for (const auto &c : cases) {
    // A fresh loader for each row starts with an empty table; otherwise names from one row would
    // count in the next.
    TestLoader L(F);
    auto op = makeOp("T", {}, c.outputs, "op");
    EXPECT_EQ(messageOf(L.addNodeAsOutput(op, c.node, c.count)), c.message)
        << c.why;
    // For the operator naming a, b and c over a two-result node this expects 0 and not 2, so valid
    // leading outputs must not be registered before the refusal.
    EXPECT_EQ(L.values().size(), c.registered) << c.why;
    // Output name i must refer to result number i of the same node.
    for (size_t i = 0; i < c.registered; ++i) {
      EXPECT_EQ(L.values()[c.outputs[i]], NodeValue(c.node, unsigned(i)))
          << c.why;
    }
  }
}

// Registering a name twice is not an error. A lookup returns the latest value, so operators loaded
// later see the second producer.
TEST_F(ImporterTest, LaterRegistrationHidesTheEarlierOne) {
  TestLoader L(F);
  auto *a = F->createSplat("a", M.uniqueType(ElemKind::FloatTy, {1}), 1);
  auto *b = F->createSplat("b", M.uniqueType(ElemKind::FloatTy, {1}), 2);
  ASSERT_FALSE(ERR_TO_BOOL(L.addNodeAsOutput(makeOp("T", {}, {"y"}), a)));
  ASSERT_FALSE(ERR_TO_BOOL(L.addNodeAsOutput(makeOp("T", {}, {"y"}), b)));
  EXPECT_EQ(*L.getNodeValueByName("y"), b->getResult());
}

// Unlike addNodeAsOutput, this call takes explicit values, so they may come in any order. The
// number of values must equal the number of output names.
TEST_F(ImporterTest, AssignNodeOutputsNeedsOneValuePerName) {
  TestLoader L(F);
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  auto *topk = F->createTopK("topk", in->getOutput(), 1);
  EXPECT_EQ(messageOf(L.assignNodeOutputs(
                makeOp("T", {}, {"a", "b", "c"}),
                {topk->getNthResult(0), topk->getNthResult(1)})),
            "Output size mismatch.");
  // The mismatch of three names and two values is found before anything is stored.
  EXPECT_TRUE(L.values().empty());
  EXPECT_EQ(messageOf(L.assignNodeOutputs(makeOp("T", {}, {}), {})), "success");
  // The results are passed in swapped order on purpose: "i" must get result 1, so names are paired
  // with list positions and not with result numbers.
  EXPECT_EQ(messageOf(L.assignNodeOutputs(
                makeOp("T", {}, {"i", "v"}),
                {topk->getNthResult(1), topk->getNthResult(0)})),
            "success");
  EXPECT_EQ(L.values()["i"], topk->getNthResult(1));
}

// An operator that reads more inputs than it lists must get an error that names the missing
// position, and must not read past the end of the list. The second case has enough names, but one
// of them is unknown.
TEST_F(ImporterTest, InputsAreReadOnlyWithinTheInputCount) {
  TestLoader L(F);
  addWeight(L, "w", {1});
  // TestAdd reads two inputs; the operator lists one.
  EXPECT_EQ(messageOf(L.loadOperator(makeOp("TestAdd", {"w"}, {"y"}, "add"))),
            " [Operator-'add'] : The operator has 1 inputs; input 1 is "
            "missing. ");
  EXPECT_EQ(messageOf(L.loadOperator(makeOp("TestAdd", {"w", "q"}, {"y"}))),
            "No node under name q");
  // Inputs are resolved before the node is created, so neither failure leaves a half-built node or
  // a registered output behind.
  EXPECT_TRUE(F->getNodes().empty());
  EXPECT_FALSE(L.hasNodeByName("y"));
}

TEST_F(ImporterTest, DestroyingTheLoaderKeepsTheGraph) {
  {
    // The inner scope ends the loader's life before the checks, which therefore look at the
    // function and module alone.
    TestLoader L(F);
    addWeight(L, "w", {1, 2});
    ASSERT_FALSE(ERR_TO_BOOL(
        L.loadOperator(makeOp("TestAdd", {"w", "w"}, {"y"}, "sum"))));
  }
  // The Add belongs to the function and the weight to the module, so both outlive the loader. The
  // weight is read twice but exists once.
  ASSERT_EQ(F->getNodes().size(), 1u);
  EXPECT_EQ(F->getNodes().front().getName(), "sum");
  EXPECT_EQ(M.getConstants().size(), 1u);
  EXPECT_TRUE(F->verify());
}

//===----------------------------------------------------------------------===//
// Common dispatch
//===----------------------------------------------------------------------===//

TEST_F(ImporterTest, OtherNamesAreNotCommon) {
  TestLoader L(F);
  addWeight(L, "x", {1});
  for (const char *name :
       {"relu", "RELU", "Relu6", "", "MatMul", "Transpose", "Concat", "Softmax",
        "Equal", "Greater", "ReduceSumSquare"}) {
    auto op = makeOp(name, {"x"}, {"y"});
    ONNXLoaderBase::AttributeMap dict;
    // The result has three states: an error, true for a handled operator, and false for a name the
    // common code does not know. False must leave the graph alone, so that a caller can go on to
    // try its own operators.
    auto r = L.tryLoadCommonOperator(name, op, dict);
    ASSERT_TRUE(bool(r)) << name;
    EXPECT_FALSE(*r) << name;
  }
  EXPECT_TRUE(F->getNodes().empty());
  // The one remaining value is the weight "x"; a "y" would mean that an output was registered in
  // spite of the answer.
  EXPECT_EQ(L.values().size(), 1u);
}

//===----------------------------------------------------------------------===//
// The importer base
//===----------------------------------------------------------------------===//

TEST_F(ImporterTest, InputPlaceholdersAtConstruction) {
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  {
    // The constructor reports through this slot instead of a return value. Taking the message
    // consumes the error, which must be examined before it is destroyed.
    Error err = Error::empty();
    TestLoader L({}, {}, F, &err);
    EXPECT_EQ(messageOf(std::move(err)), "success");
  }
  {
    Error err = Error::empty();
    // Two names with one type are refused before the first placeholder is created, hence the empty
    // list below.
    TestLoader L({"a", "b"}, {fl}, F, &err);
    EXPECT_EQ(messageOf(std::move(err)), "Invalid initialization list");
    EXPECT_TRUE(M.getPlaceholders().empty());
  }
  {
    Error err = Error::empty();
    // Duplicates are found while the placeholders are being created. "a" and "b" already exist
    // when the second "a" is refused, so two placeholders remain and can still be looked up in the
    // loader.
    TestLoader L({"a", "b", "a"}, {fl, fl, fl}, F, &err);
    EXPECT_EQ(messageOf(std::move(err)), "Input names have duplicate");
    EXPECT_EQ(M.getPlaceholders().size(), 2u);
    EXPECT_TRUE(L.getInputByName("a"));
    EXPECT_TRUE(L.getInputByName("b"));
    EXPECT_EQ(messageOf(L.getSingleInput()), "There must be only one input.");
  }
}

TEST_F(ImporterTest, AnEarlierErrorStopsSetup) {
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  // Turned off so that the last check can show something: a setup that had read the option would
  // give a false switch.
  setConstantFoldLoaderOpsFlag(false);
  Error err = MAKE_ERR("earlier");
  TestLoader L({"a"}, {fl}, F, &err);
  EXPECT_EQ(messageOf(std::move(err)), "earlier");
  EXPECT_TRUE(M.getPlaceholders().empty());
  // The switch keeps its initial value: setup stopped before reading the
  // option.
  EXPECT_TRUE(L.getConstantFoldLoaderOps());
}

// Clipping to the FP16 range cannot be applied to plain quantized inputs, and the constructor says
// so with the input's name. Without the clipping flag, fused and plain quantized inputs are both
// accepted.
TEST_F(ImporterTest, QuantizedInputsAndFP16Clipping) {
  TypeRef i8 = M.uniqueType(ElemKind::Int8QTy, {2}, 0.5f, 3);
  TypeRef fused = M.uniqueType(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0);
  {
    Error err = Error::empty();
    // After the error slot and one further flag, the arguments are the origin table, uniqued dummy
    // parameters, replacement of dummy parameters, raising of small scales, and clipping to FP16.
    // The same positions are used in the quantization tests further down.
    TestLoader L({"q"}, {i8}, F, &err, false, nullptr, false, false, false,
                 true);
    EXPECT_EQ(messageOf(std::move(err)),
              "Do not support clipQuantRangeToFP16 with unfused quantized "
              "input Placeholders: q");
  }
  Error err = Error::empty();
  TestLoader L({"f", "q"}, {fused, i8}, F, &err);
  ASSERT_EQ(messageOf(std::move(err)), "success");
  EXPECT_EQ((*L.getInputByName("f"))->getType(0), fused);
  // A quantized input is typed through loadQuantTy: without flags its type
  // is unchanged.
  EXPECT_EQ((*L.getInputByName("q"))->getType(0), i8);
}

// Follows each kind of lookup through a hit and a miss. The plain lookups return an error with the
// name in it, while the OrNull variants return null and the has variants return false.
TEST_F(ImporterTest, SingleInputAndNamedLookups) {
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  TestLoader L({"only"}, {fl}, F);
  Placeholder *PH = *L.getSingleInput();
  EXPECT_EQ(PH->getName(), "only");
  EXPECT_FALSE(PH->isStatic());
  EXPECT_FALSE(PH->isTrainable());
  EXPECT_EQ(PH->getLayout(), "*");
  EXPECT_EQ(messageOf(L.getInputByName("x")),
            "No external input Variable was registered with name x");
  EXPECT_EQ(messageOf(L.getSingleOutput()), "There must be only one output.");
  EXPECT_EQ(messageOf(L.getOutputByName("y")),
            "No external output Variable was registered with name y");
  // No operator produces an output here, so the table is filled by hand. With exactly one entry,
  // the lookup by name and the single-output lookup agree.
  L.outputs()["y"] = PH;
  EXPECT_EQ(*L.getOutputByName("y"), PH);
  EXPECT_EQ(*L.getSingleOutput(), PH);

  EXPECT_EQ(messageOf(L.getNodeValueByName("q")), "No node under name q");
  // A name bound to an empty value is a case of its own: the name exists, so the message differs
  // from that of an unknown name.
  L.values()["null"] = NodeValue();
  EXPECT_EQ(messageOf(L.getNodeValueByName("null")),
            "Null is under that name??");
  // A value that is no constant, and a name that names nothing.
  Outcome computed = outcomeOf(L.getConstantByName("only"));
  EXPECT_EQ(computed.message,
            "could not find constant with name only: the value is computed "
            "while the model runs, and the operator needs it while it loads");
  // The name exists but its value is known only at run time, so the model asks for something
  // unsupported and gets a code. The unknown name below stays without one.
  EXPECT_EQ(computed.code, ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR);
  Outcome missing = outcomeOf(L.getConstantByName("nowhere"));
  EXPECT_EQ(missing.message, "could not find constant with name nowhere");
  EXPECT_EQ(missing.code, ErrorValue::ErrorCode::UNKNOWN);
  // For the OrNull variant a null value counts as no constant and is not an error.
  EXPECT_EQ(L.getConstantByNameOrNull("null"), nullptr);
  EXPECT_FALSE(L.hasConstantByName("only"));
  EXPECT_EQ(L.getStaticPlaceholderByNameOrNull("only"), nullptr);
  // The last argument makes the placeholder static. Inputs made by the constructor are not static,
  // which is why "only" was not found just above.
  Placeholder *S = *L.createAndRegisterPlaceholder("s", fl, true);
  EXPECT_EQ(L.getStaticPlaceholderByNameOrNull("s"), S);
}

// Registering a constant under a taken name depends on what holds the name: a placeholder wins
// over the constant, while a computed value gives way to it.
TEST_F(ImporterTest, ConstantRegistration) {
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  TestLoader L({"in"}, {fl}, F);
  // A placeholder keeps its name.
  EXPECT_EQ(messageOf(L.createAndRegisterConstant(
                "in", Tensor(ElemKind::FloatTy, {2}))),
            "success");
  // The call reports success, yet the tensor given was dropped and no constant was created.
  // Callers cannot take success as proof that the constant exists.
  EXPECT_TRUE(M.getConstants().empty());
  EXPECT_TRUE(llvm::isa<Placeholder>(L.getNodeValueByName("in")->getNode()));
  // A computed value is replaced.
  auto *splat = F->createSplat("s", fl, 1);
  L.values()["v"] = splat->getResult();
  // The new tensor has 3 elements where the splat had 2, so a replacement does not need to match
  // the old value's type.
  ASSERT_FALSE(ERR_TO_BOOL(
      L.createAndRegisterConstant("v", Tensor(ElemKind::FloatTy, {3}))));
  Constant *C = L.getConstantByNameOrNull("v");
  ASSERT_TRUE(C);
  EXPECT_EQ(C->getType(0)->dims(), llvm::ArrayRef<dim_t>({3}));
  EXPECT_EQ(C->getLayout(), "*");
}

// Two separate checks guard a name: the loader's own table, and the placeholders already in the
// module.
TEST_F(ImporterTest, PlaceholderRegistrationRefusesTakenNames) {
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  TestLoader L({"in"}, {fl}, F);
  EXPECT_EQ(messageOf(L.createAndRegisterPlaceholder("in", fl)),
            "Creating an already existing node in");
  // Created directly in the module, so the loader's table does not know the name and the second
  // check has to catch it.
  M.createPlaceholder(fl, "other", false);
  EXPECT_EQ(messageOf(L.createAndRegisterPlaceholder("other", fl)),
            "A Placeholder was already registered by name other");
  EXPECT_FALSE(L.hasNodeByName("other"));
}

// A value made in one function cannot be used directly in another. The loader saves it into a
// placeholder in the producing function and hands that placeholder to the reader.
TEST_F(ImporterTest, ValuesOfAnotherFunctionAreReadThroughOneSave) {
  Function *G = M.createFunction("second");
  TestLoader L(F);
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  auto *splat = F->createSplat("producer", fl, 1);
  L.values()["v"] = splat->getResult();
  addWeight(L, "w", {1});
  // From here on the loader builds into the second function, so the splat belonging to the first
  // becomes foreign to it.
  L.setFunction(G);

  NodeValue first = *L.getNodeValueByName("v");
  // The second lookup must return the same placeholder. Without remembering the first one, each
  // read would add another save and another placeholder.
  NodeValue second = *L.getNodeValueByName("v");
  EXPECT_EQ(first, second);
  auto *PH = llvm::dyn_cast<Placeholder>(first.getNode());
  ASSERT_TRUE(PH);
  EXPECT_EQ(PH->getName(), "tmp_producer");
  size_t saves = 0;
  for (const Node &N : F->getNodes()) {
    saves += llvm::isa<SaveNode>(&N);
  }
  EXPECT_EQ(saves, 1u);
  EXPECT_EQ(L.numCrossFunctionPlaceholders(), 1u);
  // Storage and explicit requests are read as they are.
  EXPECT_EQ(*L.getNodeValueByName("v", true), splat->getResult());
  EXPECT_TRUE(llvm::isa<Constant>(L.getNodeValueByName("w")->getNode()));
}

TEST_F(ImporterTest, DeleteUnusedConstantsErasesEachOnce) {
  Function *G = M.createFunction("other");
  TestLoader L(F);
  Constant *unused = addWeight(L, "a", {1});
  // Gives the same constant a second name. Going through the table by name would meet it twice, so
  // it must be erased once and both names must disappear.
  L.values()["alias"] = unused->getOutput();
  Constant *usedElsewhere = addWeight(L, "b", {2});
  // The use is in a function the loader is not building, and it must still keep the constant
  // alive.
  G->createSave("keep", usedElsewhere->getOutput());
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {1});
  ASSERT_TRUE(bool(L.createAndRegisterPlaceholder("p", fl)));

  L.deleteUnusedConstants();
  EXPECT_FALSE(L.hasNodeByName("a"));
  EXPECT_FALSE(L.hasNodeByName("alias"));
  EXPECT_TRUE(L.hasConstantByName("b"));
  EXPECT_TRUE(L.hasNodeByName("p"));
  ASSERT_EQ(M.getConstants().size(), 1u);
  EXPECT_EQ(M.getConstants().front(), usedElsewhere);
}

// An operator can be folded when the option is on, its type is not excluded and all its inputs are
// constants. With no inputs the last condition holds trivially.
TEST_F(ImporterTest, ConstantFoldabilityFollowsTheOption) {
  TestLoader L(F);
  Constant *C = addWeight(L, "c", {1});
  auto *PH = M.createPlaceholder(ElemKind::FloatTy, {1}, "ph", false);
  setConstantFoldLoaderOpsFlag(true);
  EXPECT_TRUE(L.isConstantFoldable({}, "Anything"));
  EXPECT_TRUE(L.isConstantFoldable({C->getOutput()}, "Add"));
  // One placeholder among the inputs is enough to prevent folding.
  EXPECT_FALSE(L.isConstantFoldable({C->getOutput(), PH->getOutput()}, "Add"));
  // These three types are refused even though their input is constant.
  for (const char *never : {"Constant", "Loop", "If"}) {
    EXPECT_FALSE(L.isConstantFoldable({C->getOutput()}, never)) << never;
  }
  // isConstantFoldable reads the option at the time of the call, so turning it off affects a
  // loader that already exists.
  setConstantFoldLoaderOpsFlag(false);
  EXPECT_FALSE(L.isConstantFoldable({}, "Anything"));
  // The loader's switch is taken from the option when it is set up.
  EXPECT_TRUE(L.getConstantFoldLoaderOps());
  EXPECT_FALSE(TestLoader(F).getConstantFoldLoaderOps());
}

TEST(ProtobufLoaderOptions, ConstFoldOpsIsAModelLoaderOption) {
  auto &options = llvm::cl::getRegisteredOptions();
  auto it = options.find("const-fold-ops");
  // ASSERT is needed because the iterator is dereferenced right after.
  ASSERT_NE(it, options.end());
  llvm::cl::Option *opt = it->second;
  EXPECT_EQ(opt->HelpStr,
            "Performs constant folding on ONNX and Caffe Operators while "
            "loading.");
  ASSERT_EQ(opt->Categories.size(), 1u);
  EXPECT_EQ(opt->Categories[0], &loaderOptCat);
  EXPECT_EQ(loaderOptCat.getName(), "Model Loader Options");
  // Expects the option to be on by default, which relies on the fixture's TearDown undoing the
  // changes made by other tests.
  EXPECT_TRUE(getConstantFoldLoaderOpsFlag());
}

// Empty and one-element arrays count as constant. The last case differs in its final element, so
// comparing just the first two would not be enough.
TEST(ProtobufLoaderOptions, ArrayConstancy) {
  EXPECT_TRUE(isArrayConstant({}));
  EXPECT_TRUE(isArrayConstant({7}));
  EXPECT_TRUE(isArrayConstant({7, 7, 7}));
  EXPECT_FALSE(isArrayConstant({7, 8}));
  EXPECT_FALSE(isArrayConstant({7, 7, 8}));
}

TEST(ProtobufLoaderOptions, ScaleConstantsHaveTheirBitPatterns) {
  // Copies the bytes to look at the exact float. Different floats can print as the same short
  // decimal, and the dummy scale is a marker that must match exactly.
  auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
  };
  EXPECT_EQ(bits(dummyQuantScale), 0x3DFCD6EDu);
  EXPECT_EQ(dummyQuantScale, Module::getDummyScale());
  EXPECT_EQ(bits(minScaleFP16), 0x37801002u);
}

//===----------------------------------------------------------------------===//
// Quantized types and dummy parameters
//===----------------------------------------------------------------------===//

TEST_F(ImporterTest, UniquedDummyParamsNumberTheTensors) {
  // Filled by the loader and only pointed to by it, so it must outlive the loader.
  OriginNameToTQPMap origin;
  TestLoader L({}, {}, F, nullptr, false, &origin, true);
  const char *names[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    // The model's scale 0.5 and offset 7 are replaced. Every tensor gets the dummy scale, and its
    // offset is a running number: 0 for x, 1 for y, 2 for z. The table records the same pair under
    // the tensor's name, which allows going from an offset back to a tensor.
    TypeRef T = *L.loadQuantTy(names[i], ElemKind::Int8QTy, {2}, 0.5f, 7);
    EXPECT_EQ(T->getScale(), dummyQuantScale);
    EXPECT_EQ(T->getOffset(), i);
    EXPECT_EQ(origin[names[i]].offset, i);
    EXPECT_EQ(origin[names[i]].scale, dummyQuantScale);
  }
  EXPECT_EQ(messageOf(L.loadQuantTy("y", ElemKind::Int8QTy, {2}, 0.5f, 7)),
            "Already inserted TQP for y");
  // The failed insertion advanced the counter: the table no longer agrees.
  EXPECT_EQ(messageOf(L.loadQuantTy("w", ElemKind::Int8QTy, {2}, 0.5f, 7)),
            "Unexpected size encountered for qparam origin tracking");
  // The dummy scale is reserved as a marker, so a model that really uses it is refused; it could
  // not be told apart from a replaced one.
  EXPECT_EQ(
      messageOf(L.loadQuantTy("d", ElemKind::Int8QTy, {2}, dummyQuantScale, 0)),
      "Found dummy scale for d");

  // Numbering the tensors is of no use without a table to record them in, so a missing table is an
  // error at the first quantized type.
  TestLoader noMap({}, {}, F, nullptr, false, nullptr, true);
  EXPECT_EQ(messageOf(noMap.loadQuantTy("x", ElemKind::Int8QTy, {2}, 1, 0)),
            "Must have valid originNameToTQPMap_ when loading uniqued dummy "
            "qparams.");
}

TEST_F(ImporterTest, QuantTypeRules) {
  OriginNameToTQPMap origin;
  TestLoader plain({}, {}, F, nullptr, false, &origin);
  // Int8 offsets are shifted by -128, so 0 becomes -128, while UInt8 offsets are kept. The extra
  // false argument in the third call turns the shift off.
  EXPECT_EQ(
      (*plain.loadQuantTy("a", ElemKind::Int8QTy, {2}, 0.5f, 0))->getOffset(),
      -128);
  EXPECT_EQ(
      (*plain.loadQuantTy("b", ElemKind::UInt8QTy, {2}, 0.5f, 0))->getOffset(),
      0);
  EXPECT_EQ((*plain.loadQuantTy("c", ElemKind::Int8QTy, {2}, 0.5f, 0, false))
                ->getOffset(),
            0);
  // The table holds the shifted offset, the one the type really uses.
  EXPECT_EQ(origin["a"].offset, -128);
  // Seven dimensions are one more than a tensor type can have, so this must be refused before a
  // type is built.
  EXPECT_EQ(outcomeOf(plain.loadQuantTy("big", ElemKind::Int8QTy,
                                        {1, 1, 1, 1, 1, 1, 1}, 1, 0))
                .code,
            ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);

  // With this switch, a scale below minScaleFP16 is raised to it, as 1e-6 is here. A scale exactly
  // at the limit stays as it is.
  TestLoader zeroScale({}, {}, F, nullptr, false, nullptr, false, false, true);
  EXPECT_EQ((*zeroScale.loadQuantTy("a", ElemKind::Int8QTy, {2}, 1e-6f, 5))
                ->getScale(),
            minScaleFP16);
  EXPECT_EQ(
      (*zeroScale.loadQuantTy("b", ElemKind::Int8QTy, {2}, minScaleFP16, 5))
          ->getScale(),
      minScaleFP16);
  // A scale without a finite reciprocal is refused, unless the switch
  // raises it; a negative one is refused either way.
  for (float tiny : {0.0f, 1e-45f, 2e-39f}) {
    SCOPED_TRACE(tiny);
    EXPECT_EQ(
        (*zeroScale.loadQuantTy("t", ElemKind::Int8QTy, {2}, tiny, 5))
            ->getScale(),
        minScaleFP16);
    Outcome refused =
        outcomeOf(plain.loadQuantTy("t", ElemKind::Int8QTy, {2}, tiny, 5));
    EXPECT_NE(refused.message, "success");
    EXPECT_EQ(refused.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  // The message shows 1.4013e-45 because that is the float nearest to 1e-45.
  EXPECT_EQ(messageOf(plain.loadQuantTy("s", ElemKind::Int8QTy, {2}, 1e-45f,
                                        5)),
            "The quantization scale 1.4013e-45 of s is too small: its "
            "reciprocal is not a finite float");
  // A negative scale is also below the limit, so the sign has to be checked before raising;
  // otherwise -1e-6 would quietly become a small positive scale.
  EXPECT_EQ(messageOf(zeroScale.loadQuantTy("n", ElemKind::Int8QTy, {2},
                                            -1e-6f, 5)),
            "The quantization scale -1e-06 of n is not a finite positive "
            "number");

  TestLoader clip({}, {}, F, nullptr, false, nullptr, false, false, false,
                  true);
  TypeRef T = *clip.loadQuantTy("w", ElemKind::Int32QTy, {2}, 1.0f, 0);
  // [-65504, 65504] onto the i32 range parameter selection uses, +-2^29.
  EXPECT_EQ(T->getScale(), float(131008.0 / 1073741823.0));
  EXPECT_EQ(T->getOffset(), 0);
  // Skipping leaves the parameters.
  TypeRef kept =
      *clip.loadQuantTy("k", ElemKind::Int32QTy, {2}, 1.0f, 0, true, true);
  EXPECT_EQ(kept->getScale(), 1.0f);
}

// In replacement mode a dummy offset is the position of the real parameters in the updated list,
// so it must lie between 0 and the list size minus one.
TEST_F(ImporterTest, UpdatedParamsAreLookedUpByIndex) {
  TestLoader off(F);
  EXPECT_EQ(messageOf(off.getUpdatedTQP(0)),
            "replaceDummyTQPs_ was not enabled");
  TestLoader L({}, {}, F, nullptr, false, nullptr, false, true);
  L.updatedTQPs() = {{0.5f, 1}, {0.25f, 2}};
  EXPECT_EQ(L.getUpdatedTQP(0)->offset, 1);
  EXPECT_EQ(L.getUpdatedTQP(1)->scale, 0.25f);
  // Index 2 is the first one past a list of two. A negative index is refused as well and printed
  // as it was given.
  EXPECT_EQ(messageOf(L.getUpdatedTQP(2)),
            "Unexpected size of updated TQPs 2 vs. dummy offset 2");
  EXPECT_EQ(messageOf(L.getUpdatedTQP(-1)),
            "Unexpected size of updated TQPs 2 vs. dummy offset -1");
  // An entry that holds no parameters, as one the mapping never named.
  L.updatedTQPs() = {{0.5f, 1}, {0.0f, 0}};
  // The entry is inside the list but holds scale 0. It is checked when it is looked up, so a hole
  // in the mapping is reported with its position and does not reach a type.
  Outcome unset = outcomeOf(L.getUpdatedTQP(1));
  EXPECT_EQ(unset.message, "The quantization scale 0 of the updated "
                           "quantization parameters of dummy offset 1 is not "
                           "a finite positive number");
  EXPECT_EQ(unset.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
}

TEST_F(ImporterTest, RefusalsOfTheBaseCarryNoCode) {
  // The base's own refusals and those of the shared loader's quantized
  // types, dummy parameters and folds, whoever calls: a caller that passes
  // one on adds nothing but its place, so none may claim a malformed model.
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  // Three loaders are shared by the rows: an ordinary one, one that numbers dummy parameters and
  // one that replaces them. The lambdas capture them by reference, so they must be declared before
  // the table and outlive the loop.
  TestLoader L({"in"}, {fl}, F);
  L.values()["null"] = NodeValue();
  M.createPlaceholder(fl, "taken", false);
  OriginNameToTQPMap origin;
  TestLoader uniqued({}, {}, F, nullptr, false, &origin, true);
  TestLoader replacing({}, {}, F, nullptr, false, nullptr, false, true);
  // Each refusal is a function, so nothing runs until the loop reaches its row. The rows share
  // state, and the last one changes the fold option and the value of "k", so order matters when
  // adding rows.
  struct Case {
    const char *message;
    std::function<Outcome()> refusal;
  };
  const Case cases[] = {
      {"No node under name nowhere",
       [&] { return outcomeOf(L.getNodeValueByName("nowhere")); }},
      {"Null is under that name??",
       [&] { return outcomeOf(L.getNodeValueByName("null")); }},
      {"could not find constant with name nowhere",
       [&] { return outcomeOf(L.getConstantByName("nowhere")); }},
      {"There must be only one output.",
       [&] { return outcomeOf(L.getSingleOutput()); }},
      {"No external input Variable was registered with name x",
       [&] { return outcomeOf(L.getInputByName("x")); }},
      {"No external output Variable was registered with name y",
       [&] { return outcomeOf(L.getOutputByName("y")); }},
      {"Creating an already existing node in",
       [&] { return outcomeOf(L.createAndRegisterPlaceholder("in", fl)); }},
      {"A Placeholder was already registered by name taken",
       [&] { return outcomeOf(L.createAndRegisterPlaceholder("taken", fl)); }},
      {"Found dummy scale for d",
       [&] {
         return outcomeOf(uniqued.loadQuantTy("d", ElemKind::Int8QTy, {2},
                                              dummyQuantScale, 0));
       }},
      {"replaceDummyTQPs_ was not enabled",
       [&] { return outcomeOf(L.getUpdatedTQP(0)); }},
      {"Unexpected size of updated TQPs 0 vs. dummy offset 0",
       [&] { return outcomeOf(replacing.getUpdatedTQP(0)); }},
      {"Invalid initialization list",
       [&] {
         // The constructor's failure arrives through the slot, so the loader itself is discarded
         // and the error is what the row returns.
         Error err = Error::empty();
         TestLoader bad({"a", "b"}, {fl}, F, &err);
         return outcomeOf(std::move(err));
       }},
      {"Input names have duplicate",
       [&] {
         Error err = Error::empty();
         TestLoader bad({"a", "a"}, {fl, fl}, F, &err);
         return outcomeOf(std::move(err));
       }},
      {"Do not support clipQuantRangeToFP16 with unfused quantized input "
       "Placeholders: q",
       [&] {
         Error err = Error::empty();
         TestLoader bad({"q"}, {M.uniqueType(ElemKind::Int8QTy, {2}, 0.5f, 3)},
                        F, &err, false, nullptr, false, false, false, true);
         return outcomeOf(std::move(err));
       }},
      {"missing Y_scale for quantized output type for o",
       [&] {
         return outcomeOf(L.loadQuantTy("o", ElemKind::Int8QTy, {2},
                                        ONNXLoaderBase::AttributeMap{}));
       }},
      {"missing zero point for quantized output type for o",
       [&] {
         // The map holds a pointer to this attribute, so it must live until the call returns.
         auto scale = floatAttr("Y_scale", 0.5f);
         return outcomeOf(
             L.loadQuantTy("o", ElemKind::Int8QTy, {2},
                           ONNXLoaderBase::AttributeMap{{"Y_scale", &scale}}));
       }},
      {"Data must be UInt8QTy, but was i8",
       [&] {
         Constant *C =
             M.createConstant(ElemKind::Int8QTy, {2, 12}, 1.0f, 0, "i8data");
         return outcomeOf(L.setFusedTy(
             C, M.uniqueType(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0)));
       }},
      {"Cannot replace dummy TQPs when loading uniqued TQPs.",
       [&] {
         // Numbering dummy parameters and replacing them exclude each other. The conflict is
         // reported by the verification and not by the constructor.
         return outcomeOf(
             TestLoader({}, {}, F, nullptr, false, &origin, true, true)
                 .verifyDummyQParams());
       }},
      // Storage belongs to no function.
      {"Expected no dummy scales, but found one inside Function <module>: "
       "Constant\nName : dummy\nLayout : *\nOutput : "
       "i8[S:0.12345681 O:0][-15.802,15.679]<2>\nUsers : 0\n",
       [&] {
         // Uses a module of its own, so the constants that other rows add to the shared one cannot
         // be reported instead. The printed range follows from the scale: 0.12345681 * -128 gives
         // -15.802 and * 127 gives 15.679.
         Module DM;
         Function *DF = DM.createFunction("main");
         DM.createConstant(ElemKind::Int8QTy, {2}, dummyQuantScale, 0,
                           "dummy");
         return outcomeOf(TestLoader({}, {}, DF, nullptr, false, nullptr,
                                     false, true)
                              .verifyDummyQParams());
       }},
      {"Expected all dummy scales, but found non-dummy inside Function "
       "<module>: Constant\nName : real\nLayout : *\nOutput : "
       "i8[S:0.5 O:0][-64.000,63.500]<2>\nUsers : 0\n",
       [&] {
         // Again a separate module, so that the constant with scale 0.5 is the one found. Its
         // range is 0.5 * -128 = -64 to 0.5 * 127 = 63.5.
         Module DM;
         Function *DF = DM.createFunction("main");
         DM.createConstant(ElemKind::Int8QTy, {2}, 0.5f, 0, "real");
         OriginNameToTQPMap dummies;
         return outcomeOf(
             TestLoader({}, {}, DF, nullptr, false, &dummies, true)
                 .verifyDummyQParams());
       }},
      {"No constant found",
       [&] {
         // A fold whose input stops being a constant between the test of
         // its inputs and the fold itself.
         setConstantFoldLoaderOpsFlag(true);
         addWeight(L, "k", {1, 2});
         // The fold calls this factory to get a loader for its scratch function, after it has
         // tested that the inputs are constant. Pointing "k" at the placeholder "in" at that
         // moment makes the later read of the constant fail.
         auto rebind = [&](Function *scratch) {
           L.values()["k"] = L.values()["in"];
           return std::make_unique<TestLoader>(scratch);
         };
         return outcomeOf(L.foldOperatorInLoader(
             makeOp("TestAdd", {"k", "k"}, {"kk"}), rebind));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = c.refusal();
    EXPECT_EQ(o.message, c.message);
    // UNKNOWN is what an error without a code reports, so a code added anywhere on the way out
    // would fail here.
    EXPECT_EQ(o.code, ErrorCode::UNKNOWN);
  }
}

TEST_F(ImporterTest, OutputQuantTypeFromAttributes) {
  using Map = ONNXLoaderBase::AttributeMap;
  TestLoader L(F);
  auto scaleText = stringAttr("Y_scale", "0.5");
  auto scale = floatAttr("Y_scale", 0.5f);
  auto zero = intAttr("Y_zero_point", 128);
  auto wide = intAttr("Y_zero_point", 1LL << 40);
  // The scale is a string and the zero point is absent, and the missing zero point is what gets
  // reported. Presence of both keys is therefore checked before either value is read.
  EXPECT_EQ(messageOf(L.loadQuantTy("o", ElemKind::Int8QTy, {2},
                                    Map{{"Y_scale", &scaleText}})),
            "missing zero point for quantized output type for o");
  EXPECT_EQ(messageOf(L.loadQuantTy("o", ElemKind::Int8QTy, {2}, Map{})),
            "missing Y_scale for quantized output type for o");
  // With both keys present the wrong type of the scale comes to light.
  EXPECT_EQ(messageOf(L.loadQuantTy(
                "o", ElemKind::Int8QTy, {2},
                Map{{"Y_scale", &scaleText}, {"Y_zero_point", &zero}})),
            "Node has no float value");
  // 2^40 does not fit in 32 bits and is refused as an attribute, so it is not cut down to a zero
  // point of 0.
  EXPECT_EQ(outcomeOf(L.loadQuantTy(
                          "o", ElemKind::Int8QTy, {2},
                          Map{{"Y_scale", &scale}, {"Y_zero_point", &wide}}))
                .code,
            ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  Map dict{{"Y_scale", &scale}, {"Y_zero_point", &zero}};
  // The zero point in the attribute is 128. For Int8 the shift gives 128 - 128 = 0, and for UInt8
  // it stays 128.
  TypeRef i8 = *L.loadQuantTy("o", ElemKind::Int8QTy, {2}, dict);
  EXPECT_EQ(i8->getScale(), 0.5f);
  EXPECT_EQ(i8->getOffset(), 0);
  EXPECT_EQ((*L.loadQuantTy("o", ElemKind::UInt8QTy, {2}, dict))->getOffset(),
            128);
}

TEST_F(ImporterTest, FusedTypesKeepTheBytes) {
  TestLoader L(F);
  // Has the same dimensions as the data below, so both describe 2 * 12 = 24 bytes and the type can
  // change without moving any of them.
  TypeRef fused = M.uniqueType(ElemKind::UInt8FusedQTy, {2, 12}, 1.0f, 0);
  Constant *C = M.createConstant(ElemKind::UInt8QTy, {2, 12}, 1.0f, 0, "data");
  auto H = C->getPayloadMutable().getHandle<uint8_t>();
  for (size_t i = 0; i < H.size(); ++i) {
    // Gives the 24 bytes distinct values from 0 to 23 * 7 = 161, so a payload that was cleared or
    // reordered would be noticed.
    H.raw(i) = uint8_t(i * 7);
  }
  ASSERT_EQ(messageOf(L.setFusedTy(C, fused)), "success");
  // The node and its tensor each carry a type, and both have to change together.
  EXPECT_EQ(C->getType(0), fused);
  EXPECT_TRUE(C->getPayload().getType().isEqual(*fused));
  auto FH = C->getPayload().getHandle<uint8_t>();
  for (size_t i = 0; i < FH.size(); ++i) {
    ASSERT_EQ(FH.raw(i), uint8_t(i * 7));
  }
  EXPECT_TRUE(C->verify());
  // Already of the fused type: nothing to do, whatever its kind.
  EXPECT_EQ(messageOf(L.setFusedTy(C, fused)), "success");

  Constant *i8 = M.createConstant(ElemKind::Int8QTy, {2, 12}, 1.0f, 0, "q");
  EXPECT_EQ(messageOf(L.setFusedTy(i8, fused)),
            "Data must be UInt8QTy, but was i8");
  // A refused change leaves the constant with its old type.
  EXPECT_EQ(i8->getElementType(0), ElemKind::Int8QTy);

  // 2 * 3 = 6 bytes against the 24 that the fused type describes. Changing the type anyway would
  // let readers run past the end of the data.
  Constant *small = M.createConstant(ElemKind::UInt8QTy, {2, 3}, 1.0f, 0, "s");
  EXPECT_EQ(messageOf(L.setFusedTy(small, fused)),
            "The fused type ui8fused[S:1 O:0][0.000,0.000]<2 x 12> does not "
            "span the 6 bytes of s");
  EXPECT_EQ(small->getElementType(0), ElemKind::UInt8QTy);

  // A placeholder has no payload, so here the change affects its type alone.
  Placeholder *PH =
      M.createPlaceholder(ElemKind::UInt8QTy, {2, 12}, 1.0f, 0, "p", false);
  EXPECT_EQ(messageOf(L.setFusedTy(PH, fused)), "success");
  EXPECT_EQ(PH->getType(0), fused);
}

TEST_F(ImporterTest, DummyParamChecksFollowTheMode) {
  OriginNameToTQPMap origin;
  // Shared by all the checks below: one constant with the dummy scale, and one float constant that
  // has no scale and must be passed over.
  M.createConstant(ElemKind::Int8QTy, {2}, dummyQuantScale, 0, "dummy");
  M.createConstant(ElemKind::FloatTy, {2}, "float");
  // Without a dummy-parameter mode nothing is checked, so a dummy scale in the module is accepted.
  EXPECT_EQ(messageOf(TestLoader(F).verifyDummyQParams()), "success");
  EXPECT_EQ(messageOf(TestLoader({}, {}, F, nullptr, false, &origin, true, true)
                          .verifyDummyQParams()),
            "Cannot replace dummy TQPs when loading uniqued TQPs.");
  EXPECT_EQ(messageOf(TestLoader({}, {}, F, nullptr, false, &origin, true)
                          .verifyDummyQParams()),
            "success");
  // Compares just the start, because the rest of the message is a dump of the node found.
  EXPECT_TRUE(llvm::StringRef(messageOf(TestLoader({}, {}, F, nullptr, false,
                                                   nullptr, false, true)
                                            .verifyDummyQParams()))
                  .startswith("Expected no dummy scales, but found one"));
  // The decimal 0.1234568 is another float than the dummy scale.
  M.createConstant(ElemKind::Int8QTy, {2}, 0.1234568f, 0, "near");
  // The nearby scale counts as non-dummy, so the check compares exactly and not within a
  // tolerance.
  EXPECT_TRUE(llvm::StringRef(
                  messageOf(TestLoader({}, {}, F, nullptr, false, &origin, true)
                                .verifyDummyQParams()))
                  .startswith("Expected all dummy scales, but found "
                              "non-dummy"));
}

//===----------------------------------------------------------------------===//
// Pre-partitioned configuration
//===----------------------------------------------------------------------===//

TEST(PrePartitionedConfig, ResizeAndReserveShapesTheLists) {
  runtime::PrePartitionedConfig config;
  // Lists that are appended to get reserved capacity and stay empty. The two that are written by
  // index are resized to three default entries, so slot i can be assigned straight away.
  ASSERT_FALSE(ERR_TO_BOOL(config.resizeAndReserve(3)));
  EXPECT_TRUE(config.funcs.empty());
  EXPECT_TRUE(config.backendNames.empty());
  EXPECT_TRUE(config.backendHints.empty());
  EXPECT_TRUE(config.replicationCounts.empty());
  EXPECT_EQ(config.logicalIDs.size(), 3u);
  EXPECT_EQ(config.backendSpecificOpts.size(), 3u);
  EXPECT_GE(config.funcs.capacity(), 3u);

  config.logicalIDs[0] = {4};
  config.backendSpecificOpts[0]["k"] = "v";
  config.backendNames = {"A", "B", "C"};
  // The second argument is the largest count the caller accepts, and 1 is within 10. Shrinking
  // keeps entry 0 of the indexed lists and leaves the names already appended alone.
  ASSERT_FALSE(ERR_TO_BOOL(config.resizeAndReserve(1, 10)));
  ASSERT_EQ(config.logicalIDs.size(), 1u);
  EXPECT_EQ(config.logicalIDs[0], std::vector<uint64_t>{4});
  EXPECT_EQ(config.backendSpecificOpts[0].at("k"), "v");
  EXPECT_EQ(config.backendNames.size(), 3u);
}

// The count comes from a model: above the caller's bound, or above what
// the lists can hold when there is none, it is refused and nothing changes.
TEST(PrePartitionedConfig, PartitionCountIsBounded) {
  // The largest partition count the lists can hold, which is the limit that remains when the
  // caller gives no bound.
  const uint64_t listable =
      runtime::PrePartitionedConfig::maxListablePartitions();
  // An empty bound selects the call without a second argument. The last row gives a bound that
  // accepts anything, so the limit of the lists must still apply when a bound is present.
  const struct {
    uint64_t count;
    llvm::Optional<uint64_t> bound;
    std::string message;
  } cases[] = {
      {1ULL << 40, uint64_t(12),
       "The model declares 1099511627776 partitions but describes at most "
       "12"},
      {13, uint64_t(12),
       "The model declares 13 partitions but describes at most 12"},
      {UINT64_MAX, llvm::None,
       strFormat("The model declares %lu partitions, more than the %lu its "
                 "lists can hold",
                 (unsigned long)UINT64_MAX, (unsigned long)listable)},
      {listable + 1, UINT64_MAX,
       strFormat("The model declares %lu partitions, more than the %lu its "
                 "lists can hold",
                 (unsigned long)(listable + 1), (unsigned long)listable)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    runtime::PrePartitionedConfig config;
    EXPECT_EQ(messageOf(c.bound ? config.resizeAndReserve(c.count, *c.bound)
                                : config.resizeAndReserve(c.count)),
              c.message);
    EXPECT_TRUE(config.logicalIDs.empty());
    // Zero capacity shows that the refusal comes before any memory is reserved, so a count of 2^40
    // costs nothing.
    EXPECT_EQ(config.funcs.capacity(), 0u);
  }
}

//===----------------------------------------------------------------------===//
// ONNXIFI weights
//===----------------------------------------------------------------------===//

onnxTensorDescriptorV1 descriptor(const char *name, uint64_t dataType,
                                  const std::vector<uint64_t> &shape,
                                  const void *buffer) {
  // The descriptor borrows the name, the shape data and the buffer. The caller has to keep them
  // alive while the descriptor is in use, so the shape must be a named vector and not a temporary.
  onnxTensorDescriptorV1 d;
  d.name = name;
  d.dataType = dataType;
  d.dimensions = uint32_t(shape.size());
  d.shape = shape.data();
  d.buffer = uint64_t(uintptr_t(buffer));
  return d;
}

/// The ONNXIFI code of 64-bit floats, which no weight takes.
constexpr uint64_t dataTypeFloat64 = 11;

TEST_F(ImporterTest, WeightsBecomeConstants) {
  TestLoader L(F);
  const float floats[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t bytes[3] = {0, 128, 255};
  // The second value is 2^63 - 1, the largest one that still fits when unsigned data is read as
  // Int64.
  const uint64_t u64[2] = {0, (1ULL << 63) - 1};
  // Named vectors, because the descriptors below keep pointers into them.
  const std::vector<uint64_t> s23 = {2, 3}, s3 = {3}, s2 = {2};
  onnxTensorDescriptorV1 ds[] = {
      descriptor("f", onnxifi::DataTypeFloat32, s23, floats),
      descriptor("u8", onnxifi::DataTypeUInt8, s3, bytes),
      descriptor("u64", onnxifi::DataTypeUInt64, s2, u64),
  };
  ASSERT_EQ(messageOf(L.loadWeights(3, ds)), "success");
  Constant *f = L.getConstantByNameOrNull("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->getType(0)->toString(), "float<2 x 3>");
  EXPECT_EQ(f->getLayout(), "*");
  // The constant views the caller's buffer in place.
  EXPECT_TRUE(f->getPayload().isUnowned());
  // Same address, so no copy was made: the buffer must stay alive and unchanged for as long as the
  // constant is used.
  EXPECT_EQ(static_cast<const void *>(f->getPayload().getUnsafePtr()),
            static_cast<const void *>(floats));
  Constant *u8 = L.getConstantByNameOrNull("u8");
  ASSERT_TRUE(u8);
  EXPECT_EQ(u8->getElementType(0), ElemKind::UInt8QTy);
  // Descriptors of this kind carry no quantization parameters, so bytes get the neutral scale 1
  // and offset 0, under which the value 255 means 255.
  EXPECT_EQ(u8->getType(0)->getScale(), 1.0f);
  EXPECT_EQ(u8->getType(0)->getOffset(), 0);
  EXPECT_EQ(u8->getPayload().getHandle<uint8_t>().raw(2), 255);
  Constant *u64c = L.getConstantByNameOrNull("u64");
  ASSERT_TRUE(u64c);
  EXPECT_EQ(u64c->getElementType(0), ElemKind::Int64ITy);
  EXPECT_EQ(u64c->getPayload().getHandle<int64_t>().raw(1), INT64_MAX);
  // With a count of 0 the null descriptor pointer is not touched.
  EXPECT_EQ(messageOf(L.loadWeights(0, nullptr)), "success");
}

TEST_F(ImporterTest, MalformedWeightDescriptorsAreErrors) {
  const float data[4] = {};
  // 2^63 is one more than Int64 can hold and would turn negative if reinterpreted.
  const uint64_t big[1] = {1ULL << 63};
  // Kept in variables because the descriptors point into them. The last dimension is 2^32, which
  // would become 0 if cut to 32 bits.
  const std::vector<uint64_t> s1 = {1}, s4 = {4}, s7(7, 1), wide = {1ULL << 32};
  struct Case {
    const char *why;
    onnxTensorDescriptorV1 d;
    std::string message;
  };
  Case cases[] = {
      {"GPU memory", descriptor("a", onnxifi::DataTypeFloat32, s1, data),
       "Only support CPU memory tensors."},
      {"float64", descriptor("a", dataTypeFloat64, s1, data),
       "Only float, index, and uint8 unquantized tensors are supported, got "
       "input with ONNXIFI_DATATYPE: 11"},
      {"a uint64 of 2^63", descriptor("a", onnxifi::DataTypeUInt64, s1, big),
       "Disallow overflow of loaded UINT64 data into Int64ITy."},
      {"no name", descriptor(nullptr, onnxifi::DataTypeFloat32, s1, data),
       "A weight descriptor has no name."},
      {"seven dimensions", descriptor("a", onnxifi::DataTypeFloat32, s7, data),
       "Weight a has 7 dimensions, more than 6."},
      {"a dimension beyond 32 bits",
       descriptor("a", onnxifi::DataTypeFloat32, wide, data),
       "Weight a has the dimension 4294967296, which does not fit in 32 "
       "bits."},
      {"no data", descriptor("a", onnxifi::DataTypeFloat32, s4, nullptr),
       "Weight a has no data."},
  };
  // The descriptor helper has no parameter for the memory type, so the GPU row is completed by
  // hand.
  cases[0].d.memoryType = 1;
  for (const auto &c : cases) {
    // Every row but the unnamed one uses the name "a", so a new loader keeps one row from
    // affecting the next.
    TestLoader L(F);
    EXPECT_EQ(messageOf(L.loadWeight(c.d)), c.message) << c.why;
  }

  // Loading stops at the first bad descriptor.
  TestLoader L(F);
  onnxTensorDescriptorV1 ds[] = {
      descriptor("first", onnxifi::DataTypeFloat32, s1, data),
      descriptor("second", dataTypeFloat64, s1, data),
      descriptor("third", onnxifi::DataTypeFloat32, s1, data),
  };
  Outcome o = outcomeOf(L.loadWeights(3, ds));
  EXPECT_NE(o.message, "success");
  // Weights loaded before the failure stay registered; there is no rollback. The third descriptor
  // is valid and is still not loaded.
  EXPECT_TRUE(L.hasConstantByName("first"));
  EXPECT_FALSE(L.hasNodeByName("second"));
  EXPECT_FALSE(L.hasNodeByName("third"));
}

//===----------------------------------------------------------------------===//
// Loader-side constant folding
//===----------------------------------------------------------------------===//

TEST_F(ImporterTest, WithFoldingOffNothingIsFolded) {
  setConstantFoldLoaderOpsFlag(false);
  // The runner is installed on purpose: a call count of 0 then shows that no fold was attempted,
  // and not just that none was possible.
  setConstantFunctionRunner(&TestRunner::run);
  TestLoader L(F);
  addWeight(L, "a", {1, 2});
  addWeight(L, "b", {3, 4});
  ASSERT_EQ(
      messageOf(L.loadNetwork({makeOp("TestAdd", {"a", "b"}, {"y"}, "add")})),
      "success");
  EXPECT_EQ(TestRunner::calls, 0);
  EXPECT_TRUE(L.foldFailures.empty());
  ASSERT_EQ(F->getNodes().size(), 1u);
  EXPECT_TRUE(llvm::isa<AddNode>(L.getNodeValueByName("y")->getNode()));
  EXPECT_FALSE(hasTemporaries());
}

TEST_F(ImporterTest, WithoutTheInterpreterAFoldFailsAndIsReported) {
  // No runner is installed in this test. The fold is attempted, fails, and the operator is loaded
  // as an ordinary node, so the model still loads.
  setConstantFoldLoaderOpsFlag(true);
  TestLoader L(F);
  addWeight(L, "a", {1, 2});
  addWeight(L, "b", {3, 4});
  ASSERT_EQ(
      messageOf(L.loadNetwork({makeOp("TestAdd", {"a", "b"}, {"y"}, "add")})),
      "success");
  EXPECT_EQ(L.foldFailures,
            std::vector<std::string>{
                "constant folding needs the Interpreter backend"});
  // As if never folded: the Add is a node, under its plain name.
  ASSERT_EQ(F->getNodes().size(), 1u);
  EXPECT_EQ(F->getNodes().front().getName(), "add");
  EXPECT_TRUE(llvm::isa<AddNode>(L.getNodeValueByName("y")->getNode()));
  // The two weights and nothing else: the failed attempt added no constant.
  EXPECT_EQ(M.getConstants().size(), 2u);
  EXPECT_FALSE(hasTemporaries());
}

TEST_F(ImporterTest, ConstantOperatorsFoldIntoConstants) {
  // Set before the loader is built, because the loader takes its own switch from the option during
  // setup.
  setConstantFoldLoaderOpsFlag(true);
  setConstantFunctionRunner(&TestRunner::run);
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {2});
  TestLoader L({"in"}, {fl}, F);
  addWeight(L, "a", {1, 2});
  addWeight(L, "b", {3, 4});
  addWeight(L, "v", {5, 9, 7});
  // Each fold feeds the next one: ab is {1+3, 2+4} = {4, 6}, and aba is {4+1, 6+2} = {5, 8}. The
  // third Add reads the network input and has to stay a node. The splat has no inputs and still
  // folds.
  ASSERT_EQ(messageOf(L.loadNetwork({
                makeOp("TestAdd", {"a", "b"}, {"ab"}),
                makeOp("TestAdd", {"ab", "a"}, {"aba"}),
                makeOp("TestAdd", {"aba", "in"}, {"out"}),
                makeOp("TestSplat", {}, {"s"}, "",
                       {intAttr("n", 3), floatAttr("v", 1.5f)}),
                makeOp("TestTopK", {"v"}, {"best", "where"}),
            })),
            "success");
  EXPECT_TRUE(L.foldFailures.empty());
  struct Expect {
    const char *name;
    std::vector<float> values;
  };
  for (const Expect &e :
       {Expect{"ab", {4, 6}}, Expect{"aba", {5, 8}},
        Expect{"s", {1.5f, 1.5f, 1.5f}}, Expect{"best", {9}}}) {
    Constant *C = L.getConstantByNameOrNull(e.name);
    ASSERT_TRUE(C) << e.name;
    auto H = C->getPayload().getHandle<float>();
    ASSERT_EQ(H.size(), e.values.size()) << e.name;
    for (size_t i = 0; i < H.size(); ++i) {
      EXPECT_EQ(H.raw(i), e.values[i]) << e.name;
    }
  }
  // Checked apart from the table above because the TopK index is int64, not float. The 9 in {5, 9,
  // 7} is at index 1.
  Constant *where = L.getConstantByNameOrNull("where");
  ASSERT_TRUE(where);
  EXPECT_EQ(where->getPayload().getHandle<int64_t>().raw(0), 1);
  // Only the Add that reads a network input is a node.
  ASSERT_EQ(F->getNodes().size(), 1u);
  EXPECT_TRUE(llvm::isa<AddNode>(L.getNodeValueByName("out")->getNode()));
  EXPECT_FALSE(hasTemporaries());
  // Only "main" is left, so the scratch functions of the folds were removed.
  EXPECT_EQ(M.getFunctions().size(), 1u);

  // The weights consumed only by folds go with the unused constants.
  L.deleteUnusedConstants();
  // Both were read by folded operators alone and have no users left. "aba" stays because the
  // remaining Add reads it.
  EXPECT_FALSE(L.hasNodeByName("b"));
  EXPECT_FALSE(L.hasNodeByName("v"));
  EXPECT_TRUE(L.hasConstantByName("aba"));
}

TEST_F(ImporterTest, FailedFoldsAreReportedAndLoadedAsNodes) {
  setConstantFoldLoaderOpsFlag(true);
  setConstantFunctionRunner(&TestRunner::run);
  TestLoader L(F);
  addWeight(L, "a", {1, 2});
  // Set after the runner is installed, so the fold gets as far as the runner and fails there.
  TestRunner::fail = true;
  ASSERT_EQ(messageOf(L.loadNetwork({makeOp("TestAdd", {"a", "a"}, {"y"})})),
            "success");
  EXPECT_EQ(L.foldFailures,
            std::vector<std::string>{"the test backend cannot compile this"});
  EXPECT_TRUE(llvm::isa<AddNode>(L.getNodeValueByName("y")->getNode()));
  EXPECT_FALSE(hasTemporaries());
  // Switched back, because the second half expects a fold that succeeds.
  TestRunner::fail = false;

  // An absent optional input is skipped by the fold as by the
  // foldability test: the operator folds on its present inputs.
  L.foldFailures.clear();
  ASSERT_EQ(
      messageOf(L.loadNetwork({makeOp("TestTopK", {"a", ""}, {"m", "i"})})),
      "success");
  EXPECT_TRUE(L.foldFailures.empty());
  EXPECT_TRUE(llvm::isa<Constant>(L.getNodeValueByName("m")->getNode()));
  EXPECT_TRUE(llvm::isa<Constant>(L.getNodeValueByName("i")->getNode()));
  EXPECT_FALSE(hasTemporaries());
}

TEST_F(ImporterTest, FoldsBeyondTheSizeLimitAreNotComputed) {
  setConstantFoldLoaderOpsFlag(true);
  setConstantFunctionRunner(&TestRunner::run);
  TestLoader L(F);
  // The limit is 268435456 bytes, or 67108864 floats. One more float makes 268435460 bytes, the
  // smallest splat that exceeds it.
  const int64_t floats = ProtobufLoader::constantFoldSizeLimit / 4 + 1;
  auto op = makeOp("TestSplat", {}, {"s"}, "huge",
                   {intAttr("n", floats), floatAttr("v", 0)});
  ASSERT_EQ(messageOf(L.loadNetwork({op})), "success");
  EXPECT_EQ(L.foldFailures,
            std::vector<std::string>{
                "Folding huge would compute more than 268435456 bytes"});
  // The size is tested before the runner is called, so the large result is not computed.
  EXPECT_EQ(TestRunner::calls, 0);
  // A splat node keeps its value and type and no elements, so loading it as a node is cheap
  // whatever its size.
  EXPECT_TRUE(llvm::isa<SplatNode>(L.getNodeValueByName("s")->getNode()));
  EXPECT_FALSE(hasTemporaries());
}

TEST_F(ImporterTest, ConstantsOfTheTemporaryLoadDoNotStay) {
  setConstantFoldLoaderOpsFlag(true);
  setConstantFunctionRunner(&TestRunner::run);
  TestLoader L(F);
  ASSERT_EQ(messageOf(L.loadNetwork({makeOp("TestMakeConst", {}, {"c"})})),
            "success");
  Constant *C = L.getConstantByNameOrNull("c");
  ASSERT_TRUE(C);
  EXPECT_EQ(C->getPayload().getHandle<float>().raw(1), 3.0f);
  // The operator creates a constant while it is loaded into the scratch function. Exactly one
  // constant may be left, the one registered under "c"; a second would be a leftover of the
  // temporary load.
  ASSERT_EQ(M.getConstants().size(), 1u);
  EXPECT_EQ(M.getConstants().front(), C);
}

TEST(ImporterDeathTest, SetupFailureWithoutErrorSlotEndsTheProgram) {
  Module M;
  Function *F = M.createFunction("f");
  // The same type is used for both names, so that the duplicate name is the single reason for
  // failure.
  TypeRef fl = M.uniqueType(ElemKind::FloatTy, {1});
  // Without an error slot the constructor has no way to report a failure, so it ends the program.
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the test program itself survives.
  EXPECT_DEATH(TestLoader({"a", "a"}, {fl, fl}, F),
               "Input names have duplicate");
}

} // namespace
