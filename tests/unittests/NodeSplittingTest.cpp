// Node splitting: slice ranges and split options, the split procedure with
// its checks and constraint search, the per-kind maps and modifiers, and the
// drivers.

#include "CompilePipelineTestUtils.h"

#include "tarq/Graph/Nodes.h"
#include "tarq/Optimizer/GraphOptimizer/NodeSplitting.h"

#include "gtest/gtest.h"

#include <functional>

using namespace tarq;

namespace {

using Interval = SliceRange::Interval;

// Consumes the error: takeErrorValue needs the rvalue, so a caller's own Error is moved in and
// cannot be read again. An Error without a failure gives the text "success", which lets a test
// compare strings without branching on success first.
std::string messageOf(Error err) {
  if (!err) {
    return "success";
  }
  return takeErrorValue(std::move(err))->getMessage();
}

// Takes the Expected by value, so a caller hands over a temporary such as the direct result of
// splitNode. The payload of a successful value is dropped; just the error part goes on to the
// overload above.
template <typename T> std::string messageOf(Expected<T> value) {
  return messageOf(value.takeError());
}

//===----------------------------------------------------------------------===//
// Slice ranges and split options
//===----------------------------------------------------------------------===//

TEST(SliceRangeTest, FullRangeOfATypeAndItsText) {
  Type T(ElemKind::FloatTy, {2, 3});
  SliceRange range(&T);
  // Built from a type, a range starts at 0 in each dimension and ends, exclusively, at the size of
  // that dimension.
  EXPECT_EQ(range, SliceRange({{0, 2}, {0, 3}}));
  EXPECT_EQ(range.toString(), "2[0:2) 3[0:3) ");
  // The number before the bracket is the length of the interval and not the size of the dimension
  // or its end: [2, 5) prints as 3[2:5), since 5 - 2 = 3. Each entry ends in a blank, the last one
  // included, and a range without dimensions prints as an empty string.
  EXPECT_EQ(SliceRange({{0, 4}, {2, 5}}).toString(), "4[0:4) 3[2:5) ");
  EXPECT_EQ(SliceRange().toString(), "");
}

TEST(SliceRangeTest, RangeThatASliceReads) {
  Module M;
  Function *F = M.createFunction("f");
  auto *x = M.createPlaceholder(ElemKind::FloatTy, {4, 3}, "x", false);
  // The last list holds exclusive ends, not sizes: starting at {1, 0} and ending at {3, 3} reads
  // rows 1 and 2, so the range is [1, 3) and two rows high.
  auto *slice = F->createSlice("s", x, {1, 0}, {3, 3});
  EXPECT_EQ(SliceRange(slice), SliceRange({{1, 3}, {0, 3}}));
}

TEST(SliceRangeTest, EqualityNeedsEqualDimensions) {
  // The first interval is the same on both sides, so a comparison that stopped at the shorter
  // range would wrongly find them equal. The number of dimensions has to take part.
  EXPECT_NE(SliceRange({{0, 2}}), SliceRange({{0, 2}, {0, 2}}));
  EXPECT_EQ(SliceRange(), SliceRange());
  EXPECT_NE(SliceRange({{0, 2}}), SliceRange({{0, 3}}));
}

TEST(SliceRangeTest, ExtractAndShuffle) {
  const SliceRange r({{0, 1}, {2, 4}, {5, 8}});
  // Both arguments are dimension indices and the second one is inclusive: (1, 2) keeps two
  // intervals and (1, 1) keeps one.
  EXPECT_EQ(r.extractRanges(1, 2), SliceRange({{2, 4}, {5, 8}}));
  EXPECT_EQ(r.extractRanges(1, 1), SliceRange({{2, 4}}));
  // A swap is its own inverse.
  EXPECT_EQ(r.shuffleRanges({0, 2, 1}, false),
            SliceRange({{0, 1}, {5, 8}, {2, 4}}));
  EXPECT_EQ(r.shuffleRanges({0, 2, 1}, true),
            SliceRange({{0, 1}, {5, 8}, {2, 4}}));
  // (a, b, c) gives (b, c, a) plain and (c, a, b) inverted.
  EXPECT_EQ(r.shuffleRanges({1, 2, 0}, false),
            SliceRange({{2, 4}, {5, 8}, {0, 1}}));
  // Plain shuffling puts interval shuffle[i] at position i; inverting puts interval i at position
  // shuffle[i]. With {1, 2, 0} the inverse sends {0, 1} to position 1, {2, 4} to position 2 and
  // {5, 8} to position 0. A rotation of three is used because, unlike a swap, it tells the two
  // directions apart.
  EXPECT_EQ(r.shuffleRanges({1, 2, 0}, true),
            SliceRange({{5, 8}, {0, 1}, {2, 4}}));
}

// One split option applied to one dimension. The option classes differ in type, so a case holds a
// callable that builds its option and calls splitAlongDim; it runs in the test body and not when
// the cases are registered.
struct ChunkCase {
  const char *name;
  std::function<std::vector<dim_t>()> split;
  std::vector<dim_t> sizes;
};

class SplitOptionChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(SplitOptionChunks, SplitsAlongTheDimension) {
  EXPECT_EQ(GetParam().split(), GetParam().sizes);
}

// In every case the sizes add up to the dimension. Ten elements in three chunks leave one over,
// which goes to the first or the last chunk by the flag: 4, 3, 3 or 3, 3, 4. Chunks of size three
// leave a remainder of one, placed last or first. Weights 1, 1, 2 over ten ask for 2.5, 2.5 and 5;
// whole sizes are needed, so the first gets 3 and the second 2. Three weights over three elements
// give one element each, however uneven the weights, because no chunk may be empty.
INSTANTIATE_TEST_SUITE_P(
    Options, SplitOptionChunks,
    ::testing::Values(
        ChunkCase{"NumChunksLargerFirst",
                  [] { return SplitNodeByNumChunks({0}, {3}, true).splitAlongDim(0, 10); },
                  {4, 3, 3}},
        ChunkCase{"NumChunksLargerLast",
                  [] { return SplitNodeByNumChunks({0}, {3}, false).splitAlongDim(0, 10); },
                  {3, 3, 4}},
        ChunkCase{"NumChunksOfEveryElement",
                  [] { return SplitNodeByNumChunks({1}, {4}).splitAlongDim(1, 4); },
                  {1, 1, 1, 1}},
        ChunkCase{"OneChunk",
                  [] { return SplitNodeByNumChunks({0}, {1}).splitAlongDim(0, 7); },
                  {7}},
        ChunkCase{"ChunkSizeOddLast",
                  [] { return SplitNodeByChunkSize({0}, {3}, true).splitAlongDim(0, 10); },
                  {3, 3, 3, 1}},
        ChunkCase{"ChunkSizeOddFirst",
                  [] { return SplitNodeByChunkSize({0}, {3}, false).splitAlongDim(0, 10); },
                  {1, 3, 3, 3}},
        ChunkCase{"ChunkSizeDividing",
                  [] { return SplitNodeByChunkSize({0}, {5}, false).splitAlongDim(0, 10); },
                  {5, 5}},
        ChunkCase{"ChunkSizeOfTheWhole",
                  [] { return SplitNodeByChunkSize({0}, {10}).splitAlongDim(0, 10); },
                  {10}},
        ChunkCase{"ChunkSizesAsGiven",
                  [] { return SplitNodeByChunkSizes({0, 2}, {{1, 2}, {4, 1, 1}}).splitAlongDim(2, 6); },
                  {4, 1, 1}},
        ChunkCase{"WeightsOneOneTwo",
                  [] { return SplitNodeByChunkWeights({0}, {{1, 1, 2}}).splitAlongDim(0, 10); },
                  {3, 2, 5}},
        ChunkCase{"WeightsOneTwoThree",
                  [] { return SplitNodeByChunkWeights({0}, {{1, 2, 3}}).splitAlongDim(0, 12); },
                  {2, 4, 6}},
        ChunkCase{"WeightsThreeOne",
                  [] { return SplitNodeByChunkWeights({0}, {{3, 1}}).splitAlongDim(0, 8); },
                  {6, 2}},
        ChunkCase{"WeightsHalves",
                  [] { return SplitNodeByChunkWeights({0}, {{0.5f, 0.5f}}).splitAlongDim(0, 5); },
                  {3, 2}},
        ChunkCase{"AsManyWeightsAsElements",
                  [] { return SplitNodeByChunkWeights({0}, {{9, 1, 5}}).splitAlongDim(0, 3); },
                  {1, 1, 1}}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) {
      // The returned text becomes part of the test's name, so the names in a suite must be unique
      // and hold no blanks or punctuation.
      return std::string(info.param.name);
    });

// EXPECT_DEATH runs its statement in a child process and searches the child's error output for the
// pattern, so a pattern may be just a part of the message. These contracts stop the program; they
// are not reported through an Error as the checks of splitNode are.
TEST(SplitOptionDeathTest, BrokenContractsStop) {
  // The number of chunks must lie between 1 and the size of the dimension. For size 4 the cases
  // sit just outside both ends, 0 and 5; the chunk size below has the same limits.
  EXPECT_DEATH(SplitNodeByNumChunks({0}, {0}).splitAlongDim(0, 4),
               "Invalid number of chunks '0' for splitting a dimension with "
               "size '4'");
  EXPECT_DEATH(SplitNodeByNumChunks({0}, {5}).splitAlongDim(0, 4),
               "Invalid number of chunks '5'");
  EXPECT_DEATH(SplitNodeByChunkSize({0}, {0}).splitAlongDim(0, 4),
               "SplitNodeByChunkSize: Invalid chunk size '0'");
  EXPECT_DEATH(SplitNodeByChunkSize({0}, {5}).splitAlongDim(0, 4),
               "Invalid chunk size '5'");
  EXPECT_DEATH(SplitNodeByChunkSizes({0}, {{2, 0}}).splitAlongDim(0, 4),
               "Chunk size 0 is not allowed!");
  EXPECT_DEATH(SplitNodeByChunkWeights({0}, {{1, -1}}).splitAlongDim(0, 4),
               "Chunk weight '-1' invalid! Should be strictly positive!");
  // Dimension 1 has the size 4 that would allow two chunks, but the option was built for dimension
  // 0 alone and has no chunk count to look up for it.
  EXPECT_DEATH(SplitNodeByNumChunks({0}, {2}).splitAlongDim(1, 4),
               "Split dimension '1' invalid! Not registered in this "
               "SplitNodeOption!");
  // The constructor itself checks that both lists have the same length, so no splitAlongDim call
  // is needed to reach this message.
  EXPECT_DEATH(SplitNodeByNumChunks({0, 1}, {2}),
               "Mismatch between 'splitDims' and 'numChunks' array sizes!");
}

//===----------------------------------------------------------------------===//
// Window arithmetic of convolutions and pools
//===----------------------------------------------------------------------===//

struct WindowCase {
  // One spatial dimension of a convolution or pool. The output interval is the slice to compute,
  // the input interval is the whole input, and pads holds the padding before and after it. The
  // last three fields are what the computation must return: whether the slice can be computed,
  // which input rows it reads, and the padding left for it.
  const char *name;
  Interval output, input;
  unsigned kernel, stride;
  Interval pads;
  unsigned dilation;
  bool valid;
  Interval inputSlice, slicePads;
};

class ConvWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ConvWindow, InputSliceAndPadsOfAnOutputSlice) {
  const WindowCase &c = GetParam();
  ConvInputRangeAndPads r = getConvInputCheckedRangeAndPads(
      c.output, c.input, c.kernel, c.stride, c.pads, c.dilation);
  // The range and the pads are compared even when the result is not valid, so the values returned
  // for a slice in the padding are pinned as well.
  EXPECT_EQ(r.valid, c.valid);
  EXPECT_EQ(r.inputRange, c.inputSlice);
  EXPECT_EQ(r.pads, c.slicePads);
}

