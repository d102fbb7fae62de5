// The instrumentation passes: the instructions they insert and the info
// files they write, compared whole.

#include "IROptimizerTestUtils.h"

#include "tarq/Optimizer/IROptimizer/CommandLine.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

using namespace tarq;
using namespace tarq::test;

namespace {

/// Runs in a fresh temporary directory, the current one while it lasts.
class Instrumentation : public IRProgramTest {
protected:
  // Each test gets a fresh directory because the passes write files such as instrument-ir.info by
  // relative name, so a file left by another test can never be read by mistake. The llvm::sys::fs
  // calls return an error code that converts to true on failure, hence ASSERT_FALSE. The old path
  // has to be saved before the switch, as TearDown needs it.
  void SetUp() override {
    ASSERT_FALSE(llvm::sys::fs::current_path(saved_));
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-instrument", dir_));
    ASSERT_FALSE(llvm::sys::fs::set_current_path(dir_));
  }
  void TearDown() override {
    // Leave the directory before deleting it: some platforms refuse to remove a process's current
    // directory, and later tests need a current directory that still exists.
    ASSERT_FALSE(llvm::sys::fs::set_current_path(saved_));
    llvm::sys::fs::remove_directories(dir_);
  }

  // A file that can't be opened reads as "<missing>", which keeps it apart from a file that exists
  // but is empty. The test with the unmatched name below relies on that difference.
  static std::string read(llvm::StringRef path) {
    auto buffer = llvm::MemoryBuffer::getFile(path);
    return buffer ? (*buffer)->getBuffer().str() : "<missing>";
  }

  /// An addition between its buffer's allocation and release.
  void buildAdd() {
    // Every operand is four floats, 16 bytes. The buffer sizes expected by the tests follow from
    // this shape.
    WeightVar *a = mutableWeight("a", {4});
    WeightVar *b = mutableWeight("b", {4});
    AllocActivationInst *res = alloc("res", {4});
    B_->createElementAddInst("add", res, a, b);
    dealloc(res);
  }

