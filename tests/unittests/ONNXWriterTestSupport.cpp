/*
 * Turns a Function into ONNX bytes, loads such bytes into a fresh module, and tells whether two
 * functions agree in structure and in results. A round trip goes from writeCustom or writeStandard
 * through loadFromString to structuralDifference. To compare behaviour, bindInputs fills the
 * bindings of both modules from the same seed, runOnInterpreter runs each function, and
 * outputDifference or closeOutputs compares the saved tensors. The comparing and checking helpers
 * return a text that is empty when they find nothing, so a test can print the reason directly.
 * Nodes and placeholders are matched by name, since the two sides live in different modules and
 * share no pointers.
 */
#include "ONNXWriterTestSupport.h"

#include "tarq/Backends/Backends.h"
#include "tarq/Backends/Interpreter/InterpreterFolding.h"
#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
#include "tarq/Optimizer/GraphOptimizer/ConstantFolding.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/Support/Casting.h"

#include "gtest/gtest.h"

#include <onnx/checker.h>
#include <onnx/defs/data_type_utils.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace tarq {
namespace writer_test {

// Writes with the custom operators enabled and the opset fixed at 13. Unlike writeStandard, it
// runs no ONNX check on the result.
Expected<std::string> writeCustom(Function &F) {
  std::string out;
  Error err = Error::empty();
  ONNXModelWriter writer("", F, 7, 13, &err, /* textMode */ false,
                         /* zipMode */ false, /* useTarqCustomOps */ true,
                         /* includeConstantData */ true, {},
                         ConstantFoldingRecordMap(), {}, &out);
  // The constructor does the writing and reports through err, so out may be used only after this
  // test.
  if (err) {
    return err;
  }
  return out;
}

// Writes without custom operators and returns the bytes only if they parse, pass checkModelFully
// and draw no complaint from runtimeLoadComplaint. A caller that gets a string therefore need not
// repeat those checks; a refusal comes back as an Error naming the opset.
Expected<std::string> writeStandard(Function &F, uint64_t opset) {
  std::string out;
  Error err = Error::empty();
  ONNXModelWriter writer("", F, 7, opset, &err, /* textMode */ false,
                         /* zipMode */ false, /* useTarqCustomOps */ false,
                         /* includeConstantData */ true, {},
                         ConstantFoldingRecordMap(), {}, &out);
  if (err) {
    return err;
  }
  onnx::ModelProto model;
  RETURN_ERR_IF_NOT(model.ParseFromString(out), "the written model is no "
                                                "ModelProto");
  const std::string why = checkModelFully(model);
  RETURN_ERR_IF_NOT(why.empty(),
                    "the ONNX checker refuses the model written at opset " +
                        std::to_string(opset) + ": " + why);
  const std::string refused = runtimeLoadComplaint(model);
  RETURN_ERR_IF_NOT(refused.empty(), "a runtime refuses the model written at "
                                     "opset " +
                                         std::to_string(opset) + ": " +
                                         refused);
  return out;
}

// Builds a new module with one function named "f" and lets the loader fill it. The loader's flag
// disables folding, hence the negation of foldWhileLoading.
Expected<Loaded> loadFromString(const std::string &bytes,
                                bool foldWhileLoading) {
  Loaded loaded;
  loaded.F = loaded.M->createFunction("f");
  Error err = Error::empty();
  ONNXModelLoader loader("model.onnx", {}, {}, *loaded.F, &err,
                         /* zipMode */ false, /* perNodeOpts */ nullptr,
                         /* disableConstFoldInLoader */ !foldWhileLoading,
                         /* loadIntoExistingModule */ false, nullptr, &bytes);
  if (err) {
    return err;
  }
  return loaded;
}

// EXPECT_TRUE does not stop the test: on unparsable bytes a failure is recorded and the caller
// still receives a message object.
onnx::ModelProto parseModel(const std::string &bytes) {
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromString(bytes));
  return model;
}

// The result points into node, so it lives no longer than node does; it is null when there is no
// attribute of that name.
const onnx::AttributeProto *attr(const onnx::NodeProto &node,
                                 const std::string &name) {
  for (const auto &a : node.attribute()) {
    if (a.name() == name) {
      return &a;
    }
  }
  return nullptr;
}

