// The kernels that observe a running network: tensor dumps to the console
// and to files, time stamps, the instrumentation callbacks and the
// quantization profile of a float tensor.

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "libjit_defs.h"

extern "C" {
/// Defined by the application of an instrumented bundle.
__attribute__((weak)) void tarq_instrument_before(int id, int kind, int opInp,
                                                  int opOut, uint8_t **opAddr,
                                                  int *opSize);
__attribute__((weak)) void tarq_instrument_after(int id, int kind, int opInp,
                                                 int opOut, uint8_t **opAddr,
                                                 int *opSize);
/// Defined by a program that runs the code in its own process, so that the
/// dumps are written as its own output files are (never through a link,
/// never blocking on a FIFO); fopen where no program defines it.
__attribute__((weak)) FILE *tarq_open_tensor_dump(const char *path,
                                                  const char *mode);
}

namespace {

/// The numbers of the element kinds the console dump prints.
enum DumpKind : dim_t {
  kDumpFloat = 0,
  kDumpInt8 = 4,
  kDumpInt32 = 7,
  kDumpInt64 = 10,
};

template <typename T>
void dumpConsole(const uint8_t *tensor, const dim_t *dims, dim_t numDims) {
  const T *data = reinterpret_cast<const T *>(tensor);
  if (numDims == 0) {
    printf("[ Scalar containing: %.3f ]\n", double(float(data[0])));
    return;
  }
  printf("shape: ( ");
  for (dim_t d = 0; d < numDims; d++)
    printf("%zu ", size_t(dims[d]));
  printf(")\n");
  size_t size = 1;
  for (dim_t d = 0; d < numDims; d++)
    size *= dims[d];
  // Elements per step of each dimension (up to 6 of them).
  size_t slice[6] = {1, 1, 1, 1, 1, 1};
  for (dim_t d = 0; d < numDims && d < 6; d++)
    for (dim_t e = d + 1; e < numDims; e++)
      slice[d] *= dims[e];
  float mx = size ? float(data[0]) : 0.0f, mn = mx;
  for (size_t i = 0; i < size; i++) {
    float v = float(data[i]);
    mx = v > mx ? v : mx;
    mn = v < mn ? v : mn;
  }
  if (mx == 0 && mn == 0) {
    printf("[ Zero tensor ]\n");
    return;
  }
  printf("max: %.3f  min: %.3f\n", double(mx), double(mn));
  const dim_t nest = numDims - 1 < 6 ? numDims - 1 : 6;
  printf("[");
  const size_t shown = size < 100 ? size : 100;
  for (size_t i = 0; i < shown; i++) {
    for (dim_t d = 0; d < nest; d++)
      if (i % slice[d] == 0)
        printf("[");
    printf("%.3f", double(float(data[i])));
    for (dim_t d = 0; d < nest; d++)
      if ((i + 1) % slice[d] == 0)
        printf("]");
    printf(", ");
    for (dim_t d = 0; d < nest; d++)
      if ((i + 1) % slice[d] == 0)
        printf("\n");
  }
  if (size > 100)
    printf("...");
  printf("]\n");
}

FILE *openDump(const char *filename, const char *mode) {
  FILE *f = tarq_open_tensor_dump ? tarq_open_tensor_dump(filename, mode)
                                  : fopen(filename, mode);
  if (!f) {
    printf("ERROR opening file: '%s'!\n", filename);
    printf("File name might be too long!\n");
  }
  return f;
}

/// One value in the text that the tensor text reader reads back to the same
/// bits: integers whole, floats in nine significant digits, a NaN with its
/// sign and, unless its fraction is the quiet bit alone, its fraction field.
void printText(FILE *f, float v) {
  if (v == v) {
    fprintf(f, "%.9g, ", double(v));
    return;
  }
  uint32_t bits;
  memcpy(&bits, &v, sizeof(bits));
  const char *sign = (bits >> 31) ? "-" : "";
  const uint32_t fraction = bits & 0x7fffffu;
  if (fraction == 0x400000u)
    fprintf(f, "%snan, ", sign);
  else
    fprintf(f, "%snan(0x%x), ", sign, unsigned(fraction));
}
void printText(FILE *f, int64_t v) { fprintf(f, "%lld, ", (long long)v); }
void printText(FILE *f, int32_t v) { printText(f, int64_t(v)); }
void printText(FILE *f, int16_t v) { printText(f, int64_t(v)); }
void printText(FILE *f, int8_t v) { printText(f, int64_t(v)); }
void printText(FILE *f, bool v) { printText(f, int64_t(v)); }

template <typename T>
void dumpText(const uint8_t *tensor, size_t count, const char *filename,
              const char *header) {
  FILE *f = openDump(filename, "w");
  if (!f)
    return;
  if (strlen(header))
    fprintf(f, "%s\n", header);
  const T *data = reinterpret_cast<const T *>(tensor);
  for (size_t i = 0; i < count; i++)
    printText(f, data[i]);
  fclose(f);
}

// The profile keeps the float arithmetic exact (no reassociation,
// reciprocals or contraction), so that every value lands in the bin the
// interpreter puts it in and profiles recorded on either backend agree.
#if defined(__clang__)
#define LIBJIT_EXACT_FN
#define LIBJIT_EXACT_BODY _Pragma("float_control(precise, on)")
#else
#define LIBJIT_EXACT_FN                                                        \
  __attribute__((optimize("no-associative-math", "no-reciprocal-math",         \
                          "fp-contract=off")))
#define LIBJIT_EXACT_BODY
#endif

/// The bin of v in nBins bins of width w from lo, the last taking
/// everything beyond; 0 for a width of 0.
LIBJIT_EXACT_FN dim_t binOf(float w, float lo, float v, dim_t nBins) {
  LIBJIT_EXACT_BODY
  if (w == 0)
    return 0;
  float q = (v - lo) / w;
  if (!(q < float(nBins - 1)))
    return nBins - 1;
  return q > 0 ? dim_t(q) : 0;
}


/// Moves the counts of nBins bins over [min, max] into nBins bins over the
/// wider [newMin, newMax]: each old bin spans at most two new ones and is
/// split between them in proportion, rounded half away from zero. The new
/// bins are gathered apart (on the stack for common sizes) and copied back.
LIBJIT_EXACT_FN void rescaleHistogram(float *bins, dim_t nBins, float min,
                                      float max, float newMin, float newMax) {
  LIBJIT_EXACT_BODY
  constexpr dim_t kStackBins = 1024;
  float local[kStackBins];
  float *scratch = local;
  if (nBins > kStackBins) {
    scratch = static_cast<float *>(malloc(size_t(nBins) * sizeof(float)));
    LIBJIT_ASSERT(scratch, "No memory for the histogram of a wider range");
  }
  for (dim_t i = 0; i < nBins; i++)
    scratch[i] = 0;
  const float dw = (newMax - newMin) / float(nBins);
  const float sw = (max - min) / float(nBins);
  for (dim_t i = 0; i < nBins; i++) {
    float h = bins[i];
    if (h == 0)
      continue;
    if (dw == 0) {
      scratch[0] += h;
      continue;
    }
    float srcBegin = min + sw * float(i);
    float destBin = floorf((srcBegin - newMin) / dw);
    float destEnd = newMin + dw * (destBin + 1);
    float part = roundf((destEnd - srcBegin) / sw * h);
    part = part < h ? part : h;
    part = part > 0 ? part : 0;
    scratch[binOf(dw, newMin, srcBegin, nBins)] += part;
    if (part < h)
      scratch[binOf(dw, newMin, srcBegin + dw, nBins)] += h - part;
  }
  for (dim_t i = 0; i < nBins; i++)
    bins[i] = scratch[i];
  if (scratch != local)
    free(scratch);
}

} // namespace

