// Whole networks on the interpreter through the execution engine: ONNX
// models of element-wise mixes, selects, gathers, resizes, reductions and
// top-k against the NumPy outputs that tests/models/make_kernel_models.py
// recorded; the committed CNN and MLP against PyTorch's outputs at two
// batch sizes; a model that loads only with loader-side folding, whose
// folded constants must be what the unfolded graph computes; concurrent
// requests through the host manager; recurrent layers with known weights;
// gradients against finite differences; and the small CNN quantized from a
// profile recorded on the interpreter.

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Importer/ProtobufLoader.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Quantization.h"
#include "tarq/Runtime/HostManager/HostManager.h"

#include "llvm/Support/JSON.h"
#include "llvm/Support/MemoryBuffer.h"

#include "GraphOptimizerTestUtils.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tarq;

namespace {

// Joins the compiled-in models directory and a fixture name, so the tests find their files
// whatever the working directory is.
std::string modelPath(const std::string &file) {
  return std::string(TARQ_TEST_MODELS_DIR) + "/" + file;
}

// A file that cannot be opened is recorded as a failure, but an empty string still comes back,
// because gtest's fatal assertions cannot be used in a function that returns a value. Callers
// therefore go on and must notice the empty result themselves, through a failed JSON parse or a
// size check.
std::string readBytes(const std::string &path) {
  auto buf = llvm::MemoryBuffer::getFile(path);
  EXPECT_TRUE(bool(buf)) << path;
  return buf ? (*buf)->getBuffer().str() : std::string();
}

// One entry of a model's JSON description. The name finds the placeholder in the loader, and the
// type string decides how wide the recorded elements are: "float32" means 4 bytes, anything else
// is read as 8-byte integers.
struct TensorMeta {
  std::string name, type;
  std::vector<dim_t> shape;
};

std::vector<TensorMeta> metaList(const llvm::json::Object &o,
                                 llvm::StringRef key) {
  // The order of the JSON array is kept, because the position in the list also names the data
  // file: input 0 is read from NAME.in.0.bin. The key must exist and hold objects with a name, a
  // type and an integer shape, since the lookups are dereferenced directly.
  std::vector<TensorMeta> list;
  for (const llvm::json::Value &v : *o.getArray(key)) {
    const llvm::json::Object &t = *v.getAsObject();
    TensorMeta m{t.getString("name")->str(), t.getString("type")->str(), {}};
    for (const llvm::json::Value &d : *t.getArray("shape")) {
      m.shape.push_back(dim_t(*d.getAsInteger()));
    }
    list.push_back(m);
  }
  return list;
}

/// The elements of \p t as doubles, whatever its element kind.
std::vector<double> valuesOf(const Tensor &t) {
  // Widening to double lets one comparison loop serve float and integer outputs. Floats and 32-bit
  // integers convert exactly; 64-bit integers do so up to 2^53 in magnitude, and referenceOf
  // applies the same conversion to its side.
  std::vector<double> v(t.size());
  const char *p = t.getUnsafePtr();
  for (size_t i = 0; i < v.size(); ++i) {
    switch (t.getElementType()) {
    case ElemKind::FloatTy: {
      float f;
      std::memcpy(&f, p + 4 * i, 4);
      v[i] = f;
      break;
    }
    case ElemKind::Int32ITy: {
      int32_t x;
      std::memcpy(&x, p + 4 * i, 4);
      v[i] = x;
      break;
    }
    case ElemKind::Int64ITy: {
      int64_t x;
      std::memcpy(&x, p + 8 * i, 8);
      v[i] = double(x);
      break;
    }
    default:
      // Returning at the first element reports an unsupported kind once instead of once per
      // element. The vector keeps its full length, filled with zeros, so the caller's size check
      // still passes and the recorded failure is what marks the test.
      ADD_FAILURE() << "unexpected output kind " << t.getType().toString();
      return v;
    }
  }
  return v;
}

/// The reference values of \p file, stored as \p type.
std::vector<double> referenceOf(const std::string &file,
                                const std::string &type) {
  const std::string bytes = readBytes(file);
  std::vector<double> v;
  // Integer references are 8 bytes wide even when the tensor holds 32-bit integers, which valuesOf
  // reads at their own width. Both loops stop before a partial element: 10 bytes of float32 data
  // give two values and leave the last two bytes out.
  if (type == "float32") {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float f;
      std::memcpy(&f, bytes.data() + i, 4);
      v.push_back(f);
    }
  } else {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      int64_t x;
      std::memcpy(&x, bytes.data() + i, 8);
      v.push_back(double(x));
    }
  }
  return v;
}

// The parameter is the base name shared by a model's files: the .onnx graph, the .json description
// and the numbered .bin inputs and outputs.
class InterpreterModelsTest : public ::testing::TestWithParam<const char *> {};

