// What the int8 kernels of x86 targets share: lanes, rescales, lookups.

#ifndef TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_I8_LANES_H
#define TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_I8_LANES_H

#include "libjit_conv.h"
#include "libjit_conv_i8_pack.h"

#if defined(__x86_64__)

// The int8 convolutions and fully-connected layers of x86 targets, in
// 16-bit multiply-adds: each pair of 16-bit products of an input and a
// weight, both less their offsets, is summed into 32 bits in one
// instruction (vpmaddwd). A difference of two int8 codes (or of a code and
// an offset in [-32767, 32767] less the code's range) fits 16 bits, so
// every product and every pair sum is exact; a layer whose sum of all its
// products might leave int32 takes the straight loops of libjit_conv.cpp
// and libjit_matmul.cpp, so that the results are those loops' results in
// every case. The kernels are named apart from those loops: the code
// generator calls them for targets with the instruction at the library's
// width (AVX2, or AVX-512BW in the build for 512-bit vectors), as it calls
// the lookup of int8 codes through a table in byte shuffles
// (libjit_i8_tables.cpp).
//
// Built with LIBJIT_I8_VNNI (for targets with AVX-VNNI, or AVX512-VNNI at
// 512 bits) a multiply-add and the sum it feeds are one vpdpwssd, whose
// 32-bit sum wraps as the pair does. Built with LIBJIT_I8_EMULATED the few
// x86 instructions the kernels name are portable code of the same lane
// semantics, so that the forms of every width run, as tests, on any x86-64.

