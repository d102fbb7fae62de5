/*
 * Checks the partitioner's cost model, level ordering, set queries, node-kind lists and
 * embedding-table placement on graphs small enough to work out every byte count by hand. The cost
 * tests hand sets of nodes to getGraphMemInfo and compare sizes in bytes; the values that cross
 * the edge of the set decide the result. The placement tests describe tables and devices in plain
 * lists, derive device capacities from the same cost model, and then look at what the placers
 * wrote back into those lists. Both placers take the same arguments, so several tests run one
 * after the other through a function pointer.
 */
#include "RuntimeTestBackend.h"

#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/PartitionerUtils.h"

#include "gtest/gtest.h"

using namespace tarq;

namespace {

/// in (4 floats) and c (4 floats) in a module; nodes are added per test.
class CostModel : public ::testing::Test {
protected:
  // M has to stay the first member: members are initialized in declaration order, and the three
  // below are created from it. Each value of 4 floats is 16 bytes, the unit of the sizes expected
  // below.
  Module M;
  Function *F = M.createFunction("f");
  Placeholder *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  Constant *c = M.createConstant(ElemKind::FloatTy, {4}, "c");
};

// Copies the names in list order, so a comparison checks the order of the nodes as well as their
// identity, and a failure prints names instead of pointers.
std::vector<std::string> namesOf(const std::vector<Node *> &nodes) {
  std::vector<std::string> names;
  for (const Node *N : nodes) {
    names.push_back(N->getName().str());
  }
  return names;
}

} // namespace

// The set {a, b} reads in (16 bytes) from outside, reads c in both nodes but holds it once (16),
// and hands b's result to the save (16), which makes 48. The result of a stays inside the set and
// is not counted.
TEST_F(CostModel, SetReadingOneConstantTwiceCountsItOnce) {
  auto *a = F->createAdd("a", in, c);
  auto *b = F->createMul("b", a, c);
  F->createSave("out", b);
  GraphMemInfo info = getGraphMemInfo({a, b}, 1);
  EXPECT_EQ(info.constantSize, 16u);
  EXPECT_EQ(info.inputSize, 16u);
  EXPECT_EQ(info.inputCount, 1u);
  EXPECT_EQ(info.outputSize, 16u);
  EXPECT_EQ(info.getTotalMemSize(), 48u);
  // Per node, a constant counts once per input slot.
  EXPECT_EQ(getNodeMemUsage(F->createAdd("cc", c, c)), 32u);
}

// Grows a set by one node and checks that the incremental update agrees with a full recount. It
// matters that a is read by both members of the set: once a joins, its value must leave the inputs
// completely.
TEST_F(CostModel, AddingAProducerTurnsItsValueInternal) {
  auto *a = F->createAdd("a", in, c);
  auto *b = F->createMul("b", a, a);
  auto *d = F->createSub("d", a, b);
  F->createSave("out", d);
  GraphMemInfo readers = getGraphMemInfo({b, d}, 1);
  // a counts once however many readers it has.
  EXPECT_EQ(readers.inputSize, 16u);
  EXPECT_EQ(readers.inputCount, 1u);
  // The update is given the set without the new node, together with the info that belongs to
  // exactly that set.
  NodesSet set{b, d};
  GraphMemInfo grown = updateGraphMemInfoByAddingNode(set, readers, a);
  // The size is 16 before and after, but for different values: the 16 bytes of a drop out and the
  // 16 bytes of in, which a reads, take their place.
  EXPECT_EQ(grown.inputSize, 16u);
  EXPECT_EQ(grown.inputCount, 1u);
  EXPECT_EQ(grown.constantSize, 16u);
  EXPECT_EQ(grown, getGraphMemInfo({a, b, d}, 1));
}

// A save has no reader for its result, so its output is the 16-byte placeholder it writes. A
// static placeholder is charged as a constant instead of an input.
TEST_F(CostModel, SaveProducesItsPlaceholderAndStaticPlaceholdersAreConstants) {
  auto *w = M.createPlaceholder(ElemKind::FloatTy, {8}, "w", false);
  w->setStatic(true);
  auto *a = F->createAdd("a", in, c);
  SaveNode *save = F->createSave("out", a);
  EXPECT_EQ(getGraphMemInfo({save}, 1).outputSize, 16u);
  auto *s = F->createSlice("s", w, {0}, {4});
  // The slice takes 4 of the 8 floats, yet all 32 bytes of w are charged, since the whole
  // placeholder has to be present. The same bytes appear in constantSize and in
  // deferredConstantSize, and the second argument is only carried into contextCount.
  GraphMemInfo info = getGraphMemInfo({s}, 3);
  EXPECT_EQ(info.constantSize, 32u);
  EXPECT_EQ(info.deferredConstantSize, 32u);
  EXPECT_EQ(info.contextCount, 3u);
  EXPECT_EQ(getNodeMemUsage(save), 0u);
}

