#ifndef TARQ_GRAPH_TENSORLAYOUT_H
#define TARQ_GRAPH_TENSORLAYOUT_H

#include "tarq/Base/Type.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarq {

class Function;
class Node;

/// The parsed form of a layout text: one description per dimension, each a
/// one-byte name ("N", "C", "H", "W", "T", "*" for any) followed by its
/// extensions in brackets: the alignment "[a=64]" (also written "[64]") and
/// custom attributes such as "[vec:8]". Blanks and NUL bytes between items
/// are skipped. A layout has at most six dimensions: further dimension
/// items, and extensions before the first dimension, are ignored.
class TensorLayoutDescription {
public:
  /// Parses \p text; the empty text gives no dimensions.
  explicit TensorLayoutDescription(const std::string &text);
  /// One dimension per description (at most six); the serialized form is
  /// their concatenation, extensions included.
  explicit TensorLayoutDescription(llvm::ArrayRef<std::string> dims);
  TensorLayoutDescription(const TensorLayoutDescription &) = default;
  TensorLayoutDescription &operator=(const TensorLayoutDescription &) = default;
  virtual ~TensorLayoutDescription() = default;

  size_t getNumDims() const { return numDims_; }
  llvm::ArrayRef<std::string> getDims() const { return {dims_, numDims_}; }
  llvm::StringRef getNthDimDescription(size_t n) const;
  /// After parsing, the dimension names without extensions; otherwise the
  /// full descriptions in order.
  const std::string &getSerializedLayout() const { return serializedLayout_; }

  /// The alignment in bytes that dimension \p n requires (1 without one).
  size_t getAlignment(size_t n) const;
  /// The alignment \p dimDesc states: 1 without "a=", 0 when no number
  /// follows it or the number does not fit.
  static size_t getAlignment(const std::string &dimDesc);
  llvm::StringRef setAlignment(size_t n, size_t align);
  /// Replaces or adds the attribute \p name (separator included, as in
  /// "a=" or "vec:") of dimension \p n, and rebuilds the serialized form.
  llvm::StringRef setAttribute(size_t n, llvm::StringRef name,
                               llvm::StringRef value);
  /// The value of attribute \p name of dimension \p n, or "".
  std::string getAttribute(size_t n, llvm::StringRef name) const;
  /// Removes attribute \p name with its brackets from \p dimDesc.
  static void removeAttribute(const std::string &name, std::string &dimDesc);
  /// Rebuilds the serialized form from the full descriptions.
  void reconstructSerialized();

  /// True when every byte of the serialized form is "*" (or there is none).
  bool isAnyLayout() const;
  /// Same number of dimensions and the same serialized form.
  bool isSameLayout(const TensorLayoutDescription &rhs) const;
  std::string getDebugDesc() const;

  /// Reads \p text into this description.
  void parse(llvm::StringRef text);

protected:
  /// Reads an alignment after "[" from \p text, consuming it.
  void parseOfficialExtensions(llvm::StringRef &text, unsigned idx);
  /// Reads a custom attribute after "[" from \p text, consuming it.
  virtual void parseCustomExtensions(llvm::StringRef &text, unsigned idx);

private:
  std::string dims_[maxTensorDimensions];
  std::string serializedLayout_;
  size_t numDims_{0};
};

/// The process-wide table of layouts by name, which grows as names are
/// resolved. Each description it holds lives, at the same address, until
/// the table is destroyed; the table is safe to use from several threads.
class LayoutNameMap {
public:
  /// A table holding the predefined layouts "NCHW", "NHWC", "HWNC", "CNHW"
  /// and "N".
  LayoutNameMap();
  LayoutNameMap(const LayoutNameMap &) = delete;
  LayoutNameMap &operator=(const LayoutNameMap &) = delete;

  /// The description of \p name, parsed and added when it is new. A name
  /// that parses to no dimensions is recorded without a description.
  const TensorLayoutDescription *getOrAdd(const std::string &name);
  bool contains(const std::string &name) const;
  size_t size() const;

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<TensorLayoutDescription>>
      map_;
};

