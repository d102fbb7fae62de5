// How a binary ONNX model file is read: once, whole, or refused. The raw
// data that the reader leaves in a regular file comes from the file it
// parsed, whatever the path names by then; a pipe or a FIFO is read once;
// and the reader of regular files accepts exactly what the whole parse of
// the same bytes accepts, and reads the same model.

#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include "InputTestSupport.h"
#include "ProtobufWireTestSupport.h"

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "llvm/ADT/ScopeExit.h"

#include "gtest/gtest.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarq;
using tarq::testing_support::addProtoVarint;
using tarq::testing_support::protoFieldHead;
using tarq::testing_support::readBytes;
using tarq::testing_support::ScratchDir;

namespace {

/// "success", or the message of the failure.
std::string outcomeOf(Error err) {
  if (const ErrorValue *v = err.peekErrorValue()) {
    std::string message = v->getMessage();
    ERR_TO_VOID(std::move(err), /* log */ false);
    return message;
  }
  return "success";
}

/// The raw data field of every initializer is left in the file while a
/// test runs.
struct AllRawDataInFile {
  AllRawDataInFile() : saved(rawDataLeftInFileBytes) {
    rawDataLeftInFileBytes = 1;
  }
  ~AllRawDataInFile() { rawDataLeftInFileBytes = saved; }
  unsigned saved;
};

std::string floatBytes(const std::vector<float> &values) {
  return std::string(reinterpret_cast<const char *>(values.data()),
                     values.size() * sizeof(float));
}

/// A model of one float initializer "w" of \p values, saved as the output.
onnx::ModelProto weightModel(const std::vector<float> &values) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.set_producer_name("test");
  auto *imp = m.add_opset_import();
  imp->set_domain("");
  imp->set_version(13);
  onnx::GraphProto *g = m.mutable_graph();
  g->set_name("g");
  onnx::TensorProto *w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  w->add_dims(int64_t(values.size()));
  w->set_raw_data(floatBytes(values));
  auto *out = g->add_output();
  out->set_name("w");
  auto *t = out->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  t->mutable_shape()->add_dim()->set_dim_value(int64_t(values.size()));
  return m;
}

std::string bytesOf(const google::protobuf::MessageLite &m) {
  return m.SerializeAsString();
}

//===----------------------------------------------------------------------===//
// The raw data comes from the file that was parsed
//===----------------------------------------------------------------------===//

TEST(ONNXModelFileReplacement, RawDataComesFromTheFileThatWasParsed) {
  AllRawDataInFile all;
  const std::vector<float> parsed = {1.5f, -2.0f, 3.25f, 0.5f};
  const std::vector<float> other = {9.0f, 8.0f, 7.0f, 6.0f};
  struct Case {
    const char *what;
    /// Done to the model file \p path between the parse and the data read.
    std::function<void(const std::string &path, const ScratchDir &dir)> change;
    /// The data read, or the end of the refusal.
    std::string data;
    std::string refusal;
  };
  const Case cases[] = {
      {"nothing", [](const std::string &, const ScratchDir &) {},
       floatBytes(parsed), ""},
      // An atomic update of the model: the old file stays what was parsed.
      {"another model renamed over the path",
       [&](const std::string &path, const ScratchDir &dir) {
         const std::string next =
             dir.write("next.onnx", bytesOf(weightModel(other)));
         ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
       },
       floatBytes(parsed), ""},
      {"a longer model renamed over the path",
       [&](const std::string &path, const ScratchDir &dir) {
         onnx::ModelProto m = weightModel(other);
         m.set_doc_string(std::string(100, 'x'));
         const std::string next = dir.write("next.onnx", bytesOf(m));
         ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
       },
       floatBytes(parsed), ""},
      {"the path removed",
       [](const std::string &path, const ScratchDir &) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
       },
       floatBytes(parsed), ""},
      // Bytes written into the parsed file itself are not those it parsed.
      {"the file rewritten in place at the same size",
       [&](const std::string &path, const ScratchDir &) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string bytes = bytesOf(weightModel(other));
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0),
                   ssize_t(bytes.size()));
         // A time of its own: a write in the same clock tick keeps it.
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "", ": the file changed after it was parsed"},
      {"the file cut short in place",
       [](const std::string &path, const ScratchDir &) {
         ASSERT_EQ(::truncate(path.c_str(), 10), 0);
       },
       "", ": the file changed after it was parsed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path =
        dir.write("model.onnx", bytesOf(weightModel(parsed)));
    std::vector<RawDataInFile> spans;
    Expected<onnx::ModelProto> model =
        ONNXModelLoader::loadProto(path, false, nullptr, &spans);
    ASSERT_TRUE(bool(model)) << outcomeOf(model.takeError());
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0].length, 16u);
    c.change(path, dir);
    // As the load reads it: straight into the initializer's tensor.
    Tensor T;
    const std::string outcome = outcomeOf(
        loadTensor(model->graph().initializer(0), &T, false, &spans[0]));
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome, "success");
      if (outcome == "success") {
        EXPECT_EQ(std::string(T.getUnsafePtr(), T.getSizeInBytes()), c.data);
      }
    } else {
      EXPECT_TRUE(llvm::StringRef(outcome).endswith(c.refusal)) << outcome;
    }
  }
}

