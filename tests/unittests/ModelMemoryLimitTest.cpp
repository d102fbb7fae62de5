// Models whose files are a few hundred bytes but whose tensors are a GiB:
// every buffer that such a model sizes, wherever the compile makes it, is an
// error naming the tensor when the process cannot have it. Each case runs
// in a child whose address space is limited (as under "ulimit -v"), the
// programs through fork and setrlimit before exec, the library in a
// death-test statement.

#include "KestrelTestSupport.h"
#include "NumpyTestFiles.h"
#include "ProtobufWireTestSupport.h"

#include "tarq/Backend/Backend.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/FunctionPassManager.h"
#include "tarq/Optimizer/GraphOptimizer/GraphOptimizer.h"
#include "tarq/Optimizer/GraphOptimizer/TypeAToTypeBFunctionConverter.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Quantization/Quantization.h"
#include "tarq/Quantization/Serialization.h"
#include "tarq/Runtime/HostManager/HostManager.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Memory.h"
#include "tarq/Support/Register.h"

#include "gtest/gtest.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

/// What an error in a limited child says: its message ("no error" for
/// none), and whether it is the error of a buffer that could not be had.
struct ErrorOutcome {
  std::string message = "no error";
  bool outOfMemory = false;
};

ErrorOutcome outcomeOf(Error err) {
  ErrorOutcome outcome;
  if (auto value = takeErrorValue(std::move(err))) {
    outcome.message = value->getMessage();
    outcome.outOfMemory = value->getErrorCode() ==
                          ErrorValue::ErrorCode::RUNTIME_OUT_OF_DEVICE_MEMORY;
  }
  return outcome;
}

/// The address spaces of the runs, as under "ulimit -v 1800000" and
/// "ulimit -v 2000000": each holds one GiB of weights, neither a second.
/// Besides the weights the process maps about 600 MB before it reads them:
/// its libraries, and a stack and a 64 MiB malloc arena for each of its
/// threads, which may come before or after the weights.
constexpr uint64_t limits[] = {1800000ull * 1024, 2000000ull * 1024};

/// The side of the weights: 16384 x 16384 floats are 1 GiB.
constexpr unsigned side = 16384;

/// The one line of a weights copy that the process cannot have.
const std::string noSecondCopy =
    "ERROR: Cannot allocate the 1073741824 bytes of constant W (float<16384 "
    "x 16384>): out of memory";

/// The init net of the Caffe2 pair: W, 1 GiB of uniform floats, and b, a
/// row of zeros, in a few lines of text.
const char *const initNet = R"(name: "init"
op { output: "W" type: "UniformFill"
  arg { name: "shape" ints: 16384 ints: 16384 }
  arg { name: "min" f: -1 } arg { name: "max" f: 1 } }
op { output: "b" type: "ConstantFill"
  arg { name: "shape" ints: 16384 } arg { name: "value" f: 0 } }
)";

/// A fully-connected layer over W: its weights are transposed into a new
/// constant.
const char *const fcNet = R"(name: "fc"
external_input: "data" external_input: "W" external_input: "b"
external_output: "out"
op { input: "data" input: "W" input: "b" output: "out" type: "FC" }
)";

/// A Transpose of W read by a MatMul: the transpose folds into a new
/// constant.
const char *const transposeNet = R"(name: "transpose"
external_input: "data" external_input: "W" external_output: "out"
op { input: "W" output: "t" type: "Transpose"
  arg { name: "axes" ints: 1 ints: 0 } }
op { input: "data" input: "t" output: "out" type: "MatMul" }
)";

/// Adds to \p graph the int64 initializer "shape" of \p dims and a
/// ConstantOfShape of 0.5 over it into \p output.
void addHalfFill(onnx::GraphProto *graph, const std::vector<int64_t> &dims,
                 const std::string &output) {
  onnx::TensorProto *shape = graph->add_initializer();
  shape->set_name("shape");
  shape->set_data_type(onnx::TensorProto::INT64);
  shape->add_dims(int64_t(dims.size()));
  for (int64_t d : dims) {
    shape->add_int64_data(d);
  }
  onnx::NodeProto *fill = graph->add_node();
  fill->set_op_type("ConstantOfShape");
  fill->add_input("shape");
  fill->add_output(output);
  onnx::AttributeProto *value = fill->add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  value->mutable_t()->set_data_type(onnx::TensorProto::FLOAT);
  value->mutable_t()->add_dims(1);
  value->mutable_t()->add_float_data(0.5f);
}

/// Writes an ONNX model of one 1 x 1 convolution of "data", of shape
/// [1, 16384, 1, 1], whose 16384 x 16384 filter is a ConstantOfShape of
/// 0.5: 1 GiB of weights in a few hundred bytes.
void writeSplatFilterConv(const ScratchDir &dir, const std::string &name) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("conv");
  addHalfFill(graph, {int64_t(side), int64_t(side), 1, 1}, "W");
  onnx::NodeProto *conv = graph->add_node();
  conv->set_op_type("Conv");
  conv->add_input("data");
  conv->add_input("W");
  conv->add_output("out");
  onnx::AttributeProto *kernel = conv->add_attribute();
  kernel->set_name("kernel_shape");
  kernel->set_type(onnx::AttributeProto::INTS);
  kernel->add_ints(1);
  kernel->add_ints(1);
  addFloatValue(graph->mutable_input(), "data", {1, side, 1, 1});
  addFloatValue(graph->mutable_output(), "out", {1, side, 1, 1});
  dir.write(name, model.SerializeAsString());
}

/// FCTransposed reads W as it is stored, [in, out]: with -enable-rowwise
/// the quantizer transposes it into rows before quantizing them.
const char *const fcTransposedNet = R"(name: "fct"
external_input: "data" external_input: "W" external_input: "b"
external_output: "out"
op { input: "data" input: "W" input: "b" output: "out" type: "FCTransposed" }
)";

/// The profile of fcTransposedNet: the weights' range, all else 0. The hash
/// is that of the network's graph before lowering.
void writeFCTransposedProfile(const ScratchDir &dir, const std::string &name) {
  std::vector<NodeProfilingInfo> infos;
  for (const char *value :
       {"W:0", "b:0", "data:0", "out__1:0", "out__1_bias:0", "out__1_dot:0"}) {
    const float range = llvm::StringRef(value) == "W:0" ? 1.0f : 0.0f;
    infos.emplace_back(value, TensorProfilingParams(-range, range));
  }
  ASSERT_FALSE(ERR_TO_BOOL(serializeProfilingInfosToYaml(
      dir.path(name), 0x2D59F380638CAE23ull, infos)));
}

