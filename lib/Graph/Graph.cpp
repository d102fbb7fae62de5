/*
 * Builds, copies, prints and queries graphs: a module owns functions, uniqued types, placeholders
 * and constants, while a function owns its nodes and refers to the module's storage. New storage
 * gets a type uniqued in the module and a unique name, enters its list and is then logged in the
 * functions' contexts. Node names and storage names live in separate tables, each consulted when
 * the other grows, so that nodes and storage do not share names. Copying a function takes two
 * passes, first nodes and then edges, guided by a map from old to new nodes.
 */
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/Casting.h"

#include "glog/logging.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarq {

namespace {

/// Orders by name, bytewise, a proper prefix first.
bool nameLess(const Named *a, const Named *b) {
  return a->getName() < b->getName();
}

/// \p items sorted by name; of several with one name only the first stays.
template <typename T> std::vector<T *> sortedByName(std::vector<T *> items) {
  // Stability makes the survivor the one that came first in the list. unique drops only
  // neighbours, so the sort has to come before it.
  std::stable_sort(items.begin(), items.end(), nameLess);
  items.erase(std::unique(items.begin(), items.end(),
                          [](const T *a, const T *b) {
                            return a->getName() == b->getName();
                          }),
              items.end());
  return items;
}

// A linear search: with equal names the first in list order wins, and an absent name gives null.
template <typename ListTy>
auto findByName(const ListTy &list, llvm::StringRef name) ->
    typename ListTy::value_type {
  for (auto *item : list) {
    if (item->getName() == name) {
      return item;
    }
  }
  return nullptr;
}

} // namespace

//===----------------------------------------------------------------------===//
// Module
//===----------------------------------------------------------------------===//

Module::Module() : logCtx_(nullptr) {}

Module::~Module() {
  clear();
}

// Built from its bits, with no decimal rounding, so that verifyDummyQParams can compare scales for
// equality. memcpy is the well-defined way to read the bits as a float.
float Module::getDummyScale() {
  const uint32_t bits = 0x3DFCD6ED;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// The module owns the function until it erases it. Duplicate names are accepted here, and
// getFunction then finds the one created first.
Function *Module::createFunction(llvm::StringRef name) {
  auto *F = new Function(this, name);
  functions_.push_back(F);
  return F;
}

bool Module::hasFunction(llvm::StringRef name) const {
  return getFunction(name) != nullptr;
}

Function *Module::getFunction(llvm::StringRef name) const {
  return findByName(functions_, name);
}

// Aborts for a function that this module does not hold. The entry leaves the list before the
// deletion, so the list has no dangling pointer while the destructor runs.
void Module::eraseFunction(Function *F) {
  auto it = std::find(functions_.begin(), functions_.end(), F);
  CHECK(it != functions_.end()) << "Function is not in this module";
  functions_.erase(it);
  delete F;
}

void Module::eraseFunctions() {
  while (!functions_.empty()) {
    Function *F = functions_.front();
    functions_.pop_front();
    delete F;
  }
}

// The functions stay in the module, so pointers to them remain valid; only their nodes go.
void Module::clearFunctions() {
  for (Function *F : functions_) {
    F->clear();
  }
}

// Types.

bool Module::hasType(const Type &T) const {
  // Compares by value, so a type built elsewhere counts if an equal one is stored. Unequal types
  // can share a hash, hence the range.
  std::lock_guard<std::mutex> lock(typesMutex_);
  auto range = typeIndex_.equal_range(T.equals_hash());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->isEqual(T)) {
      return true;
    }
  }
  return false;
}

// Gives equal types of one module one address, which callers may keep as long as the module lives.
// This holds only while types_ never moves or drops an element, since typeIndex_ and the callers
// point into it.
TypeRef Module::uniqueType(const Type &T) {
  // Equal types hash alike, so the index finds the first stored equal type.
  const size_t hash = T.equals_hash();
  // The lock spans the search and the insertion; otherwise two threads could both miss and store
  // the same type twice.
  std::lock_guard<std::mutex> lock(typesMutex_);
  auto range = typeIndex_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->isEqual(T)) {
      return it->second;
    }
  }
  types_.push_back(T);
  const Type *stored = &types_.back();
  typeIndex_.emplace(hash, stored);
  return stored;
}

TypeRef Module::uniqueType(ElemKind kind, llvm::ArrayRef<dim_t> dims) {
  return uniqueType(Type(kind, dims));
}

TypeRef Module::uniqueType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                           float scale, int32_t offset) {
  return uniqueType(Type(kind, dims, scale, offset));
}

// The shape is checked before anything is stored, so a refused type leaves no trace in the module.
// Scale and offset are ignored for kinds that are not quantized.
Expected<TypeRef> Module::checkedType(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                      float scale, int32_t offset) {
  RETURN_IF_ERR(checkTypeShape(kind, dims));
  if (isQuantizedElemKind(kind)) {
    return uniqueType(kind, dims, scale, offset);
  }
  return uniqueType(kind, dims);
}

Expected<TypeRef> Module::checkedTypeWithNewShape(TypeRef T,
                                                  llvm::ArrayRef<dim_t> dims) {
  RETURN_IF_ERR(checkTypeShape(T->getElementType(), dims));
  return uniqueTypeWithNewShape(T, dims);
}

TypeRef Module::uniqueTypeWithNewShape(TypeRef T, llvm::ArrayRef<dim_t> dims) {
  return uniqueType(Type::newShape(*T, dims));
}

