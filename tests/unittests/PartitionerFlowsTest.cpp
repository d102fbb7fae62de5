/*
 * Builds small graphs in memory, hands them to a Partitioner with described devices, and checks
 * the DAG that comes back, the functions left in the module, or the error. The base fixture owns
 * the module and resets the test backends around each test, and its chain() makes models whose
 * byte sizes can be worked out by hand. Derived fixtures add a user plan or a pre-partitioned
 * config, which a test alters before it calls run(). The parameterized suites start from a valid
 * setup and spoil it one row at a time. Where a test checks both code and message, codeOf() must
 * come before messageOf(), because the latter consumes the error.
 */
#include "RuntimeTestBackend.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Partitioner/Partitioner.h"
#include "tarq/Partitioner/PartitionerUtils.h"
#include "tarq/Partitioner/PipelineHooks.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"

#include "gtest/gtest.h"

#include <set>

using namespace tarq;
using namespace tarq::testing;
using runtime::DeviceIDTy;

namespace {

// Sets just the backend name and the memory in bytes; tests that need peakCompute or
// nonSupportedNodes assign them on the returned value.
runtime::DeviceInfo device(const std::string &backend, uint64_t memory) {
  runtime::DeviceInfo info;
  info.backendName = backend;
  info.availableMemory = memory;
  return info;
}

// Takes the error by value and empties it, so callers have to move it in and cannot look at it
// afterwards. An error without a value gives an empty string.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

// Peeks without consuming, so the same error can still go to messageOf(). UNKNOWN is returned both
// for an error that carries that code and when there is no value to read.
ErrorValue::ErrorCode codeOf(const Error &err) {
  return err.peekErrorValue() ? err.peekErrorValue()->getErrorCode()
                              : ErrorValue::ErrorCode::UNKNOWN;
}

// Each test gets a fresh fixture and so an empty module, which lets tests reuse names such as "f".
class PartitionerFlows : public ::testing::Test {
protected:
  // The reset runs before and after a test, so unsupported kinds set for a backend by one test do
  // not leak into the next, even when an assertion ends the test early.
  void SetUp() override {
    TestBackendControl::reset();
    installNoOpPipeline();
  }
  void TearDown() override { TestBackendControl::reset(); }

  /// A chain of \p steps Adds of 64-float constants after \p in.
  Function *chain(const std::string &name, int steps) {
    // Each step reads its own 256-byte constant (64 floats of 4 bytes) and the input takes another
    // 256, so a chain of n Adds needs (n + 1) * 256 bytes: 768 for two steps. Tests choose device
    // memory around these sums.
    Function *F = M.createFunction(name);
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {64}, name + "_in", false);
    NodeValue v = in->getOutput();
    for (int i = 0; i < steps; i++) {
      auto *c = M.createConstant(ElemKind::FloatTy, {64},
                                 name + "_c" + std::to_string(i));
      fillFloats(c->getPayloadMutable(), 0, 1);
      // Feeding the previous result back in makes every Add depend on the one before, so the nodes
      // have a single possible order.
      v = F->createAdd(name + "_add" + std::to_string(i), v, c);
    }
    F->createSave(name + "_out", v);
    return F;
  }

  // Names come in the module's own order. Tests compare the whole list to show which functions a
  // flow kept, replaced or never made.
  std::vector<std::string> functionNames() const {
    std::vector<std::string> names;
    for (const Function *F : M.getFunctions()) {
      names.push_back(F->getName().str());
    }
    return names;
  }

  // Partitioners get a pointer to this module and may replace its functions, so Function pointers
  // taken before partition() should not be used after a split.
  Module M;
};

// Lists the partitions only; the root is held apart from dag.nodes and is checked separately.
std::vector<std::string> nodeNames(const runtime::DAG &dag) {
  std::vector<std::string> names;
  for (const auto &node : dag.nodes) {
    names.push_back(node->name);
  }
  return names;
}

} // namespace

// Distinct backend names decide the answer, not the number of devices: two "Test" devices with
// different memory still count as one backend.
TEST_F(PartitionerFlows, DevicesOfSeveralBackendsAreMultiBackend) {
  struct Case {
    std::vector<runtime::DeviceInfo> devices;
    bool multi;
  } cases[] = {
      {{device("Test", 1)}, false},
      {{device("Test", 1), device("Test", 2)}, false},
      {{device("Test", 1), device("TestAlt", 2)}, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Partitioner(&M, c.devices).isMultiBackend(), c.multi);
  }
}

