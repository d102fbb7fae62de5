/*
 * Exercises graph nodes on small hand-built graphs: how operands register as uses, how uses are
 * replaced, and how nodes are described, compared, hashed, cloned, walked, differentiated and
 * verified. A shared fixture gives each test a fresh module, one function and two placeholders,
 * and its helper inserts additions into that function. Many checks go through a Node pointer, so
 * that the dispatch on the node's kind is tested as well as the concrete class. The last groups
 * cover the lifetime of operand lists, membership in the parent's node list, and the fatal errors
 * for bad indices.
 */
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Nodes.h"

#include "gtest/gtest.h"

#include <cmath>

using namespace tarq;

namespace {

/// A module with one function and two float inputs of shape 2x3.
class GraphFixture : public ::testing::Test {
protected:
  // Declared first because the initialisers below use it, and destroyed last for the same reason.
  Module M;
  Function *F = M.createFunction("main");
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2, 3});
  Placeholder *A = M.createPlaceholder(ty, "A", false);
  Placeholder *B = M.createPlaceholder(ty, "B", false);

  // The result takes the type of l, and the new node is placed in F.
  AddNode *add(NodeValue l, NodeValue r, llvm::StringRef name = "add") {
    return F->addNode(new AddNode(name, l.getType(), l, r));
  }
};

using GraphTest = GraphFixture;

/// The node through its base: the per-kind switches, not the class.
Node *base(Node *n) { return n; }

/// Records the hooks a walk calls.
struct RecordingWalker : NodeWalker {
  // One entry per hook call, as "pre parent node" or "post parent node", with "-" for a null
  // parent.
  std::vector<std::string> events;
  void pre(Node *parent, Node *node) override {
    events.push_back("pre " + name(parent) + " " + node->getName().str());
  }
  void post(Node *parent, Node *node) override {
    events.push_back("post " + name(parent) + " " + node->getName().str());
  }
  static std::string name(Node *n) { return n ? n->getName().str() : "-"; }
};

TEST_F(GraphTest, HandlesKeepUseListsExact) {
  AddNode *a1 = add(A, B);
  EXPECT_EQ(A->getNumUsers(), 1u);
  AddNode *a2 = add(A, A);
  // Uses are counted per operand, not per user node: a1 holds A once and a2 holds it twice, which
  // makes three.
  EXPECT_EQ(A->getNumUsers(), 3u);
  EXPECT_EQ(NodeValue(A).getNumUsers(), 3u);

  // Re-pointing a handle at the value it holds changes nothing.
  a1->setNthInput(0, A);
  EXPECT_EQ(A->getNumUsers(), 3u);
  a1->setNthInput(0, B);
  EXPECT_EQ(A->getNumUsers(), 2u);
  EXPECT_EQ(B->getNumUsers(), 2u);

  // Destroying a node leaves its producers' lists without it.
  F->eraseNode(a2);
  // Both uses left belonged to a2, so A drops from 2 to 0, while B keeps the two inputs of a1.
  EXPECT_EQ(A->getNumUsers(), 0u);
  EXPECT_EQ(B->getNumUsers(), 2u);
}

