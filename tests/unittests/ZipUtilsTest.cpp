/*
 * Checks ZipWriter and ZipReader against each other and against bytes laid out by hand from the
 * zip format. Small helpers read and write little-endian fields, walk the headers of a finished
 * archive and build foreign or false ones, so a mistake shared by writer and reader still shows.
 * The fixture gives each test a directory of its own; most tests write an archive there, damage it
 * if needed, then open it and compare records or exact error texts. Opening and reading are
 * separate steps, since some damage shows at the first and some at the second. Writer failures are
 * provoked with a stream buffer of limited room. Misuse that ends the process is run in death
 * tests.
 */
#include "tarq/Support/ZipUtils.h"

#include "LogCapture.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/CRC.h"
#include "llvm/Support/FileSystem.h"

#include "gtest/gtest.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <streambuf>

using namespace tarq;

namespace {

// ----------------------------------------------------------------------------
// Byte helpers, written from the zip format and independent of the code
// under test.

uint32_t get16(const std::string &bytes, uint64_t offset) {
  // The casts come first because char may be signed: a byte 0x80 would widen to a negative int and
  // set the upper bits of the result. Bytes 34 12 give 0x1234. Nothing checks the range, so the
  // caller must know that offset + 1 lies within the string.
  return uint8_t(bytes[offset]) | uint8_t(bytes[offset + 1]) << 8;
}

// Low half first. get16 returns an unsigned type, so shifting a high half such as 0x8000 by 16
// stays defined.
uint32_t get32(const std::string &bytes, uint64_t offset) {
  return get16(bytes, offset) | get16(bytes, offset + 2) << 16;
}

// Overwrites two bytes in place and does not grow the string. Bits above the low 16 are dropped:
// 0x12345 is stored as 45 23.
void put16(std::string &bytes, uint64_t offset, uint32_t value) {
  bytes[offset] = char(value & 0xFF);
  bytes[offset + 1] = char((value >> 8) & 0xFF);
}

// Both halves go through put16, so the four bytes must exist already.
void put32(std::string &bytes, uint64_t offset, uint32_t value) {
  put16(bytes, offset, value & 0xFFFF);
  put16(bytes, offset + 2, value >> 16);
}

// A value above 65535 loses its upper bits here without notice, which matters for the lengths that
// buildZip and deflatedEntry pass in.
std::string le16(uint32_t value) {
  std::string s(2, '\0');
  put16(s, 0, value);
  return s;
}

std::string le32(uint32_t value) {
  std::string s(4, '\0');
  put32(s, 0, value);
  return s;
}

// Low word first, each word little-endian: 2^60 becomes seven zero bytes followed by 0x10.
std::string le64(uint64_t value) {
  return le32(uint32_t(value)) + le32(uint32_t(value >> 32));
}

// The CRC-32 that zip headers carry, taken over the uncompressed bytes even for a deflated entry.
uint32_t crcOf(const std::string &data) {
  return llvm::crc32(llvm::ArrayRef<uint8_t>(
      reinterpret_cast<const uint8_t *>(data.data()), data.size()));
}

// Read as little-endian numbers, so in the file each begins with the letters "PK": 0x04034b50 is
// stored as 50 4b 03 04.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;

/// One local file header as found in the file.
struct LocalEntry {
  // The full entry name, with the archive name and "/" in front of the record name.
  std::string name;
  uint32_t flags;
  uint32_t method;
  // The raw extra field, including its own 2-byte identifier and 2-byte length.
  std::string extra;
  // Counted from the start of the file; the alignment test takes it modulo 64.
  uint64_t dataOffset;
  // The compressed size from the header, that is, the bytes the data takes in the file. For a
  // deflated record this is not the record's length.
  uint64_t size;
};

/// Walks the local headers from the start of \p bytes; \p end is where the
/// walk stopped (the central directory of a sound archive).
std::vector<LocalEntry> parseLocalHeaders(const std::string &bytes,
                                          uint64_t *end) {
  std::vector<LocalEntry> entries;
  uint64_t offset = 0;
  // 30 bytes is the fixed part of a local header, so the bound is checked before the signature is
  // read. The walk ends at the first other signature, normally that of the central directory. An
  // archive without records gives no entries and an end of 0.
  while (offset + 30 <= bytes.size() && get32(bytes, offset) == kLocalSig) {
    LocalEntry entry;
    entry.flags = get16(bytes, offset + 6);
    entry.method = get16(bytes, offset + 8);
    // The walk depends on this field holding the true size. With a data descriptor or zip64 sizes
    // it would not, and the next header would be looked for at the wrong place.
    entry.size = get32(bytes, offset + 18);
    uint32_t nameLength = get16(bytes, offset + 26);
    uint32_t extraLength = get16(bytes, offset + 28);
    entry.name = bytes.substr(offset + 30, nameLength);
    entry.extra = bytes.substr(offset + 30 + nameLength, extraLength);
    entry.dataOffset = offset + 30 + nameLength + extraLength;
    // Headers are expected back to back: the next one starts right after this entry's data, with
    // no gap allowed.
    offset = entry.dataOffset + entry.size;
    entries.push_back(entry);
  }
  *end = offset;
  return entries;
}

/// Where the parts of an archive without a comment are.
struct Layout {
  // Offset of the end record, which closes the archive.
  uint64_t endRecord;
  uint64_t centralDirectory;
  /// Offsets of the central entries, in order.
  std::vector<uint64_t> centralEntries;
};

// Finds the end record by its fixed size of 22 bytes, so the archive must have no comment and at
// least that many bytes. From there it follows the directory offset and steps through the central
// entries. The signature checks are non-fatal: a mismatch is reported and the walk goes on.
Layout layoutOf(const std::string &bytes) {
  Layout layout;
  layout.endRecord = bytes.size() - 22;
  EXPECT_EQ(get32(bytes, layout.endRecord), kEndSig);
  layout.centralDirectory = get32(bytes, layout.endRecord + 16);
  uint64_t offset = layout.centralDirectory;
  // The total number of entries is at offset 10 of the end record, and the count drives the loop.
  // Zero entries leave centralEntries empty.
  for (uint32_t i = 0, e = get16(bytes, layout.endRecord + 10); i < e; ++i) {
    EXPECT_EQ(get32(bytes, offset), kCentralSig);
    layout.centralEntries.push_back(offset);
    // A central entry is 46 fixed bytes followed by name, extra field and comment, whose lengths
    // stand at offsets 28, 30 and 32.
    offset += 46 + get16(bytes, offset + 28) + get16(bytes, offset + 30) +
              get16(bytes, offset + 32);
  }
  return layout;
}

// ----------------------------------------------------------------------------
// A minimal zip writer for archives our writer never makes (other
// directories, deflated data, false sizes).

struct RawEntry {
  // Written as given, so it must include the directory: "net/x" is record "x" of archive "net".
  std::string name;
  // 0 for stored, 8 for deflated.
  uint32_t method;
  /// The bytes stored after the local header.
  std::string payload;
  // CRC of the uncompressed data, copied to both headers without a check against the payload.
  uint32_t crc;
  // Both sizes are copied into the headers whatever the payload's length is. That independence is
  // what lets a test claim 2^60 bytes for an entry of 300.
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  /// Sizes go in a zip64 extra field.
  bool zip64;
};

RawEntry storedEntry(const std::string &name, const std::string &data) {
  return {name, 0, data, crcOf(data), data.size(), data.size(), false};
}

/// Deflate data made of one uncompressed block (at most 65535 bytes).
RawEntry deflatedEntry(const std::string &name, const std::string &data) {
  // The byte 0x01 marks the last block and its type as uncompressed; then come the length and its
  // bitwise complement. For 300 bytes the prefix is 01 2C 01 D3 FE, so the payload is 305 bytes,
  // the data.size() + 5 used by the test of huge sizes.
  std::string payload = std::string(1, '\x01') + le16(data.size()) +
                        le16(~data.size() & 0xFFFF) + data;
  return {name, 8, payload, crcOf(data), payload.size(), data.size(), false};
}

// Builds the local part and the central directory side by side, then joins them and appends the
// end record. No padding is added, so data offsets follow from the name lengths. An empty list
// gives the 22-byte end record alone.
std::string buildZip(const std::vector<RawEntry> &entries) {
  std::string local;
  std::string central;
  for (const RawEntry &e : entries) {
    std::string sizes;
    std::string extra;
    if (e.zip64) {
      // All ones in a 32-bit size field sends the reader to the zip64 extra field, which has
      // identifier 1 and here 16 bytes of content. The order turns round there: the uncompressed
      // size comes first, while the 32-bit fields begin with the compressed one.
      sizes = le32(0xFFFFFFFF) + le32(0xFFFFFFFF);
      extra = le16(1) + le16(16) + le64(e.uncompressedSize) +
              le64(e.compressedSize);
    } else {
      sizes = le32(e.compressedSize) + le32(e.uncompressedSize);
    }
    // The format version needed to read the entry, times ten: 4.5 brought zip64, 2.0 covers
    // deflate.
    const uint32_t version = e.zip64 ? 45 : 20;
    // The run of fields that local and central headers have in common, from the flags to the extra
    // length: flags, method, time, date, CRC, sizes and the two lengths. Building it once keeps
    // the two headers in agreement.
    const std::string common = le16(0) + le16(e.method) + le16(0) + le16(0x21) +
                               le32(e.crc) + sizes + le16(e.name.size()) +
                               le16(extra.size());
    // Must be taken before local grows, because the central entry has to point at the start of
    // this entry's local header.
    const uint64_t headerOffset = local.size();
    local +=
        le32(kLocalSig) + le16(version) + common + e.name + extra + e.payload;
    // The zeros after the common fields are the comment length, the disk number and the internal
    // and external attributes; the local header's offset follows them.
    central += le32(kCentralSig) + le16(version) + le16(version) + common +
               le16(0) + le16(0) + le16(0) + le32(0) + le32(headerOffset) +
               e.name + extra;
  }
  // The directory begins where the local part ends, hence local.size() as its offset. The entry
  // count is written twice, for this disk and in total.
  return local + central + le32(kEndSig) + le16(0) + le16(0) +
         le16(entries.size()) + le16(entries.size()) + le32(central.size()) +
         le32(local.size()) + le16(0);
}

// ----------------------------------------------------------------------------

struct Record {
  // The name without the archive's prefix, as writeRecord and getRecord take it.
  std::string name;
  std::string data;
  /// Deflated rather than stored.
  bool compress = false;
};

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on each
// platform. No distribution object is used, since those may differ between libraries.
std::string pseudoRandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) {
    c = char(gen() & 0xFF);
  }
  return bytes;
}

