// Records shared by the session operations and the other sharing topics
// (adding recipients, groups) that wrap keys for recipients.
#pragma once

#include <string>
#include <vector>

#include "sdk/api/api_records.hpp"

namespace morva::sdk {

// A session key wrapped for every device of the recipients.
struct encryptMessageKeyOutput {
  std::vector<encryptedMessageKey> Keys;
  bool NotForMe = true;  // the current user is not among the recipients
};

// Ids as a log field: [id1,id2,...].
inline std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ",";
    out += ids[i];
  }
  return out + "]";
}

}  // namespace morva::sdk
