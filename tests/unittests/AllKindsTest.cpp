#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <map>

namespace tarq {
#include "tarq/AutoGen/NodeSamples.inc"
} // namespace tarq

using namespace tarq;

namespace {

/// Counts how often the walk offers each node.
struct CountingWalker : NodeWalker {
  std::map<const Node *, unsigned> pres;
  void pre(Node *, Node *node) override { ++pres[node]; }
};

/// Every graph node kind with a class, exercised through the per-kind
/// switches of Node: construction, names, description, equality with its
/// clone, hashing, the walk, and replacing an input.
TEST(AllKinds, EveryClassWorksThroughNode) {
  Module M;
  Function *F = M.createFunction("f");
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2, 2});
  Placeholder *a = M.createPlaceholder(ty, "a", false);
  Placeholder *b = M.createPlaceholder(ty, "b", false);
  Placeholder *c = M.createPlaceholder(ty, "c", false);
  unsigned withClass = 0;
  for (unsigned k = unsigned(Kinded::FirstGraphNodeKind);
       k <= unsigned(Kinded::LastGraphNodeKind); ++k) {
    auto kind = Kinded::Kind(k);
    Node *N = makeSampleNode(kind, Kinded::getKindName(kind), ty, a, b);
    if (!N) {
      continue;
    }
    ++withClass;
    const std::string kindName = Kinded::getKindName(kind);
    SCOPED_TRACE(kindName);
    F->addNode(N);
    EXPECT_EQ(N->getKind(), kind);

    // Description: the kind name, the name, every input and result.
    std::string desc = N->getDebugDesc();
    EXPECT_EQ(desc.rfind(kindName + "\nName : " + kindName + "\n", 0), 0u);
    for (unsigned i = 0; i < N->getNumInputs(); ++i) {
      EXPECT_NE(desc.find("\n" + N->getInputName(i) + " : "),
                std::string::npos)
          << N->getInputName(i);
    }
    for (unsigned i = 0; i < N->getNumResults(); ++i) {
      EXPECT_NE(desc.find("\n" + N->getOutputName(i).str() + " : "),
                std::string::npos);
    }

    // A clone is equal, hashes alike and reads the same inputs.
    Node *copy = N->clone();
    EXPECT_TRUE(N->isEqual(*copy));
    EXPECT_EQ(N->getHash(), copy->getHash());
    for (unsigned i = 0; i < N->getNumInputs(); ++i) {
      EXPECT_EQ(copy->getNthInput(i), N->getNthInput(i));
    }
    Node::destroyNode(copy);

    // The walk offers every input's producer once per input.
    CountingWalker walker;
    N->visit(nullptr, &walker);
    unsigned fromA = 0, fromB = 0;
    for (unsigned i = 0; i < N->getNumInputs(); ++i) {
      fromA += N->getNthInput(i).getNode() == a;
      fromB += N->getNthInput(i).getNode() == b;
    }
    EXPECT_EQ(walker.pres[N], 1u);
    EXPECT_EQ(walker.pres[a], fromA);
    EXPECT_EQ(walker.pres[b], fromB);

    // Replacing the last input moves one use from its producer to c.
    if (N->getNumInputs()) {
      unsigned last = N->getNumInputs() - 1;
      Node *old = N->getNthInput(last).getNode();
      size_t oldUsers = old->getNumUsers();
      N->setNthInput(last, c);
      EXPECT_EQ(old->getNumUsers(), oldUsers - 1);
      EXPECT_EQ(N->getNthInput(last), NodeValue(c));
    }
    F->eraseNode(N);
  }
  // Every graph node kind has its class.
  EXPECT_EQ(withClass, unsigned(Kinded::LastGraphNodeKind) -
                           unsigned(Kinded::FirstGraphNodeKind) + 1);
  EXPECT_EQ(withClass, 206u);
  EXPECT_EQ(a->getNumUsers(), 0u);
  EXPECT_EQ(b->getNumUsers(), 0u);
  EXPECT_EQ(c->getNumUsers(), 0u);
}

} // namespace
