#ifndef TARQ_TESTS_DIGITSREFERENCE_H
#define TARQ_TESTS_DIGITSREFERENCE_H

// The committed digit classifier computed by naive loops in double
// precision from its ONNX weights, and the rounding noise that int8
// quantization of every tensor adds, propagated through the same layers.
// The tests of the profile and of the quantized network compare tarq with
// these.

#include "onnx/onnx_pb.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tarq {
namespace testing_support {

/// A channels-first feature map, or a vector when h and w are 1.
struct Maps {
  unsigned c = 0, h = 1, w = 1;
  std::vector<double> v;

  Maps() = default;
  Maps(unsigned c, unsigned h, unsigned w, double fill = 0)
      : c(c), h(h), w(w), v(size_t(c) * h * w, fill) {}
  double &at(unsigned k, unsigned y, unsigned x) {
    return v[(size_t(k) * h + y) * w + x];
  }
  double at(unsigned k, unsigned y, unsigned x) const {
    return v[(size_t(k) * h + y) * w + x];
  }
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double max() const { return *std::max_element(v.begin(), v.end()); }
};

/// A weight tensor of the model, as doubles in ONNX order.
struct Weights {
  std::vector<int64_t> dims;
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double max() const { return *std::max_element(v.begin(), v.end()); }
};

class DigitsReference {
public:
  /// The outputs of the network's layers, in order.
  static constexpr const char *layers[] = {"conv1", "relu1",  "pool1", "conv2",
                                           "relu2", "pool2",  "fc1",   "relu3",
                                           "fc2",   "softmax"};

  explicit DigitsReference(const std::string &modelPath) {
    onnx::ModelProto model;
    std::ifstream in(modelPath, std::ios::binary);
    EXPECT_TRUE(model.ParseFromIstream(&in)) << modelPath;
    for (const onnx::TensorProto &t : model.graph().initializer()) {
      Weights &w = weights_[t.name()];
      w.dims.assign(t.dims().begin(), t.dims().end());
      if (t.has_raw_data()) {
        std::vector<float> values(t.raw_data().size() / sizeof(float));
        std::memcpy(values.data(), t.raw_data().data(),
                    values.size() * sizeof(float));
        w.v.assign(values.begin(), values.end());
      } else {
        w.v.assign(t.float_data().begin(), t.float_data().end());
      }
    }
    for (const char *name :
         {"net.features.0.weight", "net.features.0.bias",
          "net.features.3.weight", "net.features.3.bias",
          "net.classifier.1.weight", "net.classifier.1.bias",
          "net.classifier.3.weight", "net.classifier.3.bias"}) {
      EXPECT_FALSE(weights_[name].v.empty()) << name;
    }
  }

  /// Every layer's output for the input \p x (1 x 8 x 8).
  std::map<std::string, Maps> forward(const std::vector<float> &x) const {
    Maps input(1, 8, 8);
    input.v.assign(x.begin(), x.end());
    std::map<std::string, Maps> a;
    a["input"] = input;
    a["conv1"] =
        conv(input, w("net.features.0.weight"), w("net.features.0.bias"));
    a["relu1"] = relu(a["conv1"]);
    a["pool1"] = pool(a["relu1"]);
    a["conv2"] =
        conv(a["pool1"], w("net.features.3.weight"), w("net.features.3.bias"));
    a["relu2"] = relu(a["conv2"]);
    a["pool2"] = pool(a["relu2"]);
    a["fc1"] = dense(a["pool2"], w("net.classifier.1.weight"),
                     w("net.classifier.1.bias"));
    a["relu3"] = relu(a["fc1"]);
    a["fc2"] = dense(a["relu3"], w("net.classifier.3.weight"),
                     w("net.classifier.3.bias"));
    a["softmax"] = softmax(a["fc2"]);
    return a;
  }

  /// The standard deviation of the error that int8 rounding adds to each
  /// logit, when every tensor is rounded to its step (its range over the
  /// data set, widened to hold 0, over 255) and the rounding errors are
  /// independent and uniform (variance step^2 / 12): the input, every
  /// weight and bias, and the result of every convolution, ReLU and fully
  /// connected layer. A weight's error reaches an output times its input
  /// value, an input's error times the weight; pooling keeps the largest
  /// variance of its window.
  std::vector<double>
  logitNoise(const std::map<std::string, Maps> &acts,
             const std::map<std::string, double> &steps) const {
    auto u = [](double step) { return step * step / 12; };
    Maps var(1, 8, 8, u(steps.at("input")));
    var = convNoise(var, acts.at("input"), w("net.features.0.weight"),
                    steps.at("input"), steps.at("conv1"));
    var = pool(addNoise(var, u(steps.at("relu1"))));
    var = convNoise(var, acts.at("pool1"), w("net.features.3.weight"),
                    steps.at("pool1"), steps.at("conv2"));
    var = pool(addNoise(var, u(steps.at("relu2"))));
    var = denseNoise(var, acts.at("pool2"), w("net.classifier.1.weight"),
                     steps.at("pool2"), steps.at("fc1"));
    var = addNoise(var, u(steps.at("relu3")));
    var = denseNoise(var, acts.at("relu3"), w("net.classifier.3.weight"),
                     steps.at("relu3"), steps.at("fc2"));
    std::vector<double> sigma;
    for (double v : var.v) {
      sigma.push_back(std::sqrt(v));
    }
    return sigma;
  }