// 517 bytes: 0 to 255, five NULs, then 0 to 255 again. Code that treated data as text would
// stumble over the NULs, the line ends or the bytes above 127.
std::string allByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(char(i));
  }
  return bytes + std::string(5, '\0') + bytes;
}

/// The archive \p archiveName with \p records, as written by ZipWriter.
std::string writeArchive(const std::string &archiveName,
                         const std::vector<Record> &records) {
  // The archive is finished explicitly before os.str() is taken. The return value is formed before
  // the writer is destroyed, so bytes left to the destructor would be missing from it.
  std::ostringstream os;
  ZipWriter writer(&os, archiveName);
  for (const Record &r : records) {
    EXIT_ON_ERR(
        writer.writeRecord(r.name, r.data.data(), r.data.size(), r.compress));
  }
  EXIT_ON_ERR(writer.writeEndOfFile());
  return os.str();
}

// Consumes the error. Success gives an empty string, so a comparison with an expected message
// fails with readable output when no error came.
std::string messageOf(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  return value ? value->getMessage() : "";
}

/// A stream buffer over a string that takes at most \p limit bytes and can
/// refuse to seek, like a full disk or a pipe.
class LimitedBuffer : public std::streambuf {
public:
  LimitedBuffer(size_t limit, bool seekable)
      : limit_(limit), seekable_(seekable) {}

