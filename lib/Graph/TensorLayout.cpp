/*
 * Parses textual tensor layouts, works out which layout each node input and result calls for, and
 * checks that the two ends of every graph edge agree. verifyLayouts asks a provider for the
 * producer's result layout and the consumer's input layout, and checkSameLayout parses and
 * compares both strings. The rules call each other through the Impl methods, which hand the query
 * to a context provider when one is set, so its overrides also govern the recursive steps. Parsed
 * layout names are cached in a LayoutNameMap that does its own locking.
 */
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/Optional.h"

#include "glog/logging.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace tarq {

namespace {

/// Reads the decimal digits at the start of \p text into \p value and
/// answers how many there were. A number beyond 64 bits gives 0.
size_t readDecimal(llvm::StringRef text, uint64_t &value) {
  value = 0;
  bool overflow = false;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = uint64_t(text[i] - '0');
    // Tests before multiplying whether value * 10 + digit still fits. For 1844674407370955161 a
    // next digit of 5 passes, since the limit is then that same number, while 6 lowers the limit
    // by one and sets the flag. The loop goes on after an overflow so that the count covers the
    // whole run of digits and the caller skips all of it.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    }
    value = value * 10 + digit;
  }
  if (overflow) {
    value = 0;
  }
  return i;
}

} // namespace

// ---------------------------------------------------------------------------
// TensorLayoutDescription

TensorLayoutDescription::TensorLayoutDescription(const std::string &text) {
  if (!text.empty()) {
    parse(text);
  }
}

TensorLayoutDescription::TensorLayoutDescription(
    llvm::ArrayRef<std::string> dims) {
  // The bound protects the fixed array dims_. The strings are stored as given, without parsing,
  // and each may already carry bracketed attributes.
  CHECK_LE(dims.size(), size_t(maxTensorDimensions))
      << "A layout has at most " << maxTensorDimensions << " dimensions";
  numDims_ = dims.size();
  for (size_t i = 0; i < numDims_; ++i) {
    dims_[i] = dims[i];
  }
  reconstructSerialized();
}

// Reads one character per dimension and attaches bracketed parts to the dimension before them. For
// N[a=32]HWC the dimensions become N[a=32], H, W and C, and the serialized layout is NHWC.
void TensorLayoutDescription::parse(llvm::StringRef text) {
  for (std::string &d : dims_) {
    d.clear();
  }
  serializedLayout_.clear();
  numDims_ = 0;
  // Extensions attach to the last dimension item; before the first one, or
  // after a seventh, they attach to nothing and are dropped.
  unsigned current = maxTensorDimensions;
  while (!text.empty()) {
    char c = text.front();
    text = text.drop_front();
    if (c == '\0' || c == ' ' || c == '\t') {
      continue;
    }
    if (c == '[') {
      // The opening bracket is already consumed. A colon ahead of the next closing bracket marks a
      // custom extension; the position matters because in N[a=32]H[x:1] the first bracket also has
      // a colon somewhere after it, but past its own end.
      size_t colon = text.find(':');
      size_t close = text.find(']');
      bool custom = colon != llvm::StringRef::npos &&
                    (close == llvm::StringRef::npos || colon < close);
      if (custom) {
        parseCustomExtensions(text, current);
      } else {
        parseOfficialExtensions(text, current);
      }
      continue;
    }
    // Resetting current here also makes the brackets that follow a surplus dimension fall away,
    // instead of landing on the last one kept.
    if (numDims_ == maxTensorDimensions) {
      current = maxTensorDimensions;
      continue;
    }
    current = unsigned(numDims_);
    dims_[numDims_++] = std::string(1, c);
    serializedLayout_.push_back(c);
  }
}

// Advances text past the extension even when idx is out of range and the result is dropped, so
// that parse resumes at the right place. A missing or overflowing number is recorded as a=0, an
// alignment that isSatisfiedBy refuses.
void TensorLayoutDescription::parseOfficialExtensions(llvm::StringRef &text,
                                                      unsigned idx) {
  if (text.startswith("a=")) {
    text = text.drop_front(2);
  }
  uint64_t align = 0;
  text = text.drop_front(readDecimal(text, align));
  if (text.startswith("]")) {
    text = text.drop_front();
  }
  if (idx < numDims_) {
    dims_[idx] += "[a=" + std::to_string(align) + "]";
  }
}