TEST_F(GraphTest, ReplaceAllUsesHonoursFilterSkipAndTypes) {
  AddNode *a1 = add(A, B, "a1");
  AddNode *a2 = add(a1, a1, "a2");
  // A second function whose node reads a1 as well, to show that a function filter stops at its
  // border.
  Function *G = M.createFunction("other");
  auto *a3 = G->addNode(new AddNode("a3", ty, a1, B));

  // Only users in F change.
  NodeValue(a1).replaceAllUsesOfWith(A, F);
  EXPECT_EQ(a2->getLHS(), NodeValue(A));
  EXPECT_EQ(a2->getRHS(), NodeValue(A));
  EXPECT_EQ(a3->getLHS(), NodeValue(a1));

  // skip leaves the skipped node's own inputs alone.
  AddNode *a4 = add(A, B, "a4");
  // With nullptr there is no function filter. a4 itself reads A, so without the skip argument its
  // left input would become a4 and the graph would hold a cycle.
  NodeValue(A).replaceAllUsesOfWith(a4, nullptr, a4);
  EXPECT_EQ(a4->getLHS(), NodeValue(A));
  EXPECT_EQ(a2->getLHS(), NodeValue(a4));
  EXPECT_EQ(a1->getLHS(), NodeValue(a4));

  // The replacement takes the replaced value's type; the unsafe form does not.
  TypeRef other = M.uniqueType(ElemKind::FloatTy, {6});
  Placeholder *C = M.createPlaceholder(other, "C", false);
  auto *c1 = F->addNode(new AddNode("c1", other, C, C));
  // c1 has type {6} and a4 has {2, 3}. The unsafe form leaves a4 as it was; the checked form
  // below, going the other way, sets the result type of c1 to {2, 3}.
  NodeValue(c1).typeUnsafeReplaceAllUsesOfWith(a4);
  EXPECT_EQ(a4->getResult().getType(), ty);
  NodeValue(a4).replaceAllUsesOfWith(c1);
  EXPECT_EQ(c1->getResult().getType(), ty);
}

// The reverse of erasing a user: the handles that pointed at the erased node are set to null
// instead of dangling, and the users' other inputs are untouched. Code that erases a producer must
// therefore expect users with null inputs.
TEST_F(GraphTest, DestroyingAProducerEmptiesItsUsersInputs) {
  AddNode *a1 = add(A, B, "a1");
  AddNode *u1 = add(a1, B, "u1");
  AddNode *u2 = add(B, a1, "u2");
  F->eraseNode(a1);
  EXPECT_EQ(u1->getLHS().getNode(), nullptr);
  EXPECT_EQ(u2->getRHS().getNode(), nullptr);
  EXPECT_EQ(u1->getRHS(), NodeValue(B));
}

TEST_F(GraphTest, PredicatesRegisterAsUses) {
  TypeRef vec = M.uniqueType(ElemKind::BoolTy, {2});
  Placeholder *P = M.createPlaceholder(vec, "P", false);
  Placeholder *Q = M.createPlaceholder(vec, "Q", false);
  AddNode *a = add(A, B);
  a->setPredicate(P);
  EXPECT_EQ(P->getNumUsers(), 1u);
  // Setting a new predicate releases the use held on the old one, so P falls back to zero.
  a->setPredicate(Q);
  EXPECT_EQ(P->getNumUsers(), 0u);
  EXPECT_EQ(Q->getNumUsers(), 1u);
  // A predicate registers as a use but is not an operand: the input count and the input indices do
  // not change.
  EXPECT_EQ(a->getNumInputs(), 2u);
}

TEST_F(GraphTest, GeneratedOperandAccess) {
  AddNode *a = add(A, B);
  EXPECT_EQ(a->getNumInputs(), 2u);
  EXPECT_EQ(a->getInputName(1), "RHS");
  EXPECT_EQ(base(a)->getNthInput(0), NodeValue(A));
  EXPECT_EQ(a->getOutputName(0), "Result");

  auto *cat = F->addNode(new ConcatNode("cat", ty, {A, B, A}, 0));
  Node *n = cat;
  EXPECT_EQ(n->getNumInputs(), 3u);
  // The members of an operand list are numbered as separate inputs and named by the list's name
  // plus the position.
  EXPECT_EQ(n->getInputName(2), "Inputs2");
  EXPECT_EQ(n->getNthInput(1), NodeValue(B));
  n->setNthInput(2, B);
  EXPECT_EQ(cat->getInputs()[2], NodeValue(B));
  EXPECT_EQ(A->getNumUsers(), 2u); // add's LHS and concat's first input

  // An empty operand list is accepted and gives a node with no inputs.
  auto *empty = F->addNode(new ConcatNode("empty", ty, {}, 0));
  EXPECT_EQ(base(empty)->getNumInputs(), 0u);

  auto *splat = F->addNode(new SplatNode("splat", ty, 1.5f));
  EXPECT_EQ(base(splat)->getNumInputs(), 0u);
  EXPECT_EQ(base(splat)->getOutputName(0), "Result");
}

