/*
 * Calls glibc's malloc_trim with no padding kept; its result is ignored.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace velmira {

void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace velmira
