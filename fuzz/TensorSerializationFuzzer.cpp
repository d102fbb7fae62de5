// Tensor files of the tensor serialization: typed binary and text files,
// raw files into a tensor of a fixed type, and input tensor files (four
// dimensions on the first line, the values on the second) in both layouts.

#include "FuzzCommon.h"

#include "tarq/Base/TensorSerialization.h"

#include <string>
#include <vector>

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::ScratchFile file(".tensor");
  if (!file.write(data, size)) {
    return 0;
  }
  const std::string &path = file.path();
  // The last byte picks the raw tensor's kind, so that every text form is
  // reached.
  const uint8_t pick = size ? data[size - 1] : 0;
  {
    Tensor T;
    ERR_TO_VOID(loadTensorFromBinaryFile(T, path, {true}), /* log */ false);
    Tensor U;
    ERR_TO_VOID(loadTensorFromTextFile(U, path, {true}), /* log */ false);
  }
  {
    Tensor raw = (pick & 1) ? Tensor(ElemKind::Int8QTy, {3, 2}, 0.5f, 1)
                            : Tensor(ElemKind::FloatTy, {2, 3});
    ERR_TO_VOID(loadTensorFromBinaryFile(raw, path, {false}), /* log */ false);
    ERR_TO_VOID(loadTensorFromTextFile(raw, path, {false}), /* log */ false);
  }
  Tensor input;
  const std::vector<std::string> names = {path};
  ERR_TO_VOID(loadInputImageFromFileWithType(
                  names, &input,
                  (pick & 2) ? ImageLayout::NHWC : ImageLayout::NCHW),
              /* log */ false);
  return 0;
}
