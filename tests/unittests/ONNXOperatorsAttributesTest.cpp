// ONNX attributes that change what an operator computes: the values no node
// kind expresses are refused with MODEL_LOADER_UNSUPPORTED_ATTRIBUTE naming
// the attribute and its value; those honoured build the right graph (the
// operator models of tests/models/operators check their numbers).

#include "ONNXTestModel.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using TP = onnx::TensorProto;
using importer_test::floatAttr;
using importer_test::intAttr;
using importer_test::intsAttr;
using importer_test::stringAttr;

namespace {

/// One model whose attribute value no node kind expresses.
struct AttributeRefusal {
  // Used unchanged as the gtest parameter name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char *name;
  // Handed to the TestModel before build runs, because the opset decides which attributes and
  // input forms an operator has.
  int64_t opset;
  // Adds the inputs, constants and nodes of the model. One node must produce "y", since the test
  // declares that name as the graph output after build returns.
  std::function<void(TestModel &)> build;
  /// Texts the message holds: the attribute and its value.
  std::vector<std::string> mentions;
  /// The refusals of the recurrent operators' activation parameters and
  /// clip carry no code.
  ErrorCode code = ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
};

// Builds a one-direction recurrence of hidden size 5 over inputs of width 4. The gates are stacked
// in the second dimension of both weights, so an LSTM gets w as {1, 20, 4} and r as {1, 20, 5}.
// With shapes that agree, the attribute passed in is what is left to refuse. The attrs list is
// taken by value because hidden_size is appended to it.
void recurrent(TestModel &m, const char *type,
               std::vector<onnx::AttributeProto> attrs) {
  // A type other than RNN and GRU falls through to the four gates of an LSTM.
  const int64_t gates = std::string(type) == "RNN"   ? 1
                        : std::string(type) == "GRU" ? 3
                                                     : 4;
  m.input("x", {2, 3, 4});
  m.weight("w", {1, gates * 5, 4});
  m.weight("r", {1, gates * 5, 5});
  attrs.push_back(intAttr("hidden_size", 5));
  m.node(makeOp(type, {"x", "w", "r"}, {"y"}, "rec", attrs));
}

// Inputs are positional: data, ratio, training mode. An empty string leaves an optional input out
// while keeping the place of the ones after it, so {"x", "", "train"} gives a training mode and no
// ratio.
void dropout(TestModel &m, std::vector<std::string> inputs,
             std::vector<onnx::AttributeProto> attrs = {}) {
  m.input("x", {2, 3});
  m.node(makeOp("Dropout", inputs, {"y"}, "drop", attrs));
}

const AttributeRefusal attributeRefusals[] = {
    {"ScatterNDMultiplies",
     16,
     [](TestModel &m) {
       // The shapes are valid: index 2 selects one of the four rows of d, and the update is one
       // row of three. Nothing but the reduction can then be the reason for the refusal.
       m.input("d", {4, 3});
       m.ints("i", {1, 1}, {2});
       m.input("u", {1, 3});
       m.node(makeOp("ScatterND", {"d", "i", "u"}, {"y"}, "scatter",
                     {stringAttr("reduction", "mul")}));
     },
     {"'reduction'", "'mul'"}},
    {"RNNLayoutTwo",
     14,
     [](TestModel &m) { recurrent(m, "RNN", {intAttr("layout", 2)}); },
     {"'layout'", "2"}},
    {"GRUActivationAlpha",
     14,
     [](TestModel &m) {
       // Both recurrent parameter rows expect UNKNOWN, which is how an error without a code of its
       // own arrives here, so the mention of the attribute's name is what tells them from other
       // failures.
       recurrent(m, "GRU", {floatsAttr("activation_alpha", {0.5f})});
     },
     {"'activation_alpha'"},
     ErrorCode::UNKNOWN},
    {"LSTMClip",
     14,
     [](TestModel &m) {
       recurrent(m, "LSTM", {importer_test::floatAttr("clip", 3.0f)});
     },
     {"'clip'"},
     ErrorCode::UNKNOWN},
    {"RoiAlignOtherCoordinates",
     16,
     [](TestModel &m) {
       m.input("x", {1, 2, 4, 4});
       m.input("r", {1, 4});
       m.ints("b", {1}, {0});
       m.node(makeOp(
           "RoiAlign", {"x", "r", "b"}, {"y"}, "roi",
           {stringAttr("coordinate_transformation_mode", "align_corners")}));
     },
     {"'coordinate_transformation_mode'", "'align_corners'"}},
    {"MaxPoolStorageOrderTwo",
     12,
     [](TestModel &m) {
       // ONNX defines storage_order 0 and 1, so 2 has no meaning. The order concerns the indices,
       // which is why the node also asks for the second output "i".
       m.input("x", {1, 2, 4, 4});
       m.node(makeOp(
           "MaxPool", {"x"}, {"y", "i"}, "pool",
           {intsAttr("kernel_shape", {2, 2}), intAttr("storage_order", 2)}));
     },
     {"'storage_order'", "2"}},
    {"DropoutTrainingMode",
     13,
     [](TestModel &m) {
       // A scalar constant, so the value is known while loading. The ratio is left out, and the
       // message is expected to report ONNX's default of 0.5.
       m.bools("train", {}, {true});
       dropout(m, {"x", "", "train"});
     },
     {"'training_mode' true", "ratio 0.5"}},
    {"DropoutTrainingWithARatio",
     13,
     [](TestModel &m) {
       m.bools("train", {}, {true});
       // The ratio given here differs from the default, which shows that the message reports the
       // model's own value and not a fixed 0.5.
       m.tensor(tensorOf(TP::FLOAT, {}, {0.25}, "ratio"));
       dropout(m, {"x", "ratio", "train"});
     },
     {"'training_mode' true", "ratio 0.25"}},
    {"DropoutComputedTrainingMode",
     13,
     [](TestModel &m) {
       // A graph input in place of a constant: its value is unknown while loading, so the loader
       // cannot tell whether training is asked for and has to refuse.
       m.input("train", {}, TP::BOOL);
       dropout(m, {"x", "", "train"});
     },
     {"'training_mode' must be a constant"}},
    {"DropoutOfAnOldTrainingModel",
     6,
     [](TestModel &m) { dropout(m, {"x"}, {intAttr("is_test", 0)}); },
     {"'is_test' 0"}},
    {"GatherNDBatchBeyondTheIndices",
     13,
     [](TestModel &m) {
       // ONNX wants batch_dims below the rank of both data and indices. Both have rank 2 here, so
       // 2 is the smallest value out of range.
       m.input("d", {2, 3});
       m.ints("i", {2, 1}, {0, 1});
       m.node(makeOp("GatherND", {"d", "i"}, {"y"}, "gather",
                     {intAttr("batch_dims", 2)}));
     },
     {"'batch_dims' 2"}},
    {"ResizeCubic",
     13,
     [](TestModel &m) {
       // Scales of {1, 1, 2, 2} double the two spatial dimensions alone. The expected text 'cubic'
       // ties the refusal to the mode and not to the coordinate transformation given with it.
       m.input("x", {1, 1, 4, 4});
       m.tensor(tensorOf(TP::FLOAT, {4}, {1, 1, 2, 2}, "scales"));
       m.node(makeOp(
           "Resize", {"x", "", "scales"}, {"y"}, "resize",
           {stringAttr("mode", "cubic"),
            stringAttr("coordinate_transformation_mode", "asymmetric")}));
     },
     {"'cubic'"}},
};

// Needs no state of its own: the row arrives through GetParam and each instance builds a fresh
// model.
class AttributeRefusals : public ::testing::TestWithParam<AttributeRefusal> {};

// Runs one row: build the graph, declare its output, load it, then compare the error. Both the
// code and the texts are checked, because a load that failed for another reason could carry the
// same code.
TEST_P(AttributeRefusals, NameTheAttributeAndItsValue) {
  const AttributeRefusal &c = GetParam();
  TestModel m(c.opset);
  c.build(m);
  m.output("y");
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.code, c.code) << o.message;
  for (const std::string &text : c.mentions) {
    // A plain substring search, so a row may quote any fragment of the message. The full message
    // is printed on a mismatch.
    EXPECT_NE(o.message.find(text), std::string::npos)
        << "'" << text << "' in " << o.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ONNXAttributes, AttributeRefusals, ::testing::ValuesIn(attributeRefusals),
    [](const ::testing::TestParamInfo<AttributeRefusal> &i) {
      // Puts the row's name in the test name, so one row can be selected with a filter such as
      // *AttributeRefusals*LSTMClip instead of by an index that shifts when rows are added.
      return std::string(i.param.name);
    });

// Loads a Shape node with different bounds and reads back the constant it became. For the input
// {2, 3, 4, 5} of rank 4, a start of -2 becomes 4 - 2 = 2 and leaves {4, 5}. A start of -10
// becomes -6 and clamps to 0, while an end of 10 clamps to 4, so all dims remain.
TEST(ONNXShapeTest, StartAndEndSelectDims) {
  // ONNX's rule: negative bounds count from the rank and both clamp to
  // [0, rank].
  struct Case {
    const char *why;
    // Start and end may each be absent: start then defaults to 0 and end to the rank.
    std::vector<onnx::AttributeProto> attrs;
    // The expected payload of the constant, which is the selected dims themselves and not their
    // positions.
    std::vector<int64_t> dims;
  } cases[] = {
      {"all dims", {}, {2, 3, 4, 5}},
      {"from 1", {intAttr("start", 1)}, {3, 4, 5}},
      {"up to the last", {intAttr("end", -1)}, {2, 3, 4}},
      {"the middle", {intAttr("start", 1), intAttr("end", 3)}, {3, 4}},
      {"the last two", {intAttr("start", -2)}, {4, 5}},
      {"bounds beyond the rank",
       {intAttr("start", -10), intAttr("end", 10)},
       {2, 3, 4, 5}},
      {"one dim", {intAttr("start", 3), intAttr("end", 4)}, {5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Opset 15 is the one in which ONNX gave Shape its start and end attributes.
    TestModel m(15);
    m.input("x", {2, 3, 4, 5});
    m.node(makeOp("Shape", {"x"}, {"s"}, "shape", c.attrs));
    // A user keeps the constant, an empty one too, after the load.
    m.ints("k", {1}, {7});
    m.node(makeOp("Concat", {"s", "k"}, {"y"}, "concat", {intAttr("axis", 0)}));
    m.output("y");
    // An assertion and not an expectation, because the lookup of "s" below has a meaning only
    // after a successful load.
    ASSERT_EQ(messageOf(m.load()), "success");
    // The input's dims are known while loading, so the loader is expected to leave a Constant
    // under the name "s" and no node that computes it. The null check has to come before the
    // payload is read.
    auto *C = llvm::dyn_cast<Constant>(m.value("s").getNode());
    ASSERT_TRUE(C);
    EXPECT_EQ(payloadOf<int64_t>(C), c.dims);
  }
}

TEST(ONNXUnfoldedConstantTest, NamesTheOperatorThatDidNotFold) {
  // An Expand's shape computed by a Where over constants: without a runner
  // the Where cannot fold, and the Expand says which node and why.
  TestModel m;
  // Asks the loader to fold constants. The Where has constant inputs and is therefore a candidate,
  // and its failure to fold is what the message must report.
  m.fold = true;
  m.input("x", {1, 3});
  // The condition takes 2 from a and 1 from b, giving the shape {2, 1}. Expanding {1, 3} by it
  // would give {2, 3}, so the model itself is valid and the missing constant is the sole obstacle.
  m.bools("cond", {2}, {true, false});
  m.ints("a", {2}, {2, 3});
  m.ints("b", {2}, {1, 1});
  m.node(makeOp("Where", {"cond", "a", "b"}, {"/Where_output_0"}, "/Where"));
  // The Identity puts a second name between the Where and the Expand. The message must quote the
  // name the Expand asked for, "shape", and still blame the Where, so the search for the cause has
  // to go back through the Identity.
  m.node(makeOp("Identity", {"/Where_output_0"}, {"shape"}, "/Identity"));
  m.node(makeOp("Expand", {"x", "shape"}, {"y"}, "/Expand"));
  m.output("y");
  Outcome o = outcomeOf(m.load());
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR) << o.message;
  // Searching backwards from position 0 can match nowhere but at the start, so a result of 0 means
  // the message begins with this text. The reason that follows the last colon is left unchecked.
  EXPECT_EQ(o.message.rfind("could not find constant with name shape: node "
                            "'/Where' of type Where did not fold while "
                            "loading: ",
                            0),
            0u)
      << o.message;
}

} // namespace

//===----------------------------------------------------------------------===//
// Every attribute ONNX defines is read or refused
//===----------------------------------------------------------------------===//

namespace {

// What a load must do with the attribute set. HANDLED means it succeeds and a loader looked the
// attribute up. REFUSED means it fails with a message that names the attribute. OPERATOR means the
// operator as a whole is rejected at that opset, whatever its attributes.
enum class Status { HANDLED, REFUSED, OPERATOR };

/// One row of the committed table that make_attribute_table.py wrote from
/// the ONNX schemas.
struct AttributeRow {
  const char *op;
  const char *attr;
  Status status;
  // A range of opsets. The tests load the row at the last one, so the fixture of the operator has
  // to build a valid node for that opset.
  int64_t first, last;
  // The name of the ONNX attribute type as text, such as INT or FLOATS; rowValue compares it to
  // choose the field to fill.
  const char *type;
  // The value as text, with commas between the elements of a list. The word "fixture" says that
  // the value has to come from the operator's fixture.
  const char *value;
};

// Each table entry expands to one initializer. The operator, attribute and type become strings,
// while STATUS is appended to "Status::" and so must be spelled as one of the enumerators.
const AttributeRow attributeRows[] = {
#define ONNX_ATTRIBUTE(OP, ATTR, STATUS, FIRST, LAST, TYPE, VALUE)             \
  {#OP, #ATTR, Status::STATUS, FIRST, LAST, #TYPE, VALUE},
#include "ONNXAttributeTable.def"
};

// Collects the operator names of the table from two sources: the attribute rows, whose repeated
// names the set merges, and the entries for operators that have no attributes or no schema.
std::set<std::string> tableOperators() {
  std::set<std::string> ops;
  for (const AttributeRow &r : attributeRows) {
    ops.insert(r.op);
  }
// Defined inside the function so that the inclusion below expands to insert statements on the
// local set. The attribute rows were already added by the loop above.
#define ONNX_OPERATOR_WITHOUT_ATTRIBUTES(OP) ops.insert(#OP);
#define ONNX_OPERATOR_WITHOUT_SCHEMA(OP) ops.insert(#OP);
#include "ONNXAttributeTable.def"
  return ops;
}

/// A loader over a function of its own, into which a fixture registers
/// inputs, and which converts one node with an argument map the test keeps.
class AttributeProbe {
public:
  // The opset is set before anything is loaded, since the loader consults it to choose between
  // attribute and input forms and to refuse versions.
  explicit AttributeProbe(int64_t opset) {
    loader_.setOpsetVersion(uint64_t(opset));
  }

  void input(const std::string &name, std::vector<dim_t> dims,
             ElemKind kind = ElemKind::FloatTy) {
    // A quantized type cannot be made without a scale and an offset, so those kinds get 0.5 and 0;
    // the other kinds take dims alone.
    TypeRef T = isQuantizedElemKind(kind) ? mod_.uniqueType(kind, dims, 0.5f, 0)
                                          : mod_.uniqueType(kind, dims);
    // Registers the name with the loader so that a node can refer to it. The result converts to
    // true when it holds a value, and testing it also marks it as checked.
    EXPECT_TRUE(bool(loader_.createAndRegisterPlaceholder(name, T)));
  }
  // T must be the element type that stores kind, for instance int8_t for Int8QTy. The values are
  // written by flat index in row-major order, so their number must equal the product of dims;
  // empty dims mean a scalar with one value.
  template <typename T>
  void constant(const std::string &name, ElemKind kind, std::vector<dim_t> dims,
                std::vector<T> values) {
    Tensor t(kind, dims);
    auto H = t.getHandle<T>();
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = values[i];
    }
    // ERR_TO_BOOL yields true for an error, hence the expectation of false. The tensor is moved
    // into the loader and must not be used afterwards.
    EXPECT_FALSE(
        ERR_TO_BOOL(loader_.createAndRegisterConstant(name, std::move(t))));
  }
  // Fills a weight of any shape without spelling out its values. The product starts at 1, so empty
  // dims give one element.
  void floats(const std::string &name, std::vector<dim_t> dims) {
    size_t n = 1;
    for (dim_t d : dims) {
      n *= d;
    }
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
      // Repeats -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1 in order. The values are the same in each run,
      // have both signs and are exact in binary.
      values[i] = float(i % 7) * 0.25f - 0.5f;
    }
    constant<float>(name, ElemKind::FloatTy, dims, values);
  }
  // Makes a one-dimensional constant whose length is the number of values. Scalars and higher
  // ranks have to go through constant.
  void ints(const std::string &name, std::vector<int64_t> values) {
    constant<int64_t>(name, ElemKind::Int64ITy, {dim_t(values.size())}, values);
  }

