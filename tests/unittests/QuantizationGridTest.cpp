// Small ONNX networks with the shapes that quantization has to get right
// (a SiLU with a squeeze-excite block, Clip(0, 6) after convolutions, a
// Concat of Relu branches, a Gemm with transB = 1) quantized in every cell
// of the grid: every schema, Int8 and Int16, plain, row-wise and
// channelwise, on both backends. Each cell is profiled on the interpreter,
// quantized, compiled and run, and must stay within a few quanta of the
// float network, which the test computes itself. The compiled function is
// then written as ONNX (custom operators, plain and zipped; standard
// operators) and read back: compiled again, each read-back computes bit for
// bit what the same function compiled again in the process computes. On the
// CPU backend, whose LLVM compiles are slow, the custom-operator read-back
// is run and the other modes must give the same optimized graph.

#include "InputTestSupport.h"
#include "ONNXWriterTestSupport.h"
#include "QuantizationSchemas.h"

#include "tarq/Backends/Backends.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Exporter/ONNXModelWriter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Importer/ONNXModelLoader.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Quantization/Base/Base.h"
#include "tarq/Quantization/Quantization.h"

#include "gtest/gtest.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tarq;
using namespace tarq::quantization_test;
using Kind = Kinded::Kind;

namespace {

//===----------------------------------------------------------------------===//
// Networks built as ONNX models beside their float values
//===----------------------------------------------------------------------===//

/// A value of the network being built: its ONNX name, its NCHW (or [N, F])
/// dimensions and its float elements for the one input, computed here
/// operator by operator from the ONNX definitions.
struct Value {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float> data;
  size_t size() const { return data.size(); }
};

/// Builds an ONNX model (opset 13) of one float input "x" and one output
/// "y", and evaluates every operator on the input as it is added.
class NetBuilder {
public:
  explicit NetBuilder(const std::vector<int64_t> &dims) {
    model_.set_ir_version(7);
    model_.add_opset_import()->set_version(13);
    graph_ = model_.mutable_graph();
    graph_->set_name("grid");
    addValueInfo(graph_->mutable_input(), "x", dims);
    input_.name = "x";
    input_.dims = dims;
    input_.data.resize(count(dims));
    for (size_t i = 0; i < input_.size(); ++i) {
      input_.data[i] = 1.5f * std::sin(0.37f * float(i));
    }
  }

  const Value &input() const { return input_; }

