#ifndef TARQ_RUNTIME_RUNTIMETYPES_H
#define TARQ_RUNTIME_RUNTIMETYPES_H

#include "tarq/Graph/PrePartitionedConfig.h"

#endif // TARQ_RUNTIME_RUNTIMETYPES_H
