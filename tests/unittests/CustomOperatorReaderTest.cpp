// The reader of the custom-operator encoding: malformed operators give an
// error that names the node, and the members read back as the writer wrote
// them, whole 64-bit values and empty lists included.

#include "ONNXWriterTestSupport.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;
using namespace tarq::writer_test;

namespace {

// Returns the first match in graph order, or null when there is none. The pointer leads into the
// model itself, so whatever is changed through it is part of what the test serializes afterwards.
onnx::NodeProto *nodeOfType(onnx::ModelProto &m, const std::string &opType) {
  for (auto &n : *m.mutable_graph()->mutable_node()) {
    if (n.op_type() == opType) {
      return &n;
    }
  }
  return nullptr;
}

// The result points into the node. The mutations dereference it unchecked, so an attribute name
// used with it has to be one the writer emits for that operator kind.
onnx::AttributeProto *attr(onnx::NodeProto *node, const std::string &name) {
  for (auto &a : *node->mutable_attribute()) {
    if (a.name() == name) {
      return &a;
    }
  }
  return nullptr;
}

// Takes out the whole attribute, name included, unlike clearing its value. A name that is not
// there leaves the node unchanged without any sign of it.
void removeAttr(onnx::NodeProto *node, const std::string &name) {
  auto *attrs = node->mutable_attribute();
  for (int i = 0; i < attrs->size(); ++i) {
    if (attrs->Get(i).name() == name) {
      // Deleting shifts the later attributes down and shortens the list the loop runs over, so the
      // function returns right after the first match.
      attrs->DeleteSubrange(i, 1);
      return;
    }
  }
}

/// Kinds to read, each in a function "f" whose input placeholders are "x"
/// and "y".
using Builder = std::function<void(Module &, Function &)>;

// A 2x2 kernel with stride 1 and no padding turns 4x4 into (4 - 2) / 1 + 1 = 3 per side, and the
// three filters give three channels, hence the result {1, 3, 3, 3}. The operator has three inputs,
// which the case that drops one relies on.
const Builder conv = [](Module &M, Function &F) {
  auto *c = F.createConv("conv", M.createPlaceholder(ElemKind::FloatTy,
                                                     {1, 4, 4, 2}, "x", false),
                         M.createPlaceholder(ElemKind::FloatTy, {3, 2, 2, 2},
                                             "w", false),
                         M.createPlaceholder(ElemKind::FloatTy, {3}, "b",
                                             false),
                         M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 3}), {2, 2},
                         {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
  F.createSave("out", c);
};
// The scale 0.5 and the offset 1 belong to the result type, not to the node, so the cases that use
// this builder damage them through the attributes of result 0.
const Builder quantize = [](Module &M, Function &F) {
  F.createSave("out",
               F.createQuantize("quant",
                                M.createPlaceholder(ElemKind::FloatTy, {4},
                                                    "x", false),
                                M.uniqueType(ElemKind::Int8QTy, {4}, 0.5f, 1)));
};
// Two lengths give two result rows, each as wide as the three columns of the data. The mode and
// the average length 2.0 are a text member and a float member, one of each for the cases to
// damage.
const Builder sls = [](Module &M, Function &F) {
  F.createSave("out", F.addNode(new SparseLengthsSumNode(
                          "sls", M.uniqueType(ElemKind::FloatTy, {2, 3}),
                          M.createPlaceholder(ElemKind::FloatTy, {5, 3}, "x",
                                              false),
                          M.createPlaceholder(ElemKind::Int64ITy, {4}, "i",
                                              false),
                          M.createPlaceholder(ElemKind::Int32ITy, {2}, "l",
                                              false),
                          LengthsMode::AllOne, 2.0f)));
};
// One input and one result of one dimension: the smallest operator, used where a case concerns the
// result type, the inputs and outputs or the op type rather than a member.
const Builder relu = [](Module &M, Function &F) {
  F.createSave("out", F.createRelu("relu", M.createPlaceholder(
                                               ElemKind::FloatTy, {4}, "x",
                                               false)));
};
// The operands have different sizes, 2 and 3, which is allowed because they are joined along
// dimension 0. They are written as a list attribute, "Inputs", where entry 1 stands for "y".
const Builder concat = [](Module &M, Function &F) {
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2}, "x", false);
  auto *y = M.createPlaceholder(ElemKind::FloatTy, {3}, "y", false);
  F.createSave("out", F.createConcat("cat", {x, y}, 0));
};

