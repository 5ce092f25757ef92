// User search and chain refresh: contacts::searchUnlocked and contacts::search.
#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <memory>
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

// A chain as read so far: every block from position 0 and what their
// validation proved.
struct HeldChain {
  std::vector<sigchain::Block> Blocks;
  sigchain::CheckSigchainTransactionsResult Proved;
};

// The blocks of `id`'s chain from `last` on (the whole chain when null).
// The server's answer must start with `last` itself: a chain only grows at
// its end, so another block there is a fork.
Result<std::vector<sigchain::Block>> fetchFrom(State& state, const std::string& id, const sigchain::Block* last) {
  const std::int64_t from = last ? last->Transaction.Position : 0;
  auto retrieve = handleLocked(
      state, autoLogin(state, [&state](const retrieveSigchainRequest& r) { return state.apiClient().retrieveSigchain(r); }),
      kLockedRetries);
  MORVA_ASSIGN_OR_RETURN(retrieveSigchainResponse fetched,
                         retrieve(retrieveSigchainRequest{.UserId = id, .FromTransaction = from, .PageSize = 0}));
  if (fetched.Blocks.empty()) return Fail(ErrorSigchainRetrievedEmpty);
  if (last && fetched.Blocks.front().Signature.Hash != last->Signature.Hash) return Fail(ErrorSigchainForked);
  return std::move(fetched.Blocks);
}

// `held` followed by the blocks of `fetched` from index `first` on,
// validated whole from position 0.
Status extend(HeldChain& held, std::vector<sigchain::Block> fetched, std::size_t first) {
  if (held.Blocks.empty() && first == 0) {
    held.Blocks = std::move(fetched);
  } else {
    held.Blocks.reserve(held.Blocks.size() + fetched.size() - first);
    held.Blocks.insert(held.Blocks.end(), std::make_move_iterator(fetched.begin() + static_cast<std::ptrdiff_t>(first)),
                       std::make_move_iterator(fetched.end()));
  }
  MORVA_ASSIGN_OR_RETURN(held.Proved, sigchain::CheckSigchainTransactions(held.Blocks, false));
  return Ok();
}

// The user's whole chain, validated: the stored blocks followed by the
// server's newer ones (from position 0 without a stored contact). None when
// the server has nothing newer than the stored contact.
Result<std::optional<HeldChain>> firstRead(State& state, const std::string& id,
                                           const std::shared_ptr<const contact>& local) {
  const sigchain::Block* last = local ? &local->Sigchain.Blocks.back() : nullptr;
  MORVA_ASSIGN_OR_RETURN(std::vector<sigchain::Block> fetched, fetchFrom(state, id, last));
  if (last && fetched.size() == 1) return std::optional<HeldChain>();
  HeldChain held;
  if (local) {
    // The stored snapshot may be shared with readers: its blocks are copied
    // once, the fetched ones moved.
    held.Blocks.reserve(local->Sigchain.Blocks.size() + fetched.size() - 1);
    held.Blocks.insert(held.Blocks.end(), local->Sigchain.Blocks.begin(), local->Sigchain.Blocks.end());
  }
  MORVA_TRY(extend(held, std::move(fetched), last ? 1 : 0));
  return std::optional<HeldChain>(std::move(held));
}

