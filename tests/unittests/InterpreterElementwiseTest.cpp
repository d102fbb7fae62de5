// The interpreter's element-wise kernels, one table per family: (kernel,
// kinds, inputs, expected). Expected values are worked out by hand from the
// documented rounding of each kernel.

#include "InterpreterKernelTables.h"

#include <cfloat>
#include <cstring>
#include <iterator>

using namespace tarq;
using namespace tarq::testing_tables;

namespace {

constexpr ElemKind F = ElemKind::FloatTy;
constexpr ElemKind H = ElemKind::Float16Ty;
constexpr ElemKind B = ElemKind::BFloat16Ty;
constexpr ElemKind I8 = ElemKind::Int8QTy;
constexpr ElemKind I16 = ElemKind::Int16QTy;
constexpr ElemKind I32Q = ElemKind::Int32QTy;
constexpr ElemKind I32 = ElemKind::Int32ITy;
constexpr ElemKind I64 = ElemKind::Int64ITy;
constexpr ElemKind BOOL = ElemKind::BoolTy;

/// A float literal as the single-precision value it names.
double f(double v) { return double(float(v)); }
const double kMin32 = -2147483648.0;
const double kMax32 = 2147483647.0;
const double kMin64 = -9223372036854775808.0;

//===----------------------------------------------------------------------===//
// Binary kernels
//===----------------------------------------------------------------------===//

enum class Bin {
  Add, Sub, Mul, Div, Fmod, Max, Min, Pow,
  BitAnd, BitOr, BitXor, And, Or, Xor,
  EQ, NEQ, LT, LTE,
};

void buildBinary(Bin op, IRBuilder &B, const std::vector<Value *> &o) {
  switch (op) {
  case Bin::Add: B.createElementAddInst("k", o[0], o[1], o[2]); break;
  case Bin::Sub: B.createElementSubInst("k", o[0], o[1], o[2]); break;
  case Bin::Mul: B.createElementMulInst("k", o[0], o[1], o[2]); break;
  case Bin::Div: B.createElementDivInst("k", o[0], o[1], o[2]); break;
  case Bin::Fmod: B.createElementFmodInst("k", o[0], o[1], o[2]); break;
  case Bin::Max: B.createElementMaxInst("k", o[0], o[1], o[2]); break;
  case Bin::Min: B.createElementMinInst("k", o[0], o[1], o[2]); break;
  case Bin::Pow: B.createElementPowInst("k", o[0], o[1], o[2]); break;
  case Bin::BitAnd: B.createElementBitwiseAndInst("k", o[0], o[1], o[2]); break;
  case Bin::BitOr: B.createElementBitwiseOrInst("k", o[0], o[1], o[2]); break;
  case Bin::BitXor: B.createElementBitwiseXorInst("k", o[0], o[1], o[2]); break;
  case Bin::And: B.createElementAndInst("k", o[0], o[1], o[2]); break;
  case Bin::Or: B.createElementOrInst("k", o[0], o[1], o[2]); break;
  case Bin::Xor: B.createElementXorInst("k", o[0], o[1], o[2]); break;
  case Bin::EQ: B.createElementCmpEQInst("k", o[0], o[1], o[2]); break;
  case Bin::NEQ: B.createElementCmpNEQInst("k", o[0], o[1], o[2]); break;
  case Bin::LT: B.createElementCmpLTInst("k", o[0], o[1], o[2]); break;
  case Bin::LTE: B.createElementCmpLTEInst("k", o[0], o[1], o[2]); break;
  }
}

struct BinaryCase {
  const char *why;
  Bin op;
  TensorSpec lhs, rhs;
  /// Dest's type (its values are the expected result).
  TensorSpec dest;
};

/// Dest of \p kind and \p dims holding \p want.
TensorSpec out(ElemKind kind, std::vector<dim_t> dims, std::vector<double> want,
               float scale = 1.0f, int32_t offset = 0) {
  return {kind, std::move(dims), std::move(want), scale, offset};
}

const BinaryCase kArithmetic[] = {
    {"float add, NaN and infinities", Bin::Add,
     V(F, {4}, {1.5, -2, kInf, kNaN}), V(F, {4}, {2.25, 2, -kInf, 1}),
     out(F, {4}, {3.75, 0, kNaN, kNaN})},
    {"sub is LHS minus RHS", Bin::Sub, V(F, {2}, {5, kInf}),
     V(F, {2}, {3, kInf}), out(F, {2}, {2, kNaN})},
    {"float mul", Bin::Mul, V(F, {2}, {1.5, -0.0}), V(F, {2}, {-2, 5}),
     out(F, {2}, {-3, -0.0})},
    {"index32 add wraps", Bin::Add, V(I32, {2}, {kMax32, -5}),
     V(I32, {2}, {1, 7}), out(I32, {2}, {kMin32, 2})},
    {"index32 mul keeps the low 32 bits", Bin::Mul, V(I32, {1}, {65536}),
     V(I32, {1}, {65536}), out(I32, {1}, {0})},
    {"index64 add wraps at 2^63", Bin::Add, V(I64, {1}, {4611686018427387904.0}),
     V(I64, {1}, {4611686018427387904.0}), out(I64, {1}, {kMin64})},
    {"index64 sub reaches the lowest value", Bin::Sub,
     V(I64, {1}, {-4611686018427387904.0}),
     V(I64, {1}, {4611686018427387904.0}), out(I64, {1}, {kMin64})},
    {"float16 ties to even", Bin::Add, V(H, {2}, {1.0, 65504}),
     V(H, {2}, {0.00146484375, 65504}), out(H, {2}, {1.001953125, kInf})},
    {"bfloat16 rounds the sum to nearest even", Bin::Add, V(B, {1}, {1.0}),
     V(B, {1}, {0.01171875}), out(B, {1}, {1.015625})},
    {"bfloat16 mul", Bin::Mul, V(B, {1}, {3.0}), V(B, {1}, {1.0078125}),
     out(B, {1}, {3.03125})},
    {"no dims: one element", Bin::Sub, V(F, {}, {4}), V(F, {}, {1}),
     out(F, {}, {3})},
    {"a zero dim writes nothing", Bin::Add, V(F, {2, 0}, {}),
     V(F, {2, 0}, {}), out(F, {2, 0}, {})},
    {"padded LHS rows go through their strides", Bin::Add,
     padded(V(F, {2, 3}, {1, 2, 3, 4, 5, 6}), 4),
     V(F, {2, 3}, {10, 20, 30, 40, 50, 60}),
     out(F, {2, 3}, {11, 22, 33, 44, 55, 66})},
    {"padded operands everywhere", Bin::Mul,
     padded(V(I32, {2, 2}, {1, 2, 3, 4}), 8),
     padded(V(I32, {2, 2}, {5, 6, 7, 8}), 4),
     padded(out(I32, {2, 2}, {5, 12, 21, 32}), 16)},

    // Quantized add: each side in units of 2^-15, rounded on its own.
    {"i8 add ties away from zero", Bin::Add,
     Q(I8, {2}, {3, -3}, 0.5, 0), Q(I8, {2}, {4, -4}, 0.5, 0),
     out(I8, {2}, {4, -4})},
    {"i8 add rounds each side", Bin::Add, Q(I8, {1}, {1}, 0.1, 0),
     Q(I8, {1}, {0}, 0.1, 0), out(I8, {1}, {1}, 0.1, 0)},
    {"i8 add clips", Bin::Add, Q(I8, {2}, {100, -100}, 1, 0),
     Q(I8, {2}, {100, -100}, 1, 0), out(I8, {2}, {127, -128})},
    {"i8 add with offsets", Bin::Add, Q(I8, {1}, {20}, 0.5, 3),
     Q(I8, {1}, {7}, 0.25, -2), out(I8, {1}, {15}, 0.75, 1)},
    {"i8 sub rounds once", Bin::Sub, Q(I8, {1}, {1}, 1, 0),
     Q(I8, {1}, {1}, 0.5, 0), out(I8, {1}, {1})},
    {"i8 sub, swapped", Bin::Sub, Q(I8, {1}, {1}, 0.5, 0),
     Q(I8, {1}, {1}, 1, 0), out(I8, {1}, {-1})},
    {"i8 sub clips", Bin::Sub, Q(I8, {1}, {-100}, 1, 0),
     Q(I8, {1}, {100}, 1, 0), out(I8, {1}, {-128})},
    {"i8 mul rounds before the offset", Bin::Mul, Q(I8, {1}, {-1}, 0.5, 0),
     Q(I8, {1}, {1}, 1, 0), out(I8, {1}, {0}, 1, 1)},
    {"i8 offsets subtract in 32 bits", Bin::Mul, Q(I8, {1}, {127}, 1, -128),
     Q(I8, {1}, {1}, 1, 0), out(I8, {1}, {64}, 4, 0)},

    // Max and min.
    {"float max gives a NaN of either side", Bin::Max,
     V(F, {2}, {kNaN, 1}), V(F, {2}, {1, kNaN}), out(F, {2}, {kNaN, kNaN})},
    {"float min gives a NaN of either side", Bin::Min,
     V(F, {2}, {kNaN, 1}), V(F, {2}, {1, kNaN}), out(F, {2}, {kNaN, kNaN})},
    {"max of equal zeros gives RHS", Bin::Max, V(F, {2}, {0.0, -0.0}),
     V(F, {2}, {-0.0, 0.0}), out(F, {2}, {-0.0, 0.0})},
    {"min of -0 and +0 gives RHS", Bin::Min, V(F, {1}, {-0.0}),
     V(F, {1}, {0.0}), out(F, {1}, {0.0})},
    {"float16 max", Bin::Max, V(H, {3}, {1, -2, 65504}),
     V(H, {3}, {2, -3, kInf}), out(H, {3}, {2, -2, kInf})},
    {"bfloat16 min", Bin::Min, V(B, {2}, {1, -2}), V(B, {2}, {2, -3}),
     out(B, {2}, {1, -3})},
    {"index64 max and extremes", Bin::Max, V(I64, {2}, {kMin64, 5}),
     V(I64, {2}, {-1, kMin64}), out(I64, {2}, {-1, 5})},
    {"index32 min", Bin::Min, V(I32, {2}, {kMin32, kMax32}),
     V(I32, {2}, {0, 0}), out(I32, {2}, {kMin32, 0})},
    {"i8 max requantizes both sides", Bin::Max, Q(I8, {1}, {10}, 0.5, 0),
     Q(I8, {1}, {3}, 2, 0), out(I8, {1}, {6})},
    {"i8 min requantizes both sides", Bin::Min, Q(I8, {1}, {10}, 0.5, 0),
     Q(I8, {1}, {3}, 2, 0), out(I8, {1}, {5})},
    {"i8 max of itself rounds halves away from zero", Bin::Max,
     Q(I8, {3}, {1, 3, -1}, 0.5, 0), Q(I8, {3}, {1, 3, -1}, 0.5, 0),
     out(I8, {3}, {1, 2, -1})},
    {"i8 max saturates before comparing", Bin::Max,
     Q(I8, {1}, {100}, 4, 0), Q(I8, {1}, {120}, 4, 0), out(I8, {1}, {127})},

    // Division.
    {"float division and IEEE zeros", Bin::Div,
     V(F, {6}, {7, 1, -1, 1, 0, kInf}), V(F, {6}, {2, 0, 0, -0.0, 0, kInf}),
     out(F, {6}, {3.5, kInf, -kInf, -kInf, kNaN, kNaN})},
    {"float16 division rounds once", Bin::Div, V(H, {3}, {1, 65504, 1}),
     V(H, {3}, {3, 0.5, 0}), out(H, {3}, {0.333251953125, kInf, kInf})},
    {"bfloat16 division rounds to nearest", Bin::Div, V(B, {2}, {1, 2}),
     V(B, {2}, {3, 3}), out(B, {2}, {0.333984375, 0.66796875})},
    {"index32 division truncates toward zero", Bin::Div,
     V(I32, {4}, {7, -7, 7, -7}), V(I32, {4}, {2, 2, -2, -2}),
     out(I32, {4}, {3, -3, -3, 3})},
    {"index64 division", Bin::Div, V(I64, {2}, {1099511627776.0, -1099511627776.0}),
     V(I64, {2}, {1048576, 3}), out(I64, {2}, {1048576, -366503875925.0})},
    {"i8 division ties away from zero", Bin::Div, Q(I8, {3}, {5, -5, 7}, 1, 0),
     Q(I8, {3}, {2, 2, 2}, 1, 0), out(I8, {3}, {3, -3, 4})},
    {"i8 division with offsets", Bin::Div, Q(I8, {1}, {20}, 0.5, 10),
     Q(I8, {1}, {6}, 0.5, 2), out(I8, {1}, {13}, 0.25, 3)},
    {"i8 division rounds sD * sR first", Bin::Div, Q(I8, {1}, {1}, 0.1, 0),
     Q(I8, {1}, {4}, 0.1, 0), out(I8, {1}, {2}, 0.1, 0)},
    {"i8 division clips", Bin::Div, Q(I8, {2}, {100, -100}, 1, 0),
     Q(I8, {2}, {1, 1}, 1, 0), out(I8, {2}, {127, -128}, 0.5, 0)},
    {"i8 zero divisor saturates by the dividend's sign", Bin::Div,
     Q(I8, {2}, {3, -3}, 1, 0), Q(I8, {2}, {5, 5}, 1, 5), out(I8, {2}, {127, -128})},
    {"i8 zero over zero is the result's offset", Bin::Div,
     Q(I8, {2}, {-4, -4}, 0.5, -4), Q(I8, {2}, {5, 5}, 1, 5),
     out(I8, {2}, {2, 2}, 0.25, 2)},
    {"i8 huge quotient", Bin::Div, Q(I8, {2}, {127, -127}, 1, 0),
     Q(I8, {2}, {1, 1}, 0x1p-20, 0), out(I8, {2}, {127, -128}, 0x1p-20, 0)},

    // Remainder through single precision.
    {"float remainder has the dividend's sign", Bin::Fmod,
     V(F, {7}, {5.5, -5.5, 5.5, -0.0, 1, kInf, 5}),
     V(F, {7}, {2, 2, -2, 3, 0, 2, kInf}),
     out(F, {7}, {1.5, -1.5, 1.5, -0.0, kNaN, kNaN, 5})},
    {"float16 and bfloat16 remainders are exact", Bin::Fmod,
     V(H, {2}, {5.5, 1}), V(H, {2}, {2, 0}), out(H, {2}, {1.5, kNaN})},
    {"bfloat16 remainder", Bin::Fmod, V(B, {2}, {5.5, 1}), V(B, {2}, {2, 0}),
     out(B, {2}, {1.5, kNaN})},
    {"index32 remainder in integers", Bin::Fmod,
     V(I32, {6}, {7, -7, 7, kMin32, kMax32, 16777217}),
     V(I32, {6}, {3, 3, -3, -1, 10, 2}), out(I32, {6}, {1, -1, 1, 0, 7, 1})},
    {"index64 remainder in integers", Bin::Fmod,
     V(I64, {2}, {100000001, -9007199254740991.0}), V(I64, {2}, {10, 2}),
     out(I64, {2}, {1, -1})},

    // Power.
    {"float power in double", Bin::Pow, V(F, {5}, {2, -2, -8, 0, 5}),
     V(F, {5}, {10, 3, f(1.0 / 3), -1, 0}), out(F, {5}, {1024, -8, kNaN, kInf, 1})},
    {"float16 power rounds twice", Bin::Pow, V(H, {2}, {3, 2}),
     V(H, {2}, {0.5, 16}), out(H, {2}, {1.732421875, kInf})},
    {"bfloat16 power rounds to nearest", Bin::Pow, V(B, {1}, {3}),
     V(B, {1}, {0.5}), out(B, {1}, {1.734375})},
    {"i8 power rounds halves away from zero", Bin::Pow, Q(I8, {1}, {5}, 0.5, 0),
     Q(I8, {1}, {1}, 1, 0), out(I8, {1}, {3})},
    {"i8 power with offsets", Bin::Pow, Q(I8, {1}, {10}, 0.25, 2),
     Q(I8, {1}, {6}, 0.5, 0), out(I8, {1}, {13}, 0.5, -3)},
    {"i8 power clips", Bin::Pow, Q(I8, {3}, {2, -2, 100}, 1, 0),
     Q(I8, {3}, {8, 9, 100}, 1, 0), out(I8, {3}, {127, -128, 127})},

    // Bitwise on whole words, bool bytes as stored.
    {"index32 bitwise and", Bin::BitAnd, V(I32, {1}, {-1}), V(I32, {1}, {255}),
     out(I32, {1}, {255})},
    {"index32 bitwise xor", Bin::BitXor, V(I32, {1}, {kMax32}),
     V(I32, {1}, {-1}), out(I32, {1}, {kMin32})},
    {"index64 bitwise or keeps high bits", Bin::BitOr,
     V(I64, {1}, {1099511627776.0}), V(I64, {1}, {1}),
     out(I64, {1}, {1099511627777.0})},
    {"bool bytes and by their truth", Bin::BitAnd, V(BOOL, {4}, {0, 1, 1, 2}),
     V(BOOL, {4}, {1, 0, 1, 1}), out(BOOL, {4}, {0, 0, 1, 1})},
    {"bool bytes or by their truth", Bin::BitOr, V(BOOL, {3}, {0, 1, 2}),
     V(BOOL, {3}, {0, 0, 1}), out(BOOL, {3}, {0, 1, 1})},
    {"bool bytes xor by their truth", Bin::BitXor, V(BOOL, {3}, {1, 1, 2}),
     V(BOOL, {3}, {0, 1, 1}), out(BOOL, {3}, {1, 0, 0})},

    // Logical operations on bool bytes: any non-zero byte is true, every
    // result 0 or 1.
    {"and of true bytes stores 1", Bin::And, V(BOOL, {4}, {1, 2, 0, 0}),
     V(BOOL, {4}, {2, 1, 5, 0}), out(BOOL, {4}, {1, 1, 0, 0})},
    {"or always stores 0 or 1", Bin::Or, V(BOOL, {4}, {2, 0, 0, 1}),
     V(BOOL, {4}, {0, 2, 0, 1}), out(BOOL, {4}, {1, 1, 0, 1})},
    {"xor of true bytes is false", Bin::Xor, V(BOOL, {3}, {2, 2, 1}),
     V(BOOL, {3}, {1, 2, 1}), out(BOOL, {3}, {0, 0, 0})},

    // Comparisons: NaN as IEEE says, integers exactly, quantized values by
    // their real values.
    {"float NaN: LTE false", Bin::LTE, V(F, {3}, {kNaN, 1, kNaN}),
     V(F, {3}, {1, kNaN, kNaN}), out(BOOL, {3}, {0, 0, 0})},
    {"float16 NaN: LTE false", Bin::LTE, V(H, {3}, {kNaN, 1, 1}),
     V(H, {3}, {1, kNaN, 1}), out(BOOL, {3}, {0, 0, 1})},
    {"bfloat16 NaN: LTE false", Bin::LTE, V(B, {2}, {kNaN, 1}),
     V(B, {2}, {1, kNaN}), out(BOOL, {2}, {0, 0})},
    {"float NaN: NEQ true", Bin::NEQ, V(H, {2}, {kNaN, 1}), V(H, {2}, {kNaN, 1}),
     out(BOOL, {2}, {1, 0})},
    {"float NaN: EQ false", Bin::EQ, V(B, {2}, {kNaN, 1}), V(B, {2}, {kNaN, 1}),
     out(BOOL, {2}, {0, 1})},
    {"float NaN: LT false", Bin::LT, V(F, {2}, {kNaN, 1}), V(F, {2}, {2, kNaN}),
     out(BOOL, {2}, {0, 0})},
    {"zeros are equal", Bin::EQ, V(F, {2}, {-0.0, 0.0}), V(F, {2}, {0.0, -0.0}),
     out(BOOL, {2}, {1, 1})},
    {"zeros are not less", Bin::LT, V(H, {2}, {-0.0, 0.0}),
     V(H, {2}, {0.0, -0.0}), out(BOOL, {2}, {0, 0})},
    {"infinities and subnormals", Bin::LT, V(F, {4}, {65504, kInf, 0, -kInf}),
     V(F, {4}, {kInf, kInf, 1e-45, kInf}), out(BOOL, {4}, {1, 0, 1, 1})},
    {"float16 neighbours stay apart", Bin::LT, V(H, {2}, {1.0, 1.0009765625}),
     V(H, {2}, {1.0009765625, 1.0}), out(BOOL, {2}, {1, 0})},
    {"index32 beyond 2^24 compares exactly", Bin::EQ,
     V(I32, {2}, {16777217, kMax32}), V(I32, {2}, {16777216, kMax32 - 1}),
     out(BOOL, {2}, {0, 0})},
    {"index32 beyond 2^24 orders exactly", Bin::LT,
     V(I32, {2}, {16777216, kMax32 - 1}), V(I32, {2}, {16777217, kMax32}),
     out(BOOL, {2}, {1, 1})},
    {"index64 beyond 2^24 compares exactly", Bin::NEQ,
     V(I64, {2}, {1099511627777.0, kMin64}),
     V(I64, {2}, {1099511627776.0, kMin64}), out(BOOL, {2}, {1, 0})},
    {"index comparisons are signed", Bin::LT, V(I64, {1}, {-1}),
     V(I64, {1}, {0}), out(BOOL, {1}, {1})},
    {"i8 real values are not truncated", Bin::EQ, Q(I8, {2}, {3, -3}, 0.1, 0),
     Q(I8, {2}, {7, 3}, 0.1, 0), out(BOOL, {2}, {0, 0})},
    {"i8 real values order", Bin::LT, Q(I8, {2}, {3, -3}, 0.25, 0),
     Q(I8, {2}, {7, 3}, 0.25, 0), out(BOOL, {2}, {1, 1})},
    {"i8 each side with its own parameters", Bin::LTE,
     Q(I8, {2}, {5, 10}, 0.5, 0), Q(I8, {2}, {2, -1}, 1, 0),
     out(BOOL, {2}, {0, 0})},
    {"i8 equal real values", Bin::EQ, Q(I8, {2}, {10, 10}, 1, 0),
     Q(I8, {2}, {5, 9}, 2, 0), out(BOOL, {2}, {1, 0})},
    {"i8 extremes", Bin::LT, Q(I8, {1}, {-128}, 1, 0), Q(I8, {1}, {127}, 1, 0),
     out(BOOL, {1}, {1})},
    {"i16 operands like i8", Bin::LT, Q(I16, {2}, {-1, 300}, 1, 0),
     Q(I16, {2}, {0, 150}, 2, 0), out(BOOL, {2}, {1, 0})},
    {"comparison of no dims", Bin::NEQ, V(I32, {}, {1}), V(I32, {}, {2}),
     out(BOOL, {}, {1})},
};

class BinaryKernelTest : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryKernelTest, MatchesTheWorkedOutValues) {
  const BinaryCase &c = GetParam();
  TensorSpec dest = c.dest;
  // Dest starts with a marker so that an unwritten element shows.
  dest.values.assign(c.dest.values.size(), 7);
  KernelRun r = runKernel({dest}, {c.lhs, c.rhs},
                          [&](IRBuilder &B, const std::vector<Value *> &o) {
                            buildBinary(c.op, B, o);
                          });
  ASSERT_EQ(r.error, "") << c.why;
  expectValues(r.outputs[0], c.dest.values, c.why);
}