  // What has been written so far. It is indexed by pos_, so bytes written after a seek back
  // replace older ones.
  std::string bytes;

protected:
  // Stores what fits and returns that count. With a limit of 10, a first write of 30 bytes keeps
  // 10 and returns 10; ostream::write takes the short count as a failure and sets badbit.
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    // A seek may leave pos_ beyond the limit; the comparison keeps the unsigned subtraction from
    // wrapping to an enormous room.
    size_t room = limit_ > pos_ ? limit_ - pos_ : 0;
    size_t count = std::min<size_t>(n, room);
    // Grows the string but does not shrink it: overwriting a header after seeking back must keep
    // the data behind it. If the position was past the end, the gap is filled with NULs.
    if (bytes.size() < pos_ + count) {
      bytes.resize(pos_ + count);
    }
    bytes.replace(pos_, count, s, count);
    pos_ += count;
    return count;
  }
  // The class sets up no put area, so single characters arrive here. Sending them through xsputn
  // makes them count against the same limit. An eof argument carries no character and is answered
  // with success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // A position of -1 is how a stream buffer reports failure. tellp goes through this function as
  // well, so a buffer that is not seekable can tell no position either. The limit plays no part in
  // seeking.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode) override {
    if (!seekable_) {
      return pos_type(off_type(-1));
    }
    off_type base = dir == std::ios_base::beg   ? 0
                    : dir == std::ios_base::cur ? off_type(pos_)
                                                : off_type(bytes.size());
    pos_ = base + off;
    return pos_type(pos_);
  }
  // The inherited version fails, so seeking to an absolute position needs this override; it reuses
  // seekoff and with it the seekable_ check.
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(off_type(pos), std::ios_base::beg, mode);
  }

private:
  // Bounds the position in the buffer, not the sum of bytes written: rewriting earlier bytes uses
  // up no further room.
  size_t limit_;
  bool seekable_;
  size_t pos_ = 0;
};

/// Sets the time zone for the lifetime of the object.
class ScopedTimeZone {
public:
  // The old value is copied to a string because the pointer from getenv may become invalid once
  // setenv changes the variable. tzset then makes the C library take up the new zone. The setting
  // holds for the whole process, not for one thread.
  explicit ScopedTimeZone(const char *tz) {
    const char *old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) {
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // again instead of being set to "".
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  bool hadOld_;
  std::string old_;
};

// Each test gets a fresh directory, so file names such as "net.zip" can recur between tests
// without clashing.
class ZipUtilsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The call returns an error code, where false means success. The assertion is fatal because
    // without the directory the paths of the tests would lead nowhere.
    ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("tarq-zip", dir_));
  }
  void TearDown() override { llvm::sys::fs::remove_directories(dir_); }

  std::string pathOf(const std::string &name) {
    return (dir_ + "/" + name).str();
  }

  // Replaces an earlier file of that name, which the loops over cases rely on. The stream is
  // flushed and closed when the function returns, so the reader sees the file in full.
  std::string writeFile(const std::string &name, const std::string &bytes) {
    std::string path = pathOf(name);
    std::ofstream os(path, std::ios::binary);
    os.write(bytes.data(), bytes.size());
    EXPECT_TRUE(os.good());
    return path;
  }

  // For archives that must open. Tests that expect a refusal call ZipReader::open themselves to
  // get at the error.
  std::unique_ptr<ZipReader> openOrDie(const std::string &path) {
    return EXIT_ON_ERR(ZipReader::open(path));
  }

  /// Opens \p path and reads every record in \p names; the first failure.
  Error readEverything(const std::string &path,
                       const std::vector<std::string> &names) {
    // Damage to the directory can already fail here, while a wrong CRC shows when the record is
    // read. Doing both in one call lets a table of cases ignore which step notices.
    auto reader = ZipReader::open(path);
    if (!reader) {
      return reader.takeError();
    }
    for (const std::string &name : names) {
      auto data = (*reader)->getRecord(name);
      if (!data) {
        return data.takeError();
      }
    }
    return Error::success();
  }

  llvm::SmallString<128> dir_;
};

// Built once and shared. Other tests depend on its content: "model" must hold "graph text", and
// "weights" must stay second because its record ID is expected to be 1. Small records follow the
// large and the deflated ones to show that offsets are still right after them, and 70000 random
// bytes exceed what one uncompressed deflate block can hold.
const std::vector<Record> &sampleRecords() {
  static const std::vector<Record> records = {
      {"model", "graph text"},
      {"weights", allByteValues()},
      {"empty", ""},
      {"large", pseudoRandomBytes(3 << 20, 7)},
      {"tail", "after the large one"},
      {"deflated", std::string(5000, 'a') + allByteValues(), true},
      {"deflatedRandom", pseudoRandomBytes(70000, 3), true},
      {"deflatedEmpty", "", true},
      {"last", "after the deflated ones"},
  };
  return records;
}

// ----------------------------------------------------------------------------
// Round trips and layout

TEST_F(ZipUtilsTest, RecordsReadBackRecordForRecord) {
  std::string path = writeFile("net.zip", writeArchive("net", sampleRecords()));
  auto reader = openOrDie(path);
  for (const Record &r : sampleRecords()) {
    EXPECT_TRUE(reader->hasRecord(r.name)) << r.name;
    auto data = reader->getRecord(r.name);
    ASSERT_TRUE(bool(data)) << r.name << ": " << messageOf(data.takeError());
    EXPECT_EQ(data->size(), r.data.size()) << r.name;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(*data == r.data) << r.name;
  }
  // Reading again gives the same bytes: every read is independent.
  EXPECT_EQ(EXIT_ON_ERR(reader->getRecord("model")), "graph text");
}