// A slice [a, b) reads from a * stride - padBefore up to (b - 1) * stride + (kernel - 1) *
// dilation + 1 - padBefore; what falls outside the input becomes padding. TopHalf: 0 - 1 = -1 is
// cut to 0 and leaves one row of padding, and 4 + 3 - 1 = 6 is the end. StridedDilated: 2 * 2 - 2
// = 2 and 3 * 2 + 5 - 2 = 9. StridedPool ends at 4 * 2 + 3 - 1 = 10, exactly the input's end, so
// its trailing pad drops from 1 to 0.
INSTANTIATE_TEST_SUITE_P(
    Windows, ConvWindow,
    ::testing::Values(
        WindowCase{"TopHalf", {0, 5}, {0, 10}, 3, 1, {1, 1}, 1, true,
                   {0, 6}, {1, 0}},
        WindowCase{"BottomHalf", {5, 10}, {0, 10}, 3, 1, {1, 1}, 1, true,
                   {4, 10}, {0, 1}},
        WindowCase{"StridedDilated", {2, 4}, {0, 9}, 3, 2, {2, 2}, 2, true,
                   {2, 9}, {0, 0}},
        // The slice lies wholly in the top padding.
        WindowCase{"InThePadding", {0, 1}, {0, 4}, 1, 1, {2, 0}, 1, false,
                   {0, 0}, {2, 0}},
        // The last window ends at the last input row.
        WindowCase{"StridedPool", {0, 5}, {0, 10}, 3, 2, {1, 1}, 1, true,
                   {0, 10}, {1, 0}}),
    [](const ::testing::TestParamInfo<WindowCase> &info) {
      return std::string(info.param.name);
    });

// An interval of output channels with the input channels it needs. The exact flag tells whether a
// grouped convolution can compute just this interval from just those inputs.
struct ChannelCase {
  Interval output;
  bool exact;
  Interval input;
};

class ConvChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ConvChannels, GroupsTouchedByAnOutputSlice) {
  // 8 input and 16 output channels in 4 groups.
  const ChannelCase &c = GetParam();
  ConvInputChannelRange r = getConvInputChannelCheckedRange(c.output, 8, 16, 4);
  EXPECT_EQ(r.exact, c.exact);
  EXPECT_EQ(r.inputRange, c.input);
}

