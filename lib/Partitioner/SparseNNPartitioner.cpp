/*
 * Splits a function with SLS nodes into one partition per card for the embedding tables and one
 * dense partition for the rest. partitionSparseNN drives it: it prepares the graph, splits large
 * Concats, lets discoverTables group each table with the nodes that travel with it, assigns the
 * groups to cards and records the result by node name in a PartitionConfig. The Concat splitting
 * has to precede discoverTables, because the tables keep Node pointers. Cards come first in the
 * plan and the dense partition takes the index after them, a numbering addSLSConcats relies on
 * too.
 */
#include "tarq/Backend/Backend.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Partitioner/Partitioner.h"
#include "tarq/Partitioner/PartitionerUtils.h"
#include "tarq/Partitioner/PipelineHooks.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/StringSet.h"

#include "glog/logging.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

namespace tarq {

namespace {

/// Node kinds that may follow an embedding table into its partition, with
/// the result of theirs that is followed.
using PairingMap = std::map<Kinded::Kind, unsigned>;

uint64_t tableBytes(const Node *sls) {
  return sls->getNthInput(0).getType()->getSizeInBytes();
}

/// The pairing kinds of \p sls; a Tile pairs only with a batch of one.
PairingMap buildPairingMap(const Node *sls,
                           const std::vector<std::string> &pairing) {
  // Names not handled here are ignored without an error, and a repeated name just sets the same
  // key again. The 0 is the number of the result that expandFrontier follows.
  PairingMap map;
  for (const std::string &name : pairing) {
    if (name == "Concat") {
      map[Kinded::Kind::ConcatNodeKind] = 0;
    } else if (name == "LayerNorm") {
      map[Kinded::Kind::LayerNormalizationNodeKind] = 0;
    } else if (name == "Tanh") {
      map[Kinded::Kind::TanhNodeKind] = 0;
    } else if (name == "Tile") {
      auto dims = sls->getNthResult(0).dims();
      if (!dims.empty() && dims[0] == 1) {
        map[Kinded::Kind::TileNodeKind] = 0;
      }
    }
  }
  return map;
}

/// The distinct users of \p node, in user-list order.
std::vector<Node *> distinctUsers(const Node *node) {
  // A user that reads the node through two inputs has two entries in getUsers(). The copy also
  // lets callers rewrite the graph while looping, which changes the user list itself.
  std::vector<Node *> users;
  std::unordered_set<Node *> seen;
  for (const NodeUse &use : node->getUsers()) {
    if (seen.insert(use.getUser()).second) {
      users.push_back(use.getUser());
    }
  }
  return users;
}

// Compares pointers only and does not dereference user, so it can be asked about a node that has
// been erased.
bool isUserOf(const Node *user, const Node *node) {
  for (const NodeUse &use : node->getUsers()) {
    if (use.getUser() == user) {
      return true;
    }
  }
  return false;
}

Node *firstUser(const Node *node) {
  return node->hasUsers() ? node->getUsers().front().getUser() : nullptr;
}

/// Concats of consecutive runs of at most \p splitSize inputs of \p concat,
/// each through \p wrap, joined by one Concat named "<concat>_combined".
template <typename WrapFn>
ConcatNode *splitConcat(Function *F, ConcatNode *concat, unsigned splitSize,
                        WrapFn wrap) {
  // concat stays in the graph; the caller redirects the uses and erases it.
  const std::string name = concat->getName().str();
  const unsigned dim = concat->getDim();
  const size_t count = concat->getNumInputs();
  std::vector<NodeValue> parts;
  // Input order and dimension are kept, so the combined value has the layout of the old one. 10
  // inputs with a splitSize of 4 give parts of 4, 4 and 2. A splitSize of 0 would never advance
  // start; partitionSparseNN rejects it beforehand.
  for (size_t start = 0, part = 0; start < count; start += splitSize, part++) {
    const size_t end = std::min<size_t>(count, start + splitSize);
    std::vector<NodeValue> inputs;
    for (size_t i = start; i < end; i++) {
      inputs.push_back(concat->getNthInput(i));
    }
    ConcatNode *piece = F->createConcat(
        name + "_part_" + std::to_string(part), inputs, dim);
    parts.push_back(wrap(piece, part));
  }
  return F->createConcat(name + "_combined", parts, dim);
}

/// Splits the Concats that follow \p node through paired kinds, so that
/// their parts can go with their tables.
void splitConcatTanhFromNode(Function *F, Node *node, unsigned splitSize,
                             const PairingMap &pairKinds, bool concatThenTanh) {
  // The isUserOf test has to come first: if U is gone, U->getKind() would read freed memory.
  for (Node *U : distinctUsers(node)) {
    // An earlier rewrite may have erased U.
    if (!isUserOf(U, node) || !pairKinds.count(U->getKind())) {
      continue;
    }
    auto *concat = llvm::dyn_cast<ConcatNode>(U);
    if (!concat) {
      splitConcatTanhFromNode(F, U, splitSize, pairKinds, concatThenTanh);
      continue;
    }
    if (concat->getNumInputs() <= splitSize) {
      continue;
    }
    if (concatThenTanh) {
      // The rewrite erases the Concat: its Tanh must be its only user.
      Node *tanh = firstUser(concat);
      if (!tanh || !llvm::isa<TanhNode>(tanh) || concat->getNumUsers() != 1) {
        continue;
      }
      // One long Concat with a Tanh becomes several short Concats, each with its own Tanh, joined
      // at the end. Tanh works element by element, so the values stay the same. Each piece now has
      // a Tanh as its first user, which is what expandFrontier tests for.
      ConcatNode *combined =
          splitConcat(F, concat, splitSize, [&](ConcatNode *piece, size_t part) {
            return NodeValue(F->createTanh(concat->getName().str() +
                                               "_tanh_part_" +
                                               std::to_string(part),
                                           piece->getResult()));
          });
      tanh->getNthResult(0).replaceAllUsesOfWith(combined->getResult());
      F->eraseNode(concat);
      F->eraseNode(tanh);
      continue;
    }
    if (!checkNodeInputsAllKind(concat, Kinded::Kind::TanhNodeKind)) {
      continue;
    }
    // Here the Tanh nodes feed the Concat and stay as they are, so the Concat may have any number
    // of users; they all move to the combined one.
    ConcatNode *combined = splitConcat(
        F, concat, splitSize,
        [](ConcatNode *piece, size_t) { return piece->getResult(); });
    concat->getResult().replaceAllUsesOfWith(combined->getResult());
    F->eraseNode(concat);
  }
}

/// Follows \p node's users of paired kinds into \p neighbors; values that
/// leave them enter \p frontier. Each node is entered once.
void expandFrontier(Node *node, const NodeValue &value,
                    FrontierValueSet &frontier,
                    std::unordered_set<Node *> &neighbors,
                    const PairingMap &pairKinds, bool concatThenTanh) {
  // The starting node is entered too, so neighbors ends up holding the SLS node itself.
  if (!neighbors.insert(node).second) {
    return;
  }
  // A value nobody reads does not have to leave the card, so it stays out of the frontier.
  if (!node->hasUsers()) {
    return;
  }
  bool allFollowed = true;
  for (Node *U : distinctUsers(node)) {
    auto paired = pairKinds.find(U->getKind());
    // A Clip is followed whether or not the pairing asks for it.
    if (llvm::isa<ClipNode>(U)) {
      expandFrontier(U, U->getNthResult(0), frontier, neighbors, pairKinds,
                     concatThenTanh);
    } else if (paired == pairKinds.end()) {
      allFollowed = false;
    } else if (llvm::isa<ConcatNode>(U) && concatThenTanh) {
      // The Concat is taken along only if a Tanh comes next; otherwise the group ends above it.
      Node *next = firstUser(U);
      if (next && llvm::isa<TanhNode>(next)) {
        expandFrontier(U, U->getNthResult(paired->second), frontier, neighbors,
                       pairKinds, true);
      } else {
        allFollowed = false;
      }
    } else if (llvm::isa<ConcatNode>(U)) {
      if (checkNodeInputsAllKind(U, Kinded::Kind::TanhNodeKind)) {
        expandFrontier(U, U->getNthResult(paired->second), frontier, neighbors,
                       pairKinds, false);
      } else {
        allFollowed = false;
      }
    } else {
      expandFrontier(U, U->getNthResult(paired->second), frontier, neighbors,
                     pairKinds, concatThenTanh);
    }
  }
  // One user outside the group is enough, even if others were followed. An SLS node read by a Clip
  // and by an unpaired node puts its own result in the frontier, while the walk goes on below the
  // Clip.
  if (!allFollowed) {
    frontier.insert(value);
  }
}

/// One table per SLS node of \p F, with the nodes that go with it.
Expected<std::vector<SLSTableInfo>>
discoverTables(Function *F, const std::vector<std::string> &pairing,
               bool concatThenTanh, bool balancePerfModel,
               const Backend &backend) {
  std::vector<SLSTableInfo> tables;
  for (Node &S : F->getNodes()) {
    if (!isSLSNode(&S)) {
      continue;
    }
    uint64_t size = tableBytes(&S);
    // Without the performance model each table costs 1, so cost does not tell them apart. With it
    // the estimate is truncated to an integer, 2.7 giving 2.
    uint64_t cost = 1;
    if (balancePerfModel) {
      double estimate = 0;
      ASSIGN_VALUE_OR_RETURN_ERR(estimate, backend.estimateNodeCost(&S));
      cost = uint64_t(estimate);
    }
    const PairingMap pairMap = buildPairingMap(&S, pairing);
    std::unordered_set<Node *> neighbors;
    FrontierValueSet frontier;
    expandFrontier(&S, S.getNthResult(0), frontier, neighbors, pairMap,
                   concatThenTanh);

    // Everything upstream of the group goes with it. Each node is walked
    // once, however many paths lead to it.
    std::deque<Node *> queue(neighbors.begin(), neighbors.end());
    queue.push_back(&S);
    // neighbors cannot serve as the visited mark: it already holds the followed nodes, whose
    // inputs still have to be walked.
    std::unordered_set<Node *> visited;
    const bool countPairedTables = pairMap.count(Kinded::Kind::ConcatNodeKind);
    while (!queue.empty()) {
      Node *X = queue.front();
      queue.pop_front();
      if (!visited.insert(X).second) {
        continue;
      }
      if (X != &S) {
        neighbors.insert(X);
      }
      for (Node *input : getInputs(X)) {
        queue.push_back(input);
      }
    }
    // Through a followed Concat the upstream walk can reach other SLS nodes, whose tables then
    // belong to the group. If a table of 100 bytes shares such a Concat with one of 50, its entry
    // gets 150. S is skipped because size started with its own table.
    if (countPairedTables) {
      for (Node *X : neighbors) {
        if (X != &S && isSLSNode(X)) {
          size += tableBytes(X);
        }
      }
    }
    tables.push_back({&S, std::move(neighbors), std::move(frontier), size, 0,
                      S.getNthResult(0), cost});
  }
  return tables;
}

/// Joins each card's outgoing values in one Concat and splits them again in
/// the dense partition, so that each card sends one tensor.
Error addSLSConcats(Function *F, const std::vector<FrontierValueSet> &frontiers,
                    unsigned numCards, runtime::PartitionConfig &plan) {
  for (unsigned card = 0; card < numCards; card++) {
    std::vector<NodeValue> values(frontiers[card].begin(),
                                  frontiers[card].end());
    if (values.empty()) {
      continue;
    }
    // A fixed order keeps the rewrite reproducible.
    std::sort(values.begin(), values.end(),
              [](const NodeValue &a, const NodeValue &b) {
                int c = a.getNode()->getName().compare(b.getNode()->getName());
                return c ? c < 0 : a.getResNo() < b.getResNo();
              });
    // The values are joined along the last dimension, so that one may differ, while the rank, the
    // other dimensions and the element type must match.
    const NodeValue &reference = values.front();
    for (const NodeValue &v : values) {
      if (v.dims().size() != reference.dims().size()) {
        return MAKE_ERR(strFormat("SLS concat addition encountered tensors "
                                  "with differing dimensions (%zu vs %zu)",
                                  v.dims().size(), reference.dims().size()));
      }
      // Written as d + 1 < size because size - 1 would wrap around for a value without dimensions.
      for (size_t d = 0; d + 1 < v.dims().size(); d++) {
        if (v.dims()[d] != reference.dims()[d]) {
          return MAKE_ERR(strFormat("SLS concat addition encountered tensors "
                                    "with differing dimension (%zu vs %zu)",
                                    size_t(v.dims()[d]),
                                    size_t(reference.dims()[d])));
        }
      }
      if (v.getElementType() != reference.getElementType()) {
        return MAKE_ERR("SLS concat addition encountered tensors with "
                        "differing ElementType");
      }
    }
    if (values.size() < 2) {
      continue;
    }
    if (reference.dims().empty()) {
      return MAKE_ERR("SLS concat addition encountered a value without "
                      "dimensions");
    }
    const unsigned lastDim = unsigned(reference.dims().size() - 1);
    ConcatNode *concat = F->createConcat("concat_dev_" + std::to_string(card),
                                         values, lastDim);
    // The plan was filled before these nodes existed, so they are entered here: the Concat on its
    // card, the Slices in the dense partition, whose index is numCards.
    plan.nodeToPartition[concat->getName()] = card;
    // The split uses the original widths: values of 1x32 and 1x64 are joined to 1x96 and cut back
    // into 32 and 64.
    std::vector<dim_t> sizes;
    for (const NodeValue &v : values) {
      sizes.push_back(v.dims()[lastDim]);
    }
    std::vector<SliceNode *> slices;
    F->createSplit("split_dev" + std::to_string(card), concat->getResult(),
                   unsigned(values.size()), lastDim, sizes, slices);
    for (size_t k = 0; k < values.size(); k++) {
      // The input has to be set back right away. Otherwise the Concat would read a Slice that in
      // turn reads the Concat, a cycle in the graph.
      values[k].replaceAllUsesOfWith(slices[k]->getResult());
      // The replacement also redirected the Concat's own input.
      concat->setNthInput(unsigned(k), values[k]);
      plan.nodeToPartition[slices[k]->getName()] = numCards;
    }
  }
  return Error::success();
}

} // namespace

Expected<DAGListTy> Partitioner::partitionSparseNN(CompilationContext &cctx) {
  VLOG(1) << "Doing SparseNN partitioning";
  const OptimizationOptions &opts = cctx.optimizationOptions;

  Function *F = nullptr;
  for (Function *candidate : module_->getFunctions()) {
    for (const Node &N : candidate->getNodes()) {
      if (isSLSNode(&N)) {
        F = candidate;
        break;
      }
    }
    if (F) {
      break;
    }
  }
  if (!F) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "Did not find a partition with an SLS node");
  }
  const unsigned numCards = opts.sparseNNPartitioningNumCards;
  const size_t numDevices = deviceInfo_.size();
  // Later code rests on these two checks: with at least one card and no fewer devices, deviceInfo_
  // is not empty, so front() is valid, and cards == 0 can stand for no solution.
  if (numCards == 0) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "SparseNN partitioning needs at least one card");
  }
  if (numDevices < numCards) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    strFormat("Not enough devices to partition. Num Devices is "
                              "%zu and Num SparseNN Cards Needed is %u",
                              numDevices, numCards));
  }

  runtime::PartitionConfig plan;
  plan.funcName = F->getName().str();

  std::vector<Backend *> backends;
  RETURN_IF_ERR(genBackendMap(backendMap_, ownedBackends_, backends));
  if (!optimized_) {
    RETURN_IF_ERR(pipeline::optimizeFunction(F, *backends.front(), cctx,
                                             nullptr));
  }

  // One Splat per use, so that every partition gets its own.
  for (auto it = F->getNodes().begin(); it != F->getNodes().end(); ++it) {
    Node &N = *it;
    // A use is rewired only while the Splat has at least two, so the last one keeps the original:
    // 3 uses lead to 2 clones.
    for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
      auto *splat = llvm::dyn_cast_or_null<SplatNode>(N.getNthInput(i).getNode());
      if (!splat || splat->getNumUsers() < 2) {
        continue;
      }
      Node *clone = F->addNode(splat->clone());
      N.setNthInput(i, clone->getNthResult(0));
    }
  }
  VLOG(1) << "Function: " << F->getName().str();

  std::vector<std::string> pairing;
  {
    // Empty pieces are dropped, so "Concat,,Tanh" gives two names. The flags below may repeat a
    // name already in the list, which buildPairingMap tolerates.
    llvm::SmallVector<llvm::StringRef, 4> pieces;
    llvm::StringRef(opts.sparseNNPartitioningPairSLSWith)
        .split(pieces, ',', -1, /*KeepEmpty=*/false);
    for (llvm::StringRef piece : pieces) {
      pairing.push_back(piece.str());
    }
    if (opts.sparseNNPartitioningPairTileWithSLS) {
      pairing.push_back("Tile");
    }
    if (opts.sparseNNPartitioningPairLNWithSLS) {
      pairing.push_back("LayerNorm");
    }
  }

  if (std::count(pairing.begin(), pairing.end(), "Concat")) {
    const unsigned splitSize = opts.sparseNNPartitioningConcatSplitSize;
    if (splitSize == 0) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "sparseNNPartitioningConcatSplitSize must be at least 1");
    }
    // Collected first, because splitting adds and erases nodes, which would disturb a walk over
    // F->getNodes().
    std::vector<Node *> slsNodes;
    for (Node &N : F->getNodes()) {
      if (isSLSNode(&N)) {
        slsNodes.push_back(&N);
      }
    }
    for (Node *S : slsNodes) {
      splitConcatTanhFromNode(F, S, splitSize, buildPairingMap(S, pairing),
                              opts.sinkTanhBelowConcat);
    }
  }

  std::vector<SLSTableInfo> tables;
  ASSIGN_VALUE_OR_RETURN_ERR(
      tables, discoverTables(F, pairing, opts.sinkTanhBelowConcat,
                             opts.sparseNNPartitioningBalancePerfModel,
                             *backends.front()));
  uint64_t totalSize = 0;
  for (const SLSTableInfo &table : tables) {
    totalSize += table.numBytesInTable;
  }
  LOG(INFO) << "Total size of all " << tables.size()
            << " SLS embedding tables: " << totalSize;

  std::unordered_set<Node *> slsNodes;
  for (const SLSTableInfo &table : tables) {
    slsNodes.insert(table.node);
    slsNodes.insert(table.neighbors.begin(), table.neighbors.end());
  }
  // Whatever is in no table's group is dense. Its memory use is deducted from the budget of each
  // card, because the dense partition is later placed on all of them.
  NodesSet nonSLSNodes;
  for (Node &N : F->getNodes()) {
    if (!slsNodes.count(&N)) {
      nonSLSNodes.insert(&N);
    }
  }
  const uint64_t nonSLSPartitionSize =
      getGraphMemInfo(nonSLSNodes, contextCount_).getTotalMemSize();
  const uint64_t totalDeviceMemory = deviceInfo_.front().availableMemory;
  // Equality is refused too, so the unsigned subtraction below cannot wrap and leaves at least one
  // byte for tables. A first device with 16 GB and 4 GB of dense nodes gives each card a budget of
  // 12 GB.
  if (nonSLSPartitionSize >= totalDeviceMemory) {
    return MAKE_ERR(strFormat(
        "nonSLSPartitionSize %lu must be less than %s totalDeviceMemory %lu",
        (unsigned long)nonSLSPartitionSize,
        deviceInfo_.front().backendName.c_str(),
        (unsigned long)totalDeviceMemory));
  }
  const uint64_t allowedSLSMemBytes = totalDeviceMemory - nonSLSPartitionSize;
  LOG(INFO) << "totalDeviceMemory=" << totalDeviceMemory
            << ", nonSLSPartitionSize=" << nonSLSPartitionSize
            << ", allowedSLSMemBytes=" << allowedSLSMemBytes
            << ", snnNumCards=" << numCards;

  // The requested count is tried first even if it does not divide numDevices; after it come the
  // larger divisors. With 4 cards and 12 devices the list is 4, 6, 12, and the first count that
  // fits wins.
  std::vector<unsigned> candidates{numCards};
  for (size_t d = numCards + 1; d <= numDevices; d++) {
    if (numDevices % d == 0) {
      candidates.push_back(unsigned(d));
    }
  }
  std::vector<FrontierValueSet> frontiers;
  unsigned cards = 0;
  for (unsigned n : candidates) {
    LOG(INFO) << "Trying " << n << " sparse partitions.";
    std::vector<SLSDeviceInfo> devices;
    for (unsigned i = 0; i < n; i++) {
      devices.push_back({i, allowedSLSMemBytes, 0});
    }
    frontiers.clear();
    frontiers.resize(n);
    // A failed assignment does not end the run: it is turned into a bool, then the greedy variant
    // is tried, then the next count.
    bool placed =
        !ERR_TO_BOOL(assignSlsTablesToDevices(tables, devices, frontiers,
                                              contextCount_));
    if (!placed) {
      LOG(INFO) << "Failed to partition SLS tables, fall back to greedy "
                   "algorithm.";
      placed = !ERR_TO_BOOL(assignSlsTablesToDevicesGreedy(
          tables, devices, frontiers, contextCount_));
    }
    if (placed) {
      LOG(INFO) << "Successfully got a SparseNN partition solution with " << n
                << " sparse partitions.";
      cards = n;
      break;
    }
    LOG(WARNING) << "Cannot find a valid SparseNN partition solution with "
                 << n << " sparse partitions.";
  }
  if (cards == 0) {
    return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                    "SLS Balancing Partitioning Error: Not enough memory");
  }

  VLOG(1) << "Final table assignments: ";
  printSlsTableInfo(tables, true);
  for (Node *N : nonSLSNodes) {
    plan.nodeToPartition[N->getName()] = cards;
  }
  // With cards = 2 this gives 3 partitions: SLSPartition_0 on {0}, SLSPartition_1 on {1} and
  // NonSLSPartition_ on {0, 1}. Names, backends, ids and hints are parallel lists, so each
  // partition has to push to all four in the same order.
  plan.numOfPartitions = cards + 1;
  for (unsigned i = 0; i < cards; i++) {
    plan.partitionNames.push_back("SLSPartition_" + std::to_string(i));
    plan.backendNames.push_back(deviceInfo_[i].backendName);
    plan.logicalIDs.push_back({i});
    BackendHints hints;
    hints.executionUnits = opts.sparseNNPartitioningNumCoresSLS;
    plan.backendHints.push_back(hints);
  }
  plan.partitionNames.push_back("NonSLSPartition_");
  plan.backendNames.push_back(deviceInfo_.front().backendName);
  std::vector<uint32_t> allCards;
  for (unsigned i = 0; i < cards; i++) {
    allCards.push_back(i);
  }
  plan.logicalIDs.push_back(allCards);
  BackendHints otherHints;
  otherHints.executionUnits = opts.sparseNNPartitioningNumCoresOther;
  plan.backendHints.push_back(otherHints);
  // deviceId doubles as the partition index, because the partitions of the cards come first in the
  // plan.
  for (const SLSTableInfo &table : tables) {
    plan.nodeToPartition[table.node->getName()] = table.deviceId;
    for (Node *N : table.neighbors) {
      plan.nodeToPartition[N->getName()] = table.deviceId;
    }
  }

  // Needs the final card count and one frontier per card, and has to finish before
  // partitionFromConfig reads the plan.
  if (opts.sparseNNPartitioningAddSLSConcats) {
    RETURN_IF_ERR(addSLSConcats(F, frontiers, cards, plan));
  }

  VLOG(1) << " Finished SparseNN partitioning";
  VLOG(1) << " PartitionConfig ::: funcName = " << plan.funcName << "\n";
  VLOG(1) << " PartitionConfig ::: numOfPartitions = " << plan.numOfPartitions
          << "\n";
  VLOG(1) << " PartitionConfig ::: partitionNames = ";
  for (const std::string &name : plan.partitionNames) {
    VLOG(1) << name << " ";
  }
  VLOG(1) << "\n";
  VLOG(1) << " PartitionConfig ::: logicalIDs = ";
  for (const auto &ids : plan.logicalIDs) {
    for (uint32_t id : ids) {
      VLOG(1) << id << " ";
    }
    VLOG(1) << "\n";
  }

  DAGListTy partitions;
  ASSIGN_VALUE_OR_RETURN_ERR(partitions, partitionFromConfig(plan, cctx));
  // Takes the number of cards used, not the number asked for, as a larger count may have been
  // chosen above.
  if (cctx.saturateHost) {
    saturateHost(cards, partitions, cctx.saturateDeviceCount);
  }
  return partitions;
}

} // namespace tarq
