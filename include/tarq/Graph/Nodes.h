#ifndef TARQ_GRAPH_NODES_H
#define TARQ_GRAPH_NODES_H

// The classes of every node kind: the storage nodes and the generated
// classes of the catalogue. Code that builds graphs without reading node
// members needs only tarq/Graph/Graph.h, which declares them.

#include "tarq/Base/Tensor.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/NodeClassSupport.h"
#include "tarq/Graph/NodeValue.h"
#include "tarq/Graph/Storage.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/Hashing.h"
#include "llvm/Support/raw_ostream.h"

#include <string>
#include <vector>

#include "tarq/AutoGen/NodeClasses.h"

#endif // TARQ_GRAPH_NODES_H
