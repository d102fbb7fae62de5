// Binary ONNX models read from a file, as the tools read them: the reader
// reads the fields around each initializer's raw data and the load takes
// that data from the file (here every byte of it).

#include "ONNXModelLoad.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  tarq::rawDataLeftInFileBytes = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tarq::fuzz::ScratchFile file(".onnx");
  if (file.write(data, size)) {
    tarq::fuzz::loadONNXModel(file.path(), /* zipMode */ false, nullptr);
  }
  return 0;
}