// A reshape of three dimensions read by two identity transposes, which
// code sinking bypasses. Transposes take their input in the layout its
// producer names, so a layout named on the reshape or the first transpose
// reaches no reader that checks it: the function verifies whatever the
// layout's rank.
const Builder reshapeAndTransposes = [](Module &M, Function &F) {
  // The element count is kept: 2 * 3 * 4 and 4 * 3 * 2 are both 24.
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3, 4}, "x", false);
  auto *r = F.createReshape("reshape", x, {4, 3, 2});
  // This transpose feeds "back", so it comes first in a graph sorted by dependency, and a search
  // for the first transpose finds this one.
  auto *t = F.createTranspose("transpose", r, {0, 1, 2});
  F.createSave("out", F.createTranspose("back", t, {0, 1, 2}));
};

// One way to break an operator: the function to write, the node to pick out of the written model,
// the change made to that node and the error the reader has to give.
struct Malformed {
  const char *why;
  // Points to one of the builders above, so several rows share one function and differ only in
  // their mutation.
  const Builder *build;
  const char *opType;
  // Runs on the parsed model, after writing and before reading. It may change the op type as well,
  // so the node cannot be looked up by its type again afterwards.
  std::function<void(onnx::NodeProto *)> mutate;
  /// A text the error holds besides the node's name.
  const char *message;
};

