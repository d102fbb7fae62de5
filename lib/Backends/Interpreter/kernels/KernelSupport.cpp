/*
 * Turns the tensors and member lists of a 2-D or 3-D convolution into one ConvGeometry record.
 * getConvGeometry first rejects a zero group, wrong ranks and short lists, and only then indexes
 * into them. A 2-D convolution is described as a 3-D one with a single frame, so both forms fill
 * the same fields.
 */
#include "KernelSupport.h"

#include "tarq/Support/Support.h"

namespace tarq {
namespace interpreter {
namespace detail {

namespace {

/// Strides of the outer dimensions of a 4-D (2-D convolution) or 5-D
/// tensor as n, t, h, w; a 4-D tensor has no t.
void outerStrides(const Tensor *t, bool is3D, int64_t out[4]) {
  if (!t) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  if (is3D) {
    for (unsigned i = 0; i < 4; ++i) {
      out[i] = strideOf(t, i);
    }
    return;
  }
  // The zero in the t slot means a frame index adds nothing to an address. A dense 2x5x7x3 tensor
  // has strides 105, 21, 3, 1 and yields {105, 0, 21, 3}; the channel stride is not recorded.
  out[0] = strideOf(t, 0);
  out[1] = 0;
  out[2] = strideOf(t, 1);
  out[3] = strideOf(t, 2);
}

// A null tensor passes, which is what makes filter and bias optional. src and dest must still be
// non-null, since getConvGeometry reads their dimensions.
Error checkRank(const Tensor *t, unsigned rank, const char *what) {
  if (t && t->getType().getNumDims() != rank) {
    return MAKE_ERR(strFormat("Convolution %s has %u dimensions, not %u", what,
                              t->getType().getNumDims(), rank));
  }
  return Error::success();
}

} // namespace

Expected<ConvGeometry> getConvGeometry(const Tensor *src, const Tensor *dest,
                                       const Tensor *filter,
                                       const Tensor *bias,
                                       llvm::ArrayRef<unsigned> kernels,
                                       llvm::ArrayRef<unsigned> strides,
                                       llvm::ArrayRef<unsigned> pads,
                                       uint64_t group,
                                       llvm::ArrayRef<unsigned> dilation,
                                       bool is3D) {
  // Without this the channels per group would be a division by zero.
  RETURN_ERR_IF_NOT(group != 0,
                    "Convolution group is 0: channels cannot be split into "
                    "no groups");
  // Two more dimensions than the spatial ones: the batch in front and the channels at the end.
  const unsigned spatial = is3D ? 3 : 2;
  const unsigned rank = spatial + 2;
  RETURN_IF_ERR(checkRank(src, rank, "input"));
  RETURN_IF_ERR(checkRank(dest, rank, "result"));
  RETURN_IF_ERR(checkRank(filter, rank, "filter"));
  RETURN_IF_ERR(checkRank(bias, 1, "bias"));
  // The kernels read these entries of the member lists.
  RETURN_ERR_IF_NOT(kernels.size() >= spatial && strides.size() >= spatial &&
                        pads.size() >= (is3D ? 5u : 2u) &&
                        (is3D || dilation.size() >= 2),
                    "Convolution kernel sizes, strides, pads or dilation "
                    "have too few entries");

  ConvGeometry g;
  llvm::ArrayRef<dim_t> in = src->dims();
  llvm::ArrayRef<dim_t> out = dest->dims();
  // Channels come last. Counting from spatial finds H, W and C at 1, 2, 3 in a 4-D tensor and at
  // 2, 3, 4 in a 5-D one.
  g.N = in[0];
  g.T = is3D ? in[1] : 1;
  g.H = in[spatial - 1];
  g.W = in[spatial];
  g.C = in[spatial + 1];
  g.OT = is3D ? out[1] : 1;
  g.OH = out[spatial - 1];
  g.OW = out[spatial];
  g.OC = out[spatial + 1];
  if (is3D) {
    g.KT = kernels[0];
    g.KH = kernels[1];
    g.KW = kernels[2];
    g.ST = strides[0];
    g.SH = strides[1];
    g.SW = strides[2];
    // Pads come in pairs here and only the leading one of each is kept, so entry 4 is the last one
    // read and five entries suffice.
    g.PT = pads[0];
    g.PH = pads[2];
    g.PW = pads[4];
    // The dilation list is not read for 3-D, so it may be empty there.
    g.DT = g.DH = g.DW = 1;
  } else {
    // Neutral values for the missing dimension: one frame, kernel depth 1, step 1 and no padding.
    g.KT = g.ST = g.DT = 1;
    g.PT = 0;
    g.KH = kernels[0];
    g.KW = kernels[1];
    g.SH = strides[0];
    g.SW = strides[1];
    g.PH = pads[0];
    g.PW = pads[1];
    g.DH = dilation[0];
    g.DW = dilation[1];
  }
  g.groups = int64_t(group);
  // With C = 6, OC = 4 and 2 groups, each group reads 3 channels and writes 2.
  g.Cg = g.C / g.groups;
  g.OCg = g.OC / g.groups;
  outerStrides(src, is3D, g.srcStride);
  outerStrides(dest, is3D, g.destStride);
  outerStrides(filter, is3D, g.filterStride);
  g.biasStride = bias ? strideOf(bias, 0) : 0;
  return g;
}

} // namespace detail
} // namespace interpreter
} // namespace tarq