void TensorLayoutDescription::parseCustomExtensions(llvm::StringRef &text,
                                                    unsigned idx) {
  // Keeps the content word for word. Without a closing bracket the rest of the text is taken as
  // content and parsing ends there.
  llvm::StringRef content = text.take_until([](char c) { return c == ']'; });
  text = text.drop_front(content.size());
  if (!text.empty()) {
    text = text.drop_front();
  }
  if (idx < numDims_) {
    dims_[idx] += "[" + content.str() + "]";
  }
}

llvm::StringRef TensorLayoutDescription::getNthDimDescription(size_t n) const {
  CHECK_LT(n, numDims_) << "No dimension " << n << " in layout "
                        << serializedLayout_;
  return dims_[n];
}

size_t TensorLayoutDescription::getAlignment(size_t n) const {
  CHECK_LT(n, numDims_) << "No dimension " << n << " in layout "
                        << serializedLayout_;
  return getAlignment(dims_[n]);
}

// An absent alignment counts as 1, which any stride meets. For N[a=32] the name is found at
// position 2 and reading starts at position 4, giving 32. When no digits follow, or the number
// overflows, the answer is 0.
size_t TensorLayoutDescription::getAlignment(const std::string &dimDesc) {
  size_t pos = dimDesc.find("a=");
  if (pos == std::string::npos) {
    return 1;
  }
  uint64_t align = 0;
  if (readDecimal(llvm::StringRef(dimDesc).drop_front(pos + 2), align) == 0) {
    return 0;
  }
  return size_t(align);
}

llvm::StringRef TensorLayoutDescription::setAlignment(size_t n, size_t align) {
  return setAttribute(n, "a=", std::to_string(align));
}

// The name must bring its own separator, since name and value are joined directly: a= and 64 turn
// N into N[a=64]. The old attribute is removed first so that the new value replaces it. The
// returned reference points into dims_[n] and is good only until that string changes again.
llvm::StringRef TensorLayoutDescription::setAttribute(size_t n,
                                                      llvm::StringRef name,
                                                      llvm::StringRef value) {
  CHECK_LT(n, numDims_) << "No dimension " << n << " in layout "
                        << serializedLayout_;
  removeAttribute(name.str(), dims_[n]);
  dims_[n] += "[" + name.str() + value.str() + "]";
  reconstructSerialized();
  return dims_[n];
}

// Returns the text between the name and the next closing bracket, so a= on N[a=32] gives 32. An
// absent attribute and one with no value both give an empty string.
std::string TensorLayoutDescription::getAttribute(size_t n,
                                                  llvm::StringRef name) const {
  CHECK_LT(n, numDims_) << "No dimension " << n << " in layout "
                        << serializedLayout_;
  const std::string &desc = dims_[n];
  size_t pos = desc.find(name.str());
  if (pos == std::string::npos) {
    return "";
  }
  size_t start = pos + name.size();
  size_t end = desc.find(']', start);
  return desc.substr(start, end == std::string::npos ? std::string::npos
                                                     : end - start);
}

void TensorLayoutDescription::removeAttribute(const std::string &name,
                                              std::string &dimDesc) {
  size_t pos = dimDesc.find(name);
  // An attribute opens with "[" right before its name.
  if (pos == std::string::npos || pos == 0 || dimDesc[pos - 1] != '[') {
    return;
  }
  // In N[a=32][x:1], removing a= finds the name at 2 and the bracket at 6, so six characters from
  // position 1 go and N[x:1] remains. With no closing bracket, everything up to the end is
  // removed.
  size_t close = dimDesc.find(']', pos);
  size_t tail = close == std::string::npos ? dimDesc.size() : close + 1;
  dimDesc.erase(pos - 1, tail - (pos - 1));
}

// Must run after any change to dims_, because comparisons use the joined string. Attributes become
// part of it: NHWC with an alignment of 64 on its first dimension reads N[a=64]HWC.
void TensorLayoutDescription::reconstructSerialized() {
  serializedLayout_.clear();
  for (size_t i = 0; i < numDims_; ++i) {
    serializedLayout_ += dims_[i];
  }
}

// A layout whose serialized form is empty also counts, because all_of is true for an empty range.
bool TensorLayoutDescription::isAnyLayout() const {
  return std::all_of(serializedLayout_.begin(), serializedLayout_.end(),
                     [](char c) { return c == '*'; });
}