// Two Test devices collapse into one map entry, while TestAlt gets its own. The backends come out
// in the order in which their names first appear among the devices.
TEST_F(PartitionerFlows, BackendMapSummarisesDevicesPerBackend) {
  std::vector<runtime::DeviceInfo> devices{device("Test", 1000),
                                           device("Test", 2000),
                                           device("TestAlt", 500)};
  // The values run opposite to the memory sizes: Test is expected to report 2000 bytes from the
  // second device but peakCompute 7 from the first, so copying either device whole would fail.
  devices[0].peakCompute = 7;
  devices[1].peakCompute = 9;
  Partitioner partitioner(&M, devices);
  BackendMapTy map;
  std::vector<std::unique_ptr<Backend>> owned;
  std::vector<Backend *> backends;
  // ERR_TO_BOOL consumes the error and is true on failure, hence the ASSERT_FALSE.
  ASSERT_FALSE(ERR_TO_BOOL(partitioner.genBackendMap(map, owned, backends)));
  ASSERT_EQ(backends.size(), 2u);
  EXPECT_EQ(backends[0]->getBackendName(), "Test");
  EXPECT_EQ(backends[1]->getBackendName(), "TestAlt");
  EXPECT_EQ(map["Test"].deviceCount, 2u);
  EXPECT_EQ(map["Test"].memorySize, 2000u);
  EXPECT_EQ(map["Test"].peakCompute, 7);
  EXPECT_EQ(map["TestAlt"].deviceCount, 1u);
  // Building it again counts every device once.
  ASSERT_FALSE(ERR_TO_BOOL(partitioner.genBackendMap(map, owned, backends)));
  EXPECT_EQ(map["Test"].deviceCount, 2u);
  EXPECT_EQ(owned.size(), 2u);
}

TEST_F(PartitionerFlows, BadDeviceDescriptionsAreErrors) {
  struct Case {
    runtime::DeviceInfo device;
    const char *message;
  } cases[] = {
      {device("NoSuchBackend", 100),
       "Cannot find registered backend: NoSuchBackend"},
      {[] {
         auto d = device("Test", 100);
         // Add is a real kind and NotAKind is not, so the list is read past its first entry and
         // the message names just the unknown one.
         d.nonSupportedNodes = "Add,NotAKind";
         return d;
       }(),
       "Unknown node name: NotAKind"},
  };
  for (const Case &c : cases) {
    chain("net", 1);
    Partitioner partitioner(&M, {c.device});
    CompilationContext cctx;
    auto result = partitioner.partition(cctx);
    ASSERT_FALSE(bool(result));
    Error err = result.takeError();
    // The code has to be read first, since the next line moves the error away.
    EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::PARTITIONER_ERROR);
    EXPECT_EQ(messageOf(std::move(err)), c.message);
    // Erasing the functions lets the next round create "net" again in the same module.
    M.eraseFunctions();
  }
  // An empty device list must also end in an error. Only the failure is checked here, not its code
  // or message.
  Partitioner none(&M, {});
  CompilationContext cctx;
  EXPECT_FALSE(bool(none.partition(cctx)));
}

// Counted by distinct placeholders read, a and b both need 20 bytes (5 floats), and the tie goes
// to a, the first one created. Counting the Save target "big" would add 40 bytes to b and make it
// win.
TEST_F(PartitionerFlows, RepresentativeFunctionHasTheLargestInputs) {
  Function *a = M.createFunction("a");
  Function *b = M.createFunction("b");
  auto *big = M.createPlaceholder(ElemKind::FloatTy, {10}, "big", false);
  auto *small = M.createPlaceholder(ElemKind::FloatTy, {5}, "small", false);
  // The placeholder read twice counts once; the one a Save writes not at all.
  a->createSave("sa", a->createAdd("x", small, small));
  b->createSave("sb", b->createRelu("y", small), big);
  Partitioner partitioner(&M, {device("Test", 1)});
  // The size goes in as a starting amount and comes back with the chosen function's inputs added:
  // 100 + 20 = 120. Counting "small" twice would give 140.
  uint64_t size = 100;
  EXPECT_EQ(partitioner.selectRepFunc(&M, size), a);
  EXPECT_EQ(size, 120u);
  Module empty;
  // With no function to choose, the size is set to 0 instead of keeping the 5 passed in.
  size = 5;
  EXPECT_EQ(partitioner.selectRepFunc(&empty, size), nullptr);
  EXPECT_EQ(size, 0u);
}

