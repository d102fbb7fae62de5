// Debug information ("g"): the text of the IR functions is the source
// file (the listing), every LLVM instruction of an IR instruction is at
// that instruction's listing line, and every buffer is a global array
// variable addressed from the base address of its memory area.

#include "tarq/LLVMIRCodeGen/LLVMIRGen.h"

#include "tarq/Graph/Graph.h"
#include "tarq/IR/IR.h"
#include "tarq/IR/Instrs.h"

#include "llvm/BinaryFormat/Dwarf.h"
#include "llvm/IR/DebugInfo.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Process.h"
#include "llvm/Support/raw_ostream.h"

#include <fstream>
#include <string>

namespace tarq {

// Creates what the other debug methods build on: DIBuilder_, the listing path, the file and the
// compile unit. It has to run before them. With emitDebugInfo off it only strips the debug info
// the module already carries, and the entry points below return at their own emitDebugInfo check
// before they reach DIBuilder_.
void LLVMIRGen::initDebugInfo() {
  if (!emitDebugInfo) {
    llvm::StripDebugInfo(*llmodule_);
    return;
  }
  // A module may hold each flag name only once, and addModuleFlag simply appends. The flags the
  // module already has are therefore dropped as a whole before the three below are added.
  if (llvm::NamedMDNode *flags = llmodule_->getModuleFlagsMetadata()) {
    llmodule_->eraseNamedMetadata(flags);
  }
  llmodule_->addModuleFlag(llvm::Module::Override, "Debug Info Version",
                           llvm::DEBUG_METADATA_VERSION);
  llmodule_->addModuleFlag(llvm::Module::Override, "Dwarf Version", 4);
  llmodule_->addModuleFlag(llvm::Module::Override, "PIC Level", 2);
  DIBuilder_ = std::make_unique<llvm::DIBuilder>(*llmodule_, /*AllowUnresolved=*/true);

  // A listing of its own for every module: compilations that run at the same
  // time in one directory must not share (and delete) one file.
  llvm::SmallString<256> dir(outputDir_.empty() ? "." : outputDir_);
  // The directory is recorded in the debug info, so a relative one would depend on where the
  // debugger is started.
  llvm::sys::fs::make_absolute(dir);
  llvm::SmallString<256> path;
  if (outputDir_.empty()) {
    llvm::SmallString<256> model(dir);
    // createUniqueFile replaces each % with a random hexadecimal digit and creates the file, which
    // reserves the name.
    llvm::sys::path::append(model, "tarq-%%%%%%%%.tarq");
    int fd = -1;
    if (llvm::sys::fs::createUniqueFile(model, fd, path)) {
      path = model;
      path.pop_back();
    } else {
      // Only the name is needed here: the listing is opened again by path when its text is
      // written.
      llvm::sys::Process::SafelyCloseFileDescriptor(fd);
    }
  } else {
    path = dir;
    llvm::sys::path::append(path, bundleName_ + ".tarq");
    // The name is fixed for a bundle and the text is appended later, so a file left by an earlier
    // run would stay in front of the new text and shift the line numbers.
    llvm::sys::fs::remove(path);
  }
  listingPath_ = path.str().str();
  dbgInfo_.mainFile_ = DIBuilder_->createFile(
      llvm::sys::path::filename(listingPath_),
      llvm::sys::path::parent_path(listingPath_));
  dbgInfo_.compilationUnit_ = DIBuilder_->createCompileUnit(
      llvm::dwarf::DW_LANG_C, dbgInfo_.mainFile_, "Tarq Compiler",
      /*isOptimized=*/false, /*Flags=*/"", /*RV=*/0, /*SplitName=*/"",
      llvm::DICompileUnit::DebugEmissionKind::FullDebug, /*DWOId=*/1,
      /*SplitDebugInlining=*/true, /*DebugInfoForProfiling=*/false);
}

// Prepares llvmF_ for debugging and writes the listing. Call it while builder_ inserts into
// llvmF_, whose first three arguments must be the base addresses, and before
// setCurrentDebugLocation, which needs the first instruction line found here.
void LLVMIRGen::generateFunctionDebugInfo() {
  if (!emitDebugInfo) {
    return;
  }
  if (llvmF_) {
    // The order is a contract: position 0, 1 or 2 is both the argument index of llvmF_ and the
    // area kind that emitDebugGlobalVariableForValue uses as an index.
    dbgInfo_.baseAddressesVariablesNames_ = {"constWeightsBaseAddress",
                                             "mutableWeightsBaseAddress",
                                             "activationsBaseAddress"};
    dbgInfo_.baseAddressesVariables_.clear();
    llvm::Type *int8PtrTy = builder_->getInt8PtrTy();
    for (unsigned i = 0; i < 3; ++i) {
      auto *G = new llvm::GlobalVariable(
          *llmodule_, int8PtrTy, /*isConstant=*/false,
          llvm::GlobalValue::ExternalLinkage,
          llvm::ConstantPointerNull::get(llvm::cast<llvm::PointerType>(int8PtrTy)),
          dbgInfo_.baseAddressesVariablesNames_[i]);
      // Debug expressions can only start from something with a fixed address. Storing the argument
      // in a global lets them load the base address at run time.
      builder_->CreateStore(llvmF_->getArg(i), G);
      dbgInfo_.baseAddressesVariables_.push_back(G);
    }
  }

  std::string text;
  llvm::raw_string_ostream os(text);
  F_->dump(os);
  os.flush();
  {
    std::error_code EC;
    llvm::raw_fd_ostream listing(listingPath_, EC, llvm::sys::fs::OF_Append |
                                                       llvm::sys::fs::OF_Text);
    if (EC) {
      reportError("Cannot write the debug listing " + listingPath_ + ": " +
                  EC.message());
      return;
    }
    listing << text;
  }
  // The whole file is read back, not just the new text, because line numbers count from its top
  // when several functions have been appended. The block above has closed its stream by now, so
  // the text is on disk.
  std::ifstream listing(listingPath_);
  std::string line;
  unsigned lineNo = 0;
  while (std::getline(listing, line)) {
    ++lineNo;
    if (line.compare(0, 6, "code {") == 0) {
      dbgInfo_.mainFileFirstInstrLineNo_ = lineNo + 1;
    }
  }
  if (llvmF_) {
    // The line is used only if llvmF_ has no subprogram yet; an existing one is returned
    // unchanged.
    dbgInfo_.mainF_ = getOrCreateFunctionDebugInfo(
        llvmF_, dbgInfo_.mainFile_, dbgInfo_.mainFile_,
        dbgInfo_.mainFileFirstInstrLineNo_);
  }
}

// Gives the instructions that the builder creates next the listing line of I. If the function gets
// no subprogram, the builder keeps the location it had.
void LLVMIRGen::setCurrentDebugLocation(llvm::IRBuilder<> &builder,
                                        const Instruction *I) {
  if (!emitDebugInfo || !instrNumbering_) {
    return;
  }
  llvm::Function *F = builder.GetInsertBlock()->getParent();
  llvm::DISubprogram *scope = getOrCreateFunctionDebugInfo(
      F, dbgInfo_.mainFile_, dbgInfo_.mainFile_, 0);
  if (!scope) {
    return;
  }
  const int64_t number = instrNumbering_->getInstrNumber(I);
  const unsigned line =
      unsigned(number < 0 ? 0 : number) + dbgInfo_.mainFileFirstInstrLineNo_;
  builder.SetCurrentDebugLocation(
      llvm::DILocation::get(*ctx_, line, 0, scope));
}

// Returns the subprogram attached to F, creating it on first use. Null means F is unnamed or an
// LLVM intrinsic, so callers have to check. The scope, file and line arguments count only on
// creation.
llvm::DISubprogram *LLVMIRGen::getOrCreateFunctionDebugInfo(
    llvm::Function *F, llvm::DIScope *scope, llvm::DIFile *file,
    unsigned lineNo) {
  if (!F->hasName() || F->getName().startswith("llvm.")) {
    return nullptr;
  }
  if (llvm::DISubprogram *existing = F->getSubprogram()) {
    return existing;
  }
  llvm::IRBuilder<> builder(*ctx_);
  llvm::SmallVector<llvm::Metadata *, 8> types;
  // Element 0 of a subroutine type is the return type, with null for void; the parameters follow
  // in order.
  types.push_back(getDebugType(builder, F->getReturnType()));
  for (llvm::Argument &arg : F->args()) {
    types.push_back(getDebugType(builder, arg.getType()));
  }
  llvm::DISubroutineType *FT =
      DIBuilder_->createSubroutineType(DIBuilder_->getOrCreateTypeArray(types));
  llvm::DISubprogram *SP = DIBuilder_->createFunction(
      scope, F->getName(), "", file, lineNo, FT, lineNo,
      llvm::DINode::FlagPrototyped,
      llvm::DISubprogram::SPFlagLocalToUnit |
          llvm::DISubprogram::SPFlagDefinition |
          llvm::DISubprogram::SPFlagOptimized);
  F->setSubprogram(SP);
  return SP;
}

llvm::DIType *LLVMIRGen::getDebugType(llvm::IRBuilder<> &builder,
                                      llvm::Type *ty) {
  // The test is on the entry, not on its value, since void is cached as a null type.
  auto it = dbgInfo_.DITypes_.find(ty);
  if (it != dbgInfo_.DITypes_.end()) {
    return it->second;
  }
  llvm::DIType *DT = nullptr;
  if (ty->isVoidTy()) {
    DT = nullptr;
  } else if (ty->isFloatTy()) {
    DT = DIBuilder_->createBasicType("float", 32, llvm::dwarf::DW_ATE_float);
  } else if (ty->isDoubleTy()) {
    DT = DIBuilder_->createBasicType("double", 64, llvm::dwarf::DW_ATE_float);
  } else if (ty->isIntegerTy(64)) {
    DT = DIBuilder_->createBasicType("size_t", 64, llvm::dwarf::DW_ATE_unsigned);
  } else if (ty->isIntegerTy()) {
    const unsigned width = ty->getIntegerBitWidth();
    DT = DIBuilder_->createBasicType("int" + std::to_string(width), width,
                                     llvm::dwarf::DW_ATE_unsigned);
  } else if (ty->isPointerTy()) {
    // The pointer width is the target's, not a fixed 64 bits.
    const unsigned width = llmodule_->getDataLayout().getPointerSizeInBits(
        ty->getPointerAddressSpace());
    DT = DIBuilder_->createPointerType(
        getDebugType(builder, ty->getPointerElementType()), width);
  } else {
    // Vectors, structures and the like: opaque bytes of the same size.
    const uint64_t bits = llmodule_->getDataLayout().getTypeSizeInBits(ty);
    DT = DIBuilder_->createBasicType("int" + std::to_string(bits), bits,
                                     llvm::dwarf::DW_ATE_unsigned);
  }
  // Stored only after the recursive call for a pointee has finished, because that call adds
  // entries to the same map.
  dbgInfo_.DITypes_[ty] = DT;
  return DT;
}

// Makes the arguments of F visible to a debugger by copying each into a stack slot that a declare
// describes, then fills in missing locations. Declarations and functions without a subprogram are
// left alone.
void LLVMIRGen::generateFunctionDebugInfo(llvm::Function *F) {
  if (!emitDebugInfo) {
    return;
  }
  llvm::DISubprogram *SP =
      getOrCreateFunctionDebugInfo(F, dbgInfo_.mainFile_, dbgInfo_.mainFile_, 0);
  if (!SP || F->empty()) {
    return;
  }
  llvm::IRBuilder<> builder(&*F->getEntryBlock().getFirstInsertionPt());
  // The new code borrows the first location already in F, or the first instruction line if there
  // is none.
  llvm::DebugLoc loc;
  for (llvm::Instruction &I : llvm::instructions(F)) {
    if (I.getDebugLoc()) {
      loc = I.getDebugLoc();
      break;
    }
  }
  if (!loc) {
    loc = llvm::DILocation::get(*ctx_, dbgInfo_.mainFileFirstInstrLineNo_, 0, SP);
  }
  builder.SetCurrentDebugLocation(loc);
  const unsigned line = dbgInfo_.mainFileFirstInstrLineNo_;
  // Argument numbers start at 1 in debug info; 0 marks a local variable.
  unsigned argNo = 1;
  for (llvm::Argument &arg : F->args()) {
    llvm::AllocaInst *slot = builder.CreateAlloca(arg.getType());
    llvm::DILocalVariable *var = DIBuilder_->createParameterVariable(
        SP, "arg" + std::to_string(argNo), argNo, dbgInfo_.mainFile_, line,
        getDebugType(builder, arg.getType()), /*AlwaysPreserve=*/true);
    llvm::StoreInst *store = builder.CreateStore(&arg, slot);
    DIBuilder_->insertDeclare(slot, var, DIBuilder_->createExpression(),
                              llvm::DILocation::get(*ctx_, line, 0, SP),
                              store);
    ++argNo;
  }
  // Resolves the list of preserved variables of SP, so it comes after the last parameter variable
  // is created.
  DIBuilder_->finalizeSubprogram(SP);
  llvm::DebugLoc last;
  for (llvm::Instruction &I : llvm::instructions(F)) {
    if (I.getDebugLoc()) {
      last = I.getDebugLoc();
    } else if (last) {
      I.setDebugLoc(last);
    }
  }
}

// Describes val as an array located in its memory area. It makes no emitDebugInfo check of its own
// and relies on generateModuleDebugInfo for that.
void LLVMIRGen::emitDebugGlobalVariableForValue(const Value *val) {
  llvm::IRBuilder<> builder(*ctx_);
  llvm::Type *elemTy = getElementType(builder, val);
  llvm::DIType *elemDT = nullptr;
  if (elemTy) {
    elemDT = getDebugType(builder, elemTy);
  } else {
    // float16, bfloat16 and ui8 have no scalar type of their own: an
    // integer of the same width describes their bytes.
    const unsigned bits = Type::getElementSize(val->getElementType()) * 8;
    elemDT = getDebugType(builder, builder.getIntNTy(bits));
  }
  llvm::SmallVector<llvm::Metadata *, 6> subranges;
  // One subrange per dimension, each starting at 0: a 2 x 3 tensor gets the counts 2 and 3.
  for (dim_t d : val->dims()) {
    subranges.push_back(DIBuilder_->getOrCreateSubrange(0, int64_t(d)));
  }
  llvm::DICompositeType *arrayTy = DIBuilder_->createArrayType(
      val->getType()->getSizeInBytes() * 8, 4, elemDT,
      DIBuilder_->getOrCreateArray(subranges));

  auto number = allocationsInfo_.valueNumbers_.find(val);
  const unsigned kind =
      number == allocationsInfo_.valueNumbers_.end()
          ? 0
          : unsigned(number->second.first);
  // The second test also covers base address globals that have not been created, which would make
  // the index below run past the vector.
  if (kind > 2 || kind >= dbgInfo_.baseAddressesVariables_.size()) {
    reportError("Unknown memory area kind");
    return;
  }
  auto addr = allocationsInfo_.allocatedAddress_.find(val);
  const uint64_t offset =
      addr == allocationsInfo_.allocatedAddress_.end() ? 0 : addr->second;
  // Evaluation starts with the address of the global. The deref loads the base address stored
  // there, then the offset is added: base 0x1000 and offset 64 give 0x1040.
  llvm::DIExpression *expr = DIBuilder_->createExpression(
      llvm::SmallVector<uint64_t, 4>{llvm::dwarf::DW_OP_deref,
                                     llvm::dwarf::DW_OP_constu, offset,
                                     llvm::dwarf::DW_OP_plus});
  auto *GVE = DIBuilder_->createGlobalVariableExpression(
      dbgInfo_.compilationUnit_, val->getName(), "", dbgInfo_.mainFile_, 0,
      arrayTy, /*IsLocalToUnit=*/false, /*isDefined=*/true, expr);
  dbgInfo_.baseAddressesVariables_[kind]->addDebugInfo(GVE);
}

// Last debug step for the module: completes locations, describes the buffers and finalizes
// DIBuilder_.
void LLVMIRGen::generateModuleDebugInfo() {
  if (!emitDebugInfo) {
    return;
  }
  for (llvm::Function &F : *llmodule_) {
    llvm::DISubprogram *SP = F.getSubprogram();
    if (F.isDeclaration() || !SP) {
      continue;
    }
    // LLVM requires a location on a call to an inlinable function with debug info when the caller
    // has debug info too. Instructions without one take the nearest earlier location, or the first
    // instruction line at the start.
    llvm::DebugLoc current =
        llvm::DILocation::get(*ctx_, dbgInfo_.mainFileFirstInstrLineNo_, 0, SP);
    for (llvm::Instruction &I : llvm::instructions(F)) {
      const llvm::DebugLoc &loc = I.getDebugLoc();
      if (!loc) {
        I.setDebugLoc(current);
        continue;
      }
      // A location inlined from another function has that function's subprogram as scope, so it is
      // kept on its instruction but not handed on to the next ones.
      if (loc->getScope()->getSubprogram() &&
          loc->getScope()->getSubprogram()->getName() == F.getName()) {
        current = loc;
      }
    }
  }
  if (F_ && !dbgInfo_.baseAddressesVariables_.empty()) {
    for (const Constant *C : F_->findConstants()) {
      emitDebugGlobalVariableForValue(F_->getWeightForNode(C));
    }
    for (const Instruction &I : F_->getInstrs()) {
      if (llvm::isa<AllocActivationInst>(&I) || llvm::isa<TensorViewInst>(&I)) {
        emitDebugGlobalVariableForValue(&I);
      }
    }
  }
  // Resolves the remaining temporary nodes, so nothing may be created through DIBuilder_ after
  // this.
  DIBuilder_->finalize();
  for (llvm::Function &F : *llmodule_) {
    // The LLVM verifier rejects optnone without noinline.
    if (F.hasFnAttribute(llvm::Attribute::OptimizeNone)) {
      F.addFnAttr(llvm::Attribute::NoInline);
    }
  }
}

} // namespace tarq
