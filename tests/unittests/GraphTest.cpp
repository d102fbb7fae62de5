/*
 * Exercises the graph's module and function layer: uniqued types, unique names, storage, cloning,
 * dumps, verification and the randomizing of constants. The tests share a fixture that gives each
 * one a fresh module, a function "main" and a 2 x 3 float type; several table tests also build a
 * new module per row, so that names and broken graphs of one row cannot affect the next.
 * Verification is looked at both as a bool with printed text and as an error with a message, and
 * the two forms are held to the same rules. Tests that end the process come last in the file.
 */
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"

#include "TestHelpers.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <random>
#include <set>

using namespace tarq;

namespace {

using namespace tarq::test;

// M is declared first because members are initialized in declaration order, and both F and ty are
// made from it.
class ModuleTest : public ::testing::Test {
protected:
  Module M;
  Function *F = M.createFunction("main");
  TypeRef ty = M.uniqueType(ElemKind::FloatTy, {2, 3});

  // The result simply takes the type of l, and nothing here compares it with r. Tests can
  // therefore build ill-formed nodes with it and leave the finding to verify.
  AddNode *add(NodeValue l, NodeValue r, llvm::StringRef name = "add") {
    return F->addNode(new AddNode(name, l.getType(), l, r));
  }
};

TEST_F(ModuleTest, TypesAreUniqued) {
  // These comparisons are between pointers: equal means that the module handed back the very same
  // stored type, not merely one that describes the same tensor.
  EXPECT_EQ(M.uniqueType(ElemKind::FloatTy, {2, 3}), ty);
  EXPECT_NE(M.uniqueType(ElemKind::Int8QTy, {2}, 1.0f, 1),
            M.uniqueType(ElemKind::Int8QTy, {2}, 1.0f, 2));
  // Fused types keep scale and offset in each row of the data, so the values in the type do not
  // tell two of them apart. The second request gets the first object back, with scale 1 and not 5.
  TypeRef f1 = M.uniqueType(ElemKind::UInt8FusedQTy, {2, 16}, 1.0f, 0);
  TypeRef f2 = M.uniqueType(ElemKind::UInt8FusedQTy, {2, 16}, 5.0f, 3);
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(f2->getScale(), 1.0f); // the first stored wins
  EXPECT_EQ(M.getVoidTy(), M.getVoidTy());
  // The dimensions are those of ty, but the 32-byte alignment of the first one changes the
  // strides, and that is enough to make another type.
  TypeRef padded = M.uniqueTypeWithNewShape(ty, {2, 3}, {32, 1});
  EXPECT_NE(padded, ty);
  TypeRef q = M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.5f, 2);
  TypeRef fromQ = M.uniqueTypeWithNewQuantParams(padded, q);
  // 3 and 1 are the dense strides of a 2 x 3 shape, so taking new quantization parameters does not
  // carry the padding over.
  EXPECT_EQ(fromQ->strides(), llvm::ArrayRef<dim_t>({3, 1}));
  EXPECT_EQ(M.uniqueTypeWithNewShape(q, {6})->getOffset(), 2);
  // NaN scales are never equal, so each request stores a new type.
  TypeRef n1 = M.uniqueType(ElemKind::Int8QTy, {2}, NAN, 0);
  TypeRef n2 = M.uniqueType(ElemKind::Int8QTy, {2}, NAN, 0);
  EXPECT_NE(n1, n2);
}

