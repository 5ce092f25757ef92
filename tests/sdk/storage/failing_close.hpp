// A close(2) that fails on demand, for tests of failed closes. This test
// program replaces close: an armed descriptor's next close releases it (as
// Linux always does) and reports EIO.
#pragma once

#include <string>

namespace morva::sdk::testing {

// The next close of `fd` fails with EIO.
void FailNextCloseOf(int fd);

// The descriptor of this process open on `path`, or -1.
int DescriptorOpenOn(const std::string& path);

}  // namespace morva::sdk::testing
