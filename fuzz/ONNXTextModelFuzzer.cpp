// ONNX models in protobuf text form, read from a file as the tools read one.

#include "ONNXModelLoad.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tarq::fuzz::ScratchFile file(".onnxtxt");
  if (file.write(data, size)) {
    tarq::fuzz::loadONNXModel(file.path(), /* zipMode */ false, nullptr);
  }
  return 0;
}
