/*
 * Drives the pass manager, its pipelines and the pass configs with fake passes that log their
 * names instead of changing a graph. A test builds a pipeline of configs, moves it into a manager
 * and calls run; the manager's hooks lead to the fake pass, and the traces left in the container
 * and the manager are what the assertions read. The behaviour under test is switched by
 * functionPassManagerOptions, a global shared by the whole process, so the fixture resets it
 * around its tests. The closing tests need no manager and check configs and pipelines directly.
 */
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizerPipeline/FunctionPassPipeline.h"
#include "tarq/PassManager/PassManager.h"
#include "tarq/Support/Support.h"

#include "LogCapture.h"

#include "gtest/gtest.h"

#include <map>

using namespace tarq;

namespace {

/// A container whose passes only record that they ran.
struct TestFunction : public IRContainer {
  explicit TestFunction(llvm::StringRef name) : IRContainer(name) {}
  IRKind getIRKind() const override { return IRKind::GraphFunctionKind; }

  /// Names of the passes in the order they ran.
  std::vector<std::string> ran;
  /// How many more times a pass reports a change, by pass name; a pass not
  /// listed never reports one.
  std::map<std::string, int> changesLeft;
  // The answer the manager's verify gives for this container; false stands in for broken IR.
  bool valid = true;
  // Kept per container, so a test that needs a count starting at zero just makes a new one.
  int verifications = 0;
};

class TestPass : public Pass<TestFunction, FunctionPassConfig> {
public:
  // The name comes from getNameOfPass, so ran, the keys of changesLeft and the option lists all
  // have to use that exact spelling, such as "CSE".
  explicit TestPass(FunctionPassID id) : Pass(getNameOfPass(id)), id_(id) {}
  bool run(TestFunction *F, const CompilationContext &) override {
    F->ran.push_back(getName().str());
    // A lookup with find adds no entry for an unlisted pass. With a count of 2, successive runs
    // return true, true, false, which is how a test sets the length of a fixed-point loop.
    auto it = F->changesLeft.find(getName().str());
    if (it == F->changesLeft.end() || it->second == 0) {
      return false;
    }
    --it->second;
    return true;
  }
  FunctionPassID getID() const override { return id_; }

private:
  FunctionPassID id_;
};

using TestPipeline = PassPipeline<TestPass>;

/// A graph-style manager: DCE first when an entry asks for it.
class TestPassManager : public PassManager<TestPipeline, TestPass> {
public:
  TestPassManager(std::unique_ptr<TestPipeline> pipeline)
      : PassManager("TestFPM", std::move(pipeline)) {}

  // Only the names are recorded; nothing is written to disk.
  std::vector<std::string> dumpFiles;

protected:
  // Reports the result of the entry's own pass; whatever the DCE run before it returns is dropped.
  bool runPassHook(const PassConfigBase &config, PassBase &P, IRContainer *C,
                   const CompilationContext &cctx) override {
    const auto &fconfig = static_cast<const FunctionPassConfig &>(config);
    // DCE goes through runPass rather than straight to the pass, so printing and verification
    // apply to it as well. The recursion ends after one level because the DCE config itself has
    // DCERequiredMode::None.
    if (fconfig.getDCERequiredMode() == DCERequiredMode::BeforePass) {
      (void)runPass(getDCEPassConfig(), C, cctx);
    }
    return static_cast<TestPass &>(P).run(static_cast<TestFunction *>(C), cctx);
  }
  std::unique_ptr<PassBase>
  createFunctionPass(const PassConfigBase &config) override {
    return std::make_unique<TestPass>(
        static_cast<const FunctionPassConfig &>(config).getPassID());
  }
  void dumpIR(IRContainer *, llvm::raw_ostream &,
              const std::string &fileName) const override {
    // The hook is const but has to record the name. The write is well defined because the tests
    // declare their managers as non-const objects.
    const_cast<TestPassManager *>(this)->dumpFiles.push_back(fileName);
  }
  bool verify(IRContainer &C) const override {
    auto &F = static_cast<TestFunction &>(C);
    // Counted before the answer is given, so a failed check counts too.
    ++F.verifications;
    return F.valid;
  }
  bool verify(const Backend &, IRContainer &C) const override {
    return verify(C);
  }
  CompilationMode
  getCompilationMode(const CompilationContext &cctx) const override {
    return cctx.compilationMode;
  }
  const PassManagerOptions &getOptions() const override {
    // Returns a reference to the global, so an option set after the manager was built still takes
    // effect; BrokenContainerStopsTheProgram relies on that.
    return functionPassManagerOptions;
  }
};

/// Puts the graph pass-manager options back to their defaults around each
/// test.
class PassManagerTest : public ::testing::Test {
protected:
  void SetUp() override { resetOptions(); }
  void TearDown() override { resetOptions(); }

