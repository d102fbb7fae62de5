/*
 * Checks how pass pipelines travel through YAML files: what dumpToFile writes, what initFromFile
 * accepts, and what is left in the pipeline when reading fails. TempPath supplies a scratch file
 * that is either dumped into or filled beforehand, and messageOf turns a returned error into text
 * that can be searched. The round-trip test writes a pipeline, reads it into a fresh one and
 * compares the two entry by entry. Graph and IR pipelines are both covered, since their files name
 * the compilation modes with different keys.
 */
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/Optimizer/IROptimizerPipeline/IRFunctionPassPipeline.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace {

/// A path in the temporary directory, removed with the object.
class TempPath {
public:
  // The file is created open, filled through the descriptor and closed when the stream is
  // destroyed at the end of the constructor, so the contents are on disk before a test opens the
  // path. With the default argument the file exists but is empty, which suits a target for
  // dumpToFile.
  explicit TempPath(llvm::StringRef contents = "") {
    llvm::SmallString<128> path;
    int fd;
    EXPECT_FALSE(llvm::sys::fs::createTemporaryFile("pipeline", "yaml", fd, path));
    llvm::raw_fd_ostream os(fd, /*shouldClose=*/true);
    os << contents;
    path_ = std::string(path);
  }
  ~TempPath() { llvm::sys::fs::remove(path_); }
  const std::string &path() const { return path_; }
  // A file that cannot be read yields an empty string, so a comparison against expected text fails
  // instead of dereferencing a failed buffer.
  std::string contents() const {
    auto buffer = llvm::MemoryBuffer::getFile(path_);
    return buffer ? (*buffer)->getBuffer().str() : "";
  }

private:
  std::string path_;
};

// Consumes the error. A success holds no value and gives an empty string, so a test that expects a
// message fails at its find when the call unexpectedly succeeded.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

template <typename PipelineTy>
void expectSameEntries(const PipelineTy &a, const PipelineTy &b) {
  // The sizes must agree before the loop indexes both pipelines. A fatal failure here leaves this
  // helper only; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a.at(i).equals(b.at(i))) << "entry " << i;
  }
}

// One graph entry exactly as the writer lays it out. Values of the short keys start in the same
// column, and the spaces count because the dump test compares whole strings; the reading tests use
// the same text as input.
std::string graphEntry(const char *name, const char *modes, const char *dce) {
  return std::string("- passName:        ") + name +
         "\n  convergenceMode: one_pass\n  enabledCompilationModes: " + modes +
         "\n  dceMode:         " + dce + "\n";
}

TEST(PipelineFile, FoldingPipelineIsWrittenInFull) {
  TempPath file;
  ASSERT_FALSE(ERR_TO_BOOL(createDefaultFoldPassPipeline()->dumpToFile(file.path())));
  const char *both = "[ infer, train ]";
  // Seven entries allow both modes and clean up before the pass. The exceptions are the
  // convolution fold, which is restricted to infer, and DCE itself, whose dceMode is none.
  EXPECT_EQ(file.contents(),
            "---\n" + graphEntry("OptimizeArithmeticNodes", both, "before_pass") +
                graphEntry("OptimizeReshape", both, "before_pass") +
                graphEntry("FoldLeakyRelu", both, "before_pass") +
                graphEntry("FoldChannelShuffle", both, "before_pass") +
                graphEntry("FoldMatMulAddIntoFullyConnected", both, "before_pass") +
                graphEntry("FoldMinMaxToClip", both, "before_pass") +
                graphEntry("FoldExpSumDivIntoSoftmax", both, "before_pass") +
                graphEntry("FoldArithmeticChainUnderConvIntoBN", "[ infer ]",
                           "before_pass") +
                graphEntry("DCE", both, "none") + "...\n");
}

TEST(PipelineFile, PipelinesRoundTrip) {
  {
    TempPath file;
    auto written = createDefaultGraphOptimizationPassPipeline();
    ASSERT_FALSE(ERR_TO_BOOL(written->dumpToFile(file.path())));
    FunctionPassPipeline read;
    ASSERT_FALSE(ERR_TO_BOOL(read.initFromFile(file.path())));
    expectSameEntries(*written, read);
  }
  {
    TempPath file;
    // One entry with default settings and one with a different convergence mode and mode list, so
    // a field dropped on the way to disk or back shows up as unequal entries.
    IRFunctionPassPipeline written{
        IRFunctionPassConfig(IRFunctionPassID::DSE),
        IRFunctionPassConfig(IRFunctionPassID::IRVerify,
                             ConvergenceMode::UntilFixedPoint,
                             {CompilationMode::Train})};
    ASSERT_FALSE(ERR_TO_BOOL(written.dumpToFile(file.path())));
    // Pins the key as IR files spell it. It differs from the key in graph files, and existing IR
    // files depend on this spelling.
    EXPECT_NE(file.contents().find("enabledCompilaitonModes: [ train ]"),
              std::string::npos);
    IRFunctionPassPipeline read;
    ASSERT_FALSE(ERR_TO_BOOL(read.initFromFile(file.path())));
    expectSameEntries(written, read);
  }
}

