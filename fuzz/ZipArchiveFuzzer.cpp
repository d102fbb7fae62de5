// Zip archives: opening, the record table and reading every record.

#include "FuzzCommon.h"

#include "tarq/Support/ZipUtils.h"

using namespace tarq;

// Writes each input to a scratch file, opens it as an archive and reads the records present under
// five fixed names; errors are dropped, so a malformed archive ends the run normally.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Static, so the one file object is reused by later inputs.
  static fuzz::ScratchFile file(".zip");
  if (!file.write(data, size)) {
    return 0;
  }
  auto zip = ZipReader::open(file.path());
  if (!zip) {
    ERR_TO_VOID(zip.takeError(), /* log */ false);
    return 0;
  }
  for (const char *name : {"model", "weights", "weight_0", "MODEL", "x"}) {
    // Names the archive lacks are skipped, so getRecord only sees names that hasRecord confirmed.
    if ((*zip)->hasRecord(name)) {
      auto record = (*zip)->getRecord(name);
      if (!record) {
        ERR_TO_VOID(record.takeError(), /* log */ false);
      }
    }
  }
  return 0;
}
