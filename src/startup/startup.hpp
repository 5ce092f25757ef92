// The ordered start-up of every component.
#pragma once

namespace morva {

// Runs the start-up of every component exactly once (foundations first, then
// each component in the order of the layers), declaring and registering all
// error codes. Concurrent callers wait until it has finished.
void EnsureStarted();

}  // namespace morva
