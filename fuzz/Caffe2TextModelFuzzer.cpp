// Caffe2 network and weights pairs in protobuf text form.

#include "Caffe2ModelLoad.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::fuzz::quietProtobufLogs();
  tarq::registerFoldingRunner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tarq::fuzz::loadCaffe2Pair(data, size, ".pbtxt");
  return 0;
}
