#ifndef TARQ_PARTITIONER_PARTITIONER_H
#define TARQ_PARTITIONER_PARTITIONER_H

#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Partitioner/PartitionerBase.h"
#include "tarq/Partitioner/PartitionerTypes.h"
#include "tarq/Runtime/RuntimeTypes.h"
#include "tarq/Support/Error.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {

class Backend;
class Function;
class Module;

/// Splits the networks of a module into per-device functions joined in
/// DAGs. partition picks a flow: a pre-partitioned model, a user plan, the
/// sparse-network scheme, the profiling split, the split by backend support
/// or the load-balanced split. A network that fits one device is not split.
/// One partitioner serves one addition of a network, on one thread.
class Partitioner final : public PartitionerBase {
public:
  /// With one backend per device, in device order.
  Partitioner(Module *parent, const std::vector<runtime::DeviceInfo> &devices,
              const std::vector<Backend *> &backends, bool optimized = false);
  /// The partitioner makes its own backends, by the devices' names.
  Partitioner(Module *parent, const std::vector<runtime::DeviceInfo> &devices,
              bool optimized = false,
              runtime::PartitionConfig partitionConfig =
                  runtime::PartitionConfig());
  ~Partitioner() override = default;

  /// Recomputes the model size, the logical device count and whether the
  /// devices name several backends.
  void init();

  /// The DAGs of the module's networks; their functions live in the module.
  Expected<DAGListTy> partition(CompilationContext &cctx);

  /// Splits by memory, then spreads nodes by estimated time over
  /// max(\p numDevices, the memory plan's logical devices) partitions.
  Expected<DAGListTy> loadBalancedPartition(CompilationContext &cctx,
                                            size_t numDevices = 0);
  /// Splits by backend support, then each piece by memory.
  Expected<DAGListTy> heterogeneousPartition(CompilationContext &cctx);
  /// The split by backend support with every piece on the CPU backend.
  Expected<DAGListTy> quantizationProfilingPartition(CompilationContext &cctx);
  /// Follows \p config.
  Expected<DAGListTy> partitionFromConfig(const runtime::PartitionConfig &config,
                                          CompilationContext &cctx);
  /// Takes the partitions the importer made.
  Expected<DAGListTy> setupPrepartitionedModule(CompilationContext &cctx);
  /// Spreads the embedding tables of a recommendation network over cards.
  Expected<DAGListTy> partitionSparseNN(CompilationContext &cctx);

  /// Summarises the devices per backend into \p backendMap (rebuilt), with
  /// one backend per name in \p backends, first appearance first.
  Error genBackendMap(BackendMapTy &backendMap,
                      std::vector<std::unique_ptr<Backend>> &ownedBackends,
                      std::vector<Backend *> &backends);
  /// The first device of \p backendName, or null.
  const runtime::DeviceInfo *
  getDeviceInfoForBackend(llvm::StringRef backendName) const;
  /// The function with the largest constants plus input placeholders;
  /// \p size becomes that estimate.
  Function *selectRepFunc(Module *parent, uint64_t &size);
  /// One DAG of one partition on logical device 0 per function.
  Expected<DAGListTy> createDAGWithoutPartition(llvm::StringRef backendName,
                                                BackendMapTy &backendMap,
                                                CompilationContext &cctx);
  /// Replicates each partition over the devices the plan leaves idle.
  void saturateHost(unsigned logicalDeviceCount, const DAGListTy &partitions,
                    size_t saturateDeviceCount);
  /// Logs and, on request, draws the result.
  Error finalize(const DAGListTy &partitions, const NodeToFunctionMap &mapping);

  /// Cuts \p F into consecutive partitions along its levels, each within
  /// \p availableMemory, then adjusts them.
  NodeToFunctionMap selectPartitions(Function *F, uint64_t availableMemory,
                                     llvm::StringRef backendName);
  void partitionsAdjust(NodeToFunctionMap &partitions,
                        uint64_t availableMemory);
  /// Gives every node of \p F to the first backend that can run it and cuts
  /// \p F where the backend changes; the DAG comes back only in profiling
  /// mode.
  Expected<DAGListTy> backendBasedPartition(FunctionToBackendNameMap &funcToBackend,
                                            Function *F,
                                            std::vector<Backend *> &backends,
                                            CompilationContext &cctx);

  void setContextCount(unsigned count) { contextCount_ = count; }
  bool isMultiBackend() const { return multiBackend_; }

private:
  /// Every device names a registered backend (when the partitioner makes
  /// its own) and valid node kind lists.
  Error checkDevices() const;

  Module *module_;
  Function *representativeFunction_{nullptr};
  bool multiBackend_{false};
  unsigned contextCount_{1};
  std::vector<runtime::DeviceInfo> deviceInfo_;
  std::vector<std::unique_ptr<Backend>> ownedBackends_;
  std::vector<Backend *> backends_;
  BackendMapTy backendMap_;
  uint64_t logicalDeviceCount_{0};
  uint64_t modelSize_{0};
  bool optimized_;
  runtime::PartitionConfig partitionConfig_;
};

} // namespace tarq

#endif // TARQ_PARTITIONER_PARTITIONER_H
