// The operator loaders of the common operator loader, through the ONNX
// instance: what each operator builds, its broadcasting, and the refusal of
// malformed operators.

#include "LogCapture.h"
#include "TestHelpers.h"
#include "TestImporter.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/ADT/STLExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::importer_test;
using ErrorCode = ErrorValue::ErrorCode;

namespace {

using test::Dims;
using test::Lines;
using Attrs = std::vector<onnx::AttributeProto>;
using Names = std::vector<std::string>;

using test::describe;
using test::dimsText;

/// How the importer answers the two broadcasting hooks.
enum class Format {
  ONNX7,  // operator-set version 7 or above
  ONNX6,  // below 7: reads "broadcast"
  Caffe2, // reads "broadcast", never multidirectional
};

/// The test importer with the hooks of one format, and the loaders that the
/// importers reach from their own tables ("Transpose", "MatMul",
/// "ReduceSumSquare").
class FormatLoader : public TestLoader {
public:
  // existingModule is passed through to TestLoader. The partition test sets it to true; there a
  // marked Identity may reuse a placeholder the module already holds, where a default loader
  // refuses the name.
  FormatLoader(Function *F, Format format, bool existingModule = false)
      : TestLoader({}, {}, F, nullptr, existingModule), format_(format) {}

  // The answer for ONNX7 is given before the attributes are looked at, so a "broadcast" attribute
  // of any type goes unread there. The other two formats need the attribute to be exactly 1: a
  // value of 2 answers false, just as a missing attribute does.
  Expected<bool> getBroadcast(const AttributeMap &dict) override {
    if (format_ == Format::ONNX7) {
      return true;
    }
    if (const auto *arg = findAttribute(dict, "broadcast")) {
      int32_t value;
      // On a failed read the macro leaves getBroadcast with loadIntValue's error. A float
      // "broadcast" therefore ends the load with "Node has no Int value" instead of counting as
      // false, which the arithmetic table checks for Caffe2.
      ASSIGN_VALUE_OR_RETURN_ERR(value, loadIntValue(arg));
      return value == 1;
    }
    return false;
  }
  // Both conditions must hold: ONNX6 and Caffe2 get false for every name, and ONNX7 gets true just
  // for the names listed. The comparison is by content, since a StringRef compared with a C string
  // compares characters and not pointers. Sum is in the list, so the same two-input Sum broadcasts
  // in an ONNX7 scene and is refused for unequal shapes in a Caffe2 one.
  bool hasMultidirectionalBroadcast(const llvm::StringRef typeName) override {
    static const char *names[] = {"Add",  "Sub",  "Mul",   "Div",    "Max",
                                  "Min",  "Pow",  "Sum",   "Xor",    "Or",
                                  "Less", "Mean", "Equal", "Greater"};
    return format_ == Format::ONNX7 &&
           llvm::any_of(names, [&](const char *n) { return typeName == n; });
  }

  // Builds the attribute map, then picks the loader by the operator's type. Three names are sent
  // straight to their loaders, and everything else goes through loadOperator. The returned Error
  // must be consumed by the caller; Scene::load does that by turning it into text.
  Error load(const onnx::NodeProto &op) {
    AttributeMap dict = attributesOf(op);
    const std::string &type = op.op_type();
    if (type == "Transpose") {
      // The permutation's attribute name is an argument of the loader, so the format decides it
      // here. With Caffe2 a list given as "perm" is not found and the default order applies, as
      // one of the transpose cases shows.
      return loadTranspose(op, dict,
                           format_ == Format::Caffe2 ? "axes" : "perm");
    }
    if (type == "MatMul") {
      return loadMatMul(op, dict);
    }
    if (type == "ReduceSumSquare") {
      return loadReduceOp(type, op, dict);
    }
    return loadOperator(op);
  }

  using TestLoader::loadArithmetic;
  using TestLoader::loadLogicalOps;
  using TestLoader::loadMinMax;
  using TestLoader::loadReduceOp;
  using TestLoader::loadReshape;

  // Gives the tests write access to the loader's own map. While it is empty, an Identity marked as
  // an intermediate output just names its input; once it has an entry, the same operator goes
  // through a placeholder and a Save. The tests switch between the two behaviours by filling it.
  llvm::StringMap<Function *> &partitions() { return partitionFunctions_; }
  llvm::StringMap<Placeholder *> &crossFunctionPlaceholders() {
    return crossFunctionPlaceholders_;
  }

private:
  Format format_;
};

/// A module, its function "main" and a loader over it, with inputs made on
/// demand.
struct Scene {
  // The initializers depend on each other: F is made from M and the loader is made over F. They
  // run in the order in which the members are declared, not in the order written here.
  explicit Scene(Format format = Format::ONNX7)
      : F(M.createFunction("main")),
        L(std::make_unique<FormatLoader>(F, format)) {}

  // Replaces the loader but keeps the module and function. Registered names live in the loader, so
  // anything made through input() or constant() earlier is no longer known by name afterwards.
  // Call it before the first input, as the tests that use it do.
  void useFormat(Format format, bool existingModule = false) {
    L = std::make_unique<FormatLoader>(F, format, existingModule);
  }

  /// A placeholder registered under \p name.
  NodeValue input(const std::string &name, const Dims &dims,
                  ElemKind kind = ElemKind::FloatTy) {
    // The type is made unique in this scene's module, so the returned value belongs to this scene
    // and cannot be fed to an operator of another one. The placeholder is registered with the
    // loader as well as created, which is what lets an operator name it as an input.
    return EXIT_ON_ERR(
               L->createAndRegisterPlaceholder(name, M.uniqueType(kind, dims)))
        ->getOutput();
  }
  // Like input(), but the type also carries a scale and an offset. A stored integer q stands for
  // scale * (q - offset): with scale 0.5 and offset 3, a stored 5 means 1.0. The kind must be a
  // quantized one; int8 is the default.
  NodeValue qinput(const std::string &name, const Dims &dims, float scale,
                   int32_t offset, ElemKind kind = ElemKind::Int8QTy) {
    return EXIT_ON_ERR(L->createAndRegisterPlaceholder(
                           name, M.uniqueType(kind, dims, scale, offset)))
        ->getOutput();
  }
  /// A constant of \p values registered under \p name.
  template <typename T>
  Constant *constant(const std::string &name, ElemKind kind,
                     const std::vector<T> &values, Dims dims = {}) {
    // Empty dims mean a vector as long as the values, so {-1, 0, -4} gives shape [3]. A scalar
    // cannot be asked for this way, because its dims are empty too. When dims are given, their
    // product must match the number of values.
    if (dims.empty()) {
      dims = {dim_t(values.size())};
    }
    Tensor t(kind, dims);
    // T must be the C++ type that stores elements of the given kind, for example int64_t for
    // Int64ITy; the two are passed separately and have to agree at each call.
    auto H = t.getHandle<T>();
    for (size_t i = 0; i < values.size(); ++i) {
      // raw() addresses the elements by their flat position, so the values are laid down in
      // storage order whatever the shape. That is how {3, 8} fills a tensor of dims {1, 2} in the
      // Reshape test.
      H.raw(i) = values[i];
    }
    // The tensor is moved into the loader here, so neither it nor the handle over it may be used
    // after this line. The constant is then read back by name.
    EXPECT_FALSE(ERR_TO_BOOL(L->createAndRegisterConstant(name, std::move(t))));
    return L->getConstantByNameOrNull(name);
  }
  /// Result 1 (the "index64" indices) of a TopK over a new float input.
  NodeValue secondResult(const std::string &name) {
    // Each call adds a float input "<name>_in" and a TopK whose results are registered as
    // "<name>_v" and "<name>". Loaders under test are given "<name>": one that kept the node but
    // lost the result number would silently switch to result 0, the float values.
    input(name + "_in", {4});
    EXPECT_EQ(messageOf(L->load(
                  makeOp("TestTopK", {name + "_in"}, {name + "_v", name}))),
              "success");
    // The subscript inserts a null value if the name is missing. The check above reports a failed
    // load but does not stop the helper, so in that case the caller receives this null value.
    return L->values()[name];
  }

  // Runs the operator and returns the error's text, or "success" when there is none, which lets a
  // test compare good and refused loads in the same way.
  std::string load(const onnx::NodeProto &op) { return messageOf(L->load(op)); }
  Lines structure() const {
    Lines lines;
    // Lines appear in the function's node order, so a comparison with the result fixes the order
    // in which a loader creates its nodes as well as their names, shapes and operands. Inputs and
    // constants belong to the module and do not show up as lines of their own.
    for (const Node &N : F->getNodes()) {
      lines.push_back(describe(N));
    }
    return lines;
  }
  /// "Kind [dims]" of every node, in order of creation.
  Lines kinds() const {
    Lines lines;
    for (const Node &N : F->getNodes()) {
      // A node without results, such as a Save, is listed by its kind alone, since there is no
      // result 0 whose type could be asked for.
      lines.push_back(
          std::string(N.getKindName()) +
          (N.getNumResults() ? " " + dimsText(N.getType(0)->dims()) : ""));
    }
    return lines;
  }
  /// The value registered under \p name; a null value when none is.
  NodeValue value(const std::string &name) {
    // Uses find and not the subscript: a subscript would add the name to the map, and the tests
    // that count registered values or ask whether a refused output exists would then see an entry
    // made by the question itself.
    auto it = L->values().find(name);
    return it == L->values().end() ? NodeValue() : it->second;
  }
  // A scalar and an unregistered name both come back as empty dims. The failure recorded here
  // tells them apart, so a test that expects a scalar cannot pass on a missing value.
  Dims dimsOf(const std::string &name) {
    NodeValue v = value(name);
    EXPECT_TRUE(v.getNode()) << name << " is not registered";
    return v.getNode() ? Dims(v.dims().begin(), v.dims().end()) : Dims{};
  }
  // Null for an unregistered name and also for a node of another class, so callers assert on the
  // pointer before using it. The result number is dropped; tests that care about it compare the
  // NodeValue instead.
  template <class T> T *nodeOf(const std::string &name) {
    return llvm::dyn_cast_or_null<T>(value(name).getNode());
  }

