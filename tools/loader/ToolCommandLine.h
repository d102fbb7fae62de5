#ifndef TARQ_TOOLS_LOADER_TOOLCOMMANDLINE_H
#define TARQ_TOOLS_LOADER_TOOLCOMMANDLINE_H

// How each of the three programs presents its command line: the text of
// -help (what the program does and the options it reads, wrapped to the
// terminal's usual width) and the check that every option named on the
// command line exists, with the nearest option name suggested when not.
// LLVM is built without run-time type information, so this is the one
// place that walks the registered options of all components, LLVM's own
// among them (its source is compiled without the sanitizer's checks of
// virtual pointers, which cannot see LLVM's types).

#include "tarq/Support/Error.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"

#include <string>

namespace tarq {

/// What -help says about one program.
struct ToolHelp {
  /// The program's name, as the user types it.
  llvm::StringRef name;
  /// One paragraph: what the program does.
  llvm::StringRef purpose;
  /// What follows "[options]" on the usage line; empty when the program
  /// takes no positional arguments.
  llvm::StringRef positional;
  /// The option categories listed, in this order. Categories whose name
  /// begins with "Tarq " (the backends' own) are listed after them when
  /// \p backendCategories is set.
  llvm::ArrayRef<llvm::StringRef> categories;
  bool backendCategories = true;
  /// Options of the listed categories that the program does not read.
  llvm::ArrayRef<llvm::StringRef> unusedOptions;
};

/// Lists the options \p names under the category \p to (found by its
/// name among the registered options' categories) instead of \p from;
/// nothing changes when no option has that category.
void moveOptionsToCategory(llvm::ArrayRef<llvm::StringRef> names,
                           llvm::cl::OptionCategory &from, llvm::StringRef to);

/// The description of a program that reads every option of the tools.
const ToolHelp &genericToolHelp();

/// Hides from -help (and from the option checks' suggestions) every option
/// that \p tool does not list, and completes the texts that depend on what
/// this build holds (the registered backends). Run before parsing.
void prepareToolOptions(const ToolHelp &tool);

/// Writes the -help text of \p tool to \p os: at most \p width columns.
void printToolHelp(const ToolHelp &tool, llvm::raw_ostream &os,
                   unsigned width = 80);

/// \p text broken into lines of at most \p width columns, each line
/// starting with \p indent blanks. Line breaks of \p text are kept; a
/// broken line continues under its own first word.
std::string wrapHelpText(llvm::StringRef text, unsigned indent,
                         unsigned width);

/// Whether \p argv (up to "--") asks for the help text ("-help", "--help"
/// or "-h").
bool asksForHelp(int argc, char **argv);

/// An error naming the first argument of \p argv that looks like an option
/// but names none, with the visible option nearest to it; success when
/// every option exists. Values of options that take the next argument are
/// skipped.
Error checkOptionNames(int argc, char **argv, llvm::StringRef toolName);

/// Runs \p fn with the file descriptor \p fd going to a temporary file and
/// returns what was written there.
std::string captureFileDescriptor(int fd, llvm::function_ref<void()> fn);

} // namespace tarq

#endif // TARQ_TOOLS_LOADER_TOOLCOMMANDLINE_H
