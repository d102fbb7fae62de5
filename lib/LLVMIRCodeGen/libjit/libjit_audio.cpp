// The audio front end: a radix-2 complex FFT, the real FFT built on it, the
// windowed spectrogram and mel-frequency cepstral coefficients. Complex
// arrays are interleaved (re, im); the constant tables (twiddle factors,
// bit-reversed indices, real-FFT weights, mel ranges and weights, DCT
// matrix) come with the node as operands.

#include "libjit_defs.h"

extern "C" {

/// The forward DFT of fftLength complex values, unnormalized, in natural
/// order: a bit-reversal permutation, then log2(fftLength) stages of
/// butterflies. With inPlace the result replaces input.
void libjit_fft_complex_f(float *output, float *input,
                          const float *twiddleFactors,
                          const int32_t *bitReverseIndices, unsigned fftLength,
                          bool inPlace) {
  float *buf = inPlace ? input : output;
  if (inPlace) {
    for (unsigned j = 0; j < fftLength; j++) {
      unsigned r = unsigned(bitReverseIndices[j]);
      if (j < r) {
        float re = input[2 * j], im = input[2 * j + 1];
        input[2 * j] = input[2 * r];
        input[2 * j + 1] = input[2 * r + 1];
        input[2 * r] = re;
        input[2 * r + 1] = im;
      }
    }
  } else {
    for (unsigned j = 0; j < fftLength; j++) {
      unsigned r = unsigned(bitReverseIndices[j]);
      output[2 * j] = input[2 * r];
      output[2 * j + 1] = input[2 * r + 1];
    }
  }
  unsigned stageNum = fftLength ? unsigned(log2(double(fftLength))) : 0;
  unsigned groupNum = fftLength / 2, B = 1;
  for (unsigned stage = 0; stage < stageNum; stage++) {
    for (unsigned g = 0; g < groupNum; g++) {
      float *x0 = buf + 2 * (g * 2 * B), *x1 = x0 + 2 * B;
      for (unsigned k = 0; k < B; k++) {
        float wr = twiddleFactors[2 * (k * groupNum)];
        float wi = twiddleFactors[2 * (k * groupNum) + 1];
        float ar = x0[2 * k], ai = x0[2 * k + 1];
        float br = x1[2 * k], bi = x1[2 * k + 1];
        float tr = br * wr - bi * wi;
        float ti = br * wi + bi * wr;
        x0[2 * k] = ar + tr;
        x0[2 * k + 1] = ai + ti;
        x1[2 * k] = ar - tr;
        x1[2 * k + 1] = ai - ti;
      }
    }
    groupNum /= 2;
    B *= 2;
  }
}

/// The first fftLength / 2 + 1 bins of the DFT of fftLength real samples:
/// a complex FFT of half the length over the samples taken as pairs, then
/// the split of its result into the spectrum of the real signal. The
/// working buffer holds fftLength + 2 floats.
void libjit_fft_real_f(float *output, float *input,
                       const float *twiddleFactors,
                       const int32_t *bitReverseIndices,
                       const float *complexToRealWeights, unsigned fftLength,
                       bool inPlace) {
  const unsigned N = fftLength / 2;
  libjit_fft_complex_f(output, input, twiddleFactors, bitReverseIndices, N,
                       inPlace);
  float *buf = inPlace ? input : output;
  float z0r = buf[0], z0i = buf[1];
  buf[0] = z0r + z0i;
  buf[1] = 0;
  buf[2 * N] = z0r - z0i;
  buf[2 * N + 1] = 0;
  for (unsigned k = 1; k < fftLength / 4; k++) {
    float ar = buf[2 * k], ai = buf[2 * k + 1];
    float br = buf[2 * (N - k)], bi = buf[2 * (N - k) + 1];
    float wr = complexToRealWeights[2 * k], wi = complexToRealWeights[2 * k + 1];
    float difRe = ar - br, sumIm = ai + bi;
    float prod0 = difRe * wr - sumIm * wi;
    float prod1 = difRe * wi + sumIm * wr;
    buf[2 * k] = prod0 + br;
    buf[2 * k + 1] = prod1 - bi;
    buf[2 * (N - k)] = ar - prod0;
    buf[2 * (N - k) + 1] = prod1 - ai;
  }
  if (fftLength >= 4)
    buf[2 * (fftLength / 4) + 1] = -buf[2 * (fftLength / 4) + 1];
}

/// Power (or magnitude) spectrogram of windows of windowSize samples,
/// windowStride apart, each multiplied by the window and zero-padded to the
/// FFT length. The padding of winOutScratch is written once: the FFT reads
/// it and never writes it.
void libjit_audio_spectrogram_f(
    void *winOutScratch, void *fftOutScratch, float *spectrogram,
    const float *input, const float *window, const float *twiddleFactors,
    const int32_t *bitReverseIndices, const float *complexToRealWeights,
    const dim_t *spectrogramDims, const dim_t inputLength,
    const dim_t windowSize, const dim_t windowStride,
    const bool magnitudeSquared) {
  (void)inputLength;
  const dim_t winNum = spectrogramDims[0], specLen = spectrogramDims[1];
  float *out = spectrogram;
  if (specLen == 0)
    return;
  if (specLen == 1) {
    // A window of one sample: its transform of length 1 is the windowed
    // sample itself. No FFT runs, and the scratch (a byte) is not touched.
    for (dim_t w = 0; w < winNum; w++) {
      const float x = input[w * windowStride] * window[0];
      const float power = x * x;
      *out++ = magnitudeSquared ? power : sqrtf(power);
    }
    return;
  }
  const dim_t fftLen = (specLen - 1) * 2;
  float *winOut = static_cast<float *>(winOutScratch);
  float *fftOut = static_cast<float *>(fftOutScratch);
  for (dim_t n = 0; n < fftLen; n++)
    winOut[n] = 0;
  for (dim_t w = 0; w < winNum; w++) {
    const float *frame = input + w * windowStride;
    for (dim_t n = 0; n < windowSize; n++)
      winOut[n] = frame[n] * window[n];
    libjit_fft_real_f(fftOut, winOut, twiddleFactors, bitReverseIndices,
                      complexToRealWeights, fftLen, false);
    for (dim_t k = 0; k < specLen; k++) {
      float re = fftOut[2 * k], im = fftOut[2 * k + 1];
      float power = re * re + im * im;
      *out++ = magnitudeSquared ? power : sqrtf(power);
    }
  }
}

/// Per spectrogram row: the log energy of each mel channel (the square root
/// of the power weighted over the channel's inclusive bin range), then its
/// DCT. An empty channel, or one of energy 0, takes the log of the smallest
/// normalized float.
void libjit_mfcc_f(void *scratch, float *coefficients, const float *spectrogram,
                   const float *melWeights, const int32_t *melRanges,
                   const float *dctMat, const dim_t *coefficientsDims,
                   const dim_t *spectrogramDims, const dim_t filterBankCount) {
  const dim_t winNum = spectrogramDims[0], winSize = spectrogramDims[1];
  const dim_t numCoefficients = coefficientsDims[1];
  float *melBuff = static_cast<float *>(scratch);
  float *out = coefficients;
  const float *row = spectrogram;
  for (dim_t w = 0; w < winNum; w++, row += winSize) {
    const float *weight = melWeights;
    for (dim_t m = 0; m < filterBankCount; m++) {
      int32_t start = melRanges[2 * m], stop = melRanges[2 * m + 1];
      float melPwr = 0;
      for (int32_t f = start; f <= stop; f++)
        melPwr += sqrtf(row[f]) * *weight++;
      melBuff[m] = logf(melPwr == 0 ? 1.17549435e-38f : melPwr);
    }
    for (dim_t c = 0; c < numCoefficients; c++) {
      float acc = 0;
      for (dim_t n = 0; n < filterBankCount; n++)
        acc += dctMat[c * filterBankCount + n] * melBuff[n];
      *out++ = acc;
    }
  }
}

} // extern "C"