// The models whose operators the importer loads run; the others wait for
// the importer (Greater, GatherElements, ReduceSum with its axes as an
// input).
TEST_P(InterpreterModelsTest, MatchesNumPy) {
  const std::string name = GetParam();
  auto json = llvm::json::parse(readBytes(modelPath(name + ".json")));
  ASSERT_TRUE(bool(json)) << llvm::toString(json.takeError());
  const llvm::json::Object &meta = *json->getAsObject();
  const auto inputs = metaList(meta, "inputs");
  const auto outputs = metaList(meta, "outputs");

  // The runner is registered before the loader is built, because loading, with any folding it
  // does, happens inside the loader's constructor, which reports through err.
  registerFoldingRunner();
  ExecutionEngine EE("Interpreter");
  Function *F = EE.getModule().createFunction(name);
  Error err = Error::empty();
  // The empty name and type lists leave the input shapes to the model file, unlike loadModel
  // below, which imposes one.
  ONNXModelLoader loader(modelPath(name + ".onnx"), {}, {}, *F, &err);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));

  PlaceholderBindings bindings;
  for (Placeholder *PH : EE.getModule().getPlaceholders()) {
    bindings.allocate(PH);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto PH = loader.getInputByName(inputs[i].name);
    ASSERT_TRUE(bool(PH)) << inputs[i].name;
    Tensor *T = bindings.get(*PH);
    const std::string bytes =
        readBytes(modelPath(name + ".in." + std::to_string(i) + ".bin"));
    // The size check has to stop the test before the copy: a fixture larger than the tensor would
    // write past its buffer, and a smaller one would leave part of the input unset.
    ASSERT_EQ(bytes.size(), T->getSizeInBytes()) << inputs[i].name;
    std::memcpy(T->getUnsafePtr(), bytes.data(), bytes.size());
  }
  // Outputs are resolved by name in the order of the JSON list, so that outs[i], outputs[i] and
  // the file NAME.out.i.bin describe the same tensor in the comparison loop.
  std::vector<Placeholder *> outs;
  for (const TensorMeta &m : outputs) {
    auto PH = loader.getOutputByName(m.name);
    ASSERT_TRUE(bool(PH)) << m.name;
    outs.push_back(*PH);
  }
  EE.compile(CompilationMode::Infer);
  EE.run(bindings);

  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i].name);
    const Tensor *T = bindings.get(outs[i]);
    // A wrong shape does not end the test, so a result with the right number of elements in
    // another shape still has its values compared. A wrong element count does end it, since the
    // loop indexes both vectors with the same k.
    EXPECT_EQ(T->dims().vec(), outputs[i].shape);
    const std::vector<double> got = valuesOf(*T);
    const std::vector<double> want = referenceOf(
        modelPath(name + ".out." + std::to_string(i) + ".bin"),
        outputs[i].type);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      // The floor of 1.0 makes the tolerance absolute for small values: 0.001 may be off by 1e-5,
      // while 200 may be off by 2e-3.
      if (outputs[i].type == "float32") {
        // Sums and library functions may differ from NumPy's in the last
        // places: a relative tolerance of 1e-5.
        EXPECT_NEAR(got[k], want[k], 1e-5 * std::max(1.0, std::fabs(want[k])))
            << "element " << k;
      } else {
        // Integer results must match exactly, so an index that differs by one place fails even
        // where the selected values would be nearly equal.
        EXPECT_EQ(got[k], want[k]) << "element " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, InterpreterModelsTest,
                         ::testing::Values("kernels_elementwise",
                                           "kernels_select", "kernels_gather",
                                           "kernels_resize", "kernels_reduce",
                                           "kernels_topk"));

/// The committed fixtures are whole: every model has its files.
TEST(InterpreterModelFixtures, EveryModelHasItsFiles) {
  // These names repeat the list that instantiates InterpreterModelsTest; a model added there has
  // to be added here too for its files to be checked.
  for (const char *name : {"kernels_elementwise", "kernels_select",
                           "kernels_gather", "kernels_resize",
                           "kernels_reduce", "kernels_topk"}) {
    SCOPED_TRACE(name);
    auto json = llvm::json::parse(readBytes(modelPath(std::string(name) +
                                                      ".json")));
    ASSERT_TRUE(bool(json)) << llvm::toString(json.takeError());
    const auto outputs = metaList(*json->getAsObject(), "outputs");
    for (size_t i = 0; i < outputs.size(); ++i) {
      // Starting at 1 gives a scalar, whose shape is empty, one element. A float32 output of shape
      // [2, 3] needs 6 * 4 = 24 bytes, and an integer output of the same shape 48.
      size_t n = 1;
      for (dim_t d : outputs[i].shape) {
        n *= d;
      }
      const size_t width = outputs[i].type == "float32" ? 4 : 8;
      EXPECT_EQ(readBytes(modelPath(std::string(name) + ".out." +
                                    std::to_string(i) + ".bin"))
                    .size(),
                n * width);
    }
    EXPECT_FALSE(readBytes(modelPath(std::string(name) + ".onnx")).empty());
  }
}

//===----------------------------------------------------------------------===//
// The committed networks against PyTorch, loader-side folding, concurrent
// requests, recurrent layers, gradients and quantization
//===----------------------------------------------------------------------===//


const std::string modelsDir = TARQ_TEST_MODELS_DIR;

/// The little-endian floats of a reference file, as a tensor of \p dims.
Tensor readFloats(const std::string &name, llvm::ArrayRef<dim_t> dims) {
  // The bytes go into the tensor without swapping, so the host must be little-endian like the
  // file. A missing or short file is reported through the stream state and the byte count, yet the
  // tensor is still returned and the test continues with it.
  Tensor T(ElemKind::FloatTy, dims);
  std::ifstream in(modelsDir + "/" + name, std::ios::binary);
  EXPECT_TRUE(bool(in)) << name;
  in.read(T.getUnsafePtr(), std::streamsize(T.getSizeInBytes()));
  EXPECT_EQ(size_t(in.gcount()), T.getSizeInBytes()) << name;
  return T;
}

/// A model loaded into a new function of \p M with its one input given
/// the type \p inputTy, folding on the interpreter as kestrel does; the
/// output placeholder.
Placeholder *loadModel(Module &M, const std::string &file, const Type &inputTy,
                       Function *&F, bool fold = true) {
  // The loader is local and gone on return; what the caller keeps are pointers into M, so M must
  // outlive both F and the returned placeholder. A failed load is recorded here and gives nullptr,
  // which callers have to check before using the result.
  registerFoldingRunner();
  F = M.createFunction(file);
  Error err = Error::empty();
  const char *names[] = {"input"};
  // Names and types are parallel arrays: the type at index 0 belongs to "input". Setting it here
  // is what lets one model file run at several batch sizes, for example small_cnn.onnx at [1, 3,
  // 32, 32] and at [4, 3, 32, 32].
  TypeRef types[] = {M.uniqueType(inputTy)};
  ONNXModelLoader loader(modelsDir + "/" + file, names, types, *F, &err,
                         /*zipMode=*/false, nullptr,
                         /*disableConstFoldInLoader=*/!fold);
  EXPECT_FALSE(ERR_TO_BOOL(std::move(err))) << file;
  auto out = loader.getSingleOutput();
  EXPECT_TRUE(bool(out)) << file;
  return out ? *out : nullptr;
}

/// Every element of \p got within \p rel of \p want, relative to the larger
/// of the element and a floor that keeps near-zero outputs meaningful.
void expectClose(const Tensor &got, const Tensor &want, double rel,
                 const std::string &what) {
  // Both tensors must hold floats. The size assertion leaves this helper but not the calling test,
  // so code after the call still runs.
  auto G = got.getHandle<float>();
  auto W = want.getHandle<float>();
  ASSERT_EQ(G.size(), W.size()) << what;
  for (size_t i = 0; i < G.size(); ++i) {
    const double w = W.raw(i);
    // With rel = 1e-5, an expected 2.0 allows 2e-5, while an expected 0.001 is treated as 0.01 and
    // allows 1e-7. A NaN on either side fails, because the comparison with it is false.
    EXPECT_LE(std::fabs(G.raw(i) - w), rel * std::max(std::fabs(w), 1e-2))
        << what << " at " << i << ": " << G.raw(i) << " vs " << w;
  }
}