  // The order of these members matters. Each one is built from those above it, and destruction
  // runs in reverse, so the loader goes away before the module whose nodes it refers to.
  Module M;
  Function *F;
  std::unique_ptr<FormatLoader> L;
};

// gtest makes a new fixture object for each test, so each TEST_F starts with an empty module and
// an ONNX7 loader. The protected base lets test bodies call input(), load() and the rest without a
// prefix. Tests that need another format per case create their own Scene objects.
class CommonOpsTest : public ::testing::Test, protected Scene {};

//===----------------------------------------------------------------------===//
// Dispatch of the 56 common names
//===----------------------------------------------------------------------===//

/// The inputs the dispatch cases name, registered in every scene.
void addStandardInputs(Scene &s) {
  struct In {
    const char *name;
    ElemKind kind;
    Dims dims;
  };
  // The sizes differ enough for a result to show where each dimension came from. SparseLengthsSum
  // over data [10, 4], idx6 and len3 gives [3, 4]: 3 from the lengths, 4 from the rows of the
  // data, and neither the 10 nor the 6 survives. Changing a size here changes the expected shapes
  // in the dispatch table.
  const In inputs[] = {
      {"x23", ElemKind::FloatTy, {2, 3}},
      {"x3", ElemKind::FloatTy, {3}},
      {"nchw", ElemKind::FloatTy, {1, 8, 5, 5}},
      {"b21", ElemKind::BoolTy, {2, 1}},
      {"b12", ElemKind::BoolTy, {1, 2}},
      {"a234", ElemKind::FloatTy, {2, 3, 4}},
      {"m45", ElemKind::FloatTy, {4, 5}},
      {"data", ElemKind::FloatTy, {10, 4}},
      {"w6", ElemKind::FloatTy, {6}},
      {"idx6", ElemKind::Int64ITy, {6}},
      {"len3", ElemKind::Int32ITy, {3}},
      {"emb", ElemKind::FloatTy, {50, 8}},
      {"idx43", ElemKind::Int64ITy, {4, 3}},
      {"d10", ElemKind::FloatTy, {10}},
      {"ranges", ElemKind::Int32ITy, {2, 3, 2}},
      {"sidx", ElemKind::Int64ITy, {4}},
      {"vals", ElemKind::FloatTy, {4, 3}},
      {"ref", ElemKind::FloatTy, {10, 7}},
      {"mdef", ElemKind::FloatTy, {}},
      {"ohdata", ElemKind::FloatTy, {4, 3}},
      {"ohvals", ElemKind::FloatTy, {7}},
      {"g54", ElemKind::FloatTy, {5, 4}},
      {"gi3", ElemKind::Int64ITy, {3}},
      {"ndi", ElemKind::Int64ITy, {5, 2}},
  };
  for (const In &in : inputs) {
    s.input(in.name, in.dims, in.kind);
  }
}

// One row of the dispatch table. An empty kinds list means that the operator adds no node, as for
// Shape or Identity. dims needs one entry per output, because the loop indexes it by output
// number.
struct DispatchCase {
  const char *type;
  Names inputs;
  Attrs attrs;
  Names outputs;
  Lines kinds;            // "Kind [dims]" of the nodes built, in order
  std::vector<Dims> dims; // of the registered outputs, in order
};

// Each row runs in a scene of its own, so node names and counts do not depend on the rows before
// it. A row checks four things: the operator is recognised, it builds exactly the listed nodes, it
// registers exactly its outputs, and the function still verifies.
TEST(CommonOperatorDispatch, EveryCommonNameBuildsItsNodes) {
  // Shapes follow from the standard inputs. Reshape with {0, -1} on [2, 3, 4] copies the 2 and
  // infers 24 / 2 = 12. BatchMatMul of [2, 3, 4] and [4, 5] gives the matrix a leading 1, repeats
  // it twice to [2, 4, 5] and multiplies to [2, 3, 5]. GatherND with five index pairs into [2, 3,
  // 4] leaves the last dimension, so the result is [5, 4].
  const DispatchCase cases[] = {
      {"Relu", {"x23"}, {}, {"y"}, {"Relu [2, 3]"}, {{2, 3}}},
      {"Sigmoid", {"x23"}, {}, {"y"}, {"Sigmoid [2, 3]"}, {{2, 3}}},
      {"Tanh", {"x23"}, {}, {"y"}, {"Tanh [2, 3]"}, {{2, 3}}},
      {"Exp", {"x23"}, {}, {"y"}, {"Exp [2, 3]"}, {{2, 3}}},
      {"Log", {"x23"}, {}, {"y"}, {"Log [2, 3]"}, {{2, 3}}},
      {"Neg", {"x23"}, {}, {"y"}, {"Neg [2, 3]"}, {{2, 3}}},
      {"Abs", {"x23"}, {}, {"y"}, {"Abs [2, 3]"}, {{2, 3}}},
      {"Ceil", {"x23"}, {}, {"y"}, {"Ceil [2, 3]"}, {{2, 3}}},
      {"Floor", {"x23"}, {}, {"y"}, {"Floor [2, 3]"}, {{2, 3}}},
      {"Shape", {"a234"}, {}, {"y"}, {}, {{3}}},
      {"Sqrt", {"x23"}, {}, {"y"}, {"Sqrt [2, 3]"}, {{2, 3}}},
      {"Sqr", {"x23"}, {}, {"y"}, {"Splat [2, 3]", "Pow [2, 3]"}, {{2, 3}}},
      {"Reciprocal",
       {"x23"},
       {},
       {"y"},
       {"Splat [2, 3]", "Pow [2, 3]"},
       {{2, 3}}},
      {"Sum", {"x23", "x23"}, {}, {"y"}, {"Add [2, 3]"}, {{2, 3}}},
      {"LRN",
       {"nchw"},
       {intAttr("size", 3), floatAttr("alpha", 1e-4f), floatAttr("beta", 0.75f),
        floatAttr("bias", 1.0f)},
       {"y"},
       {"Transpose [1, 5, 5, 8]", "LocalResponseNormalization [1, 5, 5, 8]",
        "Transpose [1, 8, 5, 5]"},
       {{1, 8, 5, 5}}},
      {"Min",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Min [2, 3]"},
       {{2, 3}}},
      {"Max",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Max [2, 3]"},
       {{2, 3}}},
      {"Add",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Add [2, 3]"},
       {{2, 3}}},
      {"Sub",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Sub [2, 3]"},
       {{2, 3}}},
      {"Mul",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Mul [2, 3]"},
       {{2, 3}}},
      {"Div",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Div [2, 3]"},
       {{2, 3}}},
      {"Pow",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "Pow [2, 3]"},
       {{2, 3}}},
      {"Split",
       {"x23"},
       {intAttr("axis", 1)},
       {"p", "q", "r"},
       {"Slice [2, 1]", "Slice [2, 1]", "Slice [2, 1]"},
       {{2, 1}, {2, 1}, {2, 1}}},
      {"Reshape",
       {"a234"},
       {intsAttr("shape", {0, -1})},
       {"y"},
       {"Reshape [2, 12]"},
       {{2, 12}}},
      {"Flatten", {"a234"}, {}, {"y"}, {"Reshape [2, 12]"}, {{2, 12}}},
      {"Dropout", {"x23"}, {}, {"y"}, {}, {{2, 3}}},
      {"Identity", {"x23"}, {}, {"y"}, {}, {{2, 3}}},
      {"Alias", {"x23"}, {}, {"y"}, {}, {{2, 3}}},
      {"ReduceMean",
       {"a234"},
       {intsAttr("axes", {1}), intAttr("keepdims", 0)},
       {"y"},
       {"BatchedReduceMean [2, 4]"},
       {{2, 4}}},
      {"ReduceSum",
       {"a234"},
       {intsAttr("axes", {1}), intAttr("keepdims", 0)},
       {"y"},
       {"BatchedReduceAdd [2, 4]"},
       {{2, 4}}},
      {"ReduceProd",
       {"a234"},
       {intsAttr("axes", {1}), intAttr("keepdims", 0)},
       {"y"},
       {"BatchedReduceProd [2, 4]"},
       {{2, 4}}},
      {"ReduceMin",
       {"a234"},
       {intsAttr("axes", {1})},
       {"y"},
       {"BatchedReduceMin [2, 4]", "Reshape [2, 1, 4]"},
       {{2, 1, 4}}},
      {"ReduceMax",
       {"a234"},
       {intsAttr("axes", {1})},
       {"y"},
       {"BatchedReduceMax [2, 4]", "Reshape [2, 1, 4]"},
       {{2, 1, 4}}},
      {"BatchMatMul",
       {"a234", "m45"},
       {},
       {"y"},
       {"Reshape [1, 4, 5]", "Tile [2, 4, 5]", "BatchMatMul [2, 3, 5]"},
       {{2, 3, 5}}},
      {"BatchOneHot",
       {"ohdata", "len3", "ohvals"},
       {},
       {"y"},
       {"BatchOneHot [4, 7]"},
       {{4, 7}}},
      {"SparseLengthsSum",
       {"data", "idx6", "len3"},
       {},
       {"y"},
       {"SparseLengthsSum [3, 4]"},
       {{3, 4}}},
      {"SparseLengthsWeightedSum",
       {"data", "w6", "idx6", "len3"},
       {},
       {"y"},
       {"SparseLengthsWeightedSum [3, 4]"},
       {{3, 4}}},
      {"EmbeddingBag",
       {"data", "w6", "idx6", "len3"},
       {},
       {"y"},
       {"EmbeddingBag [3, 4]"},
       {{3, 4}}},
      {"Embedding",
       {"emb", "idx43"},
       {},
       {"y"},
       {"Embedding [4, 3, 8]"},
       {{4, 3, 8}}},
      {"LengthsToRanges",
       {"len3"},
       {},
       {"y"},
       {"LengthsToRanges [3, 2]"},
       {{3, 2}}},
      {"BatchBoxCox",
       {"x23", "x3", "x3"},
       {},
       {"y"},
       {"BatchBoxCox [2, 3]"},
       {{2, 3}}},
      {"DotProduct",
       {"x23", "x23"},
       {},
       {"y"},
       {"Mul [2, 3]", "BatchedReduceAdd [2]"},
       {{2}}},
      {"ReplaceNaN", {"x23"}, {}, {"y"}, {"ReplaceNaN [2, 3]"}, {{2, 3}}},
      {"LengthsSum",
       {"data", "len3"},
       {},
       {"y"},
       {"LengthsSum [3, 4]"},
       {{3, 4}}},
      {"ExpandDims",
       {"x23"},
       {intsAttr("dims", {0})},
       {"y"},
       {"Reshape [1, 2, 3]"},
       {{1, 2, 3}}},
      {"SparseToDense",
       {"sidx", "vals", "ref"},
       {},
       {"y"},
       {"Reshape [4, 1]", "Splat [10, 3]", "ScatterData [10, 3]"},
       {{10, 3}}},
      {"SparseToDenseMask",
       {"idx6", "w6", "mdef"},
       {intsAttr("mask", {1, 5})},
       {"y"},
       {"SparseToDenseMask [2]"},
       {{2}}},
      {"Gather", {"g54", "gi3"}, {}, {"y"}, {"Gather [3, 4]"}, {{3, 4}}},
      {"BatchGather", {"g54", "gi3"}, {}, {"y"}, {"Gather [5, 3]"}, {{5, 3}}},
      {"GatherND", {"a234", "ndi"}, {}, {"y"}, {"GatherND [5, 4]"}, {{5, 4}}},
      {"GatherRanges",
       {"d10", "ranges"},
       {intAttr("maxOutputSize", 8)},
       {"out", "lengths"},
       {"GatherRanges [8]"},
       {{8}, {2}}},
      {"Less",
       {"x23", "x3"},
       {},
       {"y"},
       {"Broadcast [2, 3]", "CmpLT [2, 3]"},
       {{2, 3}}},
      {"And",
       {"b21", "b12"},
       {},
       {"y"},
       {"Broadcast [2, 2]", "Broadcast [2, 2]", "And [2, 2]"},
       {{2, 2}}},
      {"Or",
       {"b21", "b12"},
       {},
       {"y"},
       {"Broadcast [2, 2]", "Broadcast [2, 2]", "Or [2, 2]"},
       {{2, 2}}},
      {"Xor",
       {"b21", "b12"},
       {},
       {"y"},
       {"Broadcast [2, 2]", "Broadcast [2, 2]", "Xor [2, 2]"},
       {{2, 2}}},
      {"Not", {"b21"}, {}, {"y"}, {"Not [2, 1]"}, {{2, 1}}},
  };
  // Ties the table to the number of common names. A row added or removed has to change this
  // number, and the table in MissingInputsAreErrors carries the same count.
  EXPECT_EQ(std::size(cases), 56u);
  for (const DispatchCase &c : cases) {
    SCOPED_TRACE(c.type);
    Scene s;
    addStandardInputs(s);
    // Taken after the standard inputs are registered, so the later comparison counts just what the
    // operator added. An extra registered name fails the test as surely as a missing one.
    const size_t registeredBefore = s.L->values().size();
    auto op = makeOp(c.type, c.inputs, c.outputs, "op", c.attrs);
    auto dict = TestLoader::attributesOf(op);
    // The answer has two layers: an error if a loader failed, otherwise a flag that says whether
    // the name was recognised. The error layer must be tested first, because the flag exists only
    // when there is no error.
    auto handled = s.L->tryLoadCommonOperator(c.type, op, dict);
    ASSERT_TRUE(bool(handled)) << messageOf(handled.takeError());
    EXPECT_TRUE(*handled);
    EXPECT_EQ(s.kinds(), c.kinds);
    ASSERT_EQ(s.L->values().size(), registeredBefore + c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      // Output i is compared with c.dims[i], so the dims in a row must be listed in the same order
      // as its output names. GatherRanges shows it: [8] belongs to "out" and [2] to "lengths".
      EXPECT_EQ(s.dimsOf(c.outputs[i]), c.dims[i]) << c.outputs[i];
    }
    EXPECT_TRUE(s.F->verify());
  }
}

TEST_F(CommonOpsTest, LoaderErrorsCarryTheDispatchEntry) {
  input("x", {2, 3});
  auto op = makeOp("Reshape", {"x"}, {"y"}, "r");
  auto dict = TestLoader::attributesOf(op);
  // The same broken operator, a Reshape without any shape, is run through its loader and then
  // through the dispatch. The first attempt must leave nothing behind that changes the second,
  // which holds because it is refused before a node or name is made.
  Outcome direct = outcomeOf(L->loadReshape(op, dict));
  Outcome dispatched = outcomeOf(L->tryLoadCommonOperator("Reshape", op, dict));
  EXPECT_EQ(dispatched.message,
            " [Operator-'r'] : Reshape: Missing output shape information for "
            "the Reshape operator. ");
  EXPECT_EQ(dispatched.message, direct.message);
  // The dispatch must add one entry to the error's stack and leave the message alone. Returning
  // the loader's error without passing it through the dispatch's own check would keep the depth
  // equal and lose the place where the error went through.
  EXPECT_EQ(dispatched.stackDepth, direct.stackDepth + 1);
}

/// Every loader refuses an operator that lacks inputs it reads, before it
/// builds or registers anything.
TEST(CommonOperatorDispatch, MissingInputsAreErrors) {
  // Each text pairs the number of inputs given with the index of the first one that is absent, and
  // the two are equal because inputs are counted from 0. An operator with two inputs that reads a
  // third reports "has 2 inputs; input 2 is missing".
  const std::string missing0 =
      " [Operator-'op'] : The operator has 0 inputs; input 0 is missing. ";
  const std::string missing1 =
      " [Operator-'op'] : The operator has 1 inputs; input 1 is missing. ";
  const std::string missing2 =
      " [Operator-'op'] : The operator has 2 inputs; input 2 is missing. ";
  const std::string missing3 =
      " [Operator-'op'] : The operator has 3 inputs; input 3 is missing. ";
  struct Case {
    const char *type;
    Names inputs;
    std::string message;
  };
  // Most rows expect the common text for an absent input. Sum, SparseToDense and SparseToDenseMask
  // check their input count themselves and word the refusal in their own way. The one input "x" is
  // a plain float vector that would not suit many of these operators, so the table also requires
  // the count to be judged before kinds and shapes.
  const Case cases[] = {
      {"Relu", {}, missing0},
      {"Sigmoid", {}, missing0},
      {"Tanh", {}, missing0},
      {"Exp", {}, missing0},
      {"Log", {}, missing0},
      {"Neg", {}, missing0},
      {"Abs", {}, missing0},
      {"Ceil", {}, missing0},
      {"Floor", {}, missing0},
      {"Shape", {}, missing0},
      {"Sqrt", {}, missing0},
      {"Sqr", {}, missing0},
      {"Reciprocal", {}, missing0},
      {"Sum", {}, " [Operator-'op'] : Sum needs at least one input. "},
      {"LRN", {}, missing0},
      {"Min", {}, missing0},
      {"Max", {}, missing0},
      {"Add", {"x"}, missing1},
      {"Sub", {"x"}, missing1},
      {"Mul", {"x"}, missing1},
      {"Div", {"x"}, missing1},
      {"Pow", {"x"}, missing1},
      {"Split", {}, missing0},
      {"Reshape", {}, missing0},
      {"Flatten", {}, missing0},
      {"Dropout", {}, missing0},
      {"Identity", {}, missing0},
      {"Alias", {}, missing0},
      {"ReduceMean", {}, missing0},
      {"ReduceSum", {}, missing0},
      {"ReduceProd", {}, missing0},
      {"ReduceMin", {}, missing0},
      {"ReduceMax", {}, missing0},
      {"BatchMatMul", {"x"}, missing1},
      {"BatchOneHot", {"x", "x"}, missing2},
      {"SparseLengthsSum", {"x", "x"}, missing2},
      {"SparseLengthsWeightedSum", {"x", "x", "x"}, missing3},
      {"EmbeddingBag", {"x", "x", "x"}, missing3},
      {"Embedding", {"x"}, missing1},
      {"LengthsToRanges", {}, missing0},
      {"BatchBoxCox", {"x", "x"}, missing2},
      {"DotProduct", {"x"}, missing1},
      {"ReplaceNaN", {}, missing0},
      {"LengthsSum", {"x"}, missing1},
      {"ExpandDims", {}, missing0},
      {"SparseToDense",
       {"x", "x"},
       " [Operator-'op'] : SparseToDense operator must have three inputs, but "
       "found 2  "},
      {"SparseToDenseMask",
       {"x", "x"},
       " [Operator-'op'] : SparseToDenseMask operator must have 3 or 4 inputs, "
       "but found 2  "},
      {"Gather", {"x"}, missing1},
      {"BatchGather", {"x"}, missing1},
      {"GatherND", {"x"}, missing1},
      {"GatherRanges", {}, missing0},
      {"Less", {"x"}, missing1},
      {"And", {"x"}, missing1},
      {"Or", {"x"}, missing1},
      {"Xor", {"x"}, missing1},
      {"Not", {}, missing0},
  };
  EXPECT_EQ(std::size(cases), 56u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Scene s;
    s.input("x", {4});
    EXPECT_EQ(s.load(makeOp(c.type, c.inputs, {"y"}, "op")), c.message);
    EXPECT_TRUE(s.F->getNodes().empty());
    // The one registered value is "x" itself, so this shows that "y" was not registered. Together
    // with the checks on nodes and constants it means that a refused operator leaves the scene as
    // it was.
    EXPECT_EQ(s.L->values().size(), 1u);
    EXPECT_TRUE(s.M.getConstants().empty());
  }
}