TypeRef Module::uniqueTypeWithNewShape(TypeRef T, llvm::ArrayRef<dim_t> dims,
                                       llvm::ArrayRef<dim_t> alignments) {
  return uniqueType(Type::newShape(*T, dims, alignments));
}

// Joins the shape of one type with the element kind of the other. Scale and offset have to be set
// as well, because the copy would otherwise keep those of shapeType.
TypeRef Module::uniqueTypeWithNewShape(TypeRef T, TypeRef shapeType) {
  Type ty = *shapeType;
  ty.elementType_ = T->getElementType();
  ty.scale_ = T->isQuantizedType() ? T->getScale() : 0;
  ty.offset_ = T->isQuantizedType() ? T->getOffset() : 0;
  return uniqueType(ty);
}

TypeRef Module::uniqueTypeWithNewStrides(TypeRef T, llvm::ArrayRef<dim_t>,
                                         llvm::ArrayRef<dim_t> strides) {
  Type ty = *T;
  CHECK_GE(strides.size(), ty.getNumDims()) << "one stride per dimension";
  for (unsigned i = 0; i < ty.getNumDims(); ++i) {
    ty.strides_[i] = strides[i];
  }
  return uniqueType(ty);
}

// Only scale and offset are taken from quantParamsType; its kind and shape play no part.
TypeRef Module::uniqueTypeWithNewQuantParams(TypeRef T,
                                             TypeRef quantParamsType) {
  return uniqueType(Type(T->getElementType(), T->dims(),
                         quantParamsType->getScale(),
                         quantParamsType->getOffset()));
}

TypeRef Module::getVoidTy() { return uniqueType(Type()); }

// Names.

llvm::StringRef Module::getPrefix(llvm::StringRef name) {
  size_t pos = name.rfind("__");
  if (pos == llvm::StringRef::npos) {
    return name;
  }
  llvm::StringRef rest = name.drop_front(pos + 2);
  if (!llvm::all_of(rest, llvm::isDigit)) {
    return name;
  }
  return name.take_front(pos);
}

// Registers a free form of the name in updateTable; stringTable is only consulted. If conv is
// taken, the candidates are conv__1, conv__2 and so on. If conv__1 is taken, its prefix conv is
// used for the search, unless conv__1 is an original name, which is kept whole and leads to
// conv__1__1. The returned reference points at the key in updateTable, not at a local string.
llvm::StringRef Module::uniqueName(llvm::StringRef name,
                                   const NameTable &stringTable,
                                   NameTable &updateTable,
                                   const llvm::StringSet<> &originalNames) {
  std::string legal = legalizeName(name);
  if (!stringTable.contains(legal)) {
    // insert reports whether the name was new, so the test and the claim are one step.
    auto res = updateTable.names.insert(legal);
    if (res.second) {
      return res.first->getKey();
    }
  }
  llvm::StringRef prefix =
      originalNames.count(legal) ? llvm::StringRef(legal) : getPrefix(legal);
  // All of prefix__1 .. prefix__taken are known to be in use: names are
  // never released, so the search can start after them.
  unsigned &taken = updateTable.takenSuffixes[prefix];
  std::string candidate;
  for (unsigned i = taken + 1;; ++i) {
    // The counter can be 0 only after it has wrapped around, when no higher suffix is left to try.
    CHECK_NE(i, 0u) << "No unique name left for " << name.str();
    candidate = prefix.str() + "__" + std::to_string(i);
    bool free = !stringTable.contains(candidate);
    if (free) {
      auto res = updateTable.names.insert(candidate);
      if (res.second) {
        if (i == taken + 1) {
          taken = i;
        }
        return res.first->getKey();
      }
    }
    // A candidate found in use moves the mark on, so later calls with this prefix do not test it
    // again.
    if (i == taken + 1) {
      taken = i;
    }
  }
}

// Storage logging.

void Module::logStorageCreation(const Storage *S) {
  // Storage can be used by several functions, so each function's context gets the event, and the
  // first one gets it again with the flag set. A module without functions logs nothing.
  FunctionList functions = functions_;
  for (Function *F : functions) {
    F->getLogContext()->logNodeCreation(*S, false);
  }
  if (!functions.empty()) {
    functions.front()->getLogContext()->logNodeCreation(*S, true);
  }
}

void Module::logStorageDeletion(const Storage *S) {
  FunctionList functions = functions_;
  for (Function *F : functions) {
    F->getLogContext()->logNodeDeletion(*S, false);
  }
  if (!functions.empty()) {
    functions.front()->getLogContext()->logNodeDeletion(*S, true);
  }
}

void Module::destroyStorage(Storage *S) { Node::destroyNode(S); }

// Placeholders.

Placeholder *Module::createPlaceholder(TypeRef T, llvm::StringRef name,
                                       bool isTrainable,
                                       llvm::StringRef layout) {
  // T may come from another module, as it does when clone passes its own types, so the equal type
  // of this module is used instead.
  TypeRef ty = uniqueType(*T);
  auto *PH = new Placeholder(name, ty, isTrainable, layout);
  // The name is tested against node and storage names and recorded among the latter, so the
  // placeholder can end up with a numbered name instead of the one asked for.
  PH->setName(uniqueName(name, nodeNames_, storageNames_, originalNames_));
  placeholders_.push_back(PH);
  logStorageCreation(PH);
  return PH;
}

