// The Cortex-M kernels and the q7 kernels: the host's build against naive
// loops of their arithmetic on tables of shapes, the worked cases of their
// behaviour, and the same bits from the Cortex-M7 build under emulation.

#include "KernelCases.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One set of buffers serves all the tests here. Each run overwrites what the previous one left, so
// a result that is needed later has to be copied out first.
cm_buffers buffers;

/// The requantization of the kernels: float product, halves away from
/// zero, offset, saturation.
int8_t refRequantize(int64_t acc, float scale, int32_t offset) {
  // The accumulator is narrowed to float before the product, because sums above 2^24 can lose low
  // bits there and a product in double could round another way. 5 * 0.5 = 2.5 gives 3, and -2.5
  // gives -3.
  const double r = std::round(double(float(double(acc)) * scale));
  // The offset is added after rounding and before the limits: 7 * 0.5 = 3.5 rounds to 4, and 4 -
  // 10 = -6. Limiting in double keeps the narrowing cast below in range.
  const double v = std::max(-128.0, std::min(127.0, r + offset));
  return int8_t(v);
}

/// A naive convolution of the case: int8 results bit for bit, float ones
/// as double sums.
void referenceConv(const cm_buffers &b, int v, int32_t idx,
                   std::vector<int8_t> &q, std::vector<double> &f) {
  // Has to follow cm_run_conv for the same variant and case, since the inputs, weights and output
  // shape are read from b. Both vectors are filled in either case, but q counts for the int8
  // variants and f for the float ones.
  const cm_conv_case c = cm_effective(v, idx);
  const bool dw = cm_is_dw(v), fl = cm_is_float(v);
  const bool cwq = v == CM_CWQ_STD_I8 || v == CM_CWQ_DW_I8 || v == CM_CWQ_1X1_I8;
  // The 1x1 kernels take no input offset (the rewrites fold it into the
  // bias); the channelwise ones no filter offset.
  const int32_t zIn = cm_is_1x1(v) ? 0 : c.inpOffset;
  const int32_t zW = cwq ? 0 : c.fltOffset;
  q.assign(size_t(b.outElems), 0);
  f.assign(size_t(b.outElems), 0.0);
  for (int32_t oh = 0; oh < b.outH; ++oh) {
    for (int32_t ow = 0; ow < b.outW; ++ow) {
      for (int32_t oc = 0; oc < c.outC; ++oc) {
        int64_t acc = fl ? 0 : b.bias[oc];
        double facc = fl ? b.fbias[oc] : 0.0;
        for (int32_t kh = 0; kh < c.kH; ++kh) {
          for (int32_t kw = 0; kw < c.kW; ++kw) {
            const int32_t ih = oh * c.sH - c.padT + kh * c.dH;
            const int32_t iw = ow * c.sW - c.padL + kw * c.dW;
            // Positions in the padding are skipped. For int8 this equals padding with the input
            // offset, as x - zIn is then 0. With pad 1, output row 0 and kernel row 0 give ih =
            // -1.
            if (ih < 0 || ih >= c.inpH || iw < 0 || iw >= c.inpW) {
              continue;
            }
            for (int32_t ic = 0; ic < (dw ? 1 : c.inpC); ++ic) {
              // A depthwise output channel reads the input channel of its own number, from a
              // filter laid out as [kH][kW][C]; the other variants sum over all input channels of
              // a filter laid out as [outC][kH][kW][inC].
              const int32_t ch = dw ? oc : ic;
              const size_t x = size_t((ih * c.inpW + iw) * c.inpC + ch);
              const size_t w =
                  dw ? size_t((kh * c.kW + kw) * c.inpC + oc)
                     : size_t(((oc * c.kH + kh) * c.kW + kw) * c.inpC + ic);
              acc += int64_t(b.inp[x] - zIn) * (b.flt[w] - zW);
              facc += double(b.finp[x]) * double(b.fflt[w]);
            }
          }
        }
        const size_t o = size_t((oh * b.outW + ow) * c.outC + oc);
        q[o] = refRequantize(acc, cwq ? b.scales[oc] : c.outScale, c.outOffset);
        // These limits have to equal the activation bounds that the float kernels are run with.
        f[o] = std::max(-3.0, std::min(2.5, facc));
      }
    }
  }
}

