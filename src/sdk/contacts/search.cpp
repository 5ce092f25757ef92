// User search and chain refresh: contacts::searchUnlocked and contacts::search.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/contacts/internal.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/keyring.hpp"
#include "sdk/storage/models_json.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {


namespace contacts {

std::string renderContact(const contact* c) {
  if (c == nullptr) return "null";
  auto j = ToJSON(*c);
  return j ? j->dump() : std::string("unprintable");
}

std::string lastHash(const contact& c) {
  return c.Sigchain.Blocks.empty() ? std::string() : c.Sigchain.Blocks.back().Signature.Hash;
}

}  // namespace contacts

bool contacts::isUnknownUserError(const Error& err) {
  const utils::APIError* api = err.AsAPI();
  return api != nullptr && api->Status == 404 && api->Raw == R"({"model":"TovanUser"})";
}

namespace {

// Forgets a user whose team is disabled (and the group record, for a group).
Status forgetDisabled(State& state, const std::string& id, bool isGroup) {
  state.store().contacts.del(id);
  MORVA_TRY(state.saveContacts());
  if (isGroup && state.store().groups.get(id)) {
    state.store().groups.del(id);
    MORVA_TRY(state.saveGroups());
  }
  return Ok();
}

}  // namespace

namespace {

// The user's whole chain: the stored blocks followed by the server's newer
// ones (from position 0 without a stored contact). None when the server has
// nothing newer than the stored contact.
Result<std::optional<std::vector<sigchain::Block>>> fetchChain(State& state, const std::string& id,
                                                               std::optional<contact>& local) {
  const std::int64_t from = local ? local->Sigchain.Blocks.back().Transaction.Position : 0;
  auto retrieve = handleLocked(
      state, autoLogin(state, [&state](const retrieveSigchainRequest& r) { return state.apiClient().retrieveSigchain(r); }),
      kLockedRetries);
  MORVA_ASSIGN_OR_RETURN(retrieveSigchainResponse fetched,
                         retrieve(retrieveSigchainRequest{.UserId = id, .FromTransaction = from, .PageSize = 0}));
  if (fetched.Blocks.empty()) return Fail(ErrorSigchainRetrievedEmpty);

  std::vector<sigchain::Block> chain;
  if (local) {
    if (fetched.Blocks.front().Signature.Hash != contacts::lastHash(*local)) return Fail(ErrorSigchainForked);
    if (fetched.Blocks.size() == 1) return std::optional<std::vector<sigchain::Block>>();  // nothing new
    chain = std::move(local->Sigchain.Blocks);
    chain.insert(chain.end(), std::make_move_iterator(fetched.Blocks.begin() + 1),
                 std::make_move_iterator(fetched.Blocks.end()));
  } else {
    chain = fetched.Blocks;
  }
  return std::optional<std::vector<sigchain::Block>>(std::move(chain));
}

// The devices the server lists as active, their ids checked as UUIDs.
Result<std::vector<device>> activeDevices(const searchResponse& answer) {
  std::vector<device> devices;
  for (const apiDevice& key : answer.Keys) {
    if (key.State != kDeviceStateActive) continue;
    MORVA_TRY(utils::CheckUUID(key.Id));
    devices.push_back(device{.Id = key.Id, .SigningKey = key.SigningPublicKey, .EncryptionKey = key.EncryptionPublicKey});
  }
  return devices;
}

// For a group found by search: its keys and members refreshed when the
// current user is a member (the chain says so), else its group record
// forgotten.
Status refreshFoundGroup(State& state, const contact& found, const sigchain::CheckSigchainTransactionsResult& result,
                         const std::string& currentUser) {
  const std::string& id = found.Id;
  LogTrace(state.logger(), "Search: contact is a group, trying group update", {{"id", id}});
  const bool isMember = !currentUser.empty() && result.KnownMembers.Has(currentUser);
  LogTrace(state.logger(), "Search: is member ?", {{"id", id}, {"isMember", isMember ? "true" : "false"}});
  // The group is refreshed before its contact is stored: a refresh that
  // fails half-way leaves the old contact, so the next search retries it.
  if (isMember) {
    if (found.Devices.empty()) {
      return Fail(ErrorSigchainIntegritySigchainMissingDevice.AddDetails("the group has no active device"));
    }
    MORVA_TRY(contacts::retrieveGroupKeysFor(state, found, found.Devices.front().Id));
    MORVA_TRY(contacts::retrieveGroupInfo(state, found));
  } else if (state.store().groups.get(id)) {
    state.store().groups.del(id);
    MORVA_TRY(state.saveGroups());
  }
  return Ok();
}

}  // namespace