// Every unit of the int8 kernels has its own copy of what follows, as
// of its static functions.
namespace {

#ifndef LIBJIT_I8_VNNI
#define LIBJIT_I8_VNNI 0
#endif
#ifndef LIBJIT_I8_EMULATED
#define LIBJIT_I8_EMULATED 0
#endif

#if LIBJIT_I8_EMULATED
#define LIBJIT_I8_TARGET
#elif LIBJIT_VL == 8 && LIBJIT_I8_VNNI
#define LIBJIT_I8_TARGET __attribute__((target("avx2,avxvnni")))
#elif LIBJIT_VL == 8
#define LIBJIT_I8_TARGET __attribute__((target("avx2")))
#elif LIBJIT_I8_VNNI
#define LIBJIT_I8_TARGET                                                       \
  __attribute__((target("avx512f,avx512bw,avx512vnni")))
#else
#define LIBJIT_I8_TARGET __attribute__((target("avx512f,avx512bw")))
#endif
#define LIBJIT_I8 static LIBJIT_INLINE LIBJIT_I8_TARGET
/// A lambda's body inlined into a register tile, with the tile's target.
#define LIBJIT_I8_STEP __attribute__((always_inline)) LIBJIT_I8_TARGET

/// The library's vector as VL int32 lanes, 2 VL int16 lanes, VL int64 lanes
/// (two registers) and the VL and 2 VL int8 codes that fill them.
typedef int32_t i32v __attribute__((vector_size(4 * LIBJIT_VL)));
typedef uint32_t u32v __attribute__((vector_size(4 * LIBJIT_VL)));
typedef short i16v __attribute__((vector_size(4 * LIBJIT_VL)));
typedef int64_t i64v __attribute__((vector_size(8 * LIBJIT_VL)));
typedef int8_t i8v __attribute__((vector_size(LIBJIT_VL)));
typedef int8_t i8w __attribute__((vector_size(2 * LIBJIT_VL)));
/// A register of codes.
typedef int8_t i8r __attribute__((vector_size(4 * LIBJIT_VL)));
typedef uint8_t u8r __attribute__((vector_size(4 * LIBJIT_VL)));
typedef char c8r __attribute__((vector_size(4 * LIBJIT_VL)));

/// The builtin of instruction `op` at the library's width.
#if LIBJIT_VL == 8
#define LIBJIT_I8_WIDE(op) __builtin_ia32_##op##256
#else
#define LIBJIT_I8_WIDE(op) __builtin_ia32_##op##512
#endif

/// Lane l of the result: a[2l] * b[2l] + a[2l + 1] * b[2l + 1], exact
/// (but where all four are -32768, which wraps to INT32_MIN).
LIBJIT_I8 i32v madd(i16v a, i16v b) {
#if LIBJIT_I8_EMULATED
  u32v r;
  for (int l = 0; l < LIBJIT_VL; l++)
    r[l] = uint32_t(int32_t(a[2 * l]) * int32_t(b[2 * l])) +
           uint32_t(int32_t(a[2 * l + 1]) * int32_t(b[2 * l + 1]));
  return (i32v)r;
#else
  return (i32v)LIBJIT_I8_WIDE(pmaddwd)(a, b);
#endif
}

/// acc + madd(a, b) modulo 2^32: one vpdpwssd where the target has it,
/// whose last operand may be a load or a broadcast.
LIBJIT_I8 i32v maddAcc(i32v acc, i16v a, i16v b) {
#if LIBJIT_I8_VNNI && LIBJIT_I8_EMULATED
  // Both products and the sum in 32 bits, as the instruction's lane does.
  u32v r = (u32v)acc;
  for (int l = 0; l < LIBJIT_VL; l++)
    r[l] += uint32_t(int32_t(a[2 * l]) * int32_t(b[2 * l])) +
            uint32_t(int32_t(a[2 * l + 1]) * int32_t(b[2 * l + 1]));
  return (i32v)r;
#elif LIBJIT_I8_VNNI
  return (i32v)LIBJIT_I8_WIDE(vpdpwssd)(acc, (i32v)a, (i32v)b);
#else
  return (i32v)((u32v)acc + (u32v)madd(a, b));
#endif
}

#if LIBJIT_I8_VNNI
/// acc + the four products of a's unsigned and b's signed bytes in each
/// 32-bit lane, modulo 2^32: one vpdpbusd, whose products and sums are
/// exact and wrap only as int32 does (vpmaddubsw would saturate).
LIBJIT_I8 i32v dotAcc(i32v acc, u8r a, i8r b) {
#if LIBJIT_I8_EMULATED
  u32v r = (u32v)acc;
  for (int l = 0; l < LIBJIT_VL; l++)
    for (int i = 0; i < 4; i++)
      r[l] += uint32_t(int32_t(a[4 * l + i]) * int32_t(b[4 * l + i]));
  return (i32v)r;
#else
  return (i32v)LIBJIT_I8_WIDE(vpdpbusd)(acc, (i32v)a, (i32v)b);
#endif
}
#endif

/// Compile-time index I of a tile's registers.
template <int I> struct Index {
  static constexpr int value = I;
};

/// f(Index<I>()) for each I in [0, N), in order. A tile's arrays of
/// accumulators are indexed only so: an array stays in registers only where
/// every index is a constant when SROA runs, which a loop over it does not
/// give (it is unrolled after SROA, if at all).
template <int N, int I = 0> struct Unrolled {
  template <typename F> static LIBJIT_INLINE LIBJIT_I8_TARGET void run(F &&f) {
    if constexpr (I < N) {
      f(Index<I>());
      Unrolled<N, I + 1>::run(f);
    }
  }
};

/// The pair of 16-bit values at p in every 32-bit lane.
LIBJIT_I8 i16v broadcastPair(const int16_t *p) {
  int32_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return (i16v)((i32v){} + v);
}

template <typename V, typename T> LIBJIT_I8 V loadv(const T *p) {
  V v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

template <typename V, typename T> LIBJIT_I8 void storev(T *p, V v) {
  __builtin_memcpy(p, &v, sizeof(v));
}

/// The 2 VL int8 codes at p, widened.
LIBJIT_I8 i16v widenCodes(const int8_t *p) {
  return __builtin_convertvector(loadv<i8w>(p), i16v);
}

LIBJIT_I8 i64v clampv(i64v v, int64_t lo, int64_t hi) {
  v = v < lo ? (i64v){} + lo : v;
  return v > hi ? (i64v){} + hi : v;
}

LIBJIT_I8 i32v clampv(i32v v, int32_t lo, int32_t hi) {
  v = v < lo ? (i32v){} + lo : v;
  return v > hi ? (i32v){} + hi : v;
}

/// Interleaves the 16-bit lanes of a and b in the order madd pairs them:
/// lo holds (a[i], b[i]) for the low four lanes i of every 8, hi for the
/// high four (one unpack each).
LIBJIT_I8 void interleave(i16v a, i16v b, i16v &lo, i16v &hi) {
#if LIBJIT_VL == 8
  lo = __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 8, 24, 9, 25,
                               10, 26, 11, 27);
  hi = __builtin_shufflevector(a, b, 4, 20, 5, 21, 6, 22, 7, 23, 12, 28, 13,
                               29, 14, 30, 15, 31);
#else
  lo = __builtin_shufflevector(a, b, 0, 32, 1, 33, 2, 34, 3, 35, 8, 40, 9, 41,
                               10, 42, 11, 43, 16, 48, 17, 49, 18, 50, 19, 51,
                               24, 56, 25, 57, 26, 58, 27, 59);
  hi = __builtin_shufflevector(a, b, 4, 36, 5, 37, 6, 38, 7, 39, 12, 44, 13,
                               45, 14, 46, 15, 47, 20, 52, 21, 53, 22, 54, 23,
                               55, 28, 60, 29, 61, 30, 62, 31, 63);
#endif
}

/// The accumulators lo and hi of interleaved channels back in channel
/// order: channels [0, VL) and [VL, 2 VL).
LIBJIT_I8 void deinterleave(i32v lo, i32v hi, i32v &first, i32v &second) {
#if LIBJIT_VL == 8
  first = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 8, 9, 10, 11);
  second = __builtin_shufflevector(lo, hi, 4, 5, 6, 7, 12, 13, 14, 15);
#else
  first = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6,
                                  7, 20, 21, 22, 23);
  second = __builtin_shufflevector(lo, hi, 8, 9, 10, 11, 24, 25, 26, 27, 12,
                                   13, 14, 15, 28, 29, 30, 31);
#endif
}

/// 16-bit lanes of 1 below n (of 2 VL), 0 from n on.
LIBJIT_I8 i16v lanesBelow(dim_t n) {
  i16v v;
  for (int l = 0; l < 2 * LIBJIT_VL; l++)
    v[l] = dim_t(l) < n ? 1 : 0;
  return v;
}

//===----------------------------------------------------------------------===//
// Requantization: libjit_scale and libjit_scale_round, lane by lane.
//===----------------------------------------------------------------------===//

struct I8Table;