  /// The int8 step of a range [lo, hi]: widened to hold 0, over 255.
  static double step(double lo, double hi) {
    return (std::max(hi, 0.0) - std::min(lo, 0.0)) / 255;
  }

private:
  const Weights &w(const char *name) const { return weights_.at(name); }

  static double weightStep(const Weights &W) { return step(W.min(), W.max()); }

  /// 3x3 convolution, padding 1, stride 1, weights (out, in, 3, 3).
  static Maps conv(const Maps &x, const Weights &W, const Weights &b) {
    const unsigned out = unsigned(W.dims[0]);
    Maps y(out, x.h, x.w);
    for (unsigned o = 0; o < out; o++) {
      for (unsigned i = 0; i < x.h; i++) {
        for (unsigned j = 0; j < x.w; j++) {
          double sum = b.v[o];
          forWindow(x, o, i, j, W,
                    [&](double xv, double wv) { sum += xv * wv; });
          y.at(o, i, j) = sum;
        }
      }
    }
    return y;
  }

  /// Calls \p fn with every (input, weight) pair of output (o, i, j).
  template <typename Fn>
  static void forWindow(const Maps &x, unsigned o, unsigned i, unsigned j,
                        const Weights &W, Fn fn) {
    for (unsigned k = 0; k < x.c; k++) {
      for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) {
          const int y = int(i) + dy, xx = int(j) + dx;
          if (y < 0 || xx < 0 || y >= int(x.h) || xx >= int(x.w)) {
            continue;
          }
          const size_t wi =
              ((size_t(o) * x.c + k) * 3 + (dy + 1)) * 3 + size_t(dx + 1);
          fn(x.at(k, unsigned(y), unsigned(xx)), W.v[wi]);
        }
      }
    }
  }

  static Maps relu(Maps x) {
    for (double &v : x.v) {
      v = std::max(v, 0.0);
    }
    return x;
  }

  static Maps pool(const Maps &x) {
    Maps y(x.c, x.h / 2, x.w / 2);
    for (unsigned k = 0; k < x.c; k++) {
      for (unsigned i = 0; i < y.h; i++) {
        for (unsigned j = 0; j < y.w; j++) {
          y.at(k, i, j) = std::max(
              {x.at(k, 2 * i, 2 * j), x.at(k, 2 * i, 2 * j + 1),
               x.at(k, 2 * i + 1, 2 * j), x.at(k, 2 * i + 1, 2 * j + 1)});
        }
      }
    }
    return y;
  }

  /// y = W x + b with W (out, in) over x flattened channels first.
  static Maps dense(const Maps &x, const Weights &W, const Weights &b) {
    const size_t out = size_t(W.dims[0]), in = size_t(W.dims[1]);
    Maps y(unsigned(out), 1, 1);
    for (size_t o = 0; o < out; o++) {
      double sum = b.v[o];
      for (size_t i = 0; i < in; i++) {
        sum += W.v[o * in + i] * x.v[i];
      }
      y.v[o] = sum;
    }
    return y;
  }

  static Maps softmax(Maps z) {
    const double top = z.max();
    double sum = 0;
    for (double &v : z.v) {
      v = std::exp(v - top);
      sum += v;
    }
    for (double &v : z.v) {
      v /= sum;
    }
    return z;
  }

  static Maps addNoise(Maps var, double noise) {
    for (double &v : var.v) {
      v += noise;
    }
    return var;
  }

  /// The variance of a convolution's result from its input's variance
  /// \p var, its input values \p x, the weights' rounding, the bias's
  /// rounding (step: input step times weight step) and its own rounding.
  static Maps convNoise(const Maps &var, const Maps &x, const Weights &W,
                        double inputStep, double outputStep) {
    auto u = [](double step) { return step * step / 12; };
    const double uw = u(weightStep(W));
    Maps y(unsigned(W.dims[0]), x.h, x.w);
    for (unsigned o = 0; o < y.c; o++) {
      for (unsigned i = 0; i < y.h; i++) {
        for (unsigned j = 0; j < y.w; j++) {
          double sum = 0;
          forWindow(var, o, i, j, W,
                    [&](double v, double wv) { sum += wv * wv * v; });
          forWindow(x, o, i, j, W,
                    [&](double xv, double) { sum += xv * xv * uw; });
          y.at(o, i, j) = sum + u(inputStep * weightStep(W)) + u(outputStep);
        }
      }
    }
    return y;
  }

  static Maps denseNoise(const Maps &var, const Maps &x, const Weights &W,
                         double inputStep, double outputStep) {
    auto u = [](double step) { return step * step / 12; };
    const double uw = u(weightStep(W));
    const size_t out = size_t(W.dims[0]), in = size_t(W.dims[1]);
    Maps y(unsigned(out), 1, 1);
    for (size_t o = 0; o < out; o++) {
      double sum = 0;
      for (size_t i = 0; i < in; i++) {
        const double wv = W.v[o * in + i];
        sum += wv * wv * var.v[i] + x.v[i] * x.v[i] * uw;
      }
      y.v[o] = sum + u(inputStep * weightStep(W)) + u(outputStep);
    }
    return y;
  }

  std::map<std::string, Weights> weights_;
};

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_DIGITSREFERENCE_H
