// Resolution of connectors to user ids, and the cached connectors of a user.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <shared_mutex>

#include "sdk/common/errors.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::connectors {
namespace {

Error unknownConnector(std::string_view type, std::string_view value) {
  return ErrorGetMorvaIdsUnknownConnector.AddDetails(fmt::format("type: \"{}\", value: \"{}\"", type, value));
}

// What tells two connectors apart when an answer is matched with the
// question: the type, and the value (an e-mail address ignoring case, as the
// server compares them). Unlike the store's index key it exists for every
// type, so an unknown type reaches the store and gets the store's error.
std::string matchKey(std::string_view type, std::string_view value) {
  std::string key(type);
  key += '\0';
  key += type == "EM" ? ToLowerUnicode(value) : std::string(value);
  return key;
}

// The answer names each connector asked exactly once (as many times as it
// was asked) and nothing else. A server answering for other connectors
// could otherwise bind an address to a user nobody asked about.
Status checkAnswerMatches(std::span<const ConnectorTypeValue* const> asked,
                          const std::vector<common_models::Connector>& answer) {
  std::map<std::string, std::pair<std::size_t, const ConnectorTypeValue*>> open;
  for (const ConnectorTypeValue* a : asked) {
    auto& slot = open[matchKey(a->Type, a->Value)];
    ++slot.first;
    slot.second = a;
  }
  for (const common_models::Connector& c : answer) {
    auto it = open.find(matchKey(c.Type, c.Value));
    if (it == open.end() || it->second.first == 0) return Fail(unknownConnector(c.Type, c.Value));
    --it->second.first;
  }
  for (const auto& [key, slot] : open) {
    if (slot.first != 0) return Fail(unknownConnector(slot.second->Type, slot.second->Value));
  }
  return Ok();
}

// Caches the owner of one resolved connector unless the store already
// names the same user.
Status remember(State& state, const common_models::Connector& resolved) {
  MORVA_ASSIGN_OR_RETURN(auto stored, state.store().connectors.getByValue(resolved.Value, resolved.Type));
  if (stored && stored->MorvaId == resolved.MorvaId) return Ok();
  return state.store().connectors.set(
      common_models::Connector{.MorvaId = resolved.MorvaId, .Type = resolved.Type, .Value = resolved.Value});
}

}  // namespace

Result<std::vector<std::string>> GetMorvaIdsFromConnectors(State& state,
                                                           std::span<const ConnectorTypeValue* const> connectors) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());

  // Entries are told apart by identity: the same object listed twice is sent once.
  std::vector<const ConnectorTypeValue*> entries;
  std::set<const ConnectorTypeValue*> seen;
  for (const ConnectorTypeValue* c : connectors) {
    if (c != nullptr && seen.insert(c).second) entries.push_back(c);
  }
  if (entries.empty()) return Fail(ErrorGetMorvaIdsFromConnectorsNoConnectors);
  LogDebug(state.logger(), fmt::format("GetMorvaIdsFromConnectors: resolving {} connectors", entries.size()));

  auto verify = autoLogin(state, [&](const verifyConnectorRequest& r) { return state.apiClient().verifyConnector(r); });
  std::vector<std::string> ids;
  for (std::size_t start = 0; start < entries.size(); start += kConnectorsPerVerify) {
    const auto chunk =
        std::span(entries).subspan(start, std::min(kConnectorsPerVerify, entries.size() - start));
    verifyConnectorRequest request;
    for (const ConnectorTypeValue* c : chunk) request.Connectors.push_back(*c);
    MORVA_ASSIGN_OR_RETURN(verifyConnectorResponse answer, verify(request));
    MORVA_TRY(checkAnswerMatches(chunk, answer.Results));
    for (const common_models::Connector& c : answer.Results) {
      if (c.MorvaId.empty()) return Fail(unknownConnector(c.Type, c.Value));
      MORVA_TRY(utils::CheckUUID(c.MorvaId));
      ids.push_back(c.MorvaId);
      MORVA_TRY(remember(state, c));
    }
  }
  MORVA_TRY(state.saveConnectors());
  return ids;
}

Result<std::vector<std::string>> GetMorvaIdsFromConnectors(State& state,
                                                           const std::vector<ConnectorTypeValue>& connectors) {
  std::vector<const ConnectorTypeValue*> entries;
  entries.reserve(connectors.size());
  for (const ConnectorTypeValue& c : connectors) entries.push_back(&c);
  return GetMorvaIdsFromConnectors(state, entries);
}

Result<std::vector<common_models::Connector>> GetConnectorsFromMorvaId(State& state, const std::string& userId) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_TRY(utils::CheckUUID(userId));
  return state.store().connectors.getFromMorvaId(userId);
}

}  // namespace morva::sdk::connectors