/// The quantization of one layer's outputs: a tensor-wide layer has one
/// entry in each array (q(d) = 0), a channelwise one an entry per output
/// channel.
struct I8Quant {
  const int32_t *fOff, *bOff, *bPre, *bPost, *bScale, *oPre, *oPost, *oScale;
  bool perChannel;
  int32_t outOffset, inOffset, actType;
  const int32_t *actArgs;
  /// The largest magnitude of an output's sum of products (maddExact).
  int64_t maxSum;
  /// The table the outputs' codes go through as they are stored, or null.
  const I8Table *table;
  /// The rule of the outputs' halves (libjit_rq's values; 0 when left out
  /// of an initializer: halves away from zero, then the offset).
  int32_t rule;
  dim_t q(dim_t d) const { return perChannel ? d : 0; }
};

/// The rescale of VL lanes as libjit_scale_round rescales: (a >> pre) *
/// scale / 2^post rounded by \p rule (halves away from zero by default), +
/// offset, saturated.
LIBJIT_I8 i32v rescalev(i32v a, i32v pre, i32v post, i32v scale,
                        int32_t offset, int32_t rule = 0) {
  const i64v p = __builtin_convertvector(a >> pre, i64v) *
                 __builtin_convertvector(scale, i64v);
  const i64v post64 = __builtin_convertvector(post, i64v);
  const i64v half = post64 > 0 ? (i64v){} + 1 << (post64 - 1) : (i64v){};
  if (rule == libjit_rq::kAwayThenOffset) {
    const i64v v =
        ((p + half + (post64 > 0 & p < 0)) >> post64) + int64_t(offset);
    return __builtin_convertvector(clampv(v, INT32_MIN, INT32_MAX), i32v);
  }
  // From the floor and the remainder, as libjit_rq::shiftRound decides.
  const bool with = libjit_rq::roundsWithOffset(rule);
  const i64v k = p >> post64;
  const i64v rest = p - (k << post64);
  const i64v base = with ? k + int64_t(offset) : k;
  const i64v tie = (post64 > 0) & (rest == half);
  const i64v tieUp = rule == libjit_rq::kUpThenOffset     ? (i64v){} - 1
                     : rule == libjit_rq::kAwayWithOffset ? (i64v)(base >= 0)
                                                          : (i64v)((base & 1) != 0);
  const i64v up = ((post64 > 0) & (rest > half)) | (tie & tieUp);
  const i64v v = base - up + (with ? int64_t(0) : int64_t(offset));
  return __builtin_convertvector(clampv(v, INT32_MIN, INT32_MAX), i32v);
}

/// The per-lane parameters of one vector of output channels: the bias term
/// and the output rescale; and for the rescale in 32 bits (narrow), the
/// bounds of the sum within which the bias saturates it as int32 does, the
/// bounds of (sum >> pre) past which every output is clipped to the same
/// code, and the terms of the rounding: the offset and the half step
/// shifted up (add), and the half step, below which a value with it stands
/// for a negative one (INT32_MIN where post is 0: nothing rounds). Where no
/// sum of the layer can reach those bounds (bare), they are left out.
/// Where, besides, the multiplier shifted to 15 bits of fraction (scale16)
/// fits 16 bits and a shifted sum of 2^15 - 1 either way is past every
/// code (rounds16), the rescale takes 16-bit lanes (rescalePair).
/// A rule of ties to even (lanes.even) finds its halves by the bits below
/// the step, and the parity of the code less the offset (parity, the
/// offset's own where the rule rounds before it).
struct I8Lanes {
  i32v bias, pre, post, scale;
  i32v sLo, sHi, tLo, tHi, add, half;
  i32v scale16;
  int32_t offset, rule, parity;
  /// Whether the rule rounds ties to even (with the offset or before it).
  bool even;
  bool narrow, bare, rounds16;
};

/// u / 2^post rounded to nearest by the layer's rule, where u holds the
/// shifted offset and the half step already (lanes.add). Halves away from
/// zero: a value that stands for a negative rescaled sum (or one with its
/// offset, as the rule takes it: lanes.half) takes one off, so that the
/// floor of the shift takes its halves down; one compare and one add more
/// than rounding halves up, the rule where the floor stands as it is. To
/// even: a half, whose bits below the step are then 0, that went up to an
/// odd code less the parity comes back down. The offset, a multiple of
/// 2^post, moves no rounding.
LIBJIT_I8 i32v shiftRound(i32v u, const I8Lanes &lanes) {
  if (__builtin_expect(lanes.even, 0)) {
    const i32v k = u >> lanes.post;
    const u32v below = (((u32v){} + 1) << (u32v)lanes.post) - 1;
    const i32v tie = (i32v)(((u32v)u & below) == 0) & (lanes.post > 0);
    return k - (((k ^ lanes.parity) & 1) & tie);
  }
  // Halves up: no value stands below lanes.half.
  return (u + (i32v)(u < lanes.half)) >> lanes.post;
}

