/*
 * Measures pieces of a graph and places embedding tables on devices for the partitioner. The
 * memory of a node set rests on updateGraphMemInfoByAddingNode, which extends known totals by one
 * node; getGraphMemInfo folds a set through it, and setMemory turns the result into bytes for the
 * placement. Other helpers estimate run time, find neighbouring nodes, group a function into
 * levels and parse lists of node kinds. The two placement functions sort tables and devices, pass
 * the tables one by one to assignSlsTableToFirstAvailableDevice, and put their lists back on
 * error.
 */
#include "tarq/Partitioner/PartitionerUtils.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace tarq {

namespace {

uint64_t sizeOf(const NodeValue &v) { return v.getType()->getSizeInBytes(); }

bool isStaticPlaceholder(const Node *N) {
  const auto *PH = llvm::dyn_cast<Placeholder>(N);
  return PH && PH->isStatic();
}

/// Whether input \p idx of \p N is read (the placeholder a Save writes is
/// not).
bool isReadInput(const Node *N, unsigned idx) {
  return !(llvm::isa<SaveNode>(N) && idx == SaveNode::OutputIdx);
}

// Gives a set an order that depends on node names instead of on how the set iterates, which keeps
// partitioning repeatable. Nodes with equal names may come out either way, as std::sort is not
// stable.
SortedNodeList sortedByNameDescending(const NodesSet &nodes) {
  SortedNodeList list(nodes.begin(), nodes.end());
  std::sort(list.begin(), list.end(), [](const Node *a, const Node *b) {
    return a->getName().compare(b->getName()) > 0;
  });
  return list;
}

/// Bytes of \p N's results with a user for which \p isInside is false.
template <typename InsideFn>
uint64_t outMem(const Node *N, InsideFn isInside) {
  uint64_t bytes = 0;
  // The break counts a result once however many outside users it has: 40 bytes read by three
  // outside nodes add 40, not 120. A result without users adds nothing.
  for (unsigned r = 0, e = N->getNumResults(); r < e; r++) {
    const NodeValue value = N->getNthResult(r);
    for (const NodeUse &use : value.getUsers()) {
      if (!isInside(use.getUser())) {
        bytes += sizeOf(value);
        break;
      }
    }
  }
  return bytes;
}

/// The storage and graph node kinds by their printed names.
const llvm::StringMap<Kinded::Kind> &nodeKindsByName() {
  // Filled on the first call and then reused. The language makes the initialisation of a local
  // static thread-safe.
  static const llvm::StringMap<Kinded::Kind> map = [] {
    llvm::StringMap<Kinded::Kind> m;
    for (unsigned k = unsigned(Kinded::Kind::StorageKind); k < numKinds; ++k) {
      m.try_emplace(Kinded::getKindName(Kinded::Kind(k)), Kinded::Kind(k));
    }
    return m;
  }();
  return map;
}

// Floor for the rates that getNodeComputeTime divides by. A backend reporting a rate of 0 gets a
// very long time for real work and 0 for no work, instead of infinity or NaN.
constexpr float MinRate = 1e-6f;

} // namespace

// Looks at the users of node only, so node itself may lie inside the set, as in
// optimizeCommunicationCost, or outside it.
uint64_t getOutMemPerNode(const NodesSet &nodes, const Node *node) {
  return outMem(node, [&](Node *user) { return nodes.count(user) != 0; });
}