// An exact comparison: a star equals only a star here. Matching with wildcards is the work of
// isSatisfiedBy.
bool TensorLayoutDescription::isSameLayout(
    const TensorLayoutDescription &rhs) const {
  return numDims_ == rhs.numDims_ && serializedLayout_ == rhs.serializedLayout_;
}

// For the layout N the text is: Layout: N [name = N : alignment = 1 : index = 0].
std::string TensorLayoutDescription::getDebugDesc() const {
  std::string desc = "Layout: " + serializedLayout_ + " [";
  for (size_t i = 0; i < numDims_; ++i) {
    if (i > 0) {
      desc += ", ";
    }
    desc += "name = " + dims_[i] +
            " : alignment = " + std::to_string(getAlignment(i)) +
            " : index = " + std::to_string(i);
  }
  desc += "]";
  return desc;
}

// ---------------------------------------------------------------------------
// The predefined layouts, built before main in this order and destroyed in
// the reverse one.

namespace {

const std::string dimsNHWC[] = {"N", "H", "W", "C"};
const std::string dimsNCHW[] = {"N", "C", "H", "W"};
const std::string dimsHWNC[] = {"H", "W", "N", "C"};
const std::string dimsCNHW[] = {"C", "N", "H", "W"};
const std::string dims0D[] = {""};
// The entry for one dimension is the letter N, not a star, so a value of rank 1 without a layout
// of its own is compared by that letter.
const std::string dims1D[] = {"N"};
const std::string dims2D[] = {"*", "*"};
const std::string dims3D[] = {"*", "*", "*"};
const std::string dims4D[] = {"*", "*", "*", "*"};
const std::string dims5D[] = {"*", "*", "*", "*", "*"};
const std::string dims6D[] = {"*", "*", "*", "*", "*", "*"};

const TensorLayoutDescription layoutNHWC(dimsNHWC);
[[maybe_unused]] const TensorLayoutDescription layoutNCHW(dimsNCHW);
[[maybe_unused]] const TensorLayoutDescription layoutHWNC(dimsHWNC);
[[maybe_unused]] const TensorLayoutDescription layoutCNHW(dimsCNHW);
const TensorLayoutDescription layout0D(dims0D);
const TensorLayoutDescription layout1D(dims1D);
const TensorLayoutDescription layout2D(dims2D);
const TensorLayoutDescription layout3D(dims3D);
const TensorLayoutDescription layout4D(dims4D);
const TensorLayoutDescription layout5D(dims5D);
const TensorLayoutDescription layout6D(dims6D);

/// The any layout of each rank: the index is the number of dimensions.
const TensorLayoutDescription layoutsForDims[] = {
    layout0D, layout1D, layout2D, layout3D, layout4D, layout5D, layout6D,
};
// anyLayoutOfRank indexes the table by rank, from 0 up to maxTensorDimensions inclusive, so
// raising that limit requires another entry.
static_assert(sizeof(layoutsForDims) / sizeof(layoutsForDims[0]) ==
                  maxTensorDimensions + 1,
              "one any layout per rank");

} // namespace

// Shared by every provider that reaches the base getLayoutNameToLayoutDescription without a
// context, so entries added through one of them are seen by the others.
LayoutNameMap TensorLayoutCommon::layoutNameToLayoutDescription_;

// ---------------------------------------------------------------------------
// LayoutNameMap

LayoutNameMap::LayoutNameMap() {
  for (const char *name : {"NCHW", "NHWC", "HWNC", "CNHW", "N"}) {
    map_.try_emplace(name, std::make_unique<TensorLayoutDescription>(name));
  }
}

// Returned pointers stay usable after the lock is released: each description has its own heap
// allocation, and none of the methods here removes or replaces an entry. Known names need only the
// shared lock, so readers do not block each other.
const TensorLayoutDescription *
LayoutNameMap::getOrAdd(const std::string &name) {
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = map_.find(name);
    if (it != map_.end()) {
      return it->second.get();
    }
  }
  // Parse outside the lock; when another thread added the name meanwhile,
  // its entry wins and this one is dropped.
  auto desc = std::make_unique<TensorLayoutDescription>(name);
  // A name that yields no dimensions is stored as a null entry. Later lookups then find it and
  // answer null without parsing again.
  if (desc->getNumDims() == 0) {
    desc.reset();
  }
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // If the name is present by now, try_emplace leaves desc alone and returns the existing entry.
  return map_.try_emplace(name, std::move(desc)).first->second.get();
}