/// A model of the float initializers "w" and "v", both saved as outputs.
onnx::ModelProto pairModel(const std::vector<float> &w,
                           const std::vector<float> &v) {
  onnx::ModelProto m = weightModel(w);
  onnx::GraphProto *g = m.mutable_graph();
  onnx::TensorProto *second = g->add_initializer();
  *second = g->initializer(0);
  second->set_name("v");
  second->set_raw_data(floatBytes(v));
  auto *out = g->add_output();
  *out = g->output(0);
  out->set_name("v");
  return m;
}

/// Installs a read hook for a test's lifetime.
struct ReadHook {
  explicit ReadHook(ModelFileReadHookTy hook) {
    setModelFileReadHookForTesting(std::move(hook));
  }
  ~ReadHook() { setModelFileReadHookForTesting(nullptr); }
};

/// Writes \p bytes over the start of the file \p path in place. Unless
/// \p keepTime, it gets a time of its own (a write in the clock tick of
/// the file's making would keep its time); with it, the modification time
/// is set back and only the change time, which no one can set back, moves
/// (the time is set back until the clock has moved past the file's).
void rewriteInPlace(const std::string &path, const std::string &bytes,
                    bool keepTime) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  if (!keepTime) {
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
  } else {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after;
    do {
      ASSERT_EQ(::futimens(fd, times), 0);
      ASSERT_EQ(::fstat(fd, &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  ::close(fd);
}

/// A model file rewritten in place while a load reads it, by whatever
/// reader, is refused however its bytes were read: before, only raw data
/// read after a check of the file was, so a write during that read, or
/// during the parse of a model whose data all lay in its message, gave the
/// load torn or other weights, without a word. A file renamed over the path
/// or removed changes nothing the load reads.
TEST(ONNXModelFileReplacement, AModelChangedWhileItLoadsIsRefused) {
  const std::vector<float> w = {1.5f, -2.0f, 3.25f, 0.5f};
  const std::vector<float> v = {4.0f, 5.0f, -6.0f, 7.5f};
  const std::vector<float> other = {9.0f, 8.0f, 7.0f, 6.0f};
  enum class Change { None, Rewrite, RewriteKeepingTime, Rename, Remove };
  struct Case {
    const char *what;
    const char *name;
    bool dataInFile;
    /// Before which read the file changes: the nth of that kind.
    ModelFileRead before;
    unsigned nth;
    Change change;
    bool refused;
  } cases[] = {
      {"unchanged", "model.onnx", true, ModelFileRead::RawData, 2, Change::None,
       false},
      {"rewritten before the parse, data in the message", "model.onnx", false,
       ModelFileRead::Model, 1, Change::Rewrite, true},
      {"rewritten before the last raw data read", "model.onnx", true,
       ModelFileRead::RawData, 2, Change::Rewrite, true},
      {"rewritten with its modification time set back", "model.onnx", true,
       ModelFileRead::RawData, 2, Change::RewriteKeepingTime, true},
      {"a text model rewritten before it is read", "model.onnxtxt", false,
       ModelFileRead::Model, 1, Change::Rewrite, true},
      {"another model renamed over the path before the parse", "model.onnx",
       true, ModelFileRead::Model, 1, Change::Rename, false},
      {"the path removed before the last raw data read", "model.onnx", true,
       ModelFileRead::RawData, 2, Change::Remove, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned saved = rawDataLeftInFileBytes;
    rawDataLeftInFileBytes = c.dataInFile ? 1 : 1u << 20;
    auto restore =
        llvm::make_scope_exit([&] { rawDataLeftInFileBytes = saved; });
    const bool text = llvm::StringRef(c.name).endswith("txt");
    auto bytesOfModel = [&](const onnx::ModelProto &m) {
      return text ? m.DebugString() : bytesOf(m);
    };
    ScratchDir dir;
    const std::string path = dir.write(c.name, bytesOfModel(pairModel(w, v)));
    const std::string next =
        dir.write("next", bytesOfModel(pairModel(other, other)));
    unsigned seen = 0;
    ReadHook hook([&](const OpenModelFile &file, ModelFileRead what) {
      if (what != c.before || ++seen != c.nth) {
        return;
      }
      EXPECT_EQ(file.path(), path);
      switch (c.change) {
      case Change::None:
        break;
      case Change::Rewrite:
      case Change::RewriteKeepingTime:
        rewriteInPlace(path, readBytes(next),
                       c.change == Change::RewriteKeepingTime);
        break;
      case Change::Rename:
        EXPECT_EQ(::rename(next.c_str(), path.c_str()), 0);
        break;
      case Change::Remove:
        EXPECT_EQ(::unlink(path.c_str()), 0);
        break;
      }
    });
    Module M;
    Function *F = M.createFunction("main");
    Error err = Error::empty();
    ONNXModelLoader loader(path, {}, {}, *F, &err);
    const std::string outcome = outcomeOf(std::move(err));
    EXPECT_GE(seen, c.nth);
    if (c.refused) {
      EXPECT_EQ(outcome, "Cannot read the model " + path +
                             ": the file changed while it was read");
      continue;
    }
    ASSERT_EQ(outcome, "success");
    for (const auto &expected :
         {std::make_pair("w", w), std::make_pair("v", v)}) {
      Placeholder *PH = M.getPlaceholderByNameSlow(expected.first);
      SaveNode *save = PH ? getOutputSave(F, PH) : nullptr;
      auto *C =
          save ? llvm::dyn_cast<Constant>(save->getInput().getNode()) : nullptr;
      ASSERT_NE(C, nullptr) << expected.first;
      EXPECT_EQ(std::string(C->getPayload().getUnsafePtr(),
                            C->getPayload().getSizeInBytes()),
                floatBytes(expected.second));
    }
  }
}

//===----------------------------------------------------------------------===//
// A FIFO is read once
//===----------------------------------------------------------------------===//

/// Writes \p bytes once into the FIFO \p path as soon as a reader opens it.
/// A reader still waiting in an open at the deadline is let go with an end
/// of file, so that a second open fails its test instead of hanging it.
class FifoWriter {
public:
  FifoWriter(const std::string &path, const std::string &bytes)
      : thread_([this, path, bytes] { run(path, bytes); }) {}
  ~FifoWriter() {
    done = true;
    thread_.join();
  }
  std::atomic<bool> done{false};

private:
  void run(const std::string &path, const std::string &bytes) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto waiting = [&] {
      return !done && std::chrono::steady_clock::now() < deadline;
    };
    // An open for writing that does not wait succeeds once a reader opened.
    int fd = -1;
    while (fd < 0 && waiting()) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        usleep(1000);
      }
    }
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put <= 0) {
          break;
        }
        at += size_t(put);
      }
      ::close(fd);
    }
    while (waiting()) {
      usleep(1000);
    }
    // A reader that opened again waits for a writer: an empty one ends it.
    for (int i = 0; i < 100 && !done; ++i) {
      const int again = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (again >= 0) {
        ::close(again);
      }
      usleep(10000);
    }
  }
  std::thread thread_;
};