extern "C" {

void libjit_dump_tensor_console(uint8_t *tensor, dim_t *tensorDim,
                                dim_t numDimsTensor, dim_t elemKind,
                                const char *name) {
  printf("%s\n", name);
  switch (elemKind) {
  case kDumpFloat:
    dumpConsole<float>(tensor, tensorDim, numDimsTensor);
    break;
  case kDumpInt8:
    dumpConsole<int8_t>(tensor, tensorDim, numDimsTensor);
    break;
  case kDumpInt32:
    dumpConsole<int32_t>(tensor, tensorDim, numDimsTensor);
    break;
  case kDumpInt64:
    dumpConsole<int64_t>(tensor, tensorDim, numDimsTensor);
    break;
  default:
    printf("Dumping this type of payload is not supported: %zu\n",
           size_t(elemKind));
    break;
  }
  printf("\n");
}

/// The header unchanged, then the raw bytes; a short write is reported on
/// the console.
void libjit_dump_tensor_bin(uint8_t *tensor, size_t tensorSize,
                            const char *filename, const char *header) {
  FILE *f = openDump(filename, "wb");
  if (!f)
    return;
  fwrite(header, 1, strlen(header), f);
  if (fwrite(tensor, 1, tensorSize, f) != tensorSize)
    printf("Error dumping tensor to file!\n");
  fclose(f);
}

#define LIBJIT_DUMP_TXT(suffix, T)                                             \
  void libjit_dump_tensor_txt_##suffix(uint8_t *tensor, size_t tensorElemSize, \
                                       const char *filename,                   \
                                       const char *header) {                   \
    dumpText<T>(tensor, tensorElemSize, filename, header);                     \
  }