bool LayoutNameMap::contains(const std::string &name) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return map_.count(name) != 0;
}

size_t LayoutNameMap::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return map_.size();
}

// Null means that the name settles nothing, and callers then fall back on their own rule. An empty
// name or one made only of stars ends here and never enters the map.
const TensorLayoutDescription *getLayoutFromName(const std::string &name,
                                                 LayoutNameMap &map) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '*'; })) {
    return nullptr;
  }
  return map.getOrAdd(name);
}

// ---------------------------------------------------------------------------
// TensorLayoutCommon

namespace {

/// Nodes that take input 0 in whatever layout its producer gives.
bool forwardsInputLayout(const Node *node) {
  switch (node->getKind()) {
  case Kinded::Kind::TransposeNodeKind:
  case Kinded::Kind::QuantizeNodeKind:
  case Kinded::Kind::ConvertToNodeKind:
    return true;
  default:
    return false;
  }
}

/// The first input of \p user that holds \p value, or none.
llvm::Optional<unsigned> findInput(const Node *user, NodeValue value) {
  // A node can read the same value through several inputs; the lowest index is returned.
  for (unsigned i = 0, e = user->getNumInputs(); i < e; ++i) {
    if (user->getNthInput(i) == value) {
      return i;
    }
  }
  return llvm::None;
}

/// The any layout of \p rank in \p provider's tables. The base rules use
/// it rather than the overridable getDefaultNDLayout.
std::string anyLayoutOfRank(const TensorLayoutCommon &provider, size_t rank) {
  llvm::ArrayRef<TensorLayoutDescription> layouts =
      provider.getLayoutsForDims();
  CHECK_LT(rank, layouts.size()) << "No layout of " << rank << " dimensions";
  return layouts[rank].getSerializedLayout();
}

} // namespace

TensorLayoutCommon::TensorLayoutCommon() = default;

TensorLayoutCommon::TensorLayoutCommon(TensorLayoutCommon *ctxTensorLayout)
    : ctxTensorLayout_(ctxTensorLayout) {}

TensorLayoutCommon::~TensorLayoutCommon() = default;

std::string TensorLayoutCommon::getDefaultNDLayout(unsigned dims) const {
  return anyLayoutOfRank(*this, dims);
}

std::string TensorLayoutCommon::getNthInputLayoutRequirements(const Node *node,
                                                              size_t n) {
  // These nodes have no demand of their own, so the question moves to the producer of input 0,
  // whichever input was asked about; the profile node does this for its first input only. A
  // quantize fed by a placeholder with the layout NCHW therefore expects NCHW. The query goes
  // through the Impl method so that a context provider can answer it.
  if (forwardsInputLayout(node) ||
      (node->getKind() == Kinded::Kind::QuantizationProfileNodeKind &&
       n == 0)) {
    NodeValue in = node->getNthInput(0);
    if (!in.getNode()) {
      return "";
    }
    return getNthResultLayoutRequirementsImpl(in.getNode(), in.getResNo());
  }
  NodeValue in = node->getNthInput(unsigned(n));
  if (!in.getNode()) {
    return "";
  }
  return anyLayoutOfRank(*this, in.dims().size());
}

