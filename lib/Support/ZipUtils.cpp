#include "tarq/Support/ZipUtils.h"

#include "glog/logging.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

namespace {

/// Record data starts at archive offsets that are multiples of this.
constexpr uint64_t kAlignment = 64;
/// Fixed part of a local file header.
constexpr uint64_t kLocalHeaderSize = 30;
/// Header ID and data size in front of every extra field.
constexpr uint64_t kExtraFieldHeaderSize = 4;
/// The zip64 field libzip puts first in the local header of a record larger
/// than 4 GiB: its header and the two 64-bit sizes.
constexpr uint64_t kZip64LocalFieldSize = 4 + 16;
/// The padding field's header ID: the bytes "FB" read as little-endian.
constexpr zip_uint16_t kPaddingFieldId = 'F' | ('B' << 8);
/// 1980-01-01, the earliest DOS date. libzip turns a DOS time into local
/// time and back, and only a valid date survives that unchanged in every
/// time zone, which keeps the same records giving the same bytes.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
/// General purpose flag bits 1 and 2 of a deflated record: its level, here
/// the maximum.
constexpr zip_uint16_t kDeflateLevelMask = 0x0006;
constexpr zip_uint16_t kDeflateMaximum = 0x0002;
/// libzip 1.7 writes an inconsistent local header for exactly this size.
constexpr uint64_t kUnwritableSize = 0xFFFFFFFFu;
/// Entry names have a 16-bit length.
constexpr uint64_t kMaxNameLength = 0xFFFFu;
constexpr uint64_t kUnknownPosition = std::numeric_limits<uint64_t>::max();

/// A zip_error_t that is released with its holder.
struct ZipErrorHolder {
  zip_error_t value;
  ZipErrorHolder() { zip_error_init(&value); }
  ~ZipErrorHolder() { zip_error_fini(&value); }
  ZipErrorHolder(const ZipErrorHolder &) = delete;
  ZipErrorHolder &operator=(const ZipErrorHolder &) = delete;
  std::string text() { return zip_error_strerror(&value); }
};

/// Closes an open record of the archive.
struct ZipFileCloser {
  void operator()(zip_file_t *file) const { zip_fclose(file); }
};

/// A record deflated here, so that its size, and with it the place of the
/// next record, is known before libzip writes the archive. libzip copies
/// the bytes as they are: the source says they are deflated and gives their
/// CRC and sizes.
class DeflatedRecord {
public:
  /// Deflates \p size bytes at \p data at level 9; null when zlib fails
  /// (out of memory).
  static std::unique_ptr<DeflatedRecord> create(const void *data, size_t size);
  ~DeflatedRecord() { zip_error_fini(&error_); }

  uint64_t getCompressedSize() const { return compressed_.size(); }

  /// The source's callback; ZIP_SOURCE_FREE deletes the record.
  zip_int64_t handle(void *data, zip_uint64_t len, zip_source_cmd_t cmd);

private:
  DeflatedRecord() { zip_error_init(&error_); }

  std::string compressed_;
  uint64_t size_ = 0;
  uint32_t crc_ = 0;
  uint64_t position_ = 0;
  zip_error_t error_;
};

std::unique_ptr<DeflatedRecord> DeflatedRecord::create(const void *data,
                                                       size_t size) {
  std::unique_ptr<DeflatedRecord> record(new DeflatedRecord());
  record->size_ = size;
  const Bytef *in = static_cast<const Bytef *>(data);
  record->crc_ = uint32_t(crc32_z(0, in, size));
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  // Raw deflate (negative window bits): the zip entry has no zlib frame.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return nullptr;
  }
  // zlib counts in 32 bits: the input goes in chunks, the output grows as
  // zlib fills it.
  constexpr size_t kInputChunk = size_t(1) << 30;
  constexpr size_t kOutputRoom = size_t(1) << 18;
  std::string &out = record->compressed_;
  size_t consumed = 0;
  int flush = Z_NO_FLUSH;
  int status = Z_OK;
  try {
    do {
      const size_t chunk = std::min(kInputChunk, size - consumed);
      stream.next_in = const_cast<Bytef *>(in + consumed);
      stream.avail_in = uInt(chunk);
      consumed += chunk;
      flush = consumed == size ? Z_FINISH : Z_NO_FLUSH;
      do {
        const size_t before = out.size();
        out.resize(before + kOutputRoom);
        stream.next_out = reinterpret_cast<Bytef *>(&out[before]);
        stream.avail_out = uInt(kOutputRoom);
        status = deflate(&stream, flush);
        out.resize(before + kOutputRoom - stream.avail_out);
      } while (status != Z_STREAM_ERROR && stream.avail_out == 0);
    } while (status != Z_STREAM_ERROR && flush != Z_FINISH);
  } catch (const std::bad_alloc &) {
    status = Z_MEM_ERROR;
  }
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    return nullptr;
  }
  out.shrink_to_fit();
  return record;
}

