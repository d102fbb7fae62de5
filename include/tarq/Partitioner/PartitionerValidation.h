#ifndef TARQ_PARTITIONER_PARTITIONERVALIDATION_H
#define TARQ_PARTITIONER_PARTITIONERVALIDATION_H

#include "tarq/Partitioner/PartitionerTypes.h"
#include "tarq/Support/Error.h"

namespace tarq {

/// Gives every partition of \p mapping a logical device: one each when the
/// backend has enough devices, else packed by memory onto the backend's
/// devices (one each over the whole map when packing fails). Returns the
/// number of logical devices used.
uint64_t assignLogicalDeviceID(NodeToFunctionMap &mapping,
                               const BackendMapTy &backendMap);
/// Each backend has at least as many devices as the distinct logical
/// devices of its partitions.
Error logicalDevicesValidation(const NodeToFunctionMap &mapping,
                               const BackendMapTy &backendMap);
/// Each partition fits its backend's device memory.
Error memoryUsageValidation(const NodeToFunctionMap &mapping,
                            const BackendMapTy &backendMap);
/// No logical device uses more resources than its devices offer.
Error resourceCountValidation(const NodeToFunctionMap &mapping,
                              const BackendMapTy &backendMap);
/// The DAG has partitions, no cycle and no partition unreachable from the
/// root.
Error dagValidation(const runtime::DAG &dag);

} // namespace tarq

#endif // TARQ_PARTITIONER_PARTITIONERVALIDATION_H