  /// A 2-D convolution of stride 1 with "same" pads and a bias.
  Value conv(const Value &x, int64_t out, int64_t k, int64_t group = 1) {
    const int64_t n = x.dims[0], c = x.dims[1], h = x.dims[2], w = x.dims[3];
    const int64_t cg = c / group, og = out / group, p = k / 2;
    std::vector<float> W =
        weights({out, cg, k, k}, 1.5f / std::sqrt(float(cg * k * k)));
    std::vector<float> B = weights({out}, 0.2f);
    Value y = result({n, out, h, w});
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t o = 0; o < out; ++o) {
        const int64_t g = o / og;
        for (int64_t i = 0; i < h; ++i) {
          for (int64_t j = 0; j < w; ++j) {
            double sum = B[o];
            for (int64_t ci = 0; ci < cg; ++ci) {
              for (int64_t ki = 0; ki < k; ++ki) {
                for (int64_t kj = 0; kj < k; ++kj) {
                  const int64_t ii = i + ki - p, jj = j + kj - p;
                  if (ii < 0 || ii >= h || jj < 0 || jj >= w) {
                    continue;
                  }
                  sum +=
                      double(
                          x.data[((b * c + g * cg + ci) * h + ii) * w + jj]) *
                      W[((o * cg + ci) * k + ki) * k + kj];
                }
              }
            }
            y.data[((b * out + o) * h + i) * w + j] = float(sum);
          }
        }
      }
    }
    node("Conv", {x.name, names_[names_.size() - 2], names_.back()}, y,
         {ints("kernel_shape", {k, k}), ints("pads", {p, p, p, p}),
          integer("group", group)});
    return y;
  }

  /// Clip with its limits as inputs, as opset 11 and later give them.
  Value clip(const Value &x, float lo, float hi) {
    Value y = map(x, [=](float v) { return std::min(std::max(v, lo), hi); });
    node("Clip", {x.name, scalar(lo), scalar(hi)}, y);
    return y;
  }

  Value relu(const Value &x) {
    Value y = map(x, [](float v) { return std::max(v, 0.0f); });
    node("Relu", {x.name}, y);
    return y;
  }

  Value sigmoid(const Value &x) {
    Value y = map(
        x, [](float v) { return float(1.0 / (1.0 + std::exp(-double(v)))); });
    node("Sigmoid", {x.name}, y);
    return y;
  }

  /// a * b, b of a's dimensions or of [N, C, 1, 1] broadcast over a's
  /// spatial dimensions.
  Value mul(const Value &a, const Value &b) {
    Value y = result(a.dims);
    const size_t spatial = a.size() / b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      y.data[i] = a.data[i] * b.data[i / spatial];
    }
    node("Mul", {a.name, b.name}, y);
    return y;
  }

  Value globalAveragePool(const Value &x) {
    const int64_t n = x.dims[0], c = x.dims[1];
    const size_t hw = x.size() / size_t(n * c);
    Value y = result({n, c, 1, 1});
    for (size_t i = 0; i < y.size(); ++i) {
      double sum = 0;
      for (size_t j = 0; j < hw; ++j) {
        sum += x.data[i * hw + j];
      }
      y.data[i] = float(sum / double(hw));
    }
    node("GlobalAveragePool", {x.name}, y);
    return y;
  }

  /// A 2x2 max pool of stride 2.
  Value maxPool(const Value &x) {
    const int64_t n = x.dims[0], c = x.dims[1], h = x.dims[2], w = x.dims[3];
    Value y = result({n, c, h / 2, w / 2});
    for (int64_t b = 0; b < n * c; ++b) {
      for (int64_t i = 0; i < h / 2; ++i) {
        for (int64_t j = 0; j < w / 2; ++j) {
          float m = -INFINITY;
          for (int64_t di = 0; di < 2; ++di) {
            for (int64_t dj = 0; dj < 2; ++dj) {
              m = std::max(m, x.data[(b * h + 2 * i + di) * w + 2 * j + dj]);
            }
          }
          y.data[(b * (h / 2) + i) * (w / 2) + j] = m;
        }
      }
    }
    node("MaxPool", {x.name}, y,
         {ints("kernel_shape", {2, 2}), ints("strides", {2, 2})});
    return y;
  }

  /// a and b joined along the channels.
  Value concat(const Value &a, const Value &b) {
    const int64_t n = a.dims[0];
    Value y = result({n, a.dims[1] + b.dims[1], a.dims[2], a.dims[3]});
    const size_t sa = a.size() / size_t(n), sb = b.size() / size_t(n);
    for (int64_t i = 0; i < n; ++i) {
      std::copy_n(a.data.begin() + i * sa, sa, y.data.begin() + i * (sa + sb));
      std::copy_n(b.data.begin() + i * sb, sb,
                  y.data.begin() + i * (sa + sb) + sa);
    }
    node("Concat", {a.name, b.name}, y, {integer("axis", 1)});
    return y;
  }

  /// x viewed with the dimensions \p dims.
  Value reshape(const Value &x, const std::vector<int64_t> &dims) {
    Value y = result(dims);
    y.data = x.data;
    onnx::TensorProto *shape = graph_->add_initializer();
    shape->set_name("shape" + std::to_string(count_++));
    shape->set_data_type(onnx::TensorProto::INT64);
    shape->add_dims(int64_t(dims.size()));
    for (int64_t d : dims) {
      shape->add_int64_data(d);
    }
    node("Reshape", {x.name, shape->name()}, y);
    return y;
  }

  /// x with its dimensions permuted: dimension i of the result is
  /// dimension perm[i] of x.
  Value transpose(const Value &x, const std::vector<int64_t> &perm) {
    const size_t rank = x.dims.size();
    std::vector<int64_t> dims(rank);
    for (size_t i = 0; i < rank; ++i) {
      dims[i] = x.dims[perm[i]];
    }
    Value y = result(dims);
    std::vector<size_t> inStride(rank, 1), index(rank, 0);
    for (size_t i = rank - 1; i > 0; --i) {
      inStride[i - 1] = inStride[i] * size_t(x.dims[i]);
    }
    for (size_t o = 0; o < y.size(); ++o) {
      size_t from = 0;
      for (size_t i = 0; i < rank; ++i) {
        from += index[i] * inStride[perm[i]];
      }
      y.data[o] = x.data[from];
      for (size_t i = rank; i-- > 0;) {
        if (++index[i] < size_t(dims[i])) {
          break;
        }
        index[i] = 0;
      }
    }
    node("Transpose", {x.name}, y, {ints("perm", perm)});
    return y;
  }

  /// x split into its first and its second half of channels.
  std::pair<Value, Value> splitChannels(const Value &x) {
    const int64_t n = x.dims[0], c = x.dims[1];
    const size_t plane = x.size() / size_t(n * c);
    std::vector<int64_t> half = x.dims;
    half[1] = c / 2;
    Value a = result(half), b = result(half);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t ch = 0; ch < c; ++ch) {
        Value &to = ch < c / 2 ? a : b;
        const int64_t k = ch % (c / 2);
        std::copy_n(x.data.begin() + (i * c + ch) * plane, plane,
                    to.data.begin() + (i * (c / 2) + k) * plane);
      }
    }
    onnx::NodeProto *sp = graph_->add_node();
    sp->set_op_type("Split");
    sp->set_name("Split_" + a.name);
    sp->add_input(x.name);
    sp->add_output(a.name);
    sp->add_output(b.name);
    *sp->add_attribute() = integer("axis", 1);
    return {a, b};
  }

  Value flatten(const Value &x) {
    Value y = result({x.dims[0], int64_t(x.size()) / x.dims[0]});
    y.data = x.data;
    node("Flatten", {x.name}, y);
    return y;
  }

  /// x [N, K] times the transpose of a [M, K] weight matrix, plus a bias:
  /// a Linear layer as PyTorch writes it.
  Value gemmTransB(const Value &x, int64_t out) {
    const int64_t n = x.dims[0], k = x.dims[1];
    std::vector<float> W = weights({out, k}, 1.0f / std::sqrt(float(k)));
    std::vector<float> B = weights({out}, 0.2f);
    Value y = result({n, out});
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t o = 0; o < out; ++o) {
        double sum = B[o];
        for (int64_t j = 0; j < k; ++j) {
          sum += double(x.data[i * k + j]) * W[o * k + j];
        }
        y.data[i * out + o] = float(sum);
      }
    }
    node("Gemm", {x.name, names_[names_.size() - 2], names_.back()}, y,
         {integer("transB", 1)});
    return y;
  }

  /// The model with \p y as its output "y".
  std::string finish(const Value &y) {
    onnx::NodeProto *n = graph_->add_node();
    n->set_op_type("Identity");
    n->set_name("output");
    n->add_input(y.name);
    n->add_output("y");
    addValueInfo(graph_->mutable_output(), "y", y.dims);
    return model_.SerializeAsString();
  }