/// Writes an ONNX model whose MatMul of "data", [1, 16384], reads the
/// initializer W, 16384 x 16384 zero floats in raw data (or, with
/// \p floatData, in the packed float values): a 1 GiB file, streamed out so
/// that the test holds none of it. A second graph field after the first
/// merges into it, as protobuf reads fields.
void writeGiBInitializerModel(const ScratchDir &dir, const std::string &name,
                              bool floatData = false) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("mm");
  onnx::NodeProto *mm = graph->add_node();
  mm->set_op_type("MatMul");
  mm->add_input("data");
  mm->add_input("W");
  mm->add_output("out");
  addFloatValue(graph->mutable_input(), "data", {1, side});
  addFloatValue(graph->mutable_output(), "out", {1, side});
  // TensorProto: dims (1), data_type (2), float_data (4), name (8),
  // raw_data (9).
  const uint64_t bytes = uint64_t(side) * side * sizeof(float);
  std::string tensor;
  for (int i = 0; i < 2; ++i) {
    tensor.push_back(char(1 << 3));
    addProtoVarint(tensor, side);
  }
  tensor.push_back(char(2 << 3));
  addProtoVarint(tensor, onnx::TensorProto::FLOAT);
  tensor += protoFieldHead(8, 1) + "W";
  tensor += protoFieldHead(floatData ? 4 : 9, bytes);
  const std::string initializer =
      protoFieldHead(5, tensor.size() + bytes) + tensor;
  const std::string head = model.SerializeAsString() +
                           protoFieldHead(7, initializer.size() + bytes) +
                           initializer;
  std::ofstream out(dir.path(name), std::ios::binary);
  out << head;
  const std::string zeros(1 << 20, '\0');
  for (uint64_t left = bytes; left; left -= zeros.size()) {
    out.write(zeros.data(), std::streamsize(zeros.size()));
  }
  ASSERT_TRUE(out.good());
}

/// Writes a binary Caffe2 init net whose GivenTensorFill makes W of
/// 16384 x 16384 zero floats, each value a field of its own as protobuf
/// writes an unpacked repeated float: 1.25 GiB, streamed out.
void writeGiBGivenTensorFill(const ScratchDir &dir, const std::string &name) {
  const uint64_t count = uint64_t(side) * side;
  // A float field of Argument.floats (5): key, then four bytes.
  const std::string zeroValue =
      std::string(1, char(5 << 3 | 5)) + std::string(sizeof(float), '\0');
  std::string shape = protoFieldHead(1, 5) + "shape";
  for (int i = 0; i < 2; ++i) {
    addProtoVarint(shape, 6 << 3);
    addProtoVarint(shape, side);
  }
  const std::string valuesName = protoFieldHead(1, 6) + "values";
  const uint64_t valuesBytes = count * zeroValue.size();
  // OperatorDef: output (2), type (4), arg (5).
  const std::string op =
      protoFieldHead(2, 1) + "W" + protoFieldHead(4, 15) + "GivenTensorFill" +
      protoFieldHead(5, shape.size()) + shape +
      protoFieldHead(5, valuesName.size() + valuesBytes) + valuesName;
  // NetDef: name (1), op (2).
  const std::string head = protoFieldHead(1, 4) + "init" +
                           protoFieldHead(2, op.size() + valuesBytes) + op;
  std::ofstream out(dir.path(name), std::ios::binary);
  out << head;
  std::string values;
  for (int i = 0; i < (1 << 18); ++i) {
    values += zeroValue;
  }
  for (uint64_t left = count; left; left -= 1 << 18) {
    out.write(values.data(), std::streamsize(values.size()));
  }
  ASSERT_TRUE(out.good());
}

/// Writes an ONNX model of data + ReduceSum(Expand(c, [32768, 16384]))
/// over axis 0, with c a constant row of ones: a fold whose evaluation
/// has a 2 GiB activation, the expanded rows. With \p constantRow false, c
/// is the input itself, and the run has that activation.
void writeExpandSum(const ScratchDir &dir, const std::string &name,
                    bool constantRow) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(11);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("expand");
  auto addConstant = [&](const std::string &output, auto fill) {
    onnx::NodeProto *node = graph->add_node();
    node->set_op_type("Constant");
    node->add_output(output);
    onnx::AttributeProto *value = node->add_attribute();
    value->set_name("value");
    value->set_type(onnx::AttributeProto::TENSOR);
    fill(*value->mutable_t());
  };
  addConstant("shape", [](onnx::TensorProto &t) {
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(2);
    t.add_int64_data(2 * side);
    t.add_int64_data(side);
  });
  if (constantRow) {
    addConstant("c", [](onnx::TensorProto &t) {
      t.set_data_type(onnx::TensorProto::FLOAT);
      t.add_dims(1);
      t.add_dims(side);
      for (unsigned i = 0; i < side; ++i) {
        t.add_float_data(1.0f);
      }
    });
  }
  auto addNode = [&](const char *type, std::vector<std::string> inputs,
                     const std::string &output) {
    onnx::NodeProto *node = graph->add_node();
    node->set_op_type(type);
    for (const std::string &input : inputs) {
      node->add_input(input);
    }
    node->add_output(output);
    return node;
  };
  addNode("Expand", {constantRow ? "c" : "data", "shape"}, "big");
  onnx::NodeProto *sum =
      addNode("ReduceSum", {"big"}, constantRow ? "s" : "out");
  onnx::AttributeProto *axes = sum->add_attribute();
  axes->set_name("axes");
  axes->set_type(onnx::AttributeProto::INTS);
  axes->add_ints(0);
  if (constantRow) {
    addNode("Add", {"data", "s"}, "out");
  }
  addFloatValue(graph->mutable_input(), "data", {1, side});
  addFloatValue(graph->mutable_output(), "out", {1, side});
  dir.write(name, model.SerializeAsString());
}