// info must describe exactly the given set, and node must not be in it yet. Constants and inputs
// are adjusted step by step, but the output is summed up anew, because the added node may have
// been the last outside reader of a value.
GraphMemInfo updateGraphMemInfoByAddingNode(const NodesSet &nodes,
                                            const GraphMemInfo &info,
                                            Node *node) {
  GraphMemInfo ret = info;

  // The values the set already reads from outside, storage included.
  llvm::DenseSet<NodeValue> external;
  for (Node *N : nodes) {
    for (unsigned i = 0, e = N->getNumInputs(); i < e; i++) {
      if (!isReadInput(N, i)) {
        continue;
      }
      NodeValue v = N->getNthInput(i);
      // Keyed by value and not by node: two results of one outside producer count separately,
      // while one value read by several nodes counts once.
      if (v.getNode() && (v.getNode()->isStorage() || !nodes.count(v.getNode()))) {
        external.insert(v);
      }
    }
  }

  // Treats the new node as already inside, so a value that only it consumed stops being output.
  auto inGrownSet = [&](Node *user) {
    return user == node || nodes.count(user) != 0;
  };
  uint64_t outputSize = 0;
  auto addOutput = [&](Node *N) {
    // What a Save puts out is the placeholder it writes. Its size counts whether or not another
    // node reads it.
    if (auto *save = llvm::dyn_cast<SaveNode>(N)) {
      outputSize += sizeOf(save->getOutput());
    } else {
      outputSize += outMem(N, inGrownSet);
    }
  };
  for (Node *N : nodes) {
    addOutput(N);
  }
  addOutput(node);
  ret.outputSize = outputSize;

  for (unsigned i = 0, e = node->getNumInputs(); i < e; i++) {
    if (!isReadInput(node, i)) {
      continue;
    }
    NodeValue v = node->getNthInput(i);
    Node *producer = v.getNode();
    // A value the set already reads was counted before. The branches below add to external as
    // well, because the node may read the same new value through two inputs.
    if (!producer || external.count(v)) {
      continue;
    }
    // A value produced inside the set matches none of these branches and adds nothing.
    if (llvm::isa<Constant>(producer)) {
      ret.constantSize += sizeOf(v);
      external.insert(v);
    } else if (isStaticPlaceholder(producer)) {
      // Static placeholders enter both totals. The deferred size is thus a part of constantSize,
      // and logPartitionInfo relies on that when it subtracts one from the other.
      ret.constantSize += sizeOf(v);
      ret.deferredConstantSize += sizeOf(v);
      external.insert(v);
    } else if (llvm::isa<Placeholder>(producer)) {
      ret.inputSize += sizeOf(v);
      ret.inputCount++;
      external.insert(v);
    } else if (!nodes.count(producer)) {
      ret.inputSize += sizeOf(v);
      ret.inputCount++;
      external.insert(v);
    }
  }

  // Results the set read from outside now flow inside it.
  for (unsigned r = 0, e = node->getNumResults(); r < e; r++) {
    const NodeValue value = node->getNthResult(r);
    for (const NodeUse &use : value.getUsers()) {
      if (nodes.count(use.getUser())) {
        ret.inputSize -= sizeOf(value);
        ret.inputCount--;
        break;
      }
    }
  }
  return ret;
}

// Grows the set from nothing, one node at a time. Each step rescans the nodes added so far, so the
// work rises at least with the square of the set size. An empty set yields default totals with
// contextCount filled in.
GraphMemInfo getGraphMemInfo(const NodesSet &nodes, unsigned contextCount) {
  GraphMemInfo info;
  info.contextCount = contextCount;
  NodesSet added;
  for (Node *N : nodes) {
    info = updateGraphMemInfoByAddingNode(added, info, N);
    added.insert(N);
  }
  return info;
}

// Measures a whole function from its constants and placeholders, without walking node sets. A
// placeholder that F both reads and writes counts as input and as output. contextCount keeps its
// default, so a caller that needs another value must set it.
GraphMemInfo getFunctionMemory(Function *F) {
  GraphMemInfo info;
  for (Constant *C : F->findConstants()) {
    info.constantSize += C->getType(0)->getSizeInBytes();
  }
  Module *M = F->getParent();
  for (Placeholder *PH : F->findPlaceholders()) {
    const uint64_t bytes = PH->getType(0)->getSizeInBytes();
    if (PH->isStatic()) {
      info.constantSize += bytes;
      info.deferredConstantSize += bytes;
      continue;
    }
    if (isInput(PH, *F)) {
      info.inputSize += bytes;
      info.inputCount++;
      // Looks for another function in the module that writes this input. The break adds one per
      // placeholder even if several functions write it.
      for (Function *other : M->getFunctions()) {
        if (other != F && isOutput(PH, *other)) {
          info.inputFromPeersCount++;
          break;
        }
      }
    }
    if (isOutput(PH, *F)) {
      info.outputSize += bytes;
    }
  }
  return info;
}

// Counts storage per input, so a 100-byte constant read through two inputs adds 200. Values
// computed by other nodes do not count.
uint64_t getNodeMemUsage(const Node *node) {
  if (llvm::isa<SaveNode>(node)) {
    return 0;
  }
  uint64_t bytes = 0;
  for (unsigned i = 0, e = node->getNumInputs(); i < e; i++) {
    NodeValue v = node->getNthInput(i);
    if (v.getNode() && v.getNode()->isStorage()) {
      bytes += sizeOf(v);
    }
  }
  return bytes;
}