// Reads on from the last block of `held`: what the server added since is
// joined and the whole chain validated again. Returns whether the chain
// grew; when it did not, `held` and what it proved are unchanged.
Result<bool> readOn(State& state, const std::string& id, HeldChain& held) {
  MORVA_ASSIGN_OR_RETURN(std::vector<sigchain::Block> fetched, fetchFrom(state, id, &held.Blocks.back()));
  if (fetched.size() == 1) return false;
  MORVA_TRY(extend(held, std::move(fetched), 1));
  return true;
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

// Checks of a chain that keeps moving while it is refreshed (an admin
// changing a group while a member seals for it) before the refresh gives up.
constexpr int kChainReads = 4;

// Why checking a chain as read failed, as far as reading it again can help.
// Only what the server lists beside the chain can disagree with it because
// the chain grew meanwhile. A block that fails validation fails in every
// later read of a chain that only grows at its end (the clock only makes
// the future-date rule laxer), so it is tampering and never read again.
enum class Failure {
  Stands,    // reading the chain again cannot change it
  Moved,     // the search answer names another last hash than the chain read
  Listings,  // the group's key generations or members disagree with the chain read
};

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

// Checks the validated chain `held` against the server's search answer (and,
// for a group, its listings) and stores the contact. On failure `why` says
// whether the chain moving on could explain it; `held` is left as it was.
Result<std::shared_ptr<const contact>> checkAndStore(State& state, const std::string& id, HeldChain& held,
                                                     const std::string& currentUser, Failure& why) {
  auto searchCall = autoLogin(state, [&state](const searchRequest& r) { return state.apiClient().search(r); });
  MORVA_ASSIGN_OR_RETURN(searchResponse answer,
                         searchCall(searchRequest{.Type = std::string(kSearchTypeUserId), .Value = id}));
  // An answer about another user never describes the chain fetched for `id`.
  if (answer.UserId != id) {
    return Fail(ErrorSigchainUnexpectedRetrievedLastHash.AddDetails(
        fmt::format("search for user \"{}\" answered for user \"{}\"", id, answer.UserId)));
  }
  if (answer.SigchainLastHash != held.Blocks.back().Signature.Hash) {
    why = Failure::Moved;
    return Fail(ErrorSigchainUnexpectedRetrievedLastHash);
  }

  if (answer.UserTeamDisabled) {
    MORVA_TRY(forgetDisabled(state, answer.UserId, answer.IsGroup));
    return std::shared_ptr<const contact>();
  }

  MORVA_ASSIGN_OR_RETURN(std::vector<device> devices, activeDevices(answer));
  MORVA_TRY(checkKeyringMatchesSigChain(held.Proved, devices));

  contact found{.Id = answer.UserId,
                .IsGroup = answer.IsGroup,
                .Sigchain = sigchain::Sigchain{.Blocks = std::move(held.Blocks)},
                .Devices = std::move(devices)};
  if (found.IsGroup) {
    if (Status st = refreshFoundGroup(state, found, held.Proved, currentUser); !st) {
      held.Blocks = std::move(found.Sigchain.Blocks);
      why = Failure::Listings;
      return Forward(st.error());
    }
  }

  auto stored = std::make_shared<const contact>(std::move(found));
  state.store().contacts.set(stored);
  MORVA_TRY(state.saveContacts());
  return stored;
}

}  // namespace

// The chain is fetched once; a failure that growth can explain reads on from
// the last block already validated, so a refresh costs one read of the chain
// and a page for each time it is read on, plus the pages of what was added.
Result<std::shared_ptr<const contact>> contacts::searchShared(State& state, const std::string& id, bool forceUpdate,
                                                             bool retryOnMismatch) {
  LogTrace(state.logger(), "Search: searching for user", {{"id", id}});
  const std::string currentUser = state.currentUserId();

  std::shared_ptr<const contact> local = state.store().contacts.snapshot(id);
  if (TraceOn(state.logger())) {
    LogTrace(state.logger(), "Search: local contact", {{"id", id}, {"localContact", contacts::renderContact(local.get())}});
  }
  if (local && !forceUpdate) {
    LogTrace(state.logger(), "Search: no forceUpdate => returning localContact early", {{"id", id}});
    return local;
  }
  // A stored contact without blocks is never written by this system; it is
  // fetched again whole rather than trusted.
  if (local && local->Sigchain.Blocks.empty()) local.reset();

  MORVA_ASSIGN_OR_RETURN(std::optional<HeldChain> held, firstRead(state, id, local));
  if (!held) return local;
  // Whether the chain checked last is newer than the one checked before it
  // (the first one is).
  bool grew = true;
  for (int checks = 1;; ++checks) {
    Failure why = Failure::Stands;
    auto found = checkAndStore(state, id, *held, currentUser, why);
    if (found || why == Failure::Stands || !retryOnMismatch) return found;
    // A search answer naming another last hash is asked once more about a
    // chain that did not move (it may predate the chain read); a second such
    // answer names a hash the chain does not reach.
    if (why == Failure::Moved && !grew) return found;
    MORVA_ASSIGN_OR_RETURN(grew, readOn(state, id, *held));
    // Listings that disagree with a chain that did not move disagree with it.
    if (why == Failure::Listings && !grew) return found;
    if (checks == kChainReads) {
      if (!grew) return found;
      return Fail(ErrorSigchainUnexpectedRetrievedLastHash.AddDetails(
          fmt::format("the chain of \"{}\" kept moving while it was read ({} reads)", id, kChainReads)));
    }
    LogTrace(state.logger(), "Search: checking the chain again", {{"id", id}, {"moved", grew ? "true" : "false"},
                                                                  {"error", found.error().Text()}});
  }
}

Result<std::optional<contact>> contacts::searchUnlocked(State& state, const std::string& id, bool forceUpdate,
                                                        bool retryOnMismatch) {
  MORVA_ASSIGN_OR_RETURN(std::shared_ptr<const contact> found, contacts::searchShared(state, id, forceUpdate, retryOnMismatch));
  if (!found) return std::optional<contact>();
  return std::optional<contact>(*found);
}

Result<std::optional<contact>> contacts::search(State& state, const std::string& id, bool forceUpdate) {
  MORVA_TRY(state.checkSdkState(true));
  utils::MutexGroupGuard hold(state.locks().contactsLockGroup, {id});
  return contacts::searchUnlocked(state, id, forceUpdate, true);
}

}  // namespace morva::sdk