LIBJIT_DUMP_TXT(f, float)
LIBJIT_DUMP_TXT(i8, int8_t)
LIBJIT_DUMP_TXT(i16, int16_t)
LIBJIT_DUMP_TXT(i32, int32_t)
LIBJIT_DUMP_TXT(u, int64_t)
LIBJIT_DUMP_TXT(b, bool)
#undef LIBJIT_DUMP_TXT

/// Microseconds of the monotonic clock, stored in word offset (0 on a
/// bare-metal C library, which has no such clock).
void libjit_write_timestamp(uint64_t *tensor, dim_t offset) {
  uint64_t us = 0;
#ifdef CLOCK_MONOTONIC
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  us = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
#endif
  memcpy(tensor + offset, &us, sizeof(us));
}

void libjit_instrument_before(int id, int kind, int opInp, int opOut,
                              uint8_t **opAddr, int *opSize) {
  if (tarq_instrument_before)
    tarq_instrument_before(id, kind, opInp, opOut, opAddr, opSize);
}

void libjit_instrument_after(int id, int kind, int opInp, int opOut,
                             uint8_t **opAddr, int *opSize) {
  if (tarq_instrument_after)
    tarq_instrument_after(id, kind, opInp, opOut, opAddr, opSize);
}

/// Widens the running range [compInfo[0], compInfo[1]] to the input's and
/// adds the input to the histogram of histDim[0] bins over that range,
/// moving the existing counts into the bins of a wider range first. NaN and
/// infinite elements have no bin and are left out. Counts are added to the
/// float bins in whole runs, so that a bin keeps growing past 2^24.
LIBJIT_EXACT_FN void libjit_quantization_profile(float *inputTensor,
                                                 dim_t tensorSize,
                                                 float *compInfo,
                                                 float *existingHistogram,
                                                 dim_t *histDim) {
  LIBJIT_EXACT_BODY
  const dim_t nBins = histDim[0];
  float min = compInfo[0], max = compInfo[1];
  bool seen = false;
  float minInput = 0, maxInput = 0;
  for (dim_t i = 0; i < tensorSize; i++) {
    float x = inputTensor[i];
    if (!isfinite(x))
      continue;
    if (!seen) {
      minInput = maxInput = x;
      seen = true;
    }
    minInput = x < minInput ? x : minInput;
    maxInput = x > maxInput ? x : maxInput;
  }
  if (!seen)
    return;
  float newMin = minInput < min ? minInput : min;
  float newMax = maxInput > max ? maxInput : max;
  compInfo[0] = newMin;
  compInfo[1] = newMax;
  if (nBins == 0)
    return;
  float *bins = existingHistogram;
  bool empty = true;
  for (dim_t i = 0; i < nBins; i++)
    empty &= bins[i] == 0;
  if (empty) {
    min = minInput;
    max = maxInput;
  }
  if (newMin < min || newMax > max) {
    rescaleHistogram(bins, nBins, min, max, newMin, newMax);
    min = newMin;
    max = newMax;
  }
  const float w = (max - min) / float(nBins);
  // Counted in runs of bins, in integers, and added once per run.
  constexpr dim_t kRun = 256;
  for (dim_t b0 = 0; b0 < nBins; b0 += kRun) {
    dim_t n = nBins - b0 < kRun ? nBins - b0 : kRun;
    uint32_t counts[kRun];
    for (dim_t k = 0; k < n; k++)
      counts[k] = 0;
    for (dim_t i = 0; i < tensorSize; i++) {
      float x = inputTensor[i];
      if (!isfinite(x))
        continue;
      dim_t bin = binOf(w, min, x, nBins);
      if (bin - b0 < n)
        counts[bin - b0]++;
    }
    for (dim_t k = 0; k < n; k++)
      if (counts[k])
        bins[b0 + k] = float(double(bins[b0 + k]) + double(counts[k]));
  }
}

} // extern "C"