// Sorts the bytes a node touches into SRAM and DRAM traffic, counts its arithmetic, and divides
// each by the backend's rate. Kinds without an operation count below are rated by their memory
// traffic alone.
float getNodeComputeTime(const Node *node, const BackendInfo &info) {
  if (llvm::isa<SaveNode>(node)) {
    return 0.0f;
  }
  uint64_t sramBytes = 0;
  uint64_t dramBytes = 0;
  // A value goes to one memory as a whole. A size equal to sramCapacity still counts as SRAM; one
  // byte more sends all of it to DRAM.
  auto classify = [&](const NodeValue &v) {
    const uint64_t bytes = sizeOf(v);
    (bytes <= info.sramCapacity ? sramBytes : dramBytes) += bytes;
  };
  // Embedding lookups fetch one table row per index from DRAM.
  auto tableRows = [](const NodeValue &data, const NodeValue &indices) {
    // A table of 1000 rows and 256000 bytes has 256 bytes per row, so 20 indices fetch 5120 bytes.
    // Empty shapes and zero rows give 0 and avoid a division by zero.
    const dim_t rows = data.dims().empty() ? 0 : data.dims()[0];
    const uint64_t rowSize = rows ? sizeOf(data) / rows : 0;
    const uint64_t count = indices.dims().empty() ? 0 : indices.dims()[0];
    return rowSize * count;
  };
  switch (node->getKind()) {
  case Kinded::Kind::SparseLengthsSumNodeKind:
  case Kinded::Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind:
    dramBytes += tableRows(node->getNthInput(0), node->getNthInput(1));
    sramBytes += sizeOf(node->getNthInput(1)) + sizeOf(node->getNthInput(2));
    break;
  case Kinded::Kind::SparseLengthsWeightedSumNodeKind:
  case Kinded::Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind:
    // In the weighted kinds the indices are input 2 instead of input 1, so the row count has to
    // come from there.
    dramBytes += tableRows(node->getNthInput(0), node->getNthInput(2));
    sramBytes += sizeOf(node->getNthInput(2)) + sizeOf(node->getNthInput(1)) +
                 sizeOf(node->getNthInput(3));
    break;
  default:
    for (unsigned i = 0, e = node->getNumInputs(); i < e; i++) {
      if (node->getNthInput(i).getNode()) {
        classify(node->getNthInput(i));
      }
    }
    break;
  }
  // Results are sorted by size for the embedding kinds too, as the cases above cover inputs only.
  for (unsigned r = 0, e = node->getNumResults(); r < e; r++) {
    classify(node->getNthResult(r));
  }

  uint64_t ops = 0;
  switch (node->getKind()) {
  case Kinded::Kind::ConvolutionNodeKind: {
    const auto *conv = llvm::cast<ConvolutionNode>(node);
    uint64_t resultElems = 1;
    for (dim_t d : conv->getResult().dims()) {
      resultElems *= d;
    }
    auto kernels = conv->getKernels();
    // A single kernel size serves both directions and missing sizes count as 1. A group of 0 is
    // likewise taken as 1, which avoids dividing by zero.
    const uint64_t kh = kernels.empty() ? 1 : kernels[0];
    const uint64_t kw = kernels.size() > 1 ? kernels[1] : kh;
    const auto inputDims = conv->getInput().dims();
    const double channels = inputDims.size() > 1 ? double(inputDims[1]) : 1.0;
    const double group = conv->getGroup() ? double(conv->getGroup()) : 1.0;
    ops = uint64_t(double(resultElems * kh * kw) * (channels / group));
    break;
  }
  case Kinded::Kind::FullyConnectedNodeKind: {
    const auto in = node->getNthInput(0).dims();
    const auto w = node->getNthInput(1).dims();
    if (in.size() >= 2 && !w.empty()) {
      ops = 2 * uint64_t(in[0]) * in[1] * w[0];
    }
    break;
  }
  case Kinded::Kind::MatMulNodeKind: {
    const auto lhs = node->getNthInput(0).dims();
    const auto rhs = node->getNthInput(1).dims();
    // Each multiplication is paired with an addition, hence the factor 2: a 2 x 3 matrix times a 3
    // x 4 matrix gives 2 * 2 * 3 * 4 = 48. With fewer than two dimensions on either side ops stays
    // 0.
    if (lhs.size() >= 2 && rhs.size() >= 2) {
      ops = 2 * uint64_t(lhs[0]) * lhs[1] * rhs[1];
    }
    break;
  }
  default:
    break;
  }

  const float computeTime = float(ops) / std::max(info.peakCompute, MinRate);
  const float dramTime = float(dramBytes) / std::max(info.peakDramBw, MinRate);
  const float sramTime = float(sramBytes) / std::max(info.peakSramBw, MinRate);
  // Transfers and arithmetic are taken to overlap, so the slowest one decides. Times of 2 for
  // SRAM, 5 for DRAM and 3 for compute give 5, not 10.
  return std::max(sramTime, std::max(dramTime, computeTime));
}

