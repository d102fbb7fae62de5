// SpookyHash V2 against the algorithm's published test vectors, at every
// alignment of the message, and the bytes each length reads.

#include "tarq/Support/SpookyHash.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

using namespace tarq;

namespace {

/// Hash32 with seed 0 of the bytes 128, 129, ... (wrapping at 256), for
/// the lengths 0 to 255: the published vectors. They cover both states
/// (the long one from 192 bytes), every tail length of the short one and
/// the 32- and 16-byte steps before it.
const uint32_t publishedHash32[256] = {
    0x6bf50919, 0x70de1d26, 0xa2b37298, 0x35bc5fbf, 0x8223b279, 0x5bcb315e, 0x53fe88a1, 0xf9f1a233,
    0xee193982, 0x54f86f29, 0xc8772d36, 0x9ed60886, 0x5f23d1da, 0x1ed9f474, 0xf2ef0c89, 0x83ec01f9,
    0xf274736c, 0x7e9ac0df, 0xc7aed250, 0xb1015811, 0xe23470f5, 0x48ac20c4, 0xe2ab3cd5, 0x608f8363,
    0xd0639e68, 0xc4e8e7ab, 0x863c7c5b, 0x4ea63579, 0x99ae8622, 0x170c658b, 0x149ba493, 0x027bca7c,
    0xe5cfc8b6, 0xce01d9d7, 0x11103330, 0x5d1f5ed4, 0xca720ecb, 0xef408aec, 0x733b90ec, 0x855737a6,
    0x9856c65f, 0x647411f7, 0x50777c74, 0xf0f1a8b7, 0x9d7e55a5, 0xc68dd371, 0xfc1af2cc, 0x75728d0a,
    0x390e5fdc, 0xf389b84c, 0xfb0ccf23, 0xc95bad0e, 0x5b1cb85a, 0x6bdae14f, 0x6deb4626, 0x93047034,
    0x6f3266c6, 0xf529c3bd, 0x396322e7, 0x3777d042, 0x1cd6a5a2, 0x197b402e, 0xc28d0d2b, 0x09c1afb4,
    0x069c8bb7, 0x6f9d4e1e, 0xd2621b5c, 0xea68108d, 0x8660cb8f, 0xd61e6de6, 0x7fba15c7, 0xaacfaa97,
    0xdb381902, 0x4ea22649, 0x5d414a1e, 0xc3fc5984, 0xa0fc9e10, 0x347dc51c, 0x37545fb6, 0x8c84b26b,
    0xf57efa5d, 0x56afaf16, 0xb6e1eb94, 0x9218536a, 0xe3cc4967, 0xd3275ef4, 0xea63536e, 0x6086e499,
    0xaccadce7, 0xb0290d82, 0x4ebfd0d6, 0x46ccc185, 0x2eeb10d3, 0x474e3c8c, 0x23c84aee, 0x3abae1cb,
    0x1499b81a, 0xa2993951, 0xeed176ad, 0xdfcfe84c, 0xde4a961f, 0x4af13fe6, 0xe0069c42, 0xc14de8f5,
    0x6e02ce8f, 0x90d19f7f, 0xbca4a484, 0xd4efdd63, 0x780fd504, 0xe80310e3, 0x03abbc12, 0x90023849,
    0xd6f6fb84, 0xd6b354c5, 0x5b8575f0, 0x758f14e4, 0x450de862, 0x90704afb, 0x47209a33, 0xf226b726,
    0xf858dab8, 0x7c0d6de9, 0xb05ce777, 0xee5ff2d4, 0x7acb6d5c, 0x2d663f85, 0x41c72a91, 0x82356bf2,
    0x94e948ec, 0xd358d448, 0xeca7814d, 0x78cd7950, 0xd6097277, 0x97782a5d, 0xf43fc6f4, 0x105f0a38,
    0x9e170082, 0x4bfe566b, 0x4371d25f, 0xef25a364, 0x698eb672, 0x74f850e4, 0x4678ff99, 0x4a290dc6,
    0x3918f07c, 0x32c7d9cd, 0x9f28e0af, 0x0d3c5a86, 0x7bfc8a45, 0xddf0c7e1, 0xdeacb86b, 0x970b3c5c,
    0x5e29e199, 0xea28346d, 0x6b59e71b, 0xf8a8a46a, 0x862f6ce4, 0x3ccb740b, 0x08761e9e, 0xbfa01e5f,
    0xf17cfa14, 0x2dbf99fb, 0x7a0be420, 0x06137517, 0xe020b266, 0xd25bfc61, 0xff10ed00, 0x42e6be8b,
    0x029ef587, 0x683b26e0, 0xb08afc70, 0x7c1fd59e, 0xbaae9a70, 0x98c8c801, 0xb6e35a26, 0x57083971,
    0x90a6a680, 0x1b44169e, 0x1dce237c, 0x518e0a59, 0xccb11358, 0x7b8175fb, 0xb8fe701a, 0x10d259bb,
    0xe806ce10, 0x9212be79, 0x4604ae7b, 0x7fa22a84, 0xe715b13a, 0x0394c3b2, 0x11efbbae, 0xe13d9e19,
    0x77e012bd, 0x2d05114c, 0xaecf2ddd, 0xb2a2b4aa, 0xb9429546, 0x55dce815, 0xc89138f8, 0x46dcae20,
    0x1f6f7162, 0x0c557ebc, 0x5b996932, 0xafbbe7e2, 0xd2bd5f62, 0xff475b9f, 0x9cec7108, 0xeaddcffb,
    0x5d751aef, 0xf68f7bdf, 0xf3f4e246, 0x00983fcd, 0x00bc82bb, 0xbf5fd3e7, 0xe80c7e2c, 0x187d8b1f,
    0xefafb9a7, 0x8f27a148, 0x5c9606a9, 0xf2d2be3e, 0xe992d13a, 0xe4bcd152, 0xce40b436, 0x63d6a1fc,
    0xdc1455c4, 0x64641e39, 0xd83010c9, 0x2d535ae0, 0x5b748f3e, 0xf9a9146b, 0x80f10294, 0x2859acd4,
    0x5fc846da, 0x56d190e9, 0x82167225, 0x98e4daba, 0xbf7865f3, 0x00da7ae4, 0x9b7cd126, 0x644172f8,
    0xde40c78f, 0xe8803efc, 0xdd331a2b, 0x48485c3c, 0x4ed01ddc, 0x9c0b2d9e, 0xb1c6e9d7, 0xd797d43c,
    0x274101ff, 0x3bf7e127, 0x91ebbc56, 0x7ffeb321, 0x4d42096f, 0xd6e9456a, 0x0bade318, 0x2f40ee0b
};

// The sum is cut to 8 bits: position 0 gives 128, position 127 gives 255 and position 128 gives 0.
// The expected values of the table hold for exactly this sequence.
std::vector<uint8_t> countingBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = uint8_t(i + 128);
  }
  return bytes;
}

