/*
 * Opens a model's output file, serializes a protobuf message into it as text or binary, and
 * commits the result. The constructor attaches the file's buffer to the member stream, writeModel
 * writes through that stream, and commitOutput detaches it and finishes the file. A writer made
 * without opening a file, or one that has already committed, gets an error from commitOutput.
 */
#include "tarq/Exporter/ProtobufWriter.h"

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/message.h"
#include "google/protobuf/stubs/common.h"
#include "google/protobuf/text_format.h"

namespace tarq {

void ProtobufWriter::runStep(Error *errorSlot,
                             llvm::function_ref<Error()> step) {
  if (!errorSlot) {
    EXIT_ON_ERR(step());
    return;
  }
  // An earlier error is kept and the step is skipped, so the first failure is the one reported.
  if (*errorSlot) {
    return;
  }
  *errorSlot = step();
}

ProtobufWriter::ProtobufWriter(const std::string &outputPath,
                               Function *function, Error *errorSlot,
                               bool openFile)
    : function_(function) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  runStep(errorSlot, [&]() -> Error {
    if (!openFile) {
      return Error::success();
    }
    // The reason says which check refused the path, or what the system
    // said.
    auto file = OutputFile::create(
        outputPath, [outputPath](bool writing, llvm::StringRef reason) {
          return (writing ? std::string("Can't write to the output file name")
                          : "Can't find the output file name: " + outputPath) +
                 " (" + reason.str() + ")";
        });
    if (!file) {
      return file.takeError();
    }
    file_ = std::move(*file);
    // The stream only borrows the buffer; file_ owns it and must outlive this link.
    outputFile_.rdbuf(file_->stream().rdbuf());
    return Error::success();
  });
}

ProtobufWriter::~ProtobufWriter() = default;

Error ProtobufWriter::commitOutput() {
  RETURN_ERR_IF_NOT(file_, "Can't write to the output file name",
                    ErrorValue::ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
  outputFile_.flush();
  // Read before the buffer is detached, because rdbuf(nullptr) resets the stream's state and would
  // hide a failed write.
  const bool ok = !outputFile_.fail();
  outputFile_.rdbuf(nullptr);
  std::unique_ptr<OutputFile> file = std::move(file_);
  RETURN_ERR_IF_NOT(ok, "Can't write to the output file name",
                    ErrorValue::ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
  return file->commit();
}

Error ProtobufWriter::writeModel(const google::protobuf::Message &model,
                                 bool asText) {
  bool ok = true;
  {
    // The scope matters: the protobuf streams hand over their remaining bytes when destroyed,
    // which must happen before commitOutput flushes and checks the stream.
    google::protobuf::io::OstreamOutputStream zeroCopy(&outputFile_);
    if (asText) {
      ok = google::protobuf::TextFormat::Print(model, &zeroCopy);
    } else {
      google::protobuf::io::CodedOutputStream coded(&zeroCopy);
      ok = model.SerializeToCodedStream(&coded) && !coded.HadError();
    }
  }
  RETURN_ERR_IF_NOT(ok, "Can't write to the output file name",
                    ErrorValue::ErrorCode::MODEL_WRITER_SERIALIZATION_ERROR);
  return commitOutput();
}

} // namespace tarq
