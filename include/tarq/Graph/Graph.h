#ifndef TARQ_GRAPH_GRAPH_H
#define TARQ_GRAPH_GRAPH_H

#include "tarq/Base/Traits.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Log.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/Random.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/ADT/ilist.h"
#include "llvm/Support/raw_ostream.h"

#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

class Backend;
class Function;
class Module;

/// The node list of a Function: an intrusive list whose hooks keep every
/// node's parent pointing at the function.
class NodesList : public llvm::iplist<Node> {
  Function *owner_;

public:
  explicit NodesList(Function *owner) : owner_(owner) {}
  Function *getOwner() const { return owner_; }
};

/// A set of names that only grows, with a note per name prefix of how many
/// numbered names "prefix__1", "prefix__2", ... are known to be taken, so
/// that numbering many nodes of one name stays linear.
struct NameTable {
  llvm::StringSet<> names;
  llvm::StringMap<unsigned> takenSuffixes;

  bool contains(llvm::StringRef name) const { return names.count(name); }
  void clear() {
    names.clear();
    takenSuffixes.clear();
  }
};

/// The owner of functions, storage nodes and uniqued types: the unit an
/// importer fills and the compiler takes over. It names every node and
/// storage node uniquely and keeps one copy of every distinct type.
class Module final {
public:
  using FunctionList = std::list<Function *>;
  using ConstList = std::list<Constant *>;
  using PlaceholderList = std::list<Placeholder *>;
  using TypesList = std::list<Type>;

  Module();
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  // Functions.
  Function *createFunction(llvm::StringRef name);
  bool hasFunction(llvm::StringRef name) const;
  Function *getFunction(llvm::StringRef name) const;
  void eraseFunction(Function *F);
  void eraseFunctions();
  /// Empties every function, keeping the functions.
  void clearFunctions();
  const FunctionList &getFunctions() const { return functions_; }

  // Types.
  TypeRef uniqueType(const Type &T);
  TypeRef uniqueType(ElemKind kind, llvm::ArrayRef<dim_t> dims);
  TypeRef uniqueType(ElemKind kind, llvm::ArrayRef<dim_t> dims, float scale,
                     int32_t offset);
  TypeRef uniqueTypeWithNewShape(TypeRef T, llvm::ArrayRef<dim_t> dims);
  TypeRef uniqueTypeWithNewShape(TypeRef T, llvm::ArrayRef<dim_t> dims,
                                 llvm::ArrayRef<dim_t> alignments);
  TypeRef uniqueTypeWithNewShape(TypeRef T, TypeRef shapeType);
  TypeRef uniqueTypeWithNewStrides(TypeRef T, llvm::ArrayRef<dim_t> dims,
                                   llvm::ArrayRef<dim_t> strides);
  TypeRef uniqueTypeWithNewQuantParams(TypeRef T, TypeRef quantParamsType);
  TypeRef getVoidTy();
  const TypesList &getTypes() const { return types_; }
  /// True when the module holds a type equal to \p T.
  bool hasType(const Type &T) const;

  // Names.
  /// A legal name, taken neither in \p stringTable nor \p updateTable, which
  /// it joins. Numbered "prefix__N" names count up as far as needed.
  static llvm::StringRef uniqueName(llvm::StringRef name,
                                    const NameTable &stringTable,
                                    NameTable &updateTable,
                                    const llvm::StringSet<> &originalNames);
  /// \p name without a trailing "__" and digits.
  static llvm::StringRef getPrefix(llvm::StringRef name);
  /// Names the model gave that keep a trailing "__" and digits.
  void registerOriginalName(llvm::StringRef name) {
    originalNames_.insert(name);
  }
  const llvm::StringSet<> &getOriginalNames() const { return originalNames_; }
  NameTable &getStorageNames() { return storageNames_; }
  NameTable &getNodeNames() { return nodeNames_; }