// Each row damages one thing in an operator that is otherwise as the writer wrote it, so the
// expected message can be tied to that change.
const Malformed malformed[] = {
    {"a member attribute is missing", &conv, "Tarq_Convolution",
     [](onnx::NodeProto *n) { removeAttr(n, "Group"); },
     "No such attribute \"Group\""},
    {"an integer member given as a float", &conv, "Tarq_Convolution",
     [](onnx::NodeProto *n) {
       // Only the value moves from the integer field to the float field; the attribute keeps its
       // name and the type it was written with.
       attr(n, "Group")->clear_i();
       attr(n, "Group")->set_f(1.0f);
     },
     "Node has no Int value"},
    {"a float member given as an integer", &sls, "Tarq_SparseLengthsSum",
     [](onnx::NodeProto *n) {
       // The mirror image of the case before: 2 would be a fine average length, but it sits in the
       // integer field.
       attr(n, "AvgLength")->clear_f();
       attr(n, "AvgLength")->set_i(2);
     },
     "Node has no float value"},
    {"a layout of another spelling", &conv, "Tarq_Convolution",
     [](onnx::NodeProto *n) { attr(n, "Layout")->set_s("nhwc"); },
     "Invalid ConvolutionLayout"},
    {"an unknown activation", &conv, "Tarq_Convolution",
     [](onnx::NodeProto *n) { attr(n, "FusedActivation")->set_s("Relu"); },
     "Invalid FusedActivation"},
    {"an enumeration without its text", &sls, "Tarq_SparseLengthsSum",
     [](onnx::NodeProto *n) {
       // An enumeration is written as text. A number in its place has to be refused, not taken as
       // the position of an enumerator.
       attr(n, "LengthsMode")->clear_s();
       attr(n, "LengthsMode")->set_i(1);
     },
     "Node has no str value"},
    {"a lengths mode of another spelling", &sls, "Tarq_SparseLengthsSum",
     [](onnx::NodeProto *n) { attr(n, "LengthsMode")->set_s("allone"); },
     "Invalid LengthsMode"},
    {"an unknown element kind", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) { attr(n, "o0_elemKind")->set_s("float32"); },
     "Invalid element kind \"float32\""},
    {"a result type without a shape", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) { removeAttr(n, "o0_shape"); },
     "No such attribute \"o0_shape\""},
    {"a rank above six", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) {
       // The shape {4} is written as one entry, and six more make seven, one above the limit.
       for (int i = 0; i < 6; ++i) {
         attr(n, "o0_shape")->add_ints(1);
       }
     },
     "a type has at most 6 dimensions"},
    {"a negative dimension", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) { attr(n, "o0_shape")->set_ints(0, -4); },
     "outside [0, 4294967295]"},
    {"strides of the wrong length", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) {
       // The attribute is built from nothing, so its name and type are set here too. It carries
       // two strides for a shape of one dimension.
       auto *s = n->add_attribute();
       s->set_name("o0_strides");
       s->set_type(onnx::AttributeProto::INTS);
       s->add_ints(1);
       s->add_ints(1);
     },
     "stride"},
    {"a scale of zero", &quantize, "Tarq_Quantize",
     [](onnx::NodeProto *n) { attr(n, "o0_qScale")->set_f(0.0f); },
     "is not a finite positive number"},
    {"a scale that is not a number", &quantize, "Tarq_Quantize",
     [](onnx::NodeProto *n) {
       // NaN compares false with everything, so a check for scale <= 0 alone would let it pass.
       // That makes it a case of its own beside zero.
       attr(n, "o0_qScale")->set_f(std::numeric_limits<float>::quiet_NaN());
     },
     "is not a finite positive number"},
    {"an infinite scale", &quantize, "Tarq_Quantize",
     [](onnx::NodeProto *n) {
       // Infinity is greater than zero, so it takes a check for finiteness to refuse it, not only
       // one for the sign.
       attr(n, "o0_qScale")->set_f(std::numeric_limits<float>::infinity());
     },
     "is not a finite positive number"},
    {"a quantized type without its offset", &quantize, "Tarq_Quantize",
     [](onnx::NodeProto *n) { removeAttr(n, "o0_qOffset"); },
     "No such attribute \"o0_qOffset\""},
    {"an offset beyond 32 bits", &quantize, "Tarq_Quantize",
     [](onnx::NodeProto *n) { attr(n, "o0_qOffset")->set_i(1ll << 40); },
     "does not fit 32 bits"},
    {"an input too few", &conv, "Tarq_Convolution",
     [](onnx::NodeProto *n) { n->mutable_input()->RemoveLast(); },
     "The operator has 2 inputs; its kind takes 3"},
    {"an output too many", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) { n->add_output("extra"); },
     "The operator has 2 outputs; its kind has 1 results"},
    {"an input no node produces", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) { n->set_input(0, "nowhere"); },
     "No node under name nowhere"},
    {"a list naming a value no node produces", &concat, "Tarq_Concat",
     [](onnx::NodeProto *n) { attr(n, "Inputs")->set_strings(1, "nowhere"); },
     "No node under name nowhere"},
    {"a predicate no node produces", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) {
       // The builder sets no predicate, so the attribute is added whole. Its text names a value,
       // just as an input does, and has to resolve in the same way.
       auto *p = n->add_attribute();
       p->set_name("Predicate");
       p->set_type(onnx::AttributeProto::STRING);
       p->set_s("nowhere");
     },
     "No node under name nowhere"},
    // The layout rules read one description per dimension of the result;
    // a reshape layout of one dimension on three once made code sinking
    // leave a transpose reading its own result.
    {"a reshape layout of one dimension on three", &reshapeAndTransposes,
     "Tarq_Reshape",
     [](onnx::NodeProto *n) { attr(n, "Layout")->set_s("N"); },
     "The layout \"N\" describes 1 dimensions; the result has 3"},
    {"a transpose layout of four dimensions on three", &reshapeAndTransposes,
     "Tarq_Transpose",
     [](onnx::NodeProto *n) { attr(n, "Layout")->set_s("NHWC"); },
     "The layout \"NHWC\" describes 4 dimensions; the result has 3"},
    {"a kind the system does not have", &relu, "Tarq_Relu",
     [](onnx::NodeProto *n) { n->set_op_type("Tarq_Rellu"); },
     "Failed to load operator Tarq_Rellu ."},
};

// Holds no state of its own; it only carries the table row to the test body.
class MalformedCustomOperator : public ::testing::TestWithParam<Malformed> {};