TEST(SpookyHash, PublishedVectorsAtEveryAlignment) {
  // One byte more than the longest length hashed, which is 255. The byte just after the hashed
  // part thus belongs to the message, and an implementation that mixed it in would most likely
  // miss the expected value.
  const std::vector<uint8_t> message = countingBytes(256);
  // Words are read from any address: the message starts at every offset
  // of an 8-byte word.
  std::vector<uint8_t> buffer(256 + 16);
  // Eight consecutive offsets cover each remainder modulo 8, whatever the alignment of the buffer
  // itself. The last copy ends at 7 + 256 = 263, within the 272 bytes of the buffer.
  for (size_t offset = 0; offset < 8; ++offset) {
    std::memcpy(buffer.data() + offset, message.data(), message.size());
    for (size_t length = 0; length < 256; ++length) {
      ASSERT_EQ(SpookyHashV2::Hash32(buffer.data() + offset, length, 0),
                publishedHash32[length])
          << "length " << length << ", offset " << offset;
    }
  }
}

// Hash64 must equal the first half of Hash128 when both of its seeds are the given one, and Hash32
// the low 32 bits of that half.
TEST(SpookyHash, ShorterHashesAreTheFirstHalf) {
  const std::vector<uint8_t> message = countingBytes(300);
  // The lengths include the empty message, a bare tail of 5 bytes and both sides of the change of
  // algorithm at 192.
  for (size_t length : {0, 5, 16, 100, 191, 192, 300}) {
    // The largest seed is the largest that fits 32 bits. A wider one would be cut by the cast for
    // Hash32 and no longer match the seed given to Hash128.
    for (uint64_t seed : {uint64_t(0), uint64_t(7), uint64_t(0xFFFFFFFF)}) {
      // Hash128 takes its seeds from these two variables and writes the hash back into them, so
      // they are set anew for each call.
      uint64_t hash1 = seed, hash2 = seed;
      SpookyHashV2::Hash128(message.data(), length, &hash1, &hash2);
      EXPECT_EQ(SpookyHashV2::Hash64(message.data(), length, seed), hash1)
          << length;
      EXPECT_EQ(SpookyHashV2::Hash32(message.data(), length, uint32_t(seed)),
                uint32_t(hash1))
          << length;
    }
  }
}

