// The host-side stand-in for the HiFi NN library: the recorder, and the
// library functions that compute (written from the arguments the generated
// calls pass: NHWC data, zero biases added to the operands, a 32-bit
// multiplier and shift applied to the accumulator).

#include "HiFiStandIn.h"

// The stand-ins that compute must have the library's parameters.
#include "hifi_nnlib_prototypes.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/DynamicLibrary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

// A function-local static is built on first use, so the recorder also works when it is reached
// while other static objects are being constructed. statuses() and version() use the same pattern.
std::vector<hifi_test::Call> &recorded() {
  static std::vector<hifi_test::Call> calls;
  return calls;
}
std::map<std::string, int32_t> &statuses() {
  static std::map<std::string, int32_t> s;
  return s;
}
int32_t &version() {
  // The starting value equals the one reset() restores. The two literals must change together, or
  // a test that runs before the first reset() would see another version.
  static int32_t v = 66562;
  return v;
}

std::string format(const HiFiArg &a) {
  char buf[64];
  switch (a.kind) {
  case 'p':
    return a.pointer ? "p" : "null";
  case 'i':
    return std::to_string(a.integer);
  default:
    // %g drops trailing zeros and keeps six significant digits: 2.0 prints as "2f" and 1.5 as
    // "1.5f". Expected strings in tests rely on this short form.
    std::snprintf(buf, sizeof(buf), "%gf", a.real);
    return buf;
  }
}

// The value is raised to lo first and then lowered to hi, so hi wins if the limits cross. The
// result lies within the int32_t range, so the cast loses nothing.
int32_t clampTo(int64_t v, int32_t lo, int32_t hi) {
  return int32_t(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
}

} // namespace

extern "C" {
int32_t xa_nn_get_version(void);
int32_t get_softmax_scratch_size(int32_t, int32_t, int32_t);
int32_t hifi_resizenearest_f(float *, float *, float, float, int32_t *,
                             int32_t *);
int32_t hifi_resizenearest_i8(int8_t *, int8_t *, float, float, int32_t *,
                              int32_t *);
void tarq_mem_transfer_init(void *, void *, int32_t, int32_t);
void tarq_mem_transfer_sync(int32_t);
}

int32_t hifiStandIn(const char *name, std::initializer_list<HiFiArg> args) {
  hifi_test::Call call{name, "", std::vector<HiFiArg>(args)};
  // format() returns at least one character, so the text is empty just for the first argument and
  // the comma goes in front of the later ones: 1, 2, 3 gives "1,2,3".
  for (const HiFiArg &a : args) {
    call.args += (call.args.empty() ? "" : ",") + format(a);
  }
  recorded().push_back(std::move(call));
  // find() is used rather than operator[] so that asking for a name without a status adds no entry
  // to the map.
  auto it = statuses().find(name);
  return it == statuses().end() ? 0 : it->second;
}

namespace hifi_test {

void registerHiFiStandIns() {
  static std::once_flag once;
  // The table's symbols and the six functions below go into LLVM's process-wide symbol table,
  // which is searched by name, so the names must match the ones generated code calls. reset() does
  // not undo this.
  std::call_once(once, [] {
    for (size_t i = 0; i < hifiStandInSymbolCount; ++i) {
      llvm::sys::DynamicLibrary::AddSymbol(hifiStandInSymbols[i].name,
                                           hifiStandInSymbols[i].address);
    }
    const HiFiStandInSymbol others[] = {
        {"xa_nn_get_version", reinterpret_cast<void *>(&xa_nn_get_version)},
        {"get_softmax_scratch_size",
         reinterpret_cast<void *>(&get_softmax_scratch_size)},
        {"hifi_resizenearest_f",
         reinterpret_cast<void *>(&hifi_resizenearest_f)},
        {"hifi_resizenearest_i8",
         reinterpret_cast<void *>(&hifi_resizenearest_i8)},
        {"tarq_mem_transfer_init",
         reinterpret_cast<void *>(&tarq_mem_transfer_init)},
        {"tarq_mem_transfer_sync",
         reinterpret_cast<void *>(&tarq_mem_transfer_sync)},
    };
    for (const HiFiStandInSymbol &s : others) {
      llvm::sys::DynamicLibrary::AddSymbol(s.name, s.address);
    }
  });
}

void reset() {
  recorded().clear();
  statuses().clear();
  version() = 66562;
}

// The reference is to the live list: later library calls append to it and may move its elements,
// and reset() empties it. Copy what has to outlive that.
const std::vector<Call> &calls() { return recorded(); }

std::vector<std::string> callNames() {
  std::vector<std::string> names;
  for (const Call &c : recorded()) {
    names.push_back(c.name);
  }
  return names;
}

void setStatus(const std::string &name, int32_t status) {
  statuses()[name] = status;
}

void setVersion(int32_t v) { version() = v; }

// With multiplier 2^30 and shift 0 the factor is 0.5 and r is 31. For acc = 5, num is 5 * 2^30;
// adding 2^30 gives 6 * 2^30, and the right shift by 31 yields 3, so 2.5 becomes 3. -5 yields -3.
int32_t requantize(int64_t acc, int32_t multiplier, int32_t shift) {
  // A 64-bit accumulator times a 32-bit multiplier does not fit 64 bits in general, so the product
  // is formed in 128.
  const __int128 num = __int128(acc) * multiplier;
  const int r = 31 - shift;
  // For shifts of 31 and more there is no fraction to round, and the rounding term below would
  // need a negative shift count.
  if (r <= 0) {
    return int32_t(num << -r);
  }
  // Rounding works on the magnitude because a right shift of a negative value rounds downwards,
  // which would send 2.5 to 3 but -2.5 to -2.
  const __int128 mag = num < 0 ? -num : num;
  const __int128 q = (mag + (__int128(1) << (r - 1))) >> r;
  return int32_t(num < 0 ? -q : q);
}

} // namespace hifi_test