TEST_F(GraphTest, StorageOperandAccess) {
  Constant *C = M.createConstant(ty, "c");
  for (Node *n : {static_cast<Node *>(C), static_cast<Node *>(A)}) {
    EXPECT_EQ(n->getNumInputs(), 0u);
    EXPECT_EQ(n->getOutputName(0), "Output");
    // Storage nodes give the same name for every index tried, whereas the generated kinds abort on
    // an index out of range.
    EXPECT_EQ(n->getOutputName(5), "Output");
  }
}

TEST_F(GraphTest, DescriptionsAreTheCatalogueText) {
  AddNode *a = add(A, B, "sum");
  add(a, a, "twice");
  const std::string tyText = "float<2 x 3>";
  // The order of the fields is part of what is compared. Users is 2 because "twice" reads this
  // node through both of its operands.
  EXPECT_EQ(a->getDebugDesc(), "Add\nName : sum\nLHS : " + tyText +
                                   "\nRHS : " + tyText + "\nUsers : 2\nResult : " +
                                   tyText + "\n");
  EXPECT_EQ(base(a)->getDebugDesc(), a->getDebugDesc());

  auto *splat = F->addNode(new SplatNode("s", ty, 0.5f));
  EXPECT_EQ(splat->getDebugDesc(),
            "Splat\nName : s\nValue : 5.000000e-01\nUsers : 0\nResult : " +
                tyText + "\n");

  auto *cat = F->addNode(new ConcatNode("cat", ty, {A, B}, 1));
  // Members of an operand list are printed after Users, unlike the single operands of Add, which
  // come before it.
  EXPECT_EQ(cat->getDebugDesc(),
            "Concat\nName : cat\nDim : 1\nUsers : 0\nInputs0 : " + tyText +
                "\nInputs1 : " + tyText + "\nResult : " + tyText + "\n");

  auto *save = F->addNode(new SaveNode("save", a, B));
  // Save has no result, so the text ends at Users; its Output line is an input, the placeholder
  // written to.
  EXPECT_EQ(save->getDebugDesc(), "Save\nName : save\nInput : " + tyText +
                                      "\nOutput : " + tyText + "\nUsers : 0\n");
  EXPECT_EQ(save->getPlaceholder(), B);

  // The two users are the left operand of "sum" and the first input of "cat".
  EXPECT_EQ(A->getDebugDesc(), "Placeholder\nName : A\nLayout : *\nOutput : " +
                                   tyText +
                                   "\nTrainable : 0\nStatic : 0\nUsers : 2\n");
}

TEST_F(GraphTest, LongNamesAreCutIntoLinesOfAHundred) {
  std::string name(250, 'n');
  auto *s = F->addNode(new SplatNode(name, ty, 0));
  std::string desc = s->getDebugDesc();
  // 250 characters break into 100, 100 and 50. The match is on a substring because further fields
  // follow the name.
  EXPECT_NE(desc.find("Name : " + std::string(100, 'n') + "\n" +
                      std::string(100, 'n') + "\n" + std::string(50, 'n') +
                      "\n"),
            std::string::npos);
}

TEST_F(GraphTest, EqualityHashAndClone) {
  AddNode *a1 = add(A, B, "x");
  AddNode *a2 = add(A, B, "y");
  // The names x and y differ, so a name counts for neither equality nor the hash.
  EXPECT_TRUE(base(a1)->isEqual(*a2));
  EXPECT_EQ(a1->getHash(), a2->getHash());

  TypeRef vec = M.uniqueType(ElemKind::BoolTy, {2});
  a2->setPredicate(M.createPlaceholder(vec, "P", false));
  EXPECT_FALSE(a1->isEqual(*a2));
  // The predicate takes part in equality but not in the hash. Unequal nodes may share a hash, so a
  // lookup by hash still has to call isEqual.
  EXPECT_EQ(a1->getHash(), a2->getHash());

  // A clone has the inputs and types, no predicate, and registers its uses.
  unsigned usersOfA = A->getNumUsers();
  // The clone is not put in any function, so the test destroys it itself; doing so gives back the
  // use of A it had registered.
  Node *c = a2->clone();
  EXPECT_FALSE(c->hasPredicate());
  EXPECT_EQ(A->getNumUsers(), usersOfA + 1);
  EXPECT_TRUE(c->isEqual(*a1));
  EXPECT_EQ(c->getName(), "y");
  Node::destroyNode(c);
  EXPECT_EQ(A->getNumUsers(), usersOfA);

  // Storage nodes are equal only to themselves.
  Constant *C1 = M.createConstant(ty, "c");
  Constant *C2 = M.createConstant(ty, "c");
  EXPECT_TRUE(base(C1)->isEqual(*C1));
  EXPECT_FALSE(base(C1)->isEqual(*C2));
}