TEST_F(ZipUtilsTest, EveryRecordIsStoredUnderTheArchiveNameAt64ByteOffsets) {
  // Names of many lengths and sizes of many residues reach every padding.
  std::vector<Record> records = sampleRecords();
  // For example, i = 4 gives 28 random bytes and 52 of 'q', 80 in all, stored under "r4xxxx"; i =
  // 0 gives an empty deflated record.
  for (int i = 0; i < 80; ++i) {
    // Every third deflated, of data that shrinks by a varied amount.
    std::string data = pseudoRandomBytes(i * 7, i) + std::string(i * 13, 'q');
    records.push_back(
        {"r" + std::to_string(i) + std::string(i % 11, 'x'), data, i % 3 == 0});
  }
  const std::string bytes = writeArchive("net", records);

  uint64_t end;
  std::vector<LocalEntry> entries = parseLocalHeaders(bytes, &end);
  ASSERT_EQ(entries.size(), records.size());
  EXPECT_EQ(end, layoutOf(bytes).centralDirectory)
      << "local headers and data must fill the file up to the directory";
  for (size_t i = 0; i < records.size(); ++i) {
    const LocalEntry &e = entries[i];
    const Record &r = records[i];
    EXPECT_EQ(e.name, "net/" + r.name);
    // Deflated at the highest level (flag bits 1 and 2 say which).
    EXPECT_EQ(e.method, r.compress ? 8u : 0u) << e.name;
    // Of the two bits, bit 1 alone means maximum compression, hence 2 for deflated records and 0
    // for stored ones.
    EXPECT_EQ(e.flags & 6, r.compress ? 2u : 0u) << e.name;
    // parseLocalHeaders takes the sizes from the header, which a data descriptor would move behind
    // the data.
    EXPECT_EQ(e.flags & 8, 0u) << e.name << " has no data descriptor";
    // For the first record, "net/model", the header takes 30 bytes, the name 9 and the field's own
    // head 4, 43 in all; 21 bytes of padding bring the data to offset 64.
    EXPECT_EQ(e.dataOffset % 64, 0u) << e.name;
    // The padding field: "FB", its length, then that many "Z".
    ASSERT_GE(e.extra.size(), 4u) << e.name;
    // The length follows the two letters; the size check above keeps this read in range. Requiring
    // less than 64 means that no more padding is used than the alignment needs.
    uint32_t padding = get16(e.extra, 2);
    EXPECT_LT(padding, 64u);
    EXPECT_EQ(e.extra, "FB" + le16(padding) + std::string(padding, 'Z'));
    // The bytes in the file equal the record for stored entries only; deflated ones are compared
    // below, through the reader.
    if (!r.compress) {
      EXPECT_TRUE(bytes.substr(e.dataOffset, e.size) == r.data) << e.name;
    }
  }
  // The deflated records read back as written.
  std::string path = writeFile("net.zip", bytes);
  auto reader = openOrDie(path);
  for (const Record &r : records) {
    auto data = reader->getRecord(r.name);
    ASSERT_TRUE(bool(data)) << r.name << ": " << messageOf(data.takeError());
    EXPECT_TRUE(*data == r.data) << r.name;
  }
}

// A file that cannot be opened gives an empty string, so a missing log does not disturb the
// failure message it is printed in.
std::string readFileBytes(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is),
                     std::istreambuf_iterator<char>());
}

