/*
 * Draws functions and modules as DOT files and checks the text, the quoting of names, the limits
 * on file names, the error messages and the conversion to pictures by the dot program. The fixture
 * gives each test a fresh module, a function "main" and a temporary directory; a test builds
 * nodes, draws with stdout captured, and then compares the file, the announcement or the logged
 * messages. To watch the conversion itself, a test puts a scripted dot on PATH for the life of a
 * ScopedEnv and reads back the arguments the script recorded. Checks that need the real dot are
 * skipped when it is not installed.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Support.h"

#include "LogCapture.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"

#include "gtest/gtest.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// The fill colour every node of kind \p kindName gets.
std::string colourOf(const char *kindName) {
  // The hash is narrowed to 32 bits before a colour is picked, so the expected colour matches only
  // if the drawing narrows it the same way.
  return getDotFileNodeColor(
      uint32_t(size_t(llvm::hash_value(llvm::StringRef(kindName)))));
}

/// Sets an environment variable for the life of the object.
class ScopedEnv {
  std::string name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to the empty string, since old_ is empty
  // in both cases.
  bool hadOld_;

public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *old = getenv(name);
    hadOld_ = old != nullptr;
    // The value is copied before setenv runs, because the pointer from getenv may not survive a
    // change of the variable.
    old_ = old ? old : "";
    setenv(name, value.c_str(), 1);
  }
  // The environment belongs to the whole process, so objects that set the same variable have to
  // end in the reverse order of their creation, as nested scopes do.
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
};

/// What a run of dot said about a file.
struct DotRun {
  // Zero means success; a negative value means that dot could not be run or crashed.
  int status;
  std::string diagnostics;
  // Empty when dot left no output file.
  std::string svg;
};

class GraphDrawingTest : public ::testing::Test {
protected:
  Module M;
  Function *F = M.createFunction("main");
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2});
  llvm::SmallString<128> dir;

  void SetUp() override {
    // The file system calls return an error code that converts to true on failure, so ASSERT_FALSE
    // here demands success.
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-draw", dir));
  }
  // Removes the directory with everything in it; a test that makes files elsewhere has to remove
  // them itself.
  void TearDown() override { llvm::sys::fs::remove_directories(dir); }

  std::string pathOf(llvm::StringRef name) const {
    llvm::SmallString<128> path(dir);
    llvm::sys::path::append(path, name);
    return std::string(path);
  }

  static bool exists(const std::string &path) {
    return llvm::sys::fs::exists(path);
  }

  // A file that cannot be read fails the test but yields an empty string, so the caller can carry
  // on with its other checks.
  static std::string readFile(const std::string &path) {
    auto buf = llvm::MemoryBuffer::getFile(path);
    EXPECT_TRUE(bool(buf)) << path;
    return buf ? (*buf)->getBuffer().str() : std::string();
  }

  // The ASSERT macros return from the enclosing function, so this helper has to be void; a failure
  // leaves the helper but not the test that called it.
  static void writeFile(const std::string &path, llvm::StringRef text) {
    std::error_code EC;
    llvm::raw_fd_ostream os(path, EC);
    ASSERT_FALSE(EC) << path;
    os << text;
  }

  /// Draws F into \p path; returns what the drawing printed on stdout.
  std::string drawFunction(const std::string &path) {
    // gtest allows one stdout capture at a time, so a caller must not have one open when it calls
    // this.
    testing::internal::CaptureStdout();
    F->dumpDAG(llvm::StringRef(path));
    return testing::internal::GetCapturedStdout();
  }

  /// Runs the installed dot on \p path, asking for SVG.
  DotRun runDot(const std::string &path) {
    auto dot = llvm::sys::findProgramByName("dot");
    EXPECT_TRUE(bool(dot));
    // The picture gets a name of its own so that the DOT text under test is not overwritten.
    std::string svg = path + ".out.svg";
    std::string diagnostics = path + ".stderr";
    llvm::StringRef args[] = {"dot", "-Tsvg", path, "-o", svg};
    // An empty redirect stands for the null device, so stdin and stdout are discarded and only
    // stderr is kept, in a file.
    llvm::Optional<llvm::StringRef> redirects[] = {
        llvm::StringRef(""), llvm::StringRef(""), llvm::StringRef(diagnostics)};
    int status = llvm::sys::ExecuteAndWait(*dot, args, llvm::None, redirects);
    return {status, readFile(diagnostics),
            exists(svg) ? readFile(svg) : std::string()};
  }

  /// Makes a directory holding a program named dot that writes its
  /// arguments, NUL-terminated, to "dot-args" beside it and ends with
  /// \p status. Returns the directory.
  std::string makeFakeDot(int status) {
    std::string bin = pathOf("bin");
    EXPECT_FALSE(llvm::sys::fs::create_directory(bin));
    // The script appends with >>, so its record covers several runs. An argument can hold a
    // newline but never a NUL, which makes NUL a separator that works for every file name. The
    // path of bin stands between single quotes in the script and so must not contain one.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' "
                         "\"$a\"; done >> '" +
                         bin + "/dot-args'\nexit " + std::to_string(status) +
                         "\n";
    writeFile(bin + "/dot", script);
    // The search for a program by name accepts only executable files, and writeFile does not make
    // the script one.
    llvm::sys::fs::setPermissions(bin + "/dot", llvm::sys::fs::all_all);
    return bin;
  }

  /// The arguments the fake dot in \p bin received, over all its runs.
  static std::vector<std::string> fakeDotArgs(const std::string &bin) {
    std::vector<std::string> args;
    // No record means that the script never ran, which is a valid answer and not a read error.
    if (!exists(bin + "/dot-args")) {
      return args;
    }
    llvm::SmallVector<llvm::StringRef, 8> parts;
    std::string text = readFile(bin + "/dot-args");
    // Dropping empty pieces removes the one after the final NUL: "a\0b\0" gives a and b. An empty
    // argument would be dropped as well.
    llvm::StringRef(text).split(parts, '\0', -1, false);
    for (llvm::StringRef p : parts) {
      args.push_back(p.str());
    }
    return args;
  }

  static bool haveDot() { return bool(llvm::sys::findProgramByName("dot")); }
};

// The exact text of a small function: nodes in depth-first order from the
// nodes sorted by name, storage reached through the edges, the overwritten
// input drawn both ways.
TEST_F(GraphDrawingTest, DrawingOfSmallFunctionIsExact) {
  Placeholder *in = M.createPlaceholder(ty, "input", false);
  Placeholder *out = M.createPlaceholder(ty, "output", false);
  // Reading in on both ports gives it "Users : 2" and two edges in the text below, while its
  // vertex is written once.
  auto *add = F->addNode(new AddNode("add", ty, in, in));
  F->addNode(new SaveNode("save", add, out));

  std::string path = pathOf("small.dot");
  drawFunction(path);
  // The save has no result row at the bottom: its Output is a port in the top row, and the edge
  // for it starts at the placeholder and points both ways. The text ends at the closing brace
  // without a newline.
  const std::string expected =
      "digraph DAG {\n\trankdir=TB;\n"
      "add[\n"
      "\tlabel = \"{{<LHS>LHS|<RHS>RHS}|{Add\\lName : add\\lLHS : "
      "float\\<2\\>\\lRHS : float\\<2\\>\\lUsers : 1\\lResult : "
      "float\\<2\\>\\l}|{<Result>Result}}\"\n"
      "\tshape = \"record\"\n"
      "\tstyle=\"filled,rounded\"\n"
      "\tfillcolor=GhostWhite\n"
      "penwidth = 2];\n\n"
      "input[\n"
      "\tlabel = \"{{Placeholder\\lName : input\\lLayout : *\\lOutput : "
      "float\\<2\\>\\lTrainable : 0\\lStatic : 0\\lUsers : "
      "2\\l}|{<Output>Output}}\"\n"
      "\tshape = \"record\"\n"
      "\tstyle=\"filled,rounded\"\n"
      "\tfillcolor=MistyRose1\n"
      "penwidth = 2];\n\n"
      "save[\n"
      "\tlabel = \"{{<Input>Input|<Output>Output}|{Save\\lName : save\\lInput "
      ": float\\<2\\>\\lOutput : float\\<2\\>\\lUsers : 0\\l}}\"\n"
      "\tshape = \"record\"\n"
      "\tstyle=\"filled,rounded\"\n"
      "\tfillcolor=PowderBlue\n"
      "penwidth = 2];\n\n"
      "output[\n"
      "\tlabel = \"{{Placeholder\\lName : output\\lLayout : *\\lOutput : "
      "float\\<2\\>\\lTrainable : 0\\lStatic : 0\\lUsers : "
      "1\\l}|{<Output>Output}}\"\n"
      "\tshape = \"record\"\n"
      "\tstyle=\"filled,rounded\"\n"
      "\tfillcolor=MistyRose1\n"
      "penwidth = 2];\n\n"
      "input:Output -> add:LHS;\n"
      "input:Output -> add:RHS;\n"
      "add:Result -> save:Input;\n"
      "output:Output -> save:Output [dir=\"both\"];\n"
      "}";
  EXPECT_EQ(readFile(path), expected);
}

// Names that are not plain identifiers, and the keywords of DOT, are quoted
// with the label escapes; braces and bars of a description are escaped so
// they cannot change the record's fields.
TEST_F(GraphDrawingTest, UnusualNamesAreQuotedAndEscaped) {
  Placeholder *out = M.createPlaceholder(ty, "out", false);
  auto *splat = F->addNode(new SplatNode("splat", ty, 0.0f));
  // The expected pieces spell this name in two ways: as a vertex name its braces and bar stay
  // plain, while inside the label they are escaped. The newline becomes \l in both.
  splat->setName("say \"hi\"\n{x|y}\\");
  F->addNode(new SaveNode("save", splat, out))->setName("node");
  std::string path = pathOf("quoted.dot");
  drawFunction(path);
  std::string text = readFile(path);
  const char *expected[] = {
      "\"say \\\"hi\\\"\\l{x|y}\\\\\"[\n"
      "\tlabel = \"{{Splat\\lName : say \\\"hi\\\"\\l\\{x\\|y\\}\\\\\\l",
      "\"node\"[\n\tlabel = \"{{<Input>Input|<Output>Output}|{Save\\lName : "
      "node\\l",
      "\n\"say \\\"hi\\\"\\l{x|y}\\\\\":Result -> \"node\":Input;\n",
      "\nout:Output -> \"node\":Output [dir=\"both\"];\n",
  };
  for (const char *piece : expected) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
}

TEST_F(GraphDrawingTest, EmptyFunctionGivesHeaderOnly) {
  std::string path = pathOf("empty.dot");
  drawFunction(path);
  EXPECT_EQ(readFile(path), "digraph DAG {\n\trankdir=TB;\n}");
}

TEST_F(GraphDrawingTest, ConstantsAreDrawnInTheirOwnColours) {
  Constant *C = M.createConstant(ty, "weights");
  auto *splat = F->addNode(new SplatNode("splat", ty, 1.0f));
  // The constant is not a node of F; it gets into the drawing only because this add reads it.
  F->addNode(new AddNode("sum", ty, C, splat));
  std::string path = pathOf("const.dot");
  drawFunction(path);
  std::string text = readFile(path);
  EXPECT_NE(text.find("weights[\n\tlabel = \"{{" +
                      escapeDottyString(C->getDebugDesc()) +
                      "}|{<Output>Output}}\"\n\tshape = \"record\"\n"
                      "\tstyle=\"filled,rounded\"\n"
                      "\tfillcolor=Snow3 color=DeepSkyBlue4\npenwidth = 2];\n"),
            std::string::npos)
      << text;
  // A node without inputs has no input row.
  EXPECT_NE(text.find("splat[\n\tlabel = \"{{Splat\\l"), std::string::npos)
      << text;
  // A splat's colour is derived from its kind name, unlike the fixed pair of colours of a
  // constant.
  EXPECT_NE(text.find("\tfillcolor=" + colourOf("Splat") + "\n"),
            std::string::npos);
  // Equal first and last positions mean a single occurrence, so no other vertex took the colour of
  // constants.
  EXPECT_EQ(text.find("color=DeepSkyBlue4"), text.rfind("color=DeepSkyBlue4"));
}

TEST_F(GraphDrawingTest, SharedProducerIsDrawnOnceWithAnEdgePerPort) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  // Three inputs of 2 elements joined along dimension 0 give the 6 elements of the result type.
  auto *cat = F->addNode(new ConcatNode(
      "cat", M.uniqueType(ElemKind::FloatTy, {6}), {in, in, in}, 0));
  auto *add = F->addNode(new AddNode("add", ty, in, in));
  (void)cat;
  (void)add;
  std::string path = pathOf("shared.dot");
  drawFunction(path);
  std::string text = readFile(path);
  llvm::SmallVector<llvm::StringRef, 16> lines;
  llvm::StringRef(text).split(lines, '\n');
  std::vector<std::string> vertices, edges;
  for (llvm::StringRef line : lines) {
    // A vertex opens with a line ending in "[", and an edge is a line containing an arrow; this is
    // enough to tell them apart here.
    if (line.endswith("[")) {
      vertices.push_back(line.drop_back().str());
    } else if (line.contains(" -> ")) {
      edges.push_back(line.str());
    }
  }
  // add comes before cat although it was created later, because the walk starts from the nodes
  // sorted by name; in follows the first node that reaches it.
  EXPECT_EQ(vertices, (std::vector<std::string>{"add", "in", "cat"}));
  // Sorted because the order of the edges is not what this test checks.
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::string>{
                       "in:Output -> add:LHS;", "in:Output -> add:RHS;",
                       "in:Output -> cat:Inputs0;", "in:Output -> cat:Inputs1;",
                       "in:Output -> cat:Inputs2;"}));
}

TEST_F(GraphDrawingTest, PredicateIsAnEdgeToTheWestSide) {
  Placeholder *pred = M.createPlaceholder(ty, "pred", false);
  Placeholder *out = M.createPlaceholder(ty, "out", false);
  auto *splat = F->addNode(new SplatNode("splat", ty, 2.0f));
  splat->setPredicate(pred);
  auto *save = F->addNode(new SaveNode("save", splat, out));
  save->setPredicate(pred);
  std::string path = pathOf("pred.dot");
  drawFunction(path);
  std::string text = readFile(path);
  // The w after the colon is DOT's compass point for the west side, not a port of the record.
  for (const char *edge :
       {"pred:Output -> splat:w;\n", "pred:Output -> save:w;\n",
        "out:Output -> save:Output [dir=\"both\"];\n"}) {
    EXPECT_NE(text.find(edge), std::string::npos) << edge << text;
  }
  // The predicate producer is drawn once although two nodes read it.
  EXPECT_EQ(text.find("\npred["), text.rfind("\npred["));
  // The checks on the text above run everywhere; only the check with the real program depends on
  // dot.
  if (!haveDot()) {
    GTEST_SKIP() << "dot is not installed";
  }
  DotRun run = runDot(path);
  EXPECT_EQ(run.status, 0) << run.diagnostics;
  // dot can warn about a port it does not know and still end with status 0, so stderr has to be
  // empty too.
  EXPECT_EQ(run.diagnostics, "");
}

// Any name, also one that is not an identifier, gives a drawing dot reads
// without complaint, with one vertex per node and no vertex merged or made
// up by an edge.
TEST_F(GraphDrawingTest, HostileNamesGiveValidDot) {
  if (!haveDot()) {
    GTEST_SKIP() << "dot is not installed";
  }
  const std::string names[] = {
      "quote\"inside",
      "\"",
      "{brace",
      "brace}",
      "{both}",
      "<port>",
      "a|b",
      "line1\nline2",
      "back\\slash",
      "\\",
      "trailing\\",
      "tab\there",
      std::string("\x01\x7f", 2),
      "caf\xc3\xa9",
      "\xff\xfe",
      "",
      "node",
      "Graph",
      "1abc",
      "x:y",
      "a -> b; c",
      "semi;colon",
      "sp ace",
      "\\l",
      "\\\"",
      "[label=x]",
      "-",
      "-42",
      "/* c */",
      "#hash",
  };
  std::vector<NodeValue> inputs;
  for (const std::string &name : names) {
    Placeholder *PH = M.createPlaceholder(ty, "p", false);
    PH->setName(name); // after the module's naming, to keep it hostile
    inputs.push_back(PH);
  }
  // The sizes add up along dimension 0: 30 names with 2 elements each give a result of 60.
  auto *cat = F->addNode(new ConcatNode(
      "cat", M.uniqueType(ElemKind::FloatTy, {dim_t(2 * inputs.size())}),
      inputs, 0));
  cat->setName("cat{\"<|>}\n\\");
  Placeholder *out = M.createPlaceholder(cat->getType(0), "out", false);
  out->setName("out \"saved\"");
  auto *save = F->addNode(new SaveNode("save", cat, out));
  save->setName("save\\");
  // The predicate is a placeholder that is already drawn, so this adds an edge but no vertex.
  save->setPredicate(inputs[0]);
  // A function's own drawing does not show its name; this one is tested by the module drawing
  // further down.
  F->setName("fn \"<{|}>\"\n\\");
  Constant *C = M.createConstant(ty, "c");
  C->setName("const {\"x\"}");
  F->addNode(new AddNode("add", ty, C, C))->setName("add<>");

  // The five besides the inputs are cat, out, save, the constant and the add, which makes 35
  // vertices for 30 names.
  const size_t vertices = inputs.size() + 5;
  std::string path = pathOf("hostile.dot");
  drawFunction(path);
  DotRun run = runDot(path);
  EXPECT_EQ(run.status, 0) << run.diagnostics;
  EXPECT_EQ(run.diagnostics, "");
  EXPECT_EQ(llvm::StringRef(run.svg).count("class=\"node\""), vertices);
  // Each input has an edge to cat. The other five are cat to save, out to save, the predicate of
  // save, and the two reads of the constant by the add.
  EXPECT_EQ(llvm::StringRef(run.svg).count("class=\"edge\""),
            inputs.size() + 5);

  std::string modulePath = pathOf("hostile-module.dot");
  testing::internal::CaptureStdout();
  M.dumpDAG(llvm::StringRef(modulePath));
  testing::internal::GetCapturedStdout();
  run = runDot(modulePath);
  EXPECT_EQ(run.status, 0) << run.diagnostics;
  EXPECT_EQ(run.diagnostics, "");
  // One vertex for the constant and one for the function; the module drawing leaves out
  // placeholders.
  EXPECT_EQ(llvm::StringRef(run.svg).count("class=\"node\""), 2u);
}