private:
  static size_t count(const std::vector<int64_t> &dims) {
    size_t n = 1;
    for (int64_t d : dims) {
      n *= size_t(d);
    }
    return n;
  }

  static void
  addValueInfo(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> *list,
               const std::string &name, const std::vector<int64_t> &dims) {
    onnx::ValueInfoProto *v = list->Add();
    v->set_name(name);
    auto *tensor = v->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) {
      tensor->mutable_shape()->add_dim()->set_dim_value(d);
    }
  }

  static onnx::AttributeProto ints(const std::string &name,
                                   const std::vector<int64_t> &values) {
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto::INTS);
    for (int64_t v : values) {
      a.add_ints(v);
    }
    return a;
  }

  static onnx::AttributeProto integer(const std::string &name, int64_t v) {
    onnx::AttributeProto a;
    a.set_name(name);
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(v);
    return a;
  }

  /// Uniform in [-1, 1), from a fixed linear congruential sequence.
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return float(state_ >> 8) / float(1u << 23) - 1.0f;
  }

  /// An initializer of \p dims drawn in [-\p scale, \p scale); its name is
  /// the last of names_.
  std::vector<float> weights(const std::vector<int64_t> &dims, float scale) {
    onnx::TensorProto *t = graph_->add_initializer();
    t->set_name("w" + std::to_string(count_++));
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) {
      t->add_dims(d);
    }
    std::vector<float> values(count(dims));
    for (float &v : values) {
      v = scale * next();
      t->add_float_data(v);
    }
    names_.push_back(t->name());
    return values;
  }

  std::string scalar(float v) {
    onnx::TensorProto *t = graph_->add_initializer();
    t->set_name("s" + std::to_string(count_++));
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_float_data(v);
    return t->name();
  }

  Value result(const std::vector<int64_t> &dims) {
    Value y;
    y.name = "v" + std::to_string(count_++);
    y.dims = dims;
    y.data.resize(count(dims));
    return y;
  }

  Value map(const Value &x, const std::function<float(float)> &f) {
    Value y = result(x.dims);
    std::transform(x.data.begin(), x.data.end(), y.data.begin(), f);
    return y;
  }

  void node(const std::string &op, const std::vector<std::string> &inputs,
            const Value &y,
            const std::vector<onnx::AttributeProto> &attrs = {}) {
    onnx::NodeProto *n = graph_->add_node();
    n->set_op_type(op);
    n->set_name(op + "_" + y.name);
    for (const std::string &in : inputs) {
      n->add_input(in);
    }
    n->add_output(y.name);
    for (const onnx::AttributeProto &a : attrs) {
      *n->add_attribute() = a;
    }
  }

  onnx::ModelProto model_;
  onnx::GraphProto *graph_;
  Value input_;
  std::vector<std::string> names_;
  uint32_t state_ = 12345;
  int count_ = 0;
};

/// A network of the grid: its model, its input and its float output.
struct GridNet {
  const char *name;
  std::string model;
  Value input, output;
};

const std::vector<int64_t> inputDims = {2, 3, 8, 8};

/// Conv, Clip(0, 6), depthwise Conv, Clip(0, 6), Conv, SiLU (x times its
/// sigmoid), a squeeze-excite block (average, Conv, Relu, Conv, Sigmoid,
/// scale), average and a Gemm with transB = 1.
GridNet siluSqueezeExcite() {
  NetBuilder b(inputDims);
  Value v = b.clip(b.conv(b.input(), 8, 3), 0.0f, 6.0f);
  v = b.clip(b.conv(v, 8, 3, 8), 0.0f, 6.0f);
  v = b.conv(v, 8, 1);
  v = b.mul(v, b.sigmoid(v));
  Value gate = b.relu(b.conv(b.globalAveragePool(v), 4, 1));
  gate = b.sigmoid(b.conv(gate, 8, 1));
  v = b.mul(v, gate);
  Value y = b.gemmTransB(b.flatten(b.globalAveragePool(v)), 10);
  return {"SiluSqueezeExcite", b.finish(y), b.input(), y};
}