// The two chains hold 768 bytes of constants and at most 512 of inputs, far below the 1 MiB
// device, so each function becomes a DAG with one partition.
TEST_F(PartitionerFlows, ModelSmallerThanADeviceIsNotSplit) {
  chain("f", 2);
  chain("g", 1);
  Partitioner partitioner(&M, {device("Test", 1 << 20)});
  CompilationContext cctx;
  // Without a plan, the replication count of the context is what the partitions get.
  cctx.replicationCount = 2;
  auto result = partitioner.partition(cctx);
  ASSERT_TRUE(bool(result));
  ASSERT_EQ(result->size(), 2u);
  for (const runtime::DAG &dag : *result) {
    ASSERT_EQ(dag.nodes.size(), 1u);
    // An unsplit function keeps its name, so the root and its only partition are called the same.
    EXPECT_EQ(dag.nodes[0]->name, dag.root->name);
    EXPECT_EQ(dag.nodes[0]->backendName, "Test");
    EXPECT_EQ(dag.nodes[0]->logicalDevices, std::vector<DeviceIDTy>{0});
    EXPECT_EQ(dag.nodes[0]->replicationCount, 2u);
    EXPECT_EQ(dag.root->children.size(), 1u);
  }
  // Both functions are still there and nothing was added: this path uses them in place without
  // cloning.
  EXPECT_EQ(functionNames(), (std::vector<std::string>{"f", "g"}));
}

// Pins the boundary of the whole-model case: fitting takes strictly less than the device's memory,
// so an equal size goes on to the split, which one device cannot satisfy.
TEST_F(PartitionerFlows, ModelOfExactlyTheDeviceMemoryIsSplit) {
  Function *F = chain("f", 2);
  uint64_t size = M.getConstantsSize();
  Partitioner probe(&M, {device("Test", 1)});
  // Adds the input placeholder to the constants, 512 + 256 = 768 bytes, in place. It must run
  // before the device below is built from size.
  probe.selectRepFunc(&M, size);
  (void)F;
  // One device of exactly the model's size: the split needs more devices.
  Partitioner partitioner(&M, {device("Test", size)});
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  ASSERT_FALSE(bool(result));
  EXPECT_NE(messageOf(result.takeError()).find("Partition failed"),
            std::string::npos);
}

// The whole chain needs 7 * 256 = 1792 bytes, more than one device's 1024, so it has to be split.
// Three partitions of two Adds are enough and the fourth device stays unused.
TEST_F(PartitionerFlows, LoadBalancedSplitSpreadsAChainOverDevices) {
  chain("f", 6);
  // 64 floats are 256 bytes: a device holds a partition of two Adds.
  std::vector<runtime::DeviceInfo> devices(4, device("Test", 1024));
  Partitioner partitioner(&M, devices);
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  const runtime::DAG &dag = result->front();
  // The root keeps the name of the original function, although that function is gone from the
  // module by the end.
  EXPECT_EQ(dag.root->name, "f");
  EXPECT_EQ(nodeNames(dag),
            (std::vector<std::string>{"f_part1", "f_part2", "f_part3"}));
  // A pipeline: each partition feeds the next, each on its own device.
  for (size_t i = 0; i < dag.nodes.size(); i++) {
    EXPECT_EQ(dag.nodes[i]->logicalDevices, std::vector<DeviceIDTy>{i});
    EXPECT_EQ(dag.nodes[i]->parents.size(), 1u);
    EXPECT_EQ(dag.nodes[i]->parents[0],
              i ? dag.nodes[i - 1].get() : dag.root.get());
    EXPECT_LE(dag.nodes[i]->size, 1024u);
    // Two Adds each, with a Save of what the next partition reads or of
    // the network's output.
    EXPECT_EQ(M.getFunction(dag.nodes[i]->name)->getNodes().size(), 3u);
  }
  // The partitions replace the original; leaving it in place would keep a second copy of the same
  // nodes in the module.
  EXPECT_FALSE(M.hasFunction("f"));
}

// The total of 768 bytes is well under the 2000 available, so it is the size of a single node that
// stops the split.
TEST_F(PartitionerFlows, NodeLargerThanADeviceEndsTheBalancedSplit) {
  Function *F = M.createFunction("f");
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {64}, "in", false);
  auto *c = M.createConstant(ElemKind::FloatTy, {64}, "c");
  auto *d = M.createConstant(ElemKind::FloatTy, {64}, "d");
  // Node "a" reads in and c, 2 * 256 = 512 bytes, which exceeds a 500-byte device even when that
  // device is empty.
  F->createSave("out", F->createAdd("big", F->createAdd("a", in, c), d));
  // Storage of the first Add alone is 512 bytes.
  Partitioner partitioner(&M, std::vector<runtime::DeviceInfo>(
                                  4, device("Test", 500)));
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  ASSERT_FALSE(bool(result));
  Error err = result.takeError();
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::PARTITIONER_ERROR);
  // The second line says what is needed and what the devices have: in, c
  // and d of 256 bytes each, four devices of 500 bytes.
  EXPECT_EQ(messageOf(std::move(err)),
            "Load balance partition error\nThe network does not fit in the "
            "given device memory: it needs 768 bytes and the 4 Test device(s) "
            "have 2000 bytes (500 bytes each at most); the node 'a' needs 512 "
            "bytes, more than any device it may go to has left");
}

