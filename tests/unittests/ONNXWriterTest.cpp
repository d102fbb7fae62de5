// The frame of the ONNX writer: model set-up, the output forms, the walk
// over a function, graph inputs, outputs and initializers with their doc
// strings, the custom-operator node record, and the metadata of partitioned
// networks.

#include "ONNXTestModel.h"
#include "ONNXWriterTestSupport.h"

#include "tarq/Support/ZipUtils.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <type_traits>

using namespace tarq;
using namespace tarq::writer_test;

namespace {

using ErrorCode = ErrorValue::ErrorCode;

// Names come out in the order the record stores them, so a comparison with a list checks the order
// of the attributes as well as which ones are there.
std::vector<std::string> attrNames(const onnx::NodeProto &node) {
  std::vector<std::string> names;
  for (const auto &a : node.attribute()) {
    names.push_back(a.name());
  }
  return names;
}

// A missing attribute (null) gives an empty list, so a test that looks for one that was not
// written fails in its comparison instead of dereferencing null.
std::vector<int64_t> ints(const onnx::AttributeProto *a) {
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end())
           : std::vector<int64_t>();
}

// The first match wins when several nodes have the type, and null means there is none. Callers
// assert on null before they use the result, and keep the parsed model in a local for as long as
// they hold the pointer.
const onnx::NodeProto *nodeOfType(const onnx::ModelProto &model,
                                  const std::string &opType) {
  auto nodes = nodesOfType(model, opType);
  return nodes.empty() ? nullptr : nodes.front();
}

// Peeking leaves the error in place, so this can be called before messageOf, which consumes it. An
// error slot without a value gives UNKNOWN, which matches none of the codes expected here.
ErrorCode codeOf(const Error &err) {
  return err.peekErrorValue() ? err.peekErrorValue()->getErrorCode()
                              : ErrorCode::UNKNOWN;
}

// Takes the error by value and empties it, so it has to be the last look at an error: check codeOf
// first, then move the error in here. Success gives an empty string, which fails a comparison with
// an expected message.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

/// A function "f" with one Relu of a float<2 x 3> placeholder "x", saved to
/// "y", and a constant "w" added to it.
struct SmallGraph {
  // The module is declared first because the initializers of F, x and w call it, and members are
  // initialized in order of declaration. It is also destroyed last.
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
  Constant *w = M.createConstant(ElemKind::FloatTy, {2, 3}, "w");
  SaveNode *save;
  SmallGraph() {
    auto h = w->getPayloadMutable().getHandle<float>();
    // Six elements fill the 2 x 3 payload through its flat index with 1 to 6, so no two weights
    // are alike.
    for (size_t i = 0; i < 6; ++i) {
      h.raw(i) = float(i + 1);
    }
    Node *add = F->createAdd("add", F->createRelu("relu", x), w);
    save = F->createSave("save", add);
    // createSave was given no destination here, so the save brings its own placeholder. Renaming
    // it fixes the name of the graph output.
    save->getPlaceholder()->setName("y");
  }
};

//===----------------------------------------------------------------------===//
// Model set-up and output forms
//===----------------------------------------------------------------------===//

TEST(ONNXWriterFrame, ProducerOpsetAndGraphName) {
  struct Case {
    bool custom;
    const char *producer;
  } cases[] = {{false, "ONNXModelWriter"}, {true, "TarqONNXModelWriter"}};
  for (const Case &c : cases) {
    SmallGraph g;
    auto bytes = c.custom ? writeCustom(*g.F) : writeStandard(*g.F, 11);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    EXPECT_EQ(model.producer_name(), c.producer);
    EXPECT_EQ(model.ir_version(), 7);
    // One import of the default domain is expected in both modes: the custom operators do not
    // bring a domain of their own, although their producer name differs.
    ASSERT_EQ(model.opset_import_size(), 1);
    EXPECT_EQ(model.opset_import(0).domain(), "");
    EXPECT_EQ(model.graph().name(), "tarq");
    // The has_ calls test presence, not content: a field set to an empty string would fail here
    // too.
    EXPECT_FALSE(model.has_producer_version());
    EXPECT_FALSE(model.has_doc_string());
  }
}

TEST(ONNXWriterFrame, FileFormsReadBack) {
  struct Case {
    const char *suffix;
    bool text;
    bool zip;
  } cases[] = {{".onnx", false, false},
               {".onnxtxt", true, false},
               {".zip", false, true},
               {".zip", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.text ? " text" : " binary"));
    SmallGraph g;
    llvm::SmallString<128> path;
    // createTemporaryFile puts the dot before the suffix itself, so the leading dot of the table
    // entry is skipped: ".onnxtxt" is passed as "onnxtxt".
    ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("writer", c.suffix + 1,
                                                    path));
    Error err = Error::empty();
    // The constructor does the whole job, so the temporary writer is dropped at once and the
    // outcome is read from err.
    ONNXModelWriter(path.str().str(), *g.F, 7, 13, &err, c.text, c.zip,
                    /* useTarqCustomOps */ true);
    ASSERT_FALSE(bool(err)) << errorText(std::move(err));
    Module M;
    Function *F = M.createFunction("f");
    Error rerr = Error::empty();
    // The loader is told whether the file is an archive but not whether the model is text. It has
    // to find that out by itself, also for the two .zip cases, which have the same suffix and
    // differ only in the form of the model inside.
    ONNXModelLoader loader(path.str().str(), {}, {}, *F, &rerr, c.zip);
    ASSERT_FALSE(bool(rerr)) << errorText(std::move(rerr));
    EXPECT_EQ(structuralDifference(*g.F, *F), "");
    llvm::sys::fs::remove(path);
  }
}