// The function f reads a placeholder that another function of the module saves to. It is still an
// ordinary input of 16 bytes, and is counted a second time as an input from a peer.
TEST_F(CostModel, FunctionMemoryCountsInputsWrittenByPeers) {
  auto *shared = M.createPlaceholder(ElemKind::FloatTy, {4}, "shared", false);
  Function *producer = M.createFunction("producer");
  producer->createSave("toShared", producer->createAdd("p", in, c), shared);
  F->createSave("out", F->createAdd("a", shared, c));
  // Only F is passed, so the peer has to be found through the other users of shared in the module.
  GraphMemInfo info = getFunctionMemory(F);
  EXPECT_EQ(info.inputSize, 16u);
  EXPECT_EQ(info.inputCount, 1u);
  EXPECT_EQ(info.inputFromPeersCount, 1u);
  EXPECT_EQ(info.outputSize, 16u);
  EXPECT_EQ(info.constantSize, 16u);
}

// The estimate is the larger of compute time and memory time, so each case picks rates that make
// one side dominate.
TEST(ComputeTime, RooflineOfNodeKinds) {
  Module M;
  Function *F = M.createFunction("f");
  auto *lhs = M.createPlaceholder(ElemKind::FloatTy, {2, 3}, "lhs", false);
  auto *rhs = M.createPlaceholder(ElemKind::FloatTy, {3, 4}, "rhs", false);
  auto *mm = F->createMatMul("mm", lhs, rhs);
  auto *data = M.createPlaceholder(ElemKind::FloatTy, {1000, 64}, "data", false);
  auto *indices = M.createPlaceholder(ElemKind::Int64ITy, {10}, "idx", false);
  auto *lengths = M.createPlaceholder(ElemKind::Int32ITy, {2}, "len", false);
  auto *sls = F->createSparseLengthsSum("sls", data, indices, lengths,
                                        LengthsMode::Variable, 0);
  SaveNode *save = F->createSave("out", mm);

  struct Case {
    const char *what;
    Node *node;
    BackendInfo info;
    float expected;
  };
  // With the rates left at their defaults, both sides divide by 1e-6: 104 bytes outweigh 48
  // operations, so the memory side is the answer.
  BackendInfo noRates;
  BackendInfo fast;
  // One operation per unit of time against 1e9 bytes: 48 / 1 far exceeds 104 / 1e9, which leaves
  // the compute side.
  fast.peakCompute = 1;
  fast.peakDramBw = 1e9f;
  fast.peakSramBw = 1e9f;
  BackendInfo bigSram = fast;
  // The SRAM could hold everything, but the DRAM rate of 1 makes any byte read from DRAM dominate.
  // The 10 indices each fetch a row of 64 floats, so 10 * 256 = 2560.
  bigSram.sramCapacity = 1ull << 40;
  bigSram.peakDramBw = 1;
  // A MatMul of 2x3 by 3x4 is 48 operations; its 24 + 48 + 32 bytes go to
  // DRAM without SRAM.
  const Case cases[] = {
      {"no rates divide by 1e-6", mm, noRates, 104.0f / 1e-6f},
      {"compute bound", mm, fast, 48.0f},
      // 10 rows of 256 bytes from DRAM, whatever the SRAM holds.
      {"table rows", sls, bigSram, 2560.0f},
      {"save is free", save, noRates, 0.0f},
  };
  for (const Case &c : cases) {
    EXPECT_FLOAT_EQ(getNodeComputeTime(c.node, c.info), c.expected) << c.what;
  }
}

// Level 0 holds the save, and every node sits on a higher level than all of its users. By the
// direct edge to sum, a would be on level 2; the path through x and b pushes it to level 4.
TEST(Levels, LongestPathToAnOutputDecidesTheLevel) {
  Module M;
  Function *F = M.createFunction("f");
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  auto *a = F->createRelu("a", in);
  auto *b = F->createRelu("b", a);
  auto *x = F->createRelu("x", b);
  // a reaches the output through b and x (3 steps) and directly (1 step).
  auto *sum = F->createAdd("sum", x, a);
  F->createSave("out", sum);
  auto levels = getBFSLevel(F);
  // The five levels hold the five nodes of the function; the placeholder in gets no level.
  ASSERT_EQ(levels.size(), 5u);
  EXPECT_EQ(namesOf(levels[0]), std::vector<std::string>{"out_save"});
  EXPECT_EQ(namesOf(levels[1]), std::vector<std::string>{"sum"});
  EXPECT_EQ(namesOf(levels[2]), std::vector<std::string>{"x"});
  EXPECT_EQ(namesOf(levels[3]), std::vector<std::string>{"b"});
  EXPECT_EQ(namesOf(levels[4]), std::vector<std::string>{"a"});
}

