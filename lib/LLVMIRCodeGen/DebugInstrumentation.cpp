// Debug instrumentation of a generated module: prints after the
// instructions of chosen function bodies, traces of chosen calls, and calls
// of user hooks around chosen calls.

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Regex.h"

#include <memory>
#include <vector>

namespace tarq {

namespace cl = llvm::cl;

namespace {

// CommaSeparated splits one option into several requests, so a comma cannot be part of a pattern.
cl::list<std::string> llvmIrInstrumentation(
    "llvm-code-debug-trace-instrumentation",
    cl::desc("Create trace instructions for functions bodies or function "
             "calls"),
    cl::ZeroOrMore, cl::CommaSeparated, cl::cat(getLLVMBackendCat()));

// The name is looked up in the module itself, so even the default printf has to be declared there.
cl::opt<std::string> llvmIrInstrPrintoutFuncName(
    "llvm-debug-trace-print-function-name",
    cl::desc("Select function that will do prints, function must be with "
             "signature int f(const char *)"),
    cl::init("printf"), cl::cat(getLLVMBackendCat()));

// This and the end address below are copied into globals of the module by
// performDebugInstrumentation, even when no trace is requested.
cl::opt<uint64_t> llvmIrInstrDetectMemoryAccessStartAddress(
    "llvm-detect-read-write-start-address",
    cl::desc("Detection of accesses for memory operations, start address"),
    cl::init(0), cl::cat(getLLVMBackendCat()));

cl::opt<uint64_t> llvmIrInstrDetectMemoryAccessEndAddress(
    "llvm-detect-read-write-end-address",
    cl::desc("Detection of accesses for memory operations, end address"),
    cl::init(0), cl::cat(getLLVMBackendCat()));

enum class RequestKind { Body = 1, Call = 2 };

// One parsed request. An empty caller accepts calls from any function. Null hooks mean none, and a
// call request with neither hook becomes a printed trace. Body requests leave both null.
struct Request {
  std::string caller;
  std::unique_ptr<llvm::Regex> pattern;
  RequestKind kind;
  llvm::Function *before{nullptr};
  llvm::Function *after{nullptr};
};

// Fixes the value of a global at compile time. Marking it constant lets the optimizer fold its
// loads. A module without that global is left unchanged; true also finds globals with internal
// linkage.
void setAddressGlobal(llvm::Module &M, llvm::StringRef name, uint64_t value) {
  if (llvm::GlobalVariable *G = M.getGlobalVariable(name, true)) {
    G->setInitializer(llvm::ConstantInt::get(G->getValueType(), value));
    G->setConstant(true);
  }
}

/// Inserts print and hook calls. Every instruction it inserts is
/// remembered, so that the walk never instruments its own calls (a hook
/// whose name matches a pattern would otherwise be traced without end).
class DebugInstrumentation {
public:
  using Builder =
      llvm::IRBuilder<llvm::ConstantFolder, llvm::IRBuilderCallbackInserter>;

  DebugInstrumentation(LLVMIRGen &gen, llvm::Module &M)
      : gen_(gen), M_(M), strings_(M.getContext()) {}

  /// False (with the fault reported to the generator) for a request that
  /// cannot be read or names a hook the module does not have.
  bool parse(llvm::ArrayRef<std::string> entries) {
    // Example: "main.conv:call:none:post" splits into "main.conv", "call", "none" and "post". The
    // caller is main, the pattern conv, there is no hook before the call, and post runs after it.
    // Parsing stops at the first bad entry.
    for (const std::string &entry : entries) {
      llvm::SmallVector<llvm::StringRef, 4> parts;
      llvm::StringRef(entry).split(parts, ':', -1, /*KeepEmpty=*/true);
      if (parts.size() < 2) {
        gen_.reportError("The instrumentation request \"" + entry +
                         "\" of -llvm-code-debug-trace-instrumentation names "
                         "no kind: write [CALLER.]PATTERN:body or "
                         "[CALLER.]PATTERN:call[:BEFORE[:AFTER]]");
        return false;
      }
      llvm::SmallVector<llvm::StringRef, 3> names;
      // The first dot ends the caller name, so a pattern cannot contain a dot itself: whatever
      // follows a second one is ignored.
      parts[0].split(names, '.', -1, /*KeepEmpty=*/true);
      Request request;
      llvm::StringRef pattern = names[0];
      if (names.size() >= 2) {
        request.caller = names[0].str();
        pattern = names[1];
      }
      // The match is a search, not a full comparison: conv also selects my_conv2d. Anchors such as
      // ^conv$ narrow it to one name.
      request.pattern = std::make_unique<llvm::Regex>(pattern);
      std::string regexError;
      if (!request.pattern->isValid(regexError)) {
        gen_.reportError("The instrumentation request \"" + entry +
                         "\" of -llvm-code-debug-trace-instrumentation has "
                         "the pattern \"" + pattern.str() +
                         "\", which is no regular expression: " + regexError);
        return false;
      }
      if (parts[1] != "body" && parts[1] != "call") {
        gen_.reportError("The instrumentation request \"" + entry +
                         "\" of -llvm-code-debug-trace-instrumentation has "
                         "the kind \"" +
                         parts[1].str() + "\": the kinds are body and call");
        return false;
      }
      request.kind = parts[1] == "body" ? RequestKind::Body : RequestKind::Call;
      // Hooks are resolved now, so a wrong name is reported before any function is changed.
      if (request.kind == RequestKind::Call &&
          (!hook(entry, parts, 2, request.before) ||
           !hook(entry, parts, 3, request.after))) {
        return false;
      }
      // Order is kept because instrumentCallSite takes the first request that matches.
      requests_.push_back(std::move(request));
    }
    return true;
  }