TEST(ONNXWriterFrame, ZipKeepsTheWeightsInRecordsOfTheirOwn) {
  SmallGraph g;
  // No node uses this constant. The module then holds three constants, w, unused and v, of which
  // the function reaches two. That is why the count below is 2 and there is no weight_2.
  g.M.createConstant(ElemKind::FloatTy, {1}, "unused");
  Node *mul = g.F->createMul("mul", g.x,
                             g.M.createConstant(ElemKind::FloatTy, {2, 3}, "v"));
  g.F->createSave("save2", mul);
  llvm::SmallString<128> path;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("writer", "zip", path));
  Error err = Error::empty();
  ONNXModelWriter(path.str().str(), *g.F, 7, 13, &err, /* text */ false,
                  /* zip */ true, /* useTarqCustomOps */ true);
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));
  auto zip = ZipReader::open(path.str().str());
  ASSERT_TRUE(bool(zip)) << errorText(zip.takeError());
  auto weights = (*zip)->getRecord("weights");
  ASSERT_TRUE(bool(weights));
  // The count is stored as decimal text ended by a newline, not as a binary number. The records it
  // counts are numbered from 0.
  EXPECT_EQ(*weights, "2\n");
  EXPECT_TRUE((*zip)->hasRecord("weight_0"));
  EXPECT_TRUE((*zip)->hasRecord("weight_1"));
  EXPECT_FALSE((*zip)->hasRecord("weight_2"));
  auto modelBytes = (*zip)->getRecord("model");
  ASSERT_TRUE(bool(modelBytes));
  // With the payloads in records of their own, the model record must not list the constants as
  // initializers as well.
  EXPECT_EQ(parseModel(*modelBytes).graph().initializer_size(), 0);
  llvm::sys::fs::remove(path);
}

/// Bad output paths are errors in the caller's slot, in every form; a
/// writer cannot be made without naming that slot, so that no failure ends
/// the program unless a caller asks for it with a null slot.
TEST(ONNXWriterFrame, BadOutputPathsAreErrors) {
  // The trait asks whether the four arguments without an error slot would compile. Giving the slot
  // a default value would turn it true and fail the test. The extra parentheses keep the commas of
  // the template arguments from splitting the macro's arguments.
  EXPECT_FALSE((std::is_constructible<ONNXModelWriter, const std::string &,
                                      Function &, uint64_t, uint64_t>::value));
  llvm::SmallString<128> dir;
  // The one directory serves two kinds of bad path: as the output itself, where a directory stands
  // in place of a file, and as the parent of a folder "missing" that is never created.
  ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-writer", dir));
  const std::string directory = "it is a directory, not a regular file";
  const std::string missing = "No such file or directory";
  const struct {
    std::string path;
    bool text;
    bool zip;
    /// Why the path is refused, as the message says.
    std::string reason;
  } cases[] = {{"", false, false, missing},
               {dir.str().str(), false, false, directory},
               {dir.str().str(), true, false, directory},
               {dir.str().str(), false, true, directory},
               {dir.str().str() + "/missing/model.onnx", true, true, missing}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + (c.text ? " text" : "") + (c.zip ? " zip" : ""));
    // The operator mode must make no difference to the refusal, so each of the five paths is tried
    // in both modes, with a new graph and an empty error slot each time.
    for (bool custom : {false, true}) {
      SmallGraph g;
      Error err = Error::empty();
      ONNXModelWriter(c.path, *g.F, 7, 13, &err, c.text, c.zip, custom);
      // The code is read before the message because messageOf moves the error out of the slot.
      EXPECT_EQ(codeOf(err), ErrorCode::MODEL_WRITER_INVALID_FILENAME);
      EXPECT_EQ(messageOf(std::move(err)), "Can't find the output file name: " +
                                               c.path + " (" + c.reason + ")");
    }
  }
  llvm::sys::fs::remove_directories(dir);
}

TEST(ONNXWriterFrame, RefusalsOfTheOutput) {
  // A file in a folder that does not exist.
  {
    SmallGraph g;
    Error err = Error::empty();
    ONNXModelWriter("/nonexistent/folder/model.onnx", *g.F, 7, 13, &err);
    EXPECT_EQ(codeOf(err), ErrorCode::MODEL_WRITER_INVALID_FILENAME);
    EXPECT_EQ(messageOf(std::move(err)),
              "Can't find the output file name: /nonexistent/folder/model.onnx "
              "(No such file or directory)");
  }
  // The zip form cannot go into a string; no file is made.
  {
    SmallGraph g;
    std::string out;
    Error err = Error::empty();
    const std::string path = "/tmp/tarq-writer-never-made.zip";
    // A file left by an earlier run would make the check for absence below fail, so the path is
    // cleared first. The same is done for the skipped file further down.
    llvm::sys::fs::remove(path);
    // Both a path and an output string are given. The refusal has to come before the path is
    // opened, or an empty file would be left behind.
    ONNXModelWriter(path, *g.F, 7, 13, &err, false, /* zip */ true, true, true,
                    {}, ConstantFoldingRecordMap(), {}, &out);
    EXPECT_EQ(messageOf(std::move(err)),
              "OnnxModelWriter write to string for zip mode not supported");
    EXPECT_FALSE(llvm::sys::fs::exists(path));
  }
  // A slot that already holds an error: nothing happens at all.
  {
    SmallGraph g;
    // The slot is filled before the writer runs. Getting "earlier" back shows that the writer
    // neither replaced the error nor added to it, and the missing file shows that it stopped
    // before opening its output.
    Error err = MAKE_ERR("earlier");
    const std::string path = "/tmp/tarq-writer-skipped.onnx";
    llvm::sys::fs::remove(path);
    ONNXModelWriter(path, *g.F, 7, 13, &err);
    EXPECT_EQ(messageOf(std::move(err)), "earlier");
    EXPECT_FALSE(llvm::sys::fs::exists(path));
  }
  // A DAG list must hold exactly one DAG.
  for (size_t count : {0, 2}) {
    // The DAGs are default-made, so their roots are null. The count has to be checked before a
    // root is touched: with two entries the list is not empty, yet there is nothing in it to
    // follow.
    runtime::DAGListTy dags(count);
    Error err = Error::empty();
    std::string out;
    ONNXModelWriter("", dags, 7, 9, &err, true, false, true, {},
                    ConstantFoldingRecordMap(), {}, nullptr, nullptr, &out);
    EXPECT_EQ(messageOf(std::move(err)), "Expect only one DAG.");
  }
}