Placeholder *Module::createPlaceholder(ElemKind kind,
                                       llvm::ArrayRef<dim_t> dims,
                                       llvm::StringRef name, bool isTrainable,
                                       llvm::StringRef layout) {
  return createPlaceholder(uniqueType(kind, dims), name, isTrainable, layout);
}

Placeholder *Module::createPlaceholder(ElemKind kind,
                                       llvm::ArrayRef<dim_t> dims, float scale,
                                       int32_t offset, llvm::StringRef name,
                                       bool isTrainable,
                                       llvm::StringRef layout) {
  return createPlaceholder(uniqueType(kind, dims, scale, offset), name,
                           isTrainable, layout);
}

Placeholder *Module::getPlaceholderByNameSlow(llvm::StringRef name) const {
  return findByName(placeholders_, name);
}

// An end iterator is ignored, so erasing a pointer that this module does not hold does nothing,
// whereas eraseFunction aborts. Logging comes first because it needs the placeholder that
// destroyStorage ends.
void Module::erasePlaceholder(PlaceholderList::iterator it) {
  if (it == placeholders_.end()) {
    return;
  }
  logStorageDeletion(*it);
  destroyStorage(*it);
  placeholders_.erase(it);
}

void Module::erasePlaceholder(Placeholder *PH) {
  erasePlaceholder(std::find(placeholders_.begin(), placeholders_.end(), PH));
}

// Constants.

Constant *Module::createConstant(TypeRef T, llvm::StringRef name,
                                 llvm::StringRef layout) {
  return addConstant(new Constant(name, uniqueType(*T), layout));
}

Constant *Module::createConstant(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                 llvm::StringRef name, llvm::StringRef layout) {
  return createConstant(uniqueType(kind, dims), name, layout);
}

Constant *Module::createConstant(ElemKind kind, llvm::ArrayRef<dim_t> dims,
                                 float scale, int32_t offset,
                                 llvm::StringRef name, llvm::StringRef layout) {
  return createConstant(uniqueType(kind, dims, scale, offset), name, layout);
}

Constant *Module::createConstant(llvm::StringRef name, const Tensor &tensor,
                                 llvm::StringRef layout) {
  Constant *C = createConstant(uniqueType(tensor.getType()), name, layout);
  Tensor &payload = C->getPayloadMutable();
  // Sized by the unpadded bytes, so a tensor that holds less data than its type describes is
  // copied with just what it has.
  payload.reset(tensor.getType(), int64_t(tensor.getUnpaddedSizeInBytes()));
  // An empty tensor may have no buffer, and memcpy must not be given null pointers even for zero
  // bytes.
  if (tensor.getUnpaddedSizeInBytes()) {
    std::memcpy(payload.getUnsafePtr(), tensor.getUnsafePtr(),
                tensor.getUnpaddedSizeInBytes());
  }
  return C;
}

Expected<Constant *> Module::tryCreateConstant(TypeRef T, llvm::StringRef name,
                                               llvm::StringRef layout) {
  // The allocation comes before anything reaches the module: if it fails, the error is returned
  // with no constant listed and no name taken. On success the payload is moved into the constant,
  // not copied.
  Tensor payload;
  RETURN_IF_ERR(payload.tryReset(*T, "constant " + name.str()));
  return createConstant(name, std::move(payload), layout);
}

Expected<Constant *> Module::tryCreateConstant(llvm::StringRef name,
                                               const Tensor &tensor,
                                               llvm::StringRef layout) {
  // Copying into a local tensor first keeps the module unchanged if the allocation fails.
  Tensor payload;
  RETURN_IF_ERR(payload.tryReset(tensor.getType(),
                                 int64_t(tensor.getUnpaddedSizeInBytes()),
                                 "constant " + name.str()));
  if (tensor.getUnpaddedSizeInBytes()) {
    std::memcpy(payload.getUnsafePtr(), tensor.getUnsafePtr(),
                tensor.getUnpaddedSizeInBytes());
  }
  return createConstant(name, std::move(payload), layout);
}

Constant *Module::createConstant(llvm::StringRef name, Tensor &&tensor,
                                 llvm::StringRef layout) {
  return addConstant(new Constant(name, std::move(tensor), layout));
}

// The common end of constant creation; the module takes ownership of C. The type is replaced by
// the module's own instance, since a constant made from a tensor need not bring one along.
Constant *Module::addConstant(Constant *C) {
  C->setName(uniqueName(C->getName(), nodeNames_, storageNames_,
                        originalNames_));
  C->setType(0, uniqueType(*C->getType(0)));
  constants_.push_back(C);
  logStorageCreation(C);
  return C;
}

Constant *Module::getConstantByName(llvm::StringRef name) const {
  return findByName(constants_, name);
}

void Module::eraseConstant(Constant *C) {
  eraseConstant(std::find(constants_.begin(), constants_.end(), C));
}

// As with placeholders, an end iterator stands for an unknown constant and is ignored, and logging
// precedes destruction.
void Module::eraseConstant(ConstList::iterator it) {
  if (it == constants_.end()) {
    return;
  }
  logStorageDeletion(*it);
  destroyStorage(*it);
  constants_.erase(it);
}

// Adds up the sizes that the payload types describe, which can exceed the unpadded bytes that a
// payload was given.
uint64_t Module::getConstantsSize() const {
  uint64_t size = 0;
  for (const Constant *C : constants_) {
    size += C->getPayload().getType().getSizeInBytes();
  }
  return size;
}

