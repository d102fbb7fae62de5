/*
 * Checks that a function's graph is consistent and carries the reporting that goes with the
 * checks. Function::verify walks the graph in stages, and a failed check normally just clears its
 * result, so one run can report several faults; a cycle, an empty tensor or a misshapen fused
 * value ends the run early. Text goes through verifyReport and counted failures through
 * countFailure, both steered by one thread-local target that VerifyReportScope swaps in and
 * restores. The verifyOrError forms install a collector this way and turn what it gathered into an
 * Error.
 */
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/TensorLayout.h"
#include "tarq/Graph/VerifierHelper.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/StringMap.h"

#include "glog/logging.h"

#include <set>
#include <tuple>

namespace tarq {

// Where reports go.

namespace {
/// The report target of this thread: outside any scope, standard error.
struct ReportTarget {
  // Read only while scoped is set. A null stream inside a scope drops the text, which is how
  // verifyOrError stays quiet, whereas a null stream outside any scope means standard error.
  llvm::raw_ostream *os = nullptr;
  // Not owned. It is independent of the stream: failures are counted here even when the text is
  // dropped, and with no collector the text is written but nothing is counted.
  VerifyFailures *failures = nullptr;
  bool scoped = false;
};
// Each thread has its own target, so a scope opened on one thread does not redirect checks that
// run on another; those begin with the unscoped default.
thread_local ReportTarget target;
} // namespace

// The initializers save the current target before the body replaces it, which lets scopes nest.
// The stream and the collector are kept as plain pointers, so both must outlive the scope.
VerifyReportScope::VerifyReportScope(llvm::raw_ostream *os,
                                     VerifyFailures *failures)
    : prevOS_(target.os), prevFailures_(target.failures),
      prevScoped_(target.scoped) {
  target = {os, failures, true};
}

// Puts back whatever was in force at construction, so nested scopes must end in the reverse order
// of their creation, as block-scoped variables do.
VerifyReportScope::~VerifyReportScope() {
  target = {prevOS_, prevFailures_, prevScoped_};
}

bool verifyReportsToStandardError() { return !target.scoped; }

void verifyReport(llvm::StringRef text) {
  if (!target.scoped) {
    report(text);
  } else if (target.os) {
    *target.os << text;
  }
}

// The count can exceed the stored lines because countFailure raises it even when no further line
// is wanted. With total 12 and 10 lines kept, the text ends in "... and 2 more failed checks";
// with 11 it ends in "1 more failed check".
std::string VerifyFailures::toString(llvm::StringRef header) const {
  std::string text = header.str();
  for (const std::string &line : lines) {
    text += "\n" + line;
  }
  if (total > lines.size()) {
    text += "\n... and " + std::to_string(total - lines.size()) +
            " more failed check" + (total - lines.size() > 1 ? "s" : "");
  }
  return text;
}

namespace detail {
// Counts one failure and answers whether the caller should also build a line for it. Asking first
// spares the cost of formatting operands when there is no collector or it wants no more lines.
bool countFailure() {
  if (!target.failures) {
    return false;
  }
  ++target.failures->total;
  return target.failures->wantsLine();
}

std::string failurePlace(const Node *node) {
  if (!node) {
    return "";
  }
  std::string place = "node '" + node->getName().str() + "' (" +
                      node->getKindName() + ")";
  if (const Function *F = node->getParent()) {
    place += " of function '" + F->getName().str() + "'";
  }
  return place;
}

std::string failurePlace(const Function *F) {
  return F ? "function '" + F->getName().str() + "'" : "";
}

// Call this only after countFailure has answered true: the collector is dereferenced here without
// a test. With place "function 'f'", message "Mismatching scale" and compare name "==", the line
// reads "function 'f': Mismatching scale (expected LHS == RHS; LHS: 0.5, RHS: 0.25)".
void addFailureLine(const std::string &place, const char *msg,
                    const char *compareName, const std::string &lhs,
                    const std::string &rhs) {
  std::string line = place.empty() ? "" : place + ": ";
  line += msg;
  line += " (expected LHS ";
  line += compareName;
  line += " RHS; LHS: " + lhs + ", RHS: " + rhs + ")";
  target.failures->lines.push_back(std::move(line));
}
} // namespace detail

// Records a failure that was found by hand instead of through a comparison helper. It feeds only
// the collector, so callers write the readable text with verifyReport or the log as well. The node
// gives the place when there is one, and the function is the fallback.
void noteVerifyFailure(const Node *node, const Function *F,
                       llvm::StringRef what) {
  if (!detail::countFailure()) {
    return;
  }
  std::string place =
      node ? detail::failurePlace(node) : detail::failurePlace(F);
  target.failures->lines.push_back((place.empty() ? "" : place + ": ") +
                                   what.str());
}

// Values in failure reports.

void reportContext(const Node *node) {
  // A null node still prints an empty name, so the report keeps its form. A node inside a function
  // prints as "In 'conv' From 'main'", the second half coming from the Function overload; a node
  // without a parent prints its name alone.
  if (!node) {
    verifyReport("In ''");
    return;
  }
  verifyReport("In '");
  verifyReport(node->getName());
  verifyReport("'");
  if (const Function *F = node->getParent()) {
    verifyReport(" ");
    reportContext(F);
  }
}

void reportContext(const Function *F) {
  verifyReport("From '");
  verifyReport(F ? F->getName() : llvm::StringRef());
  verifyReport("'");
}

void reportNodeDescription(const Node *node) { verifyReport(node->getDebugDesc()); }

void reportContext(const Type &T) {
  std::string s;
  llvm::raw_string_ostream os(s);
  os << T;
  verifyReport(os.str());
}
void reportContext(const Type *T) { reportContext(*T); }
void reportContext(bool b) { verifyReport(b ? "1" : "0"); }
void reportContext(uint64_t v) { verifyReport(std::to_string(v)); }
void reportContext(int64_t v) { verifyReport(std::to_string(v)); }
void reportContext(unsigned v) { verifyReport(std::to_string(v)); }
void reportContext(int v) { verifyReport(std::to_string(v)); }
void reportContext(float v) {
  std::string s;
  llvm::raw_string_ostream os(s);
  // Either infinity prints as "INF", as in node descriptions.
  os << PrintedFloat{double(v)};
  verifyReport(os.str());
}
void reportContext(ElemKind kind) { verifyReport(Type::getElementName(kind)); }
void reportContext(llvm::StringRef s) { verifyReport(s); }

// Builds the whole list before one write: three entries give "{1, 8, 3}" and an empty list gives
// "{}".
void reportContext(llvm::ArrayRef<unsigned> list) {
  std::string text = "{";
  for (size_t i = 0, e = list.size(); i < e; ++i) {
    if (i) {
      text += ", ";
    }
    text += std::to_string(list[i]);
  }
  text += "}";
  verifyReport(text);
}

// CHECK aborts the process on a shorter list, so rules must establish the rank before building any
// of these shapes. Dimensions beyond the ones read are ignored.
ShapeNHWC::ShapeNHWC(llvm::ArrayRef<dim_t> dims) {
  CHECK_GE(dims.size(), 4u) << "An NHWC shape needs four dimensions";
  n = dims[0];
  h = dims[1];
  w = dims[2];
  c = dims[3];
}

// The letters keep their meaning whatever the order of the dimensions: {1, 3, 8, 9} gives c = 3, h
// = 8 and w = 9, so code that works on the named fields need not know the layout.
ShapeNCHW::ShapeNCHW(llvm::ArrayRef<dim_t> dims) {
  CHECK_GE(dims.size(), 4u) << "An NCHW shape needs four dimensions";
  n = dims[0];
  c = dims[1];
  h = dims[2];
  w = dims[3];
}

ShapeNTHWC::ShapeNTHWC(llvm::ArrayRef<dim_t> dims) {
  CHECK_GE(dims.size(), 5u) << "An NTHWC shape needs five dimensions";
  n = dims[0];
  t = dims[1];
  h = dims[2];
  w = dims[3];
  c = dims[4];
}

ShapeNCTHW::ShapeNCTHW(llvm::ArrayRef<dim_t> dims) {
  CHECK_GE(dims.size(), 5u) << "An NCTHW shape needs five dimensions";
  n = dims[0];
  c = dims[1];
  t = dims[2];
  h = dims[3];
  w = dims[4];
}

void reportContext(const ShapeNHWC &s) {
  verifyReport("NHWC: ");
  // The braced list is a temporary that lives until the end of this call. Keeping the ArrayRef in
  // a local variable would leave it pointing at dead storage.
  reportContext(llvm::ArrayRef<unsigned>({s.n, s.h, s.w, s.c}));
}
void reportContext(const ShapeNCHW &s) {
  verifyReport("NCHW: ");
  reportContext(llvm::ArrayRef<unsigned>({s.n, s.c, s.h, s.w}));
}
void reportContext(const ShapeNTHWC &s) {
  verifyReport("NTHWC: ");
  reportContext(llvm::ArrayRef<unsigned>({s.n, s.t, s.h, s.w, s.c}));
}
void reportContext(const ShapeNCTHW &s) {
  verifyReport("NCTHW: ");
  reportContext(llvm::ArrayRef<unsigned>({s.n, s.c, s.t, s.h, s.w}));
}

namespace detail {
// Writes the part of a report that precedes the operands; it ends in a newline so that the two
// values can follow directly.
void reportComparison(const char *msg, const char *compareName) {
  verifyReport(msg);
  verifyReport("\nFor comparison `LHS ");
  verifyReport(compareName);
  verifyReport(" RHS` with:\n");
}
} // namespace detail

// Check helpers.

bool checkSameType(NodeValue a, NodeValue b, const Node *parent) {
  return expectCompareTrue("Mismatching type", *a.getType(), *b.getType(),
                           parent);
}

bool checkSameShape(NodeValue a, NodeValue b, const Node *parent) {
  return expectCompareTrue("Mismatching dimensions", a.dims(), b.dims(),
                           parent);
}

bool checkType(NodeValue a, ElemKind kind, const Node *parent) {
  return expectCompareTrue("Mismatching element type", a.getElementType(),
                           kind, parent);
}

bool checkType(llvm::StringRef prefix, NodeValue a, ElemKind kind,
               const Node *parent) {
  // The message is held in a local string because the helper receives a bare pointer into it,
  // which has to stay valid through the call.
  std::string msg = prefix.str() + ", Mismatching element type";
  return expectCompareTrue(msg.c_str(), a.getElementType(), kind, parent);
}

bool checkType(NodeValue a, llvm::ArrayRef<ElemKind> allowed,
               const Node *parent) {
  return expectCompareTrue("Mismatching element type", a.getElementType(),
                           allowed, parent);
}

bool checkType(llvm::StringRef prefix, NodeValue a,
               llvm::ArrayRef<ElemKind> allowed, const Node *parent) {
  std::string msg = prefix.str() + ", Mismatching element type";
  return expectCompareTrue(msg.c_str(), a.getElementType(), allowed, parent);
}

bool checkSameIsQuantized(TypeRef a, TypeRef b, const Node *parent) {
  return expectCompareTrue("Mismatching isQuantized", a->isQuantizedType(),
                           b->isQuantizedType(), parent);
}

// A type that is not quantized passes without its parameters being read. A wrong scale returns at
// once, so when both parameters differ only the scale is reported.
bool checkNotQuantizedOrSameParams(TypeRef a, float scale, int32_t offset,
                                   const Node *parent) {
  if (!a->isQuantizedType()) {
    return true;
  }
  if (!expectCompareTrue("Mismatching scale", a->getScale(), scale, parent)) {
    return false;
  }
  return expectCompareTrue("Mismatching offset", a->getOffset(), offset,
                           parent);
}

// The test is not symmetric. If b is not quantized, a must not be either; if b is quantized and a
// is not, the result is true. Callers that need both to agree also use checkSameIsQuantized, as
// checkTypeIgnoreShape does.
bool checkNotQuantizedOrSameParams(TypeRef a, TypeRef b, const Node *parent) {
  if (!b->isQuantizedType()) {
    return checkSameIsQuantized(a, b, parent);
  }
  return checkNotQuantizedOrSameParams(a, b->getScale(), b->getOffset(),
                                       parent);
}

bool checkTypeIgnoreShape(NodeValue a, NodeValue b, const Node *parent) {
  bool valid = expectCompareTrue("Mismatching element type",
                                 a.getElementType(), b.getElementType(),
                                 parent);
  valid &= checkSameIsQuantized(a.getType(), b.getType(), parent);
  valid &= checkNotQuantizedOrSameParams(a.getType(), b.getType(), parent);
  return valid;
}

namespace {

/// Inserts \p N under its name; a clash is reported with both definitions.
bool insertAndReport(llvm::StringMap<const Node *> &nameToNode, const Node &N,
                     const Function &F) {
  // try_emplace leaves an existing entry alone, so after a clash the map still holds the first
  // definition and a third node of the same name is reported against that one too.
  auto res = nameToNode.try_emplace(N.getName(), &N);
  if (expectCompareTrue("Node is not unique", res.second, true, &F)) {
    return true;
  }
  std::string text = "The node with name '" + N.getName().str() +
                     "' conflicts with a previous definition:\n" +
                     "Current definition: " + N.getDebugDesc() + "\n" +
                     "Previous definition: " +
                     res.first->second->getDebugDesc();
  verifyReport(text);
  return false;
}

} // namespace

// The order of the stages matters: later ones follow producers, read input shapes or call the
// kinds' own rules, and rely on earlier ones having ended the run or marked the nodes they cannot
// handle. Most checks are joined with &=, which does not short-circuit, so checking goes on after
// a failure.
bool Function::verify(TensorLayoutCommon *layouts) const {
  bool valid = true;
  const Module &M = *parent_;

  // The layout rules and the kinds' own rules follow producers: on a cycle
  // they would never end.
  if (const Node *N = findNodeOnCycle(*this)) {
    const std::string text = "The graph has a cycle through node '" +
                             N->getName().str() + "'";
    // The text is passed on twice because the two sinks are separate: verifyReport serves the
    // stream and noteVerifyFailure the collector.
    verifyReport(text + "\n");
    noteVerifyFailure(N, this, text);
    return false;
  }

  // Layouts.
  VLOG(1) << "Layout requirements checking is "
          << (flags::DisableLayoutVerifying ? "disabled" : "enabled");
  if (!flags::DisableLayoutVerifying) {
    // Passing a backend's rules replaces the canonical ones. If those rules are not enabled, no
    // layout check takes place; there is no fall back to the canonical layouts.
    if (layouts) {
      // A backend's own rules count only once it enables them.
      if (layouts->isEnabled()) {
        valid = expectCompareTrue(
            "Expected correct backend-specific layouts for the graph",
            verifyLayouts(*this, *layouts, /* verbose */ true), true, this);
      }
    } else {
      auto &canonical =
          TensorLayoutSingleton<CanonicalTensorLayout>::getInstance();
      valid = expectCompareTrue(
          "Expected correct Tarq canonical layouts for the graph",
          verifyLayouts(*this, canonical, /* verbose */ true), true, this);
    }
  }

  // Names of the constants this function reads, then of its nodes.
  llvm::StringMap<const Node *> nameToNode;
  for (const Constant *C : findConstants()) {
    valid &= insertAndReport(nameToNode, *C, *this);
    valid &= expectCompareTrue("Constant and its payload must have same type",
                               *C->getType(0), C->getPayload().getType(), C);
  }
  // Clearing the map makes constants and nodes two separate name spaces here: a node may share its
  // name with a constant, but not with another node.
  nameToNode.clear();
  for (const Node &N : nodes_) {
    valid &= insertAndReport(nameToNode, N, *this);
  }

  // Every input is registered with its producer, which is part of the graph.
  llvm::DenseSet<const Node *> inFunction;
  for (const Node &N : nodes_) {
    inFunction.insert(&N);
  }
  // Storage is taken from the module, not from findConstants, so an input may refer to any
  // constant or placeholder the module owns.
  llvm::DenseSet<const Node *> storage;
  for (const Constant *C : M.getConstants()) {
    storage.insert(C);
  }
  for (const Placeholder *PH : M.getPlaceholders()) {
    storage.insert(PH);
  }
  // The registrations in the users lists of everything the nodes may read,
  // gathered once: looking each input up in its producer's list would be
  // quadratic for a producer with many users.
  using Registration = std::tuple<const Node *, const Node *, unsigned>;
  // The key is user, producer and result number. A node that reads result 0 and result 1 of the
  // same producer therefore needs two registrations, while two inputs reading the same result look
  // up one key.
  std::set<Registration> registered;
  auto gather = [&](const Node *producer) {
    for (const NodeUse &use : producer->getUsers()) {
      registered.insert(
          {use.getUser(), producer, use.getSite()->getResNo()});
    }
  };
  for (const Node &N : nodes_) {
    gather(&N);
  }
  for (const Node *S : storage) {
    gather(S);
  }
  // Nodes missing an input that is not optional: their kinds' rules and
  // descriptions would read it, so they are reported once and skipped.
  llvm::DenseSet<const Node *> incomplete;
  for (const Node &N : nodes_) {
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      NodeValue v = N.getNthInput(i);
      if (!v.getNode()) {
        if (!N.isOptionalNthInput(i)) {
          incomplete.insert(&N);
        }
        // An absent optional input is no fault; an absent one that is not
        // optional is reported here, and every later step skips both.
        valid &= expectCompareTrue("Every input of a node must hold a value",
                                   N.isOptionalNthInput(i), true, &N);
        continue;
      }
      bool foundUser = registered.count({&N, v.getNode(), v.getResNo()});
      if (!foundUser) {
        // Reported by hand, because the collected line also names the input's index and producer.
        // Nothing here clears valid; the foundUser line below does that.
        const char *text = "Any node referencing another node N must be in "
                           "the use-list of the node N";
        verifyReport(text);
        noteVerifyFailure(&N, this,
                          std::string(text) + " (input " + std::to_string(i) +
                              ", '" + v.getNode()->getName().str() + "')");
      }
      bool inGraph = inFunction.count(v.getNode()) || storage.count(v.getNode());
      valid &= foundUser;
      valid &= expectCompareTrue(
          "Every node referenced by one of the graph nodes should be part of "
          "the graph",
          inGraph, true, &N);
    }
  }

