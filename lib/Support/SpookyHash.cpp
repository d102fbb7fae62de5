// SpookyHash V2, written from the algorithm's description: messages shorter
// than two blocks go through a four-word state, longer ones through a
// twelve-word state fed a 96-byte block at a time.

#include "tarq/Support/SpookyHash.h"

#include "llvm/Support/Endian.h"

namespace tarq {

namespace {

/// The value every state word that no seed fills starts from. Odd, with
/// irregular bits.
constexpr uint64_t spookyConstant = 0xdeadbeefdeadbeefULL;

/// Words of the long state, and bytes of one block of the long hash.
constexpr unsigned stateWords = 12;
constexpr size_t blockBytes = stateWords * 8;
/// Messages of this many bytes and more take the long hash.
constexpr size_t longFrom = 2 * blockBytes;

inline uint64_t rotl(uint64_t x, unsigned k) {
  return (x << k) | (x >> (64 - k));
}

inline uint64_t word(const uint8_t *p) {
  return llvm::support::endian::read64le(p);
}

/// The little-endian value of the \p n < 8 bytes at \p p.
inline uint64_t partialWord(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v |= uint64_t(p[i]) << (8 * i);
  }
  return v;
}

// The short state h[0..3]: each mixing step rotates one word, adds the
// next to it and folds it into the one after.
void shortMix(uint64_t h[4]) {
  static const unsigned rot[12] = {50, 52, 30, 41, 54, 48,
                                   38, 37, 62, 34, 5,  36};
  for (unsigned i = 0; i < 12; ++i) {
    const unsigned x = (i + 2) % 4;
    h[x] = rotl(h[x], rot[i]);
    h[x] += h[(x + 1) % 4];
    h[(x + 2) % 4] ^= h[x];
  }
}

// The short finish: each step folds one word into the next around a
// rotation of it.
void shortEnd(uint64_t h[4]) {
  static const unsigned rot[11] = {15, 52, 26, 51, 28, 9, 47, 54, 32, 25, 63};
  for (unsigned i = 0; i < 11; ++i) {
    const unsigned x = (i + 2) % 4;
    const unsigned y = (x + 1) % 4;
    h[y] ^= h[x];
    h[x] = rotl(h[x], rot[i]);
    h[y] += h[x];
  }
}

void shortHash(const uint8_t *p, size_t length, uint64_t *hash1,
               uint64_t *hash2) {
  // a, b, c, d of the description.
  uint64_t h[4] = {*hash1, *hash2, spookyConstant, spookyConstant};
  size_t left = length;
  // 32 bytes at a time: two words into c and d, mixed, then two into a, b.
  for (; left >= 32; left -= 32, p += 32) {
    h[2] += word(p);
    h[3] += word(p + 8);
    shortMix(h);
    h[0] += word(p + 16);
    h[1] += word(p + 24);
  }
  if (left >= 16) {
    h[2] += word(p);
    h[3] += word(p + 8);
    shortMix(h);
    p += 16;
    left -= 16;
  }
  // The last 0 to 15 bytes: the first eight into c, the rest into d, whose
  // top byte also takes the message's length.
  h[3] += uint64_t(length) << 56;
  if (left == 0) {
    h[2] += spookyConstant;
    h[3] += spookyConstant;
  } else if (left < 8) {
    h[2] += partialWord(p, left);
  } else {
    h[2] += word(p);
    h[3] += partialWord(p + 8, left - 8);
  }
  shortEnd(h);
  *hash1 = h[0];
  *hash2 = h[1];
}

// The long state s[0..11] takes one block of words.
void mix(const uint64_t data[stateWords], uint64_t s[stateWords]) {
  static const unsigned rot[stateWords] = {11, 32, 43, 31, 17, 28,
                                           39, 57, 55, 54, 22, 46};
  for (unsigned i = 0; i < stateWords; ++i) {
    const unsigned prev = (i + 11) % stateWords;
    s[i] += data[i];
    s[(i + 2) % stateWords] ^= s[(i + 10) % stateWords];
    s[prev] ^= s[i];
    s[i] = rotl(s[i], rot[i]);
    s[prev] += s[(i + 1) % stateWords];
  }
}

void endPartial(uint64_t h[stateWords]) {
  static const unsigned rot[stateWords] = {44, 15, 34, 21, 38, 33,
                                           10, 13, 38, 53, 42, 54};
  for (unsigned i = 0; i < stateWords; ++i) {
    const unsigned prev = (i + 11) % stateWords;
    const unsigned next = (i + 1) % stateWords;
    h[prev] += h[next];
    h[(i + 2) % stateWords] ^= h[prev];
    h[next] = rotl(h[next], rot[i]);
  }
}

void longHash(const uint8_t *p, size_t length, uint64_t *hash1,
              uint64_t *hash2) {
  uint64_t h[stateWords];
  for (unsigned i = 0; i < stateWords; i += 3) {
    h[i] = *hash1;
    h[i + 1] = *hash2;
    h[i + 2] = spookyConstant;
  }
  uint64_t block[stateWords];
  const size_t whole = length / blockBytes;
  for (size_t b = 0; b < whole; ++b, p += blockBytes) {
    for (unsigned i = 0; i < stateWords; ++i) {
      block[i] = word(p + 8 * i);
    }
    mix(block, h);
  }
  // The rest, zero-padded to a block whose last byte is the rest's length.
  const size_t left = length - whole * blockBytes;
  uint8_t last[blockBytes] = {};
  for (size_t i = 0; i < left; ++i) {
    last[i] = p[i];
  }
  last[blockBytes - 1] = uint8_t(left);
  for (unsigned i = 0; i < stateWords; ++i) {
    h[i] += word(last + 8 * i);
  }
  endPartial(h);
  endPartial(h);
  endPartial(h);
  *hash1 = h[0];
  *hash2 = h[1];
}

} // namespace

void SpookyHashV2::Hash128(const void *message, size_t length,
                           uint64_t *hash1, uint64_t *hash2) {
  const auto *p = static_cast<const uint8_t *>(message);
  if (length < longFrom) {
    shortHash(p, length, hash1, hash2);
  } else {
    longHash(p, length, hash1, hash2);
  }
}

uint64_t SpookyHashV2::Hash64(const void *message, size_t length,
                              uint64_t seed) {
  uint64_t hash1 = seed, hash2 = seed;
  Hash128(message, length, &hash1, &hash2);
  return hash1;
}

uint32_t SpookyHashV2::Hash32(const void *message, size_t length,
                              uint32_t seed) {
  uint64_t hash1 = seed, hash2 = seed;
  Hash128(message, length, &hash1, &hash2);
  return uint32_t(hash1);
}

} // namespace tarq
