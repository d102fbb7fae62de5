#include "tarq/Optimizer/GraphOptimizer/CompilationContext.h"