/// Whether the tool \p name can be run.
bool haveTool(const char *name) {
  // The shell's "command -v" exits with 0 when it finds the name; its output is discarded so that
  // the test log stays clear.
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

/// Stored and deflated records are what another reader of zip archives
/// reads too: the unzip tool tests every record's CRC and extracts each.
TEST_F(ZipUtilsTest, RecordsWrittenEitherWayReadBackWithTheUnzipTool) {
  if (!haveTool("unzip")) {
    GTEST_SKIP() << "the unzip tool is not installed (scripts/install-deps.sh "
                    "installs it): the archive is not checked against it";
  }
  const std::string path =
      writeFile("net.zip", writeArchive("net", sampleRecords()));
  const std::string log = pathOf("unzip.log");
  // -t checks the entries without extracting them. The log takes both output streams and is shown
  // if the tool reports an error.
  ASSERT_EQ(
      std::system(("unzip -tq '" + path + "' >'" + log + "' 2>&1").c_str()), 0)
      << readFileBytes(log);
  const std::string out = pathOf("out.bin");
  // -p sends an entry's bytes to standard output without conversion. Standard error goes to the
  // log instead, so that no message mixes with the data being compared.
  for (const Record &r : sampleRecords()) {
    ASSERT_EQ(std::system(("unzip -p '" + path + "' 'net/" + r.name + "' >'" +
                           out + "' 2>'" + log + "'")
                              .c_str()),
              0)
        << r.name << ": " << readFileBytes(log);
    EXPECT_TRUE(readFileBytes(out) == r.data) << r.name;
  }
}

/// Deflating shrinks what repeats, and stores the same bytes the same way
/// every time.
TEST_F(ZipUtilsTest, DeflatedRecordsShrinkAndAreTheSameEveryTime) {
  // Deflate reaches at most about 1032 to 1, so 1 MiB of zeros takes about 1 KiB; the limit of
  // 4096 leaves room for headers and padding.
  const std::vector<Record> records = {
      {"zeros", std::string(1 << 20, '\0'), true}};
  const std::string bytes = writeArchive("net", records);
  EXPECT_LT(bytes.size(), 4096u);
  EXPECT_TRUE(writeArchive("net", records) == bytes);
}

TEST_F(ZipUtilsTest, SameRecordsGiveSameBytesInEveryTimeZone) {
  std::string first;
  {
    // Zip timestamps are local times, so an entry time that went through the local zone would
    // change the bytes. The inner scope puts the old zone back before the second one is set.
    ScopedTimeZone tz("UTC0");
    first = writeArchive("net", sampleRecords());
  }
  // A zone far from UTC with summer time in January.
  ScopedTimeZone tz("AEST-10AEDT,M10.1.0,M4.1.0/3");
  EXPECT_TRUE(writeArchive("net", sampleRecords()) == first);
}

// The stream already holds 6 bytes when the writer starts. Had it counted from the start of the
// stream, the directory offsets would be 6 larger and the padding different, and the comparison
// with a separately written archive would fail.
TEST_F(ZipUtilsTest, ArchiveOffsetsCountFromWhereTheStreamStood) {
  const std::vector<Record> records = {{"a", "x"}, {"b", "yz"}};
  std::ostringstream os;
  os << "prefix";
  {
    ZipWriter writer(&os, "net");
    for (const Record &r : records) {
      ASSERT_FALSE(ERR_TO_BOOL(
          writer.writeRecord(r.name, r.data.data(), r.data.size())));
    }
    ASSERT_FALSE(ERR_TO_BOOL(writer.writeEndOfFile()));
  }
  EXPECT_EQ(os.str(), "prefix" + writeArchive("net", records));
}

TEST_F(ZipUtilsTest, WriterFinishesTheArchiveOnceWhenDestroyed) {
  const std::vector<Record> records = {{"model", "m"}, {"weights", "w"}};
  const std::string expected = writeArchive("net", records);

  std::ostringstream unfinished;
  {
    ZipWriter writer(&unfinished, "net");
    for (const Record &r : records) {
      ASSERT_FALSE(ERR_TO_BOOL(
          writer.writeRecord(r.name, r.data.data(), r.data.size())));
    }
  }
  // Destruction without writeEndOfFile must give the same bytes as an explicit finish.
  EXPECT_EQ(unfinished.str(), expected) << "destruction finishes the archive";

  std::ostringstream finished;
  {
    ZipWriter writer(&finished, "net");
    for (const Record &r : records) {
      ASSERT_FALSE(ERR_TO_BOOL(
          writer.writeRecord(r.name, r.data.data(), r.data.size())));
    }
    ASSERT_FALSE(ERR_TO_BOOL(writer.writeEndOfFile()));
    // Checked while the writer still exists, to tell what writeEndOfFile wrote from what the
    // destructor might add.
    EXPECT_EQ(finished.str(), expected);
  }
  EXPECT_EQ(finished.str(), expected) << "destruction writes nothing more";
}

// ----------------------------------------------------------------------------
// Names and lookups

TEST_F(ZipUtilsTest, ArchiveNameIsLearntFromTheFirstEntry) {
  struct Case {
    const char *why;
    std::vector<RawEntry> entries;
    std::vector<Record> found;
    // Names that must not be found. The archive name is put in front of each lookup, so asking for
    // "alpha/a" looks for "alpha/alpha/a".
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"entries outside the first entry's directory are not records",
       {storedEntry("alpha/a", "A"), storedEntry("beta/b", "B")},
       {{"a", "A"}},
       {"b", "beta/b", "alpha/a"}},
      {"a directory entry first names the archive",
       {storedEntry("alpha/", ""), storedEntry("alpha/a", "A")},
       {{"a", "A"}},
       {"alpha/a"}},
      {"only the part before the first '/' is the archive name",
       {storedEntry("net/sub/x", "X"), storedEntry("net/y", "Y")},
       {{"sub/x", "X"}, {"y", "Y"}},
       {"x"}},
      {"deflated records from other writers are inflated",
       {deflatedEntry("net/text", std::string(1000, 'q'))},
       {{"text", std::string(1000, 'q')}},
       {}},
  };
  for (const Case &c : cases) {
    // The file is rewritten for each case; the reader of the previous case is gone by then, as it
    // lives within one pass of the loop.
    auto reader = openOrDie(writeFile("named.zip", buildZip(c.entries)));
    for (const Record &r : c.found) {
      EXPECT_TRUE(reader->hasRecord(r.name)) << c.why << ": " << r.name;
      auto data = reader->getRecord(r.name);
      ASSERT_TRUE(bool(data)) << c.why << ": " << messageOf(data.takeError());
      EXPECT_EQ(*data, r.data) << c.why;
    }
    for (const std::string &name : c.absent) {
      EXPECT_FALSE(reader->hasRecord(name)) << c.why << ": " << name;
    }
  }
}

// "model" has no "/", so no archive name can be taken from it. That a later entry does lie in a
// directory does not help.
TEST_F(ZipUtilsTest, FirstEntryOutsideADirectoryIsAnError) {
  std::string path =
      writeFile("flat.zip",
                buildZip({storedEntry("model", "m"), storedEntry("n/x", "")}));
  auto reader = ZipReader::open(path);
  ASSERT_FALSE(bool(reader));
  EXPECT_EQ(messageOf(reader.takeError()),
            "file in archive is not in a subdirectory: model (in " + path +
                ")");
}

TEST_F(ZipUtilsTest, MissingRecordIsAnError) {
  std::string path = writeFile("net.zip", writeArchive("net", sampleRecords()));
  auto reader = openOrDie(path);
  // The three kinds of lookup answer a missing name differently: hasRecord with false, the other
  // two with an error that gives the full entry name.
  EXPECT_FALSE(reader->hasRecord("absent"));
  auto data = reader->getRecord("absent");
  ASSERT_FALSE(bool(data));
  EXPECT_EQ(messageOf(data.takeError()),
            "file not found: net/absent (in " + path + ")");
  auto id = reader->getRecordID("absent");
  ASSERT_FALSE(bool(id));
  EXPECT_EQ(messageOf(id.takeError()),
            "file not found: net/absent (in " + path + ")");
  // A failed lookup leaves nothing behind.
  EXPECT_EQ(EXIT_ON_ERR(reader->getRecord("model")), "graph text");
  // The ID is the position in the archive, counted from 0, and "weights" is the second sample
  // record.
  EXPECT_EQ(EXIT_ON_ERR(reader->getRecordID("weights")), 1u);
}

// This goes with the writer's refusal of two names that differ in case only: such a pair could not
// be told apart on lookup.
TEST_F(ZipUtilsTest, LookupsIgnoreAsciiCase) {
  auto reader =
      openOrDie(writeFile("net.zip", writeArchive("Net", {{"model", "m"}})));
  EXPECT_TRUE(reader->hasRecord("Model"));
  EXPECT_TRUE(reader->hasRecord("MODEL"));
  EXPECT_EQ(EXIT_ON_ERR(reader->getRecord("mOdEl")), "m");
}

// ----------------------------------------------------------------------------
// Files that are not sound archives