Result<std::optional<contact>> contacts::searchUnlocked(State& state, const std::string& id, bool forceUpdate, bool retryOnMismatch) {
  LogTrace(state.logger(), "Search: searching for user", {{"id", id}});
  const std::string currentUser = state.currentUserId();

  std::optional<contact> local = state.store().contacts.get(id);
  if (TraceOn(state.logger())) {
    LogTrace(state.logger(), "Search: local contact",
          {{"id", id}, {"localContact", contacts::renderContact(local ? &*local : nullptr)}});
  }
  if (local && !forceUpdate) {
    LogTrace(state.logger(), "Search: no forceUpdate => returning localContact early", {{"id", id}});
    return local;
  }
  // A stored contact without blocks is never written by this system; it is
  // fetched again whole rather than trusted.
  if (local && local->Sigchain.Blocks.empty()) local.reset();

  MORVA_ASSIGN_OR_RETURN(std::optional<std::vector<sigchain::Block>> fetched, fetchChain(state, id, local));
  if (!fetched) return local;
  std::vector<sigchain::Block> chain = std::move(*fetched);
  const std::string fetchedLastHash = chain.back().Signature.Hash;

  // The whole chain, from position 0, every time.
  MORVA_ASSIGN_OR_RETURN(sigchain::CheckSigchainTransactionsResult result,
                         sigchain::CheckSigchainTransactions(chain, false));

  auto searchCall = autoLogin(state, [&state](const searchRequest& r) { return state.apiClient().search(r); });
  MORVA_ASSIGN_OR_RETURN(searchResponse answer,
                         searchCall(searchRequest{.Type = std::string(kSearchTypeUserId), .Value = id}));
  // An answer about another user never describes the chain fetched for `id`.
  if (answer.UserId != id) {
    return Fail(ErrorSigchainUnexpectedRetrievedLastHash.AddDetails(
        fmt::format("search for user \"{}\" answered for user \"{}\"", id, answer.UserId)));
  }
  if (answer.SigchainLastHash != fetchedLastHash) {
    if (retryOnMismatch) return contacts::searchUnlocked(state, id, forceUpdate, false);
    return Fail(ErrorSigchainUnexpectedRetrievedLastHash);
  }

  if (answer.UserTeamDisabled) {
    MORVA_TRY(forgetDisabled(state, answer.UserId, answer.IsGroup));
    return std::optional<contact>();
  }

  MORVA_ASSIGN_OR_RETURN(std::vector<device> devices, activeDevices(answer));
  MORVA_TRY(checkKeyringMatchesSigChain(result, devices));

  contact found{.Id = answer.UserId,
                .IsGroup = answer.IsGroup,
                .Sigchain = sigchain::Sigchain{.Blocks = std::move(chain)},
                .Devices = std::move(devices)};
  if (found.IsGroup) MORVA_TRY(refreshFoundGroup(state, found, result, currentUser));

  state.store().contacts.set(found);
  MORVA_TRY(state.saveContacts());
  return std::optional<contact>(std::move(found));
}

Result<std::optional<contact>> contacts::search(State& state, const std::string& id, bool forceUpdate) {
  MORVA_TRY(state.checkSdkState(true));
  utils::MutexGroupGuard hold(state.locks().contactsLockGroup, {id});
  return contacts::searchUnlocked(state, id, forceUpdate, true);
}

}  // namespace morva::sdk
