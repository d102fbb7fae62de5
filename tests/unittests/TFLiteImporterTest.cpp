// The TFLite importer on models built here: bad files and bad operators give
// one clear error, tensors are typed by the importer's rules, and the loaders
// build the graph that the model describes.

#include "TFLiteTestModels.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "llvm/Support/CommandLine.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <tuple>

using namespace tarq;
using namespace tarq::tflite_test;

namespace {

using TT = tflite::TensorType;
using BO = tflite::BuiltinOperator;

/// A model whose one RELU reads \p in and writes \p out.
ModelBuilder reluModel(int &in, int &out) {
  ModelBuilder b;
  in = b.input("x", {2, 3});
  // Tensors are numbered in the order they are made, so x is 0 and y is 1. The bad-model cases
  // rely on this: some name the tensors as {0} and {1}, and the first tensor that a case adds is
  // number 2, which one expected message spells out.
  out = b.tensor("y", {2, 3});
  b.output(out);
  b.op(tflite::BuiltinOperator_RELU, {in}, {out});
  return b;
}

/// Sets an option of the importer for the lifetime of the guard.
template <typename T> class OptionGuard {
public:
  // Finds the option by its command-line name in LLVM's process-wide registry. The cast is static
  // and checks nothing, so T has to be the type the option was declared with. The old value is
  // saved before the new one is written.
  OptionGuard(const char *name, T value) {
    opt_ = static_cast<llvm::cl::opt<T> *>(
        llvm::cl::getRegisteredOptions()[name]);
    EXPECT_NE(opt_, nullptr) << name;
    saved_ = *opt_;
    *opt_ = value;
  }
  // Options are global state that the other tests in the process see too. Restoring in the
  // destructor also covers a test that an ASSERT leaves early.
  ~OptionGuard() { *opt_ = saved_; }

private:
  // Points into LLVM's registry and is not owned.
  llvm::cl::opt<T> *opt_;
  T saved_;
};

// Used where a message has parts that a case does not want to spell out, such as the operator's
// position. An empty part is found in every text, so a case should not leave its message empty.
bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

//===----------------------------------------------------------------------===//
// Bad files
//===----------------------------------------------------------------------===//

struct BadBytesCase {
  const char *what;
  // Changes the bytes of a finished, valid file in place.
  std::function<void(std::vector<uint8_t> &)> damage;
  // A part of the expected error text.
  const char *message;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter.
// Without it the struct would be shown as a dump of its bytes.
void PrintTo(const BadBytesCase &c, std::ostream *os) { *os << c.what; }

class TFLiteBadBytesTest : public ::testing::TestWithParam<BadBytesCase> {};

// Starts from a model that is in order, so the damage is the one reason to refuse it. loadMessage
// answers "success" for a model that loads, which contains none of the expected texts, so an
// accepted file fails the test as well.
TEST_P(TFLiteBadBytesTest, IsAnErrorNamingTheFault) {
  int in, out;
  std::vector<uint8_t> bytes = reluModel(in, out).finish();
  GetParam().damage(bytes);
  Module M;
  std::string msg = loadMessage(bytes, M.createFunction("main"));
  EXPECT_TRUE(contains(msg, GetParam().message)) << msg;
}

// A flatbuffer begins with a four-byte root offset followed by a four-byte identifier. A file cut
// to 8 bytes keeps both, so it gets past the identifier check and has to be stopped by the
// verification of its structure. Changing byte 4 makes the identifier 'XFL3', which has a message
// of its own. The empty file is refused for its size, before there is a header to look at.
INSTANTIATE_TEST_SUITE_P(
    Files, TFLiteBadBytesTest,
    ::testing::Values(
        BadBytesCase{"empty", [](std::vector<uint8_t> &b) { b.clear(); },
                     "has a size of 0 bytes"},
        BadBytesCase{"truncated to half",
                     [](std::vector<uint8_t> &b) { b.resize(b.size() / 2); },
                     "is not a valid TFLite flatbuffer"},
        BadBytesCase{"truncated to the header",
                     [](std::vector<uint8_t> &b) { b.resize(8); },
                     "is not a valid TFLite flatbuffer"},
        BadBytesCase{"wrong identifier",
                     [](std::vector<uint8_t> &b) { b[4] = 'X'; },
                     "does not have the TFLite file identifier 'TFL3'"},
        BadBytesCase{"root offset past the end",
                     [](std::vector<uint8_t> &b) {
                       // Flatbuffer offsets are little-endian, so these four bytes read as
                       // 0x7fffffff, an offset of about two billion in a file far smaller than
                       // that.
                       b[0] = b[1] = b[2] = 0xff;
                       b[3] = 0x7f;
                     },
                     "is not a valid TFLite flatbuffer"},
        BadBytesCase{"vtable offset scrambled",
                     [](std::vector<uint8_t> &b) {
                       // The first four bytes hold the position of the root table, lowest byte
                       // first. The last byte is widened before its shift, because shifting it by
                       // 24 as an int could reach the sign bit.
                       uint32_t root = b[0] | b[1] << 8 | b[2] << 16 |
                                       uint32_t(b[3]) << 24;
                       // A table begins with the offset to its vtable. Flipping bits in the two
                       // low bytes sends the reader to a wrong place while the root offset itself
                       // remains valid, so this is a different fault from the case above.
                       b[root] ^= 0x55;
                       b[root + 1] ^= 0x55;
                     },
                     "is not a valid TFLite flatbuffer"}));

TEST(TFLiteImporter, MissingFileIsAnError) {
  Module M;
  // A constructor cannot return an error, so the loader fills in this one through the pointer. The
  // tests that build a loader directly look at it before they use the loader.
  Error err = Error::empty();
  TFLiteModelLoader loader("/nonexistent/model.tflite", M.createFunction("f"),
                           &err);
  // Looks for the text anywhere in the string, since ERR_TO_STRING may put more around the
  // message.
  EXPECT_EQ(ERR_TO_STRING(std::move(err), false).find(
                "TensorFlowLite: Error opening model file "
                "'/nonexistent/model.tflite'!") != std::string::npos,
            true);
}

struct BadModelCase {
  const char *what;
  // Gets the builder of the RELU model before it is finished, with the tensor indices of x and y,
  // and breaks one thing in it.
  std::function<void(ModelBuilder &, int in, int out)> edit;
  const char *message;
};

// Names the case in GoogleTest's output, as for the byte cases.
void PrintTo(const BadModelCase &c, std::ostream *os) { *os << c.what; }

class TFLiteBadModelTest : public ::testing::TestWithParam<BadModelCase> {};

// The edits work on the builder's object tree, so the file that results is a well-formed
// flatbuffer and passes verification. What is tested here are the importer's own checks of the
// content.
TEST_P(TFLiteBadModelTest, IsAnErrorNamingTheTensorOrOperator) {
  int in, out;
  ModelBuilder b = reluModel(in, out);
  GetParam().edit(b, in, out);
  std::string msg = loadMessage(b);
  EXPECT_TRUE(contains(msg, GetParam().message)) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Models, TFLiteBadModelTest,
    ::testing::Values(
        BadModelCase{"two subgraphs",
                     [](ModelBuilder &b, int, int) {
                       // The added subgraph is empty: the number of subgraphs is enough for the
                       // refusal.
                       b.model().subgraphs.push_back(
                           std::make_unique<tflite::SubGraphT>());
                     },
                     "TensorFlowLite: Only one model subgraph is currently "
                     "supported!"},
        BadModelCase{"buffer shorter than its tensor",
                     [](ModelBuilder &b, int, int) {
                       // Six floats need 24 bytes and the five given are 20. No operator reads
                       // 'w', so the size check has to cover tensors as they are loaded and not as
                       // they are used.
                       b.constant<float>("w", {2, 3}, {1, 2, 3, 4, 5});
                     },
                     "TensorFlowLite: Tensor 'w' mismatch between shape based "
                     "size (24 bytes) and actual data size (20 bytes)!"},
        BadModelCase{"buffer index past the buffers",
                     [](ModelBuilder &b, int, int out) {
                       // Set directly on the tensor, past the handful of buffers that so small a
                       // model has.
                       b.graph().tensors[out]->buffer = 9;
                     },
                     "TensorFlowLite: Tensor 'y' has a buffer index out of "
                     "range!"},
        BadModelCase{"graph input index past the tensors",
                     [](ModelBuilder &b, int, int) {
                       // The model has tensors 0 and 1 alone, so 7 names none of them.
                       b.graph().inputs.push_back(7);
                     },
                     "TensorFlowLite: Tensor index 7 out of range!"},
        BadModelCase{"unsupported builtin code",
                     [](ModelBuilder &b, int, int) {
                       // Operators refer to their code through a table. The RELU's entry is the
                       // first, and changing it there changes what the one operator is.
                       b.model().operator_codes[0]->builtin_code =
                           tflite::BuiltinOperator_EMBEDDING_LOOKUP;
                     },
                     "TensorFlowLite: Operator type 'EMBEDDING_LOOKUP' is not "
                     "supported!"},
        BadModelCase{"builtin code of a newer schema",
                     [](ModelBuilder &b, int, int) {
                       // A value inside the type's range that has no enumerator here, as a file
                       // written with a later schema could hold. The check must come before the
                       // code is used to look up a name or a loader.
                       b.model().operator_codes[0]->builtin_code = BO(127);
                     },
                     "TensorFlowLite: Operator builtin_code 127 out of the "
                     "supported range!"},
        BadModelCase{"negative builtin code",
                     [](ModelBuilder &b, int, int) {
                       // The range has a lower end as well: a negative code would index in front
                       // of a table.
                       b.model().operator_codes[0]->builtin_code = BO(-1);
                     },
                     "TensorFlowLite: Operator builtin_code -1 out of the "
                     "supported range!"},
        BadModelCase{"opcode index past the operator codes",
                     [](ModelBuilder &b, int, int) {
                       // The table of operator codes has the RELU's entry alone, so index 5 has no
                       // registration.
                       b.graph().operators[0]->opcode_index = 5;
                     },
                     "TensorFlowLite: Missing registration for opcode_index "
                     "5!"},
        BadModelCase{"operand read before it is made",
                     [](ModelBuilder &b, int, int out) {
                       // The first RELU now reads tensor 2, which the second RELU writes.
                       // Operators are loaded in file order, so there is no node yet for the
                       // operand when it is asked for, and the message names the tensor by its
                       // number.
                       int later = b.tensor("later", {2, 3});
                       b.graph().operators[0]->inputs = {later};
                       b.op(tflite::BuiltinOperator_RELU, {out}, {later});
                     },
                     "TensorFlowLite: Node value with index 2 is null (not "
                     "initialized)!"},
        BadModelCase{"output type the operator does not make",
                     [](ModelBuilder &b, int, int) {
                       // LOGICAL_NOT takes its type from its operand.
                       int mid = b.tensor("mid", {3, 2});
                       // The RELU goes first, or y would be written by two operators. x is [2, 3]
                       // and LOGICAL_NOT passes that shape on, while mid declares [3, 2]: the
                       // element count agrees, the type does not.
                       b.graph().operators.clear();
                       b.op(tflite::BuiltinOperator_LOGICAL_NOT, {0}, {mid});
                       b.op(tflite::BuiltinOperator_RELU, {mid}, {1});
                     },
                     "TensorFlowLite: Operator 'LOGICAL_NOT' modifies the "
                     "output type registered in the model!"},
        BadModelCase{"an operator without its options table",
                     [](ModelBuilder &b, int in, int out) {
                       b.graph().operators.clear();
                       // The options are a union that here holds a pooling table, so asking for
                       // the softmax table finds none. The message shows the place of the operator
                       // in the model and its builtin code, 25 for SOFTMAX.
                       b.op(tflite::BuiltinOperator_SOFTMAX, {in}, {out})
                           .builtin_options.Set(tflite::Pool2DOptionsT());
                     },
                     "TensorFlowLite: Operator 'SOFTMAX' (Index 0, Code 25): "
                     "Missing SoftmaxOptions!"},
        BadModelCase{"unsupported fused activation",
                     [](ModelBuilder &b, int in, int out) {
                       b.graph().operators.clear();
                       tflite::AddOptionsT opts;
                       // A value the schema knows and can name but the importer does not
                       // implement, so the message can print its name.
                       opts.fused_activation_function =
                           tflite::ActivationFunctionType_SIGN_BIT;
                       b.op(tflite::BuiltinOperator_ADD, {in, in}, {out})
                           .builtin_options.Set(opts);
                     },
                     "TensorFlowLite: Activation type 'SIGN_BIT' is not "
                     "supported!"},
        BadModelCase{"input position past the operator's inputs",
                     [](ModelBuilder &b, int in, int out) {
                       b.graph().operators.clear();
                       // ADD needs two operands. The message counts positions from 0, so the
                       // missing second one is index 1.
                       b.op(tflite::BuiltinOperator_ADD, {in}, {out});
                     },
                     "TensorFlowLite: Operator 'ADD' input index 1 is out of "
                     "range! Operator has 1 inputs!"},
        BadModelCase{"custom options that are no flexbuffer",
                     [](ModelBuilder &b, int in, int out) {
                       b.graph().operators.clear();
                       // Clearing the operators leaves the RELU's entry in the table of operator
                       // codes, so the custom operator's entry comes second. That is the
                       // opcode_index 1 in the message. The bytes are present but do not parse as
                       // a flexbuffer.
                       b.op(tflite::BuiltinOperator_CUSTOM, {in}, {out}, 1,
                            "Mfcc")
                           .custom_options = {1, 2, 3, 4, 5, 250, 9};
                     },
                     "TensorFlowLite: Custom options of the custom operator "
                     "'Mfcc' (opcode_index 1) are not a valid flexbuffer!"},
        BadModelCase{"custom operator without options",
                     [](ModelBuilder &b, int in, int out) {
                       b.graph().operators.clear();
                       // The same operator with no option bytes at all gets a message different
                       // from that for bytes that do not parse.
                       b.op(tflite::BuiltinOperator_CUSTOM, {in}, {out}, 1,
                            "Mfcc");
                     },
                     "TensorFlowLite: Missing custom options for opcode_index "
                     "1!"},
        BadModelCase{"unknown custom operator whose options are no "
                     "flexbuffer",
                     [](ModelBuilder &b, int in, int out) {
                       // Same bad bytes as for 'Mfcc' above, but the name is unknown and the
                       // refusal speaks of the operator type. The name is therefore looked at
                       // before the options are parsed.
                       b.graph().operators.clear();
                       b.op(tflite::BuiltinOperator_CUSTOM, {in}, {out}, 1,
                            "NotOurs")
                           .custom_options = {1, 2, 3, 4, 5, 250, 9};
                     },
                     "TensorFlowLite: Operator type 'CUSTOM' is not "
                     "supported!"},
        BadModelCase{"unknown custom operator",
                     [](ModelBuilder &b, int in, int out) {
                       b.graph().operators.clear();
                       // With options that parse, the answer is the same as in the case before:
                       // the name alone decides.
                       b.custom("NotOurs", {in}, {out},
                                [](flexbuffers::Builder &fbb) {
                                  fbb.Int("k", 1);
                                });
                     },
                     "TensorFlowLite: Operator type 'CUSTOM' is not "
                     "supported!"}));

//===----------------------------------------------------------------------===//
// Tensor types
//===----------------------------------------------------------------------===//

struct TensorCase {
  const char *what;
  std::vector<int32_t> shape;
  TT type;
  // Scales and zero points are given separately so that a case can have one without the other.
  // With both empty the tensor has no quantization.
  std::vector<float> scales;
  std::vector<int64_t> zeroPoints;
  /// The printed type of the graph input, or the expected error text.
  const char *expected;
};

// Names the case in GoogleTest's output.
void PrintTo(const TensorCase &c, std::ostream *os) { *os << c.what; }

class TFLiteTensorTypeTest : public ::testing::TestWithParam<TensorCase> {};

// One field serves both outcomes. If a tensor that should be refused loads, its printed type does
// not equal the error text; if one that should load is refused, the message does not contain the
// printed type. Either way the test fails.
TEST_P(TFLiteTensorTypeTest, TypesOrRefusesTheTensor) {
  const TensorCase &c = GetParam();
  ModelBuilder b;
  Quant quant{c.scales, c.zeroPoints, 0};
  // Either list is enough for a quantization table, so the case with scales and no zero points
  // reaches the importer as half a quantization and not as none.
  bool quantized = !c.scales.empty() || !c.zeroPoints.empty();
  int in = b.input("t", c.shape, c.type, quantized ? &quant : nullptr);
  // The tensor is input and output of a graph without operators, so typing it is the whole work of
  // the load.
  b.output(in);
  Module M;
  Function *F = M.createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(b.finish(), "test.tflite", F, &err);
  // A null value means that the model loaded, and the test goes on to compare the type.
  if (auto value = takeErrorValue(std::move(err))) {
    EXPECT_TRUE(contains(value->getMessage(), c.expected))
        << value->getMessage();
    return;
  }
  Placeholder *PH = loader.getInputPlaceholderMap().lookup("t");
  // Stops here if the input was not registered under its name, since the next line dereferences
  // the placeholder.
  ASSERT_NE(PH, nullptr);
  EXPECT_EQ(PH->getOutput().getType()->toString(), c.expected);
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// The printed range is (code - offset) * scale at the ends of the kind. For the scale 0.5 and
// offset -3 that is (-128 + 3) * 0.5 = -62.5 and (127 + 3) * 0.5 = 65. An unsigned zero point of
// 128 becomes 0 when the codes move down by 128. A per-axis tensor has no single scale, so its
// type shows the neutral scale 1 and offset 0. 65536 to the fourth power is 2^64 elements, a count
// that 64 bits cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Types, TFLiteTensorTypeTest,
    ::testing::Values(
        TensorCase{"float", {2, 3}, TT::TensorType_FLOAT32, {}, {},
                   "float<2 x 3>"},
        TensorCase{"scalar", {}, TT::TensorType_FLOAT32, {}, {}, "float<1>"},
        TensorCase{"int32 index", {4}, TT::TensorType_INT32, {}, {},
                   "index32<4>"},
        TensorCase{"int8", {2}, TT::TensorType_INT8, {0.5f}, {-3},
                   "i8[S:0.5 O:-3][-62.500,65.000]<2>"},
        TensorCase{"uint8 becomes int8", {2}, TT::TensorType_UINT8, {0.25f},
                   {128}, "i8[S:0.25 O:0][-32.000,31.750]<2>"},
        TensorCase{"per-axis int8", {2, 1}, TT::TensorType_INT8,
                   {0.5f, 0.25f}, {0, 0},
                   "i8[S:1 O:0][-128.000,127.000]<2 x 1>"},
        TensorCase{"seven dimensions", {1, 1, 1, 1, 1, 1, 1},
                   TT::TensorType_FLOAT32, {}, {},
                   "TensorFlowLite: Tensor 't' has 7 dimensions but at most 6 "
                   "are supported!"},
        TensorCase{"size past 64 bits", {65536, 65536, 65536, 65536},
                   TT::TensorType_FLOAT32, {}, {},
                   "TensorFlowLite: Tensor 't' has a shape that no tensor can "
                   "have"},
        TensorCase{"zero dimension", {2, 0}, TT::TensorType_FLOAT32, {}, {},
                   "TensorFlowLite: Tensor 't' has invalid shape element "
                   "'0'!"},
        TensorCase{"negative dimension", {-1, 2}, TT::TensorType_FLOAT32, {},
                   {},
                   "TensorFlowLite: Tensor 't' has invalid shape element "
                   "'-1'!"},
        TensorCase{"zero scale", {2}, TT::TensorType_INT8, {0.0f}, {0},
                   "TensorFlowLite: The quantization scale 0 of tensor 't' is "
                   "not a finite positive number"},
        TensorCase{"negative scale", {2}, TT::TensorType_INT8, {-0.5f}, {0},
                   "scale -0.5 of tensor 't' is not a finite positive "
                   "number"},
        TensorCase{"NaN scale", {2}, TT::TensorType_INT8, {nan}, {0},
                   "is not a finite positive number"},
        TensorCase{"infinite scale", {2}, TT::TensorType_INT8, {inf}, {0},
                   "is not a finite positive number"},
        TensorCase{"int8 zero point past 127", {2}, TT::TensorType_INT8,
                   {0.5f}, {200},
                   "TensorFlowLite: The quantization offset 200 of tensor 't' "
                   "is outside [-128, 127], the values of i8"},
        TensorCase{"uint8 zero point past 255", {2}, TT::TensorType_UINT8,
                   {0.5f}, {256},
                   "offset 256 of tensor 't' is outside [0, 255], the values "
                   "of ui8"},
        TensorCase{"zero point past int32", {2}, TT::TensorType_INT32,
                   {0.5f}, {int64_t(1) << 31},
                   "TensorFlowLite: Tensor 't' has an offset out of the int32 "
                   "range!"},
        TensorCase{"two scales, one zero point", {2}, TT::TensorType_INT8,
                   {0.5f, 0.25f}, {0},
                   "TensorFlowLite: Tensor 't' has 2 quantization parameters "
                   "but only one was expected!"},
        TensorCase{"float64", {2}, TT::TensorType_FLOAT64, {}, {},
                   "TensorFlowLite: Tensor 't' type 'FLOAT64' not "
                   "supported!"},
        TensorCase{"type code of a newer schema", {2}, TT(12), {}, {},
                   "TensorFlowLite: Tensor 't' type '' not supported!"},
        // The refusals of a type and its quantization name the tensor.
        TensorCase{"int8 without quantization", {2}, TT::TensorType_INT8, {},
                   {}, "TensorFlowLite: Tensor 't': Non-quantized INT8 type "
                       "not supported!"},
        TensorCase{"int8 with scales but no zero points", {2},
                   TT::TensorType_INT8, {0.5f}, {},
                   "TensorFlowLite: Tensor 't': Non-quantized INT8 type "
                   "not supported!"},
        TensorCase{"uint8 without quantization", {2}, TT::TensorType_UINT8,
                   {}, {}, "TensorFlowLite: Tensor 't': Non-quantized UINT8 "
                           "type not supported!"},
        TensorCase{"int16 without quantization", {2}, TT::TensorType_INT16,
                   {}, {}, "TensorFlowLite: Tensor 't': Non-quantized INT16 "
                           "type not supported!"},
        TensorCase{"float with quantization", {2}, TT::TensorType_FLOAT32,
                   {0.5f}, {0},
                   "TensorFlowLite: Tensor 't': FLOAT32 type should have no "
                   "quantization parameters!"},
        TensorCase{"float16 with quantization", {2}, TT::TensorType_FLOAT16,
                   {0.5f}, {0},
                   "TensorFlowLite: Tensor 't': FLOAT16 type should have no "
                   "quantization parameters!"},
        TensorCase{"int64 with quantization", {2}, TT::TensorType_INT64,
                   {0.5f}, {0},
                   "TensorFlowLite: Tensor 't': Quantized INT64 type not "
                   "supported!"},
        TensorCase{"bool with quantization", {2}, TT::TensorType_BOOL,
                   {0.5f}, {0},
                   "TensorFlowLite: Tensor 't': BOOL type should have no "
                   "quantization parameters!"}));

TEST(TFLiteImporter, LoadsBytesThatStartUnaligned) {
  ModelBuilder b;
  Quant quant{{0.5f}, {-3}, 0};
  int in = b.input("t", {2}, TT::TensorType_INT8, &quant);
  b.output(in);
  std::vector<uint8_t> bytes = b.finish();
  // One spare byte in front: the vector's storage is aligned, so a model that starts at its second
  // byte begins at an odd address. Flatbuffers expects its scalars at their natural alignment, so
  // the loader has to cope with bytes that a caller passes from an arbitrary place.
  std::vector<uint8_t> shifted(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
  Module M;
  Function *F = M.createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(
      llvm::ArrayRef<uint8_t>(shifted.data() + 1, bytes.size()),
      "test.tflite", F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  // Reads back the zero point, a 64-bit value in the file and so among those that misalignment
  // affects most.
  EXPECT_EQ(loader.getInputPlaceholderMap()
                .lookup("t")
                ->getOutput()
                .getType()
                ->getOffset(),
            -3);
}

// Moving both the codes and the zero point down by 128 leaves the real values alone: code 0 stands
// for (0 - 128) * 0.5 = -64 before and for (-128 - 0) * 0.5 = -64 after.
TEST(TFLiteImporter, Uint8ConstantsShiftToInt8) {
  ModelBuilder b;
  Quant quant{{0.5f}, {128}, 0};
  int c = b.constant<uint8_t>("c", {3}, {0, 128, 255}, TT::TensorType_UINT8,
                              &quant);
  // The constant is the graph's output, so it is kept in the module without an operator that reads
  // it.
  b.output(c);
  for (bool convert : {true, false}) {
    // Lives for one turn of the loop, so the option is back at its old value before the next turn
    // sets it, and after the test.
    OptionGuard<bool> guard("tflite-uint8-to-int8", convert);
    Module M;
    Function *F = M.createFunction("main");
    ASSERT_EQ(loadMessage(b.finish(), F), "success");
    Constant *C = M.getConstantByName("c");
    ASSERT_NE(C, nullptr);
    const Type &ty = C->getPayload().getType();
    // The kind and offset in the type have to change together with the payload. A load that
    // changed one of them alone would pass half of these checks and yield wrong numbers.
    if (convert) {
      EXPECT_EQ(ty.getElementType(), ElemKind::Int8QTy);
      EXPECT_EQ(ty.getOffset(), 0);
      auto H = C->getHandle<int8_t>();
      EXPECT_EQ(std::vector<int>({H.raw(0), H.raw(1), H.raw(2)}),
                std::vector<int>({-128, 0, 127}));
    } else {
      EXPECT_EQ(ty.getElementType(), ElemKind::UInt8QTy);
      EXPECT_EQ(ty.getOffset(), 128);
      auto H = C->getHandle<uint8_t>();
      EXPECT_EQ(std::vector<int>({H.raw(0), H.raw(1), H.raw(2)}),
                std::vector<int>({0, 128, 255}));
    }
  }
}

//===----------------------------------------------------------------------===//
// Running small models
//===----------------------------------------------------------------------===//

/// Loads \p b into an execution engine, feeds \p inputs by name, runs it and
/// returns the tensor of output \p output.
struct RunResult {
  // "success", or the importer's error text. In the second case values is empty, so callers assert
  // on the message first.
  std::string message;
  // Real values: an int8 output is converted back by its scale and offset. They are copied out, so
  // the result outlives the engine that made them.
  std::vector<float> values;
};

// The inputs are written through float handles, so they have to be float placeholders, and their
// names must be graph inputs of the model. A quantized model is fed by a float input with a
// QUANTIZE behind it, as the MEAN test does. The order is fixed: load, allocate and fill the
// inputs, allocate the output, compile, run, read.
RunResult run(const ModelBuilder &b,
              const std::vector<std::pair<std::string, std::vector<float>>>
                  &inputs,
              const std::string &output) {
  ExecutionEngine EE("Interpreter");
  // The engine owns the module, so the function and its placeholders live as long as EE does.
  Function *F = EE.getModule().createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(b.finish(), "test.tflite", F, &err);
  RunResult result;
  // A refused model ends here. Its function may be half built and must not be compiled.
  if (auto value = takeErrorValue(std::move(err))) {
    result.message = value->getMessage();
    return result;
  }
  PlaceholderBindings bindings;
  for (const auto &in : inputs) {
    // The tensor belongs to the bindings and is allocated with the placeholder's type. The loop
    // below trusts that the caller gave no more values than that type has elements.
    Tensor *T = bindings.allocate(loader.getInputPlaceholderMap().lookup(in.first));
    auto H = T->getHandle<float>();
    for (size_t i = 0; i < in.second.size(); ++i) {
      H.raw(i) = in.second[i];
    }
  }
  Placeholder *out = loader.getOutputPlaceholderMap().lookup(output);
  // The output needs storage before the run, which writes its result there.
  bindings.allocate(out);
  EE.compile(CompilationMode::Infer);
  EE.run(bindings);
  const Tensor &T = *bindings.get(out);
  const Type &ty = T.getType();
  for (size_t i = 0; i < T.getRealNumElements(); ++i) {
    // Undoes the quantization. With scale 0.05 and offset 3, the code 13 reads as (13 - 3) * 0.05
    // = 0.5. An output of another kind is read as float, so models end in float or int8.
    if (ty.getElementType() == ElemKind::Int8QTy) {
      int8_t q = const_cast<Tensor &>(T).getHandle<int8_t>().raw(i);
      result.values.push_back(float(q - ty.getOffset()) * ty.getScale());
    } else {
      result.values.push_back(const_cast<Tensor &>(T).getHandle<float>().raw(i));
    }
  }
  result.message = "success";
  return result;
}

//===----------------------------------------------------------------------===//
// Binary operators over operands of different shapes
//===----------------------------------------------------------------------===//

/// One binary operator over operands of other shapes than its result.
struct BroadcastCase {
  const char *what;
  BO code;
  // Shapes as the file declares them. The two operands may differ in rank; out is the common shape
  // and is checked against the loaded output.
  std::vector<int32_t> lhs, rhs, out;
  /// Operands and result of the bool kind (the logical connectives), else
  /// float operands with a float or, for the comparisons, bool result.
  bool logical = false;
};

// Names the case in GoogleTest's output.
void PrintTo(const BroadcastCase &c, std::ostream *os) { *os << c.what; }

/// The operator's value at one pair of elements, computed here.
float naiveBinary(BO code, float a, float b) {
  // Comparisons and connectives give true or false, which convert to 1 and 0, so one float return
  // type serves all the operators here. The test converts the bool results in the same way before
  // it compares them.
  switch (code) {
  case BO::BuiltinOperator_MINIMUM:
    return std::min(a, b);
  case BO::BuiltinOperator_MAXIMUM:
    return std::max(a, b);
  case BO::BuiltinOperator_POW:
    return std::pow(a, b);
  case BO::BuiltinOperator_LESS:
    return a < b;
  case BO::BuiltinOperator_LESS_EQUAL:
    return a <= b;
  case BO::BuiltinOperator_GREATER:
    return a > b;
  case BO::BuiltinOperator_GREATER_EQUAL:
    return a >= b;
  case BO::BuiltinOperator_EQUAL:
    return a == b;
  case BO::BuiltinOperator_NOT_EQUAL:
    return a != b;
  case BO::BuiltinOperator_LOGICAL_AND:
    return a != 0 && b != 0;
  case BO::BuiltinOperator_LOGICAL_OR:
    return a != 0 || b != 0;
  default:
    // A code added to the cases without a reference here fails the test instead of being compared
    // with a meaningless 0.
    ADD_FAILURE() << "no reference for code " << int(code);
    return 0;
  }
}

/// The element of an operand of \p dims that broadcasts to position
/// \p index of a result of \p out, dimensions aligned at the end.
size_t broadcastIndex(const std::vector<int32_t> &dims,
                      const std::vector<int32_t> &out,
                      const std::vector<size_t> &index) {
  // For dims [3, 1], out [2, 3, 4] and index (1, 2, 3) the offset is 1. Dimension 0 takes index[1]
  // = 2, and dimension 1 has size 1 and takes 0, so the flat position is 2 * 1 + 0 = 2. The
  // operand must not have more dimensions than the result, or the unsigned difference below wraps.
  size_t flat = 0;
  size_t offset = out.size() - dims.size();
  for (size_t d = 0; d < dims.size(); ++d) {
    // A dimension of size 1 has one element, which repeats along the result, so the result's index
    // there is ignored.
    size_t i = dims[d] == 1 ? 0 : index[offset + d];
    flat = flat * size_t(dims[d]) + i;
  }
  return flat;
}

size_t elements(const std::vector<int32_t> &dims) {
  // Starts at 1, so a scalar, which has no dimensions, counts as one element.
  size_t n = 1;
  for (int32_t d : dims) {
    n *= size_t(d);
  }
  return n;
}

class TFLiteBroadcastTest : public ::testing::TestWithParam<BroadcastCase> {};

// The operator runs in the interpreter and each element is compared with a value computed here
// from the same inputs. The reference does its own index arithmetic, so a mistake in how the
// importer lines up shapes of different rank shows as wrong elements.
TEST_P(TFLiteBroadcastTest, ComputesEveryPairOfTheCommonShape) {
  const BroadcastCase &c = GetParam();
  // True for the connectives too: whatever is not MINIMUM, MAXIMUM or POW yields a bool tensor.
  const bool compares = c.code != BO::BuiltinOperator_MINIMUM &&
                        c.code != BO::BuiltinOperator_MAXIMUM &&
                        c.code != BO::BuiltinOperator_POW;
  const TT inType = c.logical ? TT::TensorType_BOOL : TT::TensorType_FLOAT32;
  const TT outType = compares ? TT::TensorType_BOOL : TT::TensorType_FLOAT32;
  ModelBuilder b;
  int a = b.input("a", c.lhs, inType);
  int bb = b.input("b", c.rhs, inType);
  int y = b.tensor("y", c.out, outType);
  b.output(y);
  b.op(c.code, {a, bb}, {y});

  // Values with ties between the operands, positive for POW.
  std::vector<float> av(elements(c.lhs)), bv(elements(c.rhs));
  for (size_t i = 0; i < av.size(); ++i) {
    // The floats run through 0.25, 0.75, 1.25, 1.75 and 2.25, which are exact in binary. The
    // second operand takes values from the same grid in another order, 0.25, 1.75, 1.25, 0.75, so
    // equal pairs do occur and LESS can be told from LESS_EQUAL.
    av[i] = c.logical ? float(i % 2) : 0.5f * float(i % 5) + 0.25f;
  }
  for (size_t i = 0; i < bv.size(); ++i) {
    // For the connectives the first operand alternates 0, 1 while this one runs 0, 0, 1, 1.
    // Broadcasting crosses them, so the four combinations of false and true all appear.
    bv[i] = c.logical ? float((i / 2) % 2) : 0.5f * float((i * 3) % 4) + 0.25f;
  }

  ExecutionEngine EE("Interpreter");
  Function *F = EE.getModule().createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(b.finish(), "test.tflite", F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  PlaceholderBindings bindings;
  // Pairs the graph's input names with their values. The vectors are held by pointer, so nothing
  // is copied.
  for (auto in : {std::make_pair("a", &av), std::make_pair("b", &bv)}) {
    Tensor *T = bindings.allocate(loader.getInputPlaceholderMap().lookup(
        in.first));
    for (size_t i = 0; i < in.second->size(); ++i) {
      if (c.logical) {
        // A bool tensor needs a bool handle, and the value becomes true when it is not zero.
        T->getHandle<bool>().raw(i) = (*in.second)[i] != 0;
      } else {
        T->getHandle<float>().raw(i) = (*in.second)[i];
      }
    }
  }
  Placeholder *out = loader.getOutputPlaceholderMap().lookup("y");
  ASSERT_NE(out, nullptr);
  // The output has the shape that the file declares, with the operands broadcast to it and not the
  // other way round.
  ASSERT_EQ(out->getOutput().dims(),
            llvm::ArrayRef<dim_t>(std::vector<dim_t>(c.out.begin(),
                                                     c.out.end())));
  Tensor *result = bindings.allocate(out);
  EE.compile(CompilationMode::Infer);
  EE.run(bindings);

  // Every position of the result against the naive value, bit for bit
  // (one operation per element).
  std::vector<size_t> index(c.out.size(), 0);
  for (size_t flat = 0, e = elements(c.out); flat < e; ++flat) {
    size_t rest = flat;
    // Splits the flat position into indices, last dimension first. For [2, 3, 4] and 17: 17 % 4 =
    // 1 leaves 4, 4 % 3 = 1 leaves 1, and 1 % 2 = 1, so the index is (1, 1, 1). The decrement in
    // the condition lets the unsigned counter reach 0 without wrapping.
    for (size_t d = c.out.size(); d-- > 0;) {
      index[d] = rest % size_t(c.out[d]);
      rest /= size_t(c.out[d]);
    }
    float expected = naiveBinary(c.code, av[broadcastIndex(c.lhs, c.out, index)],
                                 bv[broadcastIndex(c.rhs, c.out, index)]);
    float got = compares ? float(result->getHandle<bool>().raw(flat))
                         : result->getHandle<float>().raw(flat);
    EXPECT_EQ(got, expected) << "element " << flat;
  }
}

// The cases put the smaller operand on either side and mix ranks, since aligning the shapes can go
// wrong for one side alone. [3, 1] against [2, 1, 4] needs both things at once: a leading
// dimension it lacks and a last dimension of 1 that repeats. The final true marks the rows whose
// operands are bool.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TFLiteBroadcastTest,
    ::testing::Values(
        BroadcastCase{"minimum of a row and a column",
                      BO::BuiltinOperator_MINIMUM, {4}, {3, 1}, {3, 4}},
        BroadcastCase{"maximum of a column and a row",
                      BO::BuiltinOperator_MAXIMUM, {3, 1}, {4}, {3, 4}},
        BroadcastCase{"maximum of rank 3 and rank 2",
                      BO::BuiltinOperator_MAXIMUM, {2, 1, 4}, {3, 1},
                      {2, 3, 4}},
        BroadcastCase{"power of equal ranks", BO::BuiltinOperator_POW, {2, 1},
                      {1, 3}, {2, 3}},
        BroadcastCase{"less of [1, 4] and [3, 1]", BO::BuiltinOperator_LESS,
                      {1, 4}, {3, 1}, {3, 4}},
        BroadcastCase{"less-equal of a row and a column",
                      BO::BuiltinOperator_LESS_EQUAL, {4}, {3, 1}, {3, 4}},
        BroadcastCase{"greater of a column and a row",
                      BO::BuiltinOperator_GREATER, {3, 1}, {1, 4}, {3, 4}},
        BroadcastCase{"greater-equal of rank 1 and rank 3",
                      BO::BuiltinOperator_GREATER_EQUAL, {4}, {2, 3, 1},
                      {2, 3, 4}},
        BroadcastCase{"equal of [2, 3] and [1, 3]", BO::BuiltinOperator_EQUAL,
                      {2, 3}, {1, 3}, {2, 3}},
        BroadcastCase{"not-equal of a column and a matrix",
                      BO::BuiltinOperator_NOT_EQUAL, {3, 1}, {3, 4}, {3, 4}},
        BroadcastCase{"and of a row and a column",
                      BO::BuiltinOperator_LOGICAL_AND, {4}, {3, 1}, {3, 4},
                      true},
        BroadcastCase{"or of equal ranks", BO::BuiltinOperator_LOGICAL_OR,
                      {1, 4}, {3, 1}, {3, 4}, true}));

TEST(TFLiteImporter, ShapeIsAConstantOfTheInputDimensions) {
  // The output type picks the kind of the constant, so both integer widths that the operator can
  // write are loaded.
  for (TT type : {TT::TensorType_INT32, TT::TensorType_INT64}) {
    ModelBuilder b;
    int x = b.input("x", {1, 224, 224, 3});
    int y = b.tensor("y", {4}, type);
    b.output(y);
    b.op(BO::BuiltinOperator_SHAPE, {x}, {y});
    Module M;
    Function *F = M.createFunction("main");
    ASSERT_EQ(loadMessage(b.finish(), F), "success");
    // Its output is a graph output, so the operator is named by its type.
    Constant *C = M.getConstantByName("SHAPE");
    ASSERT_NE(C, nullptr);
    std::vector<int64_t> values;
    for (size_t i = 0; i < 4; ++i) {
      // The handle has to match the kind of the payload. The two branches meet in int64, so one
      // comparison below serves both types.
      values.push_back(type == TT::TensorType_INT32
                           ? C->getPayload().getHandle<int32_t>().raw(i)
                           : C->getPayload().getHandle<int64_t>().raw(i));
    }
    // The dimensions are known when the model loads, so the answer is there as a constant without
    // a run.
    EXPECT_EQ(values, (std::vector<int64_t>{1, 224, 224, 3}));
  }
}

TEST(TFLiteImporter, FullyConnectedReadsRowsOfTheWeightsInputSize) {
  // [2, 3, 4] with weights [5, 4] is six rows of four, not two of twelve.
  ModelBuilder b;
  int x = b.input("x", {2, 3, 4});
  std::vector<float> w(20), xv(24);
  for (size_t i = 0; i < w.size(); ++i) {
    // Small whole numbers from -3 to 3. With a period of 7 against rows of 4, the rows of weights
    // differ, so a mix-up of rows or columns changes the result.
    w[i] = float(i % 7) - 3.0f;
  }
  for (size_t i = 0; i < xv.size(); ++i) {
    xv[i] = float(i) * 0.25f - 2.0f;
  }
  int wc = b.constant<float>("w", {5, 4}, w);
  int y = b.tensor("y", {6, 5});
  b.output(y);
  // The index -1 marks an operand that is left out, here the optional bias.
  b.op(BO::BuiltinOperator_FULLY_CONNECTED, {x, wc, -1}, {y})
      .builtin_options.Set(tflite::FullyConnectedOptionsT());
  RunResult r = run(b, {{"x", xv}}, "y");
  ASSERT_EQ(r.message, "success");
  // Checked before the loops, which index six rows of five values.
  ASSERT_EQ(r.values.size(), 30u);
  for (size_t row = 0; row < 6; ++row) {
    for (size_t o = 0; o < 5; ++o) {
      float expected = 0;
      for (size_t k = 0; k < 4; ++k) {
        // Row 2 of the input is elements 8 to 11, which runs straight on from the three rows of
        // the first block: the leading dimensions 2 and 3 fold into six rows.
        expected += xv[row * 4 + k] * w[o * 4 + k];
      }
      EXPECT_NEAR(r.values[row * 5 + o], expected, 1e-5) << row << "," << o;
    }
  }
}

TEST(TFLiteImporter, QuantizedMeanTakesTheOutputQuantization) {
  // The average pool that stands for MEAN over H and W rescales to the
  // output's parameters.
  ModelBuilder b;
  Quant inQ{{0.1f}, {0}, 0}, outQ{{0.05f}, {3}, 0};
  int x = b.input("x", {1, 2, 2, 3}, TT::TensorType_INT8, &inQ);
  int xf = b.input("xf", {1, 2, 2, 3});
  // Both tensors were made with input(), which lists them as graph inputs. Only xf stays one; x is
  // now written by the QUANTIZE, so the test can feed floats and still give MEAN an int8 operand.
  b.graph().inputs = {xf};
  b.op(BO::BuiltinOperator_QUANTIZE, {xf}, {x});
  // Axes 1 and 2 are height and width of the [1, 2, 2, 3] input, which leaves batch and channels
  // as [1, 3].
  int axes = b.constant<int32_t>("axes", {2}, {1, 2}, TT::TensorType_INT32);
  int m = b.tensor("m", {1, 3}, TT::TensorType_INT8, &outQ);
  b.op(BO::BuiltinOperator_MEAN, {x, axes}, {m})
      .builtin_options.Set(tflite::ReducerOptionsT());
  int y = b.tensor("y", {1, 3});
  // Brings the result back to float, so the graph's output does not depend on how run reads int8.
  b.op(BO::BuiltinOperator_DEQUANTIZE, {m}, {y});
  b.output(y);
  std::vector<float> xv = {0.1f, -0.3f, 1.2f, 0.5f, 0.2f,  -1.0f,
                           0.9f, 0.0f,  0.4f, -0.2f, 0.7f, 0.3f};
  RunResult r = run(b, {{"xf", xv}}, "y");
  ASSERT_EQ(r.message, "success");
  for (size_t c = 0; c < 3; ++c) {
    // Quantize at 0.1, average, requantize at 0.05 with offset 3.
    float sum = 0;
    for (size_t p = 0; p < 4; ++p) {
      // Channels are last, so channel c of pixel p is at p * 3 + c. Rounding to steps of 0.1
      // repeats what the QUANTIZE does to the input.
      sum += std::round(xv[p * 3 + c] / 0.1f) * 0.1f;
    }
    float expected = (std::round(sum / 4 / 0.05f + 3) - 3) * 0.05f;
    // One output step of tolerance is needed. Channel 0 averages 0.1, 0.5, 0.9 and -0.2 to 0.325,
    // which is 6.5 steps of 0.05 and so 9.5 with the offset. Whether such a tie becomes 9 or 10
    // depends on the last bit of the arithmetic.
    EXPECT_NEAR(r.values[c], expected, 0.05f + 1e-6f) << c;
  }
}

TEST(TFLiteImporter, QuantizedMeanOfAHugeShapeLoads) {
  // The axes moved first would give [4, 1761607682, 3], whose strides do not
  // fit 32 bits; the mean is then one reduction without the move.
  ModelBuilder b;
  Quant q{{0.1f}, {0}, 0};
  // As declared, the strides are 12, 3 and 1. With the axis of 4 moved to the front, the first
  // stride would be 1761607682 * 3 = 5284823046, more than 2^32. The model is loaded and not run,
  // so no tensor of this size has to be allocated.
  int x = b.input("x", {1761607682, 4, 3}, TT::TensorType_INT8, &q);
  int axes = b.constant<int32_t>("axes", {1}, {1}, TT::TensorType_INT32);
  int y = b.tensor("y", {1761607682, 3}, TT::TensorType_INT8, &q);
  b.output(y);
  b.op(BO::BuiltinOperator_MEAN, {x, axes}, {y})
      .builtin_options.Set(tflite::ReducerOptionsT());
  Module M;
  Function *F = M.createFunction("main");
  ASSERT_EQ(loadMessage(b.finish(), F), "success");
  // The mean has to arrive as a reduction node. An average pool, as for height and width above,
  // would need the moved axes.
  EXPECT_NE(findNode<BatchedReduceMeanNode>(F), nullptr);
}

TEST(TFLiteImporter, Float16DequantizeIsAConversion) {
  ModelBuilder b;
  int x = b.input("x", {3});
  // These three values are exact in half precision, so the comparison at the end can be exact too.
  std::vector<float16> halves = {float16(1.5f), float16(-2.0f),
                                 float16(0.25f)};
  int h = b.constant<float16>("h", {3}, halves, TT::TensorType_FLOAT16);
  int f = b.tensor("f", {3});
  // In a TFLite file DEQUANTIZE also turns float16 into float32. There is no scale or offset to
  // apply, so the importer has to make a plain conversion of it.
  b.op(BO::BuiltinOperator_DEQUANTIZE, {h}, {f});
  int y = b.tensor("y", {3});
  b.op(BO::BuiltinOperator_ADD, {x, f}, {y});
  b.output(y);
  {
    // A module of its own, to look at the graph before it is optimized or compiled. run below
    // loads the same builder a second time into its engine.
    Module M;
    Function *F = M.createFunction("main");
    ASSERT_EQ(loadMessage(b.finish(), F), "success");
    EXPECT_NE(findNode<ConvertToNode>(F), nullptr);
    EXPECT_EQ(findNode<DequantizeNode>(F), nullptr);
  }
  RunResult r = run(b, {{"x", {1.0f, 1.0f, 1.0f}}}, "y");
  ASSERT_EQ(r.message, "success");
  // 1 plus 1.5, -2 and 0.25.
  EXPECT_EQ(r.values, std::vector<float>({2.5f, -1.0f, 1.25f}));
}

TEST(TFLiteImporter, SoftmaxSelectedOperandIsZero) {
  ModelBuilder b;
  int x = b.input("x", {3, 4});
  int y = b.tensor("y", {3, 4});
  b.output(y);
  tflite::SoftmaxOptionsT opts;
  opts.beta = 1.0f;
  b.op(BO::BuiltinOperator_SOFTMAX, {x}, {y}).builtin_options.Set(opts);
  Module M;
  Function *F = M.createFunction("main");
  ASSERT_EQ(loadMessage(b.finish(), F), "success");
  // SOFTMAX nodes take a second operand besides the data, which the file does not have, so the
  // loader makes a constant for it under this name.
  Constant *selected = M.getConstantByName("selected");
  ASSERT_NE(selected, nullptr);
  auto H = selected->getHandle<int64_t>();
  for (size_t i = 0; i < 3; ++i) {
    // The contents must be set and not left as the allocation had them, or two loads of the same
    // model could differ.
    EXPECT_EQ(H.raw(i), 0);
  }
}

//===----------------------------------------------------------------------===//
// Operators that the importer refuses
//===----------------------------------------------------------------------===//

struct RefusedCase {
  const char *what;
  // Builds the whole model on an empty builder, unlike the bad-model cases, which edit one that
  // works.
  std::function<void(ModelBuilder &)> build;
  // A part of the error text in TFLiteRefusedTest, and the whole of it in
  // TFLiteOperandRefusalTest.
  const char *message;
};

// Names the case in GoogleTest's output, for both suites that use this type.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.what; }

class TFLiteRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A model that loads gives "success", which contains none of the expected texts, so these cases
// also fail when the importer accepts what it should refuse.
TEST_P(TFLiteRefusedTest, IsAnOperatorError) {
  ModelBuilder b;
  GetParam().build(b);
  std::string msg = loadMessage(b);
  EXPECT_TRUE(contains(msg, GetParam().message)) << msg;
}

/// A model whose one operator \p code reads a [1, 4, 4, 2] input and
/// constant operands, with \p opts set by \p setOpts.
void resize(ModelBuilder &b, BO code, bool alignCorners, bool halfPixel) {
  int x = b.input("x", {1, 2, 2, 1});
  int size = b.constant<int32_t>("size", {2}, {4, 4}, TT::TensorType_INT32);
  int y = b.tensor("y", {1, 4, 4, 1});
  b.output(y);
  tflite::OperatorT &o = b.op(code, {x, size}, {y});
  // The two operators keep the same two flags in different option tables, and the loader finds
  // nothing if the union holds the other one's table.
  if (code == BO::BuiltinOperator_RESIZE_BILINEAR) {
    tflite::ResizeBilinearOptionsT opts;
    opts.align_corners = alignCorners;
    opts.half_pixel_centers = halfPixel;
    o.builtin_options.Set(opts);
  } else {
    tflite::ResizeNearestNeighborOptionsT opts;
    opts.align_corners = alignCorners;
    opts.half_pixel_centers = halfPixel;
    o.builtin_options.Set(opts);
  }
}

/// The scales of a two-channel per-axis quantized convolution.
struct ConvScales {
  float input = 0.5f;
  std::vector<float> filter = {0.5f, 0.25f};
  // A bias scale is the input scale times the filter scale of the same channel: 0.5 * 0.5 = 0.25
  // and 0.5 * 0.25 = 0.125. With these defaults the model passes the bias check, so a case that
  // changes one scale is refused for that scale.
  std::vector<float> bias = {0.25f, 0.125f};
};

/// A per-axis quantized convolution whose filter is quantized along
/// \p filterDim.
void perAxisConv(ModelBuilder &b, bool depthwise, int32_t filterDim,
                 const ConvScales &scales = {}) {
  Quant inQ{{scales.input}, {0}, 0}, outQ{{0.25f}, {0}, 0};
  // Two scales need two zero points, and both are 0. The dimension is the caller's, since a wrong
  // one is what some cases test.
  Quant fQ{scales.filter, {0, 0}, filterDim};
  Quant bQ{scales.bias, {0, 0}, 0};
  // The depthwise form has one input channel and a multiplier of 2, the plain one has two input
  // channels. Both give two output channels, so the same scales and bias fit either.
  int x = b.input("x", {1, 2, 2, depthwise ? 1 : 2}, TT::TensorType_INT8,
                  &inQ);
  // TFLite lays out a convolution filter as [outputs, height, width, inputs] and a depthwise one
  // as [1, height, width, outputs]. The output channels, to which the per-axis scales belong, are
  // thus dimension 0 in one and dimension 3 in the other.
  std::vector<int32_t> fshape = depthwise ? std::vector<int32_t>{1, 1, 1, 2}
                                          : std::vector<int32_t>{2, 1, 1, 2};
  int w = b.constant<int8_t>("w", fshape,
                             std::vector<int8_t>(depthwise ? 2 : 4, 1),
                             TT::TensorType_INT8, &fQ);
  // One bias per output channel, quantized along its single dimension.
  int bias = b.constant<int32_t>("b", {2}, {0, 0}, TT::TensorType_INT32, &bQ);
  int y = b.tensor("y", {1, 2, 2, 2}, TT::TensorType_INT8, &outQ);
  b.output(y);
  if (depthwise) {
    tflite::DepthwiseConv2DOptionsT opts;
    opts.stride_w = opts.stride_h = 1;
    // Output channels are input channels times the multiplier, 1 * 2 here.
    opts.depth_multiplier = 2;
    b.op(BO::BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, bias}, {y}, 2)
        .builtin_options.Set(opts);
  } else {
    tflite::Conv2DOptionsT opts;
    opts.stride_w = opts.stride_h = 1;
    b.op(BO::BuiltinOperator_CONV_2D, {x, w, bias}, {y}, 3)
        .builtin_options.Set(opts);
  }
}

/// A quantized FULLY_CONNECTED whose weights, bias or output carry
/// per-axis parameters as \p perAxis says ("weights", "bias", "output").
void perAxisFullyConnected(ModelBuilder &b, const std::string &perAxis) {
  // Scales of 1 everywhere else: a per-axis tensor typed with the scale 1
  // passes the bias check and would load.
  Quant one{{1.0f}, {0}, 0};
  // Copies, so that the tensors not under test have per-tensor parameters with the scale 1. The
  // bias rule then holds as 1 * 1 = 1.
  Quant inQ = one, wQ = one, bQ = one, outQ = one;
  Quant twoScales{{0.25f, 0.5f}, {0, 0}, 0};
  int x = b.input("x", {1, 3}, TT::TensorType_INT8, &inQ);
  // perAxis picks the one tensor that gets two scales. An unknown word would leave all three per
  // tensor, and the model would load.
  int w = b.constant<int8_t>("w", {2, 3}, {1, 2, 3, 4, 5, 6},
                             TT::TensorType_INT8,
                             perAxis == "weights" ? &twoScales : &wQ);
  int bias = b.constant<int32_t>("b", {2}, {1, 2}, TT::TensorType_INT32,
                                 perAxis == "bias" ? &twoScales : &bQ);
  int y = b.tensor("y", {1, 2}, TT::TensorType_INT8,
                   perAxis == "output" ? &twoScales : &outQ);
  b.output(y);
  b.op(BO::BuiltinOperator_FULLY_CONNECTED, {x, w, bias}, {y})
      .builtin_options.Set(tflite::FullyConnectedOptionsT());
}

/// A convolution of which only one of filter and bias is quantized per
/// axis: \p mode "filter" (the bias per tensor), "hybrid" (the filter,
/// with float data and bias) or "bias" (the filter per tensor).
void perAxisOnOneSide(ModelBuilder &b, const std::string &mode) {
  Quant inQ{{0.5f}, {0}, 0}, outQ{{0.25f}, {0}, 0};
  Quant perAxis{{0.5f, 0.25f}, {0, 0}, 0};
  // Scales a per-axis tensor typed with the scale 1 would pass the bias
  // check with.
  Quant fTwo{{2.0f}, {0}, 0}, bHalf{{0.5f}, {0}, 0};
  // Each mode sets the other side so that the neutral scale 1 would look right. With the bias per
  // axis, input 0.5 times filter 2.0 is 1, which a bias typed with scale 1 would match. With the
  // filter per axis, 0.5 times the neutral 1 is 0.5, the scale of bHalf. The bias check alone
  // would therefore let both through.
  Quant &fQ = mode == "bias" ? fTwo : perAxis;
  Quant &bQ = mode == "bias" ? perAxis : bHalf;
  // In the hybrid form only the filter is int8: data, bias and output are float, and the bias has
  // no quantization at all.
  const bool floats = mode == "hybrid";
  int x = floats ? b.input("x", {1, 2, 2, 2})
                 : b.input("x", {1, 2, 2, 2}, TT::TensorType_INT8, &inQ);
  int w = b.constant<int8_t>("w", {2, 1, 1, 2}, {1, 2, 3, 4},
                             TT::TensorType_INT8, &fQ);
  int bi = floats ? b.constant<float>("b", {2}, {0.5f, 1.5f},
                                      TT::TensorType_FLOAT32)
                  : b.constant<int32_t>("b", {2}, {0, 0},
                                        TT::TensorType_INT32, &bQ);
  int y = floats ? b.tensor("y", {1, 2, 2, 2})
                 : b.tensor("y", {1, 2, 2, 2}, TT::TensorType_INT8, &outQ);
  b.output(y);
  tflite::Conv2DOptionsT opts;
  opts.stride_w = opts.stride_h = 1;
  b.op(BO::BuiltinOperator_CONV_2D, {x, w, bi}, {y}, 3)
      .builtin_options.Set(opts);
}

// Messages of operators begin with the operator's position and builtin code. The position is 0
// because these models have one operator; the codes are 3 for CONV_2D, 4 for DEPTHWISE_CONV_2D and
// 9 for FULLY_CONNECTED. Where a case gives them, it also checks that the refusal is tied to the
// right operator.
INSTANTIATE_TEST_SUITE_P(
    Operators, TFLiteRefusedTest,
    ::testing::Values(
        // Only a convolution reads per-axis parameters; anywhere else the
        // tensor would compute with the neutral scale 1.
        RefusedCase{"fully connected weights quantized per axis",
                    [](ModelBuilder &b) { perAxisFullyConnected(b, "weights"); },
                    "(Index 0, Code 9): Input 1 (tensor 'w') is quantized "
                    "per axis, which only the filter and bias of a "
                    "convolution can be!"},
        RefusedCase{"fully connected bias quantized per axis",
                    [](ModelBuilder &b) { perAxisFullyConnected(b, "bias"); },
                    "(Index 0, Code 9): Input 2 (tensor 'b') is quantized "
                    "per axis, which only the filter and bias of a "
                    "convolution can be!"},
        RefusedCase{"fully connected output quantized per axis",
                    [](ModelBuilder &b) { perAxisFullyConnected(b, "output"); },
                    "(Index 0, Code 9): Output 0 (tensor 'y') is quantized "
                    "per axis, which only the filter and bias of a "
                    "convolution can be!"},
        RefusedCase{"convolution filter per axis with a bias per tensor",
                    [](ModelBuilder &b) { perAxisOnOneSide(b, "filter"); },
                    "(Index 0, Code 3): A filter quantized per axis needs a "
                    "bias quantized per axis!"},
        RefusedCase{"hybrid convolution with a filter per axis",
                    [](ModelBuilder &b) { perAxisOnOneSide(b, "hybrid"); },
                    "(Index 0, Code 3): A filter quantized per axis needs a "
                    "bias quantized per axis!"},
        RefusedCase{"convolution bias per axis with a filter per tensor",
                    [](ModelBuilder &b) { perAxisOnOneSide(b, "bias"); },
                    "(Index 0, Code 3): A bias quantized per axis needs a "
                    "filter quantized per axis!"},
        RefusedCase{"bilinear resize with aligned corners",
                    [](ModelBuilder &b) {
                      // The flags are align_corners and then half_pixel_centers. One of them is
                      // set at a time, so the message has to name that one.
                      resize(b, BO::BuiltinOperator_RESIZE_BILINEAR, true,
                             false);
                    },
                    "(Index 0, Code 23): Option 'align_corners' is not "
                    "supported!"},
        RefusedCase{"bilinear resize with half-pixel centres",
                    [](ModelBuilder &b) {
                      resize(b, BO::BuiltinOperator_RESIZE_BILINEAR, false,
                             true);
                    },
                    "Option 'half_pixel_centers' is not supported!"},
        RefusedCase{"nearest resize with aligned corners",
                    [](ModelBuilder &b) {
                      resize(b, BO::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR,
                             true, false);
                    },
                    "(Index 0, Code 97): Option 'align_corners' is not "
                    "supported!"},
        RefusedCase{"gather with batch dimensions",
                    [](ModelBuilder &b) {
                      // The rest of the model is consistent: with one batch dimension each row of
                      // i picks from the same row of x, which gives the declared [2, 1]. The
                      // option is thus the one thing to refuse.
                      int x = b.input("x", {2, 3});
                      int i = b.constant<int32_t>("i", {2, 1}, {0, 2},
                                                  TT::TensorType_INT32);
                      int y = b.tensor("y", {2, 1});
                      b.output(y);
                      tflite::GatherOptionsT opts;
                      opts.axis = 1;
                      opts.batch_dims = 1;
                      b.op(BO::BuiltinOperator_GATHER, {x, i}, {y})
                          .builtin_options.Set(opts);
                    },
                    "Option 'batch_dims' = 1 is not supported!"},
        RefusedCase{"convolution filter quantized along dimension 3",
                    [](ModelBuilder &b) { perAxisConv(b, false, 3); },
                    "(Index 0, Code 3): Filter quantized along dimension 3 "
                    "is not supported! Expected dimension 0."},
        RefusedCase{"depthwise filter quantized along dimension 0",
                    [](ModelBuilder &b) { perAxisConv(b, true, 0); },
                    "(Index 0, Code 4): Filter quantized along dimension 0 "
                    "is not supported! Expected dimension 3."},
        RefusedCase{"transpose that repeats a dimension",
                    [](ModelBuilder &b) {
                      // The declared output [2, 2] is what dimension 0 taken twice would give, so
                      // comparing shapes would not reveal the fault. The permutation itself has to
                      // be checked.
                      int x = b.input("x", {2, 3});
                      int p = b.constant<int32_t>("p", {2}, {0, 0},
                                                  TT::TensorType_INT32);
                      int y = b.tensor("y", {2, 2});
                      b.output(y);
                      b.op(BO::BuiltinOperator_TRANSPOSE, {x, p}, {y});
                    },
                    "Permutation should name every input dimension once!"},
        RefusedCase{"transpose to strides past 32 bits",
                    [](ModelBuilder &b) {
                      // The input's strides are small, 4, 1 and 1. Reversed, the shape is [1, 4,
                      // 2147483647], whose first stride is 4 * 2147483647 = 8589934588, past 32
                      // bits. The shape is therefore checked before a node is made with it.
                      int x = b.input("x", {2147483647, 4, 1});
                      int p = b.constant<int32_t>("p", {3}, {2, 1, 0},
                                                  TT::TensorType_INT32);
                      int y = b.tensor("y", {1, 4, 2147483647});
                      b.output(y);
                      b.op(BO::BuiltinOperator_TRANSPOSE, {x, p}, {y});
                    },
                    "Transposed shape is not a valid shape!"},
        RefusedCase{"strided slice past the input",
                    [](ModelBuilder &b) {
                      // The slice 1 to 9 at stride 1 has the eight elements that the output
                      // declares, but the input has four. s serves as both begin and strides.
                      int x = b.input("x", {4});
                      int s = b.constant<int32_t>("s", {1}, {1},
                                                  TT::TensorType_INT32);
                      int e = b.constant<int32_t>("e", {1}, {9},
                                                  TT::TensorType_INT32);
                      int y = b.tensor("y", {8});
                      b.output(y);
                      b.op(BO::BuiltinOperator_STRIDED_SLICE, {x, s, e, s},
                           {y})
                          .builtin_options.Set(tflite::StridedSliceOptionsT());
                    },
                    "Begin/end values out of the input's range!"},
        RefusedCase{"reshape to seven dimensions",
                    [](ModelBuilder &b) {
                      // The new shape comes from the options alone. Its -1 stands for the size
                      // that is left over, but seven entries are too many before that size is
                      // worked out.
                      int x = b.input("x", {2});
                      int y = b.tensor("y", {});
                      b.output(y);
                      tflite::ReshapeOptionsT opts;
                      opts.new_shape = {1, 1, 1, 1, 1, 1, -1};
                      b.op(BO::BuiltinOperator_RESHAPE, {x}, {y})
                          .builtin_options.Set(opts);
                    },
                    "New shape has more than 6 dimensions!"},
        // The loader builds a node the graph cannot hold; the refusal names
        // the operator and the rule, not only the whole function.
        RefusedCase{"select of operands of other shapes",
                    [](ModelBuilder &b) {
                      // The two value operands have six elements each and differ in shape, so a
                      // comparison of element counts would pass them.
                      int c = b.input("c", {2, 3}, TT::TensorType_BOOL);
                      int l = b.input("l", {2, 3});
                      int r = b.input("r", {3, 2});
                      int y = b.tensor("y", {2, 3});
                      b.output(y);
                      b.op(BO::BuiltinOperator_SELECT, {c, l, r}, {y});
                    },
                    "TensorFlowLite: Operator 'SELECT' (Index 0, Code 64): "
                    "The operator makes a node that fails verification: "
                    "node 'SELECT' (Select) of function 'main': Mismatching "
                    "dimensions (expected LHS Equal RHS; LHS: {2, 3}, RHS: "
                    "{3, 2})"},
        // The output, without a shape of its own, takes the input's, which
        // its wider kind cannot hold.
        RefusedCase{"log-softmax to a kind too wide for the input's shape",
                    [](ModelBuilder &b) {
                      // The input has about 3.4 * 10^18 one-byte elements, which still fits 64
                      // bits. At eight bytes for an int64 the same shape needs about 2.7 * 10^19
                      // bytes, more than 2^64.
                      Quant q{{0.5f}, {0}, 0};
                      int x = b.input("x", {2002745347, 1701601635},
                                      TT::TensorType_INT8, &q);
                      int y = b.tensor("y", {}, TT::TensorType_INT64);
                      b.output(y);
                      b.op(BO::BuiltinOperator_LOG_SOFTMAX, {x}, {y});
                    },
                    "(Index 0, Code 50): Output shape is not a valid shape!"},
        RefusedCase{"pool with a zero stride",
                    [](ModelBuilder &b) {
                      // The strides are not set, so they keep the schema's default of 0. The
                      // output size is found by dividing by the stride, hence the check in front.
                      int x = b.input("x", {1, 4, 4, 1});
                      int y = b.tensor("y", {1, 2, 2, 1});
                      b.output(y);
                      tflite::Pool2DOptionsT opts;
                      opts.filter_width = opts.filter_height = 2;
                      b.op(BO::BuiltinOperator_MAX_POOL_2D, {x}, {y})
                          .builtin_options.Set(opts);
                    },
                    "Strides should be positive!"},
        RefusedCase{"space-to-batch padded past 32-bit strides",
                    [](ModelBuilder &b) {
                      // The pads are a row of before and after for height and then for width.
                      // Height becomes 4 + 2^30 = 1073741828, and with a width of 4 the first
                      // stride is 4294967312, 16 more than 2^32.
                      int x = b.input("x", {1, 4, 4, 1});
                      int block = b.constant<int32_t>(
                          "block", {2}, {2, 2}, TT::TensorType_INT32);
                      int pads = b.constant<int32_t>(
                          "pads", {2, 2}, {1 << 30, 0, 0, 0},
                          TT::TensorType_INT32);
                      int y = b.tensor("y", {4, 1, 2, 1});
                      b.output(y);
                      b.op(BO::BuiltinOperator_SPACE_TO_BATCH_ND,
                           {x, block, pads}, {y});
                    },
                    "Padded shape is not a valid shape!"},
        RefusedCase{"split that does not divide the axis",
                    [](ModelBuilder &b) {
                      // The axis is the first operand of SPLIT, in front of the data. -1 counts
                      // from the end and means the dimension of 5, which two parts do not divide.
                      int x = b.input("x", {2, 5});
                      int axis = b.constant<int32_t>("axis", {}, {-1},
                                                     TT::TensorType_INT32);
                      int y0 = b.tensor("y0", {2, 2});
                      int y1 = b.tensor("y1", {2, 2});
                      b.output(y0);
                      b.output(y1);
                      tflite::SplitOptionsT opts;
                      opts.num_splits = 2;
                      b.op(BO::BuiltinOperator_SPLIT, {axis, x}, {y0, y1})
                          .builtin_options.Set(opts);
                    },
                    "Input dimension should be divisible by 'num_splits' "
                    "along axis!"},
        RefusedCase{"pack whose count is not its inputs'",
                    [](ModelBuilder &b) {
                      // The declared output agrees with the three operands, so the attribute is
                      // what is out of step.
                      int x = b.input("x", {2, 3});
                      int y = b.tensor("y", {3, 2, 3});
                      b.output(y);
                      tflite::PackOptionsT opts;
                      opts.values_count = 2;
                      b.op(BO::BuiltinOperator_PACK, {x, x, x}, {y})
                          .builtin_options.Set(opts);
                    },
                    "Attribute 'values_count' does not match the number of "
                    "operator inputs!"},
        RefusedCase{"unpack whose count is not the axis size",
                    [](ModelBuilder &b) {
                      // The axis is left at its default of 0, where the input has three entries.
                      // num agrees with the number of outputs, so comparing it with them would not
                      // be enough.
                      int x = b.input("x", {3, 4});
                      int y0 = b.tensor("y0", {4});
                      int y1 = b.tensor("y1", {4});
                      b.output(y0);
                      b.output(y1);
                      tflite::UnpackOptionsT opts;
                      opts.num = 2;
                      b.op(BO::BuiltinOperator_UNPACK, {x}, {y0, y1})
                          .builtin_options.Set(opts);
                    },
                    "Attribute 'num' should be equal to input size along "
                    "axis!"},
        RefusedCase{"tile with one multiple too many",
                    [](ModelBuilder &b) {
                      // There must be one multiple for each input dimension, and three do not fit
                      // a rank of 2.
                      int x = b.input("x", {2, 3});
                      int m = b.constant<int32_t>("m", {3}, {1, 2, 3},
                                                  TT::TensorType_INT32);
                      int y = b.tensor("y", {2, 6});
                      b.output(y);
                      b.op(BO::BuiltinOperator_TILE, {x, m}, {y});
                    },
                    "Input operand 'multiples' length should match the "
                    "number of input dimensions!"},
        RefusedCase{"tile by a multiple of zero",
                    [](ModelBuilder &b) {
                      // The zero stands last, behind two positive multiples, and would give an
                      // output without elements. With a size this large in front, the products
                      // must not be relied on to reveal it.
                      int x = b.input("x", {1946157059, 1, 2});
                      int m = b.constant<int32_t>("m", {3}, {1, 2147483647, 0},
                                                  TT::TensorType_INT32);
                      int y = b.tensor("y", {});
                      b.output(y);
                      b.op(BO::BuiltinOperator_TILE, {x, m}, {y});
                    },
                    "(Index 0, Code 69): Invalid 'multiples' value!"},
        RefusedCase{"shape into a float tensor",
                    [](ModelBuilder &b) {
                      // The output is float by default. Dimensions are integers, so there is no
                      // float form of the constant.
                      int x = b.input("x", {2, 3});
                      int y = b.tensor("y", {2});
                      b.output(y);
                      b.op(BO::BuiltinOperator_SHAPE, {x}, {y});
                    },
                    "Output should be INT32 or INT64!"},
        RefusedCase{"mean over an axis past the rank",
                    [](ModelBuilder &b) {
                      // Axes are counted from 0, so a rank of 4 ends at 3. Negative ones count
                      // from the end down to -4, and the message gives both ends.
                      int x = b.input("x", {2, 3, 4, 5});
                      int axes = b.constant<int32_t>("axes", {1}, {4},
                                                     TT::TensorType_INT32);
                      int y = b.tensor("y", {2, 3, 4});
                      b.output(y);
                      b.op(BO::BuiltinOperator_MEAN, {x, axes}, {y});
                    },
                    "Axis value 4 is invalid! Should be in the range [-4, "
                    "3]!"},
        RefusedCase{"softmax over a billion rows",
                    [](ModelBuilder &b) {
                      // The loader makes a 'selected' operand that is indexed by row with int64
                      // entries. For 2^30 rows that would be 8 GiB allocated during the load, so
                      // the number of rows is limited first.
                      int x = b.input("x", {1 << 30, 2});
                      int y = b.tensor("y", {1 << 30, 2});
                      b.output(y);
                      tflite::SoftmaxOptionsT opts;
                      opts.beta = 1.0f;
                      b.op(BO::BuiltinOperator_SOFTMAX, {x}, {y})
                          .builtin_options.Set(opts);
                    },
                    "(Index 0, Code 25): Input has too many rows!"},
        RefusedCase{"pool window of a hundred thousand squared",
                    [](ModelBuilder &b) {
                      // 100000 * 100000 is 10^10 elements against a limit of 2^20. The declared
                      // output is right, ceil(5 / 2) = 3, so the check of the output size does not
                      // get there first.
                      int x = b.input("x", {1, 5, 5, 1});
                      int y = b.tensor("y", {1, 3, 3, 1});
                      b.output(y);
                      tflite::Pool2DOptionsT opts;
                      opts.filter_width = opts.filter_height = 100000;
                      opts.stride_w = opts.stride_h = 2;
                      b.op(BO::BuiltinOperator_MAX_POOL_2D, {x}, {y})
                          .builtin_options.Set(opts);
                    },
                    "Filter of 100000 x 100000 is larger than supported (at "
                    "most 1048576 elements)!"},
        RefusedCase{"pool padded to strides past 32 bits",
                    [](ModelBuilder &b) {
                      // To give 4098 rows at stride 1 with a window of 2, the 4 input rows would
                      // have to be padded by 4097 + 2 - 4 = 4095. With over four million channels,
                      // the padded shape has strides that do not fit 32 bits.
                      int x = b.input("x", {1, 4, 3, 4194306});
                      int y = b.tensor("y", {1, 4098, 3, 1});
                      b.output(y);
                      tflite::Pool2DOptionsT opts;
                      opts.filter_width = opts.filter_height = 2;
                      opts.stride_w = opts.stride_h = 1;
                      b.op(BO::BuiltinOperator_AVERAGE_POOL_2D, {x}, {y})
                          .builtin_options.Set(opts);
                    },
                    // Refused before the pads are made: SAME padding keeps
                    // ceil(4 / 1) rows.
                    "(Index 0, Code 1): Output size 4098 of dimension 1 is "
                    "not the 4 that SAME padding gives!"},
        RefusedCase{"pool whose declared output SAME padding cannot give",
                    [](ModelBuilder &b) {
                      // The pads would be 22529 rows of a 5-row input: a
                      // load of windows of padding alone.
                      int x = b.input("x", {1, 5, 5, 2});
                      // Stride 2 and a window of 11267 would need (16899 - 1) * 2 + 11267 = 45063
                      // rows. Taking off the 5 there are and halving the rest leaves 22529 on
                      // either side. SAME padding gives ceil(5 / 2) = 3 rows.
                      int y = b.tensor("y", {1, 16899, 3, 2});
                      b.output(y);
                      tflite::Pool2DOptionsT opts;
                      opts.filter_height = 11267;
                      opts.filter_width = 3;
                      opts.stride_w = opts.stride_h = 2;
                      b.op(BO::BuiltinOperator_AVERAGE_POOL_2D, {x}, {y})
                          .builtin_options.Set(opts);
                    },
                    "(Index 0, Code 1): Output size 16899 of dimension 1 is "
                    "not the 3 that SAME padding gives!"},
        RefusedCase{"convolution whose declared output SAME padding cannot "
                    "give",
                    [](ModelBuilder &b) {
                      // The height of 5 is right and the width is not, so the message has to name
                      // dimension 2. The index -1 again leaves out the bias.
                      int x = b.input("x", {1, 5, 5, 2});
                      int w = b.constant<float>("w", {1, 3, 3, 2},
                                                std::vector<float>(18, 1.0f));
                      int y = b.tensor("y", {1, 5, 3000, 1});
                      b.output(y);
                      tflite::Conv2DOptionsT opts;
                      opts.stride_w = opts.stride_h = 1;
                      b.op(BO::BuiltinOperator_CONV_2D, {x, w, -1}, {y})
                          .builtin_options.Set(opts);
                    },
                    "(Index 0, Code 3): Output size 3000 of dimension 2 is "
                    "not the 5 that SAME padding gives!"},
        RefusedCase{"shape whose declared output is [2^30, 2^30]",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {1, 2, 2, 3});
                      // The output is a constant that the load itself allocates, so a declared
                      // shape must be refused before storage is made for it. This one has 2^60
                      // elements.
                      int y = b.tensor("y", {1 << 30, 1 << 30},
                                       TT::TensorType_INT32);
                      b.output(y);
                      b.op(BO::BuiltinOperator_SHAPE, {x}, {y});
                    },
                    "(Index 0, Code 77): Output should be 1D!"},
        RefusedCase{"shape whose declared output is [300000000, 2]",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {1, 2, 2, 3});
                      // Small enough for a 32-bit element count, 600 million, so a check that
                      // looks for overflow alone would let it through and allocate 2.4 GB.
                      int y = b.tensor("y", {300000000, 2},
                                       TT::TensorType_INT32);
                      b.output(y);
                      b.op(BO::BuiltinOperator_SHAPE, {x}, {y});
                    },
                    "(Index 0, Code 77): Output should be 1D!"},
        RefusedCase{"shape whose declared output has 2^30 entries",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {1, 2, 2, 3});
                      // One-dimensional, so it passes the check of the two cases above. The length
                      // is then compared with the input's rank of 4, again before 8 GiB are
                      // allocated.
                      int y = b.tensor("y", {1 << 30}, TT::TensorType_INT64);
                      b.output(y);
                      b.op(BO::BuiltinOperator_SHAPE, {x}, {y});
                    },
                    "(Index 0, Code 77): Output length should match input "
                    "rank!"},
        RefusedCase{"spectrogram whose stride is stored as NaN",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {64, 1});
                      int y = b.tensor("y", {});
                      b.output(y);
                      b.custom("AudioSpectrogram", {x}, {y},
                               [](flexbuffers::Builder &fbb) {
                                 fbb.Int("window_size", 16);
                                 // Flexbuffers store the type beside the value, so a file can give
                                 // a floating-point stride where a whole number is meant. NaN has
                                 // no integer value, and it must end as the ordinary refusal of a
                                 // stride that is not positive.
                                 fbb.Double("stride", std::nan(""));
                               });
                    },
                    "Stride should be positive!"},
        RefusedCase{"spectrogram with a zero stride",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {64, 1});
                      int y = b.tensor("y", {});
                      b.output(y);
                      b.custom("AudioSpectrogram", {x}, {y},
                               [](flexbuffers::Builder &fbb) {
                                 // The stride is left out of the map and then counts as zero. The
                                 // number of windows is found by dividing by it, so it has to be
                                 // refused first.
                                 fbb.Int("window_size", 16);
                               });
                    },
                    "Stride should be positive!"},
        RefusedCase{"MFCC with a negative filter bank",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {3, 9});
                      int y = b.tensor("y", {});
                      b.output(y);
                      b.custom("Mfcc", {x}, {y},
                               [](flexbuffers::Builder &fbb) {
                                 // The count is signed in the file. Taken as unsigned, -4 would
                                 // turn into a count of billions, so the range is checked on the
                                 // signed value.
                                 fbb.Int("filterbank_channel_count", -4);
                                 fbb.Int("dct_coefficient_count", 2);
                               });
                    },
                    "Filter bank and coefficient counts should be between 0 "
                    "and 1048576!"}));