  // Placeholders.
  Placeholder *createPlaceholder(TypeRef T, llvm::StringRef name,
                                 bool isTrainable,
                                 llvm::StringRef layout = "*");
  Placeholder *createPlaceholder(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                 llvm::StringRef name, bool isTrainable,
                                 llvm::StringRef layout = "*");
  Placeholder *createPlaceholder(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                 float scale, int32_t offset,
                                 llvm::StringRef name, bool isTrainable,
                                 llvm::StringRef layout = "*");
  Placeholder *getPlaceholderByNameSlow(llvm::StringRef name) const;
  void erasePlaceholder(PlaceholderList::iterator it);
  const PlaceholderList &getPlaceholders() const { return placeholders_; }

  // Constants.
  Constant *createConstant(TypeRef T, llvm::StringRef name,
                           llvm::StringRef layout = "*");
  Constant *createConstant(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                           llvm::StringRef name, llvm::StringRef layout = "*");
  Constant *createConstant(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                           float scale, int32_t offset, llvm::StringRef name,
                           llvm::StringRef layout = "*");
  Constant *createConstant(llvm::StringRef name, const Tensor &tensor,
                           llvm::StringRef layout = "*");
  Constant *createConstant(llvm::StringRef name, Tensor &&tensor,
                           llvm::StringRef layout = "*");
  /// Takes \p C over, naming it uniquely and uniquing its type.
  Constant *addConstant(Constant *C);
  Constant *getConstantByName(llvm::StringRef name) const;
  void eraseConstant(Constant *C);
  void eraseConstant(ConstList::iterator it);
  const ConstList &getConstants() const { return constants_; }
  /// Bytes of all constant payloads.
  uint64_t getConstantsSize() const;
  /// Releases the data of every constant, keeping the constants.
  void strip();

  // The whole module.
  bool verify() const;
  /// Fails when \p expectDummies and a quantized result lacks the dummy
  /// scale, or when not and one has it.
  Error verifyDummyQParams(bool expectDummies) const;
  void dump(llvm::raw_ostream &os) const;
  void dump() const;
  std::string toString() const;
  void dumpDAG();
  void dumpDAG(llvm::StringRef dotFilename);
  void dumpDAG(const char *dotFilename);
  /// Erases every storage node and function.
  void clear();
  /// A deep copy in a new module.
  std::unique_ptr<Module> clone() const;
  /// Copies this module into \p M and returns it.
  Module *clone(Module *M) const;

  PseudoRNG &getPRNG() { return prng_; }
  LogContext *getLogContext() { return &logCtx_; }

  /// The scale importers give quantized types whose parameters come later.
  static float getDummyScale();

private:
  void logStorageCreation(const Storage *S);
  void logStorageDeletion(const Storage *S);
  void destroyStorage(Storage *S);

  FunctionList functions_;
  TypesList types_;
  /// Index of types_ by a hash that agrees with type equality.
  std::unordered_multimap<size_t, const Type *> typeIndex_;
  NameTable storageNames_;
  NameTable nodeNames_;
  llvm::StringSet<> originalNames_;
  ConstList constants_;
  PlaceholderList placeholders_;
  PseudoRNG prng_;
  LogContext logCtx_;
};

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Module &M);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Module *M);

/// One named graph of a Module: it owns its nodes and names them uniquely.
class Function final : public IRContainer {
public:
  Function(Module *parent, llvm::StringRef name);
  ~Function() override;

  IRKind getIRKind() const override { return IRKind::GraphFunctionKind; }
  Module *getParent() { return parent_; }
  const Module *getParent() const { return parent_; }

  static bool classof(const IRContainer *C) {
    return C->getIRKind() == IRKind::GraphFunctionKind;
  }

  // Nodes.
  NodesList &getNodes() { return nodes_; }
  const NodesList &getNodes() const { return nodes_; }
  /// Names \p N uniquely, appends it and logs its creation.
  template <class NodeTy> NodeTy *addNode(NodeTy *N) {
    addNodeImpl(N);
    return N;
  }
  void eraseNode(Node *N);
  void eraseNode(NodesList::iterator it);
  /// Unlinks and destroys every node without logging.
  void clear();
  Node *getNodeByName(llvm::StringRef name);
  /// The value named "node" or "node:resNo".
  NodeValue getNodeValueByName(llvm::StringRef name);
  /// Sorts the nodes by name (stable).
  void orderNodes();
  std::vector<Constant *> findConstants();
  std::vector<const Constant *> findConstants() const;
  std::vector<Placeholder *> findPlaceholders();
  std::vector<const Placeholder *> findPlaceholders() const;
  /// The part of the name after its last '/'.
  std::string getFilename() const;
  NameTable &getNodeNameTable() { return nodeNames_; }

