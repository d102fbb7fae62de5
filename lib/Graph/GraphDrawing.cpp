#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tarq {

namespace {

/// The longest function drawing file name that is accepted.
constexpr size_t maxDotFilenameLength = 255;

/// True when \p name can stand unquoted as a DOT identifier. The keywords
/// of the language (in any case) cannot.
bool isPlainDotId(llvm::StringRef name) {
  if (name.empty() || llvm::isDigit(name.front())) {
    return false;
  }
  for (char c : name) {
    if (!llvm::isAlnum(c) && c != '_') {
      return false;
    }
  }
  static const char *const keywords[] = {"node",    "edge",     "graph",
                                         "digraph", "subgraph", "strict"};
  return llvm::none_of(keywords, [&](const char *keyword) {
    return name.equals_insensitive(keyword);
  });
}

/// The DOT identifier of a node named \p name. Names made by the module are
/// always plain identifiers and stay as they are; any other name is quoted
/// with its quotes, backslashes and unprintable bytes escaped, which keeps
/// distinct names distinct.
std::string dotId(llvm::StringRef name) {
  if (isPlainDotId(name)) {
    return name.str();
  }
  return "\"" + escapeDottyString(name.str()) + "\"";
}

/// \p text as the text of one field of a record label: besides the label
/// escapes, braces and bars would open, close or split fields.
std::string escapeRecordField(const std::string &text) {
  std::string escaped = escapeDottyString(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '{' || c == '}' || c == '|') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

/// The part common to function and module drawings: the vertex statements
/// in the order they were made, the edge statements (each once, written in
/// the order they were first added), and the vertex numbers of objects.
class AbstractDottyPrinter {
public:
  /// Writes the whole drawing. Streams that failed to open never get here.
  void dumpAll(llvm::raw_ostream &os) const {
    os << "digraph DAG {\n\trankdir=TB;\n";
    for (const std::string &vertex : vertices_) {
      os << vertex << "\n";
    }
    for (const std::string &edge : edges_) {
      os << edge << ";\n";
    }
    os << "}";
  }

  /// Appends the vertex statement of \p N, named by its vertex number when
  /// \p uniqueVertexNames is set, by its own name otherwise.
  void dumpNode(const Node *N, bool uniqueVertexNames) {
    if (!N) {
      return;
    }
    std::string statement;
    llvm::raw_string_ostream os(statement);
    os << (uniqueVertexNames ? uniqueVertexName(N) : dotId(N->getName()))
       << "[\n";
    os << "\tlabel = \"";
    dumpLabel(N, os);
    os << "\"\n";
    os << "\tshape = \"record\"\n";
    os << "\tstyle=\"filled,rounded\"\n";
    if (N->getKind() == Kinded::Kind::ConstantKind) {
      os << "\tfillcolor=Snow3 color=DeepSkyBlue4\n";
    } else {
      // The colour follows the kind name so that it is the same in every run.
      size_t hash = llvm::hash_value(llvm::StringRef(N->getKindName()));
      os << "\tfillcolor=" << getDotFileNodeColor(uint32_t(hash)) << "\n";
    }
    os << "penwidth = 2];\n";
    vertices_.push_back(std::move(os.str()));
  }

  /// "v" and the number of \p address, at least four digits.
  std::string uniqueVertexName(const void *address) {
    auto it =
        vertexNumbers_.try_emplace(address, unsigned(vertexNumbers_.size()))
            .first;
    return strFormat("v%04u", it->second);
  }

  /// The record label of \p N: its input ports, its description, its
  /// output ports.
  void dumpLabel(const Node *N, llvm::raw_ostream &os) const {
    os << "{";
    if (unsigned numInputs = N->getNumInputs()) {
      std::vector<std::string> names;
      names.reserve(numInputs);
      for (unsigned i = 0; i < numInputs; ++i) {
        names.push_back(N->getInputName(i));
      }
      dumpLabelForRow(names, os);
      os << "|";
    }
    os << "{" << escapeRecordField(N->getDebugDesc()) << "}";
    if (unsigned numResults = N->getNumResults()) {
      std::vector<std::string> names;
      names.reserve(numResults);
      for (unsigned i = 0; i < numResults; ++i) {
        names.push_back(N->getOutputName(i).str());
      }
      os << "|";
      dumpLabelForRow(names, os);
    }
    os << "}";
  }

  /// One row of ports; each name is both the port and its text.
  void dumpLabelForRow(llvm::ArrayRef<std::string> names,
                       llvm::raw_ostream &os) const {
    os << "{";
    for (size_t i = 0, e = names.size(); i < e; ++i) {
      if (i) {
        os << "|";
      }
      os << "<" << names[i] << ">" << names[i];
    }
    os << "}";
  }

protected:
  void addVertex(std::string statement) {
    vertices_.push_back(std::move(statement));
  }

  /// Adds \p edge (a statement without its ";") unless it is there.
  void addEdge(std::string edge) {
    if (edgeSet_.insert(edge).second) {
      edges_.push_back(std::move(edge));
    }
  }

private:
  std::vector<std::string> vertices_;
  std::vector<std::string> edges_;
  llvm::StringSet<> edgeSet_;
  llvm::DenseMap<const void *, unsigned> vertexNumbers_;
};

/// Draws every node of a function as a record, with an edge from each
/// producer's output port to each consumer's input port.
class FunctionDottyPrinter : public AbstractDottyPrinter {
public:
  void visitGraph(Function *F) {
    std::vector<Node *> nodes;
    for (Node &N : F->getNodes()) {
      nodes.push_back(&N);
    }
    // A sorted list rather than a set by name: nodes that share a name are
    // all drawn.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const Node *a, const Node *b) {
                       return a->getName() < b->getName();
                     });
    for (Node *N : nodes) {
      visitNode(N);
    }
  }

