#ifndef TARQ_LLVMIRCODEGEN_BUNDLESAVER_H
#define TARQ_LLVMIRCODEGEN_BUNDLESAVER_H

#include "tarq/LLVMIRCodeGen/AllocationsInfo.h"
#include "tarq/LLVMIRCodeGen/CommandLine.h"
#include "tarq/Support/Error.h"
#include "tarq/Support/OutputFile.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/MemoryBufferRef.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace llvm {
class Function;
class Module;
class raw_ostream;
class raw_pwrite_stream;
} // namespace llvm

namespace tarq {

class Constant;
class IRFunction;
class LLVMBackend;
class LLVMIRGen;
class Placeholder;
class Storage;
class WeightVar;

/// Writes one ahead-of-time bundle: the object file (or an archive with
/// prebuilt objects) of one or more IR functions laid out in one memory
/// layout, the image of the constant-weights area (binary, and C array text
/// for the static API) and the C header that tells the application the
/// memory sizes, the placeholder offsets and the entry functions. The LLVM
/// backend makes one per bundle, saves functions into it under entry names
/// and then produces the files once. Target backends reach the header
/// through their generator's getBundleHeaderExtra() and the archive through
/// their generator's bundle objects and registry of prebuilt objects.
class BundleSaver {
public:
  /// One saved entry point. The IR function is the caller's and must live
  /// until the bundle is produced.
  struct SavedIRFunction {
    std::string entryName;
    const IRFunction *savedF{nullptr};
    /// The generated code, under a private name; null until generated.
    llvm::Function *llvmF{nullptr};
  };

  /// (weight, constant) pairs of the constant-weights area.
  using WeightConstant = std::pair<const WeightVar *, const Constant *>;

  /// \p outputDir receives the files, named after \p bundleName. init()
  /// must succeed before anything is saved.
  BundleSaver(const LLVMBackend &llvmBackend, llvm::StringRef outputDir,
              llvm::StringRef bundleName);
  virtual ~BundleSaver();

  /// Sets up the generator's target machine (with the bundle code model)
  /// and loads the kernel library.
  virtual Error init();

  /// Lays \p F out after the functions saved before it and generates its
  /// code; the entry function \p entryName (legalized) calls that code.
  virtual Error save(llvm::StringRef entryName, const IRFunction *F);
  /// Writes every file of the bundle; once per saver. Either every file is
  /// written or, after an error, none is left.
  virtual Error produceBundle();

  /// The names of the files, without the output directory.
  std::string getBaseName() const;
  std::string getPath(llvm::StringRef suffix) const;

  /// Every graph placeholder of the saved functions once, in the order the
  /// saved functions (in saving order) first use them.
  std::vector<const Placeholder *> findPlaceholders() const;
  /// One pair per offset of the constant-weights area, ascending; of pairs
  /// at one offset the first in saving order is kept.
  std::vector<WeightConstant> findConstantWeights() const;
  /// The weight of the first saved function that has one for \p S.
  const WeightVar *getWeightForNode(const Storage *S) const;

  LLVMIRGen &getLLVMIRGen() { return *irgen_; }
  const AllocationsInfo &getAllocationsInfo() const { return allocationsInfo_; }
  llvm::ArrayRef<SavedIRFunction> getSavedIRFunctions() const {
    return savedIRFunctions_;
  }

  /// Gives \p take the exact image of the constant-weights area in order,
  /// range by range: the constants' own bytes and the zeros between them,
  /// without a copy of the whole.
  void
  forEachWeightsRange(llvm::function_ref<void(llvm::ArrayRef<uint8_t>)> take)
      const;
  /// The text of the header file.
  std::string getHeaderText() const;
  /// The header's lines on the files that fill the memory areas and on the
  /// kind of executable the object is built for.
  std::string getFilesNote() const;
  /// The weights as C array elements: " 0X%02X," per byte, a line break
  /// after every 20th byte and one after the last.
  static std::string getWeightsText(llvm::ArrayRef<uint8_t> bytes);

protected:
  /// The files of one bundle in their set; those its options do not ask
  /// for are null.
  struct Files {
    OutputFile *object{nullptr};
    /// With "llvm-save-asm" (and the external tools, only with "llvm-opt").
    OutputFile *assembly{nullptr};
    /// The external tools' input, and their optimized bitcode.
    OutputFile *bitcode{nullptr};
    OutputFile *optimized{nullptr};
    OutputFile *weights{nullptr};
    OutputFile *header{nullptr};
    /// The weights as C array elements, for the static API.
    OutputFile *weightsText{nullptr};
  };

  virtual Error performBundleMemoryAllocation();
  /// An error unless \p name can be exported as an entry function.
  virtual Error checkEntryName(llvm::StringRef name) const;
  /// An error when the names of the header (its macros, the entry
  /// functions, the configuration record) clash with each other or with
  /// the names of the C standard headers: such a header would not compile
  /// after them.
  virtual Error checkHeaderNames() const;
  virtual Error emitBundleEntryFunction(SavedIRFunction &savedF);
  virtual void emitSymbolTable();
  virtual Error emitBundleConfig();
  /// One file of the bundle: where it goes in Files, its name's suffix,
  /// what the messages call it and whether it is text.
  struct FileSpec {
    OutputFile *Files::*member;
    const char *suffix;
    const char *what;
    bool text;
  };
  /// The files the options ask for, in the order they are moved into place.
  std::vector<FileSpec> getFileSpecs() const;
  OutputFileMessage describeFile(const FileSpec &spec) const;
  /// An error when a file of the bundle could not be put in place; nothing
  /// is opened or made.
  virtual Error checkFiles() const;
  /// Opens every file of the bundle in \p set, before any is written.
  virtual Expected<Files> openFiles(OutputFileSet &set) const;
  /// Finishes the code and writes every file; the body of produceBundle.
  virtual Error writeBundle();
  /// Generates the module's object code into \p object (and assembly text
  /// into \p assembly, when given), in process.
  virtual Error emitObject(llvm::raw_pwrite_stream &object,
                           llvm::raw_pwrite_stream *assembly);
  /// Writes the module as bitcode and compiles it with the external tools,
  /// which write the files' temporaries.
  virtual Error compileWithExternalTools(const Files &files);
  /// With bundle objects, replaces the object file by an archive of it and
  /// the named prebuilt objects.
  virtual Error
  createBundleArchive(OutputFile &object,
                      llvm::ArrayRef<llvm::MemoryBufferRef> objectRegistry,
                      llvm::ArrayRef<std::string> bundleObjects);
  virtual void saveWeights(llvm::raw_ostream &os) const;
  virtual void saveWeightsText(llvm::raw_ostream &os) const;
  virtual void saveHeader(llvm::raw_ostream &os) const;

  /// The C macro name of a placeholder in the static API.
  std::string getOffsetMacroName(const Placeholder *PH) const;

  const LLVMBackend &backend_;
  std::string outputDir_;
  AllocationsInfo allocationsInfo_;
  std::unique_ptr<LLVMIRGen> irgen_;
  std::vector<SavedIRFunction> savedIRFunctions_;
  BundleApiType bundleAPI_;
  /// The backend's options with the bundle code model.
  LLVMBackendOptions options_;
  /// Every storage node of the saved functions by name: two different
  /// nodes of one name would share a symbol of the layout.
  llvm::StringMap<const Storage *> storageByName_;
  bool produced_{false};
};

} // namespace tarq

#endif // TARQ_LLVMIRCODEGEN_BUNDLESAVER_H
