// Tensor files of the tensor serialization: typed binary and text files,
// raw files into a tensor of a fixed type, and input tensor files (four
// dimensions on the first line, the values on the second) in both layouts.
// Every tensor read from a text file is written again and must read back
// bit for bit; so must every batch read from an input tensor file.

#include "FuzzCommon.h"

#include "tarq/Base/TensorSerialization.h"

#include <cstring>
#include <string>
#include <vector>

using namespace tarq;

namespace {

bool sameBytes(const Tensor &a, const Tensor &b) {
  return a.getType().isEqual(b.getType()) &&
         a.getSizeInBytes() == b.getSizeInBytes() &&
         (a.getSizeInBytes() == 0 ||
          std::memcmp(a.getUnsafePtr(), b.getUnsafePtr(),
                      a.getSizeInBytes()) == 0);
}

/// \p T, read from a text file, written as one and read again, is the same.
void checkTextReadsBack(Tensor &T, bool withType) {
  static fuzz::ScratchFile again(".again.txt");
  if (!T.getUnsafePtr()) {
    return;
  }
  if (ERR_TO_BOOL(dumpTensorToTextFile(T, again.path(), {withType}),
                  /* log */ false)) {
    __builtin_trap();
  }
  Tensor back = withType ? Tensor() : Tensor(T.getType());
  if (ERR_TO_BOOL(loadTensorFromTextFile(back, again.path(), {withType}),
                  /* log */ false) ||
      !sameBytes(T, back)) {
    __builtin_trap();
  }
}

} // namespace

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
    if (!ERR_TO_BOOL(loadTensorFromTextFile(U, path, {true}),
                     /* log */ false)) {
      checkTextReadsBack(U, /* withType */ true);
    }
  }
  {
    // The raw kinds cover an integer, a float and a 16-bit float kind.
    static const Type rawTypes[] = {Type(ElemKind::Int8QTy, {3, 2}, 0.5f, 1),
                                    Type(ElemKind::FloatTy, {2, 3}),
                                    Type(ElemKind::Float16Ty, {6}),
                                    Type(ElemKind::Int64ITy, {3})};
    Tensor raw(rawTypes[(pick >> 2) % 4]);
    ERR_TO_VOID(loadTensorFromBinaryFile(raw, path, {false}), /* log */ false);
    if (!ERR_TO_BOOL(loadTensorFromTextFile(raw, path, {false}),
                     /* log */ false)) {
      checkTextReadsBack(raw, /* withType */ false);
    }
  }
  Tensor input;
  const std::vector<std::string> names = {path};
  const ImageLayout layout = (pick & 2) ? ImageLayout::NHWC : ImageLayout::NCHW;
  if (!ERR_TO_BOOL(loadInputImageFromFileWithType(names, &input, layout),
                   /* log */ false) &&
      input.getSizeInBytes() > 0) {
    static fuzz::ScratchFile again(".again.input");
    const std::vector<std::string> againNames = {again.path()};
    Tensor back;
    if (ERR_TO_BOOL(dumpInputTensorToFileWithType(againNames, input, layout),
                    /* log */ false) ||
        ERR_TO_BOOL(loadInputImageFromFileWithType(againNames, &back, layout),
                    /* log */ false) ||
        !sameBytes(input, back)) {
      __builtin_trap();
    }
  }
  return 0;
}
