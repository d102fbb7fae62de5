// The one rule by which every int8 kernel of both backends turns a result
// into a code: the value in the result's scale rounded once, halves away
// from zero, then the result's offset, then saturation. Checked against
// naive arithmetic written here in double (bit for bit where the scales
// make every multiplier exact, within one step where a backend's multiplier
// is not), on the interpreter and on the CPU backend at every form of its
// int8 kernels this host runs (256 and 512 bits, each with and without
// VNNI): exact halves under odd offsets, sums of products that leave int32
// while their results do not, divisions over every pair of codes, and
// factors too large for a 32-bit multiplier.

#include "HostFeatures.h"
#include "LLVMTestSupport.h"

#include "tarq/Backends/CPU/CPUBackend.h"
#include "tarq/Backends/Interpreter/Interpreter.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarq;

namespace {

/// A backend and, for the CPU backend, the x86 level it builds for.
struct Target {
  const char *name;
  const char *cpu;
  std::vector<std::string> features;
  bool (*runsHere)();
};

bool always() { return true; }

const Target targets[] = {
    {"Interpreter", nullptr, {}, always},
    {"CPU, 256-bit", "x86-64-v3", {}, test::hostRunsAVX2},
    {"CPU, 256-bit VNNI", "x86-64-v3", {"+avxvnni"}, test::hostRunsAVXVNNI},
    {"CPU, 512-bit", "x86-64-v4", {}, test::hostRunsX86_64V4},
    {"CPU, 512-bit VNNI", "x86-64-v4", {"+avx512vnni"},
     test::hostRunsAVX512VNNI},
};

std::unique_ptr<Backend> backendFor(const Target &t) {
  if (!t.cpu) {
    return std::make_unique<Interpreter>();
  }
  auto B = std::make_unique<CPUBackend>();
  B->getOptions().setTarget("x86_64-pc-linux-gnu");
  B->getOptions().setCPU(t.cpu);
  B->getOptions().getTargetFeatures() = t.features;
  return B;
}

/// The stored int8 codes of \p out after a run of (a copy of) \p F on \p t,
/// optimized for it; empty, with a failure recorded, when it does not run.
std::vector<int> codesOn(const Target &t, Function *F,
                         const PlaceholderBindings &inputs, Placeholder *out) {
  std::unique_ptr<Backend> B = backendFor(t);
  Function *copy = F->clone(F->getName().str() + "_" + std::to_string(
                                                            size_t(&t)));
  CompilationContext cctx;
  if (Error err = optimizeFunction(copy, *B, cctx)) {
    ADD_FAILURE() << ERR_TO_STRING(std::move(err), false);
    return {};
  }
  auto compiled = B->compile(copy, cctx.backendOptions);
  if (!compiled) {
    ADD_FAILURE() << ERR_TO_STRING(compiled.takeError(), false);
    return {};
  }
  PlaceholderBindings bindings = inputs.clone();
  if (!bindings.get(out)) {
    bindings.allocate(out);
  }
  if (Error err = llvm_test::runOnce(**compiled, bindings)) {
    ADD_FAILURE() << ERR_TO_STRING(std::move(err), false);
    return {};
  }
  auto H = bindings.get(out)->getHandle<int8_t>();
  std::vector<int> codes;
  for (size_t i = 0, e = H.size(); i < e; ++i) {
    codes.push_back(H.raw(i));
  }
  return codes;
}

/// The code of the value \p v in the result's scale: rounded to nearest
/// with halves away from zero, then the offset, saturated.
int codeOf(double v, int offset) {
  const double q = std::round(v) + offset;
  return int(std::min(127.0, std::max(-128.0, q)));
}

/// The real value of code q.
double real(float scale, int offset, int q) {
  return double(scale) * double(q - offset);
}

/// Whole numbers in [lo, hi] from a fixed sequence.
struct Sequence {
  uint32_t seed;
  int next(int lo, int hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + int((seed >> 8) % uint32_t(hi - lo + 1));
  }
};

Placeholder *int8Input(Module &M, PlaceholderBindings &in,
                       llvm::ArrayRef<dim_t> dims, float scale, int offset,
                       const std::string &name, std::vector<int> &codes,
                       Sequence &seq, bool everyCode = false) {
  auto *P = M.createPlaceholder(ElemKind::Int8QTy, dims, scale, offset, name,
                                false);
  auto H = in.allocate(P)->getHandle<int8_t>();
  codes.clear();
  for (size_t i = 0; i < H.size(); ++i) {
    const int q = everyCode ? int(i % 256) - 128 : seq.next(-128, 127);
    H.raw(i) = int8_t(q);
    codes.push_back(q);
  }
  return P;
}

/// A case: the graph of one layer over int8 inputs of fixed data, and the
/// codes the rule gives its result.
struct Case {
  const char *what;
  std::function<Placeholder *(Module &, Function *, PlaceholderBindings &,
                              std::vector<int> &)>
      build;
  /// The largest distance from the rule's code each target may have (0:
  /// every multiplier is exact).
  int steps = 0;
};

/// Runs every case on every target this host runs.
void expectCodes(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Module M;
    Function *F = M.createFunction("f");
    PlaceholderBindings inputs;
    std::vector<int> want;
    Placeholder *out = c.build(M, F, inputs, want);
    for (const Target &t : targets) {
      if (!t.runsHere()) {
        continue;
      }
      SCOPED_TRACE(t.name);
      const std::vector<int> got = codesOn(t, F, inputs, out);
      ASSERT_EQ(got.size(), want.size());
      size_t bad = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        if (std::abs(got[i] - want[i]) > c.steps && bad++ < 8) {
          ADD_FAILURE() << "output " << i << ": " << got[i] << ", wanted "
                        << want[i];
        }
      }
      EXPECT_EQ(bad, 0u);
    }
  }
}