/// Conv, Relu, a squeeze Conv and Relu, two expanding Conv and Relu
/// branches joined by a Concat, MaxPool, average and a Gemm with transB = 1:
/// the Fire module of SqueezeNet.
GridNet reluBranchesConcat() {
  NetBuilder b(inputDims);
  Value v = b.relu(b.conv(b.input(), 8, 3));
  v = b.relu(b.conv(v, 4, 1));
  Value wide = b.relu(b.conv(v, 8, 3));
  Value narrow = b.relu(b.conv(v, 8, 1));
  v = b.maxPool(b.concat(narrow, wide));
  Value y = b.gemmTransB(b.flatten(b.globalAveragePool(v)), 10);
  return {"ReluBranchesConcat", b.finish(y), b.input(), y};
}

/// Conv, Clip(0, 6), Conv, Clip(0, 6), average and a Gemm with transB = 1:
/// the clipped layers of MobileNetV2 and nothing else.
GridNet convClip6() {
  NetBuilder b(inputDims);
  Value v = b.clip(b.conv(b.input(), 8, 3), 0.0f, 6.0f);
  v = b.clip(b.conv(v, 8, 3), 0.0f, 6.0f);
  Value y = b.gemmTransB(b.flatten(b.globalAveragePool(v)), 10);
  return {"ConvClip6", b.finish(y), b.input(), y};
}

/// Conv, Relu, a Reshape to [N, F] and a Gemm with transB = 1: the Relu's
/// narrowed range must reach the Gemm through the Reshape.
GridNet reluThenReshape() {
  NetBuilder b(inputDims);
  Value v = b.relu(b.conv(b.input(), 4, 3));
  v = b.reshape(v, {v.dims[0], int64_t(v.size()) / v.dims[0]});
  Value y = b.gemmTransB(v, 10);
  return {"ReluThenReshape", b.finish(y), b.input(), y};
}

/// Conv, Clip(0, 6), a Transpose to NHWC, a Reshape to [N, F] and a Gemm
/// with transB = 1.
GridNet clip6ThenTranspose() {
  NetBuilder b(inputDims);
  Value v = b.clip(b.conv(b.input(), 4, 3), 0.0f, 6.0f);
  v = b.transpose(v, {0, 2, 3, 1});
  v = b.reshape(v, {v.dims[0], int64_t(v.size()) / v.dims[0]});
  Value y = b.gemmTransB(v, 10);
  return {"Clip6ThenTranspose", b.finish(y), b.input(), y};
}

/// A ShuffleNet unit: the channels split in two, one half through Conv
/// and Relu, joined again, and shuffled (Reshape to [N, 2, C/2, H, W],
/// Transpose of the two group dimensions, Reshape back); then average and
/// a Gemm with transB = 1.
GridNet shuffleNetUnit() {
  NetBuilder b(inputDims);
  Value v = b.relu(b.conv(b.input(), 8, 3));
  auto halves = b.splitChannels(v);
  Value branch = b.relu(b.conv(halves.second, 4, 1));
  v = b.concat(halves.first, branch);
  const std::vector<int64_t> d = v.dims;
  v = b.reshape(v, {d[0], 2, d[1] / 2, d[2], d[3]});
  v = b.transpose(v, {0, 2, 1, 3, 4});
  v = b.reshape(v, d);
  Value y = b.gemmTransB(b.flatten(b.globalAveragePool(v)), 10);
  return {"ShuffleNetUnit", b.finish(y), b.input(), y};
}

//===----------------------------------------------------------------------===//
// Loading, compiling and running
//===----------------------------------------------------------------------===//

struct Loaded {
  std::unique_ptr<Module> M = std::make_unique<Module>();
  Function *F = nullptr;
  PlaceholderBindings bindings;
  Placeholder *in = nullptr, *out = nullptr;
};

/// The model \p bytes, or the zip archive at \p zipPath, in a module of its
/// own; its input is the placeholder no Save writes.
Expected<std::unique_ptr<Loaded>> load(const std::string &bytes,
                                       const std::string &zipPath = "") {
  auto net = std::make_unique<Loaded>();
  net->F = net->M->createFunction("main");
  Error err = Error::empty();
  const bool zip = !zipPath.empty();
  ONNXModelLoader loader(zip ? zipPath : "model.onnx", {}, {}, *net->F, &err,
                         zip, nullptr, /*disableConstFoldInLoader=*/false,
                         /*loadIntoExistingModule=*/false, nullptr,
                         zip ? nullptr : &bytes);
  RETURN_IF_ERR(std::move(err));
  for (Placeholder *PH : net->M->getPlaceholders()) {
    bool saved = false;
    for (const NodeUse &use : PH->getUsers()) {
      saved |= llvm::isa<SaveNode>(use.getUser());
    }
    (saved ? net->out : net->in) = PH;
  }
  RETURN_ERR_IF_NOT(net->in && net->out, "no input or no output");
  return Expected<std::unique_ptr<Loaded>>(std::move(net));
}

