// Allocation failures on demand, for tests of exception safety. This test
// program replaces the global operator new and delete (on malloc and free);
// an armed thread sees one allocation throw std::bad_alloc.
#pragma once

namespace morva::testing {

// On the calling thread, the allocation after the next `n` ones throws
// std::bad_alloc (the nothrow forms return null); -1 disarms.
void FailAllocationAfter(int n);

}  // namespace morva::testing