/// Ends \p model's graph with y = data + c, data of shape [1] and y of
/// 2^25 floats, and writes it as \p name.
void writeDataPlusC(const ScratchDir &dir, const std::string &name,
                    onnx::ModelProto &model) {
  onnx::GraphProto *graph = model.mutable_graph();
  onnx::NodeProto *add = graph->add_node();
  add->set_op_type("Add");
  add->add_input("data");
  add->add_input("c");
  add->add_output("y");
  addFloatValue(graph->mutable_input(), "data", {1});
  addFloatValue(graph->mutable_output(), "y", {int64_t(1) << 25});
  dir.write(name, model.SerializeAsString());
}

/// Writes an ONNX model of y = data + ConstantOfShape([2^25]) of 0.5, with
/// data of shape [1]: the importer folds the fill while it loads, a result
/// of 128 MiB, as large as a fold at load may compute.
void writeSplatFold(const ScratchDir &dir, const std::string &name) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("splat");
  addHalfFill(graph, {int64_t(1) << 25}, "c");
  writeDataPlusC(dir, name, model);
}

/// Writes an ONNX model of y = data + c, with data of shape [1], whose
/// initializer c of 2^25 floats is a folding record: the subgraph of node
/// "fold", a ConstantOfShape of 0.5, gives its value, which the importer
/// computes while it loads (128 MiB).
void writeRecordedFold(const ScratchDir &dir, const std::string &name) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("record");
  onnx::GraphProto subgraph;
  addHalfFill(&subgraph, {int64_t(1) << 25}, "v");
  subgraph.add_output()->set_name("v");
  // The fill's shape is an initializer of the root graph, read before c.
  *graph->add_initializer() = subgraph.initializer(0);
  subgraph.clear_initializer();
  onnx::TensorProto *c = graph->add_initializer();
  c->set_name("c");
  c->set_data_type(onnx::TensorProto::FLOAT);
  c->add_dims(int64_t(1) << 25);
  for (const auto &entry : {std::make_pair("ConstFoldNodeName", "fold"),
                            std::make_pair("ConstFoldResNo", "0")}) {
    onnx::StringStringEntryProto *record = c->add_external_data();
    record->set_key(entry.first);
    record->set_value(entry.second);
  }
  onnx::NodeProto *fold = graph->add_node();
  fold->set_op_type(constFoldSubgraphNodeName);
  fold->set_name("fold");
  onnx::AttributeProto *attr = fold->add_attribute();
  attr->set_name("ConstFoldSubgraph");
  attr->set_type(onnx::AttributeProto::GRAPH);
  *attr->mutable_g() = subgraph;
  writeDataPlusC(dir, name, model);
}

/// A channels-last convolution of a 128 x 128 grey image, "data" of shape
/// [1, 128, 128, 1], over the whole image into 16384 channels: its filter
/// is 1 GiB. With -enable-channelwise the quantizer quantizes the filter
/// channel by channel into a copy of a quarter of that.
const char *const channelwiseNet = R"(name: "cw"
external_input: "data" external_input: "W" external_input: "b"
external_output: "out"
op { input: "data" input: "W" input: "b" output: "out" type: "Conv"
  arg { name: "order" s: "NHWC" } arg { name: "kernel" i: 128 } }
)";

const char *const channelwiseInitNet = R"(name: "init"
op { output: "W" type: "UniformFill"
  arg { name: "shape" ints: 16384 ints: 128 ints: 128 ints: 1 }
  arg { name: "min" f: -1 } arg { name: "max" f: 1 } }
op { output: "b" type: "ConstantFill"
  arg { name: "shape" ints: 16384 } arg { name: "value" f: 0 } }
)";

/// The weighted sum of 16 rows of T, 16384 x 16384 floats, weighted by the
/// 16 values of "data", a 4 x 4 grey image [1, 4, 4, 1]: with
/// -enable-rowwise the quantizer quantizes T row by row into a fused table
/// of a quarter of its size.
const char *const rowwiseSumNet = R"(name: "slws"
external_input: "data" external_input: "T" external_input: "idx"
external_input: "len" external_output: "out"
op { input: "data" output: "w" type: "Reshape" arg { name: "shape" ints: -1 } }
op { input: "T" input: "w" input: "idx" input: "len" output: "out"
  type: "SparseLengthsWeightedSum" }
)";

const char *const rowwiseSumInitNet = R"(name: "init"
op { output: "T" type: "UniformFill"
  arg { name: "shape" ints: 16384 ints: 16384 }
  arg { name: "min" f: -1 } arg { name: "max" f: 1 } }
op { output: "idx" type: "GivenTensorInt64Fill" arg { name: "shape" ints: 16 }
  arg { name: "values" ints: 0 ints: 1 ints: 2 ints: 3 ints: 4 ints: 5
        ints: 6 ints: 7 ints: 8 ints: 9 ints: 10 ints: 11 ints: 12 ints: 13
        ints: 14 ints: 15 } }
op { output: "len" type: "GivenTensorIntFill" arg { name: "shape" ints: 1 }
  arg { name: "values" ints: 16 } }
)";

/// Writes a profile for the network of \p hash: each record with its
/// range. The hashes are those of the networks' graphs before lowering.
void writeProfile(const ScratchDir &dir, const std::string &name, uint64_t hash,
                  const std::vector<std::pair<const char *, float>> &ranges) {
  std::vector<NodeProfilingInfo> infos;
  for (const auto &range : ranges) {
    infos.emplace_back(range.first,
                       TensorProfilingParams(-range.second, range.second));
  }
  ASSERT_FALSE(
      ERR_TO_BOOL(serializeProfilingInfosToYaml(dir.path(name), hash, infos)));
}

/// The kestrel arguments that run the model \p model once on \p backend
/// over a zero row.
std::vector<std::string> kestrelRun(const std::string &model,
                                    const std::string &backend) {
  return {TARQ_KESTREL,
          "-m",
          model,
          "-model-input=data",
          "-image-layout=NonImage",
          "-topk=1",
          "-backend=" + backend,
          "$DIR/row.npy"};
}

/// The same for the Caffe2 pair with "$P" as predict net, quantized
/// row-wise with the profile of fcTransposedNet.
std::vector<std::string> kestrelRowwise(const std::string &backend) {
  return {TARQ_KESTREL,
          "-m",
          "$P",
          "-m",
          "$I",
          "-model-input=data",
          "-image-layout=NonImage",
          "-topk=1",
          "-load-profile=$DIR/fct.yaml",
          "-enable-rowwise",
          "-backend=" + backend,
          "$DIR/row.npy"};
}

