/*
 * Cuts one function into partition functions with PartitionerBase::doPartitioning and checks the
 * resulting functions and the DAG that links them. A test builds nodes in "net", assigns them to
 * partitions by name, and then calls cut(), which passes the filled mapping to the partitioner;
 * the assertions read the partition functions, the DAG nodes and the module. Assignments have to
 * be complete before cut(), since the mapping is handed over there. One test also compiles and
 * runs the partitions in order against a single execution context, and the last one compares the
 * DAG's drawing with its exact text.
 */
#include "RuntimeTestBackend.h"
#include "TestHelpers.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Partitioner/PartitionerBase.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"

#include "gtest/gtest.h"

#include <map>

using namespace tarq;
using namespace tarq::testing;

namespace {

/// A function whose nodes a test assigns to partitions by name, and the
/// partitions it cuts into.
class GraphCutting : public ::testing::Test {
protected:
  // M comes first because the initializers of F and in create their objects from it, and members
  // are initialized in declaration order.
  Module M;
  Function *F = M.createFunction("net");
  Placeholder *in = M.createPlaceholder(ElemKind::FloatTy, {4}, "in", false);
  NodeToFunctionMap mapping;
  std::map<std::string, Function *> parts;
  BackendSpecificNodeInfo nodeInfo;

  // Creates the partition and registers it in the mapping on first use; later calls with that name
  // return the same Function. Tests rely on this to fetch a filled partition after the cut. A
  // misspelt name yields a new, empty partition instead of an error.
  Function *part(const std::string &name) {
    auto it = parts.find(name);
    if (it != parts.end()) {
      return it->second;
    }
    Function *P = M.createFunction(name);
    mapping.createPartition(P, "Test");
    parts[name] = P;
    return P;
  }
  void assign(Node *N, const std::string &partName) {
    mapping.addNode(N, part(partName));
  }
  DAGListTy cut(bool saveDAG = true) {
    return PartitionerBase().doPartitioning("net", {F}, &M, mapping, saveDAG,
                                            nodeInfo);
  }
  // Returns a pointer into dag, which must outlive its use, or null when no node has that name.
  const runtime::DAGNode *nodeOf(const runtime::DAG &dag,
                                 const std::string &name) {
    for (const auto &node : dag.nodes) {
      if (node->name == name) {
        return node.get();
      }
    }
    return nullptr;
  }
  static size_t count(Function *P, Kinded::Kind kind) {
    return test::countNodes(*P, kind);
  }
  // Keeps the order of the links, so comparing with an expected vector checks order and duplicates
  // as well as membership.
  static std::vector<std::string> names(const std::vector<runtime::DAGNode *> &nodes) {
    std::vector<std::string> out;
    for (const runtime::DAGNode *node : nodes) {
      out.push_back(node->name);
    }
    return out;
  }
};

} // namespace

TEST_F(GraphCutting, OneValueReadThriceByAnotherPartitionIsCutOnce) {
  auto *a = F->createRelu("a", in);
  assign(a, "A");
  for (int i = 0; i < 3; i++) {
    auto *user = F->createRelu("u" + std::to_string(i), a);
    assign(user, "B");
    assign(F->createSave("s" + std::to_string(i), user), "B");
  }
  DAGListTy dags = cut();
  ASSERT_EQ(dags.size(), 1u);
  // The three reads share one save; a save for each read would make this 3.
  EXPECT_EQ(count(part("A"), Kinded::Kind::SaveNodeKind), 1u);
  const runtime::DAGNode *B = nodeOf(dags[0], "B");
  ASSERT_TRUE(B);
  // The three reads also collapse into a single parent entry.
  EXPECT_EQ(names(B->parents), std::vector<std::string>{"A"});
  EXPECT_EQ(names(dags[0].root->children), std::vector<std::string>{"A"});
  EXPECT_EQ(dags[0].root->name, "net");
  EXPECT_EQ(dags[0].root->logicalDevices, std::vector<runtime::DeviceIDTy>{0});
  EXPECT_TRUE(dags[0].root->backendName.empty());
  EXPECT_EQ(dags[0].root->module, &M);
}