/// Optimizes \p F of \p net for \p B with \p cctx, compiles and runs it on
/// \p input; the output.
Expected<std::vector<float>> compileAndRun(Loaded &net, Function *F,
                                           const Backend &B,
                                           CompilationContext &cctx,
                                           const Value &input) {
  RETURN_IF_ERR(optimizeFunction(F, B, cctx));
  std::unique_ptr<CompiledFunction> compiled;
  ASSIGN_VALUE_OR_RETURN_ERR(compiled, B.compile(F, cctx.backendOptions));
  for (Placeholder *PH : net.M->getPlaceholders()) {
    if (!net.bindings.get(PH)) {
      net.bindings.allocate(PH);
    }
  }
  Tensor *in = net.bindings.get(net.in);
  RETURN_ERR_IF_NOT(in->size() == input.size(), "the input has another size");
  std::memcpy(in->getUnsafePtr(), input.data.data(),
              input.size() * sizeof(float));
  ExecutionContext context(
      std::make_unique<PlaceholderBindings>(std::move(net.bindings)));
  RETURN_IF_ERR(compiled->execute(&context));
  net.bindings = std::move(*context.getPlaceholderBindings());
  auto H = net.bindings.get(net.out)->getHandle<float>();
  std::vector<float> out(H.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = H.raw(i);
  }
  return out;
}

/// The elements of \p S as the constant that folding it makes holds them,
/// or an empty tensor for a kind the grid does not make.
Tensor materialize(const SplatNode &S) {
  const Type &ty = *S.getResult().getType();
  const TensorQuantizationParams p{ty.isQuantizedType() ? ty.getScale() : 1,
                                   ty.isQuantizedType() ? ty.getOffset() : 0};
  Tensor T(ty);
  switch (ty.getElementType()) {
  case ElemKind::FloatTy:
    T.getHandle<float>().clear(S.getValue());
    break;
  case ElemKind::Int8QTy:
    T.getHandle<int8_t>().clear(
        quantization::quantizeValue<int8_t>(S.getValue(), p));
    break;
  case ElemKind::Int16QTy:
    T.getHandle<int16_t>().clear(
        quantization::quantizeValue<int16_t>(S.getValue(), p));
    break;
  case ElemKind::Int32QTy:
    T.getHandle<int32_t>().clear(
        quantization::quantizeValue<int32_t>(S.getValue(), p));
    break;
  default:
    return Tensor();
  }
  return T;
}

std::string payloadText(const Tensor &T) {
  return "values " + T.getType().toString() + " " +
         std::to_string(llvm::hash_value(
             llvm::StringRef(T.getUnsafePtr(), T.getSizeInBytes())));
}

/// Whether every element of \p C is written over before it is read: its
/// one user is an InsertTensor that fills it whole, as a tile lowered onto a
/// Touch does (and the Touch, folded at load, holds whatever it held).
bool isOverwritten(const Constant &C) {
  if (C.getNumUsers() != 1) {
    return false;
  }
  const auto *I =
      llvm::dyn_cast<InsertTensorNode>(C.getUsers().begin()->getUser());
  if (!I || I->getBig().getNode() != &C) {
    return false;
  }
  llvm::ArrayRef<dim_t> big = I->getBig().dims(), small = I->getSmall().dims();
  for (unsigned start : I->getStart()) {
    if (start != 0) {
      return false;
    }
  }
  for (size_t d = 0; d < big.size(); ++d) {
    const dim_t covered = small[d] * (d == I->getAxis() ? I->getCount() : 1);
    if (covered != big[d]) {
      return false;
    }
  }
  return true;
}

