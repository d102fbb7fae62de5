// What the source files of the TFLite importer share: the generated schema,
// the loader's options and the bias quantization rule.

#ifndef TARQ_LIB_IMPORTER_TFLITELOADERSUPPORT_H
#define TARQ_LIB_IMPORTER_TFLITELOADERSUPPORT_H

#include "tarq/Importer/TFLiteModelLoader.h"
#include "tarq/Importer/tflite/schema_generated.h"
#include "tarq/Support/Support.h"

#include "flatbuffers/flexbuffers.h"
#include "llvm/Support/CommandLine.h"

namespace tarq {
namespace tflite_loader {

extern llvm::cl::opt<bool> tfliteUint8ToInt8Opt;
extern llvm::cl::opt<bool> tfliteFloatInputsOpt;
extern llvm::cl::opt<bool> tfliteFloatOutputsOpt;
extern llvm::cl::opt<bool> tfliteFloatSoftmaxOpt;
extern llvm::cl::opt<float> tfliteBiasScaleCheckMaxErrorOpt;
extern llvm::cl::opt<bool> tfliteBiasScaleCheckThrowErrorOpt;
extern llvm::cl::opt<float> tfliteMfccSampleRateOpt;

/// Applies the rule bias scale = input scale x weights scale, offset 0, to
/// per-tensor quantized operands, repairing a scale within the tolerance.
Error checkBiasQuantizationParams(Module &mod, NodeValue input,
                                  NodeValue weights, NodeValue bias);

/// The product of \p dims, or nothing when it does not fit 32 bits.
bool elementCount(llvm::ArrayRef<dim_t> dims, dim_t &count);

/// \p axis counted from the end when negative, or the importer's axis
/// text when it lies outside [-rank, rank - 1]. The axis is taken whole,
/// whatever its width: a 64-bit one is not cut to its low 32 bits.
inline Expected<unsigned> normalizedAxis(int64_t axis, size_t rank) {
  const int64_t r = int64_t(rank);
  RETURN_ERR_IF_NOT(axis >= -r && axis < r,
                    strFormat("Axis value %lld is invalid! Should be in the "
                              "range [%d, %d]!",
                              (long long)axis, int(-r), int(r - 1)));
  return unsigned(axis < 0 ? axis + r : axis);
}

/// Whether a Type of \p kind can have \p dims: shapes that a loader
/// computes are checked before a type is made of them.
inline bool validShape(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  return !ERR_TO_BOOL(checkTypeShape(kind, dims), /* log */ false);
}

/// \p dims taken in the order \p shuffle, as a transpose gives them.
inline std::vector<dim_t> permutedDims(llvm::ArrayRef<dim_t> dims,
                                       llvm::ArrayRef<unsigned> shuffle) {
  std::vector<dim_t> result;
  for (unsigned s : shuffle) {
    result.push_back(dims[s]);
  }
  return result;
}

} // namespace tflite_loader

/// The options table \p OptionsT of \p op; an operator error when the
/// operator carries none or another one.
template <typename OptionsT>
Expected<const OptionsT *>
TFLiteModelLoader::getOptions(const tflite::Operator *op,
                              const OperatorInfo &opInfo) const {
  if (const OptionsT *opts = op->builtin_options_as<OptionsT>()) {
    return opts;
  }
  llvm::StringRef name = OptionsT::GetFullyQualifiedName();
  name.consume_front("tflite.");
  return MAKE_ERR(opErrMsg(opInfo, "Missing " + name.str() + "!"));
}

} // namespace tarq

#endif // TARQ_LIB_IMPORTER_TFLITELOADERSUPPORT_H
