#ifndef TARQ_SUPPORT_ZIPUTILS_H
#define TARQ_SUPPORT_ZIPUTILS_H

#include "tarq/Support/Error.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringSet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

// libzip's archive handle (zip_t).
struct zip;

namespace tarq {

class FileAdapter;
class OstreamAdapter;

/// Writes a zip archive of named binary records to an output stream. Every
/// record is the entry "<archive name>/<record name>", stored or deflated,
/// and its data starts at an offset that is a multiple of 64 from the start
/// of the archive, so a reader can use a stored record in place. Used by
/// the ONNX model writer for zipped models (stored).
class ZipWriter {
public:
  /// The archive is written to \p output, which must outlive the writer and
  /// be seekable (headers are rewritten once a record's CRC is known).
  ZipWriter(std::ostream *output, const std::string &archiveName);
  ZipWriter(const ZipWriter &) = delete;
  ZipWriter &operator=(const ZipWriter &) = delete;
  /// Finishes the archive when writeEndOfFile was not called; a failure is
  /// logged.
  ~ZipWriter();

  /// Adds the record \p name holding \p size bytes at \p data, deflated at
  /// level 9 when \p compress, else stored. The bytes are copied (deflated
  /// right away); the archive is written by writeEndOfFile.
  Error writeRecord(const std::string &name, const void *data, size_t size,
                    bool compress = false);

  /// Writes all records and the central directory to the output stream.
  Error writeEndOfFile();

private:
  std::unique_ptr<OstreamAdapter> output_;
  bool finalized_ = false;
  /// Where the next record's local header will start in the archive.
  uint64_t nextHeaderOffset_ = 0;
  zip *archive_ = nullptr;
  std::string archiveName_;
  /// Lower-cased full names of the records written so far: the reader looks
  /// names up without regard to ASCII case.
  llvm::StringSet<> recordNames_;
};

/// Reads a zip archive file whose entries all live in one top-level
/// directory, the archive name, learnt from the first entry. Records are
/// found by their name inside that directory, without regard to ASCII case.
/// Everything read from the file is checked: a corrupt or truncated archive
/// is an Error. Used by the ONNX model reader for zipped models.
class ZipReader {
public:
  static Expected<std::unique_ptr<ZipReader>> open(const std::string &fileName);
  ZipReader(const ZipReader &) = delete;
  ZipReader &operator=(const ZipReader &) = delete;
  ~ZipReader();

  bool hasRecord(const std::string &name) const;
  /// The entry index of the record \p name.
  Expected<size_t> getRecordID(const std::string &name) const;
  /// The record's uncompressed bytes.
  Expected<std::string> getRecord(const std::string &name);

private:
  explicit ZipReader(std::unique_ptr<FileAdapter> input);
  Error init();
  /// " (in <file name>)", the tail of every message about the archive.
  std::string inFile() const;

  zip *archive_ = nullptr;
  std::string archiveName_;
  std::unique_ptr<FileAdapter> input_;
  /// Lower-cased entry name -> entry index (the first entry of that name).
  llvm::StringMap<uint64_t> entries_;
};

} // namespace tarq

#endif // TARQ_SUPPORT_ZIPUTILS_H
