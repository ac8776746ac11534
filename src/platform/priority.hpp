#pragma once
// The process's below-normal priority: background work that yields to what
// the user is doing.

namespace velmira {

// Raises the nice value of every thread of the process (and so of the
// threads it starts later) to the below-normal level; never lowers it.
void set_below_normal_priority();

}  // namespace velmira
