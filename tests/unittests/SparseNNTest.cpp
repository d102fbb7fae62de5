/*
 * Partitions small recommendation networks and checks either the returned DAG and the functions
 * left in the module, or the code and text of the error. A test builds its network with table or
 * summedTables, sets options on the fixture's context and then calls run, which offers a number of
 * identical devices to a fresh partitioner. The module is shared by the runs of one test and a
 * successful partition replaces the network's function, so results are read from the module
 * afterwards. Tests that build another function named "net" first erase the old ones. Device
 * memory is chosen against the byte sizes of the tables, so that a test decides whether they fit.
 */
#include "RuntimeTestBackend.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/Partitioner.h"
#include "tarq/Partitioner/PartitionerUtils.h"

#include "gtest/gtest.h"

#include <map>

using namespace tarq;
using namespace tarq::testing;
using runtime::DeviceIDTy;

namespace {

// Consumes the error and gives an empty string for success. Where a test also needs the code,
// codeOf has to be called first.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

// Only peeks at the error, so the caller can still pass it on to messageOf afterwards.
ErrorValue::ErrorCode codeOf(const Error &err) {
  return err.peekErrorValue() ? err.peekErrorValue()->getErrorCode()
                              : ErrorValue::ErrorCode::UNKNOWN;
}

/// A recommendation network: embedding tables whose pooled rows a dense
/// part consumes.
class SparseNN : public ::testing::Test {
protected:
  // The backend control is reached through static calls and so outlives a test; it is reset both
  // before and after, which keeps the settings of one test out of the next.
  void SetUp() override {
    TestBackendControl::reset();
    installNoOpPipeline();
    cctx.optimizationOptions.useSparseNNPartitioningScheme = true;
  }
  void TearDown() override { TestBackendControl::reset(); }

  /// A table of \p rows rows of \p width floats pooled into \p bags bags.
  Node *table(Function *F, const std::string &name, dim_t rows, dim_t width,
              dim_t bags = 2, ElemKind kind = ElemKind::FloatTy) {
    // The pooled result is {bags, width}. A float table of 100 rows by 16 holds 100 * 16 * 4 =
    // 6400 bytes, the figure to compare with the device memory a test grants.
    auto *data =
        M.createPlaceholder(kind, {rows, width}, name + "_data", false);
    auto *indices =
        M.createPlaceholder(ElemKind::Int64ITy, {8}, name + "_idx", false);
    auto *lengths =
        M.createPlaceholder(ElemKind::Int32ITy, {bags}, name + "_len", false);
    return F->createSparseLengthsSum(name, data, indices, lengths,
                                     LengthsMode::Variable, 0);
  }

  /// Tables t0 .. t{n-1} of equal size, summed and saved.
  Function *summedTables(unsigned n, dim_t rows = 100) {
    // The sums form a chain: for three tables, sum1 = t0 + t1 and sum2 = sum1 + t2. At least one
    // table is needed, because with n = 0 the save would get an empty value.
    Function *F = M.createFunction("net");
    NodeValue sum;
    for (unsigned i = 0; i < n; i++) {
      Node *t = table(F, "t" + std::to_string(i), rows, 16);
      sum = i ? NodeValue(F->createAdd("sum" + std::to_string(i), sum, t))
              : t->getNthResult(0);
    }
    F->createSave("out", sum);
    return F;
  }

  Expected<DAGListTy> run(unsigned devices, uint64_t memory,
                          const std::string &backend = "Test") {
    // The partitioner lives only for this call, but it works on the fixture's module, so its
    // functions can be inspected after run returns.
    Partitioner partitioner(
        &M, std::vector<runtime::DeviceInfo>(devices, deviceOf(backend, memory)));
    return partitioner.partition(cctx);
  }

  static runtime::DeviceInfo deviceOf(const std::string &backend,
                                      uint64_t memory) {
    // Only the backend name and the memory are set; the other fields keep their defaults.
    runtime::DeviceInfo info;
    info.backendName = backend;
    info.availableMemory = memory;
    return info;
  }

