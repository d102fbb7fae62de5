// Caffe2 fully-connected layers whose bias is a ConstantFill (a Splat in the
// graph), quantized to int8 with a profile recorded on the interpreter and
// run on the interpreter and the CPU backend: the bias becomes an int32
// constant as a given bias does, and the results stay within the rounding
// of the int8 steps of a float computation written out here.

#include "InputTestSupport.h"
#include "NetworkLoaders.h"

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace tarq;
using namespace tarq::test_networks;
using tarq::testing_support::ScratchDir;

namespace {

struct FillBiasCase {
  const char *what;
  dim_t batch, in, out;
  /// 2: a second out x out layer over the first's result, with the same
  /// ConstantFill as its bias.
  unsigned layers;
  float bias;
};

void PrintTo(const FillBiasCase &c, std::ostream *os) { *os << c.what; }

/// The input, in [-1, 1].
std::vector<float> inputOf(const FillBiasCase &c) {
  std::vector<float> x(c.batch * c.in);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = float((i * 37) % 29) / 14.0f - 1.0f;
  }
  return x;
}

/// The weights of layer \p layer, rows x cols as Caffe2 stores them (one
/// row per output), in [-0.5, 0.5].
std::vector<float> weightsOf(dim_t rows, dim_t cols, unsigned layer) {
  std::vector<float> w(rows * cols);
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = float((i * 13 + 5 + 7 * layer) % 23) / 22.0f - 0.5f;
  }
  return w;
}

std::string shapeArg(std::vector<dim_t> dims) {
  std::string s = "arg { name: \"shape\"";
  for (dim_t d : dims) {
    s += " ints: " + std::to_string(d);
  }
  return s + " }";
}

std::string givenFill(const std::string &name, dim_t rows, dim_t cols,
                      const std::vector<float> &values) {
  std::ostringstream s;
  s.precision(9);
  s << "op { type: \"GivenTensorFill\" output: \"" << name << "\" "
    << shapeArg({rows, cols}) << " arg { name: \"values\"";
  for (float v : values) {
    s << " floats: " << v;
  }
  s << " } }\n";
  return s.str();
}

/// The Caffe2 pair of the case, with x bound to its input.
Loader fillBiasNet(const FillBiasCase &c) {
  return [c](LoadedNetwork &net) -> Error {
    ScratchDir dir;
    std::ostringstream bias;
    bias.precision(9);
    bias << "op { type: \"ConstantFill\" output: \"b\" " << shapeArg({c.out})
         << " arg { name: \"value\" f: " << c.bias << " } }\n";
    std::string init = givenFill("w0", c.out, c.in, weightsOf(c.out, c.in, 0));
    std::string predict =
        "op { type: \"FC\" input: \"x\" input: \"w0\" input: \"b\" output: "
        "\"y0\" }\n";
    if (c.layers == 2) {
      init += givenFill("w1", c.out, c.out, weightsOf(c.out, c.out, 1));
      predict += "op { type: \"FC\" input: \"y0\" input: \"w1\" input: \"b\" "
                 "output: \"y1\" }\n";
    }
    init += bias.str();
    const std::string output = c.layers == 2 ? "y1" : "y0";
    predict += "external_input: \"x\"\nexternal_output: \"" + output + "\"\n";
    const std::string predictPath = dir.write("predict.pbtxt", predict);
    const std::string initPath = dir.write("init.pbtxt", init);
    net.F = net.M.createFunction("main");
    const char *names[] = {"x"};
    TypeRef types[] = {net.M.uniqueType(ElemKind::FloatTy, {c.batch, c.in})};
    Error err = Error::empty();
    Caffe2ModelLoader loader(predictPath, initPath, names, types, *net.F,
                             &err);
    RETURN_IF_ERR(std::move(err));
    allocateAll(net);
    Tensor x(ElemKind::FloatTy, {c.batch, c.in});
    const std::vector<float> values = inputOf(c);
    std::copy(values.begin(), values.end(), &x.getHandle<float>().raw(0));
    Placeholder *in;
    ASSIGN_VALUE_OR_RETURN_ERR(in, loader.getInputByName("x"));
    RETURN_IF_ERR(bindInput(net, in, x));
    Placeholder *out;
    ASSIGN_VALUE_OR_RETURN_ERR(out, loader.getOutputByName(output));
    net.outputs.push_back(out);
    return Error::success();
  };
}

/// The int8 step of values in [lo, hi]: the range, widened to hold 0,
/// over 255.
float stepOf(const std::vector<float> &v) {
  const auto mm = std::minmax_element(v.begin(), v.end());
  return (std::max(*mm.second, 0.0f) - std::min(*mm.first, 0.0f)) / 255.0f;
}

float largest(const std::vector<float> &v) {
  float m = 0;
  for (float e : v) {
    m = std::max(m, std::fabs(e));
  }
  return m;
}

/// The float result of the case, and how far the int8 one may be from it.
struct Reference {
  std::vector<float> y;
  float tolerance;
};

