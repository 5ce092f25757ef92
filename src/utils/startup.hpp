#pragma once

namespace morva::utils {

// Declares the foundations' error codes and compiles the six patterns.
void Startup();

}  // namespace morva::utils