TEST_F(ModuleTest, CheckedTypesRefuseShapesNoTypeDescribes) {
  struct Case {
    const char *why;
    ElemKind kind;
    std::vector<dim_t> dims;
    bool valid;
  };
  // The largest 32-bit value. (2^31 - 1) x (2^32 - 1) is 2^63 - 3 x 2^31 + 1, so with one byte per
  // element the size stays just below 2^63, while four bytes per element take it past that limit.
  const dim_t big = 4294967295u;
  const Case cases[] = {
      {"a plain matrix", ElemKind::FloatTy, {2, 3}, true},
      {"a scalar", ElemKind::Int64ITy, {}, true},
      {"six dimensions", ElemKind::FloatTy, {1, 1, 1, 1, 1, 2}, true},
      {"seven dimensions", ElemKind::FloatTy, {1, 1, 1, 1, 1, 1, 1}, false},
      {"a row of 2^32 - 1 elements", ElemKind::FloatTy, {1, big}, true},
      {"a stride of 2^33 - 2", ElemKind::FloatTy, {2, 2, big}, false},
      {"2^64 bytes", ElemKind::FloatTy, {big, big}, false},
      {"just under 2^63 bytes of one-byte elements", ElemKind::Int8QTy,
       {2147483647u, big},
       true},
      {"the same count of four-byte elements", ElemKind::FloatTy,
       {2147483647u, big},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Expected<TypeRef> T = M.checkedType(c.kind, c.dims, 0.5f, 3);
    ASSERT_EQ(bool(T), c.valid);
    if (!c.valid) {
      // The error is taken out of T here, and the row ends with the continue below, since a
      // refused shape leaves no type to dereference.
      std::unique_ptr<ErrorValue> why = takeErrorValue(T.takeError());
      ASSERT_TRUE(why);
      EXPECT_EQ(why->getErrorCode(),
                ErrorValue::ErrorCode::MODEL_LOADER_UNSUPPORTED_SHAPE);
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test. The same idiom is used for the dumps further down.
      EXPECT_EQ(why->getMessage().rfind("Unsupported tensor shape <", 0), 0u);
      continue;
    }
    // The same uniqued type the unchecked forms give.
    EXPECT_EQ(*T, isQuantizedElemKind(c.kind)
                      ? M.uniqueType(c.kind, c.dims, 0.5f, 3)
                      : M.uniqueType(c.kind, c.dims));
  }
  TypeRef q = M.uniqueType(ElemKind::Int8QTy, {2, 3}, 0.25f, -4);
  // Reshaping 2 x 3 into 6 keeps the element count, scale and offset, so the checked form must
  // find the type that the unchecked one gives.
  Expected<TypeRef> reshaped = M.checkedTypeWithNewShape(q, {6});
  ASSERT_TRUE(bool(reshaped));
  EXPECT_EQ(*reshaped, M.uniqueTypeWithNewShape(q, {6}));
  Expected<TypeRef> tooBig = M.checkedTypeWithNewShape(q, {big, big, 2});
  EXPECT_FALSE(bool(tooBig));
  // Takes the expected error out and drops it without logging.
  ERR_TO_BOOL(tooBig.takeError(), /* log */ false);
}

// The rows run in order in one module and depend on each other. After x, x__1 and x__2, the name
// x__3 is still free and is given as asked; asked for again, its number is dropped and counting
// goes on from x, which gives x__4. The digits are missing in "conv__", so it counts as a plain
// name.
TEST_F(ModuleTest, UniqueNames) {
  struct {
    const char *request;
    const char *expected;
  } cases[] = {
      {"x", "x"},        {"x", "x__1"},     {"x", "x__2"},
      {"1abc", "A1abc"}, {"a-b.c", "a_b_c"}, {"", "A"},
      {"x__3", "x__3"},  {"x__3", "x__4"},  {"conv__", "conv__"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(M.createPlaceholder(ty, c.request, false)->getName(), c.expected)
        << c.request;
  }
  // An original name keeps its digits.
  M.registerOriginalName("y__3");
  // Registering does not take the name, so the first request still gets it. The second treats the
  // whole of y__3 as the prefix and gives y__3__1, where an unregistered name would have counted
  // on from y.
  EXPECT_EQ(M.createPlaceholder(ty, "y__3", false)->getName(), "y__3");
  EXPECT_EQ(M.createPlaceholder(ty, "y__3", false)->getName(), "y__3__1");

  // One trailing group of two underscores and digits is cut, and no more: a__1__2 loses just its
  // last number, conv__1x ends in a letter and stays whole, and __7 leaves nothing.
  EXPECT_EQ(Module::getPrefix("conv__12"), "conv");
  EXPECT_EQ(Module::getPrefix("a__1__2"), "a__1");
  EXPECT_EQ(Module::getPrefix("conv__1x"), "conv__1x");
  EXPECT_EQ(Module::getPrefix("__7"), "");
}

TEST_F(ModuleTest, NodeAndStorageNamesNeverCollide) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  EXPECT_EQ(add(in, in, "relu")->getName(), "relu");
  EXPECT_EQ(add(in, in, "relu")->getName(), "relu__1");
  // Names of storage and of nodes in a function are drawn from one pool. The add cannot be called
  // "in" because a placeholder has that name, and the placeholder below becomes relu__2 because
  // two nodes hold relu and relu__1.
  EXPECT_EQ(add(in, in, "in")->getName(), "in__1");
  EXPECT_EQ(M.createPlaceholder(ty, "relu", false)->getName(), "relu__2");
  // Another function may reuse a node name.
  Function *G = M.createFunction("g");
  EXPECT_EQ(G->addNode(new AddNode("relu", ty, in, in))->getName(), "relu");
}

TEST_F(ModuleTest, NumberingManyNamesKeepsCountingPastTenThousand) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  std::string last;
  // The first node is plain n and the one made in round i is n__i, so 12000 rounds end at 11999
  // with no number skipped.
  for (int i = 0; i < 12000; ++i) {
    last = add(in, in, "n")->getName().str();
  }
  EXPECT_EQ(last, "n__11999");
}

TEST_F(ModuleTest, NamesAreNeverReleased) {
  M.createPlaceholder(ty, "p", false);
  // Clearing removes the placeholder but leaves its name taken, so code that refills a cleared
  // module must not count on getting the old names again.
  M.clear();
  EXPECT_EQ(M.createPlaceholder(ty, "p", false)->getName(), "p__1");
}

TEST_F(ModuleTest, ConstantsHoldTheirData) {
  Tensor t(ElemKind::FloatTy, {3});
  t.getHandle<float>().raw(2) = 7;
  Constant *copied = M.createConstant("c", t);
  EXPECT_EQ(copied->getPayload().getHandle<float>().raw(2), 7.0f);
  EXPECT_EQ(copied->getType(0), M.uniqueType(ElemKind::FloatTy, {3}));

  Constant *moved = M.createConstant("m", std::move(t));
  // Reading t after the move is intended: its null pointer shows that the payload was handed over
  // and not copied.
  EXPECT_EQ(t.getUnsafePtr(), nullptr);
  EXPECT_EQ(moved->getType(0), M.uniqueType(ElemKind::FloatTy, {3}));
  // Two constants of 3 floats, 12 bytes each. The check has to stay above the creation of "v",
  // which would add 12 more.
  EXPECT_EQ(M.getConstantsSize(), 24u);
  EXPECT_EQ(M.getConstantByName("m"), moved);

  Tensor backing(ElemKind::FloatTy, {3});
  backing.getHandle<float>().raw(0) = 1;
  Constant *view = M.createConstant("v", backing.getUnowned());
  // Until this call the constant only points into the memory of backing. Owning means having a
  // copy, so the 2 written afterwards must not show and the payload keeps its 1.
  view->ensureIsOwned();
  backing.getHandle<float>().raw(0) = 2;
  EXPECT_FALSE(view->getPayload().isUnowned());
  EXPECT_EQ(view->getPayload().getHandle<float>().raw(0), 1.0f);

  M.strip();
  // Stripping drops the data but keeps the type, so a stripped constant can still be asked for its
  // shape.
  EXPECT_EQ(copied->getPayload().getUnsafePtr(), nullptr);
  EXPECT_EQ(copied->getPayload().getType(), *copied->getType(0));
}

TEST_F(ModuleTest, ErasingStorageEmptiesItsUsers) {
  Constant *C = M.createConstant(ty, "c");
  AddNode *a = add(C, C);
  M.eraseConstant(C);
  // The add stays in the function with an input that has no node. Whoever erases storage has to
  // deal with such users, because verification refuses them.
  EXPECT_EQ(a->getLHS().getNode(), nullptr);
  EXPECT_TRUE(M.getConstants().empty());
}