// Writes a valid function, damages one node in the parsed model, serializes it again and loads it.
// The load has to fail, and its text has to hold both the row's message and the name of the node.
TEST_P(MalformedCustomOperator, IsAnErrorNamingTheNode) {
  const Malformed &c = GetParam();
  Module M;
  Function *F = M.createFunction("f");
  (*c.build)(M, *F);
  auto bytes = writeCustom(*F);
  // A failure up to this point concerns the builder or the writer; the damage has not been done
  // yet.
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  onnx::ModelProto model = parseModel(*bytes);
  onnx::NodeProto *node = nodeOfType(model, c.opType);
  ASSERT_NE(node, nullptr);
  // Copied before the mutation, so that the comparison at the end uses the name the node was
  // written with, whatever the mutation does to it.
  const std::string nodeName = node->name();
  c.mutate(node);
  std::string changed;
  ASSERT_TRUE(model.SerializeToString(&changed));
  auto loaded = loadFromString(changed);
  ASSERT_FALSE(bool(loaded));
  const std::string text = errorText(loaded.takeError());
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  EXPECT_NE(text.find(nodeName), std::string::npos) << text;
}

// GoogleTest numbers these tests by their place in the table, so a row put in the middle changes
// the test names of the rows after it.
INSTANTIATE_TEST_SUITE_P(Table, MalformedCustomOperator,
                         ::testing::ValuesIn(malformed));

// The flag starts as true and the divisor as 5, so a flag of 0 or another divisor read back can
// come only from the changed attribute.
const Builder modulo = [](Module &M, Function &F) {
  auto *x = M.createPlaceholder(ElemKind::Int64ITy, {4}, "x", false);
  F.createSave("out", F.createModulo("mod", x, 5, true));
};
// The padding index starts as 2 and both flags as false, so a padding index of -1 or a Scale of 1
// read back comes from the changed attribute, not from the builder.
const Builder embedding = [](Module &M, Function &F) {
  F.createSave("out", F.addNode(new EmbeddingNode(
                          "emb", M.uniqueType(ElemKind::FloatTy, {2, 3}),
                          M.createPlaceholder(ElemKind::FloatTy, {5, 3}, "w",
                                              false),
                          M.createPlaceholder(ElemKind::Int64ITy, {2}, "i",
                                              false),
                          2, false, false)));
};

/// How members read back, by member type.
TEST(CustomOperatorMembers, ReadBackAsWritten) {
  // The op type finds the node in the written model and the node name finds it again in the loaded
  // function. The value replaces the attribute's integer in between.
  struct Case {
    const char *why;
    const Builder *build;
    const char *opType;
    const char *node;
    const char *attribute;
    // The values are picked to show a cut to 32 bits. 4294967299 is 2^32 + 3 and would come back
    // as 3; 4294967296 is 2^32, whose low 32 bits are 0, so it reads as false; 4294967297 has 1
    // there, so it reads as true.
    int64_t value;
    const char *expected;
  } cases[] = {
      {"a 64-bit member is read whole", &modulo, "Tarq_Modulo", "mod",
       "Divisor", 4294967299ll, "Divisor : 4294967299"},
      {"a negative 64-bit member stays negative", &embedding, "Tarq_Embedding",
       "emb", "PadIdx", -1, "PadIdx : -1"},
      {"a bool is its low 32 bits", &modulo, "Tarq_Modulo", "mod",
       "SignFollowDivisor", 4294967296ll, "SignFollowDivisor : 0"},
      {"a bool of 2 to the 32nd plus 1 is true", &embedding, "Tarq_Embedding",
       "emb", "Scale", 4294967297ll, "Scale : 1"},
  };
  // A failed ASSERT leaves the whole test body, so the cases after it do not run; the trace tells
  // which case it was.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    (*c.build)(M, *F);
    auto bytes = writeCustom(*F);
    ASSERT_TRUE(bool(bytes));
    onnx::ModelProto model = parseModel(*bytes);
    onnx::NodeProto *node = nodeOfType(model, c.opType);
    ASSERT_NE(node, nullptr);
    attr(node, c.attribute)->set_i(c.value);
    std::string changed;
    ASSERT_TRUE(model.SerializeToString(&changed));
    auto loaded = loadFromString(changed);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    Node *N = loaded->F->getNodeByName(c.node);
    ASSERT_NE(N, nullptr);
    // The member is checked through the node's printed description, so the expected text depends
    // on the "name : value" form of that output.
    EXPECT_NE(N->getDebugDesc().find(c.expected), std::string::npos)
        << N->getDebugDesc();
  }
}

