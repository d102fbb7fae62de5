#include "ToolCommandLine.h"

#include "tarq/Support/Support.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <unistd.h>

namespace tarq {

namespace cl = llvm::cl;

namespace {

/// The categories of the compile pipeline and the runtime, which every
/// program reads; listed after the program's own.
constexpr llvm::StringRef sharedCategories[] = {
    "How to export the Tarq Intermediate Representation/Graphs",
    "ONNX Model Loader Options",
    "TensorFlowLite Model Loader Options",
    "Model Loader Options",
    "Graph Optimizations Options",
    "IR Optimizer Options",
    "Tarq Partitioner Options",
    "Tarq Backend Utils Options",
    "HostManager Options",
    "Target Options",
};

/// Categories that begin with "Tarq " and yet are no backend's: the
/// process-wide flags are set through their own names.
constexpr llvm::StringRef unlistedTarqCategories[] = {
    "Tarq Flags Lib CmdLine Options",
};

/// LLVM's own category of -help and -version, shown by every program.
constexpr llvm::StringRef genericCategoryName = "Generic Options";

constexpr llvm::StringRef genericOwnCategories[] = {
    "Loader Options",       "Bundle Options",           "Executor Options",
    "Image Loader Options", "Image Processing Options", "Harrier Options",
    "Osprey Options",
};

/// Every option of the process once: the named ones and the positional.
std::vector<cl::Option *> allOptions() {
  std::vector<cl::Option *> options;
  llvm::SmallPtrSet<cl::Option *, 32> seen;
  for (auto &entry : cl::getRegisteredOptions()) {
    if (seen.insert(entry.second).second) {
      options.push_back(entry.second);
    }
  }
  for (cl::Option *O : cl::TopLevelSubCommand->PositionalOpts) {
    if (seen.insert(O).second) {
      options.push_back(O);
    }
  }
  return options;
}

/// Without LLVM's run-time type information an alias is known by the
/// description that every alias of the programs and of LLVM has.
bool isAlias(const cl::Option *O) {
  return O->HelpStr.startswith("Alias for ");
}

/// The name of the option an alias stands for, from its "Alias for -name"
/// description; empty when the description says otherwise.
llvm::StringRef aliasTarget(const cl::Option &alias) {
  llvm::StringRef text = alias.HelpStr;
  if (!text.consume_front("Alias for ")) {
    return "";
  }
  return text.ltrim('-').trim();
}

bool isShownCategory(const ToolHelp &tool, llvm::StringRef name) {
  if (name == genericCategoryName || llvm::is_contained(tool.categories, name)) {
    return true;
  }
  if (!tool.backendCategories) {
    return false;
  }
  if (llvm::is_contained(sharedCategories, name)) {
    return true;
  }
  return name.startswith("Tarq ") &&
         !llvm::is_contained(unlistedTarqCategories, name);
}

/// The categories of \p tool in the order -help lists them.
std::vector<cl::OptionCategory *>
shownCategories(const ToolHelp &tool,
                const std::vector<cl::Option *> &options) {
  std::vector<cl::OptionCategory *> found;
  for (cl::Option *O : options) {
    for (cl::OptionCategory *C : O->Categories) {
      if (isShownCategory(tool, C->getName()) && !llvm::is_contained(found, C)) {
        found.push_back(C);
      }
    }
  }
  auto rank = [&](const cl::OptionCategory *C) -> size_t {
    llvm::StringRef name = C->getName();
    if (name == genericCategoryName) {
      return ~size_t(0);
    }
    auto own = llvm::find(tool.categories, name);
    if (own != tool.categories.end()) {
      return size_t(own - tool.categories.begin());
    }
    auto shared = llvm::find(sharedCategories, name);
    if (shared != std::end(sharedCategories)) {
      return 1000 + size_t(shared - std::begin(sharedCategories));
    }
    return 2000;
  };
  std::stable_sort(found.begin(), found.end(),
                   [&](const cl::OptionCategory *a, const cl::OptionCategory *b) {
                     const size_t ra = rank(a);
                     const size_t rb = rank(b);
                     if (ra != rb) {
                       return ra < rb;
                     }
                     return a->getName() < b->getName();
                   });
  return found;
}

bool isVisible(const cl::Option &O) {
  return O.getOptionHiddenFlag() == cl::NotHidden;
}

/// The option's name and value as LLVM's own help prints them
/// ("-name=<value>"), and the values of an enumeration with their texts.
struct OptionForm {
  std::string head;
  std::vector<std::pair<std::string, std::string>> values;
};

OptionForm optionForm(const cl::Option &O) {
  // LLVM's parsers know the value's name and the enumeration's values;
  // their printer is the one place that tells them.
  llvm::outs().flush();
  const std::string printed = captureFileDescriptor(STDOUT_FILENO, [&] {
    O.printOptionInfo(O.getOptionWidth());
    llvm::outs().flush();
  });
  OptionForm form;
  form.head = "-" + O.ArgStr.str();
  llvm::SmallVector<llvm::StringRef, 8> lines;
  llvm::StringRef(printed).split(lines, '\n');
  bool headDone = false;
  for (llvm::StringRef line : lines) {
    llvm::StringRef trimmed = line.ltrim();
    if (trimmed.startswith("=") && line.startswith("    =")) {
      size_t end = trimmed.find(' ');
      llvm::StringRef name = trimmed.substr(0, end);
      llvm::StringRef desc;
      size_t dash = trimmed.find(" -   ");
      if (dash != llvm::StringRef::npos) {
        desc = trimmed.substr(dash + 5).trim();
      }
      form.values.emplace_back(name.str(), desc.str());
      continue;
    }
    if (headDone) {
      continue;
    }
    llvm::StringRef rest = trimmed.ltrim('-');
    if (!rest.consume_front(O.ArgStr)) {
      continue;
    }
    // Prefer the line that names the value, when the option prints two.
    if (rest.startswith("=<") || rest.startswith("[=<")) {
      size_t close = rest.find('>');
      if (close != llvm::StringRef::npos) {
        size_t end = close + 1;
        if (rest.startswith("[") && end < rest.size() && rest[end] == ']') {
          end++;
        }
        form.head = "-" + O.ArgStr.str() + rest.substr(0, end).str();
        headDone = true;
      }
    }
  }
  return form;
}

/// \p head on one line, or broken at a blank (inside a long value name)
/// with the rest under the description.
std::string optionHeadLines(llvm::StringRef head, unsigned width) {
  if (head.size() <= width) {
    return head.str() + "\n";
  }
  size_t cut = head.substr(0, width).rfind(' ');
  if (cut == llvm::StringRef::npos || cut < 4) {
    return head.str() + "\n";
  }
  return head.substr(0, cut).str() + "\n" +
         wrapHelpText(head.substr(cut + 1), 6, width);
}

void printOption(const cl::Option &O, llvm::ArrayRef<std::string> aliases,
                 llvm::raw_ostream &os, unsigned width) {
  OptionForm form = optionForm(O);
  std::string head = "  " + form.head;
  if (!aliases.empty()) {
    head += " (or";
    for (const std::string &alias : aliases) {
      head += " -" + alias;
    }
    head += ")";
  }
  os << optionHeadLines(head, width);
  if (!O.HelpStr.trim().empty()) {
    os << wrapHelpText(O.HelpStr, 6, width);
  }
  size_t longest = 0;
  for (const auto &entry : form.values) {
    longest = std::max(longest, entry.first.size());
  }
  // Each value's text in a column of its own.
  const unsigned valueIndent = 8;
  const unsigned textIndent = unsigned(valueIndent + longest + 2);
  for (const auto &entry : form.values) {
    std::string text = entry.second.empty()
                           ? std::string(textIndent, ' ') + "\n"
                           : wrapHelpText(entry.second, textIndent, width);
    text.replace(valueIndent, entry.first.size(), entry.first);
    os << text;
  }
}

} // namespace

void moveOptionsToCategory(llvm::ArrayRef<llvm::StringRef> names,
                           cl::OptionCategory &from, llvm::StringRef to) {
  cl::OptionCategory *category = nullptr;
  for (cl::Option *O : allOptions()) {
    for (cl::OptionCategory *C : O->Categories) {
      if (C->getName() == to) {
        category = C;
      }
    }
  }
  if (!category) {
    return;
  }
  auto &registered = cl::getRegisteredOptions();
  for (llvm::StringRef name : names) {
    auto it = registered.find(name);
    if (it == registered.end()) {
      continue;
    }
    auto &categories = it->second->Categories;
    std::replace(categories.begin(), categories.end(), &from, category);
  }
}

const ToolHelp &genericToolHelp() {
  static const ToolHelp help = {
      "tarq",
      "Loads a trained neural network model, compiles it and runs it or "
      "writes it as a bundle.",
      "<input files>",
      genericOwnCategories,
      true,
      {}};
  return help;
}

void prepareToolOptions(const ToolHelp &tool) {
  // The hidden flags as the components registered them, so that another
  // parse (of another program's command line, in tests) starts from them.
  static std::map<cl::Option *, cl::OptionHidden> registered;
  const std::vector<cl::Option *> options = allOptions();
  for (cl::Option *O : options) {
    auto it = registered.emplace(O, O->getOptionHiddenFlag()).first;
    O->setHiddenFlag(it->second);
  }
  for (cl::Option *O : options) {
    bool shown = false;
    for (cl::OptionCategory *C : O->Categories) {
      shown |= isShownCategory(tool, C->getName());
    }
    if (!shown) {
      O->setHiddenFlag(cl::ReallyHidden);
      continue;
    }
    llvm::StringRef name = isAlias(O) ? aliasTarget(*O) : O->ArgStr;
    if (llvm::is_contained(tool.unusedOptions, name)) {
      O->setHiddenFlag(cl::ReallyHidden);
    }
  }
}

std::string wrapHelpText(llvm::StringRef text, unsigned indent,
                         unsigned width) {
  const unsigned room = width > indent + 20 ? width - indent : 20;
  std::string out;
  llvm::SmallVector<llvm::StringRef, 16> lines;
  text.rtrim().split(lines, '\n');
  for (llvm::StringRef rawLine : lines) {
    std::string expanded;
    for (char c : rawLine) {
      if (c == '\t') {
        expanded += "  ";
      } else {
        expanded += c;
      }
    }
    llvm::StringRef line = llvm::StringRef(expanded).rtrim();
    if (line.empty()) {
      out += "\n";
      continue;
    }
    // A line that fits keeps its own spacing (columns of a table).
    if (line.size() <= room) {
      out += std::string(indent, ' ') + line.str() + "\n";
      continue;
    }
    const size_t lead = line.size() - line.ltrim().size();
    llvm::StringRef body = line.ltrim();
    // A broken list item continues under its text, not under its mark.
    size_t hang = lead;
    if (body.startswith("- ")) {
      hang += 2;
    } else if (body.size() > 2 && std::isdigit(static_cast<unsigned char>(
                                      body[0])) &&
               body.substr(1, 2) == ". ") {
      hang += 3;
    }
    std::string current(lead, ' ');
    bool empty = true;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find(' ', pos);
      if (end == llvm::StringRef::npos) {
        end = body.size();
      }
      llvm::StringRef word = body.slice(pos, end);
      pos = end;
      while (pos < body.size() && body[pos] == ' ') {
        pos++;
      }
      if (word.empty()) {
        continue;
      }
      if (!empty && current.size() + 1 + word.size() > room) {
        out += std::string(indent, ' ') + current + "\n";
        current = std::string(hang, ' ');
        empty = true;
      }
      if (!empty) {
        current += ' ';
      }
      current += word.str();
      empty = false;
    }
    out += std::string(indent, ' ') + current + "\n";
  }
  return out;
}