TypeRef int8Type(Module &M, llvm::ArrayRef<dim_t> dims, float scale,
                 int offset) {
  return M.uniqueType(ElemKind::Int8QTy, dims, scale, offset);
}

//===----------------------------------------------------------------------===//
// Exact halves under odd offsets
//===----------------------------------------------------------------------===//

// Power-of-two scales make every multiplier exact, so that the backends
// agree bit for bit; the values land on halves of the result's step, and
// the odd offsets would send a half that the offset moves across zero the
// other way (-1.5 into offset 5 is code 3, not 4).

/// An element-wise binary case: l and r of every code pair of a sequence.
Case binaryCase(const char *what, const char *op, float ls, int lo, float rs,
                int ro, float ds, int dO) {
  return {what, [=](Module &M, Function *F, PlaceholderBindings &in,
                    std::vector<int> &want) {
            const dim_t n = 512;
            Sequence seq{uint32_t(lo * 7 + ro * 3 + 101)};
            std::vector<int> a, b;
            auto *L = int8Input(M, in, {n}, ls, lo, "l", a, seq, true);
            auto *R = int8Input(M, in, {n}, rs, ro, "r", b, seq);
            const std::string o = op;
            if (o == "div") {
              // No zero divisor: its quotient has no value.
              auto H = in.get(R)->getHandle<int8_t>();
              for (size_t i = 0; i < n; ++i) {
                if (b[i] == ro) {
                  b[i] = ro + 1;
                  H.raw(i) = int8_t(b[i]);
                }
              }
            }
            TypeRef ty = int8Type(M, {n}, ds, dO);
            NodeValue v;
            if (o == "add") {
              v = F->createAdd("add", ty, L, R);
            } else if (o == "sub") {
              v = F->createSub("sub", ty, L, R);
            } else if (o == "mul") {
              v = F->createMul("mul", ty, L, R);
            } else if (o == "div") {
              v = F->createDiv("div", ty, L, R);
            } else if (o == "max") {
              v = F->createMax("max", ty, L, R);
            } else if (o == "min") {
              v = F->createMin("min", ty, L, R);
            } else {
              // Select: LHS where the sequence's bit is set.
              auto *C = M.createPlaceholder(ElemKind::BoolTy, {n}, "c", false);
              auto CH = in.allocate(C)->getHandle<bool>();
              for (size_t i = 0; i < n; ++i) {
                CH.raw(i) = (i * 2654435761u >> 7) & 1;
              }
              v = F->createSelect("select", ty, C, L, R);
              for (size_t i = 0; i < n; ++i) {
                const bool takeL = CH.raw(i);
                want.push_back(codeOf(
                    takeL ? real(ls, lo, a[i]) / ds : real(rs, ro, b[i]) / ds,
                    dO));
              }
              return F->createSave("out", v)->getPlaceholder();
            }
            for (size_t i = 0; i < n; ++i) {
              const double x = real(ls, lo, a[i]), y = real(rs, ro, b[i]);
              if (o == "max" || o == "min") {
                // Each side requantized, then compared.
                const int p = codeOf(x / ds, dO), q = codeOf(y / ds, dO);
                want.push_back(o == "max" ? std::max(p, q) : std::min(p, q));
                continue;
              }
              const double r = o == "add"   ? x + y
                               : o == "sub" ? x - y
                               : o == "mul" ? x * y
                                            : x / y;
              want.push_back(codeOf(r / ds, dO));
            }
            return F->createSave("out", v)->getPlaceholder();
          }};
}

