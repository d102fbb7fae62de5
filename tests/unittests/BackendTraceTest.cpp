// Trace layouts of compiled functions, compiled-function defaults, the
// support queries and parallel compilation over one module.

#include "IROptimizerTestUtils.h"

#include "tarq/Backend/BackendUtils.h"
#include "tarq/Backend/MemoryAllocator.h"
#include "tarq/Backends/IRGeneration.h"
#include "tarq/Flags/Flags.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <fstream>
#include <map>

using namespace tarq;
using namespace tarq::test;

namespace {

/// "placeholder: start-end name phase kind" for every event.
std::string eventsOf(const TraceInfo &info) {
  std::string text;
  for (const auto &entry : info.events) {
    for (const TraceInfo::Event &e : entry.second) {
      text += (entry.first ? entry.first->getName().str() : "<none>") + ": " +
              std::to_string(e.startRow) + "-" + std::to_string(e.endRow) +
              " " + e.name + " " + e.phase + " " + e.kind + "\n";
    }
  }
  return text;
}

TEST(ManualTraceInfo, TraceEventNodesGiveTheirRowsAndPhases) {
  Module M;
  Function *F = M.createFunction("f");
  auto *stamps =
      M.createPlaceholder(ElemKind::Int64ITy, {4, 1}, "stamps", false);
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  // The last argument is the row to stamp. It comes back as the start row, while the end row stays
  // 0 because a manual event marks one moment. The expected text also shows the phase normalized:
  // "End" becomes "E" and an empty phase becomes "I".
  F->createTraceEvent("begin", "B", stamps, 0);
  F->createTraceEvent("end", "End", stamps, 1);
  F->createTraceEvent("instant", "", stamps, 2);
  F->createTraceEvent("elsewhere", "X", F->createRELU("relu", in), 3);
  IRTestBackend B;
  B.traceEventDataSize = 8;
  TraceInfo info = B.buildManualTraceInfo(F);
  EXPECT_TRUE(info.enabled);
  EXPECT_FALSE(info.automatic);
  EXPECT_EQ(info.eventDataSize, 8u);
  EXPECT_EQ(eventsOf(info), "<none>: 3-0 elsewhere X \n"
                            "stamps: 0-0 begin B \n"
                            "stamps: 1-0 end E \n"
                            "stamps: 2-0 instant I \n");

  // With no trace event node in the function and a record size of 0, the result stays disabled and
  // empty.
  Function *plain = M.createFunction("plain");
  plain->createSave("s", in);
  B.traceEventDataSize = 0;
  TraceInfo none = B.buildManualTraceInfo(plain);
  EXPECT_FALSE(none.enabled);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.eventDataSize, 0u);
}

// Builds a program of three instructions (allocate, relu, deallocate) that the tests instrument.
// Row counts in the tests follow from that three.
class AutoInstrument : public IRProgramTest {
protected:
  void SetUp() override {
    WeightVar *in = mutableWeight("in", {4});
    AllocActivationInst *a = alloc("a", {4});
    B_->createReluInst("relu", a, in);
    dealloc(a);
    // The fixture's builder is finished before any test rewrites the instruction list; a test that
    // appends an instruction makes a builder of its own.
    B_.reset();
    // 16 bytes per record are two 64-bit words, which is the second dimension of the
    // instrumentation placeholder.
    backend_.traceEventDataSize = 16;
  }
  IRTestBackend backend_;
};

// A stamp goes before each instruction and one more at the end, so n instructions need n + 1 rows.
// Event i spans rows i to i + 1: the stamp that closes one instruction also opens the next. Here 3
// instructions give rows 0 to 3, with relu at 1-2.
TEST_F(AutoInstrument, EveryInstructionIsBracketedByTimeStamps) {
  TraceInfo info;
  info.eventDataSize = 16;
  backend_.autoInstrument(info, &F_);
  EXPECT_TRUE(info.enabled);
  EXPECT_TRUE(info.automatic);
  EXPECT_EQ(codeOf(F_),
            "%a_trace = traceevent @inout %main_instrumentation { Index: "
            "0}\n"
            "%a = allocactivation  { Ty: float<4>}\n"
            "%relu_trace = traceevent @inout %main_instrumentation { Index: "
            "1}\n"
            "%relu = relu @out %a, @in %in\n"
            "%free_a_trace = traceevent @inout %main_instrumentation { Index: "
            "2}\n"
            "%free_a = deallocactivation @out %a\n"
            "%end_trace = traceevent @inout %main_instrumentation { Index: "
            "3}\n");
  EXPECT_EQ(eventsOf(info), "main_instrumentation: 0-1 a X allocactivation\n"
                            "main_instrumentation: 1-2 relu X relu\n"
                            "main_instrumentation: 2-3 free_a X "
                            "deallocactivation\n");
  // Four rows of two 64-bit words, bound like any placeholder.
  Placeholder *PH = M_.getPlaceholderByNameSlow("main_instrumentation");
  ASSERT_TRUE(PH);
  EXPECT_EQ(PH->getOutput().getType()->toString(), "index64<4 x 2>");
  // No graph node refers to this placeholder, since instrumentation creates it at the IR level.
  // The graph function therefore lists it as an extra one, and the program maps it to a weight of
  // the same name.
  EXPECT_EQ(G_->getExtraPlaceholders(), std::vector<Placeholder *>{PH});
  EXPECT_EQ(F_.getWeightForNode(PH)->getName(), "main_instrumentation");
  // ERR_TO_BOOL is true for an error, so false means that the rewritten program still verifies.
  EXPECT_FALSE(ERR_TO_BOOL(F_.verifyOrError()));
}