/// The int8 codes of VL outputs of exact sums `sum` (whose bias term is
/// lanes.bias): saturated to int32 with the bias, rescaled, activated and
/// clipped as libjit_activation_i32 and libjit_clip_i8 do.
LIBJIT_I8 i8v requantize(i32v sum, const I8Lanes &lanes, const I8Quant &qp) {
  i32v r;
  if (lanes.bare) {
    r = shiftRound(((sum + lanes.bias) >> lanes.pre) * lanes.scale + lanes.add,
                   lanes);
  } else if (lanes.narrow) {
    // The sum and its shift clamped where the result would not change:
    // every product then fits 32 bits. The activations here are clamps.
    sum = sum < lanes.sLo ? lanes.sLo : sum;
    sum = sum > lanes.sHi ? lanes.sHi : sum;
    i32v t = (sum + lanes.bias) >> lanes.pre;
    t = t < lanes.tLo ? lanes.tLo : t;
    t = t > lanes.tHi ? lanes.tHi : t;
    r = shiftRound(t * lanes.scale + lanes.add, lanes);
  } else {
    const i64v total = __builtin_convertvector(sum, i64v) +
                       __builtin_convertvector(lanes.bias, i64v);
    const i32v a = __builtin_convertvector(
        clampv(total, INT32_MIN, INT32_MAX), i32v);
    r = rescalev(a, lanes.pre, lanes.post, lanes.scale, qp.outOffset,
                 lanes.rule);
  }
  const int32_t off = qp.outOffset;
  switch (qp.actType) {
  case LIBJIT_ACT_NONE:
    break;
  case LIBJIT_ACT_RELU:
    r = r > off ? r : (i32v){} + off;
    break;
  case LIBJIT_ACT_CLIP:
    r = r > qp.actArgs[0] ? r : (i32v){} + qp.actArgs[0];
    r = r < qp.actArgs[1] ? r : (i32v){} + qp.actArgs[1];
    break;
  case LIBJIT_ACT_TANH:
  case LIBJIT_ACT_SIGMOID:
    for (int l = 0; l < LIBJIT_VL; l++)
      r[l] = libjit_activation_i32(r[l], off, qp.actType, qp.actArgs);
    break;
  default: {
    // The difference wraps, as the scalar form's does.
    const i32v d = (i32v)((u32v)r - uint32_t(off));
    const i32v leaky =
        rescalev(d, (i32v){} + qp.actArgs[0], (i32v){} + qp.actArgs[1],
                 (i32v){} + qp.actArgs[2], off);
    r = r >= off ? r : leaky;
  }
  }
  return __builtin_convertvector(clampv(r, -128, 127), i8v);
}

/// Lanes of 64-bit integers and doubles, two registers of VL lanes each.
typedef uint64_t u64v __attribute__((vector_size(8 * LIBJIT_VL)));
typedef double f64v __attribute__((vector_size(8 * LIBJIT_VL)));

/// x as a double, for x in [0, 2^52): its bits under the exponent of 2^52.
LIBJIT_I8 f64v smallToDouble(i64v x) {
  return (f64v)((u64v)x | 0x4330000000000000ull) - 0x1p52;
}

/// a * b for lanes within [0, 2^32): one vpmuludq a register.
LIBJIT_I8 i64v mulLow32(i64v a, i64v b) {
  const u64v low = (u64v){} + 0xffffffffull;
  return (i64v)(((u64v)a & low) * ((u64v)b & low));
}

/// Whether every lane of the mask m is set.
LIBJIT_I8 bool allLanes(i32v m) {
#if LIBJIT_I8_EMULATED
  bool all = true;
  for (int l = 0; l < LIBJIT_VL; l++)
    all &= m[l] != 0;
  return all;
#else
  typedef float f32h __attribute__((vector_size(32)));
#if LIBJIT_VL == 8
  const f32h h = (f32h)m;
#else
  const f32h h = (f32h)(
      __builtin_shufflevector(m, m, 0, 1, 2, 3, 4, 5, 6, 7) &
      __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15));
#endif
  return __builtin_ia32_movmskps256(h) == 0xff;
#endif
}

/// The entries of channels [d, d + VL) of \p count (the rest repeat
/// channel d) in a per-channel array of the layer's quantization, or its
/// one entry in every lane for a tensor-wide layer.
LIBJIT_I8 i32v laneEntries(const int32_t *a, const I8Quant &qp, dim_t d,
                           dim_t count) {
  if (!qp.perChannel || count == 1)
    return (i32v){} + a[qp.q(d)];
  if (count == dim_t(LIBJIT_VL))
    return loadv<i32v>(a + d);
  i32v v;
  for (int l = 0; l < LIBJIT_VL; l++)
    v[l] = a[d + (dim_t(l) < count ? dim_t(l) : 0)];
  return v;
}

/// The bias codes of channels [d, d + VL) of \p count, as laneEntries.
template <typename BiasT>
LIBJIT_I8 i32v biasCodes(const BiasT *biasW, dim_t d, dim_t count) {
  if (count == dim_t(LIBJIT_VL)) {
    if constexpr (sizeof(BiasT) == sizeof(int32_t))
      return loadv<i32v>(biasW + d);
    else
      return __builtin_convertvector(loadv<i8v>(biasW + d), i32v);
  }
  i32v v;
  for (int l = 0; l < LIBJIT_VL; l++)
    v[l] = int32_t(biasW[d + (dim_t(l) < count ? dim_t(l) : 0)]);
  return v;
}

/// The bias terms of channels [d, d + VL) of \p count, as laneEntries:
/// bias less its offset (modulo 2^32), rescaled with halves away from zero.
template <typename BiasT>
LIBJIT_I8 i32v biasTerms(const BiasT *biasW, const I8Quant &qp, dim_t d,
                         dim_t count) {
  // A 32-bit difference shifted by 31 or more is its sign, as in 64 bits.
  i32v bPre = laneEntries(qp.bPre, qp, d, count);
  bPre = bPre < 31 ? bPre : (i32v){} + 31;
  const i32v bDiff = (i32v)((u32v)biasCodes(biasW, d, count) -
                            (u32v)laneEntries(qp.bOff, qp, d, count));
  const i32v bPost = laneEntries(qp.bPost, qp, d, count);
  const i32v bScale = laneEntries(qp.bScale, qp, d, count);
  // The bias is most often at the sums' scale already.
  return allLanes((bPre == 0) & (bPost == 0) & (bScale == 1))
             ? bDiff
             : rescalev(bDiff, bPre, bPost, bScale, 0);
}