zip_int64_t DeflatedRecord::handle(void *data, zip_uint64_t len,
                                   zip_source_cmd_t cmd) {
  switch (cmd) {
  case ZIP_SOURCE_OPEN:
    position_ = 0;
    return 0;
  case ZIP_SOURCE_READ: {
    const uint64_t n = std::min<uint64_t>(len, compressed_.size() - position_);
    std::memcpy(data, compressed_.data() + position_, n);
    position_ += n;
    return zip_int64_t(n);
  }
  case ZIP_SOURCE_CLOSE:
    return 0;
  case ZIP_SOURCE_FREE:
    delete this;
    return 0;
  case ZIP_SOURCE_STAT: {
    zip_stat_t *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
    if (!stat) {
      return -1;
    }
    zip_stat_init(stat);
    stat->size = size_;
    stat->comp_size = compressed_.size();
    stat->comp_method = ZIP_CM_DEFLATE;
    stat->crc = crc_;
    stat->encryption_method = ZIP_EM_NONE;
    stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                   ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    return sizeof(*stat);
  }
  case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
    zip_file_attributes_t *attributes =
        ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &error_);
    if (!attributes) {
      return -1;
    }
    attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
    attributes->general_purpose_bit_flags = kDeflateMaximum;
    attributes->general_purpose_bit_mask = kDeflateLevelMask;
    return 0;
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&error_, data, len);
  case ZIP_SOURCE_SUPPORTS:
    return zip_source_make_command_bitmap(
        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
        ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES,
        ZIP_SOURCE_SUPPORTS, -1);
  default:
    zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

zip_int64_t deflatedRecordFunc(void *state, void *data, zip_uint64_t len,
                               zip_source_cmd_t cmd) {
  return static_cast<DeflatedRecord *>(state)->handle(data, len, cmd);
}

} // namespace

namespace tarq {

/// The archive file as a seekable libzip source. Reads never go past the
/// file's size, and a read that gets fewer bytes reports that count, so
/// libzip sees a truncated archive as one.
class FileAdapter {
public:
  static Expected<std::unique_ptr<FileAdapter>>
  open(const std::string &fileName);
  ~FileAdapter() { zip_error_fini(&error_); }

  const std::string &getFileName() const { return fileName_; }
  uint64_t getSize() const { return size_; }

  zip_int64_t handle(void *data, zip_uint64_t len, zip_source_cmd_t cmd);

private:
  explicit FileAdapter(const std::string &fileName) : fileName_(fileName) {
    zip_error_init(&error_);
  }
  zip_int64_t read(void *data, uint64_t len);
  zip_int64_t fail(int zipError, int systemError = 0) {
    zip_error_set(&error_, zipError, systemError);
    return -1;
  }

  std::string fileName_;
  std::ifstream fileStream_;
  uint64_t size_ = 0;
  /// libzip's read position.
  uint64_t position_ = 0;
  /// Where fileStream_ stands; unknown after a failure.
  uint64_t streamPosition_ = 0;
  zip_error_t error_;
};

/// The output stream as a writable libzip source. Archive offsets count
/// from the stream position at which writing began; writes in sequence
/// never seek.
class OstreamAdapter {
public:
  explicit OstreamAdapter(std::ostream *output) : output_(output) {
    zip_error_init(&error_);
  }
  ~OstreamAdapter() { zip_error_fini(&error_); }

  std::ostream &stream() { return *output_; }
  /// What went wrong with the stream, empty while nothing did. libzip's
  /// text for a stream error would quote an unrelated errno.
  const std::string &getFailure() const { return failure_; }