  /// Instruments the module, printing through \p print.
  void run(llvm::Function *print) {
    print_ = print;
    llvm::Function *anchor = firstDefinition();
    if (!anchor) {
      return;
    }
    // Strings are module constants; the builder only lends its module.
    strings_.SetInsertPoint(&anchor->getEntryBlock(),
                            anchor->getEntryBlock().getFirstInsertionPt());
    // The formats are created once and shared. Those with an instruction number expect a 32-bit
    // number first and the value second; the called and exited ones take just a name.
    fmtInt_ = str("Instruction number %u ,stored value %d\n");
    fmtPtr_ = str("Instruction number %u ,stored value %p\n");
    fmtCalled_ = str("Function called %s\n");
    fmtExited_ = str("Function exited %s\n");
    fmtWide_ = str("Instruction number %u ,stored value %ld\n");
    fmtFloat_ = str("Instruction number %u ,stored value %f\n");

    for (llvm::Function &F : M_) {
      if (F.isDeclaration()) {
        continue;
      }
      const bool body = isBodyInstrumented(F.getName());
      for (llvm::BasicBlock &BB : F) {
        for (auto it = BB.begin(); it != BB.end();) {
          llvm::Instruction *I = &*it++;
          // A terminator has nothing after it in its block to insert before. Skipping it also
          // guarantees that getNextNode is not null for the instructions handled below.
          if (inserted_.count(I) || I->isTerminator() ||
              llvm::isa<llvm::AllocaInst>(I)) {
            continue;
          }
          if (auto *call = llvm::dyn_cast<llvm::CallInst>(I)) {
            // Calls go here even outside instrumented bodies, because call requests select by
            // callee. Their results are not printed by printValue.
            instrumentCallSite(F, call, body);
          } else if (body) {
            printValue(I);
          }
        }
      }
    }
  }

private:
  /// A builder before \p where whose instructions are remembered.
  std::unique_ptr<Builder> builderAt(llvm::Instruction *where) {
    // The callback runs for each instruction the builder inserts, including casts. Code added
    // through a plain IRBuilder would be missing from inserted_ and could be instrumented in turn.
    auto builder = std::make_unique<Builder>(
        where->getContext(), llvm::ConstantFolder(),
        llvm::IRBuilderCallbackInserter(
            [this](llvm::Instruction *I) { inserted_.insert(I); }));
    builder->SetInsertPoint(where);
    return builder;
  }

  llvm::Value *str(llvm::StringRef text) {
    return gen_.emitStringConst(strings_, text);
  }

  /// Sets \p F to the hook that part \p idx of \p entry names (null for
  /// none); false (with the fault reported) when the module has no such
  /// function.
  bool hook(const std::string &entry, llvm::ArrayRef<llvm::StringRef> parts,
            size_t idx, llvm::Function *&F) {
    F = nullptr;
    // The word none holds the place of BEFORE when only AFTER is wanted.
    if (parts.size() <= idx || parts[idx] == "none") {
      return true;
    }
    F = M_.getFunction(parts[idx]);
    if (!F) {
      gen_.reportError("Cannot find the hook function \"" + parts[idx].str() +
                       "\" of the instrumentation request \"" + entry +
                       "\" (-llvm-code-debug-trace-instrumentation): the "
                       "module has no function of that name");
      return false;
    }
    return true;
  }

  llvm::Function *firstDefinition() {
    for (llvm::Function &F : M_) {
      if (!F.isDeclaration()) {
        return &F;
      }
    }
    return nullptr;
  }

  // Body requests are matched against the name of the function that contains the instructions.
  bool isBodyInstrumented(llvm::StringRef name) const {
    for (const Request &request : requests_) {
      if (request.kind == RequestKind::Body && request.pattern->match(name)) {
        return true;
      }
    }
    return false;
  }

