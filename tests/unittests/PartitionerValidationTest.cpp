/*
 * Checks how partitions get logical device numbers, how the validators accept or refuse a finished
 * plan, and what the partition map returns by default and after deletion or merging. Most tests
 * build a Plan whose partitions are empty functions with a memory figure set by hand, so limits
 * can be hit exactly without building graphs. Backends are described by a few numbers, and
 * refusals are compared by their full message text. The DAG checks work on hand-linked nodes and
 * need no module.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/PartitionerOptimizer.h"
#include "tarq/Partitioner/PartitionerValidation.h"

#include "gtest/gtest.h"

using namespace tarq;
using runtime::DeviceIDTy;

namespace {

// Consumes the error. A success carries no value, so the pointer is tested before the message is
// read.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

/// Partitions of given memories and backends in a plan.
struct Plan {
  // Creates the functions; the mapping and the list below only hold pointers to them.
  Module M;
  NodeToFunctionMap mapping;
  std::vector<Function *> functions;

  // The index in the name keeps the functions of a module distinct. All memory is booked as
  // constants, so the total of the partition equals the given number.
  Function *add(const std::string &backend, uint64_t memory) {
    Function *F = M.createFunction("p" + std::to_string(functions.size()));
    mapping.createPartition(F, backend);
    GraphMemInfo info;
    info.constantSize = memory;
    mapping.setMemInfo(F, info);
    functions.push_back(F);
    return F;
  }

  // Lists the device numbers in the order the partitions were added, which makes them comparable
  // with a literal whatever order the mapping keeps.
  std::vector<std::vector<DeviceIDTy>> logical() const {
    std::vector<std::vector<DeviceIDTy>> ids;
    for (Function *F : functions) {
      ids.push_back(mapping.getLogicalDeviceIDList(F));
    }
    return ids;
  }
};

// Leaving resources at 0 describes a backend without a limit on resource counts, as the resource
// test below shows.
BackendInfo backendOf(uint64_t devices, uint64_t memory,
                      uint64_t resources = 0) {
  BackendInfo info;
  info.deviceCount = devices;
  info.memorySize = memory;
  info.availableResourceCount = resources;
  return info;
}

} // namespace

TEST(LogicalDevices, AssignmentPacksOnlyWhenDevicesAreShort) {
  // Packing starts only when a backend has fewer devices than partitions, and it fills devices
  // from the smallest partition up. With sizes 60, 50 and 10 on two devices of 100, the 10 and the
  // 50 share device 0, and the 60 would make 120, so it goes to device 1. Four partitions adding
  // up to exactly 100 still fit one device.
  struct Case {
    const char *what;
    uint64_t devices;
    uint64_t memory;
    std::vector<uint64_t> sizes;
    std::vector<std::vector<DeviceIDTy>> expected;
    // The number of logical devices handed out. It may exceed the devices that exist, as when
    // packing fails; refusing such a plan is left to logicalDevicesValidation.
    uint64_t count;
  } cases[] = {
      {"a device each", 4, 100, {1, 2, 3}, {{0}, {1}, {2}}, 3},
      {"all fit the first device", 2, 100, {10, 20, 30, 40},
       {{0}, {0}, {0}, {0}}, 1},
      // The first device takes 10 and 20; 30 and 40 do not fit the second
      // together, so every partition gets its own.
      {"packing fails", 2, 50, {10, 20, 30, 40}, {{0}, {1}, {2}, {3}}, 4},
      {"quota spreads", 2, 100, {60, 50, 10}, {{1}, {0}, {0}}, 2},
  };
  for (const Case &c : cases) {
    Plan plan;
    for (uint64_t size : c.sizes) {
      plan.add("A", size);
    }
    BackendMapTy backends{{"A", backendOf(c.devices, c.memory)}};
    EXPECT_EQ(assignLogicalDeviceID(plan.mapping, backends), c.count) << c.what;
    EXPECT_EQ(plan.logical(), c.expected) << c.what;
  }
}

// A has three devices for one partition and does not pack, while B must put two partitions on one
// device. Numbers continue across backends, so B's shared device is 1, and the returned count
// covers both backends.
TEST(LogicalDevices, OnlyTheBackendShortOfDevicesPacks) {
  Plan plan;
  plan.add("A", 10);
  plan.add("B", 10);
  plan.add("B", 10);
  BackendMapTy backends{{"A", backendOf(3, 100)}, {"B", backendOf(1, 100)}};
  EXPECT_EQ(assignLogicalDeviceID(plan.mapping, backends), 2u);
  EXPECT_EQ(plan.logical(),
            (std::vector<std::vector<DeviceIDTy>>{{0}, {1}, {1}}));
}

TEST(Validation, MessagesOfRefusedPlans) {
  Plan plan;
  Function *p0 = plan.add("A", 60);
  Function *p1 = plan.add("A", 10);
  plan.mapping.appendLogicalDeviceID(p0, 0);
  plan.mapping.appendLogicalDeviceID(p1, 0);
  // p1 is placed on two devices, so the plan has three entries but only two distinct numbers, and
  // the distinct ones are what the device check counts.
  plan.mapping.appendLogicalDeviceID(p1, 1);
  EXPECT_EQ(messageOf(memoryUsageValidation(plan.mapping,
                                            {{"A", backendOf(2, 50)}})),
            "Partition failed: the memory usage(60) of one partition exceeds "
            "the available memory(50) of given devices(A).");
  // A partition may use exactly the available memory. The limit applies to each partition by
  // itself: p0 and p1 share number 0 and add up to 70, yet pass against 60.
  EXPECT_FALSE(ERR_TO_BOOL(
      memoryUsageValidation(plan.mapping, {{"A", backendOf(2, 60)}})));
  // Two logical IDs on one backend with one device.
  EXPECT_EQ(messageOf(logicalDevicesValidation(plan.mapping,
                                               {{"A", backendOf(1, 100)}})),
            "Partition failed: the number of given(A) devices(1) is fewer "
            "than the required minimal partitions(2).");
  EXPECT_FALSE(ERR_TO_BOOL(
      logicalDevicesValidation(plan.mapping, {{"A", backendOf(2, 100)}})));
}

// The usage is contexts times inputs from peers, here 2 * 3 = 6. A limit of 0 turns the check off,
// a limit of 6 is just enough, and 5 is refused.
TEST(Validation, ResourceCountsOfPeerInputs) {
  Plan plan;
  Function *p0 = plan.add("A", 1);
  GraphMemInfo info;
  info.contextCount = 2;
  info.inputFromPeersCount = 3;
  plan.mapping.setMemInfo(p0, info);
  plan.mapping.appendLogicalDeviceID(p0, 4);
  EXPECT_FALSE(ERR_TO_BOOL(
      resourceCountValidation(plan.mapping, {{"A", backendOf(1, 1, 0)}})));
  EXPECT_FALSE(ERR_TO_BOOL(
      resourceCountValidation(plan.mapping, {{"A", backendOf(1, 1, 6)}})));
  EXPECT_EQ(messageOf(resourceCountValidation(plan.mapping,
                                              {{"A", backendOf(1, 1, 5)}})),
            "Partition failed: the resource count usage (6) of one partition "
            "exceeds the available resource count (5).");
}

TEST(Validation, DAGsWithoutPartitionsCyclesOrIsolatedNodes) {
  // Returns a root and n nodes without any edges. The nodes live on the heap, so pointers to them
  // stay valid when the DAG is moved.
  auto makeDag = [](size_t n) {
    runtime::DAG dag;
    dag.root = std::make_unique<runtime::DAGNode>();
    for (size_t i = 0; i < n; i++) {
      dag.nodes.push_back(std::make_unique<runtime::DAGNode>());
    }
    return dag;
  };
  // Sets both directions of the edge, since a node keeps separate lists of children and parents
  // that have to agree.
  auto link = [](runtime::DAGNode *from, runtime::DAGNode *to) {
    from->children.push_back(to);
    to->parents.push_back(from);
  };
  // A root without any partition is refused too, with the same message as a cycle.
  runtime::DAG empty = makeDag(0);
  EXPECT_EQ(messageOf(dagValidation(empty)),
            "Invalid partition: a cycle is detected.");

  // The root leads into the loop between nodes 0 and 1, so the walk from the root meets it.
  runtime::DAG cycle = makeDag(2);
  link(cycle.root.get(), cycle.nodes[0].get());
  link(cycle.nodes[0].get(), cycle.nodes[1].get());
  link(cycle.nodes[1].get(), cycle.nodes[0].get());
  EXPECT_EQ(messageOf(dagValidation(cycle)),
            "Invalid partition: a cycle is detected.");

  // Two nodes point at each other but the root reaches neither.
  runtime::DAG isolated = makeDag(3);
  link(isolated.root.get(), isolated.nodes[0].get());
  link(isolated.nodes[1].get(), isolated.nodes[2].get());
  link(isolated.nodes[2].get(), isolated.nodes[1].get());
  EXPECT_EQ(messageOf(dagValidation(isolated)),
            "Invalid partition: isolated node is detected.");

  // Node 3 is reached through node 1 and again through node 2. Meeting a node twice on different
  // paths must not be taken for a cycle.
  runtime::DAG diamond = makeDag(4);
  link(diamond.root.get(), diamond.nodes[0].get());
  link(diamond.nodes[0].get(), diamond.nodes[1].get());
  link(diamond.nodes[0].get(), diamond.nodes[2].get());
  link(diamond.nodes[1].get(), diamond.nodes[3].get());
  link(diamond.nodes[2].get(), diamond.nodes[3].get());
  EXPECT_FALSE(ERR_TO_BOOL(dagValidation(diamond)));
}

TEST(PartitionMap, DefaultsAndDeletion) {
  Module M;
  Function *F = M.createFunction("f");
  Function *G = M.createFunction("g");
  NodeToFunctionMap mapping;
  // Nothing has been stored for F yet: the getters answer with defaults instead of failing. One
  // context and one replica are the neutral values when these counts are used as factors.
  EXPECT_TRUE(mapping.getLogicalDeviceIDList(F).empty());
  EXPECT_EQ(mapping.getBackendHints(F).executionUnits, 0u);
  EXPECT_TRUE(mapping.getBackendSpecificOpts(F).empty());
  EXPECT_EQ(mapping.getMemInfo(F), GraphMemInfo());
  EXPECT_EQ(mapping.getMemInfo(F).contextCount, 1u);
  EXPECT_EQ(mapping.getReplicationCount(F), 1u);

  auto *in = M.createPlaceholder(ElemKind::FloatTy, {1}, "in", false);
  Node *relu = F->createRelu("relu", in);
  mapping.createPartition(F, "A");
  mapping.addNode(relu, F);
  mapping.appendLogicalDeviceID(F, 3);
  // Appending the same number again keeps both entries; the list is not a set.
  mapping.appendLogicalDeviceID(F, 3);
  EXPECT_EQ(mapping.getLogicalDeviceIDList(F),
            (std::vector<DeviceIDTy>{3, 3}));
  // Deletion takes F off the partition list only. The node's assignment and the device numbers
  // survive, so callers must not take them as proof that the partition still exists.
  mapping.deletePartition(F);
  EXPECT_TRUE(mapping.getPartitions().empty());
  EXPECT_EQ(mapping.getPartitionOf(relu), F);
  EXPECT_EQ(mapping.getLogicalDeviceIDList(F).size(), 2u);

  NodeToFunctionMap other;
  other.createPartition(G, "B");
  BackendHints hints;
  hints.executionUnits = 4;
  other.setBackendHints(G, hints);
  GraphMemInfo info;
  info.inputSize = 8;
  other.setMemInfo(G, info);
  // Merging brings over the backend name and the memory info of G. The hints do not come along: G
  // had 4 execution units in the other map and reads as the default 0 here.
  mapping.insert(other);
  EXPECT_EQ(mapping.getPartitionBackendName(G), "B");
  EXPECT_EQ(mapping.getMemInfo(G).inputSize, 8u);
  EXPECT_EQ(mapping.getBackendHints(G).executionUnits, 0u);
}

// The comparison is strict, so equal sizes give false in both directions, as std::sort requires of
// its comparator. Only the memory is compared, which is why null functions will do.
TEST(PartitionMap, MemoryPairsSortSmallestFirst) {
  EXPECT_TRUE(sortMinMemory({nullptr, 10}, {nullptr, 20}));
  EXPECT_FALSE(sortMinMemory({nullptr, 20}, {nullptr, 10}));
  EXPECT_FALSE(sortMinMemory({nullptr, 10}, {nullptr, 10}));
}
