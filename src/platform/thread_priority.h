#pragma once
// The calling thread's scheduling priority.

namespace plat {

// Raises the calling thread's nice value to `nice` (a lower priority; never higher than
// it is), for this thread alone. False when the system refused.
bool LowerThreadPriority(int nice);

}  // namespace plat