//===----------------------------------------------------------------------===//
// Refusals of operands, axes and paddings, compared whole
//===----------------------------------------------------------------------===//

class TFLiteOperandRefusalTest : public ::testing::TestWithParam<RefusedCase> {
};

// Equality instead of a part, so the operator's name, its position and its code are checked along
// with the rule. A change of wording in the importer has to be repeated here in full.
TEST_P(TFLiteOperandRefusalTest, IsTheWholeMessage) {
  ModelBuilder b;
  GetParam().build(b);
  EXPECT_EQ(loadMessage(b), GetParam().message);
}

/// A MEAN of a [2, 3] input over the axes operand \p axes.
void meanOver(ModelBuilder &b, int x, int axes) {
  // Reducing dimension 1 of [2, 3] leaves [2]. The refused cases fail on the axes before this
  // shape matters, and the Int64AxesAreTakenWhole test loads with it.
  int y = b.tensor("y", {2});
  b.output(y);
  b.op(BO::BuiltinOperator_MEAN, {x, axes}, {y})
      .builtin_options.Set(tflite::ReducerOptionsT());
}

/// An ARG_MAX of a [2, 3] input along the axis operand \p axis.
void argMaxAlong(ModelBuilder &b, int x, int axis) {
  int y = b.tensor("y", {2}, TT::TensorType_INT32);
  b.output(y);
  tflite::ArgMaxOptionsT opts;
  // The option and the output tensor name the same type, so the axis remains the one thing in
  // question.
  opts.output_type = TT::TensorType_INT32;
  b.op(BO::BuiltinOperator_ARG_MAX, {x, axis}, {y})
      .builtin_options.Set(opts);
}

