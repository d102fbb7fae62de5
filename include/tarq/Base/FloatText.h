#ifndef TARQ_BASE_FLOATTEXT_H
#define TARQ_BASE_FLOATTEXT_H

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>

namespace tarq {

/// The floating-point element formats that text files carry, each by its
/// bits: float (32), float16 and bfloat16 (16).
enum class FloatFormat { Float, Float16, BFloat16 };

/// The outcome of reading one value.
enum class FloatTextResult {
  Value,
  /// The text is not one value of the grammar below.
  NotANumber,
  /// A finite number beyond the largest finite value of the format.
  OutOfRange,
};

/// Appends the text of the value whose bits are \p bits (the low 16 for the
/// 16-bit formats) in \p format, one that parseFloatText reads back to the
/// same bits. A finite value takes the fewest significant digits that do
/// ("0.1", "1e+06", "-0", "65504"); an infinity is "inf" or "-inf"; a NaN
/// is "nan" or "-nan" when its fraction is the format's quiet bit alone,
/// else "nan(0x...)" with its sign and its whole fraction field in
/// hexadecimal, so that payloads and signalling NaNs survive. Shared by the
/// writers of tensor text files, input tensor files and profiles.
void appendFloatText(std::string &out, uint32_t bits, FloatFormat format);
void appendFloatText(std::string &out, float value);

/// Reads all of \p text as a value of \p format into \p bits: an optional
/// sign, then a decimal number (digits with an optional point, at least one
/// digit, an optional exponent), or "inf", "infinity" or "nan" in any case,
/// or "nan(0x...)" with a fraction field that is not zero and fits the
/// format. A decimal rounds to the nearest float (to zero below the
/// smallest subnormal), then converts to the 16-bit formats by their own
/// conversions.
FloatTextResult parseFloatText(llvm::StringRef text, FloatFormat format,
                               uint32_t &bits);
FloatTextResult parseFloatText(llvm::StringRef text, float &value);

/// Reads all of \p text, by the grammar above without NaN payloads, as a
/// double: how integer kinds read the fractions and exponents of older
/// files before they cut them toward zero.
FloatTextResult parseDoubleText(llvm::StringRef text, double &value);

/// Whether \p text is a decimal number of the grammar above, sign included.
bool isDecimalNumberText(llvm::StringRef text);

} // namespace tarq

#endif // TARQ_BASE_FLOATTEXT_H