// Returns matches in graph order, from the top-level graph only; nodes inside subgraph attributes
// are not visited. The pointers refer into m, so m must outlive them and must not be a temporary.
std::vector<const onnx::NodeProto *> nodesOfType(const onnx::ModelProto &m,
                                                 const std::string &opType) {
  std::vector<const onnx::NodeProto *> nodes;
  for (const auto &n : m.graph().node()) {
    if (n.op_type() == opType) {
      nodes.push_back(&n);
    }
  }
  return nodes;
}

namespace {

// Names a value in a way that can be compared across modules, such as "conv:0" for the first
// result of node conv. A missing operand gets its own text, so two absent inputs compare equal.
std::string producerText(NodeValue v) {
  if (!v.getNode()) {
    return "<none>";
  }
  return v.getNode()->getName().str() + ":" + std::to_string(v.getResNo());
}

std::string storageDifference(const Storage *a, const Storage *b) {
  if (!b) {
    return "no storage node " + a->getName().str();
  }
  // Comparing the kinds first is what makes the unchecked casts of b further down valid.
  if (a->getKind() != b->getKind() || !a->getType(0)->isEqual(*b->getType(0)) ||
      a->getLayout() != b->getLayout()) {
    return "storage " + a->getName().str() + " differs: " +
           a->getType(0)->toString() + " " + a->getLayout().str() + " vs " +
           b->getType(0)->toString() + " " + b->getLayout().str();
  }
  if (const auto *PA = llvm::dyn_cast<Placeholder>(a)) {
    const auto *PB = llvm::cast<Placeholder>(b);
    if (PA->isTrainable() != PB->isTrainable() ||
        PA->isStatic() != PB->isStatic()) {
      return "placeholder " + a->getName().str() + " changed its flags";
    }
  }
  if (const auto *CA = llvm::dyn_cast<Constant>(a)) {
    const Tensor &ta = CA->getPayload();
    const Tensor &tb = llvm::cast<Constant>(b)->getPayload();
    // The size test must precede memcmp, which would otherwise read past the shorter payload. The
    // comparison is bitwise, so 0.0 and -0.0 count as different.
    if (ta.getSizeInBytes() != tb.getSizeInBytes() ||
        std::memcmp(ta.getUnsafePtr(), tb.getUnsafePtr(),
                    ta.getSizeInBytes())) {
      return "constant " + a->getName().str() + " changed its payload";
    }
  }
  return "";
}

} // namespace

// Compares node by node, looking up each node of A by name in B. Placement in the node list does
// not matter, only names, descriptions, operands and predicates. The first difference found is
// returned.
std::string structuralDifference(const Function &A, const Function &B) {
  std::map<std::string, const Node *> byName;
  for (const Node &N : B.getNodes()) {
    byName[N.getName().str()] = &N;
  }
  // With equal counts and unique names, finding every node of A in B also shows that B has no
  // extra node, so no second pass over B is needed.
  if (A.getNodes().size() != B.getNodes().size()) {
    return "node count " + std::to_string(A.getNodes().size()) + " vs " +
           std::to_string(B.getNodes().size());
  }
  for (const Node &N : A.getNodes()) {
    auto it = byName.find(N.getName().str());
    if (it == byName.end()) {
      return "no node " + N.getName().str();
    }
    const Node &M = *it->second;
    if (N.getKind() != M.getKind()) {
      return "node " + N.getName().str() + " changed its kind";
    }
    if (N.getDebugDesc() != M.getDebugDesc()) {
      return "node " + N.getName().str() + " differs:\n" + N.getDebugDesc() +
             "\nvs\n" + M.getDebugDesc();
    }
    if (N.getNumInputs() != M.getNumInputs() ||
        N.getNumResults() != M.getNumResults()) {
      return "node " + N.getName().str() + " changed its operand counts";
    }
    for (unsigned i = 0; i < N.getNumInputs(); ++i) {
      NodeValue a = N.getNthInput(i), b = M.getNthInput(i);
      if (producerText(a) != producerText(b)) {
        return "input " + std::to_string(i) + " of " + N.getName().str() +
               ": " + producerText(a) + " vs " + producerText(b);
      }
      // Equal producer names say nothing about contents, so storage operands are compared in depth
      // too. If B's operand of that name is no storage, dyn_cast gives null and storageDifference
      // reports it.
      if (a.getNode() && a.getNode()->isStorage()) {
        std::string why =
            storageDifference(llvm::cast<Storage>(a.getNode()),
                              llvm::dyn_cast<Storage>(b.getNode()));
        if (!why.empty()) {
          return why;
        }
      }
    }
    // The first test settles that both have a predicate or neither has, so getPredicate is called
    // only when both do.
    if (N.hasPredicate() != M.hasPredicate() ||
        (N.hasPredicate() &&
         producerText(N.getPredicate()) != producerText(M.getPredicate()))) {
      return "node " + N.getName().str() + " changed its predicate";
    }
  }
  return "";
}

