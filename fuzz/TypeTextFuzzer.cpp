// Type texts: the printed form read by Type::fromString, and the doc-string
// forms of ONNX initializers (compact and item form). Every type read is
// printed again, as error messages do, and a compact text read as a type
// reads as the same type with a Unicode blank around any of its fields.

#include "FuzzCommon.h"

#include "tarq/Base/Type.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include <string>
#include <vector>

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

namespace {

/// Blanks beyond ASCII, in UTF-8: no-break, thin, ideographic, zero-width,
/// byte order mark, next line.
const char *const unicodeBlanks[] = {"\xC2\xA0",     "\xE2\x80\x89",
                                     "\xE3\x80\x80", "\xE2\x80\x8B",
                                     "\xEF\xBB\xBF", "\xC2\x85"};

/// The compact type text \p text, which reads as \p type for dims [2, 3],
/// reads as the same with a blank at either end of each field.
void checkBlanksAroundFields(const std::string &text, const Type &type) {
  std::vector<size_t> places = {0, text.size()};
  for (size_t colon = text.find(':'), n = 0;
       colon != std::string::npos && n < 3;
       colon = text.find(':', colon + 1), ++n) {
    places.push_back(colon);
    places.push_back(colon + 1);
  }
  static const dim_t dims[] = {2, 3};
  for (const char *blank : unicodeBlanks) {
    for (size_t at : places) {
      std::string spaced = text;
      spaced.insert(at, blank);
      if (!isTypeTextDocString(spaced, /* useTarqCustomOps */ false)) {
        __builtin_trap();
      }
      auto T = parseTypeFromDocString(spaced, dims, false);
      if (!T || !T->isEqual(type)) {
        __builtin_trap();
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  auto printed = Type::fromString(text);
  if (printed) {
    auto again = Type::fromString(printed->toString());
    if (!again || !again->isEqual(*printed)) {
      __builtin_trap();
    }
  } else {
    ERR_TO_VOID(printed.takeError(), /* log */ false);
  }
  // A compact text that reads as a type is one the loader takes for a
  // type text, never for prose.
  const bool typeText = isTypeTextDocString(text, /* useTarqCustomOps */ false);
  if (typeText) {
    static const dim_t dims[] = {2, 3};
    auto T = parseTypeFromDocString(text, dims, false);
    if (T) {
      checkBlanksAroundFields(text, *T);
    } else {
      ERR_TO_VOID(T.takeError(), /* log */ false);
    }
  }
  static const dim_t shapes[][3] = {{2, 3, 4}, {1, 1, 1}, {0, 5, 2}};
  for (const auto &shape : shapes) {
    for (size_t rank = 0; rank <= 3; ++rank) {
      for (bool itemForm : {false, true}) {
        auto T = parseTypeFromDocString(
            text, llvm::ArrayRef<dim_t>(shape, rank), itemForm);
        if (T) {
          if (!itemForm && !typeText) {
            __builtin_trap();
          }
          (void)T->toString();
          (void)T->getSizeInBytes();
        } else {
          ERR_TO_VOID(T.takeError(), /* log */ false);
        }
      }
    }
  }
  return 0;
}