void printToolHelp(const ToolHelp &tool, llvm::raw_ostream &os,
                   unsigned width) {
  const std::vector<cl::Option *> options = allOptions();
  os << wrapHelpText("OVERVIEW: " + tool.purpose.str(), 0, width) << "\n"
     << "The Tarq compiler: Tarq is a compiler for neural network "
        "accelerators.\n\n";
  os << "USAGE: " << tool.name << " [options]";
  if (!tool.positional.empty()) {
    os << " " << tool.positional;
  }
  os << "\n\n";
  for (cl::Option *O : cl::TopLevelSubCommand->PositionalOpts) {
    if (!tool.positional.empty() && isVisible(*O) && !O->HelpStr.empty()) {
      os << wrapHelpText(O->HelpStr, 2, width) << "\n";
    }
  }

  // Aliases are listed with the option they stand for.
  std::map<std::string, std::vector<std::string>> aliases;
  for (cl::Option *O : options) {
    if (isAlias(O) && O->getOptionHiddenFlag() != cl::ReallyHidden) {
      llvm::StringRef target = aliasTarget(*O);
      if (!target.empty()) {
        aliases[target.str()].push_back(O->ArgStr.str());
      }
    }
  }

  os << "OPTIONS:\n";
  llvm::SmallPtrSet<cl::Option *, 32> printed;
  for (cl::OptionCategory *C : shownCategories(tool, options)) {
    std::vector<cl::Option *> members;
    for (cl::Option *O : options) {
      if (!isVisible(*O) || isAlias(O) || O->ArgStr.empty() ||
          printed.count(O) || !llvm::is_contained(O->Categories, C)) {
        continue;
      }
      members.push_back(O);
    }
    if (members.empty()) {
      continue;
    }
    std::sort(members.begin(), members.end(),
              [](const cl::Option *a, const cl::Option *b) {
                return a->ArgStr < b->ArgStr;
              });
    os << "\n" << C->getName() << ":\n";
    if (!C->getDescription().empty()) {
      os << wrapHelpText(C->getDescription(), 0, width);
    }
    os << "\n";
    for (cl::Option *O : members) {
      printed.insert(O);
      std::vector<std::string> names = aliases[O->ArgStr.str()];
      std::sort(names.begin(), names.end());
      printOption(*O, names, os, width);
    }
  }
}