// One run of a model at a fixed batch size. The field what also becomes the gtest case name, so it
// must be unique within the suite and hold just letters, digits and underscores.
struct ModelCase {
  const char *what;
  const char *model;
  const char *reference; // prefix of NAME.input.bin, NAME.output.bin
  std::vector<dim_t> input, output;
};

class ModelsOnTheInterpreter : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelsOnTheInterpreter, GivePyTorchsOutputs) {
  const ModelCase &c = GetParam();
  ExecutionEngine EE("Interpreter");
  Module &M = EE.getModule();
  Function *F;
  Placeholder *out =
      loadModel(M, c.model, Type(ElemKind::FloatTy, c.input), F);
  // Fatal, because out is the key for the final lookup in the bindings and is null when loading
  // failed.
  ASSERT_TRUE(out);
  Tensor input = readFloats(std::string(c.reference) + ".input.bin", c.input);
  Tensor want = readFloats(std::string(c.reference) + ".output.bin", c.output);
  EE.compile(CompilationMode::Infer);
  PlaceholderBindings bindings;
  // Walks the whole module, so the output placeholder gets a tensor as well as the input. This
  // comes before the input is set by name, which needs a bound tensor to fill.
  for (Placeholder *PH : M.getPlaceholders()) {
    bindings.allocate(PH);
  }
  updateInputPlaceholdersByName(bindings, &M, {"input"}, {&input});
  EE.run(bindings);
  expectClose(*bindings.get(out), want, 1e-5, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, ModelsOnTheInterpreter,
    ::testing::Values(
        ModelCase{"small_cnn", "small_cnn.onnx", "small_cnn", {1, 3, 32, 32},
                  {1, 10}},
        ModelCase{"small_cnn_batch4", "small_cnn.onnx", "small_cnn.batch4",
                  {4, 3, 32, 32}, {4, 10}},
        ModelCase{"mlp_batch2", "mlp.onnx", "mlp", {2, 1, 28, 28}, {2, 10}},
        ModelCase{"mlp_batch1", "mlp.onnx", "mlp.batch1", {1, 1, 28, 28},
                  {1, 10}}),
    [](const ::testing::TestParamInfo<ModelCase> &info) {
      return std::string(info.param.what);
    });

//===----------------------------------------------------------------------===//
// Loader-side folding
//===----------------------------------------------------------------------===//

TEST(InterpreterFolding, AModelThatNeedsFoldingLoadsAndRuns) {
  // Without folding the Reshape has no constant shape: the model does not
  // load.
  {
    // The load that is expected to fail gets a module of its own, so whatever it built before
    // stopping cannot end up in the module that is compiled and run below.
    Module M;
    Function *F = M.createFunction("unfolded");
    Error err = Error::empty();
    const char *names[] = {"input"};
    TypeRef types[] = {M.uniqueType(ElemKind::FloatTy, {2, 3, 2})};
    ONNXModelLoader loader(modelsDir + "/folding.onnx", names, types, *F, &err,
                           false, nullptr, /*disableConstFoldInLoader=*/true);
    EXPECT_TRUE(ERR_TO_BOOL(std::move(err)));
  }

  ExecutionEngine EE("Interpreter");
  Module &M = EE.getModule();
  Function *F;
  Placeholder *out =
      loadModel(M, "folding.onnx", Type(ElemKind::FloatTy, {2, 3, 2}), F);
  ASSERT_TRUE(out);
  // Nothing of the constant subgraphs is left in the function.
  for (const Node &N : F->getNodes()) {
    // The node kinds of the constant subgraphs stand in for the subgraphs themselves: if one
    // survived in F, folding was skipped or its result was not put in place of the nodes.
    EXPECT_FALSE(llvm::isa<ConcatNode>(N) || llvm::isa<AddNode>(N) ||
                 llvm::isa<MulNode>(N))
        << N.getDebugDesc();
  }
  // The module is checked as well as F, since a helper function made for folding would sit beside
  // the model's function and not show up among its nodes.
  for (const Function *G : M.getFunctions()) {
    EXPECT_NE(G->getName(), "eval_const_fold__");
  }

  // The folded weights are what the unfolded Mul and Add compute on the
  // model's initializers, run on the interpreter, bit for bit.
  Constant *w = M.getConstantByName("w");
  ASSERT_TRUE(w);
  {
    // The model is parsed a second time, straight through protobuf, to get at the raw
    // initializers: the loaded module above already holds the folded result instead of its
    // operands.
    onnx::ModelProto model;
    std::ifstream file(modelsDir + "/folding.onnx", std::ios::binary);
    ASSERT_TRUE(model.ParseFromIstream(&file));
    Module ref;
    Function *G = ref.createFunction("weights");
    std::map<std::string, Constant *> init;
    for (const onnx::TensorProto &t : model.graph().initializer()) {
      Tensor T;
      ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
      init[t.name()] = ref.createConstant(t.name(), std::move(T));
    }
    // The graph below uses exactly w1, two and w2. Checking the count makes an initializer added
    // to the model fail here instead of being silently left out of the reference.
    ASSERT_EQ(init.size(), 3u);
    Constant *w1 = init.at("w1");
    // The element-wise nodes get operands of equal shape, so the scalar is broadcast by hand: [1,
    // 1] is tiled six times along axis 0 to [6, 1], then four times along axis 1 to [6, 4].
    NodeValue two = G->createReshape("two_r", init.at("two"), {1, 1});
    NodeValue scaled = G->createMul(
        "w1x2", w1, G->createTile("two_t", G->createTile("two_rows", two, 6, 0),
                                  4, 1));
    auto *save = G->createSave("w", G->createAdd("w", scaled, init.at("w2")));
    PlaceholderBindings bindings;
    // Binding the result placeholder is enough, since everything else the function reads is a
    // constant.
    bindings.allocate(save->getPlaceholder());
    ASSERT_FALSE(ERR_TO_BOOL(runConstantFunction(*G, bindings)));
    EXPECT_TRUE(bindings.get(save->getPlaceholder())
                    ->isEqualImpl(w->getPayload(), /*isBitwise=*/true, 0.0f, true));
  }

  // Folding the right weights is not sufficient on its own; the loaded network must also use them
  // correctly, so it is run end to end against the recorded output.
  Tensor input = readFloats("folding.input.bin", {2, 3, 2});
  Tensor want = readFloats("folding.output.bin", {2, 4});
  EE.compile(CompilationMode::Infer);
  PlaceholderBindings bindings;
  for (Placeholder *PH : M.getPlaceholders()) {
    bindings.allocate(PH);
  }
  updateInputPlaceholdersByName(bindings, &M, {"input"}, {&input});
  EE.run(bindings);
  expectClose(*bindings.get(out), want, 1e-5, "folding");
}

/// A model of one BatchBoxCox over initializers: data [2, 3] and lambdas of
/// \p lambdas elements each.
std::string boxCoxModel(int64_t lambdas) {
  // Building the model in memory lets the test vary one shape without a fixture for each case. The
  // returned string holds the serialized bytes that the loader receives in place of a file's
  // contents.
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(11);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("g");
  auto initializer = [&](const char *name, std::vector<int64_t> dims) {
    onnx::TensorProto *t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    int64_t n = 1;
    for (int64_t d : dims) {
      t->add_dims(d);
      n *= d;
    }
    // The values count up from 0.5, so they are strictly positive and distinct: [2, 3] gives n = 6
    // and the values 0.5 to 5.5, and two lambdas are 0.5 and 1.5.
    for (int64_t i = 0; i < n; ++i) {
      t->add_float_data(0.5f + float(i));
    }
  };
  initializer("data", {2, 3});
  initializer("l1", {lambdas});
  initializer("l2", {lambdas});
  onnx::NodeProto *node = graph->add_node();
  node->set_op_type("BatchBoxCox");
  for (const char *in : {"data", "l1", "l2"}) {
    node->add_input(in);
  }
  node->add_output("y");
  onnx::ValueInfoProto *out = graph->add_output();
  out->set_name("y");
  out->mutable_type()->mutable_tensor_type()->set_elem_type(
      onnx::TensorProto::FLOAT);
  return model.SerializeAsString();
}

TEST(InterpreterFolding, AnOperatorThatDoesNotVerifyIsAnErrorNotAFold) {
  // Lambdas must have one entry per column; folding them runs lowering,
  // which trusts the node's shapes.
  registerFoldingRunner();
  // The data has three columns, so 2 is the mismatch and 3 the valid shape. The valid case shows
  // that the error comes from the shape and not from the operator being unsupported or the model
  // being malformed.
  for (int64_t lambdas : {2, 3}) {
    SCOPED_TRACE(lambdas);
    const std::string bytes = boxCoxModel(lambdas);
    Module M;
    Function *F = M.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader("boxcox.onnx", {}, {}, *F, &err, false, nullptr,
                           /*disableConstFoldInLoader=*/false, false, nullptr,
                           &bytes);
    // A load without an error turns into the text "success", so one string serves both cases:
    // compared whole for the valid model, searched for the operator's name for the invalid one.
    const std::string message = ERR_TO_STRING(std::move(err));
    if (lambdas == 3) {
      EXPECT_EQ(message, "success") << "a valid operator folds";
      continue;
    }
    // Matching just the operator's name ties the error to this node while leaving the rest of the
    // message free to change.
    EXPECT_NE(message.find("BatchBoxCox"), std::string::npos) << message;
  }
}

//===----------------------------------------------------------------------===//
// Concurrent requests through the host manager
//===----------------------------------------------------------------------===//

TEST(InterpreterHost, ServesConcurrentRequestsForTwoNetworks) {
  // One device is configured for both networks, so requests from the four threads below meet on
  // the same interpreter.
  std::vector<std::unique_ptr<runtime::DeviceConfig>> configs;
  configs.push_back(std::make_unique<runtime::DeviceConfig>("Interpreter"));
  runtime::HostManager host(std::move(configs));

  // "square" computes x * x + x, "affine" x * 3 - 1, both over [8].
  auto module = std::make_unique<Module>();
  // This reference and the node pointers taken below stay valid across the move into addNetwork:
  // moving a unique_ptr changes the owner, not the address of the Module. The threads later use x
  // and outs as binding keys, so the host has to keep the module alive while they run.
  Module &M = *module;
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {8}, "x", false);
  Function *square = M.createFunction("square");
  auto *squareOut = square->createSave(
      "out", square->createAdd("add", square->createMul("mul", x, x), x));
  Function *affine = M.createFunction("affine");
  auto *three = affine->createSplat(
      "three", M.uniqueType(ElemKind::FloatTy, {8}), 3.0f);
  auto *one =
      affine->createSplat("one", M.uniqueType(ElemKind::FloatTy, {8}), 1.0f);
  auto *affineOut = affine->createSave(
      "out", affine->createSub("sub", affine->createMul("mul", x, three), one));
  // Indexed by net below: 0 is "square" and 1 is "affine". The order must agree with the name and
  // the formula chosen in the thread body.
  Placeholder *outs[2] = {squareOut->getPlaceholder(),
                          affineOut->getPlaceholder()};
  CompilationContext cctx;
  ASSERT_FALSE(ERR_TO_BOOL(host.addNetwork(std::move(module), cctx)));

