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
// the lookup of int8 codes through a table in byte shuffles here.
//
// Built with LIBJIT_I8_VNNI (for targets with AVX-VNNI, or AVX512-VNNI at
// 512 bits) a multiply-add and the sum it feeds are one vpdpwssd, whose
// 32-bit sum wraps as the pair does. Built with LIBJIT_I8_EMULATED the few
// x86 instructions the kernels name are portable code of the same lane
// semantics, so that the forms of every width run, as tests, on any x86-64.

#include "libjit_conv.h"
#include "libjit_conv_i8_pack.h"

#if defined(__x86_64__)

extern "C" {
void libjit_conv2d_i8_i32(int8_t *, const int8_t *, const int8_t *,
                          const int32_t *, const dim_t *, const dim_t *,
                          const dim_t *, const dim_t *, const dim_t *,
                          const dim_t *, const dim_t *, dim_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t, int32_t, int32_t, unsigned,
                          const dim_t *, int32_t, const int32_t *, int32_t);
void libjit_conv2d_i8_i8(int8_t *, const int8_t *, const int8_t *,
                         const int8_t *, const dim_t *, const dim_t *,
                         const dim_t *, const dim_t *, const dim_t *,
                         const dim_t *, const dim_t *, dim_t, int32_t,
                         int32_t, int32_t, int32_t, int32_t, int32_t,
                         int32_t, int32_t, int32_t, int32_t, unsigned,
                         const dim_t *, int32_t, const int32_t *, int32_t);
void libjit_channelwise_quantized_conv2d_i8_i32(
    int8_t *, const int8_t *, const int8_t *, const int32_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, const dim_t *, const dim_t *,
    const dim_t *, dim_t, const dim_t *, int32_t, int32_t, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, int32_t,
    const int32_t *, int32_t);
void libjit_channelwise_quantized_conv2d_i8_i8(
    int8_t *, const int8_t *, const int8_t *, const int8_t *, const dim_t *,
    const dim_t *, const dim_t *, const dim_t *, const dim_t *, const dim_t *,
    const dim_t *, dim_t, const dim_t *, int32_t, int32_t, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, const int32_t *,
    const int32_t *, const int32_t *, const int32_t *, int32_t,
    const int32_t *, int32_t);
void libjit_fc_i8_i32(int8_t *, const int8_t *, const int8_t *,
                      const int32_t *, const dim_t *, const dim_t *,
                      const dim_t *, const dim_t *, int32_t, int32_t, int32_t,
                      int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t, int32_t);
void libjit_fc_i8_i8(int8_t *, const int8_t *, const int8_t *, const int8_t *,
                     const dim_t *, const dim_t *, const dim_t *,
                     const dim_t *, int32_t, int32_t, int32_t, int32_t,
                     int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                     int32_t);
}

// Stack memory of the int8 kernels (the row buffer's is in
// libjit_conv_i8_pack.h).
#ifndef LIBJIT_I8_PACK_ELEMS
/// The filter of the output-channel blocks one pass over the image serves,
/// where the kernel packs it, in codes: as many blocks at every width, so
/// that a block of a wider build fits wherever a narrower one does.
#define LIBJIT_I8_PACK_ELEMS (5120 * LIBJIT_VL)
#endif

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
/// A rule other than halves away from zero (lanes.rule) finds its halves
/// by the bits below the step (tieMask, equal to tieBits at a half) and
/// the parity of the code less the offset (parity, the offset's own where
/// the rule rounds before it).
struct I8Lanes {
  i32v bias, pre, post, scale;
  i32v sLo, sHi, tLo, tHi, add, half;
  i32v scale16;
  i32v tieMask, tieBits;
  int32_t offset, rule, parity;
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
  if (lanes.rule == libjit_rq::kUpThenOffset)
    return u >> lanes.post;
  if (lanes.rule == libjit_rq::kEvenThenOffset ||
      lanes.rule == libjit_rq::kEvenWithOffset) {
    const i32v k = u >> lanes.post;
    const i32v tie = (i32v)((u & lanes.tieMask) == lanes.tieBits);
    return k - (((k ^ lanes.parity) & 1) & tie);
  }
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
  lanes.half = post > 0 ? (i32v)(qp.rule == libjit_rq::kAwayWithOffset
                                     ? rtn
                                     : addend)
                        : (i32v){} + INT32_MIN;
  lanes.parity = qp.rule == libjit_rq::kEvenThenOffset ? (outOff & 1) : 0;
  lanes.tieMask = (i32v)((((u32v){} + 1) << p) - 1);
  lanes.tieBits = post > 0 ? (i32v){} : (i32v){} - 1;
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
  // The 16-bit lanes round halves away from zero.
  lanes.rounds16 = qp.rule == libjit_rq::kAwayThenOffset &&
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

/// packSums(rescaleBare(a, la), rescaleBare(b, lb)) but for the codes'
/// ends (past which both lie alike): where every lane's rescale takes 16
/// bits (R16), the shifted sums saturated to 2^15 - 1 either way, each
/// rounded with halves away from zero as its magnitude's halves up. Where
/// besides the activation's floor lies at or above the output offset
/// (Floor), a negative rescaled sum meets the floor whatever its rounding,
/// so that the rescale rounds halves up with no sign of its own and no
/// bound below.
template <bool R16, bool Channelwise, bool Floor = false>
LIBJIT_I8 i16v rescalePair(i32v a, i32v b, const I8Lanes &la,
                           const I8Lanes &lb) {
  if (!R16)
    return packSums(rescaleBare<Channelwise>(a, la),
                    rescaleBare<Channelwise>(b, lb));
  if (Floor)
    return mulRound15(packSums(a >> la.pre, b >> lb.pre),
                      packSums(la.scale16, lb.scale16)) +
           short(la.offset);
  const i16v lim = (i16v){} - 32767;
  i16v t = packSums(a >> la.pre, b >> lb.pre);
  t = t < lim ? lim : t;
  const i16v m = t < (i16v){} ? (i16v){} - t : t;
  return signOf(mulRound15(m, packSums(la.scale16, lb.scale16)), t) +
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

//===----------------------------------------------------------------------===//
// Convolutions of several channels per group (or one input channel and
// several outputs): a register tile of R output pixels (which may span
// output rows) by NR vectors of output channels runs over the filter taps
// and the pairs of input channels. The filter of a block of two vectors of
// channels is packed as libjit_conv_i8_pack.h lays it out, in codes that
// the registers widen; the input rows under a group of output rows are
// widened to 16 bits less the input offset, with zeros in the pads (and in
// a spare channel where a pair stays within a tap), so that every tap of
// every window reads memory and a tap in the pads adds 0, as a skipped tap
// does; an odd row of taps pairs its last element with the one after it,
// whose weight is 0. The weight offset's share of a sum, -offset * (the
// window's inputs less their offset), starts its accumulator, from the sums
// of each buffered pixel's channels.
//
// The byte form of the VNNI builds (a layer whose input offset is a code)
// steps over quads of elements instead: the rows hold the codes as
// unsigned bytes, code + 128, and the pads hold the offset so, the block's
// codes are the multiply-add's own operand, and each accumulator also
// starts at its lane's correction from the block (libjit_i8_quad_block),
// which takes out what the 128 and the offset add, a padded tap's too. A
// spare channel and the element after a row meet a weight of 0, so that
// they may hold anything.
//===----------------------------------------------------------------------===//

/// The steps of the 16-bit form: a pair of a pixel's widened elements in
/// every lane against a vector of the block's pairs of codes, widened.
struct PairSteps {
  typedef int16_t Elem;
  static constexpr bool kBytes = false;
  /// A step's elements of a pixel, and the codes of one of its vectors of
  /// the block.
  static constexpr dim_t kElems = 2;
  static constexpr dim_t kCodes = 2 * LIBJIT_VL;
  typedef i16v Filter;
  typedef i16v Input;
  static LIBJIT_INLINE LIBJIT_I8_TARGET Filter filter(const int8_t *f) {
    return widenCodes(f);
  }
  static LIBJIT_INLINE LIBJIT_I8_TARGET Input input(const Elem *p) {
    return broadcastPair(p);
  }
  static LIBJIT_INLINE LIBJIT_I8_TARGET i32v step(i32v acc, Filter f,
                                                  Input x) {
    return maddAcc(acc, f, x);
  }
};

#if LIBJIT_I8_VNNI
/// The steps of the byte form: a quad of a pixel's bytes in every lane
/// against a vector of the block's quads of codes.
struct QuadSteps {
  typedef uint8_t Elem;
  static constexpr bool kBytes = true;
  static constexpr dim_t kElems = 4;
  static constexpr dim_t kCodes = 4 * LIBJIT_VL;
  typedef i8r Filter;
  typedef u8r Input;
  static LIBJIT_INLINE LIBJIT_I8_TARGET Filter filter(const int8_t *f) {
    return loadv<i8r>(f);
  }
  static LIBJIT_INLINE LIBJIT_I8_TARGET Input input(const Elem *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof(v));
    return (u8r)((u32v){} + v);
  }
  static LIBJIT_INLINE LIBJIT_I8_TARGET i32v step(i32v acc, Filter f,
                                                  Input x) {
    return dotAcc(acc, x, f);
  }
};
#endif

/// The tile's output pixels for NR vectors of output channels, so that its
/// accumulators stay in the vector registers: a step may hold every
/// pixel's broadcast in a register of its own (the scheduler loads them
/// first, and a broadcast that two multiply-adds read is not folded into
/// either). Of AVX2's 16, 12 accumulators with two vectors (the scheduler
/// keeps those steps in order), 8 with one. Of AVX-512's 32, 16
/// accumulators, 2 filter vectors and 8 broadcasts, which still keep both
/// vector ports busy; with one vector 14 pixels, or 16 where VNNI folds
/// each broadcast into its one multiply-add (vpdpwssd: vpdpbusd takes the
/// inputs' bytes, its unsigned operand, in a register).
template <typename Form, int NR> constexpr int tilePixels() {
#if LIBJIT_VL == 16 && LIBJIT_I8_VNNI
  return NR == 2 ? 8 : Form::kBytes ? 14 : 16;
#elif LIBJIT_VL == 16
  return NR == 2 ? 8 : 14;
#else
  return NR == 2 ? 6 : 8;
#endif
}

/// Where the pixels of a strip of tiles lie: pixel w at column offset
/// cols[w] (elements) of its buffered rows rows[w][fx], with the window
/// sum windows[w]; or, where the strip's pixels lie one after the other in
/// one buffer (flat: a 1 x 1 window of stride 1 over rows buffered in
/// order), pixel w at base + w * stride with the sum windows[w], the pixels
/// past the last (`last`) repeating it. windows is null where every weight
/// offset is 0; where every lane has the same offset (shares), each holds
/// the pixel's share of the offset already.
template <typename E> struct TilePixels {
  const E *const *const *rows;
  const dim_t *cols;
  const E *base;
  dim_t stride, last;
  const int32_t *windows;
  bool shares;
};

/// One tile: sums[w][VL r + l] = the sum over the filter rows fx < kH, the
/// runs of each row and the steps of each run, for pixel w of \p px (the
/// flat layout where Flat).
/// A row's runs are `runs` runs of `runLen` steps (pairs or quads),
/// `runStride` elements apart (one run over the whole row of taps without
/// dilation, one run per tap with it); the packed filter holds them in the
/// same order, two vectors of codes for each step, of which the tile reads
/// the first NR. Each sum starts at starts[r] + negOffs[r] * windows[w]
/// (the correction and the weight offsets' share, modulo 2^32 as the sums
/// wrap; no share where px.windows is null, the share px.windows[w] where
/// px.shares). The sums go to \p sums (Bare
/// 0), or where the rescale takes 32 bits (Bare 1 tensor-wide, 2
/// channelwise) are requantized here, in the registers, into the first
/// \p count channels of the first \p nw pixels of \p out, one pixel every
/// outStride codes.
template <typename Form, int R, int NR, int Bare, bool Flat>
LIBJIT_I8 void
tileBody(int32_t *sums, const TilePixels<typename Form::Elem> &px, dim_t kH,
         dim_t runs, dim_t runLen, dim_t runStride, const int8_t *filter,
         const u32v *negOffs, const u32v *starts, int8_t *out,
         dim_t outStride, dim_t nw, dim_t count, const I8Lanes *lanes,
         int32_t lo, int32_t hi) {
  typedef typename Form::Elem E;
  // Every array here is indexed by compile-time indices only (Unrolled),
  // so that the accumulators stay in registers at every width. The flat
  // strip's pixels past the last repeat it.
  dim_t at[R];
  i32v acc[R][NR];
  Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
    constexpr int W = decltype(w)::value;
    at[W] = Flat && dim_t(W) > px.last ? px.last : dim_t(W);
  });
  if (px.shares) {
    // One broadcast of each pixel's share for all its vectors.
    Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
      constexpr int W = decltype(w)::value;
      const u32v share = (u32v){} + uint32_t(px.windows[at[W]]);
      Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
        constexpr int Q = decltype(r)::value;
        acc[W][Q] = (i32v)(share + starts[Q]) +
                    (Bare ? lanes[Q].bias : (i32v){});
      });
    });
  } else {
    Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
      constexpr int W = decltype(w)::value;
      Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
        constexpr int Q = decltype(r)::value;
        acc[W][Q] =
            (i32v)((px.windows ? negOffs[Q] * uint32_t(px.windows[at[W]])
                               : (u32v){}) +
                   starts[Q]) +
            // With the bias term where the rescale takes 32 bits: no sum
            // with it leaves int32.
            (Bare ? lanes[Q].bias : (i32v){});
      });
    });
  }
  const int8_t *f = filter;
  LIBJIT_NO_UNROLL
  for (dim_t fx = 0; fx < kH; fx++) {
    LIBJIT_NO_UNROLL
    for (dim_t run = 0; run < runs; run++) {
      const E *p[R];
      Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
        constexpr int W = decltype(w)::value;
        p[W] = (Flat ? px.base + at[W] * px.stride
                     : px.rows[W][fx] + px.cols[W]) +
               run * runStride;
      });
      // The step's elements at a pointer-wide offset, which each load
      // takes as its index: a 32-bit count would be widened every step.
      const size_t end = size_t(runLen) * Form::kElems;
      LIBJIT_NO_UNROLL
      for (size_t e = 0; e < end; e += Form::kElems) {
        typename Form::Filter fv[NR];
        Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
          constexpr int Q = decltype(r)::value;
          fv[Q] = Form::filter(f + Q * Form::kCodes);
        });
        Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
          constexpr int W = decltype(w)::value;
          const typename Form::Input b = Form::input(p[W] + e);
          Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
            constexpr int Q = decltype(r)::value;
            acc[W][Q] = Form::step(acc[W][Q], fv[Q], b);
          });
        });
        f += 2 * Form::kCodes;
      }
    }
  }
  if (!Bare) {
    Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
      constexpr int W = decltype(w)::value;
      Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
        constexpr int Q = decltype(r)::value;
        storev(sums + (W * NR + Q) * LIBJIT_VL, acc[W][Q]);
      });
    });
    return;
  }
  const i32v loV = (i32v){} + lo, hiV = (i32v){} + hi;
  const i16v lo16 = (i16v){} + short(lo), hi16 = (i16v){} + short(hi);
  if (NR == 2 && R % 2 == 0 && nw == dim_t(R) &&
      count == dim_t(2 * LIBJIT_VL)) {
    // A whole tile two pixels at a time: their four vectors packed to 16
    // bits and to 8, clamped there (the bounds lie within int8, so
    // clamping after the saturation is clamping before it), and their
    // codes put back in order.
    const i8r lo8 = (i8r){} + int8_t(lo), hi8 = (i8r){} + int8_t(hi);
    // The lanes read before the codes are stored, which might alias them.
    const I8Lanes first = lanes[0], second = lanes[NR - 1];
    auto pairs = [&](auto r16, auto floor) LIBJIT_I8_STEP {
      constexpr bool R16 = decltype(r16)::value;
      constexpr bool Floor = decltype(floor)::value;
      Unrolled<R / 2>::run([&](auto half) LIBJIT_I8_STEP {
        constexpr int W = 2 * decltype(half)::value;
        const i16v a = rescalePair<R16, Bare == 2, Floor>(
            acc[W][0], acc[W][NR - 1], first, second);
        const i16v b = rescalePair<R16, Bare == 2, Floor>(
            acc[W + 1][0], acc[W + 1][NR - 1], first, second);
        i8r v = (i8r)orderPairCodes((i32v)packCodes(a, b));
        v = v < lo8 ? lo8 : v;
        v = v > hi8 ? hi8 : v;
        int8_t *to = out + dim_t(W) * outStride;
        storev(to, __builtin_shufflevector(v, v, LIBJIT_I8_LOW_HALF));
        storev(to + outStride,
               __builtin_shufflevector(v, v, LIBJIT_I8_HIGH_HALF));
      });
    };
    if (first.rounds16 && second.rounds16 && lo >= first.offset)
      pairs(Index<1>(), Index<1>());
    else if (first.rounds16 && second.rounds16)
      pairs(Index<1>(), Index<0>());
    else
      pairs(Index<0>(), Index<0>());
    return;
  }
  Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
    constexpr int W = decltype(w)::value;
    int8_t *to = out + dim_t(W) * outStride;
    if (NR == 2 && dim_t(W) < nw && count == dim_t(2 * LIBJIT_VL)) {
      // Both vectors packed to 16 bits, clamped there, and back in order.
      i16v v = packSums(
          rescaleBare<Bare == 2>(acc[W][0], lanes[0]),
          rescaleBare<Bare == 2>(acc[W][NR - 1], lanes[NR - 1]));
      v = v < lo16 ? lo16 : v;
      v = v > hi16 ? hi16 : v;
      storev(to, narrowCodes(unpackLanes(v)));
      return;
    }
    Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
      constexpr int Q = decltype(r)::value;
      i32v q = rescaleBare<Bare == 2>(acc[W][Q], lanes[Q]);
      q = q < loV ? loV : q;
      q = q > hiV ? hiV : q;
      const i8v codes = __builtin_convertvector(q, i8v);
      const dim_t from = dim_t(Q) * LIBJIT_VL;
      if (dim_t(W) < nw && count >= from + LIBJIT_VL)
        storev(to + from, codes);
      else if (dim_t(W) < nw && count > from)
        storeCodes(to + from, codes, count - from);
    });
  });
}

