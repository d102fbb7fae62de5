#ifndef TARQ_SUPPORT_SPOOKYHASH_H
#define TARQ_SUPPORT_SPOOKYHASH_H

#include <cstddef>
#include <cstdint>

namespace tarq {

/// SpookyHash V2, Bob Jenkins' non-cryptographic 128-bit hash, over a whole
/// message in one call. Its results are fixed by the algorithm, whatever
/// the host or the alignment of the message (words are read little-endian),
/// so names derived from them (the name legaliser's cut names) are stable
/// across builds and machines.
class SpookyHashV2 {
public:
  /// Hashes \p length bytes at \p message. \p hash1 and \p hash2 hold the
  /// two 64-bit seeds on entry and the two halves of the hash on return.
  static void Hash128(const void *message, size_t length, uint64_t *hash1,
                      uint64_t *hash2);

  /// The first half of Hash128 with both seeds \p seed.
  static uint64_t Hash64(const void *message, size_t length, uint64_t seed);

  /// The low 32 bits of the first half of Hash128 with both seeds \p seed.
  static uint32_t Hash32(const void *message, size_t length, uint32_t seed);
};

} // namespace tarq

#endif // TARQ_SUPPORT_SPOOKYHASH_H
