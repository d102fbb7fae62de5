/*
 * Checks how layout texts are parsed and edited, how names resolve to shared descriptions, and how
 * layout rules decide what a graph node provides and expects. The later tests build small graphs
 * in a fixture, ask the canonical rules about single nodes, and then verify the whole function,
 * which compares the provided with the expected layout at node inputs. Mismatch reports go to
 * standard error, so the tests capture it and flush llvm::errs() before reading. The canonical
 * rules object is one shared instance, while modules and most name tables are made afresh per
 * test.
 */
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/TensorLayout.h"

#include "gtest/gtest.h"

#include <string>
#include <thread>
#include <vector>

using namespace tarq;

namespace {

// ---------------------------------------------------------------------------
// Layout texts.

TEST(TensorLayoutDescription, ParsesLayoutTexts) {
  const struct {
    // A std::string and not a char pointer, because one case holds a NUL byte that would end a C
    // string early.
    std::string text;
    // The dimensions in normal form, extensions included: N[64] and N[a=64] give the same text,
    // and an alignment that cannot be read as a number becomes 0.
    std::vector<std::string> dims;
    // The letters alone, as parsing leaves them. In N[a=x] the extension ends at the x, so x and
    // the closing bracket become dimensions of their own and the result is Nx].
    const char *serialized;
    const char *why;
  } cases[] = {
      {"", {}, "", "the empty text has no dimensions"},
      {" \t  ", {}, "", "blanks only"},
      {std::string("N\0C", 3), {"N", "C"}, "NC", "NUL bytes are skipped"},
      {" N H\tW C ", {"N", "H", "W", "C"}, "NHWC", "blanks between items"},
      {"N[a=64]HWC", {"N[a=64]", "H", "W", "C"}, "NHWC",
       "the serialized form leaves extensions out"},
      {"N[64]", {"N[a=64]"}, "N", "an alignment without its prefix"},
      {"N[a=007]", {"N[a=7]"}, "N", "alignments in normal form"},
      {"C[vec:8]", {"C[vec:8]"}, "C", "a custom extension is kept as written"},
      {"C[a=8][vec:8]", {"C[a=8][vec:8]"}, "C", "extensions in order"},
      {"N[a=32", {"N[a=32]"}, "N", "an unclosed alignment"},
      {"N[vec:8", {"N[vec:8]"}, "N", "an unclosed custom extension"},
      {"N[", {"N[a=0]"}, "N", "a bracket that ends the text"},
      {"N[a=x]", {"N[a=0]", "x", "]"}, "Nx]",
       "bytes outside the grammar become dimensions"},
      {"N[a=99999999999999999999]", {"N[a=0]"}, "N",
       "an alignment beyond 64 bits"},
      {"[a=8]NC", {"N", "C"}, "NC", "an extension before any dimension"},
      {"ABCDEFGH", {"A", "B", "C", "D", "E", "F"}, "ABCDEF",
       "at most six dimensions"},
      {"ABCDEFG[a=4]", {"A", "B", "C", "D", "E", "F"}, "ABCDEF",
       "extensions of an ignored dimension"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    TensorLayoutDescription desc(c.text);
    EXPECT_EQ(desc.getNumDims(), c.dims.size());
    EXPECT_EQ(std::vector<std::string>(desc.getDims().begin(),
                                       desc.getDims().end()),
              c.dims);
    EXPECT_EQ(desc.getSerializedLayout(), c.serialized);
  }
}

TEST(TensorLayoutDescription, ReadsAlignments) {
  // A dimension without an alignment extension reports 1, which asks for nothing.
  TensorLayoutDescription desc("N[a=64]HWC");
  EXPECT_EQ(desc.getAlignment(0), 64u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(desc.getAlignment(i), 1u);
  }
  // The alignment is found by its prefix, so other extensions on the same dimension do not disturb
  // it.
  EXPECT_EQ(TensorLayoutDescription("C[a=8][vec:8]").getAlignment(0), 8u);
  // The static form reads the text of one dimension. A prefix without digits gives 0, whereas no
  // extension at all gives 1.
  EXPECT_EQ(TensorLayoutDescription::getAlignment("C[a=]"), 0u);
  EXPECT_EQ(TensorLayoutDescription::getAlignment("C"), 1u);
}

TEST(TensorLayoutDescription, EditsAttributes) {
  TensorLayoutDescription desc("NHWC");
  // The setter returns the new text of the dimension. It also rebuilds the serialized layout,
  // which from then on carries the extensions that parsing leaves out.
  EXPECT_EQ(desc.setAlignment(1, 16), "H[a=16]");
  EXPECT_EQ(desc.getSerializedLayout(), "NH[a=16]WC");
  // Setting the alignment again replaces the old extension; a second one is not appended.
  EXPECT_EQ(desc.setAlignment(1, 32), "H[a=32]");
  EXPECT_EQ(desc.getSerializedLayout(), "NH[a=32]WC");
  EXPECT_EQ(desc.getAlignment(1), 32u);

  // The name of a custom attribute includes its colon, and the same spelling must be used to read
  // it back.
  EXPECT_EQ(desc.setAttribute(3, "vec:", "8"), "C[vec:8]");
  EXPECT_EQ(desc.getAttribute(3, "vec:"), "8");
  // A missing attribute reads as an empty string.
  EXPECT_EQ(desc.getAttribute(3, "lanes:"), "");
  EXPECT_EQ(desc.setAttribute(3, "vec:", "16"), "C[vec:16]");
  EXPECT_EQ(desc.getSerializedLayout(), "NH[a=32]WC[vec:16]");

  std::string dim = "W[a=4][vec:8]";
  // The static form edits the given string in place and leaves the other extensions alone.
  // Removing a name that is not there changes nothing.
  TensorLayoutDescription::removeAttribute("a=", dim);
  EXPECT_EQ(dim, "W[vec:8]");
  TensorLayoutDescription::removeAttribute("lanes:", dim);
  EXPECT_EQ(dim, "W[vec:8]");

  EXPECT_EQ(TensorLayoutDescription("C[vec:8]").getAttribute(0, "vec:"), "8");
}

TEST(TensorLayoutDescription, ComparesAndPrints) {
  EXPECT_TRUE(TensorLayoutDescription("****").isAnyLayout());
  // A layout without dimensions counts as any layout too, since no dimension in it names a letter.
  EXPECT_TRUE(TensorLayoutDescription("").isAnyLayout());
  EXPECT_FALSE(TensorLayoutDescription("N***").isAnyLayout());
  EXPECT_FALSE(TensorLayoutDescription("NHWC").isSameLayout(
      TensorLayoutDescription("NCHW")));
  // Stars do not make up for a different rank.
  EXPECT_FALSE(
      TensorLayoutDescription("**").isSameLayout(TensorLayoutDescription("***")));
  // Sameness goes by the serialized form, and both texts serialize to NHWC once parsed.
  EXPECT_TRUE(TensorLayoutDescription("N[a=32]HWC")
                  .isSameLayout(TensorLayoutDescription("NHWC")));

  // Building from a list keeps the extensions in the serialized form, unlike parsing: the text
  // NC[a=8] would serialize to NC.
  TensorLayoutDescription fromList(std::vector<std::string>{"N", "C[a=8]"});
  EXPECT_EQ(fromList.getNumDims(), 2u);
  EXPECT_EQ(fromList.getSerializedLayout(), "NC[a=8]");
  EXPECT_EQ(fromList.getAlignment(1), 8u);

  EXPECT_EQ(TensorLayoutDescription("NHWC").getDebugDesc(),
            "Layout: NHWC [name = N : alignment = 1 : index = 0, "
            "name = H : alignment = 1 : index = 1, "
            "name = W : alignment = 1 : index = 2, "
            "name = C : alignment = 1 : index = 3]");
  // The two spaces enclose the empty serialized layout.
  EXPECT_EQ(TensorLayoutDescription("").getDebugDesc(), "Layout:  []");
}

TEST(TensorLayoutDescriptionDeathTest, DimensionsBeyondTheLayoutAreFatal) {
  TensorLayoutDescription desc("NC");
  // Indices are checked against the dimensions this layout has, so 2 is already out of range
  // although a layout may have up to six.
  EXPECT_DEATH(desc.getAlignment(2), "No dimension 2 in layout NC");
  EXPECT_DEATH(desc.setAlignment(6, 4), "No dimension 6 in layout NC");
  // Seven dimensions in a list are fatal, whereas a text with more than six is cut to the first
  // six.
  std::vector<std::string> seven(7, "*");
  EXPECT_DEATH(TensorLayoutDescription{llvm::ArrayRef<std::string>(seven)},
               "at most 6 dimensions");
}

// ---------------------------------------------------------------------------
// The predefined layouts and the name table.

TEST(PredefinedLayouts, DefaultLayoutsByRank) {
  TensorLayoutCommon common;
  CanonicalTensorLayout &canonical =
      TensorLayoutSingleton<CanonicalTensorLayout>::getInstance();
  // Both calls must return the same object, as callers share its state by address.
  EXPECT_EQ(&canonical,
            &TensorLayoutSingleton<CanonicalTensorLayout>::getInstance());
  // The two rule sets differ at rank 4 only, where the canonical one asks for NHWC. Rank 1 is N in
  // both and not a star.
  const struct {
    unsigned rank;
    const char *common;
    const char *canonical;
  } cases[] = {
      {0, "", ""},         {1, "N", "N"},           {2, "**", "**"},
      {3, "***", "***"},   {4, "****", "NHWC"},     {5, "*****", "*****"},
      {6, "******", "******"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(common.getDefaultNDLayout(c.rank), c.common) << c.rank;
    EXPECT_EQ(canonical.getDefaultNDLayout(c.rank), c.canonical) << c.rank;
  }
  EXPECT_FALSE(common.isEnabled());
  EXPECT_FALSE(canonical.isEnabled());
}

TEST(PredefinedLayouts, AnyLayoutOfEachRank) {
  llvm::ArrayRef<TensorLayoutDescription> layouts =
      TensorLayoutCommon().getLayoutsForDims();
  // The table is indexed by rank, from 0 to 6.
  ASSERT_EQ(layouts.size(), 7u);
  // Rank 0 is one empty description, so it is not the parsed empty text.
  EXPECT_EQ(layouts[0].getNumDims(), 1u);
  EXPECT_EQ(layouts[0].getNthDimDescription(0), "");
  EXPECT_EQ(layouts[0].getSerializedLayout(), "");
  EXPECT_EQ(layouts[1].getNumDims(), 1u);
  EXPECT_EQ(layouts[1].getNthDimDescription(0), "N");
  for (size_t rank = 2; rank < layouts.size(); ++rank) {
    EXPECT_EQ(layouts[rank].getNumDims(), rank);
    for (size_t i = 0; i < rank; ++i) {
      EXPECT_EQ(layouts[rank].getNthDimDescription(i), "*");
    }
    EXPECT_EQ(layouts[rank].getSerializedLayout(), std::string(rank, '*'));
  }
}

TEST(LayoutNameMap, ResolvesNamesOnce) {
  // A table of its own makes the sizes below exact, whatever other tests have looked up.
  LayoutNameMap map;
  EXPECT_EQ(map.size(), 5u);
  const struct {
    const char *name;
    size_t dims;
  } predefined[] = {
      {"NCHW", 4}, {"NHWC", 4}, {"HWNC", 4}, {"CNHW", 4}, {"N", 1}};
  for (const auto &p : predefined) {
    // Predefined names are found and not parsed again, so the size stays at 5.
    const TensorLayoutDescription *desc = getLayoutFromName(p.name, map);
    ASSERT_NE(desc, nullptr) << p.name;
    EXPECT_EQ(desc->getSerializedLayout(), p.name);
    EXPECT_EQ(desc->getNumDims(), p.dims);
  }
  EXPECT_EQ(map.size(), 5u);

  // An unknown name is parsed and recorded on first use. The next lookup must give the same
  // pointer, so callers may compare descriptions by address.
  const TensorLayoutDescription *ncthw = getLayoutFromName("NCTHW", map);
  ASSERT_NE(ncthw, nullptr);
  EXPECT_EQ(ncthw->getNumDims(), 5u);
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(getLayoutFromName("NCTHW", map), ncthw);
  EXPECT_EQ(map.size(), 6u);

  // Any-layout names describe nothing and are not recorded.
  for (const char *name : {"", "*", "****"}) {
    EXPECT_EQ(getLayoutFromName(name, map), nullptr) << name;
  }
  EXPECT_EQ(map.size(), 6u);

  // A name that parses to no dimensions is recorded without a description.
  EXPECT_EQ(getLayoutFromName("  ", map), nullptr);
  EXPECT_TRUE(map.contains("  "));
  EXPECT_EQ(map.size(), 7u);

  // Blanks are part of the name: the spaced text is parsed once, under it.
  const TensorLayoutDescription *spaced = getLayoutFromName("N C H W", map);
  ASSERT_NE(spaced, nullptr);
  EXPECT_EQ(spaced->getSerializedLayout(), "NCHW");
  EXPECT_EQ(getLayoutFromName("N C H W", map), spaced);
  // Five predefined names, NCTHW, the two blanks and the spaced text make 8.
  EXPECT_EQ(map.size(), 8u);
}

TEST(LayoutNameMap, ConcurrentLookupsAgreeOnEveryEntry) {
  LayoutNameMap map;
  constexpr unsigned numThreads = 8;
  constexpr unsigned numNames = 256;
  std::vector<std::string> names;
  for (unsigned i = 0; i < numNames; ++i) {
    // The alignment i + 1 marks the name, so a description returned for the wrong name shows up in
    // the check below.
    names.push_back("NC[a=" + std::to_string(i + 1) + "]HW");
  }
  // All rows are allocated before a thread starts and a thread writes only to its own row, so the
  // results need no lock.
  std::vector<std::vector<const TensorLayoutDescription *>> seen(
      numThreads, std::vector<const TensorLayoutDescription *>(numNames));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < numThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Each thread walks the names from its own starting point, so that
      // first insertions and lookups of one name meet.
      for (unsigned k = 0; k < numNames; ++k) {
        // Thread 1 starts at name 31 and thread 7 at 217. The index wraps at 256, so a thread
        // still visits each name exactly once.
        unsigned i = (k + t * 31) % numNames;
        seen[t][i] = getLayoutFromName(names[i], map);
        // Mixes lookups of an entry that exists from the start with the insertions; it must not
        // add to the size.
        getLayoutFromName("NHWC", map);
      }
    });
  }
  // The table size and the results may be read only after all threads have finished.
  for (std::thread &th : threads) {
    th.join();
  }
  EXPECT_EQ(map.size(), 5u + numNames);
  for (unsigned i = 0; i < numNames; ++i) {
    ASSERT_NE(seen[0][i], nullptr);
    // Dimension 1 is the C that carries the alignment.
    EXPECT_EQ(seen[0][i]->getAlignment(1), i + 1);
    for (unsigned t = 1; t < numThreads; ++t) {
      // Threads that race to insert one name must end up with the same description, not with equal
      // copies.
      EXPECT_EQ(seen[t][i], seen[0][i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Layout rules.

TEST(LayoutRules, TypesSatisfyLayouts) {
  Module M;
  // A row of three floats makes the first stride 3 * 4 = 12 bytes, which the alignment cases below
  // are measured against.
  TypeRef t23 = M.uniqueType(ElemKind::FloatTy, {2, 3});
  TypeRef t4d = M.uniqueType(ElemKind::FloatTy, {1, 2, 3, 4});
  // The type must have the rank of the expected layout and strides that meet its alignments. If a
  // provided layout is given, its letters must match as well, with a star on either side matching
  // anything.
  const struct {
    TypeRef type;
    const char *expected;
    const char *provided; // null for none
    bool satisfied;
    const char *why;
  } cases[] = {
      {t23, "N[a=8]*", nullptr, false, "a 12-byte stride is not 8-aligned"},
      {t23, "N[a=4]*", nullptr, true, "a 12-byte stride is 4-aligned"},
      {t23, "N[a=0]*", nullptr, false, "an alignment of 0 is never met"},
      {t23, "NHWC", nullptr, false, "another rank"},
      {t4d, "NHWC", "NCHW", false, "the second letters differ"},
      {t4d, "NHWC", "****", true, "any letter matches a star"},
      {t4d, "N*WC", "NHWC", true, "a star matches any letter"},
      {t4d, "NHWC", "NHW", false, "a provided layout of another rank"},
  };
  TensorLayoutCommon common;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    TensorLayoutDescription expected(c.expected);
    // Stays null when the case provides no layout; then only the type is held against the
    // expectation.
    std::unique_ptr<TensorLayoutDescription> provided;
    if (c.provided) {
      provided = std::make_unique<TensorLayoutDescription>(c.provided);
    }
    EXPECT_EQ(common.isSatisfiedBy(c.type, expected, provided.get()),
              c.satisfied);
  }
  // An edited layout serializes its extensions, so the letters no longer
  // line up.
  TensorLayoutDescription edited("NHWC");
  // An alignment of 1 asks for nothing, so only the changed text, NH[a=1]WC, can cause the
  // mismatch.
  edited.setAlignment(1, 1);
  EXPECT_FALSE(
      common.isSatisfiedBy(t4d, TensorLayoutDescription("NHWC"), &edited));
}

/// A small graph on which the canonical rules are asked.
class CanonicalLayoutTest : public ::testing::Test {
protected:
  // Owns the types, storage and functions of one test; each test starts with an empty module.
  Module M;
  Function *F = M.createFunction("main");
  CanonicalTensorLayout &canonical =
      TensorLayoutSingleton<CanonicalTensorLayout>::getInstance();

  // The four default dimensions all differ, so a permuted shape can be told from the original.
  Placeholder *input(llvm::StringRef name, llvm::StringRef layout,
                     llvm::ArrayRef<dim_t> dims = {1, 4, 6, 8}) {
    return M.createPlaceholder(ElemKind::FloatTy, dims, name, false, layout);
  }
  /// A node that does not accept any layout: it wants 4-D inputs NHWC.
  CPUMaxSplatNode *maxSplat(NodeValue in) {
    // Adding the node to the function is what makes the verification see it.
    return F->addNode(new CPUMaxSplatNode("max", in, 0.0f));
  }
  // The result shape follows the shuffle: {0, 2, 3, 1} turns {1, 4, 6, 8} into {1, 6, 8, 4}. The
  // shuffle must hold valid input dimensions; the test of a bad shuffle builds its node by hand
  // for that reason.
  TransposeNode *transpose(NodeValue in, std::vector<unsigned> shuffle,
                           llvm::StringRef layout) {
    std::vector<dim_t> dims;
    for (unsigned s : shuffle) {
      dims.push_back(in.dims()[s]);
    }
    return F->addNode(new TransposeNode("tr", M.uniqueType(ElemKind::FloatTy,
                                                           dims),
                                        in, shuffle, layout.str()));
  }
  // The new dims must keep the number of elements, as 192 = 1 * 4 * 6 * 8 does in the tests below.
  ReshapeNode *reshape(NodeValue in, std::vector<dim_t> dims,
                       llvm::StringRef layout) {
    return F->addNode(new ReshapeNode(
        "rs", M.uniqueType(ElemKind::FloatTy, dims), in,
        std::vector<unsigned>(dims.begin(), dims.end()), layout.str()));
  }
  AddNode *add(NodeValue l, NodeValue r) {
    // The result takes the type of the left operand, so both operands should have the same shape.
    return F->addNode(new AddNode("add", l.getType(), l, r));
  }
  // Asks about result 0 through the public entry point, as expects does for an input.
  std::string provides(const Node *N) {
    return canonical.getNthResultLayoutRequirements(N, 0);
  }
  std::string expects(const Node *N, size_t n = 0) {
    return canonical.getNthInputLayoutRequirements(N, n);
  }
  // Returns the verdict and what was printed to standard error, with reporting turned on. An empty
  // text on success shows that the check stays silent when nothing is wrong.
  std::pair<bool, std::string> verifyLayoutsCapturing() {
    testing::internal::CaptureStderr();
    bool ok = verifyLayouts(*F, canonical, true);
    llvm::errs().flush();
    return {ok, testing::internal::GetCapturedStderr()};
  }
};

TEST_F(CanonicalLayoutTest, StorageProvidesItsLayoutOrNHWC) {
  Placeholder *any = input("any", "*");
  Placeholder *nchw = input("nchw", "NCHW");
  auto *max = maxSplat(any);
  // A star names no layout, so the placeholder provides the canonical default of its rank: NHWC
  // for four dimensions, N for one, and two stars for two.
  EXPECT_EQ(provides(any), "NHWC");
  EXPECT_EQ(provides(nchw), "NCHW");
  EXPECT_EQ(expects(max), "NHWC");
  EXPECT_EQ(provides(input("flat", "*", {5})), "N");
  EXPECT_EQ(provides(input("mat", "*", {5, 2})), "**");
  EXPECT_FALSE(canonical.acceptsAnyLayout(max));
  auto [ok, text] = verifyLayoutsCapturing();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
}

TEST_F(CanonicalLayoutTest, DataParallelNodesTakeAnyLayout) {
  Placeholder *nchw = input("nchw", "NCHW");
  auto *sum = add(nchw, nchw);
  EXPECT_TRUE(canonical.acceptsAnyLayout(sum));
  // Both operands are asked for with stars, so NCHW passes here although the canonical layout of
  // this rank is NHWC.
  EXPECT_EQ(expects(sum, 0), "****");
  EXPECT_EQ(expects(sum, 1), "****");
  EXPECT_EQ(provides(sum), "****");
  auto [ok, text] = verifyLayoutsCapturing();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
}

TEST_F(CanonicalLayoutTest, NodesOnNamedAxesTakeAnyLayout) {
  // Each reads a channels-first value right: it names the axes it works on,
  // or scales each axis on its own.
  Placeholder *nchw = input("nchw", "NCHW");
  // Zeroed indices are in range for all the nodes below.
  auto indices = [&](llvm::ArrayRef<dim_t> dims) {
    Constant *C = M.createConstant(ElemKind::Int64ITy, dims, "idx");
    C->getPayloadMutable().zero();
    return C;
  };
  auto floats = [&](llvm::ArrayRef<dim_t> dims) {
    Constant *C = M.createConstant(ElemKind::FloatTy, dims, "w");
    C->getPayloadMutable().zero();
    return C;
  };
  const Node *nodes[] = {
      F->createArgMax("argmax", nchw, 1, true, ElemKind::Int64ITy),
      F->createArgMin("argmin", nchw, 3, false, ElemKind::Int64ITy),
      F->createBatchedReduceProd("prod", nchw, {1}),
      F->createBatchedReduceSumSquare("squares", nchw, {2}),
      F->createCumSum("cumsum", nchw, 1, false, false),
      F->createGather("gather", nchw, indices({2}), 1),
      F->createGatherElements("elements", nchw, indices({1, 4, 6, 2}), 3),
      F->createGatherND("nd", nchw, indices({2, 2}), 0),
      F->createLayerNormalization("norm", nchw->getOutput().getType(), nchw,
                                  floats({8}), floats({8}), 1e-5f),
      F->createResizeNearest("resize", nchw, {1, 1, 2, 2}),
      F->createScatterData("scatter", nchw, indices({1, 2}), floats({1, 6, 8}),
                           false),
      F->createTopK("topk", nchw, 3),
  };
  for (const Node *N : nodes) {
    EXPECT_TRUE(canonical.acceptsAnyLayout(N)) << N->getName().str();
    // Looks at input 0 only, the channels-first value; the verification below covers the other
    // inputs.
    EXPECT_EQ(expects(N), "****") << N->getName().str();
  }
  auto [ok, text] = verifyLayoutsCapturing();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
}

TEST_F(CanonicalLayoutTest, TransposesPermuteTheLayoutTheyReceive) {
  Placeholder *nchw = input("nchw", "NCHW");
  // A named layout wins whatever the input.
  EXPECT_EQ(provides(transpose(nchw, {0, 2, 3, 1}, "NHWC")), "NHWC");
  // Even an identity shuffle provides the named layout, although its input is NCHW.
  EXPECT_EQ(provides(transpose(nchw, {0, 1, 2, 3}, "HWNC")), "HWNC");
  // Result dimension i is input dimension Shuffle[i].
  auto *fromNCHW = transpose(nchw, {0, 2, 3, 1}, "*");
  // Without a name, the transpose expects exactly what its input provides, so the pair cannot
  // mismatch.
  EXPECT_EQ(expects(fromNCHW), "NCHW");
  // Taking letters 0, 2, 3 and 1 of NCHW gives N, H, W, C.
  EXPECT_EQ(provides(fromNCHW), "NHWC");
  // An add provides any layout, which the transpose requires as NHWC.
  auto *fromAdd = transpose(add(nchw, nchw), {0, 2, 3, 1}, "*");
  EXPECT_EQ(expects(fromAdd), "NHWC");
  // The same shuffle applied to NHWC takes N, W, C and H.
  EXPECT_EQ(provides(fromAdd), "NWCH");
  // A shuffle that does not fit the input gives the any layout.
  auto *bad = F->addNode(new TransposeNode(
      "bad", M.uniqueType(ElemKind::FloatTy, {1, 4, 6, 8}), nchw,
      {0, 1, 2, 7}, "*"));
  // Index 7 lies outside the four dimensions, so no letter can be taken for it. The fallback is
  // the canonical default of rank 4, not four stars.
  EXPECT_EQ(provides(bad), "NHWC");
}

TEST_F(CanonicalLayoutTest, ReshapesProvideWhatTheirFirstReaderExpects) {
  Placeholder *flat = input("flat", "*", {192});
  auto *toConvInput = reshape(flat, {1, 4, 6, 8}, "*");
  // The reader must exist before the question is asked, since the reshape takes its answer from
  // the users it has at that moment.
  maxSplat(toConvInput);
  EXPECT_EQ(provides(toConvInput), "NHWC");
  // A transposing reader is skipped: the any layout of the rank.
  auto *toTranspose = reshape(flat, {1, 4, 6, 8}, "*");
  transpose(toTranspose, {0, 3, 1, 2}, "*");
  EXPECT_EQ(provides(toTranspose), "****");
  // The result is the same without any reader.
  EXPECT_EQ(provides(reshape(flat, {1, 4, 6, 8}, "*")), "****");
  // A named layout is returned as it stands, with no look at the readers.
  EXPECT_EQ(provides(reshape(flat, {1, 4, 6, 8}, "NCHW")), "NCHW");
  EXPECT_TRUE(canonical.acceptsAnyLayout(toConvInput));
}

TEST_F(CanonicalLayoutTest, MismatchedLayoutsAreReported) {
  Placeholder *nchw = input("nchw", "NCHW");
  auto *max = maxSplat(nchw);
  auto [ok, text] = verifyLayoutsCapturing();
  EXPECT_FALSE(ok);
  // The report names the node, its function and the input, then describes the provided layout
  // before the expected one.
  EXPECT_EQ(text, "\n\n\nIn 'max' From 'main'\ninput 0\n" + max->getDebugDesc() +
                      "\nMismatching layouts:\nProvided layout\n" +
                      TensorLayoutDescription("NCHW").getDebugDesc() +
                      "\nExpected layout\n" +
                      TensorLayoutDescription("NHWC").getDebugDesc() + "\n");
  // Quietly, the answer is the same and nothing is printed.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(verifyLayouts(*F, canonical, false));
  llvm::errs().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CanonicalLayoutTest, NodesWithoutInputsAreNotChecked) {
  // A splat provides a result but reads nothing, so there is no pair of layouts to compare.
  F->addNode(new SplatNode("splat", M.uniqueType(ElemKind::FloatTy,
                                                 {1, 2, 3, 4}),
                           1.0f));
  auto [ok, text] = verifyLayoutsCapturing();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
}

TEST_F(CanonicalLayoutTest, AgreementCheck) {
  TypeRef t23 = M.uniqueType(ElemKind::FloatTy, {2, 3});
  // The node is created without being added to the function, so the test owns it and must destroy
  // it at the end.
  auto *lone = new CPUMaxSplatNode("lone", input("p", "*", {2, 3}), 0.0f);
  // The type is {2, 3} in all cases. Two equal NHWC texts agree even though they do not fit its
  // rank; for unequal texts, the 12-byte stride decides between alignments 4 and 8.
  const struct {
    const char *provided;
    const char *expected;
    bool agree;
    const char *why;
  } cases[] = {
      {"NHWC", "NHWC", true, "equal texts pass whatever the type"},
      {"", "", true, "two empty texts"},
      {"**", "N[a=4]*", true, "the type satisfies the expectation"},
      {"**", "N[a=8]*", false, "the type breaks the alignment"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkSameLayout(c.provided, c.expected, t23, lone, "input 0",
                              canonical, false),
              c.agree);
    llvm::errs().flush();
    // With reporting off, a disagreement prints nothing either.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // A node outside any function names only itself.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      checkSameLayout("**", "N[a=8]*", t23, lone, "input 3", canonical, true));
  llvm::errs().flush();
  // The first line has no From part, as there is no function to name.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\n\n\nIn 'lone'\ninput 3\n" + lone->getDebugDesc() +
                "\nMismatching layouts:\nProvided layout\n" +
                TensorLayoutDescription("**").getDebugDesc() +
                "\nExpected layout\n" +
                TensorLayoutDescription("N[a=8]*").getDebugDesc() + "\n");
  // Comes last because the expected text above still asks the node for its description.
  Node::destroyNode(lone);
}

TEST_F(CanonicalLayoutTest, ContextProviderAnswersForOtherNodes) {
  Placeholder *any = input("any", "*");
  auto *max = maxSplat(any);
  // Made with the canonical rules as its context provider.
  TensorLayoutCommon routed(&canonical);
  // Its own rule is the base one; questions about other nodes go to the
  // context provider.
  EXPECT_EQ(routed.getNthInputLayoutRequirements(max, 0), "****");
  // The Impl form hands the same question on to the provider, so the answer changes to NHWC.
  EXPECT_EQ(routed.getNthInputLayoutRequirementsImpl(max, 0), "NHWC");
  EXPECT_EQ(routed.getNthResultLayoutRequirementsImpl(any, 0), "NHWC");
  // The name table and the layouts by rank are shared with the provider, so a name resolves to the
  // same description through both objects.
  EXPECT_EQ(&routed.getLayoutNameToLayoutDescription(),
            &canonical.getLayoutNameToLayoutDescription());
  EXPECT_EQ(routed.getLayoutsForDims().data(),
            canonical.getLayoutsForDims().data());
}

// ---------------------------------------------------------------------------
// The layout check of function verification.

class FunctionLayoutTest : public CanonicalLayoutTest {
protected:
  // Runs the full verification of the function, of which the layout check is one part, and
  // captures its report.
  std::pair<bool, std::string> verifyCapturing() {
    testing::internal::CaptureStderr();
    bool ok = F->verify();
    llvm::errs().flush();
    return {ok, testing::internal::GetCapturedStderr()};
  }
};

TEST_F(FunctionLayoutTest, CanonicalGraphVerifies) {
  Placeholder *any = input("any", "*");
  Placeholder *nhwc = input("nhwc", "NHWC");
  // The add takes any layout and passes stars on, so the NHWC expected by the last node is met.
  maxSplat(add(any, nhwc));
  auto [ok, text] = verifyCapturing();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
}

TEST_F(FunctionLayoutTest, NonCanonicalInputFailsVerification) {
  auto *max = maxSplat(input("nchw", "NCHW"));
  auto [ok, text] = verifyCapturing();
  EXPECT_FALSE(ok);
  // The layout report comes first. The verification then adds its own failed comparison, in which
  // 0 is the result of the layout check and 1 the result it wanted.
  EXPECT_EQ(text, "\n\n\nIn 'max' From 'main'\ninput 0\n" + max->getDebugDesc() +
                      "\nMismatching layouts:\nProvided layout\n" +
                      TensorLayoutDescription("NCHW").getDebugDesc() +
                      "\nExpected layout\n" +
                      TensorLayoutDescription("NHWC").getDebugDesc() + "\n" +
                      "From 'main'\n"
                      "Expected correct Tarq canonical layouts for the graph\n"
                      "For comparison `LHS Equal RHS` with:\n"
                      "LHS: 0\nRHS: 1\n");

  // The process-wide switch turns the check off.
  flags::DisableLayoutVerifying = true;
  auto disabled = verifyCapturing();
  flags::DisableLayoutVerifying = false;
  EXPECT_TRUE(disabled.first);
  EXPECT_EQ(disabled.second, "");
}

} // namespace