  // Every use of a node refers to it.
  for (const Node &N : nodes_) {
    for (const NodeUse &use : N.getUsers()) {
      // The explicit template argument makes both sides plain node pointers, so the check compares
      // identity and not the contents of the nodes.
      valid &= expectCompareTrue<const Node *>(
          "All uses of a node should refer to this node",
          use.getSite()->getNode(), &N, &N);
    }
  }

  // Every result type is one of the module's.
  for (const Node &N : nodes_) {
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      valid &= expectCompareTrue(
          "Every type used by one of the graph nodes should be part of the "
          "graph",
          M.hasType(*N.getType(i)), true, &N);
    }
  }

  // Empty tensors end the verification.
  std::string dimsText;
  auto dimsToText = [&](llvm::ArrayRef<dim_t> dims) {
    // The string is shared by successive calls and the stream appends to it, so it must be emptied
    // first.
    dimsText.clear();
    llvm::raw_string_ostream os(dimsText);
    os << llvm::ArrayRef<unsigned>(dims.data(), dims.size());
    return os.str();
  };
  auto hasZeroDim = [](llvm::ArrayRef<dim_t> dims) {
    return std::find(dims.begin(), dims.end(), 0u) != dims.end();
  };
  // Logged on standard error, or written where the caller's reports go.
  auto reportEmpty = [&](const Node &N, const char *what, unsigned i,
                         const char *where, llvm::ArrayRef<dim_t> dims) {
    std::string found = std::string("Found 0 volume ") + what + " in the " +
                        std::to_string(i) + " " + what;
    std::string dimsPart = " with dims " + dimsToText(dims);
    // The log or stream gets the node's full description, while the collector gets only the short
    // form, since noteVerifyFailure adds the node's name itself.
    std::string text =
        found + " " + where + " node " + N.toString() + dimsPart;
    if (verifyReportsToStandardError()) {
      LOG(ERROR) << text;
    } else {
      verifyReport(text + "\n");
    }
    noteVerifyFailure(&N, this, found + dimsPart);
  };
  for (const Node &N : nodes_) {
    if (incomplete.count(&N)) {
      continue;
    }
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      // The producer is tested first because an absent optional input has no dims to read. Inputs
      // are looked at before results, and the first empty tensor ends the run.
      if (N.getNthInput(i).getNode() && hasZeroDim(N.getNthInput(i).dims())) {
        reportEmpty(N, "input", i, "to", N.getNthInput(i).dims());
        return false;
      }
    }
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      if (hasZeroDim(N.dims(i))) {
        reportEmpty(N, "result", i, "from", N.dims(i));
        return false;
      }
    }
  }

  // A fused row-wise value is a table whose rows end in their scale and
  // offset; the tensor code and the kernels take no other shape, nor do the
  // rules below. Each value is reported once: a result at its node, a
  // constant or placeholder at its first user.
  bool fusedShapes = true;
  auto checkFusedShape = [&](const Node &N, const std::string &what,
                             TypeRef T) {
    if (T->hasFusedRowShape()) {
      return;
    }
    const std::string text =
        "The " + what + " of the fused row-wise type " + T->toString() +
        " needs two dimensions and rows of at least " +
        std::to_string(getFusedRowTrailerBytes(T->getElementType())) + " bytes";
    reportContext(&N);
    verifyReport("\n" + text + "\n");
    noteVerifyFailure(&N, this, text);
    fusedShapes = false;
  };
  llvm::DenseSet<const Node *> storageSeen;
  for (const Node &N : nodes_) {
    if (incomplete.count(&N)) {
      continue;
    }
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      const Node *in = N.getNthInput(i).getNode();
      // The insertion stands last so that only storage enters the set, and only its first reader
      // gets past it. Inputs produced by other nodes are skipped because they are checked as
      // results of their producers.
      if (in && llvm::isa<Storage>(in) && storageSeen.insert(in).second) {
        checkFusedShape(N, "input " + in->getName().str(),
                        N.getNthInput(i).getType());
      }
    }
    for (unsigned i = 0, e = N.getNumResults(); i < e; ++i) {
      checkFusedShape(N, "result " + std::to_string(i), N.getType(i));
    }
  }
  if (!fusedShapes) {
    return false;
  }

  // Each node: its own rules, and the write discipline of placeholders.
  llvm::DenseMap<const Placeholder *, const Node *> writers;
  // Keeps the order in which placeholders were first written. Iterating the DenseMap instead would
  // follow pointer hashes, and the order of the reports could change from run to run.
  std::vector<const Placeholder *> writtenOrder;
  for (const Node &N : nodes_) {
    valid &= expectCompareTrue<const Function *>(
        "Node is not linked to the function it belongs", N.getParent(), this,
        &N);
    if (incomplete.count(&N)) {
      continue;
    }
    valid &= N.verifyNode(/* knownInParent */ true);
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      const Node *W = N.getNthInput(i).getNode();
      if (!W || !N.isOverwrittenNthInput(i)) {
        continue;
      }
      valid &= expectCompareTrue("Constants can never be used as an "
                                 "overwritten input",
                                 llvm::isa<Constant>(W), false, W);
      const auto *PH = llvm::dyn_cast<Placeholder>(W);
      if (!PH) {
        continue;
      }
      auto it = writers.find(PH);
      if (!expectCompareTrue("Placeholder has more than one write",
                             it == writers.end(), true, PH)) {
        // The iterator still refers to the earlier writer here, so this report has to come before
        // the map entry is overwritten below. With three writers, the third is reported against
        // the second.
        verifyReport("Placeholder " + PH->getDebugDesc(false) + "\n" +
               "has more than one write; second writer found:\n" +
               N.getDebugDesc() + "\n" + it->second->getDebugDesc() + "\n");
        valid = false;
      }
      if (it == writers.end()) {
        writtenOrder.push_back(PH);
      }
      writers[PH] = &N;
    }
  }

  // A placeholder written in place by anything but a Save is read by its
  // writer alone.
  for (const Placeholder *PH : writtenOrder) {
    const Node *W = writers[PH];
    if (llvm::isa<SaveNode>(W)) {
      continue;
    }
    // A placeholder belongs to the module, so its users can sit in other functions; those are
    // skipped. If A writes the placeholder in place and B of this function reads it, then U is B,
    // W is A and the check fails at B.
    for (const NodeUse &use : PH->getUsers()) {
      const Node *U = use.getUser();
      if (U->getParent() != this) {
        continue;
      }
      valid &= expectCompareTrue<const Node *>(
          "Implicit read after write memory dependency may not be honored", U,
          W, U);
    }
  }
  return valid;
}

bool Function::verify(TensorLayoutCommon *layouts,
                      llvm::raw_ostream *os) const {
  VerifyReportScope scope(os);
  return verify(layouts);
}

Error Function::verifyOrError(TensorLayoutCommon *layouts) const {
  VerifyFailures failures;
  bool valid;
  {
    // The inner block ends the scope before the failures are formatted and the Error is made, so
    // the previous target is back by then. The collector is declared outside the block because the
    // scope points to it.
    VerifyReportScope scope(nullptr, &failures);
    valid = verify(layouts);
  }
  if (valid) {
    return Error::success();
  }
  return MAKE_ERR(failures.toString("Function verification failed."));
}

bool Module::verify(llvm::raw_ostream *os) const {
  VerifyReportScope scope(os);
  return verify();
}

Error Module::verifyOrError() const {
  VerifyFailures failures;
  bool valid;
  {
    // Works as in Function::verifyOrError: no text is written, and the failures counted on this
    // thread become the message of the Error.
    VerifyReportScope scope(nullptr, &failures);
    valid = verify();
  }
  if (valid) {
    return Error::success();
  }
  return MAKE_ERR(failures.toString("Module verification failed."));
}

} // namespace tarq
