/*
 * Runs a pipeline of passes over an IR container, with command line options to dump, verify, print
 * or cut short the work. PassManagerBase::run walks the pipeline entries, skips those disabled for
 * the compilation mode and repeats fixed-point ones. For a single execution, runPass creates the
 * pass and brackets its hook with runPrePass and runPostPass, which log, dump and verify. The
 * steps share the options object from getOptions and the global pass counter, which run advances
 * and the logs and dump names quote.
 */
#include "tarq/PassManager/PassManager.h"
#include "tarq/Support/Support.h"

#include "glog/logging.h"

#include <limits>

namespace tarq {

namespace cl = llvm::cl;

namespace {
const char *passListValueDesc = "Comma separated pass names (e.g. DSE, DCE)";

// LLVM options hold their name as a StringRef without copying it, so the formatted text has to
// live as long as the option built from it.
llvm::StringRef optName(const char *pattern, const char *id) {
  return staticStrFormat(pattern, id);
}
} // namespace

// Each option name contains id, so several instances can register side by side: id "ir" gives
// dump-ir-before-passes. Members are initialised in declaration order, so passManagerOptCat has to
// be declared ahead of the options that refer to it.
PassManagerOptions::PassManagerOptions(const char *id)
    : passManagerID(id),
      passManagerOptCat(staticStrFormat("%s Pass Manager Options", id)),
      verifyBeforeAllPassesOpt(optName("verify-before-all-%s-passes", id),
                               cl::desc("Verify the IR before all passes."),
                               cl::init(false), cl::cat(passManagerOptCat)),
      verifyBeforePassesOpt(
          optName("verify-before-%s-passes", id),
          cl::desc("Verify the IR before the listed passes."),
          cl::value_desc(passListValueDesc), cl::ZeroOrMore, cl::CommaSeparated,
          cl::cat(passManagerOptCat)),
      verifyAfterAllPassesOpt(optName("verify-after-all-%s-passes", id),
                              cl::desc("Verify the IR after all passes."),
                              cl::init(false), cl::cat(passManagerOptCat)),
      verifyAfterPassesOpt(optName("verify-after-%s-passes", id),
                           cl::desc("Verify the IR after the listed passes."),
                           cl::value_desc(passListValueDesc), cl::ZeroOrMore,
                           cl::CommaSeparated, cl::cat(passManagerOptCat)),
      dumpIRBeforeAllPassesOpt(
          optName("dump-%s-before-all-passes", id),
          cl::desc("Debug option to dump the IR before all passes."),
          cl::init(false), cl::cat(passManagerOptCat)),
      dumpIRBeforePassesOpt(
          optName("dump-%s-before-passes", id),
          cl::desc("Debug option to dump the IR before the listed passes."),
          cl::value_desc(passListValueDesc), cl::ZeroOrMore, cl::CommaSeparated,
          cl::cat(passManagerOptCat)),
      dumpIRAfterAllPassesOpt(
          optName("dump-%s-after-all-passes", id),
          cl::desc("Debug option to dump the IR after all passes."),
          cl::init(false), cl::cat(passManagerOptCat)),
      dumpIRAfterPassesOpt(
          optName("dump-%s-after-passes", id),
          cl::desc("Debug option to dump the IR after listed passes."),
          cl::value_desc(passListValueDesc), cl::ZeroOrMore, cl::CommaSeparated,
          cl::cat(passManagerOptCat)),
      printPassesOpt(
          optName("print-%s-passes", id),
          cl::desc("Print all of the passes run by the pass manager."),
          cl::init(false), cl::cat(passManagerOptCat)),
      stopAfterPassNumOpt(
          optName("stop-%s-passes-after-num", id),
          cl::desc("Number of passes to run before preventing running any "
                   "passes. Used for debugging."),
          cl::init(std::numeric_limits<unsigned>::max()),
          cl::cat(passManagerOptCat)) {}

// Compares whole names, case included: the list DSE,DCE matches DCE but not dce. An empty list
// matches nothing, so an unset option selects no pass.
bool PassManagerOptions::listContainsString(
    const cl::list<std::string> &list, llvm::StringRef str) {
  for (const auto &entry : list) {
    if (str == entry) {
      return true;
    }
  }
  return false;
}

// LLVM options register on construction, which has to happen before the command line is parsed,
// hence the globals. The two ids must differ, as LLVM rejects a repeated option name.
PassManagerOptions functionPassManagerOptions("graph");
PassManagerOptions irFunctionPassManagerOptions("ir");

// Sets bit m for a mode of enum value m: values 0 and 1 together give 0b11. An empty set gives 0,
// a mask with no mode enabled.
unsigned compilationModesToMask(const std::set<CompilationMode> &modes) {
  unsigned mask = 0;
  for (CompilationMode mode : modes) {
    mask |= 1u << convertEnumToUnsigned(mode);
  }
  return mask;
}

PassConfigBase::PassConfigBase(unsigned passID, ConvergenceMode convergenceMode,
                               unsigned enabledCompModes)
    : convergenceMode_(convergenceMode), enabledCompModes_(enabledCompModes),
      passID_(passID) {
  // Bits at or above NumCompilationModes name no mode and abort here. Were that count 2, the legal
  // bits would be 0b11 and a mask of 0b100 would fail.
  CHECK((~((1u << convertEnumToUnsigned(
                CompilationMode::NumCompilationModes)) -
           1) &
         enabledCompModes) == 0)
      << "Unknown compilation modes: " << enabledCompModes;
}

void PassConfigBase::dump(llvm::raw_ostream &os,
                          llvm::StringRef passName) const {
  os << "  PassName: " << passName << ",\n";
  os << "  ConvergenceMode: "
     << (convergenceMode_ == ConvergenceMode::OnePass ? "OnePass,"
                                                      : "UntilFixedPoint,")
     << "\n";
  os << "  CompilationModes: {";
  if (isEnabledForCompilationMode(CompilationMode::Infer)) {
    os << "[Infer]";
  }
  if (isEnabledForCompilationMode(CompilationMode::Train)) {
    os << "[Train]";
  }
  os << "},\n";
}

bool PassConfigBase::equals(const PassConfigBase &other) const {
  return convergenceMode_ == other.convergenceMode_ &&
         enabledCompModes_ == other.enabledCompModes_ &&
         passID_ == other.passID_;
}

void PassPipelineBase::dump(llvm::raw_ostream &os) const {
  os << "Pipeline contains:\n";
  for (size_t i = 0, e = size(); i < e; ++i) {
    const PassConfigBase &config = elementAt(i);
    os << "FunctionPassIdx " << i << ": {\n";
    config.dump(os, config.getNameOfPass());
    os << "}\n";
  }
}

void PassManagerBase::dump(llvm::raw_ostream &os) const {
  os << getOptions().passManagerID << "PassManager " << getName()
     << ": Current PassIdx: " << passIdx_
     << "; Current globalPassCounter: " << globalPassCounter().load() << "\n";
}

// The before flag picks which pair of options is consulted. Either the all-passes flag or the
// pass's name in the list is enough to request a dump.
void PassManagerBase::dumpIRHook(IRContainer *C, const PassBase &P,
                                 bool before) {
  const PassManagerOptions &opts = getOptions();
  bool wanted =
      before ? opts.dumpIRBeforeAllPassesOpt ||
                   PassManagerOptions::listContainsString(
                       opts.dumpIRBeforePassesOpt, P.getName())
             : opts.dumpIRAfterAllPassesOpt ||
                   PassManagerOptions::listContainsString(
                       opts.dumpIRAfterPassesOpt, P.getName());
  if (!wanted) {
    return;
  }
  outs() << opts.passManagerID << (before ? " before pass " : " after pass ")
         << P.getName() << "\n";
  // Gives names such as main_PrePass_DCE_n7_3.dot. The pass number alone would not be unique,
  // since a fixed-point entry may run its pass many times under one number; irDumpCounter_ tells
  // those dumps apart.
  std::string fileName =
      C->getName().str() + (before ? "_PrePass_" : "_PostPass_") +
      P.getName().str() + "_n" + strFormat("%u", globalPassCounter().load()) +
      "_" + strFormat("%d", int(irDumpCounter_++)) + ".dot";
  dumpIR(C, outs(), fileName);
}

void PassManagerBase::runPrePassHook(IRContainer *C,
                                     const CompilationContext &,
                                     const PassBase &P) {
  dumpIRHook(C, P, /*before=*/true);
}

void PassManagerBase::runPostPassHook(IRContainer *C,
                                      const CompilationContext &,
                                      const PassBase &P) {
  dumpIRHook(C, P, /*before=*/false);
}

// The log line and the dump come before verification because a failed CHECK aborts the process;
// broken IR has then already been written out. runPostPass keeps the same order.
void PassManagerBase::runPrePass(IRContainer *C,
                                 const CompilationContext &cctx,
                                 const PassBase &P) {
  const PassManagerOptions &opts = getOptions();
  if (opts.printPassesOpt) {
    LOG(INFO) << "Starting Pass #" << globalPassCounter().load() << ": "
              << P.getName().str() << " on Function: \""
              << C->getName().str() << "\"\n";
  }
  runPrePassHook(C, cctx, P);
  if (opts.verifyBeforeAllPassesOpt ||
      PassManagerOptions::listContainsString(opts.verifyBeforePassesOpt,
                                             P.getName())) {
    if (backend_) {
      CHECK(verify(*backend_, *C));
    } else {
      CHECK(verify(*C));
    }
  }
}

void PassManagerBase::runPostPass(IRContainer *C,
                                  const CompilationContext &cctx,
                                  const PassBase &P) {
  const PassManagerOptions &opts = getOptions();
  if (opts.printPassesOpt) {
    LOG(INFO) << "Finished Pass #" << globalPassCounter().load() << ": "
              << P.getName().str() << " on Function: \""
              << C->getName().str() << "\"\n";
  }
  runPostPassHook(C, cctx, P);
  if (opts.verifyAfterAllPassesOpt ||
      PassManagerOptions::listContainsString(opts.verifyAfterPassesOpt,
                                             P.getName())) {
    if (backend_) {
      CHECK(verify(*backend_, *C));
    } else {
      CHECK(verify(*C));
    }
  }
}

// Makes a new pass object for this one execution, which must outlive runPostPass because its name
// is still read there. The result comes from the pass hook alone.
bool PassManagerBase::runPass(const PassConfigBase &passConfig, IRContainer *C,
                              const CompilationContext &cctx) {
  std::unique_ptr<PassBase> P = createFunctionPass(passConfig);
  runPrePass(C, cctx, *P);
  bool changed = runPassHook(passConfig, *P, C, cctx);
  runPostPass(C, cctx, *P);
  return changed;
}

// Returns whether a pass reported a change. passIdx_ restarts at 0 on each call, but the global
// counter is not reset here, so the stop limit counts across calls.
bool PassManagerBase::run(IRContainer *C, const CompilationContext &cctx) {
  const size_t numEntries = getPipelineSize();
  const unsigned stopAfter = getOptions().stopAfterPassNumOpt;
  const CompilationMode mode = getCompilationMode(cctx);
  bool changed = false;
  for (passIdx_ = 0; passIdx_ < numEntries; ++passIdx_) {
    const PassConfigBase &config = *getPipelineElement(passIdx_);
    // The count rises ahead of the mode test, so disabled entries use up a number too. With a
    // limit of 3 and a counter at 0, entries 0 to 2 are handled; entry 3 gets number 4 and ends
    // the run.
    unsigned counter = globalPassCounter().fetch_add(1) + 1;
    if (counter > stopAfter) {
      return changed;
    }
    if (!config.isEnabledForCompilationMode(mode)) {
      continue;
    }
    switch (config.getConvergenceMode()) {
    case ConvergenceMode::OnePass:
      changed |= runPassWithConfig(config, C, cctx);
      break;
    case ConvergenceMode::UntilFixedPoint:
      // Repeats until an execution reports no change, so a pass configured this way must settle at
      // some point or the loop does not end. The stop limit is not consulted between repetitions.
      if (runPassWithConfig(config, C, cctx)) {
        changed = true;
        while (runPassWithConfig(config, C, cctx)) {
        }
      }
      break;
    }
  }
  return changed;
}

} // namespace tarq