// The instance count is the usable devices divided by the logical ones, rounded down. Copy k of
// logical device d goes to d + k * logical: with 2 logical devices out of 6, device 1 also gets 3
// and 5. A limit of 0 means no limit, a limit of 4 gives two copies, and 3 devices give one copy
// with the last device idle.
TEST_F(PartitionerFlows, HostSaturationReplicatesOverIdleDevices) {
  struct Case {
    unsigned logical;
    size_t devices;
    size_t limit;
    std::vector<std::vector<DeviceIDTy>> expected;
    uint32_t instances;
  } cases[] = {
      {2, 6, 0, {{0, 2, 4}, {1, 3, 5}}, 3},
      {2, 6, 4, {{0, 2}, {1, 3}}, 2},
      {2, 3, 0, {{0}, {1}}, 1},
  };
  for (const Case &c : cases) {
    Partitioner partitioner(
        &M, std::vector<runtime::DeviceInfo>(c.devices, device("Test", 1)));
    // The DAG is assembled by hand because saturateHost() works on the device lists of the nodes;
    // no function or partition() call is involved.
    DAGListTy dags(1);
    dags[0].root = std::make_unique<runtime::DAGNode>();
    for (DeviceIDTy id : {0, 1}) {
      dags[0].nodes.push_back(std::make_unique<runtime::DAGNode>());
      dags[0].nodes.back()->logicalDevices = {id};
    }
    partitioner.saturateHost(c.logical, dags, c.limit);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ(dags[0].nodes[i]->logicalDevices, c.expected[i]);
      EXPECT_EQ(dags[0].nodes[i]->instanceCount, c.instances);
    }
  }
}

// The graph is a straight line a, b, c, with the Mul in the middle. Both Relus can run on Test,
// but they cannot share a partition: it would feed the Mul and wait for it at once, a cycle
// between partitions.
TEST_F(PartitionerFlows, BackendsSplitByWhatTheirDevicesAccept) {
  // Test refuses Mul on its device; TestAlt runs everything.
  Function *F = M.createFunction("f");
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  auto *a = F->createRelu("a", in);
  auto *b = F->createMul("b", a, a);
  auto *c = F->createRelu("c", b);
  F->createSave("out", c);
  std::vector<runtime::DeviceInfo> devices{device("Test", 1 << 20),
                                           device("TestAlt", 1 << 20)};
  // The restriction sits on the device description, not on the backend, so this also shows that
  // per-device lists take part in choosing a backend.
  devices[0].nonSupportedNodes = "Mul";
  Partitioner partitioner(&M, devices);
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  const runtime::DAG &dag = result->front();
  // Test, TestAlt, Test along the chain: three pieces, each its own
  // partition.
  ASSERT_EQ(dag.nodes.size(), 3u);
  // A multiset checks how many partitions each backend got without depending on the order of the
  // nodes in the DAG.
  std::multiset<std::string> backends;
  for (const auto &node : dag.nodes) {
    backends.insert(node->backendName);
  }
  EXPECT_EQ(backends.count("Test"), 2u);
  EXPECT_EQ(backends.count("TestAlt"), 1u);
  for (const auto &node : dag.nodes) {
    Function *P = M.getFunction(node->name);
    ASSERT_TRUE(P);
    for (const Node &N : P->getNodes()) {
      // Counting backends alone would not show where the Mul went, so its partition is looked up
      // by name and checked.
      if (N.getKind() == Kinded::Kind::MulNodeKind) {
        EXPECT_EQ(node->backendName, "TestAlt");
      }
    }
  }
}

// Both backends must refuse Add, since support from either would be enough to place the node. The
// devices have one byte each, yet the error is about support and not about memory.
TEST_F(PartitionerFlows, NodeNoBackendRunsIsRefused) {
  chain("f", 1);
  TestBackendControl::setUnsupportedKinds("Test", {Kinded::Kind::AddNodeKind});
  TestBackendControl::setUnsupportedKinds("TestAlt", {Kinded::Kind::AddNodeKind});
  Partitioner partitioner(&M, {device("Test", 1), device("TestAlt", 1)});
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  ASSERT_FALSE(bool(result));
  EXPECT_EQ(messageOf(result.takeError()),
            "Node is not supported by any of the provided backends");
}