INSTANTIATE_TEST_SUITE_P(Table, BinaryKernelTest,
                         ::testing::ValuesIn(kArithmetic));

/// Scales of a quantized sum, as multiples of Dest's scale.
struct ScaleRatioCase {
  const char *why;
  double lhsRatio, rhsRatio;
};

/// Input scales far from Dest's: the fixed point of either side leaves 32
/// bits from 2^15 up (the larger cases), and near-cancelling sides must not
/// lose their difference to a clamp.
const ScaleRatioCase kScaleRatios[] = {
    {"tiny", 1e-30, 1e-30},
    {"2^-20 and 1", 0x1p-20, 1},
    {"1", 1, 1},
    {"2^15, sides nearly cancelling", 0x1p15, 0x1p15 * (1 + 0x1p-10)},
    {"2^20", 0x1p20, 0x1p20},
    {"2^20 and 1", 0x1p20, 1},
};

/// The real sum of two quantized values requantized to Dest, rounded to
/// nearest and clamped to i8: the reference the kernels are held to.
double realQuantizedSum(double l, float sL, int32_t oL, double r, float sR,
                        int32_t oR, float sD, int32_t oD) {
  const double real = (l - oL) * double(sL) + (r - oR) * double(sR);
  return std::min(127.0, std::max(-128.0, std::round(real / sD + oD)));
}