/// The tiles of \p pixels pixels of \p px (outside the flat layout R
/// entries of rows, cols and windows each, the last tile's past the pixels
/// repeating its last): tileBody() of each, one call for a strip of tiles
/// (of one tile where the sums go to \p sums). A flat strip that
/// requantizes takes its last pixels in tiles of two and of one: a whole
/// tile's products of the pixels it repeats would be lost (five sixths of
/// a layer of one pixel), and its whole tiles are then all of R pixels.
template <typename Form, int R, int NR, int Bare, bool Flat>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
tileI8(int32_t *sums, TilePixels<typename Form::Elem> px, dim_t kH,
       dim_t runs, dim_t runLen, dim_t runStride, const int8_t *filter,
       const u32v *negOffs, const u32v *starts, int8_t *out,
       dim_t outStride, dim_t pixels, dim_t count, const I8Lanes *lanes,
       int32_t lo, int32_t hi) {
  auto tile = [&](auto size, dim_t p0, dim_t nw) LIBJIT_I8_STEP {
    constexpr int T = decltype(size)::value;
    TilePixels<typename Form::Elem> at = px;
    if (Flat) {
      at.base = px.base + p0 * px.stride;
      at.last = nw - 1;
    } else {
      at.rows = px.rows + p0;
      at.cols = px.cols + p0;
    }
    at.windows = px.windows ? px.windows + p0 : nullptr;
    tileBody<Form, T, NR, Bare, Flat>(sums, at, kH, runs, runLen, runStride,
                                      filter, negOffs, starts,
                                      out ? out + p0 * outStride : nullptr,
                                      outStride, nw, count, lanes, lo, hi);
  };
  constexpr bool kTails = Flat && Bare && NR == 2 && R > 3;
  if constexpr (kTails) {
    // Whole tiles of a constant count, whose pixels need no repeat.
    dim_t p0 = 0;
    LIBJIT_NO_UNROLL
    for (; p0 + R <= pixels; p0 += R)
      tile(Index<R>(), p0, dim_t(R));
    LIBJIT_NO_UNROLL
    for (; p0 + 2 <= pixels; p0 += 2)
      tile(Index<2>(), p0, 2);
    if (p0 < pixels)
      tile(Index<1>(), p0, 1);
    return;
  }
  LIBJIT_NO_UNROLL
  for (dim_t p0 = 0; p0 < pixels; p0 += R)
    tile(Index<R>(), p0, pixels - p0 < dim_t(R) ? pixels - p0 : R);
}

constexpr dim_t kMaxGroupRows = kLibjitI8MaxGroupRows;
constexpr dim_t kMaxFilterRows = kLibjitI8MaxFilterRows;
constexpr dim_t kMaxSlots = kLibjitI8MaxSlots;

/// The geometry of a tiled layer.
struct I8ConvShape {
  LibjitConvGeom g;
  dim_t group, inCperG, outCperG;
  dim_t Cp; // channels per pixel in the buffered rows
  dim_t cols, rowElems, slots, rowsPerGroup;
  dim_t bufElems; // of rowBuf: the rows, the row of pads, a step's rest
  dim_t runs, runLen, runStride;
  /// Whether a weight offset is not 0: the sums of the pixels' channels
  /// and of the windows are kept.
  bool pixelSums;
};

/// Lanes [0, VL/2) the sums of a's neighbouring lanes, [VL/2, VL) b's.
LIBJIT_I8 i32v pairSums(i32v a, i32v b) {
#if LIBJIT_VL == 8
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) +
         __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
#else
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                 22, 24, 26, 28, 30) +
         __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21,
                                 23, 25, 27, 29, 31);
#endif
}

/// 16-bit lanes of 1 below n (of 2 VL), 0 from n on.
LIBJIT_I8 i16v lanesBelow(dim_t n) {
  i16v v;
  for (int l = 0; l < 2 * LIBJIT_VL; l++)
    v[l] = dim_t(l) < n ? 1 : 0;
  return v;
}

/// Lane p of the sum of the C elements from px + p * C on, for the VL
/// pixels from px on: chunks of 2 VL elements, the last (which may read
/// past the pixels) counted in the lanes of lastOnes.
LIBJIT_I8 i32v sumPixels(const int16_t *px, dim_t C, i16v lastOnes) {
  const i16v ones = (i16v){} + 1;
  const dim_t last = (C - 1) / (2 * LIBJIT_VL) * (2 * LIBJIT_VL);
  i32v acc[LIBJIT_VL];
  LIBJIT_UNROLL_FULL
  for (int p = 0; p < LIBJIT_VL; p++) {
    const int16_t *at = px + dim_t(p) * C;
    i32v a = madd(loadv<i16v>(at + last), lastOnes);
    for (dim_t c = 0; c < last; c += 2 * LIBJIT_VL)
      a += madd(loadv<i16v>(at + c), ones);
    acc[p] = a;
  }
  // A tree of neighbours' sums leaves pixel p's in lane p.
  LIBJIT_UNROLL_FULL
  for (int n = LIBJIT_VL; n > 1; n /= 2) {
    LIBJIT_UNROLL_FULL
    for (int p = 0; p < n / 2; p++)
      acc[p] = pairSums(acc[2 * p], acc[2 * p + 1]);
  }
  return acc[0];
}

/// The sum of the C elements at px: chunks of 2 VL, the rest in the lanes
/// of lastOnes where a chunk from there ends by end, else one by one.
LIBJIT_I8 int32_t sumPixel(const int16_t *px, dim_t C, i16v lastOnes,
                           const int16_t *end) {
  const i16v ones = (i16v){} + 1;
  i32v acc = (i32v){};
  dim_t c = 0;
  for (; c + 2 * LIBJIT_VL <= C; c += 2 * LIBJIT_VL)
    acc += madd(loadv<i16v>(px + c), ones);
  if (c < C && px + c + 2 * LIBJIT_VL <= end) {
    acc += madd(loadv<i16v>(px + c), lastOnes);
    c = C;
  }
  int32_t sum = 0;
  for (int l = 0; l < LIBJIT_VL; l++)
    sum += acc[l];
  for (; c < C; c++)
    sum += px[c];
  return sum;
}

/// Widens input row ix of image n, group gi, into dst (rowElems elements
/// whose pads and spare channels are zero already), and with s.pixelSums
/// the sum of each pixel's widened channels into sums (cols entries whose
/// pads are zero already).
LIBJIT_I8 void widenRow(int16_t *dst, int32_t *sums, const int8_t *inW,
                        const I8ConvShape &s, dim_t n, dim_t ix, dim_t gi,
                        int32_t inOffset) {
  const LibjitConvGeom &g = s.g;
  const dim_t C = s.inCperG, Cp = s.Cp, V = 2 * LIBJIT_VL;
  const int8_t *src = inW + ((n * g.H + ix) * g.W) * g.C + gi * C;
  int16_t *to = dst + g.pL * Cp;
  // Every difference fits 16 bits (maddExact), so 16-bit lanes compute it.
  const i16v off = (i16v){} + short(inOffset);
  if (C == g.C && Cp == C) {
    // The whole row at once.
    dim_t i = 0;
    for (; i + V <= g.W * C; i += V)
      storev(to + i, widenCodes(src + i) - off);
    for (; i < g.W * C; i++)
      to[i] = int16_t(int32_t(src[i]) - inOffset);
  } else {
    // Pixel by pixel, the last chunk of a pixel's channels masked: its
    // zeros fall on the spare channel and on the next pixels, which come
    // after, or on the right pads. Its load stays in the image row and its
    // store in the widened row; the pixels past both go element by
    // element.
    const dim_t srcEnd = g.W * g.C - gi * C, dstEnd = s.rowElems - g.pL * Cp;
    const dim_t last = (C - 1) / V * V; // the last chunk's first channel
    const i16v keep = lanesBelow(C - last) * short(-1);
    dim_t iy = 0;
    for (; iy < g.W && iy * g.C + last + V <= srcEnd &&
           iy * Cp + last + V <= dstEnd;
         iy++) {
      const int8_t *from = src + iy * g.C;
      int16_t *px = to + iy * Cp;
      for (dim_t c = 0; c < last; c += V)
        storev(px + c, widenCodes(from + c) - off);
      storev(px + last, (widenCodes(from + last) - off) & keep);
    }
    for (; iy < g.W; iy++)
      for (dim_t c = 0; c < C; c++)
        to[iy * Cp + c] = int16_t(int32_t(src[iy * g.C + c]) - inOffset);
  }
  if (!s.pixelSums)
    return;
  // VL pixels at a time whose chunks end inside the row, the rest one by
  // one; the spare channel adds its 0.
  const dim_t chunks = (Cp + V - 1) / V * V;
  const i16v lastOnes = lanesBelow(Cp - (chunks - V));
  const dim_t room = s.rowElems - g.pL * Cp;
  dim_t iy = 0;
  for (; iy + LIBJIT_VL <= g.W &&
         (iy + LIBJIT_VL - 1) * Cp + chunks <= room;
       iy += LIBJIT_VL)
    storev(sums + g.pL + iy, sumPixels(to + iy * Cp, Cp, lastOnes));
  for (; iy < g.W; iy++)
    sums[g.pL + iy] = sumPixel(to + iy * Cp, Cp, lastOnes, to + room);
}

#if LIBJIT_I8_VNNI
/// Bytes of 1 below n (of 4 VL), 0 from n on.
LIBJIT_I8 i8r bytesBelow(dim_t n) {
  i8r v;
  for (int l = 0; l < 4 * LIBJIT_VL; l++)
    v[l] = dim_t(l) < n ? 1 : 0;
  return v;
}

/// Lane p of the sum of the C bytes from px + p * Cp on, for the VL
/// pixels from px on: chunks of 4 VL bytes, the last (which may read past
/// the pixels, up to 4 VL bytes past the last) counted in the bytes of
/// lastOnes.
LIBJIT_I8 i32v sumPixelBytes(const uint8_t *px, dim_t Cp, dim_t C,
                             i8r lastOnes) {
  const i8r ones = (i8r){} + 1;
  const dim_t last = (C - 1) / (4 * LIBJIT_VL) * (4 * LIBJIT_VL);
  i32v acc[LIBJIT_VL];
  LIBJIT_UNROLL_FULL
  for (int p = 0; p < LIBJIT_VL; p++) {
    const uint8_t *at = px + dim_t(p) * Cp;
    i32v a = dotAcc((i32v){}, loadv<u8r>(at + last), lastOnes);
    for (dim_t c = 0; c < last; c += 4 * LIBJIT_VL)
      a = dotAcc(a, loadv<u8r>(at + c), ones);
    acc[p] = a;
  }
  LIBJIT_UNROLL_FULL
  for (int n = LIBJIT_VL; n > 1; n /= 2) {
    LIBJIT_UNROLL_FULL
    for (int p = 0; p < n / 2; p++)
      acc[p] = pairSums(acc[2 * p], acc[2 * p + 1]);
  }
  return acc[0];
}

/// Copies input row ix of image n, group gi, into dst as bytes, code + 128
/// (rowElems bytes whose pads hold the input offset so already), and with
/// s.pixelSums the sum of each pixel's inputs less the offset into sums
/// (cols entries whose pads are zero already). Reads up to 4 VL bytes past
/// the row.
LIBJIT_I8 void byteRow(uint8_t *dst, int32_t *sums, const int8_t *inW,
                       const I8ConvShape &s, dim_t n, dim_t ix, dim_t gi,
                       int32_t inOffset) {
  const LibjitConvGeom &g = s.g;
  const dim_t C = s.inCperG, Cp = s.Cp, V = 4 * LIBJIT_VL;
  const int8_t *src = inW + ((n * g.H + ix) * g.W) * g.C + gi * C;
  uint8_t *to = dst + g.pL * Cp;
  const u8r flip = (u8r){} + uint8_t(0x80);
  const uint8_t padCode = uint8_t(inOffset + 128);
  if (C == g.C && Cp == C) {
    // The whole row at once.
    dim_t i = 0;
    for (; i + V <= g.W * C; i += V)
      storev(to + i, (u8r)loadv<i8r>(src + i) ^ flip);
    for (; i < g.W * C; i++)
      to[i] = uint8_t(src[i]) ^ 0x80;
  } else {
    // Pixel by pixel, the last chunk of a pixel's channels filled with the
    // pad's byte past them: it falls on the spare channels and on the next
    // pixels, which come after, or on the right pads. Its load stays in the
    // image row and its store in the buffered row; the pixels past both go
    // byte by byte.
    const dim_t srcEnd = g.W * g.C - gi * C, dstEnd = s.rowElems - g.pL * Cp;
    const dim_t last = (C - 1) / V * V;
    const u8r keep = (u8r)bytesBelow(C - last) * uint8_t(0xff);
    const u8r pads = ~keep & padCode;
    dim_t iy = 0;
    for (; iy < g.W && iy * g.C + last + V <= srcEnd &&
           iy * Cp + last + V <= dstEnd;
         iy++) {
      const int8_t *from = src + iy * g.C;
      uint8_t *px = to + iy * Cp;
      for (dim_t c = 0; c < last; c += V)
        storev(px + c, (u8r)loadv<i8r>(from + c) ^ flip);
      storev(px + last, (((u8r)loadv<i8r>(from + last) ^ flip) & keep) | pads);
    }
    for (; iy < g.W; iy++)
      for (dim_t c = 0; c < C; c++)
        to[iy * Cp + c] = uint8_t(src[iy * g.C + c]) ^ 0x80;
  }
  if (!s.pixelSums)
    return;
  // VL pixels at a time, the rest one by one: the sums of the bytes less
  // as many pad bytes.
  const dim_t last = (C - 1) / V * V;
  const i8r lastOnes = bytesBelow(C - last);
  const int32_t shift = int32_t(C) * int32_t(padCode);
  dim_t iy = 0;
  for (; iy + LIBJIT_VL <= g.W; iy += LIBJIT_VL)
    storev(sums + g.pL + iy,
           sumPixelBytes(to + iy * Cp, Cp, C, lastOnes) - shift);
  for (; iy < g.W; iy++) {
    int32_t sum = 0;
    for (dim_t c = 0; c < C; c++)
      sum += to[iy * Cp + c];
    sums[g.pL + iy] = sum - shift;
  }
}
#endif