/// The lanes of output channels [d, d + VL) of \p count (the rest repeat
/// channel d), with the bias term of each: bias less its offset, rescaled
/// with halves away from zero, as every rescale of the layer rounds. Each
/// lane's terms and bounds as it would take them alone, side by side.
template <typename BiasT>
LIBJIT_I8 I8Lanes channelLanes(const BiasT *biasW, const I8Quant &qp, dim_t d,
                               dim_t count) {
  I8Lanes lanes;
  const i32v bias = biasTerms(biasW, qp, d, count);
  const i32v pre = laneEntries(qp.oPre, qp, d, count);
  const i32v post = laneEntries(qp.oPost, qp, d, count);
  const i32v scale = laneEntries(qp.oScale, qp, d, count);
  lanes.bias = bias;
  lanes.pre = pre;
  lanes.post = post;
  lanes.scale = scale;
  lanes.offset = qp.outOffset;
  // The output offset is inside the sum shifted down (a multiple of
  // 2^post, it moves no rounding), and so is the half step; a negative
  // rescaled sum lies below both. Modulo 2^32 where post leaves [0, 31],
  // which takes the rescale in 64 bits.
  const int32_t outOff = qp.outOffset;
  const i32v inRange = (post >= 0) & (post <= 31) & (pre >= 0) & (pre <= 31);
  const u32v p = (u32v)(post & inRange);
  const u32v rtn = (((u32v){} + 1) << p) >> 1;
  const u32v addend = (((u32v){} + uint32_t(outOff)) << p) + rtn;
  lanes.add = (i32v)addend;
  // A rule that rounds the value with its offset sees its sign there.
  lanes.rule = qp.rule;
  lanes.half = post > 0 && qp.rule != libjit_rq::kUpThenOffset
                   ? (i32v)(qp.rule == libjit_rq::kAwayWithOffset ? rtn
                                                                 : addend)
                   : (i32v){} + INT32_MIN;
  lanes.even = qp.rule == libjit_rq::kEvenThenOffset ||
               qp.rule == libjit_rq::kEvenWithOffset;
  lanes.parity = qp.rule == libjit_rq::kEvenThenOffset ? (outOff & 1) : 0;
  // t * scale / 2^post as |t| * scale16 / 2^15 rounded halves up, with
  // t's sign: for |t| < 2^15, and at 2^15 - 1 already every output at an
  // end of the codes (the sums past it saturate to it).
  const i32v takes16 = (scale > 0) & (post >= 0) & (post <= 15);
  const u32v up16 = (u32v)(((i32v){} + 15 - post) & takes16);
  lanes.scale16 = (i32v)((u32v)scale << up16) & takes16;
  lanes.sLo = lanes.tLo = (i32v){} + INT32_MIN;
  lanes.sHi = lanes.tHi = (i32v){} + INT32_MAX;
  lanes.narrow = lanes.bare = lanes.rounds16 = false;
  // The clamps and activations keep every output at an end of the int8
  // range once the rescaled value passes 257 + |offset| either way
  // (monotone in the shifted sum t): t is clamped to [-M, M], where the
  // product M * scale reaches that, if the terms then fit 32 bits.
  const int64_t off = outOff < 0 ? -int64_t(outOff) : int64_t(outOff);
  if (!(qp.actType == LIBJIT_ACT_NONE || qp.actType == LIBJIT_ACT_RELU ||
        qp.actType == LIBJIT_ACT_CLIP) ||
      257 + off >= (int64_t(1) << 20))
    return lanes;
  const i64v sc64 = __builtin_convertvector(scale, i64v);
  const i64v sc = sc64 < 0 ? -sc64 : sc64;
  const u64v p64 = __builtin_convertvector(p, u64v);
  const i64v reachOf = (i64v)(((u64v){} + uint64_t(257 + off)) << p64);
  // M = reachOf / |scale| + 2: the quotient of doubles (of integers
  // within 2^52, it is within one of the floor if the division rounds as
  // it should) and its remainder, which corrects it; where it is 2^31 or
  // more, no M fits. Checked, and divided lane by lane where it is off
  // (to at most 2^31 - 1, past which no M fits either, so that every
  // product below is of factors within 32 bits).
  const f64v quot =
      smallToDouble(reachOf) / smallToDouble(sc != 0 ? sc : (i64v){} + 1);
  i64v big = (i64v)(quot >= 2147483648.0);
  i64v m = __builtin_convertvector(
      __builtin_convertvector(big ? (f64v){} : quot, i32v), i64v);
  const i64v rest = reachOf - mulLow32(m, sc);
  m += rest < 0;
  m -= rest >= sc;
  const i64v left = reachOf - mulLow32(m, sc);
  const i64v exact = (sc == 0) | (big ? reachOf >= (INT32_MAX - 1) * sc
                                    : (left >= 0) & (left < sc));
  if (!allLanes(__builtin_convertvector(exact, i32v))) {
    for (int l = 0; l < LIBJIT_VL; l++) {
      const int64_t q = sc[l] ? reachOf[l] / sc[l] : 0;
      m[l] = q < INT32_MAX ? q : INT32_MAX;
    }
    big = (i64v){};
  }
  m = sc != 0 ? m + 2 : (i64v){};
  const i64v add64 = (i64v)(((u64v){} + uint64_t(int64_t(outOff))) << p64) +
                     __builtin_convertvector(rtn, i64v);
  const i64v terms = (add64 < 0 ? -add64 : add64) +
                     __builtin_convertvector(rtn, i64v);
  const i64v fits =
      ((sc == 0) | ~big) & (mulLow32(m, sc) + terms <= INT32_MAX);
  if (!allLanes(inRange & __builtin_convertvector(fits, i32v)))
    return lanes;
  lanes.narrow = true;
  // The sum saturates with the bias at its ends.
  lanes.sLo = bias < 0 ? (i32v)((u32v){} + uint32_t(INT32_MIN) - (u32v)bias)
                       : (i32v){} + INT32_MIN;
  lanes.sHi = bias > 0 ? (i32v)((u32v){} + uint32_t(INT32_MAX) - (u32v)bias)
                       : (i32v){} + INT32_MAX;
  lanes.tLo = __builtin_convertvector(-m, i32v);
  lanes.tHi = __builtin_convertvector(m, i32v);
  // No sum with its bias leaves int32, nor its shifted product 32 bits.
  if (qp.maxSum > INT32_MAX)
    return lanes;
  const u32v absBias = bias < 0 ? (u32v){} - (u32v)bias : (u32v)bias;
  const u32v room = (u32v){} + uint32_t(INT32_MAX - qp.maxSum);
  const u32v shifted = ((u32v){} + uint32_t(qp.maxSum) + absBias) >> (u32v)pre;
  const i64v product =
      mulLow32(__builtin_convertvector(shifted, i64v) + 1, sc) + terms;
  if (!allLanes((i32v)(absBias <= room) &
                __builtin_convertvector(product <= INT32_MAX, i32v)))
    return lanes;
  lanes.bare = true;
  // scale16 at most 2^14: scale at most 2^14 shifted down as far.
  const i32v small16 = takes16 & (scale <= (((i32v){} + 16384) >> (i32v)up16));
  const i32v top = (32767 * (lanes.scale16 & small16) + 16384) >> 15;
  // The 16-bit lanes round halves away from zero, or to even.
  lanes.rounds16 = (qp.rule == libjit_rq::kAwayThenOffset ||
                    qp.rule == libjit_rq::kEvenThenOffset) &&
                   allLanes(small16 & (top + outOff >= 127) &
                            (outOff - top <= -128));
  return lanes;
}

