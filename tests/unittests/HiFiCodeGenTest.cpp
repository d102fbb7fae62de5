// The code generated for the HiFi instructions: each module verifies, checks
// the HiFi NN library version first and calls the kernel its instruction
// names with the arguments and fixed-point parameters fixed for it (as the
// host-side stand-in of the library records them); a failing version or
// kernel status ends the run; and a small quantized network compiled for
// HiFi computes what the interpreter computes.

#include "BundleTestSupport.h"
#include "HiFiStandIn.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/CPU/HiFi.h"
#include "tarq/Graph/Nodes.h"

#include "llvm/IR/Verifier.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::llvm_test;

namespace {

using K = hifi::KernelKind;

constexpr ElemKind FL = ElemKind::FloatTy, I8 = ElemKind::Int8QTy,
                   I16 = ElemKind::Int16QTy, I32 = ElemKind::Int32QTy;

// Consumes the error and returns its text. A success yields an empty string, so a search for text
// in the message fails when the run ended without an error.
std::string messageOf(Error err) {
  auto value = takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

// M must stay declared before F, because members are initialized in declaration order and F's
// initializer calls into M. The builders below add nodes to F, and a test then hands the whole Net
// to HiFiRun.
struct Net {
  Module M;
  Function *F{M.createFunction("f")};
  std::vector<Placeholder *> inputs;

  // For a kind that is not quantized, the scale and offset are dropped. This lets one builder
  // serve float and integer cases: conv() passes 0.5 and an offset for FL as well, without effect.
  TypeRef type(ElemKind kind, llvm::ArrayRef<dim_t> dims, float scale = 1.0f,
               int32_t offset = 0) {
    return isQuantizedElemKind(kind) ? M.uniqueType(kind, dims, scale, offset)
                                     : M.uniqueType(kind, dims);
  }
  Placeholder *input(TypeRef T) {
    // The name takes the size before the push, so the first input is "in0" and sits at inputs[0].
    // Tests that need particular data fetch a placeholder by this creation order.
    inputs.push_back(
        M.createPlaceholder(T, "in" + std::to_string(inputs.size()), false));
    return inputs.back();
  }
  Constant *constant(TypeRef T) {
    // The payload is zeroed so that the kernels get defined contents. The cases built on this
    // compare call arguments, which come from types and node parameters and not from these values.
    Constant *C = M.createConstant(T, "c");
    C->getPayloadMutable().zero();
    return C;
  }
};

/// Compiles \p net (holding HiFi nodes) for the host with "use-hifi", the
/// module checked by the LLVM verifier before it is optimized, and runs it
/// once over zeroed inputs with a fresh record of library calls.
struct HiFiRun {
  // Receives either the compile error or the error of the run, so a test reads one field for both.
  // The tests move it out through ERR_TO_BOOL or messageOf, which also marks the error as handled.
  Error result = Error::success();
  // Stays empty when the module verifies. It is filled during compilation, so it can be read as
  // soon as the constructor has returned.
  std::string verifierErrors;
  std::unique_ptr<CompiledFunction> compiled;
  PlaceholderBindings bindings;

  // The option object lives until the constructor ends, so it covers the compilation and the run,
  // and the previous setting is back before the test goes on to its checks.
  explicit HiFiRun(Net &net) {
    hifi_test::registerHiFiStandIns();
    ScopedOption hifi("use-hifi", "true");
    InspectingCPUBackend backend;
    backend.beforeFinish = [this](LLVMIRGen &gen) {
      llvm::raw_string_ostream os(verifierErrors);
      // verifyModule returns true for a broken module. The appended text makes verifierErrors
      // non-empty even if the verifier printed nothing, so comparing with "" is a sufficient
      // check.
      if (llvm::verifyModule(gen.getModule(), &os)) {
        os << " (module does not verify)";
      }
      // The stream may buffer, so the text is pushed into verifierErrors before the callback
      // returns.
      os.flush();
    };
    auto c = compileFunction(backend, net.F);
    // On a compile error the constructor leaves early: compiled stays null, no placeholder is
    // allocated and nothing is executed. The test of mismatched kinds relies on this when it
    // expects an empty call record.
    if (!c) {
      result = c.takeError();
      return;
    }
    compiled = std::move(*c);
    // This covers the placeholders that createSave made for the outputs as well as the inputs,
    // since a run needs a tensor behind both.
    for (Placeholder *P : net.M.getPlaceholders()) {
      bindings.allocate(P)->zero();
    }
    result = runOnce(*compiled, bindings);
  }
};

/// The recorded call of \p name ("" args when there was none).
hifi_test::Call callOf(const std::string &name) {
  // The first match in call order wins, and the record is returned by value. With no match the
  // result is a default Call, whose empty value list makes a later size assertion fail before any
  // indexing.
  for (const hifi_test::Call &c : hifi_test::calls()) {
    if (c.name == name) {
      return c;
    }
  }
  return {};
}

// The args string is the expected argument list joined by commas: "p" for a pointer, a plain
// number for an integer, and a trailing "f" for a float, as in "3f". The text in what also becomes
// the test's name, so it must stay unique once its punctuation and spaces turn into underscores.
struct Case {
  const char *what;
  std::function<Node *(Net &)> build;
  std::string callee;
  std::string args;
};

// Quantization of the convolution cases: S 0.5, F 0.25, D 0.5 give
// p = 0.125, accShift = ilogb(0.25) = -2; B 0.0625 gives biasShift =
// ilogb(0.5) = -1. With D 0.125 the real multiplier is 1.0: 2^30, shift 1.
Node *conv(Net &net, K kind, ElemKind in, ElemKind flt, ElemKind bias,
           unsigned k, unsigned stride, unsigned pad, unsigned group,
           float dScale = 0.5f, int32_t sOffset = 0, int32_t fOffset = 0,
           int32_t dOffset = 0) {
  // A group of 1 gives 16 output channels from 8 inputs. Any other group keeps 8 outputs, which
  // makes group 8 depthwise with one filter channel per input channel.
  const dim_t H = 8, C = 8, outC = group == 1 ? 16 : 8;
  // The division truncates. With k 3 and pad 1, stride 1 gives (8 + 2 - 3) / 1 + 1 = 8, and stride
  // 2 gives 7 / 2 + 1 = 4, the two output sizes seen in the expected argument lists.
  const dim_t o = (H + 2 * pad - k) / stride + 1;
  auto *x = net.input(net.type(in, {1, H, H, C}, 0.5f, sOffset));
  auto *w =
      net.constant(net.type(flt, {outC, k, k, C / group}, 0.25f, fOffset));
  auto *b = net.constant(net.type(bias, {outC}, 0.0625f, 0));
  // The second pad is one larger than the first, so exchanging the vertical and horizontal padding
  // would change the arguments: with pad 1 the lists carry "2,1". The kind and the kernel name
  // both derive from the same value and cannot disagree.
  return net.F->addNode(new HIFIConvolutionNode(
      "conv", net.type(in, {1, o, o, outC}, dScale, dOffset), x, w, b, {k, k},
      {stride, stride}, {pad, pad + 1, pad, pad}, group, false, 64,
      unsigned(kind), hifi::getKernelName(kind)));
}

// Builds the per-channel variant with stride 1. The input offset -5 reaches the kernel negated, as
// 5, and the output offset 9 unchanged; unlike the asym8u cases, neither is moved by 128.
Node *cwq(Net &net, K kind, unsigned k, unsigned pad, unsigned group) {
  const dim_t H = 8, C = 8, outC = group == 1 ? 4 : 8;
  const dim_t o = H + 2 * pad - k + 1;
  auto *x = net.input(net.type(I8, {1, H, H, C}, 0.5f, -5));
  // The filter type's scale of 1.0 does not take part in the expected multipliers. The scales that
  // count are the per-channel ones handed to the node: 0.5 * 0.375 / 0.125 = 1.5 for the second
  // channel.
  auto *w = net.constant(net.type(I8, {outC, k, k, C / group}, 1.0f, 0));
  auto *b = net.constant(net.type(I32, {outC}, 1.0f, 0));
  // Real multipliers 1.0, 1.5, 2.0 and 4e-12 (below 2^-32) per channel.
  std::vector<float> scales = {0.25f, 0.375f, 0.5f, 1e-12f};
  // With 4 output channels this changes nothing. With 8, the depthwise case, the four added
  // channels get scale 0.25, so that there is one scale per output channel.
  scales.resize(outC, 0.25f);
  return net.F->addNode(new HIFICWQConvolutionNode(
      "cwq", net.type(I8, {1, o, o, outC}, 0.125f, 9), x, w, b, scales, {k, k},
      {1, 1}, {pad, pad, pad, pad}, group, false, 64, unsigned(kind),
      hifi::getKernelName(kind)));
}

// The weights are laid out as [outputs, inputs], here 5 by 12, and the kernel receives the input
// count first, hence "12,5". For the sym8s kernel the input offset is negated (-9 becomes 9) while
// the output offset stays -3.
Node *fc(Net &net, K kind, ElemKind in, ElemKind wk, ElemKind bias,
         float dScale, int32_t sOffset, int32_t wOffset, int32_t dOffset) {
  auto *x = net.input(net.type(in, {1, 12}, 0.5f, sOffset));
  auto *w = net.constant(net.type(wk, {5, 12}, 0.25f, wOffset));
  auto *b = net.constant(net.type(bias, {5}, 0.0625f, 0));
  return net.F->addNode(new HIFIFullyConnectedNode(
      "fc", net.type(in, {1, 5}, dScale, dOffset), x, w, b, true, 0,
      unsigned(kind), hifi::getKernelName(kind)));
}

// Strides {2, 1} and pads {1, 0, 0, 0} differ between the axes on purpose of the check: the kernel
// takes the horizontal value first, so they must arrive as "1,2" and "0,1", and a swap would be
// noticed.
template <class PoolNode> Node *pool(Net &net, K kind, ElemKind e) {
  auto *x = net.input(net.type(e, {1, 6, 6, 3}));
  return net.F->addNode(new PoolNode(
      "pool", net.type(e, {1, 3, 3, 3}), x, {3, 3}, {2, 1}, {1, 0, 0, 0}, 40,
      unsigned(kind), hifi::getKernelName(kind)));
}

template <class UnaryNode>
Node *unary(Net &net, K kind, ElemKind e, float scale = 1.0f, int32_t off = 0) {
  // The kernels see the tensor as one flat vector, so the shape {3, 5} arrives as the single count
  // 15.
  auto *x = net.input(net.type(e, {3, 5}, scale, off));
  return net.F->addNode(new UnaryNode("u", net.type(e, {3, 5}, scale, off), x,
                                      unsigned(kind),
                                      hifi::getKernelName(kind)));
}

// The bounds are real values and the code generator turns them into quantized ones. With scale
// 0.25 and offset -20, the range 0 to 6 becomes 0 / 0.25 - 20 = -20 and 6 / 0.25 - 20 = 4.
Node *clip(Net &net, K kind, ElemKind e, float lo, float hi, float scale,
           int32_t off) {
  auto *x = net.input(net.type(e, {3, 5}, scale, off));
  return net.F->addNode(
      new HIFIClipNode("clip", net.type(e, {3, 5}, scale, off), x, lo, hi,
                       unsigned(kind), hifi::getKernelName(kind)));
}

// Both operands and the result share one shape, and the kernel gets the element count alone: 1 * 8
// * 8 * 16 = 1024.
template <class BinaryNode> Node *binary(Net &net, K kind) {
  auto *a = net.input(net.type(FL, {1, 8, 8, 16}));
  auto *b = net.input(net.type(FL, {1, 8, 8, 16}));
  return net.F->addNode(new BinaryNode("bin", net.type(FL, {1, 8, 8, 16}), a, b,
                                       unsigned(kind),
                                       hifi::getKernelName(kind)));
}

// The input and the result are both declared as int8, whichever direction the node converts. What
// changes is the meaning of the stored byte, so the test has to reinterpret bytes as unsigned
// itself. There are 24 elements.
template <class ConvertNode> Node *convert(Net &net) {
  auto *x = net.input(net.type(I8, {2, 3, 4}, 0.5f, 1));
  return net.F->addNode(
      new ConvertNode("cvt", net.type(I8, {2, 3, 4}, 0.5f, 1), x));
}

// The output dimensions follow from the scales: 2 * 2 = 4 rows and 3 * 3 = 9 columns. The two
// inner scales are what the call shows as "2f,3f"; the batch and channel scales of 1 do not appear
// in it.
Node *resize(Net &net, ElemKind e) {
  auto *x = net.input(net.type(e, {1, 2, 3, 2}, 0.5f, 0));
  return net.F->addNode(new HIFIResizeNearestNode(
      "rs", net.type(e, {1, 4, 9, 2}, 0.5f, 0), x, {1.0f, 2.0f, 3.0f, 1.0f}));
}

// The window of the convolutions below: inH inW inC kH kW, then (standard)
// outC sW sH padL padT outH outW. Pads are {pad, pad + 1, pad, pad}.
const Case cases[] = {
    {"std 8x8", [](Net &n) { return conv(n, K(1), I8, I8, I8, 3, 1, 1, 1); },
     "xa_nn_conv2d_std_8x8", "p,p,p,p,8,8,8,3,3,16,1,1,2,1,8,8,-1,-2,0,p"},
    {"std 8x16", [](Net &n) { return conv(n, K(2), I16, I8, I16, 3, 2, 1, 1); },
     "xa_nn_conv2d_std_8x16", "p,p,p,p,8,8,8,3,3,16,2,2,2,1,4,4,-1,-2,0,p"},
    {"std 16x16",
     [](Net &n) { return conv(n, K(3), I16, I16, I16, 3, 1, 1, 1); },
     "xa_nn_conv2d_std_16x16", "p,p,p,p,8,8,8,3,3,16,1,1,2,1,8,8,-1,-2,0,p"},
    {"std f32", [](Net &n) { return conv(n, K(4), FL, FL, FL, 3, 1, 1, 1); },
     "xa_nn_conv2d_std_f32", "p,p,p,p,8,8,8,3,3,16,1,1,2,1,8,8,0,p"},
    {"std asym8u",
     [](Net &n) {
       // The unsigned kernel works on bytes moved up by 128. Input offset -7 becomes -(-7 + 128) =
       // -121 and filter offset 3 becomes -(3 + 128) = -131, both negated because the kernel adds
       // them, while output offset 12 becomes 12 + 128 = 140.
       return conv(n, K(5), I8, I8, I32, 3, 1, 1, 1, 0.125f, -7, 3, 12);
     },
     "xa_nn_conv2d_std_asym8uxasym8u",
     "p,p,p,p,8,8,8,3,3,16,1,1,2,1,8,8,-121,-131,1073741824,1,140,0,p"},
    {"depthwise 8x8",
     [](Net &n) { return conv(n, K(7), I8, I8, I8, 3, 1, 1, 8); },
     "xa_nn_conv2d_depthwise_8x8",
     "p,p,p,p,8,8,8,3,3,1,1,1,2,1,8,8,-2,-1,0,0,p"},
    {"depthwise 16x16",
     [](Net &n) { return conv(n, K(9), I16, I16, I16, 3, 1, 1, 8); },
     "xa_nn_conv2d_depthwise_16x16",
     "p,p,p,p,8,8,8,3,3,1,1,1,2,1,8,8,-2,-1,0,0,p"},
    {"depthwise f32",
     [](Net &n) { return conv(n, K(10), FL, FL, FL, 3, 1, 1, 8); },
     "xa_nn_conv2d_depthwise_f32", "p,p,p,p,8,8,8,3,3,1,1,1,2,1,8,8,0,0,p"},
    {"depthwise asym8u",
     [](Net &n) {
       // Zero input and filter offsets still yield -128 each, because the move to unsigned bytes
       // applies regardless. The output offset -4 becomes 124.
       return conv(n, K(11), I8, I8, I32, 3, 1, 1, 8, 0.125f, 0, 0, -4);
     },
     "xa_nn_conv2d_depthwise_asym8uxasym8u",
     "p,p,p,p,8,8,8,3,3,1,1,1,2,1,8,8,-128,-128,1073741824,1,124,0,0,p"},
    {"pointwise 8x16",
     [](Net &n) { return conv(n, K(14), I16, I8, I16, 1, 1, 0, 1); },
     "xa_nn_conv2d_pointwise_8x16", "p,p,p,p,8,8,8,16,-2,-1,0"},
    {"pointwise f32",
     [](Net &n) { return conv(n, K(16), FL, FL, FL, 1, 1, 0, 1); },
     "xa_nn_conv2d_pointwise_f32", "p,p,p,p,8,8,8,16,0"},
    {"pointwise asym8u",
     [](Net &n) {
       // Here the offsets have opposite signs: 5 becomes -(5 + 128) = -133, -1 becomes -(-1 + 128)
       // = -127, and the output's 0 becomes 128.
       return conv(n, K(17), I8, I8, I32, 1, 1, 0, 1, 0.125f, 5, -1, 0);
     },
     "xa_nn_conv2d_pointwise_asym8uxasym8u",
     "p,p,p,p,8,8,8,16,-133,-127,1073741824,1,128,0"},
    {"std per channel", [](Net &n) { return cwq(n, K(6), 3, 1, 1); },
     "xa_nn_conv2d_std_per_chan_sym8sxasym8s",
     "p,p,p,p,8,8,8,3,3,4,1,1,1,1,8,8,5,p,p,9,0,p"},
    {"depthwise per channel", [](Net &n) { return cwq(n, K(12), 3, 1, 8); },
     "xa_nn_conv2d_depthwise_per_chan_sym8sxasym8s",
     "p,p,p,p,8,8,8,3,3,1,1,1,1,1,8,8,5,p,p,9,0,0,p"},
    {"pointwise per channel", [](Net &n) { return cwq(n, K(18), 1, 0, 1); },
     "xa_nn_conv2d_pointwise_per_chan_sym8sxasym8s",
     "p,p,p,p,8,8,8,4,5,p,p,9,0"},
    // FC: S 0.5, W 0.25, D 0.5: accShift -2; B 0.0625: biasShift -1.
    {"fc 8x8", [](Net &n) { return fc(n, K(19), I8, I8, I8, 0.5f, 0, 0, 0); },
     "xa_nn_fully_connected_8x8_8", "p,p,p,p,12,5,-2,-1"},
    {"fc 16x16",
     [](Net &n) { return fc(n, K(21), I16, I16, I16, 0.5f, 0, 0, 0); },
     "xa_nn_fully_connected_16x16_16", "p,p,p,p,12,5,-2,-1"},
    {"fc f32", [](Net &n) { return fc(n, K(22), FL, FL, FL, 1, 0, 0, 0); },
     "xa_nn_fully_connected_f32", "p,p,p,p,12,5"},
    // The CPU backend moves no ui8 data, so kind 23 cannot run here. With
    // D 0.75: m = 0.125 / 0.75 = 2/3 * 2^-2, round(2/3 * 2^31) = 1431655765.
    {"fc sym8s",
     [](Net &n) { return fc(n, K(24), I8, I8, I32, 0.75f, -9, 0, -3); },
     "xa_nn_fully_connected_sym8sxasym8s_asym8s",
     "p,p,p,p,12,5,9,1431655765,-2,-3"},
    {"max pool", [](Net &n) { return pool<HIFIMaxPoolNode>(n, K(25), I8); },
     "xa_nn_maxpool_8", "p,p,6,6,3,3,3,1,2,0,1,3,3,0,0,p"},
    {"average pool", [](Net &n) { return pool<HIFIAvgPoolNode>(n, K(31), FL); },
     "xa_nn_avgpool_f32", "p,p,6,6,3,3,3,1,2,0,1,3,3,0,0,p"},
    {"sigmoid", [](Net &n) { return unary<HIFISigmoidNode>(n, K(36), FL); },
     "xa_nn_vec_sigmoid_f32_f32", "p,p,15"},
    {"tanh", [](Net &n) { return unary<HIFITanhNode>(n, K(38), FL); },
     "xa_nn_vec_tanh_f32_f32", "p,p,15"},
    {"softmax", [](Net &n) { return unary<HIFISoftMaxNode>(n, K(34), FL); },
     "xa_nn_vec_softmax_f32_f32", "p,p,15"},
    {"relu f32", [](Net &n) { return unary<HIFIReluNode>(n, K(40), FL); },
     "xa_nn_vec_relu_std_f32_f32", "p,p,15"},
    {"relu 8", [](Net &n) { return unary<HIFIReluNode>(n, K(42), I8); },
     "xa_nn_vec_relu_std_8_8", "p,p,15"},
    {"relu min-max 8 at offset -128",
     [](Net &n) { return unary<HIFIReluNode>(n, K(51), I8, 0.5f, -128); },
     "xa_nn_vec_activation_min_max_8_8", "p,p,-128,127,15"},
    {"relu min-max 8 at offset 200",
     [](Net &n) { return unary<HIFIReluNode>(n, K(51), I8, 0.5f, 200); },
     "xa_nn_vec_activation_min_max_8_8", "p,p,127,127,15"},
    {"relu min-max 16",
     [](Net &n) { return unary<HIFIReluNode>(n, K(52), I16, 0.5f, -3); },
     "xa_nn_vec_activation_min_max_16_16", "p,p,-3,32767,15"},
    // Max / scale + offset = 130.5: saturated for 8 bits, ties to even for
    // 16.
    {"clip relu 8",
     [](Net &n) { return clip(n, K(43), I8, 0, 65.25f, 0.5f, 0); },
     "xa_nn_vec_relu_8_8", "p,p,127,15"},
    {"clip relu 16",
     [](Net &n) { return clip(n, K(44), I16, 0, 65.25f, 0.5f, 0); },
     "xa_nn_vec_relu_16_16", "p,p,130,15"},
    {"clip min-max 8",
     [](Net &n) { return clip(n, K(51), I8, 0, 6, 0.25f, -20); },
     "xa_nn_vec_activation_min_max_8_8", "p,p,-20,4,15"},
    {"clip min-max 16",
     [](Net &n) { return clip(n, K(52), I16, 0, 6, 0.25f, 10); },
     "xa_nn_vec_activation_min_max_16_16", "p,p,10,34,15"},
    {"clip relu f32", [](Net &n) { return clip(n, K(46), FL, 0, 3, 1, 0); },
     "xa_nn_vec_relu_f32_f32", "p,p,3f,15"},
    {"clip relu6 f32", [](Net &n) { return clip(n, K(50), FL, 0, 6, 1, 0); },
     "xa_nn_vec_relu6_f32_f32", "p,p,15"},
    {"clip relu1 f32", [](Net &n) { return clip(n, K(48), FL, 0, 1, 1, 0); },
     "xa_nn_vec_relu1_f32_f32", "p,p,15"},
    {"add", [](Net &n) { return binary<HIFIAddNode>(n, K(54)); },
     "xa_nn_elm_add_f32xf32_f32", "p,p,p,1024"},
    {"mul", [](Net &n) { return binary<HIFIMulNode>(n, K(55)); },
     "xa_nn_elm_mul_f32xf32_f32", "p,p,p,1024"},
    {"sub", [](Net &n) { return binary<HIFISubNode>(n, K(56)); },
     "xa_nn_elm_sub_f32xf32_f32", "p,p,p,1024"},
    {"div", [](Net &n) { return binary<HIFIDivNode>(n, K(57)); },
     "xa_nn_elm_div_f32xf32_f32", "p,p,p,1024"},
    {"resize f32", [](Net &n) { return resize(n, FL); }, "hifi_resizenearest_f",
     "p,p,2f,3f,p,p"},
    {"resize i8", [](Net &n) { return resize(n, I8); }, "hifi_resizenearest_i8",
     "p,p,2f,3f,p,p"},
};

/// One case a test: each compiles a module of its own.
class HiFiInstructionCall : public ::testing::TestWithParam<Case> {};

// Builds the node of one case, runs it and compares the full call record. Exactly two calls are
// expected, so an additional kernel call fails the test just as a wrong argument does.
TEST_P(HiFiInstructionCall, CallsItsKernelWithItsArguments) {
  const Case &c = GetParam();
  {
    // The call record is shared by the tests of this program, so it is emptied before anything
    // here can add to it.
    hifi_test::reset();
    Net net;
    net.F->createSave("out", c.build(net)->getNthResult(0));
    HiFiRun run(net);
    // Checked first, because after a failed compile or run the record would be short and the later
    // comparisons would hide the real cause.
    ASSERT_FALSE(ERR_TO_BOOL(std::move(run.result)));
    EXPECT_EQ(run.verifierErrors, "");
    const std::vector<std::string> names = hifi_test::callNames();
    // An assertion and not an expectation, since names[1] and calls()[1] are indexed right after
    // it.
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_EQ(names[0], "xa_nn_get_version");
    EXPECT_EQ(names[1], c.callee);
    EXPECT_EQ(hifi_test::calls()[1].args, c.args);
  }
}

INSTANTIATE_TEST_SUITE_P(HiFiCodeGen, HiFiInstructionCall,
                         ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // Test names may hold letters, digits and underscores, so any other
                           // character becomes an underscore: "relu min-max 16" turns into
                           // "relu_min_max_16".
                           std::string name;
                           for (const char *p = info.param.what; *p; ++p) {
                             name +=
                                 std::isalnum(static_cast<unsigned char>(*p))
                                     ? *p
                                     : '_';
                           }
                           return name;
                         });

// The case table shows the per-channel arrays as "p" only. This test follows the two pointers and
// checks the numbers behind them.
TEST(HiFiCodeGen, PerChannelMultipliersAndShiftsFollowEachScale) {
  hifi_test::reset();
  Net net;
  net.F->createSave("out", cwq(net, K(6), 3, 1, 1)->getNthResult(0));
  HiFiRun run(net);
  ASSERT_FALSE(ERR_TO_BOOL(std::move(run.result)));
  const hifi_test::Call call = callOf("xa_nn_conv2d_std_per_chan_sym8sxasym8s");
  // Guards the indexing below. In this kernel's list the input offset is at index 16, the
  // multiplier array at 17, the shift array at 18 and the output offset at 19.
  ASSERT_EQ(call.values.size(), 22u);
  // The copied record holds pointers and not the arrays, so they are read while run, with its
  // compiled function and bindings, is still in scope.
  const auto *mults = static_cast<const int32_t *>(call.values[17].pointer);
  const auto *shifts = static_cast<const int32_t *>(call.values[18].pointer);
  // S 0.5, D 0.125: real multipliers 1.0, 1.5, 2.0 and 4e-12.
  const int32_t wantMults[] = {1 << 30, 1610612736, 1 << 30, 0};
  // A pair stands for multiplier / 2^31 * 2^shift. For 1.5 that is 0.75 * 2^1, so 0.75 * 2^31 =
  // 1610612736 with shift 1; for 2.0 it is 0.5 * 2^2, so 2^30 with shift 2. The tiny fourth value
  // becomes 0 with shift 0.
  const int32_t wantShifts[] = {1, 1, 2, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mults[i], wantMults[i]) << i;
    EXPECT_EQ(shifts[i], wantShifts[i]) << i;
  }
}