  // The list options need clearing as well, since tests append to them with push_back and names
  // would otherwise carry over into the next test.
  static void resetOptions() {
    auto &o = functionPassManagerOptions;
    o.verifyBeforeAllPassesOpt = false;
    o.verifyAfterAllPassesOpt = false;
    o.dumpIRBeforeAllPassesOpt = false;
    o.dumpIRAfterAllPassesOpt = false;
    o.printPassesOpt = false;
    // The largest unsigned value, so in practice no pipeline reaches the limit.
    o.stopAfterPassNumOpt = ~0u;
    o.verifyBeforePassesOpt.clear();
    o.verifyAfterPassesOpt.clear();
    o.dumpIRBeforePassesOpt.clear();
    o.dumpIRAfterPassesOpt.clear();
  }

  static std::unique_ptr<TestPipeline>
  pipelineOf(std::initializer_list<FunctionPassConfig> configs) {
    return std::make_unique<TestPipeline>(configs);
  }

  // A config built from an ID alone asks for DCE before the pass. This helper turns that off, so
  // that ran holds just the entries a test lists.
  static FunctionPassConfig noDCE(FunctionPassID id,
                                  ConvergenceMode mode = ConvergenceMode::OnePass) {
    return FunctionPassConfig(id, mode, allCompilationModes(),
                              DCERequiredMode::None);
  }

  static std::string statusOf(const TestPassManager &pm) {
    std::string s;
    llvm::raw_string_ostream os(s);
    pm.dump(os);
    return os.str();
  }

