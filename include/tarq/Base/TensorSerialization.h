#ifndef TARQ_BASE_TENSORSERIALIZATION_H
#define TARQ_BASE_TENSORSERIALIZATION_H

#include "tarq/Base/Image.h"
#include "tarq/Base/Tensor.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <fstream>
#include <functional>
#include <string>

namespace tarq {

/// How a tensor file is written and read.
struct TensorSerializationOptions {
  /// True: the file starts with the tensor's type text and the reader makes
  /// the tensor from it. False: the file holds the values only and the
  /// reader fills a tensor that already has a buffer, keeping its type.
  bool withType;
};

/// Writes the tensor's buffer byte for byte (padding included), after its
/// type text with opts.withType. The file is created or truncated.
Error dumpTensorToBinaryFile(const Tensor &tensor, llvm::StringRef filename,
                             const TensorSerializationOptions &opts);
/// The same at the current position of a stream the caller opened.
Error dumpTensorToBinaryFile(const Tensor &tensor, std::ostream &fs,
                             const TensorSerializationOptions &opts);
/// Reads a binary tensor file. The data must be exactly the tensor's byte
/// size; on an error the tensor is left as it was.
Error loadTensorFromBinaryFile(Tensor &tensor, llvm::StringRef filename,
                               const TensorSerializationOptions &opts);

/// Writes every element slot as text, each followed by ", ": integers
/// exactly (quantized kinds as their stored integers), floating-point
/// values in the fewest digits that read back to the same bits ("-0",
/// "inf", "-nan" and NaN payloads as "nan(0x...)" included; see
/// appendFloatText). float64, uindex8 and i64 have no text form.
Error dumpTensorToTextFile(Tensor &tensor, llvm::StringRef filename,
                           const TensorSerializationOptions &opts);
/// Reads a text tensor file: exactly one value per element slot, separated
/// by commas, any white space between them; on an error the tensor is left
/// as it was. What the writer writes reads back bit for bit, and so do the
/// files of older writers, whose integers of more than six digits were cut
/// to six in exponent form. A value that the element kind cannot hold (one
/// beyond an integer kind's range, beyond the largest finite value of a
/// floating-point kind, a NaN or an infinity for a kind without them) is an
/// error that gives its position.
Error loadTensorFromTextFile(Tensor &tensor, llvm::StringRef filename,
                             const TensorSerializationOptions &opts);

/// Reads one input tensor file into a tensor, laid out as the layout asks.
using InputTensorFileLoaderFn =
    std::function<Error(Tensor &, llvm::StringRef, ImageLayout)>;

/// Replaces the process-wide loader of input tensor files and returns the
/// one it replaces. Not guarded: call it before any thread loads inputs.
InputTensorFileLoaderFn
registerInputTensorFileLoader(InputTensorFileLoaderFn loader);

/// Loads every file through the registered loader and stacks them into one
/// float batch \p inputData: each file's tensor (four dimensions, the first
/// the batch) fills the next rows. Non-batch dimensions must agree.
Error loadInputImageFromFileWithType(
    const llvm::ArrayRef<std::string> &filenames, Tensor *inputData,
    ImageLayout layout);

/// Writes a four-dimensional float tensor as an input tensor file (always
/// NCHW: an NHWC tensor is transposed first). \p filenames holds one name.
Error dumpInputTensorToFileWithType(
    const llvm::ArrayRef<std::string> &filenames, const Tensor &T,
    ImageLayout layout);

} // namespace tarq

#endif // TARQ_BASE_TENSORSERIALIZATION_H
