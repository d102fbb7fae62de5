// The committed operator models and exported networks of
// tests/models/operators: each loads and verifies, its outputs have the
// shapes and element types NumPy or PyTorch gave them, and, once a runner
// is installed, its outputs equal the references. The models of data
// movement are run and compared already, on the stand-in evaluator. Models
// built in the test check operator semantics against naive loops.

#include "tarq/Importer/ONNXModelLoader.h"

#include "ONNXReferenceRunner.h"
#include "ONNXTestModel.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"
#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::onnx_test;
using importer_test::floatAttr;
using importer_test::intAttr;
using importer_test::intsAttr;
using TP = onnx::TensorProto;

namespace {

// The macro expands to a string literal, so wrapping it in std::string is what makes + a
// concatenation. The manifest, the models and their reference files are all found below this
// directory.
const std::string modelsDir = std::string(TARQ_TEST_MODELS_DIR) + "/operators";

// One input or output as the manifest describes it. dtype is a NumPy name, which kindOf turns into
// an element kind when output types are compared.
struct ValueDesc {
  std::string name;
  std::vector<dim_t> dims;
  std::string dtype;
};

// One entry of the manifest. The name serves twice: as the stem of the model's files and as the
// suffix of the test name, so it must be unique and hold only letters, digits and underscores, as
// gtest demands of test names.
struct ModelCase {
  std::string name;
  std::vector<std::string> operators;
  std::vector<ValueDesc> inputs, outputs;
  Tolerance tolerance;
  bool folding = false;
};

// A null list, which is what a missing key gives, yields no values. The entries themselves must be
// objects with a dims array.
std::vector<ValueDesc> valuesOf(const llvm::json::Array *list) {
  std::vector<ValueDesc> out;
  // Both branches of the conditional give a temporary array, a copy of the list or an empty one,
  // which the range-for keeps alive for the whole loop. The strings are copied out of it, so the
  // result does not refer to it.
  for (const llvm::json::Value &v : list ? *list : llvm::json::Array()) {
    const llvm::json::Object *o = v.getAsObject();
    ValueDesc d;
    d.name = o->getString("name").getValueOr("").str();
    d.dtype = o->getString("dtype").getValueOr("").str();
    for (const llvm::json::Value &x : *o->getArray("dims")) {
      // A dimension that is no integer becomes dim_t(-1). No loaded shape has that dimension, so
      // the shape comparison fails instead of skipping the entry.
      d.dims.push_back(dim_t(x.getAsInteger().getValueOr(-1)));
    }
    out.push_back(d);
  }
  return out;
}

// A manifest that cannot be opened gives an empty list and no failure here.
// ListsEveryModelOfTheStandIn and CoversEveryOperatorLoader are the tests that then fail, since
// they compare the list with names written in this code.
std::vector<ModelCase> loadManifest() {
  std::vector<ModelCase> cases;
  auto text = llvm::MemoryBuffer::getFile(modelsDir + "/manifest.json");
  if (!text) {
    return cases;
  }
  auto json = llvm::json::parse((*text)->getBuffer());
  if (!json || !json->getAsArray()) {
    return cases;
  }
  for (const llvm::json::Value &v : *json->getAsArray()) {
    const llvm::json::Object *o = v.getAsObject();
    ModelCase c;
    c.name = o->getString("name").getValueOr("").str();
    for (const llvm::json::Value &op : *o->getArray("operators")) {
      c.operators.push_back(op.getAsString().getValueOr("").str());
    }
    c.inputs = valuesOf(o->getArray("inputs"));
    c.outputs = valuesOf(o->getArray("outputs"));
    // The tolerances are optional in the manifest. Without them floats get 1e-5 relative and 1e-6
    // absolute, and integers must match exactly.
    c.tolerance.rtol = o->getNumber("rtol").getValueOr(1e-5);
    c.tolerance.atol = o->getNumber("atol").getValueOr(1e-6);
    c.tolerance.intTolerance =
        int(o->getInteger("int_tolerance").getValueOr(0));
    c.folding = o->getBoolean("folding").getValueOr(false);
    cases.push_back(c);
  }
  return cases;
}

/// The element kind the importer gives a NumPy dtype of a result.
ElemKind kindOf(const std::string &dtype) {
  if (dtype == "float32") {
    return ElemKind::FloatTy;
  }
  if (dtype == "float16") {
    return ElemKind::Float16Ty;
  }
  if (dtype == "int64") {
    return ElemKind::Int64ITy;
  }
  if (dtype == "int32") {
    return ElemKind::Int32ITy;
  }
  if (dtype == "bool") {
    return ElemKind::BoolTy;
  }
  // 8-bit results are expected in the quantized kinds, even where NumPy holds plain integers.
  if (dtype == "uint8") {
    return ElemKind::UInt8QTy;
  }
  // Everything not matched above ends here, int8 as well as a dtype this function does not know. A
  // manifest with a new dtype needs its own branch, or its outputs are compared with Int8QTy.
  return ElemKind::Int8QTy;
}

/// Registers the shape-arithmetic stand-in for the load of a network that
/// folds, and removes it afterwards.
struct FoldingScope {
  // The runner is set through a free function and so outlives any one loader. The scope must be
  // opened before the loader is constructed, because the folding happens during the load.
  explicit FoldingScope(bool on) : on(on) {
    if (on) {
      setConstantFunctionRunner(&standInEvaluate);
    }
  }
  ~FoldingScope() {
    if (on) {
      setConstantFunctionRunner(nullptr);
    }
  }
  bool on;
};

// gtest finds this overload by argument-dependent lookup and prints the model's name for a failing
// parameter instead of its raw bytes. It has to stay in the namespace of ModelCase.
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

// The fixture has no state. Both of its tests run for each manifest entry, one on the loaded graph
// alone and one on computed results.
class ONNXOperatorModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ONNXOperatorModels, LoadsAndVerifiesWithTheReferenceShapes) {
  const ModelCase &c = GetParam();
  // Declared before the loader so that the runner is registered when loading starts and is removed
  // only after the loader is gone.
  FoldingScope folding(c.folding);
  Module mod;
  Function *F = mod.createFunction("main");
  Error err = Error::empty();
  // The constructor does the whole load and reports through err. The check that follows is an
  // ASSERT because everything after it asks the loader for placeholders.
  ONNXModelLoader loader(modelsDir + "/" + c.name + ".onnx", {}, {}, *F, &err);
  ASSERT_EQ(messageOf(std::move(err)), "success");
  EXPECT_TRUE(F->verify());
  for (const ValueDesc &in : c.inputs) {
    auto PH = loader.getInputByName(in.name);
    ASSERT_TRUE(bool(PH)) << in.name;
    // Inputs are compared by shape only. The element type is checked for the outputs below.
    EXPECT_EQ((*PH)->getType(0)->dims().vec(), in.dims) << in.name;
  }
  for (const ValueDesc &out : c.outputs) {
    SCOPED_TRACE(out.name);
    auto PH = loader.getOutputByName(out.name);
    ASSERT_TRUE(bool(PH));
    EXPECT_EQ((*PH)->getType(0)->dims().vec(), out.dims);
    EXPECT_EQ((*PH)->getType(0)->getElementType(), kindOf(out.dtype));
  }
  // With folding the networks' shape arithmetic became constants: no
  // Shape-derived computation is left for the run (a max pool's argmax and
  // the zero labels of a softmax are always index64).
  if (c.folding) {
    for (const Node &N : F->getNodes()) {
      for (unsigned r = 0; r < N.getNumResults(); ++r) {
        // The exemption is for one result, not for the node: the pooled values of a MaxPoolNode
        // are still checked. The zero labels are recognized by the prefix of their name alone, so
        // renaming that splat in the importer makes this test fail.
        if ((llvm::isa<MaxPoolNode>(&N) && r == MaxPoolNode::ArgmaxIdx) ||
            (llvm::isa<SplatNode>(&N) && N.getName().startswith("selected"))) {
          continue;
        }
        EXPECT_NE(N.getType(r)->getElementType(), ElemKind::Int64ITy)
            << N.getDebugDesc();
      }
    }
  }
}