TEST_F(ModuleTest, FunctionLookupsAndHelpers) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  Placeholder *out = M.createPlaceholder(ty, "out", false);
  AddNode *a = add(in, in, "a");
  auto *save = F->addNode(new SaveNode("save", a, out));
  EXPECT_EQ(F->getNodeByName("a"), a);
  EXPECT_EQ(F->getNodeValueByName("a"), a->getResult());
  // A node with one result ignores the number after the colon, so even 5 finds it. With two
  // results a wrong or missing number is fatal, as the death test at the end shows.
  EXPECT_EQ(F->getNodeValueByName("a:5"), a->getResult());
  EXPECT_EQ(F->getNodeValueByName("in"), NodeValue(in));
  EXPECT_EQ(F->getNodeValueByName("nothing").getNode(), nullptr);
  // Reading makes a placeholder an input and being written by a save makes it an output; here each
  // placeholder has just one of the two roles.
  EXPECT_TRUE(isInput(in, *F));
  EXPECT_FALSE(isInput(out, *F));
  EXPECT_TRUE(isOutput(out, *F));
  EXPECT_FALSE(isOutput(in, *F));
  EXPECT_EQ(getOutputSave(F, out), save);
  EXPECT_EQ(F->findPlaceholders().size(), 2u);
  EXPECT_TRUE(F->findConstants().empty());

  Function *named = M.createFunction("models/resnet/fn");
  // The file name is what follows the last slash. The name "main" has no slash and gives an empty
  // string, not the whole name.
  EXPECT_EQ(named->getFilename(), "fn");
  EXPECT_EQ(F->getFilename(), "");
}

TEST_F(ModuleTest, OrderNodesIsAStableSortByName) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  M.registerOriginalName("a__1");
  add(in, in, "b");
  add(in, in, "a");
  add(in, in, "ab");
  F->orderNodes();
  std::vector<std::string> names;
  for (const Node &N : F->getNodes()) {
    names.push_back(N.getName().str());
  }
  // The nodes were made as b, a, ab. Plain string order puts a name before longer ones that start
  // with it, so "a" precedes "ab".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST_F(ModuleTest, DumpsAndHash) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  add(in, in, "b");
  add(in, in, "a");
  std::string text = F->toString();
  // The dump is sorted by name: b was created first, yet a opens the text. That keeps dumps of
  // equal graphs comparable however they were built.
  EXPECT_EQ(text.rfind("Graph structure main:\nAdd\nName : a\n", 0), 0u);
  EXPECT_LT(text.find("Name : a\n"), text.find("Name : b\n"));
  EXPECT_NE(text.find("Placeholder\nName : in\n"), std::string::npos);
  // With the second flag set the header leaves the function name out.
  EXPECT_EQ(F->toString(false, true).rfind("Graph structure:\n", 0), 0u);

  Function *G = F->clone("copy");
  // The two functions have different names and equal hashes, so the function's own name does not
  // enter the hash, while one more node changes it.
  EXPECT_EQ(F->getHash(), G->getHash());
  G->addNode(new AddNode("c", ty, in, in));
  EXPECT_NE(F->getHash(), G->getHash());

  M.createConstant(ty, "z");
  M.createConstant(ty, "y");
  std::string mtext = M.toString();
  EXPECT_EQ(mtext.rfind("Module structure:\nConstant\nName : y\n", 0), 0u);
  EXPECT_NE(mtext.find("Function : copy\nFunction : main\n"), std::string::npos);
}

TEST_F(ModuleTest, CloningAFunctionRemapsInputsAndPredicates) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  Placeholder *pred = M.createPlaceholder(M.uniqueType(ElemKind::BoolTy, {2}),
                                          "pred", false);
  AddNode *a = add(in, in, "a");
  AddNode *b = add(a, in, "b");
  AddNode *p = add(in, in, "p");
  b->setPredicate(p);
  // Maps each node of the source to its clone. b reaches a through an input and p through its
  // predicate, so the checks below cover both kinds of edge.
  Function::NodeMap map;
  Function *G = F->clone("g", &map);
  auto *b2 = llvm::cast<AddNode>(map[b]);
  EXPECT_EQ(b2->getParent(), G);
  EXPECT_EQ(b2->getLHS().getNode(), map[a]);
  EXPECT_EQ(b2->getRHS().getNode(), in); // storage is shared
  EXPECT_EQ(b2->getPredicate().getNode(), map[p]);
  EXPECT_EQ(b->getLHS().getNode(), a); // the source is untouched
  (void)pred;

  // recursiveClone copies what a node depends on, but not storage.
  Function *H = M.createFunction("h");
  llvm::DenseMap<Node *, Node *> rmap;
  Node *copy = recursiveClone(H, b, rmap);
  // The two nodes are the copies of b and a. The predicate is not followed, so p is not copied and
  // the copy of b has none.
  EXPECT_EQ(H->getNodes().size(), 2u);
  EXPECT_EQ(llvm::cast<AddNode>(copy)->getRHS().getNode(), in);
  EXPECT_FALSE(copy->hasPredicate());
}

TEST_F(ModuleTest, CloningAModuleKeepsEveryPlaceholderFlag) {
  // Besides none and all, each flag is set alone, so a clone that drops one flag or swaps two of
  // them fails on a row.
  const struct {
    bool trainable, isStatic, allocZero;
  } cases[] = {{false, false, false}, {true, false, false},
               {false, true, false},  {false, false, true},
               {true, true, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Placeholder *PH = M.createPlaceholder(ty, "p" + std::to_string(i),
                                          cases[i].trainable, "NC");
    PH->setStatic(cases[i].isStatic);
    PH->setAllocZero(cases[i].allocZero);
  }
  std::unique_ptr<Module> copy = M.clone();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Placeholder *PH =
        copy->getPlaceholderByNameSlow("p" + std::to_string(i));
    ASSERT_NE(PH, nullptr);
    EXPECT_EQ(PH->isTrainable(), cases[i].trainable);
    EXPECT_EQ(PH->isStatic(), cases[i].isStatic);
    EXPECT_EQ(PH->isZeroFilledOnAllocation(), cases[i].allocZero);
    EXPECT_EQ(PH->getLayout(), "NC");
  }
}