const char *variantName(int v) {
  // The variant number indexes this array directly, so the order of the names has to follow the
  // numbering of the variants.
  static const char *names[] = {"std_i8",     "dw_i8",  "1x1_i8",
                                "cwq_std_i8", "cwq_dw_i8", "cwq_1x1_i8",
                                "std_f",      "dw_f",   "1x1_v1_f",
                                "1x1_v2_f",   "1x1_v3_f"};
  return names[v];
}

TEST(CortexMKernels, ConvolutionsEqualNaiveLoopsOnEveryShape) {
  for (int v = 0; v < CM_NUM_CONV_VARIANTS; ++v) {
    for (int32_t i = 0; i < CM_NUM_CONV_CASES; ++i) {
      SCOPED_TRACE(std::string(variantName(v)) + " case " + std::to_string(i));
      cm_run_conv(&buffers, v, i);
      std::vector<int8_t> q;
      std::vector<double> f;
      referenceConv(buffers, v, i, q, f);
      // An empty output would let the loop below pass without a single comparison.
      ASSERT_GT(buffers.outElems, 0);
      for (int32_t k = 0; k < buffers.outElems; ++k) {
        if (cm_is_float(v)) {
          // Single-precision sums of at most 144 products of values below
          // 2 in magnitude.
          ASSERT_NEAR(buffers.fout[k], f[size_t(k)], 1e-4) << "at " << k;
        } else {
          ASSERT_EQ(int(buffers.out[k]), int(q[size_t(k)])) << "at " << k;
        }
      }
      // Nothing is written past the output.
      if (!cm_is_float(v)) {
        EXPECT_EQ(buffers.out[buffers.outElems], int8_t(0x5A));
      }
    }
  }
}

TEST(CortexMKernels, DilationOneTwinsEqualThePlainKernels) {
  for (int32_t i = 0; i < CM_NUM_CONV_CASES; ++i) {
    const cm_conv_case c = cm_conv_cases[i];
    if (c.dH != 1 || c.dW != 1) {
      continue;
    }
    cm_run_conv(&buffers, CM_STD_I8, i);
    std::vector<int8_t> plain(buffers.out, buffers.out + buffers.outElems);
    std::vector<int8_t> twin(plain.size());
    // The dilated kernel reuses the input, filter and bias that the run above left in the buffers,
    // takes 1 for both dilations and writes to a vector of its own.
    arm_cm_conv2d_std_dilated_i8(
        buffers.inp, buffers.fltKernel, buffers.bias, twin.data(),
        buffers.scratch, c.inpH, c.inpW, c.inpC, buffers.outH, buffers.outW,
        c.outC, c.kH, c.kW, c.sH, c.sW, 1, 1, c.padT, c.padL, c.inpOffset,
        c.fltOffset, c.outOffset, c.outScale);
    EXPECT_EQ(plain, twin) << "case " << i;
  }
}

TEST(CortexMKernels, RequantizationRoundsHalvesAwayAndSaturates) {
  struct Case {
    int32_t bias;
    float scale;
    int32_t offset;
    int8_t expected;
  } cases[] = {{5, 0.5f, 0, 3},     {-5, 0.5f, 0, -3}, {300, 1.0f, 0, 127},
               {-300, 1.0f, 0, -128}, {7, 0.5f, -10, -6}, {2000000000, 1e3f, 0, 127}};
  // Both operands are 0, so the accumulator is the bias alone and each row tests just the
  // requantization. In the last row the product is 2e12, beyond the range of int32_t, and still
  // has to saturate to 127.
  const int8_t lhs[1] = {0}, rhs[1] = {0};
  for (const Case &c : cases) {
    int8_t out = 0;
    arm_cm_conv2d_1x1_i8(lhs, rhs, &c.bias, &out, nullptr, 1, 1, 1, 0, c.offset,
                         c.scale);
    EXPECT_EQ(int(out), int(c.expected)) << c.bias << " * " << c.scale;
  }
}

