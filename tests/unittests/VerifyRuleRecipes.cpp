// A valid node of every kind whose verification rules the tests drive from
// text arguments: each recipe builds its node from the arguments, so that a
// case changes one of them and expects the reports of that change.

#include "VerifyRulesTestSupport.h"

namespace tarq {
namespace test {

namespace {

// Shared defaults of the sparse sum recipes: four lengths give four result rows, each as wide as a
// row of Data. The weighted and the row-wise quantized kinds add to this set through with(), and
// the quantized ones bring their own Data, so a changed size here must still suit their Weights of
// 6 and their 10 data rows.
const Args sparseSum = {{"Data", "float<10 x 3>"},
                        {"Indices", "index64<6>"},
                        {"Lengths", "index32<4>"},
                        {"Result", "float<4 x 3>"}};

// Defaults for the element-wise kinds, whose result has the shape and type of the input. Clip,
// PRelu and Flip extend them, so PRelu's Slope and Flip's Axis depend on this 2 x 3 shape as well.
const Args unary = {{"Input", "float<2 x 3>"}, {"Result", "float<2 x 3>"}};
// Defaults for ReluGrad, SigmoidGrad and TanhGrad. The original output and its gradient have the
// input's type. The gradient these nodes produce has no entry here, because their constructors
// take no result type.
const Args unaryGrad = {{"Input", "float<2 x 3>"},
                        {"OriginalOutputForResult", "float<2 x 3>"},
                        {"GradOfOriginalOutputNamedResult", "float<2 x 3>"}};

/// A valid node of every kind with rules, by kind name, from its arguments.

} // namespace

// Gives the one table that test cases look up by node kind. An entry pairs default arguments with
// a function that builds the node from them, so the names read in the function must match the
// names in its defaults. To cover a new kind, add an entry whose defaults satisfy all of its
// rules; otherwise every case on it would carry extra reports.
const std::map<std::string, Recipe> &recipes() {
  // Built once, on the first call, and shared by all later ones. Building it reads sparseSum,
  // unary and unaryGrad, so the first call must come after this file's globals are constructed:
  // from a running test, not from another file's static initializer. Keys must be unique, since a
  // map keeps just one of two equal keys and gives no error.
  static const std::map<std::string, Recipe> table = {
      {"LengthsSum",
       {{{"Data", "float<10 x 3>"},
         {"Lengths", "index32<4>"},
         {"Result", "float<4 x 3>"}},
        [](Ctx &c) {
          // The result takes its 4 rows from Lengths and its width of 3 from Data. The 10 rows of
          // Data are tied to the values in Lengths, which a type does not show.
          return c.add(new LengthsSumNode("node", c.ty("Result"), c.v("Data"),
                                          c.v("Lengths")));
        }}},
      {"SparseLengthsSum",
       {sparseSum,
        [](Ctx &c) {
          // The lengths mode and the 1.0f are literals here and in the related recipes, so a case
          // cannot change them through its arguments.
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
          // The gradient constructor receives no result types, unlike the forward node above. The
          // node is therefore built and added first, and its results are addressed by number
          // afterwards.
          Node *N = c.add(new SparseLengthsSumGradNode(
              "node", c.v("Data"), c.v("Indices"), c.v("Lengths"),
              c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult"), LengthsMode::Variable,
              1.0f));
          // The names given to retype are not among the defaults, so the valid node is built
          // without them. The numbers follow the order of the results: Data, Indices, Lengths.
          c.retype(N, 0, "GradOfInputNamedData");
          c.retype(N, 1, "GradOfInputNamedIndices");
          c.retype(N, 2, "GradOfInputNamedLengths");
          return N;
        }}},
      {"SparseLengthsWeightedSum",
       {with(sparseSum, {{"Weights", "float<6>"}}),
        [](Ctx &c) {
          // Weights holds 6 entries to match the 6 Indices, one weight for each looked-up row. It
          // stands between Data and Indices in the constructor call.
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
          // Four inputs receive a gradient here, and the original output and its gradient share
          // the 4 x 3 shape of the forward result.
          Node *N = c.add(new SparseLengthsWeightedSumGradNode(
              "node", c.v("Data"), c.v("Weights"), c.v("Indices"),
              c.v("Lengths"), c.v("OriginalOutputForResult"),
              c.v("GradOfOriginalOutputNamedResult"), LengthsMode::Variable,
              1.0f));
          // Weights is result 1, which moves Indices and Lengths to 2 and 3. In
          // SparseLengthsSumGrad they are 1 and 2, so these calls cannot be copied between the two
          // recipes without renumbering.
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
          // The result is the shape of Indices followed by the width of a Weights row: 2 x 4 and 3
          // give 2 x 4 x 3.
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
          // With HasEndOffset set, the last offset only marks where the last bag ends. Four
          // offsets therefore bound three bags, and the result has 4 - 1 = 3 rows.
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
          // A fused row of 11 columns holds 3 data columns and 8 for its scale and offset, so the
          // result is 3 wide. The row count is again one less than the number of offsets.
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
          // Scale and offset are inputs of their own here, one of each for the 10 data rows, so
          // Data stays 3 wide instead of 11. Offsets means these quantization offsets, not the bag
          // offsets of the EmbeddingBag recipes.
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
          // The fused Data replaces the float one of the shared defaults. Its 11 columns less 8
          // for scale and offset leave 3, which still matches the shared 4 x 3 result.
          return c.add(new FusedRowwiseQuantizedSparseLengthsWeightedSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Weights"),
              c.v("Indices"), c.v("Lengths"), c.b("UseFP16Accumulation"),
              LengthsMode::Variable, 1.0f));
        }}},
      {"FusedRowwiseQuantizedSparseLengthsSum",
       {with(sparseSum, {{"Data", "ui8fused[S:1 O:0]<10 x 11>"},
                         {"UseFP16Accumulation", "0"}}),
        [](Ctx &c) {
          // Has the fused Data of the weighted recipe but no Weights argument, so a case that
          // names Weights would have nothing to change in this node.
          return c.add(new FusedRowwiseQuantizedSparseLengthsSumNode(
              "node", c.ty("Result"), c.v("Data"), c.v("Indices"),
              c.v("Lengths"), c.b("UseFP16Accumulation"),
              LengthsMode::Variable, 1.0f));
        }}},
      {"LengthsToRanges",
       {{{"Lengths", "index32<4>"}, {"Result", "index32<4 x 2>"}},
        [](Ctx &c) {
          // Each of the 4 lengths yields one row of two numbers, hence 4 x 2 in the same index
          // type.
          return c.add(
              new LengthsToRangesNode("node", c.ty("Result"), c.v("Lengths")));
        }}},
      {"LengthsRangeFill",
       {{{"Lengths", "index32<4>"}, {"Result", "index32<10>"}},
        [](Ctx &c) {
          // The result size is the sum of the values in Lengths, which its type does not tell. Any
          // one-dimensional size would suit four lengths as well as 10 does.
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
          // Two lengths give two rows, and DenseLastDim gives the 6 columns. The 6 stands both as
          // a number and in Result, so a case that changes one alone makes them disagree. Indices
          // and Values pair up, five of each.
          return c.add(new BatchSparseToDenseNode(
              "node", c.ty("Result"), c.v("Lengths"), c.v("Indices"),
              c.v("Values"), 0.0f, c.u("DenseLastDim")));
        }}},
      {"FillExamplesWithIndicator",
       {{{"Data", "float<3 x 2>"},
         {"Indicator", "bool<5>"},
         {"Result", "float<5 x 2>"}},
        [](Ctx &c) {
          // The result has one row per Indicator entry, 5, and keeps the row width of 2. The 3
          // rows of Data correspond to the entries that are true, a count known only from the
          // values.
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
          // The result joins 3 lengths, 4 mask entries and the value width 2 into 3 x 4 x 2.
          // DefaultValue has the shape of a single row of Values, as it stands in for a missing
          // one.
          return c.add(new SparseToDenseMaskNode(
              "node", c.ty("Result"), c.v("Indices"), c.v("Values"),
              c.v("DefaultValue"), c.v("Lengths"), c.ul("Mask")));
        }}},
      {"IsNaN",
       {{{"Input", "float<2 x 3>"}, {"Result", "bool<2 x 3>"}},
        [](Ctx &c) {
          // The result is bool with the input's shape, so the shared unary defaults do not fit
          // this kind.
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
          // Three inputs form 3 * 2 / 2 = 3 pairs, one result column each. The equal counts are a
          // coincidence: four inputs would give 4 * 3 / 2 = 6 columns.
          return c.add(new BatchedPairwiseDotProductNode(
              "node", c.ty("Result"), c.vs("Inputs")));
        }}},
      {"BatchedPairwiseDotProductGrad",
       {{{"OutputGrad", "float<4 x 3>"},
         {"OriginalInputs", "float<4 x 5>;float<4 x 5>;float<4 x 5>"},
         {"Results", "float<4 x 5>;float<4 x 5>;float<4 x 5>"}},
        [](Ctx &c) {
          // Unlike the other recipes, this one keeps the node aside before adding it, because its
          // results have to be attached by hand first.
          auto *N = new BatchedPairwiseDotProductGradNode(
              "node", c.v("OutputGrad"), c.vs("OriginalInputs"));
          // One result is attached for each type between semicolons in Results. A case thus
          // controls the number of results as well as their types, and can make it differ from the
          // number of OriginalInputs.
          for (const std::string &t : split(c.at("Results"), ';')) {
            N->addResult(c.M.uniqueType(parseType(t)));
          }
          // The node is added only now, when its list of results is complete.
          return c.add(N);
        }}},
      {"BatchedUnaryEmbeddingsBags",
       {{{"Weights", "float<2 x 50 x 1>"},
         {"TableOffsets", "index64<4>"},
         {"Offsets", "index64<31>"},
         {"Indices", "index64<40>"},
         {"Result", "float<2 x 10 x 3>"}},
        [](Ctx &c) {
          // Four table offsets bound 4 - 1 = 3 tables. With a batch of 10 that makes 10 * 3 = 30
          // bags, and one closing entry brings Offsets to 31. The result is 2 x 10 x 3, its 2
          // coming from the first dimension of Weights.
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
          // Placements, weight offsets and weight types describe 4 tables with one entry each,
          // while DimOffsets has one more, 4 + 1 = 5. Offsets holds 4 * 10 bags and a closing
          // entry, 41, for the 10 result rows. TotalDims must equal the result width, 96.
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
          // Same sizes as the unweighted recipe, plus one IndiceWeight for each of the 30 Indices.
          // A change to the number of Indices must be made in both.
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
          // Input supplies only the shape: the result is float16 while the input is float, so the
          // two kinds may differ here.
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
          // The constructor takes the input, the original output and its gradient, in that order.
          // All three have the same default type, so a swap would still look valid until a case
          // changes one of them.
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
          // Both bounds are arguments, so a case can change either one or put them in the wrong
          // order. The defaults keep Min below Max, -1 and 1.
          return c.add(new ClipNode("node", c.ty("Result"), c.v("Input"),
                                    c.f("Min"), c.f("Max")));
        }}},
      {"PRelu",
       {with(unary, {{"Slope", "float<2 x 3>"}}),
        [](Ctx &c) {
          // Slope has the full shape of Input, one slope per element, and must follow it if the
          // shared unary shape changes.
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
          // As with ReluGrad, the only result is the gradient of Input, so its number is 0.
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
          // The target dimensions {6, 4} are fixed in the call and do not follow the Result
          // argument. A case that changes Result therefore leaves the node with 6 x 4 and a result
          // type that disagrees. Both shapes hold 24 elements, 2 * 3 * 4 and 6 * 4.
          return c.add(new ReshapeNode("node", c.ty("Result"), c.v("Input"),
                                       {6, 4}, "*"));
        }}},
      {"Transpose",
       {{{"Input", "float<2 x 3 x 4>"},
         {"Shuffle", "2,0,1"},
         {"Result", "float<4 x 2 x 3>"}},
        [](Ctx &c) {
          // Each result dimension i is the input dimension Shuffle[i]: 2,0,1 picks sizes 4, 2 and
          // 3 from 2 x 3 x 4.
          return c.add(new TransposeNode("node", c.ty("Result"), c.v("Input"),
                                         c.ul("Shuffle"), "*"));
        }}},
      {"Concat",
       {{{"Inputs", "float<2 x 3>;float<2 x 4>"},
         {"Dim", "1"},
         {"Result", "float<2 x 7>"}},
        [](Ctx &c) {
          // Only the joined dimension may differ between inputs: along Dim 1 the sizes add up to 3
          // + 4 = 7, while both keep 2 rows.
          return c.add(new ConcatNode("node", c.ty("Result"), c.vs("Inputs"),
                                      c.u("Dim")));
        }}},
      {"Slice",
       {{{"Input", "float<4 x 6>"}, {"Start", "1,2"}, {"Result", "float<2 x 4>"}},
        [](Ctx &c) {
          // Start plus result size must stay inside the input: rows end at 1 + 2 = 3 of 4, columns
          // at 2 + 4 = 6 of 6. The columns end right at the limit, so one more in either value
          // goes out of range.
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
          // Small is repeated Count times along Axis, so 1 x 2 covers 1 x 6. From Start 1,0 this
          // fills the second row of Big exactly, and a Count of 4 would overrun it.
          Node *N = c.add(new InsertTensorNode("node", c.v("Big"), c.v("Small"),
                                               c.ul("Start"), c.u("Count"),
                                               c.u("Axis")));
          // No default Result exists, as the constructor takes no type for it; the name only lets
          // a case single out result 0.
          c.retype(N, 0, "Result");
          return N;
        }}},
      {"Gather",
       {{{"Data", "float<5 x 4>"},
         {"Indices", "index64<2 x 3>"},
         {"BatchDims", "0"},
         {"Result", "float<2 x 3 x 4>"}},
        [](Ctx &c) {
          // The indexed dimension of Data, 5, is replaced by the whole shape of Indices: 2 x 3 and
          // the remaining 4 give 2 x 3 x 4.
          return c.add(new GatherNode("node", c.ty("Result"), c.v("Data"),
                                      c.v("Indices"), c.u("BatchDims")));
        }}},
      {"GatherND",
       {{{"Data", "float<2 x 3 x 4>"},
         {"Indices", "index64<5 x 2>"},
         {"BatchDims", "0"},
         {"Result", "float<5 x 4>"}},
        [](Ctx &c) {
          // The last dimension of Indices is the length of an index tuple. Tuples of 2 select
          // along the first two dimensions of Data, so each of the 5 tuples yields a row of 4.
          return c.add(new GatherNDNode("node", c.ty("Result"), c.v("Data"),
                                        c.v("Indices"), c.u("BatchDims")));
        }}},
      {"GatherElements",
       {{{"Data", "float<3 x 4>"},
         {"Indices", "index64<3 x 2>"},
         {"Dim", "1"},
         {"Result", "float<3 x 2>"}},
        [](Ctx &c) {
          // The result has the shape of Indices. It may differ from Data along Dim, here 2 against
          // 4, while the other dimension stays 3.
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
          // This kind has two results, and Lengths is the second of them, not an input. It has one
          // entry for each of the 4 groups in Ranges. The 7 elements of Output depend on the
          // values in Ranges, so no shape determines them.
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
          // Each index has one coordinate, so it selects along the first dimension of Data and its
          // slice is a whole 5 x 6 block. Two indices need two slices. The result has no default
          // argument.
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
          // Axis 1 grows by Count, 3 * 3 = 9, and the other dimension is kept.
          return c.add(new TileNode("node", c.ty("Result"), c.v("Input"),
                                    c.u("Count"), c.u("Axis")));
        }}},
      {"BatchOneHot",
       {{{"Data", "float<3 x 2>"},
         {"Lengths", "index32<2>"},
         {"Values", "float<5>"},
         {"Result", "float<3 x 5>"}},
        [](Ctx &c) {
          // Lengths has one entry for each of the 2 columns of Data and splits the 5 Values among
          // them. The result has a column per value, 5, and keeps the 3 rows.
          return c.add(new BatchOneHotNode("node", c.ty("Result"), c.v("Data"),
                                           c.v("Lengths"), c.v("Values")));
        }}},
      {"SpaceToDepth",
       {{{"Input", "float<1 x 4 x 6 x 3>"},
         {"BlockSize", "2"},
         {"Result", "float<1 x 2 x 3 x 12>"}},
        [](Ctx &c) {
          // Height and width are divided by BlockSize and the depth grows by its square: 4 / 2 =
          // 2, 6 / 2 = 3 and 3 * 2 * 2 = 12. Both must be divisible by it.
          return c.add(new SpaceToDepthNode("node", c.ty("Result"),
                                            c.v("Input"), c.u("BlockSize")));
        }}},
      {"ResizeNearest",
       {{{"Input", "float<1 x 4 x 4 x 3>"},
         {"Scale", "1,2,2,1"},
         {"Result", "float<1 x 8 x 8 x 3>"}},
        [](Ctx &c) {
          // Scale has a factor for each input dimension, in the same order. Only the two middle
          // ones enlarge, 4 * 2 = 8.
          return c.add(new ResizeNearestNode("node", c.ty("Result"),
                                             c.v("Input"), c.fl("Scale")));
        }}},
      {"ResizeBilinear",
       {{{"Input", "float<1 x 4 x 4 x 3>"},
         {"Scale", "1,2,1.5,1"},
         {"Result", "float<1 x 8 x 6 x 3>"}},
        [](Ctx &c) {
          // The fractional factor gives the two middle dimensions different sizes, 4 * 2 = 8 and 4
          // * 1.5 = 6, so exchanging them would show.
          return c.add(new ResizeBilinearNode("node", c.ty("Result"),
                                              c.v("Input"), c.fl("Scale")));
        }}},
      {"Broadcast",
       {{{"Input", "float<3 x 1>"},
         {"Axis", "1"},
         {"TargetDim", "2,3,4"},
         {"Result", "float<2 x 3 x 4>"}},
        [](Ctx &c) {
          // Axis 1 lines the input up with the target's second dimension: 3 matches 3, the 1
          // stretches to 4, and the leading 2 is new. TargetDim repeats the dimensions of Result,
          // so a case that changes one alone makes them disagree.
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
          // The 12 values split evenly among 3 labels, 12 / 3 = 4, which gives the 3 x 4 of
          // LabelValues and ExampleIds. GradientOffsetMap has one entry per value. The three
          // result types come first in the call, before the inputs.
          return c.add(new SparseLabelSplitNode(
              "node", c.ty("LabelValues"), c.ty("ExampleIds"),
              c.ty("GradientOffsetMap"), c.v("Lengths"), c.v("Indices"),
              c.v("Values"), c.u("NumLabels")));
        }}},
      {"Flip",
       {with(unary, {{"Axis", "1"}}),
        [](Ctx &c) {
          // Axis has to be below the rank of 2, so 1 is the largest value that fits.
          return c.add(new FlipNode("node", c.ty("Result"), c.v("Input"),
                                    c.u("Axis")));
        }}},
      {"SGD",
       {{{"Gradient", "float<2 x 3>"}, {"Weight", "float<2 x 3>"}},
        [](Ctx &c) {
          Node *N = c.add(new SGDNode("node", c.v("Gradient"), c.v("Weight"),
                                      0.0f, 0.0f, 0.1f, 0.0f, 1));
          // The updated weight is result 0 and gets no type from the constructor; Gradient and
          // Weight share one type by default.
          c.retype(N, 0, "UpdatedWeight");
          return N;
        }}},
      {"TraceEvent",
       {{{"Data", "index64<4>"}, {"Index", "3"}},
        [](Ctx &c) {
          return c.add(
              new TraceEventNode("node", c.v("Data"), "e", "B", c.u("Index")));
        }}},
      {"QuantizationProfile",
       {{{"Input", "float<2 x 3>"},
         {"Histogram", "float<10>"},
         {"ComputationInfo", "float<2>"}},
        [](Ctx &c) {
          // The call takes no result types, so cases can only change the three inputs.
          // ComputationInfo must have exactly two elements, the minimum and the maximum.
          return c.add(new QuantizationProfileNode(
              "node", c.v("Input"), c.v("Histogram"), c.v("ComputationInfo"),
              "x", 0));
        }}},
      {"IntLookupTable",
       {{{"Input", "i8[S:0.5 O:0]<2 x 3>"},
         {"Mapping", "i8[S:0.25 O:0]<256>"},
         {"Result", "i8[S:0.25 O:0]<2 x 3>"}},
        [](Ctx &c) {
          // Mapping needs an entry for each value the input type can hold, 2^8 = 256 for i8. It
          // has the quantized type of the result, scale 0.25, and not that of the input.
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
          // The default input is plain i8. Cases on fused rows replace both arguments, because the
          // 8 extra columns make the input wider than the result.
          return c.add(
              new DequantizeNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"RescaleQuantized",
       {{{"Input", "i8[S:0.5 O:0]<2 x 3>"},
         {"Result", "i8[S:0.25 O:1]<2 x 3>"}},
        [](Ctx &c) {
          // Only scale and offset differ between input and result. The element kind and the shape
          // have to stay the same.
          return c.add(
              new RescaleQuantizedNode("node", c.ty("Result"), c.v("Input")));
        }}},
      {"TopK",
       {{{"Input", "float<2 x 10>"},
         {"K", "3"},
         {"Values", "float<2 x 3>"},
         {"Indices", "index64<2 x 3>"}},
        [](Ctx &c) {
          // Values and Indices both take the input's shape with the last dimension, 10, replaced
          // by K. A case that changes K alone disagrees with both.
          return c.add(new TopKNode("node", c.ty("Values"), c.ty("Indices"),
                                    c.v("Input"), c.u("K")));
        }}},
      {"LSTMUnit",
       {{{"Input", "float<2 x 16>"}, {"C", "float<2 x 4>"}},
        [](Ctx &c) {
          // Input is four times as wide as the second argument, 16 = 4 * 4. No result types are
          // passed, so the defaults hold only the inputs.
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
          // The sizes follow from the window: (16000 - 480) / 160 + 1 = 98 rows. The 257 columns
          // are 512 / 2 + 1, where 512 is the first power of two that holds a window of 480. The
          // two tables of 256 have half that length.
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
          // The spectrogram has the shape AudioSpectrogram produces by default. MelRanges holds
          // two entries per filter bank, 2 * 40 = 80, and DctMat is NumCoefficients by
          // FilterBankCount, 13 x 40. The result keeps the 98 rows with 13 coefficients each.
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
          // Scores is laid out as batch, class, box, so its last dimension matches the 10 boxes.
          // TFLiteDetectionPostProcess below has the last two the other way round.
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
          // The four result types come first. MaxDetections sets the 5 entries of boxes, classes
          // and scores, and NumDetections is a single number. Anchors has a row for each of the 10
          // boxes, and NumClasses matches the last dimension of Scores.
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
          // Each of the 4 boxes has a batch index and gives one result entry, which keeps the 3
          // channels of FeatureMap. The other numbers in the call are literals, so a case reaches
          // them only by changing the types around them.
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
          // Rois and Deltas have a row for each of 3 regions. The 8 columns of Deltas are two
          // groups of 4 box values, and BoxOut repeats that shape. RoiBatchSplits has an entry for
          // each of the 2 rows of ImInfo.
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
          // Levels 2 to 3 make 3 - 2 + 1 = 2 levels, so both lists hold two inputs, and each pair
          // agrees on its rows, 6 and 5. The result has RpnPostNmsTopN rows, 8 of the 11
          // proposals. The maximum level is passed before the minimum.
          return c.add(new CollectRpnProposalsNode(
              "node", c.ty("Result"), c.vs("RoisIn"), c.vs("RoisProbsIn"),
              c.i64("RpnMaxLevel"), c.i64("RpnMinLevel"),
              c.u("RpnPostNmsTopN")));
        }}},
  };
  return table;
}

} // namespace test
} // namespace tarq