TEST_F(ModuleTest, CloningAModuleGivesAnIndependentCopy) {
  Placeholder *in = M.createPlaceholder(ty, "in", true);
  in->setStatic(true);
  Constant *C = M.createConstant(ty, "c");
  C->getPayloadMutable().zero();
  add(in, C, "a");
  std::unique_ptr<Module> copy = M.clone();
  Function *F2 = copy->getFunction("main");
  ASSERT_NE(F2, nullptr);
  auto *a2 = llvm::cast<AddNode>(&F2->getNodes().front());
  EXPECT_EQ(a2->getLHS().getNode(), copy->getPlaceholderByNameSlow("in"));
  EXPECT_EQ(a2->getRHS().getNode(), copy->getConstantByName("c"));
  EXPECT_TRUE(copy->getPlaceholderByNameSlow("in")->isTrainable());
  EXPECT_TRUE(copy->getPlaceholderByNameSlow("in")->isStatic());
  // The clone has its own table of types, so the expected pointer must come from the copy; ty
  // itself belongs to M.
  EXPECT_EQ(a2->getResult().getType(), copy->uniqueType(*ty));
  // The one user is the add in M. The cloned add must register with the cloned placeholder, or the
  // source would show two users and keep one that dies with the copy.
  EXPECT_EQ(in->getNumUsers(), 1u);
  EXPECT_TRUE(copy->verify());
  // Destroying the copy leaves the source whole.
  copy.reset();
  EXPECT_TRUE(M.verify());
}

TEST_F(ModuleTest, AbsentInputsAreSkippedWhereInputsAreWalked) {
  const std::string absent =
      "Every input of a node must hold a value\nFor comparison `LHS Equal "
      "RHS` with:\nLHS: 0\nRHS: 1\n";
  const struct {
    const char *why;
    std::function<Node *(Module &, Function &)> build;
    bool valid;
    std::string report; // a part of what is printed
  } cases[] = {
      {"Gemm without C",
       [](Module &M, Function &F) -> Node * {
         auto *a = M.createPlaceholder(ElemKind::FloatTy, {4, 3}, "a", false);
         auto *b = M.createPlaceholder(ElemKind::FloatTy, {3, 5}, "b", false);
         // A 4 x 3 matrix times a 3 x 5 one gives the 4 x 5 result. The default NodeValue stands
         // for the absent C and holds no node.
         return F.addNode(new GemmNode("gemm",
                                       M.uniqueType(ElemKind::FloatTy, {4, 5}),
                                       a, b, NodeValue(), 1, 1, false, false));
       },
       true, ""},
      {"Gemm with C",
       [](Module &M, Function &F) -> Node * {
         auto *a = M.createPlaceholder(ElemKind::FloatTy, {4, 3}, "a", false);
         auto *b = M.createPlaceholder(ElemKind::FloatTy, {3, 5}, "b", false);
         auto *c = M.createPlaceholder(ElemKind::FloatTy, {5}, "c", false);
         return F.addNode(new GemmNode("gemm",
                                       M.uniqueType(ElemKind::FloatTy, {4, 5}),
                                       a, b, c, 1, 1, false, false));
       },
       true, ""},
      {"a required input whose producer was erased",
       [](Module &M, Function &F) -> Node * {
         auto *a = M.createPlaceholder(ElemKind::FloatTy, {0, 3}, "a", false);
         ReluNode *r = F.createRelu("producer", a);
         AddNode *user = F.createAdd("user", r, r);
         // Erasing the producer leaves both inputs of the user without a node. In contrast to the
         // missing C of a Gemm these inputs are required, so the same empty value is an error
         // here.
         F.eraseNode(r);
         return user;
       },
       false, "In 'user' From 'main'\n" + absent},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *G = M.createFunction("main");
    Node *N = c.build(M, *G);
    auto [ok, printed] = verifyCapturing(G);
    EXPECT_EQ(ok, c.valid);
    if (c.report.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(c.report), std::string::npos) << printed;
    }
    // The steps below need a well-formed graph, so a row that fails verification ends here.
    if (!c.valid) {
      continue;
    }
    // Cloning, copying a node with what it reads, and sizes.
    Function *copy = G->clone("copy");
    EXPECT_EQ(copy->getNodes().size(), G->getNodes().size());
    Function *H = M.createFunction("h");
    llvm::DenseMap<Node *, Node *> map;
    Node *N2 = recursiveClone(H, N, map);
    EXPECT_TRUE(N2->isEqual(*N));
    // Adds up the inputs that are present, as getTotMemSize must. The Gemm without C has 48 + 60
    // bytes of inputs and 80 of result, 188 in all; the 5 floats of C raise that to 208.
    uint64_t bytes = 0;
    for (unsigned i = 0; i < N->getNumInputs(); ++i) {
      if (N->getNthInput(i).getNode()) {
        bytes += N->getNthInput(i).getType()->getSizeInBytes();
      }
    }
    EXPECT_EQ(N->getTotMemSize(), bytes + N->getType(0)->getSizeInBytes());
    EXPECT_TRUE(M.verify());
  }
}

// Callers that walk inputs may meet an empty value at input 2 of a Gemm, the only one marked
// optional in this table. Both inputs of an add, and A and B of the Gemm, have to be there.
TEST_F(ModuleTest, OnlyGemmsCHasNoValueToGive) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  Node *gemm = F->addNode(new GemmNode(
      "gemm", M.uniqueType(ElemKind::FloatTy, {2, 2}), in,
      M.createPlaceholder(ElemKind::FloatTy, {3, 2}, "w", false), NodeValue(),
      1, 1, false, false));
  Node *addN = add(in, in);
  const struct {
    const Node *node;
    unsigned input;
    bool optional;
  } cases[] = {{gemm, 0, false}, {gemm, 1, false}, {gemm, 2, true},
               {addN, 0, false}, {addN, 1, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.node->isOptionalNthInput(c.input), c.optional)
        << c.node->getKindName() << " input " << c.input;
  }
}