/// An element-wise unary case over every code.
Case unaryCase(const char *what, const char *op, float ss, int so, float ds,
               int dO) {
  return {what, [=](Module &M, Function *F, PlaceholderBindings &in,
                    std::vector<int> &want) {
            const dim_t n = 256;
            Sequence seq{1};
            std::vector<int> a;
            auto *S = int8Input(M, in, {n}, ss, so, "s", a, seq, true);
            TypeRef ty = int8Type(M, {n}, ds, dO);
            const std::string o = op;
            const float lo = -20.5f, hi = 30.5f;
            NodeValue v;
            if (o == "relu") {
              v = F->createRELU("relu", S, ty);
            } else if (o == "clip") {
              v = F->createClip("clip", S, ty, lo, hi);
            } else if (o == "leaky") {
              v = F->createLeakyRELU("leaky", ty, S, 0.5f);
            } else {
              v = F->createRescaleQuantized("rescale", S, ty);
            }
            for (int q : a) {
              double x = real(ss, so, q);
              if (o == "relu") {
                x = std::max(x, 0.0);
              } else if (o == "clip") {
                x = std::min(std::max(x, double(lo)), double(hi));
              } else if (o == "leaky") {
                x = x < 0 ? 0.5 * x : x;
              }
              want.push_back(codeOf(x / ds, dO));
            }
            return F->createSave("out", v)->getPlaceholder();
          }};
}

/// An average pool of 2 x 3 windows (stride 1) over a 4 x 5 image of 16
/// channels: Src scale / Dest scale = 3, so that the mean of a window is
/// its sum over 2.
Case avgPoolCase(bool countIncludePads) {
  return {countIncludePads ? "average pool, 2 x 3 windows counting the pads"
                           : "average pool, 2 x 3 windows",
          [=](Module &M, Function *F, PlaceholderBindings &in,
              std::vector<int> &want) {
            const dim_t H = 4, W = 5, C = 16;
            const float ss = 1.5f, ds = 0.5f;
            const int so = 1, dO = 5;
            Sequence seq{9};
            std::vector<int> a;
            auto *S = int8Input(M, in, {1, H, W, C}, ss, so, "s", a, seq);
            // Pads of one row below, so that the last row of windows is cut.
            const dim_t OH = H, OW = W - 2;
            TypeRef ty = int8Type(M, {1, OH, OW, C}, ds, dO);
            NodeValue v = F->createAvgPool("pool", S, ty, {2, 3}, {1, 1},
                                           {0, 0, 1, 0}, NHWC,
                                           countIncludePads);
            for (dim_t y = 0; y < OH; ++y) {
              for (dim_t x = 0; x < OW; ++x) {
                for (dim_t c = 0; c < C; ++c) {
                  double sum = 0;
                  int inside = 0;
                  for (dim_t fy = 0; fy < 2; ++fy) {
                    for (dim_t fx = 0; fx < 3; ++fx) {
                      if (y + fy >= H) {
                        continue;
                      }
                      ++inside;
                      sum += real(ss, so, a[((y + fy) * W + x + fx) * C + c]);
                    }
                  }
                  const int area = countIncludePads ? 6 : inside;
                  want.push_back(codeOf(sum / area / ds, dO));
                }
              }
            }
            return F->createSave("out", v)->getPlaceholder();
          }};
}

/// A batched add of a [4, 64] batch and a [64] slice.
Case batchedAddCase() {
  return {"batched add", [](Module &M, Function *F, PlaceholderBindings &in,
                            std::vector<int> &want) {
            const float bs = 0.5f, ss = 0.25f, ds = 1.0f;
            const int bo = 3, so = -7, dO = 5;
            Sequence seq{5};
            std::vector<int> a, b;
            auto *B = int8Input(M, in, {4, 64}, bs, bo, "b", a, seq);
            auto *S = int8Input(M, in, {64}, ss, so, "s", b, seq);
            NodeValue v = F->createBatchedAdd(
                "add", int8Type(M, {4, 64}, ds, dO), B, S);
            for (size_t i = 0; i < a.size(); ++i) {
              want.push_back(codeOf(
                  (real(bs, bo, a[i]) + real(ss, so, b[i % 64])) / ds, dO));
            }
            return F->createSave("out", v)->getPlaceholder();
          }};
}

/// A fully-connected layer (weights a constant: the CPU backend's packed
/// strips) or a matrix product of two inputs, 2 x 24 by 24 x 20.
Case matrixCase(bool fc) {
  return {fc ? "fully-connected" : "matrix product",
          [=](Module &M, Function *F, PlaceholderBindings &in,
              std::vector<int> &want) {
            const dim_t n = 2, k = 24, m = 20;
            const float xs = 0.5f, ws = 0.125f, ds = 0.25f;
            const int xo = 3, wo = -1, dO = 5;
            Sequence seq{17};
            std::vector<int> a, w;
            auto *X = int8Input(M, in, {n, k}, xs, xo, "x", a, seq);
            TypeRef ty = int8Type(M, {n, m}, ds, dO);
            std::vector<int> bias(m, 0);
            NodeValue v;
            if (fc) {
              auto *Wc = M.createConstant(ElemKind::Int8QTy, {k, m}, ws, wo,
                                          "w");
              auto WH = Wc->getPayloadMutable().getHandle<int8_t>();
              for (size_t i = 0; i < WH.size(); ++i) {
                w.push_back(seq.next(-128, 127));
                WH.raw(i) = int8_t(w.back());
              }
              auto *Bc = M.createConstant(ElemKind::Int32QTy, {m}, xs * ws, 0,
                                          "b");
              auto BH = Bc->getPayloadMutable().getHandle<int32_t>();
              for (dim_t j = 0; j < m; ++j) {
                bias[j] = seq.next(-300, 300);
                BH.raw(j) = bias[j];
              }
              v = F->createFullyConnected("fc", X, Wc, Bc, ty);
            } else {
              auto *Wp = int8Input(M, in, {k, m}, ws, wo, "w", w, seq);
              v = F->createMatMul("mm", ty, X, Wp);
            }
            for (dim_t i = 0; i < n; ++i) {
              for (dim_t j = 0; j < m; ++j) {
                double s = double(xs) * ws * bias[j];
                for (dim_t x = 0; x < k; ++x) {
                  s += real(xs, xo, a[i * k + x]) * real(ws, wo, w[x * m + j]);
                }
                want.push_back(codeOf(s / ds, dO));
              }
            }
            return F->createSave("out", v)->getPlaceholder();
          }};
}