  constexpr unsigned threads = 4, perThread = 6;
  // Guards failures, the one object that the threads modify in common. They collect text instead
  // of asserting, so the verdict is given once, on the main thread, after the joins.
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (unsigned t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // already running. The other captures are references to locals that outlive the threads, which
    // are joined before the test ends.
    callers.emplace_back([&, t] {
      for (unsigned i = 0; i < perThread; ++i) {
        // In the same round, threads 0 and 2 ask for one network and threads 1 and 3 for the
        // other, and each thread switches network on its next request. That gives 24 requests, 12
        // for each network.
        const unsigned net = (t + i) % 2;
        auto context = std::make_unique<ExecutionContext>();
        auto *bindings = context->getPlaceholderBindings();
        auto X = bindings->allocate(x)->getHandle<float>();
        for (dim_t e = 0; e < 8; ++e) {
          // The value depends on thread, element and round, so results mixed up between requests
          // show. With t = 1, e = 2 and i = 3 the input is 3: "square" must give 12 and "affine"
          // 8.
          X.raw(e) = float(t) - float(e) * 0.5f + float(i);
        }
        bindings->allocate(outs[net]);
        // The context is handed over as the unique_ptr itself, so the call can take it and put it
        // back. The bindings are therefore fetched again through context below instead of through
        // the earlier pointer.
        Error err = host.runNetworkBlocking(net ? "affine" : "square", context);
        std::string problem = err ? ERR_TO_STRING(std::move(err)) : "";
        if (problem.empty()) {
          auto Y = context->getPlaceholderBindings()
                       ->get(outs[net])
                       ->getHandle<float>();
          for (dim_t e = 0; e < 8; ++e) {
            const float v = float(t) - float(e) * 0.5f + float(i);
            const float want = net ? v * 3.0f - 1.0f : v * v + v;
            // Exact comparison is sound here: the inputs are multiples of 0.5 between -3.5 and 8,
            // so every product and sum is represented in a float without rounding. Several wrong
            // elements still count as one problem for the request.
            if (Y.raw(e) != want) {
              problem = "wrong value";
            }
          }
        }
        if (!problem.empty()) {
          std::lock_guard<std::mutex> guard(lock);
          failures.push_back(problem);
        }
      }
    });
  }
  // All threads must have finished before failures is read without the lock.
  for (std::thread &caller : callers) {
    caller.join();
  }
  // Calling front() on an empty vector would be invalid, but gtest evaluates the streamed message
  // just when the expectation fails, and then there is at least one entry.
  EXPECT_TRUE(failures.empty()) << failures.front();
}