/// An attribute of the wrong type is refused with the reader's words.
TEST_F(CommonOpsTest, WrongAttributeTypesGiveTheReadersMessages) {
  // These inputs have kinds and shapes that the operators below accept, so the attribute is the
  // one thing wrong in each case and the message cannot come from a check on the inputs.
  input("x", {2, 3});
  input("a", {2, 3, 4});
  input("nchw", {1, 2, 3, 3});
  input("idx", {4}, ElemKind::Int64ITy);
  input("len", {2}, ElemKind::Int32ITy);
  input("d", {10});
  input("r", {2, 3, 2}, ElemKind::Int32ITy);
  const auto noInt = "Node has no Int value";
  const auto noFloat = "Node has no float value";
  const auto noInts = "Node has no ints values";
  struct Case {
    const char *type;
    Names inputs;
    Attrs attrs;
    const char *message;
  };
  // The LRN rows go through its attributes one after another: each keeps the earlier ones valid so
  // that the next is reached. Numbers are not converted between types: an integer 2 for
  // "average_lookup_length" is refused as no float, and a float 0 for "scale" as no integer, even
  // though the value 0 would be accepted.
  const Case cases[] = {
      {"Split", {"x"}, {floatAttr("axis", 1)}, noInt},
      {"Split", {"x"}, {floatAttr("split", 1)}, noInts},
      {"Reshape", {"x"}, {floatAttr("shape", 6)}, noInts},
      {"Flatten", {"x"}, {stringAttr("axis", "1")}, noInt},
      {"ExpandDims", {"x"}, {stringAttr("dims", "0")}, noInts},
      {"ExpandDims", {"x"}, {}, "Node has no ints attribute with this name"},
      {"Transpose", {"x"}, {floatAttr("perm", 1)}, noInts},
      {"ReduceSum", {"a"}, {floatAttr("axes", 1)}, noInts},
      {"ReduceSum", {"a"}, {floatAttr("keepdims", 0)}, noInt},
      {"LRN", {"nchw"}, {floatAttr("size", 3)}, noInt},
      {"LRN", {"nchw"}, {intAttr("size", 3), intAttr("alpha", 1)}, noFloat},
      {"LRN",
       {"nchw"},
       {intAttr("size", 3), floatAttr("alpha", 1), intAttr("beta", 1)},
       noFloat},
      {"BatchMatMul", {"a", "a"}, {floatAttr("trans_a", 1)}, noInt},
      {"SparseLengthsSum",
       {"x", "idx", "len"},
       {floatAttr("length1", 1)},
       noInt},
      {"SparseLengthsSum",
       {"x", "idx", "len"},
       {intAttr("average_lookup_length", 2)},
       noFloat},
      {"Embedding", {"x", "idx"}, {floatAttr("padIdx", 1)}, noInt},
      {"Embedding", {"x", "idx"}, {floatAttr("scale", 0)}, noInt},
      {"SparseToDenseMask", {"idx", "d", "d"}, {floatAttr("mask", 1)}, noInts},
      {"Gather", {"x", "idx"}, {floatAttr("axis", 0)}, noInt},
      {"GatherRanges", {"d", "r"}, {floatAttr("maxOutputSize", 4)}, noInt},
      {"ReplaceNaN", {"x"}, {intAttr("value", 1)}, noFloat},
  };
  for (const Case &c : cases) {
    // One case has no attributes at all, and front() on an empty vector is undefined, so that case
    // is traced by its type alone.
    SCOPED_TRACE(std::string(c.type) + " " +
                 (c.attrs.empty() ? "" : c.attrs.front().name()));
    // The expected text has no "[Operator-...]" prefix: errors from the attribute readers reach
    // the caller as they are, while the loaders' own checks name the operator.
    EXPECT_EQ(load(makeOp(c.type, c.inputs, {"y"}, "op", c.attrs)), c.message);
    EXPECT_FALSE(value("y").getNode());
  }
  // Checked once after the loop, which is enough because nodes are not removed in between: a
  // single node built before any of the refusals would still be here.
  EXPECT_TRUE(F->getNodes().empty());
}

//===----------------------------------------------------------------------===//
// Elementwise, activation, comparison and logical operators
//===----------------------------------------------------------------------===//

TEST_F(CommonOpsTest, UnaryOperatorsKeepTheInputTypeAndResult) {
  // The type comparison below covers scale and offset too, so a quantized Tanh must give a result
  // with scale 0.5 and offset 3 like its input, and not a range chosen for tanh.
  NodeValue q = qinput("q", {2, 3}, 0.5f, 3);
  ASSERT_EQ(load(makeOp("Tanh", {"q"}, {"t"})), "success");
  EXPECT_EQ(value("t").getType(), q.getType());

  input("f", {2, 3});
  ASSERT_EQ(load(makeOp("Not", {"f"}, {"n"})), "success");
  // Not is the exception to keeping the input's type: the result is boolean even for a float
  // input, and the dims alone are carried over.
  EXPECT_EQ(value("n").getElementType(), ElemKind::BoolTy);
  EXPECT_EQ(dimsOf("n"), (Dims{2, 3}));

  // Result 1 of a two-result node stays result 1.
  NodeValue second = secondResult("k");
  ASSERT_EQ(load(makeOp("Abs", {"k"}, {"abs"})), "success");
  auto *abs = nodeOf<AbsNode>("abs");
  ASSERT_TRUE(abs);
  // Compares the value with its result number. A loader that went from name to node and took the
  // node's first result would hand Abs the TopK's values instead of its indices.
  EXPECT_EQ(abs->getInput(), second);

  // Attributes change nothing.
  ASSERT_EQ(load(makeOp("Relu", {"f"}, {"r"}, "", {intAttr("alpha", 3)})),
            "success");
  // The operator was given no name, so the node is named after the type and the output, "Relu_r".
  // The alpha attribute leaves no trace in the node.
  EXPECT_EQ(describe(*value("r").getNode()), "Relu Relu_r [2, 3] <- f");
}

TEST_F(CommonOpsTest, PowersKeepTheirExponentExact) {
  struct Case {
    const char *type;
    float exponent;
  };
  // Both operators become a Pow whose exponent is a Splat: x to the 2 for Sqr and x to the -1 for
  // Reciprocal. The loop checks the float form first and the quantized form after it.
  const Case cases[] = {{"Sqr", 2.0f}, {"Reciprocal", -1.0f}};
  input("f", {4});
  // A scale of 0.3 has neither 0.5 nor -1 on its grid.
  NodeValue q = qinput("q", {4}, 0.3f, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const std::string t = c.type;
    ASSERT_EQ(load(makeOp(c.type, {"f"}, {t + "_f"}, t + "F")), "success");
    auto *pow = nodeOf<PowNode>(t + "_f");
    ASSERT_TRUE(pow);
    // The Splat is created first and takes the operator's name, and the Pow, which follows, gets
    // the same name with the suffix "__1". The registered output is the Pow. Creating the two in
    // the other order would swap the names.
    EXPECT_EQ(pow->getName(), t + "F__1");
    auto *splat = llvm::dyn_cast<SplatNode>(pow->getRHS().getNode());
    ASSERT_TRUE(splat);
    EXPECT_EQ(splat->getName(), t + "F");
    EXPECT_EQ(splat->getValue(), c.exponent);
    EXPECT_EQ(splat->getResult().getType(), value("f").getType());

    // In the quantized form the power is taken in float: Dequantize, Pow, then Quantize back to
    // the input's own type. If the exponent were stored in the input's type, with its steps of
    // 0.3, the nearest value to 2 would be 2.1 and the nearest to -1 would be -0.9, and the result
    // would be another power.
    ASSERT_EQ(load(makeOp(c.type, {"q"}, {t + "_q"}, t + "Q")), "success");
    auto *quantize = nodeOf<QuantizeNode>(t + "_q");
    ASSERT_TRUE(quantize);
    EXPECT_EQ(quantize->getResult().getType(), q.getType());
    auto *qpow = llvm::dyn_cast<PowNode>(quantize->getInput().getNode());
    ASSERT_TRUE(qpow);
    EXPECT_EQ(qpow->getResult().getElementType(), ElemKind::FloatTy);
    EXPECT_TRUE(llvm::isa<DequantizeNode>(qpow->getLHS().getNode()));
    auto *qsplat = llvm::dyn_cast<SplatNode>(qpow->getRHS().getNode());
    ASSERT_TRUE(qsplat);
    // The exponent's Splat must be float, not quantized like the input; getValue() alone would not
    // reveal the rounding, since a Splat keeps its value as a float whatever its result type is.
    EXPECT_EQ(qsplat->getResult().getElementType(), ElemKind::FloatTy);
    EXPECT_EQ(qsplat->getValue(), c.exponent);
  }
  EXPECT_TRUE(F->verify());

  // An integer square is exact.
  input("i", {4}, ElemKind::Int64ITy);
  EXPECT_EQ(load(makeOp("Sqr", {"i"}, {"sq"})), "success");
}