// Checks the conversion on its own, without compiling anything, including the edges that the
// instruction cases do not reach.
TEST(HiFiCodeGen, RealMultipliersAsMultiplierAndShift) {
  struct Case {
    double m;
    int32_t mult, shift;
  };
  // A nonzero multiplier lies in [2^30, 2^31). When rounding reaches 2^31, which does not fit in
  // an int32_t, it is halved and the shift goes up by one, as for 1 - 2^-33. Of the small values,
  // 2^-32 is still kept with shift -31, while 2^-40 becomes zero.
  const Case cases[] = {
      {1.0, 1 << 30, 1},
      {0.75, 1610612736, 0},
      {0.5, 1 << 30, 0},
      {0.3, 1288490189, -1},                    // 0.6 * 2^31 = 1288490188.8
      {1.0 - std::ldexp(1.0, -33), 1 << 30, 1}, // rounds up to 2^31
      {std::ldexp(1.0, -40), 0, 0},
      {std::ldexp(0.5, -31), 1 << 30, -31},
      {0.0, 0, 0},
  };
  for (const Case &c : cases) {
    const hifi::QuantizedMultiplier q = hifi::quantizeMultiplier(c.m);
    EXPECT_EQ(q.multiplier, c.mult) << c.m;
    EXPECT_EQ(q.shift, c.shift) << c.m;
  }
}

