// The characters that show as a space or as nothing, in UTF-8, for tests of
// texts that a person may copy from a document.

#ifndef TARQ_TESTS_UNICODEBLANKS_H
#define TARQ_TESTS_UNICODEBLANKS_H

namespace tarq {
namespace testing_support {

struct UnicodeBlank {
  const char *name;
  const char *utf8;
};

/// Unicode's White_Space set beyond ASCII, and the characters of no width.
constexpr UnicodeBlank unicodeBlanks[] = {
    {"U+0085 next line", "\xC2\x85"},
    {"U+00A0 no-break space", "\xC2\xA0"},
    {"U+1680 ogham space mark", "\xE1\x9A\x80"},
    {"U+180E Mongolian vowel separator", "\xE1\xA0\x8E"},
    {"U+2000 en quad", "\xE2\x80\x80"},
    {"U+2003 em space", "\xE2\x80\x83"},
    {"U+2007 figure space", "\xE2\x80\x87"},
    {"U+2009 thin space", "\xE2\x80\x89"},
    {"U+200A hair space", "\xE2\x80\x8A"},
    {"U+200B zero-width space", "\xE2\x80\x8B"},
    {"U+200C zero-width non-joiner", "\xE2\x80\x8C"},
    {"U+200D zero-width joiner", "\xE2\x80\x8D"},
    {"U+2028 line separator", "\xE2\x80\xA8"},
    {"U+2029 paragraph separator", "\xE2\x80\xA9"},
    {"U+202F narrow no-break space", "\xE2\x80\xAF"},
    {"U+205F medium mathematical space", "\xE2\x81\x9F"},
    {"U+2060 word joiner", "\xE2\x81\xA0"},
    {"U+3000 ideographic space", "\xE3\x80\x80"},
    {"U+FEFF byte order mark", "\xEF\xBB\xBF"},
};

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_UNICODEBLANKS_H
