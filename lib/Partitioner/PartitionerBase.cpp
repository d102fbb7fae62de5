/*
 * Turns a finished assignment of nodes to partitions into linked functions and a DAG, and can
 * write that DAG as Graphviz text. Unless cloning is skipped, doPartitioning first clones the
 * nodes into their partitions; it then gives every graph value that crosses a boundary a Save and
 * a placeholder, points clones at clones, and hangs partitions without parents under a root. The
 * order matters, because the mapping knows the original nodes and the cutting step finds producers
 * through them. dumpDAG reads the first DAG of such a list and logs its failures instead of
 * returning them.
 */
#include "tarq/Partitioner/PartitionerBase.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

#include <unordered_map>
#include <unordered_set>

namespace tarq {

namespace {

// Copies what the mapping holds for F at this moment, so later changes to the mapping do not reach
// the DAG node. Parents and children start empty and are linked by doPartitioning.
std::unique_ptr<runtime::DAGNode>
createDAGNodeFromFun(Function *F, const NodeToFunctionMap &mapping) {
  auto node = std::make_unique<runtime::DAGNode>();
  node->name = F->getName().str();
  node->logicalDevices = mapping.getLogicalDeviceIDList(F);
  node->backendName = mapping.getPartitionBackendName(F);
  node->size = mapping.getMemInfo(F).getTotalMemSize();
  node->backendHints = mapping.getBackendHints(F);
  node->backendSpecificOpts = mapping.getBackendSpecificOpts(F);
  node->replicationCount = mapping.getReplicationCount(F);
  return node;
}

/// The Save that writes \p PH, first in its user list; null when none.
SaveNode *findWritingSave(Placeholder *PH) {
  for (const NodeUse &use : PH->getUsers()) {
    auto *save = llvm::dyn_cast<SaveNode>(use.getUser());
    // A Save can also use PH as the value it stores. Comparing the output operand keeps such a
    // reader from being taken for the writer.
    if (save && save->getOutput().getNode() == PH) {
      return save;
    }
  }
  return nullptr;
}

} // namespace

// The graph is cut even when saveDAG is false; the returned list is then empty and the DAG nodes
// die with this call. With skipCloning the partitions must already contain the nodes that the
// mapping refers to.
DAGListTy PartitionerBase::doPartitioning(llvm::StringRef funcName,
                                          std::vector<Function *> funcs,
                                          Module *mod,
                                          NodeToFunctionMap &mapping,
                                          bool saveDAG,
                                          BackendSpecificNodeInfo &nodeInfo,
                                          bool skipCloning) {
  auto root = std::make_unique<runtime::DAGNode>();
  root->name = funcName.str();
  root->module = mod;
  root->logicalDevices = {0};

  std::unordered_map<Node *, Node *> cloneOf;
  if (!skipCloning) {
    for (Function *F : funcs) {
      auto infoIt = nodeInfo.find(F);
      for (Node &N : F->getNodes()) {
        Function *partition = mapping.getPartitionOf(&N);
        CHECK(partition) << "Node " << N.getName().str()
                         << " has no partition";
        // The clone still reads the original producers. The cutting step needs that to look up
        // their partitions, and a later pass replaces those inputs with clones.
        Node *clone = N.clone();
        cloneOf[&N] = clone;
        partition->addNode(clone);
        partition->setQuantizedRounding(F->getQuantizedRounding());
        if (infoIt == nodeInfo.end()) {
          continue;
        }
        auto &functionInfo = infoIt->second;
        auto entry = functionInfo.find(&N);
        if (entry != functionInfo.end()) {
          // Erasing destroys the entry, so the options are moved out first and stored under the
          // clone afterwards.
          auto options = std::move(entry->second);
          functionInfo.erase(entry);
          functionInfo[clone] = std::move(options);
        }
      }
    }
  }

  // Cut every edge between two partitions: one placeholder per produced
  // value, one parent link per pair of partitions.
  llvm::DenseMap<NodeValue, Placeholder *> cutValues;
  std::unordered_map<Function *, runtime::DAGNode *> dagNodeOf;
  // Owns the DAG nodes, while dagNodeOf and the parent and child lists hold raw pointers. These
  // stay valid when the vector grows, since only the unique_ptrs move.
  std::vector<std::unique_ptr<runtime::DAGNode>> nodes;
  auto dagNodeFor = [&](Function *F) {
    auto it = dagNodeOf.find(F);
    if (it != dagNodeOf.end()) {
      return it->second;
    }
    nodes.push_back(createDAGNodeFromFun(F, mapping));
    dagNodeOf[F] = nodes.back().get();
    return nodes.back().get();
  };

  for (Function *P : mapping.getPartitions()) {
    runtime::DAGNode *consumer = dagNodeFor(P);
    // Starts empty for each consumer: a partition that reads five values from one producer gets
    // one parent link, though each value is still cut.
    std::unordered_set<Function *> linked;
    for (Node &N : P->getNodes()) {
      for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
        const NodeValue input = N.getNthInput(i);
        Node *producerNode = input.getNode();
        if (!producerNode || llvm::isa<Constant>(producerNode)) {
          continue;
        }
        Function *producer = nullptr;
        if (auto *PH = llvm::dyn_cast<Placeholder>(producerNode)) {
          SaveNode *save = findWritingSave(PH);
          // Without a writing Save no node produces this placeholder, so it creates no dependency
          // between partitions.
          if (!save) {
            continue;
          }
          // The placeholder already carries the value, so it is entered as its own carrier and the
          // lookup below does not lead to a second Save.
          cutValues[input] = PH;
          producer = mapping.getPartitionOf(save);
        } else {
          producer = mapping.getPartitionOf(producerNode);
        }
        // The producer is null for nodes the mapping does not know, such as the Saves created
        // below. If it equals P, the value stays inside the partition.
        if (!producer || producer == P) {
          continue;
        }
        runtime::DAGNode *producerDAGNode = dagNodeFor(producer);
        if (linked.insert(producer).second) {
          producerDAGNode->children.push_back(consumer);
          consumer->parents.push_back(producerDAGNode);
        }
        auto cut = cutValues.find(input);
        if (cut != cutValues.end()) {
          N.setNthInput(i, cut->second->getOutput());
          continue;
        }
        // The first consumer creates the Save and later ones reuse its placeholder: if two
        // partitions read the same value, the producer gains one Save. The Save goes into
        // producer, which differs from P here, so the node list being walked does not change.
        SaveNode *save = producer->createSave("tmp", input);
        Placeholder *carrier = save->getPlaceholder();
        cutValues[input] = carrier;
        N.setNthInput(i, carrier->getOutput());
      }
    }
  }

