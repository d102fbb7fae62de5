#include "tarq/Base/FloatText.h"

#include "tarq/Base/BFloat16.h"
#include "tarq/Base/Float16.h"

#include "llvm/ADT/bit.h"

#include <cctype>
#include <charconv>

namespace tarq {

namespace {

struct FormatInfo {
  unsigned exponentBits;
  unsigned fractionBits;

  uint32_t fractionMask() const { return (1u << fractionBits) - 1; }
  uint32_t exponentMask() const { return (1u << exponentBits) - 1; }
  uint32_t signBit() const { return 1u << (exponentBits + fractionBits); }
  uint32_t quietBit() const { return 1u << (fractionBits - 1); }
  uint32_t infinity() const { return exponentMask() << fractionBits; }
};

FormatInfo infoOf(FloatFormat format) {
  switch (format) {
  case FloatFormat::Float:
    return {8, 23};
  case FloatFormat::Float16:
    return {5, 10};
  case FloatFormat::BFloat16:
    return {8, 7};
  }
  return {8, 23};
}

/// The float that a finite or infinite value of \p format is exactly.
float widen(uint32_t bits, FloatFormat format) {
  switch (format) {
  case FloatFormat::Float:
    return llvm::bit_cast<float>(bits);
  case FloatFormat::Float16:
    return halfBitsToFloat(uint16_t(bits));
  case FloatFormat::BFloat16:
    return llvm::bit_cast<float>(bits << 16);
  }
  return 0;
}

/// \p value in \p format, by the format's own conversion.
uint32_t narrow(float value, FloatFormat format) {
  switch (format) {
  case FloatFormat::Float:
    return llvm::bit_cast<uint32_t>(value);
  case FloatFormat::Float16:
    return floatToHalfBits(value);
  case FloatFormat::BFloat16:
    return bfloat16(value).getBits();
  }
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Digits, an optional point with digits, at least one digit in all, and an
/// optional exponent: the unsigned part of a decimal number.
bool isUnsignedDecimal(llvm::StringRef text) {
  size_t i = 0, digits = 0;
  while (i < text.size() && isDigit(text[i])) {
    ++i, ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) {
      ++i, ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) {
      ++i, ++exponentDigits;
    }
    if (exponentDigits == 0) {
      return false;
    }
  }
  return i == text.size();
}

/// Whether the unsigned decimal \p text, which is not zero, lies below 1:
/// the place of its first non-zero digit plus its exponent is negative.
bool isBelowOne(llvm::StringRef text) {
  const size_t e = text.find_first_of("eE");
  llvm::StringRef mantissa = text.substr(0, e);
  int64_t order = 0;
  const size_t point = mantissa.find('.');
  llvm::StringRef whole = mantissa.substr(0, point).ltrim('0');
  if (!whole.empty()) {
    order = int64_t(whole.size()) - 1;
  } else if (point != llvm::StringRef::npos) {
    llvm::StringRef fraction = mantissa.substr(point + 1);
    order = -int64_t(fraction.size() - fraction.ltrim('0').size()) - 1;
  }
  if (e != llvm::StringRef::npos) {
    llvm::StringRef exponent = text.substr(e + 1);
    const bool negative = exponent.consume_front("-");
    exponent.consume_front("+");
    exponent = exponent.ltrim('0');
    // Beyond nine digits the exponent alone decides.
    int64_t value = 0;
    for (char c : exponent.take_front(10)) {
      value = value * 10 + (c - '0');
    }
    order += negative ? -value : value;
  }
  return order < 0;
}

/// The special words: "inf", "infinity" and "nan" in any case, and
/// "nan(0x<hex>)". \p fraction is the NaN's fraction field (0 for an
/// infinity), or ~0 for a payload that is no number.
bool specialWord(llvm::StringRef word, bool &isNaN, uint64_t &fraction,
                 uint32_t quietBit) {
  if (word.equals_insensitive("inf") || word.equals_insensitive("infinity")) {
    isNaN = false;
    fraction = 0;
    return true;
  }
  if (word.equals_insensitive("nan")) {
    isNaN = true;
    fraction = quietBit;
    return true;
  }
  if (word.size() < 4 || !word.take_front(4).equals_insensitive("nan(")) {
    return false;
  }
  llvm::StringRef payload = word.drop_front(4);
  if (!payload.consume_back(")") || payload.size() < 3 ||
      !payload.take_front(2).equals_insensitive("0x")) {
    return false;
  }
  payload = payload.drop_front(2);
  fraction = 0;
  for (char c : payload) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    // More than 32 bits fit no format: saturate, so it is refused.
    fraction = std::min<uint64_t>(
        fraction * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(c))
                                     ? c - '0'
                                     : std::tolower(c) - 'a' + 10),
        UINT64_C(1) << 40);
  }
  isNaN = true;
  return true;
}

