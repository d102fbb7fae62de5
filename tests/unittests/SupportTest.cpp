/*
 * Checks the support helpers by comparing their results, and in failing cases their error texts,
 * with values written out by hand. The string, number and memory helpers are called directly,
 * while the YAML readers get their text through a TempFile, which puts it on disk and removes it
 * at the end of its scope. Errors go through messageOf, which consumes them and hands back their
 * text. Several tests are tables of cases walked by one loop, so a new case is usually one more
 * row. The tests share no state and can run in any order.
 */
#include "tarq/Support/Memory.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <map>

#include "gtest/gtest.h"

using namespace tarq;

namespace {

/// A file in the temporary directory, removed with the object.
class TempFile {
public:
  // The stream is a local that owns the descriptor, so leaving the constructor flushes and closes
  // the file. The contents are therefore on disk before a test hands path() to a reader.
  TempFile(llvm::StringRef suffix, llvm::StringRef contents) {
    llvm::SmallString<128> path;
    int fd;
    EXPECT_FALSE(llvm::sys::fs::createTemporaryFile("tarq", suffix, fd, path));
    llvm::raw_fd_ostream os(fd, /*shouldClose=*/true);
    os << contents;
    path_ = std::string(path);
  }
  // Removal is tied to the scope, so the file goes away even when an ASSERT returns from the test
  // early. The path must not be read after the object is gone.
  ~TempFile() { llvm::sys::fs::remove(path_); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// Takes the error by value and so uses it up; callers move it in or pass takeError(). Without an
// error value the text is empty.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

TEST(Support, AlignedAllocHonoursTheAlignment) {
  // 100 is a multiple of none of these alignments, so the allocation has to cope with a size that
  // the caller has not rounded.
  for (size_t align : {8, 64, 4096}) {
    void *p = alignedAlloc(100, align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    alignedFree(p);
  }
  // Sizes round up to the next multiple, 65 to 128, and one that is already a multiple stays as it
  // is.
  EXPECT_EQ(alignedSize(65, 64), 128u);
  EXPECT_EQ(alignedSize(64, 64), 64u);
}

TEST(Support, LegalizeName) {
  struct {
    std::string in, out;
  } cases[] = {
      {"conv-1/out", "conv_1_out"}, {"1x", "A1x"},   {"", "A"},
      {"_a", "_a"},                 {"\xC3\xA9", "__"}, {"Ab9", "Ab9"},
  };
  // Replacement goes byte by byte, which is why the two-byte UTF-8 letter gives two underscores.
  // An 'A' goes in front of a leading digit and also stands for the empty name, while a leading
  // underscore is left alone.
  for (const auto &c : cases) {
    EXPECT_EQ(legalizeName(c.in), c.out) << c.in;
  }
}

TEST(Support, LegalizeNameCutsLongNamesWithAStableHash) {
  // The digits are the first half of SpookyHashV2::Hash128 (seeds 0) of
  // the legal name, here 8373849665149844288; the suffix is 26 characters.
  const std::string name = "conv-1/out weights of the first layer";
  const std::string suffix = "_trunc_8373849665149844288";
  // What is kept of the name is the limit less the 26 characters of the suffix: 36 keeps ten, 30
  // keeps four and 27 keeps one. Below 26 the suffix itself is cut from its end.
  const struct {
    size_t limit;
    std::string expected;
    const char *why;
  } cases[] = {
      {0, "conv_1_out_weights_of_the_first_layer", "no limit"},
      {37, "conv_1_out_weights_of_the_first_layer", "exactly the limit"},
      {36, "conv_1_out" + suffix, "one character over"},
      {30, "conv" + suffix, "cut to the limit"},
      {27, "c" + suffix, "one character of the name left"},
      {26, suffix, "the suffix alone"},
      {20, suffix.substr(0, 20), "a limit shorter than the suffix"},
      {1, "_", "the shortest limit"},
  };
  for (const auto &c : cases) {
    const std::string cut = legalizeName(name, c.limit);
    EXPECT_EQ(cut, c.expected) << c.why;
    // A limit of 0 means none, so the size is then compared with itself and the check holds.
    EXPECT_LE(cut.size(), c.limit ? c.limit : cut.size()) << c.why;
  }
  // The hash is of the legal name, after the 'A' in front of a digit
  // (that of 9bcdefghij is 12970790575412387925).
  EXPECT_EQ(legalizeName("9bcdefghij", 10), "_trunc_434");
  // The 'A' makes eleven characters of the ten, which is why the limit of 10 above cuts the name.
  // Here eleven fit into 40 and nothing is cut.
  EXPECT_EQ(legalizeName("9bcdefghij", 40), "A9bcdefghij");
  // The same name always gives the same result; another name another one.
  std::string longName(200, 'x');
  // A limit of 40 keeps 14 characters in front of the suffix. Both long names begin with 200 equal
  // letters, so what tells the results apart is the hash of the whole name.
  std::string cut = legalizeName(longName + "/tail", 40);
  EXPECT_EQ(cut, "xxxxxxxxxxxxxx_trunc_2901904558341636797");
  EXPECT_NE(cut, legalizeName(longName + "/tale", 40));
}

TEST(Support, EscapeDottyString) {
  // A newline becomes \l, the DOT escape that ends a left-aligned line, and the quote is escaped
  // so that it does not close the label.
  EXPECT_EQ(escapeDottyString("a\"b\nc\x7F"), "a\\\"b\\lc\\x7F");
  // Angle brackets and the backslash are escaped, but braces and the bar pass through unchanged.
  EXPECT_EQ(escapeDottyString("<>\\\t\r{|}"), "\\<\\>\\\\\\t\\r{|}");
  // A byte above 0x7F must print as two hex digits, without the extra ones that sign extension of
  // a char would bring.
  EXPECT_EQ(escapeDottyString("\x80"), "\\x80");
}

TEST(Support, SeparateString) {
  EXPECT_EQ(separateString(std::string("abcdefg"), 3, "\n"), "abc\ndef\ng");
  // The separator goes between pieces only, so a length that is an exact multiple gets none at its
  // end.
  EXPECT_EQ(separateString(std::string("abc"), 3, "\n"), "abc");
  EXPECT_EQ(separateString(std::string("abcd"), 3, "--"), "abc--d");
  EXPECT_EQ(separateString(llvm::StringRef(""), 3, "\n"), "");
}

TEST(Support, DotFileNodeColorsWrapAround) {
  EXPECT_STREQ(getDotFileNodeColor(0), "AliceBlue");
  EXPECT_STREQ(getDotFileNodeColor(19), "Yellow2");
  // The index is taken modulo the 20 colours: 20 gives the first again and 35 gives the one at 15.
  EXPECT_STREQ(getDotFileNodeColor(20), "AliceBlue");
  EXPECT_STREQ(getDotFileNodeColor(35), "Salmon");
}

TEST(Support, StrFormatAndStaticStrings) {
  // The second dash is the sign of -3, not a separator.
  EXPECT_EQ(strFormat("%s-%d-%u", "x", -3, 7u), "x--3-7");
  EXPECT_EQ(strFormat("%s", ""), "");
  const std::string &first = staticStrFormat("first %d", 1);
  const std::string *firstAddr = &first;
  const std::string &second = staticStrFormat("second %d", 2);
  // A thousand further strings would move the first two if they lived in storage that relocates as
  // it grows. The references taken before the loop must still read their own text after it.
  for (int i = 0; i < 1000; ++i) {
    staticStrFormat("filler %d", i);
  }
  EXPECT_NE(&first, &second);
  EXPECT_EQ(firstAddr, &first);
  EXPECT_EQ(first, "first 1");
  EXPECT_EQ(second, "second 2");
}

TEST(Support, PointerPrinting) {
  std::string s;
  llvm::raw_string_ostream os(s);
  // A null pointer prints as a bare 0, other values as 0x and lower-case digits.
  os << static_cast<void *>(nullptr) << " "
     << reinterpret_cast<void *>(uintptr_t(0xabc0));
  EXPECT_EQ(os.str(), "0 0xabc0");
}

TEST(Support, GetIntFromStr) {
  struct {
    const char *text;
    bool ok;
    // Not read when ok is false; the zeros in those rows are fillers.
    int value;
  } cases[] = {
      {"42", true, 42},      {" 42", true, 42},     {"-7", true, -7},
      {"+5", true, 5},       {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"", false, 0},        {"42 ", false, 0},     {"4x", false, 0},
      {"0x10", false, 0},    {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
  };
  // Leading blanks and a plus sign are accepted but trailing characters are not, not even a blank.
  // The two ends of the int range load, and one step past either end is an error instead of a
  // wrapped value.
  for (const auto &c : cases) {
    Expected<int> v = getIntFromStr(c.text);
    EXPECT_EQ(bool(v), c.ok) << "'" << c.text << "'";
    if (v) {
      EXPECT_EQ(*v, c.value) << c.text;
    } else {
      // rfind with position 0 matches at the start or nowhere, so this asks whether the message
      // begins with the prefix and the offending text.
      EXPECT_EQ(messageOf(v.takeError()).rfind(
                    std::string("Integer was not properly specified: ") +
                        c.text,
                    0),
                0u)
          << c.text;
    }
  }
}

TEST(Support, GetFloatFromStr) {
  Expected<float> v = getFloatFromStr("1e-3");
  ASSERT_TRUE(v);
  EXPECT_FLOAT_EQ(*v, 1e-3f);
  // The whole text has to be a number: a C++ suffix and a trailing blank are refused just as an
  // empty text is.
  for (const char *bad : {"1.0f", "", "x", "1.5 "}) {
    Expected<float> w = getFloatFromStr(bad);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(messageOf(w.takeError()),
              std::string("Floating point number was not properly specified: ") +
                  bad);
  }
}

TEST(Support, DeviceConfigFileKeepsOrderAndBlockText) {
  // The literal block scalar drops the indentation but keeps the quotes and the line breaks, the
  // last one included. The parameters must come back as that raw text, not parsed any further.
  TempFile file("yaml", "---\n"
                         "- name: Device1\n"
                         "  backendName: CPU\n"
                         "  parameters: |\n"
                         "    \"memory\" : \"1000\"\n"
                         "    \"mode\" : \"fast\"\n"
                         "- name: Device2\n"
                         "  backendName: Interpreter\n"
                         "  parameters: |\n"
                         "    \"memory\" : \"2\"\n"
                         "...\n");
  auto configs = deserializeDeviceConfigFromYaml(file.path());
  ASSERT_TRUE(configs);
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0].name_, "Device1");
  EXPECT_EQ((*configs)[0].backendName_, "CPU");
  EXPECT_EQ((*configs)[0].parameters_.str,
            "\"memory\" : \"1000\"\n\"mode\" : \"fast\"\n");
  EXPECT_EQ((*configs)[1].name_, "Device2");
  EXPECT_EQ((*configs)[1].backendName_, "Interpreter");
}

TEST(Support, MalformedConfigFilesAreErrors) {
  struct {
    const char *why;
    const char *contents;
  } cases[] = {
      {"missing required key", "- name: D\n  parameters: |\n    x\n"},
      {"unknown key", "- name: D\n  backend: CPU\n  parameters: |\n    x\n"},
      {"not a sequence", "name: D\n"},
      {"broken syntax", "- name: [D\n"},
  };
  for (const auto &c : cases) {
    TempFile file("yaml", c.contents);
    auto configs = deserializeDeviceConfigFromYaml(file.path());
    ASSERT_FALSE(configs) << c.why;
    std::string msg = messageOf(configs.takeError());
    // The message carries the path of the file, so a user with several configuration files can
    // tell which one is meant.
    EXPECT_NE(msg.find("Malformed YAML file " + file.path()), std::string::npos)
        << c.why << ": " << msg;
  }
}

TEST(Support, YamlTheReaderCannotWalkIsRefusedByEveryReader) {
  // LLVM's YAML reader crashes on some aliases (at a root, or in a flow
  // sequence after a directive without "---") and recurses once per level
  // of nesting; the shared reader walks the text first and refuses them.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // Left unclosed on purpose: the depth has to be refused while the text is being walked, before
  // its missing end matters.
  const std::string veryDeep = std::string(100000, '[');
  struct {
    const char *why;
    std::string contents;
    // A part of the message that follows the common prefix with the file name.
    const char *message;
  } cases[] = {
      {"alias at the root", "*a", "line 1: the alias *a is not supported"},
      {"after a document start", "--- *a", "the alias *a"},
      {"after an anchor", "&x *a\n", "the alias *a"},
      {"after a tag", "!t *a", "the alias *a"},
      {"after a comment", "# note\n  *a", "line 2: the alias *a"},
      {"after a directive and a document start", "%YAML 1.2\n--- *a",
       "the alias *a"},
      {"after a byte order mark", "\xEF\xBB\xBF*a", "the alias *a"},
      {"a root alias followed by more", "*a\n- b\n", "Malformed YAML file"},
      {"a flow sequence after a directive, no document start",
       "%YAML 1.2\n[*a]", "Malformed YAML file"},
      {"in a flow sequence", "[*a]", "the alias *a"},
      {"after its anchor in a sequence", "- &x a\n- *x\n",
       "line 2: the alias *x"},
      {"a mapping value", "a: &x b\nc: *x\n", "line 2: the alias *x"},
      {"a mapping key", "{*a : b}", "the alias *a"},
      {"a complex key", "? *a\n", "the alias *a"},
      {"nested", "- [b, [c, *d]]\n", "the alias *d"},
      {"tagged", "- !foo *a\n", "the alias *a"},
      {"in a later document", "--- [a]\n...\n--- [*b]\n",
       "line 3: the alias *b"},
      {"nested 65 deep", deep, "collections are nested more than 64 deep"},
      {"nested 100000 deep", veryDeep, "nested more than 64 deep"},
      {"an unclosed flow sequence", "[", "Malformed YAML file"},
      {"a stray bracket", "]", "Malformed YAML file"},
      {"a directive without a document start", "%YAML 1.2\n- a\n",
       "Malformed YAML file"},
      // Found by fuzzing: a collection too deep whose range the parser
      // left unset, so the refusal's line cannot come from it.
      {"too deep, with no range",
       "- C \n  s: [IsNa  nvergE\n $s: [Ies: [Is\nc: [Iss\n  b\nc: [Is"
       "Nags: [Ies: [IsNaEs: [s\ns: [s\n  s: [Ies: [IsNa  conver^Es: ["
       "s\n   s: [Ies: [IqNa  conrHasvergEs: [ss\n  b\nc: [IsNagEs: [s"
       "\ns: [s\n  s: [I: [Is  s: [NagEs: [s\ns: [s\n  s: [Ies: [i=Na "
       "\n  s: [sNess\ns: [s\n  s: [Ies: [i=Na \n  s: [sNe\n  s: [sNas"
       ": [  @onvoe\n",
       "nested more than 64 deep"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    TempFile file("yaml", c.contents);
    auto configs = deserializeDeviceConfigFromYaml(file.path());
    ASSERT_FALSE(configs);
    const std::string msg = messageOf(configs.takeError());
    EXPECT_EQ(msg.find("Malformed YAML file " + file.path() + ": "), 0u)
        << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    auto map = deserializeStrStrMapFromYaml(file.path());
    ASSERT_FALSE(map);
    // Compares the whole text, path and line included, so the two readers cannot drift apart in
    // what they refuse or how they say it.
    EXPECT_EQ(messageOf(map.takeError()), msg);
  }
}

TEST(Support, AnchorsTagsAndStarsWithoutAliasesAreRead) {
  // The stars here sit inside a plain scalar and inside quotes, so neither begins an alias. The
  // anchor, the tag and the explicit key must load too.
  TempFile file("yaml", "a: &x x*y\nb: !!str '*'\n? c\n: d\n");
  auto map = deserializeStrStrMapFromYaml(file.path());
  ASSERT_TRUE(bool(map)) << messageOf(map.takeError());
  EXPECT_EQ(*map, (std::map<std::string, std::string>{
                      {"a", "x*y"}, {"b", "*"}, {"c", "d"}}));
}

TEST(Support, UnreadableConfigFileIsAnError) {
  auto configs = deserializeDeviceConfigFromYaml("/nonexistent/devices.yaml");
  ASSERT_FALSE(configs);
  EXPECT_NE(messageOf(configs.takeError())
                .find("Could not read file /nonexistent/devices.yaml"),
            std::string::npos);
  auto map = deserializeStrStrMapFromYaml("/nonexistent/opts.yaml");
  EXPECT_FALSE(map);
  (void)ERR_TO_BOOL(map.takeError(), false);
}

// A file without a document is a valid configuration of no devices, not a malformed one.
TEST(Support, EmptyConfigFileGivesNothing) {
  TempFile file("yaml", "");
  auto configs = deserializeDeviceConfigFromYaml(file.path());
  ASSERT_TRUE(configs);
  EXPECT_TRUE(configs->empty());
}

TEST(Support, StrStrMapFile) {
  TempFile good("yaml", "b: two\na: one\n");
  auto map = deserializeStrStrMapFromYaml(good.path());
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  // The file lists b first, but the map orders by key.
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(map->at("b"), "two");

  TempFile bad("yaml", "- a\n- b\n");
  auto notMap = deserializeStrStrMapFromYaml(bad.path());
  EXPECT_FALSE(notMap);
  (void)ERR_TO_BOOL(notMap.takeError(), false);
}

} // namespace