//===----------------------------------------------------------------------===//
// Recurrent layers with known weights
//===----------------------------------------------------------------------===//

using Matrix = std::vector<std::vector<double>>;

/// The values of placeholder \p name as a rows x cols matrix (a vector is
/// one row).
Matrix matrixOf(Module &M, PlaceholderBindings &bindings,
                const std::string &name) {
  Placeholder *PH = M.getPlaceholderByNameSlow(name);
  EXPECT_TRUE(PH) << name;
  auto H = bindings.get(PH)->getHandle<float>();
  // A bias of shape [4] becomes a 1 x 4 matrix, which is the form affine expects for b. The
  // elements are then read in row-major order, so element [r][c] is at r * cols + c.
  const dim_t rows = H.dims().size() == 2 ? H.dims()[0] : 1;
  const dim_t cols = H.dims().size() == 2 ? H.dims()[1] : H.dims()[0];
  Matrix m(rows, std::vector<double>(cols));
  for (dim_t r = 0; r < rows; ++r) {
    for (dim_t c = 0; c < cols; ++c) {
      m[r][c] = H.raw(r * cols + c);
    }
  }
  return m;
}

/// x W + b, b broadcast over the rows.
Matrix affine(const Matrix &x, const Matrix &W, const Matrix &b) {
  // The columns of x must match the rows of W, and b must have one entry per column of W. For a
  // first step, x is 2 x 3, W is 3 x 4 and b is 1 x 4, giving a 2 x 4 result. W must not be empty,
  // as its first row sets the width.
  Matrix y(x.size(), std::vector<double>(W[0].size()));
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t j = 0; j < W[0].size(); ++j) {
      double s = b[0][j];
      for (size_t k = 0; k < W.size(); ++k) {
        s += x[i][k] * W[k][j];
      }
      y[i][j] = s;
    }
  }
  return y;
}

// The result takes the shape of a, and b must be at least that large. It is built in a copy, so
// callers may assign it back to one of the operands, as the recurrent steps do with their state.
template <class Fn> Matrix zip(const Matrix &a, const Matrix &b, Fn fn) {
  Matrix y = a;
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < a[i].size(); ++j) {
      y[i][j] = fn(a[i][j], b[i][j]);
    }
  }
  return y;
}

