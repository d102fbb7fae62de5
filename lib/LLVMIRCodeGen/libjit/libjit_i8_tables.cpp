// The lookup of int8 codes through a table, in byte shuffles.

#include "libjit_i8_lanes.h"

#if defined(__x86_64__)

extern "C" {

/// dst[i] = table[src[i] + 128] for the n codes at src (dst may be src).
LIBJIT_I8_TARGET void libjit_lookup_i8(int8_t *dst, const int8_t *src,
                                       const int8_t *table, dim_t n) {
  I8Table rows;
  tableRows(rows, table);
  lookupSpan(dst, src, n, rows);
}

} // extern "C"

#endif // defined(__x86_64__)