// Each group maps 8 / 4 = 2 input channels to 16 / 4 = 4 output channels. [4, 12) is groups 1 and
// 2 whole and reads [2, 6). [5, 7) is part of group 1 alone, which still works as a single group.
// [2, 6) takes half of group 0 and half of group 1: the inputs [0, 4) would give more channels
// than asked for, so it is not exact.
INSTANTIATE_TEST_SUITE_P(Channels, ConvChannels,
                         ::testing::Values(ChannelCase{{4, 8}, true, {2, 4}},
                                           ChannelCase{{4, 12}, true, {2, 6}},
                                           ChannelCase{{5, 7}, true, {2, 4}},
                                           ChannelCase{{2, 6}, false, {0, 4}}));

TEST(ConvWindowDeathTest, BrokenWindowsStop) {
  // An empty slice is refused before any arithmetic can matter: the interval [2, 2) has no last
  // row whose window could give an end.
  EXPECT_DEATH(getConvInputCheckedRangeAndPads({2, 2}, {0, 4}, 1, 1, {0, 0}, 1),
               "Invalid output slice range!");
  EXPECT_DEATH(getConvInputCheckedRangeAndPads({0, 1}, {1, 4}, 1, 1, {0, 0}, 1),
               "Input range must start with 0!");
  // With kernel 1, stride 1 and no padding, output row 5 would read input row 5, but the input has
  // 4 rows and there is no trailing pad to absorb the excess.
  EXPECT_DEATH(getConvInputCheckedRangeAndPads({0, 6}, {0, 4}, 1, 1, {0, 0}, 1),
               "Input slice range out of bounds!");
  EXPECT_DEATH(getConvInputChannelCheckedRange({0, 1}, 6, 16, 4),
               "Input channels must be divisible by group!");
}

//===----------------------------------------------------------------------===//
// The split procedure
//===----------------------------------------------------------------------===//

class NodeSplittingTest : public ::testing::Test {
protected:
  // The order of the arguments is name first, unlike createPlaceholder. The module owns the
  // placeholder, so tests never free it.
  Placeholder *input(llvm::StringRef name, llvm::ArrayRef<dim_t> dims) {
    return M.createPlaceholder(ElemKind::FloatTy, dims, name, false);
  }

  // Builds an NHWC convolution with dilation 1 and the same pad on all four sides. The output size
  // is derived from in[1] and used for both height and width, so callers pass square inputs. The
  // division rounds down: input 10, kernel 3, stride 2 and pad 0 give 7 / 2 + 1 = 4. A filter
  // spans in[3] / group channels, so the input channels must divide by the group.
  ConvolutionNode *conv(llvm::ArrayRef<dim_t> in, dim_t filters,
                        unsigned kernel, unsigned stride, unsigned pad,
                        unsigned group = 1) {
    const dim_t out = (in[1] + 2 * pad - kernel) / stride + 1;
    return F->createConv(
        "conv", input("x", in),
        input("w", {filters, kernel, kernel, in[3] / group}),
        input("b", {filters}),
        M.uniqueType(ElemKind::FloatTy, {in[0], out, out, filters}),
        {kernel, kernel}, {stride, stride}, {pad, pad, pad, pad}, group,
        {1, 1}, NHWC);
  }

  // Has to be declared before F: members are initialized in declaration order, and F is created
  // inside this module.
  Module M;
  Function *F = M.createFunction("f");
};

TEST_F(NodeSplittingTest, ConvolutionRowsReadTheirWindowWithTheirPads) {
  auto *c = conv({1, 10, 10, 3}, 8, 3, 1, 1);
  F->createSave("out", c);
  // The output height is (10 + 2 - 3) / 1 + 1 = 10, so the clones compute rows [0, 5) and [5, 10),
  // the same numbers as the TopHalf and BottomHalf windows above.
  auto clones = splitNode(c, SplitNodeByNumChunks({1}, {2}));
  ASSERT_TRUE(bool(clones));
  EXPECT_EQ(clones->size(), 2u);
  // The pads read top, left, bottom, right, so the first clone loses its bottom pad and the second
  // its top pad, while the sides stay. Weights and bias are read straight from w and b. Results
  // are put together as a chain: Touch gives a tensor of the full shape, the first InsertTensor
  // writes rows from 0, and the second takes that one's output and writes rows from 5. The save
  // reads the end of the chain.
  EXPECT_EQ(describeFunction(*F),
            "Save out_save(conv_Split1_MergeOutput0, out) :\n"
            "Touch conv_TouchOutput0() : float<1 x 10 x 10 x 8>\n"
            "Slice conv_Split0_SliceInput0(x) start=[0,0,0,0] : "
            "float<1 x 6 x 10 x 3>\n"
            "Convolution conv_Split0(conv_Split0_SliceInput0, w, b) "
            "kernels=[3,3] strides=[1,1] pads=[1,1,0,1] group=1 : "
            "float<1 x 5 x 10 x 8>\n"
            "InsertTensor conv_Split0_MergeOutput0(conv_TouchOutput0, "
            "conv_Split0) start=[0,0,0,0] count=1 axis=0 : "
            "float<1 x 10 x 10 x 8>\n"
            "Slice conv_Split1_SliceInput0(x) start=[0,4,0,0] : "
            "float<1 x 6 x 10 x 3>\n"
            "Convolution conv_Split1(conv_Split1_SliceInput0, w, b) "
            "kernels=[3,3] strides=[1,1] pads=[0,1,1,1] group=1 : "
            "float<1 x 5 x 10 x 8>\n"
            "InsertTensor conv_Split1_MergeOutput0(conv_Split0_MergeOutput0, "
            "conv_Split1) start=[0,5,0,0] count=1 axis=0 : "
            "float<1 x 10 x 10 x 8>\n");
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, StridedConvolutionMayLeaveInputUnread) {
  // Rows [0, 9) of 10 are read; the clones read [0, 5) and [4, 9).
  auto *c = conv({1, 10, 10, 3}, 16, 3, 2, 0);
  F->createSave("out", c);
  auto clones = splitNode(c, SplitNodeByNumChunks({1}, {2}));
  // The streamed message is evaluated only when the assertion fails, so takeError does not touch
  // the Expected on the path that goes on to use the clones.
  ASSERT_TRUE(bool(clones)) << messageOf(clones.takeError());
  ASSERT_EQ(clones->size(), 2u);
  // The output has four rows, two per clone. The second clone starts at 2 * 2 = 4 and ends at 3 *
  // 2 + 3 = 9, so row 4 is read by both and row 9 by neither. A plain convolution accepts that;
  // the channelwise one below reports an error for the same window.
  const Interval rows[] = {{0, 5}, {4, 9}};
  for (size_t i = 0; i < 2; ++i) {
    auto *clone = llvm::cast<ConvolutionNode>((*clones)[i]);
    EXPECT_EQ(SliceRange(llvm::cast<SliceNode>(clone->getInput().getNode()))[1],
              rows[i]);
  }
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, GroupedConvolutionChannelsKeepWholeGroups) {
  // 8 input and 16 output channels in 4 groups, cut into 8 + 4 + 4 outputs.
  auto *c = conv({1, 4, 4, 8}, 16, 1, 1, 0, 4);
  F->createSave("out", c);
  auto clones = splitNode(c, SplitNodeByChunkSizes({3}, {{8, 4, 4}}));
  ASSERT_TRUE(bool(clones));
  ASSERT_EQ(clones->size(), 3u);
  // A group yields 16 / 4 = 4 output channels from 2 inputs. The chunk of 8 is two groups and
  // reads four input channels; the chunks of 4 are one group and read two. The clone's group count
  // has to shrink with its channels, or its filters would no longer match its input.
  const unsigned groups[] = {2, 1, 1};
  const Interval channels[] = {{0, 4}, {4, 6}, {6, 8}};
  for (size_t i = 0; i < 3; ++i) {
    auto *clone = llvm::cast<ConvolutionNode>((*clones)[i]);
    EXPECT_EQ(clone->getGroup(), groups[i]);
    auto *slice = llvm::cast<SliceNode>(clone->getInput().getNode());
    EXPECT_EQ(SliceRange(slice)[3], channels[i]);
  }
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, FullyConnectedSlicesRowsColumnsAndBias) {
  auto *fc = F->createFullyConnected("fc", input("x", {8, 16}),
                                     input("w", {16, 32}), input("b", {32}));
  F->createSave("out", fc);
  // Eight rows in four chunks are two each and 32 columns in four chunks are eight each, giving 4
  // * 4 = 16 clones. The last dimension runs fastest, so clone 5 = 1 * 4 + 1 has the second chunk
  // of both.
  auto clones = splitNode(fc, SplitNodeByNumChunks({0, 1}, {4, 4}));
  ASSERT_TRUE(bool(clones));
  ASSERT_EQ(clones->size(), 16u);
  // Slice 5 is rows [2, 4) and columns [8, 16).
  auto *clone = llvm::cast<FullyConnectedNode>((*clones)[5]);
  // The type of a clone knows its extent but not its place, so the range built from it starts at
  // 0. The place shows in the input slices: rows select from the input, columns from the weights
  // and the bias, and the inner dimension of 16 stays whole.
  EXPECT_EQ(SliceRange(clone->getType(0)), SliceRange({{0, 2}, {0, 8}}));
  auto range = [](NodeValue v) {
    return SliceRange(llvm::cast<SliceNode>(v.getNode()));
  };
  EXPECT_EQ(range(clone->getInput()), SliceRange({{2, 4}, {0, 16}}));
  EXPECT_EQ(range(clone->getWeights()), SliceRange({{0, 16}, {8, 16}}));
  EXPECT_EQ(range(clone->getBias()), SliceRange({{8, 16}}));
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, InputsNeededWholeAreReadDirectly) {
  auto *fc = F->createFullyConnected("fc", input("x", {8, 16}),
                                     input("w", {16, 32}), input("b", {32}));
  F->createSave("out", fc);
  auto clones = splitNode(fc, SplitNodeByNumChunks({0}, {2}));
  ASSERT_TRUE(bool(clones));
  // Rows are the only cut here, so each clone needs all of the weights and the bias. The producer
  // of these inputs is then the placeholder itself, with no slice in between, which the names
  // confirm.
  for (Node *clone : *clones) {
    auto *split = llvm::cast<FullyConnectedNode>(clone);
    EXPECT_EQ(split->getWeights().getNode()->getName(), "w");
    EXPECT_EQ(split->getBias().getNode()->getName(), "b");
  }
}

