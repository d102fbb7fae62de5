// The FFT, spectrogram and MFCC kernels against direct DFTs and sums in
// double precision, over tables built as the audio nodes build them. The
// bound is relative to the magnitude of the transform (float butterflies
// over log2(n) stages).

#include "LibjitTestUtils.h"

#include <cmath>
#include <complex>

extern "C" {
// With the last flag false the result goes to the first buffer. With true that pointer may be
// null, because the result replaces the input in the second buffer. Both hold 2 * m floats, the
// real and imaginary parts alternating.
void libjit_fft_complex_f(float *, float *, const float *, const int32_t *,
                          unsigned, bool);
void libjit_fft_real_f(float *, float *, const float *, const int32_t *,
                       const float *, unsigned, bool);
// The two void pointers are scratch space that the caller owns: one padded window of fftLen
// floats, then one transform of fftLen + 2 floats.
void libjit_audio_spectrogram_f(void *, void *, float *, const float *,
                                const float *, const float *, const int32_t *,
                                const float *, const dim_t *, dim_t, dim_t,
                                dim_t, bool);
void libjit_mfcc_f(void *, float *, const float *, const float *,
                   const int32_t *, const float *, const dim_t *,
                   const dim_t *, dim_t);
}

using namespace tarq::libjit_test;

