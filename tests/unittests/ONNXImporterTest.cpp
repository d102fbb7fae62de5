/*
 * Builds small ONNX models in memory, runs them through the model loader, the tensor readers and
 * the doc-string readers, and compares the module, types, bytes or error text that results with
 * tables of expected values. The builders make a model that loads or nearly loads, a row of a
 * table changes one thing in it, and bytesOf and loadBytes send it through the parser into a fresh
 * Module. outcomeOf then turns the returned error into a message and a code. Symbol definitions,
 * the constant function runner and the raw data threshold are global to the process, so a test
 * that changes one resets it before it ends. Forms that need a real path, such as zip archives and
 * input listings, go through a TempFile.
 */
#include "tarq/Importer/ONNXModelLoader.h"

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Support/ZipUtils.h"

#include "ProtobufWireTestSupport.h"
#include "UnicodeBlanks.h"

#include "glog/logging.h"
#include "google/protobuf/text_format.h"
#include "llvm/ADT/ScopeExit.h"
#include "llvm/Support/Casting.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarq;
using tarq::testing_support::protoFieldHead;
using ErrorCode = ErrorValue::ErrorCode;

namespace {

//===----------------------------------------------------------------------===//
// Helpers
//===----------------------------------------------------------------------===//

/// "success", or the message and code of a failure.
struct Outcome {
  // The default doubles as the result of a run without an error, so a table can name "success" in
  // the same column as the refusals and one string comparison covers both.
  std::string message = "success";
  // UNKNOWN is also the code of many refusals in the tables below, so the code alone does not tell
  // a success from a failure. The message has to be compared as well.
  ErrorCode code = ErrorCode::UNKNOWN;
};

// Only peeks at the error's value: a null pointer means that there was no error, and the defaults
// of Outcome stand. The error is taken by value, so callers move it in, and a test that loads
// again with the same variable first assigns a new Error::empty() to it.
Outcome outcomeOf(Error err) {
  Outcome o;
  if (const ErrorValue *v = err.peekErrorValue()) {
    o.message = v->getMessage();
    o.code = v->getErrorCode();
  }
  return o;
}

// Drops the value of a successful result and keeps only the fact that it succeeded. For a failure
// takeError moves the error out and the overload above reads it, which leaves the Expected without
// its error, so the parameter binds only to temporaries and moved objects.
template <typename T> Outcome outcomeOf(Expected<T> &&e) {
  return e ? Outcome() : outcomeOf(e.takeError());
}

/// The loader with its protected parts open to the tests.
class TestLoader : public ONNXModelLoader {
public:
  using ONNXModelLoader::fillUpdatedTQPs;
  using ONNXModelLoader::foldNodeResults;
  using ONNXModelLoader::isQuantizedWithOutParams;
  using ONNXModelLoader::ONNXModelLoader;
  using ONNXModelLoader::runDeserializedConstFold;
  using ONNXModelLoader::setupPartitions;
  using ONNXModelLoader::setupUpdatedTQPMap;

  // Sets the flag that a load derives from the producer name of the model. With it the type
  // readers can be tried in custom-operator mode on a loader that has read no model.
  void setCustomOps(bool on) { useTarqCustomOps_ = on; }
  // With the flag on, setupPartitions takes over an existing function of the partition's name and
  // insists that it has no nodes yet.
  void setExistingModuleMode(bool on) { existingModuleMode_ = on; }
  // Tells whether the metadata entry clipQuantRangeToFP16Key has reached the loader.
  // ModuleFormReadsMetadataAndPositions shows that it does so only in a load that also replaces
  // dummy parameters.
  bool clipsToFP16() const { return clipQuantRangeToFP16_; }
  // The position in the list is the dummy offset: after the mapping "a@0@@b@1", entry 0 holds the
  // parameters of a and entry 1 those of b. An offset inside the list that no entry names keeps
  // the scale 0.
  const std::vector<TensorQuantizationParams> &updatedTQPs() const {
    return updatedTQPs_;
  }
  llvm::StringMap<Function *> &partitions() { return partitionFunctions_; }
  void setReplaceDummyTQPs(bool on) { replaceDummyTQPs_ = on; }
  // Enters a value under a model name as if a node or initializer had produced it, so that what
  // looks names up afterwards finds it. An entry that is already there is overwritten.
  void registerValue(const std::string &name, NodeValue v) {
    namedValues_[name] = v;
  }
};

// Sets the IR version, one import of the default operator set and a graph name. The defaults 7 and
// 13 come back in expected texts such as "opset_version-13, ir_version-7", so changing them breaks
// those rows. The graph has no output, which is refused by itself, so a test that loads the model
// adds one.
onnx::ModelProto baseModel(int64_t irVersion = 7, int64_t opset = 13) {
  onnx::ModelProto m;
  m.set_ir_version(irVersion);
  m.set_producer_name("test");
  auto *imp = m.add_opset_import();
  imp->set_domain("");
  imp->set_version(opset);
  m.mutable_graph()->set_name("g");
  return m;
}

void setTensorType(onnx::ValueInfoProto *v, int32_t elemType,
                   const std::vector<int64_t> &dims) {
  // The mutable accessors create what is absent, so this works on a new value and on one that has
  // a type already. Old dimensions are cleared first, which lets a case reshape an input that
  // addInput made. Dimensions are stored unchecked, negative and huge ones included, since the
  // loader's checks are what is tested.
  auto *t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(elemType);
  auto *shape = t->mutable_shape();
  shape->clear_dim();
  for (int64_t d : dims) {
    shape->add_dim()->set_dim_value(d);
  }
}

// The returned value belongs to the graph. Callers use it to chain a doc string onto the new
// input, as in addInput(m, "x", {2}, type)->set_doc_string(doc).
onnx::ValueInfoProto *addInput(onnx::ModelProto &m, const std::string &name,
                               const std::vector<int64_t> &dims,
                               int32_t elemType = onnx::TensorProto::FLOAT) {
  auto *v = m.mutable_graph()->add_input();
  v->set_name(name);
  setTensorType(v, elemType, dims);
  return v;
}

// The declared dimensions and element type are optional for the loader:
// EveryHeldTypeLoadsFromEachOfItsFields adds outputs that have a name and nothing else, and they
// load with the type of the value they save.
onnx::ValueInfoProto *addOutput(onnx::ModelProto &m, const std::string &name,
                                const std::vector<int64_t> &dims = {},
                                int32_t elemType = onnx::TensorProto::FLOAT) {
  auto *v = m.mutable_graph()->add_output();
  v->set_name(name);
  setTensorType(v, elemType, dims);
  return v;
}

/// A float tensor, its values in raw_data or in float_data.
onnx::TensorProto floatTensor(const std::string &name,
                              const std::vector<int64_t> &dims,
                              const std::vector<float> &values,
                              bool raw = true) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) {
    t.add_dims(d);
  }
  // raw_data takes the floats as they lie in memory. ONNX defines this field as little-endian, so
  // the bytes are right on a little-endian host. The count of values is not compared with the
  // dimensions, which the file tests use to write a tensor with too many bytes.
  if (raw) {
    t.set_raw_data(std::string(reinterpret_cast<const char *>(values.data()),
                               values.size() * sizeof(float)));
  } else {
    for (float v : values) {
      t.add_float_data(v);
    }
  }
  return t;
}

// Stores a copy of the tensor. A doc string or folding record set through the returned pointer
// goes into the model, and the tensor of the caller stays as it was.
onnx::TensorProto *addInitializer(onnx::ModelProto &m,
                                  const onnx::TensorProto &t) {
  auto *init = m.mutable_graph()->add_initializer();
  *init = t;
  return init;
}

// Leaves the attributes to the caller, who adds them through the returned pointer. An input that
// names no value is accepted here and becomes the loader's business.
onnx::NodeProto *addNode(onnx::ModelProto &m, const std::string &type,
                         const std::vector<std::string> &inputs,
                         const std::vector<std::string> &outputs,
                         const std::string &name = "") {
  auto *n = m.mutable_graph()->add_node();
  n->set_op_type(type);
  n->set_name(name);
  for (const auto &i : inputs) {
    n->add_input(i);
  }
  for (const auto &o : outputs) {
    n->add_output(o);
  }
  return n;
}

// Appends without looking for an entry of the same key, so a key can stand twice in a model.
// DescriptionsFillTheConfiguration uses this to show that the first entry counts.
void addMetadata(onnx::ModelProto &m, const std::string &key,
                 const std::string &value) {
  auto *e = m.add_metadata_props();
  e->set_key(key);
  e->set_value(value);
}

/// A model that loads without any operator: an input and two weights
/// saved as outputs.
onnx::ModelProto weightsModel() {
  onnx::ModelProto m = baseModel();
  addInput(m, "data", {2, 3});
  // The two weights use the two storage forms: w has 16 bytes in raw_data, b has 3 values in
  // float_data, so a case can damage either form. Cases reach them by position, w as initializer
  // and output 0 and b as 1, with data as input 0. New values therefore belong at the end.
  addInitializer(m, floatTensor("w", {2, 2}, {1, 2, 3, 4}));
  addInitializer(m, floatTensor("b", {3}, {5, 6, 7}, /* raw */ false));
  addOutput(m, "w", {2, 2});
  addOutput(m, "b", {3});
  return m;
}

// A model that does not serialize ends the whole run through CHECK. Incomplete bytes would
// otherwise reach the loader and look like one of the refusals that the tests expect.
std::string bytesOf(const onnx::ModelProto &m) {
  std::string s;
  CHECK(m.SerializeToString(&s));
  return s;
}

/// Loads the model bytes \p bytes, as if read from \p fileName, into \p F.
Error loadBytes(const std::string &bytes, Function &F,
                std::unique_ptr<TestLoader> *loaderOut = nullptr,
                llvm::ArrayRef<const char *> names = {},
                llvm::ArrayRef<TypeRef> types = {},
                const std::string &fileName = "model.onnx") {
  Error err = Error::empty();
  // The loader does its whole work in the constructor and reports through err. The bytes are
  // handed over by pointer, so fileName is not opened here; it selects the text or binary form and
  // appears in messages.
  auto loader =
      std::make_unique<TestLoader>(fileName, names, types, F, &err, false,
                                   nullptr, false, false, nullptr, &bytes);
  // The loader is handed out whether or not the load succeeded, so a caller checks the returned
  // error before it asks the loader for inputs or outputs.
  if (loaderOut) {
    *loaderOut = std::move(loader);
  }
  return err;
}

// Serializes the message and parses it again, so parsing is part of each test that starts from a
// ModelProto, and the loader never shares memory with the caller's message.
Error loadModel(const onnx::ModelProto &m, Function &F,
                std::unique_ptr<TestLoader> *loaderOut = nullptr) {
  return loadBytes(bytesOf(m), F, loaderOut);
}

/// The constant that \p F saves into the output placeholder \p name, or
/// null. An initializer that is a graph output leaves the name to the
/// output's placeholder.
Constant *savedConstant(Module &M, Function &F, llvm::StringRef name) {
  // Walks backwards from the result: the output's placeholder, the save that writes it, then the
  // input of that save. A name without a placeholder, a placeholder without a save and a save of
  // something other than a constant all end in null, so callers need one check.
  Placeholder *PH = M.getPlaceholderByNameSlow(name);
  SaveNode *save = PH ? getOutputSave(&F, PH) : nullptr;
  return save ? llvm::dyn_cast<Constant>(save->getInput().getNode())
              : nullptr;
}

/// A file in the test's temporary folder, removed at the end.
class TempFile {
public:
  // Makes up a path and creates no file. The process id keeps test processes that run side by side
  // apart, and the counter keeps files of one process apart: with process id 41 and the suffix
  // ".onnx" the first two paths end in "41_0.onnx" and "41_1.onnx".
  explicit TempFile(const std::string &suffix)
      : path_(testing::TempDir() + "onnx_importer_" +
              std::to_string(::getpid()) + "_" + std::to_string(counter_++) +
              suffix) {}
  // If nothing was ever written to the path, remove fails and its result is ignored, so a test may
  // leave early without having made the file.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }
  // Opening truncates, so a second write replaces the content. The stream is closed when the
  // function returns, which puts all bytes in the file before a loader opens the path. Binary mode
  // keeps line ends and zero bytes as given.
  void write(const std::string &bytes) const {
    std::ofstream out(path_, std::ios::binary);
    out << bytes;
  }

private:
  static inline int counter_ = 0;
  std::string path_;
};

/// Writes \p m in the zip form: the model record without its
/// initializers, which go into "weight_" records.
void writeZipModel(const onnx::ModelProto &m, const std::string &path,
                   const std::string &weightsText = "") {
  // Works on a copy because the initializers are cleared: the model record must not hold them, and
  // the loop below still reads them from m to write one record for each.
  onnx::ModelProto stripped = m;
  stripped.mutable_graph()->clear_initializer();
  std::ofstream out(path, std::ios::binary);
  ZipWriter zip(&out, "model");
  const std::string model = bytesOf(stripped);
  EXPECT_FALSE(
      ERR_TO_BOOL(zip.writeRecord("model", model.data(), model.size())));
  // The number of weight records is itself a record, written as decimal text. A caller can put
  // another text in its place: with "3" and a model of two initializers the loader goes on to look
  // for weight_2, which does not exist.
  const std::string count = weightsText.empty()
                                ? std::to_string(m.graph().initializer_size())
                                : weightsText;
  EXPECT_FALSE(
      ERR_TO_BOOL(zip.writeRecord("weights", count.data(), count.size())));
  for (int i = 0; i < m.graph().initializer_size(); ++i) {
    std::string w;
    m.graph().initializer(i).SerializeToString(&w);
    EXPECT_FALSE(ERR_TO_BOOL(
        zip.writeRecord("weight_" + std::to_string(i), w.data(), w.size())));
  }
  // Finishes the archive after the last record. The helper's expectations record a failure and go
  // on, so a broken archive shows up here as well as in the load that follows.
  EXPECT_FALSE(ERR_TO_BOOL(zip.writeEndOfFile()));
}

/// Restores the symbol definitions when a test ends.
struct SymbolScope {
  // Replaces the whole list of definitions. The destructor sets an empty list and not the one
  // found here, so scopes must not be nested.
  explicit SymbolScope(const std::vector<std::string> &entries) {
    setOnnxDefineSymbol(entries);
  }
  ~SymbolScope() { setOnnxDefineSymbol({}); }
};

// The folder comes from a macro that the build has to define as a string literal.
std::string modelsDir() { return TARQ_TEST_MODELS_DIR; }

// A file that cannot be opened gives an empty string and no error, so the caller has to check the
// size before it relies on the content.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//===----------------------------------------------------------------------===//
// Untrusted models: every bad model is an error
//===----------------------------------------------------------------------===//

struct BadModelCase {
  const char *name;
  // Runs on a newly built weightsModel in each row, so rows neither see each other's changes nor
  // depend on their order.
  std::function<void(onnx::ModelProto &)> mutate;
  std::string message;
  ErrorCode code;
  /// Compare the whole message, or only its start.
  bool prefixOnly = false;
};