// A producer that feeds several inputs appears once. A node that reads nothing but storage yields
// an empty set.
NodesSet getInputs(const Node *node) {
  NodesSet inputs;
  for (unsigned i = 0, e = node->getNumInputs(); i < e; i++) {
    Node *producer = node->getNthInput(i).getNode();
    if (producer && !producer->isStorage()) {
      inputs.insert(producer);
    }
  }
  return inputs;
}

// Collects users of any result, Saves included. An empty list means that nothing outside consumes
// the set, and partitionsCombine then has no successor to join.
SortedNodeList getOutUsers(const NodesSet &nodes) {
  NodesSet users;
  for (Node *N : nodes) {
    for (const NodeUse &use : N->getUsers()) {
      Node *user = use.getUser();
      if (!nodes.count(user)) {
        users.insert(user);
      }
    }
  }
  return sortedByNameDescending(users);
}

// An outside user qualifies when all its graph inputs come from the set; storage and null inputs
// do not count against it. Such a node can join the set without making it depend on another
// partition, which is what optimizeCommunicationCost builds on.
SortedNodeList getOutUsersWithOnePredecessor(const NodesSet &nodes) {
  NodesSet candidates;
  for (Node *N : nodes) {
    for (const NodeUse &use : N->getUsers()) {
      Node *user = use.getUser();
      if (nodes.count(user) || candidates.count(user)) {
        continue;
      }
      bool fromSet = true;
      for (unsigned i = 0, e = user->getNumInputs(); i < e && fromSet; i++) {
        Node *producer = user->getNthInput(i).getNode();
        fromSet = !producer || producer->isStorage() || nodes.count(producer);
      }
      if (fromSet) {
        candidates.insert(user);
      }
    }
  }
  return sortedByNameDescending(candidates);
}

// Entry 0 of the result holds the nodes without users and higher entries lead back towards the
// inputs. Within a level the nodes are sorted by name, descending.
std::vector<std::vector<Node *>> getBFSLevel(Function *F) {
  // The level of a node is the longest path from it to a node without
  // users. Producers are visited once all their users of F are, so every
  // edge is looked at once.
  std::unordered_map<Node *, unsigned> pendingUses;
  std::unordered_map<Node *, unsigned> level;
  for (Node &N : F->getNodes()) {
    pendingUses.emplace(&N, 0);
  }
  for (Node &N : F->getNodes()) {
    // Counts one use per input, so a producer read twice by the same node needs two decrements.
    // The walk below goes over inputs in the same way and therefore brings the count to exactly
    // zero.
    for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
      Node *producer = N.getNthInput(i).getNode();
      auto it = producer ? pendingUses.find(producer) : pendingUses.end();
      if (it != pendingUses.end()) {
        it->second++;
      }
    }
  }
  // The order in which this list is emptied does not affect the levels, because a producer enters
  // it after its last user in F has raised its level.
  std::vector<Node *> ready;
  for (Node &N : F->getNodes()) {
    if (!N.hasUsers()) {
      ready.push_back(&N);
      level[&N] = 0;
    }
  }
  unsigned maxLevel = 0;
  size_t visited = 0;
  while (!ready.empty()) {
    Node *N = ready.back();
    ready.pop_back();
    visited++;
    const unsigned next = level[N] + 1;
    for (unsigned i = 0, e = N->getNumInputs(); i < e; i++) {
      Node *producer = N->getNthInput(i).getNode();
      auto it = producer ? pendingUses.find(producer) : pendingUses.end();
      if (it == pendingUses.end()) {
        continue;
      }
      // Keeps the longest path. If a feeds b and c, and b feeds c, then c gets 0, b gets 1 and a
      // gets 2, although c also reads a directly.
      unsigned &l = level[producer];
      l = std::max(l, next);
      maxLevel = std::max(maxLevel, l);
      if (--it->second == 0) {
        ready.push_back(producer);
      }
    }
  }
  // Without this an empty function would come back as one empty level, since maxLevel + 1 is 1.
  if (level.empty()) {
    return {};
  }
  std::vector<NodesSet> sets(maxLevel + 1);
  for (const auto &entry : level) {
    sets[entry.second].insert(entry.first);
  }
  std::vector<std::vector<Node *>> levels;
  for (const NodesSet &set : sets) {
    levels.push_back(sortedByNameDescending(set));
  }
  return levels;
}

