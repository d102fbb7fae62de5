#ifndef TARQ_LIB_IMPORTER_COMMONOPERATORLOADERINSTANCES_H
#define TARQ_LIB_IMPORTER_COMMONOPERATORLOADERINSTANCES_H

// The formats the common operator loaders are instantiated for. Each source
// file of the common loaders defines its members and ends with
// TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS(), which instantiates the members
// it defined for every format listed here; a new format adds its operator
// and attribute records to the list and the header of its traits above it.

#include "tarq/Importer/Caffe2ModelLoader.h"
#include "tarq/Importer/ONNXModelLoader.h"

/// X(operator record, attribute record) for every format.
#define TARQ_COMMON_OPERATOR_LOADER_RECORDS(X)                                 \
  X(onnx::NodeProto, onnx::AttributeProto)                                    \
  X(caffe2::OperatorDef, caffe2::Argument)

// An explicit instantiation of the class instantiates only the members
// defined before it in the file; the members defined in the class body are
// emitted by every file as shared copies.
#define TARQ_COMMON_OPERATOR_LOADER_INSTANCE(OP, ATTR)                         \
  template class CommonOperatorLoader<OP, ATTR>;
#define TARQ_INSTANTIATE_COMMON_OPERATOR_LOADERS()                             \
  TARQ_COMMON_OPERATOR_LOADER_RECORDS(TARQ_COMMON_OPERATOR_LOADER_INSTANCE)

#endif // TARQ_LIB_IMPORTER_COMMONOPERATORLOADERINSTANCES_H