TEST_P(ONNXOperatorModels, OutputsMatchTheReferences) {
  // Without an installed runner the case is reported as skipped, with the reason, so a pending
  // comparison cannot be mistaken for a passed one.
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  const ModelCase &c = GetParam();
  FoldingScope folding(c.folding);
  // The three files of a model share this stem: the graph in .onnx, the tensors fed to it in
  // .inputs.pb and the expected results in .outputs.pb.
  const std::string base = modelsDir + "/" + c.name;
  EXPECT_EQ(
      messageOf(runOnInterpreterAndCompare(base + ".onnx", base + ".inputs.pb",
                                           base + ".outputs.pb", c.tolerance)),
      "success");
}

/// The models built only of the node kinds that standInEvaluate runs: their
/// outputs are compared with the references already, the stand-in running
/// the graph in place of the interpreter.
const std::set<std::string> standInModels = {
    "loop", "if", "range", "slice", "slice_attributes", "insert_tensor",
    "flip", "pad", "pad_attributes", "tile", "expand", "depth_to_space_dcr",
    "depth_to_space_crd", "nonzero", "cast", "convert_to"};

// Selects from the manifest, so each case keeps its own tolerance and folding flag. A name of
// standInModels that the manifest lacks drops out silently here, which is why a separate test
// compares the counts.
std::vector<ModelCase> standInCases() {
  std::vector<ModelCase> cases;
  for (const ModelCase &c : loadManifest()) {
    if (standInModels.count(c.name)) {
      cases.push_back(c);
    }
  }
  return cases;
}

// A fixture of its own, because it is instantiated over the filtered list while ONNXOperatorModels
// takes the whole manifest.
class ONNXOperatorModelsOnTheStandIn
    : public ::testing::TestWithParam<ModelCase> {};

// There is no skip here: standInEvaluate is passed directly, so these comparisons do not depend on
// an installed reference runner.
TEST_P(ONNXOperatorModelsOnTheStandIn, OutputsMatchTheReferences) {
  const ModelCase &c = GetParam();
  FoldingScope folding(c.folding);
  const std::string base = modelsDir + "/" + c.name;
  EXPECT_EQ(messageOf(runAndCompare(&standInEvaluate, base + ".onnx",
                                    base + ".inputs.pb", base + ".outputs.pb",
                                    c.tolerance)),
            "success");
}

TEST(ONNXOperatorModelsManifest, ListsEveryModelOfTheStandIn) {
  // standInCases keeps only names of the set, so with unique manifest names equal sizes mean that
  // all 16 were found. A renamed or removed model would lower the left side.
  EXPECT_EQ(standInCases().size(), standInModels.size());
}

TEST(ONNXOperatorModelsManifest, StandInRefusesWhatItCannotRun) {
  // A model of another node kind is an error of the stand-in, not a match.
  const std::string base = modelsDir + "/topk";
  EXPECT_NE(messageOf(runAndCompare(&standInEvaluate, base + ".onnx",
                                    base + ".inputs.pb", base + ".outputs.pb",
                                    Tolerance())),
            "success");
}

