/*
 * Prints, hashes and checks the values that graph nodes carry, and implements the two storage
 * nodes, Constant and Placeholder. Their debug text is built by chaining addParam calls on a
 * DescriptionBuilder, which is then returned as a string. A Constant holds a tensor payload next
 * to its result type, and verify compares the two. The list operators share one template, so they
 * cut long lists in the same way.
 */
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/NodeClassSupport.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <cmath>
#include <cstring>

namespace tarq {

// Printers of member values. The enumerations print through their
// generated printers.

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, PrintedFloat f) {
  // The stream writes "-INF" for negative infinity; descriptions do not.
  if (std::isinf(f.value)) {
    return os << "INF";
  }
  return os << f.value;
}

namespace {
template <typename T>
llvm::raw_ostream &printList(llvm::raw_ostream &os, llvm::ArrayRef<T> list) {
  // At most four elements are printed: 1 to 5 gives [1, 2, 3, 4, ...], a list of exactly four has
  // no dots, and an empty one gives [].
  constexpr size_t shown = 4;
  os << "[";
  for (size_t i = 0; i < list.size() && i < shown; ++i) {
    if (i) {
      os << ", ";
    }
    os << list[i];
  }
  if (list.size() > shown) {
    os << ", ...";
  }
  return os << "]";
}
} // namespace

llvm::raw_ostream &operator<<(llvm::raw_ostream &os, llvm::ArrayRef<int> list) {
  return printList(os, list);
}
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              llvm::ArrayRef<unsigned> list) {
  return printList(os, list);
}
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              llvm::ArrayRef<int64_t> list) {
  return printList(os, list);
}
llvm::raw_ostream &operator<<(llvm::raw_ostream &os,
                              llvm::ArrayRef<float> list) {
  // Wrapping each element in PrintedFloat selects the printer that turns infinities into INF. The
  // vector must live until printList returns, since the ArrayRef only points into it.
  std::vector<PrintedFloat> wide;
  wide.reserve(list.size());
  for (float f : list) {
    wide.push_back(PrintedFloat{f});
  }
  return printList(os, llvm::ArrayRef<PrintedFloat>(wide));
}

uint64_t toBinary(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

std::vector<uint64_t> toBinary(llvm::ArrayRef<float> list) {
  std::vector<uint64_t> out;
  out.reserve(list.size());
  for (float f : list) {
    out.push_back(toBinary(f));
  }
  return out;
}

llvm::hash_code hashFloatRange(llvm::ArrayRef<float> list) {
  std::vector<uint64_t> bits = toBinary(list);
  return llvm::hash_combine_range(bits.begin(), bits.end());
}

DescriptionBuilder::DescriptionBuilder(const char *name) : os_(text_) {
  if (name) {
    os_ << name;
  }
  os_ << "\n";
}

DescriptionBuilder &DescriptionBuilder::addParam(const std::string &name,
                                                 const char *value) {
  os_ << name << " : " << (value ? value : "") << "\n";
  return *this;
}

// Index checks of the generated classes.

void checkInputIndex(const Node &node, unsigned idx, unsigned numInputs) {
  CHECK_LT(idx, numInputs) << "Input index " << idx << " out of range for "
                           << node.getKindName() << " node '"
                           << node.getName().str() << "'";
}

void checkResultIndex(const Node &node, unsigned idx, unsigned numResults) {
  CHECK_LT(idx, numResults) << "Result index " << idx << " out of range for "
                            << node.getKindName() << " node '"
                            << node.getName().str() << "'";
}

// Storage nodes.

void Storage::visit(Node *parent, NodeWalker *walker) {
  if (!walker->shouldVisit(parent, this)) {
    return;
  }
  // Nothing is walked between the two calls, so post follows pre at once; a refused visit triggers
  // neither.
  walker->pre(parent, this);
  walker->post(parent, this);
}

void Storage::visit(const Node *parent, NodeWalker *walker) const {
  if (!walker->shouldVisit(parent, this)) {
    return;
  }
  walker->pre(parent, this);
  walker->post(parent, this);
}

Constant::Constant(llvm::StringRef name, TypeRef ty, llvm::StringRef layout)
    : Storage(Kinded::Kind::ConstantKind, name, layout) {
  addResult(ty);
  payload_.reset(*ty);
}

Constant::Constant(llvm::StringRef name, Tensor &&tensor, llvm::StringRef layout)
    : Storage(Kinded::Kind::ConstantKind, name, layout),
      payload_(std::move(tensor)) {
  // The type is read from payload_, not from the parameter, which the initializer list has already
  // moved from.
  addResult(&payload_.getType());
}

void Constant::ensureIsOwned() { EXIT_ON_ERR(tryEnsureIsOwned()); }

// Replaces an unowned payload by a clone of it. An owned payload is left alone, so repeated calls
// are harmless, and when cloning fails the error is returned with the old payload still in place.
Error Constant::tryEnsureIsOwned() {
  if (!payload_.isUnowned()) {
    return Error::success();
  }
  Expected<Tensor> owned =
      payload_.tryClone("the owned copy of constant " + getName().str());
  if (!owned) {
    return owned.takeError();
  }
  payload_ = std::move(*owned);
  return Error::success();
}

// Takes in the name and the result type but not the tensor's contents, so the cost does not grow
// with the payload.
llvm::hash_code Constant::getHash() const {
  return llvm::hash_combine(getName().str(), getType(0));
}

std::string Constant::getDebugDesc(bool skipUsers) const {
  DescriptionBuilder db(getKindName());
  db.addParam("Name", separateString(getName(), 100, "\n"))
      .addParam("Layout", getLayout().str())
      .addParam("Output", *getType(0));
  if (!skipUsers) {
    db.addParam("Users", getNumUsers());
  }
  return db;
}

// The constructor from a type sets the result type and the payload in two steps, and the payload
// can be reassigned later, so their agreement is checked here rather than assumed.
bool Constant::verify() const {
  return expectCompareTrue("Underlying tensor type doesn't match constant type",
                           *getType(0), payload_.getType(), this);
}

Placeholder::Placeholder(llvm::StringRef name, TypeRef ty, bool isTrainable,
                         llvm::StringRef layout)
    : Storage(Kinded::Kind::PlaceholderKind, name, layout),
      isTrainable_(isTrainable) {
  addResult(ty);
}

// Only the name counts: the type and the two flags have no effect on the hash.
llvm::hash_code Placeholder::getHash() const {
  return llvm::hash_combine(getName().str());
}

std::string Placeholder::getDebugDesc(bool skipUsers) const {
  DescriptionBuilder db(getKindName());
  db.addParam("Name", separateString(getName(), 100, "\n"))
      .addParam("Layout", getLayout().str())
      .addParam("Output", *getType(0))
      .addParam("Trainable", unsigned(isTrainable_))
      .addParam("Static", unsigned(isStatic_));
  if (!skipUsers) {
    db.addParam("Users", getNumUsers());
  }
  return db;
}

// Hand-written parts of generated classes.

Placeholder *SaveNode::getPlaceholder() const {
  // Null when "Output" holds something else than a placeholder.
  return llvm::dyn_cast_or_null<Placeholder>(Output_.getNode());
}

} // namespace tarq