TEST_F(ZipUtilsTest, FileThatDoesNotExistIsAnError) {
  std::string path = pathOf("missing.zip");
  auto reader = ZipReader::open(path);
  ASSERT_FALSE(bool(reader));
  EXPECT_EQ(messageOf(reader.takeError()),
            "Cannot open file " + path + ": No such file or directory");
}

// An empty file and an archive with nothing but an end record count as archives without files, not
// as broken ones. The seed keeps the random case the same on each run.
TEST_F(ZipUtilsTest, FilesThatAreNoArchivesAreErrors) {
  struct Case {
    const char *why;
    std::string bytes;
    const char *message;
  };
  const Case cases[] = {
      {"empty file", "", "archive does not contain any files"},
      {"text", "this is not a zip archive\n",
       "ZipStreamReader failed reading zip archive: Not a zip archive"},
      {"random bytes", pseudoRandomBytes(4096, 3),
       "ZipStreamReader failed reading zip archive: Not a zip archive"},
      {"archive without records", writeArchive("net", {}),
       "archive does not contain any files"},
  };
  for (const Case &c : cases) {
    std::string path = writeFile("bad.zip", c.bytes);
    auto reader = ZipReader::open(path);
    ASSERT_FALSE(bool(reader)) << c.why;
    EXPECT_EQ(messageOf(reader.takeError()),
              std::string(c.message) + " (in " + path + ")")
        << c.why;
  }
}

// 4 bytes of signature and 18 zeros make the 22 bytes of the record: counts, directory size,
// directory offset and comment length are all 0.
TEST_F(ZipUtilsTest, EmptyArchiveIsTheEndRecordAlone) {
  EXPECT_EQ(writeArchive("net", {}), le32(kEndSig) + std::string(18, '\0'));
}

TEST_F(ZipUtilsTest, TruncatedArchiveIsAnError) {
  const std::vector<Record> records = {{"model", "graph text"},
                                       {"weights", pseudoRandomBytes(500, 1)}};
  const std::string bytes = writeArchive("net", records);
  const Layout layout = layoutOf(bytes);
  uint64_t end;
  const std::vector<LocalEntry> entries = parseLocalHeaders(bytes, &end);
  ASSERT_EQ(entries.size(), 2u);
  struct Case {
    const char *why;
    uint64_t size;
  };
  // Each size is the length of the part that is kept. The parts are located with the parsers, not
  // with fixed numbers, so the cases follow the layout if it changes. In the second central entry,
  // 50 bytes reach past the 46 fixed ones into the name.
  const Case cases[] = {
      {"inside the first signature", 2},
      {"inside the first local header", 20},
      {"inside the first record's data", entries[0].dataOffset + 3},
      {"inside the second record's data", entries[1].dataOffset + 100},
      {"just before the central directory", layout.centralDirectory},
      {"inside the central directory", layout.centralDirectory + 30},
      {"inside the second central entry", layout.centralEntries[1] + 50},
      {"just before the end record", layout.endRecord},
      {"inside the end record", layout.endRecord + 12},
      {"last byte missing", bytes.size() - 1},
  };
  for (const Case &c : cases) {
    std::string path = writeFile("cut.zip", bytes.substr(0, c.size));
    Error err = readEverything(path, {"model", "weights"});
    ASSERT_TRUE(bool(err)) << c.why;
    std::string message = messageOf(std::move(err));
    // The wording depends on where the cut falls, so the test asks only that an error names the
    // file.
    EXPECT_NE(message.find("(in " + path + ")"), std::string::npos)
        << c.why << ": " << message;
  }
}

TEST_F(ZipUtilsTest, CorruptedCentralDirectoryIsAnError) {
  const std::vector<Record> records = {{"model", "graph text"},
                                       {"weights", pseudoRandomBytes(500, 2)}};
  const std::string good = writeArchive("net", records);
  const Layout l = layoutOf(good);
  ASSERT_EQ(l.centralEntries.size(), 2u);
  // Most entry damage goes to the second entry, "weights"; readEverything reads both records, so a
  // fault there is reached.
  const uint64_t second = l.centralEntries[1];
  const uint32_t size = good.size();
  struct Case {
    const char *why;
    std::function<void(std::string &)> corrupt;
  };
  // Offsets in the end record: 8 and 10 hold the entry counts, 12 the directory's size, 16 its
  // offset. In a central entry: 10 holds the method, 16 the CRC, 20 and 24 the sizes, 28 and 30
  // the name and extra lengths, 42 the local header's offset.
  const Case cases[] = {
      {"central signature broken",
       [&](std::string &b) { b[l.centralDirectory] ^= 0x55; }},
      {"end record counts one entry more",
       [&](std::string &b) {
         // Both counts are changed together, so that the case is about a missing third entry and
         // not about two counts that disagree.
         put16(b, l.endRecord + 8, 3);
         put16(b, l.endRecord + 10, 3);
       }},
      {"end record counts 65535 entries",
       [&](std::string &b) {
         // 0xFFFF is also the value that points to a zip64 end record, which this archive does not
         // have.
         put16(b, l.endRecord + 8, 0xFFFF);
         put16(b, l.endRecord + 10, 0xFFFF);
       }},
      {"directory offset beyond the file",
       [&](std::string &b) { put32(b, l.endRecord + 16, size + 100); }},
      {"directory size beyond the file",
       [&](std::string &b) { put32(b, l.endRecord + 12, 0x7FFFFFFF); }},
      {"name length runs past the directory",
       [&](std::string &b) { put16(b, second + 28, 0xFFFF); }},
      {"extra length runs past the directory",
       [&](std::string &b) { put16(b, second + 30, 0xFFFF); }},
      {"local header offset beyond the file",
       [&](std::string &b) { put32(b, second + 42, size + 1000); }},
      {"local header offset into record data",
       [&](std::string &b) {
         // One byte further on, the four bytes no longer form a local header signature.
         put32(b, second + 42, get32(b, second + 42) + 1);
       }},
      {"wrong CRC",
       [&](std::string &b) {
         put32(b, second + 16, get32(b, second + 16) ^ 1);
       }},
      {"sizes larger than the data",
       [&](std::string &b) {
         // The record has 500 bytes. Both sizes are raised alike, as a stored entry must have them
         // equal.
         put32(b, second + 20, 600);
         put32(b, second + 24, 600);
       }},
      {"unknown compression method",
       [&](std::string &b) { put16(b, second + 10, 99); }},
  };
  for (const Case &c : cases) {
    // Every case starts from an undamaged copy, so the damage of one does not carry over to the
    // next.
    std::string bytes = good;
    c.corrupt(bytes);
    std::string path = writeFile("corrupt.zip", bytes);
    Error err = readEverything(path, {"model", "weights"});
    ASSERT_TRUE(bool(err)) << c.why;
    std::string message = messageOf(std::move(err));
    EXPECT_NE(message.find("(in " + path + ")"), std::string::npos)
        << c.why << ": " << message;
  }
}

