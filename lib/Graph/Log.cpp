/*
 * Records what happens to a graph as a tree of events and writes that tree as JSON. LogContext
 * keeps a cursor into the tree: new events land in the current scope, and ScopedLogBlock opens a
 * scope for as long as it lives. Node events are recorded only while the compilation log flag is
 * on, and dumpLog checks the same flag before it writes. Scopes with nothing to print are left out
 * of the output. A scope has to be closed before the one that encloses it, since closing just
 * moves the cursor to the parent.
 */
#include "tarq/Graph/Log.h"
#include "tarq/Flags/Flags.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/LogVersion.h"
#include "tarq/Graph/Node.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"

#include "glog/logging.h"

using namespace tarq;

namespace {

llvm::cl::opt<bool, /* ExternalStorage */ true> enableCompilationLogOpt(
    "compilation-log", llvm::cl::desc("Dump Compilation Log"),
    llvm::cl::location(tarq::flags::DumpCompilationLog));

// Accepted for compatibility; nothing reads it.
llvm::cl::opt<bool> verboseCompilationLogOpt(
    "verbose-compilation",
    llvm::cl::desc("Log empty passes to Compilation Log"),
    llvm::cl::init(false));

const char *const logVersionNo_ = TARQ_LOG_VERSION;

void writeJSONString(llvm::raw_ostream &os, llvm::StringRef text) {
  os << '"';
  writeJSONStringContents(os, text);
  os << '"';
}

} // namespace