// Every pair of i8 values at each scale ratio lands within one quantum of
// the real sum.
TEST(ElementwiseKernels, QuantizedAddFollowsTheRealSumAtEveryScaleRatio) {
  const float sD = 0.04f;
  const int32_t oL = 3, oR = -5, oD = 2;
  std::vector<double> lv, rv;
  for (int l = -128; l < 128; ++l) {
    for (int r = -128; r < 128; ++r) {
      lv.push_back(l);
      rv.push_back(r);
    }
  }
  const dim_t n = dim_t(lv.size());
  for (const ScaleRatioCase &c : kScaleRatios) {
    const float sL = float(c.lhsRatio * sD), sR = float(c.rhsRatio * sD);
    KernelRun run = runKernel(
        {Q(I8, {n}, std::vector<double>(n, 0), sD, oD)},
        {Q(I8, {n}, lv, sL, oL), Q(I8, {n}, rv, sR, oR)},
        [](IRBuilder &B, const std::vector<Value *> &o) {
          buildBinary(Bin::Add, B, o);
        });
    ASSERT_EQ(run.error, "") << c.why;
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
      const double want =
          realQuantizedSum(lv[i], sL, oL, rv[i], sR, oR, sD, oD);
      if (std::fabs(run.outputs[0][i] - want) > 1 && bad++ < 3) {
        ADD_FAILURE() << c.why << ": " << lv[i] << " + " << rv[i] << " gives "
                      << run.outputs[0][i] << ", the real sum " << want;
      }
    }
    EXPECT_EQ(bad, 0u) << c.why;
  }
}