/// Reads the unsigned decimal \p text, correctly rounded; below the least
/// subnormal it is zero.
template <typename T>
FloatTextResult parseMagnitude(llvm::StringRef text, T &value) {
  value = 0;
  std::from_chars_result res = std::from_chars(text.begin(), text.end(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (!isBelowOne(text)) {
      return FloatTextResult::OutOfRange;
    }
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != text.end()) {
    return FloatTextResult::NotANumber;
  }
  return FloatTextResult::Value;
}

} // namespace

bool isDecimalNumberText(llvm::StringRef text) {
  if (!text.consume_front("-")) {
    text.consume_front("+");
  }
  return isUnsignedDecimal(text);
}

void appendFloatText(std::string &out, uint32_t bits, FloatFormat format) {
  const FormatInfo info = infoOf(format);
  const bool negative = (bits & info.signBit()) != 0;
  const uint32_t exponent = (bits >> info.fractionBits) & info.exponentMask();
  const uint32_t fraction = bits & info.fractionMask();
  if (exponent == info.exponentMask()) {
    out += negative ? "-" : "";
    if (fraction == 0) {
      out += "inf";
      return;
    }
    out += "nan";
    if (fraction != info.quietBit()) {
      char hex[16];
      std::to_chars_result res =
          std::to_chars(hex, hex + sizeof(hex), fraction, 16);
      out += "(0x" + std::string(hex, res.ptr) + ")";
    }
    return;
  }
  const float value = widen(bits, format);
  char buf[64];
  if (format == FloatFormat::Float) {
    std::to_chars_result res = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, res.ptr);
    return;
  }
  // The 16-bit formats read through float: the fewest digits whose float
  // converts back to the same bits, or the float's own shortest text (which
  // is exact) where that is shorter ("65504", not "6.55e+04").
  std::to_chars_result exact = std::to_chars(buf, buf + sizeof(buf), value);
  const llvm::StringRef exactText(buf, size_t(exact.ptr - buf));
  char fewest[64];
  for (int precision = 1; precision < 9; ++precision) {
    std::to_chars_result res =
        std::to_chars(fewest, fewest + sizeof(fewest), value,
                      std::chars_format::general, precision);
    const llvm::StringRef text(fewest, size_t(res.ptr - fewest));
    uint32_t back;
    if (text.size() < exactText.size() &&
        parseFloatText(text, format, back) == FloatTextResult::Value &&
        back == bits) {
      out += text.str();
      return;
    }
  }
  out += exactText.str();
}

void appendFloatText(std::string &out, float value) {
  appendFloatText(out, llvm::bit_cast<uint32_t>(value), FloatFormat::Float);
}

FloatTextResult parseFloatText(llvm::StringRef text, FloatFormat format,
                               uint32_t &bits) {
  const FormatInfo info = infoOf(format);
  const bool negative = text.consume_front("-");
  if (!negative) {
    text.consume_front("+");
  }
  const uint32_t sign = negative ? info.signBit() : 0;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    bool isNaN;
    uint64_t fraction;
    if (!specialWord(text, isNaN, fraction, info.quietBit())) {
      return FloatTextResult::NotANumber;
    }
    if (isNaN && (fraction == 0 || fraction > info.fractionMask())) {
      return FloatTextResult::OutOfRange;
    }
    bits = sign | info.infinity() | uint32_t(fraction);
    return FloatTextResult::Value;
  }
  if (!isUnsignedDecimal(text)) {
    return FloatTextResult::NotANumber;
  }
  float value;
  FloatTextResult result = parseMagnitude(text, value);
  if (result != FloatTextResult::Value) {
    return result;
  }
  bits = narrow(negative ? -value : value, format);
  if ((bits & ~info.signBit()) == info.infinity()) {
    return FloatTextResult::OutOfRange;
  }
  return FloatTextResult::Value;
}

FloatTextResult parseFloatText(llvm::StringRef text, float &value) {
  uint32_t bits;
  FloatTextResult result = parseFloatText(text, FloatFormat::Float, bits);
  if (result == FloatTextResult::Value) {
    value = llvm::bit_cast<float>(bits);
  }
  return result;
}

FloatTextResult parseDoubleText(llvm::StringRef text, double &value) {
  llvm::StringRef magnitude = text;
  const bool negative = magnitude.consume_front("-");
  if (!negative) {
    magnitude.consume_front("+");
  }
  if (!isUnsignedDecimal(magnitude)) {
    // The special words, as a float has them.
    float special;
    FloatTextResult result = parseFloatText(text, special);
    if (result == FloatTextResult::Value) {
      value = double(special);
    }
    return result;
  }
  double magnitudeValue;
  FloatTextResult result = parseMagnitude(magnitude, magnitudeValue);
  if (result == FloatTextResult::Value) {
    value = negative ? -magnitudeValue : magnitudeValue;
  }
  return result;
}

} // namespace tarq
