#ifndef TARQ_TESTS_COMPILEPIPELINETESTUTILS_H
#define TARQ_TESTS_COMPILEPIPELINETESTUTILS_H

#include "tarq/Backend/Backend.h"
#include "tarq/ExecutionContext/ExecutionContext.h"
#include "tarq/Graph/Graph.h"
#include "tarq/Graph/Nodes.h"
#include "tarq/Graph/PlaceholderBindings.h"
#include "tarq/Optimizer/GraphOptimizer/Optimizer.h"
#include "tarq/Support/Register.h"

#include "llvm/Support/raw_ostream.h"

#include "gtest/gtest.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tarq {

/// A backend for the compile pipeline's tests: it lowers the nodes that
/// `lowerKinds` names (every node when `lowerAll` is set), supports the
/// kinds of `supported` (everything when it is empty and `supportAll`),
/// and compiles nothing.
class PipelineTestBackend : public Backend {
public:
  std::string getBackendName() const override { return "PipelineTest"; }

  Expected<std::unique_ptr<CompiledFunction>>
  compile(Function *F, const BackendOptions &) const override {
    return MAKE_ERR("PipelineTest does not compile " + F->getName().str());
  }

  bool isOpSupported(const NodeInfo &NI) const override {
    return supportAll || supported.count(NI.getKind());
  }

  bool shouldLower(const Node *N) const override {
    return lowerAll || lowerKinds.count(N->getKind());
  }

  bool canDoIndexTypeDemotion(ElemKind, ElemKind,
                              PrecisionConfiguration &) const override {
    return allowIndexDemotion;
  }

  bool lowerAll{true};
  std::set<Kinded::Kind> lowerKinds;
  bool supportAll{true};
  std::set<Kinded::Kind> supported;
  bool allowIndexDemotion{false};
};

/// The nodes of \p F in list order, one line each: kind, name, inputs (the
/// producer's name, with ":n" for a result n other than 0), the members that
/// decide a shape or a value, and the result types.
inline std::string describeFunction(const Function &F) {
  std::string text;
  llvm::raw_string_ostream os(text);
  auto list = [&](llvm::ArrayRef<unsigned> values) {
    os << "[";
    for (size_t i = 0; i < values.size(); ++i) {
      os << (i ? "," : "") << values[i];
    }
    os << "]";
  };
  for (const Node &N : F.getNodes()) {
    os << N.getKindName() << " " << N.getName() << "(";
    for (unsigned i = 0, e = N.getNumInputs(); i < e; ++i) {
      NodeValue in = N.getNthInput(i);
      os << (i ? ", " : "");
      if (!in.getNode()) {
        os << "-";
        continue;
      }
      os << in.getNode()->getName();
      if (in.getResNo()) {
        os << ":" << in.getResNo();
      }
    }
    os << ")";
    if (auto *S = llvm::dyn_cast<SplatNode>(&N)) {
      os << " value=" << strFormat("%g", S->getValue());
    } else if (auto *T = llvm::dyn_cast<TransposeNode>(&N)) {
      os << " shuffle=";
      list(T->getShuffle());
    } else if (auto *T = llvm::dyn_cast<TileNode>(&N)) {
      os << " count=" << T->getCount() << " axis=" << T->getAxis();
    } else if (auto *S = llvm::dyn_cast<SliceNode>(&N)) {
      os << " start=";
      list(S->getStart());
    } else if (auto *I = llvm::dyn_cast<InsertTensorNode>(&N)) {
      os << " start=";
      list(I->getStart());
      os << " count=" << I->getCount() << " axis=" << I->getAxis();
    } else if (auto *B = llvm::dyn_cast<BroadcastNode>(&N)) {
      os << " axis=" << B->getAxis();
    } else if (auto *R = llvm::dyn_cast<BatchedReduceAddNode>(&N)) {
      os << " axis=" << R->getAxis();
    } else if (auto *R = llvm::dyn_cast<BatchedReduceSumSquareNode>(&N)) {
      os << " axis=" << R->getAxis();
    } else if (auto *R = llvm::dyn_cast<BatchedReduceMeanNode>(&N)) {
      os << " axes=";
      list(R->getAxes());
    } else if (auto *R = llvm::dyn_cast<BatchedReduceMaxNode>(&N)) {
      os << " axes=";
      list(R->getAxes());
    } else if (auto *C = llvm::dyn_cast<ConcatNode>(&N)) {
      os << " dim=" << C->getDim();
    } else if (auto *C = llvm::dyn_cast<ClipNode>(&N)) {
      os << " min=" << strFormat("%g", C->getMin())
         << " max=" << strFormat("%g", C->getMax());
    } else if (auto *C = llvm::dyn_cast<ConvolutionNode>(&N)) {
      os << " kernels=";
      list(C->getKernels());
      os << " strides=";
      list(C->getStrides());
      os << " pads=";
      list(C->getPads());
      os << " group=" << C->getGroup();
    } else if (auto *S = llvm::dyn_cast<
                   FusedRowwiseQuantizedSparseLengthsWeightedSumNode>(&N)) {
      os << " fp16acc=" << S->getUseFP16Accumulation();
    } else if (auto *P = llvm::dyn_cast<AvgPoolNode>(&N)) {
      os << " kernels=";
      list(P->getKernels());
      os << " strides=";
      list(P->getStrides());
      os << " pads=";
      list(P->getPads());
    }
    os << " :";
    for (unsigned r = 0, e = N.getNumResults(); r < e; ++r) {
      os << " " << N.getType(r)->toString();
    }
    os << "\n";
  }
  return os.str();
}

/// The names of the kinds of the nodes of \p F, in list order.
inline std::vector<std::string> kindsOf(const Function &F) {
  std::vector<std::string> kinds;
  for (const Node &N : F.getNodes()) {
    kinds.push_back(N.getKindName());
  }
  return kinds;
}

/// Runs a compiled function over bindings; set once a backend that executes
/// graphs is registered.
using FunctionRunner =
    std::function<Error(Function *F, PlaceholderBindings &bindings)>;

/// A runner on the backend registered under \p name, or an empty one when no
/// such backend is linked in.
inline FunctionRunner runnerOnBackend(const std::string &name) {
  std::shared_ptr<Backend> backend(
      FactoryRegistry<std::string, Backend>::get(name));
  if (!backend) {
    return {};
  }
  return [backend](Function *F, PlaceholderBindings &bindings) -> Error {
    // The backend compiles what its own pipeline leaves of the function.
    CompilationContext cctx;
    RETURN_IF_ERR(optimizeFunction(F, *backend, cctx));
    auto compiled = backend->compile(F, cctx.backendOptions);
    if (!compiled) {
      return compiled.takeError();
    }
    ExecutionContext context(
        std::make_unique<PlaceholderBindings>(bindings.clone()));
    RETURN_IF_ERR((*compiled)->execute(&context));
    bindings = context.getPlaceholderBindings()->clone();
    return Error::success();
  };
}

} // namespace tarq

#endif // TARQ_TESTS_COMPILEPIPELINETESTUTILS_H