std::string canonicalGraph(const Function &F) {
  std::unordered_map<const Node *, size_t> place;
  std::string text;
  std::function<void(const Node *)> visit = [&](const Node *N) {
    if (place.count(N)) {
      return;
    }
    for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
      visit(N->getNthInput(i).getNode());
    }
    place[N] = place.size();
    text += "#" + std::to_string(place[N]) + "\n";
    // A constant and a splat of the same values are the same operand, in
    // whatever layout the constant is kept.
    if (const auto *C = llvm::dyn_cast<Constant>(N)) {
      text += isOverwritten(*C)
                  ? "overwritten " + C->getPayload().getType().toString()
                  : payloadText(C->getPayload());
      text += "\n";
      return;
    }
    if (const auto *S = llvm::dyn_cast<SplatNode>(N)) {
      const Tensor T = materialize(*S);
      if (T.getUnsafePtr()) {
        text += payloadText(T) + "\n";
        return;
      }
    }
    // A quantized clip cuts at the stored values nearest its limits: the
    // standard operators write those, not the limits.
    const auto *clip = llvm::dyn_cast<ClipNode>(N);
    const bool clipsCodes =
        clip && clip->getResult().getType()->isQuantizedType();
    // A standard Reshape carries no layout: it reads back as any layout.
    const bool reshape = llvm::isa<ReshapeNode>(N);
    std::istringstream desc(N->getDebugDesc());
    for (std::string line; std::getline(desc, line);) {
      if (line.rfind("Name :", 0) == 0 || line.rfind("Users :", 0) == 0 ||
          (reshape && line.rfind("Layout :", 0) == 0)) {
        continue;
      }
      if (clipsCodes &&
          (line.rfind("Min :", 0) == 0 || line.rfind("Max :", 0) == 0)) {
        const Type &ty = *clip->getResult().getType();
        const float limit = line[1] == 'i' ? clip->getMin() : clip->getMax();
        const auto range = quantization::getQuantizedRange(ty.getElementType());
        const double code =
            std::min(std::max(double(std::nearbyint(limit / ty.getScale() +
                                                    float(ty.getOffset()))),
                              double(range.first)),
                     double(range.second));
        line = line.substr(0, 6) + std::to_string(int64_t(code));
      }
      text += line + "\n";
    }
    for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
      const NodeValue v = N->getNthInput(i);
      text += "input " + std::to_string(i) + " from #" +
              std::to_string(place[v.getNode()]) + ":" +
              std::to_string(v.getResNo()) + "\n";
    }
  };
  std::vector<const SaveNode *> saves;
  for (const Node &N : F.getNodes()) {
    if (const auto *S = llvm::dyn_cast<SaveNode>(&N)) {
      saves.push_back(S);
    }
  }
  std::sort(
      saves.begin(), saves.end(), [](const SaveNode *a, const SaveNode *b) {
        return a->getPlaceholder()->getName() < b->getPlaceholder()->getName();
      });
  for (const SaveNode *S : saves) {
    visit(S);
  }
  return text;
}

size_t countKind(const Function &F, Kind kind) {
  size_t n = 0;
  for (const Node &N : F.getNodes()) {
    n += N.getKind() == kind;
  }
  return n;
}

/// The convolutions of \p F with a scale per output channel, in the graph's
/// kind or in the CPU backend's packed ones, which carry the scales.
size_t countChannelwiseConvolutions(const Function &F) {
  size_t n = countKind(F, Kind::ChannelwiseQuantizedConvolutionNodeKind);
  for (const Node &N : F.getNodes()) {
    if (const auto *C = llvm::dyn_cast<CPUQConvNode>(&N)) {
      n += !C->getFilterScales().empty();
    } else if (const auto *L = llvm::dyn_cast<CPUQConvLookupNode>(&N)) {
      n += !L->getFilterScales().empty();
    }
  }
  return n;
}

//===----------------------------------------------------------------------===//
// The grid
//===----------------------------------------------------------------------===//

enum class Rewrite { Plain, Rowwise, Channelwise };
const std::pair<Rewrite, const char *> rewrites[] = {
    {Rewrite::Plain, "plain"},
    {Rewrite::Rowwise, "row-wise"},
    {Rewrite::Channelwise, "channelwise"},
};

/// How a compiled function is written.
struct WriteMode {
  const char *name;
  bool customOps;
  bool zip;
};
const WriteMode writeModes[] = {
    {"custom operators", true, false},
    {"standard operators", false, false},
    {"custom operators, zipped", true, true},
};

/// \p F written in \p mode: the bytes, or the path of the zip archive in
/// \p dir (the string is then empty and \p zipPath set).
Expected<std::string> write(Function &F, const WriteMode &mode,
                            const testing_support::ScratchDir &dir,
                            std::string &zipPath) {
  if (!mode.zip) {
    zipPath.clear();
    return mode.customOps ? writer_test::writeCustom(F)
                          : writer_test::writeStandard(F);
  }
  zipPath = dir.path("model.zip");
  Error err = Error::empty();
  ONNXModelWriter writer(zipPath, F, 7, 13, &err, /*textMode=*/false,
                         /*zipMode=*/true, mode.customOps);
  RETURN_IF_ERR(std::move(err));
  return std::string();
}

/// The step of \p precision under \p schema for the range of \p values: a
/// quantum of the network's output.
float quantumOf(const std::vector<float> &values, quantization::Schema schema,
                ElemKind precision) {
  const auto range = std::minmax_element(values.begin(), values.end());
  return quantization::chooseQuantizationParams({*range.first, *range.second},
                                                schema, precision)
      .scale;
}

float largestDifference(const std::vector<float> &a,
                        const std::vector<float> &b) {
  float d = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d = std::max(d, std::fabs(a[i] - b[i]));
  }
  return d;
}

/// Quanta of the output that a cell may be off the float network: the
/// error of every layer's rounding, carried to the output.
constexpr float quantaAllowed = 4;