namespace {

const double kPi = 3.14159265358979323846;

/// The tables of a complex FFT of length m.
struct FFTTables {
  // Pairs (cos, -sin) of the angle 2 pi j / m, that is e^(-2 pi i j / m), the sign of a forward
  // transform.
  std::vector<float> twiddle;
  std::vector<int32_t> bitReverse;
  explicit FFTTables(unsigned m) : twiddle(2 * m), bitReverse(m) {
    // Ends as log2(m), so m has to be a power of two. For m = 1 it stays 0, the reversal loop does
    // not run and entry 0 maps to itself.
    unsigned bits = 0;
    while ((1u << bits) < m)
      bits++;
    for (unsigned j = 0; j < m; j++) {
      twiddle[2 * j] = float(std::cos(2 * kPi * j / m));
      twiddle[2 * j + 1] = float(-std::sin(2 * kPi * j / m));
      // Bit b of j moves to position bits - 1 - b. For m = 8, j = 3 (011) sets 4 and then 2,
      // giving r = 6 (110).
      unsigned r = 0;
      for (unsigned b = 0; b < bits; b++)
        r |= ((j >> b) & 1u) << (bits - 1 - b);
      bitReverse[j] = int32_t(r);
    }
  }
};

/// The weights of a real FFT of length l: A_k for k < l / 4 (at least one).
std::vector<float> realWeights(unsigned l) {
  // For l = 2 the quotient is 0, and one weight is still built so that the table has an entry for
  // k = 0.
  unsigned n = l / 4 ? l / 4 : 1;
  std::vector<float> w(2 * n);
  for (unsigned k = 0; k < n; k++) {
    // A_k is (1 - i e^(-2 pi i k / l)) / 2 split into its parts; A_0 is (0.5, -0.5).
    w[2 * k] = float((1 - std::sin(2 * kPi * k / l)) / 2);
    w[2 * k + 1] = float(-std::cos(2 * kPi * k / l) / 2);
  }
  return w;
}

std::vector<std::complex<double>> dft(const std::vector<std::complex<double>> &x) {
  size_t n = x.size();
  std::vector<std::complex<double>> X(n);
  // Taking j * k modulo n first keeps the angle within one turn, so large products lose no
  // precision. The entries of X start at zero, and the double sum takes n * n steps, which is
  // acceptable for these short lengths.
  for (size_t k = 0; k < n; k++)
    for (size_t j = 0; j < n; j++)
      X[k] += x[j] * std::polar(1.0, -2 * kPi * double(j * k % n) / n);
  return X;
}

// Each length runs through both forms of the kernel on the same random values, from the trivial m
// = 1 up to 256. Two inputs with known transforms follow, which do not depend on the reference
// DFT.
TEST(LibjitFFT, ComplexTransformIsTheDFT) {
  for (unsigned m : {1u, 2u, 4u, 8u, 64u, 256u}) {
    SCOPED_TRACE(m);
    FFTTables t(m);
    auto in = randomFloats(2 * m, m);
    std::vector<std::complex<double>> x(m);
    // The sum of all input magnitudes bounds the magnitude of every bin, so the tolerance 1e-5 *
    // mag grows with the data and the length.
    double mag = 0;
    for (unsigned j = 0; j < m; j++) {
      x[j] = {in[2 * j], in[2 * j + 1]};
      mag += std::abs(x[j]);
    }
    auto X = dft(x);
    // The kernel gets copies, so that in stays as the reference for the check that the input is
    // kept.
    std::vector<float> out(2 * m), inPlace = in, input = in;
    libjit_fft_complex_f(out.data(), input.data(), t.twiddle.data(),
                         t.bitReverse.data(), m, false);
    libjit_fft_complex_f(nullptr, inPlace.data(), t.twiddle.data(),
                         t.bitReverse.data(), m, true);
    EXPECT_EQ(input, in) << "the input of the out-of-place form is kept";
    for (unsigned k = 0; k < m; k++) {
      EXPECT_NEAR(out[2 * k], X[k].real(), 1e-5 * mag) << k;
      EXPECT_NEAR(out[2 * k + 1], X[k].imag(), 1e-5 * mag) << k;
      // Exact equality, unlike the check against the DFT: both forms must give the same floats,
      // with no rounding difference allowed.
      EXPECT_EQ(inPlace[2 * k], out[2 * k]);
      EXPECT_EQ(inPlace[2 * k + 1], out[2 * k + 1]);
    }
  }
  // An impulse gives all ones; a constant c gives (m c, 0) in bin 0 only.
  FFTTables t(8);
  std::vector<float> impulse(16, 0), constant(16, 0), out(16);
  impulse[0] = 1;
  // Only the even entries, the real parts, are set. Eight values of 0.5 add up to the 4 expected
  // in bin 0.
  for (int j = 0; j < 8; j++)
    constant[2 * j] = 0.5f;
  libjit_fft_complex_f(out.data(), impulse.data(), t.twiddle.data(),
                       t.bitReverse.data(), 8, false);
  for (int k = 0; k < 8; k++) {
    EXPECT_NEAR(out[2 * k], 1, 1e-6);
    EXPECT_NEAR(out[2 * k + 1], 0, 1e-6);
  }
  libjit_fft_complex_f(out.data(), constant.data(), t.twiddle.data(),
                       t.bitReverse.data(), 8, false);
  EXPECT_NEAR(out[0], 4, 1e-6);
  // Starts at float 1, so the imaginary part of bin 0 is checked along with bins 1 to 7.
  for (int k = 1; k < 16; k++)
    EXPECT_NEAR(out[k], 0, 1e-6) << k;
}

TEST(LibjitFFT, RealTransformIsTheFirstHalfOfTheDFT) {
  for (unsigned l : {2u, 4u, 8u, 32u, 512u}) {
    SCOPED_TRACE(l);
    // The tables have half the length because the l real samples are transformed as l / 2 complex
    // values; the weights then separate the bins.
    FFTTables t(l / 2);
    auto w = realWeights(l);
    auto in = randomFloats(l, l + 3);
    std::vector<std::complex<double>> x(l);
    double mag = 0;
    for (unsigned j = 0; j < l; j++) {
      x[j] = in[j];
      mag += std::fabs(in[j]);
    }
    auto X = dft(x);
    // Room for l / 2 + 1 complex bins: 10 floats for l = 8.
    std::vector<float> out(l + 2), input = in;
    input.resize(l + 2);
    libjit_fft_real_f(out.data(), input.data(), t.twiddle.data(),
                      t.bitReverse.data(), w.data(), l, false);
    // Bin l / 2 is included. The bins above it are conjugates of the lower ones for real input, so
    // the kernel does not return them.
    for (unsigned k = 0; k <= l / 2; k++) {
      EXPECT_NEAR(out[2 * k], X[k].real(), 1e-5 * mag) << k;
      EXPECT_NEAR(out[2 * k + 1], X[k].imag(), 1e-5 * mag) << k;
    }
  }
  // Eight samples: an impulse gives (1, 0) in every bin, eight ones (8, 0)
  // in bin 0 and nothing else.
  FFTTables t(4);
  auto w = realWeights(8);
  std::vector<float> impulse(10, 0), ones(10, 0), out(10);
  impulse[0] = 1;
  for (int j = 0; j < 8; j++)
    ones[j] = 1;
  libjit_fft_real_f(out.data(), impulse.data(), t.twiddle.data(),
                    t.bitReverse.data(), w.data(), 8, false);
  for (int k = 0; k < 5; k++) {
    EXPECT_NEAR(out[2 * k], 1, 1e-6) << k;
    EXPECT_NEAR(out[2 * k + 1], 0, 1e-6) << k;
  }
  libjit_fft_real_f(out.data(), ones.data(), t.twiddle.data(),
                    t.bitReverse.data(), w.data(), 8, false);
  EXPECT_NEAR(out[0], 8, 1e-6);
  for (int k = 1; k < 10; k++)
    EXPECT_NEAR(out[k], 0, 1e-6) << k;
}

TEST(LibjitAudio, SpectrogramOfZeroPaddedWindows) {
  struct Case {
    dim_t windowSize, stride, inputLength;
    bool squared;
  } cases[] = {
      {16, 8, 64, true},   // window as long as the FFT
      {12, 5, 60, false},  // zero-padded to 16, magnitudes
      {100, 40, 300, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.windowSize);
    // The smallest power of two that holds the window: 16 for 12 samples, 128 for 100.
    dim_t fftLen = 1;
    while (fftLen < c.windowSize)
      fftLen *= 2;
    const dim_t specLen = fftLen / 2 + 1;
    // Counts only windows that fit whole. For 60 samples, window 12 and stride 5 this is 48 / 5 +
    // 1 = 10, and the last window starts at 45.
    const dim_t winNum = (c.inputLength - c.windowSize) / c.stride + 1;
    FFTTables t(fftLen / 2);
    auto w = realWeights(fftLen);
    auto input = randomFloats(c.inputLength, c.windowSize);
    std::vector<float> window(c.windowSize);
    for (dim_t n = 0; n < c.windowSize; n++)
      window[n] = float(0.5 - 0.5 * std::cos(2 * kPi * n / c.windowSize));
    // The filler -9 shows whether the kernel itself zeroes the tail of the window buffer; a buffer
    // that began as zeros would hide a missing write.
    std::vector<float> winOut(fftLen, -9), fftOut(fftLen + 2),
        spec(winNum * specLen);
    const dim_t dims[2] = {winNum, specLen};
    libjit_audio_spectrogram_f(winOut.data(), fftOut.data(), spec.data(),
                               input.data(), window.data(), t.twiddle.data(),
                               t.bitReverse.data(), w.data(), dims,
                               c.inputLength, c.windowSize, c.stride,
                               c.squared);
    for (dim_t k = c.windowSize; k < fftLen; k++)
      EXPECT_EQ(winOut[k], 0) << "padding " << k;
    for (dim_t win = 0; win < winNum; win++) {
      // Starts as zeros, so the entries past windowSize are the padding of the reference.
      std::vector<std::complex<double>> x(fftLen);
      double mag = 0;
      for (dim_t n = 0; n < c.windowSize; n++) {
        x[n] = double(input[win * c.stride + n]) * window[n];
        mag += std::abs(x[n]);
      }
      auto X = dft(x);
      for (dim_t k = 0; k < specLen; k++) {
        double p = std::norm(X[k]);
        double want = c.squared ? p : std::sqrt(p);
        // Squaring the bins also squares the size of their error, so the bound uses mag * mag
        // there. The added 1e-6 keeps it above zero for tiny input.
        double scale = c.squared ? mag * mag : mag;
        ASSERT_NEAR(spec[win * specLen + k], want, 1e-5 * scale + 1e-6)
            << win << ", " << k;
      }
    }
  }
}

// The reference takes the square root of each spectrogram value, weights and sums them by channel,
// takes logarithms and multiplies by the DCT matrix. The spectrogram is drawn from 0 to 4 because
// the root needs values that are not negative.
TEST(LibjitAudio, MFCCIsTheDCTOfLogMelEnergies) {
  const dim_t winNum = 3, bins = 9, filters = 4, coeffs = 3;
  auto spec = randomFloats(winNum * bins, 21, 0.0f, 4.0f);
  // Bins 2 and 3 are the whole range of channel 1, so its energy in row 1 is exactly 0 and the
  // logarithm needs its floor.
  spec[1 * bins + 2] = 0; // an energy of 0 in one channel of row 1
  spec[1 * bins + 3] = 0;
  // Channel 2 is empty: (-1, -2).
  std::vector<int32_t> ranges = {0, 3, 2, 3, -1, -2, 4, 8};
  // One weight for each bin of each channel, stored back to back: 4 for bins 0 to 3, 2 for bins 2
  // to 3, none for the empty channel, 5 for bins 4 to 8.
  std::vector<float> weights = randomFloats(4 + 2 + 5, 22, 0.1f, 1.0f);
  auto dct = randomFloats(coeffs * filters, 23);
  std::vector<float> scratch(filters), out(winNum * coeffs);
  const dim_t coeffDims[2] = {winNum, coeffs}, specDims[2] = {winNum, bins};
  libjit_mfcc_f(scratch.data(), out.data(), spec.data(), weights.data(),
                ranges.data(), dct.data(), coeffDims, specDims, filters);
  // The logarithm of the smallest normal float, about -87.34, stands in for log(0), which would be
  // minus infinity.
  const double tiny = std::log(double(1.17549435e-38f));
  for (dim_t w = 0; w < winNum; w++) {
    std::vector<double> mel(filters);
    // Runs on across the channels and restarts with each row, since all rows share the same
    // weights.
    size_t next = 0;
    for (dim_t m = 0; m < filters; m++) {
      double p = 0;
      // Both ends are inclusive. The pair (-1, -2) gives no step, so that channel uses no weight
      // and its energy stays 0.
      for (int32_t f = ranges[2 * m]; f <= ranges[2 * m + 1]; f++)
        p += std::sqrt(double(spec[w * bins + f])) * weights[next++];
      mel[m] = p == 0 ? tiny : std::log(p);
    }
    for (dim_t c = 0; c < coeffs; c++) {
      RefSum r;
      for (dim_t n = 0; n < filters; n++)
        r.add(double(dct[c * filters + n]) * mel[n]);
      expectClose(out[w * coeffs + c], r, "coefficient", w * coeffs + c);
    }
  }
  // The scratch buffer still holds the log energies of the last row, so the floor can be checked
  // directly as well as through the coefficients.
  EXPECT_NEAR(scratch[2], tiny, 1e-3) << "the empty channel";
}

} // namespace