// Within a level the names run in descending order, the reverse of the creation order here, so the
// result does not depend on how the graph was built.
TEST(Levels, NodesOfALevelSortGreatestNameFirst) {
  Module M;
  Function *F = M.createFunction("f");
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  F->createSave("s1", F->createRelu("alpha", in));
  F->createSave("s2", F->createRelu("beta", in));
  auto levels = getBFSLevel(F);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(namesOf(levels[0]),
            (std::vector<std::string>{"s2_save", "s1_save"}));
  EXPECT_EQ(namesOf(levels[1]), (std::vector<std::string>{"beta", "alpha"}));
  // A function without nodes gives no levels at all, not a single empty one.
  EXPECT_TRUE(getBFSLevel(M.createFunction("empty")).empty());
}

TEST(Boundary, UsersOutsideASetAndThoseWithNoOtherProducer) {
  Module M;
  Function *F = M.createFunction("f");
  auto *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  auto *a = F->createRelu("a", in);
  auto *other = F->createRelu("other", in);
  auto *onlyA = F->createRelu("onlyA", a);
  auto *mixed = F->createAdd("mixed", a, other);
  // Reads a through both operands, so it would show up twice if users were listed per edge.
  auto *alsoA = F->createMul("alsoA", a, a);
  EXPECT_EQ(namesOf(getOutUsers({a})),
            (std::vector<std::string>{"onlyA", "mixed", "alsoA"}));
  // mixed drops out because its second operand comes from other, which is outside the set.
  EXPECT_EQ(namesOf(getOutUsersWithOnePredecessor({a})),
            (std::vector<std::string>{"onlyA", "alsoA"}));
  EXPECT_EQ(getInputs(mixed), (NodesSet{a, other}));
  // The only operand of a is a placeholder, and placeholders are not reported as inputs.
  EXPECT_TRUE(getInputs(a).empty());
  (void)onlyA;
  (void)alsoA;
}

TEST(NodeKinds, CommaSeparatedKindLists) {
  // A trailing comma is accepted and adds no entry.
  EXPECT_EQ(generateNodeKindsSet("Add,Mul,"),
            (std::set<Kinded::Kind>{Kinded::Kind::AddNodeKind,
                                    Kinded::Kind::MulNodeKind}));
  EXPECT_TRUE(generateNodeKindsSet("").empty());
  // Between two commas the empty piece is looked up like any name and refused, which is why the
  // message ends right after the colon.
  auto bad = parseNodeKindsSet("Add,,Mul");
  ASSERT_FALSE(bool(bad));
  auto value = detail::takeErrorValue(bad.takeError());
  EXPECT_EQ(value->getErrorCode(), ErrorValue::ErrorCode::PARTITIONER_ERROR);
  EXPECT_EQ(value->getMessage(), "Unknown node name: ");
}

namespace {

/// Embedding tables of 64-float rows over one module.
class TablePlacement : public ::testing::Test {
protected:
  Module M;
  Function *F = M.createFunction("f");

  // Makes one table with its lookup node. A row is 64 floats or 256 bytes, so 10 rows are 2560
  // bytes. The 8 indices and 2 lengths are the same for every table, so only rows changes the
  // memory a table needs.
  SLSTableInfo table(const std::string &name, dim_t rows, uint64_t cost) {
    auto *data = M.createPlaceholder(ElemKind::FloatTy, {rows, 64},
                                     name + "_data", false);
    auto *indices =
        M.createPlaceholder(ElemKind::Int64ITy, {8}, name + "_idx", false);
    auto *lengths =
        M.createPlaceholder(ElemKind::Int32ITy, {2}, name + "_len", false);
    Node *sls = F->createSparseLengthsSum(name, data, indices, lengths,
                                          LengthsMode::Variable, 0);
    // The save gives the lookup a reader outside any set of tables, so its result counts as output
    // in need().
    F->createSave(name + "_out", sls);
    // The initializer is positional and must follow the field order of SLSTableInfo. The table
    // starts on device 0 and its neighbors contain its own node.
    SLSTableInfo info{sls, {sls}, {sls->getNthResult(0)},
                      data->getType(0)->getSizeInBytes(), 0,
                      sls->getNthResult(0), cost};
    return info;
  }