// Profiling is refused when the only device is not a CPU one, and the function must survive the
// refusal.
TEST_F(PartitionerFlows, ProfilingNeedsTheCPUBackend) {
  chain("f", 1);
  Partitioner partitioner(&M, {device("Test", 1)});
  CompilationContext cctx;
  cctx.precisionConfiguration.quantizationMode =
      PrecisionConfiguration::QuantizationMode::Profile;
  auto result = partitioner.partition(cctx);
  ASSERT_FALSE(bool(result));
  EXPECT_NE(messageOf(result.takeError()).find("CPU backend"),
            std::string::npos);
  EXPECT_TRUE(M.hasFunction("f"));
}

namespace {

/// f: a = relu(in), b = relu(a), c = relu(b), saved; a plan splits it.
class PlanFlows : public PartitionerFlows {
protected:
  // The base setup has to run first to put the backends in a known state. The plan is left without
  // any node assignments; each test adds those it needs. The Save made as "out" is a node called
  // "out_save", the name that plans must use.
  void SetUp() override {
    PartitionerFlows::SetUp();
    Function *F = M.createFunction("f");
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
    auto *a = F->createRelu("a", in);
    auto *b = F->createRelu("b", a);
    F->createSave("out", F->createRelu("c", b));
    plan.funcName = "f";
    plan.numOfPartitions = 3;
    plan.partitionNames = {"p0", "p1", "p2"};
    plan.backendNames = {"Test", "Test", "Test"};
  }

  // Passes the plan as it stands at the time of the call, so tests finish editing it first. The
  // false says that the functions are not optimized yet.
  Expected<DAGListTy> run(unsigned devices = 3) {
    Partitioner partitioner(
        &M, std::vector<runtime::DeviceInfo>(devices, device("Test", 1 << 20)),
        false, plan);
    CompilationContext cctx;
    return partitioner.partition(cctx);
  }

  // Skips Saves because splitting adds them for values that cross partitions. The partition must
  // exist, as the lookup result is used directly.
  std::vector<std::string> nodesOf(const std::string &partition) {
    std::vector<std::string> names;
    for (const Node &N : M.getFunction(partition)->getNodes()) {
      if (!llvm::isa<SaveNode>(N)) {
        names.push_back(N.getName().str());
      }
    }
    return names;
  }

  runtime::PartitionConfig plan;
};

} // namespace

// Partitions 0 and 2 are named by nodes and 1 is not, so the unlisted "b" lands in partition 1.
TEST_F(PlanFlows, UnlistedNodesGoToTheOnePartitionNoNodeNames) {
  plan.nodeToPartition["a"] = 0;
  plan.nodeToPartition["c"] = 2;
  plan.nodeToPartition["out_save"] = 2;
  // Keyed by partition index. Partitions without an entry get a count of 1, hence the expected 1,
  // 3, 1.
  plan.replicationCounts[1] = 3;
  auto result = run();
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  EXPECT_EQ(nodesOf("p0"), std::vector<std::string>{"a"});
  EXPECT_EQ(nodesOf("p1"), std::vector<std::string>{"b"});
  EXPECT_EQ(nodesOf("p2"), std::vector<std::string>{"c"});
  EXPECT_FALSE(M.hasFunction("f"));
  const runtime::DAG &dag = result->front();
  std::vector<uint32_t> replicas;
  std::vector<std::vector<DeviceIDTy>> logical;
  for (const auto &node : dag.nodes) {
    replicas.push_back(node->replicationCount);
    logical.push_back(node->logicalDevices);
  }
  // With no logical devices in the plan, the partitions are numbered 0, 1, 2 in order.
  EXPECT_EQ(replicas, (std::vector<uint32_t>{1, 3, 1}));
  EXPECT_EQ(logical,
            (std::vector<std::vector<DeviceIDTy>>{{0}, {1}, {2}}));
}

TEST_F(PlanFlows, GivenLogicalDevicesAndHintsAreKept) {
  plan.nodeToPartition["a"] = 0;
  plan.nodeToPartition["b"] = 1;
  plan.nodeToPartition["c"] = 2;
  plan.nodeToPartition["out_save"] = 2;
  // Reversed so that it differs from the default numbering; otherwise ignoring the plan's list
  // would go unnoticed.
  plan.logicalIDs = {{2}, {1}, {0}};
  BackendHints hints;
  hints.executionUnits = 5;
  plan.backendHints = {hints, BackendHints(), BackendHints()};
  auto result = run();
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  const runtime::DAG &dag = result->front();
  EXPECT_EQ(dag.nodes[0]->logicalDevices, std::vector<DeviceIDTy>{2});
  EXPECT_EQ(dag.nodes[0]->backendHints.executionUnits, 5u);
  EXPECT_EQ(dag.nodes[2]->logicalDevices, std::vector<DeviceIDTy>{0});
}

