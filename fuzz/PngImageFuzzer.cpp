// PNG files through the header reader and the decoder, with and without a
// channel conversion.

#include "FuzzCommon.h"

#include "tarq/Base/Image.h"

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::ScratchFile file(".png");
  if (!file.write(data, size)) {
    return 0;
  }
  auto info = getPngInfo(file.path().c_str());
  if (!info) {
    ERR_TO_VOID(info.takeError(), /* log */ false);
  }
  const unsigned channels = size > 0 ? data[size - 1] % 4 : 0;
  Tensor T;
  ERR_TO_VOID(readPngImage(&T, file.path().c_str(), {0.f, 1.f}, zeroMean,
                           oneStd, channels == 2 ? 0 : channels),
              /* log */ false);
  return 0;
}