  // Text.
  void dump() const;
  void dump(llvm::raw_ostream &os, bool skipUsersForStorage = false,
            bool skipName = false) const;
  std::string toString(bool skipUsersForStorage = false,
                       bool skipName = false) const;
  /// A hash of the function's text without its name.
  llvm::hash_code getHash() const;

  // Drawing.
  std::string dumpDAG();
  void dumpDAG(llvm::StringRef dotFilename);
  void dumpDAG(const char *dotFilename);

  // Cloning.
  using NodeMap = llvm::DenseMap<const Node *, Node *>;
  Function *clone(llvm::StringRef newName, NodeMap *map = nullptr,
                  NodeMap *currToNewMap = nullptr) const;
  Function *clone(Function *newF, NodeMap *map = nullptr,
                  NodeMap *currToNewMap = nullptr) const;

  // Builders: every node of a graph is made by one of these. Each group is
  // defined in the source named beside it.

  // Conventions, broadcasting, shape and data movement, elementwise, logic,
  // comparison, unary math and activations (BuildersBasic.cpp).
  // <builders-basic>
  // </builders-basic>

  // Convolution, padding, pooling, reductions, cumulative sums, top-k,
  // arg-max/min, softmax, losses and normalizations (BuildersNN.cpp).
  // <builders-nn>
  // </builders-nn>

  // Fully-connected, Gemm, matrix multiplication, dot products, gather,
  // scatter, resampling, sparse lengths and embeddings, quantization,
  // conversion and lookup tables (BuildersTensor.cpp).
  // <builders-tensor>
  // </builders-tensor>

  // Recurrent networks: RNN, GRU, LSTM (BuildersRecurrent.cpp).
  // <builders-recurrent>
  // </builders-recurrent>

  /// Which inputs of which node kinds keep their constants' values.
  using ConstantsToKeep = std::map<Kinded::Kind, std::set<unsigned>>;
  /// Fills every constant this function alone reads with pseudo-random
  /// values within the range of its data, except the constants that feed
  /// an input named in \p toKeep.
  void randomizeConstants(const ConstantsToKeep &toKeep = {});

  /// Checks that the graph is well formed; reports each broken rule.
  bool verify(const Backend *backend = nullptr) const;

  std::shared_ptr<LogContext> getLogContext() { return logCtx_; }
  int getState() const { return state_; }
  void setState(int state) { state_ = state; }

private:
  void addNodeImpl(Node *N);

  NodesList nodes_;
  NameTable nodeNames_;
  Module *parent_;
  std::shared_ptr<LogContext> logCtx_;
  int state_{0};
};

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Function &F);
llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Function *F);

/// Copies \p N into \p F with every node it depends on that \p map does not
/// hold yet; storage nodes are shared. Returns the copy of \p N.
Node *recursiveClone(Function *F, Node *N, llvm::DenseMap<Node *, Node *> &map);

/// True when \p PH is read by a node of \p F (a Save counts only when it
/// saves PH itself).
bool isInput(const Placeholder *PH, const Function &F);
/// True when a node of \p F writes \p PH in place.
bool isOutput(const Placeholder *PH, const Function &F);
/// The Save node of \p F that writes \p PH, or null.
SaveNode *getOutputSave(Function *F, Placeholder *PH);

/// True when \p conv computes what a fully-connected layer computes: a 4-D
/// NHWC input, no fused activation, a 1x1 filter, unit strides and
/// dilation, no padding and one group. With \p enforceInput1x1 the input's
/// height and width must be 1 too.
bool isConvolutionSameAsFullyConnected(const ConvolutionNode *conv,
                                       bool enforceInput1x1);
/// True when \p gemm has Alpha and Beta 1 and a one-dimensional addend C;
/// the transpose flags are left to the caller.
bool isGemmSameAsFullyConnected(const GemmNode *gemm);

} // namespace tarq

#endif // TARQ_GRAPH_GRAPH_H