  zip_int64_t handle(void *data, zip_uint64_t len, zip_source_cmd_t cmd);

private:
  zip_int64_t write(const void *data, uint64_t len);
  zip_int64_t fail(int zipError, int systemError = 0) {
    zip_error_set(&error_, zipError, systemError);
    return -1;
  }
  zip_int64_t failStream(int zipError, const char *failure) {
    streamPosition_ = kUnknownPosition;
    failure_ = failure;
    return fail(zipError);
  }

  std::ostream *output_;
  /// Stream position of archive offset 0.
  std::streamoff base_ = 0;
  /// Archive offset of libzip's next write.
  uint64_t writePosition_ = 0;
  /// Archive offset the stream stands at; unknown after a failure.
  uint64_t streamPosition_ = 0;
  /// Archive size written so far.
  uint64_t end_ = 0;
  std::string failure_;
  zip_error_t error_;
};

namespace {

zip_int64_t istreamReadFunc(void *state, void *data, zip_uint64_t len,
                            zip_source_cmd_t cmd) {
  return static_cast<FileAdapter *>(state)->handle(data, len, cmd);
}

zip_int64_t ostreamWriteFunc(void *state, void *data, zip_uint64_t len,
                             zip_source_cmd_t cmd) {
  return static_cast<OstreamAdapter *>(state)->handle(data, len, cmd);
}

} // namespace

Expected<std::unique_ptr<FileAdapter>>
FileAdapter::open(const std::string &fileName) {
  std::unique_ptr<FileAdapter> adapter(new FileAdapter(fileName));
  std::ifstream &file = adapter->fileStream_;
  errno = 0;
  file.open(fileName, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    std::string reason = errno ? std::string(": ") + strerror(errno) : "";
    RETURN_ERR("Cannot open file " + fileName + reason);
  }
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (!file || size < 0) {
    RETURN_ERR("istream reader failed: getting size of file " + fileName);
  }
  adapter->size_ = size;
  return adapter;
}

zip_int64_t FileAdapter::read(void *data, uint64_t len) {
  uint64_t wanted = std::min(len, size_ - position_);
  if (wanted == 0) {
    return 0;
  }
  if (streamPosition_ != position_) {
    fileStream_.clear();
    fileStream_.seekg(position_);
    if (!fileStream_) {
      streamPosition_ = kUnknownPosition;
      return fail(ZIP_ER_SEEK, errno);
    }
    streamPosition_ = position_;
  }
  fileStream_.read(static_cast<char *>(data), wanted);
  uint64_t got = fileStream_.gcount();
  if (fileStream_.bad()) {
    streamPosition_ = kUnknownPosition;
    return fail(ZIP_ER_READ, errno);
  }
  position_ += got;
  streamPosition_ = position_;
  if (got < wanted) {
    // The file ended early (it shrank since it was opened); libzip judges
    // the short count.
    fileStream_.clear();
  }
  return got;
}

zip_int64_t FileAdapter::handle(void *data, zip_uint64_t len,
                                zip_source_cmd_t cmd) {
  switch (cmd) {
  case ZIP_SOURCE_OPEN:
    position_ = 0;
    return 0;
  case ZIP_SOURCE_READ:
    return read(data, len);
  case ZIP_SOURCE_CLOSE:
  case ZIP_SOURCE_FREE:
    return 0;
  case ZIP_SOURCE_STAT: {
    zip_stat_t *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
    if (!stat) {
      return -1;
    }
    zip_stat_init(stat);
    stat->size = size_;
    stat->valid |= ZIP_STAT_SIZE;
    return sizeof(*stat);
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&error_, data, len);
  case ZIP_SOURCE_SEEK: {
    zip_int64_t offset =
        zip_source_seek_compute_offset(position_, size_, data, len, &error_);
    if (offset < 0) {
      return -1;
    }
    position_ = offset;
    return 0;
  }
  case ZIP_SOURCE_TELL:
    return position_;
  case ZIP_SOURCE_SUPPORTS:
    return zip_source_make_command_bitmap(
        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
        ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
        ZIP_SOURCE_SUPPORTS, -1);
  default:
    return fail(ZIP_ER_OPNOTSUPP);
  }
}

zip_int64_t OstreamAdapter::write(const void *data, uint64_t len) {
  if (streamPosition_ != writePosition_) {
    output_->seekp(base_ + static_cast<std::streamoff>(writePosition_));
    if (!*output_) {
      return failStream(ZIP_ER_SEEK, "seeking in the output stream failed");
    }
    streamPosition_ = writePosition_;
  }
  output_->write(static_cast<const char *>(data), len);
  if (!*output_) {
    return failStream(ZIP_ER_WRITE, "writing to the output stream failed");
  }
  writePosition_ += len;
  streamPosition_ = writePosition_;
  end_ = std::max(end_, writePosition_);
  return len;
}

zip_int64_t OstreamAdapter::handle(void *data, zip_uint64_t len,
                                   zip_source_cmd_t cmd) {
  switch (cmd) {
  case ZIP_SOURCE_STAT:
    // The way libzip is told that the archive starts out empty.
    return fail(ZIP_ER_READ, ENOENT);
  case ZIP_SOURCE_BEGIN_WRITE: {
    if (!*output_) {
      return failStream(ZIP_ER_WRITE, "the output stream had failed before");
    }
    // A stream that cannot tell its position cannot seek either; the first
    // header rewrite then fails.
    std::streamoff start = output_->tellp();
    base_ = std::max<std::streamoff>(start, 0);
    writePosition_ = streamPosition_ = end_ = 0;
    return 0;
  }
  case ZIP_SOURCE_WRITE:
    return write(data, len);
  case ZIP_SOURCE_SEEK_WRITE: {
    zip_int64_t offset = zip_source_seek_compute_offset(writePosition_, end_,
                                                        data, len, &error_);
    if (offset < 0) {
      return -1;
    }
    writePosition_ = offset;
    return 0;
  }
  case ZIP_SOURCE_TELL_WRITE:
    return writePosition_;
  case ZIP_SOURCE_COMMIT_WRITE:
    output_->flush();
    if (!*output_) {
      return failStream(ZIP_ER_WRITE, "flushing the output stream failed");
    }
    return 0;
  case ZIP_SOURCE_ROLLBACK_WRITE:
  case ZIP_SOURCE_REMOVE:
  case ZIP_SOURCE_FREE:
    return 0;
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&error_, data, len);
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_WRITABLE;
  default:
    return fail(ZIP_ER_OPNOTSUPP);
  }
}