TEST_F(ModuleTest, ReportsGoToTheStreamTheCallerChooses) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  add(in, in, "x");
  // setName does not make the name unique as creation does, so this leaves two nodes called x and
  // gives verify something to report.
  add(in, in, "y")->setName("x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(F->verify());
  // Any text still buffered has to reach the captured stream before the capture is read.
  llvm::errs().flush();
  const std::string onStderr = testing::internal::GetCapturedStderr();
  ASSERT_NE(onStderr, "");

  // The chosen stream gets the very text standard error got, and standard
  // error gets nothing; a null stream silences the reports.
  std::string chosen;
  llvm::raw_string_ostream os(chosen);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(F->verify(nullptr, &os));
  EXPECT_FALSE(F->verify(nullptr, nullptr));
  EXPECT_FALSE(M.verify(nullptr));
  Node &first = F->getNodes().front();
  // A single node passes, because the clash of names is a rule of the whole function and is not
  // looked at node by node.
  EXPECT_TRUE(first.verify(nullptr));
  llvm::errs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(os.str(), onStderr);

  std::string moduleText;
  llvm::raw_string_ostream mos(moduleText);
  EXPECT_FALSE(M.verify(&mos));
  // "main" is the module's only function and nothing else is wrong, so the module's report is the
  // same text as the function's.
  EXPECT_EQ(mos.str(), onStderr);
}

TEST_F(ModuleTest, VerificationErrorsNameTheNodeAndTheCheck) {
  const std::string header = "Function verification failed.";
  const struct {
    // Each message is compared whole: the header, then one line per failed check in the order
    // found. Changing the wording of a check or the order of the checks therefore means changing
    // these rows.
    const char *why;
    std::function<void(Module &, Function &)> build;
    std::string message; // empty: verifies
  } cases[] = {
      {"a well-formed function",
       [](Module &M, Function &F) {
         auto *in = M.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
         F.createSave("out", F.createAdd("add", in, in));
       },
       ""},
      {"a Gemm whose A is not 2-D",
       [](Module &M, Function &F) {
         F.addNode(new GemmNode(
             "gemm", M.uniqueType(ElemKind::FloatTy, {4, 5}),
             M.createPlaceholder(ElemKind::FloatTy, {4, 3, 1}, "a", false),
             M.createPlaceholder(ElemKind::FloatTy, {3, 5}, "b", false),
             NodeValue(), 1, 1, false, false));
       },
       header +
           "\nnode 'gemm' (Gemm) of function 'main': Input A must be 2D "
           "(expected LHS Equal RHS; LHS: 3, RHS: 2)"},
      {"two nodes of one name",
       [](Module &M, Function &F) {
         auto *in = M.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
         F.createAdd("x", in, in);
         F.createAdd("y", in, in)->setName("x");
       },
       header +
           "\nfunction 'main': Node is not unique (expected LHS Equal RHS; "
           "LHS: 0, RHS: 1)"},
      {"an input that lost its producer",
       [](Module &M, Function &F) {
         auto *in = M.createPlaceholder(ElemKind::FloatTy, {2}, "in", false);
         ReluNode *r = F.createRelu("r", in);
         // The predicate-free add keeps its right input, so just one failed check is expected, for
         // the left one.
         F.createAdd("user", r, in);
         F.eraseNode(r);
       },
       header +
           "\nnode 'user' (Add) of function 'main': Every input of a node "
           "must hold a value (expected LHS Equal RHS; LHS: 0, RHS: 1)"},
      {"an empty tensor",
       [](Module &M, Function &F) {
         auto *in =
             M.createPlaceholder(ElemKind::FloatTy, {2, 0}, "in", false);
         F.createRelu("r", in);
       },
       header +
           "\nnode 'r' (Relu) of function 'main': Found 0 volume input in "
           "the 0 input with dims [2, 0]"},
      // Fused row-wise tables are two-dimensional, each row ending in its
      // scale and offset: the tensor code takes no other shape.
      {"a fused table reshaped into three dimensions",
       [](Module &M, Function &F) {
         auto *in = M.createPlaceholder(ElemKind::UInt8FusedQTy, {4, 12}, 1.0f,
                                        0, "in", false);
         // Both shapes hold 48 elements, so the reshape is sound by count. It is reported twice
         // because the placeholder "out" made for the save takes the same fused type as the
         // result.
         F.createSave("out", F.createReshape("r", in, {2, 2, 12}));
       },
       header +
           "\nnode 'r' (Reshape) of function 'main': The result 0 of the "
           "fused row-wise type ui8fused[S:1 O:0][0.000,0.000]<2 x 2 x 12> "
           "needs two dimensions and rows of at least 8 bytes"
           "\nnode 'out_save' (Save) of function 'main': The input out of the "
           "fused row-wise type ui8fused[S:1 O:0][0.000,0.000]<2 x 2 x 12> "
           "needs two dimensions and rows of at least 8 bytes"},
      {"fused rows too short for their scale and offset",
       [](Module &M, Function &F) {
         auto *in = M.createPlaceholder(ElemKind::UInt4FusedQTy, {4, 12}, 1.0f,
                                        0, "in", false);
         // Again 48 elements on both sides, and two dimensions, but rows of 6 bytes cannot hold
         // the 8 bytes of a float scale and a 32-bit offset.
         F.createSave("out", F.createReshape("r", in, {8, 6}));
       },
       header +
           "\nnode 'r' (Reshape) of function 'main': The result 0 of the "
           "fused row-wise type ui4fused[S:1 O:0][0.000,0.000]<8 x 6> needs "
           "two dimensions and rows of at least 8 bytes"
           "\nnode 'out_save' (Save) of function 'main': The input out of the "
           "fused row-wise type ui4fused[S:1 O:0][0.000,0.000]<8 x 6> needs "
           "two dimensions and rows of at least 8 bytes"},
      {"a one-dimensional fused constant",
       [](Module &M, Function &F) {
         // A constant has no node in the function to report it, so it is named as an input of the
         // save that reads it, next to the save's own placeholder.
         Constant *C =
             M.createConstant(ElemKind::UInt8FusedFP16QTy, {16}, 1.0f, 0, "c");
         F.createSave("out", C);
       },
       header +
           "\nnode 'out_save' (Save) of function 'main': The input c of the "
           "fused row-wise type ui8fusedfp16[S:1 O:0][0.000,0.000]<16> needs "
           "two dimensions and rows of at least 4 bytes"
           "\nnode 'out_save' (Save) of function 'main': The input out of the "
           "fused row-wise type ui8fusedfp16[S:1 O:0][0.000,0.000]<16> needs "
           "two dimensions and rows of at least 4 bytes"},
      {"half-precision fused rows of their scale and offset alone",
       [](Module &M, Function &F) {
         auto *in = M.createPlaceholder(ElemKind::UInt8FusedFP16QTy, {4, 8},
                                        1.0f, 0, "in", false);
         // The boundary that passes: half-precision scale and offset take 2 bytes each, so a row
         // of 4 is long enough even with no data before them.
         F.createSave("out", F.createReshape("r", in, {8, 4}));
       },
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Module M;
    Function *G = M.createFunction("main");
    c.build(M, *G);
    testing::internal::CaptureStderr();
    Error err = G->verifyOrError();
    std::string message = messageOf(std::move(err));
    Error moduleErr = M.verifyOrError();
    std::string moduleMessage = messageOf(std::move(moduleErr));
    llvm::errs().flush();
    // The error forms hand the reasons to the caller and must print nothing, unlike verify with
    // its default stream.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(message, c.message);
    // The module's error has the same reasons under its own header.
    if (c.message.empty()) {
      EXPECT_EQ(moduleMessage, "");
    } else {
      EXPECT_EQ(moduleMessage, "Module verification failed." +
                                   c.message.substr(header.size()));
    }
  }
}

TEST_F(ModuleTest, VerificationErrorsKeepTheFirstTenReasons) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  for (int i = 0; i < 12; ++i) {
    // The first node takes the name and the other eleven clash with it. Ten reasons are kept in
    // full and the eleventh is merely counted in the last line.
    add(in, in, "n" + std::to_string(i))->setName("same");
  }
  Error err = F->verifyOrError();
  ASSERT_TRUE(bool(err));
  std::string expected = "Function verification failed.";
  for (int i = 0; i < 10; ++i) {
    expected += "\nfunction 'main': Node is not unique (expected LHS Equal "
                "RHS; LHS: 0, RHS: 1)";
  }
  expected += "\n... and 1 more failed check";
  EXPECT_EQ(messageOf(std::move(err)), expected);
}