// Gives up the payloads while the constants stay listed with their names and users, so whatever
// reads their data has to run before this.
void Module::strip() {
  for (Constant *C : constants_) {
    C->getPayloadMutable().release();
  }
}

// The whole module.

bool Module::verify() const {
  // The results are joined with &=, which does not stop at a failure, so one call goes through the
  // functions and all storage. The hasType tests catch storage whose type was not uniqued in this
  // module.
  bool valid = true;
  for (const Function *F : functions_) {
    valid &= F->verify();
  }
  for (const Placeholder *PH : placeholders_) {
    valid &= expectCompareTrue(
        "Every type used by placeholders should be part of the graph",
        hasType(*PH->getType(0)), true, PH);
  }
  for (const Constant *C : constants_) {
    valid &= expectCompareTrue(
        "Every type used by constants should be part of the graph",
        hasType(*C->getType(0)), true, C);
  }
  return valid;
}

// Expects the quantized results to use the dummy scale either throughout or not at all, and
// returns an error for the first that disagrees. Only the kinds listed in the check count; fused
// kinds are passed over.
Error Module::verifyDummyQParams(bool expectDummies) const {
  const float dummy = getDummyScale();
  auto check = [&](const Node &N, llvm::StringRef fnName) -> Error {
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      TypeRef T = N.getType(i);
      ElemKind k = T->getElementType();
      if (k != ElemKind::Int8QTy && k != ElemKind::UInt8QTy &&
          k != ElemKind::Int16QTy && k != ElemKind::Int32QTy &&
          k != ElemKind::Int64QTy) {
        continue;
      }
      bool isDummy = T->getScale() == dummy;
      if (expectDummies && !isDummy) {
        return MAKE_ERR(strFormat(
            "Expected all dummy scales, but found non-dummy inside Function "
            "%s: %s",
            fnName.str().c_str(), N.getDebugDesc().c_str()));
      }
      if (!expectDummies && isDummy) {
        return MAKE_ERR(strFormat(
            "Expected no dummy scales, but found one inside Function %s: %s",
            fnName.str().c_str(), N.getDebugDesc().c_str()));
      }
    }
    return Error::success();
  };
  for (const Function *F : functions_) {
    for (const Node &N : F->getNodes()) {
      RETURN_IF_ERR(check(N, F->getName()));
    }
  }
  // Storage belongs to no function; the module stands in for it.
  for (const Placeholder *PH : placeholders_) {
    RETURN_IF_ERR(check(*PH, "<module>"));
  }
  for (const Constant *C : constants_) {
    RETURN_IF_ERR(check(*C, "<module>"));
  }
  return Error::success();
}

// Each group is sorted by name, so the text does not depend on creation order; entries of one
// group that share a name appear once. toString and the stream operators use this form, while the
// overload without a stream prints in list order.
void Module::dump(llvm::raw_ostream &os) const {
  os << "Module structure:\n";
  for (const Constant *C : sortedByName(std::vector<const Constant *>(
           constants_.begin(), constants_.end()))) {
    os << C->getDebugDesc(false) << "\n";
  }
  for (const Placeholder *PH : sortedByName(std::vector<const Placeholder *>(
           placeholders_.begin(), placeholders_.end()))) {
    os << PH->getDebugDesc(false) << "\n";
  }
  for (const Function *F : sortedByName(std::vector<const Function *>(
           functions_.begin(), functions_.end()))) {
    os << "Function : " << F->getName() << "\n";
  }
}

void Module::dump() const {
  llvm::raw_ostream &os = llvm::outs();
  os << "Module structure:\n";
  for (const Constant *C : constants_) {
    os << C->getDebugDesc(false) << "\n";
  }
  for (const Placeholder *PH : placeholders_) {
    os << PH->getDebugDesc(false) << "\n";
  }
  for (const Function *F : functions_) {
    os << "Function:" << F->getName() << "\n";
  }
}

std::string Module::toString() const {
  std::string s;
  llvm::raw_string_ostream os(s);
  dump(os);
  return os.str();
}

// Storage is destroyed before the functions, because logStorageDeletion writes to the functions'
// log contexts and would find none afterwards. Types and names are not reset, so the old names
// stay taken.
void Module::clear() {
  for (Constant *C : constants_) {
    logStorageDeletion(C);
    destroyStorage(C);
  }
  constants_.clear();
  for (Placeholder *PH : placeholders_) {
    logStorageDeletion(PH);
    destroyStorage(PH);
  }
  eraseFunctions();
  placeholders_.clear();
}

std::unique_ptr<Module> Module::clone() const {
  auto M = std::make_unique<Module>();
  clone(M.get());
  return M;
}

// Storage is copied first so that the map can lead Function::clone from old to new storage;
// without it the new nodes would keep pointing into this module. If M already uses a name, the
// copy gets a numbered one.
Module *Module::clone(Module *M) const {
  Function::NodeMap map;
  for (const Placeholder *PH : placeholders_) {
    Placeholder *copy = M->createPlaceholder(PH->getType(0), PH->getName(),
                                             PH->isTrainable(), PH->getLayout());
    copy->setStatic(PH->isStatic());
    copy->setAllocZero(PH->isZeroFilledOnAllocation());
    map[PH] = copy;
  }
  for (const Constant *C : constants_) {
    Constant *copy = M->addConstant(
        new Constant(C->getName(), M->uniqueType(*C->getType(0)),
                     C->getLayout()));
    const Tensor &src = C->getPayload();
    Tensor &dst = copy->getPayloadMutable();
    // Takes over the source's unpadded size, so a partly filled payload stays partly filled.
    dst.reset(src.getType(), int64_t(src.getUnpaddedSizeInBytes()));
    if (src.getUnpaddedSizeInBytes()) {
      std::memcpy(dst.getUnsafePtr(), src.getUnsafePtr(),
                  src.getUnpaddedSizeInBytes());
    }
    map[C] = copy;
  }
  for (const Function *F : functions_) {
    Function *newF = M->createFunction(F->getName());
    F->clone(newF, nullptr, &map);
    for (Node &N : newF->getNodes()) {
      for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
        // The copied nodes still carry type pointers owned by this module, which would dangle if M
        // outlived it.
        N.setType(i, M->uniqueType(*N.getType(i)));
      }
    }
  }
  return M;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Module &M) {
  M.dump(os);
  return os;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Module *M) {
  CHECK(M) << "printing a null module";
  M->dump(os);
  return os;
}