  /// Loads \p op; \p read notes the attributes the loaders looked up.
  Outcome load(const onnx::NodeProto &op, std::set<std::string> &read) {
    // The map holds pointers into op, so op must stay alive until the lookups below are done.
    // Keeping the map here, outside the loader, is what lets the test ask afterwards which entries
    // were used.
    ONNXModelLoader::ArgumentMap dict;
    for (const auto &arg : op.attribute()) {
      dict[arg.name()] = &arg;
    }
    Outcome o = outcomeOf(loader_.loadOperator(op, dict));
    // Runs after a refusal too, so read also covers attributes looked up before the error. Names
    // are added to the caller's set without clearing it.
    for (const auto &arg : op.attribute()) {
      if (dict.wasRead(arg.name())) {
        read.insert(arg.name());
      }
    }
    return o;
  }

  bool verifies() { return F_->verify(); }

private:
  // The order of these members matters: the function is created in the module, and the loader is
  // constructed over the function. Reordering them would use a member before it is initialized.
  Module mod_;
  Function *F_ = mod_.createFunction("main");
  ONNXModelLoader loader_{*F_};
};

/// How one operator type loads at an opset: its inputs, its node with the
/// attributes it needs, and the values of the attributes that the table
/// leaves to it (lists that must fit the inputs, tensors, graphs).
struct OperatorFixture {
  // Registers the inputs with the probe and returns the node that uses them. It receives the opset
  // because some operators take the same datum as an attribute at one opset and as an input at
  // another.
  std::function<onnx::NodeProto(AttributeProbe &, int64_t opset)> build;
  // Looked up by attribute name in rowValue and preferred over the table's text. Each value is put
  // into the node that build returns, so it must fit that node's inputs and its other attributes.
  std::vector<onnx::AttributeProto> values;
};

onnx::NodeProto node(const std::string &type, std::vector<std::string> in,
                     std::vector<std::string> out,
                     std::vector<onnx::AttributeProto> attrs = {}) {
  return makeOp(type, in, out, "op", attrs);
}

/// An operator over one float input [2, 3, 4].
OperatorFixture unary(const char *type) {
  // The function outlives this call, as it is stored in a static map, so type is captured by
  // value. It is a pointer, which is valid later because the callers pass string literals.
  return {[type](AttributeProbe &p, int64_t) {
            p.input("x", {2, 3, 4});
            return node(type, {"x"}, {"y"});
          },
          {}};
}

/// An operator over two float inputs [2, 3]; with \p isBool, bool ones.
OperatorFixture binary(const char *type, bool isBool = false) {
  return {[type, isBool](AttributeProbe &p, int64_t) {
            const ElemKind kind = isBool ? ElemKind::BoolTy : ElemKind::FloatTy;
            p.input("a", {2, 3}, kind);
            p.input("b", {2, 3}, kind);
            return node(type, {"a", "b"}, {"y"});
          },
          {}};
}

/// A pool of an image [1, 2, 6, 6] with a window of 3 and stride 2.
OperatorFixture pool(const char *type) {
  // The listed values replace one attribute at a time and must suit the rest of the node. With the
  // kernel of 3, dilations of 2 make the window span 5 of the 6 pixels, and pads of {1, 1, 0, 0}
  // add one pixel at the top and left alone.
  return {[type](AttributeProbe &p, int64_t) {
            p.input("x", {1, 2, 6, 6});
            return node(type, {"x"}, {"y"},
                        {intsAttr("kernel_shape", {3, 3}),
                         intsAttr("strides", {1, 1})});
          },
          {intsAttr("kernel_shape", {2, 2}), intsAttr("pads", {1, 1, 0, 0}),
           intsAttr("strides", {2, 2}), intsAttr("dilations", {2, 2})}};
}

/// A reduction over [2, 3, 4]; from opset 13 ReduceSum takes its axes as an
/// input.
OperatorFixture reduction(const char *type) {
  // The node carries no axes, which ONNX reads as reducing all of them, so the same node is valid
  // whether axes are an attribute or an input at that opset. The attribute form comes in through
  // the values.
  return {[type](AttributeProbe &p, int64_t) {
            p.input("x", {2, 3, 4});
            return node(type, {"x"}, {"y"});
          },
          {intsAttr("axes", {0, 2})}};
}

/// A recurrence of \p gates over X [2, 3, 4] with a hidden size of 5.
OperatorFixture recurrent(const char *type, dim_t gates) {
  // The weights fix the hidden size at 5: a GRU with 3 gates has w as {1, 15, 4}. That is why
  // hidden_size is also among the values, as another number would contradict the weights.
  return {
      [type, gates](AttributeProbe &p, int64_t) {
        p.input("x", {2, 3, 4});
        p.floats("w", {1, gates * 5, 4});
        p.floats("r", {1, gates * 5, 5});
        return node(type, {"x", "w", "r"}, {"y"}, {intAttr("hidden_size", 5)});
      },
      {floatsAttr("activation_alpha", {0.5f}),
       floatsAttr("activation_beta", {0.5f}), intAttr("hidden_size", 5)}};
}

/// A Loop body that carries one value [2] unchanged.
onnx::GraphProto carryBody() {
  // Follows the signature ONNX gives a Loop body: iteration number, condition and carried values
  // in, condition and carried values out. The condition is passed through unchanged, so the trip
  // count is what ends the loop.
  onnx::GraphProto body;
  GraphBuilder b{&body};
  b.input("i", {}, onnx::TensorProto::INT64);
  b.input("cond_in", {}, onnx::TensorProto::BOOL);
  b.input("acc_in", {2});
  b.node(makeOp("Identity", {"cond_in"}, {"cond_out"}));
  b.node(makeOp("Identity", {"acc_in"}, {"acc_out"}));
  b.output(valueInfo("cond_out", {}, onnx::TensorProto::BOOL));
  b.output(valueInfo("acc_out", {2}));
  return body;
}

// A branch of an If has no inputs of its own; it reads "x" from the enclosing graph, so the outer
// fixture must register that name. The name parameter is the branch's result.
onnx::GraphProto identityBranch(const std::string &name) {
  onnx::GraphProto g;
  GraphBuilder b{&g};
  b.node(makeOp("Identity", {"x"}, {name}));
  b.output(valueInfo(name, {2, 3}));
  return g;
}

// Maps an operator type to its fixture. The map is built on the first call and shared by the tests
// afterwards, which is fine because the fixtures keep no state: the inputs go into the probe
// passed to build.
const std::map<std::string, OperatorFixture> &operatorFixtures() {
  static const std::map<std::string, OperatorFixture> fixtures = [] {
    std::map<std::string, OperatorFixture> f;
    for (const char *type :
         {"Abs", "Ceil", "Exp", "Floor", "Log", "Neg", "Reciprocal", "Relu",
          "Sigmoid", "Sqrt", "Tanh", "HardSigmoid", "LeakyRelu", "Identity",
          "Round", "IsNaN", "HardSwish", "Softplus"}) {
      f[type] = unary(type);
    }
    for (const char *type :
         {"Add", "Sub", "Mul", "Div", "Pow", "Max", "Min", "Sum", "Mean",
          "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual"}) {
      f[type] = binary(type);
    }
    // The logical operators are defined on booleans, so the float inputs of the arithmetic ones
    // would not do.
    for (const char *type : {"And", "Or", "Xor"}) {
      f[type] = binary(type, /* isBool */ true);
    }
    f["PRelu"] = {[](AttributeProbe &p, int64_t) {
                    p.input("x", {2, 3});
                    p.floats("slope", {2, 3});
                    return node("PRelu", {"x", "slope"}, {"y"});
                  },
                  {}};
    for (const char *type : {"MaxPool", "AveragePool"}) {
      f[type] = pool(type);
    }
    for (const char *type : {"ReduceL2", "ReduceMax", "ReduceMean", "ReduceMin",
                             "ReduceProd", "ReduceSum", "ReduceSumSquare"}) {
      f[type] = reduction(type);
    }
    f["RNN"] = recurrent("RNN", 1);
    f["GRU"] = recurrent("GRU", 3);
    f["LSTM"] = recurrent("LSTM", 4);
    for (const char *type : {"ArgMax", "ArgMin"}) {
      f[type] = {[type](AttributeProbe &p, int64_t) {
                   p.input("x", {2, 3, 4});
                   return node(type, {"x"}, {"y"});
                 },
                 {}};
    }
    f["BatchNormalization"] = {
        [](AttributeProbe &p, int64_t) {
          // The image has two channels, which is why the four constants of the loop below, one
          // value for each channel, have length 2.
          p.input("x", {1, 2, 3, 3});
          for (const char *n : {"s", "b", "m", "v"}) {
            p.floats(n, {2});
          }
          return node("BatchNormalization", {"x", "s", "b", "m", "v"}, {"y"});
        },
        {}};
    f["InstanceNormalization"] = {
        [](AttributeProbe &p, int64_t) {
          p.input("x", {1, 2, 3, 3});
          p.floats("s", {2});
          p.floats("b", {2});
          return node("InstanceNormalization", {"x", "s", "b"}, {"y"});
        },
        {}};
    f["Cast"] = {[](AttributeProbe &p, int64_t opset) {
                   p.input("x", {2, 3});
                   // Before opset 6 the target type was given as a string, and from 6 on as the
                   // number of a TensorProto type.
                   return node("Cast", {"x"}, {"y"},
                               {opset >= 6
                                    ? intAttr("to", onnx::TensorProto::INT32)
                                    : stringAttr("to", "INT32")});
                 },
                 {}};
    f["Clip"] = {[](AttributeProbe &p, int64_t) {
                   // Without bounds the node is valid both where min and max are attributes and
                   // where they are inputs.
                   p.input("x", {2, 3});
                   return node("Clip", {"x"}, {"y"});
                 },
                 {}};
    f["Concat"] = {
        [](AttributeProbe &p, int64_t) {
          p.input("a", {2, 3});
          p.input("b", {2, 3});
          return node("Concat", {"a", "b"}, {"y"}, {intAttr("axis", 0)});
        },
        {}};
    f["Constant"] = {
        [](AttributeProbe &, int64_t) {
          return node("Constant", {}, {"y"},
                      {tensorAttr("value", tensorOf(onnx::TensorProto::FLOAT,
                                                    {2}, {1, 2}))});
        },
        {tensorAttr("value",
                    tensorOf(onnx::TensorProto::FLOAT, {3}, {1, 2, 3})),
         intsAttr("value_ints", {4, 5}),
         floatsAttr("value_floats", {0.5f, 1.5f}), [] {
           // Built by hand because the table's text cannot express this type. It has a name and a
           // type but no tensor.
           onnx::AttributeProto a;
           a.set_name("sparse_value");
           a.set_type(onnx::AttributeProto::SPARSE_TENSOR);
           return a;
         }()}};
    f["ConstantOfShape"] = {
        [](AttributeProbe &p, int64_t) {
          p.ints("shape", {2, 3});
          return node("ConstantOfShape", {"shape"}, {"y"});
        },
        {tensorAttr("value", tensorOf(onnx::TensorProto::FLOAT, {1}, {2}))}};
    // Two groups of two channels each.
    f["Conv"] = {
        [](AttributeProbe &p, int64_t) {
          // The weight has 4 output channels and 4 / 2 = 2 input channels for each group. Group 2
          // is therefore also the value listed for the attribute, as the weight fits no other
          // number of groups.
          p.input("x", {1, 4, 6, 6});
          p.floats("w", {4, 2, 3, 3});
          return node("Conv", {"x", "w"}, {"y"}, {intAttr("group", 2)});
        },
        {intsAttr("kernel_shape", {3, 3}), intsAttr("pads", {1, 1, 0, 0}),
         intsAttr("strides", {2, 2}), intsAttr("dilations", {2, 2}),
         intAttr("group", 2)}};
    f["ConvTranspose"] = {
        [](AttributeProbe &p, int64_t) {
          // The weight starts with the 2 input channels, which a group of 2 can split into one
          // each. The output_shape of {6, 6} is what this node gives without padding: (4 - 1) * 1
          // + 3 = 6.
          p.input("x", {1, 2, 4, 4});
          p.floats("w", {2, 4, 3, 3});
          return node("ConvTranspose", {"x", "w"}, {"y"});
        },
        {intsAttr("kernel_shape", {3, 3}), intsAttr("pads", {1, 1, 0, 0}),
         intsAttr("strides", {2, 2}), intsAttr("dilations", {2, 2}),
         intsAttr("output_padding", {1, 1}), intsAttr("output_shape", {6, 6}),
         intAttr("group", 2)}};
    f["CumSum"] = {[](AttributeProbe &p, int64_t) {
                     p.input("x", {2, 3});
                     p.constant<int64_t>("axis", ElemKind::Int64ITy, {}, {0});
                     return node("CumSum", {"x", "axis"}, {"y"});
                   },
                   {}};
    f["DepthToSpace"] = {[](AttributeProbe &p, int64_t) {
                           // A block of 2 consumes 2 * 2 = 4 channels for each one it yields, so 8
                           // channels become 2 and the image grows to 4 by 4.
                           p.input("x", {1, 8, 2, 2});
                           return node("DepthToSpace", {"x"}, {"y"},
                                       {intAttr("blocksize", 2)});
                         },
                         {}};
    f["SpaceToDepth"] = {[](AttributeProbe &p, int64_t) {
                           // The 4 by 4 image divides evenly by both the block size of 2 used here
                           // and the 4 listed as the row's value.
                           p.input("x", {1, 2, 4, 4});
                           return node("SpaceToDepth", {"x"}, {"y"},
                                       {intAttr("blocksize", 2)});
                         },
                         {intAttr("blocksize", 4)}};
    for (const char *type : {"QuantizeLinear", "DequantizeLinear"}) {
      const bool quantize = std::string(type) == "QuantizeLinear";
      f[type] = {[type, quantize](AttributeProbe &p, int64_t) {
                   // The two directions differ in their data input: floats to quantize, int8
                   // values to dequantize. Scale and zero point are the same scalars for both.
                   p.input("x", {2, 3},
                           quantize ? ElemKind::FloatTy : ElemKind::Int8QTy);
                   p.constant<float>("scale", ElemKind::FloatTy, {}, {0.5f});
                   p.constant<int8_t>("zero", ElemKind::Int8QTy, {}, {0});
                   return node(type, {"x", "scale", "zero"}, {"y"});
                 },
                 {intAttr("axis", 0)}};
    }
    f["Dropout"] = {[](AttributeProbe &p, int64_t) {
                      p.input("x", {2, 3});
                      return node("Dropout", {"x"}, {"y"});
                    },
                    {}};
    f["Flatten"] = {[](AttributeProbe &p, int64_t) {
                      p.input("x", {2, 3, 4});
                      return node("Flatten", {"x"}, {"y"});
                    },
                    {}};
    f["Gather"] = {[](AttributeProbe &p, int64_t) {
                     // A square input keeps the indices 0 and 2 in range whichever of the two axes
                     // a row selects.
                     p.input("x", {3, 3});
                     p.ints("i", {0, 2});
                     return node("Gather", {"x", "i"}, {"y"});
                   },
                   {}};
    f["GatherElements"] = {[](AttributeProbe &p, int64_t) {
                             p.input("x", {3, 3});
                             // Mixes both index forms: for a size of 3, -1 to -3 count back from
                             // the end and mean 2, 1 and 0. As x is square, the indices are valid
                             // along either axis.
                             p.constant<int64_t>("i", ElemKind::Int64ITy,
                                                 {2, 3}, {0, 1, 2, -1, -2, -3});
                             return node("GatherElements", {"x", "i"}, {"y"});
                           },
                           {}};
    f["LayerNormalization"] = {
        [](AttributeProbe &p, int64_t) {
          p.input("x", {2, 3, 4});
          p.floats("s", {4});
          p.floats("b", {4});
          return node("LayerNormalization", {"x", "s", "b"}, {"y"});
        },
        {}};
    f["Mod"] = {[](AttributeProbe &p, int64_t) {
                  // Integers, because ONNX does not allow floats with fmod at its default of 0.
                  p.input("a", {2, 3}, ElemKind::Int64ITy);
                  p.input("b", {2, 3}, ElemKind::Int64ITy);
                  return node("Mod", {"a", "b"}, {"y"});
                },
                {}};
    f["GatherND"] = {
        [](AttributeProbe &p, int64_t) {
          // The shapes also allow batch_dims 1: the leading 2 of x and of the indices is then the
          // batch, and the values 1 and 0 index the dimension of 3. With batch_dims 0 they index
          // the dimension of 2.
          p.input("x", {2, 3, 4});
          // Rows of x, which has two.
          p.constant<int64_t>("i", ElemKind::Int64ITy, {2, 1, 1}, {1, 0});
          return node("GatherND", {"x", "i"}, {"y"});
        },
        {}};
    f["Gemm"] = {[](AttributeProbe &p, int64_t) {
                   // Square matrices keep the product valid when a row transposes either operand,
                   // and c of length 3 broadcasts to the 3 by 3 result in all cases.
                   p.input("a", {3, 3});
                   p.input("b", {3, 3});
                   p.floats("c", {3});
                   return node("Gemm", {"a", "b", "c"}, {"y"});
                 },
                 {}};
    f["If"] = {[](AttributeProbe &p, int64_t) {
                 p.input("x", {2, 3});
                 // A constant condition lets the branch be chosen while loading. Both branches
                 // give the same shape, {2, 3}.
                 p.constant<bool>("cond", ElemKind::BoolTy, {}, {true});
                 return node("If", {"cond"}, {"y"},
                             {graphAttr("then_branch", identityBranch("t")),
                              graphAttr("else_branch", identityBranch("e"))});
               },
               {graphAttr("then_branch", identityBranch("t2")),
                graphAttr("else_branch", identityBranch("e2"))}};
    f["Loop"] = {[](AttributeProbe &p, int64_t) {
                   p.input("acc", {2});
                   // A constant trip count of 2 and a constant true condition make the number of
                   // iterations known while loading.
                   p.constant<int64_t>("M", ElemKind::Int64ITy, {}, {2});
                   p.constant<bool>("cond", ElemKind::BoolTy, {}, {true});
                   return node("Loop", {"M", "cond", "acc"}, {"y"},
                               {graphAttr("body", carryBody())});
                 },
                 {graphAttr("body", carryBody())}};
    f["LRN"] = {[](AttributeProbe &p, int64_t) {
                  p.input("x", {1, 4, 3, 3});
                  return node("LRN", {"x"}, {"y"}, {intAttr("size", 3)});
                },
                {}};
    for (const char *type : {"Softmax", "LogSoftmax"}) {
      f[type] = {[type](AttributeProbe &p, int64_t) {
                   p.input("x", {2, 3});
                   return node(type, {"x"}, {"y"});
                 },
                 {}};
    }
    f["NonMaxSuppression"] = {
        [](AttributeProbe &p, int64_t) {
          p.input("boxes", {1, 4, 4});
          p.input("scores", {1, 1, 4});
          p.ints("max", {2});
          return node("NonMaxSuppression", {"boxes", "scores", "max"}, {"y"});
        },
        {}};
    f["Pad"] = {
        [](AttributeProbe &p, int64_t opset) {
          p.input("x", {2, 3});
          // The pads moved from an attribute to an input at opset 11, and the attribute was called
          // "paddings" at opset 1. Padding by one on all sides turns {2, 3} into {4, 5}.
          if (opset >= 11) {
            p.ints("pads", {1, 1, 1, 1});
            return node("Pad", {"x", "pads"}, {"y"});
          }
          return node(
              "Pad", {"x"}, {"y"},
              {intsAttr(opset >= 2 ? "pads" : "paddings", {1, 1, 1, 1})});
        },
        {intsAttr("pads", {0, 1, 1, 0}), intsAttr("paddings", {0, 1, 1, 0})}};
    f["Reshape"] = {
        [](AttributeProbe &p, int64_t opset) {
          p.input("x", {2, 3});
          // The target shape is an input from opset 5 and an attribute before that. Both forms
          // keep the 6 elements, as does the listed value {6}.
          if (opset >= 5) {
            p.ints("shape", {3, 2});
            return node("Reshape", {"x", "shape"}, {"y"});
          }
          return node("Reshape", {"x"}, {"y"}, {intsAttr("shape", {3, 2})});
        },
        {intsAttr("shape", {6})}};
    f["Resize"] = {
        [](AttributeProbe &p, int64_t) {
          p.input("x", {1, 1, 2, 2});
          p.constant<float>("scales", ElemKind::FloatTy, {4}, {1, 1, 2, 2});
          return node(
              "Resize", {"x", "", "scales"}, {"y"},
              {stringAttr("coordinate_transformation_mode", "asymmetric"),
               stringAttr("nearest_mode", "floor")});
        },
        {}};
    f["RoiAlign"] = {[](AttributeProbe &p, int64_t) {
                       p.input("x", {1, 2, 4, 4});
                       p.input("rois", {1, 4});
                       p.input("b", {1}, ElemKind::Int64ITy);
                       return node("RoiAlign", {"x", "rois", "b"}, {"y"});
                     },
                     {}};
    f["ScatterND"] = {
        [](AttributeProbe &p, int64_t) {
          p.input("d", {4, 3});
          p.constant<int64_t>("i", ElemKind::Int64ITy, {1, 1}, {2});
          p.input("u", {1, 3});
          return node("ScatterND", {"d", "i", "u"}, {"y"});
        },
        {}};
    f["Shape"] = {[](AttributeProbe &p, int64_t) {
                    p.input("x", {2, 3, 4});
                    return node("Shape", {"x"}, {"y"});
                  },
                  {}};
    f["Slice"] = {[](AttributeProbe &p, int64_t) {
                    p.input("x", {4, 5});
                    // Without axes the bounds apply to the leading dimension, so rows 1 and 2
                    // remain and the result is {2, 5}. When a row adds axes {1}, the same bounds
                    // give {4, 2}.
                    return node(
                        "Slice", {"x"}, {"y"},
                        {intsAttr("starts", {1}), intsAttr("ends", {3})});
                  },
                  {intsAttr("starts", {0}), intsAttr("ends", {2}),
                   intsAttr("axes", {1})}};
    f["Split"] = {[](AttributeProbe &p, int64_t) {
                    // Two outputs and no sizes mean equal halves along axis 0. The listed split
                    // {1, 3} must have one entry for each output and add up to the 4 rows.
                    p.input("x", {4, 6});
                    return node("Split", {"x"}, {"y", "z"});
                  },
                  {intsAttr("split", {1, 3})}};
    f["Squeeze"] = {[](AttributeProbe &p, int64_t) {
                      // Without axes both dimensions of size 1 go, leaving {3}; with axes {2} the
                      // result is {1, 3}. An axis of 1 would be invalid, as that dimension has
                      // size 3.
                      p.input("x", {1, 3, 1});
                      return node("Squeeze", {"x"}, {"y"});
                    },
                    {intsAttr("axes", {2})}};
    f["Unsqueeze"] = {[](AttributeProbe &p, int64_t) {
                        p.input("x", {2, 3});
                        return node("Unsqueeze", {"x"}, {"y"},
                                    {intsAttr("axes", {0})});
                      },
                      {intsAttr("axes", {1})}};
    f["TopK"] = {[](AttributeProbe &p, int64_t opset) {
                   p.input("x", {2, 5});
                   // k became an input at opset 10. Both k values used, 2 and 3, stay within the
                   // last dimension of 5.
                   if (opset >= 10) {
                     p.ints("k", {2});
                     return node("TopK", {"x", "k"}, {"v", "i"});
                   }
                   return node("TopK", {"x"}, {"v", "i"}, {intAttr("k", 2)});
                 },
                 {intAttr("k", 3)}};
    f["Transpose"] = {[](AttributeProbe &p, int64_t) {
                        p.input("x", {2, 3, 4});
                        return node("Transpose", {"x"}, {"y"});
                      },
                      {intsAttr("perm", {0, 2, 1})}};
    f["Upsample"] = {
        [](AttributeProbe &p, int64_t opset) {
          p.input("x", {1, 1, 2, 2});
          // The scales have three forms: two separate attributes up to opset 6, one list attribute
          // at 7 and 8, and an input from 9.
          if (opset <= 6) {
            return node("Upsample", {"x"}, {"y"},
                        {floatAttr("height_scale", 2.0f),
                         floatAttr("width_scale", 2.0f)});
          }
          if (opset <= 8) {
            return node("Upsample", {"x"}, {"y"},
                        {floatsAttr("scales", {1, 1, 2, 2})});
          }
          p.constant<float>("scales", ElemKind::FloatTy, {4}, {1, 1, 2, 2});
          return node("Upsample", {"x", "scales"}, {"y"});
        },
        {floatsAttr("scales", {1, 1, 2, 3})}};
    return f;
  }();
  return fixtures;
}

/// The attribute of \p row set to the row's value, or the fixture's.
onnx::AttributeProto rowValue(const AttributeRow &row,
                              const OperatorFixture &fixture) {
  // The fixture is asked first, so its value wins even if the row has a usable text of its own.
  for (const onnx::AttributeProto &a : fixture.values) {
    if (a.name() == row.attr) {
      return a;
    }
  }
  const std::string type = row.type, text = row.value;
  // Reached when the fixture has no value of that name. A text of "fixture" is then a hole in
  // operatorFixtures, reported here with the operator and attribute to add.
  EXPECT_NE(text, "fixture")
      << "the fixture of " << row.op << " gives no value of " << row.attr;
  // The parts point into text, so text has to outlive them. "0,1,1" gives three parts, which are
  // copied to strings before they are parsed.
  llvm::SmallVector<llvm::StringRef, 4> parts;
  llvm::StringRef(text).split(parts, ',');
  onnx::AttributeProto a;
  a.set_name(row.attr);
  // Fills the field that matches the type and sets the type too, because a loader may check it.
  // Tensors and graphs have no branch here and are expected from the fixtures.
  if (type == "INT") {
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(std::stoll(text));
  } else if (type == "FLOAT") {
    a.set_type(onnx::AttributeProto::FLOAT);
    a.set_f(std::stof(text));
  } else if (type == "STRING") {
    a.set_type(onnx::AttributeProto::STRING);
    a.set_s(text);
  } else if (type == "INTS") {
    a.set_type(onnx::AttributeProto::INTS);
    for (llvm::StringRef v : parts) {
      a.add_ints(std::stoll(v.str()));
    }
  } else if (type == "FLOATS") {
    a.set_type(onnx::AttributeProto::FLOATS);
    for (llvm::StringRef v : parts) {
      a.add_floats(std::stof(v.str()));
    }
  } else if (type == "STRINGS") {
    a.set_type(onnx::AttributeProto::STRINGS);
    for (llvm::StringRef v : parts) {
      a.add_strings(v.str());
    }
  }
  return a;
}

TEST(ONNXAttributeTableTest, CoversEveryOperatorTheImporterLoads) {
  // Compares the sets in both directions: an operator the importer loads but the table lacks
  // fails, and so does one the table lists but the importer does not load.
  const std::vector<std::string> loaded = ONNXModelLoader::operatorTypes();
  EXPECT_EQ(tableOperators(),
            std::set<std::string>(loaded.begin(), loaded.end()))
      << "rerun tests/models/make_attribute_table.py";
}

// Checks the fixtures before any attribute is varied. If this test fails for an operator, failures
// of its rows in EveryAttributeIsReadOrRefused may come from the fixture and not from the
// attribute.
TEST(ONNXAttributeTableTest, EveryFixtureLoadsAsItIs) {
  // At every opset a row loads it.
  std::set<std::pair<std::string, int64_t>> uses;
  for (const AttributeRow &row : attributeRows) {
    // Rows with the OPERATOR status are skipped because the operator cannot load at that opset.
    // The set merges rows that share an operator and an opset, so each pair is loaded once.
    if (row.status != Status::OPERATOR) {
      uses.insert({row.op, row.last});
    }
  }
  for (const auto &entry : operatorFixtures()) {
    for (const auto &use : uses) {
      if (use.first != entry.first) {
        continue;
      }
      const int64_t opset = use.second;
      SCOPED_TRACE(entry.first + " at opset " + std::to_string(opset));
      // A new probe for each use, as the fixtures register the same names, such as "x", again and
      // again.
      AttributeProbe probe(opset);
      onnx::NodeProto op = entry.second.build(probe, opset);
      std::set<std::string> read;
      EXPECT_EQ(probe.load(op, read).message, "success");
      EXPECT_TRUE(probe.verifies());
    }
  }
}

/// The code of the refusal of attribute \p attr of \p op: the refusals of
/// the recurrent operators' activation parameters and clip, of
/// ConvTranspose's output padding, of Resize's exclusion and extrapolation,
/// of Upsample's mode and of a TopK axis other than the last carry none.
ErrorCode refusalCodeOf(llvm::StringRef op, llvm::StringRef attr) {
  // These operators are listed by hand. When a loader's refusal gains a code, its entry must go
  // from this list, or the REFUSED rows expect UNKNOWN and fail.
  const bool recurrent = op == "RNN" || op == "GRU" || op == "LSTM";
  const bool uncoded =
      (recurrent && (attr == "activation_alpha" || attr == "activation_beta" ||
                     attr == "clip")) ||
      (op == "ConvTranspose" && attr == "output_padding") ||
      (op == "Resize" &&
       (attr == "exclude_outside" || attr == "extrapolation_value")) ||
      (op == "Upsample" && attr == "mode") || (op == "TopK" && attr == "axis");
  return uncoded ? ErrorCode::UNKNOWN
                 : ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE;
}

/// How the refusal of \p attr of \p op names it: by its name, but for
/// Resize's two, which the message words apart.
std::string attributeWordingOf(llvm::StringRef op, llvm::StringRef attr) {
  if (op == "Resize" && attr == "exclude_outside") {
    return "exclude outside";
  }
  if (op == "Resize" && attr == "extrapolation_value") {
    return "extrapolation value";
  }
  return attr.str();
}

// Takes each row through the same path: build the fixture's node at the row's last opset, swap in
// the row's value, load, and judge the outcome by the status. A newly added row is thereby tested
// without new code, as long as its operator has a fixture.
TEST(ONNXAttributeTableTest, EveryAttributeIsReadOrRefused) {
  const auto &fixtures = operatorFixtures();
  for (const AttributeRow &row : attributeRows) {
    SCOPED_TRACE(std::string(row.op) + " '" + row.attr + "' at opset " +
                 std::to_string(row.last));
    auto it = fixtures.find(row.op);
    // Must stop the test, since the iterator is dereferenced on the lines that follow.
    ASSERT_NE(it, fixtures.end()) << "no fixture of " << row.op;
    AttributeProbe probe(row.last);
    onnx::NodeProto op = it->second.build(probe, row.last);
    const onnx::AttributeProto value = rowValue(row, it->second);
    // The row's value replaces the fixture's own.
    for (int i = 0; i < op.attribute_size(); ++i) {
      // A node must not carry two attributes of one name, so the fixture's is removed before the
      // row's is added. The loop ends at once because the deletion shifts the later indices.
      // Attributes with other names stay.
      if (op.attribute(i).name() == row.attr) {
        op.mutable_attribute()->DeleteSubrange(i, 1);
        break;
      }
    }
    *op.add_attribute() = value;
    std::set<std::string> read;
    Outcome o = probe.load(op, read);
    switch (row.status) {
    case Status::HANDLED:
      EXPECT_EQ(o.message, "success");
      // Success alone is not enough: a loader that ignores the attribute also succeeds and would
      // silently compute something else. The lookup has to be on record as well.
      EXPECT_TRUE(read.count(row.attr)) << "no loader read it";
      EXPECT_TRUE(probe.verifies());
      break;
    case Status::REFUSED:
      // The code alone does not identify the attribute, so the message must also contain its
      // wording.
      EXPECT_EQ(o.code, refusalCodeOf(row.op, row.attr)) << o.message;
      EXPECT_NE(o.message.find(attributeWordingOf(row.op, row.attr)),
                std::string::npos)
          << o.message;
      break;
    case Status::OPERATOR:
      // The operator is refused at this opset by its version check, whose
      // refusal carries no code.
      EXPECT_NE(o.message.find("is supported for opset_version"),
                std::string::npos)
          << o.message;
      EXPECT_EQ(o.code, ErrorCode::UNKNOWN) << o.message;
      break;
    }
  }
}

} // namespace