// Runs both directions in one function, on 24 bytes each, and checks that neither needs a kernel
// call.
TEST(HiFiCodeGen, ByteReencodingsRunWithoutTheLibrary) {
  struct Case {
    bool toUnsigned;
    int8_t in;
    uint8_t out;
  };
  hifi_test::reset();
  Net net;
  Node *up = convert<HIFIInt8toUInt8Node>(net);
  Node *down = convert<HIFIUInt8toInt8Node>(net);
  auto *upSave = net.F->createSave("up", up->getNthResult(0));
  auto *downSave = net.F->createSave("down", down->getNthResult(0));
  hifi_test::registerHiFiStandIns();
  ScopedOption hifi("use-hifi", "true");
  CPUBackend backend;
  auto compiled = compileFunction(backend, net.F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  PlaceholderBindings bindings;
  // inputs[0] belongs to the int8 to uint8 node and inputs[1] to the reverse one, because the
  // nodes were built in that order.
  auto U = bindings.allocate(net.inputs[0])->getHandle<int8_t>();
  auto D = bindings.allocate(net.inputs[1])->getHandle<int8_t>();
  for (size_t i = 0; i < U.size(); ++i) {
    // The step of 11 spreads 24 values over the byte range: i * 11 goes from 0 to 253 and never
    // wraps. For i = 12, U holds 132 - 128 = 4 and must come out as byte 132, while D holds byte
    // 132, stored as -124, and must come out as 4.
    U.raw(i) = int8_t(int(i) * 11 - 128);
    D.raw(i) = int8_t(uint8_t(i * 11));
  }
  bindings.allocate(upSave->getPlaceholder());
  bindings.allocate(downSave->getPlaceholder());
  ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  auto UO = bindings.get(upSave->getPlaceholder())->getHandle<int8_t>();
  auto DO = bindings.get(downSave->getPlaceholder())->getHandle<int8_t>();
  for (size_t i = 0; i < UO.size(); ++i) {
    EXPECT_EQ(uint8_t(UO.raw(i)), uint8_t(i * 11)) << i;
    EXPECT_EQ(int(DO.raw(i)), int(i * 11) - 128) << i;
  }
  // The version check is still made, since it belongs to the compiled module and not to a kernel
  // instruction.
  EXPECT_EQ(hifi_test::callNames(),
            std::vector<std::string>({"xa_nn_get_version"}));
}

// Tries the accepted version and its two neighbours. A newer version is refused as well as an
// older one, so the check is for equality and not for a minimum.
TEST(HiFiCodeGen, AWrongLibraryVersionEndsTheRunBeforeAnyKernel) {
  struct Case {
    int32_t version;
    bool runs;
  };
  for (const Case &c :
       {Case{66562, true}, Case{66561, false}, Case{66563, false}}) {
    SCOPED_TRACE(c.version);
    hifi_test::reset();
    hifi_test::setVersion(c.version);
    Net net;
    net.F->createSave("out",
                      unary<HIFISigmoidNode>(net, K(36), FL)->getNthResult(0));
    HiFiRun run(net);
    const std::vector<std::string> names = hifi_test::callNames();
    if (c.runs) {
      EXPECT_FALSE(ERR_TO_BOOL(std::move(run.result)));
      EXPECT_EQ(names, std::vector<std::string>(
                           {"xa_nn_get_version", "xa_nn_vec_sigmoid_f32_f32"}));
    } else {
      // The error is expected to carry the status -2, and the record must stop after the version
      // query.
      EXPECT_NE(messageOf(std::move(run.result)).find("-2"), std::string::npos);
      EXPECT_EQ(names, std::vector<std::string>({"xa_nn_get_version"}));
    }
  }
}

// Uses two negative statuses and a positive one, because any nonzero status tried here has to end
// the run, not just a negative one.
TEST(HiFiCodeGen, ALibraryErrorStatusEndsTheRun) {
  for (int32_t status : {-1, -7, 3}) {
    SCOPED_TRACE(status);
    hifi_test::reset();
    hifi_test::setStatus("xa_nn_vec_sigmoid_f32_f32", status);
    Net net;
    Node *sig = unary<HIFISigmoidNode>(net, K(36), FL);
    // The tanh reads the sigmoid's result, so it can only come after it. Its absence from the call
    // record shows that the failing status stopped the code in between.
    auto *tanh = net.F->addNode(
        new HIFITanhNode("t", sig->getNthResult(0).getType(),
                         sig->getNthResult(0), 38, hifi::getKernelName(K(38))));
    net.F->createSave("out", tanh);
    HiFiRun run(net);
    const std::string message = messageOf(std::move(run.result));
    EXPECT_NE(message.find(std::to_string(status)), std::string::npos)
        << message;
    EXPECT_EQ(hifi_test::callNames(),
              std::vector<std::string>(
                  {"xa_nn_get_version", "xa_nn_vec_sigmoid_f32_f32"}));
  }
}

// A kernel kind that is not one of its instruction's (a per-channel kind on
// a plain convolution, a max pool's on an average pool, another function's
// activation) is an error of the compile that names the instruction: the
// code would leave the result uncomputed or compute another operation.
TEST(HiFiCodeGen, KindsOutsideTheirInstructionsListAreErrors) {
  // The kernel text is searched for in the error message. Where it includes the quoted name, the
  // name that belongs to the kind is checked too; kind 0 has the empty name.
  struct MisPaired {
    const char *what;
    std::function<Node *(Net &)> build;
    std::string kernel;
  };
  const MisPaired cases[] = {
      {"per-channel kind on a convolution",
       [](Net &n) { return conv(n, K(6), I8, I8, I32, 3, 1, 1, 1); },
       "kernel 6 (\"xa_nn_conv2d_std_per_chan_sym8sxasym8s\")"},
      {"no kind on a convolution",
       [](Net &n) { return conv(n, K(0), I8, I8, I8, 3, 1, 1, 1); },
       "kernel 0"},
      {"plain kind on a per-channel convolution",
       [](Net &n) { return cwq(n, K(1), 3, 1, 1); }, "kernel 1"},
      {"convolution kind on a fully-connected layer",
       [](Net &n) { return fc(n, K(4), FL, FL, FL, 1, 0, 0, 0); }, "kernel 4"},
      {"max pool kind on an average pool",
       [](Net &n) { return pool<HIFIAvgPoolNode>(n, K(27), FL); },
       "kernel 27 (\"xa_nn_maxpool_f32\")"},
      {"tanh kind on a sigmoid",
       [](Net &n) { return unary<HIFISigmoidNode>(n, K(38), FL); },
       "kernel 38"},
      {"sigmoid kind on a softmax",
       [](Net &n) { return unary<HIFISoftMaxNode>(n, K(36), FL); },
       "kernel 36"},
      {"clip kind on a relu",
       [](Net &n) { return unary<HIFIReluNode>(n, K(46), FL); }, "kernel 46"},
      {"relu kind on a clip",
       [](Net &n) { return clip(n, K(40), FL, 0, 3, 1, 0); }, "kernel 40"},
      {"sub kind on an add",
       [](Net &n) { return binary<HIFIAddNode>(n, K(56)); }, "kernel 56"},
      {"no kind on a mul",
       [](Net &n) { return binary<HIFIMulNode>(n, K(0)); }, "kernel 0 (\"\")"},
  };
  for (const MisPaired &c : cases) {
    SCOPED_TRACE(c.what);
    hifi_test::reset();
    Net net;
    // The node is kept because the message must name the instruction, which carries the node's
    // name.
    Node *N = c.build(net);
    net.F->createSave("out", N->getNthResult(0));
    HiFiRun run(net);
    const std::string message = messageOf(std::move(run.result));
    EXPECT_NE(message.find("The HiFi " + c.kernel), std::string::npos)
        << message;
    EXPECT_NE(message.find("is not a kernel of this instruction"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("instruction '" + N->getName().str() + "'"),
              std::string::npos)
        << message;
    // The failure belongs to the compile, so not even the version query may have run.
    EXPECT_TRUE(hifi_test::calls().empty());
  }
}

TEST(HiFiCodeGen, WithoutTheOptionsThereIsNoVersionCheck) {
  hifi_test::registerHiFiStandIns();
  hifi_test::reset();
  hifi_test::setVersion(1);
  Net net;
  auto *x = net.input(net.type(FL, {4}));
  net.F->createSave("out", net.F->createTanh("t", x));
  CPUBackend backend;
  auto compiled = compileFunction(backend, net.F);
  ASSERT_TRUE(bool(compiled));
  PlaceholderBindings bindings;
  for (Placeholder *P : net.M.getPlaceholders()) {
    bindings.allocate(P)->zero();
  }
  EXPECT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
  EXPECT_TRUE(hifi_test::calls().empty());
}

//===----------------------------------------------------------------------===//
// A quantized network on HiFi against the interpreter
//===----------------------------------------------------------------------===//

/// input [1, 8, 8, 3] -> 3x3 convolution -> relu -> 2x2 max pool ->
/// fully-connected layer [128 -> 10], all int8 with 32-bit biases.
SaveNode *buildQuantizedNet(Module &M, Placeholder *&input) {
  // The seed is fixed and the four constants draw from this one generator, so every call builds
  // the same network. The tests compare separately built modules, so the order of the fill calls
  // must stay the same for all of them.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> bytes(-128, 127), wide(-3000, 3000);
  Function *F = M.createFunction("f");
  input = M.createPlaceholder(ElemKind::Int8QTy, {1, 8, 8, 3}, 0.5f, -7, "x",
                              false);
  auto fill8 = [&](Constant *C) {
    auto H = C->getPayloadMutable().getHandle<int8_t>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = int8_t(bytes(rng));
    }
  };
  auto fill32 = [&](Constant *C) {
    auto H = C->getPayloadMutable().getHandle<int32_t>();
    for (size_t i = 0; i < H.size(); ++i) {
      H.raw(i) = wide(rng);
    }
  };
  // The filter has a nonzero offset, while the fully-connected weights below have offset 0. This
  // goes with the asym8u convolution and the sym8s fully-connected kernel that the network test
  // expects.
  Constant *filter =
      M.createConstant(ElemKind::Int8QTy, {8, 3, 3, 3}, 0.02f, 3, "w");
  // The bias scale is the product of the input and filter scales, 0.5 * 0.02, with offset 0, so
  // that bias values add directly to the accumulated products.
  Constant *bias =
      M.createConstant(ElemKind::Int32QTy, {8}, 0.5f * 0.02f, 0, "b");
  fill8(filter);
  fill32(bias);
  TypeRef convTy = M.uniqueType(ElemKind::Int8QTy, {1, 8, 8, 8}, 0.3f, 12);
  auto *conv = F->createConv("conv", input, filter, bias, convTy, {3, 3},
                             {1, 1}, {1, 1, 1, 1}, 1, {1, 1}, NHWC);
  // The relu keeps the convolution's type. Its real zero is therefore the stored value 12, and the
  // clamp becomes a min-max kernel with that lower bound.
  auto *relu = F->createRELU("relu", conv, convTy);
  auto *pool = F->createMaxPool("pool", relu, {2, 2}, {2, 2}, {0, 0, 0, 0},
                                ElemKind::Int64ITy, NHWC);
  // The padded convolution keeps 8 by 8 with 8 channels and the pool halves both sides, which
  // leaves 4 * 4 * 8 = 128 values.
  auto *flat = F->createReshape("flat", pool->getResult(), {1, 128});
  // The weights are [inputs, outputs] at graph level, the transpose of what the HiFi node takes in
  // fc() above.
  Constant *weights =
      M.createConstant(ElemKind::Int8QTy, {128, 10}, 0.01f, 0, "fw");
  // The scale 0.3 is the convolution's output scale. The relu, the pool and the reshape leave it
  // unchanged, so it is also the input scale of this layer.
  Constant *fcBias =
      M.createConstant(ElemKind::Int32QTy, {10}, 0.3f * 0.01f, 0, "fb");
  fill8(weights);
  fill32(fcBias);
  auto *fc = F->createFullyConnected(
      "fc", flat, weights, fcBias,
      M.uniqueType(ElemKind::Int8QTy, {1, 10}, 0.4f, -3));
  return F->createSave("out", fc);
}

// The generator is seeded anew on each call, so tensors of the same size get identical bytes
// whichever run they belong to.
void fillInput(Tensor &T) {
  auto X = T.getHandle<int8_t>();
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> bytes(-128, 127);
  for (size_t i = 0; i < X.size(); ++i) {
    X.raw(i) = int8_t(bytes(rng));
  }
}

TEST(HiFiCodeGen, AQuantizedNetworkOnHiFiComputesWhatTheInterpreterDoes) {
  hifi_test::registerHiFiStandIns();
  std::vector<Tensor> results;
  // The interpreter goes first, so results[0] is the reference. The record is reset in each round,
  // so after the loop it holds the calls of the CPU run.
  for (const char *backendName : {"Interpreter", "CPU"}) {
    SCOPED_TRACE(backendName);
    hifi_test::reset();
    // Held by pointer so that the option can be set for the CPU round alone. It goes out of scope
    // with the round and the setting is undone.
    std::unique_ptr<ScopedOption> hifi;
    if (std::string(backendName) == "CPU") {
      hifi = std::make_unique<ScopedOption>("use-hifi", "true");
    }
    Module M;
    Placeholder *input = nullptr;
    SaveNode *save = buildQuantizedNet(M, input);
    std::unique_ptr<Backend> backend(createBackend(backendName));
    auto compiled = compileFunction(*backend, save->getParent());
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    PlaceholderBindings bindings;
    fillInput(*bindings.allocate(input));
    bindings.allocate(save->getPlaceholder());
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    // The output tensor belongs to the bindings, which end with this round, so a copy is kept.
    results.push_back(bindings.get(save->getPlaceholder())->clone());
  }
  // The HiFi run went through the library's kernels, not the host's.
  const std::vector<std::string> names = hifi_test::callNames();
  // Each kernel must appear exactly once, one per layer plus the version query. The reshape has no
  // entry here.
  for (const char *kernel :
       {"xa_nn_get_version", "xa_nn_conv2d_std_asym8uxasym8u",
        "xa_nn_vec_activation_min_max_8_8", "xa_nn_maxpool_8",
        "xa_nn_fully_connected_sym8sxasym8s_asym8s"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), kernel), 1) << kernel;
  }
  // Each requantization may round differently from the interpreter's by one
  // step; the layers after the convolution carry that at most once more.
  EXPECT_TRUE(
      sameValues(results[1], results[0], 2.0, [](double) { return 0.0; }));
}