//===----------------------------------------------------------------------===//
// Function
//===----------------------------------------------------------------------===//

Function::Function(Module *parent, llvm::StringRef name)
    : IRContainer(name), nodes_(this), parent_(parent),
      logCtx_(std::make_shared<LogContext>(parent)) {
  logCtx_->pushEvent(parent->getLogContext()->getClonedScope());
}

// Goes through eraseNode so that each deletion is logged, which clear does not do.
Function::~Function() {
  while (!nodes_.empty()) {
    eraseNode(nodes_.begin());
  }
}

// A node name is unique within its function and against the module's storage, but two functions
// may use the same one, which lets a clone keep its names. The name also enters the module-wide
// table so that storage created later avoids it.
void Function::addNodeImpl(Node *N) {
  N->setName(Module::uniqueName(N->getName(), parent_->getStorageNames(),
                                nodeNames_, parent_->getOriginalNames()));
  parent_->getNodeNames().names.insert(N->getName());
  nodes_.push_back(N);
  logCtx_->logNodeCreation(*N);
}

// A constant belongs to the module, so it is erased there, for all functions at once. Any other
// node must be in this function, because the iterator is made from the node itself and would
// otherwise lead into a different list.
void Function::eraseNode(Node *N) {
  if (auto *C = llvm::dyn_cast<Constant>(N)) {
    parent_->eraseConstant(C);
    return;
  }
  CHECK_EQ(N->getParent(), this) << "Node '" << N->getName().str()
                                 << "' is not in function '"
                                 << getName().str() << "'";
  eraseNode(NodesList::iterator(N));
}

// Logged first, while the node still exists.
void Function::eraseNode(NodesList::iterator it) {
  logCtx_->logNodeDeletion(*it);
  nodes_.erase(it);
}

// Logs no deletions, unlike the destructor. Emptying nodeNames_ lets new nodes of this function
// reuse the old names, while the module's own table still keeps storage from taking them.
void Function::clear() {
  while (!nodes_.empty()) {
    Node *N = nodes_.remove(nodes_.begin());
    Node::destroyNode(N);
  }
  nodeNames_.clear();
}

Node *Function::getNodeByName(llvm::StringRef name) {
  for (Node &N : nodes_) {
    if (N.getName() == name) {
      return &N;
    }
  }
  return nullptr;
}

// Accepts a name or name:number and searches nodes, then constants, then placeholders. pool:1 is
// the second result of pool; for a node with a single result the number is not read. A node with
// several results needs it: plain pool leaves an empty text, which cannot be parsed, and the CHECK
// aborts. An unknown name gives an empty NodeValue.
NodeValue Function::getNodeValueByName(llvm::StringRef name) {
  auto strPair = name.split(':');
  Node *N = getNodeByName(strPair.first);
  if (!N) {
    N = parent_->getConstantByName(strPair.first);
  }
  if (!N) {
    N = parent_->getPlaceholderByNameSlow(strPair.first);
  }
  if (!N || N->getNumResults() == 0) {
    return NodeValue();
  }
  if (N->getNumResults() == 1) {
    return N->getNthResult(0);
  }
  unsigned resNo = 0;
  // getAsInteger returns true on failure, hence the negation. Radix 0 lets a prefix such as 0x
  // choose the base.
  CHECK(!strPair.second.getAsInteger(0, resNo)) << "Invalid node value name!";
  CHECK_LT(resNo, N->getNumResults()) << "Invalid node value name!";
  return NodeValue(N, resNo);
}

// Changes only the list order, not the edges, so a node may afterwards stand before the producers
// of its inputs.
void Function::orderNodes() {
  nodes_.sort([](const Node &a, const Node &b) {
    return a.getName() < b.getName();
  });
}

namespace {
/// The storage nodes of \p list with a user in \p F, in list order.
template <typename StorageTy, typename ListTy>
std::vector<StorageTy *> storageUsedBy(const ListTy &list, const Function *F) {
  std::vector<StorageTy *> used;
  for (auto *S : list) {
    for (const NodeUse &use : S->getUsers()) {
      if (use.getUser()->getParent() == F) {
        used.push_back(S);
        // One use is enough; going on would list the same storage once per use.
        break;
      }
    }
  }
  return used;
}
} // namespace

std::vector<Constant *> Function::findConstants() {
  return storageUsedBy<Constant>(parent_->getConstants(), this);
}
std::vector<const Constant *> Function::findConstants() const {
  return storageUsedBy<const Constant>(parent_->getConstants(), this);
}
std::vector<Placeholder *> Function::findPlaceholders() {
  return storageUsedBy<Placeholder>(parent_->getPlaceholders(), this);
}
std::vector<const Placeholder *> Function::findPlaceholders() const {
  return storageUsedBy<const Placeholder>(parent_->getPlaceholders(), this);
}