// One broken plan: a label for failure output, a function that spoils a valid plan, and a part of
// the message expected in return.
struct BadPlan {
  const char *what;
  std::function<void(runtime::PartitionConfig &)> spoil;
  const char *message;
};

class BadPlans : public PlanFlows,
                 public ::testing::WithParamInterface<BadPlan> {};

// The starting assignments are valid, because "c" and "out_save" would go to partition 2, the only
// one not named. The refusal therefore comes from the spoiled field.
TEST_P(BadPlans, AreRefusedBeforeAnyFunctionIsMade) {
  plan.nodeToPartition["a"] = 0;
  plan.nodeToPartition["b"] = 1;
  GetParam().spoil(plan);
  auto result = run();
  ASSERT_FALSE(bool(result)) << GetParam().what;
  Error err = result.takeError();
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::PARTITIONER_ERROR)
      << GetParam().what;
  EXPECT_NE(messageOf(std::move(err)).find(GetParam().message),
            std::string::npos)
      << GetParam().what;
  // The check on names shows that the plan is validated up front: no partition was created and "f"
  // is still there.
  EXPECT_EQ(functionNames(), std::vector<std::string>{"f"}) << GetParam().what;
}

// Each row breaks one rule of a three-partition plan. Partition indexes run from 0 to 2, so 3 is
// the first one out of range.
INSTANTIATE_TEST_SUITE_P(
    Plans, BadPlans,
    ::testing::Values(
        BadPlan{"a missing function",
                [](runtime::PartitionConfig &p) { p.funcName = "nope"; },
                "Can't find function nope in current module."},
        BadPlan{"too few names",
                [](runtime::PartitionConfig &p) { p.partitionNames.pop_back(); },
                "need as many names"},
        BadPlan{"a node index past the partitions",
                [](runtime::PartitionConfig &p) { p.nodeToPartition["c"] = 3; },
                "node c is given partition 3 of 3"},
        BadPlan{"a replication count past the partitions",
                [](runtime::PartitionConfig &p) { p.replicationCounts[7] = 2; },
                "a replication count for partition 7 of 3"},
        BadPlan{"a replication count of 0",
                [](runtime::PartitionConfig &p) { p.replicationCounts[1] = 0; },
                "Partition p1 has a replication count of 0"},
        BadPlan{"a backend without devices",
                [](runtime::PartitionConfig &p) { p.backendNames[2] = "TestAlt"; },
                "no device of backend \"TestAlt\""},
        BadPlan{"a repeated name",
                [](runtime::PartitionConfig &p) { p.partitionNames[2] = "p0"; },
                "\"p0\" is empty, repeated or names an existing function"},
        BadPlan{"short logical device lists",
                [](runtime::PartitionConfig &p) { p.logicalIDs = {{0}}; },
                "1 logical device lists for 3 partitions"}));

// The node left out is "out_save". Unlike the case with one unnamed partition, there is no
// partition left to take it, so the plan is refused.
TEST_F(PlanFlows, UnlistedNodesWithEveryPartitionNamedAreRefused) {
  plan.nodeToPartition["a"] = 0;
  plan.nodeToPartition["b"] = 1;
  plan.nodeToPartition["c"] = 2;
  auto result = run();
  ASSERT_FALSE(bool(result));
  EXPECT_NE(messageOf(result.takeError()).find("every partition is named"),
            std::string::npos);
}

namespace {

/// Two pre-made partitions joined by a placeholder, as an importer gives
/// them.
class PrePartitioned : public PartitionerFlows {
protected:
  void SetUp() override {
    PartitionerFlows::SetUp();
    auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
    // The Save in p0 writes this placeholder and the Relu in p1 reads it. That shared use is what
    // links the two partitions; the config states no edge.
    auto *mid = M.createPlaceholder(ElemKind::FloatTy, {4}, "mid", false);
    Function *p0 = M.createFunction("p0");
    p0->createSave("toMid", p0->createRelu("a", in), mid);
    Function *p1 = M.createFunction("p1");
    p1->createSave("out", p1->createRelu("b", mid));
    config.funcName = "net";
    // The lists below run parallel to this one, one entry per function. Only p1 has a backend
    // option and a replication count above 1, so values given to the wrong partition would show.
    config.funcs = {p0, p1};
    config.logicalIDs = {{0}, {1}};
    config.backendHints = {BackendHints(), BackendHints()};
    config.backendSpecificOpts = {{}, {{"k", "v"}}};
    config.replicationCounts = {1, 2};
  }