// ----------------------------------------------------------------------------
// ZipWriter

ZipWriter::ZipWriter(std::ostream *output, const std::string &archiveName)
    : output_(std::make_unique<OstreamAdapter>(output)),
      archiveName_(archiveName) {
  CHECK(output) << "ZipWriter needs an output stream";
  ZipErrorHolder error;
  zip_source_t *source =
      zip_source_function_create(ostreamWriteFunc, output_.get(), &error.value);
  CHECK(source) << "ZipWriter failed creating archive " << archiveName << ": "
                << error.text();
  // No I/O happens here: the source says the archive starts empty.
  archive_ =
      zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error.value);
  CHECK(archive_) << "ZipWriter failed creating archive " << archiveName << ": "
                  << error.text();
}

ZipWriter::~ZipWriter() {
  if (!finalized_) {
    ERR_TO_VOID(writeEndOfFile());
  }
  if (archive_) {
    zip_discard(archive_);
  }
}

Error ZipWriter::writeRecord(const std::string &name, const void *data,
                             size_t size, bool compress) {
  CHECK(!finalized_) << "ZipWriter: record " << name << " written to archive "
                     << archiveName_ << " after writeEndOfFile";
  CHECK(data || size == 0) << "ZipWriter: record " << name << " has no data";
  const std::string what = "ZipWriter failed writing file " + name + ": ";
  // The reader takes the archive name from the first entry, up to its "/".
  if (archiveName_.empty() ||
      archiveName_.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    RETURN_ERR(what + "the archive name \"" + archiveName_ +
               "\" must be non-empty and hold no \"/\"");
  }
  if (name.find('\0') != std::string::npos) {
    RETURN_ERR(what + "the record name holds a NUL byte");
  }
  const std::string fullName = archiveName_ + "/" + name;
  if (fullName.size() > kMaxNameLength) {
    RETURN_ERR(what + "the name is longer than 65535 bytes");
  }
  if (size == kUnwritableSize) {
    RETURN_ERR(what + "a record of exactly 4294967295 bytes cannot be written");
  }
  std::string key = llvm::StringRef(fullName).lower();
  if (recordNames_.count(key)) {
    RETURN_ERR(what + "a record of that name (ignoring ASCII case) was "
                      "already written");
  }

  // libzip reads the data when the archive is closed; it frees the copy.
  zip_source_t *source = nullptr;
  uint64_t storedSize = size;
  if (compress) {
    std::unique_ptr<DeflatedRecord> record = DeflatedRecord::create(data, size);
    if (!record) {
      RETURN_ERR(what + "deflating it failed (out of memory)");
    }
    storedSize = record->getCompressedSize();
    if (storedSize == kUnwritableSize) {
      RETURN_ERR(what + "a record deflated to exactly 4294967295 bytes "
                        "cannot be written");
    }
    source = zip_source_function(archive_, deflatedRecordFunc, record.get());
    if (!source) {
      RETURN_ERR(what + zip_strerror(archive_));
    }
    // The source owns the record from here on and frees it.
    record.release();
  } else {
    void *copy = nullptr;
    if (size > 0) {
      copy = malloc(size);
      if (!copy) {
        RETURN_ERR(what + "out of memory");
      }
      memcpy(copy, data, size);
    }
    source = zip_source_buffer(archive_, copy, size, 1);
    if (!source) {
      free(copy);
      RETURN_ERR(what + zip_strerror(archive_));
    }
  }
  zip_int64_t index =
      zip_file_add(archive_, fullName.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    RETURN_ERR(what + zip_strerror(archive_));
  }

  // libzip writes entries in index order, without data descriptors, and
  // puts its own zip64 field first when either size passes 32 bits (both
  // are known here), so the data start is known now.
  uint64_t dataStart = nextHeaderOffset_ + kLocalHeaderSize + fullName.size() +
                       kExtraFieldHeaderSize;
  if (size > std::numeric_limits<uint32_t>::max() ||
      storedSize > std::numeric_limits<uint32_t>::max()) {
    dataStart += kZip64LocalFieldSize;
  }
  uint64_t padding = (kAlignment - dataStart % kAlignment) % kAlignment;
  const std::string paddingBytes(padding, 'Z');
  // A deflated record keeps the method its source gives, so that libzip
  // copies the bytes instead of deflating them again.
  if ((!compress &&
       zip_set_file_compression(archive_, index, ZIP_CM_STORE, 0) < 0) ||
      zip_file_set_dostime(archive_, index, 0, kDosDate, 0) < 0 ||
      zip_file_extra_field_set(
          archive_, index, kPaddingFieldId, ZIP_EXTRA_FIELD_NEW,
          reinterpret_cast<const zip_uint8_t *>(paddingBytes.data()), padding,
          ZIP_FL_LOCAL) < 0) {
    std::string reason = zip_strerror(archive_);
    zip_delete(archive_, index);
    RETURN_ERR(what + reason);
  }
  recordNames_.insert(key);
  nextHeaderOffset_ = dataStart + padding + storedSize;
  return Error::success();
}