// A layout name stored on a transpose, storage or reshape node decides first. Otherwise a
// transpose derives its result from its input, a reshape looks at its first reader, and the
// remaining cases get the any layout of the result's rank.
std::string TensorLayoutCommon::getNthResultLayoutRequirements(const Node *node,
                                                               size_t n) {
  unsigned resNo = unsigned(n);
  unsigned rank = unsigned(node->dims(resNo).size());
  LayoutNameMap &names = getLayoutNameToLayoutDescription();

  if (const auto *TN = llvm::dyn_cast<TransposeNode>(node)) {
    if (const auto *named = getLayoutFromName(TN->getLayout().str(), names)) {
      return named->getSerializedLayout();
    }
    // Result dimension i is input dimension Shuffle[i].
    TensorLayoutDescription in(getNthInputLayoutRequirementsImpl(node, 0));
    llvm::ArrayRef<unsigned> shuffle = TN->getShuffle();
    NodeValue input = TN->getInput();
    size_t inRank = input.getNode() ? input.dims().size() : 0;
    // The input layout comes from text and may not fit the actual rank, and the shuffle may be
    // malformed. Indexing the dimensions is allowed only when both lengths equal the input rank
    // and each index lies below it.
    bool consistent = in.getNumDims() == inRank && shuffle.size() == inRank;
    for (unsigned s : shuffle) {
      consistent &= s < inRank;
    }
    if (consistent) {
      std::vector<std::string> dims;
      dims.reserve(shuffle.size());
      // With the input NHWC and the shuffle 0, 3, 1, 2 this picks N, C, H, W, so the result is
      // NCHW.
      for (unsigned s : shuffle) {
        dims.push_back(in.getDims()[s]);
      }
      return TensorLayoutDescription(dims).getSerializedLayout();
    }
    return anyLayoutOfRank(*this, rank);
  }

  if (const auto *S = llvm::dyn_cast<Storage>(node)) {
    if (const auto *named = getLayoutFromName(S->getLayout().str(), names)) {
      return named->getSerializedLayout();
    }
    return anyLayoutOfRank(*this, rank);
  }

  if (const auto *RN = llvm::dyn_cast<ReshapeNode>(node)) {
    if (const auto *named = getLayoutFromName(RN->getLayout().str(), names)) {
      return named->getSerializedLayout();
    }
    // The layout the first reader of the result expects.
    NodeValue result = node->getNthResult(resNo);
    auto users = result.getUsers();
    if (users.begin() == users.end()) {
      return anyLayoutOfRank(*this, rank);
    }
    const Node *U = users.begin()->getUser();
    llvm::Optional<unsigned> m = findInput(U, result);
    // Such readers answer with the layout of their producer, which is this very reshape, so asking
    // them would recurse without end. The profile node is excluded whichever input it reads from.
    // A user that does not hold the value among its inputs has no requirement to ask for.
    if (!m || forwardsInputLayout(U) ||
        U->getKind() == Kinded::Kind::QuantizationProfileNodeKind) {
      return anyLayoutOfRank(*this, rank);
    }
    std::string req = getNthInputLayoutRequirementsImpl(U, *m);
    // A wildcard requirement gives null here and falls through to the any layout, while a reader
    // that wants NHWC makes the reshape provide NHWC.
    if (const auto *named = getLayoutFromName(req, names)) {
      return named->getSerializedLayout();
    }
    return anyLayoutOfRank(*this, rank);
  }

  return anyLayoutOfRank(*this, rank);
}

std::string
TensorLayoutCommon::getNthInputLayoutRequirementsImpl(const Node *node,
                                                      size_t n) {
  // Climbs the chain of contexts to the outermost provider, whose virtual rule then answers. Rules
  // that look at neighboring nodes must call this method; a direct call would bypass the context.
  // The chain must not contain a cycle.
  if (ctxTensorLayout_) {
    return ctxTensorLayout_->getNthInputLayoutRequirementsImpl(node, n);
  }
  return getNthInputLayoutRequirements(node, n);
}

std::string
TensorLayoutCommon::getNthResultLayoutRequirementsImpl(const Node *node,
                                                       size_t n) {
  if (ctxTensorLayout_) {
    return ctxTensorLayout_->getNthResultLayoutRequirementsImpl(node, n);
  }
  return getNthResultLayoutRequirements(node, n);
}

// Checks rank, then alignment, then the dimension letters. A null provided layout skips the last
// step, so only the shape and strides of the type are judged.
bool TensorLayoutCommon::isSatisfiedBy(
    const Type *ty, const TensorLayoutDescription &expected,
    const TensorLayoutDescription *provided) const {
  // This test also keeps getAlignment in the loop below within its range check.
  if (ty->getNumDims() != expected.getNumDims()) {
    return false;
  }
  llvm::ArrayRef<dim_t> strides = ty->strides();
  for (size_t i = 0; i < strides.size(); ++i) {
    // Strides count elements while alignments count bytes. A float tensor of 2 by 3 has strides 3
    // and 1, hence 12 and 4 bytes: an alignment of 64 on the first dimension fails, but would hold
    // if rows were padded to 16 elements. The cast makes the product a 64-bit one.
    uint64_t strideBytes = uint64_t(strides[i]) * ty->getElementSize();
    size_t align = expected.getAlignment(i);
    // An alignment of 0 can never be met.
    if (align == 0 || strideBytes % align != 0) {
      return false;
    }
  }
  if (!provided) {
    return true;
  }
  const std::string &e = expected.getSerializedLayout();
  const std::string &p = provided->getSerializedLayout();
  if (expected.getNumDims() != provided->getNumDims() || e.size() != p.size()) {
    return false;
  }
  // A star on either side matches any character. NHWC against N*WC passes, while NHWC against NCHW
  // fails at position 1. The length test above keeps both indexes valid.
  for (size_t j = 0; j < e.size(); ++j) {
    if (e[j] != '*' && p[j] != '*' && e[j] != p[j]) {
      return false;
    }
  }
  return true;
}

