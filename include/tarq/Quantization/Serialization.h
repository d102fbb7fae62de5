#ifndef TARQ_QUANTIZATION_SERIALIZATION_H
#define TARQ_QUANTIZATION_SERIALIZATION_H

#include "tarq/Quantization/Base/Base.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"

#include <string>
#include <vector>

namespace tarq {

/// The version text written into every profile file:
/// "<date> (<short commit>) (<release>)".
const std::string &getProfileToolsVersion();

/// Writes the profile file \p fileName: three YAML documents holding the
/// tool version, \p graphPreLowerHash and \p profilingInfos in their order.
Error serializeProfilingInfosToYaml(
    llvm::StringRef fileName, uint64_t graphPreLowerHash,
    const std::vector<NodeProfilingInfo> &profilingInfos);

/// Reads the profile file \p fileName. False, with nothing changed, when
/// the file does not exist. A file that does not hold the three documents
/// with their keys, a value that is not of its type, and a record whose
/// minimum is not at most its maximum or whose bounds are not finite (NaN
/// included) are errors that name the file and the record; the outputs are
/// then left as they were. Whether the ranges quantize to usable scales
/// depends on the precision and schema: quantization::checkProfileScales
/// tells.
Expected<bool>
deserializeProfilingInfosFromYaml(llvm::StringRef fileName,
                                  uint64_t &graphPreLowerHash,
                                  std::vector<NodeProfilingInfo> &profilingInfos);

} // namespace tarq

#endif // TARQ_QUANTIZATION_SERIALIZATION_H