// Reuses zip by passing the matrix as both operands and ignoring the second value.
template <class Fn> Matrix map(const Matrix &a, Fn fn) {
  return zip(a, a, [&](double x, double) { return fn(x); });
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

Matrix add(const Matrix &a, const Matrix &b) {
  return zip(a, b, [](double x, double y) { return x + y; });
}
// This is the element-wise product that gates apply to a state; matrix products go through affine.
Matrix mul(const Matrix &a, const Matrix &b) {
  return zip(a, b, [](double x, double y) { return x * y; });
}

enum class Cell { RNN, GRU, LSTM };

// The field what names the function, the gtest case and the failure messages; cell selects both
// the layer to build and the reference equations.
struct RecurrentCase {
  const char *what;
  Cell cell;
};

class RecurrentOnTheInterpreter
    : public ::testing::TestWithParam<RecurrentCase> {};

TEST_P(RecurrentOnTheInterpreter, MatchesTheCellEquations) {
  // Two steps over a batch of 2, inputs of 3, hidden 4, outputs 5. Every
  // weight gets a known value; the reference follows the cell equations in
  // double.
  const RecurrentCase &c = GetParam();
  // The input, hidden and output sizes differ from one another, so a weight with two dimensions
  // exchanged no longer fits the equations. Two steps are needed to see the state carried from one
  // step to the next.
  constexpr unsigned B = 2, I = 3, H = 4, O = 5, steps = 2;
  ExecutionEngine EE("Interpreter");
  Module &M = EE.getModule();
  Function *F = M.createFunction(c.what);
  PlaceholderBindings bindings;
  std::vector<NodeValue> xs;
  for (unsigned t = 0; t < steps; ++t) {
    xs.push_back(M.createPlaceholder(ElemKind::FloatTy, {B, I},
                                     "x" + std::to_string(t), false));
  }
  std::vector<NodeValue> outputs;
  switch (c.cell) {
  case Cell::RNN:
    F->createSimpleRNN(bindings, "cell", xs, B, H, O, outputs);
    break;
  case Cell::GRU:
    F->createGRU(bindings, "cell", xs, B, H, O, outputs);
    break;
  case Cell::LSTM:
    F->createLSTM(bindings, "cell", xs, B, H, O, outputs);
    break;
  }
  // Each step's output gets its own save node, and the placeholder pointers are kept because both
  // nodes are requested under the same name. Their order is the step order in which the reference
  // is built.
  std::vector<Placeholder *> saved;
  for (NodeValue out : outputs) {
    saved.push_back(F->createSave("save", out)->getPlaceholder());
  }
  // Known values for every placeholder, states included.
  unsigned seed = 1;
  // This runs after the layer and the save nodes exist, so it reaches weights, biases, initial
  // states and inputs alike. Tensors that are already bound are overwritten in place; the others
  // are allocated first.
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.get(PH);
    if (!T) {
      T = bindings.allocate(PH);
    }
    auto V = T->getHandle<float>();
    for (size_t i = 0; i < V.size(); ++i) {
      // Gives multiples of 1/16 from -0.5 to 0.5. For seed 1, element 0 is (11 - 8) / 16 = 0.1875
      // and element 1 is (48 % 17 - 8) / 16 = 0.375. The cast to int comes before subtracting 8,
      // as the unsigned remainder would otherwise wrap below zero.
      V.raw(i) = float(int((i * 37 + seed * 11) % 17) - 8) / 16.0f;
    }
    seed++;
  }
  // Reads the tensors that the network itself is about to use, so it must be called after they are
  // filled; the reference needs no weights of its own.
  auto weights = [&](const std::string &name) {
    return matrixOf(M, bindings, name);
  };
  std::vector<Matrix> expected;
  if (c.cell == Cell::RNN) {
    Matrix h = weights("cell_initial_state");
    for (unsigned t = 0; t < steps; ++t) {
      const Matrix x = weights("x" + std::to_string(t));
      // Both the state and the input term bring their own bias, and both are added before the
      // tanh. The output is taken from the updated h, which the next step then starts from.
      h = map(add(affine(h, weights("cell_Whh"), weights("cell_Bhh")),
                  affine(x, weights("cell_Wxh"), weights("cell_Bxh"))),
              [](double v) { return std::tanh(v); });
      expected.push_back(affine(h, weights("cell_Why"), weights("cell_Bhy")));
    }
  } else if (c.cell == Cell::GRU) {
    Matrix h = weights("initial_state");
    // The state is a parameter because the candidate is computed from r * h and not from h. For
    // "z", "bz1", "bz2" this reads cell_Whz with cell_bz1 for the state and cell_Wxz with cell_bz2
    // for the input.
    auto gate = [&](const Matrix &state, const Matrix &x, const char *g,
                    const char *b1, const char *b2) {
      return add(affine(state, weights(std::string("cell_Wh") + g),
                        weights(std::string("cell_") + b1)),
                 affine(x, weights(std::string("cell_Wx") + g),
                        weights(std::string("cell_") + b2)));
    };
    for (unsigned t = 0; t < steps; ++t) {
      const Matrix x = weights("x" + std::to_string(t));
      const Matrix z = map(gate(h, x, "z", "bz1", "bz2"), sigmoid);
      const Matrix r = map(gate(h, x, "r", "br1", "br2"), sigmoid);
      // The reset gate is applied to the state before it is multiplied by the weights; applying it
      // after the matrix product would be a different GRU variant with other results.
      const Matrix hh = map(gate(mul(r, h), x, "h", "bh1", "bh2"),
                            [](double v) { return std::tanh(v); });
      // Here z weighs the old state and 1 - z the candidate, a convention that some formulations
      // reverse. With z = 0.75, an old value of 0.4 and a candidate of 0, the new value is 0.3.
      h = add(mul(z, h), mul(map(z, [](double v) { return 1 - v; }), hh));
      expected.push_back(affine(h, weights("cell_Why"), weights("cell_by")));
    }
  } else {
    Matrix h = weights("initial_hidden_state");
    Matrix cs = weights("initial_cell_state");
    // Unlike the GRU's helper, this one reads h by reference, so all four gates of a step must be
    // evaluated before h is reassigned.
    auto gate = [&](const Matrix &x, const std::string &g) {
      return add(affine(h, weights("cell_Wh" + g), weights("cell_b" + g + "1")),
                 affine(x, weights("cell_Wx" + g), weights("cell_b" + g + "2")));
    };
    for (unsigned t = 0; t < steps; ++t) {
      const Matrix x = weights("x" + std::to_string(t));
      const Matrix f = map(gate(x, "f"), sigmoid);
      const Matrix i = map(gate(x, "i"), sigmoid);
      const Matrix o = map(gate(x, "o"), sigmoid);
      const Matrix g =
          map(gate(x, "c"), [](double v) { return std::tanh(v); });
      // The cell state is updated first because h is computed from the new cs. With f = 1 and i =
      // 0 the cell state passes through unchanged.
      cs = add(mul(f, cs), mul(i, g));
      h = mul(o, map(cs, [](double v) { return std::tanh(v); }));
      expected.push_back(affine(h, weights("cell_Why"), weights("cell_by")));
    }
  }

  EE.compile(CompilationMode::Infer);
  EE.run(bindings);
  // Checked before the loop because saved's index is also used on expected: the layer must have
  // produced one output per step.
  ASSERT_EQ(saved.size(), expected.size());
  for (size_t t = 0; t < saved.size(); ++t) {
    auto Y = bindings.get(saved[t])->getHandle<float>();
    for (unsigned b = 0; b < B; ++b) {
      for (unsigned o = 0; o < O; ++o) {
        const double want = expected[t][b][o];
        EXPECT_NEAR(Y.at({b, o}), want, 1e-5 * std::max(1.0, std::fabs(want)))
            << c.what << " step " << t << " [" << b << ", " << o << "]";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interpreter, RecurrentOnTheInterpreter,
    ::testing::Values(RecurrentCase{"rnn", Cell::RNN},
                      RecurrentCase{"gru", Cell::GRU},
                      RecurrentCase{"lstm", Cell::LSTM}),
    [](const ::testing::TestParamInfo<RecurrentCase> &info) {
      return std::string(info.param.what);
    });

//===----------------------------------------------------------------------===//
// Gradients against finite differences
//===----------------------------------------------------------------------===//

TEST(InterpreterTraining, GradientsMatchFiniteDifferences) {
  // loss = 1/2 sum((sigmoid(tanh(x W1 + b1) W2 + b2) - t)^2): the gradient
  // graph's value for every weight against central differences of the
  // forward graph, both run on the interpreter.
  ExecutionEngine EE("Interpreter");
  Module &M = EE.getModule();
  Function *F = M.createFunction("forward");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  auto *t = M.createPlaceholder(ElemKind::FloatTy, {2, 2}, "t", false);
  // The last argument marks a placeholder as trainable. The two weights and two biases are, while
  // x and t are not, and the gradient comparison covers exactly these four.
  auto *W1 = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "W1", true);
  auto *b1 = M.createPlaceholder(ElemKind::FloatTy, {4}, "b1", true);
  auto *W2 = M.createPlaceholder(ElemKind::FloatTy, {4, 2}, "W2", true);
  auto *b2 = M.createPlaceholder(ElemKind::FloatTy, {2}, "b2", true);
  auto *hidden = F->createTanh("tanh", F->createFullyConnected("fc1", x, W1, b1));
  auto *y = F->createSigmoid("sig", F->createFullyConnected("fc2", hidden, W2, b2));
  // What is saved is the regression node's result, not a loss value. The loss lambda below
  // computes the sum of squares from this tensor and t.
  Placeholder *out =
      F->createSave("out", F->createRegression("reg", y, t))->getPlaceholder();

  TrainingConfig config;
  PlaceholderGradientList gradients;
  // Differentiation comes before the placeholders are allocated, so the loop below also binds the
  // gradient placeholders it adds to the module. The list pairs each weight with the placeholder
  // that receives its gradient.
  Function *G = differentiate(F, config, "train", &gradients);
  ASSERT_EQ(G->getName(), "train");

  PlaceholderBindings bindings;
  unsigned seed = 3;
  for (Placeholder *PH : M.getPlaceholders()) {
    auto V = bindings.allocate(PH)->getHandle<float>();
    for (size_t i = 0; i < V.size(); ++i) {
      // Spreads the values over -11/12 to 11/12. For seed 3, element 0 is (21 - 11) / 12, about
      // 0.83, and element 1 is (50 % 23 - 11) / 12, about -0.58.
      V.raw(i) = float(int((i * 29 + seed * 7) % 23) - 11) / 12.0f;
    }
    seed++;
  }
  EE.compile(CompilationMode::Train);

  // Runs the forward function on whatever the weight tensors hold at that moment, so changing an
  // element and calling this again gives the loss at the new point. The sum is kept in double,
  // because the caller subtracts two nearly equal results.
  auto loss = [&]() {
    EE.run(bindings, "forward");
    auto Y = bindings.get(out)->getHandle<float>();
    auto T = bindings.get(t)->getHandle<float>();
    double sum = 0;
    for (size_t i = 0; i < Y.size(); ++i) {
      sum += 0.5 * (double(Y.raw(i)) - T.raw(i)) * (double(Y.raw(i)) - T.raw(i));
    }
    return sum;
  };

  // The gradients must be computed at the unchanged weights, hence before the loop below starts to
  // move them. They are cloned so that the comparison has its own copies while the bindings are
  // used for the many forward runs.
  EE.run(bindings, "train");
  std::map<Placeholder *, Tensor> analytic;
  for (auto &entry : gradients) {
    analytic[entry.first] = bindings.get(entry.second)->clone();
  }
  for (Placeholder *weight : {W1, b1, W2, b2}) {
    ASSERT_TRUE(analytic.count(weight)) << weight->getName().str();
    auto Wh = bindings.get(weight)->getHandle<float>();
    auto Gh = analytic[weight].getHandle<float>();
    for (size_t i = 0; i < Wh.size(); ++i) {
      const float saved = Wh.raw(i);
      // The step is a compromise for a float network: a much smaller one would drown the
      // difference in rounding, while the error of a central difference grows with the square of
      // the step.
      const float eps = 1e-2f;
      Wh.raw(i) = saved + eps;
      const double up = loss();
      Wh.raw(i) = saved - eps;
      const double down = loss();
      // Restored from the saved value, since adding and subtracting eps in float need not return
      // to the same number. A leftover shift would distort the differences for the remaining
      // elements.
      Wh.raw(i) = saved;
      const double numeric = (up - down) / (2.0 * eps);
      // The absolute part covers gradients near zero, where rounding dominates. A numeric gradient
      // of 0.2 allows 0.001 + 0.002 = 0.003.
      EXPECT_NEAR(Gh.raw(i), numeric, 1e-3 + 1e-2 * std::fabs(numeric))
          << weight->getName().str() << "[" << i << "]";
    }
  }
}

//===----------------------------------------------------------------------===//
// The small CNN quantized from a profile recorded on the interpreter
//===----------------------------------------------------------------------===//

/// The index of the largest value of each row of \p T [rows, cols].
std::vector<dim_t> topClasses(const Tensor &T) {
  auto H = T.getHandle<float>();
  const dim_t rows = H.dims()[0], cols = H.dims()[1];
  // Each row starts with class 0 as its best, so the scan begins at column 1. The strict
  // comparison keeps the lowest index on a tie: [0.5, 0.5] gives 0 and [0.1, 0.7, 0.2] gives 1.
  std::vector<dim_t> top(rows);
  for (dim_t r = 0; r < rows; ++r) {
    for (dim_t c = 1; c < cols; ++c) {
      if (H.at({r, c}) > H.at({r, top[r]})) {
        top[r] = c;
      }
    }
  }
  return top;
}

TEST(InterpreterQuantizedModels, TheSmallCNNClassifiesLikeTheFloatNetwork) {
  // The five committed inputs (batch 4 and batch 1) in one batch of 5.
  Tensor four = readFloats("small_cnn.batch4.input.bin", {4, 3, 32, 32});
  Tensor one = readFloats("small_cnn.input.bin", {1, 3, 32, 32});
  Tensor inputs(ElemKind::FloatTy, {5, 3, 32, 32});
  // The batch is the outermost dimension, so whole images can be joined by copying bytes. One
  // image takes 3 * 32 * 32 * 4 = 12288 bytes, which puts the fifth at offset 49152.
  std::memcpy(inputs.getUnsafePtr(), four.getUnsafePtr(), four.getSizeInBytes());
  std::memcpy(inputs.getUnsafePtr() + four.getSizeInBytes(), one.getUnsafePtr(),
              one.getSizeInBytes());
  const Type inputTy(ElemKind::FloatTy, {5, 3, 32, 32});

  auto runOnce = [&](CompilationContext &cctx, PlaceholderBindings &bindings,
                     ExecutionEngine &EE, Placeholder *&out) -> Function * {
    Module &M = EE.getModule();
    Function *F;
    out = loadModel(M, "small_cnn.onnx", inputTy, F);
    EE.compile(cctx);
    // Tensors are bound after compilation, so the loop sees the module's placeholders as
    // compilation left them. EE owns the module, so it must outlive the use of out.
    for (Placeholder *PH : M.getPlaceholders()) {
      if (!bindings.get(PH)) {
        bindings.allocate(PH);
      }
    }
    updateInputPlaceholdersByName(bindings, &M, {"input"}, {&inputs});
    EE.run(bindings);
    return F;
  };

  // The float network's classes.
  std::vector<dim_t> floatClasses;
  Tensor floatOutput;
  {
    ExecutionEngine EE("Interpreter");
    CompilationContext cctx;
    PlaceholderBindings bindings;
    Placeholder *out;
    runOnce(cctx, bindings, EE, out);
    floatClasses = topClasses(*bindings.get(out));
    // Cloned because the bindings that own the tensor end with this block, while the quantized
    // runs below still compare with it.
    floatOutput = bindings.get(out)->clone();
  }

  // A profile of the same inputs, recorded on the interpreter itself (the
  // host manager profiles on another backend).
  std::vector<NodeProfilingInfo> profile;
  {
    // The backend is driven by hand here: optimize for profiling, compile, bind, execute, then
    // read the profile. The function, the lowering map and the bindings must all last until the
    // profile has been generated.
    std::unique_ptr<Backend> B = createBackend("Interpreter");
    Module M;
    Function *F;
    loadModel(M, "small_cnn.onnx", inputTy, F);
    PlaceholderBindings bindings;
    LoweredInfoMap lowered;
    // This context receives the bindings, unlike those of the other runs, so optimization may
    // already bind tensors for the profile. The allocation loop below skips whatever is bound and
    // leaves such tensors in place.
    CompilationContext cctx(&bindings, &lowered);
    cctx.precisionConfiguration.quantizationMode =
        PrecisionConfiguration::QuantizationMode::Profile;
    ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(F, *B, cctx)));
    auto compiled = B->compile(F, cctx.backendOptions);
    ASSERT_TRUE(bool(compiled));
    for (Placeholder *PH : M.getPlaceholders()) {
      if (!bindings.get(PH)) {
        bindings.allocate(PH);
      }
    }
    updateInputPlaceholdersByName(bindings, &M, {"input"}, {&inputs});
    // The bindings move into the context, which leaves the local object emptied. What execution
    // recorded is therefore read back through the context.
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(std::move(bindings)));
    ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
    profile = quantization::generateNodeProfilingInfos(
        *context.getPlaceholderBindings(), F, lowered);
    ASSERT_FALSE(profile.empty());
  }

  for (ElemKind precision : {ElemKind::Int8QTy, ElemKind::Int16QTy}) {
    // Quantization rewrites the loaded function, so each precision starts from a fresh engine and
    // a fresh load. The load uses the same file and input type as the profiling run, so the
    // profile describes the same graph.
    ExecutionEngine EE("Interpreter");
    LoweredInfoMap lowered;
    CompilationContext cctx(nullptr, &lowered);
    cctx.precisionConfiguration.quantizationMode =
        PrecisionConfiguration::QuantizationMode::Quantize;
    cctx.precisionConfiguration.quantizationConfiguration.infos = profile;
    cctx.precisionConfiguration.quantizationConfiguration.precision = precision;
    PlaceholderBindings bindings;
    Placeholder *out;
    runOnce(cctx, bindings, EE, out);
    const char *what = precision == ElemKind::Int8QTy ? "int8" : "int16";
    // Classes are compared instead of values, since quantization shifts the probabilities.
    // topClasses reads floats, so the quantized network must still deliver a float output.
    EXPECT_EQ(topClasses(*bindings.get(out)), floatClasses) << what;
    // The network did run in integers: its probabilities moved.
    EXPECT_FALSE(bindings.get(out)->isEqualImpl(floatOutput, true, 0, false))
        << what;
  }
}