/// The profile of \p net over its input, recorded on the interpreter; none
/// when tarq's own float compile disagrees with the float network as the
/// test computes it, which every cell is compared with.
std::vector<NodeProfilingInfo> checkedProfileOf(const GridNet &net) {
  std::unique_ptr<Backend> B(createBackend("Interpreter"));
  for (bool profiling : {false, true}) {
    auto loaded = load(net.model);
    EXPECT_TRUE(bool(loaded)) << ERR_TO_STRING(loaded.takeError(), false);
    if (!loaded) {
      return {};
    }
    LoweredInfoMap lowered;
    CompilationContext cctx(&(*loaded)->bindings, &lowered);
    if (profiling) {
      cctx.precisionConfiguration.quantizationMode =
          PrecisionConfiguration::QuantizationMode::Profile;
    }
    auto out = compileAndRun(**loaded, (*loaded)->F, *B, cctx, net.input);
    EXPECT_TRUE(bool(out)) << ERR_TO_STRING(out.takeError(), false);
    if (!out) {
      return {};
    }
    if (profiling) {
      return quantization::generateNodeProfilingInfos((*loaded)->bindings,
                                                      (*loaded)->F, lowered);
    }
    if (largestDifference(*out, net.output.data) > 1e-5f) {
      ADD_FAILURE() << "the float network computes otherwise";
      return {};
    }
  }
  return {};
}

/// One cell of the grid: \p net quantized with \p profile under \p s to
/// \p precision with \p rewrite on \p backend, run, compiled again and
/// read back in every writer mode (archives in \p dir).
void runCell(const GridNet &net, const std::vector<NodeProfilingInfo> &profile,
             const char *backend, const SchemaCase &s, ElemKind precision,
             const std::pair<Rewrite, const char *> &rewrite,
             const testing_support::ScratchDir &dir) {
  const bool interpreter = std::string(backend) == "Interpreter";
  SCOPED_TRACE(std::string(net.name) + ", " + s.name + ", " +
               Type::getElementName(precision).str() + ", " + rewrite.second +
               ", " + backend);
  std::unique_ptr<Backend> B(createBackend(backend));
  auto loaded = load(net.model);
  ASSERT_TRUE(bool(loaded)) << ERR_TO_STRING(loaded.takeError(), false);
  Loaded &q = **loaded;
  LoweredInfoMap lowered;
  CompilationContext cctx(&q.bindings, &lowered);
  PrecisionConfiguration &pc = cctx.precisionConfiguration;
  pc.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
  auto &config = pc.quantizationConfiguration;
  config.infos = profile;
  config.schema = s.schema;
  config.precision = precision;
  config.enableRowwise = rewrite.first == Rewrite::Rowwise;
  config.enableChannelwise = rewrite.first == Rewrite::Channelwise;
  const float quantum = quantumOf(net.output.data, s.schema, precision);
  // An LLVM compile is slow: on the CPU backend the function is only
  // optimized here, and its numbers are those of the compile below.
  if (interpreter) {
    auto out = compileAndRun(q, q.F, *B, cctx, net.input);
    ASSERT_TRUE(bool(out)) << ERR_TO_STRING(out.takeError(), false);
    EXPECT_LE(largestDifference(*out, net.output.data), quantaAllowed * quantum)
        << "a quantum is " << quantum;
  } else {
    Error err = optimizeFunction(q.F, *B, cctx);
    ASSERT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
  }

  // The rewrite asked for is made wherever the backend runs it:
  // int8 row-wise layers on both; channelwise convolutions in int8
  // on both and in int16 on the interpreter, where the CPU backend
  // keeps 16-bit convolutions in float.
  const bool int8 = precision == ElemKind::Int8QTy;
  EXPECT_EQ(countKind(*q.F, Kind::RowwiseQuantizedFullyConnectedNodeKind) > 0,
            rewrite.first == Rewrite::Rowwise && int8);
  EXPECT_EQ(countChannelwiseConvolutions(*q.F) > 0,
            rewrite.first == Rewrite::Channelwise && (int8 || interpreter));

  // Compiled again in the process, with what a read-back is
  // compiled with: a context that knows nothing of the quantization.
  Function *again = q.F->clone("again");
  CompilationContext againCtx(&q.bindings);
  auto reference = compileAndRun(q, again, *B, againCtx, net.input);
  ASSERT_TRUE(bool(reference)) << ERR_TO_STRING(reference.takeError(), false);
  q.M->eraseFunction(again);
  EXPECT_LE(largestDifference(*reference, net.output.data),
            quantaAllowed * quantum)
      << "compiled again; a quantum is " << quantum;

  // Read back in each mode. The read-backs compute what the function
  // compiled again computes, bit for bit. LLVM compiles are slow: on
  // the CPU backend the custom-operator read-back is run, and the
  // other modes are held to the same optimized graph.
  std::string customGraph;
  for (const WriteMode &mode : writeModes) {
    SCOPED_TRACE(mode.name);
    std::string zipPath;
    auto bytes = write(*q.F, mode, dir, zipPath);
    ASSERT_TRUE(bool(bytes)) << ERR_TO_STRING(bytes.takeError(), false);
    auto back = load(*bytes, zipPath);
    ASSERT_TRUE(bool(back)) << ERR_TO_STRING(back.takeError(), false);
    Loaded &r = **back;
    CompilationContext backCtx(&r.bindings);
    const bool runs = interpreter || (mode.customOps && !mode.zip);
    if (runs) {
      auto readBack = compileAndRun(r, r.F, *B, backCtx, net.input);
      ASSERT_TRUE(bool(readBack)) << ERR_TO_STRING(readBack.takeError(), false);
      ASSERT_EQ(readBack->size(), reference->size());
      EXPECT_EQ(std::memcmp(readBack->data(), reference->data(),
                            reference->size() * sizeof(float)),
                0)
          << "the read-back is off by up to "
          << largestDifference(*readBack, *reference);
    } else {
      Error err = optimizeFunction(r.F, *B, backCtx);
      ASSERT_FALSE(bool(err)) << ERR_TO_STRING(std::move(err), false);
    }
    const std::string graph = canonicalGraph(*r.F);
    if (customGraph.empty()) {
      customGraph = graph;
    }
    EXPECT_EQ(graph, customGraph);
  }
}