/// The sums of the widened inputs under the windows of the outputs of a
/// group of \p rows output rows, whose filter rows have the pixel sums
/// sumRows[row][fx], into windows (rows * OW entries): the filter rows'
/// sums column by column into colSums (s.cols entries), then the window's
/// columns.
LIBJIT_I8 void windowSums(int32_t *windows, int32_t *colSums,
                          const int32_t *const *const *sumRows, dim_t rows,
                          const I8ConvShape &s) {
  const LibjitConvGeom &g = s.g;
  for (dim_t i = 0; i < rows; i++) {
    const int32_t *first = sumRows[i][0];
    for (dim_t c = 0; c < s.cols; c++)
      colSums[c] = first[c];
    for (dim_t fx = 1; fx < g.kH; fx++) {
      const int32_t *row = sumRows[i][fx];
      for (dim_t c = 0; c < s.cols; c++)
        colSums[c] += row[c];
    }
    int32_t *to = windows + i * g.OW;
    if (g.kW == 1) {
      for (dim_t y = 0; y < g.OW; y++)
        to[y] = colSums[y * g.sW];
      continue;
    }
    for (dim_t y = 0; y < g.OW; y++) {
      int32_t sum = 0;
      for (dim_t fy = 0; fy < g.kW; fy++)
        sum += colSums[y * g.sW + fy * g.dW];
      to[y] = sum;
    }
  }
}

/// Tiles of one call of tileI8 that requantizes.
constexpr dim_t kStripTiles = 16;

/// The tiles of one strip of \p nw pixels at \p px, whose outputs start
/// at \p out: requantized in the tiles where \p bare, else summed a tile
/// at a time and requantized here.
template <typename Form, int R, int NR, bool Flat>
LIBJIT_I8 void stripTiles(int8_t *out,
                          const TilePixels<typename Form::Elem> &px, dim_t nw,
                          const int8_t *filter, const u32v *negOffs,
                          const u32v *starts, const I8ConvShape &s,
                          const I8Lanes *lanes, const I8Quant &qp,
                          dim_t count, bool bare, int32_t lo, int32_t hi) {
  const LibjitConvGeom &g = s.g;
  if (bare) {
    if (qp.perChannel)
      tileI8<Form, R, NR, 2, Flat>(nullptr, px, g.kH, s.runs, s.runLen,
                                   s.runStride, filter, negOffs, starts, out,
                                   g.OC, nw, count, lanes, lo, hi);
    else
      tileI8<Form, R, NR, 1, Flat>(nullptr, px, g.kH, s.runs, s.runLen,
                                   s.runStride, filter, negOffs, starts, out,
                                   g.OC, nw, count, lanes, lo, hi);
    return;
  }
  int32_t sums[R * NR * LIBJIT_VL];
  tileI8<Form, R, NR, 0, Flat>(sums, px, g.kH, s.runs, s.runLen,
                               s.runStride, filter, negOffs, starts, nullptr,
                               0, nw, 0, nullptr, 0, 0);
  for (dim_t w = 0; w < nw; w++) {
    for (int r = 0; r < NR; r++) {
      const dim_t from = dim_t(r) * LIBJIT_VL;
      if (from >= count)
        break;
      const dim_t n = count - from;
      const i8v codes = requantize(
          loadv<i32v>(sums + (w * NR + r) * LIBJIT_VL), lanes[r], qp);
      storeCodes(out + w * g.OC + from, codes,
                 n > dim_t(LIBJIT_VL) ? LIBJIT_VL : n);
    }
  }
}

/// One block of output channels over a group of `rows` output rows
/// (outputs from out on, rowRows[i] the buffered rows under row i): the
/// group's pixels in tiles of tilePixels() (which cross the rows; the
/// last repeats the last pixel), each tile's sums requantized into
/// channels [d, d + count); negOffs holds the negated weight offsets of the
/// block's lanes, starts their corrections, and windows the window sums of
/// the group's outputs (or null where every offset is 0). Where \p flat,
/// the group's pixels lie one after the other from rowRows[0][0] on.
template <typename Form, int NR>
LIBJIT_I8 void blockRows(int8_t *out,
                         const typename Form::Elem *const *const *rowRows,
                         dim_t rows, bool flat, const int8_t *filter,
                         const u32v *negOffs, const u32v *starts,
                         const int32_t *windows, bool shares,
                         const I8ConvShape &s, const I8Lanes *lanes,
                         const I8Quant &qp, dim_t d, dim_t count) {
  typedef typename Form::Elem E;
  constexpr int R = tilePixels<Form, NR>();
  const LibjitConvGeom &g = s.g;
  const dim_t pixels = rows * g.OW;
  // The requantization in the tile's registers where every lane's takes
  // 32 bits.
  bool bare = true;
  for (int r = 0; r < NR; r++)
    bare = bare && (dim_t(r) * LIBJIT_VL >= count || lanes[r].bare);
  int32_t lo, hi;
  activationRange(qp, lo, hi);
  // Strips of tiles where the tiles requantize, one tile where the sums
  // come back; outside the flat layout, the row and column of the first
  // pixel kept without divisions.
  constexpr dim_t S = kStripTiles * R;
  const dim_t span = bare ? S : R;
  dim_t row0 = 0, col0 = 0;
  for (dim_t p0 = 0; p0 < pixels; p0 += span) {
    const dim_t nw = pixels - p0 < span ? pixels - p0 : span;
    int8_t *to = out + p0 * g.OC + d;
    TilePixels<E> px = {};
    if (flat) {
      px.base = rowRows[0][0] + p0 * s.Cp;
      px.stride = s.Cp;
      px.last = nw - 1;
      px.windows = windows ? windows + p0 : nullptr;
      px.shares = shares && windows;
      stripTiles<Form, R, NR, true>(to, px, nw, filter, negOffs, starts, s,
                                    lanes, qp, count, bare, lo, hi);
      continue;
    }
    const dim_t filled = (nw + R - 1) / R * R;
    dim_t cols[S];
    int32_t tileWindows[S];
    const E *const *pr[S];
    dim_t row = row0, col = col0;
    for (dim_t w = 0; w < filled; w++) {
      const dim_t p = p0 + (w < nw ? w : nw - 1);
      cols[w] = col * g.sW * s.Cp;
      pr[w] = rowRows[row];
      tileWindows[w] = windows ? windows[p] : 0;
      if (w + 1 < nw && ++col == g.OW) {
        col = 0;
        row++;
      }
    }
    col0 += span;
    while (col0 >= g.OW) {
      col0 -= g.OW;
      row0++;
    }
    px.rows = pr;
    px.cols = cols;
    px.windows = windows ? tileWindows : nullptr;
    px.shares = shares && windows;
    stripTiles<Form, R, NR, false>(to, px, nw, filter, negOffs, starts, s,
                                   lanes, qp, count, bare, lo, hi);
  }
}

constexpr dim_t blockWidth(int NR) { return dim_t(NR) * LIBJIT_VL; }

/// Whether the layer is tiled (libjit_i8_tiling), and its shape: of the
/// byte form's rows where \p bytes. Both forms take the same layers: the
/// byte form's rows are those of the same tiling, each of at most twice
/// the 16-bit form's elements, in bytes.
inline bool tiledShape(const LibjitConvGeom &g, dim_t group, I8ConvShape &s,
                       const I8Quant &qp, bool bytes) {
  s.g = g;
  s.group = group;
  s.inCperG = g.C / group;
  s.outCperG = g.OC / group;
  LibjitI8Tiling t;
  if (!libjit_i8_tiling(s.inCperG, g.W, g.pL, g.OH, g.OW, g.kH, g.kW, g.sH,
                        g.sW, g.dH, g.dW, &t))
    return false;
  s.cols = t.cols;
  s.rowsPerGroup = t.rowsPerGroup;
  s.slots = t.slots;
  // A filter row's taps side by side are one run of its steps; dilated
  // ones a run each, whole steps of a tap's channels.
  s.runs = g.dW == 1 ? 1 : g.kW;
  if (bytes) {
    s.Cp = libjit_i8_quad_channels(s.inCperG, g.dW);
    const dim_t rowQuads = libjit_i8_row_quads(g.kW, s.inCperG, g.dW);
    s.rowElems = s.cols * s.Cp;
    s.bufElems = s.rowElems * (s.slots + 1) + 4 * rowQuads - g.kW * s.Cp;
    s.runLen = rowQuads / s.runs;
  } else {
    s.Cp = t.Cp;
    s.rowElems = t.rowElems;
    s.bufElems = t.bufElems;
    s.runLen = libjit_i8_row_pairs(g.kW, s.inCperG, g.dW) / s.runs;
  }
  s.runStride = g.dW * s.Cp;
  s.pixelSums = false;
  for (dim_t d = 0; d < (qp.perChannel ? g.OC : 1); d++)
    s.pixelSums = s.pixelSums || qp.fOff[d] != 0;
  return true;
}

/// Most blocks of output channels one pass over the image serves.
constexpr dim_t kPassBlocks = 64;

/// The packed block of a form, in codes (libjit_conv_i8_pack.h).
template <typename Form>
inline dim_t packedBlock(const LibjitConvGeom &g, dim_t inCperG,
                         dim_t lanes) {
  return Form::kBytes
             ? libjit_i8_quad_block(g.kH, g.kW, inCperG, g.dW, lanes)
             : libjit_i8_packed_block(g.kH, g.kW, inCperG, g.dW, lanes);
}

/// The buffered rows of the tiled form, the rows of pads after them and
/// room for what the last step of a row and the byte form's pixel sums
/// read past them.
template <typename Form> struct RowBuffer {
  typename Form::Elem rows[(Form::kBytes ? 2 : 1) * LIBJIT_I8_ROW_ELEMS +
                           8 * LIBJIT_VL];
};

/// The tiled layer over the filter packed at \p prepacked (the layout of
/// libjit_conv_i8_pack.h for the form), or, where that is null, packed here
/// a pass of blocks at a time.
template <typename Form, typename BiasT>
LIBJIT_I8 void convTiledI8(int8_t *outW, const int8_t *inW,
                           const int8_t *filterW, const BiasT *biasW, dim_t N,
                           const I8ConvShape &s, const I8Quant &qp,
                           const int8_t *prepacked) {
  typedef typename Form::Elem E;
  const LibjitConvGeom &g = s.g;
  constexpr dim_t lanes = blockWidth(2);
  const dim_t blockElems = packedBlock<Form>(g, s.inCperG, lanes);
  const dim_t groupBlocks = libjit_i8_packed_blocks(s.outCperG, lanes);
  dim_t passBlocks = prepacked ? kPassBlocks : LIBJIT_I8_PACK_ELEMS / blockElems;
  passBlocks = passBlocks < kPassBlocks ? passBlocks : kPassBlocks;
  int8_t packed[LIBJIT_I8_PACK_ELEMS];
  RowBuffer<Form> buffer;
  E *rowBuf = buffer.rows;
  // The pixel sums of the buffered rows and the window sums of a group's
  // outputs: cols * (slots + 1) and rowsPerGroup * OW fit, as the 16-bit
  // form's rowElems = cols * Cp with Cp >= 2.
  int32_t sumBuf[LIBJIT_I8_ROW_ELEMS / 2];
  int32_t windows[LIBJIT_I8_ROW_ELEMS / 2];
  int32_t colSums[LIBJIT_I8_ROW_ELEMS / 2];
  E *zeroRow = rowBuf + s.slots * s.rowElems;
  const int32_t *zeroSums = sumBuf + s.slots * s.cols;
  // The pads: inputs less their offset, or the offset as a byte.
  const E pad = Form::kBytes ? E(qp.inOffset + 128) : E(0);
  // With what the byte form's pixel sums read past the rows.
  constexpr dim_t bufSize = sizeof(buffer.rows) / sizeof(E);
  const dim_t filled = s.bufElems + (Form::kBytes ? 4 * LIBJIT_VL : 0);
  for (dim_t i = 0; i < (filled < bufSize ? filled : bufSize); i++)
    rowBuf[i] = pad;
  if (s.pixelSums)
    for (dim_t i = 0; i < (s.slots + 1) * s.cols; i++)
      sumBuf[i] = 0;
  // Whether every output channel has the same weight offset.
  bool shares = true;
  if (qp.perChannel) {
    const i32v first = (i32v){} + qp.fOff[0];
    dim_t d = 0;
    for (; shares && d + LIBJIT_VL <= g.OC; d += LIBJIT_VL)
      shares = allLanes(loadv<i32v>(qp.fOff + d) == first);
    for (; shares && d < g.OC; d++)
      shares = qp.fOff[d] == qp.fOff[0];
  }
  const uint32_t negOff = -uint32_t(qp.fOff[0]);
  I8Lanes blockLanes[kPassBlocks][2];
  u32v blockOffs[kPassBlocks][2];
  u32v blockStarts[kPassBlocks][2];
  for (dim_t n = 0; n < N; n++)
    for (dim_t gi = 0; gi < s.group; gi++)
      for (dim_t first = 0; first < groupBlocks; first += passBlocks) {
        const dim_t blocks =
            groupBlocks - first < passBlocks ? groupBlocks - first : passBlocks;
        const int8_t *filter =
            prepacked ? prepacked + (gi * groupBlocks + first) * blockElems
                      : packed;
        for (dim_t b = 0; b < blocks; b++) {
          const dim_t oc = (first + b) * lanes;
          const dim_t width =
              s.outCperG - oc < lanes ? s.outCperG - oc : lanes;
          const dim_t d0 = gi * s.outCperG + oc;
          int8_t *block = packed + b * blockElems;
          if (!prepacked && Form::kBytes)
            libjit_i8_pack_quad_block(block, filterW, g.kH, g.kW, s.inCperG,
                                      g.dW, lanes, d0, width, qp.inOffset);
          else if (!prepacked)
            libjit_i8_pack_block(block, filterW, g.kH, g.kW, s.inCperG,
                                 g.dW, lanes, d0, width);
          // The block's corrections after its codes.
          const int8_t *corr = filter + (b + 1) * blockElems - lanes * 4;
          for (int r = 0; r < 2; r++) {
            const dim_t c0 = oc + dim_t(r) * LIBJIT_VL;
            if (!qp.perChannel) {
              blockOffs[b][r] = (u32v){} + negOff;
            } else if (c0 + LIBJIT_VL <= s.outCperG) {
              blockOffs[b][r] =
                  -loadv<u32v>(qp.fOff + gi * s.outCperG + c0);
            } else {
              u32v negOffs;
              for (dim_t l = 0; l < dim_t(LIBJIT_VL); l++) {
                const dim_t c = c0 + l;
                negOffs[l] = -uint32_t(
                    qp.fOff[gi * s.outCperG + (c < s.outCperG ? c : 0)]);
              }
              blockOffs[b][r] = negOffs;
            }
            blockStarts[b][r] =
                Form::kBytes ? loadv<u32v>(corr + r * LIBJIT_VL * 4)
                             : (u32v){};
            const dim_t from = dim_t(r) * LIBJIT_VL;
            const dim_t c = width > from ? width - from : 1;
            blockLanes[b][r] = channelLanes(
                biasW, qp, d0 + (width > from ? from : 0),
                c > dim_t(LIBJIT_VL) ? LIBJIT_VL : c);
          }
        }
        dim_t tags[kMaxSlots];
        for (dim_t i = 0; i < s.slots; i++)
          tags[i] = ~dim_t(0);
        for (dim_t x0 = 0; x0 < g.OH; x0 += s.rowsPerGroup) {
          const dim_t rows =
              g.OH - x0 < s.rowsPerGroup ? g.OH - x0 : s.rowsPerGroup;
          const E *rowPtrs[kMaxGroupRows][kMaxFilterRows];
          const E *const *rowRows[kMaxGroupRows];
          const int32_t *sumPtrs[kMaxGroupRows][kMaxFilterRows];
          const int32_t *const *sumRows[kMaxGroupRows];
          for (dim_t i = 0; i < rows; i++) {
            rowRows[i] = rowPtrs[i];
            sumRows[i] = sumPtrs[i];
            for (dim_t fx = 0; fx < g.kH; fx++) {
              const sdim_t ix = sdim_t((x0 + i) * g.sH) - sdim_t(g.pT) +
                                sdim_t(fx * g.dH);
              if (ix < 0 || ix >= sdim_t(g.H)) {
                rowPtrs[i][fx] = zeroRow;
                sumPtrs[i][fx] = zeroSums;
                continue;
              }
              const dim_t slot = dim_t(ix) % s.slots;
              E *row = rowBuf + slot * s.rowElems;
              int32_t *rowSums = sumBuf + slot * s.cols;
              if (tags[slot] != dim_t(ix)) {
#if LIBJIT_I8_VNNI
                if constexpr (Form::kBytes)
                  byteRow(row, rowSums, inW, s, n, dim_t(ix), gi,
                          qp.inOffset);
                else
#endif
                  widenRow(row, rowSums, inW, s, n, dim_t(ix), gi,
                           qp.inOffset);
                tags[slot] = dim_t(ix);
              }
              rowPtrs[i][fx] = row;
              sumPtrs[i][fx] = rowSums;
            }
          }
          if (s.pixelSums)
            windowSums(windows, colSums, sumRows, rows, s);
          // One weight offset for every channel: each window's share of it
          // once for all the blocks, modulo 2^32 as the tiles take it.
          if (s.pixelSums && shares)
            for (dim_t i = 0; i < rows * g.OW; i++)
              windows[i] = int32_t(uint32_t(windows[i]) * negOff);
          const int32_t *groupWindows = s.pixelSums ? windows : nullptr;
          // A 1 x 1 window of stride 1 whose rows lie in the buffer in
          // order reads the group's pixels one after the other.
          bool flat = g.kH == 1 && g.sW == 1 && s.cols == g.OW;
          for (dim_t i = 1; i < rows && flat; i++)
            flat = rowRows[i][0] == rowRows[0][0] + i * s.rowElems;
          int8_t *out = outW + (n * g.OH + x0) * g.OW * g.OC;
          for (dim_t b = 0; b < blocks; b++) {
            const dim_t oc = (first + b) * lanes;
            const dim_t width =
                s.outCperG - oc < lanes ? s.outCperG - oc : lanes;
            const dim_t d = gi * s.outCperG + oc;
            const int8_t *f = filter + b * blockElems;
            if (width > dim_t(LIBJIT_VL))
              blockRows<Form, 2>(out, rowRows, rows, flat, f, blockOffs[b],
                                 blockStarts[b], groupWindows, shares, s,
                                 blockLanes[b], qp, d, width);
            else
              blockRows<Form, 1>(out, rowRows, rows, flat, f, blockOffs[b],
                                 blockStarts[b], groupWindows, shares, s,
                                 blockLanes[b], qp, d, width);
          }
          if (qp.table) {
            const dim_t c0 = gi * s.outCperG + first * lanes;
            const dim_t end = (first + blocks) * lanes;
            lookupChannels(out, rows * g.OW, g.OC, c0,
                           gi * s.outCperG +
                               (end < s.outCperG ? end : s.outCperG),
                           *qp.table);
          }
        }
      }
}