/// The integer value of "#define <prefix><name> <value>" in \p header, or
/// -1.
int64_t headerDefine(const std::string &header, const std::string &name) {
  std::istringstream lines(header);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string define, macro;
    int64_t value = -1;
    // The value is read as part of the condition, so a line such as an include guard, which has a
    // macro but no number, does not match. The name is compared as a whole word and must include
    // its prefix.
    if ((words >> define >> macro >> value) && define == "#define" &&
        macro == name) {
      return value;
    }
  }
  return -1;
}

/// A memory area of \p size bytes at a multiple of \p align.
struct Area {
  // The align extra bytes leave room to move the start forward by up to align - 1. With align 64
  // and an address 16 past a multiple, 64 - 16 = 48 bytes are skipped. The outer remainder turns a
  // skip of 64 into 0 when the address is already aligned.
  Area(size_t size, size_t align) : bytes(size + align) {
    const auto address = reinterpret_cast<uintptr_t>(bytes.data());
    data = bytes.data() + (align - address % align) % align;
  }
  std::vector<uint8_t> bytes;
  // Points into this object's own vector, so an Area is built in place and not copied: a copy's
  // pointer would still refer to the original's memory. With size 0 it is still a valid pointer.
  uint8_t *data;
};

// The quantized network as a bundle (position-independent, linked into a
// shared object and loaded into this process, where the stand-in library
// is): the constants it carries in its weights file are the rewritten
// filters and biases, so it computes the JIT's outputs bit for bit.
TEST(HiFiCodeGen, AQuantizedHiFiBundleComputesWhatTheJITComputes) {
  hifi_test::registerHiFiStandIns();
  // Stays set for the whole test, because both the JIT compile and the saved bundle have to be
  // generated for HiFi.
  ScopedOption hifi("use-hifi", "true");
  testing_support::ScratchDir dir;

  hifi_test::reset();
  Tensor jitOut;
  {
    Module M;
    Placeholder *input = nullptr;
    SaveNode *save = buildQuantizedNet(M, input);
    CPUBackend backend;
    auto compiled = compileFunction(backend, save->getParent());
    ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
    PlaceholderBindings bindings;
    fillInput(*bindings.allocate(input));
    bindings.allocate(save->getPlaceholder());
    ASSERT_FALSE(ERR_TO_BOOL(runOnce(**compiled, bindings)));
    jitOut = bindings.get(save->getPlaceholder())->clone();
  }
  // Taken before the record is reset for the bundle's run, which has to repeat this sequence.
  const std::vector<std::string> jitCalls = hifi_test::callNames();

  // A second module is built because compilation rewrites the function it is given. The fixed
  // seeds make it the same network as the first.
  Module M;
  Placeholder *input = nullptr;
  SaveNode *save = buildQuantizedNet(M, input);
  {
    // The object file goes into a shared library, so its code must be position-independent. The
    // setting covers just the save and ends with this block.
    ScopedOption pic("relocation-model", "pic");
    CPUBackend backend;
    CompilationContext cctx;
    // The save is given an already optimized function, so the optimization is called here, whereas
    // compileFunction covered that step for the JIT.
    ASSERT_FALSE(
        ERR_TO_BOOL(optimizeFunction(save->getParent(), backend, cctx)));
    ASSERT_FALSE(ERR_TO_BOOL(
        backend.save(save->getParent(), dir.path(""), "qnet", "qnet")));
  }
  const std::string header = testing_support::readBytes(dir.path("qnet.h"));
  const std::string weights =
      testing_support::readBytes(dir.path("qnet.weights.bin"));
  const int64_t constSize = headerDefine(header, "QNET_CONSTANT_MEM_SIZE"),
                mutableSize = headerDefine(header, "QNET_MUTABLE_MEM_SIZE"),
                actSize = headerDefine(header, "QNET_ACTIVATIONS_MEM_SIZE"),
                align = headerDefine(header, "QNET_MEM_ALIGN"),
                inOffset =
                    headerDefine(header, "QNET_" + input->getName().str()),
                outOffset = headerDefine(
                    header, "QNET_" + save->getPlaceholder()->getName().str());
  // A macro that is not found reads as -1. It is stopped here, before the sizes are converted to
  // size_t, where -1 would become a huge allocation, and before align is used as a divisor.
  ASSERT_TRUE(constSize >= 0 && mutableSize >= 0 && actSize >= 0 && align > 0 &&
              inOffset >= 0 && outOffset >= 0)
      << header;
  // The weights file must fill the constant area exactly, since it is copied there as a whole.
  ASSERT_EQ(int64_t(weights.size()), constSize);
  // These two limits cover the raw copies below: the input and the output must both lie inside the
  // mutable area, given their offsets from the header.
  ASSERT_LE(inOffset + int64_t(input->getType(0)->getSizeInBytes()),
            mutableSize);
  ASSERT_LE(outOffset + int64_t(jitOut.getSizeInBytes()), mutableSize);

  const std::string library = dir.path("qnet.so");
  testing_support::ProgramResult link = bundle_test::runTool(
      "cc", {"-shared", dir.path("qnet.o"), "-o", library}, dir);
  ASSERT_EQ(link.exitCode, 0) << link.out << link.err;
  // The library's functions come from this program, which exports them.
  void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the symbols at load time, so a library function this program does not export
  // fails here with a message and not in the middle of the run.
  ASSERT_NE(handle, nullptr) << dlerror();
  using Entry = int (*)(uint8_t *, uint8_t *, uint8_t *);
  // The entry takes the base addresses of the constant, mutable and activations areas, in this
  // order, and returns 0 on success.
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "qnet"));
  ASSERT_NE(entry, nullptr) << dlerror();

  Area constant{size_t(constSize), size_t(align)};
  Area mutableArea{size_t(mutableSize), size_t(align)};
  Area activations{size_t(actSize), size_t(align)};
  std::copy(weights.begin(), weights.end(), constant.data);
  // Filled by the same seeded function as the JIT's input, so both runs start from equal bytes.
  Tensor in(*input->getType(0));
  fillInput(in);
  std::memcpy(mutableArea.data + inOffset, in.getUnsafePtr(),
              in.getSizeInBytes());
  // Drops the JIT's calls, so the comparison below sees the bundle's own. Names and order must
  // both match.
  hifi_test::reset();
  EXPECT_EQ(entry(constant.data, mutableArea.data, activations.data), 0);
  EXPECT_EQ(hifi_test::callNames(), jitCalls);
  Tensor bundleOut(jitOut.getType());
  std::memcpy(bundleOut.getUnsafePtr(), mutableArea.data + outOffset,
              bundleOut.getSizeInBytes());
  EXPECT_TRUE(sameValues(bundleOut, jitOut, 0.0, [](double) { return 0.0; }));
  // Unloaded last, after the final use of entry. The compared output is a copy in this program's
  // memory and does not depend on the library.
  dlclose(handle);
}

} // namespace