// The starting model loads without an error, as the truncation and reading tests show, so a
// refusal here comes from the one change that the row makes. Message and code are both compared,
// and a reworded message therefore has to be changed in the table too.
TEST(ONNXImporterBadModels, EveryBadModelIsAnError) {
  using TP = onnx::TensorProto;
  const BadModelCase cases[] = {
      {"ir version 2 is too old",
       [](onnx::ModelProto &m) { m.set_ir_version(2); },
       "This ONNX model with ir_version < 3 is too old to be supported.",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_ONNX_VERSION},
      {"a negative ir version is not a huge one",
       [](onnx::ModelProto &m) { m.set_ir_version(-1); },
       "This ONNX model with ir_version < 3 is too old to be supported.",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_ONNX_VERSION},
      {"no operator set", [](onnx::ModelProto &m) { m.clear_opset_import(); },
       "The opset of this ONNX model is not supported.", ErrorCode::UNKNOWN},
      {"the first default operator set has version 0",
       [](onnx::ModelProto &m) {
         // The first import of the default operator set decides. The valid version 13 that follows
         // is added to show that the loader does not go on to look for a better one.
         m.mutable_opset_import(0)->set_version(0);
         auto *later = m.add_opset_import();
         later->set_version(13);
       },
       "The opset of this ONNX model is not supported.", ErrorCode::UNKNOWN},
      {"an unknown operator",
       [](onnx::ModelProto &m) { addNode(m, "NoSuchOp", {"data"}, {"y"}); },
       "Failed to load operator NoSuchOp .",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_OPERATOR},
      {"a writer record outside custom-operator mode without its subgraph",
       [](onnx::ModelProto &m) {
         // The two external_data entries say that w is result 0 of the node named fold. The record
         // is followed although the model is not in custom-operator mode, and since the node has
         // no subgraph attribute, that is what the refusal names.
         addNode(m, constFoldSubgraphNodeName, {}, {"w"}, "fold");
         auto *w = m.mutable_graph()->mutable_initializer(0);
         auto *name = w->add_external_data();
         name->set_key("ConstFoldNodeName");
         name->set_value("fold");
         auto *resNo = w->add_external_data();
         resNo->set_key("ConstFoldResNo");
         resNo->set_value("0");
       },
       "Expected associated subgraph for fold", ErrorCode::UNKNOWN},
      {"raw data shorter than the dimensions",
       [](onnx::ModelProto &m) {
         // Cuts the raw bytes of w from 16 to 12, room for three floats, while the dimensions
         // still ask for 2 x 2 values of 4 bytes.
         m.mutable_graph()->mutable_initializer(0)->mutable_raw_data()->resize(
             12);
       },
       "Tensor w of type float<2 x 2> needs 16 bytes of raw data, but the "
       "model gives 12",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
      {"raw data longer than the dimensions",
       [](onnx::ModelProto &m) {
         // Four more bytes make 20. A surplus is refused just like a shortage, so the sizes have
         // to agree exactly and trailing bytes are not dropped without a word.
         m.mutable_graph()->mutable_initializer(0)->mutable_raw_data()->append(
             4, '\0');
       },
       "Tensor w of type float<2 x 2> needs 16 bytes of raw data, but the "
       "model gives 20",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
      {"fewer typed values than the dimensions",
       [](onnx::ModelProto &m) {
         // b keeps its 3 values in float_data; without the last one 2 are left for the dimension
         // 3. For a typed field the message counts values and not bytes.
         m.mutable_graph()
             ->mutable_initializer(1)
             ->mutable_float_data()
             ->RemoveLast();
       },
       "Tensor b of type float<3> needs 3 values, but the model gives 2",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
      {"a negative dimension",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_initializer(0)->set_dims(0, -2);
       },
       "Dimension 0 of tensor w is -2, outside [0, 4294967295]",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE},
      {"a dimension beyond 32 bits",
       [](onnx::ModelProto &m) {
         // 1 << 32 is 4294967296, one more than the largest dimension the loader takes. The row
         // pins the upper edge of the range.
         m.mutable_graph()->mutable_initializer(0)->set_dims(1, 1LL << 32);
       },
       "Dimension 1 of tensor w is 4294967296, outside [0, 4294967295]",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE},
      {"seven dimensions",
       [](onnx::ModelProto &m) {
         auto *w = m.mutable_graph()->mutable_initializer(0);
         // The dimensions 2 x 2 and five more of size 1 make a rank of seven. The element count is
         // still 4 and fits the raw data, so only the rank can be the reason for the refusal.
         for (int i = 0; i < 5; ++i) {
           w->add_dims(1);
         }
       },
       "Tensor w has 7 dimensions; at most 6 are supported",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE},
      {"an element count that overflows",
       [](onnx::ModelProto &m) {
         auto *w = m.mutable_graph()->mutable_initializer(0);
         w->clear_dims();
         // Each dimension is 2147483648 and lies inside the permitted range, but their product is
         // 2 to the power of 93, which does not fit 64 bits. The count therefore has to be checked
         // while it is multiplied up, not dimension by dimension.
         for (int i = 0; i < 3; ++i) {
           w->add_dims(int64_t(1) << 31);
         }
       },
       "Unsupported tensor shape", ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
       true},
      {"a negative input dimension",
       [](onnx::ModelProto &m) {
         m.mutable_graph()
             ->mutable_input(0)
             ->mutable_type()
             ->mutable_tensor_type()
             ->mutable_shape()
             ->mutable_dim(0)
             ->set_dim_value(-1);
       },
       "Tensor shape proto has the dimension -1, outside [0, 4294967295]",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE},
      {"an input of seven dimensions",
       [](onnx::ModelProto &m) {
         setTensorType(m.mutable_graph()->mutable_input(0), TP::FLOAT,
                       {1, 1, 1, 1, 1, 1, 1});
       },
       "Tensor shape proto has 7 dimensions; at most 6 are supported",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE},
      {"an input whose element count overflows",
       [](onnx::ModelProto &m) {
         // The same overflow as for the initializer, reached through the shape of a graph input,
         // which is read by another route and has no data whose size could be compared.
         setTensorType(m.mutable_graph()->mutable_input(0), TP::FLOAT,
                       {1LL << 31, 1LL << 31, 1LL << 31});
       },
       "Unsupported tensor shape", ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE,
       true},
      {"an undefined symbolic dimension",
       [](onnx::ModelProto &m) {
         // dim_value and dim_param share a oneof in ONNX, so setting the symbol removes the number
         // that was there. No definition of N is in force during this test.
         m.mutable_graph()
             ->mutable_input(0)
             ->mutable_type()
             ->mutable_tensor_type()
             ->mutable_shape()
             ->mutable_dim(0)
             ->set_dim_param("N");
       },
       "ONNX model symbol 'N' is undefined. Define the symbol with the "
       "following command line option: -onnx-define-symbol=N,<value> and "
       "each 'dim_value' of tensor shape proto must be greater than 0.",
       ErrorCode::UNKNOWN},
      {"an output that names no value",
       [](onnx::ModelProto &m) { addOutput(m, "nothing"); },
       "No node under name nothing", ErrorCode::UNKNOWN},
      {"no outputs",
       [](onnx::ModelProto &m) { m.mutable_graph()->clear_output(); },
       "Net output size must be greater than 0", ErrorCode::UNKNOWN},
      {"a uint16 initializer",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_initializer(0)->set_data_type(TP::UINT16);
       },
       "Unsupported tensor data type: 4 (UINT16) of the tensor w",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE},
      // Half-precision values are raw data or bit patterns in int32_data.
      {"half-precision values in float_data",
       [](onnx::ModelProto &m) {
         auto *w = m.mutable_graph()->mutable_initializer(0);
         w->set_data_type(TP::FLOAT16);
         // The raw data has to go first. It holds 16 bytes for four elements, and while it is
         // present the field under test would not be the only source of values.
         w->clear_raw_data();
         for (int i = 0; i < 4; ++i) {
           w->add_float_data(0);
         }
       },
       "Unsupported Tensor format for FLOAT16, name: w",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE},
      {"half-precision bit patterns beyond 16 bits",
       [](onnx::ModelProto &m) {
         auto *w = m.mutable_graph()->mutable_initializer(0);
         w->set_data_type(TP::FLOAT16);
         w->clear_raw_data();
         for (int i = 0; i < 4; ++i) {
           // 0x13c00 is 80896, which needs a seventeenth bit, while 0x3c00 is the half-precision
           // pattern of 1. Only position 2 is out of range, so each value has to be checked and
           // the message has to name the right place.
           w->add_int32_data(i == 2 ? 0x13c00 : 0x3c00);
         }
       },
       "Tensor w of data type FLOAT16 holds 80896 at position 2 of "
       "int32_data, outside [0, 65535]",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
      {"an initializer without any values",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_initializer(0)->clear_raw_data();
       },
       "Unsupported Tensor format for FLOAT, name: w",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE},
      {"an input without a type",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_input(0)->clear_type();
       },
       "Don't know how to convert ONNX tensor data type 0 (UNDEFINED) of the "
       "value data to ElemKind",
       ErrorCode::UNKNOWN},
      {"two outputs of one name",
       [](onnx::ModelProto &m) {
         addOutput(m, "w", {2, 2});
       },
       // The first output's placeholder holds the name.
       "Found pre-existing PH by name w", ErrorCode::UNKNOWN},
      {"an output saved into an input",
       [](onnx::ModelProto &m) {
         addOutput(m, "data", {2, 3});
       },
       "Found pre-existing PH by name data", ErrorCode::UNKNOWN},
      {"a doc-string element kind wider than the data",
       [](onnx::ModelProto &m) {
         // INT32 stores four bytes for each element and i8 takes one. The widths have to agree
         // whichever of them is larger; QuantizedTypesFromDocStrings has the opposite case, INT8
         // data under an i16 text.
         auto *w = m.mutable_graph()->mutable_initializer(0);
         w->set_data_type(TP::INT32);
         w->set_doc_string("i8:0.5:0");
       },
       "Tensor w of data type INT32 holds 4-byte elements, but its element "
       "kind i8 has 1-byte elements",
       ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m = weightsModel();
    c.mutate(m);
    // Each row gets its own module. A constant or placeholder left by a refused load would
    // otherwise clash with the same names in the next row.
    Module M;
    Function *F = M.createFunction("main");
    Outcome o = outcomeOf(loadModel(m, *F));
    if (c.prefixOnly) {
      // rfind with the start position 0 can match only at position 0, so the result 0 means that
      // the message begins with the expected text.
      EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << o.message;
    } else {
      EXPECT_EQ(o.message, c.message);
    }
    EXPECT_EQ(o.code, c.code);
  }
}

// These inputs make the Protobuf parser itself fail. Inputs that it accepts and that still hold no
// model get another message and are tested below.
TEST(ONNXImporterBadModels, BytesThatAreNotAModelAreAnError) {
  for (const std::string &bytes :
       {std::string("not a model at all"), std::string("\x0a\xff\xff\xff", 4),
        std::string("\x08", 1)}) {
    Module M;
    Function *F = M.createFunction("main");
    Outcome o = outcomeOf(loadBytes(bytes, *F));
    EXPECT_EQ(o.message, "Failed to parse ModelProto");
    EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
}

// Here the bytes parse, so the loader has to recognize from the content that there is no model.
// The message names the path, and a directory gets its own wording. The load from memory at the
// end has no file to blame and speaks of the model bytes given for the name.
TEST(ONNXImporterBadModels, FilesThatAreNoModelSaySo) {
  // Protobuf reads these as messages without any field; none is a model
  // with an old ir_version.
  TempFile empty(".onnx"), text(".onnx"), random(".onnx");
  empty.write("");
  text.write("hello world, this is a text file\n");
  random.write(std::string("\x10\x02\x18\x05", 4));
  const std::string dir = testing::TempDir();
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {empty.path(), "The file " + empty.path() +
                         " is not a readable ONNX model."},
      {text.path(), "The file " + text.path() +
                        " is not a readable ONNX model."},
      {random.path(), "The file " + random.path() +
                          " is not a readable ONNX model."},
      {dir, "The file " + dir + " is a directory, not a readable ONNX "
                                "model."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Module M;
    Function *F = M.createFunction("main");
    // The loader writes its result through the pointer, and the variable must hold no error
    // beforehand: AnErrorAlreadyHeldStopsTheLoad shows that an error already present ends the load
    // at once.
    Error err = Error::empty();
    ONNXModelLoader loader(c.path, {}, {}, *F, &err);
    Outcome o = outcomeOf(std::move(err));
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
  // The same from memory.
  Module M;
  Function *F = M.createFunction("main");
  Outcome o = outcomeOf(loadBytes("", *F));
  EXPECT_EQ(o.message,
            "The model bytes given for model.onnx is not a readable ONNX "
            "model.");
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
}

/// Every prefix of a model file either loads or is an error; run under
/// ASan this also shows that no prefix is read beyond its end.
void expectTruncationsAreHandled(const std::string &bytes, size_t step,
                                 bool wholeLoads) {
  // A prefix may load, because a cut that falls between two fields of the message leaves a shorter
  // but valid message. In that case the function has to verify. Only the complete bytes after the
  // loop have a fixed result, given by wholeLoads.
  for (size_t cut = 0; cut < bytes.size(); cut += step) {
    SCOPED_TRACE(cut);
    Module M;
    Function *F = M.createFunction("main");
    Error err = loadBytes(bytes.substr(0, cut), *F);
    if (!err) {
      EXPECT_TRUE(F->verify());
    }
    ERR_TO_VOID(std::move(err), false);
  }
  Module M;
  Function *F = M.createFunction("main");
  Error err = loadBytes(bytes, *F);
  EXPECT_EQ(bool(err), !wholeLoads);
  ERR_TO_VOID(std::move(err), false);
}

TEST(ONNXImporterBadModels, TruncatedModelsNeverCrash) {
  expectTruncationsAreHandled(bytesOf(weightsModel()), 1, true);
}

TEST(ONNXImporterBadModels, TruncatedRealFilesAreErrors) {
  const std::string mlp = readFile(modelsDir() + "/mlp.onnx");
  // A file that was not found reads as an empty string. Both loops below would then have nothing
  // to do, and the test would pass without having tried a single cut.
  ASSERT_GT(mlp.size(), 1000u);
  // Every byte of the header region, then a spread over the weights.
  const std::string head = mlp.substr(0, 600);
  for (size_t cut = 0; cut < head.size(); ++cut) {
    Module M;
    Function *F = M.createFunction("main");
    EXPECT_TRUE(ERR_TO_BOOL(loadBytes(mlp.substr(0, cut), *F), false)) << cut;
  }
  // The step is a 97th of the file, which gives at most about a hundred loads however large the
  // weights are. Unlike the helper above, every cut has to be an error here, because the proper
  // prefixes of this network tried here never load.
  for (size_t cut = 600; cut < mlp.size(); cut += mlp.size() / 97) {
    Module M;
    Function *F = M.createFunction("main");
    EXPECT_TRUE(ERR_TO_BOOL(loadBytes(mlp.substr(0, cut), *F), false)) << cut;
  }
}

//===----------------------------------------------------------------------===//
// Model reading: binary, text and zip forms
//===----------------------------------------------------------------------===//

TEST(ONNXImporterReading, BinaryTextAndZipFormsLoadTheSameGraph) {
  const onnx::ModelProto m = weightsModel();
  TempFile binary(".onnx"), text(".onnxtxt"), zip(".zip");
  binary.write(bytesOf(m));
  std::string txt;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(m, &txt));
  text.write(txt);
  // This form stores the same model differently: the graph without initializers in one record and
  // each weight in a record of its own. Equal printed graphs show that the loader puts the two
  // together again.
  writeZipModel(m, zip.path());

  std::vector<std::string> printed;
  for (const auto *file : {&binary, &text, &zip}) {
    Module M;
    Function *F = M.createFunction("main");
    Error err = Error::empty();
    // The text form is chosen by the ending of the path, while the zip form has to be asked for
    // with an argument. The pointer comparison picks out the third file.
    ONNXModelLoader loader(file->path(), {}, {}, *F, &err,
                           /* zipMode */ file == &zip);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err))) << file->path();
    printed.push_back(F->toString());
    auto w = loader.getOutputByName("w");
    ASSERT_TRUE(bool(w));
    EXPECT_EQ((*w)->getType(0)->toString(), "float<2 x 2>");
  }
  // The binary form is the reference, and text and zip are each compared with it.
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(printed[0], printed[2]);
}

TEST(ONNXImporterReading, FileNameSelectsTheForm) {
  const onnx::ModelProto m = weightsModel();
  std::string txt;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(m, &txt));
  // The text form is chosen wherever ".onnxtxt" occurs in the name, so "m.onnxtxt.bak" is text and
  // "m.txt" is binary. Each row passes the content in the form it expects, so a wrong choice shows
  // up as a parse error.
  const struct {
    const char *name;
    bool text;
  } cases[] = {{"m.onnxtxt", true},
               {"m.onnxtxt.bak", true},
               {"m.onnx", false},
               {"m.txt", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Module M;
    Function *F = M.createFunction("main");
    const std::string bytes = c.text ? txt : bytesOf(m);
    EXPECT_FALSE(ERR_TO_BOOL(loadBytes(bytes, *F, nullptr, {}, {}, c.name)));
  }
}

TEST(ONNXImporterReading, MissingFilesAndFormsThatCannotMix) {
  Module M;
  Function *F = M.createFunction("main");
  Error err = Error::empty();
  ONNXModelLoader missing("/nonexistent/model.onnx", {}, {}, *F, &err);
  Outcome o = outcomeOf(std::move(err));
  EXPECT_EQ(
      o.message,
      "Can't find the model or network files for /nonexistent/model.onnx.");
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);

  const std::string bytes = bytesOf(weightsModel());
  // The previous outcome took the error out of err, so a new empty one is needed before the
  // variable serves another loader.
  err = Error::empty();
  // The zip form is refused when bytes are given as well, whatever they contain: the bytes here
  // are a model that loads in binary form.
  ONNXModelLoader zipBytes("m.zip", {}, {}, *F, &err, /* zipMode */ true,
                           nullptr, false, false, nullptr, &bytes);
  Outcome zip = outcomeOf(std::move(err));
  EXPECT_EQ(zip.message,
            "OnnxModelLoader load from string for zip mode not supported");
  EXPECT_EQ(zip.code, ErrorCode::UNKNOWN);
}

TEST(ONNXImporterReading, TextSyntaxErrorsAreReported) {
  Module M;
  Function *F = M.createFunction("main");
  // The parser's diagnostic goes to standard error and the returned error has a fixed text, so the
  // two are checked separately. The capture has to start before the load and end before the first
  // expectation, whose own output would otherwise be swallowed.
  testing::internal::CaptureStderr();
  Outcome o = outcomeOf(
      loadBytes("ir_version: 7 graph {", *F, nullptr, {}, {}, "m.onnxtxt"));
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.message, "Failed to parse ModelProto");
  EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  EXPECT_EQ(diagnostics.rfind("ONNX parsing error at [", 0), 0u) << diagnostics;
}

TEST(ONNXImporterReading, ZipRecordsAreCheckedAndNeverFatal) {
  const onnx::ModelProto m = weightsModel();
  struct Case {
    const char *name;
    std::function<void(const std::string &)> write;
    std::string message; // empty: loads
  };
  const Case cases[] = {
      {"a weight record is missing",
       [&](const std::string &p) { writeZipModel(m, p, "3"); },
       "Cannot read the record weight_2 of the zipped model"},
      {"a weight record is not a tensor",
       [&](const std::string &p) {
         // Written record by record, because writeZipModel makes only readable weight records. The
         // count 1 sends the loader to weight_0, whose bytes are no TensorProto.
         std::ofstream out(p, std::ios::binary);
         ZipWriter zip(&out, "model");
         const std::string model = bytesOf(m);
         const std::string bad("\x0a\xff\xff", 3);
         EXPECT_FALSE(
             ERR_TO_BOOL(zip.writeRecord("model", model.data(), model.size())));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeRecord("weights", "1", 1)));
         EXPECT_FALSE(
             ERR_TO_BOOL(zip.writeRecord("weight_0", bad.data(), bad.size())));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeEndOfFile()));
       },
       "Failed to parse the TensorProto of the record weight_0"},
      {"the archive has no model record",
       [&](const std::string &p) {
         // The archive is well formed and has a count of 0, so nothing but the absent model record
         // can stop the load.
         std::ofstream out(p, std::ios::binary);
         ZipWriter zip(&out, "model");
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeRecord("weights", "0", 1)));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeEndOfFile()));
       },
       "Cannot read the record model of the zipped model"},
      {"the file is not an archive",
       [&](const std::string &p) {
         // The bytes of a good binary model under a ".zip" name. In zip mode the loader does not
         // fall back to reading the file as a plain model.
         std::ofstream out(p, std::ios::binary);
         out << bytesOf(m);
       },
       "Cannot open the zipped model"},
      {"a weights count that is not a number counts as none",
       [&](const std::string &p) {
         // The model record keeps its own initializers.
         std::ofstream out(p, std::ios::binary);
         // The text "none" is read as no weight records at all. The load then depends on the
         // initializers in the model record, which is why the full model is written here and not a
         // stripped copy.
         ZipWriter zip(&out, "model");
         const std::string model = bytesOf(m);
         EXPECT_FALSE(
             ERR_TO_BOOL(zip.writeRecord("model", model.data(), model.size())));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeRecord("weights", "none", 4)));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeEndOfFile()));
       },
       ""},
      {"a model record in text form",
       [&](const std::string &p) {
         // The model record may hold the text form too. Its weights stand inside the text, so the
         // count is 0.
         std::string txt;
         google::protobuf::TextFormat::PrintToString(m, &txt);
         std::ofstream out(p, std::ios::binary);
         ZipWriter zip(&out, "model");
         EXPECT_FALSE(
             ERR_TO_BOOL(zip.writeRecord("model", txt.data(), txt.size())));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeRecord("weights", "0", 1)));
         EXPECT_FALSE(ERR_TO_BOOL(zip.writeEndOfFile()));
       },
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(".zip");
    c.write(file.path());
    Module M;
    Function *F = M.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader(file.path(), {}, {}, *F, &err, /* zipMode */ true);
    Outcome o = outcomeOf(std::move(err));
    if (c.message.empty()) {
      EXPECT_EQ(o.message, "success");
      continue;
    }
    // Only the start of the message is compared, because the archive reader may add its own
    // details after it.
    EXPECT_EQ(o.message.rfind(c.message, 0), 0u) << o.message;
    EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
}

TEST(ONNXImporterReading, MemoryBlocksParseInPlace) {
  const std::string bytes = bytesOf(weightsModel());
  auto parsed = ONNXModelLoader::loadProto(bytes.data(), bytes.size());
  ASSERT_TRUE(bool(parsed));
  EXPECT_EQ(parsed->graph().initializer_size(), 2);
  EXPECT_EQ(outcomeOf(ONNXModelLoader::loadProto(nullptr, 10)).code,
            ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  // The size is 2147483648 while the buffer holds far fewer bytes, so the refusal has to come from
  // the number alone, before anything is read. Protobuf takes sizes as a signed 32-bit integer,
  // which this value exceeds by one.
  EXPECT_EQ(
      outcomeOf(ONNXModelLoader::loadProto(bytes.data(), size_t(INT32_MAX) + 1))
          .code,
      ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
}

//===----------------------------------------------------------------------===//
// Tensors and element types
//===----------------------------------------------------------------------===//

onnx::TensorProto makeTensor(int32_t dataType,
                             const std::vector<int64_t> &dims) {
  onnx::TensorProto t;
  // Expected messages repeat this name, as in "of the tensor t". The tensor has no values yet; the
  // caller fills the one field it wants to test.
  t.set_name("t");
  t.set_data_type(dataType);
  for (int64_t d : dims) {
    t.add_dims(d);
  }
  return t;
}

// Blocks that fill two sources give them different values, so the loaded tensor tells which was
// read. The order depends on the type: for FLOAT the typed field comes first, for BOOL the raw
// bytes do.
TEST(ONNXImporterTensors, ValuesComeFromTheFirstAvailableSource) {
  using TP = onnx::TensorProto;
  {
    // float_data wins over raw data.
    onnx::TensorProto t = floatTensor("t", {2, 2}, {1, 2, 3, 4}, false);
    // Sixteen zero bytes are the right amount for four floats, so if raw data were read, the load
    // would succeed and show zeros instead of 1 to 4.
    t.set_raw_data(std::string(16, '\0'));
    Tensor T;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
    EXPECT_EQ(T.getType().toString(), "float<2 x 2>");
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(T.getHandle<float>().raw(i), float(i + 1));
    }
  }
  {
    // BOOL: raw bytes win over int32_data, and are read as truth values.
    onnx::TensorProto t = makeTensor(TP::BOOL, {3});
    t.set_raw_data(std::string("\x01\x00\x02", 3));
    // One value for a tensor of three elements. If int32_data were consulted, the count would not
    // fit, so the load also shows that the unused field is not checked.
    t.add_int32_data(0);
    Tensor T;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(T.getUnsafePtr());
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
  }
  {
    onnx::TensorProto t = makeTensor(TP::BOOL, {3});
    // Every nonzero number becomes the byte 1: 0, 5 and -1 load as 0, 1 and 1. The loaded tensor
    // therefore holds no byte other than 0 and 1.
    for (int v : {0, 5, -1}) {
      t.add_int32_data(v);
    }
    Tensor T;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
    const uint8_t *b = reinterpret_cast<const uint8_t *>(T.getUnsafePtr());
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[2], 1);
  }
  {
    // INT64 typed and raw give the same tensor.
    onnx::TensorProto typed = makeTensor(TP::INT64, {3});
    const int64_t values[] = {7, 8, 9};
    for (int64_t v : values) {
      typed.add_int64_data(v);
    }
    onnx::TensorProto raw = makeTensor(TP::INT64, {3});
    raw.set_raw_data(std::string(reinterpret_cast<const char *>(values), 24));
    Tensor A, B;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(typed, &A)));
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(raw, &B)));
    EXPECT_EQ(A.getType().toString(), "index64<3>");
    EXPECT_TRUE(A.isEqual(B));
    EXPECT_EQ(A.getHandle<int64_t>().raw(2), 9);
  }
  {
    // Without dimensions the tensor is a scalar: rank 0 and one element, so exactly one value is
    // needed.
    onnx::TensorProto t = floatTensor("t", {}, {3.5f}, false);
    Tensor T;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
    EXPECT_EQ(T.getType().getNumDims(), 0u);
    EXPECT_EQ(T.getHandle<float>().raw(0), 3.5f);
  }
  {
    // An empty tensor loads with an empty raw data and without any values
    // at all, as ONNX writes it; a tensor with elements needs values.
    onnx::TensorProto t = makeTensor(TP::FLOAT, {0, 3});
    t.set_raw_data("");
    Tensor T;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
    EXPECT_EQ(T.getSizeInBytes(), 0u);
    t.clear_raw_data();
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T)));
    EXPECT_EQ(T.getType().toString(), "float<0 x 3>");
    onnx::TensorProto full = makeTensor(TP::FLOAT, {1, 3});
    EXPECT_EQ(outcomeOf(loadTensor(full, &T)).message,
              "Unsupported Tensor format for FLOAT, name: t");
  }
  {
    // Raw data left in a file stands in for the message's: the bytes at
    // its offset, straight into the tensor.
    onnx::TensorProto t = makeTensor(TP::FLOAT, {2});
    const float v[] = {2.5f, -0.75f};
    TempFile file(".bin");
    // Four bytes of text stand before the two floats, so the offset 4 and the size 8 below select
    // just the values. Reading from the start of the file would give other numbers.
    file.write("head" + std::string(reinterpret_cast<const char *>(v), 8));
    Tensor T;
    RawDataInFile raw{file.path(), 4, 8, nullptr};
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T, false, &raw)));
    EXPECT_EQ(T.getHandle<float>().raw(0), 2.5f);
    EXPECT_EQ(T.getHandle<float>().raw(1), -0.75f);
    // Data that the file no longer holds is an error naming the file.
    raw.offset = 8;
    // The file has 12 bytes, and 8 bytes from offset 8 would end at 16. The message gives size,
    // offset and path, so the wrong one of the three can be found.
    EXPECT_EQ(outcomeOf(loadTensor(t, &T, false, &raw)).message,
              "Cannot read the 8 bytes of raw data at offset 8 of the model "
              "file " +
                  file.path() + ": the file ends before them");
  }
}