  /// Draws \p root and, depth first, every producer it reaches, a consumer
  /// before its producers. An explicit stack keeps deep graphs off the call
  /// stack.
  void visitNode(Node *root) {
    // Step 0 is the predicate, step i + 1 the input i.
    struct Frame {
      Node *node;
      unsigned step;
    };
    llvm::SmallVector<Frame, 32> stack;
    auto enter = [&](Node *N) {
      if (N && visited_.insert(N).second) {
        dumpNode(N, false);
        stack.push_back({N, 0});
      }
    };
    enter(root);
    while (!stack.empty()) {
      Node *N = stack.back().node;
      unsigned step = stack.back().step++;
      if (step == 0) {
        if (N->hasPredicate()) {
          NodeValue pred = N->getPredicate();
          addEdge(edgeText(pred, dotId(N->getName()) + ":w",
                           overwritesFirstInput(N)));
          enter(pred.getNode());
        }
        continue;
      }
      if (step > N->getNumInputs()) {
        stack.pop_back();
        continue;
      }
      unsigned idx = step - 1;
      NodeValue input = N->getNthInput(idx);
      if (!input.getNode()) {
        // An input that holds no value has no producer to draw.
        continue;
      }
      addEdge(edgeText(input, dotId(N->getName()) + ":" + N->getInputName(idx),
                       N->isOverwrittenNthInput(idx)));
      enter(input.getNode());
    }
  }

private:
  static bool overwritesFirstInput(const Node *N) {
    return N->getNumInputs() && N->isOverwrittenNthInput(0);
  }

  static std::string edgeText(const NodeValue &from, const std::string &to,
                              bool overwritten) {
    const Node *P = from.getNode();
    std::string edge = dotId(P->getName()) + ":" +
                       P->getOutputName(from.getResNo()).str() + " -> " + to;
    if (overwritten) {
      edge += " [dir=\"both\"]";
    }
    return edge;
  }

  llvm::DenseSet<const Node *> visited_;
};

/// Draws a module coarsely: its constants, its functions, and an edge from
/// each constant to every function that reads it.
class ModuleDottyPrinter : public AbstractDottyPrinter {
public:
  void visitFunction(Function *F) {
    std::string functionVertex = uniqueVertexName(F);
    std::string statement;
    llvm::raw_string_ostream os(statement);
    os << functionVertex << "[\n"
       << "\tlabel = \"Function\\l"
       << "name : " << escapeDottyString(F->getName().str()) << "\\l"
       << "node count : " << F->getNodes().size() << "\"\n"
       << "\tshape = box\n"
       << "\tfillcolor=gray89, style=\"filled,rounded\"\n"
       << "\t\n"
       << "];\n";
    addVertex(std::move(os.str()));

    for (Node &N : F->getNodes()) {
      for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
        NodeValue input = N.getNthInput(i);
        const Node *C = input.getNode();
        if (!C || C->getKind() != Kinded::Kind::ConstantKind) {
          continue;
        }
        std::string edge = uniqueVertexName(C) + ":" +
                           C->getOutputName(input.getResNo()).str() + " -> " +
                           functionVertex;
        if (N.isOverwrittenNthInput(i)) {
          edge += " [dir=\"both\"]";
        }
        addEdge(std::move(edge));
      }
    }
  }
};

/// Logs why \p filename cannot be written.
void reportOpenFailure(llvm::StringRef filename, const std::string &reason) {
  LOG(ERROR) << "Unable to open " << filename.str() << ", reason: " << reason;
}

