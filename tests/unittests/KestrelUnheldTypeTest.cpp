// kestrel stops on an ONNX model with a type tarq does not hold, and its one
// ERROR line names the node, its operator and the type.

#include "KestrelTestSupport.h"

#include "gtest/gtest.h"

using namespace tarq::testing_support;

namespace {

/// A float x {1, 1, 1, 5} cast to UINT16, of which tarq holds no kind.
std::string writeCastToUInt16Model(const ScratchDir &dir) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto *graph = model.mutable_graph();
  graph->set_name("unheld");
  addFloatValue(graph->mutable_input(), "x", {1, 1, 1, 5});
  onnx::NodeProto *cast = graph->add_node();
  cast->set_op_type("Cast");
  cast->set_name("x_cast");
  cast->add_input("x");
  cast->add_output("y");
  onnx::AttributeProto *to = cast->add_attribute();
  to->set_name("to");
  to->set_type(onnx::AttributeProto::INT);
  to->set_i(onnx::TensorProto::UINT16);
  onnx::ValueInfoProto *y = graph->add_output();
  y->set_name("y");
  y->mutable_type()->mutable_tensor_type()->set_elem_type(
      onnx::TensorProto::UINT16);
  return dir.write("cast.onnx", model.SerializeAsString());
}

TEST(KestrelUnheldType, TheErrorLineNamesTheNodeAndTheType) {
  ScratchDir dir;
  const std::string model = writeCastToUInt16Model(dir);
  const std::string png =
      writeGreyPng(dir, "img.png", 5, 1, {0, 64, 128, 192, 255});
  ProgramResult r =
      runProgram({TARQ_KESTREL, "-m", model, "-model-input=x",
                  "-image-mode=0to1", png},
                 dir);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.signal, 0);
  std::string errorLine;
  for (const std::string &line : linesOf(r.err)) {
    if (line.rfind("ERROR: ", 0) == 0) {
      errorLine = line;
      break;
    }
  }
  // The line is trimmed of the message's outer blanks.
  EXPECT_EQ(errorLine, "ERROR: Cannot load the model " + model +
                           ": [Operator-'x_cast', opset_version-13, "
                           "ir_version-7] : Cast to UINT16 (data type 4): Non "
                           "supported ONNX type")
      << r.err;
}

} // namespace