/// In place: Dest on LHS's buffer gives the plain result.
TEST(ElementwiseKernels, InPlaceOnLHS) {
  for (Bin op : {Bin::Add, Bin::Sub, Bin::Mul, Bin::Div, Bin::Max, Bin::Pow}) {
    IRProgram P;
    auto *L = P.var("l", F, {3});
    auto *R = P.var("r", F, {3});
    auto hl = P.handle<float>(L), hr = P.handle<float>(R);
    const float lv[3] = {6, -2, 0.5}, rv[3] = {2, 3, 4};
    for (unsigned i = 0; i < 3; ++i) {
      hl.raw(i) = lv[i];
      hr.raw(i) = rv[i];
    }
    buildBinary(op, P.builder(), {L, L, R});
    ASSERT_EQ(P.runError(), "");
    const float want[][3] = {{8, 1, 4.5},     {4, -5, -3.5}, {12, -6, 2},
                             {3, -2.0f / 3, 0.125f}, {6, 3, 4},
                             {36, -8, 0.0625}};
    const unsigned row = op == Bin::Add   ? 0
                         : op == Bin::Sub ? 1
                         : op == Bin::Mul ? 2
                         : op == Bin::Div ? 3
                         : op == Bin::Max ? 4
                                          : 5;
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(P.handle<float>(L).raw(i), want[row][i]) << int(op) << " " << i;
    }
  }
}

/// Select and max copy the chosen operand's bits, NaN payloads included.
TEST(ElementwiseKernels, ChosenElementsKeepTheirBits) {
  IRProgram P;
  auto *D = P.var("d", H, {3});
  auto *C = P.var("c", BOOL, {3});
  auto *L = P.var("l", H, {3});
  auto *R = P.var("r", H, {3});
  const uint16_t lBits[3] = {0x7C01, 0x8000, 0x3C00};
  const uint16_t rBits[3] = {0x0001, 0xFE12, 0x7E55};
  for (unsigned i = 0; i < 3; ++i) {
    P.handle<float16>(L).raw(i) = float16::fromBits(lBits[i]);
    P.handle<float16>(R).raw(i) = float16::fromBits(rBits[i]);
  }
  std::memcpy(P.tensor(C).getUnsafePtr(), "\x02\x00\x00", 3);
  P.builder().createElementSelectInst("s", D, C, L, R);
  ASSERT_EQ(P.runError(), "");
  EXPECT_EQ(P.handle<float16>(D).raw(0).getBits(), 0x7C01);
  EXPECT_EQ(P.handle<float16>(D).raw(1).getBits(), 0xFE12);
  EXPECT_EQ(P.handle<float16>(D).raw(2).getBits(), 0x7E55);
}

TEST(ElementwiseKernels, FloatMaxCopiesNaNPayloads) {
  IRProgram P;
  auto *D = P.var("d", F, {1});
  auto *L = P.var("l", F, {1});
  auto *R = P.var("r", F, {1});
  const uint32_t nan = 0x7FA00001; // a signalling NaN
  std::memcpy(P.tensor(L).getUnsafePtr(), &nan, 4);
  P.handle<float>(R).raw(0) = 1;
  P.builder().createElementMaxInst("m", D, L, R);
  ASSERT_EQ(P.runError(), "");
  uint32_t got;
  std::memcpy(&got, P.tensor(D).getUnsafePtr(), 4);
  EXPECT_EQ(got, nan);
}

TEST(ElementwiseKernels, BFloat16NaNResultBecomesQuiet) {
  // inf - inf is the default NaN 0xFFC00000; its upper half reads as a NaN
  // already. inf * 0 likewise; both keep their upper 16 bits.
  IRProgram P;
  auto *D = P.var("d", B, {1});
  auto *L = P.var("l", B, {1});
  auto *R = P.var("r", B, {1});
  P.handle<bfloat16>(L).raw(0) = bfloat16::fromBits(0x7F80);
  P.handle<bfloat16>(R).raw(0) = bfloat16::fromBits(0x7F80);
  P.builder().createElementSubInst("s", D, L, R);
  ASSERT_EQ(P.runError(), "");
  EXPECT_EQ(P.handle<bfloat16>(D).raw(0).getBits() & 0x7FC0, 0x7FC0);
}

TEST(ElementwiseKernels, Int64ExtremesAreExact) {
  // Values that doubles cannot hold: the kernels work in the integer kind.
  IRProgram P;
  auto *D = P.var("d", I64, {3});
  auto *L = P.var("l", I64, {3});
  auto *R = P.var("r", I64, {3});
  auto *C = P.var("c", BOOL, {3});
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t lv[3] = {big, (int64_t(1) << 53) + 1, big};
  const int64_t rv[3] = {1, 1 << 0, big - 1};
  for (unsigned i = 0; i < 3; ++i) {
    P.handle<int64_t>(L).raw(i) = lv[i];
    P.handle<int64_t>(R).raw(i) = rv[i];
  }
  P.builder().createElementAddInst("a", D, L, R);
  P.builder().createElementCmpLTInst("c", C, R, L);
  ASSERT_EQ(P.runError(), "");
  EXPECT_EQ(P.handle<int64_t>(D).raw(0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(P.handle<int64_t>(D).raw(1), (int64_t(1) << 53) + 2);
  EXPECT_EQ(P.handle<int64_t>(D).raw(2), int64_t(-3));
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(P.handle<uint8_t>(C).raw(i), 1) << i;
  }
}

//===----------------------------------------------------------------------===//
// Select, NaN test, non-zero positions, modulo
//===----------------------------------------------------------------------===//

struct SelectCase {
  const char *why;
  TensorSpec cond, lhs, rhs, dest;
};

const SelectCase kSelect[] = {
    {"any non-zero byte selects LHS", V(BOOL, {3}, {1, 0, 2}),
     V(F, {3}, {1, 2, 3}), V(F, {3}, {-1, -2, -3}), out(F, {3}, {1, -2, 3})},
    {"zeros keep their sign", V(BOOL, {2}, {1, 0}), V(F, {2}, {-0.0, 1}),
     V(F, {2}, {1, -0.0}), out(F, {2}, {-0.0, -0.0})},
    {"bfloat16", V(BOOL, {2}, {0, 1}), V(B, {2}, {1, kNaN}),
     V(B, {2}, {kInf, 2}), out(B, {2}, {kInf, kNaN})},
    {"i8 halves round away from zero", V(BOOL, {2}, {1, 1}),
     Q(I8, {2}, {1, -1}, 0.5, 0), Q(I8, {2}, {0, 0}, 1, 0), out(I8, {2}, {1, -1})},
    {"i8 saturates", V(BOOL, {2}, {1, 1}), Q(I8, {2}, {100, -100}, 0.5, 0),
     Q(I8, {2}, {0, 0}, 1, 0), out(I8, {2}, {127, -128}, 0.25, 0)},
    {"i8 offsets", V(BOOL, {1}, {1}), Q(I8, {1}, {0}, 1, 10),
     Q(I8, {1}, {0}, 1, 0), out(I8, {1}, {-15}, 1, -5)},
    {"i8 unchosen side is not requantized", V(BOOL, {2}, {1, 0}),
     Q(I8, {2}, {5, 127}, 1, 0), Q(I8, {2}, {127, 6}, 100, 0),
     out(I8, {2}, {5, 127})},
    {"empty", V(BOOL, {0}, {}), V(F, {0}, {}), V(F, {0}, {}), out(F, {0}, {})},
};

class SelectKernelTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectKernelTest, MatchesTheWorkedOutValues) {
  const SelectCase &c = GetParam();
  KernelRun r = runKernel({c.dest}, {c.cond, c.lhs, c.rhs},
                          [](IRBuilder &B, const std::vector<Value *> &o) {
                            B.createElementSelectInst("s", o[0], o[1], o[2],
                                                      o[3]);
                          });
  ASSERT_EQ(r.error, "") << c.why;
  expectValues(r.outputs[0], c.dest.values, c.why);
}