Error ZipWriter::writeEndOfFile() {
  CHECK(!finalized_) << "ZipWriter: archive " << archiveName_
                     << " finished twice";
  finalized_ = true;
  const std::string what =
      "ZipWriter failed writing central directory for archive " + archiveName_;
  if (recordNames_.empty()) {
    // libzip writes nothing for an archive without entries; the empty zip
    // archive is an end-of-central-directory record alone.
    zip_discard(archive_);
    archive_ = nullptr;
    static const char emptyArchive[22] = {'P', 'K', 5, 6};
    std::ostream &os = output_->stream();
    os.write(emptyArchive, sizeof(emptyArchive));
    os.flush();
    RETURN_ERR_IF_NOT(os, what + ".");
    return Error::success();
  }
  if (zip_close(archive_) < 0) {
    std::string reason = output_->getFailure().empty()
                             ? std::string(zip_strerror(archive_))
                             : output_->getFailure();
    zip_discard(archive_);
    archive_ = nullptr;
    RETURN_ERR(what + ": " + reason);
  }
  archive_ = nullptr;
  RETURN_ERR_IF_NOT(output_->stream(), what + ".");
  return Error::success();
}

// ----------------------------------------------------------------------------
// ZipReader

ZipReader::ZipReader(std::unique_ptr<FileAdapter> input)
    : input_(std::move(input)) {}

ZipReader::~ZipReader() {
  // Closes the source before the adapter it reads from goes away.
  if (archive_) {
    zip_discard(archive_);
  }
}

std::string ZipReader::inFile() const {
  return " (in " + input_->getFileName() + ")";
}