/// kestrel on the Caffe2 pair with "$P" as predict net over \p input,
/// quantized with the profile \p profile and \p option.
std::vector<std::string> kestrelQuantized(const std::string &input,
                                          const std::string &profile,
                                          const std::string &option) {
  return {TARQ_KESTREL,
          "-m",
          "$P",
          "-m",
          "$I",
          "-model-input=data",
          "-image-layout=NonImage",
          "-topk=1",
          "-load-profile=" + profile,
          option,
          input};
}

/// osprey tuning the profile \p profile of the Caffe2 pair, quantized with
/// \p option, over the one image of \p dataSet, whose shape \p shape is.
std::vector<std::string> ospreyQuantized(const std::string &dataSet,
                                         const std::string &shape,
                                         const std::string &profile,
                                         const std::string &option) {
  return {TARQ_OSPREY,
          "-m",
          "$P",
          "-m",
          "$I",
          "-model-input=data,float," + shape,
          "-image-layout=NHWC",
          "-load-profile=" + profile,
          option,
          "-dataset-file=" + dataSet,
          "-dataset-path=$DIR",
          "-max-iter-per-node=1",
          "-dump-tuned-profile=$DIR/tuned.yaml"};
}

/// The one line of the fold whose evaluation cannot have its activation.
const std::string foldWithoutMemory =
    "ERROR: Cannot fold the constant node ReduceSum_s__1: Instruction "
    "Expand_big_0__1 (allocactivation): cannot allocate the 2147483648 "
    "bytes of the activation: out of memory";

/// The one line of the channelwise filter that the process cannot have.
const std::string noChannelwiseFilter =
    "ERROR: Cannot allocate the 268435456 bytes of the i8 quantization of "
    "constant W for ChannelwiseQuantizedConv (i8[S:1 O:0][-128.000,127.000]"
    "<16384 x 128 x 128 x 1>): out of memory";

/// The one line of the fused row-wise table that the process cannot have.
const std::string noFusedTable =
    "ERROR: Cannot allocate the 268566528 bytes of the fused row-wise "
    "quantized table of out__1 (ui8fused[S:0 O:0][0.000,0.000]<16384 x "
    "16392>): out of memory";

/// The one line of a load whose folding record's 128 MiB value cannot be
/// had.
const std::string noRecordedFold =
    "ERROR: Cannot load the model $DIR/record.onnx: Cannot allocate the "
    "134217728 bytes of the folded value of initializer c "
    "(float<33554432>): out of memory";

/// The one line of a run whose 128 MiB result cannot be had, after the fold
/// of the same size at load could not be had either.
const std::string noSplatResult =
    "ERROR: Cannot allocate the 134217728 bytes of placeholder y "
    "(float<33554432>): out of memory";

struct ProgramCase {
  const char *what;
  /// The predict net of the Caffe2 pair.
  const char *net;
  /// After the program; "$P", "$I", "$ONNX" and "$DIR" are the predict
  /// and init nets, the ONNX model and the scratch directory.
  std::vector<std::string> args;
  /// The one error line.
  std::string error = noSecondCopy;
  /// The init net of the Caffe2 pair.
  const char *init = initNet;
  /// The address spaces of the runs in KiB, as "ulimit -v" takes them.
  std::vector<uint64_t> limitsKiB = {limits[0] / 1024, limits[1] / 1024};
  /// When set, limitsKiB is a range that the runs step through from its
  /// low end until one gives the error: the room between the copy that
  /// fits and the one that does not is narrower than what a process holds
  /// besides varies from one machine to another (its threads' stacks and
  /// malloc arenas). Every run below it stops at one error line too.
  bool scan = false;
};

/// The step of a scan, a sixteenth of a GiB: a window of a quarter GiB
/// holds several runs, wherever it lies.
constexpr uint64_t scanStepKiB = 65536;

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.what; }

class ModelMemoryLimitTest : public ::testing::TestWithParam<ProgramCase> {
protected:
  void SetUp() override {
    dir_.write("init.pbtxt", GetParam().init);
    dir_.write("predict.pbtxt", GetParam().net);
    writeSplatFilterConv(dir_, "conv.onnx");
    writeFCTransposedProfile(dir_, "fct.yaml");
    writeExpandSum(dir_, "fold.onnx", /*constantRow=*/true);
    writeExpandSum(dir_, "expand.onnx", /*constantRow=*/false);
    writeSplatFold(dir_, "splat.onnx");
    writeRecordedFold(dir_, "record.onnx");
    writeProfile(dir_, "cw.yaml", 0x4F29666E5B6750B4ull,
                 {{"W:0", 1.0f},
                  {"b_constfold:0", 0.0f},
                  {"data:0", 0.0f},
                  {"out__1:0", 0.0f}});
    writeProfile(
        dir_, "slws.yaml", 0xCD192782DB7EC16Eull,
        {{"T:0", 1.0f}, {"data:0", 1.0f}, {"out__1:0", 8.0f}, {"w:0", 1.0f}});
    dir_.write("one.npy", npyFile("<f4", "(1,)", std::string(4, '\0')));
    dir_.write("image.128.npy", npyFile("<f4", "(1, 128, 128, 1)",
                                        std::string(128 * 128 * 4, '\0')));
    dir_.write("image.4.npy",
               npyFile("<f4", "(1, 4, 4, 1)", std::string(16 * 4, '\0')));
    writeGreyPng(dir_, "grey128.png", 128, 128,
                 std::vector<uint8_t>(128 * 128, 7));
    writeGreyPng(dir_, "grey4.png", 4, 4, std::vector<uint8_t>(16, 7));
    dir_.write("grey128.txt", "grey128.png 0\n");
    dir_.write("grey4.txt", "grey4.png 0\n");
    // Only the case that reads the GiB file has it written.
    for (const std::string &arg : GetParam().args) {
      if (arg == "$DIR/big.onnx") {
        writeGiBInitializerModel(dir_, "big.onnx");
      }
      if (arg == "$DIR/bigf.onnx") {
        writeGiBInitializerModel(dir_, "bigf.onnx", /*floatData=*/true);
      }
      if (arg == "$DIR/init.pb") {
        writeGiBGivenTensorFill(dir_, "init.pb");
      }
      // A file of 2 GiB of holes: its bytes take no room on the disk.
      if (arg == "$DIR/big.tflite") {
        dir_.write("big.tflite", "");
        ASSERT_EQ(::truncate(dir_.path("big.tflite").c_str(), off_t(2) << 30),
                  0);
      }
    }
    dir_.write("image.npy",
               npyFile("<f4", "(1, 16384, 1, 1)", std::string(side * 4, '\0')));
    // One row of the network's input, as kestrel and harrier read it.
    dir_.write("row.npy",
               npyFile("<f4", "(1, 16384)", std::string(side * 4, '\0')));
    llvm::sys::fs::create_directory(dir_.path("rows"));
    dir_.write("rows/row.bin", std::string(side * 4, '\0'));
  }