/// The bytes that can be read from \p fd until its writers are gone.
std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  // read gives 0 at end of file, which a pipe reports only when its last write end is closed, and
  // -1 on failure; both end the loop. The caller must therefore close its own write end first, or
  // the call blocks forever.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
    bytes.append(buffer, size_t(n));
  }
  return bytes;
}

/// The zip form rewrites the archive's headers after their records: onto a
/// pipe, which cannot seek, every form is refused before a byte is written,
/// with an error naming the output; a descriptor of a regular file, which
/// is written in place too, takes the archive.
TEST(ONNXWriterFrame, ZipNeedsAnOutputThatSeeks) {
  // Each entry builds its own graph and runs one zip write to the given path, handing back the
  // writer's error. The loop below can then put the same two outputs, a pipe and a regular file,
  // to the three ways of writing.
  const struct {
    const char *form;
    std::function<Error(const std::string &)> write;
  } forms[] = {
      {"custom operators",
       [](const std::string &path) {
         SmallGraph g;
         Error err = Error::empty();
         ONNXModelWriter(path, *g.F, 7, 13, &err, /* text */ false,
                         /* zip */ true, /* useTarqCustomOps */ true);
         return err;
       }},
      {"standard operators in text",
       [](const std::string &path) {
         SmallGraph g;
         Error err = Error::empty();
         ONNXModelWriter(path, *g.F, 7, 13, &err, /* text */ true,
                         /* zip */ true, /* useTarqCustomOps */ false);
         return err;
       }},
      {"a DAG",
       [](const std::string &path) {
         SmallGraph g;
         // The smallest network the DAG writer takes: a root that carries the module and one child
         // whose name, "f", is that of the function in SmallGraph.
         runtime::DAGListTy dags(1);
         dags.front().root = std::make_unique<runtime::DAGNode>();
         dags.front().root->name = "net";
         dags.front().root->module = &g.M;
         auto child = std::make_unique<runtime::DAGNode>();
         child->name = "f";
         child->parents.push_back(dags.front().root.get());
         // The links between nodes are raw pointers, while the nodes list owns the child. The
         // pointer must be taken before the unique_ptr is moved away in the next statement; the
         // node itself does not move, so the link stays valid.
         dags.front().root->children.push_back(child.get());
         dags.front().nodes.push_back(std::move(child));
         Error err = Error::empty();
         ONNXModelWriter(path, dags, 7, 9, &err, /* text */ false,
                         /* zip */ true, /* includeConstantData */ true, {},
                         ConstantFoldingRecordMap(), {});
         return err;
       }},
  };
  for (const auto &form : forms) {
    SCOPED_TRACE(form.form);
    {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // A path under /dev/fd names a descriptor this process already has open, so a writer that
      // accepts only file names can be pointed at a pipe.
      const std::string path = "/dev/fd/" + std::to_string(fds[1]);
      Error err = form.write(path);
      ::close(fds[1]);
      // The write end was closed just above, so the read loop meets the end of the stream instead
      // of waiting. Whatever the writer had sent would still be in the pipe's buffer and would
      // show up here.
      const std::string written = drain(fds[0]);
      ::close(fds[0]);
      EXPECT_EQ(codeOf(err), ErrorCode::MODEL_WRITER_INVALID_FILENAME);
      EXPECT_EQ(messageOf(std::move(err)),
                "Can't write a zip archive to the output file " + path +
                    ": it cannot seek (a pipe or a terminal), and the "
                    "archive's headers are rewritten after their records; "
                    "write the archive to a file");
      EXPECT_EQ(written.size(), 0u);
    }
    {
      llvm::SmallString<128> file;
      int fd = -1;
      // This overload returns an open descriptor along with the name. The archive is written
      // through the descriptor's path and then read back through the real file name.
      ASSERT_FALSE(
          llvm::sys::fs::createTemporaryFile("writer", "zip", fd, file));
      Error err = form.write("/dev/fd/" + std::to_string(fd));
      ::close(fd);
      EXPECT_FALSE(bool(err)) << errorText(std::move(err));
      auto zip = ZipReader::open(file.str().str());
      // An expectation rather than an assertion, so that a failure still reaches the removal of
      // the file below. For that reason the record is read only if the archive opened.
      EXPECT_TRUE(bool(zip)) << errorText(zip.takeError());
      if (zip) {
        auto model = (*zip)->getRecord("model");
        EXPECT_TRUE(bool(model)) << errorText(model.takeError());
      }
      llvm::sys::fs::remove(file);
    }
  }
}

//===----------------------------------------------------------------------===//
// The walk, graph inputs, outputs and initializers
//===----------------------------------------------------------------------===//

/// The names of \p values, in order.
template <typename Values> std::vector<std::string> namesOf(const Values &values) {
  std::vector<std::string> names;
  for (const auto &v : values) {
    names.push_back(v.name());
  }
  return names;
}