TEST_F(GraphCutting, OneValueReadByTwoPartitionsShareItsPlaceholder) {
  auto *a = F->createRelu("a", in);
  assign(a, "A");
  assign(F->createSave("sb", F->createRelu("b", a)), "B");
  // The relu was created inside the createSave call, so it is looked up by name to be assigned
  // too.
  assign(F->getNodeByName("b"), "B");
  assign(F->createSave("sc", F->createRelu("c", a)), "C");
  assign(F->getNodeByName("c"), "C");
  DAGListTy dags = cut();
  EXPECT_EQ(count(part("A"), Kinded::Kind::SaveNodeKind), 1u);
  const runtime::DAGNode *A = nodeOf(dags[0], "A");
  EXPECT_EQ(names(A->children), (std::vector<std::string>{"B", "C"}));
  Node *b = part("B")->getNodeByName("b");
  Node *c = part("C")->getNodeByName("c");
  // Both clones have to read the same node, which shows that the value is not carried once for
  // each reader.
  EXPECT_EQ(b->getNthInput(0).getNode(), c->getNthInput(0).getNode());
  EXPECT_TRUE(llvm::isa<Placeholder>(b->getNthInput(0).getNode()));
}

TEST_F(GraphCutting, TwoValuesBetweenTwoPartitionsMakeOneLink) {
  auto *a = F->createRelu("a", in);
  auto *b = F->createRelu("b", in);
  assign(a, "A");
  assign(b, "A");
  auto *sum = F->createAdd("sum", a, b);
  assign(sum, "B");
  assign(F->createSave("out", sum), "B");
  DAGListTy dags = cut();
  // a and b are different values, so each needs its own save, yet B still lists A as a parent just
  // once.
  EXPECT_EQ(count(part("A"), Kinded::Kind::SaveNodeKind), 2u);
  EXPECT_EQ(names(nodeOf(dags[0], "B")->parents),
            std::vector<std::string>{"A"});
  // The carriers are named tmp, tmp__1, ... by the module.
  EXPECT_TRUE(M.getPlaceholderByNameSlow("tmp"));
  EXPECT_TRUE(M.getPlaceholderByNameSlow("tmp__1"));
}

TEST_F(GraphCutting, PlaceholderWrittenInOnePartitionAndReadInAnother) {
  auto *shared = M.createPlaceholder(ElemKind::FloatTy, {4}, "shared", false);
  auto *save = F->createSave("toShared", F->createRelu("a", in), shared);
  assign(F->getNodeByName("a"), "A");
  assign(save, "A");
  auto *b = F->createRelu("b", shared);
  assign(b, "B");
  assign(F->createSave("out", b), "B");
  DAGListTy dags = cut();
  // The source function already writes the crossing value to a placeholder, so the cut adds no
  // second save and b goes on reading shared itself.
  EXPECT_EQ(count(part("A"), Kinded::Kind::SaveNodeKind), 1u);
  EXPECT_EQ(names(nodeOf(dags[0], "B")->parents),
            std::vector<std::string>{"A"});
  EXPECT_EQ(part("B")->getNodeByName("b")->getNthInput(0).getNode(), shared);
}

TEST_F(GraphCutting, WithoutSavingTheDAGThePartitionsAreStillFilled) {
  auto *a = F->createRelu("a", in);
  assign(a, "A");
  auto *b = F->createRelu("b", a);
  assign(b, "B");
  assign(F->createSave("out", b), "B");
  EXPECT_TRUE(cut(/*saveDAG=*/false).empty());
  // A holds the clone of a and the save that carries its value out; B holds the clones of b and
  // out.
  EXPECT_EQ(part("A")->getNodes().size(), 2u);
  EXPECT_EQ(part("B")->getNodes().size(), 2u);
  // The source function is left as it was.
  EXPECT_EQ(F->getNodes().size(), 3u);
}

TEST_F(GraphCutting, NodeOptionsMoveToTheClones) {
  auto *a = F->createRelu("a", in);
  assign(a, "A");
  assign(F->createSave("out", a), "A");
  nodeInfo[F][a]["kernel"] = {"fast"};
  cut();
  Node *clone = part("A")->getNodeByName("a");
  ASSERT_NE(clone, a);
  // Options are keyed by node pointer, so the entry of the original node has to be gone after the
  // move.
  EXPECT_FALSE(nodeInfo[F].count(a));
  // The clone's options stay filed under the source function F, not under the partition that holds
  // the clone.
  EXPECT_EQ(nodeInfo[F][clone]["kernel"], std::vector<std::string>{"fast"});
}