TEST_F(GraphTest, FloatMembersCompareAsFloatsAndHashAsBits) {
  auto *s1 = F->addNode(new SplatNode("s1", ty, 0.0f));
  auto *s2 = F->addNode(new SplatNode("s2", ty, -0.0f));
  // 0.0f == -0.0f holds, but the bit patterns 0x00000000 and 0x80000000 differ, so here equal
  // nodes have different hashes.
  EXPECT_TRUE(s1->isEqual(*s2));
  EXPECT_NE(s1->getHash(), s2->getHash());
  auto *n1 = F->addNode(new SplatNode("n1", ty, NAN));
  Node *n2 = n1->clone();
  // NaN compares unequal to itself, so a node holding it is not equal even to its own clone,
  // although the bits and hence the hashes agree.
  EXPECT_FALSE(n1->isEqual(*static_cast<SplatNode *>(n2)));
  EXPECT_EQ(n1->getHash(), static_cast<SplatNode *>(n2)->getHash());
  Node::destroyNode(n2);
  // The bits of the float read as an unsigned integer: 1.0f is 0x3F800000, or 1065353216.
  EXPECT_EQ(toBinary(1.0f), 1065353216u);
  EXPECT_EQ(toBinary(-0.0f), 2147483648u);
}

TEST_F(GraphTest, WalkVisitsPredicateAndInputsInOrder) {
  AddNode *a = add(A, B, "add");
  RecordingWalker w;
  // The root is visited with a null parent, recorded as "-". Each operand is finished before the
  // next begins, and the node's post comes last.
  a->visit(nullptr, &w);
  EXPECT_EQ(w.events,
            (std::vector<std::string>{"pre - add", "pre add A", "post add A",
                                      "pre add B", "post add B",
                                      "post - add"}));

  // The predicate's producer is walked before the node and again inside it.
  TypeRef vec = M.uniqueType(ElemKind::BoolTy, {2});
  Placeholder *P = M.createPlaceholder(vec, "P", false);
  a->setPredicate(P);
  RecordingWalker w2;
  base(a)->visit(nullptr, &w2);
  EXPECT_EQ(w2.events,
            (std::vector<std::string>{"pre add P", "post add P", "pre - add",
                                      "pre add P", "post add P", "pre add A",
                                      "post add A", "pre add B", "post add B",
                                      "post - add"}));
}

TEST_F(GraphTest, OutputNamesAndHashes) {
  AddNode *a = add(A, B, "conv");
  EXPECT_EQ(NodeValue(a).generateNodeOutputName(true), "conv");
  EXPECT_EQ(NodeValue(a).generateNodeOutputName(false), "conv:0");
  // The flag drops the suffix only for result 0; result 1 keeps ":1" even when it is set.
  EXPECT_EQ(NodeValue::generateNodeOutputName("topk", 1, true), "topk:1");
  NodeHandle h(A, a, 0);
  // A handle hashes as the value it refers to; its first argument, A, does not enter the hash.
  EXPECT_EQ(hash_value(h), hash_value(NodeValue(a)));
}

TEST_F(GraphTest, KindFlags) {
  AddNode *a = add(A, B);
  auto *save = F->addNode(new SaveNode("save", a, B));
  EXPECT_TRUE(save->hasSideEffects());
  EXPECT_FALSE(base(A)->hasSideEffects());
  EXPECT_TRUE(base(a)->isCanonical());
  EXPECT_TRUE(base(a)->isDataParallel());
  EXPECT_TRUE(base(a)->isArithmetic());
  EXPECT_FALSE(base(save)->isOverwrittenNthInput(0));
  // Input 1 of a Save is the placeholder it writes, while input 0 is only read. Passes that
  // reorder or share nodes need this difference.
  EXPECT_TRUE(base(save)->isOverwrittenNthInput(1));
  EXPECT_FALSE(base(a)->isOverwrittenNthInput(0));
}