  CompilationContext cctx;
  // gtest builds a new fixture object for each test, so ran and changesLeft start out empty.
  TestFunction F{"f"};
};

using ID = FunctionPassID;
using Strings = std::vector<std::string>;

TEST_F(PassManagerTest, EmptyPipelineChangesNothing) {
  TestPassManager pm(pipelineOf({}));
  EXPECT_FALSE(pm.run(&F, cctx));
  EXPECT_EQ(statusOf(pm), "graphPassManager TestFPM: Current PassIdx: 0; "
                          "Current globalPassCounter: 0\n");
}

TEST_F(PassManagerTest, ConvergenceModes) {
  struct {
    const char *why;
    ConvergenceMode mode;
    int changes;
    bool result;
    size_t runs;
  } cases[] = {
      {"one pass that changes", ConvergenceMode::OnePass, 5, true, 1},
      {"fixed point: two changes, then none", ConvergenceMode::UntilFixedPoint,
       2, true, 3},
      {"fixed point without a change", ConvergenceMode::UntilFixedPoint, 0,
       false, 1},
  };
  // Each case needs its own function, because runs and remaining changes pile up in it.
  for (const auto &c : cases) {
    TestFunction G("g");
    // With 2 changes the fixed-point case runs three times: two report a change and the third ends
    // the loop. The overall result is still true although the last run returned false. With
    // OnePass, 5 possible changes still give one run.
    G.changesLeft["CSE"] = c.changes;
    TestPassManager pm(pipelineOf({noDCE(ID::CSE, c.mode)}));
    EXPECT_EQ(pm.run(&G, cctx), c.result) << c.why;
    EXPECT_EQ(G.ran.size(), c.runs) << c.why;
    // The counter counts entries reached, not executions.
    EXPECT_NE(statusOf(pm).find("globalPassCounter: 1\n"), std::string::npos)
        << c.why;
  }
}

// The results of the entries are combined: the false from the last entry must not overwrite the
// true from CSE.
TEST_F(PassManagerTest, FixedPointWithoutChangeKeepsEarlierResult) {
  F.changesLeft["CSE"] = 1;
  TestPassManager pm(pipelineOf(
      {noDCE(ID::CSE), noDCE(ID::OptimizeReshape, ConvergenceMode::UntilFixedPoint)}));
  EXPECT_TRUE(pm.run(&F, cctx));
  EXPECT_EQ(F.ran, (Strings{"CSE", "OptimizeReshape"}));
}

TEST_F(PassManagerTest, EntriesOutsideTheModeAreSkippedButCounted) {
  cctx.compilationMode = CompilationMode::Train;
  TestPassManager pm(pipelineOf(
      {FunctionPassConfig(ID::CSE, ConvergenceMode::OnePass,
                          {CompilationMode::Infer}, DCERequiredMode::None),
       noDCE(ID::OptimizeReshape)}));
  EXPECT_FALSE(pm.run(&F, cctx));
  EXPECT_EQ(F.ran, (Strings{"OptimizeReshape"}));
  // The counter reaches 2 though one pass ran, so the number of an entry does not depend on the
  // compilation mode.
  EXPECT_NE(statusOf(pm).find("globalPassCounter: 2\n"), std::string::npos);
}

TEST_F(PassManagerTest, StopOptionEndsTheRun) {
  // Builds a new pipeline per call, since each manager takes ownership of the one it is given.
  auto fourEntries = [&] {
    return pipelineOf({noDCE(ID::CSE), noDCE(ID::OptimizeReshape),
                       noDCE(ID::SinkCode), noDCE(ID::HoistCode)});
  };
  // A limit of 0 stops before the first entry, so CSE never gets to report its change and the
  // result is false.
  functionPassManagerOptions.stopAfterPassNumOpt = 0;
  {
    F.changesLeft["CSE"] = 1;
    TestPassManager pm(fourEntries());
    EXPECT_FALSE(pm.run(&F, cctx));
    EXPECT_TRUE(F.ran.empty());
  }
  functionPassManagerOptions.stopAfterPassNumOpt = 3;
  {
    TestPassManager pm(fourEntries());
    // True because the change given to CSE above is still unused: the first manager never ran it.
    // The limit of 3 lets three entries run and leaves out HoistCode.
    EXPECT_TRUE(pm.run(&F, cctx));
    EXPECT_EQ(F.ran, (Strings{"CSE", "OptimizeReshape", "SinkCode"}));
  }
}

TEST_F(PassManagerTest, DCERunsBeforeEntriesThatAskForIt) {
  TestPassManager pm(pipelineOf({FunctionPassConfig(ID::CSE), noDCE(ID::SinkCode)}));
  pm.run(&F, cctx);
  EXPECT_EQ(F.ran, (Strings{"DCE", "CSE", "SinkCode"}));
}

// The nested DCE carries the number of the entry that asked for it, so a nested run does not
// advance the counter.
TEST_F(PassManagerTest, PrintedPassesNestDCEInsideTheEntry) {
  functionPassManagerOptions.printPassesOpt = true;
  LogCapture logs;
  TestPassManager pm(pipelineOf({FunctionPassConfig(ID::CSE)}));
  pm.run(&F, cctx);
  // glog drops the line feed that ends each message.
  EXPECT_EQ(logs.texts(), (Strings{"Starting Pass #1: CSE on Function: \"f\"",
                                   "Starting Pass #1: DCE on Function: \"f\"",
                                   "Finished Pass #1: DCE on Function: \"f\"",
                                   "Finished Pass #1: CSE on Function: \"f\""}));
}

TEST_F(PassManagerTest, NothingIsWrittenOrVerifiedByDefault) {
  LogCapture logs;
  testing::internal::CaptureStdout();
  TestPassManager pm(pipelineOf({FunctionPassConfig(ID::CSE)}));
  pm.run(&F, cctx);
  // llvm::outs() keeps its own buffer; without the flush, pending text would miss the capture and
  // the check could pass wrongly.
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(F.verifications, 0);
  EXPECT_TRUE(pm.dumpFiles.empty());
}

TEST_F(PassManagerTest, VerifyOnlyAroundListedPasses) {
  functionPassManagerOptions.verifyBeforePassesOpt.push_back("CSE");
  functionPassManagerOptions.verifyBeforePassesOpt.push_back("DCE");
  // Names are compared with case. Had "cse" matched, the count below would be 3 instead of 2.
  functionPassManagerOptions.verifyAfterPassesOpt.push_back("cse");
  TestPassManager pm(pipelineOf(
      {noDCE(ID::CSE), noDCE(ID::SinkCode), noDCE(ID::DCE)}));
  pm.run(&F, cctx);
  // Before CSE and before DCE; "cse" names no pass.
  EXPECT_EQ(F.verifications, 2);

  functionPassManagerOptions.verifyBeforePassesOpt.clear();
  functionPassManagerOptions.verifyAfterAllPassesOpt = true;
  // F already holds two verifications, so a new function keeps the second count separate.
  TestFunction G("g");
  TestPassManager pm2(pipelineOf({FunctionPassConfig(ID::CSE)}));
  pm2.run(&G, cctx);
  EXPECT_EQ(G.verifications, 2); // after the nested DCE and after CSE
}

TEST_F(PassManagerTest, BrokenContainerStopsTheProgram) {
  F.valid = false;
  TestPassManager pm(pipelineOf({noDCE(ID::CSE)}));
  functionPassManagerOptions.verifyAfterAllPassesOpt = true;
  // The statement runs in a child process, so the abort does not end the test program. The
  // expected text is a regular expression, hence the escaped parentheses and star.
  EXPECT_DEATH(pm.run(&F, cctx), "Check failed: verify\\(\\*C\\)");
}

TEST_F(PassManagerTest, DumpFilesAreNumberedByCounterAndDump) {
  functionPassManagerOptions.dumpIRBeforePassesOpt.push_back("CSE");
  functionPassManagerOptions.dumpIRAfterPassesOpt.push_back("CSE");
  auto pipeline = std::make_unique<TestPipeline>();
  // Eight entries without dumps move the counter on to 9 for CSE while the dump number is still 0,
  // so the two numbers in the file name cannot be confused.
  for (int i = 0; i < 8; ++i) {
    pipeline->pushBack(noDCE(ID::SinkCode));
  }
  pipeline->pushBack(noDCE(ID::CSE));
  TestPassManager pm(std::move(pipeline));
  testing::internal::CaptureStdout();
  pm.run(&F, cctx);
  llvm::outs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "graph before pass CSE\ngraph after pass CSE\n");
  EXPECT_EQ(pm.dumpFiles,
            (Strings{"f_PrePass_CSE_n9_0.dot", "f_PostPass_CSE_n9_1.dot"}));
}

