#ifndef TARQ_TESTS_NUMPYTESTFILES_H
#define TARQ_TESTS_NUMPYTESTFILES_H

// Builds .npy files byte by byte, as NumPy writes them (version 1: magic,
// version, 16-bit header length, a dictionary padded with blanks to a
// multiple of 64 bytes and ended by a line feed, then the data).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarq {
namespace testing_support {

inline std::string npyHeader(const std::string &dict, uint8_t major = 1) {
  std::string text = dict;
  const size_t unpadded = 10 + text.size() + 1;
  text += std::string((64 - unpadded % 64) % 64, ' ') + "\n";
  std::string out = "\x93NUMPY";
  out += char(major);
  out += char(0);
  out += char(text.size() & 0xFF);
  out += char(text.size() >> 8);
  return out + text;
}

inline std::string npyFile(const std::string &descr, const std::string &shape,
                           const std::string &data,
                           const std::string &fortran = "False",
                           uint8_t major = 1) {
  return npyHeader("{'descr': '" + descr + "', 'fortran_order': " + fortran +
                       ", 'shape': " + shape + ", }",
                   major) +
         data;
}

/// The little-endian bytes of \p values.
template <typename T> std::string bytesOf(const std::vector<T> &values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) {
    std::memcpy(&out[0], values.data(), out.size());
  }
  return out;
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_NUMPYTESTFILES_H