  /// Nodes of every function of the module, by kind name.
  std::map<std::string, std::vector<std::string>> nodesByKind() {
    std::map<std::string, std::vector<std::string>> nodes;
    // Looking up a kind that does not occur yields an empty list, so a size check reports 0
    // instead of failing. Names follow the order of the functions and their nodes; a test that
    // compares names without relying on that order sorts them first.
    for (Function *F : M.getFunctions()) {
      for (const Node &N : F->getNodes()) {
        nodes[N.getKindName()].push_back(N.getName().str());
      }
    }
    return nodes;
  }

  // Measures with a function from the partitioner's utilities, so a limit built from it does not
  // depend on sizes worked out by hand.
  static uint64_t need(const NodesSet &nodes) {
    return getGraphMemInfo(nodes, 1).getTotalMemSize();
  }

  Module M;
  CompilationContext cctx;
};

} // namespace

TEST_F(SparseNN, TablesGoToCardsAndTheRestToEveryCard) {
  summedTables(2);
  cctx.optimizationOptions.sparseNNPartitioningNumCards = 2;
  cctx.optimizationOptions.sparseNNPartitioningNumCoresSLS = 3;
  cctx.optimizationOptions.sparseNNPartitioningNumCoresOther = 5;
  // 1 << 20 bytes is far more than two tables of 6400 bytes, so the split here follows from the
  // card count and not from a lack of memory.
  auto result = run(2, 1 << 20);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  const runtime::DAG &dag = result->front();
  EXPECT_EQ(dag.root->name, "net");
  std::map<std::string, const runtime::DAGNode *> byName;
  for (const auto &node : dag.nodes) {
    // The pointers refer to nodes owned by the DAG in result and are valid only while result
    // lives.
    byName[node->name] = node.get();
  }
  ASSERT_EQ(byName.size(), 3u);
  // Indexing the map with a missing name yields null, which the check on the three pointers
  // catches before they are dereferenced.
  const runtime::DAGNode *sls0 = byName["SLSPartition_0"];
  const runtime::DAGNode *sls1 = byName["SLSPartition_1"];
  const runtime::DAGNode *dense = byName["NonSLSPartition_"];
  ASSERT_TRUE(sls0 && sls1 && dense);
  EXPECT_EQ(sls0->logicalDevices, std::vector<DeviceIDTy>{0});
  EXPECT_EQ(sls1->logicalDevices, std::vector<DeviceIDTy>{1});
  // The dense part is a single DAG node assigned to both logical devices, not one node per card.
  EXPECT_EQ(dense->logicalDevices, (std::vector<DeviceIDTy>{0, 1}));
  EXPECT_EQ(sls0->backendHints.executionUnits, 3u);
  EXPECT_EQ(dense->backendHints.executionUnits, 5u);
  EXPECT_EQ(dense->parents.size(), 2u);
  // One table per card.
  auto kinds = nodesByKind();
  EXPECT_EQ(kinds["SparseLengthsSum"].size(), 2u);
  // The partitions take the place of the original function.
  EXPECT_FALSE(M.hasFunction("net"));
}

TEST_F(SparseNN, FirstFunctionWithATableIsTheOnePartitioned) {
  Function *dense = M.createFunction("dense");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4}, "x", false);
  // This function is created before the one with a table, so taking simply the first function of
  // the module would pick the wrong one.
  dense->createSave("dense_out", dense->createRelu("relu", x));
  summedTables(1);
  auto result = run(1, 1 << 20);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  EXPECT_EQ(result->front().root->name, "net");
  EXPECT_TRUE(M.hasFunction("dense"));

  // A second module is used because the first already holds partitions with tables.
  Module noTables;
  Function *F = noTables.createFunction("f");
  F->createSave("s", F->createRelu("r", noTables.createPlaceholder(
                                             ElemKind::FloatTy, {2}, "p", false)));
  Partitioner partitioner(&noTables, {deviceOf("Test", 1 << 20)});
  auto none = partitioner.partition(cctx);
  ASSERT_FALSE(bool(none));
  EXPECT_EQ(messageOf(none.takeError()),
            "Did not find a partition with an SLS node");
}

