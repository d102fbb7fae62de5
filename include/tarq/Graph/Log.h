#ifndef TARQ_GRAPH_LOG_H
#define TARQ_GRAPH_LOG_H

#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <memory>
#include <string>
#include <vector>

namespace tarq {

class Module;
class Node;
class NodeValue;

/// One entry of the compilation log: a named scope or a record of a node
/// being created, deleted or rewired. Events form a tree; an event owns its
/// children. Every string an event holds is written as an escaped JSON
/// string, so any name yields a valid file.
class LogEvent {
public:
  explicit LogEvent(llvm::StringRef name) : name_(name.str()) {}
  virtual ~LogEvent() = default;
  LogEvent(const LogEvent &) = delete;
  LogEvent &operator=(const LogEvent &) = delete;

  /// Writes the event as a JSON value.
  virtual void dump(llvm::raw_ostream &os) const = 0;
  /// Writes the non-silent children as a JSON array, one per line.
  virtual void dumpChildren(llvm::raw_ostream &os) const;
  /// A silent event writes nothing and is left out of its parent's array.
  virtual bool silent() const { return false; }
  /// A deep copy: same class, same fields, clones of all children. The
  /// copy has no parent until it is placed.
  virtual std::unique_ptr<LogEvent> clone() const = 0;

  /// Appends \p child, which becomes a child of this event; returns it.
  LogEvent *addChild(std::unique_ptr<LogEvent> child);

  const std::string &getName() const { return name_; }
  /// The event holding this one; null until the event is placed.
  LogEvent *getParent() const { return parent_; }
  const std::vector<std::unique_ptr<LogEvent>> &getChildren() const {
    return children_;
  }

protected:
  /// Puts clones of this event's children into \p copy.
  void cloneChildrenInto(LogEvent &copy) const;

private:
  std::string name_;
  LogEvent *parent_{nullptr};
  std::vector<std::unique_ptr<LogEvent>> children_;
};

/// A pass or phase; holds the events logged while it was open.
class LogScope final : public LogEvent {
public:
  explicit LogScope(llvm::StringRef name) : LogEvent(name) {}

  void dump(llvm::raw_ostream &os) const override;
  /// True when every child is silent: scopes without events are not written.
  bool silent() const override;
  std::unique_ptr<LogEvent> clone() const override;
};

/// A node was created. \p inputs holds one "node:result" text per input of
/// the node, without quotes; dump writes each as a JSON string.
class LogCreate final : public LogEvent {
public:
  LogCreate(llvm::StringRef name, llvm::StringRef kind,
            std::vector<std::string> inputs)
      : LogEvent(name), kind_(kind.str()), inputs_(std::move(inputs)) {}
  /// The creation of \p node, with one "name:resNo" text per input.
  explicit LogCreate(const Node &node);

  void dump(llvm::raw_ostream &os) const override;
  std::unique_ptr<LogEvent> clone() const override;

private:
  std::string kind_;
  std::vector<std::string> inputs_;
};

/// A node was deleted.
class LogDelete final : public LogEvent {
public:
  LogDelete(llvm::StringRef name, llvm::StringRef kind)
      : LogEvent(name), kind_(kind.str()) {}
  explicit LogDelete(const Node &node);

  void dump(llvm::raw_ostream &os) const override;
  std::unique_ptr<LogEvent> clone() const override;

private:
  std::string kind_;
};

/// An input of node \p name was replaced. \p before and \p after are
/// "node:result" texts; \p after is "NONE" when the new value has no node.
class LogInputChange final : public LogEvent {
public:
  LogInputChange(llvm::StringRef name, llvm::StringRef kind,
                 llvm::StringRef before, llvm::StringRef after)
      : LogEvent(name), kind_(kind.str()), before_(before.str()),
        after_(after.str()) {}
  /// Input of \p user changed from \p before to \p after ("NONE" when
  /// \p after has no node).
  LogInputChange(const Node &user, const NodeValue &before,
                 const NodeValue &after);

  void dump(llvm::raw_ostream &os) const override;
  std::unique_ptr<LogEvent> clone() const override;

private:
  std::string kind_;
  std::string before_;
  std::string after_;
};

/// The compilation log of a module or a function: a tree of scopes rooted at
/// a scope named "Init", and the scope that receives new events. Not
/// thread-safe; one thread at a time.
class LogContext final {
public:
  /// \p parentModule is the module of a function's log; null for the log of
  /// a module itself.
  explicit LogContext(Module *parentModule);
  LogContext(const LogContext &) = delete;
  LogContext &operator=(const LogContext &) = delete;

  /// Appends \p event to the current scope.
  void pushEvent(std::unique_ptr<LogEvent> event);
  /// Opens a scope inside the current one and makes it current. Scopes are
  /// made whether or not the log is switched on; empty ones are not written.
  void pushLogScope(llvm::StringRef name);
  /// Makes the current scope's parent current. Fatal at the root: pushes and
  /// pops must balance.
  void popLogScope();

  /// A deep copy of the whole log, as a scope named "Init".
  std::unique_ptr<LogScope> getClonedScope() const;

  /// While the compilation log is on, records the creation (deletion) of
  /// \p node in the current scope, or, with \p logIntoModule, in the current
  /// scope of the parent module's log.
  void logNodeCreation(const Node &node, bool logIntoModule = false);
  void logNodeDeletion(const Node &node, bool logIntoModule = false);
  /// While the compilation log is on, records that an input of \p user
  /// changes from \p before to \p after.
  void logNodeInputChange(const Node &user, const NodeValue &before,
                          const NodeValue &after);

  /// When tarq::flags::DumpCompilationLog is on, writes the log as JSON to
  /// \p fileName ("-" is standard output); otherwise does nothing. A file
  /// that cannot be opened or written is an error.
  Error dumpLog(llvm::StringRef fileName) const;

  const LogScope &getRootScope() const { return logScope_; }
  const LogScope *getCurrentScope() const { return currentScope_; }
  Module *getParentModule() const { return parentModule_; }

private:
  LogScope logScope_{"Init"};
  /// Always logScope_ or a scope below it.
  LogScope *currentScope_;
  Module *parentModule_;
};

/// Opens a scope named \p name in a log for the life of a block (a pass or
/// a phase) and closes it exactly once, at end() or at destruction.
class ScopedLogBlock final {
public:
  ScopedLogBlock(std::shared_ptr<LogContext> logContext, llvm::StringRef name);
  ~ScopedLogBlock();
  ScopedLogBlock(const ScopedLogBlock &) = delete;
  ScopedLogBlock &operator=(const ScopedLogBlock &) = delete;

  /// Closes the scope; later calls do nothing.
  void end();

private:
  std::shared_ptr<LogContext> logContext_;
  std::string name_;
  bool ended_{false};
};

} // namespace tarq

#endif // TARQ_GRAPH_LOG_H