/// A loaded model written back lists its graph inputs and outputs in the
/// model's order, in both modes: a caller that feeds inputs by position
/// gets what it fed the original.
TEST(ONNXWriterFunction, GraphInputsAndOutputsKeepTheLoadedOrder) {
  using onnx_test::TestModel;
  using importer_test::intAttr;
  using importer_test::makeOp;
  struct Case {
    const char *name;
    std::function<void(TestModel &)> build;
  } cases[] = {
      {"TwoOperandsOfOneOperator",
       [](TestModel &m) {
         m.input("x", {2, 3});
         m.input("y", {2, 3});
         // Subtraction is not commutative, so swapped inputs would change the result for a caller
         // who feeds them by position.
         m.node(makeOp("Sub", {"x", "y"}, {"z"}, "sub"));
         m.output(onnx_test::valueInfo("z", {2, 3}));
       }},
      {"OutputsOfTwoOperators",
       [](TestModel &m) {
         m.input("a", {4});
         m.input("b", {4});
         m.input("c", {4});
         // The operands are used in an order other than the declared one: a walk over the nodes
         // meets c, b and then a, while the model lists a, b, c. An input list gathered from first
         // uses would come out reversed.
         m.node(makeOp("Mul", {"c", "b"}, {"first"}, "mul"));
         m.node(makeOp("Add", {"a", "b"}, {"second"}, "add"));
         m.output(onnx_test::valueInfo("first", {4}));
         m.output(onnx_test::valueInfo("second", {4}));
       }},
      {"AnLSTMWithItsWeightsAsInputs",
       [](TestModel &m) {
         m.input("X", {2, 3, 4});
         // The shapes follow the ONNX LSTM: with one direction, hidden size 5 and input size 4, W
         // is 1 x (4 * 5) x 4 and R is 1 x (4 * 5) x 5. X has 2 steps and a batch of 3, which
         // gives Y the shape 2 x 1 x 3 x 5.
         m.input("W", {1, 20, 4});
         m.input("R", {1, 20, 5});
         m.node(makeOp("LSTM", {"X", "W", "R"}, {"Y", "Y_h"}, "lstm",
                       {intAttr("hidden_size", 5)}));
         m.output(onnx_test::valueInfo("Y", {2, 1, 3, 5}));
         m.output(onnx_test::valueInfo("Y_h", {1, 3, 5}));
       }},
  };
  for (const Case &c : cases) {
    for (bool custom : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (custom ? " custom" : " standard"));
      TestModel m;
      c.build(m);
      Error err = m.load();
      ASSERT_FALSE(bool(err)) << errorText(std::move(err));
      auto bytes = custom ? writeCustom(*m.F) : writeStandard(*m.F);
      ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
      const onnx::ModelProto written = parseModel(*bytes);
      // The expected order comes from the model the test built, not from the loaded function, so a
      // change of order in either the loader or the writer is caught.
      EXPECT_EQ(namesOf(written.graph().input()), namesOf(m.graph().input()));
      EXPECT_EQ(namesOf(written.graph().output()),
                namesOf(m.graph().output()));
    }
  }
}

TEST(ONNXWriterFunction, SaveOfAPlaceholder) {
  struct Case {
    bool custom;
    // Standard mode leaves the input's doc string empty and notes only the save's name on the
    // output. Custom mode also records the placeholder's properties, with the save's name added at
    // the end. The name is "copy_save" although the save was created as "copy".
    const char *inputDoc;
    const char *outputDoc;
  } cases[] = {
      {false, "", "$saveName:copy_save"},
      {true, "$offline:0$trainable:0$layout:*$elemKind:float",
       "$offline:0$trainable:0$layout:*$elemKind:float$saveName:copy_save"},
  };
  for (const Case &c : cases) {
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *q = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "q", false);
    Placeholder *p = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "p", false);
    // The save reads a placeholder directly, so there is no operator between input q and output p
    // whose result could simply be given the output's name.
    F->createSave("copy", q, p);
    auto bytes = c.custom ? writeCustom(*F) : writeStandard(*F);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    const auto &graph = model.graph();
    ASSERT_EQ(graph.input_size(), 1);
    EXPECT_EQ(graph.input(0).name(), "q");
    EXPECT_EQ(graph.input(0).doc_string(), c.inputDoc);
    EXPECT_EQ(graph.input(0).type().tensor_type().elem_type(),
              onnx::TensorProto_DataType_FLOAT);
    ASSERT_EQ(graph.output_size(), 1);
    EXPECT_EQ(graph.output(0).name(), "p");
    EXPECT_EQ(graph.output(0).doc_string(), c.outputDoc);
    // Some node writes the output in both modes: in standard mode a copy,
    // since no operator produces it.
    ASSERT_EQ(graph.node_size(), 1);
    EXPECT_EQ(graph.node(0).op_type(), "Identity");
    EXPECT_EQ(graph.node(0).input(0), "q");
    EXPECT_EQ(graph.node(0).output(0), "p");
    auto loaded = loadFromString(*bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  }
}