TEST_F(SparseNN, RefusedSettingsAndShortDevices) {
  struct Case {
    const char *what;
    std::function<void(OptimizationOptions &)> set;
    unsigned devices;
    ErrorValue::ErrorCode code;
    const char *message;
  } cases[] = {
      {"too few devices",
       [](OptimizationOptions &o) { o.sparseNNPartitioningNumCards = 3; }, 2,
       ErrorValue::ErrorCode::PARTITIONER_ERROR,
       "Not enough devices to partition. Num Devices is 2 and Num SparseNN "
       "Cards Needed is 3"},
      {"a concat split size of 0",
       [](OptimizationOptions &o) {
         o.sparseNNPartitioningPairSLSWith = "Concat";
         o.sparseNNPartitioningConcatSplitSize = 0;
       },
       1, ErrorValue::ErrorCode::PARTITIONER_ERROR,
       "sparseNNPartitioningConcatSplitSize must be at least 1"},
  };
  for (const Case &c : cases) {
    // Built anew on each pass, since the functions are erased at the end of the previous one.
    summedTables(2);
    // A context of its own keeps the settings of one case from reaching the next.
    CompilationContext local;
    local.optimizationOptions.useSparseNNPartitioningScheme = true;
    c.set(local.optimizationOptions);
    Partitioner partitioner(
        &M, std::vector<runtime::DeviceInfo>(c.devices, deviceOf("Test", 1 << 20)));
    auto result = partitioner.partition(local);
    ASSERT_FALSE(bool(result)) << c.what;
    Error err = result.takeError();
    // The code is read before the message, because messageOf takes the error away.
    EXPECT_EQ(codeOf(err), c.code) << c.what;
    EXPECT_EQ(messageOf(std::move(err)), c.message) << c.what;
    M.eraseFunctions();
  }
}

TEST_F(SparseNN, MoreCardsAreTriedWhenTablesDoNotFit) {
  Function *F = summedTables(3);
  // A card holds one table beside the dense part, never two.
  std::vector<Node *> tables;
  NodesSet dense;
  for (Node &N : F->getNodes()) {
    // The function's nodes are divided into tables and the rest, to match the two kinds of
    // partition.
    if (isSLSNode(&N)) {
      tables.push_back(&N);
    } else {
      dense.insert(&N);
    }
  }
  // With three tables on two cards, one card must take two of them, which exceeds this limit by
  // one table.
  const uint64_t memory = need(dense) + need({tables[0]});
  // Six devices from two cards: two cards fail, three succeed.
  cctx.optimizationOptions.sparseNNPartitioningNumCards = 2;
  auto result = run(6, memory);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  // Three cards with one table each and the dense part make four nodes.
  EXPECT_EQ(result->front().nodes.size(), 4u);
}

TEST_F(SparseNN, TablesThatFitNoCardCountFail) {
  // Each table now takes 1000 * 16 * 4 = 64000 bytes, more than three times the 20000 bytes of the
  // device.
  summedTables(2, 1000);
  auto result = run(1, 20000);
  ASSERT_FALSE(bool(result));
  Error err = result.takeError();
  EXPECT_EQ(codeOf(err), ErrorValue::ErrorCode::PARTITIONER_ERROR);
  EXPECT_EQ(messageOf(std::move(err)),
            "SLS Balancing Partitioning Error: Not enough memory");
}

TEST_F(SparseNN, DensePartTooLargeForADeviceFails) {
  summedTables(1);
  // With 16 bytes the table of 6400 bytes would not fit either, so the text searched for below
  // also tells this failure apart from the balancing error.
  auto result = run(1, 16);
  ASSERT_FALSE(bool(result));
  EXPECT_NE(messageOf(result.takeError())
                .find("must be less than Test totalDeviceMemory 16"),
            std::string::npos);
}