/// Whether the tiled form takes the layer: the filter rows, row slots and
/// buffers fit the stack arrays above; in the byte form's rows where
/// \p bytes.
inline bool tiledTakes(const LibjitConvGeom &g, dim_t group, I8ConvShape &s,
                       const I8Quant &qp, bool bytes) {
  return tiledShape(g, group, s, qp, bytes);
}

//===----------------------------------------------------------------------===//
// Depthwise convolutions (group = C = OC, one channel per group): 2 VL
// channels in the lanes of two accumulators, the taps of each filter row in
// pairs of neighbours, against input rows buffered as those pairs: each
// buffered pixel holds, per channel, its code and the code dW columns
// right, widened and interleaved in the order madd pairs them, so that one
// multiply-add of a load adds both taps of a pair with no shuffle. The
// inputs enter as codes (not less the offset): the offset's share,
// -inOffset * (sum of the channel's weights less their offset), is part of
// each channel's start, and a pixel in the pads holds the code inOffset, so
// that a tap there adds (inOffset - inOffset) * weight = 0 as a skipped tap
// does; the second tap of a row of odd width has weight 0.
//===----------------------------------------------------------------------===//

/// Most taps of a depthwise window, and most chunks of 2 VL channels one
/// pass over the image serves (their packed filters lie on the stack).
constexpr dim_t kDepthwiseTaps = kLibjitI8DepthwiseTaps;
constexpr dim_t kDepthwiseChunks = 32;
#ifndef LIBJIT_I8_DEPTHWISE_ELEMS
#define LIBJIT_I8_DEPTHWISE_ELEMS 32768
#endif
/// The buffered input rows of one pass (and the row of pads), in 16-bit
/// elements: within the second-level cache, and room for the rows of many
/// chunks, as a pass reads the input for its chunks only.
constexpr dim_t kDepthwiseRowElems = 8192 * LIBJIT_VL;
/// 16-bit elements of one buffered pixel of a chunk (and of one pair of
/// filter taps): two vectors.
constexpr dim_t kDepthwisePixel = 4 * LIBJIT_VL;
/// Most input rows under one output row.
constexpr dim_t kDepthwiseSlots = kDepthwiseRowElems / kDepthwisePixel;
static_assert(kDepthwiseSlots == kLibjitI8DepthwisePixels,
              "libjit_i8_depthwise_takes reads the buffer so");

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

/// The lanes of the lo (part 0) or hi (part 1) accumulator of a chunk
/// from those of channels [0, VL) and [VL, 2 VL).
LIBJIT_I8 i32v interleavedLanes(i32v first, i32v second, int part) {
#if LIBJIT_VL == 8
  return part ? __builtin_shufflevector(first, second, 4, 5, 6, 7, 12, 13, 14,
                                        15)
              : __builtin_shufflevector(first, second, 0, 1, 2, 3, 8, 9, 10,
                                        11);
#else
  return part ? __builtin_shufflevector(first, second, 4, 5, 6, 7, 12, 13, 14,
                                        15, 20, 21, 22, 23, 28, 29, 30, 31)
              : __builtin_shufflevector(first, second, 0, 1, 2, 3, 8, 9, 10,
                                        11, 16, 17, 18, 19, 24, 25, 26, 27);
#endif
}

/// Outputs of one run along a row: their accumulators and a pair of filter
/// vectors fill the vector registers.
#if LIBJIT_VL == 8
constexpr dim_t kDepthwiseRun = 4;
#else
constexpr dim_t kDepthwiseRun = 8;
#endif

/// One chunk of 2 VL channels: for each pair of taps of each filter row the
/// lo and hi vectors of interleaved weights less their offsets (a missing
/// second tap 0), the start of each accumulator (the offset share, and
/// where the rescale takes 32 bits the bias term too), the requantization's
/// lanes in channel order and, for the rescale in 32 bits, in the
/// accumulators' order.
struct DepthwiseChunk {
  /// The chunk's first channel, and its channels: 2 VL, or in a layer of
  /// fewer, the layer's (its other lanes read and store nothing).
  dim_t c, count;
  const int16_t *pk;
  u32v startLo, startHi;
  I8Lanes lanes[2];
  I8Lanes pairLanes[2];
  /// 0, or where every lane's rescale takes 32 bits 1 tensor-wide and 2
  /// channelwise.
  int bare;
};

/// The sums of R outputs of one chunk: pair t of output w at
/// pairs[t] + offset + w * step (16-bit elements), its weights at
/// f + t * kDepthwisePixel.
template <int R>
LIBJIT_I8 void depthwiseSums(u32v *lo, u32v *hi, const int16_t *const *pairs,
                             dim_t nPairs, dim_t offset, dim_t step,
                             const DepthwiseChunk &k, const int16_t *f) {
  Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
    constexpr int W = decltype(w)::value;
    lo[W] = k.startLo;
    hi[W] = k.startHi;
  });
  LIBJIT_NO_UNROLL
  for (dim_t t = 0; t < nPairs; t++, f += kDepthwisePixel) {
    const i16v f0 = loadv<i16v>(f), f1 = loadv<i16v>(f + 2 * LIBJIT_VL);
    const int16_t *b = pairs[t] + offset;
    Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
      constexpr int W = decltype(w)::value;
      lo[W] = (u32v)maddAcc((i32v)lo[W], f0, loadv<i16v>(b + W * step));
      hi[W] = (u32v)maddAcc((i32v)hi[W], f1,
                            loadv<i16v>(b + W * step + 2 * LIBJIT_VL));
    });
  }
}

/// depthwiseSums<R> where each filter row has two pairs of taps and the
/// second pair of output w is the first of output w + Q (pair t + 1 at
/// pairs[t] + Q * step): each buffered pixel under the run is loaded once,
/// for both pairs that meet it, and the weights of a row stay in registers
/// for the run.
template <int R, int Q>
LIBJIT_I8 void depthwiseRowSums(u32v *lo, u32v *hi,
                                const int16_t *const *pairs, dim_t rows,
                                dim_t offset, dim_t step,
                                const DepthwiseChunk &k) {
  Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
    constexpr int W = decltype(w)::value;
    lo[W] = k.startLo;
    hi[W] = k.startHi;
  });
  constexpr dim_t V2 = 2 * LIBJIT_VL, P = kDepthwisePixel;
  const int16_t *f = k.pk;
  LIBJIT_NO_UNROLL
  for (dim_t fx = 0; fx < rows; fx++, f += 2 * P) {
    const i16v a0 = loadv<i16v>(f), a1 = loadv<i16v>(f + V2);
    const i16v b0 = loadv<i16v>(f + P), b1 = loadv<i16v>(f + P + V2);
    const int16_t *b = pairs[2 * fx] + offset;
    Unrolled<R + Q>::run([&](auto i) LIBJIT_I8_STEP {
      constexpr int I = decltype(i)::value;
      const i16v x0 = loadv<i16v>(b + I * step);
      const i16v x1 = loadv<i16v>(b + I * step + V2);
      if constexpr (I < R) {
        lo[I] = (u32v)maddAcc((i32v)lo[I], a0, x0);
        hi[I] = (u32v)maddAcc((i32v)hi[I], a1, x1);
      }
      if constexpr (I >= Q) {
        lo[I - Q] = (u32v)maddAcc((i32v)lo[I - Q], b0, x0);
        hi[I - Q] = (u32v)maddAcc((i32v)hi[I - Q], b1, x1);
      }
    });
  }
}

/// The sums of a run: by rows where each row has two pairs of taps Q = 1 or
/// 2 pixels apart (q), else pair by pair.
template <int R>
LIBJIT_I8 void depthwiseRunSums(u32v *lo, u32v *hi,
                                const int16_t *const *pairs, dim_t nPairs,
                                dim_t q, dim_t offset, dim_t step,
                                const DepthwiseChunk &k) {
  if (q == 2)
    depthwiseRowSums<R, 2>(lo, hi, pairs, nPairs / 2, offset, step, k);
  else if (q == 1)
    depthwiseRowSums<R, 1>(lo, hi, pairs, nPairs / 2, offset, step, k);
  else
    depthwiseSums<R>(lo, hi, pairs, nPairs, offset, step, k, k.pk);
}

/// The sums of NP pairs of outputs of one chunk in a split layer (every
/// output's window three columns wide, of stride and dilation 1, over
/// pixels that each pair two columns, every other column): the outputs 2i
/// and 2i + 1 of the run read the same pixels, pair t at pairs[t] + offset
/// + i * step, each with its own weights (the odd outputs' at k.pk +
/// nPairs * kDepthwisePixel, their first column paired with the column
/// before, whose weight is 0).
template <int NP>
LIBJIT_I8 void depthwiseSplitSums(u32v *lo, u32v *hi,
                                  const int16_t *const *pairs, dim_t nPairs,
                                  dim_t offset, dim_t step,
                                  const DepthwiseChunk &k) {
  Unrolled<2 * NP>::run([&](auto w) LIBJIT_I8_STEP {
    constexpr int W = decltype(w)::value;
    lo[W] = k.startLo;
    hi[W] = k.startHi;
  });
  constexpr dim_t V2 = 2 * LIBJIT_VL, P = kDepthwisePixel;
  const int16_t *e = k.pk, *o = k.pk + nPairs * P;
  LIBJIT_NO_UNROLL
  for (dim_t t = 0; t < nPairs; t++, e += P, o += P) {
    const i16v e0 = loadv<i16v>(e), e1 = loadv<i16v>(e + V2);
    const i16v o0 = loadv<i16v>(o), o1 = loadv<i16v>(o + V2);
    const int16_t *b = pairs[t] + offset;
    Unrolled<NP>::run([&](auto i) LIBJIT_I8_STEP {
      constexpr int I = decltype(i)::value;
      const i16v x0 = loadv<i16v>(b + I * step);
      const i16v x1 = loadv<i16v>(b + I * step + V2);
      lo[2 * I] = (u32v)maddAcc((i32v)lo[2 * I], e0, x0);
      hi[2 * I] = (u32v)maddAcc((i32v)hi[2 * I], e1, x1);
      lo[2 * I + 1] = (u32v)maddAcc((i32v)lo[2 * I + 1], o0, x0);
      hi[2 * I + 1] = (u32v)maddAcc((i32v)hi[2 * I + 1], o1, x1);
    });
  }
}

/// Stores the first \p count codes of a chunk's 2 VL at p: all of them
/// where Full (a chunk of 2 VL channels), else those of a layer of fewer.
template <bool Full>
LIBJIT_I8 void storeChunk(int8_t *p, i8w v, dim_t count) {
  if (Full || count == dim_t(2 * LIBJIT_VL))
    storev(p, v);
  else
    __builtin_memcpy(p, &v, count);
}

/// Stores the 2 VL codes of one output of a chunk, its sums lo and hi
/// requantized: as requantize() does, or in 32 bits (Bare 1 tensor-wide, 2
/// channelwise; the bias term in the sums) and clamped to [lo16, hi16].
/// Full: the chunk holds 2 VL channels.
template <int Bare, bool Full>
LIBJIT_I8 void depthwiseStore(int8_t *out, u32v lo, u32v hi,
                              const DepthwiseChunk &k, const I8Quant &qp,
                              i16v lo16, i16v hi16) {
  if (!Bare) {
    i32v first, second;
    deinterleave((i32v)lo, (i32v)hi, first, second);
    if (Full) {
      storev(out, requantize(first, k.lanes[0], qp));
      storev(out + LIBJIT_VL, requantize(second, k.lanes[1], qp));
      return;
    }
    const dim_t V = LIBJIT_VL, n = k.count;
    storeCodes(out, requantize(first, k.lanes[0], qp), n < V ? n : V);
    storeCodes(out + V, requantize(second, k.lanes[1], qp),
               n < V ? 0 : n - V < V ? n - V : V);
    return;
  }
  i16v v = packSums(
      rescaleBare<Bare == 2>((i32v)lo, k.pairLanes[0]),
      rescaleBare<Bare == 2>((i32v)hi, k.pairLanes[1]));
  v = v < lo16 ? lo16 : v;
  v = v > hi16 ? hi16 : v;
  storeChunk<Full>(out, narrowCodes(v), k.count);
}