INSTANTIATE_TEST_SUITE_P(Table, SelectKernelTest, ::testing::ValuesIn(kSelect));

TEST(ElementwiseKernels, IsNaNOfEveryFloatKind) {
  const double denorm = 1.401298464324817e-45;
  for (ElemKind k : {F, H, B}) {
    KernelRun r = runKernel(
        {out(BOOL, {8}, {})},
        {V(k, {8}, {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, denorm, 65504})},
        [](IRBuilder &B, const std::vector<Value *> &o) {
          B.createElementIsNaNInst("n", o[0], o[1]);
        });
    ASSERT_EQ(r.error, "");
    expectValues(r.outputs[0], {1, 1, 0, 0, 0, 0, 0, 0},
                 Type::getElementName(k).str());
  }
  // Signalling NaNs of each width test as NaN too.
  IRProgram P;
  auto *D = P.var("d", BOOL, {2});
  auto *S = P.var("s", H, {2});
  P.handle<float16>(S).raw(0) = float16::fromBits(0x7C01);
  P.handle<float16>(S).raw(1) = float16::fromBits(0x0001);
  P.builder().createElementIsNaNInst("n", D, S);
  ASSERT_EQ(P.runError(), "");
  EXPECT_EQ(P.handle<uint8_t>(D).raw(0), 1);
  EXPECT_EQ(P.handle<uint8_t>(D).raw(1), 0);
}

struct NonZeroCase {
  const char *why;
  TensorSpec cond;
  std::vector<dim_t> destDims;
  std::vector<double> want;
};

const NonZeroCase kNonZero[] = {
    {"positions in order", V(BOOL, {4}, {1, 0, 1, 1}), {4, 1}, {0, 2, 3, 0}},
    {"none true", V(BOOL, {3}, {0, 0, 0}), {3, 1}, {0, 0, 0}},
    {"all true, byte 2 counts", V(BOOL, {3}, {1, 2, 1}), {3, 1}, {0, 1, 2}},
    {"flat over two dims", V(BOOL, {2, 3}, {0, 1, 0, 0, 0, 0}), {2, 1}, {1, 0}},
    {"empty condition still clears", V(BOOL, {0}, {}), {2, 1}, {0, 0}},
};

class NonZeroKernelTest : public ::testing::TestWithParam<NonZeroCase> {};

TEST_P(NonZeroKernelTest, ListsFlatPositions) {
  const NonZeroCase &c = GetParam();
  // Dest holds values of an earlier run; it is cleared first.
  TensorSpec dest = V(I32, c.destDims, std::vector<double>(c.want.size(), 9));
  KernelRun r = runKernel({dest}, {c.cond},
                          [](IRBuilder &B, const std::vector<Value *> &o) {
                            B.createNonZeroInst("nz", o[0], o[1]);
                          });
  ASSERT_EQ(r.error, "") << c.why;
  expectValues(r.outputs[0], c.want, c.why);
}

INSTANTIATE_TEST_SUITE_P(Table, NonZeroKernelTest,
                         ::testing::ValuesIn(kNonZero));

struct ModuloCase {
  const char *why;
  ElemKind kind;
  int64_t divisor;
  bool signFollowDivisor;
  std::vector<double> src, want;
};

const ModuloCase kModulo[] = {
    {"truncated remainder", I32, 3, false, {-7, 7, -6}, {-1, 1, 0}},
    {"sign follows the divisor", I32, 3, true, {-7, 7, -6}, {2, 1, 0}},
    {"divisor 1", I64, 1, true, {-5, 0, 9}, {0, 0, 0}},
    {"lowest index32", I32, 3, false, {kMin32}, {-2}},
    {"lowest index32, corrected", I32, 3, true, {kMin32}, {1}},
    {"lowest index64", I64, 3, false, {kMin64}, {-2}},
    {"lowest index64, corrected", I64, 3, true, {kMin64}, {1}},
    {"a 64-bit divisor for index32", I32, 4294967296, true, {-1}, {-1}},
};

class ModuloKernelTest : public ::testing::TestWithParam<ModuloCase> {};

TEST_P(ModuloKernelTest, MatchesTheWorkedOutValues) {
  const ModuloCase &c = GetParam();
  const dim_t n = dim_t(c.src.size());
  KernelRun r = runKernel({out(c.kind, {n}, {})}, {V(c.kind, {n}, c.src)},
                          [&](IRBuilder &B, const std::vector<Value *> &o) {
                            B.createModuloInst("m", o[0], o[1], c.divisor,
                                               c.signFollowDivisor);
                          });
  ASSERT_EQ(r.error, "") << c.why;
  expectValues(r.outputs[0], c.want, c.why);
}

INSTANTIATE_TEST_SUITE_P(Table, ModuloKernelTest, ::testing::ValuesIn(kModulo));

//===----------------------------------------------------------------------===//
// Unary kernels
//===----------------------------------------------------------------------===//

enum class Un {
  BitNot, Neg, Abs, Floor, Sign, Ceil, Trunc, Round,
  Sqrt, Rsqrt, Recip, Sin, Cos, Acos, Asin, Atan, Erf, Log, Exp, Not,
};

void buildUnary(Un op, IRBuilder &B, Value *d, Value *s) {
  switch (op) {
  case Un::BitNot: B.createElementBitwiseNotInst("u", d, s); break;
  case Un::Neg: B.createElementNegInst("u", d, s); break;
  case Un::Abs: B.createElementAbsInst("u", d, s); break;
  case Un::Floor: B.createElementFloorInst("u", d, s); break;
  case Un::Sign: B.createElementSignInst("u", d, s); break;
  case Un::Ceil: B.createElementCeilInst("u", d, s); break;
  case Un::Trunc: B.createElementTruncateInst("u", d, s); break;
  case Un::Round: B.createElementRoundInst("u", d, s); break;
  case Un::Sqrt: B.createElementSqrtInst("u", d, s); break;
  case Un::Rsqrt: B.createElementRsqrtInst("u", d, s); break;
  case Un::Recip: B.createElementReciprocalInst("u", d, s); break;
  case Un::Sin: B.createElementSinInst("u", d, s); break;
  case Un::Cos: B.createElementCosInst("u", d, s); break;
  case Un::Acos: B.createElementAcosInst("u", d, s); break;
  case Un::Asin: B.createElementAsinInst("u", d, s); break;
  case Un::Atan: B.createElementAtanInst("u", d, s); break;
  case Un::Erf: B.createElementErfInst("u", d, s); break;
  case Un::Log: B.createElementLogInst("u", d, s); break;
  case Un::Exp: B.createElementExpInst("u", d, s); break;
  case Un::Not: B.createElementNotInst("u", d, s); break;
  }
}