TEST(ONNXWriterFunction, DocStringsOfTypes) {
  struct Case {
    const char *why;
    Type type;
    // Strides appear only when they differ from the dense ones. For a 2 x 3 tensor those are 3,1;
    // the padded case uses 4,1, so each row takes four elements and the last is padding. Scale and
    // offset are likewise added only for the quantized kind.
    const char *doc;
  } cases[] = {
      {"dense float", Type(ElemKind::FloatTy, {2, 3}),
       "$offline:0$trainable:0$layout:*$elemKind:float"},
      {"padded rows: strides first",
       *Type::withStrides(Type(ElemKind::FloatTy, {2, 3}), {4, 1}),
       "$strides:4,1$offline:0$trainable:0$layout:*$elemKind:float"},
      {"quantized",
       Type(ElemKind::Int8QTy, {4}, 0.5f, -3),
       "$offline:0$trainable:0$layout:*$elemKind:i8$qScale:"
       "0.5$qOffset:-3"},
      {"index32 is no i32", Type(ElemKind::Int32ITy, {4}),
       "$offline:0$trainable:0$layout:*$elemKind:index32"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in = M.createPlaceholder(M.uniqueType(c.type), "in", false);
    F->createSave("save", in);
    auto bytes = writeCustom(*F);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    EXPECT_EQ(model.graph().input(0).doc_string(), c.doc);
    auto loaded = loadFromString(*bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    EXPECT_EQ(structuralDifference(*F, *loaded->F), "");
  }
}

TEST(ONNXWriterFunction, QuantizedGraphValuesKeepTheirTypesInStandardMode) {
  struct Case {
    Type in;
    Type out;
    // In standard mode the doc string has the short form kind:scale:offset. It carries what the
    // ONNX data type alone cannot: INT8 says nothing of a scale of 0.5 or an offset of -3.
    const char *inDoc;
  } cases[] = {
      {Type(ElemKind::Int8QTy, {2, 3}, 0.5f, -3),
       Type(ElemKind::Int8QTy, {2, 3}, 0.25f, 7),
       "i8:0.5:-3"},
      {Type(ElemKind::UInt8QTy, {2, 3}, 0.25f, 130),
       Type(ElemKind::UInt8QTy, {2, 3}, 0.125f, 100),
       "ui8:0.25:130"},
      {Type(ElemKind::Int16QTy, {2, 3}, 0.125f, -300),
       Type(ElemKind::Int16QTy, {2, 3}, 0.5f, 20),
       "i16:0.125:-300"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in.toString());
    Module M;
    Function *F = M.createFunction("f");
    Placeholder *in = M.createPlaceholder(M.uniqueType(c.in), "in", false);
    // The input's parameters decide the real values; the output's are
    // those of its producer; a copy keeps the input's.
    Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "x", false);
    F->createSave("real", F->createDequantize("deq", in, ElemKind::FloatTy));
    F->createSave("quantized", F->createQuantize("q", x, M.uniqueType(c.out)));
    F->createSave("copy", in);
    auto bytes = writeStandard(*F);
    ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
    const onnx::ModelProto model = parseModel(*bytes);
    // The two inputs are "in" and the float "x". The three saves create placeholders too, but
    // those are outputs.
    ASSERT_EQ(model.graph().input_size(), 2);
    EXPECT_EQ(model.graph().input(0).doc_string(), c.inDoc);
    auto loaded = loadFromString(*bytes);
    ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
    // Every placeholder reads back with its kind, scale and offset.
    for (const Placeholder *PH : M.getPlaceholders()) {
      SCOPED_TRACE(PH->getName().str());
      const Placeholder *back =
          loaded->M->getPlaceholderByNameSlow(PH->getName());
      ASSERT_TRUE(back);
      EXPECT_EQ(back->getType(0)->toString(), PH->getType(0)->toString());
    }

    PlaceholderBindings a, b;
    // The outputs can only be compared if both sides get equal inputs, so the two calls use the
    // same number. "in" is overwritten with chosen codes below, while x keeps what it gets here.
    bindInputs(M, *F, a, 3);
    bindInputs(*loaded->M, *loaded->F, b, 3);
    // Codes across the kind's range, the same in both.
    const size_t width = c.in.getElementSize();
    Tensor *ta = a.get(in);
    Tensor *tb = b.get(loaded->M->getPlaceholderByNameSlow("in"));
    ASSERT_TRUE(ta && tb);
    for (size_t i = 0, e = ta->size(); i < e; ++i) {
      // Six elements give the codes -90, -53, -16, 21, 58 and 95. They fit the signed kinds as
      // they are; in an unsigned byte the negative ones wrap, so -90 is stored as 166.
      const int64_t code = int64_t(i) * 37 - 90;
      // Copies the first width bytes of the 64-bit code, which on a little-endian host are its low
      // bytes: one for the 8-bit kinds, two for the 16-bit kind. Writing raw bytes lets one loop
      // serve the three element types.
      std::memcpy(ta->getUnsafePtr() + i * width, &code, width);
      std::memcpy(tb->getUnsafePtr() + i * width, &code, width);
    }
    Error errA = runOnInterpreter(*F, a);
    ASSERT_FALSE(bool(errA)) << errorText(std::move(errA));
    Error errB = runOnInterpreter(*loaded->F, b);
    ASSERT_FALSE(bool(errB)) << errorText(std::move(errB));
    EXPECT_EQ(outputDifference(*F, a, *loaded->F, b), "");
  }
}

TEST(ONNXWriterFunction, InitializersOfConstants) {
  struct Case {
    const char *why;
    Type type;
    bool custom;
    bool includeData;
    // Number of elements times element size: 4 for one float, 0 for 3 * 0 floats, and 2 for two
    // 8-bit codes. The case without data expects 0 because the payload is left out, although four
    // floats would take 16.
    size_t rawBytes;
    const char *doc;
  } cases[] = {
      {"a scalar holds one element", Type(ElemKind::FloatTy, {}), true, true, 4,
       "$elemKind:float$layout:*"},
      {"a zero dimension holds none", Type(ElemKind::FloatTy, {3, 0}), true,
       true, 0, "$elemKind:float$layout:*"},
      {"without data", Type(ElemKind::FloatTy, {2, 2}), true, false, 0,
       "$elemKind:float$layout:*"},
      {"quantized in standard mode", Type(ElemKind::Int8QTy, {2}, 0.5f, 3),
       false, true, 2, "i8:0.5:3"},
      {"quantized in custom mode", Type(ElemKind::Int8QTy, {2}, 0.5f, 3), true,
       true, 2,
       "$elemKind:i8$qScale:0.5$qOffset:3"
       "$layout:*"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *F = M.createFunction("f");
    Constant *C = M.createConstant(M.uniqueType(c.type), "c");
    C->getPayloadMutable().zero();
    // A reshape to the constant's own dimensions gives it a user without changing its shape, and
    // the same call does for the scalar, the empty and the quantized types of the table.
    F->createSave("save", F->createReshape("use", C, c.type.dims()));
    std::string out;
    Error err = Error::empty();
    ONNXModelWriter("", *F, 7, 13, &err, false, false, c.custom, c.includeData,
                    {}, ConstantFoldingRecordMap(), {}, &out);
    ASSERT_FALSE(bool(err)) << errorText(std::move(err));
    const onnx::ModelProto model = parseModel(out);
    // The check is limited to a model of standard operators with its data in place: custom
    // operators are not part of the ONNX standard, and an initializer without data is incomplete.
    // In this table that leaves the quantized case in standard mode.
    if (!c.custom && c.includeData) {
      EXPECT_EQ(checkModelFully(model), "");
    }
    const onnx::TensorProto *init = nullptr;
    // Looked up by name rather than taken as the first: a standard Reshape gets its target shape
    // as a second input, so the graph may hold other initializers beside "c".
    for (const auto &t : model.graph().initializer()) {
      if (t.name() == "c") {
        init = &t;
      }
    }
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->raw_data().size(), c.rawBytes);
    // Tells apart two cases that both have a size of 0. The tensor with a zero dimension has its
    // data field set but empty, while the one written without data has no such field at all.
    EXPECT_EQ(init->has_raw_data(), c.includeData);
    EXPECT_EQ(init->doc_string(), c.doc);
    EXPECT_EQ(init->dims_size(), int(c.type.dims().size()));
  }
}

TEST(ONNXWriterFunction, ElementKindsToDataTypes) {
  // The mapping is not one to one: four kinds become UINT8, and the quantized and index forms of
  // 32 and 64 bits share INT32 and INT64. A data type alone therefore cannot give the kind back,
  // which is why the doc strings name it.
  struct Case {
    ElemKind kind;
    int32_t dataType;
  } cases[] = {
      {ElemKind::FloatTy, onnx::TensorProto_DataType_FLOAT},
      {ElemKind::Float16Ty, onnx::TensorProto_DataType_FLOAT16},
      {ElemKind::BFloat16Ty, onnx::TensorProto_DataType_BFLOAT16},
      {ElemKind::Float64Ty, onnx::TensorProto_DataType_DOUBLE},
      {ElemKind::Int8QTy, onnx::TensorProto_DataType_INT8},
      {ElemKind::UInt8QTy, onnx::TensorProto_DataType_UINT8},
      {ElemKind::UInt8ITy, onnx::TensorProto_DataType_UINT8},
      {ElemKind::UInt8FusedQTy, onnx::TensorProto_DataType_UINT8},
      {ElemKind::UInt4FusedQTy, onnx::TensorProto_DataType_UINT8},
      {ElemKind::Int16QTy, onnx::TensorProto_DataType_INT16},
      {ElemKind::Int32QTy, onnx::TensorProto_DataType_INT32},
      {ElemKind::Int32ITy, onnx::TensorProto_DataType_INT32},
      {ElemKind::Int64ITy, onnx::TensorProto_DataType_INT64},
      {ElemKind::Int64QTy, onnx::TensorProto_DataType_INT64},
      {ElemKind::BoolTy, onnx::TensorProto_DataType_BOOL},
  };
  for (const Case &c : cases) {
    // Quantized kinds need a scale and an offset to make a type; 1.0 and 0 are just filler, since
    // the table expects a result that depends on the kind alone.
    Type ty = isQuantizedElemKind(c.kind) ? Type(c.kind, {2}, 1.0f, 0)
                                          : Type(c.kind, {2});
    EXPECT_EQ(ONNXModelWriter::convertType(ty), c.dataType)
        << Type::getElementName(c.kind).str();
  }
}

//===----------------------------------------------------------------------===//
// The custom-operator node record
//===----------------------------------------------------------------------===//

TEST(ONNXWriterCustomOperators, NodeRecord) {
  Module M;
  Function *F = M.createFunction("f");
  // Dense strides for 1 x 4 x 4 x 1 would be 16, 4, 1, 1. Here each pixel takes two elements, so a
  // row is 4 * 2 = 8 and an image 4 * 8 = 32. The padding makes the record carry a strides
  // attribute for this input.
  Placeholder *x = M.createPlaceholder(
      M.uniqueType(*Type::withStrides(Type(ElemKind::FloatTy, {1, 4, 4, 1}),
                                      {32, 8, 2, 1})),
      "x", false);
  // Kernel 2, stride 2 and no padding turn 4 x 4 into (4 - 2) / 2 + 1 = 2 on each side. The node
  // has two results, the maxima and their int64 positions, which the test needs to see how a
  // second output is named.
  auto *pool = F->createMaxPool("pool", x, 2, 2, 0, ElemKind::Int64ITy, NHWC);
  // A name that is not legal, as a pass may give one.
  pool->setName("3x3.pool");
  auto *q = F->createQuantize("quant", pool->getResult(),
                              M.uniqueType(ElemKind::Int8QTy, {1, 2, 2, 1},
                                           0.5f, -3));
  F->createSave("s0", q);
  F->createSave("s1", pool->getArgmax());
  auto bytes = writeCustom(*F);
  ASSERT_TRUE(bool(bytes)) << errorText(bytes.takeError());
  const onnx::ModelProto model = parseModel(*bytes);

  const onnx::NodeProto *p = nodeOfType(model, "Tarq_MaxPool");
  ASSERT_NE(p, nullptr);
  // The node's own name is made legal: "A" goes before the leading digit and the dot becomes an
  // underscore. The names of its outputs keep the original spelling, with ":1" added for the
  // second result.
  EXPECT_EQ(p->name(), "A3x3_pool");
  ASSERT_EQ(p->output_size(), 2);
  EXPECT_EQ(p->output(0), "3x3.pool");
  EXPECT_EQ(p->output(1), "3x3.pool:1");
  // The order is fixed: the types of the inputs, then of the outputs, then the operator's own
  // parameters. Only the padded input has a strides entry, and with no quantized value here there
  // is no scale or offset.
  EXPECT_EQ(attrNames(*p),
            (std::vector<std::string>{"i0_elemKind", "i0_shape", "i0_strides",
                                      "o0_elemKind", "o0_shape", "o1_elemKind",
                                      "o1_shape", "Kernels", "Strides", "Pads",
                                      "Layout"}));
  EXPECT_EQ(ints(attr(*p, "i0_strides")),
            (std::vector<int64_t>{32, 8, 2, 1}));

  const onnx::NodeProto *qp = nodeOfType(model, "Tarq_Quantize");
  ASSERT_NE(qp, nullptr);
  // The edge is found by comparing tensor names, so the consumer must use the same unchanged
  // spelling as the pool's output, not the legal name of the node.
  EXPECT_EQ(qp->input(0), "3x3.pool");
  EXPECT_EQ(attr(*qp, "o0_elemKind")->s(), "i8");
  EXPECT_EQ(ints(attr(*qp, "o0_shape")), (std::vector<int64_t>{1, 2, 2, 1}));
  EXPECT_EQ(attr(*qp, "o0_qScale")->f(), 0.5f);
  EXPECT_EQ(attr(*qp, "o0_qOffset")->i(), -3);

  auto loaded = loadFromString(*bytes);
  ASSERT_TRUE(bool(loaded)) << errorText(loaded.takeError());
  // The loader takes the name from the record, so the node comes back under its legal name, not
  // the one it had in F.
  EXPECT_NE(loaded->F->getNodeByName("A3x3_pool"), nullptr);
}

TEST(ONNXWriterCustomOperators, BackendOptionsOfNodes) {
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  Node *relu = F->createRelu("relu", x);
  F->createSave("save", relu);
  BackendSpecificNodeInfo info;
  info[F][relu]["fuse"] = {"a", "b"};
  // An option with no strings still makes an entry in the map. It must survive as a key, which is
  // a different thing from the option not being set.
  info[F][relu]["empty"] = {};
  std::string out;
  Error err = Error::empty();
  ONNXModelWriter("", *F, 7, 13, &err, false, false, true, true, {},
                  ConstantFoldingRecordMap(), info, &out);
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));
  const onnx::ModelProto model = parseModel(out);
  const onnx::NodeProto *r = nodeOfType(model, "Tarq_Relu");
  ASSERT_NE(r, nullptr);
  const onnx::AttributeProto *fuse = attr(*r, "NodeOpt_fuse");
  ASSERT_NE(fuse, nullptr);
  EXPECT_EQ(fuse->strings_size(), 2);
  EXPECT_EQ(fuse->strings(1), "b");
  ASSERT_NE(attr(*r, "NodeOpt_empty"), nullptr);

  // Read back, a key without strings is kept too.
  Module M2;
  Function *F2 = M2.createFunction("f");
  BackendSpecificNodeInfo read;
  Error rerr = Error::empty();
  // The model is read from the string passed last; the test makes no file "m.onnx". The loader
  // fills read with the options it finds on the nodes.
  ONNXModelLoader loader("m.onnx", {}, {}, *F2, &rerr, false, &read, true,
                         false, nullptr, &out);
  ASSERT_FALSE(bool(rerr)) << errorText(std::move(rerr));
  ASSERT_EQ(read.size(), 1u);
  // Goes from the one function to its node with options and then to that node's option map. The
  // assertion on the size above has to come first, since begin() of an empty map must not be
  // dereferenced.
  const auto &opts = read.begin()->second.begin()->second;
  EXPECT_EQ(opts.lookup("fuse"), (std::vector<std::string>{"a", "b"}));
  // The count is needed beside the lookup: lookup gives an empty list for a key that is absent
  // too, so it could not show by itself that the key was kept.
  EXPECT_TRUE(opts.count("empty"));
  EXPECT_TRUE(opts.lookup("empty").empty());
}