  /// Calls \p F with \p args; pointers and integers that differ from its
  /// parameters are converted as a C call would, anything else skips it.
  void insertCall(Builder &builder, llvm::Function *F,
                  llvm::ArrayRef<llvm::Value *> args) {
    llvm::FunctionType *FT = F->getFunctionType();
    // A variadic function may receive more arguments than it declares, any other exactly as many.
    // A hook that does not fit a call site is skipped there without an error.
    if (args.size() < FT->getNumParams() ||
        (!FT->isVarArg() && args.size() != FT->getNumParams())) {
      return;
    }
    llvm::SmallVector<llvm::Value *, 8> adapted;
    for (size_t i = 0; i < args.size(); ++i) {
      llvm::Value *arg = args[i];
      if (i < FT->getNumParams() && arg->getType() != FT->getParamType(i)) {
        llvm::Type *want = FT->getParamType(i);
        if (arg->getType()->isPointerTy() && want->isPointerTy()) {
          arg = builder.CreatePointerCast(arg, want);
        } else if (arg->getType()->isIntegerTy() && want->isIntegerTy()) {
          // Integers are treated as signed here: an i32 of -1 passed to an i64 parameter stays -1,
          // and a wider value loses its upper bits.
          arg = builder.CreateSExtOrTrunc(arg, want);
        } else {
          return;
        }
      }
      adapted.push_back(arg);
    }
    builder.CreateCall(FT, F, adapted);
  }

  /// Prints the value \p I produced (a store: its address) after it, past
  /// the PHI group when \p I is a PHI, in a format that fits its type.
  void printValue(llvm::Instruction *I) {
    llvm::Value *printed = I;
    llvm::Value *format = nullptr;
    llvm::Type *T = I->getType();
    if (auto *store = llvm::dyn_cast<llvm::StoreInst>(I)) {
      // A store yields no value of its own, so its address is printed.
      printed = store->getPointerOperand();
      format = fmtPtr_;
    } else if (T->isPointerTy()) {
      format = fmtPtr_;
    } else if (T->isFloatingPointTy()) {
      format = fmtFloat_;
    } else if (T->isIntegerTy()) {
      format = T->getIntegerBitWidth() > 32 ? fmtWide_ : fmtInt_;
    } else {
      // Void, vector and structure results have no format here. They print nothing and use up no
      // number.
      return;
    }
    // PHIs must stay together at the top of a block. Each print goes to the first place after the
    // group, so with two PHIs the print of the second comes before that of the first.
    llvm::Instruction *where = llvm::isa<llvm::PHINode>(I)
                                   ? &*I->getParent()->getFirstInsertionPt()
                                   : I->getNextNode();
    auto builderOwner = builderAt(where);
    Builder &builder = *builderOwner;
    if (printed->getType()->isFloatingPointTy()) {
      // Variadic arguments: floats travel as doubles.
      printed = builder.CreateFPExt(printed, builder.getDoubleTy());
    } else if (printed->getType()->isIntegerTy() &&
               printed->getType()->getIntegerBitWidth() < 32) {
      // Variadic integers are passed with at least 32 bits. The sign is extended to suit %d: an i8
      // holding 200 prints as -56, and an i1 holding 1 prints as -1.
      printed = builder.CreateSExt(printed, builder.getInt32Ty());
    }
    // The number is fixed when the code is generated, so an instruction in a loop prints the same
    // one each time. It counts prints across the module, not instructions.
    insertCall(builder, print_,
               {format, builder.getInt32(uint32_t(counter_++)), printed});
  }

  // Decides between hooks, a trace and nothing for one call. A matching call request takes
  // precedence over body tracing.
  void instrumentCallSite(llvm::Function &F, llvm::CallInst *call, bool body) {
    std::string callee;
    if (llvm::Function *target = call->getCalledFunction()) {
      callee = target->getName().str();
    } else if (auto *asmCall =
                   llvm::dyn_cast<llvm::InlineAsm>(call->getCalledOperand())) {
      // Inline assembly has no name, so its text is what patterns are matched against. For other
      // indirect calls callee stays empty, and traceCall ignores those.
      callee = asmCall->getAsmString();
    }
    const Request *match = nullptr;
    for (const Request &request : requests_) {
      if (request.kind == RequestKind::Call &&
          request.pattern->match(callee) &&
          (request.caller.empty() || request.caller == F.getName())) {
        match = &request;
        break;
      }
    }
    if (!match) {
      if (body) {
        traceCall(call, callee);
      }
      return;
    }
    if (!match->before && !match->after) {
      traceCall(call, callee);
      return;
    }
    // Both hooks receive the arguments of the call itself. The one after it is not given the
    // result.
    std::vector<llvm::Value *> args(call->arg_begin(), call->arg_end());
    if (match->before) {
      insertCall(*builderAt(call), match->before, args);
    }
    if (match->after) {
      insertCall(*builderAt(call->getNextNode()), match->after, args);
    }
  }