/// A PAD of a [1, 2, 2, 1] input by the paddings operand \p paddings.
void padBy(ModelBuilder &b, int x, int paddings) {
  // The paddings meant here add one row and one column on each side, which takes 2 to 4 in height
  // and width.
  int y = b.tensor("y", {1, 4, 4, 1});
  b.output(y);
  b.op(BO::BuiltinOperator_PAD, {x, paddings}, {y});
}

// The operands come in several wrong forms: without elements, of the wrong length, rank or type,
// or known only when the model runs. The loaders build their nodes from the values of these
// operands, so such an operand has to be a constant, and its type and shape are checked before it
// is read.
INSTANTIATE_TEST_SUITE_P(
    Operands, TFLiteOperandRefusalTest,
    ::testing::Values(
        RefusedCase{"an operator without inputs",
                    [](ModelBuilder &b) {
                      // Checked in general and not by RELU's own loader, so the message has no
                      // position or code.
                      int y = b.tensor("y", {2, 3});
                      b.output(y);
                      b.op(BO::BuiltinOperator_RELU, {}, {y});
                    },
                    "TensorFlowLite: Operator 'RELU' has no inputs!"},
        RefusedCase{"an input position past the operator's inputs",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {2, 3});
                      int y = b.tensor("y", {2, 3});
                      b.output(y);
                      // Unlike the ADD among the bad models, this one has its options table, so
                      // the missing operand is its one fault. The message is the same.
                      b.op(BO::BuiltinOperator_ADD, {x}, {y})
                          .builtin_options.Set(tflite::AddOptionsT());
                    },
                    "TensorFlowLite: Operator 'ADD' input index 1 is out of "
                    "range! Operator has 1 inputs!"},
        RefusedCase{"an operator without outputs",
                    [](ModelBuilder &b) {
                      // x is the graph's output, so the graph is complete although the operator
                      // writes nothing.
                      int x = b.input("x", {2, 3});
                      b.output(x);
                      b.op(BO::BuiltinOperator_RELU, {x}, {});
                    },
                    "TensorFlowLite: Operator 'RELU' has no outputs!"},
        RefusedCase{"more outputs than the operator makes",
                    [](ModelBuilder &b) {
                      // RELU makes one result. Tensor z would be left without a node, and a later
                      // reader of it would find nothing.
                      int x = b.input("x", {2, 3});
                      int y = b.tensor("y", {2, 3});
                      int z = b.tensor("z", {2, 3});
                      b.output(y);
                      b.op(BO::BuiltinOperator_RELU, {x}, {y, z});
                    },
                    "TensorFlowLite: Operator 'RELU' has 2 outputs but 1 are "
                    "set!"},
        // A constant of no elements is stored without data: the axes are
        // there, and empty.
        RefusedCase{"mean over axes of no elements",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {2, 3});
                      meanOver(b, x,
                               b.tensor("axes", {0}, TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'MEAN' (Index 0, Code 40): "
                    "Axis should have at least 1 element!"},
        RefusedCase{"mean over axes that a graph input gives",
                    [](ModelBuilder &b) {
                      // A graph input has a type and a shape when the model loads but no values
                      // yet.
                      int x = b.input("x", {2, 3});
                      meanOver(b, x,
                               b.input("axes", {1}, TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'MEAN' (Index 0, Code 40): "
                    "Non constant axis not supported!"},
        RefusedCase{"mean over float axes",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {2, 3});
                      // The value 1.0 would be a good axis as a number, but the bytes of a float
                      // must not be read as an integer.
                      meanOver(b, x, b.constant<float>("axes", {1}, {1.0f}));
                    },
                    "TensorFlowLite: Operator 'MEAN' (Index 0, Code 40): "
                    "Axis should have INT32 or INT64 type!"},
        RefusedCase{"arg max along an axis of no elements",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {2, 3});
                      argMaxAlong(b, x,
                                  b.tensor("axis", {0}, TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'ARG_MAX' (Index 0, Code 56): "
                    "Axis should have 1 element!"},
        RefusedCase{"arg max along two axes",
                    [](ModelBuilder &b) {
                      // Both values are valid axes of the input. ARG_MAX takes one, and must not
                      // quietly use the first.
                      int x = b.input("x", {2, 3});
                      argMaxAlong(b, x,
                                  b.constant<int32_t>("axis", {2}, {0, 1},
                                                      TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'ARG_MAX' (Index 0, Code 56): "
                    "Axis should have 1 element!"},
        RefusedCase{"arg max along an axis that a graph input gives",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {2, 3});
                      argMaxAlong(b, x,
                                  b.input("axis", {1}, TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'ARG_MAX' (Index 0, Code 56): "
                    "Non constant axis not supported!"},
        RefusedCase{"split along an axis of no elements",
                    [](ModelBuilder &b) {
                      // In SPLIT the axis is operand 0. Its element count is checked before the
                      // value at position 0 is read.
                      int axis = b.tensor("axis", {0}, TT::TensorType_INT32);
                      int x = b.input("x", {2, 4});
                      int y0 = b.tensor("y0", {2, 2});
                      int y1 = b.tensor("y1", {2, 2});
                      b.output(y0);
                      b.output(y1);
                      tflite::SplitOptionsT opts;
                      opts.num_splits = 2;
                      b.op(BO::BuiltinOperator_SPLIT, {axis, x}, {y0, y1})
                          .builtin_options.Set(opts);
                    },
                    "TensorFlowLite: Operator 'SPLIT' (Index 0, Code 49): "
                    "Axis should have 1 element!"},
        RefusedCase{"paddings of one dimension",
                    [](ModelBuilder &b) {
                      // The same eight numbers as a good [4, 2] operand, in a single dimension:
                      // the rank is what is wrong.
                      int x = b.input("x", {1, 2, 2, 1});
                      padBy(b, x,
                            b.constant<int32_t>("p", {8}, {0, 0, 1, 1, 1, 1,
                                                           0, 0},
                                                TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'PAD' (Index 0, Code 34): "
                    "Paddings should be 2D!"},
        RefusedCase{"paddings of three rows for a rank-4 input",
                    [](ModelBuilder &b) {
                      // Three rows of before and after leave the last dimension of the input
                      // without paddings.
                      int x = b.input("x", {1, 2, 2, 1});
                      padBy(b, x,
                            b.constant<int32_t>("p", {3, 2}, {0, 0, 1, 1, 1, 1},
                                                TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'PAD' (Index 0, Code 34): "
                    "Paddings 1st dimension should match the input rank!"},
        RefusedCase{"paddings of three columns",
                    [](ModelBuilder &b) {
                      // Twelve zeros would pad nothing, but the second dimension has to be the
                      // pair of before and after.
                      int x = b.input("x", {1, 2, 2, 1});
                      padBy(b, x,
                            b.constant<int32_t>("p", {4, 3},
                                                std::vector<int32_t>(12, 0),
                                                TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'PAD' (Index 0, Code 34): "
                    "Paddings 2nd dimensions should be 2!"},
        RefusedCase{"paddings that a graph input gives",
                    [](ModelBuilder &b) {
                      int x = b.input("x", {1, 2, 2, 1});
                      padBy(b, x, b.input("p", {4, 2}, TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'PAD' (Index 0, Code 34): "
                    "Non constant 'paddings' not supported!"},
        RefusedCase{"paddings of int64",
                    [](ModelBuilder &b) {
                      // The values themselves would do. PAD takes INT32 alone, while the axes of
                      // MEAN may also be INT64.
                      int x = b.input("x", {1, 2, 2, 1});
                      padBy(b, x,
                            b.constant<int64_t>("p", {4, 2},
                                                {0, 0, 1, 1, 1, 1, 0, 0},
                                                TT::TensorType_INT64));
                    },
                    "TensorFlowLite: Operator 'PAD' (Index 0, Code 34): "
                    "Paddings should have INT32 type!"},
        RefusedCase{"a negative padding",
                    [](ModelBuilder &b) {
                      // The negative value sits in the third row, after pads that are in order, so
                      // looking at the first rows would not find it.
                      int x = b.input("x", {1, 2, 2, 1});
                      padBy(b, x,
                            b.constant<int32_t>("p", {4, 2},
                                                {0, 0, 1, 1, 1, -1, 0, 0},
                                                TT::TensorType_INT32));
                    },
                    "TensorFlowLite: Operator 'PAD' (Index 0, Code 34): "
                    "Invalid negative padding value!"}));

//===----------------------------------------------------------------------===//
// 64-bit axes are read whole
//===----------------------------------------------------------------------===//

int int64Constant(ModelBuilder &b, const char *name,
                  const std::vector<int64_t> &values) {
  // One dimension, as long as the list of values.
  return b.constant<int64_t>(name, {int32_t(values.size())}, values,
                             TT::TensorType_INT64);
}

TEST(TFLiteImporter, Int64AxesAreTakenWhole) {
  // The low 32 bits of the first two are 1: only the whole value counts.
  struct {
    const char *what;
    std::function<void(ModelBuilder &)> build;
    const char *message;
  } cases[] = {
      {"mean over axis 2^32 + 1",
       [](ModelBuilder &b) {
         // 4294967297 is 2^32 + 1. Cut to 32 bits it would be axis 1, which is valid, and the
         // model would load with an axis that the file does not name.
         meanOver(b, b.input("x", {2, 3}),
                  int64Constant(b, "axes", {4294967297ll}));
       },
       "Axis value 4294967297 is invalid! Should be in the range [-2, 1]!"},
      {"mean over axis -2^32 + 1",
       [](ModelBuilder &b) {
         // -4294967295 is -2^32 + 1, whose low 32 bits are 1 as well, so the sign must not be lost
         // either.
         meanOver(b, b.input("x", {2, 3}),
                  int64Constant(b, "axes", {-4294967295ll}));
       },
       "Axis value -4294967295 is invalid! Should be in the range [-2, 1]!"},
      {"mean over axis 2, one past the rank",
       [](ModelBuilder &b) {
         // A small value past the end, to show that the ordinary range check applies to 64-bit
         // axes too.
         meanOver(b, b.input("x", {2, 3}), int64Constant(b, "axes", {2}));
       },
       "Axis value 2 is invalid! Should be in the range [-2, 1]!"},
      {"mean over axes whose second is 2^33",
       [](ModelBuilder &b) {
         // The first axis is good, so the check has to go on to the second. The low 32 bits of
         // 2^33 are 0, which would pass as an axis.
         meanOver(b, b.input("x", {2, 3}),
                  int64Constant(b, "axes", {1, 8589934592ll}));
       },
       "Axis value 8589934592 is invalid! Should be in the range [-2, 1]!"},
      {"arg max along axis 2^32",
       [](ModelBuilder &b) {
         // ARG_MAX reads a single axis, so this checks the same rule for an operand of one value.
         // Cut to 32 bits, 2^32 is axis 0.
         argMaxAlong(b, b.input("x", {2, 3}),
                     int64Constant(b, "axis", {4294967296ll}));
       },
       "Axis value 4294967296 is invalid! Should be in the range [-2, 1]!"},
  };
  for (const auto &c : cases) {
    ModelBuilder b;
    c.build(b);
    EXPECT_EQ(loadMessage(b), c.message) << c.what;
  }

  // The values that fit load as they read.
  struct {
    const char *what;
    std::function<void(ModelBuilder &)> build;
  } loads[] = {
      {"mean over axis 1",
       [](ModelBuilder &b) {
         meanOver(b, b.input("x", {2, 3}), int64Constant(b, "axes", {1}));
       }},
      {"mean over axis -1",
       [](ModelBuilder &b) {
         // A negative axis counts from the end, so for rank 2 this is axis 1 and the node must
         // hold the same value as in the case above.
         meanOver(b, b.input("x", {2, 3}), int64Constant(b, "axes", {-1}));
       }},
  };
  for (const auto &c : loads) {
    ModelBuilder b;
    c.build(b);
    Module M;
    Function *F = M.createFunction("main");
    // A fresh module for each case, so findNode cannot find the node of the case before.
    ASSERT_EQ(loadMessage(b.finish(), F), "success") << c.what;
    auto *mean = findNode<BatchedReduceMeanNode>(F);
    ASSERT_NE(mean, nullptr) << c.what;
    // The node holds the axis after it has been made non-negative, which is why one expected value
    // fits both cases.
    EXPECT_EQ(mean->getAxes(), llvm::ArrayRef<unsigned>({1})) << c.what;
  }
}

//===----------------------------------------------------------------------===//
// The quantized dimension of a tensor is one of its dimensions
//===----------------------------------------------------------------------===//

TEST(TFLiteImporter, QuantizedDimensionOutsideTheTensorIsRefused) {
  // Each model loads where LiteRT loads it and is refused where LiteRT
  // refuses it, per-tensor parameters included.
  const Quant q8{{0.5f}, {0}, 0};
  // The builders capture q8 by reference and run inside this test, so it outlives them. Each takes
  // a copy of it and changes the dimension alone.
  struct {
    const char *what;
    std::function<void(ModelBuilder &)> build;
    const char *message;
  } cases[] = {
      {"fully-connected weights with quantized dimension 5",
       [&](ModelBuilder &b) {
         // One scale belongs to no particular dimension, so the value 5 has no effect on the
         // numbers. It is refused all the same, because 'w' has dimensions 0 and 1.
         Quant wq = q8;
         wq.dimension = 5;
         int x = b.input("x", {1, 3}, TT::TensorType_INT8, &q8);
         int w = b.constant<int8_t>("w", {2, 3}, {1, 2, 3, 4, 5, 6},
                                    TT::TensorType_INT8, &wq);
         int y = b.tensor("y", {1, 2}, TT::TensorType_INT8, &q8);
         b.output(y);
         b.op(BO::BuiltinOperator_FULLY_CONNECTED, {x, w, -1}, {y})
             .builtin_options.Set(tflite::FullyConnectedOptionsT());
       },
       "TensorFlowLite: Tensor 'w' has the quantized dimension 5 but 2 "
       "dimensions!"},
      {"a graph input quantized along its rank",
       [&](ModelBuilder &b) {
         // Equal to the rank and so one past the last dimension, the value that a wrong comparison
         // would let through.
         Quant xq = q8;
         xq.dimension = 2;
         int x = b.input("x", {2, 3}, TT::TensorType_INT8, &xq);
         int y = b.tensor("y", {2, 3}, TT::TensorType_INT8, &q8);
         b.output(y);
         b.op(BO::BuiltinOperator_RELU, {x}, {y});
       },
       "TensorFlowLite: Tensor 'x' has the quantized dimension 2 but 2 "
       "dimensions!"},
      {"a result with a negative quantized dimension",
       [&](ModelBuilder &b) {
         // Here it is an operator's output that carries the bad value, so results are checked as
         // well as inputs and constants.
         Quant yq = q8;
         yq.dimension = -1;
         int x = b.input("x", {2, 3}, TT::TensorType_INT8, &q8);
         int y = b.tensor("y", {2, 3}, TT::TensorType_INT8, &yq);
         b.output(y);
         b.op(BO::BuiltinOperator_RELU, {x}, {y});
       },
       "TensorFlowLite: Tensor 'y' has the quantized dimension -1 but 2 "
       "dimensions!"},
      {"a tensor no operator reads",
       [&](ModelBuilder &b) {
         // No operator touches this tensor, so the check has to cover the tensor list and not just
         // the operands in use.
         Quant zq = q8;
         zq.dimension = 4;
         int x = b.input("x", {2, 3}, TT::TensorType_INT8, &q8);
         int y = b.tensor("y", {2, 3}, TT::TensorType_INT8, &q8);
         b.tensor("unused", {4}, TT::TensorType_INT8, &zq);
         b.output(y);
         b.op(BO::BuiltinOperator_RELU, {x}, {y});
       },
       "TensorFlowLite: Tensor 'unused' has the quantized dimension 4 but 1 "
       "dimensions!"},
      {"the last dimension",
       [&](ModelBuilder &b) {
         // Rank less one is the highest valid dimension, the other side of the limit tested above.
         Quant xq = q8;
         xq.dimension = 1;
         int x = b.input("x", {2, 3}, TT::TensorType_INT8, &xq);
         int y = b.tensor("y", {2, 3}, TT::TensorType_INT8, &q8);
         b.output(y);
         b.op(BO::BuiltinOperator_RELU, {x}, {y});
       },
       "success"},
      {"a quantized scalar takes any dimension that is not negative",
       [&](ModelBuilder &b) {
         // A scalar has no dimensions, so a strict range check would leave it no valid value. It
         // is exempt from the upper end.
         Quant cq = q8;
         cq.dimension = 3;
         int x = b.input("x", {2, 3}, TT::TensorType_INT8, &q8);
         int c = b.constant<int8_t>("c", {}, {2}, TT::TensorType_INT8, &cq);
         int y = b.tensor("y", {2, 3}, TT::TensorType_INT8, &q8);
         b.output(y);
         b.op(BO::BuiltinOperator_ADD, {x, c}, {y})
             .builtin_options.Set(tflite::AddOptionsT());
       },
       "success"},
      {"a float tensor is not quantized: its dimension is not read",
       [&](ModelBuilder &b) {
         int x = b.input("x", {2, 3});
         // A quantization table without scales does not make the tensor quantized, so the 7 in it
         // must not be held against the shape.
         b.graph().tensors[x]->quantization =
             std::make_unique<tflite::QuantizationParametersT>();
         b.graph().tensors[x]->quantization->quantized_dimension = 7;
         int y = b.tensor("y", {2, 3});
         b.output(y);
         b.op(BO::BuiltinOperator_RELU, {x}, {y});
       },
       "success"},
  };
  for (const auto &c : cases) {
    ModelBuilder b;
    c.build(b);
    // The full text is compared, and "success" stands for a model that loads, so accepted and
    // refused cases share one loop.
    EXPECT_EQ(loadMessage(b), c.message) << c.what;
  }
}

//===----------------------------------------------------------------------===//
// Quantization rules of convolution weights
//===----------------------------------------------------------------------===//

TEST(TFLiteImporter, PerAxisConvolutionBuildsChannelwiseNode) {
  for (bool depthwise : {false, true}) {
    ModelBuilder b;
    // The scales lie along the output channels, which are dimension 3 of a depthwise filter and
    // dimension 0 of a plain one.
    perAxisConv(b, depthwise, depthwise ? 3 : 0);
    Module M;
    Function *F = M.createFunction("main");
    ASSERT_EQ(loadMessage(b.finish(), F), "success") << depthwise;
    auto *conv = findNode<ChannelwiseQuantizedConvolutionNode>(F);
    ASSERT_NE(conv, nullptr);
    // With one input channel the depthwise convolution has a single group, as the plain one does.
    EXPECT_EQ(conv->getGroup(), depthwise ? 1u : 1u);
    auto scales = llvm::cast<Constant>(conv->getFilterScales().getNode())
                      ->getHandle<float>();
    // The per-channel scales travel as constant operands of the node, since a tensor type has room
    // for one scale only. Their order is that of the output channels.
    EXPECT_EQ(scales.raw(0), 0.5f);
    EXPECT_EQ(scales.raw(1), 0.25f);
    // The depthwise filter [1, 1, 1, 2] is laid out as [2, 1, 1, 1].
    EXPECT_EQ(conv->getFilter().dims().vec(),
              depthwise ? std::vector<dim_t>({2, 1, 1, 1})
                        : std::vector<dim_t>({2, 1, 1, 2}));
  }
}

TEST(TFLiteImporter, AllZeroChannelGetsPositiveScales) {
  ModelBuilder b;
  Quant inQ{{0.5f}, {0}, 0}, outQ{{0.25f}, {0}, 0};
  // Channel 1 has the scale 0 in both filter and bias, so whatever codes it stores, its real
  // values are 0. A scale of 0 cannot be used to rescale, and the loader has to put positive ones
  // in its place.
  Quant fQ{{0.5f, 0.0f}, {0, 0}, 0};
  Quant bQ{{0.25f, 0.0f}, {0, 0}, 0};
  int x = b.input("x", {1, 1, 1, 2}, TT::TensorType_INT8, &inQ);
  // Filter rows are output channels, so 5 and 6 belong to channel 1. They are not 0 on purpose, to
  // show that the codes are cleared.
  int w = b.constant<int8_t>("w", {2, 1, 1, 2}, {3, 4, 5, 6},
                             TT::TensorType_INT8, &fQ);
  int bias = b.constant<int32_t>("b", {2}, {7, 8}, TT::TensorType_INT32, &bQ);
  int y = b.tensor("y", {1, 1, 1, 2}, TT::TensorType_INT8, &outQ);
  b.output(y);
  tflite::Conv2DOptionsT opts;
  opts.stride_w = opts.stride_h = 1;
  b.op(BO::BuiltinOperator_CONV_2D, {x, w, bias}, {y}, 3)
      .builtin_options.Set(opts);
  Module M;
  Function *F = M.createFunction("main");
  ASSERT_EQ(loadMessage(b.finish(), F), "success");
  auto *conv = findNode<ChannelwiseQuantizedConvolutionNode>(F);
  ASSERT_NE(conv, nullptr);
  auto filter =
      llvm::cast<Constant>(conv->getFilter().getNode())->getHandle<int8_t>();
  auto biasH =
      llvm::cast<Constant>(conv->getBias().getNode())->getHandle<int32_t>();
  auto fs = llvm::cast<Constant>(conv->getFilterScales().getNode())
                ->getHandle<float>();
  auto bs = llvm::cast<Constant>(conv->getBiasScales().getNode())
                ->getHandle<float>();
  // Under the old scale of 0 the codes 5, 6 and 8 all stood for 0. Under a positive scale they
  // would stand for something else, so they have to become 0 together with the change of scale.
  // Channel 0 keeps its codes.
  EXPECT_EQ(std::vector<int>({filter.raw(0), filter.raw(1), filter.raw(2),
                              filter.raw(3)}),
            std::vector<int>({3, 4, 0, 0}));
  EXPECT_EQ(std::vector<int>({biasH.raw(0), biasH.raw(1)}),
            std::vector<int>({7, 0}));
  EXPECT_EQ(fs.raw(1), 0.125f);
  // The replacement keeps the bias rule, input scale times filter scale: 0.5 * 0.125 = 0.0625.
  EXPECT_EQ(bs.raw(1), 0.5f * 0.125f);
  EXPECT_EQ(fs.raw(0), 0.5f);
}

struct BiasScaleCase {
  const char *what;
  // The input scale is 0.5 and the weights scale 0.25, so the exact value is 0.125.
  float biasScale;
  // Value of the importer's option that decides whether a scale past the tolerance is an error.
  bool throwOption;
  /// The bias type's scale after loading, or 0 for a refused model.
  float expectedScale;
};

// Names the case in GoogleTest's output.
void PrintTo(const BiasScaleCase &c, std::ostream *os) { *os << c.what; }

class TFLiteBiasScaleTest : public ::testing::TestWithParam<BiasScaleCase> {};

TEST_P(TFLiteBiasScaleTest, RepairsToleratesOrRefuses) {
  const BiasScaleCase &c = GetParam();
  // Declared ahead of the load, since the loader reads the option while it works.
  OptionGuard<bool> guard("tflite-bias-scale-check-throw-error",
                          c.throwOption);
  ModelBuilder b;
  Quant inQ{{0.5f}, {0}, 0}, wQ{{0.25f}, {0}, 0}, outQ{{1.0f}, {0}, 0};
  Quant bQ{{c.biasScale}, {0}, 0};
  int x = b.input("x", {1, 3}, TT::TensorType_INT8, &inQ);
  int w = b.constant<int8_t>("w", {2, 3}, {1, 2, 3, 4, 5, 6},
                             TT::TensorType_INT8, &wQ);
  int bias = b.constant<int32_t>("b", {2}, {1, 2}, TT::TensorType_INT32, &bQ);
  int y = b.tensor("y", {1, 2}, TT::TensorType_INT8, &outQ);
  b.output(y);
  b.op(BO::BuiltinOperator_FULLY_CONNECTED, {x, w, bias}, {y})
      .builtin_options.Set(tflite::FullyConnectedOptionsT());
  Module M;
  Function *F = M.createFunction("main");
  std::string msg = loadMessage(b.finish(), F);
  // 0 can mark a refusal because no model loads with a bias scale of 0 here.
  if (c.expectedScale == 0) {
    EXPECT_TRUE(contains(msg, "TensorFlowLite: ERROR: Per tensor BIAS scale "
                              "value was expected to be exactly"))
        << msg;
    return;
  }
  ASSERT_EQ(msg, "success");
  auto *fc = findNode<FullyConnectedNode>(F);
  ASSERT_NE(fc, nullptr);
  // Exact comparison of floats on purpose: a scale within the tolerance must be replaced by the
  // product itself and not left nearly equal.
  EXPECT_EQ(fc->getBias().getType()->getScale(), c.expectedScale);
  auto *C = llvm::cast<Constant>(fc->getBias().getNode());
  // The constant's payload has a type of its own. It must agree with the type of the node's
  // operand, so a repair has to change both.
  EXPECT_EQ(C->getPayload().getType().getScale(), c.expectedScale);
}

// The second case lies two floats above 0.125, close enough to be rounding in the tool that wrote
// the file, and is set to 0.125. 0.13 is 4 percent off: with the option on it is refused, and with
// it off it is kept as 0.13, not repaired.
INSTANTIATE_TEST_SUITE_P(
    Scales, TFLiteBiasScaleTest,
    ::testing::Values(BiasScaleCase{"exact", 0.125f, true, 0.125f},
                      BiasScaleCase{"within the tolerance",
                                    0.125f * (1 + 2e-7f), true, 0.125f},
                      BiasScaleCase{"past the tolerance, refused", 0.13f, true,
                                    0},
                      BiasScaleCase{"past the tolerance, tolerated", 0.13f,
                                    false, 0.13f}));

/// The scales of channel 1 of a two-channel per-axis quantized convolution
/// (channel 0 is ordinary) and how the load ends.
struct ChannelScaleCase {
  const char *what;
  float inScale;
  float filterScale;
  float biasScale;
  /// The parts of the one-line refusal; none: the model loads.
  std::vector<std::string> message;
};

// Names the case where GoogleTest prints the parameter; the test's own name is made by the
// generator below.
void PrintTo(const ChannelScaleCase &c, std::ostream *os) { *os << c.what; }

class TFLiteChannelScaleTest
    : public ::testing::TestWithParam<std::tuple<ChannelScaleCase, bool>> {};

// The backends rescale a channelwise convolution by the ratios of its
// channel scales: a scale read from the file or derived from it that is no
// finite positive float with a finite reciprocal is refused while the
// operator loads, in one line naming the value.
TEST_P(TFLiteChannelScaleTest, RefusesScalesTheBackendsCannotRescaleBy) {
  const ChannelScaleCase &c = std::get<0>(GetParam());
  const bool depthwise = std::get<1>(GetParam());
  ModelBuilder b;
  // Channel 0 has the filter scale 0.5 and the exact product as its bias scale, whatever the input
  // scale is. A refusal can therefore come from channel 1 alone.
  perAxisConv(b, depthwise, depthwise ? 3 : 0,
              {c.inScale,
               {0.5f, c.filterScale},
               {c.inScale * 0.5f, c.biasScale}});
  Module M;
  Function *F = M.createFunction("main");
  const std::string msg = loadMessage(b.finish(), F);
  if (c.message.empty()) {
    ASSERT_EQ(msg, "success");
    // For the accepted cases, makes sure that the per-channel form was built and the scales were
    // not dropped.
    EXPECT_NE(findNode<ChannelwiseQuantizedConvolutionNode>(F), nullptr);
    return;
  }
  for (const std::string &part : c.message) {
    EXPECT_TRUE(contains(msg, part)) << msg;
  }
  // The per-channel bias-scale text ends its sentence with a line break;
  // nothing else breaks the line.
  llvm::StringRef text(msg);
  // Trailing line breaks are cut off first, then none may be left inside the text.
  EXPECT_EQ(text.rtrim("\n").find('\n'), llvm::StringRef::npos) << msg;
}

// 2^-128 has no finite reciprocal; 2^-128 + 2^-149, the next float up,
// has one, and differs from it by less than the repair's tolerance.
const float noReciprocal = std::ldexp(1.0f, -128);
// The reciprocal of 2^-128 is 2^128, just above the largest float. One float up, at 2^-128 * (1 +
// 2^-21), the reciprocal is about 2^128 * (1 - 2^-21), which is below the largest float of 2^128 *
// (1 - 2^-24). Both constants are defined ahead of the suite that uses them, since within one file
// initialization follows that order.
const float justReciprocal = std::nextafter(noReciprocal, 1.0f);

// Nine cases by two kinds of convolution, 18 tests. Some scales go bad only inside the importer.
// With data scale 1e-38, the zero channel gets the filter scale 0.125 and so a bias scale of
// 1.25e-39, whose reciprocal of 8e38 is past the float range. In the last case the file's scale is
// acceptable, but the repair replaces it with 2^-20 * 2^-108 = 2^-128, which is not. The check
// therefore has to come after both steps.
INSTANTIATE_TEST_SUITE_P(
    Scales, TFLiteChannelScaleTest,
    ::testing::Combine(
        ::testing::Values(
            ChannelScaleCase{"ordinary scales", 0.5f, 0.25f, 0.125f, {}},
            ChannelScaleCase{"an all-zero channel", 0.5f, 0.0f, 0.0f, {}},
            ChannelScaleCase{"a zero filter scale",
                             0.5f,
                             0.0f,
                             0.125f,
                             {"Per channel BIAS scale value was expected to "
                              "be exactly 0.000000E+00"}},
            ChannelScaleCase{"a zero bias scale",
                             0.5f,
                             0.25f,
                             0.0f,
                             {"Per channel BIAS scale value was expected to "
                              "be exactly 1.250000E-01",
                              "but found 0.000000E+00"}},
            ChannelScaleCase{"a filter scale that is no number",
                             0.5f,
                             std::numeric_limits<float>::quiet_NaN(),
                             0.125f,
                             {"Tensor 'w' has the scale NAN but a scale must "
                              "be finite!"}},
            ChannelScaleCase{"an infinite bias scale",
                             0.5f,
                             0.25f,
                             std::numeric_limits<float>::infinity(),
                             {"Tensor 'b' has the scale INF but a scale must "
                              "be finite!"}},
            ChannelScaleCase{"a subnormal bias scale without a reciprocal",
                             0.5f,
                             0.25f,
                             1e-45f,
                             {"The quantization scale 1.4013e-45 of tensor "
                              "'b' is too small: its reciprocal is not a "
                              "finite float"}},
            ChannelScaleCase{"an all-zero channel of a data scale of 1e-38",
                             1e-38f,
                             0.0f,
                             0.0f,
                             {"(Index 0, Code ",
                              "The quantization scale 1.25e-39 of the bias of "
                              "output channel 1 (biasScales) is too small: "
                              "its reciprocal is not a finite float."}},
            ChannelScaleCase{"a bias scale repaired to one without a "
                             "reciprocal",
                             std::ldexp(1.0f, -20),
                             std::ldexp(1.0f, -108),
                             justReciprocal,
                             {"(Index 0, Code ",
                              "The quantization scale 2.93874e-39 of the bias "
                              "of output channel 1 (biasScales) is too small: "
                              "its reciprocal is not a finite float."}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ChannelScaleCase, bool>>
           &info) {
      // GoogleTest needs names that are unique and made of letters, digits and underscores. The
      // prefix separates the two kinds of convolution, which share the description: "a zero bias
      // scale" becomes Conv_a_zero_bias_scale and Depthwise_a_zero_bias_scale.
      std::string name = std::get<1>(info.param) ? "Depthwise_" : "Conv_";
      for (char ch : std::string(std::get<0>(info.param).what)) {
        // isalnum is undefined for negative values, which a plain char may have, hence the cast.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

//===----------------------------------------------------------------------===//
// Options of the importer
//===----------------------------------------------------------------------===//

TEST(TFLiteImporter, FloatInputsAndOutputsWrapQuantizedTensors) {
  // Both guards stay in scope until the test ends, since the options are read while the model
  // loads. Each sets back its own option.
  OptionGuard<bool> in("tflite-float-inputs", true);
  OptionGuard<bool> out("tflite-float-outputs", true);
  ModelBuilder b;
  Quant quant{{0.5f}, {1}, 0};
  int x = b.input("x", {2}, TT::TensorType_INT8, &quant);
  int y = b.tensor("y", {2}, TT::TensorType_INT8, &quant);
  b.output(y);
  b.op(BO::BuiltinOperator_RELU, {x}, {y});
  Module M;
  Function *F = M.createFunction("main");
  Error err = Error::empty();
  TFLiteModelLoader loader(b.finish(), "test.tflite", F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  // The file declares int8 for x and y, but with the options on, callers see float placeholders
  // under the same names.
  EXPECT_EQ(loader.getInputPlaceholderMap().lookup("x")->getOutput().getType()
                ->getElementType(),
            ElemKind::FloatTy);
  EXPECT_EQ(loader.getOutputPlaceholderMap().lookup("y")->getOutput().getType()
                ->getElementType(),
            ElemKind::FloatTy);
  // The graph inside remains quantized, so there has to be a QUANTIZE behind the input and a
  // DEQUANTIZE in front of the output.
  EXPECT_NE(findNode<QuantizeNode>(F), nullptr);
  EXPECT_NE(findNode<DequantizeNode>(F), nullptr);
}

//===----------------------------------------------------------------------===//
// Custom operators
//===----------------------------------------------------------------------===//

TEST(TFLiteImporter, DetectionPostProcessReadsItsMap) {
  struct Case {
    bool withPerClass;
    bool regularAsInt;
    int32_t perClass;
    // The first row leaves both optional keys out and expects the defaults, 100 detections per
    // class and no regular suppression. The second gives both, the flag as an integer.
    bool regular;
  } cases[] = {{false, false, 100, false}, {true, true, 10, true}};
  for (const Case &c : cases) {
    ModelBuilder b;
    int boxes = b.input("boxes", {1, 4, 4});
    int scores = b.input("scores", {1, 4, 3});
    int anchors = b.constant<float>("anchors", {4, 4},
                                    std::vector<float>(16, 0.5f));
    std::vector<int32_t> outs;
    // The outputs are declared without a shape, as converters leave them for this operator, so the
    // loader takes the shapes from the node.
    for (const char *name : {"db", "dc", "ds", "dn"}) {
      outs.push_back(b.tensor(name, {}));
      b.output(outs.back());
    }
    b.custom("TFLite_Detection_PostProcess", {boxes, scores, anchors}, outs,
             [&](flexbuffers::Builder &fbb) {
               fbb.Int("num_classes", 2);
               fbb.Int("max_detections", 3);
               fbb.Int("max_classes_per_detection", 1);
               if (c.withPerClass) {
                 // Written only when the case asks for it: a missing key has to be told from one
                 // that is there.
                 fbb.Int("detections_per_class", c.perClass);
               }
               fbb.Double("nms_iou_threshold", 0.6);
               fbb.Double("nms_score_threshold", 0.25);
               for (const char *key : {"x_scale", "y_scale", "h_scale",
                                       "w_scale"}) {
                 fbb.Double(key, 10.0);
               }
               if (c.regularAsInt) {
                 // The flag is stored as the integer 1 and not as a bool. Flexbuffers keep the
                 // type of each value, so the loader has to accept this form too.
                 fbb.Int("use_regular_nms", 1);
               }
             });
    Module M;
    Function *F = M.createFunction("main");
    ASSERT_EQ(loadMessage(b.finish(), F), "success");
    auto *node = findNode<TFLiteDetectionPostProcessNode>(F);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getNumClasses(), 2u);
    EXPECT_EQ(node->getMaxDetections(), 3u);
    EXPECT_EQ(node->getMaxDetectionsPerClass(), unsigned(c.perClass));
    // The map holds a double and the node a float, so the expected value is narrowed in the same
    // way. Comparing with 0.6 itself would fail.
    EXPECT_EQ(node->getIouThreshold(), float(0.6));
    EXPECT_EQ(node->getRegularNMS(), c.regular);
  }
}

TEST(TFLiteImporter, AudioOperatorsReadTheirMaps) {
  for (bool withRate : {false, true}) {
    ModelBuilder b;
    int x = b.input("x", {640, 1});
    // The tensor between the two operators has no declared shape. MFCC therefore has to take its
    // input shape from the spectrogram node that was loaded before it.
    int s = b.tensor("s", {});
    int m = b.tensor("m", {});
    b.output(m);
    b.custom("AudioSpectrogram", {x}, {s}, [](flexbuffers::Builder &fbb) {
      fbb.Int("window_size", 128);
      fbb.Int("stride", 64);
      fbb.Bool("magnitude_squared", true);
    });
    b.custom("Mfcc", {s}, {m}, [&](flexbuffers::Builder &fbb) {
      // Turns the optional key on and off, so both the stored rate and the default are seen.
      if (withRate) {
        fbb.Double("sample_rate", 8000.0);
      }
      fbb.Double("lower_frequency_limit", 20.0);
      fbb.Double("upper_frequency_limit", 3000.0);
      fbb.Int("filterbank_channel_count", 10);
      fbb.Int("dct_coefficient_count", 4);
    });
    Module M;
    Function *F = M.createFunction("main");
    ASSERT_EQ(loadMessage(b.finish(), F), "success");
    auto *spec = findNode<AudioSpectrogramNode>(F);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->getWindowSize(), 128u);
    EXPECT_EQ(spec->getWindowStride(), 64u);
    EXPECT_TRUE(spec->getMagnitudeSquared());
    // (640 - 128) / 64 + 1 windows of 128 / 2 + 1 bins.
    EXPECT_EQ(spec->getNthResult(0).dims().vec(), std::vector<dim_t>({9, 65}));
    auto *mfcc = findNode<MFCCNode>(F);
    ASSERT_NE(mfcc, nullptr);
    // Without the key the rate is 16000. With it, the double from the map must arrive as the
    // node's float.
    EXPECT_EQ(mfcc->getSampleRate(), withRate ? 8000.0f : 16000.0f);
    EXPECT_EQ(mfcc->getFilterBankCount(), 10u);
    // One row for each of the 9 windows, with the 4 coefficients asked for. The filter bank count
    // of 10 affects the computation but not the shape.
    EXPECT_EQ(mfcc->getNthResult(0).dims().vec(), std::vector<dim_t>({9, 4}));
  }
}

} // namespace