struct UnaryCase {
  const char *why;
  Un op;
  TensorSpec src, dest;
};

const double kDenormMin = 1.401298464324817e-45;

const UnaryCase kUnary[] = {
    {"round ties to even", Un::Round,
     V(F, {7}, {2.5, -2.5, 0.5, 1.5, 3.5, -0.5, f(0.49999997)}),
     out(F, {7}, {2, -2, 0, 2, 4, -0.0, 0})},
    {"floor, ceiling, truncation of halves", Un::Floor,
     V(F, {4}, {-0.5, 0.5, 8388609, -0.0}), out(F, {4}, {-1, 0, 8388609, -0.0})},
    {"ceiling keeps the sign of zero", Un::Ceil, V(F, {3}, {-0.5, 0.5, kInf}),
     out(F, {3}, {-0.0, 1, kInf})},
    {"truncation", Un::Trunc, V(F, {3}, {-2.7, -0.5, kNaN}),
     out(F, {3}, {-2, -0.0, kNaN})},
    {"sign", Un::Sign, V(F, {5}, {-0.0, kNaN, -kInf, kDenormMin, 3}),
     out(F, {5}, {0, kNaN, -1, 1, 1})},
    {"abs clears the sign", Un::Abs, V(F, {3}, {-0.0, -kInf, -2}),
     out(F, {3}, {0, kInf, 2})},
    {"neg flips the sign", Un::Neg, V(F, {3}, {0.0, -0.0, kInf}),
     out(F, {3}, {-0.0, 0.0, -kInf})},
    {"float16 floor, exact", Un::Floor, V(H, {2}, {-1.5, 2049}),
     out(H, {2}, {-2, 2048})},
    {"float16 truncation", Un::Trunc, V(H, {1}, {-1.5}), out(H, {1}, {-1})},
    {"float16 abs of -0", Un::Abs, V(H, {1}, {-0.0}), out(H, {1}, {0})},
    {"i8 rounding acts on the real value", Un::Round,
     Q(I8, {4}, {5, 3, -5, 1}, 0.5, 0), out(I8, {4}, {4, 4, -4, 0}, 0.5, 0)},
    {"i8 floor", Un::Floor, Q(I8, {1}, {-3}, 0.5, 0), out(I8, {1}, {-4}, 0.5, 0)},
    {"i8 ceiling", Un::Ceil, Q(I8, {1}, {-3}, 0.5, 0), out(I8, {1}, {-2}, 0.5, 0)},
    {"i8 truncation", Un::Trunc, Q(I8, {1}, {-5}, 0.5, 0),
     out(I8, {1}, {-4}, 0.5, 0)},
    {"i8 sign", Un::Sign, Q(I8, {3}, {7, -3, 0}, 0.5, 0),
     out(I8, {3}, {2, -2, 0}, 0.5, 0)},
    {"i8 sign of the offset is the Dest offset", Un::Sign,
     Q(I8, {1}, {9}, 0.5, 9), out(I8, {1}, {-7}, 0.5, -7)},
    {"i8 negation of plain integers wraps", Un::Neg,
     Q(I8, {3}, {-128, -127, 5}, 1, 0), out(I8, {3}, {-128, 127, -5})},
    {"i8 abs of plain integers wraps", Un::Abs,
     Q(I8, {3}, {-128, -127, 5}, 1, 0), out(I8, {3}, {-128, 127, 5})},
    {"i8 negation of a scaled value saturates", Un::Neg,
     Q(I8, {1}, {-128}, 0.5, 0), out(I8, {1}, {127}, 0.5, 0)},
    {"i8 abs of a scaled value saturates", Un::Abs, Q(I8, {1}, {-128}, 0.5, 0),
     out(I8, {1}, {127}, 0.5, 0)},
    {"i8 requantizes with Dest's parameters", Un::Abs, Q(I8, {1}, {-3}, 0.5, 0),
     out(I8, {1}, {-4}, 0.25, -10)},
    {"i8 Src offset then Dest offset", Un::Abs, Q(I8, {1}, {14}, 0.5, 10),
     out(I8, {1}, {5}, 0.25, -3)},
    {"index32 bitwise not", Un::BitNot, V(I32, {4}, {0, -1, 5, kMax32}),
     out(I32, {4}, {-1, 0, -6, kMin32})},
    {"index32 bitwise not beyond 2^24 is exact", Un::BitNot,
     V(I32, {2}, {16777216, kMin32}), out(I32, {2}, {-16777217, kMax32})},
    {"index64 bitwise not is exact", Un::BitNot,
     V(I64, {2}, {-16777217, kMin64}), out(I64, {2}, {16777216, 9223372036854775807.0})},
    {"index32 negation is exact and wraps", Un::Neg,
     V(I32, {4}, {7, 16777217, kMax32, kMin32}),
     out(I32, {4}, {-7, -16777217, -kMax32, kMin32})},

    // Math functions.
    {"sqrt", Un::Sqrt, V(F, {4}, {-0.0, -1, kInf, 4}),
     out(F, {4}, {-0.0, kNaN, kInf, 2})},
    {"rsqrt", Un::Rsqrt, V(F, {5}, {4, 0.0, -0.0, kInf, -1}),
     out(F, {5}, {0.5, kInf, -kInf, 0, kNaN})},
    {"rsqrt rounds twice", Un::Rsqrt, V(F, {1}, {6.66}),
     out(F, {1}, {f(0.38749215)})},
    {"reciprocal", Un::Recip, V(F, {4}, {3, 0.0, -0.0, -kInf}),
     out(F, {4}, {f(0.33333334), kInf, -kInf, -0.0})},
    {"inverse trigonometric specials", Un::Acos, V(F, {2}, {2, -1}),
     out(F, {2}, {kNaN, f(3.1415927)})},
    {"asin out of range", Un::Asin, V(F, {1}, {-1.5}), out(F, {1}, {kNaN})},
    {"atan of infinity", Un::Atan, V(F, {1}, {kInf}), out(F, {1}, {f(1.5707964)})},
    {"erf of infinities", Un::Erf, V(F, {2}, {kInf, -kInf}), out(F, {2}, {1, -1})},
    {"i8 sqrt", Un::Sqrt, Q(I8, {1}, {64}, 0.25, 0), out(I8, {1}, {-2}, 0.5, -10)},
    {"i8 reciprocal of zero saturates", Un::Recip, Q(I8, {2}, {3, 3}, 1, 3),
     out(I8, {2}, {127, 127})},
    {"i32 quantized sqrt rounds halves away from zero", Un::Sqrt,
     Q(I32Q, {2}, {25, 49}, 0.25, 0), out(I32Q, {2}, {3, 4})},
    {"index32 through float", Un::Sqrt, V(I32, {2}, {10, -1}),
     out(I32, {2}, {3, kMin32})},
    {"index32 reciprocal", Un::Recip, V(I32, {3}, {2, -2, 0}),
     out(I32, {3}, {0, 0, kMin32})},
    {"index32 arc cosine", Un::Acos, V(I32, {1}, {-1}), out(I32, {1}, {3})},
    {"bool through sqrt is a copy", Un::Sqrt, V(BOOL, {2}, {1, 0}),
     out(BOOL, {2}, {1, 0})},
    {"bool through cos is all true", Un::Cos, V(BOOL, {2}, {1, 0}),
     out(BOOL, {2}, {1, 1})},
    {"bool through acos negates", Un::Acos, V(BOOL, {2}, {1, 0}),
     out(BOOL, {2}, {0, 1})},
    {"bfloat16 store rounds to nearest", Un::Sqrt, V(B, {1}, {3}),
     out(B, {1}, {1.734375})},

    // Logarithm and exponential in double precision.
    {"exp at the edges of float", Un::Exp, V(F, {4}, {88, 89, -103, -104}),
     out(F, {4}, {f(1.6516363e38), kInf, kDenormMin, 0})},
    {"log and exp specials", Un::Log, V(F, {5}, {0, -1, kInf, 1, kNaN}),
     out(F, {5}, {-kInf, kNaN, kInf, 0, kNaN})},
    {"exp specials", Un::Exp, V(F, {3}, {-kInf, kInf, 0}), out(F, {3}, {0, kInf, 1})},
    {"float16 exp rounds twice", Un::Exp, V(H, {3}, {1, 11, 12}),
     out(H, {3}, {2.71875, 59872, kInf})},
    {"float16 log of zero", Un::Log, V(H, {1}, {0}), out(H, {1}, {-kInf})},
    {"bfloat16 exp rounds to nearest", Un::Exp, V(B, {2}, {1, 89}),
     out(B, {2}, {2.71875, kInf})},
    {"bfloat16 log", Un::Log, V(B, {1}, {2}), out(B, {1}, {0.69140625})},

    // Logical not of any non-zero byte is 0.
    {"not of bytes", Un::Not, V(BOOL, {4}, {0, 1, 2, 255}),
     out(BOOL, {4}, {1, 0, 0, 0})},
    {"unary of no dims", Un::Neg, V(F, {}, {2}), out(F, {}, {-2})},
    {"unary of a zero dim", Un::Exp, V(F, {0, 3}, {}), out(F, {0, 3}, {})},
    {"unary over padded rows", Un::Abs, padded(V(F, {2, 2}, {-1, 2, -3, 4}), 4),
     out(F, {2, 2}, {1, 2, 3, 4})},
};

