#ifndef TARQ_PASSMANAGER_PIPELINE_H
#define TARQ_PASSMANAGER_PIPELINE_H

#include "tarq/PassManager/PassConfig.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <initializer_list>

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
