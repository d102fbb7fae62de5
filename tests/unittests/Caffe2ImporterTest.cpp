// The Caffe2 importer: committed networks against the outputs PyTorch and
// NumPy computed for them (tests/models/caffe2/make_caffe2_models.py), in
// text and binary form; refusals of bad models; fills, tensor descriptions,
// requantization; partitioned, in-memory and folded loads.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "KestrelTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Base/Float16.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "google/protobuf/text_format.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

using namespace tarq;

namespace {

// Wrapping the macro in std::string first makes each + a string concatenation. A name here is the
// full file name under caffe2, suffix included, such as cnn_nchw.init.pbtxt.
std::string modelPath(const std::string &name) {
  return std::string(TARQ_TEST_MODELS_DIR) + "/caffe2/" + name;
}

// The binary mode hands the bytes over unchanged on platforms that translate line ends. A file
// that cannot be opened yields an empty string and no failure here. Empty text parses as an empty
// message, so a mistyped model name shows up only in a later assertion, not at the read.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// A folder of this test's files, removed afterwards.
class Scratch {
public:
  // createUniqueDirectory adds a random part to the prefix, so test processes running side by side
  // get separate folders. One object stands for one folder: a copy would remove the folder while
  // the other still uses it.
  Scratch() {
    llvm::SmallString<128> dir;
    llvm::sys::fs::createUniqueDirectory("tarq-caffe2", dir);
    dir_ = dir.str().str();
  }
  // The removal is recursive, so the files need no tidying of their own. Whatever reads a path
  // returned by write has to do so while this object lives.
  ~Scratch() { llvm::sys::fs::remove_directories(dir_); }
  std::string write(const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before its path is returned. A named stream would still be open at the return
    // expression. Inserting a std::string writes its full size, so zero bytes inside serialized
    // models survive.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

private:
  std::string dir_;
};

/// \p text parsed as a NetDef and written in binary form.
std::string binaryOf(const std::string &text) {
  caffe2::NetDef net;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles only
  // in void functions. Text that does not parse marks the test as failed, yet whatever was parsed
  // is still serialized and the caller goes on with it.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &net));
  return net.SerializeAsString();
}

// Builds a tensor from a reference entry by copying its typed value list into flat storage. The
// number of values copied comes from the list and the room for them from dims, so the two must
// agree: dims of 2 and 3 need exactly six values.
Tensor tensorOf(const caffe2::TensorProto &p) {
  std::vector<dim_t> dims(p.dims().begin(), p.dims().end());
  switch (p.data_type()) {
  case caffe2::TensorProto::INT32: {
    Tensor T(ElemKind::Int32ITy, dims);
    std::copy(p.int32_data().begin(), p.int32_data().end(),
              &T.getHandle<int32_t>().raw(0));
    return T;
  }
  case caffe2::TensorProto::INT64: {
    Tensor T(ElemKind::Int64ITy, dims);
    std::copy(p.int64_data().begin(), p.int64_data().end(),
              &T.getHandle<int64_t>().raw(0));
    return T;
  }
  // Each type besides INT32 and INT64 is read as float from float_data. An entry of another type
  // with its values in a different field would give a tensor whose elements were not filled from
  // the file, so new types in the references need a case of their own.
  default: {
    Tensor T(ElemKind::FloatTy, dims);
    std::copy(p.float_data().begin(), p.float_data().end(),
              &T.getHandle<float>().raw(0));
    return T;
  }
  }
}

// The signature also fits setConstantFunctionRunner, and the folding test registers this function
// there. Each call makes its own backend and context, so nothing carries over between runs. The
// results are left in the bindings, where the tests read them afterwards.
Error runOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> backend = createBackend("Interpreter");
  CompilationContext cctx;
  return executeConstantFunction(*backend, F, bindings, cctx);
}

// Gives inputs and outputs alike a tensor, so that tests can fill the former and read the latter
// through bindings.get. It has to follow the load, since the loader is what creates the
// placeholders; one added later would have no tensor here.
void allocateAll(PlaceholderBindings &bindings, Module &M) {
  std::vector<Placeholder *> list(M.getPlaceholders().begin(),
                                  M.getPlaceholders().end());
  bindings.allocate(list);
}

/// A module with one function "main".
struct Scene {
  // M must stay declared above F. Members are initialized in the order of their declaration, and
  // the initializer of F calls into M.
  Module M;
  Function *F = M.createFunction("main");
};

//===----------------------------------------------------------------------===//
// Networks against their references
//===----------------------------------------------------------------------===//

struct ModelCase {
  // The stem of three files, NAME.predict.pbtxt, NAME.init.pbtxt and NAME.io.pbtxt. It also
  // becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char *name;
  /// |actual - expected| <= atol + rtol |expected| for floats; exact for
  /// integers.
  double atol, rtol;
  // Printed with the name when a check fails, to say what the network is there to cover.
  const char *why;
};

// Two zero tolerances demand equal values, which suits networks that only move, select or count
// data. A purely absolute bound suits a quantized result, whose error is a number of output steps
// and does not grow with the value: 0.11 lies just above two steps of 0.05. A new entry needs its
// three files in the models folder and nothing else; both file forms are run from it.
const ModelCase modelCases[] = {
    {"cnn_nchw", 1e-5, 1e-4, "the digit classifier, channels first"},
    {"cnn_nhwc", 1e-5, 1e-4, "the same classifier, channels last"},
    {"int8_cnn", 0.11, 0, "Int8Quantize, Int8ConvRelu, Int8FC and "
                          "Int8Dequantize; two output steps of 0.05"},
    {"conv_nchw_group", 1e-4, 1e-4, "groups, strides, pads, a bias"},
    {"conv_nhwc_bias_input", 1e-4, 1e-4,
     "an NHWC filter used as stored; a bias that is an input"},
    {"conv_relu_pads", 1e-4, 1e-4, "ConvRelu with separate pads and sizes"},
    {"convtranspose_nchw_group", 1e-4, 1e-4,
     "groups: the output depth is filter dimension 1 times the group"},
    {"convtranspose_nhwc", 1e-4, 1e-4, "the NHWC filter {C, kH, kW, M}"},
    {"pool_nchw", 1e-5, 1e-5,
     "average pools count the pads unless count_include_pad is 0"},
    {"lrn_orders", 1e-5, 1e-5, "LRN runs across the channels of either order"},
    {"pool_global_nhwc", 1e-5, 1e-5, "global pooling over H and W of NHWC"},
    {"fc_axis2", 1e-5, 1e-5, "FC keeping two leading dims"},
    {"fc_transposed", 1e-5, 1e-5, "FCTransposed reads {K, N} weights"},
    {"softmax_layernorm", 1e-5, 1e-4, "negative softmax axis, LayerNorm"},
    {"prelu_nhwc", 1e-6, 1e-6, "NHWC slopes run along the last axis"},
    {"bn_shuffle", 1e-5, 1e-4,
     "SpatialBN; ChannelShuffle with group and order, no kernel"},
    {"concat_add_axis", 0, 0, "stacking along a new axis"},
    {"elementwise", 1e-5, 1e-5,
     "AveragedLoss is the mean of all elements; ElementwiseLinear, Clip, "
     "Scale, Swish"},
    {"reductions", 1e-5, 1e-5,
     "ArgMin reduces the last axis by default and wraps negative axes"},
    {"unary", 1e-5, 1e-5, "Sign, Log1p, Softplus"},
    {"scatters", 0, 0,
     "BatchSparseToDense assigns, also to rows beyond 2048; "
     "FillExamplesWithIndicator"},
    {"rowwise_sls", 1e-4, 1e-5, "8-bit and fused 8-bit row-wise sums"},
    {"shape", 1e-6, 0,
     "Squeeze, Tile, Slice with -1 ends, Transpose, NCHW2NHWC, Copy, "
     "StopGradient, Cast, ScatterAssign, MatMul, ResizeNearest"},
    {"misc", 1e-3, 1e-4,
     "Gelu (within its approximation), Logit, EQ, Mod, "
     "SigmoidCrossEntropyWithLogits, Mean, TopK, RMSNorm, Negative"},
    {"sparse_labels", 0, 0, "SparseLabelSplit and LengthsRangeFill"},
};

// The parameter pairs a network with the form its files are loaded in: false for the committed
// text, true for the binary made from it.
class Caffe2ModelTest
    : public ::testing::TestWithParam<std::tuple<ModelCase, bool>> {};

// The inputs and the expected outputs come from one io file, told apart by the prefix of their
// names. The network is loaded with the types of those inputs, given their values, run once on the
// Interpreter and compared output by output.
TEST_P(Caffe2ModelTest, MatchesTheReference) {
  const ModelCase &c = std::get<0>(GetParam());
  const bool binary = std::get<1>(GetParam());
  SCOPED_TRACE(std::string(c.name) + ": " + c.why);
  Scratch scratch;
  std::string predict = modelPath(std::string(c.name) + ".predict.pbtxt");
  std::string init = modelPath(std::string(c.name) + ".init.pbtxt");
  // The committed files are text only. The binary form is made from them at run time, so the two
  // forms cannot drift apart, and it is written under the suffix .pb instead of .pbtxt.
  if (binary) {
    predict = scratch.write("predict.pb", binaryOf(readFile(predict)));
    init = scratch.write("init.pb", binaryOf(readFile(init)));
  }
  caffe2::TensorProtos io;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      readFile(modelPath(std::string(c.name) + ".io.pbtxt")), &io));
  std::vector<std::string> inNames;
  std::vector<Tensor> inputs;
  std::vector<Type> types;
  std::vector<std::pair<std::string, Tensor>> expected;
  for (const auto &p : io.protos()) {
    llvm::StringRef name(p.name());
    // consume_front removes the prefix and returns true only when the name starts with it, so
    // "in:data" goes on as "data" and a name with neither prefix is skipped. The StringRef points
    // into the proto; name.str() makes the copies that are kept.
    if (name.consume_front("in:")) {
      inNames.push_back(name.str());
      inputs.push_back(tensorOf(p));
      types.push_back(inputs.back().getType());
    } else if (name.consume_front("out:")) {
      expected.emplace_back(name.str(), tensorOf(p));
    }
  }
  std::vector<const char *> names;
  std::vector<TypeRef> typeRefs;
  // The pointers are collected in a second loop, once inNames and types have their final size.
  // Taken while the vectors still grow, they could dangle: growth moves the Type objects, and also
  // the characters of short strings, which live inside the string object. Both vectors must stay
  // untouched until the loader is built.
  for (size_t i = 0; i < inNames.size(); ++i) {
    names.push_back(inNames[i].c_str());
    typeRefs.push_back(&types[i]);
  }
  Scene s;
  // A constructor has no return value to carry an error, so the loader reports through this
  // object. It has to be looked at before the loader is asked for inputs or outputs.
  Error err = Error::empty();
  Caffe2ModelLoader loader(predict, init, names, typeRefs, *s.F, &err);
  // What is streamed into an assertion is evaluated only when it fails. The move out of err
  // therefore does not happen on the passing path.
  ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));

  PlaceholderBindings bindings;
  allocateAll(bindings, s.M);
  for (size_t i = 0; i < inNames.size(); ++i) {
    // The placeholder is looked up by the name the network uses, not by position. The order of the
    // entries in the io file does not matter as long as names and types were collected together.
    Placeholder *PH = EXIT_ON_ERR(loader.getInputByName(inNames[i]));
    *bindings.get(PH) = inputs[i].clone();
  }
  ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*s.F, bindings)));
  for (auto &out : expected) {
    Placeholder *PH = EXIT_ON_ERR(loader.getOutputByName(out.first));
    const Tensor *T = bindings.get(PH);
    // Equal dimensions are a precondition of the loop below, which uses one flat index for both
    // tensors. ASSERT is needed here: with EXPECT a shorter reference would be read past its end.
    ASSERT_EQ(T->dims(), out.second.dims()) << out.first;
    const size_t n = T->size();
    for (size_t i = 0; i < n; ++i) {
      double a, e;
      // The type of the computed tensor decides how the reference is read, so both must hold the
      // same type, truth values excepted. All are compared as double, which holds every int32
      // exactly and int64 up to 2^53; larger indices could differ by one unnoticed.
      switch (T->getElementType()) {
      case ElemKind::Int64ITy:
        a = double(T->getHandle<int64_t>().raw(i));
        e = double(out.second.getHandle<int64_t>().raw(i));
        break;
      case ElemKind::Int32ITy:
        a = double(T->getHandle<int32_t>().raw(i));
        e = double(out.second.getHandle<int32_t>().raw(i));
        break;
      case ElemKind::BoolTy:
        // The references write truth values as int64.
        a = double(T->getHandle<bool>().raw(i));
        e = double(out.second.getHandle<int64_t>().raw(i));
        break;
      default:
        a = T->getHandle<float>().raw(i);
        e = out.second.getHandle<float>().raw(i);
      }
      // With atol 1e-5 and rtol 1e-4 an expected 0.5 allows a distance of 1e-5 + 5e-5 = 6e-5, and
      // an expected 0 just 1e-5. A NaN on either side fails, because a comparison with NaN is
      // false. The first element out of bounds ends the test.
      ASSERT_LE(std::fabs(a - e), c.atol + c.rtol * std::fabs(e))
          << out.first << " element " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, Caffe2ModelTest,
    ::testing::Combine(::testing::ValuesIn(modelCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ModelCase, bool>> &info) {
      // Combine yields each network twice, and test names must be unique, hence the suffix:
      // cnn_nchw gives cnn_nchw_text and cnn_nchw_binary.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_binary" : "_text");
    });

//===----------------------------------------------------------------------===//
// Refusals
//===----------------------------------------------------------------------===//

struct BadModelCase {
  // Used as the test's name, so each must be unique and made of letters, digits and underscores.
  const char *name;
  // Both networks are given in protobuf text form and written to files just before the load.
  const char *predict;
  const char *init;
  /// The network's input x: {1, 2, 4, 4} float unless empty.
  bool hasInput;
  // A piece that the error text has to contain, not the whole text, so a case can check the
  // telling part and leave out the surrounding context.
  const char *message;
  /// The code: none for the importer's own refusals (and the shared
  /// lookups and readers), one for the checks beyond them that say what
  /// kind of failure it is.
  ErrorValue::ErrorCode code;
};

using Code = ErrorValue::ErrorCode;

// A convolution that names a filter w without giving it. The kernel argument is present, so that
// the lookup of w is what the load stumbles over.
constexpr const char *convNet =
    "op { type: \"Conv\" input: \"x\" input: \"w\" output: \"y\" "
    "arg { name: \"kernel\" i: 3 } } external_output: \"y\"";

// The messages are matched character by character, spaces included, so a change of wording in the
// loader has to be made here too. The numbers sit just past a limit or show a step: 4294967297 is
// 2^32 + 1 and would turn into 1 if cut to 32 bits; axis -2 of the four-dimensional x is reported
// as 2. The shape 1048576 x 65535 holds 68718428160 elements, almost 256 GiB as floats, so it has
// to be refused from the numbers and not by trying to allocate.
const BadModelCase badModels[] = {
    {"UnknownOperator",
     "op { type: \"conv\" input: \"x\" output: \"y\" } external_output: "
     "\"y\"",
     "", true, "Unsupported operator.\ninput: \"x\"", Code::UNKNOWN},
    {"MissingWeight", convNet, "", true, "could not find constant with name w",
     Code::UNKNOWN},
    {"UnknownInput",
     "op { type: \"Relu\" input: \"z\" output: \"y\" } external_output: "
     "\"y\"",
     "", true, "No node under name z", Code::UNKNOWN},
    {"NoOutputs", "op { type: \"Relu\" input: \"x\" output: \"y\" }", "", true,
     "Network needs external outputs defined.", Code::UNKNOWN},
    // The node's window is centred on its channel: an even size would run
    // one channel more than asked, with alpha divided by that count.
    {"LRNEvenSize",
     "op { type: \"LRN\" input: \"x\" output: \"y\" arg { name: \"size\" "
     "i: 2 } arg { name: \"alpha\" f: 0.0001 } arg { name: \"beta\" f: "
     "0.75 } } external_output: \"y\"",
     "", true, "LRN: The window size 2 is even",
     Code::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE},
    {"LRNUnknownOrder",
     "op { type: \"LRN\" input: \"x\" output: \"y\" arg { name: \"size\" "
     "i: 3 } arg { name: \"alpha\" f: 0.0001 } arg { name: \"beta\" f: "
     "0.75 } arg { name: \"order\" s: \"NWHC\" } } external_output: \"y\"",
     "", true, "Invalid order field", Code::UNKNOWN},
    {"NonFillInWeights", "external_output: \"x\"",
     "op { type: \"Relu\" input: \"a\" output: \"b\" }", true,
     "Unsupported weight kind\n", Code::UNKNOWN},
    {"ArgumentOfTheWrongType",
     "op { type: \"Conv\" input: \"x\" input: \"w\" output: \"y\" "
     "arg { name: \"kernel\" f: 3 } } external_output: \"y\"",
     "op { type: \"GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 1 ints: 2 ints: 1 ints: 1 } arg { name: \"values\" floats: 1 "
     "floats: 2 } }",
     true, "Node has no Int value", Code::UNKNOWN},
    {"NegativeFillDimension", "external_output: \"w\"",
     "op { type: \"GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: -1 } arg { name: \"values\" floats: 1 } }",
     true, "outside the unsigned 32-bit integer range",
     Code::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE},
    {"HugeFillShapeWithFewValues", "external_output: \"w\"",
     "op { type: \"GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 1048576 ints: 65535 } arg { name: \"values\" floats: 1 } }",
     true,
     "Wrong number of values for GivenTensorFill (1 given, "
     "68718428160 expected)",
     Code::UNKNOWN},
    {"HugeUniformFill", "external_output: \"w\"",
     "op { type: \"UniformFill\" output: \"w\" arg { name: \"shape\" ints: "
     "1048576 ints: 65535 } arg { name: \"min\" f: 0 } arg { name: "
     "\"max\" f: 1 } }",
     true, "is too large", Code::MODEL_LOADER_UNSUPPORTED_SHAPE},
    {"SevenDimensions", "external_output: \"w\"",
     "op { type: \"GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 } arg { name: "
     "\"values\" floats: 1 } }",
     true, "at most 6 dimensions", Code::MODEL_LOADER_UNSUPPORTED_SHAPE},
    {"Int32OutOfRange", "external_output: \"w\"",
     "op { type: \"GivenTensorIntFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 1 } arg { name: \"values\" ints: 4294967297 } }",
     true, "does not fit 32 bits", Code::MODEL_LOADER_UNSUPPORTED_DATATYPE},
    {"ZeroQuantizationScale", "external_output: \"w\"",
     "op { type: \"Int8GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 1 } arg { name: \"values\" s: \"a\" } arg { name: \"Y_scale\" f: "
     "0 } arg { name: \"Y_zero_point\" i: 128 } }",
     true, "is not a finite positive number",
     Code::MODEL_LOADER_UNSUPPORTED_DATATYPE},
    {"ZeroPointOutOfRange", "external_output: \"w\"",
     "op { type: \"Int8GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 1 } arg { name: \"values\" s: \"a\" } arg { name: \"Y_scale\" f: "
     "1 } arg { name: \"Y_zero_point\" i: 300 } }",
     true, "is outside [0, 255]", Code::MODEL_LOADER_UNSUPPORTED_DATATYPE},
    {"ConvTransposeOutputPadding",
     "op { type: \"ConvTranspose\" input: \"x\" input: \"w\" output: \"y\" "
     "arg { name: \"kernel\" i: 2 } arg { name: \"adj\" i: 1 } } "
     "external_output: \"y\"",
     "", true, "output padding (adj) is not supported",
     Code::MODEL_LOADER_UNSUPPORTED_ATTRIBUTE},
    {"ReduceBackSumLengths",
     "op { type: \"ReduceBackSum\" input: \"x\" input: \"x\" output: \"y\" } "
     "external_output: \"y\"",
     "", true, "ReduceBackSum with a lengths input is not supported",
     Code::MODEL_LOADER_UNSUPPORTED_OPERATOR},
    {"KernelLargerThanInput",
     "op { type: \"MaxPool\" input: \"x\" output: \"y\" arg { name: "
     "\"kernel\" i: 9 } } external_output: \"y\"",
     "", true, "exceeds the padded input size",
     Code::MODEL_LOADER_UNSUPPORTED_SHAPE},
    {"FCWithTwoInputs",
     "op { type: \"FC\" input: \"x\" input: \"x\" output: \"y\" } "
     "external_output: \"y\"",
     "", true, "Tarq only suports FC with 3 inputs", Code::UNKNOWN},
    {"FillWithAnInput", "external_output: \"w\"",
     "op { type: \"GivenTensorFill\" input: \"x\" output: \"w\" arg { "
     "name: \"shape\" ints: 1 } arg { name: \"values\" floats: 1 } }",
     true,
     " [Operator-'w'] : GivenTensorFill takes at most 0 inputs, but the "
     "operator has 1. ",
     Code::MODEL_LOADER_INVALID_PROTOBUF},
    {"Int8MaxPoolOfFloats",
     "op { type: \"Int8MaxPool\" input: \"x\" output: \"y\" arg { name: "
     "\"kernel\" i: 2 } arg { name: \"Y_scale\" f: 0.25 } arg { name: "
     "\"Y_zero_point\" i: 128 } } external_output: \"y\"",
     "", true, "Int8MaxPool needs a quantized input.",
     Code::MODEL_LOADER_UNSUPPORTED_DATATYPE},
    // TopK selects along the last axis; another one is refused saying so.
    {"TopKAlongAnotherAxis",
     "op { type: \"TopK\" input: \"x\" output: \"y\" output: \"i\" "
     "arg { name: \"k\" i: 1 } arg { name: \"axis\" i: 1 } } "
     "external_output: \"y\"",
     "", true,
     " [Operator-'y'] : TopK: Currently only support axis 1 being last "
     "dimension 3  ",
     Code::UNKNOWN},
    // A negative axis is named as wrapped.
    {"TopKAlongAnAxisCountedFromTheEnd",
     "op { type: \"TopK\" input: \"x\" output: \"y\" output: \"i\" "
     "arg { name: \"k\" i: 1 } arg { name: \"axis\" i: -2 } } "
     "external_output: \"y\"",
     "", true,
     " [Operator-'y'] : TopK: Currently only support axis 2 being last "
     "dimension 3  ",
     Code::UNKNOWN},
    // Without a folding runner the sum of constants stays a node, and the
    // TopK that needs it as k names why.
    {"TopKOfAnUnfoldedK",
     "op { type: \"Add\" input: \"one\" input: \"one\" output: \"k\" } "
     "op { type: \"TopK\" input: \"x\" input: \"k\" output: \"y\" "
     "output: \"i\" } external_output: \"y\"",
     "op { type: \"GivenTensorInt64Fill\" output: \"one\" arg { name: "
     "\"shape\" ints: 1 } arg { name: \"values\" ints: 1 } }",
     true,
     " [Operator-'y'] : TopK: Non-constant k is not supported by Tarq. 'k' "
     "is not a constant: node 'k' of type Add did not fold while loading: "
     "constant folding needs the Interpreter backend ",
     Code::UNKNOWN},
    {"InvalidOrder",
     "op { type: \"SpatialBN\" input: \"x\" input: \"s\" input: \"s\" "
     "input: \"s\" input: \"s\" output: \"y\" arg { name: \"order\" s: "
     "\"nchw\" } } external_output: \"y\"",
     "op { type: \"GivenTensorFill\" output: \"s\" arg { name: \"shape\" "
     "ints: 2 } arg { name: \"values\" floats: 1 floats: 1 } }",
     true, "Invalid order field", Code::UNKNOWN},
    {"SliceOfUnequalStartsAndEnds",
     "op { type: \"Slice\" input: \"x\" output: \"y\" arg { name: "
     "\"starts\" ints: 0 ints: 0 } arg { name: \"ends\" ints: 1 } } "
     "external_output: \"y\"",
     "", true, "Slice starts 2 and 1 ends must be the same size.",
     Code::UNKNOWN},
    {"SoftmaxOfAVector",
     "op { type: \"Softmax\" input: \"w\" output: \"y\" } "
     "external_output: \"y\"",
     "op { type: \"GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
     "ints: 2 } arg { name: \"values\" floats: 1 floats: 2 } }",
     true, "SoftMax input dims must be >= 2, but found input dims 1 ",
     Code::UNKNOWN},
    {"Int8ReluWithoutAZeroPoint",
     "op { type: \"Int8Relu\" input: \"x\" output: \"y\" arg { name: "
     "\"Y_scale\" f: 0.5 } } external_output: \"y\"",
     "", true, "missing zero point for quantized outout type", Code::UNKNOWN},
    {"MaxPoolWithLegacyPadding",
     "op { type: \"MaxPool\" input: \"x\" output: \"y\" arg { name: "
     "\"kernel\" i: 2 } arg { name: \"legacy_pad\" i: 3 } } "
     "external_output: \"y\"",
     "", true,
     "MaxPool nodes with legacy caffe padding are deprecated and not "
     "supported.",
     Code::UNKNOWN},
    {"FillOfTwoOutputs", "external_output: \"w\"",
     "op { type: \"GivenTensorFill\" output: \"w\" output: \"v\" arg { "
     "name: \"shape\" ints: 1 } arg { name: \"values\" floats: 1 } }",
     true, "GivenTensorFill must have exactly 1 output, but found 2 ",
     Code::UNKNOWN},
    {"CastOfAFloatToInt32",
     "op { type: \"Cast\" input: \"x\" output: \"y\" arg { name: \"to\" "
     "i: 2 } } external_output: \"y\"",
     "", true, "Can only cast int32 to int32.", Code::UNKNOWN},
};

class Caffe2BadModelTest : public ::testing::TestWithParam<BadModelCase> {};

// A refusal must do three things: set the error, carry the expected code and say the expected
// words. The code is checked apart from the text because callers can act on it without reading the
// message.
TEST_P(Caffe2BadModelTest, IsAnErrorNamingTheProblem) {
  const BadModelCase &c = GetParam();
  Scratch scratch;
  const std::string predict = scratch.write("predict.pbtxt", c.predict);
  const std::string init = scratch.write("init.pbtxt", c.init);
  Scene s;
  // Declared at function level because types holds a pointer to it until the loader is built.
  Type xTy(ElemKind::FloatTy, {1, 2, 4, 4});
  std::vector<const char *> names;
  std::vector<TypeRef> types;
  if (c.hasInput) {
    names.push_back("x");
    types.push_back(&xTy);
  }
  Error err = Error::empty();
  Caffe2ModelLoader loader(predict, init, names, types, *s.F, &err);
  // Fatal, since the checks below dereference the error value, and a load that succeeded has none.
  ASSERT_TRUE(err);
  // The code is peeked at first: ERR_TO_STRING takes the error over, and after the move there is
  // nothing left to ask.
  EXPECT_EQ(err.peekErrorValue()->getErrorCode(), c.code)
      << err.peekErrorValue()->getMessage();
  const std::string text = ERR_TO_STRING(std::move(err));
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Caffe2BadModelTest, ::testing::ValuesIn(badModels),
    [](const ::testing::TestParamInfo<BadModelCase> &info) {
      return std::string(info.param.name);
    });

TEST(Caffe2ReadingTest, TruncatedAndMissingFilesAreErrors) {
  Scratch scratch;
  // The binary form is used because a cut text file would test the text parser instead. These
  // bytes serve three times: halved in a file, whole in memory, and with a false length.
  const std::string full = binaryOf(readFile(modelPath("cnn_nchw.init.pbtxt")));
  const std::string predict = scratch.write(
      "predict.pb", binaryOf(readFile(modelPath("cnn_nchw.predict.pbtxt"))));
  // A serialized message does not store its own total length, so a cut is noticed only when it
  // falls inside a field. Half of a file that is mostly weights ends within such a field; a cut
  // exactly between two operators would parse as a smaller network.
  const std::string truncated =
      scratch.write("init.pb", full.substr(0, full.size() / 2));
  Type xTy(ElemKind::FloatTy, {2, 1, 8, 8});
  struct {
    std::string predict, init, message;
  } cases[] = {
      {predict, truncated, "Failed to parse the network descriptor."},
      {predict, "/nonexistent/init.pb",
       "Can't find the model or network files for /nonexistent/init.pb"},
      {scratch.write("p.pbtxt", "op { type: "), truncated,
       "Failed to parse the network descriptor."},
  };
  // Each case gets its own module, so what a failed load may have created cannot meet the names of
  // the next one.
  for (const auto &c : cases) {
    Scene s;
    Error err = Error::empty();
    Caffe2ModelLoader loader(c.predict, c.init, {"data"}, {&xTy}, *s.F, &err);
    ASSERT_TRUE(err) << c.init;
    const std::string text = ERR_TO_STRING(std::move(err));
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // Bytes in memory: more than the wire format counts, and garbage.
  EXPECT_TRUE(ERR_TO_BOOL(
      Caffe2ModelLoader::loadProto(full.data(), size_t(1) << 31).takeError(),
      false));
  // The top bit of a byte says that a protobuf varint goes on. It is set in all three bytes, so
  // even the first field tag never ends.
  EXPECT_TRUE(ERR_TO_BOOL(
      Caffe2ModelLoader::loadProto("\xff\xff\xff", 3).takeError(), false));
  // The control for the two refusals above: the same buffer with its true size parses, so it was
  // the length that was refused and not the content. The length of 2^31 has to be turned down
  // before any byte is read, because the buffer is far shorter than that.
  EXPECT_FALSE(ERR_TO_BOOL(
      Caffe2ModelLoader::loadProto(full.data(), full.size()).takeError(),
      false));
}

TEST(Caffe2ReadingTest, AFileThatDoesNotParseIsNamed) {
  // Either file of the pair may be broken; the message names the one that
  // is, and says which form it was read in.
  Scratch scratch;
  // Starts from a good pair of files and swaps in one broken file at a time. Whatever the loader
  // complains about then has a single cause.
  const std::string initText = readFile(modelPath("cnn_nchw.init.pbtxt"));
  const std::string predictText =
      readFile(modelPath("cnn_nchw.predict.pbtxt"));
  const std::string init = binaryOf(initText);
  const std::string goodPredict = scratch.write("net.pbtxt", predictText);
  const std::string goodInit = scratch.write("weights.pb", init);
  const std::string truncatedInit =
      scratch.write("weights-cut.pb", init.substr(0, init.size() / 2));
  const std::string brokenInitText =
      scratch.write("weights-broken.pbtxt", "op { type: ");
  const std::string brokenPredict =
      scratch.write("net-broken.pbtxt", "op { type: ");
  const std::string brokenPredictBinary =
      scratch.write("net-broken.pb", "\xff\xff\xff\xff");
  // named is the broken file, form the encoding it must be reported in, and other its intact
  // partner. The suffix of each path agrees with form: .pb with binary, .pbtxt with text. The file
  // names are chosen so that no good path is part of a broken one, otherwise the search for other
  // in the message would find it by accident.
  struct Case {
    std::string predict, init, named, form, other;
  } cases[] = {
      {goodPredict, truncatedInit, truncatedInit, "binary", goodPredict},
      {goodPredict, brokenInitText, brokenInitText, "text", goodPredict},
      {brokenPredict, goodInit, brokenPredict, "text", goodInit},
      {brokenPredictBinary, goodInit, brokenPredictBinary, "binary",
       goodInit},
  };
  Type xTy(ElemKind::FloatTy, {2, 1, 8, 8});
  for (const Case &c : cases) {
    Scene s;
    Error err = Error::empty();
    Caffe2ModelLoader loader(c.predict, c.init, {"data"}, {&xTy}, *s.F, &err);
    ASSERT_TRUE(err) << c.named;
    // The bare message is taken from the error value because it is compared for equality, while
    // ERR_TO_STRING formats the whole error. ERR_TO_BOOL then uses the error up without logging
    // it.
    const std::string text = err.peekErrorValue()->getMessage();
    ERR_TO_BOOL(std::move(err), /* log */ false);
    EXPECT_EQ(text, "Failed to parse the network descriptor. The file " +
                        c.named + " is not a NetDef in protobuf " + c.form +
                        " form.");
    // Names the mistake more plainly than the equality above when the intact file is blamed or
    // both are listed.
    EXPECT_EQ(text.find(c.other), std::string::npos) << text;
  }
}

//===----------------------------------------------------------------------===//
// The operator types and their loaders
//===----------------------------------------------------------------------===//

TEST(Caffe2DispatchTest, ConvertsEveryTypeOfTheFormatOnce) {
  // The types a network description may hold besides the common ones, in
  // the order of the format's table.
  const std::vector<std::string> expected = {
      "Gelu", "Conv", "ConvRelu", "Softmax", "PRelu", "ConvTranspose",
      "Int8Conv", "Int8ConvRelu", "LayerNorm", "Int8SumRelu", "Int8Relu",
      "Int8Quantize", "Int8Dequantize", "MaxPool", "AveragePool",
      "Int8MaxPool", "Int8AveragePool", "SpatialBN", "Bucketize",
      "ResizeNearest", "Concat", "FC", "FCTransposed", "Int8FC", "FbFCPacked",
      "ChannelShuffle", "Squeeze", "Swish", "Logit", "EQ", "Tile", "Free",
      "StopGradient", "ScaleGradient", "Transpose", "NCHW2NHWC",
      "CopyCPUToMKL", "CopyMKLToCPU", "Copy", "EnsureCPUOutput",
      "EnsureDense", "Slice", "Clip", "MatMul", "Cast", "HalfToFloat",
      "ScatterAssign", "ConstantFill", "GivenTensorIntFill",
      "GivenTensorInt64Fill", "GaussianFill", "UniformFill",
      "SigmoidCrossEntropyWithLogits", "ElementwiseLinear", "AveragedLoss",
      "Mod", "Scale", "SparseLengthsWeightedSum8BitsRowwise",
      "SparseLengthsSum8BitsRowwise",
      "SparseLengthsWeightedSumFused8BitRowwise",
      "SparseLengthsSumFused8BitRowwise",
      "SparseLengthsWeightedSumFused4BitRowwise",
      "SparseLengthsSumFused4BitRowwise", "LengthsRangeFill",
      "ReduceBackSum", "RMSNorm", "Mean", "Negative", "LpNorm", "ArgMin",
      "Sign", "Softplus", "TopK", "FillExamplesWithIndicator",
      "BatchSparseToDense", "SparseLabelSplit", "Log1p", "ReduceBackMean"};
  // Guards the list itself: a type dropped or added here by accident is reported as a wrong count
  // before the long comparison of the names.
  ASSERT_EQ(expected.size(), 78u);
  // The loader returns its types in sorted order, so a sorted copy is compared. Equality of the
  // vectors also covers duplicates and types listed on one side only.
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  // The table is made once and refuses a type listed twice.
  EXPECT_EQ(Caffe2ModelLoader::operatorTypes(), sorted);
}

/// One operator of a family over the float input x {1, 2, 4, 4} (or the
/// i8 q that Int8Quantize makes of it), and the kinds of the nodes it
/// builds.
struct RoutingCase {
  // Becomes the operator's type in the network text and, through PrintTo, the way the case is
  // printed.
  const char *type;
  /// The operator's inputs and arguments in text form.
  std::string rest;
  // The weights network in text form, for the operators that need a filter.
  std::string init;
  /// The kinds of the nodes of the loaded function, Saves and the Quantize
  /// of q left out, sorted.
  std::vector<std::string> kinds;
};

// Two output channels, two input channels and a 1 x 1 kernel: four values, matching the two
// channels of x and the kernel argument of the cases. The zero point 128 becomes offset 0 once the
// bytes are shifted into i8.
const char *int8Filter =
    "op { type: \"Int8GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
    "ints: 2 ints: 2 ints: 1 ints: 1 } arg { name: \"values\" s: "
    "\"\\201\\177\\200\\202\" } arg { name: \"Y_scale\" f: 0.5 } arg { name: "
    "\"Y_zero_point\" i: 128 } }";
// The same layout as the quantized filter, in float.
const char *floatFilter =
    "op { type: \"GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
    "ints: 2 ints: 2 ints: 1 ints: 1 } arg { name: \"values\" floats: 1 "
    "floats: 2 floats: 3 floats: 4 } }";
class Caffe2RoutingTest : public ::testing::TestWithParam<RoutingCase> {};

// Checks the structure of the loaded function without running it. Two operators that share a
// loader, such as Conv and ConvRelu, differ here by the one node that sets them apart.
TEST_P(Caffe2RoutingTest, EachTypeBuildsItsOwnNodes) {
  const RoutingCase &c = GetParam();
  // Placed in front of every case, so float operators can read x and quantized ones q. q is an
  // external output as well, which makes the text valid for both kinds: q is used even where the
  // operator under test reads x.
  const std::string quantize =
      "op { type: \"Int8Quantize\" input: \"x\" output: \"q\" arg { name: "
      "\"Y_scale\" f: 0.25 } arg { name: \"Y_zero_point\" i: 128 } }\n";
  const std::string predict = quantize + "op { type: \"" + c.type + "\" " +
                              c.rest + " output: \"y\" }\n"
                              "external_output: \"y\" external_output: \"q\"";
  Scratch scratch;
  Scene s;
  Type xTy(ElemKind::FloatTy, {1, 2, 4, 4});
  Error err = Error::empty();
  Caffe2ModelLoader loader(scratch.write("predict.pbtxt", predict),
                           scratch.write("init.pbtxt", c.init), {"x"}, {&xTy},
                           *s.F, &err);
  ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
  std::vector<std::string> kinds;
  // Saves are left out because they come from the external outputs and not from the operator.
  // Weights are Constants of the module and do not appear among the function's nodes.
  for (const Node &N : s.F->getNodes()) {
    if (!llvm::isa<SaveNode>(&N)) {
      kinds.push_back(N.getKindName());
    }
  }
  // The order in which a loader creates its nodes is not part of the check, so the kinds are
  // sorted; the lists in the cases must be sorted as well.
  std::sort(kinds.begin(), kinds.end());
  auto q = std::find(kinds.begin(), kinds.end(), "Quantize");
  ASSERT_NE(q, kinds.end());
  // Erases a single entry, the Quantize of the common prefix. The case of Int8Quantize itself
  // builds a second one, which stays and matches its expected list.
  kinds.erase(q);
  EXPECT_EQ(kinds, c.kinds) << c.type;
}

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as RoutingCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RoutingCase &c, std::ostream *os) { *os << c.type; }

// Differs from the parameters of q in its scale, 0.5 against 0.25, so an operator given these has
// to produce values of a new type. A max pool cannot, which is why its case takes the parameters
// of q.
const std::string y8 =
    "arg { name: \"Y_scale\" f: 0.5 } arg { name: \"Y_zero_point\" i: 128 }";
/// The parameters of q, for operators that keep their input's.
const std::string qOf8 =
    "arg { name: \"Y_scale\" f: 0.25 } arg { name: \"Y_zero_point\" i: 128 "
    "}";

// Channels come first by default, so a pool is wrapped in two Transposes and a convolution has a
// third for its filter. These filter Transposes appear because no runner for constant functions is
// registered; with one left over from another test they would be folded and the lists would not
// match. The absent bias shows as a Splat in the float convolutions, while the quantized ones hold
// it in a Constant and list no node for it.
INSTANTIATE_TEST_SUITE_P(
    Families, Caffe2RoutingTest,
    ::testing::Values(
        RoutingCase{"Int8Quantize", "input: \"x\" " + y8, "",
                    {"Quantize"}},
        RoutingCase{"Int8Relu", "input: \"q\" " + y8, "", {"Relu"}},
        RoutingCase{"Int8SumRelu", "input: \"q\" input: \"q\" " + y8,
                    "", {"Add", "Relu"}},
        RoutingCase{"Int8Dequantize", "input: \"q\"", "", {"Dequantize"}},
        RoutingCase{"MaxPool", "input: \"x\" arg { name: \"kernel\" i: 2 }", "",
                    {"MaxPool", "Transpose", "Transpose"}},
        RoutingCase{"AveragePool", "input: \"x\" arg { name: \"kernel\" i: 2 }",
                    "", {"AvgPool", "Transpose", "Transpose"}},
        RoutingCase{"Int8MaxPool",
                    "input: \"q\" arg { name: \"kernel\" i: 2 } " + qOf8,
                    "", {"MaxPool", "Transpose", "Transpose"}},
        RoutingCase{"Int8AveragePool",
                    "input: \"q\" arg { name: \"kernel\" i: 2 } " + y8,
                    "", {"AvgPool", "Transpose", "Transpose"}},
        RoutingCase{"Conv",
                    "input: \"x\" input: \"w\" arg { name: \"kernel\" i: 1 }",
                    floatFilter,
                    {"Convolution", "Splat", "Transpose", "Transpose",
                     "Transpose"}},
        RoutingCase{"ConvRelu",
                    "input: \"x\" input: \"w\" arg { name: \"kernel\" i: 1 }",
                    floatFilter,
                    {"Convolution", "Relu", "Splat", "Transpose", "Transpose",
                     "Transpose"}},
        RoutingCase{"Int8Conv",
                    "input: \"q\" input: \"w\" arg { name: \"kernel\" i: 1 } " +
                     y8,
                    int8Filter,
                    {"Convolution", "Transpose", "Transpose", "Transpose"}},
        RoutingCase{"Int8ConvRelu",
                    "input: \"q\" input: \"w\" arg { name: \"kernel\" i: 1 } " +
                     y8,
                    int8Filter,
                    {"Convolution", "Relu", "Transpose", "Transpose",
                     "Transpose"}},
        RoutingCase{"Gelu", "input: \"x\"", "", {"Gelu"}},
        RoutingCase{"Softplus", "input: \"x\"", "", {"SoftPlus"}},
        RoutingCase{"Log1p", "input: \"x\"", "", {"Add", "Log", "Splat"}},
        RoutingCase{"Sign", "input: \"x\"", "",
                    {"CmpLT", "CmpLT", "Select", "Select", "Splat", "Splat",
                     "Splat"}},
        RoutingCase{"Swish", "input: \"x\"", "", {"Swish"}},
        RoutingCase{"Logit", "input: \"x\"", "", {"Logit"}},
        RoutingCase{"Clip", "input: \"x\"", "", {"Clip"}},
        RoutingCase{"Scale", "input: \"x\"", "", {"Mul", "Splat"}},
        RoutingCase{"AveragedLoss", "input: \"x\"", "",
                    {"BatchedReduceMean", "Reshape"}},
        RoutingCase{"EQ", "input: \"x\" input: \"x\"", "", {"CmpEQ"}},
        RoutingCase{"NCHW2NHWC", "input: \"x\"", "", {"Transpose"}},
        RoutingCase{"Copy", "input: \"x\"", "", {"Reshape"}},
        RoutingCase{"StopGradient", "input: \"x\"", "", {}},
        RoutingCase{"Squeeze", "input: \"q\" arg { name: \"dims\" ints: 0 }",
                    "", {"Reshape"}},
        RoutingCase{"ReduceBackSum", "input: \"x\"", "",
                    {"BatchedReduceAdd"}},
        RoutingCase{"ReduceBackMean", "input: \"x\"", "",
                    {"BatchedReduceMean"}},
        RoutingCase{"ConstantFill",
                    "arg { name: \"shape\" ints: 2 } arg { name: \"value\" f: "
                    "2 }",
                    "", {"Splat"}}));

//===----------------------------------------------------------------------===//
// Input counts
//===----------------------------------------------------------------------===//

/// A network of one operator of \p type over \p count inputs, each the
/// float x {1, 2, 4, 4}; the load's error text, empty when it loads.
std::string loadWithInputs(const std::string &type, int count) {
  // Builds the operator without arguments. A type that needs, say, a kernel therefore fails to
  // load even with the right number of inputs, and the text returned tells the reasons apart. For
  // Add and 3 the network reads x three times and writes y.
  std::string op = "op { type: \"" + type + "\"";
  for (int i = 0; i < count; ++i) {
    op += " input: \"x\"";
  }
  const std::string predict = op + " output: \"y\" } external_output: \"y\"";
  Scratch scratch;
  Scene s;
  Type xTy(ElemKind::FloatTy, {1, 2, 4, 4});
  Error err = Error::empty();
  Caffe2ModelLoader loader(scratch.write("predict.pbtxt", predict),
                           scratch.write("init.pbtxt", ""), {"x"}, {&xTy},
                           *s.F, &err);
  // The string is made before the local loader, scene and files are destroyed, so nothing returned
  // refers to them.
  return err ? ERR_TO_STRING(std::move(err)) : std::string();
}

// The parameter is the operator type. Its bounds are asked of the loader inside the test, so there
// is no second table of counts to keep in step.
class Caffe2InputCountTest : public ::testing::TestWithParam<std::string> {};

TEST_P(Caffe2InputCountTest, OtherCountsAreRefusedNamingTheOperator) {
  // An operator given more inputs than its type takes used to read the
  // first ones only (Add of x, x, x computed x + x).
  const std::string &type = GetParam();
  // A type without an entry gives no value, so an operator added to the loader without a declared
  // input count fails right here.
  llvm::Optional<Caffe2InputCount> count = Caffe2ModelLoader::inputCountOf(type);
  ASSERT_TRUE(count) << type << " has no input count";
  ASSERT_GE(count->min, 0);
  // A negative max stands for no upper bound. With a bound, max below min would leave no count
  // that could load.
  ASSERT_TRUE(count->max < 0 || count->max >= count->min);
  struct Refused {
    int inputs;
    const char *bound;
    int limit;
  };
  // One count past each bound is tried. For min 2 and max 2 these are 3, refused as "at most 2",
  // and 1, refused as "at least 2". With min 0 there is nothing below to try, and with no upper
  // bound nothing above.
  std::vector<Refused> refused;
  if (count->max >= 0) {
    refused.push_back({count->max + 1, "at most", count->max});
  }
  if (count->min > 0) {
    refused.push_back({count->min - 1, "at least", count->min});
  }
  for (const Refused &r : refused) {
    SCOPED_TRACE(strFormat("%s with %d inputs", type.c_str(), r.inputs));
    // The operator has no arguments, so the wording can be met only if the count is checked before
    // the loader reads any of them. Moving that check behind the arguments would bring up a
    // different error for many types.
    const std::string text = loadWithInputs(type, r.inputs);
    ASSERT_FALSE(text.empty());
    // Types flagged as worded have a message of their own for a wrong count, such as FC. For them
    // it is enough that the load fails.
    if (!count->worded) {
      EXPECT_NE(text.find(strFormat(" [Operator-'y'] : %s takes %s %d "
                                    "inputs, but the operator has %d. ",
                                    type.c_str(), r.bound, r.limit,
                                    r.inputs)),
                std::string::npos)
          << text;
    }
  }
}

// Joins the loader's own types with those it shares as common ones. The two lists must not
// overlap: each type names a test, and GoogleTest does not accept the same name twice in a suite.
std::vector<std::string> networkTypes() {
  std::vector<std::string> types = Caffe2ModelLoader::operatorTypes();
  for (const std::string &name : Caffe2ModelLoader::commonOperatorTypes()) {
    types.push_back(name);
  }
  return types;
}

INSTANTIATE_TEST_SUITE_P(EveryType, Caffe2InputCountTest,
                         ::testing::ValuesIn(networkTypes()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           // The type is used as the test's name unchanged, which works as long as
                           // types consist of letters, digits and underscores.
                           return info.param;
                         });

// The other side of the refusals: counts that have to load. Concat and Sum go beyond two inputs
// and Max has just one, so a bound drawn too tightly for the operators that take a list is
// noticed.
TEST(Caffe2InputCountTest, TakenCountsLoad) {
  const struct {
    const char *type;
    int inputs;
  } cases[] = {{"Add", 2}, {"Relu", 1}, {"Concat", 3}, {"Sum", 3},
               {"Max", 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(loadWithInputs(c.type, c.inputs), "") << c.type;
  }
}

//===----------------------------------------------------------------------===//
// Quantized pools
//===----------------------------------------------------------------------===//

TEST(Caffe2PoolTest, OnlyAPoolThatRescalesTakesOtherOutputParameters) {
  // q is x at scale 0.25 and zero point 128. A max pool picks values of its
  // input and keeps its parameters; an average pool computes new values.
  const struct {
    // zeroPoint is given as the network states it, for unsigned bytes. In the loaded type it
    // appears less 128, so 130 becomes offset 2.
    const char *type;
    float scale;
    int zeroPoint;
    /// The refusal, or empty when the result has scale and the zero point
    /// minus 128 as its offset.
    const char *refusal;
  } cases[] = {
      {"Int8MaxPool", 0.25f, 128, ""},
      {"Int8MaxPool", 0.5f, 128,
       " [Operator-'y'] : Int8MaxPool cannot rescale: Y_scale 0.5 and "
       "Y_zero_point 128 differ from the input's scale 0.25 and zero point "
       "128. "},
      {"Int8MaxPool", 0.25f, 130,
       " [Operator-'y'] : Int8MaxPool cannot rescale: Y_scale 0.25 and "
       "Y_zero_point 130 differ from the input's scale 0.25 and zero point "
       "128. "},
      {"Int8AveragePool", 0.5f, 130, ""},
  };
  // One max pool keeps both parameters, one changes the scale and one the zero point. Each
  // parameter is thus shown to be refused alone, while the average pool changes both and loads.
  for (const auto &c : cases) {
    SCOPED_TRACE(strFormat("%s %g %d", c.type, c.scale, c.zeroPoint));
    // The scale is written with %g, which gives 0.25 and not 0.250000. The NHWC order matches the
    // shape of x below, {1, 4, 4, 2}, whose channels come last.
    const std::string predict =
        "op { type: \"Int8Quantize\" input: \"x\" output: \"q\" arg { "
        "name: \"Y_scale\" f: 0.25 } arg { name: \"Y_zero_point\" i: 128 } "
        "}\nop { type: \"" +
        std::string(c.type) +
        "\" input: \"q\" output: \"y\" arg { name: \"kernel\" i: 2 } arg "
        "{ name: \"order\" s: \"NHWC\" } arg { name: \"Y_scale\" f: " +
        strFormat("%g", c.scale) + " } arg { name: \"Y_zero_point\" i: " +
        std::to_string(c.zeroPoint) + " } }\nexternal_output: \"y\"";
    Scratch scratch;
    Scene s;
    Type xTy(ElemKind::FloatTy, {1, 4, 4, 2});
    Error err = Error::empty();
    Caffe2ModelLoader loader(scratch.write("predict.pbtxt", predict),
                             scratch.write("init.pbtxt", ""), {"x"}, {&xTy},
                             *s.F, &err);
    // Tests the first character: a case with a refusal text must fail with it and skips the type
    // checks, which need a loaded network.
    if (*c.refusal) {
      ASSERT_TRUE(err);
      EXPECT_NE(ERR_TO_STRING(std::move(err)).find(c.refusal),
                std::string::npos);
      continue;
    }
    ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
    Expected<Placeholder *> out = loader.getOutputByName("y");
    ASSERT_TRUE(bool(out));
    TypeRef T = (*out)->getOutput().getType();
    EXPECT_EQ(T->getElementType(), ElemKind::Int8QTy);
    // Exact equality is justified because 0.25 and 0.5 are powers of two, so reading them from
    // text loses nothing.
    EXPECT_EQ(T->getScale(), c.scale);
    EXPECT_EQ(T->getOffset(), c.zeroPoint - 128);
  }
}

//===----------------------------------------------------------------------===//
// Quantized convolutions on the backends
//===----------------------------------------------------------------------===//

TEST(Caffe2BackendsTest, Int8ConvWithoutBiasRunsOnEveryBackend) {
  // x {1, 2, 4, 4} quantized at 0.1, a 3 x 3 filter of two output channels
  // at 0.05, no bias, the result at 0.2 with offset 2.
  const float xScale = 0.1f, wScale = 0.05f, yScale = 0.2f;
  const int yOffset = 2;
  std::string bytes;
  std::vector<int> w;
  for (int i = 0; i < 2 * 2 * 3 * 3; ++i) {
    // Gives the 36 weights small values of both signs, from -5 to 5, in an order that differs
    // between the channels. A mix-up of the filter's dimensions would change the sums.
    w.push_back((i * 7) % 11 - 5);
    char octal[8];
    // Weights are stored as unsigned bytes 128 above their value, written as octal escapes of the
    // text format: -5 becomes 123, which is \173. The fixed three digits end each escape by
    // themselves, whatever character follows.
    snprintf(octal, sizeof(octal), "\\%03o", unsigned(128 + w.back()));
    bytes += octal;
  }
  const std::string init =
      "op { type: \"Int8GivenTensorFill\" output: \"w\" arg { name: \"shape\" "
      "ints: 2 ints: 2 ints: 3 ints: 3 } arg { name: \"values\" s: \"" +
      bytes +
      "\" } arg { name: \"Y_scale\" f: 0.05 } arg { name: \"Y_zero_point\" i: "
      "128 } }";
  const std::string predict =
      "op { type: \"Int8Quantize\" input: \"x\" output: \"q\" arg { name: "
      "\"Y_scale\" f: 0.1 } arg { name: \"Y_zero_point\" i: 128 } }\n"
      "op { type: \"Int8Conv\" input: \"q\" input: \"w\" output: \"c\" arg { "
      "name: \"kernel\" i: 3 } arg { name: \"pad\" i: 1 } arg { name: "
      "\"Y_scale\" f: 0.2 } arg { name: \"Y_zero_point\" i: 130 } }\n"
      "op { type: \"Int8Dequantize\" input: \"c\" output: \"y\" }\n"
      "external_output: \"y\"";
  std::vector<float> x(2 * 4 * 4);
  for (size_t i = 0; i < x.size(); ++i) {
    // The cast to int comes before the subtraction, which would wrap around in size_t. The values
    // run from -1.48 to 2.00, that is codes -15 to 20 at scale 0.1, so the inputs are never
    // clamped.
    x[i] = 0.37f * float(int(i % 9) - 4) + 0.02f * float(i);
  }

  // The naive result: quantized operands, integer sums, one rounding.
  auto q = [](float v, float scale) {
    // Rounds to the nearest code, ties to even in the default rounding mode, and clamps to the i8
    // range. No offset is added, since the zero point 128 of q is offset 0.
    return std::max(-128.0f, std::min(127.0f, std::nearbyint(v / scale)));
  };
  std::vector<float> expected(2 * 4 * 4);
  for (int m = 0; m < 2; ++m) {
    for (int h = 0; h < 4; ++h) {
      for (int wi = 0; wi < 4; ++wi) {
        int64_t sum = 0;
        for (int c = 0; c < 2; ++c) {
          for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
              // The pad of 1 moves the window back by one: output row 0 covers input rows -1 to 1.
              // Positions outside the image are skipped, which equals adding zeros because the
              // input's offset is 0.
              int ih = h + kh - 1, iw = wi + kw - 1;
              if (ih < 0 || ih >= 4 || iw < 0 || iw >= 4) {
                continue;
              }
              // x is laid out as channel, row, column and w as output channel, input channel, row,
              // column. The sum is kept in integers, so the only rounding after the quantization
              // of x is the one of the final code.
              sum += int64_t(q(x[(c * 4 + ih) * 4 + iw], xScale)) *
                     w[((m * 2 + c) * 3 + kh) * 3 + kw];
            }
          }
        }
        // The sum times both scales is the real result, and dividing by yScale turns it into
        // output steps. A sum of 120 is 120 * 0.1 * 0.05 = 0.6, three steps of 0.2, so code 5 with
        // the offset; the line after the clamp turns it back into (5 - 2) * 0.2 = 0.6.
        float code = std::nearbyint(float(sum) * xScale * wScale / yScale) +
                     float(yOffset);
        code = std::max(-128.0f, std::min(127.0f, code));
        expected[(m * 4 + h) * 4 + wi] = (code - float(yOffset)) * yScale;
      }
    }
  }

  for (const char *backendName : {"Interpreter", "CPU"}) {
    SCOPED_TRACE(backendName);
    // Each backend loads the network afresh into its own engine, because compiling works on the
    // module the engine owns. The expected values are computed once and shared by both.
    ExecutionEngine EE(backendName);
    Function *F = EE.getModule().createFunction("main");
    Scratch scratch;
    Type xTy(ElemKind::FloatTy, {1, 2, 4, 4});
    Error err = Error::empty();
    Caffe2ModelLoader loader(scratch.write("predict.pbtxt", predict),
                             scratch.write("init.pbtxt", init), {"x"}, {&xTy},
                             *F, &err);
    ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
    // The zero bias is a Constant, which every backend compiles.
    for (const Node &N : F->getNodes()) {
      EXPECT_FALSE(llvm::isa<SplatNode>(&N)) << N.getName().str();
    }
    PlaceholderBindings bindings;
    allocateAll(bindings, EE.getModule());
    Placeholder *in = EE.getModule().getPlaceholderByNameSlow("x");
    ASSERT_NE(in, nullptr);
    auto H = bindings.get(in)->getHandle<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      H.raw(i) = x[i];
    }
    // The inputs may be written before the compile because they live in the bindings and not in
    // the compiled code. The run has to follow the compile.
    EE.compile(CompilationMode::Infer);
    EE.run(bindings);
    Expected<Placeholder *> out = loader.getOutputByName("y");
    ASSERT_TRUE(bool(out));
    auto Y = bindings.get(*out)->getHandle<float>();
    ASSERT_EQ(Y.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // The backends round the rescaled sum in fixed point: at most one
      // output step away from the exact rounding.
      EXPECT_NEAR(Y.raw(i), expected[i], yScale + 1e-5f) << "element " << i;
    }
  }
}