/// The rescale of VL exact sums with their bias terms, \p total, where it
/// takes 32 bits (lanes.bare): requantize()'s without its bounds. The
/// tiles of tensor-wide and of channelwise layers (Bare 1 and 2) round
/// alike.
template <bool> LIBJIT_I8 i32v rescaleBare(i32v total, const I8Lanes &lanes) {
  return shiftRound((total >> lanes.pre) * lanes.scale + lanes.add, lanes);
}

/// Two vectors of sums saturated to 16 bits: each 128-bit lane of the
/// result holds four of lo's lanes and then four of hi's.
LIBJIT_I8 i16v packSums(i32v lo, i32v hi) {
#if LIBJIT_I8_EMULATED
  i16v r;
  for (int j = 0; j < LIBJIT_VL / 4; j++)
    for (int i = 0; i < 4; i++) {
      const int32_t a = lo[4 * j + i], b = hi[4 * j + i];
      r[8 * j + i] = short(a < -32768 ? -32768 : a > 32767 ? 32767 : a);
      r[8 * j + 4 + i] = short(b < -32768 ? -32768 : b > 32767 ? 32767 : b);
    }
  return r;
#else
  return (i16v)LIBJIT_I8_WIDE(packssdw)(lo, hi);
#endif
}

/// 16-bit lanes: a * b rounded to 15 bits fewer, halves up (vpmulhrsw).
LIBJIT_I8 i16v mulRound15(i16v a, i16v b) {
#if LIBJIT_I8_EMULATED
  i16v r;
  for (int l = 0; l < 2 * LIBJIT_VL; l++)
    r[l] = short((int32_t(a[l]) * int32_t(b[l]) + 16384) >> 15);
  return r;
#else
  return (i16v)LIBJIT_I8_WIDE(pmulhrsw)(a, b);
#endif
}

/// 16-bit lanes: v where s > 0, -v where s < 0, 0 where s is 0.
LIBJIT_I8 i16v signOf(i16v v, i16v s) {
#if LIBJIT_VL == 8 && !LIBJIT_I8_EMULATED
  return (i16v)__builtin_ia32_psignw256(v, s);
#else
  const i16v zero = (i16v){};
  return s < zero ? zero - v : s > zero ? v : zero;
#endif
}

/// q = mulRound15(x, s), halves up, taken to even where the layer's rule
/// rounds ties to even: a product whose 15 bits below the step are one
/// half went up to q, and an odd q comes back down.
LIBJIT_I8 i16v tiesToEven15(i16v q, i16v x, i16v s, const I8Lanes &lanes) {
  if (__builtin_expect(!lanes.even, 1))
    return q;
  const i16v tie = (i16v)(((x * s) & 0x7FFF) == 0x4000);
  return q - ((q & 1) & tie);
}