TEST(CortexMKernels, AdditionUsesSixteenBitFactorsInQ14) {
  // A factor of 16384 stands for 1.0, and off is in the same units: 8192 is one half, which rounds
  // up to 1. In the first row 100 + 100 = 200 saturates to 127.
  struct Case {
    int8_t l, r;
    int32_t sL, sR, off;
    int8_t expected;
  } cases[] = {{100, 100, 16384, 16384, 0, 127},
               {-3, 1, 16384, 16384, 0, -2},
               {0, 0, 16384, 16384, 8192, 1},
               {10, 4, 16384, -16384, 0, 6},
               // Only the low 16 bits of a factor count: 0x14000 is 0x4000.
               {10, 0, 0x14000, 0, 0, 10}};
  for (const Case &c : cases) {
    int8_t out = 0;
    arm_cm_add_i8(&c.l, &c.r, &out, 1, c.sL, c.sR, c.off);
    EXPECT_EQ(int(out), int(c.expected)) << int(c.l) << ", " << int(c.r);
  }
}

TEST(CortexMKernels, MaxPoolIgnoresPaddingUnderAnyOffset) {
  // All inputs -100: windows that reach into the padding give -100 as
  // well, not the raw 0 that stands for another real value under a
  // non-zero offset.
  for (int32_t pad : {0, 1}) {
    std::vector<int8_t> in(4 * 4 * 3, -100), out(3 * 3 * 3, 0);
    std::vector<int8_t> scratch(4 * 3 * 3);
    // A window of 2 with stride 2 over 4 pixels gives (4 - 2) / 2 + 1 = 2 without padding and (4 +
    // 2 - 2) / 2 + 1 = 3 with pad 1, where each corner window holds a single real pixel.
    const int32_t outHW = pad ? 3 : 2;
    arm_cm_maxpool_i8(in.data(), out.data(), scratch.data(), 4, 4, 3, outHW,
                      outHW, 2, 2, 2, 2, pad, pad);
    for (int32_t k = 0; k < outHW * outHW * 3; ++k) {
      EXPECT_EQ(int(out[size_t(k)]), -100) << "pad " << pad << " at " << k;
    }
  }
}

TEST(CortexMKernels, MaxPoolEqualsTheMaximumOfTheValidWindow) {
  for (int32_t i = 0; i < CM_NUM_POOL_CASES; ++i) {
    // As used below, a row holds the input height, width and channels, the window, the strides,
    // and the top and left padding.
    const int32_t *p = cm_pool_cases[i];
    cm_run_pool(&buffers, i);
    for (int32_t oh = 0; oh < buffers.outH; ++oh) {
      for (int32_t ow = 0; ow < buffers.outW; ++ow) {
        for (int32_t c = 0; c < p[2]; ++c) {
          int m = -128;
          for (int32_t kh = 0; kh < p[3]; ++kh) {
            for (int32_t kw = 0; kw < p[4]; ++kw) {
              const int32_t ih = oh * p[5] - p[7] + kh;
              const int32_t iw = ow * p[6] - p[8] + kw;
              if (ih >= 0 && ih < p[0] && iw >= 0 && iw < p[1]) {
                m = std::max(m, int(buffers.inp[(ih * p[1] + iw) * p[2] + c]));
              }
            }
          }
          ASSERT_EQ(int(buffers.out[(oh * buffers.outW + ow) * p[2] + c]), m)
              << "case " << i << " at " << oh << "," << ow << "," << c;
        }
      }
    }
  }
}

TEST(CMSISKernels, ActivationsAndRescalesOnWorkedValues) {
  // A negative shift divides and rounds halves up: 6 / 4 = 1.5 gives 2, while -2 / 4 = -0.5 gives
  // 0. A positive one multiplies and saturates: 20 * 8 = 160 gives 127.
  struct Rescale {
    int8_t x;
    int32_t shift;
    int8_t expected;
  } rescales[] = {{6, -2, 2},   {5, -2, 1},  {2, -2, 1},    {-2, -2, 0},
                  {-6, -2, -1}, {20, 3, 127}, {-20, 3, -128}, {-128, 0, -128}};
  for (const Rescale &c : rescales) {
    int8_t out = 0;
    libjit_arm_cm7_rescale_q7(&c.x, &out, 1, c.shift);
    EXPECT_EQ(int(out), int(c.expected)) << int(c.x) << " by " << c.shift;
  }
  const int8_t acts[] = {-1, -128, 127, 5, -100};
  int8_t relu[5], clip[5], clipInverted[5];
  libjit_arm_cm7_relu_q7(acts, relu, 5);
  libjit_arm_cm7_clip_q7(acts, clip, 5, -128, -8);
  // With inverted bounds the upper one wins: the expected -40 is what comes out when a value is
  // first raised to 40 and then limited to -40.
  libjit_arm_cm7_clip_q7(acts, clipInverted, 5, 40, -40);
  const int8_t reluExpected[] = {0, 0, 127, 5, 0};
  const int8_t clipExpected[] = {-8, -128, -8, -8, -100};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(relu[i], reluExpected[i]) << i;
    EXPECT_EQ(clip[i], clipExpected[i]) << i;
    EXPECT_EQ(int(clipInverted[i]), -40) << i;
  }
}

