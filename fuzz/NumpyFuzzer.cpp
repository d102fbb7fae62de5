// NumPy .npy files through the reader, the float conversion, and the image
// batch loader in both of its layouts.

#include "FuzzCommon.h"

#include "tarq/Base/NumpyReader.h"

#include <string>
#include <vector>

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::ScratchFile file(".npy");
  if (!file.write(data, size)) {
    return 0;
  }
  NpyData npy;
  if (!ERR_TO_BOOL(numpyReader(file.path(), npy), /* log */ false)) {
    std::vector<float> values(npy.nElems);
    ERR_TO_VOID(convertNumpyToFloat(npy, values), /* log */ false);
  }
  const std::vector<std::string> names = {file.path()};
  const bool image = size > 0 && (data[size - 1] & 1);
  Tensor T;
  ImageChannelOrder order = ImageChannelOrder::RGB;
  ImgDataRange range = ImgDataRange::U8;
  ERR_TO_VOID(loadNumpyImagesAndPreprocess(
                  names, T, ImageNormalizationMode::k0to1, order,
                  image ? ImageLayout::NCHW : ImageLayout::NonImage,
                  image ? ImageLayout::NHWC : ImageLayout::NonImage, {}, {},
                  range),
              /* log */ false);
  return 0;
}