// Allocates a tensor for every placeholder of M. Those that F saves to are zeroed, the others get
// values that depend only on seed, name and type. std::hash is left to the standard library, so
// values repeat between modules in one program but may differ between toolchains.
void bindInputs(Module &M, const Function &F, PlaceholderBindings &bindings,
                unsigned seed) {
  for (Placeholder *PH : M.getPlaceholders()) {
    Tensor *T = bindings.allocate(PH);
    if (isOutput(PH, F)) {
      T->zero();
      continue;
    }
    const Type &ty = T->getType();
    // Each placeholder draws from its own stream, so that two modules with
    // their placeholders in another order bind the same values.
    std::mt19937 own(seed + unsigned(std::hash<std::string>()(
                                PH->getName().str())));
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    std::uniform_int_distribution<int> small(0, 1);
    char *data = T->getUnsafePtr();
    const size_t n = ty.getSizeInBytes() / ty.getElementSize();
    for (size_t i = 0; i < n; ++i) {
      switch (ty.getElementType()) {
      case ElemKind::FloatTy: {
        float v = real(own);
        std::memcpy(data + 4 * i, &v, 4);
        break;
      }
      case ElemKind::Float16Ty: {
        float16 v(real(own));
        std::memcpy(data + 2 * i, &v, 2);
        break;
      }
      case ElemKind::Float64Ty: {
        double v = real(own);
        std::memcpy(data + 8 * i, &v, 8);
        break;
      }
      case ElemKind::BoolTy:
        data[i] = char(small(own));
        break;
      default: {
        // Small integers of every other kind: valid indices and lengths.
        const int64_t v = small(own);
        // Copies the leading bytes of the 64-bit value, which on a little-endian host are its low
        // bytes: v = 1 into a 4-byte element stores 01 00 00 00.
        std::memcpy(data + ty.getElementSize() * i, &v,
                    ty.getElementSize());
        break;
      }
      }
    }
  }
}

// The bindings must already hold the tensors, as bindInputs leaves them; the results are read from
// the same bindings afterwards.
Error runOnInterpreter(Function &F, PlaceholderBindings &bindings) {
  std::unique_ptr<Backend> backend = createBackend("Interpreter");
  RETURN_ERR_IF_NOT(backend, "no Interpreter backend");
  CompilationContext cctx;
  return executeConstantFunction(*backend, F, bindings, cctx);
}

namespace {

/// Models that fold shape arithmetic while loading need the interpreter,
/// which folds as it does for the tools.
const bool foldingRunnerInstalled = [] {
  // The lambda runs once during static initialization, so the runner is registered before any test
  // body loads a model. The bool exists only to carry that call.
  registerFoldingRunner();
  return true;
}();

} // namespace