// The counterpart of the two layout rows in the table of malformed operators: here the layout fits
// and the load has to succeed. In "H[a=8]WC" the bracketed part belongs to H and is no dimension
// of its own, so the text describes three dimensions, as the result has.
TEST(CustomOperatorMembers, LayoutsOfTheResultsRankOrOfAnyRankLoad) {
  struct Case {
    const char *opType;
    const char *node;
    const char *layout;
  } cases[] = {
      {"Tarq_Reshape", "reshape", "*"},
      {"Tarq_Reshape", "reshape", "**"},
      {"Tarq_Reshape", "reshape", "N*C"},
      {"Tarq_Transpose", "transpose", "***"},
      {"Tarq_Transpose", "transpose", "H[a=8]WC"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    Module M;
    Function *F = M.createFunction("f");
    reshapeAndTransposes(M, *F);
    auto bytes = writeCustom(*F);
    ASSERT_TRUE(bool(bytes));
    onnx::ModelProto model = parseModel(*bytes);
    // The lookup is not checked for null, because the builder makes both a reshape and a
    // transpose.
    attr(nodeOfType(model, c.opType), "Layout")->set_s(c.layout);
    std::string changed;
    ASSERT_TRUE(model.SerializeToString(&changed));
    auto loaded = loadFromString(changed);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    // Shows that the node survived loading under its name; whether the layout text was kept is not
    // compared.
    EXPECT_NE(loaded->F->getNodeByName(c.node), nullptr);
  }
}

TEST(CustomOperatorMembers, EmptyListsAreLists) {
  // A list of values without entries is read as one: the graph's own
  // verification decides about it, not the reader.
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2}, "x", false);
  auto *y = M.createPlaceholder(ElemKind::FloatTy, {2}, "y", false);
  // A valid concatenation of 2 + 2 elements, so the empty list made below is the only thing wrong
  // with the model.
  F->createSave("out", F->createConcat("cat", {x, y}, 0));
  auto bytes = writeCustom(*F);
  ASSERT_TRUE(bool(bytes));
  onnx::ModelProto model = parseModel(*bytes);
  onnx::NodeProto *node = nodeOfType(model, "Tarq_Concat");
  // Empties the list but leaves the attribute in place with its name and type, so the reader meets
  // a list of no entries and not a missing member.
  attr(node, "Inputs")->clear_strings();
  std::string changed;
  ASSERT_TRUE(model.SerializeToString(&changed));
  auto loaded = loadFromString(changed);
  ASSERT_FALSE(bool(loaded));
  const std::string text = errorText(loaded.takeError());
  // The load fails either way, so the text decides who refused the model: it must not be the
  // reader's complaint about missing values, and it must mention verification.
  EXPECT_EQ(text.find("Node has no strings values"), std::string::npos)
      << text;
  EXPECT_NE(text.find("verification"), std::string::npos) << text;
}

// The texts differ from a real op type by letter case, a trailing space, a missing last letter or
// a missing kind. "Tarq_Save" is refused as well, although every function here holds a save node.
TEST(CustomOperatorOpTypes, OnlyWholeNamesOfKindsMatch) {
  // Texts near a kind's op type are no custom operator: the model fails
  // with the unsupported-operator error, naming the text.
  for (const char *opType :
       {"Tarq_relu", "Tarq_Relu ", "Tarq_Rel", "Tarq_", "Tarq_Save"}) {
    Module M;
    Function *F = M.createFunction("f");
    relu(M, *F);
    auto bytes = writeCustom(*F);
    ASSERT_TRUE(bool(bytes));
    onnx::ModelProto model = parseModel(*bytes);
    // Only the op type changes; the inputs, outputs and attributes stay those of a valid Relu, so
    // nothing else can be the cause of the failure.
    nodeOfType(model, "Tarq_Relu")->set_op_type(opType);
    std::string changed;
    ASSERT_TRUE(model.SerializeToString(&changed));
    auto loaded = loadFromString(changed);
    ASSERT_FALSE(bool(loaded));
    EXPECT_NE(errorText(loaded.takeError())
                  .find(std::string("Failed to load operator ") + opType),
              std::string::npos)
        << opType;
  }
}

