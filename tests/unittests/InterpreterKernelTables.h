// Table helpers for the interpreter's kernel tests: tensors written as
// (kind, dims, values) rows, one program per case, values compared exactly
// (NaN matches NaN, zeros keep their sign).

#ifndef TARQ_TESTS_INTERPRETERKERNELTABLES_H
#define TARQ_TESTS_INTERPRETERKERNELTABLES_H

#include "InterpreterTestUtils.h"

#include "gtest/gtest.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarq {
namespace testing_tables {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/// One tensor of a case: its type and its elements in row-major order.
struct TensorSpec {
  ElemKind kind;
  std::vector<dim_t> dims;
  std::vector<double> values;
  float scale{1.0f};
  int32_t offset{0};
  /// Rows (the innermost dimension) padded to a multiple of this many
  /// elements (0: dense).
  dim_t align{0};

  Type type() const {
    Type base = isQuantizedElemKind(kind) ? Type(kind, dims, scale, offset)
                                          : Type(kind, dims);
    if (align == 0 || dims.size() < 2) {
      return base;
    }
    // Alignments are in bytes and round up the stride of their dimension.
    std::vector<dim_t> alignments(dims.size(), 1);
    alignments[dims.size() - 2] = align * Type::getElementSize(kind);
    return Type::newShape(base, dims, alignments);
  }
};

inline TensorSpec V(ElemKind k, std::vector<dim_t> dims,
                    std::vector<double> values) {
  return {k, std::move(dims), std::move(values)};
}
inline TensorSpec Q(ElemKind k, std::vector<dim_t> dims,
                    std::vector<double> values, float scale, int32_t offset) {
  return {k, std::move(dims), std::move(values), scale, offset};
}
/// The same tensor with its innermost dimension padded to \p a elements.
inline TensorSpec padded(TensorSpec s, dim_t a) {
  s.align = a;
  return s;
}

/// Element \p i (row-major) of \p t, through its strides.
inline size_t slotOfIndex(const Tensor &t, size_t i) {
  const auto dims = t.dims();
  const auto strides = t.getType().strides();
  size_t slot = 0;
  for (size_t d = dims.size(); d-- > 0;) {
    slot += (i % dims[d]) * strides[d];
    i /= dims[d];
  }
  return slot;
}

template <class S> void storeAs(char *p, double v) {
  S s;
  if constexpr (std::is_same<S, float16>::value ||
                std::is_same<S, bfloat16>::value) {
    s = S(float(v));
  } else {
    s = S(v);
  }
  std::memcpy(p, &s, sizeof(S));
}
template <class S> double loadAs(const char *p) {
  S s;
  std::memcpy(&s, p, sizeof(S));
  if constexpr (std::is_same<S, float16>::value ||
                std::is_same<S, bfloat16>::value) {
    return double(float(s));
  } else {
    return double(s);
  }
}

/// Writes \p values into \p t element by element in its own storage type.
inline void fill(Tensor &t, const std::vector<double> &values) {
  const unsigned es = t.getType().getElementSize();
  char *base = t.getUnsafePtr();
  for (size_t i = 0; i < values.size(); ++i) {
    char *p = base + slotOfIndex(t, i) * es;
    const double v = values[i];
    switch (t.getElementType()) {
    case ElemKind::FloatTy: storeAs<float>(p, v); break;
    case ElemKind::Float16Ty: storeAs<float16>(p, v); break;
    case ElemKind::BFloat16Ty: storeAs<bfloat16>(p, v); break;
    case ElemKind::Float64Ty: storeAs<double>(p, v); break;
    case ElemKind::Int8QTy: storeAs<int8_t>(p, v); break;
    case ElemKind::Int16QTy: storeAs<int16_t>(p, v); break;
    case ElemKind::Int32QTy:
    case ElemKind::Int32ITy: storeAs<int32_t>(p, v); break;
    case ElemKind::Int64ITy:
    case ElemKind::Int64QTy: storeAs<int64_t>(p, v); break;
    default: storeAs<uint8_t>(p, v); break;
    }
  }
}

/// The elements of \p t in row-major order, as doubles.
inline std::vector<double> read(const Tensor &t) {
  const unsigned es = t.getType().getElementSize();
  const char *base = t.getUnsafePtr();
  std::vector<double> out(t.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const char *p = base + slotOfIndex(t, i) * es;
    switch (t.getElementType()) {
    case ElemKind::FloatTy: out[i] = loadAs<float>(p); break;
    case ElemKind::Float16Ty: out[i] = loadAs<float16>(p); break;
    case ElemKind::BFloat16Ty: out[i] = loadAs<bfloat16>(p); break;
    case ElemKind::Float64Ty: out[i] = loadAs<double>(p); break;
    case ElemKind::Int8QTy: out[i] = loadAs<int8_t>(p); break;
    case ElemKind::Int16QTy: out[i] = loadAs<int16_t>(p); break;
    case ElemKind::Int32QTy:
    case ElemKind::Int32ITy: out[i] = loadAs<int32_t>(p); break;
    case ElemKind::Int64ITy:
    case ElemKind::Int64QTy: out[i] = double(loadAs<int64_t>(p)); break;
    default: out[i] = loadAs<uint8_t>(p); break;
    }
  }
  return out;
}

/// Exact equality of kernel results: NaN matches NaN, zeros their sign.
inline bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b);
  }
  return a == b && std::signbit(a) == std::signbit(b);
}

inline std::string show(const std::vector<double> &v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    s += (i ? ", " : "") + std::to_string(v[i]);
  }
  return s + "}";
}

inline void expectValues(const std::vector<double> &got,
                         const std::vector<double> &want,
                         const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(sameValue(got[i], want[i]))
        << what << ": element " << i << " is " << got[i] << ", expected "
        << want[i] << " (all: " << show(got) << ")";
  }
}

/// Builds one instruction over the case's operands (outputs first).
using BuildFn =
    std::function<void(IRBuilder &, const std::vector<Value *> &operands)>;

/// A program of one instruction: \p outs are fresh (prefilled) buffers,
/// \p ins the inputs; returns the outputs, or the run's error text in
/// \p error.
struct KernelRun {
  std::vector<std::vector<double>> outputs;
  std::string error;
};
inline KernelRun runKernel(const std::vector<TensorSpec> &outs,
                           const std::vector<TensorSpec> &ins,
                           const BuildFn &build) {
  IRProgram P;
  std::vector<Value *> operands;
  std::vector<WeightVar *> outVars;
  for (size_t i = 0; i < outs.size(); ++i) {
    WeightVar *W = P.var("out" + std::to_string(i), outs[i].type());
    fill(P.tensor(W), outs[i].values);
    operands.push_back(W);
    outVars.push_back(W);
  }
  for (size_t i = 0; i < ins.size(); ++i) {
    WeightVar *W = P.var("in" + std::to_string(i), ins[i].type());
    fill(P.tensor(W), ins[i].values);
    operands.push_back(W);
  }
  build(P.builder(), operands);
  KernelRun result;
  result.error = P.runError();
  for (WeightVar *W : outVars) {
    result.outputs.push_back(read(P.tensor(W)));
  }
  return result;
}

} // namespace testing_tables
} // namespace tarq

#endif // TARQ_TESTS_INTERPRETERKERNELTABLES_H