/// Nearest resize by whole factors of [N, H, W, C] data.
namespace {

template <typename T>
void resizeNearest(T *dst, const T *src, float scaleH, float scaleW,
                          const int32_t *srcDims, const int32_t *dstDims) {
  // C comes from the source alone, so both shapes must have the same channel count. The batch
  // index is used unscaled, so dstDims[0] must not exceed srcDims[0].
  const int32_t C = srcDims[3];
  for (int32_t n = 0; n < dstDims[0]; ++n) {
    for (int32_t h = 0; h < dstDims[1]; ++h) {
      for (int32_t w = 0; w < dstDims[2]; ++w) {
        // Truncation picks the source row: with scaleH 2, output rows 0 and 1 read row 0, rows 2
        // and 3 read row 1. An output extent above source extent times scale would read past the
        // source.
        const int32_t sh = int32_t(float(h) / scaleH);
        const int32_t sw = int32_t(float(w) / scaleW);
        for (int32_t c = 0; c < C; ++c) {
          dst[((n * dstDims[1] + h) * dstDims[2] + w) * C + c] =
              src[((n * srcDims[1] + sh) * srcDims[2] + sw) * C + c];
        }
      }
    }
  }
}

} // namespace

// The functions that compute. Each records its call first.
extern "C" {

int32_t xa_nn_get_version(void) {
  hifiStandIn("xa_nn_get_version", {});
  return version();
}

int32_t get_softmax_scratch_size(int32_t a, int32_t b, int32_t c) {
  return hifiStandIn("get_softmax_scratch_size", {a, b, c});
}

// The call is recorded but no byte is moved, so the memory at dest keeps its content.
void tarq_mem_transfer_init(void *dest, void *src, int32_t size, int32_t id) {
  hifiStandIn("tarq_mem_transfer_init", {dest, src, size, id});
}

void tarq_mem_transfer_sync(int32_t id) {
  hifiStandIn("tarq_mem_transfer_sync", {id});
}

int32_t hifi_resizenearest_f(float *dst, float *src, float scaleH,
                             float scaleW, int32_t *srcDims,
                             int32_t *dstDims) {
  hifiStandIn("hifi_resizenearest_f",
              {dst, src, scaleH, scaleW, srcDims, dstDims});
  resizeNearest(dst, src, scaleH, scaleW, srcDims, dstDims);
  return 0;
}

int32_t hifi_resizenearest_i8(int8_t *dst, int8_t *src, float scaleH,
                              float scaleW, int32_t *srcDims,
                              int32_t *dstDims) {
  hifiStandIn("hifi_resizenearest_i8",
              {dst, src, scaleH, scaleW, srcDims, dstDims});
  resizeNearest(dst, src, scaleH, scaleW, srcDims, dstDims);
  return 0;
}

/// Unsigned 8-bit convolution: (in + inZB) * (filter + fltZB) summed with
/// the bias, requantized, plus outZB; pads read as the input's zero.
int32_t xa_nn_conv2d_std_asym8uxasym8u(
    int8_t *out, int8_t *in, int8_t *kernel, int32_t *bias, int32_t inH,
    int32_t inW, int32_t inC, int32_t kH, int32_t kW, int32_t outC, int32_t sW,
    int32_t sH, int32_t padL, int32_t padT, int32_t outH, int32_t outW,
    int32_t inZB, int32_t fltZB, int32_t outMult, int32_t outShift,
    int32_t outZB, int32_t format, int8_t *scratch) {
  // The status is fetched first but returned last, so a failing status set by a test still comes
  // with a fully computed output.
  int32_t status = hifiStandIn(
      "xa_nn_conv2d_std_asym8uxasym8u",
      {out, in, kernel, bias, inH, inW, inC, kH, kW, outC, sW, sH, padL, padT,
       outH, outW, inZB, fltZB, outMult, outShift, outZB, format, scratch});
  // The parameters are int8_t pointers but the bytes hold unsigned values. Without these casts
  // 0xFF would enter the sum as -1 instead of 255.
  const auto *u = reinterpret_cast<const uint8_t *>(in);
  const auto *k = reinterpret_cast<const uint8_t *>(kernel);
  auto *o = reinterpret_cast<uint8_t *>(out);
  for (int32_t oh = 0; oh < outH; ++oh) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      for (int32_t oc = 0; oc < outC; ++oc) {
        int64_t acc = bias[oc];
        for (int32_t fh = 0; fh < kH; ++fh) {
          for (int32_t fw = 0; fw < kW; ++fw) {
            // With padT 1 and stride 1, output row 0 starts at input row -1. Positions outside the
            // image are skipped, which equals adding a product with a real zero.
            const int32_t ih = oh * sH - padT + fh, iw = ow * sW - padL + fw;
            if (ih < 0 || ih >= inH || iw < 0 || iw >= inW) {
              continue;
            }
            for (int32_t c = 0; c < inC; ++c) {
              // The zero biases are added, so they are negated zero points: for a zero point of
              // 128 inZB is -128, and byte 128 contributes 0. The filter is laid out as [outC, kH,
              // kW, inC].
              acc += int64_t(u[(ih * inW + iw) * inC + c] + inZB) *
                     (k[((oc * kH + fh) * kW + fw) * inC + c] + fltZB);
            }
          }
        }
        // outZB is added after the scaling, in output units, and the sum saturates at 0 and 255
        // instead of wrapping.
        o[(oh * outW + ow) * outC + oc] = uint8_t(clampTo(
            hifi_test::requantize(acc, outMult, outShift) + outZB, 0, 255));
      }
    }
  }
  return status;
}