TEST(CustomOperatorNames, NamelessOperatorsAndRepeatedNames) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  // The second Relu reads the value "r" of the first. Nodes are linked by the names of values, not
  // of nodes, so renaming the nodes below leaves the link whole.
  Node *a = F->createRelu("r", x);
  F->createSave("out", F->createRelu("r2", a));
  auto bytes = writeCustom(*F);
  ASSERT_TRUE(bool(bytes));
  onnx::ModelProto model = parseModel(*bytes);
  // The first Relu loses its name; the second takes it.
  auto *nodes = model.mutable_graph()->mutable_node();
  for (auto &n : *nodes) {
    if (n.name() == "r") {
      n.clear_name();
    } else if (n.name() == "r2") {
      // This is exactly the name the reader makes up for the nameless node, its op type, an
      // underscore and its output "r", so the two names collide.
      n.set_name("Tarq_Relu_r");
    }
  }
  std::string changed;
  ASSERT_TRUE(model.SerializeToString(&changed));
  auto loaded = loadFromString(changed);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  // A nameless node is named after its type and first output, and the next
  // node of that name gets a suffix.
  EXPECT_NE(loaded->F->getNodeByName("Tarq_Relu_r"), nullptr);
  // Both names have to exist, which shows that neither Relu was lost or merged into the other when
  // their names met.
  EXPECT_NE(loaded->F->getNodeByName("Tarq_Relu_r__1"), nullptr);
}

TEST(SystemOperatorsReadBack, ModuloAndChannelShuffleRoundTrip) {
  // The writer's standard-operator mode writes the system's own kinds that
  // ONNX lacks under their names in the custom domain; the reader takes
  // them back, node for node, and they compute the same.
  struct Case {
    // The op type to look for in the written model, without the prefix that the custom mode uses;
    // it also labels the case in a failure.
    const char *kind;
    std::function<void(Module &, Function &)> build;
  } cases[] = {
      {"Modulo",
       [](Module &M, Function &F) {
         auto *x = M.createPlaceholder(ElemKind::Int64ITy, {2, 6}, "x", false);
         F.createSave("out", F.createModulo("mod", x, 5, true));
         // A second operator with the flag off, so that both values of the flag go through the
         // writer and the reader.
         F.createSave("out0", F.createModulo("mod0", x, 3, false));
       }},
      {"ChannelShuffle",
       [](Module &M, Function &F) {
         auto *x =
             M.createPlaceholder(ElemKind::FloatTy, {1, 6, 2, 2}, "x", false);
         // The six entries of dimension 1 divide evenly into three groups of two.
         F.createSave("out", F.createChannelShuffle("shuffle", x, 3, 1));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    Module M;
    Function *F = M.createFunction("f");
    c.build(M, *F);
    auto bytes = writeStandard(*F);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    // Without this check the test could also pass if the writer had spelled the operator out in
    // other ones, since only the result would be compared.
    ASSERT_FALSE(nodesOfType(parseModel(*bytes), c.kind).empty());
    auto loaded = loadFromString(*bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    // An empty text means that no difference was found; otherwise the text itself shows up in the
    // failure.
    EXPECT_EQ(structuralDifference(*F, *loaded->F), "");

    PlaceholderBindings a, b;
    // The loaded function lives in a module of its own with its own placeholders, so it needs its
    // own bindings. Both are filled with the same 7, as the outputs can be compared only for equal
    // inputs.
    bindInputs(M, *F, a, 7);
    bindInputs(*loaded->M, *loaded->F, b, 7);
    ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*F, a)));
    ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*loaded->F, b)));
    EXPECT_EQ(outputDifference(*F, a, *loaded->F, b), "");
  }
}

} // namespace
