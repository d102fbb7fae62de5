#ifndef TARQ_TESTS_UNITTESTS_HIFISTANDIN_H
#define TARQ_TESTS_UNITTESTS_HIFISTANDIN_H

// A host-side stand-in for the HiFi NN library of the DSP, for tests: every
// library function records its call (name and arguments); a few also
// compute what the library computes, so that generated code can be run on
// the host. The JIT finds the functions once registerHiFiStandIns() ran.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

/// One argument of a recorded call: a pointer, an integer or a float.
struct HiFiArg {
  HiFiArg(const void *p) : kind('p'), pointer(p) {}
  HiFiArg(int32_t v) : kind('i'), integer(v) {}
  HiFiArg(float v) : kind('f'), real(v) {}

  char kind;
  const void *pointer{nullptr};
  int64_t integer{0};
  double real{0};
};

/// Records the call and returns the status set for \p name (0 by default).
int32_t hifiStandIn(const char *name, std::initializer_list<HiFiArg> args);

struct HiFiStandInSymbol {
  const char *name;
  void *address;
};
extern const HiFiStandInSymbol hifiStandInSymbols[];
extern const size_t hifiStandInSymbolCount;

namespace hifi_test {

/// A recorded call; args reads as "p,p,3,-2,1.5f": "p" for a non-null
/// pointer, "null" for a null one, integers in decimal, floats with "f".
struct Call {
  std::string name;
  std::string args;
  std::vector<HiFiArg> values;
};

/// Makes the stand-ins visible to the JIT (once per process).
void registerHiFiStandIns();
/// Forgets the calls, the statuses and the version set so far.
void reset();
const std::vector<Call> &calls();
/// The names of the recorded calls, in order.
std::vector<std::string> callNames();
/// Makes \p name return \p status from now on.
void setStatus(const std::string &name, int32_t status);
/// The version xa_nn_get_version reports (66562 after reset()).
void setVersion(int32_t version);

/// The real factor multiplier / 2^31 * 2^shift applied to \p acc, rounded
/// to nearest with halves away from zero, as the kernels requantize.
int32_t requantize(int64_t acc, int32_t multiplier, int32_t shift);

} // namespace hifi_test

#endif // TARQ_TESTS_UNITTESTS_HIFISTANDIN_H