TEST_F(AutoInstrument, AnInstrumentedFunctionKeepsItsPlaceholderAndStamps) {
  TraceInfo first;
  first.eventDataSize = 16;
  backend_.autoInstrument(first, &F_);
  Placeholder *PH = M_.getPlaceholderByNameSlow("main_instrumentation");
  // The trace instructions already there are neither counted nor
  // instrumented: the same type, the same placeholder.
  TraceInfo again;
  again.eventDataSize = 16;
  backend_.autoInstrument(again, &F_);
  EXPECT_EQ(M_.getPlaceholderByNameSlow("main_instrumentation"), PH);
  // Each run adds an entry to the list, even when it reuses the placeholder, so two runs give two
  // entries. The last entry is thus the one the latest run used, which the lookup through back()
  // below relies on.
  EXPECT_EQ(G_->getExtraPlaceholders().size(), 2u);
  EXPECT_EQ(eventsOf(again), eventsOf(first));

  // Another instruction: a new placeholder of five rows.
  IRBuilder B(&F_);
  // The touch makes four instructions besides the trace events, so 4 + 1 = 5 rows are needed. The
  // four-row placeholder no longer has the right type and cannot be reused.
  B.createTouchInst("touch", F_.getWeights()[0]);
  TraceInfo third;
  third.eventDataSize = 16;
  backend_.autoInstrument(third, &F_);
  Placeholder *grown = G_->getExtraPlaceholders().back();
  EXPECT_NE(grown, PH);
  EXPECT_EQ(grown->getOutput().getType()->toString(), "index64<5 x 2>");
}

// A record size of 0 means that the backend keeps no traces. The program text is compared before
// and after, and the placeholder is looked up too, because neither may be touched in that case.
TEST_F(AutoInstrument, BackendsWithoutTraceRecordsLeaveTheProgram) {
  backend_.traceEventDataSize = 0;
  const std::string before = codeOf(F_);
  TraceInfo info;
  backend_.autoInstrument(info, &F_);
  EXPECT_FALSE(info.enabled);
  EXPECT_EQ(codeOf(F_), before);
  EXPECT_EQ(M_.getPlaceholderByNameSlow("main_instrumentation"), nullptr);
}

// The n + 1 rule at its lower end: no instruction still gives one stamp, hence one row of 8 / 8 =
// 1 word. An event needs a stamp on both sides, so there is none.
TEST(AutoInstrumentEmpty, AnEmptyProgramGetsTheEndStampOnly) {
  Module M;
  IRFunction F(M.createFunction("empty"));
  IRTestBackend B;
  B.traceEventDataSize = 8;
  TraceInfo info;
  info.eventDataSize = 8;
  B.autoInstrument(info, &F);
  EXPECT_EQ(codeOf(F),
            "%end_trace = traceevent @inout %empty_instrumentation { Index: "
            "0}\n");
  EXPECT_TRUE(info.events.empty());
  EXPECT_EQ(M.getPlaceholderByNameSlow("empty_instrumentation")
                ->getOutput()
                .getType()
                ->toString(),
            "index64<1 x 1>");
}

// Overrides only execution and the backend name, so that serialize, deserialize and dumpJSON run
// as the base class defines them. It starts with a default bundle, which LayingOutBackend replaces
// with a real one.
class StubFunction final : public CompiledFunction {
public:
  StubFunction() : CompiledFunction(runtime::RuntimeBundle()) {}
  Error execute(ExecutionContext *) override { return Error::success(); }
  std::string getCompileBackendName() const override { return "Stub"; }
};