TEST(ONNXOperatorModelsManifest, WrongResultsDoNotMatch) {
  // The comparison is no formality: one element of the results of the
  // stand-in moved by 0.5 is reported.
  FunctionRunner nudged = [](Function &F,
                               PlaceholderBindings &bindings) -> Error {
    RETURN_IF_ERR(standInEvaluate(F, bindings));
    for (Placeholder *PH : F.getParent()->getPlaceholders()) {
      // Outputs are told from inputs by their name, which starts with "y" in this model. Index 3
      // counts over the flattened tensor, so the output must be float with at least four elements.
      if (PH->getName().startswith("y")) {
        bindings.get(PH)->getHandle<float>().raw(3) += 0.5f;
      }
    }
    return Error::success();
  };
  const std::string base = modelsDir + "/flip";
  const std::string err =
      messageOf(runAndCompare(nudged, base + ".onnx", base + ".inputs.pb",
                              base + ".outputs.pb", Tolerance()));
  // The message has to name the moved element. A failure for another reason, such as a model that
  // does not load, would not satisfy the test.
  EXPECT_NE(err.find("element 3"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Operators, ONNXOperatorModelsOnTheStandIn,
                         ::testing::ValuesIn(standInCases()),
                         [](const ::testing::TestParamInfo<ModelCase> &info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Operators, ONNXOperatorModels,
                         ::testing::ValuesIn(loadManifest()),
                         [](const ::testing::TestParamInfo<ModelCase> &info) {
                           return info.param.name;
                         });

TEST(ONNXOperatorModelsManifest, CoversEveryOperatorLoader) {
  // Every operator type of the ONNX tables beyond the common ones has a
  // committed model, whose reference another framework computed.
  std::set<std::string> covered;
  // One model may cover several operator types, so the types are gathered over all entries before
  // any is looked up.
  for (const ModelCase &c : loadManifest()) {
    covered.insert(c.operators.begin(), c.operators.end());
  }
  // This list is kept by hand and is not derived from the loader's tables. A new operator is held
  // to having a committed model only once it is added here.
  const char *loaded[] = {
      "ConvTranspose", "ChannelwiseQuantizedConvolution", "Upsample",
      "Resize", "RNN", "GRU", "LSTM", "Loop", "If", "Range", "Slice",
      "InsertTensor", "Flip", "Pad", "Tile", "Expand", "DepthToSpace",
      "SpaceToDepth", "ArgMin", "ArgMax", "ReduceL2", "NonZero", "CumSum",
      "TopK", "Quantize", "QuantizeLinear", "Dequantize", "DequantizeLinear",
      "RescaleQuantized", "Cast", "ConvertTo",
      "RowwiseQuantizedSparseLengthsWeightedSum",
      "FusedRowwiseQuantizedSparseLengthsWeightedSum",
      "FusedRowwiseQuantizedSparseLengthsSum", "FullyConnected",
      "RowwiseQuantizedFullyConnected", "Conv", "PRelu",
      "Sin", "Cos", "Erf", "Asin", "Acos", "Atan", "Sign", "HardSigmoid",
      "LeakyRelu", "Clip", "Equal", "CmpLTE", "Mean", "Select", "Where",
      "Regression", "BatchedAdd", "ScatterAssign", "ScatterND",
      "ScatterData", "IntLookupTable", "LengthsRangeFill",
      "NonMaxSuppression", "NonMaxSuppressionV4", "RoiAlign",
      "AdaptiveAvgPool", "AudioSpectrogram", "MFCC"};
  for (const char *op : loaded) {
    EXPECT_TRUE(covered.count(op)) << op;
  }
}

//===----------------------------------------------------------------------===//
// Models built in the test, run on the interpreter against naive loops
//===----------------------------------------------------------------------===//

/// Loads \p m, fills its input \p in with \p fill (called with the
/// input's tensor), runs it with the reference runner and returns a copy of
/// the output "y".
Tensor runModel(TestModel &m, const std::string &in,
                const std::function<void(Tensor &)> &fill) {
  // The caller must have checked that a reference runner is installed, since it is called below
  // without a test. EXPECT is used because ASSERT needs a function that returns void, so failures
  // leave through an empty Tensor that the callers' shape or size checks then reject.
  EXPECT_EQ(messageOf(m.load()), "success");
  if (!m.loader) {
    return Tensor();
  }
  PlaceholderBindings bindings;
  for (Placeholder *PH : m.mod.getPlaceholders()) {
    // All placeholders need storage before the run. Zeroing gives defined contents to those that
    // fill does not reach.
    bindings.allocate(PH)->zero();
  }
  auto input = m.loader->getInputByName(in);
  auto output = m.loader->getOutputByName("y");
  if (!input || !output) {
    ADD_FAILURE() << "no input " << in << " or output y";
    // Either lookup may be the one that failed, so the errors of both are taken and discarded. The
    // failure has already been recorded on the line before.
    ERR_TO_VOID(input.takeError(), false);
    ERR_TO_VOID(output.takeError(), false);
    return Tensor();
  }
  fill(*bindings.get(*input));
  EXPECT_EQ(messageOf(referenceRunner()(*m.F, bindings)), "success");
  // The bindings own the output tensor and die on return, so the caller gets a copy.
  return bindings.get(*output)->clone();
}

TEST(ONNXOperatorNumbers, LRNOfOddWindowsNormalizesAcrossChannels) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // y = x / (bias + alpha / size * sum of x^2 over the channels
  // [c - (size - 1) / 2, c + (size - 1) / 2] of the input)^beta, in
  // float64; a large alpha makes every channel of the window count.
  const dim_t N = 1, C = 6, H = 2, W = 3;
  // In the formula alpha is divided by the window size: for size 5 each square is weighted by 0.1,
  // for size 1 by 0.5.
  const double alpha = 0.5, beta = 0.75, bias = 1.5;
  for (int64_t size : {1, 3, 5}) {
    SCOPED_TRACE(size);
    TestModel m;
    m.input("x", {int64_t(N), int64_t(C), int64_t(H), int64_t(W)});
    m.node(makeOp("LRN", {"x"}, {"y"}, "lrn",
                  {intAttr("size", size), floatAttr("alpha", float(alpha)),
                   floatAttr("beta", float(beta)),
                   floatAttr("bias", float(bias))}));
    m.output("y");
    // The remainder runs from 0 to 10, so the values lie in [-1.875, 1.875] in steps of 0.375, all
    // exact in float. The cast to int comes before the subtraction, which would wrap around in
    // size_t.
    auto xAt = [](size_t i) { return float(int(i * 7 % 11) - 5) * 0.375f; };
    Tensor y = runModel(m, "x", [&](Tensor &T) {
      auto X = T.getHandle<float>();
      for (size_t i = 0; i < X.size(); ++i) {
        X.raw(i) = xAt(i);
      }
    });
    ASSERT_EQ(y.dims().vec(), (std::vector<dim_t>{N, C, H, W}));
    auto Y = y.getHandle<float>();
    // The channels on either side of the center: 0, 1 and 2 for the sizes 1, 3 and 5.
    const int64_t half = (size - 1) / 2;
    for (dim_t c = 0; c < C; ++c) {
      for (dim_t p = 0; p < H * W; ++p) {
        double sum = 0;
        // The window is cut off at the first and last channel, but the divisor stays size. With
        // size 3, channel 0 sums the channels 0 and 1: at position 0 that is 1.875^2 + 1.5^2 =
        // 5.765625, and the base of the power is 1.5 + 0.5 / 3 * 5.765625, about 2.461.
        for (int64_t i = std::max<int64_t>(0, int64_t(c) - half);
             i <= std::min<int64_t>(C - 1, int64_t(c) + half); ++i) {
          // A channel takes H * W = 6 consecutive elements, so the same position in the next
          // channel is 6 further on.
          const double v = xAt(size_t(i) * H * W + p);
          sum += v * v;
        }
        const double x = xAt(c * H * W + p);
        const double want = x / std::pow(bias + alpha / size * sum, beta);
        EXPECT_NEAR(Y.raw(c * H * W + p), want, 1e-6 + 1e-5 * std::fabs(want))
            << "channel " << c << " position " << p;
      }
    }
  }
}

TEST(ONNXOperatorNumbers, TensorwiseQuantizedConvAppliesDilations) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // Channel-last i8 data of scale 0.5 and an i8 filter of scale 0.25 give
  // products of scale 0.125, the output scale: the stored output is the
  // integer sum plus the quantized bias and the offset, bit for bit.
  struct Case {
    const char *why;
    // The name under which the dilations are passed. The importer has to honor both spellings,
    // "dilations" and "dilation".
    const char *attr;
    // Dilations and strides are given as rows, then columns. Pads are top, left, bottom, right,
    // and the reference loop needs only the first two because the output size is stated
    // separately.
    std::vector<int64_t> dilations, strides, pads;
    // The size is (input + both pads - ((K - 1) * dilation + 1)) / stride + 1. In the second case
    // the rows give (5 + 2 - 3) / 2 + 1 = 3 and the columns (5 - 2) / 1 + 1 = 4.
    dim_t outH, outW;
  };
  const Case cases[] = {
      {"a 2 x 2 kernel dilated by 2 spans 3 of the 5 rows and columns",
       "dilations", {2, 2}, {1, 1}, {0, 0, 0, 0}, 3, 3},
      {"dilation of the rows with stride and padding", "dilations", {2, 1},
       {2, 1}, {1, 0, 1, 0}, 3, 4},
      {"the list as the system's writer names it", "dilation", {1, 2}, {1, 1},
       {0, 0, 0, 0}, 4, 3},
      {"no dilation", "dilations", {1, 1}, {1, 1}, {0, 0, 0, 0}, 4, 4},
  };
  const dim_t H = 5, W = 5, C = 2, M = 3, K = 2;
  const int offset = -3;
  auto xAt = [](size_t i) { return int(i * 7 % 9) - 4; }; // stored, [-4, 4]
  auto wAt = [](size_t i) { return int(i * 3 % 5) - 2; }; // stored, [-2, 2]
  const std::vector<int> biasQ{2, -4, 8}; // bias / 0.125
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("xf", {1, int64_t(H), int64_t(W), int64_t(C)});
    m.weight("xs", {}, {0.5f});
    m.quantized("xz", {}, "", {0});
    // The model takes floats and quantizes them itself, so the convolution sees an i8 operand
    // while the test fills an ordinary float input.
    m.node(makeOp("QuantizeLinear", {"xf", "xs", "xz"}, {"x"}, "xq"));
    std::vector<int> w;
    for (size_t i = 0; i < M * K * K * C; ++i) {
      w.push_back(wAt(i));
    }
    m.quantized("w", {int64_t(M), int64_t(K), int64_t(K), int64_t(C)},
                "i8:0.25:0", w);
    // These are the entries of biasQ times 0.125. The two lists must be changed together, or the
    // reference sum starts from another bias than the model.
    m.weight("b", {int64_t(M)}, {0.25f, -0.5f, 1.0f});
    m.node(makeOp("Conv", {"x", "w", "b"}, {"y"}, "qconv",
                  {intsAttr("kernel_shape", {int64_t(K), int64_t(K)}),
                   intsAttr("strides", c.strides), intsAttr("pads", c.pads),
                   intAttr("group", 1), floatAttr("out_scale", 0.125f),
                   intAttr("out_offset", offset),
                   intsAttr(c.attr, c.dilations)}));
    m.output("y");
    Tensor y = runModel(m, "xf", [&](Tensor &T) {
      auto X = T.getHandle<float>();
      for (size_t i = 0; i < X.size(); ++i) {
        // Each float is a whole multiple of the input scale, so quantizing gives back the integer
        // of xAt without rounding: -4 is fed as -2.0 and stored as -4.
        X.raw(i) = 0.5f * float(xAt(i));
      }
    });
    ASSERT_EQ(y.dims().vec(), (std::vector<dim_t>{1, c.outH, c.outW, M}));
    ASSERT_EQ(y.getElementType(), ElemKind::Int8QTy);
    auto Y = y.getHandle<int8_t>();
    for (dim_t oh = 0; oh < c.outH; ++oh) {
      for (dim_t ow = 0; ow < c.outW; ++ow) {
        for (dim_t f = 0; f < M; ++f) {
          // The bias is already in units of the product scale, so it can be added to the integer
          // products directly.
          int64_t acc = biasQ[f];
          for (dim_t kh = 0; kh < K; ++kh) {
            for (dim_t kw = 0; kw < K; ++kw) {
              // The coordinates are signed because padding makes them negative. In the padded case
              // output row 0 reads the input rows -1 and 1: the first lies in the padding and is
              // skipped, the second is real.
              const int64_t h = int64_t(oh * c.strides[0]) - c.pads[0] +
                                int64_t(kh * c.dilations[0]);
              const int64_t x = int64_t(ow * c.strides[1]) - c.pads[1] +
                                int64_t(kw * c.dilations[1]);
              if (h < 0 || h >= int64_t(H) || x < 0 || x >= int64_t(W)) {
                continue; // padding holds the zero point, 0
              }
              for (dim_t ch = 0; ch < C; ++ch) {
                // Both operands are indexed channel-last: row, column, channel for the data, with
                // the filter number in front for the weights.
                acc += int64_t(xAt((size_t(h) * W + size_t(x)) * C + ch)) *
                       wAt(((f * K + kh) * K + kw) * C + ch);
              }
            }
          }
          // The output offset is added before clamping to the i8 range. With eight products of
          // magnitude 8 at most, the sums here stay between -71 and 69, so no difference can hide
          // behind saturation.
          const int64_t want =
              std::min<int64_t>(127, std::max<int64_t>(-128, acc + offset));
          EXPECT_EQ(int(Y.at({0, oh, ow, f})), int(want))
              << "at " << oh << ", " << ow << ", filter " << f;
        }
      }
    }
  }
}