/// Stores the codes of two outputs of a chunk, at out and out + outStride,
/// their sums lo0, hi0 and lo1, hi1 requantized in 32 bits (Bare as
/// depthwiseStore's): packSums keeps each output's channels in order, the
/// two packed to 8 bits together, clamped there (the bounds lie within
/// int8, so clamping after the saturation is clamping before it), and their
/// codes put back in order.
template <int Bare, bool Full, bool R16, bool Floor>
LIBJIT_I8 void depthwiseStorePair(int8_t *out, dim_t outStride, u32v lo0,
                                  u32v lo1, u32v hi0, u32v hi1,
                                  const DepthwiseChunk &k, const I8Lanes &p0,
                                  const I8Lanes &p1, i8r lo8, i8r hi8) {
  const i16v a =
      rescalePair<R16, Bare == 2, Floor>((i32v)lo0, (i32v)hi0, p0, p1);
  const i16v b =
      rescalePair<R16, Bare == 2, Floor>((i32v)lo1, (i32v)hi1, p0, p1);
  i8r v = orderCodes(packCodes(a, b));
  v = v < lo8 ? lo8 : v;
  v = v > hi8 ? hi8 : v;
  storeChunk<Full>(out, __builtin_shufflevector(v, v, LIBJIT_I8_LOW_HALF),
                   k.count);
  storeChunk<Full>(out + outStride,
                   __builtin_shufflevector(v, v, LIBJIT_I8_HIGH_HALF), k.count);
}

/// `count` outputs of one row for one chunk, one every outStride codes from
/// out: output y's pair t at pairs[t] + y * step, and where each filter row
/// has two pairs, the second q buffered pixels after the first (pairs[t] +
/// q * step, q 1 or 2; else q is 0). In a split layer (depthwiseSplitSums)
/// outputs 2i and 2i + 1 read the pixels at pairs[t] + i * step. Runs of
/// kDepthwiseRun outputs, then of two, then one. Full: the chunk holds 2 VL
/// channels.
template <int Bare, bool Full>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
depthwisePixels(int8_t *out, dim_t outStride, const int16_t *const *pairs,
                dim_t nPairs, dim_t q, bool split, dim_t step, dim_t count,
                const DepthwiseChunk &k, const I8Quant &qp) {
  int32_t loC, hiC;
  activationRange(qp, loC, hiC);
  const i16v lo16 = (i16v){} + short(loC), hi16 = (i16v){} + short(hiC);
  const i8r lo8 = (i8r){} + int8_t(loC), hi8 = (i8r){} + int8_t(hiC);
  constexpr dim_t R = kDepthwiseRun;
  static_assert(R % 2 == 0, "the bare stores and split runs take outputs in "
                            "twos");
  const bool r16 = k.pairLanes[0].rounds16 && k.pairLanes[1].rounds16;
  const bool floor = loC >= qp.outOffset;
  const I8Lanes &p0 = k.pairLanes[0], &p1 = k.pairLanes[1];
  // The N outputs from output y (even in a split layer, where N is even or
  // y is the row's last).
  auto sums = [&](auto n, dim_t y, u32v *lo, u32v *hi) LIBJIT_I8_STEP {
    constexpr int N = decltype(n)::value;
    if (split) {
      if constexpr (N > 1)
        depthwiseSplitSums<N / 2>(lo, hi, pairs, nPairs, y / 2 * step, step, k);
      else
        depthwiseSums<1>(lo, hi, pairs, nPairs, y / 2 * step, step, k, k.pk);
      return;
    }
    if constexpr (N == R)
      depthwiseRunSums<N>(lo, hi, pairs, nPairs, q, y * step, step, k);
    else
      depthwiseSums<N>(lo, hi, pairs, nPairs, y * step, step, k, k.pk);
  };
  auto stores = [&](auto n, dim_t y, u32v *lo, u32v *hi) LIBJIT_I8_STEP {
    constexpr int N = decltype(n)::value;
    if (Bare && N % 2 == 0) {
      auto twos = [&](auto r16, auto floor) LIBJIT_I8_STEP {
        Unrolled<N / 2>::run([&](auto half) LIBJIT_I8_STEP {
          constexpr int W = 2 * decltype(half)::value;
          depthwiseStorePair<Bare, Full, decltype(r16)::value != 0,
                             decltype(floor)::value != 0>(
              out + (y + W) * outStride, outStride, lo[W], lo[W + 1], hi[W],
              hi[W + 1], k, p0, p1, lo8, hi8);
        });
      };
      if (r16 && floor)
        twos(Index<1>(), Index<1>());
      else if (r16)
        twos(Index<1>(), Index<0>());
      else
        twos(Index<0>(), Index<0>());
      return;
    }
    Unrolled<N>::run([&](auto w) LIBJIT_I8_STEP {
      constexpr int W = decltype(w)::value;
      depthwiseStore<Bare, Full>(out + (y + W) * outStride, lo[W], hi[W], k, qp,
                                 lo16, hi16);
    });
  };
  dim_t y = 0;
  for (; y + R <= count; y += R) {
    u32v lo[R], hi[R];
    sums(Index<R>(), y, lo, hi);
    stores(Index<R>(), y, lo, hi);
  }
  for (; y + 2 <= count; y += 2) {
    u32v lo[2], hi[2];
    sums(Index<2>(), y, lo, hi);
    stores(Index<2>(), y, lo, hi);
  }
  if (y < count) {
    u32v lo, hi;
    sums(Index<1>(), y, &lo, &hi);
    stores(Index<1>(), y, &lo, &hi);
  }
}

/// One buffered pixel of a chunk: the 2 VL codes at a, each paired with
/// the code at b.
LIBJIT_I8 void depthwisePair(int16_t *to, const int8_t *a, const int8_t *b) {
  i16v lo, hi;
  interleave(widenCodes(a), widenCodes(b), lo, hi);
  storev(to, lo);
  storev(to + 2 * LIBJIT_VL, hi);
}

/// The same for a chunk of \p count channels, fewer than 2 VL: only those
/// are read (the other lanes meet weights of 0).
LIBJIT_I8 void depthwisePairOf(int16_t *to, const int8_t *a, const int8_t *b,
                               dim_t count) {
  if (count == dim_t(2 * LIBJIT_VL)) {
    depthwisePair(to, a, b);
    return;
  }
  int8_t ca[2 * LIBJIT_VL] = {}, cb[2 * LIBJIT_VL] = {};
  __builtin_memcpy(ca, a, count);
  __builtin_memcpy(cb, b, count);
  depthwisePair(to, ca, cb);
}

/// Buffers \p cols pixels of input row ix of an image for the chunks of a
/// pass: pixel m of chunk i at dst + (i * stride + m) * kDepthwisePixel,
/// from input column iy0 + m * grain, paired with the column dW right (pads
/// the code inOffset).
LIBJIT_I8 void depthwiseRow(int16_t *dst, const int8_t *image,
                            const LibjitConvGeom &g, dim_t ix, sdim_t iy0,
                            dim_t cols, dim_t stride, dim_t grain,
                            const DepthwiseChunk *chunks, dim_t count,
                            const int8_t *pad) {
  const int8_t *row = image + ix * g.W * g.C;
  // The interior [mLo, mHi), where both columns of a pair lie in the row,
  // streams chunk by chunk; the pixels either side select their pads.
  const sdim_t sg = sdim_t(grain), last = sdim_t(g.W) - 1 - sdim_t(g.dW);
  dim_t mHi = last < iy0 ? 0 : dim_t((last - iy0) / sg) + 1;
  mHi = mHi < cols ? mHi : cols;
  dim_t mLo = iy0 >= 0 ? 0 : dim_t((sg - 1 - iy0) / sg);
  mLo = mLo < mHi ? mLo : mHi;
  const dim_t edges[2][2] = {{0, mLo}, {mHi, cols}};
  for (const dim_t *e : edges)
    for (dim_t m = e[0]; m < e[1]; m++) {
      const sdim_t a = iy0 + sdim_t(m * grain), b = a + sdim_t(g.dW);
      const int8_t *pa =
          a >= 0 && a < sdim_t(g.W) ? row + dim_t(a) * g.C : nullptr;
      const int8_t *pb =
          b >= 0 && b < sdim_t(g.W) ? row + dim_t(b) * g.C : nullptr;
      for (dim_t i = 0; i < count; i++) {
        const dim_t c = chunks[i].c;
        depthwisePairOf(dst + (i * stride + m) * kDepthwisePixel,
                        pa ? pa + c : pad, pb ? pb + c : pad,
                        chunks[i].count);
      }
    }
  if (mLo == mHi)
    return;
  const dim_t next = grain * g.C, right = g.dW * g.C;
  const int8_t *from = row + dim_t(iy0 + sdim_t(mLo * grain)) * g.C;
  for (dim_t i = 0; i < count; i++) {
    const int8_t *a = from + chunks[i].c;
    int16_t *to = dst + (i * stride + mLo) * kDepthwisePixel;
    const dim_t n = chunks[i].count;
    if (n == dim_t(2 * LIBJIT_VL)) {
      for (dim_t m = mLo; m < mHi; m++, a += next, to += kDepthwisePixel)
        depthwisePair(to, a, a + right);
      continue;
    }
    for (dim_t m = mLo; m < mHi; m++, a += next, to += kDepthwisePixel)
      depthwisePairOf(to, a, a + right, n);
  }
}

/// The buffering of a depthwise layer: its columns' grain (buffered are
/// the columns a pair starts at, every `grain`-th), the input rows under
/// an output row (slots), and the outputs of a row one buffer serves.
struct DepthwiseShape {
  dim_t grain, slots, segment, rowPairs, nPairs;
  /// Whether the layer is split (depthwiseSplitSums): windows three
  /// columns wide of stride and dilation 1 over pixels of every other
  /// column, with the odd outputs' weights beside the even ones'.
  bool split;
  /// Buffered pixels under `outs` outputs of a row.
  dim_t cols(const LibjitConvGeom &g, dim_t outs) const {
    return ((outs - 1) * g.sW + (g.kW - 1) * g.dW) / grain + 1;
  }
};

/// Whether the depthwise form takes the layer (the pads read the input
/// offset as a code, and one output's rows fit the buffer), and its shape.
inline bool depthwiseShape(const LibjitConvGeom &g, dim_t group,
                           const I8Quant &qp, DepthwiseShape &d) {
  if (!libjit_i8_depthwise_takes(g.C, group, g.OC, g.kH, g.kW, g.sW, g.OW,
                                 g.dH, g.dW, qp.inOffset))
    return false;
  // Only at 256 bits: the 512-bit runs, of twice the outputs, would spill
  // the weights and pixels the split and the row by row sums hold.
  d.split = LIBJIT_VL == 8 && g.kW == 3 && g.sW == 1 && g.dW == 1;
  d.grain = d.split || g.sW % 2 == 0 ? 2 : 1;
  d.slots = (g.kH - 1) * g.dH + 1;
  d.rowPairs = (g.kW + 1) / 2;
  d.nPairs = g.kH * d.rowPairs;
  // The rows and the row of pads of one chunk.
  const dim_t fit = kDepthwiseRowElems / ((d.slots + 1) * kDepthwisePixel);
  const dim_t span = fit * d.grain - 1 - (g.kW - 1) * g.dW;
  d.segment = span / g.sW + 1;
  d.segment = d.segment < g.OW ? d.segment : g.OW;
  return true;
}

inline bool depthwiseTakes(const LibjitConvGeom &g, dim_t group,
                           const I8Quant &qp) {
  DepthwiseShape d;
  return depthwiseShape(g, group, qp, d);
}

/// Packs chunk k (channels [k.c, k.c + 2 VL)) at pk: pair p of filter row
/// fx at pk + (fx * rowPairs + p) * kDepthwisePixel, and where \p split the
/// odd outputs' pairs after them, each pair's taps one column earlier.
template <typename BiasT>
LIBJIT_I8 void packDepthwise(DepthwiseChunk &k, int16_t *pk,
                             const int8_t *filterW, const BiasT *biasW,
                             const LibjitConvGeom &g, dim_t rowPairs,
                             bool split, const I8Quant &qp) {
  const dim_t taps = g.kH * g.kW;
  k.pk = pk;
  // Lanes past the chunk's channels repeat its first.
  const dim_t V = LIBJIT_VL, n = k.count;
  k.lanes[0] = channelLanes(biasW, qp, k.c, n < V ? n : V);
  k.lanes[1] = n > V ? channelLanes(biasW, qp, k.c + V, n - V < V ? n - V : V)
                     : channelLanes(biasW, qp, k.c, 1);
  k.bare = !k.lanes[0].bare || !k.lanes[1].bare ? 0 : qp.perChannel ? 2 : 1;
  for (int part = 0; part < 2; part++) {
    I8Lanes &pl = k.pairLanes[part];
    const I8Lanes &a = k.lanes[0], &b = k.lanes[1];
    pl = a;
    pl.bias = interleavedLanes(a.bias, b.bias, part);
    pl.pre = interleavedLanes(a.pre, b.pre, part);
    pl.post = interleavedLanes(a.post, b.post, part);
    pl.scale = interleavedLanes(a.scale, b.scale, part);
    pl.add = interleavedLanes(a.add, b.add, part);
    pl.half = interleavedLanes(a.half, b.half, part);
    pl.scale16 = interleavedLanes(a.scale16, b.scale16, part);
    pl.tieMask = interleavedLanes(a.tieMask, b.tieMask, part);
    pl.tieBits = interleavedLanes(a.tieBits, b.tieBits, part);
    pl.rounds16 = a.rounds16 && b.rounds16;
  }
  // The weights less their offsets tap by tap, each tap's 2 VL channels
  // in a vector (0 past the chunk's channels); a pair's two taps
  // interleaved are its vectors, and their sums in pairs each lane's sum of
  // weights (which fits 32 bits).
  int16_t tapW[kDepthwiseTaps][2 * LIBJIT_VL];
  int16_t fOff[2 * LIBJIT_VL];
  // The chunk's channels, then the lanes past them, each a loop of its
  // own with no test per tap.
  for (dim_t ch = 0; ch < n; ch++) {
    const int8_t *w = filterW + (k.c + ch) * taps;
    for (dim_t t = 0; t < taps; t++)
      tapW[t][ch] = w[t];
    fOff[ch] = int16_t(qp.fOff[qp.q(k.c + ch)]);
  }
  for (dim_t ch = n; ch < dim_t(2 * LIBJIT_VL); ch++) {
    for (dim_t t = 0; t < taps; t++)
      tapW[t][ch] = 0;
    fOff[ch] = 0;
  }
  const i16v offs = loadv<i16v>(fOff), ones = (i16v){} + 1;
  i32v sumLo = (i32v){}, sumHi = (i32v){};
  for (dim_t fx = 0; fx < g.kH; fx++)
    for (dim_t p = 0; p < rowPairs; p++) {
      const dim_t t = fx * g.kW + 2 * p;
      const i16v a = loadv<i16v>(tapW[t]) - offs;
      const i16v b =
          2 * p + 1 < g.kW ? loadv<i16v>(tapW[t + 1]) - offs : (i16v){};
      i16v lo, hi;
      interleave(a, b, lo, hi);
      int16_t *to = pk + (fx * rowPairs + p) * kDepthwisePixel;
      storev(to, lo);
      storev(to + 2 * LIBJIT_VL, hi);
      sumLo += madd(lo, ones);
      sumHi += madd(hi, ones);
    }
  // The odd outputs' pairs: (0, w0), (w1, w2) of each row of three.
  for (dim_t fx = 0; split && fx < g.kH; fx++)
    for (dim_t p = 0; p < rowPairs; p++) {
      const dim_t t = fx * g.kW + 2 * p;
      const i16v a = p > 0 ? loadv<i16v>(tapW[t - 1]) - offs : (i16v){};
      const i16v b = loadv<i16v>(tapW[t]) - offs;
      i16v lo, hi;
      interleave(a, b, lo, hi);
      int16_t *to = pk + ((g.kH + fx) * rowPairs + p) * kDepthwisePixel;
      storev(to, lo);
      storev(to + 2 * LIBJIT_VL, hi);
    }
  // Modulo 2^32: the sums it starts are exact in the end (with the bias
  // term where the rescale takes 32 bits, as no such sum leaves int32).
  const uint32_t negIn = -uint32_t(qp.inOffset);
  k.startLo = (u32v)sumLo * negIn;
  k.startHi = (u32v)sumHi * negIn;
  if (k.bare) {
    k.startLo += (u32v)k.pairLanes[0].bias;
    k.startHi += (u32v)k.pairLanes[1].bias;
  }
}

