// Zipped ONNX models (records "model", "weights", "weight_<i>").

#include "ONNXModelLoad.h"

// Loads each input as a zip archive through one reused scratch file.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tarq::fuzz::ScratchFile file(".zip");
  if (file.write(data, size)) {
    // Null bytes bypass the producer-name check, so loadONNXModel also runs its second load.
    tarq::fuzz::loadONNXModel(file.path(), /* zipMode */ true, nullptr);
  }
  return 0;
}