//===----------------------------------------------------------------------===//
// The default graph pipelines keep what the models compute
//===----------------------------------------------------------------------===//

TEST(InterpreterPipelines, TheDefaultPipelinesKeepWhatTheModelsCompute) {
  const ModelCase models[] = {
      {"small_cnn", "small_cnn.onnx", "small_cnn", {1, 3, 32, 32}, {1, 10}},
      {"mlp", "mlp.onnx", "mlp", {2, 1, 28, 28}, {2, 10}}};
  for (const ModelCase &c : models) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F;
    ASSERT_TRUE(loadModel(M, c.model, Type(ElemKind::FloatTy, c.input), F));
    Tensor input = readFloats(std::string(c.reference) + ".input.bin", c.input);
    std::unique_ptr<Backend> B = createBackend("Interpreter");
    // Serves the comparison for whichever function it is given, with bindings as both input and
    // result: it binds what is missing, runs the function and hands the filled tensors back to the
    // caller.
    auto runner = [&](Function *G, PlaceholderBindings &bindings) {
      for (Placeholder *PH : M.getPlaceholders()) {
        if (!bindings.get(PH)) {
          // New tensors are zeroed, so a placeholder that the function does not write holds the
          // same contents in both runs.
          bindings.allocate(PH)->zero();
        }
      }
      updateInputPlaceholdersByName(bindings, &M, {"input"}, {&input});
      // Only lowered for the interpreter: no graph optimization of its own,
      // so the pipelines' work is what the two runs differ by.
      CompilationContext cctx;
      cctx.optimizationOptions.onlyLowerFunctions.insert(G);
      ASSERT_FALSE(ERR_TO_BOOL(optimizeFunction(G, *B, cctx)));
      auto compiled = B->compile(G, cctx.backendOptions);
      ASSERT_TRUE(bool(compiled));
      ExecutionContext context(
          std::make_unique<PlaceholderBindings>(std::move(bindings)));
      ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context)));
      // The tensors were moved into the context for execution; without moving them back, the
      // caller would find its bindings empty and have no outputs to compare.
      bindings = std::move(*context.movePlaceholderBindings());
    };
    unsigned compared = 0;
    auto compare = [&](const Tensor &before, const Tensor &after,
                       llvm::StringRef name) {
      // Tensors of other kinds are passed over because expectClose reads floats. The counter
      // records that at least one comparison took place; otherwise a run that compared nothing
      // would pass.
      if (before.getElementType() == ElemKind::FloatTy) {
        expectClose(after, before, 1e-5, name.str());
        compared++;
      }
    };
    graphopt_test::PipelineComparison::run(F, runner, compare);
    EXPECT_GT(compared, 0u);
  }
}

} // namespace