template <typename BiasT>
LIBJIT_I8 void convDepthwiseI8(int8_t *outW, const int8_t *inW,
                               const int8_t *filterW, const BiasT *biasW,
                               dim_t N, const LibjitConvGeom &g,
                               const I8Quant &qp) {
  constexpr dim_t V2 = 2 * LIBJIT_VL, P = kDepthwisePixel;
  DepthwiseShape d;
  depthwiseShape(g, g.C, qp, d);
  const dim_t chunkElems = d.nPairs * P * (d.split ? 2 : 1);
  const dim_t cols = d.cols(g, d.segment);
  int16_t pk[LIBJIT_I8_DEPTHWISE_ELEMS];
  int16_t rowBuf[kDepthwiseRowElems];
  DepthwiseChunk chunks[kDepthwiseChunks];
  int8_t pad[V2];
  for (dim_t l = 0; l < V2; l++)
    pad[l] = int8_t(qp.inOffset);
  // The row of pads, shared by the chunks, after the pass's rows.
  int16_t *padRow = rowBuf + kDepthwiseRowElems - cols * P;
  for (dim_t i = 0; i < cols * P; i++)
    padRow[i] = int16_t(qp.inOffset);
  const dim_t total = (g.C + V2 - 1) / V2;
  dim_t perPass = LIBJIT_I8_DEPTHWISE_ELEMS / chunkElems;
  perPass = perPass < kDepthwiseChunks ? perPass : kDepthwiseChunks;
  const dim_t fitChunks = (kDepthwiseRowElems - cols * P) / (d.slots * cols * P);
  perPass = perPass < fitChunks ? perPass : fitChunks;
  // The step from one output's pixels to the next's (in a split layer from
  // one pair of outputs' to the next's).
  const dim_t step = d.split ? P : g.sW / d.grain * P;
  const dim_t pairStep = 2 * g.dW / d.grain * P;
  const dim_t q = LIBJIT_VL == 8 && d.rowPairs == 2 && pairStep % step == 0 &&
                          pairStep / step <= 2
                      ? pairStep / step
                      : 0;
  dim_t tags[kDepthwiseSlots];
  for (dim_t first = 0; first < total; first += perPass) {
    const dim_t count = total - first < perPass ? total - first : perPass;
    for (dim_t i = 0; i < count; i++) {
      // The last chunk overlaps the one before: its channels are computed
      // twice, to the same codes. A layer of fewer channels is one chunk
      // of its channels.
      const dim_t c = (first + i) * V2;
      chunks[i].c = c + V2 <= g.C ? c : g.C > V2 ? g.C - V2 : 0;
      chunks[i].count = g.C < V2 ? g.C : V2;
      packDepthwise(chunks[i], pk + i * chunkElems, filterW, biasW, g,
                    d.rowPairs, d.split, qp);
    }
    for (dim_t y0 = 0; y0 < g.OW; y0 += d.segment) {
      const dim_t outs = g.OW - y0 < d.segment ? g.OW - y0 : d.segment;
      const dim_t segCols = d.cols(g, outs);
      const sdim_t iy0 = sdim_t(y0 * g.sW) - sdim_t(g.pL);
      for (dim_t n = 0; n < N; n++) {
        const int8_t *image = inW + n * g.H * g.W * g.C;
        for (dim_t s = 0; s < d.slots; s++)
          tags[s] = ~dim_t(0);
        for (dim_t x = 0; x < g.OH; x++) {
          // Each filter row's buffered row, and the step to the next
          // chunk's (0 in the row of pads).
          const int16_t *rowOf[kDepthwiseTaps];
          dim_t chunkStep[kDepthwiseTaps];
          for (dim_t fx = 0; fx < g.kH; fx++) {
            const sdim_t ix = sdim_t(x * g.sH) - sdim_t(g.pT) +
                              sdim_t(fx * g.dH);
            if (ix < 0 || ix >= sdim_t(g.H)) {
              rowOf[fx] = padRow;
              chunkStep[fx] = 0;
              continue;
            }
            const dim_t slot = dim_t(ix) % d.slots;
            int16_t *row = rowBuf + slot * count * cols * P;
            if (tags[slot] != dim_t(ix)) {
              depthwiseRow(row, image, g, dim_t(ix), iy0, segCols, cols,
                           d.grain, chunks, count, pad);
              tags[slot] = dim_t(ix);
            }
            rowOf[fx] = row;
            chunkStep[fx] = cols * P;
          }
          int8_t *outRow = outW + ((n * g.OH + x) * g.OW + y0) * g.OC;
          for (dim_t i = 0; i < count; i++) {
            const DepthwiseChunk &k = chunks[i];
            const int16_t *pairs[kDepthwiseTaps];
            for (dim_t fx = 0, t = 0; fx < g.kH; fx++)
              for (dim_t p = 0; p < d.rowPairs; p++, t++)
                pairs[t] = rowOf[fx] + i * chunkStep[fx] + p * pairStep;
            // Only a 512-bit layer has fewer channels than a chunk.
            const bool full =
                LIBJIT_VL == 8 || k.count == dim_t(2 * LIBJIT_VL);
            int8_t *to = outRow + k.c;
            if (full && k.bare == 0)
              depthwisePixels<0, true>(to, g.OC, pairs, d.nPairs, q, d.split,
                                       step, outs, k, qp);
            else if (full && k.bare == 1)
              depthwisePixels<1, true>(to, g.OC, pairs, d.nPairs, q, d.split,
                                       step, outs, k, qp);
            else if (full)
              depthwisePixels<2, true>(to, g.OC, pairs, d.nPairs, q, d.split,
                                       step, outs, k, qp);
            else if (k.bare == 0)
              depthwisePixels<0, false>(to, g.OC, pairs, d.nPairs, q, d.split,
                                        step, outs, k, qp);
            else if (k.bare == 1)
              depthwisePixels<1, false>(to, g.OC, pairs, d.nPairs, q, d.split,
                                        step, outs, k, qp);
            else
              depthwisePixels<2, false>(to, g.OC, pairs, d.nPairs, q, d.split,
                                        step, outs, k, qp);
          }
          // The piece's channels of the pass, each once (the last chunk
          // may overlap the one before), while they are in cache.
          if (qp.table)
            lookupChannels(outRow, outs, g.OC, chunks[0].c,
                           chunks[count - 1].c + chunks[count - 1].count,
                           *qp.table);
        }
      }
    }
  }
}

//===----------------------------------------------------------------------===//
// Fully-connected layers: out[i][j] over weights [k][m], row by row. Pairs
// of weight rows are widened and interleaved per column (as the depthwise
// taps are), against the pair of the row's inputs less their offset; the
// weights enter as codes, and the weight offset's share,
// -weightsOffset * (sum of the row's inputs less their offset), is one term
// of every column's sum.
//===----------------------------------------------------------------------===//

/// The sums of columns [j, j + NV * 2 VL) of one input row (k inputs less
/// their offset, as pairs in xp), weights rows m apart, in channel order,
/// plus start.
template <int NV>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
fcStrip(int32_t *sums, const int16_t *xp, const int8_t *weightsW, dim_t m,
        dim_t k, dim_t j, uint32_t start) {
  i32v lo[NV], hi[NV];
  Unrolled<NV>::run([&](auto v) LIBJIT_I8_STEP {
    constexpr int V = decltype(v)::value;
    lo[V] = hi[V] = (i32v)((u32v){} + start);
  });
  const int8_t *w = weightsW + j;
  dim_t l = 0;
  LIBJIT_NO_UNROLL
  for (; l + 1 < k; l += 2, w += 2 * m) {
    const i16v b = broadcastPair(xp + l);
    Unrolled<NV>::run([&](auto v) LIBJIT_I8_STEP {
      constexpr int V = decltype(v)::value;
      i16v a0, a1;
      interleave(widenCodes(w + V * 2 * LIBJIT_VL),
                 widenCodes(w + m + V * 2 * LIBJIT_VL), a0, a1);
      lo[V] = maddAcc(lo[V], a0, b);
      hi[V] = maddAcc(hi[V], a1, b);
    });
  }
  if (l < k) {
    const i16v b = broadcastPair(xp + l);
    Unrolled<NV>::run([&](auto v) LIBJIT_I8_STEP {
      constexpr int V = decltype(v)::value;
      i16v a0, a1;
      interleave(widenCodes(w + V * 2 * LIBJIT_VL), (i16v){}, a0, a1);
      lo[V] = maddAcc(lo[V], a0, b);
      hi[V] = maddAcc(hi[V], a1, b);
    });
  }
  Unrolled<NV>::run([&](auto v) LIBJIT_I8_STEP {
    constexpr int V = decltype(v)::value;
    i32v first, second;
    deinterleave(lo[V], hi[V], first, second);
    storev(sums + V * 2 * LIBJIT_VL, first);
    storev(sums + V * 2 * LIBJIT_VL + LIBJIT_VL, second);
  });
}

/// The int8 codes of VL fully-connected outputs of exact sums `sum` of
/// columns [j, j + VL) of \p count (the rest repeat column j), rounded as
/// libjit_fc_i8_* rounds: the bias term halves away from zero, the output
/// rescale by the rule, then the output offset.
template <typename BiasT>
LIBJIT_I8 i8v requantizeFC(i32v sum, const BiasT *biasW, dim_t j, dim_t count,
                           const I8Quant &qp) {
  const i64v total = __builtin_convertvector(sum, i64v) +
                     __builtin_convertvector(biasTerms(biasW, qp, j, count),
                                             i64v);
  const i32v r = rescalev(
      __builtin_convertvector(clampv(total, INT32_MIN, INT32_MAX), i32v),
      (i32v){} + qp.oPre[0], (i32v){} + qp.oPost[0], (i32v){} + qp.oScale[0],
      qp.outOffset, qp.rule);
  return __builtin_convertvector(clampv(r, -128, 127), i8v);
}

/// The k inputs at x less their offset into xp, as pairs (the last of an
/// odd count with a 0), and the start of every column's sum: the weight
/// offset's share, -weightsOffset * (their sum), modulo 2^32.
LIBJIT_I8 uint32_t fcInputPairs(int16_t *xp, const int8_t *x, dim_t k,
                                const I8Quant &qp) {
  int64_t xsum = 0;
  for (dim_t l = 0; l < k; l++) {
    xp[l] = int16_t(int32_t(x[l]) - qp.inOffset);
    xsum += xp[l];
  }
  xp[k] = 0;
  return uint32_t(uint64_t(-int64_t(qp.fOff[0]) * xsum));
}

template <typename BiasT>
LIBJIT_I8 bool fcI8(int8_t *outW, const int8_t *inW, const int8_t *weightsW,
                    const BiasT *biasW, dim_t n, dim_t m, dim_t k,
                    I8Quant &qp) {
  if (!maddExact(qp, 1, k) || k > kLibjitI8FCInputs)
    return false;
  int16_t xp[kLibjitI8FCInputs + 2];
  constexpr dim_t V2 = 2 * LIBJIT_VL;
  int32_t sums[4 * V2];
  for (dim_t i = 0; i < n; i++) {
    const uint32_t start = fcInputPairs(xp, inW + i * k, k, qp);
    int8_t *out = outW + i * m;
    dim_t j = 0;
    while (j + V2 <= m) {
      const bool four = j + 4 * V2 <= m;
      if (four)
        fcStrip<4>(sums, xp, weightsW, m, k, j, start);
      else
        fcStrip<1>(sums, xp, weightsW, m, k, j, start);
      for (dim_t v = 0; v < (four ? 8 : 2); v++) {
        storev(out + j, requantizeFC(loadv<i32v>(sums + v * LIBJIT_VL), biasW,
                                     j, LIBJIT_VL, qp));
        j += LIBJIT_VL;
      }
    }
    // The last columns one by one, in the same arithmetic.
    for (; j < m; j++) {
      uint32_t sum = start;
      for (dim_t l = 0; l < k; l++)
        sum += uint32_t(int32_t(xp[l]) * int32_t(weightsW[l * m + j]));
      out[j] = requantizeFC((i32v){} + int32_t(sum), biasW, j, 1, qp)[0];
    }
  }
  return true;
}

/// The sums of the columns of NB blocks of weights packed in pairs of rows
/// (libjit_i8_fc_pair_block bytes each, the first at \p block), for one
/// row's inputs less their offset as `pairs` pairs at xp, each plus start,
/// in column order: a pair's codes widen to the multiply-add's operand as
/// they lie, and the strip reads the blocks in order.
template <int NB>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
fcStripPairs(int32_t *sums, const int16_t *xp, const int8_t *block,
             dim_t blockBytes, dim_t pairs, uint32_t start) {
  constexpr dim_t V = 2 * LIBJIT_VL;
  const int8_t *w[NB];
  i32v acc[NB][2];
  Unrolled<NB>::run([&](auto b) LIBJIT_I8_STEP {
    constexpr int B = decltype(b)::value;
    w[B] = block + B * blockBytes;
    acc[B][0] = acc[B][1] = (i32v)((u32v){} + start);
  });
  LIBJIT_NO_UNROLL
  for (dim_t p = 0; p < pairs; p++) {
    const i16v x = broadcastPair(xp + 2 * p);
    Unrolled<NB>::run([&](auto b) LIBJIT_I8_STEP {
      constexpr int B = decltype(b)::value;
      Unrolled<2>::run([&](auto r) LIBJIT_I8_STEP {
        constexpr int Q = decltype(r)::value;
        acc[B][Q] = maddAcc(acc[B][Q], widenCodes(w[B] + (2 * p + Q) * V), x);
      });
    });
  }
  Unrolled<NB>::run([&](auto b) LIBJIT_I8_STEP {
    constexpr int B = decltype(b)::value;
    storev(sums + 2 * B * LIBJIT_VL, acc[B][0]);
    storev(sums + (2 * B + 1) * LIBJIT_VL, acc[B][1]);
  });
}

/// The m codes of one row of a fully-connected layer at out over its
/// packed blocks of blockBytes each: strips of four blocks and one, where
/// strip(Index<NB>(), sums, block) sums the columns of the NB blocks from
/// block in column order, each requantized as fcI8 does.
template <typename BiasT, typename Strip>
LIBJIT_I8 void fcPackedRow(int8_t *out, const int8_t *packed,
                           dim_t blockBytes, dim_t blocks, dim_t m,
                           const BiasT *biasW, const I8Quant &qp,
                           Strip strip) {
  constexpr dim_t lanes = 2 * LIBJIT_VL;
  int32_t sums[4 * lanes];
  for (dim_t b = 0; b < blocks;) {
    const dim_t nb = b + 4 <= blocks ? 4 : 1;
    if (nb == 4)
      strip(Index<4>(), sums, packed + b * blockBytes);
    else
      strip(Index<1>(), sums, packed + b * blockBytes);
    for (dim_t v = 0; v < 2 * nb; v++) {
      const dim_t j = b * lanes + v * LIBJIT_VL;
      if (j >= m)
        break;
      const dim_t count = m - j < dim_t(LIBJIT_VL) ? m - j : LIBJIT_VL;
      storeCodes(out + j,
                 requantizeFC(loadv<i32v>(sums + v * LIBJIT_VL), biasW, j,
                              count, qp),
                 count);
    }
    b += nb;
  }
}

