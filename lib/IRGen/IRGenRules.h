#ifndef TARQ_LIB_IRGEN_IRGENRULES_H
#define TARQ_LIB_IRGEN_IRGENRULES_H

// The translation rules of IR generation, by node kind: the generic rule,
// generated from the catalogue (IRGenRules.cpp in the build folder), and the
// kinds whose translations are written by hand (IRGenOwnRules.cpp).

#include "tarq/Base/Traits.h"
#include "tarq/Graph/Node.h"

namespace tarq {

class IRGenVisitor;

/// Translates \p N by the generic rule; false when its kind has none.
bool translateByGenericRule(Node *N, IRGenVisitor &V);
bool hasGenericTranslation(Kinded::Kind kind);

/// Translates \p N by its kind's own rule; false when its kind has none.
bool translateByOwnRule(Node *N, IRGenVisitor &V);
bool hasOwnTranslation(Kinded::Kind kind);

} // namespace tarq

#endif // TARQ_LIB_IRGEN_IRGENRULES_H