TEST(ONNXOperatorNumbers, ClipOfHalfPrecisionInputsTakesBoundsOfTheirType) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // The bounds and the inputs are exact in both kinds, so the clamped
  // values are too.
  const std::vector<float> x{-3.0f, -1.5f, -1.25f, 0.0f, 0.5f, 2.25f, 2.5f,
                             7.0f};
  struct Case {
    const char *why;
    int32_t type;
  };
  const Case cases[] = {{"float16", TP::FLOAT16}, {"bfloat16", TP::BFLOAT16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m;
    m.input("x", {int64_t(x.size())}, c.type);
    // The bounds are scalars of the same type as the input, which is the point of the test: the
    // importer has to read half-precision constants as well as pass the data through.
    m.tensor(tensorOf(c.type, {}, {-1.5}, "lo"));
    m.tensor(tensorOf(c.type, {}, {2.25}, "hi"));
    m.node(makeOp("Clip", {"x", "lo", "hi"}, {"y"}, "clip"));
    m.output("y");
    auto set = [&](Tensor &T) {
      for (size_t i = 0; i < x.size(); ++i) {
        // A handle must be of the tensor's own element type, so filling and reading back both
        // branch on the case.
        if (c.type == TP::FLOAT16) {
          T.getHandle<float16>().raw(i) = x[i];
        } else {
          T.getHandle<bfloat16>().raw(i) = x[i];
        }
      }
    };
    Tensor y = runModel(m, "x", set);
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      const float got = c.type == TP::FLOAT16
                            ? float(y.getHandle<float16>().raw(i))
                            : float(y.getHandle<bfloat16>().raw(i));
      // Exact equality is right because clamping only selects one of three exact values: -3
      // becomes -1.5, -1.25 passes unchanged and 2.5 becomes 2.25. Both bounds also occur as
      // inputs.
      EXPECT_EQ(got, std::min(2.25f, std::max(-1.5f, x[i]))) << "element " << i;
    }
  }
}