llvm::ArrayRef<TensorLayoutDescription>
TensorLayoutCommon::getLayoutsForDims() const {
  // The context supplies the tables as well as the rules, so a nested provider and its context
  // work with the same any layouts and names.
  if (ctxTensorLayout_) {
    return ctxTensorLayout_->getLayoutsForDims();
  }
  return layoutsForDims;
}

LayoutNameMap &TensorLayoutCommon::getLayoutNameToLayoutDescription() const {
  if (ctxTensorLayout_) {
    return ctxTensorLayout_->getLayoutNameToLayoutDescription();
  }
  return layoutNameToLayoutDescription_;
}

// ---------------------------------------------------------------------------
// CanonicalTensorLayout

namespace {

/// \p text unchanged, except that the 4-D any layout becomes NHWC for a
/// node that does not accept any layout.
std::string returnBaseReqOrNHWC(const CanonicalTensorLayout &canonical,
                                const std::string &text, const Node *node) {
  TensorLayoutDescription desc(text);
  // Only the 4-D wildcard is rewritten. Named layouts such as NCHW and the layouts of other ranks
  // pass through untouched.
  if (!desc.isSameLayout(canonical.getLayoutsForDims()[4])) {
    return text;
  }
  if (canonical.acceptsAnyLayout(node)) {
    return desc.getSerializedLayout();
  }
  return layoutNHWC.getSerializedLayout();
}

} // namespace

// The base rules do not call this override. If they did, the 4-D wildcard would already be NHWC
// when returnBaseReqOrNHWC sees it, and nodes that accept any layout would be tied to NHWC too.
std::string CanonicalTensorLayout::getDefaultNDLayout(unsigned dims) const {
  if (dims == 4) {
    return layoutNHWC.getSerializedLayout();
  }
  return TensorLayoutCommon::getDefaultNDLayout(dims);
}

std::string
CanonicalTensorLayout::getNthInputLayoutRequirements(const Node *node,
                                                     size_t n) {
  std::string base = TensorLayoutCommon::getNthInputLayoutRequirements(node, n);
  if (acceptsAnyLayout(node)) {
    return base;
  }
  return returnBaseReqOrNHWC(*this, base, node);
}

// Here the node is the producer, so its own acceptance of any layout decides: a 4-D result without
// a known layout is taken as NHWC unless the node is among the accepting kinds.
std::string
CanonicalTensorLayout::getNthResultLayoutRequirements(const Node *node,
                                                      size_t n) {
  return returnBaseReqOrNHWC(
      *this, TensorLayoutCommon::getNthResultLayoutRequirements(node, n), node);
}