TEST(CompiledFunctionDefaults, AFunctionWithoutASerializedFormRestoresNothing) {
  StubFunction F;
  EXPECT_EQ(F.serialize(), nullptr);
  // Empty data and non-empty data take different error paths; both messages take the name "Stub"
  // from getCompileBackendName.
  std::string empty = ERR_TO_STRING(F.deserialize({}));
  EXPECT_NE(empty.find("Cannot deserialize a compiled function of backend "
                       "Stub from empty data"),
            std::string::npos)
      << empty;
  std::string bytes = ERR_TO_STRING(F.deserialize({'a', 'b'}));
  EXPECT_NE(bytes.find("Compiled functions of backend Stub cannot be "
                       "deserialized"),
            std::string::npos)
      << bytes;
}

TEST(CompiledFunctionDefaults, TheJSONOfTheBaseIsEmpty) {
  llvm::SmallString<128> path;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("compiled", "json", path));
  { std::ofstream(path.c_str()) << "old"; }
  // The stream above is a temporary, closed at the end of its statement, so "old" is on disk by
  // now. Finding the file empty afterwards shows that dumpJSON replaced the contents and did not
  // just leave a new file blank.
  StubFunction F;
  F.dumpJSON(path);
  auto buffer = llvm::MemoryBuffer::getFile(path);
  ASSERT_TRUE(bool(buffer));
  EXPECT_EQ((*buffer)->getBuffer(), "");
  llvm::sys::fs::remove(path);
}

TEST(SupportQueries, FusedActivationsOfConvolutionsAreRefused) {
  Module M;
  Function *F = M.createFunction("f");
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {1, 3, 3, 1}, "in", false);
  auto *filter = M.createConstant(ElemKind::FloatTy, {1, 1, 1, 1}, "filter");
  auto *bias = M.createConstant(ElemKind::FloatTy, {1}, "bias");
  auto *conv = F->createConv("conv", in, filter, bias,
                             M.uniqueType(ElemKind::FloatTy, {1, 3, 3, 1}), 1,
                             1, 0, 1, {1, 1}, NHWC);
  // Each capture must be ended by GetCapturedStderr before the next one starts. The accepted case
  // is captured as well, to show that the check prints nothing when it succeeds.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(checkNoFusionForNode(*conv));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The node is changed in place before the IR is generated below, so the lowered convolution
  // instruction carries the same fused activation.
  conv->setFusedActivation(FusedActivation::RELU);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(checkNoFusionForNode(*conv));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tarq backend does not support fused Activations for: "
            "Convolution");
  EXPECT_TRUE(checkNoFusionForNode(*F->createRELU("relu", in)));

  IRTestBackend B;
  IRFunction IR(F);
  generateIR(IR, B);
  // The message names the instruction kind in lower case, where the node check gives the node kind
  // "Convolution". Everything else in the program must pass.
  for (const Instruction &I : IR.getInstrs()) {
    if (llvm::isa<ConvolutionInst>(&I)) {
      testing::internal::CaptureStderr();
      EXPECT_FALSE(checkNoFusionForInstr(I));
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "Tarq backend does not support fused Activations for: "
                "convolution");
    } else {
      EXPECT_TRUE(checkNoFusionForInstr(I));
    }
  }
}

TEST(SupportQueries, PartialInputsPaddingAndUses) {
  Module M;
  Function *F = M.createFunction("f");
  Function *G = M.createFunction("g");
  auto *data = M.createPlaceholder(ElemKind::FloatTy, {5, 2}, "data", false);
  auto *weights = M.createPlaceholder(ElemKind::FloatTy, {4}, "weights", false);
  auto *indices =
      M.createPlaceholder(ElemKind::Int64ITy, {4}, "indices", false);
  auto *lengths =
      M.createPlaceholder(ElemKind::Int32ITy, {2}, "lengths", false);
  auto *offsets =
      M.createPlaceholder(ElemKind::Int64ITy, {3}, "offsets", false);
  auto *unused = M.createPlaceholder(ElemKind::FloatTy, {2}, "unused", false);
  F->createSave("sls", F->createSparseLengthsSum("s", data, indices, lengths,
                                                 LengthsMode::Variable, 0.0f));
  F->createSave("bag",
                F->createEmbeddingBag("b", data, weights, indices, offsets,
                                      false, LengthsMode::Variable, 0.0f));
  // In another function indices are data: that does not count for F.
  G->createSave("g", G->createRELU("r", indices));

  // The expected answers depend on the operand a placeholder feeds: indices and weights may be
  // partial, offsets need padding, data and lengths neither. For the unused placeholder both hold,
  // because no use rules them out.
  struct Case {
    const Placeholder *PH;
    bool partial, padding, used;
  };
  for (const Case &c :
       {Case{indices, true, false, true}, Case{weights, true, false, true},
        Case{data, false, false, true}, Case{lengths, false, false, true},
        Case{offsets, false, true, true}, Case{unused, true, true, false}}) {
    EXPECT_EQ(allowsPartialInput(c.PH, F), c.partial) << c.PH->getName().str();
    EXPECT_EQ(requiresPadding(c.PH, F), c.padding) << c.PH->getName().str();
    EXPECT_EQ(usedInFunction(c.PH, F), c.used) << c.PH->getName().str();
  }
  // In G the same placeholder feeds a relu as plain data, so the answer belongs to the pair of
  // placeholder and function, not to the placeholder alone.
  EXPECT_FALSE(allowsPartialInput(indices, G));

  // Inputs and outputs over several functions.
  auto *slsOut =
      llvm::cast<Placeholder>(llvm::cast<SaveNode>(F->getNodeByName("sls_save"))
                                  ->getOutput()
                                  .getNode());
  // G comes first although only F writes the save's placeholder, so isOutput has to look past the
  // first function. With an empty list nothing is an input.
  std::vector<const Function *> both{G, F};
  EXPECT_TRUE(isInput(indices, both));
  EXPECT_FALSE(isOutput(indices, both));
  EXPECT_TRUE(isOutput(slsOut, both));
  EXPECT_FALSE(isInput(slsOut, std::vector<const Function *>{G}));
  EXPECT_FALSE(isInput(indices, std::vector<const Function *>{}));
}