  std::string expand(std::string text) const {
    const std::pair<const char *, std::string> names[] = {
        {"$P", dir_.path("predict.pbtxt")},
        {"$I", dir_.path("init.pbtxt")},
        {"$ONNX", dir_.path("conv.onnx")},
        {"$DIR", dir_.path("x").substr(0, dir_.path("x").size() - 2)}};
    for (const auto &name : names) {
      for (size_t at; (at = text.find(name.first)) != std::string::npos;) {
        text.replace(at, std::strlen(name.first), name.second);
      }
    }
    return text;
  }

  ScratchDir dir_;
};

TEST_P(ModelMemoryLimitTest, SecondCopyOfTheWeightsIsOneErrorLine) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  const ProgramCase &c = GetParam();
  std::vector<std::string> argv;
  for (const std::string &arg : c.args) {
    argv.push_back(expand(arg));
  }
  auto errorLines = [](const ProgramResult &r) {
    std::vector<std::string> errors;
    for (const std::string &line : linesOf(r.err)) {
      if (llvm::StringRef(line).startswith("ERROR")) {
        errors.push_back(line);
      }
    }
    return errors;
  };
  const std::vector<std::string> expected{expand(c.error)};
  if (c.scan) {
    ASSERT_EQ(c.limitsKiB.size(), 2u);
    bool seen = false;
    for (uint64_t limitKiB = c.limitsKiB[0];
         !seen && limitKiB <= c.limitsKiB[1]; limitKiB += scanStepKiB) {
      SCOPED_TRACE(std::to_string(limitKiB) + " KiB of address space");
      const ProgramResult r = runProgram(argv, dir_, "", limitKiB * 1024);
      ASSERT_EQ(r.signal, 0) << c.what << ": ended by a signal\n" << r.err;
      ASSERT_EQ(r.err.find("Check failed"), std::string::npos) << r.err;
      ASSERT_NE(r.exitCode, 0)
          << c.what << ": ran whole before the copy was refused";
      ASSERT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
      const std::vector<std::string> errors = errorLines(r);
      ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << r.err;
      seen = errors == expected;
    }
    EXPECT_TRUE(seen) << c.what << ": no run up to " << c.limitsKiB[1]
                      << " KiB gave " << expected[0];
    return;
  }
  for (uint64_t limitKiB : c.limitsKiB) {
    SCOPED_TRACE(std::to_string(limitKiB) + " KiB of address space");
    const ProgramResult r = runProgram(argv, dir_, "", limitKiB * 1024);
    EXPECT_EQ(r.signal, 0) << c.what << ": ended by a signal\n" << r.err;
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(errorLines(r), expected) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("Check failed"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caffe2Pairs, ModelMemoryLimitTest,
    ::testing::Values(
        ProgramCase{"kestrel, a fully-connected layer on the interpreter",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$I", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1", "$DIR/row.npy"}},
        ProgramCase{"kestrel, a fully-connected layer on the CPU backend",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$I", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1", "-backend=CPU",
                     "$DIR/row.npy"}},
        ProgramCase{"kestrel, a bundle of a fully-connected layer",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$I",
                     "-model-input=data,float,[1,16384]", "-backend=CPU",
                     "-emit-bundle=$DIR/bundle", "-network-name=fc"}},
        ProgramCase{"kestrel, a transpose on the interpreter",
                    transposeNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$I", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1", "$DIR/row.npy"}},
        ProgramCase{"kestrel, a transpose on the CPU backend",
                    transposeNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$I", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1", "-backend=CPU",
                     "$DIR/row.npy"}},
        ProgramCase{"kestrel, a bundle of a transpose",
                    transposeNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$I",
                     "-model-input=data,float,[1,16384]", "-backend=CPU",
                     "-emit-bundle=$DIR/bundle", "-network-name=t"}},
        ProgramCase{"harrier, a fully-connected layer",
                    fcNet,
                    {TARQ_HARRIER, "-m", "$P", "-m", "$I",
                     "-model-input=data,float,[1,16384]",
                     "-dump-profile=$DIR/profile.yaml",
                     "-input-dataset=data,rawbin,dir,$DIR/rows"}},
        // The CPU backend packs a convolution's filter into blocks: a
        // second copy of the filter that a splat of the model's shape
        // folded into.
        ProgramCase{"kestrel, an ONNX convolution whose filter is a splat",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$ONNX", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1", "-backend=CPU",
                     "$DIR/image.npy"},
                    "ERROR: Cannot allocate the 1073741824 bytes of constant "
                    "ConstantOfShape_W__1_constfold (float<2048 x 1 x 1 x "
                    "16384 x 8>): out of memory"},
        // Row-wise quantization transposes the weights into rows: a
        // second copy of them.
        ProgramCase{"kestrel, a row-wise quantized layer on the interpreter",
                    fcTransposedNet, kestrelRowwise("Interpreter"),
                    "ERROR: Cannot allocate the 1073741824 bytes of the "
                    "transpose of constant W for rowwiseqfc (float<16384 x "
                    "16384>): out of memory"},
        ProgramCase{"kestrel, a row-wise quantized layer on the CPU backend",
                    fcTransposedNet, kestrelRowwise("CPU"),
                    "ERROR: Cannot allocate the 1073741824 bytes of the "
                    "transpose of constant W for rowwiseqfc (float<16384 x "
                    "16384>): out of memory"},
        // The reader takes the raw data from the file straight into its
        // tensor; the interpreter's block of constants would be the second
        // copy.
        ProgramCase{"kestrel, an ONNX initializer of a GiB", fcNet,
                    kestrelRun("$DIR/big.onnx", "Interpreter"),
                    "ERROR: Cannot allocate the 1073741824 bytes of constants "
                    "of function $DIR/big.onnx on device_0 (Interpreter): out "
                    "of memory"},
        // Data of another form is parsed with the model, whose values grow
        // past the limit before the model is whole: the initializer is
        // found again in the file.
        ProgramCase{"kestrel, an ONNX initializer of a GiB of float values",
                    fcNet,
                    kestrelRun("$DIR/bigf.onnx", "Interpreter"),
                    "ERROR: Cannot load the model $DIR/bigf.onnx: Cannot "
                    "allocate the 1073741824 bytes of initializer W of the "
                    "model $DIR/bigf.onnx as it is read: out of memory",
                    initNet,
                    {1200000}},
        ProgramCase{"kestrel, a Caffe2 fill of a GiB in a binary init net",
                    transposeNet,
                    {TARQ_KESTREL, "-m", "$P", "-m", "$DIR/init.pb",
                     "-model-input=data", "-image-layout=NonImage", "-topk=1",
                     "$DIR/row.npy"},
                    "ERROR: Cannot load the Caffe2 model $P: Cannot hold the "
                    "model as it is read: out of memory for the operator of "
                    "tensor W, 1342177331 bytes of the network "
                    "$DIR/init.pb"},
        ProgramCase{"kestrel, a TFLite file of 2 GiB", fcNet,
                    kestrelRun("$DIR/big.tflite", "Interpreter"),
                    "ERROR: Cannot load the model $DIR/big.tflite: Cannot "
                    "allocate the 2147483648 bytes of the model file "
                    "$DIR/big.tflite: out of memory"},
        ProgramCase{"kestrel, a fold out of memory on the interpreter", fcNet,
                    kestrelRun("$DIR/fold.onnx", "Interpreter"),
                    foldWithoutMemory},
        ProgramCase{"kestrel, a fold out of memory on the CPU backend", fcNet,
                    kestrelRun("$DIR/fold.onnx", "CPU"), foldWithoutMemory},
        // The activations of a compiled function are had at run time.
        ProgramCase{"kestrel, an activation of 2 GiB on the interpreter", fcNet,
                    kestrelRun("$DIR/expand.onnx", "Interpreter"),
                    "ERROR: Instruction Expand_big_0__1 (allocactivation): "
                    "cannot allocate the 2147483648 bytes of the activation: "
                    "out of memory"},
        ProgramCase{"kestrel, activations of 2 GiB on the CPU backend", fcNet,
                    kestrelRun("$DIR/expand.onnx", "CPU"),
                    "ERROR: Cannot allocate the 2147483648 bytes of "
                    "activations for the run: out of memory"},
        // The process holds about 250 MB before it loads the model: room
        // for neither the fold at load nor the run's result, in which the
        // fill, left unfolded, is computed. (With more room the fold's
        // result fits, and a run that does not fit says so as well.)
        ProgramCase{"kestrel, a fold at load out of memory on the interpreter",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$DIR/splat.onnx", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1",
                     "-backend=Interpreter", "$DIR/one.npy"},
                    noSplatResult,
                    initNet,
                    {400000}},
        ProgramCase{"kestrel, a fold at load out of memory on the CPU backend",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$DIR/splat.onnx", "-model-input=data",
                     "-image-layout=NonImage", "-topk=1", "-backend=CPU",
                     "$DIR/one.npy"},
                    noSplatResult,
                    initNet,
                    {400000}},
        // The same value, recorded by the writer as the output of a
        // folding subgraph, which the importer replays while it loads.
        ProgramCase{"kestrel, a folding record out of memory",
                    fcNet,
                    {TARQ_KESTREL, "-m", "$DIR/record.onnx",
                     "-model-input=data", "-image-layout=NonImage", "-topk=1",
                     "$DIR/one.npy"},
                    noRecordedFold,
                    initNet,
                    {400000}},
        // Room for the GiB of weights and what the process holds besides
        // (here kestrel 350 to 450 MB, osprey up to 100 MB more, the image
        // data set's reader), not for the quarter GiB of their quantized
        // copy: somewhere in the scan from 1.1 GB to 2.3 GB.
        ProgramCase{"kestrel, a channelwise quantized filter",
                    channelwiseNet,
                    kestrelQuantized("$DIR/image.128.npy", "$DIR/cw.yaml",
                                     "-enable-channelwise"),
                    noChannelwiseFilter,
                    channelwiseInitNet,
                    {1300000, 2300000},
                    true},
        ProgramCase{"osprey, a channelwise quantized filter",
                    channelwiseNet,
                    ospreyQuantized("$DIR/grey128.txt", "[1,128,128,1]",
                                    "$DIR/cw.yaml", "-enable-channelwise"),
                    noChannelwiseFilter,
                    channelwiseInitNet,
                    {1300000, 2300000},
                    true},
        ProgramCase{"kestrel, a fused row-wise quantized table",
                    rowwiseSumNet,
                    kestrelQuantized("$DIR/image.4.npy", "$DIR/slws.yaml",
                                     "-enable-rowwise"),
                    noFusedTable,
                    rowwiseSumInitNet,
                    {1300000, 2300000},
                    true},
        ProgramCase{"osprey, a fused row-wise quantized table",
                    rowwiseSumNet,
                    ospreyQuantized("$DIR/grey4.txt", "[1,4,4,1]",
                                    "$DIR/slws.yaml", "-enable-rowwise"),
                    noFusedTable,
                    rowwiseSumInitNet,
                    {1300000, 2300000},
                    true}),
    [](const auto &info) { return caseName(info.param.what); });