  // Memory that a device must offer to hold these nodes with one context. For 50 rows that is
  // 12800 bytes of table, 64 of indices, 8 of lengths and 512 of result, 13384 in all.
  static uint64_t need(const NodesSet &nodes) {
    GraphMemInfo info = getGraphMemInfo(nodes, 1);
    return info.inputSize + info.outputSize + info.constantSize;
  }
};

} // namespace

TEST_F(TablePlacement, EmptyTableListSucceeds) {
  std::vector<SLSTableInfo> tables;
  // The fields are the device number, the available memory and the cost already placed there. The
  // frontiers list has one set per device.
  std::vector<SLSDeviceInfo> devices{{0, 10, 0}};
  std::vector<FrontierValueSet> frontiers(1);
  EXPECT_FALSE(ERR_TO_BOOL(assignSlsTablesToDevices(tables, devices, frontiers, 1)));
  EXPECT_FALSE(
      ERR_TO_BOOL(assignSlsTablesToDevicesGreedy(tables, devices, frontiers, 1)));
  EXPECT_EQ(devices[0].cost, 0u);
}

// Device costs start at 7 and 2 so that a reset, a partial addition or a reordering by cost left
// behind by a failed run would be noticed.
TEST_F(TablePlacement, FailedPlacementLeavesTheListsAsTheyWere) {
  std::vector<SLSTableInfo> tables{table("small", 10, 3), table("big", 100, 5)};
  const uint64_t bigNeed = need({tables[1].node});
  // The big table fits nowhere; the small one fits the second device.
  std::vector<SLSDeviceInfo> devices{{0, bigNeed - 1, 7}, {1, bigNeed - 1, 2}};
  std::vector<FrontierValueSet> frontiers(2);
  // The second placer gets the very lists the first one failed on, so this loop itself relies on
  // them being unchanged.
  for (auto *place : {&assignSlsTablesToDevices, &assignSlsTablesToDevicesGreedy}) {
    Error err = (*place)(tables, devices, frontiers, 1);
    auto value = detail::takeErrorValue(std::move(err));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->getErrorCode(), ErrorValue::ErrorCode::PARTITIONER_ERROR);
    EXPECT_EQ(value->getMessage(),
              "SLS Balancing Partitioning Error: Not enough memory");
    EXPECT_EQ(tables[0].node->getName(), "small");
    EXPECT_EQ(tables[0].deviceId, 0u);
    EXPECT_EQ(devices[0].cost, 7u);
    EXPECT_EQ(devices[1].deviceId, 1u);
    EXPECT_EQ(devices[1].cost, 2u);
    EXPECT_TRUE(frontiers[0].empty() && frontiers[1].empty());
  }
}

// The capacity is compared inclusively: a device with not one byte to spare still takes the table.
// Its result then appears in that device's frontier and its cost of 1 is added.
TEST_F(TablePlacement, DeviceWithExactlyTheNeededMemoryIsAccepted) {
  std::vector<SLSTableInfo> tables{table("t", 50, 1)};
  std::vector<SLSDeviceInfo> devices{{0, need({tables[0].node}), 0}};
  std::vector<FrontierValueSet> frontiers(1);
  EXPECT_FALSE(ERR_TO_BOOL(assignSlsTablesToDevices(tables, devices, frontiers, 1)));
  EXPECT_EQ(frontiers[0].count(tables[0].output), 1u);
  EXPECT_EQ(devices[0].cost, 1u);
}

TEST_F(TablePlacement, TableListedAsANeighbourFollowsItsTable) {
  SLSTableInfo a = table("a", 100, 4);
  SLSTableInfo b = table("b", 10, 9);
  a.neighbors.insert(b.node);
  // b is listed first and has the higher cost, so neither list order nor cost would place a first;
  // only the size threshold does.
  std::vector<SLSTableInfo> tables{b, a};
  // Only the first device holds both; the second could hold b alone.
  std::vector<SLSDeviceInfo> devices{{0, need({a.node, b.node}), 0},
                                     {1, need({b.node}), 0}};
  std::vector<FrontierValueSet> frontiers(2);
  // a is a large table, placed before the small b.
  const uint64_t saved = runtime::flags::BigTableThresholdBytes;
  // b's own size serves as the threshold: a with 25600 bytes lies above it, while b with 2560
  // equals it and still counts as small.
  runtime::flags::BigTableThresholdBytes = b.numBytesInTable;
  Error err = assignSlsTablesToDevices(tables, devices, frontiers, 1);
  // The flag is global, so it is restored before the assertion below, which may leave the test
  // early and would pass the changed value on to later tests.
  runtime::flags::BigTableThresholdBytes = saved;
  ASSERT_FALSE(ERR_TO_BOOL(std::move(err)));
  // Looks at every table instead of fixed positions, so the check does not depend on the order in
  // which placement leaves the list.
  for (const SLSTableInfo &t : tables) {
    EXPECT_EQ(t.deviceId, 0u) << t.node->getName().str();
  }
  // b came with a and added no cost of its own.
  for (const SLSDeviceInfo &d : devices) {
    EXPECT_EQ(d.cost, d.deviceId == 0 ? 4u : 0u);
  }
}