// One node kind with a slice of its result and the input slices that follow from it. The list of
// inputs needs an entry for each input of the node, because the test indexes it by input number;
// an input read whole is listed with its full range.
struct MapCase {
  const char *name;
  std::function<Node *(Function &F, Module &M)> build;
  SliceRange result;
  /// The range every input is read with, by input index.
  std::vector<SliceRange> inputs;
};

class SplitMaps : public NodeSplittingTest,
                  public ::testing::WithParamInterface<MapCase> {};

TEST_P(SplitMaps, ResultSliceNeedsTheseInputSlices) {
  const MapCase &c = GetParam();
  Node *N = c.build(*F, M);
  F->createSave("out", N->getNthResult(0));
  // The slice under test and the rest of the result, along dimension 0.
  SliceRange rest(N->getType(0));
  rest[0] = {c.result[0].second, rest[0].second};
  SliceRange first(N->getType(0));
  first[0] = {0, c.result[0].first};
  std::vector<SliceRange> slices;
  // A result slice starting at row 0 would leave nothing in front of it, and an empty slice must
  // not be passed on. For BatchedAdd the slice {1, 2}, {0, 3}, {2, 5} is preceded by {0, 1}, {0,
  // 3}, {2, 5}.
  if (first[0].first < first[0].second) {
    // Keep the slices a partition of the result.
    SliceRange head = c.result;
    head[0] = first[0];
    slices.push_back(head);
  }
  slices.push_back(c.result);
  auto clones = splitNode(N, SplitNodeBySliceRanges(slices));
  ASSERT_TRUE(bool(clones)) << messageOf(clones.takeError());
  // Clones come back in the order of the slices, and the slice under test was pushed last.
  Node *clone = clones->back();
  for (unsigned i = 0; i < clone->getNumInputs(); ++i) {
    SCOPED_TRACE(i);
    NodeValue in = clone->getNthInput(i);
    // An input that is needed whole has no SliceNode in front of it, so its range is taken from
    // its type. Both forms can then be compared with the same expected list.
    SliceRange got = llvm::isa<SliceNode>(in.getNode())
                         ? SliceRange(llvm::cast<SliceNode>(in.getNode()))
                         : SliceRange(in.getType());
    EXPECT_EQ(got, c.inputs[i]) << got.toString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SplitMaps,
    ::testing::Values(
        MapCase{"BatchedAddSlicesItsSliceWithoutTheBatch",
                [](Function &F, Module &M) -> Node * {
                  // The second operand lacks the batch dimension, so its slice is the result slice
                  // without the first interval. Slicing the batch leaves that operand's ranges
                  // unchanged.
                  auto *b = M.createPlaceholder(ElemKind::FloatTy, {4, 3, 5},
                                                "b", false);
                  auto *s = M.createPlaceholder(ElemKind::FloatTy, {3, 5}, "s",
                                                false);
                  return F.createBatchedAdd("ba", b, s);
                },
                SliceRange({{1, 2}, {0, 3}, {2, 5}}),
                {SliceRange({{1, 2}, {0, 3}, {2, 5}}),
                 SliceRange({{0, 3}, {2, 5}})}},
        MapCase{"TransposeReadsThePermutedSlice",
                [](Function &F, Module &M) -> Node * {
                  auto *x = M.createPlaceholder(ElemKind::FloatTy,
                                                {2, 3, 4, 5}, "x", false);
                  // Result dimension i comes from input dimension shuffle[i], so the input ranges
                  // are the result ranges put back by the inverse permutation. All four intervals
                  // differ, so a plain shuffle in place of the inverse would be noticed.
                  return F.createTranspose("t", x, {0, 3, 1, 2});
                },
                // Result [2, 5, 3, 4]: (a, b, c, d) reads (a, c, d, b).
                SliceRange({{1, 2}, {1, 3}, {0, 2}, {2, 4}}),
                {SliceRange({{1, 2}, {0, 2}, {2, 4}, {1, 3}})}},
        MapCase{"BatchMatMulSlicesBatchesRowsAndColumns",
                [](Function &F, Module &M) -> Node * {
                  auto *l = M.createPlaceholder(ElemKind::FloatTy, {4, 3, 2},
                                                "l", false);
                  auto *r = M.createPlaceholder(ElemKind::FloatTy, {4, 2, 6},
                                                "r", false);
                  // Batches go to both operands, rows to the left one and columns to the right
                  // one. The shared inner dimension of size 2 is summed over, so both sides read
                  // it whole as [0, 2).
                  return F.createBatchMatMul("bmm", l, r);
                },
                SliceRange({{2, 4}, {1, 3}, {0, 3}}),
                {SliceRange({{2, 4}, {1, 3}, {0, 2}}),
                 SliceRange({{2, 4}, {0, 2}, {0, 3}})}},
        MapCase{"ChannelwiseQuantizedConvolutionSlicesItsChannelInputs",
                [](Function &F, Module &M) -> Node * {
                  auto ph = [&](const char *n, ElemKind k,
                                llvm::ArrayRef<dim_t> d) {
                    return M.createPlaceholder(k, d, n, false);
                  };
                  auto *x = M.createPlaceholder(ElemKind::Int8QTy,
                                                {2, 4, 4, 2}, 0.1f, 0, "x",
                                                false);
                  auto *w = M.createPlaceholder(ElemKind::Int8QTy,
                                                {6, 1, 1, 2}, 0.1f, 0, "w",
                                                false);
                  auto *b = M.createPlaceholder(ElemKind::Int32QTy, {6}, 0.01f,
                                                0, "b", false);
                  // Seven inputs follow the channels in different ways. Channels [2, 5) choose
                  // filters 2 to 4 along the first dimension of w, and the same interval of the
                  // bias and of the four scale and offset vectors. With one group, x keeps both of
                  // its channels and is cut just by batch; the 1 x 1 kernel keeps height and width
                  // whole.
                  return F.createChannelwiseQuantizedConv(
                      "cqc", x, w, b, ph("fs", ElemKind::FloatTy, {6}),
                      ph("fo", ElemKind::Int32ITy, {6}),
                      ph("bs", ElemKind::FloatTy, {6}),
                      ph("bo", ElemKind::Int32ITy, {6}),
                      M.uniqueType(ElemKind::Int8QTy, {2, 4, 4, 6}, 0.2f, 0),
                      {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, false, false,
                      quantization::Asymmetric, ElemKind::Int8QTy,
                      ElemKind::Int32QTy);
                },
                SliceRange({{1, 2}, {0, 4}, {0, 4}, {2, 5}}),
                {SliceRange({{1, 2}, {0, 4}, {0, 4}, {0, 2}}),
                 SliceRange({{2, 5}, {0, 1}, {0, 1}, {0, 2}}),
                 SliceRange({{2, 5}}), SliceRange({{2, 5}}),
                 SliceRange({{2, 5}}), SliceRange({{2, 5}}),
                 SliceRange({{2, 5}})}}),
    [](const ::testing::TestParamInfo<MapCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(NodeSplittingTest, StridedPoolClonesKeepTheirLastWindow) {
  // Height 10, kernel 3, stride 2, pads 1: five rows, the last window
  // ending at the last input row.
  auto *pool = F->createMaxPool("pool", input("x", {2, 10, 10, 4}), {3, 3},
                                {2, 2}, {1, 1, 1, 1}, ElemKind::Int64ITy, NHWC);
  F->createSave("out", pool->getResult());
  auto clones = splitNode(pool, SplitNodeByNumChunks({0, 3}, {2, 2}));
  ASSERT_TRUE(bool(clones));
  ASSERT_EQ(clones->size(), 4u);
  for (Node *N : *clones) {
    auto *clone = llvm::cast<MaxPoolNode>(N);
    // Height and width are not split, yet their trailing pads drop from 1 to 0: the last window
    // starts at 4 * 2 - 1 = 7 and covers rows 7 to 9, so no pad is read behind the input. The
    // result keeps its size, since (10 + 1 - 3) / 2 + 1 = 5.
    EXPECT_EQ(clone->getPads(), llvm::ArrayRef<unsigned>({1, 1, 0, 0}));
    EXPECT_EQ(clone->getResult().dims()[1], 5u);
    // The positions of the maxima have the shape of the result slice.
    EXPECT_EQ(clone->getType(1)->dims(), clone->getType(0)->dims());
  }
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, PoolWhoseArgmaxIsReadStays) {
  auto *pool = F->createMaxPool("pool", input("x", {2, 4, 4, 1}), {2, 2},
                                {2, 2}, {0, 0, 0, 0}, ElemKind::Int64ITy, NHWC);
  F->createSave("out", pool->getResult());
  F->createSave("argmax", pool->getNthResult(1));
  // Reading the second result makes the split decline: it succeeds with an empty list, and the
  // pool stays in its function. This differs from the test above, where nothing reads the argmax
  // and the pool is split.
  auto clones = splitNode(pool, SplitNodeByNumChunks({0}, {2}));
  ASSERT_TRUE(bool(clones));
  EXPECT_TRUE(clones->empty());
  EXPECT_EQ(pool->getParent(), F);
}

// A request that must not change the graph, in one of two forms: an error whose whole text is
// compared, or a success with no clones. The error pointer must not be null, since the test looks
// at its first character to choose the form.
struct RefusalCase {
  const char *name;
  std::function<Node *(Function &F, Module &M)> build;
  std::function<Expected<std::vector<Node *>>(Node *)> split;
  /// Empty when the split declines.
  const char *error;
};

class SplitRefusals : public NodeSplittingTest,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SplitRefusals, GraphStaysAsItWas) {
  const RefusalCase &c = GetParam();
  Node *N = c.build(*F, M);
  F->createSave("out", N->getNthResult(0));
  const std::string before = describeFunction(*F);
  // Types belong to the module and do not show in the function's description, so they are counted
  // separately. A split that made clones for a trial and then gave up has to take back the types
  // it added as well.
  const size_t types = M.getTypes().size();
  auto clones = c.split(N);
  if (*c.error) {
    // takeError is called only in the branch that expects a failure; the text is compared in full,
    // not searched for a part.
    EXPECT_EQ(messageOf(clones.takeError()), c.error);
  } else {
    ASSERT_TRUE(bool(clones));
    EXPECT_TRUE(clones->empty());
  }
  EXPECT_EQ(describeFunction(*F), before);
  EXPECT_EQ(M.getTypes().size(), types);
}

// The fixed names matter: the node is called "relu" and its input "x", and the naming test below
// derives the names of clones from the first one.
Node *relu(Function &F, Module &M, llvm::ArrayRef<dim_t> dims) {
  return F.createRELU("relu",
                      M.createPlaceholder(ElemKind::FloatTy, dims, "x", false));
}

INSTANTIATE_TEST_SUITE_P(
    Procedure, SplitRefusals,
    ::testing::Values(
        RefusalCase{"NeitherOptionNorConstraint",
                    [](Function &F, Module &M) { return relu(F, M, {4}); },
                    [](Node *N) { return splitNode(N, nullptr, nullptr); },
                    "At least the split option or the split constraint must "
                    "be given!"},
        RefusalCase{"DescendingDimensions",
                    [](Function &F, Module &M) { return relu(F, M, {2, 2, 2}); },
                    [](Node *N) {
                      // Both dimensions exist and could be cut in two, so the order of the list is
                      // the single reason for the refusal.
                      return splitNode(N, SplitNodeByNumChunks({2, 0}, {2, 2}));
                    },
                    "Invalid split dimensions for splitting node! Dimensions "
                    "should be given in ascending order e.g. {0,2,3}!"},
        RefusalCase{"RepeatedDimension",
                    [](Function &F, Module &M) { return relu(F, M, {2, 2}); },
                    [](Node *N) {
                      // The order has to be strictly ascending; equal neighbours fail the same
                      // check as descending ones.
                      return splitNode(N, SplitNodeByNumChunks({1, 1}, {2, 2}));
                    },
                    "Invalid split dimensions for splitting node! Dimensions "
                    "should be given in ascending order e.g. {0,2,3}!"},
        RefusalCase{"DimensionBeyondTheRank",
                    [](Function &F, Module &M) {
                      return relu(F, M, {2, 2, 2, 2});
                    },
                    [](Node *N) {
                      // A result of rank 4 has dimensions 0 to 3, so 4 is the first index out of
                      // range. The valid 0 in front of it does not save the request.
                      return splitNode(N, SplitNodeByNumChunks({0, 4}, {2, 2}));
                    },
                    "Invalid split dimension for splitting node! Dimension "
                    "exceeds the split output tensor shape!"},
        RefusalCase{"SliceOfAnotherRank",
                    [](Function &F, Module &M) { return relu(F, M, {2, 2}); },
                    [](Node *N) {
                      return splitNode(N, SplitNodeBySliceRanges(
                                              {SliceRange({{0, 2}})}));
                    },
                    "Non orthogonal slice range rank not equal to output "
                    "rank!"},
        RefusalCase{"SliceBeyondTheResult",
                    [](Function &F, Module &M) { return relu(F, M, {2, 2}); },
                    [](Node *N) {
                      // The first interval fits; the second ends at 3 in a dimension of size 2.
                      // Its length of 2 would fit, so it is the end that must be checked.
                      return splitNode(N, SplitNodeBySliceRanges(
                                              {SliceRange({{0, 2}, {1, 3}})}));
                    },
                    "Non orthogonal slice range exceed the output operand "
                    "range!"},
        RefusalCase{"OneSlice",
                    [](Function &F, Module &M) { return relu(F, M, {4}); },
                    [](Node *N) {
                      // One chunk would be the node itself again, so the split declines and
                      // returns no clones.
                      return splitNode(N, SplitNodeByNumChunks({0}, {1}));
                    },
                    ""},
        RefusalCase{"ConstraintRefuses",
                    [](Function &F, Module &M) { return relu(F, M, {4}); },
                    [](Node *N) {
                      // This overload takes pointers, so the option and the constraint are named
                      // locals that outlive the call.
                      SplitNodeByNumChunks option({0}, {2});
                      SplitNodeConstraint never = [](const Node *,
                                                     const std::vector<Node *> &) {
                        return false;
                      };
                      return splitNode(N, &option, &never);
                    },
                    ""},
        RefusalCase{"ConstraintSearchFindsNothing",
                    [](Function &F, Module &M) { return relu(F, M, {3, 2}); },
                    [](Node *N) {
                      // Without an option the procedure looks for a split by itself. The
                      // constraint turns down every trial, down to single elements of the 3 x 2
                      // result, and the search ends without clones and without an error.
                      SplitNodeConstraint never = [](const Node *,
                                                     const std::vector<Node *> &) {
                        return false;
                      };
                      return splitNode(N, never);
                    },
                    ""},
        RefusalCase{"KindWithoutSplitSupport",
                    [](Function &F, Module &M) -> Node * {
                      auto *x = M.createPlaceholder(ElemKind::FloatTy, {4},
                                                    "x", false);
                      return F.createGELU("gelu", x);
                    },
                    [](Node *N) {
                      return splitNode(N, SplitNodeByNumChunks({0}, {2}));
                    },
                    ""},
        RefusalCase{"ResultWithoutDimensions",
                    [](Function &F, Module &M) -> Node * {
                      auto *x = M.createPlaceholder(ElemKind::FloatTy, {}, "x",
                                                    false);
                      return F.createRELU("relu", x);
                    },
                    [](Node *N) {
                      // A scalar has no dimension 0, yet this declines while an index beyond the
                      // rank of a larger result is an error. The test for a result without
                      // dimensions therefore has to come before the check of the indices.
                      return splitNode(N, SplitNodeByNumChunks({0}, {2}));
                    },
                    ""},
        RefusalCase{"EmptyResult",
                    [](Function &F, Module &M) { return relu(F, M, {0, 4}); },
                    [](Node *N) {
                      // Dimension 1 has four elements and could be cut, but the result holds 0 * 4
                      // = 0 elements, so there is nothing to compute in pieces.
                      return splitNode(N, SplitNodeByNumChunks({1}, {2}));
                    },
                    ""},
        RefusalCase{"NodeThatDoesNotVerify",
                    [](Function &F, Module &M) -> Node * {
                      auto *x = M.createPlaceholder(ElemKind::FloatTy, {4},
                                                    "x", false);
                      // The node is built by hand and added directly, with a result of 5 elements
                      // for an input of 4. The node is verified before it is split, so the
                      // mismatch is reported rather than copied into clones.
                      return F.addNode(new ReluNode(
                          "relu", M.uniqueType(ElemKind::FloatTy, {5}), x));
                    },
                    [](Node *N) {
                      return splitNode(N, SplitNodeByNumChunks({0}, {2}));
                    },
                    "Invalid node given to node splitting procedure!"},
        // A strided window leaves the last input row unread: a channelwise
        // convolution needs its maps to cover the input exactly.
        RefusalCase{"StridedChannelwiseConvolution",
                    [](Function &F, Module &M) -> Node * {
                      auto q = [&](const char *n, ElemKind k,
                                   llvm::ArrayRef<dim_t> d) {
                        return M.createPlaceholder(k, d, 0.1f, 0, n, false);
                      };
                      auto f = [&](const char *n, ElemKind k,
                                   llvm::ArrayRef<dim_t> d) {
                        return M.createPlaceholder(k, d, n, false);
                      };
                      return F.createChannelwiseQuantizedConv(
                          "cqc", q("x", ElemKind::Int8QTy, {1, 10, 10, 3}),
                          q("w", ElemKind::Int8QTy, {16, 3, 3, 3}),
                          q("b", ElemKind::Int32QTy, {16}),
                          f("fs", ElemKind::FloatTy, {16}),
                          f("fo", ElemKind::Int32ITy, {16}),
                          f("bs", ElemKind::FloatTy, {16}),
                          f("bo", ElemKind::Int32ITy, {16}),
                          M.uniqueType(ElemKind::Int8QTy, {1, 4, 4, 16}, 0.2f,
                                       0),
                          {3, 3}, {2, 2}, {0, 0, 0, 0}, 1, {1, 1}, false,
                          false, quantization::Asymmetric, ElemKind::Int8QTy,
                          ElemKind::Int32QTy);
                    },
                    [](Node *N) {
                      // The output height is (10 - 3) / 2 + 1 = 4, and the two halves read rows
                      // [0, 5) and [4, 9). Row 9 is left over, which is an error here and not a
                      // quiet decline.
                      return splitNode(N, SplitNodeByNumChunks({1}, {2}));
                    },
                    "Invalid input range map for splitting node!"},
        // The window of the first row lies wholly in the padding.
        RefusalCase{"SliceInThePadding",
                    [](Function &F, Module &M) -> Node * {
                      auto *x = M.createPlaceholder(ElemKind::FloatTy,
                                                    {1, 4, 4, 1}, "x", false);
                      auto *w = M.createPlaceholder(ElemKind::FloatTy,
                                                    {1, 1, 1, 1}, "w", false);
                      auto *b = M.createPlaceholder(ElemKind::FloatTy, {1}, "b",
                                                    false);
                      // A pad of 2 above 4 input rows gives 4 + 2 = 6 output rows. With a 1 x 1
                      // kernel, rows 0 and 1 see padding and nothing else.
                      return F.createConv(
                          "conv", x, w, b,
                          M.uniqueType(ElemKind::FloatTy, {1, 6, 4, 1}),
                          {1, 1}, {1, 1}, {2, 0, 0, 0}, 1, {1, 1}, NHWC);
                    },
                    [](Node *N) {
                      // Six chunks make each row a slice of its own, so the first one has no input
                      // row to read. The whole split declines, even though rows 2 to 5 could be
                      // computed.
                      return splitNode(N, SplitNodeByNumChunks({1}, {6}));
                    },
                    ""}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(NodeSplittingTest, NodeOutsideAFunctionIsRefusedOnlyWhenSplit) {
  auto *x = input("x", {4});
  // Created with new and not added to a function, so no graph owns it and the test has to destroy
  // it itself at the end.
  auto *detached = new ReluNode("relu", x->getType(0), x);
  // A split into one chunk declines before the parent is looked at, so it succeeds even here. The
  // missing function matters only once there is something to insert, as the call with two chunks
  // shows.
  auto declined = splitNode(detached, SplitNodeByNumChunks({0}, {1}));
  ASSERT_TRUE(bool(declined));
  EXPECT_TRUE(declined->empty());
  EXPECT_EQ(messageOf(splitNode(detached, SplitNodeByNumChunks({0}, {2}))),
            "Cannot split a node without a parent Function!");
  Node::destroyNode(detached);
}

// A search by constraint alone: the shape to cut, the limit that the constraint applies, the
// trials it should see in order, and the slices of the split that is finally accepted, in the
// order of the clones.
struct SearchCase {
  const char *name;
  std::vector<dim_t> dims;
  /// The constraint accepts clones of at most this many elements.
  size_t maxElements;
  /// How many clones each trial that the constraint judged had.
  std::vector<size_t> trials;
  std::vector<SliceRange> slices;
};

class ConstraintSearch : public NodeSplittingTest,
                         public ::testing::WithParamInterface<SearchCase> {};

TEST_P(ConstraintSearch, CutsAsLittleAsTheConstraintAllows) {
  const SearchCase &c = GetParam();
  Node *N = relu(*F, M, c.dims);
  F->createSave("out", N);
  std::vector<size_t> trials;
  SplitNodeConstraint small = [&](const Node *,
                                  const std::vector<Node *> &splits) {
    // Recorded before the sizes are judged, so refused trials count as well. The constraint gets
    // the clones of a trial as real nodes and can inspect their types.
    trials.push_back(splits.size());
    for (const Node *split : splits) {
      if (split->getType(0)->size() > c.maxElements) {
        return false;
      }
    }
    return true;
  };
  auto result = splitNode(N, small);
  ASSERT_TRUE(bool(result));
  const std::vector<Node *> &clones = *result;
  EXPECT_EQ(trials, c.trials);
  ASSERT_EQ(clones.size(), c.slices.size());
  for (size_t i = 0; i < clones.size(); ++i) {
    // Where the merge writes the clone's result.
    auto *merge = llvm::cast<InsertTensorNode>(
        clones[i]->getNthResult(0).getUsers().begin()->getUser());
    // The clone's type gives the extent and the merge's start gives the offset. In the loop the
    // old end, still equal to the size, is read before the pair is replaced: a size of 2 written
    // at 4 becomes [4, 6).
    SliceRange placed(clones[i]->getType(0));
    for (size_t d = 0; d < placed.getNumDims(); ++d) {
      placed[d] = {merge->getStart()[d],
                   merge->getStart()[d] + placed[d].second};
    }
    EXPECT_EQ(placed, c.slices[i]) << i;
  }
  EXPECT_TRUE(F->verify());
}

// Lists single elements with the column running fastest, which is the order in which splitNode
// returns its clones.
std::vector<SliceRange> rowByRow(dim_t rows, dim_t cols) {
  std::vector<SliceRange> out;
  for (dim_t r = 0; r < rows; ++r) {
    for (dim_t c = 0; c < cols; ++c) {
      out.push_back(SliceRange({{r, r + 1}, {c, c + 1}}));
    }
  }
  return out;
}

// The search begins with one uncut clone and adds a chunk at a time along the first dimension. Six
// elements with a limit of 2 go through chunks of 6, 3 and 2; five with a limit of 3 stop at 3 +
// 2. For 4 x 6 with a limit of 1 the rows reach four chunks and are kept, then the columns go from
// one to six: 4 * 1, 4 * 2, up to 4 * 6 = 24. The number 4 therefore appears twice.
INSTANTIATE_TEST_SUITE_P(
    Procedure, ConstraintSearch,
    ::testing::Values(
        SearchCase{"ThreeChunksOfTwo", {6}, 2, {1, 2, 3},
                   {SliceRange({{0, 2}}), SliceRange({{2, 4}}),
                    SliceRange({{4, 6}})}},
        SearchCase{"LargerChunkFirst", {5}, 3, {1, 2},
                   {SliceRange({{0, 3}}), SliceRange({{3, 5}})}},
        // Rows alone are refused; the columns of every row are cut next.
        SearchCase{"OneElementEach", {4, 6}, 1,
                   {1, 2, 3, 4, 4, 8, 12, 16, 20, 24}, rowByRow(4, 6)}),
    [](const ::testing::TestParamInfo<SearchCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(NodeSplittingTest, ResultWithoutUsersGetsNoMerge) {
  NodeValue x = input("x", {4});
  auto *r = F->createRELU("relu", x);
  auto clones = splitNode(r, SplitNodeByNumChunks({0}, {2}));
  ASSERT_TRUE(bool(clones));
  EXPECT_EQ(clones->size(), 2u);
  // With nobody reading the result there is no Touch and no InsertTensor to build, and the
  // original Relu is gone. The order also shows that a slice is added just before the clone that
  // reads it.
  EXPECT_EQ(kindsOf(*F),
            (std::vector<std::string>{"Slice", "Relu", "Slice", "Relu"}));
  for (Node *clone : *clones) {
    EXPECT_FALSE(clone->hasUsers());
  }
}

TEST_F(NodeSplittingTest, ClonesTakeFreeNamesWhenTheirsAreTaken) {
  Node *r = relu(*F, M, {4});
  F->createSave("out", r);
  // Takes the name the first clone would get; the dot and the underscore count as the same name
  // here, as the expected suffix shows.
  F->createTanh("relu.Split0", input("y", {4}));
  auto clones = splitNode(r, SplitNodeByNumChunks({0}, {2}));
  ASSERT_TRUE(bool(clones));
  // The slice is named before its clone is added, the merge after.
  Node *first = (*clones)[0];
  EXPECT_EQ(first->getName(), "relu_Split0__1");
  // The slice carries the name the clone asked for, without the suffix, because the suffix is
  // found only when the clone joins the function. Later names, such as that of the merge, build on
  // the final one.
  EXPECT_EQ(F->getNodeByName("relu_Split0_SliceInput0")->getNthResult(0)
                .getUsers()
                .begin()
                ->getUser(),
            first);
  EXPECT_TRUE(F->getNodeByName("relu_Split0__1_MergeOutput0"));
}

//===----------------------------------------------------------------------===//
// Drivers
//===----------------------------------------------------------------------===//

TEST_F(NodeSplittingTest, SplitNodesRecordsEveryNodeItWasAskedAbout) {
  NodeValue x = input("x", {4, 2});
  auto *gelu = F->createGELU("gelu", x);
  auto *tanh = F->createTanh("tanh", gelu);
  F->createSave("out", tanh);
  auto map = splitNodes(F, SplitNodeByNumChunks({0}, {2}));
  ASSERT_TRUE(bool(map));
  // Save, Tanh and Gelu were asked; only Tanh has split support.
  EXPECT_EQ(map->size(), 3u);
  EXPECT_EQ((*map)[gelu].size(), 0u);
  // The Tanh has been replaced by its clones, so the old pointer serves as a key and must not be
  // followed.
  EXPECT_EQ((*map)[tanh].size(), 2u);
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, SplitNodesWithMapsSkipsNodesWithNeither) {
  NodeValue x = input("x", {4});
  auto *a = F->createRELU("a", x);
  auto *b = F->createTanh("b", a);
  F->createSave("out", b);
  SplitNodeByNumChunks option({0}, {2});
  // The option is passed by address and has to live through the call. The Tanh is in neither map,
  // so it gets no entry at all, unlike the Gelu above, which was asked and got an empty one.
  auto map = splitNodes(F, {{a, &option}}, {});
  ASSERT_TRUE(bool(map));
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ((*map)[a].size(), 2u);
  EXPECT_EQ(b->getParent(), F);
}

TEST_F(NodeSplittingTest, RecursionOfDepthZeroSplitsNothing) {
  Node *r = relu(*F, M, {4});
  F->createSave("out", r);
  F->createTanh("dead", r);
  // With depth 0 nothing is split, so the lack of both option and constraint is no error; with
  // depth 1 the same null pointers fail, as the last test checks.
  auto map = splitNodeRecursively(r, nullptr, nullptr, 0, false);
  ASSERT_TRUE(bool(map));
  EXPECT_TRUE(map->empty());
  // The dead-code removal still runs.
  EXPECT_EQ(kindsOf(*F), (std::vector<std::string>{"Relu", "Save"}));
}

/// A chain x -> producer -> consumer -> out, the consumer cut in four rows.
class RecursiveSplit : public NodeSplittingTest {
protected:
  void SetUp() override {
    producer = F->createRELU("a", input("x", {8, 3}));
    consumer = F->createTanh("b", producer);
    F->createSave("out", consumer);
  }
  // Eight rows in four chunks make clones of two rows each. The depth counts the consumer as the
  // first level, so 2 reaches the producer as well.
  Expected<NodeToSplitNodesMap> split(unsigned depth, bool singleUse) {
    return splitNodeRecursively(consumer, SplitNodeByNumChunks({0}, {4}),
                                depth, singleUse);
  }
  Node *producer;
  Node *consumer;
};

TEST_F(RecursiveSplit, ChainIsCutIntoStrands) {
  auto map = split(2, false);
  ASSERT_TRUE(bool(map));
  ASSERT_EQ(map->size(), 2u);
  const std::vector<Node *> &tanhs = (*map)[consumer];
  const std::vector<Node *> &relus = (*map)[producer];
  ASSERT_EQ(tanhs.size(), 4u);
  ASSERT_EQ(relus.size(), 4u);
  // Clone k of the consumer reads rows [2k, 2k + 2), the very rows that clone k of the producer
  // computes. It can therefore read that clone directly, and the merge and the slices that would
  // lie between them are not left in the graph.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(tanhs[k]->getNthInput(0).getNode(), relus[k]);
  }
  // Between the strands and x only slices of x remain; the merge of the
  // last results stays for the save.
  EXPECT_EQ(kindsOf(*F),
            (std::vector<std::string>{
                "Save", "Touch", "Tanh", "InsertTensor", "Tanh",
                "InsertTensor", "Tanh", "InsertTensor", "Tanh",
                "InsertTensor", "Slice", "Relu", "Slice", "Relu", "Slice",
                "Relu", "Slice", "Relu"}));
  EXPECT_TRUE(F->verify());
}

TEST_F(RecursiveSplit, DepthOneIsOneSplit) {
  auto map = split(1, false);
  ASSERT_TRUE(bool(map));
  EXPECT_EQ(map->size(), 1u);
  // The depth is used up by the consumer, so the producer stays whole and the four clones read
  // slices of its result.
  EXPECT_EQ(producer->getParent(), F);
}

TEST_F(RecursiveSplit, SingleUseKeepsSharedValuesWhole) {
  // Gives the producer a second reader. With the single-use flag the recursion then stops in front
  // of it although the depth would allow one more level; the consumer has one reader and is still
  // split.
  F->createSave("also", producer);
  auto map = split(2, true);
  ASSERT_TRUE(bool(map));
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(producer->getParent(), F);

  // A node whose own result is read twice is not split at all.
  Node *shared = F->createTanh("shared", producer);
  F->createSave("one", shared);
  F->createSave("two", shared);
  // The single-use rule covers the starting node too. Two saves read it, so the map is empty,
  // without even an entry for the node, and the call still succeeds.
  auto none = splitNodeRecursively(shared, SplitNodeByNumChunks({0}, {2}), 2,
                                   true);
  ASSERT_TRUE(bool(none));
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(shared->getParent(), F);
}

TEST_F(NodeSplittingTest, RecursionLeavesProducersOfOtherResults) {
  auto *unit = F->createLSTMUnit("lstm", input("g", {4, 8}), input("c", {4, 2}));
  auto *r = F->createRELU("relu", unit->getNthResult(1));
  F->createSave("out", r);
  // Keeps the unit's first result in use, so both of its results have readers when the recursion
  // starts.
  F->createSave("h", unit->getNthResult(0));
  // The Relu reads result 1 of the unit, not result 0. The recursion ends there although a depth
  // of 3 leaves room for more, so the map holds the Relu alone.
  auto map = splitNodeRecursively(r, SplitNodeByNumChunks({0}, {2}), 3, false);
  ASSERT_TRUE(bool(map));
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(unit->getParent(), F);
  EXPECT_TRUE(F->verify());
}

TEST_F(NodeSplittingTest, RecursionWithoutOptionOrConstraintFails) {
  Node *r = relu(*F, M, {4});
  F->createSave("out", r);
  // Depth 1 does ask for a split, so the missing option and constraint are reported, with the same
  // text that splitNode gives.
  EXPECT_EQ(messageOf(splitNodeRecursively(r, nullptr, nullptr, 1, false)),
            "At least the split option or the split constraint must be "
            "given!");
}

} // namespace