/// The fully-connected layer over weights the code generator packed in
/// pairs of rows (libjit_i8_pack_fc_pairs) for a layer fcI8 takes: the
/// same sums and rounding, the weights read once in order.
template <typename BiasT>
LIBJIT_I8 void fcPairsI8(int8_t *outW, const int8_t *inW,
                         const int8_t *packed, const BiasT *biasW, dim_t n,
                         dim_t m, dim_t k, I8Quant &qp) {
  if (!maddExact(qp, 1, k) || k > kLibjitI8FCInputs)
    return;
  constexpr dim_t lanes = 2 * LIBJIT_VL;
  const dim_t pairs = (k + 1) / 2;
  const dim_t blockBytes = libjit_i8_fc_pair_block(k, lanes);
  const dim_t blocks = libjit_i8_packed_blocks(m, lanes);
  int16_t xp[kLibjitI8FCInputs + 2];
  for (dim_t i = 0; i < n; i++) {
    const uint32_t start = fcInputPairs(xp, inW + i * k, k, qp);
    fcPackedRow(outW + i * m, packed, blockBytes, blocks, m, biasW, qp,
                [&](auto nb, int32_t *sums, const int8_t *block)
                    LIBJIT_I8_STEP {
                      fcStripPairs<decltype(nb)::value>(
                          sums, xp, block, blockBytes, pairs, start);
                    });
  }
}

#if LIBJIT_I8_VNNI
/// The byte form over weights packed in blocks of 2 VL columns
/// (libjit_i8_pack_fc_block): the sums of the columns of NB blocks, the
/// first at \p block, for one row's inputs as bytes (its `quads` quads at
/// xb, a quad of zeros after them), each plus start and its lane's
/// correction, in column order. The block's codes are each multiply-add's
/// own operand, as the strip reads them in order. With AVX-512's 32
/// registers the even and the odd quads sum apart, so that two
/// multiply-adds of an accumulator are apart by those of the others
/// (modulo 2^32 the order of a sum is free); 256 bits have registers for
/// one set of sums only.
template <int NB>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
fcStripBytes(int32_t *sums, const uint8_t *xb, const int8_t *block,
             dim_t blockBytes, dim_t quads, uint32_t start) {
  constexpr dim_t V = 4 * LIBJIT_VL;
  constexpr int S = LIBJIT_VL == 16 ? 2 : 1;
  const int8_t *w[NB];
  i32v acc[S][NB][2];
  Unrolled<NB>::run([&](auto b) LIBJIT_I8_STEP {
    constexpr int B = decltype(b)::value;
    w[B] = block + B * blockBytes;
    Unrolled<2>::run([&](auto r) LIBJIT_I8_STEP {
      constexpr int Q = decltype(r)::value;
      acc[0][B][Q] =
          (i32v)(loadv<u32v>(w[B] + quads * 2 * V + Q * V) + start);
      Unrolled<S>::run([&](auto h) LIBJIT_I8_STEP {
        constexpr int H = decltype(h)::value;
        if constexpr (H > 0)
          acc[H][B][Q] = (i32v){};
      });
    });
  });
  // Of two sets, an odd count's last pair of quads meets a quad of zeros
  // and reads the first quad of the block's corrections.
  LIBJIT_NO_UNROLL
  for (dim_t q = 0; q < quads; q += S) {
    Unrolled<S>::run([&](auto h) LIBJIT_I8_STEP {
      constexpr int H = decltype(h)::value;
      uint32_t x;
      __builtin_memcpy(&x, xb + 4 * (q + H), sizeof(x));
      const u8r b = (u8r)((u32v){} + x);
      Unrolled<NB>::run([&](auto k) LIBJIT_I8_STEP {
        constexpr int B = decltype(k)::value;
        Unrolled<2>::run([&](auto r) LIBJIT_I8_STEP {
          constexpr int Q = decltype(r)::value;
          acc[H][B][Q] = dotAcc(acc[H][B][Q], b,
                                loadv<i8r>(w[B] + (q + H) * 2 * V + Q * V));
        });
      });
    });
  }
  Unrolled<NB>::run([&](auto k) LIBJIT_I8_STEP {
    constexpr int B = decltype(k)::value;
    Unrolled<2>::run([&](auto r) LIBJIT_I8_STEP {
      constexpr int Q = decltype(r)::value;
      u32v total = (u32v)acc[0][B][Q];
      Unrolled<S>::run([&](auto h) LIBJIT_I8_STEP {
        constexpr int H = decltype(h)::value;
        if constexpr (H > 0)
          total += (u32v)acc[H][B][Q];
      });
      storev(sums + (2 * B + Q) * LIBJIT_VL, (i32v)total);
    });
  });
}

/// The fully-connected layer in the byte form, over weights the code
/// generator packed for a layer the form takes (libjit_i8_madd_exact holds,
/// at most kLibjitI8FCInputs inputs and an input offset that is a code).
template <typename BiasT>
LIBJIT_I8 void fcPackedI8(int8_t *outW, const int8_t *inW,
                          const int8_t *packed, const BiasT *biasW, dim_t n,
                          dim_t m, dim_t k, I8Quant &qp) {
  if (!maddExact(qp, 1, k) || k > kLibjitI8FCInputs ||
      !libjit_i8_byte_form(qp.inOffset))
    return;
  constexpr dim_t lanes = 2 * LIBJIT_VL;
  const dim_t quads = (k + 3) / 4;
  const dim_t blockBytes = libjit_i8_fc_block(k, lanes);
  const dim_t blocks = libjit_i8_packed_blocks(m, lanes);
  // The last quad's inputs past k meet weights of 0, and a quad of zeros
  // after them the strips' last step of an odd count.
  uint8_t xb[kLibjitI8FCInputs + 8];
  for (dim_t l = k; l < 4 * quads + 4; l++)
    xb[l] = 0;
  for (dim_t i = 0; i < n; i++) {
    const int8_t *x = inW + i * k;
    int64_t xsum = 0;
    for (dim_t l = 0; l < k; l++) {
      xb[l] = uint8_t(x[l]) ^ 0x80;
      xsum += int32_t(x[l]) - qp.inOffset;
    }
    const uint32_t start =
        uint32_t(uint64_t(-int64_t(qp.fOff[0]) * xsum));
    fcPackedRow(outW + i * m, packed, blockBytes, blocks, m, biasW, qp,
                [&](auto nb, int32_t *sums, const int8_t *block)
                    LIBJIT_I8_STEP {
                      fcStripBytes<decltype(nb)::value>(
                          sums, xb, block, blockBytes, quads, start);
                    });
  }
}
#endif

/// The fully-connected layer over weights packed as the code generator
/// packs them: for the byte form where the build has it and the input
/// offset is a code, else in pairs of rows.
template <typename BiasT>
LIBJIT_I8 void fcOverPackedI8(int8_t *outW, const int8_t *inW,
                              const int8_t *packed, const BiasT *biasW,
                              dim_t n, dim_t m, dim_t k, I8Quant &qp) {
#if LIBJIT_I8_VNNI
  if (libjit_i8_byte_form(qp.inOffset)) {
    fcPackedI8(outW, inW, packed, biasW, n, m, k, qp);
    return;
  }
#endif
  fcPairsI8(outW, inW, packed, biasW, n, m, k, qp);
}

//===----------------------------------------------------------------------===//
// 3 x 3 convolutions of stride 1 in Winograd's F(2 x 2, 3 x 3), in exact
// integers (libjit_conv_i8_pack.h): 16 multiply-adds per tile position and
// pair of channels where the direct form has 36 for the tile's four
// outputs. The tiles of a strip (consecutive in the raster order of the
// output's 2 x 2 tiles) are transformed into V, [position][tile][channel]
// in 16 bits; then each block of output channels sums, per position, a
// register tile of tiles against the block's U of that position (from the
// first-level cache, reused over the strip's tiles) into M, whose output
// transform gives four times the exact sums, then requantized as the
// direct form requantizes. A tile past the output's last row or column
// computes outputs that are not stored.
//===----------------------------------------------------------------------===//

/// The 16-bit elements of V one strip takes, and most tiles of a strip.
#ifndef LIBJIT_I8_WINOGRAD_ELEMS
#define LIBJIT_I8_WINOGRAD_ELEMS 131072
#endif
static_assert(LIBJIT_I8_WINOGRAD_ELEMS >=
                  kLibjitI8WinogradPositions * kLibjitI8WinogradMaxChannels,
              "a tile of the most channels fits V");
constexpr dim_t kWinogradTiles = 64;
constexpr dim_t kWinogradPositions = kLibjitI8WinogradPositions;

/// The tiles of one register tile: 12 accumulators of AVX2's 16 with two
/// vectors, 16 of AVX-512's 32 (as the direct form's).
#if LIBJIT_VL == 16
constexpr int kWinogradRegTiles = 8;
#else
constexpr int kWinogradRegTiles = 6;
#endif

/// One chunk of 2 VL channels of V for the tile whose inputs are px (null
/// outside the image), each less the offset off: B^T d B, at
/// to + position * posStride. \p n of the chunk's channels exist.
LIBJIT_I8 void winogradInputChunk(int16_t *to, dim_t posStride,
                                  const int8_t *const *px, dim_t c, dim_t n,
                                  i16v off) {
  i16v d[16];
  for (int p = 0; p < 16; p++) {
    if (!px[p]) {
      d[p] = (i16v){};
    } else if (n == dim_t(2 * LIBJIT_VL)) {
      d[p] = widenCodes(px[p] + c) - off;
    } else {
      int8_t codes[2 * LIBJIT_VL] = {};
      for (dim_t i = 0; i < n; i++)
        codes[i] = px[p][c + i];
      d[p] = (widenCodes(codes) - off) * lanesBelow(n);
    }
  }
  // The rows (B^T d), then the columns of each.
  i16v r[16];
  for (int y = 0; y < 4; y++) {
    r[0 * 4 + y] = d[0 * 4 + y] - d[2 * 4 + y];
    r[1 * 4 + y] = d[1 * 4 + y] + d[2 * 4 + y];
    r[2 * 4 + y] = d[2 * 4 + y] - d[1 * 4 + y];
    r[3 * 4 + y] = d[1 * 4 + y] - d[3 * 4 + y];
  }
  for (int x = 0; x < 4; x++) {
    const i16v *row = r + 4 * x;
    storev(to + (4 * x + 0) * posStride, row[0] - row[2]);
    storev(to + (4 * x + 1) * posStride, row[1] + row[2]);
    storev(to + (4 * x + 2) * posStride, row[2] - row[1]);
    storev(to + (4 * x + 3) * posStride, row[1] - row[3]);
  }
}

/// V of tiles [t0, t0 + T) of one image (tW tiles a row):
/// V[(position * T + t - t0) * Cs + c], Cs channels a tile (C of them
/// the layer's, the rest 0 up to the next pair).
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
winogradInput(int16_t *V, const int8_t *image, const LibjitConvGeom &g,
              dim_t tW, dim_t t0, dim_t T, dim_t Cs, int32_t inOffset) {
  const i16v off = (i16v){} + short(inOffset);
  for (dim_t t = 0; t < T; t++) {
    const sdim_t iy0 = sdim_t((t0 + t) / tW * 2) - sdim_t(g.pT);
    const sdim_t ix0 = sdim_t((t0 + t) % tW * 2) - sdim_t(g.pL);
    const int8_t *px[16];
    for (int p = 0; p < 16; p++) {
      const sdim_t iy = iy0 + p / 4, ix = ix0 + p % 4;
      px[p] = iy >= 0 && iy < sdim_t(g.H) && ix >= 0 && ix < sdim_t(g.W)
                  ? image + (dim_t(iy) * g.W + dim_t(ix)) * g.C
                  : nullptr;
    }
    for (dim_t c = 0; c < Cs; c += 2 * LIBJIT_VL) {
      const dim_t n = g.C - c < dim_t(2 * LIBJIT_VL) ? g.C - c : 2 * LIBJIT_VL;
      winogradInputChunk(V + t * Cs + c, T * Cs, px, c, n, off);
    }
  }
}

/// M[(position * T + t) * NR VL + lane] = the sum over the pairs of
/// channels of V's tile t against the block's U (\p pairs pairs of 2 VL
/// lanes a position), modulo 2^32.
template <int NR>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
winogradSums(int32_t *M, const int16_t *V, const int16_t *U, dim_t T,
             dim_t Cs, dim_t pairs) {
  constexpr int R = kWinogradRegTiles;
  constexpr dim_t lanes = 2 * LIBJIT_VL;
  LIBJIT_NO_UNROLL
  for (dim_t pos = 0; pos < kWinogradPositions; pos++) {
    const int16_t *u = U + pos * pairs * lanes * 2;
    const int16_t *v = V + pos * T * Cs;
    int32_t *m = M + pos * T * NR * LIBJIT_VL;
    LIBJIT_NO_UNROLL
    for (dim_t t0 = 0; t0 < T; t0 += R) {
      // The tiles past the strip's last repeat it.
      const int16_t *p[R];
      i32v acc[R][NR];
      Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
        constexpr int W = decltype(w)::value;
        p[W] = v + (t0 + W < T ? t0 + W : T - 1) * Cs;
        Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
          acc[W][decltype(r)::value] = (i32v){};
        });
      });
      const int16_t *f = u;
      LIBJIT_NO_UNROLL
      for (dim_t k = 0; k < pairs; k++) {
        i16v fv[NR];
        Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
          constexpr int Q = decltype(r)::value;
          fv[Q] = loadv<i16v>(f + Q * 2 * LIBJIT_VL);
        });
        Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
          constexpr int W = decltype(w)::value;
          const i16v b = broadcastPair(p[W] + 2 * k);
          Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
            constexpr int Q = decltype(r)::value;
            acc[W][Q] = maddAcc(acc[W][Q], fv[Q], b);
          });
        });
        f += lanes * 2;
      }
      Unrolled<R>::run([&](auto w) LIBJIT_I8_STEP {
        constexpr int W = decltype(w)::value;
        if (t0 + W < T)
          Unrolled<NR>::run([&](auto r) LIBJIT_I8_STEP {
            constexpr int Q = decltype(r)::value;
            storev(m + ((t0 + W) * NR + Q) * LIBJIT_VL, acc[W][Q]);
          });
      });
    }
  }
}

/// The outputs of the strip's tiles for one block of output channels
/// [d, d + count) from M: A^T M A, four times each exact sum, requantized.
template <int NR>
LIBJIT_OUTLINE LIBJIT_I8_TARGET void
winogradOutputs(int8_t *image, const int32_t *M, const LibjitConvGeom &g,
                dim_t tW, dim_t t0, dim_t T, dim_t d, dim_t count,
                const I8Lanes *lanes, const I8Quant &qp) {
  const dim_t posStride = T * NR * LIBJIT_VL;
  for (dim_t t = 0; t < T; t++) {
    const dim_t oy = (t0 + t) / tW * 2, ox = (t0 + t) % tW * 2;
    const dim_t rows = g.OH - oy < 2 ? 1 : 2, cols = g.OW - ox < 2 ? 1 : 2;
    for (int r = 0; r < NR; r++) {
      const dim_t from = dim_t(r) * LIBJIT_VL;
      if (count <= from)
        break;
      const dim_t n = count - from < dim_t(LIBJIT_VL) ? count - from
                                                       : LIBJIT_VL;
      const int32_t *m = M + (t * NR + r) * LIBJIT_VL;
      u32v c[4][2];
      for (int y = 0; y < 4; y++) {
        const u32v m0 = loadv<u32v>(m + (0 * 4 + y) * posStride);
        const u32v m1 = loadv<u32v>(m + (1 * 4 + y) * posStride);
        const u32v m2 = loadv<u32v>(m + (2 * 4 + y) * posStride);
        const u32v m3 = loadv<u32v>(m + (3 * 4 + y) * posStride);
        c[y][0] = m0 + m1 + m2;
        c[y][1] = m1 - m2 - m3;
      }
      for (dim_t i = 0; i < rows; i++) {
        const u32v y0 = c[0][i] + c[1][i] + c[2][i];
        const u32v y1 = c[1][i] - c[2][i] - c[3][i];
        int8_t *to = image + ((oy + i) * g.OW + ox) * g.OC + d + from;
        storeCodes(to, requantize((i32v)y0 >> 2, lanes[r], qp), n);
        if (cols == 2)
          storeCodes(to + g.OC, requantize((i32v)y1 >> 2, lanes[r], qp), n);
      }
    }
  }
}

