// The verification rules of padding, convolution and pooling.
//
// Each case breaks one thing of a valid node and compares the whole report
// its rule prints.

#include "VerifyRulesTestSupport.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include "gtest/gtest.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tarq;

namespace {

using namespace tarq::test;

using VerifyConvolutionPooling = VerifyRulesFixture;

// ---------------------------------------------------------------------------
// Convolution, padding and pooling.

struct ConvParams {
  // The defaults describe a valid NHWC convolution, so a case edits only what it is about. The
  // expected numbers in the cases are worked out from these values and change with them.
  ElemKind in = f32, filter = f32, bias = f32, result = f32;
  // Height 5 with a pad of 1 on both sides makes 7, and (7 - 3) / 2 + 1 = 3 for kernel 3 and
  // stride 2; the width is the same, hence the 3x3 result. The filter holds 4 kernels of 3x3 over
  // 3 / group input channels, and that 4 is also the bias length and the result's channel count.
  Dims inDims{1, 5, 5, 3}, filterDims{4, 3, 3, 3}, biasDims{4},
      resultDims{1, 3, 3, 4};
  // K, S and D hold one entry per spatial axis, height before width. P holds the begin pads of
  // both axes and then the end pads: {0, 1, 0, 1} leaves the height unpadded and pads the width by
  // 1 on each side.
  List K{3, 3}, S{2, 2}, P{1, 1, 1, 1}, D{1, 1};
  unsigned group = 1;
  ConvolutionLayout layout = NHWC;
};

// The broken nodes are built while the table is filled, and runCases then takes the whole table.
// An empty list of reports stands for a node that prints nothing.
TEST_F(VerifyConvolutionPooling, ConvolutionRules) {
  using Edit = llvm::function_ref<void(ConvParams &)>;
  // Each call starts from fresh defaults, so no edit leaks into another row. `Edit` is a
  // function_ref and does not own the lambda behind it; this works because `edit` is called before
  // `conv` returns and is not kept.
  auto conv = [&](Edit edit) {
    ConvParams p;
    edit(p);
    return add(new ConvolutionNode(
        "conv", T(p.result, p.resultDims), V(p.in, p.inDims),
        V(p.filter, p.filterDims), V(p.bias, p.biasDims), p.K, p.S, p.P,
        p.group, p.D, p.layout, FusedActivation::NONE, {}));
  };
  // Keeps the default geometry and varies only the last two value operands. Those must have the
  // same type, so a row that aims at the geometry passes one value twice to keep the type rule
  // quiet.
  auto grad = [&](NodeValue original, NodeValue incoming) {
    ConvParams p;
    return add(new ConvolutionGradNode(
        "grad", V(f32, p.inDims), V(f32, p.filterDims), V(f32, p.biasDims),
        original, incoming, p.K, p.S, p.P, p.group, p.D, NHWC,
        FusedActivation::NONE, {}));
  };
  // An i8 gradient in NCHW with an i16 bias: the NCHW form checks the
  // bias kind.
  NodeValue nchwIncoming = V(i8, {1, 4, 3, 3});
  // Lends its filter and bias sizes and its window. The filter dims {4, 3, 3, 3} fit NCHW as well
  // as NHWC, because the channel count and the kernel size are both 3. With the other shapes
  // written channels second, the one rule left to fail is the bias kind.
  ConvParams q;
  Node *nchwGrad = add(new ConvolutionGradNode(
      "grad", V(i8, {1, 3, 5, 5}), V(i8, q.filterDims), V(i16, q.biasDims),
      nchwIncoming, nchwIncoming, q.K, q.S, q.P, 1, q.D, NCHW,
      FusedActivation::NONE, {}));
  // Height 4 where the default geometry gives 3; the other sizes are right, so exactly one report
  // is due.
  NodeValue badIncoming = V(f32, {1, 4, 3, 4});
  NodeValue outGrad = V(f32, {1, 3, 3, 4});
  const Case cases[] = {
      {"valid", conv([](ConvParams &) {}), {}},
      {"dilation 2 shrinks the output",
       conv([](ConvParams &p) {
         // A kernel of 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5, so each axis gives (7 - 5) / 2
         // + 1 = 2.
         p.D = {2, 2};
         p.resultDims = {1, 2, 2, 4};
       }),
       {}},
      {"height",
       conv([](ConvParams &p) { p.resultDims = {1, 4, 3, 4}; }),
       {S("Invalid output dimension H", "4", "3")}},
      {"batch, width and channels",
       conv([](ConvParams &p) {
         // Group 3 leaves 3 / 3 = 1 input channel per filter, so the filter is changed along with
         // it to stay valid. The report for C shows a remainder, not a size: 4 % 3 = 1 where 0 is
         // required.
         p.resultDims = {2, 3, 4, 4};
         p.group = 3;
         p.filterDims = {4, 3, 3, 1};
       }),
       {S("Invalid output dimension N", "2", "1"),
        S("Invalid output dimension W", "4", "3"),
        S("Invalid output dimension C", "1", "0")}},
      {"groups that do not divide the channels",
       conv([](ConvParams &p) {
         // The value reported is 3 % 2 = 1. Integer division makes 3 / 2 = 1, so a filter depth of
         // 1 brings no second report, and the 4 output channels do divide by 2.
         p.group = 2;
         p.filterDims = {4, 3, 3, 1};
       }),
       {S("channels number must be divisible by groups", "1", "0")}},
      {"padded height below the kernel, every later check still made",
       conv([](ConvParams &p) {
         // Height 1 without padding is below the kernel's 3. The expected height is then 0 while
         // the result has 2, so the size rule reports as well; the width keeps its pads and stays
         // right.
         p.inDims = {1, 1, 5, 3};
         p.P = {0, 1, 0, 1};
         p.resultDims = {1, 2, 3, 4};
       }),
       {S("buffer height too small for selected stride", "1", "3",
          "GreaterEqual"),
        S("Invalid output dimension H", "2", "0")}},
      {"width below the kernel",
       conv([](ConvParams &p) {
         // The result already has the expected width of 0, so only the buffer rule reports.
         // Another width would add a size report, as the height does in the case above.
         p.inDims = {1, 5, 1, 3};
         p.P = {1, 0, 1, 0};
         p.resultDims = {1, 3, 0, 4};
       }),
       {S("buffer width too small for selected stride", "1", "3",
          "GreaterEqual")}},
      {"dilation longer than the strides",
       conv([](ConvParams &p) { p.D = {1, 1, 1}; }),
       {S("Dilation should have same length as Stride", "3", "2")}},
      {"dilation too short to read stops",
       conv([](ConvParams &p) { p.D = {1}; }),
       {S("Dilation should have same length as Stride", "1", "2")}},
      {"filter and bias",
       conv([](ConvParams &p) {
         // Filter depth 2 does not match the 3 input channels, and 3 biases do not match the 4
         // filters. The first failure does not hide the second.
         p.filterDims = {4, 3, 3, 2};
         p.biasDims = {3};
       }),
       {S("Invalid filter dimensions", "{4, 3, 3, 2}", "{4, 3, 3, 3}"),
        S("Invalid bias dimensions", "{3}", "{4}")}},
      {"element kinds",
       conv([](ConvParams &p) {
         // The input stays float and is compared with the filter and with the result, which gives
         // two identical reports. The bias is reported separately, against float.
         p.filter = f16;
         p.bias = i32;
         p.result = f16;
       }),
       {S("Mismatching element type", "float", "float16"),
        S("Mismatching element type", "float", "float16"),
        S("Mismatching element type", "i32", "float")}},
      {"i8 input takes an i32 bias",
       conv([](ConvParams &p) {
         // Input, filter and result change kind together, or the element type rule would report
         // too. Only the bias kind differs between this case and the next.
         p.in = p.filter = p.result = i8;
         p.bias = i32;
       }),
       {}},
      {"i8 input refuses an i16 bias",
       conv([](ConvParams &p) {
         // The rule tests one condition over several kinds, so its report shows the condition as 0
         // against 1 and not the kind it found.
         p.in = p.filter = p.result = i8;
         p.bias = i16;
       }),
       {S("Bias type should be float, Int8 or Int32 for Conv", "0", "1")}},
      {"float16 input: bias kind free",
       conv([](ConvParams &p) {
         // The same i16 bias that i8 data refuses: the bias rule does not apply to float16 data.
         p.in = p.filter = p.result = f16;
         p.bias = i16;
       }),
       {}},
      {"NCHW reads channels second",
       conv([](ConvParams &p) {
         // No other dimension of these shapes is 2, so a rule that took the channel count from the
         // wrong axis would report.
         p.layout = NCHW;
         p.inDims = {1, 2, 5, 5};
         p.filterDims = {4, 2, 3, 3};
         p.resultDims = {1, 4, 3, 3};
       }),
       {}},
      {"NCHW filter in NHWC order",
       conv([](ConvParams &p) {
         // The depth stands last, as NHWC would have it. The expected filter dims follow the
         // layout of the node and put it second.
         p.layout = NCHW;
         p.inDims = {1, 2, 5, 5};
         p.filterDims = {4, 3, 3, 2};
         p.resultDims = {1, 4, 3, 3};
       }),
       {S("Invalid filter dimensions", "{4, 3, 3, 2}", "{4, 2, 3, 3}")}},
      {"operands too short to read",
       conv([](ConvParams &p) {
         // Lengths and zeros are checked before any size is worked out, and each of the five edits
         // gets its own report. No size report follows: that arithmetic would read entries that do
         // not exist and divide by a stride or group of 0.
         p.inDims = {5, 5, 3};
         p.K = {3};
         p.S = {0, 2};
         p.P = {1, 1};
         p.group = 0;
       }),
       {S("Input must be a 4D tensor", "3", "4"),
        S("Kernels must hold one entry per spatial dimension", "1", "2"),
        S("Pads must hold two entries per spatial dimension", "2", "4"),
        S("Strides must not be zero", "0", "0", "GreaterThan"),
        S("Group must not be zero", "0", "0", "GreaterThan")}},
      {"result too short",
       conv([](ConvParams &p) {
         // A missing result dimension and a surplus stride are both found in that first stage, and
         // again no size report follows.
         p.resultDims = {3, 3, 4};
         p.S = {2, 2, 2};
       }),
       {S("Result must be a 4D tensor", "3", "4"),
        S("Strides must hold one entry per spatial dimension", "3", "2")}},
      {"gradient", grad(outGrad, outGrad), {}},
      {"gradient: incoming value of another type",
       grad(V(f16, {1, 3, 3, 4}), outGrad),
       {S("Mismatching type", text(T(f16, {1, 3, 3, 4})),
          text(outGrad))}},
      {"gradient: geometry in the incoming gradient's context",
       grad(badIncoming, badIncoming),
       {At(badIncoming.getNode(), "Invalid output dimension H", "4", "3")}},
      {"gradient: NCHW checks the bias kind", nchwGrad,
       {At(nchwIncoming.getNode(),
           "Bias type should be float, Int8 or Int32 for Conv", "0", "1")}},
  };
  runCases(cases);
}

TEST_F(VerifyConvolutionPooling, OtherConvolutionRules) {
  // Channelwise quantized: i8 data, per-channel float scales and index32
  // offsets for filter and bias.
  auto cwq = [&](Dims in, Dims filter, Dims result, List K, List S, List P,
                 List D, ElemKind biasKind = i32, dim_t filterScales = 4) {
    // The channel count is the last dimension of both the 4-D and the 5-D results used here. The
    // bias and the parameter vectors take their length from it, so they stay consistent in every
    // row; only `filterScales` can be set apart from it.
    dim_t c = result.back();
    return add(new ChannelwiseQuantizedConvolutionNode(
        "cwq", T(i8, result), V(i8, in), V(i8, filter), V(biasKind, {c}),
        V(f32, {filterScales}), V(idx32, {c}), V(f32, {c}), V(idx32, {c}),
        K, S, P, 1, D, FusedActivation::NONE, {}));
  };
  // 16-bit data: filter and result of the input's kind.
  auto cwq16 = [&](ElemKind filterKind, ElemKind biasKind) {
    // The geometry is that of the valid 8-bit row, so only the kinds can fail. The input's kind
    // sets the rule: i16 data needs an i16 filter and takes a bias of i16, i32 or float, while i8
    // data takes a bias of i8, i32 or float.
    return add(new ChannelwiseQuantizedConvolutionNode(
        "cwq16", T(i16, {1, 3, 3, 4}), V(i16, {1, 5, 5, 3}),
        V(filterKind, {4, 3, 3, 3}), V(biasKind, {4}), V(f32, {4}),
        V(idx32, {4}), V(f32, {4}), V(idx32, {4}), {3, 3}, {2, 2},
        {1, 1, 1, 1}, 1, {1, 1}, FusedActivation::NONE, {}));
  };
  // Each of the four parameter vectors breaks a rule: filter scales with two dimensions, filter
  // offsets of index64, bias scales of float16 and bias offsets with no dimension. The length rule
  // still runs after the rank rule and reads 2 for {2, 2} and 0 for the empty shape, so the two
  // vectors of wrong rank are reported twice.
  Node *bad1D = add(new ChannelwiseQuantizedConvolutionNode(
      "cwq", T(i8, {1, 3, 3, 4}), V(i8, {1, 5, 5, 3}), V(i8, {4, 3, 3, 3}),
      V(i32, {4}), V(f32, {2, 2}), V(idx64, {4}), V(f16, {4}),
      V(idx32, {}), {3, 3}, {2, 2}, {1, 1, 1, 1}, 1, {1, 1},
      FusedActivation::NONE, {}));
  // The input is 3x3 with 2 channels and no pads, and the smallest result size is (3 - 1) * stride
  // + kernel: 7 for stride 2, 11 for stride 4, and 5 for stride 2 with a 1x1 kernel. It is a lower
  // bound, so height 8 passes where 7 is enough, and width 6 fails against 11. In the row with
  // group 2, 3 result channels leave the reported remainder 3 % 2 = 1, and a filter count of 3 / 2
  // = 1 keeps the filter rule quiet.
  auto transposed = [&](Dims result, Dims filter, Dims bias, List S,
                        unsigned group = 1, List K = {3, 3}) {
    return add(new ConvTransposeNode("convT", T(f32, result),
                                     V(f32, {1, 3, 3, 2}), V(f32, filter),
                                     V(f32, bias), K, S, {0, 0, 0, 0},
                                     group, {1, 1}));
  };
  // With kernel 3, stride 1 and no pads, an axis of 5 gives 3 and a time of 3 gives 1. A time of 2
  // is below the kernel, so the expected size is 0 and a result of 1 brings a size report besides
  // the buffer report. `kind` sets input, filter and result together, so only the bias can
  // disagree.
  auto conv3D = [&](Dims in, Dims result, List P, ElemKind biasKind = f32,
                    ElemKind kind = f32) {
    return add(new Convolution3DNode(
        "conv3D", T(kind, result), V(kind, in), V(kind, {4, 3, 3, 3, 2}),
        V(biasKind, {4}), {3, 3, 3}, {1, 1, 1}, P, 1));
  };
  // Six zeros, a begin and an end pad for each of the three axes. The parentheses matter: List{6,
  // 0} would hold the two entries 6 and 0.
  const List P6(6, 0);
  NodeValue g3 = V(f32, {1, 1, 3, 3, 4});
  NodeValue g3bad = V(f32, {1, 2, 3, 3, 4});
  // One value serves as both operands, so their types agree and only the geometry can fail.
  // `g3bad` has time 2 where (3 - 3) / 1 + 1 = 1 is expected.
  auto grad3D = [&](NodeValue incoming) {
    return add(new Convolution3DGradNode(
        "grad3D", V(f32, {1, 3, 5, 5, 2}), V(f32, {4, 3, 3, 3, 2}),
        V(f32, {4}), incoming, incoming, {3, 3, 3}, {1, 1, 1}, P6, 1));
  };
  // The 3-D row with dilation states Verdict::Passes because it prints a line and still passes, so
  // its report list alone would suggest a failure. Its result is sized as if there were no
  // dilation: the time is (3 + 2 - 3) / 1 + 1 = 3, where a dilated span of 5 would leave 1.
  const Case cases[] = {
      {"channelwise quantized",
       cwq({1, 5, 5, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {3, 3}, {2, 2},
           {1, 1, 1, 1}, {1, 1}),
       {}},
      {"channelwise quantized: a scale too many",
       cwq({1, 5, 5, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {3, 3}, {2, 2},
           {1, 1, 1, 1}, {1, 1}, i32, 5),
       {D("There must be one filter scale qparam per output channel", "5",
          "4")}},
      {"channelwise quantized: i16 bias",
       cwq({1, 5, 5, 3}, {4, 3, 3, 3}, {1, 3, 3, 4}, {3, 3}, {2, 2},
           {1, 1, 1, 1}, {1, 1}, i16),
       {OneOf("Mismatching element type", "i16", "i8, i32, float, ")}},
      {"channelwise quantized: 16-bit data, filter and result",
       cwq16(i16, i32), {}},
      {"channelwise quantized: 16-bit data with its own bias kind",
       cwq16(i16, i16), {}},
      {"channelwise quantized: 16-bit data with an 8-bit filter",
       cwq16(i8, i32),
       {S("Mismatching element type", "i16", "i8"),
        S("Mismatching element type", "i8", "i16")}},
      {"channelwise quantized: 16-bit data with an 8-bit bias",
       cwq16(i16, i8),
       {OneOf("Mismatching element type", "i8", "i16, i32, float, ")}},
      {"channelwise quantized: 3-D with dilation only writes a note",
       cwq({1, 3, 5, 5, 3}, {4, 3, 3, 3, 3}, {1, 3, 5, 5, 4}, {3, 3, 3},
           {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {2, 2, 2}),
       {Raw("For Conv3D dilation must be 1")}, Verdict::Passes},
      {"channelwise quantized: parameter vectors", bad1D,
       {S("Mismatching element type", "index64", "index32"),
        S("Mismatching element type", "float16", "float"),
        D("Filter scales must be a 1D vector", "2", "1"),
        D("Bias offsets must be a 1D vector", "0", "1"),
        D("There must be one filter scale qparam per output channel", "2",
          "4"),
        D("There must be one bias offset qparam per output channel", "0",
          "4")}},
      {"transposed", transposed({1, 7, 7, 4}, {4, 3, 3, 2}, {4}, {2, 2}), {}},
      {"transposed: taller result passes",
       transposed({1, 8, 7, 4}, {4, 3, 3, 2}, {4}, {2, 2}), {}},
      {"transposed: bias of another channel count",
       transposed({1, 7, 7, 4}, {4, 3, 3, 2}, {3}, {2, 2}),
       {S("Invalid bias dimensions", "{3}", "{4}")}},
      // The kernels scatter each input element's window onto the bias;
      // positions no window reaches keep it, as ONNX defines.
      {"transposed: stride above a 1x1 kernel",
       transposed({1, 5, 5, 4}, {4, 1, 1, 2}, {4}, {2, 2}, 1, {1, 1}), {}},
      {"transposed: short result, stride above kernel, wrong filter",
       transposed({1, 7, 6, 4}, {4, 3, 3, 3}, {4}, {2, 4}),
       {S("Invalid output dimension WT", "6", "11", "GreaterEqual"),
        S("Invalid filter dimensions", "{4, 3, 3, 3}", "{4, 3, 3, 2}")}},
      {"transposed: groups",
       transposed({1, 7, 7, 3}, {1, 3, 3, 2}, {3}, {2, 2}, 2),
       {S("Invalid output dimension CT", "1", "0")}},
      {"transposed: no group",
       transposed({1, 7, 7, 4}, {4, 3, 3, 2}, {4}, {2, 2}, 0),
       {S("Group must not be zero", "0", "0", "GreaterThan")}},
      {"3-D", conv3D({1, 3, 5, 5, 2}, {1, 1, 3, 3, 4}, P6), {}},
      {"3-D: time",
       conv3D({1, 3, 5, 5, 2}, {1, 2, 3, 3, 4}, P6),
       {S("Invalid output dimension T", "2", "1")}},
      {"3-D: time below the kernel",
       conv3D({1, 2, 5, 5, 2}, {1, 1, 3, 3, 4}, P6),
       {S("buffer time too small for selected stride", "2", "3",
          "GreaterEqual"),
        S("Invalid output dimension T", "1", "0")}},
      {"3-D: i8 input with i16 bias",
       conv3D({1, 3, 5, 5, 2}, {1, 1, 3, 3, 4}, P6, i16, i8),
       {S("Bias type should be Float, Int8 or Int32 for Conv3D", "0", "1")}},
      {"3-D: pads of a 2-D window",
       conv3D({1, 3, 5, 5, 2}, {1, 1, 3, 3, 4}, {0, 0, 0, 0}),
       {S("Pads must hold two entries per spatial dimension", "4", "6")}},
      {"3-D gradient", grad3D(g3), {}},
      {"3-D gradient: geometry in the incoming gradient's context",
       grad3D(g3bad),
       {At(g3bad.getNode(), "Invalid output dimension T", "2", "1")}},
  };
  runCases(cases);
}

TEST_F(VerifyConvolutionPooling, PaddingAndPoolingRules) {
  // The input is {2, 3}, and each result size is begin + size + end. Pads {1, 0, 1, 2} give 1 + 2
  // + 1 = 4 and 0 + 3 + 2 = 5; read as one pair per dimension they would give {3, 6}. Negative
  // amounts go into the same sum: -1 + 2 + 0 = 1.
  auto pad = [&](Dims result, std::vector<int> pads, unsigned mode = 0) {
    return add(new PadNode("pad", T(f32, result), V(f32, {2, 3}), mode, pads,
                           0.0f));
  };
  // A 2x2 window with stride 2 and no pads turns 4 into (4 - 2) / 2 + 1 = 2. The node has two
  // results, the values and the argmax, and each gets its own shape and kind so that a row can
  // break one and keep the other valid. The values must have the input's kind; the argmax may be
  // of either index kind.
  auto maxPool = [&](Dims in, Dims result, Dims argmax, unsigned layout,
                     ElemKind argKind = idx64, ElemKind resKind = f32,
                     ElemKind inKind = f32) {
    return add(new MaxPoolNode("max", T(resKind, result), T(argKind, argmax),
                               V(inKind, in), {2, 2}, {2, 2}, {0, 0, 0, 0},
                               layout));
  };
  auto avgPool = [&](Dims in, Dims result, unsigned layout,
                     ElemKind inKind = f32, ElemKind resKind = f32) {
    // The rank of the input picks a window of two or three axes. The layout is not derived from
    // it, so the caller has to pass one that fits.
    bool is3D = in.size() == 5;
    // Used for the kernel and for the strides, so the windows do not overlap and an axis of 4
    // becomes 2.
    List K = is3D ? List{2, 2, 2} : List{2, 2};
    List P = is3D ? List(6, 0) : List(4, 0);
    // Unlike max pooling, average pooling lets the kind change from i8 to ui8; a quantized input
    // with a float result is refused. In the 3-D rows a wrong size ends the check before that rule
    // is reached.
    return add(new AvgPoolNode("avg", T(resKind, result), V(inKind, in), K, K,
                               P, layout, false));
  };
  // Pooling {1, 4, 4, 2} gives {1, 2, 2, 2}. `pooledBad` has height 3, which breaks the geometry
  // when it is used for both operands and the type rule when it is paired with `pooled`.
  NodeValue pooled = V(f32, {1, 2, 2, 2});
  NodeValue pooledBad = V(f32, {1, 3, 2, 2});
  auto maxGrad = [&](NodeValue original, NodeValue incoming) {
    return add(new MaxPoolGradNode("maxGrad", V(f32, {1, 4, 4, 2}), original,
                                   incoming, V(idx64, {1, 2, 2, 2}),
                                   V(idx64, {1, 2, 2, 2}), {2, 2}, {2, 2},
                                   {0, 0, 0, 0}, NHWC));
  };
  // Pairing `pooled` with `pooledBad` breaks the type rule, and that ends the check: the wrong
  // height gets no report of its own.
  auto avgGrad = [&](NodeValue original, NodeValue incoming) {
    return add(new AvgPoolGradNode("avgGrad", V(f32, {1, 4, 4, 2}), original,
                                   incoming, {2, 2}, {2, 2}, {0, 0, 0, 0},
                                   NHWC, false));
  };
  // There is no window to check, so the rules compare the two shapes directly. A result may be as
  // large as the input: with {2, 5, 4, 3} the width of 4 passes and only the height of 5 is
  // reported.
  auto adaptive = [&](Dims in, Dims result) {
    return add(new AdaptiveAvgPoolNode("adaptive", T(f32, result),
                                       V(f32, in)));
  };
  // `o` is both the original and the incoming operand, so their types agree. The fixed {1, 4, 4,
  // 2} takes the place of the pooled input, and the pooled sizes must not exceed it: 5 against 4
  // fails for height and for width, each with its own report.
  auto adaptiveGrad = [&](Dims original) {
    NodeValue o = V(f32, original);
    return add(new AdaptiveAvgPoolGradNode("adaptiveGrad",
                                           V(f32, {1, 4, 4, 2}), o, o));
  };
  // The max pool row with a 3-D layout fails without printing, so it has to state Verdict::Fails;
  // its empty report list would otherwise read like that of a valid node. In the first NCTHW row a
  // time of 1 is below the kernel's 2, so the expected time is 0 and the shape report follows the
  // buffer report.
  const Case cases[] = {
      {"pad: begin amounts then end amounts", pad({4, 5}, {1, 0, 1, 2}), {}},
      {"pad: negative amounts crop", pad({1, 3}, {-1, 0, 0, 0}), {}},
      {"pad: mode",
       pad({4, 5}, {1, 0, 1, 2}, 1),
       {S("only the 'constant' mode is currently supported", "0", "1")}},
      {"pad: result dimension",
       pad({4, 4}, {1, 0, 1, 2}),
       {S("Invalid output dimension 1", "4", "5")}},
      {"pad: amounts for one side only",
       pad({4, 5}, {1, 0}),
       {S("Pads must hold a begin and an end amount for every dimension", "2",
          "4")}},
      {"pad: result of another rank",
       pad({4, 5, 1}, {1, 0, 1, 2}),
       {S("Result must have the rank of Input", "3", "2")}},
      {"max pool NHWC",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NHWC),
       {}},
      {"max pool: result shape",
       maxPool({1, 4, 4, 2}, {1, 3, 2, 2}, {1, 3, 2, 2}, NHWC),
       {S("Unexpected output dimensions", "NHWC: {1, 2, 2, 2}",
          "NHWC: {1, 3, 2, 2}")}},
      {"max pool NCHW: result shape",
       maxPool({1, 2, 4, 4}, {1, 2, 2, 3}, {1, 2, 2, 3}, NCHW),
       {S("Unexpected output dimensions", "NCHW: {1, 2, 2, 2}",
          "NCHW: {1, 2, 2, 3}")}},
      {"max pool: argmax of another shape",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2}, NHWC),
       {S("Mismatching dimensions", "{1, 2, 2}", "{1, 2, 2, 2}")}},
      {"max pool: argmax of float",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NHWC, f32),
       {OneOf("Mismatching element type", "float", "index64, index32, ")}},
      {"max pool: i8 into ui8",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NHWC, idx32, ui8, i8),
       {S("Mismatching element type", "i8", "ui8")}},
      {"max pool: 3-D layout fails silently",
       maxPool({1, 4, 4, 2}, {1, 2, 2, 2}, {1, 2, 2, 2}, NTHWC),
       {},
       Verdict::Fails},
      {"max pool: strides of zero and short pads",
       add(new MaxPoolNode("max", T(f32, {1, 2, 2, 2}), T(idx64, {1, 2, 2, 2}),
                           V(f32, {1, 4, 4, 2}), {2, 2}, {0, 2}, {0, 0}, NHWC)),
       {S("Pads must hold two entries per spatial dimension", "2", "4"),
        S("Strides must not be zero", "0", "0", "GreaterThan")}},
      {"max pool gradient", maxGrad(pooled, pooled), {}},
      {"max pool gradient: in the incoming gradient's context",
       maxGrad(pooledBad, pooledBad),
       {At(pooledBad.getNode(), "Unexpected output dimensions",
           "NHWC: {1, 2, 2, 2}", "NHWC: {1, 3, 2, 2}")}},
      {"average pool: i8 into ui8 passes",
       avgPool({1, 4, 4, 2}, {1, 2, 2, 2}, NHWC, i8, ui8),
       {}},
      {"average pool: quantized into float",
       avgPool({1, 4, 4, 2}, {1, 2, 2, 2}, NHWC, i8, f32),
       {S("Mismatching isQuantized", "1", "0")}},
      {"average pool NCHW", avgPool({1, 2, 4, 4}, {1, 2, 2, 2}, NCHW), {}},
      {"average pool NTHWC",
       avgPool({1, 4, 4, 4, 2}, {1, 2, 2, 2, 2}, NTHWC),
       {}},
      {"average pool NTHWC: size failure skips the quantization check",
       avgPool({1, 4, 4, 4, 2}, {1, 2, 2, 3, 2}, NTHWC, i8, f32),
       {S("Unexpected output dimensions", "NTHWC: {1, 2, 2, 2, 2}",
          "NTHWC: {1, 2, 2, 3, 2}")}},
      {"average pool NCTHW",
       avgPool({1, 2, 1, 4, 4}, {1, 2, 1, 2, 2}, NCTHW),
       {S("buffer temporal_frames are too small for selected stride", "1", "2",
          "GreaterEqual"),
        S("Unexpected output dimensions", "NCTHW: {1, 2, 0, 2, 2}",
          "NCTHW: {1, 2, 1, 2, 2}")}},
      {"average pool NCTHW: quantized-ness",
       avgPool({1, 2, 4, 4, 4}, {1, 2, 2, 2, 2}, NCTHW, i8, f32),
       {S("Mismatching isQuantized", "1", "0")}},
      {"average pool gradient", avgGrad(pooled, pooled), {}},
      {"average pool gradient: type mismatch stops",
       avgGrad(pooled, pooledBad),
       {S("Mismatching type", text(pooled), text(pooledBad))}},
      {"adaptive", adaptive({1, 4, 4, 2}, {1, 2, 2, 2}), {}},
      {"adaptive: 3-D input stops",
       adaptive({4, 4, 2}, {1, 2, 2, 2}),
       {D("Input should have 4 dimensions", "3", "4")}},
      {"adaptive: result bigger than the input",
       adaptive({1, 4, 4, 2}, {2, 5, 4, 3}),
       {D("Output should have the same number of batches as the input", "1",
          "2"),
        D("Output should have the same number of channels as the input", "2",
          "3"),
        D("Output should not have more height than the input", "4", "5",
          "GreaterEqual")}},
      {"adaptive gradient", adaptiveGrad({1, 2, 2, 2}), {}},
      {"adaptive gradient: larger output",
       adaptiveGrad({2, 5, 5, 3}),
       {D("expected the same number of channels for input and output", "3",
          "2"),
        D("expected the same number of batches for input and output", "2", "1"),
        D("height too small for averaging area", "5", "4", "LessEqual"),
        D("width too small for averaging area", "5", "4", "LessEqual")}},
      {"adaptive gradient: 2-D output",
       adaptiveGrad({2, 2}),
       {D("Output should have 4 dimensions", "2", "4")}},
  };
  runCases(cases);
}

} // namespace