namespace {

/// The first complaint \p compare makes about the tensors bound to a saved
/// placeholder of \p A and to the placeholder of its name in \p B's module;
/// empty when it makes none.
std::string
firstOutputComplaint(const Function &A, PlaceholderBindings &a,
                     const Function &B, PlaceholderBindings &b,
                     llvm::function_ref<std::string(
                         const std::string &, const Tensor &, const Tensor &)>
                         compare) {
  for (const Node &N : A.getNodes()) {
    const auto *SN = llvm::dyn_cast<SaveNode>(&N);
    if (!SN) {
      continue;
    }
    const std::string name = SN->getPlaceholder()->getName().str();
    // The placeholder of A means nothing in B's module, so its counterpart is looked up by name.
    Placeholder *PB = B.getParent()->getPlaceholderByNameSlow(name);
    if (!PB) {
      return "no output " + name;
    }
    const Tensor *ta = a.get(SN->getPlaceholder());
    const Tensor *tb = b.get(PB);
    if (!ta || !tb) {
      return "output " + name + " is not bound";
    }
    std::string complaint = compare(name, *ta, *tb);
    if (!complaint.empty()) {
      return complaint;
    }
  }
  return "";
}

bool sameBytes(const Tensor &x, const Tensor &y) {
  return x.getSizeInBytes() == y.getSizeInBytes() &&
         !std::memcmp(x.getUnsafePtr(), y.getUnsafePtr(), x.getSizeInBytes());
}

} // namespace

// Demands bit-identical outputs; closeOutputs is the variant that tolerates rounding.
std::string outputDifference(const Function &A, PlaceholderBindings &a,
                             const Function &B, PlaceholderBindings &b) {
  return firstOutputComplaint(
      A, a, B, b,
      [](const std::string &name, const Tensor &x, const Tensor &y) {
        return sameBytes(x, y) ? std::string()
                               : "output " + name + " differs";
      });
}

std::string closeOutputs(const Function &A, PlaceholderBindings &a,
                         const Function &B, PlaceholderBindings &b) {
  return firstOutputComplaint(
      A, a, B, b,
      [](const std::string &name, const Tensor &x,
         const Tensor &y) -> std::string {
        // Shapes and element types must match before the handles are taken, since the loop below
        // indexes both tensors with the size of the first.
        if (x.getType().dims() != y.getType().dims() ||
            x.getElementType() != y.getElementType()) {
          return "output " + name + " changed its type";
        }
        // The tolerance applies to FloatTy alone; every other kind must match byte for byte.
        if (x.getElementType() != ElemKind::FloatTy) {
          return sameBytes(x, y) ? "" : "output " + name + " differs";
        }
        auto hx = x.getHandle<float>();
        auto hy = y.getHandle<float>();
        for (size_t i = 0, e = hx.size(); i < e; ++i) {
          // The limit has an absolute and a relative part, the latter scaled by the second tensor.
          // For v = 100 it is about 0.00101, so 100.0005 passes and 100.01 is reported. A NaN is
          // accepted only opposite another NaN.
          const float u = hx.raw(i), v = hy.raw(i);
          // Equal infinities differ by NaN.
          if (u != v && !(std::fabs(u - v) <= 1e-5f + 1e-5f * std::fabs(v)) &&
              !(std::isnan(u) && std::isnan(v))) {
            return "output " + name + " element " + std::to_string(i) +
                   ": " + std::to_string(u) + " vs " + std::to_string(v);
          }
        }
        return "";
      });
}

