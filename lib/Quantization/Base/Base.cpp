#include "tarq/Quantization/Base/Base.h"

namespace tarq {

TensorProfilingParams::TensorProfilingParams(float min, float max,
                                             const Tensor &histogram)
    : min(min), max(max) {
  // A tensor without dimensions still holds one element.
  size_t count = 1;
  for (dim_t d : histogram.dims()) {
    count *= d;
  }
  const float *data = reinterpret_cast<const float *>(histogram.getUnsafePtr());
  this->histogram.assign(data, data + count);
}

} // namespace tarq