// Has no error result of its own: what happens with an unknown name is up to getKindFromNodeName.
// parseNodeKindsSet reports it to the caller.
std::set<Kinded::Kind> generateNodeKindsSet(llvm::StringRef names) {
  std::set<Kinded::Kind> kinds;
  if (names.empty()) {
    return kinds;
  }
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  names.split(pieces, ',');
  // Splitting a list that ends in a comma leaves an empty last piece. Dropping it allows one
  // trailing comma.
  if (names.endswith(",")) {
    pieces.pop_back();
  }
  for (llvm::StringRef piece : pieces) {
    kinds.insert(getKindFromNodeName(piece));
  }
  return kinds;
}

// Names must match the printed kind names exactly. Pieces are not trimmed, so a space after a
// comma makes a name unknown. The first unknown name ends the parse with an error and no partial
// set is returned.
Expected<std::set<Kinded::Kind>> parseNodeKindsSet(llvm::StringRef names) {
  std::set<Kinded::Kind> kinds;
  if (names.empty()) {
    return kinds;
  }
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  names.split(pieces, ',');
  if (names.endswith(",")) {
    pieces.pop_back();
  }
  const auto &byName = nodeKindsByName();
  for (llvm::StringRef piece : pieces) {
    auto it = byName.find(piece);
    if (it == byName.end()) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      "Unknown node name: " + piece.str());
    }
    kinds.insert(it->second);
  }
  return kinds;
}

// Each partition's figures are gathered in one string, so they reach the log as a single message.
void logPartitionInfo(const NodeToFunctionMap &mapping) {
  size_t i = 0;
  for (Function *F : mapping.getPartitions()) {
    const GraphMemInfo info = mapping.getMemInfo(F);
    std::ostringstream os;
    os << "\t Partition " << i++ << ":\n"
       << "\t\t Name :\t" << F->getName().str() << "\n"
       << "\t\t BackendKind :\t" << mapping.getPartitionBackendName(F) << "\n"
       << "\t\t context count :\t" << info.contextCount << "\n"
       << "\t\t total Memory :\t" << info.getTotalMemSize() << "\n"
       << "\t\t\t input size:\t" << info.inputSize << "\n"
       << "\t\t\t input count :\t" << info.inputCount << "\n"
       << "\t\t\t input only from peers count :\t" << info.inputFromPeersCount
       << "\n"
       << "\t\t\t output size:\t" << info.outputSize << "\n"
       << "\t\t\t constant size:\t" << info.constantSize << "\n"
       << "\t\t\t\t non-deferred constant size:\t"
       << info.constantSize - info.deferredConstantSize << "\n"
       << "\t\t\t\t deferred constant size:\t" << info.deferredConstantSize
       << "\n";
    LOG(INFO) << os.str();
    auto logical = mapping.getLogicalDeviceIDList(F);
    // The list is empty for a partition without assigned logical devices, so element 0 may be read
    // only after this check.
    if (!logical.empty()) {
      LOG(INFO) << "\t\t LogicalDeviceIDs :\t" << logical[0] << "\n";
    }
  }
}

// The placement also uses this to decide which neighbours may have a table entry of their own.
bool isSLSNode(const Node *node) {
  switch (node->getKind()) {
  case Kinded::Kind::SparseLengthsSumNodeKind:
  case Kinded::Kind::SparseLengthsWeightedSumNodeKind:
  case Kinded::Kind::EmbeddingBagNodeKind:
  case Kinded::Kind::EmbeddingBagByteRowwiseOffsetsNodeKind:
  case Kinded::Kind::RowwiseQuantizedSparseLengthsWeightedSumNodeKind:
  case Kinded::Kind::FusedRowwiseQuantizedSparseLengthsWeightedSumNodeKind:
  case Kinded::Kind::FusedRowwiseQuantizedSparseLengthsSumNodeKind:
    return true;
  default:
    return false;
  }
}

// True for a node without inputs, as no input contradicts it. A null input makes the answer false.
bool checkNodeInputsAllKind(const Node *node, Kinded::Kind kind) {
  for (unsigned i = 0, e = node->getNumInputs(); i < e; i++) {
    const Node *producer = node->getNthInput(i).getNode();
    if (!producer || producer->getKind() != kind) {
      return false;
    }
  }
  return true;
}

