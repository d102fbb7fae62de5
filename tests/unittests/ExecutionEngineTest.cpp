/*
 * Drives ExecutionEngine end to end on the Test backend. The tests that run a network add a
 * constant to an input in the engine's module, compile it, bind tensors to its placeholders and
 * compare the output with floats worked out by hand. The placeholder pointers taken before compile
 * stay the keys for the bindings afterwards. The batch helpers are run with a sample counter that
 * passes the end of the data, and the device tests count what the host manager holds.
 */
#include "RuntimeTestNetworks.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/ExecutionEngine/ExecutionEngine.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

using namespace tarq;
using namespace tarq::testing;

namespace {

class ExecutionEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Runs before each test, so that backend settings left by one test do not reach the next.
    TestBackendControl::reset();
    installNoOpPipeline();
  }

  /// Adds to \p M a function \p name that saves in + delta.
  static Placeholder *addShift(Module &M, const std::string &name,
                               Placeholder *in, float delta) {
    Function *F = M.createFunction(name);
    // The splat takes its type from in, so one helper serves each input shape used here; the
    // placeholder returned is the one the save node writes.
    auto *shift = F->createSplat("shift", in->getType(0), delta);
    return F->createSave(name + "_out", F->createAdd("add", in, shift))
        ->getPlaceholder();
  }
};

} // namespace

TEST_F(ExecutionEngineTest, CompilesAModuleAndRunsIt) {
  ExecutionEngine EE("Test");
  Module &M = EE.getModule();
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {6}, "in", false);
  Placeholder *out = addShift(M, "net", in, 0.5f);
  EE.compile(CompilationMode::Infer);

  PlaceholderBindings bindings;
  // Start 1 and step 2 give 1, 3, 5, 7, 9, 11, so the outputs run from 1.5 to 11.5.
  fillFloats(*bindings.allocate(in), 1, 2);
  bindings.allocate(out);
  EE.run(bindings);
  std::vector<float> expected;
  for (int i = 0; i < 6; i++) {
    expected.push_back(1.0f + 2.0f * float(i) + 0.5f);
  }
  EXPECT_EQ(floatsOf(*bindings.get(out)), expected);
  // After compile the module is the host manager's, but still reachable.
  EXPECT_EQ(EE.getSingleFunctionFromModule()->getName(), "net");
}

TEST_F(ExecutionEngineTest, NamelessRunRunsTheFirstCompiledName) {
  ExecutionEngine EE("Test");
  Module &M = EE.getModule();
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
  // Created in the order b, a on purpose: the nameless run below must pick a, so "first" cannot
  // mean first created.
  Placeholder *outB = addShift(M, "b", in, 2);
  Placeholder *outA = addShift(M, "a", in, 1);
  EE.compile(CompilationMode::Infer);

  PlaceholderBindings bindings;
  fillFloats(*bindings.allocate(in), 0, 1);
  // -7 marks an output that no run has written. Finding it still in outB after the nameless run
  // proves that only one function ran.
  bindings.allocate(outA)->getHandle<float>().clear(-7);
  bindings.allocate(outB)->getHandle<float>().clear(-7);
  EE.run(bindings);
  EXPECT_EQ(floatsOf(*bindings.get(outA)), (std::vector<float>{1, 2}));
  EXPECT_EQ(floatsOf(*bindings.get(outB)), (std::vector<float>{-7, -7}));
  EE.run(bindings, "b");
  EXPECT_EQ(floatsOf(*bindings.get(outB)), (std::vector<float>{2, 3}));
}

TEST_F(ExecutionEngineTest, RunsOverTheCallersContext) {
  ExecutionEngine EE("Test");
  Module &M = EE.getModule();
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {3}, "in", false);
  Placeholder *out = addShift(M, "net", in, -1);
  EE.compile(CompilationMode::Infer);
  ExecutionContext context;
  // Step 0 makes all three inputs 5, and the delta of -1 turns each into 4.
  fillFloats(*context.getPlaceholderBindings()->allocate(in), 5, 0);
  context.getPlaceholderBindings()->allocate(out);
  EE.run(context);
  EXPECT_EQ(outputOf(context, out), (std::vector<float>{4, 4, 4}));
}

TEST_F(ExecutionEngineTest, DeviceCountGivesThatManyDevices) {
  ExecutionEngine EE("Test", 0, /*ignoreUserDeviceConfig=*/true, 2);
  EXPECT_EQ(EE.getHostManager().numDevices(), 2u);
  EXPECT_EQ(EE.getBackend().getBackendName(), "Test");
  // Changing the backend of a live engine replaces its devices too: the count goes from 2 to 3.
  EE.setBackendName("TestAlt", 3);
  EXPECT_EQ(EE.getHostManager().numDevices(), 3u);
  EXPECT_EQ(EE.getBackendName(), "TestAlt");
}

