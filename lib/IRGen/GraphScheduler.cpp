#include "tarq/IRGen/GraphScheduler.h"
#include "tarq/Graph/Grad.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/IR/IR.h"

#include "glog/logging.h"

#include <set>

namespace tarq {

llvm::cl::OptionCategory GraphSchedulerCat("Graph Scheduler Options");

llvm::cl::opt<SchedulerKind> graphSchedulerOpt(
    llvm::cl::desc("Scheduler to use:"),
    llvm::cl::values(clEnumValN(SchedulerKind::ChildMemSizeBased,
                                "child-mem-size-based",
                                "Use ChildMemSizeBased"),
                     clEnumValN(SchedulerKind::TopologicalSortBased,
                                "topological-sort-based",
                                "Use TopologicalSortBased")),
    llvm::cl::init(SchedulerKind::ChildMemSizeBased),
    llvm::cl::cat(GraphSchedulerCat));

namespace {

/// Every node that a walk from the nodes without users reaches, storage
/// included, each after its predicate's producer and its inputs' producers.
std::vector<Node *> postOrderFromSinks(Function &G) {
  PostOrderVisitor visitor;
  for (Node &N : G.getNodes()) {
    if (!N.hasUsers()) {
      N.visit(nullptr, &visitor);
    }
  }
  return visitor.getPostOrder().vec();
}

} // namespace

void TopologicalSortBasedScheduler::schedule() {
  for (Node *N : postOrderFromSinks(G_)) {
    if (!N->isStorage()) {
      scheduled_.push_back(N);
    }
  }
}

void ChildMemSizeBasedScheduler::computeNodeResultsMemorySize() {
  for (Node &N : G_.getNodes()) {
    int64_t size = 0;
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      size += int64_t(N.getType(i)->getSizeInBytes());
    }
    resultMemSize_[&N] = size;
  }
}

void ChildMemSizeBasedScheduler::computeNodeComputationMaxMemorySize() {
  for (Node *N : postOrderFromSinks(G_)) {
    int64_t size = 0;
    bool first = true;
    for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
      const Node *in = N->getNthInput(i).getNode();
      if (!in) {
        continue;
      }
      if (first) {
        size = std::max(getResultMemSize(in), getMaxMemSize(in));
        first = false;
        continue;
      }
      if (in->isStorage()) {
        continue;
      }
      size = std::max(size + getResultMemSize(in), getMaxMemSize(in));
    }
    maxMemSize_[N] = size;
  }
}

size_t ChildMemSizeBasedScheduler::maxExpansions(const Node *N) {
  size_t bound = 1 + N->getNumInputs();
  for (unsigned i = 0, e = N->getNumInputs(); i < e; ++i) {
    if (const Node *in = N->getNthInput(i).getNode()) {
      bound += in->getNumUsers();
    }
  }
  return bound;
}

void ChildMemSizeBasedScheduler::append(Node *N) {
  scheduled_.push_back(N);
  scheduledSet_.insert(N);
}

void ChildMemSizeBasedScheduler::orderChildNodesAndSchedule(Node *R) {
  // A node is pushed a second time at the position where it was expanded;
  // when that entry comes back up, everything above it is done.
  std::vector<Node *> stack{R};
  std::set<size_t> expandedAt;
  llvm::DenseMap<const Node *, size_t> expansions;
  auto key = [&](const Node *N) {
    return getMaxMemSize(N) - getResultMemSize(N);
  };
  while (!stack.empty()) {
    Node *C = stack.back();
    stack.pop_back();
    const size_t pos = stack.size();
    if (C->isStorage()) {
      continue;
    }
    if (isScheduled(C)) {
      expandedAt.erase(pos);
      continue;
    }
    if (expandedAt.erase(pos)) {
      append(C);
      continue;
    }
    // A node waits again for its inputs at most once for each input it
    // follows as a sink and each reader of an input that is overwritten;
    // beyond that it lies on a cycle: it overwrites an input that a node
    // depending on it reads, or it is such a node.
    CHECK_LE(++expansions[C], maxExpansions(C))
        << "Cannot schedule " << C->getKindName() << " node '"
        << C->getName().str() << "' of function '" << G_.getName().str()
        << "': an input is overwritten while a node that depends on the "
           "overwriting node still reads it";

    // Sinks without results that read C follow it directly.
    for (const NodeUse &U : C->getUsers()) {
      Node *user = U.getUser();
      if (user->getParent() == &G_ && !user->hasUsers() &&
          getResultMemSize(user) == 0) {
        stack.push_back(user);
      }
    }
    expandedAt.insert(stack.size());
    stack.push_back(C);

    const size_t start = stack.size();
    for (unsigned i = 0, e = C->getNumInputs(); i < e; ++i) {
      if (Node *in = C->getNthInput(i).getNode()) {
        stack.push_back(in);
      }
    }
    if (C->hasPredicate()) {
      stack.push_back(C->getPredicate().getNode());
    }
    // The other readers of a buffer C overwrites come before C.
    for (unsigned i = 0, e = C->getNumInputs(); i < e; ++i) {
      Node *in = C->getNthInput(i).getNode();
      if (!in || !C->isOverwrittenNthInput(i)) {
        continue;
      }
      for (const NodeUse &U : in->getUsers()) {
        Node *user = U.getUser();
        if (user != C && user->getParent() == &G_) {
          stack.push_back(user);
        }
      }
    }
    // The largest key ends on top and is handled first.
    for (size_t i = start + 1; i < stack.size(); ++i) {
      for (size_t j = i; j > start; --j) {
        if (key(stack[j - 1]) >= key(stack[j])) {
          std::swap(stack[j - 1], stack[j]);
        }
      }
    }
  }
}

void ChildMemSizeBasedScheduler::scheduleNodes() {
  for (Node &N : G_.getNodes()) {
    if (!N.hasUsers()) {
      orderChildNodesAndSchedule(&N);
    }
  }
}

void ChildMemSizeBasedScheduler::schedule() {
  computeNodeResultsMemorySize();
  computeNodeComputationMaxMemorySize();
  scheduleNodes();
}

std::unique_ptr<Scheduler> createScheduler(SchedulerKind kind, Function &G,
                                           NodesPtrList &scheduled) {
  if (kind == SchedulerKind::ChildMemSizeBased) {
    return std::make_unique<ChildMemSizeBasedScheduler>(G, scheduled);
  }
  return std::make_unique<TopologicalSortBasedScheduler>(G, scheduled);
}

void scheduleGraph(const IRFunction &F, NodesPtrList &schedule) {
  schedule.clear();
  Function *G = F.getGraph();
  for (Constant *C : G->findConstants()) {
    schedule.push_back(C);
  }
  for (Placeholder *PH : G->findPlaceholders()) {
    schedule.push_back(PH);
  }
  for (Placeholder *PH : G->getExtraPlaceholders()) {
    schedule.push_back(PH);
  }
  createScheduler(graphSchedulerOpt, *G, schedule)->schedule();
}

} // namespace tarq
