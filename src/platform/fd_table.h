#pragma once
// The process's descriptor table.

namespace plat {

// Grows the descriptor table now so that `count` more descriptors (above the lowest free
// one) open without the kernel growing it meanwhile: growing a table that threads share
// waits for an RCU grace period, and every thread opening a descriptor waits with it.
// Bounded by the open-files limit; does nothing when no descriptor can be opened.
void ReserveDescriptors(int count);

}  // namespace plat