TEST_F(ModuleTest, WellFormedGraphsVerifySilently) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  Placeholder *out = M.createPlaceholder(ty, "out", false);
  F->addNode(new SaveNode("save", add(in, in), out));
  auto result = verifyCapturing(F);
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, "");
}

TEST_F(ModuleTest, VerificationReportsBrokenRules) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  AddNode *x1 = add(in, in, "x");
  AddNode *x2 = add(in, in, "y");
  x2->setName("x");
  auto dup = verifyCapturing(F);
  EXPECT_FALSE(dup.first);
  EXPECT_NE(dup.second.find("Node is not unique"), std::string::npos);
  EXPECT_NE(dup.second.find("The node with name 'x' conflicts with a previous "
                            "definition:\nCurrent definition: Add\n"),
            std::string::npos);
  // With the second x gone the names are unique again, so the failure below comes from the type
  // alone.
  F->eraseNode(x2);
  (void)x1;

  // A node whose type the module does not hold.
  Type foreign(ElemKind::FloatTy, {7});
  add(in, in, "bad")->setType(0, &foreign);
  auto types = verifyCapturing(F);
  EXPECT_FALSE(types.first);
  EXPECT_NE(types.second.find("Every type used by one of the graph nodes "
                              "should be part of the graph"),
            std::string::npos);
}