/// Round half to even, from floor alone.
double roundHalfToEven(double x) {
  // floor goes toward minus infinity, so frac is in [0, 1) for negative values too: -2.5 gives f =
  // -3 and frac = 0.5.
  const double f = std::floor(x);
  const double frac = x - f;
  if (frac != 0.5) {
    return frac < 0.5 ? f : f + 1;
  }
  // On a tie the even neighbor wins: 2.5 has f = 2 and stays 2, while -2.5 has f = -3 and goes to
  // -2. The remainder is compared with 0 and not with 1, since fmod gives -1 for a negative odd f.
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

/// A QuantizeLinear and the DequantizeLinear of its result, with the same
/// scale and zero point: what ONNX defines, x rounded onto the grid and
/// saturated to the kind's range, (clamp(round(x / s) + zp) - zp) * s, not
/// x. The inputs are no ties, whose rounding is not the pair's concern.
TEST(ONNXOperatorNumbers, QuantizeThenDequantizeRoundsAndSaturates) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // The outer values lie beyond the range of at least one case. At scale 0.25 and zero point 0,
  // 70.1 becomes 280, saturates at 255 and returns as 63.75, while -18.4 returns as 0.
  const std::vector<float> x = {-18.4f, -3.3f, -0.2f, 0.0f, 0.3f,
                                1.1f,   7.9f,  40.2f, 70.1f};
  struct Case {
    const char *why;
    int32_t type;
    float scale;
    int32_t zeroPoint;
    // The range of the stored kind, to which the reference clamps after adding the zero point.
    double lo, hi;
  };
  const Case cases[] = {
      {"uint8 at 0: the negatives go", TP::UINT8, 0.25f, 0, 0, 255},
      {"uint8 at 128", TP::UINT8, 0.5f, 128, 0, 255},
      {"int8, odd zero point", TP::INT8, 0.1f, 3, -128, 127},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(13);
    m.input("x", {int64_t(x.size())});
    m.tensor(tensorOf(TP::FLOAT, {}, {c.scale}, "s"));
    // In ONNX the type of the zero point decides the type QuantizeLinear produces, so this tensor
    // is what makes a case uint8 or int8.
    m.tensor(tensorOf(c.type, {}, {double(c.zeroPoint)}, "zp"));
    m.node(makeOp("QuantizeLinear", {"x", "s", "zp"}, {"q"}, "quantize"));
    m.node(makeOp("DequantizeLinear", {"q", "s", "zp"}, {"y"}, "dequantize"));
    m.output("y");
    Tensor y = runModel(m, "x", [&](Tensor &T) {
      for (size_t i = 0; i < x.size(); ++i) {
        T.getHandle<float>().raw(i) = x[i];
      }
    });
    ASSERT_EQ(y.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // The zero point is added after rounding and before clamping. For int8 at scale 0.1 and zero
      // point 3, 40.2 becomes 402 + 3, is cut to 127 and returns as (127 - 3) * 0.1 = 12.4.
      const double q = std::min(
          c.hi, std::max(c.lo, roundHalfToEven(double(x[i]) / c.scale) +
                                   c.zeroPoint));
      EXPECT_FLOAT_EQ(y.getHandle<float>().raw(i),
                      float((q - c.zeroPoint) * c.scale))
          << "x = " << x[i];
    }
  }
}

//===----------------------------------------------------------------------===//
// Standard operators against their definitions, in float64 or exact
// integer arithmetic
//===----------------------------------------------------------------------===//

/// Loads \p m, fills each input of \p fills, runs the model with the
/// reference runner and returns copies of the outputs \p names, in order.
std::vector<Tensor>
runOutputs(TestModel &m,
           const std::map<std::string, std::function<void(Tensor &)>> &fills,
           const std::vector<std::string> &names) {
  // Works like runModel, with any number of inputs and outputs, and likewise needs an installed
  // reference runner. Where it cannot go on it returns an empty vector, so callers must assert the
  // size before they index the result.
  EXPECT_EQ(messageOf(m.load()), "success");
  if (!m.loader) {
    return {};
  }
  PlaceholderBindings bindings;
  for (Placeholder *PH : m.mod.getPlaceholders()) {
    // An input missing from fills is run with zeros.
    bindings.allocate(PH)->zero();
  }
  for (const auto &fill : fills) {
    auto input = m.loader->getInputByName(fill.first);
    if (!input) {
      ADD_FAILURE() << "no input " << fill.first;
      ERR_TO_VOID(input.takeError(), false);
      return {};
    }
    fill.second(*bindings.get(*input));
  }
  EXPECT_EQ(messageOf(referenceRunner()(*m.F, bindings)), "success");
  std::vector<Tensor> out;
  for (const std::string &name : names) {
    auto output = m.loader->getOutputByName(name);
    if (!output) {
      ADD_FAILURE() << "no output " << name;
      ERR_TO_VOID(output.takeError(), false);
      return {};
    }
    // Copies, because the bindings that own the tensors end with this function. The order is that
    // of names, on which the callers' indices rely.
    out.push_back(bindings.get(*output)->clone());
  }
  return out;
}

/// A filler that writes \p values into a tensor of element type T.
template <typename T>
std::function<void(Tensor &)> values(std::vector<double> values) {
  // The list is captured by value, so the filler can be stored in a map and called after the
  // argument is gone.
  return [values](Tensor &t) {
    auto H = t.getHandle<T>();
    // A mismatch leaves only this lambda. The failure is recorded, but the caller goes on and runs
    // the model with the zeros put there before.
    ASSERT_EQ(H.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      H.raw(i) = T(values[i]);
    }
  };
}