/// A network of the grid and the backend its cells run on: one process
/// each, so that the slow LLVM compiles of the CPU cells spread over the
/// test runner's processes.
struct GridCase {
  const char *name;
  GridNet (*build)();
  const char *backend;
};

class QuantizationGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(QuantizationGrid, EveryCellIsCloseToFloatAndReadsBackAsItRuns) {
  const GridNet net = GetParam().build();
  testing_support::ScratchDir dir;
  const std::vector<NodeProfilingInfo> profile = checkedProfileOf(net);
  ASSERT_FALSE(profile.empty());
  for (const SchemaCase &s : schemas) {
    for (ElemKind precision : {ElemKind::Int8QTy, ElemKind::Int16QTy}) {
      for (const auto &rewrite : rewrites) {
        runCell(net, profile, GetParam().backend, s, precision, rewrite, dir);
      }
    }
  }
}

/// A network whose Clip(0, 6) layers a symmetric schema cannot narrow:
/// compiled again, read back in every writer mode and compiled with a
/// context that knows no schema, it computes what it computes compiled again
/// in the process, at both precisions.
TEST(QuantizationGridReadBack, ClippedLayersReadBackAsTheyRunUnderEverySchema) {
  const GridNet net = convClip6();
  testing_support::ScratchDir dir;
  const std::vector<NodeProfilingInfo> profile = checkedProfileOf(net);
  ASSERT_FALSE(profile.empty());
  for (const SchemaCase &s : schemas) {
    for (ElemKind precision : {ElemKind::Int8QTy, ElemKind::Int16QTy}) {
      runCell(net, profile, "Interpreter", s, precision, rewrites[0], dir);
    }
  }
}

/// Networks whose Relu or Clip(0, 6) comes before a Reshape or a
/// Transpose, whose type a narrowed range must take too: at both
/// precisions under every schema they run, compile again and read back in
/// every writer mode as they run.
class NarrowedBeforeShapeNodes : public ::testing::TestWithParam<GridCase> {};

TEST_P(NarrowedBeforeShapeNodes, RunCompileAgainAndReadBack) {
  const GridNet net = GetParam().build();
  testing_support::ScratchDir dir;
  const std::vector<NodeProfilingInfo> profile = checkedProfileOf(net);
  ASSERT_FALSE(profile.empty());
  for (const SchemaCase &s : schemas) {
    for (ElemKind precision : {ElemKind::Int8QTy, ElemKind::Int16QTy}) {
      runCell(net, profile, GetParam().backend, s, precision, rewrites[0],
              dir);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, NarrowedBeforeShapeNodes,
    ::testing::Values(
        GridCase{"ReluThenReshape", &reluThenReshape, "Interpreter"},
        GridCase{"Clip6ThenTranspose", &clip6ThenTranspose, "Interpreter"},
        GridCase{"ShuffleNetUnit", &shuffleNetUnit, "Interpreter"}),
    [](const ::testing::TestParamInfo<GridCase> &info) {
      return std::string(info.param.name) + "On" + info.param.backend;
    });

INSTANTIATE_TEST_SUITE_P(
    Networks, QuantizationGrid,
    ::testing::Values(
        GridCase{"SiluSqueezeExcite", &siluSqueezeExcite, "Interpreter"},
        GridCase{"SiluSqueezeExcite", &siluSqueezeExcite, "CPU"},
        GridCase{"ReluBranchesConcat", &reluBranchesConcat, "Interpreter"},
        GridCase{"ReluBranchesConcat", &reluBranchesConcat, "CPU"}),
    [](const ::testing::TestParamInfo<GridCase> &info) {
      return std::string(info.param.name) + "On" + info.param.backend;
    });

} // namespace