// Only the first error is kept, so a later failure that follows from it cannot hide the cause.
void Function::recordFailure(Error err) {
  if (!failure_) {
    failure_ = std::move(err);
  }
}

// Turns a failed allocation into a null result plus a recorded failure, so the caller has to test
// the pointer before using it.
Constant *Function::createConstantOrFail(TypeRef T, llvm::StringRef name,
                                         llvm::StringRef layout) {
  Expected<Constant *> C = parent_->tryCreateConstant(T, name, layout);
  if (!C) {
    recordFailure(C.takeError());
    return nullptr;
  }
  return *C;
}

Constant *Function::createConstantOrFail(llvm::StringRef name,
                                         const Tensor &tensor,
                                         llvm::StringRef layout) {
  Expected<Constant *> C = parent_->tryCreateConstant(name, tensor, layout);
  if (!C) {
    recordFailure(C.takeError());
    return nullptr;
  }
  return *C;
}

// models/net gives net. A name without a slash gives an empty string, not the name itself.
std::string Function::getFilename() const {
  llvm::StringRef name = getName();
  size_t pos = name.rfind('/');
  return pos == llvm::StringRef::npos ? std::string()
                                      : name.drop_front(pos + 1).str();
}

void Function::dump() const {
  llvm::raw_ostream &os = llvm::outs();
  os << "Graph structure " << getName() << ":\n";
  for (const Node &N : nodes_) {
    os << N.getDebugDesc();
  }
}

// Nodes, constants and placeholders are each sorted by name, so the text is the same whatever
// order the lists have, which getHash relies on. Only storage with a user in this function is
// printed.
void Function::dump(llvm::raw_ostream &os, bool skipUsersForStorage,
                    bool skipName) const {
  os << "Graph structure";
  if (!skipName) {
    os << " " << getName();
  }
  os << ":\n";
  std::vector<const Node *> nodes;
  nodes.reserve(nodes_.size());
  for (const Node &N : nodes_) {
    nodes.push_back(&N);
  }
  for (const Node *N : sortedByName(std::move(nodes))) {
    os << N->getDebugDesc();
  }
  for (const Constant *C : sortedByName(findConstants())) {
    os << C->getDebugDesc(skipUsersForStorage);
  }
  for (const Placeholder *PH : sortedByName(findPlaceholders())) {
    os << PH->getDebugDesc(skipUsersForStorage);
  }
}

std::string Function::toString(bool skipUsersForStorage, bool skipName) const {
  std::string s;
  llvm::raw_string_ostream os(s);
  dump(os, skipUsersForStorage, skipName);
  return os.str();
}

// Hashes the printed text without the function's own name, so that name has no effect on the
// value. LLVM does not promise the same hash in another program run, so it must not be stored.
llvm::hash_code Function::getHash() const {
  std::string text = toString(false, true);
  return llvm::hash_combine_range(text.begin(), text.end());
}

// The copy stays in the same module, so storage needs no entry in the map and is shared by both
// functions.
Function *Function::clone(llvm::StringRef newName, NodeMap *map,
                          NodeMap *currToNewMap) const {
  Function *newF = parent_->createFunction(newName);
  return clone(newF, map, currToNewMap);
}

// currToNewMap brings pairs known beforehand, such as storage copied to another module. It is
// copied into a local map and stays unchanged; map, if given, receives those pairs as well as the
// new nodes.
Function *Function::clone(Function *newF, NodeMap *map,
                          NodeMap *currToNewMap) const {
  newF->setQuantizedRounding(rounding_);
  NodeMap local;
  if (currToNewMap) {
    local.insert(currToNewMap->begin(), currToNewMap->end());
  }
  // Nodes are copied before any edge is changed, because an input can come later in the list than
  // its user. Until the second pass the copies still refer to the old producers.
  for (const Node &N : nodes_) {
    Node *copy = N.clone();
    local[&N] = copy;
    newF->addNode(copy);
    if (N.hasPredicate()) {
      copy->setPredicate(N.getPredicate());
    }
  }
  // Redirects each edge whose producer is in the map and keeps its result number. An edge with no
  // entry, such as one to shared storage, stays as it is.
  for (Node &M : newF->nodes_) {
    for (unsigned i = 0, e = M.getNumInputs(); i < e; ++i) {
      NodeValue in = M.getNthInput(i);
      auto it = local.find(in.getNode());
      if (it != local.end()) {
        M.setNthInput(i, NodeValue(it->second, in.getResNo()));
      }
    }
    if (M.hasPredicate()) {
      NodeValue p = M.getPredicate();
      auto it = local.find(p.getNode());
      if (it != local.end()) {
        M.setPredicate(NodeValue(it->second, p.getResNo()));
      }
    }
  }
  if (map) {
    // insert does not replace entries that the caller's map already holds.
    map->insert(local.begin(), local.end());
  }
  return newF;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Function &F) {
  F.dump(os, false, false);
  return os;
}

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, const Function *F) {
  CHECK(F) << "printing a null function";
  F->dump(os, false, false);
  return os;
}