/// Compiles through the IR optimizer and lays out a bundle, as the
/// backends do, on whatever thread it is given.
class LayingOutBackend final : public IRTestBackend {
public:
  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &) const override {
    // The IR and the allocator are local to the call, so concurrent calls on this one backend
    // object share the module but no layout state.
    std::unique_ptr<IRFunction> IR = generateAndOptimizeIR(F, *this, true);
    MemoryAllocator all("all", 0, 64);
    auto bundle = runtime::RuntimeBundle::create(*IR, all);
    auto compiled = std::make_unique<StubFunction>();
    // getRuntimeBundle gives access to the stub's own bundle, so this assignment replaces the
    // default one from its constructor. The test later checks that bundle for validity.
    compiled->getRuntimeBundle() = std::move(bundle);
    // The pointer is converted to the base type explicitly, so that the Expected is built from
    // exactly the type it holds.
    return std::unique_ptr<CompiledFunction>(std::move(compiled));
  }
};

/// Several functions of one module compile on several threads, each
/// uniquing the types of its program in the module.
TEST(ParallelCompilation, FunctionsOfOneModuleCompileTogether) {
  Module M;
  llvm::StringMap<BackendOptions> opts;
  std::vector<Function *> functions;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i);
    Function *F = M.createFunction(name);
    auto *in =
        M.createPlaceholder(ElemKind::FloatTy, {4, 4}, name + "_in", false);
    // The same new shapes in every function.
    Node *n = F->createReshape("flat", in, {16});
    // The 16 elements become 2 x 8 and then 8 x 2 after the transpose, so the top-k with k = 1
    // works on rows of two.
    n = F->createTranspose("t", F->createReshape("sq", n, {2, 8}), {1, 0});
    F->createSave("save", F->createTopK("topk", n, 1)->getValues());
    functions.push_back(F);
    opts[name] = BackendOptions();
  }
  // Counted after all the graphs are built, so that any growth comes from compilation alone.
  const size_t typesBefore = M.getTypes().size();
  const int32_t saved = runtime::flags::NumCompilationThreads;
  runtime::flags::NumCompilationThreads = 4;
  LayingOutBackend B;
  auto compiled = B.compileFunctions(functions, opts);
  // The flag is global to the process. It is restored before the ASSERT below, which returns from
  // the test on failure and would otherwise leave four threads set for later tests.
  runtime::flags::NumCompilationThreads = saved;
  ASSERT_TRUE(bool(compiled));
  EXPECT_EQ(compiled->size(), 8u);
  // The programs' new types (the top-k scratch buffers) exist once each.
  std::map<std::string, int> counts;
  // Types are counted by their printed form: had two threads each added the same type, its count
  // would be 2.
  for (const Type &T : M.getTypes()) {
    counts[T.toString()]++;
  }
  for (const auto &entry : counts) {
    EXPECT_EQ(entry.second, 1) << entry.first;
  }
  // Compilation must have added types at all; without this the uniqueness check could pass with
  // nothing for the threads to contend over.
  EXPECT_GT(M.getTypes().size(), typesBefore);
  for (auto &entry : *compiled) {
    EXPECT_TRUE(entry.getValue()->getRuntimeBundle().isValid());
  }
}

} // namespace
