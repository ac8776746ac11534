#pragma once
// The allocator's hold on freed memory.
namespace velmira {

// Hands the free memory of every allocator arena back to the system. The
// allocator keeps freed memory for reuse, in the arena of the thread that
// used it; after a large owner is gone (a speech model that a pipeline
// released on its own thread) that memory would otherwise stay with the
// process.
void return_free_memory();

}  // namespace velmira