TEST_F(PassManagerTest, DumpAfterAllPassesWritesOneFilePerRun) {
  functionPassManagerOptions.dumpIRAfterAllPassesOpt = true;
  TestPassManager pm(pipelineOf({noDCE(ID::CSE), noDCE(ID::SinkCode),
                                 noDCE(ID::HoistCode)}));
  testing::internal::CaptureStdout();
  pm.run(&F, cctx);
  llvm::outs().flush();
  // Ends the capture and discards the text, as only the file names matter here.
  testing::internal::GetCapturedStdout();
  // Entries count from 1 and dumps from 0, so with one dump per entry the two numbers stay one
  // apart.
  EXPECT_EQ(pm.dumpFiles, (Strings{"f_PostPass_CSE_n1_0.dot",
                                   "f_PostPass_SinkCode_n2_1.dot",
                                   "f_PostPass_HoistCode_n3_2.dot"}));
}

TEST_F(PassManagerTest, OptionsAreRegisteredUnderTheKindsNames) {
  auto &registered = llvm::cl::getRegisteredOptions();
  for (const char *id : {"graph", "ir"}) {
    for (const char *pattern :
         {"verify-before-all-%s-passes", "verify-before-%s-passes",
          "verify-after-all-%s-passes", "verify-after-%s-passes",
          "dump-%s-before-all-passes", "dump-%s-before-passes",
          "dump-%s-after-all-passes", "dump-%s-after-passes",
          "print-%s-passes", "stop-%s-passes-after-num"}) {
      // The id replaces %s, giving for example "verify-before-all-graph-passes"; both option sets
      // must register all ten names.
      EXPECT_EQ(registered.count(strFormat(pattern, id)), 1u)
          << strFormat(pattern, id);
    }
  }
  EXPECT_EQ(llvm::StringRef(functionPassManagerOptions.passManagerOptCat.getName()),
            "graph Pass Manager Options");
  EXPECT_EQ(irFunctionPassManagerOptions.passManagerID, "ir");
}

