#ifndef TARQ_PASSMANAGER_PIPELINE_H
#define TARQ_PASSMANAGER_PIPELINE_H

#include "tarq/PassManager/PassConfig.h"
#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace tarq {

/// An ordered list of pipeline entries.
class PassPipelineBase {
public:
  virtual const PassConfigBase &elementAt(size_t i) const = 0;
  virtual ~PassPipelineBase() = default;
  /// Writes every entry with its index.
  virtual void dump(llvm::raw_ostream &os = llvm::outs()) const;
  virtual size_t size() const = 0;
};

/// Reads the entries of a pipeline file, and writes them. Defined for each
/// kind of pipeline entry beside that entry's class.
template <typename ConfigTy>
Expected<std::vector<ConfigTy>> readPassConfigsFromFile(llvm::StringRef fileName);
template <typename ConfigTy>
Error writePassConfigsToFile(llvm::StringRef fileName,
                             llvm::ArrayRef<ConfigTy> configs);

/// A pipeline of entries for passes of type PassTy. Entries are kept by value
/// in order; a pass may appear several times.
template <typename PassTy> class PassPipeline : public PassPipelineBase {
public:
  using IRPassConfigTy = typename PassTy::IRPassConfigTy;
  using PassIDTy = typename PassTy::PassIDTy;

  PassPipeline() = default;
  PassPipeline(std::initializer_list<IRPassConfigTy> configs)
      : configs_(configs) {}
  explicit PassPipeline(llvm::ArrayRef<IRPassConfigTy> configs)
      : configs_(configs.begin(), configs.end()) {}

  /// Not bounds checked.
  const IRPassConfigTy &elementAt(size_t i) const override {
    return configs_[i];
  }
  const IRPassConfigTy &at(size_t i) const { return configs_[i]; }
  size_t size() const override { return configs_.size(); }
  bool empty() const { return configs_.empty(); }

  void pushBack(IRPassConfigTy config) { configs_.push_back(std::move(config)); }
  void pushFront(IRPassConfigTy config) {
    configs_.insert(configs_.begin(), std::move(config));
  }
  void clear() { configs_.clear(); }

  /// Replaces every entry with those of the pipeline file \p fileName. On
  /// an error the pipeline is left as it was.
  virtual Error initFromFile(llvm::StringRef fileName) {
    std::vector<IRPassConfigTy> configs;
    ASSIGN_VALUE_OR_RETURN_ERR(
        configs, readPassConfigsFromFile<IRPassConfigTy>(fileName));
    configs_.assign(configs.begin(), configs.end());
    return Error::success();
  }

  /// Writes every entry to the pipeline file \p fileName.
  virtual Error dumpToFile(llvm::StringRef fileName) const {
    return writePassConfigsToFile<IRPassConfigTy>(
        fileName, llvm::ArrayRef<IRPassConfigTy>(configs_));
  }

  /// Drops every entry of pass \p passID.
  void removeAllInstancesOfPass(PassIDTy passID) {
    configs_.erase(std::remove_if(configs_.begin(), configs_.end(),
                                  [&](const IRPassConfigTy &config) {
                                    return config.getPassID() == passID;
                                  }),
                   configs_.end());
  }

  auto begin() const { return configs_.begin(); }
  auto end() const { return configs_.end(); }

private:
  /// Pipelines are short: sixteen entries fit without allocating.
  llvm::SmallVector<IRPassConfigTy, 16> configs_;
};

} // namespace tarq

#endif // TARQ_PASSMANAGER_PIPELINE_H