/// Writes \p printer's drawing into \p filename, as every output file is
/// written: whole or not at all. Returns false, after logging the reason,
/// when the file cannot be opened or written.
bool writeDotFile(llvm::StringRef filename,
                  const AbstractDottyPrinter &printer) {
  if (filename.contains('\0')) {
    // The operating system would see only the part before the NUL.
    reportOpenFailure(
        filename, std::make_error_code(std::errc::invalid_argument).message());
    return false;
  }
  const std::string name = filename.str();
  auto file = OutputFile::create(
      filename,
      [name](bool writing, llvm::StringRef reason) {
        return std::string(writing ? "Unable to write " : "Unable to open ") +
               name + ", reason: " + reason.str();
      },
      /*text=*/true);
  if (!file) {
    LOG(ERROR) << takeErrorValue(file.takeError())->getMessage();
    return false;
  }
  printer.dumpAll((*file)->os());
  if (Error err = (*file)->commit()) {
    LOG(ERROR) << takeErrorValue(std::move(err))->getMessage();
    return false;
  }
  return true;
}

/// Converts the DOT file \p filename in place into the picture format its
/// extension names ("pdf", "svg" or "png"), by running Graphviz's dot; any
/// other extension leaves the file as it is. Returns false, after logging
/// why, when dot cannot be run or fails.
bool convertDotFileToRightFormat(llvm::StringRef filename) {
  static const llvm::StringSet<> formats = {"pdf", "svg", "png"};
  llvm::StringRef extension = llvm::sys::path::extension(filename);
  if (extension.empty() || !formats.count(extension.drop_front())) {
    return true;
  }
  // A path that starts with "-" would be read by dot as an option.
  std::string path =
      filename.startswith("-") ? ("./" + filename).str() : filename.str();
  std::string formatOption = ("-T" + extension.drop_front()).str();
  llvm::SmallVector<llvm::StringRef, 5> args = {"dot", formatOption, path, "-o",
                                                path};
  std::string command = llvm::join(args, " ");
  auto reportFailure = [&](const std::string &reason) {
    LOG(ERROR) << "Error running DOT conversion application with command '"
               << command
               << "'! Check that you have the 'dot' application installed on "
                  "your system in order to convert files from DOT format to "
                  "other formats! Otherwise choose the extension of the DOT "
                  "file to '.dot'! Reason: "
               << reason;
    return false;
  };

  llvm::ErrorOr<std::string> dot = llvm::sys::findProgramByName("dot");
  if (!dot) {
    return reportFailure("'dot' was not found: " + dot.getError().message());
  }
  std::string errorMessage;
  bool executionFailed = false;
  int status = llvm::sys::ExecuteAndWait(*dot, args, llvm::None, {}, 0, 0,
                                         &errorMessage, &executionFailed);
  if (executionFailed) {
    return reportFailure("'" + *dot + "' could not be run: " + errorMessage);
  }
  if (status != 0) {
    return reportFailure(
        status > 0
            ? "'" + *dot + "' ended with status " + std::to_string(status)
            : "'" + *dot + "' did not end normally: " + errorMessage);
  }
  return true;
}

/// A name for a new drawing in the temporary directory; empty when none
/// could be made (the drawing then reports that it cannot open the file).
std::string temporaryDotFilename() {
  llvm::SmallString<128> path;
  (void)llvm::sys::fs::createTemporaryFile("dotty_graph_dump", "dot", path);
  return std::string(path);
}

} // namespace

//===----------------------------------------------------------------------===//
// Function
//===----------------------------------------------------------------------===//

std::string Function::dumpDAG() {
  std::string filename = temporaryDotFilename();
  dumpDAG(llvm::StringRef(filename));
  return filename;
}

void Function::dumpDAG(const char *dotFilename) {
  dumpDAG(llvm::StringRef(dotFilename ? dotFilename : ""));
}

void Function::dumpDAG(llvm::StringRef dotFilename) {
  outs() << "Writing dotty graph for Function to: " << dotFilename << "\n";
  outs().flush();
  if (dotFilename.size() > maxDotFilenameLength) {
    // Cutting the name would write somewhere the caller did not ask for.
    reportOpenFailure(
        dotFilename,
        std::make_error_code(std::errc::filename_too_long).message() +
            " (longer than " + std::to_string(maxDotFilenameLength) +
            " characters)");
    return;
  }
  FunctionDottyPrinter printer;
  printer.visitGraph(this);
  if (!writeDotFile(dotFilename, printer)) {
    return;
  }
  convertDotFileToRightFormat(dotFilename);
}

//===----------------------------------------------------------------------===//
// Module
//===----------------------------------------------------------------------===//

void Module::dumpDAG() { dumpDAG(llvm::StringRef(temporaryDotFilename())); }

void Module::dumpDAG(const char *dotFilename) {
  dumpDAG(llvm::StringRef(dotFilename ? dotFilename : ""));
}

void Module::dumpDAG(llvm::StringRef dotFilename) {
  outs() << "Writing dotty graph for Module to: " << dotFilename << "\n";
  outs().flush();
  ModuleDottyPrinter printer;
  // The constants come first so that they take the numbers 0, 1, 2, ...
  for (const Constant *C : constants_) {
    printer.dumpNode(C, true);
  }
  for (Function *F : functions_) {
    printer.visitFunction(F);
  }
  writeDotFile(dotFilename, printer);
}

} // namespace tarq