// Four tables of cost 1 over two roomy devices must end as 2 and 2, with each result in exactly
// one frontier.
TEST_F(TablePlacement, SmallTablesSpreadByCost) {
  std::vector<SLSTableInfo> tables;
  for (int i = 0; i < 4; i++) {
    tables.push_back(table("t" + std::to_string(i), 10, 1));
  }
  for (auto *place : {&assignSlsTablesToDevices, &assignSlsTablesToDevicesGreedy}) {
    // A successful run adds to the costs and frontiers, so each placer starts with fresh ones.
    std::vector<SLSDeviceInfo> devices{{0, 1 << 30, 0}, {1, 1 << 30, 0}};
    std::vector<FrontierValueSet> frontiers(2);
    ASSERT_FALSE(ERR_TO_BOOL((*place)(tables, devices, frontiers, 1)));
    EXPECT_EQ(devices[0].cost, 2u);
    EXPECT_EQ(devices[1].cost, 2u);
    EXPECT_EQ(frontiers[0].size() + frontiers[1].size(), 4u);
  }
}

// Memory is ample here, so the device number 5 in a list of one device is the only reason for the
// error.
TEST_F(TablePlacement, CardNumbersMustIndexTheCards) {
  std::vector<SLSTableInfo> tables{table("t", 10, 1)};
  std::vector<SLSDeviceInfo> devices{{5, 1 << 30, 0}};
  std::vector<FrontierValueSet> frontiers(1);
  Error err = assignSlsTablesToDevices(tables, devices, frontiers, 1);
  EXPECT_TRUE(ERR_TO_BOOL(std::move(err), false));
}

TEST_F(TablePlacement, TableListing) {
  // 4096 rows of 256 bytes are exactly 1 MB, so the ratio column shows 3 / 1.
  std::vector<SLSTableInfo> tables{table("t", 4096, 3)};
  tables.push_back(tables[0]);
  // A size of zero leaves the ratio undefined, and the listing prints nan for it.
  tables[1].numBytesInTable = 0;
  tables[1].deviceId = 2;
  EXPECT_EQ(formatSlsTableInfo(tables),
            "(numBytesInTable(MB), deviceID, cost, cost/numBytesInTable)  - 2 "
            "tables -\n"
            "        1        0      3      3.000000\n"
            "        0        2      3      nan\n");
  EXPECT_EQ(formatSlsTableInfo({}), "");
}

// An Embedding also looks up rows of a table, but is not treated as an SLS node.
TEST(SLSKinds, OnlyTheEmbeddingTableKindsAreSLSNodes) {
  Module M;
  Function *F = M.createFunction("f");
  auto *data = M.createPlaceholder(ElemKind::FloatTy, {10, 4}, "data", false);
  auto *weights = M.createPlaceholder(ElemKind::FloatTy, {6}, "w", false);
  auto *indices = M.createPlaceholder(ElemKind::Int64ITy, {6}, "idx", false);
  auto *lengths = M.createPlaceholder(ElemKind::Int32ITy, {2}, "len", false);
  EXPECT_TRUE(isSLSNode(F->createSparseLengthsSum(
      "sls", data, indices, lengths, LengthsMode::Variable, 0)));
  EXPECT_TRUE(isSLSNode(F->createSparseLengthsWeightedSum(
      "slws", data, weights, indices, lengths, LengthsMode::Variable, 0)));
  EXPECT_FALSE(isSLSNode(
      F->createEmbedding("embedding", data, indices, -1, false, false)));
  EXPECT_FALSE(isSLSNode(F->createRelu("relu", data)));
  // A splat has no inputs, so the condition holds for any kind that is asked for.
  EXPECT_TRUE(checkNodeInputsAllKind(F->createSplat("splat", data->getType(0), 0),
                                     Kinded::Kind::TanhNodeKind));
}
