#ifndef TARQ_TESTS_PROTOBUFWIRETESTSUPPORT_H
#define TARQ_TESTS_PROTOBUFWIRETESTSUPPORT_H

// The wire form of protobuf fields, for tests that write a message's bytes
// around data too large to build as a message (a GiB streamed out after
// its head) or in an order the library would not write.

#include <cstdint>
#include <string>

namespace tarq {
namespace testing_support {

/// Appends \p v to \p out as a varint.
inline void addProtoVarint(std::string &out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) {
    out.push_back(char(v | 0x80));
  }
  out.push_back(char(v));
}

/// The key of the length-delimited field \p field and its length.
inline std::string protoFieldHead(int field, uint64_t length) {
  std::string head;
  addProtoVarint(head, uint64_t(field) << 3 | 2);
  addProtoVarint(head, length);
  return head;
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_PROTOBUFWIRETESTSUPPORT_H