namespace {

template <class ElemTy>
void randomizeFromData(Tensor &payload, PseudoRNG &prng) {
  // Both bounds are read from the current data before randomize overwrites it, so the new values
  // are drawn from the old range.
  auto H = payload.getHandle<ElemTy>();
  auto minMax = H.minMaxArg();
  H.randomize(float(H.raw(minMax.first)), float(H.raw(minMax.second)), prng);
}

template <class ElemTy>
void randomizeIntFromData(Tensor &payload, PseudoRNG &prng) {
  // The bounds go in as int32_t because a float cannot hold every 32-bit integer exactly.
  auto H = payload.getHandle<ElemTy>();
  auto minMax = H.minMaxArg();
  H.randomize(int32_t(H.raw(minMax.first)), int32_t(H.raw(minMax.second)),
              prng);
}

// The handle's type has to fit the element kind, so each kind names its own. A kind that is not
// listed aborts.
void randomizePayload(Tensor &payload, PseudoRNG &prng) {
  if (payload.size() == 0) {
    return; // no data to take bounds from
  }
  switch (payload.getElementType()) {
  case ElemKind::FloatTy:
    return randomizeFromData<float>(payload, prng);
  case ElemKind::Float16Ty:
    return randomizeFromData<float16>(payload, prng);
  case ElemKind::BFloat16Ty:
    return randomizeFromData<bfloat16>(payload, prng);
  case ElemKind::Int8QTy:
    return randomizeIntFromData<int8_t>(payload, prng);
  case ElemKind::UInt8QTy:
    return randomizeIntFromData<uint8_t>(payload, prng);
  case ElemKind::Int16QTy:
    return randomizeIntFromData<int16_t>(payload, prng);
  case ElemKind::Int32QTy:
  case ElemKind::Int32ITy:
    return randomizeIntFromData<int32_t>(payload, prng);
  case ElemKind::Int64ITy: {
    // The bounds are the low 32 bits of the extremes.
    auto H = payload.getHandle<int64_t>();
    auto minMax = H.minMaxArg();
    int32_t low = int32_t(uint32_t(H.raw(minMax.first)));
    int32_t high = int32_t(uint32_t(H.raw(minMax.second)));
    // Cutting to 32 bits can turn the order around: the extremes 0 and 3000000000 give low 0 and
    // high -1294967296. Such a payload keeps its data.
    if (low <= high) {
      H.randomize(low, high, prng);
    }
    return;
  }
  case ElemKind::BoolTy:
    return payload.getHandle<bool>().randomize(0, 1, prng);
  case ElemKind::UInt8FusedQTy:
  case ElemKind::UInt8FusedFP16QTy:
  case ElemKind::UInt4FusedFP16QTy:
  case ElemKind::UInt4FusedQTy:
    // The bounds are the full byte range here, not the extremes of the data.
    return payload.getHandle<uint8_t>().randomize(0, 255, prng);
  default:
    LOG(FATAL) << "Unsupported ElemKind";
  }
}

} // namespace

// toKeep maps a node kind to input numbers, and a constant found at such an input keeps its data.
// A constant that another function uses as well aborts the run, since new data would show there
// too; that test comes before the one for kept constants, so being listed in toKeep does not avoid
// it.
void Function::randomizeConstants(const ConstantsToKeep &toKeep) {
  LOG(INFO) << "Randomize Constants............";
  for (Constant *C : parent_->getConstants()) {
    if (!C->hasUsers()) {
      continue;
    }
    bool usedHere = false, usedElsewhere = false, kept = false;
    for (const NodeUse &use : C->getUsers()) {
      Node *user = use.getUser();
      (user->getParent() == this ? usedHere : usedElsewhere) = true;
      auto it = toKeep.find(user->getKind());
      if (it == toKeep.end()) {
        continue;
      }
      for (unsigned idx : it->second) {
        if (user->getNthInput(idx).getNode() == C) {
          kept = true;
          // Leaves only the inner loop, because the remaining users must still be examined for one
          // in another function.
          break;
        }
      }
    }
    if (!usedHere) {
      continue;
    }
    CHECK(!usedElsewhere) << "Can't randomize Constant \"" << C->getName().str()
                          << "\" because it is used by another function";
    if (kept) {
      continue;
    }
    // The payload may refer to memory that it does not own, so it gets its own before it is
    // written.
    C->ensureIsOwned();
    randomizePayload(C->getPayloadMutable(), parent_->getPRNG());
  }
}

// Copies N and the nodes it depends on into F. The map gives an input shared by two users a single
// copy. Entries made beforehand redirect inputs to nodes of the caller's choice; storage without
// an entry is not copied but shared.
Node *recursiveClone(Function *F, Node *N,
                     llvm::DenseMap<Node *, Node *> &map) {
  Node *copy = N->clone();
  // Entered before the inputs are followed, so any path that leads back to N finds this copy
  // instead of making another.
  map[N] = copy;
  F->addNode(copy);
  for (unsigned i = 0, e = copy->getNumInputs(); i < e; ++i) {
    NodeValue v = copy->getNthInput(i);
    Node *in = v.getNode();
    if (!in) {
      continue;
    }
    auto it = map.find(in);
    if (it != map.end()) {
      copy->setNthInput(i, NodeValue(it->second, v.getResNo()));
    } else if (!in->isStorage()) {
      copy->setNthInput(i,
                        NodeValue(recursiveClone(F, in, map), v.getResNo()));
    }
  }
  return copy;
}