/// Each layer y = x W^T + b in float. With x off by at most ex per element
/// (half a step at the input, the previous layer's bound after it), the
/// weights by ew (half their step) and the int32 bias by half its step
/// sx sw, an int8 layer adds up exactly and rounds once to the step sy of
/// its result:
///   |yq - y| <= sum_k (|x_k| ew + |w_k| ex + ex ew) + sx sw / 2 + sy / 2.
Reference referenceOf(const FillBiasCase &c) {
  std::vector<float> x = inputOf(c);
  float sx = stepOf(x), ex = sx / 2;
  dim_t width = c.in;
  for (unsigned layer = 0; layer < c.layers; ++layer) {
    const std::vector<float> w = weightsOf(c.out, width, layer);
    std::vector<float> y(c.batch * c.out);
    for (dim_t n = 0; n < c.batch; ++n) {
      for (dim_t o = 0; o < c.out; ++o) {
        float sum = 0;
        for (dim_t k = 0; k < width; ++k) {
          sum += x[n * width + k] * w[o * width + k];
        }
        y[n * c.out + o] = sum + c.bias;
      }
    }
    const float sw = stepOf(w), ew = sw / 2;
    const float sy = stepOf(y);
    ex = float(width) * (largest(x) * ew + largest(w) * ex + ex * ew) +
         sx * sw / 2 + sy / 2;
    x = std::move(y);
    sx = sy;
    width = c.out;
  }
  return {x, ex};
}

class QuantizedFillBias
    : public ::testing::TestWithParam<std::tuple<FillBiasCase, const char *>> {
};

TEST_P(QuantizedFillBias, QuantizesAsAGivenBiasAndKeepsTheFloatResult) {
  const FillBiasCase &c = std::get<0>(GetParam());
  const char *backend = std::get<1>(GetParam());
  const Reference ref = referenceOf(c);
  // A bias that went missing would be seen: it is well beyond the bound.
  ASSERT_LT(ref.tolerance, std::fabs(c.bias) / 4);
  LoadedNetwork profiled;
  ASSERT_FALSE(ERR_TO_BOOL(fillBiasNet(c)(profiled)));
  const std::vector<NodeProfilingInfo> profile =
      recordProfile("Interpreter", profiled);
  ASSERT_FALSE(profile.empty());

  std::unique_ptr<Backend> B(createBackend(backend));
  ASSERT_TRUE(B);
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "int8" : "float");
    LoadedNetwork net;
    ASSERT_FALSE(ERR_TO_BOOL(fillBiasNet(c)(net)));
    LoweredInfoMap lowered;
    CompilationContext cctx(&net.bindings, &lowered);
    if (quantized) {
      PrecisionConfiguration &prec = cctx.precisionConfiguration;
      prec.quantizationMode = PrecisionConfiguration::QuantizationMode::Quantize;
      prec.quantizationConfiguration.infos = profile;
    }
    auto out = compileAndRun(*B, net, cctx);
    ASSERT_TRUE(bool(out)) << ERR_TO_STRING(out.takeError(), false);
    // Float sums in another order differ by a few ulps.
    const float tolerance = quantized ? ref.tolerance : 1e-4f;
    auto H = (*out)[0].getHandle<float>();
    ASSERT_EQ(H.size(), ref.y.size());
    for (size_t i = 0; i < ref.y.size(); ++i) {
      EXPECT_NEAR(H.raw(i), ref.y[i], tolerance) << i;
    }
    if (!quantized) {
      continue;
    }
    // Every layer runs in int8 over an int32 constant bias.
    unsigned layers = 0;
    for (const Node &N : net.F->getNodes()) {
      EXPECT_NE(N.getKind(), Kinded::Kind::SplatNodeKind) << N.getName().str();
      const auto *FC = llvm::dyn_cast<FullyConnectedNode>(&N);
      if (!FC) {
        continue;
      }
      ++layers;
      EXPECT_EQ(FC->getResult().getElementType(), ElemKind::Int8QTy);
      EXPECT_TRUE(llvm::isa<Constant>(FC->getBias().getNode()));
      EXPECT_EQ(FC->getBias().getElementType(), ElemKind::Int32QTy);
    }
    EXPECT_EQ(layers, c.layers);
  }
}

const FillBiasCase fillBiasCases[] = {
    {"Square16", 4, 16, 16, 1, 0.75f},
    {"NegativeBiasOfFiveOutputs", 3, 12, 5, 1, -1.5f},
    // One ConstantFill, the bias of two layers.
    {"SharedByTwoLayers", 2, 8, 8, 2, 1.25f},
};

INSTANTIATE_TEST_SUITE_P(
    Table, QuantizedFillBias,
    ::testing::Combine(::testing::ValuesIn(fillBiasCases),
                       ::testing::Values("Interpreter", "CPU")),
    [](const ::testing::TestParamInfo<QuantizedFillBias::ParamType> &info) {
      return std::string(std::get<0>(info.param).what) + "_" +
             std::get<1>(info.param);
    });

} // namespace