  DAGListTy result;
  // Taken before root is moved into the DAG. The node keeps its address, so the last loop can
  // still link to it.
  runtime::DAGNode *rootPtr = root.get();
  if (saveDAG) {
    runtime::DAG dag;
    dag.root = std::move(root);
    dag.nodes = std::move(nodes);
    result.push_back(std::move(dag));
  }

  // This pass also covers the new Saves, which were created on original values and must store the
  // clone's result. Storage was not cloned and stays shared.
  if (!skipCloning) {
    for (Function *P : mapping.getPartitions()) {
      for (Node &N : P->getNodes()) {
        for (unsigned i = 0, e = N.getNumInputs(); i < e; i++) {
          const NodeValue input = N.getNthInput(i);
          if (!input.getNode() || input.getNode()->isStorage()) {
            continue;
          }
          auto clone = cloneOf.find(input.getNode());
          if (clone != cloneOf.end()) {
            N.setNthInput(i, NodeValue(clone->second, input.getResNo()));
          }
        }
      }
    }
  }

  for (Function *P : mapping.getPartitions()) {
    runtime::DAGNode *node = dagNodeOf[P];
    // In a chain of three partitions only the first has no producer, so it alone becomes a child
    // of the root.
    if (node->parents.empty()) {
      node->parents.push_back(rootPtr);
      rootPtr->children.push_back(node);
    }
  }
  return result;
}

void PartitionerBase::dumpDAG(llvm::StringRef dotFilename,
                              const DAGListTy &dags) const {
  if (dags.empty()) {
    return;
  }
  LOG(INFO) << "Writing dotty graph for DAG after graph partitioning: "
            << dotFilename.str();
  // The error callback captures this owned copy, because a StringRef does not keep its text alive.
  const std::string name = dotFilename.str();
  auto file = OutputFile::create(
      dotFilename,
      [name](bool writing, llvm::StringRef reason) {
        return std::string(writing ? "Unable to write " : "Unable to open ") +
               name + ", reason: " + reason.str();
      },
      /*text=*/true);
  if (!file) {
    LOG(ERROR) << takeErrorValue(file.takeError())->getMessage();
    return;
  }
  llvm::raw_ostream &os = (*file)->os();
  const runtime::DAGNode *root = dags.front().root.get();
  os << "digraph DAG {\n\trankdir=TB;\n";
  std::vector<const runtime::DAGNode *> work{root};
  std::unordered_set<const runtime::DAGNode *> visited;
  // Walks by index because push_back may reallocate work, which would invalidate iterators.
  for (size_t i = 0; i < work.size(); i++) {
    for (const runtime::DAGNode *child : work[i]->children) {
      const std::string label =
          child->name + "\n" + "BackendName" + " : " + child->backendName + "\n";
      // Hashing the backend name gives partitions of the same backend the same fill colour.
      const size_t hash = llvm::hash_combine_range(child->backendName.begin(),
                                                   child->backendName.end());
      os << "\"" << escapeDottyString(child->name) << "\""
         << " [ label = \"" << escapeDottyString(label) << "\""
         << "\tshape = \"record\"\n"
         << "\tstyle=\"filled,rounded\"\n"
         << "\tfillcolor=" << getDotFileNodeColor(hash) << "\n"
         << "penwidth = 2];\n";
      // A child with two parents has its statement written twice but is queued once, so its own
      // children are not expanded again.
      if (visited.insert(child).second) {
        work.push_back(child);
      }
    }
  }
  for (const runtime::DAGNode *node : work) {
    for (const runtime::DAGNode *child : node->children) {
      // Graphviz identifies nodes by name, so this edge would appear as a loop, for example when a
      // partition bears the root's name.
      if (node->name == child->name) {
        continue;
      }
      os << "\"" << escapeDottyString(node->name) << "\""
         << " -> "
         << "\"" << escapeDottyString(child->name) << "\""
         << ";";
    }
  }
  os << "}";
  if (Error err = (*file)->commit()) {
    LOG(ERROR) << takeErrorValue(std::move(err))->getMessage();
  }
}

} // namespace tarq
