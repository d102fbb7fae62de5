// Binary ONNX models read from a file, as the tools read them: the reader
// reads the fields around each initializer's raw data and the load takes
// that data from the file (here every byte of it). The reader must accept
// exactly what the whole parse of the same bytes accepts, and read the same
// model: a difference traps. FuzzONNXModelFileRead compares without the
// load.

#include "ONNXModelLoad.h"

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

#include <cstdio>
#include <cstdlib>

namespace {

/// The model in its canonical bytes, or empty when \p model is refused.
std::string readBack(tarq::Expected<onnx::ModelProto> model) {
  if (!model) {
    ERR_TO_VOID(model.takeError(), /* log */ false);
    return "";
  }
  std::string bytes;
  google::protobuf::io::StringOutputStream out(&bytes);
  google::protobuf::io::CodedOutputStream coded(&out);
  coded.SetSerializationDeterministic(true);
  model->SerializeToCodedStream(&coded);
  coded.Trim();
  // A model never serializes to nothing: it states its version.
  return bytes.empty() ? std::string(1, '\0') : bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarq::fuzz::quietLogs();
  tarq::registerFoldingRunner();
  tarq::rawDataLeftInFileBytes = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tarq::fuzz::ScratchFile file(".onnx");
  if (!file.write(data, size)) {
    return 0;
  }
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string fromFile = readBack(tarq::ONNXModelLoader::loadProto(
      file.path(), /* zipMode */ false, nullptr));
  const std::string whole = readBack(tarq::ONNXModelLoader::loadProto(
      file.path(), /* zipMode */ false, &bytes));
  if (fromFile != whole) {
    std::fprintf(stderr,
                 "The reader of the file and the whole parse differ: %s\n",
                 fromFile.empty() ? "only the whole parse accepts"
                 : whole.empty()  ? "only the reader accepts"
                                  : "both accept, other models");
    // Both readings, for the one who reads the finding.
    for (const std::string *read : {&fromFile, &whole}) {
      onnx::ModelProto m;
      m.ParseFromString(*read);
      std::fprintf(stderr, "%s:\n%s\n",
                   read == &fromFile ? "the reader" : "the whole parse",
                   m.DebugString().c_str());
    }
    std::abort();
  }
#ifndef TARQ_FUZZ_READ_ONLY
  if (!fromFile.empty()) {
    tarq::fuzz::loadONNXModel(file.path(), /* zipMode */ false, nullptr);
  }
#endif
  return 0;
}