  Expected<DAGListTy> run(std::vector<runtime::DeviceInfo> devices = {
                              device("Test", 1 << 20),
                              device("Test", 1 << 20)},
                          bool saturate = false) {
    Partitioner partitioner(&M, devices);
    CompilationContext cctx;
    // The context holds a pointer to the fixture's config, so changes made by a test before run()
    // are what the partitioner sees.
    cctx.prePartitionedConfig = &config;
    cctx.saturateHost = saturate;
    return partitioner.partition(cctx);
  }

  runtime::PrePartitionedConfig config;
};

} // namespace

// "net" is the name for the DAG root alone and no function is called that. The given functions are
// used as they are, and p1's parent is found through "mid".
TEST_F(PrePartitioned, GivenFunctionsBecomeThePartitions) {
  auto result = run();
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  const runtime::DAG &dag = result->front();
  EXPECT_EQ(dag.root->name, "net");
  EXPECT_EQ(nodeNames(dag), (std::vector<std::string>{"p0", "p1"}));
  EXPECT_EQ(dag.nodes[1]->parents[0], dag.nodes[0].get());
  EXPECT_EQ(dag.nodes[1]->replicationCount, 2u);
  EXPECT_EQ(dag.nodes[1]->backendSpecificOpts.at("k"), "v");
  EXPECT_EQ(functionNames(), (std::vector<std::string>{"p0", "p1"}));
}

TEST_F(PrePartitioned, SaturationCountsTheDistinctLogicalDevices) {
  // Three entries but two distinct devices, so 4 / 2 = 2 copies and p1 runs on 1 and 1 + 2 = 3.
  // Dividing by the three entries would leave a single copy.
  config.logicalIDs = {{0, 1}, {1}};
  auto result = run(std::vector<runtime::DeviceInfo>(4, device("Test", 1 << 20)),
                    /*saturate=*/true);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  EXPECT_EQ(result->front().nodes[1]->logicalDevices,
            (std::vector<DeviceIDTy>{1, 3}));
  EXPECT_EQ(result->front().nodes[1]->instanceCount, 2u);
}

// Like BadPlan, but with the error code in the row, because some of these refusals carry UNKNOWN,
// and with the full message instead of a part of it.
struct BadPrePartition {
  const char *what;
  std::function<void(runtime::PrePartitionedConfig &)> spoil;
  ErrorValue::ErrorCode code;
  const char *message;
};

class BadPrePartitions
    : public PrePartitioned,
      public ::testing::WithParamInterface<BadPrePartition> {};

TEST_P(BadPrePartitions, AreRefused) {
  GetParam().spoil(config);
  auto result = run();
  ASSERT_FALSE(bool(result)) << GetParam().what;
  Error err = result.takeError();
  EXPECT_EQ(codeOf(err), GetParam().code) << GetParam().what;
  EXPECT_EQ(messageOf(std::move(err)), GetParam().message) << GetParam().what;
}

// Each row starts from the valid two-partition config. The fixture leaves backendNames empty,
// which is accepted; once names are given, they have to match the backend of the devices.
INSTANTIATE_TEST_SUITE_P(
    Configs, BadPrePartitions,
    ::testing::Values(
        BadPrePartition{
            "options of one function only",
            [](runtime::PrePartitionedConfig &c) {
              c.backendSpecificOpts.pop_back();
              c.backendHints.pop_back();
            },
            ErrorValue::ErrorCode::UNKNOWN,
            "Number of Functions must equal number of backendSpecificOpts"},
        BadPrePartition{"a backend name that differs",
                        [](runtime::PrePartitionedConfig &c) {
                          c.backendNames = {"Test", "Other"};
                        },
                        ErrorValue::ErrorCode::UNKNOWN,
                        "Mismatch on backendName for partition"},
        BadPrePartition{"logical devices for one function only",
                        [](runtime::PrePartitionedConfig &c) {
                          c.logicalIDs.pop_back();
                        },
                        ErrorValue::ErrorCode::PARTITIONER_ERROR,
                        "Invalid pre-partitioned model: 2 partitions but "
                        "logical devices for 1"},
        BadPrePartition{"a replication count of 0",
                        [](runtime::PrePartitionedConfig &c) {
                          c.replicationCounts[0] = 0;
                        },
                        ErrorValue::ErrorCode::PARTITIONER_ERROR,
                        "Partition p0 has a replication count of 0"},
        BadPrePartition{"a function listed twice",
                        [](runtime::PrePartitionedConfig &c) {
                          c.funcs[1] = c.funcs[0];
                        },
                        ErrorValue::ErrorCode::PARTITIONER_ERROR,
                        "Invalid pre-partitioned model: its partitions are "
                        "not distinct functions of the module"}));

