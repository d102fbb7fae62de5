#ifndef TARQ_TESTS_UNITTESTS_CONVPADSWEEP_H
#define TARQ_TESTS_UNITTESTS_CONVPADSWEEP_H

// The windows of the convolution pad sweeps (CPUConvPadsTest against the
// interpreter, LibjitConvPadsTest against naive loops): a pad of one side
// past the window leaves output rows or columns with no tap inside the
// input, where a kernel must read nothing outside its operands.

#include <algorithm>
#include <string>
#include <vector>

namespace tarq {
namespace conv_pads {

/// A window, its stride (the same along both axes) and its pads {top,
/// left, bottom, right}.
struct PadWindow {
  unsigned kH, kW, stride;
  unsigned pads[4];
};

/// The input of every layer of the sweeps: 9 rows of 11 columns, odd, no
/// multiple of a run of outputs, as high as the largest window.
constexpr unsigned kPadSweepH = 9, kPadSweepW = 11;

/// Every window of the sweep: windows 1x1, 3x3, 5x5, 7x7 and 3x5 at strides
/// 1 and 2, with no pads, then each side's pad alone and all four at once
/// from 1 to two past the window's extent across that side (the smaller
/// extent for all four). \p winogradOnly keeps the 3x3 windows of stride 1.
inline std::vector<PadWindow> padSweepWindows(bool winogradOnly = false) {
  const unsigned kernels[][2] = {{1, 1}, {3, 3}, {5, 5}, {7, 7}, {3, 5}};
  std::vector<PadWindow> windows;
  for (const auto &k : kernels) {
    for (unsigned s : {1u, 2u}) {
      if (winogradOnly && !(k[0] == 3 && k[1] == 3 && s == 1)) {
        continue;
      }
      windows.push_back({k[0], k[1], s, {0, 0, 0, 0}});
      for (unsigned side = 0; side < 5; ++side) {
        const unsigned extent = side == 4       ? std::min(k[0], k[1])
                                : side % 2 == 0 ? k[0]
                                                : k[1];
        for (unsigned p = 1; p <= extent + 2; ++p) {
          PadWindow w{k[0], k[1], s, {0, 0, 0, 0}};
          for (unsigned i = 0; i < 4; ++i) {
            w.pads[i] = side == 4 || side == i ? p : 0;
          }
          windows.push_back(w);
        }
      }
    }
  }
  return windows;
}

inline unsigned outputRows(const PadWindow &w) {
  return (kPadSweepH + w.pads[0] + w.pads[2] - w.kH) / w.stride + 1;
}
inline unsigned outputColumns(const PadWindow &w) {
  return (kPadSweepW + w.pads[1] + w.pads[3] - w.kW) / w.stride + 1;
}

inline std::string describe(const PadWindow &w) {
  return std::to_string(w.kH) + "x" + std::to_string(w.kW) + " stride " +
         std::to_string(w.stride) + " pads " + std::to_string(w.pads[0]) +
         "," + std::to_string(w.pads[1]) + "," + std::to_string(w.pads[2]) +
         "," + std::to_string(w.pads[3]);
}

} // namespace conv_pads
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_CONVPADSWEEP_H