// True if a node of F reads PH. Being the target of a Save does not count unless that Save also
// reads PH. A placeholder can be input and output at once, like a weight that a training step
// reads and writes back.
bool isInput(const Placeholder *PH, const Function &F) {
  for (const NodeUse &use : PH->getUsers()) {
    const Node *user = use.getUser();
    if (user->getParent() != &F) {
      continue;
    }
    if (auto *save = llvm::dyn_cast<SaveNode>(user)) {
      if (save->getInput().getNode() != PH) {
        continue;
      }
    }
    return true;
  }
  return false;
}

// Asks each user which of its inputs it overwrites instead of looking only for Saves. Users in
// other functions do not count.
bool isOutput(const Placeholder *PH, const Function &F) {
  for (const NodeUse &use : PH->getUsers()) {
    const Node *user = use.getUser();
    if (user->getParent() != &F) {
      continue;
    }
    for (unsigned i = 0, e = user->getNumInputs(); i < e; ++i) {
      if (user->getNthInput(i).getNode() == PH &&
          user->isOverwrittenNthInput(i)) {
        return true;
      }
    }
  }
  return false;
}

// A depth-first search along producer edges that returns a node lying on a cycle, or null. The
// explicit stack keeps long chains of nodes from exhausting the call stack.
const Node *findNodeOnCycle(const Function &F) {
  // A node's edges are its inputs, then its predicate; only producers in F
  // are followed.
  auto producer = [&](const Node *N, unsigned i) -> const Node * {
    const unsigned inputs = N->getNumInputs();
    const Node *P = i < inputs ? N->getNthInput(i).getNode()
                               : N->getPredicate().getNode();
    return P && P->getParent() == &F ? P : nullptr;
  };
  // Open nodes are on the stack. A Done node has had all its edges followed without meeting a
  // cycle, so it need not be searched again.
  enum : uint8_t { Open = 1, Done = 2 };
  llvm::DenseMap<const Node *, uint8_t> state;
  std::vector<std::pair<const Node *, unsigned>> stack;
  for (const Node &root : F.getNodes()) {
    if (state.count(&root)) {
      continue;
    }
    state[&root] = Open;
    stack.emplace_back(&root, 0);
    while (!stack.empty()) {
      const Node *N = stack.back().first;
      unsigned &next = stack.back().second;
      // A node with two inputs has the edges 0, 1 and 2, the last being its predicate, so 3 means
      // that all have been followed.
      if (next > N->getNumInputs()) {
        state[N] = Done;
        stack.pop_back();
        continue;
      }
      // The count moves on before the push, because emplace_back may relocate the stack's elements
      // and leave next dangling.
      const Node *P = producer(N, next++);
      if (!P) {
        continue;
      }
      auto it = state.try_emplace(P, Open);
      if (it.second) {
        stack.emplace_back(P, 0);
      } else if (it.first->second == Open) {
        // P is still waiting for its own producers: N is one of them.
        return P;
      }
    }
  }
  return nullptr;
}

// Users of PH can include Saves that merely read it and Saves in other functions, so both the
// parent and the target are compared. Null means that F has no Save writing to PH.
SaveNode *getOutputSave(Function *F, Placeholder *PH) {
  for (const NodeUse &use : PH->getUsers()) {
    if (auto *save = llvm::dyn_cast<SaveNode>(use.getUser())) {
      if (save->getParent() == F && save->getPlaceholder() == PH) {
        return save;
      }
    }
  }
  return nullptr;
}

// The two agree when an output pixel depends on one input pixel alone: a 1x1 kernel, stride 1, no
// padding, one group. The same weights then apply at each pixel, so an input {2, 3, 3, 8} acts
// like 18 rows of 8 channels. enforceInput1x1 also demands a height and width of 1.
bool isConvolutionSameAsFullyConnected(const ConvolutionNode *conv,
                                       bool enforceInput1x1) {
  llvm::ArrayRef<dim_t> in = conv->getInput().dims();
  llvm::ArrayRef<dim_t> filter = conv->getFilter().dims();
  llvm::ArrayRef<unsigned> kernels = conv->getKernels();
  llvm::ArrayRef<unsigned> strides = conv->getStrides();
  llvm::ArrayRef<unsigned> pads = conv->getPads();
  // A node with short lists or a filter of fewer than three dimensions is
  // malformed and answers false rather than reading past its lists.
  if (in.size() != 4 || conv->getLayout() != NHWC ||
      conv->hasFusedActivation() || filter.size() < 3 || filter[1] != 1 ||
      filter[2] != 1 || kernels.size() < 2 || strides.size() < 2 ||
      pads.size() < 4) {
    return false;
  }
  if (kernels[0] != 1 || kernels[1] != 1 || strides[0] != 1 ||
      strides[1] != 1 || pads[0] != 0 || pads[1] != 0 || pads[2] != 0 ||
      pads[3] != 0 || conv->getGroup() != 1) {
    return false;
  }
  // Any dilation other than 1 is refused, while an empty list passes.
  for (unsigned d : conv->getDilation()) {
    if (d != 1) {
      return false;
    }
  }
  return !enforceInput1x1 || (in[1] == 1 && in[2] == 1);
}

// Gemm computes alpha * A * B + beta * C. With both factors exactly 1 and C one-dimensional, C
// plays the part of the bias. C may be absent, so its node is tested before its dimensions are
// read.
bool isGemmSameAsFullyConnected(const GemmNode *gemm) {
  NodeValue C = gemm->getC();
  return gemm->getAlpha() == 1.0f && gemm->getBeta() == 1.0f && C.getNode() &&
         C.dims().size() == 1;
}

} // namespace tarq