TEST(ONNXModelFileReading, AFifoIsReadOnce) {
  AllRawDataInFile all;
  const std::vector<float> values = {1.0f, 2.0f, -3.0f};
  for (const char *name : {"model.onnx", "model.onnxtxt"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const std::string path = dir.path(name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const onnx::ModelProto m = weightModel(values);
    std::string bytes = bytesOf(m);
    if (llvm::StringRef(name).endswith("txt")) {
      bytes = m.DebugString();
    }
    FifoWriter writer(path, bytes);
    std::vector<RawDataInFile> spans;
    Expected<onnx::ModelProto> model =
        ONNXModelLoader::loadProto(path, false, nullptr, &spans);
    writer.done = true;
    ASSERT_TRUE(bool(model)) << outcomeOf(model.takeError());
    // Nothing is left in a file that reads only once.
    EXPECT_TRUE(spans.empty());
    EXPECT_EQ(bytesOf(*model), bytesOf(m));
  }
}

//===----------------------------------------------------------------------===//
// The reader of regular files accepts what the whole parse accepts
//===----------------------------------------------------------------------===//

/// The model \p m with its graph last, as its own bytes \p graph.
std::string withGraphLast(onnx::ModelProto m, std::string &graph) {
  graph = bytesOf(m.graph());
  m.clear_graph();
  return bytesOf(m) + protoFieldHead(7, graph.size());
}

/// The key of \p field of wire type \p wireType in \p bytes bytes: the
/// longer ones are over-long encodings of the same value.
std::string longKey(int field, int wireType, int bytes) {
  std::string key;
  uint32_t v = uint32_t(field) << 3 | uint32_t(wireType);
  for (int i = 0; i < bytes - 1; ++i, v >>= 7) {
    key.push_back(char((v & 0x7f) | 0x80));
  }
  key.push_back(char(v));
  return key;
}

/// The length \p n in \p bytes bytes, the last of them \p last or'ed in
/// (bits that a 32-bit read drops).
std::string longLength(uint32_t n, int bytes, uint8_t last = 0) {
  std::string out;
  for (int i = 0; i < bytes - 1; ++i, n >>= 7) {
    out.push_back(char((n & 0x7f) | 0x80));
  }
  out.push_back(char(n | last));
  return out;
}

/// A tensor "w" of 4 floats whose field \p key (the name, field 8) comes
/// first, then its other fields.
std::string tensorWithNameKey(const std::string &key) {
  onnx::TensorProto t = weightModel({1, 2, 3, 4}).graph().initializer(0);
  t.clear_name();
  return key + "\x01w" + bytesOf(t);
}

/// A model whose graph holds the tensor bytes \p tensor as its initializer.
std::string modelWithTensor(const std::string &tensor) {
  onnx::ModelProto m = weightModel({1, 2, 3, 4});
  m.mutable_graph()->clear_initializer();
  std::string graph =
      bytesOf(m.graph()) + protoFieldHead(5, tensor.size()) + tensor;
  m.clear_graph();
  return bytesOf(m) + protoFieldHead(7, graph.size()) + graph;
}

/// \p model, made by modelWithTensor for a tensor of \p tensorSize bytes,
/// with the tensor's declared length 3 bytes longer and, after the graph,
/// 3 bytes that the model reads as its model_version.
std::string withLongerInitializer(std::string model, size_t tensorSize) {
  const size_t lengthAt = model.size() - tensorSize - 1;
  EXPECT_EQ(uint8_t(model[lengthAt]), tensorSize);
  model[lengthAt] = char(tensorSize + 3);
  return model + std::string("\x28\x81\x01", 3);
}

/// A model whose graph nests \p depth messages below the model: graph,
/// node, attribute, graph, ...
std::string nestedModel(int depth) {
  // Field numbers of each level's child: GraphProto.node,
  // NodeProto.attribute, AttributeProto.g.
  const int childField[] = {1, 5, 6};
  std::string inner;
  for (int level = depth - 1; level >= 1; --level) {
    inner = protoFieldHead(childField[(level - 1) % 3], inner.size()) + inner;
  }
  onnx::ModelProto m = weightModel({1});
  m.clear_graph();
  return bytesOf(m) + protoFieldHead(7, inner.size()) + inner;
}

/// The model that loadProto reads from \p bytes in a file, or "refused".
std::string readFromFile(const ScratchDir &dir, const std::string &bytes) {
  const std::string path = dir.write("model.onnx", bytes);
  Expected<onnx::ModelProto> m =
      ONNXModelLoader::loadProto(path, false, nullptr);
  if (!m) {
    ERR_TO_VOID(m.takeError(), false);
    return "refused";
  }
  return bytesOf(*m);
}

/// The model that the whole parse reads from \p bytes, or "refused".
std::string readWhole(const std::string &bytes) {
  Expected<onnx::ModelProto> m =
      ONNXModelLoader::loadProto("model.onnx", false, &bytes);
  if (!m) {
    ERR_TO_VOID(m.takeError(), false);
    return "refused";
  }
  return bytesOf(*m);
}

TEST(ONNXModelFileReading, TheReaderAcceptsWhatTheWholeParseAccepts) {
  const onnx::ModelProto model = weightModel({1.5f, -2.0f, 3.25f, 0.5f});
  std::string graph;
  const std::string head = withGraphLast(model, graph);
  const std::string tensor = bytesOf(model.graph().initializer(0));
  // The key of the model's producer_version (field 3) and its value "1".
  const std::string version = "\x01"
                              "1";
  struct Case {
    const char *what;
    std::string bytes;
    /// Whether the whole parse accepts the bytes.
    bool accepted;
  };
  onnx::ModelProto noGraph = model;
  noGraph.clear_graph();
  const Case cases[] = {
      {"the whole model", head + graph, true},
      // Reading the raw data into the model made it an empty graph.
      {"a model without a graph", bytesOf(noGraph), true},
      // The graph ends at the end of the file before its length: the last
      // field read is whole, so only the declared length tells.
      {"a graph cut short after its name", head + graph.substr(0, 3), false},
      {"a graph cut short after its initializer",
       head + graph.substr(0, graph.find("\x62") /* the output's key */),
       false},
      {"an initializer cut short after its dimensions",
       modelWithTensor(tensor).substr(0, modelWithTensor(tensor).size() -
                                             tensor.size() + 2),
       false},
      // The initializer's limit ended with the graph's, before its length.
      {"an initializer longer than its graph",
       withLongerInitializer(modelWithTensor(tensor), tensor.size()), false},
      {"a six-byte key of the model", longKey(3, 2, 6) + version + head + graph,
       false},
      {"a ten-byte key of the model",
       longKey(3, 2, 10) + version + head + graph, false},
      {"a five-byte key of the model",
       longKey(3, 2, 5) + version + head + graph, true},
      {"a five-byte key whose last byte has bits past 32",
       "\x9a\x80\x80\x80\x10" + version + head + graph, true},
      {"a six-byte key in the graph",
       head.substr(0, head.size() - 1) + char(graph.size() + 5) +
           longKey(2, 2, 6) + graph.substr(1),
       false},
      {"a six-byte key in an initializer",
       modelWithTensor(tensorWithNameKey(longKey(8, 2, 6))), false},
      {"a five-byte key in an initializer",
       modelWithTensor(tensorWithNameKey(longKey(8, 2, 5))), true},
      {"a six-byte length in the model",
       "\x1a" + longLength(1, 6) + "1" + head + graph, false},
      {"a five-byte length in the model",
       "\x1a" + longLength(1, 5) + "1" + head + graph, true},
      // A 32-bit read of this length drops the high bits and reads 1.
      {"a five-byte length with bits past 32",
       "\x1a" + longLength(1, 5, 0x10) + "1" + head + graph, false},
      {"a six-byte graph length",
       head.substr(0, head.size() - 1) + longLength(uint32_t(graph.size()), 6) +
           graph,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string whole = readWhole(c.bytes);
    EXPECT_EQ(whole != "refused", c.accepted);
    for (unsigned threshold : {1u << 20, 1u}) {
      SCOPED_TRACE("raw data left in the file from " +
                   std::to_string(threshold) + " bytes");
      const unsigned saved = rawDataLeftInFileBytes;
      rawDataLeftInFileBytes = threshold;
      const std::string fromFile = readFromFile(dir, c.bytes);
      rawDataLeftInFileBytes = saved;
      EXPECT_EQ(fromFile, whole);
    }
  }
}

TEST(ONNXModelFileReading, TheReaderNestsAsDeepAsTheWholeParse) {
  // Around protobuf's limit of 100 nested messages.
  ScratchDir dir;
  bool someRefused = false, someAccepted = false;
  for (int depth = 95; depth <= 105; ++depth) {
    SCOPED_TRACE(depth);
    const std::string bytes = nestedModel(depth);
    const std::string whole = readWhole(bytes);
    (whole == "refused" ? someRefused : someAccepted) = true;
    EXPECT_EQ(readFromFile(dir, bytes), whole);
  }
  EXPECT_TRUE(someRefused);
  EXPECT_TRUE(someAccepted);
}

} // namespace