TEST_F(GraphCutting, PartitionsRunInOrderComputeTheUnsplitFunction) {
  // in -> a = in + c -> b = a * a -> d = b - a -> out, over three partitions.
  auto *c = M.createConstant(ElemKind::FloatTy, {4}, "c");
  fillFloats(c->getPayloadMutable(), 0.5f, 1);
  auto *a = F->createAdd("a", in, c);
  auto *b = F->createMul("b", a, a);
  auto *d = F->createSub("d", b, a);
  SaveNode *out = F->createSave("out", d);
  assign(a, "P0");
  assign(b, "P1");
  assign(d, "P2");
  assign(out, "P2");
  DAGListTy dags = cut();

  PlaceholderBindings bindings;
  fillFloats(*bindings.allocate(in), -1, 0.75f);
  std::vector<float> expected;
  for (int i = 0; i < 4; i++) {
    // For i = 0, a is -1 + 0.5 = -0.5 and the result 0.25 + 0.5 = 0.75; for i = 3, a is 1.25 + 3.5
    // = 4.75 and the result 17.8125. These values are exact in binary floating point, so the
    // comparison below can use equality.
    const float av = (-1.0f + 0.75f * float(i)) + (0.5f + float(i));
    expected.push_back(av * av - av);
  }
  // Copied after the cut so that the carriers between partitions get storage too. in is also in
  // the list and must keep the values filled in above.
  std::vector<Placeholder *> placeholders(M.getPlaceholders().begin(),
                                          M.getPlaceholders().end());
  bindings.allocate(placeholders);
  auto backend = createBackend("Test");
  // The bindings are moved into the context, so the result is read back through the context.
  ExecutionContext context(std::make_unique<PlaceholderBindings>(std::move(bindings)));
  // P1 needs a from P0, and P2 needs values from both; the shared context passes them on, so the
  // order matters.
  for (const char *name : {"P0", "P1", "P2"}) {
    auto compiled = backend->compile(part(name));
    ASSERT_TRUE(bool(compiled)) << name;
    ASSERT_FALSE(ERR_TO_BOOL((*compiled)->execute(&context))) << name;
  }
  auto H = context.getPlaceholderBindings()->get(out->getPlaceholder())
               ->getHandle<float>();
  EXPECT_EQ(std::vector<float>(H.begin(), H.end()), expected);
  // The parents appear in the order of d's operands: b from P1, then a from P0.
  EXPECT_EQ(names(nodeOf(dags[0], "P2")->parents),
            (std::vector<std::string>{"P1", "P0"}));
}

TEST_F(GraphCutting, DrawingOfTheDAG) {
  auto *a = F->createRelu("a", in);
  assign(a, "A");
  auto *b = F->createRelu("b", a);
  assign(b, "B");
  assign(F->createSave("out", b), "B");
  DAGListTy dags = cut();
  llvm::SmallString<64> path;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("dag", "dot", path));
  PartitionerBase().dumpDAG(path, dags);
  auto text = llvm::MemoryBuffer::getFile(path);
  ASSERT_TRUE(bool(text));
  const std::string backend = "Test";
  // The colour follows from a hash of the backend name, so it is computed here instead of being
  // written out.
  const std::string colour = getDotFileNodeColor(
      llvm::hash_combine_range(backend.begin(), backend.end()));
  auto record = [&](const std::string &name) {
    return "\"" + name + "\" [ label = \"" + name +
           "\\lBackendName : Test\\l\"\tshape = \"record\"\n"
           "\tstyle=\"filled,rounded\"\n\tfillcolor=" +
           colour + "\npenwidth = 2];\n";
  };
  // The root "net" gets no record of its own and appears only as the start of an edge.
  EXPECT_EQ((*text)->getBuffer().str(), "digraph DAG {\n\trankdir=TB;\n" +
                                            record("A") + record("B") +
                                            "\"net\" -> \"A\";"
                                            "\"A\" -> \"B\";}");
  llvm::sys::fs::remove(path);

  // An empty list writes no file at all.
  llvm::SmallString<64> none(path);
  none += ".none";
  PartitionerBase().dumpDAG(none, {});
  EXPECT_FALSE(llvm::sys::fs::exists(none));
}