int32_t xa_nn_vec_activation_min_max_8_8(int8_t *out, int8_t *in,
                                         int32_t lo, int32_t hi, int32_t n) {
  int32_t status = hifiStandIn("xa_nn_vec_activation_min_max_8_8",
                               {out, in, lo, hi, n});
  for (int32_t i = 0; i < n; ++i) {
    out[i] = int8_t(clampTo(in[i], lo, hi));
  }
  return status;
}

int32_t xa_nn_vec_relu_std_8_8(int8_t *out, int8_t *in, int32_t n) {
  int32_t status = hifiStandIn("xa_nn_vec_relu_std_8_8", {out, in, n});
  for (int32_t i = 0; i < n; ++i) {
    out[i] = std::max<int8_t>(in[i], 0);
  }
  return status;
}

int32_t xa_nn_maxpool_8(int8_t *out, int8_t *in, int32_t inH, int32_t inW,
                        int32_t inC, int32_t kH, int32_t kW, int32_t sW,
                        int32_t sH, int32_t padL, int32_t padT, int32_t outH,
                        int32_t outW, int32_t inFormat, int32_t outFormat,
                        int8_t *scratch) {
  int32_t status =
      hifiStandIn("xa_nn_maxpool_8", {out, in, inH, inW, inC, kH, kW, sW, sH,
                                      padL, padT, outH, outW, inFormat,
                                      outFormat, scratch});
  for (int32_t oh = 0; oh < outH; ++oh) {
    for (int32_t ow = 0; ow < outW; ++ow) {
      for (int32_t c = 0; c < inC; ++c) {
        // -128 is the lowest int8_t value, so a pad cannot win over a pixel, and a window that
        // lies wholly in the padding gives -128.
        int32_t best = -128;
        for (int32_t fh = 0; fh < kH; ++fh) {
          for (int32_t fw = 0; fw < kW; ++fw) {
            const int32_t ih = oh * sH - padT + fh, iw = ow * sW - padL + fw;
            if (ih >= 0 && ih < inH && iw >= 0 && iw < inW) {
              best = std::max<int32_t>(best, in[(ih * inW + iw) * inC + c]);
            }
          }
        }
        out[(oh * outW + ow) * inC + c] = int8_t(best);
      }
    }
  }
  return status;
}

/// Signed 8-bit fully-connected layer over weights [outDepth, wDepth].
int32_t xa_nn_fully_connected_sym8sxasym8s_asym8s(
    int8_t *out, int8_t *weights, int8_t *in, int32_t *bias, int32_t wDepth,
    int32_t outDepth, int32_t inZB, int32_t outMult, int32_t outShift,
    int32_t outZB) {
  int32_t status =
      hifiStandIn("xa_nn_fully_connected_sym8sxasym8s_asym8s",
                  {out, weights, in, bias, wDepth, outDepth, inZB, outMult,
                   outShift, outZB});
  for (int32_t m = 0; m < outDepth; ++m) {
    int64_t acc = bias[m];
    for (int32_t k = 0; k < wDepth; ++k) {
      // Row m of the weights belongs to output m: with wDepth 6, output 2 starts at weight 12. The
      // input gets a zero bias and the weights get none, so they are taken as symmetric about
      // zero.
      acc += int64_t(in[k] + inZB) * weights[m * wDepth + k];
    }
    out[m] = int8_t(clampTo(
        hifi_test::requantize(acc, outMult, outShift) + outZB, -128, 127));
  }
  return status;
}

} // extern "C"