/// A 3 x 3 convolution over a 6 x 6 image, padded: depthwise over 16
/// channels (and then a LeakyRelu of slope 0.5, which the CPU backend fuses
/// into the convolution) or 8 into 16 channels (the int8 tiles).
Case convCase(bool depthwise) {
  return {depthwise ? "depthwise convolution, then LeakyRelu 0.5"
                    : "convolution of 8 into 16 channels",
          [=](Module &M, Function *F, PlaceholderBindings &in,
              std::vector<int> &want) {
            const dim_t H = 6, W = 6, C = depthwise ? 16 : 8, D = 16;
            const dim_t group = depthwise ? C : 1, Cg = C / group;
            const float xs = 0.5f, ws = 0.25f, cs = 0.5f, ls = 0.5f;
            const int xo = 3, wo = -1, co = 5, lo = -3;
            Sequence seq{23};
            std::vector<int> a, w, bias;
            auto *X = int8Input(M, in, {1, H, W, C}, xs, xo, "x", a, seq);
            auto *Wc = M.createConstant(ElemKind::Int8QTy, {D, 3, 3, Cg}, ws,
                                        wo, "w");
            auto WH = Wc->getPayloadMutable().getHandle<int8_t>();
            for (size_t i = 0; i < WH.size(); ++i) {
              w.push_back(seq.next(-128, 127));
              WH.raw(i) = int8_t(w.back());
            }
            auto *Bc =
                M.createConstant(ElemKind::Int32QTy, {D}, xs * ws, 0, "b");
            auto BH = Bc->getPayloadMutable().getHandle<int32_t>();
            for (dim_t d = 0; d < D; ++d) {
              bias.push_back(seq.next(-200, 200));
              BH.raw(d) = bias.back();
            }
            NodeValue v = F->createConv("conv", X, Wc, Bc,
                                        int8Type(M, {1, H, W, D}, cs, co),
                                        {3, 3}, {1, 1}, {1, 1, 1, 1},
                                        unsigned(group), {1, 1}, NHWC);
            if (depthwise) {
              v = F->createLeakyRELU("leaky", int8Type(M, {1, H, W, D}, ls, lo),
                                     v, 0.5f);
            }
            for (dim_t y = 0; y < H; ++y) {
              for (dim_t x = 0; x < W; ++x) {
                for (dim_t d = 0; d < D; ++d) {
                  const dim_t g = d / (D / group);
                  double s = double(xs) * ws * bias[d];
                  for (dim_t fy = 0; fy < 3; ++fy) {
                    for (dim_t fx = 0; fx < 3; ++fx) {
                      const int64_t iy = int64_t(y + fy) - 1;
                      const int64_t ix = int64_t(x + fx) - 1;
                      if (iy < 0 || ix < 0 || iy >= int64_t(H) ||
                          ix >= int64_t(W)) {
                        continue;
                      }
                      for (dim_t k = 0; k < Cg; ++k) {
                        s += real(xs, xo,
                                  a[(dim_t(iy) * W + dim_t(ix)) * C + g * Cg +
                                    k]) *
                             real(ws, wo, w[((d * 3 + fy) * 3 + fx) * Cg + k]);
                      }
                    }
                  }
                  int code = codeOf(s / cs, co);
                  if (depthwise) {
                    const double r = real(cs, co, code);
                    code = codeOf((r < 0 ? 0.5 * r : r) / ls, lo);
                  }
                  want.push_back(code);
                }
              }
            }
            return F->createSave("out", v)->getPlaceholder();
          }};
}