TEST(ONNXWriterCustomOperators, ExternalCallIsRefused) {
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  // Custom mode does not accept just any node: this kind makes the export fail, and the message
  // names the node, "call", rather than its kind.
  Node *call = F->createExternalFunctionCall(
      "call", x->getType(0), {x}, "fn", "impl", "kind");
  F->createSave("save", call);
  auto bytes = writeCustom(*F);
  ASSERT_FALSE(bool(bytes));
  EXPECT_EQ(messageOf(bytes.takeError()), "Unhandled Node for export: call");
}

//===----------------------------------------------------------------------===//
// Partitioned networks
//===----------------------------------------------------------------------===//

/// A network of two partitions, p0 feeding p1 through placeholder "mid".
struct TwoPartitions {
  // Declared before the DAGs because their root keeps a plain pointer to it; the module is thus
  // destroyed after them.
  Module M;
  runtime::DAGListTy dags;
  TwoPartitions() {
    Placeholder *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
    Placeholder *mid =
        M.createPlaceholder(ElemKind::FloatTy, {4}, "mid", false);
    Placeholder *out =
        M.createPlaceholder(ElemKind::FloatTy, {4}, "out", false);
    Function *p0 = M.createFunction("p0");
    // Saving into "mid" explicitly, instead of letting the save make a placeholder, is what joins
    // the partitions: p1 reads the same placeholder that p0 writes.
    p0->createSave("s0", p0->createRelu("relu", in), mid);
    Function *p1 = M.createFunction("p1");
    p1->createSave("s1", p1->createTanh("tanh", mid), out);

    runtime::DAG dag;
    dag.root = std::make_unique<runtime::DAGNode>();
    dag.root->name = "net";
    dag.root->module = &M;
    auto n0 = std::make_unique<runtime::DAGNode>();
    n0->name = "p0";
    n0->backendName = "Interpreter";
    // The first node gets a value in each field the metadata covers, while the second leaves size,
    // hints, options and replication count alone. The expected metadata can then show defaults
    // beside chosen values.
    n0->logicalDevices = {0, 1};
    n0->size = 1024;
    n0->backendHints.executionUnits = 2;
    // Given with "b" before "a" on purpose of order: the metadata and the configuration read back
    // list them by key, "a" first.
    n0->backendSpecificOpts = {{"b", "2"}, {"a", "1"}};
    n0->replicationCount = 3;
    auto n1 = std::make_unique<runtime::DAGNode>();
    n1->name = "p1";
    n1->backendName = "Interpreter";
    n1->logicalDevices = {1};
    // The DAG is a chain, root to p0 to p1, with each link set in both directions. The links are
    // raw pointers, so they are made while n0 and n1 still own their nodes, before both are moved
    // into the list.
    dag.root->children.push_back(n0.get());
    n0->parents.push_back(dag.root.get());
    n0->children.push_back(n1.get());
    n1->parents.push_back(n0.get());
    dag.nodes.push_back(std::move(n0));
    dag.nodes.push_back(std::move(n1));
    dags.push_back(std::move(dag));
  }
};