TEST_F(GraphTest, TotalMemorySizeCountsInputsAndResults) {
  AddNode *a = add(A, B);
  // One value takes 2 * 3 floats of 4 bytes, 24 in all. Add counts two inputs and a result, 72
  // bytes; Save has two inputs and no result, 48 bytes.
  EXPECT_EQ(a->getTotMemSize(), 3u * 24);
  auto *save = F->addNode(new SaveNode("save", a, B));
  EXPECT_EQ(save->getTotMemSize(), 2u * 24);
}

TEST_F(GraphTest, GradientRecordsEachInputsGradient) {
  AddNode *a = add(A, B, "a");
  GraphGradMapper mapper(F);
  Placeholder *G = M.createPlaceholder(ty, "G", false);
  // The gradient of the result has to be recorded before getGrad, which reads it from the mapper
  // as the last input of the new node.
  mapper.addGradient(a->getResult(), G);
  AddGradNode *g = a->getGrad(mapper);
  EXPECT_EQ(g->getName(), "a_grad");
  // getGrad returns a node without a parent; it joins the function only through the addNode call
  // below.
  EXPECT_EQ(g->getParent(), nullptr);
  EXPECT_EQ(g->getNumInputs(), 4u);
  EXPECT_EQ(g->getInputName(2), "OriginalOutputForResult");
  EXPECT_EQ(g->getInputName(3), "GradOfOriginalOutputNamedResult");
  EXPECT_EQ(g->getOutputName(1), "GradOfInputNamedRHS");
  EXPECT_EQ(g->getGradOfOriginalOutputNamedResult(), NodeValue(G));
  EXPECT_EQ(mapper.getGradient(A), g->getGradOfInputNamedLHS());
  EXPECT_EQ(mapper.getGradient(B), g->getGradOfInputNamedRHS());
  F->addNode(g);

  // A second contribution is summed.
  mapper.addGradient(A, G);
  NodeValue sum = mapper.getGradient(A);
  ASSERT_TRUE(llvm::isa<AddNode>(sum.getNode()));
  EXPECT_EQ(sum.getNode()->getName(), "updateGrad");
}

TEST_F(GraphTest, SetNthInputIsLoggedInTheFunction) {
  // The flag is global to the process, so it is put back before the expectation to leave other
  // tests unaffected.
  bool saved = flags::DumpCompilationLog;
  flags::DumpCompilationLog = true;
  AddNode *a = add(A, B, "a");
  // Taken after add(), so that anything logged while creating the node is not counted.
  size_t before = F->getLogContext()->getRootScope().getChildren().size();
  // The qualified call picks the version in Node, not the one declared by the concrete class.
  a->Node::setNthInput(1, A);
  size_t after = F->getLogContext()->getRootScope().getChildren().size();
  flags::DumpCompilationLog = saved;
  EXPECT_EQ(after, before + 1);
}

/// Writes over the stack below the caller, where a dead brace list's array
/// would have been.
__attribute__((noinline)) void clobberStack() {
  // volatile keeps the compiler from dropping writes that nothing reads, and noinline gives the
  // array a frame of its own below the caller's.
  volatile char junk[4096];
  for (size_t i = 0; i < sizeof(junk); ++i) {
    junk[i] = char(0xa5);
  }
}

