#ifndef TARQ_GRAPH_GRAPH_H
#define TARQ_GRAPH_GRAPH_H

#include "tarq/Base/QuantizedRounding.h"
#include "tarq/Base/Traits.h"
#include "tarq/Base/Type.h"
#include "tarq/Graph/Log.h"
#include "tarq/Graph/Node.h"
#include "tarq/Graph/Storage.h"
// The builders return node classes that are only declared here; code that
// reads their members includes tarq/Graph/Nodes.h.
#include "tarq/AutoGen/NodeClassesFwd.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/Random.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/ADT/ilist.h"
#include "llvm/Support/raw_ostream.h"

#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarq {

class TensorLayoutCommon;
class Function;
class Module;
class PlaceholderBindings;

namespace quantization {
/// How a value range becomes a scale and an offset (a 32-bit enumeration,
/// defined with the quantization routines).
enum Schema : int32_t;
} // namespace quantization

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
  /// The uniqued type of \p kind and \p dims (a quantized kind with \p scale
  /// and \p offset), or MODEL_LOADER_UNSUPPORTED_SHAPE when no Type can
  /// describe the shape: more than six dimensions, a stride beyond 32 bits or
  /// a byte size beyond 63 bits. The way to make a type from a shape that
  /// input decides; uniqueType treats such shapes as broken invariants.
  Expected<TypeRef> checkedType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                float scale = 1.0f, int32_t offset = 0);
  /// checkedType of \p T's element kind and quantization parameters.
  Expected<TypeRef> checkedTypeWithNewShape(TypeRef T,
                                            llvm::ArrayRef<dim_t> dims);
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
  PlaceholderList &getPlaceholders() { return placeholders_; }
  /// Erases \p PH, when it belongs to this module.
  void erasePlaceholder(Placeholder *PH);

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
  /// As createConstant of \p T, for a constant whose size a model gives: a
  /// payload that cannot be allocated is an error naming the constant, and
  /// no constant is made.
  Expected<Constant *> tryCreateConstant(TypeRef T, llvm::StringRef name,
                                         llvm::StringRef layout = "*");
  /// As createConstant with a copy of \p tensor, with the same error.
  Expected<Constant *> tryCreateConstant(llvm::StringRef name,
                                         const Tensor &tensor,
                                         llvm::StringRef layout = "*");
  /// Takes \p C over, naming it uniquely and uniquing its type.
  Constant *addConstant(Constant *C);
  Constant *getConstantByName(llvm::StringRef name) const;
  void eraseConstant(Constant *C);
  void eraseConstant(ConstList::iterator it);
  const ConstList &getConstants() const { return constants_; }
  ConstList &getConstants() { return constants_; }
  /// Bytes of all constant payloads.
  uint64_t getConstantsSize() const;
  /// Releases the data of every constant, keeping the constants.
  void strip();

  // The whole module.
  /// Verifies every function, then the types of the storage; reports go to
  /// standard error (the current report scope, VerifierHelper.h).
  bool verify() const;
  /// The same with the reports written to \p os; null silences them.
  bool verify(llvm::raw_ostream *os) const;
  /// Success, or an error whose message is "Module verification failed."
  /// followed by a line for each of the first ten failed checks, naming the
  /// node (or function) and the check. Prints nothing.
  Error verifyOrError() const;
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
  /// Guards types_ and typeIndex_: backends compile the functions of one
  /// module on several threads, each uniquing the types of its IR.
  mutable std::mutex typesMutex_;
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
  /// Placeholders the function keeps apart from its nodes (the buffer of
  /// automatic trace instrumentation); IR generation gives them weights
  /// after the placeholders its nodes use.
  std::vector<Placeholder *> &getExtraPlaceholders() {
    return extraPlaceholders_;
  }
  const std::vector<Placeholder *> &getExtraPlaceholders() const {
    return extraPlaceholders_;
  }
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

  /// The format whose rules the quantized nodes round by: the importer sets
  /// it from the model, clones and partitions copy it.
  QuantizedRounding getQuantizedRounding() const { return rounding_; }
  void setQuantizedRounding(QuantizedRounding rounding) {
    rounding_ = rounding;
  }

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
  // comparison (also with the importers' broadcasting), unary math and
  // activations, trace events and external calls (BuildersBasic.cpp).
  // <builders-basic>
  /// Broadcasts \p inputs to one shape: right-aligned to their common shape
  /// for a negative \p axis, else the second input to the first's dims at
  /// \p axis. Returns one value per input (two for a non-negative axis).
  std::vector<NodeValue> broadcastInputs(int axis, NodeValueArrayRef inputs);
  /// Broadcasts \p input to \p newShape, its dimension 0 placed at \p axis.
  BroadcastNode *createBroadcast(llvm::StringRef name, NodeValue input,
                                 llvm::ArrayRef<dim_t> newShape,
                                 unsigned axis);

  /// A tensor of type \p ty (uniqued) whose every element is \p value.
  SplatNode *createSplat(llvm::StringRef name, TypeRef ty, float value);
  /// The elements of \p input from \p start up to \p end (exclusive), or
  /// from \p start with the shape of \p outTy.
  SliceNode *createSlice(llvm::StringRef name, NodeValue input,
                         llvm::ArrayRef<dim_t> start,
                         llvm::ArrayRef<dim_t> end);
  SliceNode *createSlice(llvm::StringRef name, NodeValue input,
                         llvm::ArrayRef<dim_t> start, TypeRef outTy);
  /// \p input viewed with the dims \p shape.
  ReshapeNode *createReshape(llvm::StringRef name, NodeValue input,
                             llvm::ArrayRef<dim_t> shape,
                             llvm::StringRef layout = "*");
  /// \p input as a matrix: the dims before \p axis form the rows, the rest
  /// the columns.
  ReshapeNode *createFlatten(llvm::StringRef name, NodeValue input,
                             unsigned axis);
  /// \p input as a matrix of one column per index along \p axis.
  ReshapeNode *createFlattenV1(llvm::StringRef name, NodeValue input,
                               unsigned axis);
  /// Result dimension i is input dimension \p shuffle[i]; the layout "*" is
  /// replaced by the named layout that the shuffle produces, if any.
  TransposeNode *createTranspose(llvm::StringRef name, NodeValue input,
                                 llvm::ArrayRef<unsigned> shuffle,
                                 llvm::StringRef layout = "*");
  /// \p input reversed along \p axis.
  FlipNode *createFlip(llvm::StringRef name, NodeValue input, unsigned axis);
  /// \p inputs joined along \p dimension; the inferred type is the first
  /// input's with the summed dimension.
  ConcatNode *createConcat(llvm::StringRef name, NodeValueArrayRef inputs,
                           unsigned dimension);
  ConcatNode *createConcat(llvm::StringRef name, NodeValueArrayRef inputs,
                           unsigned dimension, TypeRef outTy);
  /// \p input repeated \p count times along \p axis (\p outTy, if given, is
  /// used as it is); the list form chains one tile per (count, axis) pair
  /// and returns the last, or null for no pairs.
  TileNode *createTile(llvm::StringRef name, NodeValue input, unsigned count,
                       unsigned axis, TypeRef outTy = nullptr);
  TileNode *createTile(llvm::StringRef name, NodeValue input,
                       llvm::ArrayRef<unsigned> counts,
                       llvm::ArrayRef<unsigned> axes);
  /// \p big with \p count copies of \p small written from \p start on,
  /// repeated along \p axis.
  InsertTensorNode *createInsertTensor(llvm::StringRef name, NodeValue big,
                                       NodeValue small,
                                       llvm::ArrayRef<dim_t> start,
                                       unsigned count = 1, unsigned axis = 0);
  /// \p input with the channels of dimension \p kernel shuffled across
  /// \p group groups.
  ChannelShuffleNode *createChannelShuffle(llvm::StringRef name,
                                           NodeValue input, uint64_t group,
                                           uint64_t kernel);
  /// \p input without the dimensions \p axes (a reshape).
  ReshapeNode *createSqueeze(llvm::StringRef name, NodeValue input,
                             llvm::ArrayRef<dim_t> axes);
  /// \p input with dimensions of size 1 inserted at \p axes of the result
  /// (a reshape).
  ReshapeNode *createExpandDims(llvm::StringRef name, NodeValue input,
                                llvm::ArrayRef<dim_t> axes);
  /// Cuts \p input along \p axis into \p outputNum slices, of the sizes
  /// \p split or equal, into \p outputs.
  void createSplit(llvm::StringRef name, NodeValue input, unsigned outputNum,
                   unsigned axis, llvm::ArrayRef<dim_t> split,
                   std::vector<SliceNode *> &outputs);
  /// Stores \p input into a new placeholder, or into \p output; the node is
  /// named \p name + "_save" unless \p skipSuffix.
  SaveNode *createSave(llvm::StringRef name, NodeValue input);
  SaveNode *createSave(llvm::StringRef name, NodeValue input,
                       Placeholder *output, bool skipSuffix = false);

  /// Elementwise binary operations of same-shaped operands; the result type
  /// is LHS's or the given one (uniqued).
  AddNode *createAdd(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  AddNode *createAdd(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  MulNode *createMul(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  MulNode *createMul(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  SubNode *createSub(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  SubNode *createSub(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  DivNode *createDiv(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  DivNode *createDiv(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  MaxNode *createMax(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  MaxNode *createMax(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  MinNode *createMin(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  MinNode *createMin(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  PowNode *createPow(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  PowNode *createPow(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  FmodNode *createFmod(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  FmodNode *createFmod(llvm::StringRef name, TypeRef T, NodeValue LHS,
                       NodeValue RHS);
  AndNode *createAnd(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  AndNode *createAnd(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  OrNode *createOr(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  OrNode *createOr(llvm::StringRef name, TypeRef T, NodeValue LHS,
                   NodeValue RHS);
  XorNode *createXor(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  XorNode *createXor(llvm::StringRef name, TypeRef T, NodeValue LHS,
                     NodeValue RHS);
  BitwiseAndNode *createBitwiseAnd(llvm::StringRef name, NodeValue LHS,
                                   NodeValue RHS);
  BitwiseAndNode *createBitwiseAnd(llvm::StringRef name, TypeRef T,
                                   NodeValue LHS, NodeValue RHS);
  BitwiseOrNode *createBitwiseOr(llvm::StringRef name, NodeValue LHS,
                                 NodeValue RHS);
  BitwiseOrNode *createBitwiseOr(llvm::StringRef name, TypeRef T,
                                 NodeValue LHS, NodeValue RHS);
  BitwiseXorNode *createBitwiseXor(llvm::StringRef name, NodeValue LHS,
                                   NodeValue RHS);
  BitwiseXorNode *createBitwiseXor(llvm::StringRef name, TypeRef T,
                                   NodeValue LHS, NodeValue RHS);
  /// Division rounded toward negative infinity, or toward zero with
  /// \p truncate.
  FloorDivNode *createFloorDiv(llvm::StringRef name, NodeValue LHS,
                               NodeValue RHS, bool truncate);
  FloorDivNode *createFloorDiv(llvm::StringRef name, TypeRef T, NodeValue LHS,
                               NodeValue RHS, bool truncate);
  /// FloorDiv of the operands after broadcastInputs(\p axis, ...).
  FloorDivNode *createFloorDivWithBroadcast(llvm::StringRef name, int axis,
                                            NodeValue LHS, NodeValue RHS,
                                            bool truncate);
  FloorDivNode *createFloorDivWithBroadcast(llvm::StringRef name, int axis,
                                            TypeRef T, NodeValue LHS,
                                            NodeValue RHS, bool truncate);
  /// \p base raised to \p exponent: a Splat of the exponent and a Pow.
  PowNode *createPow(llvm::StringRef name, NodeValue base, float exponent);
  /// \p input times itself.
  MulNode *createSquare(llvm::StringRef name, NodeValue input);
  MulNode *createSquare(llvm::StringRef name, TypeRef T, NodeValue input);
  /// Comparisons with a bool result of LHS's dims; GT and GTE are LT and
  /// LTE of the exchanged operands.
  CmpEQNode *createCmpEQ(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  CmpNEQNode *createCmpNEQ(llvm::StringRef name, NodeValue LHS,
                           NodeValue RHS);
  CmpLTNode *createCmpLT(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  CmpLTENode *createCmpLTE(llvm::StringRef name, NodeValue LHS,
                           NodeValue RHS);
  CmpLTNode *createCmpGT(llvm::StringRef name, NodeValue LHS, NodeValue RHS);
  CmpLTENode *createCmpGTE(llvm::StringRef name, NodeValue LHS,
                           NodeValue RHS);
  /// Logical not, with a bool result of the input's dims.
  NotNode *createNot(llvm::StringRef name, NodeValue input);
  /// Bitwise not, of the input's type.
  BitwiseNotNode *createBitwiseNot(llvm::StringRef name, NodeValue input);
  /// The remainder of every element divided by \p divisor.
  ModuloNode *createModulo(llvm::StringRef name, NodeValue input,
                           int64_t divisor, bool signFollowDivisor);
  /// \p LHS where \p Cond holds, else \p RHS.
  SelectNode *createSelect(llvm::StringRef name, TypeRef outTy, NodeValue Cond,
                           NodeValue LHS, NodeValue RHS);
  SelectNode *createSelect(llvm::StringRef name, NodeValue Cond,
                           NodeValue LHS, NodeValue RHS);

  /// Elementwise unary functions; the result type is the input's or the
  /// given one (uniqued).
  AbsNode *createAbs(llvm::StringRef name, NodeValue input);
  AbsNode *createAbs(llvm::StringRef name, TypeRef T, NodeValue input);
  NegNode *createNeg(llvm::StringRef name, NodeValue input);
  NegNode *createNeg(llvm::StringRef name, TypeRef T, NodeValue input);
  FloorNode *createFloor(llvm::StringRef name, NodeValue input);
  FloorNode *createFloor(llvm::StringRef name, TypeRef T, NodeValue input);
  SignNode *createSign(llvm::StringRef name, NodeValue input);
  SignNode *createSign(llvm::StringRef name, TypeRef T, NodeValue input);
  CeilNode *createCeil(llvm::StringRef name, NodeValue input);
  CeilNode *createCeil(llvm::StringRef name, TypeRef T, NodeValue input);
  RoundNode *createRound(llvm::StringRef name, NodeValue input);
  RoundNode *createRound(llvm::StringRef name, TypeRef T, NodeValue input);
  SqrtNode *createSqrt(llvm::StringRef name, NodeValue input);
  SqrtNode *createSqrt(llvm::StringRef name, TypeRef T, NodeValue input);
  RsqrtNode *createRsqrt(llvm::StringRef name, NodeValue input);
  RsqrtNode *createRsqrt(llvm::StringRef name, TypeRef T, NodeValue input);
  ReciprocalNode *createReciprocal(llvm::StringRef name, NodeValue input);
  ReciprocalNode *createReciprocal(llvm::StringRef name, TypeRef T,
                                   NodeValue input);
  SinNode *createSin(llvm::StringRef name, NodeValue input);
  SinNode *createSin(llvm::StringRef name, TypeRef T, NodeValue input);
  CosNode *createCos(llvm::StringRef name, NodeValue input);
  CosNode *createCos(llvm::StringRef name, TypeRef T, NodeValue input);
  ErfNode *createErf(llvm::StringRef name, NodeValue input);
  ErfNode *createErf(llvm::StringRef name, TypeRef T, NodeValue input);
  TruncateNode *createTruncate(llvm::StringRef name, NodeValue input);
  TruncateNode *createTruncate(llvm::StringRef name, TypeRef T,
                               NodeValue input);
  HardSwishNode *createHardSwish(llvm::StringRef name, NodeValue input);
  HardSwishNode *createHardSwish(llvm::StringRef name, TypeRef T,
                                 NodeValue input);
  AcosNode *createAcos(llvm::StringRef name, NodeValue input);
  AcosNode *createAcos(llvm::StringRef name, TypeRef T, NodeValue input);
  AsinNode *createAsin(llvm::StringRef name, NodeValue input);
  AsinNode *createAsin(llvm::StringRef name, TypeRef T, NodeValue input);
  AtanNode *createAtan(llvm::StringRef name, NodeValue input);
  AtanNode *createAtan(llvm::StringRef name, TypeRef T, NodeValue input);

  /// Activations and unary functions whose given result type is used as it
  /// is (the module must own it); without one the input's type is used.
  ReluNode *createRelu(llvm::StringRef name, TypeRef outTy, NodeValue input);
  ReluNode *createRelu(llvm::StringRef name, NodeValue input);
  ReluNode *createRELU(llvm::StringRef name, NodeValue input, TypeRef outTy);
  ReluNode *createRELU(llvm::StringRef name, NodeValue input);
  GeluNode *createGelu(llvm::StringRef name, NodeValue input);
  GeluNode *createGELU(llvm::StringRef name, NodeValue input);
  PReluNode *createPRELU(llvm::StringRef name, NodeValue input,
                         NodeValue slope, TypeRef outTy);
  PReluNode *createPRELU(llvm::StringRef name, NodeValue input,
                         NodeValue slope);
  SigmoidNode *createSigmoid(llvm::StringRef name, TypeRef outTy,
                             NodeValue input);
  SigmoidNode *createSigmoid(llvm::StringRef name, NodeValue input);
  SwishNode *createSwish(llvm::StringRef name, TypeRef outTy, NodeValue input);
  SwishNode *createSwish(llvm::StringRef name, NodeValue input, TypeRef outTy);
  SwishNode *createSwish(llvm::StringRef name, NodeValue input);
  TanhNode *createTanh(llvm::StringRef name, TypeRef outTy, NodeValue input);
  TanhNode *createTanh(llvm::StringRef name, NodeValue input);
  /// A null \p outTy means the input's type.
  SoftPlusNode *createSoftPlus(llvm::StringRef name, NodeValue input,
                               TypeRef outTy = nullptr);
  LeakyReluNode *createLeakyRELU(llvm::StringRef name, TypeRef outTy,
                                 NodeValue input, float alpha);
  LeakyReluNode *createLeakyRELU(llvm::StringRef name, NodeValue input,
                                 float alpha);
  LogNode *createLog(llvm::StringRef name, TypeRef outTy, NodeValue input);
  LogNode *createLog(llvm::StringRef name, NodeValue input, TypeRef outTy);
  LogNode *createLog(llvm::StringRef name, NodeValue input);
  ExpNode *createExp(llvm::StringRef name, TypeRef outTy, NodeValue input);
  ExpNode *createExp(llvm::StringRef name, NodeValue input);
  /// log(x / (1 - x)) with x clamped to [eps, 1 - eps].
  LogitNode *createLogit(llvm::StringRef name, NodeValue input, float eps);
  /// Which elements are not a number (bool result).
  IsNaNNode *createIsNaN(llvm::StringRef name, NodeValue input);
  /// \p input with every NaN replaced by \p value.
  ReplaceNaNNode *createReplaceNaN(llvm::StringRef name, NodeValue input,
                                   float value);
  /// The indices of the true elements of \p cond, as index32 [d0, 1].
  NonZeroNode *createNonZero(llvm::StringRef name, NodeValue cond);
  /// A value of type \p ty (uniqued) whose contents nothing writes.
  TouchNode *createTouch(llvm::StringRef name, TypeRef ty);
  /// \p input clamped to [min, max].
  ClipNode *createClip(llvm::StringRef name, NodeValue input, TypeRef outTy,
                       float min, float max);
  ClipNode *createClip(llvm::StringRef name, NodeValue input, float min,
                       float max);
  /// Clips to the finite range of float16, or of float (for bfloat16).
  ClipNode *createClipMinMaxFP16(llvm::StringRef name, NodeValue input);
  ClipNode *createClipMinMaxBFloat16(llvm::StringRef name, NodeValue input);
  /// clip(alpha * input + beta, 0, 1) from two Splats, a Mul, an Add and a
  /// Clip of type \p outTy.
  ClipNode *createHardSigmoid(llvm::StringRef name, TypeRef outTy,
                              NodeValue input, float alpha, float beta);
  ClipNode *createHardSigmoid(llvm::StringRef name, NodeValue input,
                              float alpha, float beta);

  /// The elementwise node T of \p a and \p b after broadcastInputs(\p axis);
  /// the result type is the broadcast \p a's (bool for comparisons). T is
  /// Add, Sub, Mul, Div, Pow, Min, Max, And, Or, Xor, CmpLT, CmpEQ or CmpLTE.
  template <class T>
  T *createNodeWithBroadcast(llvm::StringRef name, int axis, NodeValue a,
                             NodeValue b);
  /// A Select (T = SelectNode) of \p cond, \p a and \p b broadcast to one
  /// shape; \p axis must be negative.
  template <class T>
  T *createNodeWithBroadcast(llvm::StringRef name, int axis, NodeValue cond,
                             NodeValue a, NodeValue b);
  /// The elementwise node T (Add, Sub, Mul, Div, Max or Min) of type \p outTy
  /// of \p a and \p b after broadcastInputs(\p axis).
  template <class T>
  T *createNodeWithBroadcastOutTy(llvm::StringRef name, int axis,
                                  TypeRef outTy, NodeValue a, NodeValue b);

  /// A trace point on result 0 of \p data, named
  /// "<function>_<eventName>_instrumentation".
  TraceEventNode *createTraceEvent(llvm::StringRef eventName,
                                   llvm::StringRef eventType, Node *data,
                                   unsigned index);
  /// A call of the external function \p functionName with a result of type
  /// \p outTy.
  ExternalFunctionCallNode *createExternalFunctionCall(
      llvm::StringRef name, TypeRef outTy, NodeValueArrayRef inputs,
      llvm::StringRef functionName, llvm::StringRef functionImpl,
      llvm::StringRef functionKind);
  // </builders-basic>

  // Convolution, padding, pooling, reductions, cumulative sums, top-k,
  // arg-max/min, softmax, losses and normalizations (BuildersNN.cpp).
  // <builders-nn>
  /// Sum, sum of squares or product over every axis of \p axes: one node
  /// per axis, the highest axis first, each typed for its own axis; the
  /// last node (of the given or the inferred type) is returned.
  BatchedReduceAddNode *createBatchedReduceAdd(llvm::StringRef name,
                                               TypeRef outTy, NodeValue batch,
                                               llvm::ArrayRef<unsigned> axes);
  BatchedReduceAddNode *createBatchedReduceAdd(llvm::StringRef name,
                                               NodeValue batch,
                                               llvm::ArrayRef<unsigned> axes);
  BatchedReduceSumSquareNode *
  createBatchedReduceSumSquare(llvm::StringRef name, TypeRef outTy,
                               NodeValue batch, llvm::ArrayRef<unsigned> axes);
  BatchedReduceSumSquareNode *
  createBatchedReduceSumSquare(llvm::StringRef name, NodeValue batch,
                               llvm::ArrayRef<unsigned> axes);
  BatchedReduceProdNode *createBatchedReduceProd(llvm::StringRef name,
                                                 TypeRef outTy,
                                                 NodeValue batch,
                                                 llvm::ArrayRef<unsigned> axes);
  BatchedReduceProdNode *createBatchedReduceProd(llvm::StringRef name,
                                                 NodeValue batch,
                                                 llvm::ArrayRef<unsigned> axes);
  /// Mean, minimum or maximum over all of \p axes in one node; the inferred
  /// type keeps the batch's kind, scale and offset.
  BatchedReduceMeanNode *createBatchedReduceMean(llvm::StringRef name,
                                                 TypeRef outTy,
                                                 NodeValue batch,
                                                 llvm::ArrayRef<unsigned> axes);
  BatchedReduceMeanNode *createBatchedReduceMean(llvm::StringRef name,
                                                 NodeValue batch,
                                                 llvm::ArrayRef<unsigned> axes);
  BatchedReduceMinNode *createBatchedReduceMin(llvm::StringRef name,
                                               TypeRef outTy, NodeValue batch,
                                               llvm::ArrayRef<unsigned> axes);
  BatchedReduceMinNode *createBatchedReduceMin(llvm::StringRef name,
                                               NodeValue batch,
                                               llvm::ArrayRef<unsigned> axes);
  BatchedReduceMaxNode *createBatchedReduceMax(llvm::StringRef name,
                                               TypeRef outTy, NodeValue batch,
                                               llvm::ArrayRef<unsigned> axes);
  BatchedReduceMaxNode *createBatchedReduceMax(llvm::StringRef name,
                                               NodeValue batch,
                                               llvm::ArrayRef<unsigned> axes);
  /// \p slice added to or multiplied with every entry of \p batch.
  BatchedAddNode *createBatchedAdd(llvm::StringRef name, NodeValue batch,
                                   NodeValue slice);
  BatchedAddNode *createBatchedAdd(llvm::StringRef name, TypeRef outTy,
                                   NodeValue batch, NodeValue slice);
  BatchedMulNode *createBatchedMul(llvm::StringRef name, NodeValue batch,
                                   NodeValue slice);
  BatchedMulNode *createBatchedMul(llvm::StringRef name, TypeRef outTy,
                                   NodeValue batch, NodeValue slice);
  /// Running sums of \p input along \p dim.
  CumSumNode *createCumSum(llvm::StringRef name, NodeValue input, int64_t dim,
                           bool exclusive, bool reverse);
  /// The \p k largest values along the last dimension and their indices
  /// (index64 unless \p indicesKind says otherwise).
  TopKNode *createTopK(llvm::StringRef name, NodeValue input, unsigned k,
                       ElemKind indicesKind);
  TopKNode *createTopK(llvm::StringRef name, NodeValue input, unsigned k);
  /// The index of the largest or smallest value along \p axis.
  ArgMaxNode *createArgMax(llvm::StringRef name, NodeValue input,
                           unsigned axis, bool keepDims, ElemKind elemKind);
  ArgMinNode *createArgMin(llvm::StringRef name, NodeValue input,
                           unsigned axis, bool keepDims, ElemKind elemKind);
  /// The \p p-norm of \p input along \p axis.
  VectorNormNode *createVectorNorm(llvm::StringRef name, NodeValue input,
                                   unsigned axis, unsigned p);

  /// Softmax of \p input (scaled by \p beta through a Splat and a Mul when
  /// beta is not 1); a null \p outTy means the input's type.
  SoftMaxNode *createSoftMax(llvm::StringRef name, NodeValue input,
                             NodeValue selected, TypeRef outTy = nullptr,
                             float beta = 1.0f);
  LogSoftMaxNode *createLogSoftMax(llvm::StringRef name, NodeValue input,
                                   NodeValue selected, TypeRef outTy = nullptr,
                                   float beta = 1.0f);
  /// Losses: cross entropy of dims [1], regression of the input's type,
  /// sigmoid cross entropy without the logits' last dimension.
  CrossEntropyLossNode *createCrossEntropyLoss(llvm::StringRef name,
                                               NodeValue P, NodeValue labels);
  RegressionNode *createRegression(llvm::StringRef name, NodeValue input,
                                   NodeValue expected);
  SigmoidCrossEntropyWithLogitsNode *
  createSigmoidCrossEntropyWithLogits(llvm::StringRef name, NodeValue logits,
                                      NodeValue targets);
  /// Normalizations; the two with a channel index take the shift \p beta
  /// before the \p scale.
  BatchNormalizationNode *
  createBatchNormalization(llvm::StringRef name, TypeRef resType,
                           NodeValue input, NodeValue beta, NodeValue scale,
                           NodeValue mean, NodeValue var, unsigned channelIdx,
                           float epsilon, float momentum);
  InstanceNormalizationNode *
  createInstanceNormalization(llvm::StringRef name, NodeValue input,
                              NodeValue beta, NodeValue scale,
                              unsigned channelIdx, float epsilon);
  LayerNormalizationNode *createLayerNormalization(llvm::StringRef name,
                                                   TypeRef outTy,
                                                   NodeValue input,
                                                   NodeValue scale,
                                                   NodeValue bias,
                                                   float epsilon);
  LocalResponseNormalizationNode *
  createLocalResponseNormalization(llvm::StringRef name, NodeValue input,
                                   unsigned halfWindowSize, float alpha,
                                   float beta, float k);
  /// The index32 bucket of every element among \p boundaries.
  BucketizeNode *createBucketizeNode(llvm::StringRef name, NodeValue input,
                                     llvm::ArrayRef<float> boundaries);
  /// X [N, D] divided row by row by its root mean square, times \p gamma
  /// plus \p beta; returns (the result, the reciprocal root mean square).
  std::pair<Node *, Node *> createRMSNorm(llvm::StringRef name, NodeValue X,
                                          NodeValue gamma, NodeValue beta,
                                          float epsilon);

  /// Pads \p input by \p pads in \p mode (0 constant, 1 reflect, 2 edge).
  PadNode *createPad(llvm::StringRef name, NodeValue input, TypeRef outTy,
                     unsigned mode, llvm::ArrayRef<int> pads, float value);
  /// Quantizes \p input to \p outTy.
  QuantizeNode *createQuantize(llvm::StringRef name, NodeValue input,
                               TypeRef outTy);
  /// Convolutions of the given result type; a quantized input turns a float
  /// bias into an i32 "quantized_bias". The scalar forms repeat k, s, p.
  ConvolutionNode *createConv(llvm::StringRef name, NodeValue input,
                              NodeValue filter, NodeValue bias, TypeRef outTy,
                              llvm::ArrayRef<unsigned> kernels,
                              llvm::ArrayRef<unsigned> strides,
                              llvm::ArrayRef<unsigned> pads, unsigned group,
                              llvm::ArrayRef<unsigned> dilation,
                              ConvolutionLayout layout);
  ConvolutionNode *createConv(llvm::StringRef name, NodeValue input,
                              NodeValue filter, NodeValue bias, TypeRef outTy,
                              unsigned kernel, unsigned stride, unsigned pad,
                              unsigned group,
                              llvm::ArrayRef<unsigned> dilation,
                              ConvolutionLayout layout);
  Convolution3DNode *createConv3D(llvm::StringRef name, NodeValue input,
                                  NodeValue filter, NodeValue bias,
                                  TypeRef outTy,
                                  llvm::ArrayRef<unsigned> kernels,
                                  llvm::ArrayRef<unsigned> strides,
                                  llvm::ArrayRef<unsigned> pads,
                                  unsigned group);
  Convolution3DNode *createConv3D(llvm::StringRef name, NodeValue input,
                                  NodeValue filter, NodeValue bias,
                                  TypeRef outTy, unsigned kernel,
                                  unsigned stride, unsigned pad,
                                  unsigned group);
  ConvTransposeNode *createConvTranspose(llvm::StringRef name,
                                         NodeValue input, NodeValue filter,
                                         NodeValue bias, TypeRef outTy,
                                         llvm::ArrayRef<unsigned> kernels,
                                         llvm::ArrayRef<unsigned> strides,
                                         llvm::ArrayRef<unsigned> pads,
                                         unsigned group,
                                         llvm::ArrayRef<unsigned> dilation);
  ConvTransposeNode *createConvTranspose(llvm::StringRef name,
                                         NodeValue input, NodeValue filter,
                                         NodeValue bias, TypeRef outTy,
                                         unsigned kernel, unsigned stride,
                                         unsigned pad, unsigned group,
                                         llvm::ArrayRef<unsigned> dilation);
  /// Convolutions with a channel-last output shape inferred from \p input
  /// and trainable "filter" and "bias" placeholders bound in \p bindings
  /// (Xavier and 0.1). Invalid strides, kernels, dilations, pads or groups
  /// are fatal.
  ConvolutionNode *createConv(PlaceholderBindings &bindings,
                              llvm::StringRef name, NodeValue input,
                              dim_t outChannels,
                              llvm::ArrayRef<unsigned> kernels,
                              llvm::ArrayRef<unsigned> strides,
                              llvm::ArrayRef<unsigned> pads, unsigned group,
                              llvm::ArrayRef<unsigned> dilation,
                              ConvolutionLayout layout);
  ConvolutionNode *createConv(PlaceholderBindings &bindings,
                              llvm::StringRef name, NodeValue input,
                              dim_t outChannels, unsigned kernel,
                              unsigned stride, unsigned pad, unsigned group,
                              llvm::ArrayRef<unsigned> dilation,
                              ConvolutionLayout layout);
  Convolution3DNode *createConv3D(PlaceholderBindings &bindings,
                                  llvm::StringRef name, NodeValue input,
                                  dim_t outChannels,
                                  llvm::ArrayRef<unsigned> kernels,
                                  llvm::ArrayRef<unsigned> strides,
                                  llvm::ArrayRef<unsigned> pads,
                                  unsigned group);
  Convolution3DNode *createConv3D(PlaceholderBindings &bindings,
                                  llvm::StringRef name, NodeValue input,
                                  uint64_t outChannels, unsigned kernel,
                                  unsigned stride, unsigned pad,
                                  unsigned group);
  ConvTransposeNode *createConvTranspose(PlaceholderBindings &bindings,
                                         llvm::StringRef name,
                                         NodeValue input, dim_t outChannels,
                                         llvm::ArrayRef<unsigned> kernels,
                                         llvm::ArrayRef<unsigned> strides,
                                         llvm::ArrayRef<unsigned> pads,
                                         unsigned group,
                                         llvm::ArrayRef<unsigned> dilation);
  ConvTransposeNode *createConvTranspose(PlaceholderBindings &bindings,
                                         llvm::StringRef name,
                                         NodeValue input, dim_t outChannels,
                                         unsigned kernel, unsigned stride,
                                         unsigned pad, unsigned group,
                                         llvm::ArrayRef<unsigned> dilation);
  /// A convolution with per-output-channel filter and bias parameters;
  /// parameters not given (empty values) are computed from float Constant
  /// operands, which are replaced by quantized Constants when asked.
  ChannelwiseQuantizedConvolutionNode *createChannelwiseQuantizedConv(
      llvm::StringRef name, NodeValue input, NodeValue filter, NodeValue bias,
      NodeValue filterScales, NodeValue filterOffsets, NodeValue biasScales,
      NodeValue biasOffsets, TypeRef outTy, llvm::ArrayRef<unsigned> kernels,
      llvm::ArrayRef<unsigned> strides, llvm::ArrayRef<unsigned> pads,
      unsigned group, llvm::ArrayRef<unsigned> dilation, bool quantizeFilter,
      bool quantizeBias, quantization::Schema schema, ElemKind filterElemQTy,
      ElemKind biasElemQTy);

  /// Pools whose output shape is inferred from the input read as NHWC (or
  /// NTHWC for a 3-D average pool); invalid arguments are fatal. The typed
  /// forms use \p outTy as it is. The scalar forms repeat k, s, p.
  MaxPoolNode *createMaxPool(llvm::StringRef name, NodeValue input,
                             llvm::ArrayRef<unsigned> kernels,
                             llvm::ArrayRef<unsigned> strides,
                             llvm::ArrayRef<unsigned> pads,
                             ElemKind argMaxKind, ConvolutionLayout layout);
  MaxPoolNode *createMaxPool(llvm::StringRef name, NodeValue input,
                             unsigned kernel, unsigned stride, unsigned pad,
                             ElemKind argMaxKind, ConvolutionLayout layout);
  AvgPoolNode *createAvgPool(llvm::StringRef name, NodeValue input,
                             llvm::ArrayRef<unsigned> kernels,
                             llvm::ArrayRef<unsigned> strides,
                             llvm::ArrayRef<unsigned> pads,
                             ConvolutionLayout layout, bool countIncludePads);
  AvgPoolNode *createAvgPool(llvm::StringRef name, NodeValue input,
                             TypeRef outTy, llvm::ArrayRef<unsigned> kernels,
                             llvm::ArrayRef<unsigned> strides,
                             llvm::ArrayRef<unsigned> pads,
                             ConvolutionLayout layout, bool countIncludePads);
  AvgPoolNode *createAvgPool(llvm::StringRef name, NodeValue input,
                             unsigned kernel, unsigned stride, unsigned pad,
                             ConvolutionLayout layout, bool countIncludePads);
  AdaptiveAvgPoolNode *createAdaptiveAvgPool(llvm::StringRef name,
                                             NodeValue input, TypeRef outTy);
  // </builders-nn>

  // Fully-connected, Gemm, matrix multiplication, dot products, gather,
  // scatter, resampling, sparse lengths and embeddings, quantization,
  // conversion and lookup tables (BuildersTensor.cpp).
  // <builders-tensor>
  /// Matrix product [LHS.d0, RHS.d1] of LHS's kind, or of type \p outTy
  /// (uniqued).
  MatMulNode *createMatMul(llvm::StringRef name, NodeValue lhs,
                           NodeValue rhs);
  MatMulNode *createMatMul(llvm::StringRef name, TypeRef outTy, NodeValue lhs,
                           NodeValue rhs);
  /// alpha * op(A) * op(B) + beta * C: an absent C becomes a zero Splat, a
  /// 2-D Constant C whose rows are all equal becomes its first row.
  GemmNode *createGemm(llvm::StringRef name, NodeValue A, NodeValue B,
                       NodeValue C, float alpha, float beta, bool transposeA,
                       bool transposeB);
  GemmNode *createGemm(llvm::StringRef name, TypeRef outTy, NodeValue A,
                       NodeValue B, NodeValue C, float alpha, float beta,
                       bool transposeA, bool transposeB);
  /// input x weights + bias, an input of rank other than 2 first flattened
  /// to 2-D at \p axis; the inferred result is [input.d0, bias.d0].
  FullyConnectedNode *createFullyConnected(llvm::StringRef name,
                                           NodeValue input, Storage *W,
                                           Storage *B, unsigned axis = 1);
  FullyConnectedNode *createFullyConnected(llvm::StringRef name,
                                           NodeValue input, NodeValue W,
                                           NodeValue B, unsigned axis = 1);
  FullyConnectedNode *createFullyConnected(llvm::StringRef name,
                                           NodeValue input, NodeValue W,
                                           NodeValue B, TypeRef outTy,
                                           unsigned axis = 1);
  /// A layer of \p outDepth outputs with new trainable "weights" (Xavier)
  /// and "bias" (0.1) placeholders bound in \p bindings.
  FullyConnectedNode *createFullyConnected(PlaceholderBindings &bindings,
                                           llvm::StringRef name,
                                           NodeValue input, dim_t outDepth,
                                           unsigned axis = 1);
  /// Fully-connected layers whose input is quantized at run time.
  DynamicQuantizedFullyConnectedNode *
  createDynamicQuantizedFullyConnected(llvm::StringRef name, NodeValue input,
                                       NodeValue W, NodeValue B,
                                       bool isSymmetric,
                                       bool isPerBatchElement);
  DynamicRowwiseQuantizedFullyConnectedNode *
  createDynamicRowwiseQuantizedFullyConnected(
      llvm::StringRef name, NodeValue input, NodeValue W, NodeValue B,
      NodeValue wScale, NodeValue wOffset, bool isSymmetric,
      bool isPerBatchElement);
  /// Fully-connected with i8 weights of one scale and offset per row: given
  /// as Constants, or quantized here from the float Constant \p W (its
  /// transpose with \p transposeWeight). \p outTy is used as it is. When
  /// the memory of the quantized weights or of the transpose cannot be had,
  /// the quantizing form makes nothing, records the error as the function's
  /// failure and returns null.
  RowwiseQuantizedFullyConnectedNode *
  createRowwiseQuantizedFullyConnected(llvm::StringRef name, NodeValue input,
                                       NodeValue W, Constant *scales,
                                       Constant *offsets, NodeValue B,
                                       TypeRef outTy);
  RowwiseQuantizedFullyConnectedNode *
  createRowwiseQuantizedFullyConnected(llvm::StringRef name, NodeValue input,
                                       NodeValue W, NodeValue B, TypeRef outTy,
                                       quantization::Schema schema,
                                       bool transposeWeight);

  /// Batched matrix product: operands of rank 4 and more are folded to 3-D,
  /// a 2-D RHS is expanded to a batch of one and a batch-1 RHS tiled.
  BatchMatMulNode *createBatchMatMul(llvm::StringRef name, NodeValue lhs,
                                     NodeValue rhs);
  /// Row-wise dot products: the Mul for vectors, else its sum over axis 1.
  Node *createDotProduct(llvm::StringRef name, NodeValue X, NodeValue Y);
  /// The dot products of every pair of \p inputs, per batch row.
  BatchedPairwiseDotProductNode *
  createBatchedPairwiseDotProduct(llvm::StringRef name,
                                  NodeValueArrayRef inputs);
  /// w * X + b with \p w and \p b broadcast along \p axis.
  AddNode *createElementwiseLinear(llvm::StringRef name, NodeValue X,
                                   NodeValue w, NodeValue b, unsigned axis);
  /// Batch normalization with new "beta", "scale", "mean" and "variance"
  /// placeholders bound and initialised in \p bindings.
  BatchNormalizationNode *createBatchNormalization(
      PlaceholderBindings &bindings, llvm::StringRef name, NodeValue input,
      unsigned channelIdx, float epsilon, float momentum);

  /// Slices of \p data picked by \p indices along dimension \p batchDims.
  GatherNode *createGather(llvm::StringRef name, NodeValue data,
                           NodeValue indices, unsigned batchDims);
  /// Slices of \p data picked by index tuples, the last indices dimension.
  GatherNDNode *createGatherND(llvm::StringRef name, NodeValue data,
                               NodeValue indices, unsigned batchDims);
  /// Elements of \p data picked along \p dim; the result has the indices'
  /// dims.
  GatherElementsNode *createGatherElements(llvm::StringRef name,
                                           NodeValue data, NodeValue indices,
                                           unsigned dim);
  /// The ranges of \p data that \p ranges names, into at most
  /// \p maxOutputSize elements, with their lengths.
  GatherRangesNode *createGatherRanges(llvm::StringRef name, NodeValue data,
                                       NodeValue ranges,
                                       unsigned maxOutputSize);
  /// \p data with \p slices written (or added) at \p indices.
  ScatterDataNode *createScatterData(llvm::StringRef name, NodeValue data,
                                     NodeValue indices, NodeValue slices,
                                     bool cumulative);
  /// One-hot encoding [data.d0, values.d0] of \p data.
  BatchOneHotNode *createBatchOneHot(llvm::StringRef name, NodeValue data,
                                     NodeValue lengths, NodeValue values);
  /// NHWC blocks of \p blockSize x \p blockSize moved into the channels.
  SpaceToDepthNode *createSpaceToDepth(llvm::StringRef name, NodeValue input,
                                       unsigned blockSize);
  /// NHWC channels moved into blocks, in CRD or DCR order: two reshapes
  /// around a transpose; returns the last reshape.
  ReshapeNode *createDepthToSpace(llvm::StringRef name, NodeValue input,
                                  unsigned blockSize, bool isCRD);
  /// Resizing by per-dimension scales, or to the type \p outTy (used as it
  /// is).
  ResizeNearestNode *createResizeNearest(llvm::StringRef name,
                                         NodeValue input,
                                         llvm::ArrayRef<float> scale);
  ResizeNearestNode *createResizeNearest(llvm::StringRef name,
                                         NodeValue input, TypeRef outTy);
  ResizeBilinearNode *createResizeBilinear(llvm::StringRef name,
                                           NodeValue input,
                                           llvm::ArrayRef<float> scale);
  ResizeBilinearNode *createResizeBilinear(llvm::StringRef name,
                                           NodeValue input, TypeRef outTy);

  /// Sums of consecutive rows of \p data, \p lengths rows at a time.
  LengthsSumNode *createLengthsSum(llvm::StringRef name, NodeValue data,
                                   NodeValue lengths);
  /// Sums of the rows of \p data that \p indices picks, segmented by
  /// \p lengths; weighted by \p weights in the weighted forms.
  SparseLengthsSumNode *createSparseLengthsSum(llvm::StringRef name,
                                               NodeValue data,
                                               NodeValue indices,
                                               NodeValue lengths,
                                               LengthsMode lengthsMode,
                                               float avgLength);
  SparseLengthsWeightedSumNode *
  createSparseLengthsWeightedSum(llvm::StringRef name, NodeValue data,
                                 NodeValue weights, NodeValue indices,
                                 NodeValue lengths, LengthsMode lengthsMode,
                                 float avgLength);
  SparseLengthsWeightedSumNode *
  createSparseLengthsWeightedSum(llvm::StringRef name, TypeRef outTy,
                                 NodeValue data, NodeValue weights,
                                 NodeValue indices, NodeValue lengths,
                                 LengthsMode lengthsMode, float avgLength);
  /// The rows of \p weights that \p indices picks.
  EmbeddingNode *createEmbedding(llvm::StringRef name, NodeValue weights,
                                 NodeValue indices, int32_t padIdx,
                                 bool scale, bool sparse);
  /// Weighted sums of picked rows of \p data, bags delimited by \p offsets.
  EmbeddingBagNode *createEmbeddingBag(llvm::StringRef name, NodeValue data,
                                       NodeValue weights, NodeValue indices,
                                       NodeValue offsets, bool hasEndOffset,
                                       LengthsMode lengthsMode,
                                       float avgLength);
  /// [offset, length] pairs of the segments of \p lengths.
  LengthsToRangesNode *createLengthsToRanges(llvm::StringRef name,
                                             NodeValue lengths);
  /// The counts 0, 1, ... of every segment, into \p maxOutputSize elements.
  LengthsRangeFillNode *createLengthsRangeFill(llvm::StringRef name,
                                               NodeValue lengths,
                                               unsigned maxOutputSize);
  /// Normal random values (float16) of \p input's shape.
  GaussianFillNode *createGaussianFill(llvm::StringRef name, NodeValue input,
                                       float mean, float scale, float seed);
  /// Dense rows [lengths.d0, denseLastDim] from sparse values.
  BatchSparseToDenseNode *
  createBatchSparseToDense(llvm::StringRef name, NodeValue lengths,
                           NodeValue indices, NodeValue values,
                           float defaultValue, unsigned denseLastDim);
  /// \p data spread to the rows that \p indicator marks.
  FillExamplesWithIndicatorNode *
  createFillExamplesWithIndicator(llvm::StringRef name, NodeValue data,
                                  NodeValue indicator);
  /// Dense values for the ids of \p mask, \p defaultValue elsewhere.
  SparseToDenseMaskNode *
  createSparseToDenseMask(llvm::StringRef name, NodeValue indices,
                          NodeValue values, NodeValue defaultValue,
                          NodeValue lengths, llvm::ArrayRef<dim_t> mask);
  /// Sparse values split by label into [numLabels, n] tables.
  SparseLabelSplitNode *createSparseLabelSplit(llvm::StringRef name,
                                               NodeValue lengths,
                                               NodeValue indices,
                                               NodeValue values,
                                               unsigned numLabels);
  /// Bags of several one-column tables at once.
  BatchedUnaryEmbeddingsBagsNode *
  createBatchedUnaryEmbeddingsBags(llvm::StringRef name, NodeValue weights,
                                   NodeValue tableOffsets, NodeValue indices,
                                   NodeValue offsets);
  /// Bags of n-bit split embedding tables, unweighted and weighted.
  IntNBitSplitEmbeddingBagsNode *createIntNBitSplitEmbeddingBags(
      llvm::StringRef name, NodeValue devWeights, NodeValue uvmWeights,
      NodeValue weightsPlacements, NodeValue weightsOffsets,
      NodeValue weightsTys, NodeValue dimOffsets, int64_t totalDims,
      NodeValue indices, NodeValue offsets,
      SplitEmbeddingPoolingMode poolingMode,
      SplitEmbeddingSparseType outputDType);
  IntNBitSplitEmbeddingWeightedBagsNode *
  createIntNBitSplitEmbeddingWeightedBags(
      llvm::StringRef name, NodeValue devWeights, NodeValue uvmWeights,
      NodeValue weightsPlacements, NodeValue weightsOffsets,
      NodeValue weightsTys, NodeValue dimOffsets, int64_t totalDims,
      NodeValue indices, NodeValue offsets,
      SplitEmbeddingPoolingMode poolingMode,
      SplitEmbeddingSparseType outputDType, NodeValue indiceWeights);

  /// Sparse-lengths sums over a ui8 table with one scale and offset per
  /// row in \p scales and \p offsets (of kind \p precision); the sum uses
  /// a Splat of ones as weights. The Tensor forms quantize a float table
  /// into new Constants first.
  RowwiseQuantizedSparseLengthsWeightedSumNode *
  createRowwiseQuantizedSparseLengthsWeightedSum(
      llvm::StringRef name, Storage *data, NodeValue scales,
      NodeValue offsets, NodeValue weights, NodeValue indices,
      NodeValue lengths, ElemKind precision, bool useFP16Accumulation,
      LengthsMode lengthsMode, float avgLength);
  RowwiseQuantizedSparseLengthsWeightedSumNode *
  createRowwiseQuantizedSparseLengthsSum(
      llvm::StringRef name, Storage *data, NodeValue scales,
      NodeValue offsets, NodeValue indices, NodeValue lengths,
      ElemKind precision, bool useFP16Accumulation, LengthsMode lengthsMode,
      float avgLength);
  RowwiseQuantizedSparseLengthsWeightedSumNode *
  createRowwiseQuantizedSparseLengthsWeightedSum(
      llvm::StringRef name, const Tensor &data, NodeValue weights,
      NodeValue indices, NodeValue lengths, quantization::Schema schema,
      ElemKind precision, bool useFP16Accumulation, LengthsMode lengthsMode,
      float avgLength);
  RowwiseQuantizedSparseLengthsWeightedSumNode *
  createRowwiseQuantizedSparseLengthsSum(
      llvm::StringRef name, const Tensor &data, NodeValue indices,
      NodeValue lengths, quantization::Schema schema, ElemKind precision,
      bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength);
  /// Sparse-lengths sums over a fused table whose rows end in their scale
  /// and offset; the Tensor forms quantize a float table into a new
  /// Constant of \p fusedKind first.
  FusedRowwiseQuantizedSparseLengthsWeightedSumNode *
  createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      llvm::StringRef name, NodeValue data, NodeValue weights,
      NodeValue indices, NodeValue lengths, bool useFP16Accumulation,
      LengthsMode lengthsMode, float avgLength);
  FusedRowwiseQuantizedSparseLengthsSumNode *
  createFusedRowwiseQuantizedSparseLengthsSum(
      llvm::StringRef name, Storage *data, NodeValue indices,
      NodeValue lengths, bool useFP16Accumulation, LengthsMode lengthsMode,
      float avgLength);
  FusedRowwiseQuantizedSparseLengthsWeightedSumNode *
  createFusedRowwiseQuantizedSparseLengthsWeightedSum(
      llvm::StringRef name, const Tensor &data, NodeValue weights,
      NodeValue indices, NodeValue lengths, ElemKind fusedKind,
      bool useFP16Accumulation, LengthsMode lengthsMode, float avgLength);
  FusedRowwiseQuantizedSparseLengthsSumNode *
  createFusedRowwiseQuantizedSparseLengthsSum(
      llvm::StringRef name, const Tensor &data, NodeValue indices,
      NodeValue lengths, ElemKind fusedKind, bool useFP16Accumulation,
      LengthsMode lengthsMode, float avgLength);
  /// Embedding bags over a fused table, bags delimited by \p offsets; the
  /// result is float16 with \p useFP16Result, else as the table's kind.
  EmbeddingBagByteRowwiseOffsetsNode *createEmbeddingBagByteRowwiseOffsets(
      llvm::StringRef name, NodeValue data, NodeValue weights,
      NodeValue indices, NodeValue offsets, bool useFP16Accumulation,
      bool hasEndOffset, LengthsMode lengthsMode, float avgLength,
      bool useFP16Result);
  EmbeddingBagByteRowwiseOffsetsNode *createEmbeddingBagByteRowwiseOffsets(
      llvm::StringRef name, const Tensor &data, NodeValue weights,
      NodeValue indices, NodeValue offsets, ElemKind fusedKind,
      bool useFP16Accumulation, bool hasEndOffset, LengthsMode lengthsMode,
      float avgLength, bool useFP16Result);

  /// Profiles \p input into new "histogram_" and "CI_" placeholders bound
  /// in \p bindings.
  QuantizationProfileNode *
  createQuantizationProfile(PlaceholderBindings &bindings,
                            llvm::StringRef name, NodeValue input,
                            dim_t numHistogramBins);
  /// A table of \p func over every value of the quantized \p input (of at
  /// most 16 bits) into \p outTy.
  IntLookupTableNode *createIntLookupTable(llvm::StringRef name,
                                           NodeValue input,
                                           std::function<float(float)> func,
                                           TypeRef outTy);
  /// A lookup through the table \p initValues (int8_t, int16_t or int32_t
  /// entries), held in a new "mapping" Constant.
  template <class T>
  IntLookupTableNode *createIntLookupTable(llvm::StringRef name,
                                           NodeValue input,
                                           llvm::ArrayRef<T> initValues,
                                           TypeRef outTy);
  /// Integer tables of log, exp, tanh and sigmoid.
  IntLookupTableNode *createIntLog(llvm::StringRef name, NodeValue input,
                                   TypeRef outTy);
  IntLookupTableNode *createIntExp(llvm::StringRef name, NodeValue input,
                                   TypeRef outTy);
  IntLookupTableNode *createIntTanh(llvm::StringRef name, NodeValue input,
                                    TypeRef outTy);
  IntLookupTableNode *createIntSigmoid(llvm::StringRef name, NodeValue input,
                                       TypeRef outTy);
  /// A backend table lookup of type \p outTy (used as it is).
  LookupTableNode *createLookupTable(llvm::StringRef name, NodeValue input,
                                     LUTOperator lutOperator,
                                     llvm::ArrayRef<float> lutOperatorArgs,
                                     NodeValue table, NodeValue tableIdx,
                                     TypeRef outTy);
  /// Quantization to \p q with \p scale and \p offset, the input's dims.
  QuantizeNode *createQuantize(llvm::StringRef name, NodeValue input,
                               ElemKind q, float scale, int32_t offset);
  /// Dequantization to the kind \p k (a fused input loses its scale and
  /// offset columns), or to \p outTy (used as it is).
  DequantizeNode *createDequantize(llvm::StringRef name, NodeValue input,
                                   ElemKind k);
  DequantizeNode *createDequantize(llvm::StringRef name, NodeValue input,
                                   TypeRef outTy);
  /// Requantization to \p outTy (uniqued).
  RescaleQuantizedNode *createRescaleQuantized(llvm::StringRef name,
                                               NodeValue input,
                                               TypeRef outTy);
  /// Conversion to \p outTy (used as it is) or to the kind \p k.
  ConvertToNode *createConvertTo(llvm::StringRef name, NodeValue input,
                                 TypeRef outTy);
  ConvertToNode *createConvertTo(llvm::StringRef name, NodeValue input,
                                 ElemKind k);
  /// The Box-Cox transform of every column of \p data.
  BatchBoxCoxNode *createBatchBoxCox(llvm::StringRef name, NodeValue data,
                                     NodeValue lambda1, NodeValue lambda2,
                                     float epsilon);
  /// The \p rpnPostNmsTopN best regions of several levels.
  CollectRpnProposalsNode *createCollectRpnProposals(
      llvm::StringRef name, NodeValueArrayRef roisIn,
      NodeValueArrayRef roiProbsIn, int64_t rpnMaxLevel, int64_t rpnMinLevel,
      unsigned rpnPostNmsTopN);
  /// The sum of data[i] times the broadcast weights[i]; returns the last Add.
  Node *createWeightedSum(llvm::StringRef name, NodeValueArrayRef data,
                          NodeValueArrayRef weights);
  // </builders-tensor>

  // Recurrent networks: RNN, GRU, LSTM (BuildersRecurrent.cpp).
  // <builders-recurrent>
  /// RNN, GRU, LSTM over [B, I] steps, new weights bound in \p bindings.
  void createSimpleRNN(PlaceholderBindings &bindings,
                       llvm::StringRef namePrefix,
                       llvm::ArrayRef<NodeValue> inputs, unsigned batchSize,
                       unsigned hiddenSize, unsigned outputSize,
                       std::vector<NodeValue> &outputs);
  void createGRU(PlaceholderBindings &bindings, llvm::StringRef namePrefix,
                 llvm::ArrayRef<NodeValue> inputs, unsigned batchSize,
                 unsigned hiddenSize, unsigned outputSize,
                 std::vector<NodeValue> &outputs);
  void createLSTM(PlaceholderBindings &bindings, llvm::StringRef namePrefix,
                  llvm::ArrayRef<NodeValue> inputs, unsigned batchSize,
                  unsigned hiddenSize, unsigned outputSize,
                  std::vector<NodeValue> &outputs);

  /// An LSTMUnit over the gate sums [B, 4H] and the cell state \p C [B, H].
  LSTMUnitNode *createLSTMUnit(llvm::StringRef name, NodeValue input,
                               NodeValue C);
  /// The first \p timeSteps steps of \p input [T, B, I], each as [B, I].
  std::vector<NodeValue> createSlicedInput(NodeValue input,
                                           llvm::StringRef nameBase,
                                           unsigned batchSize,
                                           unsigned inputSize,
                                           int timeSteps);
  /// One LSTM layer over the steps from \p inputItr on; returns [1, B, H]s.
  template <class T>
  std::vector<NodeValue>
  createSingleDirectionLSTM(std::string nameBase, T inputItr, int timeSteps,
                            NodeValue Wx, NodeValue Wh, NodeValue Bx,
                            NodeValue Bh, NodeValue &H, NodeValue &C);
  /// Stacked LSTM layers; \p Ht and \p Ct [L, B, H] become the final states.
  std::vector<NodeValue> createMultipleLayerSingleDirectionLSTM(
      std::string nameBase, NodeValue input, unsigned batchSize,
      unsigned inputSize, int timeSteps, llvm::ArrayRef<NodeValue> Wx,
      llvm::ArrayRef<NodeValue> Wh, llvm::ArrayRef<NodeValue> Bx,
      llvm::ArrayRef<NodeValue> Bh, NodeValue &Ht, NodeValue &Ct);
  /// A PyTorch LSTM: one, several or one bidirectional layer (the R weights).
  void createPyTorchLSTM(llvm::StringRef namePrefix, NodeValue input,
                         llvm::ArrayRef<NodeValue> Wx,
                         llvm::ArrayRef<NodeValue> Wh,
                         llvm::ArrayRef<NodeValue> Bx,
                         llvm::ArrayRef<NodeValue> Bh, NodeValue &Ht,
                         NodeValue &Ct, NodeValue &output,
                         bool isBidirectional = false,
                         NodeValue WxR = NodeValue(),
                         NodeValue WhR = NodeValue(),
                         NodeValue BxR = NodeValue(),
                         NodeValue BhR = NodeValue());

  /// The direction of an ONNX recurrent operator.
  enum class RnnDirection : int32_t {
    Forward = 0,
    Reverse = 1,
    Bidirectional = 2,
  };
  /// An ONNX cell activation: makes one node (name, input) and returns it.
  using RnnActivation = std::function<Node *(llvm::StringRef, Node *)>;
  /// ONNX RNN, GRU and LSTM in the ONNX layout; empty optional inputs.
  /// \p sequenceLens, when given, holds the length of every batch entry's
  /// sequence (at most X's first dimension): past its length an entry's
  /// states are 0 in Y, its recurrence stops (a reverse pass starts at its
  /// last step), and an entry of length 0 has the states 0 in Y_h and Y_c.
  void createOnnxRNN(llvm::StringRef namePrefix, NodeValue X, NodeValue W,
                     NodeValue R, NodeValue B, NodeValue initial_h,
                     NodeValue &Y, NodeValue &Y_h, unsigned hiddenSize,
                     RnnDirection direction,
                     llvm::ArrayRef<RnnActivation> activations,
                     llvm::ArrayRef<dim_t> sequenceLens = {});
  void createOnnxGRU(llvm::StringRef namePrefix, NodeValue X, NodeValue W,
                     NodeValue R, NodeValue B, NodeValue initial_h,
                     NodeValue &Y, NodeValue &Y_h, unsigned hiddenSize,
                     RnnDirection direction,
                     llvm::ArrayRef<RnnActivation> activations,
                     bool linearBeforeReset,
                     llvm::ArrayRef<dim_t> sequenceLens = {});
  void createOnnxLSTM(llvm::StringRef namePrefix, NodeValue X, NodeValue W,
                      NodeValue R, NodeValue B, NodeValue initial_h,
                      NodeValue initial_c, NodeValue P, NodeValue &Y,
                      NodeValue &Y_h, NodeValue &Y_c, unsigned hiddenSize,
                      RnnDirection direction,
                      llvm::ArrayRef<RnnActivation> activations,
                      bool inputForget,
                      llvm::ArrayRef<dim_t> sequenceLens = {});
  // </builders-recurrent>

  // Detection and region, and audio features (BuildersDetectionAudio.cpp).
  // <builders-detection-audio>
  /// Non-maximum suppression, TensorFlow V4 form: both results have
  /// \p maxOutputBoxesPerClass elements (0 means every box of \p scores);
  /// of kind \p elTy (index64 by default) or of the types given, whose forms
  /// keep the maximum as it is.
  NonMaxSuppressionNode *
  createNonMaxSuppressionV4(llvm::StringRef name, NodeValue boxes,
                            NodeValue scores, int64_t centerPointBox,
                            int64_t maxOutputBoxesPerClass, float iouThreshold,
                            float scoreThreshold, ElemKind elTy);
  NonMaxSuppressionNode *
  createNonMaxSuppressionV4(llvm::StringRef name, NodeValue boxes,
                            NodeValue scores, int64_t centerPointBox,
                            int64_t maxOutputBoxesPerClass, float iouThreshold,
                            float scoreThreshold);
  NonMaxSuppressionNode *createNonMaxSuppressionV4(
      llvm::StringRef name, NodeValue boxes, NodeValue scores,
      int64_t centerPointBox, int64_t maxOutputBoxesPerClass,
      float iouThreshold, float scoreThreshold, TypeRef indicesTy,
      TypeRef numberOfSelectedIndicesTy);
  /// Non-maximum suppression, ONNX form (scores [batches, classes, boxes]):
  /// indices [batches * max * classes, 3] and counts [batches * max] of kind
  /// \p elTy (index64 by default); with \p indicesTy, counts are index32
  /// [1, 1, 1, boxes * max] and the maximum is kept as it is.
  NonMaxSuppressionNode *
  createNonMaxSuppressionONNX(llvm::StringRef name, NodeValue boxes,
                              NodeValue scores, int64_t centerPointBox,
                              int64_t maxOutputBoxesPerClass,
                              float iouThreshold, float scoreThreshold,
                              ElemKind elTy);
  NonMaxSuppressionNode *
  createNonMaxSuppressionONNX(llvm::StringRef name, NodeValue boxes,
                              NodeValue scores, int64_t centerPointBox,
                              int64_t maxOutputBoxesPerClass,
                              float iouThreshold, float scoreThreshold);
  NonMaxSuppressionNode *
  createNonMaxSuppressionONNX(llvm::StringRef name, NodeValue boxes,
                              NodeValue scores, int64_t centerPointBox,
                              int64_t maxOutputBoxesPerClass,
                              float iouThreshold, float scoreThreshold,
                              TypeRef indicesTy);
  /// TFLite detection post-processing of \p maxDetections detections (at most
  /// one per anchor without regular NMS); quantized operands are dequantized
  /// to float first.
  TFLiteDetectionPostProcessNode *createTFLiteDetectionPostProcess(
      llvm::StringRef name, NodeValue boxes, NodeValue scores,
      NodeValue anchors, int32_t numClasses, int32_t maxDetections,
      int32_t maxClassesPerDetection, int32_t maxDetectionsPerClass,
      float iouThreshold, float scoreThreshold, float xScale, float yScale,
      float hScale, float wScale, bool regularNMS);
  /// Region-of-interest alignment of the NHWC \p featureMap: one
  /// [outputHeight, outputWidth, channels] output per box.
  ROIAlignNode *createROIAlign(llvm::StringRef name, NodeValue featureMap,
                               NodeValue boxes, NodeValue batchIndices,
                               uint32_t outputHeight, uint32_t outputWidth,
                               uint32_t samplingRatio, float spatialScale,
                               bool aligned, bool rotated, PoolingMode mode);
  /// Boxes decoded from \p rois and \p deltas (of the deltas' shape), with
  /// one batch split per image of \p imInfo.
  BBoxTransformNode *
  createBBoxTransform(llvm::StringRef name, NodeValue rois, NodeValue deltas,
                      NodeValue imInfo, llvm::ArrayRef<float> weights,
                      bool applyScale, bool rotated, bool angleBoundOn,
                      int64_t angleBoundLo, int64_t angleBoundHi,
                      float clipAngleThresh, bool legacyPlusOne);

  /// Constant tables of the spectrogram: a periodic Hann window of \p L
  /// samples, \p L FFT twiddle factors e^(-i 2 pi k / L) as (re, im) pairs,
  /// the \p L bit-reversed indices of log2(L) bits, and \p n complex-to-real
  /// weights of an FFT of \p fftLength as (re, im) pairs.
  Constant *createCosineWindow(llvm::StringRef name, dim_t L);
  Constant *createFFTTwiddleFactors(llvm::StringRef name, dim_t L);
  Constant *createFFTBitReverseIndices(llvm::StringRef name, dim_t L);
  Constant *createFFTComplexToRealWeights(llvm::StringRef name,
                                          dim_t fftLength, dim_t n);
  /// The float spectrogram [windows, fftLength / 2 + 1] of every window of
  /// \p windowSize samples, \p windowStride apart, of the flattened \p input.
  AudioSpectrogramNode *createAudioSpectrogram(llvm::StringRef name,
                                               NodeValue input,
                                               int64_t windowSize,
                                               int64_t windowStride,
                                               bool magnitudeSquared);
  /// The triangular mel filter bank over \p spectrogramLength bins: the
  /// index32 (first, last) bin of every filter into \p melRanges
  /// (prefix.MelRanges) and their weights into \p melWeights
  /// (prefix.MelWeights).
  void createMelWeights(llvm::StringRef prefix, dim_t spectrogramLength,
                        float sampleRate, float lowerFrequency,
                        float upperFrequency, dim_t filterBankCount,
                        Constant *&melWeights, Constant *&melRanges);
  /// The scaled DCT-II matrix [K, N] of \p N inputs and \p K coefficients.
  Constant *createDCTMat(llvm::StringRef name, dim_t N, dim_t K);
  /// The [windows, numCoefficients] mel-frequency cepstral coefficients of
  /// \p spectrogram [windows, bins].
  MFCCNode *createMFCC(llvm::StringRef name, NodeValue spectrogram,
                       float sampleRate, float lowerFrequency,
                       float upperFrequency, int64_t filterBankCount,
                       int64_t numCoefficients);
  // </builders-detection-audio>

  /// Which inputs of which node kinds keep their constants' values.
  using ConstantsToKeep = std::map<Kinded::Kind, std::set<unsigned>>;
  /// Fills every constant this function alone reads with pseudo-random
  /// values within the range of its data, except the constants that feed
  /// an input named in \p toKeep.
  void randomizeConstants(const ConstantsToKeep &toKeep = {});

  /// Checks that the graph is well formed; reports each broken rule on
  /// standard error (the current report scope, VerifierHelper.h). Layouts
  /// are checked against the canonical ones, or against \p layouts (a
  /// backend's requirements, verifyForBackend in tarq/Backend/Backend.h)
  /// when they are enabled.
  bool verify(TensorLayoutCommon *layouts = nullptr) const;
  /// The same with the reports written to \p os; null silences them.
  bool verify(TensorLayoutCommon *layouts, llvm::raw_ostream *os) const;
  /// Success, or an error whose message is "Function verification failed."
  /// followed by a line for each of the first ten failed checks, naming the
  /// node and its kind (or the function) and the check that failed with its
  /// values, and a last line counting any further ones. Prints nothing;
  /// meant for the importers, the compile pipeline and the runtime.
  Error verifyOrError(TensorLayoutCommon *layouts = nullptr) const;

  std::shared_ptr<LogContext> getLogContext() { return logCtx_; }
  int getState() const { return state_; }
  void setState(int state) { state_ = state; }

  /// Grows each time an input or the predicate of one of the function's
  /// nodes is pointed at a value. Only such an edge closes a cycle: a node
  /// being built has no readers yet, so the edges it is built with cannot.
  uint64_t getEdgeChanges() const { return edgeChanges_; }
  void countEdgeChange() { ++edgeChanges_; }

  /// Keeps \p err, the failure of a rewrite that has no error to return (a
  /// pass that cannot have the memory of the constant it would make), when
  /// the function has no failure yet. The rewrite leaves the graph as it
  /// was; the pass managers run no further pass over a function with a
  /// failure, and the compile steps return it.
  void recordFailure(Error err);
  bool hasFailure() const { return bool(failure_); }
  /// Module::tryCreateConstant for a rewrite of this function: null, with
  /// the error recorded as the function's failure, when the payload cannot
  /// be had.
  Constant *createConstantOrFail(TypeRef T, llvm::StringRef name,
                                 llvm::StringRef layout = "*");
  /// The same with a copy of \p tensor.
  Constant *createConstantOrFail(llvm::StringRef name, const Tensor &tensor,
                                 llvm::StringRef layout = "*");
  /// The recorded failure, which the function then no longer has; success
  /// when there is none.
  Error takeFailure() { return std::move(failure_); }

private:
  void addNodeImpl(Node *N);

  NodesList nodes_;
  NameTable nodeNames_;
  std::vector<Placeholder *> extraPlaceholders_;
  Module *parent_;
  std::shared_ptr<LogContext> logCtx_;
  int state_{0};
  uint64_t edgeChanges_{0};
  QuantizedRounding rounding_{QuantizedRounding::Native};
  Error failure_{Error::empty()};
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
/// A node of \p F that reads its own result through the inputs and
/// predicates of nodes of \p F, or null when the graph has no cycle. Linear
/// in the nodes and inputs, without recursion.
const Node *findNodeOnCycle(const Function &F);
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