  /// "Function called", one line per argument and "Function exited" around
  /// \p call. Pointers are printed as addresses: element kernels pass null
  /// for the operands they do not read.
  void traceCall(llvm::CallInst *call, const std::string &callee) {
    // Calls to the print function already present in the module are not traced, which keeps the
    // output free of lines about printing.
    if (callee.empty() || callee == print_->getName()) {
      return;
    }
    auto builderOwner = builderAt(call);
    Builder &builder = *builderOwner;
    llvm::Value *name = str(callee);
    insertCall(builder, print_, {fmtCalled_, name});
    for (llvm::Value *arg : call->args()) {
      llvm::Type *T = arg->getType();
      if (T->isIntegerTy()) {
        const bool wide = T->getIntegerBitWidth() == 64;
        if (T->getIntegerBitWidth() < 32) {
          // Zero extension matches %u: an i8 argument holding 200 prints as 200, unlike in
          // printValue, where it is signed.
          arg = builder.CreateZExt(arg, builder.getInt32Ty());
        }
        insertCall(builder, print_,
                   {str(wide ? "\targ: %lu\n" : "\targ: %u\n"), arg});
      } else if (T->isPointerTy()) {
        // The address is the fallback when the module has no printer for the structure.
        if (!printStruct(builder, arg)) {
          insertCall(builder, print_, {str("\targ: %p\n"), arg});
        }
      } else {
        insertCall(builder, print_, {str("\targ: ...\n")});
      }
    }
    // The name can be reused on this side of the call because it is a module constant. The builder
    // is made anew since the first one still inserts before the call.
    insertCall(*builderAt(call->getNextNode()), print_, {fmtExited_, name});
  }

  /// Calls "pretty_print_" + the structure's name for a pointer to a named
  /// structure, when the module has that function.
  bool printStruct(Builder &builder, llvm::Value *arg) {
    auto *ST =
        llvm::dyn_cast<llvm::StructType>(arg->getType()->getPointerElementType());
    if (!ST || !ST->hasName()) {
      return false;
    }
    llvm::StringRef structName = ST->getName();
    // Structures from C and C++ carry these prefixes in LLVM: struct.Shape leads to
    // pretty_print_Shape. A name with neither prefix has no printer.
    if (!structName.consume_front("struct.") &&
        !structName.consume_front("class.")) {
      return false;
    }
    llvm::Function *pretty = M_.getFunction("pretty_print_" + structName.str());
    if (!pretty) {
      return false;
    }
    insertCall(builder, pretty, {arg});
    return true;
  }

  LLVMIRGen &gen_;
  llvm::Module &M_;
  llvm::Function *print_{nullptr};
  llvm::IRBuilder<> strings_;
  std::vector<Request> requests_;
  // Holds raw pointers, which stay valid during the walk because this class adds instructions but
  // erases none.
  llvm::DenseSet<llvm::Instruction *> inserted_;
  llvm::Value *fmtInt_{nullptr};
  llvm::Value *fmtPtr_{nullptr};
  llvm::Value *fmtCalled_{nullptr};
  llvm::Value *fmtExited_{nullptr};
  llvm::Value *fmtWide_{nullptr};
  llvm::Value *fmtFloat_{nullptr};
  uint64_t counter_{0};
};

} // namespace

bool LLVMIRGen::hasDebugInstrumentationRequests() {
  return !llvmIrInstrumentation.empty();
}

// Sets the address range, then runs the requests. A bad request or a missing print function is
// reported before any body is touched, so instrumentation is applied for all requests or for none.
void LLVMIRGen::performDebugInstrumentation() {
  llvm::Module &M = *llmodule_;
  setAddressGlobal(M, "detectMemoryAccessStartAddress",
                   llvmIrInstrDetectMemoryAccessStartAddress);
  setAddressGlobal(M, "detectMemoryAccessEndAddress",
                   llvmIrInstrDetectMemoryAccessEndAddress);
  if (llvmIrInstrumentation.empty()) {
    return;
  }
  DebugInstrumentation instrumentation(*this, M);
  std::vector<std::string> entries(llvmIrInstrumentation.begin(),
                                   llvmIrInstrumentation.end());
  if (!instrumentation.parse(entries)) {
    return;
  }
  const std::string &printName = llvmIrInstrPrintoutFuncName;
  llvm::Function *print = M.getFunction(printName);
  if (!print) {
    reportError("Cannot find the print function \"" + printName +
                "\" (-llvm-debug-trace-print-function-name): the module has "
                "no function of that name");
    return;
  }
  instrumentation.run(print);
}

} // namespace tarq