TEST_F(GraphTest, BraceListsOutliveTheirBraces) {
  AddNode *a = add(A, B, "a");
  NodeValue x = a->getResult();
  NodeValue y = A->getOutput();
  auto expectXY = [&](const NodeValueArrayRef &r, const char *why) {
    SCOPED_TRACE(why);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], x);
    EXPECT_EQ(r[1], y);
    EXPECT_EQ(r.vec(), (std::vector<NodeValue>{x, y}));
  };

  // The array behind a brace list dies at the end of this statement, so the list must hold its own
  // copy. A plain view would read whatever clobberStack leaves there.
  NodeValueArrayRef named = {x, y};
  clobberStack();
  expectXY(named, "a named list of a brace list");

  auto made = [&]() -> NodeValueArrayRef { return {x, y}; };
  NodeValueArrayRef returned = made();
  clobberStack();
  expectXY(returned, "a list returned from a brace list");

  // On the heap, so that reset() really ends its life while the lists made from it are still
  // checked.
  std::unique_ptr<NodeValueArrayRef> source(new NodeValueArrayRef{x, y});
  NodeValueArrayRef copied = *source;
  NodeValueArrayRef assigned;
  assigned = *source;
  // The move comes after both copies, because the contents of the source cannot be relied on
  // afterwards.
  NodeValueArrayRef moved = std::move(*source);
  source.reset();
  expectXY(copied, "a copy outlives its source");
  expectXY(assigned, "an assigned copy outlives its source");
  expectXY(moved, "a moved list outlives its source");

  // Lists over containers still view them, without a copy.
  std::vector<NodeValue> values{x, y};
  NodeValueArrayRef view(values);
  EXPECT_FALSE(view.owns());
  // Writing through the vector tells a view from a copy: a copied list would still hold y in
  // position 1.
  values[1] = x;
  EXPECT_EQ(view[1], x);
  EXPECT_TRUE(named.owns());

  // A node built from a brace list reads the values it was given.
  auto *concat = F->addNode(
      new ConcatNode("concat", M.uniqueType(ElemKind::FloatTy, {4, 3}), {x, y},
                     0));
  clobberStack();
  ASSERT_EQ(concat->getInputs().size(), 2u);
  EXPECT_EQ(NodeValue(concat->getInputs()[0]), x);
  EXPECT_EQ(NodeValue(concat->getInputs()[1]), y);
}

TEST_F(GraphTest, NodesMustSitInTheirParentsList) {
  add(A, B, "inList");
  // Nodes that claim main as parent without being in its list.
  AddNode missing("missing", ty, B, A);
  // setParent only records the claim; unlike addNode, it does not insert the node into the list.
  missing.setParent(F);
  AddNode twin("twin", ty, A, B); // equal to inList, so it is found
  twin.setParent(F);
  AddNode loose("loose", ty, A, B); // no parent: nothing to look for

  const struct {
    const char *why;
    const Node *node;
    bool valid;
    // The exact text expected on stderr, so a valid node must also print nothing.
    std::string report;
  } cases[] = {
      {"a node of the list", &F->getNodes().front(), true, ""},
      {"missing from the list", &missing, false,
       "In 'missing' From 'main'\nNode not present in its parent\n"
       "For comparison `LHS Equal RHS` with:\nLHS: 0\nRHS: 1\n"},
      {"an equal node is in the list", &twin, true, ""},
      {"without a parent", &loose, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    testing::internal::CaptureStderr();
    bool valid = c.node->verify();
    // verify() reports through LLVM's error stream, which is flushed so that the captured text is
    // complete.
    llvm::errs().flush();
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
  // The nodes are on the stack and F does not hold them, so the claim is withdrawn before they are
  // destroyed.
  missing.setParent(nullptr);
  twin.setParent(nullptr);
}

using GraphDeathTest = GraphFixture;

// Each statement runs in a child process, so the graph here stays unchanged. An Add has inputs 0
// and 1 and result 0, making input 2 and result 1 the first bad indices; Save has no results, so
// even result 0 is fatal.
TEST_F(GraphDeathTest, IndicesOutOfRangeAreFatal) {
  AddNode *a = add(A, B);
  EXPECT_DEATH(a->getNthInput(2), "Input index 2 out of range");
  EXPECT_DEATH(a->setNthInput(7, A), "Input index 7 out of range");
  EXPECT_DEATH(a->getOutputName(1), "Result index 1 out of range");
  auto *save = F->addNode(new SaveNode("save", a, B));
  EXPECT_DEATH(save->getOutputName(0), "Result index 0 out of range");
  EXPECT_DEATH(A->clone(), "storage nodes are shared");
}

} // namespace