// Takes ownership and returns a plain pointer to the stored event. That pointer survives later
// growth of the list, because only the owning pointers move; pushLogScope relies on this for its
// cursor.
LogEvent *LogEvent::addChild(std::unique_ptr<LogEvent> child) {
  CHECK(child) << "null compilation log event";
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Goes through addChild so that the copied children point to their new parent. Each event's clone
// copies its own children in turn, which makes the copy deep.
void LogEvent::cloneChildrenInto(LogEvent &copy) const {
  for (const auto &child : children_) {
    copy.addChild(child->clone());
  }
}

void LogEvent::dumpChildren(llvm::raw_ostream &os) const {
  os << "[";
  // Turns false only once an event is printed, not when a silent one is passed over: a silent
  // child followed by two printed ones gives a single comma, between the last two.
  bool first = true;
  for (const auto &child : children_) {
    if (child->silent()) {
      continue;
    }
    if (!first) {
      os << ",\n";
    }
    first = false;
    child->dump(os);
  }
  os << "]";
}

void LogScope::dump(llvm::raw_ostream &os) const {
  if (silent()) {
    return;
  }
  os << "{";
  writeJSONString(os, getName());
  os << ":";
  dumpChildren(os);
  os << "}";
}

// Looks down the whole subtree: a scope that holds nothing but empty scopes is silent too, as is
// one without children.
bool LogScope::silent() const {
  for (const auto &child : getChildren()) {
    if (!child->silent()) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<LogEvent> LogScope::clone() const {
  auto copy = std::make_unique<LogScope>(getName());
  cloneChildrenInto(*copy);
  return copy;
}

void LogCreate::dump(llvm::raw_ostream &os) const {
  os << "{\"create\":";
  writeJSONString(os, getName());
  os << ", \"kind\":";
  writeJSONString(os, kind_);
  os << ", \"inputs\": [";
  for (size_t i = 0, e = inputs_.size(); i < e; i++) {
    os << (i == 0 ? "\n" : ",\n");
    writeJSONString(os, inputs_[i]);
  }
  os << "]}";
}

std::unique_ptr<LogEvent> LogCreate::clone() const {
  auto copy = std::make_unique<LogCreate>(getName(), kind_, inputs_);
  cloneChildrenInto(*copy);
  return copy;
}

void LogDelete::dump(llvm::raw_ostream &os) const {
  os << "{\"delete\":";
  writeJSONString(os, getName());
  os << ", \"kind\":";
  writeJSONString(os, kind_);
  os << "}";
}

std::unique_ptr<LogEvent> LogDelete::clone() const {
  auto copy = std::make_unique<LogDelete>(getName(), kind_);
  cloneChildrenInto(*copy);
  return copy;
}

// An input that went from result 0 of x to nothing prints as {"input_change":"add1", "kind":"Add",
// "before":"x:0", "after":"NONE"} for a user add1 of kind Add.
void LogInputChange::dump(llvm::raw_ostream &os) const {
  os << "{\"input_change\":";
  writeJSONString(os, getName());
  os << ", \"kind\":";
  writeJSONString(os, kind_);
  os << ", \"before\":";
  writeJSONString(os, before_);
  os << ", \"after\":";
  writeJSONString(os, after_);
  os << "}";
}

std::unique_ptr<LogEvent> LogInputChange::clone() const {
  auto copy =
      std::make_unique<LogInputChange>(getName(), kind_, before_, after_);
  cloneChildrenInto(*copy);
  return copy;
}

LogContext::LogContext(Module *parentModule)
    : currentScope_(&logScope_), parentModule_(parentModule) {}

void LogContext::pushEvent(std::unique_ptr<LogEvent> event) {
  currentScope_->addChild(std::move(event));
}

void LogContext::pushLogScope(llvm::StringRef name) {
  currentScope_ = static_cast<LogScope *>(
      currentScope_->addChild(std::make_unique<LogScope>(name)));
}

void LogContext::popLogScope() {
  // The root scope was never pushed, so popping it would leave the cursor without a scope to add
  // to.
  CHECK(currentScope_ != &logScope_)
      << "popLogScope without a matching pushLogScope";
  // Only pushLogScope makes a scope current, and it places the new scope in
  // the current one: the parent of a current scope is a scope.
  currentScope_ = static_cast<LogScope *>(currentScope_->getParent());
}

std::unique_ptr<LogScope> LogContext::getClonedScope() const {
  // clone() returns the base type; the cast back holds because LogScope::clone builds a LogScope.
  return std::unique_ptr<LogScope>(
      static_cast<LogScope *>(logScope_.clone().release()));
}

Error LogContext::dumpLog(llvm::StringRef fileName) const {
  if (!flags::DumpCompilationLog) {
    return Error::success();
  }
  llvm::outs() << "Writing compilation log file to: " << fileName << "\n";
  // "-" writes to the same descriptor through another buffer.
  llvm::outs().flush();

  // A file goes into place whole, as every output file does; "-" is
  // standard output, written as it comes.
  std::unique_ptr<OutputFile> file;
  if (fileName != "-") {
    // The callback captures its own copy of the name, so it does not depend on the caller's buffer
    // behind fileName.
    const std::string name = fileName.str();
    ASSIGN_VALUE_OR_RETURN_ERR(
        file, OutputFile::create(
                  fileName,
                  [name](bool writing, llvm::StringRef reason) {
                    return (writing ? "Could not write compilation log file "
                                    : "Could not open compilation log file ") +
                           name + ": " + reason.str();
                  },
                  /*text=*/true));
  }
  llvm::raw_ostream &os = file ? file->os() : llvm::outs();

  os << "{ \"log\":\"Tarq Compilation Log\", \"version\":";
  writeJSONString(os, logVersionNo_);
  os << ", \"commitHash\":";
  writeJSONString(os, TARQ_LOG_COMMIT_HASH);
  os << ", \"commitDate\":";
  writeJSONString(os, TARQ_LOG_COMMIT_DATE);
  os << ", \"passes\":";
  // Calls dumpChildren on the root, not dump, which would print nothing for an empty log; this way
  // "passes" is an array in every case, [] at the least.
  logScope_.dumpChildren(os);
  os << "}\n";

  if (file) {
    return file->commit();
  }
  // Buffered text has to reach the descriptor first, or has_error() could miss a failed write.
  llvm::outs().flush();
  if (llvm::outs().has_error()) {
    std::string reason = llvm::outs().error().message();
    // A stream destroyed with a pending error ends the process.
    llvm::outs().clear_error();
    return MAKE_ERR("Could not write compilation log file " + fileName.str() +
                    ": " + reason);
  }
  return Error::success();
}

ScopedLogBlock::ScopedLogBlock(std::shared_ptr<LogContext> logContext,
                               llvm::StringRef name)
    : logContext_(std::move(logContext)), name_(name.str()) {
  CHECK(logContext_) << "ScopedLogBlock needs a log";
  // Pairs with the pop in end(). Blocks sharing a log must end in reverse order of creation,
  // because popLogScope closes whichever scope is current.
  logContext_->pushLogScope(name_);
}

ScopedLogBlock::~ScopedLogBlock() { end(); }

void ScopedLogBlock::end() {
  // Makes end() safe to repeat: after an explicit call, the one from the destructor must not pop
  // the enclosing scope.
  if (!ended_) {
    logContext_->popLogScope();
  }
  ended_ = true;
}

// Events about nodes.

namespace tarq {

namespace {
std::string valueText(const NodeValue &v) {
  return v.getNode()->getName().str() + ":" + std::to_string(v.getResNo());
}

std::vector<std::string> inputTexts(const Node &node) {
  std::vector<std::string> inputs;
  for (unsigned i = 0, e = node.getNumInputs(); i < e; ++i) {
    NodeValue in = node.getNthInput(i);
    // An unset input still takes a slot, so a position in the list equals the input index: with
    // input 1 unset, the result is like a:0, NONE, b:0.
    inputs.push_back(in.getNode() ? valueText(in) : "NONE");
  }
  return inputs;
}
} // namespace

// Inputs are turned into text here, so rewiring the node later does not alter the recorded event.
LogCreate::LogCreate(const Node &node)
    : LogCreate(node.getName(), node.getKindName(), inputTexts(node)) {}

LogDelete::LogDelete(const Node &node)
    : LogDelete(node.getName(), node.getKindName()) {}

LogInputChange::LogInputChange(const Node &user, const NodeValue &before,
                               const NodeValue &after)
    : LogInputChange(user.getName(), user.getKindName(),
                     before.getNode() ? valueText(before) : "NONE",
                     after.getNode() ? valueText(after) : "NONE") {}

void LogContext::logNodeCreation(const Node &node, bool logIntoModule) {
  if (!flags::DumpCompilationLog) {
    return;
  }
  // With logIntoModule the event goes to the current scope of the module's log, so parentModule_
  // must be set in that case.
  LogContext *target = logIntoModule ? parentModule_->getLogContext() : this;
  target->pushEvent(std::make_unique<LogCreate>(node));
}

void LogContext::logNodeDeletion(const Node &node, bool logIntoModule) {
  if (!flags::DumpCompilationLog) {
    return;
  }
  LogContext *target = logIntoModule ? parentModule_->getLogContext() : this;
  target->pushEvent(std::make_unique<LogDelete>(node));
}

void LogContext::logNodeInputChange(const Node &user, const NodeValue &before,
                                    const NodeValue &after) {
  if (!flags::DumpCompilationLog) {
    return;
  }
  pushEvent(std::make_unique<LogInputChange>(user, before, after));
}

} // namespace tarq