// Sqrt is the square root node, never a power of 0.5, which gives +inf for
// -inf and +0 for -0; other kinds take the root in float.
TEST_F(CommonOpsTest, SqrtIsTheSquareRoot) {
  struct Case {
    const char *why;
    // The input is made by a function and not stored as a value, because a value belongs to one
    // module and each case has a fresh scene.
    std::function<NodeValue(Scene &)> input;
    Lines kinds;
  };
  const Case cases[] = {
      {"float", [](Scene &s) { return s.input("f", {4}); }, {"Sqrt [4]"}},
      {"quantized, through float",
       [](Scene &s) { return s.qinput("q", {4}, 0.3f, 1); },
       {"Dequantize [4]", "Sqrt [4]", "Quantize [4]"}},
      {"float16, through float, rounded once more",
       [](Scene &s) { return s.input("h", {4}, ElemKind::Float16Ty); },
       {"ConvertTo [4]", "Sqrt [4]", "ConvertTo [4]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Scene s;
    NodeValue in = c.input(s);
    // The operator finds its input by the placeholder's own name, which relies on input() and
    // qinput() using one name for both the placeholder and the registration.
    ASSERT_EQ(s.load(makeOp("Sqrt", {in.getNode()->getName().str()}, {"y"},
                            "s")),
              "success");
    EXPECT_EQ(s.kinds(), c.kinds);
    // Whatever detour the root takes through float, the output must end in the input's type. For
    // the quantized case that includes the scale 0.3 and the offset 1.
    EXPECT_EQ(s.value("y").getType(), in.getType());
    EXPECT_TRUE(s.F->verify());
  }
  // This part runs in the fixture's own scene and not in one of the cases' scenes. Integers are
  // refused outright, since neither a float detour nor an integer root is offered for them.
  input("i", {4}, ElemKind::Int64ITy);
  EXPECT_EQ(load(makeOp("Sqrt", {"i"}, {"si"}, "s")),
            " [Operator-'s'] : Sqrt takes floating-point or quantized data, "
            "but the input is index64<4>. ");
  EXPECT_FALSE(value("si").getNode());
}

TEST(CommonOperators, SumByInputCount) {
  {
    // One input: the output names that very value; no node.
    Scene s;
    // Result 1 is used on purpose here: with one input the output must be that very value, result
    // number included, and not just a value of the same node.
    NodeValue second = s.secondResult("k");
    const size_t nodes = s.F->getNodes().size();
    ASSERT_EQ(s.load(makeOp("Sum", {"k"}, {"s1"})), "success");
    EXPECT_EQ(s.value("s1"), second);
    EXPECT_EQ(s.F->getNodes().size(), nodes);
  }
  {
    // Two inputs: a plain Add.
    Scene s;
    s.input("a", {2, 3});
    ASSERT_EQ(s.load(makeOp("Sum", {"a", "a"}, {"s2"}, "two")), "success");
    EXPECT_EQ(s.structure(), (Lines{"Add two [2, 3] <- a, a"}));
  }
  {
    // A format that broadcasts Sum meets every input at one shape first.
    Scene s;
    s.input("a", {2, 3});
    s.input("b", {3});
    s.input("c", {2, 1});
    ASSERT_EQ(s.load(makeOp("Sum", {"a", "b"}, {"s2"}, "two")), "success");
    EXPECT_EQ(s.structure(), (Lines{"Broadcast broadcast_b [2, 3] axis 1 <- b",
                                    "Add two [2, 3] <- a, broadcast_b"}));
    // The inputs are [3], [2, 1] and [3]. None of them has the common shape [2, 3], so it must be
    // worked out from all inputs together and not taken from the first or the largest.
    ASSERT_EQ(s.load(makeOp("Sum", {"b", "c", "b"}, {"s3"}, "three")),
              "success");
    EXPECT_EQ(s.value("s3").dims().vec(), (Dims{2, 3}));
    EXPECT_TRUE(s.F->verify());
  }
  {
    // Inputs of other shapes are refused before any node is built, when
    // the format does not broadcast Sum.
    Scene s(Format::Caffe2);
    // For Caffe2 the hook answers false for Sum, so inputs must already agree. The messages number
    // the inputs from 0 and name the first one that differs: with a, a, b that is input 2. The
    // float16 input has the right shape, so that case gets past the shape check and fails on the
    // element kind.
    s.input("a", {2, 3});
    s.input("b", {3});
    s.input("h", {2, 3}, ElemKind::Float16Ty);
    EXPECT_EQ(s.load(makeOp("Sum", {"a", "b"}, {"s2"}, "two")),
              " [Operator-'two'] : Sum: input 1 of shape [3] does not match "
              "the shape [2, 3] of the others. ");
    EXPECT_EQ(s.load(makeOp("Sum", {"a", "a", "b"}, {"s3"}, "three")),
              " [Operator-'three'] : Sum: input 2 of shape [3] does not "
              "match the shape [2, 3] of the others. ");
    EXPECT_EQ(s.load(makeOp("Sum", {"a", "a", "h"}, {"s3"}, "three")),
              " [Operator-'three'] : Sum: input 2 holds float16 elements, "
              "input 0 float. ");
    EXPECT_TRUE(s.F->getNodes().empty());
  }
  {
    // Three or more: stacked along a new dimension and summed over it.
    Scene s;
    // Each [2, 3] input is reshaped to [1, 2, 3], the three are joined to [3, 2, 3], and the sum
    // over dimension 0 brings the result back to [2, 3]. The join comes first and takes the
    // operator's name; the sum, which is the registered output, gets "three__1".
    s.input("a", {2, 3});
    ASSERT_EQ(s.load(makeOp("Sum", {"a", "a", "a"}, {"s3"}, "three")),
              "success");
    EXPECT_EQ(s.structure(), (Lines{
                                 "Reshape three_expanddims [1, 2, 3] <- a",
                                 "Reshape three_expanddims__1 [1, 2, 3] <- a",
                                 "Reshape three_expanddims__2 [1, 2, 3] <- a",
                                 "Concat three [3, 2, 3] <- three_expanddims, "
                                 "three_expanddims__1, three_expanddims__2",
                                 "BatchedReduceAdd three__1 [2, 3] <- three",
                             }));
    EXPECT_EQ(s.value("s3").getNode()->getName(), "three__1");
    EXPECT_TRUE(s.F->verify());
  }
}

TEST_F(CommonOpsTest, MinAndMaxCombineEveryInput) {
  input("a", {2, 3});
  input("b", {3});
  input("c", {2, 1});
  // The operator is a fold from the left: first max(a, b), then the maximum of that and c. Each
  // step broadcasts its own pair, so the Broadcast for c appears after the first Max. The last
  // node in the chain is the output, and it carries the suffixed name "m__1".
  ASSERT_EQ(load(makeOp("Max", {"a", "b", "c"}, {"y"}, "m")), "success");
  EXPECT_EQ(structure(), (Lines{
                             "Broadcast broadcast_b [2, 3] axis 1 <- b",
                             "Max m [2, 3] <- a, broadcast_b",
                             "Broadcast broadcast_c [2, 3] axis 0 <- c",
                             "Max m__1 [2, 3] <- m, broadcast_c",
                         }));
  EXPECT_EQ(value("y").getNode()->getName(), "m__1");
  EXPECT_TRUE(F->verify());

  // One input is its own extremum.
  ASSERT_EQ(load(makeOp("Min", {"c"}, {"one"})), "success");
  // With one input there is nothing to compare, so no node is made and the output names the input
  // value itself.
  EXPECT_EQ(value("one"), value("c"));

  input("d", {4});
  EXPECT_EQ(load(makeOp("Min", {"a", "d"}, {"bad"}, "mn")),
            " [Operator-'mn'] : Shapes [2, 3] and [4] cannot be broadcast to "
            "one shape. ");
  auto op = makeOp("Mean", {"a", "b"}, {"z"}, "mean");
  auto dict = TestLoader::attributesOf(op);
  // The loader is called directly with a name it does not handle, to reach the refusal inside it.
  // That error is the loader's own and does not come from the dispatch.
  EXPECT_EQ(messageOf(L->loadMinMax("Mean", op, dict)),
            " [Operator-'mean'] : Invalid min or max operator ");
  // All four nodes come from the three-input Max. The one-input Min and both refusals must have
  // added none.
  EXPECT_EQ(F->getNodes().size(), 4u);
}

/// The arithmetic operators' broadcasting, by format, attributes and shapes.
TEST(CommonOperators, ArithmeticFollowsTheFormatsBroadcastRules) {
  struct Case {
    const char *why;
    Format format;
    const char *type;
    Dims a, b;
    Attrs attrs;
    Lines structure; // or, for a refusal, the message alone
    // False for the one case that loads and yet leaves a graph the verifier rejects: below version
    // 7, Div of [2, 3] and [1, 3] has equal ranks and no broadcast attribute, so it is built plain
    // with operands of different shapes.
    bool verifies = true;
  };
  // The axis is the dimension of the first operand at which the second one starts. With axis 1,
  // [3, 4] lies on dimensions 1 and 2 of [2, 3, 4, 5]. Without an axis, or with -1, it is the
  // difference of the ranks, so [4, 5] on the same shape starts at 4 - 2 = 2. ONNX7 ignores a
  // given axis and aligns the last dimensions, so an axis of 7 does no harm there.
  const Case cases[] = {
      {"opset 7: multidirectional",
       Format::ONNX7,
       "Add",
       {2, 3, 4},
       {4},
       {},
       {"Broadcast broadcast_b [2, 3, 4] axis 2 <- b",
        "Add op [2, 3, 4] <- a, broadcast_b"}},
      {"opset 7: the first operand is broadcast, axis unread",
       Format::ONNX7,
       "Mul",
       {4},
       {2, 3, 4},
       {intAttr("axis", 7)},
       {"Broadcast broadcast_a [2, 3, 4] axis 2 <- a",
        "Mul op [2, 3, 4] <- broadcast_a, b"}},
      {"opset 7: equal shapes need no Broadcast",
       Format::ONNX7,
       "Pow",
       {2, 3},
       {2, 3},
       {},
       {"Pow op [2, 3] <- a, b"}},
      {"opset 6: broadcast 1 with axis 1",
       Format::ONNX6,
       "Add",
       {2, 3, 4, 5},
       {3, 4},
       {intAttr("broadcast", 1), intAttr("axis", 1)},
       {"Broadcast broadcast_b [2, 3, 4, 5] axis 1 <- b",
        "Add op [2, 3, 4, 5] <- a, broadcast_b"}},
      {"opset 6: broadcast 1 with axis 0",
       Format::ONNX6,
       "Add",
       {2, 3},
       {2},
       {intAttr("broadcast", 1), intAttr("axis", 0)},
       {"Broadcast broadcast_b [2, 3] axis 0 <- b",
        "Add op [2, 3] <- a, broadcast_b"}},
      {"opset 6: the default axis aligns the last dims",
       Format::ONNX6,
       "Add",
       {2, 3, 4, 5},
       {4, 5},
       {intAttr("broadcast", 1)},
       {"Broadcast broadcast_b [2, 3, 4, 5] axis 2 <- b",
        "Add op [2, 3, 4, 5] <- a, broadcast_b"}},
      {"opset 6: axis -1 is the default",
       Format::ONNX6,
       "Add",
       {2, 3, 4, 5},
       {4, 5},
       {intAttr("broadcast", 1), intAttr("axis", -1)},
       {"Broadcast broadcast_b [2, 3, 4, 5] axis 2 <- b",
        "Add op [2, 3, 4, 5] <- a, broadcast_b"}},
      {"opset 6: fitting trailing dims broadcast implicitly",
       Format::ONNX6,
       "Sub",
       {2, 3},
       {3},
       {},
       {"Broadcast broadcast_b [2, 3] axis 1 <- b",
        "Sub op [2, 3] <- a, broadcast_b"}},
      {"opset 6: equal ranks stay plain",
       Format::ONNX6,
       "Div",
       {2, 3},
       {1, 3},
       {},
       {"Div op [2, 3] <- a, b"},
       /* verifies */ false},
      {"Caffe2: broadcast 1 on equal shapes still broadcasts",
       Format::Caffe2,
       "Add",
       {2, 3},
       {2, 3},
       {intAttr("broadcast", 1)},
       {"Broadcast broadcast_b [2, 3] axis 0 <- b",
        "Add op [2, 3] <- a, broadcast_b"}},
      {"Caffe2: broadcast 2 asks for nothing",
       Format::Caffe2,
       "Add",
       {2, 3},
       {2, 3},
       {intAttr("broadcast", 2)},
       {"Add op [2, 3] <- a, b"}},
      {"Caffe2: implicit with axis 1",
       Format::Caffe2,
       "Mul",
       {2, 3, 4},
       {3, 4},
       {},
       {"Broadcast broadcast_b [2, 3, 4] axis 1 <- b",
        "Mul op [2, 3, 4] <- a, broadcast_b"}},
      {"Caffe2: a higher-ranked in1 turns multidirectional",
       Format::Caffe2,
       "Mul",
       {3, 4},
       {2, 3, 4},
       {},
       {"Broadcast broadcast_a [2, 3, 4] axis 1 <- a",
        "Mul op [2, 3, 4] <- broadcast_a, b"}},
      {"Caffe2: broadcast 1, default axis, higher-ranked in1",
       Format::Caffe2,
       "Add",
       {3, 4},
       {2, 3, 4},
       {intAttr("broadcast", 1)},
       {"Broadcast broadcast_a [2, 3, 4] axis 1 <- a",
        "Add op [2, 3, 4] <- broadcast_a, b"}},
      {"opset 7: incompatible shapes",
       Format::ONNX7,
       "Add",
       {2, 3},
       {4},
       {},
       {" [Operator-'op'] : Shapes [2, 3] and [4] cannot be broadcast to one "
        "shape. "}},
      {"opset 6: an axis that places in1 beyond in0",
       Format::ONNX6,
       "Add",
       {2, 3},
       {3},
       {intAttr("broadcast", 1), intAttr("axis", 5)},
       {" [Operator-'op'] : The shape [3] cannot be broadcast onto [2, 3] at "
        "axis 5. "}},
      {"Caffe2: in1 sizes must be 1 or in0's",
       Format::Caffe2,
       "Add",
       {2, 1},
       {3},
       {intAttr("broadcast", 1)},
       {" [Operator-'op'] : The shape [3] cannot be broadcast onto [2, 1] at "
        "axis 1. "}},
      {"Caffe2: a negative axis other than -1",
       Format::Caffe2,
       "Add",
       {2, 3},
       {3},
       {intAttr("broadcast", 1), intAttr("axis", -2)},
       {" [Operator-'op'] : Axis value -2 is invalid for broadcasting. "}},
      {"Caffe2: broadcast as a float",
       Format::Caffe2,
       "Add",
       {2, 3},
       {3},
       {floatAttr("broadcast", 1)},
       {"Node has no Int value"}},
      {"opset 6: axis as a float",
       Format::ONNX6,
       "Add",
       {2, 3},
       {3},
       {intAttr("broadcast", 1), floatAttr("axis", 1)},
       {"Node has no Int value"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // The format is fixed when the scene's loader is made, so each case needs its own scene.
    Scene s(c.format);
    s.input("a", c.a);
    s.input("b", c.b);
    const std::string result =
        s.load(makeOp(c.type, {"a", "b"}, {"y"}, "op", c.attrs));
    if (result != "success") {
      // A refusal stores its message as the single line of "structure", so the result is wrapped
      // in a list to compare the two. If a case that should load is refused, this comparison fails
      // and prints the message beside the expected nodes.
      EXPECT_EQ(Lines{result}, c.structure);
      EXPECT_TRUE(s.F->getNodes().empty());
      EXPECT_FALSE(s.value("y").getNode());
      continue;
    }
    EXPECT_EQ(s.structure(), c.structure);
    // The arithmetic node carries the operator's name, while the Broadcast nodes are named after
    // the inputs they widen. The output must therefore be the arithmetic node.
    EXPECT_EQ(s.value("y").getNode()->getName(), "op");
    EXPECT_EQ(s.F->verify(), c.verifies);
  }
}

TEST_F(CommonOpsTest, AnInvalidImplicitBroadcastIsWarnedAndBuiltPlain) {
  // The format is changed before any input is made, because the new loader starts without the
  // names registered in the old one.
  useFormat(Format::Caffe2);
  input("a", {2, 3});
  input("b", {4});
  // The capture is opened before the load so that the warning falls within it. [4] does not fit
  // the trailing 3 of [2, 3], and no attribute asks for broadcasting, so the loader warns and
  // builds the node with the shapes as they are.
  LogCapture log;
  ASSERT_EQ(load(makeOp("Sub", {"a", "b"}, {"y"}, "sub")), "success");
  EXPECT_EQ(structure(), (Lines{"Sub sub [2, 3] <- a, b"}));
  bool warned = false;
  // All captured messages are searched, because other log lines may be written during the load.
  // Both the severity and the full text must match in one message.
  for (const auto &m : log.messages()) {
    warned |= m.first == google::GLOG_WARNING &&
              m.second == "Invalid broadcast rule for inputs of sub";
  }
  EXPECT_TRUE(warned);
}

TEST_F(CommonOpsTest, UnknownArithmeticAndLogicalNamesAreRefused) {
  input("a", {2});
  // One operator serves both calls. The loaders choose by the name passed as their first argument
  // and not by the operator's own type, so "Nand" is refused although the operator says "Mod".
  auto op = makeOp("Mod", {"a", "a"}, {"y"});
  auto dict = TestLoader::attributesOf(op);
  // The refusals carry no code.
  Outcome arithmetic = outcomeOf(L->loadArithmetic("Mod", op, dict));
  EXPECT_EQ(arithmetic.message, "Unsupported arithmetic typeName");
  EXPECT_EQ(arithmetic.code, ErrorCode::UNKNOWN);
  Outcome logical = outcomeOf(L->loadLogicalOps("Nand", op, dict));
  EXPECT_EQ(logical.message, "Unsupported Logical Operator");
  EXPECT_EQ(logical.code, ErrorCode::UNKNOWN);
  EXPECT_TRUE(F->getNodes().empty());
}

TEST_F(CommonOpsTest, LessAndLogicalOperatorsBroadcastBothWays) {
  input("a", {2, 3});
  input("b", {3});
  // Used for Less below: comparing result 1 with itself shows that both operands keep their result
  // number, as the unary and Sum tests show for their loaders.
  NodeValue second = secondResult("k");
  input("k4", {4});
  ASSERT_EQ(load(makeOp("Less", {"a", "b"}, {"lt"}, "lt")), "success");
  EXPECT_EQ(value("lt").getElementType(), ElemKind::BoolTy);
  EXPECT_EQ(dimsOf("lt"), (Dims{2, 3}));
  // Less reads the values with their result numbers.
  ASSERT_EQ(load(makeOp("Less", {"k", "k"}, {"kk"}, "kk")), "success");
  auto *cmp = nodeOf<CmpLTNode>("kk");
  ASSERT_TRUE(cmp);
  EXPECT_EQ(cmp->getLHS(), second);

  // Neither [2, 1] nor [1, 2] has the result's shape [2, 2], so both operands need a Broadcast.
  // That tells two-way broadcasting apart from widening the second operand alone.
  input("p", {2, 1}, ElemKind::BoolTy);
  input("q", {1, 2}, ElemKind::BoolTy);
  ASSERT_EQ(load(makeOp("Xor", {"p", "q"}, {"x"}, "xor")), "success");
  auto *xorNode = nodeOf<XorNode>("x");
  ASSERT_TRUE(xorNode);
  EXPECT_EQ(describe(*xorNode), "Xor xor [2, 2] <- broadcast_p, broadcast_q");

  EXPECT_EQ(load(makeOp("And", {"a", "k4"}, {"and"}, "and")),
            " [Operator-'and'] : Shapes [2, 3] and [4] cannot be broadcast "
            "to one shape. ");
  EXPECT_EQ(load(makeOp("Less", {"a", "k4"}, {"l2"}, "l2")),
            " [Operator-'l2'] : Shapes [2, 3] and [4] cannot be broadcast "
            "to one shape. ");
}

//===----------------------------------------------------------------------===//
// Shape and layout operators
//===----------------------------------------------------------------------===//

TEST_F(CommonOpsTest, GatherCountsNegativeConstantIndicesFromTheEnd) {
  input("data", {5, 4});
  // The three constants cover the three cases: indices that must be wrapped, indices that can
  // stay, and one that is out of range. On axis 1 of [5, 4] the dimension has 4 elements, so -1
  // becomes 3, 0 stays 0 and -4 becomes 0. On axis 0, with 5 elements, -5 would be the lowest
  // index, so -6 is refused.
  constant<int64_t>("neg", ElemKind::Int64ITy, {-1, 0, -4});
  constant<int32_t>("pos", ElemKind::Int32ITy, {3, 1});
  constant<int64_t>("far", ElemKind::Int64ITy, {1, -6});
  input("runtime", {2}, ElemKind::Int64ITy);

  Attrs axis1 = {intAttr("axis", 1)};
  ASSERT_EQ(load(makeOp("Gather", {"data", "neg"}, {"y"}, "g", axis1)),
            "success");
  auto *G = nodeOf<GatherNode>("y");
  ASSERT_TRUE(G);
  // The wrapped indices are a Constant in their own right. It has to be separate from the model's,
  // because the same constant may feed other operators, for which the wrapped numbers would be
  // wrong.
  auto *C = llvm::dyn_cast<Constant>(G->getIndices().getNode());
  ASSERT_TRUE(C);
  auto H = C->getPayload().getHandle<int64_t>();
  EXPECT_EQ(std::vector<int64_t>(H.begin(), H.end()),
            (std::vector<int64_t>{3, 0, 0}));
  // The model's own constant keeps its values.
  auto N = L->getConstantByNameOrNull("neg")->getPayload().getHandle<int64_t>();
  EXPECT_EQ(N.raw(0), -1);

  // Indices that need no wrapping and run-time indices are used as given.
  ASSERT_EQ(load(makeOp("Gather", {"data", "pos"}, {"p"})), "success");
  EXPECT_EQ(nodeOf<GatherNode>("p")->getIndices(), value("pos"));
  ASSERT_EQ(load(makeOp("Gather", {"data", "runtime"}, {"r"})), "success");
  // A placeholder has no value while loading, so its indices cannot be inspected and go into the
  // node unchanged.
  EXPECT_EQ(nodeOf<GatherNode>("r")->getIndices(), value("runtime"));

  EXPECT_EQ(load(makeOp("Gather", {"data", "far"}, {"f"}, "f")),
            " [Operator-'f'] : Gather: index -6 is outside a dimension of 5 "
            "elements. ");
}

TEST_F(CommonOpsTest, ShapeBecomesAnIndexConstant) {
  input("a", {2, 3, 4});
  input("s", {});
  ASSERT_EQ(load(makeOp("Shape", {"a"}, {"shape"})), "success");
  // Shape is answered while loading: the dims of the input become a vector of 64-bit integers and
  // no node is built. This is what lets a later Reshape take the output as its constant shape
  // input.
  Constant *C = L->getConstantByNameOrNull("shape");
  ASSERT_TRUE(C);
  EXPECT_EQ(C->getType(0)->getElementType(), ElemKind::Int64ITy);
  auto H = C->getPayload().getHandle<int64_t>();
  EXPECT_EQ(std::vector<int64_t>(H.begin(), H.end()),
            (std::vector<int64_t>{2, 3, 4}));
  ASSERT_EQ(load(makeOp("Shape", {"s"}, {"scalarShape"})), "success");
  // A scalar has no dimensions, so its shape is a vector of length 0, which differs from a scalar
  // constant with dims {}.
  EXPECT_EQ(dimsOf("scalarShape"), (Dims{0}));
  EXPECT_TRUE(F->getNodes().empty());

  // A placeholder registered under the output name stays.
  input("taken", {1});
  ASSERT_EQ(load(makeOp("Shape", {"a"}, {"taken"})), "success");
  EXPECT_TRUE(llvm::isa<Placeholder>(value("taken").getNode()));
  // The two constants are "shape" and "scalarShape". The Shape operator whose output name was
  // already a placeholder must not leave a third one in the module.
  EXPECT_EQ(M.getConstants().size(), 2u);

  EXPECT_EQ(load(makeOp("Shape", {"a"}, {}, "sh")),
            " [Operator-'sh'] : The operator names no output. ");
}

TEST_F(CommonOpsTest, SplitCutsAlongTheAxis) {
  input("a64", {6, 4});
  input("a36", {3, 6});
  input("a7", {7});
  input("s", {});
  struct Case {
    const char *why;
    Names inputs;
    Attrs attrs;
    Names outputs;
    std::vector<Dims> dims; // empty for a refusal
    std::string message;
  };
  // Without a list the axis is cut into as many equal parts as there are outputs: 6 / 3 = 2 works,
  // while 7 does not divide by 3. With a list there must be one size per output, and the sizes
  // must add up to the dimension: 1 + 5 = 6 passes and 4 + 5 = 9 does not. A scalar has no axis to
  // cut.
  const Case cases[] = {
      {"equal parts along axis 0",
       {"a64"},
       {},
       {"p", "q", "r"},
       {{2, 4}, {2, 4}, {2, 4}},
       "success"},
      {"sizes along the last axis",
       {"a36"},
       {intAttr("axis", -1), intsAttr("split", {1, 5})},
       {"p", "q"},
       {{3, 1}, {3, 5}},
       "success"},
      {"equal parts must cover the axis",
       {"a7"},
       {},
       {"p", "q", "r"},
       {},
       " [Operator-'sp'] : Dimension 0 of size 7 does not split into 3 equal "
       "parts. "},
      {"a list shorter than the outputs",
       {"a36"},
       {intAttr("axis", 1), intsAttr("split", {1, 5})},
       {"p", "q", "r"},
       {},
       " [Operator-'sp'] : The split list has 2 sizes for 3 outputs. "},
      {"sizes that run past the axis",
       {"a36"},
       {intAttr("axis", 1), intsAttr("split", {4, 5})},
       {"p", "q"},
       {},
       " [Operator-'sp'] : The split sizes add up to 9, but dimension 1 has "
       "size 6. "},
      {"an axis beyond the rank",
       {"a36"},
       {intAttr("axis", 2)},
       {"p", "q"},
       {},
       "Axis value 2 is invalid! Should be in the range [-2, 1]!"},
      {"an empty split list",
       {"a36"},
       {intsAttr("split", {})},
       {"p"},
       {},
       "Node has no ints values"},
      {"sizes given as an input",
       {"a36", "a36"},
       {},
       {"p", "q"},
       {},
       " [Operator-'sp'] : Split sizes given as an input are not supported. "},
      {"no dimension to split",
       {"s"},
       {},
       {"p"},
       {},
       " [Operator-'sp'] : Split of an input without dimensions. "},
      {"no outputs",
       {"a64"},
       {},
       {},
       {},
       " [Operator-'sp'] : Split has no outputs. "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const size_t nodes = F->getNodes().size();
    EXPECT_EQ(load(makeOp("Split", c.inputs, c.outputs, "sp", c.attrs)),
              c.message);
    // An accepted case adds one Slice per output and a refused one adds none, because its dims
    // list is empty. It stops the test on a mismatch, since the later cases count from here.
    ASSERT_EQ(F->getNodes().size(), nodes + c.dims.size());
    for (size_t i = 0; i < c.dims.size(); ++i) {
      EXPECT_EQ(dimsOf(c.outputs[i]), c.dims[i]);
      // Node names stay in the function although the values are erased, so the second accepted
      // case finds "sp_out0" taken and gets "sp_out0__1". The test on "nodes" covers exactly one
      // earlier accepted case; another accepted case in the table would need a different suffix.
      EXPECT_EQ(value(c.outputs[i]).getNode()->getName(),
                "sp_out" + std::to_string(i) + (nodes ? "__1" : ""));
    }
    // All cases share one loader, so the output names are released for the next one. Erasing a
    // name that a refused or shorter case did not register has no effect.
    L->values().erase("p");
    L->values().erase("q");
    L->values().erase("r");
  }
  EXPECT_TRUE(F->verify());
}

TEST_F(CommonOpsTest, ReshapeResolvesTheNewShape) {
  input("a", {2, 3, 4});
  input("five", {5});
  input("z", {0, 3});
  input("notConst", {2}, ElemKind::Int64ITy);
  // The constants are read against the 24 elements of "a". {4, -1, 3} infers 24 / 12 = 2, and {6,
  // -1} infers 24 / 6 = 4. The shape tensor "c2d" has dims [1, 2], and its flat contents 3, 8 are
  // the new shape.
  constant<int64_t>("c4m3", ElemKind::Int64ITy, {4, -1, 3});
  constant<int32_t>("c32", ElemKind::Int32ITy, {6, -1});
  constant<float>("cf", ElemKind::FloatTy, {6, 4});
  constant<int64_t>("c2d", ElemKind::Int64ITy, {3, 8}, {1, 2});
  struct Case {
    const char *why;
    Names inputs;
    Attrs attrs;
    Dims dims;
    std::string message;
  };
  // A size of 0 copies the input's dimension at the same position, and a single -1 takes what is
  // left. The division behind -1 rounds down: 5 elements over 2 gives [2, 2], and the later count
  // of 4 against 5 refuses it. For "z", 0 copies a real 0, so the known sizes multiply to 0 and no
  // value for -1 could be worked out.
  const Case cases[] = {
      // An empty second name is no shape input: the attribute holds.
      {"absent shape input",
       {"a", ""},
       {intsAttr("shape", {6, 4})},
       {6, 4},
       "success"},
      {"0 copies, -1 infers",
       {"a"},
       {intsAttr("shape", {0, -1})},
       {2, 12},
       "success"},
      {"a constant shape", {"a", "c4m3"}, {}, {4, 2, 3}, "success"},
      {"an index32 constant is read as its kind",
       {"a", "c32"},
       {},
       {6, 4},
       "success"},
      {"a 2-D constant is read in storage order",
       {"a", "c2d"},
       {},
       {3, 8},
       "success"},
      {"an inferred dim that does not divide the elements",
       {"five"},
       {intsAttr("shape", {2, -1})},
       {},
       " [Operator-'r'] : Reshape: The new shape [2, 2] holds 4 elements, "
       "but the input holds 5. "},
      {"two -1",
       {"a"},
       {intsAttr("shape", {-1, -1})},
       {},
       " [Operator-'r'] : Reshape: At most one dimension of the new shape can "
       "be -1. "},
      {"0 beyond the input's rank",
       {"five"},
       {intsAttr("shape", {5, 0})},
       {},
       " [Operator-'r'] : Reshape: The new shape copies dimension 1, but the "
       "input has 1 dimensions. "},
      {"-1 over a zero product",
       {"z"},
       {intsAttr("shape", {0, -1})},
       {},
       " [Operator-'r'] : Reshape: The dimension -1 cannot be inferred when "
       "the other dimensions multiply to 0. "},
      {"a negative size",
       {"a"},
       {intsAttr("shape", {-2, 12})},
       {},
       " [Operator-'r'] : Reshape: The new shape holds -2, which is no "
       "dimension. "},
      {"a size beyond 32 bits",
       {"a"},
       {intsAttr("shape", {4294967296LL})},
       {},
       " [Operator-'r'] : Reshape: The new shape holds 4294967296, which is "
       "no dimension. "},
      {"more dims than a tensor has",
       {"a"},
       {intsAttr("shape", {1, 1, 1, 1, 1, 1, 24})},
       {},
       " [Operator-'r'] : Unsupported tensor shape <1 x 1 x 1 x 1 x 1 x 1 x "
       "24>: a tensor has at most 6 dimensions, not 7 "},
      {"a float shape constant",
       {"a", "cf"},
       {},
       {},
       " [Operator-'r'] : Reshape: The shape constant of element kind float "
       "holds no integer dimensions. "},
      {"shape attribute and shape input",
       {"a", "c4m3"},
       {intsAttr("shape", {24})},
       {},
       " [Operator-'r'] : Reshape: Cannot specify new shape by both argument "
       "and input. "},
      {"a placeholder shape",
       {"a", "notConst"},
       {},
       {},
       " [Operator-'r'] : Reshape: Non-constant shape tensors are unsupported "
       "by Tarq. "},
      {"no shape at all",
       {"a"},
       {},
       {},
       " [Operator-'r'] : Reshape: Missing output shape information for the "
       "Reshape operator. "},
      {"an empty shape attribute",
       {"a"},
       {intsAttr("shape", {})},
       {},
       "Node has no ints values"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const size_t nodes = F->getNodes().size();
    // Each case names a second output. It must stay unregistered, so a model that goes on to use
    // it would fail by name instead of reading a made-up value.
    EXPECT_EQ(
        load(makeOp("Reshape", c.inputs, {"y", "oldShape"}, "r", c.attrs)),
        c.message);
    if (c.message == "success") {
      EXPECT_EQ(dimsOf("y"), c.dims);
      EXPECT_TRUE(llvm::isa<ReshapeNode>(value("y").getNode()));
      EXPECT_FALSE(value("oldShape").getNode());
      // Released so that the check for a missing "y" in the refused cases is not answered by an
      // earlier success.
      L->values().erase("y");
    } else {
      EXPECT_EQ(F->getNodes().size(), nodes);
      EXPECT_FALSE(value("y").getNode());
    }
  }

  // Shape feeds Reshape as a constant; the loader judges the count.
  ASSERT_EQ(load(makeOp("Shape", {"a"}, {"aShape"})), "success");
  input("twentyFour", {4, 6});
  // "aShape" holds 2, 3, 4. The 24 elements of [4, 6] fit it, and the 5 elements of "five" do not;
  // the shape comes from another operator and still passes through the same count check as an
  // attribute.
  ASSERT_EQ(load(makeOp("Reshape", {"twentyFour", "aShape"}, {"y"})),
            "success");
  EXPECT_EQ(dimsOf("y"), (Dims{2, 3, 4}));
  EXPECT_EQ(load(makeOp("Reshape", {"five", "aShape"}, {"z"}, "r")),
            " [Operator-'r'] : Reshape: The new shape [2, 3, 4] holds 24 "
            "elements, but the input holds 5. ");
}

TEST_F(CommonOpsTest, FlattenAtTheAxis) {
  input("a", {2, 3, 4, 5});
  input("s", {});
  struct Case {
    Attrs attrs;
    Dims dims;
    std::string message;
  };
  // The dimensions before the axis multiply to the rows and the rest to the columns. For [2, 3, 4,
  // 5] the default axis 1 gives 2 and 60, and axis -1 counts as 3, giving 24 and 5. An empty
  // product is 1, so axis 0 gives one row and axis 4 one column. The range is thus [-4, 4], one
  // wider than that of an axis that picks a dimension.
  const Case cases[] = {
      {{}, {2, 60}, "success"},
      {{intAttr("axis", 0)}, {1, 120}, "success"},
      {{intAttr("axis", -1)}, {24, 5}, "success"},
      // The axis may be the rank: all in rows, one column.
      {{intAttr("axis", 4)}, {120, 1}, "success"},
      {{intAttr("axis", -4)}, {1, 120}, "success"},
      {{intAttr("axis", 5)},
       {},
       " [Operator-'f'] : Flatten: The axis 5 is outside [-4, 4] for an "
       "input of 4 dimensions. "},
      {{intAttr("axis", -5)},
       {},
       " [Operator-'f'] : Flatten: The axis -5 is outside [-4, 4] for an "
       "input of 4 dimensions. "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dims.size());
    // "y" is not erased between cases, so each successful load must replace the value registered
    // by the one before for its dims to be seen.
    EXPECT_EQ(load(makeOp("Flatten", {"a"}, {"y"}, "f", c.attrs)), c.message);
    if (!c.dims.empty()) {
      EXPECT_EQ(dimsOf("y"), c.dims);
    }
  }
  // The default axis 1 is not adjusted to the input: a scalar allows axis 0 alone, so Flatten
  // without attributes refuses it.
  EXPECT_EQ(load(makeOp("Flatten", {"s"}, {"z"}, "f")),
            " [Operator-'f'] : Flatten: The axis 1 is outside [0, 0] for an "
            "input of 0 dimensions. ");
  EXPECT_EQ(load(makeOp("Flatten", {"a"}, {"m", "n"}, "f")),
            " [Operator-'f'] : The operator names 2 outputs, but its node has "
            "1 results. ");
}

TEST_F(CommonOpsTest, IdentityNamesTheInputValue) {
  // Result 1 of a TopK again, so that the comparison below also covers the result number. Its dims
  // are what the Dropout mask has to match.
  NodeValue second = secondResult("k");
  const size_t nodes = F->getNodes().size();
  for (const char *type : {"Identity", "Dropout", "Alias"}) {
    SCOPED_TRACE(type);
    const std::string out = std::string(type) + "_out";
    // The operators are marked as intermediate outputs, but this loader has no partitions, so the
    // mark must have no effect: a placeholder or a Save here would break the comparison or the
    // node count below.
    ASSERT_EQ(load(makeOp(type, {"k"}, {out, out + "_mask"}, "",
                          {intAttr("isIntermediateOutputForDAG", 1)})),
              "success");
    EXPECT_EQ(value(out), second);
    // An inference Dropout's mask keeps every element.
    const bool masks = std::string(type) == "Dropout";
    EXPECT_EQ(bool(value(out + "_mask").getNode()), masks);
    if (masks) {
      auto *mask = llvm::dyn_cast<SplatNode>(value(out + "_mask").getNode());
      ASSERT_TRUE(mask);
      EXPECT_EQ(mask->getValue(), 1.0f);
      EXPECT_EQ(mask->getResult().getElementType(), ElemKind::BoolTy);
      EXPECT_EQ(mask->getResult().dims(), second.dims());
    }
  }
  // The one new node is the Splat for Dropout's mask. The three outputs themselves add nothing.
  EXPECT_EQ(F->getNodes().size(), nodes + 1);
  // Identity has no second result to offer, so its second output name is unknown. The mistake
  // shows up at the first operator that reads the name and not at the Identity itself.
  EXPECT_EQ(load(makeOp("Add", {"Identity_out_mask", "k"}, {"z"})),
            "No node under name Identity_out_mask");
}

TEST_F(CommonOpsTest, IntermediateOutputsOfPartitionsGoThroughAPlaceholder) {
  input("x", {2, 3});
  // One entry is enough to make the loader treat the model as partitioned, and the mark on the
  // operator then takes effect.
  L->partitions()["p0"] = F;
  const auto marked = intAttr("isIntermediateOutputForDAG", 1);
  ASSERT_EQ(load(makeOp("Identity", {"x"}, {"mid"}, "id", {marked})),
            "success");
  Placeholder *PH = M.getPlaceholderByNameSlow("mid");
  ASSERT_TRUE(PH);
  EXPECT_EQ(PH->getType(0), value("x").getType());
  // From here on "mid" means the placeholder and no longer "x", so operators that read the name
  // load what the Save stored. The placeholder is also listed among the cross-function ones under
  // the same name.
  EXPECT_EQ(value("mid"), PH->getOutput());
  EXPECT_EQ(L->crossFunctionPlaceholders().lookup("mid"), PH);
  EXPECT_EQ(structure(), (Lines{"Save id <- x, mid"}));

  // The attribute at 0 changes nothing.
  ASSERT_EQ(load(makeOp("Identity", {"x"}, {"plain"}, "id0",
                        {intAttr("isIntermediateOutputForDAG", 0)})),
            "success");
  EXPECT_EQ(value("plain"), value("x"));

  // A placeholder of that name already exists.
  EXPECT_EQ(load(makeOp("Identity", {"x"}, {"mid"}, "again", {marked})),
            " [Operator-'again'] : Found pre-existing PH by name mid ");
  EXPECT_EQ(load(makeOp("Identity", {"x"}, {"mid"}, "f",
                        {floatAttr("isIntermediateOutputForDAG", 1)})),
            "Node has no Int value");

  // Loading into an existing module reuses a placeholder of equal type.
  Module M2;
  Function *F2 = M2.createFunction("main");
  // The second loader works over its own module and needs its own partition entry, since the map
  // belongs to the loader. With existingModule set, the type decides: "same" holds [2, 3] like "x"
  // and is reused, while "other" holds [3] and is refused.
  FormatLoader existing(F2, Format::ONNX7, /* existingModule */ true);
  existing.partitions()["p0"] = F2;
  EXIT_ON_ERR(existing.createAndRegisterPlaceholder(
      "x", M2.uniqueType(ElemKind::FloatTy, {2, 3})));
  Placeholder *same =
      M2.createPlaceholder(ElemKind::FloatTy, {2, 3}, "same", false);
  M2.createPlaceholder(ElemKind::FloatTy, {3}, "other", false);
  ASSERT_EQ(messageOf(existing.load(
                makeOp("Identity", {"x"}, {"same"}, "s", {marked}))),
            "success");
  // The placeholder created by the test itself must be the registered value; a new one with the
  // same type would not do, because the rest of the existing module refers to the old one.
  EXPECT_EQ(existing.values()["same"], same->getOutput());
  EXPECT_EQ(messageOf(existing.load(
                makeOp("Identity", {"x"}, {"other"}, "o", {marked}))),
            " [Operator-'o'] : Mismatch on pre-existing intermediate PH type ");
}

TEST_F(CommonOpsTest, ExpandDimsInsertsUnitDimensions) {
  input("a", {2, 3});
  struct Case {
    std::vector<int64_t> dims;
    Dims result;
    std::string message;
  };
  // Positions count in the result, not in the input, and duplicates count once. {2, 0, 0} stands
  // for positions 0 and 2, so [2, 3] becomes [1, 2, 1, 3]. {0, 4} would give 4 dimensions, whose
  // last position is 3, so 4 is refused. Five new positions make 7 dimensions, one more than a
  // tensor can have.
  const Case cases[] = {
      {{0, 3}, {1, 2, 3, 1}, "success"},
      {{1, 1}, {2, 1, 3}, "success"},
      {{2, 0, 0}, {1, 2, 1, 3}, "success"},
      {{0, 4},
       {},
       " [Operator-'e'] : ExpandDims: The position 4 is beyond the 4 "
       "dimensions of the result. "},
      {{0, 1, 2, 3, 4},
       {},
       " [Operator-'e'] : Unsupported tensor shape <1 x 1 x 1 x 1 x 1 x 2 x "
       "3>: a tensor has at most 6 dimensions, not 7 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dims.size());
    EXPECT_EQ(load(makeOp("ExpandDims", {"a"}, {"y"}, "e",
                          {intsAttr("dims", c.dims)})),
              c.message);
    if (!c.result.empty()) {
      EXPECT_EQ(dimsOf("y"), c.result);
      // Twelve characters is the length of "e_expanddims"; the comparison stops there because the
      // nodes of later cases carry a numeric suffix.
      EXPECT_EQ(value("y").getNode()->getName().substr(0, 12), "e_expanddims");
      L->values().erase("y");
    }
  }
}

TEST(CommonOperators, TransposeNeedsAPermutationOfTheRank) {
  struct Case {
    Format format;
    Attrs attrs;
    Dims dims;
    std::string message;
  };
  // Without a permutation the dimensions are reversed, so [2, 3, 4] becomes [4, 3, 2]. With {0, 2,
  // 1} result dimension i is input dimension perm[i], which gives [2, 4, 3]. A list must name each
  // of the 3 dimensions exactly once: too short, a repeat and an index of 3 are all refused. An
  // empty list is refused by the reader and does not fall back to the reversal.
  const Case cases[] = {
      {Format::ONNX7, {}, {4, 3, 2}, "success"},
      {Format::ONNX7, {intsAttr("perm", {0, 2, 1})}, {2, 4, 3}, "success"},
      {Format::Caffe2, {intsAttr("axes", {1, 0, 2})}, {3, 2, 4}, "success"},
      // Caffe2 names the list "axes"; "perm" is not looked at.
      {Format::Caffe2, {intsAttr("perm", {0, 2, 1})}, {4, 3, 2}, "success"},
      {Format::ONNX7,
       {intsAttr("perm", {1, 0})},
       {},
       " [Operator-'t'] : Transpose: [1, 0] is no permutation of the 3 "
       "dimensions of the input. "},
      {Format::ONNX7,
       {intsAttr("perm", {0, 0, 1})},
       {},
       " [Operator-'t'] : Transpose: [0, 0, 1] is no permutation of the 3 "
       "dimensions of the input. "},
      {Format::ONNX7,
       {intsAttr("perm", {0, 1, 3})},
       {},
       " [Operator-'t'] : Transpose: [0, 1, 3] is no permutation of the 3 "
       "dimensions of the input. "},
      {Format::ONNX7, {intsAttr("perm", {})}, {}, "Node has no ints values"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Scene s(c.format);
    s.input("a", {2, 3, 4});
    EXPECT_EQ(s.load(makeOp("Transpose", {"a"}, {"y"}, "t", c.attrs)),
              c.message);
    if (c.message == "success") {
      EXPECT_EQ(s.dimsOf("y"), c.dims);
    } else {
      // The scene is new for each case, so an empty function means that the refused Transpose
      // built nothing.
      EXPECT_TRUE(s.F->getNodes().empty());
    }
  }
}

//===----------------------------------------------------------------------===//
// Reduction, normalization and matrix operators
//===----------------------------------------------------------------------===//

TEST_F(CommonOpsTest, ReductionsChooseAxesAndKeepDims) {
  input("a", {2, 3, 4});
  input("s", {});
  struct Case {
    const char *type;
    Attrs attrs;
    Dims dims;
    std::string message;
    // An Outcome without an error reports UNKNOWN too, so the accepted rows carry that code. It
    // says something only in combination with the message.
    ErrorCode code;
  };
  // Named after its first use, the duplicate axes, but the same code is also expected for a scalar
  // input further down.
  const auto unique = ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE;
  const auto unknown = ErrorCode::UNKNOWN;
  // Without axes all dimensions are reduced, and they are kept as size 1 unless keepdims is 0; any
  // other number, such as 5, keeps them. Axis -1 of a three-dimensional input is 2, so [2, 3, 4]
  // becomes [2, 3]. Axes may come in any order. Duplicates are judged after negative axes are
  // resolved: 1 and -2 are the same dimension and are refused.
  const Case cases[] = {
      {"ReduceMean", {}, {1, 1, 1}, "success", unknown},
      {"ReduceMean", {intAttr("keepdims", 0)}, {}, "success", unknown},
      {"ReduceSum",
       {intsAttr("axes", {-1}), intAttr("keepdims", 0)},
       {2, 3},
       "success",
       unknown},
      {"ReduceSum", {intsAttr("axes", {2, 0})}, {1, 3, 1}, "success", unknown},
      {"ReduceProd",
       {intsAttr("axes", {1}), intAttr("keepdims", 5)},
       {2, 1, 4},
       "success",
       unknown},
      {"ReduceSumSquare",
       {intsAttr("axes", {0, 1}), intAttr("keepdims", 0)},
       {4},
       "success",
       unknown},
      {"ReduceMax",
       {intsAttr("axes", {1, -2})},
       {},
       " [Operator-'red'] : ReduceOp Axes values are not unique. ",
       unique},
      {"ReduceMin",
       {intsAttr("axes", {3})},
       {},
       "Axis value 3 is invalid! Should be in the range [-3, 2]!",
       ErrorCode::UNKNOWN},
      {"ReduceMin",
       {intsAttr("axes", {})},
       {},
       "Node has no ints values",
       ErrorCode::UNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.message);
    const size_t nodes = F->getNodes().size();
    Outcome o =
        outcomeOf(L->load(makeOp(c.type, {"a"}, {"y"}, "red", c.attrs)));
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.code, c.code);
    if (c.message == "success") {
      EXPECT_EQ(dimsOf("y"), c.dims);
      L->values().erase("y");
    } else {
      EXPECT_EQ(F->getNodes().size(), nodes);
    }
  }

  // Axes given as an input must be known while loading; a scalar has
  // nothing to reduce.
  EXPECT_EQ(load(makeOp("ReduceSum", {"a", "a"}, {"y"}, "red")),
            " [Operator-'red'] : ReduceOp axes given as an input must be a "
            "constant, but 'a' is computed. ");
  // An empty second name means that the input is absent, so the axes attribute applies. A loader
  // that looked at the number of names alone would refuse this operator.
  EXPECT_EQ(load(makeOp("ReduceSum", {"a", ""}, {"y"}, "red",
                        {intsAttr("axes", {0}), intAttr("keepdims", 0)})),
            "success");
  Outcome scalar = outcomeOf(L->load(makeOp("ReduceSum", {"s"}, {"z"}, "sr")));
  EXPECT_EQ(scalar.message, " [Operator-'sr'] : ReduceOp of an input without "
                            "dimensions is not supported. ");
  EXPECT_EQ(scalar.code, unique);
  auto op = makeOp("ReduceL2", {"a"}, {"z"}, "l2");
  auto dict = TestLoader::attributesOf(op);
  // ReduceL2 is handed straight to the loader, past the dispatch, to reach its refusal of an
  // unknown reduction.
  Outcome other = outcomeOf(L->loadReduceOp("ReduceL2", op, dict));
  EXPECT_EQ(other.message, "Unsupported Reduce Op ReduceL2");
  EXPECT_EQ(other.code, ErrorCode::UNKNOWN);
}

TEST_F(CommonOpsTest, LRNNormalizesInNHWC) {
  input("x", {1, 8, 5, 5});
  input("x3", {8, 5, 5});
  // The bias of 2 differs from the default of 1 that is checked further down, so reading K back
  // shows that the attribute was used. Alpha and beta equal the ONNX defaults.
  auto lrn = [](int64_t size) {
    return Attrs{intAttr("size", size), floatAttr("alpha", 1e-4f),
                 floatAttr("beta", 0.75f), floatAttr("bias", 2.0f)};
  };
  ASSERT_EQ(load(makeOp("LRN", {"x"}, {"y", "unused"}, "lrn", lrn(5))),
            "success");
  // The input is NCHW while the node works on channels last, so [1, 8, 5, 5] is turned to [1, 5,
  // 5, 8] and back again. Both Transposes are needed: without the second one, the output would
  // have its channels in the last place.
  EXPECT_EQ(structure(),
            (Lines{"Transpose lrn [1, 5, 5, 8] <- x",
                   "LocalResponseNormalization lrn__1 [1, 5, 5, 8] <- lrn",
                   "Transpose lrn__2 [1, 8, 5, 5] <- lrn__1"}));
  EXPECT_EQ(value("y").getNode()->getName(), "lrn__2");
  EXPECT_FALSE(value("unused").getNode());
  // The registered value is the closing Transpose, so the normalization node is reached through
  // its first input. The same step is repeated in the checks below.
  auto *N = llvm::cast<LocalResponseNormalizationNode>(
      value("y").getNode()->getNthInput(0).getNode());
  EXPECT_EQ(N->getHalfWindowSize(), 2u);
  EXPECT_EQ(N->getAlpha(), 1e-4f);
  EXPECT_EQ(N->getBeta(), 0.75f);
  EXPECT_EQ(N->getK(), 2.0f);
  EXPECT_TRUE(F->verify());

  // An odd window of n channels is centred: (n - 1) / 2 on either side.
  const struct {
    int64_t size;
    unsigned halfWindow;
  } odd[] = {{1, 0}, {3, 1}, {7, 3}};
  for (const auto &c : odd) {
    SCOPED_TRACE(c.size);
    ASSERT_EQ(load(makeOp("LRN", {"x"}, {"y"}, "lrn", lrn(c.size))), "success");
    // This M is the normalization node and hides the fixture's module within the loop.
    auto *M = llvm::cast<LocalResponseNormalizationNode>(
        value("y").getNode()->getNthInput(0).getNode());
    EXPECT_EQ(M->getHalfWindowSize(), c.halfWindow);
  }
  // Without alpha, beta and bias the format's defaults hold (ONNX: 1e-4,
  // 0.75 and 1).
  ASSERT_EQ(load(makeOp("LRN", {"x"}, {"d"}, "lrn", {intAttr("size", 5)})),
            "success");
  // "size" is the one attribute given here. It has no default, as the next refusal shows, while
  // the other three do.
  auto *D = llvm::cast<LocalResponseNormalizationNode>(
      value("d").getNode()->getNthInput(0).getNode());
  EXPECT_EQ(D->getAlpha(), 1e-4f);
  EXPECT_EQ(D->getBeta(), 0.75f);
  EXPECT_EQ(D->getK(), 1.0f);
  // Taken after the last successful load. All refusals from here to the end of the test are
  // compared with it, so none of them may leave behind a Transpose made before its check.
  const size_t nodes = F->getNodes().size();
  EXPECT_EQ(load(makeOp("LRN", {"x"}, {"z"}, "lrn",
                        {floatAttr("alpha", 1), floatAttr("beta", 1),
                         floatAttr("bias", 1)})),
            "Node has no Int value");
  EXPECT_EQ(load(makeOp("LRN", {"x3"}, {"z"}, "lrn", lrn(3))),
            " [Operator-'lrn'] : LRN: The input must be NCHW, but has 3 "
            "dimensions. ");
  EXPECT_EQ(load(makeOp("LRN", {"x"}, {"z"}, "lrn", lrn(0))),
            " [Operator-'lrn'] : LRN: The window size 0 is not positive. ");
  // An even window reaches one channel farther above than below; a
  // symmetric half window of size / 2 would widen it by one channel and
  // divide alpha by size + 1.
  for (int64_t size : {2, 4, 6}) {
    Outcome even =
        outcomeOf(L->load(makeOp("LRN", {"x"}, {"z"}, "lrn", lrn(size))));
    EXPECT_EQ(even.message,
              strFormat(" [Operator-'lrn'] : LRN: The window size %d is "
                        "even; only odd sizes, centred on the channel, are "
                        "supported. ",
                        int(size)));
    EXPECT_EQ(even.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE);
  }
  EXPECT_EQ(load(makeOp("LRN", {"x"}, {}, "lrn", lrn(3))),
            " [Operator-'lrn'] : The operator names no output. ");
  EXPECT_EQ(F->getNodes().size(), nodes);
}

TEST(CommonOperators, BatchMatMulBroadcastsTheBatchDimensions) {
  struct Case {
    Dims lhs, rhs;
    Attrs attrs;
    Lines structure; // or the message of a refusal
  };
  // Batch dimensions are aligned from the right and sizes of 1 are repeated. [2, 1, 2, 3] and [4,
  // 3, 5] have batches [2, 1] and [4], which meet at [2, 4]. The left side is tiled 4 times on
  // axis 1, the right side gets a leading 1 and is tiled twice. More than one batch dimension is
  // then folded into one, 2 * 4 = 8, and unfolded after the product. Two plain matrices become a
  // MatMul, without a batch.
  const Case cases[] = {
      {{2, 3}, {3, 4}, {}, {"MatMul bmm [2, 4] <- L, R"}},
      {{5, 2, 3},
       {3, 4},
       {},
       {"Reshape bmm_addDim_expanddims [1, 3, 4] <- R",
        "Tile bmm_tileDim [5, 3, 4] <- bmm_addDim_expanddims x5 axis 0",
        "BatchMatMul bmm [5, 2, 4] <- L, bmm_tileDim"}},
      {{1, 2, 3},
       {7, 3, 4},
       {},
       {"Tile bmm_tileDim [7, 2, 3] <- L x7 axis 0",
        "BatchMatMul bmm [7, 2, 4] <- bmm_tileDim, R"}},
      {{4, 2, 3}, {4, 3, 5}, {}, {"BatchMatMul bmm [4, 2, 5] <- L, R"}},
      {{6, 5, 2, 3},
       {5, 3, 4},
       {},
       {"Reshape bmm_addDim_expanddims [1, 5, 3, 4] <- R",
        "Tile bmm_tileDim [6, 5, 3, 4] <- bmm_addDim_expanddims x6 axis 0",
        "Reshape bmm_reshapeLHS3D [30, 2, 3] <- L",
        "Reshape bmm_reshapeRHS3D [30, 3, 4] <- bmm_tileDim",
        "BatchMatMul bmm [30, 2, 4] <- bmm_reshapeLHS3D, bmm_reshapeRHS3D",
        "Reshape bmm_reshapeResult [6, 5, 2, 4] <- bmm"}},
      {{2, 1, 2, 3},
       {4, 3, 5},
       {},
       {"Tile bmm_tileDim [2, 4, 2, 3] <- L x4 axis 1",
        "Reshape bmm_addDim_expanddims [1, 4, 3, 5] <- R",
        "Tile bmm_tileDim__1 [2, 4, 3, 5] <- bmm_addDim_expanddims x2 axis 0",
        "Reshape bmm_reshapeLHS3D [8, 2, 3] <- bmm_tileDim",
        "Reshape bmm_reshapeRHS3D [8, 3, 5] <- bmm_tileDim__1",
        "BatchMatMul bmm [8, 2, 5] <- bmm_reshapeLHS3D, bmm_reshapeRHS3D",
        "Reshape bmm_reshapeResult [2, 4, 2, 5] <- bmm"}},
      {{2, 4, 3},
       {2, 4, 5},
       {intAttr("trans_a", 1)},
       {"Transpose L_transpose [2, 3, 4] <- L",
        "BatchMatMul bmm [2, 3, 5] <- L_transpose, R"}},
      {{5, 3, 4},
       {5, 5, 4},
       {intAttr("trans_a", 2), intAttr("trans_b", 1)},
       {"Transpose R_transpose [5, 4, 5] <- R",
        "BatchMatMul bmm [5, 3, 5] <- L, R_transpose"}},
      {{3, 2, 3},
       {4, 3, 5},
       {},
       {" [Operator-'bmm'] : BatchMatMul dimensions cannot be broadcast. "}},
      {{2, 2, 2, 3},
       {3, 1, 3, 5},
       {},
       {" [Operator-'bmm'] : BatchMatMul dimensions cannot be broadcast. "}},
      {{3},
       {3, 4},
       {},
       {" [Operator-'bmm'] : BatchMatMul 1D operands are not yet supported. "}},
      {{5, 2, 3},
       {4, 5},
       {},
       {" [Operator-'bmm'] : BatchMatMul operands dimensions are invalid. "}},
      {{2, 3},
       {5, 4},
       {},
       {" [Operator-'bmm'] : BatchMatMul operands dimensions are invalid. "}},
      {{3},
       {3, 4},
       {intAttr("trans_a", 1)},
       {"C2 specs say rank of inputs must be >= 2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(dimsText(c.lhs) + " x " + dimsText(c.rhs));
    // trans_a and trans_b take effect at exactly 1. The case with trans_a 2 leaves [5, 3, 4] as it
    // is and turns just the right side, [5, 5, 4] to [5, 4, 5], which gives [5, 3, 5].
    Scene s(Format::Caffe2);
    s.input("L", c.lhs);
    s.input("R", c.rhs);
    const std::string result =
        s.load(makeOp("BatchMatMul", {"L", "R"}, {"y"}, "bmm", c.attrs));
    if (result == "success") {
      EXPECT_EQ(s.structure(), c.structure);
      // The output must be the last node built. When batches were folded that is the closing
      // Reshape, and registering the product itself would give the folded shape.
      EXPECT_EQ(s.value("y").getNode(), &s.F->getNodes().back());
      EXPECT_TRUE(s.F->verify());
    } else {
      EXPECT_EQ(Lines{result}, c.structure);
      EXPECT_TRUE(s.F->getNodes().empty());
    }
  }
}

TEST_F(CommonOpsTest, MatMulTakesMatrices) {
  useFormat(Format::Caffe2);
  input("a", {2, 3});
  input("b", {4, 3});
  input("v", {3});
  ASSERT_EQ(
      load(makeOp("MatMul", {"a", "b"}, {"y"}, "mm", {intAttr("trans_b", 1)})),
      "success");
  EXPECT_EQ(structure(), (Lines{"Transpose b_transpose [3, 4] <- b",
                                "MatMul mm [2, 4] <- a, b_transpose"}));
  EXPECT_EQ(load(makeOp("MatMul", {"a", "b"}, {"z"}, "mm")),
            " [Operator-'mm'] : MatMul: The inner dimensions 3 and 4 differ. ");
  EXPECT_EQ(load(makeOp("MatMul", {"a", "v"}, {"z"}, "mm")),
            " [Operator-'mm'] : MatMul: The operands must be matrices, but "
            "have 2 and 1 dimensions. ");
  EXPECT_EQ(F->getNodes().size(), 2u);
}

TEST_F(CommonOpsTest, DotProductOfEqualShapes) {
  input("v", {4});
  input("m", {2, 4});
  input("t", {4, 2});
  input("s", {});
  ASSERT_EQ(load(makeOp("DotProduct", {"v", "v"}, {"y"}, "dv")), "success");
  // For vectors each element is a row of its own, so the product is element by element and nothing
  // is summed: the result keeps shape [4]. For [2, 4] the products are summed along each row,
  // which gives [2].
  EXPECT_EQ(structure(), (Lines{"Mul dv_mul [4] <- v, v"}));
  ASSERT_EQ(load(makeOp("DotProduct", {"m", "m"}, {"z"}, "dm")), "success");
  EXPECT_EQ(describe(*value("z").getNode()),
            "BatchedReduceAdd dm_bra [2] <- dm_mul");
  // [2, 4] and [4, 2] hold the same number of elements, so it takes a comparison of the dims, not
  // of the sizes, to refuse them.
  EXPECT_EQ(load(makeOp("DotProduct", {"m", "t"}, {"w"}, "bad")),
            " [Operator-'bad'] : X and Y must have the same dimensions ");
  EXPECT_EQ(load(makeOp("DotProduct", {"s", "s"}, {"w"}, "bad")),
            " [Operator-'bad'] : DotProduct: X must have at least 1 "
            "dimension(s), but has 0. ");
  // One Mul for the vectors, plus a Mul and a sum for the matrices. The refusals add nothing.
  EXPECT_EQ(F->getNodes().size(), 3u);
}

//===----------------------------------------------------------------------===//
// Sparse-lengths and embedding operators
//===----------------------------------------------------------------------===//

TEST_F(CommonOpsTest, SparseLengthsOperatorsReadModeAndAverage) {
  // The result has one row per length and the row size of the data: 8 lengths over [100, 16] give
  // [8, 16]. For EmbeddingBag the 5 offsets take the place of the lengths, which gives [5, 16].
  input("data", {100, 16});
  input("w", {20});
  input("idx", {20}, ElemKind::Int64ITy);
  input("len", {8}, ElemKind::Int32ITy);
  input("off", {5}, ElemKind::Int64ITy);
  input("s", {}, ElemKind::Int32ITy);

  ASSERT_EQ(load(makeOp("SparseLengthsSum", {"data", "idx", "len"}, {"a"})),
            "success");
  auto *sls = nodeOf<SparseLengthsSumNode>("a");
  ASSERT_TRUE(sls);
  EXPECT_EQ(dimsOf("a"), (Dims{8, 16}));
  EXPECT_EQ(sls->getLengthsMode(), LengthsMode::Variable);
  // An average that was not given is stored as NaN. It has to be tested with isnan, because NaN
  // compares unequal even to itself.
  EXPECT_TRUE(std::isnan(sls->getAvgLength()));

  ASSERT_EQ(
      load(makeOp(
          "SparseLengthsWeightedSum", {"data", "w", "idx", "len"}, {"b"}, "",
          {intAttr("length1", -3), floatAttr("average_lookup_length", 2.5f)})),
      "success");
  auto *slws = nodeOf<SparseLengthsWeightedSumNode>("b");
  ASSERT_TRUE(slws);
  // "length1" works as a flag: -3 is not 0 and therefore selects AllOne. Negative and larger
  // numbers are used as truth values, unlike "broadcast", which has to be 1.
  EXPECT_EQ(slws->getLengthsMode(), LengthsMode::AllOne);
  EXPECT_EQ(slws->getAvgLength(), 2.5f);

  ASSERT_EQ(load(makeOp("EmbeddingBag", {"data", "w", "idx", "off"}, {"c"})),
            "success");
  auto *bag = nodeOf<EmbeddingBagNode>("c");
  ASSERT_TRUE(bag);
  EXPECT_EQ(dimsOf("c"), (Dims{5, 16}));
  EXPECT_FALSE(bag->getHasEndOffset());
  EXPECT_TRUE(F->verify());

  const size_t nodes = F->getNodes().size();
  // A scalar offers no dimension 0. Here the number of result rows would come from the lengths,
  // and in the next case the rows from the data, so both are refused before a node is made.
  EXPECT_EQ(load(makeOp("SparseLengthsSum", {"data", "idx", "s"}, {"d"}, "op")),
            " [Operator-'op'] : SparseLengthsSum: Lengths must have at least 1 "
            "dimension(s), but has 0. ");
  EXPECT_EQ(load(makeOp("EmbeddingBag", {"s", "w", "idx", "off"}, {"d"}, "op")),
            " [Operator-'op'] : EmbeddingBag: Data must have at least 1 "
            "dimension(s), but has 0. ");
  EXPECT_EQ(F->getNodes().size(), nodes);
}

TEST_F(CommonOpsTest, EmbeddingSupportsOnlyPlainLookups) {
  input("w", {50, 8});
  input("w3", {50, 8, 2});
  input("idx", {4, 3}, ElemKind::Int64ITy);
  ASSERT_EQ(load(makeOp("Embedding", {"w", "idx"}, {"a"})), "success");
  auto *E = nodeOf<EmbeddingNode>("a");
  ASSERT_TRUE(E);
  // The index shape is kept and each index is replaced by a row of the weights: [4, 3] into [50,
  // 8] gives [4, 3, 8].
  EXPECT_EQ(dimsOf("a"), (Dims{4, 3, 8}));
  EXPECT_EQ(E->getPadIdx(), -1);
  EXPECT_FALSE(E->getScale());
  EXPECT_FALSE(E->getSparse());

  ASSERT_EQ(load(makeOp("Embedding", {"w", "idx"}, {"b"}, "",
                        {intAttr("padIdx", 4), intAttr("scale", 0),
                         intAttr("sparse", 0)})),
            "success");
  EXPECT_EQ(nodeOf<EmbeddingNode>("b")->getPadIdx(), 4);

  const size_t nodes = F->getNodes().size();
  // Both unsupported flags are set, and the message shows that "scale" is judged before "sparse".
  // Given as 0, as in the load above, both are accepted.
  EXPECT_EQ(load(makeOp("Embedding", {"w", "idx"}, {"c"}, "e",
                        {intAttr("scale", 1), intAttr("sparse", 1)})),
            "Currently only support scale_grad_by_freq == 'false'");
  EXPECT_EQ(load(makeOp("Embedding", {"w", "idx"}, {"c"}, "e",
                        {intAttr("sparse", 1)})),
            "Currently only support sparse == 'false'");
  // The 50 rows are numbered 0 to 49, so 50 is the first index past the end. On the other side, -1
  // is the value that stands for no padding row when the attribute is absent, and -2 is refused.
  EXPECT_EQ(load(makeOp("Embedding", {"w", "idx"}, {"c"}, "e",
                        {intAttr("padIdx", 50)})),
            " [Operator-'e'] : Embedding: padIdx 50 is no row of the 50 rows "
            "of the weights. ");
  EXPECT_EQ(load(makeOp("Embedding", {"w", "idx"}, {"c"}, "e",
                        {intAttr("padIdx", -2)})),
            " [Operator-'e'] : Embedding: padIdx -2 is no row of the 50 rows "
            "of the weights. ");
  EXPECT_EQ(load(makeOp("Embedding", {"w3", "idx"}, {"c"}, "e")),
            " [Operator-'e'] : Embedding: The weights must be a matrix, but "
            "have 3 dimensions. ");
  EXPECT_EQ(F->getNodes().size(), nodes);
}

TEST_F(CommonOpsTest, LengthsOperators) {
  input("data", {10, 3});
  input("len", {5}, ElemKind::Int32ITy);
  input("len2", {4, 1}, ElemKind::Int32ITy);
  ASSERT_EQ(load(makeOp("LengthsToRanges", {"len"}, {"r"})), "success");
  // Each length becomes a pair of integers, so the result gains a last dimension of 2 and keeps
  // the kind of the lengths.
  EXPECT_EQ(dimsOf("r"), (Dims{5, 2}));
  EXPECT_EQ(value("r").getElementType(), ElemKind::Int32ITy);
  ASSERT_EQ(load(makeOp("LengthsSum", {"data", "len"}, {"s"})), "success");
  EXPECT_EQ(dimsOf("s"), (Dims{5, 3}));
  // The lengths have shape [4, 1]. They hold 4 elements, but two dimensions are refused even if
  // one of them is 1.
  EXPECT_EQ(load(makeOp("LengthsSum", {"data", "len2"}, {"t"}, "ls")),
            " [Operator-'ls'] : LengthsSum: Lengths must be a 1D vector, but "
            "found 2  ");
  EXPECT_EQ(F->getNodes().size(), 2u);
}

TEST_F(CommonOpsTest, SparseToDenseScattersIntoZeros) {
  // The indices come in the shapes and kinds that the loader tells apart. A vector [4] is reshaped
  // to [4, 1], and [4, 1] is used as it is. The result takes its row count from "ref", 10, and the
  // rest from the values, 3; the 7 of "ref" plays no part.
  input("idx", {4}, ElemKind::Int64ITy);
  input("idx41", {4, 1}, ElemKind::Int32ITy);
  input("idx42", {4, 2}, ElemKind::Int64ITy);
  input("idx3d", {2, 1, 1}, ElemKind::FloatTy);
  input("fidx", {4}, ElemKind::FloatTy);
  input("qidx", {4}, ElemKind::Int32QTy);
  input("vals", {4, 3});
  qinput("qvals", {4, 3}, 0.25f, -2);
  input("ref", {10, 7});
  input("s", {});
  ASSERT_EQ(load(makeOp("SparseToDense", {"idx", "vals", "ref"}, {"y"}, "sd")),
            "success");
  EXPECT_EQ(
      structure(),
      (Lines{"Reshape sd_indices2D [4, 1] <- idx", "Splat sd_data [10, 3]",
             "ScatterData sd_scatterData [10, 3] <- sd_data, "
             "sd_indices2D, vals"}));
  EXPECT_TRUE(nodeOf<ScatterDataNode>("y")->getCumulative());
  EXPECT_TRUE(F->verify());

  ASSERT_EQ(
      load(makeOp("SparseToDense", {"idx41", "qvals", "ref"}, {"q"}, "sq")),
      "success");
  // No Reshape appears, since the indices are already two-dimensional: the scatter reads "idx41"
  // itself. The result's type follows the quantized values, with their scale and offset, so the
  // zeros are quantized in the same way as what is scattered into them.
  EXPECT_EQ(describe(*value("q").getNode()),
            "ScatterData sq_scatterData [10, 3] <- sq_data, idx41, qvals");
  TypeRef qty = value("q").getType();
  EXPECT_EQ(qty->getScale(), 0.25f);
  EXPECT_EQ(qty->getOffset(), -2);

  const size_t nodes = F->getNodes().size();
  // Each refusal changes one input of an otherwise good operator. "qidx" holds 32-bit elements but
  // of a quantized kind, so a check on the element size alone would let it through. "idx3d" is
  // float as well as three-dimensional, and the expected message shows that the number of
  // dimensions is judged first.
  const struct {
    Names inputs;
    std::string message;
  } refusals[] = {
      {{"idx42", "vals", "ref"},
       " [Operator-'op'] : Second dimension should be 1 in indices. "},
      {{"fidx", "vals", "ref"},
       " [Operator-'op'] : Indices must be of int32 or int64 type. "},
      {{"qidx", "vals", "ref"},
       " [Operator-'op'] : Indices must be of int32 or int64 type. "},
      {{"idx3d", "vals", "ref"},
       " [Operator-'op'] : Indices must be 1D or 2D tensor. "},
      {{"idx", "vals", "s"},
       " [Operator-'op'] : SparseToDense: Shape must have at least 1 "
       "dimension(s), but has 0. "},
      {{"idx", "vals", "ref", "ref"},
       " [Operator-'op'] : SparseToDense operator must have three inputs, but "
       "found 4  "},
  };
  for (const auto &r : refusals) {
    EXPECT_EQ(load(makeOp("SparseToDense", r.inputs, {"z"}, "op")), r.message);
  }
  EXPECT_EQ(F->getNodes().size(), nodes);
}

TEST_F(CommonOpsTest, SparseToDenseMaskMakesUpMissingLengths) {
  input("idx", {6}, ElemKind::Int64ITy);
  input("vals", {6});
  input("def", {});
  input("def4", {4});
  input("len", {2}, ElemKind::Int32ITy);
  const Attrs mask = {intsAttr("mask", {1, 5, 7})};
  // The mask has three entries, so the dense result has three places. Without lengths the operator
  // covers one list: the loader makes a scalar length of 6, the number of indices, and the result
  // has no leading batch dimension.
  ASSERT_EQ(load(makeOp("SparseToDenseMask", {"idx", "vals", "def"}, {"a"}, "m",
                        mask)),
            "success");
  EXPECT_EQ(dimsOf("a"), (Dims{3}));
  auto *N = nodeOf<SparseToDenseMaskNode>("a");
  ASSERT_TRUE(N);
  auto *lengths = llvm::dyn_cast<Constant>(N->getLengths().getNode());
  ASSERT_TRUE(lengths);
  EXPECT_EQ(lengths->getName(), "lengthsConstant");
  EXPECT_EQ(lengths->getType(0)->getElementType(), ElemKind::Int32ITy);
  EXPECT_TRUE(lengths->getType(0)->dims().empty());
  EXPECT_EQ(lengths->getPayload().getHandle<int32_t>().raw(0), 6);
  EXPECT_EQ(N->getMask().vec(), (std::vector<dim_t>{1, 5, 7}));

  ASSERT_EQ(load(makeOp("SparseToDenseMask", {"idx", "vals", "def4", "len"},
                        {"b"}, "m", mask)),
            "success");
  // With lengths [2] there is one row per length, then the three mask entries, then the shape of
  // the default value, [4]. That gives [2, 3, 4].
  EXPECT_EQ(dimsOf("b"), (Dims{2, 3, 4}));
  // An empty fourth name is an absent lengths input, as no fourth.
  ASSERT_EQ(load(makeOp("SparseToDenseMask", {"idx", "vals", "def", ""},
                        {"e"}, "m", mask)),
            "success");
  EXPECT_EQ(dimsOf("e"), (Dims{3}));
  EXPECT_TRUE(llvm::isa<Constant>(
      nodeOf<SparseToDenseMaskNode>("e")->getLengths().getNode()));
  ASSERT_EQ(load(makeOp("SparseToDenseMask", {"idx", "vals", "def"}, {"c"}, "m",
                        mask)),
            "success");
  // One constant each for "a", "e" and "c"; "b" was given its lengths. They share a base name, so
  // the third is called "lengthsConstant__2".
  EXPECT_EQ(M.getConstants().size(), 3u);
  EXPECT_EQ(
      nodeOf<SparseToDenseMaskNode>("c")->getLengths().getNode()->getName(),
      "lengthsConstant__2");

  EXPECT_EQ(
      load(makeOp("SparseToDenseMask", {"idx", "vals", "def", "len", "len"},
                  {"d"}, "m", mask)),
      " [Operator-'m'] : SparseToDenseMask operator must have 3 or 4 "
      "inputs, but found 5  ");
  // A bad mask leaves no made-up constant behind.
  EXPECT_EQ(load(makeOp("SparseToDenseMask", {"idx", "vals", "def"}, {"d"}, "m",
                        {intsAttr("mask", {})})),
            "Node has no ints values");
  EXPECT_EQ(load(makeOp("SparseToDenseMask", {"idx", "vals", "def"}, {"d"})),
            "Node has no ints attribute with this name");
  EXPECT_EQ(M.getConstants().size(), 3u);
  EXPECT_FALSE(value("d").getNode());
}

//===----------------------------------------------------------------------===//
// Gather operators
//===----------------------------------------------------------------------===//

TEST_F(CommonOpsTest, GathersPickTheirAxis) {
  input("d54", {5, 4});
  input("d254", {2, 5, 4});
  input("d5", {5});
  input("i3", {3}, ElemKind::Int64ITy);
  input("i22", {2, 2}, ElemKind::Int32ITy);
  input("f3", {3}, ElemKind::FloatTy);
  struct Case {
    const char *type;
    Names inputs;
    Attrs attrs;
    Dims dims;
    unsigned batchDims;
    std::string message;
  };
  // The indexed dimension is replaced by the shape of the indices: axis 1 of [5, 4] with indices
  // [2, 2] gives [5, 2, 2]. Gather starts from axis 0 and BatchGather from axis 1, and an explicit
  // axis overrides either. The resolved axis is what ends up in batchDims, so -1 on a matrix is
  // stored as 1.
  const Case cases[] = {
      {"Gather", {"d54", "i3"}, {}, {3, 4}, 0, "success"},
      {"BatchGather", {"d54", "i3"}, {}, {5, 3}, 1, "success"},
      {"Gather", {"d54", "i22"}, {intAttr("axis", 1)}, {5, 2, 2}, 1, "success"},
      {"Gather", {"d54", "i3"}, {intAttr("axis", -1)}, {5, 3}, 1, "success"},
      {"BatchGather", {"d254", "i3"}, {}, {2, 3, 4}, 1, "success"},
      {"BatchGather",
       {"d254", "i3"},
       {intAttr("axis", 0)},
       {3, 5, 4},
       0,
       "success"},
      {"Gather",
       {"d54", "i3"},
       {intAttr("axis", 2)},
       {},
       0,
       "Axis value 2 is invalid! Should be in the range [-2, 1]!"},
      {"BatchGather",
       {"d5", "i3"},
       {},
       {},
       0,
       " [Operator-'g'] : BatchGather: The data has 1 dimensions, none at "
       "index 1. "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.message);
    EXPECT_EQ(load(makeOp(c.type, c.inputs, {"y"}, "g", c.attrs)), c.message);
    if (c.message == "success") {
      EXPECT_EQ(dimsOf("y"), c.dims);
      EXPECT_EQ(nodeOf<GatherNode>("y")->getBatchDims(), c.batchDims);
      L->values().erase("y");
    }
  }
  // The six accepted cases built one Gather each. The two refused ones built nothing.
  EXPECT_EQ(F->getNodes().size(), 6u);

  // Indices of another kind are converted first.
  ASSERT_EQ(load(makeOp("Gather", {"d54", "f3"}, {"y"}, "gf")), "success");
  // Float indices are converted to 32-bit integers by a node placed before the Gather, while the
  // index32 and index64 inputs above go in directly. The Gather must read the converted value and
  // not the original.
  NodeValue idx = nodeOf<GatherNode>("y")->getIndices();
  EXPECT_EQ(describe(*idx.getNode()),
            "ConvertTo gf_idx_convertToi32 [3] <- f3");
  EXPECT_EQ(idx.getElementType(), ElemKind::Int32ITy);
  EXPECT_TRUE(F->verify());
}

TEST_F(CommonOpsTest, GatherNDAndGatherRanges) {
  input("d234", {2, 3, 4});
  input("i52", {5, 2}, ElemKind::Int64ITy);
  input("i251", {2, 5, 1}, ElemKind::Int64ITy);
  input("i53", {5, 3}, ElemKind::Int64ITy);
  input("i54", {5, 4}, ElemKind::Int64ITy);
  input("d10", {10});
  input("d101", {10, 1});
  input("r232", {2, 3, 2}, ElemKind::Int32ITy);
  input("r23", {2, 3}, ElemKind::Int32ITy);
  input("r233", {2, 3, 3}, ElemKind::Int32ITy);
  // Each index row is a tuple that fixes the leading dimensions of [2, 3, 4]. Two coordinates
  // leave the last dimension, giving [5, 4]; three leave single elements, giving [5]; four are
  // more than the data has and are refused.
  ASSERT_EQ(load(makeOp("GatherND", {"d234", "i52"}, {"a"})), "success");
  EXPECT_EQ(dimsOf("a"), (Dims{5, 4}));
  // Each of the 2 batch entries picks 5 rows of its own 3 x 4 data.
  ASSERT_EQ(load(makeOp("GatherND", {"d234", "i251"}, {"batched"}, "",
                        {intAttr("batch_dims", 1)})),
            "success");
  EXPECT_EQ(dimsOf("batched"), (Dims{2, 5, 4}));
  // A batch dimension must have the same size on both sides. Here the data has 2 and the indices
  // have 5, so the same operands that load without the attribute are refused with it.
  EXPECT_EQ(load(makeOp("GatherND", {"d234", "i52"}, {"e"}, "nd",
                        {intAttr("batch_dims", 1)})),
            " [Operator-'nd'] : GatherND: 'batch_dims' 1 is not a batch of "
            "data [2, 3, 4] and indices [5, 2]. ");
  ASSERT_EQ(load(makeOp("GatherND", {"d234", "i53"}, {"b"})), "success");
  EXPECT_EQ(dimsOf("b"), (Dims{5}));
  EXPECT_EQ(load(makeOp("GatherND", {"d234", "i54"}, {"c"}, "nd")),
            " [Operator-'nd'] : GatherND: Index tuples of 4 coordinates for "
            "data of 3 dimensions. ");

  // The first output's size comes from the attribute alone, because how much the ranges select is
  // not known while loading. The second output has one length per entry of the ranges' first
  // dimension, here 2.
  ASSERT_EQ(load(makeOp("GatherRanges", {"d10", "r232"}, {"out", "lengths"}, "",
                        {intAttr("maxOutputSize", 8)})),
            "success");
  EXPECT_EQ(dimsOf("out"), (Dims{8}));
  EXPECT_EQ(dimsOf("lengths"), (Dims{2}));
  EXPECT_EQ(value("lengths").getElementType(), ElemKind::Int32ITy);
  // The second result need not be named. Fewer outputs than results are accepted, while more are
  // refused, as the last of the refusals below shows.
  ASSERT_EQ(load(makeOp("GatherRanges", {"d10", "r232"}, {"only"}, "",
                        {intAttr("maxOutputSize", 100)})),
            "success");
  EXPECT_EQ(dimsOf("only"), (Dims{100}));
  EXPECT_TRUE(F->verify());

  const size_t nodes = F->getNodes().size();
  const Attrs size8 = {intAttr("maxOutputSize", 8)};
  // The loader's own checks carry no code; the checks beyond them do.
  const ErrorCode none = ErrorCode::UNKNOWN;
  // In the first case the ranges input does not exist, and the message is still about the data:
  // its shape is judged before the second input is looked up.
  const struct {
    Names inputs;
    Names outputs;
    Attrs attrs;
    std::string message;
    ErrorCode code;
  } refusals[] = {
      {{"d101", "nowhere"},
       {"o"},
       size8,
       " [Operator-'gr'] : GatherRanges: Data must be a 1D vector, but found "
       "vector size 2  ",
       none},
      {{"d10", "r23"},
       {"o"},
       size8,
       " [Operator-'gr'] : GatherRanges: Ranges must be a 3D vector, but "
       "found vector size 2  ",
       none},
      {{"d10", "r233"},
       {"o"},
       size8,
       " [Operator-'gr'] : GatherRanges: Last dimension of ranges must be 2, "
       "but found 3 ",
       none},
      {{"d10", "r232"},
       {"o"},
       {},
       " [Operator-'gr'] : GatherRanges: Require maxOutputSize when loading "
       "GatherRanges. ",
       none},
      {{"d10", "r232"},
       {"o"},
       {intAttr("maxOutputSize", -1)},
       " [Operator-'gr'] : GatherRanges: maxOutputSize -1 is negative. ",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
      {{"d10", "r232"},
       {"o", "l", "extra"},
       size8,
       " [Operator-'gr'] : The operator names 3 outputs, but its node has 2 "
       "results. ",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
  };
  for (const auto &r : refusals) {
    Outcome o = outcomeOf(
        L->load(makeOp("GatherRanges", r.inputs, r.outputs, "gr", r.attrs)));
    EXPECT_EQ(o.message, r.message);
    EXPECT_EQ(o.code, r.code) << r.message;
    // This also covers the operator with three outputs. Its node exists by then, but the first
    // name must not have been registered before the surplus was noticed.
    EXPECT_FALSE(value("o").getNode());
  }
  // The node of the last refusal was built before registration failed.
  EXPECT_EQ(F->getNodes().size(), nodes + 1);
}

//===----------------------------------------------------------------------===//
// Feature-processing operators
//===----------------------------------------------------------------------===//

TEST_F(CommonOpsTest, FeatureProcessingOperators) {
  // The three lengths match the three columns of "data", and the 7 values make up the width of the
  // result: [4, 3] becomes [4, 7]. The result takes its kind and scale from the data.
  qinput("data", {4, 3}, 0.5f, 2, ElemKind::UInt8QTy);
  input("len", {3}, ElemKind::Int32ITy);
  input("vals", {7}, ElemKind::UInt8QTy);
  input("x", {2, 3});
  input("l", {3});
  ASSERT_EQ(load(makeOp("BatchOneHot", {"data", "len", "vals"}, {"oh"})),
            "success");
  EXPECT_EQ(dimsOf("oh"), (Dims{4, 7}));
  EXPECT_EQ(value("oh").getElementType(), ElemKind::UInt8QTy);
  EXPECT_EQ(value("oh").getType()->getScale(), 0.5f);

  ASSERT_EQ(load(makeOp("BatchBoxCox", {"x", "l", "l"}, {"bc"}, "",
                        {floatAttr("epsilon", 0.5f)})),
            "success");
  // The operator asks for 0.5, yet the node holds 2 to the power of -126, the smallest normal
  // float. The attribute is not read, and the test pins that down.
  EXPECT_EQ(nodeOf<BatchBoxCoxNode>("bc")->getEpsilon(),
            std::ldexp(1.0f, -126));
  // Neither of the last two inputs exists. The message names the first of them, so inputs are
  // looked up in order and the loader stops at the first that is missing.
  EXPECT_EQ(load(makeOp("BatchBoxCox", {"x", "nowhere", "gone"}, {"bad"})),
            "No node under name nowhere");

  ASSERT_EQ(load(makeOp("ReplaceNaN", {"x"}, {"r0"})), "success");
  // Without a "value" attribute, NaN is replaced by 0.
  EXPECT_EQ(nodeOf<ReplaceNaNNode>("r0")->getValue(), 0.0f);
  ASSERT_EQ(
      load(makeOp("ReplaceNaN", {"x"}, {"r1"}, "", {floatAttr("value", 1.5f)})),
      "success");
  EXPECT_EQ(nodeOf<ReplaceNaNNode>("r1")->getValue(), 1.5f);
  // One node for each of the four successful loads; the refused BatchBoxCox left none.
  EXPECT_EQ(F->getNodes().size(), 4u);
}

} // namespace