/// A flipped bit in a record's data is found by its CRC, stored or
/// deflated (random bytes deflate to a stored block: its data is still
/// valid deflate, and only the CRC tells).
TEST_F(ZipUtilsTest, CorruptedRecordDataIsRefusedByItsCRC) {
  const Record records[] = {{"model", "graph text"},
                            {"model", pseudoRandomBytes(2000, 5), true}};
  for (const Record &r : records) {
    SCOPED_TRACE(r.compress ? "deflated" : "stored");
    std::string bytes = writeArchive("net", {r});
    uint64_t end;
    const LocalEntry entry = parseLocalHeaders(bytes, &end)[0];
    // The middle of the data keeps clear of the headers. For the deflated record it also lies far
    // behind the few bytes that open the block, so a data byte is hit and not a length.
    bytes[entry.dataOffset + entry.size / 2] ^= 0x01;
    std::string path = writeFile("flipped.zip", bytes);
    // Opening must still succeed: a CRC can be checked only once the record's data is read.
    auto reader = openOrDie(path);
    auto data = reader->getRecord("model");
    ASSERT_FALSE(bool(data));
    EXPECT_EQ(messageOf(data.takeError()),
              "ZipStreamReader failed reading file model: CRC error (in " +
                  path + ")");
  }
}

TEST_F(ZipUtilsTest, LocalHeaderRunningPastTheEndOfFileIsAnError) {
  // The local extra field claims more bytes than the rest of the file:
  // libzip must see the short read.
  std::string bytes = writeArchive("net", {{"model", "m"}, {"tail", "t"}});
  uint64_t end;
  auto entries = parseLocalHeaders(bytes, &end);
  // LocalEntry does not keep the header's own offset, so it is worked out backwards. The data of
  // "net/tail" starts at 128; less 25 bytes of extra field, 8 of name and 30 of fixed header, that
  // gives 65, right after the single byte of "model" at 64.
  uint64_t header = entries[1].dataOffset - entries[1].extra.size() -
                    entries[1].name.size() - 30;
  // Offset 28 of the local header is the extra length. The central directory is left as it was, so
  // the error shows that opening reads the local headers too.
  put16(bytes, header + 28, 0xFFFF);
  std::string path = writeFile("long.zip", bytes);
  auto reader = ZipReader::open(path);
  ASSERT_FALSE(bool(reader));
  EXPECT_EQ(messageOf(reader.takeError()),
            "ZipStreamReader failed reading zip archive: Premature end of "
            "file (in " +
                path + ")");
}

TEST_F(ZipUtilsTest, HugeClaimedSizesAreErrorsNotAllocations) {
  const std::string data(300, 'd');
  struct Case {
    const char *why;
    RawEntry entry;
  };
  // Works on a copy and changes the sizes alone. Payload and CRC stay true, so a failure can come
  // only from the claim.
  auto claim = [](RawEntry e, uint64_t compressed, uint64_t uncompressed,
                  bool zip64) {
    e.compressedSize = compressed;
    e.uncompressedSize = uncompressed;
    e.zip64 = zip64;
    return e;
  };
  // Just below 0xFFFFFFFF, which would be read as a pointer to zip64 sizes and not as a size.
  const uint64_t huge32 = 0xFFFFFFF0u;
  // Does not fit a 32-bit field, so the cases that use it set zip64.
  const uint64_t huge64 = uint64_t(1) << 60;
  const Case cases[] = {
      {"stored, both sizes near 4 GiB",
       claim(storedEntry("net/x", data), huge32, huge32, false)},
      {"stored, uncompressed size near 4 GiB",
       claim(storedEntry("net/x", data), data.size(), huge32, false)},
      {"stored, zip64 uncompressed size of 2^60",
       claim(storedEntry("net/x", data), data.size(), huge64, true)},
      {"deflated, uncompressed size near 4 GiB",
       claim(deflatedEntry("net/x", data), data.size() + 5, huge32, false)},
      {"deflated, zip64 uncompressed size of 2^60",
       claim(deflatedEntry("net/x", data), data.size() + 5, huge64, true)},
      {"deflated, zip64 sizes of 2^60",
       claim(deflatedEntry("net/x", data), huge64, huge64, true)},
  };
  for (const Case &c : cases) {
    std::string path = writeFile("huge.zip", buildZip({c.entry}));
    Error err = readEverything(path, {"x"});
    ASSERT_TRUE(bool(err)) << c.why;
    std::string message = messageOf(std::move(err));
    EXPECT_NE(message.find("(in " + path + ")"), std::string::npos)
        << c.why << ": " << message;
  }
  // The same entries with true sizes read back: the failures above are the
  // claims'.
  for (const RawEntry &e :
       {storedEntry("net/x", data), deflatedEntry("net/x", data)}) {
    auto reader = openOrDie(writeFile("true.zip", buildZip({e})));
    EXPECT_EQ(EXIT_ON_ERR(reader->getRecord("x")), data);
  }
}

// ----------------------------------------------------------------------------
// Writer failures