  llvm::SmallString<128> saved_;
  llvm::SmallString<128> dir_;
};

TEST_F(Instrumentation, CallsBracketEachInstructionWithAScratchBuffer) {
  buildAdd();
  EXPECT_TRUE(instrumentInstructions(F_));
  // The scratch buffer holds 48 bytes: 16 for the output and 16 for each of the two inputs. It is
  // allocated just before the first call and released just after the second, while the program's
  // own allocation and release of %res get no calls around them.
  EXPECT_EQ(code(),
            "%res = allocactivation  { Ty: float<4>}\n"
            "%instrument.alloc.add = allocactivation  { Ty: i8[S:0 "
            "O:0][-0.000,0.000]<48>}\n"
            "%instrument.before.add = instrument @out %instrument.alloc.add { "
            "InstrRef: %add = elementadd @out %res, @in %a, @in %b, ID: 0, "
            "InstrumentKind: Before}\n"
            "%add = elementadd @out %res, @in %a, @in %b\n"
            "%instrument.after.add = instrument @out %instrument.alloc.add { "
            "InstrRef: %add = elementadd @out %res, @in %a, @in %b, ID: 0, "
            "InstrumentKind: After}\n"
            "%instrument.dealloc.add = deallocactivation @out "
            "%instrument.alloc.add\n"
            "%free_res = deallocactivation @out %res\n");
  // The ID matches the one in the instrument instructions above, which is how an entry is tied to
  // its calls. Allocations and releases get no entry, so the addition is number 0 although it
  // isn't the first instruction.
  EXPECT_EQ(read("instrument-ir.info"), "ID   : 0\n"
                                        "Kind : 58 (elementadd)\n"
                                        "Name : add\n"
                                        "Inp[0] LHS:       float<4>\n"
                                        "Inp[1] RHS:       float<4>\n"
                                        "Out[0] Dest:      float<4>\n"
                                        "\n");
}

TEST_F(Instrumentation, InOutOperandsCountTwiceAndEmptyOnesOneByte) {
  // Each operand here is 8 bytes: two floats, one 64-bit index, and two floats again.
  WeightVar *w = mutableWeight("w", {2});
  WeightVar *idx = mutableWeight("idx", {1, 1}, ElemKind::Int64ITy);
  WeightVar *slices = mutableWeight("slices", {1, 2});
  B_->createScatterDataInst("scatter", w, idx, slices, false);
  // The last instruction: the after call and the release are appended.
  B_->createTouchInst("touch", w);
  EXPECT_TRUE(instrumentInstructions(F_));
  std::string text = code();
  // The scatter reads and writes w, so it counts four operands: w as input, idx, slices, and w as
  // output. At 16 bytes for each 8-byte operand that makes 64. The touch below has a single output
  // and gets 16.
  EXPECT_NE(text.find("%instrument.alloc.scatter = allocactivation  { Ty: "
                      "i8[S:0 O:0][-0.000,0.000]<64>}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("%instrument.alloc.touch = allocactivation  { Ty: "
                      "i8[S:0 O:0][-0.000,0.000]<16>}"),
            std::string::npos)
      << text;
  // Data appears both as Inp[0] and as Out[0], the same double count that sizes the buffer. The
  // touch reads nothing, so its entry has no Inp line, and its ID continues from the scatter's.
  EXPECT_EQ(read("instrument-ir.info"), "ID   : 0\n"
                                        "Kind : 124 (scatterdata)\n"
                                        "Name : scatter\n"
                                        "Inp[0] Data:      float<2>\n"
                                        "Inp[1] Indices:   index64<1 x 1>\n"
                                        "Inp[2] Slices:    float<1 x 2>\n"
                                        "Out[0] Data:      float<2>\n"
                                        "\n"
                                        "ID   : 1\n"
                                        "Kind : 117 (touch)\n"
                                        "Name : touch\n"
                                        "Out[0] Dest:      float<2>\n"
                                        "\n");
  // The text must end with these two lines, which shows that insertion after the last instruction
  // of the list works and keeps the call ahead of the release of its buffer.
  llvm::StringRef last(text);
  EXPECT_TRUE(last.endswith("%instrument.after.touch = instrument @out "
                            "%instrument.alloc.touch { InstrRef: %touch = "
                            "touch @out %w, ID: 1, InstrumentKind: After}\n"
                            "%instrument.dealloc.touch = deallocactivation "
                            "@out %instrument.alloc.touch\n"))
      << text;
}

TEST_F(Instrumentation, OnlyTheListedInstructionsByWholeName) {
  buildAdd();
  // The first weight is a, since buildAdd creates it first.
  WeightVar *a = F_.getWeights()[0];
  B_->createCopyInst("add2", a, a);
  // The option is a global list that outlives the test, so it is emptied before it is filled and
  // again once the pass has read it. Leftover names would restrict what later tests instrument.
  instrumentIROnlyOpt.clear();
  instrumentIROnlyOpt.push_back("add2");
  instrumentIROnlyOpt.push_back("ad");
  EXPECT_TRUE(instrumentInstructions(F_));
  instrumentIROnlyOpt.clear();
  std::string text = code();
  EXPECT_EQ(text.find("instrument.before.add\n"), std::string::npos) << text;
  EXPECT_NE(text.find("%instrument.before.add2 = "), std::string::npos) << text;

  // Nothing listed is in the function: no change, an empty info file.
  instrumentIROnlyOpt.push_back("none");
  // The function still holds the calls from the first run; with no matching name the pass adds
  // nothing and reports no change.
  EXPECT_FALSE(instrumentInstructions(F_));
  instrumentIROnlyOpt.clear();
  // An empty string, not "<missing>", means the file was written anew without entries, replacing
  // those of the first run.
  EXPECT_EQ(read("instrument-ir.info"), "");
}

TEST_F(Instrumentation, DebugPrintsDumpEveryOperandIntoNumberedFiles) {
  buildAdd();
  WeightVar *a = F_.getWeights()[0];
  WeightVar *cond = mutableWeight("cond", {1}, ElemKind::BoolTy);
  auto *copy = B_->createCopyInst("copy", a, a);
  // The predicate becomes one more input operand of the copy, at index 2, so it is dumped like the
  // others. It has no operand name of its own and shows up as op_2.
  copy->setPredicate(cond);
  auto dir = setOption(instrumentDebugDirOpt, std::string("dumps"));
  auto format = setOption(instrumentDebugFormatOpt, std::string("rawbin"));
  EXPECT_TRUE(instrumentForDebug(F_));
  // The option holds a relative name, yet the prints are expected to carry absolute paths below
  // the temporary directory. That directory is the member dir_, not the local dir, which holds
  // what setOption returned.
  llvm::SmallString<128> dumps(dir_);
  llvm::sys::path::append(dumps, "dumps");
  ASSERT_TRUE(llvm::sys::fs::is_directory(dumps));
  const std::string at = dumps.str().str() + "/";
  // Inputs are printed before the instruction and outputs after it. File numbers follow operand
  // order, not print order: for the addition Dest is 0, LHS 1 and RHS 2, so the first print in the
  // list writes data0001. The count runs on through the copy, from 3 to 5.
  EXPECT_EQ(code(),
            "%res = allocactivation  { Ty: float<4>}\n"
            "%debug_print.before.add.LHS.elementadd = debugprint @in %a { "
            "Format: rawbin, FileName: " +
                at +
                "data0001.bin}\n"
                "%debug_print.before.add.RHS.elementadd = debugprint @in %b "
                "{ Format: rawbin, FileName: " +
                at +
                "data0002.bin}\n"
                "%add = elementadd @out %res, @in %a, @in %b\n"
                "%debug_print.after.add.Dest.elementadd = debugprint @in "
                "%res { Format: rawbin, FileName: " +
                at +
                "data0000.bin}\n"
                "%free_res = deallocactivation @out %res\n"
                "%debug_print.before.copy.Src.copy = debugprint @in %a { "
                "Format: rawbin, FileName: " +
                at +
                "data0004.bin}\n"
                "%debug_print.before.copy.op_2.copy = debugprint @in %cond { "
                "Format: rawbin, FileName: " +
                at +
                "data0005.bin}\n"
                "%copy = copy [ pred: cond ] @out %a, @in %a, @in %cond\n"
                "%debug_print.after.copy.Dest.copy = debugprint @in %a { "
                "Format: rawbin, FileName: " +
                at + "data0003.bin}\n");
  // This info file lies beside the dumps, not in the current directory as instrument-ir.info does.
  // It lists operands by index, so its file numbers ascend even though the prints don't.
  EXPECT_EQ(read(at + "instrument-debug.info"),
            "Format: rawbin\n"
            "\n"
            "Kind: elementadd\n"
            "Name: add\n"
            "[0] Dest:      data0000.bin    float<4>\n"
            "[1] LHS:       data0001.bin    float<4>\n"
            "[2] RHS:       data0002.bin    float<4>\n"
            "\n"
            "Kind: copy\n"
            "Name: copy\n"
            "[0] Dest:      data0003.bin    float<4>\n"
            "[1] Src:       data0004.bin    float<4>\n"
            "[2] op_2:      data0005.bin    bool<1>\n");

  // Instrumentation of both kinds leaves the prints alone.
  EXPECT_TRUE(instrumentInstructions(F_));
  // The copy has an entry, while the debugprint instructions already in the function are passed
  // over and get neither calls nor entries.
  EXPECT_NE(read("instrument-ir.info").find("Name : copy\n"),
            std::string::npos);
  EXPECT_EQ(read("instrument-ir.info").find("debug_print"), std::string::npos);
}

TEST_F(Instrumentation, OnTheConsoleNoInfoFileIsWritten) {
  buildAdd();
  // No option is set here, so the test depends on the defaults: the directory "debug" and the
  // format "console".
  EXPECT_TRUE(instrumentForDebug(F_));
  llvm::SmallString<128> debug(dir_);
  llvm::sys::path::append(debug, "debug");
  EXPECT_TRUE(llvm::sys::fs::is_directory(debug));
  llvm::SmallString<128> info(debug);
  llvm::sys::path::append(info, "instrument-debug.info");
  EXPECT_FALSE(llvm::sys::fs::exists(info));
  // The prints carry a .txt path below the debug directory even though their format is the
  // console, so the directory is created in this mode too.
  for (const Instruction &I : F_.getInstrs()) {
    if (const auto *print = llvm::dyn_cast<DebugPrintInst>(&I)) {
      EXPECT_EQ(print->getFormat(), "console");
      EXPECT_TRUE(print->getFileName().startswith(debug.str()));
      EXPECT_TRUE(print->getFileName().endswith(".txt"));
    }
  }
}

using InstrumentationDeathTest = Instrumentation;

// EXPECT_DEATH runs the call in a child process, so the abort doesn't end the test program. The
// alias gives the suite a name ending in DeathTest, and googletest runs such suites ahead of the
// others.
TEST_F(InstrumentationDeathTest, AnUnknownFormatStops) {
  buildAdd();
  auto format = setOption(instrumentDebugFormatOpt, std::string("xml"));
  EXPECT_DEATH(instrumentForDebug(F_),
               "Invalid debug IR instrumentation format! Only the following "
               "formats are supported: 'console', 'bin', 'txt', 'rawbin' and "
               "'rawtxt'!");
}

} // namespace

namespace {

// These are process-wide option objects, so the test also relies on tests run earlier in the same
// process having put back whatever they changed.
TEST(IROptimizerOptions, DefaultsOptimizeAndInstrumentNothing) {
  EXPECT_TRUE(optimizeIROpt);
  EXPECT_FALSE(dumpIROpt);
  EXPECT_FALSE(instrumentDebugOpt);
  EXPECT_FALSE(instrumentIROpt);
  EXPECT_EQ(instrumentDebugDirOpt.getValue(), "debug");
  EXPECT_EQ(instrumentDebugFormatOpt.getValue(), "console");
  EXPECT_TRUE(instrumentDebugOnlyOpt.empty());
  EXPECT_TRUE(instrumentIROnlyOpt.empty());
  EXPECT_FALSE(constPrefetchOpt);
  EXPECT_EQ(constPrefetchMaxAdvOpt.getValue(), 20u);
  EXPECT_EQ(constPrefetchMaxMemOpt.getValue(), 0u);
  EXPECT_EQ(constPrefetchMaxNumOpt.getValue(), 32u);
}

TEST(IROptimizerOptions, TheFormatHelpIsTenAlignedLines) {
  llvm::StringRef help = instrumentDebugFormatOpt.HelpStr;
  ASSERT_TRUE(help.endswith("\n"));
  llvm::SmallVector<llvm::StringRef, 10> lines;
  // The final newline is dropped first; otherwise split would return an eleventh, empty piece and
  // the count would fail.
  help.drop_back().split(lines, '\n');
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first nine are padded to 68 characters.
    if (i < 9) {
      EXPECT_EQ(lines[i].size(), 68u) << i;
    } else {
      EXPECT_LE(lines[i].size(), 68u);
    }
  }
  // Indices start at zero, so lines[3] is the fourth line. The leading spaces are part of the help
  // text and are compared exactly.
  EXPECT_TRUE(lines[3].startswith("         Each"));
  EXPECT_TRUE(lines[5].startswith("         Each"));
  EXPECT_TRUE(lines[7].startswith("            files."));
  EXPECT_TRUE(lines[9].startswith("            files."));
}

TEST(IROptimizerOptions, OnlyListsTakeCommaSeparatedNames) {
  const char *argv[] = {"test", "-instrument-ir-only=a,b",
                        "-instrument-ir-only=c"};
  // The first element of argv is the program name and is skipped. With an error stream passed in,
  // a parse failure returns false instead of exiting the process, so the assertion can report it.
  ASSERT_TRUE(llvm::cl::ParseCommandLineOptions(3, argv, "", &llvm::nulls()));
  // Values from a repeated option are appended in order: "a,b" gives two names, and the second
  // occurrence adds "c".
  EXPECT_EQ(std::vector<std::string>(instrumentIROnlyOpt.begin(),
                                     instrumentIROnlyOpt.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  // Empty the global list again, or instrumentation tests that run later would look for a, b and c
  // only.
  instrumentIROnlyOpt.clear();
}

} // namespace