class UnaryKernelTest : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryKernelTest, MatchesTheWorkedOutValues) {
  const UnaryCase &c = GetParam();
  TensorSpec dest = c.dest;
  dest.values.assign(c.dest.values.size(), 7);
  KernelRun r = runKernel({dest}, {c.src},
                          [&](IRBuilder &B, const std::vector<Value *> &o) {
                            buildUnary(c.op, B, o[0], o[1]);
                          });
  ASSERT_EQ(r.error, "") << c.why;
  expectValues(r.outputs[0], c.dest.values, c.why);
}

INSTANTIATE_TEST_SUITE_P(Table, UnaryKernelTest, ::testing::ValuesIn(kUnary));

/// The float functions are the C library's single-precision ones, to within
/// one unit in the last place.
TEST(UnaryKernels, MathFunctionsFollowTheCLibrary) {
  struct Fn {
    Un op;
    float (*ref)(float);
  };
  const Fn fns[] = {
      {Un::Sin, [](float x) { return sinf(x); }},
      {Un::Cos, [](float x) { return cosf(x); }},
      {Un::Erf, [](float x) { return erff(x); }},
      {Un::Atan, [](float x) { return atanf(x); }},
      {Un::Acos, [](float x) { return acosf(x / 9); }},
      {Un::Asin, [](float x) { return asinf(x / 9); }},
      {Un::Sqrt, [](float x) { return sqrtf(std::fabs(x)); }},
  };
  std::vector<float> xs;
  for (int i = -40; i <= 40; ++i) {
    xs.push_back(i * 0.2f + 0.013f);
  }
  for (const Fn &fn : fns) {
    const bool scaled = fn.op == Un::Acos || fn.op == Un::Asin;
    const bool absolute = fn.op == Un::Sqrt;
    IRProgram P;
    auto *S = P.var("s", F, {dim_t(xs.size())});
    auto *D = P.var("d", F, {dim_t(xs.size())});
    for (size_t i = 0; i < xs.size(); ++i) {
      P.handle<float>(S).raw(i) =
          scaled ? xs[i] / 9 : (absolute ? std::fabs(xs[i]) : xs[i]);
    }
    buildUnary(fn.op, P.builder(), D, S);
    ASSERT_EQ(P.runError(), "");
    for (size_t i = 0; i < xs.size(); ++i) {
      const float want = fn.ref(xs[i]);
      const float got = P.handle<float>(D).raw(i);
      EXPECT_LE(std::fabs(got - want), std::fabs(std::nextafter(want, INFINITY) - want))
          << int(fn.op) << " at " << xs[i];
    }
  }
}

/// Abs and Neg of the float kinds clear or flip the sign bit and leave every
/// other bit: a signalling NaN stays signalling, a NaN keeps its payload
/// (the half kinds too, which a trip through float would make 0x7E00).
TEST(UnaryKernels, AbsAndNegChangeTheSignBitAlone) {
  // Signalling NaNs of both signs, quiet NaNs with payloads, infinities,
  // zeros, the smallest denormal, a normal number.
  const uint32_t floats[] = {0x7F800001u, 0xFF800001u, 0x7FC12345u,
                             0xFFFFFFFFu, 0x7F800000u, 0xFF800000u,
                             0x00000000u, 0x80000000u, 0x00000001u,
                             0xBF800000u};
  const uint16_t halves[] = {0x7C01u, 0xFC01u, 0x7E55u, 0xFFFFu, 0x7C00u,
                             0x8000u, 0x0001u, 0xBC00u};
  const uint16_t bhalves[] = {0x7F81u, 0xFF81u, 0x7FC5u, 0xFFFFu, 0x7F80u,
                              0x8000u, 0x0001u, 0xBF80u};
  for (bool neg : {false, true}) {
    SCOPED_TRACE(neg ? "neg" : "abs");
    auto check = [&](ElemKind kind, const auto &bits, auto sign) {
      using Bits = decltype(sign);
      const dim_t n = dim_t(std::size(bits));
      IRProgram P;
      auto *S = P.var("s", kind, {n});
      auto *D = P.var("d", kind, {n});
      std::memcpy(P.tensor(S).getUnsafePtr(), bits, sizeof(bits));
      buildUnary(neg ? Un::Neg : Un::Abs, P.builder(), D, S);
      ASSERT_EQ(P.runError(), "") << Type::getElementName(kind).str();
      const Bits *got = reinterpret_cast<const Bits *>(P.tensor(D).getUnsafePtr());
      for (dim_t i = 0; i < n; ++i) {
        const Bits want = neg ? Bits(bits[i] ^ sign) : Bits(bits[i] & ~sign);
        EXPECT_EQ(got[i], want) << Type::getElementName(kind).str() << " "
                                << std::hex << unsigned(bits[i]);
      }
    };
    check(F, floats, uint32_t(0x80000000u));
    check(H, halves, uint16_t(0x8000u));
    check(B, bhalves, uint16_t(0x8000u));
  }
}

//===----------------------------------------------------------------------===//
// Refused kinds and bad run-time values
//===----------------------------------------------------------------------===//

struct BadCase {
  const char *why;
  Bin op;
  TensorSpec lhs, rhs, dest;
  const char *error;
};

const BadCase kBad[] = {
    {"index32 division by zero", Bin::Div, V(I32, {3}, {1, 2, 3}),
     V(I32, {3}, {1, 0, 1}), out(I32, {3}, {}), "integer division 2 / 0"},
    {"lowest index32 / -1", Bin::Div, V(I32, {1}, {kMin32}), V(I32, {1}, {-1}),
     out(I32, {1}, {}), "integer division -2147483648 / -1"},
    {"index64 division by zero", Bin::Div, V(I64, {1}, {5}), V(I64, {1}, {0}),
     out(I64, {1}, {}), "integer division 5 / 0"},
    {"lowest index64 / -1", Bin::Div, V(I64, {1}, {kMin64}), V(I64, {1}, {-1}),
     out(I64, {1}, {}), "has no result"},
    {"add of bools", Bin::Add, V(BOOL, {1}, {1}), V(BOOL, {1}, {1}),
     out(BOOL, {1}, {}), "element kind bool is not supported"},
    {"quantized add of i16", Bin::Add, Q(I16, {1}, {1}, 1, 0),
     Q(I16, {1}, {1}, 1, 0), out(I16, {1}, {}), "kind i16 is not supported"},
    {"operands of different counts", Bin::Add, V(F, {3}, {1, 2, 3}),
     V(F, {2}, {1, 2}), out(F, {3}, {}), "has 2 elements, 3 expected"},
    {"operands of different kinds", Bin::Mul, V(F, {1}, {1}), V(I32, {1}, {1}),
     out(F, {1}, {}), "different element kinds"},
    {"comparison of bools", Bin::LT, V(BOOL, {1}, {1}), V(BOOL, {1}, {1}),
     out(BOOL, {1}, {}), "not supported"},
};

class BadElementwiseTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadElementwiseTest, EndsTheRunWithAnErrorNamingTheInstruction) {
  const BadCase &c = GetParam();
  KernelRun r = runKernel({c.dest}, {c.lhs, c.rhs},
                          [&](IRBuilder &B, const std::vector<Value *> &o) {
                            buildBinary(c.op, B, o);
                          });
  EXPECT_NE(r.error.find("Instruction k"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(Table, BadElementwiseTest, ::testing::ValuesIn(kBad));

TEST(ElementwiseKernels, BadRunsLeaveTheNextRunClean) {
  IRProgram P;
  auto *D = P.var("d", I32, {2});
  auto *L = P.var("l", I32, {2});
  auto *R = P.var("r", I32, {2});
  auto *M = P.var("m", I64, {1});
  P.builder().createElementDivInst("div", D, L, R);
  P.builder().createModuloInst("mod", M, M, 0, false);
  P.handle<int32_t>(L).raw(0) = 9;
  P.handle<int32_t>(L).raw(1) = 8;
  P.handle<int32_t>(R).raw(0) = 3;
  // RHS[1] is 0: the first run fails at the division.
  EXPECT_NE(P.runError().find("div"), std::string::npos);
  P.handle<int32_t>(R).raw(1) = 4;
  // Now the division works and the zero modulo divisor ends the run.
  const std::string e = P.runError();
  EXPECT_NE(e.find("Instruction mod"), std::string::npos) << e;
  EXPECT_NE(e.find("modulo by 0"), std::string::npos) << e;
  EXPECT_EQ(P.handle<int32_t>(D).raw(0), 3);
  EXPECT_EQ(P.handle<int32_t>(D).raw(1), 2);
}

TEST(ElementwiseKernels, NonZeroRefusesMorePositionsThanRoom) {
  KernelRun r = runKernel({V(I32, {2, 1}, {})},
                          {V(BOOL, {2, 3}, {1, 0, 1, 0, 1, 0})},
                          [](IRBuilder &B, const std::vector<Value *> &o) {
                            B.createNonZeroInst("nz", o[0], o[1]);
                          });
  EXPECT_NE(r.error.find("more than 2 true elements"), std::string::npos)
      << r.error;
}

} // namespace

namespace {

/// Every binary kernel in every kind it serves, on small whole numbers
/// that each kind holds exactly (i8 with scale 1 and offset 0), against
/// the arithmetic written out here.
TEST(ElementwiseKernels, EveryAdmittedKindOfEveryBinaryKernel) {
  struct Family {
    Bin op;
    std::vector<ElemKind> kinds;
    double (*ref)(double, double);
  };
  const Family families[] = {
      {Bin::Add, {F, H, B, I8, I32, I64}, [](double a, double b) { return a + b; }},
      {Bin::Sub, {F, H, B, I8, I32, I64}, [](double a, double b) { return a - b; }},
      {Bin::Mul, {F, H, B, I8, I32, I64}, [](double a, double b) { return a * b; }},
      {Bin::Div, {F, H, B, I8, I32, I64}, [](double a, double b) { return a / b; }},
      {Bin::Max, {F, H, B, I8, I32, I64}, [](double a, double b) { return a > b ? a : b; }},
      {Bin::Min, {F, H, B, I8, I32, I64}, [](double a, double b) { return a < b ? a : b; }},
      {Bin::Fmod, {F, H, B, I32, I64}, [](double a, double b) { return std::fmod(a, b); }},
      {Bin::Pow, {F, H, B, I8}, [](double a, double b) { return std::pow(a, b); }},
      {Bin::BitAnd, {I32, I64}, [](double a, double b) { return double(int64_t(a) & int64_t(b)); }},
      {Bin::BitOr, {I32, I64}, [](double a, double b) { return double(int64_t(a) | int64_t(b)); }},
      {Bin::BitXor, {I32, I64}, [](double a, double b) { return double(int64_t(a) ^ int64_t(b)); }},
      {Bin::EQ, {F, H, B, I8, I16, I32, I64}, [](double a, double b) { return double(a == b); }},
      {Bin::NEQ, {F, H, B, I8, I16, I32, I64}, [](double a, double b) { return double(a != b); }},
      {Bin::LT, {F, H, B, I8, I16, I32, I64}, [](double a, double b) { return double(a < b); }},
      {Bin::LTE, {F, H, B, I8, I16, I32, I64}, [](double a, double b) { return double(a <= b); }},
  };
  // Quotients and powers of these are whole as well.
  const std::vector<double> lhs = {6, -9, 8, 2, -4};
  const std::vector<double> rhs = {2, 3, -4, 2, -4};
  for (const Family &fam : families) {
    const bool cmp = fam.op == Bin::EQ || fam.op == Bin::NEQ ||
                     fam.op == Bin::LT || fam.op == Bin::LTE;
    for (ElemKind k : fam.kinds) {
      const bool pow = fam.op == Bin::Pow;
      std::vector<double> r = pow ? std::vector<double>{2, 1, 0, 3, 2} : rhs;
      std::vector<double> want;
      for (size_t i = 0; i < lhs.size(); ++i) {
        // Integer kinds have no negative zero.
        const bool integer = k == I8 || k == I16 || k == I32 || k == I64;
        want.push_back(fam.ref(lhs[i], r[i]) + (integer ? 0.0 : -0.0));
      }
      KernelRun run = runKernel(
          {out(cmp ? BOOL : k, {5}, {})}, {V(k, {5}, lhs), V(k, {5}, r)},
          [&](IRBuilder &B, const std::vector<Value *> &o) {
            buildBinary(fam.op, B, o);
          });
      const std::string what =
          std::to_string(int(fam.op)) + " " + Type::getElementName(k).str();
      ASSERT_EQ(run.error, "") << what;
      expectValues(run.outputs[0], want, what);
    }
  }
}

/// Every unary kernel in every kind it serves, on values each kind holds
/// exactly, against the C library applied to the same values.
TEST(UnaryKernels, EveryAdmittedKindOfEveryUnaryKernel) {
  struct Family {
    Un op;
    std::vector<ElemKind> kinds;
    double (*ref)(double);
  };
  const Family families[] = {
      {Un::Neg, {F, I8, I32, I64}, [](double x) { return -x; }},
      {Un::Abs, {F, H, I8}, [](double x) { return std::fabs(x); }},
      {Un::Floor, {F, H, I8}, [](double x) { return std::floor(x); }},
      {Un::Ceil, {F, I8}, [](double x) { return std::ceil(x); }},
      {Un::Trunc, {F, H, I8}, [](double x) { return std::trunc(x); }},
      {Un::Round, {F, I8}, [](double x) { return std::nearbyint(x); }},
      {Un::Sign, {F, I8}, [](double x) { return double((x > 0) - (x < 0)); }},
      {Un::BitNot, {I32, I64}, [](double x) { return -x - 1; }},
      {Un::Sqrt, {F, I8}, [](double x) { return std::sqrt(std::fabs(x)); }},
      {Un::Recip, {F, I8}, [](double x) { return 1 / x; }},
  };
  const std::vector<double> xs = {4, -9, 16, -1, 2};
  for (const Family &fam : families) {
    for (ElemKind k : fam.kinds) {
      std::vector<double> in = xs, want;
      if (fam.op == Un::Sqrt) {
        for (double &x : in) {
          x = std::fabs(x);
        }
      }
      for (double x : in) {
        double y = fam.ref(x);
        // Stored back in the element kind: i8 rounds halves away from
        // zero, floats keep the quotient's float, integers cut toward zero.
        if (k == I8) {
          y = std::round(y) + 0.0;
        } else if (k == F) {
          y = double(float(y));
        } else if (k == H) {
          y = double(float(float16(float(y))));
        }
        want.push_back(y);
      }
      KernelRun run = runKernel({out(k, {5}, {})}, {V(k, {5}, in)},
                                [&](IRBuilder &B, const std::vector<Value *> &o) {
                                  buildUnary(fam.op, B, o[0], o[1]);
                                });
      const std::string what =
          std::to_string(int(fam.op)) + " " + Type::getElementName(k).str();
      ASSERT_EQ(run.error, "") << what;
      expectValues(run.outputs[0], want, what);
    }
  }
}

} // namespace
