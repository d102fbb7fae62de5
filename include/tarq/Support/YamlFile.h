#ifndef TARQ_SUPPORT_YAMLFILE_H
#define TARQ_SUPPORT_YAMLFILE_H

#include "tarq/Support/Error.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/YAMLTraits.h"

#include <memory>
#include <string>

namespace tarq {

namespace detail {
/// Collects the YAML reader's diagnostics so that an error can carry them.
struct YamlDiagnostics {
  std::string text;

  static void handler(const llvm::SMDiagnostic &diag, void *context) {
    auto *self = static_cast<YamlDiagnostics *>(context);
    if (!self->text.empty()) {
      self->text += "; ";
    }
    self->text +=
        strFormat("line %d: ", diag.getLineNo()) + diag.getMessage().str();
  }
};

/// Refuses a YAML text that LLVM's YAML reader cannot be handed safely: a
/// syntax error, an alias anywhere (the reader crashes on some, such as
/// "%YAML 1.2" followed by "[*a]"), or collections nested more than 64
/// deep (the reader descends them recursively). The text is walked with
/// LLVM's YAML parser alone, which builds nothing. Aliases are no part of
/// the files tarq reads, so refusing them loses nothing.
Error checkYamlIsWalkable(llvm::StringRef text, llvm::StringRef fileName);
} // namespace detail

/// Reads the single YAML document of \p fileName into \p value through its
/// YAML traits, announcing the file on standard output. A file that cannot
/// be read, or whose content does not have the shape of T (a missing or
/// unknown key, a word outside an enumeration, broken syntax, an alias), is
/// an error that names the file and the reader's diagnostics. A file without a
/// document leaves \p value as it was.
template <typename T> Error readYamlFile(llvm::StringRef fileName, T &value) {
  outs() << "Deserialize from " << fileName << "\n";
  auto buffer = llvm::MemoryBuffer::getFile(fileName, /*IsText=*/true);
  if (!buffer) {
    return MAKE_ERR("Could not read file " + fileName.str() + ": " +
                    buffer.getError().message());
  }
  RETURN_IF_ERR(detail::checkYamlIsWalkable((*buffer)->getBuffer(), fileName));
  detail::YamlDiagnostics diags;
  llvm::yaml::Input yin((*buffer)->getBuffer(), nullptr,
                        &detail::YamlDiagnostics::handler, &diags);
  yin >> value;
  if (yin.error()) {
    return MAKE_ERR("Malformed YAML file " + fileName.str() + ": " +
                    (diags.text.empty() ? yin.error().message() : diags.text));
  }
  return Error::success();
}

/// Writes \p value as one YAML document to \p fileName, replacing what was
/// there (as every output file, whole or not at all), with lines wrapped at
/// \p wrapColumn.
template <typename T>
Error writeYamlFile(llvm::StringRef fileName, T &value, int wrapColumn = 70) {
  const std::string name = fileName.str();
  std::unique_ptr<OutputFile> file;
  ASSIGN_VALUE_OR_RETURN_ERR(
      file, OutputFile::create(
                fileName,
                [name](bool writing, llvm::StringRef reason) {
                  return (writing ? "Could not write file "
                                  : "Could not open output file ") +
                         name + ": " + reason.str();
                },
                /*text=*/true));
  {
    llvm::yaml::Output yout(file->os(), nullptr, wrapColumn);
    yout << value;
  }
  return file->commit();
}

} // namespace tarq

#endif // TARQ_SUPPORT_YAMLFILE_H
