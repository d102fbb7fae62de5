// Type texts: the printed form read by Type::fromString, and the doc-string
// forms of ONNX initializers (compact and item form). Every type read is
// printed again, as error messages do.

#include "FuzzCommon.h"

#include "tarq/Base/Type.h"
#include "tarq/Importer/ONNXModelLoader.h"

#include <string>

using namespace tarq;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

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