/// x = [1.5, 0.5, 2.5, -0.5] times -1 into step 1 and offset 5: the halves
/// -1.5, -0.5, -2.5 and 0.5 give codes 3, 4, 2 and 6 (real -2, -1, -3, 1).
/// With the offset inside the rounding -1.5 + 5 gave 4 (real -1), where
/// QuantizeLinear of -1.5 (halves to even) is -2 too.
Case halvesIntoOffsetCase() {
  return {"matrix product of halves into offset 5",
          [](Module &M, Function *F, PlaceholderBindings &in,
             std::vector<int> &want) {
            auto *X = M.createPlaceholder(ElemKind::Int8QTy, {4, 1}, 0.5f, 0,
                                          "x", false);
            auto XH = in.allocate(X)->getHandle<int8_t>();
            const int8_t x[4] = {3, 1, 5, -1};
            for (size_t i = 0; i < 4; ++i) {
              XH.raw(i) = x[i];
            }
            auto *W = M.createPlaceholder(ElemKind::Int8QTy, {1, 1}, 1.0f, 0,
                                          "w", false);
            in.allocate(W)->getHandle<int8_t>().raw(0) = -1;
            NodeValue v =
                F->createMatMul("mm", int8Type(M, {4, 1}, 1.0f, 5), X, W);
            want = {3, 4, 2, 6};
            return F->createSave("out", v)->getPlaceholder();
          }};
}

TEST(Int8Requantization, ExactHalvesRoundAwayFromZeroBeforeTheOffset) {
  expectCodes({
      binaryCase("add", "add", 0.5f, 3, 0.25f, -7, 1.0f, 5),
      binaryCase("subtract", "sub", 0.5f, 3, 0.25f, -7, 1.0f, 5),
      binaryCase("multiply", "mul", 0.5f, 3, 0.5f, -1, 0.5f, 5),
      binaryCase("divide", "div", 0.5f, 3, 2.0f, 1, 0.25f, 5),
      binaryCase("select", "select", 0.5f, 3, 0.25f, -7, 1.0f, 5),
      binaryCase("maximum", "max", 0.5f, 3, 0.25f, -7, 1.0f, 5),
      binaryCase("minimum", "min", 0.5f, 3, 0.25f, -7, 1.0f, 5),
      unaryCase("relu", "relu", 0.5f, 3, 1.0f, 5),
      unaryCase("clip to [-20.5, 30.5]", "clip", 0.5f, 3, 1.0f, 5),
      unaryCase("leaky relu 0.5", "leaky", 1.0f, 3, 1.0f, 5),
      avgPoolCase(false),
      avgPoolCase(true),
      batchedAddCase(),
      matrixCase(true),
      matrixCase(false),
      halvesIntoOffsetCase(),
      convCase(true),
      convCase(false),
  });
}

// A rescale re-expresses a code as a dequantize and a QuantizeLinear would:
// a tie goes to the even neighbour of the real value, and only then the
// offset (an odd offset inside the rounding would send 1.5 to 1, not 2).
TEST(Int8Requantization, RescalesRoundTiesToEvenBeforeTheOffset) {
  const struct {
    float ss;
    int so;
    float ds;
    int dO;
  } rescales[] = {{0.5f, 3, 1.0f, 5}, {0.5f, -4, 1.0f, -7}, {1.0f, 0, 2.0f, 1}};
  std::vector<Case> cases;
  for (const auto &r : rescales) {
    cases.push_back(
        {"rescale", [=](Module &M, Function *F, PlaceholderBindings &in,
                        std::vector<int> &want) {
           Sequence seq{1};
           std::vector<int> a;
           auto *S = int8Input(M, in, {256}, r.ss, r.so, "s", a, seq, true);
           NodeValue v = F->createRescaleQuantized(
               "rescale", S, int8Type(M, {256}, r.ds, r.dO));
           for (int q : a) {
             const double e = std::nearbyint(real(r.ss, r.so, q) / r.ds);
             want.push_back(int(std::min(127.0, std::max(-128.0, e + r.dO))));
           }
           return F->createSave("out", v)->getPlaceholder();
         }});
  }
  expectCodes(cases);
}

//===----------------------------------------------------------------------===//
// Sums of products beyond int32
//===----------------------------------------------------------------------===//

// Inputs of 1.0 and weights of 0.06 in the asymmetric form of [0, 1] and
// [0, 0.06] (code 127, 255 steps from the offset -128): K of them sum to
// K * 255^2 in the integers, past int32 from K = 33,027, while the result,
// 0.06 K, fits the output. The backends sum exactly in 64 bits there and
// must requantize that sum, not one saturated to int32. A second output
// column of weights 0 (code -128) and a bias keep other sums in the layer.
struct WideCase {
  const char *what;
  /// "fc", "conv" (1 x 1), "matmul", "rowwise" or "channelwise".
  const char *layer;
  dim_t K;
  float outScale;
  int outOffset;
};

const WideCase wideCases[] = {
    {"fully-connected, 40000 inputs", "fc", 40000, 20.0f, 3},
    {"fully-connected, 200000 inputs", "fc", 200000, 100.0f, -5},
    {"1 x 1 convolution, 40000 channels", "conv", 40000, 20.0f, 3},
    {"matrix product, 40000 terms", "matmul", 40000, 20.0f, 3},
    {"row-wise fully-connected, 40000 inputs", "rowwise", 40000, 20.0f, 3},
    {"channelwise convolution, 40000 channels", "channelwise", 40000, 20.0f,
     3},
};