TEST_F(SparseNN, SharedSplatBecomesOnePerUse) {
  Function *F = M.createFunction("net");
  Node *t = table(F, "t", 100, 4);
  // One splat feeds three nodes, a, b and c, so three copies with a single user each are expected.
  auto *bias = F->createSplat("bias", t->getNthResult(0).getType(), 1);
  auto *a = F->createAdd("a", t, bias);
  auto *b = F->createMul("b", a, bias);
  F->createSave("out", F->createAdd("c", b, bias));
  auto result = run(1, 1 << 20);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  unsigned splats = 0;
  for (Function *P : M.getFunctions()) {
    for (const Node &N : P->getNodes()) {
      if (llvm::isa<SplatNode>(N)) {
        splats++;
        EXPECT_EQ(N.getNumUsers(), 1u);
      }
    }
  }
  EXPECT_EQ(splats, 3u);
}

TEST_F(SparseNN, PairedConcatIsSplitWithItsTanh) {
  Function *F = M.createFunction("net");
  std::vector<NodeValue> pooled;
  for (int i = 0; i < 5; i++) {
    // Five pooled values of {2, 4} are joined along dimension 1 into {2, 20}.
    pooled.push_back(table(F, "t" + std::to_string(i), 50, 4));
  }
  auto *concat = F->createConcat("concat", pooled, 1);
  F->createSave("out", F->createTanh("tanh", concat));
  cctx.optimizationOptions.sparseNNPartitioningPairSLSWith = "Concat";
  // With a split size of 2 the five inputs form groups of 2, 2 and 1: three partial concats, one
  // tanh for each, and one concat that combines them.
  cctx.optimizationOptions.sparseNNPartitioningConcatSplitSize = 2;
  cctx.optimizationOptions.sinkTanhBelowConcat = true;
  auto result = run(1, 1 << 20);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  auto kinds = nodesByKind();
  // Sorted because the order in which the partitioner creates the nodes is not part of what is
  // checked.
  std::sort(kinds["Concat"].begin(), kinds["Concat"].end());
  std::sort(kinds["Tanh"].begin(), kinds["Tanh"].end());
  EXPECT_EQ(kinds["Concat"],
            (std::vector<std::string>{"concat_combined", "concat_part_0",
                                      "concat_part_1", "concat_part_2"}));
  EXPECT_EQ(kinds["Tanh"],
            (std::vector<std::string>{"concat_tanh_part_0",
                                      "concat_tanh_part_1",
                                      "concat_tanh_part_2"}));
}

TEST_F(SparseNN, UpstreamWalkVisitsEachNodeOnce) {
  // Forty diamonds above the indices: a walk per path would take 2^40
  // steps.
  Function *F = M.createFunction("net");
  auto *data = M.createPlaceholder(ElemKind::FloatTy, {100, 4}, "data", false);
  auto *lengths = M.createPlaceholder(ElemKind::Int32ITy, {2}, "len", false);
  auto *seed = M.createPlaceholder(ElemKind::Int64ITy, {8}, "seed", false);
  NodeValue indices = seed->getOutput();
  for (int i = 0; i < 40; i++) {
    // Both branches read the previous result and the subtraction joins them, so each level doubles
    // the number of paths to the seed while adding only three nodes.
    auto *left = F->createAdd("l" + std::to_string(i), indices, indices);
    auto *right = F->createMul("r" + std::to_string(i), indices, indices);
    indices = F->createSub("j" + std::to_string(i), left, right);
  }
  Node *sls = F->createSparseLengthsSum("sls", data, indices, lengths,
                                        LengthsMode::Variable, 0);
  F->createSave("out", sls);
  auto result = run(1, 1 << 20);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  // The whole index computation goes with its table.
  Function *card = M.getFunction("SLSPartition_0");
  ASSERT_TRUE(card);
  // Forty levels of an add, a mul and a sub make 120 nodes; the table lookup and the save of its
  // result bring the count to 122.
  EXPECT_EQ(card->getNodes().size(), 40u * 3 + 1 + 1);
}