TEST_F(GraphDrawingTest, DrawingsAnnounceTheirFile) {
  std::string path = pathOf("announce.dot");
  EXPECT_EQ(drawFunction(path),
            "Writing dotty graph for Function to: " + path + "\n");
  testing::internal::CaptureStdout();
  M.dumpDAG(llvm::StringRef(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing dotty graph for Module to: " + path + "\n");
  // The announcement comes even when the file cannot be written.
  LogCapture logs;
  std::string bad = pathOf("missing/announce.dot");
  EXPECT_EQ(drawFunction(bad),
            "Writing dotty graph for Function to: " + bad + "\n");
}

TEST_F(GraphDrawingTest, FunctionFileNamesLongerThan255AreRefused) {
  struct {
    size_t length;
    bool written;
  } cases[] = {{255, true}, {256, false}, {300, false}};
  // Every path component stays short enough for the file system, so only
  // the length limit can refuse a name.
  std::string sub = pathOf(std::string(100, 's'));
  ASSERT_FALSE(llvm::sys::fs::create_directory(sub));
  for (const auto &c : cases) {
    std::string prefix = sub + "/";
    // Leaves room for some letters and ".dot"; without it the unsigned subtraction on the next
    // line could wrap to a huge length.
    ASSERT_LT(prefix.size() + 8, c.length);
    // With a prefix of 150 characters and a length of 255 this makes 101 letters, and ".dot"
    // completes the 255.
    std::string base(c.length - prefix.size() - 4, 'a');
    base += ".dot";
    ASSERT_LT(base.size(), 256u);
    std::string path = prefix + base;
    ASSERT_EQ(path.size(), c.length);

    LogCapture logs;
    std::string said = drawFunction(path);
    EXPECT_EQ(said, "Writing dotty graph for Function to: " + path + "\n")
        << c.length;
    EXPECT_EQ(exists(path), c.written) << c.length;
    if (c.written) {
      EXPECT_EQ(readFile(path), "digraph DAG {\n\trankdir=TB;\n}");
      EXPECT_TRUE(logs.texts().empty());
      // Removed so that the check for an empty directory below also holds after a successful
      // drawing.
      llvm::sys::fs::remove(path);
    } else {
      EXPECT_EQ(logs.texts(),
                std::vector<std::string>{
                    "Unable to open " + path +
                    ", reason: File name too long (longer than 255 "
                    "characters)"});
    }
    // Nothing else was written, under the directory or under a cut name.
    std::error_code EC;
    llvm::sys::fs::directory_iterator it(sub, EC);
    // A default-constructed iterator is the end iterator, so equality means that the directory is
    // empty.
    EXPECT_EQ(it, llvm::sys::fs::directory_iterator()) << c.length;
    // Looks for a file named by the last 255 characters, which is what dropping the front of a
    // long name would leave. At length 255 this is the path itself, already removed above.
    EXPECT_FALSE(exists(path.substr(path.size() - 255))) << c.length;
  }
}

TEST_F(GraphDrawingTest, UnwritableFileIsReported) {
  std::string directory = pathOf("sub");
  ASSERT_FALSE(llvm::sys::fs::create_directory(directory));
  // The cases are a missing parent, a directory, an empty name and a name with a NUL inside. The
  // last passes its length explicitly, because a plain literal would end at the NUL.
  struct {
    std::string name;
    std::string message;
  } cases[] = {
      {pathOf("missing/g.dot"), "Unable to open " + pathOf("missing/g.dot") +
                                    ", reason: No such file or directory"},
      {directory, "Unable to open " + directory +
                      ", reason: it is a directory, not a regular file"},
      {"", "Unable to open , reason: No such file or directory"},
      {pathOf("nul") + std::string("\0.dot", 5),
       "Unable to open " + pathOf("nul") + std::string("\0.dot", 5) +
           ", reason: Invalid argument"},
  };
  for (const auto &c : cases) {
    LogCapture logs;
    drawFunction(c.name);
    EXPECT_EQ(logs.texts(), std::vector<std::string>{c.message});
    testing::internal::CaptureStdout();
    M.dumpDAG(llvm::StringRef(c.name));
    testing::internal::GetCapturedStdout();
    // The module drawing adds the same message to the same capture, hence two copies.
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{c.message, c.message}));
  }
  // This file would exist if the name had been cut at its NUL on the way to the system call.
  EXPECT_FALSE(exists(pathOf("nul")));

  // A null name is the empty name.
  LogCapture logs;
  testing::internal::CaptureStdout();
  // The cast selects the overload that takes a C string.
  F->dumpDAG(static_cast<const char *>(nullptr));
  M.dumpDAG(static_cast<const char *>(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing dotty graph for Function to: \n"
            "Writing dotty graph for Module to: \n");
  EXPECT_EQ(logs.texts().size(), 2u);
}

TEST_F(GraphDrawingTest, FailedWriteIsReported) {
  // On Linux this device opens normally and fails each write for lack of space, so the test
  // reaches errors that come after a successful open.
  if (!exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  LogCapture logs;
  drawFunction("/dev/full");
  EXPECT_EQ(logs.texts(),
            std::vector<std::string>{
                "Unable to write /dev/full, reason: No space left on device"});
}

TEST_F(GraphDrawingTest, PictureExtensionsAreConvertedByDot) {
  if (!haveDot()) {
    GTEST_SKIP() << "dot is not installed";
  }
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  F->addNode(new SaveNode("save", in, in));
  // Only the last extension counts, and its case matters: "g.svg.dot" and "g.PDF" stay DOT text,
  // as does "svg", which has no extension at all.
  struct {
    const char *name;
    llvm::StringRef start; // empty: the file keeps the DOT text
  } cases[] = {
      {"g.svg", "<?xml"}, {"g.png", "\x89PNG"}, {"g.pdf", "%PDF"},
      {"g.PDF", ""},      {"g.dot", ""},        {"g", ""},
      {"g.svg.dot", ""},  {"svg", ""},          {"with space.svg", "<?xml"},
  };
  for (const auto &c : cases) {
    LogCapture logs;
    std::string path = pathOf(c.name);
    drawFunction(path);
    // The picture replaces the DOT text under the same name, so a single read shows which of the
    // two the file holds.
    std::string content = readFile(path);
    if (c.start.empty()) {
      EXPECT_TRUE(llvm::StringRef(content).startswith("digraph DAG {"))
          << c.name;
    } else {
      EXPECT_TRUE(llvm::StringRef(content).startswith(c.start)) << c.name;
    }
    EXPECT_TRUE(logs.texts().empty()) << c.name;
  }
}

// The file name reaches dot as one argument whatever it holds: nothing is
// read by a shell, and a leading "-" cannot turn it into an option.
TEST_F(GraphDrawingTest, DotGetsTheFileNameAsOneArgument) {
  // This dot reports success without touching the file, so the DOT text can still be read
  // afterwards.
  std::string bin = makeFakeDot(0);
  ScopedEnv path("PATH", bin);
  // If a shell read this name, the separator or the substitution would run touch and leave one of
  // the files checked for below.
  std::string hostile = pathOf("a b;touch pwned$(touch pwned2)'\"`x`\n.svg");
  drawFunction(hostile);
  EXPECT_EQ(fakeDotArgs(bin),
            (std::vector<std::string>{"-Tsvg", hostile, "-o", hostile}));
  EXPECT_FALSE(exists(pathOf("pwned")));
  EXPECT_FALSE(exists("pwned2"));
  EXPECT_EQ(readFile(hostile).substr(0, 13), "digraph DAG {");

  llvm::SmallString<128> cwd;
  ASSERT_FALSE(llvm::sys::fs::current_path(cwd));
  // A name can start with "-" only when it is relative, so the test moves into its directory. The
  // working directory belongs to the whole process and is restored right after the drawing.
  ASSERT_FALSE(llvm::sys::fs::set_current_path(dir));
  drawFunction("-Tx.png");
  ASSERT_FALSE(llvm::sys::fs::set_current_path(cwd));
  EXPECT_TRUE(exists(pathOf("-Tx.png")));
  // The record holds both runs. The second name arrives with "./" in front, which keeps dot from
  // taking it for an option.
  EXPECT_EQ(fakeDotArgs(bin),
            (std::vector<std::string>{"-Tsvg", hostile, "-o", hostile, "-Tpng",
                                      "./-Tx.png", "-o", "./-Tx.png"}));
}

TEST_F(GraphDrawingTest, FailedConversionIsReported) {
  const std::string advice =
      "'! Check that you have the 'dot' application installed on your "
      "system in order to convert files from DOT format to other formats! "
      "Otherwise choose the extension of the DOT file to '.dot'! Reason: ";
  std::string target = pathOf("g.svg");
  // The message shows the command as plain text, with its parts joined by spaces.
  std::string command = "dot -Tsvg " + target + " -o " + target;
  {
    // No dot on the search path.
    std::string empty = pathOf("nobin");
    ASSERT_FALSE(llvm::sys::fs::create_directory(empty));
    // Each block has its own ScopedEnv, so PATH is back to its old value before the next case
    // starts.
    ScopedEnv path("PATH", empty);
    LogCapture logs;
    drawFunction(target);
    ASSERT_EQ(logs.texts().size(), 1u);
    EXPECT_EQ(logs.texts()[0],
              "Error running DOT conversion application with command '" +
                  command + advice +
                  "'dot' was not found: No such file or directory");
    // When the conversion cannot run, the DOT text stays in the file despite the .svg extension.
    EXPECT_EQ(readFile(target), "digraph DAG {\n\trankdir=TB;\n}");
  }
  {
    // A dot that fails.
    std::string bin = makeFakeDot(3);
    ScopedEnv path("PATH", bin);
    LogCapture logs;
    drawFunction(target);
    EXPECT_EQ(logs.texts(),
              std::vector<std::string>{
                  "Error running DOT conversion application with command '" +
                  command + advice + "'" + bin + "/dot' ended with status 3"});
  }
}

TEST_F(GraphDrawingTest, NoConversionWhenTheFileWasNotWritten) {
  std::string bin = makeFakeDot(0);
  ScopedEnv path("PATH", bin);
  LogCapture logs;
  drawFunction(pathOf("missing/g.svg"));
  // The last component has 254 characters, which a file system with the usual limit of 255
  // accepts, but the directory in front takes the whole path over the drawing's limit.
  std::string tooLong = pathOf(std::string(250, 'a') + ".svg");
  drawFunction(tooLong);
  // One message for each refused file and none about a conversion.
  EXPECT_EQ(logs.texts().size(), 2u);
  EXPECT_TRUE(fakeDotArgs(bin).empty());
}

TEST_F(GraphDrawingTest, ModuleDrawingIsExact) {
  Constant *a = M.createConstant(ty, "a");
  Constant *b = M.createConstant(ty, "b");
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  auto *add = F->addNode(new AddNode("add", ty, a, b));
  F->addNode(new AddNode("add2", ty, add, a)); // a second read of a
  F->addNode(new SaveNode("save", in, b));     // b is also overwritten
  Function *G = M.createFunction("other");
  G->addNode(new AddNode("g", ty, in, in)); // reads no constant

  std::string path = pathOf("module.dot");
  testing::internal::CaptureStdout();
  M.dumpDAG(llvm::StringRef(path));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing dotty graph for Module to: " + path + "\n");
  // Takes the description from the constant itself, so the test fixes the layout around it but not
  // its wording.
  auto constant = [](const char *vertex, const Constant *C) {
    return std::string(vertex) + "[\n\tlabel = \"{{" +
           escapeDottyString(C->getDebugDesc()) +
           "}|{<Output>Output}}\"\n\tshape = \"record\"\n"
           "\tstyle=\"filled,rounded\"\n"
           "\tfillcolor=Snow3 color=DeepSkyBlue4\npenwidth = 2];\n\n";
  };
  // Constants are numbered before functions. The two reads of a give one edge, while b gets one
  // edge for being read and another for being overwritten. other has no edge, since it reads only
  // a placeholder, and placeholders are not drawn.
  const std::string expected =
      "digraph DAG {\n\trankdir=TB;\n" + constant("v0000", a) +
      constant("v0001", b) +
      "v0002[\n\tlabel = \"Function\\lname : main\\lnode count : 3\"\n"
      "\tshape = box\n\tfillcolor=gray89, style=\"filled,rounded\"\n\t\n"
      "];\n\n"
      "v0003[\n\tlabel = \"Function\\lname : other\\lnode count : 1\"\n"
      "\tshape = box\n\tfillcolor=gray89, style=\"filled,rounded\"\n\t\n"
      "];\n\n"
      "v0000:Output -> v0002;\n"
      "v0001:Output -> v0002;\n"
      "v0001:Output -> v0002 [dir=\"both\"];\n"
      "}";
  EXPECT_EQ(readFile(path), expected);
}

TEST_F(GraphDrawingTest, VertexNumbersGrowPastFourDigits) {
  // The constants take the numbers 0 to 9999, so the function is the first vertex to need a fifth
  // digit.
  for (int i = 0; i < 10000; ++i) {
    M.createConstant(ty, "c");
  }
  std::string path = pathOf("many.dot");
  testing::internal::CaptureStdout();
  M.dumpDAG(llvm::StringRef(path));
  testing::internal::GetCapturedStdout();
  std::string text = readFile(path);
  EXPECT_NE(text.find("\nv0000[\n"), std::string::npos);
  EXPECT_NE(text.find("\nv9999[\n"), std::string::npos);
  // Four digits are a minimum width: small numbers are padded with zeros, and larger ones are
  // neither cut nor wrapped.
  EXPECT_NE(text.find("\nv10000[\n\tlabel = \"Function\\lname : main\\l"),
            std::string::npos);
}

TEST_F(GraphDrawingTest, TemporaryDrawingsAreMadeAndNamed) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  F->addNode(new SaveNode("save", in, in));
  testing::internal::CaptureStdout();
  std::string name = F->dumpDAG();
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, "Writing dotty graph for Function to: " + name + "\n");
  EXPECT_TRUE(llvm::sys::path::filename(name).startswith("dotty_graph_dump"));
  EXPECT_EQ(llvm::sys::path::extension(name), ".dot");
  EXPECT_TRUE(llvm::StringRef(readFile(name)).startswith("digraph DAG {\n"));
  // The temporary file lies outside the test's directory, so TearDown would not remove it.
  llvm::sys::fs::remove(name);

  testing::internal::CaptureStdout();
  M.dumpDAG();
  said = testing::internal::GetCapturedStdout();
  llvm::StringRef prefix = "Writing dotty graph for Module to: ";
  ASSERT_TRUE(llvm::StringRef(said).startswith(prefix));
  // The path is recovered from the announcement by dropping the prefix in front and the newline at
  // the end.
  std::string moduleFile =
      llvm::StringRef(said).drop_front(prefix.size()).drop_back().str();
  EXPECT_NE(moduleFile, name);
  EXPECT_NE(readFile(moduleFile).find("name : main"), std::string::npos);
  llvm::sys::fs::remove(moduleFile);
}

// The walk keeps its own stack: a long chain does not exhaust the call
// stack.
TEST_F(GraphDrawingTest, LongChainIsDrawn) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  NodeValue last = in;
  const int length = 30000;
  for (int i = 0; i < length; ++i) {
    // Each add reads the one before it, which builds the depth; in is the other input throughout
    // and is still drawn once.
    last = F->addNode(new AddNode("add", ty, last, in));
  }
  // The last node sorts first, so the walk starts at the deep end.
  F->getNodes().back().setName("aaa");
  std::string path = pathOf("chain.dot");
  drawFunction(path);
  std::string text = readFile(path);
  // One record for each add and one for in, 30001 in all.
  EXPECT_EQ(llvm::StringRef(text).count("\tshape = \"record\"\n"),
            size_t(length + 1));
}

} // namespace
