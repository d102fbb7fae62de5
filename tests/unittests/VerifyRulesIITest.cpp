// The verification rules of the node kinds 283-359: every kind has a valid
// node that verifies silently, and every check has a case that breaks one
// thing of it and compares the whole report on standard error.

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// The operands and members of one node as text: a type in its text form
/// ("float<2 x 3>"), a list of types separated by ";", a list of numbers
/// separated by ",", a number, or "1"/"0" for a flag.
using Args = std::map<std::string, std::string>;

// Reads pieces with std::getline, so order is kept and an empty piece in the middle survives:
// "a;;b" gives "a", "" and "b", while a trailing separator adds nothing, so "a;" gives just "a".
// Both list syntaxes of Args pass through here: type lists split at ';', as "float<2 x 3>;float<2
// x 4>", and number lists split at ','.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  // An empty text means an empty list, not a list with one empty entry. The Concat case with
  // "Inputs" set to "" relies on this to build a node without inputs.
  if (text.empty()) {
    return parts;
  }
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, sep)) {
    parts.push_back(part);
  }
  return parts;
}

// Turns the text form of a type into a Type. The failure check is an EXPECT because gtest's ASSERT
// macros need a function that returns void; the test is marked as failed with the offending text,
// and the caller still gets a usable value.
Type parseType(const std::string &text) {
  auto T = Type::fromString(text);
  EXPECT_TRUE(bool(T)) << text;
  if (!T) {
    // On a parse failure the error is taken out and handed to ERR_TO_VOID before the fallback
    // type, a float tensor with one element, is returned. The test has already been marked as
    // failed at this point, so the fallback just lets the run go on to its other checks.
    ERR_TO_VOID(T.takeError());
    return Type(ElemKind::FloatTy, {1});
  }
  return *T;
}

/// The printed form of the type \p text.
std::string T(const std::string &text) { return parseType(text).toString(); }

/// A module and function, and the arguments of the node under test: storage
/// operands become placeholders named after their argument.
struct Ctx {
  // The module must be declared before F, since members are initialized in declaration order and
  // the initializer of F calls into M. It lives as long as the Ctx, so a node built from a Ctx
  // must not be used after that Ctx goes out of scope.
  Module M;
  // The name "main" is repeated as literal text in render(), which expects it in reports with the
  // short context. Renaming the function here without changing render() would break the comparison
  // of those reports.
  Function *F = M.createFunction("main");
  // Has to be filled before a recipe's make function runs, because the readers below look up their
  // keys here at the time of the call. Tests assign it as a whole, either from the defaults alone
  // or from the defaults with the changes of a case laid over them.
  Args args;

  // Looks up one argument for the typed readers below. A missing key marks the test as failed and
  // names the key, then yields an empty text. For a number that empty text does not pass quietly:
  // std::stoul, std::stoll and std::stof throw on it.
  const std::string &at(const std::string &key) const {
    auto it = args.find(key);
    EXPECT_NE(it, args.end()) << "no argument " << key;
    // Static because the function returns a reference: an ordinary local string would be gone by
    // the time the caller reads it.
    static const std::string none;
    return it == args.end() ? none : it->second;
  }
  // Asks for a key without recording a failure, unlike at(). retype() needs this for keys that are
  // absent from the defaults, such as "GradOfInputNamedData", and that show up when a case sets
  // them.
  bool has(const std::string &key) const { return args.count(key) != 0; }

  TypeRef ty(const std::string &key) { return M.uniqueType(parseType(at(key))); }
  // Creates a new placeholder on each call and passes the key as its name. Cases that expect a
  // report for an operand rather than for the node depend on this: the report is written with
  // .in("DevWeights"), which is the key under which the operand was created.
  NodeValue v(const std::string &key) {
    return M.createPlaceholder(ty(key), key, false);
  }
  // Makes one placeholder per type in the list, in list order, and passes the same key as the name
  // for each of them. "float<2 x 3>;float<2 x 4>" therefore gives two operands, and an empty text
  // gives an empty operand list.
  std::vector<NodeValue> vs(const std::string &key) {
    std::vector<NodeValue> values;
    for (const std::string &t : split(at(key), ';')) {
      values.push_back(
          M.createPlaceholder(M.uniqueType(parseType(t)), key, false));
    }
    return values;
  }
  // std::stoul returns an unsigned long, which is narrowed to unsigned here. Values up to
  // 4294967295 survive where unsigned has 32 bits, so arguments must stay within that range.
  unsigned u(const std::string &key) { return std::stoul(at(key)); }
  // The signed reader, needed for arguments that may be negative, such as "AngleBoundLo" with its
  // default of "-90".
  int64_t i64(const std::string &key) { return std::stoll(at(key)); }
  // std::stof also accepts "nan", which the Clip case with a Min of "nan" uses to check a
  // comparison that no ordinary number can produce.
  float f(const std::string &key) { return std::stof(at(key)); }
  // Just the text "1" counts as true. "0" gives false, and so does another spelling such as
  // "true".
  bool b(const std::string &key) { return at(key) == "1"; }
  // Reads a comma-separated list of unsigned numbers, for instance the Shuffle "2,0,1". The length
  // of the list is not checked here, so a case can pass a list that is too short for its node and
  // expect the node's own report about it.
  std::vector<unsigned> ul(const std::string &key) {
    std::vector<unsigned> list;
    for (const std::string &s : split(at(key), ',')) {
      list.push_back(std::stoul(s));
    }
    return list;
  }
  // The floating-point counterpart of ul(), used for scale factors and weights. "1,2,1.5,1"
  // becomes four floats, and whole numbers need no decimal point.
  std::vector<float> fl(const std::string &key) {
    std::vector<float> list;
    for (const std::string &s : split(at(key), ',')) {
      list.push_back(std::stof(s));
    }
    return list;
  }
  /// Gives result \p idx of \p N the type of argument \p key, when given:
  /// for results whose type the node copies from an input.
  void retype(Node *N, unsigned idx, const std::string &key) {
    // Does nothing when the key is absent, so a node built from the defaults keeps the result type
    // it took from its input. A case that sets the key, such as "Result" for InsertTensor,
    // overwrites that type after construction. This is the way to give such a node a wrong result
    // type, because its constructor takes none. The index must match the position of the result in
    // the node.
    if (has(key)) {
      N->getNthResult(idx).setType(ty(key));
    }
  }
  // Hands the new node to the function and returns it as a plain Node pointer, so that the make
  // functions of all kinds share one signature. A node has to be in the function before it is
  // verified here, since the expected short context names that function.
  template <class NodeTy> Node *add(NodeTy *N) { return F->addNode(N); }
};

// Ties the valid arguments of a kind to the code that builds a node from them. The make function
// does not see the defaults directly: it reads Ctx::args, which the caller fills first. Each key
// it reads through at() must therefore appear in the defaults or in the changes of a case, while a
// key it never reads has no effect on the node.
struct Recipe {
  Args defaults;
  std::function<Node *(Ctx &)> make;
};

// Shared start for the kinds that sum rows of Data by length. The shapes fit together as follows:
// 4 lengths give 4 result rows, a result row has the 3 columns of a Data row, and the 6 indices
// pick from 10 Data rows. A kind with another Data layout or extra operands lays its own entries
// over this with with().
const Args sparseSum = {{"Data", "float<10 x 3>"},
                        {"Indices", "index64<6>"},
                        {"Lengths", "index32<4>"},
                        {"Result", "float<4 x 3>"}};

// Lays one set of arguments over another: a key present in both takes the value from more, and a
// new key is added. The base is taken by value, so shared constants such as sparseSum and the
// defaults of a recipe stay unchanged from case to case. For example, with(unary, {{"Slope",
// "float<2 x 3>"}}) keeps Input and Result and adds Slope.
Args with(Args base, const Args &more) {
  for (const auto &kv : more) {
    base[kv.first] = kv.second;
  }
  return base;
}

// Arguments of kinds with one input and a result of the same type. Cases break them by changing
// one of the two, most often to "float<2 x 4>".
const Args unary = {{"Input", "float<2 x 3>"}, {"Result", "float<2 x 3>"}};
// Operands of the gradient kinds of unary functions: the original input, the original output, and
// the gradient that arrives for that output. There is no entry for the node's own result, because
// its type follows the input unless a case names "GradOfInputNamedInput" and retype() replaces it.
const Args unaryGrad = {{"Input", "float<2 x 3>"},
                        {"OriginalOutputForResult", "float<2 x 3>"},
                        {"GradOfOriginalOutputNamedResult", "float<2 x 3>"}};