bool asksForHelp(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    llvm::StringRef arg = argv[i];
    if (arg == "--") {
      return false;
    }
    if (arg == "-help" || arg == "--help" || arg == "-h" || arg == "--h") {
      return true;
    }
  }
  return false;
}

namespace {

/// Whether LLVM's parser reads \p name as an option that prefixes its value
/// ("-O3"), or as a group of one-letter options ("-xyz" for -x -y -z), of
/// which only the last may take a value.
bool isPrefixedOrGrouped(llvm::StringRef name) {
  auto &registered = cl::getRegisteredOptions();
  for (auto &entry : registered) {
    const cl::Option *O = entry.second;
    const bool prefix = O->getFormattingFlag() == cl::Prefix ||
                        O->getFormattingFlag() == cl::AlwaysPrefix;
    if (prefix && name.size() > entry.first().size() &&
        name.startswith(entry.first())) {
      return true;
    }
  }
  for (size_t i = 0; i < name.size(); i++) {
    auto it = registered.find(name.substr(i, 1));
    if (it == registered.end() || !(it->second->getMiscFlags() & cl::Grouping)) {
      return false;
    }
    if (i + 1 < name.size() &&
        it->second->getValueExpectedFlag() == cl::ValueRequired) {
      return false;
    }
  }
  return true;
}

/// The name that -help lists nearest to \p name, or empty when none is
/// near enough to be meant.
std::string nearestOptionName(llvm::StringRef name) {
  std::string best;
  unsigned bestDistance = ~0u;
  for (auto &entry : cl::getRegisteredOptions()) {
    const cl::Option *O = entry.second;
    const bool listed =
        O->getOptionHiddenFlag() == cl::NotHidden ||
        (isAlias(O) && O->getOptionHiddenFlag() == cl::Hidden);
    if (!listed) {
      continue;
    }
    const unsigned distance = name.edit_distance(entry.first(), true);
    // A longer name wins a tie: "-i" is nearer to no misspelt long name
    // than the name it abbreviates.
    if (distance < bestDistance ||
        (distance == bestDistance && entry.first().size() > best.size())) {
      bestDistance = distance;
      best = entry.first().str();
    }
  }
  if (best.empty() || bestDistance > std::max<size_t>(2, name.size() / 3)) {
    return "";
  }
  return best;
}

} // namespace