/// The description of layout \p name: none for an empty name or one of "*"
/// only; otherwise \p map's entry, added when new.
const TensorLayoutDescription *getLayoutFromName(const std::string &name,
                                                 LayoutNameMap &map);

/// The layout rules of a backend: the layout each node input must arrive
/// in and each node result has, as layout texts, and whether a type meets
/// a layout. A provider made on a context provider routes the questions
/// that rules ask about other nodes, and the tables, to it.
class TensorLayoutCommon {
public:
  TensorLayoutCommon();
  explicit TensorLayoutCommon(TensorLayoutCommon *ctxTensorLayout);
  TensorLayoutCommon(const TensorLayoutCommon &) = delete;
  TensorLayoutCommon &operator=(const TensorLayoutCommon &) = delete;

  /// The any layout of \p dims dimensions (at most six).
  virtual std::string getDefaultNDLayout(unsigned dims) const;
  virtual std::string getNthInputLayoutRequirements(const Node *node, size_t n);
  virtual std::string getNthResultLayoutRequirements(const Node *node,
                                                     size_t n);
  /// The context provider's answer when there is one, else this one's.
  virtual std::string getNthInputLayoutRequirementsImpl(const Node *node,
                                                        size_t n);
  virtual std::string getNthResultLayoutRequirementsImpl(const Node *node,
                                                         size_t n);
  /// True when \p ty has \p expected's rank, every stride (in bytes) meets
  /// its dimension's alignment, and \p provided (when given) matches
  /// \p expected letter by letter, "*" matching any letter.
  virtual bool isSatisfiedBy(const Type *ty,
                             const TensorLayoutDescription &expected,
                             const TensorLayoutDescription *provided) const;
  /// The any layouts of ranks 0 to 6.
  virtual llvm::ArrayRef<TensorLayoutDescription> getLayoutsForDims() const;
  virtual LayoutNameMap &getLayoutNameToLayoutDescription() const;
  virtual ~TensorLayoutCommon();

  /// Whether verification enforces these rules for a backend.
  bool isEnabled() const { return enabled_; }

protected:
  bool enabled_{false};

private:
  TensorLayoutCommon *ctxTensorLayout_{nullptr};
  static LayoutNameMap layoutNameToLayoutDescription_;
};

/// The one process-wide instance of \p T, made on first use.
template <typename T> class TensorLayoutSingleton {
public:
  static T &getInstance() {
    static std::unique_ptr<T> instance(new T());
    return *instance;
  }

protected:
  TensorLayoutSingleton() = default;
  virtual ~TensorLayoutSingleton() = default;
};

/// The system's own layout rules: every 4-D tensor that enters or leaves a
/// node is NHWC unless the node accepts any layout; storage, transposes
/// and reshapes keep the layouts they name.
class CanonicalTensorLayout final
    : public TensorLayoutCommon,
      public TensorLayoutSingleton<CanonicalTensorLayout> {
public:
  std::string getDefaultNDLayout(unsigned dims) const override;
  std::string getNthInputLayoutRequirements(const Node *node,
                                            size_t n) override;
  std::string getNthResultLayoutRequirements(const Node *node,
                                             size_t n) override;
  /// Data-parallel nodes and the kinds that work in any order of
  /// dimensions.
  bool acceptsAnyLayout(const Node *node) const;

private:
  friend class TensorLayoutSingleton<CanonicalTensorLayout>;
  CanonicalTensorLayout() = default;
};

/// True when the layout \p provided for a value of type \p ty agrees with
/// the layout \p expected of it by \p node. A disagreement is reported on
/// standard error, headed by \p prefix, when \p verbose.
bool checkSameLayout(llvm::StringRef provided, llvm::StringRef expected,
                     const Type *ty, const Node *node,
                     const std::string &prefix,
                     const TensorLayoutCommon &provider, bool verbose);

/// True when every input of every node of \p F arrives in the layout that
/// \p provider requires of it; each disagreement is reported when
/// \p verbose.
bool verifyLayouts(const Function &F, TensorLayoutCommon &provider,
                   bool verbose = true);

} // namespace tarq

#endif // TARQ_GRAPH_TENSORLAYOUT_H