TEST_F(PassManagerTest, CommaSeparatedListsFromTheCommandLine) {
  const char *argv[] = {"test", "-verify-before-graph-passes=CSE,DCE",
                        "-print-graph-passes"};
  // Parsing writes into the same global options that the other tests set by hand. The first
  // element of argv is the program name and is not parsed as an option.
  ASSERT_TRUE(llvm::cl::ParseCommandLineOptions(3, argv, "", &llvm::errs()));
  EXPECT_EQ(Strings(functionPassManagerOptions.verifyBeforePassesOpt.begin(),
                    functionPassManagerOptions.verifyBeforePassesOpt.end()),
            (Strings{"CSE", "DCE"}));
  EXPECT_TRUE(functionPassManagerOptions.printPassesOpt);
  // Clears the occurrence counts, so that a later parse in this process may give the same options
  // again; resetOptions does not do this.
  llvm::cl::ResetAllOptionOccurrences();
}

TEST(PassConfig, EqualityComparesEveryField) {
  FunctionPassConfig base(ID::CSE);
  EXPECT_TRUE(base.equals(FunctionPassConfig(ID::CSE)));
  // Only the DCE mode differs from base here; the comparisons below likewise change one field at a
  // time.
  EXPECT_FALSE(base.equals(FunctionPassConfig(
      ID::CSE, ConvergenceMode::OnePass, allCompilationModes(),
      DCERequiredMode::None)));
  EXPECT_FALSE(base.equals(FunctionPassConfig(ID::DCE)));
  EXPECT_FALSE(base.equals(FunctionPassConfig(ID::CSE,
                                              ConvergenceMode::UntilFixedPoint)));
  EXPECT_FALSE(base.equals(FunctionPassConfig(ID::CSE, ConvergenceMode::OnePass,
                                              {CompilationMode::Infer})));
  // Each mode is one bit, Train 1 and Infer 2, so a config for both holds 1 + 2 = 3.
  EXPECT_EQ(base.getEnabledCompilationModes(), 3u);
  EXPECT_EQ(compilationModesToMask({CompilationMode::Train}), 1u);
  EXPECT_EQ(compilationModesToMask({CompilationMode::Infer}), 2u);
}

TEST(PassConfigDeathTest, UnknownCompilationModeIsFatal) {
  // This constructor takes a ready-made mask. The known bits add up to 3, so 4 has a bit that
  // belongs to no mode and must abort.
  EXPECT_DEATH(FunctionPassConfig(0u, ConvergenceMode::OnePass, 4u,
                                  DCERequiredMode::None),
               "Unknown compilation modes: 4");
}

TEST(PassConfig, DumpTexts) {
  std::string s;
  llvm::raw_string_ostream os(s);
  getDCEPassConfig().dump(os);
  EXPECT_EQ(os.str(), "  PassName: DCE,\n"
                      "  ConvergenceMode: OnePass,\n"
                      "  CompilationModes: {[Infer][Train]},\n"
                      "  DCERequiredMode: None,\n");

  // The stream appends to s, so the text already checked has to go before the next dump.
  s.clear();
  // No DCE mode is given, so the BeforePass in the expected text is the default. Entries in the
  // dump are numbered from 0, unlike the pass numbers in the log.
  TestPipeline pipeline{FunctionPassConfig(ID::SinkCode,
                                           ConvergenceMode::UntilFixedPoint,
                                           {CompilationMode::Train})};
  pipeline.dump(os);
  EXPECT_EQ(os.str(), "Pipeline contains:\n"
                      "FunctionPassIdx 0: {\n"
                      "  PassName: SinkCode,\n"
                      "  ConvergenceMode: UntilFixedPoint,\n"
                      "  CompilationModes: {[Train]},\n"
                      "  DCERequiredMode: BeforePass,\n"
                      "}\n");

  s.clear();
  TestPipeline().dump(os);
  EXPECT_EQ(os.str(), "Pipeline contains:\n");
}

TEST(PassPipeline, RemovesEveryInstanceOfAPass) {
  // CSE stands at both ends, so a removal that stopped at the first match would leave two entries.
  TestPipeline pipeline{FunctionPassConfig(ID::CSE), FunctionPassConfig(ID::DCE),
                        FunctionPassConfig(ID::CSE)};
  pipeline.removeAllInstancesOfPass(ID::CSE);
  // ASSERT leaves the test on a wrong size, before at(0) could read an entry that is not there.
  ASSERT_EQ(pipeline.size(), 1u);
  EXPECT_EQ(pipeline.at(0).getPassID(), ID::DCE);
}

} // namespace
