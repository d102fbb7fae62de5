#ifndef TARQ_LLVMIRCODEGEN_KEPTONUNWIND_H
#define TARQ_LLVMIRCODEGEN_KEPTONUNWIND_H

#include <exception>
#include <memory>
#include <utility>

namespace tarq {

/// The owner of an LLVM object that lets go of it, without destroying it,
/// when the stack unwinds past it. LLVM, built without exceptions, leaves
/// what it was working on half done (and its locks taken) when the
/// std::bad_alloc of memory it cannot have passes through it; destroying
/// such an object could crash or wait forever, so it is lost instead, with
/// the memory it holds. The compile that made it ends with an error.
template <typename T> class KeptOnUnwind {
public:
  explicit KeptOnUnwind(std::unique_ptr<T> object)
      : object_(std::move(object)) {}
  ~KeptOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) {
      (void)object_.release();
    }
  }
  KeptOnUnwind(const KeptOnUnwind &) = delete;
  KeptOnUnwind &operator=(const KeptOnUnwind &) = delete;

  T *get() const { return object_.get(); }
  T &operator*() const { return *object_; }
  T *operator->() const { return object_.get(); }
  /// Hands the object on; this owner is then empty.
  std::unique_ptr<T> take() { return std::move(object_); }

private:
  std::unique_ptr<T> object_;
  /// The exceptions in flight when the owner was made.
  const int exceptions_ = std::uncaught_exceptions();
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_KEPTONUNWIND_H