TEST_F(ZipUtilsTest, RefusedRecordsLeaveTheArchiveIntact) {
  struct Case {
    const char *why;
    const char *archiveName;
    std::string name;
    // Passed to writeRecord as the length, while the data given is the single byte "x".
    size_t size;
    const char *reason;
  };
  // The name with a NUL is built with an explicit length of 6, because a plain literal would end
  // at the NUL.
  const Case cases[] = {
      {"same name twice", "net", "model", 1,
       "a record of that name (ignoring ASCII case) was already written"},
      {"names differing in case only", "net", "MODEL", 1,
       "a record of that name (ignoring ASCII case) was already written"},
      {"NUL in the record name", "net", std::string("mo\0del", 6), 1,
       "the record name holds a NUL byte"},
      {"name longer than a zip entry name", "net", std::string(70000, 'n'), 1,
       "the name is longer than 65535 bytes"},
      // Refused before the data is read, so a short buffer is safe here.
      {"exactly 4294967295 bytes", "net", "big", 0xFFFFFFFFu,
       "a record of exactly 4294967295 bytes cannot be written"},
      {"archive name with '/'", "a/b", "other", 1,
       "the archive name \"a/b\" must be non-empty and hold no \"/\""},
      {"empty archive name", "", "other", 1,
       "the archive name \"\" must be non-empty and hold no \"/\""},
  };
  for (const Case &c : cases) {
    std::ostringstream os;
    ZipWriter writer(&os, c.archiveName);
    // With an unusable archive name no record can be written, so there is neither an earlier
    // record to set up nor an intact archive to compare afterwards.
    bool sound = std::string(c.archiveName) == "net";
    if (sound) {
      // The record that the two cases of repeated names collide with.
      ASSERT_FALSE(ERR_TO_BOOL(writer.writeRecord("model", "m", 1)));
    }
    Error err = writer.writeRecord(c.name, "x", c.size);
    EXPECT_EQ(messageOf(std::move(err)),
              "ZipWriter failed writing file " + c.name + ": " + c.reason)
        << c.why;
    if (!sound) {
      continue;
    }
    ASSERT_FALSE(ERR_TO_BOOL(writer.writeRecord("tail", "t", 1)));
    ASSERT_FALSE(ERR_TO_BOOL(writer.writeEndOfFile()));
    // The archive must equal one in which the refused record was not tried at all, so a refusal
    // may leave no partial header or padding behind.
    EXPECT_EQ(os.str(), writeArchive("net", {{"model", "m"}, {"tail", "t"}}))
        << c.why;
  }
}

TEST_F(ZipUtilsTest, FailingOutputStreamIsAnError) {
  const std::vector<Record> records = {{"model", "graph text"},
                                       {"weights", pseudoRandomBytes(500, 4)}};
  const uint64_t size = writeArchive("net", records).size();
  const char *kWriteFailed = ": writing to the output stream failed";
  struct Case {
    const char *why;
    size_t limit;
    bool seekable;
    bool failedBefore;
    const char *reason;
  };
  // The first record's data starts at 64 and the second's at 128, so a limit of 200 falls within
  // the 500 bytes of "weights". The end record is the last 22 bytes, which size - 10 cuts. With
  // size * 2 there is room enough, leaving the named cause as the only one.
  const Case cases[] = {
      {"takes nothing", 0, true, false, kWriteFailed},
      {"full inside the first header", 10, true, false, kWriteFailed},
      {"full inside the data", 200, true, false, kWriteFailed},
      {"full inside the end record", size - 10, true, false, kWriteFailed},
      {"cannot seek", size * 2, false, false,
       ": seeking in the output stream failed"},
      {"failed before writing began", size * 2, true, true,
       ": the output stream had failed before"},
  };
  for (const Case &c : cases) {
    LimitedBuffer buffer(c.limit, c.seekable);
    std::ostream os(&buffer);
    if (c.failedBefore) {
      // Set before the writer is constructed, so that it meets a stream that has already failed.
      os.setstate(std::ios::badbit);
    }
    ZipWriter writer(&os, "net");
    for (const Record &r : records) {
      // No writeRecord call reports the stream's failure; the caller learns of it from
      // writeEndOfFile, whose result must therefore be checked.
      ASSERT_FALSE(
          ERR_TO_BOOL(writer.writeRecord(r.name, r.data.data(), r.data.size())))
          << c.why;
    }
    EXPECT_EQ(messageOf(writer.writeEndOfFile()),
              std::string("ZipWriter failed writing central directory for "
                          "archive net") +
                  c.reason)
        << c.why;
  }
}

TEST_F(ZipUtilsTest, WriterDestroyedOnAFailingStreamLogsTheError) {
  LogCapture capture;
  {
    // 10 bytes hold not even the 30 fixed bytes of one local header. The writer is declared last
    // and so destroyed first, while the stream and buffer it writes to still exist.
    LimitedBuffer buffer(10, true);
    std::ostream os(&buffer);
    ZipWriter writer(&os, "net");
    ASSERT_FALSE(ERR_TO_BOOL(writer.writeRecord("model", "m", 1)));
  }
  bool logged = false;
  // Other messages may be captured too; one error with this text is enough.
  for (const auto &m : capture.messages()) {
    logged |=
        m.first == google::GLOG_ERROR &&
        m.second.find("ZipWriter failed writing central directory for "
                      "archive net: writing to the output stream failed") !=
            std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// ----------------------------------------------------------------------------

TEST(ZipWriterDeathTest, MisuseByTheCallerIsFatal) {
  // Each death test statement runs in a child process, so what the writers put into os there does
  // not reach this object and both tests can share it.
  std::ostringstream os;
  // The calls' results are turned into bools and dropped: what counts is that the process ends
  // with the given text on standard error.
  EXPECT_DEATH(
      {
        ZipWriter writer(&os, "net");
        (void)ERR_TO_BOOL(writer.writeEndOfFile());
        (void)ERR_TO_BOOL(writer.writeRecord("late", "x", 1));
      },
      "record late written to archive net after writeEndOfFile");
  EXPECT_DEATH(
      {
        ZipWriter writer(&os, "net");
        (void)ERR_TO_BOOL(writer.writeEndOfFile());
        (void)ERR_TO_BOOL(writer.writeEndOfFile());
      },
      "archive net finished twice");
}

} // namespace