namespace {

// Inputs and outputs exist once per context, constants once per device. Input 10, output 5, 4
// contexts and constants of 100 give 15 * 4 + 100 = 160.
uint64_t setMemory(const NodesSet &nodes, unsigned contextCount) {
  const GraphMemInfo info = getGraphMemInfo(nodes, contextCount);
  return (info.inputSize + info.outputSize) * contextCount + info.constantSize;
}

/// Device IDs index the node and frontier sets.
Error checkDeviceIds(const std::vector<SLSDeviceInfo> &devices,
                     const std::vector<FrontierValueSet> &frontiers) {
  // The devices are sorted again and again during placement, so the sets are indexed by deviceId
  // and not by position. With four devices and four frontier sets, IDs 0 to 3 pass and 4 is an
  // error.
  for (const SLSDeviceInfo &device : devices) {
    if (device.deviceId >= devices.size() ||
        device.deviceId >= frontiers.size()) {
      return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                      strFormat("SLS placement got card %u among %zu cards",
                                device.deviceId, devices.size()));
    }
  }
  return Error::success();
}

void sortDevicesByCost(std::vector<SLSDeviceInfo> &devices) {
  std::sort(devices.begin(), devices.end(),
            [](const SLSDeviceInfo &a, const SLSDeviceInfo &b) {
              return a.cost < b.cost;
            });
}

void sortTablesBySize(std::vector<SLSTableInfo> &tables) {
  std::sort(tables.begin(), tables.end(),
            [](const SLSTableInfo &a, const SLSTableInfo &b) {
              return a.numBytesInTable > b.numBytesInTable;
            });
}

/// Puts the three lists back when a placement fails.
struct PlacementRestore {
  std::vector<SLSTableInfo> &tables;
  std::vector<SLSDeviceInfo> &devices;
  std::vector<FrontierValueSet> &frontiers;
  std::vector<SLSTableInfo> savedTables;
  std::vector<SLSDeviceInfo> savedDevices;
  std::vector<FrontierValueSet> savedFrontiers;
  // Starts out true, so any early return restores the lists; the success path has to clear it.
  bool failed{true};

  // Binds to the caller's lists and copies them. Built before the first sort, it brings back the
  // original order as well as the contents.
  PlacementRestore(std::vector<SLSTableInfo> &t, std::vector<SLSDeviceInfo> &d,
                   std::vector<FrontierValueSet> &f)
      : tables(t), devices(d), frontiers(f), savedTables(t), savedDevices(d),
        savedFrontiers(f) {}
  ~PlacementRestore() {
    if (failed) {
      std::swap(tables, savedTables);
      std::swap(devices, savedDevices);
      std::swap(frontiers, savedFrontiers);
    }
  }
};

// Streaming a float drops trailing zeros, so 3 MB prints as 3, where %f would give 3.000000.
std::string formatFloat(float value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

} // namespace

// Tries the devices in the order given, so callers steer the placement by sorting them first. If
// no device has room, an error is returned and nothing has been changed.
Error assignSlsTableToFirstAvailableDevice(
    SLSTableInfo &table, std::vector<SLSDeviceInfo> &devices,
    std::vector<NodesSet> &nodesets, std::vector<FrontierValueSet> &frontiers,
    unsigned contextCount, std::unordered_map<Node *, size_t> &placed) {
  // An earlier table may have brought this node along as a neighbour. The table then has to report
  // the device the node already sits on.
  auto earlier = placed.find(table.node);
  if (earlier != placed.end()) {
    table.deviceId = uint32_t(earlier->second);
    return Error::success();
  }
  for (SLSDeviceInfo &device : devices) {
    // The addition is tried on a copy, so a device that turns out too small keeps its old set.
    NodesSet grown = nodesets[device.deviceId];
    grown.insert(table.node);
    grown.insert(table.neighbors.begin(), table.neighbors.end());
    // The grown set is measured as a whole, so availableMemoryBytes remains the full budget and is
    // not lowered after a placement. An exact fit is accepted.
    if (device.availableMemoryBytes < setMemory(grown, contextCount)) {
      continue;
    }
    device.cost += table.cost;
    table.deviceId = device.deviceId;
    frontiers[device.deviceId].insert(table.frontier.begin(),
                                      table.frontier.end());
    for (Node *N : table.neighbors) {
      // Remembered so that a later table for such a neighbour follows it here; emplace keeps the
      // first device if the node is already known.
      if (isSLSNode(N)) {
        placed.emplace(N, device.deviceId);
      }
    }
    nodesets[device.deviceId] = std::move(grown);
    return Error::success();
  }
  return MAKE_ERR(ErrorValue::ErrorCode::PARTITIONER_ERROR,
                  "SLS Balancing Partitioning Error: Not enough memory");
}