/// packSums(rescaleBare(a, la), rescaleBare(b, lb)) but for the codes'
/// ends (past which both lie alike): where every lane's rescale takes 16
/// bits (R16), the shifted sums saturated to 2^15 - 1 either way, each
/// rounded with halves away from zero as its magnitude's halves up (or to
/// even, by the layer's rule). Where besides the activation's floor lies
/// at or above the output offset (Floor), a negative rescaled sum meets the
/// floor whatever its rounding, so that the rescale rounds halves up (or to
/// even) with no sign of its own and no bound below.
template <bool R16, bool Channelwise, bool Floor = false>
LIBJIT_I8 i16v rescalePair(i32v a, i32v b, const I8Lanes &la,
                           const I8Lanes &lb) {
  if (!R16)
    return packSums(rescaleBare<Channelwise>(a, la),
                    rescaleBare<Channelwise>(b, lb));
  const i16v s16 = packSums(la.scale16, lb.scale16);
  if (Floor) {
    const i16v t = packSums(a >> la.pre, b >> lb.pre);
    return tiesToEven15(mulRound15(t, s16), t, s16, la) + short(la.offset);
  }
  const i16v lim = (i16v){} - 32767;
  i16v t = packSums(a >> la.pre, b >> lb.pre);
  t = t < lim ? lim : t;
  const i16v m = t < (i16v){} ? (i16v){} - t : t;
  return signOf(tiesToEven15(mulRound15(m, s16), m, s16, la), t) +
         short(la.offset);
}

/// The 16-bit lanes of packSums(a, b) in order: a's and then b's.
LIBJIT_I8 i16v unpackLanes(i16v v) {
  typedef int64_t i64r __attribute__((vector_size(4 * LIBJIT_VL)));
#if LIBJIT_VL == 8
  return (i16v)__builtin_shufflevector((i64r)v, (i64r)v, 0, 2, 1, 3);
#else
  return (i16v)__builtin_shufflevector((i64r)v, (i64r)v, 0, 2, 4, 6, 1, 3, 5,
                                       7);
#endif
}

/// The 2 VL codes of 16-bit values within int8.
LIBJIT_I8 i8w narrowCodes(i16v v) {
#if LIBJIT_VL == 8 && LIBJIT_I8_EMULATED
  i8w r;
  for (int l = 0; l < 2 * LIBJIT_VL; l++)
    r[l] = int8_t(v[l] < -128 ? -128 : v[l] > 127 ? 127 : v[l]);
  return r;
#elif LIBJIT_VL == 8
  typedef short i16h __attribute__((vector_size(16)));
  const i16h a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const i16h b = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  return (i8w)__builtin_ia32_packsswb128(a, b);
#else
  return __builtin_convertvector(v, i8w);
#endif
}

/// The 16-bit lanes of a and b saturated to int8: each 128-bit lane of the
/// result holds eight of a's lanes and then eight of b's.
LIBJIT_I8 i8r packCodes(i16v a, i16v b) {
#if LIBJIT_I8_EMULATED
  i8r r;
  for (int j = 0; j < LIBJIT_VL / 4; j++)
    for (int i = 0; i < 8; i++) {
      const short x = a[8 * j + i], y = b[8 * j + i];
      r[16 * j + i] = int8_t(x < -128 ? -128 : x > 127 ? 127 : x);
      r[16 * j + 8 + i] = int8_t(y < -128 ? -128 : y > 127 ? 127 : y);
    }
  return r;
#else
  return (i8r)LIBJIT_I8_WIDE(packsswb)(a, b);
#endif
}

/// The lanes of each half of a register of codes.
#if LIBJIT_VL == 8
#define LIBJIT_I8_LOW_HALF 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define LIBJIT_I8_HIGH_HALF                                                    \
  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
#else
#define LIBJIT_I8_LOW_HALF                                                     \
  0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,   \
      21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
#define LIBJIT_I8_HIGH_HALF                                                    \
  32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, \
      51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63
#endif

/// The codes of packCodes(packSums(a0, a1), packSums(b0, b1)) as 32-bit
/// groups of four, in order: a0's and a1's codes, then b0's and b1's.
LIBJIT_I8 i32v orderPairCodes(i32v v) {
#if LIBJIT_VL == 8
  return __builtin_shufflevector(v, v, 0, 4, 1, 5, 2, 6, 3, 7);
#else
  return __builtin_shufflevector(v, v, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10,
                                 14, 3, 7, 11, 15);
#endif
}

/// The codes of packCodes(a, b), where a and b hold 2 VL 16-bit lanes in
/// order, in order: a's and then b's. Each 128-bit lane holds eight of a's
/// codes and then the same eight of b's, which unpackLanes' order of 64-bit
/// groups puts back.
LIBJIT_I8 i8r orderCodes(i8r v) { return (i8r)unpackLanes((i16v)v); }

/// lo and hi such that raising a code to lo and then lowering it to hi is
/// the activation (Relu, Clip or none: the activations of the bare
/// requantization) and the clamp to int8 after it: max(v, offset) raises
/// to the offset, min(max(v, a), b) raises to a and lowers to b (to b alone
/// where a > b), each bound within int8.
inline void activationRange(const I8Quant &qp, int32_t &lo, int32_t &hi) {
  auto clip = [](int32_t v) { return v < -128 ? -128 : (v > 127 ? 127 : v); };
  lo = -128;
  hi = 127;
  if (qp.actType == LIBJIT_ACT_RELU)
    lo = clip(qp.outOffset);
  if (qp.actType == LIBJIT_ACT_CLIP) {
    lo = clip(qp.actArgs[0]);
    hi = clip(qp.actArgs[1]);
  }
}