/// A valid node of every kind with rules, by kind name, from its arguments.
const std::map<std::string, Recipe> &recipes() {
  // Built on the first call and then shared by the tests. The entries copy sparseSum, unary and
  // unaryGrad, which are initialized before main() starts a test. Being a std::map, the table is
  // walked in order of kind name, not in the order written here. The make functions capture
  // nothing and can run any number of times; each run builds a new node named "node".
  static const std::map<std::string, Recipe> table = {
      {"LengthsSum",
       {{{"Data", "float<10 x 3>"},
         {"Lengths", "index32<4>"},
         {"Result", "float<4 x 3>"}},
        [](Ctx &c) {
          return c.add(new LengthsSumNode("node", c.ty("Result"), c.v("Data"),
                                          c.v("Lengths")));
        }}},
      {"SparseLengthsSum",
       {sparseSum,
        [](Ctx &c) {
          // The lengths mode and the average length are fixed, so no case in this file can vary
          // them through its arguments. The same holds for other literals passed in these recipes:
          // to test such a value, give it a key in the defaults and read it through the Ctx.
          return c.add(new SparseLengthsSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Indices"),
              c.v("Lengths"), LengthsMode::Variable, 1.0f));
        }}},
      {"SparseLengthsSumGrad",
       {{{"Data", "float<10 x 3>"},
         {"Indices", "index64<6>"},
         {"Lengths", "index32<4>"},
         {"OriginalOutputForResult", "float<4 x 3>"},
         {"GradOfOriginalOutputNamedResult", "float<4 x 3>"}},
        [](Ctx &c) {
          // The constructor takes no result types, so the three gradients start with the types of
          // Data, Indices and Lengths. The retype() calls that follow then replace those that a
          // case names.
          Node *N = c.add(new SparseLengthsSumGradNode(
              "node", c.v("Data"), c.v("Indices"), c.v("Lengths"),
              c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult"), LengthsMode::Variable,
              1.0f));
          // Result 0 is the gradient of Data, 1 that of Indices and 2 that of Lengths. The numbers
          // follow the operand order, so they change when an operand is added, as in the weighted
          // gradient below, where Lengths moves from 2 to 3.
          c.retype(N, 0, "GradOfInputNamedData");
          c.retype(N, 1, "GradOfInputNamedIndices");
          c.retype(N, 2, "GradOfInputNamedLengths");
          return N;
        }}},
      {"SparseLengthsWeightedSum",
       {with(sparseSum, {{"Weights", "float<6>"}}),
        [](Ctx &c) {
          return c.add(new SparseLengthsWeightedSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Weights"),
              c.v("Indices"), c.v("Lengths"), LengthsMode::Variable, 1.0f));
        }}},
      {"SparseLengthsWeightedSumGrad",
       {{{"Data", "float<10 x 3>"},
         {"Weights", "float<6>"},
         {"Indices", "index64<6>"},
         {"Lengths", "index32<4>"},
         {"OriginalOutputForResult", "float<4 x 3>"},
         {"GradOfOriginalOutputNamedResult", "float<4 x 3>"}},
        [](Ctx &c) {
          Node *N = c.add(new SparseLengthsWeightedSumGradNode(
              "node", c.v("Data"), c.v("Weights"), c.v("Indices"),
              c.v("Lengths"), c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult"), LengthsMode::Variable,
              1.0f));
          // Weights sits between Data and Indices here, which shifts the last two results by one
          // compared with the unweighted gradient. A wrong index would put a type on another
          // result, and the case would then see a report about the wrong gradient.
          c.retype(N, 0, "GradOfInputNamedData");
          c.retype(N, 1, "GradOfInputNamedWeights");
          c.retype(N, 2, "GradOfInputNamedIndices");
          c.retype(N, 3, "GradOfInputNamedLengths");
          return N;
        }}},
      {"Embedding",
       {{{"Weights", "float<10 x 3>"},
         {"Indices", "index64<2 x 4>"},
         {"Result", "float<2 x 4 x 3>"}},
        [](Ctx &c) {
          // The result has the dims of Indices followed by one row of Weights: {2, 4} and 3 give
          // {2, 4, 3}. The values -1, false and false are fixed for the tests.
          return c.add(new EmbeddingNode("node", c.ty("Result"), c.v("Weights"),
                                         c.v("Indices"), -1, false, false));
        }}},
      {"EmbeddingBag",
       {{{"Data", "float<10 x 3>"},
         {"Weights", "float<6>"},
         {"Indices", "index64<6>"},
         {"Offsets", "index64<4>"},
         {"HasEndOffset", "1"},
         {"Result", "float<3 x 3>"}},
        [](Ctx &c) {
          // With an end offset the last entry of Offsets closes the last bag instead of opening
          // another: 4 offsets make 3 bags, hence 3 result rows. Setting "HasEndOffset" to "0"
          // makes the same offsets describe 4 bags, which no longer fits the result.
          return c.add(new EmbeddingBagNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Weights"),
              c.v("Indices"), c.v("Offsets"), c.b("HasEndOffset"),
              LengthsMode::Variable, 1.0f));
        }}},
      {"EmbeddingBagByteRowwiseOffsets",
       {{{"Data", "ui8fused[S:1 O:0]<10 x 11>"},
         {"Weights", "float<6>"},
         {"Indices", "index64<6>"},
         {"Offsets", "index64<4>"},
         {"UseFP16Accumulation", "0"},
         {"HasEndOffset", "1"},
         {"Result", "float<3 x 3>"}},
        [](Ctx &c) {
          // A fused row carries its own scale and offset behind its values. With the ui8fused kind
          // they take 8 extra columns, so the 11 columns of Data hold 3 values, matching the 3
          // columns of the result.
          return c.add(new EmbeddingBagByteRowwiseOffsetsNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Weights"),
              c.v("Indices"), c.v("Offsets"), c.b("UseFP16Accumulation"),
              c.b("HasEndOffset"), LengthsMode::Variable, 1.0f));
        }}},
      {"RowwiseQuantizedSparseLengthsWeightedSum",
       {with(sparseSum, {{"Data", "ui8[S:1 O:0]<10 x 3>"},
                         {"Scales", "float<10>"},
                         {"Offsets", "float<10>"},
                         {"Weights", "float<6>"},
                         {"UseFP16Accumulation", "0"}}),
        [](Ctx &c) {
          // Scale and offset are separate operands here, with one entry per Data row, so Scales
          // and Offsets both have 10 entries and Data keeps its plain width of 3. Note that the
          // "Offsets" of this kind are quantization offsets, while in the embedding bags the same
          // key holds the starts of the bags.
          return c.add(new RowwiseQuantizedSparseLengthsWeightedSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Scales"),
              c.v("Offsets"), c.v("Weights"), c.v("Indices"), c.v("Lengths"),
              c.b("UseFP16Accumulation"), LengthsMode::Variable, 1.0f));
        }}},
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {with(sparseSum, {{"Data", "ui8fused[S:1 O:0]<10 x 11>"},
                         {"Weights", "float<6>"},
                         {"UseFP16Accumulation", "0"}}),
        [](Ctx &c) {
          return c.add(new FusedRowwiseQuantizedSparseLengthsWeightedSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Weights"),
              c.v("Indices"), c.v("Lengths"), c.b("UseFP16Accumulation"),
              LengthsMode::Variable, 1.0f));
        }}},
      {"FusedRowwiseQuantizedSparseLengthsSum",
       {with(sparseSum, {{"Data", "ui8fused[S:1 O:0]<10 x 11>"},
                         {"UseFP16Accumulation", "0"}}),
        [](Ctx &c) {
          return c.add(new FusedRowwiseQuantizedSparseLengthsSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Indices"),
              c.v("Lengths"), c.b("UseFP16Accumulation"),
              LengthsMode::Variable, 1.0f));
        }}},
      {"LengthsToRanges",
       {{{"Lengths", "index32<4>"}, {"Result", "index32<4 x 2>"}},
        [](Ctx &c) {
          // Produces one pair per length, so 4 lengths need a {4, 2} result. A case that changes
          // the element kind has to consider both operands, since the rules want index32 and also
          // want the two to agree.
          return c.add(
              new LengthsToRangesNode("node", c.ty("Result"), c.v("Lengths")));
        }}},
      {"LengthsRangeFill",
       {{{"Lengths", "index32<4>"}, {"Result", "index32<10>"}},
        [](Ctx &c) {
          return c.add(
              new LengthsRangeFillNode("node", c.ty("Result"), c.v("Lengths")));
        }}},
      {"BatchSparseToDense",
       {{{"Lengths", "index64<2>"},
         {"Indices", "index64<5>"},
         {"Values", "float<5>"},
         {"DenseLastDim", "6"},
         {"Result", "float<2 x 6>"}},
        [](Ctx &c) {
          // The rows of the result come from the number of lengths (2) and the columns from
          // DenseLastDim (6). Indices and Values go in pairs and so must have the same shape, here
          // {5}.
          return c.add(new BatchSparseToDenseNode(
              "node", c.ty("Result"), c.v("Lengths"), c.v("Indices"),
              c.v("Values"), 0.0f, c.u("DenseLastDim")));
        }}},
      {"FillExamplesWithIndicator",
       {{{"Data", "float<3 x 2>"},
         {"Indicator", "bool<5>"},
         {"Result", "float<5 x 2>"}},
        [](Ctx &c) {
          // The result has one row per indicator, 5, and not one per Data row, 3. The rest of its
          // shape, 2, is that of a Data row.
          return c.add(new FillExamplesWithIndicatorNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Indicator")));
        }}},
      {"SparseToDenseMask",
       {{{"Indices", "index64<5>"},
         {"Values", "float<5 x 2>"},
         {"DefaultValue", "float<2>"},
         {"Lengths", "index32<3>"},
         {"Mask", "1,2,3,4"},
         {"Result", "float<3 x 4 x 2>"}},
        [](Ctx &c) {
          // The result shape is put together from three sources: 3 lengths, 4 mask entries and the
          // shape {2} of the default value give {3, 4, 2}. Shortening the mask to "1,2,3" changes
          // the expected shape to {3, 3, 2} without touching a tensor type.
          return c.add(new SparseToDenseMaskNode(
              "node", c.ty("Result"), c.v("Indices"), c.v("Values"),
              c.v("DefaultValue"), c.v("Lengths"), c.ul("Mask")));
        }}},
      {"IsNaN",
       {{{"Input", "float<2 x 3>"}, {"Result", "bool<2 x 3>"}},
        [](Ctx &c) {
          return c.add(new IsNaNNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"ReplaceNaN",
       {unary,
        [](Ctx &c) {
          return c.add(
              new ReplaceNaNNode("node", c.ty("Result"), c.v("Input"), 0.0f));
        }}},
      {"Modulo",
       {{{"Input", "index64<2 x 3>"},
         {"Result", "index64<2 x 3>"},
         {"Divisor", "3"}},
        [](Ctx &c) {
          return c.add(new ModuloNode("node", c.ty("Result"), c.v("Input"),
                                      c.i64("Divisor"), false));
        }}},
      {"BatchedPairwiseDotProduct",
       {{{"Inputs", "float<4 x 5>;float<4 x 5>;float<4 x 5>"},
         {"Result", "float<4 x 3>"}},
        [](Ctx &c) {
          // The result has one column per unordered pair of inputs. Three inputs have 3 * 2 / 2 =
          // 3 pairs, so the result is {4, 3}; a case with two inputs needs a single column and
          // therefore changes Result to "float<4 x 1>" along with the inputs.
          return c.add(new BatchedPairwiseDotProductNode(
              "node", c.ty("Result"), c.vs("Inputs")));
        }}},
      {"BatchedPairwiseDotProductGrad",
       {{{"OutputGrad", "float<4 x 3>"},
         {"OriginalInputs", "float<4 x 5>;float<4 x 5>;float<4 x 5>"},
         {"Results", "float<4 x 5>;float<4 x 5>;float<4 x 5>"}},
        [](Ctx &c) {
          // This node has as many results as it has original inputs, so its constructor cannot
          // list them. They are attached one by one below, before the node enters the function.
          auto *N = new BatchedPairwiseDotProductGradNode(
              "node", c.v("OutputGrad"), c.vs("OriginalInputs"));
          // The texts are split by hand instead of through vs(), because result types are needed
          // here and not placeholders. A case may list fewer types than there are inputs, which is
          // how the missing gradient is tested.
          for (const std::string &t : split(c.at("Results"), ';')) {
            N->addResult(c.M.uniqueType(parseType(t)));
          }
          return c.add(N);
        }}},
      {"BatchedUnaryEmbeddingsBags",
       {{{"Weights", "float<2 x 50 x 1>"},
         {"TableOffsets", "index64<4>"},
         {"Offsets", "index64<31>"},
         {"Indices", "index64<40>"},
         {"Result", "float<2 x 10 x 3>"}},
        [](Ctx &c) {
          // Three numbers decide the result shape. The 4 table offsets delimit 3 tables, the 31
          // offsets delimit 30 bags, and 30 bags shared by 3 tables leave 10 per table. With the 2
          // rows of Weights in front this gives {2, 10, 3}.
          return c.add(new BatchedUnaryEmbeddingsBagsNode(
              "node", c.ty("Result"), c.v("Weights"), c.v("TableOffsets"),
              c.v("Offsets"), c.v("Indices")));
        }}},
      {"IntNBitSplitEmbeddingBags",
       {{{"DevWeights", "uindex8<100>"},
         {"UvmWeights", "uindex8<100>"},
         {"WeightsPlacements", "index32<4>"},
         {"WeightsOffsets", "index64<4>"},
         {"WeightsTys", "uindex8<4>"},
         {"DimOffsets", "index32<5>"},
         {"Indices", "index64<30>"},
         {"Offsets", "index64<41>"},
         {"TotalDims", "96"},
         {"Result", "float<10 x 96>"}},
        [](Ctx &c) {
          // The 5 entries of DimOffsets delimit 4 tables, which is why WeightsPlacements,
          // WeightsOffsets and WeightsTys have 4 entries. The 41 offsets delimit 40 bags, or 10
          // per table, so the result has 10 rows; its 96 columns must equal TotalDims.
          return c.add(new IntNBitSplitEmbeddingBagsNode(
              "node", c.ty("Result"), c.v("DevWeights"), c.v("UvmWeights"),
              c.v("WeightsPlacements"), c.v("WeightsOffsets"),
              c.v("WeightsTys"), c.v("DimOffsets"), c.v("Indices"),
              c.v("Offsets"), c.i64("TotalDims"),
              SplitEmbeddingPoolingMode::EP_SUM,
              SplitEmbeddingSparseType::EST_FLOAT));
        }}},
      {"IntNBitSplitEmbeddingWeightedBags",
       {{{"DevWeights", "uindex8<100>"},
         {"UvmWeights", "uindex8<100>"},
         {"WeightsPlacements", "index32<4>"},
         {"WeightsOffsets", "index64<4>"},
         {"WeightsTys", "uindex8<4>"},
         {"DimOffsets", "index32<5>"},
         {"Indices", "index64<30>"},
         {"Offsets", "index64<41>"},
         {"IndiceWeight", "float<30>"},
         {"TotalDims", "96"},
         {"Result", "float<10 x 96>"}},
        [](Ctx &c) {
          // Same shapes as the unweighted kind, plus one weight per index: IndiceWeight has 30
          // entries because Indices has 30. Changing one of the two sizes alone breaks the node.
          return c.add(new IntNBitSplitEmbeddingWeightedBagsNode(
              "node", c.ty("Result"), c.v("DevWeights"), c.v("UvmWeights"),
              c.v("WeightsPlacements"), c.v("WeightsOffsets"),
              c.v("WeightsTys"), c.v("DimOffsets"), c.v("Indices"),
              c.v("Offsets"), c.v("IndiceWeight"), c.i64("TotalDims"),
              SplitEmbeddingPoolingMode::EP_SUM,
              SplitEmbeddingSparseType::EST_FLOAT));
        }}},
      {"GaussianFill",
       {{{"Input", "float<3 x 4>"}, {"Result", "float16<3 x 4>"}},
        [](Ctx &c) {
          // The result is float16 although the input is float. A case that makes the result float
          // as well fails verification without a line of output.
          return c.add(new GaussianFillNode("node", c.ty("Result"),
                                            c.v("Input"), 0.0f, 1.0f, 0.0f));
        }}},
      {"Relu",
       {unary,
        [](Ctx &c) {
          return c.add(new ReluNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"ReluGrad",
       {unaryGrad,
        [](Ctx &c) {
          // The three operands of a unary gradient are passed in the order input, original output,
          // incoming gradient. The result type comes from the input, so a mismatch on the result
          // side has to be set through retype().
          Node *N = c.add(new ReluGradNode(
              "node", c.v("Input"), c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult")));
          c.retype(N, 0, "GradOfInputNamedInput");
          return N;
        }}},
      {"HardSwish",
       {unary,
        [](Ctx &c) {
          return c.add(new HardSwishNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"Gelu",
       {unary,
        [](Ctx &c) {
          return c.add(new GeluNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"Clip",
       {with(unary, {{"Min", "-1"}, {"Max", "1"}}),
        [](Ctx &c) {
          // Min and Max are read from the arguments so that cases can break their order. The
          // defaults of -1 and 1 satisfy the rule that Min is strictly below Max; equal values
          // already fail.
          return c.add(new ClipNode("node", c.ty("Result"), c.v("Input"),
                                    c.f("Min"), c.f("Max")));
        }}},
      {"PRelu",
       {with(unary, {{"Slope", "float<2 x 3>"}}),
        [](Ctx &c) {
          return c.add(new PReluNode("node", c.ty("Result"), c.v("Input"),
                                     c.v("Slope")));
        }}},
      {"Sigmoid",
       {unary,
        [](Ctx &c) {
          return c.add(new SigmoidNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"SigmoidGrad",
       {unaryGrad,
        [](Ctx &c) {
          Node *N = c.add(new SigmoidGradNode(
              "node", c.v("Input"), c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult")));
          c.retype(N, 0, "GradOfInputNamedInput");
          return N;
        }}},
      {"Swish",
       {unary,
        [](Ctx &c) {
          return c.add(new SwishNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"Tanh",
       {unary,
        [](Ctx &c) {
          return c.add(new TanhNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"TanhGrad",
       {unaryGrad,
        [](Ctx &c) {
          Node *N = c.add(new TanhGradNode(
              "node", c.v("Input"), c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult")));
          c.retype(N, 0, "GradOfInputNamedInput");
          return N;
        }}},
      {"LeakyRelu",
       {unary,
        [](Ctx &c) {
          return c.add(
              new LeakyReluNode("node", c.ty("Result"), c.v("Input"), 0.1f));
        }}},
      {"SoftPlus",
       {unary,
        [](Ctx &c) {
          return c.add(new SoftPlusNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"Reshape",
       {{{"Input", "float<2 x 3 x 4>"}, {"Result", "float<6 x 4>"}},
        [](Ctx &c) {
          // The target dims {6, 4} are fixed and do not follow a changed "Result". The cases
          // therefore work on the input and result types, where 2 * 3 * 4 = 24 elements must equal
          // 6 * 4 = 24.
          return c.add(new ReshapeNode("node", c.ty("Result"), c.v("Input"),
                                       {6, 4}, "*"));
        }}},
      {"Transpose",
       {{{"Input", "float<2 x 3 x 4>"},
         {"Shuffle", "2,0,1"},
         {"Result", "float<4 x 2 x 3>"}},
        [](Ctx &c) {
          // Entry i of Shuffle names the input dimension that becomes result dimension i. For the
          // input {2, 3, 4} and the shuffle 2, 0, 1 that gives {4, 2, 3}.
          return c.add(new TransposeNode("node", c.ty("Result"), c.v("Input"),
                                         c.ul("Shuffle"), "*"));
        }}},
      {"Concat",
       {{{"Inputs", "float<2 x 3>;float<2 x 4>"},
         {"Dim", "1"},
         {"Result", "float<2 x 7>"}},
        [](Ctx &c) {
          // The inputs agree in dimension 0 and are joined along dimension 1, so the result is 3 +
          // 4 = 7 wide. Changing the inputs usually means changing Result too, or a second report
          // about the joined dims can appear.
          return c.add(new ConcatNode("node", c.ty("Result"), c.vs("Inputs"),
                                      c.u("Dim")));
        }}},
      {"Slice",
       {{{"Input", "float<4 x 6>"}, {"Start", "1,2"}, {"Result", "float<2 x 4>"}},
        [](Ctx &c) {
          // The extent of the slice comes from the result type, so there is no argument for it.
          // Start {1, 2} plus extent {2, 4} ends at {3, 6}, which lies within {4, 6} and touches
          // its edge in dimension 1.
          return c.add(new SliceNode("node", c.ty("Result"), c.v("Input"),
                                     c.ul("Start")));
        }}},
      {"InsertTensor",
       {{{"Big", "float<4 x 6>"},
         {"Small", "float<1 x 2>"},
         {"Start", "1,0"},
         {"Count", "3"},
         {"Axis", "1"}},
        [](Ctx &c) {
          // Small is written Count times along Axis, beginning at Start. The defaults fill a row
          // exactly: column 0 plus 3 copies of 2 columns ends at 6, the width of Big. One more
          // copy, or a start in a later column, runs over the edge.
          Node *N = c.add(new InsertTensorNode("node", c.v("Big"), c.v("Small"),
                                               c.ul("Start"), c.u("Count"),
                                               c.u("Axis")));
          // "Result" is not among the defaults, because the node takes its result type from Big.
          // It is replaced here when a case asks for a result that differs from Big.
          c.retype(N, 0, "Result");
          return N;
        }}},
      {"Gather",
       {{{"Data", "float<5 x 4>"},
         {"Indices", "index64<2 x 3>"},
         {"BatchDims", "0"},
         {"Result", "float<2 x 3 x 4>"}},
        [](Ctx &c) {
          // Indices takes the place of dimension BatchDims of Data. With BatchDims 0 the 5 of {5,
          // 4} is replaced by {2, 3}, which gives {2, 3, 4}.
          return c.add(new GatherNode("node", c.ty("Result"), c.v("Data"),
                                      c.v("Indices"), c.u("BatchDims")));
        }}},
      {"GatherND",
       {{{"Data", "float<2 x 3 x 4>"},
         {"Indices", "index64<5 x 2>"},
         {"BatchDims", "0"},
         {"Result", "float<5 x 4>"}},
        [](Ctx &c) {
          // The last dimension of Indices is the length of an index tuple. Tuples of 2 address the
          // first two dimensions of {2, 3, 4} and leave slices of 4; with 5 tuples the result is
          // {5, 4}.
          return c.add(new GatherNDNode("node", c.ty("Result"), c.v("Data"),
                                        c.v("Indices"), c.u("BatchDims")));
        }}},
      {"GatherElements",
       {{{"Data", "float<3 x 4>"},
         {"Indices", "index64<3 x 2>"},
         {"Dim", "1"},
         {"Result", "float<3 x 2>"}},
        [](Ctx &c) {
          // The result has exactly the dims of Indices, and Indices must have the rank of Data. A
          // case that changes the shape of Indices thus changes Result with it, to reach the check
          // it is meant for.
          return c.add(new GatherElementsNode("node", c.ty("Result"),
                                              c.v("Data"), c.v("Indices"),
                                              c.u("Dim")));
        }}},
      {"GatherRanges",
       {{{"Data", "float<10>"},
         {"Ranges", "index64<4 x 3 x 2>"},
         {"Output", "float<7>"},
         {"Lengths", "index64<4>"}},
        [](Ctx &c) {
          // A node with two results, whose types are passed in result order: Output, then Lengths.
          // The first dimension of Ranges counts the examples, 4, and must match the 4 entries of
          // Lengths.
          return c.add(new GatherRangesNode("node", c.ty("Output"),
                                            c.ty("Lengths"), c.v("Data"),
                                            c.v("Ranges")));
        }}},
      {"ScatterData",
       {{{"Data", "float<4 x 5 x 6>"},
         {"Indices", "index64<2 x 1>"},
         {"Slices", "float<2 x 5 x 6>"},
         {"Cumulative", "0"}},
        [](Ctx &c) {
          // Indices of {2, 1} hold 2 index tuples of length 1. One Data dimension is used up by
          // the index, so each slice covers the remaining {5, 6}, and with 2 slices the Slices
          // operand is {2, 5, 6}.
          Node *N = c.add(new ScatterDataNode("node", c.v("Data"),
                                              c.v("Indices"), c.v("Slices"),
                                              c.b("Cumulative")));
          c.retype(N, 0, "Result");
          return N;
        }}},
      {"Tile",
       {{{"Input", "float<2 x 3>"},
         {"Count", "3"},
         {"Axis", "1"},
         {"Result", "float<2 x 9>"}},
        [](Ctx &c) {
          // The dimension named by Axis is multiplied by Count: 3 columns times 3 tiles give 9.
          // The other dimension is unchanged.
          return c.add(new TileNode("node", c.ty("Result"), c.v("Input"),
                                    c.u("Count"), c.u("Axis")));
        }}},
      {"BatchOneHot",
       {{{"Data", "float<3 x 2>"},
         {"Lengths", "index32<2>"},
         {"Values", "float<5>"},
         {"Result", "float<3 x 5>"}},
        [](Ctx &c) {
          // Lengths has one entry per Data column, 2. Values supplies the columns of the result,
          // 5, and the examples its rows, 3.
          return c.add(new BatchOneHotNode("node", c.ty("Result"), c.v("Data"),
                                           c.v("Lengths"), c.v("Values")));
        }}},
      {"SpaceToDepth",
       {{{"Input", "float<1 x 4 x 6 x 3>"},
         {"BlockSize", "2"},
         {"Result", "float<1 x 2 x 3 x 12>"}},
        [](Ctx &c) {
          // Height and width shrink by the block size while the channels grow by its square: 4 / 2
          // = 2, 6 / 2 = 3 and 3 * 2 * 2 = 12.
          return c.add(new SpaceToDepthNode("node", c.ty("Result"),
                                            c.v("Input"), c.u("BlockSize")));
        }}},
      {"ResizeNearest",
       {{{"Input", "float<1 x 4 x 4 x 3>"},
         {"Scale", "1,2,2,1"},
         {"Result", "float<1 x 8 x 8 x 3>"}},
        [](Ctx &c) {
          return c.add(new ResizeNearestNode("node", c.ty("Result"),
                                             c.v("Input"), c.fl("Scale")));
        }}},
      {"ResizeBilinear",
       {{{"Input", "float<1 x 4 x 4 x 3>"},
         {"Scale", "1,2,1.5,1"},
         {"Result", "float<1 x 8 x 6 x 3>"}},
        [](Ctx &c) {
          // Each result dimension is the input dimension times its factor. The factor 1.5 turns
          // the width 4 into 6, and the factor 2 turns the height 4 into 8.
          return c.add(new ResizeBilinearNode("node", c.ty("Result"),
                                              c.v("Input"), c.fl("Scale")));
        }}},
      {"Broadcast",
       {{{"Input", "float<3 x 1>"},
         {"Axis", "1"},
         {"TargetDim", "2,3,4"},
         {"Result", "float<2 x 3 x 4>"}},
        [](Ctx &c) {
          // Axis is the target dimension where the first input dimension is placed. With Axis 1,
          // the input {3, 1} lines up with the 3 and the 4 of {2, 3, 4}: the 3 matches, and the 1
          // is stretched to 4.
          return c.add(new BroadcastNode("node", c.ty("Result"), c.v("Input"),
                                         c.u("Axis"), c.ul("TargetDim")));
        }}},
      {"SparseLabelSplit",
       {{{"Lengths", "index32<3>"},
         {"Indices", "index64<12>"},
         {"Values", "float<12>"},
         {"NumLabels", "3"},
         {"LabelValues", "float<3 x 4>"},
         {"ExampleIds", "index32<3 x 4>"},
         {"GradientOffsetMap", "index32<12>"}},
        [](Ctx &c) {
          // The three result types come first, then the operands. Dividing 12 indices among 3
          // labels leaves 4 per label, which is the {3, 4} of LabelValues and ExampleIds, while
          // GradientOffsetMap keeps one entry per index.
          return c.add(new SparseLabelSplitNode(
              "node", c.ty("LabelValues"), c.ty("ExampleIds"),
              c.ty("GradientOffsetMap"), c.v("Lengths"), c.v("Indices"),
              c.v("Values"), c.u("NumLabels")));
        }}},
      {"Flip",
       {with(unary, {{"Axis", "1"}}),
        [](Ctx &c) {
          return c.add(new FlipNode("node", c.ty("Result"), c.v("Input"),
                                    c.u("Axis")));
        }}},
      {"SGD",
       {{{"Gradient", "float<2 x 3>"}, {"Weight", "float<2 x 3>"}},
        [](Ctx &c) {
          // The updated weight takes its type from Weight, so "UpdatedWeight" is absent from the
          // defaults and applied through retype(). The numeric training parameters are fixed.
          Node *N = c.add(new SGDNode("node", c.v("Gradient"), c.v("Weight"),
                                      0.0f, 0.0f, 0.1f, 0.0f, 1));
          c.retype(N, 0, "UpdatedWeight");
          return N;
        }}},
      {"TraceEvent",
       {{{"Data", "index64<4>"}, {"Index", "3"}},
        [](Ctx &c) {
          // Index 3 is the last valid position in the 4 elements of Data. The failing case uses 4,
          // the first value past the end.
          return c.add(
              new TraceEventNode("node", c.v("Data"), "e", "B", c.u("Index")));
        }}},
      {"QuantizationProfile",
       {{{"Input", "float<2 x 3>"},
         {"Histogram", "float<10>"},
         {"ComputationInfo", "float<2>"}},
        [](Ctx &c) {
          // Histogram and ComputationInfo are operands and not results, so they are created as
          // placeholders. ComputationInfo holds a minimum and a maximum, hence its size of 2.
          return c.add(new QuantizationProfileNode(
              "node", c.v("Input"), c.v("Histogram"), c.v("ComputationInfo"),
              "x", 0));
        }}},
      {"IntLookupTable",
       {{{"Input", "i8[S:0.5 O:0]<2 x 3>"},
         {"Mapping", "i8[S:0.25 O:0]<256>"},
         {"Result", "i8[S:0.25 O:0]<2 x 3>"}},
        [](Ctx &c) {
          // The table needs one entry per value of the input kind: an 8-bit input has 2^8 = 256
          // values. Mapping must also have the same type as the result in element kind, while the
          // input may use a different scale.
          return c.add(new IntLookupTableNode("node", c.ty("Result"),
                                              c.v("Input"), c.v("Mapping")));
        }}},
      {"Quantize",
       {{{"Input", "float<2 x 3>"}, {"Result", "i8[S:0.5 O:0]<2 x 3>"}},
        [](Ctx &c) {
          return c.add(new QuantizeNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"Dequantize",
       {{{"Input", "i8[S:0.5 O:0]<2 x 3>"}, {"Result", "float<2 x 3>"}},
        [](Ctx &c) {
          return c.add(
              new DequantizeNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"RescaleQuantized",
       {{{"Input", "i8[S:0.5 O:0]<2 x 3>"},
         {"Result", "i8[S:0.25 O:1]<2 x 3>"}},
        [](Ctx &c) {
          return c.add(
              new RescaleQuantizedNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"TopK",
       {{{"Input", "float<2 x 10>"},
         {"K", "3"},
         {"Values", "float<2 x 3>"},
         {"Indices", "index64<2 x 3>"}},
        [](Ctx &c) {
          // The last input dimension is replaced by K: {2, 10} with K 3 gives {2, 3}. Values and
          // Indices share this shape, so cases that test K change K and both result types
          // together.
          return c.add(new TopKNode("node", c.ty("Values"), c.ty("Indices"),
                                    c.v("Input"), c.u("K")));
        }}},
      {"LSTMUnit",
       {{{"Input", "float<2 x 16>"}, {"C", "float<2 x 4>"}},
        [](Ctx &c) {
          // Both result types are left to the node, so the cases can vary just the two operands.
          // The input must be four times as wide as C, here 16 for 4, with the same number of
          // rows.
          return c.add(new LSTMUnitNode("node", c.v("Input"), c.v("C")));
        }}},
      {"ConvertTo",
       {{{"Input", "float<2 x 3>"}, {"Result", "float16<2 x 3>"}},
        [](Ctx &c) {
          return c.add(new ConvertToNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"AudioSpectrogram",
       {{{"Input", "float<16000>"},
         {"Window", "float<480>"},
         {"TwiddleFactors", "float<512>"},
         {"BitReverseIndices", "index32<256>"},
         {"ComplexToRealWeights", "float<256>"},
         {"WindowSize", "480"},
         {"WindowStride", "160"},
         {"Spectrogram", "float<98 x 257>"}},
        [](Ctx &c) {
          // The number of windows is (16000 - 480) / 160 + 1 = 98. A window of 480 samples uses an
          // FFT length of 512, which fixes the other sizes: 512 twiddle factors, 256 bit-reversal
          // indices, 256 conversion weights, and 512 / 2 + 1 = 257 columns in the result.
          return c.add(new AudioSpectrogramNode(
              "node", c.ty("Spectrogram"), c.v("Input"), c.v("Window"),
              c.v("TwiddleFactors"), c.v("BitReverseIndices"),
              c.v("ComplexToRealWeights"), c.u("WindowSize"),
              c.u("WindowStride"), true));
        }}},
      {"MFCC",
       {{{"Spectrogram", "float<98 x 257>"},
         {"MelWeights", "float<300>"},
         {"MelRanges", "index32<80>"},
         {"DctMat", "float<13 x 40>"},
         {"SampleRate", "16000"},
         {"LowerFrequency", "20"},
         {"UpperFrequency", "4000"},
         {"FilterBankCount", "40"},
         {"NumCoefficients", "13"},
         {"Coefficients", "float<98 x 13>"}},
        [](Ctx &c) {
          // The width of the spectrogram has to be a power of two plus one, and 257 is 256 + 1.
          // MelRanges holds two bins per filter, 2 * 40 = 80, and DctMat has one row per
          // coefficient and one column per filter, {13, 40}. The upper frequency must lie above
          // the lower one and below half the sample rate, 8000.
          return c.add(new MFCCNode(
              "node", c.ty("Coefficients"), c.v("Spectrogram"),
              c.v("MelWeights"), c.v("MelRanges"), c.v("DctMat"),
              c.f("SampleRate"), c.f("LowerFrequency"),
              c.f("UpperFrequency"), c.u("FilterBankCount"),
              c.u("NumCoefficients")));
        }}},
      {"NonMaxSuppression",
       {{{"Boxes", "float<1 x 10 x 4>"},
         {"Scores", "float<1 x 3 x 10>"},
         {"IsTFVersion4", "0"},
         {"Indices", "index64<9 x 3>"},
         {"NumberOfSelectedIndices", "index64<9 x 3>"}},
        [](Ctx &c) {
          // In the default mode both operands start with a batch dimension, and the 10 boxes
          // appear second in Boxes but last in Scores. With "IsTFVersion4" set there is no batch:
          // Boxes of {10, 4} go with Scores of {10}.
          return c.add(new NonMaxSuppressionNode(
              "node", c.ty("Indices"), c.ty("NumberOfSelectedIndices"),
              c.v("Boxes"), c.v("Scores"), 0, 3, 0.5f, 0.1f,
              c.b("IsTFVersion4")));
        }}},
      {"TFLiteDetectionPostProcess",
       {{{"Boxes", "float<1 x 10 x 4>"},
         {"Scores", "float<1 x 10 x 3>"},
         {"Anchors", "float<10 x 4>"},
         {"NumClasses", "3"},
         {"MaxDetections", "5"},
         {"IouThreshold", "0.5"},
         {"ScoreThreshold", "0.5"},
         {"RegularNMS", "0"},
         {"DetectionBoxes", "float<5 x 4>"},
         {"DetectionClasses", "index32<5>"},
         {"DetectionScores", "float<5>"},
         {"NumDetections", "index32<1>"}},
        [](Ctx &c) {
          // Four result types come first. Without regular suppression the number of detections is
          // the smaller of MaxDetections and the number of anchors, here 5 and 10, so the results
          // are sized for 5. A case that changes either number has to consider the three detection
          // results together.
          return c.add(new TFLiteDetectionPostProcessNode(
              "node", c.ty("DetectionBoxes"), c.ty("DetectionClasses"),
              c.ty("DetectionScores"), c.ty("NumDetections"), c.v("Boxes"),
              c.v("Scores"), c.v("Anchors"), c.u("NumClasses"),
              c.u("MaxDetections"), 1, 5, c.f("IouThreshold"),
              c.f("ScoreThreshold"), 10.0f, 10.0f, 5.0f, 5.0f,
              c.b("RegularNMS")));
        }}},
      {"ROIAlign",
       {{{"FeatureMap", "float<2 x 8 x 8 x 3>"},
         {"Boxes", "float<4 x 4>"},
         {"BatchIndices", "index64<4>"},
         {"Rotated", "0"},
         {"Result", "float<4 x 2 x 2 x 3>"}},
        [](Ctx &c) {
          // The result has one grid per box: 4 boxes, a grid of 2 by 2, and the 3 channels of the
          // feature map. The grid size is a literal here, so a case tests it by changing Result.
          return c.add(new ROIAlignNode(
              "node", c.ty("Result"), c.v("FeatureMap"), c.v("Boxes"),
              c.v("BatchIndices"), 0, 2, 2, 2, 1.0f, false, c.b("Rotated")));
        }}},
      {"BBoxTransform",
       {{{"Rois", "float<3 x 5>"},
         {"Deltas", "float<3 x 8>"},
         {"ImInfo", "float<2 x 3>"},
         {"Weights", "1,1,1,1"},
         {"Rotated", "0"},
         {"AngleBoundOn", "0"},
         {"AngleBoundLo", "-90"},
         {"AngleBoundHi", "90"},
         {"BoxOut", "float<3 x 8>"},
         {"RoiBatchSplits", "float<2>"}},
        [](Ctx &c) {
          // A region is 4 coordinates after a batch index, so Rois has 5 columns. Deltas holds 4
          // values for each of 2 classes, 8 columns, and BoxOut has the type of Deltas. ImInfo
          // describes 2 images, which sets the 2 entries of RoiBatchSplits. Rotated boxes have 5
          // coordinates instead, giving 6 and 10 columns.
          return c.add(new BBoxTransformNode(
              "node", c.ty("BoxOut"), c.ty("RoiBatchSplits"), c.v("Rois"),
              c.v("Deltas"), c.v("ImInfo"), c.fl("Weights"), true,
              c.b("Rotated"), c.b("AngleBoundOn"), c.i64("AngleBoundLo"),
              c.i64("AngleBoundHi"), 1.0f, false));
        }}},
      {"CollectRpnProposals",
       {{{"RoisIn", "float<6 x 4>;float<5 x 4>"},
         {"RoisProbsIn", "float<6>;float<5>"},
         {"RpnMaxLevel", "3"},
         {"RpnMinLevel", "2"},
         {"RpnPostNmsTopN", "8"},
         {"Result", "float<8 x 4>"}},
        [](Ctx &c) {
          // There must be one input per level, and levels 2 to 3 are 3 - 2 + 1 = 2 levels, so both
          // lists have 2 entries. Each score list is as long as its list of regions, 6 and 5. The
          // result has RpnPostNmsTopN rows.
          return c.add(new CollectRpnProposalsNode(
              "node", c.ty("Result"), c.vs("RoisIn"), c.vs("RoisProbsIn"),
              c.i64("RpnMaxLevel"), c.i64("RpnMinLevel"),
              c.u("RpnPostNmsTopN")));
        }}},
  };
  return table;
}

/// One expected report. The context is the node's description (Full), its
/// name in its function (Short), or the name of another node, storage
/// without a function (\p other); one-of reports keep the context on the
/// message's line.
struct Rep {
  // Chooses the first part of the expected text in render(). Full and Short are computed from the
  // node under test, while Other uses the stored name, because the reporting object is then a
  // different one.
  enum Context { Full, Short, Other } context;
  // Read just when the context is Other, and left empty by the helper functions. in() fills it.
  std::string other;
  // The declaration order matters: the helpers below use brace initialization, which fills
  // context, other, msg, lhs, rhs and cmp by position. A field inserted in between would shift the
  // strings without a compile error, since these are all std::string.
  std::string msg, lhs, rhs, cmp;
  // Not named in the brace initializers, so it keeps its default of false unless oneOf() sets it.
  bool oneOf{false};

  /// The same report with the short context of the node \p name.
  Rep in(const std::string &name) const {
    // Works on a copy, so a helper's report can be adapted in place: shrt("Indices must be a 1D
    // vector", "2", "1").in(orig) keeps message, values and comparison and swaps the context. The
    // line-break behaviour of a one-of report is kept as well.
    Rep r = *this;
    r.context = Other;
    r.other = name;
    return r;
  }
};

// A report that opens with the node's whole description. The left and right values are given as
// printed text, and cmp is the printed name of the comparison, which has to be passed when the
// check is not an equality.
Rep full(std::string msg, std::string lhs, std::string rhs,
         std::string cmp = "Equal") {
  return {Rep::Full, "", msg, lhs, rhs, cmp};
}
// Like full(), but for checks that report with the node's name and its function. Which of the two
// applies depends on the check itself, so the same message can appear with full() for one kind and
// with shrt() for another, as with "Lengths must be a 1D vector".
Rep shrt(std::string msg, std::string lhs, std::string rhs,
         std::string cmp = "Equal") {
  return {Rep::Short, "", msg, lhs, rhs, cmp};
}
// For checks of a value against a list of allowed ones. The right side is the list as printed,
// with ", " after the last entry too, so "0, 1, " has to be written with its trailing blank.
Rep oneOf(std::string msg, std::string lhs, std::string rhs) {
  Rep r{Rep::Short, "", msg, lhs, rhs, "Equal"};
  r.oneOf = true;
  return r;
}
/// The helpers' reports.
Rep badType(std::string lhs, std::string rhs) {
  // Both sides go through T(), which parses the text and prints it again. Cases can therefore use
  // the short form "float<4 x 2>" while the comparison uses the printed form of the type.
  return shrt("Mismatching type", T(lhs), T(rhs));
}
// Takes shapes as they are printed, "{2, 4}", and not as type texts. The order of the sides
// matters, since kinds differ in whether they put the result or the input on the left.
Rep badDims(std::string lhs, std::string rhs) {
  return shrt("Mismatching dimensions", lhs, rhs);
}
// Takes the bare names of the element kinds, such as "float16", without dimensions.
Rep badKind(std::string lhs, std::string rhs) {
  return shrt("Mismatching element type", lhs, rhs);
}
// Expects the list of two index kinds in the order index64, index32. Operands that take another
// set of kinds need oneOf() directly, as the Indicator of FillExamplesWithIndicator does with bool
// added.
Rep badIndexKind(std::string lhs) {
  return oneOf("Mismatching element type", lhs, "index64, index32, ");
}
// The sides are flags printed as "1" and "0", so ("1", "0") means that the left type is quantized
// and the right one is not.
Rep badQuantized(std::string lhs, std::string rhs) {
  return shrt("Mismatching isQuantized", lhs, rhs);
}

// Builds the text that verification should have written, with the reports in the given order and
// nothing between them. shrt("Weights must be a 1D vector", "2", "1") becomes "In 'node' From
// 'main'", the message, "For comparison `LHS Equal RHS` with:", "LHS: 2" and "RHS: 1", each on its
// own line. An empty list gives an empty text, which is what a silent failure must match.
std::string render(const std::vector<Rep> &reports, const Node *N) {
  std::string text;
  for (const Rep &r : reports) {
    switch (r.context) {
    case Rep::Full:
      text += N->getDebugDesc();
      break;
    case Rep::Short:
      // The function name is the literal from Ctx, where F is created as "main". The node's name
      // is read from the node, so it follows whatever name the recipe passes.
      text += "In '" + N->getName().str() + "' From 'main'";
      break;
    case Rep::Other:
      text += "In '" + r.other + "'";
      break;
    }
    // One-of reports run the context and the message together on one line, so the line break
    // between them is left out. The rest of the layout is the same for both forms.
    if (!r.oneOf) {
      text += "\n";
    }
    text += r.msg + "\nFor comparison `LHS " + r.cmp + " RHS` with:\nLHS: " +
            r.lhs + "\nRHS: " + r.rhs + "\n";
  }
  return text;
}

/// A node of \p kind with \p changes applied to its valid arguments, and
/// the reports its verification must print (none for a silent failure).
struct Case {
  // Key into recipes(). A kind without an entry there ends runCases() with a failure.
  const char *kind;
  // Holds what differs from the valid node. Some cases change several arguments to break a single
  // rule, because a change to one operand would otherwise also upset a related one and add further
  // reports.
  Args changes;
  // The complete list, in the order in which the checks run. One change can break more than one
  // check, and then the follow-up reports belong here too.
  std::vector<Rep> reports;
};

// For each case this merges the arguments, builds the node in a fresh module, verifies it with
// standard error captured, and compares both the verdict and the text. Rebuilding everything per
// case keeps one broken node from affecting the next.
void runCases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    // Many cases share a kind, so the trace also lists the changed arguments, for instance "Tile
    // Result=float<2 x 8>". Without them a failure could not be matched to its entry in the table.
    std::string what = c.kind;
    for (const auto &kv : c.changes) {
      what += " " + kv.first + "=" + kv.second;
    }
    SCOPED_TRACE(what);
    auto it = recipes().find(c.kind);
    // Guards the dereference of the iterator below. ASSERT_NE returns from runCases() at once, so
    // the remaining cases of the same list are not run after an unknown kind.
    ASSERT_NE(it, recipes().end());
    Ctx ctx;
    ctx.args = with(it->second.defaults, c.changes);
    // The node is built before the capture starts, so output from its construction does not mix
    // with that of verification.
    Node *N = it->second.make(ctx);
    ::testing::internal::CaptureStderr();
    // Capturing covers just this call. It is ended on the next line, before the checks, because
    // gtest allows one capture of standard error at a time and the next case starts its own.
    bool valid = N->verify();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Checked apart from the text, because a silent failure prints nothing: for cases with an
    // empty report list this is the check that tells a rejected node from an accepted one.
    EXPECT_FALSE(valid);
    // Compares the whole output, so a missing report, an extra one or a changed order fails the
    // case. The node must still exist here, since render() asks it for its description and name.
    EXPECT_EQ(err, render(c.reports, N));
  }
}


/// Arguments of valid nodes beyond the defaults: edge cases that pass.
struct PassCase {
  // Like Case, but without reports: such a node must be accepted and print nothing.
  const char *kind;
  Args changes;
};

TEST(VerifyRulesIITest, EdgeCasesThatPass) {
  // Some numbers behind entries that carry no note: ConvertTo keeps the 4 values of a row while
  // the space for scale and offset shrinks, 12 - 8 = 4 and 8 - 4 = 4. BBoxTransform with rotated
  // boxes needs 5 coordinates plus a batch index, 6 columns, and 2 * 5 = 10 columns of deltas; its
  // default angle bounds of -90 and 90 are 180 apart, as required. The ui8fusedfp16 rows of 14
  // columns hold 10 values and 4 extra bytes.
  const PassCase cases[] = {
      // Lengths of a lengths sum may be of any kind.
      {"LengthsSum", {{"Lengths", "i64[S:1 O:0]<4>"}}},
      // The byte row-wise bag takes 32-bit offsets too.
      {"EmbeddingBagByteRowwiseOffsets", {{"Offsets", "index32<4>"}}},
      // 4-bit rows pack two values per byte: 10 values need 5 + 8 bytes.
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "ui4fused[S:1 O:0]<10 x 13>"}, {"Result", "float<4 x 10>"}}},
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "ui8fusedfp16[S:1 O:0]<10 x 14>"},
        {"Result", "float16<4 x 10>"}}},
      // Scalar lengths put no dimension in front of the mask.
      {"SparseToDenseMask",
       {{"Lengths", "index32<>"}, {"Result", "float<4 x 2>"}}},
      // The sigmoid's quantized path compares kinds and shapes only.
      {"Sigmoid",
       {{"Input", "i8[S:0.5 O:0]<2 x 3>"}, {"Result", "i8[S:0.25 O:3]<2 x 3>"}}},
      // Gather with batch dims keeps Data's leading dims and all of
      // Indices'.
      {"Gather",
       {{"Data", "float<2 x 5 x 4>"},
        {"BatchDims", "1"},
        {"Result", "float<2 x 2 x 3 x 4>"}}},
      {"GatherND",
       {{"Indices", "index64<2 x 2 x 1>"},
        {"BatchDims", "1"},
        {"Result", "float<2 x 2 x 4>"}}},
      // A cumulative scatter does not compare quantization parameters.
      {"ScatterData",
       {{"Data", "i8[S:0.5 O:1]<4 x 5 x 6>"},
        {"Slices", "i8[S:0.25 O:2]<2 x 5 x 6>"},
        {"Cumulative", "1"}}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 8>"}}},
      // Scale 1.5 on a dimension of 3 gives 4.
      {"ResizeNearest",
       {{"Input", "float<1 x 3 x 4 x 3>"},
        {"Scale", "1,1.5,2,1"},
        {"Result", "float<1 x 4 x 8 x 3>"}}},
      {"NonMaxSuppression",
       {{"IsTFVersion4", "1"}, {"Boxes", "float<10 x 4>"}, {"Scores", "float<10>"}}},
      // Without regular suppression, no more detections than anchors.
      {"TFLiteDetectionPostProcess",
       {{"MaxDetections", "12"},
        {"DetectionBoxes", "float<10 x 4>"},
        {"DetectionClasses", "index32<10>"},
        {"DetectionScores", "float<10>"}}},
      // An input of exactly one window.
      {"AudioSpectrogram",
       {{"Input", "float<480>"}, {"Spectrogram", "float<1 x 257>"}}},
      // Boxes with a batch column need no BatchIndices of their own.
      {"ROIAlign", {{"Boxes", "float<4 x 5>"}, {"BatchIndices", "index64<3>"}}},
      {"BBoxTransform",
       {{"Rois", "float<3 x 6>"},
        {"Deltas", "float<3 x 10>"},
        {"BoxOut", "float<3 x 10>"},
        {"Rotated", "1"},
        {"AngleBoundOn", "1"}}},
  };
  for (const PassCase &c : cases) {
    SCOPED_TRACE(c.kind);
    auto it = recipes().find(c.kind);
    // Placed before the capture starts, so that leaving the test early does not leave a capture of
    // standard error open.
    ASSERT_NE(it, recipes().end());
    Ctx ctx;
    ctx.args = with(it->second.defaults, c.changes);
    Node *N = it->second.make(ctx);
    ::testing::internal::CaptureStderr();
    bool valid = N->verify();
    // Ends the capture as well as reading it, so it must run in each round, even when verification
    // fails. On an unexpected failure the comparison with an empty text shows the reports in the
    // test output.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(valid);
  }
}

// The names of comparisons as they appear in reports, passed as the last argument of full() and
// shrt(). They must match the printed words exactly: the strict "less than" is printed as "Less",
// whereas its counterpart is "GreaterThan".
const char *GE = "GreaterEqual";
const char *GT = "GreaterThan";
const char *LE = "LessEqual";
const char *LT = "Less";
// Two 8-bit types with the same shape and offset that differ in scale alone, 0.5 against 0.25.
// Used together they satisfy checks of kind and shape while being unequal as types, which
// separates the quantized path of an activation from its floating-point path.
const std::string i8a = "i8[S:0.5 O:0]<2 x 3>";
const std::string i8b = "i8[S:0.25 O:0]<2 x 3>";

// Covers the sums over lengths, their gradients and the embedding bags. A Data operand without
// dimensions appears several times: it gives one report for rank 0 and one for the result's rank
// of 2 against 0, and no report about rows follows, since there are none to compare.
TEST(VerifyRulesIITest, SparseLengthsAndEmbeddingBags) {
  // Serves as an argument key and as the name of the placeholder made from it. The checks that a
  // gradient shares with its forward kind are reported under this placeholder, so their reports
  // use .in(orig).
  const std::string orig = "OriginalOutputForResult";
  // Here the left value is the width that Data would need for the given result, and the right
  // value is its actual width. A result of 4 columns needs 4 + 8 = 12 against 11. For 4-bit rows,
  // 12 columns take 6 bytes, so 6 + 8 = 14 against 13.
  const std::string noFused = "Result output shape should have second dim "
                              "without extra columns from scale/offset in "
                              "Data.";
  // When the original output of a gradient is changed, its incoming gradient is changed to the
  // same type, so that the row count is the one rule broken. For the rowwise quantized kind, a
  // Data operand without dimensions gives four reports, because its first dimension is compared
  // with Scales and Offsets before its rank is checked. In the size checks of Scales and Offsets,
  // the size of Data stands on the left: a Scales operand of 9 is reported as "10" and "9".
  runCases({
      {"LengthsSum", {{"Lengths", "index32<4 x 1>"}},
       {full("Lengths must be a 1D vector", "2", "1")}},
      {"LengthsSum", {{"Data", "float<>"}},
       {full("Data must have at least one dimension", "0", "1", GE),
        full("Result must have the rank of Data", "2", "0")}},
      {"LengthsSum", {{"Result", "float<5 x 3>"}},
       {full("Result must have one row per length", "5", "4")}},
      {"LengthsSum", {{"Result", "float<4 x 2>"}},
       {full("Result rows must have the shape of Data rows", "{2}", "{3}")}},

      {"SparseLengthsSum", {{"Result", "float16<4 x 3>"}},
       {badKind("float16", "float")}},
      {"SparseLengthsSum", {{"Indices", "i64[S:1 O:0]<6>"}},
       {badIndexKind("i64")}},
      {"SparseLengthsSum", {{"Lengths", "index64<4>"}},
       {badKind("index64", "index32")}},
      {"SparseLengthsSum", {{"Indices", "index64<6 x 1>"}},
       {shrt("Indices must be a 1D vector", "2", "1")}},
      {"SparseLengthsSum", {{"Lengths", "index32<4 x 1>"}},
       {shrt("Lengths must be a 1D vector", "2", "1")}},
      {"SparseLengthsSum", {{"Data", "float<>"}},
       {shrt("Data must have at least one dimension", "0", "1", GE),
        shrt("Result must have the rank of Data", "2", "0")}},
      {"SparseLengthsSum", {{"Result", "float<5 x 3>"}},
       {shrt("Result must have one row per length", "5", "4")}},
      {"SparseLengthsSum", {{"Result", "float<4 x 2>"}},
       {shrt("Result rows must have the shape of Data rows", "{2}", "{3}")}},

      // The gradients report the shared checks for the forward output.
      {"SparseLengthsSumGrad", {{"Indices", "index64<6 x 1>"}},
       {shrt("Indices must be a 1D vector", "2", "1").in(orig)}},
      {"SparseLengthsSumGrad",
       {{orig, "float<5 x 3>"}, {"GradOfOriginalOutputNamedResult", "float<5 x 3>"}},
       {shrt("Result must have one row per length", "5", "4").in(orig)}},
      {"SparseLengthsSumGrad", {{"GradOfOriginalOutputNamedResult", "float<4 x 2>"}},
       {badType("float<4 x 2>", "float<4 x 3>")}},
      {"SparseLengthsSumGrad", {{"GradOfInputNamedData", "float<10 x 2>"}},
       {badType("float<10 x 2>", "float<10 x 3>")}},
      {"SparseLengthsSumGrad", {{"GradOfInputNamedIndices", "index32<6>"}},
       {badType("index32<6>", "index64<6>")}},
      {"SparseLengthsSumGrad", {{"GradOfInputNamedLengths", "index32<5>"}},
       {badType("index32<5>", "index32<4>")}},

      {"SparseLengthsWeightedSum", {{"Weights", "float16<6>"}},
       {badKind("float16", "float")}},
      {"SparseLengthsWeightedSum", {{"Weights", "float<6 x 1>"}},
       {shrt("Weights must be a 1D vector", "2", "1")}},
      {"SparseLengthsWeightedSum", {{"Weights", "float<5>"}},
       {shrt("Weights and Indices must have the same size", "5", "6")}},
      {"SparseLengthsWeightedSum", {{"Result", "float<3 x 3>"}},
       {shrt("Result must have one row per length", "3", "4")}},

      {"SparseLengthsWeightedSumGrad", {{"Weights", "float<5>"}},
       {shrt("Weights and Indices must have the same size", "5", "6")
            .in(orig)}},
      {"SparseLengthsWeightedSumGrad",
       {{"GradOfOriginalOutputNamedResult", "float<4 x 2>"}},
       {badType("float<4 x 2>", "float<4 x 3>")}},
      {"SparseLengthsWeightedSumGrad", {{"GradOfInputNamedData", "float<10 x 2>"}},
       {badType("float<10 x 2>", "float<10 x 3>")}},
      {"SparseLengthsWeightedSumGrad", {{"GradOfInputNamedWeights", "float<5>"}},
       {badType("float<5>", "float<6>")}},
      {"SparseLengthsWeightedSumGrad", {{"GradOfInputNamedIndices", "index32<6>"}},
       {badType("index32<6>", "index64<6>")}},
      {"SparseLengthsWeightedSumGrad", {{"GradOfInputNamedLengths", "index32<5>"}},
       {badType("index32<5>", "index32<4>")}},

      {"Embedding", {{"Result", "float16<2 x 4 x 3>"}},
       {badKind("float16", "float")}},
      {"Embedding", {{"Indices", "i32[S:1 O:0]<2 x 4>"}}, {badIndexKind("i32")}},
      {"Embedding", {{"Weights", "float<10 x 3 x 1>"}},
       {shrt("Weights must be a 2D tensor", "3", "2")}},
      {"Embedding", {{"Result", "float<2 x 4 x 5>"}},
       {shrt("Result must have the dims of Indices followed by a row of "
             "Weights",
             "{2, 4, 5}", "{2, 4, 3}")}},

      {"EmbeddingBag", {{"Result", "float16<3 x 3>"}},
       {badKind("float16", "float")}},
      {"EmbeddingBag", {{"Weights", "float16<6>"}}, {badKind("float16", "float")}},
      {"EmbeddingBag", {{"Indices", "i32[S:1 O:0]<6>"}}, {badIndexKind("i32")}},
      {"EmbeddingBag", {{"Offsets", "i32[S:1 O:0]<4>"}}, {badIndexKind("i32")}},
      {"EmbeddingBag", {{"Indices", "index64<6 x 1>"}},
       {shrt("Indices must be a 1D vector", "2", "1")}},
      {"EmbeddingBag", {{"Offsets", "index64<4 x 1>"}},
       {shrt("Offsets must be a 1D vector", "2", "1")}},
      {"EmbeddingBag", {{"Weights", "float<6 x 1>"}},
       {shrt("Weights must be a 1D vector", "2", "1")}},
      {"EmbeddingBag", {{"Weights", "float<5>"}},
       {shrt("Weights and Indices must have the same size", "5", "6")}},
      {"EmbeddingBag", {{"Data", "float<>"}},
       {shrt("Data must have at least one dimension", "0", "1", GE),
        shrt("Result must have the rank of Data", "2", "0")}},
      // Without an end offset every offset starts a bag.
      {"EmbeddingBag", {{"HasEndOffset", "0"}},
       {shrt("Result must have one row per bag", "3", "4")}},
      {"EmbeddingBag", {{"Result", "float<3 x 2>"}},
       {shrt("Result rows must have the shape of Data rows", "{2}", "{3}")}},

      {"EmbeddingBagByteRowwiseOffsets", {{"Data", "ui8[S:1 O:0]<10 x 11>"}},
       {shrt("Input data must be Fused Quantized type", "0", "1")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"UseFP16Accumulation", "1"}},
       {shrt("Only use FP16 accumulation with FP16 version of RWQ-SLWS.",
             "float", "float16")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Indices", "i32[S:1 O:0]<6>"}},
       {badIndexKind("i32")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Offsets", "i32[S:1 O:0]<4>"}},
       {badIndexKind("i32")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Indices", "index64<6 x 1>"}},
       {shrt("Indices must be a 1D vector", "2", "1")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Offsets", "index64<4 x 1>"}},
       {shrt("Lengths must be a 1D vector", "2", "1")}},
      {"EmbeddingBagByteRowwiseOffsets",
       {{"Data", "ui8fused[S:1 O:0]<10 x 11 x 1>"}},
       {shrt("Data must be 2 dimensional.", "3", "2")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Data", "ui8fused[S:1 O:0]<10 x 7>"}},
       {shrt("Data must have extra columns for scale/offset.", "7", "8", GE)}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Result", "float<3 x 3 x 1>"}},
       {shrt("Result must be 2 dimensional.", "3", "2")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Weights", "float<6 x 1>"}},
       {shrt("Weights must be a 1D vector", "2", "1")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Weights", "float<5>"}},
       {shrt("Weights and Indices must have the same size", "5", "6")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"HasEndOffset", "0"}},
       {shrt("Result must have one row per bag", "3", "4")}},
      {"EmbeddingBagByteRowwiseOffsets", {{"Result", "float<3 x 4>"}},
       {shrt(noFused, "12", "11")}},

      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Lengths", "index64<4>"}},
       {badKind("index64", "index32")}},
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Result", "float<5 x 3>"}},
       {shrt("Result must have one row per length", "5", "4")}},
      {"FusedRowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "ui4fused[S:1 O:0]<10 x 13>"}, {"Result", "float<4 x 12>"}},
       {shrt(noFused, "14", "13")}},
      // A failed shape check stops before the width check.
      {"FusedRowwiseQuantizedSparseLengthsSum",
       {{"Data", "ui8fused[S:1 O:0]<10 x 12 x 1>"}},
       {shrt("Data must be 2 dimensional.", "3", "2")}},

      {"RowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "i8[S:1 O:0]<10 x 3>"}},
       {badKind("i8", "ui8")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum",
       {{"Indices", "index64<6 x 1>"}},
       {full("Indices must be a 1D vector", "2", "1")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum",
       {{"Lengths", "index32<4 x 1>"}},
       {full("Lengths must be a 1D vector", "2", "1")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Weights", "float<6 x 1>"}},
       {full("Weights must be a 1D vector", "2", "1")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Scales", "float<10 x 1>"}},
       {full("Scales must be a 1D vector", "2", "1")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Offsets", "float<10 x 1>"}},
       {full("Offsets must be a 1D vector", "2", "1")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Weights", "float<5>"}},
       {full("Weights and Indices must have the same size", "5", "6")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Scales", "float<9>"}},
       {full("Scales and Data must have the same first dimension size", "10",
             "9")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Offsets", "float<9>"}},
       {full("Offsets and Data must have the same first dimension size", "10",
             "9")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum",
       {{"UseFP16Accumulation", "1"}},
       {full("Only use FP16 accumulation with FP16 version of Fused-RWQ-SLWS.",
             "float", "float16")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum",
       {{"Data", "ui8[S:1 O:0]<>"}},
       {full("Scales and Data must have the same first dimension size", "0",
             "10"),
        full("Offsets and Data must have the same first dimension size", "0",
             "10"),
        full("Data must have at least one dimension", "0", "1", GE),
        full("Result must have the rank of Data", "2", "0")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Result", "float<5 x 3>"}},
       {full("Result must have one row per length", "5", "4")}},
      {"RowwiseQuantizedSparseLengthsWeightedSum", {{"Result", "float<4 x 2>"}},
       {full("Result rows must have the shape of Data rows", "{2}", "{3}")}},
  });
}

// Covers the kinds driven by lengths, the conversions from sparse to dense, the pairwise dot
// products and the split embedding bags. Several checks here fail without printing, and their
// cases have an empty list of reports, so the returned verdict is what they test.
TEST(VerifyRulesIITest, LengthsSparseToDenseAndSplitBags) {
  // An index64 Lengths for LengthsRangeFill breaks two rules, the required kind and the agreement
  // with the index32 result, hence two reports with swapped sides. LengthsToRanges avoids the
  // second one by changing both operands. In the split bags, WeightsTys and WeightsPlacements are
  // compared with each other first, so the check against the 4 tables is reached by shrinking both
  // to 3. An Offsets operand of 41 gives 40 / 4 = 10 rows, so a result with 11 is reported as "11"
  // and "10".
  runCases({
      {"LengthsToRanges", {{"Result", "index64<4 x 2>"}},
       {badKind("index64", "index32")}},
      {"LengthsToRanges",
       {{"Lengths", "index64<4>"}, {"Result", "index64<4 x 2>"}},
       {badKind("index64", "index32")}},
      {"LengthsToRanges", {{"Lengths", "index32<4 x 1>"}},
       {full("Lengths must be a 1D vector", "2", "1")}},
      {"LengthsToRanges", {{"Result", "index32<4 x 2 x 1>"}},
       {full("Ranges must be a 2D vector", "3", "2")}},
      {"LengthsToRanges", {{"Result", "index32<5 x 2>"}},
       {full("Lengths and Ranges must have the same outer dimensions", "5",
             "4")}},
      {"LengthsToRanges", {{"Result", "index32<4 x 3>"}},
       {full("Inner dimension of Ranges must be 2", "3", "2")}},

      {"LengthsRangeFill", {{"Lengths", "index64<4>"}},
       {badKind("index64", "index32"), badKind("index32", "index64")}},
      {"LengthsRangeFill", {{"Result", "index64<10>"}},
       {badKind("index64", "index32")}},
      {"LengthsRangeFill", {{"Lengths", "index32<4 x 1>"}},
       {full("Lengths must be a 1D vector", "2", "1")}},
      {"LengthsRangeFill", {{"Result", "index32<10 x 1>"}},
       {full("Result must be a 1D vector", "2", "1")}},

      {"BatchSparseToDense", {{"Result", "float16<2 x 6>"}},
       {badKind("float16", "float")}},
      {"BatchSparseToDense", {{"Indices", "i32[S:1 O:0]<5>"}},
       {badIndexKind("i32")}},
      {"BatchSparseToDense", {{"Lengths", "i32[S:1 O:0]<2>"}},
       {badIndexKind("i32")}},
      {"BatchSparseToDense", {{"Lengths", "index64<2 x 1>"}},
       {full("Lengths must be a 1D vector", "2", "1")}},
      {"BatchSparseToDense",
       {{"Indices", "index64<5 x 1>"}, {"Values", "float<5 x 1>"}},
       {full("Indices must be a 1D vector", "2", "1")}},
      {"BatchSparseToDense", {{"Values", "float<4>"}},
       {full("Indices and Values must have the same shape", "{5}", "{4}")}},
      {"BatchSparseToDense", {{"Result", "float<3 x 6>"}},
       {full("The size of Lengths and batches in the result should be the "
             "same",
             "2", "3")}},
      {"BatchSparseToDense", {{"DenseLastDim", "5"}},
       {full("The second dimension of the result should be equal to "
             "dense_last_dim",
             "5", "6")}},

      {"FillExamplesWithIndicator", {{"Result", "float16<5 x 2>"}},
       {badKind("float16", "float")}},
      {"FillExamplesWithIndicator", {{"Indicator", "float<5>"}},
       {oneOf("Mismatching element type", "float", "index64, index32, bool, ")}},
      {"FillExamplesWithIndicator", {{"Indicator", "bool<5 x 1>"}},
       {full("Indicator must be a 1D vector", "2", "1")}},
      {"FillExamplesWithIndicator", {{"Data", "float<>"}},
       {full("Data must have at least one dimension", "0", "1", GE),
        full("Result must have the rank of Data", "2", "0")}},
      {"FillExamplesWithIndicator", {{"Result", "float<4 x 2>"}},
       {full("Result must have one row per indicator", "4", "5")}},
      {"FillExamplesWithIndicator", {{"Result", "float<5 x 3>"}},
       {full("Result rows must have the shape of Data rows", "{3}", "{2}")}},

      {"SparseToDenseMask", {{"Values", "float16<5 x 2>"}},
       {badKind("float", "float16")}},
      {"SparseToDenseMask", {{"DefaultValue", "float16<2>"}},
       {badKind("float", "float16")}},
      {"SparseToDenseMask", {{"Indices", "index32<5>"}},
       {badKind("index32", "index64")}},
      {"SparseToDenseMask", {{"Lengths", "index64<3>"}},
       {badKind("index64", "index32")}},
      {"SparseToDenseMask", {{"Indices", "index64<5 x 1>"}},
       {full("Indices must be a 1D vector", "2", "1")}},
      {"SparseToDenseMask", {{"Lengths", "index32<3 x 1>"}},
       {oneOf("Lengths must be a scalar or 1D vector", "2", "0, 1, ")}},
      {"SparseToDenseMask", {{"Values", "float<4 x 2>"}},
       {full("Indices and Values must have the same first dimension", "5",
             "4")}},
      {"SparseToDenseMask", {{"Values", "float<5 x 3>"}},
       {full("Values[i] must have the same dimensions as DefaultValue", "{3}",
             "{2}")}},
      {"SparseToDenseMask", {{"Mask", "1,2,3"}},
       {full("Result must have the dims of the lengths, the mask and the "
             "default value",
             "{3, 4, 2}", "{3, 3, 2}")}},

      // The checks without a report.
      {"BatchedPairwiseDotProduct", {{"Inputs", "float<4 x 5>"}}, {}},
      {"BatchedPairwiseDotProduct",
       {{"Inputs", "float16<4 x 5>;float16<4 x 5>"}, {"Result", "float<4 x 1>"}},
       {}},
      {"BatchedPairwiseDotProduct",
       {{"Inputs", "float<4 x 5>;float<4 x 6>"}, {"Result", "float<4 x 1>"}},
       {badType("float<4 x 6>", "float<4 x 5>")}},
      {"BatchedPairwiseDotProduct", {{"Result", "float16<4 x 3>"}}, {}},
      {"BatchedPairwiseDotProduct", {{"Result", "float<3 x 3>"}}, {}},
      {"BatchedPairwiseDotProduct", {{"Result", "float<4 x 2>"}}, {}},

      {"BatchedPairwiseDotProductGrad",
       {{"OriginalInputs", "float<4 x 5>"}, {"Results", "float<4 x 5>"}},
       {full("Pairwise dot products need at least two inputs", "1", "2", GE)}},
      {"BatchedPairwiseDotProductGrad",
       {{"OriginalInputs", "float<4 x 5 x 1>;float<4 x 5 x 1>;float<4 x 5 x 1>"},
        {"Results", "float<4 x 5 x 1>;float<4 x 5 x 1>;float<4 x 5 x 1>"}},
       {full("OriginalInputs must be 2D", "3", "2")}},
      {"BatchedPairwiseDotProductGrad",
       {{"OriginalInputs", "float<4 x 5>;float<4 x 6>;float<4 x 5>"},
        {"Results", "float<4 x 5>;float<4 x 6>;float<4 x 5>"}},
       {badType("float<4 x 6>", "float<4 x 5>")}},
      {"BatchedPairwiseDotProductGrad", {{"OutputGrad", "float<4 x 2>"}},
       {full("OutputGrad must hold one column per pair of inputs", "{4, 2}",
             "{4, 3}")}},
      {"BatchedPairwiseDotProductGrad",
       {{"Results", "float<4 x 5>;float<4 x 5>"}},
       {full("There must be one gradient per original input", "2", "3")}},
      {"BatchedPairwiseDotProductGrad",
       {{"Results", "float<4 x 5>;float<4 x 6>;float<4 x 5>"}},
       {badType("float<4 x 6>", "float<4 x 5>")}},

      {"BatchedUnaryEmbeddingsBags", {{"Result", "float16<2 x 10 x 3>"}},
       {badKind("float16", "float")}},
      {"BatchedUnaryEmbeddingsBags", {{"Indices", "i32[S:1 O:0]<40>"}},
       {badIndexKind("i32")}},
      {"BatchedUnaryEmbeddingsBags", {{"Offsets", "i32[S:1 O:0]<31>"}},
       {badIndexKind("i32")}},
      {"BatchedUnaryEmbeddingsBags", {{"Indices", "index64<40 x 1>"}},
       {shrt("Indices must be a 1D vector", "2", "1")}},
      {"BatchedUnaryEmbeddingsBags", {{"Offsets", "index64<31 x 1>"}},
       {shrt("Offsets must be a 1D vector", "2", "1")}},
      {"BatchedUnaryEmbeddingsBags", {{"Weights", "float<2 x 50>"}},
       {shrt("Weights must be a 3D vector", "2", "3")}},
      {"BatchedUnaryEmbeddingsBags", {{"TableOffsets", "i32[S:1 O:0]<4>"}},
       {badIndexKind("i32")}},
      {"BatchedUnaryEmbeddingsBags", {{"TableOffsets", "index64<4 x 1>"}},
       {shrt("TableOffsets must be a 1D vector", "2", "1")}},
      {"BatchedUnaryEmbeddingsBags", {{"TableOffsets", "index64<1>"}},
       {shrt("TableOffsets must delimit at least one table", "1", "2", GE)}},
      {"BatchedUnaryEmbeddingsBags", {{"Result", "float<2 x 5 x 3>"}},
       {shrt("Result must have the rows of Weights, the bags and the tables",
             "{2, 5, 3}", "{2, 10, 3}")}},

      {"IntNBitSplitEmbeddingBags", {{"DevWeights", "ui8[S:1 O:0]<100>"}},
       {badKind("ui8", "uindex8").in("DevWeights")}},
      {"IntNBitSplitEmbeddingBags", {{"WeightsPlacements", "index32<3>"}},
       {badDims("{3}", "{4}").in("WeightsPlacements")}},
      {"IntNBitSplitEmbeddingBags", {{"WeightsOffsets", "i32[S:1 O:0]<4>"}},
       {badIndexKind("i32")}},
      {"IntNBitSplitEmbeddingBags", {{"DimOffsets", "index32<5 x 1>"}},
       {full("DimOffsets must be a 1D vector", "2", "1")}},
      {"IntNBitSplitEmbeddingBags", {{"DimOffsets", "index32<1>"}},
       {full("DimOffsets must delimit at least one table", "1", "2", GE)}},
      {"IntNBitSplitEmbeddingBags",
       {{"WeightsTys", "uindex8<3>"}, {"WeightsPlacements", "index32<3>"}},
       {full("WeightsTys must have one entry per table", "{3}", "{4}")}},
      {"IntNBitSplitEmbeddingBags", {{"WeightsOffsets", "index64<3>"}},
       {full("WeightsOffsets must have one entry per table", "{3}", "{4}")}},
      {"IntNBitSplitEmbeddingBags", {{"Result", "float<10 x 96 x 1>"}},
       {full("Result must be 2 dimensional", "3", "2")}},
      {"IntNBitSplitEmbeddingBags", {{"Result", "float<11 x 96>"}},
       {full("Result must have one row per bag of a table", "11", "10")}},
      {"IntNBitSplitEmbeddingBags", {{"TotalDims", "95"}},
       {full("Result must have TotalDims columns", "96", "95")}},
      {"IntNBitSplitEmbeddingWeightedBags", {{"DevWeights", "ui8[S:1 O:0]<100>"}},
       {badKind("ui8", "uindex8").in("DevWeights")}},
      {"IntNBitSplitEmbeddingWeightedBags", {{"IndiceWeight", "float<29>"}},
       {badDims("{30}", "{29}").in("IndiceWeight")}},

      {"GaussianFill", {{"Result", "float16<3 x 5>"}},
       {badDims("{3, 4}", "{3, 5}")}},
      {"GaussianFill", {{"Result", "float<3 x 4>"}}, {}},
  });
}

// Covers activations, their gradients, the elementwise kinds and LSTMUnit. The side of the result
// differs between kinds: Relu, HardSwish and Gelu report the result on the left, while Clip,
// Sigmoid, Swish, Tanh and SoftPlus report the input there. Copying a case from one kind to
// another may therefore need its sides swapped.
TEST(VerifyRulesIITest, Activations) {
  // Both the key of the incoming gradient and the name of its placeholder, so it appears in the
  // changes and in the contexts of the expected reports.
  const std::string gradOrig = "GradOfOriginalOutputNamedResult";
  // ReluGrad stops after its first mismatch, whereas SigmoidGrad and TanhGrad go on and give a
  // second report under the incoming gradient. The Clip case with "nan" works because a comparison
  // with NaN is false, so Min is not below Max. In the wide LSTMUnit case 4 * 1073741828 is
  // 4294967312, which is 2^32 + 16: in 32 bits it would be 16 and match the input.
  runCases({
      {"Relu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      // The quantized path stops at a quantized-ness mismatch.
      {"Relu", {{"Input", i8a}, {"Result", "float<2 x 4>"}},
       {badQuantized("1", "0")}},
      {"Relu", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"LeakyRelu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"ReluGrad", {{"GradOfInputNamedInput", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"ReluGrad", {{gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"ReluGrad",
       {{"OriginalOutputForResult", "float<2 x 4>"}, {gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>").in(gradOrig)}},

      {"HardSwish", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"HardSwish", {{"Input", i8a}, {"Result", "float<2 x 3>"}},
       {badQuantized("1", "0")}},
      {"HardSwish", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"Gelu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},

      {"Clip", {{"Min", "1"}},
       {full("Clip max must be greater than min", "1.000000e+00",
             "1.000000e+00", LT)}},
      {"Clip", {{"Min", "nan"}},
       {full("Clip max must be greater than min", "nan", "1.000000e+00", LT)}},
      {"Clip", {{"Input", i8a}, {"Result", "float<2 x 3>"}},
       {badQuantized("1", "0")}},
      {"Clip", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 3}", "{2, 4}")}},
      {"Clip", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},

      {"PRelu", {{"Input", i8a}}, {badQuantized("1", "0")}},
      {"PRelu", {{"Input", i8a}, {"Result", i8b}}, {badQuantized("1", "0")}},
      {"PRelu",
       {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}, {"Slope", i8b}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"PRelu",
       {{"Input", i8a}, {"Result", i8b}, {"Slope", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"PRelu", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"PRelu", {{"Slope", "float16<2 x 3>"}},
       {badType("float16<2 x 3>", "float<2 x 3>")}},

      {"Sigmoid", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      // Unlike Relu, the quantized path goes on after the mismatch.
      {"Sigmoid", {{"Input", i8a}},
       {badQuantized("1", "0"), badKind("i8", "float")}},
      {"Sigmoid", {{"Input", i8a}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 3}", "{2, 4}")}},
      {"Swish", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"Tanh", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"SoftPlus", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      // The shared routine reports for the incoming gradient's producer.
      {"SigmoidGrad", {{"GradOfInputNamedInput", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>"),
        badType("float<2 x 4>", "float<2 x 3>").in(gradOrig)}},
      {"SigmoidGrad", {{gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>"),
        badType("float<2 x 3>", "float<2 x 4>").in(gradOrig)}},
      {"TanhGrad", {{gradOrig, "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>"),
        badType("float<2 x 3>", "float<2 x 4>").in(gradOrig)}},

      {"IsNaN", {{"Result", "bool<2 x 4>"}}, {badDims("{2, 4}", "{2, 3}")}},
      {"IsNaN", {{"Result", "float<2 x 3>"}}, {badKind("float", "bool")}},
      {"ReplaceNaN", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"Modulo", {{"Divisor", "0"}}, {}},
      {"Modulo", {{"Result", "index64<2 x 4>"}}, {badDims("{2, 4}", "{2, 3}")}},

      {"LSTMUnit", {{"Input", "float<2 x 16 x 1>"}},
       {full("Input must be 2D", "3", "2")}},
      {"LSTMUnit", {{"C", "float<2 x 4 x 1>"}},
       {full("Cell State must be 2D", "3", "2")}},
      {"LSTMUnit", {{"C", "float<2 x 5>"}},
       {full("Input dims[1] must be 4 * C dims[1]", "16", "20")}},
      // Four times C's width does not wrap around to 16.
      {"LSTMUnit", {{"C", "float<2 x 1073741828>"}},
       {full("Input dims[1] must be 4 * C dims[1]", "16", "4294967312")}},
      {"LSTMUnit", {{"C", "float<3 x 4>"}},
       {full("Input dims[0] must be must be the same to C dims[0]", "2",
             "3")}},
  });
}

// Covers the kinds that rearrange, join, cut or repeat tensors. Besides wrong shapes, it holds
// sizes near 2^32, chosen so that arithmetic in 32 bits would land on a valid value and let the
// node pass.
TEST(VerifyRulesIITest, ShapesAndDataMovement) {
  // The left value is the actual result shape, the right one the shape computed from the inputs,
  // as in "{2, 8}" against 3 + 4 = 7 columns, "{2, 7}".
  const std::string joined =
      "Result must have the dims of the inputs joined along Dim";
  // The large sizes work out as follows. Reshape: 65536 * 65537 = 4295032832, which is 2^32 +
  // 65536. Tile: 1431655766 * 3 = 4294967298, or 2^32 + 2, with a result 2 wide. Slice: a start of
  // 4294967295 plus 2 rows is 2^32 + 1. In InsertTensor, 4 copies of 2 columns need 8 of 6, which
  // breaks both the bounds and the fit; starting at column 2 with 3 copies also ends at 8, but the
  // copies alone would fit, so there is one report.
  runCases({
      {"Reshape", {{"Result", "float<5 x 5>"}},
       {full("Reshape into a different size", "25", "24")}},
      // Counts do not wrap modulo 2^32.
      {"Reshape",
       {{"Input", "float<65536 x 65537>"}, {"Result", "float<65536>"}},
       {full("Reshape into a different size", "65536", "4295032832")}},
      {"Reshape", {{"Result", "float16<6 x 4>"}},
       {badKind("float16", "float")}},

      {"Transpose", {{"Shuffle", "2,0"}},
       {full("Shuffle must have one entry per input dimension", "2", "3"),
        full("Shuffle must name every input dimension once", "0", "1")}},
      {"Transpose", {{"Shuffle", "2,0,0"}},
       {full("Shuffle must name every input dimension once", "0", "1")}},
      {"Transpose", {{"Result", "float<4 x 3 x 2>"}},
       {full("Invalid transpose dims", "{4, 3, 2}", "{4, 2, 3}")}},
      {"Transpose", {{"Result", "i8[S:1 O:0]<4 x 2 x 3>"}},
       {badKind("i8", "float"), badQuantized("1", "0"),
        badQuantized("1", "0")}},

      {"Concat", {{"Inputs", ""}}, {full("Empty concat?!", "1", "0")}},
      {"Concat", {{"Dim", "2"}},
       {full("concat on invalid dimension", "2", "2", GT),
        full("Mismatching dimension 1 for input 0 and 1", "3", "4")}},
      {"Concat", {{"Inputs", "float<2 x 3>;float<2 x 4 x 1>"}},
       {full("input 1#dims are incompatible between elements", "2", "3")}},
      {"Concat", {{"Inputs", "float<2 x 3>;float<3 x 4>"}},
       {full("Mismatching dimension 0 for input 0 and 1", "2", "3")}},
      // The element kinds of all inputs are checked once per input after
      // the first.
      {"Concat",
       {{"Inputs", "float<2 x 3>;float16<2 x 4>;float<2 x 1>"},
        {"Result", "float<2 x 8>"}},
       {badKind("float16", "float"), badKind("float16", "float")}},
      {"Concat",
       {{"Inputs", "i8[S:0.5 O:0]<2 x 3>;i8[S:0.25 O:0]<2 x 4>"},
        {"Result", "i8[S:0.5 O:0]<2 x 7>"}},
       {shrt("Mismatching scale", "5.000000e-01", "2.500000e-01")}},
      {"Concat", {{"Result", "float<2 x 8>"}}, {full(joined, "{2, 8}", "{2, 7}")}},
      // A joined length beyond a dimension would wrap to 1.
      {"Concat",
       {{"Inputs", "float<1 x 4294967295>;float<1 x 2>"},
        {"Result", "float<1 x 1>"}},
       {full("Concatenation must fit in a dimension", "4294967297",
             "4294967295", LE)}},

      {"Slice", {{"Result", "float<2 x 4 x 1>"}},
       {full("Invalid number of dimensions", "3", "2"),
        full("Invalid number of dimensions", "3", "2")}},
      {"Slice", {{"Start", "1"}},
       {full("Invalid number of dimensions", "2", "1")}},
      {"Slice", {{"Result", "float<4 x 4>"}},
       {full("out of bounds for index 0", "5", "4", LE)}},
      // A start near 2^32 does not wrap into bounds.
      {"Slice", {{"Start", "4294967295,0"}},
       {full("out of bounds for index 0", "4294967297", "4", LE)}},
      {"Slice",
       {{"Input", "i8[S:0.5 O:0]<4 x 6>"}, {"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {shrt("Mismatching scale", "2.500000e-01", "5.000000e-01")}},

      {"InsertTensor", {{"Small", "float<1 x 2 x 1>"}},
       {full("Invalid number of dimensions", "2", "3")}},
      {"InsertTensor", {{"Start", "1"}},
       {full("Invalid number of dimensions for offsets", "2", "1")}},
      {"InsertTensor", {{"Small", "float16<1 x 2>"}},
       {badKind("float", "float16")}},
      {"InsertTensor",
       {{"Big", "i8[S:0.5 O:1]<4 x 6>"}, {"Small", "i8[S:0.25 O:2]<1 x 2>"}},
       {full("Scales of Big and Small must match.", "2.500000e-01",
             "5.000000e-01"),
        full("Offsets of Big and Small must match.", "2", "1")}},
      {"InsertTensor", {{"Start", "4,0"}},
       {full("out of bounds for index 0", "5", "4", LE)}},
      {"InsertTensor", {{"Count", "4"}},
       {full("out of bounds for index 1", "8", "6", LE),
        full("Small does not fit inside Big for index 1", "8", "6", LE)}},
      // The copies start at Start: 2 + 3 x 2 columns do not fit in 6.
      {"InsertTensor", {{"Start", "1,2"}},
       {full("out of bounds for index 1", "8", "6", LE)}},
      // The axis must be a dimension of Small.
      {"InsertTensor", {{"Axis", "2"}}, {full("Invalid axis", "2", "2", LT)}},
      {"InsertTensor", {{"Result", "float<4 x 7>"}},
       {badType("float<4 x 7>", "float<4 x 6>")}},

      {"Tile", {{"Result", "float<2 x 9 x 1>"}},
       {full("Invalid number of dimensions", "3", "2")}},
      {"Tile", {{"Axis", "2"}, {"Result", "float<2 x 3>"}},
       {full("Invalid axis", "2", "2", LT)}},
      {"Tile", {{"Result", "float<2 x 8>"}},
       {full("Incorrect output shape for dim 1", "9", "8")}},
      {"Tile",
       {{"Input", "float<2 x 1431655766>"}, {"Result", "float<2 x 2>"}},
       {full("Incorrect output shape for dim 1", "4294967298", "2")}},
      {"Tile", {{"Result", "float16<2 x 9>"}}, {badKind("float", "float16")}},

      {"Broadcast", {{"Axis", "2"}}, {}},
      {"Broadcast", {{"Input", "float<2 x 1>"}}, {}},
      {"Broadcast", {{"Result", "float16<2 x 3 x 4>"}},
       {badKind("float", "float16")}},
      {"Broadcast", {{"Result", "float<2 x 3 x 5>"}},
       {full("Result must have the dims of TargetDim", "{2, 3, 5}",
             "{2, 3, 4}")}},

      {"Flip", {{"Result", "float<2 x 4>"}},
       {badType("float<2 x 3>", "float<2 x 4>")}},
      {"Flip", {{"Axis", "2"}}, {full("Invalid axis", "2", "2", LT)}},
  });
}


// Covers training and profiling nodes, the conversions between quantized, fused and floating-point
// types, region proposals, and the gather and scatter kinds. Some checks compare a condition with
// true, so their values are printed as "0" and "1" and say nothing about sizes.
TEST(VerifyRulesIITest, TrainingQuantizationGatherAndScatter) {
  // With BatchDims 1, Data of {2, 5, 4} and Indices of {2, 3}, the leading 2 is kept and the 5
  // gives way to {2, 3}, so the computed shape is {2, 2, 3, 4}.
  const std::string gatherDims =
      "Result must have the dims of Data with Indices in place of dimension "
      "BatchDims";
  // With BatchDims 1, Data of {2, 3, 4} and Indices of {2, 2, 1}, the batch dim is 2, the index
  // dim is 2 and a tuple of 1 leaves slices of 4. The computed shape is {2, 2, 4}.
  const std::string gatherNDDims = "Result must have the batch dims, the index "
                                   "dims and the addressed slices of Data";
  // For a ui8fused input of {2, 12} the 8 columns of scale and offset are dropped, so the shape on
  // the right side of the report is {2, 4}.
  const std::string fusedRows =
      "Result must hold the fused rows without their scale and offset";
  // In the lookup table cases an i16 input asks for 2^16 = 65536 entries. For ConvertTo the
  // numbers compared are the values per row: 12 - 8 = 4 against 7 - 4 = 3. GatherND with BatchDims
  // 2 breaks three rules at once, one of them because tuples of 2 after 2 batch dims would need 4
  // dimensions of Data, which has 3. An RpnMinLevel of 4 lies above the maximum of 3, which also
  // makes the expected number of inputs wrong for both lists, hence three reports.
  runCases({
      {"SGD", {{"Gradient", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"SGD", {{"UpdatedWeight", "float<2 x 4>"}},
       {badType("float<2 x 4>", "float<2 x 3>")}},
      {"TraceEvent", {{"Index", "4"}},
       {full("TraceEvent Index must name a 64-bit element of its Data", "4",
             "4", LT)}},
      {"QuantizationProfile", {{"Input", "float16<2 x 3>"}},
       {badKind("float16", "float")}},
      {"QuantizationProfile", {{"ComputationInfo", "float<2 x 1>"}},
       {full("Computation info should be 1 dimensional", "2", "1")}},
      {"QuantizationProfile", {{"ComputationInfo", "float<3>"}},
       {full("Computation info should contain Min and Max value only", "3",
             "2")}},

      {"IntLookupTable", {{"Input", "float<2 x 3>"}},
       {full("Input should be quantized type", "0", "1"),
        full("Input should be at most 16 bits wide", "32", "16", LE)}},
      {"IntLookupTable", {{"Result", "float<2 x 3>"}},
       {full("Result should be quantized type", "0", "1"),
        full("Mapping and result type must be the same", "i8", "float")}},
      {"IntLookupTable", {{"Mapping", "i8[S:0.25 O:0]<256 x 1>"}},
       {full("Mapping should be 1 dimensional", "2", "1")}},
      {"IntLookupTable", {{"Mapping", "i8[S:0.25 O:0]<255>"}},
       {full("Mapping should cover the whole input quantized range", "255",
             "256")}},
      {"IntLookupTable", {{"Input", "i16[S:0.5 O:0]<2 x 3>"}},
       {full("Mapping should cover the whole input quantized range", "256",
             "65536")}},
      // A 32-bit input needs 2^32 entries, which wrapped to 0 before.
      {"IntLookupTable",
       {{"Input", "i32[S:0.5 O:0]<2 x 3>"}, {"Mapping", "i8[S:0.25 O:0]<0>"}},
       {full("Input should be at most 16 bits wide", "32", "16", LE)}},
      {"IntLookupTable", {{"Mapping", "i16[S:0.25 O:0]<256>"}},
       {full("Mapping and result type must be the same", "i16", "i8")}},
      {"IntLookupTable", {{"Result", "i8[S:0.25 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},

      {"Quantize", {{"Result", "float<2 x 3>"}},
       {full("Dest must be quantized", "0", "1")}},
      {"Quantize", {{"Input", i8a}}, {full("Src must be an FP type", "0", "1")}},
      {"Quantize", {{"Result", "i8[S:0.5 O:0]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},
      {"Dequantize", {{"Result", i8a}},
       {full("Dest must be an FP type", "0", "1")}},
      {"Dequantize", {{"Input", "float<2 x 3>"}},
       {full("Src must be quantized", "0", "1")}},
      {"Dequantize", {{"Result", "float<2 x 4>"}}, {badDims("{2, 4}", "{2, 3}")}},
      {"Dequantize",
       {{"Input", "ui8fused[S:1 O:0]<2 x 3 x 12>"}, {"Result", "float<2 x 4>"}},
       {full("Fused tensors should be 2D", "3", "2"),
        full("Expected space for per-row scale/offset", "3", "8", GT)}},
      {"Dequantize",
       {{"Input", "ui8fused[S:1 O:0]<2 x 8>"}, {"Result", "float<2 x 1>"}},
       {full("Expected space for per-row scale/offset", "8", "8", GT)}},
      {"Dequantize",
       {{"Input", "ui8fused[S:1 O:0]<2 x 12>"}, {"Result", "float<2 x 12>"}},
       {full(fusedRows, "{2, 12}", "{2, 4}")}},
      {"RescaleQuantized", {{"Result", "float<2 x 3>"}},
       {full("Dest must be quantized", "0", "1"), badKind("float", "i8")}},
      {"RescaleQuantized", {{"Result", "i16[S:0.25 O:1]<2 x 3>"}},
       {badKind("i16", "i8")}},
      {"RescaleQuantized", {{"Result", "i8[S:0.25 O:1]<2 x 4>"}},
       {badDims("{2, 4}", "{2, 3}")}},

      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"}, {"Result", "float<4 x 12>"}},
       {full("Conversion of src and dst with mismatched fused property is not "
             "yet implemented",
             "0", "1"),
        full("Quantized conversion should use Dequantize, Quantize and Rescale",
             "1", "0")}},
      {"ConvertTo", {{"Result", "float16<2 x 4>"}}, {badDims("{2, 3}", "{2, 4}")}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 7>"}},
       {full("Shapes of data for fused kinds do not match", "4", "3")}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12 x 1>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 8>"}},
       {full("Fused data must be 2 dimensional", "3", "2")}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 6>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<4 x 2>"}},
       {full("Fused rows must hold their scale and offset", "6", "8", GE),
        full("Fused rows must hold their scale and offset", "2", "4", GE)}},
      {"ConvertTo",
       {{"Input", "ui8fused[S:1 O:0]<4 x 12>"},
        {"Result", "ui8fusedfp16[S:1 O:0]<5 x 8>"}},
       {full("Fused conversion must keep the rows", "4", "5")}},

      {"CollectRpnProposals", {{"RpnPostNmsTopN", "0"}},
       {full("rpnPostNmsTopN should be greater than zero", "0", "1"),
        full("Result is capped to rpnPostNmsTopN", "0", "1")}},
      {"CollectRpnProposals", {{"RpnMinLevel", "4"}},
       {full("RPN min level should be less than or equal to RPN max level",
             "0", "1"),
        full("Invalid number of inputs", "0", "1"),
        full("Invalid number of inputs", "0", "1")}},
      {"CollectRpnProposals", {{"RoisProbsIn", "float<6>"}},
       {full("Invalid number of inputs", "0", "1")}},
      {"CollectRpnProposals", {{"RoisIn", "float<6 x 4>;float16<5 x 4>"}},
       {badKind("float", "float16")}},
      {"CollectRpnProposals", {{"RoisProbsIn", "float<6>;float16<5>"}},
       {badKind("float", "float16")}},
      {"CollectRpnProposals", {{"RoisIn", "float<6 x 4>;float<5 x 5>"}},
       {full("Rois and result must have same second dimension", "5", "4")}},
      {"CollectRpnProposals", {{"RoisProbsIn", "float<6>;float<4>"}},
       {full("Rois and respective probability scores must have same first "
             "dimension",
             "5", "4")}},
      {"CollectRpnProposals", {{"Result", "float<7 x 4>"}},
       {full("Result is capped to rpnPostNmsTopN", "0", "1")}},

      {"TopK", {{"Indices", "index64<2 x 4>"}}, {badDims("{2, 3}", "{2, 4}")}},
      {"TopK",
       {{"Input", "i8[S:0.5 O:0]<2 x 10>"}, {"Values", "i8[S:0.25 O:0]<2 x 3>"}},
       {shrt("Mismatching scale", "5.000000e-01", "2.500000e-01")}},
      {"TopK", {{"Input", "float<>"}},
       {full("Input must have at least one dimension", "0", "1", GE)}},
      {"TopK",
       {{"K", "11"}, {"Values", "float<2 x 11>"}, {"Indices", "index64<2 x 11>"}},
       {full("K must not exceed the last input dimension", "11", "10", LE)}},
      {"TopK", {{"Values", "float<2 x 4>"}, {"Indices", "index64<2 x 4>"}},
       {full("Values must have the input dims with K as the last", "{2, 4}",
             "{2, 3}")}},

      {"Gather", {{"Result", "float16<2 x 3 x 4>"}}, {badKind("float16", "float")}},
      {"Gather", {{"Indices", "i32[S:1 O:0]<2 x 3>"}}, {badIndexKind("i32")}},
      {"Gather", {{"Result", "float<2 x 3 x 4 x 1>"}},
       {full("Mismatching number of dimensions", "4", "3"),
        full(gatherDims, "{2, 3, 4, 1}", "{2, 3, 4}")}},
      {"Gather",
       {{"Data", "i8[S:0.5 O:0]<5 x 4>"}, {"Result", "i8[S:0.25 O:0]<2 x 3 x 4>"}},
       {shrt("Mismatching scale", "2.500000e-01", "5.000000e-01")}},
      {"Gather", {{"BatchDims", "2"}},
       {full("BatchDims must be below the rank of Data", "2", "2", GT)}},
      {"Gather", {{"Result", "float<2 x 3 x 5>"}},
       {full(gatherDims, "{2, 3, 5}", "{2, 3, 4}")}},

      {"GatherND", {{"Result", "float16<5 x 4>"}}, {badKind("float16", "float")}},
      {"GatherND", {{"Indices", "i32[S:1 O:0]<5 x 2>"}}, {badIndexKind("i32")}},
      {"GatherND", {{"Result", "float<5 x 4 x 1>"}},
       {full("Mismatching number of dimensions", "3", "2"),
        full(gatherNDDims, "{5, 4, 1}", "{5, 4}")}},
      {"GatherND",
       {{"Data", "i8[S:0.5 O:0]<2 x 3 x 4>"}, {"Result", "i8[S:0.25 O:0]<5 x 4>"}},
       {shrt("Mismatching scale", "2.500000e-01", "5.000000e-01")}},
      {"GatherND", {{"BatchDims", "2"}},
       {full("Mismatching number of dimensions", "2", "0"),
        full("BatchDims must be below the rank of Indices", "2", "2", GT),
        full("Index tuples must fit in Data after BatchDims", "4", "3", LE)}},
      {"GatherND",
       {{"Indices", "index64<3 x 2 x 1>"},
        {"BatchDims", "1"},
        {"Result", "float<2 x 2 x 4>"}},
       {full("Data and Indices must share their batch dims", "{3}", "{2}")}},

      {"GatherElements", {{"Result", "float16<3 x 2>"}},
       {badKind("float16", "float")}},
      {"GatherElements", {{"Indices", "i32[S:1 O:0]<3 x 2>"}},
       {badIndexKind("i32")}},
      {"GatherElements", {{"Result", "float<3 x 2 x 1>"}},
       {full("Mismatching number of dimensions", "3", "2"),
        full("Result must have the dims of Indices", "{3, 2, 1}", "{3, 2}")}},
      {"GatherElements",
       {{"Indices", "index64<3 x 2 x 1>"}, {"Result", "float<3 x 2 x 1>"}},
       {full("Indices must have the rank of Data", "3", "2")}},
      {"GatherElements", {{"Dim", "2"}},
       {full("Dim must be below the rank of Data", "2", "2", GT)}},
      {"GatherElements", {{"Indices", "index64<4 x 2>"}, {"Result", "float<4 x 2>"}},
       {full("Indices must not exceed Data in dimension 0", "4", "3", LE)}},

      {"GatherRanges", {{"Data", "float<10 x 1>"}},
       {full("Data must be 1D", "2", "1")}},
      {"GatherRanges", {{"Ranges", "index64<4 x 6>"}},
       {full("Ranges must be 3D", "2", "3"),
        full("Last dimension of Ranges must be equal to 2", "0", "2")}},
      {"GatherRanges", {{"Ranges", "index64<4 x 3 x 3>"}},
       {full("Last dimension of Ranges must be equal to 2", "3", "2")}},
      {"GatherRanges", {{"Output", "float<7 x 1>"}},
       {full("Output must be 1D", "2", "1")}},
      {"GatherRanges", {{"Lengths", "index64<4 x 1>"}},
       {full("Lengths must be 1D", "2", "1")}},
      {"GatherRanges", {{"Lengths", "index64<5>"}},
       {full("Number of examples must match number of lengths", "4", "5")}},
      {"GatherRanges", {{"Output", "float16<7>"}}, {badKind("float16", "float")}},
      {"GatherRanges", {{"Lengths", "index32<4>"}},
       {badKind("index64", "index32")}},

      {"ScatterData", {{"Slices", "float16<2 x 5 x 6>"}},
       {full("Type mismatch", "float16", "float")}},
      {"ScatterData",
       {{"Data", "i8[S:0.5 O:1]<4 x 5 x 6>"},
        {"Slices", "i8[S:0.25 O:2]<2 x 5 x 6>"}},
       {full("Scale mismatch", "2.500000e-01", "5.000000e-01"),
        full("Offset mismatch", "2", "1")}},
      {"ScatterData", {{"Indices", "index64<3 x 1>"}},
       {full("There should be an index for each slice", "3", "2")}},
      {"ScatterData", {{"Indices", "index64<2 x 1 x 1>"}},
       {full("Indices should be a 2D tensor", "3", "2")}},
      {"ScatterData", {{"Slices", "float<2 x 5 x 6 x 1>"}},
       {full("Dimensions of Data should be equal to dimensions of indices + "
             "dimensions of updates",
             "4", "3")}},
      {"ScatterData", {{"Slices", "float<2 x 5 x 7>"}},
       {full("Slice shape should equal data shape for dim 2", "6", "7")}},
      // Without indexed dimensions every slice is all of a 1-D Data.
      {"ScatterData",
       {{"Data", "float<4>"}, {"Indices", "index64<2 x 0>"}, {"Slices", "float<2 x 5>"}},
       {full("Slice shape should equal data shape for dim 0", "4", "5")}},
      {"ScatterData", {{"Result", "float<4 x 5 x 7>"}},
       {badType("float<4 x 5 x 7>", "float<4 x 5 x 6>")}},

      {"BatchOneHot", {{"Data", "float<3 x 2 x 1>"}},
       {full("Data should be a two dimensional matrix", "3", "2")}},
      {"BatchOneHot", {{"Lengths", "index32<2 x 1>"}},
       {full("Lengths should be a single dimensional vectors", "2", "1")}},
      {"BatchOneHot", {{"Lengths", "index64<2>"}}, {badKind("index64", "index32")}},
      {"BatchOneHot", {{"Values", "float<5 x 1>"}},
       {full("Values should be a single dimensional vectors", "2", "1")}},
      {"BatchOneHot", {{"Lengths", "index32<3>"}},
       {full("Size of Lengths should be equal to width of Data", "3", "2")}},
      {"BatchOneHot", {{"Result", "float<3 x 4>"}},
       {full("Result must have one row per example and one column per value",
             "{3, 4}", "{3, 5}")}},

      {"SpaceToDepth", {{"Result", "float16<1 x 2 x 3 x 12>"}},
       {badKind("float", "float16")}},
      {"SpaceToDepth", {{"Result", "float<1 x 2 x 3 x 11>"}}, {}},
      {"SpaceToDepth", {{"Input", "float<4 x 6 x 3>"}}, {}},
  });
}

// Covers resizing, detection, region alignment, box transforms and the audio kinds. Many shapes
// here are derived from several arguments, so one changed number, such as MaxDetections, can give
// a report for each result that depends on it.
TEST(VerifyRulesIITest, ResamplingDetectionAndAudio) {
  // The three detection messages are named because they occur together: a change in the number of
  // detections alters the expected size of boxes, classes and scores at once. With MaxDetections 0
  // the right sides become "{0, 4}", "{0}" and "{0}".
  const std::string boxes = "DetectionBoxes must hold one box per detection";
  const std::string classes = "DetectionClasses must hold one class per "
                              "detection";
  const std::string scores = "DetectionScores must hold one score per "
                             "detection";
  // The channel count is taken from the last dimension of a 4D feature map. For a 3D one the
  // expected shape is computed with 0 channels, so that case lists a second report with "{4, 2, 2,
  // 0}".
  const std::string grid = "Result must have one OutputHeight x OutputWidth "
                           "grid of FeatureMap channels per box";
  // Floating-point values are printed in scientific notation with six digits after the point, so a
  // zero threshold or frequency appears in this form and not as "0".
  const std::string zero = "0.000000e+00";
  // An input of 479 samples gives 479 - 480 = -1, and -1 / 160 + 1 in integers would be 1 window
  // instead of none. An input of 65536 * 65536 samples is 2^32 and makes (2^32 - 480) / 160 + 1 =
  // 26843543 windows. The MFCC width check compares binary fractions: 256 columns minus 1 is 255 /
  // 256 = 0.9960938, whereas a power of two gives 0.5. An UpperFrequency of 8000 fails because
  // 16000 is not greater than 2 * 8000.
  runCases({
      {"ResizeNearest", {{"Result", "float16<1 x 8 x 8 x 3>"}},
       {badKind("float", "float16")}},
      {"ResizeNearest",
       {{"Input", "float<4 x 4>"}, {"Result", "float<4 x 8>"}, {"Scale", "1,2"}},
       {full("Input size must be greater than 2", "2", "2", GT),
        full("Output size must be greater than 2", "2", "2", GT)}},
      {"ResizeNearest", {{"Result", "float<1 x 8 x 8>"}, {"Scale", "1,2,2"}},
       {full("Input size must be equal to the output size", "4", "3"),
        full("Scale must hold one factor per dimension", "3", "4")}},
      {"ResizeNearest", {{"Result", "float<1 x 7 x 8 x 3>"}},
       {full("Unexpected output", "8", "7")}},
      {"ResizeNearest", {{"Scale", "1,0,2,1"}},
       {full("Unexpected output", "0", "8"),
        full("Invalid scale", zero, zero, GT)}},
      {"ResizeBilinear", {{"Result", "float16<1 x 8 x 6 x 3>"}},
       {badKind("float", "float16")}},
      {"ResizeBilinear",
       {{"Input", "float<4 x 4 x 3>"}, {"Result", "float<4 x 8 x 3>"},
        {"Scale", "1,2,1"}},
       {full("Input must be a 4D tensor", "3", "4"),
        full("Output must be a 4D tensor", "3", "4")}},
      {"ResizeBilinear", {{"Scale", "1,2,1.5"}},
       {full("Scale must hold one factor per dimension", "3", "4")}},
      {"ResizeBilinear", {{"Result", "float<1 x 8 x 7 x 3>"}},
       {full("Unexpected output", "6", "7")}},
      {"ResizeBilinear", {{"Scale", "1,2,-1.5,1"}},
       {full("Unexpected output", "0", "6"),
        full("Invalid scale", "-1.500000e+00", zero, GT)}},

      {"NonMaxSuppression", {{"Scores", "float<2 x 3 x 10>"}},
       {full("Batch dimension doesn't match.", "1", "2")}},
      {"NonMaxSuppression", {{"Scores", "float<1 x 3 x 9>"}},
       {full("Number of boxes doesn't match number of confidence scores.",
             "10", "9")}},
      {"NonMaxSuppression", {{"Scores", "float16<1 x 3 x 10>"}},
       {badKind("float", "float16")}},
      {"NonMaxSuppression", {{"Boxes", "float<10 x 4>"}},
       {full("Boxes must have enough dimensions", "2", "3", GE)}},
      {"NonMaxSuppression",
       {{"IsTFVersion4", "1"}, {"Boxes", "float<10 x 4>"}, {"Scores", "float<>"}},
       {full("Scores must have enough dimensions", "0", "1", GE)}},
      {"NonMaxSuppression",
       {{"IsTFVersion4", "1"}, {"Boxes", "float<10 x 4>"}, {"Scores", "float<9>"}},
       {full("Number of boxes doesn't match number of confidence scores.",
             "10", "9")}},

      {"TFLiteDetectionPostProcess", {{"Boxes", "float<1 x 10 x 4 x 1>"}},
       {full("Input boxes must be a 3D tensor!", "4", "3")}},
      {"TFLiteDetectionPostProcess", {{"Scores", "float<1 x 10 x 3 x 1>"}},
       {full("Input scores must be a 3D tensor!", "4", "3")}},
      {"TFLiteDetectionPostProcess", {{"Anchors", "float<10 x 4 x 1>"}},
       {full("Input anchors must be a 2D tensor!", "3", "2")}},
      {"TFLiteDetectionPostProcess", {{"Boxes", "float<1 x 10 x 5>"}},
       {full("Input boxes size invalid!", "5", "4")}},
      {"TFLiteDetectionPostProcess", {{"Scores", "float<2 x 10 x 3>"}},
       {full("Input scores size invalid!", "2", "1")}},
      {"TFLiteDetectionPostProcess", {{"Scores", "float<1 x 9 x 3>"}},
       {full("Input scores size invalid!", "9", "10")}},
      {"TFLiteDetectionPostProcess", {{"Anchors", "float<9 x 4>"}},
       {full("Input anchors size invalid!", "9", "10")}},
      {"TFLiteDetectionPostProcess", {{"Anchors", "float<10 x 5>"}},
       {full("Input anchors size invalid!", "5", "4")}},
      {"TFLiteDetectionPostProcess", {{"IouThreshold", "0"}},
       {full("Invalid IOU threshold!", zero, zero, GT)}},
      {"TFLiteDetectionPostProcess", {{"IouThreshold", "1.5"}},
       {full("Invalid IOU threshold!", "1.500000e+00", "1.000000e+00", LE)}},
      {"TFLiteDetectionPostProcess", {{"ScoreThreshold", "0"}},
       {full("Invalid score threshold!", zero, zero, GT)}},
      {"TFLiteDetectionPostProcess", {{"ScoreThreshold", "2"}},
       {full("Invalid score threshold!", "2.000000e+00", "1.000000e+00", LE)}},
      {"TFLiteDetectionPostProcess", {{"NumClasses", "4"}},
       {full("Invalid number of classes!", "4", "3", LE)}},
      {"TFLiteDetectionPostProcess", {{"MaxDetections", "0"}},
       {full("Invalid max detections!", "0", "0", GT),
        full(boxes, "{5, 4}", "{0, 4}"), full(classes, "{5}", "{0}"),
        full(scores, "{5}", "{0}")}},
      // Regular suppression keeps MaxDetections, however many anchors.
      {"TFLiteDetectionPostProcess",
       {{"RegularNMS", "1"}, {"MaxDetections", "12"},
        {"DetectionBoxes", "float<10 x 4>"},
        {"DetectionClasses", "index32<10>"},
        {"DetectionScores", "float<10>"}},
       {full(boxes, "{10, 4}", "{12, 4}"), full(classes, "{10}", "{12}"),
        full(scores, "{10}", "{12}")}},
      {"TFLiteDetectionPostProcess", {{"DetectionBoxes", "float<5 x 5>"}},
       {full(boxes, "{5, 5}", "{5, 4}")}},
      {"TFLiteDetectionPostProcess", {{"DetectionClasses", "index32<6>"}},
       {full(classes, "{6}", "{5}")}},
      {"TFLiteDetectionPostProcess", {{"DetectionScores", "float<4>"}},
       {full(scores, "{4}", "{5}")}},
      {"TFLiteDetectionPostProcess", {{"NumDetections", "index32<2>"}},
       {full("NumDetections must hold one count", "{2}", "{1}")}},

      {"AudioSpectrogram", {{"WindowStride", "0"}},
       {full("Window stride must be greater than zero", "0", "0", GT),
        full("Input audio is too short for given window size", "0", "0", GT),
        full("Output spectrogram size is invalid", "98", "0")}},
      // One sample short of a window has no window (truncating the
      // negative quotient toward zero would count one).
      {"AudioSpectrogram", {{"Input", "float<479>"}},
       {full("Input audio is too short for given window size", "0", "0", GT),
        full("Output spectrogram size is invalid", "98", "0")}},
      // 2^32 samples do not wrap to none.
      {"AudioSpectrogram", {{"Input", "float<65536 x 65536>"}},
       {full("Output spectrogram size is invalid", "98", "26843543")}},
      {"AudioSpectrogram", {{"Spectrogram", "float<98 x 257 x 1>"}},
       {full("Output spectrogram must be a 2D tensor", "3", "2")}},
      {"AudioSpectrogram", {{"Spectrogram", "float<97 x 257>"}},
       {full("Output spectrogram size is invalid", "97", "98")}},
      {"AudioSpectrogram", {{"Spectrogram", "float<98 x 256>"}},
       {full("Output spectrogram size is invalid", "256", "257")}},
      {"AudioSpectrogram", {{"Window", "float<479>"}},
       {full("Window must hold one weight per window sample", "479", "480")}},
      {"AudioSpectrogram", {{"TwiddleFactors", "float<256>"}},
       {full("TwiddleFactors must hold FFT length values", "256", "512")}},
      {"AudioSpectrogram", {{"BitReverseIndices", "index32<512>"}},
       {full("BitReverseIndices must hold half the FFT length of indices",
             "512", "256")}},
      {"AudioSpectrogram", {{"ComplexToRealWeights", "float<128>"}},
       {full("ComplexToRealWeights must hold two values per quarter of the "
             "FFT length",
             "128", "256")}},

      {"MFCC", {{"Spectrogram", "float<98 x 257 x 1>"}},
       {full("Input spectrogram must be a 2D tensor", "3", "2")}},
      {"MFCC", {{"Spectrogram", "float<98 x 256>"}},
       {full("Input spectrogram size is invalid. Should be of the form "
             "2^N/2+1.",
             "9.960938e-01", "5.000000e-01")}},
      {"MFCC", {{"Coefficients", "float<98 x 13 x 1>"}},
       {full("Output coefficients must be a 2D tensor", "3", "2")}},
      {"MFCC", {{"Coefficients", "float<98 x 12>"}},
       {full("Output coefficients size is invalid", "12", "13")}},
      {"MFCC", {{"Coefficients", "float<97 x 13>"}},
       {full("Number of windows should be same for both input and output",
             "98", "97")}},
      {"MFCC", {{"LowerFrequency", "0"}},
       {full("Lower frequency should be greater than 0", zero, zero, GT)}},
      {"MFCC", {{"UpperFrequency", "0"}},
       {full("Upper frequency should be greater than 0", zero, zero, GT),
        full("Upper frequency must be greater than lower frequency", zero,
             "2.000000e+01", GT)}},
      {"MFCC", {{"UpperFrequency", "10"}},
       {full("Upper frequency must be greater than lower frequency",
             "1.000000e+01", "2.000000e+01", GT)}},
      {"MFCC", {{"UpperFrequency", "8000"}},
       {full("Upper frequency must be lower than half the sample rate",
             "1.600000e+04", "1.600000e+04", GT)}},
      {"MFCC",
       {{"NumCoefficients", "41"}, {"Coefficients", "float<98 x 41>"},
        {"DctMat", "float<41 x 40>"}},
       {full("Number of coefficients should be smaller or equal than the "
             "filter bank",
             "40", "41", GE)}},
      {"MFCC", {{"MelRanges", "index32<79>"}},
       {full("MelRanges must hold a first and a last bin per filter", "79",
             "80")}},
      {"MFCC", {{"DctMat", "float<40 x 13>"}},
       {full("DctMat must hold one row of filter weights per coefficient",
             "{40, 13}", "{13, 40}")}},

      {"ROIAlign", {{"Result", "float16<4 x 2 x 2 x 3>"}},
       {badKind("float", "float16"), badKind("float", "float16")}},
      {"ROIAlign",
       {{"FeatureMap", "bfloat16<2 x 8 x 8 x 3>"}, {"Boxes", "bfloat16<4 x 4>"},
        {"Result", "bfloat16<4 x 2 x 2 x 3>"}},
       {oneOf("Mismatching element type", "bfloat16", "float, float16, ")}},
      {"ROIAlign", {{"FeatureMap", "float<2 x 8 x 8>"}},
       {full("FeatureMap must be a 4D tensor", "3", "4"),
        full(grid, "{4, 2, 2, 3}", "{4, 2, 2, 0}")}},
      {"ROIAlign", {{"Boxes", "float<4 x 4 x 1>"}},
       {full("Boxes must be a 2D tensor", "3", "2")}},
      {"ROIAlign", {{"Result", "float<4 x 2 x 2 x 3 x 1>"}},
       {full("Output must be a 4D tensor", "5", "4"),
        full(grid, "{4, 2, 2, 3, 1}", "{4, 2, 2, 3}")}},
      {"ROIAlign", {{"BatchIndices", "i32[S:1 O:0]<4>"}}, {badIndexKind("i32")}},
      {"ROIAlign", {{"BatchIndices", "index64<4 x 1>"}},
       {full("BatchIndices must be a 1D tensor", "2", "1")}},
      {"ROIAlign", {{"BatchIndices", "index64<3>"}},
       {full("BatchIndices must have same length as Boxes", "3", "4")}},
      {"ROIAlign", {{"Boxes", "float<4 x 3>"}},
       {full("Boxes must hold the coordinates of a box, after an optional "
             "batch index",
             "0", "1")}},
      {"ROIAlign", {{"Result", "float<4 x 3 x 2 x 3>"}},
       {full(grid, "{4, 3, 2, 3}", "{4, 2, 2, 3}")}},

      {"BBoxTransform", {{"Rois", "float16<3 x 5>"}},
       {badKind("float16", "float")}},
      {"BBoxTransform", {{"BoxOut", "float<3 x 9>"}},
       {badType("float<3 x 8>", "float<3 x 9>")}},
      {"BBoxTransform", {{"ImInfo", "float16<2 x 3>"}},
       {badKind("float16", "float")}},
      {"BBoxTransform",
       {{"Rois", "bfloat16<3 x 5>"}, {"Deltas", "bfloat16<3 x 8>"},
        {"ImInfo", "bfloat16<2 x 3>"}, {"BoxOut", "bfloat16<3 x 8>"}},
       {oneOf("Mismatching element type", "bfloat16", "float, float16, ")}},
      {"BBoxTransform", {{"Rois", "float<3 x 5 x 1>"}},
       {full("Rois must be a 2D tensor", "3", "2")}},
      {"BBoxTransform", {{"Rois", "float<3 x 6>"}},
       {full("Rois must have with equals boxDim or larger in 1", "0", "1")}},
      {"BBoxTransform",
       {{"Deltas", "float<3 x 8 x 1>"}, {"BoxOut", "float<3 x 8 x 1>"}},
       {full("Deltas must be a 2D tensor", "3", "2")}},
      {"BBoxTransform", {{"ImInfo", "float<2 x 3 x 1>"}},
       {full("ImInfo must be a 2D tensor", "3", "2")}},
      {"BBoxTransform", {{"ImInfo", "float<2 x 4>"}},
       {full("ImInfo must be a {batch_size, 3} tensor", "4", "3")}},
      {"BBoxTransform", {{"Deltas", "float<4 x 8>"}, {"BoxOut", "float<4 x 8>"}},
       {full("Rois and Deltas must have same 0 dimension", "3", "4")}},
      {"BBoxTransform",
       {{"Rois", "float<2049 x 5>"}, {"Deltas", "float<2049 x 8>"},
        {"BoxOut", "float<2049 x 8>"}},
       {full("Number of rois must be <= 2048 to be represented in FP16.",
             "2049", "2048", LE)}},
      {"BBoxTransform", {{"Deltas", "float<3 x 6>"}, {"BoxOut", "float<3 x 6>"}},
       {full("Deltas must be divisible by box dimensions", "2", "0")}},
      {"BBoxTransform", {{"Weights", "1,1,1"}},
       {full("Weights must be a 1D vector of length 4", "3", "4")}},
      {"BBoxTransform", {{"Rois", "float<3 x 4>"}},
       {full("The batch size should be 1 if there's no batch index in rois",
             "2", "1")}},
      {"BBoxTransform",
       {{"Rois", "float<3 x 6>"}, {"Deltas", "float<3 x 10>"},
        {"BoxOut", "float<3 x 10>"}, {"Rotated", "1"}, {"AngleBoundOn", "1"},
        {"AngleBoundHi", "0"}},
       {full("The difference between angleBoundHi and angleBoundLo should be "
             "greater than 0 and divisible by 180",
             "0", "1")}},
      {"BBoxTransform", {{"RoiBatchSplits", "float<3>"}},
       {full("RoiBatchSplits must have one entry per image", "{3}", "{2}")}},
  });
}


// Approaches the rules from the other side: the result types come from the builders instead of
// from a table of arguments, so a builder and a rule that disagree about a shape show up here.
TEST(VerifyRulesIITest, BuilderMadeNodesVerify) {
  // The shapes the builders give agree with the shapes the rules check.
  Ctx c;
  // The keys are free names for operands, not argument names of a kind, and no recipe is run with
  // them. Two entries look alike but are not interchangeable: "l4" is index32, for the lengths of
  // the sums, and "i4" is index64, for the offsets of the bags.
  c.args = {{"f23", "float<2 x 3>"},
            {"f24", "float<2 x 4>"},
            {"f31", "float<3 x 1>"},
            {"f54", "float<5 x 4>"},
            {"f234", "float<2 x 3 x 4>"},
            {"i23", "index64<2 x 3>"},
            {"i52", "index64<5 x 2>"},
            {"i6", "index64<6>"},
            {"i4", "index64<4>"},
            {"l4", "index32<4>"},
            {"w6", "float<6>"},
            {"nhwc", "float<1 x 4 x 6 x 3>"},
            {"table", "float<10 x 3>"},
            {"fused", "ui8fused[S:1 O:0]<10 x 11>"},
            {"q8", "i8[S:0.5 O:0]<2 x 3>"},
            {"q8out", "i8[S:0.25 O:0]<2 x 3>"},
            {"ui8f", "ui8fused[S:1 O:0]<2 x 12>"}};
  // The builders are methods of the function, so the nodes end up in the same function that owns
  // those made by the recipes in other tests. The reference is bound to the function of c, which
  // must outlive the loop below.
  Function &F = *c.F;
  // Some of the shapes the builders have to derive: the broadcast of {3, 1} at axis 1 is {2, 3,
  // 4}, the concatenation is 3 + 4 = 7 wide, and the inserted block starts at column 1 and ends at
  // 1 + 3 = 4, the width of its target. The resize gives 4 * 2 = 8 by 6 * 1.5 = 9, and the fused
  // input of 12 columns dequantizes to 12 - 8 = 4. Each c.v() call makes a placeholder of its own,
  // even for a repeated key.
  std::vector<Node *> nodes = {
      F.createBroadcast("bc", c.v("f31"), {2, 3, 4}, 1),
      F.createConcat("concat", {c.v("f23"), c.v("f24")}, 1),
      F.createTile("tile", c.v("f23"), 3, 1),
      F.createInsertTensor("insert", c.v("f24"), c.v("f23"), {0, 1}, 1, 1),
      F.createTopK("topk", c.v("f234"), 2),
      F.createGather("gather", c.v("f54"), c.v("i23"), 0),
      F.createGatherND("gathernd", c.v("f234"), c.v("i52"), 0),
      F.createGatherElements("gatherel", c.v("f54"), c.v("i23"), 1),
      F.createSpaceToDepth("s2d", c.v("nhwc"), 2),
      F.createTranspose("tr", c.v("f234"), {2, 0, 1}),
      F.createResizeNearest("resize", c.v("nhwc"), {1, 2, 1.5, 1}),
      F.createLengthsSum("ls", c.v("table"), c.v("l4")),
      F.createSparseLengthsSum("sls", c.v("table"), c.v("i6"), c.v("l4"),
                               LengthsMode::Variable, 1.0f),
      F.createEmbedding("emb", c.v("table"), c.v("i23"), -1, false, false),
      F.createEmbeddingBag("bag", c.v("table"), c.v("w6"), c.v("i6"),
                           c.v("i4"), true, LengthsMode::Variable, 1.0f),
      F.createEmbeddingBagByteRowwiseOffsets(
          "bytebag", c.v("fused"), c.v("w6"), c.v("i6"), c.v("i4"), false,
          true, LengthsMode::Variable, 1.0f, false),
      F.createIntLog("intlog", c.v("q8"), c.ty("q8out")),
      F.createDequantize("deq", c.v("ui8f"), ElemKind::FloatTy),
  };
  // Verification starts after the whole list has been built, and each node is verified and
  // captured by itself, so a report can be traced to its builder through the node's name.
  for (Node *N : nodes) {
    SCOPED_TRACE(N->getName().str());
    ::testing::internal::CaptureStderr();
    bool valid = N->verify();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(valid);
  }
}

// The baseline for the failing cases: since the defaults alone pass in silence, a report seen in
// runCases() comes from the changes of that case. A new entry in recipes() is covered here without
// further code.
TEST(VerifyRulesIITest, ValidNodesVerifySilently) {
  for (const auto &kv : recipes()) {
    SCOPED_TRACE(kv.first);
    // A new context per kind gives each node a module of its own. Its placeholders and function
    // are gone before the next kind is built.
    Ctx ctx;
    // The defaults are used as they stand, without with(), as there is nothing to lay over them.
    ctx.args = kv.second.defaults;
    Node *N = kv.second.make(ctx);
    ::testing::internal::CaptureStderr();
    bool valid = N->verify();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(valid);
  }
}

TEST(VerifyRulesIITest, AGraphOfValidNodesVerifies) {
  // Every kind's valid node in one function, which the function's own
  // checks (types, uses, layouts) accept too.
  Ctx ctx;
  // One context is kept for all kinds here, unlike in the other tests, so the nodes gather in the
  // same function. Its arguments are replaced before each make call, which reads them at once;
  // earlier nodes are not affected, since they already hold their operands.
  for (const auto &kv : recipes()) {
    ctx.args = kv.second.defaults;
    // The returned pointer is not needed, because the recipe has already added the node to the
    // function that is verified below.
    kv.second.make(ctx);
  }
  ::testing::internal::CaptureStderr();
  // Verifies the function as a whole in a single call, so there is no trace that names a kind.
  // When this fails, the captured reports in the output are what points to the node, together with
  // the tests that verify the kinds one at a time.
  bool valid = ctx.F->verify();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(valid);
}

} // namespace