Error checkOptionNames(int argc, char **argv, llvm::StringRef toolName) {
  auto &registered = cl::getRegisteredOptions();
  bool valueFollows = false;
  for (int i = 1; i < argc; i++) {
    llvm::StringRef arg = argv[i];
    if (valueFollows) {
      valueFollows = false;
      continue;
    }
    if (arg == "--") {
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      continue;
    }
    llvm::StringRef spelled = arg.drop_front(arg.startswith("--") ? 2 : 1);
    auto split = spelled.split('=');
    llvm::StringRef name = split.first;
    const bool hasValue = spelled.contains('=');
    if (name.empty()) {
      continue;
    }
    auto it = registered.find(name);
    if (it != registered.end()) {
      valueFollows =
          !hasValue && it->second->getValueExpectedFlag() == cl::ValueRequired;
      continue;
    }
    if (isPrefixedOrGrouped(name)) {
      continue;
    }
    std::string message =
        strFormat("%s: Unknown command line argument '%s'.",
                  toolName.str().c_str(), arg.str().c_str());
    const std::string nearest = nearestOptionName(name);
    if (!nearest.empty()) {
      message += " Did you mean '-" + nearest +
                 (hasValue ? "=" + split.second.str() : std::string()) + "'?";
    }
    message += " Try: '" + toolName.str() + " -help'";
    return MAKE_ERR(message);
  }
  return Error::success();
}

std::string captureFileDescriptor(int fd, llvm::function_ref<void()> fn) {
  std::FILE *capture = std::tmpfile();
  const int saved = capture ? ::dup(fd) : -1;
  if (saved < 0 || ::dup2(::fileno(capture), fd) < 0) {
    if (saved >= 0) {
      ::close(saved);
    }
    if (capture) {
      std::fclose(capture);
    }
    fn();
    return "";
  }
  fn();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), capture)) > 0) {
    text.append(buffer, n);
  }
  std::fclose(capture);
  return text;
}

} // namespace tarq