// A kind that is neither data parallel nor listed is held to NHWC for 4-D values, so a new node
// kind that works on any axis order must be added here. Listing a kind that relies on fixed axis
// positions would let wrongly ordered inputs pass verification.
bool CanonicalTensorLayout::acceptsAnyLayout(const Node *node) const {
  if (node->isDataParallel()) {
    return true;
  }
  switch (node->getKind()) {
  case Kinded::Kind::PadNodeKind:
  case Kinded::Kind::ChannelwiseQuantizedConvolutionNodeKind:
  case Kinded::Kind::BatchNormalizationNodeKind:
  case Kinded::Kind::BatchNormalizationGradNodeKind:
  case Kinded::Kind::InstanceNormalizationNodeKind:
  case Kinded::Kind::MeanVarNormalizationNodeKind:
  case Kinded::Kind::BatchedAddNodeKind:
  case Kinded::Kind::MatMulNodeKind:
  case Kinded::Kind::BatchedReduceAddNodeKind:
  case Kinded::Kind::BatchedReduceMeanNodeKind:
  case Kinded::Kind::BatchedReduceMinNodeKind:
  case Kinded::Kind::BatchedReduceMaxNodeKind:
  case Kinded::Kind::GaussianFillNodeKind:
  case Kinded::Kind::ReshapeNodeKind:
  case Kinded::Kind::ConcatNodeKind:
  case Kinded::Kind::SliceNodeKind:
  case Kinded::Kind::InsertTensorNodeKind:
  case Kinded::Kind::TileNodeKind:
  case Kinded::Kind::SpaceToDepthNodeKind:
  case Kinded::Kind::BroadcastNodeKind:
  case Kinded::Kind::FlipNodeKind:
  case Kinded::Kind::SGDNodeKind:
  // These name the axes they work on (or, for a resize, scale each axis
  // on its own), so a channels-first value is read as right as any other.
  case Kinded::Kind::ArgMaxNodeKind:
  case Kinded::Kind::ArgMinNodeKind:
  case Kinded::Kind::BatchedReduceProdNodeKind:
  case Kinded::Kind::BatchedReduceSumSquareNodeKind:
  case Kinded::Kind::CumSumNodeKind:
  case Kinded::Kind::GatherNodeKind:
  case Kinded::Kind::GatherElementsNodeKind:
  case Kinded::Kind::GatherNDNodeKind:
  case Kinded::Kind::LayerNormalizationNodeKind:
  case Kinded::Kind::ResizeNearestNodeKind:
  case Kinded::Kind::ScatterDataNodeKind:
  case Kinded::Kind::TopKNodeKind:
    return true;
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------
// Verification

bool checkSameLayout(llvm::StringRef provided, llvm::StringRef expected,
                     const Type *ty, const Node *node,
                     const std::string &prefix,
                     const TensorLayoutCommon &provider, bool verbose) {
  TensorLayoutDescription providedDesc(provided.str());
  TensorLayoutDescription expectedDesc(expected.str());
  if (providedDesc.isSameLayout(expectedDesc)) {
    return true;
  }
  bool satisfied = provider.isSatisfiedBy(ty, expectedDesc, &providedDesc);
  // Without verbose a mismatch is only returned: neither the report nor the noteVerifyFailure
  // record below is made, so a caller can probe quietly.
  if (satisfied || !verbose) {
    return satisfied;
  }
  verifyReport("\n\n\n");
  reportContext(node);
  verifyReport("\n");
  verifyReport(prefix);
  verifyReport("\n");
  verifyReport(node->getDebugDesc());
  verifyReport("\nMismatching layouts:\n");
  verifyReport("Provided layout\n");
  verifyReport(providedDesc.getDebugDesc());
  verifyReport("\n");
  verifyReport("Expected layout\n");
  verifyReport(expectedDesc.getDebugDesc());
  verifyReport("\n");
  noteVerifyFailure(node, nullptr,
                    prefix + ": mismatching layouts, provided '" +
                        providedDesc.getSerializedLayout() + "', expected '" +
                        expectedDesc.getSerializedLayout() + "'");
  return false;
}

// Visits each input of each node, so a value with several readers is checked once per reader. A
// function without nodes is valid.
bool verifyLayouts(const Function &F, TensorLayoutCommon &provider,
                   bool verbose) {
  bool valid = true;
  for (const Node &N : F.getNodes()) {
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      NodeValue in = N.getNthInput(i);
      // An empty input is the graph verifier's to report.
      if (!in.getNode()) {
        continue;
      }
      // For a placeholder laid out as NCHW that feeds an input requiring NHWC, provided is NCHW
      // and expected is NHWC, and the check fails.
      std::string providedReq =
          provider.getNthResultLayoutRequirements(in.getNode(), in.getResNo());
      std::string expectedReq = provider.getNthInputLayoutRequirements(&N, i);
      // The compound assignment evaluates the check even after valid has become false, so one run
      // reports all mismatches and not just the first.
      valid &=
          checkSameLayout(providedReq, expectedReq, in.getType(), &N,
                          strFormat("input %d", int(i)), provider, verbose);
    }
  }
  return valid;
}

} // namespace tarq
