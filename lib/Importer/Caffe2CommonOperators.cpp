// The one instance of the common operator loaders over Caffe2 records.

#include "tarq/Importer/Caffe2ModelLoader.h"

#include "CommonOperatorLoaderImpl.h"

namespace tarq {

template class CommonOperatorLoader<caffe2::OperatorDef, caffe2::Argument>;
template std::string unexpectedNodeErrorMessage<caffe2::OperatorDef>(
    const caffe2::OperatorDef &op, llvm::StringRef message);

} // namespace tarq
