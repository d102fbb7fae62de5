#ifndef TARQ_TESTS_UNITTESTS_QUANTIZATIONSCHEMAS_H
#define TARQ_TESTS_UNITTESTS_QUANTIZATIONSCHEMAS_H

// The quantization schemas with the texts that the loader's options give
// them, for the tests that run a network under each.

#include "tarq/Quantization/Base/Base.h"

namespace tarq {
namespace quantization_test {

struct SchemaCase {
  quantization::Schema schema;
  const char *name;
};

inline constexpr SchemaCase schemas[] = {
    {quantization::Asymmetric, "asymmetric"},
    {quantization::Symmetric, "symmetric"},
    {quantization::SymmetricWithUint8, "symmetric_with_uint8"},
    {quantization::SymmetricWithPower2Scale, "symmetric_with_power2_scale"},
};

} // namespace quantization_test
} // namespace tarq

#endif // TARQ_TESTS_UNITTESTS_QUANTIZATIONSCHEMAS_H