/// Stores the first \p count (at most VL) codes of v at p.
LIBJIT_I8 void storeCodes(int8_t *p, i8v v, dim_t count) {
  if (count == dim_t(LIBJIT_VL)) {
    storev(p, v);
    return;
  }
  for (dim_t l = 0; l < count; l++)
    p[l] = v[l];
}

//===----------------------------------------------------------------------===//
// Lookups of int8 codes through a table of 256: a byte shuffle looks up 16
// entries of a register's lanes at a time (each 128-bit lane its own), so
// each of the 16 rows of the table is looked up by the low four bits of the
// index, and kept where the high four bits name that row.
//===----------------------------------------------------------------------===//


/// The bytes of table picked by the low four bits of idx in each 128-bit
/// lane.
LIBJIT_I8 i8r shuffleBytes(i8r table, i8r idx) {
#if LIBJIT_I8_EMULATED
  // An index with its top bit set picks 0.
  i8r r;
  for (int l = 0; l < 4 * LIBJIT_VL; l++)
    r[l] = idx[l] < 0 ? int8_t(0) : table[(l & ~15) | (idx[l] & 15)];
  return r;
#elif LIBJIT_VL == 8
  return (i8r)__builtin_ia32_pshufb256((c8r)table, (c8r)idx);
#else
  return (i8r)__builtin_ia32_pshufb512((c8r)table, (c8r)idx);
#endif
}

/// A table of 256 codes and its rows, each in every 128-bit lane. The
/// entries [0, first] are one code, and so are [last, 255] (an activation's
/// clamp): an index is first clamped to [first, last], so that only the rows
/// row0 to row1 of that span are looked up.
struct I8Table {
  const int8_t *codes;
  i8r rows[16];
  uint8_t first, last;
  int row0, row1;
};

LIBJIT_I8 void tableRows(I8Table &t, const int8_t *table) {
  t.codes = table;
  for (int k = 0; k < 16; k++)
    for (dim_t l = 0; l < dim_t(4 * LIBJIT_VL); l += 16)
      __builtin_memcpy(reinterpret_cast<int8_t *>(&t.rows[k]) + l,
                       table + 16 * k, 16);
  int first = 0, last = 255;
  while (first < 255 && table[first + 1] == table[0])
    first++;
  while (last > 0 && table[last - 1] == table[255])
    last--;
  if (first >= last)
    first = last = 0; // one code for every index
  t.first = uint8_t(first);
  t.last = uint8_t(last);
  t.row0 = first >> 4;
  t.row1 = last >> 4;
}

/// The NR registers of codes at src looked up through the table t: each
/// row is read once for all of them, and their blends are apart.
template <int NR>
LIBJIT_I8 void lookupCodes(int8_t *dst, const int8_t *src, const I8Table &t) {
  constexpr dim_t V = 4 * LIBJIT_VL;
  i8r lo[NR], hi[NR], r[NR];
  for (int j = 0; j < NR; j++) {
    u8r u = (u8r)loadv<i8r>(src + j * V) ^ 0x80;
    u = u < t.first ? (u8r){} + t.first : u;
    u = u > t.last ? (u8r){} + t.last : u;
    lo[j] = (i8r)(u & 15);
    hi[j] = (i8r)(u >> 4);
    r[j] = shuffleBytes(t.rows[t.row0], lo[j]);
  }
  i8r k = (i8r){} + int8_t(t.row0);
  for (int row = t.row0 + 1; row <= t.row1; row++) {
    k += 1;
    const i8r codes = t.rows[row];
    for (int j = 0; j < NR; j++)
      r[j] = hi[j] == k ? shuffleBytes(codes, lo[j]) : r[j];
  }
  for (int j = 0; j < NR; j++)
    storev(dst + j * V, r[j]);
}

/// dst[i] = table[src[i] + 128] for the n codes at src (dst may be src).
LIBJIT_I8 void lookupSpan(int8_t *dst, const int8_t *src, dim_t n,
                          const I8Table &t) {
  constexpr dim_t V = 4 * LIBJIT_VL;
  dim_t i = 0;
  for (; i + 4 * V <= n; i += 4 * V)
    lookupCodes<4>(dst + i, src + i, t);
  for (; i + V <= n; i += V)
    lookupCodes<1>(dst + i, src + i, t);
  for (; i < n; i++)
    dst[i] = t.codes[int32_t(src[i]) + 128];
}

/// Channels [c0, c1) of the \p pixels outputs of C channels at out, looked
/// up in place just after the convolution wrote them.
LIBJIT_I8 void lookupChannels(int8_t *out, dim_t pixels, dim_t C, dim_t c0,
                              dim_t c1, const I8Table &t) {
  if (c0 == 0 && c1 == C) {
    lookupSpan(out, out, pixels * C, t);
    return;
  }
  for (dim_t p = 0; p < pixels; p++)
    lookupSpan(out + p * C + c0, out + p * C + c0, c1 - c0, t);
}


/// Whether a sum of \p terms products of the layer (libjit_i8_madd_exact)
/// is exact, the weight offsets those of \p channels output channels; sets
/// qp.maxSum.
inline bool maddExact(I8Quant &qp, dim_t channels, uint64_t terms) {
  return libjit_i8_madd_exact(qp.fOff, qp.perChannel ? channels : 1,
                              qp.inOffset, terms, &qp.maxSum);
}

} // namespace

#endif // defined(__x86_64__)

#endif // TARQ_LLVMIRCODEGEN_LIBJIT_LIBJIT_I8_LANES_H
