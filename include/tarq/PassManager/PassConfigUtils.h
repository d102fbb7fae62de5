#ifndef TARQ_PASSMANAGER_PASSCONFIGUTILS_H
#define TARQ_PASSMANAGER_PASSCONFIGUTILS_H

#include "tarq/PassManager/PassConfig.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/YamlFile.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Optional.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/YAMLTraits.h"

#include "glog/logging.h"

#include <string>
#include <vector>

namespace tarq {

/// The compilation modes of a pipeline entry as a YAML bit set: the words
/// "infer" and "train" in a flow sequence.
struct CompilationModesMask {
  unsigned bits{0};

  CompilationModesMask operator|(CompilationModesMask o) const {
    return {bits | o.bits};
  }
  CompilationModesMask operator&(CompilationModesMask o) const {
    return {bits & o.bits};
  }
  bool operator==(CompilationModesMask o) const { return bits == o.bits; }
};

/// The names of one kind of pass identifier, in identifier order (as its
/// .def list gives them), with the reverse lookup that pipeline files need.
template <typename PassIDTy> class PassNameTable {
public:
  explicit PassNameTable(llvm::ArrayRef<llvm::StringLiteral> names)
      : names_(names) {
    for (size_t i = 0; i < names.size(); i++) {
      ids_.try_emplace(names[i], static_cast<PassIDTy>(i));
    }
  }

  llvm::StringRef getName(PassIDTy id) const {
    const unsigned idx = convertEnumToUnsigned(id);
    CHECK_LT(idx, names_.size()) << "Unknown pass identifier";
    return names_[idx];
  }

  /// The identifier of exactly this name (case-sensitive), if any.
  llvm::Optional<PassIDTy> lookup(llvm::StringRef name) const {
    auto it = ids_.find(name);
    if (it == ids_.end()) {
      return llvm::None;
    }
    return it->second;
  }

private:
  llvm::ArrayRef<llvm::StringLiteral> names_;
  llvm::StringMap<PassIDTy> ids_;
};

/// Reads the records of a pipeline file and turns each into a config.
/// RecordTy has a passName; \p makeConfig builds a config from a record and
/// the identifier its name stands for. An unknown name is an error.
template <typename ConfigTy, typename RecordTy, typename PassIDTy,
          typename MakeConfigFn>
Expected<std::vector<ConfigTy>>
readPassConfigRecords(llvm::StringRef fileName,
                      const PassNameTable<PassIDTy> &names,
                      MakeConfigFn makeConfig) {
  std::vector<RecordTy> records;
  RETURN_IF_ERR(readYamlFile(fileName, records));
  std::vector<ConfigTy> configs;
  configs.reserve(records.size());
  for (const RecordTy &record : records) {
    llvm::Optional<PassIDTy> id = names.lookup(record.passName);
    RETURN_ERR_IF_NOT(id.hasValue(), "Unknown pass name: " + record.passName +
                                         " in pipeline file " +
                                         fileName.str());
    configs.push_back(makeConfig(record, *id));
  }
  return configs;
}

/// Writes one record per config, as \p makeRecord builds it.
template <typename RecordTy, typename ConfigTy, typename MakeRecordFn>
Error writePassConfigRecords(llvm::StringRef fileName,
                             llvm::ArrayRef<ConfigTy> configs,
                             MakeRecordFn makeRecord) {
  std::vector<RecordTy> records;
  records.reserve(configs.size());
  for (const ConfigTy &config : configs) {
    records.push_back(makeRecord(config));
  }
  return writeYamlFile(fileName, records);
}

} // namespace tarq

namespace llvm {
namespace yaml {

template <> struct ScalarEnumerationTraits<tarq::ConvergenceMode> {
  static void enumeration(IO &io, tarq::ConvergenceMode &mode) {
    io.enumCase(mode, "one_pass", tarq::ConvergenceMode::OnePass);
    io.enumCase(mode, "until_fixed_point",
                tarq::ConvergenceMode::UntilFixedPoint);
  }
};

template <> struct ScalarEnumerationTraits<tarq::DCERequiredMode> {
  static void enumeration(IO &io, tarq::DCERequiredMode &mode) {
    io.enumCase(mode, "none", tarq::DCERequiredMode::None);
    io.enumCase(mode, "before_pass", tarq::DCERequiredMode::BeforePass);
  }
};

template <> struct ScalarBitSetTraits<tarq::CompilationModesMask> {
  static void bitset(IO &io, tarq::CompilationModesMask &mask) {
    using tarq::CompilationMode;
    using tarq::convertEnumToUnsigned;
    io.bitSetCase(mask, "infer",
                  tarq::CompilationModesMask{
                      1u << convertEnumToUnsigned(CompilationMode::Infer)});
    io.bitSetCase(mask, "train",
                  tarq::CompilationModesMask{
                      1u << convertEnumToUnsigned(CompilationMode::Train)});
  }
};

} // namespace yaml
} // namespace llvm

#endif // TARQ_PASSMANAGER_PASSCONFIGUTILS_H
