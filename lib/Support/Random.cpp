#include "tarq/Support/Random.h"

#include "llvm/Support/CommandLine.h"

#include <cmath>
#include <cstdint>

namespace tarq {

namespace {

llvm::cl::opt<uint64_t>
    pseudoRandomSeed("pseudo-random-seed",
                     llvm::cl::desc("Seed for pseudo-random numbers"),
                     llvm::cl::init(5489));

/// A double in [0, 1) with 53 bits of precision from two 32-bit outputs:
/// (x1 + x2 * 2^32) / 2^64, with a sum that rounds to 2^64 moved below 1.
/// Written out rather than left to the standard library, whose algorithm
/// may differ between libraries, so sequences are the same everywhere.
double canonical(std::mt19937 &engine) {
  const double x1 = static_cast<double>(engine());
  const double x2 = static_cast<double>(engine());
  const double twoPow32 = 4294967296.0;
  double result = (x1 + x2 * twoPow32) / (twoPow32 * twoPow32);
  if (result >= 1.0) {
    result = std::nextafter(1.0, 0.0);
  }
  return result;
}

} // namespace

double detail::scaleCanonical(double canonical, double a, double b) {
  const double result = canonical * (b - a) + a;
  if (a < b && result >= b) {
    return std::nextafter(b, a);
  }
  return result;
}

PseudoRNG::PseudoRNG()
    : engine_(static_cast<std::mt19937::result_type>(
          static_cast<uint32_t>(pseudoRandomSeed.getValue()))) {}

double PseudoRNG::nextRand() { return nextRandReal(-1.0, 1.0); }

double PseudoRNG::nextRandReal(double a, double b) {
  return detail::scaleCanonical(canonical(engine_), a, b);
}

} // namespace tarq