TEST(ONNXOperatorNumbers, UnaryOperatorsFollowTheirDefinitions) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // Floats within 1e-6 + 1e-6 |want|; the halves of Round exactly.
  const std::vector<double> x = {-2.5, -1.5, -0.5, 0.5,        1.5,  2.5,
                                 3.5,  -3.7, 4.2,  0.49999997, -6.5, -3.0,
                                 3.0,  0.0,  7.25, -12.0,      15.5, 1e-3,
                                 // e^x past the float range.
                                 90.0, 100.0, -100.0, 1e30};
  struct Case {
    const char *op;
    int64_t opset;
    std::function<double(double)> want;
  };
  // Softplus has two equivalent forms so that the exponent is not positive: at 1e30 the first
  // gives 1e30 + log1p(0), where e^x would be infinite even in double. HardSwish at 1.5 is 1.5 *
  // 0.75 = 1.125, and it is 0 from -3 down and x from 3 up.
  const Case cases[] = {
      {"Round", 11, roundHalfToEven},
      {"HardSwish", 14,
       [](double v) { return v * std::max(0.0, std::min(1.0, v / 6 + 0.5)); }},
      {"Softplus", 1,
       [](double v) { return v > 0 ? v + std::log1p(std::exp(-v))
                                   : std::log1p(std::exp(v)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    TestModel m(c.opset);
    m.input("x", {int64_t(x.size())});
    m.node(makeOp(c.op, {"x"}, {"y"}, "op"));
    m.output("y");
    auto out = runOutputs(m, {{"x", values<float>(x)}}, {"y"});
    ASSERT_EQ(out.size(), 1u);
    auto Y = out[0].getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      // The reference starts from the value the tensor really holds, the input rounded to float,
      // so that rounding is not counted as an error of the operator.
      const double want = c.want(double(float(x[i])));
      EXPECT_NEAR(Y.raw(i), want, 1e-6 + 1e-6 * std::fabs(want))
          << "x = " << x[i];
    }
  }
  // IsNaN: only the NaN, not the infinities.
  TestModel m(9);
  m.input("x", {5});
  m.node(makeOp("IsNaN", {"x"}, {"y"}, "op"));
  m.output("y");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> v = {0.0, std::nan(""), inf, -inf, -1.5};
  auto out = runOutputs(m, {{"x", values<float>(v)}}, {"y"});
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(out[0].getHandle<bool>().raw(i), std::isnan(v[i])) << i;
  }
}

TEST(ONNXOperatorNumbers, ComparisonsAtEveryOpset) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // x [2, 3] against b [3] broadcast over the rows, and, in the legacy form
  // before opset 7, b [2] placed at axis 0; exact.
  const std::vector<double> x = {-1, 0, 2, 2, -3, 0.25};
  struct Op {
    const char *type;
    int64_t firstOpset;
    // Whether the operator has the old form, in which broadcasting had to be requested by an
    // attribute. It applies to the opsets below 7.
    bool legacyBroadcast;
    std::function<bool(double, double)> want;
  };
  const Op ops[] = {
      {"Less", 1, true, [](double a, double b) { return a < b; }},
      {"Greater", 1, true, [](double a, double b) { return a > b; }},
      {"Equal", 1, true, [](double a, double b) { return a == b; }},
      {"LessOrEqual", 12, false, [](double a, double b) { return a <= b; }},
      {"GreaterOrEqual", 12, false, [](double a, double b) { return a >= b; }},
  };
  for (const Op &op : ops) {
    for (int64_t opset = 1; opset <= 17; ++opset) {
      for (bool alongAxis : {false, true}) {
        const bool legacy = op.legacyBroadcast && opset < 7;
        // Placing b at a chosen axis is possible only in the old form. The later rule aligns
        // shapes from the right, where a b of two elements does not fit three columns.
        if (alongAxis && !legacy) {
          continue;
        }
        SCOPED_TRACE(std::string(op.type) + " at opset " +
                     std::to_string(opset) +
                     (alongAxis ? " along axis 0" : ""));
        TestModel m(opset);
        m.input("x", {2, 3});
        // Along axis 0 b needs one element per row of x, otherwise one per column.
        const std::vector<float> b =
            alongAxis ? std::vector<float>{0, 2} : std::vector<float>{-1, 0, 2};
        m.weight("b", {int64_t(b.size())}, b);
        std::vector<onnx::AttributeProto> attrs;
        // In the old form operands of different shapes are accepted only with this attribute.
        // Without an axis, b is matched to the trailing dimension.
        if (legacy) {
          attrs.push_back(intAttr("broadcast", 1));
        }
        if (alongAxis) {
          attrs.push_back(intAttr("axis", 0));
        }
        m.node(makeOp(op.type, {"x", "b"}, {"y"}, "op", attrs));
        m.output("y");
        auto out = runOutputs(m, {{"x", values<float>(x)}}, {"y"});
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].dims().vec(), (std::vector<dim_t>{2, 3}));
        auto Y = out[0].getHandle<bool>();
        for (dim_t i = 0; i < 2; ++i) {
          for (dim_t j = 0; j < 3; ++j) {
            // With b = {0, 2} along axis 0, Less compares all of row 0 with 0 and all of row 1
            // with 2, giving true, false, false and false, true, true.
            const double rhs = alongAxis ? b[i] : b[j];
            EXPECT_EQ(Y.at({i, j}), op.want(x[i * 3 + j], rhs))
                << "at " << i << ", " << j;
          }
        }
      }
    }
  }
}

TEST(ONNXOperatorNumbers, ModTakesTheSignOfTheDivisorOrOfTheDividend) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // Integers exactly, with C's truncating % as the reference of fmod 1;
  // floats within 1e-6.
  const std::vector<double> a = {-7, 7, -7, 7, 0, 5, -5, 6, 9, -9, 1000003, -8};
  const std::vector<double> b = {3, 3, -3, -3, 4, -2, 2, 7, -4, -4, 1000, 8};
  struct Case {
    const char *why;
    int32_t type;
    int64_t fmod;
    bool broadcast;
  };
  const Case cases[] = {
      {"int64, the divisor's sign", TP::INT64, 0, false},
      {"int64, the dividend's sign", TP::INT64, 1, false},
      {"int32, the divisor's sign", TP::INT32, 0, false},
      {"int32, the dividend's sign", TP::INT32, 1, false},
      {"int64 divisors broadcast over the rows", TP::INT64, 0, true},
      {"float, the dividend's sign", TP::FLOAT, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(13);
    m.input("a", {4, 3}, c.type);
    const std::vector<double> divisors =
        c.broadcast ? std::vector<double>(b.begin(), b.begin() + 3) : b;
    const std::vector<int64_t> bDims =
        c.broadcast ? std::vector<int64_t>{3} : std::vector<int64_t>{4, 3};
    m.tensor(tensorOf(c.type, bDims, divisors, "b"));
    std::vector<onnx::AttributeProto> attrs;
    // For 0 the attribute is left out, so these cases also test the importer's default.
    if (c.fmod) {
      attrs.push_back(intAttr("fmod", c.fmod));
    }
    m.node(makeOp("Mod", {"a", "b"}, {"y"}, "op", attrs));
    m.output("y");
    auto fill = c.type == TP::INT64   ? values<int64_t>(a)
                : c.type == TP::INT32 ? values<int32_t>(a)
                                      : values<float>(a);
    auto out = runOutputs(m, {{"a", fill}}, {"y"});
    ASSERT_EQ(out.size(), 1u);
    for (size_t i = 0; i < a.size(); ++i) {
      // With broadcasting, the column i % 3 picks the divisor of element i.
      const double d = divisors[c.broadcast ? i % 3 : i];
      if (c.type == TP::FLOAT) {
        EXPECT_NEAR(out[0].getHandle<float>().raw(i), std::fmod(a[i], d), 1e-6)
            << a[i] << " mod " << d;
        continue;
      }
      const int64_t x = int64_t(a[i]), y = int64_t(d);
      int64_t want = x % y;
      // C's remainder has the sign of the dividend. Adding the divisor when the signs differ gives
      // it the divisor's: -7 % 3 is -1 and becomes 2, 7 % -3 is 1 and becomes -2. A remainder of
      // zero stays, or -8 mod 8 would come out as 8.
      if (!c.fmod && want != 0 && ((want < 0) != (y < 0))) {
        want += y;
      }
      const int64_t got = c.type == TP::INT64
                              ? out[0].getHandle<int64_t>().raw(i)
                              : int64_t(out[0].getHandle<int32_t>().raw(i));
      EXPECT_EQ(got, want) << x << " mod " << y;
    }
  }
}