//===----------------------------------------------------------------------===//
// Fills, outputs and folding
//===----------------------------------------------------------------------===//

/// Loads \p init (a weights net) and a network that outputs \p outputs.
struct WeightsScene : Scene {
  // err is declared before loader, which is given its address, so it outlives the loader at
  // destruction. Tests have to check err before they use the loader.
  Error err = Error::empty();
  std::unique_ptr<Caffe2ModelLoader> loader;
  WeightsScene(const std::string &init, const std::string &predict) {
    // The folder disappears when this constructor returns, so both files have to be read
    // completely while the loader is being built. A loader that put off reading its weights would
    // break every test based on this struct.
    Scratch scratch;
    // The empty lists are spelled out as ArrayRefs because make_unique cannot deduce a type from
    // bare braces. F comes from the base, which is constructed before this body runs.
    loader = std::make_unique<Caffe2ModelLoader>(
        scratch.write("p.pbtxt", predict), scratch.write("i.pbtxt", init),
        llvm::ArrayRef<const char *>(), llvm::ArrayRef<TypeRef>(), *F, &err);
  }
  // The result may be null when no constant has the name, for instance after a failed load; the
  // caller asserts it before use.
  Constant *constant(const std::string &name) {
    return M.getConstantByName(name);
  }
};

TEST(Caffe2WeightsTest, Int8FillShiftsBytesAndZeroPoint) {
  WeightsScene s("op { type: \"Int8GivenTensorFill\" output: \"w\" arg { "
                 "name: \"shape\" ints: 3 } arg { name: \"values\" s: "
                 "\"\\000\\200\\377\" } arg { name: \"Y_scale\" f: 0.5 } arg "
                 "{ name: \"Y_zero_point\" i: 128 } }",
                 "external_output: \"w\"");
  ASSERT_FALSE(s.err) << ERR_TO_STRING(std::move(s.err));
  // The bytes are taken as unsigned and the tensor holds i8, so 128 comes off both the values and
  // the zero point. The real value stays the same: byte 255 is (255 - 128) * 0.5 = 63.5 before,
  // and 127 * 0.5 = 63.5 after.
  Constant *C = s.constant("w");
  ASSERT_TRUE(C);
  const Type &T = C->getPayload().getType();
  EXPECT_EQ(T.getElementType(), ElemKind::Int8QTy);
  // The shift does not touch the scale, and 0.5 has an exact float form, so plain equality is
  // right.
  EXPECT_EQ(T.getScale(), 0.5f);
  EXPECT_EQ(T.getOffset(), 0);
  auto H = C->getPayload().getHandle<int8_t>();
  EXPECT_EQ(H.raw(0), -128);
  EXPECT_EQ(H.raw(1), 0);
  EXPECT_EQ(H.raw(2), 127);
}