/// Tests through the library: each case runs in a death-test child whose
/// address space it limits (threadsafe style, the parent having threads of
/// its own); under AddressSanitizer there is no room for its shadow memory.
class LimitedChildTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (builtWithAddressSanitizer) {
      GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                      "space than the limited run has";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

using HostManagerMemoryLimitTest = LimitedChildTest;
using QuantizedCopyMemoryLimitTest = LimitedChildTest;
using BorrowedWeightsMemoryLimitTest = LimitedChildTest;

/// A module with the weights of the fully-connected case: out = data x W^T
/// through a Transpose of the constant W.
std::unique_ptr<Module> transposedWeightsModule() {
  auto M = std::make_unique<Module>();
  Function *F = M->createFunction("big");
  Placeholder *data =
      M->createPlaceholder(ElemKind::FloatTy, {1, side}, "data", false);
  Constant *W = M->createConstant(ElemKind::FloatTy, {side, side}, "W");
  W->getPayloadMutable().zero();
  auto *T = F->createTranspose("t", W, {1, 0});
  F->createSave("out", F->createMatMul("mm", data, T));
  return M;
}

/// Through the library, the host manager refuses the network with an
/// error naming the constant that cannot be copied, keeps nothing of it,
/// and adds a network that fits afterwards.
TEST_F(HostManagerMemoryLimitTest, AddNetworkRefusesWeightsItCannotCopy) {
  registerFoldingRunner();
  for (const char *backend : {"Interpreter", "CPU"}) {
    SCOPED_TRACE(backend);
    auto child = [&] {
      std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
      configs.push_back(std::make_unique<runtime::DeviceConfig>(backend));
      runtime::HostManager host(std::move(configs), runtime::HostConfig());
      std::unique_ptr<Module> M = transposedWeightsModule();
      // Half a GiB more than the module holds: no second copy of W.
      limitAddressSpace(addressSpaceInUse() + (512ull << 20));
      CompilationContext cctx;
      Error err = host.addNetwork(std::move(M), cctx);
      const auto [message, outOfMemory] = outcomeOf(std::move(err));
      if (!outOfMemory || "ERROR: " + message != noSecondCopy ||
          host.networkAdded("big")) {
        finishChild(false, "refusal: " + message);
      }
      auto small = std::make_unique<Module>();
      Function *F = small->createFunction("small");
      Placeholder *in =
          small->createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
      F->createSave("out", F->createRELU("relu", in));
      CompilationContext smallCctx;
      Error added = host.addNetwork(std::move(small), smallCctx);
      finishChild(!added && host.networkAdded("small"),
                  "small network: " + ERR_TO_STRING(std::move(added)));
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

/// Converting the tensor bound to a placeholder of a GiB to float16 needs
/// half a GiB more: without it the function carries the error to its
/// compile and the tensor stays as it was.
TEST_F(HostManagerMemoryLimitTest, BoundTensorConversionIsTheFunctionsFailure) {
  auto child = [] {
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in =
        M.createPlaceholder(ElemKind::FloatTy, {side, side}, "in", false);
    F->createSave("out", F->createRELU("relu", in));
    PlaceholderBindings bindings;
    bindings.allocate(in);
    limitAddressSpace(addressSpaceInUse() + (256ull << 20));
    PrecisionConfiguration precision;
    TypeAToTypeBFunctionConverter converter(*F, ElemKind::FloatTy,
                                            ElemKind::Float16Ty, precision);
    converter.convertPlaceholder(*in, &bindings);
    Error err = F->takeFailure();
    const std::string message = outcomeOf(std::move(err)).message;
    const bool kept = bindings.get(in)->getElementType() == ElemKind::FloatTy;
    finishChild(kept && message == "Cannot allocate the 536870912 bytes of "
                                   "the float16 copy of a float<16384 x "
                                   "16384> tensor (float16<16384 x 16384>): "
                                   "out of memory",
                "conversion: " + message);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

/// The copies that quantization and dequantization make of a tensor of a
/// model's size: without room for one, the child gets an error naming it,
/// and the source tensor stays as it was.
TEST_F(QuantizedCopyMemoryLimitTest, ACopyThatCannotBeHadIsAnError) {
  const Type filterTy(ElemKind::FloatTy, {side, side});
  const Type int8Ty(ElemKind::Int8QTy, {side, side}, 0.5f, 3);
  // 16384 codes of a row and its float scale and offset.
  const Type fusedTy(ElemKind::UInt8FusedQTy, {side, side + 8}, 1.0f, 0);
  // 16384 four-bit codes of a row and its float16 scale and offset.
  const Type fused4Ty(ElemKind::UInt4FusedFP16QTy, {side, side / 2 + 4}, 1.0f,
                      0);
  const Type floatTy(ElemKind::FloatTy, {side, side});
  auto floatValues = [&](const Type &ty) {
    return "the float values of a " + ty.toString() + " tensor";
  };
  const struct {
    const char *what;
    Type source;
    std::function<Expected<Tensor>(const Tensor &)> copy;
    /// What the message names, and the type of the copy.
    std::string copied;
    Type result;
  } cases[] = {
      {"channelwise quantization", filterTy,
       [](const Tensor &T) {
         std::vector<TensorQuantizationParams> params(side, {0.5f, 0});
         return quantization::tryQuantizeTensor(T, params, ElemKind::Int8QTy, 0,
                                                1, "the i8 filter");
       },
       "the i8 filter", Type(ElemKind::Int8QTy, {side, side}, 1.0f, 0)},
      {"channelwise quantization with parameter tensors", filterTy,
       [](const Tensor &T) {
         Tensor scales(ElemKind::FloatTy, {side});
         Tensor offsets(ElemKind::Int32ITy, {side});
         scales.getHandle<float>().clear(0.5f);
         offsets.zero();
         return quantization::tryQuantizeTensor(
             T, scales, offsets, ElemKind::Int8QTy, 0, 1, "the i8 filter");
       },
       "the i8 filter", Type(ElemKind::Int8QTy, {side, side}, 1.0f, 0)},
      {"dequantization", int8Ty,
       [](const Tensor &T) {
         return quantization::dequantizeTensor(T, ElemKind::FloatTy);
       },
       floatValues(int8Ty), floatTy},
      {"fused row-wise dequantization", fusedTy,
       [](const Tensor &T) {
         return quantization::dequantizeTensor(T, ElemKind::FloatTy);
       },
       floatValues(fusedTy), floatTy},
      {"four-bit fused row-wise dequantization", fused4Ty,
       [](const Tensor &T) {
         return quantization::tensor4BitsFusedRowwiseDequantization(T);
       },
       floatValues(fused4Ty), floatTy},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto child = [&] {
      Tensor source(c.source);
      source.zero();
      // A quarter of the GiB of the larger copies.
      limitAddressSpace(addressSpaceInUse() + (64ull << 20));
      Expected<Tensor> copy = c.copy(source);
      Error err = copy ? Error::success() : copy.takeError();
      const auto [message, outOfMemory] = outcomeOf(std::move(err));
      const std::string expected = "Cannot allocate the " +
                                   std::to_string(c.result.getSizeInBytes()) +
                                   " bytes of " + c.copied + " (" +
                                   c.result.toString() + "): out of memory";
      finishChild(outOfMemory && message == expected &&
                      source.getType().isEqual(c.source),
                  "copy: " + message);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

/// Weights that an embedding framework lends the module (a weight
/// descriptor's buffer) are read where they are: the compile makes no copy
/// of them of its own, and an owned copy, for a rewrite that changes the
/// payload, is an error when it cannot be had. Each case makes the module
/// over a borrowed GiB of 0.25 in a child whose address space then holds
/// what the case makes of it, not a copy of the GiB.
TEST_F(BorrowedWeightsMemoryLimitTest, AreReadInPlaceOrCopiedAsAnError) {
  const Type tableTy(ElemKind::FloatTy, {side, side});
  /// Makes its graph in F over the borrowed constant W, runs its rewrite
  /// and says what is wrong with the result, or nothing.
  using Rewrite = std::function<std::string(Module &, Function &, Constant *)>;
  const struct {
    const char *what;
    /// The room left for the rewrite.
    uint64_t room;
    Rewrite rewrite;
  } cases[] = {
      // The fused table is a quarter of the GiB; 16 of its rows are summed.
      {"fused row-wise quantization of a sparse lengths sum", 512ull << 20,
       [](Module &M, Function &F, Constant *W) -> std::string {
         Placeholder *weights =
             M.createPlaceholder(ElemKind::FloatTy, {16}, "w", false);
         Placeholder *indices =
             M.createPlaceholder(ElemKind::Int64ITy, {16}, "idx", false);
         Placeholder *lengths =
             M.createPlaceholder(ElemKind::Int32ITy, {1}, "len", false);
         F.createSave("out", F.createSparseLengthsWeightedSum(
                                 "slws", W, weights, indices, lengths,
                                 LengthsMode::Variable, 16.0f));
         quantization::QuantizationConfiguration config(
             {{"W:0", {-1.0f, 1.0f}},
              {"w:0", {-1.0f, 1.0f}},
              {"slws:0", {-16.0f, 16.0f}}});
         config.enableRowwise = true;
         std::unique_ptr<Backend> B(
             FactoryRegistry<std::string, Backend>::get("Interpreter"));
         if (Error err = quantization::quantizeFunction(&F, config, *B)) {
           return ERR_TO_STRING(std::move(err));
         }
         for (const Node &N : F.getNodes()) {
           if (const auto *S = llvm::dyn_cast<
                   FusedRowwiseQuantizedSparseLengthsWeightedSumNode>(&N)) {
             return S->getData().dims()[0] == side ? ""
                                                   : "a table of "
                                                     "other rows";
           }
         }
         return "no fused row-wise sum";
       }},
      // A slice of 16 rows of the GiB.
      {"the fold of a slice", 64ull << 20,
       [](Module &, Function &F, Constant *W) -> std::string {
         F.createSave("out", F.createSlice("s", W, {8, 0}, {24, side}));
         CompilationContext cctx;
         createFunctionPass(FunctionPassID::FoldSlicesIntoConstants)
             ->run(&F, cctx);
         if (Error err = F.takeFailure()) {
           return ERR_TO_STRING(std::move(err));
         }
         const auto *save = llvm::cast<SaveNode>(&F.getNodes().back());
         const auto *C = llvm::dyn_cast<Constant>(save->getInput().getNode());
         return C && C != W &&
                        C->getPayload().getHandle<float>().at({15, side - 1}) ==
                            0.25f
                    ? ""
                    : "the slice did not fold";
       }},
      // The float16 copy is half the GiB.
      {"the float16 conversion of a constant", 768ull << 20,
       [](Module &, Function &F, Constant *W) -> std::string {
         F.setState(1);
         F.createSave("out", F.createConvertTo("c", W, ElemKind::Float16Ty));
         CompilationContext cctx;
         createFunctionPass(FunctionPassID::OptimizeConversions)->run(&F, cctx);
         if (Error err = F.takeFailure()) {
           return ERR_TO_STRING(std::move(err));
         }
         const auto *save = llvm::cast<SaveNode>(&F.getNodes().back());
         const auto *C = llvm::dyn_cast<Constant>(save->getInput().getNode());
         return C && C->getPayload().getElementType() == ElemKind::Float16Ty &&
                        float(C->getPayload().getHandle<float16>().raw(
                            side * side - 1)) == 0.25f
                    ? ""
                    : "the conversion did not fold";
       }},
      // The int8 copy is a quarter of the GiB; 0.25 is the code 32.
      {"the int8 quantization of a constant", 512ull << 20,
       [](Module &, Function &F, Constant *W) -> std::string {
         F.setState(1);
         F.createSave(
             "out", F.createQuantize("q", W, ElemKind::Int8QTy, 1.0f / 128, 0));
         CompilationContext cctx;
         convertQuantizedConstants(&F, cctx);
         if (Error err = F.takeFailure()) {
           return ERR_TO_STRING(std::move(err));
         }
         const auto *save = llvm::cast<SaveNode>(&F.getNodes().back());
         const auto *C = llvm::dyn_cast<Constant>(save->getInput().getNode());
         return C && C->getPayload().getElementType() == ElemKind::Int8QTy &&
                        C->getPayload().getHandle<int8_t>().raw(0) == 32
                    ? ""
                    : "the quantization did not fold";
       }},
      // A rewrite that changes the payload needs its own copy: one that
      // cannot be had is an error naming the constant, which keeps the
      // view.
      {"an owned copy", 256ull << 20,
       [](Module &, Function &, Constant *W) -> std::string {
         const char *view = W->getPayload().getUnsafePtr();
         Error err = W->tryEnsureIsOwned();
         const std::string message = outcomeOf(std::move(err)).message;
         const std::string expected =
             "Cannot allocate the 1073741824 bytes of the owned copy of "
             "constant W (float<16384 x 16384>): out of memory";
         return message == expected && W->getPayload().isUnowned() &&
                        W->getPayload().getUnsafePtr() == view
                    ? ""
                    : message;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto child = [&] {
      void *buffer = alignedAlloc(tableTy.getSizeInBytes(), TensorAlignment);
      std::fill_n(static_cast<float *>(buffer), tableTy.size(), 0.25f);
      Module M;
      Function *F = M.createFunction("f");
      Constant *W = M.createConstant("W", Tensor(buffer, tableTy), "*");
      limitAddressSpace(addressSpaceInUse() + c.room);
      const std::string wrong = c.rewrite(M, *F, W);
      finishChild(wrong.empty(), std::string(c.what) + ": " + wrong);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

} // namespace