TEST(ONNXOperatorNumbers, CumSumAlongEveryAxisExclusiveAndReversed) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // Small integers in float: the sums are exact.
  const std::vector<int64_t> dims = {2, 3, 4};
  std::vector<double> x;
  for (int i = 0; i < 24; ++i) {
    x.push_back(double(i * 5 % 7) - 3);
  }
  for (int64_t axis : {0, 1, 2, -1, -3}) {
    for (bool exclusive : {false, true}) {
      for (bool reverse : {false, true}) {
        SCOPED_TRACE("axis " + std::to_string(axis) +
                     (exclusive ? " exclusive" : "") +
                     (reverse ? " reversed" : ""));
        TestModel m(14);
        m.input("x", dims);
        // In ONNX the axis of CumSum is an input and not an attribute, here a constant without
        // dimensions.
        m.ints("axis", {}, {axis});
        m.node(makeOp(
            "CumSum", {"x", "axis"}, {"y"}, "op",
            {intAttr("exclusive", exclusive), intAttr("reverse", reverse)}));
        m.output("y");
        auto out = runOutputs(m, {{"x", values<float>(x)}}, {"y"});
        ASSERT_EQ(out.size(), 1u);
        auto Y = out[0].getHandle<float>();
        const size_t a = size_t(axis < 0 ? axis + 3 : axis);
        // The distance between neighbors along each axis of a [2, 3, 4] tensor stored row by row.
        const size_t strides[] = {12, 4, 1};
        for (size_t i = 0; i < 24; ++i) {
          // k is the position along the axis and base the first element of its line. Element 17 on
          // axis 1 has 17 / 4 % 3 = 1 and base 13, so its line is 13, 17, 21.
          const size_t k = i / strides[a] % size_t(dims[a]);
          const size_t base = i - k * strides[a];
          double want = 0;
          for (size_t j = 0; j < size_t(dims[a]); ++j) {
            // The forward sum takes the positions up to k and the reversed one those from k on;
            // exclusive leaves out k itself. The first position of a forward exclusive sum, and
            // the last of a reversed one, is therefore 0.
            const bool in = reverse ? (exclusive ? j > k : j >= k)
                                    : (exclusive ? j < k : j <= k);
            if (in) {
              want += x[base + j * strides[a]];
            }
          }
          EXPECT_EQ(Y.raw(i), float(want)) << "element " << i;
        }
      }
    }
  }
}

TEST(ONNXOperatorNumbers, GatherElementsCountsNegativeIndicesFromTheEnd) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // data [3, 4] holds 10 r + c; exact.
  std::vector<double> data;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      data.push_back(10 * r + c);
    }
  }
  struct Case {
    const char *why;
    int64_t axis;
    std::vector<int64_t> indexDims;
    std::vector<double> indices;
    int32_t indexType;
    // Swaps the roles of the operands: the data becomes a constant and the indices an input. The
    // importer then cannot see the negative indices, and they have to be resolved during the run.
    bool indicesAreInput;
  };
  const Case cases[] = {
      {"along the rows",
       0,
       {2, 4},
       {0, -1, 2, -3, -2, 1, -1, 0},
       TP::INT64,
       false},
      {"along the columns", 1, {3, 2}, {-1, 0, 3, -4, 1, -2}, TP::INT64, false},
      {"along the last axis, int32 indices",
       -1,
       {2, 3},
       {-4, 3, 0, 2, -1, 1},
       TP::INT32,
       false},
      {"indices known when the function runs",
       0,
       {3, 4},
       {-1, 0, 1, 2, -2, -3, 0, 1, 2, -1, -2, -3},
       TP::INT64,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(13);
    if (c.indicesAreInput) {
      m.weight("data", {3, 4}, std::vector<float>(data.begin(), data.end()));
      m.input("i", c.indexDims, c.indexType);
    } else {
      m.input("data", {3, 4});
      m.tensor(tensorOf(c.indexType, c.indexDims, c.indices, "i"));
    }
    m.node(makeOp("GatherElements", {"data", "i"}, {"y"}, "op",
                  {intAttr("axis", c.axis)}));
    m.output("y");
    std::map<std::string, std::function<void(Tensor &)>> fills;
    if (c.indicesAreInput) {
      // The filler is fixed to int64, so a case with the indices as an input must declare that
      // type. The int32 case passes its indices as a constant.
      fills["i"] = values<int64_t>(c.indices);
    } else {
      fills["data"] = values<float>(data);
    }
    auto out = runOutputs(m, fills, {"y"});
    ASSERT_EQ(out.size(), 1u);
    auto Y = out[0].getHandle<float>();
    const size_t cols = size_t(c.indexDims[1]);
    const bool rows = c.axis == 0;
    for (size_t i = 0; i < c.indices.size(); ++i) {
      const size_t r = i / cols, col = i % cols;
      int64_t w = int64_t(c.indices[i]);
      // A negative index counts from the end of the indexed axis, which has 3 entries along the
      // rows and 4 along the columns.
      w += w < 0 ? (rows ? 3 : 4) : 0;
      // Only the coordinate on the axis is replaced, the other is that of the output element.
      // Along the rows, element 1 has index -1, so it reads row 2 of column 1, which is 21.
      const double want = rows ? data[size_t(w) * 4 + col] : data[r * 4 + w];
      EXPECT_EQ(Y.raw(i), float(want)) << "element " << i;
    }
  }
}

