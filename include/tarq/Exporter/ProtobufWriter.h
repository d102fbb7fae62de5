#ifndef TARQ_EXPORTER_PROTOBUFWRITER_H
#define TARQ_EXPORTER_PROTOBUFWRITER_H

#include "tarq/Graph/Graph.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/OutputFile.h"

#include "llvm/ADT/STLExtras.h"

#include <memory>
#include <ostream>
#include <string>

namespace google {
namespace protobuf {
class Message;
} // namespace protobuf
} // namespace google

namespace tarq {

/// The base of the model writers: the function being written and the file
/// the model goes to. A writer does its work inside its constructor and
/// reports through the caller's error slot.
class ProtobufWriter {
protected:
  /// The function being written; null while none is (a DAG before its
  /// first partition).
  Function *function_;
  /// The file the model goes to, as every output file goes: into place
  /// whole on commitOutput(), and not at all when the writer fails.
  std::unique_ptr<OutputFile> file_;
  /// The file's bytes as a seekable standard stream.
  std::ostream outputFile_{nullptr};

  /// Opens \p outputPath when \p openFile; a failure lands in
  /// \p errorSlot under the error rule of runStep.
  ProtobufWriter(const std::string &outputPath, Function *function,
                 Error *errorSlot, bool openFile);

  /// Writes \p model to the open file in protobuf text or binary form, then
  /// commits the file.
  Error writeModel(const google::protobuf::Message &model, bool asText);

  /// Puts what was written to outputFile_ in place.
  Error commitOutput();

  /// Runs \p step unless \p errorSlot already holds an error, and moves its
  /// outcome into \p errorSlot; without a slot a failure ends the program.
  static void runStep(Error *errorSlot, llvm::function_ref<Error()> step);

public:
  ~ProtobufWriter();
};

} // namespace tarq

#endif // TARQ_EXPORTER_PROTOBUFWRITER_H