TEST_F(SparseNN, OutgoingValuesOfACardTravelAsOneConcat) {
  Function *F = M.createFunction("net");
  // The two tables differ in width only, 16 and 32; their number of bags must agree for the concat
  // along dimension 1.
  Node *narrow = table(F, "t0", 50, 16);
  Node *wide = table(F, "t1", 50, 32);
  F->createSave("o0", F->createRelu("r0", narrow));
  F->createSave("o1", F->createRelu("r1", wide));
  cctx.optimizationOptions.sparseNNPartitioningAddSLSConcats = true;
  auto result = run(1, 1 << 20);
  ASSERT_TRUE(bool(result)) << messageOf(result.takeError());
  Function *card = M.getFunction("SLSPartition_0");
  Function *dense = M.getFunction("NonSLSPartition_");
  ASSERT_TRUE(card && dense);
  Node *concat = card->getNodeByName("concat_dev_0");
  ASSERT_TRUE(concat);
  // The widths add up to 16 + 32 = 48, and the slices in the dense part must cut out the same 16
  // and 32 again.
  EXPECT_EQ(concat->getNthResult(0).dims(), llvm::ArrayRef<dim_t>({2, 48}));
  std::vector<std::vector<dim_t>> sliceDims;
  for (const Node &N : dense->getNodes()) {
    if (llvm::isa<SliceNode>(N)) {
      sliceDims.push_back(N.getNthResult(0).dims().vec());
    }
  }
  EXPECT_EQ(sliceDims, (std::vector<std::vector<dim_t>>{{2, 16}, {2, 32}}));
}

TEST_F(SparseNN, OutgoingValuesOfDifferentShapesOrKindsAreRefused) {
  struct Case {
    dim_t bags;
    ElemKind kind;
    const char *message;
  } cases[] = {
      {3, ElemKind::FloatTy,
       "SLS concat addition encountered tensors with differing dimension (3 "
       "vs 2)"},
      {2, ElemKind::Float16Ty,
       "SLS concat addition encountered tensors with differing ElementType"},
  };
  for (const Case &c : cases) {
    Function *F = M.createFunction("net");
    Node *first = table(F, "t0", 50, 16);
    // The first table always gives {2, 16} floats. The first case changes the second to three
    // bags, the second case keeps the shape and changes only the element kind, so each reaches a
    // different check.
    Node *second = table(F, "t1", 50, 16, c.bags, c.kind);
    F->createSave("o0", F->createRelu("r0", first));
    F->createSave("o1", F->createRelu("r1", second));
    cctx.optimizationOptions.sparseNNPartitioningAddSLSConcats = true;
    auto result = run(1, 1 << 20);
    ASSERT_FALSE(bool(result)) << c.message;
    EXPECT_EQ(messageOf(result.takeError()), c.message);
    // Removes the refused network, so the next pass can create "net" again.
    M.eraseFunctions();
  }
}

TEST_F(SparseNN, BalancingByCostNeedsTheBackendsEstimate) {
  summedTables(2);
  cctx.optimizationOptions.sparseNNPartitioningBalancePerfModel = true;
  // The option is set the same way for both runs, so the different outcome comes from the backend
  // named here.
  auto alt = run(1, 1 << 20, "TestAlt");
  ASSERT_FALSE(bool(alt));
  EXPECT_EQ(messageOf(alt.takeError()),
            "Backend does not support estimateNodeCost");
  // The failed run is cleared away before the same network is built for the backend that does give
  // an estimate.
  M.eraseFunctions();
  summedTables(2);
  EXPECT_TRUE(bool(run(1, 1 << 20, "Test")));
}