TEST_F(ExecutionEngineTest, DeviceFileDecidesTheDevices) {
  llvm::SmallString<64> path;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("engine", "yaml", path));
  {
    // The scope closes the stream, which flushes the three entries to disk before an engine reads
    // the file.
    std::error_code ec;
    llvm::raw_fd_ostream os(path, ec);
    for (int i = 0; i < 3; i++) {
      os << "- name: d" << i << "\n  backendName: Test\n  parameters: \"\"\n";
    }
  }
  runtime::loadDeviceConfigsFileOpt = path.str().str();
  {
    // With false the device file counts, and its three entries win over the device count of 1
    // passed here.
    ExecutionEngine EE("Test", 0, false, 1);
    EXPECT_EQ(EE.getHostManager().numDevices(), 3u);
  }
  // The file still names Test, so an engine for TestAlt must abort. The death test runs that in a
  // child process, and this one goes on to the cleanup.
  EXPECT_DEATH(ExecutionEngine("TestAlt", 0, false, 1),
               "Expected backend name to match the ExecutionEngine");
  // The option is global, so it is cleared before the file it names is removed; a later engine
  // would otherwise look for that file.
  runtime::loadDeviceConfigsFileOpt = "";
  llvm::sys::fs::remove(path);
}

TEST_F(ExecutionEngineTest, RunBatchFillsConsecutiveSamplesAndWraps) {
  ExecutionEngine EE("Test");
  Module &M = EE.getModule();
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4, 2}, "in", false);
  Placeholder *out = addShift(M, "net", in, 0);
  EE.compile(CompilationMode::Infer);

  Tensor samples(ElemKind::FloatTy, {10, 2});
  fillFloats(samples, 0, 1);
  PlaceholderBindings bindings;
  bindings.allocate(in);
  bindings.allocate(out);
  // Row r holds 2r and 2r + 1, so row 8 gives 16 and 17. Only the row index wraps at 10; the
  // counter itself goes on to 8 + 4 = 12.
  size_t counter = 8;
  runBatch(EE, bindings, 1, counter, {in}, {&samples});
  EXPECT_EQ(counter, 12u);
  // Samples 8, 9, 0 and 1.
  EXPECT_EQ(floatsOf(*bindings.get(out)),
            (std::vector<float>{16, 17, 18, 19, 0, 1, 2, 3}));
}

TEST_F(ExecutionEngineTest, EvalBatchCountsSamplesOnAndWrapsLabels) {
  ExecutionEngine EE("Test");
  Module &M = EE.getModule();
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "in", false);
  Placeholder *out = addShift(M, "net", in, 10);
  EE.compile(CompilationMode::Infer);

  Tensor samples(ElemKind::FloatTy, {3, 3});
  fillFloats(samples, 0, 1);
  Tensor labels(ElemKind::Int64ITy, {3});
  for (int64_t i = 0; i < 3; i++) {
    labels.getHandle<int64_t>().raw(i) = 100 + i;
  }
  PlaceholderBindings bindings;
  bindings.allocate(in);
  bindings.allocate(out);
  // Two iterations of batch size 2 from sample 2 show the callback indices 2 to 5, unwrapped,
  // while rows and labels are taken modulo 3: index 3 reads row 0 and label 100.
  size_t counter = 2;
  // Holds plain copies, so the checks after the call do not depend on how long the callback's
  // tensors live.
  struct Seen {
    std::vector<float> in, out;
    int64_t label;
    size_t index;
  };
  std::vector<Seen> seen;
  evalBatch(EE, bindings, 2, counter, in, out, samples, labels, "",
            [&](const Tensor &sampleIn, const Tensor &sampleOut,
                const Tensor &label, size_t index) {
              seen.push_back({floatsOf(sampleIn), floatsOf(sampleOut),
                              label.getHandle<int64_t>().raw(0), index});
            });
  EXPECT_EQ(counter, 6u);
  ASSERT_EQ(seen.size(), 4u);
  const size_t indices[] = {2, 3, 4, 5};
  const int64_t labelValues[] = {102, 100, 101, 102};
  const int sampleRows[] = {2, 0, 1, 2};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(seen[i].index, indices[i]);
    EXPECT_EQ(seen[i].label, labelValues[i]);
    // Rows have three elements counting up from 0, so row 2 starts at 6 and its output at 16.
    const float first = float(sampleRows[i] * 3);
    EXPECT_EQ(seen[i].in, (std::vector<float>{first, first + 1, first + 2}));
    EXPECT_EQ(seen[i].out,
              (std::vector<float>{first + 10, first + 11, first + 12}));
  }
}

TEST_F(ExecutionEngineTest, UpdatingInputsTakesTheirTypes) {
  Module M;
  auto *a = M.createPlaceholder(ElemKind::FloatTy, {2}, "a/b", false);
  PlaceholderBindings bindings;
  bindings.allocate(a);
  Tensor wider(ElemKind::FloatTy, {5});
  fillFloats(wider, 3, 1);
  // The placeholder was declared with 2 elements, yet the tensor bound to it must take over the 5
  // of its source.
  updateInputPlaceholdersByName(bindings, &M, {"a/b"}, {&wider});
  EXPECT_EQ(bindings.get(a)->dims(), llvm::ArrayRef<dim_t>({5}));
  EXPECT_EQ(floatsOf(*bindings.get(a)), floatsOf(wider));
  EXPECT_DEATH(updateInputPlaceholdersByName(bindings, &M, {"nope"}, {&wider}),
               "No placeholder is named nope");
}