TEST(Caffe2WeightsTest, ConstantFillKeepsLargeInt64Values) {
  // 2^40 + 1 has no float form; the fill keeps it whole.
  WeightsScene s("", "op { type: \"ConstantFill\" output: \"c\" arg { name: "
                     "\"shape\" ints: 2 } arg { name: \"dtype\" i: 10 } arg { "
                     "name: \"value\" i: 1099511627777 } } external_output: "
                     "\"c\"");
  ASSERT_FALSE(s.err) << ERR_TO_STRING(std::move(s.err));
  PlaceholderBindings bindings;
  allocateAll(bindings, s.M);
  ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*s.F, bindings)));
  Placeholder *out = EXIT_ON_ERR(s.loader->getOutputByName("c"));
  // The handle must match the element type of the result, so this read also relies on the dtype
  // argument having made the fill int64 and not float.
  auto H = bindings.get(out)->getHandle<int64_t>();
  EXPECT_EQ(H.raw(0), 1099511627777LL);
  EXPECT_EQ(H.raw(1), 1099511627777LL);
}

TEST(Caffe2WeightsTest, OutputNamesAreLegalizedPlaceholders) {
  // The reserved name goes to the placeholder, not to the node.
  WeightsScene s("op { type: \"GivenTensorFill\" output: \"w\" arg { "
                 "name: \"shape\" ints: 1 } arg { name: \"values\" floats: 3 "
                 "} }",
                 "op { type: \"Relu\" input: \"w\" output: \"out/put:0\" }\n"
                 "external_output: \"out/put:0\"");
  ASSERT_FALSE(s.err) << ERR_TO_STRING(std::move(s.err));
  // The lookup takes the name as the network spells it, while the placeholder carries the
  // legalized one, in which "/" and ":" have become "_". Code that searches the module by name has
  // to use the legalized form; code that asks the loader must not.
  Placeholder *PH = EXIT_ON_ERR(s.loader->getOutputByName("out/put:0"));
  EXPECT_EQ(PH->getName(), "out_put_0");
}

