#include "sdk/storage/pending_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "support/key_pool.hpp"

namespace morva::sdk {
namespace {

using testing::PoolKey;

// An entry of the pending list in a letter: 'U' its outcome unknown, 'K'
// started with its keys (its group not on disk yet), 'S' started without
// them. Entry i is the group "g<i>".
std::vector<pendingGroup> List(const std::string& kinds) {
  std::vector<pendingGroup> out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    pendingGroup p;
    p.Group.Id = "g" + std::to_string(i);
    p.Started = kinds[i] != 'U';
    if (kinds[i] != 'S') {
      p.Group.CurrentKey = {.MessageId = "m", .SigningPrivateKey = PoolKey(0), .EncryptionPrivateKey = PoolKey(1)};
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The list back in letters, with each entry's id.
std::vector<std::string> Kinds(const std::vector<pendingGroup>& list) {
  std::vector<std::string> out;
  for (const pendingGroup& p : list) {
    const char kind = !p.Started ? 'U' : holdsGroupKeys(p) ? 'K' : 'S';
    out.push_back(std::string(1, kind) + p.Group.Id);
  }
  return out;
}

TEST(PendingGroupList, SettlementAndBound) {
  static_assert(kKeptStoredGroups == 8, "the cases below are written for a bound of 8");
  struct Case {
    const char* name;
    std::string before;
    std::unordered_set<std::string> started, stored, leaving;
    std::vector<std::string> after;
    std::vector<std::string> bounded;
  } cases[] = {
      {"an unknown one seen started keeps its keys", "UU", {"g0"}, {}, {}, {"Kg0", "Ug1"}, {}},
      {"one whose group is on disk drops them", "UK", {"g0", "g1"}, {"g0", "g1"}, {}, {"Sg0", "Sg1"}, {}},
      {"leaving", "UKS", {}, {}, {"g0", "g2"}, {"Kg1"}, {}},
      {"the bound reached", "SSSSSSSK", {"g7"}, {"g7"}, {},
       {"Sg0", "Sg1", "Sg2", "Sg3", "Sg4", "Sg5", "Sg6", "Sg7"}, {}},
      {"past the bound the oldest without keys leave", "USKSSSSSSSKK", {"g10", "g11"}, {"g10", "g11"}, {},
       {"Ug0", "Kg2", "Sg4", "Sg5", "Sg6", "Sg7", "Sg8", "Sg9", "Sg10", "Sg11"}, {"g1", "g3"}},
      {"entries with keys never leave for the bound", "UUUUUKKKKKSSSSSSSS", {}, {}, {},
       {"Ug0", "Ug1", "Ug2", "Ug3", "Ug4", "Kg5", "Kg6", "Kg7", "Kg8", "Kg9", "Sg10", "Sg11", "Sg12", "Sg13", "Sg14",
        "Sg15", "Sg16", "Sg17"},
       {}},
      {"a leaving one frees its place first", "SSSSSSSSK", {"g8"}, {"g8"}, {"g3"},
       {"Sg0", "Sg1", "Sg2", "Sg4", "Sg5", "Sg6", "Sg7", "Sg8"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    currentDevice d;
    d.PendingGroups = List(c.before);
    std::vector<std::string> bounded;
    const bool changed = settlePendingGroupList(
        d, pendingGroupSettlement{.Started = c.started, .Stored = c.stored, .Leaving = c.leaving}, bounded);
    EXPECT_EQ(Kinds(d.PendingGroups), c.after);
    EXPECT_EQ(bounded, c.bounded);
    EXPECT_EQ(changed, Kinds(List(c.before)) != c.after);
  }
}

}  // namespace
}  // namespace morva::sdk