Expected<std::unique_ptr<ZipReader>>
ZipReader::open(const std::string &fileName) {
  std::unique_ptr<FileAdapter> input;
  ASSIGN_VALUE_OR_RETURN_ERR(input, FileAdapter::open(fileName));
  std::unique_ptr<ZipReader> reader(new ZipReader(std::move(input)));
  RETURN_IF_ERR(reader->init());
  return reader;
}

Error ZipReader::init() {
  ZipErrorHolder error;
  zip_source_t *source =
      zip_source_function_create(istreamReadFunc, input_.get(), &error.value);
  if (!source) {
    RETURN_ERR("ZipStreamReader failed reading zip archive: " + error.text() +
               inFile());
  }
  // Consistency checks compare every local header with the central
  // directory and keep records inside the file.
  archive_ =
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error.value);
  if (!archive_) {
    zip_source_free(source);
    RETURN_ERR("ZipStreamReader failed reading zip archive: " + error.text() +
               inFile());
  }

  zip_int64_t numEntries = zip_get_num_entries(archive_, 0);
  if (numEntries <= 0) {
    RETURN_ERR("archive does not contain any files" + inFile());
  }
  for (zip_int64_t i = 0; i < numEntries; ++i) {
    const char *name = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
    if (!name) {
      RETURN_ERR(std::string("ZipStreamReader failed getting filename: ") +
                 zip_strerror(archive_) + inFile());
    }
    llvm::StringRef nameRef(name);
    if (i == 0) {
      size_t slash = nameRef.find('/');
      if (slash == llvm::StringRef::npos) {
        RETURN_ERR("file in archive is not in a subdirectory: " +
                   nameRef.str() + inFile());
      }
      archiveName_ = nameRef.substr(0, slash).str();
    }
    entries_.try_emplace(nameRef.lower(), i);
  }
  return Error::success();
}

bool ZipReader::hasRecord(const std::string &name) const {
  return entries_.count(llvm::StringRef(archiveName_ + "/" + name).lower());
}

Expected<size_t> ZipReader::getRecordID(const std::string &name) const {
  const std::string fullName = archiveName_ + "/" + name;
  auto it = entries_.find(llvm::StringRef(fullName).lower());
  if (it == entries_.end()) {
    RETURN_ERR("file not found: " + fullName + inFile());
  }
  return static_cast<size_t>(it->second);
}

Expected<std::string> ZipReader::getRecord(const std::string &name) {
  size_t index;
  ASSIGN_VALUE_OR_RETURN_ERR(index, getRecordID(name));

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) < 0 ||
      !(stat.valid & ZIP_STAT_SIZE)) {
    RETURN_ERR("ZipStreamReader failed retrieving file meta-data for " + name +
               ": " + zip_strerror(archive_) + inFile());
  }
  const std::string what = "ZipStreamReader failed reading file " + name + ": ";
  std::unique_ptr<zip_file_t, ZipFileCloser> file(
      zip_fopen_index(archive_, index, 0));
  if (!file) {
    RETURN_ERR(what + zip_strerror(archive_) + inFile());
  }

  // The directory's size is a claim: memory beyond the file's own size is
  // taken only as the bytes really arrive (a compressed record may be
  // larger than the file).
  const uint64_t claimed = stat.size;
  std::string data(std::min(claimed, input_->getSize()), '\0');
  uint64_t have = 0;
  while (have < claimed) {
    if (have == data.size()) {
      data.resize(std::min(claimed, std::max<uint64_t>(2 * have, 1 << 16)));
    }
    zip_int64_t got = zip_fread(file.get(), &data[have], data.size() - have);
    if (got < 0) {
      RETURN_ERR(what + zip_error_strerror(zip_file_get_error(file.get())) +
                 inFile());
    }
    if (got == 0) {
      RETURN_ERR(what + "it holds fewer bytes than its directory entry says" +
                 inFile());
    }
    have += got;
  }
  // Reading on to the end is what makes libzip check the CRC.
  char extra;
  zip_int64_t got = zip_fread(file.get(), &extra, 1);
  if (got < 0) {
    RETURN_ERR(what + zip_error_strerror(zip_file_get_error(file.get())) +
               inFile());
  }
  if (got > 0) {
    RETURN_ERR(what + "it holds more bytes than its directory entry says" +
               inFile());
  }
  return data;
}

} // namespace tarq