/// The bytes of \p values as elements of T, least significant first.
template <typename T> std::string littleEndian(std::vector<T> values) {
  std::string out;
  for (T v : values) {
    // Starting from zero keeps the bytes above a narrow element clear. The loop then writes the
    // lowest byte first: 70000 as int32_t is 0x11170 and gives the bytes 70 11 01 00. Elements can
    // be eight bytes wide at most.
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    for (size_t b = 0; b < sizeof(T); ++b) {
      out.push_back(char(uint8_t(bits >> (8 * b))));
    }
  }
  return out;
}

/// The bytes of a tensor's storage.
std::string bytesOfTensor(const Tensor &T) {
  // The length is passed explicitly because the storage may contain zero bytes, at which a string
  // made from the pointer alone would end.
  return std::string(T.getUnsafePtr(), T.getSizeInBytes());
}

/// One element type with values that its extremes and special values make
/// easy to get wrong, in the typed field ONNX assigns to the type.
struct FieldCase {
  // Used only to label the trace. Which field is really filled is decided by the fill function, so
  // the two have to be kept in step.
  const char *field;
  int32_t dataType;
  // The type text after loading. ONNX integers of 8 and 16 bits become quantized kinds with scale
  // 1 and offset 0, so their text shows a range as well.
  const char *type;
  /// Puts the values into the typed field.
  std::function<void(onnx::TensorProto &)> fill;
  /// The tensor's bytes, written out from the values.
  std::string bytes;
};

// Each row writes its five values twice, once into the typed field and once as the expected bytes,
// and a change has to be made in both places. Negative zero, infinities, the least subnormals and
// the ends of the integer ranges are values that a detour through another type would alter.
std::vector<FieldCase> fieldCases() {
  using TP = onnx::TensorProto;
  const float inff = std::numeric_limits<float>::infinity();
  const double inf = std::numeric_limits<double>::infinity();
  // Returns a function that owns a copy of the values, because it is called after fieldCases has
  // returned.
  auto int32s = [](std::vector<int32_t> v) {
    return [v](TP &t) {
      for (int32_t x : v) {
        t.add_int32_data(x);
      }
    };
  };
  return {
      {"float_data", TP::FLOAT, "float<5>",
       [=](TP &t) {
         for (float v : {0.1f, -0.0f, 3.4e38f, -inff, 1e-45f}) {
           t.add_float_data(v);
         }
       },
       littleEndian<float>({0.1f, -0.0f, 3.4e38f, -inff, 1e-45f})},
      {"double_data", TP::DOUBLE, "float64<5>",
       [=](TP &t) {
         for (double v : {0.1, -0.0, -1e308, inf, 5e-324}) {
           t.add_double_data(v);
         }
       },
       littleEndian<double>({0.1, -0.0, -1e308, inf, 5e-324})},
      {"int32_data", TP::INT32, "index32<5>",
       int32s({INT32_MIN, -1, 0, INT32_MAX, 70000}),
       littleEndian<int32_t>({INT32_MIN, -1, 0, INT32_MAX, 70000})},
      {"int64_data", TP::INT64, "index64<5>",
       [](TP &t) {
         // 1 << 40 is lost in a 32-bit integer, and INT64_MAX is not representable as a double, so
         // a loader that takes either way would not reproduce the bytes.
         for (int64_t v : {INT64_MIN, int64_t(-1), int64_t(0), INT64_MAX,
                           int64_t(1) << 40}) {
           t.add_int64_data(v);
         }
       },
       littleEndian<int64_t>({INT64_MIN, -1, 0, INT64_MAX, int64_t(1) << 40})},
      {"int32_data", TP::INT8, "i8[S:1 O:0][-128.000,127.000]<5>",
       int32s({-128, -1, 0, 127, 5}),
       littleEndian<int8_t>({-128, -1, 0, 127, 5})},
      {"int32_data", TP::UINT8, "ui8[S:1 O:0][0.000,255.000]<5>",
       int32s({0, 1, 128, 255, 7}), littleEndian<uint8_t>({0, 1, 128, 255, 7})},
      {"int32_data", TP::INT16, "i16[S:1 O:0][-32768.000,32767.000]<5>",
       int32s({-32768, -1, 0, 32767, 300}),
       littleEndian<int16_t>({-32768, -1, 0, 32767, 300})},
      // Any value but 0 is true.
      {"int32_data", TP::BOOL, "bool<5>", int32s({0, 1, 7, -1, 0}),
       littleEndian<uint8_t>({0, 1, 1, 1, 0})},
      // The bit patterns: -0, the largest, the least subnormal, -inf and a
      // NaN with a payload.
      {"int32_data", TP::FLOAT16, "float16<5>",
       int32s({0x8000, 0x7bff, 0x0001, 0xfc00, 0x7e01}),
       littleEndian<uint16_t>({0x8000, 0x7bff, 0x0001, 0xfc00, 0x7e01})},
      {"int32_data", TP::BFLOAT16, "bfloat16<5>",
       int32s({0x8000, 0x7f7f, 0x0001, 0xff80, 0x7fc1}),
       littleEndian<uint16_t>({0x8000, 0x7f7f, 0x0001, 0xff80, 0x7fc1})},
  };
}

/// Every element type the importer holds loads from its typed field and
/// from raw_data alike, bit for bit, wherever a tensor stands: loadTensor,
/// an initializer, a Constant's value and a tensor file.
TEST(ONNXImporterTensors, EveryHeldTypeLoadsFromEachOfItsFields) {
  using TP = onnx::TensorProto;
  for (const FieldCase &c : fieldCases()) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(std::string(TP::DataType_Name(TP::DataType(c.dataType))) +
                   (raw ? " in raw_data" : " in " + std::string(c.field)));
      TP t = makeTensor(c.dataType, {5});
      // The initializer, the graph output and the lookup by savedConstant all use this name, so it
      // replaces the "t" of makeTensor.
      t.set_name("w");
      if (raw) {
        t.set_raw_data(c.bytes);
      } else {
        c.fill(t);
      }
      Tensor direct;
      ASSERT_EQ(outcomeOf(loadTensor(t, &direct)).message, "success");
      EXPECT_EQ(direct.getType().toString(), c.type);
      EXPECT_EQ(bytesOfTensor(direct), c.bytes);

      // An initializer, and the value of a Constant node.
      onnx::ModelProto m = baseModel();
      addInitializer(m, t);
      onnx::NodeProto *node = addNode(m, "Constant", {}, {"c"}, "const");
      onnx::AttributeProto *value = node->add_attribute();
      value->set_name("value");
      value->set_type(onnx::AttributeProto::TENSOR);
      *value->mutable_t() = t;
      // The outputs have only a name. A constant of a graph that saves nothing would not be kept,
      // and the saves give savedConstant its way to both constants.
      m.mutable_graph()->add_output()->set_name("w");
      m.mutable_graph()->add_output()->set_name("c");
      Module M;
      Function *F = M.createFunction("main");
      ASSERT_EQ(outcomeOf(loadModel(m, *F)).message, "success");
      for (const char *name : {"w", "c"}) {
        Constant *C = savedConstant(M, *F, name);
        ASSERT_TRUE(C) << name;
        EXPECT_EQ(C->getPayload().getType().toString(), c.type) << name;
        EXPECT_EQ(bytesOfTensor(C->getPayload()), c.bytes) << name;
      }

      // A tensor file filling a placeholder of the type.
      Placeholder *PH =
          M.createPlaceholder(&direct.getType(), "input", false);
      // The placeholder was created with the complete type of the directly loaded tensor, scale
      // and offset included. Zeroing the bound tensor first makes sure that the bytes compared
      // below come from the tensor file.
      PlaceholderBindings bindings;
      bindings.allocate(PH)->zero();
      onnx::GraphProto inputs;
      *inputs.add_initializer() = t;
      // A tensor file is matched to placeholders by name, so the copy is renamed, while the tensor
      // used above keeps its own name.
      inputs.mutable_initializer(0)->set_name("input");
      ASSERT_EQ(outcomeOf(fillPlaceholders(inputs, &bindings)).message,
                "success");
      EXPECT_EQ(bytesOfTensor(*bindings.get(PH)), c.bytes);
    }
  }
}

/// A typed field that holds another count of values than the shape, or a
/// value that the element does not hold, is refused naming the tensor.
TEST(ONNXImporterTensors, TypedFieldsMustFitTheirTensor) {
  using TP = onnx::TensorProto;
  struct Case {
    int32_t dataType;
    std::vector<int32_t> int32s;
    std::string message;
  };
  // All tensors have two elements. Rows about the range give two values, rows about the count give
  // values in range, so each row breaks one rule only. The half-precision types take bit patterns
  // and therefore the range 0 to 65535, not that of a signed 16-bit number.
  const Case cases[] = {
      {TP::INT8, {127, 128},
       "Tensor t of data type INT8 holds 128 at position 1 of int32_data, "
       "outside [-128, 127]"},
      {TP::INT8, {-129, 0},
       "Tensor t of data type INT8 holds -129 at position 0 of int32_data, "
       "outside [-128, 127]"},
      {TP::UINT8, {255, -1},
       "Tensor t of data type UINT8 holds -1 at position 1 of int32_data, "
       "outside [0, 255]"},
      {TP::INT16, {32768, 0},
       "Tensor t of data type INT16 holds 32768 at position 0 of int32_data, "
       "outside [-32768, 32767]"},
      {TP::FLOAT16, {0, 65536},
       "Tensor t of data type FLOAT16 holds 65536 at position 1 of "
       "int32_data, outside [0, 65535]"},
      {TP::BFLOAT16, {-1, 0},
       "Tensor t of data type BFLOAT16 holds -1 at position 0 of int32_data, "
       "outside [0, 65535]"},
      {TP::INT8, {1},
       "Tensor t of type i8[S:1 O:0][-128.000,127.000]<2> needs 2 values, "
       "but the model gives 1"},
      {TP::UINT8, {1, 2, 3},
       "Tensor t of type ui8[S:1 O:0][0.000,255.000]<2> needs 2 values, but "
       "the model gives 3"},
      {TP::FLOAT16, {1, 2, 3},
       "Tensor t of type float16<2> needs 2 values, but the model gives 3"},
      {TP::BFLOAT16, {1},
       "Tensor t of type bfloat16<2> needs 2 values, but the model gives 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    TP t = makeTensor(c.dataType, {2});
    for (int32_t v : c.int32s) {
      t.add_int32_data(v);
    }
    Tensor T;
    Outcome o = outcomeOf(loadTensor(t, &T));
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
  }
}

/// A model file whose initializers' raw data the reader leaves in the file
/// (all of it, with -onnx-raw-data-in-file-bytes=1, or the fields of 16
/// bytes or more) loads the values it loads from the parsed message, bit for
/// bit, wherever the fields stand; a refusal is the same in each reading.
TEST(ONNXImporterFiles, RawDataLeftInTheFileLoadsAsInTheMessage) {
  using TP = onnx::TensorProto;
  // Serves both directions: it turns the arrays into the raw data of the file and the loaded
  // payload back into a string, so results are compared byte for byte, without rounding or
  // printing.
  auto raw = [](const void *data, size_t size) {
    return std::string(static_cast<const char *>(data), size);
  };
  auto rawTensor = [](const char *name, int32_t type, int64_t size,
                      const std::string &bytes) {
    TP t;
    t.set_name(name);
    t.set_data_type(type);
    t.add_dims(size);
    t.set_raw_data(bytes);
    return t;
  };
  const float w[] = {1.5f, -2.0f, 3.25f, 0.0f, -0.5f, 7.0f};
  const int64_t idx[] = {-3, 1ll << 40, 7};
  // The loaded tensor holds 0, 1 and 1. The byte 2 has to become 1 also when the data goes
  // straight from the file into the tensor.
  const uint8_t flags[] = {0, 2, 1};
  struct Case {
    const char *name;
    /// The model file's bytes.
    std::function<std::string()> bytes;
    /// The bytes of each output constant, or the refusal.
    std::vector<std::pair<const char *, std::string>> values;
    // Empty for a model that loads. A refused model lists no values, so the loops over the outputs
    // have nothing to do for it.
    std::string refusal;
  };
  const float b[] = {4, 5};
  const std::vector<float> wValues(w, w + 6);
  const Case cases[] = {
      {"float and int64 weights and a bias in float values",
       [&] {
         onnx::ModelProto m = baseModel();
         addInitializer(m, floatTensor("w", {2, 3}, wValues));
         addInitializer(m,
                        rawTensor("idx", TP::INT64, 3, raw(idx, sizeof(idx))));
         addInitializer(m, floatTensor("b", {2}, {4, 5}, /* raw */ false));
         addOutput(m, "w", {2, 3});
         addOutput(m, "idx", {3}, TP::INT64);
         addOutput(m, "b", {2});
         return bytesOf(m);
       },
       {{"w", raw(w, sizeof(w))},
        {"idx", raw(idx, sizeof(idx))},
        {"b", raw(b, sizeof(b))}},
       ""},
      // A second graph field merges into the first; a second raw data
      // field of one tensor, shorter than the first, replaces it.
      {"initializers in a second graph field, raw data given twice",
       [&] {
         onnx::ModelProto m = baseModel();
         addInitializer(m, floatTensor("w", {2, 3}, wValues));
         addOutput(m, "w", {2, 3});
         addOutput(m, "v", {2});
         // The serialized tensor already has a raw data field of 24 bytes, too many for two
         // floats. Field 9 of a TensorProto is raw_data, and Protobuf keeps the last occurrence of
         // a singular field, so the appended 8 bytes, -0.5 and 7, are the ones that count and that
         // fit.
         const std::string twice =
             floatTensor("v", {2}, wValues).SerializeAsString() +
             protoFieldHead(9, 8) + raw(w + 4, 8);
         // Wraps the tensor as field 5 of a graph, its initializer, and below as field 7 of the
         // model, its graph. Appended to a serialized model, a second graph field is merged with
         // the first and adds its initializer to the list.
         const std::string graph = protoFieldHead(5, twice.size()) + twice;
         return bytesOf(m) + protoFieldHead(7, graph.size()) + graph;
       },
       {{"w", raw(w, sizeof(w))}, {"v", raw(w + 4, 8)}},
       ""},
      {"bool bytes other than 0 and 1",
       [&] {
         onnx::ModelProto m = baseModel();
         addInitializer(m,
                        rawTensor("f", TP::BOOL, 3, raw(flags, sizeof(flags))));
         addOutput(m, "f", {3}, TP::BOOL);
         return bytesOf(m);
       },
       {{"f", std::string("\0\1\1", 3)}},
       ""},
      {"raw data shorter than its type",
       [&] {
         onnx::ModelProto m = baseModel();
         TP t = floatTensor("w", {2, 3}, wValues);
         t.mutable_raw_data()->resize(20);
         addInitializer(m, t);
         addOutput(m, "w", {2, 3});
         return bytesOf(m);
       },
       {},
       "Tensor w of type float<2 x 3> needs 24 bytes of raw data, but the "
       "model gives 20"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(".onnx");
    file.write(c.bytes());
    std::vector<std::vector<std::string>> loaded;
    // These files are tiny, so the first threshold leaves nothing in the file. With 16 the 24-byte
    // fields stay there and the 8-byte field of v is parsed; the later field still has to win over
    // the earlier one. With 1 every nonempty raw field stays in the file.
    for (unsigned threshold : {1u << 20, 16u, 1u}) {
      SCOPED_TRACE("left in the file from " + std::to_string(threshold) +
                   " bytes");
      const unsigned saved = rawDataLeftInFileBytes;
      // The threshold is global. The constructor below does the whole load, so the old value goes
      // back right after it and before any check can leave the test.
      rawDataLeftInFileBytes = threshold;
      Module M;
      Function *F = M.createFunction("main");
      Error err = Error::empty();
      // The last argument is null, so the loader reads the path itself. With bytes in memory there
      // would be no file in which raw data could stay.
      TestLoader loader(file.path(), {}, {}, *F, &err, false, nullptr, false,
                        false, nullptr, nullptr);
      rawDataLeftInFileBytes = saved;
      EXPECT_EQ(outcomeOf(std::move(err)).message,
                c.refusal.empty() ? "success" : c.refusal);
      std::vector<std::string> values;
      for (const auto &v : c.values) {
        Constant *C = savedConstant(M, *F, v.first);
        ASSERT_TRUE(C) << v.first;
        values.push_back(raw(C->getPayload().getUnsafePtr(),
                             C->getPayload().getSizeInBytes()));
        EXPECT_EQ(values.back(), v.second) << v.first;
      }
      loaded.push_back(values);
    }
    // All three readings are compared with the one that parsed everything. For a refused model the
    // lists are empty, and the check on the message does the work.
    EXPECT_EQ(loaded[0], loaded[1]);
    EXPECT_EQ(loaded[0], loaded[2]);
  }
}

TEST(ONNXImporterTensors, QuantizedTypesFromDocStrings) {
  using TP = onnx::TensorProto;
  struct Case {
    int32_t dataType;
    const char *doc; // null: no doc string
    bool custom;
    std::string type; // or the error message
  };
  // The range in a type text is (value - offset) * scale for the least and the greatest stored
  // value. For i8 with scale 0.5 and offset -3 that is (-128 + 3) * 0.5 = -62.5 and (127 + 3) *
  // 0.5 = 65. Without a doc string the scale is 1 and the offset 0, except in custom mode, where
  // the items are required.
  const Case cases[] = {
      {TP::UINT8, nullptr, false, "ui8[S:1 O:0][0.000,255.000]<2>"},
      {TP::INT8, nullptr, false, "i8[S:1 O:0][-128.000,127.000]<2>"},
      {TP::INT8, "i8:0.5:-3", false, "i8[S:0.5 O:-3][-62.500,65.000]<2>"},
      {TP::INT16, nullptr, true, "Didn't find PH attribute 'elemKind'"},
      {TP::INT16, "$elemKind:i16$qScale:0.25$qOffset:1", true,
       "i16[S:0.25 O:1][-8192.250,8191.500]<1>"},
      {TP::INT8, "i16:1:0", false,
       "Tensor t of data type INT8 holds 1-byte elements, but its element "
       "kind i16 has 2-byte elements"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    onnx::TensorProto t = makeTensor(c.dataType, {2});
    if (c.doc) {
      t.set_doc_string(c.doc);
    }
    if (c.dataType == TP::INT16) {
      // The INT16 rows use a single element, so the same two bytes of data are enough; their
      // expected types therefore end in <1>.
      t.set_dims(0, 1);
      t.set_raw_data(std::string(2, '\0'));
    } else {
      t.set_raw_data(std::string("\x00\xff", 2));
    }
    // The destination starts with a type that no row produces. After a refusal it has to have that
    // type still, so a failed load cannot leave a half-changed tensor behind.
    Tensor T(ElemKind::FloatTy, {7});
    Outcome o = outcomeOf(loadTensor(t, &T, c.custom));
    if (o.message != "success") {
      EXPECT_EQ(o.message, c.type);
      // A refused tensor leaves the destination alone.
      EXPECT_EQ(T.getType().toString(), "float<7>");
      continue;
    }
    EXPECT_EQ(T.getType().toString(), c.type);
  }
}

TEST(ONNXImporterTensors, StridesFromDocStringsMustFitTheType) {
  using TP = onnx::TensorProto;
  {
    onnx::TensorProto t = makeTensor(TP::FLOAT, {2, 3});
    t.set_doc_string("$elemKind:float$strides:4,1$layout:*");
    // Two rows with a stride of 4 take up 8 elements although the shape has only 6. The typed
    // field has to supply the padding too, and the size in bytes is 8 * 4 = 32.
    for (int i = 0; i < 8; ++i) {
      t.add_float_data(float(i));
    }
    Tensor T;
    ASSERT_FALSE(ERR_TO_BOOL(loadTensor(t, &T, true)));
    EXPECT_EQ(T.getType().strides()[0], 4u);
    EXPECT_EQ(T.getSizeInBytes(), 32u);
  }
  // Overlapping rows, a count that does not match, and text that is no
  // number are all refused.
  for (const char *strides : {"1,1", "3", "4,1,1", "4,", "x,1", "-1,1"}) {
    SCOPED_TRACE(strides);
    onnx::TensorProto t = makeTensor(TP::FLOAT, {2, 3});
    t.set_doc_string(std::string("$elemKind:float$strides:") + strides);
    t.set_raw_data(std::string(64, '\0'));
    Tensor T;
    EXPECT_TRUE(ERR_TO_BOOL(loadTensor(t, &T, true), false));
  }
  // A zero stride used to pass, and printing the type for the message
  // about the wrong data size then divided by it.
  for (bool custom : {true, false}) {
    SCOPED_TRACE(custom);
    onnx::TensorProto t = makeTensor(TP::FLOAT, {2, 3});
    t.set_doc_string(custom ? "$elemKind:float$strides:3,0$layout:*"
                            : "$strides:3,0");
    // Five bytes are wrong for every tensor of floats. That the message speaks of the stride shows
    // that the type is checked before the size of the data.
    t.set_raw_data(std::string(5, '\0'));
    Tensor T;
    EXPECT_EQ(outcomeOf(loadTensor(t, &T, custom)).message,
              "Stride 1 of the type float<2 x 3> is 0");
  }
}

TEST(ONNXImporterTensors, DataTypeTables) {
  // Every ONNX data type number as the three readers map it: the type of a
  // tensor without doc string, the kind of a graph value, and the kind of
  // convertTensorProtoDataType ("-" for refused).
  struct Case {
    int32_t dataType;
    const char *tensor;
    const char *valueInfo;
    const char *convert;
    /// The ONNX name of the data type, as refusals give it.
    const char *name = "";
  };
  // The columns differ for the small integers. UINT8 is ui8 for a tensor and ui8fused for the bare
  // kind of a value, and convertTensorProtoDataType refuses it, as it refuses INT8 and INT16. A
  // change to one reader must not be carried over to the others unseen.
  const Case cases[] = {
      {0, "-", "-", "-", "UNDEFINED"},
      {1, "float<2>", "float", "float"},
      {2, "ui8[S:1 O:0][0.000,255.000]<2>", "ui8fused", "-"},
      {3, "i8[S:1 O:0][-128.000,127.000]<2>", "i8", "-"},
      {4, "-", "-", "-", "UINT16"},
      {5, "i16[S:1 O:0][-32768.000,32767.000]<2>", "i16", "-"},
      {6, "index32<2>", "index32", "index32"},
      {7, "index64<2>", "index64", "index64"},
      {8, "-", "-", "-", "STRING"},
      {9, "bool<2>", "bool", "bool"},
      {10, "float16<2>", "float16", "float16"},
      {11, "float64<2>", "float64", "float64"},
      {12, "-", "-", "-", "UINT32"},
      {13, "-", "-", "-", "UINT64"},
      {14, "-", "-", "-", "COMPLEX64"},
      {15, "-", "-", "-", "COMPLEX128"},
      {16, "bfloat16<2>", "bfloat16", "bfloat16"},
      // From ONNX releases after the schema the importer is built with.
      {17, "-", "-", "-", "FLOAT8E4M3FN"},
      {22, "-", "-", "-", "INT4"},
      {23, "-", "-", "-", "FLOAT4E2M1"},
      {26, "-", "-", "-", "INT2"},
      {27, "-", "-", "-", "not an ONNX data type"},
  };
  Module M;
  Function *F = M.createFunction("main");
  // A loader made from a function alone has read no model. It serves only to call the type
  // readers, which need none.
  TestLoader loader(*F);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dataType);
    onnx::TensorProto t;
    t.set_data_type(c.dataType);
    t.add_dims(2);
    auto T = loader.getTensorType(t);
    // The data is sized by the type just read, so loadTensor cannot fail over its length. A
    // refused type gets no data, and the second reader has to refuse it on its own.
    t.set_raw_data(std::string(T ? T->getSizeInBytes() : 0, '\0'));
    // The refusal names the type; the tensor has no name.
    EXPECT_EQ(T ? T->toString() : outcomeOf(T.takeError()).message,
              std::string(c.tensor) == "-"
                  ? strFormat("Unsupported tensor data type: %d (%s)",
                              c.dataType, c.name)
                  : std::string(c.tensor));
    // loadTensor builds the same type.
    Tensor loaded;
    Error err = loadTensor(t, &loaded);
    if (std::string(c.tensor) == "-") {
      EXPECT_TRUE(ERR_TO_BOOL(std::move(err), false));
    } else {
      ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
      EXPECT_EQ(loaded.getType().toString(), c.tensor);
    }
    // Starts with a kind that no row expects, so a function that writes its result before it fails
    // is noticed.
    ElemKind kind = ElemKind::Int64QTy;
    Error infoErr = onnxTensorDataTypeToElemKind(c.dataType, &kind);
    if (std::string(c.valueInfo) == "-") {
      EXPECT_EQ(outcomeOf(std::move(infoErr)).message,
                strFormat("Don't know how to convert ONNX tensor data type "
                          "%d (%s) to ElemKind",
                          c.dataType, c.name));
      EXPECT_EQ(kind, ElemKind::Int64QTy) << "written on failure";
    } else {
      ASSERT_FALSE(ERR_TO_BOOL(std::move(infoErr)));
      EXPECT_EQ(Type::getElementName(kind).str(), c.valueInfo);
    }
    auto converted = ONNXModelLoader::convertTensorProtoDataType(
        onnx::TensorProto_DataType(c.dataType));
    EXPECT_EQ(converted ? Type::getElementName(*converted).str()
                        : outcomeOf(converted.takeError()).message,
              std::string(c.convert) == "-" ? "Non supported ONNX type"
                                            : c.convert);
  }
}

// A type that tarq does not hold is refused in the message's first words
// with the node or tensor that has it, its operator, and the type's ONNX
// name; the message is all that a tool prints.
TEST(ONNXImporterTensors, UnheldTypesNameWhereAndWhichTheyAre) {
  using TP = onnx::TensorProto;
  // Every Cast target without an element kind: PyTorch's quantized
  // exports cast to UINT8 after each QuantizeLinear.
  const struct {
    int32_t to;
    const char *name;
  } targets[] = {{0, "UNDEFINED"},   {2, "UINT8"},      {3, "INT8"},
                 {4, "UINT16"},      {5, "INT16"},      {8, "STRING"},
                 {12, "UINT32"},     {13, "UINT64"},    {14, "COMPLEX64"},
                 {15, "COMPLEX128"}};
  for (const auto &t : targets) {
    SCOPED_TRACE(t.name);
    onnx::ModelProto m = baseModel();
    addInput(m, "x", {2});
    onnx::NodeProto *cast = addNode(m, "Cast", {"x"}, {"y"}, "x_cast");
    onnx::AttributeProto *to = cast->add_attribute();
    to->set_name("to");
    to->set_type(onnx::AttributeProto::INT);
    to->set_i(t.to);
    addOutput(m, "y", {2});
    Module M;
    Function *F = M.createFunction("main");
    Outcome o = outcomeOf(loadModel(m, *F));
    // The part in front names the node, the operator set and the IR version, and the operator's
    // own message follows. The blanks at the start and the end belong to the text and are compared
    // too.
    EXPECT_EQ(o.message,
              strFormat(" [Operator-'x_cast', opset_version-13, "
                        "ir_version-7] : Cast to %s (data type %d): Non "
                        "supported ONNX type ",
                        t.name, int(t.to)));
    EXPECT_EQ(o.code, ErrorCode::UNKNOWN);
  }

  // The other routes: tensors of the graph, of operators, and values.
  auto tensorOfType = [](const std::string &name, int32_t dataType) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(dataType);
    t.add_dims(2);
    // Sixteen bytes whatever the type. The size is of no account, since each of these data types
    // has to be refused before the data is looked at.
    t.set_raw_data(std::string(16, '\0'));
    return t;
  };
  auto valueAttr = [](onnx::NodeProto *n, const onnx::TensorProto &t) {
    onnx::AttributeProto *a = n->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    *a->mutable_t() = t;
  };
  struct Case {
    const char *why;
    std::function<void(onnx::ModelProto &)> build;
    std::string message;
    ErrorCode code;
  };
  const ErrorCode datatype = ErrorCode::MODEL_LOADER_UNSUPPORTED_DATATYPE;
  const Case cases[] = {
      {"an initializer",
       [&](onnx::ModelProto &m) {
         addInitializer(m, tensorOfType("w", TP::COMPLEX64));
         addOutput(m, "w", {2});
       },
       "Unsupported tensor data type: 14 (COMPLEX64) of the tensor w",
       datatype},
      {"an initializer of a type of a later ONNX",
       [&](onnx::ModelProto &m) {
         addInitializer(m, tensorOfType("w", 19));
         addOutput(m, "w", {2});
       },
       "Unsupported tensor data type: 19 (FLOAT8E5M2) of the tensor w",
       datatype},
      {"an initializer of no ONNX type",
       [&](onnx::ModelProto &m) {
         addInitializer(m, tensorOfType("w", 99));
         addOutput(m, "w", {2});
       },
       "Unsupported tensor data type: 99 (not an ONNX data type) of the "
       "tensor w",
       datatype},
      // The value of a Constant seldom has a name of its own.
      {"the value of a Constant",
       [&](onnx::ModelProto &m) {
         valueAttr(addNode(m, "Constant", {}, {"c"}, "c_node"),
                   tensorOfType("", TP::UINT64));
         addOutput(m, "c", {2});
       },
       " [Operator-'c_node', opset_version-13, ir_version-7] : Constant "
       "'value': Unsupported tensor data type: 13 (UINT64) ",
       datatype},
      {"the value of a ConstantOfShape",
       [&](onnx::ModelProto &m) {
         // The shape is a good INT64 tensor with the single value 2, so the operator gets past its
         // input and the value attribute is the only thing to refuse.
         onnx::TensorProto shape;
         shape.set_name("shape");
         shape.set_data_type(TP::INT64);
         shape.add_dims(1);
         shape.add_int64_data(2);
         addInitializer(m, shape);
         onnx::TensorProto value = tensorOfType("", TP::STRING);
         // ONNX asks for a value of exactly one element in ConstantOfShape, so the dimension 2
         // from tensorOfType is replaced by 1. Otherwise the shape could be refused before the
         // type.
         value.clear_dims();
         value.add_dims(1);
         valueAttr(addNode(m, "ConstantOfShape", {"shape"}, {"c"}, "fill"),
                   value);
         addOutput(m, "c", {2});
       },
       " [Operator-'fill', opset_version-13, ir_version-7] : "
       "ConstantOfShape 'value': Unsupported tensor data type: 8 (STRING) ",
       datatype},
      {"a graph input",
       [&](onnx::ModelProto &m) {
         // Graph inputs are typed by a different reader than tensors. Its message has other words
         // and no specific code, which is why the code is a column of the table.
         addInput(m, "x", {2}, TP::UINT16);
         addOutput(m, "x", {2});
       },
       "Don't know how to convert ONNX tensor data type 4 (UINT16) of the "
       "value x to ElemKind",
       ErrorCode::UNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    onnx::ModelProto m = baseModel();
    c.build(m);
    Module M;
    Function *F = M.createFunction("main");
    Outcome o = outcomeOf(loadModel(m, *F));
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.code, c.code);
  }

  // A tensor file for a placeholder.
  Module M;
  Placeholder *PH = M.createPlaceholder(ElemKind::FloatTy, {2}, "x", false);
  PlaceholderBindings bindings;
  bindings.allocate(PH);
  onnx::GraphProto inputs;
  *inputs.add_initializer() = tensorOfType("x", TP::UINT32);
  Outcome o = outcomeOf(fillPlaceholders(inputs, &bindings));
  EXPECT_EQ(o.message,
            "Unsupported tensor data type: 12 (UINT32) of the tensor x");
  EXPECT_EQ(o.code, datatype);
}

