// Binary PPM files ("P5" and "P6") through the header reader and the
// decoder, and through the batch reader that picks the format.

#include "FuzzCommon.h"

#include "tarq/Base/Image.h"

#include <string>
#include <vector>

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::ScratchFile file(".ppm");
  if (!file.write(data, size)) {
    return 0;
  }
  auto info = getPpmInfo(file.path().c_str());
  if (!info) {
    ERR_TO_VOID(info.takeError(), /* log */ false);
  }
  Tensor T;
  ERR_TO_VOID(readPpmImage(&T, file.path().c_str(), {-1.f, 1.f}, zeroMean,
                           oneStd),
              /* log */ false);
  Tensor batch;
  const std::vector<std::string> names = {file.path(), file.path()};
  ERR_TO_VOID(readPngPpmImagesAndPreprocess(
                  batch, names, ImageNormalizationMode::k0to1,
                  ImageChannelOrder::BGR, ImageLayout::NCHW, {}, {}),
              /* log */ false);
  return 0;
}
