#ifndef TARQ_GRAPH_PREPARTITIONEDCONFIG_H
#define TARQ_GRAPH_PREPARTITIONEDCONFIG_H

#include "tarq/Support/Error.h"
#include "tarq/Support/Support.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarq {

class Function;

/// Hints for the backend that runs one partition.
struct BackendHints {
  unsigned executionUnits{0};
  std::vector<std::string> hintNames;
};

namespace runtime {

/// The split of a network that arrived already partitioned: an importer fills
/// it from the model and the partitioner uses it instead of computing one.
/// Entry i of every per-partition list belongs to the partition whose
/// function is funcs[i]; the module owns the functions.
struct PrePartitionedConfig {
  std::string funcName;
  std::vector<Function *> funcs;
  std::vector<std::vector<uint64_t>> logicalIDs;
  std::vector<std::string> backendNames;
  std::vector<BackendHints> backendHints;
  std::vector<std::map<std::string, std::string>> backendSpecificOpts;
  std::vector<unsigned> replicationCounts;

  /// The most partitions the lists can hold.
  static uint64_t maxListablePartitions() {
    return std::min<uint64_t>(
        {std::vector<Function *>().max_size(),
         std::vector<std::vector<uint64_t>>().max_size(),
         std::vector<std::string>().max_size(),
         std::vector<BackendHints>().max_size(),
         std::vector<std::map<std::string, std::string>>().max_size(),
         std::vector<unsigned>().max_size()});
  }

  /// Prepares the lists for \p numPartitions partitions: logicalIDs and
  /// backendSpecificOpts get exactly that many entries, the lists the
  /// importer appends to only reserve room. The count comes from the model,
  /// so it is refused when it exceeds \p maxPartitions, the number of
  /// partitions the model can describe at all (the caller's bound, such as
  /// its number of metadata entries), or, without one, what the lists can
  /// hold; nothing changes then.
  Error resizeAndReserve(uint64_t numPartitions,
                         uint64_t maxPartitions = maxListablePartitions()) {
    if (numPartitions > maxListablePartitions()) {
      return MAKE_ERR(strFormat("The model declares %lu partitions, more "
                                "than the %lu its lists can hold",
                                (unsigned long)numPartitions,
                                (unsigned long)maxListablePartitions()));
    }
    if (numPartitions > maxPartitions) {
      return MAKE_ERR(strFormat("The model declares %lu partitions but "
                                "describes at most %lu",
                                (unsigned long)numPartitions,
                                (unsigned long)maxPartitions));
    }
    const size_t n = size_t(numPartitions);
    funcs.reserve(n);
    logicalIDs.resize(n);
    backendNames.reserve(n);
    backendHints.reserve(n);
    backendSpecificOpts.resize(n);
    replicationCounts.reserve(n);
    return Error::success();
  }
};

} // namespace runtime
} // namespace tarq

#endif // TARQ_GRAPH_PREPARTITIONEDCONFIG_H