Case wideSumCase(const WideCase &c) {
  return {c.what,
          [&c](Module &M, Function *F, PlaceholderBindings &in,
               std::vector<int> &want) {
            const std::string layer = c.layer;
            const dim_t K = c.K, D = 2;
            const float xs = 1.0f / 255, ws = 0.06f / 255;
            const bool conv = layer == "conv" || layer == "channelwise";
            const std::vector<dim_t> xDims =
                conv ? std::vector<dim_t>{1, 1, 1, K} : std::vector<dim_t>{1, K};
            auto *X = M.createPlaceholder(ElemKind::Int8QTy, xDims, xs, -128,
                                          "x", false);
            in.allocate(X)->getHandle<int8_t>().clear(127);
            // Column 0 of 0.06 (code 127), column 1 of 0 (code -128).
            const int wCode[D] = {127, -128};
            const int32_t biasCode[D] = {1000, -250};
            const std::vector<dim_t> oDims =
                conv ? std::vector<dim_t>{1, 1, 1, D} : std::vector<dim_t>{1, D};
            TypeRef ty = int8Type(M, oDims, c.outScale, c.outOffset);
            auto fillW = [&](Constant *W, bool rowsAreOutputs) {
              auto H = W->getPayloadMutable().getHandle<int8_t>();
              for (size_t i = 0; i < H.size(); ++i) {
                const size_t d = rowsAreOutputs ? i / K : i % D;
                H.raw(i) = int8_t(wCode[d]);
              }
            };
            auto bias = [&](const char *name) {
              auto *B = M.createConstant(ElemKind::Int32QTy, {D}, xs * ws, 0,
                                         name);
              auto H = B->getPayloadMutable().getHandle<int32_t>();
              for (dim_t d = 0; d < D; ++d) {
                H.raw(d) = biasCode[d];
              }
              return B;
            };
            auto floats = [&](const char *name, float v) {
              auto *T = M.createConstant(ElemKind::FloatTy, {D}, name);
              T->getPayloadMutable().getHandle<float>().clear(v);
              return T;
            };
            auto ints = [&](const char *name, int32_t v) {
              auto *T = M.createConstant(ElemKind::Int32ITy, {D}, name);
              T->getPayloadMutable().getHandle<int32_t>().clear(v);
              return T;
            };
            NodeValue v;
            if (layer == "fc" || layer == "matmul") {
              auto *W = M.createConstant(ElemKind::Int8QTy, {K, D}, ws, -128,
                                         "w");
              fillW(W, false);
              v = layer == "fc"
                      ? NodeValue(F->createFullyConnected("fc", X, W,
                                                          bias("b"), ty))
                      : NodeValue(F->createMatMul("mm", ty, X, W));
            } else if (layer == "rowwise") {
              auto *W = M.createConstant(ElemKind::Int8QTy, {D, K}, 1.0f, 0,
                                         "w");
              fillW(W, true);
              v = F->createRowwiseQuantizedFullyConnected(
                  "fc", X, W, floats("scales", ws), ints("offsets", -128),
                  bias("b"), ty);
            } else {
              auto *W = M.createConstant(ElemKind::Int8QTy, {D, 1, 1, K}, ws,
                                         -128, "w");
              fillW(W, true);
              if (layer == "conv") {
                v = F->createConv("conv", X, W, bias("b"), ty, {1, 1}, {1, 1},
                                  {0, 0, 0, 0}, 1, {1, 1}, NHWC);
              } else {
                v = F->createChannelwiseQuantizedConv(
                    "conv", X, W, bias("b"), floats("fs", ws),
                    ints("fo", -128), floats("bs", xs * ws), ints("bo", 0), ty,
                    {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, false, false,
                    quantization::Asymmetric, ElemKind::Int8QTy,
                    ElemKind::Int32QTy);
              }
            }
            for (dim_t d = 0; d < D; ++d) {
              const bool hasBias = layer != "matmul";
              double s = hasBias ? double(xs) * ws * biasCode[d] : 0.0;
              s += double(K) * real(xs, -128, 127) * real(ws, -128, wCode[d]);
              want.push_back(codeOf(s / c.outScale, c.outOffset));
            }
            return F->createSave("out", v)->getPlaceholder();
          },
          1};
}

TEST(Int8Requantization, SumsBeyondInt32AreRequantizedExactly) {
  std::vector<Case> cases;
  for (const WideCase &c : wideCases) {
    cases.push_back(wideSumCase(c));
  }
  expectCodes(cases);
}

/// The dynamically quantized fully-connected layer (the interpreter's):
/// each row quantized symmetrically at run time, the sums past int32
/// taken as they are.
TEST(Int8Requantization, DynamicallyQuantizedSumsBeyondInt32StayExact) {
  Module M;
  Function *F = M.createFunction("f");
  const dim_t K = 140000, D = 2;
  auto *X = M.createPlaceholder(ElemKind::FloatTy, {1, K}, "x", false);
  PlaceholderBindings in;
  in.allocate(X)->getHandle<float>().clear(1.0f);
  // Weights of code 127 and -127 (scale 0.01, offset 0 as the layer's
  // symmetric weights are): 140000 * 127 * 127 passes int32.
  auto *W = M.createConstant(ElemKind::Int8QTy, {K, D}, 0.01f, 0, "w");
  auto WH = W->getPayloadMutable().getHandle<int8_t>();
  for (size_t i = 0; i < WH.size(); ++i) {
    WH.raw(i) = int8_t(i % D == 0 ? 127 : -127);
  }
  auto *B = M.createConstant(ElemKind::FloatTy, {D}, "b");
  B->getPayloadMutable().getHandle<float>().clear(0.0f);
  auto *fc = F->createDynamicQuantizedFullyConnected("fc", X, W, B, true, true);
  Placeholder *out = F->createSave("out", fc)->getPlaceholder();
  Interpreter backend;
  auto compiled = llvm_test::compileFunction(backend, F);
  ASSERT_TRUE(bool(compiled)) << ERR_TO_STRING(compiled.takeError(), false);
  in.allocate(out);
  ASSERT_FALSE(ERR_TO_BOOL(llvm_test::runOnce(**compiled, in)));
  auto H = in.get(out)->getHandle<float>();
  // 1.0 quantizes to code 127 of scale 1 / 127: each product is 1.27.
  const double want = 1.27 * double(K);
  EXPECT_NEAR(H.raw(0), want, want * 1e-5);
  EXPECT_NEAR(H.raw(1), -want, want * 1e-5);
}

//===----------------------------------------------------------------------===//
// Division
//===----------------------------------------------------------------------===//

// Every pair of codes: the quotient of the real values, in the result's
// scale, rounded as the rule rounds. Each code lies within one step of the
// exact quotient; where the backend's factor holds the scales to a float's
// precision (the interpreter's float steps, the CPU backend's multiplier of
// sL / (sR sD) where it is exact: 10 for scales of 0.1), it is the rule's
// code wherever the quotient is not within a thousandth of a half.
TEST(Int8Requantization, DivisionOfEveryPairLiesWithinAStepOfTheQuotient) {
  struct DivCase {
    float ls, rs, ds;
    int lo, ro, dO;
    /// Whether the CPU backend's multiplier is exact.
    bool exactFactor;
  };
  const DivCase cases[] = {{0.1f, 0.1f, 0.1f, 0, 0, 0, true},
                           {0.1f, 0.1f, 0.1f, 3, -2, 5, true},
                           {0.05f, 0.02f, 0.3f, -7, 11, -3, false}};
  for (const DivCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + " " + std::to_string(c.ro) + " " +
                 std::to_string(c.dO));
    Module M;
    Function *F = M.createFunction("f");
    const dim_t n = 65536;
    auto *L = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.ls, c.lo, "l",
                                  false);
    auto *R = M.createPlaceholder(ElemKind::Int8QTy, {n}, c.rs, c.ro, "r",
                                  false);
    PlaceholderBindings in;
    auto LH = in.allocate(L)->getHandle<int8_t>();
    auto RH = in.allocate(R)->getHandle<int8_t>();
    for (size_t i = 0; i < n; ++i) {
      LH.raw(i) = int8_t(int(i / 256) - 128);
      RH.raw(i) = int8_t(int(i % 256) - 128);
    }
    Placeholder *out =
        F->createSave("out", F->createDiv("div", int8Type(M, {n}, c.ds, c.dO),
                                          L, R))
            ->getPlaceholder();
    for (const Target &t : targets) {
      if (!t.runsHere()) {
        continue;
      }
      SCOPED_TRACE(t.name);
      const std::vector<int> got = codesOn(t, F, in, out);
      ASSERT_EQ(got.size(), size_t(n));
      size_t bad = 0;
      for (size_t i = 0; i < n; ++i) {
        const int x = LH.raw(i), y = RH.raw(i);
        int want;
        bool nearHalf = false;
        double exact = 0;
        if (y == c.ro) {
          // A zero divisor: the end of the range by the dividend's sign,
          // 0 / 0 the offset.
          want = x > c.lo ? 127 : x < c.lo ? -128 : c.dO;
        } else {
          const double q = real(c.ls, c.lo, x) / real(c.rs, c.ro, y) / c.ds;
          exact = std::min(127.5, std::max(-128.5, q + c.dO));
          want = codeOf(q, c.dO);
          nearHalf = std::fabs(std::fabs(q - std::trunc(q)) - 0.5) < 1e-3;
        }
        const bool strict = !t.cpu || c.exactFactor;
        const bool ok = y == c.ro || (strict && !nearHalf)
                            ? got[i] == want
                            : std::fabs(got[i] - exact) <= 1.0;
        if (!ok && bad++ < 8) {
          ADD_FAILURE() << x << " / " << y << ": " << got[i] << ", wanted "
                        << want;
        }
      }
      EXPECT_EQ(bad, 0u);
    }
  }
}

