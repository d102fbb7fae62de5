// The instrumentation passes: debug prints of every operand around each
// instruction, and instrumentation calls before and after each instruction
// that share a scratch buffer describing its operands. Their instructions
// are made directly under the names given here.

#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"
#include "tarq/Optimizer/IROptimizer/CommandLine.h"
#include "tarq/Optimizer/IROptimizer/IRFunctionPasses.h"
#include "tarq/PassManager/PassManager.h"
#include "tarq/Support/OutputFile.h"
#include "tarq/Support/Support.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"

#include "glog/logging.h"

#include <algorithm>
#include <vector>

namespace tarq {

// A relative value, such as the default, is resolved against the current directory when
// instrumentForDebug runs.
llvm::cl::opt<std::string> instrumentDebugDirOpt(
    "instrument-debug-dir",
    llvm::cl::desc("The directory where the file dumps will be written!\n"),
    llvm::cl::init("debug"), llvm::cl::cat(IROptimizerCat));

// The value is parsed as a free string and checked in instrumentForDebug, so a misspelt format
// stops the process when that pass runs, not when the command line is read.
llvm::cl::opt<std::string> instrumentDebugFormatOpt(
    "instrument-debug-format",
    llvm::cl::desc(
        "The format of the IR debugging instrumentation:                     \n"
        "- 'console': The tensors are dumped in text format in the console.  \n"
        "- 'bin': The tensors are dumped in binary format in separate files. \n"
        "         Each file will contain the tensor type and tensor data.    \n"
        "- 'txt': The tensors are dumped in text format in separate files.   \n"
        "         Each file will contain the tensor type and tensor data.    \n"
        "- 'rawbin': The tensors are dumped in raw binary format in separate \n"
        "            files. Each file will contain ONLY the tensor data.     \n"
        "- 'rawtxt': The tensors are dumped in raw text format in separate   \n"
        "            files. Each file will contain ONLY the tensor data.\n"),
    llvm::cl::init("console"), llvm::cl::cat(IROptimizerCat));

// An empty list means no filter. Names are separated by commas, so a,b gives two entries.
llvm::cl::list<std::string> instrumentDebugOnlyOpt(
    "instrument-debug-only",
    llvm::cl::desc("Instrument the IR for debugging, but only the listed "
                   "instructions"),
    llvm::cl::CommaSeparated, llvm::cl::ZeroOrMore,
    llvm::cl::cat(IROptimizerCat));

// The same kind of filter for instrumentInstructions; the two lists are independent of each other.
llvm::cl::list<std::string> instrumentIROnlyOpt(
    "instrument-ir-only",
    llvm::cl::desc("Instrument the IR but only the listed instructions names"),
    llvm::cl::CommaSeparated, llvm::cl::ZeroOrMore,
    llvm::cl::cat(IROptimizerCat));

namespace {

/// Whether an instrumentation with the name filter \p only instruments
/// \p I: never the bookkeeping of buffers nor what instrumentation made.
bool isInstrumented(const Instruction &I,
                    const llvm::cl::list<std::string> &only) {
  // The filter looks at the instruction's own name, not at the name of its kind. Passing it is not
  // enough: the kinds excluded below stay out even when they are listed.
  if (!only.empty() &&
      !PassManagerOptions::listContainsString(only, I.getName())) {
    return false;
  }
  return !llvm::isa<AllocActivationInst>(&I) &&
         !llvm::isa<TensorViewInst>(&I) &&
         !llvm::isa<DeallocActivationInst>(&I) &&
         !llvm::isa<DebugPrintInst>(&I) && !llvm::isa<InstrumentInst>(&I);
}

/// The width of the name column: the longest name and its colon with a
/// blank, at least 10.
size_t nameWidth(llvm::ArrayRef<std::string> names) {
  size_t width = 0;
  for (const std::string &name : names) {
    width = std::max(width, name.size());
  }
  // For example, names of 3 and 4 characters give 4 + 2 = 6, raised to 10, while a longest name of
  // 12 gives 14.
  return std::max<size_t>(width + 2, 10);
}

// Collects the instructions before any are inserted, so the callers' loops visit just those that
// were there at the start and never the ones they add themselves.
std::vector<Instruction *> snapshot(IRFunction &F) {
  std::vector<Instruction *> instrs;
  for (Instruction &I : F.getInstrs()) {
    instrs.push_back(&I);
  }
  return instrs;
}

} // namespace

// Surrounds each chosen instruction with the sequence alloc, before, instruction, after, dealloc,
// and describes it in a text file under the same id that both instrumentation calls carry. If the
// file cannot be opened, ec is set and the text is skipped, but the instructions are still
// inserted.
bool instrumentInstructions(IRFunction &F) {
  std::error_code ec;
  llvm::raw_fd_ostream info("instrument-ir.info", ec, llvm::sys::fs::OF_Text);
  Module &M = *F.getParent();
  bool changed = false;
  unsigned id = 0;
  for (Instruction *I : snapshot(F)) {
    if (!isInstrumented(*I, instrumentIROnlyOpt)) {
      continue;
    }
    std::vector<std::string> names;
    for (unsigned i = 0, e = I->getNumOperands(); i < e; ++i) {
      names.push_back(I->getOperandName(i).str());
    }
    // The width becomes part of the format string: with a width of 10 this is "%-10s %s\n", a
    // left-aligned name column followed by the type.
    const std::string lineFormat =
        "%-" + std::to_string(nameWidth(names)) + "s %s\n";
    if (!ec) {
      info << "ID   : " << id << "\n";
      info << "Kind : " << unsigned(I->getKind()) << " (" << I->getKindName()
           << ")\n";
      info << "Name : " << I->getName() << "\n";
    }
    unsigned inputs = 0;
    unsigned outputs = 0;
    // Inputs are listed first and outputs in a second pass over the operands. An InOut operand
    // appears in both lists and counts in both totals, so one In, one Out and one InOut operand
    // give 2 inputs and 2 outputs, hence 64 bytes of scratch space. The counters advance even when
    // the file is not written, because the buffer size depends on them.
    for (unsigned i = 0, e = I->getNumOperands(); i < e; ++i) {
      auto [value, kind] = I->getOperand(i);
      if (kind != OperandKind::Out && !ec) {
        info << strFormat(("Inp[%d] " + lineFormat).c_str(), int(inputs),
                          (names[i] + ":").c_str(),
                          value->getType()->toString().c_str());
      }
      inputs += kind != OperandKind::Out;
    }
    for (unsigned i = 0, e = I->getNumOperands(); i < e; ++i) {
      auto [value, kind] = I->getOperand(i);
      if (kind != OperandKind::In && !ec) {
        info << strFormat(("Out[%d] " + lineFormat).c_str(), int(outputs),
                          (names[i] + ":").c_str(),
                          value->getType()->toString().c_str());
      }
      outputs += kind != OperandKind::In;
    }
    if (!ec) {
      info << "\n";
    }

    // 16 bytes per operand line.
    const dim_t bytes = std::max<dim_t>(16 * (inputs + outputs), 1);
    // The elements are one byte wide, so the single dimension is the size in bytes. It is at least
    // 1, which gives an instruction without operands a non-empty buffer too.
    TypeRef scratchTy = M.uniqueType(ElemKind::Int8QTy, {bytes}, 0.0f, 0);
    const std::string name = I->getName().str();
    auto *alloc =
        new AllocActivationInst("instrument.alloc." + name, scratchTy);
    auto *before = new InstrumentInst("instrument.before." + name, alloc, I, id,
                                      InstrumentKind::Before);
    auto *after = new InstrumentInst("instrument.after." + name, alloc, I, id,
                                     InstrumentKind::After);
    auto *dealloc =
        new DeallocActivationInst("instrument.dealloc." + name, alloc);
    // The successor is taken before anything is inserted, so it still marks the place right behind
    // I. It may be the end of the list, which is a valid insertion point.
    auto next = std::next(IRFunction::InstrIterator(I));
    F.insertInstruction(IRFunction::InstrIterator(I), before);
    // Each insertion goes in front of the given position, so placing alloc before the first call
    // makes the buffer live by the time that call uses it.
    F.insertInstruction(IRFunction::InstrIterator(before), alloc);
    auto release = F.insertInstruction(next, dealloc);
    // Inserted in front of the dealloc, so the second call still finds the buffer allocated.
    F.insertInstruction(release, after);
    // Only instrumented instructions use up an id, so ids are consecutive and match the entries of
    // the text file.
    ++id;
    changed = true;
  }
  return changed;
}

// Puts a debug print before each chosen instruction for every operand it reads and one after it
// for every operand it writes; an InOut operand gets both. The directory and the format are
// checked first, and a failure there ends the process, whereas a failure to write the info file is
// only logged.
bool instrumentForDebug(IRFunction &F) {
  llvm::SmallString<256> dir(instrumentDebugDirOpt.getValue());
  if (!llvm::sys::path::is_absolute(dir)) {
    // make_absolute and create_directories return an error code that converts to true on failure,
    // hence the negation inside CHECK.
    CHECK(!llvm::sys::fs::make_absolute(dir))
        << "Cannot create debug absolute path for '"
        << instrumentDebugDirOpt.getValue() << "'!";
  }
  if (!llvm::sys::fs::is_directory(dir)) {
    CHECK(!llvm::sys::fs::create_directories(dir, /*IgnoreExisting=*/true,
                                             llvm::sys::fs::perms(0770)))
        << "Cannot create debug directory '" << dir.str().str() << "'!";
  }
  const std::string format = instrumentDebugFormatOpt;
  CHECK(format == "console" || format == "bin" || format == "txt" ||
        format == "rawbin" || format == "rawtxt")
      << "Invalid debug IR instrumentation format! Only the following "
         "formats are supported: 'console', 'bin', 'txt', 'rawbin' and "
         "'rawtxt'!";
  const bool console = format == "console";
  // The console format also gets txt, since a path is built and passed to the print instruction
  // for every format.
  const std::string ext = format == "bin" || format == "rawbin" ? "bin" : "txt";

  // Written as every output file is: never through a link, never blocking
  // on a FIFO, and into place whole.
  std::unique_ptr<OutputFile> infoFile;
  if (!console) {
    llvm::SmallString<256> infoPath(dir);
    llvm::sys::path::append(infoPath, "instrument-debug.info");
    auto created = OutputFile::create(
        infoPath, describeOutputFile("the instrumentation file", infoPath),
        /*text=*/true);
    if (created) {
      infoFile = std::move(*created);
      infoFile->os() << "Format: " << format << "\n";
    } else {
      LOG(ERROR) << takeErrorValue(created.takeError())->getMessage();
    }
  }
  // Points into the stream owned by infoFile, so it is valid only while that object lives. It is
  // null for the console format and when the file could not be created.
  llvm::raw_ostream *info = infoFile ? &infoFile->os() : nullptr;
  const bool writeInfo = info != nullptr;

  bool changed = false;
  unsigned dumpCount = 0;
  for (Instruction *I : snapshot(F)) {
    if (!isInstrumented(*I, instrumentDebugOnlyOpt)) {
      continue;
    }
    if (writeInfo) {
      *info << "\nKind: " << I->getKindName() << "\n";
      *info << "Name: " << I->getName() << "\n";
    }
    const unsigned numOps = I->getNumOperands();
    // Such an instruction already has its kind and name in the info file, but there is nothing to
    // print, so it does not count as a change.
    if (numOps == 0) {
      continue;
    }
    std::vector<std::string> names;
    for (unsigned k = 0; k < numOps; ++k) {
      // Operands past the fixed ones are named by position, so the operand at index 3 becomes
      // op_3.
      names.push_back(k < I->getNumFixedOperands() ? I->getOperandName(k).str()
                                                   : "op_" + std::to_string(k));
    }
    const std::string lineFormat =
        "[%d] %-" + std::to_string(nameWidth(names)) + "s %s    %s\n";
    auto next = std::next(IRFunction::InstrIterator(I));
    for (unsigned k = 0; k < numOps; ++k) {
      auto [value, kind] = I->getOperand(k);
      const std::string base =
          (I->getName() + "." + names[k] + "." + I->getKindName()).str();
      // The number is the operand's index added to the operands of all earlier instrumented
      // instructions. If the first instruction has 3 operands it takes data0000 to data0002, and
      // the next one starts at data0003.
      const std::string fileName =
          strFormat("data%04d.", int(dumpCount + k)) + ext;
      llvm::SmallString<256> path(dir);
      llvm::sys::path::append(path, fileName);
      if (writeInfo) {
        *info << strFormat(lineFormat.c_str(), int(k), (names[k] + ":").c_str(),
                           fileName.c_str(),
                           value->getType()->toString().c_str());
      }
      if (kind != OperandKind::Out) {
        F.insertInstruction(IRFunction::InstrIterator(I),
                            new DebugPrintInst("debug_print.before." + base,
                                               value, format,
                                               path.str().str()));
      }
      if (kind != OperandKind::In) {
        F.insertInstruction(
            next, new DebugPrintInst("debug_print.after." + base, value, format,
                                     path.str().str()));
      }
    }
    // Advances by all operands, whatever their kind, to keep the file numbers of different
    // instructions apart.
    dumpCount += numOps;
    changed = true;
  }
  if (infoFile) {
    // Has to follow the last write to the info stream. The prints are already in the IR by now, so
    // a failure here does not alter the result.
    if (Error err = infoFile->commit()) {
      LOG(ERROR) << takeErrorValue(std::move(err))->getMessage();
    }
  }
  return changed;
}

} // namespace tarq
