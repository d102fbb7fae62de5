/*
 * Checks the pseudo-random generator on three levels: the option its seed comes from, its raw
 * 32-bit outputs, and the scaling of those outputs to real intervals. Expected values mostly come
 * from ReferenceMT, which the tests advance in step with the generator, so one draw too many or
 * too few on either side breaks the comparisons that follow. The seed is process-wide state: a
 * test sets it through the fixture before it makes a generator, and the fixture puts the old value
 * back.
 */
#include "tarq/Support/Random.h"

#include "llvm/Support/CommandLine.h"

#include "glog/logging.h"
#include "gtest/gtest.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace tarq;

namespace {

// referenceCanonical joins two outputs as the halves of a 64-bit number, which is uniform only if
// an output can take every 32-bit value.
static_assert(PseudoRNG::min() == 0, "full 32-bit range");
static_assert(PseudoRNG::max() == 0xFFFFFFFFu, "full 32-bit range");

/// MT19937 written out from its published description, to check the
/// generator against something that is not the standard library.
class ReferenceMT {
public:
  // The products wrap modulo 2^32, as the recurrence needs. Adding the index keeps a zero seed
  // from giving an all-zero state: state_[1] is then 0 + 1 = 1.
  explicit ReferenceMT(uint32_t seed) {
    state_[0] = seed;
    for (uint32_t i = 1; i < 624; ++i) {
      state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    }
  }

  uint32_t next() {
    // The index starts at 624, so the first call twists and the seeded words themselves are never
    // put out.
    if (index_ == 624) {
      twist();
    }
    uint32_t y = state_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
  }

private:
  void twist() {
    for (uint32_t i = 0; i < 624; ++i) {
      // The pass works in place and must run upwards: from i = 227 on, (i + 397) % 624 wraps to
      // words already renewed in this pass, and i = 623 takes its low bits from the new state_[0].
      uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % 624] & 0x7FFFFFFFu);
      state_[i] = state_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0);
    }
    index_ = 0;
  }

  uint32_t state_[624];
  uint32_t index_ = 624;
};

/// (x1 + x2 * 2^32) / 2^64 from two reference outputs, rounded once.
double referenceCanonical(ReferenceMT &mt) {
  // Two statements fix which output is the low half; within one expression the order of the calls
  // would be unspecified.
  uint64_t x1 = mt.next();
  uint64_t x2 = mt.next();
  // Only the conversion to double rounds, since ldexp just changes the exponent. With both outputs
  // 0xFFFFFFFF it rounds up to 2^64 and c becomes 1.0, which the next line replaces by the largest
  // double below 1.
  double c = std::ldexp(static_cast<double>(x1 | (x2 << 32)), -64);
  return c < 1.0 ? c : std::nextafter(1.0, 0.0);
}

llvm::cl::opt<uint64_t> &seedOption() {
  auto &options = llvm::cl::getRegisteredOptions();
  auto it = options.find("pseudo-random-seed");
  CHECK(it != options.end()) << "the seed option is not registered";
  auto *opt = dynamic_cast<llvm::cl::opt<uint64_t> *>(it->second);
  CHECK(opt) << "the seed option is not an unsigned 64-bit option";
  return *opt;
}

/// Sets the seed option for one test and restores it afterwards.
class PseudoRNGTest : public ::testing::Test {
protected:
  void SetUp() override { saved_ = seedOption().getValue(); }
  void TearDown() override { seedOption().setValue(saved_); }
  void setSeed(uint64_t seed) { seedOption().setValue(seed); }

private:
  uint64_t saved_ = 0;
};

TEST_F(PseudoRNGTest, OptionIsDeclaredWithTheGeneralOptions) {
  auto &opt = seedOption();
  EXPECT_EQ(opt.HelpStr, "Seed for pseudo-random numbers");
  EXPECT_EQ(opt.getDefault().getValue(), 5489u);
  ASSERT_EQ(opt.Categories.size(), 1u);
  EXPECT_EQ(opt.Categories[0], &llvm::cl::getGeneralCategory());
}

TEST_F(PseudoRNGTest, DefaultSeedGivesThePublishedSequence) {
  setSeed(5489);
  PseudoRNG rng;
  EXPECT_EQ(rng(), 3499211612u);
  // With the first output above, this loop discards outputs 2 to 9999, so the last check sees the
  // 10000th.
  for (int i = 2; i < 10000; ++i) {
    rng();
  }
  EXPECT_EQ(rng(), 4123659995u);
}