// Works in two phases: large tables go to the device with the least used memory, then small ones
// to the device with the lowest cost. Large tables come first because they are the hardest to fit
// once the devices have filled up.
Error assignSlsTablesToDevices(std::vector<SLSTableInfo> &tables,
                               std::vector<SLSDeviceInfo> &devices,
                               std::vector<FrontierValueSet> &frontiers,
                               unsigned contextCount) {
  if (tables.empty()) {
    LOG(INFO) << "SLS tables empty!";
    return Error::success();
  }
  RETURN_IF_ERR(checkDeviceIds(devices, frontiers));
  // Created after the ID check, which changes nothing, and before the first sort, so any later
  // error hands the lists back as they came.
  PlacementRestore restore(tables, devices, frontiers);

  VLOG(1) << "SLS tables sorted by size decreasing";
  sortTablesBySize(tables);
  const uint64_t threshold = runtime::flags::BigTableThresholdBytes;
  size_t numLarge = 0;
  // Counting a prefix is enough because the tables are sorted by size, largest first. A table of
  // exactly the threshold counts as small.
  while (numLarge < tables.size() &&
         tables[numLarge].numBytesInTable > threshold) {
    numLarge++;
  }
  LOG(INFO) << strFormat("Now assign %zu large tables to %zu devices.",
                         numLarge, devices.size());
  VLOG(1) << "Large tables by size decreasing: ";
  printSlsTableInfo(llvm::makeArrayRef(tables).take_front(numLarge), true);

  std::vector<NodesSet> nodesets(devices.size());
  std::unordered_map<Node *, size_t> placed;
  for (size_t i = 0; i < numLarge; i++) {
    // Each device's used memory once per sort, not once per comparison.
    std::vector<std::pair<uint64_t, SLSDeviceInfo>> byMemory;
    for (const SLSDeviceInfo &device : devices) {
      byMemory.emplace_back(setMemory(nodesets[device.deviceId], contextCount),
                            device);
    }
    std::sort(byMemory.begin(), byMemory.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // Writes the new order back into devices, which the assignment below searches from the front.
    // The pairs hold copies, so overwriting elements loses nothing.
    for (size_t d = 0; d < devices.size(); d++) {
      devices[d] = byMemory[d].second;
    }
    VLOG(1) << "Devices sorted by used memory increasing: ";
    printSlsDeviceInfo(devices, nodesets, contextCount, true);
    RETURN_IF_ERR(assignSlsTableToFirstAvailableDevice(
        tables[i], devices, nodesets, frontiers, contextCount, placed));
  }
  VLOG(1) << "Done assigning large tables, devices info: ";
  printSlsDeviceInfo(devices, nodesets, contextCount, true);

  LOG(INFO) << strFormat("Now assign %zu small tables to %zu devices.",
                         tables.size() - numLarge, devices.size());
  // Sorts the tail only; the large tables already have their devices. With the costliest first,
  // the cheaper ones that follow can even out the differences.
  std::sort(tables.begin() + numLarge, tables.end(),
            [](const SLSTableInfo &a, const SLSTableInfo &b) {
              return a.cost > b.cost;
            });
  VLOG(1) << "Small tables by cost decreasingly: ";
  printSlsTableInfo(llvm::makeArrayRef(tables).drop_front(numLarge), true);
  for (size_t i = numLarge; i < tables.size(); i++) {
    // Sorted again for every table because each placement can raise a cost. With costs 5 and 9, a
    // table of cost 3 is offered to the first device, which then stands at 8 and is still tried
    // first next time.
    sortDevicesByCost(devices);
    VLOG(1) << "Devices sorted by cost increasing: ";
    printSlsDeviceInfo(devices, nodesets, contextCount, true);
    RETURN_IF_ERR(assignSlsTableToFirstAvailableDevice(
        tables[i], devices, nodesets, frontiers, contextCount, placed));
  }
  LOG(INFO) << "Done assigning small tables, final devices info: ";
  printSlsDeviceInfo(devices, nodesets, contextCount, false);
  // Reached once all tables have a device; from here on the new order and assignments are kept.
  restore.failed = false;
  return Error::success();
}

// A variant with one phase: tables go from largest to smallest to the cheapest device that has
// room, without a size threshold. Errors restore the three lists as in assignSlsTablesToDevices.
Error assignSlsTablesToDevicesGreedy(std::vector<SLSTableInfo> &tables,
                                     std::vector<SLSDeviceInfo> &devices,
                                     std::vector<FrontierValueSet> &frontiers,
                                     unsigned contextCount) {
  if (tables.empty()) {
    LOG(INFO) << "SLS tables empty!";
    return Error::success();
  }
  RETURN_IF_ERR(checkDeviceIds(devices, frontiers));
  PlacementRestore restore(tables, devices, frontiers);

  VLOG(1) << "SLS tables sorted by size decreasing" << std::endl;
  sortTablesBySize(tables);
  printSlsTableInfo(tables, true);
  std::vector<NodesSet> nodesets(devices.size());
  std::unordered_map<Node *, size_t> placed;
  for (SLSTableInfo &table : tables) {
    sortDevicesByCost(devices);
    VLOG(1) << "Devices sorted by cost increasing" << std::endl;
    printSlsDeviceInfo(devices, nodesets, contextCount, true);
    RETURN_IF_ERR(assignSlsTableToFirstAvailableDevice(
        table, devices, nodesets, frontiers, contextCount, placed));
  }
  LOG(INFO) << "Devices sorted by cost increasing: ";
  printSlsDeviceInfo(devices, nodesets, contextCount, false);
  restore.failed = false;
  return Error::success();
}

std::string formatSlsTableInfo(llvm::ArrayRef<SLSTableInfo> tables) {
  if (tables.empty()) {
    return "";
  }
  std::string text = "(numBytesInTable(MB), deviceID, cost, "
                     "cost/numBytesInTable) " +
                     strFormat(" - %zu tables -", tables.size()) + "\n";
  for (const SLSTableInfo &table : tables) {
    // Multiplying by 2 to the power of -20 turns bytes into MB: 3145728 bytes give 3, and a cost
    // of 6 then gives a ratio of 2.000000. A size of 0 prints nan without a division.
    const float sizeMB = float(table.numBytesInTable) * std::ldexp(1.0f, -20);
    const std::string ratio =
        sizeMB == 0 ? "nan" : strFormat("%f", float(table.cost) / sizeMB);
    text += "        " + formatFloat(sizeMB) + "        " +
            std::to_string(table.deviceId) + "      " +
            std::to_string(table.cost) + "      " + ratio + "\n";
  }
  return text;
}

// Measures each device's set anew with the same formula the placement uses, so the figures agree
// with its decisions.
std::string formatSlsDeviceInfo(llvm::ArrayRef<SLSDeviceInfo> devices,
                                const std::vector<NodesSet> &nodesets,
                                unsigned contextCount) {
  std::string text = "(deviceId, used_memory(MB), free_memory(MB), cost, "
                     "node_size, cost/used_memory)" +
                     strFormat(" - %zu devices -", devices.size()) + "\n";
  const float toMB = std::ldexp(1.0f, -20);
  for (const SLSDeviceInfo &device : devices) {
    // Stands in for a device whose ID has no entry in nodesets; it is listed with no nodes instead
    // of reading past the end.
    const NodesSet empty;
    const NodesSet &nodes =
        device.deviceId < nodesets.size() ? nodesets[device.deviceId] : empty;
    const float usedMB = float(setMemory(nodes, contextCount)) * toMB;
    // The budget is not reduced during placement, so the used part is subtracted here: 8 MB with 3
    // MB used leaves 5.
    const float freeMB = float(device.availableMemoryBytes) * toMB - usedMB;
    const std::string ratio =
        usedMB == 0 ? "nan" : strFormat("%f", float(device.cost) / usedMB);
    text += "    " + std::to_string(device.deviceId) + "         " +
            formatFloat(usedMB) + "         " + formatFloat(freeMB) +
            "      " + std::to_string(device.cost) + "      " +
            std::to_string(nodes.size()) + "      " + ratio + "\n";
  }
  return text;
}

// verbose chooses the channel: true logs at VLOG(1), as for the intermediate steps, and false logs
// at INFO.
void printSlsTableInfo(llvm::ArrayRef<SLSTableInfo> tables, bool verbose) {
  if (tables.empty()) {
    return;
  }
  // The listing is built only when it will be logged.
  if (verbose) {
    if (VLOG_IS_ON(1)) {
      VLOG(1) << formatSlsTableInfo(tables);
    }
    return;
  }
  LOG(INFO) << formatSlsTableInfo(tables);
}

void printSlsDeviceInfo(llvm::ArrayRef<SLSDeviceInfo> devices,
                        const std::vector<NodesSet> &nodesets,
                        unsigned contextCount, bool verbose) {
  if (verbose) {
    // Formatting measures every device's node set, and the placement loops call this once per
    // table, so the check saves real work when verbose logging is off.
    if (VLOG_IS_ON(1)) {
      VLOG(1) << formatSlsDeviceInfo(devices, nodesets, contextCount);
    }
    return;
  }
  LOG(INFO) << formatSlsDeviceInfo(devices, nodesets, contextCount);
}

} // namespace tarq