TEST(PipelineFile, ReadingReplacesEntriesAndKeepsDuplicates) {
  TempPath file("---\n" + graphEntry("CSE", "[ train ]", "none") +
                graphEntry("CSE", "[ ]", "before_pass") + "...\n");
  // Starts with a DCE entry that must be gone after reading: the file's two CSE entries replace
  // it, and the second is not merged into the first although the pass is the same.
  FunctionPassPipeline pipeline{FunctionPassConfig(FunctionPassID::DCE)};
  ASSERT_FALSE(ERR_TO_BOOL(pipeline.initFromFile(file.path())));
  ASSERT_EQ(pipeline.size(), 2u);
  EXPECT_EQ(pipeline.at(0).getPassID(), FunctionPassID::CSE);
  // The train mode alone is bit value 1.
  EXPECT_EQ(pipeline.at(0).getEnabledCompilationModes(), 1u);
  EXPECT_EQ(pipeline.at(0).getDCERequiredMode(), DCERequiredMode::None);
  // An empty mode list is kept: the entry never runs.
  EXPECT_EQ(pipeline.at(1).getEnabledCompilationModes(), 0u);

  // An empty file is a valid pipeline of no entries, so reading it succeeds and clears the two
  // entries read before.
  TempPath empty("");
  ASSERT_FALSE(ERR_TO_BOOL(pipeline.initFromFile(empty.path())));
  EXPECT_TRUE(pipeline.empty());
}

TEST(PipelineFile, BadFilesAreErrorsAndLeaveThePipelineAlone) {
  // Each case pairs file contents with a fragment of the message it must produce; why labels the
  // failure output.
  struct {
    const char *why;
    std::string contents;
    const char *message;
  } cases[] = {
      {"unknown pass name",
       graphEntry("optimizereshape", "[ infer ]", "none"),
       "Unknown pass name: optimizereshape"},
      {"missing key",
       "- passName: CSE\n  convergenceMode: one_pass\n"
       "  enabledCompilationModes: [ infer ]\n",
       "missing required key 'dceMode'"},
      {"mistyped key",
       "- passName: CSE\n  convergenceMode: one_pass\n"
       "  enabledCompilatonModes: [ infer ]\n  dceMode: none\n",
       "missing required key 'enabledCompilationModes'"},
      {"extra key",
       "- passName: CSE\n  convergenceMode: one_pass\n"
       "  enabledCompilationModes: [ infer ]\n  dceMode: none\n  dce: none\n",
       "unknown key 'dce'"},
      {"word outside the enumeration",
       "- passName: CSE\n  convergenceMode: twice\n"
       "  enabledCompilationModes: [ infer ]\n  dceMode: none\n",
       "unknown enumerated scalar"},
      {"unknown mode", graphEntry("CSE", "[ fly ]", "none"),
       "unknown bit value"},
      {"broken syntax", "- passName: [CSE\n", "Malformed YAML file"},
  };
  for (const auto &c : cases) {
    TempPath file(c.contents);
    // A fresh one-entry pipeline for each case. Finding that DCE entry afterwards shows that a
    // failed read did not replace or append anything.
    FunctionPassPipeline pipeline{FunctionPassConfig(FunctionPassID::DCE)};
    std::string msg = messageOf(pipeline.initFromFile(file.path()));
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.why << ": " << msg;
    ASSERT_EQ(pipeline.size(), 1u) << c.why;
    EXPECT_EQ(pipeline.at(0).getPassID(), FunctionPassID::DCE) << c.why;
  }
}

TEST(PipelineFile, IRFileWithTheGraphModeKeyIsAnError) {
  TempPath file("- passName: DSE\n  convergenceMode: one_pass\n"
                "  enabledCompilationModes: [ infer ]\n");
  // The text is complete for a graph entry apart from dceMode, but the IR reader looks for its own
  // mode key and must name it in the error.
  IRFunctionPassPipeline pipeline;
  std::string msg = messageOf(pipeline.initFromFile(file.path()));
  EXPECT_NE(msg.find("enabledCompilaitonModes"), std::string::npos) << msg;
}

TEST(PipelineFile, UnopenableFilesAreErrors) {
  FunctionPassPipeline pipeline{FunctionPassConfig(FunctionPassID::DCE)};
  // The directory does not exist, so both opening for reading and creating for writing fail. Each
  // message must carry the path, and the pipeline keeps its entry.
  EXPECT_NE(messageOf(pipeline.initFromFile("/nonexistent/p.yaml"))
                .find("Could not read file /nonexistent/p.yaml"),
            std::string::npos);
  EXPECT_EQ(pipeline.size(), 1u);
  EXPECT_NE(messageOf(pipeline.dumpToFile("/nonexistent/p.yaml"))
                .find("Could not open output file /nonexistent/p.yaml"),
            std::string::npos);
}

TEST(PassPipelineFile, AliasAtTheRootIsAnError) {
  // A carriage return ends a comment as a line feed does (found by fuzzing:
  // the alias after it crashed the reader).
  const std::string afterComment = std::string(107, '\r') + "#" +
                                   std::string(19, '\r') + " *_";
  for (const std::string &contents :
       {std::string("*a"), std::string("--- &p *a\n"), afterComment}) {
    TempPath file(contents.c_str());
    // Calls the reader directly for both config types, because each instantiation must report an
    // alias in place of the list as an error.
    auto graph = readPassConfigsFromFile<FunctionPassConfig>(file.path());
    ASSERT_FALSE(graph) << contents;
    EXPECT_NE(messageOf(graph.takeError()).find("the alias *"),
              std::string::npos);
    auto ir = readPassConfigsFromFile<IRFunctionPassConfig>(file.path());
    ASSERT_FALSE(ir) << contents;
    EXPECT_NE(messageOf(ir.takeError()).find("the alias *"),
              std::string::npos);
  }
}

} // namespace
