#ifndef TARQ_SUPPORT_RANDOM_H
#define TARQ_SUPPORT_RANDOM_H

#include <random>

namespace tarq {

/// The source of pseudo-random numbers: an MT19937 engine seeded from the
/// option "pseudo-random-seed", so that runs with one seed build the same
/// random tensors. Usable as the engine of the standard distributions. Not
/// synchronised: one thread at a time.
class PseudoRNG {
public:
  using result_type = std::mt19937::result_type;

  /// Seeds with the option's value now (taken modulo 2^32).
  PseudoRNG();

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFF; }

  /// The engine's next 32-bit output.
  result_type operator()() { return engine_(); }

  /// Uniform in [-1, 1); consumes two outputs.
  double nextRand();
  /// Uniform in [a, b) (a itself when a == b); consumes two outputs.
  double nextRandReal(double a, double b);

private:
  std::mt19937 engine_;
};

namespace detail {
/// Maps \p canonical, in [0, 1), onto [a, b) as canonical * (b - a) + a. A
/// result that rounds up to b (possible near the top of [0, 1)) becomes the
/// largest double below b, so the interval stays half open.
double scaleCanonical(double canonical, double a, double b);
} // namespace detail

} // namespace tarq

#endif // TARQ_SUPPORT_RANDOM_H