TEST_F(ModuleTest, VerificationFindsCycles) {
  // Each case closes a cycle in an otherwise well-formed graph; the report
  // names a node on it.
  struct Case {
    const char *why;
    /// Builds the graph and returns the names of the nodes on the cycle.
    std::function<std::set<std::string>(Function &, Placeholder *)> build;
  } cases[] = {
      {"a node reads its own result",
       [](Function &G, Placeholder *in) -> std::set<std::string> {
         auto *a = G.createAdd("a", in, in);
         // The save reads the cycle without lying on it. A search that answered with any node that
         // can reach the cycle would name the save and fail the set check.
         G.createSave("s", a);
         a->setNthInput(0, a);
         return {"a"};
       }},
      {"an identity transpose reads its own result",
       [](Function &G, Placeholder *in) -> std::set<std::string> {
         // The permutation {0, 1} changes nothing, so the result has the type of the input and t
         // can read itself without a type mismatch.
         auto *t = G.createTranspose("t", in, {0, 1});
         G.createSave("s", t);
         t->setNthInput(0, t);
         return {"t"};
       }},
      {"two nodes read each other",
       [](Function &G, Placeholder *in) -> std::set<std::string> {
         auto *a = G.createAdd("a", in, in);
         auto *b = G.createMul("b", a, in);
         G.createSave("s", b);
         a->setNthInput(1, b);
         return {"a", "b"};
       }},
      {"a predicate closes the cycle",
       [](Function &G, Placeholder *in) -> std::set<std::string> {
         auto *a = G.createAdd("a", in, in);
         auto *b = G.createMul("b", a, in);
         G.createSave("s", b);
         // b reads a through an input and a depends on b through its predicate alone, so a search
         // that followed just the inputs would find no cycle.
         a->setPredicate(b);
         return {"a", "b"};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Module Mc;
    Function *G = Mc.createFunction("g");
    Placeholder *in = Mc.createPlaceholder(ElemKind::FloatTy, {2, 2}, "in",
                                           false);
    const std::set<std::string> onCycle = c.build(*G, in);
    const Node *N = findNodeOnCycle(*G);
    ASSERT_NE(N, nullptr);
    // Any node on the cycle is a valid answer, hence the set. The report of verify is then held to
    // the very node that findNodeOnCycle returned, so the two have to pick alike.
    EXPECT_EQ(onCycle.count(N->getName().str()), 1u) << N->getName().str();
    auto result = verifyCapturing(G);
    EXPECT_FALSE(result.first);
    EXPECT_NE(result.second.find("The graph has a cycle through node '" +
                                 N->getName().str() + "'"),
              std::string::npos)
        << result.second;
    EXPECT_NE(messageOf(G->verifyOrError()).find("has a cycle"),
              std::string::npos);
  }
}

TEST_F(ModuleTest, LongChainsHaveNoCycleAndVerify) {
  // The first node of the list reads the second, and so on: the search
  // for a cycle walks the whole chain at once, and must not recurse.
  constexpr size_t length = 200000;
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  std::vector<Node *> chain;
  for (size_t i = 0; i < length; ++i) {
    chain.push_back(F->createTanh("t", in));
  }
  // Rewires each node to read its successor and leaves only the last one reading the placeholder.
  // Dependencies thus run against list order, and a search from the first node goes 200000 deep
  // before it can finish.
  for (size_t i = 0; i + 1 < length; ++i) {
    chain[i]->setNthInput(0, chain[i + 1]);
  }
  F->createSave("s", chain.front());
  EXPECT_EQ(findNodeOnCycle(*F), nullptr);
  EXPECT_TRUE(F->verify());
  // Joins the end of the chain to its start, which turns the same long path into one cycle through
  // all the tanh nodes.
  chain.back()->setNthInput(0, chain.front());
  EXPECT_NE(findNodeOnCycle(*F), nullptr);
  EXPECT_FALSE(verifyCapturing(F).first);
}

TEST_F(ModuleTest, VerificationStopsAtEmptyTensors) {
  Placeholder *in =
      M.createPlaceholder(M.uniqueType(ElemKind::FloatTy, {0, 3}), "in", false);
  add(in, in, "a");
  EXPECT_FALSE(F->verify());
}

TEST_F(ModuleTest, VerificationChecksWriteDiscipline) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  Placeholder *out = M.createPlaceholder(ty, "out", false);
  AddNode *a = add(in, in, "a");
  F->addNode(new SaveNode("s1", a, out));
  // Each save is well formed taken alone; the rule broken is that a placeholder has at most one
  // writer in the function.
  F->addNode(new SaveNode("s2", a, out));
  auto twice = verifyCapturing(F);
  EXPECT_FALSE(twice.first);
  EXPECT_NE(twice.second.find("Placeholder has more than one write"),
            std::string::npos);

  // A second function keeps this broken rule apart from the double write, which still stands in F.
  Function *G = M.createFunction("g");
  Constant *C = M.createConstant(ty, "c");
  G->addNode(new SaveNode("s", in, C));
  auto constant = verifyCapturing(G);
  EXPECT_FALSE(constant.first);
  EXPECT_NE(constant.second.find(
                "Constants can never be used as an overwritten input"),
            std::string::npos);
}

TEST_F(ModuleTest, DummyScales) {
  const float dummy = Module::getDummyScale();
  Placeholder *q = M.createPlaceholder(
      M.uniqueType(ElemKind::Int8QTy, {2}, dummy, 0), "q", false);
  add(q, q, "a");
  // ERR_TO_BOOL gives true for an error. Passing true accepts a module whose quantized types carry
  // the dummy scale, and passing false rejects the same module.
  EXPECT_FALSE(ERR_TO_BOOL(M.verifyDummyQParams(true)));
  Error err = M.verifyDummyQParams(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(detail::takeErrorValue(std::move(err))
                ->getMessage()
                .rfind("Expected no dummy scales, but found one inside "
                       "Function main: ",
                       0),
            0u);
  M.createPlaceholder(M.uniqueType(ElemKind::Int8QTy, {2}, 0.5f, 0), "r",
                      false);
  // The real scale of 0.5 now sits beside the dummy one. With true the check wants dummies
  // throughout, so the mixture fails, although no function uses "r". The error is expected and is
  // not logged.
  EXPECT_TRUE(ERR_TO_BOOL(M.verifyDummyQParams(true), false));
}

TEST_F(ModuleTest, UseListsStayExactThroughRewrites) {
  // A random graph of a few hundred nodes, rewritten, erased and cloned; the
  // users of every producer are checked against a count made from the
  // inputs.
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  // The fixed seed makes each run build the same graph, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<NodeValue> values = {in};
  for (int i = 0; i < 300; ++i) {
    NodeValue l = values[rng() % values.size()];
    NodeValue r = values[rng() % values.size()];
    values.push_back(add(l, r, "n")->getResult());
  }
  // Every value reads earlier ones only; moving readers to an earlier value
  // keeps it so, and the graph acyclic.
  for (int i = 0; i < 50; ++i) {
    // f runs from 1 to 300 and the replacement is taken from below f. Value 0, the placeholder, is
    // therefore never replaced itself but may gain readers.
    const size_t f = 1 + rng() % 300;
    NodeValue to = values[rng() % f];
    values[f].replaceAllUsesOfWith(to, nullptr, to.getNode());
  }
  // Nodes are gathered first and erased afterwards, since erasing inside the loop would change the
  // list being walked. They have no users, so no input is left empty.
  std::vector<Node *> dead;
  for (Node &N : F->getNodes()) {
    if (!N.hasUsers() && rng() % 2) {
      dead.push_back(&N);
    }
  }
  for (Node *N : dead) {
    F->eraseNode(N);
  }
  F->clone("copy");
  for (const Function *G : M.getFunctions()) {
    llvm::DenseMap<const Node *, unsigned> expected;
    for (const Node &N : G->getNodes()) {
      for (unsigned i = 0; i < N.getNumInputs(); ++i) {
        // Counts input slots, not reading nodes: an add that reads one value on both sides adds 2,
        // and the use list must then hold two entries for it.
        ++expected[N.getNthInput(i).getNode()];
      }
    }
    for (const Node &N : G->getNodes()) {
      unsigned inG = 0;
      for (const NodeUse &use : N.getUsers()) {
        EXPECT_EQ(use.getSite()->getNode(), &N);
        inG += use.getUser()->getParent() == G;
      }
      // lookup gives 0 for a node that no input mentions, so a stale use left behind by a
      // replacement or an erasure shows up as well.
      EXPECT_EQ(inG, expected.lookup(&N)) << N.getName().str();
    }
    EXPECT_TRUE(G->verify());
  }
}

TEST_F(ModuleTest, StorageEventsAreLoggedInEveryFunction) {
  bool saved = flags::DumpCompilationLog;
  flags::DumpCompilationLog = true;
  Function *G = M.createFunction("g");
  // Both counts are taken with logging already on and after g exists, so the difference of one is
  // due to the placeholder alone.
  size_t fBefore = F->getLogContext()->getRootScope().getChildren().size();
  size_t mBefore = M.getLogContext()->getRootScope().getChildren().size();
  M.createPlaceholder(ty, "p", false);
  // The flag is shared by the whole process, so it is put back as soon as the one logged call is
  // over.
  flags::DumpCompilationLog = saved;
  EXPECT_EQ(F->getLogContext()->getRootScope().getChildren().size(),
            fBefore + 1);
  EXPECT_EQ(M.getLogContext()->getRootScope().getChildren().size(),
            mBefore + 1);
  (void)G;
}

TEST_F(ModuleTest, RandomizedConstantsKeepTheirRange) {
  Constant *f = M.createConstant(ElemKind::FloatTy, {64}, "f");
  auto FH = f->getPayloadMutable().getHandle<float>();
  for (unsigned i = 0; i < 64; ++i) {
    // Plants the smallest value at index 3 and the largest at index 9, which sets the range that
    // new values must keep to: from -0.5 to 2.
    FH.raw(i) = i == 3 ? -0.5f : (i == 9 ? 2.0f : 0.25f);
  }
  Constant *q = M.createConstant(ElemKind::Int8QTy, {256}, 0.1f, 0, "q");
  auto QH = q->getPayloadMutable().getHandle<int8_t>();
  // The range is -3 to 7, that is 11 possible integers. With 256 draws, missing one of the ends by
  // chance is very unlikely.
  for (unsigned i = 0; i < 256; ++i) {
    QH.raw(i) = int8_t(i % 2 ? -3 : 7);
  }
  Constant *fused = M.createConstant(ElemKind::UInt8FusedQTy, {2, 12}, 1, 0, "u");
  auto UH = fused->getPayloadMutable().getHandle<uint8_t>();
  for (unsigned i = 0; i < 24; ++i) {
    // The cell in row r and column c holds r * 12 + c, so an untouched cell can be recognized
    // later. Columns 0 to 3 are data, and the last 8 bytes of a row are its scale and offset.
    UH.raw(i) = uint8_t(i);
  }
  Constant *keep = M.createConstant(ElemKind::FloatTy, {64}, "keep");
  keep->getPayloadMutable().zero();
  add(f, f);
  add(q, q);
  add(fused, fused);
  auto *kept = add(f, keep, "k");
  (void)kept;

  // The argument names a node kind and the inputs of it whose constants are to be left alone. The
  // call without it, below, randomizes constants in that position too.
  F->randomizeConstants({{Kinded::Kind::AddNodeKind, {1}}});
  // "keep" feeds input 1 of an add: unchanged. So does f: kept too.
  for (float v : keep->getPayload().getHandle<float>()) {
    EXPECT_EQ(v, 0.0f);
  }
  F->randomizeConstants();
  bool changed = false;
  for (float v : f->getPayload().getHandle<float>()) {
    EXPECT_GE(v, -0.5f);
    // The upper end is left out for floats, so the 2 planted at index 9 must have been replaced.
    // For integers both ends can be drawn, as the checks on q show.
    EXPECT_LT(v, 2.0f);
    changed |= v != 0.25f;
  }
  EXPECT_TRUE(changed);
  std::set<int> seen;
  for (int8_t v : q->getPayload().getHandle<int8_t>()) {
    EXPECT_GE(v, -3);
    EXPECT_LE(v, 7);
    seen.insert(v);
  }
  EXPECT_TRUE(seen.count(-3) && seen.count(7)); // both ends are drawn
  for (unsigned r = 0; r < 2; ++r) {
    for (unsigned c = 4; c < 12; ++c) {
      EXPECT_EQ(UH.at({r, c}), r * 12 + c); // row scale and offset kept
    }
  }
}

TEST_F(ModuleTest, RandomizationIsReproducible) {
  // Each call has a module and function of its own and copies the values out before they are
  // destroyed. Equal results from two calls in one process show that no random state is carried
  // from one to the next.
  auto run = [] {
    Module N;
    Function *G = N.createFunction("g");
    Constant *c = N.createConstant(ElemKind::FloatTy, {32}, "c");
    auto H = c->getPayloadMutable().getHandle<float>();
    for (unsigned i = 0; i < 32; ++i) {
      H.raw(i) = float(i);
    }
    G->addNode(new AddNode("a", c->getType(0), c, c));
    G->randomizeConstants();
    return std::vector<float>(H.begin(), H.end());
  };
  EXPECT_EQ(run(), run());
}

using ModuleDeathTest = ModuleTest;

// googletest runs suites whose names end in DeathTest ahead of the others, which is what the
// second name for the fixture brings about.
TEST_F(ModuleDeathTest, SharedConstantsAreNotRandomized) {
  Constant *c = M.createConstant(ty, "shared");
  add(c, c);
  Function *G = M.createFunction("g");
  G->addNode(new AddNode("b", ty, c, c));
  // The constant now has a reader in g as well, so new values would change that function behind
  // its back. The call runs in a child process, and the graph in this one is unaffected.
  EXPECT_DEATH(F->randomizeConstants(),
               "Can't randomize Constant \"shared\" because it is used by "
               "another function");
}

TEST_F(ModuleDeathTest, BadValueNamesAreFatal) {
  Placeholder *in = M.createPlaceholder(ty, "in", false);
  // A node with two results is needed: the gradient of an add has two.
  auto *g = F->addNode(new AddGradNode("g", in, in, in, in));
  // The number after the colon may be written in hexadecimal, so 0x1 picks the second result.
  EXPECT_EQ(F->getNodeValueByName("g:0x1"), NodeValue(g, 1));
  // With two results a bare name is ambiguous, and 2 lies past the last index, which is 1; both
  // end the process instead of returning an empty value, as an unknown name does.
  EXPECT_DEATH(F->getNodeValueByName("g"), "Invalid node value name!");
  EXPECT_DEATH(F->getNodeValueByName("g:2"), "Invalid node value name!");
}

} // namespace