TEST(CMSISKernels, ElementwiseKernelsEqualTheirDefinitionOnEveryCount) {
  for (int32_t n : cm_elem_counts) {
    // The extra element holds a guard byte, which has to survive each run, and keeps the vectors
    // non-empty should n be 0.
    std::vector<int8_t> x(size_t(n) + 1), out(size_t(n) + 1, 0x5A);
    for (int32_t i = 0; i < n; ++i) {
      // The conversion wraps modulo 256, and since 37 is odd the pattern goes through all 256
      // values before it repeats.
      x[size_t(i)] = int8_t(i * 37 - 128);
    }
    for (int32_t s : cm_shifts) {
      std::fill(out.begin(), out.end(), int8_t(0x5A));
      libjit_arm_cm7_rescale_q7(x.data(), out.data(), n, s);
      for (int32_t i = 0; i < n; ++i) {
        // x * 2^s, halves rounded up, saturated.
        const double r = std::floor(std::ldexp(double(x[size_t(i)]), s) + 0.5);
        ASSERT_EQ(int(out[size_t(i)]), int(std::max(-128.0, std::min(127.0, r))))
            << "n " << n << " shift " << s << " at " << i;
      }
      ASSERT_EQ(out[size_t(n)], int8_t(0x5A));
    }
  }
}

/// The report lines the bare-metal program prints, from the host's build.
std::string hostReport() {
  // The string is static so that the lambda can append to it without a capture, which keeps the
  // lambda convertible to a plain function pointer. It outlives the call, hence the clear.
  static std::string text;
  text.clear();
  cm_run_all(&buffers, [](const char *name, int32_t a, int32_t b, uint32_t h) {
    char line[96];
    // The format has to match the lines of the bare-metal program character for character, because
    // the test compares whole texts.
    std::snprintf(line, sizeof(line), "%s %ld %ld %08lx\n", name, long(a),
                  long(b), static_cast<unsigned long>(h));
    text += line;
  });
  return text + "done\n";
}

TEST(CortexMKernels, TheCortexM7BuildGivesTheHostsBitsUnderEmulation) {
  const std::string elf = TARQ_CORTEXM_KERNEL_ELF;
  const std::string qemu = TARQ_QEMU_ARM;
  if (qemu.empty() || !llvm::sys::fs::exists(elf)) {
    GTEST_SKIP() << "the Arm toolchain or qemu-system-arm is not installed";
  }
  llvm::SmallString<128> outPath;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("cortexm", "txt", outPath));
  const std::string out = outPath.str().str();
  // Standard input is left as it is; output and errors go to the same file, so the report is
  // caught on whichever of the two streams it arrives.
  llvm::Optional<llvm::StringRef> redirects[] = {llvm::None,
                                                 llvm::StringRef(out),
                                                 llvm::StringRef(out)};
  const llvm::StringRef args[] = {qemu,        "-M",        "mps2-an500",
                                  "-nographic", "-semihosting", "-kernel",
                                  elf};
  std::string err;
  // An emulator that is still running after 60 seconds is stopped and yields a non-zero code.
  const int rc = llvm::sys::ExecuteAndWait(qemu, args, llvm::None, redirects,
                                           /*secondsToWait=*/60, 0, &err);
  auto text = llvm::MemoryBuffer::getFile(out);
  // The file is read first and removed before the checks, since a failed fatal check returns at
  // once and would leave it behind.
  llvm::sys::fs::remove(out);
  ASSERT_EQ(rc, 0) << err;
  ASSERT_TRUE(bool(text));
  EXPECT_EQ((*text)->getBuffer().str(), hostReport());
}

} // namespace