TEST_F(PseudoRNGTest, OutputsMatchTheReferenceEngine) {
  struct Case {
    uint64_t option;
    uint32_t engineSeed;
    const char *why;
  };
  const Case cases[] = {
      {0, 0, "zero seed"},
      {1, 1, "smallest non-zero seed"},
      {0xFFFFFFFFull, 0xFFFFFFFFu, "largest 32-bit seed"},
      {(1ull << 32) + 5, 5, "the option is taken modulo 2^32"},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, "largest option value"},
  };
  for (const auto &c : cases) {
    setSeed(c.option);
    PseudoRNG rng;
    ReferenceMT ref(c.engineSeed);
    // Past 624 outputs, so that the twist of a full state is covered.
    for (int i = 0; i < 1500; ++i) {
      ASSERT_EQ(rng(), ref.next()) << c.why << ", output " << i;
    }
  }
}

TEST_F(PseudoRNGTest, SameOptionValueGivesTheSameSequence) {
  setSeed(123456789);
  PseudoRNG first;
  PseudoRNG second;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(first(), second());
    ASSERT_EQ(first.nextRand(), second.nextRand());
    ASSERT_EQ(first.nextRandReal(-3.5, 7.0), second.nextRandReal(-3.5, 7.0));
  }
  std::uniform_int_distribution<int> dist(0, 9);
  for (int i = 0; i < 100; ++i) {
    int a = dist(first);
    ASSERT_EQ(a, dist(second));
    ASSERT_GE(a, 0);
    ASSERT_LE(a, 9);
  }
}

TEST_F(PseudoRNGTest, SeedIsReadWhenTheGeneratorIsMade) {
  setSeed(77);
  PseudoRNG early;
  setSeed(78);
  PseudoRNG late;
  ReferenceMT ref77(77);
  ReferenceMT ref78(78);
  // Both draws come after the second setSeed, so a generator that read the option at its first
  // draw would give the outputs of 78 here.
  EXPECT_EQ(early(), ref77.next());
  EXPECT_EQ(late(), ref78.next());
}

TEST_F(PseudoRNGTest, RealDrawsUseTwoOutputsEach) {
  setSeed(2024);
  PseudoRNG rng;
  ReferenceMT ref(2024);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(rng.nextRand(), referenceCanonical(ref) * 2.0 - 1.0) << i;
    ASSERT_EQ(rng.nextRandReal(10.0, 20.0),
              referenceCanonical(ref) * 10.0 + 10.0)
        << i;
    // Interleaving raw outputs keeps the two in step.
    ASSERT_EQ(rng(), ref.next()) << i;
  }
}

TEST_F(PseudoRNGTest, DrawsStayInTheirHalfOpenInterval) {
  setSeed(5489);
  PseudoRNG rng;
  for (int i = 0; i < 20000; ++i) {
    double r = rng.nextRand();
    ASSERT_GE(r, -1.0);
    ASSERT_LT(r, 1.0);
    double s = rng.nextRandReal(0.25, 0.5);
    ASSERT_GE(s, 0.25);
    ASSERT_LT(s, 0.5);
  }
  EXPECT_EQ(rng.nextRandReal(4.5, 4.5), 4.5);
  EXPECT_EQ(rng.nextRandReal(-0.0, -0.0), -0.0);
}

TEST(PseudoRNGScale, TopOfTheCanonicalRangeStaysBelowTheUpperBound) {
  // top is 1 - 2^-53. The sum 2 - 2^-53 lies midway between two doubles, and the tie goes to the
  // even one, 2.0.
  const double top = std::nextafter(1.0, 0.0);
  // The plain formula rounds up to b here.
  ASSERT_EQ(top * (2.0 - 1.0) + 1.0, 2.0);
  EXPECT_EQ(detail::scaleCanonical(top, 1.0, 2.0), std::nextafter(2.0, 1.0));
  // No correction is needed here: top * 2 - 1 is 1 - 2^-52, which a double holds exactly.
  EXPECT_LT(detail::scaleCanonical(top, -1.0, 1.0), 1.0);
  EXPECT_EQ(detail::scaleCanonical(0.0, -1.0, 1.0), -1.0);
  EXPECT_EQ(detail::scaleCanonical(0.5, -1.0, 1.0), 0.0);
  EXPECT_EQ(detail::scaleCanonical(top, 3.0, 3.0), 3.0);
}

} // namespace