// The hook only records that it was called. A false flag at the end shows that the refusal comes
// before any function is optimized.
TEST_F(PrePartitioned, SeveralBackendsAreRefusedBeforeOptimizing) {
  bool optimized = false;
  getPipelineHooks().optimizeFunction =
      [&](Function *, const Backend &, CompilationContext &,
          const runtime::DeviceInfo *) {
        optimized = true;
        return Error::success();
      };
  auto result = run({device("Test", 1 << 20), device("TestAlt", 1 << 20)});
  ASSERT_FALSE(bool(result));
  EXPECT_EQ(messageOf(result.takeError()),
            "Do not support multiple backend kinds in prepartitioned flow.");
  EXPECT_FALSE(optimized);
}

// The function name holds a path that would lead out of the folder if it were used as it is. In
// the expected file name "../up" has become "___up", one underscore for each of the two dots and
// the slash.
TEST_F(PartitionerFlows, PartitionDrawingsStayInTheWorkingFolder) {
  llvm::SmallString<128> dir;
  ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-partitions", dir));
  llvm::SmallString<128> previous;
  ASSERT_FALSE(llvm::sys::fs::current_path(previous));
  // The working folder belongs to the whole process, so the previous one is saved first and
  // restored after the run.
  ASSERT_FALSE(llvm::sys::fs::set_current_path(dir));
  const bool saved = flags::DumpPartition;
  flags::DumpPartition = true;
  chain("../up", 1);
  Partitioner partitioner(&M, {device("Test", 1 << 20)});
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  // The flag and the folder are put back before the result is asserted, because a failing ASSERT
  // leaves the test at once and would pass both on to later tests.
  flags::DumpPartition = saved;
  ASSERT_FALSE(llvm::sys::fs::set_current_path(previous));
  ASSERT_TRUE(bool(result));
  std::set<std::string> written;
  std::error_code ec;
  for (llvm::sys::fs::directory_iterator it(dir, ec), end; it != end && !ec;
       it.increment(ec)) {
    written.insert(llvm::sys::path::filename(it->path()).str());
  }
  EXPECT_EQ(written, (std::set<std::string>{
                         "DAG.dot", "partitionLogicalID0_____up__Test.dot"}));
  // Done last, after the folder has been listed and is no longer the working folder.
  llvm::sys::fs::remove_directories(dir);
}

// The hook runs once per function, with its backend and device, unless the constructor is told
// that the functions are already optimized.
TEST_F(PartitionerFlows, FunctionsAreOptimizedForTheirBackendUnlessOptimized) {
  for (bool optimized : {false, true}) {
    chain("f", 1);
    std::vector<std::string> calls;
    // Installed anew in each round because it captures that round's own list of calls.
    getPipelineHooks().optimizeFunction =
        [&](Function *F, const Backend &B, CompilationContext &,
            const runtime::DeviceInfo *info) {
          // Gives "f Test Test": function, backend, then the device's backend. Without device
          // information the last word would be missing and the comparison would fail.
          calls.push_back(F->getName().str() + " " + B.getBackendName() +
                          (info ? " " + info->backendName : ""));
          return Error::success();
        };
    Partitioner partitioner(&M, {device("Test", 1 << 20)}, optimized);
    CompilationContext cctx;
    ASSERT_TRUE(bool(partitioner.partition(cctx)));
    EXPECT_EQ(calls, optimized ? std::vector<std::string>()
                               : std::vector<std::string>{"f Test Test"});
    M.eraseFunctions();
  }
}

// The exact comparison shows that an error from the hook reaches the caller with its message
// unchanged, with nothing added by the partitioner.
TEST_F(PartitionerFlows, OptimizerErrorsEndTheFlow) {
  chain("f", 1);
  getPipelineHooks().optimizeFunction = [](Function *, const Backend &,
                                           CompilationContext &,
                                           const runtime::DeviceInfo *) {
    return MAKE_ERR("cannot optimize");
  };
  Partitioner partitioner(&M, {device("Test", 1 << 20)});
  CompilationContext cctx;
  auto result = partitioner.partition(cctx);
  ASSERT_FALSE(bool(result));
  EXPECT_EQ(messageOf(result.takeError()), "cannot optimize");
}
