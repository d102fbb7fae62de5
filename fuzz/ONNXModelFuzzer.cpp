// Binary ONNX models, read from memory as the tools read a file.

#include "ONNXModelLoad.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  tarq::fuzz::loadONNXModel("model.onnx", /* zipMode */ false, &bytes);
  return 0;
}