TEST(ONNXWriterPartitions, MetadataAndPartitionsReadBack) {
  TwoPartitions net;
  llvm::StringMap<std::string> extra;
  OriginNameToTQPMap offsets = {{"a", {0.5f, 3}}};
  // Fills extra before the writer runs. The writer puts these entries ahead of its own, so the
  // mapping is the first property expected below. For the name "a" with scale 0.5 and offset 3 the
  // text is "a@3@@": the offset is written, the scale is not.
  ASSERT_FALSE(ERR_TO_BOOL(
      ONNXModelWriter::insertLoaderNameUniqueOffsetMetadata(extra, offsets)));
  std::string out;
  Error err = Error::empty();
  ONNXModelWriter("", net.dags, 7, 9, &err, /* text */ false, false, true,
                  extra, ConstantFoldingRecordMap(), {}, nullptr, nullptr,
                  &out);
  ASSERT_FALSE(bool(err)) << errorText(std::move(err));
  const onnx::ModelProto model = parseModel(out);
  EXPECT_EQ(model.producer_name(), "TarqONNXModelWriter");
  std::vector<std::pair<std::string, std::string>> props;
  for (const auto &p : model.metadata_props()) {
    props.emplace_back(p.key(), p.value());
  }
  // Children come before their parents: p1 is partition 0.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"originNameToUniqueOffsetMapping", "a@3@@"},
      {"numPartitions", "2"},
      {"partition_0_name", "p1"},
      {"partition_0_numLogicalDevices", "1"},
      {"partition_0_logicalDevice_0", "1"},
      {"partition_0_backendName", "Interpreter"},
      {"partition_0_size", "0"},
      {"partition_0_BackendHint_executionUnits", "0"},
      {"partition_0_numBackendSpecificOpts", "0"},
      {"partition_0_replicationCount", "1"},
      {"partition_1_name", "p0"},
      {"partition_1_numLogicalDevices", "2"},
      {"partition_1_logicalDevice_0", "0"},
      {"partition_1_logicalDevice_1", "1"},
      {"partition_1_backendName", "Interpreter"},
      {"partition_1_size", "1024"},
      {"partition_1_BackendHint_executionUnits", "2"},
      {"partition_1_numBackendSpecificOpts", "2"},
      {"partition_1_backendSpecificOpts_key_0", "a"},
      {"partition_1_backendSpecificOpts_val_0", "1"},
      {"partition_1_backendSpecificOpts_key_1", "b"},
      {"partition_1_backendSpecificOpts_val_1", "2"},
      {"partition_1_replicationCount", "3"},
  };
  EXPECT_EQ(props, expected);

  // The placeholder between the partitions is no graph input or output.
  for (const auto &v : model.graph().input()) {
    EXPECT_NE(v.name(), "mid");
  }
  for (const auto &v : model.graph().output()) {
    EXPECT_NE(v.name(), "mid");
  }
  bool intermediate = false;
  for (const auto &n : model.graph().node()) {
    // Both partitions are written into one flat graph, so this attribute is the only thing checked
    // here that says which partition a node belongs to.
    ASSERT_NE(attr(n, "partitionName"), nullptr) << n.name();
    // The marker stands for the value that p0 hands to p1. As "mid" is not listed among the
    // graph's outputs, it has to be found on a node, and that node must belong to p0.
    if (attr(n, "isIntermediateOutputForDAG")) {
      intermediate = true;
      EXPECT_EQ(attr(n, "partitionName")->s(), "p0");
    }
  }
  EXPECT_TRUE(intermediate);

  // Read back: the partitions with their devices, options and counts.
  Module M2;
  runtime::PrePartitionedConfig PPC;
  Error rerr = Error::empty();
  ONNXModelLoader loader("net.onnx", {}, {}, M2, "net", &PPC, &rerr, false,
                         nullptr, false, true, nullptr, &out);
  ASSERT_FALSE(bool(rerr)) << errorText(std::move(rerr));
  ASSERT_EQ(PPC.funcs.size(), 2u);
  // The lists of the configuration share one index, which follows the partition numbers of the
  // metadata. Index 1 therefore means p0 in the checks below, although p0 runs first.
  EXPECT_EQ(PPC.funcs[0]->getName(), "p1");
  EXPECT_EQ(PPC.funcs[1]->getName(), "p0");
  EXPECT_EQ(PPC.logicalIDs[1], (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(PPC.backendSpecificOpts[1],
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(PPC.replicationCounts[1], 3u);
  EXPECT_EQ(PPC.backendHints[1].executionUnits, 2u);
  EXPECT_EQ(structuralDifference(*net.M.getFunction("p0"), *PPC.funcs[1]),
            "");
  EXPECT_EQ(structuralDifference(*net.M.getFunction("p1"), *PPC.funcs[0]),
            "");
}

TEST(ONNXWriterPartitions, LoaderOffsetMetadata) {
  struct Case {
    const char *why;
    // Holds the metadata as it is before the call; the call then adds to this same map.
    llvm::StringMap<std::string> before;
    bool fails;
    const char *value;
  } cases[] = {
      {"an empty map gives an empty text", {}, false, ""},
      {"an existing mapping stays",
       {{"originNameToUniqueOffsetMapping", "old"}},
       false,
       "old"},
      {"the map of another loader is refused",
       {{"OriginNameToTQPMap", "x"}},
       true,
       ""},
  };
  // The cases are taken by non-const reference because the function under test changes the map it
  // is given.
  for (Case &c : cases) {
    SCOPED_TRACE(c.why);
    Error err = ONNXModelWriter::insertLoaderNameUniqueOffsetMetadata(
        c.before, OriginNameToTQPMap());
    if (c.fails) {
      EXPECT_EQ(messageOf(std::move(err)), "Already had OriginNameToTQPMap");
      // A refused call has no value to compare, and its error has already been moved out, so the
      // checks for success are skipped.
      continue;
    }
    ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
    EXPECT_EQ(c.before.lookup("originNameToUniqueOffsetMapping"), c.value);
  }
}

} // namespace