TEST(ONNXOperatorNumbers, GatherElementsIndicesOutOfRangeWhenRunAreErrors) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // Indices only known when the function runs: the run fails, naming the
  // index, instead of reading outside the data.
  for (double bad : {3.0, -4.0, 1e12}) {
    SCOPED_TRACE(bad);
    TestModel m(13);
    m.weight("data", {3, 2});
    m.input("i", {2, 2}, TP::INT64);
    m.node(makeOp("GatherElements", {"data", "i"}, {"y"}, "op"));
    m.output("y");
    ASSERT_EQ(messageOf(m.load()), "success");
    // The steps of runOutputs are written out here because that function expects the run to
    // succeed.
    PlaceholderBindings bindings;
    for (Placeholder *PH : m.mod.getPlaceholders()) {
      bindings.allocate(PH)->zero();
    }
    auto input = m.loader->getInputByName("i");
    ASSERT_TRUE(bool(input));
    // The other three indices are valid for three rows, so the error can only come from the bad
    // one.
    values<int64_t>({0, 1, bad, 2})(*bindings.get(*input));
    const std::string why = messageOf(referenceRunner()(*m.F, bindings));
    EXPECT_NE(why.find("out of range"), std::string::npos) << why;
  }
}

TEST(ONNXOperatorNumbers, LayerNormalizationOverTheDimsFromTheAxis) {
  if (!referenceRunner()) {
    GTEST_SKIP() << pendingReason;
  }
  // x [2, 3, 4]; y = (x - mean) / sqrt(var + epsilon) * scale + bias over
  // the dims from the axis on, in float64; within 1e-5 + 1e-5 |want|.
  const std::vector<int64_t> dims = {2, 3, 4};
  std::vector<double> x;
  for (int i = 0; i < 24; ++i) {
    x.push_back(double(i * 7 % 11) * 0.375 - 1.5 + (i % 5) * 0.1);
  }
  struct Case {
    const char *why;
    int64_t axis;
    float epsilon;
    // The shape of scale and bias. It may be shorter than the normalized dims, or hold a leading
    // 1, to test broadcasting.
    std::vector<int64_t> paramDims;
    // withStatistics asks for the two optional outputs of the operator and has them checked too.
    bool withBias, withStatistics;
  };
  const Case cases[] = {
      {"over the last dim", -1, 1e-5f, {4}, true, false},
      {"over the last two dims", 1, 0.1f, {3, 4}, true, false},
      {"a scale that broadcasts, without bias", 1, 1e-5f, {4}, false, false},
      {"over every dim", 0, 1e-3f, {2, 3, 4}, true, false},
      {"with the mean and the inverse deviation",
       -2,
       1e-5f,
       {3, 4},
       true,
       true},
      {"statistics of the last dim", 2, 0.5f, {1, 4}, true, true},
  };
  // The scales cycle through 1 to 1.75 and the biases through -0.5, 0 and 0.5. The periods differ,
  // so a scale or bias taken from the wrong element shows in most results.
  auto paramAt = [](size_t i, bool bias) {
    return bias ? double(i % 3) * 0.5 - 0.5 : 1.0 + double(i % 4) * 0.25;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    TestModel m(17);
    m.input("x", dims);
    int64_t paramCount = 1;
    for (int64_t d : c.paramDims) {
      paramCount *= d;
    }
    std::vector<float> scale, bias;
    for (int64_t i = 0; i < paramCount; ++i) {
      scale.push_back(float(paramAt(size_t(i), false)));
      bias.push_back(float(paramAt(size_t(i), true)));
    }
    m.weight("scale", c.paramDims, scale);
    std::vector<std::string> inputs = {"x", "scale"};
    if (c.withBias) {
      m.weight("bias", c.paramDims, bias);
      inputs.push_back("bias");
    }
    std::vector<std::string> outputs = {"y"};
    // Optional outputs are told apart by position, so the mean must come before the inverse
    // deviation. The checks below read them as out[1] and out[2].
    if (c.withStatistics) {
      outputs.push_back("mean");
      outputs.push_back("inv");
    }
    m.node(makeOp("LayerNormalization", inputs, outputs, "op",
                  {intAttr("axis", c.axis), floatAttr("epsilon", c.epsilon)}));
    for (const std::string &o : outputs) {
      m.output(o);
    }
    auto out = runOutputs(m, {{"x", values<float>(x)}}, outputs);
    ASSERT_EQ(out.size(), outputs.size());
    const size_t a = size_t(c.axis < 0 ? c.axis + 3 : c.axis);
    size_t K = 1;
    // K is the number of elements normalized together. Axis 1 gives 3 * 4 = 12 and so two
    // independent rows, axis -1 gives 4 and six rows.
    for (size_t d = a; d < 3; ++d) {
      K *= size_t(dims[d]);
    }
    const size_t rows = 24 / K;
    auto Y = out[0].getHandle<float>();
    for (size_t r = 0; r < rows; ++r) {
      double mean = 0, var = 0;
      for (size_t k = 0; k < K; ++k) {
        mean += x[r * K + k];
      }
      mean /= double(K);
      for (size_t k = 0; k < K; ++k) {
        var += (x[r * K + k] - mean) * (x[r * K + k] - mean);
      }
      // The variance divides by K and not by K - 1, and epsilon is added to it before the root is
      // taken.
      var /= double(K);
      const double inv = 1 / std::sqrt(var + double(c.epsilon));
      for (size_t k = 0; k < K; ++k) {
        // The parameters broadcast from the right onto the normalized dims.
        const size_t p = k % size_t(paramCount);
        // Taking k modulo the parameter count works because the parameter shapes match the
        // trailing dims, with leading ones at most. With {4} and K = 12 the four values repeat
        // three times. A shape such as {3, 1} would need another index.
        const double want = (x[r * K + k] - mean) * inv * double(scale[p]) +
                            (c.withBias ? double(bias[p]) : 0.0);
        EXPECT_NEAR(Y.raw(r * K + k), want, 1e-5 + 1e-5 * std::fabs(want))
            << "row " << r << " element " << k;
      }
      if (c.withStatistics) {
        // The statistics keep the dims before the axis and have 1 for the rest: [2, 1, 1] for axis
        // 1, [2, 3, 1] for axis 2. They thus hold one value per row, and raw(r) is the one of row
        // r.
        std::vector<dim_t> statDims(dims.begin(), dims.begin() + a);
        statDims.resize(3, 1);
        ASSERT_EQ(out[1].dims().vec(), statDims);
        ASSERT_EQ(out[2].dims().vec(), statDims);
        EXPECT_NEAR(out[1].getHandle<float>().raw(r), mean,
                    1e-5 + 1e-5 * std::fabs(mean));
        EXPECT_NEAR(out[2].getHandle<float>().raw(r), inv,
                    1e-5 + 1e-5 * std::fabs(inv));
      }
    }
  }
}

} // namespace