/// The Winograd form over U packed at \p packed
/// (libjit_i8_pack_winograd_block), for a layer libjit_i8_winograd_exact
/// holds for.
template <typename BiasT>
LIBJIT_I8 void convWinogradI8(int8_t *outW, const int8_t *inW,
                              const int8_t *packed, const BiasT *biasW,
                              dim_t N, const LibjitConvGeom &g,
                              const I8Quant &qp) {
  constexpr dim_t lanes = 2 * LIBJIT_VL;
  const dim_t pairs = libjit_i8_winograd_pairs(g.C);
  const dim_t Cs = (g.C + lanes - 1) / lanes * lanes;
  const dim_t tH = (g.OH + 1) / 2, tW = (g.OW + 1) / 2, tiles = tH * tW;
  dim_t perStrip = LIBJIT_I8_WINOGRAD_ELEMS / (kWinogradPositions * Cs);
  perStrip = perStrip < kWinogradTiles ? perStrip : kWinogradTiles;
  perStrip = perStrip ? perStrip : 1;
  // Strips of even size: the last is not much shorter than the others.
  const dim_t strips = (tiles + perStrip - 1) / perStrip;
  perStrip = (tiles + strips - 1) / strips;
  int16_t V[LIBJIT_I8_WINOGRAD_ELEMS + 2 * LIBJIT_VL];
  int32_t M[kWinogradPositions * kWinogradTiles * lanes];
  const dim_t blocks = libjit_i8_packed_blocks(g.OC, lanes);
  const dim_t blockElems = libjit_i8_winograd_block(g.C, lanes) / 2;
  for (dim_t n = 0; n < N; n++) {
    const int8_t *image = inW + n * g.H * g.W * g.C;
    int8_t *out = outW + n * g.OH * g.OW * g.OC;
    for (dim_t t0 = 0; t0 < tiles; t0 += perStrip) {
      const dim_t T = tiles - t0 < perStrip ? tiles - t0 : perStrip;
      winogradInput(V, image, g, tW, t0, T, Cs, qp.inOffset);
      for (dim_t b = 0; b < blocks; b++) {
        const dim_t d = b * lanes;
        const dim_t width = g.OC - d < lanes ? g.OC - d : lanes;
        I8Lanes blockLanes[2];
        for (int r = 0; r < 2; r++) {
          const dim_t from = dim_t(r) * LIBJIT_VL;
          const dim_t c = width > from ? width - from : 1;
          blockLanes[r] =
              channelLanes(biasW, qp, d + (width > from ? from : 0),
                           c > dim_t(LIBJIT_VL) ? LIBJIT_VL : c);
        }
        const int16_t *U =
            reinterpret_cast<const int16_t *>(packed) + b * blockElems;
        if (width > dim_t(LIBJIT_VL)) {
          winogradSums<2>(M, V, U, T, Cs, pairs);
          winogradOutputs<2>(out, M, g, tW, t0, T, d, width, blockLanes, qp);
        } else {
          winogradSums<1>(M, V, U, T, Cs, pairs);
          winogradOutputs<1>(out, M, g, tW, t0, T, d, width, blockLanes, qp);
        }
      }
    }
  }
  if (qp.table)
    lookupSpan(outW, outW, N * g.OH * g.OW * g.OC, *qp.table);
}

//===----------------------------------------------------------------------===//
// The entry points.
//===----------------------------------------------------------------------===//

/// Whether the fast forms compute the layer exactly: the sum of the
/// products fits int32 whatever the codes, and its shape fits a form.
template <typename BiasT>
LIBJIT_I8 bool convI8(int8_t *outW, const int8_t *inW, const int8_t *filterW,
                      const BiasT *biasW, const dim_t *outWdims,
                      const dim_t *inWdims, const dim_t *kernelSizes,
                      const dim_t *strides, const dim_t *pads, dim_t group,
                      const dim_t *dilation, I8Quant &qp) {
  const LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes,
                                            strides, pads, dilation);
  const dim_t N = outWdims[0];
  const dim_t inCperG = g.C / group;
  if (!maddExact(qp, g.OC, uint64_t(g.kH) * g.kW * inCperG))
    return false;
  if (depthwiseTakes(g, group, qp)) {
    convDepthwiseI8(outW, inW, filterW, biasW, N, g, qp);
    return true;
  }
#if LIBJIT_I8_VNNI
  // The byte form where the offset is a code and a block fits the buffer.
  if (libjit_i8_byte_form(qp.inOffset) &&
      libjit_i8_quad_block(g.kH, g.kW, inCperG, g.dW, blockWidth(2)) <=
          LIBJIT_I8_PACK_ELEMS) {
    I8ConvShape s;
    if (!tiledTakes(g, group, s, qp, true))
      return false;
    convTiledI8<QuadSteps>(outW, inW, filterW, biasW, N, s, qp, nullptr);
    return true;
  }
#endif
  I8ConvShape s;
  if (!tiledTakes(g, group, s, qp, false))
    return false;
  // A filter packed here needs a block to fit the buffer.
  if (libjit_i8_packed_block(g.kH, g.kW, inCperG, g.dW, blockWidth(2)) >
      LIBJIT_I8_PACK_ELEMS)
    return false;
  convTiledI8<PairSteps>(outW, inW, filterW, biasW, N, s, qp, nullptr);
  return true;
}

/// The tiled form over a filter the code generator packed: it packs one
/// only for the layers the form takes (libjit_i8_madd_exact and
/// libjit_i8_tiling hold), in pairs ([...][B][2], its six dimensions
/// \p packedDims) or, for a VNNI target and an input offset that is a code,
/// in the byte form's quads ([...][B][4]); or the Winograd form over its U
/// ([blocks][1][16][pairs][B][4], for the layers libjit_i8_winograd_exact
/// holds for).
template <typename BiasT>
LIBJIT_I8 void convPackedI8(int8_t *outW, const int8_t *inW,
                            const int8_t *packed, const BiasT *biasW,
                            const dim_t *outWdims, const dim_t *inWdims,
                            const dim_t *packedDims,
                            const dim_t *kernelSizes, const dim_t *strides,
                            const dim_t *pads, dim_t group,
                            const dim_t *dilation, I8Quant &qp) {
  const LibjitConvGeom g = libjit_conv_geom(outWdims, inWdims, kernelSizes,
                                            strides, pads, dilation);
  const bool bytes = packedDims[5] == 4;
  I8ConvShape s;
  if (!maddExact(qp, g.OC, uint64_t(g.kH) * g.kW * (g.C / group)))
    return;
  if (bytes && packedDims[2] == kWinogradPositions) {
    if (libjit_i8_winograd_exact(g.C, g.kH, g.kW, g.sH, g.sW, g.dH, g.dW, group,
                                 qp.fOff, qp.perChannel ? g.OC : 1,
                                 qp.inOffset, qp.maxSum))
      convWinogradI8(outW, inW, packed, biasW, outWdims[0], g, qp);
    return;
  }
  if (!tiledTakes(g, group, s, qp, bytes))
    return;
#if LIBJIT_I8_VNNI
  if (bytes) {
    if (libjit_i8_byte_form(qp.inOffset))
      convTiledI8<QuadSteps>(outW, inW, nullptr, biasW, outWdims[0], s, qp,
                             packed);
    return;
  }
#else
  if (bytes)
    return;
#endif
  convTiledI8<PairSteps>(outW, inW, nullptr, biasW, outWdims[0], s, qp,
                         packed);
}

} // namespace

extern "C" {

// The convolutions of the CPU backend's int8 layers: tensor-wide
// (perChannel 0, each array of one entry, rounding as libjit_conv2d_i8_*)
// or channelwise (an entry per output channel, rounding as
// libjit_channelwise_quantized_conv2d_i8_*). Where table is not null each
// output's code c is stored as table[c + 128], a lookup of the layer's
// result that then reads and writes no tensor of its own.
#define LIBJIT_QCONV2D_ARGS(BiasT)                                             \
  int8_t *outW, const int8_t *inW, const int8_t *filterW, const BiasT *biasW,  \
      const dim_t *outWdims, const dim_t *inWdims, const dim_t *filterWdims,   \
      const dim_t *biasWdims, const dim_t *kernelSizes, const dim_t *strides,  \
      const dim_t *pads, dim_t group, const dim_t *dilation,                   \
      int32_t outOffset, int32_t inOffset, const int32_t *filterOffsets,       \
      const int32_t *biasOffsets, const int32_t *biasPre,                      \
      const int32_t *biasPost, const int32_t *biasScale,                       \
      const int32_t *outPre, const int32_t *outPost, const int32_t *outScale,  \
      int32_t perChannel, int32_t actType, const int32_t *actArgs,             \
      const int8_t *table, int32_t rule
#define LIBJIT_QCONV2D_QUANT                                                   \
  I8Quant qp = {filterOffsets, biasOffsets,  biasPre,  biasPost,               \
                biasScale,     outPre,       outPost,  outScale,               \
                perChannel != 0, outOffset,  inOffset, actType,                \
                actArgs,       0,            nullptr,  rule};                  \
  I8Table rows;                                                                \
  if (table) {                                                                 \
    tableRows(rows, table);                                                    \
    qp.table = &rows;                                                          \
  }
#define LIBJIT_QCONV2D(suffix, BiasT)                                          \
  LIBJIT_I8_TARGET void libjit_qconv2d_##suffix(LIBJIT_QCONV2D_ARGS(BiasT)) {  \
    LIBJIT_QCONV2D_QUANT                                                       \
    if (convI8(outW, inW, filterW, biasW, outWdims, inWdims, kernelSizes,      \
               strides, pads, group, dilation, qp))                            \
      return;                                                                  \
    if (perChannel)                                                            \
      libjit_channelwise_quantized_conv2d_##suffix(                            \
          outW, inW, filterW, biasW, outWdims, inWdims, filterWdims,           \
          biasWdims, kernelSizes, strides, pads, group, dilation, outOffset,   \
          inOffset, filterOffsets, biasOffsets, biasPre, biasPost, biasScale,  \
          outPre, outPost, outScale, actType, actArgs, rule);                  \
    else                                                                       \
      libjit_conv2d_##suffix(outW, inW, filterW, biasW, outWdims, inWdims,     \
                             filterWdims, biasWdims, kernelSizes, strides,     \
                             pads, group, outOffset, inOffset,                 \
                             filterOffsets[0], biasOffsets[0], biasPre[0],     \
                             biasPost[0], biasScale[0], outPre[0], outPost[0], \
                             outScale[0], 1, dilation, actType, actArgs,       \
                             rule);                                            \
    if (table)                                                                 \
      lookupSpan(outW, outW,                                                   \
                 outWdims[0] * outWdims[1] * outWdims[2] * outWdims[3], rows); \
  }                                                                            \
  /* The same over a filter in the layout of libjit_conv_i8_pack.h, for     \
     blocks of 2 VL channels, which the code generator packs for the layers  \
     the tiled form takes. */                                                  \
  LIBJIT_I8_TARGET void libjit_qconv2d_packed_##suffix(                        \
      LIBJIT_QCONV2D_ARGS(BiasT)) {                                            \
    LIBJIT_QCONV2D_QUANT                                                       \
    (void)biasWdims;                                                           \
    convPackedI8(outW, inW, filterW, biasW, outWdims, inWdims, filterWdims,    \
                 kernelSizes, strides, pads, group, dilation, qp);             \
  }
LIBJIT_QCONV2D(i8_i32, int32_t)
LIBJIT_QCONV2D(i8_i8, int8_t)
#undef LIBJIT_QCONV2D
#undef LIBJIT_QCONV2D_QUANT
#undef LIBJIT_QCONV2D_ARGS

// The fully-connected layers of the CPU backend's int8 layers, with the
// arguments and rounding of libjit_fc_i8_*.
#define LIBJIT_QFC(suffix, BiasT)                                              \
  LIBJIT_I8_TARGET void libjit_qfc_##suffix(                                   \
      int8_t *outW, const int8_t *inW, const int8_t *weightsW,                 \
      const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,         \
      const dim_t *weightsWdims, const dim_t *biasWdims, int32_t outOffset,    \
      int32_t inOffset, int32_t weightsOffset, int32_t biasOffset,             \
      int32_t biasPre, int32_t biasPost, int32_t biasScale, int32_t outPre,    \
      int32_t outPost, int32_t outScale, int32_t rule) {                       \
    I8Quant qp = {&weightsOffset, &biasOffset, &biasPre,  &biasPost,           \
                  &biasScale,     &outPre,     &outPost,  &outScale,           \
                  false,          outOffset,   inOffset,  0,                   \
                  nullptr,        0,           nullptr,   rule};               \
    if (fcI8(outW, inW, weightsW, biasW, outWdims[0], outWdims[1],             \
             inWdims[1], qp))                                                  \
      return;                                                                  \
    libjit_fc_##suffix(outW, inW, weightsW, biasW, outWdims, inWdims,          \
                       weightsWdims, biasWdims, outOffset, inOffset,           \
                       weightsOffset, biasOffset, biasPre, biasPost,           \
                       biasScale, outPre, outPost, outScale, rule);            \
  }
LIBJIT_QFC(i8_i32, int32_t)
LIBJIT_QFC(i8_i8, int8_t)
#undef LIBJIT_QFC

// The same over weights the code generator packed for the layers fcI8
// takes: for the byte form of a VNNI target where the input offset is a
// code (libjit_i8_pack_fc_block), else in pairs of rows
// (libjit_i8_pack_fc_pairs); the weights' dimensions are those of the
// weights as they were.
#define LIBJIT_QFC_PACKED(suffix, BiasT)                                       \
  LIBJIT_I8_TARGET void libjit_qfc_packed_##suffix(                            \
      int8_t *outW, const int8_t *inW, const int8_t *packedW,                  \
      const BiasT *biasW, const dim_t *outWdims, const dim_t *inWdims,         \
      const dim_t *weightsWdims, const dim_t *biasWdims, int32_t outOffset,    \
      int32_t inOffset, int32_t weightsOffset, int32_t biasOffset,             \
      int32_t biasPre, int32_t biasPost, int32_t biasScale, int32_t outPre,    \
      int32_t outPost, int32_t outScale, int32_t rule) {                       \
    (void)weightsWdims;                                                        \
    (void)biasWdims;                                                           \
    I8Quant qp = {&weightsOffset, &biasOffset, &biasPre,  &biasPost,           \
                  &biasScale,     &outPre,     &outPost,  &outScale,           \
                  false,          outOffset,   inOffset,  0,                   \
                  nullptr,        0,           nullptr,   rule};               \
    fcOverPackedI8(outW, inW, packedW, biasW, outWdims[0], outWdims[1],        \
                   inWdims[1], qp);                                            \
  }
LIBJIT_QFC_PACKED(i8_i32, int32_t)
LIBJIT_QFC_PACKED(i8_i8, int8_t)
#undef LIBJIT_QFC_PACKED

/// dst[i] = table[src[i] + 128] for the n codes at src (dst may be src).
LIBJIT_I8_TARGET void libjit_lookup_i8(int8_t *dst, const int8_t *src,
                                       const int8_t *table, dim_t n) {
  I8Table rows;
  tableRows(rows, table);
  lookupSpan(dst, src, n, rows);
}

} // extern "C"

#endif // defined(__x86_64__)