//===----------------------------------------------------------------------===//
// Factors past a 32-bit multiplier
//===----------------------------------------------------------------------===//

// Weight scales so large, or result scales so small, that the factor of a
// layer's sum (or of a quotient) is 2^31 or more: every non-zero sum
// saturates and a zero one gives the offset, on both backends.
TEST(Int8Requantization, FactorsPastA32BitMultiplierCompileAndRun) {
  std::vector<Case> cases;
  cases.push_back(
      {"matrix product of factor 1.55e11",
       [](Module &M, Function *F, PlaceholderBindings &in,
          std::vector<int> &want) {
         const dim_t n = 4, k = 3, m = 5;
         const float xs = 0.5f, ws = 3.1e8f, ds = 1e-3f;
         Sequence seq{31};
         std::vector<int> a, w;
         auto *X = int8Input(M, in, {n, k}, xs, 0, "x", a, seq);
         auto *Wp = int8Input(M, in, {k, m}, ws, 0, "w", w, seq);
         // Row 0 of zeros: sums of 0.
         auto XH = in.get(X)->getHandle<int8_t>();
         for (dim_t x = 0; x < k; ++x) {
           XH.raw(x) = 0;
           a[x] = 0;
         }
         NodeValue v =
             F->createMatMul("mm", int8Type(M, {n, m}, ds, 7), X, Wp);
         for (dim_t i = 0; i < n; ++i) {
           for (dim_t j = 0; j < m; ++j) {
             double s = 0;
             for (dim_t x = 0; x < k; ++x) {
               s += real(xs, 0, a[i * k + x]) * real(ws, 0, w[x * m + j]);
             }
             want.push_back(codeOf(s / ds, 7));
           }
         }
         return F->createSave("out", v)->getPlaceholder();
       }});
  cases.push_back(
      {"convolution of factor 4e12",
       [](Module &M, Function *F, PlaceholderBindings &in,
          std::vector<int> &want) {
         const dim_t H = 3, W = 3, C = 4, D = 3;
         const float xs = 0.25f, ws = 1.6e9f, ds = 1e-4f;
         Sequence seq{37};
         std::vector<int> a;
         auto *X = int8Input(M, in, {1, H, W, C}, xs, 0, "x", a, seq);
         // Filter 0 of zeros.
         auto *Wc = M.createConstant(ElemKind::Int8QTy, {D, 1, 1, C}, ws, 0,
                                     "w");
         auto WH = Wc->getPayloadMutable().getHandle<int8_t>();
         std::vector<int> w;
         for (size_t i = 0; i < WH.size(); ++i) {
           w.push_back(i < C ? 0 : seq.next(-128, 127));
           WH.raw(i) = int8_t(w.back());
         }
         auto *Bc = M.createConstant(ElemKind::Int32QTy, {D}, xs * ws, 0, "b");
         Bc->getPayloadMutable().getHandle<int32_t>().clear(0);
         NodeValue v = F->createConv(
             "conv", X, Wc, Bc, int8Type(M, {1, H, W, D}, ds, -9), {1, 1},
             {1, 1}, {0, 0, 0, 0}, 1, {1, 1}, NHWC);
         for (dim_t p = 0; p < H * W; ++p) {
           for (dim_t d = 0; d < D; ++d) {
             double s = 0;
             for (dim_t c = 0; c < C; ++c) {
               s += real(xs, 0, a[p * C + c]) * real(ws, 0, w[d * C + c]);
             }
             want.push_back(codeOf(s / ds, -9));
           }
         }
         return F->createSave("out", v)->getPlaceholder();
       }});
  cases.push_back(
      {"division of right and result scales 2^-20",
       [](Module &M, Function *F, PlaceholderBindings &in,
          std::vector<int> &want) {
         const dim_t n = 256;
         const float rs = 0x1p-20f, ds = 0x1p-20f;
         Sequence seq{41};
         std::vector<int> a, b;
         auto *L = int8Input(M, in, {n}, 1.0f, 0, "l", a, seq, true);
         auto *R = int8Input(M, in, {n}, rs, 0, "r", b, seq);
         NodeValue v = F->createDiv("div", int8Type(M, {n}, ds, 0), L, R);
         for (size_t i = 0; i < n; ++i) {
           want.push_back(b[i] == 0 ? (a[i] > 0 ? 127 : a[i] < 0 ? -128 : 0)
                                    : codeOf(double(a[i]) /
                                                 (double(rs) * b[i]) / ds,
                                             0));
         }
         return F->createSave("out", v)->getPlaceholder();
       }});
  expectCodes(cases);
}

} // namespace
