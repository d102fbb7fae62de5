// What HiFi bundles call beside the forwarding wrappers: the byte
// re-encodings between signed and unsigned 8-bit data, the nearest resize,
// the softmax scratch size, the library version check, and the hooks of
// constant prefetch. Compiled with exact float semantics, like the
// wrappers.

#include <stdint.h>

extern "C" {

// The HiFi NN library and its companions on the DSP.
int32_t xa_nn_get_version(void);
int32_t hifi_resizenearest_f(float *dst, float *src, float scaleH,
                             float scaleW, int32_t *srcDims,
                             int32_t *dstDims);
int32_t hifi_resizenearest_i8(int8_t *dst, int8_t *src, float scaleH,
                              float scaleW, int32_t *srcDims,
                              int32_t *dstDims);
int32_t get_softmax_scratch_size(int32_t a, int32_t b, int32_t c);

// Defined by the application of a bundle that prefetches constants.
void tarq_mem_transfer_init(void *dest, void *src, int32_t size, int32_t id);
void tarq_mem_transfer_sync(int32_t id);

/// The HiFi NN library version the generated calls are written for.
static const int32_t expectedHiFiNNLibVersion = 66562;

/// 0 when the library on the target is the expected version, else -2.
int32_t libjit_check_hifi_nnlib_version(void) {
  return xa_nn_get_version() == expectedHiFiNNLibVersion ? 0 : -2;
}

/// Signed bytes to the unsigned encoding (value + 128); may run in place.
void libjit_xa_nn_int8_to_uint8(uint8_t *dst, int8_t *src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = int32_t(src[i]) + 128;
    dst[i] = uint8_t(v);
  }
}

/// Unsigned bytes back to signed ones (value - 128); may run in place.
void libjit_xa_nn_uint8_to_int8(int8_t *dst, uint8_t *src, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = int32_t(src[i]) - 128;
    dst[i] = int8_t(v);
  }
}

void libjit_hifi_resizenearest_f(float *dst, float *src, float scaleH,
                                 float scaleW, int32_t *srcDims,
                                 int32_t *dstDims) {
  (void)hifi_resizenearest_f(dst, src, scaleH, scaleW, srcDims, dstDims);
}

void libjit_hifi_resizenearest_i8(int8_t *dst, int8_t *src, float scaleH,
                                  float scaleW, int32_t *srcDims,
                                  int32_t *dstDims) {
  (void)hifi_resizenearest_i8(dst, src, scaleH, scaleW, srcDims, dstDims);
}

int32_t libjit_get_softmax_scratch_size(int32_t a, int32_t b, int32_t c) {
  return get_softmax_scratch_size(a, b, c);
}

void libjit_mem_transfer_init(void *dest, void *src, int32_t size,
                              int32_t id) {
  tarq_mem_transfer_init(dest, src, size, id);
}

void libjit_mem_transfer_sync(int32_t id) { tarq_mem_transfer_sync(id); }

} // extern "C"