/// A weights network of one fill \p fill of "W", and a network that feeds
/// an 8 x 8 image through a fully-connected layer with W and a zero bias.
struct HugeFillCase {
  // Names the test and prints the case.
  const char *what;
  // One fill operator in text form. Its output has to be called W, since the network of the test
  // refers to that name.
  std::string fill;
  /// The first error line, or empty when only a refusal for memory is
  /// asked: the fill becomes a node whose memory the run needs.
  std::string firstLine;
};

void PrintTo(const HugeFillCase &c, std::ostream *os) { *os << c.what; }

class Caffe2HugeFillTest : public ::testing::TestWithParam<HugeFillCase> {};

// 1 GiB of weights from a few hundred bytes, under "ulimit -v 1000000":
// the model is refused with an error, on both backends, never ended by the
// allocation.
TEST_P(Caffe2HugeFillTest, IsAnErrorUnderALimitedAddressSpace) {
  // The real program is run as a child process, because a limit on the address space would
  // otherwise hit the test itself. What counts is how that process ends and what it prints.
  const HugeFillCase &c = GetParam();
  if (testing_support::builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  testing_support::ScratchDir dir;
  llvm::sys::fs::create_directory(dir.path("model"));
  const std::string init = binaryOf(
      c.fill + " op { type: \"ConstantFill\" output: \"b\" arg { name: "
               "\"shape\" ints: 4194304 } arg { name: \"value\" f: 0 } } "
               "external_output: \"W\" external_output: \"b\"");
  // Shows that the file itself is tiny: the memory is asked for by the shape alone, so nothing
  // about the file's size can warn the loader.
  ASSERT_LT(init.size(), 400u);
  dir.write("model/init_net.pb", init);
  dir.write("model/predict_net.pb",
            binaryOf("op { type: \"FC\" input: \"data\" input: \"W\" input: "
                     "\"b\" output: \"out\" } external_input: \"data\" "
                     "external_input: \"W\" external_input: \"b\" "
                     "external_output: \"out\""));
  // The 8 x 8 image gives 64 values, the second dimension of W. The bias b needs as many entries
  // as W has rows in the float cases, 4194304.
  const std::string image =
      dir.write("img.pgm", "P5 8 8 255\n" + std::string(64, '\x40'));
  for (const char *backend : {"Interpreter", "CPU"}) {
    // The last argument is the limit in bytes: 1000000 KiB are 1024000000 bytes, less than the
    // 1073741824 that W needs. No amount of frugality elsewhere can let the allocation succeed.
    const testing_support::ProgramResult r = testing_support::runProgram(
        {TARQ_KESTREL, "-m", dir.path("model"), "-model-input=data",
         "-image-mode=0to1", "-topk=1", std::string("-backend=") + backend,
         image},
        dir, "", 1000000ull * 1024);
    // A process ended by an unhandled allocation failure would show a signal. Signal 0 with exit
    // code 1 means that the program noticed and left by its own error path.
    EXPECT_EQ(r.signal, 0) << backend << "\n" << r.err;
    EXPECT_EQ(r.exitCode, 1) << backend << "\n" << r.err;
    const std::vector<std::string> lines = testing_support::linesOf(r.err);
    // Exactly one line on the error stream: neither a second report of the same failure nor
    // anything a library prints. The size is asserted because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << backend << "\n" << r.err;
    // Without a fixed first line the failure comes after loading, from whichever buffer is asked
    // for first. So only the start and the end of the message are checked, not the tensor or its
    // size.
    if (c.firstLine.empty()) {
      EXPECT_NE(lines[0].find("ERROR: Cannot allocate the "),
                std::string::npos)
          << backend << "\n" << r.err;
      EXPECT_NE(lines[0].find(": out of memory"), std::string::npos)
          << backend << "\n" << r.err;
    } else {
      EXPECT_EQ(lines[0], "ERROR: Cannot load the Caffe2 model " +
                              dir.path("model") + "/predict_net.pb: " +
                              c.firstLine)
          << backend;
    }
  }
}

// Both refused constants take exactly 1 GiB: 4194304 x 64 floats of 4 bytes, and 2097152 x 64
// int64 of 8 bytes, which is why the int64 case has half the rows. A float fill of 2 can stand as
// a node holding a single value, so its load needs no such memory.
INSTANTIATE_TEST_SUITE_P(
    Fills, Caffe2HugeFillTest,
    ::testing::Values(
        HugeFillCase{"UniformFill",
                     "op { type: \"UniformFill\" output: \"W\" arg { name: "
                     "\"shape\" ints: 4194304 ints: 64 } arg { name: \"min\" "
                     "f: 0 } arg { name: \"max\" f: 1 } }",
                     "Cannot allocate the 1073741824 bytes of tensor W "
                     "(float<4194304 x 64>): out of memory"},
        // 2^40 + 1 has no float form: the fill is a constant.
        HugeFillCase{"ConstantFillOfInt64",
                     "op { type: \"ConstantFill\" output: \"W\" arg { name: "
                     "\"shape\" ints: 2097152 ints: 64 } arg { name: "
                     "\"dtype\" i: 10 } arg { name: \"value\" i: "
                     "1099511627777 } }",
                     "Cannot allocate the 1073741824 bytes of tensor W "
                     "(index64<2097152 x 64>): out of memory"},
        HugeFillCase{"ConstantFillOfFloat",
                     "op { type: \"ConstantFill\" output: \"W\" arg { name: "
                     "\"shape\" ints: 4194304 ints: 64 } arg { name: "
                     "\"value\" f: 2 } }",
                     ""}),
    [](const auto &info) { return std::string(info.param.what); });

// Weights of 48 MiB whose range the float16 clip narrows: the loader makes
// a second, clipped copy. In a child whose address space holds the file's
// bytes and the first copy but not the second, the load is an error naming
// the tensor, never ended by the allocation.
TEST(Caffe2WeightsTest, ClippedCopyOrParseThatCannotBeHeldIsAnError) {
  if (testing_support::builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  // Below protobuf's safe string size, so that the parsed bytes are
  // reserved once rather than grown.
  const size_t bytes = size_t(48) << 20;
  caffe2::NetDef init;
  caffe2::OperatorDef *op = init.add_op();
  op->set_type("Int8GivenTensorFill");
  op->add_output("W");
  caffe2::Argument *arg = op->add_arg();
  arg->set_name("shape");
  arg->add_ints(int64_t(bytes));
  arg = op->add_arg();
  arg->set_name("values");
  arg->set_s(std::string(bytes, '\x80'));
  // Scale 1000: the range reaches +-128000, beyond float16's 65504.
  arg = op->add_arg();
  arg->set_name("Y_scale");
  arg->set_f(1000.0f);
  arg = op->add_arg();
  arg->set_name("Y_zero_point");
  arg->set_i(128);
  init.add_external_output("W");
  Scratch scratch;
  const std::string initPath =
      scratch.write("init.pb", init.SerializeAsString());
  init.Clear();
  const std::string predictPath =
      scratch.write("predict.pbtxt", "external_output: \"W\"");
  // In this style the child of a death test starts the program again and runs this test up to its
  // exit statement, rather than going on from a bare fork. The code above therefore runs in each
  // child too and must not depend on having run just once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reading and parsing the file and the first copy take three times the
  // bytes at their peak: with half a copy more the clipped copy fails; with
  // one and a half copies in all the parse itself does.
  struct Case {
    // The room granted on top of what the child already uses, not a total. 7 * 48 / 2 is 168 MiB,
    // three copies and a half, and 3 * 48 / 2 is 72 MiB, one copy and a half. If the loader comes
    // to hold more or fewer copies at its peak, these bounds have to be worked out again.
    size_t limit;
    const char *want, *wantToo;
  } cases[] = {
      {7 * bytes / 2,
       "Cannot allocate the 50331648 bytes of the clipped tensor W (",
       "): out of memory"},
      {3 * bytes / 2, "Cannot hold the model as it is read: out of memory", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    // Runs inside the child only. The limit is set here and not before the EXPECT_EXIT, because it
    // cannot be allowed to bind the parent, which still has other cases to run.
    auto child = [&] {
      testing_support::limitAddressSpace(testing_support::addressSpaceInUse() +
                                         c.limit);
      Module M;
      Function *F = M.createFunction("main");
      Error err = Error::empty();
      Caffe2ModelLoader loader(predictPath, initPath, {}, {}, *F, &err,
                               /* originNameToTQPMap */ nullptr,
                               /* loadUniquedDummyQParams */ false,
                               /* zeroScaleFP16Clip */ false,
                               /* clipQuantRangeToFP16 */ true);
      // Turned into text before the child ends, since the parent sees only an exit code and the
      // output. A load that unexpectedly succeeds gives "no error", which contains none of the
      // wanted text and fails the case.
      const std::string msg = err ? ERR_TO_STRING(std::move(err)) : "no error";
      testing_support::finishChild(msg.find(c.want) != std::string::npos &&
                                       msg.find(c.wantToo) != std::string::npos,
                                   msg);
    };
    // Exit code 0 is the child's report that the message was right. A child ended by a signal, as
    // an allocation failure that nobody handles would do, does not count as an exit and fails the
    // check.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

//===----------------------------------------------------------------------===//
// Requantization
//===----------------------------------------------------------------------===//

TEST(Caffe2RescaleTest, RequantizesToTheNewRange) {
  // The new scale is the range divided by 255 steps: (63.5 + 64) / 255 = 0.5, with offset 0. A
  // value 10 at scale 1 is 10.0 and becomes 20; 100 becomes 200 and saturates at 127. In the last
  // case 2000000000 * 1e30 is 2e39, beyond even the largest float, so it has to be clamped before
  // it is converted to an integer, where the conversion would be undefined.
  struct Case {
    ElemKind kind;
    float scale;
    int32_t offset;
    std::vector<int32_t> values;
    float lo, hi;
    std::vector<int32_t> expected;
  } cases[] = {
      // The range of scale 0.5 already: every value stays.
      {ElemKind::Int8QTy, 0.5f, 0, {-128, 3, 127}, -64.0f, 63.5f,
       {-128, 3, 127}},
      // Scale 1 to 0.5: doubled, saturating at the ends.
      {ElemKind::Int8QTy, 1.0f, 0, {-100, 10, 100}, -64.0f, 63.5f,
       {-128, 20, 127}},
      // Far beyond the new range: clamped in floating point first.
      {ElemKind::Int32QTy, 1e30f, 0, {2000000000, -2000000000, 0},
       -65504.0f, 65504.0f, {2147483647, -2147483648, 0}},
  };
  for (const auto &c : cases) {
    Tensor src(c.kind, {dim_t(c.values.size())}, c.scale, c.offset);
    for (size_t i = 0; i < c.values.size(); ++i) {
      // A handle must be of the tensor's own element type, so the two kinds are filled, rescaled
      // and read back in separate branches.
      if (c.kind == ElemKind::Int8QTy) {
        src.getHandle<int8_t>().raw(i) = int8_t(c.values[i]);
      } else {
        src.getHandle<int32_t>().raw(i) = c.values[i];
      }
    }
    // Starts out empty: the rescale gives it its type and storage. The new scale and offset are
    // then read from its type.
    Tensor dest;
    if (c.kind == ElemKind::Int8QTy) {
      ASSERT_FALSE(ERR_TO_BOOL(
          rescaleQTensor<int8_t>(src, dest, c.lo, c.hi, "tensor t")));
    } else {
      ASSERT_FALSE(ERR_TO_BOOL(
          rescaleQTensor<int32_t>(src, dest, c.lo, c.hi, "tensor t")));
    }
    const float s1 = dest.getType().getScale();
    const int32_t o1 = dest.getType().getOffset();
    for (size_t i = 0; i < c.values.size(); ++i) {
      const int64_t got = c.kind == ElemKind::Int8QTy
                              ? dest.getHandle<int8_t>().raw(i)
                              : dest.getHandle<int32_t>().raw(i);
      EXPECT_EQ(got, c.expected[i]) << "element " << i;
    }
    // The int32 case checks just the values; its scale, a range spread over 2^32 codes, is not
    // pinned down here.
    if (c.kind == ElemKind::Int8QTy) {
      EXPECT_FLOAT_EQ(s1, 0.5f);
      EXPECT_EQ(o1, 0);
    }
  }
}

//===----------------------------------------------------------------------===//
// Partitioned and in-memory models
//===----------------------------------------------------------------------===//

TEST(Caffe2PartitionTest, LoadsPartitionsWithTheirDescription) {
  Scratch scratch;
  // p0 computes a, which p1 reads, so a value crosses the partitions. p2 is described without any
  // operator naming it, and p0 lists two device ids and a backend option.
  const std::string predict = scratch.write(
      "p.pbtxt",
      "op { type: \"Relu\" input: \"x\" output: \"a\" device_option { "
      "node_name: \"p0\" } }\n"
      "op { type: \"Sigmoid\" input: \"a\" output: \"b\" device_option { "
      "node_name: \"p1\" } }\n"
      "external_output: \"b\"\n"
      "partition_info { name: \"p0\" device_id: 0 device_id: -1 "
      "backend_options { backend_name: \"CPU\" option { key: \"threads\" val: "
      "\"4\" } } }\n"
      "partition_info { name: \"p1\" device_id: 1 }\n"
      "partition_info { name: \"p2\" }\n");
  const std::string init = scratch.write("i.pbtxt", "");
  Module M;
  Type xTy(ElemKind::FloatTy, {2, 3});
  runtime::PrePartitionedConfig PPC;
  Error err = Error::empty();
  // This constructor takes a module and a name instead of a function, since it has to create one
  // function per partition. The names follow as "net_p0" and "net_p1".
  Caffe2ModelLoader loader(predict, init, {"x"}, {&xTy}, M, "net", &PPC, &err);
  ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
  EXPECT_EQ(PPC.funcName, "net");
  // The partition without operators is gone.
  ASSERT_EQ(PPC.funcs.size(), 2u);
  EXPECT_EQ(M.getFunctions().size(), 2u);
  // The functions are found by name because their order is not part of the contract. The lists in
  // PPC run in parallel: index i is the same partition in funcs, logicalIDs, backendSpecificOpts
  // and replicationCounts.
  for (size_t i = 0; i < PPC.funcs.size(); ++i) {
    const std::string name = PPC.funcs[i]->getName().str();
    if (name == "net_p0") {
      // The device id -1 of the description becomes the largest uint64 value, as a signed number
      // converts to an unsigned one.
      EXPECT_EQ(PPC.logicalIDs[i], (std::vector<uint64_t>{0, ~uint64_t(0)}));
      // An option's key is put behind its backend's name, "CPU" and "threads" giving
      // "CPU_threads", so options of different backends cannot collide in one map.
      EXPECT_EQ(PPC.backendSpecificOpts[i].at("CPU_threads"), "4");
    } else {
      EXPECT_EQ(name, "net_p1");
      EXPECT_EQ(PPC.logicalIDs[i], (std::vector<uint64_t>{1}));
      // The output is saved where its value is computed.
      EXPECT_EQ(PPC.funcs[i]->getNodes().size(), 2u);
    }
    EXPECT_EQ(PPC.replicationCounts[i], 1u);
  }

  // Without a configuration the meta information has nowhere to go.
  Module M2;
  // The same files are loaded again into a fresh module, so that only the null configuration
  // differs from the load that succeeded.
  Error err2 = Error::empty();
  Caffe2ModelLoader noConfig(predict, init, {"x"}, {&xTy}, M2, "net", nullptr,
                             &err2);
  ASSERT_TRUE(err2);
  EXPECT_NE(ERR_TO_STRING(std::move(err2))
                .find("Partitioned model but no config"),
            std::string::npos);
}

TEST(Caffe2InMemoryTest, DescribedInputsAndWeightDescriptors) {
  const std::string text =
      "op { type: \"FC\" input: \"x\" input: \"w\" input: \"b\" output: "
      "\"y\" }\n"
      "external_input: \"x\" external_input: \"w\" external_input: \"b\"\n"
      "external_output: \"y\"\n"
      "arg { name: \"input_shape_info\" tensors { name: \"x\" dims: 1 dims: 2 "
      "data_type: FLOAT } }\n";
  // Without files, the description of x has to travel inside the network, as the input_shape_info
  // argument, and the weights arrive as descriptors. w and b are external inputs by name; a
  // matching descriptor is what makes them weights.
  const std::string bytes = binaryOf(text);
  float w[] = {1, 2, 3, 4, 5, 6};
  float b[] = {0.5f, -0.5f, 1.0f};
  uint64_t wShape[] = {3, 2}, bShape[] = {3};
  onnxTensorDescriptorV1 descs[2] = {};
  descs[0].name = "w";
  descs[0].dataType = onnxifi::DataTypeFloat32;
  descs[0].dimensions = 2;
  descs[0].shape = wShape;
  // The buffer is passed as an integer holding the address of the values. The arrays must stay
  // alive while the loader reads them, and so must the shapes.
  descs[0].buffer = uint64_t(uintptr_t(w));
  // Copies the type and the zeroed fields of the first descriptor. Name, rank, shape and buffer
  // all have to be replaced after it, or b would be read with the layout of w.
  descs[1] = descs[0];
  descs[1].name = "b";
  descs[1].dimensions = 1;
  descs[1].shape = bShape;
  descs[1].buffer = uint64_t(uintptr_t(b));
  Module M;
  Error err = Error::empty();
  // The argument 2 is the number of descriptors in descs. It has to match the array, which carries
  // no length of its own.
  Caffe2ModelLoader loader(bytes.data(), uint32_t(bytes.size()), 2, descs, M,
                           "net", nullptr, &err);
  ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
  Function *F = M.getFunction("net");
  ASSERT_TRUE(F);
  PlaceholderBindings bindings;
  allocateAll(bindings, M);
  Placeholder *x = EXIT_ON_ERR(loader.getInputByName("x"));
  bindings.get(x)->getHandle<float>().raw(0) = 1.0f;
  bindings.get(x)->getHandle<float>().raw(1) = -1.0f;
  ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*F, bindings)));
  auto H =
      bindings.get(EXIT_ON_ERR(loader.getOutputByName("y")))->getHandle<float>();
  // y = x W^T + b.
  EXPECT_FLOAT_EQ(H.raw(0), -1.0f + 0.5f);
  // With x = (1, -1) each row of w gives -1: 1 - 2, 3 - 4 and 5 - 6. What remains different
  // between the outputs is the bias alone, so a bias that is shifted or dropped is seen at once.
  EXPECT_FLOAT_EQ(H.raw(1), -1.0f - 0.5f);
  EXPECT_FLOAT_EQ(H.raw(2), -1.0f + 1.0f);

  // A described initializer that no descriptor fills would have no values.
  const std::string lonely = binaryOf(
      "external_output: \"x\"\n"
      "arg { name: \"initializers\" strings: \"x\" }\n"
      "arg { name: \"input_shape_info\" tensors { name: \"x\" dims: 2 "
      "data_type: FLOAT } }\n");
  Module M2;
  Error err2 = Error::empty();
  Caffe2ModelLoader l2(lonely.data(), uint32_t(lonely.size()), 0, nullptr, M2,
                       "net", nullptr, &err2);
  ASSERT_TRUE(err2);
  EXPECT_NE(ERR_TO_STRING(std::move(err2)).find("has no weight that fills"),
            std::string::npos);
}

/// A network that quantizes the float x {1, 3, 3, 4} NHWC at \p xScale,
/// convolves it in two groups with the filter w {4, 2, 2, 2} quantized per
/// output channel, into a result of scale 0.125 and zero point 130, and
/// dequantizes it into y.
std::string groupwiseConvNet(const char *xScale) {
  // The scale is passed as text and spliced in, so the parser sees exactly the digits of the
  // caller. w is an external input without a shape here, because its descriptor brings type and
  // shape along.
  return std::string("op { type: \"Int8Quantize\" input: \"x\" output: \"q\" "
                     "arg { name: \"Y_scale\" f: ") +
         xScale +
         " } arg { name: \"Y_zero_point\" i: 128 } }\n"
         "op { type: \"Int8Conv\" input: \"q\" input: \"w\" output: \"c\" "
         "arg { name: \"kernel\" i: 2 } arg { name: \"group\" i: 2 } arg { "
         "name: \"quantize_groupwise\" i: 1 } arg { name: \"order\" s: "
         "\"NHWC\" } arg { name: \"Y_scale\" f: 0.125 } arg { name: "
         "\"Y_zero_point\" i: 130 } }\n"
         "op { type: \"Int8Dequantize\" input: \"c\" output: \"y\" }\n"
         "external_input: \"x\" external_input: \"w\"\n"
         "external_output: \"y\"\n"
         "arg { name: \"input_shape_info\" tensors { name: \"x\" dims: 1 "
         "dims: 3 dims: 3 dims: 4 data_type: FLOAT } }\n";
}

/// The descriptor of the filter w {4, 2, 2, 2} of \p dataType with one pair
/// per output channel; it points into \p shape and the other arrays.
onnxTensorDescriptorV1 perChannelFilter(uint64_t dataType,
                                        const uint64_t (&shape)[4],
                                        const std::vector<uint8_t> &bytes,
                                        const std::vector<float> &scales,
                                        const std::vector<int32_t> &offsets) {
  // Only addresses are stored, so the arguments have to outlive each load that uses the result.
  // Passing a temporary vector or shape would leave the descriptor pointing at freed memory.
  onnxTensorDescriptorV1 desc = {};
  desc.name = "w";
  desc.dataType = dataType;
  desc.dimensions = 4;
  desc.shape = shape;
  desc.buffer = uint64_t(uintptr_t(bytes.data()));
  // The number of pairs is taken from scales alone. offsets has to have the same length, and both
  // the length of the first dimension of the filter, 4.
  desc.quantizationParams = uint32_t(scales.size());
  desc.quantizationAxis = 1;
  desc.scales = scales.data();
  desc.biases = offsets.data();
  return desc;
}

// A group-wise Int8Conv whose filter comes as a descriptor with a pair per
// output channel: its result is the convolution of the real values, for
// unsigned bytes (stored shifted into i8) as for signed ones.
TEST(Caffe2InMemoryTest, GroupwiseInt8ConvOfPerChannelWeightDescriptors) {
  // x {1, 3, 3, 4} NHWC in two groups of two channels; the filter
  // {4, 2, 2, 2} gives two output channels per group.
  constexpr int OC = 4, K = 2, CG = 2, H = 3, W = 3, C = 4, OH = 2, OW = 2;
  // Both scales repeat what the network text says, 0.05 as the argument and 0.125 inside the text,
  // and have to be kept equal to it.
  const float xScale = 0.05f, yScale = 0.125f;
  const std::vector<float> scales = {0.02f, 0.01f, 0.04f, 0.03f};
  const std::string text = groupwiseConvNet("0.05");
  const std::string bytes = binaryOf(text);
  std::vector<float> x(H * W * C);
  for (size_t i = 0; i < x.size(); ++i) {
    // Multiples of 0.05 from one to seven steps, all on the input's grid. Quantizing x therefore
    // loses nothing, and the tolerance is left to the rescaling of the result.
    x[i] = 0.05f * float(int(i % 7) + 1);
  }
  struct Case {
    const char *why;
    uint64_t dataType;
    std::vector<int32_t> offsets;
    /// The stored value of each weight.
    int (*stored)(int i);
  };
  // The signed case is the unsigned one less 128 in both the stored values and the offsets: 96 to
  // 159 become -32 to 31, and 250 becomes 122. The real weights are the same in both, so a shift
  // applied to one and not the other shows as a wrong result.
  const Case cases[] = {
      {"unsigned bytes", onnxifi::DataTypeUInt8, {128, 100, 160, 250},
       [](int i) { return 96 + (i * 37) % 64; }},
      {"signed bytes", onnxifi::DataTypeInt8, {0, -28, 32, 122},
       [](int i) { return -32 + (i * 37) % 64; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> wBytes(OC * K * K * CG);
    for (size_t i = 0; i < wBytes.size(); ++i) {
      // The conversion keeps the bit pattern of negative values, and realWeight reads it back as
      // int8_t in the signed case.
      wBytes[i] = uint8_t(c.stored(int(i)));
    }
    // The naive convolution of the real values.
    auto realWeight = [&](int m, int kh, int kw, int cg) {
      // Reads the filter as output channel, row, column, channel within the group. For the first
      // weight the unsigned case gives 0.02 * (96 - 128) = -0.64 and the signed one 0.02 * (-32 -
      // 0), the same.
      const int i = ((m * K + kh) * K + kw) * CG + cg;
      const int v = c.dataType == onnxifi::DataTypeUInt8
                        ? int(wBytes[i])
                        : int(int8_t(wBytes[i]));
      return double(scales[m]) * double(v - c.offsets[m]);
    };
    std::vector<double> expected(OH * OW * OC);
    for (int oh = 0; oh < OH; ++oh) {
      for (int ow = 0; ow < OW; ++ow) {
        for (int m = 0; m < OC; ++m) {
          // Outputs 0 and 1 form group 0 and read channels 0 and 1 of x; outputs 2 and 3 form
          // group 1 and read channels 2 and 3.
          const int group = m / (OC / 2);
          double sum = 0;
          for (int kh = 0; kh < K; ++kh) {
            for (int kw = 0; kw < K; ++kw) {
              for (int cg = 0; cg < CG; ++cg) {
                const int ch = group * CG + cg;
                const float xv = x[((oh + kh) * W + (ow + kw)) * C + ch];
                const double xq = double(xScale) * std::nearbyint(xv / xScale);
                sum += xq * realWeight(m, kh, kw, cg);
              }
            }
          }
          // The expected value is not clamped, so the data has to stay inside what the result can
          // hold: (-128 - 2) * 0.125 = -16.25 to (127 - 2) * 0.125 = 15.625. Larger inputs or
          // weights would need a clamp here to remain comparable.
          expected[(oh * OW + ow) * OC + m] = sum;
        }
      }
    }
    // Declared before desc and alive until both backends have loaded, since the descriptor points
    // to it.
    const uint64_t shape[] = {OC, K, K, CG};
    const onnxTensorDescriptorV1 desc =
        perChannelFilter(c.dataType, shape, wBytes, scales, c.offsets);
    for (const char *backendName : {"Interpreter", "CPU"}) {
      SCOPED_TRACE(backendName);
      ExecutionEngine EE(backendName);
      Error err = Error::empty();
      Caffe2ModelLoader loader(bytes.data(), uint32_t(bytes.size()), 1, &desc,
                               EE.getModule(), "net", nullptr, &err);
      ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
      PlaceholderBindings bindings;
      allocateAll(bindings, EE.getModule());
      auto X = bindings.get(EXIT_ON_ERR(loader.getInputByName("x")))
                   ->getHandle<float>();
      for (size_t i = 0; i < x.size(); ++i) {
        X.raw(i) = x[i];
      }
      EE.compile(CompilationMode::Infer);
      EE.run(bindings);
      auto Y = bindings.get(EXIT_ON_ERR(loader.getOutputByName("y")))
                   ->getHandle<float>();
      ASSERT_EQ(Y.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        // One output step: the rounding onto the grid and the backends'
        // fixed-point rescale.
        EXPECT_NEAR(Y.raw(i), expected[i], yScale) << "element " << i;
      }
    }
  }
}

// The bias scales of a group-wise Int8Conv are the filter's times the
// data's: scales of 1e-30 make them 0 in float, which no backend rescales
// by, and the load is refused naming the channel.
TEST(Caffe2InMemoryTest, GroupwiseInt8ConvWithBiasScalesOfZeroIsRefused) {
  const std::vector<uint8_t> bytes(4 * 2 * 2 * 2, 1);
  const std::vector<int32_t> offsets(4, 0);
  const uint64_t shape[] = {4, 2, 2, 2};
  // The scale is used for x and for the filter, so the bias scale is its square: 1e-60 for the
  // first, below the smallest positive float and therefore 0, and 0.0025 for the second. The
  // second is the control that loads with everything else unchanged.
  for (const char *scale : {"1e-30", "0.05"}) {
    SCOPED_TRACE(scale);
    const std::vector<float> scales(4, std::stof(scale));
    const onnxTensorDescriptorV1 desc =
        perChannelFilter(onnxifi::DataTypeInt8, shape, bytes, scales, offsets);
    const std::string net = binaryOf(groupwiseConvNet(scale));
    Module M;
    Error err = Error::empty();
    Caffe2ModelLoader loader(net.data(), uint32_t(net.size()), 1, &desc, M,
                             "net", nullptr, &err);
    if (std::string(scale) == "0.05") {
      EXPECT_FALSE(err) << ERR_TO_STRING(std::move(err));
      continue;
    }
    ASSERT_TRUE(err);
    const std::string text = ERR_TO_STRING(std::move(err), false);
    EXPECT_NE(text.find("The quantization scale 0 of the bias of output "
                        "channel 0 (biasScales) is not a finite positive "
                        "number."),
              std::string::npos)
        << text;
  }
}

// A group-wise Int8Conv keeps a float bias in float: the load reads its
// values for the channels' bias scales, so a computed bias is refused, with
// a message that says so.
TEST(Caffe2InMemoryTest, GroupwiseInt8ConvOfAComputedFloatBiasIsRefused) {
  // The filter and the net are those of a group-wise convolution that loads, so the computed bias
  // is the one thing left to object to.
  const std::vector<uint8_t> bytes(4 * 2 * 2 * 2, 1);
  const std::vector<float> scales(4, 0.05f);
  const std::vector<int32_t> offsets(4, 0);
  const uint64_t shape[] = {4, 2, 2, 2};
  const onnxTensorDescriptorV1 desc =
      perChannelFilter(onnxifi::DataTypeInt8, shape, bytes, scales, offsets);
  std::string text = groupwiseConvNet("0.05");
  auto replace = [&](const std::string &from, const std::string &to) {
    // Replaces the first occurrence only. When the text is not found, the assertion returns from
    // this lambda and not from the test, which goes on with the unchanged network but is already
    // marked as failed.
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // The bias is the Relu of an input of the net.
  replace("input: \"w\" output: \"c\"",
          "input: \"w\" input: \"b\" output: \"c\"");
  replace("external_input: \"w\"",
          "external_input: \"w\" external_input: \"bx\"");
  replace("data_type: FLOAT } }",
          "data_type: FLOAT } tensors { name: \"bx\" dims: 4 data_type: "
          "FLOAT } }");
  // The Relu goes in front because operators are loaded in the order they are listed: b has to
  // exist when the convolution asks for it.
  text = "op { type: \"Relu\" input: \"bx\" output: \"b\" }\n" + text;
  const std::string net = binaryOf(text);
  Module M;
  Error err = Error::empty();
  Caffe2ModelLoader loader(net.data(), uint32_t(net.size()), 1, &desc, M,
                           "net", nullptr, &err);
  // Takes the error value out so that the whole message can be compared, not just a piece of it.
  // The pointer is null when the load succeeded, which the next line rules out before the
  // dereference.
  std::unique_ptr<ErrorValue> why = takeErrorValue(std::move(err));
  ASSERT_TRUE(why) << text;
  EXPECT_EQ(why->getMessage(),
            " [Operator-'c'] : A group-wise Int8Conv keeps a float bias in "
            "float and derives the bias scales of its channels from the "
            "bias's values while loading, so the bias must be a Constant. ");
}

TEST(Caffe2InMemoryTest, OfflineWeightDescriptorsAreBoundAtRunTime) {
  // The weights of an FC whose data the framework supplies only when it
  // runs: a static placeholder the run binds, beside a constant bias.
  const std::string bytes = binaryOf(
      "op { type: \"FC\" input: \"x\" input: \"w\" input: \"b\" output: "
      "\"y\" }\n"
      "external_input: \"x\" external_input: \"w\" external_input: \"b\"\n"
      "external_output: \"y\"\n"
      "arg { name: \"input_shape_info\" tensors { name: \"x\" dims: 1 dims: 2 "
      "data_type: FLOAT } }\n");
  float b[] = {0.5f, -0.5f, 1.0f};
  uint64_t wShape[] = {3, 2}, bShape[] = {3};
  onnxTensorDescriptorV1 descs[2];
  descs[0].name = "w";
  descs[0].dataType = onnxifi::DataTypeFloat32;
  descs[0].dimensions = 2;
  descs[0].shape = wShape;
  // No buffer is set beside this flag: at load time the descriptor has just a type and a shape.
  // The flag is what tells it from a weight whose values were forgotten.
  descs[0].isOffline = 1;
  descs[1].name = "b";
  descs[1].dataType = onnxifi::DataTypeFloat32;
  descs[1].dimensions = 1;
  descs[1].shape = bShape;
  descs[1].buffer = uint64_t(uintptr_t(b));
  Module M;
  Error err = Error::empty();
  Caffe2ModelLoader loader(bytes.data(), uint32_t(bytes.size()), 2, descs, M,
                           "net", nullptr, &err);
  ASSERT_FALSE(err) << ERR_TO_STRING(std::move(err));
  Function *F = M.getFunction("net");
  ASSERT_TRUE(F);
  Placeholder *w = M.getPlaceholderByNameSlow("w");
  ASSERT_TRUE(w);
  // The placeholder is static, and no Constant of the same name may exist. With both present it
  // would be unclear which of them the layer reads.
  EXPECT_TRUE(w->isStatic());
  EXPECT_FALSE(M.getConstantByName("w"));
  PlaceholderBindings bindings;
  // Covers w too, since it is a placeholder of the module. The weights are then written into its
  // tensor like an input, and this has to happen before the run.
  allocateAll(bindings, M);
  const float x[2] = {1.0f, -2.0f};
  const float W[3][2] = {{1, 2}, {3, 4}, {-5, 6}};
  Placeholder *xPH = EXIT_ON_ERR(loader.getInputByName("x"));
  for (dim_t k = 0; k < 2; ++k) {
    bindings.get(xPH)->getHandle<float>().raw(k) = x[k];
  }
  for (dim_t n = 0; n < 3; ++n) {
    for (dim_t k = 0; k < 2; ++k) {
      bindings.get(w)->getHandle<float>().at({n, k}) = W[n][k];
    }
  }
  ASSERT_FALSE(ERR_TO_BOOL(runOnInterpreter(*F, bindings)));
  auto H =
      bindings.get(EXIT_ON_ERR(loader.getOutputByName("y")))->getHandle<float>();
  // y = x W^T + b, exact in floats of these sizes.
  for (dim_t n = 0; n < 3; ++n) {
    // Equality holds because all values are multiples of one half and small: the rows give 1 - 4 +
    // 0.5 = -2.5, 3 - 8 - 0.5 = -5.5 and -5 - 12 + 1 = -16.
    EXPECT_EQ(H.raw(n), x[0] * W[n][0] + x[1] * W[n][1] + b[n]) << n;
  }
}

TEST(Caffe2TensorTypeTest, DescriptionsBecomeTypes) {
  Scene s;
  // A loader made without a network, used for the conversion of descriptions alone. Nothing is
  // loaded, so there is no error object to check.
  Caffe2ModelLoader loader(*s.F);
  struct Case {
    const char *text;
    // Selects the message the text is parsed as, and with it the overload that is called:
    // QTensorProto when true, TensorProto when false.
    bool quantized;
    // In the quantized case that succeeds, the bias 130.9 is cut to 130 and shifted by 128 to
    // offset 2. The range printed follows from it: (-128 - 2) * 0.5 = -65 to (127 - 2) * 0.5 =
    // 62.5.
    const char *expected; // the type, or a piece of the error
  } cases[] = {
      {"dims: 2 dims: 3 data_type: INT64", false, "index64<2 x 3>"},
      {"dims: 0", false, "0 dimension is not supported"},
      {"dims: -1", false, "outside [1, 4294967295]"},
      {"dims: 4294967296", false, "outside [1, 4294967295]"},
      {"dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1 dims: 1", false,
       "more than 6"},
      {"dims: 2 data_type: STRING", false, "Got type STRING for tensor"},
      {"precision: 8 scale: 1 bias: 0 is_signed: false dims: 4 data_type: "
       "UINT8 axis: 1 scales: 0.5 biases: 130.9",
       true, "i8[S:0.5 O:2][-65.000,62.500]<4>"},
      {"precision: 8 scale: 1 bias: 0 is_signed: false dims: 4 data_type: "
       "UINT8 scales: 0.5 biases: 130",
       true, "axis must be 1"},
      {"precision: 8 scale: 1 bias: 0 is_signed: false dims: 4 data_type: "
       "UINT8 axis: 1 scales: nan biases: 130",
       true, "not a finite positive number"},
      {"precision: 8 scale: 1 bias: 0 is_signed: false dims: 4 data_type: "
       "UINT8 axis: 1 scales: 0.5 biases: 400",
       true, "is outside [0, 255]"},
  };
  for (const Case &c : cases) {
    caffe2::QTensorProto q;
    caffe2::TensorProto p;
    ASSERT_TRUE(c.quantized
                    ? google::protobuf::TextFormat::ParseFromString(c.text, &q)
                    : google::protobuf::TextFormat::ParseFromString(c.text, &p))
        << c.text;
    Expected<LoadWeightResult> r = c.quantized
                                       ? loader.createAndSetTensorType(q)
                                       : loader.createAndSetTensorType(p);
    // The branch follows the outcome and not the table, yet no case can pass on the wrong side: a
    // bad description that loads compares a type with a piece of an error message, and a good one
    // that fails looks for its type in the error text.
    if (r) {
      EXPECT_EQ(r->type.toString(), c.expected) << c.text;
    } else {
      const std::string text = ERR_TO_STRING(r.takeError());
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
}

TEST(Caffe2FoldingTest, FoldsOperatorsOfConstants) {
  // The runner is set for the whole process, and it must be in place before the scene is built,
  // because folding happens during the load in its constructor.
  setConstantFunctionRunner(&runOnInterpreter);
  WeightsScene s("op { type: \"GivenTensorFill\" output: \"w\" arg { name: "
                 "\"shape\" ints: 2 ints: 3 } arg { name: \"values\" floats: "
                 "1 floats: 2 floats: 3 floats: 4 floats: 5 floats: 6 } }",
                 "op { type: \"Transpose\" input: \"w\" output: \"t\" }\n"
                 "op { type: \"Relu\" input: \"t\" output: \"r\" }\n"
                 "external_output: \"r\"");
  // Reset before the first assertion, since a failing ASSERT leaves the test at once and would
  // keep the runner registered. Other tests depend on its absence: the TopK whose k does not fold,
  // and the node lists that count the Transpose of a constant filter.
  setConstantFunctionRunner(nullptr);
  ASSERT_FALSE(s.err) << ERR_TO_STRING(std::move(s.err));
  // Both operators folded: the function only saves a constant.
  EXPECT_EQ(s.F->getNodes().size(), 1u);
  // Any function made to compute a fold must be gone again, leaving just "main" in the module.
  EXPECT_EQ(s.M.getFunctions().size(), 1u);
}

} // namespace