std::string checkModelFully(const onnx::ModelProto &model) {
  try {
    onnx::checker::check_model(model);
    // InferShapes writes its results into the model it is given, so it works on a copy. Strict
    // mode makes inference errors throw, and the handler turns them into the returned text.
    onnx::ModelProto inferred = model;
    onnx::shape_inference::InferShapes(
        inferred, onnx::OpSchemaRegistry::Instance(),
        onnx::ShapeInferenceOptions(/* check_type */ true,
                                    /* strict_mode */ 1));
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

namespace {

/// Where an operand of \p node, of a default-domain operator, has a type
/// that the operator's schema at \p opset does not take, as ONNX Runtime
/// finds when it chooses the operator's kernel; \p typeOf gives the types
/// of the values whose type the model states. Empty when there is none.
std::string
operandTypeComplaint(const onnx::NodeProto &node, int opset,
                     const std::map<std::string, onnx::TypeProto> &typeOf) {
  const onnx::OpSchema *schema =
      onnx::OpSchemaRegistry::Schema(node.op_type(), opset, "");
  // An operator without a schema at this opset has nothing to be checked against and is passed
  // over.
  if (!schema) {
    return "";
  }
  auto check = [&](const google::protobuf::RepeatedPtrField<std::string> &names,
                   const std::vector<onnx::OpSchema::FormalParameter> &formal,
                   const char *what) -> std::string {
    for (int i = 0; i < names.size() && !formal.empty(); ++i) {
      auto it = typeOf.find(names.Get(i));
      if (names.Get(i).empty() || it == typeOf.end()) {
        continue;
      }
      // Operands beyond the declared parameters belong to the last one, which is how a variadic
      // parameter is declared. Concat declares a single input, so its operand 2 is checked against
      // formal[0]. The loop's test for an empty list keeps size() - 1 from wrapping.
      const auto &param = formal[std::min(size_t(i), formal.size() - 1)];
      onnx::DataType type = onnx::Utils::DataTypeUtils::ToType(it->second);
      if (!param.GetTypes().count(type)) {
        return strFormat("%s %d (%s) of %s %s at opset %d is of type %s",
                         what, i, names.Get(i).c_str(),
                         node.op_type().c_str(), node.name().c_str(), opset,
                         type->c_str());
      }
    }
    return "";
  };
  std::string why = check(node.input(), schema->inputs(), "input");
  return why.empty() ? check(node.output(), schema->outputs(), "output")
                     : why;
}

} // namespace

// Looks for reasons to refuse a model: repeated node names, operand types outside the schema, and
// graph outputs without a source. Returns the first one found.
std::string runtimeLoadComplaint(const onnx::ModelProto &model) {
  const onnx::GraphProto &graph = model.graph();
  int opset = 0;
  for (const auto &imp : model.opset_import()) {
    if (imp.domain().empty()) {
      // The empty domain is the default operator set. Without such an import opset stays 0.
      opset = int(imp.version());
    }
  }
  std::map<std::string, onnx::TypeProto> typeOf;
  for (const auto *values : {&graph.input(), &graph.output(),
                             &graph.value_info()}) {
    for (const auto &v : *values) {
      // emplace keeps the first entry, so a type declared by the graph wins over the one built
      // from an initializer of the same name below.
      typeOf.emplace(v.name(), v.type());
    }
  }
  for (const auto &t : graph.initializer()) {
    onnx::TypeProto type;
    // Only the element type is set, because the schema check compares types such as tensor(float),
    // without shapes.
    type.mutable_tensor_type()->set_elem_type(t.data_type());
    typeOf.emplace(t.name(), type);
  }
  std::set<std::string> names, values;
  for (const auto &node : graph.node()) {
    // Unnamed nodes may repeat; insert reports false in second only when a non-empty name was seen
    // before.
    if (!node.name().empty() && !names.insert(node.name()).second) {
      return "two nodes are named " + node.name();
    }
    values.insert(node.output().begin(), node.output().end());
    if (node.domain().empty()) {
      std::string why = operandTypeComplaint(node, opset, typeOf);
      if (!why.empty()) {
        return why;
      }
    }
  }
  for (const auto &v : graph.input()) {
    values.insert(v.name());
  }
  for (const auto &t : graph.initializer()) {
    values.insert(t.name());
  }
  // Runs after node outputs, graph inputs and initializers are all collected, since an output may
  // be any of these.
  for (const auto &v : graph.output()) {
    if (!values.count(v.name())) {
      return "no node produces the graph output " + v.name();
    }
  }
  return "";
}

// Takes the error by value and consumes it, so the caller must move it in. The text is the main
// message followed by each non-empty stack message on its own line, or empty when there was no
// error.
std::string errorText(Error err) {
  auto value = detail::takeErrorValue(std::move(err));
  if (!value) {
    return "";
  }
  std::string text = value->getMessage();
  for (const auto &entry : value->getStack()) {
    if (!entry.message.empty()) {
      text += "\n" + entry.message;
    }
  }
  return text;
}

} // namespace writer_test
} // namespace tarq
