// The ONNX shape operators (Range, Slice, InsertTensor, Flip, Pad, Tile,
// Expand, DepthToSpace, SpaceToDepth, NonZero) and the reductions and
// selections along axes (ArgMin, ArgMax, ReduceL2, CumSum, TopK): the graphs
// they build and the models they refuse.

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using test::Dims;
using test::dimsOf;
using test::Lines;
using TP = onnx::TensorProto;
using importer_test::intAttr;
using importer_test::intsAttr;
using importer_test::stringAttr;
using importer_test::floatAttr;

namespace {

// Two tables lean on this value: as a Slice end it lies past every dimension and is cut back to
// the dimension, and as an int64 Pad value it is one that float rounds, to 2^63.
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

/// A model of one operator "op" over the float input x of \p dims, whose
/// output y is the model's output; \p setup adds the operator and its
/// constants.
struct OneOp {
  // build does not read this field. Whoever makes the TestModel passes the opset to its
  // constructor, so the model and the case agree only if both are given the same number.
  int64_t opset = 13;
  // An empty list makes x a scalar, which the ArgMax and TopK refusals use.
  Dims xDims;
  // The helpers that return these functions capture by value, because the function runs after the
  // helper's own parameters are gone.
  std::function<void(TestModel &)> setup;
};

// The order matters: x is declared before the operator that reads it, and y is named as output
// after the node that makes it. Nothing is loaded here; the caller loads the model and judges the
// result.
void build(TestModel &m, const OneOp &c) {
  std::vector<int64_t> dims(c.xDims.begin(), c.xDims.end());
  m.input("x", dims);
  c.setup(m);
  m.output("y");
}

// One row of a refusal table: a model that must not load, the message and code it must fail with,
// and the nodes that may already stand in the graph at that point. Rows that leave out the last
// member demand an empty graph.
struct Refused {
  const char *why;
  OneOp model;
  // The text is compared together with its code. Messages wrapped in framed name the node, and
  // take the opset as a third argument where the case is not of opset 13; the bare strings are
  // messages that come without that frame.
  Refusal refusal;
  /// The nodes of the operators before the refused one.
  Lines before = {};
};

// Loads each case in a model of its own, so nodes and names of one row cannot satisfy or disturb
// the next. The rows are only viewed, not copied, so the caller's array has to live until this
// returns, as the local tables below do.
void expectAllRefused(llvm::ArrayRef<Refused> cases) {
  for (const Refused &c : cases) {
    // The trace adds the row's description to a failure, since all rows fail at the same source
    // position.
    SCOPED_TRACE(c.why);
    TestModel m(c.model.opset);
    build(m, c.model);
    // This is the step that loads the model, so it has to come before the structure is compared;
    // before it there would be no nodes to see.
    expectRefusal(m, c.refusal);
    // Every check comes before the refused operator's first node.
    EXPECT_EQ(m.structure(), c.before);
  }
}

const ErrorCode unknown = ErrorCode::UNKNOWN;
// The codes separate what is wrong: this one is for tensors that cannot be held, such as an empty
// or oversized result; the next ones are for attribute or repeat values that are not supported,
// for element kinds, and for nodes that make no sense in themselves, such as a zero Range delta or
// too few inputs.
const ErrorCode shapeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
const ErrorCode attrCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
const ErrorCode typeCode = ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE;
const ErrorCode protoCode = ErrorCode::MODEL_LOADER_INVALID_PROTOBUF;

//===----------------------------------------------------------------------===//
// Range
//===----------------------------------------------------------------------===//

struct RangeCase {
  const char *why;
  // An ONNX data type number, not an ElemKind: the loaded kind is read from the resulting tensor
  // and steers the comparison.
  int32_t type;
  // One double type serves all element types. The large index64 bounds are exact in it: 9e18 and
  // -2^63 are both multiples of a high power of two and lose no digits.
  double start, limit, delta;
  // An empty list is more than an expected value: it sends the test down the path where y is not
  // made an output.
  std::vector<double> expected;
};

/// A Range operand of \p type and \p dims holding \p v: INT16 in raw
/// bytes and DOUBLE in double_data, as ONNX stores them.
onnx::TensorProto rangeOperand(int32_t type, double v, const std::string &name,
                               const std::vector<int64_t> &dims = {}) {
  // The low byte goes first, as raw ONNX data is little-endian. For -30000 the bits are 0x8ad0, so
  // the bytes are 0xd0 and then 0x8a.
  if (type == TP::INT16) {
    onnx::TensorProto t = tensorOf(type, dims, {}, name);
    // The step through uint16_t keeps the shift below free of the sign, so the high byte is the
    // plain upper half of the bits.
    const uint16_t bits = uint16_t(int16_t(v));
    t.set_raw_data(std::string{char(bits & 0xff), char(bits >> 8)});
    return t;
  }
  // tensorOf gets no values here, and the single value is added afterwards. One value is stored
  // whatever the dims say, so the dims must describe one element: none at all, or {1}.
  if (type == TP::DOUBLE) {
    onnx::TensorProto t = tensorOf(type, dims, {}, name);
    t.add_double_data(v);
    return t;
  }
  return tensorOf(type, dims, {v}, name);
}

/// n float elements from \p s, each the previous one plus \p d in float.
std::vector<double> floatSums(float s, float d, int n) {
  std::vector<double> out;
  // The running value is a float, so each addition rounds just as the operator's does; computing s
  // + i * d instead could give other last bits. The count is tested before it is lowered, so n = 4
  // gives four elements, and n = 0 none.
  for (float v = s; n-- > 0; v += d) {
    // Widening a float to double is exact, so casting back to float in the comparison restores the
    // same bits.
    out.push_back(v);
  }
  return out;
}

// Each row stores start, limit and delta as constants, loads a lone Range and compares the
// constant it became. For start 0, limit 5 and delta 2 the quotient is 2.5, its ceiling 3, and the
// elements are 0, 2 and 4. An infinite delta gives a quotient of 0 and so no element.
TEST(ONNXRangeTest, SequencesAreConstants) {
  // ONNX Runtime's count, max(ceil((limit - start) / delta), 0) with the
  // span of floats rounded to their type and the quotient in double, and
  // its elements, each the previous one plus delta in the type.
  const RangeCase cases[] = {
      {"rising index64", TP::INT64, 0, 5, 2, {0, 2, 4}},
      {"falling index64", TP::INT64, 5, 0, -2, {5, 3, 1}},
      {"one element of index32", TP::INT32, 0, 1, 5, {0}},
      // 0.3f / 0.1f is a little above 3, 0.6f / 0.1f a little above 6.
      {"floats count the span over delta in double", TP::FLOAT, 0, 0.3, 0.1,
       floatSums(0, 0.1f, 4)},
      {"six float deltas and a little more", TP::FLOAT, 0, 0.6, 0.1,
       floatSums(0, 0.1f, 7)},
      {"a float span of whole deltas", TP::FLOAT, 1, -1, -0.25,
       floatSums(1, -0.25f, 8)},
      // Half an ulp of 1e7 rounds away: eight elements, all 1e7.
      {"float additions below an ulp keep the start", TP::FLOAT, 1e7, 1e7 + 4,
       0.5, std::vector<double>(8, 1e7)},
      {"no element when limit is behind start", TP::FLOAT, 5, 0, 1, {}},
      {"no element when limit is start", TP::INT64, 3, 3, 1, {}},
      {"no element for an infinite delta",
       TP::FLOAT,
       0,
       1,
       std::numeric_limits<double>::infinity(),
       {}},
      {"float64 in its own precision",
       TP::DOUBLE,
       0,
       0.3,
       0.1,
       {0, 0.1, 0.1 + 0.1}},
      {"int16 over a span beyond int16",
       TP::INT16,
       -30000,
       30000,
       20000,
       {-30000, -10000, 10000}},
      // The span and the delta's magnitude exceed int64's positive range.
      {"the lowest index64 delta over a span wider than int64",
       TP::INT64,
       9e18,
       -9e18,
       -9223372036854775808.0,
       {9e18, -223372036854775808.0}},
  };
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.tensor(rangeOperand(c.type, c.start, "s"));
    m.tensor(rangeOperand(c.type, c.limit, "l"));
    // The delta has dims {1} while start and limit are scalars, so each row also shows that a
    // one-element vector is taken for a scalar.
    m.tensor(rangeOperand(c.type, c.delta, "d", {1}));
    m.node(makeOp("Range", {"s", "l", "d"}, {"y"}));
    if (c.expected.empty()) {
      // A graph that holds no element is refused as such (below); an
      // empty sequence that nothing reads loads.
      m.input("x", {1});
      // The Relu gives the graph an output of its own, so y stays without a reader and is no
      // output either. That is what lets the empty sequence load.
      m.node(makeOp("Relu", {"x"}, {"relu"}));
      m.output("relu");
      EXPECT_EQ(messageOf(m.load()), "success");
      continue;
    }
    m.output("y");
    // A failed load has to end the test here, since the lookups below need the loaded value of y.
    ASSERT_EQ(messageOf(m.load()), "success");
    // No node: the sequence is a constant under the output's name.
    EXPECT_EQ(m.structure(), Lines{});
    auto *C = producer<Constant>(m.value("y"));
    ASSERT_TRUE(C);
    // The count is settled before the elements are read, so the loop below cannot run past the
    // payload.
    ASSERT_EQ(dimsOf(C->getOutput()), Dims{dim_t(c.expected.size())});
    const Tensor &T = C->getPayload();
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Elements are compared for equality, not nearness: the point of the float rows is the exact
      // rounding of each sum. The switch goes by the kind the loader chose, so a result of a wrong
      // kind is read as that kind.
      switch (T.getElementType()) {
      case ElemKind::FloatTy:
        EXPECT_EQ(T.getHandle<float>().raw(i), float(c.expected[i])) << i;
        break;
      // No narrowing to float here: 0.1 + 0.1 has to match in all of double's digits.
      case ElemKind::Float64Ty:
        EXPECT_EQ(T.getHandle<double>().raw(i), c.expected[i]) << i;
        break;
      // A plain ONNX int16 tensor is loaded under the quantized 16-bit kind, so that is the kind
      // to expect for the INT16 row.
      case ElemKind::Int16QTy:
        EXPECT_EQ(T.getHandle<int16_t>().raw(i), int16_t(c.expected[i]));
        break;
      case ElemKind::Int64ITy:
        EXPECT_EQ(T.getHandle<int64_t>().raw(i), int64_t(c.expected[i]));
        break;
      // Of the table's types, INT32 is the one left for this branch.
      default:
        EXPECT_EQ(T.getHandle<int32_t>().raw(i), int32_t(c.expected[i]));
        break;
      }
    }
  }
}