// Changes one seed at a time against a base with both seeds 0. Each change must reach both halves
// of the result, so neither half may depend on one seed alone.
TEST(SpookyHash, EachSeedChangesBothHalves) {
  const std::vector<uint8_t> message = countingBytes(200);
  for (size_t length : {0, 10, 191, 192, 200}) {
    uint64_t base1 = 0, base2 = 0;
    SpookyHashV2::Hash128(message.data(), length, &base1, &base2);
    // The a pair sets only the first seed and the b pair only the second.
    uint64_t a1 = 1, a2 = 0, b1 = 0, b2 = 1;
    SpookyHashV2::Hash128(message.data(), length, &a1, &a2);
    SpookyHashV2::Hash128(message.data(), length, &b1, &b2);
    EXPECT_NE(a1, base1) << length;
    EXPECT_NE(a2, base2) << length;
    EXPECT_NE(b1, base1) << length;
    EXPECT_NE(b2, base2) << length;
    // Setting the first seed to 1 must not act like setting the second to 1, so the seeds are not
    // interchangeable.
    EXPECT_NE(a1, b1) << length;
  }
}

TEST(SpookyHash, EveryByteAndTheLengthCount) {
  // Lengths around the short hash's 16- and 32-byte steps, its end at 192
  // bytes, and the long hash's 96-byte blocks: a byte left out of a block
  // or of a tail would leave the hash unchanged when it changes.
  const size_t lengths[] = {1,  7,   8,   15,  16,  17,  31,  32,  33,
                            95, 96,  97,  191, 192, 193, 287, 288, 289,
                            383, 384, 385};
  for (size_t length : lengths) {
    // One byte longer than the length hashed in the loop; the spare byte is used for the longer
    // message at the end.
    std::vector<uint8_t> message = countingBytes(length + 1);
    uint64_t base1 = 0, base2 = 0;
    SpookyHashV2::Hash128(message.data(), length, &base1, &base2);
    for (size_t i = 0; i < length; ++i) {
      // Flipping the lowest bit is the smallest change to a byte, and flipping it again below
      // restores the message, so each hash differs from the base input in exactly one bit.
      message[i] ^= 0x01;
      uint64_t h1 = 0, h2 = 0;
      SpookyHashV2::Hash128(message.data(), length, &h1, &h2);
      message[i] ^= 0x01;
      // Both halves must change, because a byte that reached only one of them would still weaken
      // the use of the other half alone.
      EXPECT_TRUE(h1 != base1 && h2 != base2)
          << "byte " << i << " of " << length;
    }
    // One more byte of zero is another message.
    message[length] = 0;
    uint64_t h1 = 0, h2 = 0;
    // The message differs only by a trailing zero, so an implementation that pads the tail with
    // zeros must also mix in the length to pass. At 191 the longer message also crosses into the
    // long hash, and at 287 it completes the third block of 96 bytes.
    SpookyHashV2::Hash128(message.data(), length + 1, &h1, &h2);
    EXPECT_TRUE(h1 != base1 && h2 != base2) << length;
  }
}

} // namespace
