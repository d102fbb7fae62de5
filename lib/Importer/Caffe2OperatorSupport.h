#ifndef TARQ_LIB_IMPORTER_CAFFE2OPERATORSUPPORT_H
#define TARQ_LIB_IMPORTER_CAFFE2OPERATORSUPPORT_H

// What the Caffe2 operator loaders of every family share: short names for
// the loader's types, argument lookup, the channel-order argument, the
// window arguments and the permutations between the format's channels-first
// layout and the graph's channels-last one.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarq {
namespace caffe2_operators {

using ErrorCode = ErrorValue::ErrorCode;
using ArgumentMap = Caffe2ModelLoader::ArgumentMap;

/// The argument \p name of the operator, or null.
inline const caffe2::Argument *findArg(const ArgumentMap &dict,
                                       const std::string &name) {
  return Caffe2ModelLoader::findAttribute(dict, name);
}

constexpr unsigned NCHW2NHWC[] = {0, 2, 3, 1};
constexpr unsigned NHWC2NCHW[] = {0, 3, 1, 2};

/// The largest extent a dimension can have.
constexpr uint64_t maxDim = std::numeric_limits<dim_t>::max();

/// The channel dimension that "order" names: 1 for "NCHW" (the default),
/// 3 for "NHWC".
Expected<unsigned> getChannel(const ArgumentMap &dict);

/// "order", "NCHW" when absent.
Expected<std::string> getOrder(const ArgumentMap &dict);

/// The window sizes {H, W} of \p base: \p base for both, else
/// \p base + "_h" and \p base + "_w", else the list \p base + "s", else
/// \p defaultValue for both.
Expected<std::vector<unsigned>> getSizeHW(const ArgumentMap &dict,
                                          const std::string &base,
                                          unsigned defaultValue);

/// The paddings {top, left, bottom, right}: "pad" for all four, else
/// "pad_t", "pad_l", "pad_b" and "pad_r", else the list "pads", else zeros.
Expected<std::vector<unsigned>> getPads(const ArgumentMap &dict);

/// The integer argument \p name, \p defaultValue when absent.
Expected<int32_t> getIntOr(const ArgumentMap &dict, const std::string &name,
                           int32_t defaultValue);
/// The float argument \p name, \p defaultValue when absent.
Expected<float> getFloatOr(const ArgumentMap &dict, const std::string &name,
                           float defaultValue);

/// The product of \p dims, 1 for none, or false when it overflows 64 bits.
bool elementCount(llvm::ArrayRef<dim_t> dims, uint64_t &count);

} // namespace caffe2_operators
} // namespace tarq

#endif // TARQ_LIB_IMPORTER_CAFFE2OPERATORSUPPORT_H