TEST(ONNXImporterTensors, ProseDocStringsLeaveTheTypeAlone) {
  // Doc strings of ordinary models are often prose; only one of the
  // writer's type texts changes a tensor's type.
  struct Case {
    int32_t dataType;
    const char *doc;
    std::string expected; // a type text, or an error message
  };
  using TP = onnx::TensorProto;
  // Two questions are kept apart. A text that does not have the form of a type text is ignored, as
  // "i8: 8 bits" is. A text that has the form must be right in every field, so "i8:0.5" is an
  // error and not a default type. The kind must also be one that the data type stores, in width
  // and in signedness.
  const Case cases[] = {
      {TP::INT32, "the token ids of the vocabulary", "index32<2>"},
      // Prose that begins with a kind's name and a colon is prose still.
      {TP::INT32, "float: not a type text", "index32<2>"},
      {TP::INT64, "index64: token ids", "index64<2>"},
      {TP::INT8, "i8:the codes", "i8[S:1 O:0][-128.000,127.000]<2>"},
      // A text that starts as a type text and does not parse is an error.
      {TP::INT8, "i8:0.5", "scale not found in the type text 'i8:0.5' of the "
                           "tensor t"},
      {TP::INT8, "i8:0.05xyz:3",
       "Invalid scale '0.05xyz' in the type text 'i8:0.05xyz:3' of the tensor "
       "t"},
      {TP::INT32, "i8:0.5:1",
       "Tensor t of data type INT32 holds 4-byte elements, but its element "
       "kind i8 has 1-byte elements"},
      {TP::INT32, "index32", "index32<2>"},
      // A type text whose scale is no finite positive number, even one that
      // no digit begins, is refused, not read as prose.
      {TP::INT8, "i8:nan:0",
       "Invalid scale 'nan' in the type text 'i8:nan:0' of the tensor t"},
      {TP::INT8, "i8:inf:0",
       "Invalid scale 'inf' in the type text 'i8:inf:0' of the tensor t"},
      {TP::INT8, "i8: 0.05:3", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {TP::INT8, "i8:0:3",
       "The quantization scale 0 of the type text 'i8:0:3' of the tensor t "
       "is not a finite positive number"},
      {TP::INT8, "i8:-0.5:3",
       "The quantization scale -0.5 of the type text 'i8:-0.5:3' of the "
       "tensor t is not a finite positive number"},
      // Prose with a number after the colon and blanks is prose still.
      {TP::INT8, "i8: pixels 0:255", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {TP::INT8, "i8: 8 bits", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {TP::INT8, "i8:information", "i8[S:1 O:0][-128.000,127.000]<2>"},
      // A type text names a kind that its data type stores: the bytes of
      // INT8 are no bool values, those of UINT8 no i8 values.
      {TP::INT8, "bool",
       "The tensor t of data type INT8 has the type text 'bool' of another "
       "element type"},
      {TP::UINT8, "i8:0.5:3",
       "The tensor t of data type UINT8 has the type text 'i8:0.5:3' of "
       "another element type"},
      {TP::UINT8, "uindex8", "uindex8<2>"},
      {TP::UINT8, "pixel values", "ui8[S:1 O:0][0.000,255.000]<2>"},
      {TP::INT8, "", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {TP::INT16, "scaled samples", "i16[S:1 O:0][-32768.000,32767.000]<2>"},
      {TP::FLOAT, "i8:0.5:1", "float<2>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    onnx::TensorProto t;
    t.set_name("t");
    t.set_data_type(c.dataType);
    t.add_dims(2);
    t.set_doc_string(c.doc);
    Tensor T;
    if (c.dataType == TP::INT32) {
      t.add_int32_data(7);
      t.add_int32_data(-9);
    } else if (c.dataType == TP::FLOAT) {
      // A FLOAT tensor ignores even a well-formed text of another kind and stays float. A FLOAT
      // graph input with the same text is refused, as LoadAndListingReadTheSameType shows.
      t.add_float_data(1.5f);
      t.add_float_data(2.5f);
    } else {
      // The width of one element in bytes: 2 for INT16, 8 for INT64 and 1 for the remaining data
      // types, INT8 and UINT8. Two elements then get exactly the data they need.
      const size_t width =
          c.dataType == TP::INT16 ? 2 : c.dataType == TP::INT64 ? 8 : 1;
      t.set_raw_data(std::string(2 * width, '\x01'));
    }
    Error err = loadTensor(t, &T);
    if (err) {
      EXPECT_EQ(outcomeOf(std::move(err)).message, c.expected);
      continue;
    }
    EXPECT_EQ(T.getType().toString(), c.expected);
    if (T.getElementType() == ElemKind::Int32ITy) {
      // The values are the integers, not their bits read as floats.
      EXPECT_EQ(T.getHandle<int32_t>().raw(0), 7);
      EXPECT_EQ(T.getHandle<int32_t>().raw(1), -9);
    }
  }
}

/// The type of the two-element int8 tensor t documented \p doc, or the
/// message that refuses it.
std::string int8TensorOutcome(const std::string &doc) {
  onnx::TensorProto t;
  t.set_name("t");
  t.set_data_type(onnx::TensorProto::INT8);
  t.add_dims(2);
  t.set_doc_string(doc);
  t.set_raw_data(std::string(2, '\x01'));
  Tensor T;
  Error err = loadTensor(t, &T);
  return err ? outcomeOf(std::move(err)).message : T.getType().toString();
}

/// The same for a two-element int8 graph input t documented \p doc.
std::string int8InputOutcome(const std::string &doc) {
  // The input is added to a model that loads by itself, so only its doc string can cause a
  // refusal. Nothing uses the input, and its placeholder is in the module all the same.
  onnx::ModelProto m = weightsModel();
  addInput(m, "t", {2}, onnx::TensorProto::INT8)->set_doc_string(doc);
  Module M;
  Function *F = M.createFunction("main");
  if (Error loaded = loadModel(m, *F)) {
    return outcomeOf(std::move(loaded)).message;
  }
  Placeholder *x = M.getPlaceholderByNameSlow("t");
  // The text for an absent placeholder takes part in the comparison, so a test reports it as a
  // wrong result instead of following a null pointer.
  return x ? x->getType(0)->toString() : "no placeholder t";
}

// A type text with blanks around its fields is that type text: it is never
// taken for prose, which would leave the scale and offset at 1 and 0. The
// same on a tensor and on a graph input.
TEST(ONNXImporterTensors, TypeTextsWithBlanksAreReadWithoutThem) {
  // Blanks are dropped around the kind, the scale and the offset, not inside them. The scale may
  // have any form the number reader takes: 0x1.8p-3 is 1.5 / 8 = 0.1875. Messages quote the text
  // with its blanks, but a field that is wrong is quoted without those around it.
  const struct {
    const char *doc;
    std::string expected; // a type text, or an error message
  } cases[] = {
      {" i8:0.05:3", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {"i8 :0.05:3", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {"i8:  0.05 : 3", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {"i8: 0.05:3", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {"i8:0.05:3 ", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {"\ti8 : 0.05 : 3\n", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {" i8 ", "i8[S:1 O:0][-128.000,127.000]<2>"},
      // A scale in any form the reading takes, after blanks as without.
      {"i8: 0x1.8p-3 :3", "i8[S:0.1875 O:3][-24.562,23.250]<2>"},
      // Blanks do not make a text of another shape a type text.
      {"i8 : the codes", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {"i8: 0.05 : 3x",
       "Invalid offset '3x' in the type text 'i8: 0.05 : 3x' of the tensor t"},
      {"i8: 0.05", "scale not found in the type text 'i8: 0.05' of the tensor t"},
      {"i8:0.05: ",
       "offset not found in the type text 'i8:0.05: ' of the tensor t"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("\"" + std::string(c.doc) + "\"");
    EXPECT_EQ(int8TensorOutcome(c.doc), c.expected);
    // A refusal of the input names the value instead of the tensor.
    std::string expected = c.expected;
    // The table holds the wording for tensors. Where it is a refusal, the end is exchanged for the
    // wording of graph inputs; a type text does not contain the phrase and is compared as it
    // stands.
    const size_t at = expected.find("of the tensor t");
    if (at != std::string::npos) {
      expected.replace(at, std::string("of the tensor t").size(),
                       "of the value t");
    }
    EXPECT_EQ(int8InputOutcome(c.doc), expected);
  }
}

// A type text with a Unicode blank (no-break, thin, ideographic, zero-width,
// a byte order mark, ...) around its kind, scale or offset is that type
// text, on a tensor and on a graph input. Before, a blank before the kind or
// the scale made it prose, which left an i8 of scale 1 and offset 0, and one
// after the scale or around the offset refused the text.
TEST(ONNXImporterTensors, TypeTextsWithUnicodeBlanksAreReadWithoutThem) {
  // Where the blank goes in "i8:0.05:3".
  const struct {
    const char *where;
    // A byte position in "i8:0.05:3": the kind fills 0 and 1, the scale 3 to 6 and the offset 8,
    // with colons at 2 and 7. Inserting at 2 therefore puts the blank before the first colon and
    // at 3 behind it.
    size_t at;
  } positions[] = {{"before the kind", 0},   {"after the kind", 2},
                   {"before the scale", 3},  {"after the scale", 7},
                   {"before the offset", 8}, {"after the offset", 9}};
  const std::string expected = "i8[S:0.05 O:3][-6.550,6.200]<2>";
  for (const auto &blank : testing_support::unicodeBlanks) {
    for (const auto &position : positions) {
      std::string doc = "i8:0.05:3";
      doc.insert(position.at, blank.utf8);
      SCOPED_TRACE(std::string(blank.name) + " " + position.where);
      // The decision and the reading are checked separately: first that the text counts as a type
      // text at all, then that the tensor and the graph input get the same scale and offset from
      // it.
      EXPECT_TRUE(isTypeTextDocString(doc, false));
      EXPECT_EQ(int8TensorOutcome(doc), expected);
      EXPECT_EQ(int8InputOutcome(doc), expected);
    }
  }
  // A character that is no blank stays what it makes the text: prose
  // before the scale, a refusal inside a field.
  const std::string middleDot = "\xC2\xB7", noBreak = "\xC2\xA0";
  // The no-break space is dropped at the edge of a field but not in its middle, so "0.0", blank,
  // "5" is not joined to 0.05. The message quotes the field with the blank inside.
  const struct {
    std::string doc;
    std::string expected;
  } others[] = {
      {"i8:" + middleDot + "0.05:3", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {"i8:0.05:3" + middleDot, "Invalid offset '3" + middleDot +
                                    "' in the type text 'i8:0.05:3" +
                                    middleDot + "' of the tensor t"},
      {"i8:0.0" + noBreak + "5:3", "Invalid scale '0.0" + noBreak +
                                       "5' in the type text 'i8:0.0" + noBreak +
                                       "5:3' of the tensor t"},
  };
  for (const auto &c : others) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(int8TensorOutcome(c.doc), c.expected);
  }
}

TEST(ONNXImporterTensors, ZeroTestOfConditions) {
  Tensor b(ElemKind::BoolTy, {3});
  std::memset(b.getUnsafePtr(), 0, 3);
  EXPECT_TRUE(isZeroTensor(b));
  // Only the last of three elements is set, so a test that looks at the first element alone would
  // not notice it.
  b.getUnsafePtr()[2] = 1;
  EXPECT_FALSE(isZeroTensor(b));
  Tensor scalar(ElemKind::BoolTy, {});
  scalar.getUnsafePtr()[0] = 0;
  EXPECT_TRUE(isZeroTensor(scalar));

  Tensor f(ElemKind::FloatTy, {2});
  // Negative zero compares equal to zero although its bits differ, so the test goes by value and
  // not by bytes. A NaN compares equal to nothing and makes the tensor nonzero.
  f.getHandle<float>().raw(0) = -0.0f;
  f.getHandle<float>().raw(1) = 0.0f;
  EXPECT_TRUE(isZeroTensor(f));
  f.getHandle<float>().raw(1) = NAN;
  EXPECT_FALSE(isZeroTensor(f));

  // Quantized zero is the offset.
  Tensor q(ElemKind::Int8QTy, {2}, 0.5f, 3);
  q.getHandle<int8_t>().raw(0) = 3;
  q.getHandle<int8_t>().raw(1) = 3;
  EXPECT_TRUE(isZeroTensor(q));
  q.getHandle<int8_t>().raw(1) = 0;
  EXPECT_FALSE(isZeroTensor(q));

  // A fused row: two data bytes, then scale 0.5 and offset -1, so the byte 2
  // stands for 0 and the byte 3 for 0.5.
  Tensor fused(ElemKind::UInt8FusedQTy, {1, 10}, 1.0f, 0);
  char *row = fused.getUnsafePtr();
  const float scale = 0.5f, offset = -1.0f;
  row[0] = 2;
  row[1] = 2;
  // The scale starts at byte 2 of the row and the offset at byte 6. These positions are not
  // aligned for a float, so the values are copied in with memcpy.
  std::memcpy(row + 2, &scale, 4);
  std::memcpy(row + 6, &offset, 4);
  EXPECT_TRUE(isZeroTensor(fused));
  row[1] = 3;
  EXPECT_FALSE(isZeroTensor(fused));
  // The second argument is a tolerance, and its edge is included: the byte 3 stands for 3 * 0.5 -
  // 1 = 0.5, which still counts as zero at 0.5.
  EXPECT_TRUE(isZeroTensor(fused, 0.5f));
}

//===----------------------------------------------------------------------===//
// Doc-string metadata
//===----------------------------------------------------------------------===//

TEST(ONNXImporterDocStrings, TypesFromBothForms) {
  struct Case {
    const char *doc;
    bool custom;
    std::string expected; // a type text, or an error message
  };
  // The parser is called directly, without the question whether the text is prose, so every text
  // must parse, and "int8" and the empty text are errors. A fourth field is ignored, and so are
  // scale and offset for a kind that has none. For ui8 with 0.25 and 10 the range is (0 - 10) *
  // 0.25 = -2.5 to (255 - 10) * 0.25 = 61.25.
  const Case cases[] = {
      {"$elemKind:i8$qScale:0.5$qOffset:-3", true,
       "i8[S:0.5 O:-3][-62.500,65.000]<2 x 3>"},
      {"$elemKind:float$strides:12,1", true, "float<2:12 x 3>"},
      {"$elemKind:float$strides:", true, "float<2 x 3>"},
      {"$elemKind:i8$qScale:0.5", true, "Didn't find PH attribute 'qOffset'"},
      {"$elemKind:float", true, "float<2 x 3>"},
      // A scale that is no number is refused, not read as 0.
      {"$elemKind:i8$qScale:abc$qOffset:0", true, "Invalid qScale 'abc'"},
      {"$elemKind:i8$qScale:0.5$qOffset:3x", true,
       "Integer was not properly specified: 3x"},
      // A short item before the sought one does not hide it.
      {"$x:1$elemKind:index64", true, "index64<2 x 3>"},
      // A key that begins another key is not confused with it.
      {"$elemKindX:i8$elemKind:bool", true, "bool<2 x 3>"},
      {"ui8:0.25:10", false, "ui8[S:0.25 O:10][-2.500,61.250]<2 x 3>"},
      {"i8", false, "i8[S:1 O:0][-128.000,127.000]<2 x 3>"},
      {"float:0.5:3", false, "float<2 x 3>"},
      {"i8:0.5", false, "scale not found"},
      {"i8:0.5:", false, "offset not found"},
      {"i8:abc:3", false, "Invalid scale 'abc'"},
      // The scale is the whole text between the colons, and the whole value.
      {"i8:0.05xyz:3", false, "Invalid scale '0.05xyz'"},
      {"$elemKind:i8$qScale:0.5x$qOffset:0", true, "Invalid qScale '0.5x'"},
      // The fixed form of 30 decimals that earlier files hold.
      {"i8:0.500000000000000000000000000000:3", false,
       "i8[S:0.5 O:3][-65.500,62.000]<2 x 3>"},
      {"$elemKind:i8$qScale:0.250000000000000000000000000000$qOffset:1", true,
       "i8[S:0.25 O:1][-32.250,31.500]<2 x 3>"},
      {"i8:0.5:99999999999", false, "Invalid offset '99999999999'"},
      {"i8:0.5:4:5", false, "i8[S:0.5 O:4][-66.000,61.500]<2 x 3>"},
      // A name that is no element kind is refused, never read as float.
      {"int8", false, "Invalid element kind 'int8' in the doc string 'int8'"},
      {"", false, "Invalid element kind '' in the doc string ''"},
      {"$elemKind:int8", true,
       "Invalid element kind 'int8' in the doc string '$elemKind:int8'"},
      // Strides that would give two elements one place.
      {"$elemKind:float$strides:3,0", true,
       "Stride 1 of the type float<2 x 3> is 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    // The dimensions come from the caller and not from the text. That is why the strides item is
    // checked against 2 x 3 here.
    auto T = parseTypeFromDocString(c.doc, {2, 3}, c.custom);
    if (!T) {
      Outcome o = outcomeOf(T.takeError());
      EXPECT_EQ(o.message, c.expected);
      // A missing item carries no code.
      if (llvm::StringRef(c.expected).startswith("Didn't find PH attribute") ||
          c.expected == "scale not found" || c.expected == "offset not found") {
        EXPECT_EQ(o.code, ErrorCode::UNKNOWN);
      }
      continue;
    }
    EXPECT_EQ(T->toString(), c.expected);
  }
}

/// A model of the system's own writer: an input, an initializer and an
/// output, each with its items.
onnx::ModelProto customModel() {
  onnx::ModelProto m = baseModel();
  // This exact producer name turns custom-operator mode on; with a blank after it the mode stays
  // off, as OperatorSetAndProducerRules shows. In this mode the items are not optional, so each
  // value below carries those that its kind needs.
  m.set_producer_name("TarqONNXModelWriter");
  addInput(m, "in", {1, 3, 2, 2})
      ->set_doc_string("$offline:0$trainable:1$layout:NCHW$elemKind:float"
                       "$loaderName:data");
  auto *w = addInitializer(m, floatTensor("w", {1, 2}, {1, 2}));
  w->set_doc_string("$elemKind:float$layout:NC");
  addOutput(m, "w", {1, 2})
      ->set_doc_string("$offline:0$trainable:0$layout:*$elemKind:float"
                       "$saveName:mySave$loaderName:result");
  return m;
}

TEST(ONNXImporterDocStrings, CustomModelsKeepNamesLayoutsAndFlags) {
  Module M;
  Function *F = M.createFunction("main");
  std::unique_ptr<TestLoader> loader;
  ASSERT_FALSE(ERR_TO_BOOL(loadModel(customModel(), *F, &loader)));
  EXPECT_TRUE(loader->usingTarqCustomOps());
  Placeholder *in = M.getPlaceholderByNameSlow("in");
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->isTrainable());
  EXPECT_EQ(in->getLayout(), "NCHW");
  EXPECT_FALSE(in->isStatic());
  // The input has two names: the placeholder is called "in" in the module, while the loader knows
  // it by its loaderName "data". The output likewise answers to "result".
  auto data = loader->getInputByName("data");
  ASSERT_TRUE(bool(data));
  EXPECT_EQ(*data, in);
  EXPECT_TRUE(bool(loader->getOutputByName("result")));
  EXPECT_TRUE(F->getNodeByName("mySave"));
  Constant *w = savedConstant(M, *F, "w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->getLayout(), "NC");
}

TEST(ONNXImporterDocStrings, CustomModelsNeedTheirItems) {
  struct Case {
    const char *name;
    std::function<void(onnx::ModelProto &)> mutate;
    std::string message;
  };
  // Each row leaves out one required item or adds one node. Missing items are reported and never
  // replaced by a default. Plain ONNX operators are unknown in this mode, so Relu is refused
  // although the operator itself is an ordinary one.
  const Case cases[] = {
      {"an input without offline",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_input(0)->set_doc_string(
             "$trainable:1$layout:NCHW$elemKind:float");
       },
       "Didn't find PH attribute 'offline'"},
      {"an initializer without layout",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_initializer(0)->set_doc_string(
             "$elemKind:float");
       },
       "Didn't find PH attribute 'layout'"},
      {"an output without trainable",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_output(0)->set_doc_string("$layout:*");
       },
       "Didn't find PH attribute 'trainable'"},
      {"a plain operator",
       [](onnx::ModelProto &m) { addNode(m, "Relu", {"in"}, {"r"}); },
       "Failed to load operator Relu ."},
      {"one of the system's own node kinds without its operands",
       [](onnx::ModelProto &m) { addNode(m, "Tarq_Add", {"in"}, {"r"}, "a"); },
       "The node a of type Tarq_Add cannot be loaded: The operator has 1 "
       "inputs; its kind takes 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m = customModel();
    c.mutate(m);
    Module M;
    Function *F = M.createFunction("main");
    EXPECT_EQ(outcomeOf(loadModel(m, *F)).message, c.message);
  }
}

TEST(ONNXImporterDocStrings, LayoutsMustDescribeTheRankOfTheirValue) {
  struct Case {
    const char *name;
    // Chooses which value of customModel gets the doc string. The input has rank 4, the other two
    // have rank 2.
    int value; // 0 the input, 1 the initializer, 2 the output
    const char *doc;
    Outcome outcome;
  };
  const ErrorCode code = ErrorCode::MODEL_LOADER_INVALID_PROTOBUF;
  // A layout of letters has one letter for each dimension, so NC fits w and NCHW does not. A
  // single star fits any rank. Rows that expect a load leave the outcome at its default, "success"
  // with the code UNKNOWN.
  const Case cases[] = {
      {"one dimension of four",
       0,
       "$offline:0$trainable:1$layout:N$elemKind:float",
       {"The layout \"N\" describes 1 dimensions; the input in has 4", code}},
      {"four dimensions of two",
       1,
       "$elemKind:float$layout:NCHW",
       {"The layout \"NCHW\" describes 4 dimensions; the initializer w has 2",
        code}},
      {"an output's layout",
       2,
       "$offline:0$trainable:0$layout:N$elemKind:float$saveName:s",
       {"The layout \"N\" describes 1 dimensions; the output w has 2", code}},
      {"any layout", 0, "$offline:0$trainable:1$layout:*$elemKind:float", {}},
      {"any layout of stars", 1, "$elemKind:float$layout:**", {}},
      {"a layout of the rank", 2,
       "$offline:0$trainable:0$layout:NC$elemKind:float", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m = customModel();
    auto *g = m.mutable_graph();
    if (c.value == 0) {
      g->mutable_input(0)->set_doc_string(c.doc);
    } else if (c.value == 1) {
      g->mutable_initializer(0)->set_doc_string(c.doc);
    } else {
      g->mutable_output(0)->set_doc_string(c.doc);
    }
    Module M;
    Function *F = M.createFunction("main");
    const Outcome got = outcomeOf(loadModel(m, *F));
    EXPECT_EQ(got.message, c.outcome.message);
    EXPECT_EQ(got.code, c.outcome.code);
  }
}

TEST(ONNXImporterDocStrings, WriterRecordsProduceNothingInCustomModels) {
  onnx::ModelProto m = customModel();
  // Neither record describes a computation, so in this mode they are passed over. Outside it the
  // same kind of folding record is followed up and refused for lack of a subgraph, as the table of
  // bad models shows.
  addNode(m, constFoldSubgraphNodeName, {}, {}, "fold");
  addNode(m, staticPHDummyNodeName, {}, {}, "in");
  Module M;
  Function *F = M.createFunction("main");
  ASSERT_FALSE(ERR_TO_BOOL(loadModel(m, *F)));
  // Only the save of the output.
  EXPECT_EQ(F->getNodes().size(), 1u);
}

//===----------------------------------------------------------------------===//
// Value infos and symbolic dimensions
//===----------------------------------------------------------------------===//

onnx::ValueInfoProto symbolicValue(const std::vector<std::string> &dims) {
  // Each text becomes one dimension: a text that begins with a digit becomes a number, another one
  // a symbol, and an empty one a dimension with neither of the two.
  onnx::ValueInfoProto v;
  v.set_name("x");
  auto *t = v.mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (const std::string &d : dims) {
    auto *dim = t->mutable_shape()->add_dim();
    if (d.empty()) {
      continue;
    }
    if (std::isdigit(d[0])) {
      dim->set_dim_value(std::stoll(d));
    } else {
      dim->set_dim_param(d);
    }
  }
  return v;
}

TEST(ONNXImporterValueInfo, SymbolsResolveThroughTheDefinitions) {
  struct Case {
    std::vector<std::string> symbols;
    std::vector<std::string> dims;
    std::string expected;
  };
  // Values follow the prefixes of C: 0x10 is 16, 010 is octal 8 and 0b11 is 3. A sign or a blank
  // makes a value invalid. Of two definitions of a symbol the later one counts, and a value of 0
  // is treated as if the symbol were not defined.
  const Case cases[] = {
      {{"None,1"}, {"None", "3", "224", "224"}, "float<1 x 3 x 224 x 224>"},
      {{"a,0x10", "b,010", "c,0b11"}, {"a", "b", "c"}, "float<16 x 8 x 3>"},
      {{"a,4294967295"}, {"a"}, "float<4294967295>"},
      {{"a,4294967296"},
       {"a"},
       "ONNX defined symbol value '4294967296' is invalid."},
      {{"a,-1"}, {"a"}, "ONNX defined symbol value '-1' is invalid."},
      {{"a,+1"}, {"a"}, "ONNX defined symbol value '+1' is invalid."},
      {{"a,1 "}, {"a"}, "ONNX defined symbol value '1 ' is invalid."},
      {{"a,"}, {"a"}, "ONNX defined symbol value '' is invalid."},
      {{"batch,1", "batch,2"}, {"batch"}, "float<2>"},
      {{"batch,0"},
       {"batch"},
       "ONNX model symbol 'batch' is undefined. Define the symbol with the "
       "following command line option: -onnx-define-symbol=batch,<value> and "
       "each 'dim_value' of tensor shape proto must be greater than 0."},
      // The first bad entry decides, whatever symbol it names.
      {{",5", "batch,1"}, {"batch"}, "ONNX defined symbol name is empty."},
      {{"batch"}, {"other"}, "ONNX defined symbol value '' is invalid."},
      // Bad entries do not matter while no dimension is symbolic.
      {{",5"}, {"2", "0"}, "float<2 x 0>"},
      {{}, {""}, "Tensor shape proto has no 'dim_value' or 'dim_param' field!"},
  };
  Module M;
  Function *F = M.createFunction("main");
  TestLoader loader(*F);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    // Lives for one row only, so the definitions of a row are gone before the next one sets its
    // own.
    SymbolScope scope(c.symbols);
    auto T = loader.getTensorType(symbolicValue(c.dims));
    if (!T) {
      EXPECT_EQ(outcomeOf(T.takeError()).message, c.expected);
      continue;
    }
    EXPECT_EQ(T->toString(), c.expected);
  }
}

TEST(ONNXImporterValueInfo, ElementTypesOfValueInfos) {
  Module M;
  Function *F = M.createFunction("main");
  TestLoader loader(*F);
  struct Case {
    int32_t elemType;
    bool withShape;
    std::string expected;
    std::vector<int64_t> dims = {2};
  };
  const Case cases[] = {
      {onnx::TensorProto::INT8, true, "i8[S:1 O:0][-128.000,127.000]<2>"},
      // UINT8 values hold uint8 data of any shape, as UINT8 tensors do; a
      // fused row-wise table states its kind in a type text
      // (ONNXFusedTypesTest).
      {onnx::TensorProto::UINT8, true, "ui8[S:1 O:0][0.000,255.000]<2>"},
      {onnx::TensorProto::UINT8,
       true,
       "ui8[S:1 O:0][0.000,255.000]<1 x 3 x 2 x 2>",
       {1, 3, 2, 2}},
      {onnx::TensorProto::INT16, true, "i16[S:1 O:0][-32768.000,32767.000]<2>"},
      {onnx::TensorProto::FLOAT, false, "float<>"},
  };
  for (const auto &c : cases) {
    onnx::ValueInfoProto v;
    if (c.withShape) {
      setTensorType(&v, c.elemType, c.dims);
    } else {
      // Sets the element type and leaves the shape out altogether. The reader takes such a value
      // as a scalar and does not refuse it.
      v.mutable_type()->mutable_tensor_type()->set_elem_type(c.elemType);
    }
    auto T = loader.getTensorType(v);
    ASSERT_TRUE(bool(T));
    EXPECT_EQ(T->toString(), c.expected);
  }

  // In custom-operator mode the doc string decides.
  loader.setCustomOps(true);
  onnx::ValueInfoProto v;
  setTensorType(&v, onnx::TensorProto::FLOAT, {1, 3});
  // The doc string overrides the FLOAT of the value and supplies kind, scale and offset, while the
  // dimensions 1 x 3 still come from the value. The range is (-128 - 2) * 0.5 = -65 to (127 - 2) *
  // 0.5 = 62.5.
  v.set_doc_string("$elemKind:i8$qScale:0.5$qOffset:2");
  auto T = loader.getTensorType(v);
  ASSERT_TRUE(bool(T));
  EXPECT_EQ(T->toString(), "i8[S:0.5 O:2][-65.000,62.500]<1 x 3>");
  v.set_doc_string("$qScale:0.5");
  // Without elemKind there is no falling back to the ONNX element type, although the value has a
  // valid one.
  EXPECT_EQ(outcomeOf(loader.getTensorType(v)).message,
            "Didn't find PH attribute 'elemKind'");

  onnx::TensorProto t = makeTensor(onnx::TensorProto::INT64, {2, 5});
  auto TT = loader.getTensorType(t);
  ASSERT_TRUE(bool(TT));
  EXPECT_EQ(TT->toString(), "index64<2 x 5>");
  t.set_data_type(onnx::TensorProto::DOUBLE);
  TT = loader.getTensorType(t);
  ASSERT_TRUE(bool(TT));
  EXPECT_EQ(TT->toString(), "float64<2 x 5>");
  t.set_data_type(onnx::TensorProto::UINT16);
  EXPECT_EQ(outcomeOf(loader.getTensorType(t)).message,
            "Unsupported tensor data type: 4 (UINT16) of the tensor t");
}

TEST(ONNXImporterOptions, DefaultsOccurrencesAndHelp) {
  // The defaults can be seen only before the options are parsed below, so these checks have to
  // stay at the beginning.
  EXPECT_EQ(loopUnrollLimit, 20u);
  EXPECT_FALSE(onnxExportRnnStatesOpt);
  EXPECT_TRUE(onnxDefineSymbol.empty());

  const char *argv[] = {"test", "-onnx-define-symbol=a,1",
                        "-onnx-define-symbol=b,2,3"};
  ASSERT_TRUE(llvm::cl::ParseCommandLineOptions(3, argv, "", &llvm::nulls()));
  // Each use of the option adds one entry, and commas do not split it: "b,2,3" arrives whole and
  // is taken apart only when a symbol is looked up.
  EXPECT_EQ(onnxDefineSymbol, (std::vector<std::string>{"a,1", "b,2,3"}));
  // Clears the counts of the options and then the list itself. Without this, later tests in the
  // same process would see the symbols a and b.
  llvm::cl::ResetAllOptionOccurrences();
  setOnnxDefineSymbol({});

  // Five lines padded to 67 characters, then the last one.
  llvm::SmallVector<llvm::StringRef, 8> lines;
  llvm::StringRef(onnxExportRnnStatesOpt.HelpStr).split(lines, '\n');
  ASSERT_EQ(lines.size(), 6u);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].size(), 67u) << i;
  }
  EXPECT_EQ(lines[5], "each inference. Default is false.");
}

//===----------------------------------------------------------------------===//
// Dispatch helpers
//===----------------------------------------------------------------------===//

TEST(ONNXImporterDispatch, HelpersOfTheOperatorLoaders) {
  // The parts are an optional prefix, i for an input or o for an output, the number and the
  // attribute's name. Custom operators carry the types of their operands under such keys.
  EXPECT_EQ(getTypeAttrID(3, "qScale", true), "i3_qScale");
  EXPECT_EQ(getTypeAttrID(0, "elemKind", false), "o0_elemKind");
  EXPECT_EQ(getTypeAttrID(12, "shape", true, "p_"), "p_i12_shape");

  Module M;
  Function *F = M.createFunction("main");
  TestLoader loader(*F);
  EXPECT_EQ(loader.getIRVersion(), 0u);
  EXPECT_EQ(loader.getOpsetVersion(), 0u);
  EXPECT_FALSE(loader.usingTarqCustomOps());

  onnx::NodeProto node;
  node.set_op_type("Add");
  node.add_output("sum");
  loader.setOpsetVersion(11);
  // A node without a name is described by its operator and its first output, joined as "Add_sum".
  // The IR version is 0 because this loader has read no model.
  EXPECT_EQ(loader.opErrMsg(node, "bad"),
            " [Operator-'Add_sum', opset_version-11, ir_version-0] : bad ");

  onnx::AttributeProto one;
  one.set_name("broadcast");
  one.set_i(1);
  onnx::AttributeProto noInt;
  noInt.set_name("broadcast");
  // The maps hold pointers to the attributes, so the attributes have to outlive them.
  ONNXModelLoader::ArgumentMap none, withOne{{"broadcast", &one}},
      withoutInt{{"broadcast", &noInt}};
  // Below operator set 7 broadcasting is asked for by an attribute, and its absence means no. From
  // 7 on the attribute is not needed and the answer is yes. An attribute that is present without
  // an integer is an error and not a no.
  loader.setOpsetVersion(6);
  EXPECT_FALSE(*loader.getBroadcast(none));
  EXPECT_TRUE(*loader.getBroadcast(withOne));
  EXPECT_EQ(outcomeOf(loader.getBroadcast(withoutInt)).message,
            "Node has no Int value");
  EXPECT_FALSE(loader.hasMultidirectionalBroadcast("Add"));
  loader.setOpsetVersion(7);
  EXPECT_TRUE(*loader.getBroadcast(none));
  EXPECT_TRUE(loader.hasMultidirectionalBroadcast("Greater"));
  EXPECT_FALSE(loader.hasMultidirectionalBroadcast("Gemm"));

  // The quantized Conv test reads the first input only when there is one.
  onnx::NodeProto conv;
  conv.set_op_type("Conv");
  conv.set_name("c");
  // The node has no inputs at this point. The question has to end in an error and must not reach
  // for the first input; q is added only afterwards.
  EXPECT_EQ(outcomeOf(loader.isQuantizedWithOutParams(conv, none)).message,
            " [Operator-'c', opset_version-7, ir_version-0] : The operator "
            "has no inputs. ");
  Constant *q = M.createConstant(ElemKind::Int8QTy, {2}, 1.0f, 0, "q");
  loader.registerValue("q", q->getOutput());
  conv.add_input("q");
  onnx::AttributeProto s, o;
  // The attributes have no values. For this question it counts only that both the scale and the
  // offset are present, and the scale alone is not enough.
  ONNXModelLoader::ArgumentMap scaleOnly{{"out_scale", &s}},
      both{{"out_scale", &s}, {"out_offset", &o}};
  EXPECT_FALSE(*loader.isQuantizedWithOutParams(conv, scaleOnly));
  EXPECT_TRUE(*loader.isQuantizedWithOutParams(conv, both));

  onnx::GraphProto body;
  body.add_input()->set_name("x");
  // The graph has one input and the call gives none. The counts are compared before anything is
  // bound, and in the second call x becomes another name for the constant q.
  EXPECT_EQ(outcomeOf(loader.assignGraphInputs(body, {})).message,
            "Input size mismatch.");
  ASSERT_FALSE(ERR_TO_BOOL(loader.assignGraphInputs(body, {q->getOutput()})));
  EXPECT_TRUE(loader.hasConstantByName("x"));
}

//===----------------------------------------------------------------------===//
// Inputs, outputs and initializers
//===----------------------------------------------------------------------===//

TEST(ONNXImporterInputs, GivenInputTypesAreChecked) {
  struct Case {
    std::vector<int64_t> declared;
    std::vector<dim_t> given;
    bool ok;
  };
  // Only the first dimension may differ, so a model exported for 8 images takes a batch of 1.
  // Another rank or any other size, such as 225 against 224, is refused.
  const Case cases[] = {
      {{8, 3, 224, 224}, {1, 3, 224, 224}, true},
      {{8, 3, 224}, {1, 3, 224, 224}, false},
      {{1, 3, 225, 224}, {1, 3, 224, 224}, false},
  };
  for (const auto &c : cases) {
    onnx::ModelProto m = baseModel();
    addInput(m, "data", c.declared);
    addInitializer(m, floatTensor("w", {1}, {1}));
    addOutput(m, "w", {1});
    Module M;
    Function *F = M.createFunction("main");
    // The element kind of the given type is not compared with the declared FLOAT: a half-precision
    // type is accepted and the placeholder gets it.
    Type T(ElemKind::Float16Ty, c.given);
    const char *names[] = {"data"};
    // Names and types are parallel lists, matched by position. The list holds pointers, so the
    // Type has to live as long as the load.
    TypeRef types[] = {&T};
    Outcome o = outcomeOf(loadBytes(bytesOf(m), *F, nullptr, names, types));
    EXPECT_EQ(o.message, c.ok ? "success"
                              : "Mismatch between input image and ONNX input "
                                "shape");
    if (c.ok) {
      // The given type stands, not the declared one.
      EXPECT_EQ(M.getPlaceholderByNameSlow("data")->getType(0)->toString(),
                "float16<1 x 3 x 224 x 224>");
    }
  }
}

TEST(ONNXImporterInputs, GivenNamesReplaceTheGraphInputs) {
  onnx::ModelProto m = weightsModel();
  addInput(m, "other", {1});
  addOutput(m, "other", {1});
  Module M;
  Function *F = M.createFunction("main");
  Type T(ElemKind::FloatTy, {2, 3});
  const char *names[] = {"data", "unknown"};
  TypeRef types[] = {&T, &T};
  // "other" gets no placeholder, so its output names no value.
  EXPECT_EQ(outcomeOf(loadBytes(bytesOf(m), *F, nullptr, names, types)).message,
            "No node under name other");
}

TEST(ONNXImporterInputs, Uint8InputsPassedBackAreUInt8Data) {
  // Tools read the inputs of a model and load it with those names and
  // types. A UINT8 input is uint8 data of any shape, listed and loaded as
  // such. A caller that makes a fused row-wise type itself gets a shape
  // that holds no rows refused, and a table loads; either way the function's
  // inputs can be allocated and zeroed.
  struct Case {
    const char *why;
    std::vector<int64_t> dims;
    bool fusedLoads;
  };
  // A row holds a scale and an offset of four bytes each, so it needs 8 bytes and two dimensions.
  // A vector has no rows, 7 bytes are one too few, and 9 leave one byte for data.
  const Case cases[] = {
      {"a vector, which holds no rows", {3}, false},
      {"rows without room for scale and offset", {4, 7}, false},
      {"two rows of one byte each beside scale and offset", {2, 9}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    onnx::ModelProto m = weightsModel();
    addInput(m, "u", c.dims, onnx::TensorProto::UINT8);
    TempFile file(".onnx");
    file.write(bytesOf(m));
    const std::vector<dim_t> dims(c.dims.begin(), c.dims.end());
    const Type data(ElemKind::UInt8QTy, dims, 1.0f, 0);
    const Type fused(ElemKind::UInt8FusedQTy, dims, 1.0f, 0);
    // Both kinds use one byte for each element, so the product of the dimensions is also the size
    // in bytes. For the table of 2 x 9 that is 18, since its dimensions already include the scale
    // and the offset.
    const size_t elements = std::accumulate(dims.begin(), dims.end(), size_t(1),
                                            std::multiplies<>());

    std::vector<std::string> names;
    std::vector<Type> types;
    ASSERT_EQ(outcomeOf(ONNXModelLoader::getInputsNamesAndTypes(names, types,
                                                                file.path()))
                  .message,
              "success");
    ASSERT_EQ(names, (std::vector<std::string>{"data", "u"}));
    // The listing reads the input as the load does.
    EXPECT_EQ(types[1].toString(), data.toString());
    // Two loads for each shape: one with the type that the listing returned, which always has to
    // be accepted, and one with the fused type, which depends on the shape.
    for (const Type &given : {types[1], fused}) {
      const bool isFused = given.getElementType() == ElemKind::UInt8FusedQTy;
      SCOPED_TRACE(given.toString());
      const char *namePtrs[] = {"data", "u"};
      // The pointers refer to elements of the vector and to the loop variable. The vector is not
      // changed any more, so they stay valid during the load.
      TypeRef typeRefs[] = {&types[0], &given};
      Module M;
      Function *F = M.createFunction("main");
      Outcome loaded =
          outcomeOf(loadBytes(bytesOf(m), *F, nullptr, namePtrs, typeRefs));
      if (isFused && !c.fusedLoads) {
        EXPECT_EQ(loaded.message,
                  strFormat("The input u of the fused row-wise type %s needs "
                            "two dimensions and rows of at least 8 bytes",
                            fused.toString().c_str()));
        EXPECT_EQ(loaded.code, ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
        continue;
      }
      ASSERT_EQ(loaded.message, "success");
      EXPECT_TRUE(F->verify());
      Placeholder *u = M.getPlaceholderByNameSlow("u");
      ASSERT_TRUE(u);
      EXPECT_TRUE(u->getType(0)->isEqual(given));
      PlaceholderBindings bindings;
      for (Placeholder *PH : M.getPlaceholders()) {
        bindings.allocate(PH)->zero();
      }
      EXPECT_EQ(bindings.get(u)->getSizeInBytes(), elements);
    }
  }
}

/// A graph input's type is read one way, whether a load asks for it or the
/// listing of a file's inputs does: the ONNX element type, made exact by the
/// writer's type text, which must name a kind of that element type and an
/// integer offset in the kind's range.
TEST(ONNXImporterInputs, LoadAndListingReadTheSameType) {
  using TP = onnx::TensorProto;
  const struct {
    int32_t dataType;
    const char *doc;
    std::string expected; // a type text, or the error of both readings
  } cases[] = {
      {TP::INT8, "i8:0.5:3", "i8[S:0.5 O:3][-65.500,62.000]<2>"},
      {TP::INT8, "i8:0.5:3$saveName:s", "i8[S:0.5 O:3][-65.500,62.000]<2>"},
      // Other tools' prose, even after a kind's name and a colon.
      {TP::FLOAT, "float: the image, NCHW", "float<2>"},
      {TP::BOOL, "bool:mask", "bool<2>"},
      {TP::INT64, "index64: token ids", "index64<2>"},
      {TP::DOUBLE, "", "float64<2>"},
      // Text after the scale is no part of a number.
      {TP::INT8, "i8:0.05xyz:3",
       "Invalid scale '0.05xyz' in the type text 'i8:0.05xyz:3' of the value "
       "x"},
      {TP::INT8, "", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {TP::INT8, "signed samples", "i8[S:1 O:0][-128.000,127.000]<2>"},
      {TP::FLOAT, "float: pixels 0:255", "float<2>"},
      // A scale that is no finite positive number, whatever it begins with.
      {TP::INT8, "i8:nan:0",
       "Invalid scale 'nan' in the type text 'i8:nan:0' of the value x"},
      {TP::INT8, "i8:-inf:0",
       "Invalid scale '-inf' in the type text 'i8:-inf:0' of the value x"},
      {TP::INT8, "i8: 0.05:3", "i8[S:0.05 O:3][-6.550,6.200]<2>"},
      {TP::INT8, "i8:0:3",
       "The quantization scale 0 of the type text 'i8:0:3' of the value x is "
       "not a finite positive number"},
      {TP::INT16, "i16:0.25:-7",
       "i16[S:0.25 O:-7][-8190.250,8193.500]<2>"},
      {TP::INT32, "i32:0.125:5",
       "i32[S:0.125 O:5][-268435456.000,268435456.000]<2>"},
      {TP::INT32, "index32", "index32<2>"},
      {TP::INT32, "", "index32<2>"},
      {TP::INT64, "i64:0.5:2",
       "i64[S:0.5 O:2][-1.000,-1.000]<2>"},
      {TP::UINT8, "ui8:0.05:3", "ui8[S:0.05 O:3][-0.150,12.600]<2>"},
      // A kind of the other signedness, or of another element type.
      {TP::INT8, "ui8:0.05:3",
       "The value x of ONNX data type 3 has the type text 'ui8:0.05:3' of "
       "another element type"},
      {TP::UINT8, "i8:0.5:3",
       "The value x of ONNX data type 2 has the type text 'i8:0.5:3' of "
       "another element type"},
      {TP::INT32, "i8:0.5:3",
       "The value x of ONNX data type 6 has the type text 'i8:0.5:3' of "
       "another element type"},
      {TP::FLOAT, "i8:0.5:1",
       "The value x of ONNX data type 1 has the type text 'i8:0.5:1' of "
       "another element type"},
      // An offset that is no integer, or none of the kind's.
      {TP::INT8, "i8:0.5:1.5",
       "Invalid offset '1.5' in the type text 'i8:0.5:1.5' of the value x"},
      {TP::INT8, "i8:0.5:3x",
       "Invalid offset '3x' in the type text 'i8:0.5:3x' of the value x"},
      {TP::INT8, "i8:0.5:300",
       "The quantization offset 300 of the type text 'i8:0.5:300' of the "
       "value x is outside [-128, 127], the values of i8"},
      {TP::UINT8, "ui8:0.5:-1",
       "The quantization offset -1 of the type text 'ui8:0.5:-1' of the value "
       "x is outside [0, 255], the values of ui8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.dataType) + " \"" + c.doc + "\"");
    onnx::ModelProto m = weightsModel();
    // Added behind the input "data" of weightsModel, so the listing returns x at position 1.
    addInput(m, "x", {2}, c.dataType)->set_doc_string(c.doc);

    Module M;
    Function *F = M.createFunction("main");
    Error err = loadModel(m, *F);
    // Both readings are compared with the same expectation, be it a type or a refusal, so a change
    // to only one of them fails here even if its result is sensible by itself.
    if (err) {
      EXPECT_EQ(outcomeOf(std::move(err)).message, c.expected);
    } else {
      Placeholder *x = M.getPlaceholderByNameSlow("x");
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(x->getType(0)->toString(), c.expected);
    }

    // The listing takes a path and not bytes, so the same model is written to a file for it.
    TempFile file(".onnx");
    file.write(bytesOf(m));
    std::vector<std::string> names;
    std::vector<Type> types;
    Error listed =
        ONNXModelLoader::getInputsNamesAndTypes(names, types, file.path());
    if (listed) {
      EXPECT_EQ(outcomeOf(std::move(listed)).message, c.expected);
      continue;
    }
    ASSERT_EQ(names, (std::vector<std::string>{"data", "x"}));
    EXPECT_EQ(types[1].toString(), c.expected);
  }
}

TEST(ONNXImporterInputs, StaticMarkersAndInitializerInputs) {
  onnx::ModelProto m = weightsModel();
  // "w" is declared as an input too: it stays a constant.
  addInput(m, "w", {2, 2});
  for (const char *doc : {"offline", "Offline", "offline "}) {
    // Only the exact text "offline" marks a static input. A capital letter or a blank at the end
    // makes it an ordinary doc string, and the input stays a normal placeholder.
    addInput(m, std::string("s_") + doc, {1})->set_doc_string(doc);
  }
  addInput(m, "plain", {1});
  Module M;
  Function *F = M.createFunction("main");
  std::unique_ptr<TestLoader> loader;
  ASSERT_FALSE(ERR_TO_BOOL(loadModel(m, *F, &loader)));
  // An input that has an initializer of the same name is a weight with a default value in ONNX. It
  // becomes a constant, so asking for it as an input is an error.
  EXPECT_TRUE(ERR_TO_BOOL(loader->getInputByName("w").takeError()));
  EXPECT_TRUE(savedConstant(M, *F, "w"));
  EXPECT_TRUE(loader->getStaticPlaceholderByNameOrNull("s_offline"));
  // Names with blanks are legalized by the module.
  for (Placeholder *PH : M.getPlaceholders()) {
    EXPECT_EQ(PH->isStatic(), PH->getName() == "s_offline")
        << PH->getName().str();
  }

  TempFile file(".onnx");
  file.write(bytesOf(m));
  std::vector<std::string> names;
  std::vector<Type> types;
  ASSERT_FALSE(ERR_TO_BOOL(
      ONNXModelLoader::getInputsNamesAndTypes(names, types, file.path())));
  // The listing gives the names as they stand in the model, with the blank at the end of the
  // fourth one, and leaves out w. The module, on the other hand, may have to change a name.
  EXPECT_EQ(names, (std::vector<std::string>{"data", "s_offline", "s_Offline",
                                             "s_offline ", "plain"}));
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0].toString(), "float<2 x 3>");
}

TEST(ONNXImporterOutputs, SaveNamesLoaderNamesAndDuplicates) {
  {
    onnx::ModelProto m = weightsModel();
    m.mutable_graph()->mutable_output(0)->set_doc_string(
        "$saveName:keepW$loaderName:weights$trainable:1$layout:NCHW");
    Module M;
    Function *F = M.createFunction("main");
    std::unique_ptr<TestLoader> loader;
    ASSERT_FALSE(ERR_TO_BOOL(loadModel(m, *F, &loader)));
    // The saveName item names the save node. Without it the node is called after the output with
    // "_save" added, as for b.
    EXPECT_TRUE(F->getNodeByName("keepW"));
    EXPECT_TRUE(F->getNodeByName("b_save"));
    auto out = loader->getOutputByName("weights");
    ASSERT_TRUE(bool(out));
    // Outside custom-operator mode the doc string never gives a layout or
    // makes an output trainable.
    EXPECT_FALSE((*out)->isTrainable());
    EXPECT_EQ((*out)->getLayout(), "*");
  }
  {
    onnx::ModelProto m = weightsModel();
    // Both outputs claim the name under which the loader hands them out. The second is refused,
    // because getOutputByName could otherwise find only one of them.
    m.mutable_graph()->mutable_output(0)->set_doc_string("$loaderName:x");
    m.mutable_graph()->mutable_output(1)->set_doc_string("$loaderName:x");
    Module M;
    Function *F = M.createFunction("main");
    EXPECT_EQ(outcomeOf(loadModel(m, *F)).message,
              "Already had output placeholder by name x");
  }
}

/// A descriptor of float weights.
onnxTensorDescriptorV1 floatDescriptor(const char *name,
                                       const std::vector<uint64_t> &shape,
                                       const float *data) {
  // The descriptor copies nothing: name, shape and buffer refer to the caller's memory, and the
  // buffer is an address stored as an integer. All three have to live until the load is done.
  onnxTensorDescriptorV1 d;
  d.name = name;
  d.dataType = onnxifi::DataTypeFloat32;
  d.dimensions = uint32_t(shape.size());
  d.shape = shape.data();
  d.buffer = uint64_t(uintptr_t(data));
  return d;
}

TEST(ONNXImporterInitializers, WeightsFromDescriptorsMustMatch) {
  onnx::ModelProto m = baseModel();
  // The model's own values are zeros and the descriptor's are 1 to 4, so the 4 that is read at the
  // end can only have come from the descriptor.
  addInitializer(m, floatTensor("w", {2, 2}, {0, 0, 0, 0}));
  addOutput(m, "w", {2, 2});
  const std::string bytes = bytesOf(m);
  const float values[] = {1, 2, 3, 4};
  const std::vector<uint64_t> good{2, 2}, bad{4};
  struct Case {
    std::vector<onnxTensorDescriptorV1> weights;
    std::string message;
  };
  // With no descriptors the load fails, although the initializer in the model has values: this
  // constructor does not fall back to them. The shape {4} has as many elements as {2, 2} and is
  // refused all the same, so the type has to match and not just the size.
  const Case cases[] = {
      {{floatDescriptor("w", good, values)}, "success"},
      {{}, "Storage did not exist in Module: w"},
      {{floatDescriptor("w", bad, values)}, "Incorrect type for existing  "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    Module M;
    Function *F = M.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader(bytes.data(), uint32_t(bytes.size()),
                           uint32_t(c.weights.size()), c.weights.data(), *F,
                           true, &err);
    Outcome o = outcomeOf(std::move(err));
    EXPECT_EQ(o.message.substr(0, c.message.size()), c.message);
    if (c.message == "success") {
      Constant *w = llvm::dyn_cast_or_null<Constant>(
          loader.getNodeValueByNameOrNullNodeValue("w").getNode());
      ASSERT_TRUE(w);
      EXPECT_EQ(w->getPayload().getHandle<float>().raw(3), 4.0f);
    }
  }
}

TEST(ONNXImporterInitializers, ModuleFormReadsMetadataAndPositions) {
  onnx::ModelProto m = baseModel();
  addInput(m, "a", {1})->set_doc_string("$loaderName:x");
  addInput(m, "b", {1})->set_doc_string("$loaderName:y");
  addInitializer(m, floatTensor("w", {1}, {0}));
  addOutput(m, "w", {1})->set_doc_string("$loaderName:out");
  addMetadata(m, clipQuantRangeToFP16Key, "1");
  const std::string bytes = bytesOf(m);
  const float one = 1;
  const std::vector<uint64_t> shape{1};
  const onnxTensorDescriptorV1 weights[] = {floatDescriptor("w", shape, &one)};
  for (bool replace : {false, true}) {
    Module M;
    Error err = Error::empty();
    TestLoader loader(bytes.data(), uint32_t(bytes.size()), 1, weights, M,
                      "net", nullptr, true, &err, true, nullptr, nullptr,
                      replace, false);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
    // The metadata entry is present in both runs. It takes effect only in the run that also
    // replaces the dummy parameters.
    EXPECT_EQ(loader.clipsToFP16(), replace);
    EXPECT_TRUE(M.hasFunction("net"));
    // Positions follow the order of the graph inputs, and the names are those of the loaderName
    // items, not the graph's own a and b.
    EXPECT_EQ(loader.getPositionalInputNames(),
              (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(loader.getPositionalOutputNames(),
              (std::vector<std::string>{"out"}));
  }
  // Existing-module mode needs inputs as placeholders.
  Module M;
  Error err = Error::empty();
  TestLoader loader(bytes.data(), uint32_t(bytes.size()), 1, weights, M, "net",
                    nullptr, false, &err);
  EXPECT_EQ(outcomeOf(std::move(err)).message,
            "Must load inputs as Placeholders when using existing Module.");
}

//===----------------------------------------------------------------------===//
// Tensor files
//===----------------------------------------------------------------------===//

TEST(ONNXImporterTensorFiles, FillPlaceholdersFromTensorFiles) {
  Module M;
  // Names in tensor files go through the same change as names in the module: "input:0" is looked
  // up as "input_0" and "0data" as "A0data". The placeholders are created with the changed names.
  Placeholder *input =
      M.createPlaceholder(ElemKind::FloatTy, {4, 3}, "input_0", false);
  Placeholder *other =
      M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "A0data", false);
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  struct Case {
    const char *name;
    onnx::TensorProto tensor;
    bool payloads;
    std::string message;
  };
  // A smaller tensor fits a larger placeholder, here 24 bytes into 48. Equal sizes with another
  // shape are refused, as are another element kind and a tensor of 28 bytes for 24.
  const Case cases[] = {
      {"partial with payloads", floatTensor("input:0", {2, 3}, six), true,
       "success"},
      {"padded without payloads", floatTensor("input:0", {2, 3}, six), false,
       "success"},
      {"same shape", floatTensor("0data", {2, 3}, six), false, "success"},
      // The bound tensor would no longer have its placeholder's type.
      {"same size, other shape", floatTensor("0data", {3, 2}, six), false,
       "Tensor 0data of type float<3 x 2> does not match the type "
       "float<2 x 3> of placeholder A0data"},
      {"no placeholder", floatTensor("missing", {1}, {1}), false,
       "Missing missing, Tarq legalized name missing"},
      {"another element kind", makeTensor(onnx::TensorProto::INT64, {1}), false,
       "Tensor 0data holds index64 elements, but placeholder A0data holds "
       "float"},
      {"larger than the placeholder",
       floatTensor("0data", {7}, std::vector<float>(7)), false,
       "Tensor 0data of 28 bytes does not fit the 24 bytes of placeholder "
       "A0data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PlaceholderBindings bindings;
    bindings.allocate(input)->zero();
    bindings.allocate(other)->zero();
    onnx::GraphProto graph;
    onnx::TensorProto t = c.tensor;
    // The INT64 tensor of the table has neither the right name nor a value. Both are added here to
    // the copy, so that it reaches the comparison of element kinds.
    if (t.data_type() == onnx::TensorProto::INT64) {
      t.set_name("0data");
      t.add_int64_data(1);
    }
    *graph.add_initializer() = t;
    TempFile file(".pb");
    std::string bytes;
    graph.SerializeToString(&bytes);
    file.write(bytes);
    std::vector<Tensor> payloads;
    // The list of payloads decides what happens to a partial tensor. With it the bound tensor
    // becomes a view of the shorter data; without it the data is copied and the rest is padded.
    Outcome o = outcomeOf(fillPlaceholders(file.path(), &bindings,
                                           c.payloads ? &payloads : nullptr));
    EXPECT_EQ(o.message, c.message);
    if (o.message != "success") {
      continue;
    }
    if (std::string(c.name) == "same shape") {
      EXPECT_EQ(bindings.get(other)->getType().toString(), "float<2 x 3>");
      EXPECT_EQ(bindings.get(other)->getHandle<float>().raw(5), 6.0f);
      continue;
    }
    Tensor *T = bindings.get(input);
    EXPECT_EQ(T->getType().toString(), "float<4 x 3>");
    // Only a partial tensor leaves its bytes in the list.
    ASSERT_EQ(payloads.size(), c.payloads ? 1u : 0u);
    if (c.payloads) {
      EXPECT_EQ(T->getUnpaddedSizeInBytes(), 24u);
      EXPECT_EQ(T->getRealNumElements(), 6u);
      EXPECT_EQ(payloads[0].getType().toString(), "float<2 x 3>");
      // The bound tensor reads the memory of the payload directly and does not own it, so the list
      // has to live for as long as the tensor is used.
      EXPECT_EQ(T->getUnsafePtr(), payloads[0].getUnsafePtr());
    } else {
      EXPECT_EQ(T->getUnpaddedSizeInBytes(), 48u);
      // The file gives elements 0 to 5. Element 11 is the last of the padding and has to be zero,
      // and the unpadded size is now the full 48 bytes.
      EXPECT_EQ(T->getHandle<float>().raw(11), 0.0f);
    }
    EXPECT_EQ(T->getHandle<float>().raw(5), 6.0f);
  }
}

// What is no tensor file fills nothing and says why; a directory read as
// an empty file filled nothing and succeeded.
TEST(ONNXImporterTensorFiles, PathsThatAreNoTensorFileAreRefused) {
  TempFile garbled(".pb");
  garbled.write("\xff");
  const std::string dir = testing::TempDir();
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nonexistent.pb", "Can't find the input file for /nonexistent.pb"},
      {dir, "The file " + dir +
                " is a directory, not a readable ONNX tensor "
                "file."},
      {garbled.path(), "Failed to parse GraphProto from " + garbled.path()},
  };
  Module M;
  Placeholder *input =
      M.createPlaceholder(ElemKind::FloatTy, {2}, "input", false);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Outcome parsed = outcomeOf(parseOnnxFile(c.path));
    EXPECT_EQ(parsed.message, c.message);
    EXPECT_EQ(parsed.code, ErrorCode::MODEL_LOADER_INVALID_PROTOBUF);
    PlaceholderBindings bindings;
    Tensor *bound = bindings.allocate(input);
    // Known values are put in before the call. That 8 is still there afterwards shows that a
    // refused file does not touch a tensor that is already bound.
    bound->getHandle<float>().raw(0) = 7;
    bound->getHandle<float>().raw(1) = 8;
    EXPECT_EQ(outcomeOf(fillPlaceholders(c.path, &bindings)).message,
              c.message);
    EXPECT_EQ(bindings.get(input)->getHandle<float>().raw(1), 8.0f);
  }
}

//===----------------------------------------------------------------------===//
// Recorded constant folding
//===----------------------------------------------------------------------===//

void recordFolding(onnx::TensorProto *t, const std::string &node,
                   const char *resNo) {
  // A tensor is marked as the result of folding by two key and value entries: the node's name
  // first, the number of the result second. The tests change them by position. A null resNo leaves
  // the second entry out.
  auto *name = t->add_external_data();
  name->set_key("ConstFoldNodeName");
  name->set_value(node);
  if (resNo) {
    auto *res = t->add_external_data();
    res->set_key("ConstFoldResNo");
    res->set_value(resNo);
  }
}

/// A folding record: the node "fold" whose subgraph adds w to itself; the
/// second output names w directly.
onnx::ModelProto foldingModel() {
  onnx::ModelProto m = baseModel();
  m.set_producer_name("TarqONNXModelWriter");
  // The cases rely on the order of the initializers, w at 0 and folded at 1, and on the folding
  // node being node 0 of the graph.
  auto *w = addInitializer(m, floatTensor("w", {2}, {1, 2}));
  w->set_doc_string("$elemKind:float$layout:*");
  auto *folded = addInitializer(m, floatTensor("folded", {2}, {0, 0}));
  folded->set_doc_string("$elemKind:float$layout:*");
  recordFolding(folded, "fold", "0");
  auto *node = addNode(m, constFoldSubgraphNodeName, {}, {}, "fold");
  auto *attr = node->add_attribute();
  attr->set_name("ConstFoldSubgraph");
  attr->set_type(onnx::AttributeProto::GRAPH);
  auto *g = attr->mutable_g();
  auto *add = g->add_node();
  add->set_op_type("Tarq_Add");
  // The node gets a single input, so the model is refused at this node if nothing is changed,
  // which is the last row of the table. Rows about checks that come after the subgraph has been
  // loaded first remove the node.
  add->add_input("w");
  add->add_output("sum");
  // The position among these outputs is the result number: 0 is the sum and 1 is w itself, so 2 is
  // the first number that is out of range.
  g->add_output()->set_name("sum");
  g->add_output()->set_name("w");
  addOutput(m, "folded", {2})->set_doc_string("$trainable:0$layout:*");
  return m;
}

TEST(ONNXImporterConstFold, FoldingRecordsAreChecked) {
  struct Case {
    const char *name;
    std::function<void(onnx::ModelProto &)> mutate;
    std::string message;
  };
  const Case cases[] = {
      {"no output number",
       [](onnx::ModelProto &m) {
         auto *t = m.mutable_graph()->mutable_initializer(1);
         t->clear_external_data();
         recordFolding(t, "fold", nullptr);
       },
       "Require ConstFoldResNo for Tarq__ConstFoldSubgraph"},
      {"an output number that is no integer",
       [](onnx::ModelProto &m) {
         m.mutable_graph()
             ->mutable_initializer(1)
             ->mutable_external_data(1)
             ->set_value("1x");
       },
       "Integer was not properly specified: 1x"},
      {"no such node",
       [](onnx::ModelProto &m) {
         m.mutable_graph()
             ->mutable_initializer(1)
             ->mutable_external_data(0)
             ->set_value("nope");
       },
       "Did not find Node by name nope"},
      {"a node of another type",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_node(0)->set_op_type("Identity");
       },
       "Node fold has type Identity but expected Tarq__ConstFoldSubgraph"},
      {"no subgraph",
       [](onnx::ModelProto &m) {
         m.mutable_graph()->mutable_node(0)->clear_attribute();
       },
       "Expected associated subgraph for fold"},
      {"an output number beyond the subgraph",
       [](onnx::ModelProto &m) {
         m.mutable_graph()
             ->mutable_initializer(1)
             ->mutable_external_data(1)
             ->set_value("2");
         // Nothing to load in the subgraph.
         m.mutable_graph()
             ->mutable_node(0)
             ->mutable_attribute(0)
             ->mutable_g()
             ->clear_node();
       },
       "ConstFoldResNo 2 invalid output idx."},
      {"an output that is already a constant",
       [](onnx::ModelProto &m) {
         // Result 1 is w, which is a constant already. There is nothing to fold, and the loader
         // reports that instead of taking the constant as the result.
         m.mutable_graph()
             ->mutable_initializer(1)
             ->mutable_external_data(1)
             ->set_value("1");
         m.mutable_graph()
             ->mutable_node(0)
             ->mutable_attribute(0)
             ->mutable_g()
             ->clear_node();
       },
       "Constant folding did not occur for w"},
      {"a subgraph node without its operands", [](onnx::ModelProto &) {},
       "The node Tarq_Add_sum of type Tarq_Add cannot be loaded: The "
       "operator has 1 inputs; its kind takes 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m = foldingModel();
    c.mutate(m);
    Module M;
    Function *F = M.createFunction("main");
    EXPECT_EQ(outcomeOf(loadModel(m, *F)).message, c.message);
  }

  // A function of the subgraph's name that no replay made is not reused.
  onnx::ModelProto m = foldingModel();
  Module M;
  Function *F = M.createFunction("main");
  // The replay works in a function named after the folding node. One of that name that is there
  // already is an error, so its nodes cannot be mixed up with those of the replay.
  M.createFunction("fold");
  EXPECT_EQ(outcomeOf(loadModel(m, *F)).message,
            "Function fold should only be processed once");
}

/// Evaluates saves of sums of float constants, standing in for the
/// interpreter.
Error addRunner(Function &F, PlaceholderBindings &bindings) {
  // A std::function because the lambda calls itself through the captured reference. It handles
  // constants of floats and sums; the cast below stops the run at any other node, so it fits only
  // graphs that the test builds itself.
  std::function<std::vector<float>(NodeValue)> eval =
      [&](NodeValue v) -> std::vector<float> {
    if (auto *C = llvm::dyn_cast<Constant>(v.getNode())) {
      const float *p =
          reinterpret_cast<const float *>(C->getPayload().getUnsafePtr());
      return std::vector<float>(p, p + C->getType(0)->size());
    }
    auto *add = llvm::cast<AddNode>(v.getNode());
    std::vector<float> l = eval(add->getLHS()), r = eval(add->getRHS());
    for (size_t i = 0; i < l.size(); ++i) {
      l[i] += r[i];
    }
    return l;
  };
  for (Node &N : F.getNodes()) {
    if (auto *save = llvm::dyn_cast<SaveNode>(&N)) {
      RETURN_ERR_IF_NOT(llvm::isa<AddNode>(save->getInput().getNode()),
                        "the runner only adds");
      std::vector<float> values = eval(save->getInput());
      // The result goes into the tensor bound to the save's placeholder, where the caller of a
      // runner looks for it. That tensor has to be allocated with the right size before the runner
      // is called.
      std::memcpy(bindings.get(save->getPlaceholder())->getUnsafePtr(),
                  values.data(), values.size() * sizeof(float));
    }
  }
  return Error::success();
}

TEST(ONNXImporterConstFold, ReplayFoldsTheValueInTheLoadersModule) {
  // As during a replay, the replay function is the loader's current one.
  Module M;
  Function *replay = M.createFunction("replay");
  TestLoader loader(*replay);
  // With a = [1, 2], sum is a + a and twice is sum + a, so the folded constant has to be three
  // times a, [3, 6].
  Constant *a = M.createConstant(ElemKind::FloatTy, {2}, "a");
  a->getPayloadMutable().getHandle<float>().raw(0) = 1;
  a->getPayloadMutable().getHandle<float>().raw(1) = 2;
  AddNode *sum = replay->createAdd("sum", a, a);
  AddNode *twice = replay->createAdd("twice", sum, a);
  loader.registerValue("twice", twice->getResult());
  Placeholder *PH = M.createPlaceholder(ElemKind::FloatTy, {2}, "ph", false);
  AddNode *notConst = replay->createAdd("notConst", PH, a);
  loader.registerValue("notConst", notConst->getResult());

  // Without the interpreter the replay says so.
  setConstantFunctionRunner(nullptr);
  EXPECT_EQ(outcomeOf(loader.runDeserializedConstFold("init", "twice")).message,
            "constant folding needs the Interpreter backend");
  setConstantFunctionRunner(addRunner);
  // Resets the global runner on every way out of the test, including an assertion that fails
  // halfway.
  auto cleanup =
      llvm::make_scope_exit([] { setConstantFunctionRunner(nullptr); });

  // A value that reads a placeholder is no constant operation.
  auto none = loader.foldNodeResults(notConst, "init");
  ASSERT_TRUE(bool(none));
  EXPECT_TRUE(none->empty());

  // Folding needs a placeholder for the result and a function to run for a short time. Equal
  // counts before and after show that both are removed again.
  const size_t placeholders = M.getPlaceholders().size();
  const size_t functions = M.getFunctions().size();
  auto C = loader.runDeserializedConstFold("init", "twice");
  ASSERT_TRUE(bool(C));
  EXPECT_EQ((*C)->getName(), "init");
  EXPECT_EQ((*C)->getPayload().getHandle<float>().raw(0), 3.0f);
  EXPECT_EQ((*C)->getPayload().getHandle<float>().raw(1), 6.0f);
  EXPECT_EQ(M.getPlaceholders().size(), placeholders);
  EXPECT_EQ(M.getFunctions().size(), functions);
  // The replay function is untouched.
  EXPECT_EQ(replay->getNodes().size(), 3u);
  // The first call left a constant named "init" in the module. A second one under the same name is
  // refused and does not replace it.
  EXPECT_EQ(outcomeOf(loader.runDeserializedConstFold("init", "twice")).message,
            "Already had a Constant by name init");
}

//===----------------------------------------------------------------------===//
// Pre-partitioned models
//===----------------------------------------------------------------------===//

void describePartition(onnx::ModelProto &m, int i, const std::string &name,
                       int devices) {
  // Keys are the prefix of the partition and the name of the field. With one device this writes 11
  // entries, the number that the refusal of a billion partitions names as its bound.
  const std::string p = runtime::getPartitionIdPrefix(i);
  addMetadata(m, p + "name", name);
  addMetadata(m, p + "numLogicalDevices", std::to_string(devices));
  for (int j = 0; j < devices; ++j) {
    // The identifiers are j + 10 * i: partition 0 with two devices gets 0 and 1, and a device of
    // partition 1 would start at 10.
    addMetadata(m, p + runtime::getLogicalDeviceSignfier(j),
                std::to_string(j + 10 * i));
  }
  addMetadata(m, p + "backendName", i ? "Interpreter" : "CPU");
  addMetadata(m, p + "BackendHint_executionUnits", "4");
  addMetadata(m, p + "numBackendSpecificOpts", "2");
  // Both options have the key k. The loaded configuration has a single entry with the value v1, so
  // the later option replaces the earlier one.
  addMetadata(m, p + runtime::getBackendSpecificOptKeySignifier(0), "k");
  addMetadata(m, p + runtime::getBackendSpecificOptValSignifier(0), "v0");
  addMetadata(m, p + runtime::getBackendSpecificOptKeySignifier(1), "k");
  addMetadata(m, p + runtime::getBackendSpecificOptValSignifier(1), "v1");
  // A blank in front of the number is accepted and gives 7. BadDescriptionsAreErrors shows that a
  // blank behind it is refused.
  addMetadata(m, p + "replicationCount", " 7");
}

TEST(ONNXImporterPartitions, KeyBuilders) {
  EXPECT_EQ(runtime::getPartitionIdPrefix(0), "partition_0_");
  EXPECT_EQ(runtime::getPartitionIdPrefix(-1), "partition_-1_");
  EXPECT_EQ(runtime::getLogicalDeviceSignfier(1), "logicalDevice_1");
  EXPECT_EQ(runtime::getBackendSpecificOptKeySignifier(2),
            "backendSpecificOpts_key_2");
  EXPECT_EQ(runtime::getBackendSpecificOptValSignifier(2),
            "backendSpecificOpts_val_2");
}

TEST(ONNXImporterPartitions, DescriptionsFillTheConfiguration) {
  onnx::ModelProto m = baseModel();
  describePartition(m, 0, "p0", 2);
  describePartition(m, 1, "p1", 0);
  // A later entry of a key is not seen.
  addMetadata(m, "partition_0_backendName", "Other");
  Module M;
  Function *F = M.createFunction("main");
  TestLoader loader(*F);
  runtime::PrePartitionedConfig PPC;
  ASSERT_FALSE(ERR_TO_BOOL(loader.setupPartitions(m, PPC, "net", 2)));
  EXPECT_EQ(PPC.funcName, "net");
  ASSERT_EQ(PPC.funcs.size(), 2u);
  EXPECT_EQ(PPC.funcs[0]->getName(), "p0");
  // The lists of the configuration run in parallel, one entry for each partition in the order of
  // its number. A partition without devices still has an entry, which is empty.
  EXPECT_EQ(PPC.logicalIDs[0], (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(PPC.logicalIDs[1].empty());
  EXPECT_EQ(PPC.backendNames, (std::vector<std::string>{"CPU", "Interpreter"}));
  EXPECT_EQ(PPC.backendHints[1].executionUnits, 4u);
  EXPECT_EQ(PPC.backendSpecificOpts[0].size(), 1u);
  EXPECT_EQ(PPC.backendSpecificOpts[0].at("k"), "v1");
  EXPECT_EQ(PPC.replicationCounts, (std::vector<unsigned>{7, 7}));
  EXPECT_EQ(loader.partitions().lookup("p1"), PPC.funcs[1]);
}

TEST(ONNXImporterPartitions, BadDescriptionsAreErrors) {
  struct Case {
    const char *name;
    int count;
    std::function<void(onnx::ModelProto &)> mutate;
    std::string message;
    ErrorCode code = ErrorCode::UNKNOWN;
  };
  const Case cases[] = {
      {"a partition is missing", 2, [](onnx::ModelProto &) {},
       "Didn't find expected partition name"},
      {"an integer with a trailing blank", 1,
       [](onnx::ModelProto &m) {
         for (auto &e : *m.mutable_metadata_props()) {
           // Finds the entry by its key and changes it in place. Appending a second one would have
           // no effect, since the first entry of a key counts.
           if (e.key() == "partition_0_replicationCount") {
             e.set_value("7 ");
           }
         }
       },
       "Integer was not properly specified: 7 "},
      // The count is bounded by what the metadata can describe, so no
      // configuration of a billion partitions is ever made.
      {"more partitions than the metadata holds", 1000000000,
       [](onnx::ModelProto &) {},
       "The model declares 1000000000 partitions but describes at most 11"},
      {"a negative count", -1, [](onnx::ModelProto &) {},
       "The model declares -1 partitions",
       ErrorCode::MODEL_LOADER_INVALID_PROTOBUF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto m = baseModel();
    describePartition(m, 0, "p0", 1);
    c.mutate(m);
    Module M;
    Function *F = M.createFunction("main");
    TestLoader loader(*F);
    runtime::PrePartitionedConfig PPC;
    Outcome o = outcomeOf(loader.setupPartitions(m, PPC, "net", c.count));
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.code, c.code);
  }

  // In existing-module mode a partition function must be empty.
  onnx::ModelProto m = baseModel();
  describePartition(m, 0, "p0", 1);
  Module M;
  Function *F = M.createFunction("main");
  Function *p0 = M.createFunction("p0");
  // One save is enough to make the function nonempty. The loader would add its nodes to whatever
  // is there, so in this mode it takes only an empty function.
  p0->createSave("s", M.createConstant(ElemKind::FloatTy, {1}, "c"));
  TestLoader loader(*F);
  loader.setExistingModuleMode(true);
  runtime::PrePartitionedConfig PPC;
  Outcome notEmpty = outcomeOf(loader.setupPartitions(m, PPC, "net", 1));
  EXPECT_EQ(notEmpty.message, "Function must be empty to load into.");
  EXPECT_EQ(notEmpty.code, ErrorCode::UNKNOWN);
}

TEST(ONNXImporterPartitions, ModuleConstructorChoosesTheFunction) {
  onnx::ModelProto m = weightsModel();
  // Neither a model without numPartitions nor one with a count that is no number is partitioned.
  // Both load into one function with the given name.
  for (const char *count : {"", "x"}) {
    onnx::ModelProto withCount = m;
    if (*count) {
      addMetadata(withCount, "numPartitions", count);
    }
    TempFile file(".onnx");
    file.write(bytesOf(withCount));
    Module M;
    Error err = Error::empty();
    ONNXModelLoader loader(file.path(), {}, {}, M, "net", nullptr, &err);
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
    ASSERT_TRUE(M.hasFunction("net"));
    EXPECT_TRUE(M.getFunction("net")->verify());
  }
  // With a valid count the partitions need a configuration to be entered in. The loader below is
  // given null for it, so the load is refused.
  addMetadata(m, "numPartitions", "1");
  TempFile file(".onnx");
  file.write(bytesOf(m));
  Module M;
  Error err = Error::empty();
  ONNXModelLoader loader(file.path(), {}, {}, M, "net", nullptr, &err);
  Outcome noConfig = outcomeOf(std::move(err));
  EXPECT_EQ(noConfig.message, "No PrePartitionConfig to load partitions into");
  EXPECT_EQ(noConfig.code, ErrorCode::UNKNOWN);
}

TEST(ONNXImporterPartitions, NodesNeedTheirPartition) {
  onnx::ModelProto m = weightsModel();
  addMetadata(m, "numPartitions", "1");
  describePartition(m, 0, "p0", 1);
  addNode(m, "Identity", {"w"}, {"y"}, "id");
  const std::string bytes = bytesOf(m);
  {
    Module M;
    runtime::PrePartitionedConfig PPC;
    Error err = Error::empty();
    // The same model through the constructor for memory, without any weight descriptors. It stops
    // at the weight w, before the nodes and their partitions are looked at.
    ONNXModelLoader loader(bytes.data(), uint32_t(bytes.size()), 0, nullptr, M,
                           "net", &PPC, true, &err);
    EXPECT_EQ(outcomeOf(std::move(err)).message,
              "Storage did not exist in Module: w");
  }
  {
    TempFile file(".onnx");
    file.write(bytes);
    Module M;
    runtime::PrePartitionedConfig PPC;
    Error err = Error::empty();
    ONNXModelLoader loader(file.path(), {}, {}, M, "net", &PPC, &err);
    EXPECT_EQ(outcomeOf(std::move(err)).message,
              "partitionName not found for id");
  }
  {
    // Gives the node the attribute that was absent before, with a name that no partition has. The
    // model has changed, so it is serialized anew for the file.
    auto *attr = m.mutable_graph()->mutable_node(0)->add_attribute();
    attr->set_name("partitionName");
    attr->set_s("p9");
    TempFile file(".onnx");
    file.write(bytesOf(m));
    Module M;
    runtime::PrePartitionedConfig PPC;
    Error err = Error::empty();
    ONNXModelLoader loader(file.path(), {}, {}, M, "net", &PPC, &err);
    EXPECT_EQ(outcomeOf(std::move(err)).message,
              "Did not find partition with name p9");
  }
}

//===----------------------------------------------------------------------===//
// Updated quantization parameters
//===----------------------------------------------------------------------===//

/// Checks that the updated parameters of \p loader are \p expected, as
/// (scale, offset) pairs by dummy offset.
void expectUpdatedTQPs(const TestLoader &loader,
                       const std::vector<std::pair<float, int32_t>> &expected) {
  // An assertion in a helper leaves only the helper, not the test. It has to come first, because
  // the loop indexes the loader's list by the expected count.
  ASSERT_EQ(loader.updatedTQPs().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loader.updatedTQPs()[i].scale, expected[i].first) << i;
    EXPECT_EQ(loader.updatedTQPs()[i].offset, expected[i].second) << i;
  }
}

TEST(ONNXImporterUpdatedTQPs, MappingsFillTheTable) {
  const OriginNameToTQPMap origin{{"a", {0.5f, 1}}, {"b", {0.25f, 2}}};
  struct Case {
    const char *mapping;
    std::string message;
    std::vector<std::pair<float, int32_t>> expected;
  };
  // Entries are separated by "@@", and empty pieces between or around them are skipped. Each is a
  // name and an offset, parted at the first "@", so "x@y@1" looks for the number in "y@1". The
  // number of entries is the size of the table: with two entries the offset 2 is out of range.
  const Case cases[] = {
      {"a@0@@b@1", "success", {{0.5f, 1}, {0.25f, 2}}},
      {"b@1@@a@0", "success", {{0.5f, 1}, {0.25f, 2}}},
      {"a@0@@@@b@1", "success", {{0.5f, 1}, {0.25f, 2}}},
      {"@@a@0@@b@1@@", "success", {{0.5f, 1}, {0.25f, 2}}},
      {"a@0@@b@0", "success", {{0.25f, 2}, {0.0f, 0}}},
      {"a", "Integer was not properly specified: ", {}},
      {"a@2@@b@1",
       "Provided offset index 2 not inside size of updatedTQPs_ 2",
       {}},
      {"a@-1@@b@1",
       "Provided offset index -1 not inside size of updatedTQPs_ 2",
       {}},
      {"x@y@1", "Integer was not properly specified: y@1", {}},
      {"c@0", "Did not find matching TQP for c", {}},
  };
  Module M;
  Function *F = M.createFunction("main");
  // One loader serves all rows. The row "a@0@@b@0" expects 0 at position 1, where earlier rows had
  // left 0.25, so each call has to build the table from nothing.
  TestLoader loader(*F);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mapping);
    Outcome o = outcomeOf(loader.fillUpdatedTQPs(c.mapping, origin));
    EXPECT_EQ(o.message, c.message);
    if (c.message != "success") {
      // The refusals of a mapping carry no code.
      EXPECT_EQ(o.code, ErrorCode::UNKNOWN);
      continue;
    }
    expectUpdatedTQPs(loader, c.expected);
  }
}

TEST(ONNXImporterUpdatedTQPs, MissingMetadataIsSkipped) {
  Module M;
  Function *F = M.createFunction("main");
  TestLoader loader(*F);
  onnx::ModelProto m = baseModel();
  EXPECT_FALSE(ERR_TO_BOOL(loader.setupUpdatedTQPMap(m, 0, nullptr)));
  // A network without the mapping is not read at all.
  onnx::ModelProto networkOnly = m;
  // The text is not a readable network. The call still succeeds, which shows that the network is
  // not parsed when the mapping is absent.
  addMetadata(networkOnly, c2WithQParamsSignifier, "not a network");
  EXPECT_FALSE(ERR_TO_BOOL(loader.setupUpdatedTQPMap(networkOnly, 0, nullptr)));
  addMetadata(m, originNameToUniqueOffsetMappingSignifier, "a@0");
  EXPECT_FALSE(ERR_TO_BOOL(loader.setupUpdatedTQPMap(m, 0, nullptr)));
  EXPECT_TRUE(loader.updatedTQPs().empty());
}

/// The Caffe2 network of the real parameters: the i8 tensor a of scale 0.5
/// and offset 1, the ui8 tensor b of scale 0.25 and zero point 130 (offset
/// 2 once shifted to i8), and the float tensor f.
const char *const networkWithQParams =
    "name: \"net\"\n"
    "arg { name: \"input_qshape_info\"\n"
    "  qtensors { dims: 2 precision: 8 scale: 0.5 bias: 1 is_signed: true "
    "name: \"a\" data_type: INT8 scales: 0.5 biases: 1 axis: 1 }\n"
    "  qtensors { dims: 2 precision: 8 scale: 0.25 bias: 130 is_signed: false "
    "name: \"b\" data_type: UINT8 scales: 0.25 biases: 130 axis: 1 } }\n"
    "arg { name: \"input_shape_info\" tensors { name: \"f\" dims: 2 "
    "data_type: FLOAT } }\n"
    "op { type: \"Relu\" input: \"f\" output: \"g\" }\n"
    "external_output: \"g\"\n";

TEST(ONNXImporterUpdatedTQPs, TheEmbeddedNetworkGivesTheParameters) {
  // The weight w, i8 of scale 0.125 and offset -3, typed by the Caffe2
  // importer from its descriptor as well.
  const int8_t wData[2] = {1, 2};
  const uint64_t wShape[] = {2};
  const float wScale = 0.125f;
  const int32_t wOffset = -3;
  // All members that are not set below start as zero. The pointers refer to the local arrays,
  // which stay in place for all rows of the test.
  onnxTensorDescriptorV1 w = {};
  w.name = "w";
  w.dataType = onnxifi::DataTypeInt8;
  w.dimensions = 1;
  w.shape = wShape;
  w.buffer = uint64_t(uintptr_t(wData));
  w.quantizationParams = 1;
  w.quantizationAxis = 1;
  w.scales = &wScale;
  w.biases = &wOffset;
  using Entries = std::vector<std::pair<float, int32_t>>;
  const Entries ab = {{0.5f, 1}, {0.25f, 2}};
  struct Case {
    const char *mapping;
    const char *network;
    std::string message;
    Entries expected;
  };
  // The refusals are the same as for a mapping with parameters given directly, but here the
  // parameters come from the network's text. The row with w takes them from the weight descriptor,
  // which the network does not mention. A tensor that has a type but no quantization, like f,
  // counts as not found.
  const Case cases[] = {
      {"a@0@@b@1", networkWithQParams, "success", ab},
      {"b@1@@a@0", networkWithQParams, "success", ab},
      {"a@0@@@@b@1", networkWithQParams, "success", ab},
      {"@@a@0@@b@1@@", networkWithQParams, "success", ab},
      {"a@0@@b@0", networkWithQParams, "success", {{0.25f, 2}, {0.0f, 0}}},
      {"b@0@@w@1", networkWithQParams, "success", {{0.25f, 2}, {0.125f, -3}}},
      {"a", networkWithQParams, "Integer was not properly specified: ", {}},
      {"a@2@@b@1", networkWithQParams,
       "Provided offset index 2 not inside size of updatedTQPs_ 2", {}},
      {"a@-1@@b@1", networkWithQParams,
       "Provided offset index -1 not inside size of updatedTQPs_ 2", {}},
      {"x@y@1", networkWithQParams, "Integer was not properly specified: y@1",
       {}},
      // Typed, but not quantized; or not in the network at all.
      {"f@0", networkWithQParams, "Did not find matching TQP for f", {}},
      {"c@0", networkWithQParams, "Did not find matching TQP for c", {}},
      {"a@0", "name: \"net\" op {", "Error loading model from string", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mapping);
    Module M;
    Function *F = M.createFunction("main");
    TestLoader loader(*F);
    onnx::ModelProto m = baseModel();
    addMetadata(m, originNameToUniqueOffsetMappingSignifier, c.mapping);
    addMetadata(m, c2WithQParamsSignifier, c.network);
    Outcome o = outcomeOf(loader.setupUpdatedTQPMap(m, 1, &w));
    EXPECT_EQ(o.message, c.message);
    if (c.message != "success") {
      // Neither the mapping's refusals nor those of the embedded network
      // carry a code.
      EXPECT_EQ(o.code, ErrorCode::UNKNOWN);
      continue;
    }
    expectUpdatedTQPs(loader, c.expected);
  }
}

// The memory constructor over a module replaces the dummy parameters of an
// input by those of the embedded network.
// A mapping that gives two tensors one offset leaves the other offset
// without parameters: a value of that dummy offset is refused instead of
// being typed with the scale 0.
TEST(ONNXImporterUpdatedTQPs, AnOffsetNoTensorNamesIsRefused) {
  char dummy[32];
  // Nine significant digits are enough to read a float back exactly. The scale in the doc string
  // then equals dummyQuantScale bit for bit and can be recognized as the dummy.
  snprintf(dummy, sizeof(dummy), "%.9g", dummyQuantScale);
  const struct {
    const char *offset;
    std::string message;
  } cases[] = {
      {"0", "success"},
      {"1", "The quantization scale 0 of the updated quantization parameters "
            "of dummy offset 1 is not a finite positive number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    onnx::ModelProto m = baseModel();
    addInput(m, "x", {2}, onnx::TensorProto::INT8)
        ->set_doc_string(std::string("i8:") + dummy + ":" + c.offset);
    // The offset in the doc string is no offset of the values while the scale is the dummy one. It
    // is the position in the table of updated parameters.
    addOutput(m, "x", {2}, onnx::TensorProto::INT8);
    // Both names point to offset 0, so b overwrites a there and entry 1 keeps the scale 0. An
    // input that refers to entry 1 has nothing to be typed with.
    addMetadata(m, originNameToUniqueOffsetMappingSignifier, "a@0@@b@0");
    addMetadata(m, c2WithQParamsSignifier, networkWithQParams);
    const std::string bytes = bytesOf(m);
    Module M;
    Error err = Error::empty();
    TestLoader loader(bytes.data(), uint32_t(bytes.size()), 0, nullptr, M,
                      "net", nullptr, true, &err, true, nullptr, nullptr,
                      /* replaceDummyTQPs */ true, false);
    EXPECT_EQ(outcomeOf(std::move(err)).message, c.message);
    if (c.message != "success") {
      continue;
    }
    // Entry 0 holds the parameters of b.
    Placeholder *x = M.getPlaceholderByNameSlow("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->getType(0)->getScale(), 0.25f);
    EXPECT_EQ(x->getType(0)->getOffset(), 2);
  }
}

TEST(ONNXImporterUpdatedTQPs, DummyParametersTakeTheRealOnes) {
  char dummy[32];
  snprintf(dummy, sizeof(dummy), "%.9g", dummyQuantScale);
  onnx::ModelProto m = baseModel();
  addInput(m, "x", {2}, onnx::TensorProto::INT8)
      ->set_doc_string(std::string("i8:") + dummy + ":1");
  addInput(m, "y", {2}, onnx::TensorProto::INT8)
      ->set_doc_string(std::string("i8:") + dummy + ":0");
  addOutput(m, "x", {2}, onnx::TensorProto::INT8);
  addMetadata(m, originNameToUniqueOffsetMappingSignifier, "a@0@@b@1");
  addMetadata(m, c2WithQParamsSignifier, networkWithQParams);
  const std::string bytes = bytesOf(m);
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replacing" : "not replacing");
    Module M;
    Error err = Error::empty();
    TestLoader loader(bytes.data(), uint32_t(bytes.size()), 0, nullptr, M,
                      "net", nullptr, true, &err, true, nullptr, nullptr,
                      replace, false);
    ASSERT_EQ(outcomeOf(std::move(err)).message, "success");
    Placeholder *x = M.getPlaceholderByNameSlow("x");
    Placeholder *y = M.getPlaceholderByNameSlow("y");
    ASSERT_TRUE(x && y);
    if (replace) {
      EXPECT_EQ(x->getType(0)->getScale(), 0.25f);
      EXPECT_EQ(x->getType(0)->getOffset(), 2);
      EXPECT_EQ(y->getType(0)->getScale(), 0.5f);
      EXPECT_EQ(y->getType(0)->getOffset(), 1);
    } else {
      // Without replacing, the type keeps the dummy scale and the offset 1 as written, although
      // the model carries the mapping and the network.
      EXPECT_EQ(x->getType(0)->getScale(), dummyQuantScale);
      EXPECT_EQ(x->getType(0)->getOffset(), 1);
    }
  }
}

//===----------------------------------------------------------------------===//
// Versions and custom-operator mode
//===----------------------------------------------------------------------===//

TEST(ONNXImporterVersions, OperatorSetAndProducerRules) {
  struct Case {
    std::vector<std::pair<const char *, int64_t>> opsets; // null: no domain
    const char *producer;
    uint64_t opset;
    bool custom;
  };
  // The first import of the default domain counts, whether its domain is empty or left out, and
  // other domains are passed over. The producer name has to match to the last character: with a
  // blank at the end the model is read as an ordinary one.
  const Case cases[] = {
      {{{"ai.onnx.ml", 2}, {"", 11}}, "test", 11, false},
      {{{nullptr, 9}, {"", 13}}, "test", 9, false},
      {{{"", 13}}, "TarqONNXModelWriter ", 13, false},
      {{{"", 13}}, "TarqONNXModelWriter", 13, true},
  };
  for (const auto &c : cases) {
    onnx::ModelProto m = weightsModel();
    m.clear_opset_import();
    for (const auto &op : c.opsets) {
      auto *imp = m.add_opset_import();
      if (op.first) {
        imp->set_domain(op.first);
      }
      imp->set_version(op.second);
    }
    m.set_producer_name(c.producer);
    // In custom-operator mode the values of weightsModel would be refused for want of their items,
    // so they get the least that each kind needs.
    if (c.custom) {
      // The writer's items for every value.
      for (auto &in : *m.mutable_graph()->mutable_input()) {
        in.set_doc_string("$offline:0$trainable:0$layout:*$elemKind:float");
      }
      for (auto &out : *m.mutable_graph()->mutable_output()) {
        out.set_doc_string("$trainable:0$layout:*");
      }
      for (auto &init : *m.mutable_graph()->mutable_initializer()) {
        init.set_doc_string("$elemKind:float$layout:*");
      }
    }
    Module M;
    Function *F = M.createFunction("main");
    std::unique_ptr<TestLoader> loader;
    ASSERT_FALSE(ERR_TO_BOOL(loadModel(m, *F, &loader)));
    EXPECT_EQ(loader->getOpsetVersion(), c.opset);
    EXPECT_EQ(loader->getIRVersion(), 7u);
    EXPECT_EQ(loader->usingTarqCustomOps(), c.custom);
  }
}

TEST(ONNXImporterVersions, AnErrorAlreadyHeldStopsTheLoad) {
  Module M;
  Function *F = M.createFunction("main");
  Error err = MAKE_ERR("earlier");
  // The path does not exist, yet the message is still the earlier one. The loader neither opens
  // the file nor writes over an error that it finds.
  ONNXModelLoader loader("/nonexistent.onnx", {}, {}, *F, &err);
  EXPECT_EQ(outcomeOf(std::move(err)).message, "earlier");
}

TEST(ONNXImporterVersions, UnusedWeightsLeaveTheModule) {
  onnx::ModelProto m = weightsModel();
  addInitializer(m, floatTensor("unused", {1}, {1}));
  Module M;
  Function *F = M.createFunction("main");
  ASSERT_FALSE(ERR_TO_BOOL(loadModel(m, *F)));
  // A weight that no node and no output uses is removed when the load ends. This is why tests that
  // look at constants add an output for each of them.
  EXPECT_EQ(M.getConstantByName("unused"), nullptr);
  EXPECT_TRUE(savedConstant(M, *F, "w"));
}

//===----------------------------------------------------------------------===//
// Real networks
//===----------------------------------------------------------------------===//

struct NetworkCase {
  const char *file;
  std::vector<dim_t> input;
  std::vector<dim_t> output;
};

class ONNXImporterNetworks : public testing::TestWithParam<NetworkCase> {};

TEST_P(ONNXImporterNetworks, ExportedNetworksLoad) {
  const NetworkCase &c = GetParam();
  Module M;
  Function *F = M.createFunction("main");
  // Declared before the loader and passed by pointer. The dimensions of the row apply, so the
  // batch of 2 for mlp.onnx is checked through to the output of 2 x 10.
  Type inputTy(ElemKind::FloatTy, c.input);
  const char *names[] = {"input"};
  TypeRef types[] = {&inputTy};
  Error err = Error::empty();
  ONNXModelLoader loader(modelsDir() + "/" + c.file, names, types, *F, &err);
  // Every operator of these networks has a loader: any refusal is a fault.
  ASSERT_EQ(outcomeOf(std::move(err)).message, "success");
  auto input = loader.getInputByName("input");
  ASSERT_TRUE(bool(input));
  EXPECT_EQ((*input)->getType(0)->dims(), llvm::ArrayRef<dim_t>(c.input));
  auto output = loader.getOutputByName("output");
  ASSERT_TRUE(bool(output));
  EXPECT_EQ((*output)->getType(0)->dims(), llvm::ArrayRef<dim_t>(c.output));
  // The default name of a save, made from the output's name and "_save", because these files carry
  // no doc string with a saveName.
  EXPECT_TRUE(F->getNodeByName("output_save"));
  EXPECT_TRUE(F->verify());
}

INSTANTIATE_TEST_SUITE_P(
    Models, ONNXImporterNetworks,
    testing::Values(NetworkCase{"mlp.onnx", {2, 1, 28, 28}, {2, 10}},
                    NetworkCase{"small_cnn.onnx", {1, 3, 32, 32}, {1, 10}}),
    [](const testing::TestParamInfo<NetworkCase> &info) {
      // GoogleTest allows only letters, digits and underscores in the name of a parameterized
      // test, so the file's ending is cut off at the first dot: "small_cnn.onnx" becomes
      // "small_cnn".
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

} // namespace
