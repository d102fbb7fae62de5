#ifndef TARQ_BACKENDS_INTERPRETER_KERNELS_BITEXACT_H
#define TARQ_BACKENDS_INTERPRETER_KERNELS_BITEXACT_H

// The interpreter's kernels give results fixed to the last bit: every float
// operation rounds as written, in the order written, and NaN and infinity
// propagate. -ffast-math reorders and contracts that arithmetic and lets the
// compiler assume neither NaN nor infinity occurs, which changes results;
// a build that asks for it is refused here. (-ffp-contract=off, which the
// build sets, has no such macro to check.)
#if defined(__FAST_MATH__) ||                                                  \
    (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "The interpreter's kernels are bit-exact: build them without -ffast-math"
#endif

#endif // TARQ_BACKENDS_INTERPRETER_KERNELS_BITEXACT_H
