#ifndef TARQ_IRGEN_GRAPHSCHEDULER_H
#define TARQ_IRGEN_GRAPHSCHEDULER_H

// Graph scheduling: the order in which IR generation translates the nodes
// of a function, and so the order of the generated instructions. Storage
// nodes come first; every other node follows the nodes it reads.

#include "tarq/Graph/Graph.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/Support/CommandLine.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tarq {

class IRFunction;

enum class SchedulerKind {
  /// From the sinks; of the producers a node waits for, the one that needs
  /// the most memory beyond what it leaves behind goes first.
  ChildMemSizeBased = 0,
  /// Plain post order from the sinks.
  TopologicalSortBased = 1,
};

/// "Graph Scheduler Options".
extern llvm::cl::OptionCategory GraphSchedulerCat;
/// The scheduler IR generation uses: "child-mem-size-based" (the default)
/// or "topological-sort-based".
extern llvm::cl::opt<SchedulerKind> graphSchedulerOpt;

using NodesPtrList = std::vector<Node *>;

/// Appends the non-storage nodes of a function to a schedule.
class Scheduler {
public:
  Scheduler(Function &G, NodesPtrList &scheduled)
      : G_(G), scheduled_(scheduled) {}
  virtual ~Scheduler() = default;
  virtual void schedule() = 0;

protected:
  Function &G_;
  NodesPtrList &scheduled_;
};

class TopologicalSortBasedScheduler final : public Scheduler {
public:
  using Scheduler::Scheduler;
  void schedule() override;
};

class ChildMemSizeBasedScheduler final : public Scheduler {
public:
  using Scheduler::Scheduler;
  void schedule() override;

  /// Bytes of all results of each node of the function.
  void computeNodeResultsMemorySize();
  /// Bytes needed to compute each node's inputs.
  void computeNodeComputationMaxMemorySize();
  /// Appends \p R, a node without users, and everything it waits for.
  void orderChildNodesAndSchedule(Node *R);
  /// orderChildNodesAndSchedule of every node without users, in the
  /// function's order, with the measures as they are.
  void scheduleNodes();
  bool isScheduled(const Node *N) const { return scheduledSet_.count(N); }

  int64_t getResultMemSize(const Node *N) const {
    return get(resultMemSize_, N);
  }
  int64_t getMaxMemSize(const Node *N) const { return get(maxMemSize_, N); }

private:
  static int64_t get(const std::unordered_map<const Node *, int64_t> &map,
                     const Node *N) {
    auto it = map.find(N);
    return it == map.end() ? 0 : it->second;
  }
  void append(Node *N);
  /// How often \p N may wait for its inputs in an acyclic graph.
  static size_t maxExpansions(const Node *N);

  std::unordered_map<const Node *, int64_t> resultMemSize_;
  std::unordered_map<const Node *, int64_t> maxMemSize_;
  llvm::DenseSet<const Node *> scheduledSet_;
};

/// A scheduler of \p kind for \p G that appends to \p scheduled.
std::unique_ptr<Scheduler> createScheduler(SchedulerKind kind, Function &G,
                                           NodesPtrList &scheduled);

/// The order of translation of \p F's graph function: the constants it
/// uses, its placeholders, its extra placeholders, then its other nodes as
/// the scheduler of the option orders them.
void scheduleGraph(const IRFunction &F, NodesPtrList &schedule);

} // namespace tarq

#endif // TARQ_IRGEN_GRAPHSCHEDULER_H