// The same empty Range is loaded twice, once as the graph's output and once as an operand of a
// Concat. The refusal comes from whoever would hold the tensor, so the two messages differ while
// the code is the same.
TEST(ONNXRangeTest, AnEmptySequenceIsRefusedWhereItIsHeld) {
  // Tensors without elements are not supported: the refusal says so where
  // the graph would hold one.
  struct Case {
    const char *why;
    // Chooses the holder: true adds a Concat that reads y and makes its result the output, false
    // makes y itself the output.
    bool read;
    Refusal refusal;
  } cases[] = {
      {"as a graph output",
       false,
       {"The output y of type float<0> holds no element; a graph cannot save "
        "an empty tensor.",
        shapeCode}},
      {"read by a node",
       true,
       {framed("concat", "The node concat (Concat) reads the tensor float<0> "
                         "of no elements; tensors without elements are not "
                         "supported."),
        shapeCode}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    // From 5 to 0 in steps of 1 the quotient is -5, which is raised to 0 elements.
    m.tensor(tensorOf(TP::FLOAT, {}, {5}, "s"));
    m.tensor(tensorOf(TP::FLOAT, {}, {0}, "l"));
    m.tensor(tensorOf(TP::FLOAT, {}, {1}, "d"));
    m.node(makeOp("Range", {"s", "l", "d"}, {"y"}, "range"));
    if (c.read) {
      // x has elements of its own, so y is the one operand the Concat can be refused for.
      m.input("x", {2});
      m.node(
          makeOp("Concat", {"x", "y"}, {"xy"}, "concat", {intAttr("axis", 0)}));
    }
    m.output(c.read ? "xy" : "y");
    expectRefusal(m, c.refusal);
  }
}

TEST(ONNXRangeTest, BadRangesAreRefused) {
  // Limit and delta share lType and start has its own type, so one row can mix kinds. With
  // startIsInput the node reads x, which build declares as a graph input, and no constant s is
  // added.
  auto range = [](int32_t sType, double s, int32_t lType, double l, double d,
                  bool startIsInput = false) {
    return [=](TestModel &m) {
      if (!startIsInput) {
        m.tensor(tensorOf(sType, {}, {s}, "s"));
      }
      m.tensor(tensorOf(lType, {}, {l}, "l"));
      m.tensor(tensorOf(lType, {}, {d}, "d"));
      m.node(makeOp("Range", {startIsInput ? "x" : "s", "l", "d"}, {"y"},
                    "range"));
    };
  };
  // For the NaN rows the quotient is not a number, and so is infinity over infinity; no ceiling of
  // it gives a count.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Refused cases[] = {
      {"a zero delta rising",
       {13, {1}, range(TP::INT64, 0, TP::INT64, 5, 0)},
       {framed("range", "The Range delta is zero."), protoCode}},
      {"a zero delta where limit is start, which is no empty range",
       {13, {1}, range(TP::INT32, 3, TP::INT32, 3, 0)},
       {framed("range", "The Range delta is zero."), protoCode}},
      {"a negative zero float delta",
       {13, {1}, range(TP::FLOAT, 0, TP::FLOAT, 1, -0.0)},
       {framed("range", "The Range delta is zero."), protoCode}},
      {"a NaN start",
       {13, {1}, range(TP::FLOAT, nan, TP::FLOAT, 1, 1)},
       {framed("range", "Range of start nan, limit 1 and delta 1 has no "
                        "number of elements."),
        protoCode}},
      {"a NaN delta",
       {13, {1}, range(TP::FLOAT, 0, TP::FLOAT, 1, nan)},
       {framed("range", "Range of start 0, limit 1 and delta nan has no "
                        "number of elements."),
        protoCode}},
      {"an infinite span over an infinite delta",
       {13,
        {1},
        range(TP::FLOAT, 0, TP::FLOAT, std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity())},
       {framed("range", "Range of start 0, limit inf and delta inf has no "
                        "number of elements."),
        protoCode}},
      {"int16 of a scale, whose stored numbers are no bounds",
       {13,
        {1},
        [](TestModel &m) {
          onnx::TensorProto s = rangeOperand(TP::INT16, 1, "s");
          // The string gives the stored 16-bit numbers a scale of 0.5 and an offset of 0, which
          // the expected message shows as a range: -32768 * 0.5 is -16384 and 32767 * 0.5 is
          // 16383.5.
          s.set_doc_string("i16:0.5:0");
          m.tensor(s);
          // Limit and delta stay plain, so the scaled start alone has to cause the refusal.
          m.tensor(rangeOperand(TP::INT16, 9, "l"));
          m.tensor(rangeOperand(TP::INT16, 2, "d"));
          m.node(makeOp("Range", {"s", "l", "d"}, {"y"}, "range"));
        }},
       {framed("range", "Range takes plain integers, but s is "
                        "i16[S:0.5 O:0][-16384.000,16383.500]<>."),
        typeCode}},
      {"a start that is a graph input",
       {13, {1}, range(TP::FLOAT, 0, TP::FLOAT, 1, 1, true)},
       {"could not find constant with name x: the value is computed "
        "while the model runs, and the operator needs it while it loads",
        ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR}},
      {"mixed element kinds, read past a narrower tensor",
       {13, {1}, range(TP::INT64, 0, TP::INT32, 5, 1)},
       {framed("range", "Range takes start, limit and delta of one element "
                        "kind, but l is index32<>."),
        typeCode}},
      {"a sequence beyond what a constant may hold",
       {13, {1}, range(TP::INT64, 0, TP::INT64, 1e15, 1)},
       {framed("range", "Range would hold more than 33554432 elements."),
        shapeCode}},
      {"a sequence over a span wider than int64",
       {13, {1}, range(TP::INT64, -9e18, TP::INT64, 9e18, 1)},
       {framed("range", "Range would hold more than 33554432 elements."),
        shapeCode}},
      {"an endless float sequence",
       {13,
        {1},
        range(TP::FLOAT, 0, TP::FLOAT, std::numeric_limits<double>::infinity(),
              1)},
       {framed("range", "Range would hold more than 67108864 elements."),
        shapeCode}},
      {"two inputs",
       {13,
        {1},
        [](TestModel &m) {
          // x is a graph input and no constant, yet the message is about the count: the number of
          // inputs is checked before their values are looked up.
          m.node(makeOp("Range", {"x", "x"}, {"y"}, "range"));
        }},
       {framed("range", "Range takes at least 3 inputs, but the node has 2."),
        protoCode}},
  };
  // The two element limits in the table are one limit in bytes: 33554432 elements of 8 bytes and
  // 67108864 elements of 4 bytes both come to 268435456.
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// Slice
//===----------------------------------------------------------------------===//

struct SliceCase {
  const char *why;
  // The opset picks the form of the operator: the opset 9 rows give starts, ends and axes as
  // attributes, the later ones as constant inputs.
  int64_t opset;
  Dims in;
  std::function<void(TestModel &)> setup;
  // A line holds the node's kind, its name, the result's dims, its inputs and, for a Slice, the
  // start in each dimension after the at sign. The start covers all dimensions, with 0 for those
  // the model does not slice.
  Lines structure;
};

// Every row is loaded, and the dims and start of the resulting Slice are read from the structure.
// That shows how negative, oversized and missing coordinates were resolved, since the node holds
// them already worked out.
TEST(ONNXSliceTest, CoordinatesFollowONNX) {
  // Empty axes or steps mean that the operator is given no such input, not that it is given an
  // empty one.
  auto inputs = [](std::vector<int64_t> starts, std::vector<int64_t> ends,
                   std::vector<int64_t> axes = {},
                   std::vector<int64_t> steps = {}) {
    return [=](TestModel &m) {
      m.ints("starts", {int64_t(starts.size())}, starts);
      m.ints("ends", {int64_t(ends.size())}, ends);
      std::vector<std::string> names{"x", "starts", "ends"};
      if (!axes.empty()) {
        m.ints("axes", {int64_t(axes.size())}, axes);
        names.push_back("axes");
      }
      if (!steps.empty()) {
        // Inputs are told apart by place. An empty name keeps the fourth place for the absent
        // axes; without it the steps would be read as axes.
        if (axes.empty()) {
          names.push_back("");
        }
        m.ints("steps", {int64_t(steps.size())}, steps);
        names.push_back("steps");
      }
      m.node(makeOp("Slice", names, {"y"}, "slice"));
    };
  };
  // The first row, traced: axis 1 runs from 1 to its end of 10, which makes 9 elements; on axis 2,
  // of size 4, -3 becomes 1 and -1 becomes 3, which makes 2. Axis 0 is not named and stays whole,
  // so the result is [2, 9, 2] from [0, 1, 1].
  const SliceCase cases[] = {
      {"an end of INT64_MAX reaches the end, negative positions count from "
       "it",
       11,
       {2, 10, 4},
       inputs({1, -3}, {int64Max, -1}, {1, 2}),
       {"Slice slice [2, 9, 2] <- x @[0, 1, 1]"}},
      {"negative axes count from the end",
       13,
       {2, 10, 4},
       inputs({1}, {3}, {-1}),
       {"Slice slice [2, 10, 2] <- x @[0, 0, 1]"}},
      {"starts below the dimension clamp to its first element",
       13,
       {7},
       inputs({-9}, {2}),
       {"Slice slice [2] <- x @[0]"}},
      {"index32 positions are sign-extended",
       13,
       {5},
       [](TestModel &m) {
         // Read as signed, -1 is position 4 of 5, and one element is left up to the end. Read
         // without its sign it would be 4294967295, past the end of the dimension.
         m.ints("starts", {1}, {-1}, TP::INT32);
         m.ints("ends", {1}, {5}, TP::INT32);
         m.node(makeOp("Slice", {"x", "starts", "ends"}, {"y"}, "slice"));
       },
       {"Slice slice [1] <- x @[4]"}},
      {"steps of 1 are accepted",
       13,
       {4, 6},
       inputs({0, 1}, {2, 4}, {}, {1, 1}),
       {"Slice slice [2, 3] <- x @[0, 1]"}},
      {"a step of -1 reads backwards: a slice, then a flip",
       13,
       {6},
       inputs({-2}, {std::numeric_limits<int64_t>::min()}, {0}, {-1}),
       {"Slice slice [5] <- x @[0]", "Flip slice__1 [5] <- slice"}},
      {"an axis named twice keeps its last entry",
       13,
       {3, 6},
       inputs({0, 2}, {5, 4}, {1, 1}),
       {"Slice slice [3, 2] <- x @[0, 2]"}},
      {"without axes the starts are those of the leading axes",
       13,
       {4, 6},
       inputs({1}, {3}),
       {"Slice slice [2, 6] <- x @[1, 0]"}},
      {"the same with the attributes of opset 9",
       9,
       {4, 6},
       [](TestModel &m) {
         // With no axes the single pair belongs to axis 0: rows 1 and 2 of 4 remain, and the
         // columns stay whole.
         m.node(makeOp("Slice", {"x"}, {"y"}, "slice",
                       {intsAttr("starts", {1}), intsAttr("ends", {3})}));
       },
       {"Slice slice [2, 6] <- x @[1, 0]"}},
      {"the attributes of opset 9",
       9,
       {5, 6},
       [](TestModel &m) {
         // The axis -1 wraps to 1 in attributes too, so 5 rows stay and the 6 columns shrink to 2.
         m.node(makeOp("Slice", {"x"}, {"y"}, "slice",
                       {intsAttr("starts", {1}), intsAttr("ends", {3}),
                        intsAttr("axes", {-1})}));
       },
       {"Slice slice [5, 2] <- x @[0, 1]"}},
  };
  // The row with step -1, traced: on 6 elements -2 is position 4, and the lowest int64 as end lies
  // before the first element, so positions 4 down to 0 are read. That is a forward slice of 5
  // elements from 0 and then a Flip.
  for (const SliceCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(c.opset);
    // The opset in this aggregate has no effect on the model, which got its own in the line above;
    // the member is there to be filled because OneOp begins with it.
    build(m, {c.opset, c.in, c.setup});
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_EQ(m.structure(), c.structure);
  }

  // A quantized input keeps its parameters.
  TestModel q;
  // The type string sets scale 0.5 and offset 3, the two numbers read back from the result. Both
  // differ from the neutral 1 and 0, so a dropped parameter would show.
  q.quantized("x", {4}, "i8:0.5:3", {1, 2, 3, 4});
  q.ints("starts", {1}, {1});
  q.ints("ends", {1}, {3});
  q.node(makeOp("Slice", {"x", "starts", "ends"}, {"y"}, "slice"));
  q.output("y");
  ASSERT_EQ(messageOf(q.load()), "success");
  EXPECT_EQ(q.value("y").getType()->getScale(), 0.5f);
  EXPECT_EQ(q.value("y").getType()->getOffset(), 3);
}

TEST(ONNXSliceTest, BadSlicesAreRefused) {
  // Starts take their element type from the caller, the other inputs are index64. Unlike the
  // helper of the previous test, this one leaves no empty place for missing axes, so a row that
  // gives steps must give axes as well.
  auto slice = [](std::vector<int64_t> starts, std::vector<int64_t> ends,
                  std::vector<int64_t> axes = {},
                  std::vector<int64_t> steps = {},
                  int32_t type = TP::INT64) {
    return [=](TestModel &m) {
      // The values go through doubles because tensorOf takes them so for any element type, which
      // lets one row ask for float starts.
      m.tensor(tensorOf(type, {int64_t(starts.size())},
                        std::vector<double>(starts.begin(), starts.end()),
                        "starts"));
      m.ints("ends", {int64_t(ends.size())}, ends);
      std::vector<std::string> names{"x", "starts", "ends"};
      if (!axes.empty()) {
        m.ints("axes", {int64_t(axes.size())}, axes);
        names.push_back("axes");
      }
      if (!steps.empty()) {
        m.ints("steps", {int64_t(steps.size())}, steps);
        names.push_back("steps");
      }
      m.node(makeOp("Slice", names, {"y"}, "slice"));
    };
  };
  const Refused cases[] = {
      {"default axes beyond the input's dims",
       {9,
        {4, 6},
        [](TestModel &m) {
          // Without axes the three starts stand for axes 0, 1 and 2, but x has two dimensions.
          m.node(makeOp(
              "Slice", {"x"}, {"y"}, "slice",
              {intsAttr("starts", {0, 0, 0}), intsAttr("ends", {2, 2, 2})}));
        }},
       {framed("slice", "Axes indexes must be within the input tensor range.",
               9),
        ErrorCode::UNKNOWN}},
      {"no starts attribute",
       {9,
        {4},
        [](TestModel &m) {
          m.node(makeOp("Slice", {"x"}, {"y"}, "slice",
                        {intsAttr("ends", {2})}));
        }},
       {"Node has no ints attribute with this name", ErrorCode::UNKNOWN}},
      {"an attribute axis beyond the rank",
       {9,
        {2, 2, 2},
        [](TestModel &m) {
          m.node(makeOp("Slice", {"x"}, {"y"}, "slice",
                        {intsAttr("starts", {0}), intsAttr("ends", {1}),
                         intsAttr("axes", {3})}));
        }},
       {"Axis value 3 is invalid! Should be in the range [-3, 2]!",
        ErrorCode::UNKNOWN}},
      {"float starts",
       {13, {5}, slice({1}, {3}, {}, {}, TP::FLOAT)},
       {framed("slice", "Slice Starts Tensor has unsupported type 'float' "),
        ErrorCode::UNKNOWN}},
      {"starts computed by a node",
       {13,
        {5},
        [](TestModel &m) {
          // The ends are constant, so the starts are the one input that can be refused.
          m.ints("ends", {1}, {3});
          // The Shape leaves no node: it becomes a constant while loading. The Relu after it stays
          // in the graph, as the expected structure shows, and so its result cannot serve as
          // starts.
          m.node(makeOp("Shape", {"x"}, {"shape"}));
          m.node(makeOp("Relu", {"shape"}, {"starts"}));
          m.node(makeOp("Slice", {"x", "starts", "ends"}, {"y"}, "slice"));
        }},
       // The Relu reads the shape as a constant: it would have folded.
       {framed("slice", "Starts Tensor is not Constant. 'starts' is not a "
                        "constant: node 'Relu_starts' of type Relu did not "
                        "fold while loading: folding at load is off for "
                        "this loader"),
        ErrorCode::UNKNOWN},
       {"Relu Relu_starts [1] <- shape"}},
      {"a step of 2",
       {13, {6}, slice({0}, {6}, {0}, {2})},
       {framed("slice", "step!=1 is currently not supported"),
        ErrorCode::UNKNOWN}},
      {"starts and ends of different counts",
       {13, {6, 6}, slice({0}, {1, 2})},
       {framed("slice", "Slice: 'starts' and 'ends' arrays must have the same "
                        "size. but found starts 1 and ends 2 sizes "),
        ErrorCode::UNKNOWN}},
      {"an axis beyond the rank",
       {13, {6}, slice({0}, {1}, {1})},
       {framed("slice", "Axes indexes must be within the input tensor range."),
        ErrorCode::UNKNOWN}},
      {"an end before the start would make an empty dimension",
       {13, {6}, slice({4}, {2})},
       {framed("slice", "Slice of axis 0 from 4 to 2 leaves it empty, which "
                        "is not supported."),
        shapeCode}},
      {"two inputs from opset 10",
       {13,
        {6},
        [](TestModel &m) {
          // The constant starts are valid; it is the ends input, required in this form of the
          // operator, that is absent.
          m.ints("starts", {1}, {0});
          m.node(makeOp("Slice", {"x", "starts"}, {"y"}, "slice"));
        }},
       {framed("slice", "Slice takes at least 3 inputs, but the node has 2."),
        protoCode}},
  };
  // Several refusals here depend on wrapped or clamped numbers. For the attribute axis 3 on three
  // dimensions the valid range is [-3, 2]; a start of 4 with an end of 2 is kept as it stands and
  // refused as empty, not swapped.
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// InsertTensor, Flip, Pad
//===----------------------------------------------------------------------===//

TEST(ONNXInsertFlipTest, MembersFromAttributes) {
  // Checks that attributes reach the node's members, and which values take their place when they
  // are absent. The structure shows names and dims alone, so start, count and axis are read from
  // the nodes themselves.
  TestModel m;
  m.input("big", {4, 6});
  m.input("small", {1, 6});
  m.input("x", {2, 3, 5});
  // The result keeps the dims of big, [4, 6]; the 1 x 6 tensor written twice along axis 0 from row
  // 1 still fits into 4 rows.
  m.node(makeOp("InsertTensor", {"big", "small"}, {"ins"}, "insert",
                {intsAttr("start", {1, 0}), intAttr("count", 2),
                 intAttr("axis", 0)}));
  // Neither count nor axis is given, so the node has to come out with count 1 and axis 0.
  m.node(makeOp("InsertTensor", {"big", "small"}, {"ins2"}, "defaults",
                {intsAttr("start", {0, 0})}));
  // On three dimensions the axis -1 has to arrive as 2, the form the node stores.
  m.node(makeOp("Flip", {"x"}, {"flip"}, "flip", {intAttr("axis", -1)}));
  m.node(makeOp("Flip", {"x"}, {"flip0"}, "flip0"));
  for (const char *out : {"ins", "ins2", "flip", "flip0"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // The lines follow the order in which the nodes were added. A Flip carries the operator's name
  // with a suffix, while an InsertTensor takes the name as it is.
  EXPECT_EQ(m.structure(),
            (Lines{"InsertTensor insert [4, 6] <- big, small",
                   "InsertTensor defaults [4, 6] <- big, small",
                   "Flip flip_flip [2, 3, 5] <- x",
                   "Flip flip0_flip [2, 3, 5] <- x"}));
  auto *ins = producer<InsertTensorNode>(m.value("ins"));
  // The pointer is null if the value comes from a node of another kind, so it is checked before
  // its members are read.
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->getStart().vec(), (Dims{1, 0}));
  EXPECT_EQ(ins->getCount(), 2u);
  EXPECT_EQ(ins->getAxis(), 0u);
  auto *defaults = producer<InsertTensorNode>(m.value("ins2"));
  EXPECT_EQ(defaults->getCount(), 1u);
  EXPECT_EQ(defaults->getAxis(), 0u);
  EXPECT_EQ(producer<FlipNode>(m.value("flip"))->getAxis(), 2u);
  EXPECT_EQ(producer<FlipNode>(m.value("flip0"))->getAxis(), 0u);
}

// Checks that each form of Pad ends as one Pad node with the input's element kind, for float and
// integer inputs. The values in this table are all ones that float holds; the others take another
// path, tested next.
TEST(ONNXPadTest, ResultKeepsTheInputKind) {
  struct PadCase {
    const char *why;
    int64_t opset;
    std::vector<int64_t> in;
    int32_t type;
    std::function<void(TestModel &)> setup;
    Dims out;
    // The amounts before each dimension come first, then those after each one. For {0, 0, 1, 2, 0,
    // 0, 1, 2} on [1, 3, 4, 4] the height is 4 + 1 + 1 = 6 and the width 4 + 2 + 2 = 8.
    std::vector<int> pads;
    // A float because the node stores its value as one, whatever the element kind of the input.
    float value;
  };
  const PadCase cases[] = {
      {"opset 10: pads and value are attributes",
       10,
       {1, 3, 4, 4},
       TP::FLOAT,
       [](TestModel &m) {
         m.node(makeOp("Pad", {"x"}, {"y"}, "pad",
                       {intsAttr("pads", {0, 0, 1, 2, 0, 0, 1, 2})}));
       },
       {1, 3, 6, 8},
       {0, 0, 1, 2, 0, 0, 1, 2},
       0.0f},
      {"opset 11: pads and value are constants; negative amounts crop",
       11,
       {4, 4},
       TP::FLOAT,
       [](TestModel &m) {
         // Negative amounts take elements away: rows 4 - 2 - 1 = 1 and columns 4 + 1 + 0 = 5. The
         // node keeps the amounts as given; it gets no separate crop.
         m.ints("pads", {4}, {-2, 1, -1, 0});
         m.weight("v", {}, {1.5f});
         m.node(makeOp("Pad", {"x", "pads", "v"}, {"y"}, "pad",
                       {stringAttr("mode", "constant")}));
       },
       {1, 5},
       {-2, 1, -1, 0},
       1.5f},
      {"an absent value is 0 and an int64 input stays int64",
       13,
       {3},
       TP::INT64,
       [](TestModel &m) {
         m.ints("pads", {2}, {1, 1});
         // An empty third name means no value input, the same as leaving it out.
         m.node(makeOp("Pad", {"x", "pads", ""}, {"y"}, "pad"));
       },
       {5},
       {1, 1},
       0.0f},
      {"a value of the input's integer kind",
       13,
       {3},
       TP::INT32,
       [](TestModel &m) {
         m.ints("pads", {2}, {0, 2});
         // The value has the input's own kind, int32; -7 is exact in float, so the Pad node can
         // carry it.
         m.ints("v", {}, {-7}, TP::INT32);
         m.node(makeOp("Pad", {"x", "pads", "v"}, {"y"}, "pad"));
       },
       {5},
       {0, 2},
       -7.0f},
  };
  for (const PadCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(c.opset);
    // The input is declared here and not through build, which has no element type to pass on.
    m.input("x", c.in, c.type);
    c.setup(m);
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    auto *pad = producer<PadNode>(m.value("y"));
    ASSERT_TRUE(pad);
    EXPECT_EQ(dimsOf(pad->getResult()), c.out);
    // Result and input kinds are compared with each other, which covers all rows without naming a
    // kind per row.
    EXPECT_EQ(pad->getResult().getElementType(),
              pad->getInput().getElementType());
    EXPECT_EQ(pad->getPads().vec(), c.pads);
    EXPECT_EQ(pad->getValue(), c.value);
    // The second row spells out the constant mode and the others leave it out; both have to end as
    // mode 0.
    EXPECT_EQ(pad->getMode(), 0u);
  }
}

TEST(ONNXPadTest, IntegerValuesThatFloatRoundsFillAConstant) {
  // The Pad node's value is a float, which rounds 16777219 to 16777220:
  // the data is written into a constant of the result filled with the
  // value while loading, cropped first where an amount is negative.
  const int64_t int64Min = std::numeric_limits<int64_t>::min();
  // Each row pads the same 2 x 3 input. The member at is where the data goes into the filled
  // constant, which is each leading amount, or 0 where that amount is negative, since the crop has
  // already dealt with it.
  struct Case {
    const char *why;
    int32_t type;
    // Order as above: rows before, columns before, rows after, columns after. In the second row
    // {1, -1, 0, 2} gives 2 + 1 = 3 rows and 3 - 1 + 2 = 4 columns; the crop keeps [2, 2] from [0,
    // 1], which is then inserted at [1, 0].
    std::vector<int64_t> pads;
    // Between 2^24 and 2^25 floats lie 2 apart, so 16777219 falls halfway between 16777218 and
    // 16777220 and is rounded to the latter.
    int64_t value;
    Dims out;
    Lines structure;
    Dims at;
  } cases[] = {
      {"int32 grown",
       TP::INT32,
       {1, 0, 0, 2},
       16777219,
       {3, 5},
       {"InsertTensor pad [3, 5] <- pad_padding, x"},
       {1, 0}},
      {"int32 cropped and grown",
       TP::INT32,
       {1, -1, 0, 2},
       -16777219,
       {3, 4},
       {"Slice pad_crop [2, 2] <- x @[0, 1]",
        "InsertTensor pad [3, 4] <- pad_padding, pad_crop"},
       {1, 0}},
      {"int64 whose columns are all cropped away: only the padding",
       TP::INT64,
       {0, -3, 0, 2},
       int64Max,
       {2, 2},
       {},
       {}},
      // -2^63 itself is a float.
      {"the lowest int64 but one",
       TP::INT64,
       {0, 0, 1, 0},
       int64Min + 1,
       {3, 3},
       {"InsertTensor pad [3, 3] <- pad_padding, x"},
       {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", {2, 3}, c.type);
    m.ints("pads", {4}, c.pads);
    // The value is stored in the input's own integer type, so it reaches the loader with all its
    // digits.
    m.ints("v", {}, {c.value}, c.type);
    m.node(makeOp("Pad", {"x", "pads", "v"}, {"y"}, "pad"));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_EQ(m.structure(), c.structure);
    NodeValue y = m.value("y");
    EXPECT_EQ(dimsOf(y), c.out);
    EXPECT_EQ(y.getElementType(), m.value("x").getElementType());
    // Null where y comes from an InsertTensor. In the row whose three columns are all cropped, no
    // data is left to insert and y is the filled constant itself, so the pointer is set here.
    const Constant *fill = producer<Constant>(y);
    // Otherwise the constant is the insert's big operand, the tensor the data is written over.
    if (auto *insert = producer<InsertTensorNode>(y)) {
      EXPECT_EQ(insert->getStart().vec(), c.at);
      fill = producer<Constant>(insert->getBig());
    }
    ASSERT_TRUE(fill);
    EXPECT_EQ(dimsOf(fill->getOutput()), c.out);
    const Tensor &T = fill->getPayload();
    // Every element is compared, also those the input's data will cover: the constant is filled
    // throughout, not just in its margin.
    for (size_t i = 0, e = T.size(); i < e; ++i) {
      // The int32 element widens to int64, so both kinds are compared with the same expected
      // number.
      const int64_t got = c.type == TP::INT64 ? T.getHandle<int64_t>().raw(i)
                                              : T.getHandle<int32_t>().raw(i);
      EXPECT_EQ(got, c.value) << i;
    }
  }

  // What float holds stays the Pad node's value.
  for (int64_t value : {int64_t(16777216), int64Min}) {
    // Both values are powers of two in magnitude, 2^24 and 2^63, so float holds them exactly and
    // no constant is needed.
    SCOPED_TRACE(value);
    TestModel held;
    held.input("x", {2, 3}, TP::INT64);
    held.ints("pads", {4}, {0, 1, 0, 0});
    held.ints("v", {}, {value});
    held.node(makeOp("Pad", {"x", "pads", "v"}, {"y"}, "pad"));
    held.output("y");
    ASSERT_EQ(messageOf(held.load()), "success");
    // The node kind is the point of this check: the filled constant of the rows above must not
    // appear here.
    auto *pad = producer<PadNode>(held.value("y"));
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->getValue(), float(value));
  }
}

// The rows cover the mode, the presence, count, type and sum of the pads, and the value. Most of
// them fail before any node exists; the oversized integer fill follows a Cast, whose node remains.
TEST(ONNXPadTest, BadPadsAreRefused) {
  // No value input is given, so these rows can fail on the pads alone.
  auto pads11 = [](std::vector<int64_t> pads, int32_t type = TP::INT64) {
    return [=](TestModel &m) {
      m.ints("pads", {int64_t(pads.size())}, pads, type);
      m.node(makeOp("Pad", {"x", "pads"}, {"y"}, "pad"));
    };
  };
  const Refused cases[] = {
      {"an unknown mode",
       {10,
        {2},
        [](TestModel &m) {
          // Mode names are matched by case: the capital letter makes this an invalid mode, with
          // another message than a known mode that is not supported.
          m.node(makeOp("Pad", {"x"}, {"y"}, "pad",
                        {intsAttr("pads", {1, 1}),
                         stringAttr("mode", "Constant")}));
        }},
       {"Pad: Invalid mode", attrCode}},
      {"the reflect mode, which the Pad node does not compute",
       {10,
        {2},
        [](TestModel &m) {
          m.node(makeOp("Pad", {"x"}, {"y"}, "pad",
                        {intsAttr("pads", {1, 1}),
                         stringAttr("mode", "reflect")}));
        }},
       {framed("pad",
               "Pad mode 'reflect' is not supported; only 'constant' "
               "is.",
               10),
        attrCode}},
      {"opset 10 without pads",
       {10,
        {2},
        [](TestModel &m) { m.node(makeOp("Pad", {"x"}, {"y"}, "pad")); }},
       {"Pad: The 'pads' property is mandatory", ErrorCode::UNKNOWN}},
      {"opset 11 without the pads input",
       {11,
        {2},
        [](TestModel &m) { m.node(makeOp("Pad", {"x"}, {"y"}, "pad")); }},
       {"Pad: The 'pads' is mandatory as input(1) from opsetv11.",
        ErrorCode::UNKNOWN}},
      {"pads of another count",
       {11, {2, 2}, pads11({1, 1})},
       {framed("pad",
               " The 'pads' array must contain 2 values per "
               "dimensions",
               11),
        ErrorCode::UNKNOWN}},
      {"pads that remove a whole dimension",
       {11, {4}, pads11({-2, -2})},
       {framed("pad", "The padding can't remove all elements of a dimension",
               11),
        ErrorCode::UNKNOWN}},
      {"pads that leave less than nothing",
       {11, {4}, pads11({-3, -2})},
       {framed("pad", "The padding makes dimension 0 of size -1.", 11),
        shapeCode}},
      {"index32 pads, which would be read as 64-bit values",
       {11, {4}, pads11({1, 1}, TP::INT32)},
       {framed("pad",
               "The pads must be a one-dimensional index64 tensor, but "
               "it is index32<2>.",
               11),
        typeCode}},
      {"an integer value float rounds, over too many elements",
       {11,
        {1},
        [](TestModel &m) {
          // x is a float input, so the Cast is what gives the Pad an integer input. Its ConvertTo
          // node is the one the case allows in the graph before the refusal.
          m.node(makeOp("Cast", {"x"}, {"xi"}, "cast",
                        {intAttr("to", TP::INT32)}));
          // The result has 1 + 67108864 = 67108865 elements of 4 bytes, which is 268435460 bytes
          // and so 4 over the limit of 268435456.
          m.ints("pads", {2}, {0, 67108864});
          // A value that float rounds is needed here: it is what calls for a filled constant, and
          // the limit is on that constant.
          m.ints("v", {}, {16777219}, TP::INT32);
          m.node(makeOp("Pad", {"xi", "pads", "v"}, {"y"}, "pad"));
        }},
       {framed("pad",
               "Pad to index32<67108865> with 16777219, which float does "
               "not hold, would fill a constant of more than 268435456 "
               "bytes.",
               11),
        shapeCode},
       {"ConvertTo cast [1] <- x"}},
      {"a float16 value for a float input",
       {11,
        {4},
        [](TestModel &m) {
          m.ints("pads", {2}, {1, 1});
          // The tensor is put together by hand: one float16 element, stored as two raw bytes.
          auto *t = m.graph().add_initializer();
          t->set_name("v");
          t->set_data_type(TP::FLOAT16);
          t->set_raw_data(std::string(2, '\0'));
          m.node(makeOp("Pad", {"x", "pads", "v"}, {"y"}, "pad"));
        }},
       {"Value in Pad should be float type.", ErrorCode::UNKNOWN}},
  };
  // The sums behind the two removal rows: 4 - 2 - 2 = 0 leaves a dimension empty, while 4 - 3 - 2
  // = -1 leaves less than nothing, and each has its own message and code. For two dimensions four
  // amounts are needed, so {1, 1} is refused by its count.
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// Tile and Expand
//===----------------------------------------------------------------------===//

TEST(ONNXTileExpandTest, TilesPerRepeatedDimension) {
  // Tile and Expand share the table because both end as a chain of Tile nodes, one for each
  // dimension that grows.
  struct TileCase {
    const char *why;
    const char *type;
    Dims in;
    // The meaning depends on the operator: a repeat count per dimension for Tile, the target shape
    // for Expand.
    std::vector<int64_t> counts;
    Lines structure;
  };
  // The first Expand row, traced: [3, 1] meets {2, 1, 6} from the right, so it is first reshaped
  // to [1, 3, 1]. Axis 0 is tiled twice and axis 2 six times, while the unit entry leaves the 3
  // alone. The number in a node's name is the axis it tiles.
  const TileCase cases[] = {
      {"one repeated dimension", "Tile", {2, 3}, {1, 4},
       {"Tile op_1 [2, 12] <- x x4 axis 1"}},
      {"two, chained", "Tile", {2, 3}, {3, 2},
       {"Tile op_0 [6, 3] <- x x3 axis 0", "Tile op_1 [6, 6] <- op_0 x2 axis 1"}},
      {"all ones make no node", "Tile", {2, 3}, {1, 1}, {}},
      {"expand inserts leading unit dims and tiles the broadcast ones",
       "Expand",
       {3, 1},
       {2, 1, 6},
       {"Reshape op_0_expanddims [1, 3, 1] <- x",
        "Tile op_0 [2, 3, 1] <- op_0_expanddims x2 axis 0",
        "Tile op_2 [2, 3, 6] <- op_0 x6 axis 2"}},
      {"a shorter shape meets the last dims", "Expand", {4, 1, 1}, {1, 3},
       {"Tile op_2 [4, 1, 3] <- x x3 axis 2"}},
      {"a unit entry keeps a larger dimension", "Expand", {1, 3}, {5, 1},
       {"Tile op_0 [5, 3] <- x x5 axis 0"}},
      {"an equal shape makes no node", "Expand", {2, 3, 4}, {3, 4}, {}},
  };
  for (const TileCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    // The lambda refers to the row and does not copy it; that holds because build runs it before
    // the loop moves on.
    build(m, {13, c.in, [&](TestModel &t) {
                t.ints("n", {int64_t(c.counts.size())}, c.counts);
                t.node(makeOp(c.type, {"x", "n"}, {"y"}, "op"));
              }});
    ASSERT_EQ(messageOf(m.load()), "success");
    EXPECT_EQ(m.structure(), c.structure);
    // Without nodes the output is the input value itself.
    if (c.structure.empty()) {
      // With all repeats 1 nothing is added, not even a copy, so y resolves to the placeholder of
      // the input.
      EXPECT_TRUE(llvm::isa<Placeholder>(m.value("y").getNode()));
    }
  }
}

TEST(ONNXTileExpandTest, BadRepeatsAreRefused) {
  // With computed set, the repeats come from an Add of n with itself, so the operator reads the
  // result of a node in place of a constant.
  auto tile = [](std::vector<int64_t> counts, bool computed = false) {
    return [=](TestModel &m) {
      m.ints("n", {int64_t(counts.size())}, counts);
      std::string name = "n";
      if (computed) {
        m.node(makeOp("Add", {"n", "n"}, {"n2"}, "sum"));
        name = "n2";
      }
      m.node(makeOp("Tile", {"x", name}, {"y"}, "tile"));
    };
  };
  // Takes the target shape as a constant s; a plain entry of 1 in it keeps the input's dimension.
  auto expand = [](std::vector<int64_t> shape) {
    return [=](TestModel &m) {
      m.ints("s", {int64_t(shape.size())}, shape);
      m.node(makeOp("Expand", {"x", "s"}, {"y"}, "expand"));
    };
  };
  // In the row about strides each count is accepted by itself, but the result is 2 x 131072 x
  // 131072. One step along dimension 0 spans 131072 * 131072 = 2^34 elements, more than 32 bits
  // can count.
  const Refused cases[] = {
      {"repeats of another count",
       {13, {2, 2, 2}, tile({1, 2})},
       {framed("tile", "Tile Repeats should have one value for each dimension "
                       "of input!"),
        ErrorCode::UNKNOWN}},
      {"a negative repeat",
       {13, {2}, tile({-1})},
       {framed("tile", "Tile repeat count -1 of dimension 0 is not "
                       "supported."),
        attrCode}},
      {"repeats beyond a dimension",
       {13, {2}, tile({int64_t(1) << 31})},
       {framed("tile", "Tile repeat count 2147483648 of dimension 0 is not "
                       "supported."),
        attrCode}},
      {"a result whose strides do not fit",
       {13, {2, 2, 2}, tile({1, 65536, 65536})},
       {" [Operator-'tile'] : Unsupported tensor shape <2 x 131072 x "
        "131072>: the stride of dimension 0 does not fit 32 bits ",
        shapeCode}},
      {"a dimension that is neither 1 nor the shape's",
       {13, {4, 2}, expand({4, 3})},
       {framed("expand", "Expand Invalid repeat value"), ErrorCode::UNKNOWN}},
      {"a negative shape entry",
       {13, {4, 1}, expand({4, -2})},
       {framed("expand", "Expand to a dimension of -2 is not supported."),
        attrCode}},
      {"more dims than a tensor has",
       {13, {1}, expand({1, 1, 1, 1, 1, 1, 2})},
       {framed("expand", "Expand to 7 dims; a tensor has at most 6."),
        shapeCode}},
  };
  expectAllRefused(cases);
  // Computed repeats are a node, never read as constants.
  TestModel m;
  // One repeat for one dimension, so the count is right and only the origin of the repeats can be
  // refused.
  build(m, {13, {2}, tile({2}, /* computed */ true)});
  expectRefusal(m, {framed("tile", "Tile Only constant Repeats is "
                                   "supported! 'n2' is not a constant: node "
                                   "'sum' of type Add did not fold while "
                                   "loading: folding at load is off for this "
                                   "loader"),
                    ErrorCode::UNKNOWN});
  // The Add stays in the graph, since it was loaded before the refused Tile.
  EXPECT_EQ(m.structure(), Lines{"Add sum [1] <- n, n"});
}

//===----------------------------------------------------------------------===//
// DepthToSpace, SpaceToDepth
//===----------------------------------------------------------------------===//

TEST(ONNXDepthSpaceTest, BetweenTransposes) {
  // Both operators work on channels-last data, so each is wrapped in transposes from and back to
  // the channels-first layout. DepthToSpace has no node of its own and becomes a reshape, a
  // transpose and a reshape; SpaceToDepth has one.
  TestModel m;
  m.input("x", {1, 8, 2, 3});
  m.input("z", {1, 3, 4, 4});
  // No mode is given, which means DCR. The 8 channels hold 8 / (2 * 2) = 2 result channels, and 2
  // x 3 grows to 4 x 6, so the result is [1, 2, 4, 6].
  m.node(makeOp("DepthToSpace", {"x"}, {"dcr"}, "dcr",
                {intAttr("blocksize", 2)}));
  m.node(makeOp("DepthToSpace", {"x"}, {"crd"}, "crd",
                {intAttr("blocksize", 2), stringAttr("mode", "CRD")}));
  // The other way round: blocks of 2 x 2 turn 3 channels into 3 * 4 = 12 and 4 x 4 into 2 x 2.
  m.node(makeOp("SpaceToDepth", {"z"}, {"s2d"}, "s2d",
                {intAttr("blocksize", 2)}));
  for (const char *out : {"dcr", "crd", "s2d"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // The dcr and crd lines have the same dims, because 8 channels split into 2, 2 and 2 in either
  // order. The structure therefore cannot tell the two modes apart, and the shuffle is checked
  // below.
  EXPECT_EQ(m.structure(),
            (Lines{"Transpose dcr [1, 2, 3, 8] <- x",
                   "Reshape dcr_reshape_in [1, 2, 3, 2, 2, 2] <- dcr",
                   "Transpose dcr_transpose [1, 2, 2, 3, 2, 2] <- "
                   "dcr_reshape_in",
                   "Reshape dcr_reshape_out [1, 4, 6, 2] <- dcr_transpose",
                   "Transpose dcr__1 [1, 2, 4, 6] <- dcr_reshape_out",
                   "Transpose crd [1, 2, 3, 8] <- x",
                   "Reshape crd_reshape_in [1, 2, 3, 2, 2, 2] <- crd",
                   "Transpose crd_transpose [1, 2, 2, 3, 2, 2] <- "
                   "crd_reshape_in",
                   "Reshape crd_reshape_out [1, 4, 6, 2] <- crd_transpose",
                   "Transpose crd__1 [1, 2, 4, 6] <- crd_reshape_out",
                   "Transpose s2d [1, 4, 4, 3] <- z",
                   "SpaceToDepth s2d__1 [1, 2, 2, 12] <- s2d",
                   "Transpose s2d__2 [1, 12, 2, 2] <- s2d__1"}));
  // Walks back from the output: the transpose to channels-first, the reshape that merges the
  // blocks, and then the inner transpose, which is the node that differs between the modes.
  auto *crd = producer<TransposeNode>(
      producer<ReshapeNode>(
          producer<TransposeNode>(m.value("crd"))->getInput())
          ->getInput());
  ASSERT_TRUE(crd);
  // In CRD the channel axis is split into result channel, block row and block column, at places 3,
  // 4 and 5. The shuffle puts axis 4 behind the height and axis 5 behind the width, and leaves
  // axis 3 last as the new channels.
  EXPECT_EQ(crd->getShuffle().vec(),
            (std::vector<unsigned>{0, 1, 4, 2, 5, 3}));
}

TEST(ONNXDepthSpaceTest, BadBlocksAreRefused) {
  // The operator's type and attributes vary, the input is x; the dims of a row decide whether the
  // attributes fit.
  auto op = [](const char *type, std::vector<onnx::AttributeProto> attrs) {
    return [=](TestModel &m) {
      m.node(makeOp(type, {"x"}, {"y"}, "op", attrs));
    };
  };
  const Refused cases[] = {
      {"DepthToSpace without a block size",
       {13, {1, 4, 2, 2}, op("DepthToSpace", {})},
       {"DepthToSpace: missing 'blocksize' attribute", ErrorCode::UNKNOWN}},
      {"SpaceToDepth without a block size",
       {13, {1, 4, 2, 2}, op("SpaceToDepth", {})},
       {framed("op", "SpaceToDepth: missing 'blocksize' attribute"),
        ErrorCode::UNKNOWN}},
      {"DepthToSpace of three dims",
       {13, {4, 2, 2}, op("DepthToSpace", {intAttr("blocksize", 2)})},
       {"DepthToSpace: dimension size of 4 is expected.", ErrorCode::UNKNOWN}},
      {"a depth not divisible by the block",
       {13, {1, 6, 2, 2}, op("DepthToSpace", {intAttr("blocksize", 4)})},
       {"DepthToSpace: depth should be divisible by block size.",
        ErrorCode::UNKNOWN}},
      {"a depth that holds no whole blocks, which the builder refuses fatally",
       {13, {1, 6, 2, 2}, op("DepthToSpace", {intAttr("blocksize", 2)})},
       {framed("op", "DepthToSpace: 6 channels do not hold whole blocks of 2 "
                     "x 2."),
        shapeCode}},
      // ONNX's two orders, exactly as it spells them; nothing else is DCR.
      {"the column-row-depth order in lower case",
       {13,
        {1, 4, 2, 2},
        op("DepthToSpace",
           {intAttr("blocksize", 2), stringAttr("mode", "crd")})},
       {framed("op", "DepthToSpace 'mode' 'crd' is not supported; only 'DCR' "
                     "and 'CRD' are."),
        attrCode}},
      {"the depth-column-row order in lower case",
       {13,
        {1, 4, 2, 2},
        op("DepthToSpace",
           {intAttr("blocksize", 2), stringAttr("mode", "dcr")})},
       {framed("op", "DepthToSpace 'mode' 'dcr' is not supported; only 'DCR' "
                     "and 'CRD' are."),
        attrCode}},
      {"an order ONNX does not define",
       {13,
        {1, 4, 2, 2},
        op("DepthToSpace",
           {intAttr("blocksize", 2), stringAttr("mode", "CDR")})},
       {framed("op", "DepthToSpace 'mode' 'CDR' is not supported; only 'DCR' "
                     "and 'CRD' are."),
        attrCode}},
      {"a block size of 0",
       {13, {1, 4, 2, 2}, op("DepthToSpace", {intAttr("blocksize", 0)})},
       {framed("op", "The block size 0 is not positive."), attrCode}},
      {"a negative block size",
       {13, {1, 4, 2, 2}, op("SpaceToDepth", {intAttr("blocksize", -2)})},
       {framed("op", "The block size -2 is not positive."), attrCode}},
      {"SpaceToDepth of three dims",
       {13, {4, 2, 2}, op("SpaceToDepth", {intAttr("blocksize", 2)})},
       {framed("op", "SpaceToDepth takes an N x C x H x W input, but the "
                     "input has 3 dims."),
        shapeCode}},
  };
  // The two depth rows differ: 6 is not divisible by a block size of 4, while it is divisible by 2
  // but not by 2 * 2 = 4. The second passes the first check and is caught by the one for whole
  // blocks, with its own code.
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// NonZero
//===----------------------------------------------------------------------===//

TEST(ONNXNonZeroTest, PositionsOfAConstant) {
  // NonZero loads as a constant, since its result's size depends on the values. A row holds the
  // input and the full table of positions expected.
  struct NonZeroCase {
    const char *why;
    int32_t type;
    std::vector<int64_t> dims;
    std::vector<double> values;
    // One row for each input dimension and one column for each element found.
    Dims out;
    // All positions in dimension 0 come first, then those in dimension 1. The first case finds
    // elements at (0, 1), (1, 0) and (1, 2), so the list is 0, 1, 1 and then 1, 0, 2.
    std::vector<int64_t> expected;
  };
  // NaN compares unequal to zero and so counts as an element, while -0.0 equals zero and does not.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const NonZeroCase cases[] = {
      {"rows then columns", TP::FLOAT, {2, 3}, {0, 5, 0, 7, 0, 9}, {2, 3},
       {0, 1, 1, 1, 0, 2}},
      {"NaN counts, -0.0 does not", TP::FLOAT, {4}, {0, -0.0, nan, 3.5},
       {1, 2}, {2, 3}},
      {"index32", TP::INT32, {4}, {0, 4, 0, 4}, {1, 2}, {1, 3}},
      {"all non-zero", TP::INT64, {2, 2}, {1, 1, 1, 1}, {2, 4},
       {0, 0, 1, 1, 0, 1, 0, 1}},
  };
  for (const NonZeroCase &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.tensor(tensorOf(c.type, c.dims, c.values, "c"));
    m.node(makeOp("NonZero", {"c"}, {"y"}));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    // The operator is worked out while the model loads, so no node may be left.
    EXPECT_EQ(m.structure(), Lines{});
    auto *C = producer<Constant>(m.value("y"));
    ASSERT_TRUE(C);
    EXPECT_EQ(dimsOf(C->getOutput()), c.out);
    // Positions are index64 whatever the element type of the input.
    EXPECT_EQ(payloadOf<int64_t>(C), c.expected);
  }
}

TEST(ONNXNonZeroTest, BadInputsAreRefused) {
  // build declares the input x for each row, but only the first one reads it; the others bring a
  // constant c, because a constant is what the operator asks for.
  const Refused cases[] = {
      {"an input that is no constant",
       {13,
        {3},
        [](TestModel &m) { m.node(makeOp("NonZero", {"x"}, {"y"}, "nz")); }},
       {framed("nz", "NonZero Only constant shape is supported!"),
        ErrorCode::UNKNOWN}},
      {"all zeros",
       {13,
        {3},
        [](TestModel &m) {
          m.weight("c", {3}, {0, 0, 0});
          m.node(makeOp("NonZero", {"c"}, {"y"}, "nz"));
        }},
       {"Non-Zero input with all zeroes is not supported.",
        ErrorCode::UNKNOWN}},
      {"a bool constant",
       {13,
        {3},
        [](TestModel &m) {
          // The constant has a true element, so it is the element type that is refused and not an
          // absence of positions.
          m.bools("c", {2}, {true, false});
          m.node(makeOp("NonZero", {"c"}, {"y"}, "nz"));
        }},
       {framed("nz", "NonZero: Unsupported input type for NonZero operator."
                     "(Supports Float, Int32 and Int64)"),
        ErrorCode::UNKNOWN}},
      {"a scalar, whose positions are empty",
       {13,
        {3},
        [](TestModel &m) {
          // The element is not zero, but with no dimensions there is no row in which to give its
          // position.
          m.weight("c", {}, {2});
          m.node(makeOp("NonZero", {"c"}, {"y"}, "nz"));
        }},
       {framed("nz", "NonZero of a scalar has no coordinates to give."),
        shapeCode}},
      {"two outputs",
       {13,
        {3},
        [](TestModel &m) {
          // Both elements are non-zero and the type is supported, so the second output name alone
          // causes the refusal.
          m.weight("c", {2}, {1, 1});
          m.node(makeOp("NonZero", {"c"}, {"y", "z"}, "nz"));
        }},
       {framed("nz", "NonZero has one result, but the node names 2 outputs."),
        protoCode}},
  };
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// ArgMin, ArgMax, ReduceL2
//===----------------------------------------------------------------------===//

TEST(ONNXReductionTest, ArgMinMaxAndReduceL2) {
  // ReduceL2 is built from simple nodes: x times itself, one sum for each reduced axis, then a Pow
  // whose exponent is a Splat. The models vary the axes and keepdims to show which sums and
  // reshapes appear between the two ends.
  TestModel m;
  m.input("x", {2, 3, 4});
  m.input("s", {});
  // Without attributes the axis is 0 and the dimension is kept, so [2, 3, 4] becomes [1, 3, 4].
  m.node(makeOp("ArgMax", {"x"}, {"amax"}, "amax"));
  m.node(makeOp("ArgMin", {"x"}, {"amin"}, "amin",
                {intAttr("axis", -1), intAttr("keepdims", 0)}));
  // Any keepdims other than 0 keeps the dimensions, so 2 acts like 1. The axes are out of order on
  // purpose to the result: they are reduced from the highest down, axis 2 and then axis 0.
  m.node(makeOp("ReduceL2", {"x"}, {"l2"}, "l2",
                {intsAttr("axes", {2, 0}), intAttr("keepdims", 2)}));
  // No axes means all of them: three sums take [2, 3, 4] to [2, 3], to [2] and to a scalar, with
  // no reshape as no dimension is kept.
  m.node(makeOp("ReduceL2", {"x"}, {"all"}, "all", {intAttr("keepdims", 0)}));
  // A scalar has no axis to sum over, so the square goes straight into the Pow.
  m.node(makeOp("ReduceL2", {"s"}, {"scalar"}, "scalar"));
  for (const char *out : {"amax", "amin", "l2", "all", "scalar"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  // Reducing from the highest axis keeps the numbers of the lower ones valid after each sum. In l2
  // a reshape after each sum puts the dimension back as 1: [2, 3] becomes [2, 3, 1], and [3, 1]
  // becomes [1, 3, 1].
  EXPECT_EQ(m.structure(),
            (Lines{"ArgMax amax [1, 3, 4] <- x",
                   "ArgMin amin [2, 3] <- x",
                   "Mul l2 [2, 3, 4] <- x, x",
                   "BatchedReduceAdd l2__1 [2, 3] <- l2",
                   "Reshape l2_expanddims [2, 3, 1] <- l2__1",
                   "BatchedReduceAdd l2__2 [3, 1] <- l2_expanddims",
                   "Reshape l2_expanddims__1 [1, 3, 1] <- l2__2",
                   "Splat l2__3 [1, 3, 1]",
                   "Pow l2__4 [1, 3, 1] <- l2_expanddims__1, l2__3",
                   "Mul all [2, 3, 4] <- x, x",
                   "BatchedReduceAdd all__1 [2, 3] <- all",
                   "BatchedReduceAdd all__2 [2] <- all__1",
                   "BatchedReduceAdd all__3 [] <- all__2",
                   "Splat all__4 []",
                   "Pow all__5 [] <- all__3, all__4",
                   "Mul scalar [] <- s, s",
                   "Splat scalar__1 []",
                   "Pow scalar__2 [] <- scalar, scalar__1"}));
  auto *amax = producer<ArgMaxNode>(m.value("amax"));
  ASSERT_TRUE(amax);
  EXPECT_EQ(amax->getAxis(), 0u);
  EXPECT_TRUE(amax->getKeepDims());
  // The result holds positions, so its kind is index64 though x is float.
  EXPECT_EQ(amax->getResult().getElementType(), ElemKind::Int64ITy);
  // On three dimensions the axis -1 has to be stored as 2.
  EXPECT_EQ(producer<ArgMinNode>(m.value("amin"))->getAxis(), 2u);
}

TEST(ONNXReductionTest, BadReductionsAreRefused) {
  // Attributes are passed as given, also those of a wrong type or without values, as such rows
  // test the reading of attributes.
  auto op = [](const char *type, std::vector<onnx::AttributeProto> attrs) {
    return [=](TestModel &m) {
      m.node(makeOp(type, {"x"}, {"y"}, "op", attrs));
    };
  };
  const Refused cases[] = {
      {"an axis beyond the rank",
       {13, {2, 5}, op("ArgMax", {intAttr("axis", 2)})},
       {"Axis value 2 is invalid! Should be in the range [-2, 1]!",
        ErrorCode::UNKNOWN}},
      {"ties to the last index",
       {13, {2, 5}, op("ArgMin", {intAttr("select_last_index", 1)})},
       {framed("op", "select_last_index 1 is not supported."), attrCode}},
      {"an arg-max of a scalar",
       {13, {}, op("ArgMax", {})},
       {framed("op", "ArgMax needs an input with dimensions."), shapeCode}},
      {"repeated axes",
       {13, {2, 5}, op("ReduceL2", {intsAttr("axes", {1, -1})})},
       {framed("op", "ReduceL2 Axes values are not unique."), shapeCode}},
      {"empty axes",
       {13, {2, 5}, op("ReduceL2", {intsAttr("axes", {})})},
       {"Node has no ints values", ErrorCode::UNKNOWN}},
      {"keepdims as a float",
       {13, {2, 5}, op("ArgMax", {floatAttr("keepdims", 1.0f)})},
       {"Node has no Int value", ErrorCode::UNKNOWN}},
  };
  // The repeated axes are found after wrapping: on [2, 5] both 1 and -1 mean axis 1. An axes
  // attribute that is present but empty is refused, unlike an absent one, which reduces all axes.
  expectAllRefused(cases);
}

//===----------------------------------------------------------------------===//
// CumSum, TopK
//===----------------------------------------------------------------------===//

TEST(ONNXCumSumTopKTest, Members) {
  // One model holds all the accepted forms. The axis of CumSum is given as a scalar, as a
  // one-element vector, as index64 and index32, and not at all; k of TopK is given as an input and
  // as an attribute.
  TestModel m;
  m.input("x", {4, 3});
  m.ints("zero", {}, {0});
  m.ints("zero1", {1}, {0}, TP::INT32);
  m.ints("k", {1}, {2});
  // The flags are 2 and -1, which have to count as set just as 1 would.
  m.node(makeOp("CumSum", {"x", "zero"}, {"c1"}, "c1",
                {intAttr("exclusive", 2), intAttr("reverse", -1)}));
  m.node(makeOp("CumSum", {"x", "zero1"}, {"c2"}, "c2"));
  // The empty name leaves the axis out, which is accepted; with no attributes both flags are off.
  m.node(makeOp("CumSum", {"x", ""}, {"c3"}, "c3"));
  m.ints("one", {}, {1});
  // On the 4 x 3 input -1 is axis 1, the same as the constant one, so c4 and c5 have to end with
  // the same member.
  m.ints("minus_one", {1}, {-1}, TP::INT32);
  m.node(makeOp("CumSum", {"x", "one"}, {"c4"}, "c4"));
  m.node(makeOp("CumSum", {"x", "minus_one"}, {"c5"}, "c5"));
  // The input k, 2, has to win over the attribute: 99 is far beyond the last dimension of 3 and
  // would be out of range.
  m.node(makeOp("TopK", {"x", "k"}, {"values", "indices"}, "topk",
                {intAttr("axis", -1), intAttr("k", 99)}));
  // With no k input the attribute counts, and 3 is the largest k the last dimension allows. One
  // output is named here, so the indices go unused, and sorted = 0 is accepted.
  m.node(makeOp("TopK", {"x"}, {"v1"}, "topk1",
                {intAttr("k", 3), intAttr("sorted", 0)}));
  for (const char *out :
       {"c1", "c2", "c3", "c4", "c5", "values", "indices", "v1"}) {
    m.output(out);
  }
  ASSERT_EQ(messageOf(m.load()), "success");
  auto *c1 = producer<CumSumNode>(m.value("c1"));
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->getDim(), 0);
  EXPECT_TRUE(c1->getExclusive());
  EXPECT_TRUE(c1->getReverse());
  auto *c3 = producer<CumSumNode>(m.value("c3"));
  ASSERT_TRUE(c3);
  EXPECT_FALSE(c3->getExclusive());
  EXPECT_FALSE(c3->getReverse());
  // Any axis of the input, a negative one counted from the last.
  for (const char *name : {"c4", "c5"}) {
    auto *c = producer<CumSumNode>(m.value(name));
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->getDim(), 1) << name;
  }
  auto *topk = producer<TopKNode>(m.value("values"));
  ASSERT_TRUE(topk);
  EXPECT_EQ(topk->getK(), 2u);
  // Values and indices are two results of one node, told apart by the result number, and not two
  // nodes.
  EXPECT_EQ(m.value("indices").getNode(), topk);
  EXPECT_EQ(m.value("indices").getResNo(), 1u);
  // The last dimension shrinks from 3 to k = 2.
  EXPECT_EQ(dimsOf(m.value("indices")), (Dims{4, 2}));
  EXPECT_EQ(m.value("indices").getElementType(), ElemKind::Int64ITy);
  EXPECT_EQ(producer<TopKNode>(m.value("v1"))->getK(), 3u);
}

TEST(ONNXCumSumTopKTest, BadOperatorsAreRefused) {
  // axisDims is {} or {1}, so the axis is one element either way and its value is what gets
  // refused.
  auto cumsum = [](std::vector<int64_t> axisDims, int64_t axis) {
    return [=](TestModel &m) {
      m.ints("a", axisDims, std::vector<int64_t>(axisDims.empty() ? 1 : 1,
                                                 axis));
      m.node(makeOp("CumSum", {"x", "a"}, {"y"}, "op"));
    };
  };
  // The constant k is added in each case, even if the inputs do not name it, as in the rows that
  // take k from an attribute or leave it out. It has one element, of type kType.
  auto topk = [](std::vector<std::string> inputs,
                 std::vector<onnx::AttributeProto> attrs,
                 int32_t kType = TP::INT64, int64_t k = 2) {
    return [=](TestModel &m) {
      m.tensor(tensorOf(kType, {1}, {double(k)}, "k"));
      m.node(makeOp("TopK", inputs, {"y"}, "op", attrs));
    };
  };
  const Refused cases[] = {
      {"an axis past the last dimension",
       {13, {4, 3}, cumsum({1}, 2)},
       {framed("op", "The CumSum axis 2 is outside [-2, 1] of the input's "
                     "dimensions."),
        attrCode}},
      {"a negative axis before the first dimension",
       {13, {4}, cumsum({}, -2)},
       {framed("op", "The CumSum axis -2 is outside [-1, 0] of the input's "
                     "dimensions."),
        attrCode}},
      {"an axis of two elements",
       {13,
        {4},
        [](TestModel &m) {
          // Both entries are the valid axis 0; it is the count of two that is refused.
          m.ints("a", {2}, {0, 0});
          m.node(makeOp("CumSum", {"x", "a"}, {"y"}, "op"));
        }},
       {framed("op", "CumSum axis must be 0-D"), ErrorCode::UNKNOWN}},
      {"a computed axis",
       {13,
        {4},
        [](TestModel &m) {
          m.ints("a", {}, {0});
          // The sum would be 0, a valid axis, but it is the result of a node that stays in the
          // graph and not a constant.
          m.node(makeOp("Add", {"a", "a"}, {"a2"}, "sum"));
          m.node(makeOp("CumSum", {"x", "a2"}, {"y"}, "op"));
        }},
       {framed("op", "Axis must be Constant 'a2' is not a constant: node "
                     "'sum' of type Add did not fold while loading: folding "
                     "at load is off for this loader"),
        ErrorCode::UNKNOWN},
       {"Add sum [] <- a, a"}},
      {"k smallest",
       {13, {4, 3}, topk({"x", "k"}, {intAttr("largest", 0)})},
       {framed("op", "TopK with largest=0 (the k smallest values) is not "
                     "supported."),
        attrCode}},
      {"three inputs",
       {13, {4, 3}, topk({"x", "k", "k"}, {})},
       {framed("op", "TopK: Maximum number of inputs is 2, but found input "
                     "size 3 "),
        ErrorCode::UNKNOWN}},
      {"an index32 k",
       {13, {4, 3}, topk({"x", "k"}, {}, TP::INT32)},
       {framed("op", "TopK: k input must be of type Int64, but found input "
                     "type 'index32' "),
        ErrorCode::UNKNOWN}},
      {"an axis other than the last",
       {13, {4, 3}, topk({"x", "k"}, {intAttr("axis", 0)})},
       {framed("op", "TopK: Currently only support axis 0 being last "
                     "dimension 1 "),
        ErrorCode::UNKNOWN}},
      // A negative axis is named as wrapped.
      {"a middle axis counted from the end",
       {13, {4, 3, 2}, topk({"x", "k"}, {intAttr("axis", -2)})},
       {framed("op", "TopK: Currently only support axis 1 being last "
                     "dimension 2 "),
        ErrorCode::UNKNOWN}},
      {"an axis other than the last, k as an attribute",
       {13, {4, 3}, topk({"x"}, {intAttr("k", 2), intAttr("axis", -2)})},
       {framed("op", "TopK: Currently only support axis 0 being last "
                     "dimension 1 "),
        ErrorCode::UNKNOWN}},
      {"k beyond the last dimension",
       {13, {4, 3}, topk({"x", "k"}, {}, TP::INT64, 4)},
       {framed("op", "TopK: k 4 must lie in [1, 3], the size of the last "
                     "dimension."),
        shapeCode}},
      {"k of 0",
       {13, {4, 3}, topk({"x", "k"}, {}, TP::INT64, 0)},
       {framed("op", "TopK: k 0 must lie in [1, 3], the size of the last "
                     "dimension."),
        shapeCode}},
      {"one input without k",
       {13, {4, 3}, topk({"x"}, {})},
       {framed("op", "TopK needs k as an input or an attribute."), attrCode}},
      {"a scalar input",
       {13, {}, topk({"x", "k"}, {})},
       {framed("op", "TopK needs an input with dimensions."), shapeCode}},
  };
  // The valid k runs from 1 to the last dimension, 3 for [4, 3], so 0 and 4 are the nearest values
  // refused on either side. The axis -2 is reported after wrapping: 0 on two dimensions, 1 on
  // three.
  expectAllRefused(cases);
}

} // namespace
